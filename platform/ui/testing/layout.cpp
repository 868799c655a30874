// LayoutProblems (layout.h).
#include "ui/testing/layout.h"

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screen/texts.h"
#include "ui/gdi/wingdi.h"
#include "ui/testing/driver.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace zhk::ui::testing {
namespace {

// GetWindowRect gives screen coordinates, and mapping from a null window turns both corners into
// client coordinates of `window`. A client area at screen (100,50) with a child at
// (110,70)-(160,90) gives (10,20)-(60,40), which can be compared with GetClientRect's result.
RECT InClient(HWND window, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

bool Overlap(const RECT& a, const RECT& b) { return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom; }
// Edges may coincide here, so a rectangle holds another of the same size and place.
bool Holds(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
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
    // A hidden control is neither measured nor remembered in `shown`, so alternatives stacked in
    // one place do not count as overlapping.
    if (!IsWindowVisible(child)) continue;
    const RECT r = InClient(window, child);
    const DWORD style = DWORD(GetWindowLongW(child, GWL_STYLE));
    auto w = FindWindow(child);
    // The button type is a number in the low style bits, not a set of flags, so it is masked and
    // compared whole. Other classes give those bits meanings of their own, hence the class check
    // first.
    const bool group = w != nullptr && EqualNoCase(w->class_name, WC_BUTTON) && (style & BS_TYPEMASK) == BS_GROUPBOX;
    if (r.left < 0 || r.top < 0 || r.right > area.right || r.bottom > area.bottom) {
      problems.push_back(screen::ControlName(child) + " reaches outside the window");
    }
    // Comparing with the controls already placed reports each pair once, the later child named
    // first.
    for (const Placed& other : shown) {
      if (!Overlap(r, other.r)) continue;
      // A group box may come before or after its controls, so both directions are tried. One that
      // cuts through a control is still a problem.
      if ((other.group && Holds(other.r, r)) || (group && Holds(r, other.r))) continue;
      problems.push_back(screen::ControlName(child) + " overlaps " + screen::ControlName(other.control));
    }
    shown.push_back({child, r, group});
    for (std::string& problem : screen::ControlTextProblems(child)) problems.push_back(std::move(problem));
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
      // The error code is already in the problem line by now; destroying the host earlier could
      // have changed it.
      if (host != nullptr) DestroyWindow(host);
      continue;
    }
    ShowWindow(dialog, SW_SHOW);
    if (host != nullptr) {
      RECT r{};
      GetWindowRect(dialog, &r);
      // The page goes to the host's origin and the host takes the page's size, so the 1000 by 700
      // it was made with does not matter.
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
