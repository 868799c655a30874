// Fuzzes the management channel of the snapshot-disk driver: arbitrary requests with arbitrary
// buffer lengths, sent as the device control IOCTL_QL_MANAGEMENT to the control device of a driver
// loaded in an in-process kernel.
//
// Input: byte 0 flags (bit 0: the request comes from user mode; bit 1: the request carries a
// foreign buffer in place of the caller's, as cookie 1 either way), bytes 1-2 the input length,
// bytes 3-4 the output length (little-endian, each taken modulo 1,024), then the request bytes (the
// buffer is the larger of the two lengths, the rest zero). When the input holds at least 24 bytes the version word is forced to 1 on every
// other input, so that most inputs reach the operations.
//
// The node has two local disks on temporary images (one with an active partition), two bound
// pools with a virtual disk, a snapshot and name tables, and an offline pool. The layers the
// management channel calls into but does not contain are replaced by small doubles here.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/disk.h"
#include "kernel/kernel.h"
#include "registry/store.h"
#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/maps/nametab.h"

// ---- Doubles of the layers below the management channel -----------------------------------------------

void mapStartIo(PVOID, ULONG, PIRP irp, ULONG) {
  QlReadWriteComplete(irp);
  QlCompleteRequest(irp, STATUS_DEVICE_OFF_LINE, 0);
}
void mapStartIoFork(PVOID fork_block) {
  auto* fork = static_cast<QlForkBlock*>(fork_block);
  PIRP irp = fork->Irp;
  ExFreePoolWithTag(fork, QL_POOL_TAG);
  mapStartIo(nullptr, 0, irp, 0);
}
void shoplistEntryPost(PIRP) {}
// The pool operations above never reach the pool layer, so nothing completes through these.
void QlPoolBindComplete(PIRP, PDEVICE_OBJECT, ULONG) {}
void QlManagementOperationComplete(PIRP, PDEVICE_OBJECT, ULONG, ULONG, ULONG) {}
NTSTATUS QlAddUnits(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlMapDisk(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlUnbindQuillet(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlCreatePrimaryDisk(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlCreateSnap(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlCreatePool(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlDeleteQuillet(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
NTSTATUS QlDeletePool(QlMgmtRequest* r, PIRP i, PDEVICE_OBJECT c) { return QlInvalid(r, i, c); }
void QlFenceClusterPools(PVOID) {}  // no lease watchdog fences this node
BOOLEAN ReIsRecoveryNeeded() { return FALSE; }
void ReAttemptPoolRecovery(PVOID) {}
BOOLEAN ReDoesGuidMatch(const GUID* guid, ULONG disk) { return disk == 1 && guid->Data1 == 0x600D; }

namespace {

QLCB g_pools[2];

}  // namespace

// ---- The node -----------------------------------------------------------------------------------------------

namespace {

constexpr ULONG kCallerBufferSize = 1024;
UCHAR* g_caller_buffer = nullptr;
UCHAR* g_foreign_buffer = nullptr;

std::string MakeImage(const std::filesystem::path& dir, const char* name, bool active) {
  std::string path = (dir / name).string();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 4 << 20) != 0) abort();
  if (active) {
    UCHAR sector[512] = {};
    sector[0x1BE] = 0x80;
    sector[0x1BE + 4] = 0x07;
    ULONG first = 2048, count = 4096;
    std::memcpy(sector + 0x1BE + 8, &first, 4);
    std::memcpy(sector + 0x1BE + 12, &count, 4);
    sector[0x1FE] = 0x55;
    sector[0x1FF] = 0xAA;
    if (pwrite(fd, sector, 512, 0) != 512) abort();
  }
  close(fd);
  return path;
}

PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT driver, ULONG size, DEVICE_TYPE type) {
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, size, nullptr, type, 0, FALSE, &device))) abort();
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

QlPoolExtension* AddPool(PDRIVER_OBJECT driver, const char* name, QLCB* pcb, bool online) {
  PDEVICE_OBJECT device = MakeDevice(driver, sizeof(QlPoolExtension), FILE_DEVICE_UNKNOWN);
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
  QlPayloadPutUlong(pool->SavedRequest, qlpayload::kUnitCount, 1);
  QlPayloadPutUlong(pool->SavedRequest, qlpayload::kUnits + 20, 0);
  InsertTailList(&QlControl()->PoolList, &pool->PoolLink);
  return pool;
}

void AddDisk(PDRIVER_OBJECT driver, QlPoolExtension* pool, ULONG number, const char* name,
             ULONG snapshot, ULONG family) {
  PDEVICE_OBJECT device = MakeDevice(driver, sizeof(QLUCB), FILE_DEVICE_DISK);
  auto* disk = static_cast<QLUCB*>(device->DeviceExtension);
  disk->Kind = QlKindDisk;
  disk->DiskNumber = number;
  disk->Parent = disk;
  disk->DeviceObject = device;
  disk->Length = 8 << 20;
  disk->SnapshotNumber = snapshot;
  disk->FamilyNumber = family;
  disk->Pcb = pool->Pcb;
  disk->DriveLetter = 'G';
  InitializeListHead(&disk->MapList);
  std::strncpy(disk->Name, name, QL_NAME_SLOT - 1);
  InsertTailList(&pool->DiskList, &disk->Link);
}

// Gives a pool's name table an entry.
void AddName(QLCB* pcb, const char* name, ULONG family, ULONG snapshot, ULONG sectors) {
  if (pcb->NameTable == nullptr && mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW,
                                                MAP_NAMTAB_GROW, &pcb->NameTable) != 0) {
    abort();
  }
  Nte* e = nullptr;
  LONG index = -1;
  if (mapNamTabGetNte(&pcb->NameTable, &e, &index) != 0) abort();
  mapNamTabInitNte(e, name, sectors, 0, snapshot, LONG(family), 1, 0, 0, 0);
}

std::filesystem::path g_dir;
ULONGLONG g_standing_blocks = 0;

void Cleanup() {
  for (QLCB& p : g_pools) {
    mapNamTabOld(&p.NameTable);
    mapFamTabOld(&p.FamilyTable);
  }
  zhk::kernel::KernelShutdown();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zhk-qlmgmt-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_dir = pattern;
  zhk::registry::SetNodeStore(nullptr);
  zhk::kernel::KernelStartup({});
  if (!NT_SUCCESS(zhk::kernel::StartLocalDisks(std::vector<zhk::kernel::LocalDiskImage>{
          {0, MakeImage(g_dir, "d0.img", false)}, {1, MakeImage(g_dir, "d1.img", true)}}))) {
    abort();
  }
  PDRIVER_OBJECT driver = zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry);
  if (driver == nullptr) abort();

  for (QLCB& p : g_pools) {
    p.TotalSegments = 1000;
    p.SegmentSize = 64;
    p.FreeSegments = 100;
  }
  AddName(&g_pools[0], "VD", 1, 0, 205824);
  AddName(&g_pools[0], "VD-S1", 1, 1, 1024);
  AddName(&g_pools[0], "Other", 2, 0, 77);
  Fte* family = nullptr;
  if (mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                   &g_pools[0].FamilyTable) != 0 ||
      mapFamTabGrowAndGetFte(&g_pools[0].FamilyTable, 1, &family) != 0) {
    abort();
  }
  family->SnapshotMask = 1;
  QlPoolExtension* a = AddPool(driver, "A", &g_pools[0], true);
  AddDisk(driver, a, 40, "VD", 0, 1);
  AddDisk(driver, a, 41, "VD-S1", 1, 1);
  AddPool(driver, "B", &g_pools[1], true);
  AddPool(driver, "Down", nullptr, false);

  g_caller_buffer = new UCHAR[kCallerBufferSize];
  g_foreign_buffer = new UCHAR[kCallerBufferSize];
  static zhk::kernel::UserMemoryScope scope(g_caller_buffer, kCallerBufferSize);
  g_standing_blocks = zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks;
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static unsigned counter = 0;
  const UCHAR flags = data[0];
  ULONG in_length = (ULONG(data[1]) | ULONG(data[2]) << 8) % 1024;
  ULONG out_length = (ULONG(data[3]) | ULONG(data[4]) << 8) % 1024;
  data += 5;
  size -= 5;
  ULONG room = in_length > out_length ? in_length : out_length;
  std::vector<UCHAR> buffer(room + 1, 0);
  std::memcpy(buffer.data(), data, size < room ? size : room);
  if (room >= 24 && (++counter & 1) != 0) {
    ULONG one = 1;
    std::memcpy(buffer.data(), &one, 4);
  }
  std::memset(g_caller_buffer, 0, kCallerBufferSize);
  // Every request carries one caller buffer, cookie 1, as the kernel host attaches it.
  zhk::kernel::CallerBufferTable buffers;
  buffers.Add(1, (flags & 2) != 0 ? g_foreign_buffer : g_caller_buffer, kCallerBufferSize);

  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_QL_MANAGEMENT, gQlControlDevice,
                                           in_length ? buffer.data() : nullptr, in_length,
                                           out_length ? buffer.data() : nullptr, out_length, FALSE,
                                           &event, &iosb);
  if (irp == nullptr) return 0;
  irp->RequestorMode = (flags & 1) ? UserMode : KernelMode;
  zhk::kernel::AttachCallerBuffers(irp, &buffers);
  if (IoCallDriver(gQlControlDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  // The answer is the whole request or nothing.
  if (NT_SUCCESS(iosb.Status) && iosb.Information != sizeof(QlMgmtRequest)) abort();
  if (!NT_SUCCESS(iosb.Status) && iosb.Information != 0) abort();
  // Whatever a request did, the driver's pool holds only its standing blocks afterwards.
  if (zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks != g_standing_blocks) {
    std::fprintf(stderr, "qlmgmt_fuzz: the request left driver pool behind:\n%s",
                 zhk::kernel::PoolLeakReport().c_str());
    abort();
  }
  return 0;
}
