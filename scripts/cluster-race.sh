#!/bin/bash
# Two administrators on the two nodes of a cluster at once: builds a cluster of two nodes, ALPHA and
# BETA, on an etcd cluster of three members, with a third node, GAMMA, as network-disk client, each
# in a network namespace of its own inside a private mount and network namespace (its own
# /var/lib/zhk and /run/netns), then runs each SCENARIO for ROUNDS rounds: the commands of each round
# run from both nodes at once with small random delays, and what both nodes list, the name space,
# the served disks and a pattern on a virtual disk are checked after each. Every round whose outcome
# is wrong prints "round N: ..."; the commands' outputs of each scenario stay in LOGS/SCENARIO.
#
#   bash scripts/cluster-race.sh [SCENARIO ROUNDS ...]
#
# Scenarios: letters (drive letters of one disk set from both nodes), pools (two pools of one shared
# unit), poolname (two pools of one name), delmove (a disk deleted while its pool's group moves),
# startserve (both nodes stopped, one started and a disk served at once), movelist (the listings
# right after a group move),
# delserve (a disk deleted while it is served), serve2 (one disk served and unserved from both),
# unservemove (a served disk unserved while its group moves), keen (a rotation's slot passing on both
# nodes while the group moves). Without arguments each runs 20 rounds.
# Environment: ZHK_BUILD (default build-asan of this tree), LOGS (default /tmp/zhk-race-logs),
# ZHK_RACE_NET (the first three octets of the private subnet, default 10.246.0), DMAX (the largest
# delay in ms, default 150). Needs root, unshare, iproute2 and etcd.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "cluster-race: needs root" >&2; exit 1; }
  for p in unshare ip etcd etcdctl; do command -v $p > /dev/null || { echo "cluster-race: needs $p" >&2; exit 1; }; done
  export ZHK_BUILD=${ZHK_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-asan}
  export LOGS=${LOGS:-/tmp/zhk-race-logs}
  mkdir -p "$LOGS"
  exec unshare -m -n --propagation private bash "$0" --inside "$@"
fi
shift
NET=${ZHK_RACE_NET:-10.246.0}
export PATH=$ZHK_BUILD/platform/node:$ZHK_BUILD/platform/com:$ZHK_BUILD/platform/cluster:$ZHK_BUILD/platform/sched:$ZHK_BUILD/mgmt/service:$ZHK_BUILD/tools/shotcmd:$ZHK_BUILD/tools/netdiskcmd:$ZHK_BUILD/tools/keenshot:$PATH
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} 
ETCD=http://$NET.1:2379,http://$NET.2:2379,http://$NET.3:2379
EA="ZHK_NODE_ROOT=/var/lib/zhk/nodes/alpha ZHK_NODE_NAME=ALPHA"
EB="ZHK_NODE_ROOT=/var/lib/zhk/nodes/beta ZHK_NODE_NAME=BETA"
EC="ZHK_NODE_ROOT=/var/lib/zhk/nodes/gamma ZHK_NODE_NAME=GAMMA"
A() { env $EA "$@"; }
B() { env $EB "$@"; }
C() { env $EC "$@"; }
SCRATCH=$(mktemp -d /tmp/zhk-race-XXXXXX)

# The private folders, the bridge and the three namespaces.
mount -t tmpfs tmpfs /run/netns
mount -t tmpfs tmpfs "$SCRATCH"
mkdir -p "$SCRATCH/u" "$SCRATCH/w" "$SCRATCH/etcd"
mount -t overlay overlay -o lowerdir=/var/lib,upperdir="$SCRATCH/u",workdir="$SCRATCH/w" /var/lib
mkdir -p /var/lib/zhk/nodes /var/lib/zhk/bus /var/lib/zhk/programs
ip link set lo up
ip link add racebr0 type bridge
ip link set racebr0 up
ip addr add $NET.254/24 dev racebr0
i=1
for n in a b c; do
  ip netns add race-$n
  ip link add racev$n type veth peer name eth0 netns race-$n
  ip link set racev$n master racebr0 up
  ip -n race-$n addr add $NET.$i/24 brd + dev eth0
  ip -n race-$n link set eth0 up
  ip -n race-$n link set lo up
  ip -n race-$n route add default dev eth0
  i=$((i + 1))
