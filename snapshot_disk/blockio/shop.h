// Stack slots, shop lists and the pool reserve: how the driver talks to its storage units.
//
// Every transfer to a storage unit goes through a shop list: a small dependency graph of raw
// transfers ("entries") against the units of one pool. An entry reads or writes a run of sectors of
// one unit, or is a step without I/O, and may wait for up to two earlier entries (or, for a
// barrier, a range of them). The list issues every entry whose predecessors are done, keeps at most
// `InFlightLimit` transfers outstanding, splits a transfer into chunks when its buffer is smaller,
// walks the doubled metadata blocks through their read and write state machines (doublet_io.cpp),
// and when every entry is done calls its creator back and, when asked, completes the originating
// request.
//
// Stack slots save a request's parameters while the driver reuses the request (its own transfers,
// or carrying the list's transfers); slots form a per-request stack whose top is in the request's
// QLNT context. A stacklet is a small cache of slots with a limit and a queue of requests waiting
// for one.
//
// Locking. All list state is guarded by the pool spin lock of the list's pool (the pool device's
// QlPoolExtension::SpinLock, taken with ShopLockPool so that the saved IRQL sits beside the lock).
// The list releases it around calls into lower drivers and around every callback; a reference count
// on the list keeps one dispatch from finishing the list while another is inside it. Stacklets are
// guarded by the same lock (their caller holds it).
//
// Recursion. A lower disk may complete a transfer inside the call that sent it. Work that arises on
// a thread that is already inside the shop-list code (a synchronous completion, a dispatch asked
// for from a callback) is queued on that thread, linked through the request or the list itself, and
// run by the outermost shop-list frame once the inner ones have returned: the stack never grows
// with the number of transfers.
//
// The end of a list. When every entry is done the list gives back the pool's buffers, and the
// outermost frame, holding no lock, calls the creator back as the last thing it does with the list
// and its pool: the callback may free the list's pool (its control block, the pool device and its
// extension), except the callback of the pool's reserve list and of a list that completes its
// originating request (the request's stack slot goes back to the pool's stacklet after the
// callback). A list that ends inside shoplistDispatch is finished when the caller releases the pool
// spin lock with ShopUnlockPool.
//
// Memory. Transfers need requests and buffers. Every list carries one request of its own inside its
// allocation, so a list can always make progress one transfer at a time; more requests and buffers
// are allocated while memory lasts. When a buffer cannot be had and nothing else of the list is in
// flight, the list uses its spare buffer, then the pool's reserve buffer (one list at a time), else
// waits in arrival order for the reserve. A request that cannot get a list at all takes the pool's
// reserve list (one owner at a time, others queue in arrival order).
#pragma once

#include <cstddef>

#include "kernel/kernel.h"
#include "snapshot_disk/core/alloc.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_qlcb.h"
#include "snapshot_disk/core/ql_request.h"
#include "snapshot_disk/core/ql_spinlock.h"

struct SHOPLIST;
struct STACKLET;

constexpr UCHAR QL_SUBTYPE_STACK_SLOT = 18;
constexpr UCHAR QL_SUBTYPE_SHOPLIST = 18;
constexpr ULONG QL_STACK_SLOT_TAG = MakeTag('S', 'T', 'S', 'L');

// ---- Stack slots and stacklets
// ----------------------------------------------------------------------

constexpr ULONG STSL_FLAG_LIST_OWN = 0x02;  // the slot belongs to a shop list's own request
constexpr ULONG STSL_FLAG2_UNSAVED = 0x01;  // cleared when the request's parameters are saved

