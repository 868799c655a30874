// The field panels of the date and time controls: digit fields (one edit each), separator statics and
// a spin button, with the typing checks of every field, the layout and the painting.
//
// A field's check runs on every change of its text; a field rewriting its own text inside its check
// does not check again. After the check the panel tells its owner (the control), which tells the host.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datetime/regional.h"
#include "ui/gdi/wingdi.h"
#include "ui/mfc/afxdisp.h"
#include "ui/mfc/afxwin.h"

namespace zhk::datetime {

class CFieldPanel;

// One digit field. The kinds (day, month, year, hour, minute, AM/PM) are its subclasses.
class CDigitFieldEdit : public CWnd {
 public:
  explicit CDigitFieldEdit(CFieldPanel* panel) : panel_(panel) {}
  // A visible child edit for digits only, in upper case, with the alignment and limit given.
  BOOL CreateField(CWnd* parent, UINT id, DWORD style, int limit);

  std::string Text() const;
  // Sets the text (a change like any other: the field's check runs).
  void SetText(const std::string& text);
  int Value() const { return std::atoi(Text().c_str()); }
  void SelectAll() { SendMessage(EM_SETSEL, 0, -1); }

  // The typing check of a change (the text is not empty of a non-digit last character by then).
  virtual void CheckChange(const std::string& text) = 0;
  // The rule on leaving the field.
  virtual void OnLeave() = 0;
  // The spin button's range while the field has the focus.
  virtual void SpinRange(int* low, int* high) = 0;

  int m_nIndex = -1;      // position in the panel; -1 until computed
  bool m_bInCheck = false;  // the field is rewriting its own text

 protected:
  // The last digit of the text, all selected.
  void KeepLastDigit(const std::string& text);
  CFieldPanel* panel_;
};

// What the panels share: the spin button, the host notification, painting and the font.
class CFieldPanel : public CWnd {
 public:
  CFieldPanel() = default;
  ~CFieldPanel() override;
  BOOL CreatePanel(CWnd* parent, const RECT& rect);
  // Called after every change of a field's text (its check run).
  std::function<void()> on_change;

  // Applies the font to every field and separator (with redraw).
  void SetDigitFont(HFONT font);
  // Enables or disables every child.
  void EnableChildren(BOOL enable);
  // The field that gets the focus when the control does.
  virtual CDigitFieldEdit* FirstFocus() = 0;
  virtual void Layout() = 0;
  HWND Spin() const { return spin_; }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  virtual CDigitFieldEdit* FieldOf(HWND hwnd) = 0;
  virtual HWND SeparatorAt(int i) = 0;
  // A spin step on a field: TRUE when the panel took it itself.
  virtual BOOL OnSpinStep(CDigitFieldEdit* field, int delta) { return FALSE; }
  virtual void AfterSpin(CDigitFieldEdit* field) {}
  BOOL CreateSpin();
  void Paint();
  // Sets a field's text for display: no check, one host notification.
  void Show(CDigitFieldEdit* field, const std::string& text);

  HWND spin_ = nullptr;
  HBRUSH white_ = nullptr;
};

class CDateFieldPanel : public CFieldPanel {
 public:
  CDateFieldPanel();
  BOOL Create(CWnd* parent, const RECT& rect);
  COleDateTime& Stored() { return m_value; }
  // The stored value shown in the fields.
  void Display();
  // The date of the three fields (an empty field keeps the stored part; a day beyond its month is cut
  // to the month's last day); it becomes the stored value at 0:00:00.
  DATE ReadValue();
  // The month and year the fields show (the stored ones where a field has none in range).
  int ShownMonth() const;
  int ShownYear() const;
  // Cuts a day beyond the shown month's length to its last day and redraws it.
  void CutDay();
  CDigitFieldEdit* FirstFocus() override;
  void Layout() override;
  const DateOrder& Order() const { return order_; }
  CDigitFieldEdit& Day() { return *day_; }
  CDigitFieldEdit& Month() { return *month_; }
  CDigitFieldEdit& Year() { return *year_; }

 protected:
  CDigitFieldEdit* FieldOf(HWND hwnd) override;
  HWND SeparatorAt(int i) override { return sep_[i]; }

 private:
  COleDateTime m_value;
  DateOrder order_;
  std::unique_ptr<CDigitFieldEdit> day_, month_, year_;
  HWND sep_[2] = {nullptr, nullptr};
};

class CTimeFieldPanel : public CFieldPanel {
 public:
  CTimeFieldPanel();
  BOOL Create(CWnd* parent, const RECT& rect);
  COleDateTime& Stored() { return m_value; }
  bool Is24Hour() const { return order_.h24; }
  void Display();
  // The time of the fields on 30 December 1899; it becomes the stored value.
  DATE ReadValue();
  // The stored hour as the hour field shows it.
  std::string StoredHourText() const;
  CDigitFieldEdit* FirstFocus() override;
  void Layout() override;
  CDigitFieldEdit& Hour() { return *hour_; }
  CDigitFieldEdit& Minute() { return *minute_; }
  CDigitFieldEdit& AmPm() { return *ampm_; }

 protected:
  CDigitFieldEdit* FieldOf(HWND hwnd) override;
  HWND SeparatorAt(int i) override { return i == 0 ? sep_ : nullptr; }
  BOOL OnSpinStep(CDigitFieldEdit* field, int delta) override;
  void AfterSpin(CDigitFieldEdit* field) override;

 private:
  COleDateTime m_value;
  TimeOrder order_;
  std::unique_ptr<CDigitFieldEdit> hour_, minute_, ampm_;
  HWND sep_ = nullptr;
};

// Control ids of the panel's children.
constexpr UINT kFieldId[3] = {1001, 1002, 1003};
constexpr UINT kAmPmId = 1004;
constexpr UINT kSeparatorId[2] = {1011, 1012};
constexpr UINT kSpinId = 1020;

}  // namespace zhk::datetime
