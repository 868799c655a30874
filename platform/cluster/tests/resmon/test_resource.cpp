// ZhkTestRes.dll: the resource DLL of the type "ZHK Test Resource", for the monitor's and the
// failover tests. Built with ZHK_TEST_RESOURCE_SUITE_TYPES it is ZhkSuiteTestRes.dll instead, which
// stands in for resource DLLs of the suite's types "ZHK Served Disk", "ZHK Connected Disk" and
// "ZHK Pool" in the management client's tests.
//
// Online takes an exclusive lock (flock) on the file its private property "LockFile" names and holds
// it until Offline or Terminate; each change is appended to the file "HolderLog" names as
// "<ms> <node> <resource> acquire|release|busy" ("busy": the lock was held by someone else, which
// a correct cluster never lets happen). The private property "Mode" makes it misbehave:
//   FailOnline      Online answers ERROR_RESOURCE_NOT_AVAILABLE
//   StayPending     Online answers ERROR_IO_PENDING and never reports
//   CrashOnline     Online aborts the process
//   FailLooksAlive  LooksAlive answers FALSE      FailIsAlive  IsAlive answers FALSE
//   HangTerminate   Terminate never returns
//   RefuseRename    CLUSCTL_RESOURCE_SET_NAME answers ERROR_INVALID_NAME (the name stays)
//   SlowOnline      Online's worker waits 300 ms before it takes the lock
//   SlowOffline     Offline and Terminate wait 300 ms before they let the lock go
//   FailOffline     Offline answers ERROR_TIMEOUT and keeps the lock (as a driver that never answered)
//   ReportOfflineFailed  Offline reports ClusterResourceFailed and answers ERROR_IO_PENDING, keeping
//                   the lock
//   StayPendingOffline   Offline answers ERROR_IO_PENDING, never reports and keeps the lock
//   ReportFirst     Online's worker has reported before Online answers ERROR_IO_PENDING
// Mode is read again at every call, so a test may change it while the resource is online.
// The DLL can be the quorum: it has Arbitrate and Release (Arbitrate answers ERROR_NOT_READY with the
// Mode FailArbitrate). Open, Close, Arbitrate, Release and every control are logged to the cluster
// log ("Open request.", "Close request.", "Arbitrate request.", "Release request.", "control CODE").
// VALIDATE_PRIVATE_PROPERTIES and GET_CHARACTERISTICS are answered here (a Mode outside the list
// above is refused with ERROR_INVALID_PARAMETER); every other control is left to the service.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "cluster/resmon/resapi.h"
#include "win32/errors.h"
#include "win32/sysinfo.h"

namespace {

using namespace zhk;

#ifdef ZHK_TEST_RESOURCE_SUITE_TYPES
constexpr const char16_t* kTypes[] = {u"ZHK Served Disk", u"ZHK Connected Disk", u"ZHK Pool"};
#else
constexpr const char16_t* kTypes[] = {u"ZHK Test Resource"};
#endif

constexpr const char16_t* kModes[] = {u"", u"FailOnline", u"StayPending", u"CrashOnline", u"FailLooksAlive",
                                      u"FailIsAlive", u"HangTerminate", u"FailArbitrate", u"RefuseRename",
                                      u"SlowOnline", u"SlowOffline", u"ReportFirst", u"FailOffline",
                                      u"ReportOfflineFailed", u"StayPendingOffline"};

PSET_RESOURCE_STATUS_ROUTINE g_set_status = nullptr;
PLOG_EVENT_ROUTINE g_log = nullptr;

struct TestResource {
  TestResource* self;
  std::u16string name;
  HKEY params = nullptr;
  RESOURCE_HANDLE handle = nullptr;
  std::mutex mu;
  int lock_fd = -1;
  std::thread online;
  std::atomic<bool> cancel{false};
};

std::u16string Param(TestResource* r, const char16_t* name) {
  BYTE data[1024];
  DWORD type = 0, size = sizeof data - 2;
  if (ClusterRegQueryValue(r->params, name, &type, data, &size) != ERROR_SUCCESS) return u"";
  data[size] = data[size + 1] = 0;
  std::u16string out;
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (!c) break;
    out.push_back(c);
  }
  return out;
}

