// Bind-time recovery: which copy of a block is applied, which transactions stand, and what the
// repair writes back.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "snapshot_disk/txn/tests/txn_fixture.h"

using namespace txntest;

namespace {

// What the copy-in routine received: block key -> sequence of the copy (0: nothing).
struct Applied {
  // Guards the maps and the counter below while CopyIn updates them; the tests read them without
  // it, once the call that delivers copies has returned.
  std::mutex mu;
  std::map<std::pair<ULONG, ULONG>, ULONGLONG> blocks;  // (unit index, block) -> sequence
  std::map<std::pair<ULONG, ULONG>, ULONG> areas;       // (unit index, block) -> area of the copy
  // Counts deliveries rather than blocks, so a second delivery of one block shows here although
  // the maps keep just the last one.
  ULONG calls = 0;
  // A null copy is still recorded, as sequence 0, which lets a test tell a block reported as
  // having nothing from a block never reported.
  static ULONG CopyIn(PVOID arg1, PVOID, PVOID member, ULONG block, ULONG area, const UCHAR* copy) {
    auto* a = static_cast<Applied*>(arg1);
    std::lock_guard<std::mutex> lock(a->mu);
    ++a->calls;
    // The member pointer is really a unit index cast to a pointer by Kind(); it is never
    // dereferenced. The decision test passes nullptr, which gives unit 0.
    const std::pair<ULONG, ULONG> key{ULONG(reinterpret_cast<ULONG_PTR>(member)), block};
    a->blocks[key] = copy != nullptr ? metaGetHeader(copy).Sequence : 0;
    a->areas[key] = area;
    // A copy comes with the area it was read from; nothing comes with no area.
    EXPECT_EQ(copy == nullptr, area == TXN_AREA_NONE);
    return 0;
  }
};

// Builds one 512-byte half; tests that go to disk write it twice in a row to form the doublet.
// `base` is the sequence the block claims as proven, and `parts` is how many blocks its
// transaction has.
std::vector<UCHAR> Copy(ULONGLONG seq, ULONGLONG base, ULONG parts, const UCHAR uid[16]) {
  std::vector<UCHAR> b = RootBody(0, {{0, 0, 1}});
  metaPutHeader(b.data(), META_MAGIC_ROOT, seq, base, parts, uid);
  return b;
}

// ---- The decision of txrContextProcess --------------------------------------------------------------

struct DecisionCase {
  const char* name;
  // Zero means the area is left out altogether, so a row cannot describe a copy with sequence 0.
  ULONGLONG a, b;      // sequences of the valid copies, 0 none
  ULONGLONG applied;   // sequence applied at once, 0 when in doubt
  // Rows that apply at once hold -1 here, and the test does not look at it for them.
  LONG candidate;      // area of the candidate when in doubt
  // Area of the other copy when there is one, whether or not it is committed: with 11 and 12 above
  // 10, area 1 is the candidate and area 0 the fallback. -1 when the candidate stands alone.
  LONG fallback;
};

// clang-format off
const DecisionCase kDecisions[] = {
    // committed is 10
    {"A only, below",            9,  0,  9, -1, -1},
    {"A only, above",           11,  0,  0,  0, -1},
    {"B only, at",               0, 10, 10, -1, -1},
    {"B only, above",            0, 12,  0,  1, -1},
    {"both below, B newer",      8,  9,  9, -1, -1},
    {"both below, A newer",      9,  7,  9, -1, -1},
    {"both above, B newer",     11, 12,  0,  1,  0},
    {"both above, A newer",     12, 11,  0,  0,  1},
    {"both above, equal",       12, 12,  0,  1,  0},
    {"only A above",            11,  9,  0,  0,  1},
    {"only B above",             9, 11,  0,  1,  0},
};
// clang-format on

TEST(TxnDecision, CommitDecisionTable) {
  UCHAR uid[16] = {1, 2, 3};
  for (const DecisionCase& c : kDecisions) {
    SCOPED_TRACE(c.name);
    Applied applied;
    TxrQueue queue;
    txrQueueInit(&queue);
    Txrc* slots[1] = {};
    // Both areas go into the same slot, so the second call adds to the context the first one made.
    for (ULONG area = 0; area < 2; ++area) {
      ULONGLONG seq = area == 0 ? c.a : c.b;
      if (seq == 0) continue;
      std::vector<UCHAR> copy = Copy(seq, seq, 1, uid);
      ASSERT_EQ(txrAddBlockToTxrc(&slots[0], Applied::CopyIn, &applied, nullptr, nullptr, 0, area, 4,
                                  copy.data()),
                0u);
    }
    // With 10 committed, copies 8 and 9 are both settled and 9 is applied at once. With 11 and 9,
    // the 11 is in doubt: area 0 becomes the candidate, area 1 the fallback, and the block is
    // queued. A tie such as 12 and 12 goes to area 1.
    ASSERT_EQ(txrContextProcess(slots, 1, 10, &queue), 0u);
    // The slot is emptied in both outcomes: the context has either been applied or now belongs to
    // the queue.
    EXPECT_EQ(slots[0], nullptr);
    if (c.applied != 0) {
      EXPECT_TRUE(IsListEmpty(&queue.Groups));
      // One call means the older copy was not delivered before the newer one.
      EXPECT_EQ(applied.calls, 1u);
      EXPECT_EQ((applied.blocks[{0, 4}]), c.applied);
      // Comparing with `b` alone is enough because no row applied at once has equal sequences: 8
      // and 9 give area 1, 9 and 7 give area 0.
      EXPECT_EQ((applied.areas[{0, 4}]), c.b == c.applied ? 1u : 0u);
      continue;
    }
    ASSERT_FALSE(IsListEmpty(&queue.Groups));
    Txrc* head = CONTAINING_RECORD(queue.Groups.Flink, Txrc, Links);
    EXPECT_EQ(LONG(head->Candidate), c.candidate);
    EXPECT_EQ(head->Fallback, c.fallback);
    // Nothing may reach the copy-in while the block is in doubt. The freshen below uses 12, the
    // highest sequence in the table, so it covers the candidate of every queued row.
    EXPECT_EQ(applied.calls, 0u);
    // Once the committed sequence covers the candidate, the freshen applies it.
    ASSERT_EQ(txrQueueFreshen(&queue, 12), 0u);
    EXPECT_TRUE(IsListEmpty(&queue.Groups));
    EXPECT_EQ((applied.blocks[{0, 4}]), std::max(c.a, c.b));
    EXPECT_EQ((applied.areas[{0, 4}]), ULONG(c.candidate));
  }
}

// Sequences 7, 5, 7, 6, 5 must come out as groups in ascending order: two members at 5, one at 6,
// two at 7.
TEST(TxnDecision, QueueGroupsBySequenceAndKind) {
  UCHAR uid[16] = {};
  TxrQueue queue;
  txrQueueInit(&queue);
  const ULONGLONG seqs[] = {7, 5, 7, 6, 5};
  for (ULONG i = 0; i < 5; ++i) {
    Txrc* c = nullptr;
    std::vector<UCHAR> copy = Copy(seqs[i], 0, 2, uid);
    ASSERT_EQ(txrAddBlockToTxrc(&c, nullptr, nullptr, nullptr, nullptr, 0, 1, 2 * i, copy.data()), 0u);
    // Set by hand because this test skips txrContextProcess, and txrCandidateSequence needs to
    // know which area to read.
    c->Candidate = 1;
    txrQueueAddTo(&queue, c);
  }
  std::vector<std::pair<ULONGLONG, ULONG>> groups;  // sequence, members
  for (PLIST_ENTRY g = queue.Groups.Flink; g != &queue.Groups; g = g->Flink) {
    Txrc* head = CONTAINING_RECORD(g, Txrc, Links);
    // The head is itself a member and its Group list links only the others, so the count starts at
    // 1.
    ULONG n = 1;
    for (PLIST_ENTRY m = head->Group.Flink; m != &head->Group; m = m->Flink) ++n;
    groups.push_back({txrCandidateSequence(head), n});
  }
  EXPECT_EQ(groups, (std::vector<std::pair<ULONGLONG, ULONG>>{{5, 2}, {6, 1}, {7, 2}}));
  ASSERT_EQ(txrQueueFreshen(&queue, 100), 0u);  // copy-in nullptr: applied and freed
  EXPECT_TRUE(IsListEmpty(&queue.Groups));
}

// ---- Recovery over disks ----------------------------------------------------------------------------

constexpr ULONG kRegionA = 1000, kRegionB = 2000, kRegionSectors = 16;

// One doublet placed on disk before recovery. `block` is a sector offset into the region, and a
// doublet takes two sectors, so block numbers are even.
struct Put {
  ULONG unit, block, area;
  ULONGLONG seq, base;
  ULONG parts;
  // Flips one byte of the second half after the doublet is built, so the two halves disagree.
  bool torn = false;
};
struct Expect {
  ULONG unit, block;
  ULONGLONG applied;  // 0: nothing
};
struct Home {
  ULONG unit, block, area;
  ULONGLONG seq;  // on disk after the repair; 0: wiped (all zero)
};
// `after` names just the homes worth checking; an empty list leaves the disk contents unchecked
// for that scenario.
struct Scenario {
  const char* name;
  std::vector<Put> puts;
  std::vector<Expect> expect;
  ULONGLONG committed;
  ULONG rolled_back;
  std::vector<Home> after;
};

// Every scenario has block 0 of unit 0 at sequence 3 proving 3.
const Put kProof{0, 0, 0, 3, 3, 1};

// A transaction stands when as many blocks carry its sequence as its `parts` says, or when another
// block's base proves it. In the first scenario sequence 5 has one block of three, so 3 stays
// committed and block 2 falls back to sequence 2 in both homes. In the fourth, 6 is complete and
// becomes the committed sequence, yet 5, with one block of two, is still rolled back. In the last,
// 4 has one block of two but stands because the block at 5 has base 4.
std::vector<Scenario> Scenarios() {
  return {
      {"crash after the first of three parts: rolled back and rewritten",
       {kProof, {0, 2, 0, 2, 2, 1}, {0, 2, 1, 5, 3, 3}},
       {{0, 0, 3}, {0, 2, 2}}, 3, 1, {{0, 2, 1, 2}, {0, 2, 0, 2}}},
      {"all three parts written, none completed: accepted",
       {kProof, {0, 2, 0, 2, 2, 1}, {0, 2, 1, 5, 3, 3}, {1, 0, 1, 5, 3, 3}, {1, 2, 0, 5, 3, 3}, {1, 2, 1, 1, 1, 1}},
       {{0, 2, 5}, {1, 0, 5}, {1, 2, 5}}, 5, 0, {{0, 2, 1, 5}, {1, 0, 1, 5}}},
      {"no older copy: wiped",
       {kProof, {0, 2, 1, 5, 3, 2}},
       {{0, 2, 0}}, 3, 1, {{0, 2, 1, 0}}},
      {"a later complete transaction does not commit an earlier incomplete one",
       {kProof, {0, 2, 0, 2, 2, 1}, {0, 2, 1, 5, 3, 2}, {1, 0, 0, 6, 3, 1}},
       {{0, 2, 2}, {1, 0, 6}}, 6, 1, {{0, 2, 1, 2}, {1, 0, 0, 6}}},
      {"both homes settled: the newer applies",
       {kProof, {0, 2, 0, 1, 1, 1}, {0, 2, 1, 3, 3, 1}, {0, 4, 0, 3, 3, 1}, {0, 4, 1, 2, 2, 1}},
       {{0, 2, 3}, {0, 4, 3}}, 3, 0, {}},
      {"a part overwritten in the other home still counts",
       {kProof, {0, 2, 0, 5, 3, 2}, {0, 4, 0, 5, 3, 2}, {0, 2, 1, 6, 3, 1}},
       {{0, 2, 6}, {0, 4, 5}}, 6, 0, {{0, 2, 0, 5}}},
      {"a torn newer copy is no copy",
       {kProof, {0, 2, 0, 2, 2, 1}, {0, 2, 1, 5, 3, 1, true}},
       {{0, 2, 2}}, 3, 0, {}},
      {"a block whose distance proves more commits an earlier transaction",
       {kProof, {0, 2, 0, 4, 3, 2}, {1, 2, 0, 5, 4, 1}},
       {{0, 2, 4}, {1, 2, 5}}, 5, 0, {}},
  };
}

class TxnRecoverTest : public TxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    // 1 << 20 bytes are 2048 sectors, so region B, which ends at sector 2015, fits.
    paths_ = StartDisks({1 << 20, 1 << 20});
    units_[0] = AddLocalUnit(0);
    units_[1] = AddLocalUnit(1);
    std::memset(uid_, 0x33, sizeof uid_);
    family_.InUse = TRUE;
    // Kind() hands this family to the recovery as the expected one, and the tests stamp their
    // copies with uid_, so the two must stay equal.
    std::memcpy(family_.Uid, uid_, 16);
    family_.EpochBase = 0;
  }
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  void WriteSectors(ULONG unit, ULONG sector, const std::vector<UCHAR>& bytes) {
    int fd = open(paths_[unit].c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(sector) * 512), ssize_t(bytes.size()));
    close(fd);
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  std::vector<UCHAR> ReadSectors(ULONG unit, ULONG sector, ULONG count) {
    std::vector<UCHAR> bytes(count * 512);
    int fd = open(paths_[unit].c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), off_t(sector) * 512), ssize_t(bytes.size()));
    close(fd);
    return bytes;
  }
  // The result points at `applied` and family_, which must outlive the recovery. A local Applied
  // is enough because Recover() waits for each step.
  TxnRecoveryKind Kind(Applied* applied) {
    TxnRecoveryKind k{};
    k.Expect.Magic = META_MAGIC_ROOT;
    k.Expect.Families = &family_;
    k.Expect.FamilyCount = 1;
    k.CopyIn = Applied::CopyIn;
    k.CopyInArg1 = applied;
    k.UnitCount = 2;
    for (ULONG u = 0; u < 2; ++u) {
      // The order of the regions defines the areas: A is area 0 and B is area 1, as in the region
      // choices of the tests. The unit index travels as the member pointer and comes back as half
      // of CopyIn's key.
      k.Units[u] = {units_[u], reinterpret_cast<PVOID>(ULONG_PTR(u)), {kRegionA, kRegionB}, kRegionSectors};
    }
    return k;
  }
  std::vector<std::string> paths_;
  QlUnitFilterExtension* units_[2] = {};
  UCHAR uid_[16];
  MetaFamilyRef family_{};
};

