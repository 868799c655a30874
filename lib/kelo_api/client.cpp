// The exports that command the client disk driver Kelo.
#include <cstring>

#include "kelo_api/kelo_api_internal.h"
#include "qlapi/driveletters.h"

using namespace kelo_api;

namespace {

// Masks the flags in both directions: the bits a caller sends and the bits a reply reports. Flags
// of 0xF go to the driver as 0x7.
constexpr ULONG kMountFlags = 0x7;
constexpr ULONG kStateConnected = 3;
// Connected too, as the driver sees the disk (it disconnects them as one that is): its logical disk
// reconnects, or gave up.
constexpr ULONG kStateReconnecting = 6;
constexpr ULONG kStateOffLine = 7;
constexpr ULONG kDismountKeepLetters = 0x1;
constexpr ULONG kDismountForce = 0x2;

// The record is both request and reply buffer, so after a call its fields may hold the driver's
// answer instead of what was sent.
ULONG SendClient(void* record, ULONG length, ULONG reply_room) {
  return Send(kKeloClientDevice, record, length, reply_room);
}

// Checks and puts the server and service names of a request.
ULONG PutNames(const WCHAR* server, const WCHAR* service, WCHAR* server_field, WCHAR* service_field) {
  // The server name is checked first, so when both names are bad the caller gets
  // KELO_BAD_CLUSTER_NAME.
  if (!PutName(server, KELO_CLUSTER_NAME_MAX, server_field, KELO_NAME_CHARS)) return KELO_BAD_CLUSTER_NAME;
  if (!PutName(service, KELO_SERVICE_NAME_MAX, service_field, KELO_NAME_CHARS)) return KELO_BAD_SERVICE_NAME;
  return 0;
}

// A state outside 1 to 8 is reported as 0: 6 stays 6, while 9 becomes 0.
ULONG ReportedState(ULONG state) { return state >= 1 && state <= 8 ? state : 0; }

// Command 104 for a request whose names are in place.
ULONG ServiceInfo(KELO_SERVICE_INFO* r) {
  InitHeader(&r->Header, KELO_CMD_GET_SERVICE_INFO);
  return SendClient(r, sizeof *r, sizeof *r);
}

}  // namespace

ULONG KeloClientMountService(const WCHAR* server, const WCHAR* service, const WCHAR*, ULONG flags,
                             ULONG* disk_number) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_MOUNT_SERVICE r{};
  ULONG status = PutNames(server, service, r.Server, r.Service);
  if (status != 0) return status;
  if (disk_number == nullptr) return kInvalidParameter;
  InitHeader(&r.Header, KELO_CMD_MOUNT_SERVICE);
  r.MountFlags = flags & kMountFlags;
  status = SendClient(&r, sizeof r, sizeof r);
  if (status != 0) return status;
  // Runs only once the driver has accepted the mount, because the disk number comes from its
  // reply.
  driveletters::AddDriveLetters(driveletters::kKeloApiBuild, r.DiskNumber);
  *disk_number = r.DiskNumber;
  return 0;
}

ULONG KeloClientDismountService(const WCHAR* server, const WCHAR* service, ULONG flags) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_SERVICE_FLAGS r{};
  ULONG status = PutNames(server, service, r.Server, r.Service);
  if (status != 0) return status;
  bool letters_removed = false;
  ULONG disk = 0;
  driveletters::LetterTable removed;
  // Every slot starts as kNoPartition, so the table has defined contents before DeleteDriveLetters
  // receives it.
  removed.fill(driveletters::kNoPartition);
  if (!(flags & kDismountKeepLetters)) {
    // Two requests feed this step: the first gives the state, the second the disk number and
    // partition count. The && order matters, since info is uninitialised until the first call
    // answers 0. If either call fails or the state is another one, letters and volumes are left
    // alone and the dismount is still sent.
    _CLIENT_DISK_INFO info;
    ULONG partitions = 0;
    // A disk whose server is out of reach goes as well: its letters go with it, else they would name
    // the gone disk's partitions and keep their letters from the next disk.
    if (KeloClientGetServiceInfo(server, service, &info) == 0 &&
        (info.State == kStateConnected || info.State == kStateReconnecting || info.State == kStateOffLine) &&
        KeloClientGetServiceConfig(server, service, &disk, &partitions) == 0) {
      // Keeps the removed letters in the table so that they can be put back if the driver refuses
      // the dismount below.
      driveletters::DeleteDriveLetters(driveletters::kKeloApiBuild, disk, &removed);
      letters_removed = true;
      driveletters::DismountClientDisk(driveletters::kKeloApiBuild, disk, partitions);
    }
  }
  InitHeader(&r.Header, KELO_CMD_DISMOUNT_SERVICE);
  // Only the force bit is translated for the driver; the keep-letters bit is handled entirely
  // here. Flags of 3 therefore send just KELO_DISMOUNT_FORCE.
  r.Flags = (flags & kDismountForce) ? KELO_DISMOUNT_FORCE : 0;
  status = SendClient(&r, sizeof r, sizeof r);
  // Without letters_removed, disk would still be 0 and the table empty, so there would be nothing
  // to restore.
  if (status != 0 && letters_removed) {
    driveletters::ReplaceDriveLetters(driveletters::kKeloApiBuild, disk, removed);
  }
  return status;
}

