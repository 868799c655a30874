// The switch parser, and the command lines of Varuveriv.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/common/switches.h"
#include "setup/tests/setup_test_env.h"

namespace {

// Checks switch handling at two levels. The first test hands argument lists straight to
// ParseSwitches, which rewrites argc and argv in place and stores values in the option table, and
// then asks QuerySwitch about ids. QuerySwitch takes no table, so its answers rest on the
// ParseSwitches call made just before. The second test runs the program on a registration file in
// the temporary folder and compares its exit code, its output and the log left by the fixture.
struct ParseCase {
  std::vector<std::string> args;
  int result;
  int argc;                        // after parsing
  std::vector<std::string> plain;  // the leading arguments after the program's name
  // 2 when the switch was given, 3 when it is in the table but was not given.
  int u, v, n;                     // QuerySwitch of ids 0, 1, 2
  int n_value;
  std::string s_value;
};

TEST(SwitchesTest, ParseTable) {
  // Plain arguments close up behind the program's name: {"-u", "file", "/V"} goes from argc 4 to
  // 2. "/etc/zhk/zizaru.ini" stays plain, yet "/S=/a/b" is still switch S with the value "/a/b".
  const ParseCase cases[] = {
      {{"file"}, 0, 2, {"file"}, 3, 3, 3, 0, ""},
      {{"/U", "/v", "file"}, 0, 2, {"file"}, 2, 2, 3, 0, ""},
      {{"-u", "file", "/V"}, 0, 2, {"file"}, 2, 2, 3, 0, ""},
      {{"/U", "a", "/V", "b"}, 0, 3, {"a", "b"}, 2, 2, 3, 0, ""},
      {{"/N=42", "/S=some text", "x"}, 0, 2, {"x"}, 3, 3, 2, 42, "some text"},
      {{"/X", "file"}, 1, 2, {"file"}, 3, 3, 3, 0, ""},
      {{"/U", "/etc/zhk/zizaru.ini", "/S=/a/b"}, 0, 2, {"/etc/zhk/zizaru.ini"}, 2, 3, 3, 0, "/a/b"},
      {{"file", "/"}, 1, 2, {"file"}, 3, 3, 3, 0, ""},
      {{"/U /V"}, 0, 2, {"/U /V"}, 3, 3, 3, 0, ""},  // a name with a second '/' is a path
      {{"/UV"}, 1, 1, {}, 3, 3, 3, 0, ""},
      {{}, 0, 1, {}, 3, 3, 3, 0, ""},
  };
  for (const ParseCase& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // Built anew for each row, because parsing writes into it: the 42 of "/N=42" would otherwise
    // still be there in the next row.
    ZizaruSwitch options[] = {
        {0, kSwitchPlain, "U", 0, nullptr},
        {1, kSwitchPlain, "V", 0, nullptr},
        {2, kSwitchInteger, "N", 0, nullptr},
        {3, kSwitchString, "S", 0, nullptr},
    };
    // Filled completely before argv takes pointers into it, since a later insert could move the
    // strings.
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    int argc = int(argv.size());
    EXPECT_EQ(ParseSwitches(options, 4, &argc, argv.data()), c.result);
    EXPECT_EQ(argc, c.argc);
    for (std::size_t i = 0; i < c.plain.size(); ++i) EXPECT_STREQ(argv[i + 1], c.plain[i].c_str());
    EXPECT_EQ(QuerySwitch(0), c.u);
    EXPECT_EQ(QuerySwitch(1), c.v);
    EXPECT_EQ(QuerySwitch(2), c.n);
    EXPECT_EQ(options[2].int_value, c.n_value);
    // The pointer stays null when /S= was not given, and a std::string must not be built from
    // null.
    EXPECT_EQ(options[3].string_value ? std::string(options[3].string_value) : "", c.s_value);
    // An id outside the table answers 1, distinct from the 3 of a known switch not given.
    EXPECT_EQ(QuerySwitch(9), 1);
  }
}

class VaruverivTest : public zhk::setup::testing::SetupTest {};

TEST_F(VaruverivTest, CommandLines) {
  WriteFile("[DLL]\nDLL1=" + std::string(SETUP_FIXTURE_OK) + "\n");
  const std::string usage = "Usage: ZIZARU [/V] [/U] registration_file\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool prints_usage;
    std::vector<std::string> log;
  };
  // Anything but exactly one file, or an unknown switch, ends with 1 and the usage; a file that
  // does not exist ends with 3 and no usage.
  const Case cases[] = {
      {{}, 1, true, {}},
      {{file_, file_}, 1, true, {}},
      {{"/X", file_}, 1, true, {}},
      {{"/U", "/V"}, 1, true, {}},
      {{file_}, 0, false, {"ok register"}},
      {{"/U", "/V", file_}, 0, false, {"ok unregister"}},
      {{"-v", file_, "/u"}, 0, false, {"ok unregister"}},
      {{dir_ + "/absent.ini"}, 3, false, {}},
      {{"/U", dir_ + "/absent.ini"}, 3, false, {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // A missing log reads as no lines, so rows that register nothing compare equal to {}.
    std::filesystem::remove(log_);
    std::string output;
    EXPECT_EQ(zhk::setup::testing::Run(VARUVERIV_PROGRAM, c.args, &output, dir_), c.exit_code);
    EXPECT_EQ(output.find(usage) != std::string::npos, c.prints_usage) << output;
    if (c.prints_usage) {
      // rfind from position 0 can match only at the very start, so the banner has to come first.
      EXPECT_EQ(output.rfind("COM Registration Program (ZIZARU) v1.00.000\n", 0), 0u);
    }
    EXPECT_EQ(zhk::setup::testing::ReadLines(log_), c.log);
    if (c.exit_code == 3) {
      EXPECT_NE(output.find("ZIZARU Failed: Unable to locate file " + dir_ + "/absent.ini."), std::string::npos)
          << output;
    }
  }
  // Verbose: the success message reaches standard error, as a message box does without a display; the
  // exit code is the engine's.
  WriteFile("[DLL]\nDLL1=" + std::string(SETUP_FIXTURE_OK) + "\nDLL2=" + SETUP_FIXTURE_CLASS_FAILED + "\n");
  std::string output;
  EXPECT_EQ(zhk::setup::testing::Run(VARUVERIV_PROGRAM, {"/V", file_}, &output, dir_), 5);
  EXPECT_NE(output.find("ZIZARU Successful: Successfully registered COM object(s) contained within"),
            std::string::npos) << output;
  EXPECT_NE(output.find("ZIZARU Failed: Unable to register all COM objects contained within"), std::string::npos);
}

}  // namespace
