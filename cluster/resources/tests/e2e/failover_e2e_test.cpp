// The resource DLLs on a two-node cluster of nodes started by zhk-node.
// KeloSRes: each cluster node in a network namespace of its own
// with the real Kelo_Server and Kelo_Support, both listing one disk image (a shared bus): the served
// disk is on standby on both nodes while the resource is offline (and moves to another disk on both
// when DiskID changes), is served by the group's owner, and moves to the other node when its owner
// stops and when every process of its owner is killed. A third node, NODEC, with the client driver
// Kelo and registered in the type's "ClientList", connects the disk by the cluster's name and reads
// the same data (and every write it had done) from whichever node serves it. A served disk made
// through the management client's served-disk object is read by the client, keeps its name while
// online, is served under its new name after a rename while offline (on standby on both nodes all
// along), and leaves standby on both nodes when it is deleted. The served-disk page of
// KeloSCluAdmEx, registered by Varuveriv on both nodes, changes the drive letter from NODEB. A table of
// triggers (a move, the owner's cluster service or kernel host stopped, its link cut, the database
// locked, a kill, a stop) runs while the client writes numbered blocks: none acknowledged is lost and
// the two nodes never serve the disk at once. On etcd, with machines that share no folder but the
// shared bus's images, the owner cut off from the others by its link or by dropped packets.
//
// This process is a program of NODEA; what it must see on NODEB it asks of itself, started again as
// a program of that node (--node-helper ROOT ...).
//
// KeloCRes: the two cluster nodes run Kelo and connect a disk that NODEC serves, with a FAT volume
// that the connected-disk resource checks (and repairs) through its drive letter; the disk follows
// its group through a move, a node stop and a kill, and is let go of by a node whose cluster service
// was killed.
//
// Needs root (network namespaces) and iproute2; exits 77 without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/cluster_resources.h"
#include "cluster/db/etcd_database.h"
#include "cluster/db/open_database.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "cluster/resources/tests/e2e/served_disk_io.h"
#include "kelo_api/keloapi.h"
#include "netns/netns.h"
#include "kelosclu/served_disk_page.h"
#include "node/node.h"
#include "registry/store.h"
#include "rpc/endpoint.h"
#include "tests/e2e/apart_machines.h"
#include "tests/e2e/cluster_db_lock.h"
#include "tests/e2e/cluster_fixture.h"
#include "ui/cluadmin/host.h"
#include "ui/cluadmin/wizard_driver.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/device.h"
#include "win32/process.h"
#include "win32/wait.h"
#include "win32/volume.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

zhk::testing::TestNetwork* g_net = nullptr;

// The two cluster nodes, by their index.
constexpr const char16_t* kClusterNodes[] = {u"NODEA", u"NODEB"};

class ServedDiskFailover : public ClusterNodesTest {
 protected:
  ServedDiskFailover() : ClusterNodesTest({"nodea", "nodeb", "nodec"}) {}

