// The texts of controls as drawn (texts.h).
#include "ui/screen/texts.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/gdi/wingdi.h"
#include "ui/win/window_table.h"

namespace zhk::ui::screen {
namespace {

std::u16string ClassOf(HWND hwnd) {
  auto w = FindWindow(hwnd);
  std::u16string name = w != nullptr ? w->class_name : std::u16string();
  for (char16_t& c : name) {
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  }
  return name;
}

std::u16string TextOf(HWND hwnd) {
  WCHAR text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return text;
}

// The size `text` needs in the control's font, wrapped at `width` pixels when `wrap`.
SIZE Needed(HWND control, const std::u16string& text, int width, bool wrap) {
  return TextSize(control, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), text, width, wrap);
}

// The width a button's style leaves its text: beside a check box's or radio button's box, inside a
// push button's frame.
int ButtonTextRoom(HWND control, bool check) {
  auto w = FindWindow(control);
  auto* button = w != nullptr ? qobject_cast<QAbstractButton*>(w->widget.data()) : nullptr;
  if (button == nullptr) return 0;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const QStyle::SubElement contents = qobject_cast<QCheckBox*>(button) != nullptr      ? QStyle::SE_CheckBoxContents
                                      : qobject_cast<QRadioButton*>(button) != nullptr ? QStyle::SE_RadioButtonContents
                                                                                       : QStyle::SE_PushButtonContents;
  const QRect rect = button->style()->subElementRect(contents, &option, button);
  return check ? button->width() - rect.left() : rect.width();
}

// The room a column header leaves its title: the header item's margins on either side.
constexpr int kHeaderMargins = 12;

// The problems of one visible control's text: a static's, a button's, or a report list's column titles.
void TextFit(HWND child, std::vector<std::string>& problems) {
  RECT r{};
  GetClientRect(child, &r);
  const std::u16string cls = ClassOf(child);
  const DWORD style = DWORD(GetWindowLongW(child, GWL_STYLE));
  if (cls == u"syslistview32") {
    if ((style & LVS_TYPEMASK) != LVS_REPORT || (style & LVS_NOCOLUMNHEADER) != 0) return;
    for (int c = 0;; ++c) {
      WCHAR title[256] = {};
      LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 0, title, 256, 0};
      if (SendMessageW(child, LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&column)) == 0) break;
      const std::u16string text = title;
      if (text.empty()) continue;
      if (Needed(child, text, 0, false).cx + kHeaderMargins > column.cx) {
        problems.push_back(ControlName(child) + "'s column " + std::to_string(c) + " \"" + ToUtf8(text) +
                           "\" is narrower than its title (" + std::to_string(column.cx) + " px)");
      }
    }
    return;
  }
  const std::u16string text = TextOf(child);
  if (text.empty()) return;
  const bool button = cls == u"button";
  const bool stat = cls == u"static" && (style & SS_TYPEMASK) <= SS_RIGHT;
  if (!stat && !button) return;
  const DWORD kind = style & BS_TYPEMASK;
  const bool group = button && kind == BS_GROUPBOX;
  const bool check = button && (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_RADIOBUTTON ||
                                kind == BS_AUTORADIOBUTTON);
  // A check box's or radio button's box and a push button's frame take the room the style draws them
  // in; a group box's frame some room.
  const int room = group ? int(r.right - r.left) - 6 : button ? ButtonTextRoom(child, check) : int(r.right - r.left);
  const SIZE need = Needed(child, text, room, stat || (check && (style & BS_MULTILINE) != 0));
  if (need.cx > room) problems.push_back(ControlName(child) + "'s text is wider than the control");
  if (!group && need.cy > r.bottom - r.top + 1) {
    problems.push_back(ControlName(child) + "'s text is taller than the control");
  }
}

}  // namespace

SIZE TextSize(HWND window, HFONT font, const std::u16string& text, int width, bool wrap) {
  HDC dc = GetDC(window);
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  RECT r{0, 0, width, 0};
  DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | (wrap ? DT_WORDBREAK : DT_SINGLELINE));
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(window, dc);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

std::string ControlName(HWND control) {
  return "control " + std::to_string(GetDlgCtrlID(control)) + " \"" + ToUtf8(TextOf(control)) + "\"";
}

std::vector<std::string> ControlTextProblems(HWND control) {
  std::vector<std::string> problems;
  TextFit(control, problems);
  return problems;
}

std::vector<std::string> TextProblems(HWND window) {
  std::vector<std::string> problems;
  for (HWND child : ChildWindows(window)) {
    if (IsWindowVisible(child)) TextFit(child, problems);
  }
  return problems;
}

}  // namespace zhk::ui::screen
