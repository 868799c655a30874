// POOLS, POOL, UNITS and DRIVES.
#include <ctime>
#include <string>
#include <vector>

#include "base/strings.h"
#include "common/cli_text.h"
#include "common/node_session.h"
#include "shotcmd/handler_support.h"
#include "shotcmd/shotcmd.h"

namespace zhk::shotcmd {

using cli::LoadText;
using cli::PrintFailure;
using cli::PrintFormat;
using cli::PrintHeading;
using cli::PrintText;
using cli::Session;

namespace {

// Numbers of entries in the text table that ShotCmdMain installs before a handler runs; each must
// stay in step with that table.
constexpr ULONG kTextPoolHeading = 17;
constexpr ULONG kTextDiskHeading = 19;
constexpr ULONG kTextUnitHeading = 20;
constexpr ULONG kTextDrives = 21;
constexpr ULONG kTextSnapshot = 22;
constexpr ULONG kTextVirtual = 24;
constexpr ULONG kTextUnitLocal = 26;
constexpr ULONG kTextUnitShared = 27;
constexpr ULONG kTextUnitNetwork = 28;
constexpr ULONG kTextNoUnitSwitch = 45;
constexpr ULONG kTextBadUnits = 46;
constexpr ULONG kTextNoUnitsSwitch = 47;
constexpr ULONG kTextPoolNotFound = 49;
constexpr ULONG kTextBadNumber = 51;
constexpr ULONG kTextPoolOfDisk = 41;
constexpr ULONG kTextCreatePool = 60;
constexpr ULONG kTextDeletePool = 61;
constexpr ULONG kTextUnitsFailed = 67;
constexpr ULONG kTextDrivesFailed = 68;
constexpr ULONG kTextRemoveUnit = 107;
constexpr ULONG kTextAddUnit = 108;
constexpr ULONG kTextNoPoolDisks = 118;
constexpr ULONG kTextUnitInPool = 129;

// Resource types for ListResources and MQlGetResourceInfo. The type asked for decides which part
// of the answer is read: geSnapInfo for a disk, gePoolInfo for a pool, geStorageInfo for a unit.
constexpr ULONG kTypeDisk = 1;
constexpr ULONG kTypePool = 2;
constexpr ULONG kTypeUnit = 4;
// Passed to MQlCreatePool when no segment size is typed.
constexpr ULONG kDefaultSegSize = 64;

// Multiplier that brings a capacity to KB; an unlisted units code counts as KB already. The
// largest product, a 32-bit capacity times 2^30, still fits 64 bits.
ULONGLONG Factor(ULONG units) {
  switch (units) {
    case 2: return 1024;
    case 3: return 1048576;
    case 4: return 1073741824;
    default: return 1;
  }
}

// The segment size counts 512-byte sectors, and 2048 of them make one MB. 100 free segments of 128
// sectors are 12800 sectors, shown as 6 MB: the fraction is dropped. Widening before the
// multiplication keeps large pools from overflowing 32 bits.
ULONGLONG FreeSpaceMb(const _qlpoolinfo& p) { return (ULONGLONG(p.gpiNoOfFreeSeg) * p.gpiSegSize) >> 11; }

void PrintPoolLine(const _qlgetresource& r, const std::u16string& owner) {
  const _qlpoolinfo& p = r.geql.gePoolInfo;
  PrintFormat(u"%-24s %-18d %-19d %-s\n", {NameOf(r.geResourceHdr.geResourceName, 33),
                                           CapacityMb(r.geResourceHdr.geResourceCapacity, r.geResourceHdr.geResourceCapacityUnits),
                                           FreeSpaceMb(p), owner});
}

// A type without a text answers null, which makes PrintUnitLine leave out the type column and
// still end the line.
const WCHAR* UnitTypeText(ULONG type) {
  switch (type) {
    case 1: return LoadText(kTextUnitLocal);
    case 2: return LoadText(kTextUnitShared);
    case 4: return LoadText(kTextUnitNetwork);
    default: return nullptr;
  }
}

void PrintUnitLine(const storageinfo& u) {
  PrintFormat(u"%-25d ", {UnitCapacityMb(u.gsiUnitCapacity, u.gsiCapacityUnits)});
  PrintFormat(u"%-16d ", {u.gsiUnitNumber});
  if (const WCHAR* type = UnitTypeText(u.gsiUnitType)) PrintFormat(u"%-16s ", {type});
  cli::WriteText(u"\n");
}

// The pools of one node as lines (pools without units, and offline ones when `skipOffline`, left out).
// Answers the status; *listed tells whether the node has any pool (one deleted meanwhile not counted).
ULONG PoolLines(IQuilletMgr* ql, const WCHAR* node, const std::u16string& owner, bool skipOffline,
                std::vector<_qlgetresource>* pools, bool* listed) {
  std::vector<_qlresourcename> names;
  ULONG status = ListResources(ql, node, nullptr, kTypePool, &names);
  if (status != 0) return ReportListFailure(kTextListFailed, status);
  for (const auto& name : names) {
    _qlgetresource r{};
    status = 0;
    // A pool is looked up as a resource of itself, so its name is passed twice.
    ql->MQlGetResourceInfo(name.Name, kTypePool, name.Name, &r, &status);
    // Must come before *listed is set, or a node whose last pool was just deleted would count as
    // having one.
    if (GoneMeanwhile(status)) continue;
    *listed = true;
    // *listed is already true here, so a node with nothing but offline pools does not lead to the
    // "no pools" text. Without skipOffline, an offline pool falls through to the failure below and
    // ends the listing.
    if (status == QL_POOL_OFFLINE && skipOffline) continue;
    if (status != 0) {
      PrintFailure(kTextInfoFailed, status);
      return status;
    }
    // Appends without clearing: a caller that reuses the vector for several nodes has to empty it
    // between calls.
    pools->push_back(r);
  }
  return 0;
}

// The pool of `node` (NULL: the session's) that holds the storage unit `number`; empty when none does.
std::u16string PoolHoldingUnit(IQuilletMgr* ql, const WCHAR* node, ULONG number) {
  // Serves a hint printed after the real error, so failures here stay silent: a failed pool list
  // gives an empty name, and a pool or unit that cannot be read is passed over. The unit list
  // holds names alone, which is why each unit is looked up for its number.
  std::vector<_qlresourcename> pools;
  if (ListResources(ql, node, nullptr, kTypePool, &pools) != 0) return u"";
  for (const auto& pool : pools) {
    std::vector<_qlresourcename> units;
    if (ListResources(ql, nullptr, pool.Name, kTypeUnit, &units) != 0) continue;
    for (const auto& unit : units) {
      _qlgetresource r{};
      ULONG status = 0;
      ql->MQlGetResourceInfo(pool.Name, kTypeUnit, unit.Name, &r, &status);
      if (status == 0 && r.geql.geStorageInfo.gsiUnitNumber == number) return NameOf(pool.Name, 33);
    }
  }
  return u"";
}

// A unit number that is not among the available units: invalid, and where it is when a pool has it.
ULONG BadUnit(IQuilletMgr* ql, const WCHAR* node, ULONG number) {
  // The error is printed before the search, which can take a call for each unit of each pool.
  // Whatever the search finds, the caller gets the same status.
  PrintFailure(kTextBadUnits, QL_BAD_UNIT_NUMBER);
  std::u16string pool = PoolHoldingUnit(ql, node, number);
  if (!pool.empty()) PrintFormat(LoadText(kTextUnitInPool), {number, pool});
  return QL_BAD_UNIT_NUMBER;
}

ULONG ShowPoolUnits(IQuilletMgr* ql, const WCHAR* name) {
  PrintFormat(u"\nStorate units in pool %-s:\n\n", {name});
  // The heading is out before the list call, so a failure or the "no units" text appears beneath
  // it.
  PrintHeading(kTextUnitHeading);
  std::vector<_qlresourcename> units;
  ULONG status = ListResources(ql, nullptr, name, kTypeUnit, &units);
  if (status != 0) return ReportListFailure(kTextListFailed, status);
  if (units.empty()) {
    PrintText(kTextNoUnits);
    return 0;
  }
  for (const auto& unit : units) {
    _qlgetresource r{};
    status = 0;
    ql->MQlGetResourceInfo(name, kTypeUnit, unit.Name, &r, &status);
    // Unlike the disks in ShowPoolDetails, a unit that cannot be read ends the listing, with the
    // lines before it already printed.
    if (status != 0) {
      PrintFailure(kTextInfoFailed, status);
      return status;
    }
    PrintUnitLine(r.geql.geStorageInfo);
  }
  return 0;
}

// One call fills the whole record, so a failure prints no partial statistics.
ULONG ShowPoolStatistics(IQuilletMgr* ql, const WCHAR* name) {
  _qlgetpoolstats s{};
  ULONG status = 0;
  ql->MQlGetPoolStats(name, &s, &status);
  if (status != 0) {
    PrintFailure(kTextInfoFailed, status);
    return status;
  }
  PrintFormat(u"\nPool:           %-s\n", {name});
  PrintFormat(u"Copy-outs:      %-d\n", {s.gpsNoOfCopyOuts});
  PrintFormat(u"Read requests:  %-d\n", {s.gpsNoOfQlReads});
  PrintFormat(u"Write requests: %-d\n", {s.gpsNoOfQlWrites});
  PrintFormat(u"Disk reads:     %-d\n", {s.gpsNoOfDiskReads});
  PrintFormat(u"Disk writes:    %-d\n", {s.gpsNoOfDiskWrites});
  PrintFormat(u"Split reads:    %-d\n", {s.gpsNoOfSplitQlReads});
  PrintFormat(u"Split writes:   %-d\n\n", {s.gpsNoOfSplitQlWrites});
  return 0;
}

ULONG ShowPoolDetails(IQuilletMgr* ql, const WCHAR* name) {
  _qlgetresource r{};
  ULONG status = 0;
  ql->MQlGetResourceInfo(name, kTypePool, name, &r, &status);
  if (status != 0) {
    PrintFailure(kTextInfoFailed, status);
    return status;
  }
  const _qlpoolinfo& p = r.geql.gePoolInfo;
  PrintFormat(u"\nPool:         %-s\n", {NameOf(r.geResourceHdr.geResourceName, 33)});
  PrintFormat(u"Capacity:     %-d MB\n", {CapacityMb(r.geResourceHdr.geResourceCapacity, r.geResourceHdr.geResourceCapacityUnits)});
  PrintFormat(u"Free space:   %-d MB\n", {FreeSpaceMb(p)});
  // Sectors of 512 bytes to KB: a size of 128 is shown as 64.
  PrintFormat(u"Segment size: %-d KB\n", {p.gpiSegSize >> 1});
  PrintFormat(u"Created:      %-s\n", {TimeText(p.gpiCreationDate)});
  PrintFormat(u"Modified:     %-s\n", {TimeText(p.gpiDateMemberMod)});
  PrintFormat(u"Version:      %-d.%-d\n\n", {p.gpiODSMajorVer, p.gpiODSMinorVer});
  PrintHeading(kTextDiskHeading);
  std::vector<_qlresourcename> disks;
  status = ListResources(ql, nullptr, name, kTypeDisk, &disks);
  if (status != 0) return ReportListFailure(kTextListFailed, status);
  if (disks.empty()) {
    PrintText(kTextNoPoolDisks);
    return 0;
  }
  for (const auto& disk : disks) {
    _qlgetresource d{};
    status = 0;
    ql->MQlGetResourceInfo(name, kTypeDisk, disk.Name, &d, &status);
    // A disk deleted since the list was fetched is passed over; another failure ends the listing
    // after the lines already printed.
    if (GoneMeanwhile(status)) continue;
    if (status != 0) {
      PrintFailure(kTextInfoFailed, status);
      return status;
    }
    const snapinfo& s = d.geql.geSnapInfo;
    // A snapshot number other than 0 marks a snapshot; 0 is a virtual disk.
    std::u16string kind = LoadText(s.gsnpiSnapNumber != 0 ? kTextSnapshot : kTextVirtual);
    // The gsnpiDelSpace figure is scaled with the units code of the disk's own capacity. The drive
    // field is read with a room of 8 characters, not the 33 of a name field.
    PrintFormat(u"%-24s %-10s %-14d %-14d %-6s %-6d\n",
                {NameOf(disk), kind, CapacityMb(d.geResourceHdr.geResourceCapacity, d.geResourceHdr.geResourceCapacityUnits),
                 CapacityMb(s.gsnpiDelSpace, d.geResourceHdr.geResourceCapacityUnits), NameOf(s.gsnpiDriveString, 8),
                 s.gsnpiFamilyNumber});
  }
  return 0;
}

// The available unit with number `number` (the last one when several have it), or null.
const storageinfo* FindUnit(const std::vector<storageinfo>& units, ULONG number) {
  // The result points into `units`, so it holds as long as that vector is neither changed nor
  // destroyed; the callers copy the record before they pass it on.
  const storageinfo* found = nullptr;
  for (const auto& u : units) {
    if (u.gsiUnitNumber == number) found = &u;
  }
  return found;
}

}  // namespace

// Splits the 64-bit time into the two halves of a FILETIME. The buffer of 35 exceeds the 32 that
// FormatFileTime insists on, so it is at least terminated, and a time that cannot be shown comes
// back as an empty string.
std::u16string TimeText(LONGLONG time) {
  WCHAR text[35];
  FormatFileTime(FILETIME{DWORD(ULONGLONG(time)), DWORD(ULONGLONG(time) >> 32)}, text, 35);
  return text;
}

// Factor brings the capacity to KB and the shift to MB, rounding down: 2 with units code 3 is
// 2097152 KB, so 2048 MB; 1536 with code 1 is 1 MB.
ULONGLONG CapacityMb(ULONG capacity, ULONG units) { return (ULONGLONG(capacity) * Factor(units)) >> 10; }
// Gives the same value as CapacityMb, since dividing an unsigned number by 1024 equals a shift by
// 10.
ULONGLONG UnitCapacityMb(ULONG capacity, ULONG units) { return ULONGLONG(capacity) * Factor(units) / 1024; }

void FormatFileTime(const FILETIME& time, WCHAR* buffer, std::size_t room) {
  // With this little room the buffer is left unwritten, without even a terminator. Past this check
  // it holds an empty string until the final copy, so each later return leaves it valid.
  if (room <= 32) return;
  buffer[0] = 0;
  ULONGLONG ticks = (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (ticks == 0) return;
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns units since 1601
  // 100 ns ticks since 1601 become seconds since 1970: 116444736600000000 is 600000000 ticks past
  // the epoch, so 60 seconds. The arithmetic is signed because dates before 1970 come out
  // negative.
  LONGLONG seconds = (LONGLONG(ticks) - LONGLONG(kUnixEpoch)) / 10000000;
  // A value with the top bit set is no date here and gives an empty string.
  if (LONGLONG(ticks) < 0) return;
  std::time_t t = std::time_t(seconds);
  std::tm local{};
  // The date is shown in the time zone of the machine the tool runs on, not in that of the node.
  if (!localtime_r(&t, &local)) return;
  int hour = local.tm_hour;
  // The half is chosen before the hour is reduced, since 15 becomes 3 and would then read as
  // morning; 12 stays 12 PM.
  const char16_t* half = hour >= 12 ? u" PM" : u" AM";
  if (hour > 12) hour -= 12;
  std::u16string text;
  // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
  if (!cli::FormatText(u"%01d/%01d/%d %01d:%02d%s",
                       {local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, hour, local.tm_min, half}, &text)) {
    return;
  }
  WideCopy(buffer, room, text);
}

// A cluster session walks the members and lists each one's pools through a session of its own; any
// other session lists the pools of its one node. Both paths collect a node's pools with PoolLines
// first and print them afterwards, so a failure in the middle of a node prints none of that node's
// pools.
ULONG ListPools(const WCHAR* node) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  const cli::NodeSession& s = Session();
  std::vector<_qlgetresource> pools;
  bool listed = false;
  if (s.clusterMember) {
    std::vector<std::u16string> members;
    status = ClusterMembers(s.vyr, &members);
    if (status != 0) return ReportListFailure(kTextClusterInfo, status);
    PrintHeading(kTextPoolHeading);
    for (const auto& member : members) {
      IDurivivozu* vyr = nullptr;
      IQuilletMgr* ql = nullptr;
      bool is_member = false;
      // A member that cannot be reached is left out without a message, and the others are still
      // listed.
      if (cli::OpenNodeSession(member.c_str(), &vyr, &ql, &is_member) != 0) continue;
      // PoolLines appends, so without this the previous member's pools would be printed again
      // under this member's name.
      pools.clear();
      status = PoolLines(ql, member.c_str(), member, true, &pools, &listed);
      // Closed before the status is looked at, so that the early return does not leave the
      // member's session open.
      cli::CloseNodeSession(vyr, ql);
      if (status != 0) return status;
      for (const auto& r : pools) {
        // PoolLines also hands over pools without units; they are dropped here, yet have already
        // set `listed`.
        if (r.geql.gePoolInfo.gpiUnitCount != 0) PrintPoolLine(r, member);
      }
    }
    if (!listed) PrintText(kTextNoPools);
    return 0;
  }
  // The owner column needs a name even when no node was given; the list call itself still gets the
  // null.
  std::u16string owner = node ? node : s.node;
  status = PoolLines(s.ql, node, owner, false, &pools, &listed);
  if (status != 0) return status;
  // Printed after the pools were fetched, so a failed listing shows its error without a heading,
  // unlike the cluster path.
  PrintHeading(kTextPoolHeading);
  if (!listed) PrintText(kTextNoPools);
  for (const auto& r : pools) {
    if (r.geql.gePoolInfo.gpiUnitCount != 0) PrintPoolLine(r, owner);
  }
  return 0;
}

ULONG ShowPool(const WCHAR* node, const WCHAR* name, bool units, bool statistics) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  IQuilletMgr* ql = Session().ql;
  // When both switches are typed, the units win.
  if (units) return ShowPoolUnits(ql, name);
  if (statistics) return ShowPoolStatistics(ql, name);
  return ShowPoolDetails(ql, name);
}

