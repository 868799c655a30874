// ZHKWatchdog against the management object's scripted double: each limit on and off, within and
// beyond (a figure equal to its limit is within), action 0 and 1 (unmap, then delete), and the
// failures that exit 2.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/testing/durivivozu_double.h"
#include "client/vyrmgrc.h"
#include "com/objbase.h"
#include "com/server.h"
#include "registry/store.h"
#include "zhkwatchdog/watchdog.h"

namespace {

// Pool P1: 1000 MB, 300 MB free (70% used). Virtual disk v1: 200 MB; its snapshot s1 holds 50 MB
// (25%) and has drive K:; s2 (10 MB) has no drive.
constexpr char kNode[] =
    "pool NODE1 P1 cap=1000 units=2 free=300 seg=2048\n"
    "disk P1 v1 family=1 snap=0 cap=200 units=2 drive=E:\n"
    "disk P1 s1 family=1 snap=1 cap=200 units=2 del=50 drive=K:\n"
    "disk P1 s2 family=1 snap=2 cap=200 units=2 del=10\n"
    "disk P1 v2 family=2 snap=0 cap=4000 units=2\n";

// Gives each test a fresh registry store in its own temporary directory, registers the COM double
// there, and loads the double's library directly to reach its script, log and reset functions. Run
// then drives WatchdogMain in this process, so no child process is needed to check exit code,
// output and calls.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all clears what
    // an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("zhk_watchdog_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    zhk::registry::StoreOptions options;
    options.durable = false;
    DWORD error = 0;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_TRUE(store_);
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId root, key;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &root), 0u);
    // The store starts out empty, so these three keys are made before the double is registered.
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(store_->CreateKey(root, name, &key), 0u);
    ASSERT_EQ(zhk::com::RegisterServerModule(ZHK_DURIVIVOZU_DOUBLE), S_OK);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(ZHK_DURIVIVOZU_DOUBLE, resolved), nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Loading a library that is already in the process yields the same copy, not a second one. The
    // script set and the log read through these pointers are therefore shared with any other
    // in-process load of this file.
    module_ = dlopen(resolved, RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    script_ = reinterpret_cast<DurivivozuDoubleScriptFunction>(dlsym(module_, "DurivivozuDoubleScript"));
    log_ = reinterpret_cast<DurivivozuDoubleLogFunction>(dlsym(module_, "DurivivozuDoubleLog"));
    reset_ = reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(module_, "DurivivozuDoubleReset"));
    ASSERT_TRUE(script_ && log_ && reset_);
  }
  // Order matters: COM is shut down while the library and the store still exist, and the node
  // store pointer is cleared before the store it points to is destroyed. The directory goes last,
  // once the store is closed.
  void TearDown() override {
    CoUninitialize();
    if (module_) dlclose(module_);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  struct Result {
    int code;
    std::string out, err, changes;  // changes: the unmap and delete calls seen
  };
  // Runs the watchdog once against the given script. args is taken by value because the program
  // name is put in front and argv needs writable strings.
  Result Run(const std::string& script, std::vector<std::string> args) {
    // All cases of a test share one loaded double, so it is reset before each new script.
    reset_();
    script_(script.c_str());
    args.insert(args.begin(), "ZHKWatchdog");
    // The pointers are collected only after the insert, which may move the strings. The closing
    // null follows the argv convention and is not counted in argc.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *out = nullptr, *err = nullptr;
    size_t out_size = 0, err_size = 0;
    std::FILE* o = open_memstream(&out, &out_size);
    std::FILE* e = open_memstream(&err, &err_size);
    Result r;
    r.code = zhk::watchdog::WatchdogMain(int(args.size()), argv.data(), o, e);
    // open_memstream sets the buffer pointer only on flush or close, so both streams are closed
    // before out and err are read. The buffers then belong to the caller and are freed after
    // copying.
    std::fclose(o);
    std::fclose(e);
    r.out = out;
    r.err = err;
    free(out);
    free(err);
    std::stringstream log(log_());
    for (std::string line; std::getline(log, line);) {
      if (line.find("MQlUnmapDriveLetter") != std::string::npos || line.find("MQlDeleteDisk") != std::string::npos) {
        // Everything from the last " @" on is cut off, so the expected text holds only the call
        // and its arguments; a line without that mark is kept whole.
        r.changes += line.substr(0, line.rfind(" @")) + "\n";
      }
    }
    return r;
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  void* module_ = nullptr;
  DurivivozuDoubleScriptFunction script_ = nullptr;
  DurivivozuDoubleLogFunction log_ = nullptr;
  DurivivozuDoubleResetFunction reset_ = nullptr;
};

TEST_F(Watchdog, LimitsAndActions) {
  // The comparison is on the whole string, so it also checks that the drive is unmapped before the
  // disk is deleted, and that each happens once.
  const std::string kDeleted = "IQuilletMgr.MQlUnmapDriveLetter P1 K: s1 0\nIQuilletMgr.MQlDeleteDisk P1 s1\n";
  // Arguments are node, snapshot, pool limit in percent, snapshot limit in percent of its virtual
  // disk, snapshot limit in MB, and action; -1 turns a limit off, while 0 is a real limit. For s1
  // the figures are (1000 - 300) / 1000 = 70%, 50 / 200 = 25% and 50 MB, so limits of 70, 25 and
  // 50 pass and 69, 24 and 49 are exceeded.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string out, changes;
  } cases[] = {
      {"all off", {"NODE1", "s1", "-1", "-1", "-1", "1"}, 0, "", ""},
      {"pool at its limit", {"NODE1", "s1", "70", "-1", "-1", "1"}, 0, "", ""},
      {"pool beyond", {"NODE1", "s1", "69", "-1", "-1", "0"}, 1, "Pool P1 is 70% full, beyond the limit of 69%.\n", ""},
      {"disk at its limit", {"NODE1", "s1", "-1", "25", "-1", "1"}, 0, "", ""},
      {"disk beyond", {"NODE1", "s1", "-1", "24", "-1", "0"}, 1,
       "Snapshot s1 holds 50 MB, 25% of its virtual disk, beyond the limit of 24%.\n", ""},
      {"size at its limit", {"NODE1", "s1", "-1", "-1", "50", "1"}, 0, "", ""},
      {"size beyond, deleted", {"NODE1", "s1", "-1", "-1", "49", "1"}, 1,
       "Snapshot s1 holds 50 MB, beyond the limit of 49 MB.\nSnapshot s1 deleted.\n", kDeleted},
      {"every limit within", {"NODE1", "s1", "90", "30", "2147483647", "1"}, 0, "", ""},
      {"two beyond, deleted once", {"NODE1", "s1", "0", "-1", "0", "1"}, 1,
       "Pool P1 is 70% full, beyond the limit of 0%.\nSnapshot s1 holds 50 MB, beyond the limit of 0 MB.\n"
       "Snapshot s1 deleted.\n",
       kDeleted},
      {"no drive: deleted without unmapping", {"NODE1", "s2", "-1", "4", "-1", "1"}, 1,
       "Snapshot s2 holds 10 MB, 5% of its virtual disk, beyond the limit of 4%.\nSnapshot s2 deleted.\n",
       "IQuilletMgr.MQlDeleteDisk P1 s2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Run(kNode, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.changes, c.changes);
  }
}

TEST_F(Watchdog, FailuresExitTwoAndChangeNothing) {
  // Each case has its own script, since some failures come from the arguments and others from a
  // line added to the node, such as an offline pool. 4294967296 is 2^32, one more than 32 bits can
  // hold.
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {"five arguments", kNode, {"NODE1", "s1", "1", "1", "1"}, "Usage: ZHKWatchdog"},
      {"action 2", kNode, {"NODE1", "s1", "1", "1", "1", "2"}, "Usage: ZHKWatchdog"},
      {"a limit that is no number", kNode, {"NODE1", "s1", "80%", "1", "1", "0"}, "Usage: ZHKWatchdog"},
      {"a limit beyond 32 bits", kNode, {"NODE1", "s1", "-1", "-1", "4294967296", "0"}, "Usage: ZHKWatchdog"},
      {"unknown snapshot", kNode, {"NODE1", "s9", "-1", "-1", "0", "1"}, "the snapshot s9 is not found"},
      {"a virtual disk", kNode, {"NODE1", "v1", "-1", "-1", "0", "1"}, "v1 is a virtual disk, not a snapshot"},
      {"unreadable pool", std::string(kNode) + "offline P1\n", {"NODE1", "s1", "-1", "-1", "0", "1"},
       "the pool P1 cannot be read"},
      {"refused deletion", std::string(kNode) + "fail MQlDeleteDisk 0x20000021\n", {"NODE1", "s1", "-1", "-1", "0", "1"},
       "the snapshot cannot be deleted (status 0x20000021)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Run(c.script, c.args);
    EXPECT_EQ(r.code, 2);
    // Only part of the error text is matched, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The refused deletion is exempt because the watchdog has already begun to act: the double is
    // asked to delete and answers with the failing status, so calls can appear in the log.
    if (std::string(c.what) != "refused deletion") {
      EXPECT_EQ(r.changes, "");
    }
  }
}

}  // namespace
