/*
 * Decodes the metadata of a storage pool from a set of unit images and then serves reads of its
 * virtual disks and snapshots. Metadata is kept in two areas per unit, with two adjacent copies of
 * each block, so most of the work is deciding which copy stands after an interrupted write. Open
 * makes one Decoding pass in a fixed order: homeblocks give the pool's identity and places, the
 * tables give the families by which map blocks are judged, transactions are then settled, and the
 * state is built from the surviving copies. Problems become findings in PoolState while decoding
 * goes on. ReadObject works from that finished state, translating segments through PoolState::Map
 * and reading the unit sources.
 */
#include "poolreader/pool_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace qlpr {

// ---- Sources ---------------------------------------------------------------------------------------------

namespace {

// Owns the descriptor from construction on and closes it in the destructor. The sector count is
// fixed when the image is opened and bounds later reads.
class FileSource : public UnitSource {
 public:
  FileSource(std::string path, int fd, uint64_t sectors) : path_(std::move(path)), fd_(fd), sectors_(sectors) {}
  ~FileSource() override { close(fd_); }
  std::string Name() const override { return path_; }
  uint64_t Sectors() const override { return sectors_; }
  bool Read(uint64_t sector, uint32_t count, uint8_t* out) const override {
    // Comparing count with what is left avoids adding sector and count, which could overflow. With
    // 100 sectors, a read of 3 at sector 98 is refused because 3 is more than the 2 remaining.
    if (sector > sectors_ || count > sectors_ - sector) return false;
    uint64_t want = uint64_t{count} * kSectorBytes;
    uint64_t done = 0;
    // pread may deliver less than asked, so the loop goes on from the byte reached. It passes its
    // own offset and leaves the descriptor's file position alone, which is why a const method can
    // use it.
    while (done < want) {
      ssize_t n = pread(fd_, out + done, want - done, static_cast<off_t>(sector * kSectorBytes + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the sector count recorded at opening. That fails like an
      // I/O error, and out may already be partly filled.
      if (n <= 0) return false;
      done += static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  std::string path_;
  int fd_;
  uint64_t sectors_;
};

// Borrows the vector, which must outlive the source. The size is asked anew on each call, and a
// trailing piece shorter than a sector is not reachable.
class BytesSource : public UnitSource {
 public:
  BytesSource(std::string name, const std::vector<uint8_t>* bytes) : name_(std::move(name)), bytes_(bytes) {}
  std::string Name() const override { return name_; }
  uint64_t Sectors() const override { return bytes_->size() / kSectorBytes; }
  bool Read(uint64_t sector, uint32_t count, uint8_t* out) const override {
    uint64_t sectors = Sectors();
    if (sector > sectors || count > sectors - sector) return false;
    std::memcpy(out, bytes_->data() + sector * kSectorBytes, uint64_t{count} * kSectorBytes);
    return true;
  }

 private:
  std::string name_;
  const std::vector<uint8_t>* bytes_;
};

}  // namespace

// On success the returned source takes over the descriptor; on failure the result is null and
// error holds the reason. Dividing the byte size by the sector size drops an incomplete last
// sector.
std::unique_ptr<UnitSource> OpenImageFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // The type tests run only when fstat succeeded, since they need a filled st_mode.
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    *error = path + ": not a regular file or block device";
    close(fd);
    return nullptr;
  }
  uint64_t bytes = static_cast<uint64_t>(st.st_size);
  // st_size does not give the capacity of a block device, so its end is found by seeking. The
  // moved file position does no harm because FileSource reads with pread. A failed seek yields a
  // size of 0.
  if (S_ISBLK(st.st_mode)) {
    off_t end = lseek(fd, 0, SEEK_END);
    bytes = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  return std::make_unique<FileSource>(path, fd, bytes / kSectorBytes);
}

std::unique_ptr<UnitSource> MemorySource(std::string name, const std::vector<uint8_t>* bytes) {
  return std::make_unique<BytesSource>(std::move(name), bytes);
}

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kNotice:
      return "notice";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  return "?";
}

const char* TxOutcomeName(TxOutcome o) {
  switch (o) {
    case TxOutcome::kCommitted:
      return "committed";
    case TxOutcome::kComplete:
      return "complete, accepted";
    case TxOutcome::kRolledBack:
      return "incomplete, rolled back";
  }
  return "?";
}

// Notices do not count as an inconsistency: they cover states such as a torn copy or a rolled-back
// transaction, which the decoding copes with.
bool PoolState::HasInconsistency() const { return Count(Severity::kWarning) + Count(Severity::kError) > 0; }

size_t PoolState::Count(Severity s) const {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const Finding& f : findings) n += f.severity == s;
  return n;
}

namespace {

// Compares byte by byte without regard to case, under the current C locale. The lengths must agree
// first, so the loop can index both strings.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 have to
    // pass through unsigned char.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string Str(uint64_t v) { return std::to_string(v); }

}  // namespace

// Returns the first match in table order, or null. The pointer refers into names and lasts only
// while that vector is unchanged.
const NameState* PoolState::FindName(const std::string& n) const {
  for (const NameState& e : names) {
    if (SameText(e.name, n)) return &e;
  }
  return nullptr;
}

// Finds where a segment of a disk (snapshot 0) or snapshot is stored. A snapshot first looks for a
// copy that carries its bit and otherwise falls back to the home frame it shares with the disk;
// the disk itself goes straight to the home frame. When nothing fits, the Location comes back as
// it was constructed, which callers see as not mapped.
Location PoolState::Map(uint32_t family, uint32_t snapshot, uint32_t segment) const {
  Location loc;
  // The snapshot range is checked here so that the shift by snapshot below stays within the mask.
  if (family >= families.size() || !families[family].in_use || snapshot > kMaxSnapshots) return loc;
  const FamilyState& f = families[family];
  if (!(f.snapshot_mask & (1u << snapshot)) || segment >= f.segments) return loc;
  auto place = [&](int unit, uint32_t frame) {
    loc.mapped = true;
    loc.unit = unit;
    loc.frame = frame;
    // Frames count from data_start in units of segment_sectors. With data_start 1000 and 128
    // sectors per segment, frame 3 begins at sector 1384. Both operands are widened first so that
    // large units do not overflow 32 bits.
    loc.unit_sector = uint64_t{units[unit].homeblock.data_start} + uint64_t{frame} * segment_sectors;
  };
  if (snapshot != 0) {
    // One copy can serve several snapshots through its mask. BuildMaps reports two copies of a
    // segment that share a snapshot; should that occur, the first in sorted order is used.
    for (const SegCopy& c : f.copies) {
      if (c.segment == segment && (c.mask & (1u << snapshot))) {
        place(c.unit, c.frame);
        return loc;
      }
    }
  }
  for (const RootRun& r : f.roots) {
    // The lower bound is tested first so that the subtraction cannot wrap. A run from segment 10
    // with length 5 and first frame 40 puts segment 12 in frame 42.
    if (segment >= r.first_segment && segment - r.first_segment < r.length) {
      place(r.unit, r.first_frame + (segment - r.first_segment));
      return loc;
    }
  }
  return loc;
}

// ---- The decoding of one pool ------------------------------------------------------------------------------

namespace {

// The order matters: the two table kinds come first, so `kind <= kFamt` means a table block, and
// CompareSets loops over kinds 0 and 1.
enum Kind { kNamt = 0, kFamt = 1, kRoot = 2, kSegm = 3 };
const char* KindName(int kind) {
  // Indexed by Kind, so the order must match that enum; values outside 0 to 3 are not checked.
  static const char* kNames[] = {"Namt", "Famt", "Root", "Segm"};
  return kNames[kind];
}

// One home of a block as read from an image. ReadCopy sets valid only after the decoding and the
// check against the pool have passed. The raw sector is kept because the table and map builders
// decode it again once Decide has chosen a copy.
struct Copy {
  bool valid = false;
  uint64_t sector = 0;
  TxHeader header;
  std::array<uint8_t, kSectorBytes> bytes{};
};

// One block position with its two homes.
struct Slot {
  int kind = 0;
  int unit = 0;
  uint32_t block = 0;  // sector offset within its region (even)
  Copy copy[2];
  int applied = -1;  // 0 area A, 1 area B, -1 nothing
};

// A provisional view of a family, used to judge map blocks before it is known which table copy
// stands.
struct CandidateFamily {
  bool in_use = false;
  std::array<uint8_t, 16> uid{};
  uint64_t epoch_base = 0;
};

// Holds the working data of one pass over the images and fills the PoolState it was given. It
// keeps references to the units and the state, so both must outlive it. Images are identified
// throughout by their index in units_, which is also their index in st_.units and differs from the
// unit number a homeblock records.
class Decoding {
 public:
  Decoding(const std::vector<std::unique_ptr<UnitSource>>& units, PoolState& st) : units_(units), st_(st) {}

  // Each phase relies on the ones before it. Without a pool there is no GUID or segment size to
  // judge by, and without members there is nothing to read, so the pass ends early and leaves the
  // family list empty; ReadObject then refuses every request.
  void Run() {
    st_.units.resize(units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
      st_.units[i].image = units_[i]->Name();
      st_.units[i].sectors = units_[i]->Sectors();
    }
    ReadHomeblocks();
    if (!st_.found) return;
    ResolveMembers();
    if (members_.empty()) return;
    ReadTables();
    CandidateTable();
    ReadMaps();
    // All blocks must have been read by now, because any valid one may raise the proven commit
    // point from which transactions are judged.
    Decide();
    // Needs the copies chosen by Decide and goes before BuildTables, which can clear tables_found.
    TableNotices();
    BuildTables();
    BuildMaps();
    Account();
  }

 private:
  // Unit -1 marks a finding about the pool as a whole, and sector 0 one that has no particular
  // sector.
  void Add(Severity s, int unit, uint64_t sector, const std::string& kind, const std::string& field,
           const std::string& text) {
    Finding f;
    f.severity = s;
    f.unit = unit;
    f.sector = sector;
    f.kind = kind;
    f.field = field;
    f.text = text;
    st_.findings.push_back(std::move(f));
  }

  // Reads a block together with its adjacent second copy; out must have room for kDoubletBytes.
  bool ReadDoublet(int unit, uint64_t sector, uint8_t* out) { return units_[unit]->Read(sector, 2, out); }

  // ---- Homeblocks and membership lists ----

  struct Area {
    bool read = false;
    // Set as soon as the homeblock decodes, even if the membership list then fails, so that area A
    // can still tell where area B lies.
    bool decoded = false;
    // Set when homeblock and membership list agree with each other. ReadHomeblocks clears it again
    // if the area does not match the chosen pool.
    bool valid = false;
    uint64_t sector = 0;
    Homeblock hb;
    Membership mb;
    // The raw list, kept so that lists of the same sequence can be compared byte by byte between
    // units.
    std::array<uint8_t, kSectorBytes> mb_bytes{};
  };

