// The server's own entry points into the session layer of Kelo_Support, which it binds at run time
// through "\Device\KELO_SM" (include/sm_api.h). Each stub calls through the bound table; while
// nothing is bound:
//   SMReceiveData     fails with STATUS_NETWORK_UNREACHABLE;
//   SMStopService, SMReplyData  complete at once with 0;
//   SMRegisterEventHandler      does nothing;
//   SMStartService    (after an SMInit that found no support driver: deferred mode) tries the bind
//                     itself; starts that arrive while a bind is under way wait in a list and are
//                     forwarded, oldest first, once it succeeded, or completed with
//                     STATUS_NETWORK_UNREACHABLE once it failed.
// So the server runs without the support driver, and the first start after the support driver
// loaded binds it.
//
// SMInit and SMUnload at PASSIVE_LEVEL; SMStartService at PASSIVE_LEVEL (it may bind); the others
// at or below DISPATCH_LEVEL.
#pragma once

#include "kernel/kernel.h"
#include "session/sm.h"

namespace keloserver {

SM_STATUS SMInit();
void SMUnload();
SM_STATUS SMStartService(PULONG service, PCWSTR publishing_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context);
void SMStopService(ULONG service, SM_COMPLETION completion, PVOID context);
void SMRegisterEventHandler(ULONG service, ULONG message_class, SM_EVENT_HANDLER handler, PVOID context);
SM_STATUS SMReceiveData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message,
                        SM_COMPLETION completion, PVOID context);
void SMReplyData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message, SM_COMPLETION completion,
                 PVOID context);

// Binds the session layer when it is not bound yet; CloseAPI forgets the binding.
NTSTATUS OpenAPI();
void CloseAPI();
bool SessionLayerBound();
// Starts waiting for a bind under way.
ULONG DeferredStartsQueued();

// How the session layer is bound: by default Kelo_Support's bind block (SmBindSupportDriver).
// Tests put a binder of their own in its place (nullptr: the default). Not while the server runs.
using SessionBinder = NTSTATUS (*)(SM_API_TABLE* table);
void SetSessionBinder(SessionBinder binder);

}  // namespace keloserver
