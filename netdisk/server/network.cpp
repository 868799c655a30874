// The network side of Kelo_Server (see network.h).
#include "server/network.h"

#include <cstring>

#include "kernel/lease_watchdog.h"
#include "server/sm_stubs.h"

namespace keloserver::net {
namespace {

static_assert(LDNET_MAX_TRANSFER + sizeof(LDNET_REQUEST) + sizeof(LDNET_REPLY) <= SM_MAX_MESSAGE_BYTES);

constexpr ULONG kClass = 0;
constexpr ULONG kNoClerk = 0;

// One posted receive of a served disk.
struct RECEIVE_CONTEXT {
  BSCB* Bscb;
  ULONG Index;
  SM_MESSAGE Message;
  LDNET_REQUEST Request;  // the request as it arrived (zero beyond a short segment)
  LDNET_REPLY Reply;      // what this context sends back
  PMDL ReplyMdl;          // over Reply: the reply's first segment
  // Stands in reply slots 1 and 2 while the receive is posted, so that the session layer
  // allocates no buffer there: the reply carries a read's data in slot 1, or nothing.
  UCHAR Marker[8];
  PMDL MarkerMdl;
  PVOID ReadBuffer;  // a read's data and its MDL, until the reply was sent
  PMDL ReadMdl;
  WORK_QUEUE_ITEM Work;  // volume information and access requests, at PASSIVE_LEVEL
  // Order of a read or write (see Admit), under the BSRV lock: with the disk from its issue until
  // its completion is reported; else, while waiting, its place in the line (0: not waiting). Both
  // are back to zero before the context is posted again.
  BOOLEAN OnDisk;
  ULONGLONG WaitTicket;
};

// A disk transfer under way.
struct DISK_IO {
  void (*Routine)(RECEIVE_CONTEXT* rc, NTSTATUS status);
  RECEIVE_CONTEXT* Context;
  ULONG Length;
};

volatile LONG g_next_clerk = 0;
ULONGLONG g_next_wait_ticket = 0;  // under the BSRV lock

void ServerReceive(PVOID context, SM_STATUS status);
void ServerReplyComp(PVOID context, SM_STATUS status);
void ServerReceiveComp(RECEIVE_CONTEXT* rc, NTSTATUS status);
void ReplyNow(RECEIVE_CONTEXT* rc, ULONG status);
void Transfer(RECEIVE_CONTEXT* rc);
void TransferEnded(RECEIVE_CONTEXT* rc);

ULONG ChainLength(PMDL mdl) {
  ULONGLONG n = 0;
  for (; mdl; mdl = mdl->Next) n += MmGetMdlByteCount(mdl);
  return n > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(n);
}

PMDL NonPagedMdl(PVOID buffer, ULONG length) {
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
  if (mdl) MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

void DeReference(BSCB* bscb, LONG count = 1) {
  LockBSRV();
  bscb->ReferenceCount -= count;
  bool last = bscb->ReferenceCount == 0;
  UnlockBSRV();
  if (last) KeSetEvent(&bscb->Quiescent, 0, FALSE);
}

RECEIVE_CONTEXT* Contexts(BSCB* bscb) { return static_cast<RECEIVE_CONTEXT*>(bscb->ReceiveContexts); }

void FreeContexts(BSCB* bscb) {
  RECEIVE_CONTEXT* contexts = Contexts(bscb);
  if (!contexts) return;
  for (ULONG i = 0; i < kReceiveContexts; ++i) {
    if (contexts[i].ReplyMdl) IoFreeMdl(contexts[i].ReplyMdl);
    if (contexts[i].MarkerMdl) IoFreeMdl(contexts[i].MarkerMdl);
  }
  ExFreePoolWithTag(contexts, kServerTag);
  bscb->ReceiveContexts = nullptr;
}

NTSTATUS AllocateContexts(BSCB* bscb) {
  auto* contexts = static_cast<RECEIVE_CONTEXT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(RECEIVE_CONTEXT) * kReceiveContexts, kServerTag));
  if (!contexts) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(contexts), 0, sizeof(RECEIVE_CONTEXT) * kReceiveContexts);
  bscb->ReceiveContexts = contexts;
  for (ULONG i = 0; i < kReceiveContexts; ++i) {
    contexts[i].Bscb = bscb;
    contexts[i].Index = i;
    contexts[i].ReplyMdl = NonPagedMdl(&contexts[i].Reply, sizeof(LDNET_REPLY));
    contexts[i].MarkerMdl = NonPagedMdl(contexts[i].Marker, sizeof contexts[i].Marker);
    if (!contexts[i].ReplyMdl || !contexts[i].MarkerMdl) {
      FreeContexts(bscb);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STATUS_SUCCESS;
}

void ResetContext(RECEIVE_CONTEXT* rc) {
  SM_MESSAGE& m = rc->Message;
  m = SM_MESSAGE{};
  rc->ReplyMdl->Next = nullptr;
  rc->MarkerMdl->Next = nullptr;
  m.ReplyBuffer[0] = rc->ReplyMdl;
  m.ReplyBuffer[1] = rc->MarkerMdl;
  m.ReplyBuffer[2] = rc->MarkerMdl;
  rc->ReadBuffer = nullptr;
  rc->ReadMdl = nullptr;
}

void PostContext(RECEIVE_CONTEXT* rc) {
  ResetContext(rc);
  if (keloserver::SMReceiveData(rc->Bscb->ServiceHandle, 0, kClass, &rc->Message, ServerReceive, rc) != SM_SUCCESS) {
    DeReference(rc->Bscb);
  }
}

void FreeRead(RECEIVE_CONTEXT* rc) {
  if (rc->ReadMdl) IoFreeMdl(rc->ReadMdl);
  if (rc->ReadBuffer) ExFreePoolWithTag(rc->ReadBuffer, kServerTag);
  rc->ReadMdl = nullptr;
  rc->ReadBuffer = nullptr;
}

// Sends the context's reply record (and a read's data).
void SendReply(RECEIVE_CONTEXT* rc) {
  SM_MESSAGE& m = rc->Message;
  rc->ReplyMdl->Next = nullptr;
  m.ReplyBuffer[0] = rc->ReplyMdl;
  m.ReplyBuffer[1] = rc->ReadMdl;
  m.ReplyBuffer[2] = nullptr;
  keloserver::SMReplyData(rc->Bscb->ServiceHandle, 0, kClass, &m, ServerReplyComp, rc);
}

void ReplyNow(RECEIVE_CONTEXT* rc, ULONG status) {
  LDNET_REPLY& r = rc->Reply;
  r = LDNET_REPLY{};
  r.Magic = LDNET_MAGIC;
  r.Version = LDNET_VERSION;
  r.GeometryValid = 1;
  r.Opcode = rc->Request.Opcode;
  r.Status = status;
  FreeRead(rc);
  SendReply(rc);
}

// The CCB with `id` in the block's clerk list, with the BSRV lock held.
CCB* FindClerk(BSCB* bscb, ULONG id) {
  if (id == kNoClerk || id == SM_NO_CLERK_CONTEXT) return nullptr;
  for (PLIST_ENTRY e = bscb->ClerkList.Flink; e != &bscb->ClerkList; e = e->Flink) {
    CCB* c = CONTAINING_RECORD(e, CCB, Link);
    if (c->ClerkHandle == id) return c;
  }
  return nullptr;
}

// Ends the hold of a clerk, with the BSRV lock held.
void DropHold(BSCB* bscb, CCB* ccb) {
  if (ccb->Mode == MODE_NONE) return;
  ccb->Mode = MODE_NONE;
  if (bscb->Holders && --bscb->Holders == 0) bscb->ModeHeld = MODE_NONE;
}

void AddClerk(BSCB* bscb, SM_CLERK_ENTRY* entry) {
  entry->ClerkContext = kNoClerk;
  auto* ccb = static_cast<CCB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CCB), kServerTag));
  if (!ccb) return;
  std::memset(static_cast<void*>(ccb), 0, sizeof(CCB));
  ccb->Bscb = bscb;
  ULONG id;
  do {
    id = ULONG(InterlockedIncrement(&g_next_clerk));
  } while (id == kNoClerk || id == SM_NO_CLERK_CONTEXT);
  ccb->ClerkHandle = id;
  ccb->PeerAddress = entry->PeerAddress;
  LockBSRV();
  InsertTailList(&bscb->ClerkList, &ccb->Link);
  bscb->ClerkCount++;
  bscb->ReferenceCount++;
  UnlockBSRV();
  entry->ClerkContext = id;
}