  // Reads and checks one area's homeblock and membership list; records why it does not count.
  void ReadArea(int unit, int which, uint64_t sector, Area* a) {
    AreaState& as = st_.units[unit].area[which];
    const char* area_name = which == 0 ? "area A" : "area B";
    a->sector = sector;
    uint8_t buf[kDoubletBytes];
    if (!ReadDoublet(unit, sector, buf)) {
      as.problem = std::string(area_name) + ": homeblock beyond the end of the image";
      return;
    }
    a->read = true;
    const uint8_t* half = nullptr;
    DoubletShape shape = ExamineDoublet(buf, &half);
    // Two non-matching halves mean that a write was cut short, and nothing tells which half to
    // believe, so the whole area is given up and the other one has to serve.
    if (shape == DoubletShape::kTorn) {
      as.problem = std::string(area_name) + ": homeblock copies differ";
      Add(Severity::kNotice, unit, sector, "HBlk", "halves", as.problem);
      return;
    }
    // An empty place is normal on an unused unit, so it leaves only a problem text and no finding.
    // For area A it also makes the unit a candidate for being free, which ReadHomeblocks confirms
    // by looking at the remaining metadata space.
    if (IsAllZero(half, kSectorBytes)) {
      as.problem = std::string(area_name) + ": no homeblock";
      if (which == 0) st_.units[unit].free_unit = true;
      return;
    }
    Decoder d(half, kSectorBytes);
    if (!DecodeHomeblock(d, &a->hb)) {
      as.problem = std::string(area_name) + ": homeblock " + d.error().field + ": " + d.error().detail;
      if (which == 0 && d.error().field == "magic" && IsAllZero(half + 16, kSectorBytes - 16)) {
        // A unit taken over but never laid out in a pool keeps only its unit GUID at sector 1.
        Decoder g(half, 16);
        as.problem = "area A: only the unit GUID sector " + zhk::GuidToAnsiString(g.Guid(0, "unit GUID"));
        st_.units[unit].free_unit = true;
        return;
      }
      // A wrong magic only says that no homeblock is here, hence a notice. Bad fields behind a
      // correct magic mean a damaged homeblock and give a warning.
      Add(d.error().field == "magic" ? Severity::kNotice : Severity::kWarning, unit, sector, "HBlk", d.error().field,
          d.error().detail);
      return;
    }
    for (const FieldError& n : d.notes()) Add(Severity::kWarning, unit, sector, "HBlk", n.field, n.detail);
    if (shape != DoubletShape::kEqual) {
      Add(Severity::kNotice, unit, sector, "HBlk", "halves", "one copy is zero; the other stands");
    }
    // From here on the homeblock counts as found, whatever the membership checks below say.
    a->decoded = true;
    as.homeblock_valid = true;
    as.sequence = a->hb.sequence;
    // Area B may have been found by probing a guessed sector, so its homeblock must name that very
    // sector. On a mismatch the area stays decoded but not valid, and the probing in
    // ReadHomeblocks still ends with it.
    if (which == 1 && a->hb.area_b[0] != sector) {
      as.problem = "area B: the homeblock names another place for area B";
      Add(Severity::kWarning, unit, sector, "HBlk", "area B homeblock sector", as.problem);
      as.homeblock_valid = false;
      return;
    }
    // The membership list: one sector per copy while a pool has at most 12 units.
    uint64_t msector = a->hb.area_a[1];
    // The place arrays of both areas share one order, as used in this class: 0 the homeblock, 1
    // the membership list, 2 the name table, 3 the family table, 4 the root maps and 5 the segment
    // maps.
    if (which == 1) msector = a->hb.area_b[1];
    if (!ReadDoublet(unit, msector, buf)) {
      as.problem = std::string(area_name) + ": membership list beyond the end of the image";
      return;
    }
    shape = ExamineDoublet(buf, &half);
    if (shape == DoubletShape::kTorn) {
      as.problem = std::string(area_name) + ": membership copies differ";
      Add(Severity::kNotice, unit, msector, "MBer", "halves", as.problem);
      return;
    }
    std::memcpy(a->mb_bytes.data(), half, kSectorBytes);
    Decoder m(half, kSectorBytes);
    if (!DecodeMembership(m, &a->mb)) {
      as.problem = std::string(area_name) + ": membership " + m.error().field + ": " + m.error().detail;
      Add(m.error().field == "magic" ? Severity::kNotice : Severity::kWarning, unit, msector, "MBer", m.error().field,
          m.error().detail);
      return;
    }
    for (const FieldError& n : m.notes()) Add(Severity::kWarning, unit, msector, "MBer", n.field, n.detail);
    if (shape != DoubletShape::kEqual) {
      Add(Severity::kNotice, unit, msector, "MBer", "halves", "one copy is zero; the other stands");
    }
    std::string why;
    // Homeblock and list must come from the same update. Differing sequences can result from an
    // update that was cut between the two writes and rate a notice; a disagreement under the same
    // sequence is a warning. Only the first mismatch is reported.
    if (a->mb.sequence != a->hb.sequence) {
      why = "sequence " + Str(a->mb.sequence) + " differs from the homeblock's " + Str(a->hb.sequence);
      Add(Severity::kNotice, unit, msector, "MBer", "sequence", why);
    } else if (!(a->mb.pool_guid == a->hb.pool_guid)) {
      why = "pool GUID differs from the homeblock's";
      Add(Severity::kWarning, unit, msector, "MBer", "pool GUID", why);
    } else if (a->mb.entry_count != a->hb.unit_count) {
      why = Str(a->mb.entry_count) + " entries for a unit count of " + Str(a->hb.unit_count);
      Add(Severity::kWarning, unit, msector, "MBer", "entries", why);
    }
    if (!why.empty()) {
      as.problem = std::string(area_name) + ": membership " + why;
      return;
    }
    as.membership_valid = true;
    a->valid = true;
  }

  // Reads both areas of each image, settles which pool the images belong to, picks the better area
  // per unit and finally the unit whose homeblock and membership list speak for the pool.
  void ReadHomeblocks() {
    areas_.resize(units_.size());
    for (size_t u = 0; u < units_.size(); ++u) {
      // areas_ has its final size before this pointer is taken, so it stays good for the whole
      // iteration.
      Area* a = areas_[u].data();
      int unit = static_cast<int>(u);
      if (units_[u]->Sectors() < 8) {
        Add(Severity::kError, unit, 0, "pool", "image", "the image is too small to be a storage unit");
        continue;
      }
      ReadArea(unit, 0, 1, &a[0]);
      // The test is for decoded, not valid: an area A with a bad membership list still gives the
      // true place of area B, which is better than probing.
      if (a[0].decoded) {
        ReadArea(unit, 1, a[0].hb.area_b[0], &a[1]);
        continue;
      }
      // Without a readable area A, area B sits where one of the likely segment sizes puts it; a probe
      // that finds no homeblock says nothing about the unit.
      bool found = false;
      // Different segment sizes can lead to the same sector, which is then probed once.
      std::set<uint64_t> tried;
      for (uint32_t size : {64u, 16u, 32u, 128u, 256u, 512u}) {
        // Area B is expected in the second half of the metadata space that starts at sector 1. If
        // MetadataSectors returned 1000, the probe would read sector 501.
        uint64_t m = MetadataSectors(units_[u]->Sectors(), size);
        if (m >= units_[u]->Sectors() || !tried.insert(m / 2 + 1).second) continue;
        // A wrong guess reads unrelated data and would report it as damage, so the findings of a
        // failed probe are cut off again at this mark. The area state is reset before each try for
        // the same reason.
        size_t mark = st_.findings.size();
        Area b;
        st_.units[u].area[1] = AreaState{};
        ReadArea(unit, 1, m / 2 + 1, &b);
        if (b.decoded) {
          a[1] = b;
          found = true;
          break;
        }
        st_.findings.resize(mark);
      }
      if (!found) {
        st_.units[u].area[1] = AreaState{};
        st_.units[u].area[1].problem = "area B: no homeblock where the likely segment sizes put it";
      }
    }
    // Runs before the pool is chosen, so it covers only the findings made while reading the areas.
    DedupeFindings();

    // The pool is the one of the first valid area in image order (area A before area B): its GUID,
    // creation time and segment size bind every other area.
    for (size_t u = 0; u < units_.size() && !st_.found; ++u) {
      // The break below leaves only this inner loop; the test of st_.found in the outer loop ends
      // the search.
      for (int w = 0; w < 2; ++w) {
        if (areas_[u][w].valid) {
          const Homeblock& h = areas_[u][w].hb;
          st_.found = true;
          st_.pool_guid = h.pool_guid;
          st_.creation_time = h.creation_time;
          st_.segment_sectors = h.segment_sectors;
          break;
        }
      }
    }
    // Images that were never laid out in a pool (nothing, or only their unit GUID sector, where area
    // A's homeblock would be) are free units, not damaged ones.
    bool all_free = !st_.found && !units_.empty();
    // The scan of the metadata space can be long, so it comes last in the condition and runs only
    // when no pool was found and both areas look unused. One image that fails the test makes the
    // whole set count as not free.
    for (size_t u = 0; u < units_.size() && all_free; ++u) {
      all_free = st_.units[u].free_unit && !areas_[u][1].decoded && MetadataSpaceEmpty(static_cast<int>(u));
    }
    if (all_free) {
      for (size_t u = 0; u < units_.size(); ++u) {
        st_.units[u].chosen_why = "a free unit (" + st_.units[u].area[0].problem + ")";
        Add(Severity::kNotice, static_cast<int>(u), 0, "HBlk", "homeblock", st_.units[u].chosen_why);
      }
      return;
    }
    if (!st_.found) {
      Add(Severity::kError, -1, 0, "pool", "homeblock", "no image holds a valid homeblock and membership list");
      return;
    }
    for (size_t u = 0; u < units_.size(); ++u) {
      UnitState& us = st_.units[u];
      for (int w = 0; w < 2; ++w) {
        Area& a = areas_[u][w];
        // The area that defined the pool passes the three checks below by comparison with itself,
        // so at least one area stays valid.
        if (!a.valid) continue;
        std::string why;
        if (!(a.hb.pool_guid == st_.pool_guid)) {
          why = "belongs to pool " + zhk::GuidToAnsiString(a.hb.pool_guid);
        } else if (a.hb.creation_time != st_.creation_time) {
          why = "creation time differs from the pool's";
        } else if (a.hb.segment_sectors != st_.segment_sectors) {
          why = "segment size " + Str(a.hb.segment_sectors) + " differs from the pool's " + Str(st_.segment_sectors);
        }
        if (!why.empty()) {
          a.valid = false;
          us.area[w].problem = std::string(w == 0 ? "area A" : "area B") + ": homeblock " + why;
          Add(Severity::kWarning, static_cast<int>(u), a.sector, "HBlk", "pool GUID", us.area[w].problem);
        }
      }
      int pick = -1;
      if (areas_[u][0].valid && areas_[u][1].valid) {
        // The higher sequence wins and a tie goes to area A: with A at 7 and B at 8, B is taken;
        // with both at 8, A.
        pick = areas_[u][1].hb.sequence > areas_[u][0].hb.sequence ? 1 : 0;
        uint32_t sa = areas_[u][0].hb.sequence, sb = areas_[u][1].hb.sequence;
        us.chosen_why = sa == sb ? "both areas valid with sequence " + Str(sa) + "; area A comes first"
                                 : std::string("both areas valid; sequence ") + Str(std::max(sa, sb)) +
                                       " is newer than " + Str(std::min(sa, sb));
        CompareAreas(static_cast<int>(u));
      } else if (areas_[u][0].valid) {
        pick = 0;
        us.chosen_why = "only area A is valid (" + us.area[1].problem + ")";
      } else if (areas_[u][1].valid) {
        pick = 1;
        us.chosen_why = "only area B is valid (" + us.area[0].problem + ")";
      }
      if (pick < 0) {
        us.chosen_why = "no valid area: " + us.area[0].problem + "; " + us.area[1].problem;
        continue;
      }
      us.chosen_area = pick == 0 ? 'A' : 'B';
      us.homeblock = areas_[u][pick].hb;
      // The whole area is kept, not just its list, because the comparison at the end of this
      // method needs its sequence, sector and raw bytes.
      chosen_membership_[static_cast<int>(u)] = areas_[u][pick];
      chosen_.push_back(static_cast<int>(u));
      // The highest sequence among all units speaks for the pool. The strict comparison lets the
      // earliest image win a tie: for sequences 8, 9 and 9 the second image is taken.
      if (st_.defining_unit < 0 || us.homeblock.sequence > st_.homeblock_sequence) {
        st_.defining_unit = static_cast<int>(u);
        st_.homeblock_sequence = us.homeblock.sequence;
        defining_membership_ = areas_[u][pick].mb;
      }
    }
    // defining_unit is a real index here, since st_.found guarantees a valid area and thus at
    // least one chosen unit.
    const Homeblock& h = st_.units[st_.defining_unit].homeblock;
    st_.name = h.pool_name;
    st_.update_time = h.update_time;
    st_.pool_flags = h.pool_flags;
    st_.unit_count = h.unit_count;
    st_.membership = defining_membership_.entries;
    // Units updated together carry the same membership list.
    const Area& def = chosen_membership_[st_.defining_unit];
    for (const auto& [u, a] : chosen_membership_) {
      // A unit with an older sequence may rightly hold an older list, so only lists of the
      // defining unit's sequence have to be identical.
      if (a.hb.sequence == def.hb.sequence && a.mb_bytes != def.mb_bytes) {
        Add(Severity::kWarning, u, a.sector + 2, "MBer", "contents",
            "differs from the membership list of the same sequence on image " + Str(st_.defining_unit));
      }
    }
  }

