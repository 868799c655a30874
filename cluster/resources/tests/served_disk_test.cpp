// KeloSRes in process: Startup, Open and standby, Online (cluster name, client list, serving),
// Offline and Terminate, LooksAlive's change wait, IsAlive's export flags, health checks bounded against
// a driver that hangs, Close, and the refusals of identifiers that name no record.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/strings.h"
#include "resources/tests/served_disk_fixture.h"
#include "win32/errors.h"

namespace kelosres_test {
namespace {

using kelo_double::Calls;
using kelo_double::State;
using namespace kelosres;

// Whether the driver serves the service "Disk1".
bool Serving() {
  std::lock_guard l(State().mu);
  auto it = State().services.find("DISK1");
  return it != State().services.end() && it->second.serving;
}

TEST(KeloSResStartup, VersionsTypesAndTable) {
  CLRES_FUNCTION_TABLE* table = nullptr;
  struct Case {
    const char16_t* type;
    DWORD min, max, result;
  } cases[] = {
      {u"ZHK Served Disk", 0x100, 0x100, 0},
      {u"zhk served disk", 0x100, 0x100, 0},
      {u"ZHK Served Disk", 0x0FF, 0x200, 0},
      {u"ZHK Served Disk", 0x101, 0x200, ERROR_REVISION_MISMATCH},
      {u"ZHK Served Disk", 0x000, 0x0FF, ERROR_REVISION_MISMATCH},
      {u"ZHK Connected Disk", 0x100, 0x100, ERROR_MOD_NOT_FOUND},
      {nullptr, 0x100, 0x100, ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    table = nullptr;
    EXPECT_EQ(Startup(c.type, c.min, c.max, nullptr, nullptr, &table), c.result) << (c.type ? zhk::ToUtf8(c.type) : "null");
    EXPECT_EQ(table != nullptr, c.result == 0);
  }
  ASSERT_EQ(Startup(u"ZHK Served Disk", 0x100, 0x100, nullptr, nullptr, &table), 0u);
  EXPECT_EQ(table->TableSize, sizeof(CLRES_FUNCTION_TABLE));
  EXPECT_EQ(table->Version, CLRES_VERSION_V1_00);
  const CLRES_V1_FUNCTIONS& f = table->V1Functions;
  EXPECT_TRUE(f.Open && f.Close && f.Online && f.Offline && f.Terminate && f.LooksAlive && f.IsAlive &&
              f.ResourceControl && f.ResourceTypeControl);
  EXPECT_EQ(f.Arbitrate, nullptr);  // never the quorum
  EXPECT_EQ(f.Release, nullptr);
}

TEST(KeloSResStatus, MapKeloStatusRows) {
  const std::pair<ULONG, DWORD> rows[] = {
      {0, 0},           {0x80000011, 21},   {0xC0000001, 1},    {0xC0000002, 120},  {0xC000000D, 87},
      {0xE0010009, 87}, {0xE001000B, 87},   {0xC0000038, 170},  {0xE0010001, 170},  {0xE001000F, 170},
      {0xC000009A, 1450}, {0xC000009D, 1167}, {0xC00000C0, 1200}, {0xC0000259, 1395}, {0xE0010002, 1314},
      {0xE0010003, 85}, {0xE0010004, 1060}, {0xE0010010, 1060}, {0xE0010005, 4319}, {0xE0010006, 20},
      {0xE0010007, 15}, {0xE0010008, 1210}, {0xE001000A, 1213}, {0xE001000C, 5},    {0xE001000D, 1004},
      {0xE001000E, 1056}, {0xE0010011, 1078}, {0xE0010012, 122}, {0xE0010013, 0xE0010013}, {0xC0000022, 0xC0000022},
      {1234, 1234},
  };
  for (auto [status, result] : rows) EXPECT_EQ(MapKeloStatus(status), result) << std::hex << status;
}

TEST(KeloSResStatus, DiskIdForms) {
  struct Case {
    const char16_t* id;
    bool valid;
    WCHAR letter;
  } cases[] = {{nullptr, true, 0},   {u"F", true, u'F'},    {u"f:", true, u'f'}, {u"F:\\", false, 0},
               {u"FG", false, 0},    {u"", false, 0},       {u"1", false, 0},    {u":", false, 0},
               {u"F::", false, 0},   {u"\u00C9", false, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDiskID(c.id), c.valid) << (c.id ? zhk::ToUtf8(c.id) : "null");
    EXPECT_EQ(DiskIDToLetter(c.id), c.letter);
  }
}

// Every entry point refuses an identifier that names no record: a null one with a line on standard
// output, a forged one with a line in the cluster log.
TEST(KeloSResStatus, IdentifiersOfNoRecord) {
  CLRES_FUNCTION_TABLE* table = nullptr;
  ASSERT_EQ(Startup(u"ZHK Served Disk", 0x100, 0x100, nullptr, nullptr, &table), 0u);
  const CLRES_V1_FUNCTIONS& f = table->V1Functions;
  alignas(ServedDiskResource) unsigned char forged_bytes[sizeof(ServedDiskResource)] = {};
  void* forged = forged_bytes;
  std::memcpy(forged_bytes, &forged, sizeof forged);  // a "record" that points to itself
  for (RESID id : {RESID(nullptr), RESID(forged)}) {
    testing::internal::CaptureStdout();
    f.Close(id);
    f.Terminate(id);
    EXPECT_EQ(f.Online(id, nullptr), ERROR_RESOURCE_NOT_FOUND);
    EXPECT_EQ(f.Offline(id), ERROR_RESOURCE_NOT_FOUND);
    EXPECT_EQ(f.LooksAlive(id), FALSE);
    EXPECT_EQ(f.IsAlive(id), FALSE);
    DWORD returned = 7;
    EXPECT_EQ(f.ResourceControl(id, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0, &returned),
              ERROR_RESOURCE_NOT_FOUND);
    std::string out = testing::internal::GetCapturedStdout();
    if (!id) {
      EXPECT_EQ(out,
                "KELOSrvc: Close request for a nonexistent resource id 0\n"
                "KELOSrvc: Terminate request for a nonexistent resource id 0\n"
                "KELOSrvc: Online request for a nonexistent resource id 0.\n"
                "KELOSrvc: Offline request for a nonexistent resource id 0\n"
                "KELOSrvc: LooksAlive request for a nonexistent resource id 0\n"
                "KELOSrvc: IsAlive request for a nonexistent resource id 0\n"
                "KELOSrvc: ResourceControl request for a nonexistent resource id 0\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

class ServedDiskLifecycle : public ServedDiskTest {};

TEST_F(ServedDiskLifecycle, OpenEntersStandbyAndSetsTheClusterName) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  RESOURCE_HANDLE h = HandleOf(u"Disk1");
  EXPECT_EQ(Calls("KeloSetClusterName"), std::vector<std::string>{"KeloSetClusterName ZCLUS"});
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{"KeloStartService F 0 Disk1 0 2"});
  EXPECT_TRUE(Logged(h, u"Open request, resource count = 0.\n"));
  EXPECT_TRUE(Logged(h, u"Setting KELO cluster name to Wolfpack name = \"ZCLUS\".\n"));
  EXPECT_TRUE(Logged(h, u"Resource Disk1 entering standby on disk F.\n"));

  // A second resource finds the name set; one without a DiskID enters no standby.
  CreateServed(u"Disk2", nullptr);
  kelo_double::ClearCalls();
  ASSERT_NE(Open(u"Disk2"), nullptr);
  EXPECT_TRUE(Logged(HandleOf(u"Disk2"), u"KELO cluster name matches Wolfpack name.\n"));
  EXPECT_TRUE(Logged(HandleOf(u"Disk2"), u"Open request, resource count = 1.\n"));
  EXPECT_EQ(Calls("KeloSetClusterName"), std::vector<std::string>{});
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{});
}

TEST_F(ServedDiskLifecycle, OpenRefusesBadDiskIdsAndKeepsTheQuorumDiskOffStandby) {
  for (const char16_t* bad : {u"F:\\", u"FG"}) {
    std::u16string name = std::u16string(u"Bad") + bad[1];
    CreateServed(name, bad);
    SetLastError(0);
    EXPECT_EQ(Open(name), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Logged(HandleOf(name), u"readProperties: Invalid drive letter: '" + std::u16string(bad) +
                                           u"'. Error: 87.\n"));
  }
  CreateServed(u"Colon", u"F:");
  EXPECT_NE(Open(u"Colon"), nullptr);
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{"KeloStartService F 0 Colon 0 2"});

  SetQuorum(0x51A1);  // disk 1, G:
  CreateServed(u"OnQuorum", u"G");
  kelo_double::ClearCalls();
  RESID id = Open(u"OnQuorum");
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(Logged(HandleOf(u"OnQuorum"), u"Resource failed to enter standby as disk G is quorum.\n"));
  EXPECT_TRUE(Logged(HandleOf(u"OnQuorum"), u"Unable to bring service to standby. Error: 170.\n"));
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{});
  // Nor is it served.
  EXPECT_EQ(OnlineAndWait(id, HandleOf(u"OnQuorum")), ClusterResourceFailed);
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{});
}

TEST_F(ServedDiskLifecycle, OnlineServesAndOfflineReturnsToStandby) {
  CreateServed(u"Disk1", u"F:");
  SetClientList(u"nodeb");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  RESOURCE_HANDLE h = HandleOf(u"Disk1");
  kelo_double::ClearCalls();
  ASSERT_EQ(OnlineAndWait(id, h), ClusterResourceOnline);
  EXPECT_EQ(Calls("KeloStartService"), std::vector<std::string>{"KeloStartService F 0 Disk1 0 1"});
  EXPECT_EQ(Calls("KeloEnableClientNode"), std::vector<std::string>{"KeloEnableClientNode nodeb"});
  EXPECT_TRUE(Logged(h, u"ServiceName = Disk1, DiskID = F:.\n"));
  EXPECT_TRUE(Logged(h, u"Online thread completing succesfully.\n"));
  EXPECT_TRUE(table_->V1Functions.IsAlive(id));

  kelo_double::ClearCalls();
  EXPECT_EQ(table_->V1Functions.Offline(id), 0u);
  EXPECT_EQ(Calls("KeloStopService"), std::vector<std::string>{"KeloStopService 0 Disk1 3"});
  EXPECT_FALSE(table_->V1Functions.IsAlive(id));  // on standby: not served
  EXPECT_TRUE(Logged(h, u"Incorrect export flags = 47H for Disk No. 0.\n"));

  // A service that is gone fails Offline with its mapped status and releases the change waits.
  State().fail["KeloStopService"] = 0xE0010004;
  kelo_double::ClearCalls();
  EXPECT_EQ(table_->V1Functions.Offline(id), 1060u);
  EXPECT_EQ(Calls("KeloCompleteChangeNotification").size(), 1u);
  EXPECT_TRUE(Logged(h, u"Failed to take KELO resource offline. Status 3758161924.\n"));
}

TEST_F(ServedDiskLifecycle, OnlineFailuresReportFailed) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  RESOURCE_HANDLE h = HandleOf(u"Disk1");
  State().fail["KeloStartService"] = 0xC0000038;
  EXPECT_EQ(OnlineAndWait(id, h), ClusterResourceFailed);
  EXPECT_TRUE(Logged(h, u"Failed to bring KELO resource online. Status 3221225528.\n"));
  State().fail.clear();
  // DiskID is required online.
  HKEY params = nullptr;
  ASSERT_EQ(ClusterRegOpenKey(open_[id].second, u"Parameters", KEY_ALL_ACCESS, &params), 0);
  ASSERT_EQ(ClusterRegDeleteValue(params, u"DiskID"), 0);
  ClusterRegCloseKey(params);
  EXPECT_EQ(OnlineAndWait(id, h), ClusterResourceFailed);
  EXPECT_TRUE(Logged(h, u"Unable to read the 'DiskID' property. Error: 2.\n"));
}

