#!/usr/bin/env bash
# Builds the benchmarks in Release, installs the peers they compare against (qemu-utils for the
# qcow2 reference) when missing, runs every benchmark under bench/ and prints the lines that hold
# their ratios. Arguments are passed to every benchmark (for example --dir /var/tmp/bench).
# The full output of each benchmark is kept in build-rel/bench/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if ! command -v qemu-img >/dev/null || ! command -v qemu-io >/dev/null; then
  echo "bench: installing qemu-utils"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends qemu-utils
fi
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-rel -j4 --target benchmarks
status=0
for program in $(cat build-rel/bench/benchmarks.txt); do
  name=$(basename "$program")
  echo "== $name"
  if "$program" "$@" >"build-rel/bench/$name.log" 2>&1; then :; else
    echo "$name exited with $?; its output is in build-rel/bench/$name.log"
    status=1
  fi
  grep -i "ratio" "build-rel/bench/$name.log" || true
done
exit $status
