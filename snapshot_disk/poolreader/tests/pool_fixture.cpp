/*
 * Builds the unit images of a pool in memory and can stop a transaction after a chosen number of
 * writes, as a crash would. The constructor lays out each unit and CreatePool writes the
 * homeblocks and membership lists. CreateDisk, CreateSnapshot and CopyOnWrite then change the
 * model held in the members and call Commit, which renders the model into blocks and writes them
 * as doublets. Commit moves the commit point and switches areas only when no crash was asked for,
 * so the older copies survive an interrupted transaction.
 */
#include "pool_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fixture {

namespace {

// The Put helpers store the low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
// at() throws when a field would fall outside the block.
void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v);
  b.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
// memcpy checks nothing, so the range is tested here to fail as at() does in the other helpers.
void PutBytes(std::vector<uint8_t>& b, size_t off, const uint8_t* p, size_t n) {
  if (off + n > b.size()) throw std::out_of_range("PutBytes");
  std::memcpy(b.data() + off, p, n);
}

// Gives a repeatable GUID: seed 10 starts with 55, 62, 69. Different seeds give different first
// bytes, because multiplying by the odd number 31 maps no two byte values to the same one modulo
// 256.
Bytes16 Pattern(uint8_t seed) {
  Bytes16 g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return g;
}

}  // namespace

PoolWriter::PoolWriter(int units, uint64_t unit_sectors, uint32_t segment_sectors, std::string name,
                       bool earlier_regions)
    : z_(segment_sectors), name_(std::move(name)), pool_guid_(Pattern(200)) {
  for (int u = 0; u < units; ++u) {
    Unit x;
    x.guid = Pattern(static_cast<uint8_t>(10 + u));
    x.number = static_cast<uint32_t>(u + 1);
    x.sectors = unit_sectors;
    // This is twice the sum of 64 fixed sectors and root_sectors, one such sum per area. A unit of
    // 1000 segments gives 26 * 4 + 128 = 232, which is 2 * (64 + 52).
    x.m = ((unit_sectors / z_ + 38) / 39) * 4 + 128;
    // The homeblock records m + 1 as the first data sector, so m + 1 sectors are taken off.
    x.data_length = unit_sectors - x.m - 1;
    x.k = static_cast<uint32_t>(x.data_length / z_);
    // The regions are sized and placed by the unit's capacity: all of its sectors.
    const uint64_t capacity = unit_sectors / z_;
    x.root_sectors = static_cast<uint32_t>((capacity + 38) / 39 * 2);
    // A segment-map region: a sheet of 16 blocks for every 432 entries, and one per family (earlier:
    // a block for every 27 entries, 22 more, in whole sheets).
    uint32_t seg = static_cast<uint32_t>(earlier_regions ? ((capacity + 26) / 27 + 8 + 14) / 16 * 32
                                                         : ((capacity + 431) / 432 + 8) * 32);
    // Rounded up to whole segments, because the regions take whole frames. With 1000 segments of
    // 64 sectors, seg is (3 + 8) * 32 = 352 and becomes 384, or 6 frames.
    x.seg_sectors = (seg + z_ - 1) / z_ * z_;
    // Places the two regions around the middle of the unit: in the same example the first starts
    // at frame 500 - 6 - 1 = 493 and the second at 499. The unit must be large enough for this
    // subtraction not to wrap below zero.
    x.seg_frame = static_cast<uint32_t>(capacity / 2 - x.seg_sectors / z_ - 1);
    // One flag per doublet, hence half as many flags as sectors.
    x.root_blocks.assign(x.root_sectors / 2, false);
    x.seg_blocks.assign(x.seg_sectors / 2, false);
    units_.push_back(x);
    images.emplace_back(unit_sectors * 512, 0);
  }
}

// Changes only the model, so it belongs before CreatePool: blocks already written keep the old
// GUIDs. With n = 1 the unit seeds start at 26, clear of the 10 to 25 that up to 16 units use by
// default.
void PoolWriter::SetIdentity(uint8_t n) {
  pool_guid_ = Pattern(static_cast<uint8_t>(200 + n));
  for (size_t u = 0; u < units_.size(); ++u) units_[u].guid = Pattern(static_cast<uint8_t>(10 + u + 16 * n));
}

// Gives the first sector of a region; area 1 follows area 0 directly. The widening to 64 bits
// comes before the multiplication so that the product cannot overflow 32 bits.
uint64_t PoolWriter::SegRegion(int u, int area) const {
  const Unit& x = units_[u];
  return DataStart(u) + uint64_t{x.seg_frame} * z_ + (area == 0 ? 0 : x.seg_sectors);
}

