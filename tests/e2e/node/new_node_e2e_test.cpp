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

#include "tests/e2e/netdisk_two_node_fixture.h"
#include "tests/e2e/node_fixture.h"
#include "tests/e2e/snmpd.h"
#include "tests/e2e/spawn.h"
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

  // As the main command: create with the driver (and `more_drivers`), register the service and the
  // management object, start, and wait for the service.
  void MakeMainNode(const std::vector<std::string>& more_drivers = {}) {
    create_args_ = {"--driver", ZHK_QLDRIVER_MODULE};
    for (const std::string& driver : more_drivers) create_args_.insert(create_args_.end(), {"--driver", driver});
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

// A virtual disk served as a network disk is served again after the node restarts, cleanly or after
// every process of it was killed: the server driver loads before the snapshot-disk driver has bound the
// pool and brought the disk back, and still finds the disk. In a network namespace of its own, whose
// port the server's transport takes.
TEST_F(NewNode, AServedVirtualDiskIsServedAgainAfterTheNodeRestarts) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("newsrv", 1, &why);
  if (!net) GTEST_SKIP() << why;
  start_args_ = {"--netns", net->Name(0)};
  ASSERT_NO_FATAL_FAILURE(MakeMainNode({ZHK_KELO_SERVER_MODULE, ZHK_KELO_SUPPORT_MODULE}));
  std::string out;
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"pool", "p1", "/units:1,2"}, {"virtualdisk", "v1", "/capacity:16", "/pool:p1"}, {"virtualdisk", "v1", "/mapdrive:E"}}) {
    ASSERT_EQ(Shotcmd(step, &out), 0) << out;
  }
  auto served = [&] {
    return RunProgram(NETDISKCMD_PROGRAM, {"serve", "d1"}, &out, base_) == 0 &&
           out.find("Disk number:       Offline or unknown") == std::string::npos &&
           out.find("Disk number:") != std::string::npos;
  };
  ASSERT_EQ(RunProgram(NETDISKCMD_PROGRAM, {"serve", "d1", "E:"}, &out, base_), 0) << out;
  ASSERT_TRUE(served()) << out;
  for (const char* restart : {"stop", "kill"}) {
    if (std::string(restart) == "stop") {
      ASSERT_EQ(Node({"stop"}), 0);
    } else {
      ASSERT_GT(EndProcessesUnder(base_), 0);
    }
    ASSERT_EQ(Node({"start", "--netns", net->Name(0)}, &out), 0) << out;
    ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"Vyrmgrs"); }, 60s)) << restart;
    EXPECT_TRUE(WaitFor(served, 60s)) << "after a " << restart << ":\n" << out;
  }
  EXPECT_EQ(Node({"stop"}), 0);  // before its namespace goes
  started_ = false;
}

// One command of a table: a program (with the node's root and name set), its arguments, the exit code
// it must give and a text its output must hold ("" for none).
struct Step {
  std::string program;
  std::vector<std::string> args;
  int exit_code;
  std::string says;
};

TEST_F(NewNode, InstallsOnARunningNodeAndUninstallsOnlyWhatIsNotInUse) {
  if (!TestSnmpd::Installed()) GTEST_SKIP() << "snmpd is not installed (scripts/setup.sh installs it)";
  ASSERT_NO_FATAL_FAILURE(MakeMainNode());
  TestSnmpd snmpd;
  ASSERT_TRUE(snmpd.Start(Folder("snmpd"))) << "snmpd did not start";
  // Nowhere to show a window: VyrCheck's questions cannot be asked.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  const std::string node = ZHK_NODE_PROGRAM, install = ZHK_INSTALL_PROGRAM, vyrcheck = ZHK_VYRCHECK_PROGRAM;
  const std::string pool_in_use = "Warning: There is currently one Pool in use on this system.";
  const std::string view = ".1.3.6.1.4.1.58213.135";
  const std::string folder = root_ + "/ZHK";
  const Step steps[] = {
      // Out of order or mistyped: a relative socket path, an uninstall before the install.
      {ZHK_SNMP_HOST_PROGRAM, {"install", "--agentx-socket", "agentx/master"}, 2,
       "zhk-snmp-host: --agentx-socket needs an absolute path\n"},
      {ZHK_SNMP_HOST_PROGRAM, {"uninstall"}, 1,
       "zhk-snmp-host: the node has no service SNMP (zhk-snmp-host install registers it)\n"},
      // The SNMP service registered on the running node, then the suite installed into it: the agent
      // and the management object go into the installation folder where they are registered.
      {ZHK_SNMP_HOST_PROGRAM, {"install", "--agentx-socket", snmpd.AgentxSocket()}, 0, ""},
      {install, {"install"}, 0, ""},
      {node, {"service", "start", "SNMP", "--root", root_}, 0, "service SNMP running"},
      {SHOTCMD_PROGRAM, {"pool", "p1", "/units:1,2"}, 0, ""},
      // Uninstall checks first: a bound pool stops it, and VyrCheck /S says so without a display.
      {install, {"uninstall"}, 2, pool_in_use + "\nThe uninstall does not go on; nothing was removed."},
      {vyrcheck, {"/S"}, 2, "VyrCheck: " + pool_in_use + "\nThe uninstall does not go on."},
      {vyrcheck, {"/NO"}, 2, "VyrCheck: there is no display to ask the questions on"},
      {vyrcheck, {"/S", "/NO"}, 1, "Usage: VyrCheck [/S] | [/NO]"},
      {node, {"service", "stop", "SNMP", "--root", root_}, 0, "service SNMP stopped"},
      {node, {"service", "start", "NoSuchService", "--root", root_}, 1, "cannot start NoSuchService: error 1060"},
  };
  std::string out;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::filesystem::path(step.program).filename().string() + " " + step.args[0]);
    EXPECT_EQ(RunProgram(step.program, step.args, &out, base_), step.exit_code) << out;
    EXPECT_NE(out.find(step.says), std::string::npos) << out;
    if (step.args[0] == "start" || (step.args.size() > 1 && step.args[1] == "start" && step.exit_code == 0)) {
      // The agent answers a walk through snmpd, the node not restarted: its version, then the pools.
      std::string walk;
      EXPECT_TRUE(WaitFor([&] { return snmpd.Run("snmpwalk", {"-v2c", "-c", "public", snmpd.Target(), view}, &walk) == 0 &&
                                       walk.find(view + ".1.1.1.0 = ") != std::string::npos; },
                          60s))
          << walk;
    }
  }
  for (const char* module : {"libVYRMGRC.so", "libZhkSnmpAgent.so", "zizaru.ini"})
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + module)) << module;
  // A node root that names no node (a typo): the host's registration says so and makes nothing there.
  const std::string none = base_ + "/nonode";
  setenv("ZHK_NODE_ROOT", none.c_str(), 1);
  EXPECT_EQ(RunProgram(ZHK_SNMP_HOST_PROGRAM, {"install"}, &out, base_), 1);
  setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
  EXPECT_EQ(out, "zhk-snmp-host: there is no node at " + none +
                     " (zhk-node create makes one); the service SNMP was not registered\n");
  EXPECT_FALSE(std::filesystem::exists(none));

  // Without the pool the uninstall goes through and takes the installed modules with it.
  ASSERT_EQ(Shotcmd({"pool", "p1", "/delete"}, &out), 0) << out;
  EXPECT_EQ(RunProgram(install, {"uninstall"}, &out, base_), 0) << out;
  for (const char* module : {"libVYRMGRC.so", "libZhkSnmpAgent.so", "zizaru.ini"})
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + module)) << module;
}

