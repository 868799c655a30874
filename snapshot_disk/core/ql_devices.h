// The snapshot-disk driver's devices: their kinds and extensions, the control device, and the small
// text helpers that every layer of the driver uses.
//
// Devices. Every device the driver creates carries an extension whose first word is its kind:
//   1 pool device (unnamed), one per bound pool or pool being bound
//   2 storage-unit filter reserved for a pool, attached above the unit's "Partition0"
//   3 virtual disk or snapshot, whole disk "\Device\HarddiskN\Partition0" (4 is taken as 3)
//   5 partition of a virtual disk or snapshot "\Device\HarddiskN\PartitionM"
//   6 the control device "\Device\QLDRIVER" ("\DosDevices\QUILLET")
//   7 storage-unit filter attached but not reserved (passes every request down)
// All memory of the driver is nonpaged pool with the tag "Ddk ".
//
// Locking: the control spin lock (QlControlExtension::SpinLock, through QlAcquireSpinLock) guards
// the unit filter table, every list and queue of the control extension and the timer's tick
// counter, except the per-processor context caches, each guarded by its own spin lock (taken
// alone or inside the control spin lock, never the other way round); each pool's spin lock guards
// its disk list; each disk's counter spin lock its verify flag. The performance counters change by
// atomic additions on a cache line of the calling processor's, without a lock, and are summed when
// read. Spin locks are never held across calls into other drivers.
//
// The front end creates and deletes the devices; the layers below it read and write the extensions
// they are handed.
#pragma once

#include <atomic>

#include "base/sharded.h"
#include "kernel/diskio.h"
#include "kernel/kernel.h"
#include "kernel/lease_watchdog.h"
#include "kernel/mbr.h"
#include "ql_mgmt.h"
#include "snapshot_disk/core/ql_qlcb.h"

enum QlDeviceKind : ULONG {
  QlKindPool = 1,
  QlKindUnitReserved = 2,
  QlKindDisk = 3,
  QlKindDiskAlt = 4,  // not created; accepted wherever kind 3 is
  QlKindPartition = 5,
  QlKindControl = 6,
  QlKindUnitAttached = 7,
};

// The performance counters of a virtual disk, snapshot or partition: those of the 48-byte
// DISK_PERFORMANCE record, each spread over the processors; QlReadPerformance sums them into one.
enum QlPerfCounter : unsigned {
  QlPerfBytesRead,
  QlPerfBytesWritten,
  QlPerfReadTime,
  QlPerfWriteTime,
  QlPerfReadCount,
  QlPerfWriteCount,
  QlPerfQueueDepth,
  QlPerfCounterCount
};
using QlPerfCounters = zhk::ShardedCounters<QlPerfCounterCount>;

// The counters as the record reports them (counts and queue depth in their 32 bits).
inline DISK_PERFORMANCE QlReadPerformance(const QlPerfCounters& counters) {
  DISK_PERFORMANCE perf{};
  perf.BytesRead.QuadPart = counters.Sum(QlPerfBytesRead);
  perf.BytesWritten.QuadPart = counters.Sum(QlPerfBytesWritten);
  perf.ReadTime.QuadPart = counters.Sum(QlPerfReadTime);
  perf.WriteTime.QuadPart = counters.Sum(QlPerfWriteTime);
  perf.ReadCount = ULONG(counters.Sum(QlPerfReadCount));
  perf.WriteCount = ULONG(counters.Sum(QlPerfWriteCount));
  perf.QueueDepth = ULONG(counters.Sum(QlPerfQueueDepth));
  return perf;
}

constexpr ULONG QL_ONLINE = 0;
constexpr ULONG QL_OFFLINE = 1;
constexpr ULONG QL_UNIT_TABLE_SIZE = 256;  // NT disk numbers 0..255
constexpr ULONG QL_DISK_NUMBER_CHUNK = 256;
constexpr ULONG QL_SECTOR_SIZE = 512;

