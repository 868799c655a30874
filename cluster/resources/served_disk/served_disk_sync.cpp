// KeloSRes's driver side: statuses, DiskID forms, standby, the cluster name and the client list kept
// in step with the cluster, and the service's health.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "resources/served_disk/served_disk.h"
#include "kernel/diskio.h"
#include "kelo_api/keloapi.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/handles.h"

namespace kelosres {

// Carries the resource's settings over to the KELO driver and reads the driver's state back. Drive
// letters are checked and resolved to disk numbers through their device links, and a standby is
// entered and left by letter. The cluster name and the client list are compared with the driver's
// and changed where they differ. Functions that return a Win32 error first test for the driver
// statuses they accept, then pass the rest through MapKeloStatus. The health check puts a time
// limit on its query and judges the flags in the answer.
DWORD MapKeloStatus(ULONG status) {
  switch (status) {
    case 0: return 0;
    case 0x80000011: return 21;
    case 0xC0000001: return 1;
    case 0xC0000002: return 120;
    case 0xC000000D: case 0xE0010009: case 0xE001000B: return 87;
    case 0xC0000038: case 0xE0010001: case 0xE001000F: return 170;
    case 0xC000009A: return 1450;
    case 0xC000009D: return 1167;
    case 0xC00000C0: return 1200;
    case 0xC0000259: return 1395;
    case 0xE0010002: return 1314;
    case 0xE0010003: return 85;
    case 0xE0010004: case 0xE0010010: return 1060;
    case 0xE0010005: return 4319;
    case 0xE0010006: return 20;
    case 0xE0010007: return 15;
    case 0xE0010008: return 1210;
    case 0xE001000A: return 1213;
    case 0xE001000C: return 5;
    case 0xE001000D: return 1004;
    case 0xE001000E: return 1056;
    case 0xE0010011: return 1078;
    case 0xE0010012: return 122;
    // An unlisted status goes back unchanged. Since 0 is the one status that maps to 0, a failure
    // cannot turn into success here.
    default: return status;
  }
}

namespace {
// Drive letters are the 26 Latin letters.
bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c; }
}  // namespace

// Null is valid and means that no disk is set, so callers that need a letter must test for it
// separately. "F", "f" and "F:" pass; "", "FG" and "F:\" do not. The third character is read only
// after a colon, which keeps the reads within the string.
bool IsValidDiskID(const WCHAR* disk_id) {
  if (!disk_id) return true;
  if (!IsLetter(disk_id[0])) return false;
  return disk_id[1] == 0 || (disk_id[1] == u':' && disk_id[2] == 0);
}

// Gives 0 for null or malformed text, a value that LetterTarget refuses. The letter keeps its
// case.
WCHAR DiskIDToLetter(const WCHAR* disk_id) { return disk_id && IsValidDiskID(disk_id) ? disk_id[0] : 0; }

namespace {

// The disk number in a partition's device name, "\Device\Harddisk<disk>\Partition<partition>".
bool ParseDiskNumber(std::u16string path, ULONG* disk_number) {
  for (auto& c : path) c = Upper(c);
  // Reads at most ten digits into 64 bits, so the range check sees the true value: 4294967295
  // passes and 4294967296 fails. No digits at all is a failure too.
  auto number = [&](size_t* at, ULONG* out) {
    size_t start = *at;
    uint64_t v = 0;
    while (*at < path.size() && path[*at] >= u'0' && path[*at] <= u'9' && *at - start < 10) v = v * 10 + (path[(*at)++] - u'0');
    *out = ULONG(v);
    return *at > start && v <= 0xFFFFFFFFu;
  };
  constexpr std::u16string_view kDisk = u"\\DEVICE\\HARDDISK", kPartition = u"\\PARTITION";
  size_t at = kDisk.size();
  ULONG disk = 0, partition = 0;
  // For "\Device\Harddisk12\Partition3" the first number starts at 16 and leaves at on 18; the
  // partition text takes it to 28, where the 3 is read. The steps depend on this order because
  // each moves at for the next. The partition number must be present, but its value is not used.
  bool ok = path.compare(0, kDisk.size(), kDisk) == 0 && number(&at, &disk) &&
            path.compare(at, kPartition.size(), kPartition) == 0 && ((at += kPartition.size()), number(&at, &partition));
  if (ok) *disk_number = disk;
  return ok;
}

// What the drive letter is linked to ("\Device\Harddisk1\Partition0"); false when it is no link.
bool LetterTarget(WCHAR letter, std::u16string* target) {
  WCHAR name[3] = {letter, u':', 0};
  std::vector<WCHAR> text(1024, 0);
  // The buffer may receive several strings, each with its own terminator; the assignment below
  // takes the first, which is the link now in force.
  if (!letter || QueryDosDeviceW(name, text.data(), DWORD(text.size())) == 0) return false;
  *target = text.data();
  return true;
}

}  // namespace