  void SetUp() override {
    ClusterNodesTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(PlaceNodes());
    if (IsSkipped()) return;
    // The shared disks: 8 MiB each with a disk signature (a disk without one cannot go on standby).
    for (int d = 0; d < 2; ++d) {
      shared_[d] = base_ + "/shared-disk" + std::to_string(d) + ".img";
      WriteSharedDiskImage(shared_[d], d);
    }
    for (size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(CreateClusterNode(i));
    ASSERT_NO_FATAL_FAILURE(FormCluster({roots_[0], roots_[1]}, "ZHK Served Disk", "KeloSRes.dll",
                                        {"--looks-alive", "500", "--is-alive", "2000"}));
    for (size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartNode(i));
    // The client: Kelo with a subnet list naming the bridge.
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEC", "--root", roots_[2]}), 0);
    {
      auto store = registry::Store::Open(roots_[2] + "/registry.db");
      ASSERT_TRUE(store);
      ASSERT_NO_FATAL_FAILURE(AddKeloClient(*store, ZHK_KELO_MODULE, g_net->AddressWord(2), g_net->BroadcastWord()));
    }
    OnNode(2);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[2], "--netns", g_net->Name(2)}), 0);
    OnNode(0);
  }
  // Makes cluster node i (not yet a member), named `name` or as the cluster's node i: the shared
  // disks, the server's drivers, and the client's address in its hosts file.
  void CreateClusterNode(size_t i, std::string name = "") {
    if (name.empty()) name = ToUtf8(kClusterNodes[i]);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", name, "--root", roots_[i],
                                            "--shared-disk", shared_[0], "--shared-disk", shared_[1]}),
              0);
    auto store = registry::Store::Open(roots_[i] + "/registry.db");
    ASSERT_TRUE(store);
    AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
    AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    // Each node's hosts file gives the client its address.
    AddHostsEntry(roots_[i], g_net->Address(2), "NODEC");
  }
  // Where the nodes live: by default all three in one node folder of this machine (roots_).
  virtual void PlaceNodes() {}
  // This process (and what it starts) becomes a program of node i. With the nodes in one node folder
  // nothing changes: a helper is told its node's root, and the nodes are reached there by name.
  virtual void OnNode(size_t) {}

  // Starts node i in its namespace and gives it the letters S and T for the shared disks.
  void StartNode(size_t i) {
    OnNode(i);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[i], "--netns", g_net->Name(int(i))}), 0);
    ASSERT_TRUE(WaitFor([&] { return Helper(i, {"define"}) == "ok"; }, 30s)) << "the letters S and T on node " << i;
  }

  // Runs this program as a program of node i with the helper's arguments; its output.
  std::string Helper(size_t i, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--node-helper", roots_[i]};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    OnNode(i);
    RunProgram(std::filesystem::read_symlink("/proc/self/exe").string(), all, &out, base_);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // On the client: the connected disk's bytes at `at` against Pattern(seed), or a write of them.
  std::string Client(ULONG disk, LONGLONG at, int seed, bool write = false) {
    return Helper(2, {write ? "write" : "check", std::to_string(disk), std::to_string(at), std::to_string(seed)});
  }
  ULONG Flags(size_t i, ULONG disk) {
    return ULONG(std::strtoul(Helper(i, {"flags", std::to_string(disk)}).c_str(), nullptr, 10));
  }

  // The resource's state and owner as node i's cluster service tells them (state unknown when it
  // cannot be asked).
  LONG State(size_t i, std::u16string* owner = nullptr) {
    OnNode(i);
    HCLUSTER c = OpenCluster(kClusterNodes[i]);
    if (!c) return ClusterResourceStateUnknown;
    HRESOURCE r = OpenClusterResource(c, resource_name_.c_str());
    LONG s = ClusterResourceStateUnknown;
    if (r) {
      WCHAR node[64] = {};
      DWORD n = 64;
      s = GetClusterResourceState(r, node, &n, nullptr, nullptr);
      if (owner) *owner = node;
      CloseClusterResource(r);
    }
    CloseCluster(c);
    return s;
  }
  bool OnlineOn(size_t asked, const std::u16string& node, std::chrono::milliseconds limit = 120s) {
    return WaitFor([&] {
      std::u16string owner;
      return State(asked, &owner) == ClusterResourceOnline && owner == node;
    }, limit);
  }

  // The type's "ClientList": the client may connect the cluster's served disks.
  void RegisterClient(HCLUSTER cluster) { ASSERT_EQ(RegisterServedDiskClient(cluster, u"NODEC"), 0u); }

  // Opens the cluster through NODEA, registers the client and serves "Disk1" from NODEA on `letter`
  // through the management client's served-disk object (a group of its own named after the disk),
  // used as a program of NODEB, which reaches the cluster by its name.
  void ServeDisk1(const char16_t* letter, HCLUSTER* cluster) {
    OnNode(0);
    ASSERT_TRUE(WaitFor([&] { return (*cluster = OpenCluster(u"NODEA")) != nullptr; }, 30s));
    ASSERT_NO_FATAL_FAILURE(RegisterClient(*cluster));
    OnNode(1);
    {
      vyrmgrc::CKeloServed served(u"ZCLUS");
      ASSERT_EQ(served.Initialize(letter, 0, u"Disk1", nullptr, u"NODEA", false), 0u);
      ASSERT_EQ(served.Online(), 0u) << NodeLogs(roots_[0]) << NodeLogs(roots_[1]);
    }
    OnNode(0);
  }

  struct Trigger {
    const char* what;
    std::function<void(size_t owner)> act;
    bool moves;  // the group goes to the other node
  };
  pid_t PidOf(size_t node, const std::string& name) {
    for (const auto& p : node::NodeProcesses(roots_[node])) {
      if (p.name == name) return p.pid;
    }
    return pid_t(0);
  }
  // SIGSTOP to a process of the node for `how_long`, then SIGCONT.
  void StopFor(size_t node, const std::string& process, std::chrono::milliseconds how_long) {
    pid_t pid = PidOf(node, process);
    ASSERT_GT(pid, 0) << process;
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(how_long);
    kill(pid, SIGCONT);
  }
  // The resource monitor that the node's cluster service runs (0 when there is none).
  pid_t ResourceMonitorOf(size_t node) { return ChildProcess(PidOf(node, "ClusSvc"), "zhk-resmon"); }
  // SIGSTOP of the node's cluster service for `how_long` (outside its writes to the database), then SIGCONT.
  void StopClusterServiceFor(size_t node, std::chrono::milliseconds how_long) {
    pid_t pid = PidOf(node, "ClusSvc");
    ASSERT_GT(pid, 0) << "ClusSvc";
    ASSERT_TRUE(StopOutsideDatabaseWrites(pid, base_ + "/quorum/cluster.db"));
    std::this_thread::sleep_for(how_long);
    kill(pid, SIGCONT);
  }
  // The trigger that moves Disk1's group to the other node, asked of its owner by a program of the
  // other node: the reference of the others' stalls.
  Trigger Move() {
    return {"a move of the group", [this](size_t owner) {
      OnNode(1 - owner);
      HCLUSTER c = OpenCluster(kClusterNodes[owner]);
      ASSERT_NE(c, nullptr) << GetLastError();
      HGROUP g = OpenClusterGroup(c, u"Disk1");
      ASSERT_NE(g, nullptr);
      HNODE target = OpenClusterNode(c, kClusterNodes[1 - owner]);
      DWORD e = MoveClusterGroup(g, target);
      EXPECT_TRUE(e == 0 || e == ERROR_IO_PENDING) << e;
      CloseClusterNode(target);
      CloseClusterGroup(g);
      CloseCluster(c);
    }, true};
  }
  // Serves Disk1 from NODEA (ServeDisk1 on T) and connects it on the client: the client's disk number.
  void ServeAndConnectDisk1(HCLUSTER* cluster, std::string* client_disk) {
    ASSERT_NO_FATAL_FAILURE(ServeDisk1(u"T:", cluster));
    ASSERT_TRUE(OnlineOn(0, u"NODEA"));
    std::string mounted = Helper(2, {"mount"});
    *client_disk = std::to_string(std::strtoul(mounted.c_str(), nullptr, 10));
    ASSERT_NE(*client_disk, "0") << mounted;
  }
  // Runs each trigger in turn on the group's owner (NODEA first) while the client writes numbered
  // blocks to `client_disk`: the group comes online on the node the trigger names, the client's writes
  // go on with it, every acknowledged block reads back, and the two nodes never serve the disk in one
  // 0.1 s sample. A trigger that moves nothing declares nobody down. Prints each trigger's longest
  // stall of the client.
  void RunTriggers(const std::string& client_disk, const std::vector<Trigger>& triggers) {
    const std::string acks = base_ + "/acks.log";
    size_t owner = 0;
    std::string stalls;
    int64_t move_stall = 1;  // the first trigger's: the reference of the others
    for (size_t t = 0; t < triggers.size(); ++t) {
      const Trigger& trigger = triggers[t];
      SCOPED_TRACE(trigger.what);
      const std::string stop = base_ + "/stop-" + std::to_string(t),
                        samples[] = {base_ + "/flags-a-" + std::to_string(t), base_ + "/flags-b-" + std::to_string(t)};
      std::filesystem::remove(acks);
      std::vector<PROCESS_INFORMATION> helpers;
      auto spawn = [&](size_t node, std::vector<std::string> args) {
        OnNode(node);
        std::vector<std::u16string> all = {u"--node-helper", FromUtf8(roots_[node])};
        for (const auto& a : args) all.push_back(FromUtf8(a));
        win32::ProcessOptions options;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(win32::StartProcess(FromUtf8(std::filesystem::read_symlink("/proc/self/exe").string()), all,
                                        options, &info));
        CloseHandle(info.hThread);
        helpers.push_back(info);
      };
      for (size_t n = 0; n < 2; ++n) ASSERT_NO_FATAL_FAILURE(spawn(n, {"sampler", "1", stop, samples[n]}));
      ASSERT_NO_FATAL_FAILURE(spawn(2, {"writer", client_disk, stop, acks}));
      auto acked = [&] {
        std::ifstream in(acks);
        std::vector<int64_t> times;
        for (std::string line; std::getline(in, line);)
          times.push_back(std::atoll(line.c_str() + line.find(' ') + 1));
        return times;
      };
      ASSERT_TRUE(WaitFor([&] { return acked().size() >= 20; }, 60s)) << "the client writes";

      const size_t logged[] = {ClusterLog(0).size(), ClusterLog(1).size()};
      const size_t host_logged = HostLog(owner).size();
      auto began = std::chrono::steady_clock::now();
      trigger.act(owner);
      const int64_t acted = NowMs();
      const size_t expected = trigger.moves ? 1 - owner : owner;
      EXPECT_TRUE(OnlineOn(expected, kClusterNodes[expected], 60s))
          << State(expected) << "\n" << ClusterLog(expected);
      const int64_t online = NowMs();
      EXPECT_TRUE(WaitFor([&] {
        auto a = acked();
        return !a.empty() && a.back() > std::max(acted, online) + 500;
      }, 90s)) << "the client's writes go on with the new owner";
      auto replaced = std::chrono::steady_clock::now() - began;
      std::ofstream(stop).put('\n');
      for (auto& h : helpers) {
        WaitForSingleObject(h.hProcess, 30000);
        CloseHandle(h.hProcess);
      }
      std::filesystem::remove(stop);

      // Every acknowledged block reads back; the longest stall between acknowledgements.
      EXPECT_EQ(Helper(2, {"verify", client_disk, acks}).substr(0, 3), "ok ")
          << Helper(2, {"verify", client_disk, acks});
      std::vector<int64_t> times = acked();
      int64_t stall = 0;
      for (size_t i = 1; i < times.size(); ++i) stall = std::max(stall, times[i] - times[i - 1]);
      // Replaced by the lease's path: the lease, the claim's margin and stagger, a LooksAlive poll, the
      // client's reconnection and, on etcd, the election of a new leader when the cut member led; on a
      // quiet machine that is 4-7 s (failover_bench measures it). The bound leaves room for a loaded
      // machine and still tells that path from a failure found only by IsAlive's 60 s poll or the
      // pending time-out.
      EXPECT_LT(stall, 30000) << "the client waited too long";
      if (t == 0) move_stall = std::max<int64_t>(stall, 1);
      // What the old owner's lease gate refused (transfers that stood before the disk when it lapsed).
      std::string refused;
      {
        std::istringstream host(HostLog(owner).substr(std::min(host_logged, HostLog(owner).size())));
        for (std::string l; std::getline(host, l);) {
          if (l.find("refused at the lease's gate") != std::string::npos)
            refused += "; old owner: " + l.substr(l.find(':') + 2);
        }
      }
      char line[512];
      std::snprintf(line, sizeof line,
                    "%s: longest stall %lld ms (ratio %.1f to a planned move's), replaced in %lld ms%s\n", trigger.what,
                    static_cast<long long>(stall), double(stall) / double(move_stall),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(replaced).count()),
                    refused.c_str());
      stalls += line;

      // Never both serving: each 0.1 s slot in which both nodes answered.
      const ServingSlots serving[2] = {ReadServingSamples(samples[0]), ReadServingSamples(samples[1])};
      EXPECT_TRUE(
          std::any_of(serving[expected].begin(), serving[expected].end(), [](const auto& e) { return e.second; }))
          << "the samples saw the new owner serve (" << serving[0].size() << " and " << serving[1].size()
          << " samples)";
      for (int64_t slot : BothServing(serving[0], serving[1]))
        ADD_FAILURE() << "both nodes served the disk at " << slot * 100 << " (the trigger ended at " << acted << ")";
      if (!trigger.moves) {
        for (size_t n = 0; n < 2; ++n)
          EXPECT_EQ(ClusterLog(n).find("claimed the group", logged[n]), std::string::npos)
              << "nobody was declared down; node " << n << "'s cluster log since the trigger:\n"
              << ClusterLog(n).substr(logged[n]) << "\nthe other's:\n" << ClusterLog(1 - n).substr(logged[1 - n]);
      }
      // A node that was stopped or killed starts again, on standby.
      if (node::NodeProcesses(roots_[owner]).empty() || PidOf(owner, "kernel-host") == 0) {
        ASSERT_NO_FATAL_FAILURE(StartNode(owner));
      }
      owner = expected;
    }
    std::printf("%s", stalls.c_str());
  }

  std::string ClusterLog(size_t i) { return Log(i, "cluster"); }
  std::string HostLog(size_t i) { return Log(i, "kernel-host"); }
  std::string Log(size_t i, const std::string& name) {
    std::ifstream in(roots_[i] + "/log/" + name + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string shared_[2];
  std::u16string resource_name_ = u"Disk1";  // what State asks for
};

TEST_F(ServedDiskFailover, StandbyOnBothNodesAndTheDiskFollowsItsGroup) {
  HCLUSTER cluster = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (cluster = OpenCluster(u"NODEA")) != nullptr; }, 30s));
  // Made through the management client's served-disk object: a group of its own on NODEA, DiskID S.
  {
    vyrmgrc::CKeloServed served(u"ZCLUS");
    ASSERT_EQ(served.Initialize(u"S:", 0, u"Disk1", nullptr, u"NODEA", false), 0u);
  }
  HGROUP group = OpenClusterGroup(cluster, u"Disk1");
  ASSERT_NE(group, nullptr) << GetLastError();
  HRESOURCE resource = OpenClusterResource(cluster, u"Disk1");
  ASSERT_NE(resource, nullptr) << GetLastError();
  auto set_disk = [&](const char16_t* letter) {
    cluster::PropertyListBuilder disk;
    disk.AddString(u"DiskID", letter);
    std::vector<uint8_t> list = disk.Finish();
    DWORD returned = 0;
    return ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                  DWORD(list.size()), nullptr, 0, &returned);
  };

  // Offline: the disk is on standby on both nodes (each opened the resource; NODEB heard of the
  // DiskID through its listen worker).
  EXPECT_TRUE(WaitFor([&] { return Standby(LocalFlags(0)); }, 60s)) << LocalFlags(0);
  EXPECT_TRUE(WaitFor([&] { return Standby(Flags(1, 0)); }, 60s)) << Flags(1, 0) << "\n" << ClusterLog(1);

  // DiskID changed while offline: the standby moves to T's disk on both nodes.
  ASSERT_EQ(set_disk(u"T"), 0u);
  EXPECT_TRUE(WaitFor([&] { return Standby(LocalFlags(1)) && !Standby(LocalFlags(0)); }, 60s))
      << LocalFlags(0) << " " << LocalFlags(1);
  EXPECT_TRUE(WaitFor([&] { return Standby(Flags(1, 1)) && !Standby(Flags(1, 0)); }, 60s))
      << Flags(1, 0) << " " << Flags(1, 1) << "\n" << ClusterLog(1);

  // The client registered for the served disks of the cluster.
  ASSERT_NO_FATAL_FAILURE(RegisterClient(cluster));

  // Online on NODEA: served there, still standby on NODEB. The client connects the disk by the
  // cluster's name, reads the known data and writes some of its own.
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(OnlineOn(0, u"NODEA"));
  EXPECT_EQ(LocalFlags(1) & kServing, kServing);
  EXPECT_TRUE(Standby(Flags(1, 1))) << Flags(1, 1);
  std::string mounted = Helper(2, {"mount"});
  ULONG client_disk = ULONG(std::strtoul(mounted.c_str(), nullptr, 10));
  ASSERT_GE(client_disk, 1u) << mounted;
  EXPECT_EQ(Client(client_disk, kPatternAt, 1), "same");
  ASSERT_EQ(Client(client_disk, kWrittenAt, 7, true), "written");
  CloseClusterResource(resource);
  CloseClusterGroup(group);
  CloseCluster(cluster);

  // NODEA stops: the group moves and NODEB serves the disk under the same name.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[0]}), 0);
  ASSERT_TRUE(OnlineOn(1, u"NODEB")) << State(1);
  EXPECT_TRUE(WaitFor([&] { return (Flags(1, 1) & kServing) == kServing; }, 60s)) << Flags(1, 1);
  std::string seen;
  EXPECT_TRUE(WaitFor([&] { return (seen = Client(client_disk, kPatternAt, 1)) == "same"; }, 120s)) << seen;
  EXPECT_EQ(Client(client_disk, kWrittenAt, 7), "same") << "the write acknowledged before the stop";
  ASSERT_EQ(Client(client_disk, kWrittenAt + kPatternSize, 8, true), "written");

  // NODEA comes back (standby there again), then every process of NODEB is killed: after NODEB's
  // lease runs out NODEA claims the group and serves the disk.
  ASSERT_NO_FATAL_FAILURE(StartNode(0));
  EXPECT_TRUE(WaitFor([&] { return Standby(LocalFlags(1)); }, 60s)) << LocalFlags(1);
  for (const auto& p : node::NodeProcesses(roots_[1])) {
    if (p.pid > 0) kill(p.pid, SIGKILL);
  }
  ASSERT_TRUE(OnlineOn(0, u"NODEA")) << State(0);
  EXPECT_TRUE(WaitFor([&] { return (LocalFlags(1) & kServing) == kServing; }, 60s)) << LocalFlags(1);
  EXPECT_TRUE(WaitFor([&] { return (seen = Client(client_disk, kPatternAt, 1)) == "same"; }, 120s)) << seen;
  EXPECT_EQ(Client(client_disk, kWrittenAt, 7), "same");
  EXPECT_EQ(Client(client_disk, kWrittenAt + kPatternSize, 8), "same") << "the write acknowledged before the kill";
}

