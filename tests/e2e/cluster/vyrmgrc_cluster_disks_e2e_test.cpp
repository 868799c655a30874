// The management object's served-disk and connected-disk cluster objects on a two-node cluster of this
// machine, whose types "ZHK Served Disk" and "ZHK Connected Disk" are served by a test resource DLL
// (it takes a lock file to go online; its Mode "StayPending" never finishes going online).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "client/cluster_resources.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "tests/e2e/cluster_fixture.h"
#include "vyr_status.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using vyrmgrc::CKeloClient;
using vyrmgrc::CKeloServed;

// Length of one quiet period. SetUp hands it over through the environment and the pending-start
// test computes its time bounds from it, so both change together.
constexpr ULONG kPeriodMs = 200;

// Each test gets a fresh two-node cluster. The helpers read results back through the cluster API
// on cluster_ or on a resource handle, so the objects under test are not the judges of their own
// work.
class VyrmgrcClusterDisks : public ClusterNodesTest {
 protected:
  VyrmgrcClusterDisks() : ClusterNodesTest({"nodea", "nodeb"}) {}

  void SetUp() override {
    ClusterNodesTest::SetUp();
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", std::to_string(kPeriodMs).c_str(), 1);
    const char* names[] = {"NODEA", "NODEB"};
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[size_t(i)], "--disk", "1M"}),
                0);
    std::string db = base_ + "/quorum/cluster.db";
    std::filesystem::create_directories(base_ + "/quorum");
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
              0);
    // Types are registered in the database after the cluster is formed and before the nodes start.
    // These two get the test DLL; the two below have none and serve as a pool's resource and as an
    // unrelated one.
    for (const char* type : {"ZHK Served Disk", "ZHK Connected Disk"})
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                           {"register-type", "--database", db, "--type", type, "--dll", "ZhkSuiteTestRes.dll"}),
                0);
    for (const char* type : {"ZHK Pool", "Plain"})
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", type}), 0);
    for (const std::string& root : roots_) ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);
    ASSERT_TRUE(WaitFor([&] { return (cluster_ = OpenCluster(u"ZCLUS")) != nullptr; }, 30s));
    // An open cluster handle does not show that NODEB has joined, and a test places a group there.
    // The -1 for a node that cannot be opened differs from ClusterNodeUp, which is 0, so the wait
    // goes on.
    ASSERT_TRUE(WaitFor([&] {
      HNODE b = OpenClusterNode(cluster_, u"NODEB");
      LONG state = b ? GetClusterNodeState(b) : -1;
      if (b) CloseClusterNode(b);
      return state == ClusterNodeUp;
    }, 30s));
  }
  void TearDown() override {
    // The handle is still null when SetUp stopped early, and it is closed before the base class
    // tears down.
    if (cluster_) CloseCluster(cluster_);
    unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
    ClusterNodesTest::TearDown();
  }
  // What the test DLL needs to go online (a lock file of its own), and its mode.
  void Prepare(HRESOURCE r, const std::u16string& mode = u"") {
    cluster::PropertyListBuilder b;
    // The counter gives every prepared resource its own file (lock-0, lock-1 and so on), so two
    // resources of one test do not compete for a lock.
    b.AddString(u"LockFile", FromUtf8(base_ + "/lock-" + std::to_string(locks_++)));
    b.AddString(u"Mode", mode);
    std::vector<uint8_t> list = b.Finish();
    DWORD returned = 0;
    ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                     DWORD(list.size()), nullptr, 0, &returned),
              0u);
  }
  // Serves both private and common properties, chosen by the control code. A failed call gives an
  // empty list, so the two readers below then return their defaults; only the bytes reported as
  // returned are parsed.
  std::vector<cluster::Property> Properties(HRESOURCE r, DWORD control) {
    std::vector<uint8_t> out(8192);
    DWORD returned = 0;
    std::vector<cluster::Property> props;
    if (ClusterResourceControl(r, nullptr, control, nullptr, 0, out.data(), DWORD(out.size()), &returned) == 0)
      cluster::ParsePropertyList(out.data(), returned, &props);
    return props;
  }
  std::u16string StringProperty(HRESOURCE r, const std::u16string& name) {
    std::u16string v;
    for (const auto& p : Properties(r, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES))
      if (p.name == name) p.AsString(&v);
    return v;
  }
  DWORD CommonDword(HRESOURCE r, const std::u16string& name) {
    // The start value marks a property that was not found, and cannot be mistaken for the 1 the
    // test expects.
    DWORD v = 0xFFFFFFFF;
    for (const auto& p : Properties(r, CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES))
      if (p.name == name) p.AsDword(&v);
    return v;
  }
  std::u16string GroupOf(HRESOURCE r, std::u16string* owner = nullptr) {
    WCHAR node[64] = {}, group[260] = {};
    // Room is counted in characters and must match the arrays. These start zeroed, so a failed
    // call reads as empty names.
    DWORD node_room = 64, group_room = 260;
    GetClusterResourceState(r, node, &node_room, group, &group_room);
    if (owner) *owner = node;
    return group;
  }
  bool Exists(const std::u16string& resource) {
    HRESOURCE r = OpenClusterResource(cluster_, resource.c_str());
    if (r) CloseClusterResource(r);
    return r != nullptr;
  }
  bool GroupExists(const std::u16string& name) {
    HGROUP g = OpenClusterGroup(cluster_, name.c_str());
    if (g) CloseClusterGroup(g);
    return g != nullptr;
  }

  HCLUSTER cluster_ = nullptr;
  int locks_ = 0;
};

