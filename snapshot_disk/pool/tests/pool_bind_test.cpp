// The pool layer against image-backed units: creation writes the homeblocks and membership lists
// byte for byte, a bind picks the newest valid homeblock and rewrites only what is behind, every
// failure unwinds completely, and updates alternate between the two areas.
//
// The map engine is a double that reports at once; the management completions are doubles that
// record what the pool layer reported. (engine/tests/pool_engine_test.cpp has the pool layer under
// failures of the real map engine.)
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/tests/pool_fixture.h"

using namespace pooltest;

namespace {

TEST_F(PoolTest, CreationWritesTheHomeblocksAndMembershipListsOfEveryUnit) {
  ASSERT_EQ(Bind(QlOpCreatePool, {0, 1}, 0xFFFFFFFF), 0u);
  ASSERT_NE(pool_->Pcb, nullptr);
  EXPECT_EQ(pool_->Pcb->Flags & ~MAP_POOL_TABLES_WRITTEN, 3u) << "only bits 0 and 1 come from the request";
  const ULONG half = metadata_ / 2;
  const ULONG data_length = kUnitSectors - metadata_ - 1;
  for (ULONG u = 0; u < 2; ++u) {
    for (ULONG area = 0; area < 2; ++area) {
      SCOPED_TRACE("unit " + std::to_string(u + 1) + " area " + std::to_string(area));
      ULONG start = area == 0 ? 1 : half + 1;
      std::vector<UCHAR> hb = ReadSectors(paths_[u], start, 2);
      EXPECT_TRUE(std::equal(hb.begin(), hb.begin() + 512, hb.begin() + 512)) << "copies differ";
      EXPECT_EQ(W(hb, 0), 0x6B6C4248u);
      EXPECT_EQ(W(hb, 1), 200u);
      EXPECT_EQ(hb[8], 0);
      EXPECT_EQ(hb[9], 1);
      EXPECT_EQ(hb[10], 2);
      EXPECT_EQ(hb[11], 2);
      EXPECT_EQ(W(hb, 3), 2u) << "sequence";
      EXPECT_EQ(std::memcmp(&hb[16], kPoolGuid, 16), 0);
      EXPECT_EQ(W(hb, 12), 3u);
      EXPECT_EQ(W(hb, 13), 8u);
      EXPECT_EQ(W(hb, 14), 12u);
      EXPECT_STREQ(reinterpret_cast<const char*>(&hb[60]), "GOLD");
      EXPECT_EQ(W(hb, 23), kSegment);
      EXPECT_EQ(W(hb, 24), 8u);
      EXPECT_EQ(W(hb, 25), 2u) << "unit count";
      GUID g = UnitGuid(u);
      EXPECT_EQ(std::memcmp(&hb[104], &g, 16), 0);
      EXPECT_EQ(W(hb, 30), u + 1) << "unit number";
      EXPECT_EQ(W(hb, 31), 1u) << "member flags";
      EXPECT_EQ(W(hb, 32), 2u);
      EXPECT_EQ(W(hb, 33), 36u);
      EXPECT_EQ(W(hb, 34), 24u);
      EXPECT_EQ(W(hb, 37), metadata_ + 1);
      EXPECT_EQ(W(hb, 38), 1u);
      EXPECT_EQ(W(hb, 39), 3u);
      EXPECT_EQ(W(hb, 40), 5u);
      EXPECT_EQ(W(hb, 41), 41u);
      EXPECT_EQ(W(hb, 42), 65u);
      EXPECT_EQ(W(hb, 44), half + 1);
      EXPECT_EQ(W(hb, 45), half + 3);
      EXPECT_EQ(W(hb, 46), half + 5);
      EXPECT_EQ(W(hb, 49), W(hb, 43) + W(hb, 36)) << "area B's segment map follows area A's";
      EXPECT_TRUE(std::all_of(hb.begin() + 200, hb.begin() + 512, [](UCHAR c) { return c == 0; }));

      std::vector<UCHAR> mb = ReadSectors(paths_[u], start + 2, 2);
      EXPECT_TRUE(std::equal(mb.begin(), mb.begin() + 512, mb.begin() + 512)) << "copies differ";
      EXPECT_EQ(W(mb, 0), 0x7265424Du);
      EXPECT_EQ(W(mb, 1), 32u + 80u);
      EXPECT_EQ(W(mb, 2), 2u);
      EXPECT_EQ(W(mb, 3), 2u);
      EXPECT_EQ(std::memcmp(&mb[16], kPoolGuid, 16), 0);
      for (ULONG k = 0; k < 2; ++k) {
        size_t e = 8 + 10 * k;
        GUID eg = UnitGuid(k);
        EXPECT_EQ(std::memcmp(&mb[4 * e], &eg, 16), 0);
        EXPECT_EQ(W(mb, e + 4), 0x10101010u);
        EXPECT_EQ(W(mb, e + 5), 0x4C810000u);
        EXPECT_EQ(W(mb, e + 6), 1u);
        EXPECT_EQ(W(mb, e + 7), metadata_);
        EXPECT_EQ(W(mb, e + 8), metadata_ + 1);
        EXPECT_EQ(W(mb, e + 9), data_length);
      }
      EXPECT_TRUE(std::all_of(mb.begin() + 112, mb.begin() + 512, [](UCHAR c) { return c == 0; }));
    }
  }
  QLCB* pcb = pool_->Pcb;
  EXPECT_EQ(pcb->UnitCount, 2u);
  EXPECT_EQ(pcb->LowestUnit, 1u);
  EXPECT_EQ(pcb->HighestUnit, 2u);
  EXPECT_EQ(pcb->TotalSegments, pcb->FreeSegments);
  EXPECT_GT(pcb->TotalSegments, 0u);
  EXPECT_EQ(units_[2]->Member, nullptr);
  // The third disk is untouched.
  std::vector<UCHAR> third = ReadSectors(paths_[2], 0, 8);
  EXPECT_TRUE(std::all_of(third.begin(), third.end(), [](UCHAR c) { return c == 0; }));
}

// What a case does to one area of one unit before the bind.
enum class Change { kNewer, kZeroFirstCopy, kCorrupt };
struct AreaChange {
  ULONG disk;
  ULONG area;
  Change change;
};
struct BindCase {
  const char* name;
  std::vector<AreaChange> changes;
  std::vector<ULONG> bind_disks;
  ULONG status;
  std::set<std::pair<ULONG, ULONG>> rewritten;  // (disk, area)
  ULONG pool_sequence;                          // after the bind's update
};

TEST_F(PoolTest, BindTakesTheNewestValidHomeblockAndRewritesOnlyWhatIsBehind) {
  const std::vector<BindCase> cases = {
      {"all current", {}, {0, 1}, 0, {}, 3},
      {"unit 1 newer in area A", {{0, 0, Change::kNewer}}, {0, 1}, 0, {{1, 1}}, 4},
      {"unit 1 newer in area B", {{0, 1, Change::kNewer}}, {0, 1}, 0, {{1, 1}}, 4},
      {"unit 2 newer, first copy zero",
       {{1, 0, Change::kNewer}, {1, 0, Change::kZeroFirstCopy}}, {0, 1}, 0, {{0, 1}}, 4},
      {"unit 2 area A torn", {{1, 0, Change::kCorrupt}}, {0, 1}, 0, {}, 3},
      {"unit 1 newer, unit 2 area A torn", {{0, 0, Change::kNewer}, {1, 0, Change::kCorrupt}},
       {0, 1}, 0, {{1, 0}}, 4},
      {"unit 2 both areas torn", {{1, 0, Change::kCorrupt}, {1, 1, Change::kCorrupt}}, {0, 1},
       QL_STATUS_BAD_MEMBERSHIP, {}, 0},
      {"listed unit missing from the request", {}, {0}, QL_STATUS_NOT_A_MEMBER, {}, 0},
      {"a unit that is not a member", {}, {0, 1, 2}, QL_STATUS_MEMBERS_MISSING, {}, 0},
  };
  ASSERT_EQ(Bind(QlOpCreatePool, {0, 1}), 0u);
  ASSERT_EQ(Unbind(), 1u);
  std::vector<UCHAR> pristine[2][2];
  for (ULONG d = 0; d < 2; ++d)
    for (ULONG a = 0; a < 2; ++a) pristine[d][a] = AreaBytes(d, a);
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (ULONG d = 0; d < 2; ++d)
      for (ULONG a = 0; a < 2; ++a) WriteSectors(paths_[d], a == 0 ? 1 : metadata_ / 2 + 1, pristine[d][a]);
    for (const AreaChange& ch : c.changes) {
      std::vector<UCHAR> b = AreaBytes(ch.disk, ch.area);
      switch (ch.change) {
        case Change::kNewer:  // sequence 3 in both copies of the homeblock and the membership list
          for (size_t copy : {0, 512}) {
            SetW(b, copy + 12, 3);
            SetW(b, 1024 + copy + 8, 3);
          }
          break;
        case Change::kZeroFirstCopy:
          std::fill(b.begin(), b.begin() + 512, 0);
          break;
        case Change::kCorrupt:
          b[512 + 100] ^= 0xFF;  // second copy of the homeblock differs
          break;
      }
      WriteSectors(paths_[ch.disk], ch.area == 0 ? 1 : metadata_ / 2 + 1, b);
    }
    std::vector<UCHAR> before[2][2];
    for (ULONG d = 0; d < 2; ++d)
      for (ULONG a = 0; a < 2; ++a) before[d][a] = AreaBytes(d, a);
    ULONG status = Bind(QlOpBindPool, c.bind_disks);
    EXPECT_EQ(status, c.status);
    if (status == 0) {
      EXPECT_EQ(pool_->Pcb->HomeblockSeqNo, c.pool_sequence);
      EXPECT_STREQ(pool_->Pcb->PoolName, "GOLD");
      EXPECT_EQ(std::memcmp(pool_->Pcb->PoolGuid, kPoolGuid, 16), 0);
      EXPECT_EQ(pool_->Pcb->UnitCount, 2u);
    }
    for (ULONG d = 0; d < 2; ++d) {
      for (ULONG a = 0; a < 2; ++a) {
        std::vector<UCHAR> after = AreaBytes(d, a);
        bool changed = after != before[d][a];
        EXPECT_EQ(changed, c.rewritten.count({d, a}) != 0) << "disk " << d << " area " << a;
        if (changed) {
          EXPECT_EQ(W(after, 3), c.pool_sequence);
        }
      }
    }
    if (status == 0) {
      ASSERT_EQ(Unbind(), 1u);
    }
    ExpectNothingLeft();
  }
}

