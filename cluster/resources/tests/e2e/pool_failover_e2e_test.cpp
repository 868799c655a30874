// A pool made through the management client on a two-node cluster follows its group. NODEA and NODEB
// (each in a network namespace of its own, with the snapshot-disk driver, the network-disk server and
// the management service) list two disk images both reach (a shared bus; NODEB numbers them after a
// disk of its own). "ZHK Pool" and "ZHK Storage Unit" are ZhkPoolRes's, "ZHK Served Disk" KeloSRes's.
// A program of NODEA makes a pool of the two shared units, a virtual disk on G: carrying data, a
// snapshot of it on S: keeping the data the disk had then, and a second virtual disk on H: that it
// serves in the pool's group. After the group moves, after its owner is killed and after the killed
// node starts again, shotcmd on either node lists the pool once, owned by the group's owner, with its
// disks and the snapshot and their letters; the owner reads both data sets through G: and S: and
// serves H:'s disk, and the other node has neither the pool nor the letters. So too after the owner's
// cluster service stalls past its lease (the stalled owner's pool takes no I/O from its fence on),
// after the owner stops cleanly, and after the last node stops and starts again. A rotation started on
// NODEA just as the owner is killed makes its snapshot there once the pool comes.
//
// This process is a program of NODEA; what it must see on a node it asks of itself, started again as
// a program of that node (--node-helper ROOT ...).
//
// Needs root (network namespaces) and iproute2; exits 77 without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/durivivozu.h"
#include "com/objbase.h"
#include "kelo_api/keloapi.h"
#include "netns/netns.h"
#include "node/node.h"
#include "tests/e2e/cluster_db_lock.h"
#include "tests/e2e/connected_object.h"
#include "tests/e2e/suite_cluster_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

zhk::testing::TestNetwork* g_net = nullptr;

constexpr ULONG kServing = 0x01 | 0x02 | 0x04 | 0x08 | 0x40;
constexpr ULONGLONG kDataAt = 1 << 20;
constexpr size_t kDataSize = 64 << 10;
const char* const kNames[] = {"NODEA", "NODEB"};

std::vector<UCHAR> Pattern(size_t bytes, int seed) {
  std::vector<UCHAR> b(bytes);
  ULONG x = ULONG(seed) * 2654435761u + 7;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = UCHAR(x >> 16);
  }
  return b;
}

// On this process's node: reads or writes `data` at `offset` of the disk behind a drive letter; "" or
// what failed.
std::string LetterIo(char letter, bool write, ULONGLONG offset, std::vector<UCHAR>* data) {
  const char drive[3] = {letter, ':', 0};
  char target[260] = {};
  int number = -1;
  if (QueryDosDeviceA(drive, target, 260) == 0) return "no letter";
  if (std::sscanf(target, "\\Device\\Harddisk%d", &number) != 1) return std::string("letter of ") + target;
  HANDLE h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD n = 0;
  BOOL ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
            (write ? WriteFile(h, data->data(), DWORD(data->size()), &n, nullptr)
                   : ReadFile(h, data->data(), DWORD(data->size()), &n, nullptr));
  DWORD error = GetLastError();
  if (ok && write) ok = FlushFileBuffers(h);
  CloseHandle(h);
  return ok && n == data->size() ? "" : "transfer failed " + std::to_string(error);
}

