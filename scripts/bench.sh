#!/usr/bin/env bash
# Builds the benchmarks in Release, installs the peers they compare against when missing (qemu-utils
# for the qcow2 reference and the qemu-nbd peer, nbd-server for the second NBD peer), runs every
# benchmark under bench/ and prints the lines that hold their ratios. Arguments are passed to every
# benchmark (for example --dir /var/tmp/bench).
# The full output of each benchmark is kept in build-rel/bench/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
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
  echo "== $name"
  if "$program" "$@" >"build-rel/bench/$name.log" 2>&1; then :; else
    echo "$name exited with $?; its output is in build-rel/bench/$name.log"
    status=1
  fi
  grep -i "ratio" "build-rel/bench/$name.log" || true
done
exit $status