// Reads and writes keep the order of circuits. A circuit that ended (its client gave up waiting,
// or its connection broke) may leave transfers with the disk, which land whenever the disk gets to
// them; the client meanwhile sends its request again, or a newer one, on another circuit. So that
// an older write never lands over a newer one, a read or write does not go to the disk while a
// transfer of another circuit is still there (only one circuit holds the disk, so any other's is
// an ended or dropped holder's), nor ahead of one that waits already: it waits in arrival order
// and goes when the last of those completes. A waiting request whose circuit ends is answered
// failed without reaching the disk; one that waits too long is ended by its client's own time-out
// with its circuit. Volume information and access requests do not wait.

// Whether a read or write of `clerk` may go to the disk now, with the BSRV lock held.
bool MayTransfer(BSCB* bscb, ULONG clerk) {
  RECEIVE_CONTEXT* contexts = Contexts(bscb);
  for (ULONG i = 0; i < kReceiveContexts; ++i) {
    const RECEIVE_CONTEXT& c = contexts[i];
    if (c.WaitTicket != 0 || (c.OnDisk && c.Message.ClerkContext != clerk)) return false;
  }
  return true;
}

// Takes a read or write to the disk now (true: the caller issues it), or puts it in line.
bool Admit(RECEIVE_CONTEXT* rc) {
  BSCB* bscb = rc->Bscb;
  LockBSRV();
  const bool now = MayTransfer(bscb, rc->Message.ClerkContext);
  if (now) {
    rc->OnDisk = TRUE;
  } else {
    rc->WaitTicket = ++g_next_wait_ticket;
  }
  UnlockBSRV();
  return now;
}

