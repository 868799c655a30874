// Start-up recovery outside a cluster: the disks' homeblocks and membership lists are read, the disks
// are grouped by pool, and every pool whose units are all present is reserved and bound through the
// driver's own control device. After every successful bind (operation 19) the pool's virtual disks
// and snapshots get their devices and drive letters back.
#include <cstdio>
#include <cstring>

#include "base/guid.h"
#include "snapshot_disk/core/status.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_poolops.h"

namespace {

// The four places of a unit's homeblocks: area A first and second copy, area B first and second.
constexpr ULONG kPlaces = 4;
constexpr ULONG kSegmentSizes[] = {64, 16, 32, 128, 256, 512, 0};  // likely ones, in trial order
constexpr ULONG kCompared = 200;  // bytes of a homeblock two copies must share

struct UnitRecord {
  LIST_ENTRY Links;
  UCHAR Homeblocks[kPlaces * QL_SECTOR_SIZE];
  PUCHAR Membership;           // K x 2,048 bytes: A first, A second, B first, B second
  ULONG MembershipBytes;
  LONG Chosen;                 // place of the chosen homeblock
  ULONG DiskNumber;
  ULONGLONG Capacity;          // sectors
  ULONG SegmentSize;
  PUCHAR Place[kPlaces];       // the homeblock of each place, or nullptr
  PUCHAR Members[kPlaces];     // the membership copy of each place, or nullptr
};

struct PoolRecord {
  LIST_ENTRY Links;
  UCHAR PoolGuid[16];
  LIST_ENTRY Units;            // newest homeblock first
};

LIST_ENTRY gPoolsMetadataQueue = {&gPoolsMetadataQueue, &gPoolsMetadataQueue};

// A disk whose metadata the scan could not use although a homeblock copy on it names a pool and a
// unit (or whose segment size is not its pool's): when that pool is not bound for want of the unit,
// the event names the disk.
struct DamagedDisk {
  LIST_ENTRY Links;
  bool Seen;  // a homeblock copy was found
  ULONG DiskNumber;
  UCHAR PoolGuid[16];
  UCHAR UnitGuid[16];
};
LIST_ENTRY gDamagedDisks = {&gDamagedDisks, &gDamagedDisks};

void KeepDamagedDisk(const DamagedDisk& seen) {
  auto* d = static_cast<DamagedDisk*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DamagedDisk), QL_POOL_TAG));
  if (d == nullptr) return;
  *d = seen;
  InsertTailList(&gDamagedDisks, &d->Links);
}

void FreeDamagedDisks() {
  while (!IsListEmpty(&gDamagedDisks)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&gDamagedDisks), DamagedDisk, Links), QL_POOL_TAG);
  }
}

ULONG Word(const UCHAR* block, ULONG offset) { return QlPayloadGetUlong(block, offset); }

UnitRecord* RiAllocUnitMetadata() {
  auto* unit = static_cast<UnitRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UnitRecord), QL_POOL_TAG));
  if (unit == nullptr) return nullptr;
  std::memset(unit, 0, sizeof *unit);
  InitializeListHead(&unit->Links);
  unit->Chosen = -1;
  return unit;
}

void RiFreeUnitMetadata(UnitRecord* unit) {
  if (unit->Membership != nullptr) ExFreePoolWithTag(unit->Membership, QL_POOL_TAG);
  ExFreePoolWithTag(unit, QL_POOL_TAG);
}

PoolRecord* RiAllocPoolMembersMetadata(const UCHAR guid[16]) {
  auto* pool = static_cast<PoolRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PoolRecord), QL_POOL_TAG));
  if (pool == nullptr) return nullptr;
  std::memset(pool, 0, sizeof *pool);
  std::memcpy(pool->PoolGuid, guid, 16);
  InitializeListHead(&pool->Units);
  return pool;
}

void RiFreePoolMembersMetadata(PoolRecord* pool) {
  while (!IsListEmpty(&pool->Units)) {
    RiFreeUnitMetadata(CONTAINING_RECORD(RemoveHeadList(&pool->Units), UnitRecord, Links));
  }
  ExFreePoolWithTag(pool, QL_POOL_TAG);
}

// The device a disk's sectors are read through: the unit filter's lower device, or the disk's
// opened "Partition0" (*file to drop afterwards).
PDEVICE_OBJECT RiGetDiskDeviceObject(ULONG disk_number, PFILE_OBJECT* file) {
  *file = nullptr;
  if (QlUnitFilterExtension* filter = QlGetUnitFilter(disk_number)) return filter->LowerDevice;
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(QlOpenDiskDevice(disk_number, 0, file, &device))) return nullptr;
  return device;
}

bool ReadSector(PDEVICE_OBJECT device, ULONG sector, PUCHAR buffer) {
  return NT_SUCCESS(QlReadWriteBlockFromDisk(device, buffer, LONGLONG(sector) * QL_SECTOR_SIZE, IRP_MJ_READ));
}