// A master boot record with a disk signature (the network-disk server serves only a disk with one) and
// one partition from 1 MiB to the end of a disk of `sectors`, so that the disk keeps its first
// partition, and with it its letter, when its pool is bound again.
std::vector<UCHAR> BootRecord(ULONG sectors) {
  std::vector<UCHAR> mbr(512, 0);
  const UCHAR signature[4] = {0x38, 0x5E, 0x10, 0xD7};
  std::memcpy(&mbr[0x1B8], signature, 4);
  UCHAR* entry = &mbr[0x1BE];
  entry[4] = 0x06;
  const ULONG first = 2048, count = sectors - first;
  std::memcpy(entry + 8, &first, 4);
  std::memcpy(entry + 12, &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

class PoolFailover : public SuiteClusterTest {
 protected:
  void SetUp() override {
    SuiteClusterTest::SetUp();
    for (int d = 0; d < 2; ++d) {
      shared_[d] = base_ + "/shared" + std::to_string(d) + ".img";
      { std::ofstream(shared_[d]).close(); }
      std::filesystem::resize_file(shared_[d], 16 << 20);
    }
    const std::vector<std::string> disks[2] = {
        {"--shared-disk", shared_[0], "--shared-disk", shared_[1]},
        {"--disk", "8M", "--shared-disk", shared_[0], "--shared-disk", shared_[1]}};
    SuiteNodeExtras extras;
    extras.drivers = {{u"Kelo_Server", ZHK_KELO_SERVER_MODULE}, {u"Kelo_Support", ZHK_KELO_SUPPORT_MODULE}};
    extras.netns = {g_net->Name(0), g_net->Name(1)};
    ASSERT_NO_FATAL_FAILURE(StartSuiteCluster(disks,
                                              {"ZHK Storage Unit:ZhkPoolRes.dll", "ZHK Pool:ZhkPoolRes.dll",
                                               "ZHK Served Disk:KeloSRes.dll"},
                                              extras));
    // shotcmd on each node creates the management object from the node's registry.
    for (int i = 1; i >= 0; --i) {
      OnNode(i);
      ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    }
  }

  // Runs this program as a program of node i with the helper's arguments; its output.
  std::string Helper(int i, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--node-helper", roots_[size_t(i)]};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    RunProgram(std::filesystem::read_symlink("/proc/self/exe").string(), all, &out, base_);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string Shotcmd(int i, const std::vector<std::string>& args) {
    OnNode(i);
    std::string out;
    RunProgram(SHOTCMD_PROGRAM, args, &out, base_);
    OnNode(0);
    return out;
  }
  std::string ClusterLog(int i) {
    std::ifstream in(roots_[size_t(i)] + "/log/cluster.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  LONG ResourceState(const char16_t* name) {
    HRESOURCE r = OpenClusterResource(cluster_, name);
    LONG s = r ? GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr) : ClusterResourceStateUnknown;
    if (r) CloseClusterResource(r);
    return s;
  }
  // Asks for the pool's group to move to NODEB.
  void MoveToNodeB() {
    HGROUP group = OpenClusterGroup(cluster_, u"Pool1");
    HNODE nodeb = OpenClusterNode(cluster_, u"NODEB");
    ASSERT_TRUE(group && nodeb);
    DWORD e = MoveClusterGroup(group, nodeb);
    EXPECT_TRUE(e == 0 || e == ERROR_IO_PENDING) << e;
    CloseClusterNode(nodeb);
    CloseClusterGroup(group);
  }
  // The cluster as NODE `asked` answers, until the group is `owner`'s with the pool and the served
  // disk online.
  bool OnlineOn(int owner, int asked) {
    if (cluster_) CloseCluster(cluster_);
    cluster_ = nullptr;
    return WaitFor([&] {
      if (!cluster_) cluster_ = OpenCluster(FromUtf8(kNames[asked]).c_str());
      return cluster_ && GroupOwner(u"Pool1") == FromUtf8(kNames[owner]) &&
             ResourceState(u"Pool1") == ClusterResourceOnline && ResourceState(u"Served1") == ClusterResourceOnline;
    }, 120s);
  }

  // What every node that runs (the other one too unless `other_down`) must see while node `owner`
  // holds the pool.
  void ExpectPoolOn(int owner, bool other_down = false) {
    SCOPED_TRACE(std::string("owned by ") + kNames[owner]);
    const int other = 1 - owner;
    for (int i : {owner, other}) {
      if (i == other && other_down) continue;
      SCOPED_TRACE(std::string("shotcmd on ") + kNames[i]);
      // Listed once, by its owner: bound on one node only.
      std::istringstream pools(Shotcmd(i, {"pools"}));
      std::vector<std::string> lines;
      for (std::string line; std::getline(pools, line);)
        if (line.rfind("Pool1 ", 0) == 0) lines.push_back(line);
      ASSERT_EQ(lines.size(), 1u) << Shotcmd(i, {"pools"});
      EXPECT_EQ(lines[0].substr(lines[0].find_last_not_of(' ') - 4, 5), kNames[owner]) << lines[0];
      std::string details = Shotcmd(i, {"pool", "Pool1"});
      std::istringstream in(details);
      int disks = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("Disk1 ", 0) == 0) disks += line.find("G:") != std::string::npos;
        if (line.rfind("Snap1 ", 0) == 0) disks += line.find("S:") != std::string::npos;
        if (line.rfind("Disk2 ", 0) == 0) disks += line.find("H:") != std::string::npos;
      }
      EXPECT_EQ(disks, 3) << details;
    }
    // The owner reads what was written through both letters and serves H:'s disk; the other node has
    // no letter of the pool and serves nothing.
    EXPECT_EQ(Helper(owner, {"check", "G", "2"}), "same");
    EXPECT_EQ(Helper(owner, {"check", "S", "1"}), "same") << "the snapshot keeps the data it was taken with";
    auto flags = [&](int i) { return ULONG(std::strtoul(Helper(i, {"served", "Served1"}).c_str(), nullptr, 10)); };
    EXPECT_TRUE(WaitFor([&] { return (flags(owner) & kServing) == kServing; }, 60s))
        << Helper(owner, {"served", "Served1"});
    if (other_down) return;
    EXPECT_EQ(Helper(other, {"check", "G", "2"}), "no letter");
    EXPECT_EQ(Helper(other, {"check", "S", "1"}), "no letter");
    EXPECT_EQ(flags(other) & KELO_DISK_ACTIVE, 0u);
  }

  // The management object, connected to NODEA as a cluster member; released at the test's end.
  void ConnectObject() {
    ASSERT_NO_FATAL_FAILURE(ConnectManagementObject(u"NODEA", true, &vyr_, &ql_));
    void* object = nullptr;
    ASSERT_EQ(vyr_->QueryInterface(IID_IDiskServicesMgr, &object), S_OK);
    ds_ = static_cast<IDiskServicesMgr*>(object);
  }
  // Pool1 of both shared units, made through the management object (ConnectObject first).
  void MakePoolOfTheSharedUnits() {
    storageinfo units[8] = {};
    ULONG count = 0, rc = 1;
    ASSERT_EQ(ql_->MQlGetAvailableStorageUnits(nullptr, units, 8, &count, 0, &rc), S_OK) << std::hex << rc;
    ASSERT_EQ(count, 2u);
    for (ULONG i = 0; i < count; ++i) ASSERT_EQ(units[i].gsiUnitType, 2u) << "shared";
    WCHAR pool[33] = u"Pool1";
    ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, units, 2, 64, 0, &rc), S_OK) << std::hex << rc << ClusterLog(0);
  }
  void TearDown() override {
    if (ds_) ds_->Release();
    if (ql_) ql_->Release();
    if (vyr_) vyr_->Release();
    SuiteClusterTest::TearDown();
  }

  std::string shared_[2];
  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
  IDiskServicesMgr* ds_ = nullptr;
};

