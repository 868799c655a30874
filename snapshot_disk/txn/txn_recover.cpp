// Recovery of metadata transactions at bind: reading both homes of every block, the in-doubt
// queue, deciding which transactions stand, and rolling back the rest on disk.
//
// A bind reads kind after kind. Each batch reads both homes of up to eight blocks of one unit in
// one shop list; when the list is done the batch's copies are judged by the doublet rule, every
// valid copy raises the committed sequence to what it proves, and each block is either settled
// (no copy above the committed sequence: its newer copy goes to the kind's copy-in routine) or
// queued in doubt. The resolve then counts the parts of every transaction above the committed
// sequence over every valid copy in doubt, lets the complete ones stand, and gives each block in
// doubt its newest standing copy, or nothing. The repair writes that choice over every home that
// still holds a copy of a transaction that did not stand, so that the disk says what memory says
// even if the bind is cut short and repeated.
#include <cstring>

#include "snapshot_disk/space/indexer.h"
#include "snapshot_disk/txn/txn.h"

namespace {

constexpr ULONG kBatchBlocks = 8;
constexpr ULONG kBatchEntries = 2 * kBatchBlocks;
constexpr ULONG kRepairInFlight = 8;

constexpr LONG kNotApplied = -2;
constexpr LONG kNothing = -1;

}  // namespace

struct TxnRecovery {
  QLCB* Pcb;
  PIRP Irp;
  ULONGLONG Committed;  // highest sequence proven by any valid copy so far
  ULONGLONG Newest;     // newest sequence of any valid copy
  ULONG RolledBack;
  TxrQueue Queue;            // contexts in doubt
  LIST_ENTRY RepairQueue;    // contexts whose homes the repair overwrites (Txrc::Links)
  SHOPLIST* List;            // of the read or repair in progress
  ULONG Status;
  TxnRecoveryDone Done;
  PVOID DoneContext;
  // The read in progress.
  TxnRecoveryKind Kind;
  ULONG UnitCursor;
  ULONG SectorCursor;  // next block's first sector within the unit's region
  ULONG BatchBlocks;
  ULONG BatchUnit;
  ULONG BatchFirstSector;
  ULONG ReadBytes[kBatchEntries];
  UCHAR Reads[kBatchEntries][META_DOUBLET_BYTES];
};

