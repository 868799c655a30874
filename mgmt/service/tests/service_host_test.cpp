// The service host on a node of zhk-node: its command lines, its run under the node with a double of
// the manager table, the stop while calls are in flight, a second instance, a failed registration
// and uninstalling a running service.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rpc/endpoint.h"
#include "service/service_host.h"
#include "service/tests/service_client.h"
#include "tests/e2e/node_fixture.h"
#include "win32/services.h"

namespace zhk::vyrmgrs {
namespace {

using namespace std::chrono_literals;
using e2e::RunProgram;
using e2e::WaitFor;
using zhk::vyrmgrs::testing::CallService;
using zhk::vyrmgrs::testing::ServiceState;

LONG InstalledMask() {
  LONG mask = 0;
  return CallService([&](handle_t b) { return RpcVyrGetInstalledComponents(b, &mask); }) == 0 ? mask : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::u16string> MultiSz(const registry::Value& v) {
  std::vector<std::u16string> texts;
  v.AsMultiString(&texts);
  return texts;
}

class ServiceHostTest : public e2e::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    setenv("ZHK_MODULE_DIR", (base_ + "/modules").c_str(), 1);  // no cluster API library
    std::filesystem::create_directory(base_ + "/modules");
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "mgmtnode", "--root", root_}), 0);
    // This process is a program of this test's node.
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    registry::SetNodeStore(store_.get());
  }
  void TearDown() override {
    registry::SetNodeStore(nullptr);
    store_.reset();
    unsetenv("ZHK_MODULE_DIR");
    NodeTest::TearDown();
  }
  // The service's key, when it exists.
  bool ServiceValue(const char16_t* name, registry::Value* v) {
    auto store = registry::Store::Open(root_ + "/registry.db");
    registry::KeyId key;
    if (!store || store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vyrmgrs",
                                 &key) != ERROR_SUCCESS) {
      return false;
    }
    return store->GetValue(key, name, v) == ERROR_SUCCESS;
  }
  bool Installed() {
    registry::Value v;
    return ServiceValue(u"Type", &v);
  }
  void Start() {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
    started_ = true;
    ASSERT_TRUE(WaitFor([] { return InstalledMask() == 42; }, 30s));
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  }
  std::string NodeLog() { return ReadFile(root_ + "/log/zhk-node.log"); }

  std::unique_ptr<registry::Store> store_;
};

// Runs `program` with `args` in the foreground until it serves, then stops it with SIGTERM; answers
// its exit code (-1 when it did not serve).
int RunInForeground(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  bool served = WaitFor([] { return InstalledMask() == 42; }, 30s);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!served) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST_F(ServiceHostTest, CommandLinesInstallUninstallOrRunTheService) {
  struct Case {
    std::vector<std::string> args;
    bool installed;
    const char16_t* dependency;
  };
  const Case cases[] = {
      {{"/SERVICE"}, true, u"RPCSS"},       {{"-service"}, true, u"RPCSS"},
      {{" /CLUSTER"}, true, u"ClusSVC"},    {{"/UnregService"}, false, nullptr},
      {{"/unregservice"}, false, nullptr},  {{"x", "/Cluster"}, true, u"ClusSVC"},
      {{"/UNREGSERVICE"}, false, nullptr},
  };
  for (const Case& c : cases) {
    std::string what = c.args.back();
    ASSERT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, c.args), 0) << what;
    EXPECT_EQ(Installed(), c.installed) << what;
    if (!c.installed) continue;
    registry::Value v;
    ASSERT_TRUE(ServiceValue(u"DependOnService", &v)) << what;
    EXPECT_EQ(MultiSz(v), std::vector<std::u16string>{c.dependency}) << what;
    std::u16string text;
    ASSERT_TRUE(ServiceValue(u"ImagePath", &v) && v.AsString(&text));
    EXPECT_EQ(ToUtf8(text), ZHK_VYRMGRS_DOUBLE);
    ASSERT_TRUE(ServiceValue(u"DisplayName", &v) && v.AsString(&text));
    EXPECT_EQ(text, u"ZHK Management");
    DWORD start = 0;
    ASSERT_TRUE(ServiceValue(u"Start", &v) && v.AsDword(&start));
    EXPECT_EQ(start, SERVICE_AUTO_START);
  }

  // An option followed by more text is no option: refused in one line, nothing installed or served.
  std::string refused;
  EXPECT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {"/Service", "x"}, &refused), 2);
  EXPECT_NE(refused.find("VYRMGRS: not an option it takes: /Service x\ntry VYRMGRS --help\n"), std::string::npos)
      << refused;
  // No option, or a program whose path ends in an option's name: the service runs (in the foreground,
  // started by hand) and nothing is installed.
  std::string named_cluster = base_ + "/Cluster";
  std::filesystem::create_symlink(ZHK_VYRMGRS_DOUBLE, named_cluster);
  EXPECT_EQ(RunInForeground(ZHK_VYRMGRS_DOUBLE, {}), 0);
  EXPECT_EQ(RunInForeground(named_cluster, {}), 0);
  EXPECT_FALSE(Installed());

  // A pipe folder that cannot be used: nothing is served, and the program says why and exits 1.
  std::filesystem::remove_all(root_ + "/run/pipe");
  std::filesystem::create_directories(root_ + "/run");
  std::ofstream(root_ + "/run/pipe") << "not a folder\n";
  std::string output;
  EXPECT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {}, &output), 1);
  EXPECT_NE(output.find("cannot serve"), std::string::npos) << output;
  std::filesystem::remove(root_ + "/run/pipe");
}

