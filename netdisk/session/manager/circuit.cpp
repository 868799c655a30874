// Virtual circuits: their channels, breaking and binding connections, closing, and the end of the
// operations that keep a circuit and its service alive.
#include "session/gyr_mdl.h"
#include "session/manager/sm_internal.h"

// Shared by every function here: its Lock guards the service and circuit tables, the counters and
// the objects the tables lead to.
SM_GLOBALS g_sm;

// Entered with the lock held. The queued calls run without it, because they enter the transport
// and user completions, which may come back into this layer. Timer callbacks pass true, since
// their caller expects the lock still held on return.
void SmDeferred::Flush(bool reacquire) {
  smRelease(&g_sm.Lock);
  while (!calls_.empty()) {
    std::vector<std::function<void()>> now;
    // Swapping the list out keeps this loop valid if a call adds to the list; what was added runs
    // in the next pass.
    now.swap(calls_);
    for (auto& call : now) call();
  }
  if (reacquire) smAcquire(&g_sm.Lock);
}

// The caller holds the lock, and the pointer is good only until it is released. That is why
// deferred calls and completion contexts carry handles and look the object up again; a removed
// handle gives nullptr.
PSM_SERVICE smService(ULONG handle) {
  PVOID object = nullptr;
  if (!g_sm.Services || OHLookupObject(g_sm.Services, OH_CALLER_LOCKED, handle, nullptr, &object, nullptr) != 0) {
    return nullptr;
  }
  return static_cast<PSM_SERVICE>(object);
}

PVIRTUAL_CIRCUIT smCircuit(ULONG handle) {
  PVOID object = nullptr;
  if (!g_sm.Circuits || OHLookupObject(g_sm.Circuits, OH_CALLER_LOCKED, handle, nullptr, &object, nullptr) != 0) {
    return nullptr;
  }
  return static_cast<PVIRTUAL_CIRCUIT>(object);
}

// Fills `handles` in batches of at most ten, up to `room`, so a result equal to `room` may leave
// circuits out. With room 1 it serves killQuiescentService as a test for any circuit at all.
ULONG smServiceCircuits(ULONG service, PULONG handles, ULONG room) {
  ULONG cursor = 0, total = 0;
  for (;;) {
    ULONG batch[10], count = 0;
    ULONG more = OHEnumerateObjects(g_sm.Circuits, OH_CALLER_LOCKED, &cursor, OH_ANY, service, batch, sizeof batch,
                                    &count);
    for (ULONG i = 0; i < count && total < room; ++i) handles[total++] = batch[i];
    if (more != OH_MORE_ENTRIES || total == room) return total;
  }
}

// The table entry carries the service's handle as its owner, which is what smServiceCircuits
// enumerates by. On failure nothing stays allocated or registered.
PVIRTUAL_CIRCUIT createVirtualCircuit(PSM_SERVICE service, ULONG state) {
  auto* vc = static_cast<PVIRTUAL_CIRCUIT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VIRTUAL_CIRCUIT), kSmCircuitTag));
  if (!vc) return nullptr;
  RtlZeroMemory(vc, sizeof *vc);
  vc->Service = service->Handle;
  vc->State = state;
  for (auto& ch : vc->Channel) {
    ch.State = CH_IDLE;
    InitializeListHead(&ch.Queue);
  }
  for (ULONG c = 0; c < SM_CLASSES; ++c) vc->ClerkContext[c] = SM_NO_CLERK_CONTEXT;
  vc->ClerkSlot = SM_NO_CLERK_SLOT;
  if (OHAddObject(g_sm.Circuits, OH_CALLER_LOCKED, 1, vc, service->Handle, &vc->Handle) != 0) {
    ExFreePoolWithTag(vc, kSmCircuitTag);
    return nullptr;
  }
  return vc;
}