namespace {

// ---- Contexts and copies ----------------------------------------------------------------------------

ULONGLONG CopySequence(const Txrc* c, ULONG area) { return metaGetHeader(c->Copy[area]).Sequence; }
ULONG CopyParts(const Txrc* c, ULONG area) { return metaTxParts(metaGetHeader(c->Copy[area])); }
bool Present(const Txrc* c, ULONG area) { return (c->Present >> area) & 1; }

// The newer present copy: B when B's sequence is at least A's.
ULONG NewerArea(const Txrc* c) {
  if (!Present(c, 0)) return 1;
  if (!Present(c, 1)) return 0;
  return CopySequence(c, 0) > CopySequence(c, 1) ? 0 : 1;
}

ULONG Apply(Txrc* c, LONG area) {
  c->Applied = area;
  const UCHAR* copy = area >= 0 ? c->Copy[area] : nullptr;
  const ULONG from = area >= 0 ? ULONG(area) : TXN_AREA_NONE;
  c->Status = c->CopyIn != nullptr
                  ? c->CopyIn(c->CopyInArg1, c->CopyInArg2, c->Member, c->Block, from, copy)
                  : 0;
  return c->Status;
}

// Every context of the queue, group by group: fn(context) for each; stops when fn answers false.
template <typename F>
void ForEachContext(TxrQueue* queue, F fn) {
  for (PLIST_ENTRY g = queue->Groups.Flink; g != &queue->Groups;) {
    PLIST_ENTRY next_group = g->Flink;
    Txrc* head = CONTAINING_RECORD(g, Txrc, Links);
    for (PLIST_ENTRY m = head->Group.Flink; m != &head->Group;) {
      PLIST_ENTRY next = m->Flink;
      if (!fn(CONTAINING_RECORD(m, Txrc, Links))) return;
      m = next;
    }
    if (!fn(head)) return;
    g = next_group;
  }
}

// Applies the candidate copy of every context of a group and frees them: 0 or the first
// copy-in failure (the group stays whole in the queue then).
ULONG DoParts(Txrc* head) {
  ULONG status = Apply(head, LONG(head->Candidate));
  for (PLIST_ENTRY m = head->Group.Flink; status == 0 && m != &head->Group; m = m->Flink) {
    Txrc* c = CONTAINING_RECORD(m, Txrc, Links);
    status = Apply(c, LONG(c->Candidate));
  }
  if (status != 0) return status;
  RemoveEntryList(&head->Links);
  while (!IsListEmpty(&head->Group)) {
    PLIST_ENTRY m = RemoveHeadList(&head->Group);
    txrContextDealloc(CONTAINING_RECORD(m, Txrc, Links));
  }
  txrContextDealloc(head);
  return 0;
}

void FreeContextList(PLIST_ENTRY list) {
  while (!IsListEmpty(list)) {
    Txrc* c = CONTAINING_RECORD(RemoveHeadList(list), Txrc, Links);
    while (!IsListEmpty(&c->Group)) {
      txrContextDealloc(CONTAINING_RECORD(RemoveHeadList(&c->Group), Txrc, Links));
    }
    txrContextDealloc(c);
  }
}

// ---- Reading ----------------------------------------------------------------------------------------

void ReadBatchDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);

void ReadDone(SHOPLIST*, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP irp) {
  auto* s = static_cast<TxnRecovery*>(entry->Data);
  ULONG index = ULONG(entry->Index);
  ULONG length = 0;
  PUCHAR data = NT_SUCCESS(status) ? ShopRequestData(irp, &length) : nullptr;
  if (data == nullptr) length = 0;
  if (length > META_DOUBLET_BYTES) length = META_DOUBLET_BYTES;
  if (length != 0) std::memcpy(s->Reads[index], data, length);
  s->ReadBytes[index] = length;
}

const ShopDoneCallback kReadDone[SHOP_TYPE_COUNT] = {nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, ReadDone, nullptr, nullptr};

// Inserts the reads of the next batch into the (set up) list: false when every region is read.
bool FillBatch(TxnRecovery* s) {
  const TxnRecoveryKind& k = s->Kind;
  while (s->UnitCursor < k.UnitCount &&
         s->SectorCursor + 2 > k.Units[s->UnitCursor].RegionSectors) {
    ++s->UnitCursor;
    s->SectorCursor = 0;
  }
  if (s->UnitCursor >= k.UnitCount) return false;
  const TxnRecoveryUnit& u = k.Units[s->UnitCursor];
  s->BatchUnit = s->UnitCursor;
  s->BatchFirstSector = s->SectorCursor;
  s->BatchBlocks = 0;
  while (s->BatchBlocks < kBatchBlocks && s->SectorCursor + 2 <= u.RegionSectors) {
    ULONG i = s->BatchBlocks++;
    for (ULONG area = 0; area < 2; ++area) {
      s->ReadBytes[2 * i + area] = 0;
      shoplistInsert(s->List, 2 * i + area, SHOP_META_READ, -1, -1, nullptr, 0,
                     u.RegionStart[area] + s->SectorCursor, META_DOUBLET_BYTES, u.Unit, s, nullptr);
    }
    s->SectorCursor += 2;
  }
  return true;
}

void Finish(TxnRecovery* s, ULONG status) {
  if (s->List != nullptr) {
    shoplistDelete(s->List);
    s->List = nullptr;
  }
  TxnRecoveryDone done = s->Done;
  s->Done = nullptr;
  if (done != nullptr) done(s->DoneContext, status);
}

