/*
 * Drives the resource DLL linked into the test: SetUp creates a cluster database, starts a cluster
 * service on it and takes the DLL's function table from Startup, and the helpers then call through
 * that table. The DLL answers through two callbacks, which append to lists under one mutex.
 * Entries carry the handle that HandleOf made for the resource name, and the log and report
 * helpers select by it. TearDown closes what is still open and waits for the DLL's workers before
 * the service stops.
 */
#include "resources/tests/resource_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "resources/common/resource_common.h"
#include "win32/device.h"
#include "win32/errors.h"

// The Startup of the DLL linked into the test.
ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table);

namespace resources_test {
namespace {

using namespace zhk;

// Guards both lists below; g_cv is notified for status reports, not for log lines.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::pair<RESOURCE_HANDLE, std::u16string>> g_log;
std::vector<std::pair<RESOURCE_HANDLE, LONG>> g_reports;

void LogEvent(RESOURCE_HANDLE handle, LOG_LEVEL, const WCHAR* format, const win32::FormatArgs* args) {
  std::u16string text;
  // A message that can't be formatted is kept with its raw format, so it still shows up in the log
  // under its handle.
  if (win32::FormatInserts(format, args, false, 0, &text) != ERROR_SUCCESS) text = u"UNFORMATTABLE " + std::u16string(format);
  std::lock_guard lock(g_mu);
  g_log.emplace_back(handle, text);
}

DWORD SetStatus(RESOURCE_HANDLE handle, RESOURCE_STATUS* status) {
  std::lock_guard lock(g_mu);
  g_reports.emplace_back(handle, status->ResourceState);
  g_cv.notify_all();
  return 0;
}

// Records freed while somebody held their lock, seen from another thread as the DLL frees each one.
std::atomic<int> g_freed_locked{0};
std::atomic<int> g_freed{0};

// Runs as the DLL's g_freeing_record hook. The probe needs its own thread because try_lock on a
// std::mutex the calling thread already owns is undefined; the join keeps `lock` and `free` valid
// until the probe ends.
void CheckRecordLockFree(std::mutex* lock) {
  g_freed++;
  bool free = false;
  std::thread([&] {
    free = lock->try_lock();
    if (free) lock->unlock();
  }).join();
  if (!free) g_freed_locked++;
}

HKEY ParametersKey(HCLUSTER cluster, const std::u16string& resource) {
  HRESOURCE r = OpenClusterResource(cluster, resource.c_str());
  EXPECT_NE(r, nullptr);
  HKEY key = GetClusterResourceKey(r, KEY_ALL_ACCESS), params = nullptr;
  EXPECT_EQ(ClusterRegCreateKey(key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &params, nullptr), 0);
  ClusterRegCloseKey(key);
  CloseClusterResource(r);
  return params;
}

}  // namespace

namespace {

std::atomic<int> g_lease{1};
std::atomic<bool> g_lease_played{false};

// Polls while the lease is negative, so a later Set(1) or Set(0) answers a query already waiting.
// If the play ends first, it returns ERROR_TIMEOUT and leaves *held unwritten.
DWORD PlayedLeaseQuery(BOOL* held) {
  while (g_lease < 0 && g_lease_played) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (g_lease < 0) return ERROR_TIMEOUT;
  *held = g_lease > 0;
  return ERROR_SUCCESS;
}

}  // namespace

// Each exchange installs the test's value and keeps the previous one for the destructor. g_lease
// and g_lease_played are shared by all objects of this class, so two lives must not overlap.
PlayedLease::PlayedLease(DWORD terminate_bound_ms, DWORD silence_ms, int lease)
    : bound_(zhk::resources::g_terminate_bound_ms.exchange(terminate_bound_ms)),
      silence_(zhk::resources::g_host_silence_fenced_ms.exchange(silence_ms)),
      query_(zhk::resources::g_query_cluster_lease.exchange(&PlayedLeaseQuery)) {
  g_lease = lease;
  g_lease_played = true;
}

PlayedLease::~PlayedLease() {
  // Cleared first, so a query still polling a negative lease leaves its loop.
  g_lease_played = false;
  zhk::resources::g_query_cluster_lease = query_;
  zhk::resources::g_host_silence_fenced_ms = silence_;
  zhk::resources::g_terminate_bound_ms = bound_;
}

void PlayedLease::Set(int lease) { g_lease = lease; }

int ResourceDllTest::RecordsFreed() { return g_freed.load(); }

void ResourceDllTest::CheckStopAgainstAHungDriver(const HungStop& t) {
  using Clock = std::chrono::steady_clock;
  // With these bounds a lapsed lease lets the stop return after 200 ms at the earliest, and a
  // silent host after 200 + 600 = 800 ms.
  constexpr DWORD kBound = 200, kSilence = 600;
  PlayedLease lease(kBound, kSilence);
  struct Case {
    const char* what;
    int lease;
    const std::u16string* logged;  // the warning of a return without the driver (nullptr: it answered)
  } cases[] = {
      {"lease held: waits for the driver", 1, nullptr},
      {"lease lapsed", 0, &t.lapsed},
      {"host silent", -1, &t.silent},
  };
  for (bool by_offline : {false, true}) {
    const std::u16string entry = by_offline ? u"Offline: " : u"Terminate: ";
    const std::u16string outcome = by_offline ? u" Offline fails.\n" : u" Terminate returns.\n";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(by_offline ? "Offline, " : "Terminate, ") + c.what);
      ASSERT_NO_FATAL_FAILURE(t.online());
      lease.Set(c.lease);
      kelo_double::Hold hold(t.held);
      const auto t0 = Clock::now();
      // launch::async forces a real thread; a deferred task would not start by itself and wait_for
      // would never report a timeout.
      auto stop = std::async(std::launch::async, [&] {
        if (by_offline) return table_->V1Functions.Offline(t.id);
        table_->V1Functions.Terminate(t.id);
        return DWORD(0);
      });
      if (!c.logged) {
        // 3 * 600 = 1800 ms is well past the 800 ms of the silent case, so a stop that wrongly
        // gave up on the driver would have returned by now.
        EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(3 * kSilence)), std::future_status::timeout)
            << "returned while the host holds the lease and the driver has not answered";
        hold.Release();
      }
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      // Terminate has no result and its lambda answers 0, so ERROR_TIMEOUT is expected just from
      // Offline when it returned without the driver.
      EXPECT_EQ(stop.get(), c.logged && by_offline ? DWORD(ERROR_TIMEOUT) : 0u);
      EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(c.lease < 0 ? kBound + kSilence : kBound));
      EXPECT_TRUE(t.offline());
      EXPECT_EQ(hold.Entered(), 1);
      if (c.logged) {
        // The log is not cleared between rounds; the entry and outcome texts keep an Offline round
        // from matching a line that Terminate logged.
        EXPECT_TRUE(Logged(t.handle, entry + *c.logged + outcome));
        EXPECT_EQ(hold.Left(), 0) << "the call is still in the driver";
        EXPECT_TRUE(t.in_service());
      }
      // The lease is answered again before the driver is let go, and waiting for idle keeps the
      // abandoned call from running into the next round's online().
      lease.Set(1);
      hold.Release();
      ASSERT_TRUE(Eventually(t.idle));
      EXPECT_FALSE(t.in_service()) << "the call went on alone";
    }
  }
}

