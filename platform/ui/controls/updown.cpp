// The up-down control: a position in a range, stepped by its arrows or by the arrow keys of its buddy,
// written into the buddy as an integer.
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QWidget>

#include <map>

#include "ui/controls/commctrl.h"
#include "ui/controls/controls_internal.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// Holds a position for each up-down window and steps it from two inputs that meet in Step: a mouse
// press on an arrow, and Up or Down typed in the buddy. Step takes the buddy's number, asks the
// parent with UDN_DELTAPOS, keeps the result in range, writes it back and sends a scroll message.
// One table holds the state by up-down handle, a second holds the subclassed buddies by buddy
// handle. SetBuddy and Unlink put the buddy's window procedure in place and take it out again, and
// destroying either window cleans up its own entry.
struct UpDown {
  int lower = 100;  // the platform's default range runs from 100 down to 0
  int upper = 0;
  int pos = 0;
  HWND buddy = nullptr;
  // Step uses the increment of the first entry; the whole list is kept so that UDM_GETACCEL can
  // return it.
  std::vector<UDACCEL> accel{{0, 1}};
  int pressed = 0;  // +1 upper arrow, -1 lower arrow while the mouse holds it
};

std::map<HWND, UpDown>& states() {
  static auto* m = new std::map<HWND, UpDown>;
  return *m;
}

// Buddies whose arrow keys step an up-down: buddy -> {up-down, the buddy's procedure before}.
struct BuddyLink {
  HWND updown;
  WNDPROC previous;
};
// Keyed by buddy because BuddyProc is given just the buddy's handle and must find the up-down from
// it.
std::map<HWND, BuddyLink>& buddies() {
  static auto* m = new std::map<HWND, BuddyLink>;
  return *m;
}

QString Format(int value, bool thousands) {
  // Widened before the sign is dropped, because the lowest int has no positive counterpart in an
  // int.
  QString digits = QString::number(value < 0 ? -qlonglong(value) : qlonglong(value));
  if (thousands) {
    // Works from the right so that earlier positions stay valid: 1234567 becomes 1234,567 and then
    // 1,234,567. Three digits or fewer get no comma.
    for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
  }
  return value < 0 ? QStringLiteral("-") + digits : digits;
}

// The buddy's text as a position; false when it is none.
bool ReadBuddy(const UpDown& u, int* value) {
  if (u.buddy == nullptr || !IsWindow(u.buddy)) return false;
  WCHAR text[64];
  int n = GetWindowTextW(u.buddy, text, 64);
  // Undoes the grouping that Format adds, so "1,234" reads as 1234. On empty or other non-numeric
  // text the caller's value stays untouched.
  QString s = QString::fromUtf16(text, n).trimmed().remove(QLatin1Char(','));
  bool ok = false;
  int v = s.toInt(&ok, 10);
  if (ok) *value = v;
  return ok;
}

void WriteBuddy(HWND hwnd, const UpDown& u) {
  auto w = FindWindow(hwnd);
  // Without UDS_SETBUDDYINT the text belongs to the program. The buddy may also have been
  // destroyed since it was set.
  if (!w || (w->style & UDS_SETBUDDYINT) == 0 || u.buddy == nullptr || !IsWindow(u.buddy)) return;
  std::u16string text = Format(u.pos, (w->style & UDS_NOTHOUSANDS) == 0).toStdU16String();
  SetWindowTextW(u.buddy, text.c_str());
}

// The ends are sorted first because std::clamp needs low before high, and a range such as the
// default 100 to 0 runs backwards.
int Clamp(const UpDown& u, int v) { return std::clamp(v, std::min(u.lower, u.upper), std::max(u.lower, u.upper)); }