TEST_F(PoolFailover, APoolFollowsItsGroupThroughMovesKillsAndRestarts) {
  ASSERT_NO_FATAL_FAILURE(ConnectObject());
  IQuilletMgr* ql = ql_;
  IDiskServicesMgr* ds = ds_;
  ULONG rc = 1;

  // The pool of both shared units on NODEA, a virtual disk on G: with a boot record and data, a
  // snapshot on S:, then other data on the disk; a second disk on H:, served in the pool's group.
  ASSERT_NO_FATAL_FAILURE(MakePoolOfTheSharedUnits());
  ASSERT_EQ(ql->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlMapDriveLetter(u"Pool1", u"G:", u"Disk1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(Helper(0, {"boot", "G", std::to_string(4 << 11)}), "");
  ASSERT_EQ(Helper(0, {"write", "G", "1"}), "");
  ASSERT_EQ(ql->MQlCreateSnapshot(u"Pool1", u"Disk1", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlMapDriveLetter(u"Pool1", u"S:", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(Helper(0, {"write", "G", "2"}), "");
  ASSERT_EQ(ql->MQlCreatePrimaryDisk(u"Pool1", u"Disk2", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlMapDriveLetter(u"Pool1", u"H:", u"Disk2", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(Helper(0, {"boot", "H", std::to_string(4 << 11)}), "");
  ASSERT_EQ(ds->MDSStartService('H', 0, u"Served1", nullptr, 0, 0, &rc), S_OK) << std::hex << rc << ClusterLog(0);
  ASSERT_TRUE(OnlineOn(0, 0)) << ClusterLog(0);
  ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(0));

  // The group moves: NODEA unbinds before NODEB binds.
  ASSERT_NO_FATAL_FAILURE(MoveToNodeB());
  ASSERT_TRUE(OnlineOn(1, 0)) << ClusterLog(0) << ClusterLog(1);
  ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(1));
  // Calls for the pool go to its owner: the management client finds it there.
  _qlgetresource record{};
  EXPECT_EQ(ql->MQlGetResourceInfo(u"Pool1", 3, u"Snap1", &record, &rc), S_OK) << std::hex << rc;

  // The owner's cluster service stops (SIGSTOP) longer than its lease: its lease watchdog fences the
  // pool, whose disks then take no read or write there, while NODEA claims the group and binds the
  // pool. Once the service goes on, NODEB lets go of the pool; nothing was lost. The group moves back.
  {
    pid_t clussvc = 0;
    for (const auto& p : node::NodeProcesses(roots_[1])) {
      if (p.name == "ClusSvc") clussvc = p.pid;
    }
    ASSERT_GT(clussvc, 0);
    ASSERT_TRUE(StopOutsideDatabaseWrites(clussvc, base_ + "/quorum/cluster.db"));
    const bool claimed = OnlineOn(0, 0);
    const std::string frozen_write = Helper(1, {"write", "G", "3"});
    const std::string frozen_read = Helper(1, {"check", "G", "2"});
    kill(clussvc, SIGCONT);
    ASSERT_TRUE(claimed) << ClusterLog(0);
    EXPECT_NE(frozen_write, "") << "the frozen owner's pool takes no write";
    EXPECT_NE(frozen_read, "same") << "the frozen owner's pool serves no read";
    EXPECT_TRUE(WaitFor([&] { return Helper(1, {"check", "G", "2"}) == "no letter"; }, 60s)) << ClusterLog(1);
    ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(0));
    ASSERT_NO_FATAL_FAILURE(MoveToNodeB());
    ASSERT_TRUE(OnlineOn(1, 0)) << ClusterLog(0) << ClusterLog(1);
    ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(1));
  }

  // Every process of the owner is killed: NODEA claims the group once NODEB's lease has run out. A
  // rotation of Disk1 that NODEA's Schedule service starts at once, while NODEB still shows up, makes
  // its snapshot on NODEA once the pool is there: the slot is not left to the dead owner.
  for (const auto& p : node::NodeProcesses(roots_[1])) {
    if (p.pid > 0) kill(p.pid, SIGKILL);
  }
  {
    OnNode(0);
    std::string out;
    const int rotated =
        RunProgram(KEENSHOT_PROGRAM, {"Disk1", "{5A0C8E3B-3F2A-4C61-9A57-0D3E5B1C7F21}", "/KEEP:2"}, &out, base_);
    EXPECT_EQ(rotated, 0) << out;
  }
  ASSERT_TRUE(OnlineOn(0, 0)) << ClusterLog(0);
  ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(0, true));
  EXPECT_NE(Shotcmd(0, {"snapshots"}).find("Disk1ZHK~0 "), std::string::npos) << Shotcmd(0, {"snapshots"});

  // The killed node starts again: it binds nothing of a group it does not own.
  ASSERT_NO_FATAL_FAILURE(StartNode(1));
  OnNode(1);
  ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING; }, 60s));
  OnNode(0);
  ASSERT_TRUE(OnlineOn(0, 1)) << ClusterLog(1);
  ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(0));
  EXPECT_EQ(ql->MQlGetResourceInfo(u"Pool1", 3, u"Snap1", &record, &rc), S_OK) << std::hex << rc;

  // The owner stops cleanly: the group moves to NODEB. Then NODEB, the last node, stops and starts
  // again: its start binds the pool of the group it still owns.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[0]}), 0);
  ASSERT_TRUE(OnlineOn(1, 1)) << ClusterLog(1);
  ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(1, true));
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}), 0);
  ASSERT_NO_FATAL_FAILURE(StartNode(1));
  ASSERT_TRUE(OnlineOn(1, 1)) << ClusterLog(1);
  ASSERT_NO_FATAL_FAILURE(ExpectPoolOn(1, true));
}

