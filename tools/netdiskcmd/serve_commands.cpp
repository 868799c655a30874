// SERVE and REGISTER: the disks a computer or cluster serves, and the client computers allowed to
// connect to them. On a cluster each command works through the member sessions.
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "kelo_api.h"
#include "common/node_session.h"
#include "netdiskcmd/handler_support.h"
#include "netdiskcmd/netdiskcmd.h"

namespace zhk::netdiskcmd {
namespace {

// Turns command arguments into calls on the management interfaces and prints the answers as
// numbered messages. The entry points at the end open a Connection and then branch on its cluster
// flag: a single node is asked directly, a cluster through MemberCount and MemberDisks, which give
// null for a member that could not be reached. A service call answers twice, by HRESULT and by rc,
// and StatusOf folds the two into one status where 0 is success. The text functions map a failed
// status to a message, while the number itself is printed with it and returned to the caller. The
// member table is shared session state, so the cluster helpers need a connection opened first.
constexpr ULONG kTextServeBoth = 102;
constexpr ULONG kTextCommandFailed = 106;
constexpr ULONG kTextNotRegistered = 110;
constexpr ULONG kTextNotServed = 112;
constexpr ULONG kTextServerNotStarted = 113;
constexpr ULONG kTextBadDiskNumber = 114;
constexpr ULONG kTextBadDrive = 115;
constexpr ULONG kTextBadClient = 116;
constexpr ULONG kTextBadName = 118;
constexpr ULONG kTextAccessDenied = 120;
constexpr ULONG kTextClientConnected = 123;
constexpr ULONG kTextNoSuchDisk = 130;
constexpr ULONG kTextNoClientNames = 137;
constexpr ULONG kTextDiskOffLine = 141;
constexpr ULONG kTextClientsHeading = 500;
constexpr ULONG kTextAllClients = 501;
constexpr ULONG kTextClientLine = 502;
constexpr ULONG kTextAllClientsNow = 503;
constexpr ULONG kTextClusterClientsHeading = 504;
constexpr ULONG kTextListsDiffer = 506;
constexpr ULONG kTextMemberClientsHeading = 507;
constexpr ULONG kTextNoClients = 508;
constexpr ULONG kTextNoClientsNow = 509;
constexpr ULONG kTextServesOne = 511;
constexpr ULONG kTextServedHeader = 512;
constexpr ULONG kTextServedRule = 513;
constexpr ULONG kTextNetworkDisk = 514;
constexpr ULONG kTextClient = 515;
constexpr ULONG kTextDiskNumber = 516;
constexpr ULONG kTextClusterResource = 517;
constexpr ULONG kTextServesMany = 518;
constexpr ULONG kTextReads = 519;
constexpr ULONG kTextBytesRead = 520;
constexpr ULONG kTextWrites = 521;
constexpr ULONG kTextBytesWritten = 522;
constexpr ULONG kTextServesNone = 523;
constexpr ULONG kTextClusterServesOne = 525;
constexpr ULONG kTextYes = 526;
constexpr ULONG kTextNo = 527;
constexpr ULONG kTextClusterServesNone = 529;
constexpr ULONG kTextClusterServesMany = 530;
constexpr ULONG kTextDiskOffline = 531;
constexpr ULONG kTextServedRow = 532;
constexpr ULONG kTextNotServedHere = 533;
constexpr ULONG kTextUnknownRow = 534;
constexpr ULONG kTextNotServedByCluster = 535;
constexpr ULONG kTextMemberErrors = 1066;

// Longest names ServeDisk, StopServing and AddClient accept, one character less than the 24 and 16
// with which ServiceName and the client name fields are read here.
constexpr std::size_t kMaxServiceName = 23;
constexpr std::size_t kMaxClientName = 15;
constexpr ULONG kClusterNameRoom = 25;
constexpr ULONG kClusterFlag = 0x40;
constexpr ULONG kStatusNoSuchFile = 0xC0000034;
constexpr ULONG kStatusDiskInUse = 0xE0010001;
constexpr ULONG kStatusDiskOffLine = 0x80000010;  // STATUS_DEVICE_OFF_LINE
constexpr ULONG kStatusNotOnClientList = 0xE0010002;

// ---- status texts ----

ULONG ReportListFailure(ULONG status) {
  // Returns the status it was given, so a caller can print and leave in one statement.
  ULONG text = status == KELO_NO_DRIVER           ? kTextServerNotStarted
               : status == KELO_NOT_ADMINISTRATOR ? kTextAccessDenied
                                                  : kTextNoSuchDisk;
  PrintMessage(text, {status});
  return status;
}

ULONG StartFailureText(ULONG status) {
  // The cases mix API constants with the ones defined above, and their values must stay distinct
  // or the switch does not compile. A status without a case still reaches the user, because
  // ServeDisk prints the number with the general text.
  switch (status) {
    case kStatusDiskInUse: return 109;
    case KELO_DISK_HAS_SERVICE: return 111;
    case KELO_NO_DRIVER: return kTextServerNotStarted;
    case KELO_NO_SUCH_DISK: return kTextBadDiskNumber;
    case KELO_LETTER_NOT_ON_DISK: return kTextBadDrive;
    case KELO_BAD_SERVICE_NAME: return kTextBadName;
    case KELO_NO_CLUSTER_NAME: return 119;
    case KELO_NOT_ADMINISTRATOR: return kTextAccessDenied;
    case KELO_NO_SUCH_SERVICE: return 125;
    case KELO_SERVICE_NAME_IN_USE: return 126;
    case kStatusDiskOffLine: return kTextDiskOffLine;
    default: return kTextCommandFailed;
  }
}

ULONG StopFailureText(ULONG status) {
  switch (status) {
    case KELO_NO_SERVICE_ON_DISK: return kTextNotServed;
    case KELO_NO_DRIVER: return kTextServerNotStarted;
    case KELO_NO_SUCH_DISK: return kTextBadDiskNumber;
    case KELO_BAD_SERVICE_NAME: return kTextBadName;
    case KELO_NOT_ADMINISTRATOR: return kTextAccessDenied;
    case KELO_CLUSTER_MISMATCH: return 121;
    case KELO_SERVICE_HELD: return kTextClientConnected;
    case KELO_NO_SUCH_SERVICE: return 125;
    default: return kTextCommandFailed;
  }
}

// Serves both registering and removing. When a client is removed on a cluster,
// ChangeClientOnMembers passes over 0xC0000034 before it asks for a text, so that status is
// reported there only while registering.
ULONG ClientFailureText(ULONG status) {
  switch (status) {
    case kStatusNotOnClientList:
    case kStatusNoSuchFile: return kTextNotRegistered;  // as the server driver answers a name it does not hold
    case KELO_NO_DRIVER: return kTextServerNotStarted;
    case KELO_BAD_CLIENT_NAME: return kTextBadClient;
    case KELO_NOT_ADMINISTRATOR: return kTextAccessDenied;
    default: return kTextCommandFailed;
  }
}

ULONG ClientListFailureText(ULONG status) {
  return status == KELO_NO_DRIVER           ? kTextServerNotStarted
         : status == KELO_NOT_ADMINISTRATOR ? kTextAccessDenied
                                            : kTextNoClientNames;
}

// Changes the letters a to z alone and leaves other characters as typed, so the length stays the
// same and AddClient can check it afterwards. Null gives an empty string.
std::u16string Upper(const WCHAR* text) {
  std::u16string s(text ? text : u"");
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
  }
  return s;
}

// ---- served disks ----

// The records of disks that are served (0x08) or configured (0x20), as one node lists them.
ULONG ServedRecords(IDiskServicesMgr* disks, std::vector<_DISK_INFO>* out) {
  // Works in two calls, first the counts to size the buffer, then the records. The output is
  // cleared first, so after a failure the caller holds an empty list and not an old one.
  out->clear();
  ULONG count = 0, configured = 0, rc = 0;
  HRESULT hr = disks->MDSGetDiskCount(&count, &configured, &rc);
  if (ULONG status = StatusOf(hr, rc); status != 0) return status;
  // Added in 64 bits because two 32-bit counts could wrap: 0xFFFFFFFF and 1 would give 0 and pass
  // for a node without disks.
  ULONGLONG total = ULONGLONG(count) + configured;
  if (total == 0) return 0;
  // Checked before the buffer is allocated, so an absurd count from the node ends as an
  // out-of-memory status instead of a huge allocation.
  if (total > kMaxRecords) return ULONG(E_OUTOFMEMORY);
  std::vector<_DISK_INFO> records(total);
  ULONG entries = 0, change = 0;
  rc = 0;
  hr = disks->MDSGetDiskStatus(records.data(), ULONG(total), &entries, &change, 0, &rc);
  if (ULONG status = StatusOf(hr, rc); status != 0) return status;
  // The node may report a different number than it counted a moment ago. With room for 5, an
  // answer of 3 drops the two unused records, and an answer of 7 is held to the 5 that exist.
  records.resize(std::min<ULONGLONG>(entries, total));
  for (const auto& r : records) {
    if (r.Flags & (KELO_DISK_ACTIVE | KELO_DISK_CONFIGURED)) out->push_back(r);
  }
  return 0;
}

// By name without regard to case; records without a name go last.
void SortByName(std::vector<_DISK_INFO>* records) {
  std::stable_sort(records->begin(), records->end(), [](const _DISK_INFO& a, const _DISK_INFO& b) {
    std::u16string na = Field(a.ServiceName, 24), nb = Field(b.ServiceName, 24);
    // When just one name is empty, the record that has a name sorts first: a named and b unnamed
    // gives true, the reverse false. Two unnamed records go on to the comparison below, and the
    // stable sort keeps equal records in the order they were collected.
    if (na.empty() != nb.empty()) return nb.empty();
    return CompareNoCase(na, nb) < 0;
  });
}

// Takes its own copy because it sorts it; callers hand over their vector with a move. They also
// deal with the empty list beforehand, so the count in the heading is at least 1.
void PrintServedList(std::vector<_DISK_INFO> records, bool cluster) {
  SortByName(&records);
  ULONG one = cluster ? kTextClusterServesOne : kTextServesOne;
  ULONG many = cluster ? kTextClusterServesMany : kTextServesMany;
  PrintMessage(records.size() == 1 ? one : many, {ULONG(records.size())});
  PrintText(kTextServedHeader);
  PrintText(kTextServedRule);
  for (const auto& r : records) {
    std::u16string name = Field(r.ServiceName, 24);
    // The client name counts only while the flag says a client holds the disk; otherwise the
    // column stays empty whatever the field contains.
    std::u16string client = (r.Flags & KELO_DISK_CLIENT_HOLDS) ? Field(r.ClientNodeName, 16) : u"";
    bool available = (r.Flags & KELO_DISK_ACTIVE) != 0;
    // On a cluster, kNoDiskNumber marks a disk whose number is unknown, so an inactive record with
    // number 3 still gets the row with a number. On a single node the same inactive record gets
    // the row without one, since there the number is shown for active disks alone.
    bool numbered = cluster ? r.DiskNumber != kNoDiskNumber : available;
    if (available || numbered) {
      PrintMessage(kTextServedRow, {name, r.DiskNumber, client});
    } else {
      PrintMessage(kTextUnknownRow, {name, client});
    }
  }
}

// Merges the records of the members that answer, then adds cluster resources that are not online.
// One answering member is enough for a result; a failure elsewhere is reported only when nobody
// answered.
ULONG ListServedOnCluster() {
  std::vector<_DISK_INFO> all;
  ULONG first_failure = 0;
  bool answered = false;
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDiskServicesMgr* disks = MemberDisks(i);
    if (!disks) continue;
    std::vector<_DISK_INFO> records;
    ULONG status = ServedRecords(disks, &records);
    if (status != 0) {
      // Keeps the first failure, which is what gets reported if no member answers.
      if (first_failure == 0) first_failure = status;
      continue;
    }
    answered = true;
    all.insert(all.end(), records.begin(), records.end());
  }
  if (!answered) {
    if (first_failure == ULONG(E_OUTOFMEMORY)) return ReportOutOfMemory();
    // No failure is recorded when every member was skipped as unreachable, so the connection
    // status stands in for the missing one.
    return ReportListFailure(first_failure ? first_failure : cli::kStatusCannotConnect);
  }
  for (const auto& res : ClusterResources(kServedDiskType)) {
    std::u16string name = Field(res.ResourceName, 129);
    // An online resource is left to the members' own records; adding it here as well would list it
    // twice.
    if (name.empty() || res.State == kResourceOnline) continue;
    _DISK_INFO r{};
    // A made-up record for a resource that is not online. Without the active flag and with
    // kNoDiskNumber, PrintServedList gives it the row without a disk number.
    r.DiskNumber = kNoDiskNumber;
    r.Flags = KELO_DISK_CONFIGURED | KELO_DISK_CLUSTER;
    PutField(r.ServiceName, std::size(r.ServiceName), name);
    all.push_back(r);
  }
  if (all.empty()) {
    PrintMessage(kTextClusterServesNone, {});
    // An empty list is not a success for the caller, although the user has been told in plain
    // words; ListServedDisks does the same for a single node.
    return kStatusGeneralFailure;
  }
  PrintServedList(std::move(all), true);
  return 0;
}

