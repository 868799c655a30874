// Doubles of the layers the front end calls, and the bodies of the front-end fixture.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "front_fixture.h"
#include "base/strings.h"
#include "snapshot_disk/core/alloc.h"
#include "snapshot_disk/engine/io.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/pool/tests/pool_fixture.h"

using namespace fronttest;

namespace fronttest {

// The double is one function-local static, built on first use and shared by the whole program, so
// what a test leaves in it reaches the next one until ResetEngine runs. Its mutex guards the
// fields because driver threads and the test thread both use them.
EngineDouble& Engine() {
  static EngineDouble engine;
  return engine;
}

// Requests in the lists are only forgotten here, neither completed nor freed. ForwardCompletions
// is not part of this state, so a test that sets it must put it back itself.
void ResetEngine() {
  EngineDouble& e = Engine();
  std::lock_guard<std::mutex> lock(e.mu);
  e.hold = false;
  e.started.clear();
  e.storage.clear();
  e.serve_failures = 0;
  e.posted.clear();
  e.run_posted = false;
}

bool& ForwardCompletions() {
  static bool forward = false;
  return forward;
}

// QlReadWriteComplete gets only the request, so the byte count is stored in it first. Both the
// double and tests that held a request finish through here.
void CompleteHeld(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Information = information;
  QlReadWriteComplete(irp);
  QlCompleteRequest(irp, status, information);
}

}  // namespace fronttest

// ---- Map engine -----------------------------------------------------------------------------------
// The front end's tests serve reads and writes with this double, installed in front of the real
// engine (mapSetStartIoHook) by FrontTest::SetUp; tests of the engine itself remove it.

namespace {

// Serves a transfer from a byte vector in memory and completes it before returning, unless hold is
// set, in which case the request stays open until someone calls CompleteHeld.
void EngineDoubleStart(ULONG /*state*/, PIRP irp, ULONG /*status*/) {
  EngineDouble& e = Engine();
  QLNT* context = QlGetIrpContext(irp);
  PDEVICE_OBJECT device = context->Device1;
  // Storage is keyed by the whole disk, so a partition's request must be led to its parent to see
  // the same bytes.
  QLUCB* disk = QlKindOf(device) == QlKindPartition
                    ? static_cast<QlPartitionExtension*>(device->DeviceExtension)->Parent
                    : static_cast<QLUCB*>(device->DeviceExtension);
  std::unique_lock<std::mutex> lock(e.mu);
  // Recorded ahead of the hold check, so that a test can find a held request here and complete it.
  e.started.push_back(irp);
  if (e.hold) return;
  // A countdown: with serve_failures at 2, the next two requests fail and the third is served.
  // Held requests have already returned and use none up.
  bool fail = e.serve_failures > 0;
  if (fail) --e.serve_failures;
  std::vector<UCHAR>& data = e.storage[disk];
  // The bytes are created on first use and zero-filled by resize, so reading a range that was
  // never written gives zeros.
  if (data.size() < disk->Length) data.resize(disk->Length);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The Read member serves writes too, since Length and ByteOffset lie at the same place in
  // Parameters.Write.
  ULONG length = stack->Parameters.Read.Length;
  ULONGLONG offset = ULONGLONG(stack->Parameters.Read.ByteOffset.QuadPart);
  auto* buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  // A transfer may end exactly at the end of the vector: with 1048576 bytes, offset 1048064 and
  // length 512 is served, while length 1024 there fails. A buffer that could not be mapped fails
  // the same way, with zero bytes reported.
  if (!fail && buffer != nullptr && offset + length <= data.size()) {
    if (stack->MajorFunction == IRP_MJ_READ) {
      std::memcpy(buffer, data.data() + offset, length);
    } else {
      std::memcpy(data.data() + offset, buffer, length);
    }
  } else {
    fail = true;
  }
  // The mutex is not recursive, and completing the request can run code that uses the double again
  // on this thread, so it must be released first.
  lock.unlock();
  CompleteHeld(irp, fail ? STATUS_DEVICE_OFF_LINE : STATUS_SUCCESS, fail ? 0 : length);
}

}  // namespace

