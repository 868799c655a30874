// Metadata transactions: in-order completion, failed writes, the distance of later blocks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "snapshot_disk/txn/tests/txn_fixture.h"

using namespace txntest;

namespace {

class TxnOrderTest : public TxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    paths_ = StartDisks({1 << 20});
    unit_ = AddLocalUnit(0);
    std::memset(uid_, 0x5A, sizeof uid_);
  }
  BlockWrite At(ULONG sector) { return {unit_, sector, RootBody(0, {{0, 0, 1}}), {}}; }
  ULONG Queued() {
    ShopLockPool(pcb_);
    ULONG n = 0;
    if (pcb_->TxQueue.Flink != nullptr) {
      for (PLIST_ENTRY l = pcb_->TxQueue.Flink; l != &pcb_->TxQueue; l = l->Flink) ++n;
    }
    ShopUnlockPool(pcb_);
    return n;
  }
  META_TX_HEADER OnDisk(ULONG sector) {
    UCHAR b[512];
    int fd = open(paths_[0].c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, b, 512, off_t(sector) * 512), 512);
    close(fd);
    return metaGetHeader(b);
  }
  std::vector<std::string> paths_;
  QlUnitFilterExtension* unit_ = nullptr;
  UCHAR uid_[16];
};

// Writes that finish in the order 3, 1, 2 resume their requesters in the order 1, 2, 3, and each
// resumes only once every earlier one has.
TEST_F(TxnOrderTest, CompletionsFinishing312ResumeInOrder123) {
  Resumed resumed;
  TestTx* t1 = Prepare({At(100)}, &resumed, 1);
  TestTx* t2 = Prepare({At(200)}, &resumed, 2);
  TestTx* t3 = Prepare({At(300), At(310)}, &resumed, 3);
  EXPECT_EQ(t1->txb->Sequence, 1u);
  EXPECT_EQ(t3->txb->Sequence, 3u);
  EXPECT_EQ(txnPendingCount(pcb_), 3u);

  Start(t3);
  ASSERT_TRUE(shoptest::WaitUntil([&] { return Queued() == 1; }));
  EXPECT_EQ(resumed.Count(), 0u);
  EXPECT_EQ(txnCommittedSequence(pcb_), 0u);
  EXPECT_EQ(OnDisk(300).Sequence, 3u);  // on disk, but not complete

  Start(t1);
  ASSERT_TRUE(resumed.WaitFor(1));
  EXPECT_EQ(txnCommittedSequence(pcb_), 1u);
  EXPECT_EQ(Queued(), 1u);  // 3 still waits for 2

  Start(t2);
  ASSERT_TRUE(resumed.WaitFor(3));
  EXPECT_EQ(resumed.order, (std::vector<ULONGLONG>{1, 2, 3}));
  EXPECT_EQ(resumed.status, (std::vector<ULONG>{0, 0, 0}));
  EXPECT_EQ(txnCommittedSequence(pcb_), 3u);
  EXPECT_EQ(txnProvenSequence(pcb_), 3u);
  EXPECT_EQ(txnPendingCount(pcb_), 0u);
  EXPECT_EQ(Queued(), 0u);
  // Each block says how far the pool was proven when it was stamped (all three at 0).
  EXPECT_EQ(OnDisk(100).Distance, 1u);
  EXPECT_EQ(OnDisk(310).Distance, 3u);
  EXPECT_EQ(metaTxParts(OnDisk(310)), 2u);
}