// The name of the computer serving a disk: the cluster's for a cluster resource, else the node given,
// else this computer's; "***" when it cannot be read.
std::u16string OwnerOf(const Connection& c, const _DISK_INFO& info, const WCHAR* node) {
  if (info.Flags & KELO_DISK_CLUSTER) {
    WCHAR name[kClusterNameRoom] = {};
    // Passed by address with the buffer's size in characters, so it must be set before the call.
    ULONG room = kClusterNameRoom, rc = 0;
    HRESULT hr = c.disks->MDSGetClusterName(name, &room, &rc);
    return StatusOf(hr, rc) == 0 ? Field(name, kClusterNameRoom) : u"***";
  }
  if (node) return node;
  _qlresourcename local{};
  ULONG rc = 0;
  if (FAILED(c.vyr->MVyrGetLocalNode(&local, &rc))) return u"***";
  return Field(local.Name, 33);
}

// Shared by the single node and the cluster. A null member leaves out the owner line, which is how
// ShowServedDisk calls it.
void ShowServedRecord(const _DISK_INFO& info, const std::u16string& owner, const WCHAR* name, const WCHAR* member) {
  std::u16string service = Field(info.ServiceName, 24);
  // Falls back on the name the user typed when the record carries none, so the printed path is
  // complete.
  if (service.empty()) service = name;
  PrintMessage(kTextNetworkDisk, {PathOf(owner, service)});
  PrintMessage(kTextClient, {(info.Flags & KELO_DISK_CLIENT_HOLDS) ? Field(info.ClientNodeName, 16) : u""});
  if (info.Flags & KELO_DISK_ACTIVE) {
    PrintMessage(kTextDiskNumber, {info.DiskNumber});
  } else {
    PrintMessage(kTextDiskOffline, {});
  }
  PrintMessage(kTextClusterResource, {cli::LoadText((info.Flags & KELO_DISK_CLUSTER) ? kTextYes : kTextNo)});
  if (member) PrintMessage(kTextOwner, {member});
  PrintMessage(kTextReads, {ULONGLONG(info.ReadCount)});
  cli::WriteText(cli::LoadText(kTextBytesRead));
  PrintByteCount(ULONGLONG(info.ReadByteCount));
  PrintMessage(kTextWrites, {ULONGLONG(info.WriteCount)});
  cli::WriteText(cli::LoadText(kTextBytesWritten));
  PrintByteCount(ULONGLONG(info.WriteByteCount));
}

