// The host's side of a request, against a fixture agent module: GET with answers, missing objects and
// instances and the queries after a failing binding, GETNEXT inside and past the view, SET refused and
// taken, the error index, traps, and loading agents from their registration.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"
#include "base/test_user.h"
#include "registry/store.h"
#include "snmp/host/agent_host.h"
#include "win32/wait.h"

namespace zhk::snmphost {
namespace {

// Has to match the fixture's g_view number for number, since the expected names below are all
// built from it.
const Oid kView = {1, 3, 6, 1, 4, 1, 99999, 1};
// Appends a tail to the view: V({1, 0}) is .1.3.6.1.4.1.99999.1.1.0.
Oid V(std::initializer_list<std::uint32_t> tail) {
  Oid id = kView;
  id.insert(id.end(), tail);
  return id;
}
// Each binding starts without a value and as kNoAnswer, so a test that finds kValue or
// kNoSuchObject knows the call wrote it.
std::vector<Binding> Names(std::initializer_list<Oid> names) {
  std::vector<Binding> out;
  for (const Oid& n : names) out.push_back(Binding{n, {}, Outcome::kNoAnswer, false});
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    agent_ = LoadAgentModule("fixture", ZHK_SNMP_FIXTURE_AGENT, &why);
    ASSERT_NE(agent_, nullptr) << why;
    // RTLD_NOLOAD yields a handle only if the module is already loaded, so the switch found here
    // belongs to the very copy the agent runs, not to a second one.
    void* self = dlopen(ZHK_SNMP_FIXTURE_AGENT, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    plain_ = static_cast<bool*>(dlsym(self, "g_fixture_plain"));
    // Drops just the reference taken above. The pointer from dlsym stays good only as long as
    // agent_ keeps the module loaded.
    dlclose(self);
    ASSERT_NE(plain_, nullptr);
  }
  std::unique_ptr<ExtensionAgent> agent_;
  bool* plain_ = nullptr;
};

TEST_F(HostTest, GetAnswersPerBindingAndGoesOnAfterAMissingOne) {
  EXPECT_EQ(agent_->View(), kView);
  // The fixture stops at the first name it lacks: here it reports noSuchName with index 2 for
  // .1.0.5 and leaves the rest unanswered. Reaching .2.0 therefore takes further queries.
  std::vector<Binding> b = Names({V({1, 0}), V({1, 0, 5}), V({3, 9}), V({9, 1}), V({2, 0})});
  RequestResult r = agent_->Get(&b);
  EXPECT_EQ(r.error_status, 0);
  struct Expect {
    Outcome outcome;
    std::uint8_t type;
  } expect[] = {{Outcome::kValue, 0x02},
                {Outcome::kNoSuchObject, 0x05},    // .1.0 has no instance below it
                {Outcome::kNoSuchInstance, 0x05},  // .3 has instances, not .3.9
                {Outcome::kNoSuchObject, 0x05},
                {Outcome::kValue, 0x04}};          // asked again after the failing bindings
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].outcome, expect[i].outcome) << i;
    // The type is compared for answered bindings only; in the other rows the outcome decides.
    if (expect[i].outcome == Outcome::kValue) {
      EXPECT_EQ(b[i].value.type, expect[i].type) << i;
    }
  }
  EXPECT_EQ(b[0].value.number, 7);
  EXPECT_EQ(b[4].value.octets, "fixture");
  EXPECT_EQ(b[4].name, V({2, 0}));
}

TEST_F(HostTest, GetNextAnswersInsideTheViewOnly) {
  // The fixture ends its view in two ways: it renames the binding to .1.3.6.1.4.1.100000.1 with
  // status 0, or it reports noSuchName and stops there. Callers must see the same result for both.
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "agent answers noSuchName past its end" : "agent answers its end-of-view name");
    *plain_ = plain;
    // kView sorts before its own instances, so its successor is .1.0. .3.2 is the last instance
    // and has none, and .2.0 follows it to show that the end of the view does not cut the request
    // short.
    std::vector<Binding> b = Names({kView, V({1, 0}), V({3, 1}), V({3, 2}), V({2, 0})});
    RequestResult r = agent_->GetNext(&b);
    EXPECT_EQ(r.error_status, 0);
    EXPECT_EQ(b[0].name, V({1, 0}));
    EXPECT_EQ(b[1].name, V({2, 0}));
    EXPECT_EQ(b[2].name, V({3, 2}));
    EXPECT_EQ(b[2].value.type, 0x06);
    EXPECT_EQ(b[2].value.object, (Oid{1, 3, 6}));
    EXPECT_EQ(b[3].outcome, Outcome::kNoAnswer);  // past the view: snmpd goes on
    EXPECT_EQ(b[4].outcome, Outcome::kValue);     // the binding after it is still answered
    EXPECT_EQ(b[4].name, V({3, 1}));
    EXPECT_EQ(b[4].value.type, 0x41);
    // The value is above 2147483647; read as a signed 32-bit number it would come out as
    // -294967296.
    EXPECT_EQ(b[4].value.number, 4000000000LL);
  }
  *plain_ = false;
  // An inclusive name that is an instance answers itself.
  std::vector<Binding> b = Names({V({2, 0})});
  // Without this flag .2.0 would move on to .3.1, as b[4] does above.
  b[0].inclusive = true;
  agent_->GetNext(&b);
  EXPECT_EQ(b[0].name, V({2, 0}));
}

