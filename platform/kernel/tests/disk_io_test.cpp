// Local disks: start, names, reads and writes, and how requests complete.
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/strings.h"
#include "disk_test_util.h"
#include "registry/store.h"

namespace zhk::kernel::disktest {
namespace {

using DiskIoTest = DiskTest;

TEST_F(DiskIoTest, StartNamesDisksLinksThemAndRaisesTheDiskCount) {
  std::string a = MakeImage("a.img", 4 * kMiB);
  std::string b = MakeImage("b.img", 4 * kMiB);
  ASSERT_EQ(StartLocalDisks({LocalDiskImage{0, a}}), STATUS_SUCCESS);
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 1u);
  // The path form numbers from the disk count upward; a missing image and a relative path are
  // left out and logged, and the others still start.
  ClearErrorLog();
  NTSTATUS status = StartLocalDisks(std::vector<std::string>{b, dir_ + "/missing.img", "rel.img"});
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(LocalDiskDevice(1), nullptr);
  EXPECT_EQ(LocalDiskDevice(2), nullptr);
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 2u);
  auto log = ErrorLogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].event_id, ULONG(STATUS_OBJECT_NAME_NOT_FOUND));
  EXPECT_EQ(log[0].strings.back(), FromUtf8(dir_ + "/missing.img"));
  // A number in use is refused.
  EXPECT_EQ(StartLocalDisks({LocalDiskImage{1, a}}), STATUS_OBJECT_NAME_COLLISION);
  // So is an image that other users could write, or that lies below a folder they could rename: they
  // would read and change the disk behind the driver.
  std::string open_image = MakeImage("open.img", kMiB), open_dir = dir_ + "/open";
  chmod(open_image.c_str(), 0666);
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  chmod(open_dir.c_str(), 0777);
  std::string below = MakeImage("open/below.img", kMiB);
  ClearErrorLog();
  EXPECT_EQ(StartLocalDisks({LocalDiskImage{2, open_image}, LocalDiskImage{3, below}}), STATUS_ACCESS_DENIED);
  EXPECT_EQ(LocalDiskDevice(2), nullptr);
  EXPECT_EQ(LocalDiskDevice(3), nullptr);
  EXPECT_EQ(ErrorLogEntries().size(), 2u);

  for (ULONG n : {0u, 1u}) {
    std::u16string target;
    std::u16string link = u"\\DosDevices\\PhysicalDrive" + FromUtf8(std::to_string(n));
    ASSERT_EQ(QuerySymbolicLink(link, &target), STATUS_SUCCESS);
    EXPECT_EQ(target, u"\\Device\\Harddisk" + FromUtf8(std::to_string(n)) + u"\\Partition0");
    PVOID object = nullptr;
    ASSERT_EQ(ObLookupObject(link, true, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, LocalDiskDevice(n));
    ObDereferenceObject(object);
    EXPECT_NE(LocalDiskDevice(n)->Vpb, nullptr);
    EXPECT_TRUE(LocalDiskDevice(n)->Flags & DO_DIRECT_IO);
  }
}

