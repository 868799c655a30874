// Local disks: injected failures, torn writes, delayed and held completions, failed flushes of
// batched writes, and crash cuts built from the write log.
#include <algorithm>
#include <chrono>

#include "disk_test_util.h"
#include "kernel/disk_internal.h"

namespace zhk::kernel::disktest {
namespace {

using DiskFaultTest = DiskTest;

TEST_F(DiskFaultTest, FailsTheNthRequestOnceOrForGood) {
  struct Case {
    ULONG nth;
    bool persistent;
    DiskOps ops;
    // Four requests go out: read, write, read, write. Which of them fail:
    std::vector<bool> fails;
  } cases[] = {
      {1, false, DiskOps::kAll, {true, false, false, false}},
      {3, false, DiskOps::kAll, {false, false, true, false}},
      {2, true, DiskOps::kAll, {false, true, true, true}},
      {2, false, DiskOps::kWrites, {false, false, false, true}},
      {1, true, DiskOps::kReads, {true, false, true, false}},
  };
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  std::vector<UCHAR> buffer = Pattern(1024, 1);
  for (const Case& c : cases) {
    ASSERT_TRUE(FailNthDiskRequest(0, c.nth, STATUS_DEVICE_DATA_ERROR, c.persistent, c.ops));
    for (int i = 0; i < 4; ++i) {
      bool write = i % 2 == 1;
      Result r = write ? Write(disk, 4096, buffer.data(), 1024) : Read(disk, 4096, buffer.data(), 1024);
      EXPECT_EQ(r.status, c.fails[i] ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS)
          << "nth " << c.nth << " request " << i;
      EXPECT_EQ(r.information, c.fails[i] ? 0u : 1024u);
    }
    ASSERT_TRUE(ClearDiskFaults(0));
  }
  EXPECT_FALSE(FailNthDiskRequest(7, 1));  // no such disk
}

TEST_F(DiskFaultTest, FailsRequestsThatTouchASectorRange) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(FailDiskSectors(0, 100, 4, STATUS_DEVICE_DATA_ERROR, DiskOps::kWrites));
  std::vector<UCHAR> data = Pattern(2048, 5);
  std::vector<UCHAR> before = ReadFileBytes(image_, 100 * 512, 2048);
  struct Case {
    ULONGLONG sector;
    ULONG sectors;
    bool fails;
  } cases[] = {{96, 4, false}, {96, 5, true}, {103, 1, true}, {104, 4, false}, {90, 20, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(Write(disk, c.sector * 512, data.data(), c.sectors * 512).status,
              c.fails ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS)
        << c.sector << "+" << c.sectors;
  }
  // Failed writes left sectors 100-103 as they were; reads of them still work.
  EXPECT_EQ(ReadFileBytes(image_, 100 * 512, 2048), before);
  std::vector<UCHAR> back(2048);
  EXPECT_EQ(Read(disk, 100 * 512, back.data(), 2048).status, STATUS_SUCCESS);

  // The range is in whole-disk sectors, also for requests sent to a partition; verify counts as
  // a read.
  std::vector<UCHAR> layout = MakeLayout(4, 1);
  SetEntry(layout, 0, 64 * 512, 512 * 1024, PARTITION_IFS);
  ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), ULONG(layout.size()), nullptr,
                    0).status,
            STATUS_SUCCESS);
  ASSERT_TRUE(ClearDiskFaults(0));
  ASSERT_TRUE(FailDiskSectors(0, 100, 4, STATUS_DEVICE_DATA_ERROR, DiskOps::kReads));
  PDEVICE_OBJECT p1 = LocalDiskDevice(0, 1);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(Read(p1, 36 * 512, back.data(), 512).status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(Read(p1, 40 * 512, back.data(), 512).status, STATUS_SUCCESS);
  VERIFY_INFORMATION verify{};
  verify.StartingOffset.QuadPart = 0;
  verify.Length = 64 * 512;
  EXPECT_EQ(Control(p1, IOCTL_DISK_VERIFY, &verify, sizeof(verify), nullptr, 0).status,
            STATUS_DEVICE_DATA_ERROR);
  verify.StartingOffset.QuadPart = 64 * 512;
  EXPECT_EQ(Control(p1, IOCTL_DISK_VERIFY, &verify, sizeof(verify), nullptr, 0).status,
            STATUS_SUCCESS);
  verify.StartingOffset.QuadPart = 512 * 1024 - 512;
  EXPECT_EQ(Control(p1, IOCTL_DISK_VERIFY, &verify, sizeof(verify), nullptr, 0).status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(DiskFaultTest, TornWriteLeavesOnlyItsFirstSectorsAndTheDiskDies) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  std::vector<UCHAR> old_data = Pattern(8 * 512, 1), new_data = Pattern(8 * 512, 2);
  ASSERT_EQ(Write(disk, 8192, old_data.data(), 8 * 512).status, STATUS_SUCCESS);
  ASSERT_TRUE(StartDiskWriteLog(0));
  ASSERT_TRUE(TearDiskWrite(0, 2, 3));
  ASSERT_EQ(Write(disk, 0, new_data.data(), 512).status, STATUS_SUCCESS);  // the first write
  EXPECT_EQ(Write(disk, 8192, new_data.data(), 8 * 512).status, STATUS_IO_DEVICE_ERROR);
  std::vector<UCHAR> image = ReadFileBytes(image_, 8192, 8 * 512);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3 * 512, new_data.begin()));
  EXPECT_TRUE(std::equal(image.begin() + 3 * 512, image.end(), old_data.begin() + 3 * 512));
  // The log holds what reached the image.
  std::vector<DiskWriteRecord> log = DiskWriteLog(0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].offset, 8192u);
  EXPECT_EQ(log[1].data.size(), 3u * 512);
  // Dead: nothing reaches the image any more.
  std::vector<UCHAR> buffer(512);
  EXPECT_EQ(Read(disk, 0, buffer.data(), 512).status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Write(disk, 0, old_data.data(), 512).status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(ReadFileBytes(image_, 0, 512), std::vector<UCHAR>(new_data.begin(), new_data.begin() + 512));
  ASSERT_TRUE(ClearDiskFaults(0));
  EXPECT_EQ(Read(disk, 0, buffer.data(), 512).status, STATUS_SUCCESS);

  // Without dying, later requests go on; a tear of 0 sectors writes nothing.
  ASSERT_TRUE(TearDiskWrite(0, 1, 0, STATUS_DEVICE_DATA_ERROR, false));
  EXPECT_EQ(Write(disk, 8192, old_data.data(), 512).status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(ReadFileBytes(image_, 8192, 512), std::vector<UCHAR>(new_data.begin(), new_data.begin() + 512));
  EXPECT_EQ(Write(disk, 8192, old_data.data(), 512).status, STATUS_SUCCESS);
}

TEST_F(DiskFaultTest, EveryPrefixOfTheWriteLogIsACrashCut) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(Write(disk, 0, Pattern(4096, 0x10).data(), 4096).status, STATUS_SUCCESS);
  std::string base = dir_ + "/base.img";
  ASSERT_TRUE(StartDiskWriteLog(0, base));
  // Overlapping writes, so that the order matters.
  struct W {
    ULONGLONG offset;
    ULONG length;
    UCHAR seed;
  } writes[] = {{0, 2048, 0x20}, {1024, 2048, 0x30}, {512, 512, 0x40}, {3072, 1024, 0x50}};
  std::vector<std::vector<UCHAR>> states;  // the first 4096 bytes after each prefix
  std::vector<UCHAR> model = ReadFileBytes(base, 0, 4096);
  states.push_back(model);
  for (const W& w : writes) {
    std::vector<UCHAR> data = Pattern(w.length, w.seed);
    ASSERT_EQ(Write(disk, w.offset, data.data(), w.length).status, STATUS_SUCCESS);
    std::copy(data.begin(), data.end(), model.begin() + w.offset);
    states.push_back(model);
  }
  ASSERT_TRUE(StopDiskWriteLog(0));
  const ULONGLONG next_order = NextDiskWriteOrder();
  ASSERT_EQ(Write(disk, 0, Pattern(512, 0x60).data(), 512).status, STATUS_SUCCESS);  // not logged
  EXPECT_EQ(NextDiskWriteOrder(), next_order) << "a write that is not logged takes no order number";
  std::vector<DiskWriteRecord> log = DiskWriteLog(0);
  ASSERT_EQ(log.size(), 4u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].order, next_order - log.size() + i) << "the writes' order numbers follow each other";
  }
  for (size_t prefix = 0; prefix <= log.size(); ++prefix) {
    std::string cut = dir_ + "/cut" + std::to_string(prefix) + ".img";
    ASSERT_TRUE(BuildImageFromWriteLog(base, log, prefix, cut));
    EXPECT_EQ(ReadFileBytes(cut, 0, 4096), states[prefix]) << prefix;
    if (prefix == log.size()) continue;
    // The same cut with the next write torn after its first sector.
    ASSERT_TRUE(BuildImageFromWriteLog(base, log, prefix, cut, 1));
    std::vector<UCHAR> torn = states[prefix];
    std::copy(log[prefix].data.begin(), log[prefix].data.begin() + 512, torn.begin() + log[prefix].offset);
    EXPECT_EQ(ReadFileBytes(cut, 0, 4096), torn) << prefix << " torn";
  }
  EXPECT_FALSE(BuildImageFromWriteLog(base, log, 5, dir_ + "/bad.img"));
  EXPECT_FALSE(BuildImageFromWriteLog(base, log, 4, dir_ + "/bad.img", 1));  // no write to tear
}

