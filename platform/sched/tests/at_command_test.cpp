#include "sched/at_command.h"

#include <gtest/gtest.h>

namespace zhk::sched {
namespace {

TEST(AtCommandTest, JobsFromWords) {
  struct Case {
    std::vector<std::string> words;
    DWORD time, month;
    UCHAR week, flags;
    std::u16string command;
  } cases[] = {
      {{"7:30", "keenshot v1"}, 7 * 3600000 + 30 * 60000, 0, 0, 0, u"keenshot v1"},
      {{"23:59", "/every:M,T,W,Th,F,S,Su", "KEENSHOT.EXE \"v1\" \"{1}\" /KEEP:3"}, 23 * 3600000 + 59 * 60000, 0, 0x7F,
       JOB_RUN_PERIODICALLY, u"KEENSHOT.EXE \"v1\" \"{1}\" /KEEP:3"},
      {{"00:00", "/NEXT:th,1,31", "probe"}, 0, 1u | (1u << 30), 0x08, 0, u"probe"},
      {{"12:05", "/every:15", "probe", "a b", "c"}, 12 * 3600000 + 5 * 60000, 1u << 14, 0, JOB_RUN_PERIODICALLY,
       u"probe \"a b\" c"},
      {{"12:05", "probe", "", "c"}, 12 * 3600000 + 5 * 60000, 0, 0, 0, u"probe \"\" c"},
  };
  for (const Case& c : cases) {
    AtJob job;
    std::string why;
    ASSERT_TRUE(ParseAtJob(c.words, &job, &why)) << c.words[0] << ": " << why;
    EXPECT_EQ(job.job_time, c.time) << c.words[0];
    EXPECT_EQ(job.days_of_month, c.month) << c.words[0];
    EXPECT_EQ(job.days_of_week, c.week) << c.words[0];
    EXPECT_EQ(job.flags, c.flags) << c.words[0];
    EXPECT_EQ(job.command, c.command) << c.words[0];
  }
}

TEST(AtCommandTest, WrongLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> words;
    const char* why;
  } cases[] = {
      {{}, "a time is needed"},
      {{"24:00", "x"}, "bad time 24:00 (H:MM or HH:MM, 24-hour)"},
      {{"7:5", "x"}, "bad time 7:5 (H:MM or HH:MM, 24-hour)"},
      {{"07:30pm", "x"}, "bad time 07:30pm (H:MM or HH:MM, 24-hour)"},
      {{"07:30"}, "a command is needed"},
      {{"07:30", "/every:M"}, "a command is needed"},
      {{"07:30", "/every:", "x"}, "/every needs dates (M,T,W,Th,F,S,Su or 1 to 31)"},
      {{"07:30", "/every:M,,F", "x"}, "bad date \"\" (M,T,W,Th,F,S,Su or 1 to 31)"},
      {{"07:30", "/every:32", "x"}, "bad date \"32\" (M,T,W,Th,F,S,Su or 1 to 31)"},
      {{"07:30", "/every:Mo", "x"}, "bad date \"Mo\" (M,T,W,Th,F,S,Su or 1 to 31)"},
      {{"07:30", "/daily:M", "x"}, "unknown switch /daily:M"},
      {{"07:30", "probe", "a\" \"b"}, "an argument cannot hold a double quote: a\" \"b"},
  };
  for (const Case& c : cases) {
    AtJob job;
    std::string why;
    EXPECT_FALSE(ParseAtJob(c.words, &job, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(AtCommandTest, DaysAsListed) {
  EXPECT_EQ(DaysText(0, 0, 0), "next once");
  EXPECT_EQ(DaysText(1u << 14, 0x09, JOB_RUN_PERIODICALLY), "each M Th 15");
  EXPECT_EQ(DaysText(0, 0x40, 0), "next Su");
}

}  // namespace
}  // namespace zhk::sched