  // Two valid areas of one unit must agree on what does not change from update to update.
  void CompareAreas(int u) {
    const Homeblock& a = areas_[u][0].hb;
    const Homeblock& b = areas_[u][1].hb;
    // Every disagreement is reported at area B's homeblock, whichever of the two areas was picked.
    auto differ = [&](const char* field) {
      Add(Severity::kWarning, u, areas_[u][1].sector, "HBlk", field,
          std::string("area A and area B homeblocks disagree on the ") + field);
    };
    if (!(a.unit_guid == b.unit_guid)) differ("unit GUID");
    if (a.unit_number != b.unit_number) differ("unit number");
    if (a.pool_name != b.pool_name) differ("pool name");
    if (a.region_sectors != b.region_sectors) differ("region sectors");
    if (a.data_start != b.data_start || a.area_a != b.area_a || a.area_b != b.area_b) differ("area sectors");
    if (a.max_disks != b.max_disks || a.max_snapshots != b.max_snapshots || a.max_units != b.max_units) {
      differ("limits");
    }
    // With equal sequences both areas stem from the same update, so the fields that change between
    // updates must agree as well.
    if (a.sequence == b.sequence) {
      if (a.update_time != b.update_time) differ("update time");
      if (a.unit_count != b.unit_count) differ("unit count");
      if (a.pool_flags != b.pool_flags) differ("pool flags");
      if (a.member_flags != b.member_flags) differ("member flags");
    } else if ((a.sequence > b.sequence) != (a.update_time >= b.update_time) && a.update_time != b.update_time) {
      // Reached when the higher sequence has the earlier update time, such as sequence 9 at time
      // 100 against sequence 8 at time 200. Equal times pass.
      differ("update time");
    }
  }

  // Keeps the first of several equal findings and preserves their order. Severity is not part of
  // the key, so findings that differ only in severity merge into the first one.
  void DedupeFindings() {
    std::vector<Finding> out;
    std::set<std::string> seen;
    for (Finding& f : st_.findings) {
      // The key has to be built before the finding is moved from on the next line.
      std::string key = Str(f.unit) + "/" + Str(f.sector) + "/" + f.kind + "/" + f.field + "/" + f.text;
      if (seen.insert(key).second) out.push_back(std::move(f));
    }
    st_.findings = std::move(out);
  }

  // Matches the membership entries with the chosen images by unit GUID, checks the recorded layout
  // against the image and fills in each member's geometry. An image that fails a check ending in
  // continue does not become a member, so its tables and maps are not read.
  void ResolveMembers() {
    const uint32_t z = st_.segment_sectors;
    std::set<uint32_t> numbers;
    std::vector<bool> listed(units_.size(), false);
    for (size_t k = 0; k < st_.membership.size(); ++k) {
      const MembershipEntry& e = st_.membership[k];
      int found = -1;
      for (int u : chosen_) {
        if (st_.units[u].homeblock.unit_guid == e.unit_guid) {
          if (found >= 0) {
            Add(Severity::kError, u, 0, "MBer", "entry unit GUID",
                "two images carry unit " + zhk::GuidToAnsiString(e.unit_guid));
            // The first image with the GUID stays the match; a second one is reported and skipped.
            continue;
          }
          found = u;
        }
      }
      if (found < 0) {
        Add(Severity::kError, -1, 0, "MBer", "entry unit GUID",
            "member " + zhk::GuidToAnsiString(e.unit_guid) +
                " is not among the images, or its homeblocks are unreadable");
        continue;
      }
      listed[found] = true;
      UnitState& us = st_.units[found];
      const Homeblock& h = us.homeblock;
      // Metadata occupies the sectors from 1 up to the data start, so a data start of 1025 means
      // 1024 metadata sectors.
      uint64_t m = uint64_t{h.data_start} - 1;
      if (e.area_a_homeblock != 1 || e.metadata_sectors != m || e.data_start != h.data_start) {
        Add(Severity::kWarning, found, 0, "MBer", "entry layout",
            "membership entry " + Str(k) + " records sectors " + Str(e.area_a_homeblock) + "/" +
                Str(e.metadata_sectors) + "/" + Str(e.data_start) + ", the homeblock " + "1/" + Str(m) + "/" +
                Str(h.data_start));
      }
      // The sum is formed in 64 bits so that it cannot wrap. A data length below one segment would
      // leave no frame at all.
      if (uint64_t{e.data_start} + e.data_length > us.sectors || e.data_length < z) {
        Add(Severity::kError, found, 0, "MBer", "entry data length",
            "data length " + Str(e.data_length) + " from sector " + Str(e.data_start) + " does not fit the image of " +
                Str(us.sectors) + " sectors");
        continue;
      }
      // A repeated number is reported but does not exclude the unit, because images are told apart
      // by index.
      if (!numbers.insert(h.unit_number).second) {
        Add(Severity::kError, found, 0, "HBlk", "unit number", "unit number " + Str(h.unit_number) + " is used twice");
      }
      // The layout the homeblock records must lie inside the unit.
      uint64_t data_frames = e.data_length / z;
      // If the recorded place lay before the data start, the unsigned subtraction would wrap to a
      // huge frame number, and the range check below would turn the unit away.
      uint64_t first = (uint64_t{h.area_a[5]} - h.data_start) / z;
      // Covers the regions of both areas, counted as one run from the start of area A's. Two
      // regions of 256 sectors with 128 sectors per segment take 4 frames.
      uint64_t frames = 2 * uint64_t{h.region_sectors[4]} / z;
      if (first + frames > data_frames) {
        Add(Severity::kError, found, 0, "HBlk", "area A segment-map sector",
            "the segment-map regions end past the unit's data space");
        continue;
      }
      us.member = true;
      us.metadata_sectors = static_cast<uint32_t>(m);
      us.data_frames = static_cast<uint32_t>(data_frames);
      us.segmap_first_frame = static_cast<uint32_t>(first);
      us.segmap_frames = static_cast<uint32_t>(frames);
      // The map regions lie inside the data space, so their frames cannot hold data: 1000 frames
      // with 4 for the maps leave 996.
      us.data_segments = static_cast<uint32_t>(data_frames - frames);
      members_.push_back(found);
      // Reads the UnitState fields set just above, so it cannot be moved further up.
      CheckStandardLayout(found, e);
      if (h.sequence < st_.homeblock_sequence) {
        Add(Severity::kNotice, found, 0, "HBlk", "sequence",
            "homeblock sequence " + Str(h.sequence) + " is older than the pool's " + Str(st_.homeblock_sequence) +
                "; the next bind rewrites it");
      }
    }
    for (int u : chosen_) {
      if (!listed[u]) {
        Add(Severity::kError, u, 0, "MBer", "entries",
            "the image holds a homeblock of the pool but the membership list does not name it");
      }
    }
    for (size_t u = 0; u < units_.size(); ++u) {
      // chosen_area is still zero when neither area was valid; chosen_why then holds the problems
      // of both.
      if (st_.units[u].chosen_area == 0) {
        Add(Severity::kError, static_cast<int>(u), 0, "HBlk", "homeblock", st_.units[u].chosen_why);
      }
    }
    // Compares three counts: what the homeblock records, how many entries the list has, and how
    // many images passed the checks. Any difference means an incomplete pool.
    if (st_.unit_count != st_.membership.size() || members_.size() != st_.membership.size()) {
      Add(Severity::kError, -1, 0, "pool", "unit count",
          "the pool records " + Str(st_.unit_count) + " units, its membership list " + Str(st_.membership.size()) +
              ", and " + Str(members_.size()) + " were found");
    }
    // Later phases follow this order, so the result does not depend on the order in which images
    // were given, as long as unit numbers differ. It also decides ties, where ReadTables takes the
    // first of equally new table sets.
    std::sort(members_.begin(), members_.end(),
              [&](int a, int b) { return st_.units[a].homeblock.unit_number < st_.units[b].homeblock.unit_number; });
  }

  // True when nothing follows sector 1 in the largest metadata space a pool could give the unit
  // (segments of 16 sectors): no area, table or map was ever written there.
  bool MetadataSpaceEmpty(int u) {
    const uint64_t sectors = units_[u]->Sectors();
    const uint64_t end = std::min<uint64_t>(MetadataSectors(sectors, 16) + 1, sectors);
    uint8_t buf[kDoubletBytes];
    // Starts behind sector 1, where a unit GUID may stand, and goes on in steps of one doublet. A
    // sector pair that cannot be read counts as not empty, so a faulty image is not declared free.
    for (uint64_t s = 2; s + 2 <= end; s += 2) {
      if (!ReadDoublet(u, s, buf) || !IsAllZero(buf, kDoubletBytes)) return false;
    }
    return true;
  }

