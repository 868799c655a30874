// Shared by the local disk driver's files only (disk_driver.cpp, disk_io.cpp).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/disk.h"
#include "kernel/ex.h"
#include "kernel/ke.h"

namespace zhk::kernel::disk {

struct DriverState;

// Injected failures of one disk; guarded by LocalDisk::hooks_mutex.
struct Faults {
  // Fail the nth request of `nth_ops` (counted down as requests arrive).
  ULONG nth = 0;
  DiskOps nth_ops = DiskOps::kAll;
  NTSTATUS nth_status = STATUS_SUCCESS;
  bool nth_persistent = false;
  bool nth_armed = false;
  // Sector ranges.
  struct Range {
    ULONGLONG first;
    ULONGLONG count;
    NTSTATUS status;
    DiskOps ops;
  };
  std::vector<Range> ranges;
  // Torn write.
  ULONG tear_nth = 0;  // 0: none
  ULONG tear_sectors = 0;
  NTSTATUS tear_status = STATUS_SUCCESS;
  bool tear_kills = false;
  // The next flush of a batch of writes fails with sync_status.
  bool sync_armed = false;
  NTSTATUS sync_status = STATUS_SUCCESS;
  // A disk that died: every request fails with dead_status.
  bool dead = false;
  NTSTATUS dead_status = STATUS_SUCCESS;
};

// One local disk. Lives until the driver's state is discarded (after the kernel that ran it), so
// that devices still referenced after an unload never reach freed memory.
struct LocalDisk {
  DriverState* state = nullptr;
  ULONG number = 0;
  std::string path;
  int fd = -1;  // opened O_DSYNC: each write is durable when it returns
  // The same image without O_DSYNC, for writes that one fdatasync makes durable together (-1: none).
  int batch_fd = -1;
  ULONGLONG length = 0;  // bytes, whole sectors
  PDEVICE_OBJECT whole = nullptr;  // Partition0
  std::vector<PDEVICE_OBJECT> partitions;  // [m - 1] is PartitionM; only grows

  // Guards the partition information and volume state in the devices' extensions.
  KSPIN_LOCK lock = 0;
  // Serialises layout changes (PASSIVE_LEVEL only).
  std::mutex layout_mutex;
  // Writes of the disk transfer in parallel, each holding the gate shared. While the write log
  // records, each write holds it exclusive instead, so that writes reach the image one at a time in
  // the log's order; starting the log takes it exclusive, so that no write is in flight meanwhile.
  std::shared_mutex write_gate;
  std::atomic<bool> logging{false};  // changed with the gate held exclusive
  std::vector<DiskWriteRecord> log;  // guarded by the gate held exclusive

  std::mutex hooks_mutex;
  Faults faults;
  bool hold = false;
  std::vector<PIRP> held;
  // Whether a fault is set or completions are held (stored under hooks_mutex after every change, see
  // NoteHooks): requests of a disk without any read neither the faults nor the mutex.
  std::atomic<bool> hooked{false};
  std::atomic<LONGLONG> delay_ms{0};
  // Every read, write and verify waits this long after it reached the driver, before its transfer.
  std::atomic<LONGLONG> stall_ms{0};
  // Storage the cluster shares (MarkLocalDiskShared): its transfers pass the cluster lease's gate.
  std::atomic<bool> shared{false};
  // Counted by every request (and every durable write): on a cache line of their own, apart from
  // the fields above that every request only reads.
  alignas(64) std::atomic<ULONGLONG> requests{0};
  // Times writes of the disk were made durable: each write on its own (O_DSYNC) and each batch's flush.
  std::atomic<ULONGLONG> flushes{0};
  char requests_line_after[64 - 2 * sizeof(std::atomic<ULONGLONG>)];
};

// Extension of every device of the driver.
constexpr ULONG kExtensionMagic = MakeTag('L', 'D', 's', 'k');
struct DiskExtension {
  ULONG magic;
  ULONG partition_number;  // 0: the whole disk
  LocalDisk* disk;
  // The partition's offset and length as reads and writes see them without the lock: set with
  // PublishExtent (disk->lock held) whenever `info` changes; the sequence is odd while they change.
  // Accessed through std::atomic_ref only.
  ULONG extent_sequence;
  LONGLONG extent_start;
  LONGLONG extent_length;
  // Guarded by disk->lock.
  PARTITION_INFORMATION info;  // the whole disk: offset 0, the disk's length
  ULONG ordinal;  // position among the used entries of the tables (partitions)
  PFILE_OBJECT lock_owner;
  BOOLEAN locked;
  BOOLEAN remount_on_open;
};

inline DiskExtension* Ext(PDEVICE_OBJECT device) {
  return static_cast<DiskExtension*>(device->DeviceExtension);
}

// What an I/O thread does with a queued request (IRP::Tail.Overlay.DriverContext[1]).
enum class Op : ULONG_PTR { kRead = 1, kWrite = 2, kVerify = 3, kCompleteOnly = 4 };

// The driver-wide state: the I/O queue and its threads, and every disk.
struct DriverState {
  PDRIVER_OBJECT driver = nullptr;
  std::vector<LocalDisk*> disks;  // owned; guarded by the global state mutex

  KSPIN_LOCK queue_lock = 0;
  LIST_ENTRY queue;  // IRPs linked through Tail.Overlay.ListEntry
  KSEMAPHORE queued;  // one count per queued IRP, plus one per thread at stop
  // Changed under queue_lock; read without it by a transfer in the sender's thread, which takes no
  // lock that every request of every disk would share.
  std::atomic<bool> stopping{false};
  std::vector<PVOID> threads;  // referenced thread objects
};

// disk_io.cpp
constexpr ULONG kIoThreads = 4;
// Starts the I/O threads (PASSIVE_LEVEL).
NTSTATUS StartIoThreads(DriverState* state);
// Reports held completions, lets the threads finish the queue and waits for them (PASSIVE_LEVEL).
void StopIoThreads(DriverState* state);
// Queues a read, write or verify of `length` bytes at whole-disk byte `offset`, with the faults
// decided at arrival; the caller has marked the IRP pending. False when the driver is stopping.
bool QueueTransfer(LocalDisk* disk, PIRP irp, Op op, ULONGLONG offset, ULONG length);

// disk_io.cpp: after a change of the disk's faults or hold (hooks_mutex held).
void NoteHooks(LocalDisk* disk);

// disk_driver.cpp
LocalDisk* FindDisk(ULONG number);  // in the running driver
std::recursive_mutex& GlobalMutex();

}  // namespace zhk::kernel::disk
