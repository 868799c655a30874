// Pool creation, bind and add: the lock phase, the layout of new units, the reading and choice of
// homeblocks, the finish and the staged unwind.
//
// Stages of the unwind (what the request holds when it fails):
//   1 nothing (its configuration resource could not be made)
//   2 nothing (an add could not lock the pool's resource)
//   3 its own resource, not yet share-locked: freed
//   4 its own resource share-locked: share-unlocked, freed when the unlock completes
//   5 its own resource share- and write-locked: write-unlocked, then as 4
//   6 the pool's resource write-locked (an add): write-unlocked
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/pool/pool_internal.h"
#include "snapshot_disk/core/ql_names.h"
#include "snapshot_disk/txn/region.h"

using namespace poolimpl;

namespace poolimpl {

// The slot pointer goes into the request's work area even when the allocation fails, so after a
// failed call ReleaseSlot finds null there and does nothing.
bool TakeSlot(PIRP irp, QLCB* pcb) {
  ShopLockPool(pcb);
  STSL* slot = StackSlotAlloc(pcb->Stacklet, irp);
  ShopUnlockPool(pcb);
  Ctx(irp)->Work[kWorkSlot] = ULONG_PTR(slot);
  return slot != nullptr;
}

// Clearing the work field makes a second call harmless. With no control block there is no pool
// lock to take, so the unwinds that come before one exists pass null and return at once.
void ReleaseSlot(PIRP irp, QLCB* pcb) {
  auto* slot = reinterpret_cast<STSL*>(Ctx(irp)->Work[kWorkSlot]);
  if (slot == nullptr || pcb == nullptr) return;
  ShopLockPool(pcb);
  StackSlotDealloc(slot, irp);  // pool operations exclude all I/O: nothing stalls on these slots
  ShopUnlockPool(pcb);
  Ctx(irp)->Work[kWorkSlot] = 0;
}

// Pointer and length are cleared together, so the call can be repeated: poolAddUnits frees the
// list, and a later poolBindError finds nothing left. From then on DeviceListCount returns 0.
void FreeDeviceList(PIRP irp) {
  QLNT* c = Ctx(irp);
  if (c->DeviceList != nullptr) memDeallocFunc(c->DeviceList, c->DeviceListLength);
  c->DeviceList = nullptr;
  c->DeviceListLength = 0;
}

LONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

}  // namespace poolimpl