// One step towards the upper (+1) or lower (-1) arrow.
void Step(HWND hwnd, int arrow) {
  auto w = FindWindow(hwnd);
  if (!w || states().count(hwnd) == 0) return;
  UpDown& u = states()[hwnd];
  // A number typed into the buddy since the last step becomes the starting point; unreadable text
  // leaves the stored position in use.
  if ((w->style & UDS_SETBUDDYINT) != 0) ReadBuddy(u, &u.pos);
  // The upper arrow moves towards `upper`, whichever end of the range that is.
  int direction = u.upper >= u.lower ? arrow : -arrow;
  // In the default range, upper 0 lies below lower 100, so the upper arrow gives -1 and position 5
  // goes to 4.
  int delta = int(u.accel.empty() ? 1 : u.accel.front().nInc) * direction;
  // The parent may alter iDelta in this structure; the step below uses whatever value comes back.
  NMUPDOWN nm{NMHDR{hwnd, UINT_PTR(w->id), UDN_DELTAPOS}, u.pos, delta};
  if (w->parent != nullptr && SendMessageW(w->parent, WM_NOTIFY, WPARAM(w->id), reinterpret_cast<LPARAM>(&nm)) != 0) {
    return;  // the parent refused the step
  }
  // The parent's handler may have destroyed the control or changed its range, so the state is
  // looked up afresh.
  if (states().count(hwnd) == 0) return;
  UpDown& v = states()[hwnd];
  int low = std::min(v.lower, v.upper), high = std::max(v.lower, v.upper);
  int next = v.pos + nm.iDelta;
  // In a range 0 to 59, a step up from 59 gives 60, which becomes 0 with UDS_WRAP and 59 without
  // it.
  if (next > high) next = (w->style & UDS_WRAP) != 0 ? low : high;
  if (next < low) next = (w->style & UDS_WRAP) != 0 ? high : low;
  // At an end of the range nothing changes, so neither the buddy nor the parent hears of it.
  if (next == v.pos) return;
  v.pos = next;
  WriteBuddy(hwnd, v);
  // Writing the buddy's text can run the program's own handlers, so the window is checked again
  // before it is named in a message.
  if (w->parent != nullptr && IsWindow(hwnd)) {
    SendMessageW(w->parent, (w->style & UDS_HORZ) != 0 ? WM_HSCROLL : WM_VSCROLL,
                 MAKEWPARAM(SB_THUMBPOSITION, WORD(short(next))), reinterpret_cast<LPARAM>(hwnd));
  }
}

LRESULT BuddyProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = buddies().find(hwnd);
  if (it == buddies().end()) return DefWindowProcW(hwnd, message, wparam, lparam);
  // Copied, because the entry may be erased below or by code that Step runs, while the previous
  // procedure is still needed for the last call.
  BuddyLink link = it->second;
  if (message == WM_KEYDOWN && (wparam == VK_UP || wparam == VK_DOWN) && IsWindow(link.updown)) {
    Step(link.updown, wparam == VK_UP ? 1 : -1);
    // The key ends here, so the buddy's own procedure does not act on it as well.
    return 0;
  }
  if (message == WM_NCDESTROY) buddies().erase(hwnd);
  return CallWindowProcW(link.previous, hwnd, message, wparam, lparam);
}

void Unlink(HWND buddy) {
  auto it = buddies().find(buddy);
  if (it == buddies().end()) return;
  // If something else subclassed the buddy later, restoring the old procedure would cut that one
  // off. The link then stays and BuddyProc goes on forwarding.
  if (IsWindow(buddy) && GetWindowLongPtrW(buddy, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(BuddyProc)) {
    SetWindowLongPtrW(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second.previous));
    buddies().erase(it);
  }
}