// Lets waiting requests go, oldest first, as far as the order allows; one whose circuit has ended
// or no longer holds the disk is answered failed.
void StartWaiting(BSCB* bscb) {
  RECEIVE_CONTEXT* go[kReceiveContexts];
  RECEIVE_CONTEXT* fail[kReceiveContexts];
  ULONG going = 0, failing = 0;
  RECEIVE_CONTEXT* contexts = Contexts(bscb);
  if (!contexts) return;
  LockBSRV();
  for (ULONG i = 0; i < kReceiveContexts; ++i) {
    RECEIVE_CONTEXT* c = &contexts[i];
    if (c->WaitTicket == 0) continue;
    CCB* ccb = FindClerk(bscb, c->Message.ClerkContext);
    if (!ccb || ccb->Mode == MODE_NONE) {
      c->WaitTicket = 0;
      fail[failing++] = c;
    }
  }
  for (;;) {
    RECEIVE_CONTEXT* next = nullptr;
    for (ULONG i = 0; i < kReceiveContexts; ++i) {
      RECEIVE_CONTEXT* c = &contexts[i];
      if (c->WaitTicket != 0 && (!next || c->WaitTicket < next->WaitTicket)) next = c;
    }
    if (!next) break;
    const ULONG clerk = next->Message.ClerkContext;
    bool clear = true;
    for (ULONG i = 0; i < kReceiveContexts; ++i) {
      if (contexts[i].OnDisk && contexts[i].Message.ClerkContext != clerk) clear = false;
    }
    if (!clear) break;
    next->WaitTicket = 0;
    next->OnDisk = TRUE;
    go[going++] = next;
  }
  UnlockBSRV();
  for (ULONG i = 0; i < failing; ++i) ReplyNow(fail[i], LDNET_DISK_FAILED);
  for (ULONG i = 0; i < going; ++i) Transfer(go[i]);
}