bool GetDiskNumber(RESOURCE_HANDLE log, WCHAR letter, ULONG* disk_number) {
  const std::u16string name = {letter, u':'};
  std::u16string path;
  if (!LetterTarget(letter, &path)) {
    Log(log, LOG_ERROR, u"getDiskNumber: unable to QueryDosDevice '%1'.\n", name);
    return false;
  }
  if (!ParseDiskNumber(path, disk_number)) {
    for (auto& c : path) c = Upper(c);
    Log(log, LOG_ERROR, u"getDiskNumber: unable to parse device name '%1'.\n", path);
    return false;
  }
  return true;
}

void LeaveStandbyNobodyOwns() {
  std::vector<ULONG> claimed;
  // An unreadable cluster must end the sweep, because an empty list would make each standby look
  // unclaimed.
  if (!ServedDiskLetterDisks(nullptr, &claimed)) return;
  // A resource's letter that names no disk here may name one later: whose standby is whose cannot
  // be told now, and every standby stays.
  if (std::find(claimed.begin(), claimed.end(), kNoDisk) != claimed.end()) return;
  ULONG disks = 0, configured = 0;
  if (KeloGetDiskCount(&disks, &configured) || disks == 0) return;
  const ULONG room = disks + configured;
  std::vector<_DISK_INFO> table(room);
  ULONG count = 0, change = 0;
  if (KeloGetDiskStatus(table.data(), room, &count, &change, 0)) return;
  // The driver's count may differ from the room offered, so the table is cut to the entries that
  // were really filled.
  table.resize(std::min(count, room));
  // A disk of a service served outside the cluster waits on standby too until the driver starts its
  // service: that standby is the driver's own.
  std::vector<ULONG> served;
  for (const _DISK_INFO& d : table) {
    // Signatures are collected in a pass of their own, because the configured entry may come after
    // the standby entry of the same disk.
    if (d.Flags & KELO_DISK_CONFIGURED) served.push_back(d.Signature);
  }
  for (const _DISK_INFO& d : table) {
    if (d.State != KELO_STATE_STANDBY || (d.Flags & KELO_DISK_CONFIGURED) ||
        std::find(claimed.begin(), claimed.end(), d.DiskNumber) != claimed.end() ||
        std::find(served.begin(), served.end(), d.Signature) != served.end())
      continue;
    // The driver leaves standby by a drive letter of the disk: one it has, else a free one linked to it
    // for the call.
    WCHAR letter = 0, borrowed = 0;
    std::u16string target;
    // The search stops at the first letter whose link leads to this disk, so a letter is borrowed
    // only when the disk has none.
    for (WCHAR l = u'C'; l <= u'Z' && !letter; ++l) {
      ULONG disk = 0;
      if (LetterTarget(l, &target) && ParseDiskNumber(target, &disk) && disk == d.DiskNumber) letter = l;
    }
    const std::u16string device = u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(d.DiskNumber)) + u"\\Partition0";
    for (WCHAR l = u'Z'; l >= u'C' && !letter; --l) {
      const WCHAR name[3] = {l, u':', 0};
      // A letter counts as free when it has no link. The search runs down from Z, and letter and
      // borrowed are set together so that the link is removed afterwards.
      if (!LetterTarget(l, &target) && DefineDosDeviceW(DDD_RAW_TARGET_PATH, name, device.c_str())) letter = borrowed = l;
    }
    // Without a letter the driver is not called; ERROR_NOT_READY takes the place of its status so
    // that the failure is logged below.
    ULONG status = letter ? KeloStopService(letter, nullptr, 4) : ULONG(ERROR_NOT_READY);
    if (borrowed) {
      const WCHAR name[3] = {borrowed, u':', 0};
      // The borrowed link must last until the driver call has returned. The exact match removes
      // just the definition made above and not another one for the same letter.
      DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name, device.c_str());
    }
    if (status == 0)
      Log(nullptr, LOG_INFORMATION,
          u"Disk No. %1!u! was on standby for no served disk (one deleted or moved to another disk while this "
          u"node was down); it leaves standby.\n",
          d.DiskNumber);
    else
      Log(nullptr, LOG_ERROR, u"Disk No. %1!u! is on standby for no served disk; leaving standby failed, status = %2!08X!.\n",
          d.DiskNumber, status);
  }
}