// Stack slot. The first fields are the slot's record; the map engine's per-request fields and the
// shop list's per-transfer fields follow.
struct STSL {
  QL_BLOCK_HEADER Header;  // type 125, subtype QL_SUBTYPE_STACK_SLOT
  STACKLET* Stacklet;      // owning stacklet (nullptr for a list's own request)
  ULONG Tag;               // QL_STACK_SLOT_TAG
  PIRP Irp;                // the request that owns the slot
  ULONG Flags;             // STSL_FLAG_*
  ULONG Flags2;            // STSL_FLAG2_*
  STSL* Previous;          // the previous slot of the same request
  SHOPLIST* ShopList;      // the shop list of the slot's request (or of the transfer it carries)
  ULONG Entry;             // the entry of the transfer the request carries
  ULONG SavedLbn;          // saved first sector (byte offset / 512)
  ULONG Zero1;
  PDEVICE_OBJECT SavedDevice;
  ULONG Zero2;
  ULONG SavedLength;  // saved transfer length
  UCHAR SavedMajor;   // saved major function
  PMDL SavedMdl;      // saved memory descriptor list and its byte offset
  ULONG SavedMdlByteOffset;
  ULONG ChunkBufferSize;  // buffer size of the chunk in flight
  // The map engine's fields of the request (it alone reads and writes them).
  QLCB* Pcb;
  ULONG FamilyNumber;
  ULONG MapFlags;  // bit 0: some segment of this write is shared
  ULONG ContinuationState;
  ULONG ContinuationStatus;
  PVOID Txb;
  // The shop list's fields of the transfer the request carries.
  struct SHOP_BUFFER* Buffer;  // the list buffer the transfer uses, or nullptr
  ULONG ChunkSector;           // first unit sector of the transfer
  ULONG ChunkLength;           // bytes of the transfer
  LONG InHandFor;              // entry a kept request is handed to (-1: none)
  MDL Partial;                 // partial descriptor of the transfer's part of a buffer
};

constexpr ULONG STACKLET_CACHES = 16;  // per-processor spare slots of a stacklet

// One spare slot kept for the requests of the processors whose number modulo STACKLET_CACHES is its
// index, on a cache line of its own.
struct STACKLET_CACHE {
  STSL* Slot;  // exchanged atomically; nullptr when empty
  UCHAR Pad[64 - sizeof(STSL*)];
};

// Stacklet: a cache of stack slots and the queue of requests waiting for one.
struct STACKLET {
  USHORT MaxSlots;  // 50
  USHORT FreeSlots;
  USHORT InUse;
  USHORT PeakInUse;
  USHORT Stalled;
  USHORT PeakStalled;
  LIST_ENTRY StallQueue;  // QLNT::Links of requests waiting for a slot
  LIST_ENTRY FreeList;    // STSL::Header.Links
  LIST_ENTRY InUseList;   // STSL::Header.Links
  // Slots that the stacklet counts in use, on the in-use list, but that no request holds: kept
  // without the pool spin lock by the direct read and write path (StackSlotAllocCached,
  // StackSlotDeallocCached). At most one per cache, so that with every slot taken at least
  // STACKLET_MAX_SLOTS - STACKLET_CACHES requests hold one and their releases serve the stall queue.
  UCHAR CachesBefore[64];
  STACKLET_CACHE Caches[STACKLET_CACHES];
};

constexpr USHORT STACKLET_MAX_SLOTS = 50;
constexpr USHORT STACKLET_KEEP_FREE = 10;  // at most this many slots stay on the free list
constexpr ULONG STACKLET_POOL_SLOTS = 10;  // slots of a pool's stacklet

