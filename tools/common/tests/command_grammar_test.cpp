#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/command_grammar.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::optional<std::u16string> Text(const WCHAR* text) {
  return text ? std::optional<std::u16string>(text) : std::nullopt;
}

std::string Show(const std::optional<std::u16string>& text) { return text ? '"' + Narrow(*text) + '"' : "NULL"; }

// A table shaped like the tools' own: entries that share words and differ in their switches, switches
// with values of each kind, '&', and multi-word keywords.
const WCHAR* const kPoolsSwitches[] = {u"NOD*E:%s"};
const WCHAR* const kPoolShowSwitches[] = {u"U*NITS", u"STAT*ISTICS", u"NOD*E:%s"};
const WCHAR* const kPoolCreateSwitches[] = {u"CR*EATE", u"U*NITS:%s", u"SEG*SIZE:%d"};
const WCHAR* const kDiskSwitches[] = {u"PO*OL:%s", u"CAP*ACITY:%f", u"FS:%s", u"D*ELETE", u"MODE:ON"};
const CommandTemplate kToolEntries[] = {
    {0, u"PO*OLS", 1, kPoolsSwitches},
    {1, u"PO*OL %s0", 3, kPoolShowSwitches},
    {2, u"PO*OL %s0", 3, kPoolCreateSwitches},
    {3, u"V*DISK %s0", 5, kDiskSwitches},
    {4, u"SET %s0 %d1", 0, nullptr},
    {5, u"RATE %f0", 0, nullptr},
    {6, u"ECHO &", 0, nullptr},
    {7, u"KEY WORD", 0, nullptr},
};
const CommandTable kToolTable = {sizeof(kToolEntries) / sizeof(kToolEntries[0]), kToolEntries};

// Takes one to four plain words, so that the parameters show how a line was split.
const WCHAR* const kSplitSwitches[] = {u"B", u"CC*:%s"};
const CommandTemplate kSplitEntries[] = {
    {100, u"%s0", 2, kSplitSwitches},
    {101, u"%s0 %s1", 2, kSplitSwitches},
    {102, u"%s0 %s1 %s2", 2, kSplitSwitches},
    {103, u"%s0 %s1 %s2 %s3", 2, kSplitSwitches},
};
const CommandTable kSplitTable = {4, kSplitEntries};

// Parameter words with good and bad slot numbers and kinds.
const CommandTemplate kSlotEntries[] = {
    {200, u"A %s31", 0, nullptr},
    {201, u"B %s32", 0, nullptr},
    {202, u"C %d99999999999999999999", 0, nullptr},
    {203, u"D %x0", 0, nullptr},
    {204, u"E %s", 0, nullptr},
    {205, u"F %s0x", 0, nullptr},
};
const CommandTable kSlotTable = {6, kSlotEntries};

using Switch = std::pair<std::u16string, std::optional<std::u16string>>;  // asked name, expected value

struct Case {
  const CommandTable* table;
  std::u16string line;
  int id;
  std::vector<std::u16string> params;  // slots 0, 1, ... in order; every other slot must be unset
  std::vector<Switch> switches;        // each must be present with that value
};