TEST_F(PoolTest, EveryFailureOfACreationLeavesNothingBehind) {
  // Allocation failures, walked from the first allocation until the creation succeeds.
  for (ULONG nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    ULONG status = Bind(QlOpCreatePool, {0, 1}, 0, nth);
    zhk::kernel::ClearPoolFailures();
    if (status == 0) break;
    ExpectNothingLeft();
    ASSERT_LT(nth, 2000u);
  }
  ASSERT_EQ(Unbind(), 1u);
  ExpectNothingLeft();
  // The map engine fails to open the maps.
  D().map_new_status = QL_STATUS_TRANSFER_FAILED;
  EXPECT_EQ(Bind(QlOpCreatePool, {0, 1}), QL_STATUS_TRANSFER_FAILED);
  D().map_new_status = 0;
  ExpectNothingLeft();
  // The homeblocks cannot be written: the maps are closed again, then everything unwinds.
  ASSERT_TRUE(zhk::kernel::FailDiskSectors(1, 1, 4, STATUS_DEVICE_DATA_ERROR, zhk::kernel::DiskOps::kWrites));
  EXPECT_EQ(Bind(QlOpCreatePool, {0, 1}), QL_STATUS_TRANSFER_FAILED);
  zhk::kernel::ClearDiskFaults(1);
  ExpectNothingLeft();
  // A unit too small for its metadata.
  QlMgmtRequest r = Request(QlOpCreatePool, {0, 1});
  PIRP irp = NewIrp(&r, {0, 1});
  static_cast<QlDeviceListEntry*>(QlGetIrpContext(irp)->DeviceList)[1].DataLength = 64;
  poolBind(irp);
  Wait();
  FreeIrp(irp);
  EXPECT_EQ(D().bind_status, QL_STATUS_UNIT_TOO_SMALL);
  ExpectNothingLeft();
}