void ResourceDllTest::SetSz(HKEY key, const std::u16string& name, const std::u16string& value) {
  // The size is in bytes and includes the terminator: "F:" gives (2 + 1) * 2 = 6.
  EXPECT_EQ(ClusterRegSetValue(key, name.c_str(), REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               DWORD((value.size() + 1) * 2)),
            0u);
}

void ResourceDllTest::SetUp() {
  QlapiTest::SetUp();
  // A fatal assertion only returns from the function it is in, so a failed base SetUp has to be
  // checked for here.
  if (HasFatalFailure()) return;
  kelo_double::Reset();
  g_freed_locked = 0;
  g_freed = 0;
  zhk::resources::g_freeing_record = CheckRecordLockFree;
  {
    // The lists outlive each test, and a new handle may get the address of an earlier test's
    // handle, so old entries could match it.
    std::lock_guard lock(g_mu);
    g_log.clear();
    g_reports.clear();
  }
  std::filesystem::create_directories(root_ + "/nodes");
  setenv("ZHK_NODE_NAME", "NODEA", 1);
  setenv("ZHK_NODE_DIR", (root_ + "/nodes").c_str(), 1);
  chmod(root_.c_str(), 0755);
  using namespace zhk::cluster;
  ASSERT_EQ(CreateSqliteDatabase(root_ + "/cluster.db", u"ZCLUS", {u"NODEA"}), 0u);
  DWORD e = 0;
  auto db = OpenSqliteDatabase(root_ + "/cluster.db", &e);
  ASSERT_TRUE(db);
  // Both types are added while the test still owns the database; the service takes it over below
  // and `db` is empty afterwards.
  ASSERT_EQ(db->CreateResourceType({type_, dll_, 5000, 60000}), 0u);
  ASSERT_EQ(db->CreateResourceType({u"Plain", u"", 5000, 60000}), 0u);
  service_ = std::make_unique<ClusterService>(std::move(db), u"NODEA", root_);
  std::string why;
  ASSERT_EQ(service_->Start(&why), 0u) << why;
  cluster_ = OpenCluster(nullptr);
  ASSERT_NE(cluster_, nullptr) << GetLastError();
  HGROUP group = CreateClusterGroup(cluster_, u"Disks");
  ASSERT_NE(group, nullptr);
  CloseClusterGroup(group);

  ASSERT_EQ(Startup(type_.c_str(), CLRES_VERSION_V1_00, CLRES_VERSION_V1_00, SetStatus, LogEvent, &table_), 0u);
}

