// Fuzzes what the snapshot-disk driver reads from its storage units: the whole driver binds a pool
// whose units carry damaged metadata, reads its disks, writes to one of them and unbinds it.
//
// The pool is made once by the driver itself on two units (homeblocks, membership lists, name and
// family tables, root and segment maps after a virtual disk, a snapshot, copy-on-write and a second
// disk); an older copy of both units (before the second disk) is kept as well. Each input changes
// that pool, then the driver reads the units as the start-up scan does and binds the pool.
//
// Input: byte 0 flags (bit 0: bind with the units in the other order; bit 1: the units change
// places on their disks; bit 2: write to the first disk after the bind), then records of 8 bytes
// and their data:
//   op (u8): 0 patch, 1 zero the sector, 2 the other unit's sector, 3 the older copy's sector,
//            4 flip bit `data[0]` of byte `offset`; bit 3: `sector` is a sector number of the
//            unit, else an index into the sectors the pool wrote (where the metadata lives);
//            bit 4: the next sector gets the same change (both halves of a metadata block, so
//            that the block stays whole and its contents are what the driver must judge)
//   unit (u8, modulo 2), sector (u16), offset (u16, modulo 512), length (u8), then `length`
//   bytes (patch) or one byte (flip).
// Whatever the input, the driver must not crash or leak, and an unbind must succeed after a bind.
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
#include "snapshot_disk/front/ql_poolops.h"

namespace {

constexpr ULONG kUnits = 2;
constexpr ULONGLONG kUnitBytes = 4ull << 20;
constexpr ULONG kSectors = ULONG(kUnitBytes / 512);
constexpr ULONG kSegment = 16;
constexpr ULONG kDiskSectors = 1024;
constexpr const char* kPool = "FZ";
// The pool's name on the node: a bind takes the one its units record, whatever the request said.
CHAR g_pool_name[QL_NAME_SLOT] = "FZ";

std::filesystem::path g_dir;
std::string g_paths[kUnits];
std::vector<UCHAR> g_made[kUnits];   // the pool as the driver left it
std::vector<UCHAR> g_older[kUnits];  // an older state of the same pool
std::vector<ULONG> g_written;        // sectors that hold anything on either unit
ULONGLONG g_standing_blocks = 0;

ULONG Send(QlMgmtRequest* r) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_QL_MANAGEMENT, gQlControlDevice, r, sizeof *r, r, sizeof *r,
                                           FALSE, &event, &iosb);
  if (irp == nullptr) abort();
  if (IoCallDriver(gQlControlDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  return NT_SUCCESS(iosb.Status) ? r->status : 0xFFFFFFFF;
}

QlMgmtRequest Request(ULONG op, const char* disk = nullptr) {
  QlMgmtRequest r = QlMakeMgmtRequest(op);
  std::memcpy(r.payload + qlpayload::kPoolName, g_pool_name, QL_NAME_SLOT);
  if (disk != nullptr) std::strncpy(reinterpret_cast<char*>(r.payload + qlpayload::kDiskName), disk, QL_NAME_SLOT - 1);
  return r;
}

NTSTATUS Transfer(PDEVICE_OBJECT device, UCHAR major, ULONG sector, std::vector<UCHAR>* data) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(sector) * 512;
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, data->data(), ULONG(data->size()), &at, &event, &iosb);
  if (irp == nullptr) abort();
  if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

QlPoolExtension* PoolExt() {
  QlControlExtension* ctl = QlControl();
  PDEVICE_OBJECT d = QlGetDeviceObjectByName(g_pool_name, &ctl->PoolList, &ctl->SpinLock, QlKindPool);
  return d == nullptr ? nullptr : static_cast<QlPoolExtension*>(d->DeviceExtension);
}

PDEVICE_OBJECT DiskDevice(const char* name) {
  QlPoolExtension* p = PoolExt();
  return p == nullptr ? nullptr : QlGetDeviceObjectByName(name, &p->DiskList, &p->SpinLock, QlKindDisk);
}

