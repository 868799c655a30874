// The management service VYRMGRS on nodes of zhk-node: with the snapshot-disk driver, the units its
// name space records as reserved are reserved again at every start, and the operations on storage
// units and drive letters answer through the service; on a cluster it starts after the cluster
// service and answers the cluster's name and nodes; the name space lives in the cluster registry, one
// for both nodes.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "client/cluster_binding.h"
#include "tests/e2e/cluster_fixture.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "win32/device.h"

extern char** environ;

namespace zhk::e2e {
namespace {

TEST_F(VyrmgrsNode, RecordedUnitsAreReservedAgainAtEveryStart) {
  CreateAndStart({"8M", "16M", "16M"}, [](registry::Store& store) {
    AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
  });
  UseNodeStore();
  GUID on_disk = CreateGuid(), gone = CreateGuid();
  ASSERT_EQ(QlWriteGuidOnDisk(on_disk, 2), 0u);
  for (const GUID& g : {on_disk, gone}) {
    bool created = false;
    BeginReserveEntry(g, &created);
    ASSERT_TRUE(created);
    EndReserveEntry(g, created, true);
  }
  ASSERT_TRUE(Has(AvailableUnits(), 2));
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);

  for (int start = 0; start < 2; ++start) {
    Restart();
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s)) << start;
    EXPECT_EQ(CallOperation0(), 0u);  // served, behind the caller check
    // The driver reports the unit reserved: it is no longer available; the other disk still is.
    std::vector<ULONG> available = AvailableUnits();
    EXPECT_FALSE(Has(available, 2)) << start;
    EXPECT_TRUE(Has(available, 1)) << start;
  }
  // The record whose disk is gone was skipped and stays.
  DWORD count = 0;
  NamespaceRecord records[4];
  ASSERT_EQ(ListReservedStorageUnits(records, 4, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);

  // A second instance started by hand cannot serve and says so; the service goes on.
  std::string output;
  EXPECT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {}, &output), 1);
  EXPECT_NE(output.find("cannot serve"), std::string::npos) << output;
  EXPECT_EQ(CallOperation0(), 0u);
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
}

