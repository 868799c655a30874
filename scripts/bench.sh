#!/usr/bin/env bash
# Builds the benchmarks in Release, installs the peers they compare against when missing (qemu-utils
# for the qcow2 reference and the qemu-nbd peer, nbd-server for the second NBD peer; scripts/setup.sh
# installs etcd, which cluster_bench runs three members of), runs every
# benchmark under bench/ in rounds (--rounds N, default 3, before the other arguments) and prints
# the lines that hold their ratios, each figure the median of the rounds and each verdict decided
# by the median (scripts/bench_median.awk). Other arguments are passed to every benchmark (for
# example --dir /var/tmp/bench).
# The full output of each round is kept in build-rel/bench/NAME.roundK.log.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
if [ "${1:-}" = "--rounds" ]; then
  if ! [[ "${2:-}" =~ ^[1-9][0-9]?$ ]]; then
    echo "bench: --rounds needs a number from 1 to 99" >&2
    exit 2
  fi
  rounds=$2
  shift 2
fi
bash scripts/setup.sh
peers=()
for p in qemu-utils nbd-server; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || peers+=("$p")
done
if [ ${#peers[@]} -gt 0 ]; then
  echo "bench: installing ${peers[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${peers[@]}"
fi
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-rel -j4 --target benchmarks
status=0
for program in $(cat build-rel/bench/benchmarks.txt); do
  name=$(basename "$program")
  echo "== $name ($rounds rounds)"
  logs=()
  for ((round = 1; round <= rounds; ++round)); do
    log="build-rel/bench/$name.round$round.log"
    if "$program" "$@" >"$log" 2>&1; then
      logs+=("$log")
    else
      echo "$name exited with $? in round $round; its output is in $log"
      status=1
    fi
  done
  if [ ${#logs[@]} -gt 0 ]; then
    awk -f scripts/bench_median.awk "${logs[@]}"
  fi
done
exit $status
