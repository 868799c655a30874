// What a new administrator meets on a node made as the main command (scripts/demo.sh) makes one:
// zhk-node create --driver, the management service and object registered, the node started, and
// nothing set in the environment but the node's root and name. Each test walks a table of commands
// with the outcomes they must have.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/node_fixture.h"
#include "win32/volume.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

class NewNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // The suite's programs find its modules by themselves.
    unsetenv("ZHK_MODULE_DIR");
    setenv("ZHK_NODE_NAME", "e2enode", 1);
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    unsetenv("ZHK_MODULE_DIR");
    registry::SetNodeStore(nullptr);
    store_.reset();
    NodeTest::TearDown();
  }

  // As the main command: create with the driver, register the service and the management object,
  // start, and wait for the service.
  void MakeMainNode() {
    create_args_ = {"--driver", ZHK_QLDRIVER_MODULE};
    CreateAndStart({"64M", "32M", "32M"}, [](registry::Store&) {
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
      ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {ZHK_VYRMGRC_MODULE}), 0);
    });
    // This process reads the node's registry as its programs do.
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    registry::SetNodeStore(store_.get());
    ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"Vyrmgrs"); }, 60s));
  }

  int Node(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> all = args;
    all.insert(all.begin() + 1, {"--root", root_});
    return RunProgram(ZHK_NODE_PROGRAM, all, out, base_);
  }
  int Shotcmd(const std::vector<std::string>& args, std::string* out = nullptr) {
    return RunProgram(SHOTCMD_PROGRAM, args, out, base_);
  }
  std::string Events() {
    std::string out;
    Node({"events"}, &out);
    return out;
  }

  std::unique_ptr<registry::Store> store_;
};

std::string FileSystemOf(const char16_t* root) {
  WCHAR name[32] = {};
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, 32)) return "error " + std::to_string(GetLastError());
  return ToUtf8(name);
}

TEST_F(NewNode, FormatsTheVirtualDiskItMakesAndLogsAFormatThatCannotBeDone) {
  ASSERT_NO_FATAL_FAILURE(MakeMainNode());
  std::string out;
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"pool", "p1", "/units:1,2"}, {"virtualdisk", "v1", "/capacity:16", "/pool:p1"}, {"virtualdisk", "v1", "/mapdrive:E"}}) {
    ASSERT_EQ(Shotcmd(step, &out), 0) << out;
  }
  struct Row {
    const char* fs;
    const char* seen;
  } rows[] = {{"FAT", "FAT"}, {"NTFS", "NTFS"}, {"FAT", "FAT"}};
  for (const Row& r : rows) {
    EXPECT_EQ(Shotcmd({"virtualdisk", "v1", "/format", std::string("/fs:") + r.fs}, &out), 0) << r.fs << ": " << out;
    EXPECT_EQ(FileSystemOf(u"E:\\"), r.seen);
  }

  // A node started with a module folder that lacks the format library: the format fails, and the
  // service's entry in the event log names the library and the folder.
  const std::string empty = Folder("no-modules");
  ASSERT_EQ(Node({"stop"}), 0);
  setenv("ZHK_MODULE_DIR", empty.c_str(), 1);
  ASSERT_EQ(Node({"start"}), 0);
  unsetenv("ZHK_MODULE_DIR");
  ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"Vyrmgrs"); }, 60s));
  EXPECT_EQ(Shotcmd({"virtualdisk", "v1", "/format", "/fs:NTFS"}, &out), 0x485 & 0xFF) << out;
  EXPECT_NE(out.find("0x00000485"), std::string::npos) << out;
  const std::string events = Events();
  EXPECT_NE(events.find("The virtual disk v1 (E:) could not be formatted as NTFS: the format library fmifs.dll is "
                        "not in the module folder " + empty + " (error 1157)."),
            std::string::npos)
      << events;
}

TEST_F(NewNode, AKernelHostKilledStopsTheNodeWhichThenStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeMainNode());
  pid_t host = 0;
  std::ifstream(root_ + "/run/kernel-host.pid") >> host;
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  // The supervisor notices, stops the services and ends: status tells the node stopped (exit 3).
  std::string status;
  ASSERT_TRUE(WaitFor([&] { return Node({"status"}, &status) == 3; }, 60s)) << status;
  EXPECT_EQ(status.find("running"), std::string::npos) << status;
  const std::string events = Events();
  EXPECT_NE(events.find("zhk-node         Error             1  The kernel host of this node (pid " + std::to_string(host) +
                        ") ended unexpectedly (signal 9)."),
            std::string::npos)
      << events;
  // And start makes it whole again.
  ASSERT_EQ(Node({"start"}, &status), 0) << status;
  ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"Vyrmgrs"); }, 60s));
  EXPECT_EQ(Node({"status"}, &status), 0) << status;
  std::string out;
  EXPECT_EQ(Shotcmd({"units"}, &out), 0) << out;
}

}  // namespace
}  // namespace zhk::e2e
