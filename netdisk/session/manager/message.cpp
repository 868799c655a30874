// Stream messages: requests and their replies on a circuit's channels, headers and segments,
// posted receives, aborts, and the clerk database's queue of storage operations.
#include "session/gyr_mdl.h"
#include "session/manager/sm_internal.h"

namespace {

ULONG SlotCount(PMDL const (&slots)[SM_MAX_SEGMENTS]) {
  ULONG n = 0;
  while (n < SM_MAX_SEGMENTS && slots[n]) ++n;
  return n;
}

PMDL ChainTail(PMDL mdl) {
  while (mdl->Next) mdl = mdl->Next;
  return mdl;
}

// Links the header and the slots' chains into one chain; the tails are remembered for
// repairMdls.
void LinkChain(PSM_MESSAGE msg, PMDL (&slots)[SM_MAX_SEGMENTS], ULONG count) {
  PMDL tail = msg->Sm.HeaderMdl;
  tail->Next = nullptr;
  for (ULONG i = 0; i < count; ++i) {
    tail->Next = slots[i];
    tail = ChainTail(slots[i]);
    msg->Sm.DataTail[i] = tail;
  }
}

void RemoveFromQueue(PSM_MESSAGE msg) {
  if (msg->Sm.Queued) {
    RemoveEntryList(&msg->Sm.Link);
    msg->Sm.Queued = FALSE;
  }
}

void CompleteLater(SM_COMPLETION completion, PVOID context, SM_STATUS status, SmDeferred& later) {
  later.Add([completion, context, status] { completion(context, status); });
}

struct HEADER_RECEIVE {
  ULONG Circuit;
  ULONG Channel;
  ULONG Connection;
  PMDL Mdl;
  SM_MSG_HEADER Header;
};

// The segments of a message that is ignored, read and dropped a piece at a time so that the next
// header is read where it begins.
struct DISCARD {
  ULONG Circuit;
  ULONG Channel;
  ULONG Connection;
  ULONGLONG Remaining;
  PMDL Mdl;
  UCHAR Piece[4096];
};

void ReceiveComplete(PVOID context, PSMXP_RESULT result);
void DiscardComplete(PVOID context, PSMXP_RESULT result);
void ReplySegmentComplete(PVOID context, PSMXP_RESULT result);
void RequestSegmentComplete(PVOID context, PSMXP_RESULT result);
void SendReplyComplete(PVOID context, PSMXP_RESULT result);

// The next reply segment of a request at the client, or its completion.
void NextReplySegment(PVIRTUAL_CIRCUIT vc, PSM_MESSAGE msg, SmDeferred& later) {
  const SM_MSG_HEADER& reply = msg->Sm.Reply;
  while (msg->Sm.Segment < reply.SegmentCount && reply.SegmentLength[msg->Sm.Segment] == 0) ++msg->Sm.Segment;
  if (msg->Sm.Segment < reply.SegmentCount) {
    msg->Sm.Receiving = TRUE;
    ULONG connection = msg->Sm.ReplyConnection;
    PMDL mdl = msg->ReplyBuffer[msg->Sm.Segment];
    ULONG length = reply.SegmentLength[msg->Sm.Segment];
    later.Add([connection, mdl, length, msg] {
      SMXPStreamReceive(connection, mdl, length, ReplySegmentComplete, msg);
    });
    return;
  }
  for (ULONG i = 0; i < SM_MAX_SEGMENTS; ++i) msg->ReplyBufferLength[i] = i < reply.SegmentCount ? reply.SegmentLength[i] : 0;
  SM_CHANNEL& ch = vc->Channel[msg->Sm.Channel];
  if (ch.Connection == msg->Sm.ReplyConnection) ch.Busy = FALSE;
  ULONG channel = msg->Sm.Channel;
  completeMessage(smService(vc->Service), msg, SM_SUCCESS, later);
  smPostHeaderReceive(vc, channel, later);
}

// The next data segment of a request being delivered at the server, or the delivery's completion.
void NextRequestSegment(PSM_SERVICE service, PVIRTUAL_CIRCUIT vc, PSM_MESSAGE msg, SmDeferred& later) {
  const SM_MSG_HEADER& header = msg->Sm.Header;
  while (msg->Sm.Segment < header.SegmentCount && header.SegmentLength[msg->Sm.Segment] == 0) ++msg->Sm.Segment;
  if (msg->Sm.Segment < header.SegmentCount) {
    ULONG connection = msg->Sm.Connection;
    PMDL mdl = msg->DataSegment[msg->Sm.Segment];
    ULONG length = header.SegmentLength[msg->Sm.Segment];
    later.Add([connection, mdl, length, msg] {
      SMXPStreamReceive(connection, mdl, length, RequestSegmentComplete, msg);
    });
    return;
  }
  msg->Sm.Receiving = FALSE;
  SM_CHANNEL& ch = vc->Channel[msg->Sm.Channel];
  if (ch.Connection == msg->Sm.Connection) ch.Busy = FALSE;
  --vc->Operations;
  auto& cls = service->Class[msg->Sm.Class];
  if (cls.Outstanding) --cls.Outstanding;
  CompleteLater(msg->Sm.Completion, msg->Sm.Context, SM_SUCCESS, later);
  smPostHeaderReceive(vc, msg->Sm.Channel, later);
}

void postReceiveInternal(PSM_SERVICE service, ULONG cls, PSM_MESSAGE msg, SmDeferred& later);

// Reads the next piece of an ignored message's segments, or, once all are read, posts the next
// header receive on the channel. Under the lock; `d` is freed here when nothing more is read.
void ContinueDiscard(PVIRTUAL_CIRCUIT vc, DISCARD* d, SmDeferred& later) {
  SM_CHANNEL& ch = vc->Channel[d->Channel];
  if (d->Remaining == 0) {
    ch.Busy = FALSE;
    smPostHeaderReceive(vc, d->Channel, later);
    gyr_mdl_free(d->Mdl);
    ExFreePoolWithTag(d, kSmBufferTag);
    return;
  }
  const ULONG piece = ULONG(d->Remaining < sizeof d->Piece ? d->Remaining : sizeof d->Piece);
  ++vc->Operations;
  later.Add([d, piece] { SMXPStreamReceive(d->Connection, d->Mdl, piece, DiscardComplete, d); });
}

// Ignores a message whose header names another channel than the one it came on: its segments are
// read and dropped, and the channel goes on with the next header. Under the lock.
void IgnoreMessage(PVIRTUAL_CIRCUIT vc, ULONG channel, ULONG connection, const SM_MSG_HEADER& header,
                   SmDeferred& later) {
  auto* d = static_cast<DISCARD*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DISCARD), kSmBufferTag));
  if (d) {
    d->Mdl = gyr_mdl_alloc(d->Piece, sizeof d->Piece);
    if (!d->Mdl) {
      ExFreePoolWithTag(d, kSmBufferTag);
      d = nullptr;
    }
  }
  if (!d) {
    breakConnection(vc, channel, later);
    return;
  }
  d->Circuit = vc->Handle;
  d->Channel = channel;
  d->Connection = connection;
  d->Remaining = smMsgDataBytes(header);
  vc->Channel[channel].Busy = TRUE;
  ContinueDiscard(vc, d, later);
}