namespace {

// poolBind dispatches on these function codes. Past the lock phase poolBindRestart tests only for
// kOpCreate and takes any other code as a bind, so a new code needs a branch in both places.
constexpr ULONG kOpAdd = 69;
constexpr ULONG kOpCreate = 133;
constexpr ULONG kOpBind = 5;

bool IsAdd(PIRP irp) { return QlGetIOCBFuncCode(irp) == kOpAdd; }

bool IsZero(const UCHAR* p, ULONG n) {
  for (ULONG i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Limits the request's own count to the entries that fit in the buffer. A request that claims 4
// units with room for 3 yields 3; callers compare that with QlGetPoolDevcnt and refuse the request
// with QL_STATUS_BAD_PARAMETER.
ULONG DeviceListCount(PIRP irp) {
  ULONG n = QlGetPoolDevcnt(irp);
  ULONG room = Ctx(irp)->DeviceList == nullptr ? 0 : Ctx(irp)->DeviceListLength / sizeof(QlDeviceListEntry);
  return n < room ? n : room;
}
QlDeviceListEntry* DeviceListEntry(PIRP irp, ULONG i) {
  return static_cast<QlDeviceListEntry*>(Ctx(irp)->DeviceList) + i;
}

// Answers the request, so a path must come here once only and must have let go of its locks and
// memory first. An add gets a mapped NT status and a success flag; a creation or bind hands its
// status on unchanged.
void Finish(PIRP irp, ULONG status) {
  if (IsAdd(irp)) {
    Req(irp)->status = status == 0 ? 0 : MapVMSToNTError(status);
    poolCompleteOperation(irp, PoolDevice(irp), status == 0 ? 1 : 0);
  } else {
    poolCompleteBind(irp, PoolDevice(irp), status);
  }
}

// The unlock's completion of stages 4 and 5: frees the request's resource and answers.
void poolBindErrorCont(PVOID, ULONG_PTR irp_value, ULONG_PTR status, ULONG) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  QLRB* resource = Resource(irp);
  // Detached from the request before it is freed, so the request does not keep a pointer to a dead
  // resource block.
  SetResource(irp, nullptr);
  Locked([&] { return cluFreeResourceBlock(resource); });
  Finish(irp, ULONG(status));
}

// Undoes a failed request in a fixed order: slot, device list, members and buffer, control block,
// then the locks that `stage` names, and last the answer. Pass null for pcb when none exists yet.
// For an add the control block belongs to the pool in service and stays.
void poolBindError(PIRP irp, QLCB* pcb, ULONG status, ULONG stage) {
  bool add = IsAdd(irp);
  // Must come before the control block can be freed below, because giving the slot back takes the
  // pool's lock through it.
  ReleaseSlot(irp, pcb);
  FreeDeviceList(irp);
  if (pcb != nullptr) {
    // Drop the new members (all of them for a creation or bind), keep the others as they were.
    QLMB* m = poolFirstMember(pcb);
    while (m != nullptr) {
      // Fetched first, because the member may be freed before the loop moves on.
      QLMB* next = poolNextMember(pcb, m);
      if (!add || (m->Flags & QLMB_NEW)) {
        // The subtraction stops at zero because a bind sets a member's DataSegments before
        // poolReBindDone adds them to the totals. With a total of 10 and a member of 25 segments,
        // 10 is taken off and the total is 0, where a plain subtraction would wrap.
        pcb->TotalSegments -= m->DataSegments < pcb->TotalSegments ? m->DataSegments : pcb->TotalSegments;
        pcb->FreeSegments -= m->FreeDataSegments < pcb->FreeSegments ? m->FreeDataSegments : pcb->FreeSegments;
        poolDeallocateQLMB(pcb, m);
      } else {
        // Takes back the mark that poolAddUnits set on the members that were there before the add.
        m->Flags &= ~(QLMB_WRITE_NEXT | QLMB_WRITE_OTHER);
      }
      m = next;
    }
    poolRecomputeUnitRange(pcb);
    if (pcb->BindBuffer != nullptr) memDeallocFunc(pcb->BindBuffer, pcb->BindBufferSize);
    pcb->BindBuffer = nullptr;
    pcb->AcceptedArea = nullptr;
    if (poolFirstMember(pcb) == nullptr && !add) {
      poolDeallocateQLCB(pcb);
      SetPcb(irp, nullptr);
    }
  }
  QLRB* resource = Resource(irp);
  // Stages 1 and 2 hold nothing and fall to the default. Stage 5 drops its write lock and then
  // goes on exactly as stage 4.
  switch (stage) {
    case 3:
      SetResource(irp, nullptr);
      Locked([&] { return cluFreeResourceBlock(resource); });
      break;
    case 5:
    case 4:
      if (stage == 5) Locked([&] { cluWriteUnlock(resource, 0); return 0u; });
      if (Locked([&] {
            return cluShareUnlock(resource, poolBindErrorCont, ULONG_PTR(irp), status);
          }) == 0) {
        // A zero result means that poolBindErrorCont will free the resource and answer. Going on
        // to Finish here would complete the request twice.
        return;
      }
      // A share-locked resource unlocks without memory; this is not reached.
      SetResource(irp, nullptr);
      Locked([&] { return cluFreeResourceBlock(resource); });
      break;
    case 6:
      Locked([&] { cluWriteUnlock(resource, 0); return 0u; });
      break;
    default:
      break;
  }
  Finish(irp, status);
}

// Holds only after the lock phase, when an add has the pool's write lock and a creation or bind
// has both locks on its own resource.
ULONG ErrorStage(PIRP irp) { return IsAdd(irp) ? 6 : 5; }

// Closes the maps that the map engine opened, then unwinds with `status` (through poolBindDone).
void CloseMapsAndFail(PIRP irp, QLCB* pcb, ULONG status) {
  // Flag and status are stored before the maps are closed, because poolBindDone reads both when
  // the close ends and then ignores the status it is given.
  Ctx(irp)->Work[kWorkFlags] |= kFlagClosing;
  Ctx(irp)->Work[kWorkSaved] = status;
  if (!IsAdd(irp)) QlPayloadPutUlong(Req(irp)->payload, qlpayload::kUnitCount, 0);
  poolMapEntries().Old(pcb, 0, irp, status);
}

void SetArea(QL_AREA* area, const MapAreaSectors& s) {
  area->Homeblock = s.Homeblock;
  area->Membership = s.Membership;
  area->NameTable = s.NameTable;
  area->FamilyTable = s.FamilyTable;
  area->RootMap = s.RootMap;
  area->SegMap = s.SegMap;
}

// Sizes each bitmap by sector pairs, rounded up: 7 sectors give 4. If the second allocation fails,
// the first stays with the member and poolDeallocateQLMB frees it. The map engine's view is
// refreshed last, since poolAllocateQLMB filled it before regions and bitmaps were known.
ULONG MakeBitmaps(QLMB* m) {
  if (bitmapAllocate((m->RootMapSectors + 1) / 2, &m->RootBitmap) != 0) return QL_STATUS_NO_MEMORY;
  if (bitmapAllocate((m->SegMapSectors + 1) / 2, &m->SegMapBitmap) != 0) return QL_STATUS_NO_MEMORY;
  QlmbFillMapUnit(m);
  return 0;
}

// poolAddUnits: lays out every unit of the request's device list as a new member.
ULONG poolAddUnits(PIRP irp, QLCB* pcb) {
  // Marks the members already in the pool, before the new ones join the queue. A creation has none
  // yet, so the loop does nothing there.
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    m->Flags |= QLMB_WRITE_NEXT;
  }
  ULONG status = 0;
  ULONG count = DeviceListCount(irp);
  if (count != QlGetPoolDevcnt(irp)) status = QL_STATUS_BAD_PARAMETER;
  for (ULONG i = 0; status == 0 && i < count; ++i) {
    const QlDeviceListEntry* e = DeviceListEntry(irp, i);
    QLMB* m = nullptr;
    // From here the member is on the pool's queue, so the breaks below free nothing themselves:
    // poolBindError finds the half-built member there and removes it.
    status = poolAllocateQLMB(pcb, e->Unit, &m);
    if (status != 0) break;
    m->HomeblockSeqNo = pcb->HomeblockSeqNo;
    m->Flags = QLMB_NEW_LAYOUT;
    QlFillInDeviceGUID(m->UnitGuid, irp, i);
    MapUnitLayout layout;
    status = regionLayoutUnit(e->MetadataSize, e->DataStart, e->DataLength, pcb->SegmentSize, &layout);
    if (status != 0) break;
    m->DataLength = e->DataLength;
    m->DataStart = e->DataStart;
    m->MetadataSize = e->MetadataSize;
    m->MembershipSectors = layout.MembershipSectors;
    m->NameTableSectors = layout.NameTableSectors;
    m->FamilyTableSectors = layout.FamilyTableSectors;
    m->RootMapSectors = layout.RootMapSectors;
    m->SegMapSectors = layout.SegMapSectors;
    SetArea(&m->AreaA, layout.AreaA);
    SetArea(&m->AreaB, layout.AreaB);
    status = MakeBitmaps(m);
    if (status != 0) break;
    // Tested before either total changes, and in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in
    // 32 bits and pass the limit.
    if (ULONGLONG(pcb->TotalSegments) + layout.DataSegments > MAP_MAX_POOL_SEGMENTS) {
      status = QL_STATUS_UNIT_TOO_LARGE;
      break;
    }
    m->DataSegments = layout.DataSegments;
    m->FreeDataSegments = layout.DataSegments;
    pcb->TotalSegments += layout.DataSegments;
    pcb->FreeSegments += layout.DataSegments;
  }
  poolRecomputeUnitRange(pcb);
  FreeDeviceList(irp);
  return status;
}

// Runs with the share and write locks held, hence stage 5 in each failure. The control block goes
// into the request as soon as it exists, and the work passes to the map engine once the units are
// laid out.
void poolCreate(PIRP irp) {
  QLCB* pcb = nullptr;
  if (poolAllocateQLCB(PoolDevice(irp), &pcb) != 0) return poolBindError(irp, nullptr, QL_STATUS_NO_MEMORY, 5);
  SetPcb(irp, pcb);
  const UCHAR* payload = Req(irp)->payload;
  // Request bits outside the mask are dropped.
  pcb->Flags = QlPayloadGetUlong(payload, qlpayload::kPoolFlags) & QL_POOL_FLAGS_FROM_REQUEST;
  pcb->OdsMajorVersion = 0;
  pcb->OdsMinorVersion = 1;
  // Segment size and homeblock sequence must be set before poolAddUnits, which divides the units
  // by the one and copies the other into each new member.
  pcb->SegmentSize = QlPayloadGetUlong(payload, qlpayload::kSegmentSize);
  pcb->HomeblockSeqNo = 1;
  // The name field keeps 32 bytes, NUL-terminated only when shorter.
  std::memset(pcb->PoolName, 0, sizeof pcb->PoolName);
  std::memcpy(pcb->PoolName, PoolExt(irp)->PoolName, strnlen(PoolExt(irp)->PoolName, sizeof pcb->PoolName));
  QlFillInPoolGUID(pcb->PoolGuid, irp);
  pcb->CreationTime = pcb->UpdateTime = Now();
  if (!TakeSlot(irp, pcb)) return poolBindError(irp, pcb, QL_STATUS_NO_MEMORY, 5);
  ULONG status = poolAddUnits(irp, pcb);
  if (status != 0) return poolBindError(irp, pcb, status, 5);
  poolMapEntries().New(pcb, 0, irp, 0);
}

// ---- Bind: reading the units ------------------------------------------------------------------------

// Copies a doublet whose one copy is all zero (a copy its read could not get) from the other one.
void RepairZeroCopy(PUCHAR doublet, ULONG half) {
  // Both halves are tested before either is copied. If both are zero or neither is, nothing
  // changes and the caller's checks decide.
  bool first_zero = IsZero(doublet, half), second_zero = IsZero(doublet + half, half);
  if (first_zero && !second_zero) std::memcpy(doublet, doublet + half, half);
  if (second_zero && !first_zero) std::memcpy(doublet + half, doublet, half);
}

// ValidHomeblockDoublet. Besides what identifies the unit and the pool, the homeblock must hold the
// fixed limits and a layout whose regions lie where this unit's are: the bind takes sizes and
// sectors from it.
bool ValidHomeblockDoublet(const QLCB* pcb, const QLMB* m, PUCHAR d) {
  RepairZeroCopy(d, 512);
  // Two copies that still differ after the repair reject the doublet, since nothing here tells
  // which one is right. The unit's other area can still be accepted.
  if (std::memcmp(d, d + 512, 512) != 0) return false;
  if (zhk::LeGet32(d, qlhblk::kMagic) != QL_HBLK_MAGIC || zhk::LeGet32(d, qlhblk::kBytesUsed) > 512) return false;
  if (d[qlhblk::kFormat] != 0 || d[qlhblk::kFormat + 2] != 2 || d[qlhblk::kFormat + 3] != 2) return false;
  // The homeblock must name the same sectors that poolReBind worked out from the device list. One
  // written for a unit of another size or layout fails here.
  if (zhk::LeGet32(d, qlhblk::kAreaA) != m->AreaA.Homeblock || zhk::LeGet32(d, qlhblk::kAreaA + 4) != m->AreaA.Membership ||
      zhk::LeGet32(d, qlhblk::kAreaB) != m->AreaB.Homeblock || zhk::LeGet32(d, qlhblk::kAreaB + 4) != m->AreaB.Membership ||
      zhk::LeGet32(d, qlhblk::kDataStart) != m->DataStart) {
    return false;
  }
  // While the pool guid is zero no identity has been taken, so the first unit accepted decides
  // which pool this is and later units must match it. Of the creation time only the low 32 bits
  // are compared.
  if (!IsZero(pcb->PoolGuid, 16) &&
      (std::memcmp(d + qlhblk::kPoolGuid, pcb->PoolGuid, 16) != 0 ||
       ULONG(zhk::LeGet64(d, qlhblk::kCreationTime)) != ULONG(pcb->CreationTime) ||
       zhk::LeGet32(d, qlhblk::kSegmentSize) != pcb->SegmentSize)) {
    return false;
  }
  ULONG unit_count = zhk::LeGet32(d, qlhblk::kUnitCount), unit = zhk::LeGet32(d, qlhblk::kUnitNumber);
  ULONG segment = zhk::LeGet32(d, qlhblk::kSegmentSize);
  // The limits must equal the ones this code is built with. A zero segment size is refused because
  // AcceptMembership divides by it.
  if (zhk::LeGet32(d, qlhblk::kMaxUnits) != MAP_MAX_UNITS || zhk::LeGet32(d, qlhblk::kMaxDisks) != MAP_MAX_FAMILIES ||
      zhk::LeGet32(d, qlhblk::kMaxSnapshots) != MAP_MAX_SNAPSHOTS || unit_count < 1 ||
      unit_count > MAP_MAX_UNITS || unit < 1 || unit > MAP_MAX_UNITS || segment == 0) {
    return false;
  }
  ULONG counts[5];
  for (ULONG i = 0; i < 5; ++i) counts[i] = zhk::LeGet32(d, qlhblk::kSectorCounts + 4 * i);
  // Each of the two areas has its own segment map inside the data range, so one map may take at
  // most half of it. This also keeps 2 * SegMapSectors in AcceptMembership within DataLength.
  if (counts[0] != MAP_MBER_SECTORS || counts[1] != MAP_NAMT_SECTORS || counts[2] != MAP_FAMT_SECTORS ||
      counts[3] > m->MetadataSize / 2 || counts[4] > m->DataLength / 2) {
    return false;
  }
  // The first regions lie at fixed distances from the area's start; the segment map may lie
  // anywhere in the data range. With data at 1000 for 5000 sectors and a map of 100, starts from
  // 1000 to 5900 pass. The sum is 64-bit so that a huge start cannot wrap into range.
  for (ULONG a = 0; a < 2; ++a) {
    ULONG base = a == 0 ? qlhblk::kAreaA : qlhblk::kAreaB;
    ULONG start = zhk::LeGet32(d, base);
    ULONG seg = zhk::LeGet32(d, base + 20);
    if (zhk::LeGet32(d, base + 8) != start + MAP_AREA_NAMT || zhk::LeGet32(d, base + 12) != start + MAP_AREA_FAMT ||
        zhk::LeGet32(d, base + 16) != start + MAP_AREA_ROOT || seg < m->DataStart ||
        ULONGLONG(seg) + counts[4] > ULONGLONG(m->DataStart) + m->DataLength) {
      return false;
    }
  }
  return true;
}

// ValidMembershipDoublet, against the accepted homeblock `hb`.
bool ValidMembershipDoublet(const UCHAR* hb, PUCHAR d, ULONG length) {
  ULONG unit_count = zhk::LeGet32(hb, qlhblk::kUnitCount);
  // Only a list that fits in one sector is accepted, stored as a doublet of 1024 bytes.
  if (poolMembershipSectors(unit_count) != 1 || length != 1024) return false;
  RepairZeroCopy(d, 512);
  if (std::memcmp(d, d + 512, 512) != 0) return false;
  ULONG entries = zhk::LeGet32(d, qlmber::kEntries);
  // The same sequence and pool guid tie the list to this homeblock, so a list left from a
  // different update is refused. The entry count must also equal the homeblock's unit count.
  return zhk::LeGet32(d, qlmber::kMagic) == QL_MBER_MAGIC && entries <= QL_MBER_PER_SECTOR &&
         zhk::LeGet32(d, qlmber::kBytesUsed) >= QL_MBER_ENTRY * entries + QL_MBER_HEADER &&
         zhk::LeGet32(d, qlmber::kSequence) == zhk::LeGet32(hb, qlhblk::kSequence) &&
         std::memcmp(d + qlmber::kPoolGuid, hb + qlhblk::kPoolGuid, 16) == 0 && entries == unit_count;
}

// Reads six consecutive 32-bit sectors. ValidHomeblockDoublet checks the same offsets, so the two
// must change together.
void TakeArea(QL_AREA* area, const UCHAR* hb, ULONG offset) {
  area->Homeblock = zhk::LeGet32(hb, offset);
  area->Membership = zhk::LeGet32(hb, offset + 4);
  area->NameTable = zhk::LeGet32(hb, offset + 8);
  area->FamilyTable = zhk::LeGet32(hb, offset + 12);
  area->RootMap = zhk::LeGet32(hb, offset + 16);
  area->SegMap = zhk::LeGet32(hb, offset + 20);
}

// A valid membership list of the accepted area: the member, and perhaps the pool, take the
// homeblock's values.
void AcceptMembership(QLCB* pcb, QL_AREA* area, const UCHAR* mber) {
  QLMB* m = area->Member;
  const UCHAR* hb = pcb->BindBuffer;
  ULONG sequence = zhk::LeGet32(hb, qlhblk::kSequence);
  // Strictly newer wins, whichever area is read first. If area A holds sequence 7 and B holds 8, B
  // replaces A's values; with 8 in A and 7 in B, the second is skipped.
  if (sequence > m->HomeblockSeqNo) {
    ULONG segment = zhk::LeGet32(hb, qlhblk::kSegmentSize);
    m->Flags = (m->Flags & ~QLMB_HOMEBLOCK_FLAGS) | (zhk::LeGet32(hb, qlhblk::kMemberFlags) & QLMB_HOMEBLOCK_FLAGS);
    // The number can change here while the member keeps its place in the queue and its old
    // MapUnits slot. SortQLMBQueue puts both right once the reads are done.
    m->UnitNumber = zhk::LeGet32(hb, qlhblk::kUnitNumber);
    m->HomeblockSeqNo = sequence;
    std::memcpy(m->UnitGuid, hb + qlhblk::kUnitGuid, 16);
    m->MembershipSectors = zhk::LeGet32(hb, qlhblk::kSectorCounts);
    m->NameTableSectors = zhk::LeGet32(hb, qlhblk::kSectorCounts + 4);
    m->FamilyTableSectors = zhk::LeGet32(hb, qlhblk::kSectorCounts + 8);
    m->RootMapSectors = zhk::LeGet32(hb, qlhblk::kSectorCounts + 12);
    m->SegMapSectors = zhk::LeGet32(hb, qlhblk::kSectorCounts + 16);
    m->DataStart = zhk::LeGet32(hb, qlhblk::kDataStart);
    TakeArea(&m->AreaA, hb, qlhblk::kAreaA);
    TakeArea(&m->AreaB, hb, qlhblk::kAreaB);
    // The segment maps of both areas come out of the data range, rounded up to whole segments.
    // With DataLength 10000, segment size 256 and 300 map sectors, capacity is 39, the maps take
    // (600 + 255) / 256 = 3, and 36 data segments remain.
    ULONG capacity = m->DataLength / segment;
    ULONG regions = (2 * m->SegMapSectors + segment - 1) / segment;
    m->DataSegments = capacity > regions ? capacity - regions : 0;
    // The roles follow the area with the newer metadata: accepting A makes B the NextArea, and
    // accepting B makes A the NextArea.
    m->NextArea = area->Other;
    m->OtherArea = area;
  }
  // A separate test from the member's: the pool follows the highest sequence over all units. If
  // units at 5 and 7 are read, each member takes its own values but the pool ends with those of 7.
  if (sequence > pcb->HomeblockSeqNo) {
    pcb->Flags = (pcb->Flags & ~QL_POOL_FLAGS_FROM_REQUEST) |
                 (zhk::LeGet32(hb, qlhblk::kPoolFlags) & QL_POOL_FLAGS_FROM_REQUEST);
    pcb->OdsMajorVersion = hb[qlhblk::kFormat];
    pcb->OdsMinorVersion = hb[qlhblk::kFormat + 1];
    pcb->CreationTime = zhk::LeGet64(hb, qlhblk::kCreationTime);
    pcb->UpdateTime = zhk::LeGet64(hb, qlhblk::kUpdateTime);
    pcb->SegmentSize = zhk::LeGet32(hb, qlhblk::kSegmentSize);
    pcb->HomeblockSeqNo = sequence;
    pcb->MaxUnits = zhk::LeGet32(hb, qlhblk::kMaxUnits);
    pcb->MaxVirtualDisks = zhk::LeGet32(hb, qlhblk::kMaxDisks);
    pcb->MaxSnapshots = zhk::LeGet32(hb, qlhblk::kMaxSnapshots);
    std::memcpy(pcb->PoolName, hb + qlhblk::kPoolName, 32);
    std::memcpy(pcb->PoolGuid, hb + qlhblk::kPoolGuid, 16);
    // The list goes behind the first sector, which the next accepted homeblock overwrites.
    // poolReBindDone looks for it there.
    std::memcpy(pcb->BindBuffer + 512, mber, 512);
  }
}

// CheckHomeblock: the done callback of every read of a bind. Reads complete one at a time.
void CheckHomeblock(SHOPLIST* list, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP irp) {
  auto* area = static_cast<QL_AREA*>(entry->Data);
  QLCB* pcb = list->Pcb;
  // Both reads of an area carry the same pointer, so the start sector tells them apart.
  // AcceptMembership does not disturb this, since validation required the homeblock's sectors to
  // equal the ones in use.
  bool homeblock = entry->StartSector == area->Homeblock;
  ULONG length = 0;
  PUCHAR data = NT_SUCCESS(status) ? ShopRequestData(irp, &length) : nullptr;
  // A short transfer counts as a failed read, so the checks see whole doublets only.
  bool read = data != nullptr && entry->BytesDone == entry->Length && length >= entry->Length;
  UCHAR copy[1024];
  if (homeblock) {
    if (!read || pcb->AcceptedArea != nullptr || entry->Length != sizeof copy) return;
    // The checks run on a copy because RepairZeroCopy may write into it.
    std::memcpy(copy, data, sizeof copy);
    if (ValidHomeblockDoublet(pcb, area->Member, copy)) {
      std::memcpy(pcb->BindBuffer, copy, 512);
      // Tells the membership read that follows that its homeblock is in BindBuffer. If the
      // homeblock was refused this stays null and that membership read is ignored.
      pcb->AcceptedArea = area;
    }
    return;
  }
  if (read && pcb->AcceptedArea == area && entry->Length == sizeof copy) {
    std::memcpy(copy, data, sizeof copy);
    if (ValidMembershipDoublet(pcb->BindBuffer, copy, entry->Length)) AcceptMembership(pcb, area, copy);
  }
  // Cleared whether or not the list was good; otherwise the next area's homeblock would be
  // skipped.
  pcb->AcceptedArea = nullptr;
}

// poolReBindDone, the list callback: every read is done. A failure frees the pool control block
// (the shop layer is done with it by then).
void poolReBindDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS) {
  auto irp = static_cast<PIRP>(data);
  QLCB* pcb = Pcb(irp);
  ULONG units = QlGetPoolDevcnt(irp);
  ULONG k = poolMembershipSectors(units);
  ULONG status = 0, found = 0;
  // One bit for each position, so position 2 is bit value 4. The queue must not be reordered while
  // this is in use, which is why sorting waits until the matching is over.
  ULONG matched = 0;  // by position in the member queue
  bool zero_guid = false;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    if (IsZero(m->UnitGuid, 16)) {
      // No homeblock of this pool was accepted on the unit: its metadata is damaged, or another
      // pool's.
      if (!zero_guid) QlNoteBindFault(irp, m->Unit, QL_STATUS_BAD_MEMBERSHIP);
      zero_guid = true;
    }
  }
  for (ULONG s = 0; status == 0 && s < k; ++s) {
    const UCHAR* sector = pcb->BindBuffer + 512 * (s + 1);
    // poolReBind zeroes the buffer and only AcceptMembership puts a list in it, so a bind for
    // which no list was accepted ends here.
    if (zhk::LeGet32(sector, qlmber::kMagic) != QL_MBER_MAGIC) {
      status = QL_STATUS_BAD_MEMBERSHIP;
      break;
    }
    ULONG entries = zhk::LeGet32(sector, qlmber::kEntries);
    if (entries > QL_MBER_PER_SECTOR) entries = QL_MBER_PER_SECTOR;
    for (ULONG i = 0; status == 0 && i < entries; ++i) {
      const UCHAR* e = sector + QL_MBER_HEADER + QL_MBER_ENTRY * i;
      ULONG position = 0;
      QLMB* m = poolFirstMember(pcb);
      for (; m != nullptr; m = poolNextMember(pcb, m), ++position) {
        if (!IsZero(m->UnitGuid, 16) && std::memcmp(m->UnitGuid, e + qlmber::kUnitGuid, 16) == 0) break;
      }
      if (m == nullptr) {
        // If some unit gave no usable homeblock, the missing entry may be that very unit, so the
        // metadata is blamed and not the choice of units.
        status = zero_guid ? QL_STATUS_BAD_MEMBERSHIP : QL_STATUS_NOT_A_MEMBER;
        break;
      }
      if (matched & (1u << position)) {  // listed twice
        status = QL_STATUS_BAD_MEMBERSHIP;
        break;
      }
      matched |= 1u << position;
      // Only units that the list names are counted into the pool's totals.
      m->FreeDataSegments = m->DataSegments;
      pcb->TotalSegments += m->DataSegments;
      pcb->FreeSegments += m->DataSegments;
      // This unit missed at least one update: with the pool at 7 and the unit at 5 it is marked,
      // while a unit at 7 is not.
      if (m->HomeblockSeqNo < pcb->HomeblockSeqNo) m->Flags |= QLMB_WRITE_NEXT;
      status = MakeBitmaps(m);
      ++found;
    }
  }
  if (status == 0 && found < units) {
    // A unit the pool's membership list does not name: one of another pool, or one that left it.
    ULONG position = 0;
    for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m), ++position) {
      if (!(matched & (1u << position))) {
        QlNoteBindFault(irp, m->Unit, QL_STATUS_MEMBERS_MISSING);
        break;
      }
    }
    status = QL_STATUS_MEMBERS_MISSING;
  }
  if (status != 0) return poolBindError(irp, pcb, status, 5);
  SortQLMBQueue(pcb);
  poolRecomputeUnitRange(pcb);
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) QlmbFillMapUnit(m);
  poolMapEntries().Bind(irp, pcb);
}

