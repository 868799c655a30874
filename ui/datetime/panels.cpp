// The date and time field panels and their digit fields.
#include "datetime/panels.h"

#include <cstdio>

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/mfc/afxgdi.h"
#include "ui/win/app.h"

namespace zhk::datetime {

namespace {

// Turns keystrokes and spin steps in small edit fields into a date or a time. A field's EN_CHANGE
// goes to CFieldPanel::OnCommand, which lets the field correct its text under the m_bInCheck guard
// and then calls on_change. When a field loses the focus, OnLeave fills in what was left empty or
// unfinished from the panel's stored m_value. ReadValue composes the fields and replaces m_value
// if the result is valid, so m_value is both the fallback and the last good value. One spin button
// serves all fields of a panel and is attached to whichever has the focus.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2200;

std::string Decimal(int v) { return std::to_string(v); }  // "%1!d!"
std::string TwoDigits(int v) {                          // "%1!02d!"
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}
void Beep() { MessageBeep(MB_ICONEXCLAMATION); }
// The hour as the 12-hour clock shows it.
int TwelveHour(int hour) { return hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour); }

}  // namespace

// ---- digit fields ----

BOOL CDigitFieldEdit::CreateField(CWnd* parent, UINT id, DWORD style, int limit) {
  // ES_NUMBER stops typed letters but not pasted ones, which OnCommand deals with. The 10 by 10
  // rectangle is a placeholder until Layout runs.
  if (!Create(WC_EDIT, u"", WS_CHILD | WS_VISIBLE | ES_NUMBER | ES_UPPERCASE | style, RECT{0, 0, 10, 10}, parent, id)) {
    return FALSE;
  }
  // The limit applies to what the user enters, not to text set by the program, so the AM/PM texts
  // are not cut by it.
  SendMessage(EM_LIMITTEXT, WPARAM(limit), 0);
  return TRUE;
}

std::string CDigitFieldEdit::Text() const {
  CStringA text;
  GetWindowText(text);
  return std::string(text.GetString());
}

void CDigitFieldEdit::SetText(const std::string& text) { SetWindowText(text.c_str()); }

// The text must not be empty, since size() - 1 would wrap around; callers return on empty text
// first. Selecting the digit lets the next key replace it.
void CDigitFieldEdit::KeepLastDigit(const std::string& text) {
  SetText(text.substr(text.size() - 1));
  SelectAll();
}

namespace {

// Accepts 1 to 12. Typing 1 and then 3 gives 13, which is taken as a fresh start and becomes 3; a
// lone 0 is cleared with a beep.
class CMonthEdit final : public CDigitFieldEdit {
 public:
  explicit CMonthEdit(CDateFieldPanel* p) : CDigitFieldEdit(p), date_(p) {}
  void CheckChange(const std::string& text) override {
    if (text.empty()) return;
    int v = std::atoi(text.c_str());
    if (v == 0) {
      SetText("");
      Beep();
    } else if (v > 12) {
      KeepLastDigit(text);
    } else {
      // The new month may be shorter than the day shown: 31 becomes 30 when the month turns to 11.
      date_->CutDay();
    }
  }
  void OnLeave() override {
    // An emptied field gets the stored month back when the focus leaves it.
    if (Value() == 0) SetText(Decimal(date_->Stored().GetMonth()));
  }
  void SpinRange(int* low, int* high) override {
    *low = 1;
    *high = 12;
  }

