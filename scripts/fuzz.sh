#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in a build
# of their own and runs each for a bounded time. Exits non-zero when a target crashes, hits a sanitizer
# report or fails to build.
#
# Usage: scripts/fuzz.sh [target ...]     (default: every target whose name ends in _fuzz)
# Settings: ZHK_FUZZ_TIME   seconds per target (default 30)
#           ZHK_FUZZ_BUILD  build directory (default build-fuzz at the top of the tree)
#           ZHK_FUZZ_ARGS   extra libFuzzer arguments
#           ZHK_FUZZ_JOBS   targets run at once (default: the number of cores)
# Seeds: a folder fuzz/corpus/<target>/ anywhere in the tree is copied into the run's corpus. Crash
# inputs are kept in <build>/fuzz-artifacts/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZHK_FUZZ_BUILD:-$top/build-fuzz}
seconds=${ZHK_FUZZ_TIME:-30}
extra=${ZHK_FUZZ_ARGS:-}

for tool in clang clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (run scripts/setup.sh)" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZHK_SANITIZE=ON -DZHK_FUZZ=ON >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_.+-]*_fuzz\): phony$/\1/p' \
                     | grep -v '^cmake_' | sort -u)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no target ends in _fuzz" >&2
  exit 2
fi
started=$SECONDS
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
echo "fuzz: build of ${#targets[@]} target(s) took $((SECONDS - started))s"

work=$(mktemp -d "${TMPDIR:-/tmp}/zhk-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Each target is one process on one core: as many run at once as there are cores, each for its own
# bounded time.
jobs=${ZHK_FUZZ_JOBS:-$(nproc)}
run_target() {
  local target=$1 binary corpus seeds
  binary=$(find "$build" -type f -perm -u+x -name "$target" | head -n 1)
  if [ -z "$binary" ]; then
    echo "fuzz: $target was not built" >"$work/$target.result"
    return
  fi
  corpus=$work/$target
  mkdir -p "$corpus"
  while IFS= read -r seeds; do
    cp -r "$seeds"/. "$corpus"/
  done < <(find "$top" \( -path "$build" -o -path "$top/build*" -o -path "$top/.git" \) -prune \
             -o -type d -path "*/fuzz/corpus/$target" -print)
  # shellcheck disable=SC2086
  if ! "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" $extra "$corpus" \
      >"$work/$target.log" 2>&1; then
    { tail -n 60 "$work/$target.log"; echo "fuzz: $target FAILED (inputs in $artifacts)"; } >"$work/$target.result"
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" | sed "s/^/fuzz: $target /" \
      >"$work/$target.stats" || true
  fi
}

failed=()
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: running $target for ${seconds}s"
  run_target "$target" &
  running=$((running + 1))
done
wait
for target in "${targets[@]}"; do
  if [ -e "$work/$target.result" ]; then
    cat "$work/$target.result" >&2
    failed+=("$target")
  else
    cat "$work/$target.stats" 2>/dev/null || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} target(s) ran clean"