// A read or write admitted to the disk is done with it (completed, or never issued).
void TransferEnded(RECEIVE_CONTEXT* rc) {
  LockBSRV();
  rc->OnDisk = FALSE;
  UnlockBSRV();
  StartWaiting(rc->Bscb);
}

void RemoveClerk(BSCB* bscb, ULONG id) {
  LockBSRV();
  CCB* ccb = FindClerk(bscb, id);
  if (ccb) {
    DropHold(bscb, ccb);
    RemoveEntryList(&ccb->Link);
    bscb->ClerkCount--;
  }
  UnlockBSRV();
  if (!ccb) return;
  ExFreePoolWithTag(ccb, kServerTag);
  // Its waiting requests are answered now: none of them reaches the disk.
  StartWaiting(bscb);
  DeReference(bscb);
}

void ServiceEventHandler(PVOID context, PSM_EVENT_BLOCK block) {
  auto* bscb = static_cast<BSCB*>(context);
  switch (block->Event) {
    case SM_EVENT_CLERK_LIST:
    case SM_EVENT_CLERK_ADDED: {
      ULONG count = block->Event == SM_EVENT_CLERK_LIST ? block->Count : 1;
      for (ULONG i = 0; i < count; ++i) AddClerk(bscb, &block->Clerks[i]);
      break;
    }
    case SM_EVENT_CLERK_REMOVED:
      RemoveClerk(bscb, block->Clerks[0].ClerkContext);
      break;
    default:
      break;
  }
}

// The access decision for an access request (an LDNET status). The node the request names must be a
// registered client, and the request must come from an address of that name: the name is the
// client's word, the address that of the circuit's connections. PASSIVE_LEVEL.
ULONG CheckClientAccess(RECEIVE_CONTEXT* rc) {
  BSCB* bscb = rc->Bscb;
  const LDNET_REQUEST& q = rc->Request;
  CHAR node[KELO_NODE_NAME_CHARS + 1] = {};
  ULONG address = 0;
  ULONG status = LDNET_ACCESS_GRANTED;
  LockBSRV();
  CCB* ccb = FindClerk(bscb, rc->Message.ClerkContext);
  if (!ccb) {
    status = LDNET_ACCESS_DENIED;
  } else if (ccb->Flags & 1) {
    status = LDNET_ALREADY_ACCESSED;
  } else {
    ccb->Flags |= 1;
    std::memcpy(ccb->NodeName, q.NodeName, KELO_NODE_NAME_CHARS);
    std::memcpy(node, q.NodeName, KELO_NODE_NAME_CHARS);
    address = ccb->PeerAddress;
    if (q.Mode != LDNET_MODE_READ_WRITE || !(bscb->Flags & BSCB_READ_WRITE)) status = LDNET_ACCESS_DENIED;
  }
  UnlockBSRV();
  if (status == LDNET_ACCESS_GRANTED &&
      (!NT_SUCCESS(CheckClientConnection(node)) || !NT_SUCCESS(CheckClientAddress(node, address)))) {
    status = LDNET_NOT_REGISTERED;
  }

  LockBSRV();
  ccb = FindClerk(bscb, rc->Message.ClerkContext);
  if (status == LDNET_ACCESS_GRANTED && !ccb) status = LDNET_ACCESS_DENIED;  // it left meanwhile
  if (status == LDNET_ACCESS_GRANTED) {
    ccb->Verified = 1;
    if (bscb->ModeHeld != MODE_NONE) {
      status = LDNET_CONFLICT;
    } else {
      ccb->Mode = MODE_READ_WRITE;
      bscb->Holders++;
      bscb->ModeHeld = MODE_READ_WRITE;
      bscb->Counters[COUNT_GRANTED]++;
    }
  }
  if (status != LDNET_ACCESS_GRANTED) bscb->Counters[COUNT_REFUSED]++;
  UnlockBSRV();
  return status;
}