// Reserve (op 25), release (op 23), available units (op 13) and the GUID operations (ops 27, 14,
// 17) through the service: the name space records exactly the units the driver holds reserved.
TEST_F(VyrmgrsNode, ReservedUnitsAreRecordedInStepWithTheDriver) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());

  auto available = [](LONG room, std::vector<ULONG>* numbers) {
    std::vector<storageinfo> units(size_t(std::max(room, LONG(1))));
    LONG entries = -1;
    ULONG status = CallService([&](handle_t b) { return ::RpcQlGetAvailableStorageUnits(b, units.data(), room, &entries); });
    numbers->clear();
    for (LONG i = 0; status == 0 && i < entries; ++i) numbers->push_back(units[size_t(i)].gsiUnitNumber);
    return std::make_pair(status, entries);
  };
  // The units the driver offers, as this process reads them.
  const std::vector<ULONG> offered = AvailableUnits();
  ASSERT_TRUE(Has(offered, 2));
  const LONG n = LONG(offered.size());
  std::vector<ULONG> numbers;
  EXPECT_EQ(available(n - 1, &numbers), std::make_pair(ULONG(QL_BUFFER_TOO_SMALL), n));
  EXPECT_EQ(available(8, &numbers), std::make_pair(ULONG(0), n));
  EXPECT_EQ(numbers, offered);

  // The GUID operations answer what the driver answers.
  const GUID id = CreateGuid();
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, id, 2); }), 0u);
  storageinfo by_number{};
  by_number.gsiUnitNumber = 2;
  GUID direct_id{};
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlGetGuidByUnit(b, &by_number); }),
            QlGetGuidByUnit(&direct_id, 2));
  EXPECT_EQ(by_number.gsiUnitId, direct_id);
  storageinfo by_guid{};
  by_guid.gsiUnitId = id;
  ULONG direct_number = 0;
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlGetUnitByGuid(b, &by_guid); }),
            QlGetUnitByGuid(id, &direct_number));
  EXPECT_EQ(by_guid.gsiUnitNumber, direct_number);

  const std::u16string entry = UnitEntryName(id);
  auto recorded = [&](NamespaceRecord* r) {
    DWORD size = 0;
    return ReadNamespaceEntry(entry.c_str(), r, sizeof *r, &size) == ERROR_SUCCESS && size == sizeof *r;
  };
  storageinfo unit{};
  unit.gsiUnitId = id;
  unit.gsiUnitNumber = 2;
  auto reserve = [](storageinfo u) { return CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &u); }); };
  auto release = [](storageinfo u) { return CallService([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &u); }); };
  // Reserved twice (the second finds it reserved): one entry, type 4, ready, the unit's GUID, the rest zero.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(reserve(unit), 0u) << i;
    NamespaceRecord r{};
    ASSERT_TRUE(recorded(&r)) << i;
    NamespaceRecord expected{};
    expected.Type = kEntryStorageUnit;
    expected.State = kStateReady;
    expected.UnitId = id;
    EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0) << i;
  }
  EXPECT_EQ(available(8, &numbers), std::make_pair(ULONG(0), n - 1));
  EXPECT_FALSE(Has(numbers, 2));

  // A driver failure is answered: a new unit gets no entry, a recorded one keeps its entry.
  storageinfo stranger{};
  stranger.gsiUnitId = CreateGuid();
  stranger.gsiUnitNumber = 99;
  EXPECT_EQ(reserve(stranger), ULONG(QL_BAD_UNIT_NUMBER));
  DWORD size = 0;
  NamespaceRecord none{};
  EXPECT_EQ(ReadNamespaceEntry(UnitEntryName(stranger.gsiUnitId).c_str(), &none, sizeof none, &size),
            DWORD(ERROR_FILE_NOT_FOUND));
  storageinfo wrong_number = unit;
  wrong_number.gsiUnitNumber = 99;
  EXPECT_EQ(reserve(wrong_number), ULONG(QL_BAD_UNIT_NUMBER));
  NamespaceRecord r{};
  EXPECT_TRUE(recorded(&r));

  // Released: the entry goes and the unit is available again.
  EXPECT_EQ(release(unit), 0u);
  EXPECT_FALSE(recorded(&r));
  EXPECT_EQ(available(8, &numbers), std::make_pair(ULONG(0), n));
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlUnsupportedOp(b, 1, u"x", 0); }), ULONG(QL_NOT_SUPPORTED));

  // Free drive letters (op 1): every DOS device "X:" of the node takes its letter; B: is never free.
  auto free_letters = [] {
    LONG mask = -1;
    EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrGetAvailableDrives(b, &mask); }), 0u);
    return mask;
  };
  const LONG before = free_letters();
  EXPECT_EQ(before & 2, 0);
  EXPECT_EQ(before & ~0x3FFFFFF, 0);
  ASSERT_NE(before & (1 << (u'Q' - u'A')), 0) << before;
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"q:", u"\\Device\\Harddisk1\\Partition0"));
  EXPECT_EQ(free_letters(), before & ~(1 << (u'Q' - u'A')));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"q:", nullptr));
  EXPECT_EQ(free_letters(), before);
}

// A release the driver refuses (a unit of a bound pool) is answered, and still takes the unit out of
// the name space: it is not reserved again at the next start, while a unit left recorded is.
TEST_F(VyrmgrsNode, AReleaseTheDriverRefusesStillEndsTheUnitsRecord) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &units[1]); }), ULONG(QL_DISK_IN_USE));
  EXPECT_FALSE(HasEntry(UnitEntryName(units[1].gsiUnitId).c_str()));
  EXPECT_TRUE(HasEntry(UnitEntryName(units[0].gsiUnitId).c_str()));
  // The pool goes (its units are scrubbed); the units get their GUIDs back, so that a start could
  // find each of them again.
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_DELETE); }), 0u);
  for (const storageinfo& u : units) ASSERT_EQ(QlWriteGuidOnDisk(u.gsiUnitId, u.gsiUnitNumber), 0u);

  Restart();
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  EXPECT_EQ(CallOperation0(), 0u);  // the start, with its reservations, is over
  const std::vector<ULONG> available = AvailableUnits();
  EXPECT_TRUE(Has(available, units[1].gsiUnitNumber)) << "the released unit was reserved again";
  EXPECT_FALSE(Has(available, units[0].gsiUnitNumber));
}

