#!/bin/sh
# Downloads a GeoLite2 City database into DIR as GeoLite2-City.mmdb.
#   mmdbupdate.sh DIR
# The download address and the account come from DIR/download.conf, a curl configuration file
# that the application writes from its settings (readable by its owner only): this script holds
# no address and no key. MaxMind serves a tar.gz; a .gz or a bare .mmdb is taken as well.
# The application checks the result and moves it into place; this script never touches the
# database in use.
set -eu

dir=${1:?usage: mmdbupdate.sh DIR}
conf=$dir/download.conf
name=GeoLite2-City.mmdb

if [ ! -f "$conf" ]; then
  echo "mmdbupdate.sh: no download settings in $dir"
  exit 2
fi
if ! command -v curl >/dev/null 2>&1; then
  echo "mmdbupdate.sh: curl is needed"
  exit 2
fi

# curl ends when this script does (which ends with the application), also when either is
# killed: a download is never left running on its own.
with_us=
if command -v setpriv >/dev/null 2>&1; then
  with_us="setpriv --pdeathsig KILL"
fi

download=$dir/download
$with_us curl --fail --silent --show-error --location --max-time 900 --proto '=https,http' \
     --config "$conf" --output "$download"

# What arrived: a tar archive (compressed or not), a gzip file, or the database itself.
if tar -tf "$download" >"$dir/list" 2>/dev/null && grep -q "$name\$" "$dir/list"; then
  member=$(grep "$name\$" "$dir/list" | head -n 1)
  mkdir -p "$dir/unpack"
  tar -xf "$download" -C "$dir/unpack" -- "$member"
  mv -f "$dir/unpack/$member" "$dir/$name"
elif gzip -t "$download" 2>/dev/null; then
  gzip -dc "$download" >"$dir/$name"
else
  mv -f "$download" "$dir/$name"
fi
rm -rf "$download" "$dir/list" "$dir/unpack"
echo "mmdbupdate.sh: downloaded $(wc -c <"$dir/$name") bytes"
