// The exports that command the server filter driver Kelo_Server.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kelo_api/kelo_api_internal.h"
#include "qlapi/driveletters.h"

using namespace kelo_api;

namespace {

// Bits outside this mask never reach a caller's record: an entry whose flags are 0x9F is reported
// as 0x1F, because 0x80 is dropped.
constexpr ULONG kDiskFlagsCopied = 0x7F;  // the driver's disk flags 0x1 to 0x40
// Applied by KeloGetPartitionStatus only. GetStatus prints the driver's partition flags unmasked.
constexpr ULONG kPartitionFlagsCopied = KELO_PART_ATTACHED | KELO_PART_MOUNTED;
// Entries GetStatus makes room for per disk. It uses one fixed size instead of asking for each
// disk's partition count first.
constexpr ULONG kStatusPartitionRoom = 64;

// The reply is written over the request in `record`, so callers read their results from the same
// record they filled in. The record must therefore be at least `reply_room` bytes long, even when
// `length`, the part that is sent, is shorter.
ULONG SendServer(void* record, ULONG length, ULONG reply_room) {
  return Send(kKeloServerDevice, record, length, reply_room);
}

// Builds the caller's record from a driver entry, for both KeloGetDiskStatus and
// KeloGetServiceStatus, so the two report a disk alike. The record is zeroed first, which leaves
// no old bytes of the caller's buffer behind a short name.
void ToDiskInfo(const KELO_DISK_ENTRY& e, _DISK_INFO* out) {
  std::memset(out, 0, sizeof *out);
  out->DiskNumber = e.DiskNumber;
  out->Signature = e.Signature;
  out->State = e.State;
  out->Flags = e.Flags & kDiskFlagsCopied;
  // The driver's name field is longer than the record's. A name of 24 or more characters fills the
  // record's field with no terminator, so readers must stop at 24 characters, and at 16 for the
  // node name.
  CopyName(e.ServiceName, KELO_NAME_CHARS, out->ServiceName, 24);
  CopyName(e.ClientNodeName, KELO_NODE_NAME_CHARS, out->ClientNodeName, 16);
  out->ConnectSuccessCount = LONGLONG(e.ConnectSuccessCount);
  out->ConnectFailCount = LONGLONG(e.ConnectFailCount);
  out->ReadCount = LONGLONG(e.ReadCount);
  out->WriteCount = LONGLONG(e.WriteCount);
  out->ReadByteCount = LONGLONG(e.ReadByteCount);
  out->WriteByteCount = LONGLONG(e.WriteByteCount);
}

// Command 9 with room for `room` entries into `request` (allocated here).
ULONG PartitionStatus(ULONG disk_number, ULONG room, RequestBuffer* request) {
  ULONG length = 0;
  *request = AllocateRequest(offsetof(KELO_PARTITION_STATUS, Entries), sizeof(KELO_PART_ENTRY), room, &length);
  // The size of header plus entries is worked out from the caller's room, so a huge room such as
  // 0xFFFFFFFF ends here and nothing is sent.
  if (!*request) return kNoMemory;
  auto* r = reinterpret_cast<KELO_PARTITION_STATUS*>(request->get());
  InitHeader(&r->Header, KELO_CMD_GET_PARTITION_STATUS);
  r->DiskNumber = disk_number;
  // Room tells the driver how many entries fit behind the fixed part. It must match the room the
  // buffer was allocated with.
  r->Room = room;
  return SendServer(r, length, length);
}

// The partition table of a disk for the dismount helper (entry p for partition p, with its letter):
// the partition count, then the partitions with room for that many.
ULONG ReadPartitions(ULONG disk_number, std::vector<driveletters::PartitionState>* partitions) {
  partitions->clear();
  ULONG count = 0;
  ULONG status = KeloGetPartitionCount(disk_number, &count);
  // A disk without partitions succeeds with an empty list. Going on would ask for a table with
  // room 0, which KeloGetPartitionStatus refuses.
  if (status != 0 || count == 0) return status;
  ULONG length = 0;
  // AllocateRequest serves here as a plain table allocator: with a fixed part of 0 it gives
  // exactly `count` records.
  RequestBuffer table = AllocateRequest(0, sizeof(_PART_INFO), count, &length);
  if (!table) return kNoMemory;
  auto* entries = reinterpret_cast<_PART_INFO*>(table.get());
  ULONG found = 0;
  status = KeloGetPartitionStatus(disk_number, entries, count, &found);
  if (status != 0) return status;
  // Entry p must stand for partition p, so the list gets its full size first. A partition the
  // driver does not report keeps the default state.
  partitions->assign(count, driveletters::PartitionState{});
  // Count and table come from two separate commands and may disagree, so the loop stays within
  // both the reported entries and the table.
  for (ULONG i = 0; i < std::min(found, count); ++i) {
    // Number and flags lie in the driver's reply order, but KeloGetPartitionStatus files letters
    // by partition number. That is why the letter is read from entries[number] and not from
    // entries[i].
    ULONG number = entries[i].PartitionNumber;
    // Both the list and the table have `count` elements, so a larger partition number would index
    // past their ends.
    if (number >= count) continue;
    (*partitions)[number].PartitionNumber = number;
    (*partitions)[number].Flags = entries[i].Flags;
    (*partitions)[number].DriveLetter = entries[number].DriveLetter;
  }
  return 0;
}

// The helper gets the partition table by calling ReadPartitions back, so the driver sees a
// partition count and a partition status command before the start or stop that follows.
ULONG DismountServedDisk(ULONG disk_number) {
  return driveletters::DismountDisk(driveletters::kKeloApiBuild, disk_number, ReadPartitions);
}

// The disk of a drive letter in the low byte of `value`.
bool LetterToDisk(ULONG value, ULONG* disk_number) {
  // Higher bits are ignored: 0x100 | 'F' means drive F. Callers pass the address of their own disk
  // number, which the letter's disk then replaces.
  return driveletters::DriveToDiskNumber(char16_t(value & 0xFF), disk_number) != 0;
}

// A name a computer can have, or "*" (every computer). The list is kept as one blank-separated text in
// a cluster and client names are looked up in the hosts file, so a blank would split a name in two;
// the characters a computer name may not hold, and control characters, are refused too.
bool IsClientName(const WCHAR* name) {
  // A NULL name is refused here because the loop below would read through it. An empty name passes
  // this check and is refused by PutName.
  if (name == nullptr) return false;
  // The star is accepted only as the whole name. In "NODE*" it is caught by the character list
  // below.
  if (name[0] == u'*' && name[1] == 0) return true;
  for (const WCHAR* c = name; *c; ++c) {
    if (*c <= u' ' || *c == 0x7F || std::u16string_view(u"\\/:*?\"<>|").find(*c) != std::u16string_view::npos) {
      return false;
    }
  }
  return true;
}

// Shared by enable and disable, which differ in the command number and in the stricter name check
// for enabling. Length is left to PutName: a 17-character name passes IsClientName and is refused
// there.
ULONG ClientNodeCommand(ULONG command, const WCHAR* node_name) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  // A name already on the list can always be taken off it again.
  if (command == KELO_CMD_ENABLE_CLIENT_NODE && !IsClientName(node_name)) return KELO_BAD_CLIENT_NAME;
  KELO_CLIENT_NODE r{};
  if (!PutName(node_name, KELO_NODE_NAME_MAX, r.NodeName, KELO_NODE_NAME_CHARS)) return KELO_BAD_CLIENT_NAME;
  InitHeader(&r.Header, command);
  return SendServer(&r, sizeof r, sizeof r);
}

}  // namespace

