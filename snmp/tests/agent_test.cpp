// SnmpExtensionQuery against the access libraries' double: what GET answers for instances and for
// every kind of name that is not one, the whole GETNEXT walk, SET, the error index, the end-of-view
// answer, the event, the cache's ten-second life, and the tables' rules (left-out pools, clamped
// counters, connected-disk states, missing driver services, blanks, dates).
#include <algorithm>
#include <functional>

#include "agent_fixture.h"
#include "base/filetime.h"
#include "kelo_api.h"
#include "snmp/mib.h"
#include "win32/wait.h"

namespace zhk::snmp {

LONGLONG FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  std::int64_t t = 0;
  EXPECT_TRUE(SystemTimeToTime(st, &t));
  return t;
}

void FillNode() {
  using namespace snmp_double;
  Model& m = State();
  Pool p1 = MakePool(u"Pool1", 1000, FileTimeOf(2024, 3, 1, 0, 0, 0), FileTimeOf(2024, 3, 2, 13, 14, 15));
  p1.disks = {MakeDisk(u"Pool1", u"Disk1", 0, u"S:", FileTimeOf(2024, 3, 1, 1, 0, 0)),
              MakeDisk(u"Pool1", u"Snap1", 1, u"", FileTimeOf(2024, 3, 1, 2, 0, 0)),
              MakeDisk(u"Pool1", u"Disk2", 0, u"", FileTimeOf(2024, 3, 1, 3, 0, 0))};
  Pool broken = MakePool(u"Broken", 10, 0, 0);
  broken.record_readable = false;
  Pool p2 = MakePool(u"Pool2", 3000000000u, FileTimeOf(2024, 5, 6, 7, 8, 9), FileTimeOf(2024, 5, 6, 7, 8, 9));
  p2.stats.gpsNoOfCopyOuts = 0xFFFFFFFFu;
  p2.disks = {MakeDisk(u"Pool2", u"D\u00efsk3", 0, u"T:", FileTimeOf(2024, 5, 6, 8, 0, 0))};
  m.pools = {p1, broken, p2};
  _DISK_INFO big = MakeServed(u"SERVE1", u"NODEB", 1);
  big.ReadByteCount = 5000000000LL;
  m.served = {big, MakeServed(u"", u"", 2), MakeServed(u"SERVE2", u"", 3)};
  m.connected = {MakeConnected(u"NODEA", u"DISK1", 4, 3), MakeConnected(u"NODEA", u"DISK2", 0, 5),
                 MakeConnected(u"", u"DISK3", 6, 6), MakeConnected(u"NODEC", u"DISK4", 0, 8)};
}

