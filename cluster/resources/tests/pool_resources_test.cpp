// ZhkPoolRes in process: its entry points driven as the resource monitor drives them, against a cluster
// service of this process and a scripted driver that keeps disks (by unit GUID), reservations and
// bound pools. The pool "Pool1" depends on two unit resources, and the served disk "Served1" (DiskID
// G) depends on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/guid.h"
#include "base/strings.h"
#include "cluster/service/cluster_service.h"
#include "qlapi/qlapi.h"
#include "qlapi/tests/scripted_driver.h"
#include "resources/pool/pool_resources.h"
#include "resources/tests/resource_fixture.h"
#include "service/namespace.h"
#include "win32/errors.h"

namespace zhkpoolres_test {
namespace {

using namespace zhkpoolres;
using qlapi_test::ReceivedRequests;

const GUID kUnit1 = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kUnit2 = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// What the scripted driver holds: the disks of this node by their unit GUIDs, the reserved disks and
// the bound pools (by name, with their disk numbers).
struct DriverModel {
  std::mutex mu;
  std::map<std::u16string, ULONG> disks;
  std::set<ULONG> reserved;
  std::map<std::string, std::vector<ULONG>> pools;
  ULONG bind_status = 0;  // forced answer of a bind
  std::set<std::string> fenced;  // pools the node's cluster lease fenced: off line until unbound
  std::set<std::string> cluster;  // pools bound for the cluster

  void Answer(QlMgmtRequest* r) {
    std::lock_guard lock(mu);
    UCHAR* p = r->payload;
    r->status = 0;
    auto unit_guid = [&](ULONG at) {
      GUID g;
      std::memcpy(&g, p + at + offsetof(storageinfo, gsiUnitId), sizeof g);
      return zhk::GuidToString(g);
    };
    auto unit_number = [&](ULONG at) { return QlPayloadGetUlong(p, at + offsetof(storageinfo, gsiUnitNumber)); };
    std::string name(reinterpret_cast<const char*>(p + (r->operation == QlOpGetResourceInfo ? qlresource::kPoolName
                                                                                           : qlpayload::kPoolName)));
    switch (r->operation) {
      case QlOpGetUnitNoByGuid: {
        auto it = disks.find(unit_guid(qlpayload::kUnitRecord));
        if (it == disks.end()) r->status = QL_BAD_UNIT_ID;
        else QlPayloadPutUlong(p, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), it->second);
        return;
      }
      case QlOpReserveStorageUnit:
        reserved.insert(unit_number(qlpayload::kUnitRecord));
        return;
      case QlOpBindPool: {
        if ((r->status = bind_status)) return;
        if (pools.count(name)) {
          r->status = QL_DISK_IN_USE;
          return;
        }
        std::vector<ULONG> units;
        for (ULONG i = 0; i < QlPayloadGetUlong(p, qlpayload::kUnitCount); ++i) {
          ULONG n = unit_number(qlpayload::kUnits + i * sizeof(storageinfo));
          if (!reserved.count(n)) r->status = QL_BAD_UNIT_NUMBER;
          units.push_back(n);
        }
        if (!r->status) pools[name] = units;
        if (!r->status && (QlPayloadGetUlong(p, qlpayload::kPoolFlags) & qlpayload::kPoolFlagCluster))
          cluster.insert(name);
        return;
      }
      case QlOpUnbindPool:
        if (!pools.erase(name)) r->status = QL_NO_SUCH_POOL;
        fenced.erase(name);
        cluster.erase(name);
        return;
      case QlOpGetResourceInfo:
        if (!pools.count(name)) r->status = QL_NO_SUCH_POOL;
        else if (fenced.count(name)) r->status = QL_POOL_OFFLINE;
        else QlPayloadPutUlong(p, qlresource::kFlags, cluster.count(name) ? QL_POOL_INFO_CLUSTER : 0);
        return;
      default:
        r->status = QL_NOT_SUPPORTED;
    }
  }
};

class PoolResourcesTest : public resources_test::ResourceDllTest {
 protected:
  PoolResourcesTest() : ResourceDllTest(kPoolType, u"ZhkPoolRes.dll") {}