void DiscardComplete(PVOID context, PSMXP_RESULT result) {
  auto* d = static_cast<DISCARD*>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PVIRTUAL_CIRCUIT vc = smCircuit(d->Circuit);
  bool done = true;
  if (vc) {
    --vc->Operations;
    SM_CHANNEL& ch = vc->Channel[d->Channel];
    const bool current = ch.State == CH_CONNECTED && ch.Connection == d->Connection;
    if (current && vc->State != VC_CLOSING) {
      if (result->Status != SM_SUCCESS) {
        breakConnection(vc, d->Channel, later);
      } else {
        d->Remaining -= result->ByteCount < d->Remaining ? result->ByteCount : d->Remaining;
        ContinueDiscard(vc, d, later);
        done = false;
      }
    }
    finishedOp(vc, later);
  }
  later.Flush(false);
  if (done) {
    gyr_mdl_free(d->Mdl);
    ExFreePoolWithTag(d, kSmBufferTag);
  }
}

// Delivers the request header waiting on the channel into a posted descriptor.
void receiveMessage(PSM_SERVICE service, PVIRTUAL_CIRCUIT vc, ULONG channel, PSM_MESSAGE msg, SmDeferred& later) {
  SM_CHANNEL& ch = vc->Channel[channel];
  const SM_MSG_HEADER& header = ch.Header;
  bool ok = true;
  for (ULONG i = 0; i < header.SegmentCount && ok; ++i) {
    if (!msg->DataSegment[i]) {
      msg->DataSegment[i] = gyr_mdl_alloc(nullptr, header.SegmentLength[i]);
      msg->Sm.DataAllocated[i] = msg->DataSegment[i] != nullptr;
      ok = msg->DataSegment[i] != nullptr;
    } else {
      // A buffer of the receiver's own must hold what is announced.
      ok = gyr_mdl_chain_length(msg->DataSegment[i]) >= header.SegmentLength[i];
    }
  }
  for (ULONG i = 0; i < header.ReplyBufferCount && ok; ++i) {
    if (!msg->ReplyBuffer[i]) {
      msg->ReplyBuffer[i] = gyr_mdl_alloc(nullptr, header.ReplyBufferLength[i]);
      msg->Sm.ReplyAllocated[i] = msg->ReplyBuffer[i] != nullptr;
      ok = msg->ReplyBuffer[i] != nullptr;
    }
    msg->ReplyBufferLength[i] = header.ReplyBufferLength[i];
  }
  if (!ok) {
    cleanupMessage(msg);
    breakConnection(vc, channel, later);
    postReceiveInternal(service, msg->Sm.Class, msg, later);
    return;
  }
  msg->Circuit = vc->Handle;
  msg->ClerkContext = vc->ClerkContext[channel / 2];
  msg->TransactionId = header.TransactionId;
  msg->Sm.Header = header;
  msg->Sm.Connection = ch.RequestConnection;
  msg->Sm.Channel = channel;
  msg->Sm.Segment = 0;
  msg->Sm.Receiving = TRUE;
  ch.Busy = TRUE;
  ++vc->Operations;
  NextRequestSegment(service, vc, msg, later);
}