// A pool's creation reserves its units as held for the pool. One cut off after that and before it
// asked for the pool (the tool killed, its session lost) leaves them held for no pool: the service's
// next start lets them go, in the driver too, and they are offered again. A unit a caller reserved on
// purpose stays reserved, and so do the units of a pool that was made.
TEST_F(VyrmgrsNode, UnitsHeldForAPoolThatWasNeverMadeAreLetGoAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));  // on purpose
  storageinfo spare = {1, CreateGuid(), 0, 1, kReserveForNewPool, QL_CAPACITY_MB, 8};
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, spare.gsiUnitId, 0); }), 0u);
  auto restart_service = [this] {
    QlCloseDeviceHandle();
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"service", "stop", "Vyrmgrs", "--root", root_}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"service", "start", "Vyrmgrs", "--root", root_}), 0);
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
    EXPECT_EQ(CallOperation0(), 0u);  // the start is over
  };
  // Cut off: disk 0 reserved for a pool that was never asked for, disk 1 reserved on purpose.
  storageinfo sent = spare;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &sent); }), 0u);
  EXPECT_EQ(HeldFor(spare), u"held for ''");
  EXPECT_EQ(HeldFor(units[0]), u"on purpose");
  ASSERT_FALSE(Has(AvailableUnits(), 0));
  ASSERT_NO_FATAL_FAILURE(restart_service());
  EXPECT_TRUE(Has(AvailableUnits(), 0)) << "the unit of the cut-off creation is still reserved";
  EXPECT_EQ(HeldFor(spare), u"none");
  EXPECT_FALSE(Has(AvailableUnits(), 1));
  EXPECT_EQ(HeldFor(units[0]), u"on purpose");

  // Made: the unit reserved for it is held for the pool, the other still on purpose; both stay
  // reserved across starts.
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &units[1]); }), 0u);
  sent = units[1];
  sent.gsiUnitOptions = kReserveForNewPool;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &sent); }), 0u);
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  ASSERT_NO_FATAL_FAILURE(restart_service());
  EXPECT_EQ(HeldFor(units[0]), u"on purpose");
  EXPECT_EQ(HeldFor(units[1]), u"held for 'Pool1'");
  EXPECT_EQ(AvailableUnits(), std::vector<ULONG>{0});
}

class VyrmgrsCluster : public ClusterNodesTest {
 protected:
  VyrmgrsCluster() : ClusterNodesTest({"nodea", "nodeb"}) {}
  void FormAndStart(bool install) {
    const char* names[] = {"NODEA", "NODEB"};
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[i]}), 0);
    }
    std::string db = base_ + "/quorum/cluster.db";
    std::filesystem::create_directories(base_ + "/quorum");
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
              0);
    for (const std::string& root : roots_) {
      stores_.push_back(registry::Store::Open(root + "/registry.db"));
      ASSERT_NE(stores_.back(), nullptr);
    }
    for (const std::string& root : roots_) {
      setenv("ZHK_NODE_ROOT", root.c_str(), 1);
      if (install) {
        ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/CLUSTER"}), 0);
      }
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);
    }
    for (int i = 0; i < 2; ++i) {
      OnNode(i);
      ASSERT_TRUE(WaitFor([] {
        HCLUSTER c = clusbind::OpenCluster(nullptr);
        if (c) clusbind::CloseCluster(c);
        return c != nullptr;
      }, 20s)) << i;
    }
    OnNode(0);
  }
  void TearDown() override {
    registry::SetNodeStore(nullptr);
    stores_.clear();
    ClusterNodesTest::TearDown();
  }
  // This process as a program of node i.
  void OnNode(int i) {
    setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
    registry::SetNodeStore(stores_[size_t(i)].get());
  }
  std::vector<std::unique_ptr<registry::Store>> stores_;
};

TEST_F(VyrmgrsCluster, TheServiceStartsAfterTheClusterService) {
  FormAndStart(true);
  for (int i = 0; i < 2; ++i) {
    OnNode(i);
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s)) << i;
    std::ifstream in(roots_[size_t(i)] + "/log/zhk-node.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    size_t clussvc = log.find("ClusSvc: running"), vyrmgrs = log.find("Vyrmgrs:");
    ASSERT_NE(clussvc, std::string::npos) << log;
    ASSERT_NE(vyrmgrs, std::string::npos) << log;
    EXPECT_LT(clussvc, vyrmgrs) << log;

    // Cluster membership and information (ops 0 and 2), from whichever node is asked.
    LONG member = -1;
    EXPECT_EQ(CallOperation0(&member), 0u) << i;
    EXPECT_EQ(member, 1) << i;
    _qlresourcename cluster{}, nodes[2] = {};
    LONG count = -1;
    EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &cluster, nodes, 2, &count); }), 0u);
    EXPECT_EQ(std::u16string(cluster.Name), u"ZCLUS") << i;
    ASSERT_EQ(count, 2) << i;
    std::vector<std::u16string> names = {nodes[0].Name, nodes[1].Name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"NODEA", u"NODEB"})) << i;
    count = -1;
    EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &cluster, nodes, 1, &count); }),
              ULONG(ERROR_MORE_DATA));
    EXPECT_EQ(count, 2) << i;
  }
}

