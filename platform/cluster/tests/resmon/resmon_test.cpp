// The resource monitor with the test resource DLL, under a cluster service run in this process: each
// misbehaviour ends in the state the monitor's rules give, within their (shortened) times; the restart
// rules; a crashing or hanging DLL leaves the service running; controls; a node that loses the
// cluster database stops its resources.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "cluster/resmon/monitor_wire.h"
#include "cluster/service/cluster_service.h"
#include "cluster/tests/node_end_point.h"
#include "win32/errors.h"

namespace zhk::cluster {
namespace {

using namespace std::chrono_literals;

constexpr const char16_t* kType = u"ZHK Test Resource";

// Forwards every operation to the real database; RenewLease fails while `broken` is set, as it does
// when the database's file cannot be written. AfterNextRead lets another node act right after this
// node's next read of one resource, as it can between any two transactions. HoldNextList keeps the
// next listing of every resource (a pass of the resource manager) waiting, as a database that stands
// still does, until `release` is set; `reached` tells that it came.
class BreakableDatabase final : public ClusterDatabase {
 public:
  void AfterNextRead(std::u16string resource, std::function<void(ClusterDatabase&)> act) {
    std::lock_guard lock(mu_);
    after_read_of_ = std::move(resource);
    after_read_ = std::move(act);
  }
  void HoldNextList(std::atomic<bool>* reached, std::atomic<bool>* release) {
    std::lock_guard lock(mu_);
    hold_reached_ = reached;
    hold_release_ = release;
  }
  BreakableDatabase(std::unique_ptr<ClusterDatabase> db, std::atomic<bool>* broken) : db_(std::move(db)), broken_(broken) {}
  DWORD ClusterName(std::u16string* n) override { return db_->ClusterName(n); }
  DWORD AddNode(std::u16string_view n) override { return db_->AddNode(n); }
  DWORD EvictNode(std::u16string_view n) override { return db_->EvictNode(n); }
  DWORD RenewLease(std::u16string_view n, int64_t now, int64_t ttl, LONG s) override {
    return *broken_ ? DWORD(ERROR_REGISTRY_IO_FAILED) : db_->RenewLease(n, now, ttl, s);
  }
  DWORD ReleaseLease(std::u16string_view n, int64_t now) override { return db_->ReleaseLease(n, now); }
  DWORD SweepLeases(int64_t now) override { return db_->SweepLeases(now); }
  void SetNodeJudge(NodeJudge judge) override { db_->SetNodeJudge(std::move(judge)); }
  DWORD GetNode(std::u16string_view n, int64_t now, NodeRecord* o) override { return db_->GetNode(n, now, o); }
  DWORD ListNodes(int64_t now, std::vector<NodeRecord>* o) override { return db_->ListNodes(now, o); }
  DWORD CreateResourceType(const ResourceTypeRecord& t) override { return db_->CreateResourceType(t); }
  DWORD ListResourceTypes(std::vector<ResourceTypeRecord>* o) override { return db_->ListResourceTypes(o); }
  DWORD DeleteResourceType(std::u16string_view t) override { return db_->DeleteResourceType(t); }
  DWORD CreateGroup(std::u16string_view g, std::u16string_view o) override { return db_->CreateGroup(g, o); }
  DWORD GetGroup(std::u16string_view g, GroupRecord* o) override { return db_->GetGroup(g, o); }
  DWORD ListGroups(std::vector<GroupRecord>* o) override { return db_->ListGroups(o); }
  DWORD DeleteGroup(std::u16string_view g) override { return db_->DeleteGroup(g); }
  DWORD TakeGroup(std::u16string_view g, std::u16string_view eo, int64_t ee, std::u16string_view no, int64_t* e) override {
    return db_->TakeGroup(g, eo, ee, no, e);
  }
  DWORD BeginMove(std::u16string_view g, std::u16string_view t, int64_t now, std::u16string* c, int64_t* e) override {
    return db_->BeginMove(g, t, now, c, e);
  }
  DWORD FailoverGroup(std::u16string_view g, int64_t now, std::u16string* c, int64_t* e) override {
    return db_->FailoverGroup(g, now, c, e);
  }
  DWORD FinishMove(std::u16string_view g, int64_t e) override { return db_->FinishMove(g, e); }
  DWORD OnlineGroup(std::u16string_view g, std::u16string_view o, bool* p) override { return db_->OnlineGroup(g, o, p); }
  DWORD OfflineGroup(std::u16string_view g, bool* p) override { return db_->OfflineGroup(g, p); }
  DWORD CreateResource(std::u16string_view g, std::u16string_view r, std::u16string_view t) override {
    return db_->CreateResource(g, r, t);
  }
  DWORD GetResource(std::u16string_view r, ResourceRecord* o) override {
    DWORD e = db_->GetResource(r, o);
    std::function<void(ClusterDatabase&)> act;
    {
      std::lock_guard lock(mu_);
      if (after_read_ && EqualNoCase(after_read_of_, r)) act.swap(after_read_);
    }
    if (act) act(*db_);
    return e;
  }
  DWORD ListResources(std::u16string_view g, std::vector<ResourceRecord>* o) override {
    std::atomic<bool>*reached = nullptr, *release = nullptr;
    if (g.empty()) {
      std::lock_guard lock(mu_);
      std::swap(reached, hold_reached_);
      std::swap(release, hold_release_);
    }
    if (reached) {
      *reached = true;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return db_->ListResources(g, o);
  }
  DWORD DeleteResource(std::u16string_view r) override { return db_->DeleteResource(r); }
  DWORD RenameResource(std::u16string_view r, std::u16string_view n) override { return db_->RenameResource(r, n); }
  DWORD OnlineResource(std::u16string_view r, std::u16string_view o, bool* p) override {
    return db_->OnlineResource(r, o, p);
  }
  DWORD OfflineResource(std::u16string_view r, bool* p) override { return db_->OfflineResource(r, p); }
  DWORD ReportResourceState(std::u16string_view r, std::u16string_view n, LONG s) override {
    return db_->ReportResourceState(r, n, s);
  }
  DWORD AddDependency(std::u16string_view r, std::u16string_view p) override { return db_->AddDependency(r, p); }
  DWORD RemoveDependency(std::u16string_view r, std::u16string_view p) override { return db_->RemoveDependency(r, p); }
  DWORD ListDependencies(std::u16string_view r, bool p, std::vector<std::u16string>* o) override {
    return db_->ListDependencies(r, p, o);
  }
  DWORD AddPossibleOwner(std::u16string_view r, std::u16string_view n) override { return db_->AddPossibleOwner(r, n); }
  DWORD RemovePossibleOwner(std::u16string_view r, std::u16string_view n) override {
    return db_->RemovePossibleOwner(r, n);
  }
  DWORD ListPossibleOwners(std::u16string_view r, std::vector<std::u16string>* o) override {
    return db_->ListPossibleOwners(r, o);
  }
  DWORD LastChange(int64_t* s) override { return db_->LastChange(s); }
  DWORD ReadChanges(int64_t a, size_t l, std::vector<ChangeRecord>* o) override { return db_->ReadChanges(a, l, o); }
  DWORD NoteChange(DWORD f, std::u16string_view n) override { return db_->NoteChange(f, n); }
  registry::Store& Registry() override { return db_->Registry(); }
  registry::KeyId RegistryRoot() override { return db_->RegistryRoot(); }

 private:
  std::unique_ptr<ClusterDatabase> db_;
  std::atomic<bool>* broken_;
  std::mutex mu_;
  std::u16string after_read_of_;
  std::function<void(ClusterDatabase&)> after_read_;
  std::atomic<bool>* hold_reached_ = nullptr;
  std::atomic<bool>* hold_release_ = nullptr;
};

class ResmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-resmon-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    root_ = base_ + "/nodea";
    std::filesystem::create_directories(root_ + "/log");
    std::filesystem::create_directories(base_ + "/nodes");
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    setenv("ZHK_NODE_NAME", "NODEA", 1);
    setenv("ZHK_NODE_DIR", (base_ + "/nodes").c_str(), 1);
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    db_path_ = base_ + "/cluster.db";
    ASSERT_EQ(CreateSqliteDatabase(db_path_, u"ZCLUS", {u"NODEA", u"NODEB"}), 0u);
    DWORD e = 0;
    auto db = OpenSqliteDatabase(db_path_, &e);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->CreateResourceType({kType, u"ZhkTestRes.dll", 100, 200}), 0u);
    ASSERT_EQ(db->CreateResourceType({u"Plain", u"", 5000, 60000}), 0u);
    auto breakable = std::make_unique<BreakableDatabase>(std::move(db), &broken_);
    database_ = breakable.get();
    service_ = std::make_unique<ClusterService>(std::move(breakable), u"NODEA", root_, ZHK_RESMON_PROGRAM,
                                                [this] { lost_quorum_calls_++; }, [this](int64_t fence_at) {
                                                  if (!arm_ok_) return false;
                                                  if (fence_at) last_fence_at_ = fence_at;
                                                  return true;
                                                });
    std::string why;
    ASSERT_EQ(service_->Start(&why), 0u) << why;
    cluster_ = OpenCluster(nullptr);
    ASSERT_NE(cluster_, nullptr) << GetLastError();
  }
  void TearDown() override {
    for (auto& [n, r] : resources_) CloseClusterResource(r);
    for (auto& [n, g] : groups_) CloseClusterGroup(g);
    if (cluster_) CloseCluster(cluster_);
    service_.reset();
    std::filesystem::remove_all(base_);
  }