// Queues the reads and returns. CheckHomeblock then judges each read as it ends, and
// poolReBindDone carries on after the last one.
void poolReBind(PIRP irp) {
  ULONG units = DeviceListCount(irp);
  if (units != QlGetPoolDevcnt(irp)) return poolBindError(irp, nullptr, QL_STATUS_BAD_PARAMETER, 5);
  ULONG k = poolMembershipSectors(units);
  QLCB* pcb = nullptr;
  if (poolAllocateQLCB(PoolDevice(irp), &pcb) != 0) return poolBindError(irp, nullptr, QL_STATUS_NO_MEMORY, 5);
  SetPcb(irp, pcb);
  if (!TakeSlot(irp, pcb)) return poolBindError(irp, pcb, QL_STATUS_NO_MEMORY, 5);
  PVOID buffer = nullptr;
  // One sector for the accepted homeblock, then k for the membership list.
  if (memAllocFunc((k + 1) * 512, &buffer, &pcb->BindBufferSize) != 0) {
    return poolBindError(irp, pcb, QL_STATUS_NO_MEMORY, 5);
  }
  pcb->BindBuffer = static_cast<PUCHAR>(buffer);
  std::memset(pcb->BindBuffer, 0, (k + 1) * 512);
  // Indexed by shop type: CheckHomeblock must stand at the position of SHOP_META_READ, the only
  // type inserted below.
  static const ShopDoneCallback done[SHOP_TYPE_COUNT] = {nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, CheckHomeblock, nullptr, nullptr};
  // Two areas with two reads each make four entries per unit, so 3 units use indexes 0 to 11.
  SHOPLIST* list = shoplistCreate(nullptr, pcb, 4 * units, 1, 0, poolReBindDone, irp, nullptr, done);
  if (list == nullptr) return poolBindError(irp, pcb, QL_STATUS_NO_MEMORY, 5);
  LONG index = 0;
  for (ULONG i = 0; i < units; ++i) {
    const QlDeviceListEntry* e = DeviceListEntry(irp, i);
    QLMB* m = nullptr;
    ULONG status = poolAllocateQLMB(pcb, e->Unit, &m);
    if (status != 0) {
      // The list has not been dispatched and poolBindError does not know of it, so it is deleted
      // here.
      shoplistDelete(list);
      return poolBindError(irp, pcb, status, 5);
    }
    m->Flags = QLMB_NEW;
    m->DataLength = e->DataLength;
    m->DataStart = e->DataStart;
    m->MetadataSize = e->MetadataSize;
    // Area B starts just past the middle of the metadata: 2048 sectors put it at 1025. Only
    // homeblock and membership sectors are set here; the other regions come from the accepted
    // homeblock.
    ULONG b = e->MetadataSize / 2 + 1;
    m->AreaA.Homeblock = MAP_AREA_A_START + MAP_AREA_HBLK;
    m->AreaA.Membership = MAP_AREA_A_START + MAP_AREA_MBER;
    m->AreaB.Homeblock = b + MAP_AREA_HBLK;
    m->AreaB.Membership = b + MAP_AREA_MBER;
    QL_AREA* areas[2] = {&m->AreaA, &m->AreaB};
    for (QL_AREA* area : areas) {
      // Each entry names the one before it as its predecessor, and the first gets -1. The chain
      // puts an area's homeblock before its membership list, which the AcceptedArea handover in
      // CheckHomeblock depends on.
      shoplistInsert(list, ULONG(index), SHOP_META_READ, index - 1, -1, nullptr, 0, area->Homeblock, 1024,
                     e->Unit, area, nullptr);
      ++index;
      shoplistInsert(list, ULONG(index), SHOP_META_READ, index - 1, -1, nullptr, 0, area->Membership,
                     k * 1024, e->Unit, area, nullptr);
      ++index;
    }
  }
  FreeDeviceList(irp);
  ShopLockPool(pcb);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(pcb);
}