TEST_F(DiskIoTest, StartReadsTheImageListFromTheRegistry) {
  auto store = registry::Store::Open(dir_ + "/registry.db");
  ASSERT_NE(store, nullptr);
  registry::SetNodeStore(store.get());
  // No list: nothing to start, and that is no failure.
  EXPECT_EQ(StartLocalDisks(), STATUS_SUCCESS);
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 0u);

  registry::KeyId hklm, images, key;
  ASSERT_EQ(store->RootKey(registry::Root::LocalMachine, &hklm), ERROR_SUCCESS);
  ASSERT_EQ(store->CreateKey(hklm, u"SYSTEM\\CurrentControlSet\\Services\\Disk\\Images", &images),
            ERROR_SUCCESS);
  std::string img0 = MakeImage("r0.img", 2 * kMiB), img2 = MakeImage("r2.img", 3 * kMiB);
  ASSERT_EQ(store->CreateKey(images, u"0", &key), ERROR_SUCCESS);
  ASSERT_EQ(store->SetValue(key, u"Path", registry::Value::Sz(FromUtf8(img0))), ERROR_SUCCESS);
  ASSERT_EQ(store->CreateKey(images, u"2", &key), ERROR_SUCCESS);
  ASSERT_EQ(store->SetValue(key, u"Path", registry::Value::Sz(FromUtf8(img2))), ERROR_SUCCESS);
  ASSERT_EQ(store->CreateKey(images, u"bad", &key), ERROR_SUCCESS);

  EXPECT_EQ(StartLocalDisks(), STATUS_OBJECT_NAME_INVALID);  // "bad" is no disk number
  ASSERT_NE(LocalDiskDevice(0), nullptr);
  ASSERT_NE(LocalDiskDevice(2), nullptr);
  EXPECT_EQ(LocalDiskDevice(1), nullptr);
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 3u);
  PARTITION_INFORMATION info{};
  ASSERT_EQ(Control(LocalDiskDevice(2), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info,
                    sizeof(info)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.PartitionLength.QuadPart, LONGLONG(3 * kMiB));
  registry::SetNodeStore(nullptr);
}

TEST_F(DiskIoTest, WritesReachTheImageAndReadsReturnThem) {
  PDEVICE_OBJECT disk = StartOneDisk(8 * kMiB);
  ASSERT_NE(disk, nullptr);
  ULONGLONG count = DiskRequestCount(0);  // the start read the partition table
  std::vector<UCHAR> data = Pattern(64 * 1024, 3);
  Result w = Write(disk, 4096, data.data(), ULONG(data.size()));
  EXPECT_EQ(w.returned, STATUS_PENDING);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, data.size());
  EXPECT_EQ(ReadFileBytes(image_, 4096, data.size()), data);

  std::vector<UCHAR> back(data.size());
  Result r = Read(disk, 4096, back.data(), ULONG(back.size()));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, back.size());
  EXPECT_EQ(back, data);
  // The last sector of the disk is reachable.
  EXPECT_EQ(Read(disk, 8 * kMiB - 512, back.data(), 512).status, STATUS_SUCCESS);
  EXPECT_EQ(DiskRequestCount(0) - count, 3u);
}

TEST_F(DiskIoTest, RefusesPartialSectorsAndTransfersPastTheEnd) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ULONGLONG count = DiskRequestCount(0);
  std::vector<UCHAR> buffer(4096);
  struct Case {
    ULONGLONG offset;
    ULONG length;
  } cases[] = {
      {100, 512},            // offset inside a sector
      {0, 600},              // not whole sectors
      {1 * kMiB - 512, 1024},  // runs past the end
      {1 * kMiB, 512},       // starts at the end
  };
  for (const Case& c : cases) {
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
      Result r = Transfer(disk, major, c.offset, buffer.data(), c.length);
      EXPECT_EQ(r.returned, STATUS_INVALID_PARAMETER) << c.offset << " " << c.length;
      EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(DiskRequestCount(0), count);
}

struct Observed {
  KEVENT done;
  std::atomic<KIRQL> irql{PASSIVE_LEVEL};
  std::atomic<bool> same_thread{true};
  std::thread::id sender;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* o = static_cast<Observed*>(context);
  o->irql = KeGetCurrentIrql();
  o->same_thread = std::this_thread::get_id() == o->sender;
  (void)irp;
  KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the test frees the request
}