// The checks every homeblock copy must pass to be used at all.
bool LooksLikeHomeblock(const UCHAR* hb) {
  const ULONG b = Word(hb, qlhblk::kAreaB);
  const ULONG segment = Word(hb, qlhblk::kSegmentSize);
  return Word(hb, qlhblk::kMagic) == QL_HBLK_MAGIC && Word(hb, qlhblk::kBytesUsed) <= QL_SECTOR_SIZE &&
         Word(hb, qlhblk::kAreaA) == 1 && Word(hb, qlhblk::kAreaA + 4) == 3 && b > 3 &&
         Word(hb, qlhblk::kAreaB + 4) == b + 2 && segment >= 16 && segment <= 4096;
}

// An area A copy that can be used: the checks above, its format bytes, and area B inside the unit.
bool UsableAreaA(const UCHAR* hb, ULONGLONG capacity) {
  return LooksLikeHomeblock(hb) && hb[qlhblk::kFormat] == 0 && hb[qlhblk::kFormat + 2] == 2 &&
         hb[qlhblk::kFormat + 3] == 2 && Word(hb, qlhblk::kAreaB) < capacity / 2;
}

bool SameUnit(const UCHAR* a, const UCHAR* b) {
  return std::memcmp(a + qlhblk::kPoolGuid, b + qlhblk::kPoolGuid, 16) == 0 &&
         std::memcmp(a + qlhblk::kUnitGuid, b + qlhblk::kUnitGuid, 16) == 0 &&
         Word(a, qlhblk::kCreationTime) == Word(b, qlhblk::kCreationTime) &&
         Word(a, qlhblk::kSegmentSize) == Word(b, qlhblk::kSegmentSize) &&
         Word(a, qlhblk::kAreaB) == Word(b, qlhblk::kAreaB);
}

// Reads area B from the location an area A copy names (RiLoadAreaBHomeBlock_1): true when at least
// one area B copy stays.
bool LoadAreaBFrom(UnitRecord* unit, PDEVICE_OBJECT device, const UCHAR* area_a) {
  const ULONG b = Word(area_a, qlhblk::kAreaB);
  bool any = false;
  for (ULONG i = 0; i < 2; ++i) {
    PUCHAR place = unit->Homeblocks + (2 + i) * QL_SECTOR_SIZE;
    unit->Place[2 + i] = nullptr;
    if (ReadSector(device, b + i, place) && LooksLikeHomeblock(place) && SameUnit(place, area_a)) {
      unit->Place[2 + i] = place;
      any = true;
    }
  }
  return any;
}

// RiLoadAreaBHomeBlock: keeps the area A copies that lead to an area B, and reads area B.
void LoadAreaB(UnitRecord* unit, PDEVICE_OBJECT device) {
  for (ULONG i = 0; i < 2; ++i) {
    if (unit->Place[i] != nullptr && !UsableAreaA(unit->Place[i], unit->Capacity)) unit->Place[i] = nullptr;
  }
  PUCHAR a0 = unit->Place[0];
  PUCHAR a1 = unit->Place[1];
  if (a0 != nullptr && a1 != nullptr) {
    if (std::memcmp(a0, a1, kCompared) == 0) {
      LoadAreaBFrom(unit, device, a0);
    } else if (LoadAreaBFrom(unit, device, a0)) {
      unit->Place[1] = nullptr;
    } else if (LoadAreaBFrom(unit, device, a1)) {
      unit->Place[0] = nullptr;
    } else {
      unit->Place[0] = unit->Place[1] = nullptr;
    }
    return;
  }
  if (a0 != nullptr || a1 != nullptr) {
    const ULONG which = a0 != nullptr ? 0 : 1;
    if (!LoadAreaBFrom(unit, device, unit->Place[which])) unit->Place[which] = nullptr;
    return;
  }
  // Neither area A copy: look for area B where each likely segment size would put it.
  for (const ULONG* size = kSegmentSizes; *size != 0; ++size) {
    const ULONG metadata = QlCalculateMetaDataSize(unit->Capacity, *size);
    if (metadata >= unit->Capacity) break;
    const ULONG b = metadata / 2 + 1;
    PUCHAR p0 = unit->Homeblocks + 2 * QL_SECTOR_SIZE;
    PUCHAR p1 = unit->Homeblocks + 3 * QL_SECTOR_SIZE;
    if (!ReadSector(device, b, p0) || !ReadSector(device, b + 1, p1)) continue;
    if (!UsableAreaA(p0, unit->Capacity) || Word(p0, qlhblk::kAreaB) != b ||
        QlCalculateMetaDataSize(unit->Capacity, Word(p0, qlhblk::kSegmentSize)) / 2 + 1 != b ||
        std::memcmp(p0, p1, kCompared) != 0) {
      continue;
    }
    unit->Place[2] = p0;
    unit->Place[3] = p1;
    return;
  }
}