// The disk that a resource monitor served when it ended without stopping it (its process killed) is
// still served by the node's server. The next monitor's Open finds the resource's service serving,
// stops it back to standby (the resource is offline until the cluster brings it online: a group that
// went elsewhere meanwhile must not be served here too), and Online then serves it again instead of
// failing on a disk "already being served".
TEST_F(ServedDiskLifecycle, OpenStopsTheServiceAnEndedMonitorLeftServing) {
  CreateServed(u"Disk1", u"F");
  State().services["DISK1"] = kelo_double::Service{'F', true};
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  RESOURCE_HANDLE h = HandleOf(u"Disk1");
  EXPECT_EQ(Calls("KeloStopService"), std::vector<std::string>{"KeloStopService 0 Disk1 3"});
  EXPECT_TRUE(Logged(h, u"Service Disk1 is still served from an earlier resource monitor; it goes back to standby.\n"));
  EXPECT_FALSE(table_->V1Functions.IsAlive(id)) << "on standby after Open";
  ASSERT_EQ(OnlineAndWait(id, h), ClusterResourceOnline);
  EXPECT_TRUE(table_->V1Functions.IsAlive(id));

  // A service on standby is left alone.
  CreateServed(u"Disk2", u"G");
  State().services["DISK2@G"] = kelo_double::Service{'G', false};
  kelo_double::ClearCalls();
  ASSERT_NE(Open(u"Disk2"), nullptr);
  EXPECT_EQ(Calls("KeloStopService"), std::vector<std::string>{});
}