void Holder(TestResource* r, const char* what) {
  std::string path = ToUtf8(Param(r, u"HolderLog"));
  if (path.empty()) return;
  WCHAR node[32];
  DWORD n = 32;
  if (!GetComputerNameW(node, &n)) n = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = std::to_string(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) + " " +
                     ToUtf8(std::u16string(node, n)) + " " + ToUtf8(r->name) + " " + what + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

void Release(TestResource* r) {
  std::lock_guard lock(r->mu);
  if (r->lock_fd < 0) return;
  Holder(r, "release");
  close(r->lock_fd);  // drops the lock
  r->lock_fd = -1;
}

void StopOnlineWorker(TestResource* r) {
  r->cancel = true;
  if (r->online.joinable()) r->online.join();
  r->cancel = false;
}

// Takes the lock, retrying for a while, and reports the outcome.
void OnlineWorker(TestResource* r) {
  std::string path = ToUtf8(Param(r, u"LockFile"));
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (Param(r, u"Mode") == u"SlowOnline") {
    for (int i = 0; i < 30 && !r->cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool busy_logged = false;
  bool held = false;
  for (int i = 0; fd >= 0 && i < 40 && !r->cancel; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held = true;
      break;
    }
    if (!busy_logged) {
      Holder(r, "busy");
      busy_logged = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RESOURCE_STATUS status{};
  if (held) {
    std::lock_guard lock(r->mu);
    r->lock_fd = fd;
    Holder(r, "acquire");
    status.ResourceState = ClusterResourceOnline;
  } else {
    if (fd >= 0) close(fd);
    LogResourceEvent(g_log, r->handle, LOG_ERROR, u"cannot lock %1", FromUtf8(path));
    status.ResourceState = ClusterResourceFailed;
  }
  if (!r->cancel) g_set_status(r->handle, &status);
}

TestResource* Check(RESID id) {
  auto* r = static_cast<TestResource*>(id);
  return r && r->self == r ? r : nullptr;
}

RESID Open(const WCHAR* name, HKEY key, RESOURCE_HANDLE handle) {
  auto* r = new TestResource;
  r->self = r;
  r->name = name;
  r->handle = handle;
  if (DWORD e = ClusterRegCreateKey(key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &r->params, nullptr)) {
    delete r;
    SetLastError(e);
    return nullptr;
  }
  LogResourceEvent(g_log, handle, LOG_INFORMATION, u"Open request.");
  return r;
}

void Close(RESID id) {
  TestResource* r = Check(id);
  if (!r) return;
  StopOnlineWorker(r);
  Release(r);
  LogResourceEvent(g_log, r->handle, LOG_INFORMATION, u"Close request.");
  ClusterRegCloseKey(r->params);
  r->self = nullptr;
  delete r;
}

DWORD Online(RESID id, HANDLE*) {
  TestResource* r = Check(id);
  if (!r) return ERROR_RESOURCE_NOT_FOUND;
  std::u16string mode = Param(r, u"Mode");
  LogResourceEvent(g_log, r->handle, LOG_INFORMATION, u"Online request, mode '%1'.", mode);
  if (mode == u"FailOnline") return ERROR_RESOURCE_NOT_AVAILABLE;
  if (mode == u"StayPending") return ERROR_IO_PENDING;
  if (mode == u"CrashOnline") std::abort();
  StopOnlineWorker(r);
  r->online = std::thread(OnlineWorker, r);
  if (mode == u"ReportFirst") r->online.join();
  return ERROR_IO_PENDING;
}

void SlowOffline(TestResource* r) {
  if (Param(r, u"Mode") == u"SlowOffline") std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

DWORD Offline(RESID id) {
  TestResource* r = Check(id);
  if (!r) return ERROR_RESOURCE_NOT_FOUND;
  std::u16string mode = Param(r, u"Mode");
  if (mode == u"FailOffline") return ERROR_TIMEOUT;
  if (mode == u"StayPendingOffline") return ERROR_IO_PENDING;
  if (mode == u"ReportOfflineFailed") {
    RESOURCE_STATUS status{};
    status.ResourceState = ClusterResourceFailed;
    g_set_status(r->handle, &status);
    return ERROR_IO_PENDING;
  }
  StopOnlineWorker(r);
  SlowOffline(r);
  Release(r);
  return ERROR_SUCCESS;
}

void Terminate(RESID id) {
  TestResource* r = Check(id);
  if (!r) return;
  if (Param(r, u"Mode") == u"HangTerminate") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  StopOnlineWorker(r);
  SlowOffline(r);
  Release(r);
}

BOOL Alive(RESID id, const char16_t* failing_mode) {
  TestResource* r = Check(id);
  if (!r || Param(r, u"Mode") == failing_mode) return FALSE;
  std::lock_guard lock(r->mu);
  return r->lock_fd >= 0;
}
DWORD Arbitrate(RESID id, PQUORUM_RESOURCE_LOST) {
  TestResource* r = Check(id);
  if (!r) return ERROR_RESOURCE_NOT_FOUND;
  LogResourceEvent(g_log, r->handle, LOG_INFORMATION, u"Arbitrate request.");
  return Param(r, u"Mode") == u"FailArbitrate" ? DWORD(ERROR_NOT_READY) : DWORD(ERROR_SUCCESS);
}

DWORD ReleaseQuorum(RESID id) {
  TestResource* r = Check(id);
  if (!r) return ERROR_RESOURCE_NOT_FOUND;
  LogResourceEvent(g_log, r->handle, LOG_INFORMATION, u"Release request.");
  return ERROR_SUCCESS;
}

BOOL LooksAlive(RESID id) { return Alive(id, u"FailLooksAlive"); }
BOOL IsAlive(RESID id) { return Alive(id, u"FailIsAlive"); }

DWORD WriteCharacteristics(void* out, DWORD size, DWORD* returned) {
  if (!out || size < 4) return ERROR_INSUFFICIENT_BUFFER;
  std::memset(out, 0, 4);
  *returned = 4;
  return ERROR_SUCCESS;
}

DWORD ResourceControl(RESID id, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  TestResource* r = Check(id);
  if (!r) return ERROR_RESOURCE_NOT_FOUND;
  *returned = 0;
  LogResourceEvent(g_log, r->handle, LOG_INFORMATION, u"control %1!08X!", code);
  if (code == CLUSCTL_RESOURCE_GET_CHARACTERISTICS) return WriteCharacteristics(out, out_size, returned);
  if (code == CLUSCTL_RESOURCE_SET_NAME)
    return Param(r, u"Mode") == u"RefuseRename" ? DWORD(ERROR_INVALID_NAME) : DWORD(ERROR_INVALID_FUNCTION);
  if (code != CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES) return ERROR_INVALID_FUNCTION;
  std::vector<cluster::Property> props;
  if (DWORD e = cluster::ParsePropertyList(in, in_size, &props)) return e;
  for (const auto& p : props) {
    std::u16string mode;
    if (!EqualNoCase(p.name, u"Mode")) continue;
    if (!p.AsString(&mode) || std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes))
      return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

DWORD ResourceTypeControl(const WCHAR*, DWORD code, void*, DWORD, void* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  if (code == CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS) return WriteCharacteristics(out, out_size, returned);
  return ERROR_INVALID_FUNCTION;
}

CLRES_FUNCTION_TABLE g_table = {
    sizeof(CLRES_FUNCTION_TABLE),
    CLRES_VERSION_V1_00,
    {Open, Close, Online, Offline, Terminate, LooksAlive, IsAlive, Arbitrate, ReleaseQuorum, ResourceControl,
     ResourceTypeControl},
};

}  // namespace

ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_status, PLOG_EVENT_ROUTINE log,
                                      CLRES_FUNCTION_TABLE** table) {
  if (min_version > CLRES_VERSION_V1_00 || max_version < CLRES_VERSION_V1_00) return ERROR_REVISION_MISMATCH;
  if (!type || std::none_of(std::begin(kTypes), std::end(kTypes), [&](const char16_t* t) { return EqualNoCase(type, t); }))
    return ERROR_MOD_NOT_FOUND;
  g_set_status = set_status;
  g_log = log;
  *table = &g_table;
  return ERROR_SUCCESS;
}
