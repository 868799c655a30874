// The usage of every program an administrator meets: --help, -h and /? print it on standard output and
// exit 0 without touching the node (its registry, event log and files stay as they were), the window
// programs too when no display is there; an unknown option is one line on standard error and a pointer to
// --help, with a non-zero exit.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/e2e/node_fixture.h"
#include "tests/e2e/spawn.h"

namespace zhk::e2e {
namespace {

// The programs of this build by name (HELP_PROGRAMS: "name=path|name=path|...").
std::map<std::string, std::string> Programs() {
  std::map<std::string, std::string> found;
  std::stringstream in{std::string(HELP_PROGRAMS)};
  for (std::string entry; std::getline(in, entry, '|');) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) found[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return found;
}

// Every row of every table of the node's registry store (keys, values, events), in order.
std::string DumpStore(const std::string& path) {
  sqlite3* db = nullptr;
  std::string dump;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open " + path;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const std::string& t : tables) {
    dump += "[" + t + "]\n";
    std::string sql = "SELECT * FROM \"" + t + "\" ORDER BY 1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const void* bytes = sqlite3_column_blob(st, c);
        dump += std::string(static_cast<const char*>(bytes ? bytes : ""), size_t(sqlite3_column_bytes(st, c))) + "\x1f";
      }
      dump += "\n";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return dump;
}

// The files under the node's root, without the store's journal files.
std::string ListFiles(const std::string& root) {
  std::string list;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string p = e.path().string();
    if (p.ends_with("-wal") || p.ends_with("-shm") || p.ends_with("-journal")) continue;
    list += p + "\n";
  }
  return list;
}

struct HelpCase {
  const char* program;
  const char* usage;  // a part of the usage text
};

// Each program the README names, with a line of its usage.
const HelpCase kHelp[] = {
    {"zhk-node", "usage: zhk-node create"},
    {"zhk-devices", "usage: zhk-devices"},
    {"zhk-sector", "usage: zhk-sector"},
    {"zhk-kernel-host", "usage: zhk-kernel-host"},
    {"zhk-install", "usage: zhk-install"},
    {"chkdsk", "usage: chkdsk [/f] X:"},
    {"chkntfs", "usage: chkntfs X:"},
    {"zhk-regsvr", "usage: zhk-regsvr [/u] [/s] MODULE..."},
    {"zhk-rpc-bridge", "usage: zhk-rpc-bridge NODE PIPE"},
    {"zhk-schedule", "usage: zhk-schedule"},
    {"zhk-at", "usage: zhk-at"},
    {"zhk-jobsched", "usage: zhk-jobsched service"},
    {"zhk-vigant", "usage: zhk-vigant service"},
    {"vigant32", "usage: vigant32"},
    {"xcopy", "usage: xcopy /E/H/K"},
    {"zhk-snmp-host", "usage: zhk-snmp-host"},
    {"zhk-cluster", "usage: zhk-cluster form"},
    {"zhk-clussvc", "usage: zhk-clussvc"},
    {"zhk-resmon", "usage: zhk-resmon --parent PID"},
    {"zhk-console", "usage: zhk-console [CONSOLE-FILE]"},
    {"zhk-control", "usage: zhk-control"},
    {"zhk-cluadmin", "usage: zhk-cluadmin"},
    {"zhkwiz", "usage: zhkwiz [KEYWORD"},
    {"VyrCheck", "Usage: VyrCheck [/S] | [/NO]"},
    {"Varuveriv", "Usage: ZIZARU [/V] [/U] registration_file"},
    {"VYRMGRS", "usage: VYRMGRS"},
    {"shotcmd", "ShotCmd [node] command [name]"},
    {"netdiskcmd", "NetDiskCmd [node] command [arguments]"},
    {"keenshot", "usage: keenshot DISK"},
    {"ZHKWatchdog", "Usage: ZHKWatchdog NODE SNAPSHOT"},
    {"ql-poolcheck", "usage: ql-poolcheck"},
};

// Programs whose options begin with "-": an unknown one is refused in one line that points to --help.
const char* const kOptionPrograms[] = {
    "zhk-node",     "zhk-devices", "zhk-sector",  "zhk-kernel-host", "zhk-install",  "chkdsk",
    "chkntfs",      "zhk-regsvr",  "zhk-schedule", "zhk-at",         "zhk-jobsched", "zhk-vigant",
    "vigant32",     "xcopy",       "zhk-snmp-host", "zhk-cluster",   "zhk-clussvc",  "zhk-console",
    "zhk-control",  "zhk-cluadmin", "VYRMGRS",    "ql-poolcheck",
};

class HelpTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "helpnode", "--root", root_}), 0);
    programs_ = Programs();
    scratch_ = Folder("scratch");
  }
  // Runs `name` with `args` as a program of the node, with no display.
  Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output = Output::kKept) {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
    return Spawn(programs_.at(name), args, {"ZHK_NODE_ROOT=" + root_, "ZHK_NODE_NAME=helpnode"}, scratch_,
                 "/dev/null", output);
  }
  std::map<std::string, std::string> programs_;
  std::string scratch_;
};

