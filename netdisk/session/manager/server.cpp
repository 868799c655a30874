// The server build's services: publishing, locate and connect datagrams, the clerk database, the
// acceptance of TCP channels, ping, and the clerk events of the service's handlers.
#if defined(SM_SERVER_BUILD)

#include "session/manager/sm_internal.h"

namespace {

using NameField = const WCHAR (&)[SM_NAME_CHARS];

// Views a stored name as the fixed-size field of a datagram by leaving out its closing null. A
// name of SM_NAME_CHARS characters fills the field without a terminator; CopyName pads shorter
// ones with zeros, so the whole field can be compared.
NameField Field(const WCHAR (&name)[SM_NAME_CHARS + 1]) { return reinterpret_cast<NameField>(name); }

// Walks the service table ten handles at a time, the cursor carrying the position between rounds.
// The caller holds g_sm.Lock, and the pointer returned is good only while it stays held.
PSM_SERVICE FindServiceByName(const SM_NAMED_HEADER& d) {
  ULONG cursor = 0;
  for (;;) {
    ULONG handles[10], count = 0;
    ULONG more = OHEnumerateObjects(g_sm.Services, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles,
                                    &count);
    for (ULONG i = 0; i < count; ++i) {
      PSM_SERVICE s = smService(handles[i]);
      if (s && smNameFieldsEqual(Field(s->PublishingName), d.PublishingName) &&
          smNameFieldsEqual(Field(s->ServiceName), d.ServiceName)) {
        return s;
      }
    }
    if (more != OH_MORE_ENTRIES) return nullptr;
  }
}

// Opens the service to connects and arms the first ping round. Everything the deferred call needs
// is copied out of the service first, because it runs without the lock, when the service may
// already be ending. The handle is stored before the completion runs, so the completion can use
// it.
void CompleteStart(PSM_SERVICE service, SmDeferred& later) {
  service->Started = TRUE;
  timerStart(&service->Timer[0], smNow() + SM_PING_INTERVAL);
  SM_COMPLETION completion = service->StartCompletion;
  PVOID context = service->StartContext;
  PULONG out = service->OutHandle;
  ULONG handle = service->Handle;
  later.Add([completion, context, out, handle] {
    if (out) *out = handle;
    if (completion) completion(context, SM_SUCCESS);
  });
}

// Records why the start failed and ends the service through the ordinary stop path. A service
// already stopping only has its status set, since its circuits are already being closed.
void FailStart(PSM_SERVICE service, SM_STATUS status, SmDeferred& later) {
  service->StartStatus = status;
  if (!service->Stopping) smStopService(service, later);
}

// Reports the clerk list of the given circuits to one class's handler and stores the contexts it
// returns into the circuits.
void ReportClerkList(PSM_SERVICE service, ULONG cls, SmDeferred& later) {
  SM_EVENT_HANDLER handler = service->Class[cls].Handler;
  if (!handler) return;
  auto* entries = static_cast<SM_CLERK_ENTRY*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SM_CLERK_ENTRY) * CLERK_RECORDS, kSmBufferTag));
  if (!entries) return;
  ULONG circuits[CLERK_RECORDS];
  ULONG n = smServiceCircuits(service->Handle, circuits, CLERK_RECORDS);
  // The snapshot is taken under the lock, and SM_NO_CLERK_CONTEXT stands for each clerk until the
  // handler fills in its own value.
  for (ULONG k = 0; k < n; ++k) {
    PVIRTUAL_CIRCUIT vc = smCircuit(circuits[k]);
    entries[k] = {circuits[k], SM_NO_CLERK_CONTEXT, vc ? vc->PeerAddress : 0};
  }
  PVOID context = service->Class[cls].HandlerContext;
  ULONG handle = service->Handle;
  later.Add([handler, context, handle, cls, n, entries] {
    SM_EVENT_BLOCK block{handle, SM_EVENT_CLERK_LIST, n, entries};
    handler(context, &block);
    smAcquire(&g_sm.Lock);
    for (ULONG k = 0; k < n; ++k) {
      // The handler ran without the lock, so a circuit may have ended meanwhile; each is looked up
      // again by handle rather than by a kept pointer.
      if (PVIRTUAL_CIRCUIT vc = smCircuit(entries[k].Circuit)) vc->ClerkContext[cls] = entries[k].ClerkContext;
    }
    smRelease(&g_sm.Lock);
    ExFreePoolWithTag(entries, kSmBufferTag);
  });
}

