// Stream connections on TCP port 579: the connection table, sends and receives in pieces of at
// most the maximum send size, the tear-down, and the set-up of a connection (the server build's
// acceptors and the first packet of each connection they accept, the client build's connect).
//
// A connection goes NEW -> ASSOCIATED -> CONNECTING (listening, or connecting) -> CONNECTED ->
// CLOSING. Its set-up is a request that the worker drives a step at a time and that reports once,
// through setupComplete: a connect, sending its first packet; an acceptor's TDI listen, which hands
// the accepted connection over to a request of its own that receives the first packet (an arrival,
// smxpArrived) and listens again on a new connection. A connection that is not connected yet is only
// told to stop; its set-up then fails and tears it down. Only the worker frees a connection, at the
// end of its tear-down, after which its handle names nothing: completions that arrive later find
// no connection and only report to their requester.
#include <algorithm>

#include "session/gyr_mdl.h"
#include "session/sm_pool.h"
#include "session/smxp_internal.h"

namespace {

constexpr USHORT kPortNetworkOrder = USHORT(SMXP_PORT >> 8 | (SMXP_PORT & 0xFF) << 8);
constexpr LONGLONG kRetryDelay = 100000;                // 10 ms
constexpr LONGLONG kDisassociateLimit = 2 * 10000000;  // then the object is released anyway

void BuildAssociate(PIRP irp, PSMXP_ENDPOINT object, PIO_COMPLETION_ROUTINE routine, PVOID ctx, PVOID address) {
  TdiBuildAssociateAddress(irp, object->Device, object->File, routine, ctx, static_cast<HANDLE>(address));
}
void BuildDisassociate(PIRP irp, PSMXP_ENDPOINT object, PIO_COMPLETION_ROUTINE routine, PVOID ctx, PVOID) {
  TdiBuildDisassociateAddress(irp, object->Device, object->File, routine, ctx);
}
void BuildAbort(PIRP irp, PSMXP_ENDPOINT object, PIO_COMPLETION_ROUTINE routine, PVOID ctx, PVOID) {
  TdiBuildDisconnect(irp, object->Device, object->File, routine, ctx, nullptr, TDI_DISCONNECT_ABORT, nullptr, nullptr);
}

// Moves every request of `queue` to `out`.
void TakeAll(PLIST_ENTRY queue, PLIST_ENTRY out) {
  while (!IsListEmpty(queue)) InsertTailList(out, RemoveHeadList(queue));
}

void ReportAll(PLIST_ENTRY list, SM_STATUS status, ULONG handle) {
  while (!IsListEmpty(list)) {
    smxpReport(CONTAINING_RECORD(RemoveHeadList(list), SMXP_REQUEST, Link), status, 0, handle, 0);
  }
}

// Under the lock, which it releases: starts the tear-down of a connection whatever its state
// (`force`), or as SMXPStreamDisconnect asks (a connection still being set up is only told to stop).
void Destroy(PSMXP_CONNECTION c, SMXP_COMPLETION completion, PVOID context, bool force) {
  LIST_ENTRY failed;
  InitializeListHead(&failed);
  bool report_now = false;
  const ULONG handle = c->Handle;
  if (c->State == SMXP_CLOSING) {
    if (completion && !c->DestroyCompletion) {
      c->DestroyCompletion = completion;
      c->DestroyContext = context;
    } else {
      report_now = true;
    }
  } else if (c->State == SMXP_CONNECTED || force) {
    c->State = SMXP_CLOSING;
    c->DestroyCompletion = completion;
    c->DestroyContext = context;
    TakeAll(&c->SendQueue, &failed);
    TakeAll(&c->ReceiveQueue, &failed);
    c->TeardownQueued = TRUE;
    smxpQueueWork(c->Teardown, true);
  } else {
    c->Stop = TRUE;
    if (c->StepIrp) IoCancelIrp(c->StepIrp);
    report_now = true;
  }
  const SM_STATUS status = smxpFailure(SM_TRANSPORT_FAILED);
  smRelease(&g_smxp.Lock);
  ReportAll(&failed, status, handle);
  if (report_now) smxpFailAtOnce(SM_SUCCESS, nullptr, handle, completion, context);
}

// Reports the end of a listen or connect: a failure (SM_ABORTED when the connection was told to
// stop) tears its connection down.
void setupComplete(PSMXP_REQUEST r, SM_STATUS status) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  ULONG peer = 0;
  if (c) {
    if (c->Stop) status = SM_ABORTED;
    c->Setup = nullptr;
    c->FirstPacketDeadline = 0;
    peer = c->RemoteAddress;
  }
  if (status != SM_SUCCESS) status = status == SM_ABORTED ? SM_ABORTED : smxpFailure(SM_TRANSPORT_FAILED);
  if (status != SM_SUCCESS && c) {
    Destroy(c, nullptr, nullptr, true);
  } else {
    smRelease(&g_smxp.Lock);
  }
  smxpReport(r, status, status == SM_SUCCESS ? r->Length : r->Done, r->Connection, peer);
}

