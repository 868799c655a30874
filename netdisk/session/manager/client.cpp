// The client build's services: one circuit to one remote service, found by a broadcast locate (its
// server taken only from the addresses the service was given, when it was given any) and formed by a
// connect, its channels opened from here as soon as the server accepts the circuit and
// re-opened on every ping tick, pings both ways, and the end of the service when the circuit is lost.
//
// A circuit is lost when four ticks pass without a ping from the server, when a request has waited 30 s
// for its reply with nothing moving on its channel meanwhile (it then ends with SM_TIMED_OUT, the
// others as for any lost circuit: a server whose pings go on while its disk or its request path hangs
// would otherwise hold its callers for ever; a slow link that moves the transfers bit by bit ends
// nothing),
// when the server says it has
// ended the circuit (a disconnect datagram: its service stopped, say, as it does when a cluster moves a
// served disk to another node), and when a channel cannot be connected to the server's address (its
// session layer is gone with the node). The logical-disk layer then starts a new service, whose locate
// goes out again while nobody answers (after 0.25 s, then every 0.5 s) until a state time-out, so that
// it finds a server that starts serving the disk meanwhile within half a second.
#if defined(SM_CLIENT_BUILD)

#include "session/manager/sm_internal.h"

namespace {

enum : ULONG { TIMER_PING = 0, TIMER_LOCATE = 1, TIMER_CONNECT = 2 };

SM_CONNECTION_HOOK g_formed = nullptr;
SM_CONNECTION_HOOK g_lost = nullptr;

void FailStart(PSM_SERVICE service, SM_STATUS status, SmDeferred& later) {
  timerStop(&service->Timer[TIMER_LOCATE]);
  timerStop(&service->Timer[TIMER_CONNECT]);
  if (service->Started || service->Stopping) return;
  service->StartStatus = status;
  smStopService(service, later);
}

void ConnectToServerFSM(PSM_SERVICE service, PVIRTUAL_CIRCUIT vc, SmDeferred& later) {
  if (vc->State != VC_LOCATE) return;
  if (vc->LocateInFlight) {
    FailStart(service, SM_NO_SUCH_OBJECT, later);
    return;
  }
  vc->Locate.Header = smMakeHeader(SM_DG_LOCATE_SERVER, vc->Handle, 0, service->Stamp, vc->PeerStamp);
  vc->LocateInFlight = TRUE;
  vc->State = VC_LOCATING;
  vc->TimerState = VC_LOCATING;
  vc->StateDeadline = smNow() + SM_STATE_TIMEOUT;
  vc->LocateResend = SM_LOCATE_RESEND_FIRST;
  timerStart(&service->Timer[TIMER_LOCATE], smNow() + vc->LocateResend);
  smSendOwnDatagram(vc, 0, &vc->Locate, sizeof vc->Locate, true, later);
}

// Before the locate's time-out: the locate goes out again (unless the last one is still being sent).
void ResendLocate(PSM_SERVICE service, PVIRTUAL_CIRCUIT vc, SmDeferred& later) {
  vc->LocateResend = vc->LocateResend * 2 < SM_LOCATE_RESEND_MAX ? vc->LocateResend * 2 : SM_LOCATE_RESEND_MAX;
  ULONGLONG next = smNow() + vc->LocateResend;
  timerStart(&service->Timer[TIMER_LOCATE], next < vc->StateDeadline ? next : vc->StateDeadline);
  if (vc->LocateInFlight) return;
  vc->LocateInFlight = TRUE;
  smSendOwnDatagram(vc, 0, &vc->Locate, sizeof vc->Locate, true, later);
}

void TimeoutStateChange(PVOID context, PVOID) {
  SmDeferred later;
  PSM_SERVICE service = smService(smDecodeHandle(context));
  PVIRTUAL_CIRCUIT vc = service ? smCircuit(service->Circuit) : nullptr;
  if (!vc || service->Stopping || vc->State != vc->TimerState ||
      (vc->State != VC_LOCATING && vc->State != VC_CONNECTING)) {
    return;
  }
  if (vc->State == VC_LOCATING && smNow() < vc->StateDeadline) {
    ResendLocate(service, vc, later);
  } else if (++vc->StateTimeouts >= SM_STATE_TIMEOUTS) {
    FailStart(service, SM_NO_SUCH_OBJECT, later);
  } else {
    vc->State = VC_LOCATE;
    ConnectToServerFSM(service, vc, later);
  }
  later.Flush(true);
}

void ConnectComplete(PVOID context, PSMXP_RESULT result) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PVIRTUAL_CIRCUIT vc = smCircuit(smDecodeHandle(context));  // the connect keeps it
  if (vc) {
    ULONG channel = smDecodeExtra(context);
    SM_CHANNEL& ch = vc->Channel[channel];
    --vc->Operations;
    if (result->Status == SM_SUCCESS) {
      if (ch.State == CH_CONNECTING && vc->State != VC_CLOSING) {
        processNewConnection(vc, channel, result->Connection, later);
      } else {
        if (ch.State == CH_DISCONNECT_PENDING || ch.State == CH_CONNECTING) ch.State = CH_IDLE;
        ULONG connection = result->Connection;
        later.Add([connection] { SMXPStreamDisconnect(connection, [](PVOID, PSMXP_RESULT) {}, nullptr); });
      }
    } else if (ch.State == CH_CONNECTING || ch.State == CH_DISCONNECT_PENDING) {
      ch.State = CH_IDLE;
      // The server's address takes no channel: its session layer, and the circuit with it, are gone.
      if (vc->State == VC_CONNECTED) closedownVirtualCircuit(vc, later);
    }
    finishedOp(vc, later);
  }
  later.Flush(false);
}