// RiValidateHomeBlock: the non-empty place with the highest sequence number (the earliest on a
// tie); at least two places must be present.
bool ChooseHomeblock(UnitRecord* unit) {
  ULONG present = 0;
  unit->Chosen = -1;
  for (ULONG i = 0; i < kPlaces; ++i) {
    if (unit->Place[i] == nullptr) continue;
    ++present;
    if (unit->Chosen < 0 ||
        Word(unit->Place[i], qlhblk::kSequence) > Word(unit->Place[unit->Chosen], qlhblk::kSequence)) {
      unit->Chosen = LONG(i);
    }
  }
  return present >= 2;
}

bool UnitIsInMembershipList(const UCHAR* list, ULONG sectors, const UCHAR* guid) {
  const ULONG entries = Word(list, qlmber::kEntries);
  for (ULONG k = 0; k < entries && k < sectors * QL_MBER_PER_SECTOR; ++k) {
    const UCHAR* entry = list + (k / QL_MBER_PER_SECTOR) * QL_SECTOR_SIZE + QL_MBER_HEADER +
                         (k % QL_MBER_PER_SECTOR) * QL_MBER_ENTRY;
    if (std::memcmp(entry + qlmber::kUnitGuid, guid, 16) == 0) return true;
  }
  return false;
}

bool ValidMembership(const UCHAR* list, ULONG sectors, const UCHAR* reference) {
  const ULONG entries = Word(list, qlmber::kEntries);
  return Word(list, qlmber::kMagic) == QL_MBER_MAGIC &&
         Word(list, qlmber::kBytesUsed) >= QL_MBER_ENTRY * entries + QL_MBER_HEADER &&
         Word(list, qlmber::kSequence) == Word(reference, qlhblk::kSequence) &&
         std::memcmp(list + qlmber::kPoolGuid, reference + qlhblk::kPoolGuid, 16) == 0 &&
         entries == Word(reference, qlhblk::kUnitCount) &&
         UnitIsInMembershipList(list, sectors, reference + qlhblk::kUnitGuid);
}

// RiValidateMembershipList, area by area.
void ValidateMemberships(UnitRecord* unit, ULONG sectors) {
  const ULONG bytes = sectors * QL_SECTOR_SIZE;
  for (ULONG area = 0; area < 2; ++area) {
    const ULONG first = 2 * area;
    const UCHAR* reference = unit->Place[first] != nullptr ? unit->Place[first] : unit->Place[first + 1];
    if (reference == nullptr) continue;
    PUCHAR m0 = unit->Members[first];
    PUCHAR m1 = unit->Members[first + 1];
    const bool v0 = m0 != nullptr && ValidMembership(m0, sectors, reference);
    const bool v1 = m1 != nullptr && ValidMembership(m1, sectors, reference);
    PUCHAR copy0 = unit->Membership + first * bytes;
    PUCHAR copy1 = unit->Membership + (first + 1) * bytes;
    if (v0) {
      if (!v1 || std::memcmp(copy0, copy1, bytes) != 0) std::memcpy(copy1, copy0, bytes);
      unit->Members[first] = copy0;
      unit->Members[first + 1] = copy1;
    } else if (v1) {
      std::memcpy(copy0, copy1, bytes);
      unit->Members[first] = copy0;
      unit->Members[first + 1] = copy1;
    } else {
      unit->Place[first] = unit->Place[first + 1] = nullptr;
      unit->Members[first] = unit->Members[first + 1] = nullptr;
    }
  }
}

