#!/usr/bin/env bash
# The network-disk part of the demonstration: two nodes, each in a network namespace of its own on
# one bridge. NODEA (Kelo_Server, Kelo_Support, a second disk with one FAT partition) serves its disk 1
# and registers NODEB, whose address its hosts file gives; NODEB (Kelo) connects it on E: with
# netdiskcmd, writes a sector through E: and reads it back, and the same bytes are shown from A's
# image file; then all is taken down again.
#
# Usage: scripts/demo-netdisk.sh BUILD_DIR. Needs root and iproute2 (network namespaces); says so
# and does nothing without them.
set -euo pipefail
build=$(cd "$1" && pwd)

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "(skipped: the two-node network disk needs root and iproute2 for its network namespaces)"
  exit 0
fi
tag="zhkdemo$$"
if ! ip netns add "$tag-br" 2>/dev/null; then
  echo "(skipped: cannot make network namespaces here)"
  exit 0
fi

node="$build/platform/node/zhk-node"
work=$(mktemp -d /tmp/zhk-demo-netdisk-XXXXXX)
chmod 755 "$work"
nodes="$work/nodes"
mkdir -p "$nodes" "$work/modules"
chmod 755 "$nodes"
export ZHK_NODE_DIR="$nodes"          # each node reaches the other's management service by its name
export ZHK_MODULE_DIR="$work/modules"  # no cluster software on these nodes
export ZHK_KERNEL_HOST="$build/platform/kernel/host/zhk-kernel-host"
started=()
cleanup() {
  for r in "${started[@]}"; do "$node" stop --root "$r" >/dev/null 2>&1 || true; done
  for n in a b br; do ip netns del "$tag-$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The bridge and one namespace per node, 10.203.9.1 and .2.
ip -n "$tag-br" link add br0 type bridge
ip -n "$tag-br" link set br0 up
address=1
for n in a b; do
  ip netns add "$tag-$n"
  ip -n "$tag-br" link add "v$n" type veth peer name eth0 netns "$tag-$n"
  ip -n "$tag-br" link set "v$n" master br0
  ip -n "$tag-br" link set "v$n" up
  ip -n "$tag-$n" link set lo up
  ip -n "$tag-$n" link set eth0 up
  ip -n "$tag-$n" addr add "10.203.9.$address/24" brd + dev eth0
  ip -n "$tag-$n" route add default dev eth0
  address=$((address + 1))
done

"$node" create --name NODEA --root "$nodes/nodea" --disk 8M --disk 16M \
  --driver "$build/netdisk/server/libKelo_Server.so" --driver "$build/netdisk/support/libKelo_Support.so"
printf 'label: dos\nstart=2048, size=16384, type=6\n' |
  sfdisk --no-reread --no-tell-kernel "$nodes/nodea/disks/disk1.img" >/dev/null
"$node" create --name NODEB --root "$nodes/nodeb" --driver "$build/netdisk/client/libKelo.so"
# NODEA serves a registered client only from an address its hosts file gives that client's name.
mkdir -p "$nodes/nodea/system/system32/drivers/etc"
echo "10.203.9.2 NODEB" >>"$nodes/nodea/system/system32/drivers/etc/hosts"
for n in a b; do
  r="$nodes/node$n"
  ZHK_NODE_ROOT="$r" "$build/mgmt/service/VYRMGRS" /SERVICE
  ZHK_NODE_ROOT="$r" "$build/platform/com/zhk-regsvr" "$build/mgmt/client/libVYRMGRC.so"
  "$node" start --root "$r" --netns "$tag-$n"
  started+=("$r")
  for _ in $(seq 120); do
    "$node" status --root "$r" | grep -q 'Vyrmgrs  *running' && break
    sleep 0.5
  done
done

nd() {
  local n=$1
  shift
  echo "[NODE${n^^}] NetDiskCmd> $*"
  ZHK_NODE_ROOT="$nodes/node$n" ZHK_NODE_NAME="NODE${n^^}" "$build/tools/netdiskcmd/netdiskcmd" "$@"
}
nd a serve d1 /disk:1
nd a register NODEB
nd b use e: '\\NODEA\d1'
nd b use
text="Written on NODEB through E:, $(date -u +%FT%TZ)"
echo "[NODEB] one sector of E: written and read back (zhk-sector):"
"$build/platform/node/zhk-sector" --root "$nodes/nodeb" E: write 5 "$text"
"$build/platform/node/zhk-sector" --root "$nodes/nodeb" E: read 5
echo "[NODEA] the same bytes in its disk 1's image file (partition from sector 2048, sector 5):"
xxd -s $(((2048 + 5) * 512)) -l 64 "$nodes/nodea/disks/disk1.img"
nd b use e: /delete
nd a serve d1 /delete
for r in "${started[@]}"; do "$node" stop --root "$r"; done
started=()