namespace {

std::string V(const std::string& tail) { return kView + tail; }
std::string Octets(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

constexpr LONG kMax = 2147483647;
constexpr AsnInteger32 kNoSuchName = SNMP_ERRORSTATUS_NOSUCHNAME;

TEST_F(AgentTest, GetAnswersInstancesAndNothingElse) {
  FillNode();
  Init();
  struct Case {
    std::string name;
    AsnInteger32 status;
    BYTE type;
    LONG number;
    std::string octets;
  } cases[] = {
      {V(".1.1.1.0"), 0, ASN_OCTETSTRING, 0, "1.0.1.0002"},
      {V(".1.1.2.0"), 0, ASN_INTEGER, 1, ""},
      {V(".1.1.3.0"), 0, ASN_INTEGER, 2, ""},  // the unreadable pool is left out
      {V(".1.1.4.0"), 0, ASN_INTEGER, 3, ""},
      {V(".1.1.5.0"), 0, ASN_INTEGER, 1, ""},
      {V(".1.1.6.0"), 0, ASN_INTEGER, 2, ""},  // a record without a service name is no row
      {V(".1.1.7.0"), 0, ASN_INTEGER, 2, ""},  // states 5 and 8 are not attached
      {V(".1.1.8.0"), 0, ASN_INTEGER, 1, ""},
      {V(".1.1.9.0"), 0, ASN_INTEGER, 1, ""},
      {V(".1.1.10.0"), 0, ASN_INTEGER, 1, ""},
      // pools: the second row is the third pool listed; dates in 8 octets, midnight too
      {V(".1.2.1.1.1.2"), 0, ASN_INTEGER, 2, ""},
      {V(".1.2.1.1.2.2"), 0, ASN_OCTETSTRING, 0, "Pool2"},
      {V(".1.2.1.1.3.1"), 0, ASN_OCTETSTRING, 0, Octets({0x07, 0xE8, 3, 1, 0, 0, 0, 0})},
      {V(".1.2.1.1.4.1"), 0, ASN_OCTETSTRING, 0, Octets({0x07, 0xE8, 3, 2, 13, 14, 15, 0})},
      {V(".1.2.1.1.5.1"), 0, ASN_INTEGER, 1, ""},
      {V(".1.2.1.1.6.2"), 0, ASN_INTEGER, kMax, ""},  // 3000000000 stops at the INTEGER's top
      {V(".1.2.1.1.7.1"), 0, ASN_INTEGER, 40, ""},
      {V(".1.2.1.1.8.1"), 0, ASN_INTEGER, 64, ""},  // half of 128 sectors
      {V(".1.2.1.1.9.1"), 0, ASN_INTEGER, 2, ""},
      {V(".1.2.1.1.10.1"), 0, ASN_INTEGER, 10, ""},
      {V(".1.2.1.1.10.2"), 0, ASN_INTEGER, kMax, ""},
      {V(".1.2.1.1.16.1"), 0, ASN_INTEGER, 16, ""},
      {V(".1.2.1.1.17.1"), 0, ASN_INTEGER, 2, ""},
      {V(".1.2.1.1.18.1"), 0, ASN_INTEGER, 1, ""},
      // virtual disks and snapshots; a disk without a drive shows a blank; names in UTF-8
      {V(".1.3.1.1.2.3"), 0, ASN_OCTETSTRING, 0, "D\xC3\xAFsk3"},
      {V(".1.3.1.1.3.3"), 0, ASN_OCTETSTRING, 0, "Pool2"},
      {V(".1.3.1.1.4.1"), 0, ASN_INTEGER, 5, ""},
      {V(".1.3.1.1.5.1"), 0, ASN_OCTETSTRING, 0, "S:"},
      {V(".1.3.1.1.5.2"), 0, ASN_OCTETSTRING, 0, " "},
      {V(".1.3.1.1.6.2"), 0, ASN_OCTETSTRING, 0, Octets({0x07, 0xE8, 3, 1, 3, 0, 0, 0})},
      {V(".1.3.1.1.7.1"), 0, ASN_INTEGER, 64, ""},
      {V(".1.3.1.1.10.1"), 0, ASN_INTEGER, 0, ""},
      {V(".1.4.1.1.2.1"), 0, ASN_OCTETSTRING, 0, "Snap1"},
      {V(".1.4.1.1.5.1"), 0, ASN_OCTETSTRING, 0, " "},
      {V(".1.4.1.1.10.1"), 0, ASN_INTEGER, 1, ""},
      // served disks: 64-bit counters stop at the top; an empty client is a blank
      {V(".1.5.1.1.2.2"), 0, ASN_OCTETSTRING, 0, "SERVE2"},
      {V(".1.5.1.1.3.1"), 0, ASN_OCTETSTRING, 0, "NODEB"},
      {V(".1.5.1.1.3.2"), 0, ASN_OCTETSTRING, 0, " "},
      {V(".1.5.1.1.4.2"), 0, ASN_INTEGER, 3, ""},
      {V(".1.5.1.1.5.1"), 0, ASN_INTEGER, 0x11, ""},
      {V(".1.5.1.1.8.1"), 0, ASN_INTEGER, 100, ""},
      {V(".1.5.1.1.10.1"), 0, ASN_INTEGER, kMax, ""},
      {V(".1.5.1.1.11.1"), 0, ASN_INTEGER, 25600, ""},
      // connected disks: the reconnecting one (state 6) is listed, with a blank server
      {V(".1.6.1.1.2.2"), 0, ASN_OCTETSTRING, 0, " "},
      {V(".1.6.1.1.3.2"), 0, ASN_OCTETSTRING, 0, "DISK3"},
      {V(".1.6.1.1.6.2"), 0, ASN_INTEGER, 6, ""},
      {V(".1.6.1.1.4.1"), 0, ASN_INTEGER, 4, ""},
      // not instances
      {V(".1.1.3"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.1.3.1"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.1.3.0.0"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.1.11.0"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.2"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.2.0"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.2.3"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.2.1.1"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.2.4294967295"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.19.1"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.2.1.1.0.1"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.6.1.1.6.3"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.99.1.1.99"), kNoSuchName, ASN_NULL, 0, ""},
      {V(".1.99.1.1.99.1"), kNoSuchName, ASN_NULL, 0, ""},
      {kView, kNoSuchName, ASN_NULL, 0, ""},
      {".1.3.6.1.2.1.1.1.0", kNoSuchName, ASN_NULL, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult r = Get(c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.index, c.status ? 1 : 0);
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].name, c.name);  // GET keeps the requested name
    EXPECT_EQ(r.bindings[0].type, c.type);
    if (c.type == ASN_INTEGER) {
      EXPECT_EQ(r.bindings[0].number, c.number);
    }
    if (c.type == ASN_OCTETSTRING) {
      EXPECT_EQ(r.bindings[0].octets, c.octets);
    }
  }
}

TEST_F(AgentTest, WalkVisitsEveryInstanceOnceInOrderAndEndsPastTheView) {
  FillNode();
  Init();
  // Expected: the scalars, then per table each column over the rows.
  std::vector<std::string> expected;
  for (int n = 1; n <= 10; ++n) expected.push_back(V(".1.1." + std::to_string(n) + ".0"));
  const int shape[][2] = {{2, 18}, {3, 10}, {4, 10}, {5, 11}, {6, 6}};
  const int rows[] = {2, 3, 1, 2, 2};
  for (int t = 0; t < 5; ++t) {
    for (int c = 1; c <= shape[t][1]; ++c) {
      for (int r = 1; r <= rows[t]; ++r) {
        expected.push_back(V(".1." + std::to_string(shape[t][0]) + ".1.1." + std::to_string(c) + "." + std::to_string(r)));
      }
    }
  }
  std::vector<std::string> names;
  for (const Answer& a : Walk()) {
    names.push_back(a.name);
    EXPECT_TRUE(a.type == ASN_INTEGER || a.type == ASN_OCTETSTRING) << a.name;
  }
  EXPECT_EQ(names, expected);

  // From anywhere before, between or inside instances, the next one follows.
  struct Case {
    std::string from, next;
  } cases[] = {
      {".1.3.6.1.4.1.58213", V(".1.1.1.0")},
      {".1", V(".1.1.1.0")},
      {V(".1.1.3"), V(".1.1.3.0")},
      {V(".1.1.3.0.5"), V(".1.1.4.0")},
      {V(".1.1.10.0"), V(".1.2.1.1.1.1")},
      {V(".1.2"), V(".1.2.1.1.1.1")},
      {V(".1.2.1.1.2"), V(".1.2.1.1.2.1")},
      {V(".1.2.1.1.2.0"), V(".1.2.1.1.2.1")},
      {V(".1.2.1.1.2.1.7"), V(".1.2.1.1.2.2")},
      {V(".1.2.1.1.2.2"), V(".1.2.1.1.3.1")},
      {V(".1.2.1.1.18.2"), V(".1.3.1.1.1.1")},
      {V(".1.4.1.1.99"), V(".1.5.1.1.1.1")},
      {V(".1.5.1.1.1.4294967295"), V(".1.5.1.1.2.1")},
      {V(".1.6.1.1.6.2"), kEndOfView},
      {V(".1.99.1.1.99"), kEndOfView},
      {".1.3.6.1.4.1.58214", kEndOfView},
  };
  for (const Case& c : cases) {
    QueryResult r = Query(SNMP_PDU_GETNEXT, {c.from});
    EXPECT_EQ(r.status, 0) << c.from;
    EXPECT_EQ(r.bindings[0].name, c.next) << c.from;
    if (c.next == kEndOfView) {
      EXPECT_EQ(r.bindings[0].type, ASN_NULL);
    }
  }
}

TEST_F(AgentTest, ErrorsNameTheFirstFailingBindingAndSetIsRefused) {
  FillNode();
  Init();
  struct Case {
    BYTE type;
    std::vector<std::string> names;
    AsnInteger32 status, index;
  } cases[] = {
      {SNMP_PDU_GET, {V(".1.1.3.0"), V(".1.2.1.1.2.3"), V(".9")}, kNoSuchName, 2},
      {SNMP_PDU_GET, {V(".1.1.3.0"), V(".1.2.1.1.2.2"), V(".1.6.1.1.1.3")}, kNoSuchName, 3},
      {SNMP_PDU_GET, {V(".1.1.3.0"), V(".1.2.1.1.2.2"), V(".1.6.1.1.1.2")}, 0, 0},
      {SNMP_PDU_SET, {V(".1.1.2.0")}, SNMP_ERRORSTATUS_GENERR, 1},
      {SNMP_PDU_SET, {V(".1.1.2.0.1"), V(".1.1.2.0")}, kNoSuchName, 1},
      {SNMP_PDU_SET, {V(".1.3.1.1.2.1"), V(".1.1.2.0"), V(".9")}, SNMP_ERRORSTATUS_GENERR, 1},
      {SNMP_PDU_GETBULK, {V(".1.1.2.0")}, SNMP_ERRORSTATUS_GENERR, 1},
      // past the end a GETNEXT binding is answered with the end of the view, and the rest go on
      {SNMP_PDU_GETNEXT, {V(".1.1.1"), V(".1.6.1.1.6.2"), V(".1.5")}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0] + " type " + std::to_string(c.type));
    QueryResult r = Query(c.type, c.names);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.index, c.index);
  }
  QueryResult next = Query(SNMP_PDU_GETNEXT, {V(".1.1.1"), V(".1.6.1.1.6.2"), V(".1.5")});
  EXPECT_EQ(next.bindings[0].name, V(".1.1.1.0"));
  EXPECT_EQ(next.bindings[1].name, kEndOfView);
  EXPECT_EQ(next.bindings[2].name, V(".1.5.1.1.1.1"));
  // A failed GET leaves the bindings after the failing one untouched.
  QueryResult get = Query(SNMP_PDU_GET, {V(".1.1.3.0"), V(".9"), V(".1.1.2.0")});
  EXPECT_EQ(get.bindings[2].type, ASN_NULL);
}