const Case kCases[] = {
    // Abbreviations at and around the '*' mark; case does not matter.
    {&kToolTable, u"pools", 0, {}, {}},
    {&kToolTable, u"PO", 0, {}, {}},
    {&kToolTable, u"POOL", 0, {}, {}},
    {&kToolTable, u"pOoLs", 0, {}, {}},
    {&kToolTable, u"P", -1, {}, {}},
    {&kToolTable, u"POOLSX", -1, {}, {}},
    {&kToolTable, u"POOL p1", 1, {u"p1"}, {}},
    {&kToolTable, u"v d", 3, {u"d"}, {}},
    {&kToolTable, u"VDISKS d", -1, {}, {}},
    {&kToolTable, u"key word", 7, {}, {}},
    {&kToolTable, u"KE WORD", -1, {}, {}},
    {&kToolTable, u"KEY", -1, {}, {}},
    {&kToolTable, u"KEY WORD MORE", -1, {}, {}},
    // Blank lines; the line end that the tools append.
    {&kToolTable, u"", -2, {}, {}},
    {&kToolTable, u" \t\r\n ", -2, {}, {}},
    {&kToolTable, u"POOLS\n", 0, {}, {}},
    // Switches anywhere in the line and in any order.
    {&kToolTable, u"/NODE:x POOLS", 0, {}, {{u"NOD*E", u"x"}}},
    {&kToolTable, u"POOLS /NODE:x", 0, {}, {{u"NOD*E", u"x"}}},
    {&kToolTable, u"POOLS /nod:x", 0, {}, {{u"NODE", u"x"}}},
    {&kToolTable, u"POOLS /NO:x", -1, {}, {}},
    {&kToolTable, u"/STAT POOL /U p1", 1, {u"p1"}, {{u"U*NITS", std::nullopt}, {u"STAT*ISTICS", std::nullopt}}},
    // An unlisted switch fails the entry and the search goes on to the next one with the same words.
    {&kToolTable, u"POOL /SEG:64 p1 /CR /UNITS:u1", 2, {u"p1"},
     {{u"U*NITS", u"u1"}, {u"SEG*SIZE", u"64"}, {u"CR*EATE", std::nullopt}}},
    {&kToolTable, u"POOL p1 /CREATE /SEG:x", -1, {}, {}},
    {&kToolTable, u"POOLS /UNITS", -1, {}, {}},
    // A switch value after ':' or, after the ':', as the next word.
    {&kToolTable, u"VDISK v /POOL:p", 3, {u"v"}, {{u"PO*OL", u"p"}}},
    {&kToolTable, u"VDISK v /POOL: \"my pool\"", 3, {u"v"}, {{u"PO*OL", u"my pool"}}},
    {&kToolTable, u"VDISK v /POOL:\"my pool\"", 3, {u"v"}, {{u"PO*OL", u"my pool"}}},
    {&kToolTable, u"VDISK /POOL: p v", 3, {u"v"}, {{u"PO*OL", u"p"}}},
    // Without the ':' the word after an abbreviable value switch is its value and stays in the line.
    {&kToolTable, u"VDISK /POOL p", 3, {u"p"}, {{u"PO*OL", u"p"}}},
    {&kToolTable, u"VDISK v /POOL p", -1, {}, {}},
    {&kToolTable, u"VDISK v /FS:FAT", 3, {u"v"}, {{u"FS", u"FAT"}}},
    {&kToolTable, u"VDISK v /FS FAT", -1, {}, {}},
    {&kToolTable, u"VDISK v /POOL", -1, {}, {}},
    {&kToolTable, u"VDISK v /POOL:", -1, {}, {}},
    {&kToolTable, u"VDISK v /MODE:on", 3, {u"v"}, {{u"MODE", u"on"}}},
    {&kToolTable, u"VDISK v /MODE:off", -1, {}, {}},
    {&kToolTable, u"VDISK v /D", 3, {u"v"}, {{u"DELETE", std::nullopt}}},
    // "%d" and "%f", as parameters and as switch values.
    {&kToolTable, u"SET a -12", 4, {u"a", u"-12"}, {}},
    {&kToolTable, u"SET a +3", 4, {u"a", u"+3"}, {}},
    {&kToolTable, u"SET a -", 4, {u"a", u"-"}, {}},
    {&kToolTable, u"SET a 1.5", -1, {}, {}},
    {&kToolTable, u"SET a 1-2", -1, {}, {}},
    {&kToolTable, u"RATE 1.5", 5, {u"1.5"}, {}},
    {&kToolTable, u"RATE 15", 5, {u"15"}, {}},
    {&kToolTable, u"RATE .", 5, {u"."}, {}},
    {&kToolTable, u"RATE 1.2.3", -1, {}, {}},
    {&kToolTable, u"RATE -1", -1, {}, {}},
    {&kToolTable, u"VDISK v /CAP:1.5", 3, {u"v"}, {{u"CAP*ACITY", u"1.5"}}},
    {&kToolTable, u"VDISK v /CAP:-1", -1, {}, {}},
    // '&' takes the rest of the line, but needs a word.
    {&kToolTable, u"ECHO a b /X", 6, {}, {}},
    {&kToolTable, u"ECHO", -1, {}, {}},
    // Quoted words keep their blanks; a quoted word is never a switch; an empty one fills no slot.
    {&kToolTable, u"POOL \"my pool\"", 1, {u"my pool"}, {}},
    {&kToolTable, u"POOL \"/odd name\"", 1, {u"/odd name"}, {}},
    {&kToolTable, u"POOL \"\"", -1, {}, {}},
    // The tokeniser: ':' ends a word, '/' starts one, quotes only at the start of a word.
    {&kSplitTable, u"x:y", 101, {u"x:", u"y"}, {}},
    {&kSplitTable, u"a::b", 102, {u"a:", u":", u"b"}, {}},
    {&kSplitTable, u"a/b", 100, {u"a"}, {{u"B", std::nullopt}}},
    {&kSplitTable, u"/CC:x y", 100, {u"y"}, {{u"CC", u"x"}}},
    {&kSplitTable, u"\"a b:c/d\" e", 101, {u"a b:c/d", u"e"}, {}},
    {&kSplitTable, u"\t\"open to the end", 100, {u"open to the end"}, {}},
    {&kSplitTable, u"a\"b c\"", 101, {u"a\"b", u"c\""}, {}},
    {&kSplitTable, u"\"a\"b", 101, {u"a", u"b"}, {}},
    {&kSplitTable, u"a b c d e", -1, {}, {}},
    // Slot numbers 0 to 31 only (slot 31 below); unknown kinds never match.
    {&kSlotTable, u"B x", -1, {}, {}},
    {&kSlotTable, u"C 1", -1, {}, {}},
    {&kSlotTable, u"D x", -1, {}, {}},
    {&kSlotTable, u"E x", -1, {}, {}},
    {&kSlotTable, u"F x", -1, {}, {}},
};

