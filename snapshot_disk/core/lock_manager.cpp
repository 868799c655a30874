// Lock manager: resource blocks, lock requests, the wait queue and deferred completions.
//
// All state here is guarded by the global lock gScsSpinLock, which the caller holds around every
// operation. Grants are reported through forks: a fork is a work item plus a copy of what the
// completion is called with, queued to the critical work queue while the global lock is held (no
// memory is needed then, and nothing can change the resource half-way through an operation).
//
// Invariants (with the global lock held):
// - Mode FREE: Readers 0 and the wait queue empty. Mode READ: Readers > 0. Mode WRITE: Readers 0.
// - A heap request is on the wait queue (reference 1), or its completion is queued (reference 1,
//   held by its fork), or it has been freed.
#include <cstring>

#include "kernel/ke.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_spinlock.h"

QL_ANCHOR gQlAnchor;
KSPIN_LOCK gScsSpinLock;
KIRQL gScsSavedIrql;

namespace {

QL_FORK_QUEUE_HOOK gForkQueueHook = nullptr;

// The last write epoch handed out (global lock held); 0 is never one.
ULONGLONG gLastWriteEpoch = 0;

ULONGLONG NextWriteEpoch() { return ++gLastWriteEpoch; }

// Grants the resource for writing: a new write epoch with it.
void SetWriteMode(QLRB* resource) {
  resource->Mode = QL_MODE_WRITE;
  __atomic_store_n(&resource->WriteEpoch, NextWriteEpoch(), __ATOMIC_RELEASE);
}

void AssertGlobalLockHeld(const char* what) {
  if (KeTestSpinLock(&gScsSpinLock)) {
    char text[128];
    std::snprintf(text, sizeof text, "%s called without the lock manager's global lock", what);
    zhk::kernel::BugCheck(text);
  }
}

void InitForkHeader(QL_FORK* fork) {
  InitializeListHead(&fork->Header.Links);
  fork->Header.Size = USHORT(sizeof(QL_FORK));
  fork->Header.Type = QL_FORK_TYPE;
  fork->Header.SubType = QL_FORK_SUBTYPE;
  fork->Request = nullptr;
}

// A share fork: a pool block of its own.
QL_FORK* AllocFork() {
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(QL_FORK), &block, nullptr) != 0) return nullptr;
  auto* fork = static_cast<QL_FORK*>(block);
  InitForkHeader(fork);
  return fork;
}

void FreeFork(QL_FORK* fork) { memDeallocFunc(fork, sizeof(QL_FORK)); }

void cluCompletionForkRoutine(PVOID parameter);

void QueueFork(QL_FORK* fork, QL_LOCK_COMPLETION routine, PVOID owner, ULONG_PTR argument1,
               ULONG_PTR argument2, ULONG status, QL_LOCK_REQUEST* request) {
  fork->Routine = routine;
  fork->Owner = owner;
  fork->Argument1 = argument1;
  fork->Argument2 = argument2;
  fork->Status = status;
  fork->Request = request;
  ExInitializeWorkItem(&fork->WorkItem, cluCompletionForkRoutine, fork);
  if (gForkQueueHook != nullptr)
    gForkQueueHook(&fork->WorkItem);
  else
    ExQueueWorkItem(&fork->WorkItem, CriticalWorkQueue);
}

// Drops one reference of a heap request and frees it at 0. The share request inside a resource
// is never freed here.
void cluFreeRequest(QL_LOCK_REQUEST* request) {
  if (request->Header.SubType != QL_SUBTYPE_LOCK_REQUEST) return;
  if (request->ReferenceCount == 0) zhk::kernel::BugCheck("lock request released twice");
  if (--request->ReferenceCount == 0) memDeallocFunc(request, sizeof(QL_LOCK_REQUEST));
}

// Work-item routine of every fork. Everything it needs is read from the fork before the
// completion routine is called: the routine may free the resource, and with it anything inside.
void cluCompletionForkRoutine(PVOID parameter) {
  auto* fork = static_cast<QL_FORK*>(parameter);
  const QL_LOCK_COMPLETION routine = fork->Routine;
  PVOID const owner = fork->Owner;
  const ULONG_PTR argument1 = fork->Argument1;
  const ULONG_PTR argument2 = fork->Argument2;
  const ULONG status = fork->Status;
  QL_LOCK_REQUEST* const request = fork->Request;
  if (request == nullptr) FreeFork(fork);

  routine(owner, argument1, argument2, status);

  if (request != nullptr) {
    KIRQL irql;
    QlAcquireSpinLock(&gScsSpinLock, &irql);
    cluFreeRequest(request);
    QlReleaseSpinLock(&gScsSpinLock, irql);
  }
}