TEST_F(AgentTest, EveryThirdQuerySignalsTheEventAndThereAreNoTraps) {
  Init();
  for (int i = 0; i < 2; ++i) Get(V(".1.1.2.0"));
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  Get(V(".1.1.2.0"));
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);  // auto-reset
  AsnObjectIdentifier enterprise{};
  AsnInteger32 generic = 0, specific = 0;
  AsnTimeticks stamp = 0;
  SnmpVarBindList list{};
  EXPECT_FALSE(SnmpExtensionTrap(&enterprise, &generic, &specific, &stamp, &list));
}

TEST_F(AgentTest, TablesAndTheirCountsLiveTenSeconds) {
  using namespace snmp_double;
  FillNode();
  Init();
  // Only a build asks for pool statistics and the served disks' count.
  auto builds = [] { return std::make_pair(Calls("QlGetPoolStats"), Calls("KeloGetDiskCount")); };
  const auto built = builds();
  State().pools.push_back(MakePool(u"Pool3", 5, 0, 0));
  Advance(9999);
  EXPECT_EQ(Get(V(".1.2.1.1.2.3")).status, kNoSuchName);
  for (const Answer& a : Walk()) EXPECT_NE(a.octets, "Pool3");
  EXPECT_EQ(Get(V(".1.1.3.0")).bindings[0].number, 2);
  EXPECT_EQ(builds(), built);  // nothing rebuilt within the ten seconds
  // A manager that polls only the counts sees the new pool once the tables are due, as a cell does.
  Advance(1);
  EXPECT_EQ(Get(V(".1.1.3.0")).bindings[0].number, 3);
  EXPECT_EQ(builds().second, built.second + 1);  // one rebuild of all the tables
  QueryResult cell = Get(V(".1.2.1.1.2.3"));
  EXPECT_EQ(cell.status, 0);
  EXPECT_EQ(cell.bindings[0].octets, "Pool3");
  EXPECT_EQ(builds().second, built.second + 1);
  // A GETNEXT refreshes too once it reaches the tables.
  State().pools.pop_back();
  Advance(10000);
  EXPECT_EQ(Query(SNMP_PDU_GETNEXT, {V(".1.2.1.1.2.2")}).bindings[0].name, V(".1.2.1.1.3.1"));
  EXPECT_EQ(builds().second, built.second + 2);
  // Within one walk the counts and the rows come from the same build.
  State().pools.push_back(MakePool(u"Pool3", 5, 0, 0));
  Advance(10000);
  const std::vector<Answer> walk = Walk();
  const auto count = std::find_if(walk.begin(), walk.end(), [](const Answer& a) { return a.name == V(".1.1.3.0"); });
  ASSERT_NE(count, walk.end());
  EXPECT_EQ(count->number, 3);
  const auto pool_names = [](const Answer& a) { return a.name.rfind(V(".1.2.1.1.2."), 0) == 0; };
  EXPECT_EQ(std::count_if(walk.begin(), walk.end(), pool_names), 3);
  EXPECT_EQ(builds().second, built.second + 3);
}

