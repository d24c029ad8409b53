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

# The sanitizer builds are made for the tests, not for speed: -O1 with line tables only
# compiles in about half the time and keeps file and line in the sanitizers' reports.
test_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# Three builds of one tree: a compiler cache keyed on paths relative to the checkout lets a run
# reuse what an earlier run (or a developer's build of another checkout) compiled.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build=${PATHLARK_BUILD_DIR:-$root/build/ci}
cmake -S . -B "$build" -G Ninja "${test_flags[@]}" "${launcher[@]}" -DPATHLARK_SANITIZE=address
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

# Concurrency tests under ThreadSanitizer (tests labelled "tsan").
tsan=$root/build/tsan
cmake -S . -B "$tsan" -G Ninja "${test_flags[@]}" "${launcher[@]}" -DPATHLARK_SANITIZE=thread \
      -DPATHLARK_BUILD_BENCH=OFF
cmake --build "$tsan" -j "$jobs" --target all_tests
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 600)

# Fuzz targets: a bounded run of each, as many at once as there are processors.
fuzz=$root/build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
      -DPATHLARK_FUZZ=ON -DPATHLARK_BUILD_TESTS=OFF -DPATHLARK_BUILD_BENCH=OFF
cmake --build "$fuzz" -j "$jobs" --target fuzz_all
secs=${PATHLARK_FUZZ_SECONDS:-20}

# One target: its corpus copied to a scratch folder, its verdict in $fuzz/<name>.result, an input
# that fails it beside its log as $fuzz/<name>.crash-<hash> (or .leak-, .timeout-, .oom-), never
# in the checkout where libFuzzer would leave it.
fuzz_artifacts=(crash leak timeout oom)
fuzz_one() {
  local target=$1 name work kind
  name=$(basename "$target")
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name"/. "$work"/ 2>/dev/null || true
  for kind in "${fuzz_artifacts[@]}"; do
    rm -f "$fuzz/$name.$kind"-*
  done
  if "$target" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$fuzz/$name." "$work" \
       > "$fuzz/$name.log" 2>&1; then
    echo ok > "$fuzz/$name.result"
  else
    echo FAILED > "$fuzz/$name.result"
  fi
  rm -rf "$work"
}

targets=()
while read -r target; do
  [ -n "$target" ] && targets+=("$target")
done < "$fuzz/fuzz-targets.list"
for target in "${targets[@]}"; do
  rm -f "$fuzz/$(basename "$target").result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  fuzz_one "$target" &
done
wait || true

passed=0 failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat "$fuzz/$name.result" 2>/dev/null)" = ok ]; then
    passed=$((passed + 1)); echo "fuzz $name: ok"
  else
    failed=$((failed + 1)); echo "fuzz $name: FAILED"; tail -40 "$fuzz/$name.log"
    saved=0
    for kind in "${fuzz_artifacts[@]}"; do
      for input in "$fuzz/$name.$kind"-*; do
        if [ -e "$input" ]; then
          echo "fuzz $name: the failing input is $input"; saved=1
        fi
      done
    done
    [ "$saved" = 1 ] || echo "fuzz $name: no failing input was saved; the log is $fuzz/$name.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
