// "Root" blocks: the on-disk form of one root-map sheet.
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/maps/rootmap.h"

// Clears the whole block before the header goes in. The body step then clears again, but only past
// the header, so what metaPutHeader wrote survives.
void mapRootMapFillBlock(const RootSheet* sheet, ULONGLONG sequence, ULONGLONG committed,
                         ULONG parts, const UCHAR family_uid[16], UCHAR family_index,
                         PUCHAR block) {
  std::memset(block, 0, META_BLOCK_BYTES);
  metaPutHeader(block, META_MAGIC_ROOT, sequence, committed, parts, family_uid);
  mapRootMapFillBody(sheet, family_index, block);
}

// Leaves the header bytes alone, so a batch writer can fill a part's body without having a header
// yet.
void mapRootMapFillBody(const RootSheet* sheet, UCHAR family_index, PUCHAR block) {
  std::memset(block + sizeof(META_TX_HEADER), 0, META_BLOCK_BYTES - sizeof(META_TX_HEADER));
  // +40 reserved and +43 stay zero.
  block[ROOT_BLOCK_FAMILY_INDEX] = family_index;
  for (ULONG j = 0; j < MAP_ROOTMAP_PER_SHEET; ++j) {
    PUCHAR at = block + ROOT_BLOCK_FIRST_ENTRY + j * sizeof(Rme);
    const Rme& e = sheet->Entries[j];
    const bool used = e.Length > 0;
    // An unused entry is written as -1 in all three fields, whatever the sheet holds there.
    zhk::LePut32(at, 0, ULONG(used ? e.Segment : -1));
    zhk::LePut32(at, 4, ULONG(used ? e.Frame : -1));
    zhk::LePut32(at, 8, ULONG(used ? e.Length : -1));
  }
}

// Passing 0 for data_frames turns off the frame limit alone; the other checks still run.
ULONG mapRootMapCheckBlock(const UCHAR* block, ULONG data_frames) {
  for (ULONG j = 0; j < MAP_ROOTMAP_PER_SHEET; ++j) {
    const UCHAR* at = block + ROOT_BLOCK_FIRST_ENTRY + j * sizeof(Rme);
    const LONG segment = LONG(zhk::LeGet32(at, 0)), frame = LONG(zhk::LeGet32(at, 4)),
               length = LONG(zhk::LeGet32(at, 8));
    // Length alone marks an empty entry; its segment and frame are not looked at.
    if (length == -1) continue;
    if (length <= 0 || segment < 0 || frame < 0) return QL_STATUS_BAD_PARAMETER;
    if (LONGLONG(segment) + length > 0x7FFFFFFF) return QL_STATUS_BAD_PARAMETER;
    // Frame 90 with length 10 just fits 100 data frames; length 11 does not.
    if (data_frames != 0 && ULONGLONG(frame) + ULONG(length) > data_frames)
      return QL_STATUS_BAD_PARAMETER;
  }
  return 0;
}
