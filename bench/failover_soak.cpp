// failover_soak: a long random run of the served disk's failover, for a developer to run by hand (root,
// network namespaces, etcd; never run by the tests).
//
// NODEA and NODEB, each in a network namespace of its own, form the cluster ZCLUS on an etcd cluster of
// three members, one in each namespace (the client's too). Both list two disk images as shared disks;
// with shotcmd and netdiskcmd, as an administrator would, a program of NODEA makes the pool P1 of them,
// the virtual disk V1 on E: and serves it as D1, all in P1's group. NODEC connects D1 by the cluster's
// name and writes numbered blocks (each block's bytes follow from its number) round the disk,
// reading each back once acknowledged and an earlier acknowledged one besides.
//
// Then, until the time is up, after a random wait: a random trigger (or two close together) on the
// group's owner or the other node: a move of the group, kill -9 of its kernel host, resource monitor,
// cluster service or every process, its link cut both ways or one way, the etcd members stopped
// (SIGSTOP) for a while, a restart of the node. After each: the group is online on exactly one node
// (both nodes' cluster services agree, the other node neither serves D1 nor has E:), the client's
// writes go on, every acknowledged block still on the disk reads back as written, and the two nodes'
// served-disk flags (sampled every 0.1 s, as the failover test does) never showed both serving. A
// node that a trigger took down is started again. The first round that breaks a rule ends the run,
// its nodes' logs copied to the evidence folder (--evidence DIR). Prints a line a round and the
// totals: triggers, moves of the group, the longest outage seen by the client, blocks checked.
//
//   failover_soak [--minutes N] [--seed N] [--evidence DIR]
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/resources/tests/e2e/served_disk_io.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "kelo_api/keloapi.h"
#include "netns/netns.h"
#include "node/node.h"
#include "registry/store.h"
#include "tests/e2e/cluster_fixture.h"
#include "win32/device.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

zhk::testing::TestNetwork* g_net = nullptr;
int g_minutes = 60;
unsigned g_seed = 0;
std::string g_evidence = "/tmp/failover-soak-evidence";
// Set by SIGINT or SIGTERM: the run ends after the round under way, and its nodes and namespaces go.
std::atomic<bool> g_interrupted{false};

constexpr const char* kNames[] = {"NODEA", "NODEB"};
constexpr const char16_t* kWideNames[] = {u"NODEA", u"NODEB"};
// The client's blocks: 512 bytes each from sector kFirstBlock to the end of the 16 MiB virtual disk,
// block i in slot i % kSlots.
constexpr uint64_t kSlots = 16 * 2048 - kFirstBlock;
// What the soak allows: the group online on one node, and the client writing again, this long after
// a trigger ended. An owner lost costs the 3 s lease, the 1 s margin, the new owner's online and the
// client's reconnection, a few seconds on a quiet machine; the bound leaves room for a loaded one and
// still tells that path from a failure found only by a 60 s poll or a pending time-out.
constexpr auto kSettleBound = 60s;
constexpr int64_t kStallBoundMs = 30000;

int64_t Acked(const std::string& acks) {  // the highest acknowledged block, -1 for none
  std::ifstream in(acks);
  int64_t last = -1;
  for (std::string line; std::getline(in, line);) last = std::max<int64_t>(last, std::atoll(line.c_str()));
  return last;
}

HANDLE OpenDisk(ULONG disk) {
  return CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}
bool Transfer(HANDLE h, uint64_t block, std::vector<UCHAR>* data, bool write) {
  LARGE_INTEGER where;
  where.QuadPart = LONGLONG((kFirstBlock + block % kSlots) * kBlock);
  DWORD done = 0;
  return SetFilePointerEx(h, where, nullptr, FILE_BEGIN) &&
         (write ? WriteFile(h, data->data(), DWORD(data->size()), &done, nullptr)
                : ReadFile(h, data->data(), DWORD(data->size()), &done, nullptr)) &&
         done == data->size();
}