  DWORD SetProps(HRESOURCE r, DWORD code, const PropertyListBuilder& b) {
    std::vector<uint8_t> list = b.Finish();
    DWORD returned = 0;
    return ClusterResourceControl(r, nullptr, code, list.data(), DWORD(list.size()), nullptr, 0, &returned);
  }

  // A resource "CRASH" whose DLL crashes in Online takes the first monitor down: the resource fails
  // and the service starts a second monitor.
  void CrashTheMonitor(HRESOURCE* crash) {
    *crash = Make(u"CRASH", u"CrashOnline", 0);
    EXPECT_EQ(OnlineClusterResource(*crash), ERROR_IO_PENDING);
    ASSERT_TRUE(WaitState(*crash, ClusterResourceFailed, 10s));
    ASSERT_TRUE([&] {
      for (int i = 0; i < 250 && service_->resources().monitor_starts() < 2; ++i) std::this_thread::sleep_for(20ms);
      return service_->resources().monitor_starts() == 2;
    }());
  }
  // Group G<name> with the test resource <name>, its lock file and the shared holder log; the pending
  // time-out shortened to 1.5 s (or `pending_ms`).
  // `group`: an existing group of this test to make it in instead.
  HRESOURCE Make(const std::u16string& name, const std::u16string& mode, DWORD restart_action,
                 const std::u16string& group = u"", DWORD pending_ms = 1500) {
    HGROUP g = group.empty() ? CreateClusterGroup(cluster_, (u"G" + name).c_str()) : groups_[group];
    EXPECT_NE(g, nullptr) << GetLastError();
    HRESOURCE r = CreateClusterResource(g, name.c_str(), kType, 0);
    EXPECT_NE(r, nullptr) << GetLastError();
    if (group.empty()) groups_[name] = g;
    resources_[name] = r;
    PropertyListBuilder priv;
    priv.AddString(u"LockFile", FromUtf8(LockPath(name)));
    priv.AddString(u"HolderLog", FromUtf8(base_ + "/holders.log"));
    priv.AddString(u"Mode", mode);
    EXPECT_EQ(SetProps(r, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, priv), 0u);
    PropertyListBuilder common;
    common.AddDword(u"PendingTimeout", pending_ms);
    common.AddDword(u"RestartAction", restart_action);
    EXPECT_EQ(SetProps(r, CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES, common), 0u);
    return r;
  }
  void SetMode(HRESOURCE r, const std::u16string& mode) {
    PropertyListBuilder b;
    b.AddString(u"Mode", mode);
    DWORD e = SetProps(r, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, b);
    ASSERT_TRUE(e == 0 || e == ERROR_RESOURCE_PROPERTIES_STORED) << e << " (5024: stored while online)";
  }
  std::string LockPath(const std::u16string& name) { return base_ + "/" + ToUtf8(name) + ".lock"; }
  bool LockHeld(const std::u16string& name) {
    int fd = open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
  }
  LONG State(HRESOURCE r) { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr); }
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool WaitState(HRESOURCE r, LONG state, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (State(r) != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The holder log's events of the resources, "NAME event" in the order they happened.
  std::vector<std::string> HolderOrder() {
    std::ifstream in(base_ + "/holders.log");
    std::vector<std::string> out;
    std::string ms, node, name, event;
    while (in >> ms >> node >> name >> event) out.push_back(name + " " + event);
    return out;
  }
  // Lines of the holder log for one resource and event.
  int HolderEvents(const std::u16string& name, const std::string& event) {
    std::ifstream in(base_ + "/holders.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find(" " + ToUtf8(name) + " " + event) != std::string::npos) ++n;
    }
    return n;
  }
  std::string ClusterLog() {
    std::ifstream in(root_ + "/log/cluster.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Whether `db` tells `node` up within 10 s.
  bool NodeUp(ClusterDatabase& db, const char16_t* node) {
    return WaitFor([&] {
      NodeRecord n;
      return db.GetNode(node, WallClockMs(), &n) == 0 && n.state == ClusterNodeUp;
    }, 10s);
  }
  // NODEB's state as this node's service reports it.
  LONG NodeBState() {
    HNODE n = OpenClusterNode(cluster_, u"NODEB");
    LONG state = n ? GetClusterNodeState(n) : ClusterNodeStateUnknown;
    if (n) CloseClusterNode(n);
    return state;
  }
  // NODEB renewing its lease through `db` every 200 ms, its clock off from this one's by *clock_off ms,
  // until the thread is stopped.
  static std::jthread RenewAsNodeB(ClusterDatabase& db, const std::atomic<int64_t>* clock_off) {
    return std::jthread([&db, clock_off](std::stop_token st) {
      while (!st.stop_requested()) {
        db.RenewLease(u"NODEB", WallClockMs() + *clock_off, kLeaseTtlMs, ClusterNodeUp);
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  // How often the cluster log holds "<resource>: <text>".
  int LogCount(const std::u16string& name, const std::string& text) {
    std::string log = ClusterLog(), needle = ToUtf8(name) + ": " + text;
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::u16string& name, const std::string& text, int count, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (LogCount(name, text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Names the resource's key as the cluster's quorum resource.
  void SetQuorum(const std::u16string& name) {
    HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), quorum = nullptr;
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(ClusterRegCreateKey(root, u"Quorum", 0, KEY_ALL_ACCESS, nullptr, &quorum, nullptr), 0);
    ASSERT_EQ(ClusterRegSetValue(quorum, u"Resource", REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                 DWORD((name.size() + 1) * sizeof(char16_t))),
              0);
    ClusterRegCloseKey(quorum);
    ClusterRegCloseKey(root);
  }

  std::string base_, root_, db_path_;
  std::atomic<bool> broken_{false};
  BreakableDatabase* database_ = nullptr;  // owned by the service
  std::atomic<int> lost_quorum_calls_{0};
  std::atomic<bool> arm_ok_{true};          // the lease watchdog takes fence times
  std::atomic<int64_t> last_fence_at_{0};   // the last fence time it took
  std::unique_ptr<ClusterService> service_;
  HCLUSTER cluster_ = nullptr;
  std::map<std::u16string, HGROUP> groups_;
  std::map<std::u16string, HRESOURCE> resources_;
};

// Resource DLLs log at every online and offline for as long as the node runs: the cluster log moves
// to cluster.log.1 at its cap and a new one begins with the next line.
TEST(ClusterLog, MovesAsideAtItsCap) {
  char dir[] = "/tmp/zhk-clusterlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir, log = root + "/log/cluster.log";
  std::filesystem::create_directories(root + "/log");
  std::ofstream(log) << std::string(size_t(kClusterLogCap), 'x');
  WriteClusterLog(root, 1, u"Disk", u"went offline");
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), std::uintmax_t(kClusterLogCap));
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(line.ends_with(" [WARN] Disk: went offline")) << line;
  EXPECT_FALSE(std::getline(in, line));
  std::filesystem::remove_all(root);
}

TEST_F(ResmonTest, EachBehaviourEndsInItsState) {
  // How long a state may take to settle on loaded cores: the states, not their speed, are checked here.
  constexpr auto kSettle = 30s;
  // A good resource comes online (through a pending Online), holds its lock, and goes offline. Its
  // pending time-out leaves a loaded machine the time its DLL's worker needs.
  HRESOURCE good = Make(u"GOOD", u"", 0, u"", 30000);
  EXPECT_EQ(OnlineClusterResource(good), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(good, ClusterResourceOnline, kSettle));
  EXPECT_TRUE(LockHeld(u"GOOD"));
  std::this_thread::sleep_for(500ms);  // several polls pass
  EXPECT_EQ(State(good), ClusterResourceOnline);
  EXPECT_EQ(OfflineClusterResource(good), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(good, ClusterResourceOffline, kSettle));
  EXPECT_FALSE(LockHeld(u"GOOD"));
  // A worker faster than its Online (it reports before Online answers ERROR_IO_PENDING) counts: online,
  // and still online after the pending time-out.
  HRESOURCE quick = Make(u"QUICK", u"ReportFirst", 0);
  EXPECT_EQ(OnlineClusterResource(quick), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(quick, ClusterResourceOnline, kSettle));
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(State(quick), ClusterResourceOnline);

  struct Case {
    const char16_t* mode;
    std::chrono::milliseconds at_least;  // it may not fail sooner
  };
  const Case cases[] = {
      {u"FailOnline", 0ms}, {u"StayPending", 1400ms}, {u"FailLooksAlive", 0ms}, {u"FailIsAlive", 150ms}};
  for (const Case& c : cases) {
    std::u16string name = u"R" + std::u16string(c.mode);
    HRESOURCE r = Make(name, c.mode, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING) << ToUtf8(c.mode);
    EXPECT_TRUE(WaitState(r, ClusterResourceFailed, kSettle)) << ToUtf8(c.mode);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << ToUtf8(c.mode);
    EXPECT_FALSE(LockHeld(name)) << ToUtf8(c.mode) << ": a failed resource holds nothing";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(State(r), ClusterResourceFailed) << ToUtf8(c.mode) << ": RestartAction 0 never restarts";
  }
  EXPECT_EQ(service_->resources().monitor_starts(), 1);
  std::string log = ClusterLog();
  EXPECT_NE(log.find("RStayPending: the pending time-out passed"), std::string::npos) << log;
  EXPECT_NE(log.find("RFailIsAlive: IsAlive found the resource failed"), std::string::npos) << log;
  EXPECT_NE(log.find("GOOD: Online request, mode ''."), std::string::npos) << "LogEvent of the DLL\n" << log;
}

// An Offline that fails may leave the resource in service (its driver never answered the stop): the
// monitor terminates it before it reports the failure, so the lock is free by the time the resource
// shows failed, and it stays failed (RestartAction 0).
TEST_F(ResmonTest, AFailedOfflineIsTerminatedBeforeTheResourceFails) {
  struct Case {
    const char16_t* mode;
    const char* logged;
  } cases[] = {
      {u"FailOffline", "Offline failed: 1460; terminating the resource"},
      {u"ReportOfflineFailed", "Offline reported the state 4; terminating the resource"},
      {u"StayPendingOffline", "the pending time-out passed; terminating the resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.mode));
    const std::u16string name = u"O" + std::u16string(c.mode);
    HRESOURCE r = Make(name, u"", 0);
    EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
    ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
    SetMode(r, c.mode);
    EXPECT_EQ(OfflineClusterResource(r), ERROR_IO_PENDING);
    ASSERT_TRUE(WaitState(r, ClusterResourceFailed, 5s));
    EXPECT_FALSE(LockHeld(name)) << "reported failed while the DLL still held it";
    EXPECT_EQ(HolderEvents(name, "release"), 1);
    EXPECT_EQ(LogCount(name, c.logged), 1) << ClusterLog();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(State(r), ClusterResourceFailed);
  }
  EXPECT_EQ(service_->resources().monitor_starts(), 1);
}

// Every monitor the service starts adds to resmon.log (a crashing DLL's monitor its report): a full
// log moves aside at the next monitor's start, so the node keeps two files at most.
TEST_F(ResmonTest, TheMonitorsLogMovesAsideAtItsCapWhenTheNextMonitorStarts) {
  const std::string log = root_ + "/log/resmon.log";
  std::ofstream(log, std::ios::app) << std::string(size_t(kClusterLogCap), '~');
  HRESOURCE crash = nullptr;
  ASSERT_NO_FATAL_FAILURE(CrashTheMonitor(&crash));
  EXPECT_GE(std::filesystem::file_size(log + ".1"), std::uintmax_t(kClusterLogCap));
  EXPECT_LT(std::filesystem::file_size(log), std::uintmax_t(kClusterLogCap));
  std::ifstream now(log);
  const std::string text{std::istreambuf_iterator<char>(now), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.find('~'), std::string::npos);
}

TEST_F(ResmonTest, CrashingAndHangingDllsLeaveTheServiceRunning) {
  // A DLL that crashes in Online takes the monitor down; the resource fails and a new monitor runs.
  HRESOURCE crash = nullptr;
  ASSERT_NO_FATAL_FAILURE(CrashTheMonitor(&crash));
  SetMode(crash, u"");
  EXPECT_EQ(OnlineClusterResource(crash), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(crash, ClusterResourceOnline, 10s)) << "the new monitor runs it";

  // A Terminate that never returns: after the pending time-out the monitor is abandoned, the
  // resource stays failed and the lock goes with the old monitor; another resource of that monitor
  // fails with it.
  HRESOURCE other = Make(u"OTHER", u"", 0);
  EXPECT_EQ(OnlineClusterResource(other), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(other, ClusterResourceOnline, 5s));
  SetMode(crash, u"HangTerminate");
  EXPECT_EQ(service_->db().ReportResourceState(u"CRASH", u"NODEA", ClusterResourceFailed), 0u)
      << "failed in the database: the service terminates it";
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400 && service_->resources().monitor_starts() < 3; ++i) std::this_thread::sleep_for(20ms);
    return service_->resources().monitor_starts() == 3;
  }()) << "the hung monitor is replaced";
  EXPECT_FALSE(LockHeld(u"CRASH"));
  EXPECT_NE(ClusterLog().find("did not return from Terminate"), std::string::npos);
  EXPECT_TRUE(WaitState(other, ClusterResourceFailed, 5s));
  EXPECT_EQ(State(crash), ClusterResourceFailed);
  EXPECT_NE(OpenCluster(nullptr), nullptr) << "the service still serves";
}

TEST_F(ResmonTest, RestartRules) {
  // RestartAction 1: restarted until RestartThreshold (3) failures fall within the period, then it
  // stays failed on this node.
  HRESOURCE one = Make(u"ONE", u"FailLooksAlive", 1);
  EXPECT_EQ(OnlineClusterResource(one), ERROR_IO_PENDING);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 250 && HolderEvents(u"ONE", "acquire") < 3; ++i) std::this_thread::sleep_for(20ms);
    return true;
  }());
  ASSERT_TRUE(WaitState(one, ClusterResourceFailed, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(State(one), ClusterResourceFailed);
  EXPECT_EQ(HolderEvents(u"ONE", "acquire"), 3);
  GroupRecord g;
  ASSERT_EQ(service_->db().GetGroup(u"GONE", &g), 0u);
  EXPECT_EQ(g.owner, u"NODEA");
  EXPECT_TRUE(g.moving_to.empty());

  // RestartAction 2 with another node up: after the third failure the group fails over to it.
  std::atomic<bool> stop{false};
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  std::thread node_b([&] {
    while (!stop) {
      other->RenewLease(u"NODEB", WallClockMs(), kLeaseTtlMs, ClusterNodeUp);
      std::this_thread::sleep_for(200ms);
    }
  });
  HRESOURCE two = Make(u"TWO", u"FailLooksAlive", 2);
  EXPECT_EQ(OnlineClusterResource(two), ERROR_IO_PENDING);
  bool moved = false;
  for (int i = 0; i < 250 && !moved; ++i) {
    std::this_thread::sleep_for(20ms);
    moved = service_->db().GetGroup(u"GTWO", &g) == 0 && g.moving_to == u"NODEB";
  }
  stop = true;
  node_b.join();
  EXPECT_TRUE(moved);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HolderEvents(u"TWO", "acquire"), 3) << "no fourth start on this node";
  EXPECT_FALSE(LockHeld(u"TWO"));
  EXPECT_NE(ClusterLog().find("the group GTWO fails over to NODEB"), std::string::npos);
}

// The owner goes down while it moves a group here: its resource was on its way offline there and is
// never reported offline. Once the owner's lease has run out (its watchdog fenced it), this node
// claims the group and brings the resource online, instead of waiting for that offline for ever.
TEST_F(ResmonTest, AMoveWhoseOwnerWentDownIsClaimed) {
  HRESOURCE r = Make(u"MOVED", u"", 0);
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  std::atomic<bool> renew{true};
  std::thread node_b([&] {
    while (renew) {
      other->RenewLease(u"NODEB", WallClockMs(), kLeaseTtlMs, ClusterNodeUp);
      std::this_thread::sleep_for(200ms);
    }
  });
  struct Join {
    std::atomic<bool>& renew;
    std::thread& t;
    ~Join() {
      renew = false;
      if (t.joinable()) t.join();
    }
  } join{renew, node_b};
  for (const char16_t* node : {u"NODEA", u"NODEB"}) {
    ASSERT_TRUE(NodeUp(*other, node)) << "up: " << ToUtf8(node);
  }
  // NODEB owns the group with the resource online there, then begins moving it here.
  GroupRecord g;
  ASSERT_EQ(other->GetGroup(u"GMOVED", &g), 0u);
  int64_t epoch = 0;
  ASSERT_EQ(other->TakeGroup(u"GMOVED", g.owner, g.epoch, u"NODEB", &epoch), 0u);
  bool pending = false;
  ASSERT_EQ(other->OnlineGroup(u"GMOVED", u"NODEB", &pending), 0u);
  ASSERT_EQ(other->ReportResourceState(u"MOVED", u"NODEB", ClusterResourceOnline), 0u);
  std::u16string chosen;
  ASSERT_EQ(other->BeginMove(u"GMOVED", u"NODEA", WallClockMs(), &chosen, &epoch), 0u);
  ASSERT_EQ(chosen, u"NODEA");
  renew = false;
  node_b.join();
  EXPECT_EQ(State(r), ClusterResourceOfflinePending);

  EXPECT_TRUE(WaitState(r, ClusterResourceOnline, 30s)) << State(r) << "\n" << ClusterLog();
  ASSERT_EQ(service_->db().GetGroup(u"GMOVED", &g), 0u);
  EXPECT_EQ(g.owner, u"NODEA");
  EXPECT_TRUE(g.moving_to.empty());
  EXPECT_NE(ClusterLog().find("claimed the group GMOVED of the node NODEB"), std::string::npos) << ClusterLog();
  EXPECT_TRUE(LockHeld(u"MOVED")) << "started here";
}

// A move whose Offline fails here (a driver that never answered the stop): the resource is terminated
// and fails here, and is not restarted here while its group goes to NODEB, which brings it up alone.
TEST_F(ResmonTest, AResourceWhoseOfflineFailsInAMoveIsNotRestartedOnTheOldOwner) {
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  HRESOURCE r = Make(u"LEAVING", u"", 1);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
  std::atomic<int64_t> clock_off{0};
  std::jthread node_b = RenewAsNodeB(*other, &clock_off);
  ASSERT_TRUE(NodeUp(*other, u"NODEB"));
  SetMode(r, u"FailOffline");
  std::u16string chosen;
  int64_t epoch = 0;
  ASSERT_EQ(other->BeginMove(u"GLEAVING", u"NODEB", WallClockMs(), &chosen, &epoch), 0u);
  ASSERT_TRUE(WaitLog(u"LEAVING", "not restarted here", 1, 10s)) << ClusterLog();
  EXPECT_EQ(State(r), ClusterResourceFailed);
  EXPECT_FALSE(LockHeld(u"LEAVING"));

  ASSERT_EQ(other->FinishMove(u"GLEAVING", epoch), 0u);
  EXPECT_EQ(State(r), ClusterResourceOnlinePending) << "NODEB's to bring up";
  EXPECT_EQ(HolderEvents(u"LEAVING", "acquire"), 1) << "started here once, before the move";
  EXPECT_EQ(LogCount(u"LEAVING", "restarting after failure"), 0) << ClusterLog();
}

// A node that stops hands its groups over as a failover does: a resource that failed here (and stays
// failed here by its restart rules) comes up on the new owner with the rest.
TEST_F(ResmonTest, AStoppingNodeHandsOverWhatFailedHereToo) {
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  std::atomic<int64_t> clock_off{0};
  std::jthread node_b = RenewAsNodeB(*other, &clock_off);
  ASSERT_TRUE(NodeUp(*other, u"NODEB"));
  HRESOURCE r = Make(u"BROKEN", u"FailLooksAlive", 1);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitLog(u"BROKEN", "stays failed", 1, 10s)) << ClusterLog();

  service_->Stop();
  GroupRecord g;
  ASSERT_EQ(other->GetGroup(u"GBROKEN", &g), 0u);
  EXPECT_EQ(g.moving_to, u"NODEB") << ClusterLog();
  ASSERT_EQ(other->FinishMove(u"GBROKEN", g.epoch), 0u);
  ResourceRecord moved;
  ASSERT_EQ(other->GetResource(u"BROKEN", &moved), 0u);
  EXPECT_EQ(moved.state, ClusterResourceOnlinePending) << "NODEB's to bring up";
}

// Nodes whose wall clocks disagree: the other node's lease end, written in its clock, reads as
// long over here when its clock is behind, or as far ahead when its clock is ahead. Either way its
// group stays with it for as long as it renews (well past a lease and the claim margin), and once it
// stops, this node claims the group and brings the resource online.
TEST_F(ResmonTest, AGroupStaysWithANodeThatRenewsWhateverItsClockSays) {
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  for (int64_t skew_ms : {-10000, 10000}) {
    SCOPED_TRACE("the other node's clock off by " + std::to_string(skew_ms) + " ms");
    const std::u16string name = skew_ms < 0 ? u"BEHIND" : u"AHEAD";
    HRESOURCE r = Make(name, u"", 0);
    std::atomic<int64_t> clock_off{0};  // its clock agrees until its group runs there
    std::jthread node_b = RenewAsNodeB(*other, &clock_off);
    ASSERT_TRUE(NodeUp(*other, u"NODEB"));
    GroupRecord g;
    ASSERT_EQ(other->GetGroup(u"G" + name, &g), 0u);
    int64_t epoch = 0;
    ASSERT_EQ(other->TakeGroup(u"G" + name, g.owner, g.epoch, u"NODEB", &epoch), 0u);
    bool pending = false;
    ASSERT_EQ(other->OnlineGroup(u"G" + name, u"NODEB", &pending), 0u);
    ASSERT_EQ(other->ReportResourceState(name, u"NODEB", ClusterResourceOnline), 0u);
    clock_off = skew_ms;

    std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseTtlMs + kClaimMarginMs + 1000));
    ASSERT_EQ(service_->db().GetGroup(u"G" + name, &g), 0u);
    EXPECT_EQ(g.owner, u"NODEB") << ClusterLog();
    EXPECT_EQ(HolderEvents(name, "acquire"), 0) << "started here while its owner renews";
    EXPECT_EQ(NodeBState(), ClusterNodeUp) << "reported as it runs";

    node_b.request_stop();
    node_b.join();
    EXPECT_TRUE(WaitFor([&] {
      return service_->db().GetGroup(u"G" + name, &g) == 0 && g.owner == u"NODEA" &&
             State(r) == ClusterResourceOnline && LockHeld(name);
    }, 30s)) << State(r) << "\n" << ClusterLog();
    EXPECT_EQ(NodeBState(), ClusterNodeDown);
  }
}