struct ClientCase {
  const char* what;
  const char16_t* list;                   // null: no value
  std::vector<std::u16string> enabled;    // the driver's before
  LONG state;
  std::vector<std::string> changes;       // enable and disable calls
  std::vector<std::u16string> after;
};

TEST_F(ServedDiskLifecycle, ClientListCases) {
  const std::u16string sixteen = u"ABCDEFGHIJKLMNOP";
  const ClientCase cases[] = {
      {"names are enabled", u" nodeb\tnodec ", {}, ClusterResourceOnline,
       {"KeloEnableClientNode nodeb", "KeloEnableClientNode nodec"}, {u"NODEB", u"NODEC"}},
      {"case differs: the same computer", u"nodeb", {u"NODEB"}, ClusterResourceOnline, {}, {u"NODEB"}},
      {"unlisted ones are disabled", u"NODEB", {u"NODEB", u"NODEC"}, ClusterResourceOnline,
       {"KeloDisableClientNode NODEC"}, {u"NODEB"}},
      {"a 16-character entry of the driver", u"", {sixteen}, ClusterResourceOnline,
       {"KeloDisableClientNode ABCDEFGHIJKLMNOP"}, {}},
      {"an empty list disables every client", u"", {u"NODEB", u"NODEC"}, ClusterResourceOnline,
       {"KeloDisableClientNode NODEB", "KeloDisableClientNode NODEC"}, {}},
      {"no list leaves the driver's alone", nullptr, {u"NODEB"}, ClusterResourceOnline, {}, {u"NODEB"}},
      {"a listed name of 16 characters", u"nodeb ABCDEFGHIJKLMNOP", {u"NODEC"}, ClusterResourceFailed, {}, {u"NODEC"}},
  };
  CreateServed(u"Disk1", u"F");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetClientList(c.list);
    State().clients = c.enabled;
    RESID id = Open(u"Disk1");
    ASSERT_NE(id, nullptr);
    kelo_double::ClearCalls();
    EXPECT_EQ(OnlineAndWait(id, HandleOf(u"Disk1")), c.state);
    std::vector<std::string> changes = Calls("KeloEnableClientNode");
    for (auto& d : Calls("KeloDisableClientNode")) changes.push_back(d);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(State().clients, c.after);
    if (c.state == ClusterResourceFailed) {
      EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Failed to check client name lists. Error: 122.\n"));
    } else {
      EXPECT_EQ(table_->V1Functions.Offline(id), 0u);
    }
    Close(id);
    ++n;
  }
  EXPECT_EQ(n, 7);
}