void StartBatch(TxnRecovery* s) {
  SL_NEW_SL_COMMON_SETUP(s->List, nullptr, kBatchEntries, SHOP_CREATE_KEEP, ReadBatchDone, s,
                         nullptr, kReadDone);
  if (!FillBatch(s)) {
    Finish(s, 0);
    return;
  }
  ShopLockPool(s->Pcb);
  shoplistDispatch(s->List, 0, nullptr);
  ShopUnlockPool(s->Pcb);
}

// Judges the batch's copies and decides its blocks.
ULONG ProcessBatch(TxnRecovery* s) {
  const TxnRecoveryKind& k = s->Kind;
  const TxnRecoveryUnit& u = k.Units[s->BatchUnit];
  Txrc* slots[kBatchBlocks] = {};
  ULONG status = 0;
  for (ULONG i = 0; i < s->BatchBlocks && status == 0; ++i) {
    ULONG block = s->BatchFirstSector + 2 * i;
    for (ULONG area = 0; area < 2 && status == 0; ++area) {
      PUCHAR buffer = s->Reads[2 * i + area];
      if (metaCheckDoubletBuffer(buffer, s->ReadBytes[2 * i + area], k.Expect) != META_VALID) continue;
      META_TX_HEADER h = metaGetHeader(buffer);
      if (h.Sequence > s->Newest) s->Newest = h.Sequence;
      txrAdvanceTxHard(&s->Committed, h.Sequence, h.Distance);
      status = txrAddBlockToTxrc(&slots[i], k.CopyIn, k.CopyInArg1, k.CopyInArg2, u.Member,
                                 s->BatchUnit, area, block, buffer);
    }
    if (Txrc* c = slots[i]) {
      c->Unit = u.Unit;
      c->HomeSector[0] = u.RegionStart[0] + block;
      c->HomeSector[1] = u.RegionStart[1] + block;
      c->Magic = k.Expect.Magic;
      c->CountOncePerBlock = k.CountOncePerBlock;
    }
  }
  if (status != 0) {
    for (Txrc* c : slots) txrContextDealloc(c);
    return status;
  }
  return txrContextProcess(slots, s->BatchBlocks, s->Committed, &s->Queue);
}

void ReadBatchDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* s = static_cast<TxnRecovery*>(data);
  if (!NT_SUCCESS(status)) {
    Finish(s, ULONG(status));
    return;
  }
  ULONG result = ProcessBatch(s);
  if (result != 0) {
    Finish(s, result);
    return;
  }
  StartBatch(s);
}

// ---- Resolving ----------------------------------------------------------------------------------------

// Parts of transaction `seq` found among the copies in doubt: one per block (per block number
// alone for table kinds) and sequence, whichever home holds it.
ULONG FoundParts(TxrQueue* queue, ULONGLONG seq) {
  ULONG found = 0;
  // Each copy counts unless an earlier copy (in walk order) is the same part.
  ForEachContext(queue, [&](Txrc* c) {
    for (ULONG area = 0; area < 2; ++area) {
      if (!Present(c, area) || CopySequence(c, area) != seq) continue;
      if (area == 1 && Present(c, 0) && CopySequence(c, 0) == seq) continue;
      bool seen = false;
      ForEachContext(queue, [&](Txrc* d) {
        if (d == c) return false;  // only those walked before c
        bool holds = (Present(d, 0) && CopySequence(d, 0) == seq) ||
                     (Present(d, 1) && CopySequence(d, 1) == seq);
        if (holds && d->Magic == c->Magic && d->Block == c->Block &&
            (c->CountOncePerBlock || d->UnitIndex == c->UnitIndex)) {
          seen = true;
          return false;
        }
        return true;
      });
      if (!seen) ++found;
    }
    return true;
  });
  return found;
}