// A read of `length` bytes at byte 0 in an IRP with a location of our own above the disk, so that a
// completion routine sees it; the caller frees the MDL and the IRP.
PIRP BuildObservedRead(PDEVICE_OBJECT disk, UCHAR* buffer, Observed* o, ULONG length = 512) {
  KeInitializeEvent(&o->done, NotificationEvent, FALSE);
  o->sender = std::this_thread::get_id();
  PIRP irp = IoAllocateIrp(CCHAR(disk->StackSize + 1), FALSE);
  if (irp == nullptr) return nullptr;
  IoSetNextIrpStackLocation(irp);
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (mdl == nullptr) {
    IoFreeIrp(irp);
    return nullptr;
  }
  MmBuildMdlForNonPagedPool(mdl);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_READ;
  sp->Parameters.Read.Length = length;
  sp->Parameters.Read.ByteOffset.QuadPart = 0;
  IoSetCompletionRoutine(irp, RecordCompletion, o, TRUE, TRUE, TRUE);
  return irp;
}

TEST_F(DiskIoTest, CompletesLaterOnAnIoThreadAtDispatchLevel) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(HoldDiskCompletions(0, true));
  std::vector<UCHAR> buffer(512);
  Observed o;
  PIRP irp = BuildObservedRead(disk, buffer.data(), &o);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(disk, irp), STATUS_PENDING);
  // Held: the data moved, the completion waits.
  ASSERT_TRUE(WaitUntil([] { return HeldDiskCompletions(0) == 1; }));
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&o.done, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  ASSERT_TRUE(HoldDiskCompletions(0, false));
  KeWaitForSingleObject(&o.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(o.irql, DISPATCH_LEVEL);
  EXPECT_FALSE(o.same_thread);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(irp->IoStatus.Information, 512u);
  IoFreeMdl(irp->MdlAddress);
  IoFreeIrp(irp);
}

const ULONG kPage = ULONG(sysconf(_SC_PAGESIZE));

// Which of the first two pages of the image the host has in its page cache (bit 0: the first).
unsigned CachedPages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ~0u;
  void* map = mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return ~0u;
  unsigned char resident[2] = {1, 1};
  unsigned cached = mincore(map, 2 * kPage, resident) != 0
                        ? ~0u
                        : unsigned(resident[0] & 1) | unsigned(resident[1] & 1) << 1;
  munmap(map, 2 * kPage);
  return cached;
}

// Leaves the first `pages` pages of the image (and no other of the first two) in the host's page
// cache, after writing the image back; false when the host will not drop them.
bool CacheOnly(const std::string& path, unsigned pages) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
            posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0;  // no read-ahead past the pages
  std::vector<UCHAR> page(kPage);
  for (unsigned p = 0; ok && p < pages; ++p) {
    ok = pread(fd, page.data(), kPage, off_t(p) * kPage) == ssize_t(kPage);
  }
  close(fd);
  return ok && CachedPages(path) == (1u << pages) - 1;
}