ULONG ReportQueryFailure(ULONG status) {
  ULONG text = status == KELO_NO_DRIVER           ? kTextServerNotStarted
               : status == KELO_BAD_SERVICE_NAME  ? kTextBadName
               : status == KELO_NOT_ADMINISTRATOR ? kTextAccessDenied
                                                  : kTextCommandFailed;
  PrintMessage(text, {status});
  return status;
}

// Asks the members in order and shows the first that serves the name. A member that fails the
// query is treated like one that does not serve it, so one bad member does not stop the search.
ULONG ShowServedOnCluster(const Connection& c, const WCHAR* name) {
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDiskServicesMgr* disks = MemberDisks(i);
    if (!disks) continue;
    _DISK_INFO info{};
    bool found = false;
    if (QueryServed(disks, name, &info, &found) != 0 || !found) continue;
    // Built from this member's own interfaces, so that OwnerOf asks the computer that serves the
    // disk and not the session's current member. With a null node, a disk that is no cluster
    // resource gets that member's local name.
    Connection member{MemberVyr(i), disks, true};
    ShowServedRecord(info, OwnerOf(member, info, nullptr), name, MemberNodeName(i));
    return 0;
  }
  _CLUSTER_RESOURCE_INFO res{};
  // Nobody serves the name, but the cluster may still hold a resource for it. It is shown as off
  // line without a client, and this counts as found.
  if (FindClusterResource(name, kServedDiskType, &res)) {
    PrintMessage(kTextNetworkDisk, {PathOf(MemberClusterName(0), Field(res.ResourceName, 129))});
    PrintMessage(kTextClient, {u""});
    PrintMessage(kTextDiskOffline, {});
    PrintMessage(kTextClusterResource, {cli::LoadText(kTextYes)});
    PrintMessage(kTextOwner, {Field(res.OwnerNode, 17)});
    return 0;
  }
  PrintMessage(kTextNotServedByCluster, {});
  return kStatusNoSuchService;
}

