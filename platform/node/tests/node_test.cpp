// zhk-node's pieces that need no running node: sizes, names, creation and pid files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "node/node.h"
#include "base/small_fs.h"
#include "base/test_user.h"
#include "base/strings.h"
#include "registry/store.h"

namespace zhk::node {
namespace {

TEST(NodeArguments, Sizes) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"1048576", true, 1048576}, {"64M", true, 64ULL << 20}, {"1g", true, 1ULL << 30},
      {"512KiB", true, 512ULL << 10}, {"2T", true, 2ULL << 40}, {"", false, 0}, {"M", false, 0},
      {"-1M", false, 0}, {"1.5G", false, 0}, {"10Q", false, 0}, {"99999999999999999999", false, 0},
      {"17179869184T", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(ParseSize(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  for (const char* good : {"NODE1", "a", "node-2_x.y", "ABCDEFGHIJKLMNO"}) EXPECT_TRUE(ValidNodeName(good)) << good;
  for (const char* bad : {"", "-x", ".x", "ABCDEFGHIJKLMNOP", "a b", "a/b", "a\\b"}) {
    EXPECT_FALSE(ValidNodeName(bad)) << bad;
  }
}

// The computer name in the registry of the node at `root`; "" when it cannot be read.
std::u16string ComputerNameOf(const std::string& root) {
  auto store = registry::Store::Open(root + "/registry.db");
  registry::KeyId key;
  registry::Value v;
  std::u16string name;
  if (!store ||
      store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                     &key) != ERROR_SUCCESS ||
      store->GetValue(key, u"ComputerName", &v) != ERROR_SUCCESS || !v.AsString(&name)) {
    return u"";
  }
  return name;
}

class NodeCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-node-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  // The node `name` made at base_/n with `disks`, and the options it was made with.
  CreateOptions MakeNode(const char* name, std::vector<std::uint64_t> disks) {
    CreateOptions o;
    o.name = name;
    o.root = base_ + "/n";
    o.disks = std::move(disks);
    EXPECT_EQ(CreateNode(o), "");
    return o;
  }
  std::string base_;
};

TEST_F(NodeCreate, WritesTheRegistryAndImagesOnce) {
  CreateOptions o;
  o.name = "node7";
  o.root = base_ + "/n";
  o.disks = {1 << 20, 3 << 20};
  ASSERT_EQ(CreateNode(o), "");
  EXPECT_EQ(std::filesystem::file_size(o.root + "/disks/disk1.img"), 3u << 20);
  auto store = registry::Store::Open(o.root + "/registry.db");
  ASSERT_TRUE(store);
  registry::KeyId key;
  registry::Value v;
  std::u16string text;
  EXPECT_EQ(ComputerNameOf(o.root), u"NODE7");
  ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Disk\\Images\\1",
                           &key),
            ERROR_SUCCESS);
  ASSERT_EQ(store->GetValue(key, u"Path", &v), ERROR_SUCCESS);
  ASSERT_TRUE(v.AsString(&text));
  EXPECT_EQ(text, FromUtf8(o.root + "/disks/disk1.img"));
  // A second creation at the same root is refused and changes nothing.
  o.disks = {1 << 20};
  EXPECT_NE(CreateNode(o), "");
  EXPECT_EQ(std::filesystem::file_size(o.root + "/disks/disk1.img"), 3u << 20);
}

