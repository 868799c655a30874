// The volume list: mounting and dismounting network disks, their flags and states, and the
// recorded volumes.
#include <cstring>
#include <string>
#include <vector>

#include "client/kelo.h"
#include "ldnet.h"

namespace kelo {
namespace {

// Waits for one completion of the logical-disk layer.
struct Wait {
  // Lives on the caller's stack and serves one call only: a notification event stays signalled
  // once set, so a second wait on it would return at once.
  KEVENT Event;
  NTSTATUS Status = STATUS_PENDING;
  Wait() { KeInitializeEvent(&Event, NotificationEvent, FALSE); }
  static void Done(NTSTATUS status, PVOID context) {
    auto* w = static_cast<Wait*>(context);
    // Stored before the event is set, because the waiter reads it as soon as it wakes.
    w->Status = status;
    KeSetEvent(&w->Event, IO_NO_INCREMENT, FALSE);
  }
  // The call's failure, or the completion's status.
  NTSTATUS For(NTSTATUS started) {
    // A call refused at the start is taken to have no completion to come, so waiting for one would
    // hang.
    if (!NT_SUCCESS(started)) return started;
    KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
    return Status;
  }
};

// Counting stops at one past the limit, so an overlong name yields kVolumeNameChars + 1. That is
// enough for the caller to reject it without reading the rest.
ULONG NameLength(PCWSTR name) {
  ULONG n = 0;
  while (name[n] && n <= kVolumeNameChars) ++n;
  return n;
}

bool SameName(const WCHAR* a, PCWSTR b) {
  for (ULONG i = 0;; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
}

VOLUME* NewVolume(PCWSTR name, ULONG flags, ULONG state) {
  auto* v = static_cast<VOLUME*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VOLUME), kTag));
  if (!v) return nullptr;
  std::memset(static_cast<void*>(v), 0, sizeof *v);
  // The copy relies on the name being no longer than kVolumeNameChars. The zero fill supplies its
  // terminator and leaves the record without a disk and not pending.
  std::memcpy(v->Name, name, NameLength(name) * sizeof(WCHAR));
  v->Flags = flags;
  v->State = state;
  return v;
}

// With the global lock held.
void Append(VOLUME* v) {
  InsertTailList(&g.Volumes, &v->Link);
  g.VolumeCount++;
}
void Unlink(VOLUME* v) {
  RemoveEntryList(&v->Link);
  g.VolumeCount--;
}

void Dismount(LOGICAL_DISK* ld) {
  Wait w;
  w.For(LDdismount(ld, Wait::Done, &w));
}

// The connected volume's disk number and size (0 when it has none).
void DiskOf(PCWSTR name, ULONG* number, ULONGLONG* size) {
  *number = 0;
  *size = 0;
  LockGlobal();
  if (VOLUME* v = GyrLookupVolume(name); v && v->Disk) {
    *number = v->Disk->DiskNumber;
    *size = v->Disk->Size;
  }
  UnlockGlobal();
}

void WriteStatus(PCWSTR name, NTSTATUS status) {
  ULONG number;
  ULONGLONG size;
  // Copied out under the lock first, so that the registry is written without holding it. A volume
  // that has no disk is recorded with number 0 and size 0.
  DiskOf(name, &number, &size);
  GyrSetVolumeRegistryStatus(name, number, size, status);
}

// Whether the server's volume information describes a disk that requests can be checked against and
// cut into: whole 512-byte units per sector, at most the largest sector the partition tables take (so
// that one message always carries a sector), and at least one sector.
bool UsableGeometry(const LD_VOLUME_INFO& info) {
  constexpr ULONG kLargestSector = 64 * 1024;
  static_assert(kLargestSector <= LDNET_MAX_TRANSFER);
  const ULONG bps = info.BytesPerSector;
  // Zero needs its own test because 0 % 512 is 0. Sectors of 512 and 4096 bytes pass, 520 fails
  // the remainder and 131072 is over the limit; a 4096-byte sector with a size of 2048 fails the
  // last test.
  return bps != 0 && bps % 512 == 0 && bps <= kLargestSector && info.Size >= bps;
}

}  // namespace

// Call it with the global lock held. Names are compared exactly, case included, and records set
// aside on g.Stale are not found.
VOLUME* GyrLookupVolume(PCWSTR name) {
  for (PLIST_ENTRY e = g.Volumes.Flink; e != &g.Volumes; e = e->Flink) {
    VOLUME* v = CONTAINING_RECORD(e, VOLUME, Link);
    if (SameName(v->Name, name)) return v;
  }
  return nullptr;
}