// RiGetDiskMetadata: reads and validates a disk's homeblocks and membership lists. A disk that is
// not used although it shows a homeblock fills *damaged (Seen), when given.
UnitRecord* RiGetDiskMetadata(ULONG disk_number, DamagedDisk* damaged = nullptr) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = RiGetDiskDeviceObject(disk_number, &file);
  if (device == nullptr) return nullptr;
  UnitRecord* unit = RiAllocUnitMetadata();
  bool ok = unit != nullptr;
  if (ok) {
    unit->DiskNumber = disk_number;
    unit->Capacity = QlGetDiskSectors(device);
    ok = unit->Capacity != 0;
  }
  if (ok) {
    for (ULONG i = 0; i < 2; ++i) {
      PUCHAR place = unit->Homeblocks + i * QL_SECTOR_SIZE;
      if (ReadSector(device, 1 + i, place)) unit->Place[i] = place;
    }
    LoadAreaB(unit, device);
    ok = ChooseHomeblock(unit);
  }
  ULONG k = 0;
  if (ok) {
    const UCHAR* chosen = unit->Place[unit->Chosen];
    k = Word(chosen, qlhblk::kSectorCounts) / 2;
    ok = k != 0 && k <= poolMembershipSectors(QL_MAX_UNITS);
  }
  if (ok) {
    const UCHAR* chosen = unit->Place[unit->Chosen];
    unit->MembershipBytes = k * 4 * QL_SECTOR_SIZE;
    unit->Membership = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, unit->MembershipBytes, QL_POOL_TAG));
    ok = unit->Membership != nullptr;
    if (ok) {
      std::memset(unit->Membership, 0, unit->MembershipBytes);
      const ULONG starts[2] = {Word(chosen, qlhblk::kAreaA + 4), Word(chosen, qlhblk::kAreaB + 4)};
      for (ULONG area = 0; area < 2; ++area) {
        for (ULONG copy = 0; copy < 2; ++copy) {
          const ULONG place = 2 * area + copy;
          PUCHAR buffer = unit->Membership + place * k * QL_SECTOR_SIZE;
          if (NT_SUCCESS(QlReadWriteFromDisk(device, buffer, k * QL_SECTOR_SIZE,
                                             LONGLONG(starts[area] + copy * k) * QL_SECTOR_SIZE, IRP_MJ_READ))) {
            unit->Members[place] = buffer;
          }
        }
      }
      ValidateMemberships(unit, k);
      ok = ChooseHomeblock(unit);
    }
  }
  if (file != nullptr) ObDereferenceObject(file);
  if (!ok) {
    if (unit != nullptr && damaged != nullptr) {
      // The first copy read that still shows a homeblock's magic tells whose unit the disk held.
      for (ULONG i = 0; i < kPlaces; ++i) {
        const UCHAR* hb = unit->Homeblocks + i * QL_SECTOR_SIZE;
        if (Word(hb, qlhblk::kMagic) != QL_HBLK_MAGIC) continue;
        damaged->DiskNumber = disk_number;
        std::memcpy(damaged->PoolGuid, hb + qlhblk::kPoolGuid, 16);
        std::memcpy(damaged->UnitGuid, hb + qlhblk::kUnitGuid, 16);
        damaged->Seen = true;
        break;
      }
    }
    if (unit != nullptr) RiFreeUnitMetadata(unit);
    return nullptr;
  }
  unit->SegmentSize = Word(unit->Place[unit->Chosen], qlhblk::kSegmentSize);
  return unit;
}

const UCHAR* ChosenHomeblock(const UnitRecord* unit) { return unit->Place[unit->Chosen]; }
const UCHAR* ChosenMembership(const UnitRecord* unit) { return unit->Members[unit->Chosen]; }

// RiAddDiskMetaData: files a unit under its pool (the newest homeblock first).
void RiAddDiskMetaData(UnitRecord* unit) {
  const UCHAR* hb = ChosenHomeblock(unit);
  PoolRecord* pool = nullptr;
  for (PLIST_ENTRY e = gPoolsMetadataQueue.Flink; e != &gPoolsMetadataQueue; e = e->Flink) {
    PoolRecord* p = CONTAINING_RECORD(e, PoolRecord, Links);
    if (std::memcmp(p->PoolGuid, hb + qlhblk::kPoolGuid, 16) == 0) pool = p;
  }
  if (pool == nullptr) {
    pool = RiAllocPoolMembersMetadata(hb + qlhblk::kPoolGuid);
    if (pool == nullptr) {
      RiFreeUnitMetadata(unit);
      return;
    }
    InsertTailList(&gPoolsMetadataQueue, &pool->Links);
  }
  if (IsListEmpty(&pool->Units)) {
    InsertTailList(&pool->Units, &unit->Links);
    return;
  }
  UnitRecord* first = CONTAINING_RECORD(pool->Units.Flink, UnitRecord, Links);
  if (first->SegmentSize != unit->SegmentSize) {
    // Its metadata disagrees with the pool's: the disk is named if the pool is not bound without it.
    DamagedDisk seen{};
    seen.DiskNumber = unit->DiskNumber;
    std::memcpy(seen.PoolGuid, hb + qlhblk::kPoolGuid, 16);
    std::memcpy(seen.UnitGuid, hb + qlhblk::kUnitGuid, 16);
    KeepDamagedDisk(seen);
    RiFreeUnitMetadata(unit);
    return;
  }
  if (Word(hb, qlhblk::kSequence) > Word(ChosenHomeblock(first), qlhblk::kSequence)) {
    InsertHeadList(&pool->Units, &unit->Links);
  } else {
    InsertTailList(&pool->Units, &unit->Links);
  }
}

// Sends a management request to the control device and waits for it: the status word.
ULONG SendToControl(PDEVICE_OBJECT control, QlMgmtRequest* request, PKEVENT event) {
  KeClearEvent(event);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_QL_MANAGEMENT, control, request, sizeof *request, request,
                                           sizeof *request, FALSE, event, &iosb);
  if (irp == nullptr) return QL_NO_MEMORY;
  if (IoCallDriver(control, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  }
  return NT_SUCCESS(iosb.Status) ? request->status : QL_UNKNOWN_ERROR;
}