// ---- standby ----

DWORD GetQuorumDiskSignature(ServedDiskResource* rec) {
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    Log(rec->handle, LOG_ERROR, u"Unable to open local cluster handle. Error: %1!u!.\n", GetLastError());
    return 0;
  }
  // Stays 0 on each failure below, so 0 means that the quorum disk is unknown. The signature is
  // reached in two steps: the "Quorum" key names a resource, and that resource's "Parameters" key
  // holds the signature.
  DWORD signature = 0;
  HKEY root = GetClusterKey(cluster, KEY_READ), resources = nullptr, quorum = nullptr, resource = nullptr,
       parameters = nullptr;
  LONG e = 0;
  WCHAR id[zhk::cluster::kMaxObjectNameRoom + 1] = {};
  // One character less than the buffer is offered, so the zeroed last character ends the string
  // even if the stored value has no terminator.
  DWORD type = 0, size = sizeof id - sizeof(WCHAR);
  if (!root) {
    Log(rec->handle, LOG_ERROR, u"Unable to get cluster key, status = %1!08X!.\n", GetLastError());
  } else if ((e = ClusterRegOpenKey(root, u"Resources", KEY_READ, &resources))) {
    Log(rec->handle, LOG_ERROR, u"Unable to open 'Resources' key for cluster, status = %1!08X!.\n", DWORD(e));
  } else if ((e = ClusterRegOpenKey(root, u"Quorum", KEY_READ, &quorum))) {
    Log(rec->handle, LOG_ERROR, u"Unable to open 'Quorum' key for cluster, status = %1!08X!.\n", DWORD(e));
  } else if ((e = ClusterRegQueryValue(quorum, u"Resource", &type, reinterpret_cast<BYTE*>(id), &size)) ||
             type != REG_SZ) {
    // When the read succeeds but the type is wrong, e is 0, so ERROR_INVALID_DATA is logged in its
    // place.
    Log(rec->handle, LOG_ERROR, u"Unable to query 'Resource' key for quorum key, status = %1!08X!.\n",
        DWORD(e ? e : ERROR_INVALID_DATA));
  } else if ((e = ClusterRegOpenKey(resources, id, KEY_READ, &resource))) {
    Log(rec->handle, LOG_ERROR, u"Unable to open key for quorum resource '%1', status = %2!08X!.\n",
        std::u16string(id), DWORD(e));
  } else if ((e = ClusterRegOpenKey(resource, u"Parameters", KEY_READ, &parameters))) {
    Log(rec->handle, LOG_ERROR, u"Unable to open 'Parameters' key for quorum resource, status = %1!08X!.\n", DWORD(e));
  } else {
    DWORD value = 0;
    size = sizeof value;
    if ((e = ClusterRegQueryValue(parameters, u"Signature", &type, reinterpret_cast<BYTE*>(&value), &size)) ||
        type != REG_DWORD || size != 4)
      Log(rec->handle, LOG_ERROR, u"Unable to get signature of Physical Disk resource, status = %1!08X!.\n",
          DWORD(e ? e : ERROR_INVALID_DATA));
    else
      signature = value;
  }
  // Each path ends here; keys that were never opened are still null and are skipped.
  for (HKEY k : {parameters, resource, quorum, resources, root}) {
    if (k) ClusterRegCloseKey(k);
  }
  CloseCluster(cluster);
  return signature;
}

