#!/usr/bin/env bash
# The snapshot-disk driver's random run against its model (snapshot_disk/tests/soak_test.cpp), long:
# many seeds, each for many steps, several seeds at once. Exits non-zero when a seed fails; each
# seed's report is kept in the log folder.
#
# Usage: scripts/ql-soak.sh [first-seed [last-seed]]      (default: seeds 1 to 8)
# Settings: ZHK_QL_SOAK_STEPS  steps per seed (default 5000)
#           ZHK_QL_SOAK_JOBS   seeds run at once (default 3)
#           ZHK_BUILD          the build holding snapshot_disk/snapshot_disk_tests (default build-asan)
#           ZHK_QL_SOAK_LOGS   log folder (default: a new folder under ${TMPDIR:-/tmp})
#           ZHK_QL_SOAK_KEEP   a folder that receives each seed's last crash-cut images (as cut, before
#                              the bind repaired them) and the images the offline checker found fault with
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZHK_BUILD:-$top/build-asan}
program=$build/snapshot_disk/snapshot_disk_tests
first=${1:-1}
last=${2:-${1:-8}}
steps=${ZHK_QL_SOAK_STEPS:-5000}
jobs=${ZHK_QL_SOAK_JOBS:-3}
logs=${ZHK_QL_SOAK_LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/ql-soak.XXXXXX")}
if [ ! -x "$program" ]; then
  echo "ql-soak: $program is not built (ninja -C $build snapshot_disk_tests ql-poolcheck)" >&2
  exit 2
fi
mkdir -p "$logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_seed() {
  if ZHK_QL_SOAK_SEEDS=$1 ZHK_QL_SOAK_STEPS=$steps "$program" --gtest_filter='Seeds/SoakTest.*' \
      >"$logs/seed-$1.log" 2>&1; then
    echo "seed $1: passed ($steps steps)"
  else
    echo "seed $1: FAILED, see $logs/seed-$1.log"
    return 1
  fi
}

failed=0
running=0
for ((seed = first; seed <= last; ++seed)); do
  run_seed "$seed" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
echo "ql-soak: logs in $logs"
exit $failed