// NODEB is down, stopped cleanly, while NODEA deletes the pool (its virtual disk first). Back, NODEB
// lists no pool, and its management client finds both shared units free and makes a pool of them.
TEST_F(PoolFailover, ANodeDownWhileThePoolIsDeletedFindsItsUnitsFreeWhenBack) {
  ASSERT_NO_FATAL_FAILURE(ConnectObject());
  IDurivivozu2* vyr = vyr_;
  IQuilletMgr* ql = ql_;
  LONG member = 0;
  ULONG rc = 1;
  ASSERT_NO_FATAL_FAILURE(MakePoolOfTheSharedUnits());
  ASSERT_EQ(ql->MQlCreatePrimaryDisk(u"Pool1", u"Disk2", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlMapDriveLetter(u"Pool1", u"H:", u"Disk2", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}), 0);
  ASSERT_EQ(ql->MQlUnmapDriveLetter(u"Pool1", u"H:", u"Disk2", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlDeleteDisk(u"Pool1", u"Disk2", &rc), S_OK) << std::hex << rc << ClusterLog(0);
  ASSERT_EQ(ql->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc << ClusterLog(0);
  ASSERT_NO_FATAL_FAILURE(StartNode(1));
  EXPECT_EQ(Shotcmd(1, {"pools"}).find("Pool1"), std::string::npos) << Shotcmd(1, {"pools"});
  OnNode(1);
  ASSERT_EQ(vyr->MVyrConnect(u"NODEB", &member, 0, &rc), S_OK) << std::hex << rc;
  storageinfo units[8] = {}, shared[8] = {};
  ULONG count = 0, free_shared = 0;
  ASSERT_TRUE(WaitFor([&] {
    free_shared = 0;
    if (ql->MQlGetAvailableStorageUnits(nullptr, units, 8, &count, 0, &rc) != S_OK) return false;
    for (ULONG i = 0; i < count && i < 8; ++i)
      if (units[i].gsiUnitType == 2) shared[free_shared++] = units[i];
    return free_shared == 2;
  }, 60s)) << free_shared << " " << std::hex << rc << "\n" << Shotcmd(1, {"units"}) << ClusterLog(1);
  WCHAR again[33] = u"Pool2";
  EXPECT_EQ(ql->MQlCreatePool(again, nullptr, shared, 2, 64, 0, &rc), S_OK) << std::hex << rc << ClusterLog(1);
  OnNode(0);
}

// A pool of the shared units, bound by its resource (whose bind, like a node's start, records every
// unit as the node's own): deleted, it leaves neither unit reserved on either node, so both offer them
// again.
TEST_F(PoolFailover, ADeletedPoolLeavesItsSharedUnitsFreeOnBothNodes) {
  ASSERT_NO_FATAL_FAILURE(ConnectObject());
  IQuilletMgr* ql = ql_;
  ULONG rc = 1;
  // What a node offers, counted without giving a unit a new identity.
  auto offered = [&](const char16_t* node) {
    ULONG n = 99, status = 0;
    ql->MQlGetAvailableStorageUnits(node, nullptr, 0, &n, 0, &status);
    return status == QL_BUFFER_TOO_SMALL ? n : 99u;
  };
  ASSERT_NO_FATAL_FAILURE(MakePoolOfTheSharedUnits());
  EXPECT_EQ(offered(u"NODEA"), 0u);
  EXPECT_EQ(offered(u"NODEB"), 1u) << "NODEB's own disk";
  ASSERT_EQ(ql->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc << ClusterLog(0);
  EXPECT_EQ(offered(u"NODEA"), 2u);
  EXPECT_EQ(offered(u"NODEB"), 3u);
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  // As a program of a node: --node-helper ROOT boot LETTER SECTORS | write LETTER SEED | check LETTER SEED
  //                         | served NAME
  if (argc >= 4 && std::strcmp(argv[1], "--node-helper") == 0) {
    setenv("ZHK_NODE_ROOT", argv[2], 1);
    const std::string what = argv[3];
    if ((what == "write" || what == "check" || what == "boot") && argc >= 6) {
      const char letter = argv[4][0];
      std::vector<UCHAR> data = what == "boot" ? zhk::e2e::BootRecord(ULONG(std::atol(argv[5])))
                                               : zhk::e2e::Pattern(zhk::e2e::kDataSize, std::atoi(argv[5]));
      const ULONGLONG at = what == "boot" ? 0 : zhk::e2e::kDataAt;
      std::vector<UCHAR> read(data.size());
      std::string failed = zhk::e2e::LetterIo(letter, what != "check", at, what == "check" ? &read : &data);
      if (what == "check" && failed.empty()) failed = read == data ? "same" : "differs";
      std::printf("%s\n", failed.c_str());
      return 0;
    }
    if (what == "served" && argc >= 5) {
      _DISK_INFO info{};
      ULONG change = 0;
      ULONG status = KeloGetServiceStatus(zhk::FromUtf8(argv[4]).c_str(), &info, &change, KELO_LOOKUP_CLUSTER);
      if (status) std::printf("0 (status %lX)\n", static_cast<unsigned long>(status));
      else std::printf("%lu\n", static_cast<unsigned long>(info.Flags));
      return 0;
    }
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("poolfo", 2, &why);
  if (!net) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  return RUN_ALL_TESTS();
}