  void SetUp() override {
    ResourceDllTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(service_->db().CreateResourceType({kUnitType, u"ZhkPoolRes.dll", 5000, 60000}), 0u);
    ASSERT_EQ(service_->db().CreateResourceType({kServedDiskType, u"", 5000, 60000}), 0u);
    model_.disks = {{zhk::GuidToString(kUnit1), 0}, {zhk::GuidToString(kUnit2), 1}};
    // Binds and unbinds pass the KELO_API double's hold (a test holds them inside the driver).
    qlapi_test::SetScript([this](QlMgmtRequest* r, PIRP) {
      if (r->operation == QlOpBindPool) kelo_double::DriverCall("QlBindPool");
      if (r->operation == QlOpUnbindPool) kelo_double::DriverCall("QlUnbindPool");
      if (r->operation == QlOpGetResourceInfo) kelo_double::DriverCall("QlGetResourceInfo");
      if (r->operation == QlOpGetUnitNoByGuid) kelo_double::DriverCall("QlGetUnitNoByGuid");
      model_.Answer(r);
    });
    CreateResource(u"Pool1");
    // Unit 1's DiskNumber names another disk than the one that carries it here: only a hint.
    ASSERT_NO_FATAL_FAILURE(CreateUnit(u"Storage_1", kUnit1, 1));
    ASSERT_NO_FATAL_FAILURE(CreateUnit(u"Storage_2", kUnit2, 1));
    ASSERT_NO_FATAL_FAILURE(Create(u"Served1", kServedDiskType));
    SetParam(u"Served1", u"DiskID", u"g");
    for (const char16_t* unit : {u"Storage_1", u"Storage_2"}) ASSERT_NO_FATAL_FAILURE(Depend(u"Pool1", unit));
    ASSERT_NO_FATAL_FAILURE(Depend(u"Served1", u"Pool1"));
  }

  void Create(const std::u16string& name, const WCHAR* type) {
    HGROUP group = OpenClusterGroup(cluster_, u"Disks");
    HRESOURCE r = CreateClusterResource(group, name.c_str(), type, 0);
    ASSERT_NE(r, nullptr) << GetLastError();
    CloseClusterResource(r);
    CloseClusterGroup(group);
  }
  void CreateUnit(const std::u16string& name, const GUID& guid, DWORD disk_number) {
    ASSERT_NO_FATAL_FAILURE(Create(name, kUnitType));
    SetParam(name, u"Identifier", zhk::GuidToString(guid));
    SetParam(name, u"DiskNumber", disk_number);
  }
  void Depend(const std::u16string& dependent, const std::u16string& provider) {
    HRESOURCE d = OpenClusterResource(cluster_, dependent.c_str());
    HRESOURCE p = OpenClusterResource(cluster_, provider.c_str());
    ASSERT_EQ(AddClusterResourceDependency(d, p), 0u);
    CloseClusterResource(d);
    CloseClusterResource(p);
  }
  std::vector<ULONG> Ops() {
    std::vector<ULONG> ops;
    for (const auto& r : ReceivedRequests()) ops.push_back(r.operation);
    return ops;
  }
  // The last request of an operation.
  QlMgmtRequest Last(ULONG op) {
    QlMgmtRequest found{};
    for (const auto& r : ReceivedRequests())
      if (r.operation == op) found = r;
    return found;
  }
  bool Bound() {
    std::lock_guard lock(model_.mu);
    return model_.pools.count("Pool1") != 0;
  }
  const CLRES_V1_FUNCTIONS& F() { return table_->V1Functions; }