namespace {

// Gives back the operation that breakConnection counted. finishedOp may free the circuit, so `vc`
// is not touched after it.
void DisconnectComplete(PVOID context, PSMXP_RESULT) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  if (PVIRTUAL_CIRCUIT vc = smCircuit(smDecodeHandle(context))) {
    --vc->Operations;
    finishedOp(vc, later);
  }
  later.Flush(false);
}

}  // namespace

// A channel number of SM_CHANNELS or more means all channels. Queued messages stay in their
// queues, so processNewConnection can send them again on the next connection.
void breakConnection(PVIRTUAL_CIRCUIT vc, ULONG channel, SmDeferred& later) {
  ULONG first = channel >= SM_CHANNELS ? 0 : channel;
  ULONG last = channel >= SM_CHANNELS ? SM_CHANNELS : channel + 1;
  PSM_SERVICE service = smService(vc->Service);
  for (ULONG c = first; c < last; ++c) {
    SM_CHANNEL& ch = vc->Channel[c];
    // Two channels share a class, so channel 3 counts in class 3 / 2 = 1. The test for zero keeps
    // the unsigned count from wrapping.
    if (ch.HeaderWaiting) {
      ch.HeaderWaiting = FALSE;
      if (service && service->Class[c / 2].WaitingHeaders) --service->Class[c / 2].WaitingHeaders;
    }
    // There is no connection number to disconnect yet. The state tells the connect's completion to
    // drop the connection when it arrives.
    if (ch.State == CH_CONNECTING) {
      ch.State = CH_DISCONNECT_PENDING;
    } else if (ch.State == CH_CONNECTED) {
      ULONG connection = ch.Connection;
      ch.State = CH_IDLE;
      ch.Connection = 0;
      ch.HeaderReceive = FALSE;
      ch.Busy = FALSE;
      ++g_sm.Counters.BrokenChannels;
      // The count keeps the circuit until DisconnectComplete runs. The connection number is
      // captured by value because the channel has already forgotten it.
      ++vc->Operations;
      PVOID context = smEncode(vc->Handle, c);
      later.Add([connection, context] { SMXPStreamDisconnect(connection, DisconnectComplete, context); });
    }
  }
}

// Does nothing on a circuit already closing. The final finishedOp may free `vc` when no operation
// is under way, so a caller must not count on it afterwards.
void closedownVirtualCircuit(PVIRTUAL_CIRCUIT vc, SmDeferred& later) {
  if (vc->State == VC_CLOSING) return;
  // Set before anything else, since finishedOp tears down only a circuit in this state.
  vc->State = VC_CLOSING;
  breakConnection(vc, SM_CHANNELS, later);
  PSM_SERVICE service = smService(vc->Service);
  for (auto& ch : vc->Channel) {
    for (PLIST_ENTRY e = ch.Queue.Flink; e != &ch.Queue;) {
      auto* msg = CONTAINING_RECORD(e, SM_MESSAGE, Sm.Link);
      // The next link is read first, because completing the message can take it off the queue.
      e = e->Flink;
      // The transport still works on the buffers of messages being sent or received, so those are
      // left to their own completions.
      if (!msg->Sm.InTransfer && !msg->Sm.Receiving) completeMessage(service, msg, SM_NO_SUCH_OBJECT, later);
    }
  }
  finishedOp(vc, later);
}

// The message stays queued while it is sent. The recorded connection later tells
// processNewConnection whether it went out on the current one.
void smSendQueued(PVIRTUAL_CIRCUIT vc, ULONG channel, PSM_MESSAGE msg, SmDeferred& later) {
  SM_CHANNEL& ch = vc->Channel[channel];
  msg->Sm.InTransfer = TRUE;
  msg->Sm.Sent = 0;
  msg->Sm.Connection = ch.Connection;
  msg->Sm.ReplyArrived = FALSE;
  msg->Sm.Segment = 0;
  ULONG connection = ch.Connection;
  PMDL chain = msg->Sm.HeaderMdl;
  later.Add([connection, chain, msg] { SMXPStreamSend(connection, chain, smSendTransComplete, msg); });
}