// Name, segment size and unit list are checked before the session is opened, so a typing error
// costs no connection. Then each wanted number is matched to an available unit, and MQlCreatePool
// is called once with all of them or not at all.
ULONG CreatePool(const WCHAR* node, const WCHAR* name, const WCHAR* units, const WCHAR* segsize) {
  if (WideLength(name) > kMaxNewName) {
    PrintFailure(kTextNameTooLong, QL_BAD_RESOURCE_NAME);
    return QL_BAD_RESOURCE_NAME;
  }
  ULONG seg = kDefaultSegSize;
  // A segment size that is no plain number is told as the driver tells one it cannot use.
  if (segsize && !ParseCanonical(segsize, &seg)) {
    PrintFailure(kTextBadNumber, QL_BAD_SEGMENT_SIZE);
    return QL_BAD_SEGMENT_SIZE;
  }
  if (!units) {
    PrintFailure(kTextNoUnitsSwitch, QL_BAD_UNIT_COUNT);
    return QL_BAD_UNIT_COUNT;
  }
  // Every entry must be a unit number, and none twice: a pool is never made of other units than
  // the ones asked for.
  std::vector<ULONG> wanted;
  std::u16string_view list = units;
  // Cuts the list at its commas: "3,5" gives "3" from 0 to the comma at 1, then "5" from 2 to the
  // end. An empty entry, as in "3," or "3,,5", is no canonical number and refuses the whole list,
  // as an empty list does.
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(u',', start);
    std::u16string entry(list.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start));
    ULONG number = 0;
    bool repeated = false;
    if (ParseCanonical(entry.c_str(), &number)) {
      // Numbers are compared, not text; as ParseCanonical refuses "03", one unit cannot be written
      // in two ways.
      for (ULONG w : wanted) repeated = repeated || w == number;
    }
    if (!ParseCanonical(entry.c_str(), &number) || repeated) {
      PrintFailure(kTextBadUnits, QL_BAD_UNIT_NUMBER);
      return QL_BAD_UNIT_NUMBER;
    }
    wanted.push_back(number);
    if (comma == std::u16string_view::npos) break;
    start = comma + 1;
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  IQuilletMgr* ql = Session().ql;
  std::vector<storageinfo> available;
  status = AvailableUnits(ql, node, 0, &available);
  if (status != 0) return ReportListFailure(kTextUnitsFailed, status);
  if (available.empty()) {  // none of the wanted units is there: no pool is made
    PrintText(kTextNoUnits);
    return QL_BAD_UNIT_NUMBER;
  }
  std::vector<storageinfo> chosen;
  // The units keep the order in which they were typed. One missing number returns here, before
  // anything is changed.
  for (ULONG number : wanted) {
    const storageinfo* u = FindUnit(available, number);
    if (!u) return BadUnit(ql, node, number);
    chosen.push_back(*u);
  }
  // The name was limited to 23 characters above, so it fits with its terminator and the rest of
  // the buffer stays zero.
  WCHAR pool[33] = {};
  WideCopy(pool, 33, name);
  status = 0;
  ql->MQlCreatePool(pool, node, chosen.data(), ULONG(chosen.size()), seg, 2, &status);
  if (status != 0) {
    PrintFailure(kTextCreatePool, status);
    return status;
  }
  PrintText(kTextSucceeded);
  return 0;
}