// Writes the two copies of a block in adjacent sectors. A torn write replaces the first copy alone
// and leaves the second as it was. written_ keeps one entry per place, so a later write to the
// same sector adds none.
void PoolWriter::WriteDoublet(int u, uint64_t sector, const std::vector<uint8_t>& block, const char* kind, bool tear) {
  std::vector<uint8_t>& img = images.at(u);
  if ((sector + 2) * 512 > img.size()) throw std::out_of_range("WriteDoublet");
  std::memcpy(img.data() + sector * 512, block.data(), 512);
  if (!tear) std::memcpy(img.data() + (sector + 1) * 512, block.data(), 512);
  for (const Written& w : written_) {
    if (w.unit == u && w.sector == sector) return;
  }
  written_.push_back({u, sector, kind});
}

void PoolWriter::WriteHomeblock(int u, int area, uint32_t seq) {
  const Unit& x = units_[u];
  std::vector<uint8_t> b(512, 0);
  Put32(b, 0, 0x6B6C4248);
  Put32(b, 4, 200);
  b[8] = 0;
  b[9] = 1;
  b[10] = 2;
  b[11] = 2;
  Put32(b, 12, seq);
  PutBytes(b, 16, pool_guid_.data(), 16);
  Put64(b, 32, 0x01D0000012345678ull);        // creation
  Put64(b, 40, 0x01D0000012345678ull + seq);  // this update
  Put32(b, 48, 0);
  Put32(b, 52, 8);
  Put32(b, 56, 12);
  // At most 32 bytes are copied and no terminator is added; a shorter name is followed by the
  // zeros of the fresh block.
  PutBytes(b, 60, reinterpret_cast<const uint8_t*>(name_.data()), std::min<size_t>(name_.size(), 32));
  Put32(b, 92, z_);
  Put32(b, 96, 8);
  Put32(b, 100, static_cast<uint32_t>(units_.size()));
  PutBytes(b, 104, x.guid.data(), 16);
  Put32(b, 120, x.number);
  Put32(b, 124, 1);
  const uint32_t sizes[5] = {2, 36, 24, x.root_sectors, x.seg_sectors};
  for (int i = 0; i < 5; ++i) Put32(b, 128 + 4 * i, sizes[i]);
  Put32(b, 148, static_cast<uint32_t>(x.m + 1));
  // Each homeblock records the places of both areas, whichever area it is written to. The offsets
  // add up the sizes above: 2, then 2 + 2 = 4, 4 + 36 = 40 and 40 + 24 = 64.
  for (int w = 0; w < 2; ++w) {
    uint64_t start = AreaStart(u, w);
    const uint64_t places[6] = {start, start + 2, start + 4, start + 40, start + 64, SegRegion(u, w)};
    for (int i = 0; i < 6; ++i) Put32(b, 152 + 24 * w + 4 * i, static_cast<uint32_t>(places[i]));
  }
  WriteDoublet(u, AreaStart(u, area), b, "HBlk", false);

  std::vector<uint8_t> m(512, 0);
  uint32_t n = static_cast<uint32_t>(units_.size());
  Put32(m, 0, 0x7265424D);
  Put32(m, 4, 32 + 40 * n);
  Put32(m, 8, seq);
  Put32(m, 12, n);
  PutBytes(m, 16, pool_guid_.data(), 16);
  // The block has room for 12 units, since 32 + 40 * 12 = 512; a thirteenth would make PutBytes
  // throw.
  for (uint32_t k = 0; k < n; ++k) {
    const Unit& y = units_[k];
    size_t e = 32 + 40 * k;
    PutBytes(m, e, y.guid.data(), 16);
    Put32(m, e + 16, 0x10101010);
    Put32(m, e + 20, 0x4C810000);
    Put32(m, e + 24, 1);
    Put32(m, e + 28, static_cast<uint32_t>(y.m));
    Put32(m, e + 32, static_cast<uint32_t>(y.m + 1));
    Put32(m, e + 36, static_cast<uint32_t>(y.data_length));
  }
  WriteDoublet(u, AreaStart(u, area) + 2, m, "MBer", false);
}

// Both areas start with the same sequence. No tables are written here: they first appear with a
// Commit that asks for them.
void PoolWriter::CreatePool() {
  for (size_t u = 0; u < units_.size(); ++u) {
    WriteHomeblock(static_cast<int>(u), 0, 2);
    WriteHomeblock(static_cast<int>(u), 1, 2);
  }
}

