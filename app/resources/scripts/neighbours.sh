#!/bin/sh
# Lists the neighbour caches of this machine, one entry a line:
#   family interface MAC address [STATE]
# "-4" lists the IPv4 (ARP) entries, "-6" the IPv6 (neighbour discovery) ones, in the order
# given. Entries without a hardware address (INCOMPLETE, FAILED) are left out.
IP=/usr/sbin/ip
[ -x "$IP" ] || IP=/sbin/ip

list() {
    "$IP" "$1" neigh show | awk -v family="$2" '
    {
        dev = ""; mac = ""
        for (i = 2; i < NF; i++) {
            if ($i == "dev") dev = $(i + 1)
            else if ($i == "lladdr") mac = $(i + 1)
        }
        if (dev == "" || mac == "") next
        if ($NF ~ /^[A-Z]+$/) print family, dev, mac, $1, $NF
        else print family, dev, mac, $1
    }'
}

for arg in "$@"; do
    case "$arg" in
    -4) list -4 ipv4 ;;
    -6) list -6 ipv6 ;;
    esac
done
exit 0
