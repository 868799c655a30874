// The node's command lines as an administrator (and a user without rights) meets them: what each
// prints, on which stream, and its exit code. Users made by the test need root; their rows skip
// without it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_user.h"
#include "node/node.h"
#include "tests/e2e/node_fixture.h"
#include "tests/e2e/run_as.h"
#include "win32/eventlog.h"

namespace zhk::e2e {
namespace {

TEST_F(NodeTest, CommandLinesSayWhatIsTrueWithTheirExitCodes) {
  zhk::testing::TestUser admin("zhkadm"), stranger("zhkout");
  CreateAndStart({"4M"}, nullptr, admin.Available() ? admin.name() : "");
  const std::string none = base_ + "/none";
  const std::string group = admin.Available() ? admin.name() : "zhk-administrators";
  // A node whose driver modules do not load: one is no module, the other is named by a relative path.
  const std::string broken = base_ + "/broken", module = base_ + "/libBroken.so", missing = base_ + "/libNone.so";
  std::ofstream(module) << "not a module\n";
  ASSERT_EQ(chmod(module.c_str(), 0644), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "broken", "--root", broken, "--disk", "1M", "--driver",
                                          module}),
            0);
  {
    auto store = registry::Store::Open(broken + "/registry.db");
    ASSERT_TRUE(store);
    AddService(*store, u"Relative", 1, 1, "libzhk_test_driver.so");
  }
  // Two entries of the running node's event log.
  {
    auto store = registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store);
    registry::EventRecord older{0, 0, u"TestSource", EVENTLOG_ERROR_TYPE, 0, 0xC0001234, {u"first", u"second"}, {}};
    registry::EventRecord newer{0, 0, u"TestSource", EVENTLOG_INFORMATION_TYPE, 0, 7, {u"newest"}, {}};
    ASSERT_GT(store->AppendEvent(older), 0);
    ASSERT_GT(store->AppendEvent(newer), 0);
  }

  const std::string kNoText =
      "The description for Event ID ( 4660 ) in Source ( TestSource ) could not be found. It contains the following "
      "insertion string(s): first, second.\n";
  // A driver that create registers is the event source of its entries, its module their message file.
  {
    auto store = registry::Store::Open(broken + "/registry.db");
    ASSERT_TRUE(store);
    registry::KeyId source;
    registry::Value file;
    ASSERT_EQ(store->OpenKey(registry::kRegistryKey,
                             u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Broken", &source),
              ERROR_SUCCESS);
    ASSERT_EQ(store->GetValue(source, u"EventMessageFile", &file), ERROR_SUCCESS);
    EXPECT_TRUE(file == registry::Value::ExpandSz(FromUtf8(module)));
  }

  // An image that a node lists as a shared disk.
  const std::string shared = base_ + "/shared.img";
  std::ofstream(shared).close();
  std::filesystem::resize_file(shared, 1 << 20);
  // One that every user may write.
  const std::string open_shared = base_ + "/open-shared.img";
  std::filesystem::copy_file(shared, open_shared);
  chmod(open_shared.c_str(), 0666);
  // A folder every user may write.
  const std::string open_folder = base_ + "/open";
  std::filesystem::create_directory(open_folder);
  chmod(open_folder.c_str(), 0777);

  const std::string node = ZHK_NODE_PROGRAM, devices = ZHK_DEVICES_PROGRAM, sector = ZHK_SECTOR_PROGRAM,
                    host = ZHK_KERNEL_HOST_PROGRAM;
  enum Stream { kOut, kErr };
  struct Row {
    const zhk::testing::TestUser* user;
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    Stream stream;
    std::string text, more = "";  // found, in this order, in what the command writes to `stream`
  } rows[] = {
      // Help on every tool and command, on standard output.
      {nullptr, node, {"--help"}, 0, kOut, "usage: zhk-node create --name NAME", "       zhk-node events [--root DIR]\n"},
      {nullptr, node, {"-h"}, 0, kOut, "usage: zhk-node create --name NAME", "4 permission denied.\n"},
      {nullptr, node, {"create", "--help"}, 0, kOut, "usage: zhk-node create --name NAME --root DIR --disk SIZE",
       "\ncreate  makes a node"},
      {nullptr, node, {"start", "-h"}, 0, kOut, "usage: zhk-node start [--root DIR]", "\nstart   starts the kernel host"},
      {nullptr, node, {"stop", "--help"}, 0, kOut, "usage: zhk-node stop [--root DIR] [--timeout SECONDS]\n",
       "\nstop    stops"},
      {nullptr, node, {"status", "--help"}, 0, kOut, "usage: zhk-node status [--root DIR]\n", "\nstatus  shows"},
      {nullptr, node, {"events", "--help"}, 0, kOut, "usage: zhk-node events [--root DIR]\n", "\nevents  prints"},
      {nullptr, devices, {"--help"}, 0, kOut, "usage: zhk-devices [--root DIR]\n"},
      {nullptr, sector, {"--help"}, 0, kOut, "usage: zhk-sector [--root DIR] NAME read SECTOR\n"},
      {nullptr, sector, {"--root", root_, "-h"}, 0, kOut, "usage: zhk-sector [--root DIR] NAME read SECTOR\n"},
      {nullptr, host, {"--help"}, 0, kOut, "usage: zhk-kernel-host [--root DIR] [--admin-group NAME]\n"},
      // An unknown argument: one line, and where help is.
      {nullptr, node, {"status", "--bogus"}, 2, kErr, "zhk-node: unknown argument --bogus\ntry zhk-node --help\n"},
      {nullptr, node, {"create", "--disk", "1M", "--name"}, 2, kErr, "zhk-node: --name needs a value\ntry zhk-node --help\n"},
      {nullptr, node, {"bogus"}, 2, kErr, "zhk-node: unknown command bogus\ntry zhk-node --help\n"},
      {nullptr, devices, {"--bogus"}, 2, kErr, "zhk-devices: unknown argument --bogus\ntry zhk-devices --help\n"},
      {nullptr, sector, {"--bogus"}, 2, kErr, "zhk-sector: unknown argument --bogus\ntry zhk-sector --help\n"},
      {nullptr, host, {"--bogus"}, 2, kErr, "zhk-kernel-host: unknown argument --bogus\ntry zhk-kernel-host --help\n"},
      // A node that does not run: what starts it.
      {nullptr, sector, {"--root", broken, "PhysicalDrive0", "read", "0"}, 1, kErr,
       "zhk-sector: CreateFile failed: error 2 ERROR_FILE_NOT_FOUND; the node at " + broken +
           " does not run (zhk-node start --root " + broken + " starts it)\n"},
      {nullptr, devices, {"--root", broken}, 1, kErr,
       "did not answer: error 2 ERROR_FILE_NOT_FOUND; the node at " + broken + " does not run (zhk-node start --root " +
           broken + " starts it)\n"},
      // A root that holds no node.
      {nullptr, node, {"stop", "--root", none}, node::kExitNoNode, kErr, "zhk-node: no node at " + none + "\n"},
      {nullptr, node, {"status", "--root", none}, node::kExitNoNode, kOut, "no node at " + none + "\n"},
      {nullptr, node, {"events", "--root", none}, node::kExitNoNode, kErr, "zhk-node: no node at " + none + "\n"},
      // A user without rights is told so at once; status is for everyone.
      {&stranger, node, {"stop", "--root", root_}, node::kExitDenied, kErr,
       "zhk-node: permission denied: only root and the administrators of the node at " + root_ +
           " stop it (join group " + group + " or run as root)\n"},
      {&stranger, node, {"events", "--root", root_}, node::kExitDenied, kErr,
       "zhk-node: permission denied: the event log of the node at " + root_ +
           " is read by root and its administrators (join group " + group + " or run as root)\n"},
      {&stranger, node, {"status", "--root", root_}, 0, kOut, "  zhk-node             running (pid"},
      // The event log, oldest first; a source that names no message file reads as an event viewer shows it.
      {nullptr, node, {"events", "--root", root_}, 0, kOut, "  TestSource       Error          4660  " + kNoText,
       "  TestSource       Information       7  The description for Event ID ( 7 ) in Source ( TestSource ) could "
       "not be found. It contains the following insertion string(s): newest.\n"},
      {&admin, node, {"events", "--root", root_}, 0, kOut, "  TestSource       Error          4660  " + kNoText},
      // Creation refuses what cannot work and warns about what is odd.
      {nullptr, node, {"create", "--name", "n", "--root", none, "--disk", "1M", "--driver", missing}, 1, kErr,
       "zhk-node: no driver module at " + missing + "\n"},
      {nullptr, node, {"create", "--name", "n", "--root", none, "--admin-group", "zhk-no-such-group"}, 1, kErr,
       "zhk-node: no group zhk-no-such-group on this machine (make it with groupadd zhk-no-such-group, or name "
       "another with --admin-group)\n"},
      {nullptr, node, {"create", "--name", "n", "--root", none + "/n"}, 0, kErr,
       "zhk-node: warning: the node has no disk (give --disk SIZE)\n"},
      // Its summary counts every disk the node lists, the shared ones too.
      {nullptr, node, {"create", "--name", "s", "--root", base_ + "/s", "--disk", "1M", "--shared-disk", shared}, 0,
       kOut, "node s created at " + base_ + "/s with 2 disk(s), 1 of them shared\n"},
      // An image that others could change is no disk of a node.
      {nullptr, node, {"create", "--name", "o", "--root", base_ + "/o", "--disk", "1M", "--shared-disk", open_shared}, 1,
       kErr, "zhk-node: the shared disk image " + open_shared + " can be written by every user (chmod go-w " + open_shared +
       ")\n"},
      // Nor is a folder that others could change a program path of scheduled jobs.
      {nullptr, node, {"create", "--name", "p", "--root", base_ + "/p", "--disk", "1M", "--program-dir", open_folder + "/bin"},
       1, kErr, "zhk-node: cannot make the program path " + open_folder + "/bin: the folder " + open_folder +
       " can be written by every user (chmod go-w " + open_folder + ")\n"},
      // A driver that does not load fails the start, with its status and the kernel host's line.
      {nullptr, node, {"start", "--root", broken}, 1, kErr,
       "zhk-node: the driver Broken did not load (status 0xC0000135); kernel-host.log: zhk-kernel-host: driver Broken "
       "not loaded (0xC0000135): cannot load " + module,
       "zhk-node: the driver Relative did not load (status 0xC000003B); kernel-host.log: zhk-kernel-host: driver "
       "Relative not loaded (0xC000003B): ImagePath of Relative is not an absolute path: libzhk_test_driver.so\n"
       "zhk-node: the node did not start"},
      {nullptr, node, {"status", "--root", broken}, node::kExitNoNode, kOut,
       "  Broken               not loaded at the last start (driver, error 126)\n"
       "  Relative             not loaded at the last start (driver, error 161)\n"},
  };
  for (const Row& row : rows) {
    std::string line = row.program.substr(row.program.rfind('/') + 1);
    for (const auto& a : row.args) line += " " + a;
    if (row.user && !row.user->Available()) {
      std::fprintf(stderr, "row skipped (%s): %s\n", row.user->Why().c_str(), line.c_str());
      continue;
    }
    Output out;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(RunAs(row.user, row.program, row.args, &out, base_), row.exit_code)
        << line << "\nstdout:\n" << out.out << "stderr:\n" << out.err;
    const std::string& text = row.stream == kOut ? out.out : out.err;
    size_t at = text.find(row.text);
    EXPECT_NE(at, std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find(row.more, at == std::string::npos ? 0 : at), std::string::npos) << line << "\n" << text;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << line;
  }

  // A member of the node's administrators group stops the node, which runs as root.
  if (!admin.Available()) GTEST_SKIP() << admin.Why();
  Output out;
  ASSERT_EQ(RunAs(&admin, node, {"stop", "--root", root_}, &out, base_), 0) << out.err;
  EXPECT_EQ(out.out, "node at " + root_ + " stopped\n");
  started_ = false;
  for (const auto& p : node::NodeProcesses(root_)) EXPECT_EQ(p.pid, 0) << p.name;
  ASSERT_EQ(RunAs(nullptr, node, {"stop", "--root", root_}, &out, base_), 0) << out.err;
  EXPECT_EQ(out.out, "node at " + root_ + " was not running\n");
}