struct QLRB;  // lock resource block of the lock manager
struct QLMB;  // member block of a bound pool's unit
struct QlUnitFilterExtension;

// Pool device (kind 1).
struct QlPoolExtension {
  ULONG Kind;
  DISK_PERFORMANCE Perf;   // not maintained
  ULONG OnlineState;       // QL_OFFLINE while the pool is not bound
  PDEVICE_OBJECT DeviceObject;
  LIST_ENTRY DiskList;     // QLUCB::Link of the pool's bound virtual disks and snapshots
  // The pool spin lock, taken by every request of the pool, on a cache line apart from the fields
  // that every request reads.
  UCHAR SpinLockLineBefore[64];
  KSPIN_LOCK SpinLock;     // the pool spin lock
  KIRQL SavedIrql;
  UCHAR SpinLockLineAfter[64];
  QLCB* Pcb;
  QLRB* PoolConfigLock;
  PIRP PendingRequest;     // a bind or add in progress
  PUCHAR SavedRequest;     // 388 payload bytes of the request that created or bound the pool
  CHAR PoolName[QL_NAME_SLOT];
  ULONG Flags;             // bit 0: bound by a creation in this boot
  UCHAR DeepestUnitStack;
  LIST_ENTRY PoolLink;     // on the control extension's pool list
  ULONG SpaceState;        // what the pool-space timer last reported (QL_SPACE_*), under the control spin lock
  // QL_FENCE_*: a pool bound for the cluster is marked when its bind completes, before any of its
  // disks exists; the lease watchdog's fence marks it fenced, for as long as this device lives (an
  // unbind deletes it, the next bind makes a new one). Read without a lock by every request.
  std::atomic<UCHAR> ClusterFence;
};

constexpr UCHAR QL_FENCE_LOCAL = 0;    // not bound for the cluster: never fenced
constexpr UCHAR QL_FENCE_CLUSTER = 1;  // bound for the cluster
constexpr UCHAR QL_FENCE_FENCED = 2;   // bound for the cluster and fenced

// Whether the pool takes no more reads, writes or metadata writes: a pool bound for the cluster from
// the moment the node's lease may run out (before the watchdog's fence has marked it, too) and,
// once fenced, until it is unbound. A local pool costs one relaxed load.
inline bool QlPoolFenced(const QlPoolExtension* pool) {
  const UCHAR fence = pool->ClusterFence.load(std::memory_order_relaxed);
  return fence != QL_FENCE_LOCAL && (fence == QL_FENCE_FENCED || !zhk::kernel::ClusterLeaseHeld());
}

// The pool-space timer's record of a pool: the level of shortage it last reported, and whether it
// found the pool full.
constexpr ULONG QL_SPACE_LOW = 1;       // free space at most a third
constexpr ULONG QL_SPACE_CRITICAL = 2;  // free space at most a twentieth
constexpr ULONG QL_SPACE_LEVEL = 3;
constexpr ULONG QL_SPACE_FULL = 0x10;   // flagged full by a write that found no space

// What the I/O path last learnt of a disk's family and of the home runs its reads and writes fell
// into, so that a request inside a known run reaches its unit without the family, name and root-map
// tables. It holds for one write epoch of the pool configuration lock (a request holds that lock
// for reading, and everything it records changes only under the lock held for writing); another
// epoch, pool or family makes it empty. Written by requests of the disk, any number at once, under
// a sequence word (odd while one of them writes; a request that finds it odd goes without), read
// likewise, each field whole (engine/io_home.cpp).
constexpr ULONG QL_HOME_RUNS = 4;
struct QlHomeRun {
  LONG Segment;            // first disk segment
  LONG Frame;              // its frame
  LONG Length;             // segments
  ULONG Unused;
  ULONGLONG DataStart;     // the unit's first data sector
  PDEVICE_OBJECT Target;   // the unit's lower device
};
struct QlHomeCache {
  ULONG Sequence;
  ULONG RunCount;          // runs known, at most QL_HOME_RUNS
  ULONGLONG Epoch;         // 0: nothing known
  PVOID Pcb;
  PVOID Family;            // the family entry (Fte)
  ULONG FamilyNumber;
  ULONG SnapshotMask;
  ULONGLONG Capacity;      // sectors of the virtual disk
  QlHomeRun Runs[QL_HOME_RUNS];
};