// Opens the connection object (its context: the connection's handle), its tear-down IRPs, and
// associates it with `address`.
NTSTATUS OpenConnectionObject(PSMXP_CONNECTION c, PSMXP_ENDPOINT address) {
  CONNECTION_CONTEXT context = reinterpret_cast<CONNECTION_CONTEXT>(ULONG_PTR(c->Handle));
  NTSTATUS status = smxpOpenObject(true, TdiConnectionContext, &context, sizeof context, 0, &c->Object);
  if (!NT_SUCCESS(status)) return status;
  c->Resources |= SMXP_RES_OBJECT;
  c->DisconnectIrp = smxpAllocIrp(c->Object.Device);
  c->DisassociateIrp = smxpAllocIrp(c->Object.Device);
  c->Resources |= SMXP_RES_IRPS;
  if (!c->DisconnectIrp || !c->DisassociateIrp) return STATUS_INSUFFICIENT_RESOURCES;
  status = smxpSyncTdi(&c->Object, nullptr, BuildAssociate, address->Handle);
  if (NT_SUCCESS(status)) c->Resources |= SMXP_RES_ASSOCIATED;
  return status;
}

// The set-up's connection for a step of the worker, or nullptr after reporting the set-up's end.
// Answers the state the step is in.
PSMXP_CONNECTION SetupConnection(PSMXP_REQUEST r, ULONG* state) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  if (!c || c->Stop || !g_smxp.Up) {
    SM_STATUS status = !c ? smxpFailure(SM_TRANSPORT_FAILED) : SM_ABORTED;
    smRelease(&g_smxp.Lock);
    setupComplete(r, status);
    return nullptr;
  }
  *state = c->State;
  smRelease(&g_smxp.Lock);
  return c;
}

// Sends a step's IRP, remembered as the one to cancel when the connection is told to stop (or an
// arrival is dropped). Worker only.
void SendStepIrp(PSMXP_CONNECTION c, PIRP irp, ULONG new_state) {
  smAcquire(&g_smxp.Lock);
  c->StepIrp = irp;
  c->State = new_state;
  smRelease(&g_smxp.Lock);
  smxpSendIrp(c->Object.Device, irp);
  // A stop (or a drop) that came while the step was built found no IRP to cancel. While StepIrp
  // still names it, its completion has not run.
  smAcquire(&g_smxp.Lock);
  if ((c->Stop || c->TimedOut) && c->StepIrp == irp) IoCancelIrp(irp);
  smRelease(&g_smxp.Lock);
}

// A step's IRP completed: the connection (nullptr when gone), with the IRP forgotten. Takes the lock.
PSMXP_CONNECTION StepDone(PSMXP_REQUEST r, PIRP irp) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  if (c && c->StepIrp == irp) c->StepIrp = nullptr;
  smxpFreePartial(r->Partial);
  r->Partial = nullptr;
  return c;
}

// ---- sends and receives ----
//
// The request that becomes a connection's current send or receive is started by the thread that
// made it current (the requester, or the completion of the one before it): its pieces go to the
// transport from that thread instead of waiting for the worker. While such a thread uses the
// connection it counts in Issuers, and the tear-down waits for the count to fall to zero before
// it releases the connection object, so a connection is never freed under a piece being sent.
// Ordering is kept by the current request and the FIFO queue behind it, as on the worker. Nested
// starts (a completion that starts the next request, whose piece completes at once, and so on)
// are bounded: past kMaxNesting the start goes to the worker.

constexpr int kMaxNesting = 16;