// The same skew seen from the other side: a node that renews is up whatever its clock says, so a
// group moves to it, and a control of a resource it owns goes to its cluster service (here a listener
// at its end point that hangs up) instead of being answered by the DLL opened on this node.
TEST_F(ResmonTest, ANodeThatRenewsTakesMovesAndControlsWhateverItsClockSays) {
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  int listener = -1;
  ASSERT_NO_FATAL_FAILURE(ListenAsNode(base_ + "/nodes/nodeb", &listener));
  std::atomic<int> calls_to_b{0};
  std::jthread node_b_service([&](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      calls_to_b++;
      close(c);
    }
  });
  for (int64_t skew_ms : {-10000, 10000}) {
    SCOPED_TRACE("the other node's clock off by " + std::to_string(skew_ms) + " ms");
    const std::u16string name = skew_ms < 0 ? u"TOBEHIND" : u"TOAHEAD";
    HRESOURCE r = Make(name, u"", 0);
    ASSERT_TRUE(WaitLog(name, "Open request.", 1, 10s)) << ClusterLog();
    const std::atomic<int64_t> clock_off{skew_ms};
    std::jthread node_b = RenewAsNodeB(*other, &clock_off);
    ASSERT_TRUE(WaitFor([&] { return NodeBState() == ClusterNodeUp; }, 10s));

    HNODE b = OpenClusterNode(cluster_, u"NODEB");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MoveClusterGroup(groups_[name], b), DWORD(ERROR_IO_PENDING));
    CloseClusterNode(b);
    GroupRecord g;
    ASSERT_EQ(other->GetGroup(u"G" + name, &g), 0u);
    ASSERT_EQ(g.moving_to, u"NODEB");
    ASSERT_EQ(other->FinishMove(g.name, g.epoch), 0u);  // NODEB's half of the move

    const int calls = calls_to_b;
    const int controls = LogCount(name, "control 01000005");
    std::vector<uint8_t> out(4);
    DWORD returned = 0;
    EXPECT_NE(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, nullptr, 0, out.data(), 4,
                                     &returned),
              0u) << "NODEB's end point hangs up";
    EXPECT_GT(calls_to_b.load(), calls) << "sent to NODEB";
    EXPECT_EQ(LogCount(name, "control 01000005"), controls) << "not answered by this node's DLL";
    node_b.request_stop();
  }
  node_b_service.request_stop();
  node_b_service.join();
  close(listener);
}