// Whether the request's clerk may read (or write): LDNET_DONE, or the status to answer. A clerk
// that is no longer a registered client loses its hold here.
ULONG TestClientAccess(RECEIVE_CONTEXT* rc, bool write) {
  BSCB* bscb = rc->Bscb;
  CHAR node[KELO_NODE_NAME_CHARS + 1] = {};
  LockBSRV();
  CCB* ccb = FindClerk(bscb, rc->Message.ClerkContext);
  bool held = ccb && ccb->Mode != MODE_NONE && (!write || ccb->Mode == MODE_READ_WRITE);
  if (held) std::memcpy(node, ccb->NodeName, KELO_NODE_NAME_CHARS);
  UnlockBSRV();
  if (!held) return LDNET_DISK_FAILED;
  if (NT_SUCCESS(CheckClientConnection(node))) return LDNET_DONE;
  LockBSRV();
  ccb = FindClerk(bscb, rc->Message.ClerkContext);
  if (ccb) DropHold(bscb, ccb);
  bscb->Counters[COUNT_REFUSED]++;
  UnlockBSRV();
  return LDNET_NOT_REGISTERED;
}

NTSTATUS IoDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* io = static_cast<DISK_IO*>(context);
  NTSTATUS status = irp->IoStatus.Status;
  if (NT_SUCCESS(status) && irp->IoStatus.Information < io->Length) status = STATUS_UNSUCCESSFUL;
  auto routine = io->Routine;
  RECEIVE_CONTEXT* rc = io->Context;
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
  ExFreePoolWithTag(io, kServerTag);
  TransferEnded(rc);
  routine(rc, status);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a read or write of `length` bytes at `offset` to the disk below the whole-disk filter;
