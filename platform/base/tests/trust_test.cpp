// What a privileged program may trust: the rules for a path and every folder above it, modules loaded
// from the very file checked, and a user who renames folders above a module while it is loaded.
#include "base/trust.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/test_user.h"

namespace zhk {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own, so that changed modes, owners and links stay inside
// it. The folder lies in /tmp, which everyone may write to: the walk accepts that above a target
// only because /tmp is sticky.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zhk-trust-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
  }
  void TearDown() override {
    unsetenv("ZHK_TRUST_MARK");
    fs::remove_all(base_);
  }
  static void Copy(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The mode is set outright because a copy that its group could write would be refused as
    // untrusted. A failed ASSERT returns from Copy only; the calling test goes on.
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  }
  static int Number(void* module) {
    // A module without the symbol gives -1, which no test expects as a number.
    auto number = reinterpret_cast<int (*)()>(dlsym(module, "TrustModuleNumber"));
    return number ? number() : -1;
  }
  static size_t OpenDescriptors() {
    size_t n = 0;
    // The descriptor that reads the folder is counted too, but equally in each call, so two counts
    // still compare exactly.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
  std::string base_;
};

TEST_F(Trust, PathAndEveryFolderAboveIt) {
  const std::string file = base_ + "/a/b/libm.so";
  fs::create_directories(base_ + "/a/b");
  std::ofstream(file) << "x";
  fs::create_directory_symlink(base_ + "/a", base_ + "/link");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string want;
  };
  const std::string a = base_ + "/a", b = a + "/b";
  // An empty `want` means trusted. Mode 0777 on `a` is refused while 01777 passes, since in a
  // sticky folder other users cannot rename or remove what they do not own. The path with .. is
  // refused before anything is looked up, although it would lead to the same file.
  const std::vector<Case> cases = {
      {"kept", [] {}, file, ""},
      {"through a link in a trusted folder", [] {}, base_ + "/link/b/libm.so", ""},
      {"file writable by its group", [&] { chmod(file.c_str(), 0664); }, file,
       "the driver module " + file + " can be written by its group (chmod go-w " + file + ")"},
      {"folder two above writable by all", [&] { chmod(a.c_str(), 0777); }, file,
       "the folder " + a + " above the driver module " + file + " can be written by every user (chmod go-w " + a +
           ")"},
      {"sticky folder", [&] { chmod(a.c_str(), 01777); }, file, ""},
      {"a link as the path", [] {}, base_ + "/link", ""},
      {"..", [] {}, b + "/../b/libm.so", "the driver module " + b + "/../b/libm.so must not contain .."},
      {"relative", [] {}, "a/b/libm.so", "the driver module a/b/libm.so is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(UntrustedPath(c.path, "the driver module"), c.want);
    // Both modes are put back after each case, or the 0777 of one would decide the result of the
    // next.
    chmod(file.c_str(), 0644);
    chmod(a.c_str(), 0755);
  }
  // Neither `new` nor `deeper` exists, so the check climbs to `b`, the nearest place that does,
  // and judges it as the target itself.
  EXPECT_EQ(UntrustedPlace(b + "/new/deeper", "the node root"), "");
  chmod(b.c_str(), 0777);
  EXPECT_EQ(UntrustedPlace(b + "/new/deeper", "the node root"),
            "cannot make the node root " + b + "/new/deeper: the folder " + b +
                " can be written by every user (chmod go-w " + b + ")");
}

