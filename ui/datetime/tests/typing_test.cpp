// Typing into the digit fields of the date and time controls: keystrokes through the real fields, the
// texts, selections and beeps they leave, the rules on leaving a field and the spin button's ranges.
#include <QClipboard>

#include "datetime/tests/fixture.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"

namespace zhk::datetime::testing {
namespace {

using zhk::ui::testing::PressKey;
using zhk::ui::testing::Pump;
using zhk::ui::testing::TypeText;

// One step on a field: d, m, y (date) or h, n, a (hour, minute, AM/PM). Keys: digits typed;
// "<leave>" moves the focus to the control's other first field; "<up>" and "<down>" press the arrow
// keys (the spin button); "<paste:T>" pastes T; "" only focuses the field.
struct Step {
  char field;
  const char* keys;
  const char* text;  // the field's text afterwards
  int sel_start = -1, sel_end = -1;  // the selection afterwards (-1: not checked)
  int beeps = 0;                     // beeps during the step
  int low = -1, high = -1;           // the spin range while the field has the focus (-1: not checked)
  char other = 0;                    // another field whose text is checked
  const char* other_text = nullptr;
};

struct Case {
  const char* name;
  const char16_t* short_date;
  const char16_t* time_format;
  int year, month, day, hour, minute;
  std::vector<Step> steps;
};

int CurrentYear() { return COleDateTime::GetCurrentTime().GetYear(); }

class TypingTest : public RegistryFixture {
 protected:
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    WriteRegional(c.short_date, c.time_format);
    LoadLocaleSettings();
    HWND host = OpenHost();
    CZHKDateEditCtrl* date = nullptr;
    CZHKTimeEditCtrl* time = nullptr;
    auto d = Place(host, RECT{10, 10, 160, 34}, 301, &date);
    auto t = Place(host, RECT{10, 50, 160, 74}, 302, &time);
    date->SetValue(COleDateTime(c.year, c.month, c.day, 0, 0, 0).m_dt);
    time->SetValue(COleDateTime(1899, 12, 30, c.hour, c.minute, 0).m_dt);
    auto field = [&](char f) -> CDigitFieldEdit& {
      switch (f) {
        case 'd': return date->DatePanel()->Day();
        case 'm': return date->DatePanel()->Month();
        case 'y': return date->DatePanel()->Year();
        case 'h': return time->TimePanel()->Hour();
        case 'n': return time->TimePanel()->Minute();
        default: return time->TimePanel()->AmPm();
      }
    };
    char focused = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " keys " + s.keys);
      CDigitFieldEdit& f = field(s.field);
      int beeps = zhk::ui::BeepCount();
      std::string keys = s.keys;
      if (keys == "<leave>") {
        bool is_date = s.field == 'd' || s.field == 'm' || s.field == 'y';
        // The other field of the same panel that takes the focus.
        CDigitFieldEdit& next = is_date ? field(s.field == 'y' ? 'm' : 'y') : field(s.field == 'n' ? 'h' : 'n');
        SetFocus(next.m_hWnd);
        focused = 0;
      } else {
        if (focused != s.field) {
          SetFocus(f.m_hWnd);
          focused = s.field;
        }
        if (keys == "<up>") {
          PressKey(f.m_hWnd, Qt::Key_Up);
        } else if (keys == "<down>") {
          PressKey(f.m_hWnd, Qt::Key_Down);
        } else if (keys.rfind("<paste:", 0) == 0) {
          QApplication::clipboard()->setText(QString::fromStdString(keys.substr(7, keys.size() - 8)));
          SendMessageW(f.m_hWnd, WM_PASTE, 0, 0);
        } else if (!keys.empty()) {
          TypeText(f.m_hWnd, QString::fromStdString(keys));
        }
      }
      Pump();
      EXPECT_EQ(f.Text(), s.text);
      if (s.sel_start >= 0) {
        DWORD start = 0, end = 0;
        SendMessageW(f.m_hWnd, EM_GETSEL, WPARAM(&start), LPARAM(&end));
        EXPECT_EQ(int(start), s.sel_start);
        EXPECT_EQ(int(end), s.sel_end);
      }
      EXPECT_EQ(zhk::ui::BeepCount() - beeps, s.beeps);
      if (s.low >= 0) {
        HWND spin = s.field == 'd' || s.field == 'm' || s.field == 'y' ? date->Panel()->Spin() : time->Panel()->Spin();
        int low = 0, high = 0;
        SendMessageW(spin, UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
        EXPECT_EQ(low, s.low);
        EXPECT_EQ(high, s.high);
        EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(spin, UDM_GETBUDDY, 0, 0)), f.m_hWnd);
      }
      if (s.other != 0) {
        EXPECT_EQ(field(s.other).Text(), s.other_text);
      }
    }
    d.Reset();
    t.Reset();
  }
};

