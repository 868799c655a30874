// LayoutProblems (layout.h).
#include "ui/testing/layout.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/testing/driver.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace zhk::ui::testing {
namespace {

RECT InClient(HWND window, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

bool Overlap(const RECT& a, const RECT& b) { return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom; }
bool Holds(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
}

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
  HDC dc = GetDC(control);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  RECT r{0, 0, width, 0};
  DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | (wrap ? DT_WORDBREAK : DT_SINGLELINE));
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(control, dc);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

std::string Name(HWND control) {
  return "control " + std::to_string(GetDlgCtrlID(control)) + " \"" + ToUtf8(TextOf(control)) + "\"";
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
void TextFit(HWND child, const RECT& r, std::vector<std::string>& problems) {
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
        problems.push_back(Name(child) + "'s column " + std::to_string(c) + " \"" + ToUtf8(text) +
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
  if (need.cx > room) problems.push_back(Name(child) + "'s text is wider than the control");
  if (!group && need.cy > r.bottom - r.top + 1) problems.push_back(Name(child) + "'s text is taller than the control");
}

INT_PTR CALLBACK NoDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

}  // namespace

std::vector<std::string> LayoutProblems(HWND window) {
  std::vector<std::string> problems;
  RECT area{};
  GetClientRect(window, &area);
  struct Placed {
    HWND control;
    RECT r;
    bool group;
  };
  std::vector<Placed> shown;
  for (HWND child : ChildWindows(window)) {
    if (!IsWindowVisible(child)) continue;
    const RECT r = InClient(window, child);
    const DWORD style = DWORD(GetWindowLongW(child, GWL_STYLE));
    const bool group = ClassOf(child) == u"button" && (style & BS_TYPEMASK) == BS_GROUPBOX;
    if (r.left < 0 || r.top < 0 || r.right > area.right || r.bottom > area.bottom) {
      problems.push_back(Name(child) + " reaches outside the window");
    }
    for (const Placed& other : shown) {
      if (!Overlap(r, other.r)) continue;
      if ((other.group && Holds(other.r, r)) || (group && Holds(r, other.r))) continue;
      problems.push_back(Name(child) + " overlaps " + Name(other.control));
    }
    shown.push_back({child, r, group});
    TextFit(child, r, problems);
  }
  return problems;
}

std::vector<std::string> TextProblems(HWND window) {
  std::vector<std::string> problems;
  for (HWND child : ChildWindows(window)) {
    if (IsWindowVisible(child)) TextFit(child, InClient(window, child), problems);
  }
  return problems;
}

std::vector<std::string> TemplateTextProblems(HINSTANCE module, const std::string& prefix) {
  std::vector<std::string> problems;
  for (int id : zhk::ui::DialogTemplateIds(module)) {
    const std::string name = "template " + std::to_string(id);
    // A page or other child template stands in a window of its own, as a sheet holds its pages.
    const DialogTemplate* tmpl = zhk::ui::FindDialogTemplate(module, id);
    HWND host = nullptr;
    if (tmpl != nullptr && (tmpl->style & WS_CHILD) != 0) {
      host = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 1000, 700, nullptr, nullptr, nullptr, nullptr);
    }
    HWND dialog = CreateDialogParamW(module, id, host, NoDialogProc, 0);
    if (dialog == nullptr) {
      problems.push_back(name + " could not be made (error " + std::to_string(GetLastError()) + ")");
      if (host != nullptr) DestroyWindow(host);
      continue;
    }
    ShowWindow(dialog, SW_SHOW);
    if (host != nullptr) {
      RECT r{};
      GetWindowRect(dialog, &r);
      MoveWindow(dialog, 0, 0, r.right - r.left, r.bottom - r.top, FALSE);
      MoveWindow(host, 0, 0, r.right - r.left, r.bottom - r.top, FALSE);
      ShowWindow(host, SW_SHOW);
    }
    Pump();
    Grab(dialog, prefix + "_" + std::to_string(id));
    for (const std::string& problem : TextProblems(dialog)) problems.push_back(name + ": " + problem);
    DestroyWindow(dialog);
    if (host != nullptr) DestroyWindow(host);
  }
  return problems;
}

}  // namespace zhk::ui::testing