// ---- Add ----------------------------------------------------------------------------------------------

void poolAdd(PIRP irp) {
  QLCB* pcb = PoolExt(irp)->Pcb;
  SetPcb(irp, pcb);
  if (pcb == nullptr || pcb->UnitCount == 0) return poolBindError(irp, pcb, QL_STATUS_NO_UNITS, 6);
  // With 14 members and a limit of 16, adding 2 passes and adding 3 is refused before anything is
  // allocated.
  if (pcb->UnitCount + QlGetPoolDevcnt(irp) > pcb->MaxUnits) {
    return poolBindError(irp, pcb, QL_STATUS_TOO_MANY_UNITS, 6);
  }
  if (!TakeSlot(irp, pcb)) return poolBindError(irp, pcb, QL_STATUS_NO_MEMORY, 6);
  ULONG status = poolAddUnits(irp, pcb);
  if (status != 0) return poolBindError(irp, pcb, status, 6);
  poolMapEntries().Add(pcb, 0, irp, 0);
}

// Two nonzero statuses also count as a granted lock, so a plain test against zero would unwind a
// request that may go on.
bool LockFailed(ULONG status) {
  return status != 0 && status != QL_LOCK_CONVERT_BUSY && status != QL_LOCK_STATUS_ACCEPTED;
}