// The pool is first resolved to its owner node, because the unit has to be among those available
// on that node, whichever node the session is open to.
ULONG AddUnit(const WCHAR* node, const WCHAR* name, const WCHAR* unit) {
  if (!unit) {
    PrintFailure(kTextNoUnitSwitch, QL_BAD_UNIT_COUNT);
    return QL_BAD_UNIT_COUNT;
  }
  ULONG number = 0;
  if (!ParseCanonical(unit, &number)) {
    PrintFormat(u"%s", {LoadText(kTextBadUnits)});
    return QL_BAD_UNIT_NUMBER;
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  IQuilletMgr* ql = Session().ql;
  std::u16string pool, owner;
  status = QueryNameSpace(ql, name, &pool, &owner);
  if (status != 0) {
    // An unknown name gets its own text; other failures of the lookup share the second one.
    PrintFailure(status == QL_NO_SUCH_NAME ? kTextPoolNotFound : kTextPoolOfDisk, status);
    return status;
  }
  std::vector<storageinfo> available;
  status = AvailableUnits(ql, owner.c_str(), 0, &available);
  if (status != 0) return ReportListFailure(kTextUnitsFailed, status);
  if (available.empty()) {  // the wanted unit is not there: the pool stays as it is
    PrintText(kTextNoUnits);
    return QL_BAD_UNIT_NUMBER;
  }
  const storageinfo* u = FindUnit(available, number);
  if (!u) return BadUnit(ql, owner.c_str(), number);
  // The call takes a pointer it may write through, so it gets a copy rather than the entry of the
  // const list.
  storageinfo record = *u;
  status = 0;
  ql->MQlAddStorageUnits(name, &record, 1, &status);
  if (status != 0) {
    PrintFailure(kTextAddUnit, status);
    return status;
  }
  PrintText(kTextSucceeded);
  return 0;
}

// No search among the available units is made, unlike in AddUnit: the record carries the number
// alone, its other fields zero, and the node answers whether the pool has such a unit.
ULONG RemoveUnit(const WCHAR* node, const WCHAR* name, const WCHAR* unit) {
  if (!unit) {
    PrintFailure(kTextNoUnitSwitch, QL_BAD_UNIT_COUNT);
    return QL_BAD_UNIT_COUNT;
  }
  ULONG number = 0;
  if (!ParseCanonical(unit, &number)) {
    PrintFailure(kTextBadUnits, QL_BAD_UNIT_NUMBER);
    return QL_BAD_UNIT_NUMBER;
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  storageinfo record{};
  record.gsiUnitNumber = number;
  status = 0;
  Session().ql->MQlRemoveStorageUnits(name, &record, 1, &status);
  if (status != 0) {
    PrintFailure(kTextRemoveUnit, status);
    return status;
  }
  PrintText(kTextSucceeded);
  return 0;
}

ULONG DeletePool(const WCHAR* node, const WCHAR* name) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  Session().ql->MQlDeletePool(name, 1, &status);
  if (status != 0) {
    // For a pool that still holds disks the text is printed with 0 in place of the status, but the
    // caller gets the real status, so the command still counts as failed.
    PrintFailure(kTextDeletePool, status == QL_POOL_NOT_EMPTY ? 0 : status);
    return status;
  }
  PrintText(kTextSucceeded);
  return 0;
}

ULONG ListUnits(const WCHAR* node, bool nodeGiven) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  const cli::NodeSession& s = Session();
  // The flag is 0 in just one case: a session to a cluster member with no node switch typed. A
  // standalone node, or a node named by switch, gives 1.
  ULONG flags = (!s.clusterMember || nodeGiven) ? 1 : 0;
  std::vector<storageinfo> units;
  status = AvailableUnits(s.ql, node, flags, &units);
  if (status != 0) return ReportListFailure(kTextUnitsFailed, status);
  PrintHeading(kTextUnitHeading);
  if (units.empty()) {
    PrintText(kTextNoUnits);
    return 0;
  }
  for (const auto& u : units) PrintUnitLine(u);
  return 0;
}