 private:
  CDateFieldPanel* date_;
};

// Accepts the days that the month and year now shown have. In April, typing 3 and then 1 gives 31,
// which exceeds 30, so the 1 is kept as the start of a new entry.
class CDayEdit final : public CDigitFieldEdit {
 public:
  explicit CDayEdit(CDateFieldPanel* p) : CDigitFieldEdit(p), date_(p) {}
  void CheckChange(const std::string& text) override {
    if (text.empty()) return;
    int v = std::atoi(text.c_str());
    if (v == 0) {
      SetText("");
      Beep();
      return;
    }
    // Both fall back to the stored date while their own field is empty or incomplete, so a day can
    // be checked at any time.
    int month = date_->ShownMonth(), year = date_->ShownYear();
    COleDateTime composed(year, month, v, 0, 0, 0);
    if (composed.GetStatus() != COleDateTime::valid || v > DaysInMonth(year, month)) KeepLastDigit(text);
  }
  void OnLeave() override {
    if (Value() == 0) SetText(Decimal(date_->Stored().GetDay()));
  }
  void SpinRange(int* low, int* high) override {
    // The day is brought into the month first, so the spin button does not start above the upper
    // limit it is about to get.
    date_->CutDay();
    *low = 1;
    *high = DaysInMonth(date_->ShownYear(), date_->ShownMonth());
  }

 private:
  CDateFieldPanel* date_;
};

// Judges the year once it has four digits, because a shorter text is still being typed. A year
// outside 1970 to 2200 is replaced by the current one.
class CYearEdit final : public CDigitFieldEdit {
 public:
  explicit CYearEdit(CDateFieldPanel* p) : CDigitFieldEdit(p), date_(p) {}
  void CheckChange(const std::string& text) override {
    if (text.size() != 4) return;
    int v = std::atoi(text.c_str());
    if (v < kFirstYear || v > kLastYear) {
      SetText(Decimal(COleDateTime::GetCurrentTime().GetYear()));
      Beep();
    }
    // Leap years matter here: with 29 February shown, changing 2024 to 2023 cuts the day to 28.
    date_->CutDay();
  }
  void OnLeave() override {
    std::string text = Text();
    int v = std::atoi(text.c_str());
    // Leaving the field ends the typing, so a text such as 20 is now given up for the stored year.
    if (text.size() != 4 || v < kFirstYear || v > kLastYear) SetText(Decimal(date_->Stored().GetYear()));
  }
  void SpinRange(int* low, int* high) override {
    *low = kFirstYear;
    *high = kLastYear;
  }

 private:
  CDateFieldPanel* date_;
};

// The limits follow the clock: up to 23 on the 24-hour clock, where 25 becomes 5, and up to 12 on
// the other, where 13 becomes 3.
class CHourEdit final : public CDigitFieldEdit {
 public:
  explicit CHourEdit(CTimeFieldPanel* p) : CDigitFieldEdit(p), time_(p) {}
  void CheckChange(const std::string& text) override {
    if (text.empty()) return;
    int v = std::atoi(text.c_str());
    if (v >= (time_->Is24Hour() ? 24 : 13)) KeepLastDigit(text);
  }
  void OnLeave() override {
    // Tests for empty text and not for zero, because 0 is a proper hour on the 24-hour clock.
    if (Text().empty()) SetText(time_->StoredHourText());
  }
  void SpinRange(int* low, int* high) override {
    *low = time_->Is24Hour() ? 0 : 1;
    *high = time_->Is24Hour() ? 23 : 12;
  }

 private:
  CTimeFieldPanel* time_;
};

// Accepts 0 to 59 and shows two digits once an entry is finished. Typing 7 and then 5 gives 75, so
// 5 is kept.
class CMinuteEdit final : public CDigitFieldEdit {
 public:
  explicit CMinuteEdit(CTimeFieldPanel* p) : CDigitFieldEdit(p), time_(p) {}
  void CheckChange(const std::string& text) override {
    if (text.empty()) return;
    if (std::atoi(text.c_str()) >= 60) {
      KeepLastDigit(text);
      return;
    }
    DWORD start = 0, end = 0;
    SendMessage(EM_GETSEL, WPARAM(&start), LPARAM(&end));
    // Typing leaves the caret behind the digit, and padding then would get in the way of the
    // second one. A caret at 0 means the digit was set by the program or the spin button, or left
    // by deleting the one before it, so 5 becomes 05.
    if (text.size() == 1 && start == 0 && end == 0) {
      SetText("0" + text);  // string 110
    }
  }
  void OnLeave() override {
    std::string text = Text();
    // Both tests use the text read at the start, so a padded digit is not taken for an empty
    // field.
    if (text.size() == 1) SetText("0" + text);
    if (text.empty()) SetText(TwoDigits(time_->Stored().GetMinute()));
  }
  void SpinRange(int* low, int* high) override {
    *low = 0;
    *high = 59;
  }

