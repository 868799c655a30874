// Test equipment of the transaction layer: a pool whose units are image-backed local disks,
// transactions of "Root" blocks written through shop lists, and a synchronous bind-time recovery.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "snapshot_disk/blockio/tests/shop_fixture.h"
#include "snapshot_disk/txn/txn.h"

namespace txntest {

// Records continuations in the order they ran.
struct Resumed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ULONGLONG> order;
  std::vector<ULONG> status;

  static void Continuation(PVOID user, ULONG state, PIRP, ULONG status) {
    auto* r = static_cast<Resumed*>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->order.push_back(state);
    r->status.push_back(status);
    r->cv.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return order.size();
  }
};

// One block write of a transaction under test.
struct BlockWrite {
  QlUnitFilterExtension* unit;
  ULONG sector;
  std::vector<UCHAR> body;  // 512 bytes; the header is filled by the transaction layer
  UCHAR uid[16];
};

// A transaction of "Root" blocks: its Txb, parts and list.
struct TestTx {
  Txb* txb = nullptr;
  std::vector<std::unique_ptr<TxnPart>> parts;
  SHOPLIST* list = nullptr;
};

// Waits for one asynchronous step whose completion has the shape (context, status), such as
// TxnRecoveryDone and MapNamFamDone. Reusable: each Wait() takes one completion.
struct StepWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ULONG status = 0;
  static void Done(PVOID context, ULONG status) {
    auto* w = static_cast<StepWaiter*>(context);
    std::lock_guard<std::mutex> lock(w->mu);
    w->done = true;
    w->status = status;
    w->cv.notify_all();
  }
  ULONG Wait() {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      ADD_FAILURE() << "asynchronous step did not finish";
      return ULONG(-1);
    }
    done = false;
    return status;
  }
};

// Starts a step with start(done routine, context) and waits for its status.
template <typename F>
ULONG RunStep(F start) {
  StepWaiter w;
  start(StepWaiter::Done, &w);
  return w.Wait();
}

class TxnTest : public shoptest::ShopTest {
 protected:
  void SetUp() override {
    ShopTest::SetUp();
    txnPoolInit(pcb_, 0);
  }
  void TearDown() override {
    // A completion thread may still be leaving the retirement loop after the last continuation woke
    // the test: wait for it before the pool goes.
    txnPoolRetireBarrier(pcb_);
    for (TestTx* t : txs_) {
      if (t->list != nullptr) shoplistDelete(t->list);
      delete t;
    }
    txs_.clear();
    ShopTest::TearDown();
  }

  // Stamps a transaction of the given writes and prepares (but does not dispatch) its list. The
  // continuation records `state` in `resumed`.
  TestTx* Prepare(const std::vector<BlockWrite>& writes, Resumed* resumed, ULONG state) {
    auto* t = new TestTx;
    txs_.push_back(t);
    EXPECT_EQ(mapTxbAlloc(&t->txb, nullptr, pcb_), 0u);
    mapTxbSetContinuation(t->txb, Resumed::Continuation, resumed, state, nullptr);
    EXPECT_EQ(mapTxbStamp(t->txb, 0, ULONG(writes.size()), 0), 0u);
    t->list = shoplistCreate(nullptr, pcb_, std::max<ULONG>(ULONG(writes.size()), SHOP_MIN_CAPACITY), 4,
                             SHOP_CREATE_KEEP, txnTxbListDone, t->txb, txnShopDispatch, txnShopDone);
    EXPECT_NE(t->list, nullptr);
    for (size_t i = 0; i < writes.size(); ++i) {
      auto part = std::make_unique<TxnPart>();
      std::memset(static_cast<void*>(part.get()), 0, sizeof(TxnPart));
      part->Transaction = t->txb;
      std::memcpy(part->Block, writes[i].body.data(), META_BLOCK_BYTES);
      txnInsertPart(t->list, ULONG(i), -1, -1, writes[i].unit, writes[i].sector, part.get(),
                    META_MAGIC_ROOT, writes[i].uid);
      t->parts.push_back(std::move(part));
    }
    return t;
  }
  void Start(TestTx* t) {
    ShopLockPool(pcb_);
    shoplistDispatch(t->list, 0, nullptr);
    ShopUnlockPool(pcb_);
  }

  // Runs a whole bind-time recovery over `kinds`: 0 or the first failure.
  struct RecoveryResult {
    ULONG status = 0;
    ULONGLONG committed = 0;
    ULONG rolled_back = 0;
  };
  RecoveryResult Recover(const std::vector<TxnRecoveryKind>& kinds) {
    RecoveryResult r;
    TxnRecovery* session = nullptr;
    r.status = txnRecoveryBegin(pcb_, nullptr, &session);
    if (r.status != 0) return r;
    for (const TxnRecoveryKind& kind : kinds) {
      r.status = Step([&](TxnRecoveryDone done, PVOID ctx) { txnRecoveryRead(session, kind, done, ctx); });
      if (r.status != 0) break;
    }
    if (r.status == 0) r.status = txnRecoveryResolve(session);
    r.rolled_back = txnRecoveryRolledBack(session);
    if (r.status == 0) {
      r.status = Step([&](TxnRecoveryDone done, PVOID ctx) { txnRecoveryRepair(session, done, ctx); });
    }
    r.committed = txnRecoveryCommitted(session);
    txnRecoveryEnd(session, r.status);
    return r;
  }

  // Starts one local disk of `disk_bytes` per image with the image written at its start; answers
  // their paths (none when an image cannot be written).
  std::vector<std::string> StartDisksWithImages(const std::vector<std::vector<UCHAR>>& images,
                                                ULONGLONG disk_bytes) {
    std::vector<std::string> paths = StartDisks(std::vector<ULONGLONG>(images.size(), disk_bytes));
    for (size_t u = 0; u < images.size() && u < paths.size(); ++u) {
      int fd = open(paths[u].c_str(), O_WRONLY | O_CLOEXEC);
      bool written = fd >= 0 && pwrite(fd, images[u].data(), images[u].size(), 0) == ssize_t(images[u].size());
      if (fd >= 0) close(fd);
      if (!written) {
        ADD_FAILURE() << "cannot write the image of unit " << u;
        return {};
      }
    }
    return paths;
  }

  std::vector<TestTx*> txs_;

 private:
  template <typename F>
  ULONG Step(F start) {
    return RunStep(start);
  }
};

// A "Root" block body of family `family` with the given runs (first segment, first frame,
// length); the header is left for the transaction layer.
inline std::vector<UCHAR> RootBody(UCHAR family, const std::vector<std::array<ULONG, 3>>& runs) {
  std::vector<UCHAR> b(512, 0);
  b[42] = family;
  for (ULONG j = 0; j < 39; ++j) {
    ULONG v[3] = {0, 0, 0xFFFFFFFF};
    if (j < runs.size()) {
      v[0] = runs[j][0];
      v[1] = runs[j][1];
      v[2] = runs[j][2];
    }
    std::memcpy(b.data() + 44 + 12 * j, v, 12);
  }
  return b;
}

}  // namespace txntest
