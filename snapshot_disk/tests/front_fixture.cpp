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

using namespace fronttest;

namespace fronttest {

EngineDouble& Engine() {
  static EngineDouble engine;
  return engine;
}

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

void EngineDoubleStart(ULONG /*state*/, PIRP irp, ULONG /*status*/) {
  EngineDouble& e = Engine();
  QLNT* context = QlGetIrpContext(irp);
  PDEVICE_OBJECT device = context->Device1;
  QLUCB* disk = QlKindOf(device) == QlKindPartition
                    ? static_cast<QlPartitionExtension*>(device->DeviceExtension)->Parent
                    : static_cast<QLUCB*>(device->DeviceExtension);
  std::unique_lock<std::mutex> lock(e.mu);
  e.started.push_back(irp);
  if (e.hold) return;
  bool fail = e.serve_failures > 0;
  if (fail) --e.serve_failures;
  std::vector<UCHAR>& data = e.storage[disk];
  if (data.size() < disk->Length) data.resize(disk->Length);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.Read.Length;
  ULONGLONG offset = ULONGLONG(stack->Parameters.Read.ByteOffset.QuadPart);
  auto* buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  if (!fail && buffer != nullptr && offset + length <= data.size()) {
    if (stack->MajorFunction == IRP_MJ_READ) {
      std::memcpy(buffer, data.data() + offset, length);
    } else {
      std::memcpy(data.data() + offset, buffer, length);
    }
  } else {
    fail = true;
  }
  lock.unlock();
  CompleteHeld(irp, fail ? STATUS_DEVICE_OFF_LINE : STATUS_SUCCESS, fail ? 0 : length);
}

}  // namespace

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

// ---- Requests -----------------------------------------------------------------------------------------------

namespace fronttest {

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

Result SendMgmt(QlMgmtRequest* request, KPROCESSOR_MODE mode) {
  return Control(gQlControlDevice, IOCTL_QL_MANAGEMENT, request, sizeof *request, request,
                 sizeof *request, mode);
}

// ---- Fixture ----------------------------------------------------------------------------------------------

void FrontTest::SetUp() {
  ResetEngine();
  mapSetStartIoHook(EngineDoubleStart);
  ClearCallerBuffers();
  zhk::registry::SetNodeStore(nullptr);  // the error log stays in memory unless a test sets a store
  zhk::kernel::KernelStartup({});
  NTSTATUS status = STATUS_SUCCESS;
  driver_ = zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry, {}, &status);
  ASSERT_NE(driver_, nullptr) << std::hex << status;
}

void FrontTest::TearDown() {
  for (auto& pcb : pcbs_) {
    mapNamTabOld(&pcb->NameTable);
    mapFamTabOld(&pcb->FamilyTable);
  }
  EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
  ClearCallerBuffers();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::vector<std::string> FrontTest::StartDisks(const std::vector<ULONGLONG>& sizes) {
  if (dir_.empty()) {
    char pattern[] = "/tmp/zhk-front-XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made;
  }
  std::vector<std::string> paths;
  std::vector<zhk::kernel::LocalDiskImage> images;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string path = (dir_ / ("disk" + std::to_string(i) + ".img")).string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(sizes[i])), 0);
    close(fd);
    paths.push_back(path);
    images.push_back({ULONG(i), path});
  }
  EXPECT_EQ(zhk::kernel::StartLocalDisks(images), STATUS_SUCCESS);
  return paths;
}

void FrontTest::WriteMbr(const std::string& path, const std::vector<Part>& parts) {
  UCHAR sector[512] = {};
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    UCHAR* e = sector + 0x1BE + 16 * i;
    e[0] = parts[i].active ? 0x80 : 0;
    e[4] = parts[i].type;
    std::memcpy(e + 8, &parts[i].first, 4);
    std::memcpy(e + 12, &parts[i].sectors, 4);
  }
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, sector, sizeof sector, 0), ssize_t(sizeof sector));
  close(fd);
}

QLCB* FrontTest::NewPcb() {
  pcbs_.push_back(std::make_unique<QLCB>());
  QLCB* pcb = pcbs_.back().get();
  std::memset(pcb, 0, sizeof *pcb);
  return pcb;
}

void FrontTest::SetNames(QLCB* pcb, const std::vector<TestName>& names) {
  mapNamTabOld(&pcb->NameTable);
  ASSERT_EQ(mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW, MAP_NAMTAB_GROW,
                         &pcb->NameTable), 0u);
  for (const TestName& n : names) {
    Nte* e = nullptr;
    LONG index = -1;
    ASSERT_EQ(mapNamTabGetNte(&pcb->NameTable, &e, &index), 0u);
    const ULONGLONG created = ULONGLONG(n.CreationTime);
    mapNamTabInitNte(e, n.Name, n.SizeSectors, 0, n.SnapshotNumber, LONG(n.FamilyNumber),
                     ULONG(created), LONG(created >> 32), 0, 0);
    e->DriveLetter = n.DriveLetter;
  }
}

