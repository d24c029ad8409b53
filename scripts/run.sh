#!/usr/bin/env bash
# Installs what Pathlark needs, builds it, starts its privileged helper and launches the
# application on the current display.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# A desktop application needs a display: say so before installing or building anything.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "scripts/run.sh: no display: set DISPLAY (X11) or WAYLAND_DISPLAY, or run it under xvfb-run." >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
  echo "scripts/run.sh: the display $DISPLAY does not answer." >&2
  exit 1
fi

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
else
  sudo bash scripts/install-deps.sh
fi

build=${PATHLARK_BUILD_DIR:-$root/build/run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHLARK_BUILD_TESTS=OFF \
      -DPATHLARK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# The helper: where systemd runs, the application installs it as a socket-activated service
# with the administrator's consent on its first start. Elsewhere it is started here, as root,
# unless one already answers on the socket.
helper=$build/pathlark2helper/pathlark2helper
socket=${PATHLARK_HELPER_SOCKET:-/run/pathlark/pathlark2helper.sock}
if [ ! -d /run/systemd/system ] && [ ! -S "$socket" ]; then
  if [ "$(id -u)" = 0 ]; then
    "$helper" --socket "$socket"
  else
    sudo "$helper" --install "$(id -u)"
    sudo "$helper" --socket "$socket"
  fi
  echo "scripts/run.sh: pathlark2helper listens on $socket"
fi

export PATHLARK_HELPER_BIN=$helper
exec "$build/app/Pathlark" "$@"