// Accepts an optional sign followed by digits. A sign alone passes too, so ParseDiskNumber has to
// reject that case itself. The text must not be null.
bool IsSignedIntegerText(const WCHAR* text) {
  const WCHAR* p = text;
  if (*p == u'+' || *p == u'-') ++p;
  for (; *p; ++p) {
    if (*p < u'0' || *p > u'9') return false;
  }
  return true;
}

// A disk number as typed: a positive decimal number that fits 32 bits.
bool ParseDiskNumber(const WCHAR* text, ULONG* number) {
  if (!text || !*text || !IsSignedIntegerText(text)) return false;
  const WCHAR* p = text;
  if (*p == u'+') ++p;
  if (*p == u'-') return false;  // no disk has a negative number
  ULONGLONG v = 0;
  for (; *p; ++p) {
    v = v * 10 + ULONGLONG(*p - u'0');
    // Tested after every digit, so v is at most 0xFFFFFFFF before the next multiplication and the
    // 64-bit sum cannot overflow. 4294967295 is accepted; 4294967296 fails at its last digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Rejects 0 and 000, and also a lone plus sign, which reaches this point without a digit. An
  // input of +007 gives 7. The output is written only after this test.
  if (v == 0) return false;
  *number = ULONG(v);
  return true;
}

// ---- registered clients ----

struct ClientList {
  // 0 when the list was read. Any other value comes with empty names, so check it before taking an
  // empty list to mean that no client is registered.
  ULONG status = 0;
  std::vector<std::u16string> names;  // sorted without regard to case
};

ClientList ReadClients(IDiskServicesMgr* disks) {
  ClientList list;
  if (!disks) {
    list.status = cli::kStatusCannotConnect;
    return list;
  }
  ULONG count = 0, rc = 0;
  HRESULT hr = disks->MDSGetEnabledClientCount(&count, &rc);
  list.status = StatusOf(hr, rc);
  if (list.status != 0 || count == 0) return list;
  // The bound includes equality because one entry more than the count is requested below, and that
  // total must stay within kMaxRecords.
  if (count >= kMaxRecords) {
    list.status = ULONG(E_OUTOFMEMORY);
    return list;
  }
  // The spare entry leaves room for a client registered between the count and the listing.
  std::vector<_CLIENT_INFO> infos(count + 1);
  ULONG entries = 0;
  rc = 0;
  hr = disks->MDSListEnabledClientNodes(infos.data(), count + 1, &entries, &rc);
  list.status = StatusOf(hr, rc);
  if (list.status != 0) return list;
  for (ULONG i = 0; i < std::min<ULONG>(entries, count + 1); ++i) list.names.push_back(Field(infos[i].NodeName, 16));
  // SameClients compares two lists position by position and depends on this order.
  std::stable_sort(list.names.begin(), list.names.end(),
                   [](const std::u16string& a, const std::u16string& b) { return CompareNoCase(a, b) < 0; });
  return list;
}

// The registered name that lets every client computer connect; an empty list lets none.
constexpr char16_t kAnyClient[] = u"*";

void PrintClientNames(const std::vector<std::u16string>& names) {
  if (names.empty()) {
    PrintMessage(kTextNoClients, {});
    return;
  }
  for (const auto& n : names) {
    // Names registered next to the asterisk are still printed, each on its own line.
    if (n == kAnyClient) {
      PrintMessage(kTextAllClients, {});
    } else {
      PrintMessage(kTextClientLine, {n});
    }
  }
}

bool SameClients(const ClientList& a, const ClientList& b) {
  // A list that could not be read equals nothing, not even another unread one. One unreachable
  // member therefore makes ListClientsOnCluster print member by member.
  if (a.status != 0 || b.status != 0 || a.names.size() != b.names.size()) return false;
  for (std::size_t i = 0; i < a.names.size(); ++i) {
    if (!EqualNoCase(a.names[i], b.names[i])) return false;
  }
  return true;
}

ULONG ListClientsOnCluster() {
  std::vector<ClientList> lists;
  // Adds an entry for every member, also for an unreachable one, whose null interface becomes a
  // failed list. This keeps index i here in step with MemberNodeName(i).
  for (ULONG i = 0; i < MemberCount(); ++i) lists.push_back(ReadClients(MemberDisks(i)));
  bool same = lists.size() > 1;
  for (std::size_t i = 1; same && i < lists.size(); ++i) same = SameClients(lists[0], lists[i]);
  if (same) {
    PrintMessage(kTextClusterClientsHeading, {});
    PrintClientNames(lists[0].names);
    return 0;
  }
  PrintMessage(kTextListsDiffer, {});
  ULONG result = 0;
  for (ULONG i = 0; i < lists.size(); ++i) {
    if (lists[i].status != 0) {
      PrintMessage(kTextMemberErrors, {MemberNodeName(i)});
      PrintMessage(ClientListFailureText(lists[i].status), {lists[i].status});
      // The last failing member decides the result, while the lists of the others are still
      // printed. Lists that were all read but differ return 0.
      result = lists[i].status;
      continue;
    }
    PrintMessage(kTextMemberClientsHeading, {MemberNodeName(i)});
    PrintClientNames(lists[i].names);
  }
  return result;
}

// What the list of `disks` lets connect: every client computer ("*" is registered), none (the list is
// empty), or those it names; unknown when it cannot be read.
enum class Admitted { kAll, kNone, kNamed, kUnknown };
Admitted ClientsAdmitted(IDiskServicesMgr* disks) {
  ClientList list = ReadClients(disks);
  if (list.status != 0) return Admitted::kUnknown;
  if (list.names.empty()) return Admitted::kNone;
  for (const auto& n : list.names) {
    // The asterisk outweighs any other names in the list, so the search can end here.
    if (n == kAnyClient) return Admitted::kAll;
  }
  return Admitted::kNamed;
}

// Registers (`enable`) or removes `name` on every member; each failure is printed under the member's
// name (a member without the client, 0xC0000034, has nothing to remove). The last failure, or 0;
// *last: the last member reached.
ULONG ChangeClientOnMembers(const std::u16string& name, bool enable, IDiskServicesMgr** last) {
  ULONG failed = 0;
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDiskServicesMgr* disks = MemberDisks(i);
    // Set anew for each member, so an unreachable one counts as a failure, on removal as well. The
    // loop goes on after a failure, and members already changed keep the change.
    ULONG status = cli::kStatusCannotConnect;
    if (disks) {
      *last = disks;
      ULONG rc = 0;
      HRESULT hr = enable ? disks->MDSEnableClientNode(name.c_str(), &rc) : disks->MDSDisableClientNode(name.c_str(), &rc);
      status = StatusOf(hr, rc);
    }
    if (status == 0 || (!enable && status == kStatusNoSuchFile)) continue;
    PrintMessage(kTextMemberErrors, {MemberNodeName(i)});
    PrintMessage(ClientFailureText(status), {status});
    failed = status;
  }
  return failed;
}