TEST(CommandGrammar, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("line: " + Narrow(c.line));
    ASSERT_EQ(MatchCommand(c.line.c_str(), c.table), c.id);
    for (int slot = 0; slot < static_cast<int>(COMMAND_PARAMETER_SLOTS); ++slot) {
      std::optional<std::u16string> expected;
      if (slot < static_cast<int>(c.params.size())) expected = c.params[static_cast<size_t>(slot)];
      EXPECT_EQ(Text(GetParameter(slot)), expected) << "slot " << slot << " holds " << Show(Text(GetParameter(slot)));
    }
    for (const Switch& s : c.switches) {
      EXPECT_EQ(HasSwitch(s.first.c_str()), 1) << Narrow(s.first);
      EXPECT_EQ(Text(GetSwitchValue(s.first.c_str())), s.second) << Narrow(s.first);
    }
  }
  // The slot table's one good entry fills slot 31 and no other.
  ASSERT_EQ(MatchCommand(u"A x", &kSlotTable), 200);
  EXPECT_EQ(Text(GetParameter(31)), u"x");
  EXPECT_EQ(GetParameter(30), nullptr);
}

TEST(CommandGrammar, EveryMatchStartsFromAnEmptyState) {
  // A later match keeps nothing of the one before, nor do the answers -1 and -2.
  ASSERT_EQ(MatchCommand(u"POOL p1 /UNITS", &kToolTable), 1);
  ASSERT_EQ(MatchCommand(u"POOLS", &kToolTable), 0);
  EXPECT_EQ(GetParameter(0), nullptr);
  EXPECT_EQ(HasSwitch(u"U*NITS"), 0);

  ASSERT_EQ(MatchCommand(u"VDISK v /POOL:p", &kToolTable), 3);
  ASSERT_EQ(MatchCommand(u"VDISK v /POOL", &kToolTable), -1);
  EXPECT_EQ(GetParameter(0), nullptr);
  EXPECT_EQ(GetSwitchValue(u"PO*OL"), nullptr);

  ASSERT_EQ(MatchCommand(u"VDISK v /POOL:p", &kToolTable), 3);
  ASSERT_EQ(MatchCommand(u"  ", &kToolTable), -2);
  EXPECT_EQ(GetParameter(0), nullptr);
  EXPECT_EQ(HasSwitch(u"PO*OL"), 0);

  // Nor does a matching entry keep what an earlier entry filled before it failed.
  const WCHAR* const firstSwitches[] = {u"Y*ES"};
  const WCHAR* const secondSwitches[] = {u"Y"};
  const CommandTemplate entries[] = {
      {1, u"COPY %s0 %s1 NOW", 1, firstSwitches},
      {2, u"COPY %s1 %s2", 1, secondSwitches},
  };
  const CommandTable table = {2, entries};
  ASSERT_EQ(MatchCommand(u"COPY /Y a b", &table), 2);
  EXPECT_EQ(GetParameter(0), nullptr);
  EXPECT_EQ(Text(GetParameter(1)), u"a");
  EXPECT_EQ(Text(GetParameter(2)), u"b");
  EXPECT_EQ(HasSwitch(u"Y"), 1);
  EXPECT_EQ(HasSwitch(u"YES"), 0);
}