void PutUnitRecord(UCHAR* payload, ULONG at, const UnitRecord* unit, ULONG type) {
  QlPayloadPutUlong(payload, at + offsetof(storageinfo, gsiVersion), 1);
  std::memcpy(payload + at + offsetof(storageinfo, gsiUnitId), ChosenHomeblock(unit) + qlhblk::kUnitGuid, 16);
  QlPayloadPutUlong(payload, at + offsetof(storageinfo, gsiUnitNumber), unit->DiskNumber);
  QlPayloadPutUlong(payload, at + offsetof(storageinfo, gsiUnitType), type);
}

// Why a pool was not bound, with the storage unit where that was found: the event's detail.
void LogNotBound(PCSTR pool_name, PCSTR detail) {
  QlLogEntry(gQlControlDevice, QL_MSG_RECOVERY_POOL_NOT_BOUND, pool_name, detail);
}

// One event for each unit that the pool's newest membership list names and no disk brought: the disk
// that holds it with damaged metadata, or its GUID where no disk shows it.
void LogMissingUnits(const PoolRecord* pool, const UCHAR* hb, const UCHAR* members, ULONG sectors, PCSTR name) {
  bool told = false;
  const ULONG entries = members != nullptr ? Word(members, qlmber::kEntries) : 0;
  for (ULONG k = 0; k < entries && k < sectors * QL_MBER_PER_SECTOR; ++k) {
    const UCHAR* guid = members + (k / QL_MBER_PER_SECTOR) * QL_SECTOR_SIZE + QL_MBER_HEADER +
                        (k % QL_MBER_PER_SECTOR) * QL_MBER_ENTRY + qlmber::kUnitGuid;
    bool present = false;
    for (PLIST_ENTRY e = pool->Units.Flink; e != &pool->Units && !present; e = e->Flink) {
      present = std::memcmp(ChosenHomeblock(CONTAINING_RECORD(e, UnitRecord, Links)) + qlhblk::kUnitGuid, guid, 16) == 0;
    }
    if (present) continue;
    CHAR detail[QL_LOG_DETAIL_CHARS + 1];
    const DamagedDisk* holder = nullptr;
    for (PLIST_ENTRY e = gDamagedDisks.Flink; e != &gDamagedDisks && holder == nullptr; e = e->Flink) {
      const DamagedDisk* d = CONTAINING_RECORD(e, DamagedDisk, Links);
      if (std::memcmp(d->PoolGuid, hb + qlhblk::kPoolGuid, 16) == 0 && std::memcmp(d->UnitGuid, guid, 16) == 0) {
        holder = d;
      }
    }
    if (holder != nullptr) {
      std::snprintf(detail, sizeof detail, "disk %u holds a unit of it, with damaged metadata",
                    unsigned(holder->DiskNumber));
    } else {
      GUID unit;
      std::memcpy(&unit, guid, sizeof unit);
      std::snprintf(detail, sizeof detail, "unit %s is on no disk", zhk::GuidToAnsiString(unit).c_str());
    }
    LogNotBound(name, detail);
    told = true;
  }
  if (!told) LogNotBound(name, "its units do not agree on how many it has");
}

// What a refused bind (operation 19) answered, as the event's detail.
void DescribeRefusal(const QlMgmtRequest& answer, ULONG status, PCHAR detail, ULONG size) {
  const ULONG disk = QlPayloadGetUlong(answer.reserved, qlbindfault::kDisk);
  const ULONG internal = QlPayloadGetUlong(answer.reserved, qlbindfault::kStatus);
  static constexpr struct {
    ULONG status;
    PCSTR why;
  } kWhy[] = {
      {QL_STATUS_BAD_MEMBERSHIP, "its homeblocks are damaged or another pool's"},
      {QL_STATUS_MEMBERS_MISSING, "the pool's membership list does not name it"},
      {QL_STATUS_NOT_A_MEMBER, "a unit its membership list names is missing"},
      {MAP_STATUS_FRAMES_INCONSISTENT, "a segment map or free list is damaged"},
      {QL_STATUS_BAD_PARAMETER, "its maps are damaged"},
      {QL_STATUS_TRANSFER_FAILED, "its metadata cannot be read or written"},
      {MAP_STATUS_NO_TABLES, "no unit holds whole name and family tables"},
      {QL_STATUS_UNIT_TOO_SMALL, "a unit is too small for its metadata"},
      {QL_STATUS_UNIT_TOO_LARGE, "a unit is too large for its maps"},
      {QL_STATUS_NO_MEMORY, "out of memory"},
      {0, nullptr},
  };
  PCSTR why = nullptr;
  for (ULONG i = 0; internal != 0 && kWhy[i].why != nullptr && why == nullptr; ++i) {
    if (kWhy[i].status == internal) why = kWhy[i].why;
  }
  // Refused before the pool layer read the units.
  if (internal == 0 && status == QL_DISK_IN_USE) why = "another pool of that name is bound";
  if (internal == 0 && status == QL_BAD_UNIT_NUMBER) why = "a unit could not be taken, or a disk of it made";
  if (internal == 0 && status == QL_NO_MEMORY) why = "out of memory";
  CHAR code[48];
  if (why == nullptr) {
    std::snprintf(code, sizeof code, "the bind failed (status 0x%08X, %u)", unsigned(status), unsigned(internal));
    why = code;
  }
  if (disk != 0) {
    std::snprintf(detail, size, "disk %u: %s", unsigned(disk - 1), why);
  } else {
    std::snprintf(detail, size, "%s", why);
  }
}