  DriverModel model_;
};

TEST_F(PoolResourcesTest, OnlineBindsFromTheUnitResourcesAndOfflineUnbinds) {
  RESID pool = Open(u"Pool1");
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(F().LooksAlive(pool)) << "not bound here";
  qlapi_test::ClearReceived();
  ASSERT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceOnline);
  ASSERT_TRUE(Bound());
  {
    std::lock_guard lock(model_.mu);
    EXPECT_EQ(model_.pools["Pool1"], (std::vector<ULONG>{0, 1})) << "each unit's disk as found by its GUID";
  }
  // Each unit is found and reserved before the bind.
  std::vector<ULONG> ops = Ops();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), ULONG(QlOpBindPool));
  EXPECT_EQ(std::count(ops.begin(), ops.end(), ULONG(QlOpReserveStorageUnit)), 2);
  QlMgmtRequest bind = Last(QlOpBindPool);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bind.payload + qlpayload::kServedLetters)), "G");
  EXPECT_EQ(QlPayloadGetUlong(bind.payload, qlpayload::kUnitCount), 2u);
  EXPECT_TRUE(QlPayloadGetUlong(bind.payload, qlpayload::kPoolFlags) & qlpayload::kPoolFlagCluster)
      << "bound for the cluster: fenced with this node's lease";
  EXPECT_TRUE(F().LooksAlive(pool));
  EXPECT_TRUE(F().IsAlive(pool));

  // A pool the lease fenced is not alive; Terminate unbinds it and the next Online serves it again.
  {
    std::lock_guard lock(model_.mu);
    model_.fenced.insert("Pool1");
  }
  EXPECT_FALSE(F().LooksAlive(pool));
  EXPECT_FALSE(F().IsAlive(pool));
  F().Terminate(pool);
  EXPECT_FALSE(Bound());
  ASSERT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceOnline);
  EXPECT_TRUE(F().IsAlive(pool));

  // Offline unbinds, naming the served letter; the pool is gone from the driver.
  ASSERT_EQ(F().Offline(pool), 0u);
  EXPECT_FALSE(Bound());
  QlMgmtRequest unbind = Last(QlOpUnbindPool);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(unbind.payload + qlpayload::kServedLetters)), "G");
  EXPECT_FALSE(F().IsAlive(pool));
  // One the management service deletes (its name-space record in the deleting state, then gone) is
  // not lost: its resource goes next.
  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), names = nullptr;
  ASSERT_EQ(ClusterRegCreateKey(root, zhk::vyrmgrs::kNamespacePath, 0, KEY_ALL_ACCESS, nullptr, &names, nullptr), 0);
  zhk::vyrmgrs::NamespaceRecord record{};
  record.Type = 2;
  for (ULONG state : {zhk::vyrmgrs::kStateReady, zhk::vyrmgrs::kStateDeleting}) {
    record.State = state;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
    ASSERT_EQ(ClusterRegSetValue(names, u"Pool1", REG_BINARY, bytes, sizeof record), 0u);
    EXPECT_EQ(F().LooksAlive(pool), state == zhk::vyrmgrs::kStateDeleting) << state;
  }
  ClusterRegDeleteValue(names, u"Pool1");
  EXPECT_TRUE(F().IsAlive(pool));
  ClusterRegCloseKey(names);
  ClusterRegCloseKey(root);
  // A pool the driver does not hold is offline already.
  EXPECT_EQ(F().Offline(pool), 0u);

  // A pool held already for the cluster is online without a second bind; one made here since the
  // driver started is bound for itself and is bound again, for the cluster.
  for (bool for_cluster : {true, false}) {
    SCOPED_TRACE(for_cluster ? "held for the cluster" : "made here");
    {
      std::lock_guard lock(model_.mu);
      model_.pools["Pool1"] = {0, 1};
      if (for_cluster) model_.cluster.insert("Pool1");
    }
    qlapi_test::ClearReceived();
    ASSERT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceOnline);
    ops = Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ULONG(QlOpUnbindPool)), for_cluster ? 0 : 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ULONG(QlOpBindPool)), for_cluster ? 0 : 1);
    {
      std::lock_guard lock(model_.mu);
      EXPECT_EQ(model_.cluster.count("Pool1"), 1u);
    }
    if (for_cluster) {
      ASSERT_EQ(F().Offline(pool), 0u);
    }
  }

  // Terminate unbinds as well.
  F().Terminate(pool);
  EXPECT_FALSE(Bound());
}