void postReceiveInternal(PSM_SERVICE service, ULONG cls, PSM_MESSAGE msg, SmDeferred& later) {
  auto& state = service->Class[cls];
  if (state.WaitingHeaders > 0) {
    ULONG circuits[CLERK_RECORDS];
    ULONG n = smServiceCircuits(service->Handle, circuits, CLERK_RECORDS);
    ULONG start = 0;
    if (state.WaitingHeaders > 1 && n > 1) start = ULONG(smNow() & 0xFFFF) % n;
    for (ULONG k = 0; k < n; ++k) {
      PVIRTUAL_CIRCUIT vc = smCircuit(circuits[(start + k) % n]);
      if (!vc) continue;
      for (ULONG channel = cls * 2; channel < cls * 2 + 2; ++channel) {
        SM_CHANNEL& ch = vc->Channel[channel];
        if (!ch.HeaderWaiting) continue;
        ch.HeaderWaiting = FALSE;
        --state.WaitingHeaders;
        receiveMessage(service, vc, channel, msg, later);
        return;
      }
    }
  }
  InsertTailList(&state.PostedReceives, &msg->Sm.Link);
  msg->Sm.Queued = TRUE;
}

void ReceiveComplete(PVOID context, PSMXP_RESULT result) {
  auto* r = static_cast<HEADER_RECEIVE*>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PVIRTUAL_CIRCUIT vc = smCircuit(r->Circuit);
  if (vc) {
    --vc->Operations;
    SM_CHANNEL& ch = vc->Channel[r->Channel];
    bool current = ch.State == CH_CONNECTED && ch.Connection == r->Connection;
    if (current) ch.HeaderReceive = FALSE;
    PSM_SERVICE service = smService(vc->Service);
    if (!current || vc->State == VC_CLOSING || !service) {
      // A receive on a connection the channel no longer uses.
    } else if (result->Status != SM_SUCCESS) {
      breakConnection(vc, r->Channel, later);
    } else if (smCheckMsgHeader(r->Header) != SmMsgCheck::Usable) {
      breakConnection(vc, r->Channel, later);
    } else if (r->Header.Channel != r->Channel) {
      // A header whose channel does not map to the connection it came on is ignored, with the
      // segments it announces, so that the stream stays whole.
      IgnoreMessage(vc, r->Channel, r->Connection, r->Header, later);
    } else if (r->Header.Kind == SM_MSG_REQUEST) {
      ch.RequestConnection = r->Connection;
      ch.Header = r->Header;
      auto& cls = service->Class[r->Channel / 2];
      if (!IsListEmpty(&cls.PostedReceives)) {
        auto* msg = CONTAINING_RECORD(RemoveHeadList(&cls.PostedReceives), SM_MESSAGE, Sm.Link);
        msg->Sm.Queued = FALSE;
        receiveMessage(service, vc, r->Channel, msg, later);
      } else {
        ch.HeaderWaiting = TRUE;
        ++cls.WaitingHeaders;
      }
    } else {
      PVOID object = nullptr;
      auto* msg = service->Messages && OHLookupObject(service->Messages, OH_CALLER_LOCKED, r->Header.TransactionId,
                                                      nullptr, &object, nullptr) == 0
                      ? static_cast<PSM_MESSAGE>(object)
                      : nullptr;
      bool fits = msg && msg->Circuit == vc->Handle && msg->Sm.Channel == r->Channel && !msg->Sm.Receiving &&
                  !msg->Sm.ReplyArrived;
      if (fits) {
        ULONG buffers = SlotCount(msg->ReplyBuffer);
        fits = r->Header.SegmentCount <= buffers;
        for (ULONG i = 0; fits && i < r->Header.SegmentCount; ++i) {
          fits = r->Header.SegmentLength[i] <= msg->ReplyBufferLength[i] &&
                 r->Header.SegmentLength[i] <= gyr_mdl_chain_length(msg->ReplyBuffer[i]);
        }
      }
      if (!fits) {
        breakConnection(vc, r->Channel, later);
      } else {
        msg->Sm.Reply = r->Header;
        msg->Sm.ReplyArrived = TRUE;
        msg->Sm.ReplyConnection = r->Connection;
        msg->Sm.Segment = 0;
        ch.Busy = TRUE;
        if (!msg->Sm.InTransfer) NextReplySegment(vc, msg, later);
      }
    }
    finishedOp(vc, later);
  }
  later.Flush(false);
  gyr_mdl_free(r->Mdl);
  ExFreePoolWithTag(r, kSmBufferTag);
}