  // Compares the recorded layout with what the size formulas give and only adds findings; nothing
  // read later depends on the outcome. It tries the current layout, then the two earlier ones, and
  // reports single fields only if none fits.
  void CheckStandardLayout(int u, const MembershipEntry& e) {
    const UnitState& us = st_.units[u];
    const Homeblock& h = us.homeblock;
    const uint32_t z = st_.segment_sectors;
    uint64_t expect_m = MetadataSectors(us.sectors, z);
    // The data space takes all sectors behind sector 0 and the metadata: 10000 sectors with 1024
    // of metadata leave 8975.
    if (expect_m != us.metadata_sectors || uint64_t{e.data_length} != us.sectors - us.metadata_sectors - 1) {
      Add(Severity::kNotice, u, 0, "HBlk", "data start",
          "metadata size " + Str(us.metadata_sectors) + " and data length " + Str(e.data_length) +
              " differ from those of an image of " + Str(us.sectors) + " sectors (" + Str(expect_m) + ")");
    }
    // K sizes the root-map and segment-map regions and places the latter: the unit's sectors / z.
    // Pools made by earlier versions took K from the data sectors; their layout is still valid
    // (a bind reads every place from the homeblock) and is only noted.
    const uint64_t unit_k = (uint64_t{e.data_start} + e.data_length) / z;
    const uint64_t data_k = e.data_length / z;
    // Units laid out before a segment-map region held a sheet per family have smaller regions,
    // also valid; a small one runs out of sheets after a few families' first copies.
    auto expected = [&](uint64_t k, bool earlier, uint64_t* root, uint64_t* seg, uint64_t* first) {
      *root = RootMapSectors(k);
      *seg = earlier ? EarlierSegmentMapSectors(k, z) : SegmentMapSectors(k, z);
      // j is the number of frames in one region. The regions are expected just below the middle of
      // the unit: with k = 1000 and j = 2 the first frame is 497. Units too small for that start
      // at frame 0.
      const uint64_t j = *seg / z;
      *first = k / 2 >= j + 1 ? k / 2 - j - 1 : 0;
    };
    auto matches = [&](uint64_t k, bool earlier) {
      // Root-map size, segment-map size and start frame all have to fit, so a mixture of two
      // layouts matches none.
      uint64_t root, seg, first;
      expected(k, earlier, &root, &seg, &first);
      return h.region_sectors[3] == root && h.region_sectors[4] == seg && us.segmap_first_frame == first;
    };
    if (matches(unit_k, false)) return;
    if (matches(unit_k, true)) {
      Add(Severity::kNotice, u, 0, "HBlk", "segment-map sectors",
          Str(h.region_sectors[4]) + ", as earlier versions sized the region: room for " +
              Str(h.region_sectors[4] / 32) + " sheets of 16 blocks where " + Str(SegmentMapSectors(unit_k, z) / 32) +
              " give each family one beside those the unit's frames can fill; short of them, snapshots and " +
              "writes find the pool full before its space is used");
      return;
    }
    if (matches(data_k, true)) {
      Add(Severity::kNotice, u, 0, "HBlk", "region places",
          "the root-map and segment-map regions are sized and placed for " + Str(data_k) +
              " segments (the data space), as earlier versions did; new units count all " + Str(unit_k));
      return;
    }
    // No known layout fits, so the deviations are measured against the current one.
    uint64_t root, seg, first;
    expected(unit_k, false, &root, &seg, &first);
    if (h.region_sectors[3] != root) {
      Add(Severity::kWarning, u, 0, "HBlk", "root-map sectors",
          Str(h.region_sectors[3]) + ", a unit of " + Str(unit_k) + " segments has " + Str(root));
    }
    // The expected start depends on the region size, so the start is compared only when the size
    // is right; otherwise one deviation would be reported twice.
    if (h.region_sectors[4] != seg) {
      Add(Severity::kWarning, u, 0, "HBlk", "segment-map sectors",
          Str(h.region_sectors[4]) + ", a unit of " + Str(unit_k) + " segments has " + Str(seg));
    } else if (us.segmap_first_frame != first) {
      Add(Severity::kWarning, u, 0, "HBlk", "area A segment-map sector",
          "the segment-map regions start at frame " + Str(us.segmap_first_frame) + ", expected " + Str(first));
    }
  }

  // ---- Metadata blocks ----

  // Reads one region of both areas into slots; `validate` judges a decoded copy in the pool's context.
  template <typename Validate>
  void ReadRegion(int kind, int u, uint64_t start_a, uint64_t start_b, uint32_t sectors, uint32_t blocks,
                  std::vector<Slot>* out, Validate validate, bool keep_empty = true) {
    // A slot pairs the same block position in both areas, which is how a block's two versions come
    // together.
    for (uint32_t b = 0; b < blocks; ++b) {
      Slot slot;
      slot.kind = kind;
      slot.unit = u;
      slot.block = 2 * b;
      for (int w = 0; w < 2; ++w) {
        uint64_t sector = (w == 0 ? start_a : start_b) + 2 * b;
        slot.copy[w].sector = sector;
        // A block must fit into the region entirely. In a region of 10 sectors blocks 0 to 4 are
        // read, while block 5 would end at sector 12 and its copies stay invalid.
        if (2 * b + 2 > sectors) continue;
        ReadCopy(kind, u, sector, &slot.copy[w], validate);
      }
      // The tables keep empty positions because later code indexes their slots by block number.
      // For the maps the position has no such use, and dropping empty slots keeps the list short.
      if (keep_empty || slot.copy[0].valid || slot.copy[1].valid) out->push_back(slot);
    }
  }

  // Reads one home of a block and either marks it valid or records why it does not count. A place
  // that was never written is passed over silently.
  template <typename Validate>
  void ReadCopy(int kind, int u, uint64_t sector, Copy* c, Validate validate) {
    uint8_t buf[kDoubletBytes];
    if (!ReadDoublet(u, sector, buf)) {
      Add(Severity::kError, u, sector, KindName(kind), "sector", "beyond the end of the image");
      return;
    }
    const uint8_t* half = nullptr;
    DoubletShape shape = ExamineDoublet(buf, &half);
    if (shape == DoubletShape::kTorn) {
      Add(Severity::kNotice, u, sector, KindName(kind), "halves", "the two copies differ (torn write)");
      return;
    }
    if (IsAllZero(half, kSectorBytes)) return;  // never written
    // The whole sector is stored before decoding because validate and the later phases read fields
    // straight from these bytes.
    std::memcpy(c->bytes.data(), half, kSectorBytes);
    Decoder d(half, kSectorBytes);
    std::string field;
    bool ok = false;
    // Decoding here serves to check the block and obtain its header; the decoded body is dropped
    // and made again for the copy that finally stands.
    switch (kind) {
      case kNamt: {
        NameBlock nb;
        ok = DecodeNameBlock(d, &nb);
        c->header = nb.header;
        break;
      }
      case kFamt: {
        FamilyBlock fb;
        ok = DecodeFamilyBlock(d, &fb);
        c->header = fb.header;
        break;
      }
      case kRoot: {
        RootBlock rb;
        ok = DecodeRootBlock(d, &rb);
        c->header = rb.header;
        break;
      }
      case kSegm: {
        SegmBlock sb;
        ok = DecodeSegmBlock(d, &sb);
        c->header = sb.header;
        break;
      }
    }
    if (!ok) {
      // A home that holds no block of this kind is a never-written or stale place, not damage; a block
      // with its magic whose fields are out of range is.
      bool magic = d.error().field != "magic";
      Add(magic ? Severity::kWarning : Severity::kNotice, u, sector, KindName(kind), d.error().field, d.error().detail);
      return;
    }
    for (const FieldError& n : d.notes()) Add(Severity::kWarning, u, sector, KindName(kind), n.field, n.detail);
    std::string why;
    // A well-formed block of another pool, family or epoch is a leftover, so it rates a notice. It
    // must be turned away before the lines below let it influence the commit point.
    if (!validate(*c, &field, &why)) {
      Add(Severity::kNotice, u, sector, KindName(kind), field, why);
      return;
    }
    if (shape != DoubletShape::kEqual) {
      Add(Severity::kNotice, u, sector, KindName(kind), "halves", "one copy is zero; the other stands");
    }
    c->valid = true;
    // Each valid header vouches for a sequence up to which everything was committed. The highest
    // such value over all tables and maps becomes the line Decide works from.
    proof_ = std::max(proof_, c->header.Proof());
    st_.newest_sequence = std::max(st_.newest_sequence, c->header.sequence);
  }

  // Gives the pool GUID in its on-disk byte order for comparison with raw header bytes. The first
  // three fields are written low byte first whatever the host's byte order, so a Data1 of
  // 0x11223344 becomes 44 33 22 11; Data4 is taken as it is.
  std::array<uint8_t, 16> PoolGuidBytes() const {
    std::array<uint8_t, 16> b{};
    const GUID& g = st_.pool_guid;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
    b[4] = static_cast<uint8_t>(g.Data2);
    b[5] = static_cast<uint8_t>(g.Data2 >> 8);
    b[6] = static_cast<uint8_t>(g.Data3);
    b[7] = static_cast<uint8_t>(g.Data3 >> 8);
    std::memcpy(&b[8], g.Data4, 8);
    return b;
  }

