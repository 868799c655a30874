#include "shotsched/shotsched.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "sched/atsvc.h"
#include "win32/errors.h"
#include "client/cluster_binding.h"
#include "shotsched/shotsched_internal.h"

namespace zhk::shotsched {
namespace {

constexpr const WCHAR* kKeepSwitches[] = {u"KEEP:%d"};
constexpr const WCHAR* kSyncSwitches[] = {u"SYNC"};
constexpr CommandTemplate kTemplates[] = {
    {0, u"KEENSHOT.EXE %s0 %s1", 1, kKeepSwitches},
    {1, u"KEENSHOT.EXE %s0", 1, kSyncSwitches},
};
constexpr CommandTable kTable = {2, kTemplates};

constexpr ULONG kMaxKeep = 12;
constexpr DWORD kPreferredLength = 32000;
constexpr DWORD kMsPerHour = 3600000;
constexpr DWORD kMsPerMinute = 60000;

// Node names an add can hold (15 characters and the terminator), and the nodes of a cluster.
constexpr ULONG kNodeNameChars = 16;
constexpr ULONG kNodeSlots = 32;
// Node names a delete reads.
constexpr DWORD kLongNodeNameChars = 261;

struct NodeSlot {
  WCHAR name[kNodeNameChars];
  ULONG jobId;
};
// The nodes of the add in progress and the job entered on each.
NodeSlot g_nodes[kNodeSlots];

// Calls `each` with every job of `server`, over as many calls as the service needs. 0, or the first
// enumeration error.
template <typename Each>
ULONG ForEachJob(const WCHAR* server, Each each) {
  DWORD resume = 0;
  for (;;) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    DWORD before = resume;
    NET_API_STATUS s = NetScheduleJobEnum(server, &buffer, kPreferredLength, &read, &total, &resume);
    if (s != NERR_Success && s != ERROR_MORE_DATA) {
      NetApiBufferFree(buffer);
      return s;
    }
    auto* entries = reinterpret_cast<const AT_ENUM*>(buffer);
    for (DWORD i = 0; i < read; ++i) each(entries[i]);
    NetApiBufferFree(buffer);
    // The end: the service says so, or it returned nothing more (jobs deleted meanwhile), or the
    // resume point did not move (a service that would repeat itself for ever).
    if (s == NERR_Success || read == 0 || resume == before) return NERR_Success;
  }
}

// The nodes of `cluster` with names of at most `room` - 1 characters. 0, or the failure that ended the
// enumeration before its end (a name that does not fit: ERROR_MORE_DATA).
DWORD EnumerateNodes(HCLUSTER cluster, DWORD room, std::vector<std::u16string>* names) {
  HCLUSENUM e = zhk::clusbind::ClusterOpenEnum(cluster, CLUSTER_ENUM_NODE);
  if (!e) return GetLastError() ? GetLastError() : DWORD(ERROR_NO_MORE_ITEMS);
  std::vector<WCHAR> name(room);
  DWORD result = NERR_Success;
  for (DWORD index = 0;; ++index) {
    DWORD type = 0, cch = room;
    DWORD s = zhk::clusbind::ClusterEnum(e, index, &type, name.data(), &cch);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) {
      result = s;
      break;
    }
    names->emplace_back(name.data());
  }
  zhk::clusbind::ClusterCloseEnum(e);
  return result;
}

}  // namespace

const CommandTable* ScheduleCommandTable() { return &kTable; }

BOOL FormatJobGuid(const GUID* guid, WCHAR* buffer, ULONG chars) {
  if (!guid || !buffer || chars < kGuidTextRoom) return FALSE;
  std::u16string text = GuidToString(*guid);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return TRUE;
}

BOOL ParseJobGuid(const WCHAR* text, GUID* guid) {
  if (!text || !guid) return FALSE;
  return ParseGuid(std::u16string_view(text), guid) ? TRUE : FALSE;
}

bool DiskNameSafe(const WCHAR* disk) {
  if (!disk || !*disk) return false;
  for (const WCHAR* c = disk; *c; ++c) {
    if (*c == u'"' || *c < 0x20 || *c == 0x7F) return false;
  }
  return true;
}

std::u16string ScheduledSnapshotCommand(const WCHAR* disk, const GUID& guid, ULONG keep) {
  std::u16string command = std::u16string(kProgramWord) + u" \"" + disk + u"\" \"" + GuidToString(guid) + u"\"";
  if (keep) command += u" /KEEP:" + FromUtf8(std::to_string(keep));
  return command;
}

int ParseSnapshotCommand(const WCHAR* command, const WCHAR* disk, ULONG* keep, GUID* guid) {
  if (!command || !disk || !keep || !guid) return 0;
  if (MatchCommand(command, &kTable) != kScheduleCommandId) return 0;
  const WCHAR* name = GetParameter(0);
  if (!name || !EqualNoCase(name, disk)) return 0;
  GUID parsed{};
  if (!ParseJobGuid(GetParameter(1), &parsed)) return 0;
  // Any value the grammar takes as a number makes the job a schedule of the disk, to be listed and deleted
  // with it (the rotation tool runs it, keeping its default for a count it cannot use); a negative count
  // reads as none given, and a count beyond 32 bits as the largest.
  ULONG count = 0;
  if (const WCHAR* value = GetSwitchValue(u"KEEP")) {
    const bool negative = value[0] == u'-';
    if (value[0] == u'-' || value[0] == u'+') ++value;
    unsigned long long read = 0;
    for (; *value >= u'0' && *value <= u'9'; ++value) read = std::min(read * 10 + ULONG(*value - u'0'), 0xFFFFFFFFull);
    count = negative ? 0 : ULONG(read);
  }
  *guid = parsed;
  *keep = count;
  return 1;
}