TEST_F(Trust, AnotherUsersFolderAnywhereAboveIsRefused) {
  zhk::testing::TestUser user("zhktrust");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  const std::string theirs = base_ + "/theirs", inner = theirs + "/root-owned";
  fs::create_directories(inner);
  std::ofstream(inner + "/libm.so") << "x";
  // Only the outer folder is given away; the inner one and the module keep their owner. The
  // refusal can therefore come only from judging the folders above.
  ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
  fs::create_directory_symlink(inner, base_ + "/link");
  // Stops before the path, because the message names the module as the caller gave it: through a
  // link, that is the link's path and not the one below `inner`.
  const std::string want = "the folder " + theirs + " above the driver module ";
  EXPECT_EQ(UntrustedPath(inner + "/libm.so", "the driver module"),
            want + inner + "/libm.so is owned by user " + std::to_string(user.uid()) +
                ", who could take over the node (chown root " + theirs + ")");
  // A link that leads into their folder is judged where it leads, on the way or as the path.
  fs::create_symlink(inner + "/libm.so", base_ + "/module-link");
  EXPECT_NE(UntrustedPath(base_ + "/link/libm.so", "the driver module").find(want), std::string::npos);
  EXPECT_NE(UntrustedPath(base_ + "/module-link", "the driver module").find(want), std::string::npos);
  std::string why;
  EXPECT_EQ(OpenTrustedPath(inner + "/libm.so", "the driver module", &why), -1);
  // LoadTrustedModule tells a missing module from a refused one by errno alone, so the walk must
  // leave the right value behind after closing its descriptors.
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(OpenTrustedPath(base_ + "/missing/libm.so", "the driver module", &why), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The loader knows a module by the descriptor's name: a number used again for another file must not
// answer the first one, and descriptors go when their modules are unloaded.
TEST_F(Trust, ModulesComeFromTheFileChecked) {
  const std::string path = base_ + "/libm.so";
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 20; ++round) {
    const int want = round % 2 + 1;
    Copy(want == 1 ? ZHK_TRUST_MODULE1 : ZHK_TRUST_MODULE2, base_ + "/next.so");
    // The rename puts another inode at the same path, where copying over the file would have kept
    // the old inode. Even rounds expect 1, odd rounds 2.
    ASSERT_EQ(rename((base_ + "/next.so").c_str(), path.c_str()), 0);
    void* module = nullptr;
    std::string why;
    ASSERT_EQ(LoadTrustedModule(path, "the module", RTLD_NOW | RTLD_LOCAL, &module, &why), ModuleLoad::kLoaded) << why;
    void* again = nullptr;
    ASSERT_EQ(LoadTrustedModule(path, "the module", RTLD_NOW | RTLD_LOCAL, &again, &why), ModuleLoad::kLoaded) << why;
    // The second load finds the same device and inode in the table and uses the descriptor already
    // there, so the loader sees one name and returns one handle.
    EXPECT_EQ(again, module);
    EXPECT_EQ(Number(module), want) << round;
    // The loader counts both loads. After this call the module is still loaded and its descriptor
    // stays; the next call drops the last use and closes it.
    UnloadTrustedModule(again);
    UnloadTrustedModule(module);
  }
  // Two files loaded at once, the first held while the second loads.
  Copy(ZHK_TRUST_MODULE1, base_ + "/one.so");
  Copy(ZHK_TRUST_MODULE2, base_ + "/two.so");
  void *one = nullptr, *two = nullptr;
  std::string why;
  ASSERT_EQ(LoadTrustedModule(base_ + "/one.so", "the module", RTLD_NOW, &one, &why), ModuleLoad::kLoaded) << why;
  // The first module's descriptor is still open, so this file gets another number and with it
  // another name for the loader.
  ASSERT_EQ(LoadTrustedModule(base_ + "/two.so", "the module", RTLD_NOW, &two, &why), ModuleLoad::kLoaded) << why;
  EXPECT_EQ(Number(one), 1);
  EXPECT_EQ(Number(two), 2);
  UnloadTrustedModule(one);
  UnloadTrustedModule(two);
  EXPECT_EQ(OpenDescriptors(), before);
  void* module = nullptr;
  EXPECT_EQ(LoadTrustedModule(base_ + "/none.so", "the module", RTLD_NOW, &module, &why), ModuleLoad::kMissing);
  std::ofstream(base_ + "/text.so") << "not a module";
  // The text file passes the trust check and fails only in the loader. The message must name the
  // path asked for, not the descriptor's name.
  EXPECT_EQ(LoadTrustedModule(base_ + "/text.so", "the module", RTLD_NOW, &module, &why), ModuleLoad::kNotLoadable);
  EXPECT_EQ(why.rfind("cannot load " + base_ + "/text.so: ", 0), 0u) << why;
  EXPECT_EQ(module, nullptr);
  // A failed load also gives back its descriptor: LoadTrustedModule sweeps the idle ones before it
  // returns kNotLoadable.
  EXPECT_EQ(OpenDescriptors(), before);
}

// A user who owns a folder above a root-owned module swaps its folder with one of their own, over and
// over, while root loads the module: their library is never loaded, every load is refused.
TEST_F(Trust, FolderSwapsNeverLoadTheUsersLibrary) {
  zhk::testing::TestUser user("zhkswap");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  const std::string theirs = base_ + "/theirs", good = theirs + "/lib", evil = theirs + "/evil";
  fs::create_directories(good);
  fs::create_directories(evil);
  Copy(ZHK_TRUST_MODULE1, good + "/libm.so");
  Copy(ZHK_TRUST_MODULE2, evil + "/libm.so");
  const std::string mark = base_ + "/mark";
  ASSERT_EQ(chown(evil.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(chown((evil + "/libm.so").c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
  // mkdtemp makes the folder with mode 0700; without this the other user could not reach `theirs`
  // and no swap would ever happen.
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  setenv("ZHK_TRUST_MARK", mark.c_str(), 1);
  pid_t swapper = fork();
  if (swapper == 0) {
    // _exit keeps the child from running the exit handlers and flushing the buffers it copied from
    // the test program.
    if (!user.Become()) _exit(125);
    // The exchange is atomic, so `good` names one of the two folders at every moment and a load
    // cannot end as kMissing.
    for (;;) syscall(SYS_renameat2, AT_FDCWD, good.c_str(), AT_FDCWD, evil.c_str(), 2 /* RENAME_EXCHANGE */);
  }
  ASSERT_GT(swapper, 0);
  int loaded = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    void* module = nullptr;
    std::string why;
    const ModuleLoad load =
        LoadTrustedModule(good + "/libm.so", "the driver module", RTLD_NOW | RTLD_LOCAL, &module, &why);
    if (load == ModuleLoad::kLoaded) {
      // Counted rather than asserted: an ASSERT would return from the test and leave the swapper
      // running.
      ++loaded;
      UnloadTrustedModule(module);
      continue;
    }
    EXPECT_EQ(load, ModuleLoad::kUntrusted) << why;
    // `theirs` belongs to the user throughout and the walk meets it before `lib`, so the reason is
    // the same whichever folder is behind that name.
    EXPECT_NE(why.find("the folder " + theirs + " above the driver module"), std::string::npos) << why;
  }
  kill(swapper, SIGKILL);
  // The swapper must be gone before TearDown removes the folders it renames.
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(loaded, 0);
  EXPECT_FALSE(fs::exists(mark)) << "a library of the user's was loaded";
}

}  // namespace
}  // namespace zhk