TEST_F(TypingTest, FieldsFollowTheirRules) {
  const std::string now = std::to_string(CurrentYear());
  const Case cases[] = {
      {"day in February 2000, M/d/yy",
       u"M/d/yy", u"h:mm tt", 2000, 2, 10, 9, 30,
       {{'d', "", "10", 0, 2, 0, 1, 29},
        {'d', "3", "3"},
        {'d', "5", "5", 0, 1},  // 35 is no day: the 5 stays, selected
        {'d', "<leave>", "5"},
        {'d', "29", "29"},
        {'d', "<leave>", "29"},
        {'d', "30", "0", 0, 1},  // 30 February: the 0 stays, selected
        {'d', "<leave>", "10"},  // a 0 takes the stored day
        {'d', "0", "", -1, -1, 1},
        {'d', "<leave>", "10"}}},
      {"month, dd.MM.yyyy",
       u"dd.MM.yyyy", u"HH:mm", 2003, 5, 17, 0, 0,
       {{'m', "", "5", 0, 1, 0, 1, 12},
        {'m', "0", "", -1, -1, 1},
        {'m', "1", "1"},
        {'m', "3", "3", 0, 1},  // 13 is no month
        {'m', "<leave>", "3"},
        {'m', "", "3"},
        {'m', "<paste:1x>", "1", 1, 1, 1},  // a last character that is no digit goes, with a beep
        {'m', "<leave>", "1"},
        {'m', "<up>", "2"},
        {'m', "<down>", "1"},
        {'m', "<down>", "12"}}},  // the spin button wraps
      {"month change cuts the day (31 January, then February)",
       u"M/d/yy", u"h:mm tt", 2001, 1, 31, 0, 0,
       {{'m', "2", "2", -1, -1, 0, -1, -1, 'd', "28"},
        {'d', "", "28", 0, 2, 0, 1, 28},
        {'m', "<up>", "3", -1, -1, 0, -1, -1, 'd', "28"}}},
      {"year change cuts the day (29 February 2000, then 2001)",
       u"M/d/yyyy", u"h:mm tt", 2000, 2, 29, 0, 0,
       {{'y', "", "2000", 0, 4, 0, 1970, 2200},
        {'y', "2001", "2001", -1, -1, 0, -1, -1, 'd', "28"},
        {'y', "<leave>", "2001"},
        {'y', "19", "19"},
        {'y', "99", "1999"},
        {'y', "<leave>", "1999"},
        {'y', "2201", now.c_str(), -1, -1, 1},
        {'y', "<leave>", now.c_str()},
        {'y', "19", "19"},
        {'y', "<leave>", "2000"},  // not 4 digits: the stored year
        {'y', "1969", now.c_str(), -1, -1, 1}}},
      {"24-hour clock, HH:mm",
       u"M/d/yy", u"HH:mm", 2000, 1, 1, 23, 7,
       {{'h', "", "23", 0, 2, 0, 0, 23},
        {'h', "24", "4", 0, 1},
        {'h', "0", "0"},
        {'h', "<leave>", "0"},
        {'h', "<up>", "1"},
        {'n', "", "07", 0, 2, 0, 0, 59},
        {'n', "60", "0", 0, 1},
        {'n', "<leave>", "00"},
        {'n', "9", "9"},
        {'n', "<leave>", "09"},
        {'n', "<up>", "10"},
        {'n', "<leave>", "10"},
        {'n', "59", "59"},
        {'n', "<up>", "00"}}},  // wraps, with two digits
      {"12-hour clock, h:mm tt",
       u"M/d/yy", u"h:mm tt", 2000, 1, 1, 0, 0,
       {{'h', "", "12", 0, 2, 0, 1, 12},
        {'h', "13", "3", 0, 1},
        {'h', "12", "12"},
        {'a', "", "AM", 0, 2, 0, 1, 2},
        {'a', "2", "PM", 0, 2},
        {'a', "1", "AM", 0, 2},
        {'a', "<up>", "PM"},
        {'a', "<up>", "AM"},
        {'n', "", "00"},
        {'n', "<leave>", "00"}}},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(TypingTest, AnEmptyHourAndMinuteTakeTheStoredValues) {
  WriteRegional(u"M/d/yy", u"h:mm tt");
  LoadLocaleSettings();
  HWND host = OpenHost();
  CZHKTimeEditCtrl* time = nullptr;
  auto t = Place(host, RECT{10, 50, 160, 74}, 302, &time);
  time->SetValue(COleDateTime(1899, 12, 30, 0, 5, 0).m_dt);
  CDigitFieldEdit& hour = time->TimePanel()->Hour();
  CDigitFieldEdit& minute = time->TimePanel()->Minute();
  SetFocus(hour.m_hWnd);
  PressKey(hour.m_hWnd, Qt::Key_Delete);
  EXPECT_EQ(hour.Text(), "");
  SetFocus(minute.m_hWnd);
  EXPECT_EQ(hour.Text(), "12") << "hour 0 on the 12-hour clock";
  PressKey(minute.m_hWnd, Qt::Key_Delete);
  SetFocus(hour.m_hWnd);
  EXPECT_EQ(minute.Text(), "05");
}

TEST(FieldOrder, PicturesGiveTheFieldsTheirPlaces) {
  struct DateCase {
    const char* picture;
    int month, day, year;
  } dates[] = {{"M/d/yy", 0, 1, 2}, {"dd.MM.yyyy", 1, 0, 2}, {"yyyy-MM-dd", 1, 2, 0},
               {"d/yy", 2, 0, 1},  // a picture without a month: the month takes the free place
               {"", 0, 1, 2}};
  for (const DateCase& c : dates) {
    DateOrder o = DateFieldOrder(c.picture);
    EXPECT_EQ((std::vector<int>{o.month, o.day, o.year}), (std::vector<int>{c.month, c.day, c.year})) << c.picture;
  }
  struct TimeCase {
    const char* picture;
    int hour, minute;
    bool h24;
  } times[] = {{"HH:mm", 0, 1, true}, {"h:mm tt", 0, 1, false}, {"hh:mm:ss tt", 0, 1, false},
               {"mm:HH", 1, 0, true}, {"mm", 1, 0, false}, {"", 0, 1, false}};
  for (const TimeCase& c : times) {
    TimeOrder o = TimeFieldOrder(c.picture);
    EXPECT_EQ((std::vector<int>{o.hour, o.minute, o.h24}), (std::vector<int>{c.hour, c.minute, c.h24})) << c.picture;
  }
}

TEST_F(TypingTest, RegionalTextsAreReadEachOnTheirOwn) {
  // No PM text: every time would read as PM if the AM text were taken for it.
  WriteRegional(u"dd.MM.yyyy", u"HH:mm", u"vorm.", nullptr, u".", nullptr);
  LoadLocaleSettings();
  EXPECT_EQ(Regional().am, "vorm.");
  EXPECT_EQ(Regional().pm, "PM");
  EXPECT_EQ(Regional().date_sep, ".");
  EXPECT_EQ(Regional().time_sep, "");
  EXPECT_EQ(Regional().short_date, "dd.MM.yyyy");
  WriteRegional(u"M/d/yy", nullptr);
  LoadLocaleSettings();
  EXPECT_EQ(Regional().time_format, "hh:mm:ss tt");
  zhk::registry::KeyId user;
  ASSERT_EQ(store_->RootKey(zhk::registry::Root::CurrentUser, &user), ERROR_SUCCESS);
  ASSERT_EQ(store_->DeleteKey(user, u"Control Panel\\International"), ERROR_SUCCESS);
  LoadLocaleSettings();
  EXPECT_EQ(Regional().short_date, "");
  EXPECT_EQ(Regional().am, "AM");
  EXPECT_EQ(Regional().pm, "PM");
}

}  // namespace
}  // namespace zhk::datetime::testing
