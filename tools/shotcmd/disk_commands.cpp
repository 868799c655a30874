// VIRTUALDISK(S) and SNAPSHOT(S): the two families share their handlers; `snapshots` tells which.
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/api/cluster_codes.h"
#include "common/cli_text.h"
#include "common/node_session.h"
#include "shotcmd/handler_support.h"
#include "shotcmd/shotcmd.h"
#include "shotsched/shotsched.h"

namespace zhk::shotcmd {

using cli::LoadText;
using cli::PrintFailure;
using cli::PrintFormat;
using cli::PrintHeading;
using cli::PrintText;
using cli::Session;

namespace {

// Carries out the virtual disk and snapshot commands against the session opened for a node.
// Handlers that change something refuse bad arguments first where they can, then open the session,
// settle which pool is meant and make the manager call. Later steps use Session(), so they depend
// on OpenSessionOrReport having returned 0. Failures are printed where they occur and come back as
// a nonzero status, so a caller has nothing more to print. The two families have the same resource
// type and are told apart by the snapshot number in the disk's record.
constexpr ULONG kTextDiskListHeading = 18;
constexpr ULONG kTextWrongKind = 40;
constexpr ULONG kTextPoolOfDisk = 41;
constexpr ULONG kTextNoParent = 43;
constexpr ULONG kTextParentPool = 44;
constexpr ULONG kTextNoPool = 48;
constexpr ULONG kTextNoCapacity = 50;
constexpr ULONG kTextBadCapacity = 51;
constexpr ULONG kTextNoDrive = 52;
constexpr ULONG kTextCreateSnapshot = 56;
constexpr ULONG kTextDeleteSnapshot = 57;
constexpr ULONG kTextCreateDisk = 64;
constexpr ULONG kTextFormat = 65;
constexpr ULONG kTextDeleteDisk = 66;
constexpr ULONG kTextDrivesFailed = 68;
constexpr ULONG kTextMapFailed = 69;
constexpr ULONG kTextUnmapFailed = 70;
constexpr ULONG kTextDiskHasSnapshots = 131;
// Unlike the texts passed to PrintFailure, this one is loaded and used as a format string, with
// the drive letter as its single argument.
constexpr ULONG kTextLetterNotBack = 132;
constexpr ULONG kTextBadFileSystem = 133;
constexpr ULONG kTextNoLetterToUnmap = 134;

// Covers snapshots as well as virtual disks, so a query by this type can return either.
constexpr ULONG kTypeDisk = 1;
constexpr ULONG kTypePool = 2;
// Inclusive and in megabytes: 10 is accepted, 9 is refused.
constexpr ULONG kMinCapacityMb = 10;

// The disk's pool: the /POOL value, else the name space's answer (with the pool's node). A failure is
// printed with text 41, or for the snapshot commands that name it, 41 for an unknown name and 44
// otherwise.
ULONG ResolvePool(const WCHAR* name, const WCHAR* given, bool snapshotTexts, std::u16string* pool,
                  std::u16string* owner) {
  // Cleared up front so that an empty owner tells the caller the name space was not asked.
  owner->clear();
  if (given) {
    *pool = given;
    // A given pool is taken as typed, without checking that it exists or holds the disk; that
    // shows only when a later manager call uses it.
    return 0;
  }
  ULONG status = QueryNameSpace(Session().ql, name, pool, owner);
  if (status != 0) {
    PrintFailure(snapshotTexts && status != QL_NO_SUCH_NAME ? kTextParentPool : kTextPoolOfDisk, status);
  }
  return status;
}

// The disk's record, and the check that it is of the family asked for.
ULONG FetchDisk(const std::u16string& pool, const WCHAR* name, bool snapshots, _qlgetresource* r) {
  ULONG status = 0;
  // The outcome is read from the status argument, not from the call's return value.
  Session().ql->MQlGetResourceInfo(pool.c_str(), kTypeDisk, name, r, &status);
  if (status != 0) {
    PrintFailure(kTextInfoFailed, status);
    return status;
  }
  // A snapshot number other than 0 marks a snapshot, 0 a virtual disk. Asking for a snapshot and
  // finding number 0 therefore ends in QL_NO_SUCH_DISK, as if the name did not exist in that
  // family.
  bool is_snapshot = r->geql.geSnapInfo.gsnpiSnapNumber != 0;
  if (is_snapshot != snapshots) {
    ULONG wrong = snapshots ? QL_NO_SUCH_DISK : QL_NO_SUCH_VIRTUAL_DISK;
    PrintFailure(kTextWrongKind, wrong);
    return wrong;
  }
  return 0;
}

// Lets a handler end with one return that both prints the success text and yields 0, so it belongs
// after the last step that can fail.
ULONG Succeeded() {
  PrintText(kTextSucceeded);
  return 0;
}

// Removes the rotation schedules of a deleted disk on `node`; nothing of it reaches the command.
void RemoveSchedules(const std::u16string& node, const WCHAR* disk) {
  const WCHAR* server = node.empty() ? nullptr : node.c_str();
  ULONG filled = 0, total = 0;
  // A first call without a buffer only learns how many schedules there are; an error or a total of
  // 0 ends the work here.
  if (ShotScheduleEnum(server, disk, nullptr, 0, &filled, &total) != 0 || total == 0) return;
  // Sized from the reported total but capped at 4096 records, so a huge total cannot force a huge
  // allocation.
  std::vector<JOBINFO> jobs(std::min<ULONG>(total, 4096));
  if (ShotScheduleEnum(server, disk, jobs.data(), ULONG(jobs.size()), &filled, &total) != 0) return;
  // Bounded by the buffer as well as by the filled count, so the loop stays inside the vector
  // whatever count comes back.
  for (ULONG i = 0; i < std::min<ULONG>(filled, ULONG(jobs.size())); ++i) {
    ShotScheduleDel(server, disk, &jobs[i].guid);
  }
}

// A drive letter as typed: one letter, alone or with ':'. Answers it in upper case, or 0.
WCHAR DriveLetterOf(const WCHAR* text) {
  if (!text || !text[0]) return 0;
  // The order of the tests keeps reads inside the string: text[2] is looked at only once text[1]
  // is known to be ':'. "e" and "e:" pass, "ef" and "e:x" do not.
  if (text[1] != 0 && !(text[1] == u':' && text[2] == 0)) return 0;
  WCHAR c = text[0];
  if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
  // MapDisk relies on this range: drive - 'A' is then 0 to 25, a valid shift for a 32-bit mask.
  return (c >= u'A' && c <= u'Z') ? c : 0;
}

}  // namespace

// Walks nodes, then the pools of each node, then the disks of each pool, printing a row as soon as
// a disk is read. A failure midway therefore leaves the heading and earlier rows on the output and
// returns the error.
ULONG ListDisks(const WCHAR* node, bool snapshots) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  const cli::NodeSession& s = Session();
  ULONG none = snapshots ? kTextNoSnapshots : kTextNoDisks;
  PrintHeading(kTextDiskListHeading);
  std::vector<std::u16string> nodes;
  // On a cluster member the list spans the whole cluster; otherwise it holds just the session's
  // node.
  if (s.clusterMember) {
    status = ClusterMembers(s.vyr, &nodes);
    if (status != 0) return ReportListFailure(kTextClusterInfo, status);
    if (nodes.empty()) {
      PrintText(none);
      return 0;
    }
  } else {
    nodes.push_back(s.node);
  }
  bool printed = false;
  for (const auto& member : nodes) {
    // A member the cluster holds down owns no pool (its groups went to the others) and answers
    // nothing: the survivors' disks are listed without it.
    LONG state = 0;
    ULONG asked = 0;
    // Only a clear answer of "down" skips a member. If the state query fails, the node is still
    // asked for its pools, and any error from that is reported.
    if (s.clusterMember && s.vyr->MVyrGetClusterNodeState(member.c_str(), &state, &asked) == S_OK && asked == 0 &&
        state == ClusterNodeDown) {
      continue;
    }
    std::vector<_qlresourcename> pools;
    status = ListResources(s.ql, member.c_str(), nullptr, kTypePool, &pools);
    if (status != 0) return ReportListFailure(kTextListFailed, status);
    for (const auto& pool : pools) {
      _qlgetresource p{};
      // Has to be reset, since a skipped pool leaves its nonzero status behind for the next round.
      status = 0;
      s.ql->MQlGetResourceInfo(pool.Name, kTypePool, pool.Name, &p, &status);
      // The pool record is fetched only for this status. An offline pool, or one that vanished
      // after the enumeration, is passed over; any other error ends the listing.
      if (status == QL_POOL_OFFLINE || GoneMeanwhile(status)) continue;
      if (status != 0) {
        PrintFailure(kTextInfoFailed, status);
        return status;
      }
      std::vector<_qlresourcename> disks;
      status = ListResources(s.ql, member.c_str(), pool.Name, kTypeDisk, &disks);
      if (status != 0) return ReportListFailure(kTextListFailed, status);
      for (const auto& disk : disks) {
        _qlgetresource d{};
        status = 0;
        s.ql->MQlGetResourceInfo(pool.Name, kTypeDisk, disk.Name, &d, &status);
        // A disk can be deleted between the enumeration and this query, which is no reason to fail
        // the list.
        if (GoneMeanwhile(status)) continue;
        if (status != 0) {
          PrintFailure(kTextInfoFailed, status);
          return status;
        }
        const snapinfo& i = d.geql.geSnapInfo;
        // The enumeration mixes both families, and the snapshot number is known only from the
        // record, so the filter has to come after the query.
        if ((i.gsnpiSnapNumber != 0) != snapshots) continue;
        PrintFormat(u"%-24s %-24s %-5s %-7d %-s\n", {NameOf(disk), NameOf(pool), NameOf(i.gsnpiDriveString, 8),
                                                      i.gsnpiFamilyNumber, member});
        printed = true;
      }
    }
  }
  // Tracks rows rather than nodes or pools, so pools holding only the other family still lead to
  // the "none" text.
  if (!printed) PrintText(none);
  return 0;
}

