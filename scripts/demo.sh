#!/usr/bin/env bash
# Sets up the machine, builds the suite and runs the demonstration of what exists so far: the
# kernel stand-in in one process, then a node (zhk-node) in a temporary root with three local disks,
# the snapshot-disk driver and the management service, its devices as user mode sees them, one sector
# written and read back through "\\.\PhysicalDrive0", a shotcmd session that makes a pool, a virtual
# disk with a drive letter, formats it (FAT), takes a snapshot and takes them down again, and the node
# stopped again; then
# (as root, with network namespaces) a network disk served by one node and connected by another.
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
echo "== A node with three local disks, the snapshot-disk driver and the management service =="
"$node" create --name DEMO --root "$ZHK_NODE_ROOT" --disk 64M --disk 32M --disk 32M \
  --driver "$build/snapshot_disk/libQlDriver.so"
# The management service registers itself on the node; the management object's class goes into the
# node's registry; the node then starts with the service.
"$build/mgmt/service/VYRMGRS" /SERVICE
"$build/platform/com/zhk-regsvr" "$build/mgmt/client/libVYRMGRC.so"
"$node" start --root "$ZHK_NODE_ROOT"
for _ in $(seq 60); do
  "$node" status --root "$ZHK_NODE_ROOT" | grep -q 'Vyrmgrs  *running' && break
  sleep 0.5
done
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
echo "== A shotcmd session: a pool, a virtual disk on E: formatted FAT, a snapshot, then all taken down again =="
export ZHK_NODE_NAME=DEMO
shot() {
  echo "ShotCmd> $*"
  "$build/tools/shotcmd/shotcmd" "$@"
}
shot units
shot pool p1 /units:1,2
shot pools
shot virtualdisk v1 /capacity:16 /pool:p1
shot virtualdisk v1 /mapdrive:E
shot virtualdisk v1 /format /fs:FAT
shot snapshot s1 /parent:v1
shot virtualdisk v1
shot virtualdisks
shot snapshots
shot drives
echo "E: in the node's DOS device names:"
"$build/platform/node/zhk-devices" | grep -E '^ *E:' || true
shot snapshot s1 /delete
shot virtualdisk v1 /delete /unmapdrive
shot pool p1 /delete
shot pools
echo
echo "== Stopping the node =="
"$node" stop --root "$ZHK_NODE_ROOT"
"$node" status --root "$ZHK_NODE_ROOT" || true
echo
echo "== A network disk between two nodes in network namespaces: NODEA serves, NODEB connects it on E: =="
"$top/scripts/demo-netdisk.sh" "$build"