// Queues the completion of a granted heap request; the fork holds one more reference until the
// completion has run.
void cluCallUserCompletionRoutine(QL_LOCK_REQUEST* request) {
  ++request->ReferenceCount;
  request->Owner = request->Resource->Owner;
  QueueFork(&request->Fork, request->Routine, request->Owner, request->Argument1,
            request->Argument2, request->Status, request);
}

// Reports a grant and drops the granting operation's reference.
void Grant(QL_LOCK_REQUEST* request) {
  cluCallUserCompletionRoutine(request);
  cluFreeRequest(request);
}

QL_LOCK_REQUEST* BuildRequest(QLRB* resource, ULONG kind, QL_LOCK_COMPLETION routine,
                              ULONG_PTR argument1, ULONG_PTR argument2) {
  PVOID block = nullptr;
  if (memAllocTypeFunc(sizeof(QL_LOCK_REQUEST), &block, QL_SUBTYPE_LOCK_REQUEST) != 0)
    return nullptr;
  auto* request = static_cast<QL_LOCK_REQUEST*>(block);
  request->ReferenceCount = 1;
  InitForkHeader(&request->Fork);
  request->Resource = resource;
  request->Kind = kind;
  request->Routine = routine;
  request->Argument1 = argument1;
  request->Argument2 = argument2;
  request->Owner = nullptr;
  request->Status = 0;
  return request;
}

QL_LOCK_REQUEST* QueueHead(QLRB* resource) {
  if (IsListEmpty(&resource->WaitQueue)) return nullptr;
  return CONTAINING_RECORD(resource->WaitQueue.Flink, QL_LOCK_REQUEST, Header.Links);
}

// After a reader left: grants the first waiting request when it can be granted now: a conversion
// when its caller is the only reader left, a write when no reader is left.
void GrantHeadAfterReadUnlock(QLRB* resource) {
  QL_LOCK_REQUEST* head = QueueHead(resource);
  if (head == nullptr) return;
  if (head->Kind == QL_REQ_CONVERT && resource->Readers == 1) {
    resource->Readers = 0;
  } else if (head->Kind == QL_REQ_WRITE && resource->Readers == 0) {
  } else {
    return;
  }
  SetWriteMode(resource);
  RemoveEntryList(&head->Header.Links);
  Grant(head);
}

// Closes the resource's fast path (global lock held): the read locks taken through it become
// ordinary ones, so the operation that follows sees every holder in Mode and Readers.
void CloseFast(QLRB* resource) {
  if (resource->Fast == nullptr || !resource->Fast->IsOpen()) return;
  const int64_t fast = resource->Fast->Close();
  if (fast != 0) {
    resource->Readers += ULONG(fast);
    resource->Mode = QL_MODE_READ;
  }
}

void CopyNamePart(QLRB* resource, PCSTR part) {
  if (part == nullptr) return;
  while (*part != '\0' && resource->NameLength < QL_RESOURCE_NAME_MAX)
    resource->NameText[resource->NameLength++] = *part++;
}

}  // namespace

void cluInitialize() {
  std::memset(&gQlAnchor, 0, sizeof gQlAnchor);
  InitializeListHead(&gQlAnchor.Header.Links);
  gQlAnchor.Header.Size = USHORT(sizeof gQlAnchor);
  gQlAnchor.Header.Type = QL_BLOCK_TYPE;
  gQlAnchor.Header.SubType = QL_SUBTYPE_ANCHOR;
  InitializeListHead(&gQlAnchor.PoolList);
  InitializeListHead(&gQlAnchor.ResourceList);
  InitializeListHead(&gQlAnchor.MapQueues[0]);
  InitializeListHead(&gQlAnchor.MapQueues[1]);
  QlInitializeSpinLock(&gScsSpinLock, &gScsSavedIrql);
}

void cluSetForkQueueHook(QL_FORK_QUEUE_HOOK hook) { gForkQueueHook = hook; }