// On the client: writes block first, first + 1, ... until `stop` exists, each again until it is
// acknowledged ("i ms" appended to `acks`); reads each back once acknowledged, and a random earlier
// one still on the disk. "ms error" in `failures` for each request that failed, "BAD ..." in it for a
// read that returned other bytes than the block's; "checked N" in `checked` at the end.
void SoakWriter(ULONG disk, uint64_t first, const std::string& stop, const std::string& acks,
                const std::string& failures, const std::string& checked) {
  std::ofstream log(acks, std::ios::app), failed(failures, std::ios::app);
  std::mt19937_64 random(first);
  uint64_t reads = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  auto fail = [&](const char* what) {
    failed << NowMs() << " " << what << " " << GetLastError() << std::endl;
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    std::this_thread::sleep_for(50ms);
  };
  for (uint64_t i = first; !std::filesystem::exists(stop);) {
    if (h == INVALID_HANDLE_VALUE && (h = OpenDisk(disk)) == INVALID_HANDLE_VALUE) {
      fail("open");
      continue;
    }
    std::vector<UCHAR> data = Numbered(uint32_t(i));
    if (!Transfer(h, i, &data, true)) {
      fail("write");
      continue;
    }
    log << i << " " << NowMs() << std::endl;
    // Read back: this block, and one of the kSlots - 1 before it (the slot of the block after it may
    // hold either).
    const uint64_t earlier = i - std::min<uint64_t>(i, random() % (kSlots - 1));
    for (uint64_t b : {i, earlier}) {
      std::vector<UCHAR> read(kBlock);
      if (!Transfer(h, b, &read, false)) {
        fail("read");
        break;
      }
      ++reads;
      if (read != Numbered(uint32_t(b))) {
        uint32_t held = 0;
        std::memcpy(&held, read.data(), 4);
        failed << NowMs() << " BAD block " << b << " read back as block " << held << " (last acknowledged " << i
               << ")" << std::endl;
      }
    }
    ++i;
    std::this_thread::sleep_for(10ms);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::ofstream(checked) << reads << "\n";
}

// On the client: the acknowledged blocks still on the disk (those of the kSlots - 1 below the last
// acknowledged) read back as written, 1 MiB at a time; "ok N" or what differs.
std::string SoakVerify(ULONG disk, const std::string& acks) {
  const int64_t last = Acked(acks);
  if (last < 0) return "ok 0";
  const uint64_t from = uint64_t(std::max<int64_t>(0, last - int64_t(kSlots) + 2));
  HANDLE h = OpenDisk(disk);
  if (h == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
  std::string result;
  uint64_t count = 0;
  for (uint64_t b = from; b <= uint64_t(last) && result.empty();) {
    // Blocks b .. up to the end of the slots or 2048 blocks, in slot order.
    const uint64_t n = std::min<uint64_t>({uint64_t(last) + 1 - b, kSlots - b % kSlots, 2048});
    std::vector<UCHAR> data(n * kBlock);
    if (!Transfer(h, b, &data, false)) {
      result = "read failed " + std::to_string(GetLastError());
      break;
    }
    for (uint64_t k = 0; k < n; ++k, ++count) {
      if (std::memcmp(data.data() + k * kBlock, Numbered(uint32_t(b + k)).data(), kBlock) != 0) {
        uint32_t held = 0;
        std::memcpy(&held, data.data() + k * kBlock, 4);
        result = "block " + std::to_string(b + k) + " reads as block " + std::to_string(held) + " (last acknowledged " +
                 std::to_string(last) + ")";
        break;
      }
    }
    b += n;
  }
  CloseHandle(h);
  return result.empty() ? "ok " + std::to_string(count) : result;
}

class FailoverSoak : public ClusterNodesTest {
 protected:
  FailoverSoak() : ClusterNodesTest({"nodea", "nodeb", "nodec"}) {}

  void SetUp() override {
    std::string why;
    if (cluster::etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
    // This process lives in the client's namespace, where it reaches every member.
    own_namespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_namespace_, 0);
    ASSERT_TRUE(g_net->Enter(2));
    ASSERT_TRUE(etcd_.Start(cluster::etcd::testing::MembersInNamespaces(*g_net, 3), &why)) << why;
    etcd_urls_ = cluster::etcd::testing::JoinedUrls(etcd_.ClientUrls());
    ClusterNodesTest::SetUp();
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", "500", 1);

    for (int d = 0; d < 2; ++d) {
      const std::string image = base_ + "/shared" + std::to_string(d) + ".img";
      { std::ofstream(image).close(); }
      std::filesystem::resize_file(image, 32 << 20);
      shared_.push_back(image);
    }
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", kNames[i], "--root", roots_[i], "--disk", "16M",
                                              "--shared-disk", shared_[0], "--shared-disk", shared_[1]}),
                0);
      auto store = registry::Store::Open(roots_[i] + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
      AddHostsEntry(roots_[i], g_net->Address(2), "NODEC");
    }
    ASSERT_NO_FATAL_FAILURE(FormCluster({roots_[0], roots_[1]}, "ZHK Served Disk", "KeloSRes.dll",
                                        {"--looks-alive", "500", "--is-alive", "2000"}));
    for (const char* type : {"ZHK Storage Unit", "ZHK Pool"}) {
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--etcd", etcd_urls_, "--cluster", "ZCLUS", "--type",
                                                 type, "--dll", "ZhkPoolRes.dll"}),
                0);
    }
    for (size_t i = 0; i < 2; ++i) {
      OnNode(i);
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/CLUSTER"}), 0);
      ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {ZHK_VYRMGRC_MODULE}), 0);
      ASSERT_NO_FATAL_FAILURE(StartNode(i));
    }
    // The client: Kelo with a subnet list naming the bridge.
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEC", "--root", roots_[2]}), 0);
    {
      auto store = registry::Store::Open(roots_[2] + "/registry.db");
      ASSERT_TRUE(store);
      ASSERT_NO_FATAL_FAILURE(AddKeloClient(*store, ZHK_KELO_MODULE, g_net->AddressWord(2), g_net->BroadcastWord()));
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[2], "--netns", g_net->Name(2)}), 0);

    // The pool, its virtual disk on E: and the disk served, made on NODEA as its administrator would.
    OnNode(0);
    {
      HCLUSTER cluster = nullptr;
      ASSERT_TRUE(WaitFor([&] { return (cluster = OpenCluster(u"NODEA")) != nullptr; }, 30s));
      ASSERT_EQ(RegisterServedDiskClient(cluster, u"NODEC"), 0u);
      CloseCluster(cluster);
    }
    std::string out;
    ASSERT_TRUE(WaitFor([&] { return Tool(0, SHOTCMD_PROGRAM, {"units"}, &out) == 0; }, 60s)) << out;
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"pool", "P1", "/units:1,2"}, {"virtualdisk", "V1", "/capacity:16", "/pool:P1"},
          {"virtualdisk", "V1", "/mapdrive:E"}, {"virtualdisk", "V1", "/format", "/fs:FAT"}}) {
      ASSERT_EQ(Tool(0, SHOTCMD_PROGRAM, step, &out), 0) << out << ClusterLog(0);
    }
    ASSERT_EQ(Tool(0, NETDISKCMD_PROGRAM, {"serve", "D1", "E:"}, &out), 0) << out << ClusterLog(0);
    int owner = -1;
    ASSERT_TRUE(WaitFor([&] { return Placement(&owner) && owner == 0; }, 120s)) << ClusterLog(0);
    std::string mounted;
    ASSERT_TRUE(WaitFor([&] { return std::strtoul((mounted = Helper(2, {"mount", "D1"})).c_str(), nullptr, 10) > 0; }, 60s))
        << mounted;
    client_disk_ = std::to_string(std::strtoul(mounted.c_str(), nullptr, 10));
  }
  void TearDown() override {
    if (!base_.empty()) ClusterNodesTest::TearDown();  // the nodes stop while the store is there
    for (size_t i = 0; i < etcd_.size(); ++i) {
      if (etcd_.Running(i)) kill(etcd_.Pid(i), SIGCONT);
      etcd_.Kill(i);
    }
    unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
    if (own_namespace_ >= 0) {
      setns(own_namespace_, CLONE_NEWNET);
      close(own_namespace_);
    }
  }

  void OnNode(size_t i) { setenv("ZHK_NODE_ROOT", roots_[i].c_str(), 1); }
  void StartNode(size_t i) {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", roots_[i], "--netns", g_net->Name(int(i))}), 0);
  }
  // A program of node i run with `args`: its exit code, its output in *out.
  int Tool(size_t i, const std::string& program, const std::vector<std::string>& args, std::string* out) {
    OnNode(i);
    const int code = RunProgram(program, args, out, base_);
    OnNode(0);
    return code;
  }
  // This program run again as a program of node i with the helper's arguments; its output.
  std::string Helper(size_t i, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--node-helper", roots_[i]};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    RunProgram(std::filesystem::read_symlink("/proc/self/exe").string(), all, &out, base_);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Starts this program as a program of node i with the helper's arguments, without waiting.
  HANDLE Spawn(size_t i, const std::vector<std::string>& args) {
    std::vector<std::u16string> all = {u"--node-helper", FromUtf8(roots_[i])};
    for (const auto& a : args) all.push_back(FromUtf8(a));
    win32::ProcessOptions options;
    PROCESS_INFORMATION info{};
    if (!win32::StartProcess(FromUtf8(std::filesystem::read_symlink("/proc/self/exe").string()), all, options, &info))
      return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
  }
  std::string Log(size_t i, const std::string& name) {
    std::ifstream in(roots_[i] + "/log/" + name + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string ClusterLog(size_t i) { return Log(i, "cluster"); }

  // P1's group as node i's cluster service tells it: its owner, and whether the pool and D1 are
  // online there. False when the node cannot be asked.
  bool GroupAsSeenBy(size_t i, std::u16string* owner, bool* online) {
    OnNode(i);
    HCLUSTER c = OpenCluster(kWideNames[i]);
    OnNode(0);
    if (!c) return false;
    *online = true;
    owner->clear();
    for (const char16_t* name : {u"P1", u"D1"}) {
      HRESOURCE r = OpenClusterResource(c, name);
      WCHAR node[64] = {};
      DWORD n = 64;
      const LONG s = r ? GetClusterResourceState(r, node, &n, nullptr, nullptr) : ClusterResourceStateUnknown;
      if (r) CloseClusterResource(r);
      *online = *online && s == ClusterResourceOnline;
      if (owner->empty()) *owner = node;
      else if (*owner != node) *online = false;
    }
    CloseCluster(c);
    return true;
  }
  // Whether the group is online on exactly one node: every node that answers names the same owner
  // with the pool and D1 online, and the other node neither serves D1 nor has E:. *owner is its index.
  bool Placement(int* owner, std::string* why = nullptr) {
    std::u16string seen[2];
    bool online[2] = {false, false}, answered[2];
    for (size_t i = 0; i < 2; ++i) answered[i] = GroupAsSeenBy(i, &seen[i], &online[i]);
    std::string what;
    int found = -1;
    for (size_t i = 0; i < 2; ++i) {
      if (!answered[i]) continue;
      what += std::string(kNames[i]) + " says " + ToUtf8(seen[i]) + (online[i] ? " online; " : " not online; ");
      const int named = seen[i] == kWideNames[0] ? 0 : seen[i] == kWideNames[1] ? 1 : -1;
      if (!online[i] || named < 0 || (found >= 0 && named != found)) found = -2;
      if (found != -2) found = named;
    }
    if (why) *why = what;
    if (found < 0) return false;
    const size_t other = 1 - size_t(found);
    if (answered[other]) {
      if ((std::strtoul(Helper(other, {"served", "D1"}).c_str(), nullptr, 10) & KELO_DISK_ACTIVE) != 0) {
        if (why) *why += std::string(kNames[other]) + " serves D1; ";
        return false;
      }
      if (Helper(other, {"letter", "E"}) != "none") {
        if (why) *why += std::string(kNames[other]) + " has E:; ";
        return false;
      }
    }
    *owner = found;
    return true;
  }

  pid_t PidOf(size_t node, const std::string& name) {
    for (const auto& p : node::NodeProcesses(roots_[node]))
      if (p.name == name) return p.pid;
    return 0;
  }
  // The resource monitor that the node's cluster service runs (0 when there is none).
  pid_t ResourceMonitorOf(size_t node) { return ChildProcess(PidOf(node, "ClusSvc"), "zhk-resmon"); }
  // Whether each process a running node needs is there.
  bool Whole(size_t node) {
    return PidOf(node, "kernel-host") > 0 && PidOf(node, "ClusSvc") > 0 && PidOf(node, "zhk-node") > 0;
  }

  struct Trigger {
    std::string what;
    std::function<void(size_t node, std::mt19937& random)> act;
    int expect;  // alone, on the owner: 1 the group moves, -1 it stays, 0 either
  };
  std::vector<Trigger> Triggers() {
    auto kill9 = [this](const std::string& name) {
      return [this, name](size_t node, std::mt19937&) {
        const pid_t pid = name == "zhk-resmon" ? ResourceMonitorOf(node) : PidOf(node, name);
        if (pid > 0) kill(pid, SIGKILL);
      };
    };
    // How long a cut or a stop lasts: longer than the lease and the claim's margin.
    auto hold = [](std::mt19937& random) { return std::chrono::milliseconds(6000 + random() % 6000); };
    // Blackhole routes in namespace `in` to the addresses of `to`, for a while.
    auto drop = [hold](std::vector<std::pair<int, int>> routes, std::mt19937& random) {
      for (auto [in, to] : routes)
        zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(in), "route", "add", "blackhole", g_net->Address(to) + "/32"});
      std::this_thread::sleep_for(hold(random));
      for (auto [in, to] : routes)
        zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(in), "route", "del", "blackhole", g_net->Address(to) + "/32"});
    };
    return {
        {"move", [this](size_t node, std::mt19937&) {
           std::string out;
           Tool(1 - node, ZHK_CLUSTER_PROGRAM, {"group", "move", "P1", kNames[1 - node], "--wait"}, &out);
         }, 1},
        {"kill -9 kernel host", kill9("kernel-host"), 1},
        {"kill -9 resource monitor", kill9("zhk-resmon"), 0},
        {"kill -9 cluster service", kill9("ClusSvc"), 1},
        {"kill -9 every process", [this](size_t node, std::mt19937&) {
           for (const auto& p : node::NodeProcesses(roots_[node]))
             if (p.pid > 0) kill(p.pid, SIGKILL);
         }, 1},
        {"link cut", [hold](size_t node, std::mt19937& random) {
           zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(int(node)), "link", "set", "eth0", "down"});
           std::this_thread::sleep_for(hold(random));
           zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(int(node)), "link", "set", "eth0", "up"});
         }, 1},
        {"link cut outward", [drop](size_t node, std::mt19937& random) {
           drop({{int(node), int(1 - node)}, {int(node), 2}}, random);
         }, 1},
        {"link cut inward", [drop](size_t node, std::mt19937& random) {
           drop({{int(1 - node), int(node)}, {2, int(node)}}, random);
         }, 1},
        {"database stopped", [this, hold](size_t, std::mt19937& random) {
           for (size_t i = 0; i < etcd_.size(); ++i) kill(etcd_.Pid(i), SIGSTOP);
           std::this_thread::sleep_for(hold(random));
           for (size_t i = 0; i < etcd_.size(); ++i) kill(etcd_.Pid(i), SIGCONT);
         }, -1},
        {"node restarted", [this](size_t node, std::mt19937&) {
           RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[node]});
           RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", roots_[node], "--netns", g_net->Name(int(node))});
         }, 1},
    };
  }

  // Copies the nodes' logs and the round's files to the evidence folder.
  void KeepEvidence(int round) {
    const std::string dir = g_evidence + "/round-" + std::to_string(round);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (size_t i = 0; i < 3; ++i)
      std::filesystem::copy(roots_[i] + "/log", dir + "/" + names_[i], std::filesystem::copy_options::recursive, ec);
    for (const char* f : {"acks", "failures", "samples-0", "samples-1"})
      std::filesystem::copy_file(base_ + "/" + f, dir + "/" + f, std::filesystem::copy_options::overwrite_existing, ec);
    std::printf("evidence in %s\n", dir.c_str());
  }

  cluster::etcd::testing::EtcdCluster etcd_;
  int own_namespace_ = -1;
  std::vector<std::string> shared_;
  std::string client_disk_;
};