std::vector<uint8_t> PoolWriter::TxBlock(uint32_t magic, uint64_t seq, uint32_t parts, const Bytes16& uid) const {
  std::vector<uint8_t> b(512, 0);
  Put32(b, 0, magic);
  // The distance back to the commit point lets a later block prove an earlier commit. With 5
  // committed, sequence 6 records 1; if 6 is interrupted, 7 records 2 and still points to 5.
  Put16(b, 4, static_cast<uint16_t>(seq - committed_));
  Put16(b, 6, static_cast<uint16_t>(parts));
  Put64(b, 8, seq);
  PutBytes(b, 16, uid.data(), 16);
  // The part count is split: its low 16 bits stand at offset 6 and its high 16 bits here.
  Put16(b, 32, static_cast<uint16_t>(parts >> 16));
  return b;
}

std::vector<uint8_t> PoolWriter::NameBlock(uint32_t k, uint64_t seq, uint32_t parts) const {
  std::vector<uint8_t> b = TxBlock(0x746D614E, seq, parts, pool_guid_);
  Put32(b, 40, 36);
  Put32(b, 48, static_cast<uint32_t>(names_.size()));
  for (uint32_t j = 0; j < 6; ++j) {
    size_t e = 56 + 72 * j;
    // Six names fit a block, so name 8 is entry 2 of block 1. Slots past the last name are marked
    // by an all-ones family.
    size_t i = 6 * k + j;
    if (i >= names_.size()) {
      Put32(b, e + 32, 0xFFFFFFFF);
      continue;
    }
    const Name& n = names_[i];
    PutBytes(b, e, reinterpret_cast<const uint8_t*>(n.name.data()), std::min<size_t>(n.name.size(), 32));
    Put32(b, e + 32, static_cast<uint32_t>(n.family));
    Put32(b, e + 36, n.snapshot);
    Put32(b, e + 40, n.size);
    Put32(b, e + 44, 0);
    Put64(b, e + 48, n.created);
    Put64(b, e + 56, n.created);
    Put32(b, e + 64, 0);
  }
  return b;
}

std::vector<uint8_t> PoolWriter::FamilyBlock(uint32_t k, uint64_t seq, uint32_t parts) const {
  std::vector<uint8_t> b = TxBlock(0x746D6146, seq, parts, pool_guid_);
  uint32_t count = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    // The count is the highest index in use plus one, so gaps are included: families 0 and 2 give
    // 3.
    if (families_[i].in_use) count = i + 1;
  }
  Put32(b, 40, 24);
  Put32(b, 48, count);
  const Family& f = families_[k];
  // An unused family still gets a block, with its index and a marker, so the table has eight
  // blocks in each transaction.
  if (!f.in_use) {
    Put32(b, 76, 0xFFFFFFFF);
    Put32(b, 80, k);
    return b;
  }
  PutBytes(b, 56, f.uid.data(), 16);
  Put32(b, 72, f.mask);
  Put32(b, 76, 0);
  Put32(b, 80, k);
  Put16(b, 88, 16);
  Put16(b, 90, 0);
  Put16(b, 92, 0);
  Put16(b, 94, 0xFFFF);
  Put64(b, 96, 0);
  for (int i = 0; i < 16; ++i) {
    size_t e = 104 + 16 * i;
    Put64(b, e, ~0ull);
    Put16(b, e + 8, 0xFFFF);
    b[e + 10] = 255;
  }
  return b;
}

std::vector<uint8_t> PoolWriter::RootBlock(const Sheet& s, uint64_t seq, uint32_t parts) const {
  std::vector<uint8_t> b = TxBlock(0x746F6F52, seq, parts, families_[s.family].uid);
  b[42] = static_cast<uint8_t>(s.family);
  // 39 runs fill the block exactly, 44 + 12 * 39 = 512. Further runs of a sheet are not written,
  // so a disk must not have more than 39 on one unit.
  for (uint32_t j = 0; j < 39; ++j) {
    size_t e = 44 + 12 * j;
    if (j < s.runs.size()) {
      Put32(b, e, s.runs[j].first_segment);
      Put32(b, e + 4, s.runs[j].first_frame);
      Put32(b, e + 8, s.runs[j].length);
    } else {
      Put32(b, e + 8, 0xFFFFFFFF);
    }
  }
  return b;
}