// Inline completion is for requests sent at PASSIVE_LEVEL from a program's thread: one sent with
// spin locks held (DISPATCH_LEVEL) or from a system thread (a driver's worker that serves many)
// goes to an I/O thread, except a read the host has wholly cached while no test hook watches the
// disk, which completes in the sender's thread.
TEST_F(DiskIoTest, CompletesInTheSendersThreadOnlyInlineAtPassiveLevel) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  // Two pages, so that a read can find only its first page cached.
  const ULONG span = 2 * kPage;
  std::vector<UCHAR> pattern = Pattern(span, 0x5C);
  ASSERT_EQ(Write(disk, 0, pattern.data(), span).status, STATUS_SUCCESS);
  struct RestoreMode {
    ~RestoreMode() { SetLocalDiskCompletion(DiskCompletion::kQueued); }
  } restore;
  // kHooked: cached, with a fault rule on other sectors; kFirstPage: only the first page cached.
  enum class Image { kCached, kHooked, kEvicted, kFirstPage };
  struct Case {
    DiskCompletion mode;
    KIRQL sender;
    bool from_system_thread;
    Image image;
    bool in_senders_thread;
  } const cases[] = {
      {DiskCompletion::kQueued, PASSIVE_LEVEL, false, Image::kCached, false},
      {DiskCompletion::kQueued, DISPATCH_LEVEL, false, Image::kCached, false},
      {DiskCompletion::kQueued, PASSIVE_LEVEL, true, Image::kCached, false},
      {DiskCompletion::kInlineAtPassive, PASSIVE_LEVEL, false, Image::kCached, true},
      {DiskCompletion::kInlineAtPassive, DISPATCH_LEVEL, false, Image::kCached, true},
      {DiskCompletion::kInlineAtPassive, PASSIVE_LEVEL, true, Image::kCached, true},
      {DiskCompletion::kInlineAtPassive, DISPATCH_LEVEL, true, Image::kCached, true},
      {DiskCompletion::kInlineAtPassive, PASSIVE_LEVEL, true, Image::kHooked, false},
      {DiskCompletion::kInlineAtPassive, DISPATCH_LEVEL, false, Image::kHooked, false},
      // Last: they end the test where the host will not drop the image from its cache.
      {DiskCompletion::kInlineAtPassive, PASSIVE_LEVEL, true, Image::kEvicted, false},
      {DiskCompletion::kInlineAtPassive, PASSIVE_LEVEL, true, Image::kFirstPage, false},
      {DiskCompletion::kInlineAtPassive, DISPATCH_LEVEL, false, Image::kEvicted, false},
      {DiskCompletion::kInlineAtPassive, DISPATCH_LEVEL, false, Image::kFirstPage, false},
      {DiskCompletion::kInlineAtPassive, PASSIVE_LEVEL, false, Image::kEvicted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "inline mode " << (c.mode == DiskCompletion::kInlineAtPassive)
                                    << ", sent at IRQL " << unsigned(c.sender)
                                    << (c.from_system_thread ? " from a system thread" : "")
                                    << ", image " << int(c.image));
    SetLocalDiskCompletion(c.mode);
    ASSERT_TRUE(ClearDiskFaults(0));
    // A read of pages the host does not hold may still find them when it looks: the kernel starts
    // reading them at once and, if that was quick, answers a read that must not wait. So a read
    // that should go to an I/O thread is sent again (with the pages dropped again) when it completed
    // in the sender's thread; always completing there is what would be wrong.
    const bool uncached = c.image == Image::kEvicted || c.image == Image::kFirstPage;
    for (int attempt = 1;; ++attempt) {
      if (uncached) {
        if (!CacheOnly(image_, c.image == Image::kFirstPage ? 1 : 0)) {
          GTEST_SKIP() << "the host keeps the image in its page cache";
        }
      } else {
        std::vector<UCHAR> warm(span);
        ASSERT_EQ(Read(disk, 0, warm.data(), span).status, STATUS_SUCCESS);
        ASSERT_EQ(CachedPages(image_), 3u);
      }
      if (c.image == Image::kHooked) {
        ASSERT_TRUE(FailDiskSectors(0, 1024, 1));
      }
      std::vector<UCHAR> buffer(span);
      struct Send {
        PDEVICE_OBJECT disk;
        UCHAR* buffer;
        KIRQL sender;
        ULONG length;
        Observed o;
        PIRP irp = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        bool done_on_return = false;
        static void Run(PVOID context) {
          auto* s = static_cast<Send*>(context);
          s->irp = BuildObservedRead(s->disk, s->buffer, &s->o, s->length);
          if (s->irp == nullptr) return;
          KIRQL old = PASSIVE_LEVEL;
          if (s->sender == DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &old);
          s->status = IoCallDriver(s->disk, s->irp);
          s->done_on_return = KeReadStateEvent(&s->o.done) != 0;
          if (s->sender == DISPATCH_LEVEL) KeLowerIrql(old);
        }
      } send{disk, buffer.data(), c.sender, span};
      Observed& o = send.o;
      if (c.from_system_thread) {
        HANDLE thread = nullptr;
        PVOID object = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Send::Run, &send),
                  STATUS_SUCCESS);
        ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        ZwClose(thread);
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(object);
      } else {
        Send::Run(&send);
      }
      PIRP irp = send.irp;
      ASSERT_NE(irp, nullptr);
      EXPECT_EQ(send.status, STATUS_PENDING);
      const bool done_on_return = send.done_on_return;
      KeWaitForSingleObject(&o.done, Executive, KernelMode, FALSE, nullptr);
      if (uncached && !c.in_senders_thread && o.same_thread && attempt < 5) {
        IoFreeMdl(irp->MdlAddress);
        IoFreeIrp(irp);
        continue;
      }
      EXPECT_EQ(o.same_thread, c.in_senders_thread) << "attempt " << attempt;
      if (c.in_senders_thread) {
        EXPECT_TRUE(done_on_return);
      }
      EXPECT_EQ(o.irql, DISPATCH_LEVEL);
      EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
      EXPECT_EQ(irp->IoStatus.Information, span);
      EXPECT_EQ(buffer, pattern);
      IoFreeMdl(irp->MdlAddress);
      IoFreeIrp(irp);
      break;
    }
  }
}