// Makes a stacklet with `count` free slots: 0, or QL_STATUS_NO_MEMORY with *stacklet nullptr and
// nothing kept. At or below DISPATCH_LEVEL.
ULONG StackletAllocInit(ULONG count, STACKLET** stacklet);
// Frees the free slots and the stacklet (nullptr is ignored).
void StackletFree(STACKLET* stacklet);
// Takes a free slot, or makes one while in use + free < 50, and pushes it on the request's slot
// stack (top in its QLNT) and the in-use list. nullptr when none can be had. Caller holds the pool
// spin lock.
STSL* StackSlotAlloc(STACKLET* stacklet, PIRP irp);
// Appends the request's context to the stall queue (the third argument is not used).
void StackSlotAllocStall(STACKLET* stacklet, PIRP irp, PVOID unused = nullptr);
// Pops the slot off the request's stack; keeps it on the free list while fewer than 10 are free,
// else frees it. Answers the first stalled request (removed from the queue), which the caller gives
// a slot and restarts, or nullptr.
PIRP StackSlotDealloc(STSL* slot, PIRP irp);
// Takes the spare slot of the calling processor's cache for the request, as StackSlotAlloc would
// take a free one, without the pool spin lock; nullptr when the cache is empty (then the caller
// takes one with StackSlotAlloc under the lock).
STSL* StackSlotAllocCached(STACKLET* stacklet, PIRP irp);
// Pops the slot off the request's stack and keeps it as the spare of the calling processor's cache,
// without the pool spin lock, when no request waits for a slot and the cache is empty. False when it
// did not (the slot is untouched then: the caller releases it with StackSlotDealloc under the lock).
bool StackSlotDeallocCached(STSL* slot, PIRP irp);
// Releases the caches' spare slots as StackSlotDealloc would (the stall queue is left alone). Caller
// holds the pool spin lock.
void StackletFlushCaches(STACKLET* stacklet);
// The top slot of a request (nullptr when it has none).
inline STSL* QlTopSlot(PIRP irp) { return static_cast<STSL*>(QlGetIrpContext(irp)->TopSlot); }

// Saves the request's first sector, device, MDL with its byte offset, transfer length and major
// function in the slot and takes the MDL off the request.
void IrpContextSave(STSL* slot, PIRP irp);
// The same for a request that a list made itself; pushes the slot on its stack.
void IrpContextSaveInternal(STSL* slot, PIRP irp);
// Puts back the byte offset (first sector x 512), transfer length and MDL.
void IrpContextRestore(PIRP irp, STSL* slot);
// The request's byte offset / 512.
ULONG QlGetLBN(PIRP irp);
// Stack locations of the requests the driver makes or passes on for a pool: the deepest unit
// stack + 1.
UCHAR getPoolStackSize(PDEVICE_OBJECT pool_device);

// ---- Shop lists
// ------------------------------------------------------------------------------------

enum ShopEntryType : UCHAR {
  SHOP_READ = 0,         // read into the entry's MDL
  SHOP_WRITE = 1,        // write from the entry's MDL
  SHOP_READ_BUFFER = 2,  // read into a buffer of the list
  SHOP_REISSUE = 3,      // write what the preceding read's request carries, shifted
  SHOP_META_WRITE = 4,   // doubled metadata block write
  SHOP_META_READ = 5,    // doubled metadata block read
  SHOP_STEP = 6,         // no I/O: the dispatch callback runs
  SHOP_BARRIER = 7,      // no I/O: waits for a range of earlier entries
  SHOP_TYPE_COUNT = 8,
};
constexpr UCHAR SHOP_OWNS_MDL = 0x80;  // with SHOP_READ / SHOP_WRITE: the entry owns its MDL

// Entry flags.
constexpr UCHAR SHOP_ENTRY_ISSUED = 0x01;       // types 6 and 7
constexpr UCHAR SHOP_ENTRY_PARTIAL = 0x02;      // partly transferred
constexpr UCHAR SHOP_ENTRY_DONE = 0x04;         // set once its done callback has returned
constexpr UCHAR SHOP_ENTRY_INSERTED = 0x08;     // the place holds an entry
constexpr UCHAR SHOP_ENTRY_FIRST_ONLY = 0x10;   // metadata write: only the first copy written
constexpr UCHAR SHOP_ENTRY_SECOND_ONLY = 0x20;  // metadata write: only the second copy written
constexpr UCHAR SHOP_ENTRY_FINISHING = 0x40;    // its done callback is running
constexpr UCHAR SHOP_ENTRY_OWNS_MDL = 0x80;