ULONG ShowDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, bool snapshots) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  std::u16string pool_name, owner;
  status = ResolvePool(name, pool, false, &pool_name, &owner);
  if (status != 0) return status;
  _qlgetresource r{};
  status = FetchDisk(pool_name, name, snapshots, &r);
  if (status != 0) return status;
  const snapinfo& i = r.geql.geSnapInfo;
  // One unit code from the header scales both the capacity and the delspace below.
  ULONG units = r.geResourceHdr.geResourceCapacityUnits;
  PrintFormat(snapshots ? u"\nSnapshot:     %-s\n" : u"\nVirtual disk: %-s\n", {NameOf(r.geResourceHdr.geResourceName, 33)});
  PrintFormat(u"Capacity:     %-d MB\n", {CapacityMb(r.geResourceHdr.geResourceCapacity, units)});
  PrintFormat(u"Delspace:     %-d MB\n", {CapacityMb(i.gsnpiDelSpace, units)});
  PrintFormat(u"Drive letter: %-s\n", {NameOf(i.gsnpiDriveString, 8)});
  PrintFormat(u"Family:       %-d\n", {i.gsnpiFamilyNumber});
  PrintFormat(u"Created:      %-s\n", {TimeText(i.gsnpiCreatedDate)});
  PrintFormat(u"Pool:         %-s\n", {NameOf(r.geResourceHdr.gePoolName, 33)});
  PrintFormat(u"Owner node:   %-s\n\n", {owner});
  return 0;
}

