#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Extra arguments go to ctest (for example: -L kernel).
# Each phase prints its time ("test.sh: ... took Ns"); ctest's summary closes the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mark=$SECONDS
took() {
  echo "test.sh: $1 took $((SECONDS - mark))s"
  mark=$SECONDS
}
# Hits and misses of the compiler cache (of every build on the machine while this one runs).
cache_counts() {
  ccache --print-stats 2>/dev/null |
    awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } $1 == "cache_miss" { m += $2 }
         END { print h + 0, m + 0 }'
}
"$top/scripts/setup.sh"
took "setup (packages)"
build=${ZHK_TEST_BUILD:-$top/build-asan}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZHK_SANITIZE=ON
took "configure"
read -r hits0 misses0 < <(cache_counts)
cmake --build "$build" -j "$(nproc)"
read -r hits1 misses1 < <(cache_counts)
took "sanitizer build ($((hits1 - hits0)) compiler-cache hits, $((misses1 - misses0)) misses)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The fuzz targets run first, for a bounded time each, so that ctest's summary closes the run.
if [ "${ZHK_SKIP_FUZZ:-0}" != 1 ]; then
  ZHK_FUZZ_TIME=${ZHK_FUZZ_TIME:-20} "$top/scripts/fuzz.sh"
  took "fuzz build and runs"
fi
cd "$build"
# Tests of real nodes (label e2e) mostly wait: ctest runs two of them to a core, other tests one
# (each test's share of the "cpu" slots is set where zhk_test registers it).
cores=$(nproc)
printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%d}]}]}\n' $((2 * cores)) \
  >ctest-resources.json
ctest --output-on-failure -j $((2 * cores)) --resource-spec-file ctest-resources.json "$@"