// The fault rules of a running node, as text: each kind reaches its hook, and a text that does not
// parse changes nothing.
TEST_F(DiskFaultTest, RulesFromTextSetAndClearFaults) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  std::vector<UCHAR> buffer = Pattern(1024, 3);
  std::string why;
  ASSERT_TRUE(ApplyDiskFaultRules("# comment\nfail-sectors 0 8 2 writes status 0xC0000185\n"
                                  "fail 0 2 reads\n", &why)) << why;
  EXPECT_EQ(Write(disk, 8 * 512, buffer.data(), 1024).status, NTSTATUS(0xC0000185));
  EXPECT_EQ(Write(disk, 16 * 512, buffer.data(), 1024).status, STATUS_SUCCESS);
  EXPECT_EQ(Read(disk, 8 * 512, buffer.data(), 1024).status, STATUS_SUCCESS);
  EXPECT_EQ(Read(disk, 8 * 512, buffer.data(), 1024).status, STATUS_IO_DEVICE_ERROR);

  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"fail 0\n", "line 1: \"fail\" needs 2 numbers"},
      {"\nshred 0 1\n", "line 2: unknown rule \"shred\""},
      {"fail 0 x\n", "line 1: \"x\" is not a number"},
      {"fail 0 0\n", "line 1: requests are counted from 1"},
      {"tear 0 1 1 reads\n", "line 1: \"reads\" does not belong to \"tear\""},
      {"stall 0 60001\n", "line 1: a stall is at most 60000 ms"},
      {"stall 0 5 writes\n", "line 1: \"writes\" does not belong to \"stall\""},
      {"fail 9 1\n", "no local disk 9"},
  };
  for (const Bad& b : bad) {
    ASSERT_TRUE(ApplyDiskFaultRules("fail-sectors 0 8 2 writes\n", &why)) << why;
    EXPECT_FALSE(ApplyDiskFaultRules(b.text, &why)) << b.text;
    EXPECT_EQ(why, b.why) << b.text;
  }
  // The last text set nothing (its disk does not exist) and cleared the rest.
  EXPECT_EQ(Write(disk, 8 * 512, buffer.data(), 1024).status, STATUS_SUCCESS);
  ASSERT_TRUE(ApplyDiskFaultRules("fail-sectors 0 8 2 writes\n", &why)) << why;
  EXPECT_EQ(Write(disk, 8 * 512, buffer.data(), 1024).status, STATUS_DEVICE_DATA_ERROR);
  ASSERT_TRUE(ApplyDiskFaultRules("", &why));
  EXPECT_EQ(Write(disk, 8 * 512, buffer.data(), 1024).status, STATUS_SUCCESS);

  // A stall holds each request before its transfer, until the rules change.
  ASSERT_TRUE(ApplyDiskFaultRules("stall 0 60\n", &why)) << why;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(disk, 8 * 512, buffer.data(), 1024).status, STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  ASSERT_TRUE(ApplyDiskFaultRules("", &why));
  EXPECT_EQ(disk::FindDisk(0)->stall_ms.load(), 0);
}

