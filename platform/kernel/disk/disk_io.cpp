// Local disks: the I/O threads that transfer data between requests and images, the injected faults
// and the write log.
//
// A queued request carries its work in IRP::Tail.Overlay.DriverContext:
//   [0] the LocalDisk, [1] the Op in bits 0-6, bit 7 set when the request was admitted to the cluster
//       lease's gate (a shared disk), for a torn write sectors to write + 1 in bits 8-39, and the
//       lease's period at the admission in bits 40-63,
//   [2] the whole-disk byte offset (kCompleteOnly: the information to report),
//   [3] the length in bits 0-31 and an injected failure status in bits 32-63 (kCompleteOnly: the
//       status to report).
// Faults that depend on arrival order (the nth request, a torn write, a dying disk) are decided when
// the request arrives, so tests see them in the order they sent requests whatever thread serves them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "kernel/disk_internal.h"
#include "kernel/handles.h"
#include "kernel/ke_internal.h"
#include "kernel/lease_watchdog.h"
#include "kernel/ob.h"

namespace zhk::kernel::disk {
namespace {

constexpr ULONG kSectorSize = kLocalDiskSectorSize;

// The order number of the next logged write, shared by the logs of every disk.
std::atomic<ULONGLONG> g_write_order{0};

bool OpsMatch(DiskOps rule, Op op) {
  ULONG bit = op == Op::kWrite ? ULONG(DiskOps::kWrites) : ULONG(DiskOps::kReads);
  return (ULONG(rule) & bit) != 0;
}

constexpr ULONG_PTR kOpMask = 0x7F;
constexpr ULONG_PTR kGated = 0x80;
constexpr int kPeriodShift = 40;
static_assert(kClusterPeriodMask == (ULONG_PTR(-1) >> kPeriodShift));

// A request's place at the cluster lease's gate (a transfer of a shared disk): taken when it reached
// the driver, given up once its system calls have returned.
class GateTicket {
 public:
  explicit GateTicket(ULONG_PTR word1)
      : gated_((word1 & kGated) != 0), period_(ULONG(word1 >> kPeriodShift)) {}
  ~GateTicket() { Leave(); }
  GateTicket(const GateTicket&) = delete;
  GateTicket& operator=(const GateTicket&) = delete;
  // Asked immediately before each system call that touches the image: a host that lost its lease
  // since the request was admitted (however long it was stopped in between) transfers nothing.
  bool Allowed() const { return !gated_ || ClusterIoAllowed(period_); }
  void Leave() {
    if (gated_) ClusterIoEnd();
    gated_ = false;
  }