 private:
  CTimeFieldPanel* time_;
};

// Holds a word but is operated by digits: 1 stands for the AM text and 2 for the PM text. The same
// two digits are what OnSpinStep writes.
class CAmPmEdit final : public CDigitFieldEdit {
 public:
  explicit CAmPmEdit(CTimeFieldPanel* p) : CDigitFieldEdit(p), time_(p) {}
  void CheckChange(const std::string& text) override {
    if (text == "1" || text == "2") {
      SetText(text == "1" ? Regional().am : Regional().pm);
      SelectAll();
    }
  }
  void OnLeave() override {
    std::string text = Text();
    // On the 24-hour clock the field is hidden and keeps whatever it has; a text that is already
    // one of the two words needs no repair.
    if (time_->Is24Hour() || text == Regional().am || text == Regional().pm) return;
    // The text of the stored hour, as the field shows it.
    SetText(time_->Stored().GetHour() < 12 ? Regional().am : Regional().pm);
  }
  void SpinRange(int* low, int* high) override {
    *low = 1;
    *high = 2;
  }

 private:
  CTimeFieldPanel* time_;
};

}  // namespace

// ---- the panels' common part ----

CFieldPanel::~CFieldPanel() {
  // WindowProc hands this brush to Windows for the children's background, so it has to last as
  // long as the panel.
  if (white_ != nullptr) DeleteObject(white_);
}

BOOL CFieldPanel::CreatePanel(CWnd* parent, const RECT& rect) {
  // The brush comes before the window, since painting uses it. The window class has no background
  // brush of its own; Paint fills the area.
  white_ = CreateSolidBrush(RGB(255, 255, 255));
  return Create(AfxRegisterWndClass(0), u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, rect, parent, 0);
}

BOOL CFieldPanel::CreateSpin() {
  // UDS_SETBUDDYINT writes each new number into the field, which raises EN_CHANGE and so runs the
  // usual check. UDS_WRAP takes month 12 on to 1, and UDS_NOTHOUSANDS keeps a separator out of the
  // year. No buddy is set yet; OnCommand does that on focus.
  spin_ = CreateWindowExW(0, UPDOWN_CLASS, u"",
                          WS_CHILD | WS_VISIBLE | UDS_WRAP | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0,
                          11, 10, m_hWnd, reinterpret_cast<void*>(std::uintptr_t(kSpinId)), nullptr, nullptr);
  return spin_ != nullptr;
}

void CFieldPanel::SetDigitFont(HFONT font) {
  for (UINT id : {kFieldId[0], kFieldId[1], kFieldId[2], kAmPmId, kSeparatorId[0], kSeparatorId[1]}) {
    // The list covers both kinds of panel. A time panel has fewer children, so ids without a
    // window are skipped.
    if (HWND child = ::GetDlgItem(m_hWnd, int(id))) ::SendMessageW(child, WM_SETFONT, WPARAM(font), TRUE);
  }
  Invalidate();
}

void CFieldPanel::EnableChildren(BOOL enable) {
  for (UINT id : {kFieldId[0], kFieldId[1], kFieldId[2], kSeparatorId[0], kSeparatorId[1], kSpinId}) {
    if (HWND child = ::GetDlgItem(m_hWnd, int(id))) ::EnableWindow(child, enable);
  }
  // The AM/PM field stays disabled on the 24-hour clock.
  if (HWND ampm = ::GetDlgItem(m_hWnd, int(kAmPmId)); ampm != nullptr && ::IsWindowVisible(ampm)) {
    ::EnableWindow(ampm, enable);
  }
  Invalidate();
}

// Puts a text in a field without having it checked. The guard swallows the EN_CHANGE that SetText
// raises, and on_change is then called once by hand. It ends by clearing the guard, so it must not
// be used on a field whose own check is still running.
void CFieldPanel::Show(CDigitFieldEdit* field, const std::string& text) {
  field->m_bInCheck = true;
  field->SetText(text);
  field->m_bInCheck = false;
  if (on_change) on_change();
}