// List flags.
constexpr UCHAR SHOP_WAIT_RESERVE = 0x01;  // waiting for the pool's reserve buffer
constexpr UCHAR SHOP_STOPPED = 0x02;       // stopped after a failed transfer
constexpr UCHAR SHOP_COMPLETE = 0x04;      // complete the originating request when done
constexpr UCHAR SHOP_KEEP = 0x08;          // keep the list when done (its creator deletes it)
constexpr UCHAR SHOP_RESERVE_LIST = 0x10;  // the pool's reserve list

// Creation flags of shoplistCreate.
constexpr ULONG SHOP_CREATE_COMPLETE = 1;
constexpr ULONG SHOP_CREATE_KEEP = 8;

constexpr ULONG SHOP_MIN_CAPACITY = 10;
constexpr ULONG SHOP_RESERVE_CAPACITY = 46;
constexpr ULONG SHOP_RESERVE_MAP_RECORDS = 9;
constexpr ULONG SHOP_RESERVE_BUFFER_SIZE = 1024;
// Largest list: far above any list the I/O path or the metadata layers build (a 4 GiB request of
// one-sector segments needs about 5 x 2^23 places), and small enough that sizes cannot overflow.
constexpr ULONG SHOP_MAX_CAPACITY = 0x08000000;

// Why the shop lists restart a request that waited: it got a stack slot (StackSlotDealloc handed
// it the one given back), or it became the owner of the pool's reserve list (shoplistCreateStall).
enum ShopRestartReason : ULONG {
  SHOP_RESTART_SLOT_GRANTED = 0,
  SHOP_RESTART_RESERVE_LIST = 1,
};
// Restarts such a request where its creator stalled it, through a work item. The map engine, whose
// requests stall here, hands its routine down before any pool exists.
using ShopRestartRoutine = void (*)(PIRP irp, ShopRestartReason reason);
void shoplistSetRestartRoutine(ShopRestartRoutine restart);

struct SHOP_ENTRY {
  UCHAR Type;
  UCHAR Flags;
  UCHAR MetaState;              // metadata entries: state of the transition table
  UCHAR MetaRetries;            // and its retry counter
  LONG Pred1;                   // first predecessor, -1 none
  LONG Pred2;                   // second predecessor, -1 none
  LONG Index;                   // own index
  PMDL Mdl;                     // data of types 0 and 1
  ULONG StartSector;            // on the unit
  ULONG Length;                 // bytes
  QlUnitFilterExtension* Unit;  // transfers go to Unit->LowerDevice
  PVOID Data;                   // creator arguments
  PVOID Buffer;
  ULONG NextSector;   // progress: next sector to issue
  ULONG BytesDone;    // bytes completed
  ULONG Outstanding;  // transfers of the entry in flight
  PIRP Parked;        // a request kept for the entry's next transfer (it carries the data)
};

using ShopListCallback = void (*)(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);
using ShopDispatchCallback = void (*)(SHOPLIST* list, SHOP_ENTRY* entry, PVOID data, PIRP irp);
using ShopDoneCallback = void (*)(SHOPLIST* list, SHOP_ENTRY* entry, PVOID buffer, NTSTATUS status,
                                  PIRP irp);

// A buffer of a list: header, then the data, described by the embedded MDL.
struct SHOP_BUFFER {
  LIST_ENTRY Link;
  ULONG Size;
  ULONG AllocSize;
  BOOLEAN Reserve;  // the pool's reserve buffer (never freed by a list)
  PUCHAR Data;
  MDL Mdl;
};

// The request a list makes itself: its slot, its context and the request, in one block.
struct SHOP_OWN_REQUEST {
  STSL Slot;
  QLNT Context;
  ULONG BlockSize;  // bytes of the block (0 when it is inside the list's allocation)
  PIRP Irp;
};