void processNewConnection(PVIRTUAL_CIRCUIT vc, ULONG channel, ULONG connection, SmDeferred& later) {
  SM_CHANNEL& ch = vc->Channel[channel];
  PSM_SERVICE service = smService(vc->Service);
  if (ch.HeaderWaiting) {
    ch.HeaderWaiting = FALSE;
    if (service && service->Class[channel / 2].WaitingHeaders) --service->Class[channel / 2].WaitingHeaders;
  }
  ch.State = CH_CONNECTED;
  ch.Connection = connection;
  ch.HeaderReceive = FALSE;
  ch.Busy = FALSE;
  for (PLIST_ENTRY e = ch.Queue.Flink; e != &ch.Queue; e = e->Flink) {
    auto* msg = CONTAINING_RECORD(e, SM_MESSAGE, Sm.Link);
    // A request sent on connection 5 whose reply never came goes out again when the channel
    // returns as connection 9. One the transport still holds is passed over.
    if (!msg->Sm.InTransfer && !msg->Sm.Receiving && msg->Sm.Connection != connection) {
      smSendQueued(vc, channel, msg, later);
    }
  }
  smPostHeaderReceive(vc, channel, later);
}

// An abort ends only when its class has nothing outstanding, so this is called whenever an
// operation finishes. Clearing AbortPending first makes the completion run once.
void smCompleteAbort(PSM_SERVICE service, SmDeferred& later) {
  if (!service) return;
  for (auto& cls : service->Class) {
    if (cls.AbortPending && cls.Outstanding == 0) {
      cls.AbortPending = FALSE;
      SM_COMPLETION completion = cls.AbortCompletion;
      PVOID context = cls.AbortContext;
      if (completion) later.Add([completion, context] { completion(context, SM_SUCCESS); });
    }
  }
}

// Queues one call for each class with a handler. The values are copied because the service may be
// gone by then, and the event block lives on that call's stack, so a handler must not keep it.
// Circuit 0 gives an empty entry list.
void smReportEvent(PSM_SERVICE service, ULONG event, ULONG circuit, ULONG clerk_context[SM_CLASSES],
                   SmDeferred& later) {
  for (ULONG c = 0; c < SM_CLASSES; ++c) {
    SM_EVENT_HANDLER handler = service->Class[c].Handler;
    if (!handler) continue;
    PVOID context = service->Class[c].HandlerContext;
    ULONG service_handle = service->Handle;
    ULONG clerk = clerk_context ? clerk_context[c] : SM_NO_CLERK_CONTEXT;
    later.Add([handler, context, service_handle, event, circuit, clerk] {
      SM_CLERK_ENTRY entry{circuit, clerk, 0};
      SM_EVENT_BLOCK block{service_handle, event, circuit ? 1u : 0u, circuit ? &entry : nullptr};
      handler(context, &block);
    });
  }
}

// Called after each operation ends; returns false once the circuit has been freed.
bool finishedOp(PVIRTUAL_CIRCUIT vc, SmDeferred& later) {
  PSM_SERVICE service = smService(vc->Service);
  if (vc->State != VC_CLOSING || vc->Operations > 0) {
    smCompleteAbort(service, later);
    return true;
  }
  // A circuit with a clerk record takes two rounds: the first clears the record and counts its
  // write as an operation, and the next, with no slot left, goes on to the removal.
  if (vc->ClerkSlot != SM_NO_CLERK_SLOT && service) {
    service->ClerkDb.Records[vc->ClerkSlot] = CLERK_RECORD{};
    vc->ClerkSlot = SM_NO_CLERK_SLOT;
    ++vc->Operations;  // until the write completes
    smQueueDbOp(service, SM_DB_WRITE_CLOSE, vc->Handle, later);
    return true;
  }
  breakConnection(vc, SM_CHANNELS, later);
  // Removed before smBuildFinishedCircuit, which can lead to killQuiescentService and its check
  // for remaining circuits. The memory goes only after that call has read it.
  OHRemoveObject(g_sm.Circuits, OH_CALLER_LOCKED, vc->Handle, nullptr, nullptr, nullptr);
  smBuildFinishedCircuit(vc, service, later);
  ExFreePoolWithTag(vc, kSmCircuitTag);
  // The service may have just been ended, but its memory is still there: ReapService must take the
  // lock, held here, before it frees it.
  smCompleteAbort(service, later);
  return false;
}

