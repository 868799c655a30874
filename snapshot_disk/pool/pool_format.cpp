// Homeblock and membership-list images, and the request fields the pool layer reads.
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/pool/pool.h"

namespace {


// Builds the homeblock and membership-list sectors in buffers the caller supplies, and reads the
// operation, unit count and GUIDs out of the management request attached to an IRP. Numbers are
// stored through the little-endian helpers at fixed offsets, so the disk image does not depend on
// the layout of the in-memory structures. Both formatters stamp the pool's current HomeblockSeqNo,
// so a homeblock and the list written with it carry the same sequence.
void PutArea(PUCHAR p, ULONG offset, const QL_AREA& a) {
  const ULONG words[6] = {a.Homeblock, a.Membership, a.NameTable, a.FamilyTable, a.RootMap, a.SegMap};
  for (ULONG i = 0; i < 6; ++i) zhk::LePut32(p, offset + 4 * i, words[i]);
}

QlMgmtRequest* RequestOf(PIRP irp) {
  return static_cast<QlMgmtRequest*>(QlGetIrpContext(irp)->MgmtRequest);
}

}  // namespace

void poolFormatHomeblock(const QLCB* pcb, const QLMB* m, PUCHAR s) {
  // Clearing the sector first leaves the bytes after the last field zero, whatever the buffer held
  // before.
  std::memset(s, 0, 512);
  zhk::LePut32(s, qlhblk::kMagic, QL_HBLK_MAGIC);
  zhk::LePut32(s, qlhblk::kBytesUsed, QL_HBLK_BYTES_USED);
  s[qlhblk::kFormat + 0] = UCHAR(pcb->OdsMajorVersion);
  s[qlhblk::kFormat + 1] = UCHAR(pcb->OdsMinorVersion);
  s[qlhblk::kFormat + 2] = 2;
  s[qlhblk::kFormat + 3] = 2;
  zhk::LePut32(s, qlhblk::kSequence, pcb->HomeblockSeqNo);
  std::memcpy(s + qlhblk::kPoolGuid, pcb->PoolGuid, 16);
  zhk::LePut64(s, qlhblk::kCreationTime, pcb->CreationTime);
  zhk::LePut64(s, qlhblk::kUpdateTime, pcb->UpdateTime);
  // The mask keeps run-time bits off the disk: a pool created with request flags 0xFFFFFFFF stores
  // 3 here.
  zhk::LePut32(s, qlhblk::kPoolFlags, pcb->Flags & QL_POOL_FLAGS_FROM_REQUEST);
  zhk::LePut32(s, qlhblk::kMaxDisks, pcb->MaxVirtualDisks);
  zhk::LePut32(s, qlhblk::kMaxSnapshots, pcb->MaxSnapshots);
  std::memcpy(s + qlhblk::kPoolName, pcb->PoolName, 32);
  zhk::LePut32(s, qlhblk::kSegmentSize, pcb->SegmentSize);
  zhk::LePut32(s, qlhblk::kMaxUnits, pcb->MaxUnits);
  zhk::LePut32(s, qlhblk::kUnitCount, pcb->UnitCount);
  std::memcpy(s + qlhblk::kUnitGuid, m->UnitGuid, 16);
  zhk::LePut32(s, qlhblk::kUnitNumber, m->UnitNumber);
  zhk::LePut32(s, qlhblk::kMemberFlags, m->Flags & QLMB_HOMEBLOCK_FLAGS);
  const ULONG counts[5] = {m->MembershipSectors, m->NameTableSectors, m->FamilyTableSectors,
                           m->RootMapSectors, m->SegMapSectors};
  for (ULONG i = 0; i < 5; ++i) zhk::LePut32(s, qlhblk::kSectorCounts + 4 * i, counts[i]);
  zhk::LePut32(s, qlhblk::kDataStart, m->DataStart);
  PutArea(s, qlhblk::kAreaA, m->AreaA);
  PutArea(s, qlhblk::kAreaB, m->AreaB);
}

