// Local disks: the driver "\Driver\Disk", whose devices "\Device\HarddiskN\Partition0" (the whole
// disk, linked as "\DosDevices\PhysicalDriveN") and "\Device\HarddiskN\PartitionM" (one per used
// entry of the disk's partition tables, M = 1, 2, ...) are backed by image files or block devices.
//
// The node's registry lists the images: under
// HKLM\SYSTEM\CurrentControlSet\Services\Disk\Images one subkey per disk, named by its NT disk
// number ("0", "1", ...), with the value "Path" (REG_SZ, absolute path). The kernel host calls
// StartLocalDisks() once at kernel start, before any driver that counts disks is loaded; tests call
// the form with explicit images. Each disk raises the system's disk count
// (IoGetConfigurationInformation()->DiskCount) to at least its number + 1.
//
// Requests:
// - Reads and writes carry an MDL (the devices use direct I/O), must be whole 512-byte sectors
//   and must lie within the device (a partition's offsets are relative to its start); others
//   complete at once with STATUS_INVALID_PARAMETER. Accepted ones answer STATUS_PENDING and
//   complete at DISPATCH_LEVEL: by default later, from one of the driver's I/O threads, never
//   inside the IoCallDriver that sent them; with DiskCompletion::kInlineAtPassive (what a node's
//   kernel host runs), a request sent at PASSIVE_LEVEL from a thread that is not a kernel thread
//   (a program's request in the host, a test's thread) is transferred and completed in the
//   sender's thread before IoCallDriver returns (no hand-off to another thread and back); system
//   threads, work-queue workers and senders at DISPATCH_LEVEL still hand their requests to the I/O
//   threads, except a read the host has wholly in its page cache (copied without waiting), which
//   completes in their thread too while no test hook of the disk (fault, held completions, delay,
//   write log) is active.
// - A write completes only once its data is durable (the image is open with O_DSYNC), so a
//   completed write survives a crash of the host. Reads and writes of one disk transfer in
//   parallel (as a disk with a command queue serves them); only while its write log records do the
//   writes of a disk go one at a time.
// - Device controls: geometry (64 tracks per cylinder, 32 sectors per track, 512-byte sectors,
//   cylinders = bytes / 1 MiB), partition information (get, set), drive layout (get, set: the
//   partition devices follow the new tables; a partition that disappears keeps its device with
//   length 0), verify, is-writable, check-verify, media types. Partition information on the
//   whole disk answers offset 0, the disk's length, number 0 and type 0. Every device of a disk
//   answers the drive-layout controls for the whole disk. Output buffers too small for the
//   answer: STATUS_BUFFER_TOO_SMALL; a layout input below 40 bytes: STATUS_INFO_LENGTH_MISMATCH.
//   The layout controls need PASSIVE_LEVEL; sent at a raised level they continue in a work item.
//   Unknown codes: STATUS_INVALID_DEVICE_REQUEST.
// - Volumes: every device has a volume parameter block (VPB_MOUNTED set by a test stands for a
//   mounted file system). FSCTL_LOCK_VOLUME succeeds only when no other file object is open on
//   the device; while locked, other opens fail with STATUS_ACCESS_DENIED; the lock ends with
//   FSCTL_UNLOCK_VOLUME or the cleanup of the file object that took it. FSCTL_DISMOUNT_VOLUME
//   clears VPB_MOUNTED; a volume dismounted that way mounts again on its next open. The volume
//   controls arrive as IRP_MJ_FILE_SYSTEM_CONTROL or IRP_MJ_DEVICE_CONTROL.
// - IRP_MJ_FLUSH_BUFFERS and IRP_MJ_SHUTDOWN succeed at once (writes are durable already).
//
// Test hooks (below) inject failures, tear writes, delay or hold completions, and log completed
// writes so that a test can build the image as it stood after any prefix of them (a crash cut).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/diskio.h"
#include "kernel/io.h"