// Whether each sequence in doubt stands: sequences and verdicts of at most `count` transactions.
struct Verdicts {
  ULONGLONG* Sequence;
  BOOLEAN* Stands;
  ULONG Count;
  ULONG Capacity;
};

bool Stands(const Verdicts& v, ULONGLONG committed, ULONGLONG seq) {
  if (seq <= committed) return true;
  for (ULONG i = 0; i < v.Count; ++i) {
    if (v.Sequence[i] == seq) return v.Stands[i];
  }
  return false;
}

}  // namespace

// ---- The in-doubt queue ----------------------------------------------------------------------------------

void txrQueueInit(TxrQueue* queue) { InitializeListHead(&queue->Groups); }

ULONG txrContextAllocInit(Txrc** context) {
  PVOID block = nullptr;
  ULONG status = memAllocFunc(sizeof(Txrc), &block, nullptr);
  if (status != 0) {
    *context = nullptr;
    return status;
  }
  auto* c = static_cast<Txrc*>(block);
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  InitializeListHead(&c->Links);
  InitializeListHead(&c->Group);
  c->Fallback = -1;
  c->Applied = kNotApplied;
  *context = c;
  return 0;
}

void txrContextDealloc(Txrc* context) {
  if (context != nullptr) memDeallocFunc(context, sizeof(Txrc));
}

ULONG txrAddBlockToTxrc(Txrc** slot, TxrCopyIn copy_in, PVOID arg1, PVOID arg2, PVOID member,
                        ULONG unit_index, ULONG area, ULONG block, const UCHAR* copy) {
  if (*slot == nullptr) {
    ULONG status = txrContextAllocInit(slot);
    if (status != 0) return status;
    Txrc* c = *slot;
    c->CopyIn = copy_in;
    c->CopyInArg1 = arg1;
    c->CopyInArg2 = arg2;
    c->Member = member;
    c->UnitIndex = unit_index;
    c->Block = block;
    c->Magic = metaGetHeader(copy).Magic;
  }
  std::memcpy((*slot)->Copy[area & 1], copy, META_BLOCK_BYTES);
  (*slot)->Present |= 1u << (area & 1);
  return 0;
}

void txrAdvanceTxHard(ULONGLONG* committed, ULONGLONG sequence, ULONG distance) {
  // A block whose distance exceeds its sequence proves nothing (the doublet rule rejects it).
  if (distance > sequence) return;
  if (sequence - distance > *committed) *committed = sequence - distance;
}

ULONGLONG txrCandidateSequence(const Txrc* context) {
  return CopySequence(context, context->Candidate);
}

void txrQueueAddTo(TxrQueue* queue, Txrc* context) {
  ULONGLONG seq = txrCandidateSequence(context);
  PLIST_ENTRY g = queue->Groups.Flink;
  for (; g != &queue->Groups; g = g->Flink) {
    Txrc* head = CONTAINING_RECORD(g, Txrc, Links);
    ULONGLONG head_seq = txrCandidateSequence(head);
    if (head_seq == seq && head->Magic == context->Magic) {
      InsertTailList(&head->Group, &context->Links);
      return;
    }
    if (head_seq > seq) break;
  }
  InitializeListHead(&context->Group);
  InsertTailList(g, &context->Links);  // before the first group with a higher sequence
}

ULONG txrQueueFreshen(TxrQueue* queue, ULONGLONG committed) {
  while (!IsListEmpty(&queue->Groups)) {
    Txrc* head = CONTAINING_RECORD(queue->Groups.Flink, Txrc, Links);
    if (txrCandidateSequence(head) > committed) break;
    if (ULONG status = DoParts(head)) return status;
  }
  return 0;
}