TEST_F(DiskFaultTest, HeldCompletionsWaitAndAreReportedOnRelease) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(HoldDiskCompletions(0, true));
  constexpr int kRequests = 6;  // more than there are I/O threads
  struct Pending {
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    std::vector<UCHAR> data;
  };
  std::vector<Pending> pending(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    Pending& p = pending[i];
    KeInitializeEvent(&p.event, NotificationEvent, FALSE);
    p.data = Pattern(512, UCHAR(i));
    LARGE_INTEGER at;
    at.QuadPart = i * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, disk, p.data.data(), 512, &at, &p.event,
                                            &p.iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(disk, irp), STATUS_PENDING);
  }
  ASSERT_TRUE(WaitUntil([] { return HeldDiskCompletions(0) == kRequests; }));
  // The data is on the image already; nobody has heard of it.
  EXPECT_EQ(ReadFileBytes(image_, 5 * 512, 512), pending[5].data);
  LARGE_INTEGER zero{};
  for (Pending& p : pending) {
    EXPECT_EQ(KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  }
  ASSERT_TRUE(HoldDiskCompletions(0, false));
  for (Pending& p : pending) {
    KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(p.iosb.Status, STATUS_SUCCESS);
  }
  EXPECT_EQ(HeldDiskCompletions(0), 0u);
}

