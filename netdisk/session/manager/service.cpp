// The session manager's start and stop, and what services of both builds share: creation, stop,
// and their timers.
#include "session/manager/sm_internal.h"

namespace {

void NoCompletion(PVOID, SM_STATUS) {}

// Rounds of about 1 ms that the unload waits for services to end before it stops the transport.
constexpr ULONG kUnloadPatience = 5000;

// Real time, for the bounded waits of the unload (the installed clock may stand still in tests).
void Pause(ULONG milliseconds) {
  for (ULONG i = 0; i < milliseconds; ++i) KeStallExecutionProcessor(1000);
}

ULONG LiveServices() {
  ULONG cursor = 0, count = 0, handles[1];
  OHEnumerateObjects(g_sm.Services, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles, &count);
  return count;
}

void CopyName(WCHAR (&field)[SM_NAME_CHARS + 1], PCWSTR name) {
  ULONG i = 0;
  for (; name && name[i] && i < SM_NAME_CHARS; ++i) field[i] = name[i];
  for (; i <= SM_NAME_CHARS; ++i) field[i] = 0;
}

ULONG NameLength(PCWSTR name) {
  ULONG n = 0;
  while (name && name[n]) ++n;
  return n;
}

void PostDatagramReceive(ULONG i);

void IncomingDatagram(PVOID context, PSMXP_RESULT result) {
  ULONG i = smDecodeHandle(context);
  if (result->Status == SM_ABORTED) return;
  if (result->Status == SM_SUCCESS) {
    SmDeferred later;
    smAcquire(&g_sm.Lock);
    SM_HEADER header;
    if (!g_sm.Up) {
      smRelease(&g_sm.Lock);
      return;  // the session manager is going down
    }
    if (smCheckDatagram(result->Buffer, result->ByteCount, &header) != SmDatagramCheck::Usable) {
      ++g_sm.Counters.DroppedDatagrams;
    } else {
      smIncomingDatagram(header, static_cast<const UCHAR*>(result->Buffer), result->ByteCount, result->PeerAddress,
                         later);
    }
    later.Flush(false);
  }
  PostDatagramReceive(i);
}

void PostDatagramReceive(ULONG i) {
  SMXPDataReceive(g_sm.Datagram[i], SM_DATAGRAM_ROOM, IncomingDatagram, smEncode(i, 0));
}

}  // namespace

SM_STATUS SMInit() {
  g_sm = SM_GLOBALS{};
  smInitLock(&g_sm.Lock);
  SM_STATUS status = SMXPInit();
  if (status != SM_SUCCESS) return status;
  status = timerSubsysInit(&g_sm.Timers);
  if (status == SM_SUCCESS) status = OHCreateTable(&g_sm.Services, OH_CALLER_LOCKED, 1, 5);
  if (status == SM_SUCCESS) status = OHCreateTable(&g_sm.Circuits, OH_CALLER_LOCKED, 1, 5);
  if (status != SM_SUCCESS) {
    if (g_sm.Services) OHDestroyTable(g_sm.Services);
    g_sm.Services = nullptr;
    timerSubsysUnload(&g_sm.Timers);
    SMXPUnload();
    return status == SM_TABLE_FULL ? SM_NO_MEMORY : status;
  }
  g_sm.Up = TRUE;
  for (ULONG i = 0; i < SM_DATAGRAM_RECEIVES; ++i) PostDatagramReceive(i);
#if defined(SM_SERVER_BUILD)
  for (ULONG i = 0; i < SM_LISTENS; ++i) smPostListen(i);
#endif
  return SM_SUCCESS;
}

void SMUnload() {
  if (!g_sm.Up) return;
  // Stop every service and give them a bounded time to end; a service that does not end (a
  // transfer that never completes) is ended by stopping the transport, which completes every
  // operation, and then the services end.
  bool transport_up = true;
  for (ULONG round = 0;; ++round) {
    smAcquire(&g_sm.Lock);
    ULONG handles[16], cursor = 0, count = 0;
    ULONG live = 0;
    do {
      ULONG more =
          OHEnumerateObjects(g_sm.Services, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles, &count);
      live += count;
      smRelease(&g_sm.Lock);
      for (ULONG i = 0; i < count; ++i) SMStopService(handles[i], NoCompletion, nullptr);
      smAcquire(&g_sm.Lock);
      if (more != OH_MORE_ENTRIES) break;
    } while (true);
    live = LiveServices();
    smRelease(&g_sm.Lock);
    if (live == 0 && g_sm.Reaping == 0) break;
    if (round == kUnloadPatience && transport_up) {
      SMXPUnload();
      transport_up = false;
    }
    Pause(1);
  }
  timerSubsysUnload(&g_sm.Timers);
  smAcquire(&g_sm.Lock);
  g_sm.Up = FALSE;
  OHDestroyTable(g_sm.Services);
  OHDestroyTable(g_sm.Circuits);
  g_sm.Services = g_sm.Circuits = nullptr;
  smRelease(&g_sm.Lock);
  if (transport_up) SMXPUnload();
  Pause(10);
}