 private:
  bool gated_;
  ULONG period_;
};

// The request stands still before its transfer while the disk's stall is set (a test's stand-in for
// a host stopped between a driver's check and the disk's system call).
void Stall(LocalDisk* disk) {
  LONGLONG stall = disk->stall_ms.load(std::memory_order_relaxed);
  if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
}

NTSTATUS StatusFromErrno(int error) {
  return error == ENOSPC ? STATUS_DISK_FULL : STATUS_IO_DEVICE_ERROR;
}

// Reads or writes all of [offset, offset + length) of the image.
NTSTATUS TransferAll(int fd, bool write, UCHAR* buffer, ULONGLONG offset, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write ? pwrite(fd, buffer + done, length - done, off_t(offset + done))
                      : pread(fd, buffer + done, length - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    if (n == 0) return STATUS_DEVICE_DATA_ERROR;  // the image shrank under the disk
    done += size_t(n);
  }
  return STATUS_SUCCESS;
}

void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
  KeLowerIrql(old);
}

NTSTATUS SectorFault(LocalDisk* disk, Op op, ULONGLONG offset, ULONGLONG length) {
  if (!disk->hooked.load(std::memory_order_acquire)) return STATUS_SUCCESS;
  std::lock_guard<std::mutex> lock(disk->hooks_mutex);
  if (disk->faults.ranges.empty() || length == 0) return STATUS_SUCCESS;
  ULONGLONG first = offset / kSectorSize;
  ULONGLONG end = (offset + length + kSectorSize - 1) / kSectorSize;
  for (const auto& r : disk->faults.ranges) {
    if (OpsMatch(r.ops, op) && first < r.first + r.count && r.first < end) return r.status;
  }
  return STATUS_SUCCESS;
}

// Reports a finished request, or keeps it while the disk holds completions.
void Finish(LocalDisk* disk, PIRP irp, NTSTATUS status, ULONG_PTR information) {
  LONGLONG delay = disk->delay_ms.load();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (disk->hooked.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(disk->hooks_mutex);
    if (disk->hold) {
      irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(ULONG_PTR(Op::kCompleteOnly));
      irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(information);
      irp->Tail.Overlay.DriverContext[3] = reinterpret_cast<PVOID>(ULONG_PTR(ULONG(status)));
      disk->held.push_back(irp);
      return;
    }
  }
  CompleteAtDispatch(irp, status, information);
}

UCHAR* TransferBuffer(PIRP irp) {
  return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
}

void Process(PIRP irp) {
  auto* disk = static_cast<LocalDisk*>(irp->Tail.Overlay.DriverContext[0]);
  auto word1 = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
  auto word2 = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[2]);
  auto word3 = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[3]);
  Op op = Op(word1 & kOpMask);
  if (op == Op::kCompleteOnly) {
    CompleteAtDispatch(irp, NTSTATUS(ULONG(word3)), word2);
    return;
  }
  GateTicket ticket(word1);
  ULONG torn = ULONG((word1 >> 8) & 0xFFFFFFFFu);  // sectors to write + 1, 0: not torn
  ULONGLONG offset = word2;
  ULONG length = ULONG(word3 & 0xFFFFFFFFu);
  NTSTATUS status = NTSTATUS(ULONG(word3 >> 32));
  if (NT_SUCCESS(status)) status = SectorFault(disk, op, offset, length);
  if (!NT_SUCCESS(status) || length == 0) {
    ticket.Leave();
    Finish(disk, irp, status, 0);
    return;
  }
  Stall(disk);
  if (op == Op::kVerify) {
    std::vector<UCHAR> scratch(std::min<ULONG>(length, 64 * 1024));
    for (ULONG done = 0; done < length && NT_SUCCESS(status);) {
      ULONG n = std::min<ULONG>(length - done, ULONG(scratch.size()));
      status = ticket.Allowed() ? TransferAll(disk->fd, false, scratch.data(), offset + done, n)
                                : STATUS_DEVICE_OFF_LINE;
      done += n;
    }
    ticket.Leave();
    Finish(disk, irp, status, 0);
    return;
  }
  UCHAR* buffer = TransferBuffer(irp);
  if (!buffer) {
    ticket.Leave();
    Finish(disk, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return;
  }
  if (op == Op::kRead) {
    status = ticket.Allowed() ? TransferAll(disk->fd, false, buffer, offset, length) : STATUS_DEVICE_OFF_LINE;
    ticket.Leave();
    Finish(disk, irp, status, NT_SUCCESS(status) ? length : 0);
    return;
  }
  // A write: in parallel with the disk's other writes, unless the write log records, in which case
  // the image and the log change together, one write at a time.
  ULONG to_write = length;
  if (torn) to_write = std::min<ULONG>(length, (torn - 1) * kSectorSize);
  bool written = false;
  {
    std::shared_lock<std::shared_mutex> gate(disk->write_gate);
    if (!disk->logging.load(std::memory_order_relaxed)) {
      status = ticket.Allowed() ? TransferAll(disk->fd, true, buffer, offset, to_write) : STATUS_DEVICE_OFF_LINE;
      written = true;
    }
  }
  if (!written) {
    std::unique_lock<std::shared_mutex> gate(disk->write_gate);
    status = ticket.Allowed() ? TransferAll(disk->fd, true, buffer, offset, to_write) : STATUS_DEVICE_OFF_LINE;
    if (NT_SUCCESS(status) && disk->logging.load(std::memory_order_relaxed) && to_write > 0) {
      disk->log.push_back(DiskWriteRecord{offset, std::vector<UCHAR>(buffer, buffer + to_write),
                                          g_write_order.fetch_add(1, std::memory_order_relaxed)});
    }
  }
  if (NT_SUCCESS(status) && to_write > 0) disk->flushes.fetch_add(1, std::memory_order_relaxed);
  ticket.Leave();
  if (NT_SUCCESS(status) && torn) {
    std::lock_guard<std::mutex> hooks(disk->hooks_mutex);
    status = disk->faults.tear_status;
  }
  Finish(disk, irp, status, NT_SUCCESS(status) ? length : 0);
}

