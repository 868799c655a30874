// A long random run of the driver against a model: a pool on two image-backed units (a third joins
// it on the way), random writes of every size and alignment (within a segment, across segment and
// frame boundaries, whole segments), some in flight together on several threads, reads, snapshots
// of virtual disks and of snapshots, deletions of the oldest, a middle and the newest snapshot,
// virtual-disk creation and deletion, unbinds and binds of the pool, and crash cuts. After every
// step every virtual disk and every snapshot reads exactly what the model says it holds.
//
// A crash cut logs the units' writes during a few steps, binds the pool again from the units as they
// stood after some prefix of those writes (taken over both units in the order the writes reached
// them, the next write sometimes torn), and checks: every step acknowledged before the cut is there,
// none that had not started is, a snapshot or disk created or deleted at the cut exists whole or not
// at all, every snapshot reads exactly the data of its moment, each sector of a write in flight reads
// its old or its new data, and the offline checker finds the cut images' metadata clean.
//
// The test runs a few fixed seeds briefly. A longer run is a setting: ZHK_QL_SOAK_SEEDS (a list such
// as "1,5,9" or a range "1-16") and ZHK_QL_SOAK_STEPS (steps per seed); scripts/ql-soak.sh runs
// several seeds at once. A failure names its seed and step.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io_fixture.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"

using namespace iotest;
using zhk::kernel::DiskWriteRecord;

namespace {

constexpr ULONG kSegment = 16;
constexpr ULONG kDisks = 3;  // image disks; the pool starts on the first two and may take the third
constexpr ULONGLONG kUnitBytes = 8ull << 20;
constexpr size_t kMaxNames = 9;      // virtual disks and snapshots at once (each has a drive letter)
constexpr size_t kMaxFamilies = 3;   // virtual disks at once
constexpr ULONG kMaxSnapshots = 12;  // per virtual disk

// Settings of a run: the seeds and the steps of each.
struct Settings {
  std::vector<ULONG> seeds;
  ULONG steps = 0;
};

Settings ReadSettings() {
  Settings s{{20261218, 7}, 60};
  if (const char* seeds = std::getenv("ZHK_QL_SOAK_SEEDS")) {
    s.seeds.clear();
    std::stringstream in(seeds);
    for (std::string item; std::getline(in, item, ',');) {
      const size_t dash = item.find('-');
      const ULONG first = ULONG(std::strtoul(item.c_str(), nullptr, 10));
      const ULONG last =
          dash == std::string::npos ? first : ULONG(std::strtoul(item.c_str() + dash + 1, nullptr, 10));
      for (ULONG seed = first; seed <= last; ++seed) s.seeds.push_back(seed);
    }
  }
  if (const char* steps = std::getenv("ZHK_QL_SOAK_STEPS")) s.steps = ULONG(std::strtoul(steps, nullptr, 10));
  return s;
}

uint64_t SectorHash(const UCHAR* p) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < 512; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// In a set of allowed sector hashes: the sector may hold anything.
constexpr uint64_t kAnySector = 0;

// One name of the pool as the model knows it.
struct DiskModel {
  ULONGLONG sectors = 0;
  std::string family;  // the name of its virtual disk (itself for a virtual disk)
  ULONG serial = 0;    // creation order, for picking the oldest, middle and newest snapshot
  std::vector<UCHAR> data;
};

// What a step changed, for judging a crash cut: `start` and `end` bracket the order numbers of the
// units' writes it can have made.
struct Effect {
  enum Kind { kWrite, kCreate, kRemove } kind;
  std::string name;
  ULONGLONG start = 0, end = 0;
  ULONG first = 0;          // kWrite: its first sector
  std::vector<UCHAR> data;  // kWrite: its data; kCreate: what the new disk read once made
  DiskModel made;           // kCreate: the new disk (its data as the step left it)
  std::string parent;       // kCreate of a snapshot: the disk it was taken of
};

// What a disk may read after a cut: per sector the hashes it may hold; whether it must or may exist.
struct Allowed {
  bool must = false, may = false;
  std::vector<std::set<uint64_t>> sectors;
};

class SoakTest : public IoTest, public ::testing::WithParamInterface<ULONG> {
 protected:
  using Model = std::map<std::string, DiskModel>;