// Returns 0 when the signature cannot be read and puts the reason in *error, which
// KeloSrvcEnterStandby uses to tell a disk that is not ready from other failures.
DWORD DiskSignatureOfLetter(ServedDiskResource* rec, WCHAR letter, DWORD* error) {
  std::u16string path = u"\\\\.\\";
  path += letter;
  // The path has the form "\\.\F:" with no backslash at the end, which opens the volume device and
  // not its root directory.
  path += u':';
  *error = 0;
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    Log(rec->handle, LOG_ERROR, u"Unable to open device %2, status = %1!08X!.\n", *error, path);
    return 0;
  }
  DWORD signature = 0;
  if ((*error = zhk::resources::ReadDiskSignature(device, 4104, &signature))) {
    signature = 0;
    Log(rec->handle, LOG_ERROR, u"Unable to get drive layout for disk %2!hs!, status = %1!08X!.\n", *error,
        zhk::ToUtf8(path));
  }
  CloseHandle(device);
  return signature;
}

// Puts the disk named in block on standby under the name in rec->params, so block may be a new
// setting that the record does not hold yet. The checks on the disk come before the driver is
// called.
DWORD KeloSrvcEnterStandby(ServedDiskResource* rec, const KeloSrvcParams* block) {
  WCHAR letter = DiskIDToLetter(block->DiskID);
  DWORD quorum = GetQuorumDiskSignature(rec);
  DWORD error = 0;
  DWORD disk = DiskSignatureOfLetter(rec, letter, &error);
  // ERROR_NOT_READY is the one failure that lets the call go on to the driver without a signature.
  // A signature of 0 with no error is refused too.
  if (disk == 0 && error != ERROR_NOT_READY) {
    Log(rec->handle, LOG_ERROR, u"Resource failed to enter standby as disk %1!c! is busy.\n", letter);
    return ERROR_NOT_READY;
  }
  // Both signatures can be 0 for unknown; without the first test two unknowns would match and the
  // disk would be refused as quorum.
  if (disk != 0 && disk == quorum) {
    Log(rec->handle, LOG_ERROR, u"Resource failed to enter standby as disk %1!c! is quorum.\n", letter);
    return ERROR_BUSY;
  }
  Log(rec->handle, LOG_INFORMATION, u"Resource %1 entering standby on disk %2!c!.\n", rec->params.Name, letter);
  ULONG status = KeloStartService(letter, 0, rec->params.Name, 0, 2);
  // 0xE0010003 is accepted as success. It must be tested before the mapping, which would turn it
  // into a nonzero error.
  if (status == 0 || status == 0xE0010003) return 0;
  Log(rec->handle, LOG_ERROR, u"KELOStartService (standby) failed on disk %1, status = %2!08X!.\n",
      std::u16string(1, letter), status);
  return MapKeloStatus(status);
}

// Does nothing when the record has no name, when the driver does not return the service, or when
// the service is not active. A failed stop is logged and the caller is not told.
void StopServiceLeftServing(ServedDiskResource* rec) {
  if (!rec->params.Name) return;
  _DISK_INFO info{};
  ULONG change = 0;
  if (KeloGetServiceStatus(rec->params.Name, &info, &change, KELO_LOOKUP_CLUSTER) != 0 ||
      !(info.Flags & KELO_DISK_ACTIVE))
    return;
  Log(rec->handle, LOG_WARNING,
      u"Service %1 is still served from an earlier resource monitor; it goes back to standby.\n", rec->params.Name);
  if (ULONG status = KeloStopService(0, rec->params.Name, 3))
    Log(rec->handle, LOG_ERROR, u"Unable to stop the service left served. Status %1!u!.\n", status);
}

// The letter comes from block, not from the record, so UpdateStandby can use this both to leave
// the old disk and to undo the new one. As on entering, one nonzero status, 0xE0010004, counts as
// success.
DWORD KeloSrvcLeaveStandby(ServedDiskResource* rec, const KeloSrvcParams* block) {
  WCHAR letter = DiskIDToLetter(block->DiskID);
  Log(rec->handle, LOG_INFORMATION, u"Resource %1 leaving standby on disk %2.\n", rec->params.Name,
      std::u16string(1, letter));
  ULONG status = KeloStopService(letter, nullptr, 4);
  if (status == 0 || status == 0xE0010004) return 0;
  Log(rec->handle, LOG_ERROR, u"KeloStopService (standby) failed on disk %1, status = %2!08X!.\n",
      std::u16string(1, letter), status);
  return MapKeloStatus(status);
}

