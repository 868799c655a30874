// What a node runs as root, attacked by a local user who owns a folder on the way to it: a driver
// module whose folder the user swaps with one of their own while the node starts again and again, a
// service program in the user's folder, and a node root made inside it. Each is refused, and the
// user's code never runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_user.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NodeTrust : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    user_ = std::make_unique<zhk::testing::TestUser>("zhkowner");
    if (!user_->Available()) GTEST_SKIP() << user_->Why();
    theirs_ = Folder("theirs");
    ASSERT_EQ(chown(theirs_.c_str(), user_->uid(), user_->gid()), 0);
    mark_ = base_ + "/mark";
    setenv("ZHK_TRUST_MARK", mark_.c_str(), 1);  // the user's library writes here when loaded
  }
  void TearDown() override {
    if (swapper_ > 0) {
      kill(swapper_, SIGKILL);
      waitpid(swapper_, nullptr, 0);
    }
    unsetenv("ZHK_TRUST_MARK");
    NodeTest::TearDown();
  }
  // A file copied where the node will find it, mode 0755, owned by `owner` (root when null).
  void Place(const std::string& from, const std::string& to, const zhk::testing::TestUser* owner = nullptr) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    if (owner) {
      ASSERT_EQ(chown(to.c_str(), owner->uid(), owner->gid()), 0);
    }
  }
  // The user exchanges two folders of theirs as fast as they can until the test ends.
  void SwapForever(const std::string& a, const std::string& b) {
    swapper_ = fork();
    if (swapper_ == 0) {
      if (!user_->Become()) _exit(125);
      for (;;) syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */);
    }
    ASSERT_GT(swapper_, 0);
  }

  std::unique_ptr<zhk::testing::TestUser> user_;
  std::string theirs_, mark_;
  pid_t swapper_ = -1;
};

// The driver module is root's, in a folder of root's, but a folder above it is the user's: they swap
// the module's folder with theirs while the node starts, 13 times. Not one start loads a driver from
// there, and every start names the user's folder.
TEST_F(NodeTrust, DriverBelowAUsersFolderIsNeverLoaded) {
  const std::string good = theirs_ + "/lib", evil = theirs_ + "/evil";
  fs::create_directories(good);
  fs::create_directories(evil);
  ASSERT_EQ(chown(evil.c_str(), user_->uid(), user_->gid()), 0);
  Place(ZHK_TEST_DRIVER_MODULE, good + "/libSwapped.so");
  Place(ZHK_TRUST_MODULE, evil + "/libSwapped.so", user_.get());
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "trust", "--root", root_, "--disk", "1M"}), 0);
  {
    auto store = registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store);
    AddService(*store, u"Swapped", 1, 1, good + "/libSwapped.so");
  }
  SwapForever(good, evil);
  for (int attempt = 0; attempt < 13; ++attempt) {
    std::string out;
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}, &out, base_), 1) << out;
    EXPECT_NE(out.find("the driver Swapped did not load (status 0xC0000022)"), std::string::npos) << out;
    EXPECT_NE(out.find("the folder " + theirs_ + " above the driver module of Swapped"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(mark_)) << "the user's library was loaded: " << ReadFile(mark_);
}

// A service whose program sits in the user's folder is not started; the node starts without it.
TEST_F(NodeTrust, ServiceProgramBelowAUsersFolderIsNotStarted) {
  const std::string program = theirs_ + "/zhk-probe";
  Place(ZHK_TEST_SERVICE, program);
  CreateAndStart({}, [&](registry::Store& store) { AddService(store, u"Probe", 0x10, 2, program); });
  const std::string log = root_ + "/log/zhk-node.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Probe not started") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("Probe not started: the folder " + theirs_ + " above the program " + program +
                               " is owned by user " + std::to_string(user_->uid())),
            std::string::npos)
      << ReadFile(log);
  EXPECT_FALSE(fs::exists(root_ + "/log/Probe.log"));
}

// A node root made inside the user's folder, or a node whose folder above becomes theirs: refused.
TEST_F(NodeTrust, NodeRootBelowAUsersFolderIsRefused) {
  std::string out;
  const std::string inside = theirs_ + "/node";
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "trust", "--root", inside}, &out, base_), 1);
  EXPECT_NE(out.find("cannot make the node root " + inside + ": the folder " + theirs_ + " is owned by user"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(inside));
  const std::string parent = Folder("parent"), root = parent + "/node";
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "trust", "--root", root}, &out, base_), 0) << out;
  ASSERT_EQ(chown(parent.c_str(), user_->uid(), user_->gid()), 0);
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}, &out, base_), 1);
  EXPECT_NE(out.find("the folder " + parent + " above the node root " + root + " is owned by user"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace zhk::e2e