BOOL CFieldPanel::OnCommand(WPARAM wparam, LPARAM lparam) {
  // Null means the command did not come from one of the fields, and the base class gets it.
  CDigitFieldEdit* field = FieldOf(reinterpret_cast<HWND>(lparam));
  if (field == nullptr) return CWnd::OnCommand(wparam, lparam);
  switch (HIWORD(wparam)) {
    case EN_CHANGE: {
      // Any SetText during a check comes back here as a nested EN_CHANGE. Returning at once
      // prevents recursion and a second notification.
      if (field->m_bInCheck) return TRUE;
      field->m_bInCheck = true;
      std::string text = field->Text();
      if (!text.empty() && (text.back() < '0' || text.back() > '9') && text != Regional().am &&
          text != Regional().pm) {
        // Drops a last character that is no digit, as pasting can bring in: 1- becomes 1. The two
        // AM/PM words are exempt. The caret then goes to the end, because setting the text moved
        // it to the start.
        text.pop_back();
        field->SetText(text);
        MessageBeep(MB_ICONEXCLAMATION);
        field->SendMessage(EM_SETSEL, WPARAM(text.size()), LPARAM(text.size()));
      } else {
        field->CheckChange(text);
      }
      field->m_bInCheck = false;
      // Called after the correction, so the listener finds the corrected text and hears of it
      // once.
      if (on_change) on_change();
      return TRUE;
    }
    case EN_SETFOCUS: {
      field->SelectAll();
      int low = 0, high = 0;
      // The range is asked for anew at each focus change, because the day's upper limit depends on
      // the month and year.
      field->SpinRange(&low, &high);
      ::SendMessageW(spin_, UDM_SETBUDDY, WPARAM(field->m_hWnd), 0);
      // A single entry from second 0 with step 1 replaces the default acceleration, so holding the
      // button keeps moving by one.
      UDACCEL accel{0, 1};
      ::SendMessageW(spin_, UDM_SETACCEL, 1, LPARAM(&accel));
      ::SendMessageW(spin_, UDM_SETRANGE32, WPARAM(low), LPARAM(high));
      return TRUE;
    }
    case EN_KILLFOCUS:
      // The guard is not set here, so a text restored by OnLeave raises EN_CHANGE, is checked like
      // any other and notifies the host.
      field->OnLeave();
      return TRUE;
    default:
      return TRUE;
  }
}

// A result of 1 tells the spin button to leave its position alone because the panel has made the
// step itself; 0 lets it go on and write the number.
BOOL CFieldPanel::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lparam);
  if (hdr->hwndFrom == spin_ && hdr->code == UDN_DELTAPOS) {
    auto* nm = reinterpret_cast<NMUPDOWN*>(lparam);
    CDigitFieldEdit* field = FieldOf(reinterpret_cast<HWND>(::SendMessageW(spin_, UDM_GETBUDDY, 0, 0)));
    *result = field != nullptr && OnSpinStep(field, nm->iDelta) ? 1 : 0;
    return TRUE;
  }
  return CWnd::OnNotify(wparam, lparam, result);
}

LRESULT CFieldPanel::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      Paint();
      return 0;
    // Separators ask for their colours with this message, and so do disabled edit fields, which
    // therefore stay white. The text background colour and the brush must agree, or the text would
    // stand in a box of another colour.
    case WM_CTLCOLORSTATIC:
      ::SetBkColor(reinterpret_cast<HDC>(wparam), RGB(255, 255, 255));
      return reinterpret_cast<LRESULT>(white_);
    case WM_SIZE:
      Layout();
      return 0;
    case WM_VSCROLL:
      // The spin button sends this after its position has changed, so the field can be tidied now.
      if (reinterpret_cast<HWND>(lparam) == spin_) {
        if (CDigitFieldEdit* f = FieldOf(reinterpret_cast<HWND>(::SendMessageW(spin_, UDM_GETBUDDY, 0, 0)))) {
          AfterSpin(f);
        }
      }
      return 0;
    default:
      return CWnd::WindowProc(message, wparam, lparam);
  }
}