// ---- the cluster name and the client list ----

DWORD SyncClusterName(ServedDiskResource* rec) {
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    DWORD e = GetLastError();
    Log(rec->handle, LOG_ERROR, u"Unable to open cluster handle. Error: %1!u!.\n", e);
    return e;
  }
  WCHAR name[25] = {};
  // There is room for 24 characters and a terminator; a longer cluster name makes the query fail,
  // and that error is returned.
  DWORD cch = 25;
  if (DWORD e = GetClusterInformation(cluster, name, &cch, nullptr)) {
    Log(rec->handle, LOG_ERROR, u"Unable to get cluster information. Error: %1!u!.\n", e);
    CloseCluster(cluster);
    return e;
  }
  if (!CloseCluster(cluster)) {
    DWORD e = GetLastError();
    Log(rec->handle, LOG_ERROR, u"Unable to close cluster handle. Error: %1!u!.\n", e);
    return e;
  }
  WCHAR driver[26] = {};
  ULONG status = KeloGetClusterName(driver);
  // Cuts the driver's name to 24 characters, the most that name can hold, and makes sure that it
  // is terminated before the comparison.
  driver[24] = 0;
  if (status == 0 && std::u16string_view(driver) == std::u16string_view(name)) {
    Log(rec->handle, LOG_INFORMATION, u"KELO cluster name matches Wolfpack name.\n");
    return 0;
  }
  // 0xE001000B is let through and handled like a name that differs: the cluster's name is set.
  if (status != 0 && status != 0xE001000B) {
    Log(rec->handle, LOG_ERROR, u"Unable get KELO cluster name. Status: %1!u!.\n", status);
    return MapKeloStatus(status);
  }
  Log(rec->handle, LOG_INFORMATION, u"Setting KELO cluster name to Wolfpack name = \"%1!ls!\".\n",
      std::u16string(name));
  if ((status = KeloSetClusterName(name))) {
    Log(rec->handle, LOG_ERROR, u"Unable to set KELO cluster name. Status: %1!u!.\n", status);
    return MapKeloStatus(status);
  }
  return 0;
}