void ReplySegmentComplete(PVOID context, PSMXP_RESULT result) {
  auto* msg = static_cast<PSM_MESSAGE>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  msg->Sm.Receiving = FALSE;
  PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit);  // the message keeps it
  PSM_SERVICE service = smService(vc->Service);
  SM_CHANNEL& ch = vc->Channel[msg->Sm.Channel];
  if (result->Status != SM_SUCCESS) {
    if (ch.State == CH_CONNECTED && ch.Connection == msg->Sm.ReplyConnection) breakConnection(vc, msg->Sm.Channel, later);
    msg->Sm.ReplyArrived = FALSE;
  } else {
    ++msg->Sm.Segment;
  }
  if (msg->Sm.Aborted) {
    completeMessage(service, msg, SM_ABORTED, later);
  } else if (vc->State == VC_CLOSING) {
    completeMessage(service, msg, SM_NO_SUCH_OBJECT, later);
  } else if (result->Status == SM_SUCCESS) {
    NextReplySegment(vc, msg, later);
  } else if (ch.State == CH_CONNECTED && ch.Connection != msg->Sm.Connection) {
    smSendQueued(vc, msg->Sm.Channel, msg, later);  // the channel was bound again meanwhile
  }
  finishedOp(vc, later);
  later.Flush(false);
}

void RequestSegmentComplete(PVOID context, PSMXP_RESULT result) {
  auto* msg = static_cast<PSM_MESSAGE>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit);  // the delivery keeps it
  PSM_SERVICE service = smService(vc->Service);
  SM_CHANNEL& ch = vc->Channel[msg->Sm.Channel];
  auto& cls = service->Class[msg->Sm.Class];
  bool ended = result->Status != SM_SUCCESS || vc->State == VC_CLOSING || cls.AbortPending;
  if (!ended) {
    ++msg->Sm.Segment;
    NextRequestSegment(service, vc, msg, later);
  } else {
    if (result->Status != SM_SUCCESS && ch.State == CH_CONNECTED && ch.Connection == msg->Sm.Connection) {
      breakConnection(vc, msg->Sm.Channel, later);
    }
    msg->Sm.Receiving = FALSE;
    --vc->Operations;
    cleanupMessage(msg);
    if (vc->State == VC_CLOSING || cls.AbortPending) {
      if (cls.Outstanding) --cls.Outstanding;
      CompleteLater(msg->Sm.Completion, msg->Sm.Context, SM_ABORTED, later);
    } else {
      postReceiveInternal(service, msg->Sm.Class, msg, later);  // for another request
    }
  }
  finishedOp(vc, later);
  later.Flush(false);
}