TEST_F(VyrmgrcClusterDisks, AServedDiskOfItsOwnOrInAPoolsGroup) {
  // Of its own: a group named after the service on the node asked for, DiskID the letter alone.
  {
    CKeloServed served(u"ZCLUS");
    // The last argument chooses between making a resource (false) and opening one that exists
    // (true). The letter comes with a colon, while the DiskID checked below is the bare "G".
    ASSERT_EQ(served.Initialize(u"G:", 5, u"Served1", nullptr, u"NODEB", false), 0u);
    std::u16string owner;
    EXPECT_EQ(GroupOf(served.Resource(), &owner), u"Served1");
    EXPECT_EQ(owner, u"NODEB");
    EXPECT_EQ(StringProperty(served.Resource(), u"DiskID"), u"G");
    // A fatal assertion inside Prepare only leaves Prepare; this wrapper makes the test stop as
    // well, before it tries to go online without a lock file.
    ASSERT_NO_FATAL_FAILURE(Prepare(served.Resource()));
    EXPECT_EQ(served.Online(), 0u);
    EXPECT_EQ(GetClusterResourceState(served.Resource(), nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
    EXPECT_EQ(served.Offline(), 0u);
    EXPECT_EQ(served.Delete(), 0u);
  }
  EXPECT_FALSE(Exists(u"Served1"));
  EXPECT_FALSE(GroupExists(u"Served1")) << "its group, left empty, goes with it";
  // Found again by name, as a served disk that exists.
  CKeloServed missing(u"ZCLUS");
  // With true nothing is created, so after the Delete above the open has to fail.
  EXPECT_EQ(missing.Initialize(nullptr, 0, u"Served1", nullptr, nullptr, true), ULONG(VYR_RESOURCE_OPEN_FAILED));

  // In a pool's group: it depends on the pool's resource and restarts; deleting it leaves the pool.
  for (const auto& args : std::vector<std::vector<std::string>>{{"group", "create", "PoolX"},
                                                                {"resource", "create", "PoolX", "PoolX", "ZHK Pool"}})
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, [&] {
                // Puts the connection option before each row, so the first becomes "--cluster
                // NODEA group create PoolX". The group must exist before the resource of the
                // second row.
                std::vector<std::string> a = {"--cluster", "NODEA"};
                a.insert(a.end(), args.begin(), args.end());
                return a;
              }()),
              0);
  {
    CKeloServed served(u"ZCLUS");
    // Here the letter is lower case with a colon and a backslash; DiskID keeps the case and drops
    // the rest, giving "h".
    ASSERT_EQ(served.Initialize(u"h:\\", 0, u"Served2", u"PoolX", nullptr, false), 0u);
    EXPECT_EQ(GroupOf(served.Resource()), u"PoolX");
    EXPECT_EQ(StringProperty(served.Resource(), u"DiskID"), u"h");
    EXPECT_EQ(CommonDword(served.Resource(), u"RestartAction"), 1u);
    HRESENUM e = ClusterResourceOpenEnum(served.Resource(), CLUSTER_RESOURCE_ENUM_DEPENDS);
    ASSERT_NE(e, nullptr);
    WCHAR name[260];
    DWORD room = 260, kind = 0;
    // Index 0 is the first dependency, which must be the pool's resource.
    ASSERT_EQ(ClusterResourceEnum(e, 0, &kind, name, &room), 0u);
    EXPECT_EQ(std::u16string(name), u"PoolX");
    ClusterResourceCloseEnum(e);
    EXPECT_EQ(served.Delete(), 0u);
  }
  EXPECT_FALSE(Exists(u"Served2"));
  EXPECT_TRUE(Exists(u"PoolX"));
  EXPECT_TRUE(GroupExists(u"PoolX"));
  // A pool group that does not exist.
  CKeloServed orphan(u"ZCLUS");
  // The missing group is reported as such, and the next check shows that no resource was made.
  EXPECT_EQ(orphan.Initialize(u"J:", 0, u"Served3", u"NoPool", nullptr, false), ULONG(VYR_GROUP_OPEN_FAILED));
  EXPECT_FALSE(Exists(u"Served3"));
}