ULONG txrContextProcess(Txrc** slots, ULONG count, ULONGLONG committed, TxrQueue* queue) {
  ULONG status = 0;
  for (ULONG i = 0; i < count; ++i) {
    Txrc* c = slots[i];
    slots[i] = nullptr;
    if (c == nullptr) continue;
    if (status != 0) {
      txrContextDealloc(c);
      continue;
    }
    bool above[2] = {Present(c, 0) && CopySequence(c, 0) > committed,
                     Present(c, 1) && CopySequence(c, 1) > committed};
    if (!above[0] && !above[1]) {
      status = Apply(c, LONG(NewerArea(c)));
      txrContextDealloc(c);
      continue;
    }
    // In doubt: the newer copy above the committed sequence is the candidate, the other copy
    // (when there is one) the fallback.
    c->Candidate = above[0] && above[1] ? NewerArea(c) : above[0] ? 0 : 1;
    c->Fallback = Present(c, 1 - c->Candidate) ? LONG(1 - c->Candidate) : -1;
    txrQueueAddTo(queue, c);
  }
  if (status != 0) return status;
  return txrQueueFreshen(queue, committed);
}

// ---- The session ---------------------------------------------------------------------------------------

ULONG txnRecoveryBegin(QLCB* pcb, PIRP irp, TxnRecovery** session) {
  PVOID block = nullptr;
  ULONG status = memAllocFunc(sizeof(TxnRecovery), &block, nullptr);
  if (status != 0) {
    *session = nullptr;
    return status;
  }
  auto* s = static_cast<TxnRecovery*>(block);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->Pcb = pcb;
  s->Irp = irp;
  txrQueueInit(&s->Queue);
  InitializeListHead(&s->RepairQueue);
  *session = s;
  return 0;
}

void txnRecoveryRead(TxnRecovery* s, const TxnRecoveryKind& kind, TxnRecoveryDone done,
                     PVOID context) {
  s->Kind = kind;
  if (s->Kind.UnitCount > MAP_MAX_UNITS) s->Kind.UnitCount = MAP_MAX_UNITS;
  s->UnitCursor = 0;
  s->SectorCursor = 0;
  s->Done = done;
  s->DoneContext = context;
  s->List = shoplistCreate(nullptr, s->Pcb, kBatchEntries, kBatchEntries, SHOP_CREATE_KEEP,
                           ReadBatchDone, s, nullptr, kReadDone);
  if (s->List == nullptr) {
    Finish(s, QL_STATUS_NO_MEMORY);
    return;
  }
  StartBatch(s);
}

void txnRecoveryProve(TxnRecovery* s, const UCHAR* copy) {
  META_TX_HEADER h = metaGetHeader(copy);
  if (h.Sequence > s->Newest) s->Newest = h.Sequence;
  txrAdvanceTxHard(&s->Committed, h.Sequence, h.Distance);
}

ULONG txnRecoveryAddBlock(TxnRecovery* s, const TxnRecoveryKind& kind, ULONG unit_index,
                          ULONG block, const UCHAR* copy_a, const UCHAR* copy_b) {
  if (unit_index >= MAP_MAX_UNITS) return QL_STATUS_BAD_PARAMETER;
  const TxnRecoveryUnit& u = kind.Units[unit_index];
  Txrc* slot = nullptr;
  const UCHAR* copies[2] = {copy_a, copy_b};
  for (ULONG area = 0; area < 2; ++area) {
    if (copies[area] == nullptr) continue;
    txnRecoveryProve(s, copies[area]);
    ULONG status = txrAddBlockToTxrc(&slot, kind.CopyIn, kind.CopyInArg1, kind.CopyInArg2, u.Member,
                                     unit_index, area, block, copies[area]);
    if (status != 0) {
      txrContextDealloc(slot);
      return status;
    }
  }
  if (slot == nullptr) return 0;
  slot->Unit = u.Unit;
  slot->HomeSector[0] = u.RegionStart[0] + block;
  slot->HomeSector[1] = u.RegionStart[1] + block;
  slot->Magic = kind.Expect.Magic;
  slot->CountOncePerBlock = kind.CountOncePerBlock;
  slot->AcrossUnits = TRUE;
  return txrContextProcess(&slot, 1, s->Committed, &s->Queue);
}