void SendReplyComplete(PVOID context, PSMXP_RESULT result) {
  auto* msg = static_cast<PSM_MESSAGE>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  repairMdls(msg);
  cleanupMessage(msg);
  if (PSM_SERVICE service = smService(msg->Sm.Service)) {
    auto& cls = service->Class[msg->Sm.Class];
    if (cls.Outstanding) --cls.Outstanding;
  }
  if (PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit)) {
    SM_CHANNEL& ch = vc->Channel[msg->Sm.Channel];
    if (result->Status != SM_SUCCESS && ch.State == CH_CONNECTED && ch.Connection == msg->Sm.Connection) {
      breakConnection(vc, msg->Sm.Channel, later);
    }
    --vc->Operations;
    finishedOp(vc, later);
  }
  CompleteLater(msg->Sm.Completion, msg->Sm.Context, SM_SUCCESS, later);
  later.Flush(false);
}

void DbOpComplete(PVOID context, SM_STATUS status);

void StartDbOp(PSM_SERVICE service, PSM_DB_OP op, SmDeferred& later) {
  service->DbCurrent = op;
  ULONG handle = service->Handle;
  bool write = op->Kind != SM_DB_READ;
  later.Add([handle, write, op] { writePersistentStorage(handle, write, &op->Block, DbOpComplete, op); });
}

void DbOpComplete(PVOID context, SM_STATUS status) {
  auto* op = static_cast<PSM_DB_OP>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  op->Status = status;
  PSM_SERVICE service = smService(op->Service);  // kept while an operation is in progress
  service->DbCurrent = nullptr;  // (a service ends only once its storage is idle)
  if (!IsListEmpty(&service->DbQueue)) {
    StartDbOp(service, CONTAINING_RECORD(RemoveHeadList(&service->DbQueue), SM_DB_OP, Link), later);
  }
  smBuildDbDone(service, op, later);
  ExFreePoolWithTag(op, kSmBufferTag);
  killQuiescentService(service, later);
  later.Flush(false);
}

}  // namespace

void smQueueDbOp(PSM_SERVICE service, ULONG kind, ULONG circuit, SmDeferred& later) {
  auto* op = static_cast<PSM_DB_OP>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SM_DB_OP), kSmBufferTag));
  if (!op) {
    SM_DB_OP failed{};
    failed.Kind = kind;
    failed.Service = service->Handle;
    failed.Circuit = circuit;
    failed.Status = SM_NO_MEMORY;
    smBuildDbDone(service, &failed, later);
    return;
  }
  RtlZeroMemory(op, sizeof *op);
  op->Kind = kind;
  op->Service = service->Handle;
  op->Circuit = circuit;
  op->Block = service->ClerkDb;
  if (service->DbCurrent) {
    InsertTailList(&service->DbQueue, &op->Link);
  } else {
    StartDbOp(service, op, later);
  }
}

void smPostHeaderReceive(PVIRTUAL_CIRCUIT vc, ULONG channel, SmDeferred& later) {
  SM_CHANNEL& ch = vc->Channel[channel];
  if (ch.State != CH_CONNECTED || ch.HeaderReceive || ch.HeaderWaiting || ch.Busy || vc->State == VC_CLOSING) return;
  auto* r = static_cast<HEADER_RECEIVE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HEADER_RECEIVE), kSmBufferTag));
  if (r) {
    RtlZeroMemory(r, sizeof *r);
    r->Mdl = gyr_mdl_alloc(&r->Header, sizeof r->Header);
  }
  if (!r || !r->Mdl) {
    if (r) ExFreePoolWithTag(r, kSmBufferTag);
    breakConnection(vc, channel, later);
    return;
  }
  r->Circuit = vc->Handle;
  r->Channel = channel;
  r->Connection = ch.Connection;
  ch.HeaderReceive = TRUE;
  ++vc->Operations;
  later.Add([r] { SMXPStreamReceive(r->Connection, r->Mdl, sizeof r->Header, ReceiveComplete, r); });
}

