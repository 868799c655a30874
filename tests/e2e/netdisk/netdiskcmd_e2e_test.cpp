// netdiskcmd between two nodes started by zhk-node, each in a network namespace of its own on one
// bridge: node A (Kelo_Support, Kelo_Server, VYRMGRS, a second disk partitioned with sfdisk) serves its
// disk 1 and registers NODEB; node B (Kelo, VYRMGRS) connects it on E:, and a sector written through
// B's E: is read back from A's disk image. Stopping the disk from B fails while B is connected, and
// works once B let go; a client that is not registered is refused.
//
// Every netdiskcmd run is a program of its node (ZHK_NODE_ROOT, ZHK_NODE_NAME). Needs root (network
// namespaces) and iproute2; skips without them.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "tests/e2e/netdisk_two_node_fixture.h"
#include "tests/e2e/spawn.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

// The served disk's partition: sectors 2048 to 18431 of disk 1.
constexpr ULONG kPartitionStart = 2048;
constexpr ULONG kSector = 5;

// What the mount table of netdiskcmd prints for a failing status (the status in hexadecimal first).
std::string MountFailureText(ULONG status, const std::string& server, const std::string& disk) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", unsigned(status));
  const std::string path = "\\\\" + server + "\\" + disk;
  const std::string error = "Error " + std::string(hex) + ": ";
  switch (status) {
    case 5:
    case 85:
    case 0xC0000038:
    case 0x80000011: return error + path + " is already mounted on a computer.\n";
    case 15: return error + "Internal mount error.\n";
    case 59:
    case 0xC0000259:
      return error + "Failed to connect to " + path + "\nCheck that your computer is registered to connect to "
                                                      "network disks on " + server + ".\n";
    case 1450: return error + "Insufficient system resources to complete the operation.\n";
    case 0xE0000010: return error + "Could not find network disk " + path + "\n";
    default: return error + "Unable to bring network disk " + path + " online.\n";
  }
}

class NetDiskCmdTwoNodes : public TwoNetdiskNodes {
 protected:
  NetDiskCmdTwoNodes() : TwoNetdiskNodes("ndcmd", {"8M", "16M"}) {}

  // Disk 1: one FAT partition from sector 2048, written by sfdisk.
  void PrepareNodeA() override {
    std::ofstream(base_ + "/layout") << "label: dos\nstart=" << kPartitionStart << ", size=16384, type=6\n";
    Outcome sfdisk = Spawn("/usr/sbin/sfdisk", {"--no-reread", "--no-tell-kernel", a_ + "/disks/disk1.img"}, {},
                           base_, base_ + "/layout");
    ASSERT_EQ(sfdisk.code, 0) << sfdisk.out << sfdisk.err;
  }

  // netdiskcmd as a program of node A or B.
  Outcome OnA(const std::vector<std::string>& args) { return NetDiskCmd(a_, "NODEA", args); }
  Outcome OnB(const std::vector<std::string>& args) { return NetDiskCmd(b_, "NODEB", args); }
  Outcome NetDiskCmd(const std::string& root, const std::string& name, const std::vector<std::string>& args) {
    Outcome r = Spawn(NETDISKCMD_PROGRAM, args, {"ZHK_NODE_ROOT=" + root, "ZHK_NODE_NAME=" + name}, base_);
    std::string line;
    for (const auto& a : args) line += " " + a;
    std::fprintf(stderr, "[%s] netdiskcmd%s -> %d\n%s%s", name.c_str(), line.c_str(), r.code, r.out.c_str(),
                 r.err.c_str());
    return r;
  }

};

TEST_F(NetDiskCmdTwoNodes, ServeRegisterUseAndStop) {
  Outcome r = OnA({"serve", "d1", "/disk:1"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(OnA({"register", "NODEB"}).code, 0);
  r = OnA({"serve"});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\nThis computer is configured to serve 1 network disk:\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nD1" + std::string(37, ' ') + "1"), std::string::npos) << r.out;
  r = OnA({"register"});
  EXPECT_EQ(r.out, "\nClients registered to connect to network disks served by this computer:  \n\n NODEB\n");

  r = OnB({"use", "e:", "\\\\NODEA\\d1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Network disk \\\\NODEA\\d1 connected to drive E.\n");
  r = OnB({"use"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\\\\NODEA\\D1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connected"), std::string::npos) << r.out;

  // A sector written through B's E: is on A's disk.
  const std::string text = "written through netdiskcmd's E: on NODEB";
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"--root", b_, "E:", "write", std::to_string(kSector), text}), 0);
  const std::string image = a_ + "/disks/disk1.img";
  EXPECT_TRUE(WaitFor(
      [&] {
        auto bytes = ReadImage(image, off_t(kPartitionStart + kSector) * 512, text.size());
        return std::string(bytes.begin(), bytes.end()) == text;
      },
      30s));

  // B cannot stop A's serving while it is connected, and can once it let go.
  r = OnB({"nodea", "serve", "d1", "/delete"});
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.out, "Error E001000F: Failed to stop serving the network disk; a client is currently connected to it.\n");
  r = OnB({"use", "e:", "/delete"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = OnB({"nodea", "serve", "d1", "/delete"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = OnA({"serve"});
  EXPECT_EQ(r.out, "\nThis computer is not serving any network disks.\n\n");

  // With only another client registered, B is refused.
  ASSERT_EQ(OnA({"serve", "d1", "/disk:1"}).code, 0);
  ASSERT_EQ(OnA({"register", "NODEC"}).code, 0);
  r = OnA({"register", "NODEB", "/delete"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = OnB({"use", "*", "\\\\NODEA\\d1"});
  EXPECT_NE(r.code, 0);
  unsigned status = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "netdiskcmd: status 0x%x", &status), 1) << r.err;
  EXPECT_EQ(status, 0xC0000259u) << "refused as a client that is not registered";
  EXPECT_EQ(r.out.rfind(MountFailureText(status, "NODEA", "d1"), 0), 0u) << r.out;

  // A disk the server does not serve: its management service says so at once.
  auto started = std::chrono::steady_clock::now();
  r = OnB({"use", "*", "\\\\NODEA\\nosuch"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.code, 0x10);
  EXPECT_EQ(r.out, "Error E0010010: Could not find network disk \\\\NODEA\\nosuch\nNODEA does not serve a network disk "
                   "of that name.\n");
  // A server no one answers for: told apart, and ssh's own words stay out of the output.
  r = OnB({"use", "*", "\\\\NODEZ\\d1"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "Error E0000010: Could not find network disk \\\\NODEZ\\d1\nNo computer named NODEZ answered, or it "
                   "does not serve a network disk of that name.\n");
  EXPECT_EQ(r.err.find("ssh"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zhk::e2e