// While the client writes numbered blocks, each trigger takes the served disk's owner away: a move,
// its cluster service stopped (SIGSTOP) longer than the lease, its kernel host stopped (also with
// writes standing between the server's check and the disk), its link cut,
// the cluster database locked from outside longer than the lease, every process of it killed, a
// clean stop. No acknowledged write is lost, the two nodes never both serve the disk (each node's
// server flags sampled every 0.1 s), a stalled or lost owner is replaced, and the database's lock
// moves nothing and declares nobody down. The client's longest stall per trigger is printed.
TEST_F(ServedDiskFailover, NoTriggerServesOneDiskTwiceOrLosesAnAcknowledgedWrite) {
  HCLUSTER cluster = nullptr;
  std::string client_disk;
  ASSERT_NO_FATAL_FAILURE(ServeAndConnectDisk1(&cluster, &client_disk));
  const std::vector<Trigger> triggers = {
      Move(),
      {"SIGSTOP of the owner's cluster service for 8 s", [&](size_t owner) { StopClusterServiceFor(owner, 8s); }, true},
      {"SIGSTOP of the owner's kernel host for 8 s", [&](size_t owner) { StopFor(owner, "kernel-host", 8s); }, true},
      // Each transfer of the owner's shared disk T (disk 1) stands 1 s between the server's check and
      // its system call, so the host is stopped with writes in that window; when it goes on, its
      // lease has lapsed and they touch nothing.
      {"SIGSTOP of the owner's kernel host for 8 s with its writes standing before the disk", [&](size_t owner) {
         const std::string faults = roots_[owner] + "/disk-faults";
         std::ofstream(faults) << "stall 1 1000\n";
         std::this_thread::sleep_for(1500ms);
         StopFor(owner, "kernel-host", 8s);
         std::filesystem::remove(faults);
       }, true},
      {"the owner's link cut for 8 s", [&](size_t owner) {
         ASSERT_EQ(zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(int(owner)), "link", "set", "eth0", "down"}), 0);
         std::this_thread::sleep_for(8s);
         ASSERT_EQ(zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(int(owner)), "link", "set", "eth0", "up"}), 0);
       }, true},
      {"the cluster database locked from outside for 5 s", [&](size_t) {
         sqlite3* outside = nullptr;
         ASSERT_EQ(sqlite3_open((base_ + "/quorum/cluster.db").c_str(), &outside), SQLITE_OK);
         sqlite3_busy_timeout(outside, 10000);
         ASSERT_EQ(sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         std::this_thread::sleep_for(5s);
         sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
         sqlite3_close(outside);
       }, false},
      {"SIGKILL of every process of the owner", [&](size_t owner) {
         for (const auto& p : node::NodeProcesses(roots_[owner])) {
           if (p.pid > 0) kill(p.pid, SIGKILL);
         }
       }, true},
      {"a clean stop of the owner", [&](size_t owner) {
         EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[owner]}), 0);
       }, true},
  };
  RunTriggers(client_disk, triggers);
  CloseCluster(cluster);
}

// Parts of a node hang while the rest of it goes on: the owner's resource monitor and the client's
// kernel host stopped (SIGSTOP) for 8 s, then let go on; the packets between the owner and the client
// dropped one way for 8 s (a blackhole route), each way in turn. None takes the owner away: the disk
// is served by one node throughout, the client's writes go on afterwards, and none acknowledged is
// lost.
TEST_F(ServedDiskFailover, HungPartsOfANodeAndOneWayLossMoveNothingAndLoseNothing) {
  HCLUSTER cluster = nullptr;
  std::string client_disk;
  ASSERT_NO_FATAL_FAILURE(ServeAndConnectDisk1(&cluster, &client_disk));
  // Drops for 8 s every packet from the node `from` to the node `to`.
  auto drop = [](size_t from, size_t to) {
    auto route = [&](const char* op) {
      return zhk::testing::TestNetwork::RunIp(
          {"-n", g_net->Name(int(from)), "route", op, "blackhole", g_net->Address(int(to)) + "/32"});
    };
    ASSERT_EQ(route("add"), 0);
    std::this_thread::sleep_for(8s);
    ASSERT_EQ(route("del"), 0);
  };
  const std::vector<Trigger> triggers = {
      {"SIGSTOP of the owner's resource monitor for 8 s", [&](size_t owner) {
         const pid_t monitor = ResourceMonitorOf(owner);
         ASSERT_GT(monitor, 0);
         kill(monitor, SIGSTOP);
         std::this_thread::sleep_for(8s);
         kill(monitor, SIGCONT);
       }, false},
      {"SIGSTOP of the client's kernel host for 8 s", [&](size_t) { StopFor(2, "kernel-host", 8s); }, false},
      {"every packet from the owner to the client dropped for 8 s", [&](size_t owner) { drop(owner, 2); }, false},
      {"every packet from the client to the owner dropped for 8 s", [&](size_t owner) { drop(2, owner); }, false},
  };
  RunTriggers(client_disk, triggers);
  CloseCluster(cluster);
}