TEST_F(HostTest, SetIsOneQueryWithTheErrorOfItsFirstFailingBinding) {
  struct Case {
    std::vector<Binding> bindings;
    int status, index;
  } cases[] = {
      {Names({V({2, 0}), V({1, 0})}), 5, 1},
      {Names({V({1, 0}), V({9, 9}), V({2, 0})}), 11, 2},  // a name that is no instance: noCreation
  };
  for (auto& c : cases) {
    // All bindings carry an INTEGER, the type .1.0 accepts, so .2.0 is refused for its name and
    // not for its value.
    for (Binding& b : c.bindings) b.value = Value{0x02, 12, "", {}};
    RequestResult r = agent_->Set(&c.bindings);
    EXPECT_EQ(r.error_status, c.status);
    EXPECT_EQ(r.error_index, c.index);
  }
  std::vector<Binding> set = Names({V({1, 0})});
  // 42 differs from the initial 7 and from the 12 that the second case stores in .1.0 before its
  // next binding fails; the fixture does not roll back.
  set[0].value = Value{0x02, 42, "", {}};
  EXPECT_EQ(agent_->Set(&set).error_status, 0);
  // A separate GET shows that the agent kept the value, rather than the SET binding still holding
  // it.
  std::vector<Binding> get = Names({V({1, 0})});
  agent_->Get(&get);
  EXPECT_EQ(get[0].value.number, 42);
}

TEST_F(HostTest, TheEventHandsOutTheAgentsTraps) {
  std::vector<Binding> b = Names({V({1, 0})});
  agent_->Get(&b);
  // A timeout of 0 polls: the query itself must have signalled the event by the time Get returns.
  ASSERT_EQ(WaitForSingleObject(agent_->Event(), 0), WAIT_OBJECT_0);
  std::vector<Trap> traps = agent_->CollectTraps();
  ASSERT_EQ(traps.size(), 2u);
  EXPECT_EQ(traps[0].enterprise, (Oid{1, 3, 6, 1, 4, 1, 99999}));
  EXPECT_EQ(traps[0].generic, 6);
  // The fixture numbers traps as 3 minus those pending, so with 2 and then 1 left they come out as
  // 1 and 2.
  EXPECT_EQ(traps[1].specific, 2);
  ASSERT_EQ(traps[1].bindings.size(), 1u);
  EXPECT_EQ(traps[1].bindings[0].name, V({1, 0}));
  // The pending count is now 0, and only another query would raise it again.
  EXPECT_TRUE(agent_->CollectTraps().empty());
}