// With run_posted set, the entry runs at once in the caller's thread; otherwise it waits in posted
// for RunPosted or for a test to inspect. The inner block ends the lock before ShopRunEntryPost is
// called.
void shoplistEntryPost(PIRP irp) {
  {
    std::lock_guard<std::mutex> lock(Engine().mu);
    if (!Engine().run_posted) {
      Engine().posted.push_back(irp);
      return;
    }
  }
  ShopRunEntryPost(irp);
}

// ---- Management completions -----------------------------------------------------------------------
// The driver's completions of the management operations are replaced in this program by doubles that
// record what the pool layer and the map engine reported (pooltest::D()); with ForwardCompletions
// they hand the call on to the driver's own completions, so that requests complete as in the driver.

void QlPoolBindComplete(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status) {
  // Recorded before the call is handed on, because the request may be gone once it has been
  // completed.
  pooltest::RecordBindCompletion(irp, pool_device, status);
  if (ForwardCompletions()) QlFinishPoolBind(irp, pool_device, status);
}
void QlManagementOperationComplete(PIRP irp, PDEVICE_OBJECT device, ULONG unused1, ULONG unused2, ULONG success) {
  pooltest::RecordOperationCompletion(irp, device, unused1, unused2, success);
  if (ForwardCompletions()) QlFinishManagementOperation(irp, device, success);
}

// ---- Requests -----------------------------------------------------------------------------------------------

namespace fronttest {

// Takes the whole list in one swap and runs it without the lock. Entries posted meanwhile go to
// the fresh list, so they are not in the returned count and wait for the next call.
size_t RunPosted() {
  std::vector<PIRP> posted;
  {
    std::lock_guard<std::mutex> lock(Engine().mu);
    posted.swap(Engine().posted);
  }
  for (PIRP irp : posted) ShopRunEntryPost(irp);
  return posted.size();
}

namespace {
// The event and status block live on the caller's stack, so a pending request must be waited for
// without a timeout; leaving early would let the completion write into a dead frame. A held
// request therefore blocks here until another thread completes it. The returned field keeps the
// immediate answer, possibly STATUS_PENDING, and status the final one.
Result SendAndWait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb) {
  Result r;
  r.returned = IoCallDriver(device, irp);
  if (r.returned == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  }
  r.status = iosb->Status;
  r.information = iosb->Information;
  return r;
}

std::mutex g_buffers_mu;
zhk::kernel::CallerBufferTable g_buffers;
ULONG g_next_cookie = 0x100;
}  // namespace

// When the table is full, the oldest entry is dropped and the rest move down one place; the ranges
// overlap, hence memmove. Cookies count up from 0x100, so the first two calls give 0x100 and
// 0x101.
ULONG RegisterCallerBuffer(void* buffer, ULONG length) {
  std::lock_guard<std::mutex> lock(g_buffers_mu);
  if (g_buffers.count == zhk::kernel::kMaxCallerBuffers) {
    std::memmove(&g_buffers.entries[0], &g_buffers.entries[1],
                 sizeof g_buffers.entries[0] * (zhk::kernel::kMaxCallerBuffers - 1));
    --g_buffers.count;
  }
  ULONG cookie = g_next_cookie++;
  g_buffers.Add(cookie, buffer, length);
  return cookie;
}

// The cookie counter keeps running, so a cookie from an earlier test is not handed out again.
void ClearCallerBuffers() {
  std::lock_guard<std::mutex> lock(g_buffers_mu);
  g_buffers = zhk::kernel::CallerBufferTable{};
}

Result Control(PDEVICE_OBJECT device, ULONG code, void* in, ULONG in_length, void* out,
               ULONG out_length, KPROCESSOR_MODE mode) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, in_length, out, out_length, FALSE,
                                           &event, &iosb);
  EXPECT_NE(irp, nullptr);
  // EXPECT_NE only records the failure and goes on, so this return is what keeps a null request
  // from being used.
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
  irp->RequestorMode = mode;
  // The request keeps its own copy of the table until it completes.
  zhk::kernel::CallerBufferTable buffers;
  {
    std::lock_guard<std::mutex> lock(g_buffers_mu);
    buffers = g_buffers;
  }
  if (buffers.count != 0) zhk::kernel::AttachCallerBuffers(irp, &buffers);
  return SendAndWait(device, irp, &event, &iosb);
}

Result Transfer(PDEVICE_OBJECT device, UCHAR major, LONGLONG offset, void* buffer, ULONG length) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = offset;
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
  EXPECT_NE(irp, nullptr);
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
  return SendAndWait(device, irp, &event, &iosb);
}

