// USE and DRIVES: the network disks a computer or cluster connects to, and its free drive letters. On
// a cluster each command works through the member sessions that run the network-disk client.
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "common/node_session.h"
#include "netdiskcmd/handler_support.h"
#include "netdiskcmd/netdiskcmd.h"

namespace zhk::netdiskcmd {
namespace {

// Lists, shows, makes and breaks network disk connections and lists free drive letters, for one
// computer or for a cluster. A command that takes a drive or path checks it first, then opens the
// connection, and then branches on whether the node is a cluster. The single-node branch works
// through the objects in the Connection; the cluster branches of the USE commands walk the members
// by index, and skip those that offer no object. Connecting asks the server, checks the letter,
// mounts and only then moves the disk to the letter. Results are status codes with 0 for success,
// and the texts come from the table by id.
constexpr ULONG kTextAlreadyMounted = 107;
constexpr ULONG kTextBadDrive = 115;
constexpr ULONG kTextBadName = 118;
constexpr ULONG kTextClientNotStarted = 124;
constexpr ULONG kTextNotRegisteredThere = 131;
constexpr ULONG kTextStillOnFirstLetter = 132;
constexpr ULONG kTextDriveInUse = 135;
constexpr ULONG kTextCannotDisconnect = 136;
constexpr ULONG kTextNoInformation = 139;
constexpr ULONG kTextDriveNotFound = 140;
constexpr ULONG kTextNetworkDisk = 514;
constexpr ULONG kTextDiskNumber = 516;
constexpr ULONG kTextClusterResource = 517;
constexpr ULONG kTextDrive = 524;
constexpr ULONG kTextYes = 526;
constexpr ULONG kTextNo = 527;
constexpr ULONG kTextNotServedByCluster = 535;
constexpr ULONG kTextConnectsOne = 600;
constexpr ULONG kTextUsedHeader = 601;
constexpr ULONG kTextUsedRow = 602;
constexpr ULONG kTextConnectsNone = 604;
constexpr ULONG kTextConnectsMany = 605;
constexpr ULONG kTextClusterConnectsOne = 607;
constexpr ULONG kTextClusterConnectsNone = 608;
constexpr ULONG kTextClusterConnectsMany = 609;
constexpr ULONG kTextFailedRow = 610;
constexpr ULONG kTextNoDriveList = 1051;
constexpr ULONG kTextDrivesFailed = 1053;
constexpr ULONG kTextFreeDrives = 1054;
constexpr ULONG kTextInternalMountError = 1056;
constexpr ULONG kTextNoResources = 1062;
constexpr ULONG kTextCannotBringOnline = 1063;
constexpr ULONG kTextNoSuchNetworkDisk = 1064;
constexpr ULONG kTextStatus = 1074;
constexpr ULONG kTextConnectedToDrive = 1075;
constexpr ULONG kTextNotOnAllMembers = 1076;
constexpr ULONG kTextNotFound = 1077;
constexpr ULONG kTextNotServedThere = 1082;
constexpr ULONG kTextNoServerAnswered = 1083;
constexpr ULONG kTextDriveNotConnected = 1084;
constexpr ULONG kTextPathNotConnected = 1085;
constexpr ULONG kTextConnectedAsDisk = 1078;

// A bit in the configuration mask, tested with &. The state and status values after it are
// compared whole.
constexpr ULONG kClientDriver = 0x1;
constexpr ULONG kStateFailed = 1;
constexpr ULONG kStateDisconnected = 5;
constexpr ULONG kStateOffline = 7;
constexpr ULONG kStateOnlineDisconnected = 8;
constexpr ULONG kStatusNoSuchDisk = 6;
constexpr ULONG kStatusSessionNetworkFailure = 0xE0000010;
// How the client driver refuses a mount: not a registered client of the server, and a disk that
// another computer has mounted.
constexpr ULONG kStatusNotRegistered = 0xC0000259;
constexpr ULONG kStatusMountedElsewhere = 0x80000011;

// What the server's own management service says of a disk, asked before a mount.
enum class ServerAnswer { kServes, kServesNot, kNoAnswer };

// The server answers at once for a disk it does not serve, where the mount would look for it for
// the whole locate time-out. No answer: the server's management cannot be reached by this user, or
// the name is a cluster's, whose disk may be on another member.
ServerAnswer AskServer(const std::u16string& server, const std::u16string& disk) {
  MemberSession s(server.c_str(), nullptr);
  if (!s.Valid() || !s.connected || s.clusterMember) return ServerAnswer::kNoAnswer;
  _DISK_INFO info{};
  bool found = false;
  ULONG status = QueryServed(s.disks, disk.c_str(), &info, &found);
  // Only this status counts as a definite no, and it makes Connect stop before mounting. Other
  // failures, and a success that found nothing, become kNoAnswer, so the mount is still tried.
  if (status == kStatusNoSuchService) return ServerAnswer::kServesNot;
  return status == 0 && found ? ServerAnswer::kServes : ServerAnswer::kNoAnswer;
}

// Turns a connection state into a text id. State 7 has no case of its own: it falls to the
// default, 1072 "Offline", as does a value not known here. State 8 gives 1073 "Online
// (Disconnected)".
ULONG StateText(ULONG state) {
  switch (state) {
    case 1: return 1079;
    case 2: return 1067;
    case 3: return 1068;
    case 4: return 1069;
    case 5: return 1070;
    case 6: return 1071;
    case 8: return 1073;
    default: return 1072;
  }
}

// States 5 and 8 are left out of the connection list. PrintConnections uses this test both to
// count and to skip, which keeps the number in the heading equal to the rows below it.
bool Listed(const _CLIENT_DISK_INFO& r) { return r.State != kStateDisconnected && r.State != kStateOnlineDisconnected; }

// The ClusterName field holds the server half of \\server\disk even when the list is for a single
// computer; ServiceName holds the disk half.
std::u16string ServerOf(const _CLIENT_DISK_INFO& r) { return Field(r.ClusterName, 24); }
std::u16string DiskOf(const _CLIENT_DISK_INFO& r) { return Field(r.ServiceName, 24); }

// "E:,F:"
std::u16string DriveList(ULONG mask) {
  // Bit 0 stands for A, so 0x30 has bits 4 and 5 set and gives "E:,F:". An empty mask gives an
  // empty string.
  std::u16string out;
  for (WCHAR letter : DriveLettersFromMask(mask)) {
    if (!out.empty()) out += u',';
    out += letter;
    out += u':';
  }
  return out;
}

// False has two meanings, told apart by *status: nonzero when the query itself failed, 0 when it
// worked but the driver bit is not set. ListConnections relies on this to pick its return code.
bool HasClientDriver(IDiskServicesMgr* disks, ULONG* status) {
  ULONG configuration = 0, rc = 0;
  HRESULT hr = disks->MDCGetConfiguration(&configuration, &rc);
  *status = StatusOf(hr, rc);
  return *status == 0 && (configuration & kClientDriver) != 0;
}

// The connections configured on one node.
ULONG ClientRecords(IDiskServicesMgr* disks, std::vector<_CLIENT_DISK_INFO>* out) {
  out->clear();
  ULONG count = 0, rc = 0;
  HRESULT hr = disks->MDCGetServiceCount(&count, &rc);
  if (ULONG status = StatusOf(hr, rc); status != 0) return status;
  if (count == 0) return 0;
  // The count comes from the other side of the call, so it is bounded before it sizes the buffer.
  // ListConnections turns this code into the out-of-memory report.
  if (count > kMaxRecords) return ULONG(E_OUTOFMEMORY);
  out->resize(count);
  ULONG filled = 0;
  // Reset so that a value left by the count call cannot be taken for the result of the list call.
  rc = 0;
  hr = disks->MDCGetServiceList(out->data(), count, &filled, &rc);
  if (ULONG status = StatusOf(hr, rc); status != 0) {
    // The vector already holds zeroed records at this point; without clearing, a caller that
    // ignored the status would see them as connections.
    out->clear();
    return status;
  }
  // The number of connections can change between the two calls. If 5 were counted and 3 filled,
  // the two zeroed records at the end are cut off; the min keeps a larger `filled` from adding
  // blank ones.
  out->resize(std::min(filled, count));
  return 0;
}

// Returns 0 for a disk without a letter, for an unknown number and for a failed read alike.
// MountOn treats them all as a disk that has no letter.
ULONG FindDriveMapByDiskNumber(IDiskServicesMgr* disks, ULONG number) {
  std::vector<_CLIENT_DISK_INFO> records;
  if (ClientRecords(disks, &records) != 0) return 0;
  for (const auto& r : records) {
    if (r.DiskNumber == number) return r.DriveMap;
  }
  return 0;
}

bool FindClientDiskByDrive(IDiskServicesMgr* disks, WCHAR letter, std::u16string* server, std::u16string* disk) {
  std::vector<_CLIENT_DISK_INFO> records;
  if (ClientRecords(disks, &records) != 0) return false;
  for (const auto& r : records) {
    // The letter must be an upper-case A to Z, since it becomes a shift count: E is 4, which tests
    // 0x10. A lower-case letter would shift past the mask.
    if (r.DriveMap & (1u << (letter - u'A'))) {
      *server = ServerOf(r);
      *disk = DiskOf(r);
      return true;
    }
  }
  return false;
}

// What the user named: a drive letter, or a network disk's server and name.
struct Target {
  // 0 means that the user gave a path, and then the two names are filled. With a letter set they
  // stay empty until a lookup resolves them.
  WCHAR letter = 0;
  std::u16string server, disk;
};

// What a lookup on one node found. Check `found` before using the letters, number or state: the
// names may be filled from the target although nothing was found. `letters` is a drive mask, not
// text.
struct ClientDisk {
  bool found = false;
  std::u16string server, disk;
  ULONG letters = 0, number = 0, state = 0;
};

// The connection `t` names on `disks`. The failure of the information call, else 0 (found or not).
ULONG GetClientDiskInfo(IDiskServicesMgr* disks, const Target& t, ClientDisk* out) {
  *out = ClientDisk{};
  out->server = t.server;
  out->disk = t.disk;
  // A letter that maps to no connection is not an error: the result is 0 with `found` still false,
  // so callers have to test both.
  if (t.letter && !FindClientDiskByDrive(disks, t.letter, &out->server, &out->disk)) return 0;
  if (out->server.empty() || out->disk.empty()) return kStatusGeneralFailure;
  _CLIENT_DISK_INFO info{};
  ULONG rc = 0;
  HRESULT hr = disks->MDCGetServiceInfo(out->server.c_str(), out->disk.c_str(), &info, &rc);
  if (ULONG status = StatusOf(hr, rc); status != 0) return status;
  out->found = true;
  out->letters = info.DriveMap;
  out->number = info.DiskNumber;
  out->state = info.State;
  return 0;
}

// Expects a disk with `found` set. A null `member` leaves out the owner line, as for a single
// computer, where there is no owning member to name.
void ShowClientDisk(const ClientDisk& d, bool cluster, const WCHAR* member) {
  PrintMessage(kTextNetworkDisk, {PathOf(d.server, d.disk)});
  PrintMessage(kTextStatus, {cli::LoadText(StateText(d.state))});
  PrintMessage(kTextDiskNumber, {d.number});
  PrintMessage(kTextDrive, {DriveList(d.letters)});
  PrintMessage(kTextClusterResource, {cli::LoadText(cluster ? kTextYes : kTextNo)});
  if (member) PrintMessage(kTextOwner, {member});
}

// Takes the records by value because it sorts them; the callers move theirs in.
void PrintConnections(std::vector<_CLIENT_DISK_INFO> records, bool cluster) {
  std::size_t shown = std::count_if(records.begin(), records.end(), Listed);
  if (shown == 0) {
    PrintMessage(cluster ? kTextClusterConnectsNone : kTextConnectsNone, {});
    return;
  }
  ULONG one = cluster ? kTextClusterConnectsOne : kTextConnectsOne;
  ULONG many = cluster ? kTextClusterConnectsMany : kTextConnectsMany;
  // The heading has separate texts for one and for many. The cast gives the 32-bit value that %d
  // stands for, where std::size_t may be wider.
  PrintMessage(shown == 1 ? one : many, {ULONG(shown)});
  PrintText(kTextUsedHeader);
  // Orders by server, then by disk, ignoring case. The sort is stable, so the same path reported
  // by two members keeps the member order, and both rows are printed.
  std::stable_sort(records.begin(), records.end(), [](const _CLIENT_DISK_INFO& a, const _CLIENT_DISK_INFO& b) {
    int by_server = CompareNoCase(ServerOf(a), ServerOf(b));
    return by_server != 0 ? by_server < 0 : CompareNoCase(DiskOf(a), DiskOf(b)) < 0;
  });
  for (const auto& r : records) {
    if (!Listed(r)) continue;
    std::u16string path = PathOf(ServerOf(r), DiskOf(r));
    const WCHAR* state = cli::LoadText(StateText(r.State));
    // These rows show only path and status, since kNoDiskNumber is a marker and must not be
    // printed as a disk number. Offline cluster resources come this way.
    if (r.State == kStateFailed || r.DiskNumber == kNoDiskNumber) {
      PrintMessage(kTextFailedRow, {path, state});
    } else {
      PrintMessage(kTextUsedRow, {path, state, r.DiskNumber, DriveLettersFromMask(r.DriveMap)});
    }
  }
}

// Merges two sources: the records of each member that has the client driver, and the cluster
// resources that are not online and so may be in no member's records.
ULONG ListConnectionsOnCluster() {
  std::vector<_CLIENT_DISK_INFO> all;
  bool any_client = false;
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDiskServicesMgr* disks = MemberDisks(i);
    ULONG status = 0;
    if (!disks || !HasClientDriver(disks, &status)) continue;
    // Set before the records are read: a member that has the driver but whose records cannot be
    // read adds no rows, yet the command does not claim that the client is not started.
    any_client = true;
    std::vector<_CLIENT_DISK_INFO> records;
    if (ClientRecords(disks, &records) == 0) all.insert(all.end(), records.begin(), records.end());
  }
  if (!any_client) {
    PrintMessage(kTextClientNotStarted, {kStatusNoDriver});
    return kStatusNoDriver;
  }
  for (const auto& res : ClusterResources(kConnectedDiskType)) {
    std::u16string name = Field(res.ResourceName, 129);
    // Online resources are left to the members' records, where they come with disk number and
    // letters; adding them here could list them twice.
    if (name.empty() || res.State == kResourceOnline) continue;
    _CLIENT_DISK_INFO r{};
    std::u16string server, disk;
    // A resource name that is not of the form \\server\disk is still listed, with the whole name
    // as the disk and an empty server.
    if (!ParseNetDiskPath(name.c_str(), &server, &disk)) disk = name;
    PutField(r.ClusterName, std::size(r.ClusterName), server);
    PutField(r.ServiceName, std::size(r.ServiceName), disk);
    r.DiskNumber = kNoDiskNumber;
    r.State = kStateOffline;
    all.push_back(r);
  }
  PrintConnections(std::move(all), true);
  return 0;
}

// The mount's failure text, with the status. `answer`: what the server said of the disk beforehand.
void ReportMountFailure(ULONG status, const std::u16string& server, const std::u16string& disk,
                        ServerAnswer answer) {
  switch (status) {
    case 5:
    case 85:
    case 0xC0000038:
    case kStatusMountedElsewhere: PrintMessage(kTextAlreadyMounted, {status, server, disk}); break;
    case 15: PrintMessage(kTextInternalMountError, {status}); break;
    case 59:
    // The server is passed twice because the text names it again in its second sentence.
    case kStatusNotRegistered: PrintMessage(kTextNotRegisteredThere, {status, server, disk, server}); break;
    case 1450: PrintMessage(kTextNoResources, {status}); break;
    case kStatusSessionNetworkFailure:
      // A server that confirmed the disk gets the plain not-found text; only a silent one gets the
      // text that says it may not exist. kServesNot does not get here, because Connect returns
      // before mounting.
      if (answer == ServerAnswer::kNoAnswer) {
        PrintMessage(kTextNoServerAnswered, {status, server, disk, server});
      } else {
        PrintMessage(kTextNotFound, {status, server, disk});
      }
      break;
    default:
      // A status without a text of its own also gets the system's description, so that the user
      // sees more than a number.
      PrintMessage(kTextCannotBringOnline, {status, server, disk});
      PrintSystemError(status);
      break;
  }
}

// After a mount with a letter asked for: the disk ends on `wanted`, or the command says why not. The
// disk is on `current` (0 for none) now.
ULONG MoveToRequestedLetter(IDurivivozu* vyr, IDiskServicesMgr* disks, WCHAR wanted, WCHAR current,
                            const std::u16string& server, const std::u16string& disk) {
  const std::u16string wanted_drive = std::u16string(1, wanted) + u":";
  if (current == wanted) {
    PrintMessage(kTextConnectedToDrive, {server, disk, ULONG(wanted)});
    return 0;
  }
  const std::u16string current_drive = current ? std::u16string(1, current) + u":" : u"";
  ULONG status = kStatusLetterNotFree;  // a disk without a letter cannot be given one here
  IDurivivozu2* vyr2 = nullptr;
  void* p = nullptr;
  // QueryInterface adds a reference on success, which the single Release after the remap gives
  // back. When the interface is missing there is nothing to release.
  if (SUCCEEDED(vyr->QueryInterface(IID_IDurivivozu2, &p)) && p) vyr2 = static_cast<IDurivivozu2*>(p);
  // Without this interface the letter cannot be changed. The disk stays connected where it is, and
  // the text names both the letter asked for and the current one.
  if (!vyr2) {
    status = ULONG(E_NOINTERFACE);
    PrintMessage(kTextStillOnFirstLetter, {status, wanted_drive, current_drive, server, disk});
    return status;
  }
  // With no current letter the remap is skipped and `status` keeps kStatusLetterNotFree, which
  // leads to the disconnect below.
  if (current) {
    ULONG rc = 0;
    HRESULT hr = vyr2->MVyrRemapDrive(wanted_drive.c_str(), current_drive.c_str(), 0, &rc);
    status = StatusOf(hr, rc);
  }
  vyr2->Release();
  if (status == 0) {
    PrintMessage(kTextConnectedToDrive, {server, disk, ULONG(wanted)});
    return 0;
  }
  // Not on the letter asked for: the disk is disconnected again rather than left on another one.
  ULONG rc = 0;
  HRESULT hr = disks->MDCDismountService(server.c_str(), disk.c_str(), 0, &rc);
  ULONG dismounted = StatusOf(hr, rc);
  if (dismounted == 0) {
    // Reports why the letter could not be had, not the result of the disconnect, which succeeded.
    PrintMessage(kTextDriveInUse, {status, wanted_drive, server, disk});
    return status;
  }
  // The disconnect failed too, so the disk is still mounted. Its status replaces the earlier one,
  // and the text says where the disk is now.
  PrintMessage(kTextStillOnFirstLetter, {dismounted, wanted_drive, current_drive, server, disk});
  return dismounted;
}

// Mounts \\server\disk on `disks` and puts it where the user asked. `cluster`: the mount does not
// answer the disk number, which is read back.
ULONG MountOn(IDurivivozu* vyr, IDiskServicesMgr* disks, bool cluster, WCHAR letter, const std::u16string& server,
              const std::u16string& disk, ULONG* mount_status) {
  // Two results go back. A nonzero *mount_status means nothing was mounted and nothing printed, so
  // the caller reports it. If the mount worked but the letter did not, *mount_status is 0, the
  // return value is nonzero and the message is already out.
  ULONG number = 0, rc = 0;
  HRESULT hr = disks->MDCMountService(server.c_str(), disk.c_str(), nullptr, 0, &number, &rc);
  *mount_status = StatusOf(hr, rc);
  if (*mount_status != 0) return *mount_status;
  ULONG letters = 0;
  if (cluster) {
    _CLIENT_DISK_INFO info{};
    rc = 0;
    hr = disks->MDCGetServiceInfo(server.c_str(), disk.c_str(), &info, &rc);
    // A failed read-back does not undo the mount: `letters` stays 0, and the disk is handled as
    // one without a letter.
    if (StatusOf(hr, rc) == 0) {
      number = info.DiskNumber;
      letters = info.DriveMap;
    }
  } else {
    letters = FindDriveMapByDiskNumber(disks, number);
  }
  std::u16string on = DriveLettersFromMask(letters);
  // Only the first letter listed counts as the current one; 0 means none.
  WCHAR current = on.empty() ? 0 : on[0];
  if (letter) return MoveToRequestedLetter(vyr, disks, letter, current, server, disk);
  if (current) {
    PrintMessage(kTextConnectedToDrive, {server, disk, ULONG(current)});
  } else {
    PrintMessage(kTextConnectedAsDisk, {server, disk, number});
  }
  return 0;
}

// The letters free on every member (through each member's own object); false when none answered.
bool FreeOnAllMembers(ULONG* mask) {
  // The mask starts with all 26 letters and each answer removes those taken on that member: 0x70
  // (E, F, G) and 0x30 (E, F) leave 0x30. Members that do not answer remove nothing. With no
  // answer at all the mask is still full, so the return value must be checked before the mask is
  // used.
  bool answered = false;
  *mask = 0x3FFFFFF;
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDurivivozu* vyr = MemberVyr(i);
    if (!vyr) continue;
    ULONG m = 0, rc = 0;
    HRESULT hr = vyr->MVyrGetAvailableDrives(nullptr, &m, 0, &rc);
    if (StatusOf(hr, rc) != 0) continue;
    answered = true;
    *mask &= m;
  }
  return answered;
}