// A nonzero low byte in `drive_letter` wins over `disk_number`: ('G', 5) starts the disk that
// holds G:, whatever its number. The fourth parameter is accepted and ignored. The disk is
// dismounted before the start command goes out.
ULONG KeloStartService(ULONG drive_letter, ULONG disk_number, const WCHAR* service_name, ULONG, ULONG flags) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if ((drive_letter & 0xFF) != 0 && !LetterToDisk(drive_letter, &disk_number)) return KELO_LETTER_NOT_ON_DISK;
  // The name is checked before the disk is touched, so that a refused call changes nothing. A control
  // character would reach every listing and terminal that shows the disk, whoever asked for it.
  KELO_SERVICE_REQUEST r{};
  // This must come before the loop below, which reads through `service_name`: PutName has refused
  // NULL by then.
  if (!PutName(service_name, KELO_SERVICE_NAME_MAX, r.ServiceName, KELO_NAME_CHARS)) return KELO_BAD_SERVICE_NAME;
  for (const WCHAR* c = service_name; *c; ++c) {
    // Refuses 0x00 to 0x1F and 0x7F to 0x9F. Blanks and letters such as U+00C9 remain allowed in a
    // service name.
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return KELO_BAD_SERVICE_NAME;
  }
  DismountServedDisk(disk_number);
  InitHeader(&r.Header, KELO_CMD_START_SERVICE);
  r.DiskNumber = disk_number;
  r.Flags = flags & (KELO_SERVICE_CLUSTER | KELO_SERVICE_STANDBY);
  return SendServer(&r, sizeof r, sizeof r);
}