std::vector<uint8_t> PoolWriter::SegmBlock(const Pagelet& p, uint64_t seq, uint32_t parts) const {
  std::vector<uint8_t> b = TxBlock(0x6D676553, seq, parts, families_[p.family].uid);
  PutBytes(b, 40, pool_guid_.data(), 16);
  Put16(b, 56, p.summary);
  b[58] = static_cast<uint8_t>(p.family);
  b[59] = 0;
  // The head belongs to the whole segment map, not to this pagelet. Only dirty pagelets are
  // rewritten, so other blocks keep the head of their own last write. A full map's -1 is stored as
  // 0xFFFFFF.
  int32_t head = -1;
  for (const SegMap& m : segmaps_) {
    if (m.unit == p.unit && m.family == p.family) head = m.head;
  }
  Put32(b, 60, static_cast<uint32_t>(head) & 0xFFFFFF);
  Put32(b, 64, p.number);
  for (uint32_t j = 0; j < 27; ++j) {
    size_t e = 72 + 16 * j;
    const Entry& x = p.entries[j];
    if (x.used) {
      Put32(b, e, static_cast<uint32_t>(x.segment));
      Put32(b, e + 4, static_cast<uint32_t>(x.frame));
      Put16(b, e + 8, x.mask);
    } else {
      // A free entry holds the unit's number and the index of the next free entry, with -1 ending
      // the chain.
      Put32(b, e, 0xFFFFFFFF);
      Put32(b, e + 4, units_[p.unit].number);
      Put32(b, e + 8, static_cast<uint32_t>(x.next));
    }
  }
  return b;
}

uint64_t PoolWriter::Commit(bool tables, Crash crash) {
  uint64_t seq = ++next_;
  // Each block records the total, so the parts are counted before the first write. The tables
  // count as 26 (18 name and 8 family blocks) however many units receive them.
  uint32_t parts = tables ? 26 : 0;
  for (const Sheet& s : sheets_) parts += s.dirty;
  for (const Pagelet& p : pagelets_) parts += p.dirty;
  int budget = crash.writes;
  // Counts doublets, not parts: on two units a budget of 26 completes the tables on the first unit
  // only. A negative budget never runs out. With 3 and tear set, two doublets are whole and the
  // third gets one copy.
  auto write = [&](int u, uint64_t sector, const std::vector<uint8_t>& block, const char* kind) {
    if (budget == 0) return false;
    WriteDoublet(u, sector, block, kind, crash.tear && budget == 1);
    if (budget > 0) --budget;
    return true;
  };
  bool all = true;
  if (tables) {
    for (size_t u = 0; u < units_.size() && all; ++u) {
      int area = units_[u].next_tables_area;
      for (uint32_t k = 0; k < 18 && all; ++k) {
        all =
            write(static_cast<int>(u), NameRegion(static_cast<int>(u), area) + 2 * k, NameBlock(k, seq, parts), "Namt");
      }
      for (uint32_t k = 0; k < 8 && all; ++k) {
        all = write(static_cast<int>(u), FamilyRegion(static_cast<int>(u), area) + 2 * k, FamilyBlock(k, seq, parts),
                    "Famt");
      }
    }
  }
  for (const Sheet& s : sheets_) {
    // Goes to the area that does not hold the last committed copy, so a rollback still finds that
    // copy.
    if (all && s.dirty) all = write(s.unit, RootRegion(s.unit, 1 - s.area) + s.block, RootBlock(s, seq, parts), "Root");
  }
  for (const Pagelet& p : pagelets_) {
    if (all && p.dirty) all = write(p.unit, SegRegion(p.unit, 1 - p.area) + p.block, SegmBlock(p, seq, parts), "Segm");
  }
  // A budget large enough for all blocks stops here too, which leaves a complete transaction in
  // doubt. Its sequence is used up, but areas and dirty flags stay, so the next Commit writes
  // these sheets and pagelets again in the same places.
  if (!all || crash.writes >= 0) return seq;  // the writer stops here, as a crashed system would
  committed_ = seq;
  if (tables) {
    for (Unit& u : units_) u.next_tables_area ^= 1;
  }
  for (Sheet& s : sheets_) {
    if (s.dirty) s.area = 1 - s.area;
    s.dirty = false;
  }
  for (Pagelet& p : pagelets_) {
    if (p.dirty) p.area = 1 - p.area;
    p.dirty = false;
  }
  return seq;
}