// Disks larger than the file system that would hold them: refused, with the sizes; larger than its free
// space only: made, with a warning. A 16 MiB file system of the test's own.
TEST_F(NodeTest, CreationSaysWhenTheDisksCannotFit) {
  const std::string small = Folder("small");
  if (mount("zhk-small", small.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string node = std::string(ZHK_NODE_PROGRAM);
  Output out;
  EXPECT_EQ(RunAs(nullptr, node, {"create", "--name", "n", "--root", small + "/a", "--disk", "100G"}, &out, base_), 1);
  EXPECT_NE(out.err.find("zhk-node: the disks (102400 MiB) do not fit on the file system of " + small +
                         "/a (16 MiB in all)\n"),
            std::string::npos)
      << out.err;
  EXPECT_FALSE(std::filesystem::exists(small + "/a"));
  std::ofstream(small + "/filler") << std::string(10 << 20, 'x');
  EXPECT_EQ(RunAs(nullptr, node, {"create", "--name", "n", "--root", small + "/b", "--disk", "8M"}, &out, base_), 0);
  EXPECT_NE(out.err.find("zhk-node: warning: the disks (8 MiB) are larger than the "), std::string::npos) << out.err;
  EXPECT_NE(out.err.find(" free on the file system of " + small + "/b; writes to them fail once it is full\n"),
            std::string::npos)
      << out.err;
  EXPECT_TRUE(std::filesystem::exists(small + "/b/disks/disk0.img"));
}

}  // namespace
}  // namespace zhk::e2e