  std::string Where() const { return "seed " + std::to_string(seed_) + " step " + std::to_string(step_); }
  ULONGLONG Order() const { return zhk::kernel::NextDiskWriteOrder(); }
  ULONG Rand(ULONG n) { return n == 0 ? 0 : ULONG(rng_() % n); }

  char TakeLetter() {
    const char c = letters_.back();
    letters_.pop_back();
    return c;
  }
  void GiveLetter(const std::string& name) {
    letters_.push_back(letter_of_[name]);  // the name keeps its record: names are never used again
  }
  // Every name of the model with a drive letter (after a bind a name keeps the letter it had, or
  // gets its own again when it lost it).
  void LetterAll() {
    for (auto& [name, disk] : model_) {
      ASSERT_NE(Dev(name), nullptr) << Where() << ": " << name << " has no device after the bind";
      if (Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter_of_[name]), 0u) << Where() << ": " << name;
      }
    }
  }
  void CheckAll(const char* what) {
    for (auto& [name, disk] : model_) {
      ASSERT_EQ(ReadAll(name, disk.sectors), disk.data) << Where() << " (" << what << "): " << name;
    }
  }
  // Every pagelet of the pool's segment maps has a doublet of its own on its unit, knows which home
  // holds its current copy, and carries a sequence the next bind accepts (not below the epoch base).
  void CheckPageletHomes(const char* what) {
    std::map<std::pair<ULONG, ULONG>, std::string> owner;
    for (LONG f = 0; f < 8; ++f) {
      Fte* family = mapFamTabEntry(Pcb()->FamilyTable, f);
      if (family == nullptr || family->InUse == -1) continue;
      for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps; e = e->Flink) {
        SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
        const ULONG unit = mapSegMapUnit(m)->UnitNumber;
        for (LONG k = 0; k <= m->TopSheet; ++k) {
          SegSheet* sheet = mapSegMapSheet(m, k);
          for (ULONG p = 0; p < MAP_SEGM_PAGELETS; ++p) {
            const std::string me =
                "family " + std::to_string(f) + " sheet " + std::to_string(k) + " pagelet " + std::to_string(p);
            auto [it, fresh] = owner.emplace(std::make_pair(unit, sheet->Pagelets[p].Block), me);
            ASSERT_TRUE(fresh) << Where() << " (" << what << "): " << me << " and " << it->second
                               << " share block " << sheet->Pagelets[p].Block << " of unit " << unit;
            // Its current copy is known and new enough to be read back at the next bind.
            ASSERT_GE(mapSegMapPageletHome(sheet, p), 0)
                << Where() << " (" << what << "): " << me << " of unit " << unit;
            ASSERT_GE(sheet->Pagelets[p].Sequence, family->Epochs.BaseSequence)
                << Where() << " (" << what << "): " << me << " of unit " << unit
                << " is older than the epoch base";
          }
        }
      }
    }
  }
  void PoolCheckClean(const char* what) {
    const std::vector<std::string> units(paths_.begin(), paths_.begin() + units_);
    qltest::PoolCheckRun run = qltest::RunPoolCheck(units);
    // A developer's run may keep the images the checker found fault with (ZHK_QL_SOAK_KEEP: a folder).
    const char* keep = std::getenv("ZHK_QL_SOAK_KEEP");
    if (run.exit != 0 && keep != nullptr) {
      for (size_t u = 0; u < paths_.size(); ++u) {
        std::filesystem::copy_file(paths_[u],
                                   std::string(keep) + "/seed" + std::to_string(seed_) + "-step" +
                                       std::to_string(step_) + "-unit" + std::to_string(u) + ".img",
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    ASSERT_EQ(run.exit, 0) << Where() << " (" << what << "): the offline checker reports\n" << run.out;
  }
  std::vector<std::string> Names(std::function<bool(const std::string&, const DiskModel&)> keep) {
    std::vector<std::string> out;
    for (auto& [name, disk] : model_) {
      if (keep(name, disk)) out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> SnapshotsOf(const std::string& family) {
    std::vector<std::string> out =
        Names([&](const std::string& n, const DiskModel& d) { return d.family == family && n != family; });
    std::sort(out.begin(), out.end(), [&](auto& a, auto& b) { return model_[a].serial < model_[b].serial; });
    return out;
  }

  // ---- Steps: each changes the pool and the model alike and notes its effect ------------------------------

  // Writes (several in flight together when `count` > 1), each in its own part of its disk so that
  // none overlaps another of the same disk; sector 0 (the partition table) is left alone.
  void Writes(ULONG count) {
    struct W {
      std::string name;
      ULONG first = 0;
      std::vector<UCHAR> data;
      NTSTATUS status = STATUS_PENDING;
      ULONGLONG start = 0, end = 0;
    };
    std::vector<std::string> names = Names([](auto&, auto&) { return true; });
    std::vector<W> writes(count);
    for (ULONG i = 0; i < count; ++i) {
      W& w = writes[i];
      w.name = names[Rand(ULONG(names.size()))];
      const ULONG sectors = ULONG(model_[w.name].sectors);
      const ULONG part = sectors / count;
      const ULONG from = std::max<ULONG>(1, i * part), to = i + 1 == count ? sectors : (i + 1) * part;
      if (to <= from) {
        w.name.clear();
        continue;
      }
      // Where and how long: within one segment, from or to a segment boundary, whole segments,
      // across several segments, or anything.
      ULONG first = from + Rand(to - from), length = 1;
      switch (Rand(5)) {
        case 0:
          length = 1 + Rand(kSegment - first % kSegment);
          break;
        case 1:
          first = std::max(from, first - first % kSegment);
          length = 1 + Rand(2 * kSegment);
          break;
        case 2:
          first = std::max(from, (first + kSegment - 1) / kSegment * kSegment);
          length = kSegment * (1 + Rand(4));
          break;
        case 3:
          length = kSegment + 1 + Rand(5 * kSegment);
          break;
        default:
          length = 1 + Rand(24);
          break;
      }
      if (first >= to) first = to - 1;
      w.first = first;
      w.data = Pattern(std::min(length, to - first), ++serial_);
    }
    std::erase_if(writes, [](const W& w) { return w.name.empty(); });
    auto run = [this](W* w) {
      w->start = Order();
      w->status = Write(w->name, w->first, w->data);
      w->end = Order();
    };
    if (writes.size() == 1) {
      run(&writes[0]);
    } else {
      std::vector<std::thread> threads;
      for (W& w : writes) threads.emplace_back(run, &w);
      for (std::thread& t : threads) t.join();
    }
    for (W& w : writes) {
      ASSERT_EQ(w.status, STATUS_SUCCESS)
          << Where() << ": write of " << w.data.size() / 512 << " sectors at " << w.first << " of " << w.name;
      std::copy(w.data.begin(), w.data.end(), model_[w.name].data.begin() + size_t(w.first) * 512);
      effects_.push_back({Effect::kWrite, w.name, w.start, w.end, w.first, w.data, {}, {}});
    }
  }

  // Reads of random ranges (several at once when `count` > 1).
  void Reads(ULONG count) {
    std::vector<std::string> names = Names([](auto&, auto&) { return true; });
    std::vector<std::thread> threads;
    std::vector<std::string> bad(count);
    for (ULONG i = 0; i < count; ++i) {
      const std::string name = names[Rand(ULONG(names.size()))];
      const DiskModel* held = &model_.at(name);
      const ULONG sectors = ULONG(held->sectors);
      const ULONG first = Rand(sectors), length = 1 + Rand(std::min<ULONG>(sectors - first, 6 * kSegment));
      threads.emplace_back([&, name, held, first, length, i] {
        std::vector<UCHAR> out;
        if (Read(name, first, length, &out) != STATUS_SUCCESS) {
          bad[i] = "read failed";
        } else if (!std::equal(out.begin(), out.end(), held->data.begin() + size_t(first) * 512)) {
          bad[i] = "read of " + std::to_string(length) + " sectors at " + std::to_string(first) + " of " + name;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& b : bad) ASSERT_TRUE(b.empty()) << Where() << ": " << b;
  }

  // A snapshot of a virtual disk or of a snapshot.
  void CreateSnapshot() {
    if (model_.size() >= kMaxNames) return;
    std::vector<std::string> parents =
        Names([&](auto&, const DiskModel& d) { return SnapshotsOf(d.family).size() < kMaxSnapshots; });
    if (parents.empty()) return;
    const std::string parent = parents[Rand(ULONG(parents.size()))];
    const std::string name = "S" + std::to_string(++serial_);
    const ULONGLONG start = Order();
    ASSERT_EQ(Snapshot(parent, name), 0u) << Where() << ": snapshot " << name << " of " << parent;
    const ULONGLONG end = Order();
    letter_of_[name] = TakeLetter();
    ASSERT_EQ(Letter(name, letter_of_[name]), 0u) << Where() << ": " << name;
    DiskModel d = model_[parent];
    d.serial = serial_;
    // Its partition table is the parent's with a signature of its own.
    std::vector<UCHAR> sector0;
    ASSERT_EQ(Read(name, 0, 1, &sector0), STATUS_SUCCESS);
    std::copy(sector0.begin(), sector0.end(), d.data.begin());
    model_[name] = d;
    effects_.push_back({Effect::kCreate, name, start, end, 0, {}, d, parent});
  }

  // Deletion of the oldest, a middle or the newest snapshot of a virtual disk.
  void DeleteSnapshot() {
    std::vector<std::string> families = Names([](auto& n, const DiskModel& d) { return n == d.family; });
    std::erase_if(families, [&](const std::string& f) { return SnapshotsOf(f).empty(); });
    if (families.empty()) return;
    const std::vector<std::string> snaps = SnapshotsOf(families[Rand(ULONG(families.size()))]);
    const ULONG which = Rand(3);
    RemoveName(snaps[which == 0 ? 0 : which == 1 ? snaps.size() / 2 : snaps.size() - 1]);
  }

  void RemoveName(const std::string& name) {
    const ULONGLONG start = Order();
    ASSERT_EQ(Unletter(name), 0u) << Where() << ": " << name;
    ASSERT_EQ(Delete(name), 0u) << Where() << ": deletion of " << name;
    const ULONGLONG end = Order();
    model_.erase(name);
    GiveLetter(name);
    effects_.push_back({Effect::kRemove, name, start, end, 0, {}, {}, {}});
  }

  // A virtual disk of a random size (not always whole segments).
  void CreateDisk() {
    if (model_.size() >= kMaxNames) return;
    if (Names([](auto& n, const DiskModel& d) { return n == d.family; }).size() >= kMaxFamilies) return;
    const std::string name = "V" + std::to_string(++serial_);
    const ULONGLONG sectors = kSegment * (8 + Rand(33)) + (Rand(3) == 0 ? 1 + Rand(kSegment - 1) : 0);
    const ULONGLONG start = Order();
    ASSERT_EQ(IoTest::CreateDisk(name, sectors), 0u) << Where() << ": creation of " << name;
    const ULONGLONG end = Order();
    letter_of_[name] = TakeLetter();
    ASSERT_EQ(Letter(name, letter_of_[name]), 0u) << Where() << ": " << name;
    DiskModel d{sectors, name, serial_, ReadAll(name, sectors)};
    model_[name] = d;
    effects_.push_back({Effect::kCreate, name, start, end, 0, {}, d, {}});
  }

  // Deletion of a virtual disk: refused while it has snapshots (nothing changes), done otherwise.
  void DeleteDisk() {
    std::vector<std::string> families = Names([](auto& n, const DiskModel& d) { return n == d.family; });
    if (families.size() < 2) return;
    const std::string name = families[Rand(ULONG(families.size()))];
    if (!SnapshotsOf(name).empty()) {
      ASSERT_EQ(Unletter(name), 0u) << Where() << ": " << name;
      EXPECT_EQ(Delete(name), ULONG(0x2000001D)) << Where() << ": deletion of " << name << " with snapshots";
      ASSERT_EQ(Letter(name, letter_of_[name]), 0u) << Where() << ": " << name;
      return;
    }
    RemoveName(name);
  }

  // The pool unbound (its images checked) and bound again.
  void Rebind() {
    ASSERT_EQ(UnbindPool(), 0u) << Where();
    PoolCheckClean("unbound");
    ASSERT_EQ(PoolOp(true, units_, kSegment, 2), 0u) << Where() << ": bind";
    LetterAll();
  }

  // One step of the run: answers what it did. Within a crash cut's steps the pool is neither bound
  // again nor extended.
  const char* Step(bool in_cut) {
    struct Choice {
      ULONG weight;
      const char* what;
      std::function<void()> run;
    };
    const Choice choices[] = {
        {7, "write", [&] { Writes(1); }},
        {3, "writes in flight together", [&] { Writes(2 + Rand(4)); }},
        {2, "reads", [&] { Reads(1 + Rand(4)); }},
        {3, "snapshot", [&] { CreateSnapshot(); }},
        {3, "snapshot deletion", [&] { DeleteSnapshot(); }},
        {1, "virtual-disk creation", [&] { CreateDisk(); }},
        {1, "virtual-disk deletion", [&] { DeleteDisk(); }},
        {in_cut ? 0u : 2u, "unbind and bind", [&] { Rebind(); }},
        {in_cut || units_ == kDisks ? 0u : 1u, "unit added", [&] { AddUnit(); }},
    };
    ULONG total = 0;
    for (const Choice& c : choices) total += c.weight;
    ULONG pick = Rand(total);
    for (const Choice& c : choices) {
      if (pick < c.weight) {
        c.run();
        return c.what;
      }
      pick -= c.weight;
    }
    return "nothing";
  }

  // The next image disk joins the pool.
  void AddUnit() {
    QlMgmtRequest reserve = fronttest::MakeRequest(QlOpReserveStorageUnit);
    QlPayloadPutUlong(reserve.payload, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), units_);
    ASSERT_EQ(Send(reserve), 0u) << Where();
    QlMgmtRequest r = fronttest::MakeRequest(QlOpAddUnits);
    Name(r, qlpayload::kPoolName, kPool);
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, 1);
    QlPayloadPutUlong(r.payload, qlpayload::kUnits + offsetof(storageinfo, gsiUnitNumber), units_);
    const GUID id = UnitGuid(units_);
    std::memcpy(r.payload + qlpayload::kUnits + offsetof(storageinfo, gsiUnitId), &id, sizeof id);
    const ULONG free_before = Pcb()->FreeSegments;
    ASSERT_EQ(Send(r), 0u) << Where() << ": unit " << units_ << " added";
    ASSERT_GT(Pcb()->FreeSegments, free_before) << Where();
    free_empty_ += Pcb()->FreeSegments - free_before;
    ++units_;
  }

  // ---- Crash cuts -------------------------------------------------------------------------------------------

  // Logs a few steps, cuts, binds from the cut and checks it against the model.
  void CrashCut() {
    const Model before = model_;
    std::vector<std::string> bases;
    for (ULONG u = 0; u < kDisks; ++u) bases.push_back((dir_ / ("base" + std::to_string(u) + ".img")).string());
    effects_.clear();
    for (ULONG u = 0; u < kDisks; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, bases[u]));
    const ULONG steps = 1 + Rand(3);
    std::string what;
    for (ULONG i = 0; i < steps; ++i) {
      what += std::string(i != 0 ? ", " : "") + Step(true);
      if (HasFatalFailure()) return;
    }
    std::vector<std::vector<DiskWriteRecord>> logs;
    for (ULONG u = 0; u < kDisks; ++u) {
      logs.push_back(zhk::kernel::DiskWriteLog(u));
      ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
    }
    std::string regions;
    for (MapUnit* m : Pcb()->MapUnits) {
      if (m == nullptr) continue;
      regions += "\n  unit " + std::to_string(m->Device->DiskNumber) + ": segment maps at " +
                 std::to_string(m->SegMapStart[0]) + " and " + std::to_string(m->SegMapStart[1]) + " (" +
                 std::to_string(m->SegMapSectors) + " sectors each)";
    }
    ASSERT_EQ(UnbindPool(), 0u) << Where();

    // The cut: the writes numbered below `cut` (counted from the first logged one), and sometimes the
    // one numbered `cut` torn.
    ULONGLONG first = ~0ull, total = 0;
    for (auto& log : logs) {
      total += log.size();
      if (!log.empty()) first = std::min(first, log.front().order);
    }
    const ULONGLONG cut = (total == 0 ? 0 : first) + Rand(ULONG(total + 1));
    bool torn = false;
    for (ULONG u = 0; u < kDisks; ++u) {
      size_t prefix = 0, tear = 0;
      while (prefix < logs[u].size() && logs[u][prefix].order < cut) ++prefix;
      if (prefix < logs[u].size() && logs[u][prefix].order == cut && logs[u][prefix].data.size() > 512 &&
          Rand(3) == 0) {
        tear = 1 + Rand(ULONG(logs[u][prefix].data.size() / 512 - 1));
        torn = true;
      }
      ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(bases[u], logs[u], prefix, paths_[u], tear));
    }
    // The steps and the units' writes, for a failure's report.
    std::string story;
    for (const Effect& e : effects_) {
      const char* kinds[] = {"write", "creation", "deletion"};
      story += std::string("\n  ") + kinds[e.kind] + " of " + e.name;
      if (e.kind == Effect::kWrite) {
        story += " at " + std::to_string(e.first) + " (" + std::to_string(e.data.size() / 512) + " sectors)";
      }
      story += ", writes " + std::to_string(e.start) + " to " + std::to_string(e.end);
    }
    story += regions;
    for (ULONG u = 0; u < kDisks; ++u) {
      for (const DiskWriteRecord& r : logs[u]) {
        story += "\n  write " + std::to_string(r.order) + ": unit " + std::to_string(u) + " sector " +
                 std::to_string(r.offset / 512) + " (" + std::to_string(r.data.size() / 512) + " sectors)";
      }
    }
    SCOPED_TRACE(Where() + ": cut before write " + std::to_string(cut) + " (" +
                 std::to_string(cut - (total == 0 ? 0 : first)) + " of " + std::to_string(total) + " writes" +
                 (torn ? ", that one torn" : "") + ") during " + what + story);
    if (const char* keep = std::getenv("ZHK_QL_SOAK_KEEP")) {
      // The last cut's images, as they were before the bind repaired them.
      for (ULONG u = 0; u < units_; ++u) {
        std::filesystem::copy_file(
            paths_[u],
            std::string(keep) + "/seed" + std::to_string(seed_) + "-last-cut-unit" + std::to_string(u) + ".img",
            std::filesystem::copy_options::overwrite_existing);
      }
    }
    PoolCheckClean("cut");
    if (HasFatalFailure()) return;
    ASSERT_EQ(PoolOp(true, units_, kSegment, 2), 0u) << "bind after the cut";

    // What every name may read, replaying the effects on the model as it stood.
    std::map<std::string, Allowed> allowed;
    auto exact = [](const DiskModel& d) {
      Allowed a{true, true, std::vector<std::set<uint64_t>>(d.sectors)};
      for (size_t s = 0; s < d.sectors; ++s) a.sectors[s] = {SectorHash(&d.data[s * 512])};
      return a;
    };
    for (auto& [name, disk] : before) allowed[name] = exact(disk);
    std::map<std::string, DiskModel> created;
    for (const Effect& e : effects_) {
      const bool done = e.end <= cut, started = e.start < cut + (torn ? 1 : 0);
      if (!started) continue;
      switch (e.kind) {
        case Effect::kWrite: {
          Allowed& a = allowed[e.name];
          for (size_t s = 0; s < e.data.size() / 512; ++s) {
            auto& set = a.sectors[e.first + s];
            if (done) set.clear();
            set.insert(SectorHash(&e.data[s * 512]));
          }
          break;
        }
        case Effect::kCreate: {
          Allowed a = exact(e.made);
          created[e.name] = e.made;
          if (!done) {
            a.must = false;
            // A snapshot's own partition table is written once it exists: it may still show its
            // parent's.
            if (!e.parent.empty()) {
              a.sectors[0].insert(allowed[e.parent].sectors[0].begin(), allowed[e.parent].sectors[0].end());
            }
            // A virtual disk's: the next bind writes it again when the creation had not, with a
            // signature of its own.
            if (e.parent.empty()) a.sectors[0].insert(kAnySector);
          }
          allowed[e.name] = a;
          break;
        }
        case Effect::kRemove:
          allowed[e.name].must = false;
          if (done) allowed[e.name].may = false;
          break;
      }
    }
    // Judge every name, then take the cut's state as the model's.
    Model after;
    for (auto& [name, a] : allowed) {
      const bool exists = Dev(name) != nullptr;
      if (!exists) {
        ASSERT_FALSE(a.must) << name << " is missing after the cut";
        continue;
      }
      ASSERT_TRUE(a.may) << name << " is there after the cut, deleted before it";
      DiskModel d = before.count(name) ? before.at(name) : created.at(name);
      if (Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter_of_.at(name)), 0u) << name;
      }
      d.data = ReadAll(name, d.sectors);
      ASSERT_EQ(a.sectors.size(), d.sectors) << name;
      for (size_t s = 0; s < d.sectors; ++s) {
        ASSERT_TRUE(a.sectors[s].count(SectorHash(&d.data[s * 512])) || a.sectors[s].count(kAnySector))
            << "sector " << s << " of " << name << " reads data it never held at the cut"
            << (before.count(name) && s < before.at(name).sectors &&
                        std::equal(d.data.begin() + s * 512, d.data.begin() + s * 512 + 512,
                                   before.at(name).data.begin() + s * 512)
                    ? " (what it held before the steps)"
                    : "");
      }
      after[name] = d;
    }
    // The letters follow the names that are there.
    std::string free = "DEFGHIJKLMNOPQRSTUVWXYZ";
    for (auto& [name, d] : after) {
      free.erase(std::remove(free.begin(), free.end(), letter_of_.at(name)), free.end());
    }
    model_ = after;
    letters_ = free;
    effects_.clear();
    CheckAll("after the cut");
  }

  void Run(ULONG seed, ULONG steps) {
    seed_ = seed;
    rng_.seed(seed);
    paths_ = StartDisks(std::vector<ULONGLONG>(kDisks, kUnitBytes));
    ASSERT_EQ(PoolOp(false, units_, kSegment, 2), 0u) << "pool creation";
    free_empty_ = Pcb()->FreeSegments;
    letters_ = "DEFGHIJKLMNOPQRSTUVWXYZ";
    CreateDisk();
    if (HasFatalFailure()) return;
    for (step_ = 0; step_ < steps; ++step_) {
      const char* what = "crash cut";
      if (Rand(6) == 0) {
        CrashCut();
      } else {
        what = Step(false);
      }
      if (HasFatalFailure()) return;
      CheckAll(what);
      CheckPageletHomes(what);
      if (HasFatalFailure()) return;
    }
    // Every snapshot deleted, every frame but the virtual disks' is free again.
    for (const std::string& name : Names([](auto&n, const DiskModel&d) { return n != d.family; })) {
      RemoveName(name);
      if (HasFatalFailure()) return;
    }
    ULONG held = 0;
    for (auto& [name, d] : model_) held += ULONG((d.sectors + kSegment - 1) / kSegment);
    EXPECT_EQ(Pcb()->FreeSegments, free_empty_ - held) << Where() << ": free segments once the snapshots are gone";
    CheckAll("every snapshot deleted");
    ASSERT_EQ(UnbindPool(), 0u);
    PoolCheckClean("at the end");
    pool_made_ = false;
  }

  ULONG seed_ = 0, step_ = 0, serial_ = 0;
  ULONG units_ = 2, free_empty_ = 0;  // units of the pool; its free segments without disks
  std::mt19937_64 rng_;
  Model model_;
  std::map<std::string, char> letter_of_;
  std::string letters_;
  std::vector<Effect> effects_;
};

TEST_P(SoakTest, EveryDiskAndSnapshotReadsItsModelThroughRandomStepsAndCrashCuts) {
  if (access(QL_POOLCHECK_PATH, X_OK) != 0) GTEST_SKIP() << "ql-poolcheck is not built";
  Run(GetParam(), ReadSettings().steps);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest, ::testing::ValuesIn(ReadSettings().seeds));

}  // namespace