TEST_F(HelpTest, HelpPrintsTheUsageAndDoesNothingElse) {
  const std::string registry = DumpStore(root_ + "/registry.db"), files = ListFiles(root_);
  ASSERT_NE(registry.find("[events]"), std::string::npos) << registry.substr(0, 200);
  for (const HelpCase& c : kHelp) {
    if (!programs_.count(c.program)) {
      std::printf("%s is not part of this build\n", c.program);
      continue;
    }
    for (const char* ask : {"--help", "-h", "/?"}) {
      Outcome o = Run(c.program, {ask});
      EXPECT_EQ(o.code, 0) << c.program << " " << ask << "\n" << o.out << o.err;
      EXPECT_NE(o.out.find(c.usage), std::string::npos) << c.program << " " << ask << "\n" << o.out;
      EXPECT_EQ(o.err, "") << c.program << " " << ask;
    }
    EXPECT_EQ(DumpStore(root_ + "/registry.db"), registry) << c.program << " changed the node's registry";
    EXPECT_EQ(ListFiles(root_), files) << c.program << " changed the node's files";
  }
}

TEST_F(HelpTest, AnUnknownOptionIsOneLineAndAPointerToHelp) {
  for (const char* name : kOptionPrograms) {
    if (!programs_.count(name)) continue;
    Outcome o = Run(name, {"--no-such-option"});
    EXPECT_NE(o.code, 0) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_EQ(o.err.rfind(std::string(name) + ": ", 0), 0u) << name << "\n" << o.err;
    EXPECT_TRUE(o.err.ends_with("\ntry " + std::string(name) + " --help\n")) << name << "\n" << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << name << "\n" << o.err;
  }
}

// An administrator's tool whose output cannot be written (closed, a full disk, a reader that went away)
// says so on standard error and fails, where it ended with 0 (or was killed by SIGPIPE) as if all had
// been shown. The tools' own texts (netdiskcmd's help command) are written apart from stdio.
TEST_F(HelpTest, OutputThatCannotBeWrittenFailsTheTool) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"zhk-node", {"--help"}},   {"zhk-cluster", {"--help"}}, {"zhk-at", {"--help"}},     {"zhk-regsvr", {"--help"}},
      {"zhk-install", {"--help"}}, {"zhk-devices", {"--help"}}, {"zhk-sector", {"--help"}}, {"zhk-jobsched", {"--help"}},
      {"vigant32", {"--help"}},   {"xcopy", {"--help"}},       {"chkdsk", {"--help"}},     {"chkntfs", {"--help"}},
      {"VYRMGRS", {"--help"}},    {"Varuveriv", {"--help"}},   {"VyrCheck", {"--help"}},   {"ql-poolcheck", {"--help"}},
      {"shotcmd", {"--help"}},    {"netdiskcmd", {"help"}},    {"keenshot", {"--help"}},   {"ZHKWatchdog", {"--help"}},
      {"zhk-node", {"status"}},
  };
  const struct {
    Output output;
    const char* reason;
  } outputs[] = {{Output::kClosed, ": Bad file descriptor\n"},
                 {Output::kFull, ": No space left on device\n"},
                 {Output::kGoneReader, ": Broken pipe\n"}};
  for (const Case& c : cases) {
    if (!programs_.count(c.program)) continue;
    const int fine = Run(c.program, c.args).code;
    for (const auto& how : outputs) {
      Outcome o = Run(c.program, c.args, how.output);
      const std::string said = std::string(c.program) + ": cannot write standard output";
      EXPECT_NE(o.err.find(said + how.reason), std::string::npos) << c.program << " " << int(how.output) << "\n" << o.err;
      // A failure of its own keeps its code; a success becomes a failure.
      EXPECT_EQ(o.code, fine == 0 ? 1 : fine) << c.program << " " << int(how.output) << "\n" << o.err;
    }
  }
}

// A change whose report cannot be written is made all the same: the tool's failure is about its output.
TEST_F(HelpTest, AChangeIsMadeWhenItsReportCannotBeWritten) {
  const std::string root = Folder("made");
  std::filesystem::remove_all(root);
  Outcome o = Run("zhk-node", {"create", "--name", "madenode", "--root", root, "--disk", "1M"}, Output::kFull);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.err.find("zhk-node: cannot write standard output: No space left on device"), std::string::npos) << o.err;
  EXPECT_EQ(Run("zhk-node", {"status", "--root", root}).code, 3) << "made, not running";
  EXPECT_TRUE(std::filesystem::exists(root + "/disks/disk0.img"));
}

// A window program started where there is no display says so in a line and ends with exit code 1, where
// the window system's library aborted it.
TEST_F(HelpTest, AWindowProgramWithoutADisplaySaysSo) {
  for (const char* name : {"zhk-console", "zhk-cluadmin", "zhk-control", "zhkwiz"}) {
    if (!programs_.count(name)) continue;
    Outcome o = Run(name, {});
    EXPECT_EQ(o.code, 1) << name << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(std::string(name) + ": there is no display to show its windows on (set DISPLAY to an X "
                                              "display, or run it on a desktop)\n"),
              std::string::npos)
        << name << "\n" << o.err;
  }
}

}  // namespace
}  // namespace zhk::e2e