ULONG DeleteMatchingJobs(const WCHAR* server, const WCHAR* disk, const GUID& guid) {
  std::vector<DWORD> ids;
  ULONG s = ForEachJob(server, [&](const AT_ENUM& job) {
    ULONG keep = 0;
    GUID g{};
    if (ParseSnapshotCommand(job.Command, disk, &keep, &g) && g == guid) ids.push_back(job.JobId);
  });
  if (s != NERR_Success) return s;
  ULONG result = NERR_Success;
  for (DWORD id : ids) {
    NET_API_STATUS d = NetScheduleJobDel(server, id, id);
    if (d != NERR_Success && d != NERR_JobNotFound && result == NERR_Success) result = d;
  }
  return result;
}

}  // namespace zhk::shotsched

using namespace zhk::shotsched;

ULONG ShotScheduleAdd(const WCHAR* server, const WCHAR* disk, USHORT hour, USHORT minute, UCHAR daysOfWeek,
                      UCHAR keep, int periodic, GUID* guid) {
  if (!DiskNameSafe(disk) || hour > 23 || minute > 59 || (daysOfWeek & 0x80) || keep > kMaxKeep) {
    return ERROR_INVALID_PARAMETER;
  }
  GUID id = zhk::CreateGuid();
  std::u16string command = ScheduledSnapshotCommand(disk, id, keep);
  // A command the grammar cannot read back could never be listed or deleted.
  if (command.size() >= COMMAND_LINE_CHARS) return ERROR_INVALID_PARAMETER;
  if (guid) *guid = id;
  AT_INFO info{};
  info.JobTime = DWORD(hour) * kMsPerHour + DWORD(minute) * kMsPerMinute;
  info.DaysOfMonth = 0;
  info.DaysOfWeek = daysOfWeek;
  info.Flags = periodic ? JOB_RUN_PERIODICALLY : 0;
  info.Command = command.data();

  HCLUSTER cluster = zhk::clusbind::OpenCluster(server);
  if (!cluster) {
    DWORD job = 0;
    return NetScheduleJobAdd(server, reinterpret_cast<LPBYTE>(&info), &job);
  }
  std::vector<std::u16string> names;
  ULONG result = EnumerateNodes(cluster, kNodeNameChars, &names);
  if (result == NERR_Success && names.size() > kNodeSlots) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == NERR_Success && names.empty()) result = ERROR_NO_MORE_ITEMS;
  ULONG added = 0;
  if (result == NERR_Success) {
    for (ULONG n = 0; n < names.size(); ++n) {
      NodeSlot& slot = g_nodes[n];
      std::copy(names[n].begin(), names[n].end(), slot.name);
      slot.name[names[n].size()] = 0;
      slot.jobId = 0;
    }
    for (; added < names.size(); ++added) {
      result = NetScheduleJobAdd(g_nodes[added].name, reinterpret_cast<LPBYTE>(&info), &g_nodes[added].jobId);
      if (result != NERR_Success) break;
    }
    if (result != NERR_Success) {
      for (ULONG n = 0; n < added; ++n) NetScheduleJobDel(g_nodes[n].name, g_nodes[n].jobId, g_nodes[n].jobId);
    }
  }
  zhk::clusbind::CloseCluster(cluster);
  return result;
}

ULONG ShotScheduleDel(const WCHAR* server, const WCHAR* disk, GUID* guid) {
  if (!disk || !*disk || !guid) return ERROR_INVALID_PARAMETER;
  HCLUSTER cluster = zhk::clusbind::OpenCluster(server);
  if (!cluster) return DeleteMatchingJobs(server, disk, *guid);
  std::vector<std::u16string> names;
  ULONG result = EnumerateNodes(cluster, kLongNodeNameChars, &names);
  zhk::clusbind::CloseCluster(cluster);
  // Every node is tried, also after a failure; the first failure is the answer.
  for (const auto& name : names) {
    ULONG s = DeleteMatchingJobs(name.c_str(), disk, *guid);
    if (s != NERR_Success && result == NERR_Success) result = s;
  }
  return result;
}

ULONG ShotScheduleEnum(const WCHAR* server, const WCHAR* disk, JOBINFO* table, ULONG capacity, ULONG* filled,
                       ULONG* total) {
  if (!disk || !*disk || !filled || !total) return ERROR_INVALID_PARAMETER;
  *filled = 0;
  *total = 0;
  if (!table) capacity = 0;
  return ForEachJob(server, [&](const AT_ENUM& job) {
    ULONG keep = 0;
    GUID g{};
    if (!ParseSnapshotCommand(job.Command, disk, &keep, &g)) return;
    ++*total;
    if (*filled >= capacity) return;
    JOBINFO& info = table[(*filled)++];
    info.guid = g;
    info.hour = USHORT(job.JobTime / kMsPerHour);
    info.minute = USHORT((job.JobTime % kMsPerHour) / kMsPerMinute);
    info.daysOfWeek = job.DaysOfWeek;
    info.keep = keep;
    info.periodic = job.Flags & JOB_RUN_PERIODICALLY;
  });
}
