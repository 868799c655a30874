// Metadata transactions: stamping, writing their parts as doublets, and in-order completion.
#include <cstring>
#include <thread>

#include "snapshot_disk/txn/txn.h"

namespace {

// A pool control block made before the transaction layer's fields existed is all zero.
void EnsureQueue(QLCB* pcb) {
  if (pcb->TxQueue.Flink == nullptr) InitializeListHead(&pcb->TxQueue);
}

// A transaction that reached one copy of a block only may still be rolled back at the next bind:
// its requester hears of a failure, never of a change that may be lost.
void CallAndFree(Txb* txb) {
  if (txb->Continuation != nullptr) {
    ULONG status = txb->Status;
    if (status == 0 && (txb->Flags & TXB_FLAG_UNPROVEN)) status = QL_STATUS_TRANSFER_FAILED;
    txb->Continuation(txb->UserValue, txb->ContinuationState, txb->ContinuationIrp, status);
  }
  mapTxbDealloc(&txb);
}

bool WroteSomething(const Txb* txb) { return __atomic_load_n(&txb->WritesIssued, __ATOMIC_ACQUIRE) != 0; }

// No transaction starts writing once the pool stopped its metadata, after a failure or because the
// node's cluster lease fenced it (pool spin lock held).
bool MetadataStopped(QLCB* pcb) { return pcb->TxFailStop != 0 || QlPoolFenced(ShopPoolOf(pcb)); }

// The pool's metadata stops at the first transaction that failed after issuing a write (pool spin
// lock held).
void FailStop(QLCB* pcb, const Txb* txb) {
  if (pcb->TxFailStop == 0) pcb->TxFailStop = txb->Sequence != 0 ? txb->Sequence : ~0ull;
}

}  // namespace

ULONG mapTxbAlloc(Txb** slot, PIRP irp, QLCB* pcb) {
  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(sizeof(Txb), &block, QL_SUBTYPE_TXB);
  if (status != 0) {
    *slot = nullptr;
    return status;
  }
  Txb* txb = static_cast<Txb*>(block);
  txb->Irp = irp;
  txb->Pcb = pcb;
  *slot = txb;
  return 0;
}

void mapTxbDealloc(Txb** slot) {
  if (*slot == nullptr) return;
  memDeallocFunc(*slot, sizeof(Txb));
  *slot = nullptr;
}

void mapTxbSetContinuation(Txb* txb, TxbContinuation routine, PVOID user_value, ULONG state,
                           PIRP irp) {
  txb->Continuation = routine;
  txb->UserValue = user_value;
  txb->ContinuationState = state;
  txb->ContinuationIrp = irp;
}

void txnPoolInit(QLCB* pcb, ULONGLONG committed) {
  pcb->LastAssignedTxSeq = committed;
  pcb->LastCommittedTxSeq = committed;
  pcb->ProvenTxSeq = committed;
  pcb->TxRetiring = 0;
  pcb->TxFailStop = 0;
  InitializeListHead(&pcb->TxQueue);
}

bool txnFailStopped(QLCB* pcb) {
  ShopLockPool(pcb);
  const bool stopped = pcb->TxFailStop != 0;
  ShopUnlockPool(pcb);
  return stopped;
}

ULONGLONG txnCommittedSequence(QLCB* pcb) {
  ShopLockPool(pcb);
  ULONGLONG value = pcb->LastCommittedTxSeq;
  ShopUnlockPool(pcb);
  return value;
}

ULONGLONG txnProvenSequence(QLCB* pcb) {
  ShopLockPool(pcb);
  ULONGLONG value = pcb->ProvenTxSeq;
  ShopUnlockPool(pcb);
  return value;
}

ULONG txnPendingCount(QLCB* pcb) {
  ShopLockPool(pcb);
  ULONG value = ULONG(pcb->LastAssignedTxSeq - pcb->LastCommittedTxSeq);
  ShopUnlockPool(pcb);
  return value;
}

