#!/usr/bin/env bash
# The shared test network: four namespaces in a line, client - router1 - router2 - target,
# joined by veth pairs, dual stack on every link.
#
#   client  c0 10.99.1.2/24 fd99:1::2/64   default via router1
#   router1 r0 10.99.1.1    fd99:1::1  |  r1 10.99.2.1 fd99:2::1
#   router2 r0 10.99.2.2    fd99:2::2  |  r1 10.99.3.1 fd99:3::1
#   target  t0 10.99.3.2    fd99:3::2      default via router2
#
# router2 also holds routes that answer differently (router1 sends them on to router2):
#   198.18.1.0/24 fd99:ff:1::/64 unreachable   198.18.2.0/24 fd99:ff:2::/64 prohibit
#   198.18.3.0/24 fd99:ff:3::/64 blackhole
# and a firewall's plain nftables "reject" (ICMP port unreachable, whatever the probe):
#   198.18.4.0/24 fd99:ff:4::/64 routed on to the target, rejected by router2
#   198.18.5.1    fd99:ff:5::1   an address of the target, rejected by the target itself
#
# Usage: testnet.sh up STATEFILE | down STATEFILE | silent STATEFILE ROLE on|off
# The state file holds PREFIX=...; namespace names are PREFIX-client and so on, unique per run.
set -euo pipefail

cmd=${1:?usage: testnet.sh up|down|silent STATEFILE ...}
state=${2:?state file}

ns() { echo "${PREFIX}-$1"; }
nsx() { local n; n=$(ns "$1"); shift; ip netns exec "$n" "$@"; }

sysctls() {
  local n=$1 forward=$2
  nsx "$n" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 \
      net.ipv4.icmp_echo_ignore_broadcasts=0 net.ipv4.ping_group_range="0 2147483647"
  nsx "$n" sysctl -qw net.ipv4.ip_forward="$forward" net.ipv6.conf.all.forwarding="$forward"
  nsx "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  ip -n "$(ns "$n")" link set lo up
}

link() {  # link NS_A IF_A NS_B IF_B
  ip link add "$2" netns "$(ns "$1")" type veth peer "$4" netns "$(ns "$3")"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$3")" link set "$4" up
}

addr() {  # addr NS IF V4/LEN V6/LEN
  ip -n "$(ns "$1")" addr add "$3" dev "$2"
  ip -n "$(ns "$1")" -6 addr add "$4" dev "$2" nodad
}

up() {
  PREFIX="pl$(printf '%04x%02x' $$ $((RANDOM % 256)))"
  echo "PREFIX=$PREFIX" > "$state"
  for n in client router1 router2 target; do ip netns add "$(ns $n)"; done
  sysctls client 0; sysctls router1 1; sysctls router2 1; sysctls target 0

  link client c0 router1 r0
  link router1 r1 router2 r0
  link router2 r1 target t0
  addr client c0 10.99.1.2/24 fd99:1::2/64
  addr router1 r0 10.99.1.1/24 fd99:1::1/64
  addr router1 r1 10.99.2.1/24 fd99:2::1/64
  addr router2 r0 10.99.2.2/24 fd99:2::2/64
  addr router2 r1 10.99.3.1/24 fd99:3::1/64
  addr target t0 10.99.3.2/24 fd99:3::2/64

  ip -n "$(ns client)" route add default via 10.99.1.1
  ip -n "$(ns client)" -6 route add default via fd99:1::1
  ip -n "$(ns router1)" route add 10.99.3.0/24 via 10.99.2.2
  ip -n "$(ns router1)" route add 198.18.0.0/15 via 10.99.2.2
  ip -n "$(ns router1)" -6 route add fd99:3::/64 via fd99:2::2
  ip -n "$(ns router1)" -6 route add fd99:ff::/32 via fd99:2::2
  ip -n "$(ns router2)" route add 10.99.1.0/24 via 10.99.2.1
  ip -n "$(ns router2)" -6 route add fd99:1::/64 via fd99:2::1
  ip -n "$(ns target)" route add default via 10.99.3.1
  ip -n "$(ns target)" -6 route add default via fd99:3::1

  ip -n "$(ns router2)" route add unreachable 198.18.1.0/24
  ip -n "$(ns router2)" route add prohibit 198.18.2.0/24
  ip -n "$(ns router2)" route add blackhole 198.18.3.0/24
  ip -n "$(ns router2)" -6 route add unreachable fd99:ff:1::/64
  ip -n "$(ns router2)" -6 route add prohibit fd99:ff:2::/64
  ip -n "$(ns router2)" -6 route add blackhole fd99:ff:3::/64
  ip -n "$(ns router2)" route add 198.18.4.0/23 via 10.99.3.2
  ip -n "$(ns router2)" -6 route add fd99:ff:4::/47 via fd99:3::2
  ip -n "$(ns target)" addr add 198.18.5.1/32 dev lo
  ip -n "$(ns target)" -6 addr add fd99:ff:5::1/128 dev lo nodad
  nsx router2 nft -f - <<'EOF'
table inet firewall {
  chain forward {
    type filter hook forward priority 0;
    ip daddr 198.18.4.0/24 reject
    ip6 daddr fd99:ff:4::/64 reject
  }
}
EOF
  nsx target nft -f - <<'EOF'
table inet firewall {
  chain input {
    type filter hook input priority 0;
    ip daddr 198.18.5.1 reject
    ip6 daddr fd99:ff:5::1 reject
  }
}
EOF

  warm
}