TEST_F(ServedDiskLifecycle, LooksAliveAnswersFromItsCacheUntilTheDriverChanges) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(OnlineAndWait(id, HandleOf(u"Disk1")), ClusterResourceOnline);
  kelo_double::ClearCalls();
  EXPECT_TRUE(table_->V1Functions.LooksAlive(id));
  EXPECT_EQ(Calls("KeloGetServiceStatus").size(), 1u);
  ASSERT_TRUE(Eventually([] { std::lock_guard l(State().mu); return State().waiting == 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table_->V1Functions.LooksAlive(id));
  EXPECT_EQ(Calls("KeloGetServiceStatus").size(), 1u);  // the wait is pending: no query

  // The driver reports a change: the next LooksAlive asks once more, and sees the disk not served.
  {
    std::lock_guard l(State().mu);
    State().services["DISK1"].flags_override = 0x47;
  }
  kelo_double::Change();
  ASSERT_TRUE(Eventually([&] { return !static_cast<ServedDiskResource*>(id)->change_pending; }));
  EXPECT_FALSE(table_->V1Functions.LooksAlive(id));
  EXPECT_EQ(Calls("KeloGetServiceStatus").size(), 2u);
  EXPECT_FALSE(table_->V1Functions.LooksAlive(id));
  EXPECT_EQ(Calls("KeloGetServiceStatus").size(), 2u);
}

TEST_F(ServedDiskLifecycle, IsAliveTestsEveryExportFlag) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(OnlineAndWait(id, HandleOf(u"Disk1")), ClusterResourceOnline);
  const std::pair<ULONG, BOOL> rows[] = {{0x4F, TRUE}, {0x7F, TRUE},  {0x4E, FALSE}, {0x4D, FALSE},
                                         {0x4B, FALSE}, {0x47, FALSE}, {0x0F, FALSE}, {0xFF, TRUE}};
  for (auto [flags, alive] : rows) {
    {
      std::lock_guard l(State().mu);
      State().services["DISK1"].flags_override = flags;
    }
    EXPECT_EQ(table_->V1Functions.IsAlive(id), alive) << std::hex << flags;
  }
  EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Incorrect export flags = 4BH for Disk No. 0.\n"));
  State().fail["KeloGetServiceStatus"] = 0xE0010005;
  EXPECT_FALSE(table_->V1Functions.IsAlive(id));
  EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Unable to get disk status by name \"Disk1\". Status: 3758161925.\n"));
  EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Unable to check disk service by name, forcing isAlive to FALSE.\n"));
}

