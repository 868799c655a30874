// Memory descriptor lists and probes of caller memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/tests/io_test_util.h"

namespace zhk::kernel::iotest {
namespace {

// Probes `mdl` and answers the status it raised (STATUS_SUCCESS when none).
NTSTATUS Probe(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
  // A failed probe is reported by raising a status, not by a return value; this turns it back into
  // a value the tests can compare.
  try {
    MmProbeAndLockPages(mdl, mode, op);
  } catch (const RaisedStatus& e) {
    // A failed probe must leave the MDL unlocked, because its owner will then free it without
    // unlocking it first.
    EXPECT_EQ(mdl->MdlFlags & MDL_PAGES_LOCKED, 0) << "a failed probe locked the MDL";
    return e.status;
  }
  return STATUS_SUCCESS;
}

// A user-mode request may lock only memory inside an open UserMemoryScope, and may write only if
// the scope allows it. A kernel requester is spared that check, but null and wrapping ranges are
// refused even then.
TEST_F(IoTest, ProbeAcceptsOnlyTheCallersMemory) {
  std::vector<char> request(4096), elsewhere(64);
  const char constant[16] = "read only";
  UserMemoryScope user(request.data(), request.size());
  UserMemoryScope read_only(constant, sizeof constant, false);
  // The "one byte past its end" row starts at offset 1 with length 4096, so it ends at 4097 in a
  // buffer of 4096. The "wrapping" row starts 8 bytes below the highest address, so adding 64
  // overflows to a small number that a plain end comparison would accept.
  struct Case {
    const char* what;
    PVOID address;
    ULONG length;
    KPROCESSOR_MODE mode;
    LOCK_OPERATION op;
    NTSTATUS status;
  } cases[] = {
      {"whole request buffer", request.data(), 4096, UserMode, IoWriteAccess, STATUS_SUCCESS},
      {"inside it", request.data() + 100, 200, UserMode, IoModifyAccess, STATUS_SUCCESS},
      {"one byte past its end", request.data() + 1, 4096, UserMode, IoReadAccess,
       STATUS_ACCESS_VIOLATION},
      {"other memory", elsewhere.data(), 64, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
      {"other memory, kernel requester", elsewhere.data(), 64, KernelMode, IoWriteAccess,
       STATUS_SUCCESS},
      {"null", nullptr, 16, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
      {"null, kernel requester", nullptr, 16, KernelMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
      {"wrapping", reinterpret_cast<PVOID>(~ULONG_PTR(0) - 8), 64, KernelMode, IoReadAccess,
       STATUS_ACCESS_VIOLATION},
      {"read-only memory read", const_cast<char*>(constant), 8, UserMode, IoReadAccess,
       STATUS_SUCCESS},
      {"read-only memory written", const_cast<char*>(constant), 8, UserMode, IoWriteAccess,
       STATUS_ACCESS_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PMDL mdl = IoAllocateMdl(c.address, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(Probe(mdl, c.mode, c.op), c.status);
    if (c.status == STATUS_SUCCESS) {
      // The system address is the caller's own address, as both views share one address space
      // here.
      EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), c.address);
      MmUnlockPages(mdl);
    } else {
      // An MDL that is not locked has no system address, and the call answers null instead of
      // raising.
      EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    }
    IoFreeMdl(mdl);
  }
  // Probes of raw addresses follow the same rule; a zero length always passes.
  EXPECT_NO_THROW(ProbeForWrite(request.data(), 16, 4));
  EXPECT_THROW(ProbeForRead(elsewhere.data(), 16, 1), RaisedStatus);
  EXPECT_THROW(ProbeForRead(request.data() + 1, 16, 4), RaisedStatus);  // misaligned
  EXPECT_NO_THROW(ProbeForRead(nullptr, 0, 1));
}

TEST_F(IoTest, ScopeEndsWithItsRequest) {
  std::vector<char> buffer(128);
  {
    UserMemoryScope scope(buffer.data(), buffer.size());
    EXPECT_TRUE(IsUserMemory(buffer.data(), 128, true));
  }
  // Asks for read access, the weaker demand, so the failure shows that the whole range is gone and
  // not just the right to write.
  EXPECT_FALSE(IsUserMemory(buffer.data(), 128, false));
}

TEST_F(IoTest, PartialMdlDescribesPartOfItsSource) {
  // The third page leaves room for the two described pages, which start 100 bytes in.
  std::vector<char> buffer(3 * PAGE_SIZE);
  char* base = buffer.data() + 100;
  PMDL source = IoAllocateMdl(base, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(MmGetMdlVirtualAddress(source), base);
  EXPECT_EQ(MmGetMdlByteCount(source), 2 * PAGE_SIZE);
  EXPECT_EQ(MmGetMdlByteOffset(source), BYTE_OFFSET(base));
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(source, NormalPagePriority), nullptr);  // not locked yet
  // This gives the MDL a system address without locking its pages, so it is freed below with no
  // unlock.
  MmBuildMdlForNonPagedPool(source);
  EXPECT_EQ(MmGetSystemAddressForMdl(source), base);

  // The target needs room for the largest part built into it. It is allocated for a full page and
  // then filled twice.
  PMDL part = IoAllocateMdl(base, PAGE_SIZE, FALSE, FALSE, nullptr);
  IoBuildPartialMdl(source, part, base + 1000, 512);
  EXPECT_EQ(MmGetMdlVirtualAddress(part), base + 1000);
  EXPECT_EQ(MmGetMdlByteCount(part), 512u);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), base + 1000);
  IoBuildPartialMdl(source, part, base + PAGE_SIZE, 0);  // to the end of the source
  // The source has two pages and the part starts one page in, so one page is left. Asking for a
  // single byte more, as below, reaches outside the source.
  EXPECT_EQ(MmGetMdlByteCount(part), PAGE_SIZE);
  EXPECT_DEATH(IoBuildPartialMdl(source, part, base + PAGE_SIZE, PAGE_SIZE + 1), "outside");
  IoFreeMdl(part);
  IoFreeMdl(source);
}

TEST_F(IoTest, MdlsOfARequestChainAndGoWithIt) {
  PDEVICE_OBJECT device = MakeDevice(nullptr, [](PDEVICE_OBJECT, PIRP irp) {
    EXPECT_NE(irp->MdlAddress, nullptr);
    EXPECT_NE(irp->MdlAddress->Next, nullptr);
    return Complete(irp, STATUS_SUCCESS);
  });
  char a[32], b[32];
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // A flush carries no buffer, so the builder makes no MDL and the chain starts empty.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &event,
                                          &iosb);
  ASSERT_NE(irp, nullptr);
  // Passing the request hangs the MDL on it: as the first one with FALSE, at the end of the chain
  // with TRUE.
  PMDL first = IoAllocateMdl(a, sizeof a, FALSE, FALSE, irp);
  PMDL second = IoAllocateMdl(b, sizeof b, TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  // Only the first is locked, so the final completion meets a locked and an unlocked MDL in one
  // chain.
  MmProbeAndLockPages(first, KernelMode, IoReadAccess);
  // Final completion unlocks and frees both with the request (the fixture checks the pool).
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
}

TEST_F(IoTest, LockingTwiceOrUnlockingAnUnlockedMdlStopsTheSystem) {
  char buffer[16];
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  EXPECT_DEATH(MmUnlockPages(mdl), "not locked");
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  // The deaths happen in child processes, so the MDL here is still locked exactly once and can be
  // unlocked and freed normally.
  EXPECT_DEATH(MmProbeAndLockPages(mdl, KernelMode, IoReadAccess), "locked already");
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

}  // namespace
}  // namespace zhk::kernel::iotest
