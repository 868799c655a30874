// Shop lists: dependent raw transfers to the units of a pool (see shop.h).
//
// Life of a transfer: shoplistDispatch picks an entry that can go (ShopCanDispatch), takes a
// request and, where the entry needs one, a buffer; fills the request's next stack location for the
// unit's lower device and sends it. ntshoplistEntryPost gets it back, and shoplistEntryPost books
// the result: bytes done, a failure that stops the list, the next metadata state; then the request
// and buffer go back to the list (or stay with the entry that continues with them) and the list is
// dispatched again. When the last reference is dropped with every entry done, ShopEnd frees the
// list's requests and buffers, and the outermost frame of the thread, holding no lock, restores
// the originating request, calls the creator and completes the request (ShopFinish).
#include <algorithm>
#include <cstring>

#include "snapshot_disk/blockio/doublet_io.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/core/status_map.h"
#include "kernel/ke.h"

namespace {

constexpr SIZE_T Round16(SIZE_T n) { return (n + 15) & ~SIZE_T(15); }

ShopMapContextAlloc g_map_alloc = nullptr;
ShopMapContextFree g_map_free = nullptr;
ShopRestartRoutine g_restart = nullptr;

// Restarts a request that waited here (shop.h).
void Restart(PIRP irp, ShopRestartReason reason) {
  if (g_restart == nullptr) zhk::kernel::BugCheck("shop list: no restart routine");
  g_restart(irp, reason);
}

// ---- Per-thread frames
// --------------------------------------------------------------------------- Work that arises
// inside the shop-list code of a thread (a transfer that completed inside the call that sent it, a
// dispatch asked for by a callback, a list that ended) waits here, linked through the request
// (Tail.Overlay.ListEntry) or the list (ThreadLink), until the outermost frame runs it.
//
// A list that ended is finished (its creator called back, its originating request completed, the
// list deleted) only by the outermost frame, without any lock, as the last thing that touches the
// list: the callback may free the list's pool, so nothing of the pool is used after it. When the
// outermost frame is a shoplistDispatch, whose caller holds the pool spin lock, the finish waits
// for the caller's ShopUnlockPool.

struct ShopThread {
  int depth = 0;
  bool initialized = false;
  LIST_ENTRY irps;
  LIST_ENTRY lists;
  LIST_ENTRY ended;  // lists to finish (ThreadLink)
};
thread_local ShopThread t_shop;

ShopThread& Frame() {
  ShopThread& t = t_shop;
  if (!t.initialized) {
    InitializeListHead(&t.irps);
    InitializeListHead(&t.lists);
    InitializeListHead(&t.ended);
    t.initialized = true;
  }
  return t;
}

bool FrameHasWork(ShopThread& t, bool finishes = true) {
  return !IsListEmpty(&t.irps) || !IsListEmpty(&t.lists) || (finishes && !IsListEmpty(&t.ended));
}

ULONG EntryEnd(const SHOP_ENTRY* e) { return e->StartSector + (e->Length + 511) / 512; }

bool IsNoIo(UCHAR type) { return type == SHOP_STEP || type == SHOP_BARRIER; }
bool IsMeta(UCHAR type) { return type == SHOP_META_READ || type == SHOP_META_WRITE; }
bool NeedsBuffer(UCHAR type) { return type == SHOP_READ_BUFFER || IsMeta(type); }

void PostWork(PIRP irp);
void DispatchLocked(SHOPLIST* list);
void ReleaseRef(SHOPLIST* list);
void ShopFinish(SHOPLIST* list);

// Runs what waits on this thread; the ended lists too when `finishes`. Outermost frame only,
// without any pool spin lock.
void DrainFrame(ShopThread& t, bool finishes = true) {
  for (;;) {
    if (finishes && !IsListEmpty(&t.ended)) {
      ShopFinish(CONTAINING_RECORD(RemoveHeadList(&t.ended), SHOPLIST, ThreadLink));
      continue;
    }
    if (!IsListEmpty(&t.irps)) {
      PIRP irp = CONTAINING_RECORD(RemoveHeadList(&t.irps), IRP, Tail.Overlay.ListEntry);
      PostWork(irp);
      continue;
    }
    if (!IsListEmpty(&t.lists)) {
      SHOPLIST* list = CONTAINING_RECORD(RemoveHeadList(&t.lists), SHOPLIST, ThreadLink);
      QLCB* pcb = list->Pcb;
      ShopLockPool(pcb);
      list->OnThreadQueue = FALSE;
      DispatchLocked(list);
      ReleaseRef(list);  // the reference taken when it was queued
      ShopUnlockPool(pcb);
      continue;
    }
    return;
  }
}

// Asks for a dispatch of `list` by the outermost frame of this thread. Pool spin lock held.
void DeferDispatch(SHOPLIST* list) {
  if (list->OnThreadQueue) return;
  list->OnThreadQueue = TRUE;
  ++list->References;
  InsertTailList(&Frame().lists, &list->ThreadLink);
}

// Runs the waiting work when the caller is the outermost frame. Without any pool spin lock.
void DrainIfOutermost() {
  ShopThread& t = Frame();
  if (t.depth != 0 || !FrameHasWork(t)) return;
  t.depth = 1;
  DrainFrame(t);
  t.depth = 0;
}

// ---- Buffers
// ---------------------------------------------------------------------------------------

SHOP_BUFFER* AllocBuffer(ULONG size) {
  SIZE_T head = Round16(sizeof(SHOP_BUFFER));
  SIZE_T total = head + size;
  if (total > 0xFFFFFFF0u) return nullptr;
  PVOID block = nullptr;
  if (memAllocFunc(ULONG(total), &block, nullptr) != 0) return nullptr;
  auto* buffer = static_cast<SHOP_BUFFER*>(block);
  std::memset(buffer, 0, sizeof *buffer);
  InitializeListHead(&buffer->Link);
  buffer->Size = size;
  buffer->AllocSize = ULONG(total);
  buffer->Data = static_cast<PUCHAR>(block) + head;
  MmInitializeMdl(&buffer->Mdl, buffer->Data, size);
  MmBuildMdlForNonPagedPool(&buffer->Mdl);
  return buffer;
}

void FreeBufferBlock(SHOP_BUFFER* buffer) {
  if (buffer != nullptr) memDeallocFunc(buffer, buffer->AllocSize);
}

// shoplistGrabBuffer. The transfer is already counted in flight. nullptr: none now (the list may
// have been queued for the pool's reserve buffer).
SHOP_BUFFER* GrabBuffer(SHOPLIST* list, SHOP_ENTRY* e) {
  QLCB* pcb = list->Pcb;
  ULONG left = e->Length - (e->NextSector - e->StartSector) * 512;
  // A doublet goes whole; a buffer read goes in chunks of the buffer's size.
  ULONG need = IsMeta(e->Type) ? e->Length : left;
  auto fits = [&](SHOP_BUFFER* b) {
    return b != nullptr && (e->Type == SHOP_READ_BUFFER || b->Size >= need);
  };
  bool only = list->InFlight == 1;
  auto take_held = [&]() -> SHOP_BUFFER* {
    if (fits(list->Spare)) {
      SHOP_BUFFER* b = list->Spare;
      list->Spare = nullptr;
      return b;
    }
    if (list->HoldsReserve && list->ReserveIdle && fits(pcb->ReserveBuffer)) {
      list->ReserveIdle = FALSE;
      return pcb->ReserveBuffer;
    }
    return nullptr;
  };
  if ((list->Flags & SHOP_WAIT_RESERVE) || only) {
    if (SHOP_BUFFER* b = take_held()) return b;
  }
  if (SHOP_BUFFER* b = AllocBuffer(need)) return b;
  // Other transfers of the list will bring buffers back.
  if (!only) return nullptr;
  if (pcb->ReserveBufferOwner == nullptr && fits(pcb->ReserveBuffer)) {
    pcb->ReserveBufferOwner = list;
    list->HoldsReserve = TRUE;
    list->ReserveIdle = FALSE;
    return pcb->ReserveBuffer;
  }
  list->Flags |= SHOP_WAIT_RESERVE;
  if (!list->OnReserveQueue) {
    list->OnReserveQueue = TRUE;
    InsertTailList(&pcb->ReserveBufferWaiters, &list->ReserveLink);
  }
  return nullptr;
}

// shoplistFreeBuffer for a buffer coming back from a transfer: the list keeps one spare, the
// largest; the reserve buffer stays with the list until the list ends.
void FreeBuffer(SHOPLIST* list, SHOP_BUFFER* buffer) {
  if (buffer->Reserve) {
    list->ReserveIdle = TRUE;
    return;
  }
  if (list->Spare == nullptr) {
    list->Spare = buffer;
  } else if (list->Spare->Size < buffer->Size) {
    FreeBufferBlock(list->Spare);
    list->Spare = buffer;
  } else {
    FreeBufferBlock(buffer);
  }
}

// shoplistFreeBuffer at the end of the list: spares are freed; the pool's reserve buffer goes to
// the next list waiting for it, whose dispatch is started. Pool spin lock held.
void ReleaseListBuffers(SHOPLIST* list) {
  QLCB* pcb = list->Pcb;
  FreeBufferBlock(list->Spare);
  list->Spare = nullptr;
  if (list->OnReserveQueue) {
    RemoveEntryList(&list->ReserveLink);
    InitializeListHead(&list->ReserveLink);
    list->OnReserveQueue = FALSE;
  }
  list->Flags &= ~SHOP_WAIT_RESERVE;
  if (!list->HoldsReserve) return;
  list->HoldsReserve = FALSE;
  list->ReserveIdle = FALSE;
  pcb->ReserveBufferOwner = nullptr;
  if (IsListEmpty(&pcb->ReserveBufferWaiters)) return;
  SHOPLIST* next =
      CONTAINING_RECORD(RemoveHeadList(&pcb->ReserveBufferWaiters), SHOPLIST, ReserveLink);
  InitializeListHead(&next->ReserveLink);
  next->OnReserveQueue = FALSE;
  next->Flags &= ~SHOP_WAIT_RESERVE;
  pcb->ReserveBufferOwner = next;
  next->HoldsReserve = TRUE;
  next->ReserveIdle = TRUE;
  DeferDispatch(next);
}

// ---- Requests
// ----------------------------------------------------------------------------------------

SIZE_T OwnRequestSize(UCHAR stack) {
  return Round16(sizeof(SHOP_OWN_REQUEST)) + IoSizeOfIrp(CCHAR(stack));
}

// Sets the list's own request up for its next transfer: a fresh request one location down (the
// driver owns that location), its context attached and its slot on top.
void ReinitOwnRequest(SHOP_OWN_REQUEST* own) {
  PIRP irp = own->Irp;
  IoReuseIrp(irp, STATUS_SUCCESS);
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  QlSetupOurIrpContext(irp, &own->Context);
  STSL* slot = &own->Slot;
  std::memset(reinterpret_cast<UCHAR*>(slot) + sizeof(QL_BLOCK_HEADER), 0,
              sizeof(STSL) - sizeof(QL_BLOCK_HEADER));
  slot->Tag = QL_STACK_SLOT_TAG;
  slot->Flags = STSL_FLAG_LIST_OWN;
  slot->Flags2 = STSL_FLAG2_UNSAVED;
  slot->InHandFor = -1;
  IrpContextSaveInternal(slot, irp);
  irp->Flags |= IRP_NOCACHE;
}

void InitOwnRequest(SHOP_OWN_REQUEST* own, ULONG block_size, UCHAR stack) {
  own->Slot.Header.Type = QL_BLOCK_TYPE;
  own->Slot.Header.SubType = QL_SUBTYPE_STACK_SLOT;
  own->Slot.Header.Size = USHORT(sizeof(STSL));
  InitializeListHead(&own->Slot.Header.Links);
  own->BlockSize = block_size;
  own->Irp =
      reinterpret_cast<PIRP>(reinterpret_cast<PUCHAR>(own) + Round16(sizeof(SHOP_OWN_REQUEST)));
  IoInitializeIrp(own->Irp, IoSizeOfIrp(CCHAR(stack)), CCHAR(stack));
  ReinitOwnRequest(own);
}

SHOP_OWN_REQUEST* OwnOf(PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  if (slot == nullptr || !(slot->Flags & STSL_FLAG_LIST_OWN)) return nullptr;
  return CONTAINING_RECORD(slot, SHOP_OWN_REQUEST, Slot);
}

// shoplistGrabIrp: the first reusable request of the list's queue, or a new one.
PIRP GrabIrp(SHOPLIST* list) {
  for (PLIST_ENTRY l = list->RequestQueue.Flink; l != &list->RequestQueue; l = l->Flink) {
    QLNT* context = CONTAINING_RECORD(l, QLNT, Links);
    PIRP irp = context->Irp;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) continue;
    RemoveEntryList(l);
    InitializeListHead(l);
    irp->MdlAddress = nullptr;
    return irp;
  }
  UCHAR stack = getPoolStackSize(list->Pcb->PoolDevice);
  SIZE_T size = OwnRequestSize(stack);
  PVOID block = nullptr;
  if (memAllocTypeFunc(ULONG(size), &block, QL_SUBTYPE_STACK_SLOT) != 0) return nullptr;
  auto* own = static_cast<SHOP_OWN_REQUEST*>(block);
  InitOwnRequest(own, ULONG(size), stack);
  ++list->AllocatedRequests;
  return own->Irp;
}