// A connected record is refined by its network disk's live state, with off line taking precedence
// over reconnecting. The stored state itself is not changed.
ULONG GyrGetVolumeState(const VOLUME* v) {
  if (v->State == VOLUME_CONNECTED && v->Disk && v->Disk->Volume) {
    LOGICAL_DISK* ld = v->Disk->Volume;
    if (LDkind(ld) == LD_KIND_NETWORK) {
      if (LDstate(ld) == LD_OFF_LINE) return VOLUME_OFF_LINE;
      if (LDreconnecting(ld)) return VOLUME_RECONNECTING;
    }
  }
  if (v->State == VOLUME_DISCONNECTED && (v->Flags & MOUNT_STALE)) return VOLUME_STALE;
  return v->State;
}

NTSTATUS GyrInitialiseDisk(PDRIVER_OBJECT driver, PCWSTR name, ULONG flags, bool at_start) {
  if (at_start && (flags & MOUNT_NOT_AT_START)) return STATUS_UNSUCCESSFUL;
  if (!name || NameLength(name) == 0 || NameLength(name) > kVolumeNameChars) return STATUS_INVALID_PARAMETER;
  // Allocated before the lock is taken, so that looking the name up and adding the record happen
  // as one step. It is freed again when an existing record is used.
  VOLUME* fresh = NewVolume(name, flags, VOLUME_CONNECTING);
  if (!fresh) return STATUS_INSUFFICIENT_RESOURCES;
  bool is_new = true;
  VOLUME* v = nullptr;
  LockGlobal();
  VOLUME* found = GyrLookupVolume(name);
  if (found && at_start && found->StartPending) {
    // Clearing this is what lets StartRecordedVolumes move on to the next volume. The record is
    // already VOLUME_CONNECTING from when it was listed.
    found->StartPending = FALSE;
    found->Flags = flags;
    v = found;
  } else if (found && found->State != VOLUME_DISCONNECTED) {
    UnlockGlobal();
    ExFreePoolWithTag(fresh, kTag);
    return STATUS_DEVICE_ALREADY_ATTACHED;
  } else if (found && (found->Flags & MOUNT_STALE)) {
    // A stale record keeps its disk device aside; the mount goes on as a new one.
    Unlink(found);
    InsertTailList(&g.Stale, &found->Link);
  } else if (found) {
    // This state claims the record while the lock is dropped for the mount: a second mount of the
    // same name gets STATUS_DEVICE_ALREADY_ATTACHED. The record's old disk device is kept for
    // reuse.
    found->State = VOLUME_CONNECTING;
    found->Flags = flags;
    v = found;
    is_new = false;
  }
  if (v) {
    UnlockGlobal();
    ExFreePoolWithTag(fresh, kTag);
  } else {
    v = fresh;
    Append(v);
    UnlockGlobal();
  }

  LOGICAL_DISK* ld = nullptr;
  LD_VOLUME_INFO info{};
  Wait mounted;
  NTSTATUS status = mounted.For(LDmount(&ld, name, Wait::Done, &mounted));
  if (NT_SUCCESS(status)) {
    // Set before access is asked for, so that the flag already applies to that request.
    if (flags & MOUNT_FAIL_FAST) LDsetFlags(ld, LD_FAIL_FAST);
    Wait access;
    status = access.For(LDaccess(ld, Wait::Done, &access));
  }
  if (NT_SUCCESS(status)) {
    Wait vol;
    status = vol.For(LDget_vol_info(ld, &info, Wait::Done, &vol));
  }
  if (NT_SUCCESS(status) && !UsableGeometry(info)) status = STATUS_DISK_CORRUPT_ERROR;
  DISK_EXTENSION* disk = nullptr;
  if (NT_SUCCESS(status)) {
    disk = v->Disk;
    // The device comes last among the steps that can fail, so the failure path below has no new
    // device to take back.
    if (!disk) status = GyrCreateDiskDeviceObject(driver, &disk);
  }
  if (!NT_SUCCESS(status)) {
    if (ld) Dismount(ld);
    LockGlobal();
    // A record made by this call disappears again, while one that was there before goes back to
    // disconnected with its disk. At the driver's start the record stays, as failed, so the volume
    // can still be seen.
    if (is_new && !at_start) {
      Unlink(v);
      UnlockGlobal();
      ExFreePoolWithTag(v, kTag);
    } else {
      v->State = at_start ? VOLUME_FAILED : VOLUME_DISCONNECTED;
      UnlockGlobal();
    }
    return status;
  }

  RefreshDiskInformation();
  KIRQL irql;
  // The volume and its geometry change together under the queue lock, so code holding that lock
  // cannot see a new volume with old sector sizes.
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  disk->Volume = ld;
  disk->Size = info.Size;
  disk->BytesPerSector = info.BytesPerSector;
  disk->SectorsPerTrack = info.SectorsPerTrack;
  disk->TracksPerCylinder = info.TracksPerCylinder;
  disk->Cylinders = info.Cylinders;
  KeReleaseSpinLock(&disk->QueueLock, irql);
  ReadPartitions(disk);
  LockGlobal();
  disk->Record = v;
  v->Disk = disk;
  // Set only after the partitions are read; until then DoDismount answers
  // STATUS_DEVICE_NOT_CONNECTED.
  v->State = VOLUME_CONNECTED;
  UnlockGlobal();
  return STATUS_SUCCESS;
}