// Without the node switch the open session is asked, with 0 as third argument. With it, a second
// session to the named node is opened for this one call, which passes 1.
ULONG ListDrives(const WCHAR* node, bool nodeGiven) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  ULONG mask = 0;
  if (!nodeGiven) {
    Session().vyr->MVyrGetAvailableDrives(node, &mask, 0, &status);
  } else {
    IDurivivozu* vyr = nullptr;
    IQuilletMgr* ql = nullptr;
    bool member = false;
    status = cli::ConnectFailure(cli::OpenNodeSession(node, &vyr, &ql, &member));
    if (status != 0) return status;
    vyr->MVyrGetAvailableDrives(node, &mask, 1, &status);
    // Closed before the status is checked below, so a failed call does not leave the second
    // session open.
    cli::CloseNodeSession(vyr, ql);
  }
  if (status != 0) {
    PrintFailure(kTextDrivesFailed, status);
    return status;
  }
  std::u16string letters;
  // Bit 0 is A and bit 25 is Z, and the letters run from the highest down: a mask of 0x0C, bits 3
  // and 2, gives "DC". Bits above 25 are ignored.
  for (int bit = 25; bit >= 0; --bit) {
    if (mask & (1u << bit)) letters += char16_t(u'A' + bit);
  }
  PrintFormat(LoadText(kTextDrives), {letters});
  return 0;
}

}  // namespace zhk::shotcmd