// The same cluster with its database on etcd, one member in each node's namespace (the client's
// too): a node whose link is cut is cut from the database as well, a real partition, and the side
// that keeps a quorum of members (NODEB and the client's) carries on. The nodes share no folder: each
// machine has its own root and node folder (ApartMachines), the cluster records each node's address,
// and a node reaches the other's services, and the cluster's, by name through those addresses (ssh
// to the sshd standing for the other machine's); only the disk images of the shared bus are common.
// This process lives in the client's namespace meanwhile, where it reaches every member and
// zhk-cluster reaches the store, and becomes a program of the node it asks.
class ServedDiskFailoverOnEtcd : public ServedDiskFailover {
 protected:
  void SetUp() override {
    std::string why;
    if (cluster::etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
    own_namespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_namespace_, 0);
    ASSERT_TRUE(g_net->Enter(2));
    ASSERT_TRUE(etcd_.Start(cluster::etcd::testing::MembersInNamespaces(*g_net, 3), &why)) << why;
    urls_ = etcd_.ClientUrls();
    etcd_urls_ = cluster::etcd::testing::JoinedUrls(urls_);
    ServedDiskFailover::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // NODEA formed the cluster and owns "Cluster Group": NODEB's table names the cluster there.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const rpc::RemoteNode& n : rpc::ReadNodeTable(roots_[1]))
            if (n.name == u"ZCLUS") return n.address == g_net->Address(0);
          return false;
        },
        30s))
        << ClusterLog(1);
  }
  void PlaceNodes() override {
    std::string why;
    int prepared = machines_.Prepare(g_net, base_, {"NODEA", "NODEB", "NODEC"}, 2, {"zclus"}, ZHK_RPC_BRIDGE_PATH, &why);
    if (prepared == 77) GTEST_SKIP() << why;
    ASSERT_EQ(prepared, 0) << why;
    ASSERT_EQ(machines_.StartSshds(&why), 0) << why;
    for (size_t i = 0; i < 3; ++i) roots_[i] = machines_.Root(i);
    std::filesystem::remove(nodes_);  // no node folder shared by the nodes: each program is told its own
    addresses_ = {g_net->Address(0), g_net->Address(1)};
    OnNode(0);
  }
  // A program of node i; NODEA's machine may hold a node of another name (renamed_).
  void OnNode(size_t i) override {
    machines_.OnNode(i);
    if (i == 0 && !renamed_.empty()) setenv("ZHK_NODE_NAME", renamed_.c_str(), 1);
  }
  void TearDown() override {
    if (!base_.empty()) ServedDiskFailover::TearDown();  // the nodes stop while the store is there
    machines_.Stop();
    for (size_t i = 0; i < etcd_.size(); ++i) etcd_.Kill(i);
    if (own_namespace_ >= 0) {
      setns(own_namespace_, CLONE_NEWNET);
      close(own_namespace_);
    }
  }

  // Disk1's group as the members `urls` give it. A member that comes back after a cut (with the
  // higher term of the elections it held alone) makes the others elect a leader again: until they
  // have one, every call answers busy (or not in time), and the read is tried again.
  cluster::GroupRecord Group(const std::vector<std::string>& urls) {
    DWORD e = 0;
    cluster::GroupRecord g;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    do {
      auto db = cluster::OpenEtcdDatabase(urls, cluster::EtcdPrefix(u"ZCLUS"), &e);
      if (db) e = db->GetGroup(u"Disk1", &g);
      if (e != ERROR_BUSY && e != ERROR_TIMEOUT) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < give_up);
    EXPECT_EQ(e, 0u) << "Disk1's group as the members give it";
    return g;
  }
  // Node `node`'s state as node `asked`'s cluster service tells it.
  LONG NodeState(size_t asked, size_t node) {
    OnNode(asked);
    HCLUSTER c = OpenCluster(kClusterNodes[asked]);
    if (!c) return ClusterNodeStateUnknown;
    HNODE n = OpenClusterNode(c, kClusterNodes[node]);
    LONG s = n ? GetClusterNodeState(n) : ClusterNodeStateUnknown;
    if (n) CloseClusterNode(n);
    CloseCluster(c);
    return s;
  }

  cluster::etcd::testing::EtcdCluster etcd_;
  std::vector<std::string> urls_;
  int own_namespace_ = -1;
  ApartMachines machines_;
  std::string renamed_;  // the name of the node on NODEA's machine, when not NODEA
};

// After a planned move (the reference), the owner cut off while the client writes, first by its link
// cut (ip link down in its namespace), then with its link up but every packet to the other machines dropped
// (blackhole routes): either way it can reach no member with a quorum, so it renews no more and its
// watchdog fences it, while the other node and the client's member keep a quorum and the other node
// claims the group once the owner's lease ran out. The checks of every trigger hold (no acknowledged
// write lost, never two nodes serving). When the network returns, the old owner is up again and takes
// nothing back: the group's owner and epoch are those of the other node's claim.
TEST_F(ServedDiskFailoverOnEtcd, AnOwnerCutOffIsFencedAndRejoinsWithoutTakingItsGroupBack) {
  HCLUSTER cluster = nullptr;
  std::string client_disk;
  ASSERT_NO_FATAL_FAILURE(ServeAndConnectDisk1(&cluster, &client_disk));
  // `cut` takes the owner off the network and `mend` brings it back.
  auto cut_off = [&](std::function<int(size_t owner)> cut, std::function<int(size_t owner)> mend) {
    return [&, cut, mend](size_t owner) {
      const size_t other = 1 - owner;
      std::vector<std::string> majority;
      for (int i = 0; i < 3; ++i) {
        if (size_t(i) != owner) majority.push_back(urls_[size_t(i)]);
      }
      ASSERT_EQ(Group(majority).owner, kClusterNodes[owner]);
      const size_t logged = ClusterLog(owner).size();
      ASSERT_EQ(cut(owner), 0);
      EXPECT_TRUE(OnlineOn(other, kClusterNodes[other], 60s)) << State(other) << "\n" << NodeLogs(roots_[other]);
      const cluster::GroupRecord claimed = Group(majority);
      EXPECT_EQ(claimed.owner, kClusterNodes[other]);
      EXPECT_NE(Flags(owner, 1) & kServing, kServing) << "the cut node serves no more";
      ASSERT_EQ(mend(owner), 0);

      // Back: up in the other node's view, writing the database again, with nothing taken back.
      EXPECT_TRUE(WaitFor([&] { return NodeState(other, owner) == ClusterNodeUp; }, 60s))
          << NodeState(other, owner) << "\n" << ClusterLog(owner);
      EXPECT_TRUE(WaitFor([&] { return ClusterLog(owner).find("can be written again", logged) != std::string::npos; },
                          60s))
          << ClusterLog(owner).substr(logged);
      const cluster::GroupRecord after = Group(majority);
      EXPECT_EQ(after.owner, claimed.owner);
      EXPECT_EQ(after.epoch, claimed.epoch);
      EXPECT_EQ(ClusterLog(owner).find("claimed the group", logged), std::string::npos);
      EXPECT_NE(Flags(owner, 1) & kServing, kServing) << "the old owner serves nothing";
    };
  };
  auto link = [](const char* state) {
    return [state](size_t owner) {
      return zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(int(owner)), "link", "set", "eth0", state});
    };
  };
  auto routes = [](const char* op) {
    return [op](size_t owner) {
      int rc = 0;
      for (int i = 0; i < 3; ++i) {
        if (size_t(i) == owner) continue;
        rc |= zhk::testing::TestNetwork::RunIp(
            {"-n", g_net->Name(int(owner)), "route", op, "blackhole", g_net->Address(i) + "/32"});
      }
      return rc;
    };
  };
  const std::vector<Trigger> triggers = {
      Move(),
      {"the owner's link cut, its etcd member with it, until the group is claimed", cut_off(link("down"), link("up")),
       true},
      {"every packet from the owner to the other machines dropped, its link up, until the group is claimed",
       cut_off(routes("add"), routes("del")), true},
  };
  RunTriggers(client_disk, triggers);
  CloseCluster(cluster);
  // NODEB reached the cluster and NODEA's cluster service by the address the cluster records for
  // NODEA: through NODEA's sshd.
  EXPECT_NE(machines_.Sshd(0).Log().find("Accepted publickey for root"), std::string::npos) << machines_.Sshd(0).Log();
}

// Parts of the cluster hang (SIGSTOP for 8 s, then SIGCONT) while the client writes. An etcd member,
// the owner's own, then whichever leads: the other two keep a quorum, so the owner keeps its group,
// nothing moves and nobody is declared down. The owner's cluster service, then its kernel host: its
// lease runs out and the other node claims the group. Either way the disk is served by one node
// throughout and no acknowledged write is lost.
TEST_F(ServedDiskFailoverOnEtcd, HungMembersMoveNothingAndAHungOwnerIsReplaced) {
  HCLUSTER cluster = nullptr;
  std::string client_disk;
  ASSERT_NO_FATAL_FAILURE(ServeAndConnectDisk1(&cluster, &client_disk));
  auto hang = [&](std::function<int(size_t owner)> member) {
    return [&, member](size_t owner) {
      const int m = member(owner);
      ASSERT_GE(m, 0) << "no member leads";
      const pid_t pid = etcd_.Pid(size_t(m));
      ASSERT_GT(pid, 0);
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(8s);
      kill(pid, SIGCONT);
    };
  };
  const std::vector<Trigger> triggers = {
      {"SIGSTOP of the owner's etcd member for 8 s", hang([](size_t owner) { return int(owner); }), false},
      {"SIGSTOP of the leading etcd member for 8 s", hang([&](size_t) { return etcd_.Leader(); }), false},
      {"SIGSTOP of the owner's cluster service for 8 s", [&](size_t owner) { StopFor(owner, "ClusSvc", 8s); }, true},
      {"SIGSTOP of the owner's kernel host for 8 s", [&](size_t owner) { StopFor(owner, "kernel-host", 8s); }, true},
  };
  RunTriggers(client_disk, triggers);
  CloseCluster(cluster);
}