ULONG KeloClientSetServiceFlags(const WCHAR* server, const WCHAR* service, ULONG flags) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_SERVICE_FLAGS r{};
  ULONG status = PutNames(server, service, r.Server, r.Service);
  if (status != 0) return status;
  // The record type is the one the dismount uses; the command decides how its Flags are meant,
  // here as mount flags.
  InitHeader(&r.Header, KELO_CMD_SET_SERVICE);
  r.Flags = flags & kMountFlags;
  return SendClient(&r, sizeof r, sizeof r);
}

ULONG KeloClientGetServiceInfo(const WCHAR* server, const WCHAR* service, _CLIENT_DISK_INFO* info) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_SERVICE_INFO r;
  std::memset(&r, 0, sizeof r);
  ULONG status = PutNames(server, service, r.Server, r.Service);
  if (status != 0) return status;
  if (info == nullptr) return kInvalidParameter;
  // The record names the disk as it was sent, whatever the reply holds in those fields.
  _CLIENT_DISK_INFO names{};
  // Taken before the request goes out, because the reply lands in the same record. PutName has
  // already upper-cased the names, so the caller gets them in that form.
  CopyName(r.Server, KELO_NAME_CHARS, names.ClusterName, 24);
  CopyName(r.Service, KELO_NAME_CHARS, names.ServiceName, 24);
  status = ServiceInfo(&r);
  if (status != 0) return status;
  *info = names;
  info->DiskNumber = r.DiskNumber;
  info->State = ReportedState(r.State);
  info->Flags = r.MountFlags & kMountFlags;
  ULONG disks[26], partitions[26];
  driveletters::GetDriveLetters(disks, partitions);
  // If letter C names partition 1 of this disk and no other letter does, the map is 0x4 (bit 2).
  info->DriveMap = DriveMapOf(r.DiskNumber, disks, partitions);
  return 0;
}

ULONG KeloClientGetServiceConfig(const WCHAR* server, const WCHAR* service, ULONG* disk_number,
                                 ULONG* partition_count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  KELO_SERVICE_INFO r;
  std::memset(&r, 0, sizeof r);
  ULONG status = PutNames(server, service, r.Server, r.Service);
  if (status != 0) return status;
  if (disk_number == nullptr || partition_count == nullptr) return kInvalidParameter;
  status = ServiceInfo(&r);
  if (status != 0) return status;
  *disk_number = r.DiskNumber;
  *partition_count = r.PartitionCount;
  return 0;
}

ULONG KeloClientGetServiceCount(ULONG* count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (count == nullptr) return kInvalidParameter;
  KELO_SERVICE_COUNT r{};
  InitHeader(&r.Header, KELO_CMD_GET_SERVICE_COUNT);
  ULONG status = SendClient(&r, sizeof r, sizeof r);
  if (status == 0) *count = r.Count;
  return status;
}

ULONG KeloClientGetServiceList(_CLIENT_DISK_INFO* table, ULONG room, ULONG* count) {
  if (!IsAdministrator()) return KELO_NOT_ADMINISTRATOR;
  if (table == nullptr || count == nullptr) return kInvalidParameter;
  // The driver is not asked for a bare count with a room of 0; KeloClientGetServiceCount does
  // that.
  if (room == 0) return kZeroRoom;
  ULONG length = 0;
  RequestBuffer request =
      AllocateRequest(offsetof(KELO_SERVICE_LIST, Entries), sizeof(KELO_SERVICE_ENTRY), room, &length);
  // Also reached when room is so large that the request size does not fit, not only when memory
  // runs out.
  if (!request) return kNoMemory;
  auto* r = reinterpret_cast<KELO_SERVICE_LIST*>(request.get());
  InitHeader(&r->Header, KELO_CMD_GET_SERVICE_LIST);
  r->Room = room;
  // The full length, header part plus room entries, is both sent and offered for the reply.
  ULONG status = SendClient(r, length, length);
  if (status != 0) return status;
  ULONG disks[26], partitions[26];
  // Read once before the loop, so all entries are mapped against the same letter tables.
  driveletters::GetDriveLetters(disks, partitions);
  // Bounds the loop by the caller's table, while the count handed back is the reply's own. With
  // room 4 and an EntryCount of 6, four entries are filled and *count becomes 6, so a caller must
  // read no more than the smaller of *count and its room.
  ULONG n = std::min(r->EntryCount, room);
  for (ULONG i = 0; i < n; ++i) {
    const KELO_SERVICE_ENTRY& e = r->Entries[i];
    _CLIENT_DISK_INFO& out = table[i];
    std::memset(&out, 0, sizeof out);
    // Here the names come from the reply, unlike in KeloClientGetServiceInfo, as the request named
    // no disk.
    CopyName(e.Server, KELO_NAME_CHARS, out.ClusterName, 24);
    CopyName(e.Service, KELO_NAME_CHARS, out.ServiceName, 24);
    out.DiskNumber = e.DiskNumber;
    out.State = ReportedState(e.State);
    out.Flags = e.MountFlags & kMountFlags;
    out.DriveMap = DriveMapOf(e.DiskNumber, disks, partitions);
  }
  *count = r->EntryCount;
  return 0;
}