// A create on a full file system fails in the system's words and leaves no half-made node behind
// (which the next create would take for a node), whether it made the root or was given an empty
// folder; once there is room the same create goes through.
TEST_F(NodeCreate, AFullDiskLeavesNoHalfNodeAndTheSameCreateWorksOnceThereIsRoom) {
  const std::string small = base_ + "/small";
  const zhk::testing::SmallFileSystem fs(small, "size=1m,mode=0755");
  if (!fs.Mounted()) GTEST_SKIP() << fs.Why();
  for (const std::string& root : {small + "/n", small}) {
    SCOPED_TRACE(root);
    fs.Fill();
    CreateOptions o;
    o.name = "full";
    o.root = root;
    o.disks = {1 << 20};
    EXPECT_EQ(CreateNode(o), "cannot create the registry: error 112, There is not enough space on the disk.");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(small)) {
      if (e.path() != fs.FillPath()) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    fs.Unfill();
    EXPECT_EQ(CreateNode(o), "");
    EXPECT_TRUE(std::filesystem::exists(root + "/disks/disk0.img"));
    for (const auto& e : std::filesystem::directory_iterator(small)) std::filesystem::remove_all(e.path());
  }
}

TEST_F(NodeCreate, RegistersDriverModules) {
  EXPECT_EQ(DriverServiceName("/opt/zhk/libQlDriver.so"), "QlDriver");
  EXPECT_EQ(DriverServiceName("/opt/zhk/Kelo.so"), "Kelo");
  for (const char* bad : {"libQlDriver.so", "/opt/zhk/libQlDriver", "/opt/zhk/lib.so", "/opt/zhk/libQl Driver.so",
                          "/opt/../x/libQlDriver.so", "/opt/zhk/libQl\\x.so"}) {
    EXPECT_EQ(DriverServiceName(bad), "") << bad;
  }
  CreateOptions o;
  o.name = "node8";
  o.root = base_ + "/n";
  const std::string module = base_ + "/libQlDriver.so";
  o.drivers = {module};
  EXPECT_EQ(CreateNode(o), "no driver module at " + module);
  std::ofstream(module) << "module";
  ASSERT_EQ(chmod(module.c_str(), 0775), 0);
  EXPECT_EQ(CreateNode(o), "the driver module " + module + " can be written by its group (chmod go-w " + module + ")");
  ASSERT_EQ(chmod(module.c_str(), 0755), 0);
  ASSERT_EQ(CreateNode(o), "");
  auto store = registry::Store::Open(o.root + "/registry.db");
  ASSERT_TRUE(store);
  registry::KeyId key;
  registry::Value v;
  std::u16string text;
  ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QlDriver", &key),
            ERROR_SUCCESS);
  ASSERT_EQ(store->GetValue(key, u"ImagePath", &v), ERROR_SUCCESS);
  ASSERT_TRUE(v.AsString(&text));
  EXPECT_EQ(text, FromUtf8(module));
  DWORD start = 0, type = 0;
  ASSERT_EQ(store->GetValue(key, u"Start", &v), ERROR_SUCCESS);
  ASSERT_TRUE(v.AsDword(&start));
  ASSERT_EQ(store->GetValue(key, u"Type", &v), ERROR_SUCCESS);
  ASSERT_TRUE(v.AsDword(&type));
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(type, 1u);
  // A module path that names no service refuses the whole creation.
  o.root = base_ + "/m";
  o.drivers = {"relative/libX.so"};
  EXPECT_NE(CreateNode(o), "");
  EXPECT_FALSE(std::filesystem::exists(base_ + "/m/registry.db"));
}

TEST_F(NodeCreate, RefusesBadInput) {
  CreateOptions o;
  o.name = "n";
  o.root = base_ + "/n";
  for (std::uint64_t size : {std::uint64_t(1 << 20) + 1, std::uint64_t(512), std::uint64_t(0)}) {
    o.disks = {size};
    EXPECT_NE(CreateNode(o), "") << size;
  }
  o.disks = {};
  o.root = "relative/root";
  EXPECT_NE(CreateNode(o), "");
  o.root = base_ + "/x/../n";
  EXPECT_NE(CreateNode(o), "");
  o.root = base_ + "/n";
  o.name = "bad name";
  EXPECT_NE(CreateNode(o), "");
  EXPECT_FALSE(std::filesystem::exists(base_ + "/n/registry.db"));
}