// A pool that a resource monitor bound for the cluster stays bound when that monitor ends without
// unbinding it (its process killed). The next monitor's Open unbinds it, naming the served letters:
// the resource opens offline, and a group that went elsewhere meanwhile must not find its pool still
// bound here. A pool made on this node, bound for itself, is left to Online.
TEST_F(PoolResourcesTest, OpenUnbindsAPoolAnEndedMonitorLeftBoundForTheCluster) {
  for (bool for_cluster : {true, false}) {
    SCOPED_TRACE(for_cluster ? "left bound for the cluster" : "made here");
    {
      std::lock_guard lock(model_.mu);
      model_.pools["Pool1"] = {0, 1};
      if (for_cluster) model_.cluster.insert("Pool1");
    }
    qlapi_test::ClearReceived();
    RESID pool = Open(u"Pool1");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(Bound(), !for_cluster);
    std::vector<ULONG> ops = Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ULONG(QlOpUnbindPool)), for_cluster ? 1 : 0);
    if (for_cluster) {
      QlMgmtRequest unbind = Last(QlOpUnbindPool);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(unbind.payload + qlpayload::kServedLetters)), "G");
      EXPECT_TRUE(Logged(HandleOf(u"Pool1"),
                         u"The pool Pool1 is still bound for the cluster from an earlier resource monitor; it is unbound.\n"));
    }
    ASSERT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceOnline);
    EXPECT_TRUE(Bound());
    ASSERT_EQ(F().Offline(pool), 0u);
    Close(pool);
  }
}

// What keeps a pool from coming online: its state reported failed and nothing bound.
TEST_F(PoolResourcesTest, APoolThatCannotBeBoundFails) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char16_t* logged;
  };
  const Case cases[] = {
      {"a unit no disk of this node carries",
       [this] { model_.disks.erase(zhk::GuidToString(kUnit2)); }, u"cannot be reserved"},
      {"the driver refuses the bind", [this] { model_.bind_status = QL_BAD_SEGMENT_SIZE; },
       u"cannot be bound"},
      {"a unit resource without a unit's identifier",
       [this] { SetParam(u"Storage_2", u"Identifier", u"Disk 2"); }, u"is not a unit's identifier"},
  };
  RESID pool = Open(u"Pool1");
  ASSERT_NE(pool, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverModel saved;
    {
      std::lock_guard lock(model_.mu);
      saved.disks = model_.disks;
      c.setup();
    }
    EXPECT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceFailed);
    EXPECT_FALSE(Bound());
    EXPECT_TRUE(Logged(HandleOf(u"Pool1"), c.logged));
    std::lock_guard lock(model_.mu);
    model_.disks = saved.disks;
    model_.bind_status = 0;
    SetParam(u"Storage_2", u"Identifier", zhk::GuidToString(kUnit2));
  }
  // Without unit resources there is nothing to bind from.
  for (const char16_t* unit : {u"Storage_1", u"Storage_2"}) {
    HRESOURCE d = OpenClusterResource(cluster_, u"Pool1");
    HRESOURCE p = OpenClusterResource(cluster_, unit);
    ASSERT_EQ(RemoveClusterResourceDependency(d, p), 0u);
    CloseClusterResource(d);
    CloseClusterResource(p);
  }
  EXPECT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceFailed);
  EXPECT_TRUE(Logged(HandleOf(u"Pool1"), u"depends on no storage unit resource"));
}