void repairMdls(PSM_MESSAGE msg) {
  for (auto& tail : msg->Sm.DataTail) {
    if (tail) tail->Next = nullptr;
    tail = nullptr;
  }
  if (msg->Sm.HeaderMdl) msg->Sm.HeaderMdl->Next = nullptr;
}

void cleanupMessage(PSM_MESSAGE msg) {
  for (ULONG i = 0; i < SM_MAX_SEGMENTS; ++i) {
    if (msg->Sm.DataAllocated[i]) {
      gyr_mdl_free(msg->DataSegment[i]);
      msg->DataSegment[i] = nullptr;
      msg->Sm.DataAllocated[i] = FALSE;
    }
    if (msg->Sm.ReplyAllocated[i]) {
      gyr_mdl_free(msg->ReplyBuffer[i]);
      msg->ReplyBuffer[i] = nullptr;
      msg->Sm.ReplyAllocated[i] = FALSE;
    }
  }
  gyr_mdl_free(msg->Sm.HeaderMdl);
  msg->Sm.HeaderMdl = nullptr;
}

void completeMessage(PSM_SERVICE service, PSM_MESSAGE msg, SM_STATUS status, SmDeferred& later) {
  // A request whose reply did not come in time ended its circuit: it says so, where the others only
  // heard that the circuit went.
  if (status == SM_NO_SUCH_OBJECT && msg->Sm.TimedOut) status = SM_TIMED_OUT;
  RemoveFromQueue(msg);
  if (service) {
    if (service->Messages) OHRemoveObject(service->Messages, OH_CALLER_LOCKED, msg->TransactionId, nullptr, nullptr, nullptr);
    auto& cls = service->Class[msg->Sm.Class];
    if (cls.Outstanding) --cls.Outstanding;
  }
  if (PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit)) --vc->Operations;
  repairMdls(msg);
  gyr_mdl_free(msg->Sm.HeaderMdl);
  msg->Sm.HeaderMdl = nullptr;
  CompleteLater(msg->Sm.Completion, msg->Sm.Context, status, later);
}

void smEndPostedReceives(PSM_SERVICE service, ULONG message_class, SM_STATUS status, SmDeferred& later) {
  auto& cls = service->Class[message_class];
  while (!IsListEmpty(&cls.PostedReceives)) {
    auto* msg = CONTAINING_RECORD(RemoveHeadList(&cls.PostedReceives), SM_MESSAGE, Sm.Link);
    msg->Sm.Queued = FALSE;
    if (cls.Outstanding) --cls.Outstanding;
    CompleteLater(msg->Sm.Completion, msg->Sm.Context, status, later);
  }
}

void postReceive(PSM_SERVICE service, ULONG cls, PSM_MESSAGE msg, SmDeferred& later) {
  ++service->Class[cls].Outstanding;
  postReceiveInternal(service, cls, msg, later);
}

void smSendTransComplete(PVOID context, PSMXP_RESULT result) {
  auto* msg = static_cast<PSM_MESSAGE>(context);
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  msg->Sm.InTransfer = FALSE;
  PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit);  // the message keeps it
  PSM_SERVICE service = smService(vc->Service);
  SM_CHANNEL& ch = vc->Channel[msg->Sm.Channel];
  if (result->Status != SM_SUCCESS) {
    if (ch.State == CH_CONNECTED && ch.Connection == msg->Sm.Connection) breakConnection(vc, msg->Sm.Channel, later);
    if (msg->Sm.ReplyConnection == msg->Sm.Connection) msg->Sm.ReplyArrived = FALSE;
  } else {
    msg->Sm.Sent = KeQueryInterruptTime();
  }
  if (msg->Sm.Aborted) {
    completeMessage(service, msg, SM_ABORTED, later);
  } else if (vc->State == VC_CLOSING) {
    completeMessage(service, msg, SM_NO_SUCH_OBJECT, later);
  } else if (msg->Sm.ReplyArrived) {
    NextReplySegment(vc, msg, later);
  } else if (ch.State == CH_CONNECTED && ch.Connection != msg->Sm.Connection) {
    smSendQueued(vc, msg->Sm.Channel, msg, later);
  }
  finishedOp(vc, later);
  later.Flush(false);
}

