// Services registered by Varuveriv on a node started by zhk-node: the program creates its service on
// "/SERVICE" and the node's service control starts it; a service that never reaches running, a
// registration program that fails and one that hangs fail their entries with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/node_fixture.h"
#include "win32/services.h"

namespace {

using zhk::e2e::RunProgram;

class KolregNodeTest : public zhk::e2e::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    CreateAndStart({});
    file_ = base_ + "/zizaru.ini";
    log_ = base_ + "/fixture.log";
  }
  // Varuveriv on a file with one service entry; its exit code, its messages in *output.
  int Varuveriv(const std::vector<std::string>& switches, const std::string& entry, std::string* output) {
    std::ofstream(file_, std::ios::trunc) << "[Service]\nSRVC1=" << entry << "\n";
    std::vector<std::string> args = switches;
    args.push_back(file_);
    return RunProgram(VARUVERIV_PROGRAM, args, output, base_);
  }
  std::string Entry(const std::string& name, const std::string& options) {
    return name + "," + SETUP_FIXTURE_PROGRAM + " --name " + name + " --log " + log_ + options;
  }
  DWORD State(const std::u16string& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return state;
  }
  bool Has(const std::string& line) {
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  }
  std::string file_, log_;
};

TEST_F(KolregNodeTest, ServiceRegistersRunsAndGoesAway) {
  std::string output;
  EXPECT_EQ(Varuveriv({"/V"}, Entry("SetupFixA", ""), &output), 0) << output;
  EXPECT_NE(output.find("The service SetupFixA has started successfully."), std::string::npos) << output;
  EXPECT_TRUE(Has("/SERVICE SetupFixA"));
  EXPECT_EQ(State(u"SetupFixA"), SERVICE_RUNNING);
  // Registering again stops the running service first, then starts it again.
  EXPECT_EQ(Varuveriv({}, Entry("SetupFixA", ""), &output), 0) << output;
  EXPECT_EQ(State(u"SetupFixA"), SERVICE_RUNNING);

  EXPECT_EQ(Varuveriv({"/U"}, Entry("SetupFixA", ""), &output), 0) << output;
  EXPECT_TRUE(Has("/UNREGSERVICE SetupFixA"));
  EXPECT_TRUE(zhk::e2e::WaitFor([&] { return State(u"SetupFixA") == 0; }, std::chrono::seconds(30)));
}

TEST_F(KolregNodeTest, FailingServiceEntries) {
  struct Case {
    std::string name, options;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"SetupFixNever", " --run never", 9, "The service SetupFixNever is registered, but would not start."},
      {"SetupFixExit", " --run exit", 9, "The service SetupFixExit is registered, but would not start."},
      {"SetupFixBad", " --exit 1", 7, "Unable to register service stored in"},
      {"SetupFixHang", " --hang", 7, "Unable to register service stored in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    // Only the hanging program meets the short limit.
    if (c.options == " --hang") setenv("ZHK_KOLREG_TIMEOUT_MS", "1500", 1);
    EXPECT_EQ(Varuveriv({}, Entry(c.name, c.options), &output), c.code);
    unsetenv("ZHK_KOLREG_TIMEOUT_MS");
    EXPECT_NE(output.find("ZIZARU Failed: " + c.message), std::string::npos) << output;
  }
  // The hanging program was stopped: nothing created its service.
  EXPECT_EQ(State(u"SetupFixHang"), 0u);
}

}  // namespace
