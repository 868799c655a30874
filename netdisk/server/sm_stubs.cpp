// The session-layer stubs and the bind (see sm_stubs.h).
#include "server/sm_stubs.h"

#include <cstring>

#include "server/kelo_server.h"
#include "support/sm_bind.h"

namespace keloserver {
namespace {

// A start that arrived while a bind was under way.
struct DEFERRED_START {
  LIST_ENTRY Link;
  // Only the caller's pointer is kept and handed on when the list is drained, so the variable it
  // points to must outlive the wait in the list.
  PULONG Service;
  WCHAR PublishingName[KELO_NAME_CHARS];
  WCHAR ServiceName[KELO_NAME_CHARS];
  SM_COMPLETION Completion;
  PVOID Context;
};

struct StubState {
  KSPIN_LOCK Lock = 0;
  // Meaningful only while Bound is true: OpenAPI fills it before setting Bound, and CloseAPI
  // clears Bound before wiping it.
  SM_API_TABLE Api{};
  volatile bool Bound = false;
  // True from an SMInit whose bind failed until a later start has bound and initialised the layer,
  // or until SMUnload.
  bool Deferred = false;
  bool BindInProgress = false;
  LIST_ENTRY Starts{};
  SessionBinder Binder = nullptr;
};
StubState s;

// A null source gives an all-zero field, and a longer one is cut. A name that fills all
// KELO_NAME_CHARS has no terminator, which is why NameCopy adds one.
void CopyField(WCHAR* to, PCWSTR from) {
  ULONG i = 0;
  for (; i < KELO_NAME_CHARS && from && from[i]; ++i) to[i] = from[i];
  for (; i < KELO_NAME_CHARS; ++i) to[i] = 0;
}

// A name field kept whole: terminated for the session layer, which takes at most 32 characters.
struct NameCopy {
  WCHAR Text[KELO_NAME_CHARS + 1];
  explicit NameCopy(const WCHAR (&field)[KELO_NAME_CHARS]) {
    std::memcpy(Text, field, sizeof field);
    Text[KELO_NAME_CHARS] = 0;
  }
};

}  // namespace

void SetSessionBinder(SessionBinder binder) { s.Binder = binder; }

bool SessionLayerBound() { return s.Bound; }

ULONG DeferredStartsQueued() {
  KIRQL irql;
  KeAcquireSpinLock(&s.Lock, &irql);
  ULONG n = 0;
  for (PLIST_ENTRY e = s.Starts.Flink; e != &s.Starts; e = e->Flink) ++n;
  KeReleaseSpinLock(&s.Lock, irql);
  return n;
}

NTSTATUS OpenAPI() {
  if (s.Bound) return STATUS_SUCCESS;
  // Filled as a local, so a failed bind leaves s.Api as it was.
  SM_API_TABLE table{};
  NTSTATUS status = s.Binder ? s.Binder(&table) : SmBindSupportDriver(&table);
  if (!NT_SUCCESS(status)) return status;
  s.Api = table;
  s.Bound = true;
  return STATUS_SUCCESS;
}

void CloseAPI() {
  s.Bound = false;
  s.Api = SM_API_TABLE{};
}

SM_STATUS SMInit() {
  KeInitializeSpinLock(&s.Lock);
  InitializeListHead(&s.Starts);
  s.BindInProgress = false;
  if (NT_SUCCESS(OpenAPI())) return s.Api.Init();
  s.Deferred = true;
  return SM_SUCCESS;
}

void SMUnload() {
  // With this cleared, a start that comes after the unload does not bind again but fails at the
  // Bound check.
  s.Deferred = false;
  if (s.Bound) {
    s.Api.Unload();
    CloseAPI();
  }
}

SM_STATUS SMStartService(PULONG service, PCWSTR publishing_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context) {
  KIRQL irql;
  KeAcquireSpinLock(&s.Lock, &irql);
  // The test and the insertion share one lock hold. The binding start clears BindInProgress and
  // empties the list under the same lock, so no record can slip in after the drain and be left
  // behind.
  if (s.Deferred && s.BindInProgress) {
    auto* record = static_cast<DEFERRED_START*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEFERRED_START), kServerTag));
    if (!record) {
      KeReleaseSpinLock(&s.Lock, irql);
      return SM_STATUS(STATUS_INSUFFICIENT_RESOURCES);
    }
    record->Service = service;
    CopyField(record->PublishingName, publishing_name);
    CopyField(record->ServiceName, service_name);
    record->Completion = completion;
    record->Context = context;
    InsertTailList(&s.Starts, &record->Link);
    KeReleaseSpinLock(&s.Lock, irql);
    return SM_SUCCESS;
  }
  if (s.Deferred) {
    s.BindInProgress = true;
    // Bind and Init run without the lock, because a held spin lock keeps the thread at
    // DISPATCH_LEVEL and a bind needs PASSIVE_LEVEL. BindInProgress holds off other starts
    // meanwhile.
    KeReleaseSpinLock(&s.Lock, irql);
    bool bound = NT_SUCCESS(OpenAPI());
    // A layer that binds but does not initialise is unbound again. Deferred then stays true, so
    // the next start retries both steps.
    if (bound && s.Api.Init() != SM_SUCCESS) {
      CloseAPI();
      bound = false;
    }
    LIST_ENTRY queued;
    InitializeListHead(&queued);
    KeAcquireSpinLock(&s.Lock, &irql);
    if (bound) s.Deferred = false;
    s.BindInProgress = false;
    while (!IsListEmpty(&s.Starts)) InsertTailList(&queued, RemoveHeadList(&s.Starts));
    KeReleaseSpinLock(&s.Lock, irql);
    // The records now sit in a private list, so this loop runs without the lock; a completion that
    // started another service would otherwise deadlock on it.
    while (!IsListEmpty(&queued)) {
      auto* record = CONTAINING_RECORD(RemoveHeadList(&queued), DEFERRED_START, Link);
      if (!bound) {
        // SMStartService has already returned success for this record, so its completion is the
        // only way left to report the failure.
        record->Completion(record->Context, SM_STATUS(STATUS_NETWORK_UNREACHABLE));
      } else {
        NameCopy publishing(record->PublishingName), name(record->ServiceName);
        SM_STATUS status = s.Api.StartService(record->Service, publishing.Text, name.Text, record->Completion,
                                              record->Context);
        if (status != SM_SUCCESS) record->Completion(record->Context, status);
      }
      ExFreePoolWithTag(record, kServerTag);
    }
    // The start that did the binding learns of the failure from the return value; its completion
    // is not called here.
    if (!bound) return SM_STATUS(STATUS_NETWORK_UNREACHABLE);
  } else {
    KeReleaseSpinLock(&s.Lock, irql);
  }
  if (!s.Bound) return SM_STATUS(STATUS_NETWORK_UNREACHABLE);
  return s.Api.StartService(service, publishing_name, service_name, completion, context);
}

void SMStopService(ULONG service, SM_COMPLETION completion, PVOID context) {
  if (s.Bound) {
    s.Api.StopService(service, completion, context);
  } else {
    // Runs on the caller's thread before the function returns, so callers must be ready for a
    // completion inside the call.
    completion(context, SM_SUCCESS);
  }
}

void SMRegisterEventHandler(ULONG service, ULONG message_class, SM_EVENT_HANDLER handler, PVOID context) {
  if (s.Bound) s.Api.RegisterEventHandler(service, message_class, handler, context);
}

SM_STATUS SMReceiveData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message,
                        SM_COMPLETION completion, PVOID context) {
  if (!s.Bound) return SM_STATUS(STATUS_NETWORK_UNREACHABLE);
  return s.Api.ReceiveData(service, reserved, message_class, message, completion, context);
}

void SMReplyData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message, SM_COMPLETION completion,
                 PVOID context) {
  if (s.Bound) {
    s.Api.ReplyData(service, reserved, message_class, message, completion, context);
  } else {
    completion(context, SM_SUCCESS);
  }
}

}  // namespace keloserver