// Stops by name when one is given, otherwise by disk number. Only the stop by number dismounts the
// disk first.
ULONG KeloStopService(ULONG disk_number, const WCHAR* service_name, ULONG flags) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  // From the caller, this flag says that `disk_number` holds a drive letter. Towards the driver,
  // it is set below to say that the disk number selects the service, so it is left out of the
  // flags copied from the caller.
  if ((flags & KELO_SERVICE_BY_DISK) && !LetterToDisk(disk_number, &disk_number)) return KELO_LETTER_NOT_ON_DISK;
  KELO_SERVICE_REQUEST r{};
  ULONG sent_flags = flags & (KELO_SERVICE_CLUSTER | KELO_SERVICE_STANDBY);
  if (service_name != nullptr) {
    if (!PutName(service_name, KELO_SERVICE_NAME_MAX, r.ServiceName, KELO_NAME_CHARS)) {
      return KELO_BAD_SERVICE_NAME;
    }
  } else {
    DismountServedDisk(disk_number);
    sent_flags |= KELO_SERVICE_BY_DISK;
  }
  InitHeader(&r.Header, KELO_CMD_STOP_SERVICE);
  r.DiskNumber = disk_number;
  r.Flags = sent_flags;
  return SendServer(&r, sizeof r, sizeof r);
}

ULONG KeloGetPartitionCount(ULONG disk_number, ULONG* count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (count == nullptr) return kInvalidParameter;
  KELO_PARTITION_COUNT r{};
  InitHeader(&r.Header, KELO_CMD_GET_PARTITION_COUNT);
  r.DiskNumber = disk_number;
  ULONG status = SendServer(&r, sizeof r, sizeof r);
  // The output is written on success only, so a caller's variable keeps its value when the driver
  // refuses.
  if (status == 0) *count = r.PartitionCount;
  return status;
}

// Needs room for partition numbers as well as entries, since a letter is stored at the index of
// its partition. Numbers and flags come from the driver, letters from the local drive letter
// table.
ULONG KeloGetPartitionStatus(ULONG disk_number, _PART_INFO* table, ULONG room, ULONG* count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (table == nullptr || count == nullptr) return kInvalidParameter;
  if (room == 0) return kZeroRoom;
  RequestBuffer request;
  ULONG status = PartitionStatus(disk_number, room, &request);
  if (status != 0) return status;
  auto* r = reinterpret_cast<KELO_PARTITION_STATUS*>(request.get());
  // EntryCount comes from the driver and is capped at the room, the size of both the reply buffer
  // and the caller's table.
  ULONG n = std::min(r->EntryCount, room);
  for (ULONG i = 0; i < n; ++i) {
    table[i].PartitionNumber = r->Entries[i].PartitionNumber;
    table[i].Flags = r->Entries[i].Flags & kPartitionFlagsCopied;
  }
  // Letters are cleared in the whole table, also behind the last reported entry. With four
  // partitions and room 5, entry 4 has its letter set to 0 and its other fields left as they were.
  for (ULONG i = 0; i < room; ++i) table[i].DriveLetter = 0;
  for (int letter = 0; letter < 26; ++letter) {
    ULONG disk = 0, partition = 0;
    // If several letters point to one partition, the last in the alphabet is kept, as the record
    // holds a single letter.
    if (driveletters::LetterTarget(letter, &disk, &partition) && disk == disk_number && partition < room) {
      table[partition].DriveLetter = ULONG(u'A' + letter);
    }
  }
  *count = r->EntryCount;
  return 0;
}

ULONG KeloGetDiskCount(ULONG* disk_count, ULONG* configured_count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (disk_count == nullptr || configured_count == nullptr) return kInvalidParameter;
  KELO_DISK_COUNT r{};
  InitHeader(&r.Header, KELO_CMD_GET_DISK_COUNT);
  ULONG status = SendServer(&r, sizeof r, sizeof r);
  if (status == 0) {
    *disk_count = r.DiskCount;
    *configured_count = r.ConfiguredCount;
  }
  return status;
}