SM_STATUS SMTransceiveData(ULONG service_handle, ULONG, ULONG message_class, PSM_MESSAGE msg,
                           SM_COMPLETION completion, PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
#if defined(SM_CLIENT_BUILD)
  PVIRTUAL_CIRCUIT vc = service ? smCircuit(service->Circuit) : nullptr;
#else
  PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit);
#endif
  SM_STATUS status = SM_SUCCESS;
  ULONG segments = SlotCount(msg->DataSegment), buffers = SlotCount(msg->ReplyBuffer);
  ULONGLONG total = 0;
  for (ULONG i = 0; i < segments; ++i) total += gyr_mdl_chain_length(msg->DataSegment[i]);
  for (ULONG i = 0; i < buffers; ++i) total += msg->ReplyBufferLength[i];
  if (!service || service->Stopping || !vc || vc->Service != service_handle || vc->State == VC_CLOSING ||
      message_class >= SM_CLASSES) {
    status = SM_NO_SUCH_OBJECT;
  } else if (segments == 0 || total > SM_MAX_MESSAGE_BYTES) {
    status = SM_NO_MEMORY;  // the peer would refuse it; longer transfers are split by the caller
  }
  if (status == SM_SUCCESS) {
    msg->Sm = SM_MESSAGE_PRIVATE{};
    msg->Sm.HeaderMdl = gyr_mdl_alloc(&msg->Sm.Header, sizeof msg->Sm.Header);
    if (!msg->Sm.HeaderMdl ||
        OHAddObject(service->Messages, OH_CALLER_LOCKED, 1, msg, 0, &msg->TransactionId) != SM_SUCCESS) {
      gyr_mdl_free(msg->Sm.HeaderMdl);
      msg->Sm.HeaderMdl = nullptr;
      status = SM_NO_MEMORY;
    }
  }
  if (status != SM_SUCCESS) {
    smRelease(&g_sm.Lock);
    return status;
  }
  msg->Circuit = vc->Handle;
  ULONG channel = message_class * 2 + vc->Bit[message_class];
  vc->Bit[message_class] ^= 1;
  msg->Sm.Service = service_handle;
  msg->Sm.Class = message_class;
  msg->Sm.Channel = channel;
  msg->Sm.Completion = completion;
  msg->Sm.Context = context;
  msg->Sm.Issued = KeQueryInterruptTime();
  SM_MSG_HEADER& h = msg->Sm.Header;
  h.Kind = SM_MSG_REQUEST;
  h.Channel = channel;
  h.TransactionId = msg->TransactionId;
  h.SegmentCount = segments;
  for (ULONG i = 0; i < segments; ++i) h.SegmentLength[i] = gyr_mdl_chain_length(msg->DataSegment[i]);
  h.ReplyBufferCount = buffers;
  for (ULONG i = 0; i < buffers; ++i) h.ReplyBufferLength[i] = msg->ReplyBufferLength[i];
  LinkChain(msg, msg->DataSegment, segments);
  InsertTailList(&vc->Channel[channel].Queue, &msg->Sm.Link);
  msg->Sm.Queued = TRUE;
  ++service->Class[message_class].Outstanding;
  ++vc->Operations;
  if (vc->Channel[channel].State == CH_CONNECTED) smSendQueued(vc, channel, msg, later);
  later.Flush(false);
  return SM_SUCCESS;
}

SM_STATUS SMReceiveData(ULONG service_handle, ULONG, ULONG message_class, PSM_MESSAGE msg, SM_COMPLETION completion,
                        PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
  if (!service || message_class >= SM_CLASSES) {
    smRelease(&g_sm.Lock);
    return SM_NO_SUCH_OBJECT;
  }
  msg->Sm = SM_MESSAGE_PRIVATE{};
  msg->Sm.Service = service_handle;
  msg->Sm.Class = message_class;
  msg->Sm.Completion = completion;
  msg->Sm.Context = context;
#if defined(SM_CLIENT_BUILD)
  PVIRTUAL_CIRCUIT vc = smCircuit(service->Circuit);
  if (!vc || vc->State == VC_CLOSING) {
    CompleteLater(completion, context, SM_NO_SUCH_OBJECT, later);
    later.Flush(false);
    return SM_SUCCESS;
  }
#endif
  postReceive(service, message_class, msg, later);
  later.Flush(false);
  return SM_SUCCESS;
}

