// KeloCRes in process: Startup and its table, Open (a new resource, a disk left connected), Online
// with its checks and failures (the events read back from the node's event log), Offline's wait on a
// reconnecting disk, Terminate, LooksAlive and IsAlive in quorum mode and against a driver that hangs,
// Arbitrate and Release, and the refusals of identifiers that name no record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/strings.h"
#include "resources/tests/connected_disk_fixture.h"
#include "win32/errors.h"
#include "win32/volume.h"

namespace kelocres_test {
namespace {

using kelo_double::Calls;
using kelo_double::State;
using namespace kelocres;

const std::vector<std::string> kDisconnect = {"KeloClientSetServiceFlags SRV DISK1 3",
                                              "KeloClientDismountService SRV DISK1 2"};

// The callback Arbitrate keeps as its mark (never called).
void LostQuorum(RESOURCE_HANDLE) { ADD_FAILURE() << "the lost-quorum callback was called"; }

// The client calls of the disk that are not queries.
std::vector<std::string> Changes() {
  std::vector<std::string> out;
  for (const auto& c : Calls("KeloClient")) {
    if (c.rfind("KeloClientGetServiceInfo", 0) != 0) out.push_back(c);
  }
  return out;
}

TEST(KeloCResStartup, VersionsTypesAndTable) {
  struct Case {
    const char16_t* type;
    DWORD min, max, result;
  } cases[] = {
      {u"ZHK Connected Disk", 0x100, 0x100, 0},
      {u"zhk CONNECTED disk", 0x0FF, 0x200, 0},
      {u"ZHK Connected Disk", 0x101, 0x200, ERROR_REVISION_MISMATCH},
      {u"ZHK Connected Disk", 0x000, 0x0FF, ERROR_REVISION_MISMATCH},
      {u"ZHK Served Disk", 0x100, 0x100, ERROR_MOD_NOT_FOUND},
      {nullptr, 0x100, 0x100, ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    CLRES_FUNCTION_TABLE* table = nullptr;
    EXPECT_EQ(Startup(c.type, c.min, c.max, nullptr, nullptr, &table), c.result) << (c.type ? zhk::ToUtf8(c.type) : "null");
    EXPECT_EQ(table != nullptr, c.result == 0);
  }
  CLRES_FUNCTION_TABLE* table = FunctionTable();
  EXPECT_EQ(table->TableSize, sizeof(CLRES_FUNCTION_TABLE));
  EXPECT_EQ(table->Version, CLRES_VERSION_V1_00);
  const CLRES_V1_FUNCTIONS& f = table->V1Functions;
  EXPECT_TRUE(f.Open && f.Close && f.Online && f.Offline && f.Terminate && f.LooksAlive && f.IsAlive && f.Arbitrate &&
              f.Release && f.ResourceControl && f.ResourceTypeControl);  // a quorum-capable type
}

TEST(KeloCResStartup, IdentifiersOfNoRecord) {
  const CLRES_V1_FUNCTIONS& f = FunctionTable()->V1Functions;
  testing::internal::CaptureStdout();
  f.Close(nullptr);
  f.Terminate(nullptr);
  EXPECT_EQ(f.Online(nullptr, nullptr), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(f.Offline(nullptr), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(f.LooksAlive(nullptr), FALSE);
  EXPECT_EQ(f.IsAlive(nullptr), FALSE);
  EXPECT_EQ(f.ResourceControl(nullptr, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0, nullptr),
            ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KELODisk: Close request for a nonexistent resource id 0\n"
            "KELODisk: Terminate request for a nonexistent resource id 0\n"
            "KELODisk: Online request for a nonexistent resource id 0.\n"
            "KELODisk: Offline request for a nonexistent resource id 0\n"
            "KELODisk: LooksAlive request for a nonexistent resource id 0\n"
            "KELODisk: IsAlive request for a nonexistent resource id 0\n"
            "KELODisk: ResourceControl request for a nonexistent resource id 0\n");
  // A forged record that points to itself is refused without being read.
  alignas(ConnectedDiskResource) unsigned char forged_bytes[sizeof(ConnectedDiskResource)] = {};
  void* forged = forged_bytes;
  std::memcpy(forged_bytes, &forged, sizeof forged);
  EXPECT_EQ(f.Offline(forged), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(f.Arbitrate(forged, nullptr), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(f.Release(forged), ERROR_RESOURCE_NOT_FOUND);
}

class ConnectedDiskLifecycle : public ConnectedDiskTest {};

TEST_F(ConnectedDiskLifecycle, NewResourceOpensAndFailsOnlineWithTheReadError) {
  CreateResource(u"Conn");
  RESID id = Open(u"Conn");
  ASSERT_NE(id, nullptr) << GetLastError();
  EXPECT_TRUE(Calls("KeloClient").empty());  // no disk to look at yet
  EXPECT_EQ(OnlineAndWait(id, conn_), ClusterResourceFailed);
  EXPECT_TRUE(Logged(conn_, u"KELODiskOnlineThread Unable to read the 'Server name' property. Error: 2."));
  EXPECT_TRUE(Calls("KeloClientMountService").empty());
  // Once the properties are there, the same record comes online.
  SetParam(u"Conn", u"Server name", u"SRV");
  SetParam(u"Conn", u"Network disk name", u"DISK1");
  EXPECT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  EXPECT_EQ(Calls("KeloClientMountService"), std::vector<std::string>{"KeloClientMountService SRV DISK1 NULL 1"});
}

TEST_F(ConnectedDiskLifecycle, OpenDisconnectsADiskLeftConnected) {
  struct Case {
    ULONG state;  // 0: not attached
    bool disconnects;
  } cases[] = {{0, false}, {5, false}, {8, false}, {3, true}, {6, true}, {1, true}};
  for (const auto& c : cases) {
    kelo_double::Reset();
    if (c.state) Attach(c.state);
    CreateResource(u"Conn");
    SetParam(u"Conn", u"Server name", u"SRV");
    SetParam(u"Conn", u"Network disk name", u"DISK1");
    RESID id = Open(u"Conn");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(Changes(), c.disconnects ? kDisconnect : std::vector<std::string>{}) << c.state;
    Close(id);
    HRESOURCE r = OpenClusterResource(cluster_, u"Conn");
    DeleteClusterResource(r);
    CloseClusterResource(r);
  }
  // A disconnection that fails is logged; the record is returned all the same.
  kelo_double::Reset();
  Attach(3);
  State().fail["KeloClientDismountService"] = 0xC0000022;
  RESID id = OpenConn();
  EXPECT_NE(id, nullptr);
  EXPECT_TRUE(Logged(conn_, u"KELODiskOpen Error from KELODiskForceOffline \\\\SRV\\DISK1. Error 3221225506"));
}

TEST_F(ConnectedDiskLifecycle, OnlineConnectsChecksEachVolumeAndCountsAnAttachedDiskAsConnected) {
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  Attach(3, "FH");
  kelo_double::State().client_disks.clear();  // not attached yet: Online attaches with F and H
  SetChecker("chkntfs", 1);                   // both volumes dirty: repaired
  EXPECT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  EXPECT_EQ(CheckerCalls(), (std::vector<std::string>{"chkntfs F:", "chkdsk /f F:", "chkntfs H:", "chkdsk /f H:"}));
  EXPECT_TRUE(Logged(conn_, u"KELODiskCheckDisk chkntfs: chkntfs looked at F:"));  // output reaches the log
  EXPECT_TRUE(Attached());

  // Already attached (Arbitrate came first): no second connection, and a failed repair changes nothing.
  ASSERT_EQ(table_->V1Functions.Offline(id), 0u);
  Attach(3, "F");
  SetChecker("chkdsk", 3);
  kelo_double::ClearCalls();
  EXPECT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  EXPECT_EQ(Changes(), std::vector<std::string>{"KeloClientMountService SRV DISK1 NULL 1"});
  EXPECT_EQ(State().client_disks.size(), 1u);
}

TEST_F(ConnectedDiskLifecycle, OnlineFailuresReportTheirEvents) {
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  const std::u16string head =
      u"Failed to bring the following ZHK network disk online:\r\n\r\n    Name:  DISK1\r\n    Server:  SRV\r\n"
      u"    Resource name:  Conn\r\n    Resource type:  ZHK Connected Disk\r\n\r\n";
  struct Case {
    ULONG status;
    DWORD event;
    std::u16string closing;
  } cases[] = {
      {0xC0000259, 0xC0000001,
       u"Authorization check failed at the server. Check the server's list of registered clients."},
      {0x80000011, 0xC0000002, u"Another computer is connected to the network disk."},
      {0xE0000010, 0xC0000003,
       u"An unexpected network failure occurred whilst attempting to connect to the network disk."},
      {0xE001000A, 0xC0000004, u"Error code -536805366:   "},
      {5, 0xC0000004, u"Error code 5:   Access is denied.\r\n"},
  };
  for (const auto& c : cases) {
    State().fail["KeloClientMountService"] = c.status;
    EXPECT_EQ(OnlineAndWait(id, conn_), ClusterResourceFailed);
    std::vector<Event> events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().id, c.event);
    EXPECT_EQ(events.back().text, head + c.closing) << std::hex << c.status;
  }
  EXPECT_EQ(Events().size(), 5u);
  EXPECT_TRUE(Logged(conn_, u"KELODiskOnlineThread Error from KeloClientMountService \\\\SRV\\DISK1. Error 3221226073"));
}

// A computer that died holding the disk keeps it at the server until the server misses its pings:
// Online and Arbitrate ask again every second while another computer is connected, get the disk once
// the server lets go, and count the refusal (with its event) only after 20 seconds.
TEST_F(ConnectedDiskLifecycle, AConnectWaitsForAnotherComputersHoldToEnd) {
  static int sleeps, let_go_after;
  kelocres::g_sleep = [](DWORD ms) {
    EXPECT_EQ(ms, 1000u);
    if (++sleeps == let_go_after) {
      std::lock_guard lock(State().mu);
      State().fail.clear();
    }
  };
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  const auto& f = table_->V1Functions;
  struct Case {
    bool arbitrate;
    int let_go_after;  // sleeps (0: never)
    int tries;
  } cases[] = {{false, 3, 4}, {true, 3, 4}, {false, 0, 21}, {true, 0, 21}};
  for (const auto& c : cases) {
    State().client_disks.clear();
    State().fail["KeloClientMountService"] = 0x80000011;
    sleeps = 0;
    let_go_after = c.let_go_after;
    kelo_double::ClearCalls();
    size_t events = Events().size();
    bool won = c.let_go_after != 0;
    if (c.arbitrate)
      EXPECT_EQ(f.Arbitrate(id, &LostQuorum), won ? 0u : 0x80000011u);
    else
      EXPECT_EQ(OnlineAndWait(id, conn_), won ? ClusterResourceOnline : ClusterResourceFailed);
    EXPECT_EQ(Calls("KeloClientMountService").size(), size_t(c.tries)) << c.arbitrate << " " << c.let_go_after;
    EXPECT_EQ(Attached(), won);
    ASSERT_EQ(Events().size(), events + (won ? 0 : 1));
    if (!won) {
      EXPECT_EQ(Events().back().id, c.arbitrate ? 0xC0000006u : 0xC0000002u);
    }
    State().fail.clear();
    f.Terminate(id);
  }
}

TEST_F(ConnectedDiskLifecycle, OfflineWaitsForAReconnectionInFiveSecondSteps) {
  static std::vector<DWORD>* sleeps;
  static int leave_after;
  std::vector<DWORD> record;
  sleeps = &record;
  kelocres::g_sleep = [](DWORD ms) {
    sleeps->push_back(ms);
    if (int(sleeps->size()) == leave_after) SetDiskState(3);
  };
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  struct Case {
    DWORD timeout;  // 0: no value (30 s)
    int leave_after;  // sleeps after which the disk is connected again (0: never)
    size_t steps;
  } cases[] = {{0, 0, 6}, {12, 0, 3}, {10, 0, 2}, {60, 2, 2}, {0, 1, 1}};
  for (const auto& c : cases) {
    if (c.timeout) SetKeloParameter(u"DismountTimeout", c.timeout);
    leave_after = c.leave_after;
    record.clear();
    Attach(3);
    ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
    SetDiskState(6);
    kelo_double::ClearCalls();
    EXPECT_EQ(table_->V1Functions.Offline(id), 0u);
    EXPECT_EQ(record, std::vector<DWORD>(c.steps, 5000)) << c.timeout << " " << c.leave_after;
    EXPECT_EQ(Changes(), kDisconnect);
    EXPECT_FALSE(Attached());
  }
  // A disk that is gone already counts as disconnected; another failure is the answer.
  Attach(3);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  State().fail["KeloClientDismountService"] = 0xC000009D;
  EXPECT_EQ(table_->V1Functions.Offline(id), 0u);
  State().fail["KeloClientDismountService"] = 0xC0000022;
  EXPECT_EQ(table_->V1Functions.Offline(id), 0xC0000022u);
  EXPECT_TRUE(Logged(conn_, u"KELODiskDoOffline Error from KELODiskForceOffline \\\\SRV\\DISK1. Error 3221225506"));
}

TEST_F(ConnectedDiskLifecycle, TerminateDisconnectsAtOnce) {
  static int sleeps;
  sleeps = 0;
  kelocres::g_sleep = [](DWORD) { ++sleeps; };
  RESID id = OpenConn();
  Attach(3);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  SetDiskState(6);
  kelo_double::ClearCalls();
  table_->V1Functions.Terminate(id);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(Changes(), kDisconnect);
  EXPECT_FALSE(Attached());
  // A disk already gone is no failure.
  table_->V1Functions.Terminate(id);
  EXPECT_FALSE(Logged(conn_, u"KELODiskDoTerminate Error"));
}

// A checker that hangs keeps the resource pending only until it is told to stop: Terminate ends the
// checker and the worker, and no state is reported.
TEST_F(ConnectedDiskLifecycle, TerminateEndsAHungChecker) {
  RESID id = OpenConn();
  Attach(3, "F");
  SetChecker("chkntfs", -1);
  size_t before = Reported(conn_).size();
  ASSERT_EQ(table_->V1Functions.Online(id, nullptr), ERROR_IO_PENDING);
  ASSERT_TRUE(Eventually([&] { return CheckerCalls().size() == 1; }));
  // Meanwhile the properties cannot be set, and the controls and health checks that read them work.
  auto list = StringProperty(u"Comment", u"while pending");
  DWORD returned = 0;
  EXPECT_EQ(table_->V1Functions.ResourceControl(id, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                                DWORD(list.size()), nullptr, 0, &returned),
            ERROR_RESOURCE_ONLINE);
  EXPECT_EQ(table_->V1Functions.ResourceControl(id, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, list.data(),
                                                DWORD(list.size()), nullptr, 0, &returned),
            0u);
  EXPECT_TRUE(table_->V1Functions.LooksAlive(id));
  table_->V1Functions.Terminate(id);
  EXPECT_EQ(LiveWorkers(), 0);
  EXPECT_EQ(Reported(conn_).size(), before);
  EXPECT_TRUE(Logged(conn_, u"KELODiskCheckDisk chkntfs ended: the resource is stopping."));
  EXPECT_FALSE(Attached());
}

TEST_F(ConnectedDiskLifecycle, IsAliveInQuorumModeWantsTheDiskConnected) {
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  const auto& f = table_->V1Functions;
  struct Case {
    ULONG state;  // 0: the query fails
    BOOL looks, is;
  };
  auto check = [&](const char* mode, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      if (c.state)
        SetDiskState(c.state);
      else
        State().fail["KeloClientGetServiceInfo"] = 0xC0000022;
      EXPECT_EQ(f.LooksAlive(id), c.looks) << mode << " " << c.state;
      EXPECT_EQ(f.IsAlive(id), c.is) << mode << " " << c.state;
      State().fail.clear();
    }
  };
  Attach(3);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  check("online", {{3, TRUE, TRUE}, {6, TRUE, TRUE}, {4, TRUE, TRUE}, {5, FALSE, FALSE}, {8, FALSE, FALSE},
                   {0, FALSE, FALSE}});
  ASSERT_EQ(f.Offline(id), 0u);
  // Connected by Arbitrate: quorum mode.
  ASSERT_EQ(f.Arbitrate(id, &LostQuorum), 0u);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  check("quorum", {{3, TRUE, TRUE}, {6, TRUE, FALSE}, {4, TRUE, FALSE}, {5, FALSE, FALSE}, {0, FALSE, FALSE}});
  // Offline leaves quorum mode.
  SetDiskState(3);
  ASSERT_EQ(f.Offline(id), 0u);
  Attach(6);
  kelo_double::State().client_disks.clear();
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  SetDiskState(6);
  EXPECT_TRUE(f.IsAlive(id));
}

// A client driver that stops answering (its kernel host hangs) fails LooksAlive and IsAlive within
// the bound; the held query goes on alone and no second one starts until it has returned.
TEST_F(ConnectedDiskLifecycle, HealthChecksAnswerDeadWithinTheBoundWhenTheDriverHangs) {
  using Clock = std::chrono::steady_clock;
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  Attach(3);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  const auto& f = table_->V1Functions;
  auto* rec = static_cast<ConnectedDiskResource*>(id);
  const DWORD bound = zhk::resources::g_health_query_bound_ms.load();
  ASSERT_EQ(bound, zhk::resources::kHealthQueryBoundMs);
  {
    kelo_double::Hold hold("KeloClientGetServiceInfo");
    auto t0 = Clock::now();
    EXPECT_FALSE(f.LooksAlive(id));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(bound));
    EXPECT_LT(waited, std::chrono::milliseconds(bound + 2000));
    for (int i = 0; i < 3; ++i) {
      t0 = Clock::now();
      EXPECT_FALSE(f.IsAlive(id));
      EXPECT_FALSE(f.LooksAlive(id));
      EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(bound)) << "waited for the held query again";
    }
    EXPECT_EQ(hold.Entered(), 1);
    hold.Release();
    ASSERT_TRUE(Eventually([&] { return !rec->health_query.Running(); }));
  }
  EXPECT_TRUE(f.IsAlive(id));
  EXPECT_TRUE(f.LooksAlive(id));
  // Closed while a query is held: the record goes, the query returns later on its own.
  kelo_double::Hold hold("KeloClientGetServiceInfo");
  zhk::resources::g_health_query_bound_ms = 100;
  EXPECT_FALSE(f.IsAlive(id));
  zhk::resources::g_health_query_bound_ms = bound;
  table_->V1Functions.Terminate(id);
  Close(id);
  hold.Release();
  EXPECT_TRUE(Eventually([&] { return hold.Left() == 1; }));
}

// Terminate and Offline against a client driver that does not answer return after their bound (the
// disk's server admits one client at a time, so no other node writes the disk meanwhile; Offline then
// fails, so that the resource monitor terminates the resource); the disconnect goes on alone and takes
// effect once the driver answers.
TEST_F(ConnectedDiskLifecycle, StopAgainstAHungDriverReturnsAfterItsBound) {
  using Clock = std::chrono::steady_clock;
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  auto* rec = static_cast<ConnectedDiskResource*>(id);
  const DWORD bound = zhk::resources::g_terminate_bound_ms.exchange(200);
  for (bool by_offline : {false, true}) {
    SCOPED_TRACE(by_offline ? "Offline" : "Terminate");
    Attach(3);
    ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
    kelo_double::Hold hold("KeloClientDismountService");
    const auto t0 = Clock::now();
    if (by_offline) {
      EXPECT_EQ(table_->V1Functions.Offline(id), DWORD(ERROR_TIMEOUT));
    } else {
      table_->V1Functions.Terminate(id);
      EXPECT_EQ(rec->state.load(), DWORD(ClusterResourceOffline));
    }
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(Logged(conn_, by_offline ? u"KELODiskDoOffline The KELO client driver does not answer for"
                                         : u"KELODiskDoTerminate The KELO client driver does not answer for"));
    EXPECT_EQ(hold.Entered(), 1);
    EXPECT_EQ(hold.Left(), 0);
    EXPECT_TRUE(Attached()) << "still connected while the driver does not answer";
    hold.Release();
    ASSERT_TRUE(Eventually([&] { return !rec->terminate_call.Running(); }));
    EXPECT_FALSE(Attached());
  }
  zhk::resources::g_terminate_bound_ms = bound;
  Close(id);
}

// Terminate while the online worker's connect is inside a client driver that does not answer returns
// after its bound, and so does Close, which frees nothing the worker still uses; a second Online
// meanwhile fails at once. A connect the driver carries out later is disconnected again by the worker.
TEST_F(ConnectedDiskLifecycle, TerminateAndCloseWhileTheConnectIsInAHungDriver) {
  using Clock = std::chrono::steady_clock;
  RESID id = OpenConn();
  ASSERT_NE(id, nullptr);
  const auto& f = table_->V1Functions;
  const DWORD bound = zhk::resources::g_terminate_bound_ms.exchange(200);
  auto hold = std::make_unique<kelo_double::Hold>("KeloClientMountService");
  ASSERT_EQ(f.Online(id, nullptr), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Eventually([&] { return hold->Entered() == 1; }));
  auto t0 = Clock::now();
  f.Terminate(id);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(Logged(conn_, u"KELODiskDoTerminate The KELO client driver does not answer the connect of \\\\SRV\\DISK1"));
  EXPECT_EQ(static_cast<ConnectedDiskResource*>(id)->state.load(), DWORD(ClusterResourceOffline));
  EXPECT_EQ(f.Online(id, nullptr), DWORD(ERROR_BUSY));
  const int freed = RecordsFreed();
  t0 = Clock::now();
  Close(id, false);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(RecordsFreed(), freed) << "freed while its worker is in the driver";
  hold->Release();
  hold.reset();
  EXPECT_TRUE(Eventually([&] { return RecordsFreed() == freed + 1 && zhk::resources::LiveWorkers() == 0; }));
  EXPECT_TRUE(Logged(conn_, u"KELODiskOnlineThread \\\\SRV\\DISK1 connected after Offline or Terminate returned; disconnected it again. Status 0"));
  EXPECT_FALSE(Attached());
  EXPECT_EQ(Changes(), (std::vector<std::string>{"KeloClientMountService SRV DISK1 NULL 1", kDisconnect[0], kDisconnect[1]}));
  zhk::resources::g_terminate_bound_ms = bound;
}

TEST_F(ConnectedDiskLifecycle, TheQuorumResourceComesOnlineInQuorumMode) {
  RESID id = OpenConn();
  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), quorum = nullptr;
  ASSERT_EQ(ClusterRegCreateKey(root, u"Quorum", 0, KEY_ALL_ACCESS, nullptr, &quorum, nullptr), 0);
  std::u16string name = u"Conn";
  ASSERT_EQ(ClusterRegSetValue(quorum, u"Resource", REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), 10), 0u);
  ClusterRegCloseKey(quorum);
  ClusterRegCloseKey(root);
  Attach(3);
  ASSERT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  SetDiskState(6);
  EXPECT_TRUE(table_->V1Functions.LooksAlive(id));
  EXPECT_FALSE(table_->V1Functions.IsAlive(id));
}

TEST_F(ConnectedDiskLifecycle, ArbitrateConnectsAndReleaseDisconnects) {
  RESID id = OpenConn();
  const auto& f = table_->V1Functions;
  auto lost = &LostQuorum;
  // Connected: arbitration won, and Release gives the disk up although the resource never came online.
  Attach(3);
  State().client_disks.clear();
  EXPECT_EQ(f.Arbitrate(id, lost), 0u);
  EXPECT_TRUE(Attached());
  kelo_double::ClearCalls();
  EXPECT_EQ(f.Release(id), 0u);
  EXPECT_EQ(Changes(), kDisconnect);
  EXPECT_FALSE(Attached());
  EXPECT_EQ(f.Release(id), 0u);  // nothing held: nothing to do
  EXPECT_TRUE(Changes() == kDisconnect);

  // Attached already: won only when connected; else 21, reported, and the disk let go.
  struct Case {
    ULONG state;
    ULONG fail;  // of the mount
    DWORD result, event;
  } cases[] = {{3, 0, 0, 0},
               {6, 0, ERROR_NOT_READY, 0xC0000008},
               {0, 0xC0000259, 0xC0000259, 0xC0000005},
               {0, 0x80000011, 0x80000011, 0xC0000006},
               {0, 0xE0000010, 0xE0000010, 0xC0000007}};
  for (const auto& c : cases) {
    State().client_disks.clear();
    if (c.state) Attach(c.state);
    if (c.fail) State().fail["KeloClientMountService"] = c.fail;
    size_t events = Events().size();
    EXPECT_EQ(f.Arbitrate(id, lost), c.result) << c.state << " " << std::hex << c.fail;
    State().fail.clear();
    if (c.event) {
      ASSERT_EQ(Events().size(), events + 1);
      EXPECT_EQ(Events().back().id, c.event);
      EXPECT_FALSE(Attached());
    } else {
      EXPECT_EQ(Events().size(), events);
      EXPECT_TRUE(Attached());
    }
  }
  std::u16string text = Events()[0].text;
  EXPECT_EQ(text.substr(0, 69), u"Failed to gain ownership of the quorum resource during arbitration.\r\n");
  EXPECT_NE(text.find(u"The quorum resource is an ZHK network disk:\r\n\r\n    Name:  DISK1\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"Error code 21:   The device is not ready."), std::u16string::npos) << zhk::ToUtf8(text);
}

TEST_F(ConnectedDiskLifecycle, DebugLevelFiltersTheClusterLog) {
  struct Case {
    DWORD level;  // 0xFFFFFFFF: no value
    bool errors, traces;
  } cases[] = {{0xFFFFFFFF, true, false}, {0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
  for (const auto& c : cases) {
    if (c.level != 0xFFFFFFFF) SetKeloParameter(u"NetdiskClientResourceDebugLevel", c.level);
    ASSERT_EQ(Startup(u"ZHK Connected Disk", 0x100, 0x100, nullptr, nullptr, &table_), 0u);
    std::u16string name = u"R" + zhk::FromUtf8(std::to_string(c.level));
    CreateResource(name);
    RESID id = Open(name);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(OnlineAndWait(id, HandleOf(name)), ClusterResourceFailed);
    EXPECT_EQ(Logged(HandleOf(name), u"KELODiskOnlineThread Error 2 bringing resource online."), c.errors) << c.level;
    EXPECT_EQ(Logged(HandleOf(name), u"KELODiskOpen called"), c.traces) << c.level;
  }
}

// The real checkers on a FAT volume of the node: a dirty volume comes online repaired.
TEST_F(ConnectedDiskLifecycle, OnlineRepairsADirtyVolumeWithTheRealCheckers) {
  if (zhk::win32::FindSystemTool("mkfs.fat").empty()) GTEST_SKIP() << "dosfstools is not installed";
  UseRealCheckers();
  ASSERT_TRUE(Define(u"F:", PartitionPath(0, 1)));
  MakeFat(u"F:", "DIRTY", true);
  RESID id = OpenConn();
  Attach(3, "F", 0);
  State().client_disks.clear();
  EXPECT_EQ(OnlineAndWait(id, conn_), ClusterResourceOnline);
  EXPECT_TRUE(Logged(conn_, u"KELODiskCheckDisk chkntfs: F: is dirty."));
  EXPECT_TRUE(Logged(conn_, u"KELODiskCheckDisk chkdsk: chkdsk repaired the file system on F:"));
  zhk::win32::Volume volume;
  unsigned char sector[512];
  ASSERT_EQ(volume.Open(u"F:", false), 0u);
  ASSERT_EQ(volume.Read(0, sector, 512), 0u);
  EXPECT_EQ(sector[0x25] & 1, 0);
}

}  // namespace
}  // namespace kelocres_test
