// Metadata transactions: writing them in order, and finding out at bind which of them stand.
//
// Writing. A change to the pool's maps is made in memory, then stamped with the pool's next
// transaction sequence (mapTxbStamp) and its blocks are written as doublets through shop lists to
// the home of each block that does not hold its current copy. Every block carries the
// transaction's sequence, its part count (blocks of the transaction; the name and family tables,
// written to every unit, count once) and its distance: sequence - the pool's proven sequence when
// the block goes to the disk (at least the one at stamping). When every write of the transaction has completed, the writer hands its Txb to
// mapTxbAdvanceTxHard (or lets txnTxbListDone do it for a list that carries the whole
// transaction). Transactions complete, and their requesters are resumed, strictly in sequence
// order, whatever order their writes finish in.
//
// Two sequences. The committed sequence (QLCB::LastCommittedTxSeq) is the last transaction that
// has been retired in order; the proven sequence (QLCB::ProvenTxSeq) is the last one up to which
// every transaction has also reached the disk whole. They are equal until a metadata write fails:
// the failed transaction is retired all the same (the ones after it must not wait for ever holding
// their locks), but nothing written later may claim it completed, so distances count from the
// proven sequence, which stays below the failure for as long as the pool stays bound. Once a
// distance would no longer fit its 16 bits, stamping fails with QL_STATUS_TX_DISTANCE.
//
// Fail-stop. Every transaction after such a failure would be written in doubt: a later transaction
// whose parts are overwritten by still later ones (the tables are rewritten whole, alternating
// areas) would read back as incomplete at the next bind and be rolled back although it was
// reported done. So once a transaction fails after issuing a write (a write failed, reached one
// copy of its doublet only, or the writer failed part-way), the pool's metadata stops until the
// pool is bound again: stamping answers QL_STATUS_TRANSFER_FAILED (140) and a transaction stamped
// earlier that has not issued a write yet is refused by mapTxbCheckWritable, so every later change
// unwinds before it writes anything. Reads and writes that need no transaction go on. The next
// bind decides the failed transaction (before or after) and starts with the metadata going again.
// A transaction that failed before issuing any write left nothing on disk and stops nothing.
//
// Reading at bind (a TxnRecovery session). For each kind of block the caller describes the two
// homes of its region on each unit (txnRecoveryRead); every home is read, the doublet rule
// (metablock.h) judges each copy, and every valid copy raises the committed sequence to what it
// proves (sequence - distance). Per block: a copy at or below the committed sequence is settled;
// a newer one is in doubt and its Txrc waits in the in-doubt queue. When every kind has been read,
// txnRecoveryResolve settles the queue: a transaction above the committed sequence stands when all
// of its parts were found (counted over both homes of every block, the tables once); one that does
// not stand is rolled back, and a later complete one does not commit an earlier incomplete one.
// Every block then shows its newest copy whose transaction stands (handed to the kind's copy-in
// routine), or nothing. txnRecoveryRepair writes what was chosen over every home that still holds
// a copy of a transaction that did not stand (a block with nothing left is zeroed, as a home that
// was never written), so that a later bind, or a crash during the repair, finds the same answer.
// txnRecoveryEnd sets both sequences to the larger of the committed and the newest seen.
//
// Locking. The sequences and the pending queue are guarded by the pool spin lock (ShopLockPool);
// continuations and copy-in routines are called with it released. A recovery session belongs to
// the bind that runs it and is not shared.
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/blockio/shop.h"

// ---- Transactions ---------------------------------------------------------------------------------

// Called once a transaction is retired, in sequence order, without the pool spin lock: the user
// value, state and request given to mapTxbSetContinuation and the transaction's status (0, or the
// status of its first failed write).
using TxbContinuation = void (*)(PVOID user_value, ULONG state, PIRP irp, ULONG status);