// A network disk connected on a letter the user chose keeps it when its client's kernel host is
// killed and the node started again: the driver mounts the recorded disk anew and gives its partition
// the recorded letter, which is free, not the first free one.
class ClientRestart : public TwoNetdiskNodes {
 protected:
  ClientRestart() : TwoNetdiskNodes("newnd", {"8M", "16M"}) {}
  // Disk 1: one FAT partition from sector 2048.
  void PrepareNodeA() override {
    std::ofstream(base_ + "/layout") << "label: dos\nstart=2048, size=16384, type=6\n";
    Outcome sfdisk = Spawn("/usr/sbin/sfdisk", {"--no-reread", "--no-tell-kernel", a_ + "/disks/disk1.img"}, {},
                           base_, base_ + "/layout");
    ASSERT_EQ(sfdisk.code, 0) << sfdisk.out << sfdisk.err;
  }
  Outcome NetDiskCmd(const std::string& root, const std::string& name, const std::vector<std::string>& args) {
    return Spawn(NETDISKCMD_PROGRAM, args, {"ZHK_NODE_ROOT=" + root, "ZHK_NODE_NAME=" + name}, base_);
  }
};

TEST_F(ClientRestart, ARecordedNetworkDiskKeepsItsLetter) {
  const std::string text = "written through E: before the client's kernel host died";
  const std::string sector = "5";
  struct Row {
    std::string root, name;
    std::vector<std::string> args;
    std::string says;
  } rows[] = {
      {a_, "NODEA", {"serve", "d1", "/disk:1"}, ""},
      {a_, "NODEA", {"register", "NODEB"}, ""},
      {b_, "NODEB", {"use", "e:", "\\\\NODEA\\d1"}, "Network disk \\\\NODEA\\d1 connected to drive E.\n"},
  };
  for (const Row& r : rows) {
    Outcome o = NetDiskCmd(r.root, r.name, r.args);
    ASSERT_EQ(o.code, 0) << r.args[0] << ": " << o.out << o.err;
    EXPECT_EQ(o.out, r.says) << r.args[0];
  }
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"--root", b_, "E:", "write", sector, text}), 0);

  pid_t host = 0;
  std::ifstream(b_ + "/run/kernel-host.pid") >> host;
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", b_}) == 3; }, 60s));
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", b_, "--netns", net_->Name(1)}), 0);
  ASSERT_NO_FATAL_FAILURE(WaitForManagementService(b_));

  // E:, not C:, leads to the network disk again, and holds what was written through it.
  std::string out;
  ASSERT_TRUE(WaitFor([&] { return RunProgram(ZHK_SECTOR_PROGRAM, {"--root", b_, "E:", "read", sector}, &out) == 0; },
                      60s))
      << out;
  EXPECT_NE(out.find(text.substr(0, 16)), std::string::npos) << out;  // the dump's first line of text
  EXPECT_NE(RunProgram(ZHK_SECTOR_PROGRAM, {"--root", b_, "C:", "read", sector}, &out), 0) << out;
}

}  // namespace
}  // namespace zhk::e2e