  // Reads the name and family tables of all members, finds each unit's newest complete set and
  // passes the blocks of the best unit on to slots_ for transaction recovery. A set counts only as
  // a whole, since mixing blocks of different updates would pair names with the wrong families.
  void ReadTables() {
    const auto pool = PoolGuidBytes();
    auto check_pool = [&](const Copy& c, std::string* field, std::string* why) {
      // In table blocks the header's uid is the pool GUID; in map blocks the same field holds the
      // family's UID, which FamilyMatches checks.
      if (c.header.uid != pool) {
        *field = "pool GUID";
        *why = "belongs to another pool";
        return false;
      }
      return true;
    };
    for (int u : members_) {
      const Homeblock& h = st_.units[u].homeblock;
      UnitTables& t = tables_[u];
      ReadRegion(kNamt, u, h.area_a[2], h.area_b[2], kNameTableSectors, kNameBlocks, &t.names, check_pool);
      ReadRegion(kFamt, u, h.area_a[3], h.area_b[3], kFamilyTableSectors, kFamilyBlockPlaces, &t.families,
                 [&](const Copy& c, std::string* field, std::string* why) {
                   if (!check_pool(c, field, why)) return false;
                   Decoder d(c.bytes.data(), kSectorBytes);
                   uint32_t index = d.U32(famt::kFamilyIndex, "family index");
                   // The place determines the index: with a table starting at sector 40, a block
                   // at sector 46 must be family 3. The comparison with area B's start tells the
                   // areas apart and relies on area B lying behind area A.
                   uint32_t expect =
                       static_cast<uint32_t>((c.sector - (c.sector >= h.area_b[3] ? h.area_b[3] : h.area_a[3])) / 2);
                   if (index != expect) {
                     *field = "family index";
                     *why = Str(index) + " in the place of family " + Str(expect);
                     return false;
                   }
                   return true;
                 });
      // Places past those regularly written may hold anything, but a family in use there is
      // reported. Such blocks play no part in CompleteSet.
      for (uint32_t k = kFamilyBlocksWritten; k < kFamilyBlockPlaces; ++k) {
        for (int w = 0; w < 2; ++w) {
          if (t.families[k].copy[w].valid && FamilyInUse(t.families[k].copy[w])) {
            Add(Severity::kWarning, u, t.families[k].copy[w].sector, "Famt", "family index",
                "a family in use beyond the 8 a pool holds");
          }
        }
      }
    }
    // Each unit's complete set: every name block and every written family block of one area carries
    // the sequence of name block 0, with the same entry and family counts.
    uint64_t best = 0;
    for (int u : members_) {
      UnitTables& t = tables_[u];
      uint64_t seq[2] = {0, 0};
      for (int w = 0; w < 2; ++w) seq[w] = CompleteSet(t, w);
      UnitState& us = st_.units[u];
      int pick = -1;
      // With two complete sets the higher sequence is preferred and a tie goes to area A.
      // other_counts lets the blocks of both areas take part in recovery, so an older version
      // remains to fall back on.
      if (seq[0] && seq[1]) {
        pick = seq[1] > seq[0] ? 1 : 0;
        t.other_counts = true;
      } else if (seq[0] || seq[1]) {
        pick = seq[0] ? 0 : 1;
      }
      if (pick >= 0) {
        us.tables_area = pick == 0 ? 'A' : 'B';
        us.tables_sequence = seq[pick];
        t.area = pick;
        // Only one area is complete, so the unit has lost its spare set.
        if (!t.other_counts) us.tables_need_repair = true;
        // The strict comparison keeps the member with the lowest unit number when several hold
        // equally new sets.
        if (st_.tables_unit < 0 || seq[pick] > best) {
          best = seq[pick];
          st_.tables_unit = u;
        }
      } else {
        us.tables_need_repair = true;
      }
    }
    st_.tables_found = st_.tables_unit >= 0;
    // Without a complete set no table blocks reach slots_, no family becomes a candidate, and
    // ReadMaps therefore rejects all map blocks.
    if (!st_.tables_found) {
      bool any = false;
      for (int u : members_) {
        for (const Slot& s : tables_[u].names) any = any || s.copy[0].valid || s.copy[1].valid;
      }
      // Valid name blocks without a complete set are worth a warning. If there are none at all,
      // the pool may simply have no tables yet, so nothing is reported.
      if (any) {
        Add(Severity::kWarning, -1, 0, "Namt", "sequence",
            "no unit holds a complete name and family table; the pool binds with empty tables");
      }
      return;
    }
    const int tu = st_.tables_unit;
    for (int u : members_) {
      // Only sets of the same sequence must be equal; units that lag behind are dealt with by
      // TableNotices.
      if (u != tu && st_.units[u].tables_sequence == best) CompareSets(tu, u);
    }
    if (st_.units[tu].tables_need_repair) {
      Add(Severity::kNotice, tu, 0, "Namt", "sequence",
          std::string("only area ") + st_.units[tu].tables_area +
              " holds a complete table set; the next bind rewrites the other");
    }
    // The chosen unit's blocks go through transaction recovery. When only one of its areas is complete,
    // that area stands for both.
    UnitTables& t = tables_[tu];
    for (std::vector<Slot>* v : {&t.names, &t.families}) {
      for (Slot s : *v) {
        // Replaces the incomplete area in a working copy of the slot, so stray blocks from it
        // cannot be chosen. Both homes then carry the same sequence, which Decide counts once, so
        // part counts stay right.
        if (!t.other_counts) s.copy[1 - t.area] = s.copy[t.area];
        slots_.push_back(s);
      }
    }
  }

  struct UnitTables {
    std::vector<Slot> names;
    std::vector<Slot> families;
    // Index of the area with the newest complete set, -1 if neither area has one.
    int area = -1;
    // True when both areas hold complete sets, so that the second one may serve as a fallback.
    bool other_counts = false;
  };

  // A family place that is written but unused has all bits of this word set.
  static bool FamilyInUse(const Copy& c) {
    Decoder d(c.bytes.data(), kSectorBytes);
    return d.U32(famt::kInUse, "in-use word") != 0xFFFFFFFF;
  }

  static uint32_t CountAt(const Copy& c, size_t offset) {
    Decoder d(c.bytes.data(), kSectorBytes);
    return d.U32(offset, "count");
  }

  // Returns the sequence of the complete set in area w, or 0 if there is none. Name block 0 and
  // family block 0 supply the values that the others must repeat. Indexing by k works because
  // ReadRegion kept a slot for each table position.
  uint64_t CompleteSet(const UnitTables& t, int w) {
    const Copy& n0 = t.names[0].copy[w];
    const Copy& f0 = t.families[0].copy[w];
    if (!n0.valid || !f0.valid) return 0;
    uint64_t seq = n0.header.sequence;
    uint32_t entries = CountAt(n0, namt::kEntryCount), fams = CountAt(f0, famt::kFamilyCount);
    for (uint32_t k = 0; k < kNameBlocks; ++k) {
      const Copy& c = t.names[k].copy[w];
      if (!c.valid || c.header.sequence != seq || CountAt(c, namt::kEntryCount) != entries) return 0;
    }
    // Stops at the blocks regularly written; the places behind them may be empty without making
    // the set incomplete.
    for (uint32_t k = 0; k < kFamilyBlocksWritten; ++k) {
      const Copy& c = t.families[k].copy[w];
      if (!c.valid || c.header.sequence != seq || CountAt(c, famt::kFamilyCount) != fams) return 0;
    }
    return seq;
  }

  // Units that hold a set of the same sequence must hold the same set (the distance may differ).
  void CompareSets(int a, int b) {
    const UnitTables& ta = tables_[a];
    const UnitTables& tb = tables_[b];
    // Compares the bytes before the distance field and those from the part count on, leaving out
    // just the distance itself.
    auto same = [](const Copy& x, const Copy& y) {
      return std::memcmp(x.bytes.data(), y.bytes.data(), txh::kDistance) == 0 &&
             std::memcmp(x.bytes.data() + txh::kPartsLow, y.bytes.data() + txh::kPartsLow,
                         kSectorBytes - txh::kPartsLow) == 0;
    };
    for (int kind = 0; kind < 2; ++kind) {
      const std::vector<Slot>& va = kind == 0 ? ta.names : ta.families;
      const std::vector<Slot>& vb = kind == 0 ? tb.names : tb.families;
      uint32_t n = kind == 0 ? kNameBlocks : kFamilyBlocksWritten;
      for (uint32_t k = 0; k < n; ++k) {
        const Copy& x = va[k].copy[ta.area];
        const Copy& y = vb[k].copy[tb.area];
        if (!same(x, y)) {
          Add(Severity::kWarning, b, y.sector, KindName(kind), "contents",
              "differs from the same block of sequence " + Str(y.header.sequence) + " on image " + Str(a));
        }
      }
    }
  }

  // The families a bind accepts the maps' blocks of while it reads them, before it knows which
  // transactions stand: for every family index, the UID of the newest valid copy of a family block
  // that has it in use, with the lowest epoch base any valid copy of that family records. The tables
  // that stand are among these copies, so no block of a family that stands is judged foreign and
  // none above the epoch base that stands is judged stale (a transaction that moved the base and was
  // cut before it rewrote the older pagelets leaves them valid under the base that stands).
  void CandidateTable() {
    candidate_.assign(kFamilyBlockPlaces, CandidateFamily{});
    std::vector<uint64_t> newest(kFamilyBlockPlaces, 0);
    // Visits both copies of each family slot, since it is not yet known which will stand. It is
    // used twice: the first pass must settle the UID before the second can tell which copies
    // belong to the same family.
    auto each_copy = [&](auto visit) {
      for (const Slot& s : slots_) {
        if (s.kind != kFamt) continue;
        for (const Copy& c : s.copy) {
          if (!c.valid) continue;
          FamilyBlock fb;
          Decoder d(c.bytes.data(), kSectorBytes);
          if (!DecodeFamilyBlock(d, &fb) || !fb.InUse() || fb.family_index >= kMaxFamilies) continue;
          visit(c, fb);
        }
      }
    };
    each_copy([&](const Copy& c, const FamilyBlock& fb) {
      CandidateFamily& f = candidate_[fb.family_index];
      // The newest copy decides the UID; for equal sequences the one visited first stays.
      if (f.in_use && c.header.sequence <= newest[fb.family_index]) return;
      newest[fb.family_index] = c.header.sequence;
      f.in_use = true;
      f.uid = fb.family_uid;
      f.epoch_base = fb.epoch.base_sequence;
    });
    each_copy([&](const Copy&, const FamilyBlock& fb) {
      CandidateFamily& f = candidate_[fb.family_index];
      // Takes the lowest base among copies with the chosen UID. If the newest copy records base 40
      // and an older one base 30, blocks from 30 on are accepted for now, and BuildMaps drops
      // those below the base that finally stands.
      if (f.uid == fb.family_uid && fb.epoch.base_sequence < f.epoch_base) f.epoch_base = fb.epoch.base_sequence;
    });
  }

  static int Newest(const Slot& s) {
    bool a = s.copy[0].valid, b = s.copy[1].valid;
    if (a && b) return s.copy[1].header.sequence >= s.copy[0].header.sequence ? 1 : 0;
    if (a) return 0;
    if (b) return 1;
    return -1;
  }

  // Reads root and segment maps of all members into slots_, judged by the candidate families.
  // Needs CandidateTable first and must finish before Decide, as these blocks also count as parts
  // of transactions.
  void ReadMaps() {
    const auto pool = PoolGuidBytes();
    for (int u : members_) {
      const Homeblock& h = st_.units[u].homeblock;
      ReadRegion(
          kRoot, u, h.area_a[4], h.area_b[4], h.region_sectors[3], h.region_sectors[3] / 2, &slots_,
          [&](const Copy& c, std::string* field, std::string* why) {
            uint8_t index = c.bytes[root::kFamilyIndex];
            return FamilyMatches(c, index, field, why);
          },
          false);
      ReadRegion(
          kSegm, u, h.area_a[5], h.area_b[5], h.region_sectors[4], h.region_sectors[4] / 2, &slots_,
          [&](const Copy& c, std::string* field, std::string* why) {
            // Segment-map blocks carry the pool GUID in addition to the family UID in their
            // header, so both are checked.
            if (std::memcmp(c.bytes.data() + segm::kPoolGuid, pool.data(), 16) != 0) {
              *field = "pool GUID";
              *why = "belongs to another pool";
              return false;
            }
            uint8_t index = c.bytes[segm::kFamilyIndex];
            // Comes before the epoch test because it also ensures that index is within candidate_.
            if (!FamilyMatches(c, index, field, why)) return false;
            // Blocks older than the family's epoch base were left behind by an earlier state of
            // its map and must not bring old copies back.
            if (c.header.sequence < candidate_[index].epoch_base) {
              *field = "sequence";
              *why = Str(c.header.sequence) + " is older than family " + Str(index) + "'s epoch base " +
                     Str(candidate_[index].epoch_base);
              return false;
            }
            return true;
          },
          false);
    }
  }

  // Checks index and UID together, since an index may have been given to a new family while blocks
  // of the old one are still on disk. The range test has to come first, as the index is a raw byte
  // of the block.
  bool FamilyMatches(const Copy& c, uint8_t index, std::string* field, std::string* why) {
    if (index >= kMaxFamilies || !candidate_[index].in_use) {
      *field = "family index";
      *why = "family " + Str(index) + " is not in use";
      return false;
    }
    if (candidate_[index].uid != c.header.uid) {
      *field = "family UID";
      *why = "not the UID of family " + Str(index);
      return false;
    }
    return true;
  }