// Close erases the entry from open_, which is what ends this loop and why begin() is fetched anew
// each time.
void ResourceDllTest::TearDown() {
  while (!open_.empty()) Close(open_.begin()->first);
  // A record whose worker a test held in the driver past Close goes once the worker has returned.
  EXPECT_TRUE(Eventually([] { return zhk::resources::LiveWorkers() == 0; })) << zhk::resources::LiveWorkers();
  EXPECT_EQ(g_freed_locked.load(), 0) << "records freed while their lock was held";
  if (cluster_) CloseCluster(cluster_);
  if (service_) service_->Stop();
  service_.reset();
  QlapiTest::TearDown();
}

void ResourceDllTest::CreateResource(const std::u16string& name) {
  HGROUP group = OpenClusterGroup(cluster_, u"Disks");
  ASSERT_NE(group, nullptr);
  HRESOURCE r = CreateClusterResource(group, name.c_str(), type_.c_str(), 0);
  ASSERT_NE(r, nullptr) << GetLastError();
  CloseClusterResource(r);
  CloseClusterGroup(group);
}

// The address of a heap int serves as the handle: distinct for each name, the same on every call
// for that name, and valid as long as handles_ keeps it.
RESOURCE_HANDLE ResourceDllTest::HandleOf(const std::u16string& name) {
  auto& h = handles_[name];
  if (!h) h = std::make_unique<int>(0);
  return h.get();
}

RESID ResourceDllTest::Open(const std::u16string& name) {
  HRESOURCE r = OpenClusterResource(cluster_, name.c_str());
  EXPECT_NE(r, nullptr);
  HKEY key = GetClusterResourceKey(r, KEY_ALL_ACCESS);
  EXPECT_NE(key, nullptr);
  RESID id = table_->V1Functions.Open(name.c_str(), key, HandleOf(name));
  // The resource and key handles stay open until Close; when the DLL refuses the resource they are
  // closed at once.
  if (id) {
    open_[id] = {r, key};
  } else {
    ClusterRegCloseKey(key);
    CloseClusterResource(r);
  }
  return id;
}