// Reserves the units and binds (or creates) the pool on disks 1 and 2, in `order`.
ULONG PoolOp(ULONG op, const ULONG order[kUnits]) {
  std::memset(g_pool_name, 0, sizeof g_pool_name);
  std::strncpy(g_pool_name, kPool, QL_NAME_SLOT - 1);
  QlMgmtRequest r = Request(op);
  for (ULONG i = 0; i < kUnits; ++i) {
    ULONG disk = 1 + order[i];
    QlMgmtRequest reserve = QlMakeMgmtRequest(QlOpReserveStorageUnit);
    QlPayloadPutUlong(reserve.payload, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), disk);
    Send(&reserve);
    storageinfo info{};
    info.gsiVersion = 1;
    std::memset(&info.gsiUnitId, int(0x50 + disk), sizeof info.gsiUnitId);
    info.gsiUnitNumber = disk;
    info.gsiUnitType = 1;
    std::memcpy(r.payload + qlpayload::kUnits + i * sizeof info, &info, sizeof info);
  }
  QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, kUnits);
  QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, kSegment);
  QlPayloadPutUlong(r.payload, qlpayload::kPoolFlags, op == QlOpBindPool ? qlpayload::kPoolFlagSegmentSizeValid : 0);
  for (ULONG i = 0; i < 16; ++i) r.payload[qlpayload::kPoolGuid + i] = UCHAR(0x31 * (i + 1));
  const ULONG status = Send(&r);
  if (status == 0) {
    std::memcpy(g_pool_name, r.payload + qlpayload::kPoolName, QL_NAME_SLOT - 1);
    g_pool_name[QL_NAME_SLOT - 1] = 0;
  }
  return status;
}

void ReleaseUnits() {
  for (ULONG disk = 1; disk <= kUnits; ++disk) {
    QlMgmtRequest r = QlMakeMgmtRequest(QlOpReleaseStorageUnit);
    QlPayloadPutUlong(r.payload, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), disk);
    Send(&r);
  }
}

std::vector<UCHAR> ReadImage(const std::string& path) {
  std::vector<UCHAR> b(kUnitBytes);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, b.data(), b.size(), 0) != ssize_t(b.size())) abort();
  close(fd);
  return b;
}

void WriteImage(const std::string& path, const std::vector<UCHAR>& b) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, b.data(), b.size(), 0) != ssize_t(b.size())) abort();
  close(fd);
}

std::vector<UCHAR> Pattern(ULONG sectors, ULONG seed) {
  std::vector<UCHAR> b(size_t(sectors) * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = UCHAR((i * 31 + seed * 7) ^ (i >> 9));
  return b;
}

// Gives a disk a drive letter: it goes online.
ULONG Letter(const char* disk, char letter) {
  QlMgmtRequest r = Request(QlOpMapDisk, disk);
  r.payload[qlpayload::kThirdName] = UCHAR(letter);
  return Send(&r);
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "qlbind_fuzz: setting up the pool failed: %s\n", what);
    abort();
  }
}

void MakePool() {
  const ULONG order[kUnits] = {0, 1};
  Must(PoolOp(QlOpCreatePool, order) == 0, "create pool");
  QlMgmtRequest d = Request(QlOpCreatePrimaryDisk, "D");
  QlPayloadPutUlonglong(d.payload, qlpayload::kCapacity, kDiskSectors);
  Must(Send(&d) == 0 && Letter("D", 'G') == 0, "create D");
  std::vector<UCHAR> data = Pattern(kDiskSectors, 1);
  Must(Transfer(DiskDevice("D"), IRP_MJ_WRITE, 0, &data) == STATUS_SUCCESS, "write D");
  QlMgmtRequest s = Request(QlOpCreateSnap, "D");
  std::strncpy(reinterpret_cast<char*>(s.payload + qlpayload::kThirdName), "S", QL_NAME_SLOT - 1);
  Must(Send(&s) == 0 && Letter("S", 'H') == 0, "snapshot S");
  data = Pattern(kDiskSectors / 4, 2);
  Must(Transfer(DiskDevice("D"), IRP_MJ_WRITE, 64, &data) == STATUS_SUCCESS, "copy-on-write of D");
  for (ULONG u = 0; u < kUnits; ++u) g_older[u] = ReadImage(g_paths[u]);
  QlMgmtRequest e = Request(QlOpCreatePrimaryDisk, "E");
  QlPayloadPutUlonglong(e.payload, qlpayload::kCapacity, kDiskSectors);
  Must(Send(&e) == 0 && Letter("E", 'I') == 0, "create E");
  data = Pattern(kDiskSectors, 3);
  Must(Transfer(DiskDevice("E"), IRP_MJ_WRITE, 0, &data) == STATUS_SUCCESS, "write E");
  QlMgmtRequest unbind = Request(QlOpUnbindPool);
  Must(Send(&unbind) == 0, "unbind");
  ReleaseUnits();
  for (ULONG u = 0; u < kUnits; ++u) g_made[u] = ReadImage(g_paths[u]);
  for (ULONG s = 1; s < kSectors; ++s) {
    for (ULONG u = 0; u < kUnits; ++u) {
      const UCHAR* p = g_made[u].data() + size_t(s) * 512;
      bool any = false;
      for (ULONG i = 0; i < 512 && !any; ++i) any = p[i] != 0;
      if (any) {
        g_written.push_back(s);
        break;
      }
    }
  }
}

