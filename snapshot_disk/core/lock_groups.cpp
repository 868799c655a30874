// Resource groups: sixteen lock resources made and share-locked together, and released together.
//
// A group is built in rgCreate (all sixteen resources at once, then the share locks one after the
// other, each taken from the previous one's completion) and released in rgFree (all sixteen share
// unlocks issued together; the completion that removes the last resource finishes the group).
#include <cstdio>

#include "kernel/ke.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_names.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Name of slot `slot`, after the base part "QL$HT" or "QL$SM":
// "_@@@" "_" position "_" key(2) "_" slot, e.g. "_@@@_3_0A_F".
void FormatGroupName(PDEVICE_OBJECT device, ULONG position, UCHAR key, ULONG slot, char* out,
                     size_t room) {
  char devnam[16];
  ULONG length = 0;
  if (ioc_std$cvt_devnam(sizeof devnam, devnam, 0, device, &length) != 0 || length == 0) length = 1;
  // The device-name text loses its last character ("_@@@0" -> "_@@@").
  std::snprintf(out, room, "%.*s_%c_%c%c_%c", int(length - 1), devnam, kHexDigits[position & 15],
                kHexDigits[key >> 4], kHexDigits[key & 15], kHexDigits[slot & 15]);
}

void FreeGroup(RSG* group) { memDeallocFunc(group, sizeof(RSG)); }

// Frees the group and reports its recorded status.
void rgFinish(RSG* group) {
  const RG_CALLBACK callback = group->Callback;
  PVOID const argument = group->CallbackArgument;
  const ULONG type = group->Type;
  PIRP const request = group->Request;
  const ULONG status = group->Status;
  FreeGroup(group);
  callback(argument, type, request, status);
}

void rgFinishFork(PVOID parameter) { rgFinish(static_cast<RSG*>(parameter)); }

bool GroupEmpty(const RSG* group) {
  for (QLRB* resource : group->Resources)
    if (resource != nullptr) return false;
  return true;
}

// Completion of one share unlock: the slot's resource goes; the last one finishes the group.
void rgRemoveQLRB(PVOID owner, ULONG_PTR group_word, ULONG_PTR slot, ULONG status) {
  auto* group = reinterpret_cast<RSG*>(group_word);
  KIRQL irql;
  QlAcquireSpinLock(&gScsSpinLock, &irql);
  cluFreeResourceBlock(group->Resources[slot]);
  group->Resources[slot] = nullptr;
  const bool last = GroupEmpty(group);
  QlReleaseSpinLock(&gScsSpinLock, irql);
  if (last) rgFinish(group);
}

// Issues the share unlocks of every resource still in the group, slot 15 first. Called with the
// global lock held; completions that run meanwhile wait for it, so only the last of them sees the
// group empty. A resource whose unlock cannot be issued (no memory for it) is freed at once.
void rgDropShareLocks(RSG* group) {
  for (LONG slot = RG_RESOURCES - 1; slot >= 0; --slot) {
    QLRB* resource = group->Resources[slot];
    if (resource == nullptr) continue;
    if (cluShareUnlock(resource, rgRemoveQLRB, reinterpret_cast<ULONG_PTR>(group), ULONG(slot)) !=
        0) {
      cluFreeResourceBlock(resource);
      group->Resources[slot] = nullptr;
    }
  }
  // Nothing left to complete: finish from a work item all the same, never inside the caller.
  if (GroupEmpty(group)) {
    ExInitializeWorkItem(&group->WorkItem, rgFinishFork, group);
    ExQueueWorkItem(&group->WorkItem, CriticalWorkQueue);
  }
}

// Creation failed after `locked` share locks were taken: the rest are freed, the locks taken are
// dropped, and the group finishes with `status`. Called with the global lock held.
void rgCreateFailed(RSG* group, ULONG locked, ULONG status) {
  for (ULONG slot = locked; slot < RG_RESOURCES; ++slot) {
    if (group->Resources[slot] == nullptr) continue;
    cluFreeResourceBlock(group->Resources[slot]);
    group->Resources[slot] = nullptr;
  }
  if (group->ContextSlot != nullptr) *group->ContextSlot = nullptr;
  group->Status = status;
  rgDropShareLocks(group);
}

