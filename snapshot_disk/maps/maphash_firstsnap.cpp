// The first snapshot of a family: its hash, lock groups and family lock, built and torn down.

#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/core/ql_names.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace {

// Builds and tears down a family's first-snapshot structures as two state machines that callbacks
// re-enter. mapCreateFirstSnap makes the hash, the hash groups, the family lock and the sheet
// groups, in that order, with GroupMade and LockTaken carrying it on. A failure once the hash is
// stored goes to mapCreateFirstSnapError, which removes things in reverse and is carried on by
// GroupFreed and LockReleased. The family's own lists and pointers record how far either has come,
// so each step changes them before the next entry. The MapFirstSnap block must live until Resume
// runs the caller's continuation.
constexpr ULONG kGroupsPerList = 2;
// Internal states of the teardown.
constexpr ULONG kFreeLock = 12;
constexpr ULONG kFreeHashGroups = 17;

ULONG Count(PLIST_ENTRY list) {
  ULONG n = 0;
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) ++n;
  return n;
}

void Resume(MapFirstSnap* fs, ULONG status) {
  fs->Continue(fs->UserValue, fs->ContinueState, fs->Irp, status);
}

// A group has been made (or could not be): append it and go on with the build.
void GroupMade(PVOID argument, ULONG type, PIRP irp, ULONG status) {
  auto* fs = static_cast<MapFirstSnap*>(argument);
  const ULONG state = type == RG_TYPE_HASH ? MAP_FS_HASH_GROUPS : MAP_FS_SHEET_GROUPS;
  if (status == 0 && fs->Building != nullptr) {
    PLIST_ENTRY list = type == RG_TYPE_HASH ? &fs->Family->HashGroups : &fs->Family->SheetGroups;
    InsertTailList(list, &fs->Building->Header.Links);
    fs->Building = nullptr;
  } else if (status == 0) {
    // Success without a group counts as no memory; re-entering with status 0 would find the list
    // no longer than before and ask for the same group again.
    status = QL_STATUS_NO_MEMORY;
  }
  mapCreateFirstSnap(fs, state, irp, status);
}

void LockTaken(PVOID, ULONG_PTR argument1, ULONG_PTR argument2, ULONG status) {
  auto* fs = reinterpret_cast<MapFirstSnap*>(argument1);
  mapCreateFirstSnap(fs, ULONG(argument2), fs->Irp, status);
}

void GroupFreed(PVOID argument, ULONG type, PIRP irp, ULONG) {
  auto* fs = static_cast<MapFirstSnap*>(argument);
  // A sheet group re-enters at the top, where the next one is looked for; a hash group skips the
  // lock steps, which are already done. Status 0 leaves the recorded failure alone.
  mapCreateFirstSnapError(fs, type == RG_TYPE_SHEET ? MAP_FS_TEARDOWN : kFreeHashGroups, irp, 0);
}

void LockReleased(PVOID, ULONG_PTR argument1, ULONG_PTR, ULONG) {
  auto* fs = reinterpret_cast<MapFirstSnap*>(argument1);
  mapCreateFirstSnapError(fs, kFreeLock, fs->Irp, 0);
}

// Makes the next group of a list; false when the list is complete.
bool MakeGroup(MapFirstSnap* fs, ULONG type) {
  PLIST_ENTRY list = type == RG_TYPE_HASH ? &fs->Family->HashGroups : &fs->Family->SheetGroups;
  // The list length is both the progress and the next group's key: 0, then 1, and at 2 the list is
  // complete.
  const ULONG have = Count(list);
  if (have >= kGroupsPerList) return false;
  fs->Building = nullptr;
  // rgCreate calls back (GroupMade) once, perhaps before it returns: nothing here may touch the
  // build after the call.
  rgCreate(have, fs->Family->OwnIndex, fs->Family, fs->Pcb->PoolDevice, GroupMade, fs, type, fs->Irp,
           &fs->Building);
  return true;
}

}  // namespace