// A driver that stops answering (its kernel host hangs) fails the health checks within the bound:
// the held query goes on alone, and until it returns every check answers not alive at once without
// asking again; once it has returned the checks ask the driver again. Close does not wait for it.
TEST_F(ServedDiskLifecycle, HealthChecksAnswerNotAliveWithinTheBoundWhenTheDriverHangs) {
  using Clock = std::chrono::steady_clock;
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(OnlineAndWait(id, HandleOf(u"Disk1")), ClusterResourceOnline);
  auto* rec = static_cast<ServedDiskResource*>(id);
  const DWORD bound = zhk::resources::g_health_query_bound_ms.load();
  ASSERT_EQ(bound, zhk::resources::kHealthQueryBoundMs);
  {
    kelo_double::Hold hold("KeloGetServiceStatus");
    auto t0 = Clock::now();
    EXPECT_FALSE(table_->V1Functions.IsAlive(id));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(bound));
    EXPECT_LT(waited, std::chrono::milliseconds(bound + 2000));
    EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Unable to get disk status by name \"Disk1\". Status: 1460.\n"));
    EXPECT_TRUE(Logged(HandleOf(u"Disk1"), u"Unable to check disk service by name, forcing isAlive to FALSE.\n"));
    // Still held at the next polls: not alive at once, and no second query.
    for (int i = 0; i < 3; ++i) {
      t0 = Clock::now();
      EXPECT_FALSE(table_->V1Functions.IsAlive(id));
      EXPECT_FALSE(table_->V1Functions.LooksAlive(id));
      EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(bound)) << "waited for the held query again";
    }
    EXPECT_EQ(hold.Entered(), 1);
    EXPECT_FALSE(rec->change_pending);
    hold.Release();
    ASSERT_TRUE(Eventually([&] { return !rec->health_query.Running(); }));
  }
  // The driver answers again.
  EXPECT_TRUE(table_->V1Functions.IsAlive(id));
  EXPECT_TRUE(table_->V1Functions.LooksAlive(id));

  // Closed while a query is held: the record goes, the query returns later on its own.
  kelo_double::Hold hold("KeloGetServiceStatus");
  zhk::resources::g_health_query_bound_ms = 100;
  EXPECT_FALSE(table_->V1Functions.IsAlive(id));
  zhk::resources::g_health_query_bound_ms = bound;
  kelo_double::Change();  // ends LooksAlive's change wait
  EXPECT_EQ(table_->V1Functions.Offline(id), 0u);
  Close(id);
  EXPECT_EQ(hold.Entered(), 1);
  hold.Release();
  EXPECT_TRUE(Eventually([&] { return hold.Left() == 1; }));
}