ULONG mapTxbStamp(Txb* txb, ULONG segmap_parts, ULONG root_parts, ULONG namfam_parts) {
  QLCB* pcb = txb->Pcb;
  ShopLockPool(pcb);
  EnsureQueue(pcb);
  if (MetadataStopped(pcb)) {
    ShopUnlockPool(pcb);
    return QL_STATUS_TRANSFER_FAILED;
  }
  ULONGLONG sequence = pcb->LastAssignedTxSeq + 1;
  // Invariant: every block's distance fits its 16 bits (a block's distance never exceeds the one of
  // its stamping), so sequence - distance is exactly the proven sequence it names.
  if (sequence - pcb->ProvenTxSeq > 0xFFFF) {
    ShopUnlockPool(pcb);
    return QL_STATUS_TX_DISTANCE;
  }
  pcb->LastAssignedTxSeq = sequence;
  txb->Sequence = sequence;
  txb->DistanceBase = pcb->ProvenTxSeq;
  ShopUnlockPool(pcb);
  txb->SegMapParts = segmap_parts;
  txb->RootMapParts = root_parts;
  txb->NamFamParts = namfam_parts;
  txb->TotalParts = segmap_parts + root_parts + namfam_parts;
  return 0;
}

ULONG mapTxbCheckWritable(const Txb* txb) {
  if (txb == nullptr) return 0;
  QLCB* pcb = txb->Pcb;
  ShopLockPool(pcb);
  const bool refused = MetadataStopped(pcb) && !WroteSomething(txb);
  ShopUnlockPool(pcb);
  return refused ? QL_STATUS_TRANSFER_FAILED : 0;
}

void mapTxbFillHeader(const Txb* txb, PUCHAR block, ULONG magic, const UCHAR uid[16]) {
  metaPutHeader(block, magic, txb->Sequence, txb->DistanceBase, txb->TotalParts, uid);
}

void txnInsertPart(SHOPLIST* list, ULONG index, LONG pred1, LONG pred2,
                   QlUnitFilterExtension* unit, ULONG sector, TxnPart* part, ULONG magic,
                   const UCHAR uid[16]) {
  mapTxbFillHeader(part->Transaction, part->Block, magic, uid);
  part->Status = 0;
  shoplistInsert(list, index, SHOP_META_WRITE, pred1, pred2, nullptr, 0, sector,
                 META_DOUBLET_BYTES, unit, part, nullptr);
}

// A block's distance proves what had reached the disk whole when the block goes to it, not only
// what had when its transaction was stamped: a copy-on-write is stamped before it waits for the
// sheet locks of its pagelets, so a pagelet it writes may be one that a transaction completed
// meanwhile wrote last. Its next write goes over that transaction's copy, and only a later block
// that proves the transaction keeps it standing at the next bind. (Dispatch may run under the
// pool's spin lock: the proven sequence, which only grows, is read without it.)
static void ProveAtDispatch(PUCHAR block, const Txb* txb) {
  if (txb == nullptr || txb->Pcb == nullptr) return;
  const ULONGLONG proven = __atomic_load_n(&txb->Pcb->ProvenTxSeq, __ATOMIC_ACQUIRE);
  if (proven <= txb->DistanceBase || proven >= txb->Sequence) return;
  zhk::LePut16(block, offsetof(META_TX_HEADER, Distance), USHORT(txb->Sequence - proven));
}

void txnPartDispatch(SHOPLIST*, SHOP_ENTRY*, PVOID data, PIRP irp) {
  auto* part = static_cast<TxnPart*>(data);
  ProveAtDispatch(part->Block, part->Transaction);
  ULONG length = 0;
  PUCHAR buffer = ShopRequestData(irp, &length);
  if (buffer == nullptr || length < META_DOUBLET_BYTES) {
    zhk::kernel::BugCheck("transaction part: the write has no doublet buffer");
  }
  std::memcpy(buffer, part->Block, META_BLOCK_BYTES);
  std::memcpy(buffer + META_BLOCK_BYTES, part->Block, META_BLOCK_BYTES);
  if (part->Transaction != nullptr) __atomic_store_n(&part->Transaction->WritesIssued, 1, __ATOMIC_RELEASE);
}

void txnPartDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP) {
  auto* part = static_cast<TxnPart*>(entry->Data);
  Txb* txb = part->Transaction;
  part->Status = NT_SUCCESS(status) ? 0 : ULONG(status);
  bool one_copy = (entry->Flags & (SHOP_ENTRY_FIRST_ONLY | SHOP_ENTRY_SECOND_ONLY)) != 0;
  if (part->Status == 0 && !one_copy) return;
  ShopLockPool(list->Pcb);
  if (part->Status != 0 && txb->Status == 0) txb->Status = part->Status;
  if (one_copy) txb->Flags |= TXB_FLAG_UNPROVEN;
  // A stopped list finishes its parts that were never dispatched with its failure: those wrote
  // nothing.
  if (WroteSomething(txb)) FailStop(list->Pcb, txb);
  ShopUnlockPool(list->Pcb);
}