// Terminate and Offline against a driver that does not answer its unbind return after their bound
// only once the node's kernel host cannot serve the pool (its lease lapsed, or its lease watchdog
// answered nothing for longer than a lease: the host's fence holds the pool; Offline then fails);
// while the host holds the lease they wait.
TEST_F(PoolResourcesTest, StopAgainstAHungDriverReturnsOnceTheHostCannotServe) {
  RESID pool = Open(u"Pool1");
  ASSERT_NE(pool, nullptr);
  auto* rec = static_cast<PoolResource*>(pool);
  CheckStopAgainstAHungDriver({
      [&] { ASSERT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceOnline); },
      pool,
      HandleOf(u"Pool1"),
      "QlUnbindPool",
      u"the driver does not answer; the node's cluster lease has lapsed, so its kernel host has fenced the pool.",
      u"the driver does not answer, nor does the node's cluster lease watchdog; its fence time has passed, so its kernel host has fenced the pool.",
      [rec] { return rec->state.load() == LONG(ClusterResourceOffline); },
      [rec] { return !rec->terminate_call.Running() && !rec->lease_probe.Running(); },
      [this] { return Bound(); },
  });
}

// Terminate while the online worker's bind is inside a driver that does not answer returns once the
// host cannot serve, and so does Close, which frees nothing the worker still uses. A bind the driver
// carries out later is unbound again by the worker.
TEST_F(PoolResourcesTest, TerminateAndCloseWhileTheBindIsInAHungDriver) {
  using Clock = std::chrono::steady_clock;
  RESID pool = Open(u"Pool1");
  ASSERT_NE(pool, nullptr);
  const RESOURCE_HANDLE handle = HandleOf(u"Pool1");
  resources_test::PlayedLease lease(200, 600, 0);
  auto hold = std::make_unique<kelo_double::Hold>("QlBindPool");
  ASSERT_EQ(F().Online(pool, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Eventually([&] { return hold->Entered() == 1; }));
  auto t0 = Clock::now();
  F().Terminate(pool);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(Logged(handle, u"Terminate: the driver does not answer; the node's cluster lease has lapsed"));
  EXPECT_EQ(F().Online(pool, nullptr), DWORD(ERROR_BUSY));
  const int freed = RecordsFreed();
  t0 = Clock::now();
  Close(pool, false);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(Logged(handle, u"Close: the driver does not answer; the resource's record goes once it has returned.\n"));
  EXPECT_EQ(RecordsFreed(), freed) << "freed while its worker is in the driver";
  hold->Release();
  hold.reset();
  EXPECT_TRUE(Eventually([&] { return RecordsFreed() == freed + 1 && LiveWorkers() == 0; }));
  EXPECT_TRUE(Logged(handle, u"Online: the driver bound the pool after Offline or Terminate returned; unbinding it.\n"));
  EXPECT_FALSE(Bound());
  auto reported = Reported(handle);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), ClusterResourceOnline), 0) << "the undone bind was reported";
}

// A driver that stops answering (its kernel host hangs) fails a pool's and a unit's LooksAlive and
// IsAlive within the bound; the held query goes on alone, and no second one starts until it returned.
TEST_F(PoolResourcesTest, HealthChecksAnswerDeadWhenTheDriverHangs) {
  using Clock = std::chrono::steady_clock;
  RESID pool = Open(u"Pool1");
  RESID unit = Open(u"Storage_1");
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(unit, nullptr);
  ASSERT_EQ(F().Online(unit, nullptr), 0u);
  ASSERT_EQ(OnlineAndWait(pool, HandleOf(u"Pool1")), ClusterResourceOnline);
  const DWORD bound = zhk::resources::g_health_query_bound_ms.exchange(200);
  struct Case {
    RESID id;
    const char* held;
  } cases[] = {{pool, "QlGetResourceInfo"}, {unit, "QlGetUnitNoByGuid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    EXPECT_TRUE(F().IsAlive(c.id));
    auto* rec = static_cast<PoolResource*>(c.id);
    {
      kelo_double::Hold hold(c.held);
      for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        EXPECT_FALSE(F().IsAlive(c.id));
        EXPECT_FALSE(F().LooksAlive(c.id));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
      }
      EXPECT_EQ(hold.Entered(), 1);
      hold.Release();
      ASSERT_TRUE(Eventually([&] { return !rec->health_query.Running(); }));
    }
    EXPECT_TRUE(F().IsAlive(c.id));
    EXPECT_TRUE(F().LooksAlive(c.id));
  }
  zhk::resources::g_health_query_bound_ms = bound;
}