// REGISTER client [/DELETE] on one node or every member; afterwards the warning when every client
// may now connect, or, after a removal, when none may.
ULONG ChangeClient(const WCHAR* node, const std::u16string& name, bool enable) {
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  IDiskServicesMgr* last = nullptr;
  ULONG status = 0;
  if (!c.cluster) {
    ULONG rc = 0;
    HRESULT hr = enable ? c.disks->MDSEnableClientNode(name.c_str(), &rc) : c.disks->MDSDisableClientNode(name.c_str(), &rc);
    status = StatusOf(hr, rc);
    if (status != 0) PrintMessage(ClientFailureText(status), {status});
    last = c.disks;
  } else {
    status = ChangeClientOnMembers(name, enable, &last);
  }
  // The warnings tell what this command brought about: nothing, when it failed.
  if (last && status == 0) {
    // One member's list can stand for the cluster here: a status of 0 means that every member took
    // the change.
    const Admitted now = ClientsAdmitted(last);
    // Tested after a removal too, since taking out one name changes nothing for the others while
    // the asterisk is still registered.
    if (now == Admitted::kAll) PrintMessage(kTextAllClientsNow, {});
    if (!enable && now == Admitted::kNone) PrintMessage(kTextNoClientsNow, {});
  }
  return status;
}

}  // namespace