// Files whose writer could take over the node: refused at create and at every start, with the fix.
TEST_F(NodeCreate, RefusesFilesOthersCanChange) {
  CreateOptions o;
  o.name = "n9";
  o.root = base_ + "/n";
  ASSERT_EQ(CreateNode(o), "");
  ASSERT_EQ(UntrustedNodeFiles(o.root), "");
  struct Case {
    std::string path;
    mode_t mode;
    std::string want;
  };
  const std::string store = o.root + "/registry.db", run = o.root + "/run";
  const std::vector<Case> cases = {
      {store, 0666, "the registry file " + store + " can be written by every user (chmod go-w " + store + ")"},
      {store, 0660, "the registry file " + store + " can be written by its group (chmod go-w " + store + ")"},
      {run, 0777, "the node's run folder " + run + " can be written by every user (chmod go-w " + run + ")"},
      {o.root, 0775, "the node root " + o.root + " can be written by its group (chmod go-w " + o.root + ")"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(UntrustedNodeFiles(o.root), c.want);
    StartOptions start;
    start.root = o.root;
    EXPECT_EQ(StartNode(start), 1) << c.path;
    chmod(c.path.c_str(), st.st_mode & 07777);
  }
  // A root that belongs to another user: at create (an empty root made for it) and at start.
  zhk::testing::TestUser user("zhknode");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  ASSERT_EQ(chown(o.root.c_str(), user.uid(), user.gid()), 0);
  EXPECT_EQ(UntrustedNodeFiles(o.root), "the node root " + o.root + " is owned by user " + std::to_string(user.uid()) +
                                            ", who could take over the node (chown root " + o.root + ")");
  std::string empty = base_ + "/theirs";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(chown(empty.c_str(), user.uid(), user.gid()), 0);
  o.root = empty;
  EXPECT_NE(CreateNode(o).find("is owned by user"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(empty + "/registry.db"));
}

// A disk image that is gone, or that cannot be written, keeps the node from starting, and says which.
// A create killed half way leaves its registry under a name of its own, never the registry's (which the
// next create took for a node, one that started without the disks and drivers it had not reached): the
// next create clears what it left and makes the node whole.
TEST_F(NodeCreate, ACreateKilledHalfWayIsMadeAgainWhole) {
  const std::string root = base_ + "/n";
  std::filesystem::create_directories(root + "/disks");
  {
    auto left = registry::Store::Open(root + "/registry.db-making");
    ASSERT_TRUE(left);
    registry::KeyId key;
    ASSERT_EQ(left->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\Killed", &key), ERROR_SUCCESS);
  }
  std::ofstream(root + "/disks/disk0.img") << "half";
  std::ofstream(root + "/registry.db-wal") << "a log of a create killed as it gave the registry its name";
  const CreateOptions o = MakeNode("whole", {1 << 20, 2 << 20});
  EXPECT_EQ(std::filesystem::file_size(root + "/disks/disk0.img"), 1u << 20);
  EXPECT_EQ(std::filesystem::file_size(root + "/disks/disk1.img"), 2u << 20);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(root + "/registry.db-making" + suffix));
  EXPECT_EQ(ComputerNameOf(root), u"WHOLE");
  auto store = registry::Store::Open(root + "/registry.db");
  ASSERT_TRUE(store);
  registry::KeyId key;
  EXPECT_NE(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\Killed", &key), ERROR_SUCCESS);
  EXPECT_EQ(UnusableDiskImage(o.root), "");
}

TEST_F(NodeCreate, RefusesToStartWithoutItsDisks) {
  const CreateOptions o = MakeNode("n8", {1 << 20, 1 << 20});
  ASSERT_EQ(UnusableDiskImage(o.root), "");
  const std::string image = o.root + "/disks/disk1.img", aside = base_ + "/aside.img";
  ASSERT_EQ(rename(image.c_str(), aside.c_str()), 0);
  struct Case {
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {[] {}, "No such file or directory"},
      {[&] { ASSERT_EQ(mkdir(image.c_str(), 0700), 0); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(UnusableDiskImage(o.root),
              "disk 1 of the node, " + image + ", cannot be opened for reading and writing: " + c.why);
    StartOptions start;
    start.root = o.root;
    EXPECT_EQ(StartNode(start), 1);
    EXPECT_FALSE(std::filesystem::exists(o.root + "/run/zhk-node.pid"));
    std::filesystem::remove(image);
  }
  ASSERT_EQ(rename(aside.c_str(), image.c_str()), 0);
  EXPECT_EQ(UnusableDiskImage(o.root), "");
}

// Another user than root and the node's owner is told that it may not start the node, and nothing
// of the node is touched.
TEST_F(NodeCreate, OnlyRootAndTheOwnerStartANode) {
  zhk::testing::TestUser user("zhkstart");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  const CreateOptions o = MakeNode("n7", {1 << 20});
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);  // the user sees the node, as in /var/lib/zhk
  pid_t child = fork();
  if (child == 0) {
    StartOptions start;
    start.root = o.root;
    _exit(user.Become() ? StartNode(start) : 99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitDenied);
  EXPECT_FALSE(std::filesystem::exists(o.root + "/run/zhk-node.pid"));
  EXPECT_FALSE(std::filesystem::exists(o.root + "/log/zhk-node.log"));
}

// A node made while its administrators group did not exist has a registry that only root reads: once
// the group is made, the node's next start gives the group its registry, as create would have.
TEST_F(NodeCreate, AStartGivesTheRegistryToAnAdministratorsGroupMadeAfterTheNode) {
  zhk::testing::TestGroup group("zhkadmins");
  if (!group.Available()) GTEST_SKIP() << group.Why();
  const CreateOptions o = MakeNode("n9", {1 << 20});
  {
    auto store = registry::Store::Open(o.root + "/registry.db");
    ASSERT_TRUE(store);
    registry::KeyId key;
    ASSERT_EQ(store->CreateKey(registry::kRegistryKey, registry::kNodeSettingsKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"AdministratorsGroup", registry::Value::Sz(FromUtf8(group.name()))),
              ERROR_SUCCESS);
  }
  // As create left it with no such group on the machine.
  std::vector<std::string> files;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = o.root + "/registry.db" + suffix;
    if (!std::filesystem::exists(file)) continue;
    files.push_back(file);
    ASSERT_EQ(chown(file.c_str(), uid_t(-1), 0), 0);
  }
  ASSERT_FALSE(files.empty());

  StartOptions start;
  start.root = o.root;
  start.kernel_host = base_ + "/no-kernel-host";  // the start goes no further than the node's files
  EXPECT_EQ(StartNode(start), 1);
  for (const std::string& file : files) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group.gid()) << file;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
  }
  EXPECT_EQ(ShareRegistryWithAdministrators(o.root), "");
}

TEST_F(NodeCreate, PidFilesNameOnlyTheProcessThatWroteThem) {
  std::string file = base_ + "/p.pid";
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field, start;
  for (int i = 3; rest >> field; ++i) {
    if (i == 22) start = field;
  }
  std::ofstream(file) << getpid() << " " << start << "\n";
  EXPECT_EQ(LivePid(file), getpid());
  std::ofstream(file) << getpid() << " " << start << "1\n";  // another start time: a reused pid
  EXPECT_EQ(LivePid(file), 0);
  std::ofstream(file) << getpid() << " " << start << "\n";
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  EXPECT_EQ(LivePid(file), 0) << "a pid file others can rewrite is not trusted";
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  std::ofstream(file) << "garbage\n";
  EXPECT_EQ(LivePid(file), 0);
  EXPECT_EQ(LivePid(base_ + "/none.pid"), 0);
}

}  // namespace
}  // namespace zhk::node