// NODEA's machine is lost for good while it owns the served disk and "Cluster Group": every process
// of it killed, its node's folder, its node directory and its etcd member's data gone. The groups come
// up on NODEB, the client's data with them. The administrator then makes the cluster whole with the
// tools alone: the lost node evicted from NODEB, its member removed from etcd and added again for the
// new machine (same address, empty data), a new node made there and added to the cluster, and the
// served disk's group moved to it; the client reads its data throughout. The new machine's node takes
// the lost one's name, and, when that machine is lost in turn, another name.
TEST_F(ServedDiskFailoverOnEtcd, ALostNodeIsEvictedAndReplacedByANewMachine) {
  HCLUSTER cluster = nullptr;
  std::string client_disk;
  ASSERT_NO_FATAL_FAILURE(ServeAndConnectDisk1(&cluster, &client_disk));
  CloseCluster(cluster);
  const ULONG disk = ULONG(std::stoul(client_disk));
  constexpr LONGLONG kDataAt = 1 << 20;  // past the disk's first sector and its signature
  ASSERT_EQ(Client(disk, kDataAt, 31, true), "written");
  std::string lost = "NODEA";
  int seed = 31;
  for (const std::string replacement : {"NODEA", "NODED"}) {
    SCOPED_TRACE(replacement);
    // Every process of the machine killed, its resource monitor too (which would otherwise go on
    // writing its log below the node's folder for a moment), then its folders and member's data gone.
    const pid_t monitor = ResourceMonitorOf(0);
    for (const auto& p : node::NodeProcesses(roots_[0])) kill(p.pid, SIGKILL);
    if (monitor > 0) kill(monitor, SIGKILL);
    etcd_.Kill(0);
    std::filesystem::remove_all(etcd_.folder() + "/m0");
    std::error_code ec;
    ASSERT_TRUE(WaitFor([&] {
      std::filesystem::remove_all(roots_[0], ec);
      return !std::filesystem::exists(roots_[0]);
    }, 30s)) << ec.message();
    for (const auto& entry : std::filesystem::directory_iterator(machines_.NodeDir(0)))
      std::filesystem::remove_all(entry.path(), ec);
    ASSERT_TRUE(OnlineOn(1, u"NODEB", 90s)) << State(1) << "\n" << ClusterLog(1);
    EXPECT_EQ(Client(disk, kDataAt, seed), "same");

    // What the administrator runs: on beta, evict-node and etcd's member remove and add; on the new
    // machine, its member started on an empty data folder, then the node made, added and started.
    std::string out;
    OnNode(1);
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"evict-node", "--etcd", etcd_urls_, "--cluster", "ZCLUS", "--name", lost}, &out),
              0)
        << out;
    const std::string etcdctl = "/usr/bin/etcdctl", survivors = urls_[1] + "," + urls_[2];
    ASSERT_EQ(RunProgram(etcdctl, {"--endpoints", survivors, "member", "list"}, &out), 0) << out;
    const size_t m0 = out.find(", m0, ");
    ASSERT_NE(m0, std::string::npos) << out;
    const size_t line = out.rfind('\n', m0) == std::string::npos ? 0 : out.rfind('\n', m0) + 1;
    const std::string id = out.substr(line, out.find(',', line) - line);  // "ID, started, m0, ..."
    ASSERT_EQ(RunProgram(etcdctl, {"--endpoints", survivors, "member", "remove", id}, &out), 0) << out;
    ASSERT_EQ(RunProgram(etcdctl, {"--endpoints", survivors, "member", "add", "m0", "--peer-urls", etcd_.PeerUrls()[0]},
                         &out),
              0)
        << out;
    std::string why;
    ASSERT_TRUE(etcd_.Restart(0, &why)) << why;

    renamed_ = replacement;
    OnNode(0);
    ASSERT_NO_FATAL_FAILURE(CreateClusterNode(0, replacement));
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--etcd", etcd_urls_, "--cluster", "ZCLUS", "--node",
                                               roots_[0], "--address", g_net->Address(0)},
                         &out),
              0)
        << out;
    ASSERT_NO_FATAL_FAILURE(StartNode(0));
    OnNode(1);
    HCLUSTER c = OpenCluster(u"NODEB");
    ASSERT_NE(c, nullptr) << GetLastError();
    HGROUP g = OpenClusterGroup(c, u"Disk1");
    HNODE target = OpenClusterNode(c, FromUtf8(replacement).c_str());
    ASSERT_TRUE(g && target);
    const DWORD e = MoveClusterGroup(g, target);
    EXPECT_TRUE(e == 0 || e == ERROR_IO_PENDING) << e;
    CloseClusterNode(target);
    CloseClusterGroup(g);
    CloseCluster(c);
    ASSERT_TRUE(OnlineOn(1, FromUtf8(replacement))) << State(1) << "\n" << ClusterLog(0) << ClusterLog(1);
    EXPECT_EQ(Client(disk, kDataAt, seed), "same");
    ASSERT_EQ(Client(disk, kDataAt, ++seed, true), "written");
    EXPECT_EQ(Client(disk, kDataAt, seed), "same");
    lost = replacement;
  }
}

// KeloSCluAdmEx registered by Varuveriv on both cluster nodes, and the cluster administrator stand-in
// run in this process as a program of NODEB: while the served disk made through the management
// client's object is online on NODEA, T is refused
// with the cluster's text and S stays; offline, T is stored and the standby moves to T's disk on both
// nodes; back online the client reads T's known data. The New Resource wizard on NODEB makes a second
// served disk on S that comes online.
TEST_F(ServedDiskFailover, DriveLetterChangedThroughThePageOnNodeB) {
  HCLUSTER cluster = nullptr;
  ASSERT_NO_FATAL_FAILURE(ServeDisk1(u"S:", &cluster));
  HRESOURCE resource = OpenClusterResource(cluster, u"Disk1");
  HGROUP group = OpenClusterGroup(cluster, u"Disk1");
  ASSERT_TRUE(resource && group);
  auto disk_id = [&] {
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    std::u16string value;
    if (ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                               DWORD(out.size()), &returned) == 0) {
      std::vector<cluster::Property> props;
      cluster::ParsePropertyList(out.data(), returned, &props);
      for (auto& p : props)
        if (p.name == u"DiskID") p.AsString(&value);
    }
    return value;
  };
  ASSERT_TRUE(OnlineOn(0, u"NODEA"));
  EXPECT_EQ(disk_id(), u"S");

  // The extension registered on both nodes by Varuveriv, as the installation does.
  const std::string file = base_ + "/zizaru.ini";
  char resolved[4096];
  std::ofstream(file) << "[RESEXTEND]\nRES1=" << (realpath(ZHK_KELOSCLUADMEX, resolved) ? resolved : ZHK_KELOSCLUADMEX)
                      << "\n";
  for (size_t i : {0, 1}) {
    setenv("ZHK_NODE_ROOT", roots_[i].c_str(), 1);
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_VARUVERIV_PROGRAM, {file}, &out, base_), 0) << out;
    EXPECT_EQ(out, "  ZHK Served Disk\n") << "node " << i;
  }

  // From here this process is a program of NODEB, and the host runs in it (until `as_b` goes).
  struct AsNode {
    std::unique_ptr<registry::Store> store;
    std::string back;
    HCLUSTER cluster = nullptr;
    bool com = false;
    ~AsNode() {
      if (cluster) CloseCluster(cluster);
      if (com) CoUninitialize();
      registry::SetNodeStore(nullptr);
      setenv("ZHK_NODE_ROOT", back.c_str(), 1);
    }
  } as_b{registry::Store::Open(roots_[1] + "/registry.db"), roots_[0]};
  ASSERT_TRUE(as_b.store);
  setenv("ZHK_NODE_ROOT", roots_[1].c_str(), 1);
  registry::SetNodeStore(as_b.store.get());
  zhk::ui::testing::StartTestApplication();
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  as_b.com = true;
  HCLUSTER on_b = as_b.cluster = OpenCluster(nullptr);
  ASSERT_NE(on_b, nullptr) << GetLastError();
  auto our_page = [](HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    return PropSheet_GetCurrentPageHwnd(sheet);
  };
  auto choose = [](HWND page, wchar_t letter) {
    HWND combo = GetDlgItem(page, IDC_SD_DRIVE);
    SendMessageW(combo, CB_SETCURSEL, WPARAM(letter - L'A'), 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_SD_DRIVE, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  };

  // Online: T refused with the cluster's text; the page keeps T, the resource S.
  WCHAR online_text[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_RESOURCE_ONLINE, 0,
                 online_text, 512, nullptr);
  {
    zhk::ui::testing::ModalScript script;
    script.Expect({std::nullopt, u"Disk1 Properties", std::nullopt, [&](HWND sheet) {
      HWND page = our_page(sheet);
      EXPECT_EQ(SendDlgItemMessageW(page, IDC_SD_DRIVE, CB_GETCURSEL, 0, 0), 'S' - 'A');
      choose(page, L'T');
      EXPECT_FALSE(SendMessageW(sheet, PSM_APPLY, 0, 0));
      EXPECT_EQ(SendDlgItemMessageW(page, IDC_SD_DRIVE, CB_GETCURSEL, 0, 0), 'T' - 'A') << "the page keeps T";
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
    }, 60s});
    script.Expect({std::nullopt, std::nullopt, std::u16string(online_text),
                   zhk::ui::testing::ModalScript::Press(IDOK), 60s});
    EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b, {u"Disk1"}, nullptr), 0);
  }
  EXPECT_EQ(disk_id(), u"S");

  // Offline: T stored; the standby moves to T's disk on both nodes.
  ASSERT_EQ(OfflineClusterGroup(group), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitFor([&] { return State(0) == ClusterResourceOffline; }, 120s)) << State(0);
  EXPECT_TRUE(WaitFor([&] { return Standby(Flags(0, 0)) && Standby(Flags(1, 0)); }, 60s))
      << Flags(0, 0) << " " << Flags(1, 0);
  {
    zhk::ui::testing::ModalScript script;
    script.Expect({std::nullopt, u"Disk1 Properties", std::nullopt, [&](HWND sheet) {
      choose(our_page(sheet), L'T');
      PropSheet_PressButton(sheet, PSBTN_OK);
    }, 60s});
    EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b, {u"Disk1"}, nullptr), 1);
  }
  EXPECT_EQ(disk_id(), u"T");
  for (size_t i : {0, 1}) {
    EXPECT_TRUE(WaitFor([&] { return Standby(Flags(i, 1)) && !Standby(Flags(i, 0)); }, 60s))
        << "node " << i << ": " << Flags(i, 0) << " " << Flags(i, 1);
  }

  // Back online: the client connects and reads T's known data.
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(OnlineOn(0, u"NODEA"));
  std::string mounted = Helper(2, {"mount"});
  ULONG client_disk = ULONG(std::strtoul(mounted.c_str(), nullptr, 10));
  ASSERT_GE(client_disk, 1u) << mounted;
  EXPECT_EQ(Client(client_disk, kPatternAt, 1), "same") << "T's known data";

  // The New Resource wizard on NODEB: a second served disk on S, which comes online.
  {
    zhk::ui::testing::ModalScript script;
    script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
      HWND ours = zhk::cluadmin::testing::PassHostWizardPages(sheet, u"Disk2", u"ZHK Served Disk", u"Disk1");
      ASSERT_NE(ours, nullptr) << "the resource made, the extension's page next";
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH))) << "Finish waits for a letter";
      choose(ours, L'S');
      PropSheet_PressButton(sheet, PSBTN_FINISH);
    }, 90s});
    EXPECT_EQ(zhk::cluadmin::RunNewResourceWizard(on_b, nullptr), 1);
  }
  HRESOURCE second = OpenClusterResource(cluster, u"Disk2");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(OnlineClusterResource(second), DWORD(ERROR_IO_PENDING));
  EXPECT_TRUE(WaitFor([&] { return GetClusterResourceState(second, nullptr, nullptr, nullptr, nullptr) == ClusterResourceOnline; },
                      120s));
  EXPECT_EQ(Flags(0, 0) & kServing, kServing) << "S's disk served on NODEA";
  CloseClusterResource(second);

  zhk::ui::testing::Pump();
  EXPECT_EQ(zhk::cluadmin::LiveHostObjects(), 0) << "every host object released";
  CloseClusterResource(resource);
  CloseClusterGroup(group);
  CloseCluster(cluster);
}