// Tells every registered class of a newly recorded clerk, stores the contexts they answer with,
// and only then sends the client its acceptance. A client thus learns that it is connected after
// the handlers know of it. Handlers, addresses and the datagram are gathered now because the
// deferred part starts without the lock.
void ReportClerkAdded(PSM_SERVICE service, PVIRTUAL_CIRCUIT vc, SmDeferred& later) {
  SM_EVENT_HANDLER handlers[SM_CLASSES];
  PVOID contexts[SM_CLASSES];
  for (ULONG c = 0; c < SM_CLASSES; ++c) {
    handlers[c] = service->Class[c].Handler;
    contexts[c] = service->Class[c].HandlerContext;
  }
  ULONG handle = service->Handle, circuit = vc->Handle;
  SM_HEADER accepted = smMakeHeader(SM_DG_CONNECTION_ACCEPTED, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
  ULONG address = vc->PeerAddress;
  ++vc->Operations;  // until the handlers have answered
  later.Add([=] {
    ULONG clerk[SM_CLASSES] = {SM_NO_CLERK_CONTEXT, SM_NO_CLERK_CONTEXT};
    for (ULONG c = 0; c < SM_CLASSES; ++c) {
      if (!handlers[c]) continue;
      SM_CLERK_ENTRY entry{circuit, SM_NO_CLERK_CONTEXT, address};
      SM_EVENT_BLOCK block{handle, SM_EVENT_CLERK_ADDED, 1, &entry};
      handlers[c](contexts[c], &block);
      clerk[c] = entry.ClerkContext;
    }
    // The outer list is already being run, so calls that arise here go into a list of their own;
    // its Flush also releases the lock taken on the next line.
    SmDeferred next;
    smAcquire(&g_sm.Lock);
    if (PVIRTUAL_CIRCUIT v = smCircuit(circuit)) {
      for (ULONG c = 0; c < SM_CLASSES; ++c) {
        if (handlers[c]) v->ClerkContext[c] = clerk[c];
      }
      --v->Operations;
      if (v->State != VC_CLOSING) smSendDatagram(v, address, &accepted, sizeof accepted, next);
      // Comes last because it may free the circuit, after which v must not be touched.
      finishedOp(v, next);
    }
    next.Flush(false);
  });
}

// Timer callback that runs once per SM_PING_INTERVAL with g_sm.Lock held. Its context is a handle,
// so a tick for a service that has ended finds nothing. Returning without arming the timer again
// ends the rounds.
void DoPing(PVOID context, PVOID) {
  SmDeferred later;
  PSM_SERVICE service = smService(smDecodeHandle(context));
  if (!service || service->Stopping) return;
  ULONG circuits[CLERK_RECORDS + 1];
  ULONG n = smServiceCircuits(service->Handle, circuits, CLERK_RECORDS + 1);
  for (ULONG k = 0; k < n; ++k) {
    PVIRTUAL_CIRCUIT vc = smCircuit(circuits[k]);
    if (!vc || vc->State == VC_CLOSING) continue;
    // The count rises each round and an incoming ping sets it back to 0. A client that falls
    // silent just after a ping is counted 1, 2 and 3 in the next rounds and closed on the third,
    // about 4 to 6 s after its last ping.
    if (++vc->MissedPings >= SM_SERVER_MISSED_PINGS) {
      closedownVirtualCircuit(vc, later);
      continue;
    }
    // A circuit restored from the clerk database hears of the new server until one of its channels
    // binds; from then on it gets ordinary pings.
    ULONG type = vc->State == VC_FAILOVER ? SM_DG_NEW_SERVER : SM_DG_PING;
    // A datagram of the same type still being sent is not doubled, but the round has already
    // counted as missed.
    if (type == SM_DG_PING ? vc->PingInFlight : vc->NewServerInFlight) continue;
    SM_HEADER ping = smMakeHeader(type, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
    smSendDatagram(vc, vc->PeerAddress, &ping, sizeof ping, later);
  }
  timerStart(&service->Timer[0], smNow() + SM_PING_INTERVAL);
  // Under the timer's lock: release it around the transport calls and take it again for the DPC.
  later.Flush(true);
}

void IncomingLocate(const SM_NAMED_HEADER& d, ULONG from, SmDeferred& later) {
  PSM_SERVICE service = FindServiceByName(d);
  if (!service || service->Stopping) {
    ++g_sm.Counters.DroppedDatagrams;
    return;
  }
  // The sender id is 0 and no circuit is passed to the send, because locating a service creates
  // none.
  SM_HEADER here = smMakeHeader(SM_DG_SERVER_HERE, 0, d.Header.SenderId, service->Stamp, d.Header.SenderStamp);
  smSendDatagram(nullptr, from, &here, sizeof here, later);
}

void IncomingConnectServer(const SM_NAMED_HEADER& d, ULONG from, SmDeferred& later) {
  PSM_SERVICE service = FindServiceByName(d);
  // A connect is also dropped while a database operation runs, so connects are recorded one at a
  // time and the client's retry finds the database idle.
  if (!service || service->Stopping || !service->Started || service->DbCurrent) {
    ++g_sm.Counters.DroppedDatagrams;
    return;
  }
  ULONG slot = SM_NO_CLERK_SLOT;
  // The scan goes on past the first free record, since a match may lie behind it. With record 1
  // free and record 2 holding this client, slot becomes 1 but the match at 2 still ends the
  // connect.
  for (ULONG i = 0; i < CLERK_RECORDS; ++i) {
    const CLERK_RECORD& r = service->ClerkDb.Records[i];
    if (r.Address == from && r.CircuitId == d.Header.SenderId) {
      ++g_sm.Counters.DroppedDatagrams;  // a retry of a recorded clerk
      return;
    }
    if (r.Address == 0 && slot == SM_NO_CLERK_SLOT) slot = i;
  }
  if (slot == SM_NO_CLERK_SLOT) {
    // Every record is taken: the connect gets no answer. A circuit whose client never pings it
    // (a connect from a forged address) lets its record go at its third missed ping.
    ++g_sm.Counters.DroppedDatagrams;
    return;
  }
  PVIRTUAL_CIRCUIT vc = createVirtualCircuit(service, VC_CONNECTED);
  if (!vc) {
    ++g_sm.Counters.DroppedDatagrams;  // the client asks again
    return;
  }
  vc->PeerAddress = from;
  vc->PeerId = d.Header.SenderId;
  vc->PeerStamp = d.Header.SenderStamp;
  vc->ClerkSlot = slot;
  // The record is filled in before the write is queued, which also reserves the slot against later
  // connects. The client gets its answer only after the write, through smBuildDbDone and
  // ReportClerkAdded.
  service->ClerkDb.Records[slot] = CLERK_RECORD{from, d.Header.SenderId, d.Header.SenderStamp};
  ++vc->Operations;  // until the write completes
  smQueueDbOp(service, SM_DB_WRITE_CONNECT, vc->Handle, later);
}

void IncomingConnect(PVOID context, PSMXP_RESULT result);

void DropConnection(ULONG connection, SmDeferred& later) {
  ++g_sm.Counters.DroppedFirstPackets;
  // Disconnecting is a transport call, so it waits until the lock is released.
  later.Add([connection] { SMXPStreamDisconnect(connection, [](PVOID, PSMXP_RESULT) {}, nullptr); });
}

// Binds an accepted TCP connection to a circuit's channel, using the header the client sends
// first. Its Type field holds the channel number and ReceiverId the circuit. An aborted listen is
// not posted again; after other failures the listen is renewed.
void IncomingConnect(PVOID context, PSMXP_RESULT result) {
  ULONG i = smDecodeHandle(context);
  if (result->Status == SM_ABORTED) return;
  if (result->Status == SM_SUCCESS) {
    SmDeferred later;
    smAcquire(&g_sm.Lock);
    SM_HEADER h{};
    RtlCopyMemory(&h, g_sm.FirstPacket[i], sizeof h);
    if (!g_sm.Up) {
      smRelease(&g_sm.Lock);
      SMXPStreamDisconnect(result->Connection, [](PVOID, PSMXP_RESULT) {}, nullptr);
      return;  // the session manager is going down
    }
    // One comparison checks both fields: version 0 or 1 with Reserved 0 passes, while version 1
    // with Reserved 1 gives 65537 and fails. The length and channel number are tested before the
    // circuit is looked up, so Type is a valid index below.
    PVIRTUAL_CIRCUIT vc = result->ByteCount == sizeof h && (h.Version | ULONG(h.Reserved) << 16) < 2 &&
                                  h.Type < SM_CHANNELS
                              ? smCircuit(h.ReceiverId)
                              : nullptr;
    PSM_SERVICE service = vc ? smService(vc->Service) : nullptr;
    // The stamp ties the connection to this incarnation of the service, so a header meant for an
    // earlier run is turned away even if its circuit id is in use again.
    if (!vc || !service || service->Stopping || vc->State == VC_CLOSING || h.ReceiverStamp != service->Stamp ||
        result->PeerAddress != vc->PeerAddress) {
      DropConnection(result->Connection, later);
    } else {
      SM_CHANNEL& ch = vc->Channel[h.Type];
      if (ch.State == CH_IDLE || ch.State == CH_CONNECTED) {
        // The first channel to bind shows that the client has found the new server, which ends the
        // failover.
        if (vc->State == VC_FAILOVER) vc->State = VC_CONNECTED;
        // A channel bound again closes the connection it replaces.
        if (ch.State == CH_CONNECTED) breakConnection(vc, h.Type, later);
        processNewConnection(vc, h.Type, result->Connection, later);
      } else {
        DropConnection(result->Connection, later);
      }
    }
    later.Flush(false);
  }
  // Posted after the lock is released, and only once the header has been copied out, because the
  // new listen reuses the same FirstPacket buffer.
  smPostListen(i);
}

}  // namespace

// Each index owns one buffer and has one listen at a time; the index travels as the context. Call
// it without the lock.
void smPostListen(ULONG i) {
  SMXPStreamListen(g_sm.FirstPacket[i], sizeof(SM_HEADER), IncomingConnect, smEncode(i, 0));
}

void smIncomingDatagram(const SM_HEADER& h, const UCHAR* data, ULONG length, ULONG from, SmDeferred& later) {
  // Receiver id 0 addresses no circuit: only the two datagrams that carry names may use it.
  if (h.ReceiverId == 0) {
    SM_NAMED_HEADER d;
    if (length >= sizeof d) RtlCopyMemory(&d, data, sizeof d);
    if (h.Type == SM_DG_LOCATE_SERVER && length >= sizeof d) {
      IncomingLocate(d, from, later);
    } else if (h.Type == SM_DG_CONNECT_SERVER && length >= sizeof d) {
      IncomingConnectServer(d, from, later);
    } else {
      ++g_sm.Counters.DroppedDatagrams;
    }
    return;
  }
  PVIRTUAL_CIRCUIT vc = smCircuit(h.ReceiverId);
  PSM_SERVICE service = vc ? smService(vc->Service) : nullptr;
  // Only the circuit's client speaks for it: its address, its circuit id and its incarnation.
  if (!vc || !service || h.ReceiverStamp != service->Stamp || from != vc->PeerAddress ||
      h.SenderId != vc->PeerId || h.SenderStamp != vc->PeerStamp ||
      (h.Type != SM_DG_PING && h.Type != SM_DG_DISCONNECT)) {
    ++g_sm.Counters.DroppedDatagrams;
    return;
  }
  if (h.Type == SM_DG_PING) {
    vc->MissedPings = 0;
  } else {
    closedownVirtualCircuit(vc, later);
  }
}

// Carries a service or circuit on once its database operation has ended. A start goes from the
// read, through a write if the block had to be changed, to CompleteStart; a connect goes from its
// write to ReportClerkAdded.
void smBuildDbDone(PSM_SERVICE service, PSM_DB_OP op, SmDeferred& later) {
  switch (op->Kind) {
    case SM_DB_READ:
      if (op->Status != SM_SUCCESS) {
        FailStart(service, SM_CLERK_DB_WRITE, later);
      } else if (service->Stopping) {
        FailStart(service, SM_ABORTED, later);
      } else {
        service->ClerkDb = op->Block;
        switch (smClerkDbCheck(service->ClerkDb)) {
          case SmClerkDbCheck::Uninitialised:
            smClerkDbInitialise(&service->ClerkDb);
            // The start completes when this write does, in the SM_DB_WRITE_INIT case.
            smQueueDbOp(service, SM_DB_WRITE_INIT, 0, later);
            break;
          case SmClerkDbCheck::TooNew:
            FailStart(service, SM_CLERK_DB_VERSION, later);
            break;
          case SmClerkDbCheck::Usable: {
            bool freed = false;
            for (ULONG i = 0; i < CLERK_RECORDS; ++i) {
              CLERK_RECORD& r = service->ClerkDb.Records[i];
              if (r.Address == 0) continue;
              // Each recorded clerk gets its circuit back with the peer's id and stamp, so that
              // its datagrams pass the checks in smIncomingDatagram.
              PVIRTUAL_CIRCUIT vc = createVirtualCircuit(service, VC_FAILOVER);
              if (!vc) {
                // A clerk that cannot get a circuit loses its record, and the start then waits
                // until the changed block is written.
                r = CLERK_RECORD{};
                freed = true;
                continue;
              }
              vc->PeerAddress = r.Address;
              vc->PeerId = r.CircuitId;
              vc->PeerStamp = r.Stamp;
              vc->ClerkSlot = i;
            }
            if (freed) smQueueDbOp(service, SM_DB_WRITE_INIT, 0, later);
            // Queued ahead of CompleteStart, so a handler already registered sees the list before
            // the start completion runs.
            for (ULONG c = 0; c < SM_CLASSES; ++c) ReportClerkList(service, c, later);
            if (!freed) CompleteStart(service, later);
            break;
          }
        }
      }
      break;
    case SM_DB_WRITE_INIT:
      if (service->Stopping) {
        FailStart(service, SM_ABORTED, later);
      } else if (op->Status != SM_SUCCESS) {
        FailStart(service, SM_CLERK_DB_WRITE, later);
      } else {
        CompleteStart(service, later);
      }
      break;
    case SM_DB_WRITE_CONNECT:
      if (PVIRTUAL_CIRCUIT vc = smCircuit(op->Circuit)) {
        // Gives back the operation counted in IncomingConnectServer, which kept the circuit in
        // place during the write.
        --vc->Operations;
        if (op->Status != SM_SUCCESS || vc->State == VC_CLOSING) {
          // A connect that is not recorded leaves no circuit behind.
          if (vc->ClerkSlot != SM_NO_CLERK_SLOT) service->ClerkDb.Records[vc->ClerkSlot] = CLERK_RECORD{};
          vc->ClerkSlot = SM_NO_CLERK_SLOT;
          closedownVirtualCircuit(vc, later);
          finishedOp(vc, later);
        } else {
          ReportClerkAdded(service, vc, later);
        }
      }
      break;
    case SM_DB_WRITE_CLOSE:
      if (PVIRTUAL_CIRCUIT vc = smCircuit(op->Circuit)) {
        --vc->Operations;
        finishedOp(vc, later);
      }
      break;
  }
}

void smBuildFinishedCircuit(PVIRTUAL_CIRCUIT vc, PSM_SERVICE service, SmDeferred& later) {
  if (!service) return;
  // The event must be queued first, while the service is sure to exist, because the next call may
  // end it.
  smReportEvent(service, SM_EVENT_CLERK_REMOVED, vc->Handle, vc->ClerkContext, later);
  killQuiescentService(service, later);
}

// Begins a start and returns; success here means only that the database read is queued. The handle
// is written and the completion called with success later, from CompleteStart. When no service can
// be created, SM_NO_MEMORY is returned and the completion is not called.
SM_STATUS SMStartService(PULONG out, PCWSTR publishing_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  // Only the first timer, the ping, has work in this build; smCreateService gives the other two an
  // empty callback.
  SM_TIMER_CALLBACK timers[3] = {DoPing, nullptr, nullptr};
  PSM_SERVICE service =
      g_sm.Up ? smCreateService(publishing_name, service_name, out, completion, context, timers) : nullptr;
  if (!service) {
    smRelease(&g_sm.Lock);
    return SM_NO_MEMORY;
  }
  smQueueDbOp(service, SM_DB_READ, 0, later);
  later.Flush(false);
  return SM_SUCCESS;
}

// Sets, replaces or, with a null handler, removes a class's handler. The clerk list is reported
// only when the class had none, so a replacement takes over the stored contexts without a new
// list. An unknown service or class is ignored.
void SMRegisterEventHandler(ULONG service_handle, ULONG message_class, SM_EVENT_HANDLER handler, PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
  if (service && message_class < SM_CLASSES) {
    bool first = service->Class[message_class].Handler == nullptr;
    service->Class[message_class].Handler = handler;
    service->Class[message_class].HandlerContext = context;
    if (first && handler) ReportClerkList(service, message_class, later);
  }
  later.Flush(false);
}

#endif  // SM_SERVER_BUILD