void mapCreateFirstSnap(MapFirstSnap* fs, ULONG state, PIRP irp, ULONG status) {
  fs->Irp = irp;
  Fte* family = fs->Family;
  if (status != 0) {
    if (state == MAP_FS_START) {
      Resume(fs, status);
    } else {
      // The build state also picks the teardown's entry point, as the values coincide: 17 goes
      // straight to the hash groups, 12 (share lock not granted) skips the unlock and frees the
      // lock's resource, 21 starts with the sheet groups.
      mapCreateFirstSnapError(fs, state, irp, status);
    }
    return;
  }
  switch (state) {
    case MAP_FS_START: {
      Nte* disk = nullptr;
      LONG index = -1;
      ULONG found = fs->Pcb->NameTable == nullptr
                        ? MAP_STATUS_NO_SUCH_NAME
                        : mapNamTabFindSnapAndFam(fs->Pcb->NameTable, 0, LONG(family->OwnIndex), &index, &disk);
      if (found != 0) {
        Resume(fs, found);
        return;
      }
      MapHash* hash = nullptr;
      ULONG st = mapHashAlloc(mapHashBucketsForDisk(disk->Size, fs->Pcb->SegmentSize), &hash);
      if (st != 0) {
        Resume(fs, st);
        return;
      }
      family->Hash = hash;
      [[fallthrough]];
    }
    case MAP_FS_HASH_GROUPS:
      if (MakeGroup(fs, RG_TYPE_HASH)) return;
      [[fallthrough]];
    case MAP_FS_FAMILY_LOCK: {
      char part2[QL_DEVNAM_LENGTH + 1] = {};
      ULONG length = 0;
      if (ioc_std$cvt_devnam(QL_DEVNAM_LENGTH, part2, 0, fs->Pcb->PoolDevice, &length) != 0) length = 0;
      part2[length] = 0;
      // One digit from the index modulo 9: family index 13 gives "_4".
      char part3[3] = {'_', "012345678"[family->OwnIndex % 9], 0};
      ULONG st;
      {
        // The scope ends before the error call below, because the teardown takes the global lock
        // itself.
        QlGlobalLock global;
        family->FamilyLock = cluInitResourceBlock(family, nullptr, "QL$FR", part2, part3);
        st = family->FamilyLock == nullptr
                 ? QL_STATUS_NO_MEMORY
                 : cluShareLock(family->FamilyLock, LockTaken, reinterpret_cast<ULONG_PTR>(fs), MAP_FS_LOCK_TAKEN);
      }
      if (st != 0) mapCreateFirstSnapError(fs, MAP_FS_FAMILY_LOCK, irp, st);
      return;
    }
    case MAP_FS_LOCK_TAKEN:
    case MAP_FS_SHEET_GROUPS:
      if (MakeGroup(fs, RG_TYPE_SHEET)) return;
      Resume(fs, 0);
      return;
    default:
      mapCreateFirstSnapError(fs, state, irp, QL_STATUS_BAD_PARAMETER);
      return;
  }
}

void mapCreateFirstSnapError(MapFirstSnap* fs, ULONG state, PIRP irp, ULONG status) {
  fs->Irp = irp;
  // The first failure is kept; re-entries pass 0 and cannot overwrite it.
  if (status != 0 && fs->Status == 0) fs->Status = status;
  Fte* family = fs->Family;
  // Each step re-enters here when its asynchronous part is done; what is gone is skipped.
  if (state != kFreeLock && state != kFreeHashGroups) {
    if (!IsListEmpty(&family->SheetGroups)) {
      // The group leaves the list before rgFree, since GroupFreed re-enters and judges by the list
      // what is left. Taking the tail frees the last made first.
      RSG* group = CONTAINING_RECORD(RemoveTailList(&family->SheetGroups), RSG, Header.Links);
      InitializeListHead(&group->Header.Links);
      rgFree(group, GroupFreed, fs, RG_TYPE_SHEET, irp, 0);
      return;
    }
    if (family->FamilyLock != nullptr) {
      ULONG st = 0;
      bool locked;
      {
        QlGlobalLock global;
        // A resource block can exist without a granted share lock, for instance when cluShareLock
        // failed; it is then freed without an unlock.
        locked = family->FamilyLock->ShareLocked != 0;
        if (locked) st = cluShareUnlock(family->FamilyLock, LockReleased, reinterpret_cast<ULONG_PTR>(fs), 0);
      }
      if (locked && st == 0) return;  // LockReleased goes on
    }
    state = kFreeLock;
  }
  if (state == kFreeLock) {
    if (family->FamilyLock != nullptr) {
      QlGlobalLock global;
      cluFreeResourceBlock(family->FamilyLock);
      family->FamilyLock = nullptr;
    }
    state = kFreeHashGroups;
  }
  if (!IsListEmpty(&family->HashGroups)) {
    RSG* group = CONTAINING_RECORD(RemoveTailList(&family->HashGroups), RSG, Header.Links);
    InitializeListHead(&group->Header.Links);
    rgFree(group, GroupFreed, fs, RG_TYPE_HASH, irp, 0);
    return;
  }
  mapHashDealloc(family->Hash);
  family->Hash = nullptr;
  // Read before it is cleared, so the caller gets the failure and the block starts its next use
  // with status 0.
  const ULONG reported = fs->Status;
  fs->Status = 0;
  Resume(fs, reported);
}