ULONG KeloGetDiskStatus(_DISK_INFO* table, ULONG room, ULONG* count, ULONG* change_id, ULONG flags) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (table == nullptr || count == nullptr || change_id == nullptr) return kInvalidParameter;
  if (room == 0) return kZeroRoom;
  ULONG length = 0;
  // A room whose byte size does not fit, such as 0x7FFFFFFF entries, yields no buffer.
  RequestBuffer request = AllocateRequest(offsetof(KELO_DISK_STATUS, Entries), sizeof(KELO_DISK_ENTRY), room, &length);
  if (!request) return kNoMemory;
  auto* r = reinterpret_cast<KELO_DISK_STATUS*>(request.get());
  InitHeader(&r->Header, KELO_CMD_GET_DISK_STATUS);
  r->Room = room;
  r->Flags = flags & (KELO_STATUS_DISKS_ONLY | KELO_STATUS_CONFIGURED_ONLY);
  ULONG status = SendServer(r, length, length);
  if (status != 0) return status;
  ULONG n = std::min(r->EntryCount, room);
  // Only reported entries are converted. Table entries behind them keep the caller's bytes.
  for (ULONG i = 0; i < n; ++i) ToDiskInfo(r->Entries[i], &table[i]);
  *count = r->EntryCount;
  *change_id = r->ChangeId;
  return 0;
}

ULONG KeloGetServiceStatus(const WCHAR* service_name, _DISK_INFO* info, ULONG* change_id, ULONG flags) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_SERVICE_STATUS r{};
  if (!PutName(service_name, KELO_SERVICE_NAME_MAX, r.ServiceName, KELO_NAME_CHARS)) return KELO_BAD_SERVICE_NAME;
  if (info == nullptr || change_id == nullptr) return kInvalidParameter;
  InitHeader(&r.Header, KELO_CMD_GET_SERVICE_STATUS);
  r.Flags = flags & KELO_LOOKUP_CLUSTER;
  // Sends only the part before Entry but offers room for the whole record, because the driver
  // fills Entry in its reply.
  ULONG status = SendServer(&r, offsetof(KELO_SERVICE_STATUS, Entry), sizeof r);
  if (status != 0) return status;
  ToDiskInfo(r.Entry, info);
  *change_id = r.ChangeId;
  return 0;
}

ULONG KeloSetClusterName(const WCHAR* name) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_CLUSTER_NAME r{};
  if (!PutName(name, KELO_CLUSTER_NAME_MAX, r.ClusterName, KELO_NAME_CHARS)) return KELO_BAD_CLUSTER_NAME;
  InitHeader(&r.Header, KELO_CMD_SET_CLUSTER_NAME);
  return SendServer(&r, sizeof r, sizeof r);
}

ULONG KeloGetClusterName(WCHAR* buffer) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (buffer == nullptr) return kInvalidParameter;
  KELO_CLUSTER_NAME r{};
  InitHeader(&r.Header, KELO_CMD_GET_CLUSTER_NAME);
  ULONG status = SendServer(&r, sizeof r, sizeof r);
  if (status != 0) return status;
  // The caller's buffer must hold KELO_CLUSTER_NAME_MAX + 1 characters. A name of the full length
  // leaves no terminator of its own, so the next line always writes one.
  CopyName(r.ClusterName, KELO_NAME_CHARS, buffer, KELO_CLUSTER_NAME_MAX);
  buffer[KELO_CLUSTER_NAME_MAX] = 0;
  return 0;
}

ULONG KeloWaitForChangeNotification(ULONG change_id) { return KeloWaitForChangeNotificationEx(change_id, nullptr); }

// Stays in the driver until its change id differs from `change_id`, so a stale id returns at once.
// Signalling `cancel` ends this wait alone with ERROR_OPERATION_ABORTED; with NULL the caller has
// no way to give up.
ULONG KeloWaitForChangeNotificationEx(ULONG change_id, HANDLE cancel) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_WAIT_FOR_CHANGE r{};
  InitHeader(&r.Header, KELO_CMD_WAIT_FOR_CHANGE);
  r.ChangeId = change_id;
  ULONG reply = 0;
  // The one command here that does not go through SendServer, since it needs the cancel handle.
  // ValidateMessage then checks the reply in a separate step.
  ULONG status = SendCommandUntil(kKeloServerDevice, &r, sizeof r, &r, sizeof r, &reply, cancel);
  return ValidateMessage(status, &r, reply);
}

