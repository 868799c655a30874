// The timer service: one thread per build of the session layer that sets up the timer requests
// its owners (services, circuits) embed, so that owners can arm and stop timers under their own
// spin lock at any IRQL up to DISPATCH_LEVEL.
//
// A request belongs to an owner with an SM_LOCK. Its states:
//   0 new: queued to the timer thread, not yet set up;
//   1 idle: set up, not armed;
//   2 arm requested while still new: the thread arms it once it has set it up;
//   3 armed: the kernel timer is set;
//   4 the terminate request that ends the thread (the service's own).
// When an armed timer expires its DPC takes the owner's lock, sets the request idle and calls the
// callback (context, argument) under that lock, once. A timer stopped or re-armed after it expired
// but before its DPC ran does not call the callback for that expiry.
//
// The owner must stop its request and make sure the service's thread has set it up (state not 0)
// before it frees the memory the request lives in.
#pragma once

#include "kernel/ke.h"
#include "session/sm_base.h"

enum SM_TIMER_STATE : ULONG {
  SM_TIMER_NEW = 0,
  SM_TIMER_IDLE = 1,
  SM_TIMER_ARM_PENDING = 2,
  SM_TIMER_ARMED = 3,
  SM_TIMER_TERMINATE = 4,
};

// Runs at DISPATCH_LEVEL holding the owner's lock.
using SM_TIMER_CALLBACK = void (*)(PVOID context, PVOID argument);

struct SM_TIMER_REQUEST {
  KTIMER Timer;
  KDPC Dpc;
  LIST_ENTRY Link;  // in the service's queue while new
  PSM_LOCK OwnerLock;
  volatile ULONG State;
  ULONGLONG DueTime;  // absolute system time, 100 ns units
  SM_TIMER_CALLBACK Callback;
  PVOID Context;
  PVOID Argument;
};
using PSM_TIMER_REQUEST = SM_TIMER_REQUEST*;

struct SM_TIMER_SERVICE {
  PETHREAD Thread;
  LIST_ENTRY Queue;
  KSPIN_LOCK QueueLock;
  KEVENT Event;  // synchronisation: work is queued
  SM_TIMER_REQUEST Terminate;
};
using PSM_TIMER_SERVICE = SM_TIMER_SERVICE*;

// Starts the service's thread: SM_NO_MEMORY when it cannot. PASSIVE_LEVEL.
SM_STATUS timerSubsysInit(PSM_TIMER_SERVICE service);
// Queues the terminate request and waits for the thread. PASSIVE_LEVEL.
void timerSubsysUnload(PSM_TIMER_SERVICE service);

// Fills a request (state 0) and queues it to the service for set-up. At most DISPATCH_LEVEL; the
// owner's lock may be held (the thread takes it to set the request up).
void timerInitRequest(PSM_TIMER_SERVICE service, PSM_TIMER_REQUEST request, PSM_LOCK owner_lock,
                      SM_TIMER_CALLBACK callback, PVOID context, PVOID argument);
// Arms the request to expire at `due_time` (absolute system time): an idle or armed request is
// set now (state 3), a new one is marked to be armed once set up (state 2). Under the owner's lock.
void timerStart(PSM_TIMER_REQUEST request, ULONGLONG due_time);
// Stops the request: state 2 becomes 0, state 3 cancels the kernel timer and becomes 1. Under the
// owner's lock.
void timerStop(PSM_TIMER_REQUEST request);