// Virtual disk or snapshot, whole disk (kind 3). The map engine's per-disk state follows.
// Every request of the disk changes its counters, on lines of their own.
struct QLUCB {
  ULONG Kind;
  ULONG DiskNumber;
  QlPerfCounters Perf;
  ULONG OnlineState;       // QL_OFFLINE while the disk has no drive letter
  QLUCB* Parent;           // itself
  PDEVICE_OBJECT FirstPartition;
  PDEVICE_OBJECT DeviceObject;
  ULONGLONG Length;        // bytes
  ULONG VerifyRequired;    // bit 0
  UCHAR CounterLockLineBefore[64];
  KSPIN_LOCK CounterLock;  // the verify flag
  UCHAR CounterLockLineAfter[64];
  ULONG FamilyNumber;
  ULONG SnapshotNumber;    // 0 for a virtual disk
  QLCB* Pcb;
  QLRB* PoolConfigLock;
  LIST_ENTRY MapList;
  ULONG Signature;
  CHAR Name[QL_NAME_SLOT];
  CHAR DriveLetter;        // 0 for none
  LIST_ENTRY Link;         // on its pool's disk list, or the free or held disk list
  QlPoolExtension* Pool;
  QlHomeCache Home;
};

// Partition of a virtual disk or snapshot (kind 5).
struct QlPartitionExtension {
  ULONG Kind;
  QlPerfCounters Perf;
  ULONG OnlineState;       // mirrors its disk's
  PARTITION_INFORMATION Info;
  QLUCB* Parent;
  ULONG Ordinal;           // position among the used entries of the partition table
  PDEVICE_OBJECT NextPartition;  // of the same disk; nullptr ends the chain
  PDEVICE_OBJECT DeviceObject;
};

// Storage-unit filter (kinds 2 and 7).
struct QlUnitFilterExtension {
  ULONG Kind;
  ULONG DiskNumber;
  PDEVICE_OBJECT LowerDevice;  // the unit's "Partition0" chain below the filter
  PDEVICE_OBJECT DeviceObject;
  ULONG MetadataSize;          // sectors; set when the unit joins a pool
  QLMB* Member;                // while the unit belongs to a bound pool
  GUID ReservedAs;             // the identity of the unit's first reservation; zero when none
};

// One chunk of the virtual-disk number list.
struct QlDiskNumberChunk {
  LIST_ENTRY Link;
  ULONG Slots[QL_DISK_NUMBER_CHUNK];  // 0 or an NT disk number this driver created
};

constexpr ULONG QL_CONTEXT_SHARDS = 16;      // per-processor caches of free request contexts
constexpr ULONG QL_CONTEXT_SHARD_KEEP = 16;  // free contexts one cache keeps at most

// A cache of free request contexts in front of the control extension's free queue, used by the
// requests of the processors whose number modulo QL_CONTEXT_SHARDS is its index. Each keeps its own
// lock and a cache line (at least) of its own.
struct QlContextShard {
  KSPIN_LOCK Lock;  // a plain lock word, 0 when free (taken without raising the IRQL)
  LIST_ENTRY Free;  // QLNT::Links
  ULONG Count;
  UCHAR Pad[128 - sizeof(KSPIN_LOCK) - sizeof(LIST_ENTRY) - sizeof(ULONG)];
};
static_assert(sizeof(QlContextShard) == 128);