// A piece sent from this thread whose IRP completed inside the call that sent it: the completion
// routine only records the outcome, and the sender carries on once the call has returned.
struct INLINE_PIECE {
  PSMXP_REQUEST Request;
  BOOLEAN Completed;
  NTSTATUS Status;
  ULONG Moved;
  INLINE_PIECE* Outer;
};
thread_local INLINE_PIECE* tl_inline = nullptr;
thread_local int tl_nesting = 0;

void ContinueIO(PSMXP_REQUEST r);

// Under the lock: a piece of the request moved bytes on `c` now.
void NoteMoved(PSMXP_CONNECTION c, PSMXP_REQUEST r) {
  (r->Kind == SMXP_WORK_STREAM_SEND ? c->Progress.Sent : c->Progress.Received) = KeQueryInterruptTime();
}

// The outcome of a piece: the request completes or its next piece starts.
void PieceOutcome(PSMXP_REQUEST r, NTSTATUS status, ULONG moved) {
  if (NT_SUCCESS(status) && moved != 0) {
    smAcquire(&g_smxp.Lock);
    if (PSMXP_CONNECTION c = smxpLookup(r->Connection)) NoteMoved(c, r);
    smRelease(&g_smxp.Lock);
  }
  if (!NT_SUCCESS(status) || moved == 0) {
    // An error, or a receive that found the connection closed by the peer.
    completeIO(r, SM_TRANSPORT_FAILED, r->Done);
    return;
  }
  r->Done += moved;
  if (r->Done >= r->Length) {
    completeIO(r, SM_SUCCESS, r->Done);
  } else {
    ContinueIO(r);
  }
}