ULONG txnPartRunAlloc(ULONG count, TxnPartRun** run) {
  *run = nullptr;
  if (count < 2 || count > 0x10000) return QL_STATUS_BAD_PARAMETER;
  const ULONG head = (ULONG(sizeof(TxnPartRun)) + 15) & ~15u;
  const ULONG parts = (count * ULONG(sizeof(TxnPart*)) + 15) & ~15u;
  const ULONG total = head + parts + count * META_DOUBLET_BYTES;
  PVOID block = nullptr;
  if (memAllocFunc(total, &block, nullptr) != 0) return QL_STATUS_NO_MEMORY;
  auto* r = static_cast<TxnPartRun*>(block);
  std::memset(static_cast<void*>(r), 0, head + parts);
  r->Count = count;
  r->AllocSize = total;
  r->Parts = reinterpret_cast<TxnPart**>(static_cast<PUCHAR>(block) + head);
  r->Buffer = static_cast<PUCHAR>(block) + head + parts;
  MmInitializeMdl(&r->Mdl, r->Buffer, count * META_DOUBLET_BYTES);
  MmBuildMdlForNonPagedPool(&r->Mdl);
  *run = r;
  return 0;
}

void txnPartRunFree(TxnPartRun** run) {
  if (*run == nullptr) return;
  memDeallocFunc(*run, (*run)->AllocSize);
  *run = nullptr;
}

void txnInsertPartRun(SHOPLIST* list, ULONG index, LONG pred1, LONG pred2,
                      QlUnitFilterExtension* unit, ULONG sector, TxnPartRun* run, ULONG magic,
                      const UCHAR uid[16]) {
  for (ULONG k = 0; k < run->Count; ++k) {
    TxnPart* part = run->Parts[k];
    mapTxbFillHeader(part->Transaction, part->Block, magic, uid);
    part->Status = 0;
  }
  shoplistInsert(list, index, SHOP_WRITE, pred1, pred2, &run->Mdl, 0, sector,
                 run->Count * META_DOUBLET_BYTES, unit, run, nullptr);
}

void txnRunDispatch(SHOPLIST*, SHOP_ENTRY*, PVOID data, PIRP) {
  auto* run = static_cast<TxnPartRun*>(data);
  if (run == nullptr) return;
  for (ULONG k = 0; k < run->Count; ++k) {
    TxnPart* part = run->Parts[k];
    ProveAtDispatch(part->Block, part->Transaction);
    PUCHAR doublet = run->Buffer + k * META_DOUBLET_BYTES;
    std::memcpy(doublet, part->Block, META_BLOCK_BYTES);
    std::memcpy(doublet + META_BLOCK_BYTES, part->Block, META_BLOCK_BYTES);
    if (part->Transaction != nullptr) {
      __atomic_store_n(&part->Transaction->WritesIssued, 1, __ATOMIC_RELEASE);
    }
  }
}

void txnRunDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP) {
  auto* run = static_cast<TxnPartRun*>(entry->Data);
  if (run == nullptr) return;
  const ULONG result = NT_SUCCESS(status) ? 0 : ULONG(status);
  for (ULONG k = 0; k < run->Count; ++k) run->Parts[k]->Status = result;
  if (result == 0) return;
  ShopLockPool(list->Pcb);
  for (ULONG k = 0; k < run->Count; ++k) {
    Txb* txb = run->Parts[k]->Transaction;
    if (txb == nullptr) continue;
    if (txb->Status == 0) txb->Status = result;
    // As for a doublet: a run that a stopped list never dispatched wrote nothing.
    if (WroteSomething(txb)) FailStop(list->Pcb, txb);
  }
  ShopUnlockPool(list->Pcb);
}

const ShopDispatchCallback txnShopDispatch[SHOP_TYPE_COUNT] = {
    nullptr, txnRunDispatch, nullptr, nullptr, txnPartDispatch, nullptr, nullptr, nullptr};
const ShopDoneCallback txnShopDone[SHOP_TYPE_COUNT] = {
    nullptr, txnRunDone, nullptr, nullptr, txnPartDone, nullptr, nullptr, nullptr};

void txnTxbListDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status) {
  mapTxbAdvanceTxHard(list->Pcb, irp, static_cast<Txb*>(data),
                      NT_SUCCESS(status) ? 0 : ULONG(status));
}

// Retires transactions strictly in sequence order. A transaction that failed is retired like any
// other (the ones after it must not wait for ever), but the proven sequence stops below it: no
// later block's distance may claim that it reached the disk. A failed transaction none of whose
// writes was ever dispatched left nothing on disk: claiming it is as claiming its rollback, so the
// proven sequence passes it (else one failure for want of memory would leave every later
// transaction unprovable for the rest of the bind, and a complete one whose table parts are later
// overwritten would read back as incomplete). One that did write something stops the pool's
// metadata (see txn.h: fail-stop) as soon as its failure is known. One thread at a time retires, so
// continuations run one after another in sequence order even when completions race.
namespace {

// The pool whose transactions this thread is retiring, and whether it was freed meanwhile (from
// inside a continuation). Nested retirements of other pools save and restore them.
thread_local QLCB* tRetiringPool = nullptr;
thread_local bool tRetiringPoolFreed = false;

}  // namespace

void txnPoolRetireBarrier(QLCB* pcb) {
  if (tRetiringPool == pcb) {
    tRetiringPoolFreed = true;
    return;
  }
  for (;;) {
    ShopLockPool(pcb);
    const bool retiring = pcb->TxRetiring != 0;
    QlPoolExtension* pool = ShopPoolOf(pcb);
    QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
    if (!retiring) return;
    // The retiring thread only has to take the lock once more and leave.
    std::this_thread::yield();
  }
}

void mapTxbAdvanceTxHard(QLCB* pcb, PIRP, Txb* txb, ULONG status) {
  if (txb->Sequence == 0) {
    // Never stamped: it wrote nothing and holds no place in the order.
    if (status != 0 && txb->Status == 0) txb->Status = status;
    CallAndFree(txb);
    return;
  }
  ShopLockPool(pcb);
  EnsureQueue(pcb);
  if (status != 0 && txb->Status == 0) txb->Status = status;
  if ((txb->Status != 0 || (txb->Flags & TXB_FLAG_UNPROVEN)) && WroteSomething(txb)) FailStop(pcb, txb);
  if (txb->Sequence <= pcb->LastCommittedTxSeq || txb->Sequence > pcb->LastAssignedTxSeq) {
    ShopUnlockPool(pcb);
    zhk::kernel::BugCheck("transaction completed twice or never stamped for this pool");
  }
  // Pending queue, ascending by sequence.
  PLIST_ENTRY at = pcb->TxQueue.Flink;
  while (at != &pcb->TxQueue && CONTAINING_RECORD(at, Txb, Header.Links)->Sequence < txb->Sequence)
    at = at->Flink;
  InsertTailList(at, &txb->Header.Links);  // before `at`
  if (pcb->TxRetiring) {
    ShopUnlockPool(pcb);
    return;
  }
  pcb->TxRetiring = 1;
  for (;;) {
    if (IsListEmpty(&pcb->TxQueue)) break;
    Txb* next = CONTAINING_RECORD(pcb->TxQueue.Flink, Txb, Header.Links);
    if (next->Sequence != pcb->LastCommittedTxSeq + 1) break;
    RemoveEntryList(&next->Header.Links);
    InitializeListHead(&next->Header.Links);
    pcb->LastCommittedTxSeq = next->Sequence;
    const bool whole = next->Status == 0 && !(next->Flags & TXB_FLAG_UNPROVEN);
    const bool nothing_written = next->Status != 0 && !WroteSomething(next);
    if ((whole || nothing_written) && pcb->ProvenTxSeq + 1 == next->Sequence) {
      __atomic_store_n(&pcb->ProvenTxSeq, next->Sequence, __ATOMIC_RELEASE);
    }
    ShopUnlockPool(pcb);
    QLCB* const outer_pool = tRetiringPool;
    const bool outer_freed = tRetiringPoolFreed;
    tRetiringPool = pcb;
    tRetiringPoolFreed = false;
    CallAndFree(next);
    const bool freed = tRetiringPoolFreed;
    tRetiringPool = outer_pool;
    tRetiringPoolFreed = outer_freed;
    // The continuation freed the pool (its last transaction): nothing of it may be touched.
    if (freed) return;
    ShopLockPool(pcb);
  }
  pcb->TxRetiring = 0;
  ShopUnlockPool(pcb);
}