void SetBuddy(HWND hwnd, HWND buddy) {
  auto w = FindWindow(hwnd);
  UpDown& u = states()[hwnd];
  // The old buddy gets its procedure back before the new one is taken, or its arrow keys would
  // still step this control.
  if (u.buddy != nullptr) Unlink(u.buddy);
  u.buddy = buddy;
  if (!w || buddy == nullptr || !IsWindow(buddy)) return;
  // A buddy already linked keeps its first link. Subclassing it twice would store BuddyProc as its
  // own predecessor and make it call itself without end.
  if ((w->style & UDS_ARROWKEYS) != 0 && buddies().count(buddy) == 0) {
    auto previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BuddyProc)));
    buddies()[buddy] = BuddyLink{hwnd, previous};
  }
  if ((w->style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) != 0) {
    // The arrows take the buddy's right (or left) end, and the buddy gives up that width.
    RECT b;
    GetWindowRect(buddy, &b);
    // MoveWindow takes a child's position in its parent's client coordinates, so the screen
    // rectangle is converted as two points.
    MapWindowPoints(nullptr, GetParent(buddy), reinterpret_cast<POINT*>(&b), 2);
    RECT mine;
    GetClientRect(hwnd, &mine);
    // A control created without a width gets 16 pixels. A buddy from 100 to 200 then shrinks to 84
    // wide, with the arrows at 184 when aligned right.
    int width = mine.right > 0 ? mine.right : 16;
    int height = b.bottom - b.top;
    if ((w->style & UDS_ALIGNRIGHT) != 0) {
      MoveWindow(buddy, b.left, b.top, b.right - b.left - width, height, TRUE);
      MoveWindow(hwnd, b.right - width, b.top, width, height, TRUE);
    } else {
      MoveWindow(buddy, b.left + width, b.top, b.right - b.left - width, height, TRUE);
      MoveWindow(hwnd, b.left, b.top, width, height, TRUE);
    }
  }
}

class UpDownWidget : public QWidget {
 public:
  UpDownWidget(QWidget* parent, bool horizontal) : QWidget(parent), horizontal_(horizontal) {
    setFocusPolicy(Qt::NoFocus);
  }

  // +1 for the upper (or right) arrow, -1 for the lower (or left) one.
  int ArrowAt(QPoint p) const {
    if (horizontal_) return p.x() >= width() / 2 ? 1 : -1;
    return p.y() < height() / 2 ? 1 : -1;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    int pressed = 0;
    if (auto w = WindowOfWidget(this); w && states().count(w->hwnd) != 0) pressed = states()[w->hwnd].pressed;
    for (int arrow : {1, -1}) {
      // Splits at the same half as ArrowAt, so the arrow drawn is the arrow hit; an odd pixel goes
      // to the right or lower one.
      QRect r = horizontal_ ? (arrow > 0 ? QRect(width() / 2, 0, width() - width() / 2, height()) : QRect(0, 0, width() / 2, height()))
                            : (arrow > 0 ? QRect(0, 0, width(), height() / 2) : QRect(0, height() / 2, width(), height() - height() / 2));
      QStyleOptionButton button;
      button.initFrom(this);
      button.rect = r;
      button.state |= pressed == arrow ? QStyle::State_Sunken : QStyle::State_Raised;
      style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &button, &p, this);
      QStyleOption a;
      a.initFrom(this);
      a.rect = r.adjusted(2, 2, -2, -2);
      QStyle::PrimitiveElement e = horizontal_ ? (arrow > 0 ? QStyle::PE_IndicatorArrowRight : QStyle::PE_IndicatorArrowLeft)
                                               : (arrow > 0 ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown);
      style()->drawPrimitive(e, &a, &p, this);
    }
  }

 private:
  bool horizontal_;
};

QWidget* MakeUpDown(QWidget* parent, DWORD style) { return new UpDownWidget(parent, (style & UDS_HORZ) != 0); }

