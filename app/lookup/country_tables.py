#!/usr/bin/env python3
"""Writes the country tables the place grid reads: country_iso.csv (ISO code and name, from
Debian's iso-codes) and country_latlon.csv (ISO code and the position of the country's first
time zone, from tzdata's zone.tab)."""
import json
import re
import sys


def plain_name(entry):
    """A name without commas: the table's fields are split at ",". iso-codes writes some names
    inverted ("Virgin Islands, British"); those are turned around, others lose the comma."""
    name = entry.get("common_name") or entry["name"]
    if "," not in name:
        return name
    head, _, tail = name.partition(", ")
    if re.search(r"\bof( the)?$", tail) or " " not in tail:
        return f"{tail} {head}"
    return name.replace(",", "")


def iso6709(text, degree_digits):
    """One ISO 6709 coordinate (+DDMM, +DDMMSS, +DDDMM or +DDDMMSS) in decimal degrees."""
    sign = -1 if text[0] == "-" else 1
    digits = text[1:]
    deg = int(digits[:degree_digits])
    rest = digits[degree_digits:]
    minutes = int(rest[:2]) if rest else 0
    seconds = int(rest[2:4]) if len(rest) >= 4 else 0
    return sign * (deg + minutes / 60 + seconds / 3600)


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: country_tables.py iso_3166-1.json zone.tab country_iso.csv country_latlon.csv")
    iso_json, zone_tab, iso_out, latlon_out = sys.argv[1:]
    with open(iso_json, encoding="utf-8") as f:
        countries = json.load(f)["3166-1"]
    with open(iso_out, "w", encoding="utf-8") as out:
        out.write("code,name\n")
        for c in sorted(countries, key=lambda c: c["alpha_2"]):
            out.write(f'{c["alpha_2"]},"{plain_name(c)}"\n')

    seen = set()
    with open(zone_tab, encoding="utf-8") as f, open(latlon_out, "w", encoding="utf-8") as out:
        out.write("code,latitude,longitude\n")
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.split("\t")
            if len(fields) < 3 or fields[0] in seen:
                continue
            m = re.fullmatch(r"([+-]\d{4}(?:\d{2})?)([+-]\d{5}(?:\d{2})?)", fields[1])
            if not m:
                continue
            seen.add(fields[0])
            lat = iso6709(m.group(1), 2)
            lng = iso6709(m.group(2), 3)
            out.write(f"{fields[0]},{lat:.4f},{lng:.4f}\n")


if __name__ == "__main__":
    main()