void CFieldPanel::Paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT client;
  GetClientRect(&client);
  // The right 15 pixels are left out for the spin button: a client width of 100 gives an area 85
  // wide.
  RECT area{client.left, client.top, client.right - 15, client.bottom};
  FillRect(dc, &area, white_);
  // The sunken double border: shadow and highlight outside, black and button face inside.
  CDC cdc;
  cdc.Attach(dc);
  cdc.Draw3dRect(&area, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  RECT inner = area;
  InflateRect(&inner, -1, -1);
  cdc.Draw3dRect(&inner, RGB(0, 0, 0), GetSysColor(COLOR_BTNFACE));
  // The DC belongs to BeginPaint. Without detaching, the wrapper's destructor would delete it.
  cdc.Detach();
  EndPaint(m_hWnd, &ps);
}

// ---- the date panel ----

CDateFieldPanel::CDateFieldPanel() : m_value(COleDateTime::GetCurrentTime()) {
  // Each part's place from the left, 0 to 2, taken from the regional short date. It selects both
  // the child id and the rectangle in Layout, so the regional texts must be loaded before a panel
  // is made.
  order_ = DateFieldOrder(Regional().short_date);
  day_ = std::make_unique<CDayEdit>(this);
  month_ = std::make_unique<CMonthEdit>(this);
  year_ = std::make_unique<CYearEdit>(this);
  day_->m_nIndex = order_.day;
  month_->m_nIndex = order_.month;
  year_->m_nIndex = order_.year;
}

BOOL CDateFieldPanel::Create(CWnd* parent, const RECT& rect) {
  if (!CreatePanel(parent, rect)) return FALSE;
  if (!month_->CreateField(this, kFieldId[order_.month], WS_TABSTOP | ES_RIGHT, 2) ||
      !day_->CreateField(this, kFieldId[order_.day], WS_TABSTOP | ES_RIGHT, 2) ||
      !year_->CreateField(this, kFieldId[order_.year], WS_TABSTOP | ES_RIGHT, 4)) {
    return FALSE;
  }
  std::u16string sep = FromAnsi(Regional().date_sep);
  for (int i = 0; i < 2; ++i) {
    sep_[i] = CreateWindowExW(0, WC_STATIC, sep.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 1, 1, m_hWnd,
                              reinterpret_cast<void*>(std::uintptr_t(kSeparatorId[i])), nullptr, nullptr);
    if (sep_[i] == nullptr) return FALSE;
  }
  if (!CreateSpin()) return FALSE;
  // The children exist but have placeholder sizes and no text; only after these two calls is the
  // panel usable.
  Layout();
  Display();
  return TRUE;
}

void CDateFieldPanel::Layout() {
  // WM_SIZE can arrive while the panel is still being created, which is also why the separators
  // and the spin button are tested below.
  if (m_hWnd == nullptr) return;
  RECT c;
  GetClientRect(&c);
  DateLayout l = LayOutDate(c.right, c.bottom, order_);
  // Filled through order_, so the three places must be 0, 1 and 2 without repeats; otherwise an
  // entry would stay unset.
  CDigitFieldEdit* by_index[3];
  by_index[order_.day] = day_.get();
  by_index[order_.month] = month_.get();
  by_index[order_.year] = year_.get();
  for (int i = 0; i < 3; ++i) by_index[i]->MoveWindow(&l.field[i]);
  for (int i = 0; i < 2; ++i) {
    if (sep_[i] != nullptr) {
      ::MoveWindow(sep_[i], l.sep[i].left, l.sep[i].top, l.sep[i].right - l.sep[i].left, l.sep[i].bottom - l.sep[i].top, TRUE);
    }
  }
  if (spin_ != nullptr) ::MoveWindow(spin_, l.spin.left, l.spin.top, l.spin.right - l.spin.left, l.spin.bottom, TRUE);
}

