// The control device "\Device\KELO_Server": its dispatch, the management commands 1 to 16, the
// standby requests of kernel-mode callers, and the change notification.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/le.h"
#include "base/strings.h"
#include "kernel/lease_watchdog.h"
#include "server/kelo_server.h"

namespace keloserver {
namespace {

// ---- Change notification ----

// A pended wait leaves the list and completes with STATUS_CANCELLED when it is cancelled.
void CancelWait(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager calls this with the cancel spin lock held. It is released first, at the level
  // saved in the request, so that the BSRV lock is never taken inside it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  LockBSRV();
  PLIST_ENTRY e = &irp->Tail.Overlay.ListEntry;
  if (e->Flink != e) {  // still queued (a change may have taken it off already)
    RemoveEntryList(e);
    InitializeListHead(e);
    g.WaitCount--;
  }
  UnlockBSRV();
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// With the BSRV lock held. False when the request was cancelled already (it is not queued then).
bool QueueWaitIrp(PIRP irp) {
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelWait);
  // Cancel may have been set before the routine was in place. If the routine can be taken back,
  // nobody else will complete the request and the caller has to. If null comes back, CancelWait is
  // already running and waits for the BSRV lock; the request is queued all the same, and
  // CancelWait takes it off once the caller unlocks.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) return false;
  InsertTailList(&g.WaitList, &irp->Tail.Overlay.ListEntry);
  g.WaitCount++;
  return true;
}

// ---- Records ----

constexpr ULONG kHeader = sizeof(KELO_API_HEADER);


// A name field of `chars` characters, up to its first zero.
void ReadName(const UCHAR* field, ULONG chars, WCHAR* out) {
  // `out` must hold chars + 1 characters: a field without a zero is copied whole and the second
  // loop still adds one terminator. With chars 4 and a field of A, B, 0, X, `out` becomes A, B and
  // three zeros, so nothing behind the first zero gets through.
  ULONG i = 0;
  for (; i < chars; ++i) {
    WCHAR c;
    // Copied as bytes, because a UCHAR pointer carries no promise of WCHAR alignment.
    std::memcpy(&c, field + 2 * i, 2);
    if (!c) break;
    out[i] = c;
  }
  for (; i <= chars; ++i) out[i] = 0;
}

// The rest of the field is filled with zeros. A name of `chars` characters or more fills it
// without a terminator, so a reader has to bound it as ReadName does. `chars` must not exceed
// KELO_NAME_CHARS, the size of the local copy.
void WriteName(UCHAR* field, ULONG chars, const WCHAR* name) {
  WCHAR out[KELO_NAME_CHARS] = {};
  for (ULONG i = 0; i < chars && name[i]; ++i) out[i] = name[i];
  std::memcpy(field, out, chars * sizeof(WCHAR));
}

using Handler = NTSTATUS (*)(UCHAR* record, ULONG room, PIRP irp);

// Both sizes are whole record lengths, header included. For a command with a variable part,
// min_out already covers the first entry, so the dispatcher adds space only from the second one
// on.
struct Command {
  Handler handler;
  ULONG min_in;
  ULONG min_out;
  ULONG room_offset;  // where n is, for commands with a variable part; 0 for none
  ULONG entry_size;
};

// ---- Handlers ----

NTSTATUS GetClusterName(UCHAR* r, ULONG, PIRP) {
  // Flag and name are copied under one lock hold, so a SetClusterName running in parallel cannot
  // produce a mixed name. The terminator SetClusterName stores is copied too and stops WriteName
  // before the end of this array.
  WCHAR name[KELO_CLUSTER_NAME_KEPT + 1];
  LockBSRV();
  bool set = g.ClusterNameSet;
  std::memcpy(name, g.ClusterName, sizeof name);
  UnlockBSRV();
  if (!set) return NTSTATUS(KELO_NO_CLUSTER_NAME);
  WriteName(r + kHeader, KELO_NAME_CHARS, name);
  return STATUS_SUCCESS;
}

// Names are equal up to a shared terminator or up to `chars` characters, whichever comes first.
// The characters are compared before the zero test: AB against ABC fails at index 2, where zero
// meets C, so neither name is read past its end.
bool SameNameNoCase(const WCHAR* a, const WCHAR* b, ULONG chars) {
  for (ULONG i = 0; i < chars; ++i) {
    if (zhk::FoldCase(a[i]) != zhk::FoldCase(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

// The name can change only while no block in the service list is flagged BSCB_CLUSTER, and it may
// not be this node's own name in any case. The tests and the copy share one lock hold, so what was
// tested still holds when the name is stored. A longer name is cut to KELO_CLUSTER_NAME_KEPT
// characters, but the comparison uses it uncut.
NTSTATUS SetClusterName(UCHAR* r, ULONG, PIRP) {
  WCHAR name[KELO_NAME_CHARS + 1];
  ReadName(r + kHeader, KELO_NAME_CHARS, name);
  GetNodeName();  // the wide copy below is filled on the first call
  LockBSRV();
  bool cluster_service = false;
  for (PLIST_ENTRY e = g.ServiceList.Flink; e != &g.ServiceList; e = e->Flink) {
    cluster_service |= (CONTAINING_RECORD(e, BSCB, Link)->Flags & BSCB_CLUSTER) != 0;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (cluster_service) {
    status = NTSTATUS(KELO_CLUSTER_SERVICE_EXISTS);
  } else if (g.NodeNameKnown && SameNameNoCase(name, g.NodeNameW, KELO_NAME_CHARS)) {
    status = NTSTATUS(KELO_BAD_CLUSTER_NAME);
  } else {
    std::memcpy(g.ClusterName, name, KELO_CLUSTER_NAME_KEPT * sizeof(WCHAR));
    g.ClusterName[KELO_CLUSTER_NAME_KEPT] = 0;
    g.ClusterNameSet = TRUE;
  }
  UnlockBSRV();
  return status;
}

// The configuration is counted first, so a failure there returns before either count is written to
// the record.
NTSTATUS GetDiskCount(UCHAR* r, ULONG, PIRP) {
  ULONG configured = 0;
  NTSTATUS status = CountServiceConfig(FALSE, &configured);
  if (!NT_SUCCESS(status)) return status;
  zhk::LePut32(r, 20, SystemDiskCount());
  zhk::LePut32(r, 24, configured);
  return STATUS_SUCCESS;
}

// Partitions of a disk, counted by their device names from 0 upward.
ULONG CountPartitions(ULONG disk) {
  // Counting ends at the first number without a device, so a gap hides whatever follows it. Number
  // 0, where AttachBSCBToDisk puts the whole-disk filter, counts as well: with 0, 1 and 2 present
  // the result is 3. A result of zero means not even number 0 exists, which GetPartitionCount
  // reports as a missing disk.
  ULONG count = 0;
  for (;; ++count) {
    PDEVICE_OBJECT device = ReferencePartitionDevice(disk, count);
    if (!device) return count;
    ObDereferenceObject(device);
  }
}

NTSTATUS GetPartitionCount(UCHAR* r, ULONG, PIRP) {
  ULONG count = CountPartitions(zhk::LeGet32(r, 20));
  if (!count) return NTSTATUS(KELO_NO_SUCH_DISK);
  zhk::LePut32(r, 24, count);
  return STATUS_SUCCESS;
}

// KernelStartService works on a copy, so nothing it does to the request shows up in the record
// that goes back to the caller. StopService follows the same pattern.
NTSTATUS StartService(UCHAR* r, ULONG, PIRP) {
  KELO_SERVICE_REQUEST request;
  std::memcpy(&request, r, sizeof request);
  return KernelStartService(&request);
}

NTSTATUS StopService(UCHAR* r, ULONG, PIRP) {
  KELO_SERVICE_REQUEST request;
  std::memcpy(&request, r, sizeof request);
  return KernelStopService(&request);
}

// Fills an entry from a block (BSRV lock held).
void FillFromBlock(KELO_DISK_ENTRY* entry, const BSCB* b) {
  std::memset(entry, 0, sizeof *entry);
  entry->DiskNumber = b->DiskNumber;
  entry->Signature = b->Signature;
  entry->State = b->State;
  entry->Flags = KELO_DISK_EXISTS | KELO_DISK_HAS_BLOCK;
  // A disk served for the cluster answers its clients off line from the moment the node's lease may
  // run out, before the lease watchdog's fence has taken it to standby: not active from then on.
  const bool fenced = (b->Flags & BSCB_CLUSTER) && !zhk::kernel::ClusterLeaseHeld();
  if (!(b->Flags & BSCB_STANDBY) && !fenced) entry->Flags |= KELO_DISK_ACTIVE;
  if (b->Flags & BSCB_CLUSTER) entry->Flags |= KELO_DISK_CLUSTER;
  if (b->Signature) entry->Flags |= KELO_DISK_SIGNATURE_KNOWN;
  WriteName(reinterpret_cast<UCHAR*>(entry->ServiceName), KELO_NAME_CHARS, b->ServiceName);
  if (b->Holders) {
    entry->Flags |= KELO_DISK_CLIENT_HOLDS;
    // The node reported is that of the first CCB in the list, even if several are linked. With an
    // empty list the name keeps the zeros of the memset.
    if (!IsListEmpty(&b->ClerkList)) {
      const CCB* first = CONTAINING_RECORD(b->ClerkList.Flink, CCB, Link);
      for (ULONG i = 0; i < KELO_NODE_NAME_CHARS && first->NodeName[i]; ++i) {
        // The step through UCHAR prevents sign extension: a byte of 0xE9 becomes 0x00E9, not
        // 0xFFE9.
        entry->ClientNodeName[i] = WCHAR(UCHAR(first->NodeName[i]));
      }
    }
  }
  const ULONGLONG* c = b->Counters;
  entry->ConnectSuccessCount = c[COUNT_GRANTED];
  entry->ConnectFailCount = c[COUNT_REFUSED];
  entry->ReadCount = c[COUNT_READS];
  entry->WriteCount = c[COUNT_WRITES];
  entry->ReadByteCount = c[COUNT_BYTES_READ];
  entry->WriteByteCount = c[COUNT_BYTES_WRITTEN];
}

// Describes a service from its configuration alone. KELO_DISK_EXISTS stays clear and DiskNumber
// stays zero, so a reader must check the flags before taking that zero for disk 0.
void FillConfigured(KELO_DISK_ENTRY* entry, PCWSTR name, ULONG length, const ServiceConfig& config) {
  std::memset(entry, 0, sizeof *entry);
  entry->Signature = config.Signature;
  entry->Flags = KELO_DISK_CONFIGURED | (config.ClusterWord ? KELO_DISK_CLUSTER : 0);
  std::memcpy(entry->ServiceName, name, std::min<ULONG>(length, KELO_NAME_CHARS) * sizeof(WCHAR));
}

// State passed through the enumeration to AddConfigured. `count` starts at the number of disk
// entries already written, so configured services are appended behind them, and `overflow` tells a
// full array from an ordinary end.
struct ConfiguredFill {
  KELO_DISK_ENTRY* entries;
  ULONG room;
  ULONG count;
  bool overflow;
};

// A service that has a block is skipped, since it could otherwise appear a second time beside its
// disk's entry. That test comes before the room test, so a skipped service never causes an
// overflow. The lock covers only the lookup.
bool AddConfigured(PCWSTR name, ULONG length, const void* data, PVOID context) {
  auto* fill = static_cast<ConfiguredFill*>(context);
  LockBSRV();
  bool active = LookUpService(name, FALSE) != nullptr;
  UnlockBSRV();
  if (active) return true;
  if (fill->count >= fill->room) {
    fill->overflow = true;
    return false;
  }
  ServiceConfig config;
  std::memcpy(&config, data, sizeof config);
  FillConfigured(&fill->entries[fill->count++], name, length, config);
  return true;
}

// Without flags the reply lists the system's disks in number order and then the configured
// services that have no block. Each flag drops one of the halves, so both together would leave
// nothing and are refused. Three disks and two such services need a room of 5; with 4, the second
// service sets `overflow`.
NTSTATUS GetDiskStatus(UCHAR* r, ULONG, PIRP) {
  const ULONG room = zhk::LeGet32(r, offsetof(KELO_DISK_STATUS, Room));
  const ULONG flags = zhk::LeGet32(r, offsetof(KELO_DISK_STATUS, Flags));
  if (flags == (KELO_STATUS_DISKS_ONLY | KELO_STATUS_CONFIGURED_ONLY)) return STATUS_INVALID_PARAMETER;
  auto* entries = reinterpret_cast<KELO_DISK_ENTRY*>(r + offsetof(KELO_DISK_STATUS, Entries));
  // The id is taken before anything is listed. If a change happens during the listing, the caller
  // holds an older id and its next wait returns at once instead of missing the change.
  LockBSRV();
  zhk::LePut32(r, offsetof(KELO_DISK_STATUS, ChangeId), g.ChangeId);
  UnlockBSRV();
  ULONG count = 0;
  if (!(flags & KELO_STATUS_CONFIGURED_ONLY)) {
    const ULONG disks = SystemDiskCount();
    if (room < disks) return STATUS_BUFFER_TOO_SMALL;
    LockBSRV();
    for (ULONG d = 0; d < disks; ++d) {
      const BSCB* b = LookUpDisk(d);
      if (b) {
        FillFromBlock(&entries[count], b);
      } else {
        std::memset(&entries[count], 0, sizeof entries[count]);
        entries[count].DiskNumber = d;
        entries[count].Flags = KELO_DISK_EXISTS;
      }
      ++count;
    }
    UnlockBSRV();
    // Signatures of disks without a block come from the disk itself. ReadDiskSignature sends a
    // request and may wait for it, so this runs after the lock is released. Such entries are
    // recognised by having KELO_DISK_EXISTS as their only flag.
    for (ULONG i = 0; i < count; ++i) {
      if (entries[i].Flags != KELO_DISK_EXISTS) continue;
      entries[i].Signature = ReadDiskSignature(entries[i].DiskNumber);
      if (entries[i].Signature) entries[i].Flags |= KELO_DISK_SIGNATURE_KNOWN;
    }
  }
  if (!(flags & KELO_STATUS_DISKS_ONLY)) {
    ConfiguredFill fill{entries, room, count, false};
    NTSTATUS status = EnumServiceConfig(FALSE, AddConfigured, &fill);
    count = fill.count;
    zhk::LePut32(r, offsetof(KELO_DISK_STATUS, EntryCount), count);
    if (fill.overflow) return STATUS_BUFFER_TOO_SMALL;
    if (!NT_SUCCESS(status)) return status;
  }
  zhk::LePut32(r, offsetof(KELO_DISK_STATUS, EntryCount), count);
  return STATUS_SUCCESS;
}

// The walk goes on beyond the caller's array, so `found` is the full count while only the first
// `room` entries are written. With room 2 and three devices, entries 0 and 1 are filled and the
// status is STATUS_BUFFER_TOO_SMALL.
NTSTATUS GetPartitionStatus(UCHAR* r, ULONG, PIRP) {
  const ULONG disk = zhk::LeGet32(r, offsetof(KELO_PARTITION_STATUS, DiskNumber));
  const ULONG room = zhk::LeGet32(r, offsetof(KELO_PARTITION_STATUS, Room));
  auto* entries = reinterpret_cast<KELO_PART_ENTRY*>(r + offsetof(KELO_PARTITION_STATUS, Entries));
  ULONG found = 0;
  for (;; ++found) {
    PDEVICE_OBJECT device = ReferencePartitionDevice(disk, found);
    if (!device) break;
    if (found < room) {
      std::memset(&entries[found], 0, sizeof entries[found]);
      entries[found].PartitionNumber = found;
      if (VolumeMounted(device)) entries[found].Flags |= KELO_PART_MOUNTED;
    }
    ObDereferenceObject(device);
  }
  zhk::LePut32(r, offsetof(KELO_PARTITION_STATUS, EntryCount), found);
  LockBSRV();
  if (BSCB* b = LookUpDisk(disk)) {
    // Entry 0 is the whole disk, whose filter is part of the block and not on PartitionList.
    // Numbers are checked against `found` as well as `room`, because an entry the walk did not
    // reach was not initialised above.
    if (b->Filter.Lower && room > 0 && found > 0) entries[0].Flags |= KELO_PART_ATTACHED;
    for (PLIST_ENTRY e = b->Filter.PartitionList.Flink; e != &b->Filter.PartitionList; e = e->Flink) {
      ULONG number = CONTAINING_RECORD(e, FILTER_EXTENSION, PartitionLink)->PartitionNumber;
      if (number < room && number < found) entries[number].Flags |= KELO_PART_ATTACHED;
    }
  }
  UnlockBSRV();
  return found > room ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS StatusHandler(UCHAR*, ULONG, PIRP) {
  ReadDebugLevel();
  return STATUS_SUCCESS;
}

// A block is looked for first; failing that, the stored configuration is read, after the lock is
// released. Only lookups without KELO_LOOKUP_CLUSTER have this second chance: a cluster service
// without a block is reported as missing.
NTSTATUS GetServiceStatus(UCHAR* r, ULONG, PIRP) {
  WCHAR name[KELO_NAME_CHARS + 1];
  ReadName(r + offsetof(KELO_SERVICE_STATUS, ServiceName), KELO_NAME_CHARS, name);
  const BOOLEAN cluster = (zhk::LeGet32(r, offsetof(KELO_SERVICE_STATUS, Flags)) & KELO_LOOKUP_CLUSTER) != 0;
  auto* entry = reinterpret_cast<KELO_DISK_ENTRY*>(r + offsetof(KELO_SERVICE_STATUS, Entry));
  LockBSRV();
  zhk::LePut32(r, offsetof(KELO_SERVICE_STATUS, ChangeId), g.ChangeId);
  if (const BSCB* b = LookUpService(name, cluster)) {
    FillFromBlock(entry, b);
    UnlockBSRV();
    return STATUS_SUCCESS;
  }
  UnlockBSRV();
  ServiceConfig config{};
  if (cluster || !NT_SUCCESS(ReadServiceConfig(name, FALSE, &config))) return NTSTATUS(KELO_NO_SUCH_SERVICE);
  ULONG length = 0;
  while (length < KELO_NAME_CHARS && name[length]) ++length;
  FillConfigured(entry, name, length, config);
  return STATUS_SUCCESS;
}

// The cache is reloaded even after a failed write, so it follows what is stored, while the caller
// gets the status of the write. DisableClientNode does the same around its delete.
NTSTATUS EnableClientNode(UCHAR* r, ULONG, PIRP) {
  WCHAR name[KELO_NODE_NAME_CHARS + 1];
  ReadName(r + kHeader, KELO_NODE_NAME_CHARS, name);
  NTSTATUS status = WriteClient(name);
  LoadClientCache();
  return status;
}

NTSTATUS DisableClientNode(UCHAR* r, ULONG, PIRP) {
  WCHAR name[KELO_NODE_NAME_CHARS + 1];
  ReadName(r + kHeader, KELO_NODE_NAME_CHARS, name);
  NTSTATUS status = DeleteClient(name);
  LoadClientCache();
  return status;
}

NTSTATUS GetClientCount(UCHAR* r, ULONG, PIRP) {
  ULONG count = 0;
  NTSTATUS status = CountClient(&count);
  if (NT_SUCCESS(status)) zhk::LePut32(r, 20, count);
  return status;
}

struct ClientFill {
  UCHAR* names;
  ULONG room;
  ULONG count;
};

// A name of KELO_NODE_NAME_CHARS characters fills its slot without a terminator. The room test is
// needed although ListEnabledClients compared the count beforehand, because a client may be added
// between counting and enumerating.
bool AddClient(PCWSTR name, ULONG length, const void*, PVOID context) {
  auto* fill = static_cast<ClientFill*>(context);
  if (fill->count >= fill->room) return false;
  UCHAR* slot = fill->names + fill->count * KELO_NODE_NAME_CHARS * sizeof(WCHAR);
  std::memset(slot, 0, KELO_NODE_NAME_CHARS * sizeof(WCHAR));
  std::memcpy(slot, name, std::min<ULONG>(length, KELO_NODE_NAME_CHARS) * sizeof(WCHAR));
  fill->count++;
  return true;
}

NTSTATUS ListEnabledClients(UCHAR* r, ULONG, PIRP) {
  const ULONG room = zhk::LeGet32(r, offsetof(KELO_CLIENT_LIST, Room));
  ULONG count = 0;
  NTSTATUS status = CountClient(&count);
  if (!NT_SUCCESS(status)) return status;
  if (room < count) return STATUS_BUFFER_TOO_SMALL;
  ClientFill fill{r + offsetof(KELO_CLIENT_LIST, Names), room, 0};
  status = EnumClients(AddClient, &fill);
  zhk::LePut32(r, offsetof(KELO_CLIENT_LIST, EntryCount), fill.count);
  return status;
}

NTSTATUS UpdateChangeIdCommand(UCHAR*, ULONG, PIRP) {
  UpdateChangeID();
  return STATUS_SUCCESS;
}

// Command 1 is handled by the dispatcher itself (its test and queueing share one lock hold).
const Command kCommands[] = {
    /* 1 */ {nullptr, 24, 24, 0, 0},
    /* 2 */ {GetClusterName, 84, 84, 0, 0},
    /* 3 */ {SetClusterName, 84, 84, 0, 0},
    /* 4 */ {GetDiskCount, 28, 28, 0, 0},
    /* 5 */ {GetPartitionCount, 28, 28, 0, 0},
    /* 6 */ {StartService, 92, 92, 0, 0},
    /* 7 */ {StopService, 92, 92, 0, 0},
    /* 8 */ {GetDiskStatus, 40, 200, offsetof(KELO_DISK_STATUS, Room), sizeof(KELO_DISK_ENTRY)},
    /* 9 */ {GetPartitionStatus, 32, 48, offsetof(KELO_PARTITION_STATUS, Room), sizeof(KELO_PART_ENTRY)},
    /* 10 */ {StatusHandler, 20, 20, 0, 0},
    /* 11 */ {GetServiceStatus, 96, 256, 0, 0},
    /* 12 */ {EnableClientNode, 52, 52, 0, 0},
    /* 13 */ {DisableClientNode, 52, 52, 0, 0},
    /* 14 */ {GetClientCount, 24, 24, 0, 0},
    /* 15 */ {ListEnabledClients, 28, 60, offsetof(KELO_CLIENT_LIST, Room), KELO_NODE_NAME_CHARS * sizeof(WCHAR)},
    /* 16 */ {UpdateChangeIdCommand, 20, 20, 0, 0},
};
constexpr ULONG kCommandCount = sizeof kCommands / sizeof kCommands[0];

NTSTATUS CompleteControl(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

// Must run before the first wait or change, since both walk or extend this list head.
void InitIrpWaitQueue() {
  InitializeListHead(&g.WaitList);
  g.WaitCount = 0;
  g.ChangeId = 0;
}

// The caller holds the BSRV lock, and passes `done` to CompleteWaitIrps after releasing it. The
// whole list is emptied because each request was queued with the id that has just been replaced.
void IncrementChangeID(PLIST_ENTRY done) {
  g.ChangeId++;
  while (!IsListEmpty(&g.WaitList)) {
    PLIST_ENTRY e = RemoveHeadList(&g.WaitList);
    // An entry linked to itself tells a CancelWait still waiting for the lock that the request is
    // off the list and already taken out of WaitCount.
    InitializeListHead(e);
    g.WaitCount--;
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // A request whose cancel routine is running already is left to it.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
    InsertTailList(done, e);
  }
}

void CompleteWaitIrps(PLIST_ENTRY done) {
  while (!IsListEmpty(done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // status and length were set when it was queued
  }
}

// For callers that do not hold the BSRV lock. The requests are gathered on a local list so that
// they are completed after the lock is released.
void UpdateChangeID() {
  LIST_ENTRY done;
  InitializeListHead(&done);
  LockBSRV();
  IncrementChangeID(&done);
  UnlockBSRV();
  CompleteWaitIrps(&done);
}

// There are two levels of result. An error returned from here means the record was refused before
// a command ran, and its header is unchanged. Once a command has run, the return value is
// STATUS_SUCCESS and the command's own result is in the header's Status. After STATUS_PENDING the
// caller must leave the request alone.
NTSTATUS ProcessAPICmd(PVOID record, ULONG input_length, ULONG output_length, PULONG reply_length, PIRP irp) {
  auto* r = static_cast<UCHAR*>(record);
  *reply_length = 0;
  if (input_length < kHeader) return STATUS_INFO_LENGTH_MISMATCH;
  KELO_API_HEADER header;
  std::memcpy(&header, r, sizeof header);
  if (header.Magic != KELO_API_MAGIC) return STATUS_INVALID_DEVICE_REQUEST;
  if (header.MajorVersion != KELO_API_VERSION) return STATUS_REVISION_MISMATCH;
  if (header.Command < 1 || header.Command > kCommandCount) return STATUS_INVALID_PARAMETER;
  const Command& c = kCommands[header.Command - 1];
  // The room of a variable part: (n - 1) more entries for n of 2 or more. Computed in 64 bits, so
  // that no n wraps it; a room no buffer can hold is simply too small.
  ULONGLONG extra = 0;
  if (c.room_offset && input_length >= c.room_offset + 4) {
    // Command 15 with n of 3 needs its 60 bytes plus two more names; with n of 0 or 1 it needs
    // just the 60.
    ULONG n = zhk::LeGet32(r, c.room_offset);
    if (n >= 2) extra = ULONGLONG(n - 1) * c.entry_size;
  }
  if (input_length < c.min_in) return STATUS_INFO_LENGTH_MISMATCH;
  const ULONGLONG full = c.min_out + extra;
  // This check lets the handlers fill as many entries as the record's room field states without
  // knowing the buffer length. It also ensures that `full` fits the ULONG it is cast to below.
  if (output_length < full) return STATUS_BUFFER_TOO_SMALL;

  NTSTATUS status;
  if (header.Command == KELO_CMD_WAIT_FOR_CHANGE) {
    LockBSRV();
    // An id that is out of date already is answered at once. For a current id, test and queueing
    // happen under the lock UpdateChangeID takes, so no change can slip in between.
    if (zhk::LeGet32(r, offsetof(KELO_WAIT_FOR_CHANGE, ChangeId)) == g.ChangeId) {
      // Everything the completion reports is set now: a change completes it as it stands.
      IoMarkIrpPending(irp);
      zhk::LePut32(r, offsetof(KELO_API_HEADER, Status), STATUS_SUCCESS);
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = sizeof(KELO_WAIT_FOR_CHANGE);
      bool queued = QueueWaitIrp(irp);
      UnlockBSRV();
      // The cancel routine was taken back, so the request is completed here. It has been marked
      // pending, which obliges this path to return STATUS_PENDING too.
      if (!queued) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      }
      return STATUS_PENDING;
    }
    UnlockBSRV();
    status = STATUS_SUCCESS;
  } else {
    status = c.handler(r, ULONG(full), irp);
  }
  // A failed command sends back the header alone, whatever its handler wrote behind it.
  zhk::LePut32(r, offsetof(KELO_API_HEADER, Status), ULONG(status));
  *reply_length = status < 0 ? kHeader : ULONG(full);
  return STATUS_SUCCESS;
}

// Device and link exist together or not at all: if the link cannot be made, the device is deleted
// and the caller's pointer cleared, leaving nothing to undo.
NTSTATUS GyrCreateSpecialDevice(PDRIVER_OBJECT driver, PCWSTR device_name, PCWSTR link_name,
                                PDEVICE_OBJECT* device) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, device_name);
  RtlInitUnicodeString(&link, link_name);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  (*device)->Flags |= DO_DIRECT_IO;
  (*device)->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(*device);
    *device = nullptr;
  }
  return status;
}

// The link is removed first, so that it never names a deleted device.
void GyrDeleteSpecialDevice(PDEVICE_OBJECT device, PCWSTR link_name) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, link_name);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(device);
}

NTSTATUS GyrProcessSpecialDeviceIrp(PDEVICE_OBJECT, PIRP irp, BOOLEAN device_control) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (!device_control) {
    // The system's shutdown notification: the server's stop that follows keeps the registry.
    if (sp->MajorFunction == IRP_MJ_SHUTDOWN) g.ShuttingDown = TRUE;
    bool open_close = sp->MajorFunction == IRP_MJ_CREATE || sp->MajorFunction == IRP_MJ_CLOSE;
    return CompleteControl(irp, open_close ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 0);
  }
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  switch (code) {
    case IOCTL_KELO_API: {
      if (!buffer && in) return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG reply = 0;
      // A missing buffer is passed on with length 0, which ProcessAPICmd refuses before it reads
      // the record.
      NTSTATUS status = ProcessAPICmd(buffer, buffer ? in : 0, out, &reply, irp);
      // Another thread may have completed the request by now, so it is not touched again.
      if (status == STATUS_PENDING) return status;
      return CompleteControl(irp, status, NT_SUCCESS(status) ? reply : 0);
    }
    case IOCTL_KELO_START_STANDBY:
    case IOCTL_KELO_STOP_STANDBY: {
      // RequestorMode separates requests issued by kernel code from those of user-mode programs,
      // which get the same answer as for an unknown code.
      if (irp->RequestorMode != KernelMode) return CompleteControl(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      if (in < sizeof(ULONG) || !buffer) return CompleteControl(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      ULONG disk = zhk::LeGet32(static_cast<const UCHAR*>(buffer), 0);
      NTSTATUS status = code == IOCTL_KELO_START_STANDBY ? KeloExportStartStandby(disk) : KeloExportStopStandby(disk);
      return CompleteControl(irp, status, 0);
    }
    case IOCTL_KELO_RESCAN:
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    default:
      return CompleteControl(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace keloserver
