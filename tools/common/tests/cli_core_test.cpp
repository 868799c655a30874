// The core of the snapshot tools in process: the failure table, the typed formatter, the two text
// buffers, argument joining, line reading and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/failure_detail.h"
#include "base/strings.h"
#include "common/cli_args.h"
#include "common/cli_text.h"
#include "common/command_grammar.h"
#include "common/node_session.h"
#include "common/shot_texts.h"
#include "registry/store.h"
#include "win32/service_wire.h"
#include "win32/services.h"

namespace zhk::cli {
namespace {

// Standard output of `print`, captured through a temporary file.
template <typename F>
std::string Captured(F print) {
  // Sends out what earlier code left in the buffer; otherwise it could land in the captured text.
  std::fflush(stdout);
  int saved = dup(1);
  std::FILE* file = std::tmpfile();
  // Redirects descriptor 1 itself, so output is caught whether it is written through stdio or
  // straight to the descriptor.
  dup2(fileno(file), 1);
  print();
  dup2(saved, 1);
  close(saved);
  // The redirected descriptor shares its file offset with `file`, so after printing the position
  // is at the end of the text.
  std::rewind(file);
  std::string text;
  // `c` is an int so that a 0xFF byte stays distinct from EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) text += char(c);
  std::fclose(file);
  return text;
}

class CliCoreTest : public ::testing::Test {
 protected:
  // The text table is shared by the whole process, so each test that looks texts up by id sets it
  // first through this fixture.
  void SetUp() override { SetTextTable(kShotTexts, kShotTextCount); }
};

// With a nonzero code PrintFailure prints "Failed.", then the code's own text and a full stop;
// text 61 does not appear. The expected strings therefore leave out the final stop. One condition
// can arrive under several codes, as 5 and 0x80070005 or 0x21000031 and 1722 do, and must read the
// same.
TEST_F(CliCoreTest, PrintFailureShowsTheTextOfEveryCode) {
  const std::vector<std::pair<ULONG, const char*>> table = {
      {5, "Access denied; you do not have the correct security privileges"},
      {0x80070005, "Access denied; you do not have the correct security privileges"},
      // No snapshot-disk driver answered the node's service: what the node lacks follows.
      {0x20000000,
       "A device IO control failed.\nThe snapshot-disk driver QlDriver does not run on that node. A node takes it "
       "when it is created:\nzhk-node create ... --driver $ZHK_BUILD/snapshot_disk/libQlDriver.so"},
      {0x20000001, "The computer or cluster already has a pool, virtual, or snapshot with the specified name"},
      {0x20000002, "The system is low on memory"},
      {0x20000003, "Could not find a resource with the specified name"},
      {0x20000004, "The specified segment size is invalid"},
      {0x20000005, "The number of units presented is incorrect"},
      {0x20000006, "The flags passed in for this call are invalid"},
      {0x20000007, "A null pointer was passed to the driver layer"},
      {0x20000008, "The type passed is invalid"},
      {0x20000009,
       "Invalid capacity; the capacity must be at least 10 MB and less than the available free space in the pool"},
      {0x2000000A, "This command is not currently supported"},
      {0x2000000B, "There are currently no pools"},
      {0x2000000C, "The specified drive letter is either illegal or is not available"},
      {0x2000000D, "The unit number given is invalid"},
      {0x2000000E, "The globally unique identifier (GUID) for the storage unit is invalid"},
      {0x2000000F, "The buffer presented for this request is not large enough to handle the data"},
      {0x20000010, "One of the parameters is invalid"},
      {0x20000011, "The specified name is invalid"},
      {0x20000012, "A drive letter is mapped"},
      {0x20000013, "The requested event type is invalid"},
      {0x20000014, "The system was unable to create a globally unique identifier (GUID) for a resource"},
      {0x20000015, "There is not enough disk space to complete this request"},
      {0x20000016,
       "Could not create a virtual disk because the pool already contains the maximum number of virtual disks"},
      {0x20000017, "A pool operation has been requested on a resource that is not a pool"},
      {0x20000018, "The driver returned QL_ERROR_UNUSED;  please report this to support"},
      {0x20000019,
       "Could not create a snapshot because the parent disk's family already has the maximum number of snapshots "
       "allowed"},
      {0x2000001A, "Unknown error"},
      {0x2000001B, "Missing storage units"},
      {0x2000001C, "Dismount failed"},
      {0x2000001D, "Unable to delete the pool because it contains a virtual disk"},
      {0x2000001E, "Could not find a pool with the specified name"},
      {0x2000001F, "Could not find a snapshot with the specified name"},
      {0x20000020, "Could not find a virtual disk with the specified name"},
      {0x20000021, "The pool is offline"},
      {0x20000022, "No virtual disk or snapshot with this name found"},
      {0x20000023, "Hard disk failure"},
      {0x20000024, "System error"},
      {0x20000025, "No such error code"},
      {0x20000026, "Invalid message ID"},
      {0x20000027, "Disk is in use"},
      {0x20000028, "Exceeded maximum number of storage units in a pool"},
      {0x20000029, "The disk capacity is too large for the segment size of the pool"},
      {0x21000031, "Unable to connect to the specified computer"},
      {1722, "Unable to connect to the specified computer"},
      {0x80004005, "The command failed"},
      {0x8007000E, "The system is low on memory"},
      // A system code the table lacks has the system's words: a node's name space on a full disk.
      {112, "There is not enough space on the disk"},
      {0x2000002A, "Unknown error"},
      {0xFFFFFFFF, "Unknown error"},
      // A system error the tools have no text for, in the system's words.
      {21, "The device is not ready"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(Captured([&] { PrintFailure(61, code); }), std::string("Failed. \n") + text + ".\n") << std::hex << code;
  }
  // Code 0 means there is no code to explain, so the text named by the id is printed by itself.
  EXPECT_EQ(Captured([] { PrintFailure(61, 0); }), "Unable to delete the pool.\n");
  // The rule under a heading is 79 dashes wide whatever the length of its text.
  EXPECT_EQ(Captured([] { PrintHeading(5); }), "No pools\n" + std::string(79, '-') + "\n");
  EXPECT_EQ(Captured([] { PrintText(116); }), "Succeeded.\n");
}

// LoadText hands out two buffers in turn, so a caller may hold two results at once, and a third
// call overwrites the oldest.
TEST_F(CliCoreTest, TwoLoadedTextsStayValidAndAThirdReusesTheFirstBuffer) {
  const WCHAR* first = LoadText(2);
  const WCHAR* second = LoadText(3);
  EXPECT_EQ(std::u16string(first), u"Managing node");
  EXPECT_EQ(std::u16string(second), u"Managing cluster node");
  const WCHAR* third = LoadText(5);
  // Compares addresses, not characters: `first` now points at the text loaded third.
  EXPECT_EQ(third, first);
  EXPECT_EQ(std::u16string(second), u"Managing cluster node");
  // An unknown id gives an empty string rather than null, so the result can be read without a
  // check.
  EXPECT_EQ(std::u16string(LoadText(99999)), u"");
}

// Each conversion must meet an argument of its own kind, and the counts must agree in both
// directions; otherwise the whole format is refused.
TEST_F(CliCoreTest, TheFormatterTakesTypedArgumentsOnly) {
  struct Row {
    std::u16string format;
    TextArgs args;
    bool ok;
    std::u16string out;
  };
  // The first row traced: "ab" is padded to six places, 7 to four, 255 becomes FF, and 1 << 40
  // prints as 1099511627776. The second row uses 5000000000 because it does not fit in 32 bits, so
  // a value cut to the size of %d would show.
  const std::vector<Row> rows = {
      {u"%-6s|%-4d|%X|%I64d", {u"ab", 7, 255u, LONGLONG(1) << 40}, true, u"ab    |7   |FF|1099511627776"},
      // Sizes are printed whole, whatever the text's size says.
      {u"%d MB", {ULONGLONG(5000000000ULL)}, true, u"5000000000 MB"},
      {u"%02d:%01d%s", {5, 7, u" AM"}, true, u"05:7 AM"},
      {u"100%% %s", {u"sure"}, true, u"100% sure"},
      {u"%s", {}, false, u""},          // an argument missing
      {u"%d", {u"text"}, false, u""},   // a string for a number
      {u"%s", {42}, false, u""},        // a number for a string
      {u"%n", {1}, false, u""},         // no such conversion
      {u"plain", {1}, false, u""},      // an argument left over
      {u"%s %s", {u"%1 %n", u"!"}, true, u"%1 %n !"},  // argument text is never read as a format
  };
  for (const auto& row : rows) {
    // Starts non-empty so that the refused rows prove the output is cleared and not merely left
    // alone.
    std::u16string out = u"stale";
    EXPECT_EQ(FormatText(row.format, row.args, &out), row.ok) << ToUtf8(row.format);
    EXPECT_EQ(out, row.out) << ToUtf8(row.format);
  }
  // The output is UTF-8: U+00E9 comes out as the two bytes C3 A9.
  EXPECT_EQ(Captured([] { PrintFormat(u"%s|%d\n", {u"\u00e9", -3}); }), "\xc3\xa9|-3\n");
}

// JoinArguments must write a line that the command grammar splits back into the same words. A
// blank or a '/' inside a word calls for quotes. In a switch with a value the quotes open after
// the ':', because a word quoted from its start would no longer be read as a switch.
TEST(CliArgsTest, JoiningKeepsEveryArgumentOneWord) {
  struct Row {
    std::vector<std::string> args;
    bool ok;
    std::u16string line;
  };
  // The last two rows stand on either side of the limit of 1023 characters: 1019 plus a blank and
  // a line end makes 1021 and fits, while 1022 plus the same two makes 1024 and is refused.
  const std::vector<Row> rows = {
      {{"pools"}, true, u"pools \n"},
      {{"pool", "my pool", "/POOL:my pool"}, true, u"pool \"my pool\" /POOL:\"my pool\" \n"},
      {{"/PARENT:", "v1"}, true, u"/PARENT: v1 \n"},
      {{"/NOD E"}, true, u"\"/NOD E\" \n"},
      {{"x/DELETE", "/POOL:a/DELETE"}, true, u"\"x/DELETE\" /POOL:\"a/DELETE\" \n"},
      {{"a\"b"}, false, u""},
      {{"\xc3"}, false, u""},
      {{std::string(1019, 'x')}, true, u""},  // 1019 + blank + line end = 1021
      {{std::string(1022, 'x')}, false, u""},
  };
  for (const auto& row : rows) {
    // Element 0 is the program's name, as in main's argv, and must not show up in the joined line.
    std::vector<std::string> text = {"prog"};
    text.insert(text.end(), row.args.begin(), row.args.end());
    std::vector<char*> argv;
    // The pointers are collected only once `text` is complete, because a growing vector moves its
    // strings and would leave them dangling.
    for (auto& a : text) argv.push_back(a.data());
    std::u16string line = u"untouched";
    EXPECT_EQ(JoinArguments(int(argv.size()), argv.data(), u"\n", COMMAND_LINE_CHARS - 1, &line), row.ok)
        << row.args.front();
    if (!row.ok) {
      // A refused join leaves the caller's line as it was, unlike FormatText, which empties its
      // output.
      EXPECT_EQ(line, u"untouched");
    } else if (!row.line.empty()) {
      EXPECT_EQ(line, row.line);
    }
  }
}

// ReadInputLine answers 1 for a line, -1 for one it refuses and 0 at the end of input. A refused
// line has to be consumed to its end: if the tail of the long one stayed behind, its closing
// "pools" would come back as a command nobody typed.
TEST(CliArgsTest, ALongInputLineIsReadWholeAndRefused) {
  std::FILE* in = std::tmpfile();
  std::string text = std::string(1023, 'a') + "\n" + std::string(3000, 'b') + " pools\r\n\xff\npools\nlast";
  std::fputs(text.c_str(), in);
  std::rewind(in);
  std::u16string line;
  EXPECT_EQ(ReadInputLine(in, 1023, &line), 1);
  // Exactly 1023 characters are still accepted; the line end does not count towards the limit.
  EXPECT_EQ(line.size(), 1023u);
  EXPECT_EQ(ReadInputLine(in, 1023, &line), -1);  // the long line, its tail too
  EXPECT_EQ(ReadInputLine(in, 1023, &line), -1);  // not UTF-8
  EXPECT_EQ(ReadInputLine(in, 1023, &line), 1);
  EXPECT_EQ(line, u"pools");
  EXPECT_EQ(ReadInputLine(in, 1023, &line), 1);
  // A last line without a line end is still delivered, and only the call after it reports the end.
  EXPECT_EQ(line, u"last");
  EXPECT_EQ(ReadInputLine(in, 1023, &line), 0);
  std::fclose(in);
}

// The exit code is the low byte of the status: 0x21000031 gives 0x31, which is 49, and 0x2000001D
// gives 29. A failure whose low byte is 0, such as 0x20000000, exits with 1 so that a shell does
// not take it for success.
TEST(CliArgsTest, ExitCodes) {
  EXPECT_EQ(ExitCodeOf("t", 0), 0);
  EXPECT_EQ(ExitCodeOf("t", 0x21000031), 49);
  EXPECT_EQ(ExitCodeOf("t", 0x80004005), 5);
  EXPECT_EQ(ExitCodeOf("t", 0x20000000), 1);
  EXPECT_EQ(ExitCodeOf("t", 0x2000001D), 29);
}

// A connection to this computer's own node that failed is told why, with what to do, at each step a
// new administrator can miss: no node, the object or the service not registered, the node or the
// service not running. Each row adds to the node of the rows before it.
TEST(LocalNodeUnreached, SaysWhichStepIsMissingAndWhatDoesIt) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/zhk-unreached-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder;
  // LocalNodeUnreached finds the node through this variable, so it must be set before the first
  // call and removed at the end for the tests that follow.
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  std::unique_ptr<registry::Store> store;
  int lock = -1;
  registry::KeyId service{};
  SERVICE_STATUS state{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  // These are RPC_S_SERVER_UNAVAILABLE and REGDB_E_CLASSNOTREG, two of the statuses that make
  // LocalNodeUnreached look for a missing step.
  const ULONG unavailable = 1722, not_registered = 0x80040154;
  struct Row {
    const char* step;  // what the row adds to the node
    ULONG status;
    std::string says;
  } rows[] = {
      {"", 0x80040150, "There is no node at " + root + " (zhk-node create makes one; ZHK_NODE_ROOT names the node)."},
      {"registry", not_registered,
       "The management object is not registered on the node at " + root +
           " (zhk-install install, or zhk-regsvr with libVYRMGRC.so, registers it)."},
      {"", unavailable, "The node at " + root + " does not run (zhk-node start --root " + root + " starts it)."},
      {"supervisor", unavailable,
       "The management service Vyrmgrs is not registered on the node at " + root +
           " (zhk-install install, or VYRMGRS /SERVICE, registers it)."},
      {"service", unavailable,
       "The management service Vyrmgrs of the node at " + root + " is stopped (zhk-node service start Vyrmgrs --root " +
           root + " starts it)."},
      {"running", unavailable, ""},
  };
  // A caller the node refused, or a call that failed, reached it.
  for (ULONG reached : {ULONG(5), ULONG(0x80070005), ULONG(0x8000FFFF), ULONG(0x20000003)}) {
    // Runs while the folder is still empty, when a status that counted as unreached would answer
    // "There is no node". The empty answer can therefore come only from the status itself.
    EXPECT_EQ(LocalNodeUnreached(reached), "") << std::hex << reached;
  }
  // The rows cannot be reordered or run alone. The same status 1722 gets a different answer as the
  // node grows, which shows that the state of the node picks the words.
  for (const Row& row : rows) {
    const std::string step = row.step;
    if (step == "registry") {
      // Opening the store puts its file under the root, and that file is what LocalNodeUnreached
      // takes as the sign of a node.
      store = registry::Store::Open(root + "/" + registry::kStoreFileName, {});
      ASSERT_TRUE(store);
      // The process uses the store through this plain pointer while the test keeps ownership, so
      // it has to be taken back before the store is destroyed.
      registry::SetNodeStore(store.get());
    } else if (step == "supervisor") {
      std::filesystem::create_directories(root + "/run");
      lock = open(win32::scm::SupervisorLockPath(root).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      // Holding this lock makes the node count as running. An flock lock belongs to the open file
      // description, so a check that opens the file again conflicts with it even inside this
      // process.
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    } else if (step == "service") {
      // From here the service can be opened by name, so the answer moves on from "not registered"
      // to the state in its status file.
      ASSERT_EQ(store->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vyrmgrs",
                                 &service),
                0u);
      store->SetValue(service, u"ImagePath", registry::Value::Sz(u"/usr/bin/true"));
      store->SetValue(service, u"Start", registry::Value::Dword(2));
      store->SetValue(service, u"Type", registry::Value::Dword(SERVICE_WIN32_OWN_PROCESS));
      ASSERT_TRUE(win32::scm::WriteStatusFile(root, "Vyrmgrs", state, 0));
    } else if (step == "running") {
      // Only the state changes from the stopped record written in the row before; with it no step
      // is missing and the answer is empty.
      state.dwCurrentState = SERVICE_RUNNING;
      ASSERT_TRUE(win32::scm::WriteStatusFile(root, "Vyrmgrs", state, 0));
    }
    EXPECT_EQ(LocalNodeUnreached(row.status), row.says) << "after " << (*row.step ? row.step : "nothing new");
  }
  EXPECT_EQ(Captured([&] { PrintLocalNodeUnreached(unavailable); }), "");
  // The node runs and refused the connection for want of room: the run time's words say so.
  SetFailureDetail("too many connections of this user");
  // 1723 is not among the statuses that mean an unreached node, so there is no local explanation
  // and the recorded detail is printed instead.
  EXPECT_EQ(Captured([&] { PrintNodeUnreached(nullptr, 1723); }), "too many connections of this user\n");
  // The detail is still set, but this status is not one of the remote call's, so nothing may be
  // printed.
  EXPECT_EQ(Captured([&] { PrintNodeUnreached(nullptr, 0x20000003); }), "");
  // The detail outlives the calls above, so it is cleared to keep it out of later tests.
  SetFailureDetail(nullptr);
  // Closing the only descriptor also gives up the lock.
  if (lock >= 0) close(lock);
  // Comes before the reset below, so that the process never holds a pointer to a destroyed store.
  registry::SetNodeStore(nullptr);
  store.reset();
  unsetenv("ZHK_NODE_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zhk::cli