namespace {

// It stalls and waits, so it runs from a work item and not under the lock.
void ReapService(PVOID parameter) {
  auto* service = static_cast<PSM_SERVICE>(parameter);
  // The timer thread must have set up every request, and a DPC of an expiry that raced the stop
  // must have run, before the memory goes: wait for set-up, then for a DPC queued behind them.
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&g_sm.Lock.Lock, &irql);
    bool pending = false;
    for (auto& t : service->Timer) pending |= t.State == SM_TIMER_NEW || t.State == SM_TIMER_ARM_PENDING;
    KeReleaseSpinLock(&g_sm.Lock.Lock, irql);
    if (!pending) break;
    KeStallExecutionProcessor(1000);
  }
  struct Flush {
    KDPC dpc;
    KEVENT done;
  } flush;
  KeInitializeEvent(&flush.done, NotificationEvent, FALSE);
  KeInitializeDpc(
      &flush.dpc, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
      &flush.done);
  KeInsertQueueDpc(&flush.dpc, nullptr, nullptr);
  KeWaitForSingleObject(&flush.done, Executive, KernelMode, FALSE, nullptr);
  ExFreePoolWithTag(service, kSmServiceTag);
  // Counted down after the free, so zero means that no ended service still holds memory.
  InterlockedDecrement(&g_sm.Reaping);
}

}  // namespace

// Can be called at any step of a stop: it returns until the service is stopping, has no database
// operation under way and has lost its last circuit. Gone keeps the ending from running twice.
void killQuiescentService(PSM_SERVICE service, SmDeferred& later) {
  if (!service || service->Gone || !service->Stopping || service->DbCurrent) return;
  ULONG one;
  if (smServiceCircuits(service->Handle, &one, 1) != 0) return;
  for (ULONG c = 0; c < SM_CLASSES; ++c) smEndPostedReceives(service, c, SM_NO_SUCH_OBJECT, later);
  if (service->Messages) OHDestroyTable(service->Messages);
  service->Messages = nullptr;
  OHRemoveObject(g_sm.Services, OH_CALLER_LOCKED, service->Handle, nullptr, nullptr, nullptr);
  smStopTimers(service);
  smReportEvent(service, SM_EVENT_SERVICE_GONE, 0, nullptr, later);
  if (!service->Started && service->StartCompletion) {
    SM_COMPLETION completion = service->StartCompletion;
    PVOID context = service->StartContext;
    // A start that failed reports its own status; one stopped while still under way has none and
    // reports SM_ABORTED.
    SM_STATUS status = service->StartStatus ? service->StartStatus : SM_ABORTED;
    later.Add([completion, context, status] { completion(context, status); });
  }
  if (service->StopCompletion) {
    SM_COMPLETION completion = service->StopCompletion;
    PVOID context = service->StopContext;
    later.Add([completion, context] { completion(context, SM_SUCCESS); });
  }
  service->Gone = TRUE;
  // Counted before the item is queued, so the worker cannot count down first.
  InterlockedIncrement(&g_sm.Reaping);
  ExInitializeWorkItem(&service->Reaper, ReapService, service);
  ExQueueWorkItem(&service->Reaper, DelayedWorkQueue);
}

// ---- Datagrams and the clerk database's storage ---------------------------------------------------