# Fresh links lose the first IPv6 probes to neighbour discovery: resolve every neighbour first.
warm() {
  local ok=0
  for i in $(seq 1 50); do
    if nsx client ping -q -c1 -W1 10.99.3.2 >/dev/null 2>&1 &&
       nsx client ping -q -6 -c1 -W1 fd99:3::2 >/dev/null 2>&1 &&
       nsx target ping -q -c1 -W1 10.99.1.2 >/dev/null 2>&1 &&
       nsx target ping -q -6 -c1 -W1 fd99:1::2 >/dev/null 2>&1; then
      ok=1; break
    fi
    sleep 0.1
  done
  # Each router also learns the other side of its links.
  nsx router1 ping -q -c1 -W1 10.99.2.2 >/dev/null 2>&1 || true
  nsx router1 ping -q -6 -c1 -W1 fd99:2::2 >/dev/null 2>&1 || true
  nsx router2 ping -q -c1 -W1 10.99.3.2 >/dev/null 2>&1 || true
  nsx router2 ping -q -6 -c1 -W1 fd99:3::2 >/dev/null 2>&1 || true
  [ "$ok" = 1 ] || { echo "testnet: the topology does not pass traffic" >&2; exit 1; }
}

down() {
  [ -f "$state" ] || exit 0
  # shellcheck disable=SC1090
  . "$state"
  for n in client router1 router2 target; do
    ip netns pids "$(ns $n)" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$(ns $n)" 2>/dev/null || true
    rm -rf "/etc/netns/$(ns $n)"
  done
  rm -f "$state"
}

silent() {
  . "$state"
  local role=${3:?role} mode=${4:?on|off}
  if [ "$mode" = on ]; then
    nsx "$role" sysctl -qw net.ipv4.icmp_msgs_per_sec=0 net.ipv4.icmp_msgs_burst=0 \
        net.ipv6.icmp.ratelimit=2147483647 net.ipv4.icmp_ratelimit=2147483647
  else
    nsx "$role" sysctl -qw net.ipv4.icmp_msgs_per_sec=1000 net.ipv4.icmp_msgs_burst=50 \
        net.ipv6.icmp.ratelimit=0 net.ipv4.icmp_ratelimit=0
  fi
}

case "$cmd" in
  up) trap 'down' ERR; up ;;
  down) down ;;
  silent) silent "$@" ;;
  *) echo "usage: testnet.sh up|down|silent STATEFILE ..." >&2; exit 2 ;;
esac