void ResourceDllTest::Close(RESID id, bool wait_freed) {
  // Counted before the call, since the record may already be freed when Close returns and the wait
  // would then miss it.
  const int freed = RecordsFreed();
  table_->V1Functions.Close(id);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  // Close returns within its bound; the record goes once its workers have ended.
  if (wait_freed) {
    EXPECT_TRUE(Eventually([&] { return RecordsFreed() > freed; })) << "the record was not freed";
  }
  ClusterRegCloseKey(it->second.second);
  CloseClusterResource(it->second.first);
  open_.erase(it);
}

void ResourceDllTest::SetParam(const std::u16string& resource, const std::u16string& name, const std::u16string& value) {
  HKEY params = ParametersKey(cluster_, resource);
  SetSz(params, name, value);
  ClusterRegCloseKey(params);
}

void ResourceDllTest::SetParam(const std::u16string& resource, const std::u16string& name, DWORD value) {
  HKEY params = ParametersKey(cluster_, resource);
  EXPECT_EQ(ClusterRegSetValue(params, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0u);
  ClusterRegCloseKey(params);
}

bool ResourceDllTest::GetParam(const std::u16string& resource, const std::u16string& name, std::u16string* value) {
  HKEY params = ParametersKey(cluster_, resource);
  WCHAR data[256] = {};
  // The query may fill 510 of the 512 bytes, so the last element stays zero and the text ends even
  // if the stored value has no terminator.
  DWORD type = 0, size = sizeof data - 2;
  bool ok = ClusterRegQueryValue(params, name.c_str(), &type, reinterpret_cast<BYTE*>(data), &size) == 0;
  ClusterRegCloseKey(params);
  if (ok) *value = data;
  return ok;
}

// Returns a copy made under the lock, so callers can walk it while DLL threads go on logging.
std::vector<std::u16string> ResourceDllTest::LogLines(RESOURCE_HANDLE handle) {
  std::lock_guard lock(g_mu);
  std::vector<std::u16string> out;
  for (const auto& [h, text] : g_log) {
    if (h == handle) out.push_back(text);
  }
  return out;
}

bool ResourceDllTest::Logged(RESOURCE_HANDLE handle, const std::u16string& text) {
  for (const auto& line : LogLines(handle)) {
    if (line.find(text) != std::u16string::npos) return true;
  }
  return false;
}

std::vector<LONG> ResourceDllTest::Reported(RESOURCE_HANDLE handle) {
  std::lock_guard lock(g_mu);
  std::vector<LONG> out;
  for (const auto& [h, state] : g_reports) {
    if (h == handle) out.push_back(state);
  }
  return out;
}

// `done` is tested at least once, whatever the limit, and runs without g_mu held, so it may call
// Logged or Reported.
bool ResourceDllTest::Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns the handle's newest state once a report beyond those counted before Online arrives. An
// Online that doesn't answer ERROR_IO_PENDING gives -1000 minus its code (5 becomes -1005), and no
// report within 60 seconds gives -1.
LONG ResourceDllTest::OnlineAndWait(RESID id, RESOURCE_HANDLE handle) {
  // Counted before Online because the worker may report before Online returns; Reported locks g_mu
  // itself, so it can't be called under the lock below.
  size_t before = Reported(handle).size();
  DWORD e = table_->V1Functions.Online(id, nullptr);
  if (e != ERROR_IO_PENDING) return -1000 - LONG(e);
  std::unique_lock lock(g_mu);
  size_t seen = 0;
  auto reported = [&] {
    seen = 0;
    for (const auto& [h, s] : g_reports) seen += h == handle;
    return seen > before;
  };
  if (!g_cv.wait_for(lock, std::chrono::seconds(60), reported)) return -1;
  LONG last = -1;
  for (const auto& [h, s] : g_reports) {
    if (h == handle) last = s;
  }
  return last;
}

std::vector<uint8_t> ResourceDllTest::StringProperty(const std::u16string& name, const std::u16string& value) {
  zhk::cluster::PropertyListBuilder list;
  list.AddString(name, value);
  return list.Finish();
}

}  // namespace resources_test