TEST_F(TxnRecoverTest, ResolveAndRepairScenarios) {
  for (const Scenario& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    // The scenarios share the disks, so both homes are zeroed on both units to keep one scenario's
    // blocks out of the next.
    for (ULONG u = 0; u < 2; ++u) {
      WriteSectors(u, kRegionA, std::vector<UCHAR>(kRegionSectors * 512, 0));
      WriteSectors(u, kRegionB, std::vector<UCHAR>(kRegionSectors * 512, 0));
    }
    for (const Put& p : sc.puts) {
      std::vector<UCHAR> b = Copy(p.seq, p.base, p.parts, uid_);
      std::vector<UCHAR> doublet(b);
      doublet.insert(doublet.end(), b.begin(), b.end());
      if (p.torn) doublet[512 + 100] ^= 0xFF;
      WriteSectors(p.unit, (p.area == 0 ? kRegionA : kRegionB) + p.block, doublet);
    }
    Applied applied;
    RecoveryResult r = Recover({Kind(&applied)});
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.committed, sc.committed);
    EXPECT_EQ(r.rolled_back, sc.rolled_back);
    for (const Expect& e : sc.expect) {
      auto it = applied.blocks.find({e.unit, e.block});
      // The block must have been reported even when nothing is expected for it; a missing entry is
      // not taken as 0.
      ASSERT_NE(it, applied.blocks.end()) << "unit " << e.unit << " block " << e.block;
      EXPECT_EQ(it->second, e.applied) << "unit " << e.unit << " block " << e.block;
      // The area handed over is the home the applied copy was put in.
      for (const Put& p : sc.puts) {
        // An expectation of 0 matches no put, since their sequences start at 1, so the area is not
        // checked for a block that got nothing.
        if (p.unit == e.unit && p.block == e.block && p.seq == e.applied && !p.torn) {
          EXPECT_EQ((applied.areas[{e.unit, e.block}]), p.area) << "unit " << e.unit << " block " << e.block;
        }
      }
    }
    // A bind leaves the next sequence at the newest one seen, so none is handed out twice.
    ULONGLONG newest = 0;
    for (const Put& p : sc.puts) {
      if (!p.torn) newest = std::max(newest, p.seq);
    }
    // This can exceed r.committed: in the first scenario recovery commits 3, but the pool
    // continues from 5 because the rolled-back 5 was seen on disk.
    EXPECT_EQ(txnCommittedSequence(pcb_), std::max(newest, sc.committed));
    EXPECT_EQ(pcb_->LastAssignedTxSeq, pcb_->LastCommittedTxSeq);
    for (const Home& h : sc.after) {
      std::vector<UCHAR> d = ReadSectors(h.unit, (h.area == 0 ? kRegionA : kRegionB) + h.block, 2);
      // The repair has to leave both halves alike, whether it rewrote the home or wiped it.
      EXPECT_EQ(std::memcmp(d.data(), d.data() + 512, 512), 0) << "halves differ";
      META_TX_HEADER hd = metaGetHeader(d.data());
      EXPECT_EQ(hd.Magic, h.seq != 0 ? META_MAGIC_ROOT : 0u);
      EXPECT_EQ(hd.Sequence, h.seq) << "unit " << h.unit << " block " << h.block << " area " << h.area;
    }
    // Recovering again finds nothing left to roll back and applies the same.
    Applied again;
    RecoveryResult r2 = Recover({Kind(&again)});
    ASSERT_EQ(r2.status, 0u);
    EXPECT_EQ(r2.rolled_back, 0u);
    for (const auto& [key, seq] : applied.blocks) {
      auto it = again.blocks.find(key);
      // A block reported with nothing the first time may be absent the second time, so absence
      // counts as 0 here.
      EXPECT_EQ(it == again.blocks.end() ? 0 : it->second, seq);
    }
  }
}