struct Txb {
  QL_BLOCK_HEADER Header;  // type 125, subtype QL_SUBTYPE_TXB (48); Links: the pending queue
  PIRP Irp;                // the request of the operation
  TxbContinuation Continuation;
  PVOID UserValue;
  PIRP ContinuationIrp;
  ULONG ContinuationState;
  ULONGLONG Sequence;      // 0 until stamped
  ULONGLONG DistanceBase;  // the proven sequence at stamping: the largest distance its blocks carry
  ULONG TotalParts;
  ULONG SegMapParts;
  ULONG RootMapParts;
  ULONG NamFamParts;
  ULONG Status;        // first failure of a write of the transaction (0 none)
  ULONG Flags;         // TXB_FLAG_*
  PVOID FamilyEntry;   // the family the transaction changes, for its writer
  QLCB* Pcb;
  LONG WritesIssued;   // set (atomically) once a write of the transaction has been dispatched
};

// A write of the transaction reached only one copy of its doublet: the copy on disk may not read
// back as valid, so the transaction may be rolled back at the next bind. The proven sequence does
// not pass it, the pool's metadata stops, and its requester is resumed with
// QL_STATUS_TRANSFER_FAILED (the change is not reported done when it may yet be lost).
constexpr ULONG TXB_FLAG_UNPROVEN = 0x01;

// A zeroed Txb for a request of the pool: 0, or QL_STATUS_NO_MEMORY with *slot nullptr.
ULONG mapTxbAlloc(Txb** slot, PIRP irp, QLCB* pcb);
// Frees the Txb in *slot (nullptr is ignored) and clears the slot.
void mapTxbDealloc(Txb** slot);
void mapTxbSetContinuation(Txb* txb, TxbContinuation routine, PVOID user_value, ULONG state,
                           PIRP irp);

// Sets up the transaction layer's fields of a pool control block: both sequences at `committed`
// (0 for a new pool), the queue empty, the metadata going. The pool layer calls it when it makes
// the QLCB (for every creation and bind).
void txnPoolInit(QLCB* pcb, ULONGLONG committed);
// The pool's sequences (under the pool spin lock, taken here).
ULONGLONG txnCommittedSequence(QLCB* pcb);
ULONGLONG txnProvenSequence(QLCB* pcb);
// Transactions stamped and not yet retired.
ULONG txnPendingCount(QLCB* pcb);

// Stamps the transaction with the next sequence of the pool and its part counts (total = the
// sum). 0; QL_STATUS_TRANSFER_FAILED (140) when the pool's metadata is stopped by a failed
// transaction; QL_STATUS_TX_DISTANCE when the proven sequence lags the new sequence by more than
// 65,535. Nothing is changed on a refusal. Takes the pool spin lock.
ULONG mapTxbStamp(Txb* txb, ULONG segmap_parts, ULONG root_parts, ULONG namfam_parts);
// For a writer whose transaction was stamped well before its writes (it waits for locks in
// between): call it once every lock that guards the transaction's blocks is held, before the first
// write. 0, or QL_STATUS_TRANSFER_FAILED when the pool's metadata has stopped and the transaction
// has not issued a write yet (it must then be unwound and handed to mapTxbAdvanceTxHard without
// writing). nullptr answers 0. Takes the pool spin lock.
ULONG mapTxbCheckWritable(const Txb* txb);
// True once a failed transaction has stopped the pool's metadata (until the next bind).
bool txnFailStopped(QLCB* pcb);
// Called before a pool control block is freed: a thread retiring the pool's transactions takes the
// pool's lock once more after each continuation it calls, and a continuation may be what leads to
// the pool being freed. On another thread this waits until the retiring thread has let go of the
// pool; on the retiring thread itself (the pool freed from inside a continuation) it tells that
// thread to touch the pool no more.
void txnPoolRetireBarrier(QLCB* pcb);
// Writes the transaction header (magic, distance, parts, sequence, UID) into a 512-byte block.
void mapTxbFillHeader(const Txb* txb, PUCHAR block, ULONG magic, const UCHAR uid[16]);