// `routine` gets the outcome unless this answers a failure.
NTSTATUS LDio(RECEIVE_CONTEXT* rc, UCHAR major, ULONGLONG offset, ULONG length, PMDL mdl,
              void (*routine)(RECEIVE_CONTEXT*, NTSTATUS)) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_UNSUCCESSFUL;
  PDEVICE_OBJECT lower = rc->Bscb->Filter.Lower;
  if (!lower) return STATUS_UNSUCCESSFUL;
  auto* io = static_cast<DISK_IO*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DISK_IO), kServerTag));
  if (!io) return STATUS_INSUFFICIENT_RESOURCES;
  *io = DISK_IO{routine, rc, length};
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (!irp) {
    ExFreePoolWithTag(io, kServerTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (lower->Flags & DO_DIRECT_IO) {
    irp->MdlAddress = mdl;
  } else {
    PVOID address = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (lower->Flags & DO_BUFFERED_IO) {
      irp->AssociatedIrp.SystemBuffer = address;
    } else {
      irp->UserBuffer = address;
    }
  }
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->Parameters.Read.Length = length;
  sp->Parameters.Read.ByteOffset.QuadPart = LONGLONG(offset);
  IoSetCompletionRoutine(irp, IoDone, io, TRUE, TRUE, TRUE);
  IoCallDriver(lower, irp);
  return STATUS_SUCCESS;
}

NTSTATUS LDread(RECEIVE_CONTEXT* rc, ULONGLONG offset, ULONG length, PMDL mdl) {
  return LDio(rc, IRP_MJ_READ, offset, length, mdl, ServerReceiveComp);
}

NTSTATUS LDwrite(RECEIVE_CONTEXT* rc, ULONGLONG offset, ULONG length, PMDL mdl) {
  return LDio(rc, IRP_MJ_WRITE, offset, length, mdl, ServerReceiveComp);
}

void VolumeInfoWork(PVOID context) {
  auto* rc = static_cast<RECEIVE_CONTEXT*>(context);
  ServerReceiveComp(rc, UpdateDiskGeometry(rc->Bscb));
}

void AccessWork(PVOID context) {
  auto* rc = static_cast<RECEIVE_CONTEXT*>(context);
  ReplyNow(rc, CheckClientAccess(rc));
}

// The reply to a request that reached the disk (or the geometry query).
void ServerReceiveComp(RECEIVE_CONTEXT* rc, NTSTATUS status) {
  BSCB* bscb = rc->Bscb;
  const LDNET_REQUEST& q = rc->Request;
  LDNET_REPLY& r = rc->Reply;
  r = LDNET_REPLY{};
  r.Magic = LDNET_MAGIC;
  r.Version = LDNET_VERSION;
  r.GeometryValid = 1;
  r.Opcode = q.Opcode;
  LockBSRV();
  r.Size = bscb->DiskSize;
  r.Cylinders = ULONG(bscb->Geometry.Cylinders.QuadPart);
  r.TracksPerCylinder = bscb->Geometry.TracksPerCylinder;
  r.SectorsPerTrack = bscb->Geometry.SectorsPerTrack;
  r.BytesPerSector = bscb->Geometry.BytesPerSector;
  if (NT_SUCCESS(status)) {
    r.Length = q.Length;
    r.Word = q.Word;
    r.Status = LDNET_DONE;
    if (q.Opcode == LDNET_OP_READ) {
      bscb->Counters[COUNT_READS]++;
      bscb->Counters[COUNT_BYTES_READ] += q.Length;
    } else if (q.Opcode == LDNET_OP_WRITE) {
      bscb->Counters[COUNT_WRITES]++;
      bscb->Counters[COUNT_BYTES_WRITTEN] += q.Length;
    }
  } else {
    r.Status = status == STATUS_DEVICE_OFF_LINE ? LDNET_OFF_LINE : LDNET_DISK_FAILED;
  }
  UnlockBSRV();
  if (!NT_SUCCESS(status)) FreeRead(rc);
  if (q.Opcode != LDNET_OP_READ && q.Opcode != LDNET_OP_WRITE) {
    r.Length = 0;
    r.Word = 0;
  }
  SendReply(rc);
}

// Serves the request delivered into the context.
void Serve(RECEIVE_CONTEXT* rc) {
  SM_MESSAGE& m = rc->Message;
  LDNET_REQUEST& q = rc->Request;
  q = LDNET_REQUEST{};
  ULONG first = m.DataSegment[0] ? ChainLength(m.DataSegment[0]) : 0;
  PVOID head = m.DataSegment[0] ? MmGetSystemAddressForMdlSafe(m.DataSegment[0], NormalPagePriority) : nullptr;
  if (head) std::memcpy(&q, head, first < sizeof q ? first : sizeof q);
  if (!head) first = 0;
  const bool has_data = m.DataSegment[1] != nullptr;
  const ULONG data_length = has_data ? ChainLength(m.DataSegment[1]) : 0;

  ULONG status = ValidateMessage(&q, first, has_data, data_length);
  // The reply record must fit the reply buffer the request announced, and a read's data the second.
  if (status == LDNET_DONE && m.ReplyBufferLength[0] < sizeof(LDNET_REPLY)) status = LDNET_BAD_DATA_SEGMENT;
  if (status == LDNET_DONE && q.Opcode == LDNET_OP_READ && q.Length > m.ReplyBufferLength[1]) {
    status = LDNET_BAD_DATA_SEGMENT;
  }
  if (status != LDNET_DONE) return ReplyNow(rc, status);

  // The access decision reads the node's hosts file: at PASSIVE_LEVEL.
  if (q.Opcode == LDNET_OP_ACCESS) {
    ExInitializeWorkItem(&rc->Work, AccessWork, rc);
    ExQueueWorkItem(&rc->Work, CriticalWorkQueue);
    return;
  }

  status = TestClientAccess(rc, q.Opcode == LDNET_OP_WRITE);
  if (status != LDNET_DONE) return ReplyNow(rc, status);

  if (q.Opcode == LDNET_OP_GET_VOLUME_INFO) {
    ExInitializeWorkItem(&rc->Work, VolumeInfoWork, rc);
    ExQueueWorkItem(&rc->Work, CriticalWorkQueue);
    return;
  }

  if (q.Length > LDNET_MAX_TRANSFER) return ReplyNow(rc, LDNET_DISK_FAILED);
  if (Admit(rc)) Transfer(rc);
}

// Issues a read or write that Admit or StartWaiting let go to the disk.
void Transfer(RECEIVE_CONTEXT* rc) {
  BSCB* bscb = rc->Bscb;
  const LDNET_REQUEST& q = rc->Request;
  LockBSRV();
  const ULONGLONG size = bscb->DiskSize;
  const bool cluster = bscb->Flags & BSCB_CLUSTER;
  UnlockBSRV();
  // A disk served for the cluster is off line here from the moment the node's lease may run out,
  // before the watchdog's fence has taken it to standby.
  if (cluster && !zhk::kernel::ClusterLeaseHeld()) {
    TransferEnded(rc);
    return ReplyNow(rc, LDNET_OFF_LINE);
  }
  // A transfer past the end is never issued; it fails as the disk would fail it, through the
  // completion, so that its reply carries the disk's size and geometry.
  if (q.Offset > size || q.Length > size - q.Offset) {
    TransferEnded(rc);
    return ServerReceiveComp(rc, STATUS_INVALID_PARAMETER);
  }
  NTSTATUS issued;
  if (q.Opcode == LDNET_OP_READ) {
    rc->ReadBuffer = ExAllocatePoolWithTag(NonPagedPool, q.Length ? q.Length : 1, kServerTag);
    rc->ReadMdl = rc->ReadBuffer ? NonPagedMdl(rc->ReadBuffer, q.Length) : nullptr;
    issued = rc->ReadMdl ? LDread(rc, q.Offset, q.Length, rc->ReadMdl) : STATUS_INSUFFICIENT_RESOURCES;
  } else {
    issued = LDwrite(rc, q.Offset, q.Length, rc->Message.DataSegment[1]);
  }
  if (!NT_SUCCESS(issued)) {
    TransferEnded(rc);
    ReplyNow(rc, LDNET_DISK_FAILED);
  }
}

void ServerReceive(PVOID context, SM_STATUS status) {
  auto* rc = static_cast<RECEIVE_CONTEXT*>(context);
  if (status == SM_NO_MEMORY || status == SM_NO_SUCH_OBJECT || status == SM_ABORTED) {
    DeReference(rc->Bscb);
    return;
  }
  if (status != SM_SUCCESS) return PostContext(rc);
  Serve(rc);
}

void ServerReplyComp(PVOID context, SM_STATUS) {
  auto* rc = static_cast<RECEIVE_CONTEXT*>(context);
  FreeRead(rc);
  PostContext(rc);
}

struct Waiter {
  KEVENT Done;
  SM_STATUS Status;
};

void Signal(PVOID context, SM_STATUS status) {
  auto* w = static_cast<Waiter*>(context);
  w->Status = status;
  KeSetEvent(&w->Done, 0, FALSE);
}

}  // namespace