TEST_F(PoolTest, AddLaysOutTheNewUnitAndAFailedAddLeavesThePoolAsItWas) {
  ASSERT_EQ(Bind(QlOpCreatePool, {0, 1}), 0u);
  QLCB* pcb = pool_->Pcb;
  ULONG total = pcb->TotalSegments;
  // The map engine cannot take the new unit in.
  D().map_add_status = QL_STATUS_TRANSFER_FAILED;
  auto failed = Add({2});
  D().map_add_status = 0;
  ExpectAddRefused(failed, QL_STATUS_TRANSFER_FAILED, pcb, total);
  ASSERT_EQ(Unbind(), 1u);
  ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
  pcb = pool_->Pcb;
  const ULONG before = pcb->HomeblockSeqNo;

  auto added = Add({2});
  EXPECT_EQ(added.first, 1u);
  EXPECT_EQ(added.second, 0u);
  EXPECT_EQ(pcb->UnitCount, 3u);
  EXPECT_EQ(pcb->HighestUnit, 3u);
  EXPECT_GT(pcb->TotalSegments, total);
  // The next sequence: the new unit in both areas; the old units in their next area.
  const ULONG seq = pcb->HomeblockSeqNo;
  EXPECT_EQ(seq, before + 1);
  for (ULONG d = 0; d < 3; ++d) {
    ULONG fresh = 0;
    for (ULONG a = 0; a < 2; ++a) {
      std::vector<UCHAR> b = AreaBytes(d, a);
      if (W(b, 3) != seq) continue;
      ++fresh;
      EXPECT_EQ(W(b, 256 + 3), 3u) << "membership entries";
    }
    EXPECT_EQ(fresh, d == 2 ? 2u : 1u) << d;
  }
  ASSERT_EQ(Unbind(), 1u);
  EXPECT_EQ(Bind(QlOpBindPool, {0, 1, 2}), 0u);
  EXPECT_EQ(pool_->Pcb->UnitCount, 3u);
}