CDigitFieldEdit* CDateFieldPanel::FieldOf(HWND hwnd) {
  for (CDigitFieldEdit* f : {day_.get(), month_.get(), year_.get()}) {
    // A command without a control has a null handle, which would otherwise match a field not yet
    // created.
    if (f->m_hWnd != nullptr && f->m_hWnd == hwnd) return f;
  }
  return nullptr;
}

CDigitFieldEdit* CDateFieldPanel::FirstFocus() { return month_.get(); }

// The fields are written through Show and so are not checked one by one. Otherwise a day of 31
// could be cut to suit the month still shown from the old date.
void CDateFieldPanel::Display() {
  Show(day_.get(), Decimal(m_value.GetDay()));
  Show(month_.get(), Decimal(m_value.GetMonth()));
  Show(year_.get(), Decimal(m_value.GetYear()));
}

// The month to check a day against: the field's if it is 1 to 12, else the stored one.
int CDateFieldPanel::ShownMonth() const {
  int m = month_->m_hWnd != nullptr ? month_->Value() : 0;
  return m >= 1 && m <= 12 ? m : m_value.GetMonth();
}

int CDateFieldPanel::ShownYear() const {
  std::string t = year_->m_hWnd != nullptr ? year_->Text() : std::string();
  int y = std::atoi(t.c_str());
  // Years below 100 are outside what COleDateTime can hold, so a text like 0050 does not count as
  // a year.
  return t.size() == 4 && y >= 100 ? y : m_value.GetYear();
}

// Lowers the day to the last one of the month shown and leaves a fitting day alone. It acts on the
// day field while another field is being checked, so the host may hear of both changes.
void CDateFieldPanel::CutDay() {
  if (day_->m_hWnd == nullptr) return;
  int last = DaysInMonth(ShownYear(), ShownMonth());
  if (day_->Value() > last) Show(day_.get(), Decimal(last));
}

// Empty fields count as their stored part: with 15 March 2024 stored and the day empty, a month of
// 4 gives 15 April.
DATE CDateFieldPanel::ReadValue() {
  int day = day_->Text().empty() ? m_value.GetDay() : day_->Value();
  int month = month_->Text().empty() ? m_value.GetMonth() : month_->Value();
  int year = year_->Text().empty() ? m_value.GetYear() : year_->Value();
  int last = DaysInMonth(year, month);
  // Day 31 with February 2023 is read as 28. The test for 0 keeps a month without a known length
  // from turning the day into 0.
  if (last != 0 && day > last) day = last;
  COleDateTime read(year, month, day, 0, 0, 0);
  // A half-typed year such as 20 makes no valid date, so the previous value stays and is returned.
  if (read.GetStatus() == COleDateTime::valid) m_value = read;
  return m_value.m_dt;
}

// ---- the time panel ----

CTimeFieldPanel::CTimeFieldPanel() : m_value(COleDateTime::GetCurrentTime()) {
  order_ = TimeFieldOrder(Regional().time_format);
  hour_ = std::make_unique<CHourEdit>(this);
  minute_ = std::make_unique<CMinuteEdit>(this);
  ampm_ = std::make_unique<CAmPmEdit>(this);
  hour_->m_nIndex = order_.hour;
  minute_->m_nIndex = order_.minute;
  // The AM/PM field keeps the last place whichever of hour and minute comes first.
  ampm_->m_nIndex = 2;
}

BOOL CTimeFieldPanel::Create(CWnd* parent, const RECT& rect) {
  if (!CreatePanel(parent, rect)) return FALSE;
  // True when the minute stands left of the hour. The alignments swap with it, so that the digits
  // meet at the separator.
  bool minute_left = order_.minute == 0 && order_.hour != 0;
  // The left field is right-aligned, the right one left-aligned; the hour has no tab stop.
  if (!hour_->CreateField(this, kFieldId[order_.hour], minute_left ? ES_LEFT : ES_RIGHT, 2) ||
      !minute_->CreateField(this, kFieldId[order_.minute], WS_TABSTOP | (minute_left ? ES_RIGHT : ES_LEFT), 2) ||
      !ampm_->CreateField(this, kAmPmId, WS_TABSTOP, 8)) {
    return FALSE;
  }
  // The field is created on the 24-hour clock too, so layout and lookup need no special case;
  // hidden and disabled, it cannot take the focus.
  if (order_.h24) {
    ampm_->ShowWindow(SW_HIDE);
    ampm_->EnableWindow(FALSE);
  }
  std::u16string sep = FromAnsi(Regional().time_sep);
  sep_ = CreateWindowExW(0, WC_STATIC, sep.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 1, 1, m_hWnd,
                         reinterpret_cast<void*>(std::uintptr_t(kSeparatorId[0])), nullptr, nullptr);
  if (sep_ == nullptr || !CreateSpin()) return FALSE;
  Layout();
  Display();
  return TRUE;
}