QLRB* cluInitResourceBlock(PVOID owner, PVOID parent, PCSTR part1, PCSTR part2, PCSTR part3) {
  AssertGlobalLockHeld("cluInitResourceBlock");
  PVOID block = nullptr;
  if (memAllocTypeFunc(sizeof(QLRB), &block, QL_SUBTYPE_QLRB) != 0) return nullptr;
  auto* resource = static_cast<QLRB*>(block);
  resource->ShareLockFork = AllocFork();
  resource->ShareUnlockFork = resource->ShareLockFork ? AllocFork() : nullptr;
  if (resource->ShareUnlockFork == nullptr) {
    if (resource->ShareLockFork != nullptr) FreeFork(resource->ShareLockFork);
    memDeallocFunc(resource, sizeof(QLRB));
    return nullptr;
  }

  resource->Owner = owner;
  resource->Parent = reinterpret_cast<ULONG_PTR>(parent);
  resource->ShareLocked = 0;
  InitializeListHead(&resource->GrantList);
  InitializeListHead(&resource->WaitQueue);
  resource->Mode = QL_MODE_FREE;
  resource->Readers = 0;
  resource->NameLength = 0;
  CopyNamePart(resource, part1);
  CopyNamePart(resource, part2);
  CopyNamePart(resource, part3);
  resource->NameText[resource->NameLength] = '\0';
  resource->NameMarks[0] = resource->NameMarks[1] = 1;
  resource->Name = resource->NameText;
  resource->Fast = nullptr;
  __atomic_store_n(&resource->WriteEpoch, NextWriteEpoch(), __ATOMIC_RELEASE);

  QL_LOCK_REQUEST& share = resource->ShareRequest;
  InitializeListHead(&share.Header.Links);
  share.Header.Size = USHORT(sizeof share);
  share.Header.Type = QL_BLOCK_TYPE;
  share.Header.SubType = QL_SUBTYPE_SHARE_REQUEST;
  share.ReferenceCount = 0;
  InitForkHeader(&share.Fork);
  share.Resource = resource;
  share.Argument2 = 0xFFFF;

  InsertTailList(&gQlAnchor.ResourceList, &resource->Header.Links);
  return resource;
}

ULONG cluFreeResourceBlock(QLRB* resource) {
  AssertGlobalLockHeld("cluFreeResourceBlock");
  CloseFast(resource);
  if (!IsListEmpty(&resource->WaitQueue))
    zhk::kernel::BugCheck("lock resource freed while requests wait for it");
  RemoveEntryList(&resource->Header.Links);
  if (resource->ShareLockFork != nullptr) FreeFork(resource->ShareLockFork);
  if (resource->ShareUnlockFork != nullptr) FreeFork(resource->ShareUnlockFork);
  if (resource->Fast != nullptr) memDeallocFunc(resource->Fast, sizeof(zhk::ShardedReaderGate));
  memDeallocFunc(resource, sizeof(QLRB));
  return 0;
}

ULONG cluShareLock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                   ULONG_PTR argument2) {
  AssertGlobalLockHeld("cluShareLock");
  // Take this lock's fork and make sure one is held for the unlock that will follow.
  QL_FORK* fork = resource->ShareLockFork;
  if (fork == nullptr && (fork = AllocFork()) == nullptr) return QL_LOCK_NO_MEMORY;
  if (resource->ShareUnlockFork == nullptr &&
      (resource->ShareUnlockFork = AllocFork()) == nullptr) {
    resource->ShareLockFork = fork;  // kept for the next try
    return QL_LOCK_NO_MEMORY;
  }
  resource->ShareLockFork = nullptr;

  resource->ShareLocked = 1;
  QL_LOCK_REQUEST& share = resource->ShareRequest;
  share.Kind = QL_REQ_SHARE_LOCK;
  share.Routine = routine;
  share.Argument1 = argument1;
  share.Owner = resource->Owner;
  QueueFork(fork, routine, resource->Owner, argument1, argument2, 0, nullptr);
  return 0;
}

ULONG cluShareUnlock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                     ULONG_PTR argument2) {
  AssertGlobalLockHeld("cluShareUnlock");
  QL_FORK* fork = resource->ShareUnlockFork;
  if (fork == nullptr && (fork = AllocFork()) == nullptr) return QL_LOCK_NO_MEMORY;
  resource->ShareUnlockFork = nullptr;

  resource->ShareLocked = 0;
  QL_LOCK_REQUEST& share = resource->ShareRequest;
  share.Kind = QL_REQ_SHARE_UNLOCK;
  share.Routine = routine;
  share.Argument1 = argument1;
  share.Owner = resource->Owner;
  QueueFork(fork, routine, resource->Owner, argument1, argument2, 0, nullptr);
  return 0;
}

ULONG cluReadLockNoWait(QLRB* resource) {
  AssertGlobalLockHeld("cluReadLockNoWait");
  CloseFast(resource);
  if (!IsListEmpty(&resource->WaitQueue)) return QL_LOCK_NOT_GRANTED;
  if (resource->Mode != QL_MODE_FREE && resource->Mode != QL_MODE_READ) return QL_LOCK_NOT_GRANTED;
  resource->Mode = QL_MODE_READ;
  ++resource->Readers;
  return 0;
}

ULONG cluReadLockStall(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                       ULONG_PTR argument2) {
  AssertGlobalLockHeld("cluReadLockStall");
  // Built first, so that a grant can always be reported.
  QL_LOCK_REQUEST* request = BuildRequest(resource, QL_REQ_READ, routine, argument1, argument2);
  if (request == nullptr) return QL_LOCK_NO_MEMORY;
  if (cluReadLockNoWait(resource) == 0)
    Grant(request);
  else
    InsertTailList(&resource->WaitQueue, &request->Header.Links);
  return 0;
}

