// "Root" blocks: the on-disk form of one root-map sheet.
#include <cstring>

#include "snapshot_disk/rootmap.h"

namespace {

// Copies through memcpy because a byte pointer carries no alignment guarantee; the value keeps the
// machine's own byte order.
void PutLong(PUCHAR at, LONG value) { std::memcpy(at, &value, sizeof value); }

LONG GetLong(const UCHAR* at) {
  LONG value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

void mapRootMapFillBlock(const RootSheet* sheet, ULONGLONG sequence, ULONGLONG committed,
                         ULONG parts, const UCHAR family_uid[16], UCHAR family_index,
                         PUCHAR block) {
  std::memset(block, 0, META_BLOCK_BYTES);
  metaPutHeader(block, META_MAGIC_ROOT, sequence, committed, parts, family_uid);
  mapRootMapFillBody(sheet, family_index, block);
}

// Rewrites everything after the header and leaves the header bytes alone, so a header already in
// the block survives.
void mapRootMapFillBody(const RootSheet* sheet, UCHAR family_index, PUCHAR block) {
  std::memset(block + sizeof(META_TX_HEADER), 0, META_BLOCK_BYTES - sizeof(META_TX_HEADER));
  // +40 reserved and +43 stay zero.
  block[ROOT_BLOCK_FAMILY_INDEX] = family_index;
  for (ULONG j = 0; j < MAP_ROOTMAP_PER_SHEET; ++j) {
    PUCHAR at = block + ROOT_BLOCK_FIRST_ENTRY + j * sizeof(Rme);
    const Rme& e = sheet->Entries[j];
    // A length of 0 or less becomes -1 in all three fields, since mapRootMapCheckBlock accepts
    // only -1 as empty and refuses 0.
    if (e.Length <= 0) {
      PutLong(at, -1);
      PutLong(at + 4, -1);
      PutLong(at + 8, -1);
    } else {
      PutLong(at, e.Segment);
      PutLong(at + 4, e.Frame);
      PutLong(at + 8, e.Length);
    }
  }
}

ULONG mapRootMapCheckBlock(const UCHAR* block, ULONG data_frames) {
  for (ULONG j = 0; j < MAP_ROOTMAP_PER_SHEET; ++j) {
    const UCHAR* at = block + ROOT_BLOCK_FIRST_ENTRY + j * sizeof(Rme);
    const LONG segment = GetLong(at), frame = GetLong(at + 4), length = GetLong(at + 8);
    if (length == -1) continue;
    if (length <= 0 || segment < 0 || frame < 0) return QL_STATUS_BAD_PARAMETER;
    // Summed in 64 bits: segment 0x7FFFFFFF with length 1 would overflow a LONG, and is refused
    // here.
    if (LONGLONG(segment) + length > 0x7FFFFFFF) return QL_STATUS_BAD_PARAMETER;
    // A data_frames of 0 skips this bound. With 100 frames, frame 90 and length 10 pass; frame 91
    // is refused.
    if (data_frames != 0 && ULONGLONG(frame) + ULONG(length) > data_frames)
      return QL_STATUS_BAD_PARAMETER;
  }
  return 0;
}