// Offline and Terminate while the online worker is held inside the driver end once the driver
// answers, whichever of them reaches the record first.
TEST_F(ServedDiskLifecycle, OfflineAndTerminateWhileOnlineIsHeld) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "Terminate" : "Offline");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    State().on_call = [&, released](const std::string& line) mutable {
      if (line == "KeloStartService F 0 Disk1 0 1" && first) {
        first = false;
        entered.set_value();
        released.wait();
      }
    };
    ASSERT_EQ(table_->V1Functions.Online(id, nullptr), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto stop = std::async(std::launch::async, [&] {
      if (terminate)
        table_->V1Functions.Terminate(id);
      else
        table_->V1Functions.Offline(id);
    });
    std::this_thread::yield();
    release.set_value();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    State().on_call = nullptr;
    EXPECT_EQ(static_cast<ServedDiskResource*>(id)->state.load(), DWORD(ClusterResourceOffline));
    EXPECT_FALSE(table_->V1Functions.IsAlive(id));
  }
}

// Terminate and Offline against a driver that does not answer its stop return after their bound only
// once the node's kernel host cannot serve the disk: its lease lapsed, or its lease watchdog answered
// nothing for longer than a lease (Offline then fails, so that the resource monitor terminates the
// resource). While the host answers that it holds the lease, they wait for the driver, as before.
TEST_F(ServedDiskLifecycle, StopAgainstAHungDriverReturnsOnceTheHostCannotServe) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  auto* rec = static_cast<ServedDiskResource*>(id);
  CheckStopAgainstAHungDriver({
      [&] { ASSERT_EQ(OnlineAndWait(id, HandleOf(u"Disk1")), ClusterResourceOnline); },
      id,
      HandleOf(u"Disk1"),
      "KeloStopService",
      u"the KELO driver does not answer; the node's cluster lease has lapsed, so its kernel host serves nothing.",
      u"the KELO driver does not answer, nor does the node's cluster lease watchdog; its fence time has passed, so its kernel host serves nothing.",
      [rec] { return rec->state.load() == DWORD(ClusterResourceOffline); },
      [rec] { return !rec->terminate_call.Running() && !rec->lease_probe.Running(); },
      Serving,
  });
}