// One block write of a transaction. The writer owns it until the write's done callback has run.
struct TxnPart {
  Txb* Transaction;
  UCHAR Block[META_BLOCK_BYTES];  // the block, its header filled by txnInsertPart
  ULONG Status;                   // of the write, once done
  PVOID UserValue;                // the writer's
};

// Fills the part's header for `magic` and `uid` and inserts its doublet write (1,024 bytes at
// `sector` of `unit`, both halves the block) as entry `index` of `list`. The list must have been
// created with txnShopDispatch / txnShopDone (or routines that call txnPartDispatch /
// txnPartDone) for SHOP_META_WRITE. Same rules as shoplistInsert.
void txnInsertPart(SHOPLIST* list, ULONG index, LONG pred1, LONG pred2,
                   QlUnitFilterExtension* unit, ULONG sector, TxnPart* part, ULONG magic,
                   const UCHAR uid[16]);
// The write's dispatch (copies the block into both halves) and done (records a failure in the
// part and in its Txb) work; the shop-list callbacks below call them.
void txnPartDispatch(SHOPLIST* list, SHOP_ENTRY* entry, PVOID data, PIRP irp);
void txnPartDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID buffer, NTSTATUS status, PIRP irp);
// Callback tables for a list that carries transaction parts (index by entry type).
extern const ShopDispatchCallback txnShopDispatch[SHOP_TYPE_COUNT];
extern const ShopDoneCallback txnShopDone[SHOP_TYPE_COUNT];
// A list callback for a list that carries one whole transaction (callback data: its Txb): hands
// the Txb to mapTxbAdvanceTxHard with the list's status. The list must be kept or deleted by its
// creator as usual.
void txnTxbListDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);

// Parts of one transaction whose homes follow each other on one unit (each doublet's first sector
// two after the previous one's), written in one transfer: a doublet is still whole or torn on its
// own, so at bind each part reads back as it would after a write of its own. The writer owns the
// run, and the parts it names, until the write's done callback has run.
struct TxnPartRun {
  ULONG Count;
  ULONG AllocSize;
  TxnPart** Parts;  // Count of them, in the order of their homes
  PUCHAR Buffer;    // Count doublets, filled from the parts when the write goes out
  MDL Mdl;          // describes Buffer
};
// A run for `count` parts (at least 2): 0, or QL_STATUS_NO_MEMORY with *run nullptr.
ULONG txnPartRunAlloc(ULONG count, TxnPartRun** run);
// Frees the run in *run (nullptr is ignored) and clears the slot.
void txnPartRunFree(TxnPartRun** run);
// Fills every part's header for `magic` and `uid` and inserts the run's write (Count x 1,024 bytes
// at `sector` of `unit`) as entry `index` of `list`, a plain write (SHOP_WRITE) whose callbacks
// must be txnRunDispatch and txnRunDone. A failed write fails every part, as a failed doublet
// write does (the transaction's failure stops the pool's metadata).
void txnInsertPartRun(SHOPLIST* list, ULONG index, LONG pred1, LONG pred2,
                      QlUnitFilterExtension* unit, ULONG sector, TxnPartRun* run, ULONG magic,
                      const UCHAR uid[16]);
// SHOP_WRITE callbacks of a list that carries runs; they pass over writes without a run (the
// writes of a request's own data).
void txnRunDispatch(SHOPLIST* list, SHOP_ENTRY* entry, PVOID data, PIRP irp);
void txnRunDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID buffer, NTSTATUS status, PIRP irp);

// In-order completion of a transaction whose writes have all completed (status: 0, or the
// failure). When it is the next in sequence it is retired at once with every pending one that
// follows it, each one's continuation called and its Txb freed; otherwise it waits in the pending
// queue. Every stamped Txb must come here exactly once, also when it failed before writing
// anything, or every later transaction waits for it; a Txb never stamped has its continuation
// called at once. Takes the pool spin lock itself; call it without.
void mapTxbAdvanceTxHard(QLCB* pcb, PIRP irp, Txb* txb, ULONG status);