ULONG txnRecoveryResolve(TxnRecovery* s) {
  const ULONGLONG committed = s->Committed;
  // The transactions in doubt and their verdicts.
  ULONG copies = 0;
  ForEachContext(&s->Queue, [&](Txrc*) {
    copies += 2;
    return true;
  });
  Verdicts v{};
  ULONG bytes = copies * ULONG(sizeof(ULONGLONG) + sizeof(BOOLEAN)) + 8;
  PVOID block = nullptr;
  if (copies != 0) {
    if (ULONG status = memAllocFunc(bytes, &block, nullptr)) return status;
    v.Sequence = static_cast<ULONGLONG*>(block);
    v.Stands = reinterpret_cast<BOOLEAN*>(v.Sequence + copies);
    v.Capacity = copies;
  }
  ULONGLONG highest_standing = committed;
  ForEachContext(&s->Queue, [&](Txrc* c) {
    for (ULONG area = 0; area < 2; ++area) {
      if (!Present(c, area)) continue;
      ULONGLONG seq = CopySequence(c, area);
      if (seq <= committed) continue;
      bool known = false;
      for (ULONG i = 0; i < v.Count && !known; ++i) known = v.Sequence[i] == seq;
      if (known) continue;
      // A later complete transaction does not make an earlier incomplete one stand: each counts
      // on its own.
      bool stands = FoundParts(&s->Queue, seq) == CopyParts(c, area);
      v.Sequence[v.Count] = seq;
      v.Stands[v.Count] = stands;
      ++v.Count;
      if (stands && seq > highest_standing) highest_standing = seq;
    }
    return true;
  });
  // Every block in doubt shows its newest copy whose transaction stands, or nothing; the homes
  // holding copies that do not stand are rewritten by the repair.
  ULONG status = 0;
  while (status == 0 && !IsListEmpty(&s->Queue.Groups)) {
    Txrc* head = CONTAINING_RECORD(s->Queue.Groups.Flink, Txrc, Links);
    Txrc* c = head;
    if (!IsListEmpty(&head->Group)) {
      c = CONTAINING_RECORD(head->Group.Flink, Txrc, Links);
    }
    LONG chosen = kNothing;
    ULONG newer = NewerArea(c);
    for (ULONG area : {newer, 1 - newer}) {
      if (Present(c, area) && Stands(v, committed, CopySequence(c, area))) {
        chosen = LONG(area);
        break;
      }
    }
    status = Apply(c, chosen);
    if (status != 0) break;
    RemoveEntryList(&c->Links);
    InitializeListHead(&c->Links);
    ULONG rewrite = 0;
    for (ULONG area = 0; area < 2; ++area) {
      if (Present(c, area) && LONG(area) != chosen && !Stands(v, committed, CopySequence(c, area)))
        rewrite |= 1u << area;
    }
    if (rewrite == 0) {
      txrContextDealloc(c);
      continue;
    }
    if (c->AcrossUnits) {
      // Its owner rewrites it on every unit from what the copy-in received.
      ++s->RolledBack;
      txrContextDealloc(c);
      continue;
    }
    // Present now says which homes the repair rewrites.
    c->Present = rewrite;
    ++s->RolledBack;
    InsertTailList(&s->RepairQueue, &c->Links);
  }
  if (block != nullptr) memDeallocFunc(block, bytes);
  if (status == 0 && highest_standing > s->Committed) s->Committed = highest_standing;
  return status;
}

