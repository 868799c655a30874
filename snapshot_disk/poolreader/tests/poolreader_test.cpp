// Tests of the offline pool reader against pools laid out by the fixture writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "pool_fixture.h"
#include "poolreader/pool_reader.h"

extern char** environ;

namespace {

using fixture::Crash;
using fixture::PoolWriter;
using qlpr::Location;
using qlpr::PoolReader;
using qlpr::PoolState;
using qlpr::Severity;
using qlpr::TxOutcome;

constexpr uint64_t kUnitSectors = 4096;  // 2 MiB units
constexpr uint32_t kSegment = 16;

std::unique_ptr<PoolReader> Read(const PoolWriter& w, std::vector<int> order = {}) {
  if (order.empty()) {
    for (size_t i = 0; i < w.images.size(); ++i) order.push_back(static_cast<int>(i));
  }
  std::vector<std::unique_ptr<qlpr::UnitSource>> units;
  for (int i : order) units.push_back(qlpr::MemorySource("unit" + std::to_string(i), &w.images[i]));
  return PoolReader::Open(std::move(units));
}

std::string Dump(const PoolState& s) {
  std::ostringstream o;
  qlpr::PrintSummary(s, o);
  return o.str();
}

bool HasFinding(const PoolState& s, int unit, uint64_t sector, const std::string& field = "") {
  for (const qlpr::Finding& f : s.findings) {
    if (f.unit == unit && f.sector == sector && (field.empty() || f.field == field)) return true;
  }
  return false;
}

size_t Outcomes(const PoolState& s, TxOutcome o) {
  size_t n = 0;
  for (const qlpr::Transaction& t : s.transactions) n += t.outcome == o;
  return n;
}

// A unit-0 pool: "vd1" of 10 segments at frames 0-9, snapshots "s1" and "s2"; segment 3 has a copy
// for s1 (frame 10) and one for s2 (frame 11); segment 5 one copy that both share (frame 12).
PoolWriter SharedSnapshotsPool() {
  PoolWriter w(1, kUnitSectors, kSegment);
  w.CreatePool();
  w.CreateDisk("vd1", 10, {{0, 0, 0, 10}});
  w.CreateSnapshot("s1", 0);
  w.CopyOnWrite(0, 3, 0, 10);
  w.CreateSnapshot("s2", 0);
  w.CopyOnWrite(0, 3, 0, 11);
  w.CopyOnWrite(0, 5, 0, 12);
  return w;
}

// Two units: "vd1" has segments 0-5 on unit 1 (frames 0-5) and 6-9 on unit 2 (frames 0-3); snapshot
// "s1" has a copy of segment 7 on unit 2 at frame 20.
PoolWriter TwoUnitPool() {
  PoolWriter w(2, kUnitSectors, kSegment);
  w.CreatePool();
  w.CreateDisk("vd1", 10, {{0, 0, 0, 6}, {1, 6, 0, 4}});
  w.CreateSnapshot("s1", 0);
  w.CopyOnWrite(0, 7, 1, 20);
  return w;
}

void ExpectAt(const PoolState& s, uint32_t family, uint32_t snapshot, uint32_t segment, int unit, uint32_t frame) {
  Location l = s.Map(family, snapshot, segment);
  ASSERT_TRUE(l.mapped) << "snapshot " << snapshot << " segment " << segment;
  EXPECT_EQ(l.unit, unit) << "snapshot " << snapshot << " segment " << segment;
  EXPECT_EQ(l.frame, frame) << "snapshot " << snapshot << " segment " << segment;
}

TEST(PoolReader, DiskWithSnapshotsSharingCopies) {
  PoolWriter w = SharedSnapshotsPool();
  w.FillFrame(0, 3, 0xA3);
  w.FillFrame(0, 4, 0xA4);
  w.FillFrame(0, 5, 0xA5);
  w.FillFrame(0, 10, 0x10);
  w.FillFrame(0, 11, 0x11);
  w.FillFrame(0, 12, 0x12);
  auto r = Read(w);
  const PoolState& s = r->state();
  ASSERT_TRUE(s.found) << Dump(s);
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  EXPECT_EQ(s.name, "pool1");
  EXPECT_EQ(s.segment_sectors, kSegment);
  EXPECT_EQ(s.homeblock_sequence, 2u);
  ASSERT_EQ(s.names.size(), 3u);
  EXPECT_EQ(s.names[1].name, "s1");
  EXPECT_EQ(s.names[2].snapshot, 2u);
  EXPECT_TRUE(s.families[0].in_use);
  EXPECT_EQ(s.families[0].snapshot_mask, 7u);
  EXPECT_EQ(s.families[0].segments, 10u);
  EXPECT_EQ(s.families[0].copies.size(), 3u);

  ExpectAt(s, 0, 0, 3, 0, 3);
  ExpectAt(s, 0, 1, 3, 0, 10);
  ExpectAt(s, 0, 2, 3, 0, 11);
  ExpectAt(s, 0, 1, 5, 0, 12);
  ExpectAt(s, 0, 2, 5, 0, 12);
  ExpectAt(s, 0, 0, 5, 0, 5);
  ExpectAt(s, 0, 2, 4, 0, 4);
  EXPECT_FALSE(s.Map(0, 3, 0).mapped);   // no snapshot 3
  EXPECT_FALSE(s.Map(0, 0, 10).mapped);  // past the disk

  // Each snapshot alone owns one copy; the shared one is nobody's own.
  EXPECT_EQ(s.FindName("S1")->owned_sectors, kSegment);
  EXPECT_EQ(s.FindName("s2")->owned_sectors, kSegment);
  // 246 data frames less 36 for the segment-map regions; 10 home frames and 3 copies in use.
  EXPECT_EQ(s.total_segments, 210u);
  EXPECT_EQ(s.free_segments, 197u);
  EXPECT_EQ(Outcomes(s, TxOutcome::kRolledBack), 0u);

  // Contents through the maps: s1 sees its copy of segment 3 and the home frame of segment 4.
  std::vector<uint8_t> buf(2 * kSegment * 512);
  std::string error;
  ASSERT_TRUE(r->ReadObject("s1", 3 * kSegment, 2 * kSegment, buf.data(), &error)) << error;
  EXPECT_EQ(buf[0], 0x10);
  EXPECT_EQ(buf[kSegment * 512], 0xA4);
  ASSERT_TRUE(r->ReadObject("s2", 5 * kSegment + 3, 1, buf.data(), &error)) << error;
  EXPECT_EQ(buf[0], 0x12);
  ASSERT_TRUE(r->ReadObject("vd1", 5 * kSegment, 1, buf.data(), &error)) << error;
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_FALSE(r->ReadObject("nope", 0, 1, buf.data(), &error));
  EXPECT_FALSE(r->ReadObject("vd1", 10 * kSegment - 1, 2, buf.data(), &error));
}

// Units laid out before a segment-map region held a sheet per family: valid, read as they stand, and
// each noted with the sheets its region has and those a unit of its size now gets.
TEST(PoolReader, UnitsWithTheEarlierSegmentMapRegionsAreReadAndNoted) {
  PoolWriter w(2, kUnitSectors, kSegment, "pool1", true);
  w.CreatePool();
  w.CreateDisk("vd1", 10, {{0, 0, 0, 6}, {1, 6, 0, 4}});
  w.CreateSnapshot("s1", 0);
  w.CopyOnWrite(0, 7, 1, 20);
  auto r = Read(w);
  const PoolState& s = r->state();
  ASSERT_TRUE(s.found);
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  ExpectAt(s, 0, 1, 7, 1, 20);
  EXPECT_EQ(s.free_segments, 2 * 238u - 11) << "246 data frames less 8 for the earlier regions";
  int noted = 0;
  for (const qlpr::Finding& f : s.findings) {
    noted += f.field == "segment-map sectors" && f.severity == qlpr::Severity::kNotice &&
             f.text == "64, as earlier versions sized the region: room for 2 sheets of 16 blocks where 9 give each "
                       "family one beside those the unit's frames can fill; short of them, snapshots and writes find "
                       "the pool full before its space is used";
  }
  EXPECT_EQ(noted, 2) << Dump(s);
}

TEST(PoolReader, TwoUnitsInAnyOrder) {
  PoolWriter w = TwoUnitPool();
  auto r = Read(w);
  const PoolState& s = r->state();
  ASSERT_TRUE(s.found);
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  ASSERT_EQ(s.membership.size(), 2u);
  EXPECT_TRUE(s.units[0].member && s.units[1].member);
  EXPECT_EQ(s.units[1].homeblock.unit_number, 2u);
  EXPECT_EQ(s.families[0].roots.size(), 2u);
  ExpectAt(s, 0, 0, 2, 0, 2);
  ExpectAt(s, 0, 0, 7, 1, 1);
  ExpectAt(s, 0, 1, 7, 1, 20);
  ExpectAt(s, 0, 1, 6, 1, 0);
  EXPECT_EQ(s.free_segments, 2 * 210u - 11);
  EXPECT_EQ(s.Map(0, 0, 7).unit_sector, w.DataStart(1) + 1 * kSegment);

  auto reversed = Read(w, {1, 0});
  EXPECT_FALSE(reversed->state().HasInconsistency()) << Dump(reversed->state());
  EXPECT_EQ(qlpr::Fingerprint(reversed->state()), qlpr::Fingerprint(s));

  // A member missing, or an image of no pool, is an error.
  auto alone = Read(w, {0});
  EXPECT_GT(alone->state().Count(Severity::kError), 0u) << Dump(alone->state());
  std::vector<uint8_t> blank(kUnitSectors * 512, 0);
  std::vector<std::unique_ptr<qlpr::UnitSource>> units;
  units.push_back(qlpr::MemorySource("a", &w.images[0]));
  units.push_back(qlpr::MemorySource("b", &w.images[1]));
  units.push_back(qlpr::MemorySource("blank", &blank));
  auto extra = PoolReader::Open(std::move(units));
  EXPECT_TRUE(HasFinding(extra->state(), 2, 0, "homeblock")) << Dump(extra->state());
}

TEST(PoolReader, ChoosesTheNewestValidHomeblock) {
  struct Case {
    const char* what;
    void (*damage)(PoolWriter&);
    bool found;
    char area;
    uint32_t sequence;
    bool inconsistent;
  };
  const Case cases[] = {
      {"first copy of area A zeroed", [](PoolWriter& w) { std::memset(&w.images[0][512], 0, 512); }, true, 'A', 2,
       false},
      {"area A newer", [](PoolWriter& w) { w.WriteHomeblock(0, 0, 3); }, true, 'A', 3, false},
      {"area B newer", [](PoolWriter& w) { w.WriteHomeblock(0, 1, 5); }, true, 'B', 5, false},
      {"newer area A torn",
       [](PoolWriter& w) {
         w.WriteHomeblock(0, 0, 3);
         w.images[0][2 * 512 + 12] = 9;  // the second copy says sequence 9
       },
       true, 'B', 2, false},
      {"area A homeblock written, its membership list not yet",
       [](PoolWriter& w) {
         std::vector<uint8_t> old(w.images[0].begin() + 3 * 512, w.images[0].begin() + 5 * 512);
         w.WriteHomeblock(0, 0, 3);
         std::copy(old.begin(), old.end(), w.images[0].begin() + 3 * 512);
       },
       true, 'B', 2, false},
      {"area A never written: area B found where the segment size puts it",
       [](PoolWriter& w) { std::memset(&w.images[0][512], 0, 4 * 512); }, true, 'B', 2, false},
      {"both areas gone",
       [](PoolWriter& w) {
         std::memset(&w.images[0][512], 0, 4 * 512);
         std::memset(&w.images[0][w.AreaStart(0, 1) * 512], 0, 4 * 512);
       },
       false, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolWriter w(1, kUnitSectors, kSegment);
    w.CreatePool();
    w.CreateDisk("vd1", 4, {{0, 0, 0, 4}});
    c.damage(w);
    auto r = Read(w);
    const PoolState& s = r->state();
    EXPECT_EQ(s.found, c.found) << Dump(s);
    EXPECT_EQ(s.HasInconsistency(), c.inconsistent) << Dump(s);
    if (!c.found) continue;
    EXPECT_EQ(s.units[0].chosen_area, c.area) << Dump(s);
    EXPECT_EQ(s.homeblock_sequence, c.sequence);
    EXPECT_EQ(s.names.size(), 1u);
  }
}

TEST(PoolReader, OlderHomeblockOnOneUnitIsANotice) {
  PoolWriter w = TwoUnitPool();
  w.WriteHomeblock(1, 1, 3);
  auto r = Read(w);
  const PoolState& s = r->state();
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  EXPECT_EQ(s.defining_unit, 1);
  EXPECT_EQ(s.homeblock_sequence, 3u);
  EXPECT_TRUE(HasFinding(s, 0, 0, "sequence")) << Dump(s);
}

TEST(PoolReader, TornTableWriteLeavesThePreviousState) {
  PoolWriter w = SharedSnapshotsPool();
  std::string before = qlpr::Fingerprint(Read(w)->state());
  // The tables of this transaction go to the area that holds an older set: a torn first block
  // there keeps its old second half.
  w.CreateSnapshot("s3", 0, Crash{1, true});
  auto r = Read(w);
  const PoolState& s = r->state();
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  EXPECT_EQ(qlpr::Fingerprint(s), before) << Dump(s);
  EXPECT_TRUE(HasFinding(s, 0, w.NameRegion(0, 1), "halves")) << Dump(s);
}

TEST(PoolReader, TornPageletFallsBackToItsOlderCopy) {
  PoolWriter w(1, kUnitSectors, kSegment);
  w.CreatePool();
  w.CreateDisk("vd1", 40, {{0, 0, 0, 40}});
  w.CreateSnapshot("s1", 0);
  // Entries are handed out one pagelet after another: copies 0, 16 and 32 all land in pagelet 0,
  // which is written to area A, then B, then A again.
  for (uint32_t i = 0; i < 32; ++i) w.CopyOnWrite(0, i, 0, 40 + i);
  std::string before = qlpr::Fingerprint(Read(w)->state());
  w.CopyOnWrite(0, 32, 0, 72, Crash{1, true});
  auto r = Read(w);
  const PoolState& s = r->state();
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  EXPECT_EQ(qlpr::Fingerprint(s), before);
  EXPECT_TRUE(HasFinding(s, 0, w.SegRegion(0, 0), "halves")) << Dump(s);
  ExpectAt(s, 0, 1, 16, 0, 56);
  ExpectAt(s, 0, 1, 32, 0, 32);

  // The same write whole, with the crash before its completion: complete, so it stands.
  PoolWriter v(1, kUnitSectors, kSegment);
  v.CreatePool();
  v.CreateDisk("vd1", 40, {{0, 0, 0, 40}});
  v.CreateSnapshot("s1", 0);
  for (uint32_t i = 0; i < 32; ++i) v.CopyOnWrite(0, i, 0, 40 + i);
  uint64_t seq = v.CopyOnWrite(0, 32, 0, 72, Crash{1, false});
  auto whole = Read(v);
  EXPECT_FALSE(whole->state().HasInconsistency()) << Dump(whole->state());
  ExpectAt(whole->state(), 0, 1, 32, 0, 72);
  ASSERT_FALSE(whole->state().transactions.empty());
  EXPECT_EQ(whole->state().transactions.back().sequence, seq);
  EXPECT_EQ(whole->state().transactions.back().outcome, TxOutcome::kComplete);
}

TEST(PoolReader, TransactionsCommittedCompleteOrRolledBack) {
  struct Case {
    int writes;  // of 26 + 26 table blocks and 1 root block
    bool stands;
  };
  const Case cases[] = {{0, false}, {26, false}, {52, false}, {53, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes);
    PoolWriter w = TwoUnitPool();
    std::string before = qlpr::Fingerprint(Read(w)->state());
    uint64_t seq = w.CreateDisk("vd2", 4, {{1, 0, 30, 4}}, Crash{c.writes, false});
    auto r = Read(w);
    const PoolState& s = r->state();
    EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
    EXPECT_EQ(s.FindName("vd2") != nullptr, c.stands) << Dump(s);
    if (!c.stands) {
      EXPECT_EQ(qlpr::Fingerprint(s), before) << Dump(s);
    }
    const qlpr::Transaction* t = nullptr;
    for (const qlpr::Transaction& x : s.transactions) {
      if (x.sequence == seq) t = &x;
    }
    if (c.writes == 0) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr) << Dump(s);
    EXPECT_EQ(t->parts, 27u);
    EXPECT_EQ(t->found, c.writes == 53 ? 27u : 26u);
    EXPECT_EQ(t->outcome, c.stands ? TxOutcome::kComplete : TxOutcome::kRolledBack);
    EXPECT_EQ(s.committed_sequence, seq - 1);
    if (c.stands) {
      ExpectAt(s, 1, 0, 2, 1, 32);
    }
  }
}

// Two copy-on-writes in flight together commit in any order on disk: a complete transaction
// beside an earlier one that is rolled back is a fault only when it wrote a block of that one again
// (it was written on top of a change that never happened).
TEST(PoolReader, ACompleteTransactionAfterARolledBackOneIsAWarningOnlyOverACommonBlock) {
  struct Case {
    const char* what;
    int second_family;  // of the later copy-on-write
    bool warns;
  };
  const Case cases[] = {{"another family's segment map", 1, false}, {"the same segment map", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolWriter w(1, kUnitSectors, kSegment);
    w.CreatePool();
    w.CreateDisk("vd1", 10, {{0, 0, 0, 10}});
    w.CreateSnapshot("s1", 0);
    w.CreateDisk("vd2", 10, {{0, 0, 10, 10}});
    w.CreateSnapshot("s2", 1);
    const std::vector<std::vector<uint8_t>> before = w.images;
    const size_t first = w.written().size();
    const uint64_t seq = w.CopyOnWrite(0, 3, 0, 20);  // a new segment map: 16 pagelets
    const size_t second = w.written().size();
    ASSERT_EQ(w.CopyOnWrite(c.second_family, 4, 0, 21), seq + 1);
    // The second was filled while the first was still in flight: its blocks prove only what came
    // before the first (distance 2, both halves of each doublet).
    std::set<uint64_t> rewritten;
    for (size_t i = second; i < w.written().size(); ++i) {
      rewritten.insert(w.written()[i].sector);
      for (uint64_t half = 0; half < 2; ++half) w.images[0][(w.written()[i].sector + half) * 512 + 4] = 2;
    }
    // The first transaction loses a pagelet that the second did not write.
    size_t lost = first;
    while (lost < second && rewritten.count(w.written()[lost].sector)) ++lost;
    ASSERT_LT(lost, second);
    const uint64_t at = w.written()[lost].sector * 512;
    std::copy(before[0].begin() + at, before[0].begin() + at + 1024, w.images[0].begin() + at);

    auto r = Read(w);
    const PoolState& s = r->state();
    bool warned = false;
    for (const qlpr::Finding& f : s.findings) {
      warned = warned || (f.severity == Severity::kWarning && f.field == "transaction");
    }
    EXPECT_EQ(warned, c.warns) << Dump(s);
    ASSERT_GE(s.transactions.size(), 2u) << Dump(s);
    EXPECT_EQ(s.transactions[s.transactions.size() - 2].outcome, TxOutcome::kRolledBack) << Dump(s);
    EXPECT_EQ(s.transactions.back().outcome, TxOutcome::kComplete) << Dump(s);
  }
}

TEST(PoolReader, FirstTablesRolledBackLeaveAnEmptyPool) {
  PoolWriter w(1, kUnitSectors, kSegment);
  w.CreatePool();
  w.CreateDisk("vd1", 4, {{0, 0, 0, 4}}, Crash{26, false});  // the tables, not the root map
  auto r = Read(w);
  const PoolState& s = r->state();
  EXPECT_FALSE(s.HasInconsistency()) << Dump(s);
  EXPECT_TRUE(s.names.empty());
  EXPECT_EQ(Outcomes(s, TxOutcome::kRolledBack), 1u);
  EXPECT_EQ(s.free_segments, s.total_segments);
}

TEST(PoolReader, DamagedMapsAreInconsistencies) {
  // A root run moved onto frames that a copy uses, and a copy whose share mask names a snapshot that
  // does not exist: both halves changed alike, so the doublet itself is sound.
  PoolWriter w = SharedSnapshotsPool();
  auto patch = [&](uint64_t sector, size_t offset, uint8_t value) {
    w.images[0][sector * 512 + offset] = value;
    w.images[0][(sector + 1) * 512 + offset] = value;
  };
  const std::vector<std::vector<uint8_t>> saved = w.images;
  patch(w.RootRegion(0, 0), 44 + 4, 8);  // run 0-9 now at frames 8-17
  auto r = Read(w);
  EXPECT_GT(r->state().Count(Severity::kError), 0u) << Dump(r->state());
  w.images = saved;
  patch(w.SegRegion(0, 0), 72 + 8, 0x08);  // first copy of pagelet 0 shared with snapshot 3
  r = Read(w);
  EXPECT_TRUE(r->state().HasInconsistency()) << Dump(r->state());
}

// Walks every byte of one block of each kind, and one byte of every other block the writer made:
// a byte changed in one half is a torn copy, named by its unit and sector; the same byte changed in
// both halves reaches the field decoders, which must never read out of bounds.
TEST(PoolReader, EveryFlippedByteIsNamedOrHarmless) {
  PoolWriter w = TwoUnitPool();
  w.CopyOnWrite(0, 2, 0, 30);
  auto base = Read(w);
  ASSERT_FALSE(base->state().HasInconsistency()) << Dump(base->state());
  const std::string fingerprint = qlpr::Fingerprint(base->state());
  std::map<std::string, int> walked;
  size_t named_deep = 0, changed_deep = 0, silent_deep = 0;
  for (const fixture::Written& b : w.written()) {
    bool full = walked[b.kind]++ == 0;
    uint8_t* first = &w.images[b.unit][b.sector * 512];
    uint8_t* second = first + 512;
    for (size_t i = full ? 0 : (b.sector * 37) % 512; i < 512; i += full ? 1 : 512) {
      SCOPED_TRACE(b.kind + " unit " + std::to_string(b.unit) + " sector " + std::to_string(b.sector) + " byte " +
                   std::to_string(i));
      first[i] ^= 0xFF;
      auto r = Read(w);
      EXPECT_TRUE(HasFinding(r->state(), b.unit, b.sector, "halves"));
      second[i] ^= 0xFF;
      r = Read(w);
      first[i] ^= 0xFF;
      second[i] ^= 0xFF;
      const PoolState& s = r->state();
      bool named = false;
      for (const qlpr::Finding& f : s.findings) named = named || (f.unit == b.unit && f.sector == b.sector);
      if (i < 4) {
        EXPECT_TRUE(named) << "a wrong magic must be reported";
      }
      if (named || s.HasInconsistency()) {
        ++named_deep;
      } else if (qlpr::Fingerprint(s) != fingerprint) {
        ++changed_deep;
      } else {
        ++silent_deep;
      }
    }
  }
  EXPECT_GE(walked.size(), 6u);
  ::testing::Test::RecordProperty("deep_flips_named", static_cast<int>(named_deep));
  ::testing::Test::RecordProperty("deep_flips_changing_state_only", static_cast<int>(changed_deep));
  ::testing::Test::RecordProperty("deep_flips_without_effect", static_cast<int>(silent_deep));
  EXPECT_GT(named_deep, changed_deep + silent_deep);
}

// Random damage to both halves of several blocks at once: whatever the reader concludes, it must
// neither crash nor read out of bounds (the sanitizers watch), and it must finish.
TEST(PoolReader, RandomDamageNeverCrashes) {
  PoolWriter w = TwoUnitPool();
  w.CopyOnWrite(0, 2, 0, 30);
  const std::vector<std::vector<uint8_t>> clean = w.images;
  std::mt19937 random(20240611);
  const std::vector<fixture::Written>& blocks = w.written();
  size_t flagged = 0;
  for (int round = 0; round < 400; ++round) {
    w.images = clean;
    int damaged = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < damaged; ++k) {
      const fixture::Written& b = blocks[random() % blocks.size()];
      uint8_t* first = &w.images[b.unit][b.sector * 512];
      size_t at = random() % 512;
      size_t n = 1 + random() % 8;
      for (size_t i = at; i < std::min<size_t>(512, at + n); ++i) {
        uint8_t v = static_cast<uint8_t>(random());
        first[i] = v;
        first[512 + i] = v;
      }
    }
    auto r = Read(w);
    std::ostringstream sink;
    qlpr::PrintSummary(r->state(), sink);
    flagged += !r->state().findings.empty();
    std::vector<uint8_t> buf(kSegment * 512);
    std::string error;
    for (const qlpr::NameState& n : r->state().names) r->ReadObject(n.name, 0, kSegment, buf.data(), &error);
  }
  EXPECT_GT(flagged, 300u);
}

// Every decoder refuses a block cut short, naming a field, at every length.
TEST(BlockCodec, TruncatedBlocksNameAField) {
  PoolWriter w = TwoUnitPool();
  std::map<std::string, fixture::Written> one;
  for (const fixture::Written& b : w.written()) one.emplace(b.kind, b);
  ASSERT_EQ(one.size(), 6u);
  for (const auto& [kind, where] : one) {
    const uint8_t* block = &w.images[where.unit][where.sector * 512];
    for (size_t n = 0; n <= 512; ++n) {
      qlpr::Decoder d(block, n);
      bool ok = false;
      if (kind == "HBlk") {
        qlpr::Homeblock x;
        ok = qlpr::DecodeHomeblock(d, &x);
      } else if (kind == "MBer") {
        qlpr::Membership x;
        ok = qlpr::DecodeMembership(d, &x);
      } else if (kind == "Namt") {
        qlpr::NameBlock x;
        ok = qlpr::DecodeNameBlock(d, &x);
      } else if (kind == "Famt") {
        qlpr::FamilyBlock x;
        ok = qlpr::DecodeFamilyBlock(d, &x);
      } else if (kind == "Root") {
        qlpr::RootBlock x;
        ok = qlpr::DecodeRootBlock(d, &x);
      } else {
        qlpr::SegmBlock x;
        ok = qlpr::DecodeSegmBlock(d, &x);
      }
      if (n < 512) {
        EXPECT_FALSE(ok) << kind << " at " << n;
        EXPECT_FALSE(d.error().field.empty()) << kind << " at " << n;
      } else {
        EXPECT_TRUE(ok) << kind << ": " << d.error().field << " " << d.error().detail;
        EXPECT_TRUE(d.notes().empty()) << kind << ": " << d.notes()[0].field;
      }
    }
  }
}

int RunPoolcheck(const std::vector<std::string>& args, std::string* output) {
  std::filesystem::path out = std::filesystem::temp_directory_path() / ("poolcheck." + std::to_string(getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string program = QL_POOLCHECK_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  *output = text.str();
  std::filesystem::remove(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Poolcheck, ExitsNonZeroOnInconsistency) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("poolreader." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  PoolWriter w = TwoUnitPool();
  auto save = [&](int u, const std::string& name) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(w.images[u].data()), static_cast<std::streamsize>(w.images[u].size()));
    return (dir / name).string();
  };
  std::string a = save(0, "unit1.img"), b = save(1, "unit2.img");
  std::string out;
  EXPECT_EQ(RunPoolcheck({a, b}, &out), 0) << out;
  EXPECT_NE(out.find("Pool \"pool1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"s1\" snapshot 1"), std::string::npos) << out;
  EXPECT_EQ(RunPoolcheck({a}, &out), 1) << out;  // a member is missing
  // A free unit holds only its unit GUID at sector 1: free, not damaged.
  std::vector<uint8_t> free_unit(w.images[0].size(), 0);
  for (int i = 0; i < 16; ++i) free_unit[512 + i] = static_cast<uint8_t>(0xA0 + i);
  w.images[0] = free_unit;
  std::string f = save(0, "free.img");
  EXPECT_EQ(RunPoolcheck({f}, &out), 0) << out;
  EXPECT_NE(out.find("a free unit (area A: only the unit GUID sector {A3A2A1A0-"), std::string::npos) << out;
  EXPECT_EQ(RunPoolcheck({f, b}, &out), 1) << out;  // beside a pool's member it is no member
  // Notices (an older homeblock on one unit, which the next bind rewrites) are counted, and listed
  // only when asked for.
  w = TwoUnitPool();
  w.WriteHomeblock(1, 1, 3);
  a = save(0, "older1.img");
  b = save(1, "older2.img");
  EXPECT_EQ(RunPoolcheck({a, b}, &out), 0) << out;
  EXPECT_NE(out.find("Findings: 0 errors, 0 warnings, 1 notices (left to the next bind; --notices lists them)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("notice: "), std::string::npos) << out;
  EXPECT_EQ(RunPoolcheck({"--notices", a, b}, &out), 0) << out;
  EXPECT_NE(out.find("  notice: "), std::string::npos) << out;
  EXPECT_EQ(RunPoolcheck({(dir / "absent.img").string()}, &out), 2);
  EXPECT_EQ(RunPoolcheck({}, &out), 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