done

cleanup() {
  for n in gamma beta alpha; do [ -f /var/lib/zhk/nodes/$n/run/zhk-node.pid ] && zhk-node stop --root /var/lib/zhk/nodes/$n > /dev/null 2>&1; done
  for f in "$SCRATCH"/etcd/m*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2> /dev/null; done
  for f in "$SCRATCH"/etcd/m*.pid; do while [ -f "$f" ] && kill -0 "$(cat "$f")" 2> /dev/null; do sleep 0.2; done; done
  umount /var/lib 2> /dev/null
  umount "$SCRATCH" 2> /dev/null
  rmdir "$SCRATCH"
}
trap cleanup EXIT

# Three etcd members, one in each namespace; the nodes; the cluster, its resource types, a pool of
# two shared units with three virtual disks (v1 served as D1), and a rotation of v4 on both nodes.
for i in 1 2 3; do
  n=$(echo a b c | cut -d' ' -f$i)
  # In a subshell of its own, so that a round's wait does not wait for it.
  (ip netns exec race-$n etcd --name m$i --data-dir "$SCRATCH/etcd/m$i" --listen-peer-urls http://$NET.$i:2380 \
    --initial-advertise-peer-urls http://$NET.$i:2380 --listen-client-urls http://$NET.$i:2379 \
    --advertise-client-urls http://$NET.$i:2379 --initial-cluster-state new \
    --initial-cluster m1=http://$NET.1:2380,m2=http://$NET.2:2380,m3=http://$NET.3:2380 > "$SCRATCH/etcd/m$i.log" 2>&1 &
   echo $! > "$SCRATCH/etcd/m$i.pid")
done
setup() {
  set -e
  install -D "$ZHK_BUILD/tools/keenshot/keenshot" /var/lib/zhk/programs/keenshot
  truncate -s 32M /var/lib/zhk/bus/shared1.img /var/lib/zhk/bus/shared2.img /var/lib/zhk/bus/shared3.img
  local D="--driver $ZHK_BUILD/snapshot_disk/libQlDriver.so --driver $ZHK_BUILD/netdisk/server/libKelo_Server.so --driver $ZHK_BUILD/netdisk/support/libKelo_Support.so --program-dir /var/lib/zhk/programs --test-clock"
  local S="--shared-disk /var/lib/zhk/bus/shared1.img --shared-disk /var/lib/zhk/bus/shared2.img --shared-disk /var/lib/zhk/bus/shared3.img"
  zhk-node create --name ALPHA --root /var/lib/zhk/nodes/alpha --disk 32M $S $D
  zhk-node create --name BETA --root /var/lib/zhk/nodes/beta --disk 32M $S $D
  zhk-node create --name GAMMA --root /var/lib/zhk/nodes/gamma --disk 16M --driver $ZHK_BUILD/snapshot_disk/libQlDriver.so --driver $ZHK_BUILD/netdisk/client/libKelo.so
  C VYRMGRS /SERVICE
  for f in A B C; do $f zhk-regsvr "$ZHK_BUILD/mgmt/client/libVYRMGRC.so"; done
  for i in $(seq 60); do ETCDCTL_API=3 etcdctl --endpoints=$ETCD endpoint health > /dev/null 2>&1 && break; sleep 0.5; done
  zhk-cluster form --name ZCLUS --etcd $ETCD --node /var/lib/zhk/nodes/alpha --address $NET.1
  zhk-cluster add-node --etcd $ETCD --cluster ZCLUS --node /var/lib/zhk/nodes/beta --address $NET.2
  A VYRMGRS /CLUSTER
  B VYRMGRS /CLUSTER
  for t in "ZHK Storage Unit:ZhkPoolRes.dll" "ZHK Pool:ZhkPoolRes.dll" "ZHK Served Disk:KeloSRes.dll"; do
    zhk-cluster register-type --etcd $ETCD --cluster ZCLUS --type "${t%:*}" --dll "${t#*:}"
  done
  zhk-node start --wait --root /var/lib/zhk/nodes/alpha --netns race-a
  zhk-node start --wait --root /var/lib/zhk/nodes/beta --netns race-b
  zhk-node start --wait --root /var/lib/zhk/nodes/gamma --netns race-c
  for n in alpha beta; do
    mkdir -p /var/lib/zhk/nodes/$n/system/system32/drivers/etc
    echo $NET.3 GAMMA >> /var/lib/zhk/nodes/$n/system/system32/drivers/etc/hosts
  done
  A shotcmd pool p1 /units:1,2
  A shotcmd virtualdisk v1 /capacity:16 /pool:p1
  A shotcmd virtualdisk v1 /mapdrive:E
  A netdiskcmd serve d1 E:
  A netdiskcmd register GAMMA
  A shotcmd virtualdisk v2 /capacity:10 /pool:p1
  A shotcmd virtualdisk v2 /mapdrive:J
  A shotcmd virtualdisk v4 /capacity:10 /pool:p1
  A shotcmd virtualdisk v4 /mapdrive:M
  local G="{6B2E8C41-3D7A-4F19-9C05-A1D4E7B3F280}"
  A zhk-at --set-clock "2026-06-10 08:00"
  B zhk-at --set-clock "2026-06-10 08:00"
  A zhk-at 07:30 /every:M,T,W,Th,F,S,Su "KEENSHOT.EXE \"v4\" \"$G\" /KEEP:5"
  B zhk-at 07:30 /every:M,T,W,Th,F,S,Su "KEENSHOT.EXE \"v4\" \"$G\" /KEEP:5"
  set +e
}
( setup ) > "$LOGS/setup.log" 2>&1 || { echo "cluster-race: the cluster could not be made; see $LOGS/setup.log" >&2; exit 1; }