struct UpdateResult {
  std::atomic<bool> done{false};
  std::atomic<ULONG> status{0};
};
void RecordUpdate(PIRP, QLCB*, PVOID data, ULONG status) {
  auto* r = static_cast<UpdateResult*>(data);
  r->status = status;
  r->done = true;
}

TEST_F(PoolTest, UpdatesAlternateAreasAndAFailedWriteLeavesABindablePool) {
  ASSERT_EQ(Bind(QlOpCreatePool, {0, 1}), 0u);
  pool_->OnlineState = QL_ONLINE;
  QLCB* pcb = pool_->Pcb;
  auto update = [&](ULONG mark) {
    for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) m->Flags |= mark;
    UpdateResult result;
    EXPECT_EQ(UpdateHomeblock(nullptr, pcb, RecordUpdate, &result), 0u);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!result.done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(result.done.load());
    for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) m->Flags &= ~QLMB_WRITE_NEXT;
    return result.status.load();
  };
  auto seq = [&](ULONG disk, ULONG area) { return W(AreaBytes(disk, area), 3); };
  // Creation left both areas at 2; now B, A, B get 3, 4, 5.
  for (ULONG s = 3; s <= 5; ++s) {
    ASSERT_EQ(update(QLMB_WRITE_NEXT), 0u);
    ULONG area = (s - 3) % 2 == 0 ? 1 : 0;
    for (ULONG d = 0; d < 2; ++d) {
      EXPECT_EQ(seq(d, area), s);
      EXPECT_EQ(seq(d, 1 - area), s - 1);
    }
  }
  // An update with nothing to write still counts.
  ASSERT_EQ(update(0), 0u);
  EXPECT_EQ(pcb->HomeblockSeqNo, 6u);
  // Next is area A. Unit 2's homeblock there reaches only its first copy: the update fails, and
  // the update after it goes to the same area, so area B (sequence 5) stays whole meanwhile.
  const ULONG second_copy = 2;
  ASSERT_TRUE(zhk::kernel::FailDiskSectors(1, second_copy, 1, STATUS_DEVICE_DATA_ERROR,
                                           zhk::kernel::DiskOps::kWrites));
  EXPECT_EQ(update(QLMB_WRITE_NEXT), QL_STATUS_TRANSFER_FAILED);
  EXPECT_NE(ReadSectors(paths_[1], 1, 1), ReadSectors(paths_[1], 2, 1)) << "a torn doublet";
  EXPECT_EQ(seq(1, 1), 5u);
  EXPECT_EQ(update(QLMB_WRITE_NEXT), QL_STATUS_TRANSFER_FAILED);
  EXPECT_EQ(seq(1, 1), 5u) << "the whole homeblock is not overwritten";
  EXPECT_EQ(seq(0, 0), 7u);
  EXPECT_EQ(seq(0, 1), 8u);
  zhk::kernel::ClearDiskFaults(1);
  // Bindable: unit 1 holds sequence 8 in area B; unit 2 only 5 in area B, so it is rewritten in A.
  pool_->OnlineState = QL_OFFLINE;
  ASSERT_EQ(Unbind(), 1u);
  ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
  EXPECT_EQ(pool_->Pcb->HomeblockSeqNo, 9u);
  EXPECT_EQ(seq(1, 0), 9u) << "written in the torn area";
  EXPECT_EQ(seq(1, 1), 5u);
  EXPECT_EQ(seq(0, 1), 8u) << "unit 1 is current and left alone";
}

}  // namespace
