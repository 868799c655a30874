// The network-disk consoles as the zhk-console program on two nodes started by zhk-node (network
// namespaces on one bridge): node A with the snapshot-disk and network-disk server drivers, node B a
// network-disk client, each with its management service and the network-disk console registered;
// scripts of user actions run zhk-console on either node, beside netdiskcmd. NetdiskExtensionProgram
// adds the snapshot console and its network-disk extension on A, and two spare disks there for a pool.
//
// Needs root (network namespaces) and iproute2; skips without them.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/netdisk_two_node_fixture.h"
#include "tests/e2e/spawn.h"

namespace zhk::e2e {

inline constexpr ULONG kPartitionStart = 2048;  // the served disk's partition: sectors 2048 to 18431 of disk 1
inline const std::string kKeloMgr = "{366D818B-9DCC-4446-88D0-F8844D8BFB5C}";
inline const std::string kLocalRoot = "Zuruded Oroz Eraroru on Local Machine";
inline const std::string kSnapshotConsole = "{6D3A21C4-58B2-4F0E-931D-2C7E41A50B11}";

// The console with the snap-in for this computer, its served or connected folder selected.
inline std::string AddSnapin(const std::string& folder) {
  return "modal Add Snap-in => 12325\n"
         "add-snapin " + kKeloMgr + "\n"
         "expand 0 " + kLocalRoot + "\n"
         "select 0 " + kLocalRoot + "/" + folder + "\n";
}

class NetdiskConsoleProgram : public TwoNetdiskNodes {
 protected:
  explicit NetdiskConsoleProgram(std::vector<std::string> disks_of_a = {"8M", "16M"})
      : TwoNetdiskNodes("ndprog", std::move(disks_of_a)) {
    test_clock_ = true;
  }

  // A also has the snapshot-disk driver.
  void AddSnapshotDriverToA() {
    auto store = registry::Store::Open(a_ + "/registry.db");
    ASSERT_TRUE(store);
    AddService(*store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
  }
  // Disk `disk` of A: one FAT partition of `sectors` from sector 2048, written by sfdisk.
  void PartitionDiskOfA(int disk, int sectors) {
    std::ofstream(base_ + "/layout") << "label: dos\nstart=" << kPartitionStart << ", size=" << sectors << ", type=6\n";
    Outcome sfdisk = Spawn("/usr/sbin/sfdisk",
                           {"--no-reread", "--no-tell-kernel", a_ + "/disks/disk" + std::to_string(disk) + ".img"}, {},
                           base_, base_ + "/layout");
    ASSERT_EQ(sfdisk.code, 0) << sfdisk.out << sfdisk.err;
  }
  // Disk 1 partitioned.
  void PrepareNodeA() override {
    ASSERT_NO_FATAL_FAILURE(AddSnapshotDriverToA());
    ASSERT_NO_FATAL_FAILURE(PartitionDiskOfA(1, 16384));
  }

  void SetUp() override {
    TwoNetdiskNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& root : {a_, b_}) {
      setenv("ZHK_NODE_ROOT", root.c_str(), 1);
      ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {"/s", ZHK_KELOMGR}), 0);
    }
    // Qt and fontconfig keep caches for the life of the program; its leak checker lets go of what
    // those libraries' own frames allocated.
    suppressions_ = base_ + "/console-lsan.supp";
    std::ofstream(suppressions_) << "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libQt6XcbQpa\n"
                                    "leak:libqxcb\nleak:libfontconfig\nleak:libfreetype\nleak:libglib-2.0\n";
  }

  std::vector<std::string> Env(const std::string& root, const std::string& name) {
    return {"ZHK_NODE_ROOT=" + root, "ZHK_NODE_NAME=" + name, "LSAN_OPTIONS=suppressions=" + suppressions_};
  }
  std::string NameOf(const std::string& root) { return root == a_ ? "NODEA" : root == b_ ? "NODEB" : "NODEC"; }

  Outcome NetDiskCmd(const std::string& root, const std::vector<std::string>& args) {
    Outcome r = Spawn(NETDISKCMD_PROGRAM, args, Env(root, NameOf(root)), base_);
    std::string line;
    for (const auto& a : args) line += " " + a;
    std::fprintf(stderr, "[%s] netdiskcmd%s -> %d\n%s%s", NameOf(root).c_str(), line.c_str(), r.code, r.out.c_str(),
                 r.err.c_str());
    return r;
  }

  // zhk-console on the node with `script` (and the console file and snap-in arguments in `args`), run
  // through `wrapper` when one is given; its exit code (0: every step held), its output printed.
  int Console(const std::string& root, const std::string& script, const std::vector<std::string>& args = {},
              const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {}) {
    const std::string path = base_ + "/script-" + std::to_string(++scripts_) + ".txt";
    std::ofstream(path) << script;
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {ZHK_CONSOLE_PROGRAM, "--script", path});
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string program = argv.front();
    argv.erase(argv.begin());
    std::vector<std::string> all = Env(root, NameOf(root));
    all.insert(all.end(), env.begin(), env.end());
    Outcome r = Spawn(program, argv, all, base_);
    std::fprintf(stderr, "[%s] zhk-console script %d -> %d\n%s%s", NameOf(root).c_str(), scripts_, r.code,
                 r.out.c_str(), r.err.c_str());
    return r.code;
  }

  std::string suppressions_;
  int scripts_ = 0;
};

class NetdiskExtensionProgram : public NetdiskConsoleProgram {
 protected:
  explicit NetdiskExtensionProgram(std::vector<std::string> disks_of_a = {"8M", "16M", "16M"})
      : NetdiskConsoleProgram(std::move(disks_of_a)) {}

  // Disks 1 and 2 of A are spare, for the pool.
  void PrepareNodeA() override { AddSnapshotDriverToA(); }
  void SetUp() override {
    NetdiskConsoleProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("ZHK_NODE_ROOT", a_.c_str(), 1);
    ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {"/s", ZHK_SNAPSHOT_MODULE}), 0);
    ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {"/s", ZHK_KELOEXT}), 0);
  }
  Outcome Shotcmd(const std::vector<std::string>& args) {
    Outcome r = Spawn(SHOTCMD_PROGRAM, args, Env(a_, "NODEA"), base_);
    std::fprintf(stderr, "[NODEA] shotcmd -> %d\n%s%s", r.code, r.out.c_str(), r.err.c_str());
    return r;
  }
};

}  // namespace zhk::e2e