bool Stopping(DriverState* state) { return state->stopping.load(std::memory_order_acquire); }

// Writes of one disk that an I/O thread takes from the queue at once, from among the first
// kBatchLook requests waiting there.
constexpr size_t kMaxBatch = 16;
constexpr size_t kBatchLook = 64;

// Whether a queued request is a plain write of `disk`: no injected failure, not torn, some data.
bool PlainWrite(PIRP irp, LocalDisk* disk) {
  if (irp->Tail.Overlay.DriverContext[0] != disk) return false;
  auto word1 = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
  auto word3 = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[3]);
  return (word1 & ~(kGated | (ULONG_PTR(kClusterPeriodMask) << kPeriodShift))) == ULONG_PTR(Op::kWrite) &&
         (word3 & 0xFFFFFFFFu) != 0 && (word3 >> 32) == 0;
}

// Takes from the queue, after `first`, the plain writes of its disk that wait there, when `first` is
// one too and the disk can make several durable with one flush. Answers how many of `batch` it
// filled, `first` included.
size_t TakeBatch(DriverState* state, PIRP first, PIRP* batch) {
  batch[0] = first;
  auto* disk = static_cast<LocalDisk*>(first->Tail.Overlay.DriverContext[0]);
  if (!PlainWrite(first, disk) || disk->batch_fd < 0 ||
      disk->logging.load(std::memory_order_relaxed) || disk->delay_ms.load() != 0 || disk->stall_ms.load() != 0) {
    return 1;
  }
  size_t n = 1;
  KIRQL old;
  KeAcquireSpinLock(&state->queue_lock, &old);
  size_t looked = 0;
  for (PLIST_ENTRY e = state->queue.Flink;
       e != &state->queue && n < kMaxBatch && looked++ < kBatchLook;) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    e = e->Flink;
    if (PlainWrite(irp, disk)) {
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      batch[n++] = irp;
    }
  }
  KeReleaseSpinLock(&state->queue_lock, old);
  // The semaphore keeps a count for each write taken here: the threads it wakes find the queue
  // without them and wait again.
  return n;
}