TEST_F(DiskIoTest, ManyConcurrentRequestsAllComplete) {
  PDEVICE_OBJECT disk = StartOneDisk(4 * kMiB);
  ASSERT_NE(disk, nullptr);
  ULONGLONG count = DiskRequestCount(0);
  constexpr int kThreads = 4, kEach = 16;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ULONGLONG offset = ULONGLONG(t * kEach + i) * 4096;
        std::vector<UCHAR> data = Pattern(4096, UCHAR(t * 31 + i));
        std::vector<UCHAR> back(4096);
        if (Write(disk, offset, data.data(), 4096).status != STATUS_SUCCESS) ++failures;
        if (Read(disk, offset, back.data(), 4096).status != STATUS_SUCCESS || back != data) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(DiskRequestCount(0) - count, ULONGLONG(2 * kThreads * kEach));
}

// Eight threads write and read one disk at once: each writes only its own 4 KiB blocks (every
// eighth), with a stamp of the block and the write in every sector, and reads runs of blocks that
// other threads write. A read that overlaps a write of the same block may return old, new or mixed
// data (as from any disk), so a thread reads blocks only while no write of them is in flight: every
// block a read returns must then be the last version written, whole and at its own place; afterwards
// every block holds its owner's last write, through the disk and in the image.
TEST_F(DiskIoTest, EightThreadsReadAndWriteOneDiskAgainstAModel) {
  constexpr ULONG kThreads = 8, kBlocks = 256, kBlock = 4096;
  PDEVICE_OBJECT disk = StartOneDisk(kBlocks * kBlock);
  ASSERT_NE(disk, nullptr);
  // Sector s of a block written as version v (0: never written, zeroes).
  auto fill = [](std::vector<UCHAR>& data, size_t at, ULONG block, ULONG version) {
    for (ULONG s = 0; s < kBlock / 512; ++s) {
      UCHAR* sector = data.data() + at + s * 512;
      std::memset(sector, version == 0 ? 0 : int((block * 13 + version * 7 + s) & 0xFF), 512);
      if (version == 0) continue;
      std::memcpy(sector, &block, sizeof block);
      std::memcpy(sector + 4, &version, sizeof version);
    }
  };
  // The version a block holds, or ~0u when it is torn or misplaced.
  auto version_of = [&](const std::vector<UCHAR>& data, size_t at, ULONG block) {
    ULONG version = 0;
    std::memcpy(&version, data.data() + at + 4, sizeof version);
    std::vector<UCHAR> want(at + kBlock);
    fill(want, at, block, version);
    return std::memcmp(want.data() + at, data.data() + at, kBlock) == 0 ? version : ~0u;
  };
  std::vector<std::atomic<ULONG>> last(kBlocks);  // the owner's last completed write
  std::vector<std::shared_mutex> guards(kBlocks);  // held while a block is written or read
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (ULONG t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t + 1);
      std::vector<UCHAR> data(kBlock), back(4 * kBlock);
      for (ULONG i = 1; i <= 48; ++i) {
        const ULONG block = (random() % (kBlocks / kThreads)) * kThreads + t;
        fill(data, 0, block, i);
        {
          std::unique_lock<std::shared_mutex> writing(guards[block]);
          if (NTSTATUS s = Write(disk, ULONGLONG(block) * kBlock, data.data(), kBlock).status; s != STATUS_SUCCESS) {
            fail("write of block " + std::to_string(block) + ": status " + std::to_string(ULONG(s)));
          }
          last[block] = i;
        }
        const ULONG first = random() % (kBlocks - 3), count = 1 + random() % 4;
        std::vector<std::shared_lock<std::shared_mutex>> reading;  // in block order: no cycle
        for (ULONG b = first; b < first + count; ++b) reading.emplace_back(guards[b]);
        if (NTSTATUS s = Read(disk, ULONGLONG(first) * kBlock, back.data(), count * kBlock).status;
            s != STATUS_SUCCESS) {
          fail("read at block " + std::to_string(first) + ": status " + std::to_string(ULONG(s)));
          continue;
        }
        for (ULONG b = first; b < first + count; ++b) {
          const ULONG version = version_of(back, (b - first) * kBlock, b);
          if (version == ~0u) {
            fail("block " + std::to_string(b) + " read torn or misplaced");
          } else if (version != last[b]) {
            fail("block " + std::to_string(b) + " read as version " + std::to_string(version) + ", last written " +
                 std::to_string(last[b]));
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  std::vector<UCHAR> whole(kBlocks * kBlock);
  ASSERT_EQ(Read(disk, 0, whole.data(), ULONG(whole.size())).status, STATUS_SUCCESS);
  const std::vector<UCHAR> image = ReadFileBytes(image_, 0, whole.size());
  for (ULONG b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(version_of(whole, b * kBlock, b), last[b]) << "block " << b;
    EXPECT_EQ(version_of(image, b * kBlock, b), last[b]) << "block " << b << " in the image";
  }
}

TEST_F(DiskIoTest, UnloadLeavesLateRequestsFailingInsteadOfHanging) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ObReferenceObject(disk);  // as a driver above would hold it
  ASSERT_EQ(UnloadDriver(LocalDiskDriver()), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(512);
  EXPECT_EQ(Read(disk, 0, buffer.data(), 512).status, STATUS_DEVICE_OFF_LINE);
  ObDereferenceObject(disk);
  EXPECT_EQ(LocalDiskDriver(), nullptr);
  // A new start in the same kernel works again.
  std::string again = MakeImage("again.img", 1 * kMiB);
  EXPECT_EQ(StartLocalDisks({LocalDiskImage{0, again}}), STATUS_SUCCESS);
  EXPECT_EQ(Read(LocalDiskDevice(0), 0, buffer.data(), 512).status, STATUS_SUCCESS);
}

TEST_F(DiskIoTest, KernelShutdownWithoutUnloadAndAnotherKernelAfterIt) {
  ASSERT_NE(StartOneDisk(1 * kMiB), nullptr);
  ASSERT_TRUE(HoldDiskCompletions(0, true));
  EXPECT_EQ(KernelShutdown(), baseline_);
  KernelOptions options;
  options.unload_drivers = false;
  KernelStartup(options);
  EXPECT_EQ(LocalDiskDriver(), nullptr);  // nothing of the earlier kernel is left
  EXPECT_FALSE(HoldDiskCompletions(0, true));
  ASSERT_NE(StartOneDisk(1 * kMiB), nullptr);
  std::vector<UCHAR> buffer(512);
  EXPECT_EQ(Read(LocalDiskDevice(0), 0, buffer.data(), 512).status, STATUS_SUCCESS);
  EXPECT_EQ(KernelShutdown(), baseline_);  // the executive ends the I/O threads
  KernelStartup();
  ASSERT_NE(StartOneDisk(1 * kMiB), nullptr);
  EXPECT_EQ(Read(LocalDiskDevice(0), 0, buffer.data(), 512).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace zhk::kernel::disktest