TEST_F(ResmonTest, ControlsReachTheDllFirst) {
  HRESOURCE r = Make(u"CTL", u"", 0);
  std::vector<uint8_t> out(512);
  DWORD returned = 0;

  // Answered by the DLL: characteristics, and a validation the default handling would pass.
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, nullptr, 0, out.data(), 4, &returned), 0u);
  EXPECT_EQ(returned, 4u);
  PropertyListBuilder bogus;
  bogus.AddString(u"Mode", u"Bogus");
  std::vector<uint8_t> list = bogus.Finish();
  EXPECT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, list.data(),
                                   DWORD(list.size()), nullptr, 0, &returned),
            ERROR_INVALID_PARAMETER);
  EXPECT_NE(ClusterLog().find("CTL: control 01000089"), std::string::npos);

  // Left to the service (the DLL answers 1): name, type, private properties through the key.
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, out.data(), 512, &returned), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), u"CTL");
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, out.data(), 512,
                                   &returned),
            0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), kType);
  SetMode(r, u"FailIsAlive");
  HKEY key = GetClusterResourceKey(r, KEY_ALL_ACCESS), params = nullptr;
  ASSERT_EQ(ClusterRegOpenKey(key, u"Parameters", KEY_ALL_ACCESS, &params), 0);
  WCHAR text[64];
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(ClusterRegQueryValue(params, u"Mode", &type, reinterpret_cast<BYTE*>(text), &size), 0);
  EXPECT_EQ(std::u16string(text), u"FailIsAlive");

  // GET_PRIVATE_PROPERTIES reads them back; a short room answers 234 with the size needed.
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(), 8,
                                   &returned),
            ERROR_MORE_DATA);
  out.assign(returned, 0);
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                                   DWORD(out.size()), &returned),
            0u);
  std::vector<Property> props;
  ASSERT_EQ(ParsePropertyList(out.data(), returned, &props), 0u);
  std::map<std::u16string, std::u16string> got;
  for (auto& p : props) p.AsString(&got[p.name]);
  EXPECT_EQ(got[u"Mode"], u"FailIsAlive");
  EXPECT_EQ(got[u"LockFile"], FromUtf8(LockPath(u"CTL")));
  out.assign(512, 0);
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES, nullptr, 0, out.data(), 512,
                                   &returned),
            0u);
  EXPECT_EQ(returned, 3 * 8u + 20 + 20 + 12 + 4) << "three names as string values and the end mark";

  // Common properties: known names only, RestartAction 0 to 2; a refused list writes nothing.
  PropertyListBuilder bad_action, unknown;
  bad_action.AddDword(u"RestartThreshold", 9);
  bad_action.AddDword(u"RestartAction", 7);
  unknown.AddDword(u"Colour", 1);
  EXPECT_EQ(SetProps(r, CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES, bad_action), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetProps(r, CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES, unknown), ERROR_INVALID_PARAMETER);
  DWORD dword = 0;
  size = 4;
  EXPECT_EQ(ClusterRegQueryValue(key, u"RestartThreshold", &type, reinterpret_cast<BYTE*>(&dword), &size),
            LONG(ERROR_FILE_NOT_FOUND));
  size = 4;
  ASSERT_EQ(ClusterRegQueryValue(key, u"RestartAction", &type, reinterpret_cast<BYTE*>(&dword), &size), 0);
  EXPECT_EQ(dword, 0u);

  // A malformed list is refused with 13 and writes nothing.
  PropertyListBuilder two;
  two.AddString(u"Extra", u"x");
  two.AddString(u"Mode", u"");
  list = two.Finish();
  list[0] = 3;  // a count beyond the entries
  EXPECT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                   DWORD(list.size()), nullptr, 0, &returned),
            ERROR_INVALID_DATA);
  size = sizeof text;
  EXPECT_EQ(ClusterRegQueryValue(params, u"Extra", &type, reinterpret_cast<BYTE*>(text), &size),
            LONG(ERROR_FILE_NOT_FOUND));

  // Type controls: the DLL's, then the service's private properties of the type (none yet: the end
  // mark alone), then none.
  EXPECT_EQ(ClusterResourceTypeControl(cluster_, kType, nullptr, CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS, nullptr, 0, out.data(), 4, &returned), 0u);
  EXPECT_EQ(ClusterResourceTypeControl(cluster_, kType, nullptr, CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES, nullptr, 0, out.data(), 4, &returned),
            0u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(ClusterResourceTypeControl(cluster_, kType, nullptr, 0x02000031, nullptr, 0, out.data(), 4, &returned),
            ERROR_INVALID_FUNCTION);
  // A resource of a type without a DLL gets the service's handling alone.
  HRESOURCE plain = CreateClusterResource(groups_[u"CTL"], u"PLAIN", u"Plain", 0);
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(ClusterResourceControl(plain, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, out.data(), 512, &returned),
            0u);
  EXPECT_EQ(returned, 12u);
  CloseClusterResource(plain);
  ClusterRegCloseKey(params);
  ClusterRegCloseKey(key);
}