// Writes a batch of plain writes of one disk without syncing each, then makes them durable with one
// flush; each completes only after that flush, and fails when it fails. While the write log
// records, each goes alone instead, in the log's order.
void ProcessBatch(PIRP* batch, size_t n) {
  auto* disk = static_cast<LocalDisk*>(batch[0]->Tail.Overlay.DriverContext[0]);
  NTSTATUS status[kMaxBatch];
  ULONG length[kMaxBatch];
  {
    std::shared_lock<std::shared_mutex> gate(disk->write_gate);
    if (disk->logging.load(std::memory_order_relaxed)) {
      gate.unlock();
      for (size_t i = 0; i < n; ++i) Process(batch[i]);
      return;
    }
    bool written = false;
    for (size_t i = 0; i < n; ++i) {
      GateTicket ticket(reinterpret_cast<ULONG_PTR>(batch[i]->Tail.Overlay.DriverContext[1]));
      const ULONGLONG offset = reinterpret_cast<ULONG_PTR>(batch[i]->Tail.Overlay.DriverContext[2]);
      length[i] = ULONG(reinterpret_cast<ULONG_PTR>(batch[i]->Tail.Overlay.DriverContext[3]));
      status[i] = SectorFault(disk, Op::kWrite, offset, length[i]);
      if (!NT_SUCCESS(status[i])) continue;
      UCHAR* buffer = TransferBuffer(batch[i]);
      if (!buffer) {
        status[i] = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        // Once written here the data is the file's, whenever the flush below makes it durable.
        status[i] = ticket.Allowed() ? TransferAll(disk->batch_fd, true, buffer, offset, length[i])
                                     : STATUS_DEVICE_OFF_LINE;
      }
      written = written || NT_SUCCESS(status[i]);
    }
    if (written) {
      NTSTATUS synced = STATUS_SUCCESS;
      if (disk->hooked.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hooks(disk->hooks_mutex);
        if (disk->faults.sync_armed) {
          synced = disk->faults.sync_status;
          disk->faults.sync_armed = false;
          NoteHooks(disk);
        }
      }
      while (NT_SUCCESS(synced) && fdatasync(disk->batch_fd) != 0) {
        if (errno != EINTR) synced = StatusFromErrno(errno);
      }
      if (NT_SUCCESS(synced)) disk->flushes.fetch_add(1, std::memory_order_relaxed);
      for (size_t i = 0; i < n; ++i) {
        if (NT_SUCCESS(status[i])) status[i] = synced;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    Finish(disk, batch[i], status[i], NT_SUCCESS(status[i]) ? length[i] : 0);
  }
}

void IoThread(PVOID context) {
  auto* state = static_cast<DriverState*>(context);
  PIRP batch[kMaxBatch];
  for (;;) {
    KeWaitForSingleObject(&state->queued, Executive, KernelMode, FALSE, nullptr);
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&state->queue, &state->queue_lock);
    if (entry) {
      const size_t n = TakeBatch(state, CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), batch);
      if (n == 1) {
        Process(batch[0]);
      } else {
        ProcessBatch(batch, n);
      }
      continue;
    }
    if (Stopping(state)) break;
  }
}

std::atomic<DiskCompletion> gCompletion{DiskCompletion::kQueued};

// Transfers and completes an IRP in the sender's thread, unless the driver is stopping.
bool RunInline(DriverState* state, PIRP irp) {
  if (Stopping(state)) return false;
  Process(irp);
  return true;
}

// Completes a read in the sender's thread if the host has all of it cached, without waiting for the
// image: answers false, leaving the request as it was (admitted to the lease's gate as it was, too),
// when any of it would have to come from the image (or the attempt failed in any way), so that an
// I/O thread reads it all.
bool ReadCachedInline(LocalDisk* disk, PIRP irp, ULONGLONG offset, ULONG length) {
  if (length == 0 || Stopping(disk->state)) return false;
  UCHAR* buffer = TransferBuffer(irp);
  if (!buffer) return false;
  const auto word1 = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
  if ((word1 & kGated) && !ClusterIoAllowed(ULONG(word1 >> kPeriodShift))) return false;
  iovec io{buffer, length};
  if (preadv2(disk->fd, &io, 1, off_t(offset), RWF_NOWAIT) != ssize_t(length)) return false;
  if (word1 & kGated) ClusterIoEnd();
  Finish(disk, irp, STATUS_SUCCESS, length);
  return true;
}

// Puts an IRP on the queue unless the driver is stopping.
bool Enqueue(DriverState* state, PIRP irp) {
  KIRQL old;
  KeAcquireSpinLock(&state->queue_lock, &old);
  if (state->stopping.load(std::memory_order_relaxed)) {
    KeReleaseSpinLock(&state->queue_lock, old);
    return false;
  }
  InsertTailList(&state->queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&state->queue_lock, old);
  KeReleaseSemaphore(&state->queued, IO_NO_INCREMENT, 1, FALSE);
  return true;
}