// The control device (kind 6).
struct QlControlExtension {
  ULONG Kind;
  ULONG Reserved;
  QlUnitFilterExtension* UnitTable[QL_UNIT_TABLE_SIZE];  // by NT disk number
  LIST_ENTRY FreeDiskList;     // QLUCB::Link, reusable disk devices
  LIST_ENTRY HeldDiskList;     // QLUCB::Link, unbound disks something is attached to
  LIST_ENTRY FreeContextQueue; // QLNT::Links
  LIST_ENTRY PoolList;         // QlPoolExtension::PoolLink
  KSPIN_LOCK SpinLock;         // the control spin lock
  ULONG ContextCount;          // contexts that exist (64 .. 1,024)
  LIST_ENTRY WaiterQueue;      // IRP::Tail.Overlay.ListEntry of reads and writes without a context
  // Requests queued in WaiterQueue or looking through the caches for a context: while it is not 0 a
  // released context goes through the free queue, never into a cache. Changed under the control
  // spin lock; read under a cache's lock.
  LONG ContextSeekers;
  UCHAR ContextShardsBefore[64];
  QlContextShard ContextShards[QL_CONTEXT_SHARDS];
  ULONG TickCounter;
  KEVENT RecoveryEvent;        // notification: start-up recovery has finished
  LIST_ENTRY DiskNumberList;   // QlDiskNumberChunk::Link
  FAST_MUTEX NumberingMutex;
  // Shop-list transfers that completed while their pool was being bound, waiting for the pool-bind
  // thread: the transfer requests themselves, linked through IRP::Tail.Overlay.ListEntry (the driver
  // owns them once their completion routine answered STATUS_MORE_PROCESSING_REQUIRED). Neither the
  // thread nor unloading frees them; they belong to their shop lists.
  LIST_ENTRY DeferredEntryQueue;
  KEVENT PoolBindEvent;        // synchronisation: wakes the pool-bind thread
  // Kept for unloading.
  LIST_ENTRY ContextBlocks;    // QlContextBlock::Link
  HANDLE PoolBindThread;
  LONG StopPoolBind;
  BOOLEAN TimerInitialized;
  BOOLEAN LinkCreated;
};

// The driver object and its control device (nullptr while the driver is not loaded).
extern PDRIVER_OBJECT gQlDriverObject;
extern PDEVICE_OBJECT gQlControlDevice;
inline QlControlExtension* QlControl() {
  return static_cast<QlControlExtension*>(gQlControlDevice->DeviceExtension);
}
inline ULONG QlKindOf(PDEVICE_OBJECT device) {
  return *static_cast<const ULONG*>(device->DeviceExtension);
}
// The virtual disk that `device` shows: the disk itself, or a partition's parent; nullptr for a
// device of another kind or without an extension.
inline QLUCB* QlDiskOfDevice(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  switch (QlKindOf(device)) {
    case QlKindDisk:
    case QlKindDiskAlt:
      return static_cast<QLUCB*>(device->DeviceExtension);
    case QlKindPartition:
      return static_cast<QlPartitionExtension*>(device->DeviceExtension)->Parent;
    default:
      return nullptr;
  }
}

// ---- Text ---------------------------------------------------------------------------------------------

// 0 when the two runs of `length` bytes are equal, else 1.
ULONG QlMemCmp(const void* a, const void* b, ULONG length);
// Compares two 8-bit names without regard to the case of ASCII letters (-1, 0, 1).
LONG mystrcmpi(PCSTR a, PCSTR b);
// `value` as text in `radix` (2 to 16, else 10), NUL-terminated; answers `buffer`.
PCHAR myitoa(ULONG value, PCHAR buffer, ULONG radix);
PWCHAR witoa(ULONG value, PWCHAR buffer, ULONG radix);
// Copies the name slot at `slot` into `name`, always NUL-terminated (a request's slot may not be).
void QlCopyName(CHAR name[QL_NAME_SLOT], const UCHAR* slot);