// State 0 is the direct call from poolBind and asks for the write lock; state 1 is that lock's
// completion. Until it is granted the add holds nothing, hence stage 2.
void poolAddRestart(PVOID, ULONG_PTR irp_value, ULONG_PTR state, ULONG status) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  if (state == 0) {
    QLRB* resource = PoolExt(irp)->PoolConfigLock;
    SetResource(irp, resource);
    if (resource == nullptr) return poolBindError(irp, nullptr, QL_STATUS_NO_POOL, 2);
    ULONG s = Locked([&] { return cluWriteLock(resource, poolAddRestart, irp_value, 1); });
    if (s != 0) return poolBindError(irp, nullptr, s, 2);
    return;
  }
  if (LockFailed(status)) return poolBindError(irp, nullptr, status, 2);
  poolAdd(irp);
}

// poolBindRestart: the lock phase of a creation or bind.
void poolBindRestart(PVOID, ULONG_PTR irp_value, ULONG_PTR state, ULONG status) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  // The status belongs to the lock asked for in the state before: in state 1 the share lock failed
  // and nothing is held (3), in state 2 the write lock failed and the share lock must go back (4).
  if (state != 0 && LockFailed(status)) return poolBindError(irp, nullptr, status, state == 1 ? 3 : 4);
  switch (state) {
    case 0: {
      // One byte longer than the length passed to the conversion, so the terminator fits even when
      // the name fills it.
      CHAR name[QL_DEVNAM_LENGTH + 1] = {};
      ULONG length = 0;
      ioc_std$cvt_devnam(QL_DEVNAM_LENGTH, name, 0, PoolDevice(irp), &length);
      name[length] = 0;
      QLRB* resource = nullptr;
      Locked([&] {
        resource = cluInitResourceBlock(PoolDevice(irp), nullptr, "QL$PC", name, nullptr);
        return 0u;
      });
      if (resource == nullptr) return poolBindError(irp, nullptr, QL_STATUS_NO_MEMORY, 1);
      SetResource(irp, resource);
      ULONG s = Locked([&] { return cluShareLock(resource, poolBindRestart, irp_value, 1); });
      if (s != 0) return poolBindError(irp, nullptr, s, 3);
      return;
    }
    case 1: {
      QLRB* resource = Resource(irp);
      ULONG s = Locked([&] { return cluWriteLock(resource, poolBindRestart, irp_value, 2); });
      if (s != 0) return poolBindError(irp, nullptr, s, 4);
      return;
    }
    default:
      if (QlGetIOCBFuncCode(irp) == kOpCreate) return poolCreate(irp);
      return poolReBind(irp);
  }
}

