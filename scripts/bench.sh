#!/usr/bin/env bash
# Builds the benchmarks in a release tree (build/release) and runs them, one after the other in
# one run so that their figures can be read side by side (the flow collector's packet rate beside
# the capture's delivered rate, for instance). Run as root: many make network namespaces.
#   scripts/bench.sh            every benchmark
#   scripts/bench.sh NAME...    the named ones: a folder of bench/ (capture, flows, tray, ...)
# Arguments after "--" go to each Google Benchmark binary (e.g. -- --benchmark_filter=Paint).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${PATHLARK_BENCH_BUILD_DIR:-$root/build/release}

if [ "$(id -u)" != 0 ]; then
  echo "scripts/bench.sh runs as root: the benchmarks make network namespaces." >&2
  exit 1
fi

names=() extra=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then shift; extra=("$@"); break; fi
  names+=("$1"); shift
done
if [ ${#names[@]} -eq 0 ]; then
  for dir in bench/*/; do names+=("$(basename "$dir")"); done
fi

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
      -DPATHLARK_BUILD_TESTS=OFF -DPATHLARK_BUILD_BENCH=ON > /dev/null
cmake --build "$build" -j "$(nproc)"

failed=0
for name in "${names[@]}"; do
  [ -d "bench/$name" ] || { echo "bench.sh: no benchmark \"$name\"" >&2; failed=1; continue; }
  ran=0
  # The scripts of a folder take the build directory.
  for script in "bench/$name"/*.sh; do
    [ -e "$script" ] || continue
    echo "== $name: $(basename "$script")"
    bash "$script" "$build" || failed=1
    ran=1
  done
  # Its binaries: every executable the folder's build made.
  while IFS= read -r binary; do
    echo "== $name: $(basename "$binary")"
    (cd "$(dirname "$binary")" && "$binary" "${extra[@]}") || failed=1
    ran=1
  done < <(find "$build/bench/$name" -maxdepth 1 -type f -executable 2>/dev/null | sort)
  [ "$ran" = 1 ] || { echo "bench.sh: nothing built for \"$name\"" >&2; failed=1; }
done
exit "$failed"