TEST_F(ServiceHostTest, ACallerWhoIsNotAnAdministratorChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {"/SERVICE"}), 0);
  for (const char* option : {"/UnregService", "/CLUSTER"}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(ZHK_VYRMGRS_DOUBLE, ZHK_VYRMGRS_DOUBLE, option, nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << option;
    registry::Value v;
    ASSERT_TRUE(ServiceValue(u"DependOnService", &v)) << option;
    EXPECT_EQ(MultiSz(v), std::vector<std::u16string>{u"RPCSS"}) << option;
  }
}

TEST_F(ServiceHostTest, StopAnswersTheCallsInFlightBeforeTheServiceStops) {
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {"/SERVICE"}), 0);
  Start();
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
  // The service loads its libraries from the module folder the node was started with.
  std::string service_log = ReadFile(root_ + "/log/Vyrmgrs.log");
  EXPECT_NE(service_log.find("module folder: " + base_ + "/modules\n"), std::string::npos) << service_log;

  // A second instance started by hand finds the end point held: it says so and exits 1, and the
  // first goes on serving.
  std::string output;
  EXPECT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {}, &output), 1);
  EXPECT_NE(output.find("cannot serve"), std::string::npos) << output;
  EXPECT_EQ(InstalledMask(), 42);

  std::atomic<ULONG> sleeping_status{99}, waiting_status{99};
  LONG member = 0;
  std::thread sleeping([&] {
    sleeping_status = CallService([&](handle_t b) { return RpcVyrIsClusterMember(b, &member); });
  });
  std::thread waiting([&] {
    waiting_status = CallService([](handle_t b) { return RpcKeloWaitForChangeNotification(b, 0); });
  });
  std::this_thread::sleep_for(300ms);  // both calls in flight
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  sleeping.join();
  waiting.join();
  EXPECT_EQ(sleeping_status, 0u);
  EXPECT_EQ(member, 7);
  EXPECT_EQ(waiting_status, ULONG(RPC_S_CALL_CANCELLED));
  std::string log = NodeLog();
  EXPECT_NE(log.find("Vyrmgrs: stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("SIGTERM"), std::string::npos) << log;
  EXPECT_EQ(log.find("killing"), std::string::npos) << log;
}

TEST_F(ServiceHostTest, AServiceThatCannotServeReportsStoppedWithItsReason) {
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {"/SERVICE"}), 0);
  Start();
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = OpenServiceW(m, u"Vyrmgrs", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }, 30s));

  // An instance started by hand holds the end point; the service started now cannot serve.
  pid_t pid = fork();
  if (pid == 0) {
    execl(ZHK_VYRMGRS_DOUBLE, ZHK_VYRMGRS_DOUBLE, nullptr);
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([] { return InstalledMask() == 42; }, 30s));
  StartServiceW(s, 0, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }, 30s));
  ASSERT_TRUE(QueryServiceStatus(s, &status));
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status.dwServiceSpecificExitCode, DWORD(zhk::rpc::RPC_S_DUPLICATE_ENDPOINT));
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  // Uninstalling the running service stops and deletes it.
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([] { return InstalledMask() == 42; }, 30s));
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_DOUBLE, {"/UnregService"}), 0);
  EXPECT_FALSE(Installed());
  EXPECT_EQ(InstalledMask(), -1);
  EXPECT_EQ(NodeLog().find("SIGTERM"), std::string::npos);
}

}  // namespace
}  // namespace zhk::vyrmgrs
