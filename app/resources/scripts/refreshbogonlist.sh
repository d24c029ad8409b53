#!/bin/sh
# Downloads one bogon list for Pathlark: refreshbogonlist.sh URL DIRECTORY [NAME]
# The list is written to DIRECTORY/NAME (NAME defaults to the URL's last component) only when
# the whole download succeeded; the application checks it before it replaces the list in use.
set -eu

url=${1:-}
dir=${2:-}
name=${3:-${url##*/}}

case $url in
https://* | file://*) ;;
*)
    echo "refreshbogonlist.sh: refusing the address '$url' (https only)" >&2
    exit 2
    ;;
esac
case $name in
"" | .* | -* | */*)
    echo "refreshbogonlist.sh: bad list name '$name'" >&2
    exit 2
    ;;
esac
[ -d "$dir" ] || {
    echo "refreshbogonlist.sh: no directory '$dir'" >&2
    exit 2
}

part="$dir/$name.part"
trap 'rm -f "$part"' EXIT
curl --fail --silent --show-error --location --max-time 300 --max-filesize 67108864 \
    --proto =https,file --proto-redir =https --output "$part" "$url"
mv -f "$part" "$dir/$name"
