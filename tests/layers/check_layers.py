#!/usr/bin/env python3
"""Checks that the application's layers include only layers below them.

Every quoted include in app/ and platform/ is resolved to the file it names (the including
file's own folder first, then the folder that holds a header of that name) and the layer of
that file is compared with the layer of the including file. An include of a higher layer, or
of another folder of the same layer, is reported with its file, line and the two layers.

Layers, lowest first (a folder not listed below belongs to the layer of its parent):
  platform  (platform/toolbench, platform/addenda, nadr/src, pathlark2helper/client|protocol)
  core      (app/core: services only)
  lookup    (app/lookup)
  flows engine (app/flows)
  tools, map, bandwidth, localnet, dnsperf  (features, in that order)
  flow windows (app/flowwindows), flowviews (app/flowviews)
  shell     (app/shell)

Usage: check_layers.py SOURCE_DIR
"""
import os
import re
import sys

# Folder (relative to the source tree) -> (rank, layer name). A higher rank is a higher layer.
FOLDERS = {
    "nadr/src": (0, "platform"),
    "pathlark2helper/client": (0, "platform"),
    "pathlark2helper/protocol": (0, "platform"),
    "platform/addenda": (0, "platform"),
    "platform/toolbench": (0, "platform"),
    "app/core": (1, "core"),
    "app/lookup": (2, "lookup"),
    "app/flows": (3, "flows engine"),
    "app/tools": (4, "tools"),
    "app/map": (5, "map"),
    "app/bandwidth": (6, "bandwidth"),
    "app/localnet": (7, "localnet"),
    "app/dnsperf": (8, "dnsperf"),
    "app/flowwindows": (9, "flow windows"),
    "app/flowviews": (10, "flowviews"),
    "app/shell": (11, "shell"),
}
# The folders that are checked (their files' includes).
CHECKED = ("app", "platform")
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel):
    """The (rank, name) of the file at source-relative path rel, or None outside the layers."""
    folder = os.path.dirname(rel)
    while folder:
        if folder in FOLDERS:
            return FOLDERS[folder]
        folder = os.path.dirname(folder)
    return None


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    headers = {}  # basename -> [relative paths]
    sources = []
    for top in set(CHECKED) | {os.path.dirname(f) or f for f in FOLDERS}:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if layer_of(rel) is None:
                    continue
                if name.endswith(".h"):
                    headers.setdefault(name, set()).add(rel)
                if name.endswith(SOURCE_SUFFIXES) and rel.split(os.sep)[0] in CHECKED:
                    sources.append(rel)

    faults = []
    for rel in sorted(set(sources)):
        own = layer_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                named = m.group(1)
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), named))
                if os.path.exists(os.path.join(root, beside)):
                    targets = {beside}
                else:
                    targets = headers.get(os.path.basename(named), set())
                for target in sorted(targets):
                    other = layer_of(target)
                    if other is None or other[0] < own[0]:
                        continue
                    if other[0] == own[0] and os.path.dirname(target) == os.path.dirname(rel):
                        continue
                    if other[0] == own[0] and own[1] == "platform":
                        continue
                    faults.append(f'{rel}:{number}: #include "{named}" is {target}, of layer '
                                  f'"{other[1]}", not below "{own[1]}"')
    for fault in faults:
        print(fault)
    print(f"{len(sources)} files checked, {len(faults)} includes of a layer not below their own")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