// Prints nothing on success and hands the status back unchanged, so that Disconnect can return it
// directly.
ULONG ReportDismount(ULONG status, const std::u16string& server, const std::u16string& disk) {
  if (status == kStatusNoSuchDisk) {
    PrintMessage(kTextNoSuchNetworkDisk, {status, server, disk});
  } else if (status != 0) {
    PrintMessage(kTextCannotDisconnect, {status, server, disk});
  }
  return status;
}

}  // namespace

ULONG ListConnections(const WCHAR* node) {
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  if (c.cluster) return ListConnectionsOnCluster();
  ULONG status = 0;
  if (!HasClientDriver(c.disks, &status)) {
    PrintMessage(kTextClientNotStarted, {kStatusNoDriver});
    // When the driver is merely absent `status` is 0, which would read as success, so
    // kStatusNoDriver is returned instead. A failed query returns its own code.
    return status ? status : kStatusNoDriver;
  }
  std::vector<_CLIENT_DISK_INFO> records;
  status = ClientRecords(c.disks, &records);
  if (status == ULONG(E_OUTOFMEMORY)) return ReportOutOfMemory();
  if (status != 0) {
    PrintMessage(kTextNoInformation, {status});
    return status;
  }
  PrintConnections(std::move(records), false);
  return 0;
}