ULONG ValidateMessage(const void* request, ULONG length, bool has_data, ULONG data_length) {
  if (length < sizeof(LDNET_REQUEST)) return LDNET_BAD_DATA_SEGMENT;
  LDNET_REQUEST q;
  std::memcpy(&q, request, sizeof q);
  if (q.Magic != LDNET_MAGIC) return LDNET_BAD_MAGIC;
  if (q.Version != LDNET_VERSION) return LDNET_BAD_VERSION;
  if (q.Opcode < LDNET_OP_READ || q.Opcode > LDNET_OP_ACCESS) return LDNET_BAD_OPCODE;
  if ((q.Opcode == LDNET_OP_WRITE) != has_data) return LDNET_BAD_DATA_SEGMENT;
  if (q.Opcode == LDNET_OP_WRITE && q.Length > data_length) return LDNET_BAD_DATA_SEGMENT;
  return LDNET_DONE;
}

NTSTATUS Start() { return NTSTATUS(keloserver::SMInit()); }

void Stop() { keloserver::SMUnload(); }

void InitBSCB(BSCB* bscb) {
  bscb->ReceiveContexts = nullptr;
  bscb->ReferenceCount = 0;
}

NTSTATUS AddService(BSCB* bscb) {
  NTSTATUS status = AllocateContexts(bscb);
  if (!NT_SUCCESS(status)) return status;
  WCHAR publishing[KELO_NAME_CHARS + 1] = {};
  LockBSRV();
  const WCHAR* from = (bscb->Flags & BSCB_CLUSTER) ? g.ClusterName : g.NodeNameW;
  for (ULONG i = 0; i < KELO_NAME_CHARS && from[i]; ++i) publishing[i] = from[i];
  bscb->ModeHeld = MODE_NONE;
  bscb->Holders = 0;
  UnlockBSRV();
  // The geometry gives the size that reads and writes are checked against.
  UpdateDiskGeometry(bscb);

  Waiter w;
  KeInitializeEvent(&w.Done, NotificationEvent, FALSE);
  w.Status = SM_SUCCESS;
  ULONG handle = 0;
  SM_STATUS started = keloserver::SMStartService(&handle, publishing, bscb->ServiceName, Signal, &w);
  if (started == SM_SUCCESS) {
    KeWaitForSingleObject(&w.Done, Executive, KernelMode, FALSE, nullptr);
    started = w.Status;
  }
  if (started != SM_SUCCESS) {
    FreeContexts(bscb);
    return NTSTATUS(started);
  }
  KeInitializeEvent(&bscb->Quiescent, NotificationEvent, FALSE);
  LockBSRV();
  bscb->ServiceHandle = handle;
  bscb->ReferenceCount += 1 + LONG(kReceiveContexts);
  UnlockBSRV();
  keloserver::SMRegisterEventHandler(handle, kClass, ServiceEventHandler, bscb);
  RECEIVE_CONTEXT* contexts = Contexts(bscb);
  for (ULONG i = 0; i < kReceiveContexts; ++i) {
    ResetContext(&contexts[i]);
    SM_STATUS posted = keloserver::SMReceiveData(handle, 0, kClass, &contexts[i].Message, ServerReceive, &contexts[i]);
    if (posted != SM_SUCCESS) {
      DeReference(bscb, LONG(kReceiveContexts - i));
      RemoveService(bscb);
      return NTSTATUS(posted);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS RemoveService(BSCB* bscb) {
  Waiter w;
  KeInitializeEvent(&w.Done, NotificationEvent, FALSE);
  w.Status = SM_SUCCESS;
  keloserver::SMStopService(bscb->ServiceHandle, Signal, &w);
  KeWaitForSingleObject(&w.Done, Executive, KernelMode, FALSE, nullptr);
  if (w.Status != SM_SUCCESS) return NTSTATUS(w.Status);
  DeReference(bscb);
  KeWaitForSingleObject(&bscb->Quiescent, Executive, KernelMode, FALSE, nullptr);
  // Every clerk is gone (the session layer reports each before the stop completes; each held a
  // reference), and so is every receive.
  FreeContexts(bscb);
  return STATUS_SUCCESS;
}

}  // namespace keloserver::net