NTSTATUS DoDismount(DISK_EXTENSION* disk, PCWSTR name, ULONG flags) {
  LockGlobal();
  // A given disk selects its own record and the name is ignored; without one the name is looked
  // up.
  VOLUME* v = disk ? disk->Record : GyrLookupVolume(name);
  if (!v || (disk && v->Disk != disk)) {
    UnlockGlobal();
    return STATUS_DEVICE_DOES_NOT_EXIST;
  }
  if (v->State == VOLUME_FAILED) {
    Unlink(v);
    if (v->Disk) {
      InsertTailList(&g.Stale, &v->Link);  // its devices stay until unload
      v = nullptr;
    }
    UnlockGlobal();
    if (v) {
      if (!(flags & DISMOUNT_KEEP_RECORDS)) GyrDeleteVolumeRecords(v->Name);
      ExFreePoolWithTag(v, kTag);
    }
    return STATUS_SUCCESS;
  }
  if (!v->Disk || v->State != VOLUME_CONNECTED) {
    UnlockGlobal();
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  // Claims the volume so the lock can be dropped for the slow steps: mounts and other dismounts
  // are turned away meanwhile. Both failure exits below must put VOLUME_CONNECTED back.
  v->State = VOLUME_DISCONNECTING;
  disk = v->Disk;
  UnlockGlobal();

  const bool mounted = FileSystemMounted(disk);
  if (mounted && !(flags & DISMOUNT_FORCE)) {
    LockGlobal();
    v->State = VOLUME_CONNECTED;
    UnlockGlobal();
    return STATUS_DEVICE_BUSY;
  }
  LOGICAL_DISK* ld = DetachLogicalDisk(disk);
  Wait w;
  NTSTATUS status = ld ? w.For(LDdismount(ld, Wait::Done, &w)) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&disk->QueueLock, &irql);
    disk->Volume = ld;
    KeReleaseSpinLock(&disk->QueueLock, irql);
    LockGlobal();
    v->State = VOLUME_CONNECTED;
    UnlockGlobal();
    return status;
  }
  WCHAR kept[kVolumeNameChars + 1];
  LockGlobal();
  v->State = VOLUME_DISCONNECTED;
  // With a file system still mounted after a forced dismount, the stale mark makes the next mount
  // set this record and its device aside. With flags 0 the next mount reuses both.
  v->Flags = mounted ? MOUNT_STALE : 0;
  // The name is copied while locked because the record may be changed or freed once the lock is
  // released.
  std::memcpy(kept, v->Name, sizeof kept);
  UnlockGlobal();
  if (!(flags & DISMOUNT_KEEP_RECORDS)) GyrDeleteVolumeRecords(kept);
  return STATUS_SUCCESS;
}

NTSTATUS GyrUpdateVolumeFlags(PCWSTR name, ULONG flags) {
  LockGlobal();
  VOLUME* v = GyrLookupVolume(name);
  NTSTATUS status = STATUS_SUCCESS;
  if (!v) {
    status = STATUS_DEVICE_DOES_NOT_EXIST;
  } else if (v->State != VOLUME_CONNECTED || !v->Disk) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else {
    v->Flags = flags;
    // Without MOUNT_FAIL_FAST the disk is passed 0, so a rescan can also withdraw fail-fast from a
    // connected volume.
    if (v->Disk->Volume) LDsetFlags(v->Disk->Volume, (flags & MOUNT_FAIL_FAST) ? LD_FAIL_FAST : 0);
  }
  UnlockGlobal();
  return status;
}