TEST_F(ServedDiskFailover, MadeThroughTheManagementClientRenamedOfflineAndDeleted) {
  HCLUSTER cluster = nullptr;
  ASSERT_NO_FATAL_FAILURE(ServeDisk1(u"T:", &cluster));
  ASSERT_TRUE(OnlineOn(0, u"NODEA")) << State(0);
  EXPECT_EQ(LocalFlags(1) & kServing, kServing);
  EXPECT_TRUE(WaitFor([&] { return Standby(Flags(1, 1)); }, 60s)) << Flags(1, 1);
  std::string mounted = Helper(2, {"mount", "Disk1"});
  ULONG client_disk = ULONG(std::strtoul(mounted.c_str(), nullptr, 10));
  ASSERT_GE(client_disk, 1u) << mounted;
  EXPECT_EQ(Client(client_disk, kPatternAt, 1), "same");
  EXPECT_EQ(Helper(2, {"dismount", "Disk1"}), "ok");

  // Online, the DLL keeps the name (the service name in use); offline, a name longer than a service
  // name may be is refused too, and a good one stands.
  HRESOURCE resource = OpenClusterResource(cluster, u"Disk1");
  HGROUP group = OpenClusterGroup(cluster, u"Disk1");
  ASSERT_TRUE(resource && group);
  EXPECT_EQ(SetClusterResourceName(resource, u"Disk2"), DWORD(ERROR_RESOURCE_ONLINE));
  EXPECT_EQ(State(0), ClusterResourceOnline);
  ASSERT_EQ(OfflineClusterGroup(group), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(WaitFor([&] { return State(0) == ClusterResourceOffline; }, 60s)) << State(0);
  EXPECT_EQ(SetClusterResourceName(resource, std::u16string(25, u'N').c_str()), DWORD(ERROR_INVALID_SERVICENAME));
  ASSERT_EQ(SetClusterResourceName(resource, u"Disk2"), 0u);
  resource_name_ = u"Disk2";
  EXPECT_EQ(State(1), ClusterResourceOffline) << "NODEB's service knows the new name";

  // The disk stays on standby on both nodes: NODEB's service follows the rename with the resource
  // open (its DLL is told the new name, nothing is deleted or closed).
  EXPECT_TRUE(WaitFor([&] { return Standby(LocalFlags(1)); }, 60s)) << LocalFlags(1);
  EXPECT_TRUE(WaitFor([&] { return ClusterLog(1).find("Disk2: follows its new name") != std::string::npos; }, 60s))
      << ClusterLog(1);
  EXPECT_TRUE(Standby(Flags(1, 1))) << Flags(1, 1) << "\n" << ClusterLog(1);
  EXPECT_EQ(ClusterLog(1).find("Resource deletion."), std::string::npos) << ClusterLog(1);

  // Online again: served under the new name; the client connects it by that name.
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(OnlineOn(0, u"NODEA")) << State(0) << "\n" << ClusterLog(0);
  mounted = Helper(2, {"mount", "Disk2"});
  client_disk = ULONG(std::strtoul(mounted.c_str(), nullptr, 10));
  ASSERT_GE(client_disk, 1u) << mounted;
  EXPECT_EQ(Client(client_disk, kPatternAt, 1), "same");
  EXPECT_EQ(Helper(2, {"dismount", "Disk2"}), "ok");
  CloseClusterResource(resource);
  CloseClusterGroup(group);

  // Taken offline and deleted through the management client's object: no standby is left on either
  // node.
  {
    vyrmgrc::CKeloServed served(u"ZCLUS");
    ASSERT_EQ(served.Initialize(nullptr, 0, u"Disk2", nullptr, nullptr, true), 0u);
    ASSERT_EQ(served.Offline(), 0u);
    ASSERT_EQ(served.Delete(), 0u);
  }
  EXPECT_TRUE(WaitFor([&] { return !Standby(LocalFlags(1)); }, 60s)) << LocalFlags(1);
  EXPECT_TRUE(WaitFor([&] { return !Standby(Flags(1, 1)); }, 60s)) << Flags(1, 1) << "\n" << ClusterLog(1);
  EXPECT_NE(ClusterLog(1).find("Disk2: Resource deletion."), std::string::npos) << ClusterLog(1);
  CloseCluster(cluster);
}

// NODEB is down, stopped cleanly and then killed, while its served disk, on standby there, is taken
// offline and deleted from NODEA. Back, NODEB holds no standby on the disk for a resource that no
// longer exists, and the disk can be served by another resource on either node.
TEST_F(ServedDiskFailover, ANodeDownWhileItsServedDiskIsDeletedHoldsNothingOfItWhenBack) {
  const struct {
    const char* down;
    std::function<void()> act;
  } downs[] = {
      {"stopped", [&] { RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}); }},
      {"killed", [&] { for (const auto& p : node::NodeProcesses(roots_[1])) kill(p.pid, SIGKILL); }},
  };
  for (const auto& d : downs) {
    SCOPED_TRACE(d.down);
    HCLUSTER cluster = nullptr;
    ASSERT_NO_FATAL_FAILURE(ServeDisk1(u"T:", &cluster));
    CloseCluster(cluster);
    ASSERT_TRUE(OnlineOn(0, u"NODEA")) << State(0);
    ASSERT_TRUE(WaitFor([&] { return Standby(Flags(1, 1)); }, 60s)) << Flags(1, 1);
    d.act();
    {
      vyrmgrc::CKeloServed served(u"ZCLUS");
      ASSERT_EQ(served.Initialize(nullptr, 0, u"Disk1", nullptr, nullptr, true), 0u);
      ASSERT_EQ(served.Offline(), 0u);
      ASSERT_EQ(served.Delete(), 0u);
    }
    EXPECT_TRUE(WaitFor([&] { return !Standby(LocalFlags(1)); }, 60s)) << LocalFlags(1);
    const size_t logged = ClusterLog(1).size();
    ASSERT_NO_FATAL_FAILURE(StartNode(1));
    ASSERT_TRUE(WaitFor([&] { return ClusterLog(1).find("started", logged) != std::string::npos; }, 60s));
    EXPECT_TRUE(WaitFor([&] { return !Standby(Flags(1, 1)); }, 60s)) << Flags(1, 1) << "\n" << ClusterLog(1);
    EXPECT_NE(ClusterLog(1).find("was on standby for no served disk", logged),
              std::string::npos)
        << ClusterLog(1).substr(logged);
  }
}