// A transaction whose write fails is retired with its failure, so that the one after it (written
// first) is resumed; no block written later claims the failed one completed. The failure stops the
// pool's metadata: no later transaction writes anything until the next bind (a new start of the
// pool's sequences).
TEST_F(TxnOrderTest, FailedWriteRetiresItsSequenceButIsNeverProven) {
  Resumed resumed;
  TestTx* t1 = Prepare({At(100)}, &resumed, 1);
  TestTx* t2 = Prepare({At(200)}, &resumed, 2);
  TestTx* t3 = Prepare({At(300)}, &resumed, 3);  // stamped, not yet written when 1 fails
  Start(t2);
  ASSERT_TRUE(shoptest::WaitUntil([&] { return Queued() == 1; }));
  EXPECT_FALSE(txnFailStopped(pcb_));
  zhk::kernel::FailDiskSectors(0, 100, 2, STATUS_DEVICE_DATA_ERROR, zhk::kernel::DiskOps::kWrites);
  Start(t1);
  ASSERT_TRUE(resumed.WaitFor(2));
  zhk::kernel::ClearDiskFaults(0);
  EXPECT_EQ(resumed.order, (std::vector<ULONGLONG>{1, 2}));
  EXPECT_NE(resumed.status[0], 0u);
  EXPECT_EQ(resumed.status[1], 0u);
  EXPECT_EQ(txnCommittedSequence(pcb_), 2u);
  EXPECT_EQ(txnProvenSequence(pcb_), 0u);

  // Stopped: a new transaction is refused at its stamp, one stamped earlier before its first write.
  EXPECT_TRUE(txnFailStopped(pcb_));
  Txb* refused = nullptr;
  ASSERT_EQ(mapTxbAlloc(&refused, nullptr, pcb_), 0u);
  EXPECT_EQ(mapTxbStamp(refused, 0, 1, 0), QL_STATUS_TRANSFER_FAILED);
  EXPECT_EQ(refused->Sequence, 0u);
  mapTxbDealloc(&refused);
  EXPECT_EQ(mapTxbCheckWritable(t3->txb), QL_STATUS_TRANSFER_FAILED);
  mapTxbAdvanceTxHard(pcb_, nullptr, t3->txb, QL_STATUS_TRANSFER_FAILED);  // unwound unwritten
  ASSERT_TRUE(resumed.WaitFor(3));
  EXPECT_EQ(resumed.status[2], QL_STATUS_TRANSFER_FAILED);
  EXPECT_EQ(OnDisk(300).Sequence, 0u) << "nothing written";
  EXPECT_EQ(txnPendingCount(pcb_), 0u);

  // A bind starts the sequences (and the metadata) again. Once the distance would no longer fit its
  // 16 bits, stamping refuses.
  txnPoolInit(pcb_, 3);
  EXPECT_FALSE(txnFailStopped(pcb_));
  ShopLockPool(pcb_);
  pcb_->LastAssignedTxSeq = pcb_->ProvenTxSeq + 0xFFFF;
  pcb_->LastCommittedTxSeq = pcb_->LastAssignedTxSeq;
  ShopUnlockPool(pcb_);
  Txb* txb = nullptr;
  ASSERT_EQ(mapTxbAlloc(&txb, nullptr, pcb_), 0u);
  EXPECT_EQ(mapTxbStamp(txb, 0, 1, 0), QL_STATUS_TX_DISTANCE);
  EXPECT_EQ(txb->Sequence, 0u);
  mapTxbDealloc(&txb);
  EXPECT_EQ(txb, nullptr);
}

// A block that reaches only one copy of its doublet may not read back at the next bind: the
// transaction is not reported done, is never proven, and stops the pool's metadata.
TEST_F(TxnOrderTest, AWriteThatReachesOneCopyOnlyFailsItsTransaction) {
  Resumed resumed;
  TestTx* t1 = Prepare({At(100), At(110)}, &resumed, 1);
  zhk::kernel::FailDiskSectors(0, 111, 1, STATUS_DEVICE_DATA_ERROR, zhk::kernel::DiskOps::kWrites);
  Start(t1);
  ASSERT_TRUE(resumed.WaitFor(1));
  zhk::kernel::ClearDiskFaults(0);
  EXPECT_EQ(OnDisk(110).Sequence, 1u) << "the first copy was written";
  EXPECT_EQ(resumed.status[0], QL_STATUS_TRANSFER_FAILED);
  EXPECT_EQ(txnCommittedSequence(pcb_), 1u);
  EXPECT_EQ(txnProvenSequence(pcb_), 0u);
  EXPECT_TRUE(txnFailStopped(pcb_));
}

// Completions racing on several threads still resume every requester once, in sequence order.
TEST_F(TxnOrderTest, RacingCompletionsResumeInSequenceOrder) {
  constexpr ULONG kCount = 64;
  Resumed resumed;
  std::vector<Txb*> txbs(kCount);
  for (ULONG i = 0; i < kCount; ++i) {
    ASSERT_EQ(mapTxbAlloc(&txbs[i], nullptr, pcb_), 0u);
    mapTxbSetContinuation(txbs[i], Resumed::Continuation, &resumed, i + 1, nullptr);
    ASSERT_EQ(mapTxbStamp(txbs[i], 1, 0, 0), 0u);
  }
  std::shuffle(txbs.begin(), txbs.end(), std::mt19937(7));
  std::vector<std::thread> threads;
  for (ULONG t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (ULONG i = t; i < kCount; i += 4) mapTxbAdvanceTxHard(pcb_, nullptr, txbs[i], 0);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(resumed.WaitFor(kCount));
  std::vector<ULONGLONG> expected(kCount);
  for (ULONG i = 0; i < kCount; ++i) expected[i] = i + 1;
  EXPECT_EQ(resumed.order, expected);
  EXPECT_EQ(txnCommittedSequence(pcb_), kCount);
}

}  // namespace