// poolBindComplete: the homeblocks are written (or not).
void poolBindComplete(PIRP irp, QLCB* pcb, PVOID, ULONG status) {
  // The maps are open by now, so they must be closed before the unwind frees the members they
  // refer to.
  if (status != 0) return CloseMapsAndFail(irp, pcb, status);
  if (pcb->BindBuffer != nullptr) memDeallocFunc(pcb->BindBuffer, pcb->BindBufferSize);
  pcb->BindBuffer = nullptr;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    m->Flags &= ~(QLMB_NEW | QLMB_WRITE_NEXT | QLMB_WRITE_OTHER);
  }
  ReleaseSlot(irp, pcb);
  QLRB* resource = Resource(irp);
  bool add = IsAdd(irp);
  if (!add) {
    QlPoolExtension* pool = PoolExt(irp);
    KIRQL saved;
    // Lock resource and control block are set under one hold of the spin lock, so code that takes
    // it sees both or neither.
    QlAcquireSpinLock(&pool->SpinLock, &saved);
    pool->PoolConfigLock = resource;
    pool->Pcb = pcb;
    QlReleaseSpinLock(&pool->SpinLock, saved);
  }
  SetResource(irp, nullptr);
  SetPcb(irp, nullptr);
  // Only the write lock is dropped. The share lock of a creation or bind stays with the pool, and
  // poolAddRestart later asks for its write lock on this same resource.
  Locked([&] { cluWriteUnlock(resource, 0); return 0u; });
  Finish(irp, 0);
}

}  // namespace