TEST_F(ResmonTest, ResourcesAreOpenOnEveryPossibleOwnerAndToldOfTheirDeletion) {
  // Opened here as soon as it exists, without being brought online.
  HRESOURCE r = Make(u"AWAY", u"", 0);
  ASSERT_TRUE(WaitLog(u"AWAY", "Open request.", 1, 10s)) << ClusterLog();

  // Its group owned by another node (up): it stays open here, nothing runs here and it is not opened
  // again.
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->RenewLease(u"NODEB", WallClockMs(), kLeaseTtlMs, ClusterNodeUp), 0u);
  std::jthread node_b([&](std::stop_token st) {
    while (!st.stop_requested()) {
      other->RenewLease(u"NODEB", WallClockMs(), kLeaseTtlMs, ClusterNodeUp);
      std::this_thread::sleep_for(200ms);
    }
  });
  GroupRecord g;
  ASSERT_EQ(service_->db().GetGroup(u"GAWAY", &g), 0u);
  int64_t epoch = 0;
  ASSERT_EQ(service_->db().TakeGroup(u"GAWAY", u"NODEA", g.epoch, u"NODEB", &epoch), 0u);
  std::this_thread::sleep_for(500ms);  // several passes of the service
  EXPECT_EQ(LogCount(u"AWAY", "Open request."), 1);
  EXPECT_EQ(LogCount(u"AWAY", "Close request."), 0);
  EXPECT_EQ(LogCount(u"AWAY", "Online request"), 0);
  ASSERT_EQ(service_->db().GetGroup(u"GAWAY", &g), 0u);
  EXPECT_EQ(g.owner, u"NODEB");

  // No longer a possible owner: closed here; one again: opened again.
  ASSERT_EQ(service_->db().RemovePossibleOwner(u"AWAY", u"NODEA"), 0u);
  ASSERT_TRUE(WaitLog(u"AWAY", "Close request.", 1, 10s)) << ClusterLog();
  ASSERT_EQ(service_->db().AddPossibleOwner(u"AWAY", u"NODEA"), 0u);
  ASSERT_TRUE(WaitLog(u"AWAY", "Open request.", 2, 10s)) << ClusterLog();

  // Deleted: the DLL gets CLUSCTL_RESOURCE_DELETE, then Close, here before the deletion answers.
  ASSERT_EQ(DeleteClusterResource(r), 0u);
  EXPECT_EQ(LogCount(u"AWAY", "Close request."), 2) << ClusterLog();
  ASSERT_TRUE(WaitLog(u"AWAY", "Close request.", 2, 10s)) << ClusterLog();
  std::string log = ClusterLog();
  size_t deletion = log.find("AWAY: control 01500006"), close = log.rfind("AWAY: Close request.");
  ASSERT_NE(deletion, std::string::npos) << log;
  EXPECT_LT(deletion, close) << log;
  EXPECT_EQ(service_->resources().monitor_starts(), 1);
}