// Terminate (or Offline, which then fails) while the online worker's start is inside a driver that
// does not answer: it returns once the host cannot serve, and so does Close, freeing nothing the
// worker still uses. A start the host carries out later is stopped again by the worker (the disk goes
// back to standby); a second Online meanwhile fails at once; once the worker has returned the resource
// comes online again.
TEST_F(ServedDiskLifecycle, StopAndCloseWhileOnlineIsInAHungDriver) {
  using Clock = std::chrono::steady_clock;
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  const RESOURCE_HANDLE handle = HandleOf(u"Disk1");
  constexpr DWORD kBound = 200, kSilence = 600;
  resources_test::PlayedLease lease(kBound, kSilence, 0);
  const auto& f = table_->V1Functions;
  struct Case {
    const char* what;
    bool by_offline, close;
  } cases[] = {{"Terminate, then Online", false, false}, {"Offline, then Online", true, false},
               {"Terminate, then Close", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool close = c.close;
    auto hold = std::make_unique<kelo_double::Hold>("KeloStartService F 0 Disk1 0 1");
    const size_t reported_before = Reported(handle).size();
    ASSERT_EQ(f.Online(id, nullptr), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(Eventually([&] { return hold->Entered() == 1; }));
    auto t0 = Clock::now();
    if (c.by_offline) {
      EXPECT_EQ(f.Offline(id), DWORD(ERROR_TIMEOUT));
    } else {
      f.Terminate(id);
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(Logged(handle, c.by_offline ? u"Offline: the KELO driver does not answer; the node's cluster lease has lapsed, so its kernel host serves nothing. Offline fails.\n"
                                            : u"Terminate: the KELO driver does not answer; the node's cluster lease has lapsed, so its kernel host serves nothing. Terminate returns.\n"));
    const int freed = RecordsFreed();
    if (close) {
      t0 = Clock::now();
      Close(id, false);
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
      EXPECT_TRUE(Logged(handle, u"Close: the KELO driver does not answer; the resource's record goes once it has returned.\n"));
      EXPECT_EQ(RecordsFreed(), freed) << "freed while its worker is in the driver";
    } else {
      auto* rec = static_cast<ServedDiskResource*>(id);
      EXPECT_EQ(rec->state.load(), DWORD(ClusterResourceOffline));
      EXPECT_EQ(f.Online(id, nullptr), DWORD(ERROR_BUSY));
    }
    const auto undone = [&] {
      auto lines = LogLines(handle);
      return std::count(lines.begin(), lines.end(),
                        u"Online: the KELO driver started the service after Offline or Terminate returned; stopped it again. Status 0.\n");
    };
    const auto undone_before = undone();
    hold->Release();
    hold.reset();
    EXPECT_TRUE(Eventually([&] { return undone() == undone_before + 1 && !Serving(); }));
    if (close) {
      EXPECT_TRUE(Eventually([&] { return RecordsFreed() == freed + 1 && LiveWorkers() == 0; }));
    } else {
      auto reported = Reported(handle);
      EXPECT_EQ(std::count(reported.begin() + reported_before, reported.end(), ClusterResourceOnline), 0)
          << "the undone start was reported";
      lease.Set(1);
      f.Terminate(id);  // holding the lease: waits for the worker, however slow it is to end
      ASSERT_EQ(OnlineAndWait(id, handle), ClusterResourceOnline);
      EXPECT_TRUE(Serving());
      ASSERT_EQ(f.Offline(id), 0u);
      lease.Set(0);
    }
  }
}

// Close ends every worker, a pending change wait included, and frees the record.
TEST_F(ServedDiskLifecycle, CloseEndsEveryWorker) {
  CreateServed(u"Disk1", u"F");
  RESID id = Open(u"Disk1");
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(OnlineAndWait(id, HandleOf(u"Disk1")), ClusterResourceOnline);
  EXPECT_TRUE(table_->V1Functions.LooksAlive(id));
  ASSERT_TRUE(Eventually([] { std::lock_guard l(State().mu); return State().waiting == 1; }));
  EXPECT_EQ(LiveWorkers(), 3);  // online (ended, not yet waited for), change wait, listen
  Close(id);
  EXPECT_EQ(LiveWorkers(), 0);
  std::lock_guard l(State().mu);
  EXPECT_EQ(State().waiting, 0);
}

}  // namespace
}  // namespace kelosres_test