struct SHOPLIST {
  QL_BLOCK_HEADER Header;  // type 125, subtype QL_SUBTYPE_SHOPLIST
  UCHAR Flags;             // SHOP_WAIT_RESERVE ...
  ULONG Inserted;          // entries inserted
  ULONG Done;              // entries done
  ULONG InFlight;          // transfers in flight
  ULONG InFlightLimit;
  ULONG Capacity;           // entry places
  LONG Highest;             // highest index inserted, -1 when empty
  LIST_ENTRY RequestQueue;  // QLNT::Links of requests the list may reuse
  SHOP_BUFFER* Spare;       // at most one spare buffer
  NTSTATUS Status;          // 0, or the I/O status of the first failed transfer
  ShopListCallback Callback;
  PVOID CallbackData;
  QLCB* Pcb;
  ShopDispatchCallback DispatchCallbacks[SHOP_TYPE_COUNT];
  ShopDoneCallback DoneCallbacks[SHOP_TYPE_COUNT];
  PVOID MapContext;  // optional context of the map engine, freed with the list
  SHOP_ENTRY* Entries;
  // Bookkeeping of this implementation.
  PIRP Originator;  // the originating request, or nullptr
  LONG References;
  BOOLEAN Dispatched;      // dispatched since it was set up
  BOOLEAN Finishing;       // shoplistDone has started
  BOOLEAN HoldsReserve;    // holds the pool's reserve buffer
  BOOLEAN ReserveIdle;     // ... and it is not in use by a transfer
  BOOLEAN OnReserveQueue;  // queued for the reserve buffer
  BOOLEAN OnThreadQueue;   // a deferred dispatch is queued on a thread
  ULONG Cursor;            // no entry below it needs work
  ULONG ParkedCount;       // entries holding a parked request
  STSL* OriginatorSlot;    // the originator's slot holding its saved parameters
  LIST_ENTRY ReserveLink;  // on the pool's reserve-buffer waiters
  LIST_ENTRY ThreadLink;   // on a thread's deferred dispatches
  ULONG AllocSize;
  ULONG AllocatedRequests;  // requests allocated beyond the own one, still existing
  SHOP_OWN_REQUEST* Own;    // the list's own request (inside the allocation)
};

// Creates a list: capacity at least 10 entry places; creation flags SHOP_CREATE_COMPLETE and
// SHOP_CREATE_KEEP; the callback runs once when all entries are done, without any lock, and may
// free the pool (and, when the list is kept, delete the list first) unless the list was created
// with SHOP_CREATE_COMPLETE and an originating request; `dispatch_callbacks` and
// `done_callbacks` (8 each, or nullptr) are called per entry type. With an originating request its
// parameters are saved in its top slot (which it must have) and it may carry transfers. nullptr
// when memory is short. At or below DISPATCH_LEVEL, without the pool spin lock.
SHOPLIST* shoplistCreate(PIRP originator, QLCB* pcb, ULONG capacity, ULONG in_flight_limit,
                         ULONG flags, ShopListCallback callback, PVOID callback_data,
                         const ShopDispatchCallback* dispatch_callbacks,
                         const ShopDoneCallback* done_callbacks);
// As shoplistCreate, with a map context of (capacity - 3) / 5 records. When no list can be had the
// request takes the pool's reserve list when it is free (it becomes the owner; check the capacity),
// else it is queued for the reserve list and the answer is nullptr: the request is restarted
// (SHOP_RESTART_RESERVE_LIST) with the reserve list in its top slot once the list is handed to it.
SHOPLIST* shoplistCreateStall(PIRP irp, QLCB* pcb, ULONG capacity, ULONG in_flight_limit,
                              ULONG flags, ShopListCallback callback, PVOID callback_data,
                              const ShopDispatchCallback* dispatch_callbacks,
                              const ShopDoneCallback* done_callbacks, PVOID unused = nullptr);
// Sets a list up again (a kept list, or the reserve list for its new owner): no entries, status 0,
// the given request, limit, flags, callbacks. The list must not be in use.
void SL_NEW_SL_COMMON_SETUP(SHOPLIST* list, PIRP originator, ULONG in_flight_limit, ULONG flags,
                            ShopListCallback callback, PVOID callback_data,
                            const ShopDispatchCallback* dispatch_callbacks,
                            const ShopDoneCallback* done_callbacks);
