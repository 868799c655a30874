// Services of a node: started by zhk-node in dependency order with a control channel, controlled
// from another process (this one) through the service control manager's API, and stopped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/small_fs.h"
#include "node/node.h"
#include "tests/e2e/node_fixture.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

constexpr DWORD kOwnProcess = 0x10;
constexpr DWORD kAuto = 2;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text` in order: each must come after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << text;
    at = found + line.size();
  }
}

class NodeServices : public NodeTest {
 protected:
  // The API finds the node through this process's store: each test's own.
  void UseNode() {
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store_);
    registry::SetNodeStore(store_.get());
  }
  void TearDown() override {
    registry::SetNodeStore(nullptr);
    store_.reset();
    NodeTest::TearDown();
  }

  static void AddTestService(registry::Store& store, const std::u16string& name, std::vector<std::u16string> args,
                             const std::vector<std::u16string>& depends = {}) {
    AddService(store, name, kOwnProcess, kAuto, ZHK_TEST_SERVICE, args);
    if (!depends.empty()) {
      registry::KeyId key;
      ASSERT_EQ(store.OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, &key),
                ERROR_SUCCESS);
      ASSERT_EQ(store.SetValue(key, u"DependOnService", registry::Value::MultiSz(depends)), ERROR_SUCCESS);
    }
  }

  DWORD State(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    return status.dwCurrentState;
  }

  bool WaitState(SC_HANDLE service, DWORD state, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (State(service) != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string Log() { return ReadFile(root_ + "/log/zhk-node.log"); }
  std::string journal() const { return base_ + "/journal.txt"; }

  std::unique_ptr<registry::Store> store_;
};

TEST_F(NodeServices, StatesControlsAndAStubbornService) {
  start_args_ = {"--stop-timeout", "1"};
  std::u16string journal_path = FromUtf8(journal());
  CreateAndStart({}, [&](registry::Store& store) {
    AddTestService(store, u"Probe", {u"--journal", journal_path, u"--start-steps", u"2", u"--stop-steps", u"2",
                                     u"--exit-code", u"9"});
    AddTestService(store, u"Stubborn", {u"--ignore-stop", u"--ignore-term"});
  });
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr) << GetLastError();
  SC_HANDLE probe = OpenServiceW(manager, u"probe", SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_USER_DEFINED_CONTROL |
                                                       SERVICE_INTERROGATE);
  ASSERT_NE(probe, nullptr) << GetLastError();
  ASSERT_TRUE(WaitState(probe, SERVICE_RUNNING));

  std::string status;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}, &status, base_), 0);
  EXPECT_NE(status.find("Probe"), std::string::npos) << status;
  EXPECT_NE(status.find("running (pid"), std::string::npos) << status;

  // A user control reaches the handler; stop from this process reaches it too.
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(probe, 200, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(probe, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED) << s.dwCurrentState;
  EXPECT_FALSE(ControlService(probe, SERVICE_CONTROL_STOP, &s));  // stopping or stopped already
  ASSERT_TRUE(WaitState(probe, SERVICE_STOPPED));
  ASSERT_TRUE(QueryServiceStatus(probe, &s));
  EXPECT_EQ(s.dwServiceSpecificExitCode, 9u);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_FALSE(ControlService(probe, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ExpectInOrder(ReadFile(journal()), {"Probe running", "Probe control 200", "Probe stopping", "Probe stopped"});
  EXPECT_TRUE(std::filesystem::exists(root_ + "/log/Probe.log"));
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}, &status, base_), 0);
  EXPECT_NE(status.find("stopped (exit code 1066, service exit code 9)"), std::string::npos) << status;

  // The stubborn one ignores stop and SIGTERM: killed after the time-out.
  SC_HANDLE stubborn = OpenServiceW(manager, u"Stubborn", SERVICE_QUERY_STATUS);
  ASSERT_NE(stubborn, nullptr);
  EXPECT_EQ(State(stubborn), SERVICE_RUNNING);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  EXPECT_EQ(State(stubborn), SERVICE_STOPPED);
  ExpectInOrder(Log(), {"Probe: start pending (check point 0", "Probe: start pending (check point 1",
                        "Probe: start pending (check point 3", "Probe: running", "Probe: stop pending (check point 1",
                        "Probe: stop pending (check point 3", "Probe: stopped (exit code 1066, service exit code 9)",
                        "Probe stopped (exit code 0)"});
  ExpectInOrder(Log(), {"Stubborn did not stop in time (running", "sending SIGTERM",
                        "Stubborn did not stop in 1 s after SIGTERM; killing it", "Stubborn stopped (exit code 137)"});
  CloseServiceHandle(stubborn);
  CloseServiceHandle(probe);
  CloseServiceHandle(manager);
}

// A node started from the shell of another node (whose ZHK_NODE_NAME that shell holds): its own
// processes know it by its own name, or their calls to the other node would come back to this one.
TEST_F(NodeServices, ANodeStartedFromAnotherNodesShellKnowsItselfByItsOwnName) {
  setenv("ZHK_NODE_NAME", "OTHERNODE", 1);
  CreateAndStart({}, [&](registry::Store& store) { AddTestService(store, u"Probe", {}); });
  unsetenv("ZHK_NODE_NAME");
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr) << GetLastError();
  SC_HANDLE probe = OpenServiceW(manager, u"Probe", SERVICE_QUERY_STATUS);
  ASSERT_NE(probe, nullptr) << GetLastError();
  ASSERT_TRUE(WaitState(probe, SERVICE_RUNNING));
  int seen = 0;
  for (const auto& p : node::NodeProcesses(root_)) {
    // The supervisor's own start environment stays as the shell gave it; what it starts is checked.
    if (!p.pid || p.name == "zhk-node") continue;
    std::string environment = ReadFile("/proc/" + std::to_string(p.pid) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    environment.insert(0, "\n");
    EXPECT_NE(environment.find("\nZHK_NODE_NAME=E2ENODE\n"), std::string::npos) << p.name;
    EXPECT_EQ(environment.find("OTHERNODE"), std::string::npos) << p.name;
    ++seen;
  }
  EXPECT_GE(seen, 2);  // the kernel host and Probe
  CloseServiceHandle(probe);
  CloseServiceHandle(manager);
}

// A node whose root has run out of room while a service stops: the state others read cannot be
// written then, and catches up by itself once there is room again.
TEST_F(NodeServices, AStateWrittenOnAFullDiskCatchesUpOnceThereIsRoom) {
  const zhk::testing::SmallFileSystem fs(root_, "size=16m,mode=0755");
  if (!fs.Mounted()) GTEST_SKIP() << fs.Why();
  CreateAndStart({}, [&](registry::Store& store) { AddTestService(store, u"Probe", {}); });
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr) << GetLastError();
  SC_HANDLE probe = OpenServiceW(manager, u"Probe", SERVICE_QUERY_STATUS | SERVICE_STOP);
  ASSERT_NE(probe, nullptr) << GetLastError();
  ASSERT_TRUE(WaitState(probe, SERVICE_RUNNING));
  fs.Fill();
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(probe, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  // The supervisor has finished with the program once its pid file is gone.
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(root_ + "/run/Probe.pid"); }, std::chrono::seconds(20)));
  fs.Unfill();
  EXPECT_TRUE(WaitState(probe, SERVICE_STOPPED, 5));
  std::string status;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}, &status, base_), 0);
  EXPECT_NE(status.find("Probe                stopped"), std::string::npos) << status;
  CloseServiceHandle(probe);
  CloseServiceHandle(manager);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
}

// An automatic service whose program ends at once fails the start, as a driver that does not load
// does: what ended and what it said last, and nothing of the node is left running.
TEST_F(NodeServices, AnAutomaticServiceThatEndsAtOnceFailsTheStart) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "e2enode", "--root", root_}), 0);
  {
    auto store = registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store);
    AddTestService(*store, u"Probe", {u"--journal", FromUtf8(journal())});
    AddTestService(*store, u"Quitter", {u"--bogus"});
  }
  std::string err;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}, &err, base_), 1);
  ExpectInOrder(err, {"zhk-node: the service Quitter did not start: its program ended (exit code 2",
                      "; Quitter.log: zhk_test_service: unknown argument --bogus", "zhk-node: the node did not start"});
  EXPECT_EQ(err.find("Probe did not start"), std::string::npos) << err;
  for (const auto& p : node::NodeProcesses(root_)) EXPECT_EQ(p.pid, 0) << p.name << " still runs";
  ExpectInOrder(ReadFile(journal()), {"Probe running", "Probe stopped"});
}

TEST_F(NodeServices, DependenciesOrderStartAndStop) {
  std::u16string j = FromUtf8(journal());
  CreateAndStart({}, [&](registry::Store& store) {
    // Named so that their own order is the wrong one.
    AddTestService(store, u"Base", {u"--journal", j, u"--start-steps", u"3"}, {u"RPCSS"});
    AddTestService(store, u"Alpha", {u"--journal", j}, {u"bAsE"});
    AddTestService(store, u"Orphan", {u"--journal", j}, {u"Missing"});
    AddTestService(store, u"Chained", {u"--journal", j}, {u"Orphan"});
  });
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE alpha = OpenServiceW(manager, u"Alpha", SERVICE_QUERY_STATUS);
  SC_HANDLE orphan = OpenServiceW(manager, u"Orphan", SERVICE_QUERY_STATUS);
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(orphan, nullptr);
  ASSERT_TRUE(WaitState(alpha, SERVICE_RUNNING));
  EXPECT_EQ(State(orphan), SERVICE_STOPPED);
  std::string log = Log();
  EXPECT_NE(log.find("Orphan not started: it depends on Missing, which is not a service of this node"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Chained not started: its dependency Orphan did not start"), std::string::npos) << log;

  // B depending on A: stopping A alone is refused while B runs.
  SC_HANDLE base = OpenServiceW(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), u"Base", SERVICE_STOP);
  ASSERT_NE(base, nullptr);
  SERVICE_STATUS s{};
  EXPECT_FALSE(ControlService(base, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_DEPENDENT_SERVICES_RUNNING);

  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  std::string journal_text = ReadFile(journal());
  ExpectInOrder(journal_text, {"Base running", "Alpha running", "Alpha stopped", "Base stopped"});
  EXPECT_EQ(journal_text.find("Orphan"), std::string::npos) << journal_text;
  EXPECT_EQ(journal_text.find("Chained"), std::string::npos) << journal_text;
  CloseServiceHandle(base);
  CloseServiceHandle(alpha);
  CloseServiceHandle(orphan);
  CloseServiceHandle(manager);
}

// Start waits for its automatic services to run, a slow one too while it stays within the start's
// settling time; --wait waits as long as the service's wait hints ask.
TEST_F(NodeServices, StartWithWaitReturnsOnceTheServicesRun) {
  start_args_ = {"--wait"};
  CreateAndStart({}, [&](registry::Store& store) {
    AddTestService(store, u"Slow", {u"--start-steps", u"10"});  // 2 s of check points
  });
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE slow = OpenServiceW(manager, u"Slow", SERVICE_QUERY_STATUS);
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(State(slow), SERVICE_RUNNING);

  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
  EXPECT_EQ(State(slow), SERVICE_RUNNING);
  CloseServiceHandle(slow);
  CloseServiceHandle(manager);
}

// A service created and started while the node runs, deleted while it runs: removed when it stops.
TEST_F(NodeServices, StartedAndDeletedThroughTheApi) {
  CreateAndStart({});
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE late = CreateServiceW(manager, u"Late", u"Late service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, FromUtf8(ZHK_TEST_SERVICE).c_str(),
                                  nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
  ASSERT_NE(late, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(late, 0, nullptr)) << GetLastError();
  EXPECT_FALSE(StartServiceW(late, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(WaitState(late, SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(late));
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(late, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_TRUE(WaitState(late, SERVICE_STOPPED));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  SC_HANDLE gone;
  // The key goes first, then the log says so.
  while (Log().find("Late removed (it was marked for deletion)") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(Log().find("Late removed (it was marked for deletion)"), std::string::npos) << Log();
  gone = OpenServiceW(manager, u"Late", SERVICE_QUERY_STATUS);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(late);
  CloseServiceHandle(manager);
}

// A service started again as soon as it reports itself stopped, while its program still ends: the
// start waits for that program, or ends it after the stop time-out.
TEST_F(NodeServices, StartedAgainWhileItsProgramStillEnds) {
  start_args_ = {"--stop-timeout", "2"};
  CreateAndStart({}, [&](registry::Store& store) {
    AddTestService(store, u"Brief", {u"--linger-ms", u"500"});
    AddTestService(store, u"Slow", {u"--linger-ms", u"60000"});
  });
  UseNode();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  for (const char16_t* name : {u"Brief", u"Slow"}) {
    SCOPED_TRACE(ToUtf8(name));
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(WaitState(service, SERVICE_RUNNING));
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    ASSERT_TRUE(WaitState(service, SERVICE_STOPPED));
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(WaitState(service, SERVICE_RUNNING));
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  EXPECT_EQ(Log().find("Brief reported stopped but"), std::string::npos) << Log();
  ExpectInOrder(Log(), {"Brief stopped (exit code 0)", "started Brief", "Slow: stopped",
                        "Slow reported stopped but its program did not end in 2 s", "Slow stopped", "started Slow"});
}

}  // namespace
}  // namespace zhk::e2e