// Reserves and binds the pool of one record.
void RecoverPool(PDEVICE_OBJECT control, PoolRecord* pool, PKEVENT event) {
  UnitRecord* reference = CONTAINING_RECORD(pool->Units.Flink, UnitRecord, Links);
  const UCHAR* hb = ChosenHomeblock(reference);
  const UCHAR* members = ChosenMembership(reference);
  const ULONG sectors = Word(hb, qlhblk::kSectorCounts) / 2;
  CHAR name[QL_NAME_SLOT] = {};
  std::memcpy(name, hb + qlhblk::kPoolName, 32);
  // Units the newest membership list does not name are not this pool's.
  ULONG count = 1;
  for (PLIST_ENTRY e = reference->Links.Flink; e != &pool->Units;) {
    UnitRecord* unit = CONTAINING_RECORD(e, UnitRecord, Links);
    e = e->Flink;
    if (members != nullptr && UnitIsInMembershipList(members, sectors, ChosenHomeblock(unit) + qlhblk::kUnitGuid)) {
      ++count;
    } else {
      RemoveEntryList(&unit->Links);
      RiFreeUnitMetadata(unit);
    }
  }
  if (count != Word(hb, qlhblk::kUnitCount) || count > QL_MAX_UNITS) {
    LogMissingUnits(pool, hb, members, sectors, name);
    return;
  }
  ULONG i = 0;
  for (PLIST_ENTRY e = pool->Units.Flink; e != &pool->Units; e = e->Flink, ++i) {
    QlMgmtRequest request{};
    request.version = QL_MGMT_VERSION;
    request.operation = QlOpReserveStorageUnit;
    UnitRecord* unit = CONTAINING_RECORD(e, UnitRecord, Links);
    PutUnitRecord(request.payload, qlpayload::kUnitRecord, unit, 0);
    if (SendToControl(control, &request, event) != QL_SUCCESS) {
      CHAR disk[16];
      std::snprintf(disk, sizeof disk, "disk %u", unsigned(unit->DiskNumber));
      QlLogEntry(gQlControlDevice, QL_MSG_RECOVERY_UNIT_NOT_RESERVED, name, disk);
    }
  }
  QlMgmtRequest request{};
  request.version = QL_MGMT_VERSION;
  request.operation = QlOpBindPool;
  std::memcpy(request.payload + qlpayload::kPoolName, name, 32);
  QlPayloadPutUlong(request.payload, qlpayload::kUnitCount, count);
  i = 0;
  for (PLIST_ENTRY e = pool->Units.Flink; e != &pool->Units; e = e->Flink, ++i) {
    PutUnitRecord(request.payload, ULONG(qlpayload::kUnits + i * sizeof(storageinfo)),
                  CONTAINING_RECORD(e, UnitRecord, Links), 1);
  }
  QlPayloadPutUlong(request.payload, qlpayload::kSegmentSize, reference->SegmentSize);
  QlPayloadPutUlong(request.payload, qlpayload::kPoolFlags, qlpayload::kPoolFlagSegmentSizeValid);
  if (const ULONG status = SendToControl(control, &request, event); status != QL_SUCCESS) {
    CHAR detail[QL_LOG_DETAIL_CHARS + 1];
    DescribeRefusal(request, status, detail, sizeof detail);
    LogNotBound(name, detail);
  }
}

}  // namespace

// ---- Entries ----------------------------------------------------------------------------------------------

BOOLEAN RiClusterEnvironment() {
  ULONG start = 0xFFFFFFFF;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  static char16_t kStart[] = u"Start";
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = kStart;
  table[0].EntryContext = &start;
  table[0].DefaultType = REG_DWORD;
  ULONG fallback = 0xFFFFFFFF;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"ClusSvc", table, nullptr, nullptr))) {
    return FALSE;
  }
  return start == 2 ? TRUE : FALSE;
}

BOOLEAN ReIsRecoveryNeeded() {
  if (RiClusterEnvironment()) return FALSE;
  bool filed = false;
  const ULONG limit = QlDiskLimit();
  for (ULONG n = 0; n < limit; ++n) {
    if (QlIsDiskQuillet(n) || QlCheckIfUnitHasMountedVolumes(n)) continue;
    DamagedDisk damaged{};
    UnitRecord* unit = RiGetDiskMetadata(n, &damaged);
    if (unit == nullptr) {
      if (damaged.Seen) KeepDamagedDisk(damaged);
      continue;
    }
    RiAddDiskMetaData(unit);
    filed = true;
  }
  if (!filed) FreeDamagedDisks();
  return filed ? TRUE : FALSE;
}