void Cleanup() {
  zhk::kernel::KernelShutdown();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zhk-qlbind-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_dir = pattern;
  zhk::registry::SetNodeStore(nullptr);
  zhk::kernel::KernelStartup({});
  std::vector<zhk::kernel::LocalDiskImage> images;
  for (ULONG n = 0; n <= kUnits; ++n) {
    std::string path = (g_dir / ("d" + std::to_string(n) + ".img")).string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(n == 0 ? 1 << 20 : kUnitBytes)) != 0) abort();
    close(fd);
    images.push_back({n, path});
    if (n != 0) g_paths[n - 1] = path;
  }
  if (!NT_SUCCESS(zhk::kernel::StartLocalDisks(images))) abort();
  if (zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry) == nullptr) abort();
  MakePool();
  g_standing_blocks = zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks;
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const UCHAR flags = data[0];
  std::vector<UCHAR> units[kUnits] = {g_made[0], g_made[1]};
  size_t at = 1;
  while (at + 8 <= size) {
    const UCHAR op = data[at];
    const ULONG u = data[at + 1] % kUnits;
    const ULONG pick = ULONG(data[at + 2]) | ULONG(data[at + 3]) << 8;
    const ULONG offset = (ULONG(data[at + 4]) | ULONG(data[at + 5]) << 8) % 512;
    const ULONG length = data[at + 6];
    at += 8;
    ULONG sector = (op >> 3) & 1 ? pick % kSectors : g_written[pick % g_written.size()];
    if ((op & 0x10) != 0 && sector + 1 >= kSectors) sector = kSectors - 2;
    UCHAR* s = units[u].data() + size_t(sector) * 512;
    switch (op & 7) {
      case 0: {
        ULONG n = ULONG(size - at) < length ? ULONG(size - at) : length;
        if (offset + n > 512) n = 512 - offset;
        std::memcpy(s + offset, data + at, n);
        at += length;
        break;
      }
      case 1:
        std::memset(s, 0, 512);
        break;
      case 2:
        std::memcpy(s, g_made[1 - u].data() + size_t(sector) * 512, 512);
        break;
      case 3:
        std::memcpy(s, g_older[u].data() + size_t(sector) * 512, 512);
        break;
      case 4:
        if (at < size) s[offset] ^= UCHAR(1u << (data[at++] & 7));
        break;
      default:
        break;
    }
    if ((op & 0x10) != 0) {
      // The same change to the next sector: the mutated sector as a whole, and the older or other
      // unit's next sector where the change took a sector from there.
      UCHAR* next = s + 512;
      switch (op & 7) {
        case 2:
          std::memcpy(next, g_made[1 - u].data() + size_t(sector + 1) * 512, 512);
          break;
        case 3:
          std::memcpy(next, g_older[u].data() + size_t(sector + 1) * 512, 512);
          break;
        default:
          std::memcpy(next, s, 512);
          break;
      }
    }
  }
  for (ULONG u = 0; u < kUnits; ++u) WriteImage(g_paths[(flags & 2) ? 1 - u : u], units[u]);

  // What the start-up scan and a bind's segment-size lookup read.
  for (ULONG disk = 1; disk <= kUnits; ++disk) ReGetPoolSegSizeFromDisk(disk);
  const ULONG order[2][kUnits] = {{0, 1}, {1, 0}};
  if (PoolOp(QlOpBindPool, order[flags & 1]) == 0) {
    QlPoolExtension* pool = PoolExt();
    if (pool == nullptr) {
      std::fprintf(stderr, "qlbind_fuzz: the bound pool is not found by the name its bind answered\n");
      abort();
    }
    std::vector<PDEVICE_OBJECT> disks;
    for (PLIST_ENTRY e = pool->DiskList.Flink; e != &pool->DiskList; e = e->Flink) {
      disks.push_back(CONTAINING_RECORD(e, QLUCB, Link)->DeviceObject);
    }
    std::vector<UCHAR> buffer(size_t(kDiskSectors) * 512);
    for (PDEVICE_OBJECT d : disks) Transfer(d, IRP_MJ_READ, 0, &buffer);
    if ((flags & 4) != 0 && !disks.empty()) {
      std::vector<UCHAR> block = Pattern(32, flags);
      Transfer(disks.front(), IRP_MJ_WRITE, ULONG(size % (kDiskSectors - 32)), &block);
    }
    QlMgmtRequest unbind = Request(QlOpUnbindPool);
    if (Send(&unbind) != 0) {
      std::fprintf(stderr, "qlbind_fuzz: a bound pool did not unbind\n");
      abort();
    }
  }
  ReleaseUnits();
  // A request completes to its caller just before the driver lets go of what it held for it.
  for (int i = 0; i < 5000 && zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks != g_standing_blocks; ++i) usleep(1000);
  if (zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks != g_standing_blocks) {
    std::fprintf(stderr, "qlbind_fuzz: the bind left driver pool behind:\n%s", zhk::kernel::PoolLeakReport().c_str());
    abort();
  }
  return 0;
}