// Sends held completions back through the queue, in the order they finished.
void ReleaseHeld(LocalDisk* disk) {
  std::vector<PIRP> held;
  {
    std::lock_guard<std::mutex> lock(disk->hooks_mutex);
    disk->hold = false;
    held.swap(disk->held);
    NoteHooks(disk);
  }
  for (PIRP irp : held) {
    if (!Enqueue(disk->state, irp)) {
      CompleteAtDispatch(irp, NTSTATUS(ULONG(reinterpret_cast<ULONG_PTR>(
                                  irp->Tail.Overlay.DriverContext[3]))),
                         reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[2]));
    }
  }
}

bool CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int saved = errno;
    close(in);
    errno = saved;
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  int saved = errno;
  if (close(out) != 0) ok = false;
  close(in);
  errno = saved;
  return ok;
}

}  // namespace

void NoteHooks(LocalDisk* disk) {
  const Faults& f = disk->faults;
  disk->hooked.store(disk->hold || f.dead || f.nth_armed || !f.ranges.empty() || f.tear_nth != 0 ||
                         f.sync_armed,
                     std::memory_order_release);
}

NTSTATUS StartIoThreads(DriverState* state) {
  InitializeListHead(&state->queue);
  KeInitializeSpinLock(&state->queue_lock);
  KeInitializeSemaphore(&state->queued, 0, 0x7FFFFFFF);
  state->stopping.store(false, std::memory_order_relaxed);
  for (ULONG i = 0; i < kIoThreads; ++i) {
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           IoThread, state);
    if (!NT_SUCCESS(status)) {
      StopIoThreads(state);
      return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (NT_SUCCESS(status)) state->threads.push_back(thread);
  }
  return STATUS_SUCCESS;
}

void StopIoThreads(DriverState* state) {
  for (LocalDisk* disk : state->disks) ReleaseHeld(disk);
  KIRQL old;
  KeAcquireSpinLock(&state->queue_lock, &old);
  state->stopping.store(true, std::memory_order_release);
  KeReleaseSpinLock(&state->queue_lock, old);
  if (!state->threads.empty()) {
    KeReleaseSemaphore(&state->queued, IO_NO_INCREMENT, LONG(state->threads.size()), FALSE);
  }
  for (PVOID thread : state->threads) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
  state->threads.clear();
}