// KeloCRes on the same kind of cluster: NODEA and NODEB run the client driver, NODEC serves DISK1 to
// both. DISK1 holds one partition with a FAT volume (kVolumeAt, kVolumeBytes) that was not cleanly
// unmounted and has a damaged FAT; data outside it is what the cluster nodes write and read back.
// The connected-disk resource is the cluster's quorum resource, so the cluster service has it
// arbitrated (connected) before its Online and released after it stops.
constexpr LONGLONG kVolumeAt = 1 << 20, kVolumeBytes = 6 << 20, kNodeDataAt = 7 << 20;

class ConnectedDiskFailover : public ServedDiskFailover {
 protected:
  void SetUp() override {
    if (zhk::win32::FindSystemTool("mkfs.fat").empty() || zhk::win32::FindSystemTool("fsck.fat").empty())
      GTEST_SKIP() << "dosfstools (mkfs.fat, fsck.fat) is not installed";
    ClusterNodesTest::SetUp();
    resource_name_ = u"CDisk1";
    const char* names[] = {"NODEA", "NODEB"};
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[i]}), 0);
      auto store = registry::Store::Open(roots_[i] + "/registry.db");
      ASSERT_TRUE(store);
      ASSERT_NO_FATAL_FAILURE(AddKeloClient(*store, ZHK_KELO_MODULE, g_net->AddressWord(int(i)), g_net->BroadcastWord()));
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEC", "--root", roots_[2], "--disk", "8M"}), 0);
    ASSERT_NO_FATAL_FAILURE(MakeDirtyFatPartition());
    {
      auto store = registry::Store::Open(roots_[2] + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    }
    // The server's hosts file gives both cluster nodes their addresses.
    AddHostsEntry(roots_[2], g_net->Address(0), "NODEA");
    AddHostsEntry(roots_[2], g_net->Address(1), "NODEB");
    ASSERT_NO_FATAL_FAILURE(FormCluster({roots_[0], roots_[1]}, "ZHK Connected Disk", "KeloCRes.dll",
                                        {"--looks-alive", "500", "--is-alive", "2000"}));
    for (size_t i = 0; i < 3; ++i)
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[i], "--netns", g_net->Name(int(i))}), 0);
    std::string served;
    ASSERT_TRUE(WaitFor([&] { return (served = Helper(2, {"serve"})) == "ok"; }, 60s)) << served;
  }
  // The client driver's state of NODEC's DISK1 on node i (0 when it does not know the disk).
  ULONG ClientState(size_t i) { return ULONG(std::strtoul(Helper(i, {"client-state"}).c_str(), nullptr, 10)); }
  // On node i: NODEC's DISK1 as connected there, its bytes at `at` compared with (or written from)
  // Pattern(seed).
  std::string ClientIo(size_t i, LONGLONG at, int seed, bool write = false) {
    return Helper(i, {"client-io", write ? "write" : "check", std::to_string(at), std::to_string(seed)});
  }
  // The serving node's view of DISK1: the computer holding it ("-" for none) and how many connects
  // it refused, "NODEB 0".
  std::string Holder() { return Helper(2, {"holder"}); }
  // The holder's name, and that the server refused at most one more connect since `*refused` was
  // counted (updated): the connect of a node that takes the group over may reach the server while it
  // is still letting go of the node that gave the group up, and the resource asks again a second
  // later; a node that only went away would hold the disk until the server missed its pings, and its
  // connects would be refused all that time.
  std::string HolderAfter(long long* refused) {
    std::istringstream in(Holder());
    std::string name;
    long long count = -1;
    in >> name >> count;
    EXPECT_GE(count, *refused);
    EXPECT_LE(count, *refused + 1) << "connects refused while " << name << " took the disk";
    *refused = std::max(count, *refused);
    return name;
  }

  std::string Image() const { return roots_[2] + "/disks/disk0.img"; }

  // DISK1 (NODEC's disk 0) gets a partition table with one FAT12 partition, made by mkfs.fat, with its
  // dirty flag set and clusters 18 and 19 allocated in both FATs but in no file.
  void MakeDirtyFatPartition() {
    const std::string volume = base_ + "/volume.img";
    ASSERT_EQ(RunProgram(zhk::win32::FindSystemTool("mkfs.fat"), {"-C", "-S", "512", "-n", "ZHKNET", "-i", "39393939",
                                                                   volume, std::to_string(kVolumeBytes / 1024)}),
              0);
    std::vector<UCHAR> fat = ReadImage(volume, 0, size_t(kVolumeBytes));
    fat[0x25] |= 1;
    const size_t reserved = fat[0x0E] | size_t(fat[0x0F]) << 8, fat_sectors = fat[0x16] | size_t(fat[0x17]) << 8;
    for (size_t i = 0; i < fat[0x10]; ++i) std::memset(&fat[(reserved + i * fat_sectors) * 512 + 27], 0x77, 3);
    ASSERT_EQ(Judge(fat), 1) << "fsck.fat finds the damage";
    std::fstream image(Image(), std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(image);
    unsigned char mbr[512] = {};
    const unsigned char signature[4] = {0x39, 0x5E, 0x10, 0xC3};
    std::memcpy(mbr + 0x1B8, signature, 4);
    unsigned char* entry = mbr + 0x1BE;
    entry[4] = 0x01;  // FAT12
    const uint32_t first = uint32_t(kVolumeAt / 512), count = uint32_t(kVolumeBytes / 512);
    for (int b = 0; b < 4; ++b) {
      entry[8 + b] = UCHAR(first >> (8 * b));
      entry[12 + b] = UCHAR(count >> (8 * b));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    image.write(reinterpret_cast<const char*>(mbr), 512);
    image.seekp(kVolumeAt);
    image.write(reinterpret_cast<const char*>(fat.data()), std::streamsize(fat.size()));
    ASSERT_TRUE(image.good());
  }
  // fsck.fat -n on a copy of a volume's bytes: its exit code (0 clean, 1 problems found).
  int Judge(const std::vector<UCHAR>& bytes) {
    const std::string copy = base_ + "/judge.img";
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string out;
    return RunProgram(zhk::win32::FindSystemTool("fsck.fat"), {"-n", copy}, &out);
  }
  // The part of node i's cluster log written after its first `from` bytes.
  std::string ClusterLogFrom(size_t i, size_t from) {
    std::string log = ClusterLog(i);
    return from < log.size() ? log.substr(from) : std::string();
  }
  // Opens the cluster through NODEA and makes the group "Connected" with the resource CDisk1 for
  // NODEC's DISK1.
  void MakeCDisk1(HCLUSTER* cluster, HGROUP* group, HRESOURCE* resource) {
    ASSERT_TRUE(WaitFor([&] { return (*cluster = OpenCluster(u"NODEA")) != nullptr; }, 30s));
    *group = CreateClusterGroup(*cluster, u"Connected");
    ASSERT_NE(*group, nullptr) << GetLastError();
    *resource = CreateClusterResource(*group, u"CDisk1", u"ZHK Connected Disk", 0);
    ASSERT_NE(*resource, nullptr) << GetLastError();
    cluster::PropertyListBuilder b;
    b.AddString(u"Server name", u"NODEC");
    b.AddString(u"Network disk name", u"DISK1");
    std::vector<uint8_t> list = b.Finish();
    DWORD returned = 0;
    ASSERT_EQ(ClusterResourceControl(*resource, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                     DWORD(list.size()), nullptr, 0, &returned),
              0u);
  }
};

TEST_F(ConnectedDiskFailover, CheckedRepairedAndFollowingItsGroupOnAMoveAStopAndAKill) {
  HCLUSTER cluster = nullptr;
  HGROUP group = nullptr;
  HRESOURCE resource = nullptr;
  ASSERT_NO_FATAL_FAILURE(MakeCDisk1(&cluster, &group, &resource));
  {
    HKEY root = GetClusterKey(cluster, KEY_ALL_ACCESS), quorum = nullptr;
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(ClusterRegCreateKey(root, u"Quorum", 0, KEY_ALL_ACCESS, nullptr, &quorum, nullptr), 0);
    const std::u16string key_name = u"CDisk1";
    ASSERT_EQ(ClusterRegSetValue(quorum, u"Resource", REG_SZ, reinterpret_cast<const BYTE*>(key_name.c_str()),
                                 DWORD((key_name.size() + 1) * sizeof(char16_t))),
              0);
    ClusterRegCloseKey(quorum);
    ClusterRegCloseKey(root);
  }

  // Online: arbitrated and connected on its owner, whose checkers find the volume dirty through its
  // drive letter and repair it there; the repair is in NODEC's image.
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  std::u16string owner;
  ASSERT_TRUE(WaitFor([&] { return State(0, &owner) == ClusterResourceOnline; }, 120s))
      << State(0) << "\n" << ClusterLog(0);
  size_t first = owner == u"NODEA" ? 0 : 1, second = 1 - first;
  const std::u16string names[2] = {u"NODEA", u"NODEB"};
  const std::string holders[2] = {"NODEA", "NODEB"};
  EXPECT_EQ(ClientState(first), 3u) << "connected on the owner";
  std::string log = ClusterLog(first);
  EXPECT_NE(log.find("CDisk1: arbitrated for the quorum resource"), std::string::npos) << log;
  EXPECT_NE(log.find(" is dirty."), std::string::npos) << log;
  EXPECT_NE(log.find("chkdsk repaired the file system on "), std::string::npos) << log;
  EXPECT_EQ(Judge(ReadImage(Image(), kVolumeAt, size_t(kVolumeBytes))), 0) << "the repaired volume in NODEC's image";
  EXPECT_EQ(Holder(), holders[first] + " 0");
  long long refused = 0;
  ASSERT_EQ(ClientIo(first, kNodeDataAt, 11, true), "written");

  // The group moved to the other node: the node that gave it up has disconnected the disk (its client
  // driver no longer has it attached), and the other has connected it; the other's check finds the
  // volume clean and reads what the first wrote.
  size_t log_at = ClusterLog(second).size();
  HNODE to = OpenClusterNode(cluster, names[second].c_str());
  ASSERT_NE(to, nullptr);
  ASSERT_EQ(MoveClusterGroup(group, to), DWORD(ERROR_IO_PENDING));
  CloseClusterNode(to);
  ASSERT_TRUE(OnlineOn(second, names[second])) << State(second) << "\n" << ClusterLog(second);
  ULONG given_up = ClientState(first);
  EXPECT_TRUE(given_up == 0 || given_up == 5 || given_up == 8) << given_up;
  EXPECT_EQ(ClientState(second), 3u);
  EXPECT_EQ(HolderAfter(&refused), holders[second]);
  log = ClusterLogFrom(second, log_at);
  EXPECT_NE(log.find("CDisk1: arbitrated for the quorum resource"), std::string::npos) << log;
  EXPECT_NE(log.find(" is not dirty."), std::string::npos) << log;
  EXPECT_EQ(ClientIo(second, kNodeDataAt, 11), "same");
  ASSERT_EQ(ClientIo(second, kNodeDataAt + kPatternSize, 12, true), "written");
  CloseClusterResource(resource);
  CloseClusterGroup(group);
  CloseCluster(cluster);

  // The owner stops: it lets go of the disk at the server as it stops (a node that only went away
  // would hold it until the server missed its pings, and the other node's connect would be refused
  // meanwhile); the group comes online on the first node again.
  log_at = ClusterLog(first).size();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[second]}), 0);
  std::string holder = Holder();
  EXPECT_TRUE(holder.rfind("- ", 0) == 0 || holder.rfind(holders[first] + " ", 0) == 0) << holder;
  EXPECT_NE(ClusterLog(second).find("CDisk1: released the quorum resource"), std::string::npos) << ClusterLog(second);
  ASSERT_TRUE(OnlineOn(first, names[first])) << State(first) << "\n" << ClusterLogFrom(first, log_at);
  EXPECT_EQ(ClientState(first), 3u);
  EXPECT_EQ(HolderAfter(&refused), holders[first]);
  EXPECT_NE(ClusterLogFrom(first, log_at).find(" is not dirty."), std::string::npos) << ClusterLogFrom(first, log_at);
  EXPECT_EQ(ClientIo(first, kNodeDataAt + kPatternSize, 12), "same") << "written on the stopped node";
  ASSERT_EQ(ClientIo(first, kNodeDataAt + 2 * kPatternSize, 13, true), "written");

  // The stopped node comes back; then every process of the owner is killed. After its lease has run
  // out the other node claims the group and, once the server has dropped the dead node, connects and
  // checks the disk and reads what was written on both nodes.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[second], "--netns", g_net->Name(int(second))}), 0);
  ASSERT_TRUE(WaitFor([&] { return State(second) == ClusterResourceOnline; }, 60s)) << "the restarted node answers";
  log_at = ClusterLog(second).size();
  for (const auto& p : node::NodeProcesses(roots_[first])) {
    if (p.pid > 0) kill(p.pid, SIGKILL);
  }
  ASSERT_TRUE(OnlineOn(second, names[second])) << State(second) << "\n" << ClusterLogFrom(second, log_at);
  EXPECT_EQ(ClientState(second), 3u);
  log = ClusterLogFrom(second, log_at);
  EXPECT_NE(log.find("CDisk1: arbitrated for the quorum resource"), std::string::npos) << log;
  EXPECT_NE(log.find(" is not dirty."), std::string::npos) << log;
  EXPECT_EQ(Holder().substr(0, 6), holders[second] + " ");
  EXPECT_EQ(ClientIo(second, kNodeDataAt, 11), "same");
  EXPECT_EQ(ClientIo(second, kNodeDataAt + kPatternSize, 12), "same");
  EXPECT_EQ(ClientIo(second, kNodeDataAt + 2 * kPatternSize, 13), "same") << "written on the killed node";
  EXPECT_EQ(Judge(ReadImage(Image(), kVolumeAt, size_t(kVolumeBytes))), 0);
}

