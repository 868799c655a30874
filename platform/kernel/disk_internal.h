// Shared by the local disk driver's files only (disk_driver.cpp, disk_io.cpp).
#pragma once

#include <atomic>
#include <mutex>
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
  int fd = -1;
  ULONGLONG length = 0;  // bytes, whole sectors
  PDEVICE_OBJECT whole = nullptr;  // Partition0
  std::vector<PDEVICE_OBJECT> partitions;  // [m - 1] is PartitionM; only grows

  // Guards the partition information and volume state in the devices' extensions.
  KSPIN_LOCK lock = 0;
  // Serialises layout changes (PASSIVE_LEVEL only).
  std::mutex layout_mutex;
  // Held while a write transfers and is logged, so that the log's order is the image's.
  std::mutex write_mutex;
  bool logging = false;  // guarded by write_mutex
  std::vector<DiskWriteRecord> log;  // guarded by write_mutex

  std::mutex hooks_mutex;
  Faults faults;
  bool hold = false;
  std::vector<PIRP> held;
  std::atomic<LONGLONG> delay_ms{0};
  std::atomic<ULONGLONG> requests{0};
};

// Extension of every device of the driver.
constexpr ULONG kExtensionMagic = MakeTag('L', 'D', 's', 'k');
struct DiskExtension {
  ULONG magic;
  ULONG partition_number;  // 0: the whole disk
  LocalDisk* disk;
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
  bool stopping = false;  // guarded by queue_lock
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

// disk_driver.cpp
LocalDisk* FindDisk(ULONG number);  // in the running driver
std::recursive_mutex& GlobalMutex();

}  // namespace zhk::kernel::disk