// Memory running out at any allocation of a recovery fails it cleanly (nothing leaks, which the
// kernel's shutdown checks), and the next recovery still rolls back what is in doubt.
TEST_F(TxnRecoverTest, NoMemoryAtEveryAllocationFailsCleanly) {
  // The first scenario has a block in doubt with an older copy behind it, so every run has
  // something to roll back and repair.
  const Scenario sc = Scenarios()[0];
  ULONG failed_runs = 0;
  // The bound is only a stop for a runaway loop; the break at the end is the normal way out.
  for (ULONG nth = 1; nth < 400; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    for (ULONG u = 0; u < 2; ++u) {
      WriteSectors(u, kRegionA, std::vector<UCHAR>(kRegionSectors * 512, 0));
      WriteSectors(u, kRegionB, std::vector<UCHAR>(kRegionSectors * 512, 0));
    }
    for (const Put& p : sc.puts) {
      std::vector<UCHAR> b = Copy(p.seq, p.base, p.parts, uid_);
      b.insert(b.end(), b.begin(), b.end());
      WriteSectors(p.unit, (p.area == 0 ? kRegionA : kRegionB) + p.block, b);
    }
    ULONGLONG injected = zhk::kernel::PoolInjectedFailures();
    Applied first;
    // Armed just before the first recovery and cleared right after it, so the second one runs with
    // memory available.
    zhk::kernel::FailPoolAllocationAfter(nth);
    RecoveryResult r = Recover({Kind(&first)});
    zhk::kernel::ClearPoolFailures();
    bool hit = zhk::kernel::PoolInjectedFailures() != injected;
    if (r.status != 0) ++failed_runs;
    Applied applied;
    RecoveryResult again = Recover({Kind(&applied)});
    ASSERT_EQ(again.status, 0u);
    // Holds whether the first run stopped before its repair, part way through, or finished: block
    // 2 ends at sequence 2 each time.
    EXPECT_EQ((applied.blocks[{0, 2}]), 2u);
    EXPECT_EQ(again.committed, 3u);
    std::vector<UCHAR> d = ReadSectors(0, kRegionB + 2, 1);
    EXPECT_EQ(metaGetHeader(d.data()).Sequence, 2u);
    if (!hit) break;  // the whole recovery ran without reaching the nth allocation
  }
  // Without this the test would pass even if no injected failure ever reached the recovery.
  EXPECT_GT(failed_runs, 0u);
}

// A read that fails on both copies of a home fails the bind with the transfer's status.
TEST_F(TxnRecoverTest, UnreadableHomeFailsTheRead) {
  // Covers sectors 2004 and 2005 of unit 1, both halves of block 4 in area 1, so neither half can
  // stand in for the other.
  zhk::kernel::FailDiskSectors(1, kRegionB + 4, 2, STATUS_DEVICE_DATA_ERROR, zhk::kernel::DiskOps::kReads);
  Applied applied;
  // Recover() stops at the first failed read, so nothing is resolved or repaired and the read's
  // status is what comes back.
  RecoveryResult r = Recover({Kind(&applied)});
  zhk::kernel::ClearDiskFaults(1);
  EXPECT_EQ(r.status, ULONG(STATUS_DEVICE_DATA_ERROR));
}

}  // namespace