void ReAttemptPoolRecovery(PVOID control_device) {
  auto* control = static_cast<PDEVICE_OBJECT>(control_device);
  auto* ctl = static_cast<QlControlExtension*>(control->DeviceExtension);
  PKEVENT event = QlAllocateEvent(NotificationEvent, FALSE);
  while (!IsListEmpty(&gPoolsMetadataQueue)) {
    PoolRecord* pool = CONTAINING_RECORD(RemoveHeadList(&gPoolsMetadataQueue), PoolRecord, Links);
    if (event != nullptr && !IsListEmpty(&pool->Units)) RecoverPool(control, pool, event);
    RiFreePoolMembersMetadata(pool);
  }
  if (event != nullptr) QlFreeEvent(event);
  FreeDamagedDisks();
  KeSetEvent(&ctl->RecoveryEvent, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

ULONG ReGetPoolSegSizeFromDisk(ULONG disk_number) {
  UnitRecord* unit = RiGetDiskMetadata(disk_number);
  if (unit == nullptr) return 0;
  ULONG size = unit->SegmentSize;
  RiFreeUnitMetadata(unit);
  return size;
}

BOOLEAN ReDoesGuidMatch(const GUID* guid, ULONG disk_number) {
  UnitRecord* unit = RiGetDiskMetadata(disk_number);
  if (unit == nullptr) return FALSE;
  bool match = std::memcmp(ChosenHomeblock(unit) + qlhblk::kUnitGuid, guid, 16) == 0;
  RiFreeUnitMetadata(unit);
  return match ? TRUE : FALSE;
}

// ---- Re-creating a bound pool's disks ------------------------------------------------------------------------

namespace {

// The disk's partition table in *layout (freed by the caller when set); true when its first entry
// is a partition that lies within the disk.
bool ReadUsableTable(QLUCB* disk, PDRIVE_LAYOUT_INFORMATION* layout) {
  *layout = nullptr;
  NTSTATUS status = IoReadPartitionTable(disk->DeviceObject, QL_SECTOR_SIZE, FALSE, layout);
  return NT_SUCCESS(status) && (*layout)->PartitionCount == 4 &&
         (*layout)->PartitionEntry[0].PartitionType != PARTITION_ENTRY_UNUSED &&
         (*layout)->PartitionEntry[0].PartitionLength.QuadPart > 0 &&
         ULONGLONG((*layout)->PartitionEntry[0].StartingOffset.QuadPart +
                   (*layout)->PartitionEntry[0].PartitionLength.QuadPart) <= disk->Length;
}

// What sector 0 of the disk says of its partition table; a sector that cannot be read counts as
// written (it is left alone).
QlTableState TableStateOf(PDEVICE_OBJECT device) {
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, QL_SECTOR_SIZE, QL_POOL_TAG));
  if (buffer == nullptr) return QlTableWritten;
  const QlTableState state = ReadSector(device, 0, buffer) ? QlPartitionTableState(buffer) : QlTableWritten;
  ExFreePoolWithTag(buffer, QL_POOL_TAG);
  return state;
}

}  // namespace

namespace {

// A name, or a family's virtual disk or snapshot, that a disk made from an earlier entry already
// stands for: a table that no writer of this driver makes (the creations refuse both). Two disks
// for one would let a request meant for one reach the other: a deletion of a snapshot by its name
// could delete the virtual disk.
bool NamedBefore(QlPoolExtension* pool, PCSTR name, const Nte& entry) {
  bool found = false;
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  for (PLIST_ENTRY e = pool->DiskList.Flink; e != &pool->DiskList && !found; e = e->Flink) {
    const QLUCB* disk = CONTAINING_RECORD(e, QLUCB, Link);
    found = mystrcmpi(disk->Name, name) == 0 ||
            (LONG(disk->FamilyNumber) == entry.Family && disk->SnapshotNumber == entry.Snapshot);
  }
  QlReleaseSpinLock(&pool->SpinLock, saved);
  return found;
}

}  // namespace