TEST(CommandGrammar, RepeatedSwitchIsRecordedTwiceAndTheFirstWins) {
  ASSERT_EQ(MatchCommand(u"POOLS /NODE:a /NOD:b", &kToolTable), 0);
  EXPECT_EQ(Text(GetSwitchValue(u"NOD*E")), u"a");
  EXPECT_EQ(Text(GetSwitchValue(u"NODE")), u"a");
  EXPECT_EQ(GetSwitchValue(u"NODES"), nullptr);
  EXPECT_EQ(HasSwitch(u"NODES"), 0);
  EXPECT_EQ(HasSwitch(nullptr), 0);
}

TEST(CommandGrammar, OversizedInputIsRefusedWhole) {
  // The longest line that fits is 1023 characters; one more is refused rather than cut.
  std::u16string name(1018, u'n');
  std::u16string line = u"POOL " + name;
  ASSERT_EQ(line.size(), COMMAND_LINE_CHARS - 1);
  ASSERT_EQ(MatchCommand(line.c_str(), &kToolTable), 1);
  EXPECT_EQ(Text(GetParameter(0)), name);
  line.push_back(u'n');
  EXPECT_EQ(MatchCommand(line.c_str(), &kToolTable), -1);
  EXPECT_EQ(GetParameter(0), nullptr);
  // A long blank line cannot be split either; the tools must not take it for an empty one.
  EXPECT_EQ(MatchCommand(std::u16string(5000, u' ').c_str(), &kToolTable), -1);

  // A template or switch template too long to split never matches; the search goes on.
  std::u16string longTemplate = u"POOLS " + std::u16string(COMMAND_LINE_CHARS, u'x');
  std::u16string longSwitch = u"NODE:%s" + std::u16string(COMMAND_LINE_CHARS, u' ');
  const WCHAR* const longSwitches[] = {longSwitch.c_str(), u"NOD*E:%s"};
  const CommandTemplate entries[] = {{1, longTemplate.c_str(), 0, nullptr}, {2, u"POOLS", 2, longSwitches}};
  const CommandTable table = {2, entries};
  ASSERT_EQ(MatchCommand(u"POOLS /NODE:n", &table), 2);
  EXPECT_EQ(Text(GetSwitchValue(u"NODE")), u"n");

  // At most 32 switches are recorded; a line with more matches nothing.
  std::u16string switches = u"POOL p";
  for (ULONG i = 0; i < COMMAND_MAX_SWITCHES; ++i) switches += u" /U";
  ASSERT_EQ(MatchCommand(switches.c_str(), &kToolTable), 1);
  EXPECT_EQ(HasSwitch(u"UNITS"), 1);
  switches += u" /U";
  EXPECT_EQ(MatchCommand(switches.c_str(), &kToolTable), -1);
  EXPECT_EQ(HasSwitch(u"UNITS"), 0);

  // Slot numbers outside 0 to 31 answer NULL.
  ASSERT_EQ(MatchCommand(u"POOL p", &kToolTable), 1);
  EXPECT_EQ(GetParameter(-1), nullptr);
  EXPECT_EQ(GetParameter(32), nullptr);
  EXPECT_EQ(GetParameter(INT_MAX), nullptr);
  EXPECT_EQ(GetParameter(INT_MIN), nullptr);

  // No line or no table.
  EXPECT_EQ(MatchCommand(nullptr, &kToolTable), -2);
  EXPECT_EQ(MatchCommand(u"POOLS", nullptr), -1);
}