TEST_F(DiskFaultTest, DelayedCompletionsArriveAfterTheDelay) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(SetDiskCompletionDelay(0, std::chrono::milliseconds(50)));
  std::vector<UCHAR> buffer(512);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(disk, 0, buffer.data(), 512).status, STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_TRUE(ClearDiskFaults(0));
}

// Writes that wait in the queue together go to the image as one batch made durable by one flush:
// each reports the flush's outcome (so none completes before it), a write that fails on its own
// fails alone, and the disk counts the one flush (none when it failed); a write alone counts one.
TEST_F(DiskFaultTest, WritesQueuedTogetherCompleteWithTheirBatchsFlush) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(StartLocalDisks({LocalDiskImage{1, MakeImage("disk1.img", 1 * kMiB)},
                             LocalDiskImage{2, MakeImage("disk2.img", 1 * kMiB)}}),
            STATUS_SUCCESS);
  PDEVICE_OBJECT slow = LocalDiskDevice(1, 0);
  PDEVICE_OBJECT quick = LocalDiskDevice(2, 0);
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(quick, nullptr);
  struct Pending {
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    std::vector<UCHAR> data;
  };
  auto send = [](PDEVICE_OBJECT device, UCHAR major, ULONGLONG offset, Pending* p) {
    KeInitializeEvent(&p->event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, p->data.data(), ULONG(p->data.size()),
                                            &at, &p->event, &p->iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
  };
  constexpr int kWrites = 5;
  constexpr int kFaulty = 2;  // the write that fails on its own
  struct Case {
    bool sync_fails;
    bool one_faulty;
  } cases[] = {{false, true}, {true, false}, {true, true}};
  UCHAR seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sync fails " << c.sync_fails << ", one faulty "
                                    << c.one_faulty);
    // Reads of two other disks, each completing after its disk's delay, hold every I/O thread
    // while the writes queue up behind them; one thread comes free long before the others and
    // takes the writes alone. A machine too busy to queue the writes before the first read ended
    // did not test the batch: the case runs again with longer delays.
    std::vector<UCHAR> before;
    std::vector<Pending> reads(disk::kIoThreads), writes(kWrites);
    bool queued_together = false;
    ULONGLONG flushes_before = 0;
    for (int delay_ms = 200; !queued_together; delay_ms *= 2) {
      ASSERT_LE(delay_ms, 3200) << "the writes never queued up behind the reads";
      ASSERT_TRUE(ClearDiskFaults(0));
      if (c.sync_fails) {
        ASSERT_TRUE(FailNextDiskSync(0, STATUS_DEVICE_DATA_ERROR));
      }
      if (c.one_faulty) {
        ASSERT_TRUE(FailDiskSectors(0, kFaulty * 4096 / 512, 1, STATUS_IO_DEVICE_ERROR,
                                    DiskOps::kWrites));
      }
      before = ReadFileBytes(image_, 0, kWrites * 4096);
      ASSERT_TRUE(SetDiskCompletionDelay(1, std::chrono::milliseconds(3 * delay_ms)));
      ASSERT_TRUE(SetDiskCompletionDelay(2, std::chrono::milliseconds(delay_ms)));
      for (size_t r = 0; r < reads.size(); ++r) {
        reads[r].data.resize(512);
        send(r + 1 < reads.size() ? slow : quick, IRP_MJ_READ, 0, &reads[r]);
      }
      flushes_before = DiskDurableFlushCount(0);
      for (int i = 0; i < kWrites; ++i) {
        writes[i].data = Pattern(4096, seed++);
        send(disk, IRP_MJ_WRITE, ULONGLONG(i) * 4096, &writes[i]);
      }
      LARGE_INTEGER zero{};
      queued_together = KeWaitForSingleObject(&reads.back().event, Executive, KernelMode, FALSE,
                                              &zero) == STATUS_TIMEOUT;
      for (Pending& p : reads) KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
      if (!queued_together) {
        for (Pending& w : writes) KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, nullptr);
      }
    }
    for (int i = 0; i < kWrites; ++i) {
      KeWaitForSingleObject(&writes[i].event, Executive, KernelMode, FALSE, nullptr);
      const bool faulty = c.one_faulty && i == kFaulty;
      EXPECT_EQ(writes[i].iosb.Status, faulty        ? STATUS_IO_DEVICE_ERROR
                                       : c.sync_fails ? STATUS_DEVICE_DATA_ERROR
                                                      : STATUS_SUCCESS)
          << "write " << i;
      EXPECT_EQ(writes[i].iosb.Information, writes[i].iosb.Status == STATUS_SUCCESS ? 4096u : 0u);
      // The faulty write left the image alone; the durable ones are on it.
      std::vector<UCHAR> now = ReadFileBytes(image_, ULONGLONG(i) * 4096, 4096);
      if (faulty) {
        EXPECT_TRUE(std::equal(now.begin(), now.end(), before.begin() + i * 4096)) << "write " << i;
      } else if (!c.sync_fails) {
        EXPECT_EQ(now, writes[i].data) << "write " << i;
      }
    }
    EXPECT_EQ(DiskDurableFlushCount(0) - flushes_before, c.sync_fails ? 0u : 1u);
    ASSERT_TRUE(SetDiskCompletionDelay(1, std::chrono::milliseconds(0)));
    ASSERT_TRUE(SetDiskCompletionDelay(2, std::chrono::milliseconds(0)));
  }
  // The failed flush was a single one: the next write is durable again.
  ASSERT_TRUE(ClearDiskFaults(0));
  std::vector<UCHAR> data = Pattern(4096, 99);
  const ULONGLONG flushes_before = DiskDurableFlushCount(0);
  EXPECT_EQ(Write(disk, 0, data.data(), 4096).status, STATUS_SUCCESS);
  EXPECT_EQ(DiskDurableFlushCount(0) - flushes_before, 1u);
}

TEST_F(DiskFaultTest, UnloadReportsHeldCompletions) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(HoldDiskCompletions(0, true));
  std::vector<UCHAR> buffer(512);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, disk, buffer.data(), 512, &at, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(disk, irp), STATUS_PENDING);
  ASSERT_TRUE(WaitUntil([] { return HeldDiskCompletions(0) == 1; }));
  ASSERT_EQ(UnloadDriver(LocalDiskDriver()), STATUS_SUCCESS);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace zhk::kernel::disktest
