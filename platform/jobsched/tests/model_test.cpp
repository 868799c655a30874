// The scheduler's value shapes, the property table and the byte form of a schedule.
#include <gtest/gtest.h>

#include "jobsched/model.h"

namespace zhk::jobsched {
namespace {

// Each table row pairs an input with the expected verdict. The parsed value is compared only when
// the verdict is true, so the zeros in a refused row mean nothing.
TEST(JobModel, ValueShapes) {
  struct DateCase {
    const char* text;
    bool ok;
    Date date;
  } dates[] = {
      {"031501", true, {2001, 3, 15}},   {"123199", true, {1999, 12, 31}}, {"010170", true, {1970, 1, 1}},
      {"010169", true, {2069, 1, 1}},    {"03152001", true, {2001, 3, 15}}, {"02292000", true, {2000, 2, 29}},
      {"02291900", false, {}},           {"13012001", false, {}},           {"0315011", false, {}},
      {"03-15-01", false, {}},           {"", false, {}},                   {"00012001", false, {}},
  };
  // The rows fix where two-digit years turn over: "010170" is 1970 but "010169" is 2069.
  // Four-digit years follow the leap rule, so 29 February is good in 2000 and refused in 1900.
  // Seven digits fit neither form.
  for (const DateCase& c : dates) {
    Date d;
    EXPECT_EQ(ParseDate(c.text, &d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.date) << c.text;
    }
  }
  // The parser is part of the row, so both time forms share one loop. Both give seconds: "235959"
  // is 23 * 3600 + 59 * 60 + 59 = 86399, and "013000" is 5400. Only ParseRestart is shown taking
  // an empty text, as 0, and spaces between its pairs of digits.
  struct SecondsCase {
    bool (*parse)(std::string_view, int*);
    const char* text;
    bool ok;
    int seconds;
  } seconds[] = {
      {ParseTime, "000000", true, 0},          {ParseTime, "235959", true, 86399},
      {ParseTime, "240000", false, 0},         {ParseTime, "126000", false, 0},
      {ParseTime, "1200", false, 0},           {ParseRestart, "", true, 0},
      {ParseRestart, "01 00 00", true, 3600},  {ParseRestart, "013000", true, 5400},
      {ParseRestart, "00 00 00", true, 0},     {ParseRestart, "01 60 00", false, 0},
      {ParseRestart, "1 0 0", false, 0},       {ParseRestart, "01:00:00", false, 0},
  };
  for (const SecondsCase& c : seconds) {
    // Starting from -1 lets the rows that expect 0 catch a parser that returns true without
    // writing its result.
    int s = -1;
    EXPECT_EQ(c.parse(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
  // `code` is the exit code tried against the condition and `holds` the expected answer. A bare
  // number means equality: "7" holds for 7 and not for 8. An operator needs a space before its
  // number, and the number must fit 32 unsigned bits, so 4294967295 is the largest taken.
  struct CondCase {
    const char* text;
    bool ok;
    uint32_t code;
    bool holds;
  } conds[] = {
      {"> 0", true, 1, true},   {"> 0", true, 0, false},        {"< 5", true, 4, true},
      {"= 5", true, 5, true},   {"!= 5", true, 5, false},       {"!= 5", true, 6, true},
      {"7", true, 7, true},     {"7", true, 8, false},          {"4294967295", true, 4294967295u, true},
      {"4294967296", false},    {">0", false},                  {"= -1", false},
      {"", false},              {"== 1", false},
  };
  for (const CondCase& c : conds) {
    ErrorCondition cond;
    EXPECT_EQ(ParseErrorCondition(c.text, &cond), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cond.Holds(c.code), c.holds) << c.text << " with " << c.code;
    }
  }
}

TEST(JobModel, PropertiesByDispatchId) {
  // Every property the control accepts, each with a good value, read back by the same id.
  Process p;
  // The loop walks the property table itself, so a property added there is tested without a change
  // here, unless its text must have a special form; then it needs a case of its own in the switch
  // below.
  for (const PropertyInfo& info : Properties()) {
    PropValue v;
    v.type = info.type;
    switch (info.type) {
      case PropType::kString:
        v.text = info.dispid == 8 || info.dispid == 9 || info.dispid == 11 ? "120000"
                 : info.dispid == 32                                         ? "03152001"
                 : info.dispid == 35                                         ? "!= 4"
                 : info.dispid == 39                                         ? "-1"
                 : info.dispid == 40                                         ? "01 00 00"
                                                                             : std::string(info.name) + " text";
        break;
      case PropType::kBool: v.number = 1; break;
      case PropType::kI2: v.number = -7; break;
      // Id 4 gets 0 because 1 is among its refused values further down. A property tied to a week
      // takes a mask of days, here the low five bits; 0x80, past the seven day bits, is refused
      // below.
      case PropType::kI4: v.number = info.dispid == 4 ? 0 : info.week >= 0 ? 0x1F : 123456; break;
    }
    std::string why;
    ASSERT_TRUE(PutProperty(&p, info, v, &why)) << info.name << ": " << why;
    PropValue back = GetProperty(p, info);
    EXPECT_EQ(back.text, v.text) << info.name;
    EXPECT_EQ(back.number, v.number) << info.name;
  }
  // Reading back by id shows only that put and get agree with each other. These lines look at the
  // struct's own fields, which still hold what the loop put there.
  EXPECT_EQ(p.program_name, "ProgramName text");
  EXPECT_EQ(p.week_days[4], 0x1F);
  EXPECT_TRUE(p.use_must_start_by);
  EXPECT_EQ(FindProperty(2), nullptr);
  EXPECT_EQ(FindProperty(77), nullptr);  // ParentsOfThisProcess is read only

  // Refused values leave the process as it was.
  struct Bad {
    // Several rows sit just past a limit: 256 characters where 255 are allowed, 40000 where a
    // signed 16-bit number ends at 32767, and 30 February. Each id must be in the table, since the
    // loop dereferences what FindProperty returns.
    int32_t dispid;
    PropValue value;
  } bad[] = {
      {8, {PropType::kString, "25"}},          {32, {PropType::kString, "02302001"}},
      {35, {PropType::kString, ">= 1"}},       {39, {PropType::kString, "1"}},
      {40, {PropType::kString, "1 hour"}},     {4, {PropType::kI4, "", 1}},
      {25, {PropType::kI4, "", 0x80}},         {43, {PropType::kI2, "", 40000}},
      {38, {PropType::kI4, "", 1}},            {1, {PropType::kString, std::string(256, 'x')}},
      {1, {PropType::kString, "a\nb"}},        {12, {PropType::kString, "1"}},
  };
  for (const Bad& b : bad) {
    // `p` still carries the values from the loop above, so the comparison notices a field reset to
    // its default as well as one half written.
    Process before = p;
    std::string why;
    EXPECT_FALSE(PutProperty(&p, *FindProperty(b.dispid), b.value, &why)) << b.dispid;
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(p, before) << b.dispid;
  }
}

// Names and texts are counted in characters as the control and the wire count them (UTF-16 units), not
// in the bytes their UTF-8 takes in the store: 64 Greek letters make a name, 65 do not.
TEST(JobModel, LimitsCountCharactersNotBytes) {
  // Repeats a whole UTF-8 sequence, so `n` counts characters and never cuts one in the middle.
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // `name` and `property` are separate verdicts because the limits differ, 64 units for a name and
  // 255 for a text property. So 33 characters of two units each, 66 in all, fail as a name but
  // pass as a property.
  struct Case {
    const char* what;
    std::string text;
    bool name, property;
  } cases[] = {
      {"64 ASCII", times("a", 64), true, true},
      {"65 ASCII", times("a", 65), false, true},
      {"64 Greek (128 bytes)", times("\u03bb", 64), true, true},
      {"65 Greek", times("\u03bb", 65), false, true},
      {"64 CJK (192 bytes)", times("\u6c60", 64), true, true},
      {"32 outside the basic plane (64 units, 128 bytes)", times("\U0001F600", 32), true, true},
      {"33 outside the basic plane (66 units)", times("\U0001F600", 33), false, true},
      {"255 Greek", times("\u03bb", 255), false, true},
      {"256 Greek", times("\u03bb", 256), false, false},
      {"128 outside the basic plane (256 units)", times("\U0001F600", 128), false, false},
      {"not UTF-8", "a\xffb", false, false},
      {"a cut UTF-8 sequence", "ab\xce", false, false},
  };
  const PropertyInfo& text_property = *FindProperty(1);
  for (const Case& c : cases) {
    EXPECT_EQ(ValidName(c.text), c.name) << c.what;
    // A new process for each row, so that no earlier text can affect the verdict.
    Process p;
    std::string why;
    EXPECT_EQ(PutProperty(&p, text_property, PropValue{PropType::kString, c.text}, &why), c.property) << c.what;
  }
}

// A valid schedule that the tests below share. They rely on its layout: processes[0] is the child,
// id 11, with one parent, and processes[1] is that parent, id 10.
Schedule TwoProcessSchedule() {
  Schedule s;
  s.name = "Nightly";
  s.owner = "ops";
  s.grant_launch = s.grant_edit = true;
  s.effective_date = "031501";
  s.version = 3;
  Process a;
  a.id = 10;
  a.program_name = "shotcmd";
  a.parameters = "NODE1 SNAPSHOT \"Virtual Disk 1\"";
  a.machine_choice = MachineChoice::kMachines;
  a.machines = {"NODEB"};
  a.week_days = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
  a.run_on_dates = {RunOnDates{false, true, {2001, 3, 1}, {2001, 3, 31}}};
  a.calendars = {CalendarRef{"Holidays", false}};
  a.saved_on = {2001, 3, 15};
  // The copy takes over the machines, dates and calendars set so far, so a field set on `a` after
  // this line would not reach `b`.
  Process b = a;
  b.id = 11;
  b.parents = {Dependency{10, 0, 0, true}};
  b.groups = {"Servers"};
  b.classes = {"Backup", "Disk"};
  // The child is stored first on purpose: DependencyOrder then has to reorder the two, not just
  // return them as they lie.
  s.processes = {b, a};
  return s;
}

TEST(JobModel, ScheduleRoundTripAndTruncation) {
  Schedule s = TwoProcessSchedule();
  std::string why;
  ASSERT_TRUE(CheckSchedule(s, &why)) << why;
  std::vector<uint8_t> bytes = EncodeSchedule(s);
  Schedule back;
  ASSERT_TRUE(DecodeSchedule(bytes.data(), bytes.size(), &back, &why)) << why;
  EXPECT_EQ(back, s);
  // Tries every proper prefix, from no bytes to all but the last, so a cut inside any field has to
  // be noticed.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeSchedule(bytes.data(), n, &back, &why)) << n;
  }
  // One byte too many must be refused too: the decoder has to use up its input exactly.
  bytes.push_back(0);
  EXPECT_FALSE(DecodeSchedule(bytes.data(), bytes.size(), &back, &why));
  EXPECT_FALSE(why.empty());

  auto order = DependencyOrder(s);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0]->id, 10);
  EXPECT_EQ(order[1]->id, 11);
}

// The table can hold plain function pointers because the lambdas capture nothing. In the "cycle"
// row process 10 gets 11 as its parent while 11 already has 10; both ids exist and neither names
// itself, so checking each link alone would not find it.
TEST(JobModel, CheckScheduleRefuses) {
  struct Case {
    const char* what;
    void (*change)(Schedule*);
  } cases[] = {
      {"empty name", [](Schedule* s) { s->name = ""; }},
      {"name with ';'", [](Schedule* s) { s->name = "a;b"; }},
      {"bad effective date", [](Schedule* s) { s->effective_date = "133101"; }},
      {"repeated id", [](Schedule* s) { s->processes[1].id = s->processes[0].id; }},
      {"id 0", [](Schedule* s) { s->processes[0].id = 0; }},
      {"parent outside", [](Schedule* s) { s->processes[0].parents[0].parent = 99; }},
      {"parent itself", [](Schedule* s) { s->processes[0].parents[0].parent = 11; }},
      {"dep type 1", [](Schedule* s) { s->processes[0].parents[0].dep_type = 1; }},
      {"cycle", [](Schedule* s) { s->processes[1].parents = {Dependency{11}}; }},
      {"bad time", [](Schedule* s) { s->processes[1].start_time = "999999"; }},
      {"machine choice 3", [](Schedule* s) { s->processes[1].machine_choice = MachineChoice(3); }},
      {"run-on end before start", [](Schedule* s) { s->processes[1].run_on_dates[0].end = {2000, 1, 1}; }},
  };
  for (const Case& c : cases) {
    // Built anew for each row because `change` edits it in place. The unchanged schedule passes
    // CheckSchedule in the round-trip test, so a refusal here comes from the row's change.
    Schedule s = TwoProcessSchedule();
    c.change(&s);
    std::string why;
    EXPECT_FALSE(CheckSchedule(s, &why)) << c.what;
  }
}

}  // namespace
}  // namespace zhk::jobsched