void cluReadUnlock(QLRB* resource) {
  AssertGlobalLockHeld("cluReadUnlock");
  CloseFast(resource);
  if (resource->Mode != QL_MODE_READ) return;
  if (--resource->Readers == 0) resource->Mode = QL_MODE_FREE;
  GrantHeadAfterReadUnlock(resource);
}

ULONG cluWriteLock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                   ULONG_PTR argument2) {
  AssertGlobalLockHeld("cluWriteLock");
  CloseFast(resource);
  QL_LOCK_REQUEST* request = BuildRequest(resource, QL_REQ_WRITE, routine, argument1, argument2);
  if (request == nullptr) return QL_LOCK_NO_MEMORY;
  if (resource->Mode == QL_MODE_FREE && IsListEmpty(&resource->WaitQueue)) {
    SetWriteMode(resource);
    Grant(request);
  } else {
    InsertTailList(&resource->WaitQueue, &request->Header.Links);
  }
  return 0;
}

void cluWriteUnlock(QLRB* resource, ULONG value) {
  AssertGlobalLockHeld("cluWriteUnlock");
  CloseFast(resource);
  if (resource->Mode != QL_MODE_WRITE) return;
  resource->Mode = QL_MODE_FREE;
  // The reads at the head of the queue go together; a write is granted only when it is first.
  bool granted_read = false;
  while (QL_LOCK_REQUEST* head = QueueHead(resource)) {
    if (head->Kind == QL_REQ_READ) {
      ++resource->Readers;
      resource->Mode = QL_MODE_READ;
      granted_read = true;
    } else if (head->Kind == QL_REQ_WRITE && !granted_read) {
      SetWriteMode(resource);
    } else {
      break;
    }
    RemoveEntryList(&head->Header.Links);
    InsertTailList(&resource->GrantList, &head->Header.Links);
    if (head->Kind == QL_REQ_WRITE) break;
  }
  while (!IsListEmpty(&resource->GrantList)) {
    PLIST_ENTRY entry = RemoveHeadList(&resource->GrantList);
    Grant(CONTAINING_RECORD(entry, QL_LOCK_REQUEST, Header.Links));
  }
}

ULONG cluConvertLock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                     ULONG_PTR argument2) {
  AssertGlobalLockHeld("cluConvertLock");
  CloseFast(resource);
  if (resource->Mode != QL_MODE_READ) return QL_LOCK_NOT_GRANTED;
  if (resource->Readers > 1 && !IsListEmpty(&resource->WaitQueue)) {
    // Refused: the caller's read lock goes, and the head may now be grantable.
    --resource->Readers;
    GrantHeadAfterReadUnlock(resource);
    return QL_LOCK_CONVERT_BUSY;
  }
  QL_LOCK_REQUEST* request = BuildRequest(resource, QL_REQ_CONVERT, routine, argument1, argument2);
  if (request == nullptr) return QL_LOCK_NO_MEMORY;
  if (resource->Readers == 1) {
    resource->Readers = 0;
    SetWriteMode(resource);
    Grant(request);
  } else {
    InsertTailList(&resource->WaitQueue, &request->Header.Links);
  }
  return 0;
}

bool cluReadLockFast(QLRB* resource) {
  zhk::ShardedReaderGate* fast = __atomic_load_n(&resource->Fast, __ATOMIC_ACQUIRE);
  return fast != nullptr && fast->TryEnter();
}

bool cluReadUnlockFast(QLRB* resource) {
  zhk::ShardedReaderGate* fast = __atomic_load_n(&resource->Fast, __ATOMIC_ACQUIRE);
  return fast != nullptr && fast->TryLeave();
}

void cluReadOpenFast(QLRB* resource) {
  AssertGlobalLockHeld("cluReadOpenFast");
  if (resource->Fast != nullptr && resource->Fast->IsOpen()) return;
  if (resource->Mode != QL_MODE_FREE && resource->Mode != QL_MODE_READ) return;
  if (!IsListEmpty(&resource->WaitQueue) || !IsListEmpty(&resource->GrantList)) return;
  if (resource->Fast == nullptr) {
    // Made once, closed; without memory the path stays closed and reads take the global lock.
    PVOID block = nullptr;
    if (memAllocFunc(sizeof(zhk::ShardedReaderGate), &block, nullptr) != 0) return;
    std::memset(block, 0, sizeof(zhk::ShardedReaderGate));
    __atomic_store_n(&resource->Fast, static_cast<zhk::ShardedReaderGate*>(block), __ATOMIC_RELEASE);
  }
  // While closed the gate changes only under the global lock; opening it publishes this thread's
  // view (the last writer's changes included) to the fast lockers.
  const ULONG readers = resource->Readers;
  resource->Readers = 0;
  resource->Mode = QL_MODE_FREE;
  resource->Fast->Open(readers);
}
