// The cluster resource objects against a scripted cluster: the state wait (the resource's state, the
// answer to the request and each notification scripted; the test counts the waits and the ports) and
// the resources and dependencies a pool's connected unit asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "client/cluster_binding.h"
#include "client/cluster_resources.h"
#include "vyr_status.h"

namespace vyrmgrc {
namespace {

// Handed to the code under test through ZHK_TEST_CLUSTER_QUIET_MS in SetUp. The scripted
// GetClusterNotify does not sleep out a quiet period, so this length shows only in the flood test,
// where 16 periods make 320 ms.
constexpr ULONG kPeriodMs = 20;

// What one call of GetClusterNotify answers: kQuiet a timeout, kMine a state change of "Res1",
// kOther a state change of a different resource, kError a failed call.
enum class Event { kQuiet, kMine, kOther, kError };
struct Step {
  Event event;
  LONG state = 0;  // the resource's state after its own notification
};

// Handle 1: the resource waited for ("Res1"); handle 2: a pool resource ("Pool") in a fixed state.
struct Script {
  // Moved by a kMine step and by a request that succeeds; pool_state below is changed by neither,
  // so a pool keeps the state its test gave it.
  LONG state = ClusterResourceOffline;
  LONG pool_state = ClusterResourceOffline;
  // Pending by default, so an online or offline call goes on to wait for notifications unless a
  // test says otherwise.
  DWORD request = ERROR_IO_PENDING;
  LONG state_after_request = ClusterResourceOnline;  // when the request answers 0
  bool name_fails = false, port_fails = false;
  bool flood = false;  // once the steps are used up: other resources' notifications without end
  std::deque<Step> steps;
  // Counters raised by the scripted calls. A port is counted only when it was really made, so
  // ports and closed must be equal once an operation has returned.
  int ports = 0, closed = 0, waits = 0, requests = 0, dependencies = 0;
  // Resources made (handle 3) and dependencies asked for: "group/name/type" and "dependent>provider".
  bool create_fails = false;
  DWORD dependency_answer = ERROR_SUCCESS;
  std::vector<std::string> created, depends;
  int closed_resources = 0;
};
// The scripted functions capture nothing, so they find their script here. Tests that loop over
// cases assign a fresh Script per case; otherwise counters and leftover steps would run into the
// next one.
Script g;

// Any name but "Pool" gives handle 1, so a misspelled resource name is not caught here.
HRESOURCE Handle(const WCHAR* name) {
  return reinterpret_cast<HRESOURCE>(zhk::EqualNoCase(name, u"Pool") ? 2 : 1);
}

// Builds the table of cluster calls. The functions read g when they are called, not when the table
// is built, so a test may change the script after SetUp has installed the table. The handles are
// plain numbers chosen to be told apart and are not dereferenced here.
zhk::clusbind::ClusterApi ScriptedApi() {
  zhk::clusbind::ClusterApi api;
  api.OpenCluster = [](const WCHAR*) { return reinterpret_cast<HCLUSTER>(0x10); };
  api.CloseCluster = [](HCLUSTER) -> BOOL { return TRUE; };
  api.OpenClusterResource = [](HCLUSTER, const WCHAR* name) { return Handle(name); };
  api.CloseClusterResource = [](HRESOURCE r) -> BOOL {
    // Only the handle of a newly made resource is counted; closing handles 1 and 2 succeeds
    // without a trace.
    if (reinterpret_cast<size_t>(r) == 3) ++g.closed_resources;
    return TRUE;
  };
  api.CreateClusterResource = [](HGROUP group, const WCHAR* name, const WCHAR* type, DWORD) -> HRESOURCE {
    // Recorded before the answer is chosen, so a refused creation still shows up. The group handle
    // is written in decimal: 0x30 appears as "48".
    g.created.push_back(std::to_string(reinterpret_cast<size_t>(group)) + "/" + zhk::ToUtf8(name) + "/" +
                        zhk::ToUtf8(type));
    return g.create_fails ? nullptr : reinterpret_cast<HRESOURCE>(3);
  };
  api.OpenClusterGroup = [](HCLUSTER, const WCHAR*) { return reinterpret_cast<HGROUP>(0x30); };
  api.CloseClusterGroup = [](HGROUP) -> BOOL { return TRUE; };
  api.GetClusterResourceState = [](HRESOURCE r, WCHAR*, DWORD*, WCHAR*, DWORD*) -> CLUSTER_RESOURCE_STATE {
    return reinterpret_cast<size_t>(r) == 2 ? g.pool_state : g.state;
  };
  api.ClusterResourceControl = [](HRESOURCE, HNODE, DWORD code, void*, DWORD, void* out, DWORD room,
                                  DWORD* returned) -> DWORD {
    if (code != CLUSCTL_RESOURCE_GET_NAME || g.name_fails) return ERROR_INVALID_FUNCTION;
    // The room arrives in bytes and WideCopy is given characters, hence the halving. The returned
    // size is in bytes too: four letters and the terminator make 5 characters, 10 bytes.
    zhk::WideCopy(static_cast<WCHAR*>(out), room / 2, u"Res1");
    *returned = 10;
    return ERROR_SUCCESS;
  };
  api.CreateClusterNotifyPort = [](HCHANGE, HCLUSTER, DWORD filter, DWORD_PTR) -> HCHANGE {
    // A port asked for with any other filter is refused, so the tests also hold the caller to
    // exactly the resource state filter.
    if (g.port_fails || filter != CLUSTER_CHANGE_RESOURCE_STATE) return nullptr;
    ++g.ports;
    return reinterpret_cast<HCHANGE>(0x40);
  };
  api.CloseClusterNotifyPort = [](HCHANGE) -> BOOL {
    ++g.closed;
    return TRUE;
  };
  // Serves both online and offline. The state changes here only when the request answers success;
  // with ERROR_IO_PENDING it stays as it was until a kMine step moves it.
  auto request = [](HRESOURCE) -> DWORD {
    ++g.requests;
    if (g.request == ERROR_SUCCESS) g.state = g.state_after_request;
    return g.request;
  };
  api.OnlineClusterResource = request;
  api.OfflineClusterResource = request;
  api.AddClusterResourceDependency = [](HRESOURCE dependent, HRESOURCE provider) -> DWORD {
    // Counted and recorded even when the answer is a refusal, so a test can tell "asked and
    // refused" from "never asked".
    ++g.dependencies;
    g.depends.push_back(std::to_string(reinterpret_cast<size_t>(dependent)) + ">" +
                        std::to_string(reinterpret_cast<size_t>(provider)));
    return g.dependency_answer;
  };
  api.GetClusterNotify = [](HCHANGE, DWORD_PTR*, DWORD* filter, WCHAR* name, DWORD* room, DWORD) -> DWORD {
    // Counts calls of all outcomes, so notifications of other resources and errors are included
    // along with the timeouts.
    ++g.waits;
    // The answer once the steps have run out: silence, or other resources' notifications when
    // flooding. An empty script therefore means a resource that stays pending.
    Step step{g.flood ? Event::kOther : Event::kQuiet};
    if (!g.steps.empty()) {
      step = g.steps.front();
      g.steps.pop_front();
    }
    switch (step.event) {
      case Event::kQuiet:
        return WAIT_TIMEOUT;
      case Event::kError:
        return ERROR_NOT_CONNECTED;
      case Event::kOther:
        // Makes a flood take real time, so that a limit measured by the clock can be reached
        // without millions of calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *filter = CLUSTER_CHANGE_RESOURCE_STATE;
        // "Res10" begins with "Res1", so a comparison by prefix would wrongly take this
        // notification for the awaited resource's.
        zhk::WideCopy(name, *room, u"Res10");
        return ERROR_SUCCESS;
      case Event::kMine:
        // Set before the notification is returned, so a caller that then asks for the state sees
        // the new one.
        g.state = step.state;
        *filter = CLUSTER_CHANGE_RESOURCE_STATE;
        zhk::WideCopy(name, *room, u"RES1");  // names compare without regard to case
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_FUNCTION;
  };
  return api;
}

enum class Op { kPoolOnline, kPoolOffline, kServedOnline, kServedOffline, kClientOnline, kClientOffline };

// Runs one operation on a fresh object bound to "Res1" and returns its status. The object is gone
// by the time the caller looks at the counters. Initialize is checked with EXPECT because gtest's
// ASSERT macros work only in functions returning void.
ULONG RunWait(Op op) {
  switch (op) {
    case Op::kPoolOnline:
    case Op::kPoolOffline: {
      CPoolResource pool(u"ZCLUS");
      EXPECT_EQ(pool.Initialize(u"Res1", nullptr, true), 0u);
      return op == Op::kPoolOnline ? pool.Online() : pool.Offline();
    }
    case Op::kServedOnline:
    case Op::kServedOffline: {
      CKeloServed served(u"ZCLUS");
      EXPECT_EQ(served.Initialize(nullptr, 0, u"Res1", nullptr, nullptr, true), 0u);
      return op == Op::kServedOnline ? served.Online() : served.Offline();
    }
    case Op::kClientOnline:
    case Op::kClientOffline: {
      CKeloClient client(u"ZCLUS");
      EXPECT_EQ(client.Initialize(u"SRV", u"Res1", nullptr, nullptr, true), 0u);
      return op == Op::kClientOnline ? client.Online() : client.Offline();
    }
  }
  return 0;
}

class StateWait : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", std::to_string(kPeriodMs).c_str(), 1);
    api_ = ScriptedApi();
    // The table is passed by address, so api_ has to outlive its use; TearDown takes it out again
    // before the fixture is destroyed.
    zhk::clusbind::SetClusterApi(&api_);
    g = Script{};
  }
  void TearDown() override {
    zhk::clusbind::SetClusterApi(nullptr);
    unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
  }
  zhk::clusbind::ClusterApi api_;
};

// The status expected of an online or offline that did not reach its state, whichever direction
// was asked for and whatever the cause: refusal, timeout, error or a failed resource.
constexpr ULONG kOffline = VYR_RESOURCE_OFFLINE;
constexpr LONG kUnknown = ClusterResourceStateUnknown;

// Quiet and Then build step lists: Then(Quiet(6), {online}) is six timeouts followed by the
// resource coming online, seven calls in all.
std::deque<Step> Quiet(int n) { return std::deque<Step>(size_t(n), Step{Event::kQuiet}); }
std::deque<Step> Then(std::deque<Step> a, const std::deque<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A refused or immediately finished request has one port and no waits, which shows that the port
// is made before the request. A resource already online, or unknown at the start, gets no port at
// all.
TEST_F(StateWait, EachOperationFollowsItsRow) {
  struct Case {
    const char* what;
    Op op;
    LONG start;
    DWORD request;
    std::deque<Step> steps;
    ULONG want;
    int waits;  // calls of GetClusterNotify
    int ports;  // ports made (each closed again)
  };
  const Step online{Event::kMine, ClusterResourceOnline}, offline{Event::kMine, ClusterResourceOffline};
  const Step failed{Event::kMine, ClusterResourceFailed}, unknown{Event::kMine, kUnknown};
  const Step other{Event::kOther}, error{Event::kError};
  // Only timeouts use up the limit of 7 periods, or 16 for a served disk's start. Three others,
  // three quiet, one other and the online step give 8 calls but 3 quiet periods, so the wait
  // succeeds. Two others and seven quiet give 9 calls and reach the limit. An unknown state during
  // a served start costs a call but no period: 1 + 16 = 17.
  const std::vector<Case> cases = {
      {"already online", Op::kPoolOnline, ClusterResourceOnline, ERROR_IO_PENDING, {}, 0, 0, 0},
      {"unknown before the request", Op::kPoolOnline, kUnknown, ERROR_IO_PENDING, {}, kOffline, 0, 0},
      {"online within the first notification", Op::kPoolOnline, ClusterResourceOffline, ERROR_IO_PENDING, {online}, 0,
       1, 1},
      {"done at once: no wait", Op::kPoolOnline, ClusterResourceOffline, ERROR_SUCCESS, {}, 0, 0, 1},
      {"a refused request", Op::kPoolOnline, ClusterResourceOffline, ERROR_RESOURCE_NOT_AVAILABLE, {}, kOffline, 0,
       1},
      {"pending for seven quiet periods", Op::kPoolOnline, ClusterResourceOffline, ERROR_IO_PENDING, {}, kOffline, 7, 1},
      {"other resources neither count nor end it", Op::kPoolOnline, ClusterResourceOffline, ERROR_IO_PENDING,
       Then({other, other, other}, Then(Quiet(3), {other, online})), 0, 8, 1},
      {"quiet periods between others still count", Op::kPoolOffline, ClusterResourceOnline, ERROR_IO_PENDING,
       Then({other, other}, Quiet(7)), kOffline, 9, 1},
      {"failed settles the wait", Op::kPoolOnline, ClusterResourceOffline, ERROR_IO_PENDING, {failed}, kOffline, 1, 1},
      {"unknown ends the pool's wait", Op::kPoolOnline, ClusterResourceOffline, ERROR_IO_PENDING, {unknown}, kOffline,
       1, 1},
      {"a notification error", Op::kPoolOffline, ClusterResourceOnline, ERROR_IO_PENDING, Then(Quiet(2), {error}),
       kOffline, 3, 1},
      {"pool offline", Op::kPoolOffline, ClusterResourceOnline, ERROR_IO_PENDING, Then(Quiet(6), {offline}), 0, 7, 1},
      {"served online waits sixteen periods", Op::kServedOnline, ClusterResourceOffline, ERROR_IO_PENDING, {},
       kOffline, 16, 1},
      {"unknown does not end a served disk's start", Op::kServedOnline, ClusterResourceOffline, ERROR_IO_PENDING,
       {unknown}, kOffline, 17, 1},
      {"nor its stop", Op::kServedOffline, ClusterResourceOnline, ERROR_IO_PENDING, {unknown, offline}, 0, 2, 1},
      {"served offline waits seven", Op::kServedOffline, ClusterResourceOnline, ERROR_IO_PENDING, {}, kOffline, 7, 1},
      {"connected online", Op::kClientOnline, ClusterResourceOffline, ERROR_IO_PENDING, Then(Quiet(6), {online}), 0, 7,
       1},
      {"unknown ends a connected disk's wait", Op::kClientOffline, ClusterResourceOnline, ERROR_IO_PENDING, {unknown},
       kOffline, 1, 1},
      {"connected offline pending", Op::kClientOffline, ClusterResourceOnline, ERROR_IO_PENDING, {}, kOffline, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g = Script{};
    g.state = c.start;
    g.request = c.request;
    // Matters only where the request answers ERROR_SUCCESS, which among these rows is "done at
    // once" alone.
    g.state_after_request = c.op == Op::kPoolOnline ? ClusterResourceOnline : ClusterResourceOffline;
    g.steps = c.steps;
    EXPECT_EQ(RunWait(c.op), c.want);
    EXPECT_EQ(g.waits, c.waits);
    EXPECT_EQ(g.ports, c.ports);
    EXPECT_EQ(g.closed, g.ports) << "every port is closed";
  }
}

// The first round fails the name, the second the port. No port is made in the first round either,
// so the name is fetched before the port, and the request comes after both.
TEST_F(StateWait, NoNameOrNoPortEndsBeforeTheRequest) {
  for (bool name_fails : {true, false}) {
    g = Script{};
    g.name_fails = name_fails;
    g.port_fails = !name_fails;
    EXPECT_EQ(RunWait(Op::kClientOnline), kOffline);
    EXPECT_EQ(g.requests, 0);
    EXPECT_EQ(g.ports, 0);
    EXPECT_EQ(g.closed, 0);
  }
}

// Notifications of other resources without end: the wait ends at its limit times the period.
TEST_F(StateWait, AFloodOfOtherNotificationsEndsAtTheCap) {
  g.flood = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunWait(Op::kServedOnline), kOffline);
  auto took = std::chrono::steady_clock::now() - start;
  // 16 periods of 20 ms are 320 ms; ending sooner would mean that other resources' notifications
  // were counted as quiet periods.
  EXPECT_GE(took, std::chrono::milliseconds(16 * kPeriodMs));
  EXPECT_LT(took, std::chrono::seconds(20)) << "without the cap it would never end";
  // Each notification takes at least 1 ms, so several can fall within one 20 ms period. More than
  // 16 calls shows that the limit is time here, not a number of calls.
  EXPECT_GT(g.waits, 16) << "more notifications than periods came";
  EXPECT_EQ(g.closed, 1);
}

// A unit added to an online pool is started first (even when it looks online already); to a pool in
// any other state but offline it is not added.
TEST_F(StateWait, AUnitOfARunningPoolStartsFirst) {
  struct Case {
    LONG pool, unit;
    std::deque<Step> steps;
    ULONG want;
    int requests, dependencies;
  };
  // In the third row the unit is asked to start but no notification comes, so the wait runs out
  // and no dependency is made. With the pool offline the dependency is added without starting the
  // unit; with the pool failed neither happens.
  const std::vector<Case> cases = {
      {ClusterResourceOnline, ClusterResourceOffline, {{Event::kMine, ClusterResourceOnline}}, 0, 1, 1},
      {ClusterResourceOnline, ClusterResourceOnline, {{Event::kMine, ClusterResourceOnline}}, 0, 1, 1},
      {ClusterResourceOnline, ClusterResourceOffline, {}, VYR_RESOURCE_DEPENDENCIES_FAILED, 1, 0},
      {ClusterResourceOffline, ClusterResourceOffline, {}, 0, 0, 1},
      {ClusterResourceFailed, ClusterResourceOffline, {}, VYR_RESOURCE_DEPENDENCIES_FAILED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool " << c.pool << " unit " << c.unit);
    g = Script{};
    g.pool_state = c.pool;
    g.state = c.unit;
    g.steps = c.steps;
    CPoolResource pool(u"ZCLUS");
    ASSERT_EQ(pool.Initialize(u"Pool", nullptr, true), 0u);
    // Handle 1 is the unit. Its scripted name is "Res1", which is what lets the kMine steps match
    // it.
    EXPECT_EQ(pool.AddUnitDependency(reinterpret_cast<HRESOURCE>(1)), c.want);
    EXPECT_EQ(g.requests, c.requests);
    EXPECT_EQ(g.dependencies, c.dependencies);
    EXPECT_EQ(g.closed, g.ports);
  }
}

// A connected unit: a "ZHK Connected Unit" resource of the name in the pool's group, which the pool
// resource is made to depend on (whether that succeeds or not); no name or no group asks for nothing.
TEST_F(StateWait, AConnectedUnitIsAResourceThePoolDependsOn) {
  struct Case {
    const char* what;
    bool open_pool;
    const char16_t* name;
    bool create_fails;
    DWORD dependency_answer;
    ULONG want;
    std::vector<std::string> created, depends;
  };
  // In "48/Net1/ZHK Connected Unit" the 48 is the group handle 0x30; "2>3" says that the pool,
  // handle 2, depends on the new resource, handle 3. A refused dependency still returns 0.
  const Case cases[] = {
      {"made", true, u"Net1", false, ERROR_SUCCESS, 0, {"48/Net1/ZHK Connected Unit"}, {"2>3"}},
      {"the dependency refused", true, u"Net1", false, ERROR_INVALID_STATE, 0, {"48/Net1/ZHK Connected Unit"}, {"2>3"}},
      {"not made", true, u"Net1", true, ERROR_SUCCESS, VYR_RESOURCE_CREATE_FAILED, {"48/Net1/ZHK Connected Unit"}, {}},
      {"no name", true, nullptr, false, ERROR_SUCCESS, ERROR_INVALID_PARAMETER, {}, {}},
      {"no group", false, u"Net1", false, ERROR_SUCCESS, ERROR_INVALID_PARAMETER, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g = Script{};
    g.create_fails = c.create_fails;
    g.dependency_answer = c.dependency_answer;
    CPoolResource pool(u"ZCLUS");
    // Without Initialize the pool object has no group, which is the "no group" row.
    if (c.open_pool) {
      ASSERT_EQ(pool.Initialize(u"Pool", nullptr, true), 0u);
    }
    EXPECT_EQ(pool.AddConnectedUnit(c.name), c.want);
    EXPECT_EQ(g.created, c.created);
    EXPECT_EQ(g.depends, c.depends);
    // The condition covers both tests before the question mark: 0 when nothing was asked for or
    // creation failed, otherwise 1. The handle must be closed once even when the dependency was
    // refused.
    EXPECT_EQ(g.closed_resources, c.created.empty() || c.create_fails ? 0 : 1) << "the new resource's handle";
  }
}

// A whole number above zero and below 5000 replaces the period. Zero, 9000 and text with trailing
// letters leave it at 5000, so the variable can shorten the wait but not lengthen it.
TEST(QuietPeriod, OnlyShorterPeriodsAreTaken) {
  for (auto [text, want] : std::vector<std::pair<const char*, ULONG>>{
           {"250", 250}, {"5000", 5000}, {"0", 5000}, {"9000", 5000}, {"12x", 5000}, {"", 5000}}) {
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", text, 1);
    EXPECT_EQ(QuietPeriodMs(), want) << text;
  }
  // With the variable absent the default applies; removing it also keeps the last value from
  // reaching later tests.
  unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
  EXPECT_EQ(QuietPeriodMs(), 5000u);
}

}  // namespace
}  // namespace vyrmgrc