LRESULT UpDownProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = FindWindow(hwnd);
  if (!w) return 0;
  UpDown& u = states()[hwnd];
  switch (message) {
    case WM_CREATE:
      if ((w->style & UDS_AUTOBUDDY) != 0 && w->parent != nullptr) {
        // The buddy is the window created just before it among its siblings.
        std::vector<HWND> siblings = ChildWindows(w->parent);
        auto at = std::find(siblings.begin(), siblings.end(), hwnd);
        // The first child has no window before it and stays without a buddy.
        if (at != siblings.end() && at != siblings.begin()) SetBuddy(hwnd, *(at - 1));
      }
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      // The cast relies on MakeUpDown, which creates the widget for this window class.
      auto* widget = static_cast<UpDownWidget*>(w->widget.data());
      if (!widget->isEnabled()) return 0;
      u.pressed = widget->ArrowAt(QPoint(short(LOWORD(lparam)), short(HIWORD(lparam))));
      widget->update();
      // Comes last because the parent may destroy the control during the step, after which neither
      // the widget nor u may be touched.
      Step(hwnd, u.pressed);
      return 0;
    }
    case WM_LBUTTONUP:
      u.pressed = 0;
      if (w->widget) w->widget->update();
      return 0;
    case UDM_SETRANGE:
      // The upper end is in the low word and the lower end in the high word, both signed 16-bit.
      // The position is not moved into the new range here.
      u.upper = short(LOWORD(lparam));
      u.lower = short(HIWORD(lparam));
      return 0;
    case UDM_GETRANGE:
      return LRESULT(MAKELONG(WORD(short(u.upper)), WORD(short(u.lower))));
    case UDM_SETRANGE32:
      u.lower = int(LONG(wparam));
      u.upper = int(LONG(lparam));
      return 0;
    case UDM_GETRANGE32:
      if (wparam != 0) *reinterpret_cast<int*>(wparam) = u.lower;
      if (lparam != 0) *reinterpret_cast<int*>(lparam) = u.upper;
      return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      int previous = u.pos;
      int wanted = message == UDM_SETPOS ? int(short(LOWORD(lparam))) : int(LONG(lparam));
      // An out-of-range request lands on the nearest end: 250 in 0 to 100 becomes 100. The caller
      // gets the position from before.
      u.pos = Clamp(u, wanted);
      WriteBuddy(hwnd, u);
      return previous;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
      bool ok = true;
      // The buddy's text takes precedence over the stored position, limited to the range.
      // Unreadable text keeps the stored position and is reported as an error.
      if ((w->style & UDS_SETBUDDYINT) != 0 && u.buddy != nullptr) {
        int v = u.pos;
        ok = ReadBuddy(u, &v);
        if (ok) u.pos = Clamp(u, v);
      }
      if (message == UDM_GETPOS32) {
        // The flag reports failure, so TRUE means that the buddy held no number.
        if (lparam != 0) *reinterpret_cast<BOOL*>(lparam) = ok ? FALSE : TRUE;
        return u.pos;
      }
      return LRESULT(MAKELONG(WORD(short(u.pos)), ok ? 0 : 1));
    }
    case UDM_SETBUDDY: {
      HWND previous = u.buddy;
      SetBuddy(hwnd, reinterpret_cast<HWND>(wparam));
      return reinterpret_cast<LRESULT>(previous);
    }
    case UDM_GETBUDDY:
      return reinterpret_cast<LRESULT>(u.buddy);
    case UDM_SETACCEL: {
      auto* accel = reinterpret_cast<const UDACCEL*>(lparam);
      if (accel == nullptr || wparam == 0) return FALSE;
      u.accel.assign(accel, accel + wparam);
      return TRUE;
    }
    case UDM_GETACCEL: {
      auto* out = reinterpret_cast<UDACCEL*>(lparam);
      // Copies no more than the caller has room for but returns the full count, so a null pointer
      // can be used to ask for the size.
      std::size_t n = std::min<std::size_t>(wparam, u.accel.size());
      if (out != nullptr) std::copy_n(u.accel.begin(), n, out);
      return LRESULT(u.accel.size());
    }
    case UDM_SETBASE:
      // Decimal is the one base kept, matching Format and ReadBuddy, whatever base was requested.
      return 10;
    case UDM_GETBASE:
      return 10;
    case WM_NCDESTROY:
      // Must come before the erase, since the buddy's handle is stored in the state being removed.
      if (u.buddy != nullptr) Unlink(u.buddy);
      states().erase(hwnd);
      return DefWindowProcW(hwnd, message, wparam, lparam);
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterUpDownClass() { RegisterBuiltinClass(WindowClass{UPDOWN_CLASS, UpDownProc, MakeUpDown}); }

}  // namespace zhk::ui