TEST_F(ResmonTest, ARenamedResourceKeepsRunningUnderItsNewNameAndIsNoDeletedOne) {
  HRESOURCE r = Make(u"OLDNAME", u"", 0);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
  auto name_value = [&](HRESOURCE h) {
    HKEY key = GetClusterResourceKey(h, KEY_READ);
    WCHAR text[64] = {};
    DWORD type = 0, size = sizeof text - 2;
    if (!key || ClusterRegQueryValue(key, u"Name", &type, reinterpret_cast<BYTE*>(text), &size) != 0) text[0] = 0;
    if (key) ClusterRegCloseKey(key);
    return std::u16string(text);
  };

  // Through the API: the DLL hears the new name, what runs goes on, the key (and its private
  // properties) stays and names the resource anew; the old name finds nothing.
  ASSERT_EQ(SetClusterResourceName(r, u"NEWNAME"), 0u);
  EXPECT_EQ(LogCount(u"NEWNAME", "control 01500026"), 1) << ClusterLog();
  EXPECT_EQ(name_value(r), u"NEWNAME");
  EXPECT_EQ(OpenClusterResource(cluster_, u"OLDNAME"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NOT_FOUND));
  std::this_thread::sleep_for(500ms);  // several passes of the service and polls of the monitor
  EXPECT_EQ(State(r), ClusterResourceOnline);
  EXPECT_TRUE(LockHeld(u"OLDNAME")) << "its LockFile, read through the same key";
  EXPECT_EQ(OfflineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOffline, 5s)) << "the monitor runs it by its new name";
  EXPECT_FALSE(LockHeld(u"OLDNAME"));

  // Refused by the DLL: its answer, and the name stays.
  SetMode(r, u"RefuseRename");
  EXPECT_EQ(SetClusterResourceName(r, u"THIRD"), DWORD(ERROR_INVALID_NAME));
  EXPECT_EQ(OpenClusterResource(cluster_, u"THIRD"), nullptr);
  EXPECT_EQ(name_value(r), u"NEWNAME");
  SetMode(r, u"");
  HRESOURCE second = Make(u"SECOND", u"", 0);
  EXPECT_EQ(SetClusterResourceName(r, u"second"), DWORD(ERROR_OBJECT_ALREADY_EXISTS));
  EXPECT_EQ(SetClusterResourceName(r, u""), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SetClusterResourceName(nullptr, u"X"), DWORD(ERROR_INVALID_HANDLE));
  (void)second;

  // Renamed through another node's service (straight in the database): this node's pass follows.
  ASSERT_EQ(service_->db().RenameResource(u"NEWNAME", u"BYOTHER"), 0u);
  ASSERT_TRUE(WaitLog(u"BYOTHER", "control 01500026", 1, 10s)) << ClusterLog();
  HRESOURCE by_other = OpenClusterResource(cluster_, u"BYOTHER");
  ASSERT_NE(by_other, nullptr);
  resources_[u"BYOTHER"] = by_other;
  EXPECT_EQ(OnlineClusterResource(by_other), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(by_other, ClusterResourceOnline, 5s));
  EXPECT_TRUE(LockHeld(u"OLDNAME"));

  // Opened once, never closed or told of a deletion.
  std::string log = ClusterLog();
  EXPECT_EQ(LogCount(u"OLDNAME", "Open request."), 1) << log;
  for (const char16_t* name : {u"OLDNAME", u"NEWNAME", u"THIRD", u"BYOTHER"}) {
    EXPECT_EQ(LogCount(name, "control 01500006"), 0) << ToUtf8(name) << "\n" << log;
    EXPECT_EQ(LogCount(name, "Close request."), 0) << ToUtf8(name) << "\n" << log;
  }
  EXPECT_EQ(service_->resources().monitor_starts(), 1);
}