void CTimeFieldPanel::Layout() {
  if (m_hWnd == nullptr) return;
  RECT c;
  GetClientRect(&c);
  TimeLayout l = LayOutTime(c.right, c.bottom, order_);
  hour_->MoveWindow(&l.hour);
  minute_->MoveWindow(&l.minute);
  ampm_->MoveWindow(&l.ampm);
  if (sep_ != nullptr) ::MoveWindow(sep_, l.sep.left, l.sep.top, l.sep.right - l.sep.left, l.sep.bottom - l.sep.top, TRUE);
  if (spin_ != nullptr) ::MoveWindow(spin_, l.spin.left, l.spin.top, l.spin.right - l.spin.left, l.spin.bottom, TRUE);
}

CDigitFieldEdit* CTimeFieldPanel::FieldOf(HWND hwnd) {
  for (CDigitFieldEdit* f : {hour_.get(), minute_.get(), ampm_.get()}) {
    if (f->m_hWnd != nullptr && f->m_hWnd == hwnd) return f;
  }
  return nullptr;
}

CDigitFieldEdit* CTimeFieldPanel::FirstFocus() { return minute_.get(); }

// The hour in the form the field shows: a stored 0 is 12 and 17 is 5 on the 12-hour clock, and
// both are unchanged on the other.
std::string CTimeFieldPanel::StoredHourText() const {
  int h = m_value.GetHour();
  return Decimal(order_.h24 ? h : TwelveHour(h));
}

void CTimeFieldPanel::Display() {
  Show(hour_.get(), StoredHourText());
  Show(minute_.get(), TwoDigits(m_value.GetMinute()));
  if (!order_.h24) Show(ampm_.get(), m_value.GetHour() < 12 ? Regional().am : Regional().pm);
}

DATE CTimeFieldPanel::ReadValue() {
  int hour = hour_->Text().empty() ? m_value.GetHour() : hour_->Value();
  int minute = minute_->Text().empty() ? m_value.GetMinute() : minute_->Value();
  // Back to the 24-hour count: 5 PM becomes 17, 12 PM stays 12, and 12 AM becomes 0. A stored hour
  // of 17, used for an empty field, is also left alone by the test against 12.
  if (!order_.h24) {
    if (ampm_->Text() == Regional().pm) {
      if (hour < 12) hour += 12;
    } else if (hour == 12) {
      hour = 0;
    }
  }
  COleDateTime read;
  // SetTime returns the status, where 0 means valid. Seconds are set to 0, and an impossible time
  // leaves the stored one in place.
  if (read.SetTime(hour, minute, 0) == 0) m_value = read;
  return m_value.m_dt;
}

// Takes over the step for the AM/PM field alone; the direction does not matter with two texts. The
// digit set here raises EN_CHANGE, and CheckChange turns it into the word.
BOOL CTimeFieldPanel::OnSpinStep(CDigitFieldEdit* field, int delta) {
  if (field != ampm_.get()) return FALSE;
  // The AM/PM field steps between its two texts.
  field->SetText(field->Text() == Regional().pm ? "1" : "2");
  return TRUE;
}

void CTimeFieldPanel::AfterSpin(CDigitFieldEdit* field) {
  // The spin button writes a bare number; the minute shows two digits.
  if (field == minute_.get() && field->Text().size() == 1) field->SetText("0" + field->Text());
}

}  // namespace zhk::datetime