// Fills entry `index`. `type` 0x80 / 0x81: type 0 / 1 owning its MDL. `meta_state`: the low byte
// is the metadata state, the high byte its retry counter. Before the list is dispatched, or with
// the pool spin lock held. An index beyond the capacity is a bug check.
void shoplistInsert(SHOPLIST* list, ULONG index, UCHAR type, LONG pred1, LONG pred2, PMDL mdl,
                    USHORT meta_state, ULONG start_sector, ULONG length,
                    QlUnitFilterExtension* unit, PVOID data, PVOID buffer);
// Issues what can be issued, starting at `entry`; `irp` is a request in hand or nullptr. Called
// and returns with the pool spin lock held (ShopLockPool), which it releases meanwhile; the caller
// releases it with ShopUnlockPool, which finishes the lists that ended inside the call (their
// callbacks run then: the caller must not touch the pool after it).
void shoplistDispatch(SHOPLIST* list, ULONG entry, PIRP irp);
// Completion routine of every transfer; always STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS ntshoplistEntryPost(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// The completion work of one transfer (the pool-bind thread calls it for deferred ones).
void shoplistEntryPost(PIRP irp);
// Stops a dispatched list from a done callback (without the pool spin lock): no entry not yet
// issued is issued any more, and the list ends with `status` (a failure) once the transfers in
// flight are back, as after a failed transfer.
void shoplistStop(SHOPLIST* list, NTSTATUS status);
// Frees a list and its map context; the pool's reserve list goes to the next waiting request
// instead. Without the pool spin lock. A kept list that has ended no longer needs its pool.
void shoplistDelete(SHOPLIST* list);
// Moves to the next stack location and calls the unit's lower device.
NTSTATUS RawTransfer(PIRP irp);

// The completion work of one transfer as its own outermost frame (shoplistEntryPost calls it).
void ShopRunEntryPost(PIRP irp);

// The data a transfer request carries (for dispatch and done callbacks), or nullptr.
PUCHAR ShopRequestData(PIRP irp, ULONG* length);

// Map contexts: the map engine registers how they are made and freed (records -> context).
using ShopMapContextAlloc = PVOID (*)(ULONG records);
using ShopMapContextFree = void (*)(PVOID context);
void shoplistSetMapContextRoutines(ShopMapContextAlloc alloc, ShopMapContextFree free);

// ---- The pool's part
// ----------------------------------------------------------------------------------

// Makes the pool's stacklet (10 slots), reserve buffer (1,024 bytes) and reserve list (46 entries,
// map context of 9 records) and records the pool device: 0 or QL_STATUS_NO_MEMORY (nothing kept).
ULONG ShopPoolAllocate(QLCB* pcb, PDEVICE_OBJECT pool_device);
void ShopPoolFree(QLCB* pcb);

inline QlPoolExtension* ShopPoolOf(const QLCB* pcb) {
  return static_cast<QlPoolExtension*>(pcb->PoolDevice->DeviceExtension);
}
// The pool spin lock, with its saved IRQL kept beside it.
inline void ShopLockPool(QLCB* pcb) {
  QlPoolExtension* pool = ShopPoolOf(pcb);
  QlAcquireSpinLock(&pool->SpinLock, &pool->SavedIrql);
}
// Finishes the lists that ended on this thread when it is not inside the shop-list code (they call
// their creators back). Without any pool spin lock.
void ShopRunEndedLists();
// Releases the pool spin lock, then finishes what a shoplistDispatch under it ended: the pool may
// be gone on return.
inline void ShopUnlockPool(QLCB* pcb) {
  QlPoolExtension* pool = ShopPoolOf(pcb);
  QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
  ShopRunEndedLists();
}

// ---- Metadata doublets (doublet_io.cpp)
// ------------------------------------------------------------

constexpr UCHAR SHOP_NO_TRANSITION = 127;
extern const UCHAR abMetaReadTransitions[10][3];
extern const UCHAR abMetaWriteTransitions[9][3];
constexpr UCHAR SHOP_META_MAX_RETRY = 16;  // a retry is taken while the counter is at most this