// shoplistFreeIrp: back at the head of the queue, set up again when the list made it.
void FreeIrp(SHOPLIST* list, PIRP irp) {
  if (SHOP_OWN_REQUEST* own = OwnOf(irp)) {
    ReinitOwnRequest(own);
  } else {
    STSL* slot = QlTopSlot(irp);
    slot->Buffer = nullptr;
    slot->InHandFor = -1;
    irp->MdlAddress = nullptr;
  }
  InsertHeadList(&list->RequestQueue, &QlGetIrpContext(irp)->Links);
}

// The request and the buffer of a transfer go back to the list.
void FreeTransferResources(SHOPLIST* list, PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  if (slot->Buffer != nullptr) FreeBuffer(list, slot->Buffer);
  slot->Buffer = nullptr;
  FreeIrp(list, irp);
}

// Takes every request off the queue: the list's own one stays, allocated ones are freed, the
// originator is dropped.
void ReleaseListRequests(SHOPLIST* list) {
  PLIST_ENTRY l = list->RequestQueue.Flink;
  while (l != &list->RequestQueue) {
    PLIST_ENTRY next = l->Flink;
    QLNT* context = CONTAINING_RECORD(l, QLNT, Links);
    SHOP_OWN_REQUEST* own = OwnOf(context->Irp);
    if (own != list->Own) {
      RemoveEntryList(l);
      InitializeListHead(l);
      if (own != nullptr) {
        memDeallocFunc(own, own->BlockSize);
        --list->AllocatedRequests;
      }
    }
    l = next;
  }
}