namespace {

bool IsSpace(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// The driver's enabled clients against the list: each listed name not enabled is enabled, each
// enabled name not listed is disabled. Computer names compare without case (the driver keeps them
// upper-cased).
DWORD CompareClientLists(ServedDiskResource* rec, const std::vector<std::u16string>& listed, ULONG driver_count) {
  std::vector<std::u16string> enabled;
  if (driver_count) {
    std::vector<_CLIENT_INFO> slots(driver_count);
    ULONG entries = 0;
    if (ULONG s = KeloListEnabledClientNodes(slots.data(), driver_count, &entries)) return MapKeloStatus(s);
    // The driver may report more entries than the slots it was given, so the smaller number bounds
    // the reads.
    for (ULONG i = 0; i < std::min(entries, driver_count); ++i) {
      const WCHAR* n = slots[i].NodeName;
      size_t len = 0;
      while (len < 16 && n[len]) ++len;  // a name of 16 characters has no terminator
      enabled.emplace_back(n, len);
    }
  }
  std::vector<bool> matched(enabled.size(), false);
  for (const auto& name : listed) {
    bool found = false;
    for (size_t i = 0; i < enabled.size() && !found; ++i) {
      // Each enabled entry can be matched once. With PC1 and PC2 enabled and "pc2 pc3" listed, pc2
      // marks PC2, pc3 is enabled, and PC1 stays unmatched and is disabled in the second loop.
      if (!matched[i] && zhk::EqualNoCase(enabled[i], name)) matched[i] = found = true;
    }
    if (found) continue;
    Log(rec->handle, LOG_INFORMATION, u"Enabling client node \"%1!ls!\".\n", name);
    if (ULONG s = KeloEnableClientNode(name.c_str())) return MapKeloStatus(s);
  }
  for (size_t i = 0; i < enabled.size(); ++i) {
    if (matched[i]) continue;
    Log(rec->handle, LOG_INFORMATION, u"Disabling client node \"%1!ls!\".\n", enabled[i]);
    // The first driver error ends the work, and the changes made before it stay. A later run
    // compares against the driver's list as it is by then.
    if (ULONG s = KeloDisableClientNode(enabled[i].c_str())) return MapKeloStatus(s);
  }
  return 0;
}

}  // namespace

// Splits the list at white space and brings the driver in line with it. Null and empty text
// differ: with empty text no name is listed, so the enabled clients are disabled.
DWORD SyncClientList(ServedDiskResource* rec) {
  // No "ClientList" at all (nothing registered a client through the cluster yet): the driver's own
  // list stands, rather than every client being disabled and the disk closed to every client.
  if (!rec->params.ClientList) {
    Log(rec->handle, LOG_INFORMATION, u"No KELO client list in the cluster; the driver's list is kept.\n");
    return 0;
  }
  Log(rec->handle, LOG_INFORMATION, u"KELO client list = \"%1!ls!\".\n", rec->params.ClientList);
  std::vector<std::u16string> listed;
  DWORD result = 0;
  for (const WCHAR* p = rec->params.ClientList; *p;) {
    while (*p && IsSpace(*p)) ++p;
    // White space at the end of the text would otherwise add an empty name.
    if (!*p) break;
    const WCHAR* start = p;
    while (*p && !IsSpace(*p)) ++p;
    // A name may have 15 characters at most. One that is too long makes the whole list fail: the
    // comparison below is skipped, so no client is enabled or disabled from a list that is partly
    // bad.
    if (p - start >= 16) result = ERROR_INSUFFICIENT_BUFFER;
    listed.emplace_back(start, size_t(p - start));
  }
  ULONG count = 0;
  if (ULONG s = KeloGetEnabledClientCount(&count)) {
    Log(rec->handle, LOG_ERROR, u"Failed to get KELO client info count. Status: %1!u!.\n", s);
    return MapKeloStatus(s);
  }
  if (!result) result = CompareClientLists(rec, listed, count);
  if (result) Log(rec->handle, LOG_ERROR, u"Failed to check client name lists. Error: %1!u!.\n", result);
  return result;
}

// ---- health ----

bool CheckServiceStatus(ServedDiskResource* rec, DWORD* alive, ULONG* change_id) {
  // The driver is asked on a thread of the resource's own and waited for a bounded time: a kernel
  // host that stopped answering makes the query fail instead of holding the health check.
  struct Status {
    _DISK_INFO info;
    ULONG id;
  };
  Status answer{};
  const bool named = rec->params.Name != nullptr;
  std::u16string name = named ? rec->params.Name : u"";
  // The query captures copies of the name and of whether there was one, so it does not touch the
  // record if it runs on past the time limit. The flag keeps a null name distinct from an empty
  // one.
  std::function<ULONG(Status*)> query = [named, name](Status* out) {
    return KeloGetServiceStatus(named ? name.c_str() : nullptr, &out->info, &out->id, 1);
  };
  // On failure *alive and *change_id are left as they were, so the caller must not use them after
  // false.
  if (ULONG s = zhk::resources::BoundedHealthQuery(rec->health_query,
                                                   zhk::resources::g_health_query_bound_ms.load(), query, &answer)) {
    Log(rec->handle, LOG_ERROR, u"Unable to get disk status by name \"%2\". Status: %1!u!.\n", s,
        std::u16string(rec->params.Name ? rec->params.Name : u""));
    return false;
  }
  *change_id = answer.id;
  const _DISK_INFO& info = answer.info;
  constexpr ULONG kServing = 0x01 | 0x02 | 0x04 | 0x08 | 0x40;
  // The five bits add up to 0x4F and must all be set; others are ignored. 0xCF still counts as
  // alive, while 0x0F lacks 0x40 and does not.
  if ((info.Flags & kServing) == kServing) {
    *alive = 1;
  } else {
    *alive = 0;
    Log(rec->handle, LOG_ERROR, u"Incorrect export flags = %1!X!H for Disk No. %2!u!.\n", info.Flags, info.DiskNumber);
  }
  // True means that the driver answered; whether the service is well is told by *alive alone.
  return true;
}

}  // namespace kelosres