// All argument checks come before the session is opened, so a mistyped command is refused without
// contacting the node. Their order decides which message is shown when several things are wrong.
ULONG CreateDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* capacity) {
  if (!pool) {
    PrintFailure(kTextNoPool, 0);
    return QL_BAD_PARAMETER;
  }
  if (!capacity) {
    PrintFailure(kTextNoCapacity, 0);
    return QL_BAD_PARAMETER;
  }
  // A name of exactly kMaxNewName characters still passes. The limit is applied on creation only,
  // so the other commands here accept longer names.
  if (WideLength(name) > kMaxNewName) {
    PrintFailure(kTextNameTooLong, QL_BAD_RESOURCE_NAME);
    return QL_BAD_RESOURCE_NAME;
  }
  ULONG mb = 0;
  // mb is compared only if the parse succeeded.
  if (!ParseCanonical(capacity, &mb) || mb < kMinCapacityMb) {
    PrintFailure(kTextBadCapacity, 0);
    return QL_BAD_PARAMETER;
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  Session().ql->MQlCreatePrimaryDisk(pool, name, LONGLONG(mb), 0, &status);
  if (status != 0) {
    PrintFailure(kTextCreateDisk, status);
    return status;
  }
  return Succeeded();
}

ULONG CreateSnapshot(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* parent) {
  if (!parent) {
    PrintFailure(kTextNoParent, 0);
    return QL_BAD_PARAMETER;
  }
  if (WideLength(name) > kMaxNewName) {
    PrintFailure(kTextNameTooLong, QL_BAD_RESOURCE_NAME);
    return QL_BAD_RESOURCE_NAME;
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  std::u16string pool_name, owner;
  // The pool is looked up through the parent, because the new snapshot has no entry of its own
  // yet; the snapshot is then created in that same pool.
  status = ResolvePool(parent, pool, true, &pool_name, &owner);
  if (status != 0) return status;
  Session().ql->MQlCreateSnapshot(pool_name.c_str(), parent, name, 0, &status);
  if (status != 0) {
    PrintFailure(kTextCreateSnapshot, status);
    return status;
  }
  return Succeeded();
}

ULONG MapDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* letter, bool unmap,
              bool snapshots) {
  if (!letter && !unmap) {
    PrintFailure(kTextNoDrive, 0);
    return QL_BAD_PARAMETER;
  }
  WCHAR drive = 0;
  // Unmapping wins if both switches are given: the letter is then not even parsed.
  if (!unmap) {
    drive = DriveLetterOf(letter);
    if (!drive) {
      PrintFailure(kTextMapFailed, 0);
      return QL_BAD_DRIVE_LETTER;
    }
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  std::u16string pool_name, owner;
  status = ResolvePool(name, pool, snapshots, &pool_name, &owner);
  if (status != 0) return status;
  _qlgetresource r{};
  // Serves two ends: it refuses a disk of the other family, and it supplies the current letter
  // that the unmap branch needs.
  status = FetchDisk(pool_name, name, snapshots, &r);
  if (status != 0) return status;
  IQuilletMgr* ql = Session().ql;
  if (unmap) {
    // The letter to remove comes from the disk's record, not from the command line. A disk without
    // one is refused with QL_BAD_DRIVE_LETTER.
    std::u16string current = NameOf(r.geql.geSnapInfo.gsnpiDriveString, 8);
    if (current.empty()) {
      PrintFailure(kTextNoLetterToUnmap, 0);
      return QL_BAD_DRIVE_LETTER;
    }
    ql->MQlUnmapDriveLetter(pool_name.c_str(), current.c_str(), name, 0, &status);
    if (status != 0) {
      PrintFailure(kTextUnmapFailed, status);
      return status;
    }
    return Succeeded();
  }
  ULONG mask = 0;
  Session().vyr->MVyrGetAvailableDrives(node, &mask, 0, &status);
  if (status != 0) {
    PrintFailure(kTextDrivesFailed, 0);
    return status;
  }
  // Bit 0 stands for A, so E tests bit 4, value 16. A clear bit means the letter is not available,
  // and the command stops before trying to map it.
  if (!(mask & (1u << (drive - u'A')))) {
    PrintFailure(kTextMapFailed, 0);
    return QL_BAD_DRIVE_LETTER;
  }
  const WCHAR drive_string[3] = {drive, u':', 0};
  ql->MQlMapDriveLetter(pool_name.c_str(), drive_string, name, 0, &status);
  if (status != 0) {
    PrintFailure(kTextMapFailed, status);
    return status;
  }
  return Succeeded();
}

ULONG FormatDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* fileSystem, bool snapshots) {
  // A format wipes the disk: a file system it cannot make is refused, never replaced by another.
  if (fileSystem && !EqualNoCase(fileSystem, u"FAT") && !EqualNoCase(fileSystem, u"NTFS")) {
    PrintFailure(kTextBadFileSystem, 0);
    return QL_BAD_PARAMETER;
  }
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  std::u16string pool_name, owner;
  status = ResolvePool(name, pool, false, &pool_name, &owner);
  if (status != 0) return status;
  // FAT sets the flag to 1; NTFS, or no /FS at all, leaves it 0.
  ULONG flags = (fileSystem && EqualNoCase(fileSystem, u"FAT")) ? 1 : 0;
  Session().ql->MQlFormatPrimaryDisk(pool_name.c_str(), name, nullptr, flags, &status);
  if (status != 0) {
    // A drive letter error is printed without its code, yet the caller still receives it.
    PrintFailure(kTextFormat, status == QL_BAD_DRIVE_LETTER ? 0 : status);
    return status;
  }
  return Succeeded();
}

// The order matters: the owner and the letter are read while the disk exists, the letter is
// unmapped before the delete, and the schedules go only after the delete succeeded.
ULONG DeleteDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, bool unmap, bool snapshots) {
  ULONG status = cli::OpenSessionOrReport(node);
  if (status != 0) return status;
  IQuilletMgr* ql = Session().ql;
  std::u16string pool_name, owner;
  status = ResolvePool(name, pool, snapshots, &pool_name, &owner);
  if (status != 0) return status;
  if (pool && !snapshots) {
    // The schedules live on the node that owns the disk's pool; the name space names it.
    std::u16string ignored;
    // With /POOL given, ResolvePool did not ask for the owner, so it is asked for here. A failure
    // does not stop the delete; the session's node is used instead.
    if (QueryNameSpace(ql, name, &ignored, &owner) != 0) owner = Session().node;
  }
  _qlgetresource r{};
  status = FetchDisk(pool_name, name, snapshots, &r);
  if (status != 0) return status;
  std::u16string letter = NameOf(r.geql.geSnapInfo.gsnpiDriveString, 8);
  // A disk without a letter makes /UNMAPDRIVE a no-op here, while MapDisk treats the same case as
  // an error. The flag also records whether there is a letter to restore.
  const bool unmapped = unmap && !letter.empty();
  if (unmapped) {
    ql->MQlUnmapDriveLetter(pool_name.c_str(), letter.c_str(), name, 0, &status);
    if (status != 0) {
      PrintFailure(kTextUnmapFailed, status);
      return status;
    }
  }
  ql->MQlDeleteDisk(pool_name.c_str(), name, &status);
  if (status != 0) {
    // For a virtual disk this status means that snapshots still depend on it, so a specific text
    // replaces the code; the status is returned unchanged.
    if (!snapshots && status == QL_POOL_NOT_EMPTY) {
      PrintFailure(kTextDiskHasSnapshots, 0);
    } else {
      PrintFailure(snapshots ? kTextDeleteSnapshot : kTextDeleteDisk, status);
    }
    // The disk stays: so does the letter it had.
    if (unmapped) {
      // Kept apart from status so that the command still returns the reason the delete failed,
      // whether or not the letter comes back.
      ULONG remapped = 0;
      ql->MQlMapDriveLetter(pool_name.c_str(), letter.c_str(), name, 0, &remapped);
      if (remapped != 0) PrintFormat(LoadText(kTextLetterNotBack), {letter});
    }
    return status;
  }
  // Snapshots have no schedules removed. If the name space gave no owner, the session's node is
  // searched.
  if (!snapshots) RemoveSchedules(owner.empty() ? std::u16string(Session().node) : owner, name);
  return Succeeded();
}

}  // namespace zhk::shotcmd