namespace zhk::kernel {

constexpr ULONG kLocalDiskSectorSize = 512;
constexpr ULONG kLocalDiskSectorsPerTrack = 32;
constexpr ULONG kLocalDiskTracksPerCylinder = 64;

struct LocalDiskImage {
  ULONG number = 0;  // the NT disk number N of "\Device\HarddiskN"
  std::string path;  // absolute path of an image file or block device
};

// Starts the disks listed in the node's registry (see above). Disks that cannot be started (no
// such file, a relative path, a number in use, fewer than 512 bytes, an image file that a user other
// than root or this process's could change, or a folder above it they could rename: base/trust.h,
// STATUS_ACCESS_DENIED, the reason on standard error) are left out and logged in the error log with
// the path as insertion string; the others start. Answers STATUS_SUCCESS when
// every listed disk started (also when none is listed), else the status of the first failure.
// PASSIVE_LEVEL, with a kernel running. May be called again to start disks added since.
NTSTATUS StartLocalDisks();
// The same for explicit images.
NTSTATUS StartLocalDisks(const std::vector<LocalDiskImage>& images);
// The same, numbering the images from the current disk count upward.
NTSTATUS StartLocalDisks(const std::vector<std::string>& paths);

// How accepted reads, writes and verifies reach their completion (see above). Applies to requests
// sent from the call on; the mode lasts until the next call, across kernel restarts.
enum class DiskCompletion { kQueued, kInlineAtPassive };
void SetLocalDiskCompletion(DiskCompletion mode);

// The driver object, or nullptr before the first start in the running kernel.
PDRIVER_OBJECT LocalDiskDriver();
// The "\Device\HarddiskN\PartitionM" device of a local disk (M = 0: the whole disk), or nullptr.
PDEVICE_OBJECT LocalDiskDevice(ULONG disk, ULONG partition = 0);

// ---- Test hooks -------------------------------------------------------------------------------
// Every hook names a local disk by its NT disk number and answers false when there is no such
// disk. Requests are counted per disk (partitions count for their disk) in the order they reach
// the driver; "from now" counts from the call.

enum class DiskOps : ULONG { kReads = 1, kWrites = 2, kAll = 3 };

// The nth request of `ops` from now (1 = the next) fails with `status` without touching the
// image; with `persistent` that one and every later one of `ops` fail.
bool FailNthDiskRequest(ULONG disk, ULONG nth, NTSTATUS status = STATUS_IO_DEVICE_ERROR,
                        bool persistent = false, DiskOps ops = DiskOps::kAll);
// Requests of `ops` (and verifies, for reads) that touch whole-disk sectors [first, first + count)
// fail with `status` without touching the image, until cleared.
bool FailDiskSectors(ULONG disk, ULONGLONG first_sector, ULONGLONG sector_count,
                     NTSTATUS status = STATUS_DEVICE_DATA_ERROR, DiskOps ops = DiskOps::kAll);
// The nth write from now is torn: only its first `sectors_written` sectors reach the image (and the
// write log), and it fails with `status`. With `disk_dies`, every request that reaches the disk
// after the torn one fails with `status` too, as if the power went during the write.
bool TearDiskWrite(ULONG disk, ULONG nth_write, ULONG sectors_written,
                   NTSTATUS status = STATUS_IO_DEVICE_ERROR, bool disk_dies = true);
// Writes that an I/O thread finds queued together go to the image as a batch made durable by one
// flush; the next such flush fails with `status`, and so does every write of its batch.
bool FailNextDiskSync(ULONG disk, NTSTATUS status = STATUS_IO_DEVICE_ERROR);
// Every read, write and verify of the disk waits `stall` (real time) after it reached the driver and
// before its transfer: a host stopped between a driver's checks and the disk's system call.
bool SetDiskTransferStall(ULONG disk, std::chrono::milliseconds stall);
// Every completion of the disk waits `delay` (real time, on the I/O thread) before it is reported.
bool SetDiskCompletionDelay(ULONG disk, std::chrono::milliseconds delay);
// While held, finished requests of the disk (their data already transferred) wait unreported;
// releasing (hold = false) reports them, in the order they finished.
bool HoldDiskCompletions(ULONG disk, bool hold);
// Finished requests waiting for release.
ULONG HeldDiskCompletions(ULONG disk);
// Clears failures, tears, a dead disk, the stall and the delay, and releases held completions.
bool ClearDiskFaults(ULONG disk);
// Reads, writes and verifies that reached the disk since it started (the driver's own reads of
// the partition tables included).
ULONGLONG DiskRequestCount(ULONG disk);
// Times the disk made writes durable since it started: a write that reached the image on its own
// (the image is open with O_DSYNC) counts one, a batch of queued writes made durable by one flush
// counts one; a flush that failed, and a write that never reached the image, count nothing.
ULONGLONG DiskDurableFlushCount(ULONG disk);

// The write log: every write that reached the image, in the order it reached it (a write reaches
// the image before it completes; while the log records, writes of the disk reach it one at a time,
// otherwise they transfer in parallel).
struct DiskWriteRecord {
  ULONGLONG offset = 0;  // bytes from the start of the disk
  std::vector<UCHAR> data;
  // The record's place among the logged writes of every disk: a write that completed before
  // another one started has the lower number, so the logged writes of several disks whose
  // numbers are below any n are a state those disks passed through together.
  ULONGLONG order = 0;
};
// Starts (or restarts, emptying it) the log of the disk. When `base_copy_path` is not empty the
// image as it stands is first copied there (no write is in progress during the copy), so that the
// copy plus any prefix of the log is a state the image passed through.
bool StartDiskWriteLog(ULONG disk, const std::string& base_copy_path = {});
bool StopDiskWriteLog(ULONG disk);
std::vector<DiskWriteRecord> DiskWriteLog(ULONG disk);
// The order number that the next logged write of any disk receives (it never goes back).
ULONGLONG NextDiskWriteOrder();
// Writes to `out_path` the file `base_path` with the first `prefix` records of `log` applied and,
// with `torn_sectors`, the first that many sectors of the record after them (a write the crash tore;
// it needs such a record). False (with errno set) when a file cannot be read or written.
bool BuildImageFromWriteLog(const std::string& base_path, const std::vector<DiskWriteRecord>& log,
                            size_t prefix, const std::string& out_path, size_t torn_sectors = 0);

// ---- Fault rules of a running node ---------------------------------------------------------------
// The same faults, set from text: one rule a line ('#' starts a comment), a disk named by its NT
// disk number, numbers in decimal or 0x hex, a status as a number (0xC0000185 and the like):
//   fail DISK NTH [reads|writes|all] [persistent] [status S]     FailNthDiskRequest
//   fail-sectors DISK FIRST COUNT [reads|writes|all] [status S]  FailDiskSectors
//   tear DISK NTH-WRITE SECTORS [survives] [status S]             TearDiskWrite (the disk dies
//                                                                 unless "survives")
//   hold DISK                                                     HoldDiskCompletions
//   stall DISK MS                                                 SetDiskTransferStall (MS <= 60000)
// Applying a text first clears the faults of every local disk (releasing held completions), then
// sets its rules, counting requests from then on. A text that does not parse changes nothing and
// answers false with the line and the fault in *why; so does a rule for a disk that does not exist
// (the others are set).
bool ApplyDiskFaultRules(const std::string& text, std::string* why);

// Watches a rules file (the kernel host's is <root>/disk-faults): every 100 ms, when the file has
// appeared or its text has changed, the text is applied as above; when it has gone, every fault is
// cleared. A file that someone besides its owner (root or the host's user) could write is ignored.
// What happens is reported on standard error (the host's log). Stops when destroyed.
class DiskFaultFile {
 public:
  explicit DiskFaultFile(std::string path);
  ~DiskFaultFile();
  DiskFaultFile(const DiskFaultFile&) = delete;
  DiskFaultFile& operator=(const DiskFaultFile&) = delete;

 private:
  void Run();
  std::string path_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- Storage the cluster shares ---------------------------------------------------------------
// Marks a local disk as storage that the cluster's nodes share (a disk served for the cluster, a unit
// of a pool bound for the cluster); false when there is no such disk. From then on, for as long as the
// disk lives, each of its reads, writes and verifies is admitted to the cluster lease's gate when it
// reaches the driver (kernel/lease_watchdog.h) and asks the gate again immediately before each system
// call that touches the image: when the node's lease lapsed since the admission (or is not held), the
// request fails with STATUS_DEVICE_OFF_LINE and touches nothing. A request already in its system call
// when the lease lapses is waited for by the fence. While no lease is armed the gate lets every
// transfer through. The mark stays when the disk's cluster users go (a fence takes them away first).
bool MarkLocalDiskShared(ULONG disk);
bool LocalDiskShared(ULONG disk);

// Sets or clears VPB_MOUNTED of a partition (0: the whole disk), standing for a mounted local
// file system.
bool SetLocalVolumeMounted(ULONG disk, ULONG partition, bool mounted);

}  // namespace zhk::kernel