// ---- Recovery at bind -------------------------------------------------------------------------------

// Hands the copy chosen for a block to the layer that owns its kind: the two arguments given for
// the kind, the member, the block's first sector within its region (0, 2, 4, ...: the doublet's
// first sector, not its index), the area the copy was read from (0 A, 1 B; the block's next write
// goes to the other home) and the block (512 bytes), or nullptr when the block is to show nothing
// (never written, or rolled back to nothing; `area` is TXN_AREA_NONE then). After a repair the
// home of `area` still holds the copy handed over, so writing the other home never destroys it.
// 0, or a status that fails the bind.
constexpr ULONG TXN_AREA_NONE = 0xFFFFFFFF;
using TxrCopyIn = ULONG (*)(PVOID arg1, PVOID arg2, PVOID member, ULONG block, ULONG area,
                            const UCHAR* copy);

// Transaction recovery context: one block read at bind.
struct Txrc {
  LIST_ENTRY Links;          // in the in-doubt queue (or a group), or free
  LIST_ENTRY Group;          // when it heads a group: further contexts of the same sequence and kind
  TxrCopyIn CopyIn;
  PVOID CopyInArg1;
  PVOID CopyInArg2;
  PVOID Member;
  ULONG UnitIndex;           // index of the unit in the session's kind
  QlUnitFilterExtension* Unit;
  ULONG HomeSector[2];       // first sector of the block's home in area A and area B
  ULONG Block;               // the block's first sector within its region (0, 2, 4, ...)
  BOOLEAN CountOncePerBlock; // a table block: a part counts once over the units
  ULONG Magic;               // the kind
  ULONG Present;             // bit 0 area A's copy valid, bit 1 area B's
  ULONG Candidate;           // area (0 A, 1 B) of the copy in doubt
  LONG Fallback;             // area of the older copy, -1 none
  LONG Applied;              // area of the copy applied, -1 the block shows nothing, -2 not yet
  ULONG Status;
  UCHAR Copy[2][META_BLOCK_BYTES];  // area A's, area B's
  BOOLEAN AcrossUnits;       // its owner repairs it on every unit (txnRecoveryAddBlock)
};

// One unit's region of the kind being read.
struct TxnRecoveryUnit {
  QlUnitFilterExtension* Unit;
  PVOID Member;            // handed to the copy-in routine
  ULONG RegionStart[2];    // first sector of the region in area A and area B
  ULONG RegionSectors;     // of one region (both halves of every doublet)
};

// A kind of block to read.
struct TxnRecoveryKind {
  MetaExpect Expect;    // Expect.Magic is the kind
  TxrCopyIn CopyIn;
  PVOID CopyInArg1;
  PVOID CopyInArg2;
  // Table kinds ("Namt", "Famt") are written to every unit in one transaction: their parts are
  // counted once per block number, not once per unit.
  BOOLEAN CountOncePerBlock;
  ULONG UnitCount;
  TxnRecoveryUnit Units[MAP_MAX_UNITS];
};

struct TxnRecovery;  // a bind's recovery session

// Called when a step of the session has finished (without the pool spin lock): 0 or the failure
// (a transfer's status, QL_STATUS_NO_MEMORY, or a copy-in routine's status).
using TxnRecoveryDone = void (*)(PVOID context, ULONG status);

// Starts a session for a pool being bound: the committed sequence starts at 0. 0 or
// QL_STATUS_NO_MEMORY.
ULONG txnRecoveryBegin(QLCB* pcb, PIRP irp, TxnRecovery** session);
// Reads every home of `kind` on its units (the description is copied; what its MetaExpect points
// to must stay valid until `done`). Every home of a region is read. Settled blocks go to the
// copy-in routine at once; blocks in doubt wait in the session's queue. `done` follows when the
// reads have finished; a failure there leaves the session to be ended.
void txnRecoveryRead(TxnRecovery* session, const TxnRecoveryKind& kind, TxnRecoveryDone done,
                     PVOID context);