TEST_F(ResmonTest, TheQuorumResourceIsArbitratedBeforeOnlineAndReleasedAfter) {
  // An ordinary resource of the same type is never arbitrated.
  HRESOURCE plain = Make(u"PLAINQ", u"", 0);
  EXPECT_EQ(OnlineClusterResource(plain), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(plain, ClusterResourceOnline, 10s));

  // The quorum: Arbitrate, then Online; Offline, then Release.
  HRESOURCE q = Make(u"QRES", u"", 0);
  SetQuorum(u"QRES");
  EXPECT_EQ(OnlineClusterResource(q), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(q, ClusterResourceOnline, 10s));
  EXPECT_EQ(OfflineClusterResource(q), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(q, ClusterResourceOffline, 10s));
  ASSERT_TRUE(WaitLog(u"QRES", "Release request.", 1, 10s)) << ClusterLog();
  std::string log = ClusterLog();
  size_t arbitrate = log.find("QRES: Arbitrate request."), online = log.find("QRES: Online request"),
         release = log.find("QRES: Release request.");
  ASSERT_NE(arbitrate, std::string::npos) << log;
  ASSERT_NE(online, std::string::npos) << log;
  EXPECT_LT(arbitrate, online);
  EXPECT_LT(online, release);
  EXPECT_EQ(LogCount(u"PLAINQ", "Arbitrate request."), 0);
  EXPECT_EQ(LogCount(u"PLAINQ", "Release request."), 0);

  // A failure after arbitration (the resource fails its poll) releases it too.
  SetMode(q, u"FailLooksAlive");
  EXPECT_EQ(OnlineClusterResource(q), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(q, ClusterResourceFailed, 10s));
  ASSERT_TRUE(WaitLog(u"QRES", "Release request.", 2, 10s)) << ClusterLog();
  EXPECT_EQ(LogCount(u"QRES", "Arbitrate request."), 2);

  // Arbitration refused: the resource fails without Online, and nothing is released.
  SetMode(q, u"FailArbitrate");
  int onlines = LogCount(u"QRES", "Online request");
  EXPECT_EQ(OnlineClusterResource(q), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(q, ClusterResourceFailed, 10s));
  EXPECT_EQ(LogCount(u"QRES", "Online request"), onlines);
  EXPECT_EQ(LogCount(u"QRES", "Release request."), 2);
  EXPECT_NE(ClusterLog().find("QRES: arbitration for the quorum resource failed: error 21"), std::string::npos);
}

TEST_F(ResmonTest, AStateIsReportedWithTheOwnerOfTheSameMoment) {
  // NODEB takes the group over while NODEA's service answers for the resource's state: the answer is
  // NODEA's online or NODEB's pending online, never NODEA's online as NODEB's.
  HRESOURCE r = Make(u"TAKEN", u"", 0);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
  DWORD taken = ERROR_INVALID_FUNCTION;
  database_->AfterNextRead(u"TAKEN", [&](ClusterDatabase& db) {
    GroupRecord g;
    int64_t epoch = 0;
    taken = db.GetGroup(u"GTAKEN", &g);
    if (taken == ERROR_SUCCESS) taken = db.TakeGroup(g.name, g.owner, g.epoch, u"NODEB", &epoch);
  });
  WCHAR node[64] = {};
  DWORD cch = 64;
  LONG state = GetClusterResourceState(r, node, &cch, nullptr, nullptr);
  ASSERT_EQ(taken, 0u);
  const std::u16string owner = node;
  EXPECT_TRUE((state == ClusterResourceOnline && owner == u"NODEA") ||
              (state == ClusterResourceOnlinePending && owner == u"NODEB"))
      << state << " on " << ToUtf8(owner);
}

// A resource comes online after the resources it depends on and goes offline (or is terminated) before
// them; one whose provider does not come online fails after its pending time-out.
TEST_F(ResmonTest, DependenciesOrderOnlineOfflineAndTermination) {
  HRESOURCE provider = Make(u"A_PROVIDER", u"SlowOnline", 0);
  HRESOURCE dependent = Make(u"B_DEPENDENT", u"SlowOffline", 0, u"A_PROVIDER");
  ASSERT_EQ(AddClusterResourceDependency(dependent, provider), 0u);
  HGROUP group = groups_[u"A_PROVIDER"];
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitState(dependent, ClusterResourceOnline, 5s));
  ASSERT_EQ(OfflineClusterGroup(group), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitState(provider, ClusterResourceOffline, 5s));
  EXPECT_EQ(HolderOrder(), (std::vector<std::string>{"A_PROVIDER acquire", "B_DEPENDENT acquire",
                                                     "B_DEPENDENT release", "A_PROVIDER release"}));

  // A provider that fails and stays failed: the dependent waits its pending time-out, then fails.
  SetMode(provider, u"FailOnline");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitState(provider, ClusterResourceFailed, 5s));
  EXPECT_TRUE(WaitState(dependent, ClusterResourceFailed, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(HolderEvents(u"B_DEPENDENT", "acquire"), 1) << "never started without its provider";
  EXPECT_NE(ClusterLog().find("B_DEPENDENT: waits for the resources it depends on"), std::string::npos);

  // Both online again, then the node loses the database: the dependent is terminated first.
  SetMode(provider, u"SlowOnline");
  DWORD offline = OfflineClusterGroup(group);
  ASSERT_TRUE(offline == 0 || offline == ERROR_IO_PENDING) << offline;
  ASSERT_TRUE(WaitState(dependent, ClusterResourceOffline, 5s));
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitState(dependent, ClusterResourceOnline, 5s));
  broken_ = true;
  for (int i = 0; i < 200 && lost_quorum_calls_ == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(service_->lost_quorum());
  std::vector<std::string> order = HolderOrder();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
            (std::vector<std::string>{"B_DEPENDENT release", "A_PROVIDER release"}));
}