namespace {

// The driver's start lists a recorded volume, to be mounted by the start's thread.
void ListAtStart(PCWSTR name, PVOID) {
  const ULONG flags = GyrGetVolumeFlags(name) & MOUNT_FLAGS_MASK;
  // Such a volume gets a status but no record. It must not be listed, because GyrInitialiseDisk
  // turns it away before clearing StartPending and the start's loop would find it again.
  if (flags & MOUNT_NOT_AT_START) {
    GyrSetVolumeRegistryStatus(name, 0, 0, STATUS_UNSUCCESSFUL);
    return;
  }
  VOLUME* v = NewVolume(name, flags, VOLUME_CONNECTING);
  if (!v) return;
  v->StartPending = TRUE;
  LockGlobal();
  // Checked under the lock that also covers the append, so a name enters the list once; the later
  // record is dropped.
  if (GyrLookupVolume(name)) {
    UnlockGlobal();
    ExFreePoolWithTag(v, kTag);
    return;
  }
  Append(v);
  UnlockGlobal();
}

// A rescan (device control 0x74818): connected volumes take their recorded flags, others mount.
void Rescan(PCWSTR name, PVOID) {
  const ULONG flags = GyrGetVolumeFlags(name) & MOUNT_FLAGS_MASK;
  LockGlobal();
  VOLUME* v = GyrLookupVolume(name);
  // Only a snapshot: the state may change after the unlock, so both calls below check it again. A
  // volume still connecting goes to GyrInitialiseDisk, which refuses it as already attached.
  const bool connected = v && v->State == VOLUME_CONNECTED;
  UnlockGlobal();
  NTSTATUS status = connected ? GyrUpdateVolumeFlags(name, flags) : GyrInitialiseDisk(g.Driver, name, flags);
  WriteStatus(name, status);
}

}  // namespace

void GyrFindVolumes(bool at_start) { EnumRecordedVolumes(at_start ? ListAtStart : Rescan, nullptr); }

void StartRecordedVolumes() {
  for (;;) {
    if (g.Unloading) break;
    WCHAR name[kVolumeNameChars + 1] = {};
    ULONG flags = 0;
    bool found = false;
    LockGlobal();
    // Each pass searches from the head again, since the list may change while a mount runs without
    // the lock. Name and flags are copied for the same reason.
    for (PLIST_ENTRY e = g.Volumes.Flink; e != &g.Volumes; e = e->Flink) {
      VOLUME* v = CONTAINING_RECORD(e, VOLUME, Link);
      if (!v->StartPending) continue;
      std::memcpy(name, v->Name, sizeof name);
      flags = v->Flags;
      found = true;
      break;
    }
    UnlockGlobal();
    if (!found) break;
    NTSTATUS status = GyrInitialiseDisk(g.Driver, name, flags, true);
    WriteStatus(name, status);
  }
  // Left over by an unload: the records stay as failed.
  LockGlobal();
  for (PLIST_ENTRY e = g.Volumes.Flink; e != &g.Volumes; e = e->Flink) {
    VOLUME* v = CONTAINING_RECORD(e, VOLUME, Link);
    if (v->StartPending) {
      v->StartPending = FALSE;
      v->State = VOLUME_FAILED;
    }
  }
  UnlockGlobal();
}

void FreeVolumes() {
  // Connected volumes are dismounted by force, keeping their records for the next start.
  for (;;) {
    DISK_EXTENSION* disk = nullptr;
    LockGlobal();
    // The scan restarts after each dismount because DoDismount releases the lock. A dismounted
    // volume no longer matches, which ends the loop.
    for (PLIST_ENTRY e = g.Volumes.Flink; e != &g.Volumes; e = e->Flink) {
      VOLUME* v = CONTAINING_RECORD(e, VOLUME, Link);
      if (v->State == VOLUME_CONNECTED && v->Disk && v->Disk->Volume) {
        disk = v->Disk;
        break;
      }
    }
    UnlockGlobal();
    if (!disk) break;
    if (!NT_SUCCESS(DoDismount(disk, nullptr, DISMOUNT_FORCE | DISMOUNT_KEEP_RECORDS))) {
      // The logical layer refused: take the disk away from it all the same.
      LockGlobal();
      // Without this change of state the scan would pick the same disk again and never finish.
      if (disk->Record) disk->Record->State = VOLUME_DISCONNECTED;
      UnlockGlobal();
    }
  }
  std::vector<VOLUME*> all;
  LockGlobal();
  for (LIST_ENTRY* list : {&g.Volumes, &g.Stale}) {
    while (!IsListEmpty(list)) all.push_back(CONTAINING_RECORD(RemoveHeadList(list), VOLUME, Link));
  }
  // The heads were taken off directly rather than through Unlink, so the count is cleared here.
  g.VolumeCount = 0;
  UnlockGlobal();
  for (VOLUME* v : all) {
    // Devices are deleted outside the lock and before the record is freed, since the disk points
    // back to its record. Those set aside as stale go here too.
    if (v->Disk) DeleteDiskDevices(v->Disk);
    ExFreePoolWithTag(v, kTag);
  }
}

}  // namespace kelo