QlMgmtRequest MakeRequest(ULONG op) { return QlMakeMgmtRequest(op); }

// The same structure is input and output, so the answer overwrites the request; rebuild it before
// sending it again.
Result SendMgmt(QlMgmtRequest* request, KPROCESSOR_MODE mode) {
  return Control(gQlControlDevice, IOCTL_QL_MANAGEMENT, request, sizeof *request, request,
                 sizeof *request, mode);
}

// ---- Fixture ----------------------------------------------------------------------------------------------

PDRIVER_OBJECT StartFrontDriver() {
  // The doubles are reset and hooked in before the load, because DriverEntry can already start
  // work that reaches them.
  ResetEngine();
  mapSetStartIoHook(EngineDoubleStart);
  ClearCallerBuffers();
  zhk::registry::SetNodeStore(nullptr);  // the error log stays in memory unless a test sets a store
  NTSTATUS status = STATUS_SUCCESS;
  PDRIVER_OBJECT driver = zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry, {}, &status);
  EXPECT_NE(driver, nullptr) << std::hex << status;
  return driver;
}

void FrontTest::ReleasePcbs() {
  for (auto& pcb : pcbs_) {
    mapNamTabOld(&pcb->NameTable);
    mapFamTabOld(&pcb->FamilyTable);
  }
}

// Cleared last, so that no entry pointing at this test's buffers is left for the next test.
void FrontTest::TearDown() {
  DeviceTest::TearDown();
  ClearCallerBuffers();
}

// Replaces the whole table instead of adding to it. A failed ASSERT leaves only this function, and
// the calling test carries on.
void FrontTest::SetNames(QLCB* pcb, const std::vector<TestName>& names) {
  mapNamTabOld(&pcb->NameTable);
  ASSERT_EQ(mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW, MAP_NAMTAB_GROW,
                         &pcb->NameTable), 0u);
  for (const TestName& n : names) {
    Nte* e = nullptr;
    LONG index = -1;
    ASSERT_EQ(mapNamTabGetNte(&pcb->NameTable, &e, &index), 0u);
    const ULONGLONG created = ULONGLONG(n.CreationTime);
    // The creation time is passed in two halves: 0x100000005 becomes low 5 and high 1.
    mapNamTabInitNte(e, n.Name, n.SizeSectors, 0, n.SnapshotNumber, LONG(n.FamilyNumber),
                     ULONG(created), LONG(created >> 32), 0, 0);
    e->DriveLetter = n.DriveLetter;
  }
}

// Unlike SetNames, this keeps an existing table, so masks of other families survive. The mask is
// stored, not merged: setting 5 after 3 leaves 5.
void FrontTest::SetFamilyMask(QLCB* pcb, ULONG family, ULONG mask) {
  if (pcb->FamilyTable == nullptr) {
    ASSERT_EQ(mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                           &pcb->FamilyTable), 0u);
  }
  Fte* f = nullptr;
  ASSERT_EQ(mapFamTabGrowAndGetFte(&pcb->FamilyTable, LONG(family), &f), 0u);
  f->SnapshotMask = mask;
}

// The units array must have room for count entries, and count must be at least 1, because the
// stack depth is read from unit 0 alone. The pool gets no control block, and the units are marked
// reserved by hand because no bind has run.
void FrontTest::StartPoolUnits(ULONG count, ULONGLONG unit_bytes, const char* name,
                               std::vector<std::string>* paths, QlUnitFilterExtension** units,
                               QlPoolExtension** pool) {
  *paths = StartDisks(std::vector<ULONGLONG>(count, unit_bytes));
  for (ULONG n = 0; n < count; ++n) {
    ASSERT_EQ(QlAttachToStorageUnit(n), STATUS_SUCCESS);
    units[n] = QlGetUnitFilter(n);
    units[n]->Kind = QlKindUnitReserved;
  }
  *pool = MakePool(name, false, nullptr);
  (*pool)->DeepestUnitStack = UCHAR(units[0]->LowerDevice->StackSize);
}

void FrontTest::GiveDeviceList(QLNT* context, const std::vector<QlUnitFilterExtension*>& units,
                               ULONG metadata, ULONG unit_sectors) {
  pooltest::GiveDeviceList(context, units, metadata, unit_sectors);
}

}  // namespace fronttest