// Moves the driver's change id on by one, which releases the pending waits.
ULONG KeloCompleteChangeNotification() {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_API_HEADER r{};
  InitHeader(&r, KELO_CMD_UPDATE_CHANGE_ID);
  return SendServer(&r, sizeof r, sizeof r);
}

ULONG KeloEnableClientNode(const WCHAR* node_name) {
  return ClientNodeCommand(KELO_CMD_ENABLE_CLIENT_NODE, node_name);
}

ULONG KeloDisableClientNode(const WCHAR* node_name) {
  return ClientNodeCommand(KELO_CMD_DISABLE_CLIENT_NODE, node_name);
}

ULONG KeloGetEnabledClientCount(ULONG* count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (count == nullptr) return kInvalidParameter;
  KELO_CLIENT_COUNT r{};
  InitHeader(&r.Header, KELO_CMD_GET_CLIENT_COUNT);
  ULONG status = SendServer(&r, sizeof r, sizeof r);
  if (status == 0) *count = r.Count;
  return status;
}

ULONG KeloListEnabledClientNodes(_CLIENT_INFO* table, ULONG room, ULONG* count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (table == nullptr || count == nullptr) return kInvalidParameter;
  if (room == 0) return kZeroRoom;
  ULONG length = 0;
  RequestBuffer request = AllocateRequest(offsetof(KELO_CLIENT_LIST, Names), sizeof(WCHAR) * KELO_NODE_NAME_CHARS,
                                          room, &length);
  if (!request) return kNoMemory;
  auto* r = reinterpret_cast<KELO_CLIENT_LIST*>(request.get());
  InitHeader(&r->Header, KELO_CMD_LIST_ENABLED_CLIENTS);
  r->Room = room;
  ULONG status = SendServer(r, length, length);
  if (status != 0) return status;
  ULONG n = std::min(r->EntryCount, room);
  // A 16-character node name fills the record's field and has no terminator.
  for (ULONG i = 0; i < n; ++i) CopyName(r->Names[i], KELO_NODE_NAME_CHARS, table[i].NodeName, 16);
  *count = r->EntryCount;
  return 0;
}

ULONG GetStatus() {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  ULONG length = 0;
  RequestBuffer request =
      AllocateRequest(sizeof(KELO_PARTITION_STATUS), sizeof(KELO_PART_ENTRY), kStatusPartitionRoom, &length);
  if (!request) return kNoMemory;
  ULONG disks = 0, configured = 0;
  ULONG status = KeloGetDiskCount(&disks, &configured);
  if (status != 0) return status;
  std::printf("Found %u disks\n", disks);
  for (ULONG disk = 0; disk < disks; ++disk) {
    auto* r = reinterpret_cast<KELO_PARTITION_STATUS*>(request.get());
    // The previous disk's reply overwrote the request in this shared buffer, so it is cleared and
    // its header rebuilt for each disk.
    std::memset(r, 0, length);
    InitHeader(&r->Header, KELO_CMD_GET_PARTITION_STATUS);
    r->DiskNumber = disk;
    r->Room = kStatusPartitionRoom;
    status = SendServer(r, length, length);
    // The first disk that fails ends the listing, and its status becomes the result. What was
    // printed before it is still flushed.
    if (status != 0) break;
    std::printf("Disk %u: %u partitions\n", disk, r->EntryCount);
    ULONG n = std::min(r->EntryCount, kStatusPartitionRoom);
    for (ULONG i = 0; i < n; ++i) {
      const KELO_PART_ENTRY& e = r->Entries[i];
      std::printf("  Partition %u:", e.PartitionNumber);
      for (int letter = 0; letter < 26; ++letter) {
        ULONG d = 0, p = 0;
        // Unlike KeloGetPartitionStatus, which keeps one letter per partition, this prints every
        // letter that points to it.
        if (driveletters::LetterTarget(letter, &d, &p) && d == disk && p == e.PartitionNumber) {
          std::printf(" %c:", 'A' + letter);
        }
      }
      std::printf(" Flags: %08X", e.Flags);
      if (e.Flags != 0) {
        std::printf(" (");
        if (e.Flags & KELO_PART_ATTACHED) std::printf(" Attached ");
        if (e.Flags & KELO_PART_MOUNTED) std::printf(" Mounted ");
        std::printf(")");
      }
      std::printf("\n    Device Object: %08X", e.Reserved[1]);
      if (e.Reserved[0] != 0) std::printf(" (Attached Device: %08X)", e.Reserved[0]);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
  return status;
}