// Returns the number of sectors written, or 0 with the buffer untouched when it is too small. The
// first pass counts the members to size the list; it must skip removing members exactly as the
// fill loop does, or the sectors would not match the entries.
ULONG poolFormatMembership(const QLCB* pcb, PUCHAR sectors, ULONG bytes) {
  ULONG listed = 0;
  for (QLMB* m = poolFirstMember(const_cast<QLCB*>(pcb)); m != nullptr;
       m = poolNextMember(const_cast<QLCB*>(pcb), m)) {
    if (!(m->Flags & QLMB_REMOVING)) ++listed;
  }
  ULONG k = poolMembershipSectors(listed);
  // An empty list still takes one sector, holding a header with zero entries.
  if (k == 0) k = 1;
  if (bytes < k * 512) return 0;
  std::memset(sectors, 0, k * 512);
  ULONG index = 0;
  QLMB* m = poolFirstMember(const_cast<QLCB*>(pcb));
  for (ULONG sector = 0; sector < k; ++sector) {
    PUCHAR s = sectors + sector * 512;
    ULONG entries = 0;
    // m is not reset between sectors: when one fills up, m already points at the first member not
    // yet written, and the next sector goes on from there.
    for (; m != nullptr && entries < QL_MBER_PER_SECTOR; m = poolNextMember(const_cast<QLCB*>(pcb), m)) {
      if (m->Flags & QLMB_REMOVING) continue;
      PUCHAR e = s + QL_MBER_HEADER + QL_MBER_ENTRY * entries;
      std::memcpy(e + qlmber::kUnitGuid, m->UnitGuid, 16);
      GetSlun(m->Unit, e + qlmber::kSlun);
      zhk::LePut32(e, qlmber::kAreaAHomeblock, m->AreaA.Homeblock);
      zhk::LePut32(e, qlmber::kMetadataSize, m->MetadataSize);
      zhk::LePut32(e, qlmber::kDataStart, m->DataStart);
      zhk::LePut32(e, qlmber::kDataLength, m->DataLength);
      ++entries;
      ++index;
    }
    zhk::LePut32(s, qlmber::kMagic, QL_MBER_MAGIC);
    // Counts this sector alone: two members give 32 + 2 * 40 = 112 bytes.
    zhk::LePut32(s, qlmber::kBytesUsed, QL_MBER_HEADER + QL_MBER_ENTRY * entries);
    zhk::LePut32(s, qlmber::kSequence, pcb->HomeblockSeqNo);
    zhk::LePut32(s, qlmber::kEntries, entries);
    std::memcpy(s + qlmber::kPoolGuid, pcb->PoolGuid, 16);
  }
  return k;
}

ULONG QlGetIOCBFuncCode(PIRP irp) {
  switch (RequestOf(irp)->operation) {
    case QlOpAddUnits: return 69;
    case QlOpCreatePool: return 133;
    case QlOpDeletePool: return 8;
    case QlOpBindPool: return 5;
    case QlOpUnbindPool: return 20;
    default: return 0;
  }
}

ULONG QlGetPoolDevcnt(PIRP irp) {
  QlMgmtRequest* r = RequestOf(irp);
  if (r->operation != QlOpAddUnits && r->operation != QlOpCreatePool &&
      r->operation != QlOpBindPool) {
    return 0;
  }
  ULONG n = QlPayloadGetUlong(r->payload, qlpayload::kUnitCount);
  // The count comes from the request, so it is capped before callers use it as a loop bound or
  // size.
  return n > QL_MAX_UNITS ? QL_MAX_UNITS : n;
}

void QlFillInPoolGUID(UCHAR guid[16], PIRP irp) {
  std::memcpy(guid, RequestOf(irp)->payload + qlpayload::kPoolGuid, 16);
}

void QlFillInDeviceGUID(UCHAR guid[16], PIRP irp, ULONG index) {
  // Unit records are 40 bytes with the GUID at offset 4, so index 2 reads at kUnits + 84. The
  // index must be below the request's unit count.
  std::memcpy(guid, RequestOf(irp)->payload + qlpayload::kUnits + 40 * index + 4, 16);
}

// The value does not depend on the unit; all membership entries carry the same eight bytes.
void GetSlun(QlUnitFilterExtension*, UCHAR slun[8]) {
  zhk::LePut32(slun, 0, QL_SLUN_WORD0);
  zhk::LePut32(slun, 4, QL_SLUN_WORD1);
}