// The owner's cluster service killed (its resource monitor goes with it) while the disk is
// connected there: the monitor disconnects the disk as the service is gone, so the server lets the
// other node, which claims the group once the owner's lease has run out, connect it.
TEST_F(ConnectedDiskFailover, AnOwnerWhoseClusterServiceIsKilledLetsGoOfTheDisk) {
  HCLUSTER cluster = nullptr;
  HGROUP group = nullptr;
  HRESOURCE resource = nullptr;
  ASSERT_NO_FATAL_FAILURE(MakeCDisk1(&cluster, &group, &resource));
  ASSERT_EQ(OnlineClusterGroup(group, nullptr), DWORD(ERROR_IO_PENDING));
  CloseClusterResource(resource);
  CloseClusterGroup(group);
  CloseCluster(cluster);
  std::u16string owner;
  ASSERT_TRUE(WaitFor([&] { return State(0, &owner) == ClusterResourceOnline; }, 120s)) << ClusterLog(0);
  const size_t first = owner == u"NODEA" ? 0 : 1, second = 1 - first;
  const std::string holders[2] = {"NODEA", "NODEB"};
  ASSERT_EQ(ClientIo(first, kNodeDataAt, 21, true), "written");

  ASSERT_GT(PidOf(first, "ClusSvc"), 0);
  kill(PidOf(first, "ClusSvc"), SIGKILL);
  ASSERT_TRUE(OnlineOn(second, kClusterNodes[second], 90s)) << State(second) << "\n" << ClusterLog(second);
  EXPECT_EQ(Holder().substr(0, 6), holders[second] + " ");
  EXPECT_NE(ClientState(first), 3u) << "the node whose cluster service was killed keeps the disk";
  EXPECT_EQ(ClientIo(second, kNodeDataAt, 21), "same");
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  // As a program of another node: --node-helper ROOT COMMAND ...
  if (int helped = zhk::e2e::RunNodeHelper(argc, argv); helped >= 0) return helped;
  if (argc >= 4 && std::strcmp(argv[1], "--node-helper") == 0) {  // this test's own commands
    if (std::strcmp(argv[3], "serve") == 0) {
      ULONG status = KeloStartService(0, 0, u"DISK1", 0, 0);
      if (status == 0 || status == 0xE0010003) status = KeloEnableClientNode(u"NODEA");
      if (status == 0) status = KeloEnableClientNode(u"NODEB");
      if (status) std::printf("status %lX\n", static_cast<unsigned long>(status));
      else std::printf("ok\n");
      return 0;
    }
    if (std::strcmp(argv[3], "client-io") == 0 && argc >= 7) {
      _CLIENT_DISK_INFO info{};
      if (ULONG status = KeloClientGetServiceInfo(u"NODEC", u"DISK1", &info)) {
        std::printf("not connected (status %lX)\n", static_cast<unsigned long>(status));
        return 0;
      }
      std::printf("%s\n", zhk::e2e::ClientDiskIo(info.DiskNumber, std::atoll(argv[5]), std::atoi(argv[6]),
                                                 std::strcmp(argv[4], "write") == 0)
                              .c_str());
      return 0;
    }
    if (std::strcmp(argv[3], "holder") == 0) {
      _DISK_INFO info{};
      ULONG change = 0;
      if (ULONG status = KeloGetServiceStatus(u"DISK1", &info, &change, 0)) {
        std::printf("status %lX\n", static_cast<unsigned long>(status));
        return 0;
      }
      std::string name = zhk::ToUtf8(std::u16string(info.ClientNodeName, zhk::WideLength(info.ClientNodeName, 16)));
      std::printf("%s %lld\n", name.empty() ? "-" : name.c_str(), static_cast<long long>(info.ConnectFailCount));
      return 0;
    }
    if (std::strcmp(argv[3], "client-state") == 0) {
      _CLIENT_DISK_INFO info{};
      std::printf("%lu\n", KeloClientGetServiceInfo(u"NODEC", u"DISK1", &info) ? 0ul : static_cast<unsigned long>(info.State));
      return 0;
    }
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
#ifdef ZHK_FAILOVER_BENCH
  // failover_bench: the trigger table alone, for its stalls.
  GTEST_FLAG_SET(filter, "ServedDiskFailover.NoTriggerServesOneDiskTwiceOrLosesAnAcknowledgedWrite");
#endif
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("kelosfo", 3, &why);
  if (!net) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  return RUN_ALL_TESTS();
}