TEST_F(VyrmgrsCluster, OneNameSpaceForBothNodes) {
  FormAndStart(false);
  NamespaceRecord disk{};
  disk.Type = kEntryVirtualDisk;
  disk.State = kStateReady;
  disk.DriveLetter = u'G';
  std::u16string_view pool = u"Pool1";
  std::copy(pool.begin(), pool.end(), disk.PoolName);
  NamespaceRecord got{};
  DWORD size = 0, length = 0, count = 0;
  ULONG state = 0;
  WCHAR name[33];
  struct Step {
    int node;
    const char* what;
    std::function<DWORD()> run;
    DWORD expected;
  };
  const Step steps[] = {
      {0, "create", [&] { return CreateNamespaceEntry(u"Disk1", &disk, sizeof disk); }, ERROR_SUCCESS},
      {1, "create the same name", [&] { return CreateNamespaceEntry(u"DISK1", &disk, sizeof disk); }, kNameTaken},
      {1, "read", [&] { return ReadNamespaceEntry(u"Disk1", &got, sizeof got, &size); }, ERROR_SUCCESS},
      {1, "short read", [&] { return ReadNamespaceEntry(u"Disk1", &got, 10, &size); }, ERROR_MORE_DATA},
      {1, "state from ready", [&] { return SetNamespaceEntryState(u"Disk1", kStateMapping, TRUE); }, ERROR_SUCCESS},
      {0, "state seen", [&] { return GetNamespaceEntryState(u"Disk1", &state); }, ERROR_SUCCESS},
      {0, "state not from ready", [&] { return SetNamespaceEntryState(u"Disk1", kStateUnmapping, TRUE); },
       ERROR_CANTOPEN},
      {0, "drive hidden while mapping", [&] { return FindNamespaceEntryByDrive(u'g', name, 33, &length); },
       QL_NO_SUCH_NAME},
      {1, "back to ready", [&] { return SetNamespaceEntryState(u"Disk1", kStateReady, FALSE); }, ERROR_SUCCESS},
      {0, "drive", [&] { return FindNamespaceEntryByDrive(u'g', name, 33, &length); }, ERROR_SUCCESS},
      {1, "no units", [&] { return ListReservedStorageUnits(nullptr, 0, &count); }, ERROR_SUCCESS},
      {1, "delete", [&] { return DeleteNamespaceEntry(u"Disk1"); }, ERROR_SUCCESS},
      {0, "gone", [&] { return ReadNamespaceEntry(u"Disk1", &got, sizeof got, &size); }, ERROR_FILE_NOT_FOUND},
  };
  for (const Step& s : steps) {
    OnNode(s.node);
    EXPECT_EQ(s.run(), s.expected) << s.what;
  }
  EXPECT_EQ(state, kStateMapping);
  EXPECT_EQ(std::u16string(name), u"Disk1");
  EXPECT_EQ(size, 104u);
  OnNode(0);
  // Nothing went to either node's local registry.
  for (const std::string& root : roots_) {
    auto store = registry::Store::Open(root + "/registry.db");
    registry::KeyId key;
    EXPECT_NE(store->OpenKey(registry::kRegistryKey, u"MACHINE\\" + std::u16string(kNamespacePath), &key),
              ERROR_SUCCESS);
  }

  // Two processes, one on each node, create the same names in the same order: each name is
  // created exactly once.
  constexpr int kRounds = 20;
  int fds[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[i][1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[i][0]);
    OnNode(i);
    std::string rounds = std::to_string(kRounds);
    char* argv[] = {const_cast<char*>(ZHK_NAMESPACE_PROBE), const_cast<char*>("Race"), rounds.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pids[i], ZHK_NAMESPACE_PROBE, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[i][1]);
  }
  OnNode(0);
  std::vector<DWORD> answers[2];
  for (int i = 0; i < 2; ++i) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[i][0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[i][0]);
    int st = 0;
    waitpid(pids[i], &st, 0);
    std::istringstream lines(out);
    DWORD a;
    while (lines >> a) answers[i].push_back(a);
    ASSERT_EQ(answers[i].size(), size_t(kRounds)) << out;
  }
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_TRUE((answers[0][r] == 0 && answers[1][r] == kNameTaken) ||
                (answers[0][r] == kNameTaken && answers[1][r] == 0))
        << r << ": " << answers[0][r] << " " << answers[1][r];
  }
}

}  // namespace
}  // namespace zhk::e2e