TEST_F(AgentTest, PoolDiskCountsAreAskedOnceOnFirstRequest) {
  FillNode();
  Init();
  const int before = snmp_double::Calls("QlGetResourceInfo");
  EXPECT_EQ(Get(V(".1.2.1.1.17.1")).bindings[0].number, 2);
  const int asked = snmp_double::Calls("QlGetResourceInfo");
  EXPECT_EQ(asked - before, 3);  // each of the pool's disks once
  EXPECT_EQ(Get(V(".1.2.1.1.17.1")).bindings[0].number, 2);
  EXPECT_EQ(snmp_double::Calls("QlGetResourceInfo"), asked);
  EXPECT_EQ(Get(V(".1.2.1.1.18.2")).bindings[0].number, 0);
}

// What each missing driver service or failing library call leaves: the five counts and the three
// service scalars.
TEST_F(AgentTest, MissingServicesAndFailedCallsLeaveTheirTablesEmpty) {
  struct Case {
    const char* what;
    std::function<void(AgentTest*)> change;
    std::vector<LONG> counts;  // scalars 3 to 10
  } cases[] = {
      {"everything", [](AgentTest*) {}, {2, 3, 1, 2, 2, 1, 1, 1}},
      {"no qldriver", [](AgentTest* t) { t->RemoveService(u"QlDriver"); }, {0, 0, 0, 2, 2, 0, 1, 1}},
      {"no kelo_support", [](AgentTest* t) { t->RemoveService(u"Kelo_Support"); }, {2, 3, 1, 0, 2, 1, 0, 1}},
      {"no kelo", [](AgentTest* t) { t->RemoveService(u"Kelo"); }, {2, 3, 1, 2, 0, 1, 1, 0}},
      {"pool list fails", [](AgentTest*) { snmp_double::State().pool_list_status = QL_DRIVER_NOT_RUNNING; },
       {0, 0, 0, 2, 2, 1, 1, 1}},
      {"one pool's disks unlisted", [](AgentTest*) { snmp_double::State().pools[0].list_fails = true; },
       {2, 1, 0, 2, 2, 1, 1, 1}},
      {"a disk unreadable", [](AgentTest*) { snmp_double::State().pools[0].disks[0].readable = false; },
       {2, 2, 1, 2, 2, 1, 1, 1}},
      {"pool statistics unreadable", [](AgentTest*) { snmp_double::State().pools[2].stats_readable = false; },
       {1, 3, 1, 2, 2, 1, 1, 1}},
      {"thousands of disks and connections beside the rows",
       [](AgentTest*) {
         snmp_double::State().served.resize(6616, snmp_double::MakeServed(u"", u"", 0));
         snmp_double::State().connected.resize(5000, snmp_double::MakeConnected(u"", u"", 0, 5));
       },
       {2, 3, 1, 2, 2, 1, 1, 1}},
      {"disk count fails", [](AgentTest*) { snmp_double::State().disk_count_status = KELO_NO_DRIVER; },
       {2, 3, 1, 0, 2, 1, 1, 1}},
      {"disk status fails", [](AgentTest*) { snmp_double::State().disk_status_status = KELO_NO_DRIVER; },
       {2, 3, 1, 0, 2, 1, 1, 1}},
      {"client count fails", [](AgentTest*) { snmp_double::State().client_count_status = KELO_NO_DRIVER; },
       {2, 3, 1, 2, 0, 1, 1, 1}},
      {"client list fails", [](AgentTest*) { snmp_double::State().client_list_status = KELO_NO_DRIVER; },
       {2, 3, 1, 2, 0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    snmp_double::Reset();
    for (const char16_t* name : {u"QlDriver", u"Kelo_Support", u"Kelo"}) AddService(name);
    FillNode();
    c.change(this);
    Init();
    std::vector<LONG> counts;
    for (int n = 3; n <= 10; ++n) counts.push_back(Get(V(".1.1." + std::to_string(n) + ".0")).bindings[0].number);
    EXPECT_EQ(counts, c.counts);
    // The walk holds exactly the rows counted, and stays in order.
    std::vector<Answer> walk = Walk();
    size_t cells = 10;
    const size_t columns[] = {18, 10, 10, 11, 6};
    for (int t = 0; t < 5; ++t) cells += columns[t] * size_t(c.counts[t]);
    EXPECT_EQ(walk.size(), cells);
    // The pool that stays keeps index 1..n.
    if (c.counts[0] > 0) {
      EXPECT_EQ(Get(V(".1.2.1.1.1." + std::to_string(c.counts[0]))).bindings[0].number, c.counts[0]);
    }
  }
}

TEST_F(AgentTest, DatesAreInTheHostsTimeZone) {
  using namespace snmp_double;
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  State().pools = {MakePool(u"Pool1", 1, FileTimeOf(2024, 12, 31, 22, 0, 0), FileTimeOf(2024, 12, 31, 21, 59, 58))};
  Init();
  EXPECT_EQ(Get(V(".1.2.1.1.3.1")).bindings[0].octets, Octets({0x07, 0xE9, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Get(V(".1.2.1.1.4.1")).bindings[0].octets, Octets({0x07, 0xE8, 12, 31, 23, 59, 58, 0}));
}

TEST(MibTable, HasTheSixtySixEntriesInOrderWithTheirChains) {
  const std::vector<MibEntry>& table = MibTable();
  ASSERT_EQ(table.size(), 66u);
  for (size_t i = 1; i < table.size(); ++i) {
    std::vector<UINT> a(table[i - 1].id, table[i - 1].id + table[i - 1].id_length);
    std::vector<UINT> b(table[i].id, table[i].id + table[i].id_length);
    EXPECT_LT(a, b) << i;  // table order is the identifiers' order
  }
  EXPECT_EQ(table[9].next, -1);   // the last scalar chains to none
  EXPECT_EQ(table[27].next, 65);  // the pools' last column chains to the end entry
  EXPECT_EQ(table[65].selector, 0u);
}

}  // namespace
}  // namespace zhk::snmp