// Raises the session's committed and newest sequences from a valid copy (512 bytes) that the
// caller read itself, whether or not it is added as a block.
void txnRecoveryProve(TxnRecovery* session, const UCHAR* copy);
// Adds one block whose valid copies the caller read itself (copy_a / copy_b: area A's and area B's,
// nullptr when that copy is not valid; both are proven as txnRecoveryProve does). `kind` gives the
// copy-in routine, its arguments, the magic and whether parts count once per block; the unit is
// kind.Units[unit_index]. The block is decided as a read one is (settled at once, or in doubt until
// the resolve), but a block rolled back is not rewritten by txnRecoveryRepair: its owner repairs
// it on every unit (the name and family tables, whose set is chosen from one unit). 0 or
// QL_STATUS_NO_MEMORY, or a copy-in failure.
ULONG txnRecoveryAddBlock(TxnRecovery* session, const TxnRecoveryKind& kind, ULONG unit_index,
                          ULONG block, const UCHAR* copy_a, const UCHAR* copy_b);
// Decides every transaction in doubt and hands the chosen copy of every block in doubt to its
// copy-in routine (synchronous). 0, or the first copy-in failure.
ULONG txnRecoveryResolve(TxnRecovery* session);
// Writes the chosen copy (or zeros, when the block keeps nothing) over every home that holds a copy
// of a transaction that did not stand; `done` follows.
void txnRecoveryRepair(TxnRecovery* session, TxnRecoveryDone done, PVOID context);
// The session's committed sequence so far.
ULONGLONG txnRecoveryCommitted(const TxnRecovery* session);
// Blocks rolled back by the resolve (whose newer copy's transaction did not stand).
ULONG txnRecoveryRolledBack(const TxnRecovery* session);
// Ends the session: on success (status 0) both of the pool's sequences (and the proven one)
// become the larger of the committed and the newest sequence seen; the queue and every context
// are freed. nullptr is ignored.
void txnRecoveryEnd(TxnRecovery* session, ULONG status);

// ---- The steps, for the layers that drive them themselves ------------------------------------------

// The in-doubt queue: groups of contexts of one (sequence, kind), ascending by sequence.
struct TxrQueue {
  LIST_ENTRY Groups;
};
void txrQueueInit(TxrQueue* queue);

// A context (zeroed, Applied -2, Fallback -1): 0 or QL_STATUS_NO_MEMORY.
ULONG txrContextAllocInit(Txrc** context);
void txrContextDealloc(Txrc* context);
// Puts a valid copy (512 bytes) of `area` into the slot's context, making it when the slot is
// empty (`block`: the doublet's first sector within its region, as TxrCopyIn receives it): 0 or
// QL_STATUS_NO_MEMORY.
ULONG txrAddBlockToTxrc(Txrc** slot, TxrCopyIn copy_in, PVOID arg1, PVOID arg2, PVOID member,
                        ULONG unit_index, ULONG area, ULONG block, const UCHAR* copy);
// Raises *committed to sequence - distance when that is higher (a copy's proof).
void txrAdvanceTxHard(ULONGLONG* committed, ULONGLONG sequence, ULONG distance);
// Decides the contexts of `count` slots (each slot is cleared): a block with no copy above
// `committed` gets its newer copy applied and its context freed; one in doubt goes to the queue.
// Then applies the groups at the front of the queue that `committed` now covers. 0 or the first
// copy-in failure.
ULONG txrContextProcess(Txrc** slots, ULONG count, ULONGLONG committed, TxrQueue* queue);
// Adds a context in doubt to its group (its candidate's sequence and kind), or as a new group in
// order.
void txrQueueAddTo(TxrQueue* queue, Txrc* context);
// Applies (and frees) the groups at the front whose sequence is at or below `committed`.
ULONG txrQueueFreshen(TxrQueue* queue, ULONGLONG committed);
// The candidate's sequence of a context.
ULONGLONG txrCandidateSequence(const Txrc* context);