// Share-locks slot `slot` (under the global lock); on failure the creation unwinds.
void rgGetShareLocks(PVOID owner, ULONG_PTR group_word, ULONG_PTR next, ULONG status);

void TakeShareLock(RSG* group, ULONG slot) {
  ULONG status = cluShareLock(group->Resources[slot], rgGetShareLocks,
                              reinterpret_cast<ULONG_PTR>(group), slot + 1);
  if (status != 0) rgCreateFailed(group, slot, status);
}

// Completion of the share lock of slot next - 1: takes the next one, or reports the group made.
void rgGetShareLocks(PVOID owner, ULONG_PTR group_word, ULONG_PTR next, ULONG status) {
  auto* group = reinterpret_cast<RSG*>(group_word);
  KIRQL irql;
  QlAcquireSpinLock(&gScsSpinLock, &irql);
  if (status != 0 && status != QL_LOCK_STATUS_ACCEPTED) {
    rgCreateFailed(group, ULONG(next), status);
    QlReleaseSpinLock(&gScsSpinLock, irql);
    return;
  }
  if (next < RG_RESOURCES) {
    TakeShareLock(group, ULONG(next));
    QlReleaseSpinLock(&gScsSpinLock, irql);
    return;
  }
  group->ContextSlot = nullptr;
  QlReleaseSpinLock(&gScsSpinLock, irql);
  group->Callback(group->CallbackArgument, group->Type, group->Request, 0);
}

}  // namespace

void rgCreate(ULONG key, ULONG position, PVOID owner, PDEVICE_OBJECT device, RG_CALLBACK callback,
              PVOID callback_argument, ULONG type, PIRP request, RSG** context_group) {
  PVOID block = nullptr;
  if (memAllocTypeFunc(sizeof(RSG), &block, QL_SUBTYPE_RSG) != 0) {
    if (context_group != nullptr) *context_group = nullptr;
    callback(callback_argument, type, request, QL_STATUS_NO_MEMORY);
    return;
  }
  auto* group = static_cast<RSG*>(block);  // zero-filled: every slot empty
  group->Key = UCHAR(key);
  group->Callback = callback;
  group->CallbackArgument = callback_argument;
  group->Type = type;
  group->Request = request;
  InitializeListHead(&group->Queue);

  PCSTR base = type == RG_TYPE_HASH ? "QL$HT" : "QL$SM";
  for (ULONG slot = 0; slot < RG_RESOURCES; ++slot) {
    char name[32];
    FormatGroupName(device, position, group->Key, slot, name, sizeof name);
    KIRQL irql;
    QlAcquireSpinLock(&gScsSpinLock, &irql);
    QLRB* resource = cluInitResourceBlock(owner, nullptr, base, name, nullptr);
    group->Resources[slot] = resource;
    if (resource == nullptr) {
      for (ULONG made = 0; made < slot; ++made) cluFreeResourceBlock(group->Resources[made]);
      QlReleaseSpinLock(&gScsSpinLock, irql);
      FreeGroup(group);
      if (context_group != nullptr) *context_group = nullptr;
      callback(callback_argument, type, request, QL_STATUS_NO_MEMORY);
      return;
    }
    QlReleaseSpinLock(&gScsSpinLock, irql);
  }

  if (context_group != nullptr) *context_group = group;
  group->ContextSlot = context_group;
  KIRQL irql;
  QlAcquireSpinLock(&gScsSpinLock, &irql);
  TakeShareLock(group, 0);
  QlReleaseSpinLock(&gScsSpinLock, irql);
}

void rgFree(RSG* group, RG_CALLBACK callback, PVOID callback_argument, ULONG type, PIRP request,
            ULONG status) {
  KIRQL irql;
  QlAcquireSpinLock(&gScsSpinLock, &irql);
  group->Callback = callback;
  group->CallbackArgument = callback_argument;
  group->Type = type;
  group->Request = request;
  group->Status = status;
  rgDropShareLocks(group);
  QlReleaseSpinLock(&gScsSpinLock, irql);
}