  // ---- Transactions ----

  void Decide() {
    // Sequences up to this point are known to be committed and need no counting of parts.
    st_.committed_sequence = proof_;
    // Every valid copy above the proven commit point is a part of its transaction, whichever home
    // holds it; a slot counts once per sequence.
    std::map<uint64_t, Transaction> txs;
    std::map<uint64_t, bool> parts_conflict;
    std::map<uint64_t, std::set<size_t>> blocks_of;  // the slots each transaction wrote
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      const Slot& s = slots_[slot];
      // Sequences already counted for this slot: when both homes hold the same transaction's
      // block, it is one part, not two.
      std::set<uint64_t> counted;
      for (int w = 0; w < 2; ++w) {
        const Copy& c = s.copy[w];
        // The insert stands last on purpose, so that invalid or already proven copies are not
        // entered as counted.
        if (!c.valid || c.header.sequence <= proof_ || !counted.insert(c.header.sequence).second) continue;
        blocks_of[c.header.sequence].insert(slot);
        Transaction& t = txs[c.header.sequence];
        // The first part found sets the expected count; later parts that record another number are
        // noted as a conflict.
        if (t.found == 0) {
          t.sequence = c.header.sequence;
          t.parts = c.header.parts;
        } else if (t.parts != c.header.parts) {
          parts_conflict[t.sequence] = true;
        }
        ++t.found;
        (s.kind <= kFamt ? t.found_tables : s.kind == kRoot ? t.found_root : t.found_segm) += 1;
      }
    }
    // A later transaction may stand beside an earlier one that is rolled back when they wrote no
    // block in common (two writes in flight together on different segments); one that rewrote a
    // block of the rolled-back one was written on top of a change that never happened.
    std::map<size_t, uint64_t> rolled_back_blocks;  // slot -> the first rolled-back transaction that wrote it
    // The map runs in ascending sequence order, so each rolled-back transaction has entered its
    // blocks before any later one is checked against them.
    for (auto& [seq, t] : txs) {
      // Only an exact count is complete: 3 of 4 parts roll the transaction back, and so would 5 of
      // 4.
      t.outcome = t.found == t.parts ? TxOutcome::kComplete : TxOutcome::kRolledBack;
      if (parts_conflict.count(seq)) {
        Add(Severity::kWarning, -1, 0, "pool", "part count",
            "the blocks of transaction " + Str(seq) + " record different part counts");
      }
      if (t.found > t.parts) {
        Add(Severity::kWarning, -1, 0, "pool", "part count",
            "transaction " + Str(seq) + " has " + Str(t.found) + " blocks for " + Str(t.parts) + " parts");
      }
      if (t.outcome == TxOutcome::kRolledBack) {
        Add(Severity::kNotice, -1, 0, "pool", "transaction",
            "transaction " + Str(seq) + " is incomplete (" + Str(t.found) + " of " + Str(t.parts) +
                " parts) and is rolled back");
        // emplace keeps an existing entry, so each slot remembers the earliest rolled-back
        // transaction that wrote it.
        for (size_t slot : blocks_of[seq]) rolled_back_blocks.emplace(slot, seq);
      } else {
        uint64_t earlier = 0;
        for (size_t slot : blocks_of[seq]) {
          auto it = rolled_back_blocks.find(slot);
          // Picks the lowest sequence among the overlapping rolled-back transactions for the
          // message. The later transaction keeps its complete outcome; the overlap is only
          // reported.
          if (it != rolled_back_blocks.end() && (earlier == 0 || it->second < earlier)) earlier = it->second;
        }
        if (earlier != 0) {
          Add(Severity::kWarning, -1, 0, "pool", "transaction",
              "transaction " + Str(seq) + " is complete but the earlier transaction " + Str(earlier) +
                  " is rolled back");
        }
      }
      st_.transactions.push_back(t);
    }
    // Each block shows its newest copy whose transaction stands.
    for (Slot& s : slots_) {
      // Area B is tried first unless area A is strictly newer. With A at 12 and B at 11, A comes
      // first and B is the fallback if transaction 12 was rolled back.
      int order[2] = {1, 0};
      if (s.copy[0].valid && s.copy[1].valid && s.copy[0].header.sequence > s.copy[1].header.sequence) {
        order[0] = 0;
        order[1] = 1;
      }
      uint64_t skipped = 0;
      for (int w : order) {
        const Copy& c = s.copy[w];
        if (!c.valid) continue;
        uint64_t seq = c.header.sequence;
        // The lookup in txs happens only above the commit point, where each valid copy has entered
        // its transaction in the loop above.
        if (seq <= proof_ || txs[seq].outcome == TxOutcome::kComplete) {
          s.applied = w;
          break;
        }
        // Reached when both homes belong to different rolled-back transactions; the slot's applied
        // then stays -1. If both hold the same rolled-back sequence, no warning is given.
        if (skipped && skipped != seq) {
          // A correct writer starts a block's next version only after every write of the transaction
          // that holds its current one has completed, and such a transaction is complete.
          Add(Severity::kWarning, s.unit, c.sector, KindName(s.kind), "sequence",
              "the older copy also belongs to a rolled-back transaction (" + Str(seq) + "); the block is dropped");
        }
        skipped = seq;
      }
    }
  }

  // ---- Name and family tables ----

  // Units whose tables are not the ones that stand get them rewritten at the next bind.
  void TableNotices() {
    if (!st_.tables_found) return;
    uint64_t standing = 0;
    for (const Slot& s : slots_) {
      // Name block 0 represents the table set that stands; its sequence stays 0 here if no copy of
      // it was applied.
      if (s.kind == kNamt && s.block == 0 && s.applied >= 0) standing = s.copy[s.applied].header.sequence;
    }
    for (int u : members_) {
      const UnitState& us = st_.units[u];
      if (us.tables_area && us.tables_sequence == standing) continue;
      Add(Severity::kNotice, u, 0, "Namt", "sequence",
          (us.tables_area ? "the complete name and family tables are of sequence " + Str(us.tables_sequence)
                          : std::string("no complete name and family tables")) +
              ", those that stand of sequence " + Str(standing) + "; the next bind rewrites them");
    }
  }

  // Turns the applied table blocks into families and names, then checks the two against each other
  // and derives each disk's segment count, which BuildMaps and Map depend on.
  void BuildTables() {
    // The list gets its full size even when there are no tables, so that later phases can index it
    // by any family number below kMaxFamilies.
    st_.families.resize(kMaxFamilies);
    for (uint32_t i = 0; i < kMaxFamilies; ++i) st_.families[i].index = i;
    if (!st_.tables_found) return;
    // These pointers refer into slots_, which must not grow any more; by now all reading is done.
    std::vector<const Slot*> names(kNameBlocks, nullptr), fams(kFamilyBlockPlaces, nullptr);
    size_t standing = 0;
    for (const Slot& s : slots_) {
      if (s.kind == kNamt) names[s.block / 2] = &s;
      if (s.kind == kFamt) fams[s.block / 2] = &s;
      standing += s.kind <= kFamt && s.applied >= 0;
    }
    if (standing == 0) {
      // Every table block was rolled back to nothing: the pool's first tables never completed.
      st_.tables_found = false;
      return;
    }
    // Families.
    uint32_t highest = 0, family_count = 0;
    bool have_count = false;
    for (uint32_t k = 0; k < kMaxFamilies; ++k) {
      const Slot* s = fams[k];
      // A missing block costs only the family it describes; the others are still built.
      if (!s || s->applied < 0) {
        Add(Severity::kError, st_.tables_unit, s ? s->copy[0].sector : 0, "Famt", "block",
            "family block " + Str(k) + " has no valid copy");
        continue;
      }
      FamilyBlock fb;
      Decoder d(s->copy[s->applied].bytes.data(), kSectorBytes);
      if (!DecodeFamilyBlock(d, &fb)) continue;
      if (!have_count) {
        family_count = fb.family_count;
        have_count = true;
      } else if (fb.family_count != family_count) {
        Add(Severity::kWarning, s->unit, s->copy[s->applied].sector, "Famt", "family count",
            Str(fb.family_count) + " where family block 0 says " + Str(family_count));
      }
      if (!fb.InUse()) continue;
      FamilyState& f = st_.families[k];
      f.in_use = true;
      f.uid = GuidFromBytes(fb.family_uid);
      f.snapshot_mask = fb.snapshot_mask;
      f.epoch = fb.epoch;
      // The recorded family count is the highest index in use plus one, not the number of
      // families: with families 0 and 2 in use it must be 3.
      highest = k + 1;
      // Bit 0 of the mask stands for the virtual disk itself, the higher bits for its snapshots.
      if (!(fb.snapshot_mask & 1)) {
        Add(Severity::kError, s->unit, s->copy[s->applied].sector, "Famt", "snapshot mask",
            "family " + Str(k) + " is in use without its virtual disk");
      }
    }
    if (have_count && family_count != highest) {
      Add(Severity::kWarning, st_.tables_unit, 0, "Famt", "family count",
          Str(family_count) + ", but the highest family in use is " + Str(highest));
    }
    // Names.
    uint32_t count = 0;
    // Name block 0 gives the length of the table. If it has no applied copy the count stays 0, and
    // used entries in the other blocks are reported as lying past the end.
    if (names[0] && names[0]->applied >= 0) count = CountAt(names[0]->copy[names[0]->applied], namt::kEntryCount);
    for (uint32_t k = 0; k < kNameBlocks; ++k) {
      const Slot* s = names[k];
      if (!s || s->applied < 0) {
        Add(Severity::kError, st_.tables_unit, s ? s->copy[0].sector : 0, "Namt", "block",
            "name block " + Str(k) + " has no valid copy");
        continue;
      }
      NameBlock nb;
      const Copy& c = s->copy[s->applied];
      Decoder d(c.bytes.data(), kSectorBytes);
      if (!DecodeNameBlock(d, &nb)) continue;
      if (nb.entry_count != count) {
        Add(Severity::kWarning, s->unit, c.sector, "Namt", "entry count",
            Str(nb.entry_count) + " where name block 0 says " + Str(count));
      }
      for (uint32_t j = 0; j < kNamesPerBlock; ++j) {
        const NameSlot& n = nb.slots[j];
        // Position within the whole table: if a block held 16 names, entry 3 of block 2 would be
        // number 35.
        uint32_t i = k * kNamesPerBlock + j;
        // Entries fill the table without gaps, and a family of -1 marks an empty one. So a used
        // entry past the count and an empty one before it are both reported, and neither becomes a
        // name.
        if (i >= count) {
          if (n.family != -1) {
            Add(Severity::kWarning, s->unit, c.sector, "Namt", "entry family",
                "slot " + Str(i) + " past the table's " + Str(count) + " entries is in use");
          }
          continue;
        }
        if (n.family == -1) {
          Add(Severity::kError, s->unit, c.sector, "Namt", "entry family",
              "entry " + Str(i) + " of " + Str(count) + " is empty");
          continue;
        }
        NameState e;
        e.name = n.name;
        e.family = static_cast<uint32_t>(n.family);
        e.snapshot = n.snapshot;
        e.size = n.size;
        e.flags = n.flags & 1;
        e.creation_time = n.creation_time;
        e.second_time = n.second_time;
        e.drive_letter = static_cast<char>(n.drive_letter & 0xFF);
        st_.names.push_back(e);
      }
    }
    // Names against families.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < st_.names.size(); ++i) {
      const NameState& n = st_.names[i];
      const FamilyState& f = st_.families[n.family];
      if (!f.in_use || !(f.snapshot_mask & (1u << n.snapshot))) {
        Add(Severity::kError, -1, 0, "Namt", "entry family",
            "\"" + n.name + "\" names snapshot " + Str(n.snapshot) + " of family " + Str(n.family) +
                ", which the family table does not hold");
      }
      // A snapshot may have one name only; the pairs collected here also serve the reverse check
      // below.
      if (!seen.insert({n.family, n.snapshot}).second) {
        Add(Severity::kError, -1, 0, "Namt", "entry snapshot",
            "\"" + n.name + "\" is a second name for snapshot " + Str(n.snapshot) + " of family " + Str(n.family));
      }
      // Uses the same caseless comparison as FindName, which returns the first match, so a later
      // duplicate cannot be reached by name.
      for (size_t j = 0; j < i; ++j) {
        if (SameText(st_.names[j].name, n.name)) {
          Add(Severity::kWarning, -1, 0, "Namt", "entry name", "the name \"" + n.name + "\" is used twice");
        }
      }
    }
    for (const FamilyState& f : st_.families) {
      if (!f.in_use) continue;
      for (uint32_t s = 0; s <= kMaxSnapshots; ++s) {
        // The reverse direction: each snapshot the family table holds must have been named by some
        // entry.
        if ((f.snapshot_mask & (1u << s)) && !seen.count({f.index, s})) {
          Add(Severity::kError, -1, 0, "Famt", "snapshot mask",
              "snapshot " + Str(s) + " of family " + Str(f.index) + " has no name");
        }
      }
    }
    for (FamilyState& f : st_.families) {
      for (const NameState& n : st_.names) {
        if (f.in_use && n.family == f.index && n.snapshot == 0) {
          // The size comes from the entry of snapshot 0 and is rounded up to whole segments: 1000
          // sectors at 128 per segment need 8, the last one partly used.
          f.segments = static_cast<uint32_t>((uint64_t{n.size} + st_.segment_sectors - 1) / st_.segment_sectors);
        }
      }
    }
  }