// A unit's Online against a driver that does not answer its search for the unit's disk fails within
// the bound; the search goes on alone and finds nothing of the record; until it has returned a second
// Online fails at once without asking again, and once the driver answers the unit comes online.
TEST_F(PoolResourcesTest, AUnitsOnlineFailsWithinItsBoundWhenTheDriverHangs) {
  using Clock = std::chrono::steady_clock;
  RESID unit = Open(u"Storage_1");
  ASSERT_NE(unit, nullptr);
  auto* rec = static_cast<PoolResource*>(unit);
  constexpr DWORD kBound = 200;
  resources_test::PlayedLease lease(kBound, 600);
  {
    kelo_double::Hold hold("QlGetUnitNoByGuid");
    for (int i = 0; i < 2; ++i) {
      const auto t0 = Clock::now();
      EXPECT_EQ(F().Online(unit, nullptr), DWORD(ERROR_TIMEOUT));
      const auto waited = Clock::now() - t0;
      if (i == 0) {
        EXPECT_GE(waited, std::chrono::milliseconds(kBound));
      }
      EXPECT_LT(waited, std::chrono::seconds(10));
      EXPECT_EQ(rec->state.load(), LONG(ClusterResourceFailed));
    }
    EXPECT_EQ(hold.Entered(), 1) << "asked again while the first search is in the driver";
    EXPECT_TRUE(Logged(HandleOf(u"Storage_1"),
                       u"Online: the driver does not answer the search and reserve of the storage unit"));
    hold.Release();
    ASSERT_TRUE(Eventually([&] { return !rec->terminate_call.Running(); }));
  }
  EXPECT_FALSE(rec->unit_found) << "the late answer reached the record";
  EXPECT_FALSE(F().LooksAlive(unit));
  EXPECT_EQ(F().Online(unit, nullptr), 0u);
  EXPECT_TRUE(F().LooksAlive(unit));
}

TEST_F(PoolResourcesTest, AUnitIsFoundByItsGuidAndReserved) {
  RESID unit = Open(u"Storage_1");
  ASSERT_NE(unit, nullptr);
  qlapi_test::ClearReceived();
  ASSERT_EQ(F().Online(unit, nullptr), 0u);
  EXPECT_EQ(Ops(), (std::vector<ULONG>{QlOpGetUnitNoByGuid, QlOpReserveStorageUnit}));
  EXPECT_EQ(QlPayloadGetUlong(Last(QlOpReserveStorageUnit).payload, offsetof(storageinfo, gsiUnitNumber)), 0u)
      << "the disk that carries the GUID, not the hint";
  EXPECT_TRUE(F().LooksAlive(unit));
  // Offline keeps the reservation.
  qlapi_test::ClearReceived();
  ASSERT_EQ(F().Offline(unit), 0u);
  EXPECT_TRUE(Ops().empty());
  // A disk that no longer carries the unit: not alive, and it cannot come online.
  {
    std::lock_guard lock(model_.mu);
    model_.disks.erase(zhk::GuidToString(kUnit1));
  }
  EXPECT_FALSE(F().IsAlive(unit));
  EXPECT_EQ(F().Online(unit, nullptr), DWORD(ERROR_DEV_NOT_EXIST));
  EXPECT_TRUE(Logged(HandleOf(u"Storage_1"), u"cannot be reserved on this node"));
  // Another resource type is not served by this DLL.
  CLRES_FUNCTION_TABLE* table = nullptr;
  EXPECT_EQ(Startup(u"ZHK Served Disk", CLRES_VERSION_V1_00, CLRES_VERSION_V1_00, nullptr, nullptr, &table),
            DWORD(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace zhkpoolres_test