// True when the originator has the stack locations a transfer to any unit of the pool needs.
bool CanCarry(SHOPLIST* list, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) return false;
  auto* pool = ShopPoolOf(list->Pcb);
  return irp->CurrentLocation - 1 >= CHAR(pool->DeepestUnitStack);
}

// ---- Entries
// ---------------------------------------------------------------------------------------

void Stop(SHOPLIST* list, NTSTATUS status) {
  list->Flags |= SHOP_STOPPED;
  if (list->Status == STATUS_SUCCESS)
    list->Status = NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
}

// shoplistEntryDone. Pool spin lock held; released around the done callback. The entry counts as
// done for its successors only once its done callback has returned, so that what waits for it
// (a barrier above all) sees everything the callback did.
void EntryDone(SHOPLIST* list, SHOP_ENTRY* e, NTSTATUS status, PIRP irp) {
  e->Flags |= SHOP_ENTRY_FINISHING;
  if (ShopDoneCallback callback = list->DoneCallbacks[e->Type]) {
    ShopUnlockPool(list->Pcb);
    callback(list, e, e->Buffer, status, irp);
    ShopLockPool(list->Pcb);
  }
  e->Flags = UCHAR((e->Flags & ~SHOP_ENTRY_FINISHING) | SHOP_ENTRY_DONE);
  ++list->Done;
}

bool Finished(const SHOP_ENTRY* e) {
  return (e->Flags & (SHOP_ENTRY_DONE | SHOP_ENTRY_FINISHING)) != 0;
}

// shoplistEntryNoIrpPost: finishes an entry that was counted in flight without a transfer.
void EntryNoIrpPost(SHOPLIST* list, SHOP_ENTRY* e, NTSTATUS status) {
  --list->InFlight;
  EntryDone(list, e, status, list->Originator);
}

bool PredecessorDone(SHOPLIST* list, LONG p) {
  if (p < 0) return true;
  const SHOP_ENTRY* pe = &list->Entries[p];
  return !(pe->Flags & SHOP_ENTRY_INSERTED) || (pe->Flags & SHOP_ENTRY_DONE);
}

// The rewrite (type 3) that consumes what buffer read `e` brings in, or nullptr.
SHOP_ENTRY* RewriteOf(SHOPLIST* list, const SHOP_ENTRY* e) {
  if (e->Type != SHOP_READ_BUFFER || e->Index + 1 > list->Highest) return nullptr;
  SHOP_ENTRY* n = &list->Entries[e->Index + 1];
  if (!(n->Flags & SHOP_ENTRY_INSERTED) || n->Type != SHOP_REISSUE || n->Pred1 != e->Index) {
    return nullptr;
  }
  return n;
}

// shoplistCanDispatch.
bool CanDispatch(SHOPLIST* list, SHOP_ENTRY* e) {
  if (list->InFlight >= list->InFlightLimit) return false;
  if ((list->Flags & (SHOP_WAIT_RESERVE | SHOP_STOPPED)) && list->InFlight != 0) return false;
  if (Finished(e)) return false;
  bool hand = e->Parked != nullptr;
  bool preds = true;
  if (e->Type == SHOP_BARRIER) {
    LONG lo = e->Pred1 >= 0 ? e->Pred1 : 0;
    LONG hi = e->Pred2 >= 0 ? e->Pred2 : e->Index - 1;
    for (LONG p = lo; p <= hi && preds; ++p) preds = PredecessorDone(list, p);
  } else {
    preds = PredecessorDone(list, e->Pred1) && PredecessorDone(list, e->Pred2);
  }
  if (!preds && !(hand && (e->Type == SHOP_REISSUE || IsMeta(e->Type)))) return false;
  // A stopped list finishes every entry that has nothing outstanding.
  if (list->Flags & SHOP_STOPPED) return e->Outstanding == 0;
  switch (e->Type) {
    case SHOP_STEP:
    case SHOP_BARRIER:
      return !(e->Flags & SHOP_ENTRY_ISSUED);
    case SHOP_REISSUE:
      // It writes only what a preceding read hands it.
      return hand;
    case SHOP_META_READ:
    case SHOP_META_WRITE:
      return hand || e->NextSector < EntryEnd(e);
    case SHOP_READ_BUFFER:
      if (e->NextSector >= EntryEnd(e)) return false;
      // A read whose data a rewrite takes goes one chunk at a time: the rewrite has to take each
      // chunk before the next one comes in.
      if (SHOP_ENTRY* n = RewriteOf(list, e)) {
        return e->Outstanding == 0 && n->Outstanding == 0 && n->Parked == nullptr;
      }
      return true;
    default:
      return e->NextSector < EntryEnd(e);
  }
}

