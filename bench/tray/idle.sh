#!/usr/bin/env bash
# Pathlark at rest with the tray item in graph mode: under Xvfb with trayer as the tray, the
# collector sampling, no traffic, in a network namespace of its own (nothing leaves it). After
# 10 s it reads the process's CPU time from /proc/PID/stat over 60 s. Goal: at most 1 % of one
# core. Also prints the resident memory. Run as root: bench/tray/idle.sh [build dir] [display]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
display=${2:-:197}
app=$build/app/Pathlark
helper=$build/pathlark2helper/pathlark2helper
[ -x "$app" ] && [ -x "$helper" ] || { echo "idle.sh: build $build first" >&2; exit 1; }

tmp=$(mktemp -d /tmp/pltrayidle.XXXXXX)
ns=pltrayidle$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$tmp/config/Pathlark" "$tmp/cache" "$tmp/state" "$tmp/run"
cat > "$tmp/config/Pathlark/Pathlark.conf" <<'CONF'
[General]
PREFS_ShowStatus=true
PREFS_menubar_type2=2
PREFS_UseExtIP=false
PREFS_Ext_IP_url=http://127.0.0.1:9/
DONATION_HasDonated=true
MENUBAR_interface=lo
CONF

Xvfb "$display" -screen 0 1280x800x24 >/dev/null 2>&1 & pids+=($!)
sleep 1
DISPLAY=$display trayer --edge top --align right --widthtype pixel --width 120 --height 24 \
  >/dev/null 2>&1 & pids+=($!)
ip netns exec "$ns" "$helper" --socket "$tmp/run/helper.sock" >/dev/null 2>&1 & pids+=($!)
sleep 1
DISPLAY=$display XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache XDG_STATE_HOME=$tmp/state \
  PATHLARK_HELPER_SOCKET=$tmp/run/helper.sock PATHLARK_HELPER_BIN=$helper \
  ip netns exec "$ns" "$app" >/dev/null 2>&1 & pids+=($!)
sleep 10
pid=$(pgrep -n -f "^$app" || true)
[ -n "$pid" ] || { echo "idle.sh: Pathlark did not start" >&2; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks "$pid")
sleep 60
t1=$(ticks "$pid")
rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")
awk -v d=$((t1 - t0)) -v hz="$hz" \
  'BEGIN { printf "CPU over 60 s: %.3f %% of one core (goal <= 1 %%)\n", d / hz / 60 * 100 }'
echo "resident memory: $rss"
