// The timer service (see smtimer.h).
#include "session/smtimer.h"

namespace {

// KeSetTimer takes a positive value as an absolute time and a negative one as a relative interval,
// so a due time of 0, or one of 2^63 and up that turns negative in the cast, is raised to 1.
void SetKernelTimer(PSM_TIMER_REQUEST r) {
  LARGE_INTEGER due;
  due.QuadPart = LONGLONG(r->DueTime);
  if (due.QuadPart <= 0) due.QuadPart = 1;  // an absolute time that has passed: expire at once
  KeSetTimer(&r->Timer, due, &r->Dpc);
}

void TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<PSM_TIMER_REQUEST>(context);
  smAcquire(r->OwnerLock);
  // An expiry whose request was stopped, or re-armed (which clears the timer's signal), meanwhile
  // is stale.
  if (r->State == SM_TIMER_ARMED && KeReadStateTimer(&r->Timer)) {
    // Idle is set before the callback so that the callback can re-arm the request with timerStart;
    // set afterwards, it would overwrite the new armed state.
    r->State = SM_TIMER_IDLE;
    r->Callback(r->Context, r->Argument);
  }
  smRelease(r->OwnerLock);
}

void TimerThread(PVOID context) {
  auto* service = static_cast<PSM_TIMER_SERVICE>(context);
  for (;;) {
    KeWaitForSingleObject(&service->Event, Executive, KernelMode, FALSE, nullptr);
    // The event resets itself on a wake and several Queue calls can merge into one signal, so each
    // wake drains the queue until it is empty.
    for (;;) {
      KIRQL irql;
      KeAcquireSpinLock(&service->QueueLock, &irql);
      PSM_TIMER_REQUEST r = nullptr;
      if (!IsListEmpty(&service->Queue)) {
        r = CONTAINING_RECORD(RemoveHeadList(&service->Queue), SM_TIMER_REQUEST, Link);
      }
      KeReleaseSpinLock(&service->QueueLock, irql);
      if (!r) break;
      // Tested before the owner's lock is taken, because the terminate request has no lock.
      // Requests queued ahead of it are still set up first.
      if (r->State == SM_TIMER_TERMINATE) return;
      KeInitializeDpc(&r->Dpc, TimerDpc, r);
      smAcquire(r->OwnerLock);
      // Not new here means timerStart ran in the meantime; DueTime holds its latest value.
      if (r->State != SM_TIMER_NEW) {
        r->State = SM_TIMER_ARMED;
        SetKernelTimer(r);
      } else {
        r->State = SM_TIMER_IDLE;
      }
      smRelease(r->OwnerLock);
    }
  }
}

void Queue(PSM_TIMER_SERVICE service, PSM_TIMER_REQUEST r) {
  KIRQL irql;
  KeAcquireSpinLock(&service->QueueLock, &irql);
  InsertTailList(&service->Queue, &r->Link);
  KeReleaseSpinLock(&service->QueueLock, irql);
  // Signalled after the insert, else the thread could find the queue empty and sleep with work
  // queued.
  KeSetEvent(&service->Event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

SM_STATUS timerSubsysInit(PSM_TIMER_SERVICE service) {
  InitializeListHead(&service->Queue);
  KeInitializeSpinLock(&service->QueueLock);
  KeInitializeEvent(&service->Event, SynchronizationEvent, FALSE);
  service->Terminate = SM_TIMER_REQUEST{};
  service->Thread = smStartThread(TimerThread, service);
  return service->Thread ? SM_SUCCESS : SM_NO_MEMORY;
}

void timerSubsysUnload(PSM_TIMER_SERVICE service) {
  if (!service->Thread) return;
  service->Terminate.State = SM_TIMER_TERMINATE;
  Queue(service, &service->Terminate);
  smJoinThread(service->Thread);
  service->Thread = nullptr;
}

void timerInitRequest(PSM_TIMER_SERVICE service, PSM_TIMER_REQUEST request, PSM_LOCK owner_lock,
                      SM_TIMER_CALLBACK callback, PVOID context, PVOID argument) {
  KeInitializeTimer(&request->Timer);
  request->OwnerLock = owner_lock;
  request->State = SM_TIMER_NEW;
  request->DueTime = 0;
  request->Callback = callback;
  request->Context = context;
  request->Argument = argument;
  // Comes last, as the thread may pick up the request at once.
  Queue(service, request);
}

void timerStart(PSM_TIMER_REQUEST request, ULONGLONG due_time) {
  request->DueTime = due_time;
  switch (request->State) {
    case SM_TIMER_NEW:
    case SM_TIMER_ARM_PENDING:
      request->State = SM_TIMER_ARM_PENDING;
      break;
    case SM_TIMER_IDLE:
    case SM_TIMER_ARMED:
      request->State = SM_TIMER_ARMED;
      SetKernelTimer(request);
      break;
    default:
      break;
  }
}

void timerStop(PSM_TIMER_REQUEST request) {
  if (request->State == SM_TIMER_ARM_PENDING) {
    request->State = SM_TIMER_NEW;
  } else if (request->State == SM_TIMER_ARMED) {
    // The cancel does not recall a DPC that is already queued; the idle state makes TimerDpc
    // ignore it.
    KeCancelTimer(&request->Timer);
    request->State = SM_TIMER_IDLE;
  }
}