ULONG ListServedDisks(const WCHAR* node) {
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  if (c.cluster) return ListServedOnCluster();
  std::vector<_DISK_INFO> records;
  ULONG status = ServedRecords(c.disks, &records);
  if (status == ULONG(E_OUTOFMEMORY)) return ReportOutOfMemory();
  if (status != 0) return ReportListFailure(status);
  if (records.empty()) {
    PrintMessage(kTextServesNone, {});
    return kStatusGeneralFailure;
  }
  PrintServedList(std::move(records), false);
  return 0;
}

ULONG ShowServedDisk(const WCHAR* node, const WCHAR* name) {
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  if (c.cluster) return ShowServedOnCluster(c, name);
  _DISK_INFO info{};
  bool found = false;
  ULONG status = QueryServed(c.disks, name, &info, &found);
  // An unknown service is an answer and not a failed query, so it passes on to the test of found
  // and gets its own message.
  if (status != 0 && status != kStatusNoSuchService) return ReportQueryFailure(status);
  if (!found) {
    PrintMessage(kTextNotServedHere, {});
    return kStatusNoSuchService;
  }
  ShowServedRecord(info, OwnerOf(c, info, node), name, nullptr);
  return 0;
}

ULONG ServeDisk(const WCHAR* node, const WCHAR* name, const WCHAR* drive, const WCHAR* disk) {
  // For bad arguments: prints the text and returns the general failure. Apart from the cluster's
  // need for a drive letter, these checks run before any connection is opened.
  auto fail = [](ULONG text) {
    PrintMessage(text, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  };
  // True when both are given and when neither is; exactly one of drive and disk must be present.
  if ((drive != nullptr) == (disk != nullptr)) return fail(kTextServeBoth);
  if (!name || WideLength(name) > kMaxServiceName) return fail(kTextNameTooLong);
  // A name with a control character, which the server refuses too, before anything is asked of the node.
  for (const WCHAR* p = name; *p; ++p) {
    // Covers the control characters below 0x20 and from 0x7F to 0x9F. A space, 0x20, is allowed.
    if (*p < 0x20 || (*p >= 0x7F && *p <= 0x9F)) {
      PrintMessage(kTextBadName, {ULONG(KELO_BAD_SERVICE_NAME)});
      return ULONG(KELO_BAD_SERVICE_NAME);
    }
  }
  WCHAR letter = 0;
  ULONG number = 0;
  if (drive && (letter = ParseDriveLetter(drive)) == 0) return fail(kTextBadDrive);
  if (disk && !ParseDiskNumber(disk, &number)) return fail(kTextBadDiskNumber);
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  ULONG status = 0;
  if (!c.cluster) {
    ULONG rc = 0;
    // Either the letter or the number is set and the other is still 0, as exactly one of the two
    // was parsed above.
    HRESULT hr = c.disks->MDSStartService(UCHAR(letter), number, name, nullptr, 0, 0, &rc);
    status = StatusOf(hr, rc);
  } else {
    // A cluster serves the disk behind a drive letter, which the member that has it can serve.
    if (!letter) return fail(kTextBadDrive);
    // Remains the result if no member can be reached. Otherwise each attempt overwrites it, and
    // only the final answer is printed.
    status = cli::kStatusCannotConnect;
    for (ULONG i = 0; i < MemberCount(); ++i) {
      IDiskServicesMgr* disks = MemberDisks(i);
      if (!disks) continue;
      ULONG rc = 0;
      HRESULT hr = disks->MDSStartService(UCHAR(letter), 0, name, nullptr, 0, kClusterFlag, &rc);
      status = StatusOf(hr, rc);
      if (status == 0) break;
      // A resource of that name is there (this try made it and it did not start, or the name was
      // taken): this member's answer is the cluster's, which another member would only hide.
      _CLUSTER_RESOURCE_INFO resource{};
      if (FindClusterResource(name, kServedDiskType, &resource)) break;
    }
  }
  if (status != 0) PrintMessage(StartFailureText(status), {status});
  return status;
}

ULONG StopServing(const WCHAR* node, const WCHAR* name) {
  if (!name || WideLength(name) > kMaxServiceName) {
    PrintMessage(kTextNameTooLong, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  }
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  ULONG status = 0;
  if (!c.cluster) {
    ULONG rc = 0;
    HRESULT hr = c.disks->MDSStopService(0, name, 0, &rc);
    status = StatusOf(hr, rc);
  } else {
    // Stays in place while no member knows the name, and this is what leads to the resource lookup
    // after the loop.
    status = kStatusNoSuchService;
    for (ULONG i = 0; i < MemberCount(); ++i) {
      IDiskServicesMgr* disks = MemberDisks(i);
      if (!disks) continue;
      _DISK_INFO info{};
      ULONG change = 0, rc = 0;
      HRESULT hr = disks->MDSGetServiceStatus(name, &info, &change, 1, &rc);
      if (StatusOf(hr, rc) != 0) continue;
      // A disk in use by a client ends the search before any stop request is sent.
      if (info.Flags & KELO_DISK_CLIENT_HOLDS) {
        status = kStatusServiceHeld;
        break;
      }
      rc = 0;
      hr = disks->MDSStopService(0, name, 0, &rc);
      status = StatusOf(hr, rc);
      // Other failures let the next member try; its answer, if it knows the name, replaces this
      // one.
      if (status == 0 || status == kStatusServiceHeld) break;
    }
    // No member serves it, yet the cluster may hold its resource: one that failed to come online (or
    // was taken offline) serves nowhere. Stopping it deletes the resource, as for one that serves.
    _CLUSTER_RESOURCE_INFO resource{};
    if (status == kStatusNoSuchService && FindClusterResource(name, kServedDiskType, &resource)) {
      // One request is enough for a cluster resource, so the first reachable member is asked and
      // its answer is final, whether it succeeds or fails.
      for (ULONG i = 0; i < MemberCount(); ++i) {
        IDiskServicesMgr* disks = MemberDisks(i);
        if (!disks) continue;
        ULONG rc = 0;
        HRESULT hr = disks->MDSStopService(0, name, 0, &rc);
        status = StatusOf(hr, rc);
        break;
      }
    }
  }
  if (status != 0) PrintMessage(StopFailureText(status), {status});
  return status;
}

ULONG ListClients(const WCHAR* node) {
  Connection c;
  ULONG result = 0;
  if (!OpenConnection(node, &c, &result)) return result;
  if (c.cluster) return ListClientsOnCluster();
  ClientList list = ReadClients(c.disks);
  // Running out of memory has its own report and is kept away from the texts about client lists.
  if (list.status == ULONG(E_OUTOFMEMORY)) return ReportOutOfMemory();
  if (list.status != 0) {
    PrintMessage(ClientListFailureText(list.status), {list.status});
    return list.status;
  }
  PrintMessage(kTextClientsHeading, {});
  PrintClientNames(list.names);
  return 0;
}

ULONG AddClient(const WCHAR* node, const WCHAR* client) {
  std::u16string name = Upper(client);
  // Measured after the conversion and before connecting, so a name that is too long never reaches
  // a node.
  if (name.size() > kMaxClientName) {
    PrintMessage(kTextNameTooLong, {kStatusGeneralFailure});
    return kStatusGeneralFailure;
  }
  return ChangeClient(node, name, true);
}

// Converts the name as AddClient does, so both commands send the same spelling to the server.
ULONG RemoveClient(const WCHAR* node, const WCHAR* client) { return ChangeClient(node, Upper(client), false); }

}  // namespace zhk::netdiskcmd
