#!/usr/bin/env bash
# Installs what is needed, builds everything (tests under ASan/UBSan, the concurrency tests also
# under TSan, the fuzz targets with clang) and runs every test, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

if [ "$(id -u)" != 0 ]; then
  echo "scripts/test.sh runs as root: the tests make network namespaces and raw sockets." >&2
  exit 1
fi
bash scripts/install-deps.sh

build=${PATHLARK_BUILD_DIR:-$root/build/ci}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHLARK_SANITIZE=address
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

# Concurrency tests under ThreadSanitizer (tests labelled "tsan").
tsan=$root/build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHLARK_SANITIZE=thread \
      -DPATHLARK_BUILD_BENCH=OFF
cmake --build "$tsan" -j "$jobs" --target all_tests
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 600)

# Fuzz targets: a bounded run of each.
fuzz=$root/build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPATHLARK_FUZZ=ON -DPATHLARK_BUILD_TESTS=OFF -DPATHLARK_BUILD_BENCH=OFF
cmake --build "$fuzz" -j "$jobs" --target fuzz_all
secs=${PATHLARK_FUZZ_SECONDS:-20}
passed=0 failed=0
while read -r target; do
  [ -n "$target" ] || continue
  name=$(basename "$target")
  corpus=$root/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if "$target" -max_total_time="$secs" -rss_limit_mb=2048 "$work" > "$fuzz/$name.log" 2>&1; then
    passed=$((passed + 1)); echo "fuzz $name: ok"
  else
    failed=$((failed + 1)); echo "fuzz $name: FAILED"; tail -40 "$fuzz/$name.log"
  fi
  rm -rf "$work"
done < "$fuzz/fuzz-targets.list"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