void FrontTest::SetFamilyMask(QLCB* pcb, ULONG family, ULONG mask) {
  if (pcb->FamilyTable == nullptr) {
    ASSERT_EQ(mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                           &pcb->FamilyTable), 0u);
  }
  Fte* f = nullptr;
  ASSERT_EQ(mapFamTabGrowAndGetFte(&pcb->FamilyTable, LONG(family), &f), 0u);
  f->SnapshotMask = mask;
}

QlPoolExtension* FrontTest::MakePool(const char* name, bool online, QLCB* pcb) {
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(QlPoolExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                           &device),
            STATUS_SUCCESS);
  auto* pool = static_cast<QlPoolExtension*>(device->DeviceExtension);
  pool->Kind = QlKindPool;
  pool->OnlineState = online ? QL_ONLINE : QL_OFFLINE;
  pool->DeviceObject = device;
  InitializeListHead(&pool->DiskList);
  QlInitializeSpinLock(&pool->SpinLock);
  pool->Pcb = pcb;
  pool->SavedRequest = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(NonPagedPool, qlpayload::kSavedRequestSize, QL_POOL_TAG));
  std::memset(pool->SavedRequest, 0, qlpayload::kSavedRequestSize);
  std::strncpy(pool->PoolName, name, QL_NAME_SLOT - 1);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  KIRQL saved;
  QlAcquireSpinLock(&QlControl()->SpinLock, &saved);
  InsertTailList(&QlControl()->PoolList, &pool->PoolLink);
  QlReleaseSpinLock(&QlControl()->SpinLock, saved);
  return pool;
}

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
  ULONG bytes = ULONG(units.size() * sizeof(QlDeviceListEntry));
  PVOID list = nullptr;
  EXPECT_EQ(memAllocFunc(bytes, &list, &context->DeviceListLength), 0u);
  std::memset(list, 0, bytes);
  auto* e = static_cast<QlDeviceListEntry*>(list);
  for (size_t i = 0; i < units.size(); ++i) {
    e[i] = QlDeviceListEntry{metadata + 1, unit_sectors - metadata - 1, 1, metadata, units[i], {}};
  }
  context->DeviceList = list;
}

QLUCB* FrontTest::MakeDisk(QlPoolExtension* pool, ULONG number, const char* name, ULONGLONG bytes,
                           ULONG snapshot, ULONG family) {
  std::u16string dir = u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(number));
  UNICODE_STRING dir_name;
  RtlInitUnicodeString(&dir_name, dir.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &dir_name, OBJ_PERMANENT | OBJ_OPENIF, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes);
  EXPECT_TRUE(NT_SUCCESS(status)) << std::hex << status;
  if (handle != nullptr) ZwClose(handle);
  std::u16string device_path = dir + u"\\Partition0";
  UNICODE_STRING device_name;
  RtlInitUnicodeString(&device_name, device_path.c_str());
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(QLUCB), &device_name, FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_SUCCESS);
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  auto* disk = static_cast<QLUCB*>(device->DeviceExtension);
  disk->Kind = QlKindDisk;
  disk->DiskNumber = number;
  disk->OnlineState = QL_ONLINE;
  disk->Parent = disk;
  disk->DeviceObject = device;
  disk->Length = bytes;
  QlInitializeSpinLock(&disk->CounterLock);
  disk->FamilyNumber = family;
  disk->SnapshotNumber = snapshot;
  disk->Pcb = pool->Pcb;
  disk->Signature = 0x51C0FFEE;
  InitializeListHead(&disk->MapList);
  std::strncpy(disk->Name, name, QL_NAME_SLOT - 1);
  disk->Pool = pool;
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  InsertTailList(&pool->DiskList, &disk->Link);
  QlReleaseSpinLock(&pool->SpinLock, saved);
  return disk;
}

QlPartitionExtension* FrontTest::MakePartition(QLUCB* disk, ULONG number, ULONGLONG start,
                                               ULONGLONG length) {
  std::u16string path = u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(disk->DiskNumber)) +
                        u"\\Partition" + zhk::FromUtf8(std::to_string(number));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(QlPartitionExtension), &name, FILE_DEVICE_DISK, 0, FALSE,
                           &device),
            STATUS_SUCCESS);
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  auto* part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
  part->Kind = QlKindPartition;
  part->OnlineState = disk->OnlineState;
  part->Info.StartingOffset.QuadPart = LONGLONG(start);
  part->Info.PartitionLength.QuadPart = LONGLONG(length);
  part->Info.HiddenSectors = ULONG(start / 512);
  part->Info.PartitionNumber = number;
  part->Info.PartitionType = PARTITION_IFS;
  part->Parent = disk;
  part->Ordinal = number;
  part->DeviceObject = device;
  if (disk->FirstPartition == nullptr) {
    disk->FirstPartition = device;
  } else {
    PDEVICE_OBJECT last = disk->FirstPartition;
    while (static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition != nullptr) {
      last = static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition;
    }
    static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition = device;
  }
  return part;
}

}  // namespace fronttest