void ReAttemptDisksRecovery(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QLNT* context = QlGetIrpContext(irp);
  auto* request = static_cast<QlMgmtRequest*>(context->MgmtRequest);
  auto* pool = static_cast<QlPoolExtension*>(context->Device1->DeviceExtension);
  CHAR served[qlpayload::kServedLettersSize + 1] = {};
  std::memcpy(served, request->payload + qlpayload::kServedLetters, qlpayload::kServedLettersSize);
  bool failed = false;
  for (LONG i = 0;; ++i) {
    Nte entry;
    bool more = false;
    KIRQL saved;
    QlAcquireSpinLock(&pool->SpinLock, &saved);
    NamTab* table = pool->Pcb != nullptr ? pool->Pcb->NameTable : nullptr;
    if (ULONG(i) < mapNamTabCount(table)) {
      more = true;
      entry = *mapNamTabEntry(table, i);
    }
    QlReleaseSpinLock(&pool->SpinLock, saved);
    if (!more) break;
    if (entry.Family < 0) continue;  // a free entry
    CHAR name[QL_NAME_SLOT] = {};
    std::memcpy(name, entry.Name, MAP_NAME_BYTES);

    QLUCB* disk = NamedBefore(pool, name, entry) ? nullptr : QlCreateAndInitializeDeviceObject(pool, &entry);
    if (disk == nullptr) {
      QlLogEntry(gQlControlDevice, QL_MSG_CANNOT_CREATE_DISK, name);
      failed = true;
      break;
    }
    disk->Pcb = pool->Pcb;
    disk->SnapshotNumber = entry.Snapshot;
    disk->FamilyNumber = ULONG(entry.Family);
    disk->PoolConfigLock = pool->PoolConfigLock;
    disk->Pool = pool;

    // The partition table on the disk decides its first partition. A disk whose table cannot be
    // read keeps its name but no partition device; the rest of the pool is not held up by it.
    PDRIVE_LAYOUT_INFORMATION layout = nullptr;
    bool usable = ReadUsableTable(disk, &layout);
    // A virtual disk whose creation stopped after its names and maps were written but before its
    // partition table (the power went between them) has the zeros that the creation put on its
    // first sectors before its names (mapCreateDisk), or the creation's boot record alone: its
    // table is written now, as the creation would have. The first sector of the partition is
    // cleared again only when the boot record shows that the creation was under way; behind a
    // sector 0 of zeros the partition keeps what it holds (someone may have cleared sector 0).
    // Any other sector 0 is left as it is.
    const QlTableState state = usable || entry.Snapshot != 0 ? QlTableWritten : TableStateOf(disk->DeviceObject);
    if (state != QlTableWritten) {
      if (layout != nullptr) ExFreePool(layout);
      layout = nullptr;
      usable = NT_SUCCESS(QlWritePartitionTableForDisk(disk, state == QlTableBootRecordOnly)) &&
               ReadUsableTable(disk, &layout);
    }
    if (usable) {
      auto* part = static_cast<QlPartitionExtension*>(disk->FirstPartition->DeviceExtension);
      part->Info = layout->PartitionEntry[0];
      part->Info.PartitionNumber = 1;
      part->Ordinal = 1;
      disk->Length = ULONGLONG(part->Info.StartingOffset.QuadPart + part->Info.PartitionLength.QuadPart);
      disk->Signature = layout->Signature;
    } else {
      QlLogEntry(gQlControlDevice, QL_MSG_DISK_IO_FAILED, name);
      if (disk->FirstPartition != nullptr) IoDeleteDevice(disk->FirstPartition);
      disk->FirstPartition = nullptr;
    }
    if (layout != nullptr) ExFreePool(layout);

    QlSetDiskOnline(disk, QL_OFFLINE);
    QlAcquireSpinLock(&pool->SpinLock, &saved);
    InsertTailList(&pool->DiskList, &disk->Link);
    QlReleaseSpinLock(&pool->SpinLock, saved);
    if (!usable) continue;

    const CHAR letter = CHAR(entry.DriveLetter & 0xFF);
    if (letter != 0 && QlCheckIfDriveInServedList(letter, served)) QlCallKELOServer(disk->DiskNumber, letter, 1);
    if (letter >= 'A' && letter <= 'Z' && ((entry.DriveLetter >> 8) & 0xFF) == 0 &&
        NT_SUCCESS(QlLinkDriveLetter(disk, letter))) {
      QlAcquireSpinLock(&pool->SpinLock, &saved);
      disk->DriveLetter = letter;
      QlSetDiskOnline(disk, QL_ONLINE);
      QlReleaseSpinLock(&pool->SpinLock, saved);
    }
  }
  if (!failed) {
    request->status = QL_SUCCESS;
    pool->OnlineState = QL_ONLINE;
  } else {
    // The pool cannot show its disks: unbind it again (the pool device goes with it).
    pool->OnlineState = QL_ONLINE;
    QlMgmtRequest unbind{};
    unbind.version = QL_MGMT_VERSION;
    unbind.operation = QlOpUnbindPool;
    std::memcpy(unbind.payload + qlpayload::kPoolName, request->payload + qlpayload::kPoolName, QL_NAME_SLOT);
    PKEVENT event = QlAllocateEvent(NotificationEvent, FALSE);
    if (event != nullptr) {
      SendToControl(gQlControlDevice, &unbind, event);
      QlFreeEvent(event);
    }
    request->status = QL_BAD_UNIT_NUMBER;
  }
  QlCompleteMgmtWithContext(irp, request, request->status);
}