void SMReplyData(ULONG service_handle, ULONG, ULONG message_class, PSM_MESSAGE msg, SM_COMPLETION completion,
                 PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
  PVIRTUAL_CIRCUIT vc = smCircuit(msg->Circuit);
  msg->Sm.Completion = completion;
  msg->Sm.Context = context;
  msg->Sm.Class = message_class < SM_CLASSES ? message_class : 0;
  msg->Sm.Service = service_handle;
  ULONG channel = msg->Sm.Channel;
  bool ok = service && vc && vc->Service == service_handle && vc->State != VC_CLOSING && channel < SM_CHANNELS &&
            vc->Channel[channel].State == CH_CONNECTED && vc->Channel[channel].Connection == msg->Sm.Connection;
  ULONG segments = SlotCount(msg->ReplyBuffer);
  ULONGLONG total = 0;
  for (ULONG i = 0; i < segments; ++i) total += gyr_mdl_chain_length(msg->ReplyBuffer[i]);
  ok = ok && total <= SM_MAX_MESSAGE_BYTES;
  if (ok) {
    gyr_mdl_free(msg->Sm.HeaderMdl);
    msg->Sm.HeaderMdl = gyr_mdl_alloc(&msg->Sm.Header, sizeof msg->Sm.Header);
    if (!msg->Sm.HeaderMdl) {
      breakConnection(vc, SM_CHANNELS, later);
      ok = false;
    }
  }
  if (!ok) {
    cleanupMessage(msg);
    CompleteLater(completion, context, SM_SUCCESS, later);
    later.Flush(false);
    return;
  }
  SM_MSG_HEADER& h = msg->Sm.Header;
  h = SM_MSG_HEADER{};
  h.Kind = SM_MSG_REPLY;
  h.Channel = channel;
  h.TransactionId = msg->TransactionId;
  h.SegmentCount = segments;
  for (ULONG i = 0; i < segments; ++i) h.SegmentLength[i] = gyr_mdl_chain_length(msg->ReplyBuffer[i]);
  LinkChain(msg, msg->ReplyBuffer, segments);
  ++service->Class[msg->Sm.Class].Outstanding;
  ++vc->Operations;
  ULONG connection = msg->Sm.Connection;
  PMDL chain = msg->Sm.HeaderMdl;
  later.Add([connection, chain, msg] { SMXPStreamSend(connection, chain, SendReplyComplete, msg); });
  later.Flush(false);
}

void SMAbortOperations(ULONG service_handle, ULONG message_class, SM_COMPLETION completion, PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
  if (!service || service->Stopping || message_class >= SM_CLASSES || service->Class[message_class].AbortPending) {
    if (completion) CompleteLater(completion, context, SM_NO_SUCH_OBJECT, later);
    later.Flush(false);
    return;
  }
  auto& cls = service->Class[message_class];
  cls.AbortPending = TRUE;
  cls.AbortCompletion = completion;
  cls.AbortContext = context;
  smEndPostedReceives(service, message_class, SM_ABORTED, later);
  ULONG circuits[CLERK_RECORDS + 1];
  ULONG n = smServiceCircuits(service_handle, circuits, CLERK_RECORDS + 1);
  for (ULONG k = 0; k < n; ++k) {
    PVIRTUAL_CIRCUIT vc = smCircuit(circuits[k]);
    if (!vc) continue;
    ++vc->Operations;  // keeps the circuit while its messages complete
    for (ULONG channel = message_class * 2; channel < message_class * 2 + 2; ++channel) {
      SM_CHANNEL& ch = vc->Channel[channel];
      for (PLIST_ENTRY e = ch.Queue.Flink; e != &ch.Queue;) {
        auto* msg = CONTAINING_RECORD(e, SM_MESSAGE, Sm.Link);
        e = e->Flink;
        if (msg->Sm.InTransfer || msg->Sm.Receiving) {
          msg->Sm.Aborted = TRUE;
        } else {
          completeMessage(service, msg, SM_ABORTED, later);
        }
      }
      breakConnection(vc, channel, later);
    }
    --vc->Operations;
    finishedOp(vc, later);
  }
  smCompleteAbort(service, later);
  later.Flush(false);
}