bool QueueTransfer(LocalDisk* disk, PIRP irp, Op op, ULONGLONG offset, ULONG length) {
  NTSTATUS injected = STATUS_SUCCESS;
  ULONG torn = 0;
  disk->requests.fetch_add(1, std::memory_order_relaxed);
  if (disk->hooked.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(disk->hooks_mutex);
    Faults& f = disk->faults;
    if (f.dead) {
      injected = f.dead_status;
    } else {
      if (f.nth_armed && OpsMatch(f.nth_ops, op)) {
        if (f.nth > 1) {
          --f.nth;
        } else {
          injected = f.nth_status;
          if (!f.nth_persistent) f.nth_armed = false;
        }
      }
      if (op == Op::kWrite && f.tear_nth != 0) {
        if (--f.tear_nth == 0 && NT_SUCCESS(injected)) {
          torn = f.tear_sectors + 1;
          if (f.tear_kills) {
            f.dead = true;
            f.dead_status = f.tear_status;
          }
        }
      }
    }
    NoteHooks(disk);
  }
  // A transfer of a shared disk is admitted to the cluster lease's gate as it arrives, so that a
  // fence waits for it whatever thread serves it.
  ULONG_PTR gate = 0;
  if (disk->shared.load(std::memory_order_relaxed)) {
    gate = kGated | (ULONG_PTR(ClusterIoBegin() & kClusterPeriodMask) << kPeriodShift);
  }
  irp->Tail.Overlay.DriverContext[0] = disk;
  irp->Tail.Overlay.DriverContext[1] =
      reinterpret_cast<PVOID>(ULONG_PTR(op) | (ULONG_PTR(torn) << 8) | gate);
  irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(ULONG_PTR(offset));
  irp->Tail.Overlay.DriverContext[3] =
      reinterpret_cast<PVOID>(ULONG_PTR(length) | (ULONG_PTR(ULONG(injected)) << 32));
  // Inline only in a thread that stands for a program's own (which waits for its transfer anyway):
  // a kernel thread, such as a driver's worker serving many clients, is never held for a transfer,
  // as it would not be by a disk that queues its commands, nor is a sender at DISPATCH_LEVEL. A read
  // the host has cached holds neither for a transfer, though (a copy that never waits), and
  // completes in their thread unless a test watches the disk's requests.
  if (gCompletion.load(std::memory_order_relaxed) == DiskCompletion::kInlineAtPassive) {
    const internal::ThreadState& self = internal::Self();
    const KIRQL irql = self.irql;
    if (irql == PASSIVE_LEVEL && !self.kernel_thread) {
      if (RunInline(disk->state, irp)) return true;
      if (gate) ClusterIoEnd();
      return false;
    }
    if (irql <= DISPATCH_LEVEL && op == Op::kRead && NT_SUCCESS(injected) &&
        !disk->hooked.load(std::memory_order_acquire) &&
        disk->delay_ms.load(std::memory_order_relaxed) == 0 &&
        disk->stall_ms.load(std::memory_order_relaxed) == 0 &&
        !disk->logging.load(std::memory_order_relaxed) &&
        ReadCachedInline(disk, irp, offset, length)) {
      return true;
    }
  }
  if (Enqueue(disk->state, irp)) return true;
  if (gate) ClusterIoEnd();
  return false;
}

}  // namespace zhk::kernel::disk

namespace zhk::kernel {

using disk::FindDisk;
using disk::LocalDisk;

void SetLocalDiskCompletion(DiskCompletion mode) { disk::gCompletion.store(mode); }

bool FailNthDiskRequest(ULONG number, ULONG nth, NTSTATUS status, bool persistent, DiskOps ops) {
  LocalDisk* d = FindDisk(number);
  if (!d || nth == 0) return false;
  std::lock_guard<std::mutex> lock(d->hooks_mutex);
  d->faults.nth = nth;
  d->faults.nth_status = status;
  d->faults.nth_persistent = persistent;
  d->faults.nth_ops = ops;
  d->faults.nth_armed = true;
  disk::NoteHooks(d);
  return true;
}

bool FailDiskSectors(ULONG number, ULONGLONG first_sector, ULONGLONG sector_count,
                     NTSTATUS status, DiskOps ops) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  std::lock_guard<std::mutex> lock(d->hooks_mutex);
  d->faults.ranges.push_back({first_sector, sector_count, status, ops});
  disk::NoteHooks(d);
  return true;
}

bool TearDiskWrite(ULONG number, ULONG nth_write, ULONG sectors_written, NTSTATUS status,
                   bool disk_dies) {
  LocalDisk* d = FindDisk(number);
  if (!d || nth_write == 0) return false;
  std::lock_guard<std::mutex> lock(d->hooks_mutex);
  d->faults.tear_nth = nth_write;
  d->faults.tear_sectors = sectors_written;
  d->faults.tear_status = status;
  d->faults.tear_kills = disk_dies;
  disk::NoteHooks(d);
  return true;
}

bool FailNextDiskSync(ULONG number, NTSTATUS status) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  std::lock_guard<std::mutex> lock(d->hooks_mutex);
  d->faults.sync_armed = true;
  d->faults.sync_status = status;
  disk::NoteHooks(d);
  return true;
}

bool SetDiskTransferStall(ULONG number, std::chrono::milliseconds stall) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  d->stall_ms.store(stall.count());
  return true;
}