// Takes the lowest unused family, so one of the eight must be free. Runs on the same unit share
// one sheet, and the clock stamp in the uid tells families apart.
uint64_t PoolWriter::CreateDisk(const std::string& name, uint32_t segments, const std::vector<Run>& runs, Crash crash) {
  int family = 0;
  while (families_[family].in_use) ++family;
  Family& f = families_[family];
  f.in_use = true;
  f.mask = 1;
  uint64_t stamp = ++clock_;
  for (int i = 0; i < 8; ++i) f.uid[i] = static_cast<uint8_t>(stamp >> (8 * i));
  names_.push_back({name, family, 0, segments * z_, stamp});
  for (const Run& r : runs) {
    Sheet* sheet = nullptr;
    for (Sheet& s : sheets_) {
      if (s.unit == r.unit && s.family == family) sheet = &s;
    }
    if (!sheet) {
      Unit& x = units_[r.unit];
      uint32_t b = 0;
      while (x.root_blocks[b]) ++b;
      x.root_blocks[b] = true;
      // Flags count doublets and blocks are placed by sector, hence the doubling: flag 3 is sector
      // 6 of the region.
      sheets_.push_back({r.unit, family, 2 * b});
      sheet = &sheets_.back();
    }
    sheet->runs.push_back(r);
  }
  return Commit(true, crash);
}

// Takes the lowest free bit from 1 up, so mask 0x0B gives snapshot 2. No segment is copied, and
// the snapshot owns nothing yet.
uint64_t PoolWriter::CreateSnapshot(const std::string& name, int family, Crash crash) {
  Family& f = families_[family];
  uint32_t n = 1;
  while (f.mask & (1u << n)) ++n;
  f.mask |= 1u << n;
  names_.push_back({name, family, n, 0, ++clock_});
  return Commit(true, crash);
}

PoolWriter::SegMap& PoolWriter::DemandSegMap(int family, int unit) {
  for (SegMap& m : segmaps_) {
    if (m.family == family && m.unit == unit) return m;
  }
  SegMap m;
  m.family = family;
  m.unit = unit;
  m.head = 0;
  Unit& x = units_[unit];
  for (uint32_t k = 0; k < 16; ++k) {
    uint32_t b = 0;
    while (x.seg_blocks[b]) ++b;
    x.seg_blocks[b] = true;
    Pagelet p{unit, family, k, 2 * b};
    for (uint32_t j = 0; j < 27; ++j) {
      // Chains the 432 entries across the pagelets, not along them: 0, 27, 54 and so on to 405,
      // then 1, 28, up to 431, which ends the chain. Copies made in a row thus land in different
      // pagelets.
      int32_t next = k < 15 ? static_cast<int32_t>((k + 1) * 27 + j) : (j < 26 ? static_cast<int32_t>(j + 1) : -1);
      p.entries[j].next = next;
    }
    // Indexes are kept rather than pointers, so they stay right as pagelets_ grows.
    m.pagelets.push_back(static_cast<int>(pagelets_.size()));
    pagelets_.push_back(p);
  }
  segmaps_.push_back(m);
  return segmaps_.back();
}

uint64_t PoolWriter::CopyOnWrite(int family, uint32_t segment, int unit, uint32_t frame, Crash crash) {
  // Starts from the family's snapshots and removes those that already have a copy of this segment
  // on some unit. With mask 0x7 and an earlier copy for 0x2, 0x6 is reduced to 0x4.
  uint16_t sharers = static_cast<uint16_t>(families_[family].mask & ~1u);
  for (const Pagelet& p : pagelets_) {
    if (p.family != family) continue;
    for (const Entry& e : p.entries) {
      if (e.used && e.segment == static_cast<int32_t>(segment)) sharers &= static_cast<uint16_t>(~e.mask);
    }
  }
  // When no snapshot needs a copy, nothing is written and no sequence is used up.
  if (!sharers) return 0;
  SegMap& m = DemandSegMap(family, unit);
  int32_t index = m.head;
  if (index < 0) throw std::runtime_error("segment map full");
  // Entry 28 of the map is entry 1 of its second pagelet.
  Pagelet& p = pagelets_[m.pagelets[index / 27]];
  Entry& e = p.entries[index % 27];
  m.head = e.next;
  e.used = true;
  e.segment = static_cast<int32_t>(segment);
  e.frame = static_cast<int32_t>(frame);
  e.mask = sharers;
  p.summary |= sharers;
  p.dirty = true;
  return Commit(false, crash);
}

// Writes data straight into the image, outside any transaction; CopyOnWrite records only the
// mapping. The frame must lie below the unit's frame count, because memset checks no bounds.
void PoolWriter::FillFrame(int u, uint32_t frame, uint8_t fill) {
  uint64_t first = DataStart(u) + uint64_t{frame} * z_;
  std::memset(images.at(u).data() + first * 512, fill, uint64_t{z_} * 512);
}

}  // namespace fixture