NTSTATUS PieceDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PSMXP_REQUEST>(context);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG moved = NT_SUCCESS(status) ? ULONG(irp->IoStatus.Information) : 0;
  smxpFreePartial(r->Partial);
  r->Partial = nullptr;
  for (INLINE_PIECE* p = tl_inline; p; p = p->Outer) {
    if (p->Request == r) {
      p->Completed = TRUE;
      p->Status = status;
      p->Moved = moved;
      smxpIrpDone(irp);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  }
  PieceOutcome(r, status, moved);
  smxpIrpDone(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds the IRP of the request's next piece on the connection; nullptr (the request completed with
// SM_NO_MEMORY) when memory is short.
PIRP BuildPiece(PSMXP_REQUEST r, PSMXP_CONNECTION c) {
  const bool send = r->Kind == SMXP_WORK_STREAM_SEND;
  const ULONG piece = std::min(r->Length - r->Done, g_smxp.MaxSendSize);
  PMDL mdl = r->Mdl;
  if (r->Done != 0 || r->Length > g_smxp.MaxSendSize) {
    r->Partial = buildPartialMdl(r->Mdl, r->Done, piece);
    mdl = r->Partial;
  }
  PIRP irp = mdl ? smxpAllocIrp(c->Object.Device) : nullptr;
  if (!irp) {
    completeIO(r, SM_NO_MEMORY, r->Done);
    return nullptr;
  }
  if (send) {
    TdiBuildSend(irp, c->Object.Device, c->Object.File, PieceDone, r, mdl, 0, piece);
  } else {
    TdiBuildReceive(irp, c->Object.Device, c->Object.File, PieceDone, r, mdl,
                    TDI_RECEIVE_NORMAL | TDI_RECEIVE_EXPEDITED, piece);
  }
  return irp;
}

// Under the lock, which it releases: the connection's user `c` (counted in Issuers) is done with it;
// the last one lets a waiting tear-down go on.
void LeaveConnection(PSMXP_CONNECTION c) {
  if (--c->Issuers == 0 && c->TeardownWaiting) {
    c->TeardownWaiting = FALSE;
    smxpQueueWork(c->Teardown, true);
  }
  smRelease(&g_smxp.Lock);
}

// Sends the request's pieces from this thread while they complete at once; one that stays pending
// goes on in its completion routine. `c` is counted in Issuers by the caller.
void IssuePieces(PSMXP_REQUEST r, PSMXP_CONNECTION c) {
  for (;;) {
    PIRP irp = BuildPiece(r, c);
    if (!irp) return;
    INLINE_PIECE here{r, FALSE, STATUS_SUCCESS, 0, tl_inline};
    tl_inline = &here;
    smxpSendIrp(c->Object.Device, irp);
    tl_inline = here.Outer;
    if (!here.Completed) return;  // the request now belongs to its completion routine
    if (!NT_SUCCESS(here.Status) || here.Moved == 0 || r->Done + here.Moved >= r->Length) {
      PieceOutcome(r, here.Status, here.Moved);
      return;
    }
    r->Done += here.Moved;
    smAcquire(&g_smxp.Lock);
    NoteMoved(c, r);
    const bool connected = c->State == SMXP_CONNECTED;
    smRelease(&g_smxp.Lock);
    if (!connected) {
      completeIO(r, SM_TRANSPORT_FAILED, r->Done);
      return;
    }
  }
}

// Starts the next piece of a request that is its connection's current one: from this thread when
// the connection is connected and nesting allows, else on the worker.
void ContinueIO(PSMXP_REQUEST r) {
  if (tl_nesting >= kMaxNesting) {
    smxpQueueWork(r, false);
    return;
  }
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  if (!c || c->State != SMXP_CONNECTED) {
    smRelease(&g_smxp.Lock);
    completeIO(r, SM_TRANSPORT_FAILED, r->Done);
    return;
  }
  ++c->Issuers;
  smRelease(&g_smxp.Lock);
  ++tl_nesting;
  IssuePieces(r, c);
  --tl_nesting;
  smAcquire(&g_smxp.Lock);
  LeaveConnection(c);
}

// A step of the worker: the next piece of a request queued to it.
void PieceStep(PSMXP_REQUEST r, bool) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  bool connected = c && c->State == SMXP_CONNECTED;
  smRelease(&g_smxp.Lock);
  if (!connected) {
    completeIO(r, SM_TRANSPORT_FAILED, r->Done);
    return;
  }
  // The worker alone frees connections: `c` stays valid for this step.
  PIRP irp = BuildPiece(r, c);
  if (irp) smxpSendIrp(c->Object.Device, irp);
}

void SubmitIO(ULONG kind, ULONG connection, PMDL mdl, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  if (!g_smxp.Up) {
    smxpFailAtOnce(SM_ABORTED, mdl, connection, completion, context);
    return;
  }
  PSMXP_REQUEST r = smxpAllocRequest(kind, nullptr, length, FALSE, completion, context);
  if (!r) {
    smxpFailAtOnce(SM_NO_MEMORY, mdl, connection, completion, context);
    return;
  }
  r->Mdl = mdl;
  r->Connection = connection;
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(connection);
  if (!c || c->State != SMXP_CONNECTED || !mdl || gyr_mdl_chain_length(mdl) < length) {
    smRelease(&g_smxp.Lock);
    smxpFreeRequest(r);
    smxpFailAtOnce(SM_NOT_CONNECTED, mdl, connection, completion, context);
    return;
  }
  if (length == 0) {
    smRelease(&g_smxp.Lock);
    smxpReport(r, SM_SUCCESS, 0, connection, 0);
    return;
  }
  const bool send = kind == SMXP_WORK_STREAM_SEND;
  PSMXP_REQUEST& current = send ? c->CurrentSend : c->CurrentReceive;
  if (current) {
    InsertTailList(send ? &c->SendQueue : &c->ReceiveQueue, &r->Link);
    smRelease(&g_smxp.Lock);
    return;
  }
  current = r;
  smRelease(&g_smxp.Lock);
  ContinueIO(r);
}

// ---- listen (server build) and connect (client build) ----

// The listen or the connect reached its peer: next, the first packet.
NTSTATUS PeerReached(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PSMXP_REQUEST>(context);
  NTSTATUS status = irp->IoStatus.Status;
  PSMXP_CONNECTION c = StepDone(r, irp);
  if (c && !c->Stop && NT_SUCCESS(status)) {
    c->Resources |= SMXP_RES_CONNECTED;
#if defined(SM_SERVER_BUILD)
    if (r->Kind == SMXP_WORK_LISTEN) {
      c->RemoteAddress = c->ReturnAddress.Address[0].Address[0].in_addr;
      smxpArrived(c, r);
      smxpIrpDone(irp);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
#endif
    smxpQueueWork(r, true);
    smRelease(&g_smxp.Lock);
  } else {
    smRelease(&g_smxp.Lock);
    setupComplete(r, SM_TRANSPORT_FAILED);
  }
  smxpIrpDone(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

#if defined(SM_SERVER_BUILD)

NTSTATUS FirstPacketReceived(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PSMXP_REQUEST>(context);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG got = NT_SUCCESS(status) ? ULONG(irp->IoStatus.Information) : 0;
  PSMXP_CONNECTION c = StepDone(r, irp);
  if (c && !c->Stop && !c->TimedOut && got > 0) {
    r->Done += got;
    if (r->Done >= r->Length) {
      c->State = SMXP_CONNECTED;
      smRelease(&g_smxp.Lock);
      setupComplete(r, SM_SUCCESS);
    } else {
      smxpQueueWork(r, true);
      smRelease(&g_smxp.Lock);
    }
  } else {
    // Failed, told to stop, or dropped (its first packet came too late, or room was made): it goes.
    smRelease(&g_smxp.Lock);
    setupComplete(r, SM_TRANSPORT_FAILED);
  }
  smxpIrpDone(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

#endif  // SM_SERVER_BUILD

#if defined(SM_CLIENT_BUILD)

NTSTATUS FirstPacketSent(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PSMXP_REQUEST>(context);
  NTSTATUS status = irp->IoStatus.Status;
  PSMXP_CONNECTION c = StepDone(r, irp);
  bool ok = c && !c->Stop && NT_SUCCESS(status);
  if (ok) {
    r->Done = r->Length;
    c->State = SMXP_CONNECTED;
  }
  smRelease(&g_smxp.Lock);
  setupComplete(r, ok ? SM_SUCCESS : SM_TRANSPORT_FAILED);
  smxpIrpDone(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

#endif  // SM_CLIENT_BUILD

}  // namespace

// ---- shared routines ----

PSMXP_CONNECTION smxpLookup(ULONG handle) {
  PVOID object = nullptr;
  if (!g_smxp.Connections ||
      OHLookupObject(g_smxp.Connections, OH_CALLER_LOCKED, handle, nullptr, &object, nullptr) != SM_SUCCESS) {
    return nullptr;
  }
  return static_cast<PSMXP_CONNECTION>(object);
}

PSMXP_CONNECTION smxpNewConnection(PSMXP_REQUEST setup) {
  auto* c = static_cast<PSMXP_CONNECTION>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMXP_CONNECTION), kSmTransportTag));
  if (!c) return nullptr;
  *c = SMXP_CONNECTION{};
  c->Teardown = smxpAllocRequest(SMXP_WORK_TEARDOWN, nullptr, 0, FALSE, nullptr, nullptr);
  if (!c->Teardown || OHAddObject(g_smxp.Connections, OH_CALLER_LOCKED, 1, c, 0, &c->Handle) != SM_SUCCESS) {
    smxpFreeRequest(c->Teardown);
    ExFreePoolWithTag(c, kSmTransportTag);
    return nullptr;
  }
  c->State = SMXP_NEW;
  InitializeListHead(&c->SendQueue);
  InitializeListHead(&c->ReceiveQueue);
  c->RequestInfo.RemoteAddress = &c->RequestAddress;
  c->RequestInfo.RemoteAddressLength = sizeof c->RequestAddress;
  c->ReturnInfo.RemoteAddress = &c->ReturnAddress;
  c->ReturnInfo.RemoteAddressLength = sizeof c->ReturnAddress;
  c->Teardown->Connection = c->Handle;
  c->Setup = setup;
  setup->Connection = c->Handle;
  ++g_smxp.ConnectionCount;
  return c;
}

PMDL buildPartialMdl(PMDL chain, ULONG offset, ULONG length) {
  PMDL first = nullptr, last = nullptr;
  for (PMDL m = chain; m && length > 0; m = m->Next) {
    ULONG count = MmGetMdlByteCount(m);
    if (offset >= count) {
      offset -= count;
      continue;
    }
    ULONG take = std::min(count - offset, length);
    auto* va = static_cast<char*>(MmGetMdlVirtualAddress(m)) + offset;
    PMDL part = IoAllocateMdl(va, take, FALSE, FALSE, nullptr);
    if (!part) {
      smxpFreePartial(first);
      return nullptr;
    }
    IoBuildPartialMdl(m, part, va, take);
    (last ? last->Next : first) = part;
    last = part;
    length -= take;
    offset = 0;
  }
  return first;
}

void smxpFreePartial(PMDL partial) {
  while (partial) {
    PMDL next = partial->Next;
    IoFreeMdl(partial);
    partial = next;
  }
}

void destroyConnection(PSMXP_CONNECTION c, SMXP_COMPLETION completion, PVOID context) {
  Destroy(c, completion, context, false);
}

void completeIO(PSMXP_REQUEST r, SM_STATUS status, ULONG byte_count) {
  const bool send = r->Kind == SMXP_WORK_STREAM_SEND;
  PSMXP_REQUEST next = nullptr;
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  if (status != SM_SUCCESS) status = smxpFailure(SM_TRANSPORT_FAILED);
  if (c) {
    PSMXP_REQUEST& current = send ? c->CurrentSend : c->CurrentReceive;
    if (current == r) current = nullptr;
    if (status != SM_SUCCESS && c->State == SMXP_CONNECTED) {
      Destroy(c, nullptr, nullptr, true);
      smxpReport(r, status, byte_count, r->Connection, 0);
      return;
    }
    PLIST_ENTRY queue = send ? &c->SendQueue : &c->ReceiveQueue;
    if (c->State == SMXP_CONNECTED && !current && !IsListEmpty(queue)) {
      current = CONTAINING_RECORD(RemoveHeadList(queue), SMXP_REQUEST, Link);
      next = current;
    }
  }
  smRelease(&g_smxp.Lock);
  smxpReport(r, status, byte_count, r->Connection, 0);
  if (next) ContinueIO(next);
}

void smxpStreamSendStep(PSMXP_REQUEST r) { PieceStep(r, true); }
void smxpStreamReceiveStep(PSMXP_REQUEST r) { PieceStep(r, false); }

void smxpTeardownStep(PSMXP_REQUEST r) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(r->Connection);
  if (!c) {
    smRelease(&g_smxp.Lock);
    return;
  }
  if (c->Issuers > 0) {
    // A thread is sending a piece on the connection: the last one to leave queues this again.
    c->TeardownWaiting = TRUE;
    smRelease(&g_smxp.Lock);
    return;
  }
  if (c->StepIrp) IoCancelIrp(c->StepIrp);
  const bool abort = (c->Resources & SMXP_RES_CONNECTED) && !c->Disconnected;
  smRelease(&g_smxp.Lock);

  // An abortive disconnect ends the send and receive in flight.
  if (abort && c->DisconnectIrp) {
    smxpSyncTdi(&c->Object, c->DisconnectIrp, BuildAbort, nullptr);
    c->Disconnected = TRUE;
  }
  if (c->Resources & SMXP_RES_ASSOCIATED) {
    NTSTATUS status = smxpSyncTdi(&c->Object, c->DisassociateIrp, BuildDisassociate, nullptr);
    if (!NT_SUCCESS(status)) {
      // Tried again from the work queue (the worker never sleeps on it) for a bounded time; then
      // the object is released anyway, which also ends its association.
      LONGLONG now = smxpNow();
      if (c->DisassociateGiveUp == 0) c->DisassociateGiveUp = now + kDisassociateLimit;
      if (now < c->DisassociateGiveUp) {
        smxpDeferWork(r, kRetryDelay);
        return;
      }
    }
    c->Resources &= ~SMXP_RES_ASSOCIATED;
  }

  smxpCloseObject(&c->Object);
  if (c->DisconnectIrp) IoFreeIrp(c->DisconnectIrp);
  if (c->DisassociateIrp) IoFreeIrp(c->DisassociateIrp);
  c->DisconnectIrp = c->DisassociateIrp = nullptr;
  if (c->Resources & SMXP_RES_LOCAL_ENDPOINT) smxpCloseObject(&c->Local);
  c->Resources = 0;

  LIST_ENTRY failed;
  InitializeListHead(&failed);
  smAcquire(&g_smxp.Lock);
  TakeAll(&c->SendQueue, &failed);
  TakeAll(&c->ReceiveQueue, &failed);
  OHRemoveObject(g_smxp.Connections, OH_CALLER_LOCKED, c->Handle, nullptr, nullptr, nullptr);
  --g_smxp.ConnectionCount;
  if (c->Arrival) --g_smxp.Arrivals;
  const SM_STATUS status = smxpFailure(SM_TRANSPORT_FAILED);
  smRelease(&g_smxp.Lock);
  KeSetEvent(&g_smxp.Drained, IO_NO_INCREMENT, FALSE);

  ReportAll(&failed, status, c->Handle);
  SMXP_COMPLETION completion = c->DestroyCompletion;
  PVOID context = c->DestroyContext;
  const ULONG handle = c->Handle;
  smxpFreeRequest(c->Teardown);
  ExFreePoolWithTag(c, kSmTransportTag);
  smxpFailAtOnce(SM_SUCCESS, nullptr, handle, completion, context);
}

#if defined(SM_SERVER_BUILD)
void smxpArrived(PSMXP_CONNECTION c, PSMXP_REQUEST acceptor) {
  // The acceptor listens again at once, on a connection object of its own.
  acceptor->Done = 0;
  c->Setup = nullptr;
  PSMXP_CONNECTION fresh = g_smxp.Up ? smxpNewConnection(acceptor) : nullptr;
  if (fresh) smxpQueueWork(acceptor, true);

  // The arrivals that have not spoken yet: those of this address, and the oldest.
  ULONG same = 0;
  PSMXP_CONNECTION oldest = nullptr;
  smxpForEachConnection([&](PSMXP_CONNECTION x) {
    if (!x->Arrival || x->Ready || x->TimedOut || x->State == SMXP_CLOSING) return;
    if (x->RemoteAddress == c->RemoteAddress) ++same;
    if (!oldest || x->ArrivalOrder < oldest->ArrivalOrder) oldest = x;
  });

  PSMXP_REQUEST first = nullptr;
  if (g_smxp.Up && same < SMXP_SILENT_PER_ADDRESS) {
    first = smxpAllocRequest(SMXP_WORK_LISTEN, c->First, g_smxp.FirstPacketLength, TRUE, smxpArrivalDone, nullptr);
  }
  if (!first) {
    Destroy(c, nullptr, nullptr, true);  // releases the lock
    if (!fresh) smxpReport(acceptor, smxpFailure(SM_TRANSPORT_FAILED), 0, 0, 0);
    return;
  }
  first->Role = SMXP_ARRIVAL;
  first->Connection = c->Handle;
  c->Setup = first;
  c->Arrival = TRUE;
  c->ArrivalOrder = ++g_smxp.ArrivalCount;
  c->FirstPacketDeadline = smxpNow() + SMXP_FIRST_PACKET_LIMIT;
  ++g_smxp.Arrivals;
  smxpQueueWork(first, true);
  // Room for it: the oldest arrival that has not spoken goes as one whose time ran out.
  if (g_smxp.Arrivals > SMXP_MAX_ARRIVALS && oldest) {
    oldest->TimedOut = TRUE;
    if (oldest->StepIrp) IoCancelIrp(oldest->StepIrp);
  }
  smRelease(&g_smxp.Lock);
  if (!fresh) smxpReport(acceptor, smxpFailure(SM_TRANSPORT_FAILED), 0, 0, 0);
}
#endif

void smxpCheckFirstPackets() {
  const LONGLONG now = smxpNow();
  smAcquire(&g_smxp.Lock);
  smxpForEachConnection([now](PSMXP_CONNECTION c) {
    if (c->FirstPacketDeadline != 0 && now >= c->FirstPacketDeadline && !c->TimedOut) {
      c->TimedOut = TRUE;
      if (c->StepIrp) IoCancelIrp(c->StepIrp);
    }
  });
  smRelease(&g_smxp.Lock);
}

void smxpListenStep(PSMXP_REQUEST r) {
#if defined(SM_SERVER_BUILD)
  ULONG state = 0;
  PSMXP_CONNECTION c = SetupConnection(r, &state);
  if (!c) return;
  if (state == SMXP_NEW) {
    if (!NT_SUCCESS(OpenConnectionObject(c, &g_smxp.Tcp))) {
      setupComplete(r, SM_TRANSPORT_FAILED);
      return;
    }
    state = SMXP_ASSOCIATED;
  }
  PIRP irp = smxpAllocIrp(c->Object.Device);
  if (!irp) {
    setupComplete(r, SM_NO_MEMORY);
    return;
  }
  if (state == SMXP_ASSOCIATED) {
    TdiBuildListen(irp, c->Object.Device, c->Object.File, PeerReached, r, 0, nullptr, &c->ReturnInfo);
    SendStepIrp(c, irp, SMXP_CONNECTING);
    return;
  }
  // An arrival: the next part of its first packet.
  smAcquire(&g_smxp.Lock);
  const bool late = c->TimedOut;
  smRelease(&g_smxp.Lock);
  r->Partial = late ? nullptr : buildPartialMdl(r->Mdl, r->Done, r->Length - r->Done);
  if (late || !r->Partial) {
    IoFreeIrp(irp);
    setupComplete(r, late ? SM_TRANSPORT_FAILED : SM_NO_MEMORY);
    return;
  }
  TdiBuildReceive(irp, c->Object.Device, c->Object.File, FirstPacketReceived, r, r->Partial, TDI_RECEIVE_NORMAL,
                  r->Length - r->Done);
  SendStepIrp(c, irp, SMXP_CONNECTING);
#else
  smxpReport(r, SM_NOT_CONNECTED, 0, 0, 0);
#endif
}

void smxpConnectStep(PSMXP_REQUEST r) {
#if defined(SM_CLIENT_BUILD)
  ULONG state = 0;
  PSMXP_CONNECTION c = SetupConnection(r, &state);
  if (!c) return;
  if (state == SMXP_NEW) {
    NTSTATUS status = smxpOpenAddress(true, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &c->Local);
    if (NT_SUCCESS(status)) {
      c->Resources |= SMXP_RES_LOCAL_ENDPOINT;
      status = OpenConnectionObject(c, &c->Local);
    }
    if (!NT_SUCCESS(status)) {
      setupComplete(r, SM_TRANSPORT_FAILED);
      return;
    }
    state = SMXP_ASSOCIATED;
  }
  PIRP irp = smxpAllocIrp(c->Object.Device);
  if (!irp) {
    setupComplete(r, SM_NO_MEMORY);
    return;
  }
  if (state == SMXP_ASSOCIATED) {
    TdiInitIpAddress(&c->RequestAddress, c->RemoteAddress, kPortNetworkOrder);
    TdiBuildConnect(irp, c->Object.Device, c->Object.File, PeerReached, r, nullptr, &c->RequestInfo, &c->ReturnInfo);
  } else {
    TdiBuildSend(irp, c->Object.Device, c->Object.File, FirstPacketSent, r, r->Mdl, 0, r->Length);
  }
  SendStepIrp(c, irp, SMXP_CONNECTING);
#else
  smxpReport(r, SM_NOT_CONNECTED, 0, 0, 0);
#endif
}

void SMXPStreamSend(ULONG connection, PMDL chain, SMXP_COMPLETION completion, PVOID context) {
  SubmitIO(SMXP_WORK_STREAM_SEND, connection, chain, gyr_mdl_chain_length(chain), completion, context);
}

SMXP_PROGRESS SMXPStreamProgress(ULONG connection) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(connection);
  SMXP_PROGRESS progress = c ? c->Progress : SMXP_PROGRESS{};
  smRelease(&g_smxp.Lock);
  return progress;
}

void SMXPStreamReceive(ULONG connection, PMDL mdl, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  SubmitIO(SMXP_WORK_STREAM_RECEIVE, connection, mdl, length, completion, context);
}

void SMXPStreamDisconnect(ULONG connection, SMXP_COMPLETION completion, PVOID context) {
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(connection);
  if (!c) {
    smRelease(&g_smxp.Lock);
    smxpFailAtOnce(SM_NOT_CONNECTED, nullptr, connection, completion, context);
    return;
  }
  destroyConnection(c, completion, context);
}

#if defined(SM_CLIENT_BUILD)
namespace {

// Starts a connect on a new connection.
void SubmitSetup(ULONG kind, ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  if (!g_smxp.Up) {
    smxpFailAtOnce(SM_ABORTED, buffer, 0, completion, context);
    return;
  }
  PSMXP_REQUEST r = length ? smxpAllocRequest(kind, buffer, length, TRUE, completion, context) : nullptr;
  if (!r) {
    smxpFailAtOnce(length ? SM_NO_MEMORY : SM_TRANSPORT_FAILED, buffer, 0, completion, context);
    return;
  }
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpNewConnection(r);
  if (c) {
    c->RemoteAddress = address;
    smxpQueueWork(r, true);
  }
  smRelease(&g_smxp.Lock);
  if (!c) {
    smxpFreeRequest(r);
    smxpFailAtOnce(SM_NO_MEMORY, buffer, 0, completion, context);
  }
}

}  // namespace

void SMXPStreamConnect(ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  SubmitSetup(SMXP_WORK_CONNECT, address, buffer, length, completion, context);
}
#endif
