/*
 * Checks one snapshot's figures against three limits and, when asked, deletes it. WatchdogMain
 * parses the arguments, opens a node session and has Watch::Read fill one Figures in MB. That one
 * reading decides the three checks, the messages and the deletion. The exit code travels in a
 * single variable: Watch::Fail returns 2 after printing the reason, so a failure is passed up as
 * an ordinary return value. Once the session is open, each path runs through the CloseNodeSession
 * call at the end.
 */
#include "zhkwatchdog/watchdog.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "common/node_session.h"
#include "shotcmd/handler_support.h"
#include "shotcmd/shotcmd.h"

namespace zhk::watchdog {
namespace {

constexpr ULONG kTypeDisk = 1;
constexpr ULONG kTypePool = 2;
constexpr ULONG kTypeSnapshot = 3;

// A whole decimal number, optional sign, that fits 32 bits.
bool ParseLimit(const char* text, int64_t* value) {
  if (*text == 0) return false;
  // strtoll sets errno on failure and leaves it alone on success, so a value left by an earlier
  // call would make a good number look out of range. On false, value is not written.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX || end == text) return false;
  *value = v;
  return true;
}

// Sizes are in MB. ownMb feeds both the disk-percent and the size check. drive is empty when the
// snapshot has no drive string, and the unmapping is then skipped.
struct Figures {
  ULONGLONG poolCapacityMb = 0, poolFreeMb = 0, diskCapacityMb = 0, ownMb = 0;
  std::u16string pool, drive;
};

class Watch {
 public:
  Watch(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  // Returns 2, the exit code for a failure, so callers can print and return in one statement.
  // Status 0 is passed where the call succeeded but its answer is unusable.
  int Fail(const std::string& what, ULONG status) {
    std::fprintf(err_, "ZHKWatchdog: %s (status 0x%08X).\n", what.c_str(), unsigned(status));
    return 2;
  }

  // Reads the figures of `snapshot`; 0 or the exit code after the reason.
  int Read(IQuilletMgr* ql, const std::u16string& node, const std::u16string& snapshot, Figures* f) {
    std::u16string owner;
    // This lookup comes first because it yields the pool, which the resource queries below need.
    ULONG status = shotcmd::QueryNameSpace(ql, snapshot.c_str(), &f->pool, &owner);
    if (status != 0) return Fail("the snapshot " + ToUtf8(snapshot) + " is not found", status);
    _qlgetresource s{};
    if (status = Info(ql, f->pool, kTypeSnapshot, snapshot, &s); status != 0) {
      return Fail("the snapshot " + ToUtf8(snapshot) + " cannot be read", status);
    }
    const snapinfo& info = s.geql.geSnapInfo;
    // Snapshot number 0 marks the virtual disk itself. Refusing it here also keeps ACTION 1 from
    // deleting a virtual disk named by mistake.
    if (info.gsnpiSnapNumber == 0) return Fail(ToUtf8(snapshot) + " is a virtual disk, not a snapshot", 0);
    f->ownMb = info.gsnpiDelSpace;
    f->drive = shotcmd::NameOf(info.gsnpiDriveString, 8);
    // Its virtual disk: the disk of its family with snapshot number 0, in its pool.
    std::vector<_qlresourcename> names;
    status = shotcmd::ListResources(ql, node.c_str(), f->pool.c_str(), kTypeDisk, &names);
    if (status != 0) return Fail("the disks of pool " + ToUtf8(f->pool) + " cannot be listed", status);
    bool found = false;
    for (const auto& n : names) {
      _qlgetresource d{};
      // A disk that cannot be read is passed over, so one bad entry does not end the search. If
      // that entry was the one wanted, the search ends in the "not found" failure below.
      if (Info(ql, f->pool, kTypeDisk, shotcmd::NameOf(n), &d) != 0) continue;
      if (d.geql.gePrimaryInfo.gsnpiSnapNumber == 0 && d.geql.gePrimaryInfo.gsnpiFamilyNumber == info.gsnpiFamilyNumber) {
        f->diskCapacityMb = shotcmd::CapacityMb(d.geResourceHdr.geResourceCapacity, d.geResourceHdr.geResourceCapacityUnits);
        found = true;
        break;
      }
    }
    if (!found) return Fail("the virtual disk of snapshot " + ToUtf8(snapshot) + " is not found", 0);
    _qlgetresource p{};
    if (status = Info(ql, f->pool, kTypePool, u"", &p); status != 0) {
      return Fail("the pool " + ToUtf8(f->pool) + " cannot be read", status);
    }
    f->poolCapacityMb = shotcmd::CapacityMb(p.geResourceHdr.geResourceCapacity, p.geResourceHdr.geResourceCapacityUnits);
    // The cast widens the product to 64 bits before it can overflow. The shift divides by 2048:
    // 100 free segments of size 4096 give 409600 >> 11 = 200 MB.
    f->poolFreeMb = (ULONGLONG(p.geql.gePoolInfo.gpiNoOfFreeSeg) * p.geql.gePoolInfo.gpiSegSize) >> 11;
    return 0;
  }

  static ULONG Info(IQuilletMgr* ql, const std::u16string& pool, ULONG type, const std::u16string& name,
                    _qlgetresource* r) {
    // Folds two results into one: a failed HRESULT wins, otherwise the status the manager wrote is
    // returned. Callers therefore test a single value against 0.
    ULONG status = 0;
    // A pool is named twice: as the pool and as the resource.
    HRESULT hr = ql->MQlGetResourceInfo(pool.c_str(), type, type == kTypePool ? pool.c_str() : name.c_str(), r, &status);
    return FAILED(hr) ? ULONG(hr) : status;
  }

 private:
  std::FILE* out_;
  std::FILE* err_;
};

// used * 100 > limit * whole, in 128 bits where the product could pass 64.
bool PercentExceeded(ULONGLONG used, ULONGLONG whole, int64_t limit) {
  // With nothing to divide by, any use counts as exceeded. Otherwise 801 of 1000 against 80 gives
  // 80100 > 80000, exceeded, while 800 gives equality and holds. The limit must not be negative:
  // the unsigned cast would turn it into a huge number.
  if (whole == 0) return used > 0;
  return static_cast<unsigned __int128>(used) * 100 > static_cast<unsigned __int128>(limit) * whole;
}

}  // namespace

int WatchdogMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
  constexpr const char* kUsage =
      "Usage: ZHKWatchdog NODE SNAPSHOT POOL-PERCENT DISK-PERCENT SIZE-MB ACTION\n"
      "  a negative limit is off; ACTION 0 reports, 1 also deletes the snapshot\n";
  if (AnswerHelp(argc, argv, kUsage, out)) return 0;
  int64_t pool_limit = 0, disk_limit = 0, size_limit = 0, action = 0;
  // The count is tested first, so the later operands can index argv up to 6. An empty snapshot
  // name is refused here, while an empty node name is let through.
  if (argc != 7 || !ParseLimit(argv[3], &pool_limit) || !ParseLimit(argv[4], &disk_limit) ||
      !ParseLimit(argv[5], &size_limit) || !ParseLimit(argv[6], &action) || (action != 0 && action != 1) ||
      argv[2][0] == 0) {
    std::fputs(kUsage, err);
    return 2;
  }
  bool ok = true;
  std::u16string node = FromUtf8(argv[1], &ok), snapshot = FromUtf8(argv[2], &ok);
  // The lengths are counted after conversion, in UTF-16 units and not in the bytes typed.
  if (!ok || node.size() > 32 || snapshot.size() > 32) {
    std::fputs("ZHKWatchdog: the node or snapshot name is not a valid name.\n", err);
    return 2;
  }
  Watch watch(out, err);
  IDurivivozu* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
  bool member = false;
  // An empty node name is passed as a null pointer.
  ULONG status = cli::OpenNodeSession(node.empty() ? nullptr : node.c_str(), &vyr, &ql, &member);
  if (status != 0) return watch.Fail("the node " + std::string(argv[1]) + " cannot be reached", status);
  Figures f;
  int code = watch.Read(ql, node, snapshot, &f);
  if (code == 0) {
    bool exceeded = false;
    // Free space is capped at the capacity, since the unsigned subtraction would otherwise wrap to
    // a huge used figure. The percentage printed is rounded down while the comparison is exact, so
    // 801 of 1000 MB is reported as 80% full, beyond the limit of 80%.
    if (pool_limit >= 0 && PercentExceeded(f.poolCapacityMb - std::min(f.poolFreeMb, f.poolCapacityMb), f.poolCapacityMb, pool_limit)) {
      std::fprintf(out, "Pool %s is %llu%% full, beyond the limit of %lld%%.\n", ToUtf8(f.pool).c_str(),
                   (unsigned long long)(f.poolCapacityMb ? (f.poolCapacityMb - std::min(f.poolFreeMb, f.poolCapacityMb)) * 100 / f.poolCapacityMb : 0),
                   (long long)pool_limit);
      exceeded = true;
    }
    if (disk_limit >= 0 && PercentExceeded(f.ownMb, f.diskCapacityMb, disk_limit)) {
      std::fprintf(out, "Snapshot %s holds %llu MB, %llu%% of its virtual disk, beyond the limit of %lld%%.\n",
                   argv[2], (unsigned long long)f.ownMb,
                   (unsigned long long)(f.diskCapacityMb ? f.ownMb * 100 / f.diskCapacityMb : 0), (long long)disk_limit);
      exceeded = true;
    }
    // The sign test must precede the cast: -1 would become the largest unsigned value.
    if (size_limit >= 0 && f.ownMb > ULONGLONG(size_limit)) {
      std::fprintf(out, "Snapshot %s holds %llu MB, beyond the limit of %lld MB.\n", argv[2], (unsigned long long)f.ownMb,
                   (long long)size_limit);
      exceeded = true;
    }
    code = exceeded ? 1 : 0;
    if (exceeded && action == 1) {
      if (!f.drive.empty()) {
        ql->MQlUnmapDriveLetter(f.pool.c_str(), f.drive.c_str(), snapshot.c_str(), 0, &status);
        if (status != 0) code = watch.Fail("the snapshot's drive " + ToUtf8(f.drive) + " cannot be unmapped", status);
      }
      // A failed unmapping has changed the code to 2, so the snapshot is kept. After a successful
      // deletion the code stays 1, because the limit was still exceeded.
      if (code == 1) {
        ql->MQlDeleteDisk(f.pool.c_str(), snapshot.c_str(), &status);
        if (status != 0) {
          code = watch.Fail("the snapshot cannot be deleted", status);
        } else {
          std::fprintf(out, "Snapshot %s deleted.\n", argv[2]);
        }
      }
    }
  }
  cli::CloseNodeSession(vyr, ql);
  return code;
}

}  // namespace zhk::watchdog