// Parks a request with the entry that continues with it.
void Park(SHOPLIST* list, SHOP_ENTRY* e, PIRP irp) {
  QlTopSlot(irp)->InHandFor = e->Index;
  e->Parked = irp;
  ++list->ParkedCount;
}

PIRP Unpark(SHOPLIST* list, SHOP_ENTRY* e) {
  PIRP irp = e->Parked;
  if (irp != nullptr) {
    e->Parked = nullptr;
    --list->ParkedCount;
    QlTopSlot(irp)->InHandFor = -1;
  }
  return irp;
}

// The descriptor of `length` bytes at `offset` of `source`: the source itself when that is all of
// it, else the slot's partial descriptor.
PMDL PartOf(STSL* slot, PMDL source, ULONG offset, ULONG length) {
  if (offset == 0 && length == MmGetMdlByteCount(source)) return source;
  IoBuildPartialMdl(source, &slot->Partial,
                    static_cast<PUCHAR>(MmGetMdlVirtualAddress(source)) + offset, length);
  return &slot->Partial;
}

// Steps 4 and 5 of the dispatch for a transfer: prepares the request and sends it. Pool spin lock
// held; released around the dispatch callback and the call of the lower driver.
void IssueTransfer(SHOPLIST* list, SHOP_ENTRY* e, PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  SHOP_BUFFER* buffer = slot->Buffer;
  UCHAR major = IRP_MJ_READ;
  ULONG sector = e->NextSector;
  ULONG length = 0;
  PMDL mdl = nullptr;
  bool call_back = true;
  switch (e->Type) {
    case SHOP_READ:
    case SHOP_WRITE: {
      ULONG offset = (e->NextSector - e->StartSector) * 512;
      length = e->Length - offset;
      mdl = PartOf(slot, e->Mdl, offset, length);
      major = e->Type == SHOP_READ ? IRP_MJ_READ : IRP_MJ_WRITE;
      break;
    }
    case SHOP_READ_BUFFER: {
      ULONG left = e->Length - (e->NextSector - e->StartSector) * 512;
      length = std::min(left, buffer->Size);
      mdl = PartOf(slot, &buffer->Mdl, 0, length);
      break;
    }
    case SHOP_REISSUE: {
      // What the preceding read brought in goes out again, shifted from its entry to this one.
      const SHOP_ENTRY* previous = &list->Entries[e->Index - 1];
      sector = slot->ChunkSector + e->StartSector - previous->StartSector;
      length = slot->ChunkLength;
      mdl = irp->MdlAddress;
      major = IRP_MJ_WRITE;
      break;
    }
    default: {  // metadata
      ShopMetaTransfer t;
      if (!ShopMetaPrepare(e, &t)) t = {IRP_MJ_READ, e->StartSector, e->Length, 0};
      major = t.Major;
      sector = t.Sector;
      length = t.Length;
      mdl = PartOf(slot, &buffer->Mdl, t.BufferOffset, t.Length);
      // The creator sees (and fills) the whole doublet, once, when the entry first goes out.
      call_back = e->NextSector == e->StartSector;
      break;
    }
  }
  ULONG end = sector + (length + 511) / 512;
  if (IsMeta(e->Type)) {
    e->NextSector = EntryEnd(e);
  } else {
    e->NextSector = std::max(e->NextSector, end);
    if (e->NextSector < EntryEnd(e)) e->Flags |= SHOP_ENTRY_PARTIAL;
  }
  slot->ShopList = list;
  slot->Entry = ULONG(e->Index);
  slot->ChunkSector = sector;
  slot->ChunkLength = length;
  slot->ChunkBufferSize = buffer != nullptr ? buffer->Size : 0;
  slot->InHandFor = -1;
  ++e->Outstanding;
  ShopDispatchCallback callback = call_back ? list->DispatchCallbacks[e->Type] : nullptr;
  if (callback != nullptr) {
    irp->MdlAddress = IsMeta(e->Type) ? &buffer->Mdl : mdl;
    ShopUnlockPool(list->Pcb);
    callback(list, e, e->Data, irp);
    ShopLockPool(list->Pcb);
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  std::memset(static_cast<void*>(next), 0, sizeof *next);
  next->MajorFunction = major;
  next->Parameters.Read.Length = length;
  next->Parameters.Read.ByteOffset.QuadPart = LONGLONG(sector) * 512;
  irp->MdlAddress = mdl;
  if (slot->Flags & STSL_FLAG_LIST_OWN) {
    irp->Flags = (irp->Flags & ~(IRP_READ_OPERATION | IRP_WRITE_OPERATION)) | IRP_NOCACHE |
                 (major == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoSetCompletionRoutine(irp, ntshoplistEntryPost, slot, TRUE, TRUE, TRUE);
  ShopUnlockPool(list->Pcb);
  RawTransfer(irp);
  ShopLockPool(list->Pcb);
}

// Tries entry `e` once (steps 1 to 5). Answers false when the dispatch must end (no resources,
// or a type-3 entry went out).
enum class Try { kSkipped, kIssued, kEnd };
Try TryEntry(SHOPLIST* list, SHOP_ENTRY* e) {
  if (!CanDispatch(list, e)) return Try::kSkipped;
  ++list->InFlight;
  PIRP irp = nullptr;
  if (!IsNoIo(e->Type)) {
    irp = Unpark(list, e);
    if (irp == nullptr) {
      irp = GrabIrp(list);
      if (irp == nullptr) {
        --list->InFlight;
        return Try::kEnd;
      }
      if (NeedsBuffer(e->Type)) {
        SHOP_BUFFER* buffer = GrabBuffer(list, e);
        if (buffer == nullptr) {
          FreeIrp(list, irp);
          --list->InFlight;
          return Try::kEnd;
        }
        QlTopSlot(irp)->Buffer = buffer;
      }
    }
  }
  if (list->Flags & SHOP_STOPPED) {
    if (irp != nullptr) FreeTransferResources(list, irp);
    if (e->Outstanding != 0) {
      --list->InFlight;
      return Try::kIssued;
    }
    if (IsNoIo(e->Type)) e->Flags |= SHOP_ENTRY_ISSUED;
    e->NextSector = EntryEnd(e);
    EntryNoIrpPost(list, e, list->Status);
    return Try::kIssued;
  }
  if (IsNoIo(e->Type)) {
    e->Flags |= SHOP_ENTRY_ISSUED;
    if (ShopDispatchCallback callback = list->DispatchCallbacks[e->Type]) {
      ShopUnlockPool(list->Pcb);
      callback(list, e, e->Data, list->Originator);
      ShopLockPool(list->Pcb);
    }
    EntryNoIrpPost(list, e, STATUS_SUCCESS);
    return Try::kIssued;
  }
  bool reissue = e->Type == SHOP_REISSUE;
  IssueTransfer(list, e, irp);
  return reissue ? Try::kEnd : Try::kIssued;
}

// shoplistDispatch proper. Pool spin lock held; the caller holds a reference on the list.
void DispatchLocked(SHOPLIST* list) {
  list->Dispatched = TRUE;
  ++list->References;
  // Entries holding a parked request go first: that request may be the only one the list has.
  if (list->ParkedCount != 0) {
    for (LONG i = LONG(list->Cursor); i <= list->Highest && list->ParkedCount != 0; ++i) {
      SHOP_ENTRY* e = &list->Entries[i];
      if (e->Parked != nullptr && TryEntry(list, e) == Try::kEnd) goto out;
    }
  }
  while (list->Cursor < list->Capacity && LONG(list->Cursor) <= list->Highest) {
    const SHOP_ENTRY* c = &list->Entries[list->Cursor];
    if ((c->Flags & SHOP_ENTRY_INSERTED) && !(c->Flags & SHOP_ENTRY_DONE)) break;
    ++list->Cursor;
  }
  for (LONG i = LONG(list->Cursor); list->Done < list->Inserted && i <= list->Highest;) {
    SHOP_ENTRY* e = &list->Entries[i];
    if (!(e->Flags & SHOP_ENTRY_INSERTED)) {
      ++i;
      continue;
    }
    Try result = TryEntry(list, e);
    if (result == Try::kEnd) break;
    if (result == Try::kSkipped) {
      if (list->InFlight >= list->InFlightLimit) break;
      ++i;
      continue;
    }
    // Continue with the same entry while it has sectors left to issue.
    if (IsNoIo(e->Type) || IsMeta(e->Type) || Finished(e) || e->NextSector >= EntryEnd(e)) {
      ++i;
    }
  }
out:
  ReleaseRef(list);
}

void ShopEnd(SHOPLIST* list);

// Drops a reference; the last one of a dispatched list whose entries are all done ends it (the
// outermost frame of this thread finishes it). Pool spin lock held throughout.
void ReleaseRef(SHOPLIST* list) {
  if (--list->References == 0 && list->Dispatched && !list->Finishing &&
      list->Done >= list->Inserted) {
    ShopEnd(list);
  }
}

// The completion work of one transfer (shoplistEntryPost). Without any pool spin lock.
void PostWork(PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  SHOPLIST* list = slot->ShopList;
  QLCB* pcb = list->Pcb;
  ShopLockPool(pcb);
  ++list->References;
  SHOP_ENTRY* e = &list->Entries[slot->Entry];
  --list->InFlight;
  --e->Outstanding;
  NTSTATUS status = irp->IoStatus.Status;
  ULONG bytes = ULONG(irp->IoStatus.Information);
  // A transfer that moved less than it was sent for failed.
  if (NT_SUCCESS(status) && bytes < slot->ChunkLength) status = STATUS_IO_DEVICE_ERROR;
  bool ok = NT_SUCCESS(status);
  if (IsMeta(e->Type)) {
    SHOP_BUFFER* buffer = slot->Buffer;
    ShopMetaOutcome outcome = ShopMetaPost(e, ok, ok ? bytes : 0, buffer->Data);
    if (outcome == ShopMetaOutcome::kAgain) {
      Park(list, e, irp);
    } else {
      NTSTATUS entry_status = STATUS_SUCCESS;
      if (outcome == ShopMetaOutcome::kFailed) {
        Stop(list, status);
        entry_status = ok ? list->Status : status;
      }
      irp->MdlAddress = &buffer->Mdl;  // the creator sees the whole doublet
      EntryDone(list, e, entry_status, irp);
      FreeTransferResources(list, irp);
    }
  } else {
    bool done;
    if (!ok) {
      Stop(list, status);
      done = e->Outstanding == 0;
    } else {
      e->BytesDone += bytes;
      done = e->BytesDone >= e->Length || ((list->Flags & SHOP_STOPPED) && e->Outstanding == 0);
      if (!done) e->Flags |= SHOP_ENTRY_PARTIAL;
    }
    PIRP keep = nullptr;
    SHOP_ENTRY* keep_for = nullptr;
    if (ok && !(list->Flags & SHOP_STOPPED)) {
      // A buffer read hands what it read to the rewrite that follows it; the rewrite hands the
      // request and buffer back for the read's next chunk.
      if (SHOP_ENTRY* n = RewriteOf(list, e)) {
        if (n->Parked == nullptr) {
          keep = irp;
          keep_for = n;
        }
      } else if (e->Type == SHOP_REISSUE && e->Index > 0) {
        SHOP_ENTRY* p = &list->Entries[e->Index - 1];
        if (p->Type == SHOP_READ_BUFFER && !Finished(p) && p->NextSector < EntryEnd(p) &&
            p->Parked == nullptr) {
          keep = irp;
          keep_for = p;
        }
      }
    }
    if (done) {
      NTSTATUS entry_status = !ok                         ? status
                              : e->BytesDone >= e->Length ? STATUS_SUCCESS
                                                          : list->Status;
      EntryDone(list, e, entry_status, irp);
    }
    if (keep != nullptr) {
      Park(list, keep_for, keep);
    } else {
      FreeTransferResources(list, irp);
    }
  }
  DispatchLocked(list);
  ReleaseRef(list);
  ShopUnlockPool(pcb);
}

// The status word of a management request completed by a list.
QlApiStatus StatusWord(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return QL_SUCCESS;
  if (!NT_SUCCESS(status) || (ULONG(status) & 0xC0000000u) != 0) return QL_DISK_FAILURE;
  return MapVMSToNTError(ULONG(status));
}

// Completes the originating request: its stack slot goes (to a stalled request, which restarts),
// its context is released, and it completes with the list's result.
void CompleteOriginator(QLCB* pcb, PIRP irp, STSL* slot, NTSTATUS status) {
  STACKLET* stacklet = slot->Stacklet;
  ULONG length = slot->SavedLength;
  PIRP waiter = nullptr;
  if (stacklet != nullptr) {
    ShopLockPool(pcb);
    waiter = StackSlotDealloc(slot, irp);
    if (waiter != nullptr && StackSlotAlloc(stacklet, waiter) == nullptr) {
      InsertHeadList(&stacklet->StallQueue, &QlGetIrpContext(waiter)->Links);
      ++stacklet->Stalled;
      waiter = nullptr;
    }
    ShopUnlockPool(pcb);
  }
  if (waiter != nullptr) Restart(waiter, SHOP_RESTART_SLOT_GRANTED);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    // A management request answers what the list found, not a blanket success.
    auto* request = static_cast<QlMgmtRequest*>(irp->AssociatedIrp.SystemBuffer);
    if (request != nullptr) request->status = StatusWord(status);
    irp->IoStatus.Information = sizeof(QlMgmtRequest);
    QlReleaseRequestContext(irp);
    QlCompleteRequest(irp, STATUS_SUCCESS, sizeof(QlMgmtRequest));
    return;
  }
  bool ok = status == STATUS_SUCCESS;
  irp->IoStatus.Information = ok ? length : 0;
  QlReleaseRequestContext(irp);
  // A unit whose backing store is full says so, as a write straight to the unit does and as a full
  // pool does; any other failure takes the disk off line.
  const NTSTATUS failed = status == STATUS_DISK_FULL ? STATUS_DISK_FULL : STATUS_DEVICE_OFF_LINE;
  QlCompleteRequest(irp, ok ? STATUS_SUCCESS : failed, ok ? length : 0);
}

void FreeOwnedMdls(SHOPLIST* list) {
  for (LONG i = 0; i <= list->Highest; ++i) {
    SHOP_ENTRY* e = &list->Entries[i];
    if ((e->Flags & SHOP_ENTRY_OWNS_MDL) && e->Mdl != nullptr) IoFreeMdl(e->Mdl);
    e->Flags &= ~SHOP_ENTRY_OWNS_MDL;
    e->Mdl = nullptr;
  }
}

void FreeListBlock(SHOPLIST* list);

// shoplistDone, first half, pool spin lock held: the list gives back what it holds of the pool
// (the reserve buffer goes to the next list waiting for it) and its requests, and is queued on
// this thread to be finished.
void ShopEnd(SHOPLIST* list) {
  list->Finishing = TRUE;
  ReleaseListBuffers(list);
  ReleaseListRequests(list);
  InsertTailList(&Frame().ended, &list->ThreadLink);
}

// shoplistDone, second half, run by the outermost frame without any lock. The callback may free
// the list's pool (control block, pool device and its extension) unless the list is the pool's
// reserve list or completes its originating request (whose stack slot goes back to the pool's
// stacklet after the callback): so everything needed afterwards is taken first, and after the
// callback the pool is touched only in those two cases.
void ShopFinish(SHOPLIST* list) {
  InitializeListHead(&list->ThreadLink);
  QLCB* pcb = list->Pcb;
  PIRP originator = list->Originator;
  STSL* slot = list->OriginatorSlot;
  UCHAR flags = list->Flags;
  ShopListCallback callback = list->Callback;
  PVOID data = list->CallbackData;
  NTSTATUS status = list->Status;
  FreeOwnedMdls(list);
  if (originator != nullptr) IrpContextRestore(originator, slot);
  // From here the list may be re-used or deleted by its creator when it is kept.
  if (callback != nullptr) callback(list, data, originator, status);
  if ((flags & SHOP_COMPLETE) && originator != nullptr) {
    CompleteOriginator(pcb, originator, slot, status);
  }
  if (flags & SHOP_KEEP) return;
  if (flags & SHOP_RESERVE_LIST) {
    shoplistDelete(list);
  } else {
    FreeListBlock(list);  // it gave back the pool's buffers when it ended
  }
}

void FreeListBlock(SHOPLIST* list) {
  FreeBufferBlock(list->Spare);
  list->Spare = nullptr;
  ReleaseListRequests(list);
  FreeOwnedMdls(list);
  if (list->MapContext != nullptr && g_map_free != nullptr) g_map_free(list->MapContext);
  memDeallocFunc(list, list->AllocSize);
}

void CopyCallbacks(SHOPLIST* list, const ShopDispatchCallback* dispatch,
                   const ShopDoneCallback* done) {
  for (ULONG i = 0; i < SHOP_TYPE_COUNT; ++i) {
    list->DispatchCallbacks[i] = dispatch != nullptr ? dispatch[i] : nullptr;
    list->DoneCallbacks[i] = done != nullptr ? done[i] : nullptr;
  }
}

}  // namespace

// ---- Interface
// -----------------------------------------------------------------------------------------

void shoplistSetRestartRoutine(ShopRestartRoutine restart) { g_restart = restart; }

void shoplistSetMapContextRoutines(ShopMapContextAlloc alloc, ShopMapContextFree free) {
  g_map_alloc = alloc;
  g_map_free = free;
}

void SL_NEW_SL_COMMON_SETUP(SHOPLIST* list, PIRP originator, ULONG in_flight_limit, ULONG flags,
                            ShopListCallback callback, PVOID callback_data,
                            const ShopDispatchCallback* dispatch_callbacks,
                            const ShopDoneCallback* done_callbacks) {
  FreeOwnedMdls(list);
  ReleaseListRequests(list);
  std::memset(list->Entries, 0, SIZE_T(list->Capacity) * sizeof(SHOP_ENTRY));
  list->Inserted = 0;
  list->Done = 0;
  list->InFlight = 0;
  list->Highest = -1;
  list->Cursor = 0;
  list->ParkedCount = 0;
  list->Status = STATUS_SUCCESS;
  list->References = 0;
  list->Dispatched = FALSE;
  list->Finishing = FALSE;
  list->InFlightLimit = in_flight_limit != 0 ? in_flight_limit : 1;
  list->Flags = UCHAR((list->Flags & SHOP_RESERVE_LIST) |
                      ((flags & SHOP_CREATE_COMPLETE) ? SHOP_COMPLETE : 0) |
                      ((flags & SHOP_CREATE_KEEP) ? SHOP_KEEP : 0));
  list->Callback = callback;
  list->CallbackData = callback_data;
  CopyCallbacks(list, dispatch_callbacks, done_callbacks);
  list->Originator = originator;
  list->OriginatorSlot = nullptr;
  if (originator == nullptr) return;
  STSL* slot = QlTopSlot(originator);
  if (slot == nullptr)
    zhk::kernel::BugCheck("shop list: the originating request has no stack slot");
  list->OriginatorSlot = slot;
  // A request set up again for the same work keeps what was saved the first time.
  if (slot->Flags2 & STSL_FLAG2_UNSAVED) IrpContextSave(slot, originator);
  slot->ShopList = list;
  if (CanCarry(list, originator)) {
    QLNT* context = QlGetIrpContext(originator);
    InsertTailList(&list->RequestQueue, &context->Links);
  }
}

SHOPLIST* shoplistCreate(PIRP originator, QLCB* pcb, ULONG capacity, ULONG in_flight_limit,
                         ULONG flags, ShopListCallback callback, PVOID callback_data,
                         const ShopDispatchCallback* dispatch_callbacks,
                         const ShopDoneCallback* done_callbacks) {
  capacity = std::max(capacity, SHOP_MIN_CAPACITY);
  if (capacity > SHOP_MAX_CAPACITY) return nullptr;
  UCHAR stack = getPoolStackSize(pcb->PoolDevice);
  SIZE_T head = Round16(sizeof(SHOPLIST));
  SIZE_T entries = Round16(SIZE_T(capacity) * sizeof(SHOP_ENTRY));
  SIZE_T total = head + entries + OwnRequestSize(stack);
  if (total > 0xFFFFFFF0u) return nullptr;
  PVOID block = nullptr;
  if (memAllocTypeFunc(ULONG(total), &block, QL_SUBTYPE_SHOPLIST) != 0) return nullptr;
  auto* list = static_cast<SHOPLIST*>(block);
  list->AllocSize = ULONG(total);
  list->Pcb = pcb;
  list->Capacity = capacity;
  list->Entries = reinterpret_cast<SHOP_ENTRY*>(static_cast<PUCHAR>(block) + head);
  list->Own = reinterpret_cast<SHOP_OWN_REQUEST*>(static_cast<PUCHAR>(block) + head + entries);
  InitializeListHead(&list->RequestQueue);
  InitializeListHead(&list->ReserveLink);
  InitializeListHead(&list->ThreadLink);
  InitOwnRequest(list->Own, 0, stack);
  InsertTailList(&list->RequestQueue, &list->Own->Context.Links);
  SL_NEW_SL_COMMON_SETUP(list, originator, in_flight_limit, flags, callback, callback_data,
                         dispatch_callbacks, done_callbacks);
  return list;
}

SHOPLIST* shoplistCreateStall(PIRP irp, QLCB* pcb, ULONG capacity, ULONG in_flight_limit,
                              ULONG flags, ShopListCallback callback, PVOID callback_data,
                              const ShopDispatchCallback* dispatch_callbacks,
                              const ShopDoneCallback* done_callbacks, PVOID) {
  SHOPLIST* list = shoplistCreate(irp, pcb, capacity, in_flight_limit, flags, callback,
                                  callback_data, dispatch_callbacks, done_callbacks);
  if (list != nullptr && g_map_alloc != nullptr) {
    list->MapContext = g_map_alloc((std::max(capacity, SHOP_MIN_CAPACITY) - 3) / 5);
    if (list->MapContext == nullptr) {
      if (irp != nullptr) IrpContextRestore(irp, list->OriginatorSlot);
      if (irp != nullptr) list->OriginatorSlot->Flags2 |= STSL_FLAG2_UNSAVED;
      FreeListBlock(list);
      list = nullptr;
    }
  }
  if (list != nullptr) return list;
  ShopLockPool(pcb);
  if (pcb->ReserveListOwner == nullptr && pcb->ReserveList != nullptr) {
    pcb->ReserveListOwner = irp;
    list = pcb->ReserveList;
    SL_NEW_SL_COMMON_SETUP(list, irp, in_flight_limit, flags, callback, callback_data,
                           dispatch_callbacks, done_callbacks);
  } else {
    InsertTailList(&pcb->ReserveListWaiters, &QlGetIrpContext(irp)->Links);
  }
  ShopUnlockPool(pcb);
  return list;
}

void shoplistInsert(SHOPLIST* list, ULONG index, UCHAR type, LONG pred1, LONG pred2, PMDL mdl,
                    USHORT meta_state, ULONG start_sector, ULONG length,
                    QlUnitFilterExtension* unit, PVOID data, PVOID buffer) {
  UCHAR kind = type & 0x7F;
  if (index >= list->Capacity || kind >= SHOP_TYPE_COUNT || pred1 >= LONG(list->Capacity) ||
      pred2 >= LONG(list->Capacity)) {
    zhk::kernel::BugCheck("shoplistInsert: entry outside the list");
  }
  SHOP_ENTRY* e = &list->Entries[index];
  bool was = (e->Flags & SHOP_ENTRY_INSERTED) != 0;
  if (was && (e->Flags & SHOP_ENTRY_OWNS_MDL) && e->Mdl != nullptr) IoFreeMdl(e->Mdl);
  std::memset(e, 0, sizeof *e);
  e->Type = kind;
  e->Flags = UCHAR(SHOP_ENTRY_INSERTED | ((type & SHOP_OWNS_MDL) ? SHOP_ENTRY_OWNS_MDL : 0));
  e->Pred1 = pred1 < 0 ? -1 : pred1;
  e->Pred2 = pred2 < 0 ? -1 : pred2;
  e->Index = LONG(index);
  e->MetaState = UCHAR(meta_state & 0xFF);
  e->MetaRetries = UCHAR(meta_state >> 8);
  e->Mdl = mdl;
  e->StartSector = start_sector;
  e->Length = length;
  e->Unit = unit;
  e->Data = data;
  e->Buffer = buffer;
  e->NextSector = start_sector;
  if (!was) ++list->Inserted;
  if (LONG(index) > list->Highest) list->Highest = LONG(index);
  if (index < list->Cursor) list->Cursor = index;
}

void shoplistDispatch(SHOPLIST* list, ULONG entry, PIRP irp) {
  if (irp != nullptr) {
    // A request in hand stays with the entry it belongs to (or the one named).
    LONG target = QlTopSlot(irp)->InHandFor >= 0 ? QlTopSlot(irp)->InHandFor : LONG(entry);
    SHOP_ENTRY* e = target <= list->Highest ? &list->Entries[target] : nullptr;
    if (e != nullptr && (e->Flags & SHOP_ENTRY_INSERTED) && !Finished(e) && e->Parked == nullptr &&
        !IsNoIo(e->Type)) {
      Park(list, e, irp);
    } else {
      FreeTransferResources(list, irp);
    }
  }
  ShopThread& t = Frame();
  if (t.depth > 0) {
    DeferDispatch(list);
    return;
  }
  t.depth = 1;
  QLCB* pcb = list->Pcb;
  ++list->References;
  DispatchLocked(list);
  ReleaseRef(list);
  // Lists that ended (this one, say) are finished once the caller has let go of the pool spin
  // lock (ShopUnlockPool): their callbacks may free the pool.
  if (FrameHasWork(t, false)) {
    ShopUnlockPool(pcb);
    DrainFrame(t, false);
    ShopLockPool(pcb);
  }
  t.depth = 0;
}

void ShopRunEndedLists() { DrainIfOutermost(); }

NTSTATUS RawTransfer(PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  SHOP_ENTRY* e = &slot->ShopList->Entries[slot->Entry];
  return IoCallDriver(e->Unit->LowerDevice, irp);
}

NTSTATUS ntshoplistEntryPost(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* slot = static_cast<STSL*>(context);
  QLCB* pcb = slot->ShopList->Pcb;
  if (ShopPoolOf(pcb)->OnlineState == QL_OFFLINE) {
    // While the pool is being bound its completions run one at a time on the pool-bind thread.
    // The request itself is the queue element, so the hand-over needs no memory. The wake-up is
    // given under the lock: once the lock is let go the bind thread may take the request, finish
    // the bind and let the driver unload, and this thread must no longer touch the control device.
    QlControlExtension* ctl = QlControl();
    KIRQL saved;
    QlAcquireSpinLock(&ctl->SpinLock, &saved);
    InsertTailList(&ctl->DeferredEntryQueue, &irp->Tail.Overlay.ListEntry);
    KeSetEvent(&ctl->PoolBindEvent, IO_NO_INCREMENT, FALSE);
    QlReleaseSpinLock(&ctl->SpinLock, saved);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ShopThread& t = Frame();
  if (t.depth > 0) {
    InsertTailList(&t.irps, &irp->Tail.Overlay.ListEntry);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ShopRunEntryPost(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void ShopRunEntryPost(PIRP irp) {
  ShopThread& t = Frame();
  if (t.depth > 0) {
    InsertTailList(&t.irps, &irp->Tail.Overlay.ListEntry);
    return;
  }
  t.depth = 1;
  PostWork(irp);
  DrainFrame(t);
  t.depth = 0;
}

void shoplistStop(SHOPLIST* list, NTSTATUS status) {
  // Raw lock and release: the caller is a done callback inside a shop frame, which finishes any
  // list that ends.
  QlPoolExtension* pool = ShopPoolOf(list->Pcb);
  ShopLockPool(list->Pcb);
  Stop(list, NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status);
  QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
}

void shoplistDelete(SHOPLIST* list) {
  QLCB* pcb = list->Pcb;
  if (list->Flags & SHOP_RESERVE_LIST) {
    // The reserve list lives with the pool: it lets go of its request, buffers and descriptors
    // and goes to the next request waiting for it.
    FreeOwnedMdls(list);
    ShopLockPool(pcb);
    ReleaseListRequests(list);
    ReleaseListBuffers(list);
    list->Originator = nullptr;
    list->OriginatorSlot = nullptr;
    pcb->ReserveListOwner = nullptr;
    PIRP next = nullptr;
    if (!IsListEmpty(&pcb->ReserveListWaiters)) {
      QLNT* context = CONTAINING_RECORD(RemoveHeadList(&pcb->ReserveListWaiters), QLNT, Links);
      InitializeListHead(&context->Links);
      next = context->Irp;
      pcb->ReserveListOwner = next;
      if (STSL* slot = QlTopSlot(next)) slot->ShopList = list;
    }
    ShopUnlockPool(pcb);
    DrainIfOutermost();
    if (next != nullptr) Restart(next, SHOP_RESTART_RESERVE_LIST);
    return;
  }
  // A list that ended gave back the pool's buffers then: its creator may delete it after the pool
  // is gone.
  if (!list->Finishing) {
    ShopLockPool(pcb);
    ReleaseListBuffers(list);
    ShopUnlockPool(pcb);
  }
  FreeListBlock(list);
}

PUCHAR ShopRequestData(PIRP irp, ULONG* length) {
  if (irp == nullptr || irp->MdlAddress == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = MmGetMdlByteCount(irp->MdlAddress);
  return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
}

ULONG ShopPoolAllocate(QLCB* pcb, PDEVICE_OBJECT pool_device) {
  pcb->PoolDevice = pool_device;
  InitializeListHead(&pcb->ReserveBufferWaiters);
  InitializeListHead(&pcb->ReserveListWaiters);
  pcb->ReserveBufferOwner = nullptr;
  pcb->ReserveListOwner = nullptr;
  pcb->Stacklet = nullptr;
  pcb->ReserveBuffer = nullptr;
  pcb->ReserveList = nullptr;
  if (StackletAllocInit(STACKLET_POOL_SLOTS, &pcb->Stacklet) != 0) return QL_STATUS_NO_MEMORY;
  pcb->ReserveBuffer = AllocBuffer(SHOP_RESERVE_BUFFER_SIZE);
  if (pcb->ReserveBuffer != nullptr) {
    pcb->ReserveBuffer->Reserve = TRUE;
    pcb->ReserveList = shoplistCreate(nullptr, pcb, SHOP_RESERVE_CAPACITY, 1, 0, nullptr, nullptr,
                                      nullptr, nullptr);
  }
  if (pcb->ReserveList != nullptr) {
    pcb->ReserveList->Flags |= SHOP_RESERVE_LIST;
    if (g_map_alloc != nullptr) {
      pcb->ReserveList->MapContext = g_map_alloc(SHOP_RESERVE_MAP_RECORDS);
      if (pcb->ReserveList->MapContext == nullptr) {
        FreeListBlock(pcb->ReserveList);
        pcb->ReserveList = nullptr;
      }
    }
  }
  if (pcb->ReserveList == nullptr) {
    ShopPoolFree(pcb);
    return QL_STATUS_NO_MEMORY;
  }
  return 0;
}

void ShopPoolFree(QLCB* pcb) {
  if (pcb->ReserveList != nullptr) FreeListBlock(pcb->ReserveList);
  pcb->ReserveList = nullptr;
  FreeBufferBlock(pcb->ReserveBuffer);
  pcb->ReserveBuffer = nullptr;
  StackletFree(pcb->Stacklet);
  pcb->Stacklet = nullptr;
}