namespace {

void RepairDispatch(SHOPLIST*, SHOP_ENTRY* entry, PVOID data, PIRP irp) {
  auto* c = static_cast<Txrc*>(data);
  ULONG length = 0;
  PUCHAR buffer = ShopRequestData(irp, &length);
  if (buffer == nullptr || length < META_DOUBLET_BYTES) {
    zhk::kernel::BugCheck("transaction repair: the write has no doublet buffer");
  }
  if (c->Applied >= 0) {
    std::memcpy(buffer, c->Copy[c->Applied], META_BLOCK_BYTES);
  } else {
    // Nothing stands: the home is wiped to zero, as a never-written home reads. (A block that keeps
    // its magic with nothing behind it would read as a damaged block, not as an empty place; the
    // scan reads every home of a region, so it needs no magic to go on past it.)
    std::memset(buffer, 0, META_BLOCK_BYTES);
  }
  std::memcpy(buffer + META_BLOCK_BYTES, buffer, META_BLOCK_BYTES);
}

void RepairListDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* s = static_cast<TxnRecovery*>(data);
  if (NT_SUCCESS(status)) FreeContextList(&s->RepairQueue);
  Finish(s, NT_SUCCESS(status) ? 0 : ULONG(status));
}

const ShopDispatchCallback kRepairDispatch[SHOP_TYPE_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, RepairDispatch, nullptr, nullptr, nullptr};

}  // namespace

void txnRecoveryRepair(TxnRecovery* s, TxnRecoveryDone done, PVOID context) {
  s->Done = done;
  s->DoneContext = context;
  ULONG writes = 0;
  for (PLIST_ENTRY l = s->RepairQueue.Flink; l != &s->RepairQueue; l = l->Flink) {
    const Txrc* c = CONTAINING_RECORD(l, Txrc, Links);
    writes += (c->Present & 1) + ((c->Present >> 1) & 1);
  }
  if (writes == 0) {
    Finish(s, 0);
    return;
  }
  s->List = shoplistCreate(nullptr, s->Pcb, writes < SHOP_MIN_CAPACITY ? SHOP_MIN_CAPACITY : writes,
                           kRepairInFlight, SHOP_CREATE_KEEP, RepairListDone, s, kRepairDispatch,
                           nullptr);
  if (s->List == nullptr) {
    Finish(s, QL_STATUS_NO_MEMORY);
    return;
  }
  ULONG index = 0;
  for (PLIST_ENTRY l = s->RepairQueue.Flink; l != &s->RepairQueue; l = l->Flink) {
    Txrc* c = CONTAINING_RECORD(l, Txrc, Links);
    for (ULONG area = 0; area < 2; ++area) {
      if (!(c->Present & (1u << area))) continue;
      shoplistInsert(s->List, index++, SHOP_META_WRITE, -1, -1, nullptr, 0, c->HomeSector[area],
                     META_DOUBLET_BYTES, c->Unit, c, nullptr);
    }
  }
  ShopLockPool(s->Pcb);
  shoplistDispatch(s->List, 0, nullptr);
  ShopUnlockPool(s->Pcb);
}

ULONGLONG txnRecoveryCommitted(const TxnRecovery* s) { return s->Committed; }
ULONG txnRecoveryRolledBack(const TxnRecovery* s) { return s->RolledBack; }

void txnRecoveryEnd(TxnRecovery* s, ULONG status) {
  if (s == nullptr) return;
  if (s->List != nullptr) shoplistDelete(s->List);
  if (status == 0) {
    // A sequence seen on disk is never handed out again, even one that was rolled back.
    ULONGLONG value = s->Committed > s->Newest ? s->Committed : s->Newest;
    QLCB* pcb = s->Pcb;
    ShopLockPool(pcb);
    pcb->LastAssignedTxSeq = value;
    pcb->LastCommittedTxSeq = value;
    pcb->ProvenTxSeq = value;
    pcb->TxRetiring = 0;
    InitializeListHead(&pcb->TxQueue);
    ShopUnlockPool(pcb);
  }
  FreeContextList(&s->Queue.Groups);
  FreeContextList(&s->RepairQueue);
  memDeallocFunc(s, sizeof(TxnRecovery));
}