  // ---- Root and segment maps ----

  // A frame range in use, for the overlap check.
  struct Use {
    int unit;
    uint64_t first;
    uint64_t length;
    std::string what;
  };

  // Tells whether a map block belongs to a family that exists in the tables that stand. The caller
  // must have checked that the slot has an applied copy, since applied is used as an index.
  bool FamilyStands(const Slot& s, uint8_t index) {
    const Copy& c = s.copy[s.applied];
    if (index < kMaxFamilies && st_.families[index].in_use && st_.families[index].uid == GuidFromBytes(c.header.uid)) {
      return true;
    }
    // A family deleted (or made anew at its index) leaves its blocks behind; they were judged under
    // the older family-table copy that still holds it, and the bind drops them.
    Add(Severity::kNotice, s.unit, c.sector, KindName(s.kind), "family index",
        "the block of family " + Str(index) + " stands, but the family table that stands does not hold it");
    return false;
  }

  // Builds the home runs and snapshot copies of each family from the applied map blocks, and
  // collects each frame range in use to find frames claimed twice. Entries that point outside the
  // unit or the disk are reported and left out, so Map does not lead there.
  void BuildMaps() {
    std::vector<Use> uses;
    for (int u : members_) {
      const UnitState& us = st_.units[u];
      // The map regions occupy frames of the data space, so they are entered first as used;
      // Account subtracts them again.
      uses.push_back({u, us.segmap_first_frame, us.segmap_frames, "the segment-map regions"});
    }
    // Root maps: sheets in the order of their blocks.
    for (const Slot& s : slots_) {
      if (s.kind != kRoot || s.applied < 0) continue;
      RootBlock rb;
      const Copy& c = s.copy[s.applied];
      Decoder d(c.bytes.data(), kSectorBytes);
      if (!DecodeRootBlock(d, &rb) || !FamilyStands(s, rb.family_index)) continue;
      FamilyState& f = st_.families[rb.family_index];
      bool empty_seen = false;
      for (const RootEntry& e : rb.entries) {
        // A length of -1 marks an empty entry. Used entries should come first, but one that
        // follows an empty entry is still taken over after the warning.
        if (e.length == -1) {
          empty_seen = true;
          continue;
        }
        if (empty_seen) {
          Add(Severity::kWarning, s.unit, c.sector, "Root", "entry", "a used entry follows an empty one");
        }
        // Root entries name no unit: their frames are on the unit that holds the block.
        RootRun r{s.unit, static_cast<uint32_t>(e.first_segment), static_cast<uint32_t>(e.first_frame),
                  static_cast<uint32_t>(e.length)};
        if (uint64_t{r.first_frame} + r.length > st_.units[s.unit].data_frames) {
          Add(Severity::kError, s.unit, c.sector, "Root", "entry first frame",
              "frames " + Str(r.first_frame) + "+" + Str(r.length) + " lie past the unit's data space");
          continue;
        }
        f.roots.push_back(r);
        uses.push_back({s.unit, r.first_frame, r.length,
                        "family " + Str(f.index) + " segments " + Str(r.first_segment) + "+" + Str(r.length)});
      }
    }
    for (FamilyState& f : st_.families) {
      if (!f.in_use) continue;
      std::sort(f.roots.begin(), f.roots.end(),
                [](const RootRun& a, const RootRun& b) { return a.first_segment < b.first_segment; });
      // The lowest segment not yet covered. With runs 0+4 and 6+2, the second run starts past 4,
      // so segments 4-5 are reported as having no home frame.
      uint64_t next = 0;
      for (const RootRun& r : f.roots) {
        if (r.first_segment > next) {
          Add(Severity::kError, -1, 0, "Root", "entry first segment",
              "family " + Str(f.index) + " segments " + Str(next) + "-" + Str(r.first_segment - 1) +
                  " have no home frame");
        } else if (r.first_segment < next) {
          Add(Severity::kError, -1, 0, "Root", "entry first segment",
              "family " + Str(f.index) + " segment " + Str(r.first_segment) + " has two home frames");
        }
        // The maximum is needed because an overlapping run may end before the one it overlaps.
        next = std::max<uint64_t>(next, uint64_t{r.first_segment} + r.length);
      }
      // Coverage must end exactly at the disk's segment count: too little leaves segments without
      // storage and is an error, too much is only a warning.
      if (next < f.segments) {
        Add(Severity::kError, -1, 0, "Root", "entry first segment",
            "family " + Str(f.index) + " segments " + Str(next) + "-" + Str(f.segments - 1) + " have no home frame");
      } else if (next > f.segments) {
        Add(Severity::kWarning, -1, 0, "Root", "entry length",
            "family " + Str(f.index) + " has home frames for " + Str(next) + " segments, its disk " + Str(f.segments));
      }
    }
    // Segment maps: pagelets keyed by (family, unit); the newest block gives the free-list head.
    struct MapKey {
      uint32_t family;
      int unit;
      bool operator<(const MapKey& o) const { return family != o.family ? family < o.family : unit < o.unit; }
    };
    struct MapState {
      // Ordered by pagelet number, which CheckFreeList uses to find the highest one. The slot is
      // kept with the decoded block so that findings can name its sector.
      std::map<uint32_t, std::pair<const Slot*, SegmBlock>> pagelets;
      uint64_t newest = 0;
      uint32_t head = segm::kNoIndex;
    };
    std::map<MapKey, MapState> maps;
    for (const Slot& s : slots_) {
      if (s.kind != kSegm || s.applied < 0) continue;
      SegmBlock sb;
      const Copy& c = s.copy[s.applied];
      Decoder d(c.bytes.data(), kSectorBytes);
      if (!DecodeSegmBlock(d, &sb) || !FamilyStands(s, sb.family_index)) continue;
      // Accepted while the maps were read under a lower epoch base than the one that stands: stale,
      // and a bind drops it as well.
      if (c.header.sequence < st_.families[sb.family_index].epoch.base_sequence) continue;
      // Each pagelet takes a block of the region, so its number stays below the region's blocks,
      // rounded up to whole sheets of 16.
      const uint64_t limit = (uint64_t{st_.units[s.unit].homeblock.region_sectors[4]} / 2 + 15) / 16 * 16;
      // A region of 100 sectors has 50 blocks, rounded up to 64, so pagelet 63 is accepted and 64
      // is not.
      if (sb.pagelet >= limit) {
        Add(Severity::kWarning, s.unit, c.sector, "Segm", "pagelet number",
            Str(sb.pagelet) + " exceeds the " + Str(limit) + " pagelets the region can hold");
        continue;
      }
      MapState& m = maps[{sb.family_index, s.unit}];
      // The pagelet stored first is kept and a second one is dropped after the error.
      if (!m.pagelets.emplace(sb.pagelet, std::make_pair(&s, sb)).second) {
        Add(Severity::kError, s.unit, c.sector, "Segm", "pagelet number",
            "pagelet " + Str(sb.pagelet) + " of family " + Str(sb.family_index) + " is stored twice");
        continue;
      }
      // Blocks record the free-list head as of their own writing, so the newest one is right.
      // Among equal sequences the last one visited is taken.
      if (sb.header.sequence >= m.newest) {
        m.newest = sb.header.sequence;
        m.head = sb.free_head;
      }
    }
    for (auto& [key, m] : maps) {
      FamilyState& f = st_.families[key.family];
      const UnitState& us = st_.units[key.unit];
      for (auto& [number, entry] : m.pagelets) {
        const Slot& s = *entry.first;
        const SegmBlock& sb = entry.second;
        uint64_t sector = s.copy[s.applied].sector;
        uint16_t summary = 0;
        for (uint32_t j = 0; j < segm::kEntries; ++j) {
          const SegEntry& e = sb.entries[j];
          uint32_t index = number * segm::kEntries + j;
          if (!e.used) {
            // A free entry should carry the number of its own unit; -1 is accepted here as well.
            if (e.unit != static_cast<int32_t>(us.homeblock.unit_number) && e.unit != -1) {
              Add(Severity::kWarning, key.unit, sector, "Segm", "entry unit",
                  "free entry " + Str(index) + " names unit " + std::to_string(e.unit));
            }
            continue;
          }
          // Collected before the range checks, so entries rejected below still count in the
          // comparison with the stored summary.
          summary |= e.mask;
          std::string where = "family " + Str(f.index) + " entry " + Str(index);
          // A copy must serve at least one snapshot, must not claim the disk itself (bit 0), and
          // may name only snapshots the family holds. A bad mask is reported, yet the copy is
          // still used, with bit 0 cleared.
          if (e.mask == 0 || (e.mask & 1) || (e.mask & ~f.snapshot_mask)) {
            Add(Severity::kWarning, key.unit, sector, "Segm", "entry share mask",
                where + " has share mask " + Str(e.mask) + " for the snapshots " + Str(f.snapshot_mask & ~1u));
          }
          // The conversion to unsigned turns a negative segment into a very large one, so this
          // test catches both ends; the frame test below works the same way.
          if (static_cast<uint32_t>(e.segment) >= f.segments) {
            Add(Severity::kError, key.unit, sector, "Segm", "entry segment",
                where + " copies segment " + std::to_string(e.segment) + " of a disk of " + Str(f.segments));
            continue;
          }
          if (static_cast<uint32_t>(e.frame) >= us.data_frames) {
            Add(Severity::kError, key.unit, sector, "Segm", "entry frame",
                where + " frame " + std::to_string(e.frame) + " lies past the unit's data space");
            continue;
          }
          f.copies.push_back({key.unit, index, static_cast<uint32_t>(e.segment), static_cast<uint32_t>(e.frame),
                              static_cast<uint16_t>(e.mask & ~1u)});
          uses.push_back(
              {key.unit, static_cast<uint64_t>(e.frame), 1, where + " (segment " + std::to_string(e.segment) + ")"});
        }
        // Only missing bits matter: entries with masks adding up to 6 under a summary of 2 lack
        // bit 4. Surplus bits in the summary are accepted.
        if ((summary & ~sb.summary_mask) != 0) {
          Add(Severity::kWarning, key.unit, sector, "Segm", "summary mask",
              "pagelet " + Str(number) + " summary " + Str(sb.summary_mask) + " lacks bits of its entries " +
                  Str(summary));
        }
      }
      CheckFreeList(key.unit, f.index, m.pagelets, m.head);
    }
    for (FamilyState& f : st_.families) {
      std::sort(f.copies.begin(), f.copies.end(), [](const SegCopy& a, const SegCopy& b) {
        return a.segment != b.segment ? a.segment < b.segment : a.mask < b.mask;
      });
      for (size_t i = 1; i < f.copies.size(); ++i) {
        // Walks back from i through the copies of the same segment. j is decremented before each
        // comparison, so it starts at i - 1 and stops at the front or at another segment. Masks 2
        // and 6 collide, as both serve snapshot 1.
        for (size_t j = i; j-- > 0 && f.copies[j].segment == f.copies[i].segment;) {
          if (f.copies[i].mask & f.copies[j].mask) {
            Add(Severity::kError, -1, 0, "Segm", "entry share mask",
                "family " + Str(f.index) + " segment " + Str(f.copies[i].segment) + " has two copies for one snapshot");
          }
        }
      }
    }
    // No frame serves two purposes.
    std::sort(uses.begin(), uses.end(),
              [](const Use& a, const Use& b) { return a.unit != b.unit ? a.unit < b.unit : a.first < b.first; });
    for (size_t i = 1; i < uses.size(); ++i) {
      const Use& a = uses[i - 1];
      const Use& b = uses[i];
      // After sorting, an overlap shows where one range reaches past the start of the next: 10+5
      // ends at 15 and collides with one starting at 12.
      if (a.unit == b.unit && a.first + a.length > b.first && a.length && b.length) {
        Add(Severity::kError, a.unit, 0, "pool", "frames",
            "frame " + Str(b.first) + " is used by " + a.what + " and by " + b.what);
      }
    }
    // Adds up plain lengths, so frames claimed twice count twice; Account limits the result.
    for (const Use& x : uses) used_frames_[x.unit] += x.length;
  }

