#include "keenshot/keenshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/api/cluster_codes.h"
#include "com/objbase.h"
#include "common/cli_args.h"
#include "common/cli_text.h"
#include "common/node_session.h"
#include "common/shot_texts.h"
#include "qlapi/qlapi.h"
#include "registry/store.h"
#include "shotcmd/handler_support.h"
#include "shotcmd/shotcmd.h"
#include "win32/eventlog.h"
#include "win32/sysinfo.h"

namespace zhk::keenshot {
namespace {

using cli::Session;

// Texts of the failing steps, logged as the event's string.
const char16_t kUsage[] =
    u"usage: keenshot DISK [{GUID}] [/KEEP:N]\n"
    u"Makes the next rotation snapshot of DISK and deletes the oldest ones down to N (1 to 12, default\n"
    u"12). The Schedule service runs it for a rotation schedule; failures go to the event log. Exit 0\n"
    u"when the snapshot was made (or on a node that does not own the disk's pool), else the failing\n"
    u"status's low 8 bits, or 1.\n";

constexpr ULONG kTextCreateObject = 34;
constexpr ULONG kTextCommandFailed = 39;
constexpr ULONG kTextNameNotFound = 41;
constexpr ULONG kTextCreateSnapshot = 56;
constexpr ULONG kTextDeleteSnapshot = 57;
constexpr ULONG kTextFamilyFull = 98;
constexpr ULONG kTextConnect = 103;
constexpr ULONG kTextOutOfMemory = 104;
constexpr ULONG kTextListFailed = 105;
constexpr ULONG kTextInfoFailed = 106;

// qlapi's message 1 prints the event's string as it stands.
constexpr ULONG kEventId = 1;
constexpr ULONG kTypeDisk = 1;
// Further names tried after a creation that failed.
constexpr int kMoreNames = 12;
constexpr const char* kNoArguments = "No parms passed to Keenshot";

// A run on a node that does not own the disk's pool watches its owner before it leaves the rotation to
// it: a node that fails is seen down, and its groups taken by a survivor, only once the cluster has seen
// its lease stand still for 4 s (and a claim has brought the group online), so an owner that went down
// just before the slot would otherwise be left the rotation by every node, and the period skipped.
// The owner is trusted once it has been seen up for kWatchLooks looks; a pool that comes to this node
// meanwhile is rotated here. A pool that is not yet bound on its new owner is looked for again, too.
constexpr int kWatchLooks = 8;
// Looks at most, one a second (ZHK_TEST_KEENSHOT_LOOK_MS shortens the pause for tests).
constexpr int kMostLooks = 60;
constexpr unsigned kLookMs = 1000;
// A rotation snapshot made at most this long before the run began belongs to the same slot: the former
// owner ran it before it went down, on a clock that may differ a little from this node's. The slots of
// one job lie a day apart or more.
constexpr LONGLONG kSameSlot100ns = 120LL * 10000000LL;

// A step's failure: its text and status.
struct Failure {
  ULONG text = 0;
  ULONG status = 0;
};

void LogEvent(WORD type, const char* text) { QlNTEventLogging(type, kEventId, text); }

struct Snapshot {
  std::u16string name;
  LONGLONG created = 0;
};

void PauseBetweenLooks() {
  unsigned ms = kLookMs;
  if (const char* text = std::getenv("ZHK_TEST_KEENSHOT_LOOK_MS"); text && *text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end == 0 && value > 0 && value < kLookMs) ms = unsigned(value);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

LONGLONG SystemTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return LONGLONG((ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// A pool not bound on the node that the cluster has just made its owner.
bool PoolNotYetHere(ULONG status) { return status == QL_NO_SUCH_POOL || status == QL_POOL_OFFLINE; }

class Rotation {
 public:
  Rotation(std::u16string disk, ULONG keep) : disk_(std::move(disk)), keep_(keep), prefix_(RotationPrefix(disk_)) {}

  // 0 when the snapshot was made (or this node has nothing to do); otherwise the failure.
  Failure Run() {
    const LONGLONG began = SystemTimeNow();
    IQuilletMgr* ql = Session().ql;
    std::u16string owner;
    if (ULONG s = shotcmd::QueryNameSpace(ql, disk_.c_str(), &pool_, &owner); s != 0) return {kTextNameNotFound, s};
    // Every node of a cluster carries the job; the pool's owner alone rotates its disks.
    bool came = false;
    if (!owner.empty() && !EqualNoCase(owner, Session().node)) {
      if (!ComesHere()) return {};
      came = true;
    }

    std::vector<_qlresourcename> names;
    ULONG s = ListDisks(&names);
    if (s == ULONG(E_OUTOFMEMORY)) return {kTextOutOfMemory, s};
    if (s != 0) return {kTextListFailed, s};
    if (names.empty()) return {kTextCommandFailed, ULONG(E_FAIL)};

    std::vector<_qlgetresource> records(names.size());
    const _qlgetresource* named = nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      ql->MQlGetResourceInfo(pool_.c_str(), kTypeDisk, names[i].Name, &records[i], &s);
      if (s != 0) return {kTextInfoFailed, s};
      if (!named && EqualNoCase(shotcmd::NameOf(records[i].geResourceHdr.geResourceName, 33), disk_)) {
        named = &records[i];
      }
    }
    if (!named) return {kTextNameNotFound, QL_NO_SUCH_NAME};
    const snapinfo& disk = named->geql.geSnapInfo;

    ULONG family = 0;
    for (const _qlgetresource& r : records) {
      const snapinfo& d = r.geql.geSnapInfo;
      if (d.gsnpiSnapNumber == 0 || d.gsnpiFamilyNumber != disk.gsnpiFamilyNumber) continue;
      ++family;
      std::u16string name = shotcmd::NameOf(r.geResourceHdr.geResourceName, 33);
      if (d.gsnpiDriveString[0] == 0 && name.size() >= prefix_.size() &&
          EqualNoCase(std::u16string_view(name).substr(0, prefix_.size()), prefix_)) {
        candidates_.push_back({name, d.gsnpiCreatedDate});
      }
    }
    if (family - candidates_.size() >= kMaxFamily) return {kTextFamilyFull, QL_TOO_MANY_SNAPSHOTS};
    // Oldest first; equal times keep the pool's order.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Snapshot& a, const Snapshot& b) { return a.created < b.created; });
    // A pool that came here from a node that went down: that node may have made this slot's snapshot.
    if (came && !candidates_.empty() && candidates_.back().created >= began - kSameSlot100ns) return {};

    // A full family makes room first; otherwise nothing is deleted until the new snapshot exists, so
    // that a failed creation costs no rotation snapshot.
    if (family >= kMaxFamily) {
      if (Failure f = DeleteOldest(candidates_.size() - 1); f.status != 0) return f;
    }
    std::u16string next = candidates_.empty()
                              ? NextRotationName(prefix_, 99)
                              : NextRotationName(prefix_, RotationCounter(candidates_.back().name, prefix_.size()));
    if (Failure f = Create(next, disk.gsnpiSnapNumber == 0); f.status != 0) return f;
    return DeleteOldest(keep_ - 1);
  }

 private:
  // Watches the pool's owner, another node: true once the pool came to this node, false once the owner
  // has been seen up long enough to rotate it itself (or the looks ran out).
  bool ComesHere() {
    for (int look = 1; look <= kMostLooks; ++look) {
      PauseBetweenLooks();
      std::u16string pool, owner;
      if (shotcmd::QueryNameSpace(Session().ql, disk_.c_str(), &pool, &owner) != 0) continue;
      if (owner.empty() || EqualNoCase(owner, Session().node)) return true;
      LONG state = -1;
      ULONG s = 0;
      Session().vyr->MVyrGetClusterNodeState(owner.c_str(), &state, &s);
      if (s == 0 && state == ClusterNodeUp && look >= kWatchLooks) return false;
    }
    return false;
  }

  // The pool's disks; a pool that the cluster is still bringing online here is waited for.
  ULONG ListDisks(std::vector<_qlresourcename>* names) {
    ULONG s = shotcmd::ListResources(Session().ql, nullptr, pool_.c_str(), kTypeDisk, names);
    for (int look = 1; Session().clusterMember && PoolNotYetHere(s) && look <= kMostLooks; ++look) {
      PauseBetweenLooks();
      names->clear();
      s = shotcmd::ListResources(Session().ql, nullptr, pool_.c_str(), kTypeDisk, names);
    }
    return s;
  }

  // Deletes the oldest candidates until `left` remain.
  Failure DeleteOldest(std::size_t left) {
    while (candidates_.size() > left) {
      ULONG s = 0;
      Session().ql->MQlDeleteDisk(pool_.c_str(), candidates_.front().name.c_str(), &s);
      if (s != 0) return {kTextDeleteSnapshot, s};
      candidates_.erase(candidates_.begin());
    }
    return {};
  }

  // Makes the snapshot named `name` (when `first` says the disk takes it), else, or when that fails,
  // tries the next names in turn.
  Failure Create(std::u16string name, bool first) {
    ULONG s = QL_TOO_MANY_SNAPSHOTS;
    if (first) s = shotcmd::CreateSnapshot(nullptr, name.c_str(), pool_.c_str(), disk_.c_str());
    for (int i = 0; s != 0 && i < kMoreNames; ++i) {
      name = NextRotationName(prefix_, RotationCounter(name, prefix_.size()));
      s = shotcmd::CreateSnapshot(nullptr, name.c_str(), pool_.c_str(), disk_.c_str());
    }
    return s == 0 ? Failure{} : Failure{kTextCreateSnapshot, s};
  }

  std::u16string disk_;
  ULONG keep_;
  std::u16string prefix_;
  std::u16string pool_;
  std::vector<Snapshot> candidates_;
};

// Rotations on one node run one after the other. Two schedules of a disk that fire together would
// otherwise both read the same snapshots, each make one and delete the same oldest: the disk kept a
// snapshot too many and the later run failed on a snapshot already gone. The lock is a file in the
// node's run folder, held until the process ends; a node whose folder cannot hold it rotates unlocked.
class RotationLock {
 public:
  RotationLock() {
    const std::string path = registry::NodeRoot() + "/run/keenshot.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RotationLock() {
    if (fd_ >= 0) close(fd_);
  }
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;

 private:
  int fd_ = -1;
};

Failure Rotate(const std::u16string& disk, ULONG keep) {
  // The object is created once on its own, so that a missing class is told apart from a node that
  // cannot be reached.
  IUnknown* probe = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                IID_IUnknown, reinterpret_cast<void**>(&probe));
  if (FAILED(hr)) {
    cli::PrintLocalNodeUnreached(ULONG(hr));
    return {kTextCreateObject, ULONG(hr)};
  }
  probe->Release();
  if (ULONG s = cli::ConnectNode(nullptr); s != 0) {
    cli::PrintLocalNodeUnreached(s);
    return {kTextConnect, s};
  }
  Failure f;
  {
    RotationLock lock;
    f = Rotation(disk, keep).Run();
  }
  cli::DisconnectNode();
  return f;
}

}  // namespace

ULONG KeepCount(const char* argument) {
  const char* colon = argument ? std::strchr(argument, ':') : nullptr;
  if (!colon) return kMaxFamily;
  const char* p = colon + 1;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  ULONG value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + ULONG(*p - '0');
    if (value > kMaxFamily) return kMaxFamily;  // also keeps the reading from overflowing
  }
  return negative || value == 0 ? kMaxFamily : value;
}

std::u16string RotationPrefix(const std::u16string& disk) { return disk.substr(0, kPrefixChars) + u"ZHK~"; }

ULONG RotationCounter(const std::u16string& name, std::size_t prefixLength) {
  ULONG counter = 0;
  for (std::size_t i = prefixLength; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i) {
    counter = (counter * 10 + ULONG(name[i] - u'0')) % 100;
  }
  return counter;
}

std::u16string NextRotationName(const std::u16string& prefix, ULONG counter) {
  return prefix + FromUtf8(std::to_string((counter + 1) % 100));
}

int KeenshotMain(int argc, char** argv) {
  if (cli::AnswerHelp(argc, argv, kUsage)) return 0;
  if (argc < 2) {
    LogEvent(EVENTLOG_INFORMATION_TYPE, kNoArguments);
    return 0;
  }
  cli::SetTextTable(cli::kShotTexts, cli::kShotTextCount);
  bool valid = true;
  std::u16string disk = FromUtf8(argv[1], &valid);
  Failure f;
  if (!valid || disk.empty() || disk.find(u'\0') != std::u16string::npos) {
    f = {kTextNameNotFound, QL_BAD_RESOURCE_NAME};
  } else {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    f = Rotate(disk, KeepCount(argc > 3 ? argv[3] : nullptr));
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  if (f.status == 0) return 0;
  // A creation that failed on every name says why the last one failed, as shotcmd would.
  std::u16string text = cli::LoadText(f.text);
  if (f.text == kTextCreateSnapshot) text += u": " + cli::FailureText(f.status);
  LogEvent(EVENTLOG_ERROR_TYPE, ToAnsi(text).c_str());
  return cli::ExitCodeOf("keenshot", f.status);
}

}  // namespace zhk::keenshot
