#!/usr/bin/env bash
# Sets up the machine, builds the suite and runs the demonstration of what exists so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${ZHK_BUILD:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
exec "$build/platform/kernel/demo/zhk-kernel-demo" "$@"