ULONG ShowConnection(const WCHAR* node, const WCHAR* target) {
  Target t;
  // The letter is tried first; the target is parsed as a path only if it is not one.
  t.letter = ParseDriveLetter(target);
  if (!t.letter && !ParseNetDiskPath(target, &t.server, &t.disk)) {
    PrintMessage(kTextBadDrive, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  }
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  if (c.cluster) {
    for (ULONG i = 0; i < MemberCount(); ++i) {
      IDiskServicesMgr* disks = MemberDisks(i);
      ClientDisk d;
      // A member that fails the query is passed over like one without the disk. The first member
      // that has it is shown, with its node name as the owner.
      if (!disks || GetClientDiskInfo(disks, t, &d) != 0 || !d.found) continue;
      ShowClientDisk(d, true, MemberNodeName(i));
      return 0;
    }
    PrintMessage(kTextNotServedByCluster, {});
    return kStatusGeneralFailure;
  }
  ClientDisk d;
  ULONG status = GetClientDiskInfo(c.disks, t, &d);
  if (status != 0) {
    PrintMessage(kTextNoInformation, {status});
    return status;
  }
  if (!d.found) {
    if (t.letter) {
      PrintMessage(kTextDriveNotConnected, {std::u16string(1, t.letter) + u":"});
    } else {
      PrintMessage(kTextPathNotConnected, {t.server, t.disk});
    }
    return kStatusGeneralFailure;
  }
  ShowClientDisk(d, false, nullptr);
  return 0;
}

ULONG Connect(const WCHAR* node, const WCHAR* drive, const WCHAR* path) {
  // Exactly one asterisk means that any letter will do. From here on `letter` is 0 in that case,
  // and the letter checks and the move are skipped.
  bool any = drive && drive[0] == u'*' && drive[1] == 0;
  WCHAR letter = any ? 0 : ParseDriveLetter(drive);
  if (!any && !letter) {
    PrintMessage(kTextBadDrive, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  }
  std::u16string server, disk;
  if (!ParseNetDiskPath(path, &server, &disk)) {
    PrintMessage(kTextBadName, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  }
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  const ServerAnswer answer = AskServer(server, disk);
  if (answer == ServerAnswer::kServesNot) {
    PrintMessage(kTextNotServedThere, {kStatusNoSuchService, server, disk, server});
    return kStatusNoSuchService;
  }
  const std::u16string wanted_drive = letter ? std::u16string(1, letter) + u":" : u"";
  if (!c.cluster) {
    // Checked before the mount, so that a taken letter is refused with nothing to undo. The letter
    // can still be lost between this check and the remap, which MoveToRequestedLetter handles.
    if (letter) {
      ULONG mask = 0, rc = 0;
      HRESULT hr = c.vyr->MVyrGetAvailableDrives(nullptr, &mask, 0, &rc);
      if (ULONG status = StatusOf(hr, rc); status != 0) {
        PrintError(kTextNoDriveList, status);
        return status;
      }
      // G is bit 6, or 0x40; with a mask of 0x30 (E, F free) the request is refused.
      if (!(mask & (1u << (letter - u'A')))) {
        PrintMessage(kTextDriveInUse, {kStatusLetterNotFree, wanted_drive, server, disk});
        return kStatusLetterNotFree;
      }
    }
    ULONG mount_status = 0;
    ULONG status = MountOn(c.vyr, c.disks, false, letter, server, disk, &mount_status);
    // Only a failed mount is reported here. Trouble with the letter was already printed by
    // MoveToRequestedLetter, and a second message would be wrong.
    if (mount_status != 0) ReportMountFailure(mount_status, server, disk, answer);
    return status;
  }
  if (letter) {
    ULONG mask = 0;
    // Tells two cases apart: no member answered or no letter is free on all of them, and, further
    // down, other letters are free but not this one.
    if (!FreeOnAllMembers(&mask) || mask == 0) {
      PrintMessage(kTextNotOnAllMembers, {kStatusLetterNotFree, wanted_drive, server, disk});
      return ULONG(E_UNEXPECTED);
    }
    if (!(mask & (1u << (letter - u'A')))) {
      PrintMessage(kTextDriveInUse, {kStatusLetterNotFree, wanted_drive, server, disk});
      return kStatusLetterNotFree;
    }
  }
  // Stays in place when no member offers a disk object, so that a round without a single try still
  // ends as a failure.
  ULONG mount_status = cli::kStatusCannotConnect;
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDiskServicesMgr* disks = MemberDisks(i);
    if (!disks) continue;
    ULONG status = MountOn(MemberVyr(i), disks, true, letter, server, disk, &mount_status);
    // A successful mount ends the search even if the letter could not be had: the message is out,
    // and trying the next member would mount the disk again.
    if (mount_status == 0) return status;
    // A resource of that name is there (this try made it and it did not connect, or the name was
    // taken): this member's answer is the cluster's, which another member would only hide.
    _CLUSTER_RESOURCE_INFO resource{};
    if (FindClusterResource(PathOf(server, disk).c_str(), kConnectedDiskType, &resource)) break;
  }
  ReportMountFailure(mount_status, server, disk, answer);
  return mount_status;
}

ULONG Disconnect(const WCHAR* node, const WCHAR* target) {
  Target t;
  t.letter = ParseDriveLetter(target);
  if (!t.letter && !ParseNetDiskPath(target, &t.server, &t.disk)) {
    PrintMessage(kTextBadName, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  }
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  // Defaults for a path target: the current member and the names as typed. The cluster search
  // replaces both when a member has the disk.
  IDiskServicesMgr* on = c.disks;
  ClientDisk d;
  d.server = t.server;
  d.disk = t.disk;
  if (c.cluster) {
    // The member that has the disk disconnects it; a disk no member has (a cluster resource that is
    // offline) is left to the current member.
    bool found = false;
    for (ULONG i = 0; i < MemberCount() && !found; ++i) {
      IDiskServicesMgr* disks = MemberDisks(i);
      ClientDisk m;
      if (!disks || GetClientDiskInfo(disks, t, &m) != 0 || !m.found) continue;
      found = true;
      on = disks;
      d = m;
    }
    // A letter means nothing without a member that maps it, so the command stops here. A path
    // already holds the names that the dismount needs and goes on.
    if (t.letter && !found) {
      PrintMessage(kTextDriveNotFound, {kStatusGeneralFailure, target});
      return kStatusGeneralFailure;
    }
  } else if (t.letter) {
    // The dismount takes server and disk names, so a letter is first resolved to them. A path
    // skips this lookup.
    ULONG status = GetClientDiskInfo(c.disks, t, &d);
    if (status != 0 || !d.found) {
      // The lookup returns 0 for a letter that is not connected, which must not leave the command
      // as success.
      if (status == 0) status = kStatusGeneralFailure;
      PrintMessage(kTextDriveNotFound, {status, target});
      return status;
    }
  }
  ULONG rc = 0;
  HRESULT hr = on->MDCDismountService(d.server.c_str(), d.disk.c_str(), 0, &rc);
  return ReportDismount(StatusOf(hr, rc), d.server, d.disk);
}

ULONG ListDrives(const WCHAR* node, bool cluster) {
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  // The flag is 0 only when the cluster-wide list was asked for and the node really is a cluster;
  // on a single computer the cluster option changes nothing.
  ULONG flags = cluster && c.cluster ? 0 : 1;
  ULONG mask = 0, rc = 0;
  HRESULT hr = c.vyr->MVyrGetAvailableDrives(nullptr, &mask, flags, &rc);
  if (ULONG status = StatusOf(hr, rc); status != 0) {
    PrintError(kTextDrivesFailed, status);
    return 1;
  }
  // Clears bit 0, so A is not offered even if it is reported free: 0x31 (A, E, F) becomes 0x30 and
  // prints "EF". B is still listed when its bit is set.
  PrintMessage(kTextFreeDrives, {DriveLettersFromMask(mask & ~1u)});
  return 0;
}

}  // namespace zhk::netdiskcmd