void smStopTimers(PSM_SERVICE service) {
  for (auto& t : service->Timer) timerStop(&t);
}

// Creates a service (not yet started) with its names, stamp, message table and timers.
PSM_SERVICE smCreateService(PCWSTR publishing_name, PCWSTR service_name, PULONG out, SM_COMPLETION completion,
                            PVOID context, SM_TIMER_CALLBACK timers[3]) {
  if (NameLength(publishing_name) > SM_NAME_CHARS || NameLength(service_name) > SM_NAME_CHARS) return nullptr;
  auto* service = static_cast<PSM_SERVICE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SM_SERVICE), kSmServiceTag));
  if (!service) return nullptr;
  RtlZeroMemory(service, sizeof *service);
  CopyName(service->PublishingName, publishing_name);
  CopyName(service->ServiceName, service_name);
  for (auto& cls : service->Class) InitializeListHead(&cls.PostedReceives);
  InitializeListHead(&service->DbQueue);
  service->StartCompletion = completion;
  service->StartContext = context;
  service->OutHandle = out;
  if (OHCreateTable(&service->Messages, OH_CALLER_LOCKED, 5, 2) != SM_SUCCESS) {
    ExFreePoolWithTag(service, kSmServiceTag);
    return nullptr;
  }
  if (OHAddObject(g_sm.Services, OH_CALLER_LOCKED, 1, service, 0, &service->Handle) != SM_SUCCESS) {
    OHDestroyTable(service->Messages);
    ExFreePoolWithTag(service, kSmServiceTag);
    return nullptr;
  }
  // Stamps tell incarnations apart: never two alike in one run.
  static ULONGLONG last_stamp = 0;
  service->Stamp = smNow();
  if (service->Stamp <= last_stamp) service->Stamp = last_stamp + 1;
  last_stamp = service->Stamp;
  for (ULONG t = 0; t < 3; ++t) {
    timerInitRequest(&g_sm.Timers, &service->Timer[t], &g_sm.Lock, timers[t] ? timers[t] : [](PVOID, PVOID) {},
                     smEncode(service->Handle, 0), nullptr);
  }
  return service;
}

// Marks the service stopping and closes its circuits; the service ends once they are gone.
void smStopService(PSM_SERVICE service, SmDeferred& later) {
  service->Stopping = TRUE;
  smStopTimers(service);
  ULONG circuits[CLERK_RECORDS + 1];
  ULONG n = smServiceCircuits(service->Handle, circuits, CLERK_RECORDS + 1);
  for (ULONG k = 0; k < n; ++k) {
    if (PVIRTUAL_CIRCUIT vc = smCircuit(circuits[k])) {
#if defined(SM_CLIENT_BUILD)
      if (vc->State == VC_CONNECTED && !vc->DisconnectInFlight) {
        vc->Disconnect = smMakeHeader(SM_DG_DISCONNECT, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
        vc->DisconnectInFlight = TRUE;
        smSendOwnDatagram(vc, vc->PeerAddress, &vc->Disconnect, sizeof vc->Disconnect, false, later);
      }
#else
      // Each client hears at once that the circuit ended, rather than from pings that stop.
      if (vc->State == VC_CONNECTED) {
        SM_HEADER bye = smMakeHeader(SM_DG_DISCONNECT, vc->Handle, vc->PeerId, service->Stamp, vc->PeerStamp);
        smSendDatagram(vc, vc->PeerAddress, &bye, sizeof bye, later);
      }
#endif
      closedownVirtualCircuit(vc, later);
    }
  }
  killQuiescentService(service, later);
}

void SMStopService(ULONG service_handle, SM_COMPLETION completion, PVOID context) {
  SmDeferred later;
  smAcquire(&g_sm.Lock);
  PSM_SERVICE service = smService(service_handle);
  if (!service || service->Stopping) {
    if (completion) later.Add([completion, context] { completion(context, SM_SUCCESS); });
  } else {
    service->StopCompletion = completion;
    service->StopContext = context;
    smStopService(service, later);
  }
  later.Flush(false);
}

bool smTimersSettled() {
  smAcquire(&g_sm.Lock);
  bool settled = true;
  ULONG cursor = 0;
  for (;;) {
    ULONG handles[10], count = 0;
    ULONG more =
        OHEnumerateObjects(g_sm.Services, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles, &count);
    for (ULONG i = 0; i < count; ++i) {
      if (PSM_SERVICE s = smService(handles[i])) {
        for (auto& t : s->Timer) settled &= t.State != SM_TIMER_NEW && t.State != SM_TIMER_ARM_PENDING;
      }
    }
    if (more != OH_MORE_ENTRIES) break;
  }
  smRelease(&g_sm.Lock);
  return settled;
}