void FormConnection(PSM_SERVICE service, PVIRTUAL_CIRCUIT vc, ULONG channel, SmDeferred& later) {
  SM_CHANNEL& ch = vc->Channel[channel];
  ch.State = CH_CONNECTING;
  ch.FirstPacket = smMakeHeader(channel, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
  ++vc->Operations;
  ULONG address = vc->PeerAddress;
  PVOID packet = &ch.FirstPacket;
  PVOID context = smEncode(vc->Handle, channel);
  later.Add([address, packet, context] {
    SMXPStreamConnect(address, packet, sizeof(SM_HEADER), ConnectComplete, context);
  });
}

// Marks the requests of the circuit that have waited SM_CLIENT_REQUEST_LIMIT or longer without
// progress as timed out; whether there was one. A request still to be sent (queued, under way, or
// waiting while its channel is down) waits from when its caller gave it, or from when its channel's
// connection last moved bytes of a send; a sent one from the end of its send, or from when the
// connection last received bytes. So a slow link that moves every transfer bit by bit, however long
// it takes, ends nothing, where a server that no longer answers (nothing comes back on the channel)
// does. On the monotonic clock: a change of the wall clock ends nothing.
bool MarkOverdueRequests(PVIRTUAL_CIRCUIT vc) {
  const ULONGLONG now = KeQueryInterruptTime();
  bool any = false;
  for (ULONG c = 0; c < SM_CHANNELS; ++c) {
    SM_CHANNEL& ch = vc->Channel[c];
    const SMXP_PROGRESS progress = ch.State == CH_CONNECTED ? SMXPStreamProgress(ch.Connection) : SMXP_PROGRESS{};
    for (PLIST_ENTRY e = ch.Queue.Flink; e != &ch.Queue; e = e->Flink) {
      auto* msg = CONTAINING_RECORD(e, SM_MESSAGE, Sm.Link);
      const bool sent = msg->Sm.Sent != 0 && !msg->Sm.InTransfer && msg->Sm.Connection == ch.Connection;
      const ULONGLONG since = sent ? std::max(msg->Sm.Sent, progress.Received) : std::max(msg->Sm.Issued, progress.Sent);
      if (now - std::min(now, since) >= SM_CLIENT_REQUEST_LIMIT) {
        msg->Sm.TimedOut = TRUE;
        any = true;
      }
    }
  }
  return any;
}

void DoPing(PVOID context, PVOID) {
  SmDeferred later;
  PSM_SERVICE service = smService(smDecodeHandle(context));
  if (!service || service->Stopping) return;
  PVIRTUAL_CIRCUIT vc = smCircuit(service->Circuit);
  if (vc && vc->State != VC_CLOSING) {
    if (++vc->MissedPings >= SM_CLIENT_MISSED_PINGS || (vc->State == VC_CONNECTED && MarkOverdueRequests(vc))) {
      if (vc->State == VC_CONNECTED && !vc->DisconnectInFlight) {
        vc->Disconnect = smMakeHeader(SM_DG_DISCONNECT, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
        vc->DisconnectInFlight = TRUE;
        smSendOwnDatagram(vc, vc->PeerAddress, &vc->Disconnect, sizeof vc->Disconnect, false, later);
      }
      closedownVirtualCircuit(vc, later);
    } else {
      for (ULONG c = 0; c < SM_CHANNELS; ++c) {
        if (vc->Channel[c].State == CH_IDLE) FormConnection(service, vc, c, later);
      }
      if (!vc->PingInFlight) {
        vc->Ping = smMakeHeader(SM_DG_PING, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
        vc->PingInFlight = TRUE;
        smSendOwnDatagram(vc, vc->PeerAddress, &vc->Ping, sizeof vc->Ping, false, later);
      }
    }
  }
  if (!service->Stopping) timerStart(&service->Timer[TIMER_PING], smNow() + SM_PING_INTERVAL);
  later.Flush(true);
}

// Whether `from` may answer for the service's server: one of the addresses the service was given, or
// any address when it was given none.
bool FromServerAddress(PSM_SERVICE service, ULONG from) {
  if (service->ServerAddressCount == 0) return true;
  for (ULONG i = 0; i < service->ServerAddressCount; ++i) {
    if (service->ServerAddresses[i] == from) return true;
  }
  return false;
}

}  // namespace

void SMSetConnectionHooks(SM_CONNECTION_HOOK formed, SM_CONNECTION_HOOK lost) {
  g_formed = formed;
  g_lost = lost;
}

void smIncomingDatagram(const SM_HEADER& h, const UCHAR* data, ULONG length, ULONG from, SmDeferred& later) {
  PVIRTUAL_CIRCUIT vc = h.ReceiverId ? smCircuit(h.ReceiverId) : nullptr;
  PSM_SERVICE service = vc ? smService(vc->Service) : nullptr;
  if (!vc || !service || h.ReceiverStamp != service->Stamp || service->Stopping || vc->State == VC_CLOSING) {
    ++g_sm.Counters.DroppedDatagrams;
    return;
  }
  switch (h.Type) {
    case SM_DG_SERVER_HERE:
      if (vc->State != VC_LOCATING || !FromServerAddress(service, from)) break;
      timerStop(&service->Timer[TIMER_LOCATE]);
      if (vc->ConnectInFlight) {
        FailStart(service, SM_NO_SUCH_OBJECT, later);
        return;
      }
      vc->PeerAddress = from;
      vc->Connect.Header = smMakeHeader(SM_DG_CONNECT_SERVER, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
      vc->ConnectInFlight = TRUE;
      vc->State = VC_CONNECTING;
      vc->TimerState = VC_CONNECTING;
      timerStart(&service->Timer[TIMER_CONNECT], smNow() + SM_STATE_TIMEOUT);
      smSendOwnDatagram(vc, from, &vc->Connect, sizeof vc->Connect, false, later);
      return;
    case SM_DG_CONNECTION_ACCEPTED:
      if (vc->State != VC_CONNECTING || from != vc->PeerAddress) break;
      timerStop(&service->Timer[TIMER_CONNECT]);
      if (h.SenderId == 0) {
        FailStart(service, SM_NO_CIRCUIT_ID, later);
        return;
      }
      vc->PeerId = h.SenderId;
      vc->PeerStamp = h.SenderStamp;
      vc->State = VC_CONNECTED;
      vc->WasConnected = TRUE;
      service->Started = TRUE;
      timerStart(&service->Timer[TIMER_PING], smNow() + SM_PING_INTERVAL);
      // The channels open now: requests sent from the start completion on need not wait for a tick.
      for (ULONG c = 0; c < SM_CHANNELS; ++c) {
        if (vc->Channel[c].State == CH_IDLE) FormConnection(service, vc, c, later);
      }
      {
        SM_COMPLETION completion = service->StartCompletion;
        PVOID context = service->StartContext;
        PULONG out = service->OutHandle;
        ULONG handle = service->Handle;
        SM_CONNECTION_HOOK formed = g_formed;
        auto* names = service;  // the names are copied before the lock is released
        WCHAR server[SM_NAME_CHARS + 1], name[SM_NAME_CHARS + 1];
        RtlCopyMemory(server, names->PublishingName, sizeof server);
        RtlCopyMemory(name, names->ServiceName, sizeof name);
        std::u16string s(server), n(name);
        later.Add([completion, context, out, handle, formed, s, n] {
          if (out) *out = handle;
          if (completion) completion(context, SM_SUCCESS);
          if (formed) formed(s.c_str(), n.c_str());
        });
      }
      return;
    case SM_DG_CONNECTION_REJECTED:
      if (vc->State != VC_CONNECTING || from != vc->PeerAddress || length < SM_REJECT_LENGTH) break;
      FailStart(service, SM_NO_CIRCUIT_ID, later);
      return;
    case SM_DG_PING:
      if (vc->State != VC_CONNECTED || from != vc->PeerAddress) break;
      vc->MissedPings = 0;
      return;
    case SM_DG_DISCONNECT:
      // The server has ended the circuit: the service ends now rather than after four silent ticks.
      if (vc->State != VC_CONNECTED || from != vc->PeerAddress || h.SenderId != vc->PeerId ||
          h.SenderStamp != vc->PeerStamp) {
        break;
      }
      closedownVirtualCircuit(vc, later);
      return;
    case SM_DG_NEW_SERVER:
      // Only the current server may announce a new incarnation; nothing here moves a client to
      // another address.
      if (vc->State != VC_CONNECTED || from != vc->PeerAddress) break;
      vc->MissedPings = 0;
      vc->PeerId = h.SenderId;
      vc->PeerStamp = h.SenderStamp;
      breakConnection(vc, SM_CHANNELS, later);
      return;
    default:
      break;
  }
  (void)data;
  ++g_sm.Counters.DroppedDatagrams;
}

void smBuildDbDone(PSM_SERVICE, PSM_DB_OP, SmDeferred&) {}

void smBuildFinishedCircuit(PVIRTUAL_CIRCUIT vc, PSM_SERVICE service, SmDeferred& later) {
  if (!service) return;
  if (vc->WasConnected && vc->PeerId != 0 && g_lost) {
    SM_CONNECTION_HOOK lost = g_lost;
    std::u16string s(service->PublishingName), n(service->ServiceName);
    later.Add([lost, s, n] { lost(s.c_str(), n.c_str()); });
  }
  service->Circuit = 0;
  // A lost circuit ends its service; the user starts a new one.
  service->Stopping = TRUE;
  smStopTimers(service);
  killQuiescentService(service, later);
}

SM_STATUS SMStartService(PULONG out, PCWSTR server_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context) {
  return SMStartServiceFrom(out, server_name, service_name, nullptr, 0, completion, context);
}

SM_STATUS SMStartServiceFrom(PULONG out, PCWSTR server_name, PCWSTR service_name, const ULONG* addresses,
                             ULONG count, SM_COMPLETION completion, PVOID context) {
  if (count > SM_MAX_SERVER_ADDRESSES || (count && !addresses)) return SM_NO_SUCH_OBJECT;
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  SM_TIMER_CALLBACK timers[3] = {DoPing, TimeoutStateChange, TimeoutStateChange};
  PSM_SERVICE service = g_sm.Up ? smCreateService(server_name, service_name, out, completion, context, timers) : nullptr;
  PVIRTUAL_CIRCUIT vc = service ? createVirtualCircuit(service, VC_LOCATE) : nullptr;
  if (!vc) {
    if (service) {
      service->StartCompletion = nullptr;  // the caller hears it from the answer
      smStopService(service, later);
    }
    later.Flush(false);
    return SM_NO_MEMORY;
  }
  service->Circuit = vc->Handle;
  // The caller has the handle from here on, so that it can stop a start that is still looking for
  // its server; the success writes it again.
  if (out) *out = service->Handle;
  for (ULONG i = 0; i < count; ++i) service->ServerAddresses[i] = addresses[i];
  service->ServerAddressCount = count;
  smSetName(vc->Locate.PublishingName, service->PublishingName);
  smSetName(vc->Locate.ServiceName, service->ServiceName);
  smSetName(vc->Connect.PublishingName, service->PublishingName);
  smSetName(vc->Connect.ServiceName, service->ServiceName);
  ConnectToServerFSM(service, vc, later);
  later.Flush(false);
  return SM_SUCCESS;
}

void SMRegisterEventHandler(ULONG service_handle, ULONG message_class, SM_EVENT_HANDLER handler, PVOID context) {
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
  if (service && message_class < SM_CLASSES) {
    service->Class[message_class].Handler = handler;
    service->Class[message_class].HandlerContext = context;
  }
  smRelease(&g_sm.Lock);
}

#endif  // SM_CLIENT_BUILD
