// The member block QLMB: one per storage unit of a bound pool, and its two metadata areas.
//
// A member block lives from the bind (or creation, or add) that made it to the unbind that frees
// it; the pool's member queue (QLCB::MemberQueue, through Header.Links) keeps them in ascending
// unit-number order. Member fields change only under the write lock of the pool configuration
// resource "QL$PC".
//
// Areas alternate: NextArea is the area the next homeblock update writes, OtherArea the one that
// holds the member's newest homeblock on disk (both areas of a unit laid out in this boot are
// written at its first update).
#pragma once

#include "base/types.h"
#include "snapshot_disk/core/alloc.h"
#include "snapshot_disk/space/bitmap.h"
#include "snapshot_disk/space/freemap.h"
#include "snapshot_disk/maps/segmap.h"

struct QLCB;
struct QLMB;
struct QlUnitFilterExtension;

// Member flags.
constexpr ULONG QLMB_LAID_OUT = 0x01;         // laid out by this driver (recorded in the homeblock)
constexpr ULONG QLMB_CARRIED = 0x06;          // bits 1 and 2: only carried from and to the homeblock
constexpr ULONG QLMB_HOMEBLOCK_FLAGS = 0x07;  // the bits the homeblock records
constexpr ULONG QLMB_REMOVING = 0x08;         // being removed
constexpr ULONG QLMB_NEW = 0x10;              // new, not yet committed
constexpr ULONG QLMB_WRITE_NEXT = 0x20;       // write its homeblock (next area) at the next update
constexpr ULONG QLMB_WRITE_OTHER = 0x40;      // also write its other area at the next update
constexpr ULONG QLMB_NEW_LAYOUT = QLMB_LAID_OUT | QLMB_NEW | QLMB_WRITE_NEXT | QLMB_WRITE_OTHER;
// Bit 7 and above belong to the map engine.

// One metadata area of a unit: the first sectors of its regions.
struct QL_AREA {
  ULONG Homeblock;
  ULONG Membership;
  ULONG NameTable;
  ULONG FamilyTable;
  ULONG RootMap;
  ULONG SegMap;
  QLMB* Member;    // the owning member block
  QL_AREA* Other;  // the unit's other area
};

struct QLMB {
  QL_BLOCK_HEADER Header;  // subtype QL_SUBTYPE_QLMB; Links on QLCB::MemberQueue
  ULONG Flags;             // QLMB_*
  ULONG UnitNumber;        // 1 .. 8
  ULONG HomeblockSeqNo;    // the sequence number it was last written with (or read at bind)
  UCHAR UnitGuid[16];
  ULONG DataSegments;      // the unit's frames for data (segment-map regions taken out)
  ULONG FreeDataSegments;
  QLCB* Pcb;
  QlUnitFilterExtension* Unit;
  // Region sizes in sectors, both copies of every doublet included.
  ULONG MembershipSectors;
  ULONG NameTableSectors;
  ULONG FamilyTableSectors;
  ULONG RootMapSectors;
  ULONG SegMapSectors;
  ULONG DataLength;        // sectors (from the request's device list; 0 when unknown)
  ULONG MetadataSize;      // M
  ULONG DataStart;         // M + 1
  QL_BITMAP* RootBitmap;   // one bit per root-map doublet
  QL_BITMAP* SegMapBitmap; // one bit per segment-map doublet
  QL_AREA* NextArea;
  QL_AREA* OtherArea;
  QL_AREA AreaA;
  QL_AREA AreaB;
  // The map engine's per-unit state: its free map and freed-frame bitmaps, and the view of the unit
  // the segment maps and tables use (QLCB::MapUnits[UnitNumber] points at Map while it is a member).
  FreeMap* FreeMapRoot;         // the unit's free map (Map.FreeMap points here)
  FmFreedFrames FreedFrames;
  MapUnit Map;
};

inline ULONG QlmbAreaIndex(const QLMB* member, const QL_AREA* area) {
  return area == &member->AreaA ? 0 : 1;
}

// Brings the map engine's view of a member (QLMB::Map) up to date with the member's own fields:
// unit number, unit, segment-map bitmap and region size, free map, freed-frame bitmaps, free-segment
// counter and the region starts of both areas. Call it whenever those fields change (the member is
// made, bound or laid out). The name and family table state (NextArea, NamFamFlags, NamFamSequence,
// NamFamBuffer, NamFamChosenArea) belongs to the map engine and is left alone; a new member starts
// with NextArea 0 (A) and NamFamChosenArea 0xFFFFFFFF (none).
inline void QlmbFillMapUnit(QLMB* m) {
  MapUnit& u = m->Map;
  u.UnitNumber = m->UnitNumber;
  u.Device = m->Unit;
  u.SegMapBitmap = m->SegMapBitmap;
  u.SegMapSectors = m->SegMapSectors;
  u.FreeMap = &m->FreeMapRoot;
  u.FreedFrames = &m->FreedFrames;
  u.FreeFrames = &m->FreeDataSegments;
  const QL_AREA* areas[2] = {&m->AreaA, &m->AreaB};
  for (ULONG i = 0; i < 2; ++i) {
    u.SegMapStart[i] = areas[i]->SegMap;
    u.NameTableStart[i] = areas[i]->NameTable;
    u.FamilyTableStart[i] = areas[i]->FamilyTable;
  }
}