// Starts the lock phase and returns; the rest runs from completions. After the locks come
// poolCreate, poolReBind or poolAdd, then the map engine, then poolBindDone, which writes the
// homeblocks, and poolBindComplete, which makes the pool visible and answers.
void poolBind(PIRP irp) {
  // A closing flag left in the work area would make poolBindDone take a successful map start for
  // the end of a failed one.
  Ctx(irp)->Work[kWorkFlags] = 0;
  switch (QlGetIOCBFuncCode(irp)) {
    case kOpCreate:
    case kOpBind:
      return poolBindRestart(PoolDevice(irp), ULONG_PTR(irp), 0, 0);
    case kOpAdd:
      return poolAddRestart(PoolDevice(irp), ULONG_PTR(irp), 0, 0);
    default:
      // No lock or control block is held yet, so the device list is all there is to free.
      FreeDeviceList(irp);
      poolCompleteBind(irp, PoolDevice(irp), QL_STATUS_BAD_BIND_REQUEST);
  }
}

void poolBindDone(PIRP irp, QLCB* pcb, ULONG status) {
  if (Ctx(irp)->Work[kWorkFlags] & kFlagClosing) {
    // The maps are closed after a failed homeblock update: unwind with that failure.
    Ctx(irp)->Work[kWorkFlags] &= ~kFlagClosing;
    return poolBindError(irp, pcb, ULONG(Ctx(irp)->Work[kWorkSaved]), ErrorStage(irp));
  }
  // Here the map engine itself reports the failure, so the unwind starts directly, without the
  // closing step that a failed homeblock update needs.
  if (status != 0) return poolBindError(irp, pcb, status, ErrorStage(irp));
  ULONG s = UpdateHomeblock(irp, pcb, poolBindComplete, nullptr);
  if (s != 0) CloseMapsAndFail(irp, pcb, s);
}