TEST(HostRegistry, LoadsTheRegisteredAgentsAndLogsTheOnesItCannot) {
  char dir[] = "/tmp/zhk-snmp-host-XXXXXX";
  // mkdtemp writes the final name over the X's, which is why dir is a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto store = registry::Store::Open(std::string(dir) + "/registry.db");
  ASSERT_NE(store, nullptr);
  registry::SetNodeStore(store.get());
  registry::KeyId agents, key;
  ASSERT_EQ(store->CreateKey(registry::kRegistryKey, u"MACHINE\\" + FromUtf8(kExtensionAgentsKey), &agents),
            ERROR_SUCCESS);
  struct Entry {
    const char16_t* value;
    const char16_t* key;
    std::string pathname;  // "" for none
  } entries[] = {
      {u"Fixture", u"SOFTWARE\\Fixture\\SNMP", ZHK_SNMP_FIXTURE_AGENT},
      {u"Relative", u"SOFTWARE\\Relative\\SNMP", "libfixture.so"},
      {u"Missing", u"SOFTWARE\\Missing\\SNMP", "/nonexistent/libnothing.so"},
      {u"NoPath", u"SOFTWARE\\NoPath\\SNMP", ""},
      {u"NoKey", u"SOFTWARE\\NoKey\\SNMP", "-"},
  };
  for (const Entry& e : entries) {
    store->SetValue(agents, e.value, registry::Value::Sz(e.key));
    // "-" stands for an agent whose key is never created, while an empty pathname leaves the key
    // there without a Pathname value.
    if (e.pathname == "-") continue;
    ASSERT_EQ(store->CreateKey(registry::kRegistryKey, u"MACHINE\\" + std::u16string(e.key), &key), ERROR_SUCCESS);
    if (!e.pathname.empty()) store->SetValue(key, u"Pathname", registry::Value::ExpandSz(FromUtf8(e.pathname)));
  }
  registry::KeyId parameters;
  ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\" + FromUtf8(kParametersKey), &parameters),
            ERROR_SUCCESS);
  EXPECT_EQ(ConfiguredAgentXSocket(), "");
  // Asking before and after this write shows that a changed setting is picked up by the next call.
  store->SetValue(parameters, u"AgentXSocket", registry::Value::Sz(u"/tmp/x/agentx"));
  EXPECT_EQ(ConfiguredAgentXSocket(), "/tmp/x/agentx");

  std::vector<std::string> log;
  {
    // The inner scope destroys the loaded agents before the store is detached and closed below.
    auto loaded = LoadExtensionAgents(&log);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->Name(), "Fixture");
    EXPECT_EQ(loaded[0]->View(), kView);
  }
  std::string all;
  for (const std::string& line : log) all += line + "\n";
  for (const char* what : {"Relative", "Missing", "NoPath", "NoKey", "serves .1.3.6.1.4.1.99999.1"}) {
    EXPECT_NE(all.find(what), std::string::npos) << what << " in\n" << all;
  }
  // Detach first: the registry code holds a plain pointer that reset would leave dangling.
  registry::SetNodeStore(nullptr);
  store.reset();
  std::filesystem::remove_all(dir);
}

// The host runs as root: an agent module below another user's folder is not loaded, and snmpd's
// AgentX socket is reached only through a folder nobody else could change, the very folder checked.
TEST(HostTrust, AgentModulesAndTheAgentXFolderOfAnotherUserAreRefused) {
  zhk::testing::TestUser user("zhksnmp");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  char dir[] = "/tmp/zhk-snmp-trust-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir, theirs = base + "/theirs";
  std::filesystem::create_directory(theirs);
  // A copy of the working module, so the refusal cannot come from a broken file.
  std::filesystem::copy_file(ZHK_SNMP_FIXTURE_AGENT, theirs + "/libagent.so");
  // Only the folder changes hands; the file keeps its owner, so the folder alone must cause the
  // refusal.
  ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
  std::string why;
  EXPECT_EQ(LoadAgentModule("theirs", theirs + "/libagent.so", &why), nullptr);
  EXPECT_NE(why.find("the folder " + theirs + " above the agent module " + theirs + "/libagent.so is owned by user"),
            std::string::npos)
      << why;

  int folder = -1;
  bool missing = false;
  EXPECT_EQ(TrustedAgentXAddress(theirs + "/agentx", &folder, &missing, &why), "");
  EXPECT_FALSE(missing);
  // A refusal hands out no descriptor, so there is nothing to close.
  EXPECT_EQ(folder, -1);
  EXPECT_EQ(why.find("the folder of the AgentX socket " + theirs + " is owned by user"), 0u) << why;
  EXPECT_EQ(TrustedAgentXAddress(base + "/none/agentx", &folder, &missing, &why), "");
  EXPECT_TRUE(missing);
  EXPECT_EQ(TrustedAgentXAddress("tcp:localhost:705", &folder, &missing, &why), "tcp:localhost:705");
  EXPECT_EQ(folder, -1);

  // A socket in a folder of root's: reached through the folder's descriptor.
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s/agentx", dir);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(server, 1), 0);
  const std::string address = TrustedAgentXAddress("unix:" + base + "/agentx", &folder, &missing, &why);
  ASSERT_GE(folder, 0) << why;
  // With descriptor 7 this is /proc/self/fd/7/agentx. It leads to the opened folder even if
  // another one later takes over the path.
  EXPECT_EQ(address, "/proc/self/fd/" + std::to_string(folder) + "/agentx");
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", address.c_str());
  // The connection completes from the listen backlog, so no accept is needed.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  close(client);
  close(server);
  // Closed only after connecting, because the address resolves through this descriptor.
  close(folder);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace zhk::snmphost