// The schedule library's table for reading back the command lines of its rotation jobs.
const WCHAR* const kRotationSwitches[] = {u"KEEP:%d"};
const WCHAR* const kSyncSwitches[] = {u"SYNC"};
const CommandTemplate kRotationEntries[] = {
    {0, u"KEENSHOT.EXE %s0 %s1", 1, kRotationSwitches},
    {1, u"KEENSHOT.EXE %s0", 1, kSyncSwitches},
};
const CommandTable kRotationTable = {2, kRotationEntries};

// The command line as the schedule library writes it: program, disk and GUID, the last two in quotes,
// then /KEEP:n when a keep count is set.
std::u16string RotationCommand(const std::u16string& program, const std::u16string& disk,
                               const std::u16string& guid, int keep) {
  std::u16string line = program + u" \"" + disk + u"\" \"" + guid + u"\"";
  if (keep != 0) {
    std::string count = std::to_string(keep);
    line += u" /KEEP:" + std::u16string(count.begin(), count.end());
  }
  return line;
}

TEST(CommandGrammar, ScheduledRotationCommandReadsBack) {
  const std::u16string guid = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  struct Job {
    std::u16string program;
    std::u16string disk;
    int keep;
  };
  const Job jobs[] = {
      {u"KEENSHOT.EXE", u"Disk1", 5},
      {u"keenshot.exe", u"Disk1", 12},
      {u"KEENSHOT.EXE", u"My Virtual Disk", 1},
      {u"KeenShot.Exe", u"a b:c/d", 3},
      {u"KEENSHOT.EXE", u"/slash", 7},
      {u"KEENSHOT.EXE", u"Disk1", 0},
  };
  for (const Job& job : jobs) {
    std::u16string line = RotationCommand(job.program, job.disk, guid, job.keep);
    SCOPED_TRACE(Narrow(line));
    ASSERT_EQ(MatchCommand(line.c_str(), &kRotationTable), 0);
    EXPECT_EQ(Text(GetParameter(0)), job.disk);
    EXPECT_EQ(Text(GetParameter(1)), guid);
    if (job.keep != 0) {
      std::string count = std::to_string(job.keep);
      EXPECT_EQ(Text(GetSwitchValue(u"KEEP")), std::u16string(count.begin(), count.end()));
    } else {
      EXPECT_EQ(HasSwitch(u"KEEP"), 0);
    }
  }

  // Other lines are not rotation schedules of this form.
  EXPECT_EQ(MatchCommand(u"KEENSHOT.EXE \"Disk1\" /SYNC", &kRotationTable), 1);
  EXPECT_EQ(MatchCommand((u"KEENSHOT.EXE \"Disk1\" \"" + guid + u"\" /KEEP:x").c_str(), &kRotationTable), -1);
  EXPECT_EQ(MatchCommand((u"KEENSHOT \"Disk1\" \"" + guid + u"\"").c_str(), &kRotationTable), -1);
  EXPECT_EQ(MatchCommand((u"OTHER.EXE \"Disk1\" \"" + guid + u"\" /KEEP:3").c_str(), &kRotationTable), -1);
}

}  // namespace
