/*
 * Decodes the 512-byte metadata blocks of a pool unit from little-endian bytes into structures and
 * judges their fields. The block decoders read through a Decoder, whose `ok_` flag the reads
 * share: once it is false, reads answer zero and no notes are added, so a run of reads can be
 * tested once at its end. Checks decide whether a block is accepted, while notes record oddities
 * in a block that may still be accepted. Name, family, root and segment blocks begin with one
 * common header, decoded first. ExamineDoublet picks the usable half of a two-sector copy without
 * decoding it.
 */
#include "poolreader/block_codec.h"

#include <cstring>

namespace qlpr {

namespace {

std::string Hex(uint64_t v) {
  // The longest text is 0x, sixteen digits and the NUL, 19 bytes.
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string Num(uint64_t v) { return std::to_string(v); }

// Callers append the value, so their field text ends in a space: slot 3 with "family " and 9 gives
// "slot 3 family 9".
std::string Entry(const char* what, size_t i, const char* field) {
  return std::string(what) + " " + std::to_string(i) + " " + field;
}

bool DecodeTxHeader(Decoder& d, uint32_t magic, TxHeader* h) {
  h->magic = d.U32(txh::kMagic, "magic");
  // A wrong magic ends the decoding here, because the other offsets mean nothing in a block of
  // another kind.
  if (!d.Check(h->magic == magic, "magic", [&] { return Hex(h->magic) + ", expected " + Hex(magic); })) return false;
  h->distance = d.U16(txh::kDistance, "distance");
  uint32_t low = d.U16(txh::kPartsLow, "part count");
  h->sequence = d.U64(txh::kSequence, "sequence");
  for (size_t i = 0; i < 16; ++i) h->uid[i] = d.U8(txh::kUid + i, "uid");
  uint32_t high = d.U16(txh::kPartsHigh, "part count");
  // The count is stored as two separate 16-bit halves: low 2 and high 1 make 0x10002, or 65538
  // parts.
  h->parts = low | (high << 16);
  d.ExpectZero(txh::kZero34, 6, "bytes 34-39");
  d.Check(h->sequence != 0, "sequence", "0");
  // Keeps sequence minus distance from going below zero: 3 and 3 pass, distance 5 at sequence 3 is
  // refused.
  d.Check(h->distance <= h->sequence, "distance",
          [&] { return Num(h->distance) + " exceeds the sequence " + Num(h->sequence); });
  d.Check(h->parts != 0, "part count", "0");
  return d.ok();
}

}  // namespace

bool Decoder::Room(size_t offset, size_t length, const char* field) {
  // Compares by subtraction because offset plus length could wrap; the first test keeps the
  // subtraction itself from wrapping. In 512 bytes, four bytes at 508 fit, but at 510 only two are
  // left.
  if (offset <= size_ && length <= size_ - offset) return true;
  Check(false, field, "past the end of the block");
  return false;
}

uint8_t Decoder::U8(size_t offset, const char* field) {
  if (!ok_ || !Room(offset, 1, field)) return 0;
  return data_[offset];
}

uint16_t Decoder::U16(size_t offset, const char* field) {
  if (!ok_ || !Room(offset, 2, field)) return 0;
  return static_cast<uint16_t>(data_[offset] | (data_[offset + 1] << 8));
}

uint32_t Decoder::U32(size_t offset, const char* field) {
  if (!ok_ || !Room(offset, 4, field)) return 0;
  uint32_t v = 0;
  // Starts with the highest byte, so the bytes 78 56 34 12 give 0x12345678 whatever the host's
  // byte order or the field's alignment.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[offset + i];
  return v;
}

uint64_t Decoder::U64(size_t offset, const char* field) {
  if (!ok_ || !Room(offset, 8, field)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[offset + i];
  return v;
}

GUID Decoder::Guid(size_t offset, const char* field) {
  GUID g{};
  // Room for all 16 bytes is tested first, so the partial reads below cannot run out midway; a
  // refused read gives the all-zero GUID.
  if (!ok_ || !Room(offset, 16, field)) return g;
  // The first three fields are little-endian numbers and the last eight bytes are taken as they
  // stand: bytes 00 01 02 03 give a Data1 of 0x03020100.
  g.Data1 = U32(offset, field);
  g.Data2 = U16(offset + 4, field);
  g.Data3 = U16(offset + 6, field);
  std::memcpy(g.Data4, data_ + offset + 8, 8);
  return g;
}

std::string Decoder::Text(size_t offset, size_t length, const char* field) {
  if (!ok_ || !Room(offset, length, field)) return {};
  // The text ends at the first NUL or at the field's end, so a name that fills its field needs no
  // terminator.
  size_t n = 0;
  while (n < length && data_[offset + n] != 0) ++n;
  std::string text(reinterpret_cast<const char*>(data_ + offset), n);
  // Leftover bytes after the NUL only earn a note. A six-byte field holding GOLD, NUL, X still
  // yields GOLD.
  if (n < length && !IsAllZero(data_ + offset + n, length - n)) {
    notes_.push_back({field, "bytes after the terminating NUL are not zero"});
  }
  return text;
}

void Decoder::Note(const char* field, const std::string& detail) {
  // After a failure the fields read are made-up zeros, so remarks about them would mislead.
  if (ok_) notes_.push_back({field, detail});
}

// Has two outcomes: a range outside the block goes to Check as a failure, while nonzero bytes
// inside it are only noted and leave the block acceptable.
void Decoder::ExpectZero(size_t offset, size_t length, const char* field) {
  if (!ok_ || !Room(offset, length, field)) return;
  if (!IsAllZero(data_ + offset, length)) notes_.push_back({field, "not zero"});
}

bool IsAllZero(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// `copy` must hold two whole sectors, and `*half` points into it, so it is good only as long as
// that buffer. Two zeroed halves count as equal, so kEqual alone does not mean that there is a
// block.
DoubletShape ExamineDoublet(const uint8_t* copy, const uint8_t** half) {
  const uint8_t* first = copy;
  const uint8_t* second = copy + kSectorBytes;
  if (std::memcmp(first, second, kSectorBytes) == 0) {
    *half = first;
    return DoubletShape::kEqual;
  }
  // Reached only when the halves differ, so at most one of them is zero. If neither is, both hold
  // data that disagree and no half can be chosen.
  bool first_zero = IsAllZero(first, kSectorBytes);
  bool second_zero = IsAllZero(second, kSectorBytes);
  if (second_zero && !first_zero) {
    *half = first;
    return DoubletShape::kFirstHalf;
  }
  if (first_zero && !second_zero) {
    *half = second;
    return DoubletShape::kSecondHalf;
  }
  *half = nullptr;
  return DoubletShape::kTorn;
}

const char* MagicName(uint32_t magic) {
  switch (magic) {
    case kMagicHBlk:
      return "HBlk";
    case kMagicMBer:
      return "MBer";
    case kMagicRoot:
      return "Root";
    case kMagicSegm:
      return "Segm";
    case kMagicNamt:
      return "Namt";
    case kMagicFamt:
      return "Famt";
    default:
      return "?";
  }
}

GUID GuidFromBytes(const std::array<uint8_t, 16>& bytes) {
  // Going through Decoder gives the same field order as GUIDs read from blocks, so the two can be
  // compared.
  Decoder d(bytes.data(), bytes.size());
  return d.Guid(0, "uid");
}

// Works in stages: read everything, check ranges, check the layout built on those ranges, then add
// notes. Each stage relies on the one before it. On failure `h` keeps what was read so far, so it
// may be used only when the answer is true.
bool DecodeHomeblock(Decoder& d, Homeblock* h) {
  uint32_t magic = d.U32(hblk::kMagic, "magic");
  if (!d.Check(magic == kMagicHBlk, "magic", [&] { return Hex(magic) + ", expected " + Hex(kMagicHBlk); }))
    return false;
  h->bytes_used = d.U32(hblk::kBytesUsed, "bytes used");
  d.Check(h->bytes_used <= kSectorBytes, "bytes used", [&] { return Num(h->bytes_used) + " exceeds a sector"; });
  for (size_t i = 0; i < 4; ++i) h->format[i] = d.U8(hblk::kFormat + i, "format");
  d.Check(h->format[0] == 0 && h->format[2] == 2 && h->format[3] == 2, "format",
          "bytes " + Num(h->format[0]) + "." + Num(h->format[1]) + "." + Num(h->format[2]) + "." + Num(h->format[3]) +
              ", expected 0.1.2.2");
  h->sequence = d.U32(hblk::kSequence, "sequence");
  h->pool_guid = d.Guid(hblk::kPoolGuid, "pool GUID");
  h->creation_time = d.U64(hblk::kCreationTime, "creation time");
  h->update_time = d.U64(hblk::kUpdateTime, "update time");
  h->pool_flags = d.U32(hblk::kPoolFlags, "pool flags");
  h->max_disks = d.U32(hblk::kMaxDisks, "maximum virtual disks");
  h->max_snapshots = d.U32(hblk::kMaxSnapshots, "maximum snapshots");
  h->pool_name = d.Text(hblk::kPoolName, kNameBytes, "pool name");
  h->segment_sectors = d.U32(hblk::kSegmentSize, "segment size");
  h->max_units = d.U32(hblk::kMaxUnits, "maximum units");
  h->unit_count = d.U32(hblk::kUnitCount, "unit count");
  h->unit_guid = d.Guid(hblk::kUnitGuid, "unit GUID");
  h->unit_number = d.U32(hblk::kUnitNumber, "unit number");
  h->member_flags = d.U32(hblk::kMemberFlags, "member flags");
  // The order must match region_sectors, since the index picks both the value and the name it is
  // reported under.
  static const char* kRegionNames[5] = {"membership sectors", "name-table sectors", "family-table sectors",
                                        "root-map sectors", "segment-map sectors"};
  for (size_t i = 0; i < 5; ++i) h->region_sectors[i] = d.U32(hblk::kRegionSectors + 4 * i, kRegionNames[i]);
  h->data_start = d.U32(hblk::kDataStart, "data start");
  static const char* kAreaA[6] = {"area A homeblock sector",  "area A membership sector",
                                  "area A name-table sector", "area A family-table sector",
                                  "area A root-map sector",   "area A segment-map sector"};
  static const char* kAreaB[6] = {"area B homeblock sector",  "area B membership sector",
                                  "area B name-table sector", "area B family-table sector",
                                  "area B root-map sector",   "area B segment-map sector"};
  for (size_t i = 0; i < 6; ++i) h->area_a[i] = d.U32(hblk::kAreaA + 4 * i, kAreaA[i]);
  for (size_t i = 0; i < 6; ++i) h->area_b[i] = d.U32(hblk::kAreaB + 4 * i, kAreaB[i]);
  // Stops a block with failed reads before its zero fields are judged as if they were real values.
  if (!d.ok()) return false;

  // Odd sizes are refused even within the limits: 16 passes the parity test, 17 does not.
  d.Check(h->segment_sectors >= kMinSegmentSectors && h->segment_sectors <= kMaxSegmentSectors &&
              (h->segment_sectors & 1) == 0,
          "segment size", [&] { return Num(h->segment_sectors) + " sectors"; });
  d.Check(h->unit_count >= 1 && h->unit_count <= kMaxUnits, "unit count", [&] { return Num(h->unit_count); });
  d.Check(h->unit_number >= 1 && h->unit_number <= kMaxUnits, "unit number", [&] { return Num(h->unit_number); });
  d.Check(h->region_sectors[0] == kMembershipSectors, kRegionNames[0], [&] { return Num(h->region_sectors[0]); });
  d.Check(h->region_sectors[1] == kNameTableSectors, kRegionNames[1], [&] { return Num(h->region_sectors[1]); });
  d.Check(h->region_sectors[2] == kFamilyTableSectors, kRegionNames[2], [&] { return Num(h->region_sectors[2]); });
  d.Check(h->region_sectors[3] >= 2 && h->region_sectors[3] % 2 == 0, kRegionNames[3],
          [&] { return Num(h->region_sectors[3]); });
  // The zero test must stay before the remainder: a bad segment size above does not return, so
  // this line can still be reached with zero. With segments of 16 sectors, 48 passes and 40 does
  // not.
  d.Check(h->region_sectors[4] >= 2 && h->segment_sectors != 0 && h->region_sectors[4] % h->segment_sectors == 0,
          kRegionNames[4], [&] { return Num(h->region_sectors[4]); });
  // Area A sits at sector 1, area B at M / 2 + 1; the data space starts at M + 1.
  const uint32_t offsets[5] = {kAreaHomeblock, kAreaMembership, kAreaNameTable, kAreaFamilyTable, kAreaRootMaps};
  // Covers five of the six places. The sixth, the segment map, lies in the data space and is
  // checked against `data_start` further down.
  for (size_t i = 0; i < 5; ++i) {
    d.Check(h->area_a[i] == 1 + offsets[i], kAreaA[i],
            [&] { return Num(h->area_a[i]) + ", expected " + Num(1 + offsets[i]); });
  }
  // Area B must begin beyond the start of area A's root maps. This also keeps the homeblock sector
  // above zero, which the subtraction for `half` needs.
  d.Check(h->area_b[0] > 1 + kAreaRootMaps, kAreaB[0], [&] { return Num(h->area_b[0]); });
  for (size_t i = 1; i < 5 && d.ok(); ++i) {
    // Added in 64 bits so that a huge homeblock sector cannot wrap round to a plausible value.
    uint64_t want = uint64_t{h->area_b[0]} + offsets[i];
    d.Check(h->area_b[i] == want, kAreaB[i], [&] { return Num(h->area_b[i]) + ", expected " + Num(want); });
  }
  if (!d.ok()) return false;
  // An area B homeblock at sector 101 gives a half of 100, so the data must start at sector 201.
  uint64_t half = h->area_b[0] - 1;  // M / 2
  d.Check(uint64_t{h->data_start} == 2 * half + 1, "data start",
          [&] { return Num(h->data_start) + ", expected " + Num(2 * half + 1); });
  // The root maps come last of the five offsets and have no fixed size, so they are what can
  // outgrow an area.
  d.Check(kAreaRootMaps + uint64_t{h->region_sectors[3]} <= half, kRegionNames[3],
          [&] { return Num(h->region_sectors[3]) + " do not fit in an area of " + Num(half); });
  // With data from sector 201 and segments of 16, sectors 201, 217 and 233 are frame starts and
  // 210 is not. The first comparison keeps the unsigned subtraction from wrapping, and the return
  // above rules out a zero divisor.
  d.Check(h->area_a[5] >= h->data_start && (h->area_a[5] - h->data_start) % h->segment_sectors == 0, kAreaA[5],
          [&] { return Num(h->area_a[5]) + " is not a frame of the data space"; });
  // The two segment maps lie back to back: one at 217 with 48 sectors puts the other at 265.
  d.Check(uint64_t{h->area_b[5]} == uint64_t{h->area_a[5]} + h->region_sectors[4], kAreaB[5],
          [&] { return Num(h->area_b[5]) + ", expected " + Num(uint64_t{h->area_a[5]} + h->region_sectors[4]); });
  if (!d.ok()) return false;

  // From here on the layout is accepted, and unexpected values are only noted. Pool flags of 5,
  // for example, are noted for bit 2.
  if (h->bytes_used != hblk::kUsedBytes) d.Note("bytes used", Num(h->bytes_used) + ", expected 200");
  if (h->format[1] != 1) d.Note("minor version", Num(h->format[1]) + ", expected 1");
  if (h->pool_flags & ~3u) d.Note("pool flags", Hex(h->pool_flags) + " has bits beyond 0 and 1");
  if (h->max_disks != kMaxFamilies) d.Note("maximum virtual disks", Num(h->max_disks) + ", expected 8");
  if (h->max_snapshots != kMaxSnapshots) d.Note("maximum snapshots", Num(h->max_snapshots) + ", expected 12");
  if (h->max_units != kMaxUnits) d.Note("maximum units", Num(h->max_units) + ", expected 8");
  if (h->member_flags & ~7u) d.Note("member flags", Hex(h->member_flags) + " has bits beyond 0 to 2");
  d.ExpectZero(hblk::kUsedBytes, kSectorBytes - hblk::kUsedBytes, "bytes 200-511");
  return d.ok();
}

bool DecodeMembership(Decoder& d, Membership* m) {
  uint32_t magic = d.U32(mber::kMagic, "magic");
  if (!d.Check(magic == kMagicMBer, "magic", [&] { return Hex(magic) + ", expected " + Hex(kMagicMBer); }))
    return false;
  m->bytes_used = d.U32(mber::kBytesUsed, "bytes used");
  m->sequence = d.U32(mber::kSequence, "sequence");
  m->entry_count = d.U32(mber::kEntries, "entries");
  m->pool_guid = d.Guid(mber::kPoolGuid, "pool GUID");
  // Returns at once because the count sets both the size needed and the offsets read in the loop.
  if (!d.Check(m->entry_count <= mber::kMaxEntries, "entries", [&] { return Num(m->entry_count) + " exceeds 12"; }))
    return false;
  uint64_t needed = mber::kFirstEntry + uint64_t{mber::kEntryBytes} * m->entry_count;
  // Too small a size is refused; one larger than needed but within the sector passes here and is
  // noted after the loop.
  d.Check(m->bytes_used >= needed && m->bytes_used <= kSectorBytes, "bytes used",
          [&] { return Num(m->bytes_used) + " for " + Num(m->entry_count) + " entries"; });
  for (uint32_t k = 0; k < m->entry_count && d.ok(); ++k) {
    size_t e = mber::kFirstEntry + k * mber::kEntryBytes;
    MembershipEntry x;
    x.unit_guid = d.Guid(e + mber::kUnitGuid, "entry unit GUID");
    x.slot_id[0] = d.U32(e + mber::kSlotId, "entry slot identifier");
    x.slot_id[1] = d.U32(e + mber::kSlotId + 4, "entry slot identifier");
    x.area_a_homeblock = d.U32(e + mber::kAreaAHomeblock, "entry area A homeblock");
    x.metadata_sectors = d.U32(e + mber::kMetadataSize, "entry metadata size");
    x.data_start = d.U32(e + mber::kDataStart, "entry data start");
    x.data_length = d.U32(e + mber::kDataLength, "entry data length");
    if (x.slot_id[0] != mber::kSlotWord0 || x.slot_id[1] != mber::kSlotWord1) {
      d.Note("entry slot identifier", "entry " + Num(k) + ": " + Hex(x.slot_id[0]) + " " + Hex(x.slot_id[1]));
    }
    // Entries are appended, so `m` must come in with an empty list or the old entries stay in
    // front.
    m->entries.push_back(x);
  }
  if (!d.ok()) return false;
  if (m->bytes_used != needed) d.Note("bytes used", Num(m->bytes_used) + ", expected " + Num(needed));
  d.ExpectZero(static_cast<size_t>(needed), kSectorBytes - static_cast<size_t>(needed), "bytes after the entries");
  return d.ok();
}

bool DecodeNameBlock(Decoder& d, NameBlock* b) {
  if (!DecodeTxHeader(d, kMagicNamt, &b->header)) return false;
  b->region_sectors = d.U32(namt::kRegionSectors, "name-table sectors");
  d.ExpectZero(namt::kZero44, 4, "bytes 44-47");
  b->entry_count = d.U32(namt::kEntryCount, "entry count");
  d.ExpectZero(namt::kZero52, 4, "bytes 52-55");
  d.Check(b->region_sectors == kNameTableSectors, "name-table sectors", [&] { return Num(b->region_sectors); });
  // The count is for the whole name table, so the limit is all blocks times the slots in each, not
  // this block's slots alone.
  d.Check(b->entry_count <= kNameBlocks * kNamesPerBlock, "entry count", [&] { return Num(b->entry_count); });
  for (size_t j = 0; j < kNamesPerBlock && d.ok(); ++j) {
    size_t e = namt::kFirstEntry + j * namt::kEntryBytes;
    NameSlot& s = b->slots[j];
    s.family = d.I32(e + namt::kFamily, "entry family");
    // Only the family is set for such a slot. Its other fields keep what the caller's structure
    // held, and its remaining bytes are not looked at.
    if (s.family == -1) continue;  // a slot past the end of the table
    s.name = d.Text(e + namt::kName, kNameBytes, "entry name");
    s.snapshot = d.U32(e + namt::kSnapshot, "entry snapshot");
    s.size = d.U32(e + namt::kSize, "entry size");
    s.flags = d.U32(e + namt::kFlags, "entry flags");
    s.creation_time = d.U64(e + namt::kCreationTime, "entry creation time");
    s.second_time = d.U64(e + namt::kSecondTime, "entry second time");
    s.drive_letter = d.U32(e + namt::kDriveLetter, "entry drive letter");
    // The sign is tested before the cast, which would otherwise turn a negative family into a
    // large number.
    d.Check(s.family >= 0 && static_cast<uint32_t>(s.family) < kMaxFamilies, "entry family",
            [&] { return Entry("slot", j, "family ") + std::to_string(s.family); });
    d.Check(s.snapshot <= kMaxSnapshots, "entry snapshot",
            [&] { return Entry("slot", j, "snapshot ") + Num(s.snapshot); });
    d.Check(!s.name.empty(), "entry name", [&] { return Entry("slot", j, "name is empty"); });
    if (s.flags & ~1u) d.Note("entry flags", Entry("slot", j, "flags ") + Hex(s.flags));
    uint32_t letter = s.drive_letter;
    // Zero passes silently. Anything but 0x41 to 0x5A is noted, such as 0x141, whose low byte
    // alone would look like an A.
    if (letter != 0 && (letter > 0xFF || letter < 'A' || letter > 'Z')) {
      d.Note("entry drive letter", Entry("slot", j, "letter ") + Hex(letter));
    }
    d.ExpectZero(e + namt::kZero68, 4, "entry bytes 68-71");
  }
  d.ExpectZero(namt::kZeroTail, kSectorBytes - namt::kZeroTail, "bytes 488-511");
  return d.ok();
}

bool DecodeFamilyBlock(Decoder& d, FamilyBlock* b) {
  if (!DecodeTxHeader(d, kMagicFamt, &b->header)) return false;
  b->region_sectors = d.U32(famt::kRegionSectors, "family-table sectors");
  d.ExpectZero(famt::kZero44, 4, "bytes 44-47");
  b->family_count = d.U32(famt::kFamilyCount, "family count");
  d.ExpectZero(famt::kZero52, 4, "bytes 52-55");
  for (size_t i = 0; i < 16; ++i) b->family_uid[i] = d.U8(famt::kFamilyUid + i, "family UID");
  b->snapshot_mask = d.U32(famt::kSnapshotMask, "snapshot mask");
  b->in_use = d.U32(famt::kInUse, "in-use word");
  b->family_index = d.U32(famt::kFamilyIndex, "family index");
  d.ExpectZero(famt::kZero84, 4, "bytes 84-87");
  d.Check(b->region_sectors == kFamilyTableSectors, "family-table sectors", [&] { return Num(b->region_sectors); });
  d.Check(b->family_count <= kMaxFamilies, "family count", [&] { return Num(b->family_count); });
  d.Check(b->in_use == 0 || b->in_use == 0xFFFFFFFF, "in-use word", [&] { return Hex(b->in_use); });
  d.Check(b->family_index < kFamilyBlockPlaces, "family index", [&] { return Num(b->family_index); });
  // The in-use word must be known to hold one of its two values before it decides how the rest of
  // the block is read.
  if (!d.ok()) return false;
  // A free family returns early with `epoch` untouched, so callers must look at InUse() before
  // using it. Leftover data in the free fields is noted, not refused.
  if (!b->InUse()) {
    // A free family carries only its in-use word and index.
    d.ExpectZero(famt::kFamilyUid, famt::kFamilyIndex - famt::kFamilyUid - 4, "free family fields");
    d.ExpectZero(famt::kEpochSize, kSectorBytes - famt::kEpochSize, "free family epoch table");
    return d.ok();
  }
  // With a maximum of 12 snapshots the limit is 0x2000, so bits 0 to 12 may be set: 0x1FFF passes
  // and 0x2000 is refused.
  d.Check(b->snapshot_mask < (2u << kMaxSnapshots), "snapshot mask", [&] { return Hex(b->snapshot_mask); });
  EpochTable& t = b->epoch;
  t.size = d.U16(famt::kEpochSize, "epoch size");
  t.head = d.U16(famt::kEpochHead, "epoch head");
  t.tail = d.U16(famt::kEpochTail, "epoch tail");
  t.reserved = d.U16(famt::kEpochReserved, "epoch reserved word");
  t.base_sequence = d.U64(famt::kEpochBase, "epoch base sequence");
  d.Check(t.size == famt::kEpochSlots, "epoch size", [&] { return Num(t.size); });
  // Head and tail are slot indexes, each checked on its own; neither has to be the smaller.
  d.Check(t.head < famt::kEpochSlots, "epoch head", [&] { return Num(t.head); });
  d.Check(t.tail < famt::kEpochSlots, "epoch tail", [&] { return Num(t.tail); });
  if (t.reserved != 0xFFFF) d.Note("epoch reserved word", Hex(t.reserved) + ", expected 0xFFFF");
  for (size_t i = 0; i < famt::kEpochSlots && d.ok(); ++i) {
    size_t e = famt::kEpochEntries + i * famt::kEpochEntryBytes;
    EpochEntry& x = t.entries[i];
    x.sequence = d.U64(e + famt::kEpeSequence, "epoch entry sequence");
    x.bits = d.U16(e + famt::kEpeBits, "epoch entry bits");
    x.kind = d.U8(e + famt::kEpeKind, "epoch entry kind");
    d.Check(x.kind == famt::kEpeCreate || x.kind == famt::kEpeDelete || x.kind == famt::kEpeEmpty, "epoch entry kind",
            [&] { return Entry("entry", i, "kind ") + Num(x.kind); });
    if (x.kind == famt::kEpeCreate) {
      // The low byte is the source and the high byte the new snapshot: 0x0302 creates 3 from 2.
      // The source may be 0, the created one may not.
      uint32_t source = x.bits & 0xFF, created = x.bits >> 8;
      d.Check(source <= kMaxSnapshots && created >= 1 && created <= kMaxSnapshots, "epoch entry bits",
              [&] { return Entry("entry", i, "creates ") + Num(created) + " from " + Num(source); });
    } else if (x.kind == famt::kEpeDelete) {
      // Here the same word is a mask with one bit for each snapshot: 0x000A deletes 1 and 3. Bit 0
      // must be clear, so 0x000B is refused.
      d.Check((x.bits & 1) == 0 && x.bits < (2u << kMaxSnapshots), "epoch entry bits",
              [&] { return Entry("entry", i, "deletes ") + Hex(x.bits); });
    }
    d.ExpectZero(e + famt::kEpeZero, 5, "epoch entry bytes 11-15");
  }
  d.ExpectZero(famt::kZeroTail, kSectorBytes - famt::kZeroTail, "bytes 360-511");
  return d.ok();
}

bool DecodeRootBlock(Decoder& d, RootBlock* b) {
  if (!DecodeTxHeader(d, kMagicRoot, &b->header)) return false;
  b->family_index = d.U8(root::kFamilyIndex, "family index");
  d.ExpectZero(root::kZero43, 1, "byte 43");
  d.Check(b->family_index < kMaxFamilies, "family index", [&] { return Num(b->family_index); });
  for (size_t j = 0; j < root::kEntries && d.ok(); ++j) {
    size_t e = root::kFirstEntry + j * root::kEntryBytes;
    RootEntry& r = b->entries[j];
    r.first_segment = d.I32(e, "entry first segment");
    r.first_frame = d.I32(e + 4, "entry first frame");
    r.length = d.I32(e + 8, "entry length");
    // Marks an unused entry, whose segment and frame are not judged. Later entries are still read,
    // so unused ones may lie between used ones.
    if (r.length == -1) continue;
    // A zero length is refused, as are negative numbers, which is why the fields are read as
    // signed.
    d.Check(r.length > 0 && r.first_segment >= 0 && r.first_frame >= 0, "entry", [&] {
      return Entry("entry", j, "segment ") + std::to_string(r.first_segment) + " frame " +
             std::to_string(r.first_frame) + " length " + std::to_string(r.length);
    });
  }
  return d.ok();
}

// Entries come in two layouts over the same 16 bytes, told apart by the segment number. Users must
// test `used` first, because the fields of the other layout are not set.
bool DecodeSegmBlock(Decoder& d, SegmBlock* b) {
  if (!DecodeTxHeader(d, kMagicSegm, &b->header)) return false;
  b->pool_guid = d.Guid(segm::kPoolGuid, "pool GUID");
  b->summary_mask = d.U16(segm::kSummaryMask, "summary mask");
  b->family_index = d.U8(segm::kFamilyIndex, "family index");
  b->lock_group = d.U8(segm::kLockGroup, "lock group");
  uint32_t head = d.U32(segm::kFreeHead, "free-list head");
  uint32_t pagelet = d.U32(segm::kPagelet, "pagelet number");
  d.ExpectZero(segm::kZero68, 4, "bytes 68-71");
  d.Check(b->family_index < kMaxFamilies, "family index", [&] { return Num(b->family_index); });
  // Only 24 bits carry the index: 0x00000005 passes and 0x01000005 is refused, although the
  // masking below would make both 5.
  d.Check((head >> 24) == 0, "free-list head", [&] { return Hex(head); });
  d.Check((pagelet >> 24) == 0, "pagelet number", [&] { return Hex(pagelet); });
  if (b->lock_group > 1) d.Note("lock group", Num(b->lock_group) + ", a family has groups 0 and 1");
  b->free_head = head & 0xFFFFFF;
  b->pagelet = pagelet & 0xFFFFFF;
  for (size_t j = 0; j < segm::kEntries && d.ok(); ++j) {
    size_t e = segm::kFirstEntry + j * segm::kEntryBytes;
    SegEntry& x = b->entries[j];
    int32_t segment = d.I32(e + segm::kSegment, "entry segment");
    if (segment == -1) {
      x.used = false;
      x.unit = d.I32(e + segm::kFrameOrUnit, "entry unit");
      // The link to the next free entry takes four bytes, so a free entry's zero bytes begin at
      // 12; the used layout has a two-byte mask here and its zeros begin at 10.
      x.next = d.I32(e + segm::kMaskOrNext, "entry next free");
      d.Check(x.unit >= -1 && x.unit <= static_cast<int32_t>(kMaxUnits), "entry unit",
              [&] { return Entry("entry", j, "unit ") + std::to_string(x.unit); });
      // -1 is allowed as a link, but kNoIndex itself is not.
      d.Check(x.next >= -1 && x.next < static_cast<int32_t>(segm::kNoIndex), "entry next free",
              [&] { return Entry("entry", j, "next ") + std::to_string(x.next); });
      d.ExpectZero(e + 12, 4, "free entry bytes 12-15");
    } else {
      x.used = true;
      x.segment = segment;
      x.frame = d.I32(e + segm::kFrameOrUnit, "entry frame");
      x.mask = d.U16(e + segm::kMaskOrNext, "entry share mask");
      d.Check(segment >= 0 && segment < static_cast<int32_t>(segm::kNoIndex), "entry segment",
              [&] { return Entry("entry", j, "segment ") + std::to_string(segment); });
      // Unlike the segment above, the frame may equal kNoIndex; making the two limits alike would
      // change which blocks are accepted.
      d.Check(x.frame >= 0 && x.frame <= static_cast<int32_t>(segm::kNoIndex), "entry frame",
              [&] { return Entry("entry", j, "frame ") + std::to_string(x.frame); });
      d.ExpectZero(e + 10, 6, "used entry bytes 10-15");
    }
  }
  d.ExpectZero(segm::kZeroTail, kSectorBytes - segm::kZeroTail, "bytes 504-511");
  return d.ok();
}

}  // namespace qlpr