scenario() {
S=$1; N=$2; L=$LOGS/$S; mkdir -p $L; rm -f $L/*; : > $L/hist
d() { local ms=$((RANDOM % ${DMAX:-150})); sleep $((ms/1000)).$(printf %03d $((ms%1000))); }
run() { # tag node cmd...
  local tag=$1 n=$2; shift 2; d
  eval "local e=\$E$n"; timeout 120 env $e "$@" > $L/$tag.out 2>&1; echo $? > $L/$tag.rc
}
list() { $1 shotcmd virtualdisks 2>&1 | sed 1,2d | awk '{print $1,$2,$3}' | sort; }
check_lists() {
  local a b; a=$(list A); b=$(list B)
  if [ "$a" != "$b" ]; then echo "round $r: listings differ"; echo "A: $a"; echo "B: $b"; fi
}
pools() { $1 shotcmd pools 2>&1 | sed 1,2d | awk '{print $1,$NF}' | sort; }
check_pools() {
  local a b ok=0; a=$(pools A | grep "^q"); b=$(pools B | grep "^q")
  [ "$a" != "$b" ] && { echo "round $r: pool listings differ"; echo "A: $a"; echo "B: $b"; }
  for t in a b; do grep -q Succeeded $L/$t.out && ok=$((ok+1)); done
  local n=$(echo "$a" | grep -c '^q')
  [ $ok != $n ] && { echo "round $r: $ok said Succeeded, $n pools"; echo "$a"; head -5 $L/a.out $L/b.out; }
  for q in $(echo "$a" | awk '/^q/{print $1}'); do
    o=$(echo "$a" | awk -v q=$q '$1==q{print $2}'); eval "local e=\$E${o:0:1}"
    env $e shotcmd pool $q /delete > $L/del.out 2>&1 || { echo "round $r: delete $q on $o failed"; cat $L/del.out; }
  done
  [ -n "$(pools A | grep '^q')" ] && { echo "round $r: pools remain"; pools A; exit 1; }
  local u=$(A shotcmd units | grep -c Shared) v=$(B shotcmd units | grep -c Shared)
  [ "$u" != 1 ] || [ "$v" != 1 ] && { echo "round $r: free shared units on A: $u, on B: $v"; A shotcmd units; B shotcmd units; cat $L/a.out $L/b.out; exit 1; }
}
owner() { A zhk-cluster list | awk '/^group "p1"/{print $NF}'; }
other() { [ $1 = ALPHA ] && echo BETA || echo ALPHA; }
served() { $1 netdiskcmd serve 2>&1 | awk '/^-/{f=1;next} f&&NF{print $1}'; }
prep_v3() {
  local o=$(owner); local e; eval "e=\$E${o:0:1}"
  list A | grep -q '^v3 ' || env $e shotcmd virtualdisk v3 /capacity:10 /pool:p1 > $L/prep.out 2>&1 || { echo "round $r: cannot make v3"; cat $L/prep.out; }
  list A | grep -q '^v3 p1 L:' || env $e shotcmd virtualdisk v3 /mapdrive:L >> $L/prep.out 2>&1 || { echo "round $r: cannot map v3"; cat $L/prep.out; }
  PAT="round-$r-$RANDOM"
  env $e zhk-sector M: write 77 $PAT > /dev/null || echo "round $r: cannot write pattern on $o"
}
check_pattern() {
  local o=$(owner); local e; eval "e=\$E${o:0:1}"
  env $e zhk-sector M: read 77 | grep -q "$PAT" || { echo "round $r: pattern $PAT not read on $o"; env $e zhk-sector M: read 77 | head -3; }
}
check_v3() {
  local has=$(list A | grep -c '^v3 ')
  if grep -q Succeeded $L/b.out; then [ $has = 0 ] || echo "round $r: delete said Succeeded, v3 still listed"
  else [ $has = 1 ] || { echo "round $r: delete failed, v3 gone"; cat $L/b.out; }; fi
}
for r in $(seq 1 $N); do
  case $S in
  letters)
    run a A bash -c 'shotcmd virtualdisk v2 /unmapdrive; shotcmd virtualdisk v2 /mapdrive:J' &
    run b B bash -c 'shotcmd virtualdisk v2 /unmapdrive; shotcmd virtualdisk v2 /mapdrive:K' &
    wait
    check_lists
    l=$(list A | awk '$1=="v2"{print $3}')
    case "$l" in J:|K:) ;; *) echo "round $r: v2 letter '$l'"; cat $L/a.out $L/b.out;; esac
    ;;
  pools)   # same unit, different names
    run a A shotcmd pool q1 /units:3 &
    run b B shotcmd pool q2 /units:3 &
    wait; check_pools ;;
  poolname) # same name, each node's local unit
    run a A shotcmd pool q1 /units:0 &
    run b B shotcmd pool q1 /units:0 &
    wait; check_pools ;;
  delmove) # delete a disk on one node while the other moves the pool's group
    prep_v3
    o=$(owner); x=$(other $o); m=$o; [ $((RANDOM%2)) = 0 ] && m=$x
    run a ${m:0:1} zhk-cluster group move p1 $x --wait &
    run b ${x:0:1} shotcmd virtualdisk v3 /delete /unmapdrive &
    wait; check_lists; check_pattern; check_v3
    echo "round $r: $o->$x by $m: a=$(tr '\n' ' ' < $L/a.out) b=$(tr '\n' ' ' < $L/b.out)" >> $L/hist ;;
  delserve) # delete a disk on one node while the other serves it
    prep_v3
    o=$(owner); x=$(other $o)
    run a ${o:0:1} netdiskcmd serve d3 L: &
    run b ${x:0:1} shotcmd virtualdisk v3 /delete /unmapdrive &
    wait; check_lists; check_pattern; check_v3
    sv=$(served A | grep -c '^D3'); sb=$(served B | grep -c '^D3')
    [ "$sv" != "$sb" ] && echo "round $r: served listings differ"
    has=$(list A | grep -c '^v3 ')
    [ "$sv" = 1 ] && [ "$has" = 0 ] && echo "round $r: D3 served without v3"
    grep -q Succeeded $L/b.out && [ "$sv" = 1 ] && echo "round $r: delete said Succeeded yet D3 served"
    [ "$sv" = 1 ] && { A netdiskcmd serve d3 /delete > $L/unserve.out 2>&1 || { echo "round $r: unserve failed"; cat $L/unserve.out; }; }
    ;;
  serve2) # serve and unserve one disk from both nodes
    prep_v3
    run a A netdiskcmd serve d3 L: &
    run b B netdiskcmd serve d3 L: &
    wait
    ok=$(cat $L/a.rc $L/b.rc | grep -c '^0$'); sv=$(served A | grep -c '^D3'); sb=$(served B | grep -c '^D3')
    [ "$sv" != "$sb" ] && echo "round $r: served listings differ"
    [ "$ok" != 1 ] || [ "$sv" != 1 ] && { echo "round $r: serve: $ok said done, served $sv"; cat $L/a.out $L/b.out; }
    nres=$(A zhk-cluster list | grep -c 'resource "d3"'); [ "$nres" -gt 1 ] && echo "round $r: $nres d3 resources"
    run a A netdiskcmd serve d3 /delete &
    run b B netdiskcmd serve d3 /delete &
    wait
    ok=$(cat $L/a.rc $L/b.rc | grep -c '^0$'); sv=$(served A | grep -c '^D3')
    [ "$ok" != 1 ] || [ "$sv" != 0 ] && { echo "round $r: unserve: $ok said done, served $sv"; cat $L/a.out $L/b.out; }
    ;;
  keen) # the rotation's slot passes on both nodes while the pool's group moves
    day=$(date -u -d "2026-06-10 + $r days" +%F)
    before=$(A shotcmd snapshots 2>&1 | awk '/^v4ZHK~/{sub("v4ZHK~","",$1); if ($1+0>m) m=$1+0} END{print m+0}')
    nb=$(A shotcmd snapshots 2>&1 | grep -c '^v4ZHK~')
    o=$(owner); x=$(other $o); m=$o; [ $((RANDOM%2)) = 0 ] && m=$x
    run a A zhk-at --advance "$day 08:00" &
    run b B zhk-at --advance "$day 08:00" &
    run c ${m:0:1} zhk-cluster group move p1 $x --wait &
    wait
    after=$(A shotcmd snapshots 2>&1 | awk '/^v4ZHK~/{sub("v4ZHK~","",$1); if ($1+0>m) m=$1+0} END{print m+0}')
    na=$(A shotcmd snapshots 2>&1 | grep -c '^v4ZHK~')
    sa=$(A shotcmd snapshots 2>&1 | sed 1,2d | sort); sb=$(B shotcmd snapshots 2>&1 | sed 1,2d | sort)
    [ "$sa" != "$sb" ] && { echo "round $r: snapshot listings differ"; echo "$sa"; echo "$sb"; }
    made=$((after - before)); [ $nb = 0 ] && [ $na = 1 ] && made=1
    echo "round $r: $day owner $o->$x by $m: a=$(tr '\n' ' ' < $L/a.out) b=$(tr '\n' ' ' < $L/b.out) c=$(tr '\n' ' ' < $L/c.out) made=$made count=$na" >> $L/hist
    [ "$made" != 1 ] && { echo "round $r: $made rotation snapshots for one slot ($before -> $after, $nb -> $na)"; tail -1 $L/hist; }
    check_lists ;;
  unservemove) # stop serving a disk of the group on one node while the other moves the group
    prep_v3
    o=$(owner); e=E${o:0:1}
    served A | grep -q '^D3' || env ${!e} netdiskcmd serve d3 L: > $L/prep2.out 2>&1 || { echo "round $r: cannot serve d3"; cat $L/prep2.out; }
    o=$(owner); x=$(other $o); m=$o; [ $((RANDOM%2)) = 0 ] && m=$x; u=$x; [ $((RANDOM%2)) = 0 ] && u=$o
    run a ${m:0:1} zhk-cluster group move p1 $x --wait &
    run b ${u:0:1} netdiskcmd serve d3 /delete &
    wait
    sv=$(served A | grep -c '^D3'); sb=$(served B | grep -c '^D3')
    nres=$(A zhk-cluster list | grep -c 'resource "d3"')
    [ "$sv" != "$sb" ] && echo "round $r: served listings differ: A $sv B $sb"
    [ "$sv" != "$nres" ] && echo "round $r: served $sv, resources $nres"
    if [ "$(cat $L/b.rc)" = 0 ]; then [ "$sv" = 0 ] || echo "round $r: unserve said done, D3 served"
    else [ "$sv" = 1 ] || { echo "round $r: unserve failed, D3 gone"; cat $L/b.out; }; fi
    check_lists; check_pattern
    echo "round $r: $o->$x by $m, unserve on $u: a=$(tr '\n' ' ' < $L/a.out) b=$(tr '\n' ' ' < $L/b.out) served=$sv" >> $L/hist ;;
  startserve) # both nodes stopped, one started with --wait and a disk of the pool served at once
    prep_v3
    served A | grep -q '^D3' && A netdiskcmd serve d3 /delete > $L/prep2.out 2>&1
    o=$(owner); x=$(other $o)
    for n in $x $o; do zhk-node stop --root /var/lib/zhk/nodes/${n,,} > /dev/null 2>&1; done
    zhk-node start --wait --root /var/lib/zhk/nodes/${o,,} --netns race-$(l=${o,,}; echo ${l:0:1}) > $L/start.out 2>&1
    run a ${o:0:1} netdiskcmd serve d3 L:
    zhk-node start --wait --root /var/lib/zhk/nodes/${x,,} --netns race-$(l=${x,,}; echo ${l:0:1}) >> $L/start.out 2>&1
    # Served at once, or refused as off line while the pool comes online: then served once it is.
    if [ "$(cat $L/a.rc)" != 0 ]; then
      grep -q "Error 80000010: The disk is off line" $L/a.out || { echo "round $r: serve right after the start failed"; cat $L/a.out; }
      env $(eval echo \$E${o:0:1}) zhk-cluster group online p1 --wait > $L/online.out 2>&1 || { echo "round $r: p1 not online"; cat $L/online.out; }
      env $(eval echo \$E${o:0:1}) netdiskcmd serve d3 L: > $L/a.out 2>&1 || { echo "round $r: serve once p1 was online failed"; cat $L/a.out; }
    fi
    served A | grep -q '^D3' || echo "round $r: D3 not served"
    echo "round $r: $o a=$(tr '\n' ' ' < $L/a.out)" >> $L/hist ;;
  movelist) # the pool's group moved with --wait, then listed at once on both nodes
    o=$(owner); x=$(other $o); m=$o; [ $((RANDOM%2)) = 0 ] && m=$x
    t=$x; [ $((RANDOM%2)) = 0 ] && t=  # with or without the target node
    run a ${m:0:1} zhk-cluster group move p1 $t --wait
    for n in A B; do
      $n shotcmd virtualdisks > $L/list$n.out 2>&1 || { echo "round $r: listing on $n after $o->$x by $m failed"; cat $L/list$n.out; }
    done
    echo "round $r: $o->$x by $m a=$(tr '\n' ' ' < $L/a.out)" >> $L/hist ;;
  esac
  for t in a b; do [ "$(cat $L/$t.rc 2>/dev/null)" = 124 ] && echo "round $r: $t hung"; done
done
echo "$S: $N rounds done"
}
if [ $# = 0 ]; then set -- letters 20 pools 20 poolname 20 delmove 20 delserve 20 serve2 20 unservemove 20 keen 20; fi
while [ $# -ge 2 ]; do scenario "$1" "$2"; shift 2; done