TEST_F(FailoverSoak, EveryTriggerLeavesOneOwnerAndEveryAcknowledgedBlock) {
  std::mt19937 random(g_seed);
  const std::vector<Trigger> triggers = Triggers();
  const std::string acks = base_ + "/acks", failures = base_ + "/failures", checked = base_ + "/checked",
                    stop = base_ + "/stop";
  std::map<std::string, int> counts;
  std::map<std::string, std::vector<int64_t>> alone;  // the client's stalls of each trigger run alone
  int rounds = 0, moves = 0;
  int64_t longest = 0, settle_longest = 0;
  uint64_t blocks_checked = 0;
  std::string longest_what;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(g_minutes);
  int owner = 0;
  while (std::chrono::steady_clock::now() < end && !g_interrupted) {
    ++rounds;
    std::filesystem::remove(stop);
    std::filesystem::remove(failures);
    for (size_t n = 0; n < 2; ++n) std::filesystem::remove(base_ + "/samples-" + std::to_string(n));
    std::vector<HANDLE> helpers;
    for (size_t n = 0; n < 2; ++n)
      helpers.push_back(Spawn(n, {"served-sampler", "D1", stop, base_ + "/samples-" + std::to_string(n)}));
    const int64_t first = Acked(acks) + 1;
    helpers.push_back(Spawn(2, {"soak-writer", client_disk_, std::to_string(first), stop, acks, failures, checked}));
    ASSERT_TRUE(std::all_of(helpers.begin(), helpers.end(), [](HANDLE h) { return h != nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return Acked(acks) >= first + 20; }, 60s)) << "the client writes";
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 + random() % 18000));

    // One trigger, or two close together (the second on either node).
    std::vector<std::pair<const Trigger*, size_t>> chosen = {{&triggers[random() % triggers.size()], size_t(owner)}};
    if (random() % 4 == 0) chosen.push_back({&triggers[random() % triggers.size()], size_t(random() % 2)});
    std::string what;
    for (const auto& [t, node] : chosen) {
      what += (what.empty() ? "" : " + ") + t->what + " on " + kNames[node];
      ++counts[t->what];
    }
    const int64_t began = NowMs();
    std::vector<std::thread> acting;
    for (size_t k = 0; k < chosen.size(); ++k) {
      if (k) std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 2800));
      const unsigned seed = unsigned(random());
      acting.emplace_back([&, k, seed] {
        std::mt19937 own(seed);
        chosen[k].first->act(chosen[k].second, own);
      });
    }
    for (auto& t : acting) t.join();
    const int64_t acted = NowMs();

    // The group settles on one node: Placement holds for 6 s on end (a dead owner's cluster service
    // may still call the group online there until it notices), within the bound. Then a node that a
    // trigger took down starts again, which moves nothing.
    auto restart_broken = [&] {
      bool restarted = false;
      for (size_t n = 0; n < 2; ++n) {
        if (!Whole(n)) {
          restarted = true;
          RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[n]});
          EXPECT_NO_FATAL_FAILURE(StartNode(n)) << NodeLogs(roots_[n]);
        }
      }
      return restarted;
    };
    int now_owner = -1;
    std::string why;
    int64_t settled = 0;
    bool both_down = false;  // then the client waits for the nodes' restart, which no bound covers
    auto settle = [&] {
      int64_t since = 0;
      int first_owner = -1;
      return WaitFor([&] {
        // With both nodes down nothing can settle: the cluster comes back with their restart.
        if (!Whole(0) && !Whole(1)) both_down = restart_broken();
        int o = -1;
        if (!Placement(&o, &why) || (since && o != first_owner)) {
          since = 0;
          return false;
        }
        if (!since) since = NowMs(), first_owner = o;
        now_owner = o;
        settled = since;
        return NowMs() - since >= 6000;
      }, kSettleBound + 6s);
    };
    bool placed = settle();
    EXPECT_TRUE(placed) << what << ": the group is not online on one node: " << why;
    const int settled_owner = now_owner;
    const int64_t settled_at = settled;
    if (restart_broken() && placed) {
      placed = settle();
      EXPECT_TRUE(placed) << what << ": after the restart the group is not online on one node: " << why;
      EXPECT_EQ(now_owner, settled_owner) << what << ": the restarted node took the group";
    }
    settled = settled_at;
    const bool resumed = WaitFor([&] {
      std::ifstream in(acks);
      std::string line, last;
      while (std::getline(in, line)) last = line;
      return !last.empty() && std::atoll(last.c_str() + last.find(' ') + 1) > std::max(acted, settled) + 500;
    }, std::chrono::milliseconds(kStallBoundMs));
    EXPECT_TRUE(resumed) << what << ": the client's writes do not go on";
    std::ofstream(stop).put('\n');
    for (HANDLE h : helpers) {
      WaitForSingleObject(h, 60000);
      CloseHandle(h);
    }

    // The client's longest wait between acknowledgements in the round, what failed meanwhile, every
    // block still on the disk, the samples.
    int64_t stall = 0, previous = 0;
    {
      std::ifstream in(acks);
      for (std::string line; std::getline(in, line);) {
        const int64_t ms = std::atoll(line.c_str() + line.find(' ') + 1);
        if (std::atoll(line.c_str()) < first) continue;  // an earlier round's
        if (previous) stall = std::max(stall, ms - previous);
        previous = ms;
      }
    }
    std::map<std::string, int> errors;
    std::string bad;
    {
      std::ifstream in(failures);
      for (std::string line; std::getline(in, line);) {
        if (line.find(" BAD ") != std::string::npos) bad += line + "\n";
        else ++errors[line.substr(line.find(' ') + 1)];
      }
    }
    EXPECT_TRUE(bad.empty()) << what << ": the client read back other bytes:\n" << bad;
    if (!both_down) {
      EXPECT_LT(stall, kStallBoundMs) << what;
    }
    std::string verified = Helper(2, {"soak-verify", client_disk_, acks});
    EXPECT_EQ(verified.substr(0, 3), "ok ") << what << ": " << verified;
    blocks_checked += std::strtoull(verified.c_str() + std::min<size_t>(3, verified.size()), nullptr, 10);
    {
      std::ifstream in(checked);
      uint64_t n = 0;
      if (in >> n) blocks_checked += n;
    }
    const auto both = BothServing(ReadServingSamples(base_ + "/samples-0"), ReadServingSamples(base_ + "/samples-1"));
    EXPECT_TRUE(both.empty()) << what << ": both nodes served D1 at " << both.front() * 100 << " (the trigger began at "
                              << began << ")";
    std::string seen;
    for (const auto& [e, n] : errors) seen += " " + e + " x" + std::to_string(n);
    if (placed && now_owner != owner) ++moves;
    if (both_down) what += " (both nodes down: started again)";
    else if (stall > longest) longest = stall, longest_what = what;
    if (chosen.size() == 1) alone[chosen[0].first->what].push_back(stall);
    if (placed) settle_longest = std::max(settle_longest, settled - began);
    std::printf("round %d: %s: %s -> %s, settled %lld ms after it began, client stall %lld ms, failed requests:%s\n", rounds,
                what.c_str(), kNames[owner], placed ? kNames[now_owner] : "?",
                static_cast<long long>(placed ? settled - began : -1), static_cast<long long>(stall),
                seen.empty() ? " none" : seen.c_str());
    std::fflush(stdout);
    if (HasFailure()) {
      KeepEvidence(rounds);
      break;
    }
    owner = now_owner;
  }
  std::printf("\n%d rounds, %d moves of the group; triggers:", rounds, moves);
  for (const auto& [t, n] : counts) std::printf(" %s %d;", t.c_str(), n);
  std::printf("\nthe client's stalls of triggers alone (median, longest):");
  for (auto& [t, stalls] : alone) {
    std::sort(stalls.begin(), stalls.end());
    std::printf(" %s %lld, %lld ms;", t.c_str(), static_cast<long long>(stalls[stalls.size() / 2]),
                static_cast<long long>(stalls.back()));
  }
  std::printf("\nlongest client stall %lld ms (%s), longest settle %lld ms, %lld blocks acknowledged, %llu checked\n",
              static_cast<long long>(longest), longest_what.c_str(), static_cast<long long>(settle_longest),
              static_cast<long long>(Acked(acks) + 1), static_cast<unsigned long long>(blocks_checked));
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "/?") == 0) {
      std::printf("usage: failover_soak [--minutes N] [--seed N] [--evidence DIR]\n"
                  "  a random run of triggers against the served disk's failover (root, etcd);\n"
                  "  --minutes  how long (60), --seed  the random seed (the time),\n"
                  "  --evidence  where a failed round's logs go (/tmp/failover-soak-evidence)\n");
      return 0;
    }
  }
  if (argc >= 4 && std::strcmp(argv[1], "--node-helper") == 0) {
    setenv("ZHK_NODE_ROOT", argv[2], 1);
    const std::string command = argv[3];
    if (command == "soak-writer" && argc >= 10) {  // soak-writer DISK FIRST STOP ACKS FAILURES CHECKED
      zhk::e2e::SoakWriter(ULONG(std::atoi(argv[4])), std::strtoull(argv[5], nullptr, 10), argv[6], argv[7], argv[8],
                           argv[9]);
      return 0;
    }
    if (command == "soak-verify" && argc >= 6) {  // soak-verify DISK ACKS
      std::printf("%s\n", zhk::e2e::SoakVerify(ULONG(std::atoi(argv[4])), argv[5]).c_str());
      return 0;
    }
    if (command == "served" && argc >= 5) {  // served NAME: the flags of the cluster's served disk
      std::printf("%lu\n", static_cast<unsigned long>(zhk::e2e::ServedFlags(zhk::FromUtf8(argv[4]))));
      return 0;
    }
    if (command == "letter" && argc >= 5) {  // letter L: what the drive letter names, "none" without it
      const char drive[3] = {argv[4][0], ':', 0};
      char target[260] = {};
      std::printf("%s\n", QueryDosDeviceA(drive, target, 260) ? target : "none");
      return 0;
    }
    return zhk::e2e::RunNodeHelper(argc, argv) >= 0 ? 0 : 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--gtest_", 0) == 0) continue;
    if ((arg == "--minutes" || arg == "--seed" || arg == "--evidence") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--evidence") {
        zhk::e2e::g_evidence = value;
        continue;
      }
      const long n = std::strtol(value, nullptr, 10);
      if (n <= 0 || n > 1000000) {
        std::fprintf(stderr, "failover_soak: %s needs a number from 1 to 1000000; see --help\n", arg.c_str());
        return 2;
      }
      if (arg == "--minutes") zhk::e2e::g_minutes = int(n);
      else zhk::e2e::g_seed = unsigned(n);
      continue;
    }
    std::fprintf(stderr, "failover_soak: unknown argument %s; see --help\n", arg.c_str());
    return 2;
  }
  if (zhk::e2e::g_seed == 0) zhk::e2e::g_seed = unsigned(time(nullptr));
  std::printf("seed %u\n", zhk::e2e::g_seed);
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) { zhk::e2e::g_interrupted = true; };
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("kesoak", 3, &why);
  if (!net) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  return RUN_ALL_TESTS();
}