namespace {

enum : ULONG { DG_OWN = 0, DG_ALLOCATED = 1 };

// The context's extra part holds the ownership flag in its low byte and the type above it: type 3
// with DG_ALLOCATED is 3 << 8 | 1 = 769, and 769 >> 8 is 3 again.
void DatagramComplete(PVOID context, PSMXP_RESULT result) {
  ULONG flags = smDecodeExtra(context);
  // Freed before the circuit lookup, so the copy goes even when no circuit belongs to the
  // datagram.
  if (flags & DG_ALLOCATED) ExFreePoolWithTag(result->Buffer, kSmBufferTag);
  ULONG handle = smDecodeHandle(context);
  if (!handle) return;
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  if (PVIRTUAL_CIRCUIT vc = smCircuit(handle)) {
    ULONG type = flags >> 8;
    if (type == SM_DG_PING) vc->PingInFlight = FALSE;
    if (type == SM_DG_NEW_SERVER) vc->NewServerInFlight = FALSE;
    if (type == SM_DG_LOCATE_SERVER) vc->LocateInFlight = FALSE;
    if (type == SM_DG_CONNECT_SERVER) vc->ConnectInFlight = FALSE;
    if (type == SM_DG_DISCONNECT) vc->DisconnectInFlight = FALSE;
    --vc->Operations;
    finishedOp(vc, later);
  }
  later.Flush(false);
}

SM_STORAGE_HOOK g_storage = nullptr;

}  // namespace

// Sends a copy, so `data`, which must begin with an SM_HEADER, may be on the caller's stack.
// Without a circuit nothing is counted and the completion only frees the copy.
void smSendDatagram(PVIRTUAL_CIRCUIT vc, ULONG address, const void* data, ULONG length, SmDeferred& later) {
  auto* copy = ExAllocatePoolWithTag(NonPagedPool, length, kSmBufferTag);
  if (!copy) return;  // the peer asks again
  RtlCopyMemory(copy, data, length);
  ULONG type = static_cast<const SM_HEADER*>(data)->Type;
  if (vc) {
    ++vc->Operations;
    if (type == SM_DG_PING) vc->PingInFlight = TRUE;
    if (type == SM_DG_NEW_SERVER) vc->NewServerInFlight = TRUE;
    if (type == SM_DG_DISCONNECT) vc->DisconnectInFlight = TRUE;
  }
  PVOID context = smEncode(vc ? vc->Handle : 0, DG_ALLOCATED | type << 8);
  later.Add([address, copy, length, context] { SMXPDataSend(address, copy, length, DatagramComplete, context); });
}

// The circuit's own buffers (client): locate, connect, ping and disconnect stay in the circuit
// while in flight.
void smSendOwnDatagram(PVIRTUAL_CIRCUIT vc, ULONG address, PVOID data, ULONG length, bool broadcast,
                       SmDeferred& later) {
  ULONG type = static_cast<const SM_HEADER*>(data)->Type;
  // The buffer is part of the circuit, so this count also keeps the buffer in memory. The caller
  // sets the in-flight flag and must not rewrite the buffer until DatagramComplete clears it.
  ++vc->Operations;
  PVOID context = smEncode(vc->Handle, DG_OWN | type << 8);
#if defined(SM_CLIENT_BUILD)
  if (broadcast) {
    later.Add([data, length, context] { SMXPDataBroadcast(data, length, DatagramComplete, context); });
    return;
  }
#else
  (void)broadcast;
#endif
  later.Add([address, data, length, context] { SMXPDataSend(address, data, length, DatagramComplete, context); });
}

void smSetStorageHook(SM_STORAGE_HOOK hook) { g_storage = hook; }

// Without a hook the completion runs before this returns and the block is left as it was, so a
// caller must be ready for it on its own stack.
void writePersistentStorage(ULONG service, bool write, CLERK_DATABASE* block, SM_COMPLETION completion,
                            PVOID context) {
  if (g_storage) {
    g_storage(service, write, block, completion, context);
    return;
  }
  completion(context, SM_SUCCESS);
}

// The copy is taken under the lock, so the counters belong to one moment.
SM_COUNTERS SMGetCounters() {
  smAcquire(&g_sm.Lock);
  SM_COUNTERS c = g_sm.Counters;
  smRelease(&g_sm.Lock);
  return c;
}
