// The application's field checks, one table of texts and answers per check.
#include <gtest/gtest.h>

#include "wizards/zhkwiz.h"

namespace {

// One row of the table. check is a plain function pointer, so only static members of the
// application class fit and no application object is needed.
struct Case {
  bool (*check)(CString);
  // Used only in the failure message, to tell which check a row belongs to.
  const char* name;
  const char* text;
  bool valid;
};

TEST(FieldChecks, Table) {
  using A = CZHKWizApp;
  // The rows sit on both sides of each limit. Years 1900 and 3000 pass while 1899 and 3001 fail;
  // "02302000" is month 02, day 30, and passes. The padded snapshot name has 27 characters but
  // passes, since the outer spaces do not count towards the limit of 23. Empty text is valid for a
  // time and a snapshot name, but not for a date, drive letter, pager number or the blank check.
  // Slashes and colons pass in the command name that ends in a date and time, while "x:y" and
  // "x/DELETE" fail.
  const Case cases[] = {
      {A::IsValidTime, "time", "235959", true},
      {A::IsValidTime, "time", "240000", false},
      {A::IsValidTime, "time", "236000", false},
      {A::IsValidTime, "time", "235960", false},
      {A::IsValidTime, "time", "0000  ", false},  // seconds left unfilled
      {A::IsValidTime, "time", "1230", true},     // seconds read as 0
      {A::IsValidTime, "time", "", true},
      {A::IsValidTime, "time", "000000", true},
      {A::IsValidDate, "date", "02302000", true},  // the day is not checked against the month
      {A::IsValidDate, "date", "12313000", true},
      {A::IsValidDate, "date", "01011900", true},
      {A::IsValidDate, "date", "13012001", false},
      {A::IsValidDate, "date", "00012001", false},
      {A::IsValidDate, "date", "01002001", false},
      {A::IsValidDate, "date", "01321999", false},
      {A::IsValidDate, "date", "01011899", false},
      {A::IsValidDate, "date", "01013001", false},
      {A::IsValidDate, "date", "0101 001", false},
      {A::IsValidDate, "date", "", false},
      {A::IsValidDriveLetter, "drive", "<None>", true},
      {A::IsValidDriveLetter, "drive", "G:", true},
      {A::IsValidDriveLetter, "drive", "g:", true},
      {A::IsValidDriveLetter, "drive", "G", false},
      {A::IsValidDriveLetter, "drive", "GG", false},
      {A::IsValidDriveLetter, "drive", "1:", false},
      {A::IsValidDriveLetter, "drive", "G:\\", false},
      {A::IsValidDriveLetter, "drive", "<none>", false},
      {A::IsValidDriveLetter, "drive", "", false},
      {A::IsValidPagerNumber, "pager", "555 1234 *12#", true},
      {A::IsValidPagerNumber, "pager", "555-1234", false},
      {A::IsValidPagerNumber, "pager", "555a", false},
      {A::IsValidPagerNumber, "pager", "", false},
      {A::IsValidSnapshotName, "snapshot name", "  abcdefghijklmnopqrstuvw  ", true},  // 23 characters
      {A::IsValidSnapshotName, "snapshot name", "abcdefghijklmnopqrstuvwx", false},    // 24
      {A::IsValidSnapshotName, "snapshot name", "", true},
      {A::IsNotBlank, "not blank", "   ", false},
      {A::IsNotBlank, "not blank", "", false},
      {A::IsNotBlank, "not blank", " x ", true},
      {A::IsValidCommandName, "command name", "Snap 12/15/2026 02:05PM", true},
      {A::IsValidCommandName, "command name", "Daily", true},
      {A::IsValidCommandName, "command name", "x/DELETE", false},
      {A::IsValidCommandName, "command name", "x:y", false},
      {A::IsValidCommandName, "command name", "/DELETE x", false},
      {A::IsValidCommandName, "command name", "a\" /DELETE \"b", false},
      {A::IsValidCommandName, "command name", "a\tb", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row. The
    // text is quoted in the message so that empty and space-padded inputs can be seen.
    EXPECT_EQ(c.check(c.text), c.valid) << c.name << " \"" << c.text << "\"";
  }
}

}  // namespace