  // Follows the list of free entries from head through the pagelets of one family on one unit. A
  // missing pagelet, a loop or a used entry ends the walk with a warning, while a wrong unit
  // number is reported and the walk goes on.
  template <typename Pagelets>
  void CheckFreeList(int unit, uint32_t family, const Pagelets& pagelets, uint32_t head) {
    if (pagelets.empty()) return;
    // Sized by the highest pagelet number, not by how many there are: pagelets 0 and 3 give room
    // for four.
    const uint64_t entries = (uint64_t{pagelets.rbegin()->first} + 1) * segm::kEntries;
    std::vector<bool> visited(entries, false);
    uint32_t index = head;
    auto where = [&] { return "family " + Str(family) + " free list at entry " + Str(index); };
    while (index != segm::kNoIndex) {
      // Has to come before visited is consulted: an index whose pagelet exists cannot exceed the
      // highest one, so it lies within the vector.
      auto it = pagelets.find(index / segm::kEntries);
      if (it == pagelets.end()) {
        Add(Severity::kWarning, unit, 0, "Segm", "entry next free", where() + " names a pagelet that was not found");
        return;
      }
      // Without this mark a list that leads back into itself would never end.
      if (visited[index]) {
        Add(Severity::kWarning, unit, 0, "Segm", "entry next free", where() + " loops");
        return;
      }
      visited[index] = true;
      const SegEntry& e = it->second.second.entries[index % segm::kEntries];
      if (e.used) {
        Add(Severity::kWarning, unit, 0, "Segm", "entry next free", where() + " reaches a used entry");
        return;
      }
      // A free entry carries the number of the unit whose map it is in, the last one too.
      const int32_t own = static_cast<int32_t>(st_.units[unit].homeblock.unit_number);
      if (e.unit != own && e.unit == -1 && e.next < 0) {
        Add(Severity::kNotice, unit, 0, "Segm", "entry unit",
            where() + " ends the list without the unit's number, as earlier versions wrote it");
      } else if (e.unit != own) {
        Add(Severity::kWarning, unit, 0, "Segm", "entry unit",
            where() + " names unit " + std::to_string(e.unit) + ", the map is unit " + Str(own) + "'s");
      }
      // A negative next ends the list, just as a head of kNoIndex means an empty one.
      index = e.next < 0 ? segm::kNoIndex : static_cast<uint32_t>(e.next);
    }
  }

  // Works out used and free frames for each unit and the pool, and how much space each snapshot
  // alone holds.
  void Account() {
    for (int u : members_) {
      UnitState& us = st_.units[u];
      // Cannot go below zero, because BuildMaps entered the map regions of every member among the
      // used frames.
      uint64_t used = used_frames_[u] - us.segmap_frames;
      // Frames claimed twice could push the sum past the unit's size. With 996 data segments and a
      // sum of 1000, used becomes 996 and free 0 instead of wrapping.
      us.used_frames = static_cast<uint32_t>(std::min<uint64_t>(used, us.data_segments));
      us.free_frames = us.data_segments - us.used_frames;
      st_.total_segments += us.data_segments;
      st_.free_segments += us.free_frames;
    }
    for (NameState& n : st_.names) {
      if (n.snapshot == 0 || n.family >= st_.families.size()) continue;
      for (const SegCopy& c : st_.families[n.family].copies) {
        // Keeps the bits of valid snapshots and drops bit 0. A copy counts as owned when just one
        // snapshot uses it: mask 4 adds a segment to snapshot 2, while mask 6, shared by snapshots
        // 1 and 2, adds to neither.
        uint16_t others = c.mask & static_cast<uint16_t>(((2u << kMaxSnapshots) - 1) & ~1u);
        if (others == (1u << n.snapshot)) n.owned_sectors += st_.segment_sectors;
      }
    }
  }

  const std::vector<std::unique_ptr<UnitSource>>& units_;
  PoolState& st_;
  // Areas A and B of each image, indexed like units_.
  std::vector<std::array<Area, 2>> areas_;
  std::vector<int> chosen_;   // images with a valid area of the pool
  std::vector<int> members_;  // members, by unit number
  Membership defining_membership_;
  std::map<int, Area> chosen_membership_;
  std::map<int, UnitTables> tables_;
  // All table and map blocks that take part in recovery. BuildTables and BuildMaps hold pointers
  // into it, so it must not change after ReadMaps.
  std::vector<Slot> slots_;
  std::vector<CandidateFamily> candidate_;
  // Frames in use per image including the map regions; filled by BuildMaps and read by Account.
  std::map<int, uint64_t> used_frames_;
  // Highest sequence proven committed by a valid block; grows during reading and is final once
  // Decide starts.
  uint64_t proof_ = 0;
};

}  // namespace

// Returns a reader even if no pool was found, so callers have to look at the state and its
// findings.
std::unique_ptr<PoolReader> PoolReader::Open(std::vector<std::unique_ptr<UnitSource>> units) {
  std::unique_ptr<PoolReader> r(new PoolReader());
  // The units move into the reader first because Decoding works on references to the reader's own
  // members.
  r->units_ = std::move(units);
  Decoding(r->units_, r->state_).Run();
  return r;
}

// Succeeds only if all images can be opened. On the first failure error holds the reason, and the
// sources opened so far close their files as the vector is destroyed.
std::unique_ptr<PoolReader> PoolReader::OpenFiles(const std::vector<std::string>& paths, std::string* error) {
  std::vector<std::unique_ptr<UnitSource>> units;
  for (const std::string& p : paths) {
    std::unique_ptr<UnitSource> s = OpenImageFile(p, error);
    if (!s) return nullptr;
    units.push_back(std::move(s));
  }
  return Open(std::move(units));
}

// Resolves the name, ignoring case, and hands over to the overload that works by family and
// snapshot number.
bool PoolReader::ReadObject(const std::string& name, uint64_t first_sector, uint32_t count, uint8_t* out,
                            std::string* error) const {
  const NameState* n = state_.FindName(name);
  if (!n) {
    *error = "no virtual disk or snapshot named \"" + name + "\"";
    return false;
  }
  return ReadObject(n->family, n->snapshot, first_sector, count, out, error);
}

// Reads a range of a disk or snapshot piece by piece, as neighbouring segments may lie in
// different frames or on different units. If a piece fails, those before it have already been
// written to out.
bool PoolReader::ReadObject(uint32_t family, uint32_t snapshot, uint64_t first_sector, uint32_t count, uint8_t* out,
                            std::string* error) const {
  const PoolState& st = state_;
  if (family >= st.families.size() || !st.families[family].in_use || snapshot > kMaxSnapshots ||
      !(st.families[family].snapshot_mask & (1u << snapshot))) {
    *error = "family " + Str(family) + " has no snapshot " + Str(snapshot);
    return false;
  }
  const uint64_t z = st.segment_sectors;
  uint64_t capacity = 0;
  // Snapshots are bounded by the size of their disk, whose entry is the one for snapshot 0.
  // Without such an entry the capacity stays 0 and any read of at least one sector is refused.
  for (const NameState& n : st.names) {
    if (n.family == family && n.snapshot == 0) capacity = n.size;
  }
  // Written without adding the two values, so a huge first_sector cannot wrap past the check.
  if (first_sector > capacity || count > capacity - first_sector) {
    *error = "sectors " + Str(first_sector) + "+" + Str(count) + " lie outside the disk of " + Str(capacity);
    return false;
  }
  uint64_t done = 0;
  while (done < count) {
    uint64_t sector = first_sector + done;
    uint64_t segment = sector / z;
    uint64_t within = sector % z;
    // No piece crosses a segment boundary. With 128 sectors per segment, 200 sectors from sector
    // 100 are read as 28, 128 and 44.
    uint64_t n = std::min<uint64_t>(count - done, z - within);
    Location loc = st.Map(family, snapshot, static_cast<uint32_t>(segment));
    if (!loc.mapped) {
      *error = "segment " + Str(segment) + " is not mapped";
      return false;
    }
    if (!units_[loc.unit]->Read(loc.unit_sector + within, static_cast<uint32_t>(n), out + done * kSectorBytes)) {
      *error = "reading unit " + units_[loc.unit]->Name() + " failed";
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace qlpr