bool MarkLocalDiskShared(ULONG number) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  d->shared.store(true);
  return true;
}

bool LocalDiskShared(ULONG number) {
  LocalDisk* d = FindDisk(number);
  return d && d->shared.load();
}

bool SetDiskCompletionDelay(ULONG number, std::chrono::milliseconds delay) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  d->delay_ms.store(delay.count());
  return true;
}

bool HoldDiskCompletions(ULONG number, bool hold) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  if (hold) {
    std::lock_guard<std::mutex> lock(d->hooks_mutex);
    d->hold = true;
    disk::NoteHooks(d);
  } else {
    disk::ReleaseHeld(d);
  }
  return true;
}

ULONG HeldDiskCompletions(ULONG number) {
  LocalDisk* d = FindDisk(number);
  if (!d) return 0;
  std::lock_guard<std::mutex> lock(d->hooks_mutex);
  return ULONG(d->held.size());
}

bool ClearDiskFaults(ULONG number) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  {
    std::lock_guard<std::mutex> lock(d->hooks_mutex);
    d->faults = disk::Faults{};
    disk::NoteHooks(d);
  }
  d->delay_ms.store(0);
  d->stall_ms.store(0);
  disk::ReleaseHeld(d);
  return true;
}

ULONGLONG DiskRequestCount(ULONG number) {
  LocalDisk* d = FindDisk(number);
  return d ? d->requests.load() : 0;
}

ULONGLONG DiskDurableFlushCount(ULONG number) {
  LocalDisk* d = FindDisk(number);
  return d ? d->flushes.load() : 0;
}

ULONGLONG NextDiskWriteOrder() { return disk::g_write_order.load(std::memory_order_relaxed); }

bool StartDiskWriteLog(ULONG number, const std::string& base_copy_path) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  std::unique_lock<std::shared_mutex> gate(d->write_gate);
  if (!base_copy_path.empty() && !disk::CopyFile(d->path, base_copy_path)) return false;
  d->log.clear();
  d->logging.store(true, std::memory_order_relaxed);
  return true;
}

bool StopDiskWriteLog(ULONG number) {
  LocalDisk* d = FindDisk(number);
  if (!d) return false;
  std::unique_lock<std::shared_mutex> gate(d->write_gate);
  d->logging.store(false, std::memory_order_relaxed);
  return true;
}

std::vector<DiskWriteRecord> DiskWriteLog(ULONG number) {
  LocalDisk* d = FindDisk(number);
  if (!d) return {};
  std::unique_lock<std::shared_mutex> gate(d->write_gate);
  return d->log;
}

bool BuildImageFromWriteLog(const std::string& base_path, const std::vector<DiskWriteRecord>& log,
                            size_t prefix, const std::string& out_path, size_t torn_sectors) {
  if (prefix > log.size() || (torn_sectors != 0 && prefix == log.size())) {
    errno = EINVAL;
    return false;
  }
  if (!disk::CopyFile(base_path, out_path)) return false;
  int fd = open(out_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t i = 0; i < prefix && ok; ++i) {
    const DiskWriteRecord& r = log[i];
    ok = NT_SUCCESS(disk::TransferAll(fd, true, const_cast<UCHAR*>(r.data.data()), r.offset,
                                      r.data.size()));
    if (!ok) errno = EIO;
  }
  if (ok && torn_sectors != 0) {
    const DiskWriteRecord& r = log[prefix];
    const size_t bytes = std::min(r.data.size(), torn_sectors * kLocalDiskSectorSize);
    ok = NT_SUCCESS(disk::TransferAll(fd, true, const_cast<UCHAR*>(r.data.data()), r.offset, bytes));
    if (!ok) errno = EIO;
  }
  int saved = errno;
  if (close(fd) != 0) ok = false;
  errno = saved;
  return ok;
}

}  // namespace zhk::kernel
