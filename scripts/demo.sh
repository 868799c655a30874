#!/usr/bin/env bash
# Sets up the machine, builds the suite and runs the demonstration of what exists so far: the
# kernel stand-in in one process, then a node (zhk-node) in a temporary root with two local disks and
# the snapshot-disk driver, its devices as user mode sees them, one sector written and read back
# through "\\.\PhysicalDrive0", and the node stopped again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${ZHK_BUILD:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

"$build/platform/kernel/demo/zhk-kernel-demo" "$@"

node="$build/platform/node/zhk-node"
root=$(mktemp -d /tmp/zhk-demo-XXXXXX)
export ZHK_NODE_ROOT="$root/node"
export ZHK_KERNEL_HOST="$build/platform/kernel/host/zhk-kernel-host"
cleanup() {
  "$node" stop --root "$ZHK_NODE_ROOT" >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

echo
echo "== A node with two local disks and the snapshot-disk driver =="
"$node" create --name DEMO --root "$ZHK_NODE_ROOT" --disk 64M --disk 32M \
  --driver "$build/snapshot_disk/libQlDriver.so"
"$node" start --root "$ZHK_NODE_ROOT"
"$node" status --root "$ZHK_NODE_ROOT"
echo
echo "== Its devices and DOS device names (zhk-devices) =="
"$build/platform/node/zhk-devices"
echo
echo "== One sector of \\\\.\\PhysicalDrive0, written and read back (zhk-sector) =="
"$build/platform/node/zhk-sector" PhysicalDrive0 write 1 "Hello from user mode, $(date -u +%FT%TZ)"
"$build/platform/node/zhk-sector" PhysicalDrive0 read 1
echo "the same bytes in the image file:"
xxd -s 512 -l 48 "$ZHK_NODE_ROOT/disks/disk0.img"
echo
echo "== The command forms of the snapshot tool (shotcmd help) =="
"$build/tools/shotcmd/shotcmd" help
echo
echo "== Stopping the node =="
"$node" stop --root "$ZHK_NODE_ROOT"
"$node" status --root "$ZHK_NODE_ROOT" || true