// A provider that fails its poll and is restarted here takes the resources that depend on it down and
// brings them up again after itself: a dependent left running would stand on what the provider's
// restart took away and made anew (a served disk on the disk of a pool that was unbound and bound
// again). The dependent never runs while its provider does not.
TEST_F(ResmonTest, AProviderRestartedAfterAFailureRestartsItsDependents) {
  HRESOURCE provider = Make(u"A_PROVIDER", u"", 1);
  HRESOURCE dependent = Make(u"B_DEPENDENT", u"", 1, u"A_PROVIDER");
  ASSERT_EQ(AddClusterResourceDependency(dependent, provider), 0u);
  ASSERT_EQ(OnlineClusterGroup(groups_[u"A_PROVIDER"], nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitState(dependent, ClusterResourceOnline, 5s));

  SetMode(provider, u"FailLooksAlive");
  ASSERT_TRUE(WaitFor([&] { return HolderEvents(u"A_PROVIDER", "release") >= 1; }, 10s)) << ClusterLog();
  SetMode(provider, u"");
  EXPECT_TRUE(WaitFor([&] {
    return State(provider) == ClusterResourceOnline && State(dependent) == ClusterResourceOnline &&
           HolderEvents(u"B_DEPENDENT", "acquire") >= 2;
  }, 10s)) << "the dependent came online again after its provider\n" << ClusterLog();
  bool provider_held = false, dependent_held = false;
  for (const std::string& event : HolderOrder()) {
    if (event == "A_PROVIDER acquire") {
      EXPECT_FALSE(dependent_held) << "the provider restarted under a dependent still running";
      provider_held = true;
    }
    if (event == "A_PROVIDER release") provider_held = false;
    if (event == "B_DEPENDENT acquire") {
      EXPECT_TRUE(provider_held) << "the dependent started without its provider";
      dependent_held = true;
    }
    if (event == "B_DEPENDENT release") dependent_held = false;
  }
  EXPECT_TRUE(provider_held && dependent_held);
}

TEST_F(ResmonTest, ANodeThatCannotWriteTheDatabaseStopsItsResources) {
  HRESOURCE r = Make(u"QUORUM", u"", 0);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
  ASSERT_TRUE(LockHeld(u"QUORUM"));
  auto broke = std::chrono::steady_clock::now();
  broken_ = true;
  for (int i = 0; i < 200 && lost_quorum_calls_ == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(service_->lost_quorum());
  EXPECT_LT(std::chrono::steady_clock::now() - broke, std::chrono::milliseconds(kLeaseTtlMs))
      << "before the lease can run out";
  EXPECT_FALSE(LockHeld(u"QUORUM"));
  EXPECT_EQ(lost_quorum_calls_.load(), 1);
  // The renewals it tried armed the watchdog each time, but the one that stands is the fence of the
  // lease last written, as the other nodes see it.
  NodeRecord n;
  ASSERT_EQ(database_->GetNode(u"NODEA", WallClockMs(), &n), 0u);
  EXPECT_TRUE(WaitFor([&] { return last_fence_at_ <= n.lease_until_ms - kFenceLeadMs; }, 2s))
      << "the fence stands " << last_fence_at_ - (n.lease_until_ms - kFenceLeadMs) << " ms past the lease's";
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(LockHeld(u"QUORUM")) << "nothing starts it again";
  EXPECT_NE(ClusterLog().find("quorum lost"), std::string::npos);
}

// Terminating the resources of a lost quorum can wait for their DLLs (here one whose Terminate never
// returns, until its monitor is abandoned): the renewals do not wait for it. A node whose database comes
// back meanwhile renews at once, so its lease never lapses for it, and once the termination has ended
// what its group should run comes back.
TEST_F(ResmonTest, ANodeWhoseDatabaseComesBackRenewsWhileItsResourcesStillTerminate) {
  HRESOURCE r = Make(u"STUCK", u"HangTerminate", 0, u"", 6000);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
  broken_ = true;
  ASSERT_TRUE(WaitFor([&] { return service_->lost_quorum(); }, 5s));
  broken_ = false;
  EXPECT_TRUE(WaitFor([&] { return !service_->lost_quorum(); }, std::chrono::milliseconds(kLeaseTtlMs)))
      << "no renewal while the DLL's Terminate hangs";
  NodeRecord before, after;
  ASSERT_EQ(database_->GetNode(u"NODEA", WallClockMs(), &before), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kLeaseRenewMs));
  ASSERT_EQ(database_->GetNode(u"NODEA", WallClockMs(), &after), 0u);
  EXPECT_NE(before.lease_until_ms, after.lease_until_ms) << "the renewals go on";
  SetMode(r, u"");
  EXPECT_TRUE(WaitFor([&] { return ClusterLog().find("did not return from Terminate") != std::string::npos; }, 30s));
  EXPECT_TRUE(WaitFor([&] { return State(r) == ClusterResourceOnline && LockHeld(u"STUCK"); }, 30s))
      << State(r) << "\n" << ClusterLog();
}

// A pass that was under way (the database stood still under it) when the node lost the database
// starts nothing once it goes on: a resource brought online after every resource was terminated
// would run on a node whose lease may have run out, and its report would be dropped when the node
// resumes, leaving it online pending for ever. Once the node renews, the resource comes online.
TEST_F(ResmonTest, APassUnderWayWhenTheNodeLosesTheDatabaseStartsNothing) {
  HRESOURCE r = Make(u"HELDPASS", u"", 0);
  HRESOURCE other = Make(u"OTHER", u"", 0);
  ASSERT_TRUE(WaitLog(u"HELDPASS", "Open request.", 1, 10s)) << ClusterLog();
  std::atomic<bool> reached{false}, release{false};
  database_->HoldNextList(&reached, &release);
  ASSERT_TRUE(WaitFor([&] { return reached.load(); }, 10s));
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  broken_ = true;
  ASSERT_TRUE(WaitFor([&] { return lost_quorum_calls_ == 1; }, 10s));
  release = true;
  // A rename waits for the pass under way to end.
  ASSERT_EQ(SetClusterResourceName(other, u"OTHER2"), 0u);
  EXPECT_FALSE(LockHeld(u"HELDPASS")) << ClusterLog();

  broken_ = false;
  ASSERT_TRUE(WaitFor([&] { return !service_->lost_quorum(); }, 10s));
  EXPECT_TRUE(WaitState(r, ClusterResourceOnline, 10s)) << ClusterLog();
  EXPECT_TRUE(LockHeld(u"HELDPASS"));
  EXPECT_EQ(HolderEvents(u"HELDPASS", "acquire"), 1);
}

// A node whose own renewals fail cannot tell another node's silence from a database that stands
// still for every node (a lock held on it from outside): it judges no lease over that time. NODEB
// renews once, with a lease the database will not lengthen, and falls silent while NODEA cannot
// renew; NODEA claims NODEB's group a lease and a claim margin after its own renewals are written
// again, not at once for a silence it shared.
TEST_F(ResmonTest, ASilenceSharedWhileTheNodeCouldNotRenewDeclaresNobodyDown) {
  Make(u"SILENT", u"", 0);
  auto other = OpenSqliteDatabase(db_path_, nullptr);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->RenewLease(u"NODEB", WallClockMs() - kLeaseTtlMs, kLeaseTtlMs, ClusterNodeUp), 0u);
  GroupRecord g;
  ASSERT_EQ(other->GetGroup(u"GSILENT", &g), 0u);
  int64_t epoch = 0;
  ASSERT_EQ(other->TakeGroup(u"GSILENT", g.owner, g.epoch, u"NODEB", &epoch), 0u);
  broken_ = true;
  ASSERT_TRUE(WaitFor([&] { return service_->lost_quorum(); }, 5s));
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseTtlMs + kClaimMarginMs));
  const auto back = std::chrono::steady_clock::now();
  broken_ = false;
  EXPECT_TRUE(WaitFor([&] { return service_->db().GetGroup(u"GSILENT", &g) == 0 && g.owner == u"NODEA"; }, 30s))
      << ClusterLog();
  EXPECT_GE(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(kLeaseTtlMs + kClaimMarginMs))
      << "claimed for a silence NODEA shared\n" << ClusterLog();
}

// Each renewal is written only after the lease watchdog took a fence time kFenceLeadMs before the
// lease it writes ends. A node whose watchdog stops taking them renews no more, terminates its
// resources before its lease can run out, and is not declared down by itself; once the watchdog
// answers again it renews and what its group should run comes back.
TEST_F(ResmonTest, RenewalsFollowTheWatchdogAndANodeThatCannotRenewComesBack) {
  HRESOURCE r = Make(u"GUARDED", u"", 0);
  EXPECT_EQ(OnlineClusterResource(r), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitState(r, ClusterResourceOnline, 5s));
  NodeRecord n;
  ASSERT_EQ(database_->GetNode(u"NODEA", WallClockMs(), &n), 0u);
  int64_t fence_at = last_fence_at_;
  EXPECT_GE(fence_at, n.lease_until_ms - kFenceLeadMs) << "the watchdog was armed for the lease written";
  EXPECT_LE(fence_at, n.lease_until_ms - kFenceLeadMs + 2 * kLeaseRenewMs);

  auto stalled = std::chrono::steady_clock::now();
  arm_ok_ = false;
  ASSERT_TRUE(WaitFor([&] { return lost_quorum_calls_ == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::milliseconds(kLeaseTtlMs - kFenceLeadMs + 500));
  EXPECT_FALSE(LockHeld(u"GUARDED"));
  NodeRecord frozen;
  ASSERT_EQ(database_->GetNode(u"NODEA", WallClockMs(), &frozen), 0u);
  EXPECT_LE(frozen.lease_until_ms, n.lease_until_ms + kQuorumLossMs + kLeaseRenewMs) << "no renewal was written";

  arm_ok_ = true;
  ASSERT_TRUE(WaitFor([&] { return !service_->lost_quorum(); }, 5s));
  EXPECT_TRUE(WaitState(r, ClusterResourceOnline, 10s));
  EXPECT_TRUE(WaitFor([&] { return LockHeld(u"GUARDED"); }, 10s)) << "the resource runs again";
  EXPECT_NE(ClusterLog().find("can be written again"), std::string::npos);
}

}  // namespace
}  // namespace zhk::cluster