TEST_F(VyrmgrcClusterDisks, AConnectedDiskWithItsGroupAndProperties) {
  {
    CKeloClient client(u"ZCLUS");
    ASSERT_EQ(client.Initialize(u"SERVER1", u"Disk7", u"the backup disk", u"NODEA", false), 0u);
    std::u16string owner;
    // Unescaped, the name is \\SERVER1\Disk7: group and resource are both named from server and
    // disk, which is how the second object finds them again.
    EXPECT_EQ(GroupOf(client.Resource(), &owner), u"\\\\SERVER1\\Disk7");
    EXPECT_EQ(owner, u"NODEA");
    EXPECT_EQ(StringProperty(client.Resource(), u"Server name"), u"SERVER1");
    EXPECT_EQ(StringProperty(client.Resource(), u"Network disk name"), u"Disk7");
    EXPECT_EQ(StringProperty(client.Resource(), u"Comment"), u"the backup disk");
    ASSERT_NO_FATAL_FAILURE(Prepare(client.Resource()));
    EXPECT_EQ(client.Online(), 0u);
    // The block ends without Delete, so the object goes away while its resource and group stay in
    // the cluster for the next step.
    EXPECT_EQ(client.Offline(), 0u);
  }
  // Opened again by server and disk, then deleted with its group.
  CKeloClient again(u"ZCLUS");
  ASSERT_EQ(again.Initialize(u"SERVER1", u"Disk7", nullptr, nullptr, true), 0u);
  EXPECT_EQ(again.Delete(), 0u);
  EXPECT_FALSE(Exists(u"\\\\SERVER1\\Disk7"));
  EXPECT_FALSE(GroupExists(u"\\\\SERVER1\\Disk7"));
  // A node the cluster does not know: nothing is left behind.
  CKeloClient nowhere(u"ZCLUS");
  // A node name the cluster lacks gives the same status as an offline node.
  EXPECT_EQ(nowhere.Initialize(u"SERVER1", u"Disk8", nullptr, u"NODEZ", false), ULONG(VYR_NODE_OFFLINE));
  EXPECT_FALSE(GroupExists(u"\\\\SERVER1\\Disk8"));
}

// A start that never finishes ends after the row's count of quiet periods; other resources changing
// state all the while (here faster than the period) neither count nor hold the caller past the cap.
TEST_F(VyrmgrcClusterDisks, PendingStartsEndAtTheirLimitWhateverElseChanges) {
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEA", "group", "create", "Busy"}), 0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEA", "resource", "create", "Busy", "Other", "Plain"}), 0);
  struct Case {
    bool served;
    bool flood;
    ULONG limit;
  };
  // Limits are in quiet periods: 7 for a connected disk (1400 ms) and 16 for a served one (3200
  // ms). The third row repeats the first with another resource changing state.
  for (const Case& c : {Case{false, false, 7}, Case{true, false, 16}, Case{false, true, 7}}) {
    SCOPED_TRACE(testing::Message() << (c.served ? "served" : "connected") << (c.flood ? " with others" : ""));
    std::atomic<bool> stop{false};
    std::thread others;
    if (c.flood) {
      others = std::thread([&] {
        // The thread opens handles of its own, and its loop does not run if either open fails.
        HCLUSTER h = OpenCluster(u"NODEA");
        HRESOURCE other = h ? OpenClusterResource(h, u"Other") : nullptr;
        for (bool on = true; other && !stop; on = !on) {
          if (on)
            OnlineClusterResource(other);
          else
            OfflineClusterResource(other);
          // A quarter period is 50 ms, so a state change is requested about four times in each
          // quiet period.
          std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs / 4));
        }
        if (other) CloseClusterResource(other);
        if (h) CloseCluster(h);
      });
    }
    ULONG status = 0;
    auto start = std::chrono::steady_clock::now();
    if (c.served) {
      CKeloServed served(u"ZCLUS");
      ASSERT_EQ(served.Initialize(u"K:", 0, u"Pending1", nullptr, nullptr, false), 0u);
      ASSERT_NO_FATAL_FAILURE(Prepare(served.Resource(), u"StayPending"));
      // The clock restarts here so that creating and preparing the resource do not count towards
      // the measured time.
      start = std::chrono::steady_clock::now();
      status = served.Online();
    } else {
      CKeloClient client(u"ZCLUS");
      // The rows share one cluster and do not delete their resources, so the second connected disk
      // needs a name of its own.
      ASSERT_EQ(client.Initialize(u"SRV", c.flood ? u"Pending3" : u"Pending2", nullptr, nullptr, false), 0u);
      ASSERT_NO_FATAL_FAILURE(Prepare(client.Resource(), u"StayPending"));
      start = std::chrono::steady_clock::now();
      status = client.Online();
    }
    auto took = std::chrono::steady_clock::now() - start;
    // The flag must be set before the join or the loop would not end, and the join must come
    // before stop, which the thread uses by reference, goes out of scope.
    stop = true;
    if (others.joinable()) others.join();
    EXPECT_EQ(status, ULONG(VYR_RESOURCE_OFFLINE));
    // Half a period of slack allows for timing at the edges: 7 periods must take at least 1300 ms
    // and 16 at least 3100 ms.
    EXPECT_GE(took, std::chrono::milliseconds(c.limit * kPeriodMs - kPeriodMs / 2));
    // The 20 s margin leaves room for a slow machine while still catching a wait that the other
    // resource's changes keep extending.
    EXPECT_LT(took, std::chrono::milliseconds(c.limit * kPeriodMs) + 20s);
  }
}

}  // namespace
}  // namespace zhk::e2e
