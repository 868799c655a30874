// The toolbar: a row of image buttons that send WM_COMMAND, with tool tips asked of the parent.
#include <QHelpEvent>
#include <QPainter>
#include <QStyleOption>
#include <QToolTip>
#include <QWidget>

#include <map>

#include "ui/controls/commctrl.h"
#include "ui/controls/controls_internal.h"
#include "ui/gdi/gdi_internal.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// Keeps one Toolbar record per window handle and serves three sides from it: messages, painting
// and tool tips. ToolbarProc makes the changes, while ToolbarWidget reads the record to draw and
// to find the button under the mouse. Layout is the common source of geometry for drawing, hit
// tests, item rectangles and autosizing, and its result has the same indices as the button list. A
// click or Space ends in a WM_COMMAND to the parent; a tip is fetched from the parent through
// AskTip. The record appears with the first message ToolbarProc handles for a window and goes with
// WM_NCDESTROY, so readers elsewhere check that it exists first.
struct Button {
  int image;
  int command;
  BYTE state;
  BYTE style;
};

struct Toolbar {
  std::vector<Button> buttons;
  // Button::image indexes this list, which runs on across successive bitmaps; AddBitmap returns
  // where a new strip begins.
  std::vector<QImage> images;  // cut from the added bitmaps
  // Used when a strip is cut, so it must be set before the bitmap is added; images already cut
  // keep their size.
  QSize bitmap{16, 15};
  QSize button{23, 22};
  int pressed = -1;  // the button the mouse holds
  int hot = -1;      // the button the keyboard is on, while the toolbar has the focus
};

// Never freed, so it outlives static destruction. Map nodes do not move, so a Toolbar reference
// survives the adding of other toolbars.
std::map<HWND, Toolbar>& bars() {
  static auto* m = new std::map<HWND, Toolbar>;
  return *m;
}

constexpr int kSeparator = 8;

// Button rectangles in client coordinates, left to right; hidden buttons take no room.
std::vector<QRect> Layout(const Toolbar& t) {
  std::vector<QRect> out;
  int x = 0;
  for (const Button& b : t.buttons) {
    if ((b.state & TBSTATE_HIDDEN) != 0) {
      // A hidden button still gets an entry, an empty one, so that rectangle i belongs to button
      // i. With 23-pixel buttons, a button, a separator and a button start at 0, 23 and 31.
      out.emplace_back();
      continue;
    }
    int width = (b.style & TBSTYLE_SEP) != 0 ? kSeparator : t.button.width();
    out.emplace_back(x, 0, width, t.button.height());
    x += width;
  }
  return out;
}

// Hidden buttons have empty rectangles, which contain no point. Disabled buttons are returned, so
// tips work on them; callers that press a button must check the state themselves.
int ButtonAt(const Toolbar& t, QPoint p) {
  std::vector<QRect> rects = Layout(t);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (rects[i].contains(p) && (t.buttons[i].style & TBSTYLE_SEP) == 0) return int(i);
  }
  return -1;
}

// Whether the keyboard can stand on button `i`: shown, no separator, enabled.
bool Usable(const Toolbar& t, int i) {
  // The index may be -1 or left over from a longer list, so it is checked before use.
  if (i < 0 || i >= int(t.buttons.size())) return false;
  const Button& b = t.buttons[std::size_t(i)];
  return (b.style & TBSTYLE_SEP) == 0 && (b.state & TBSTATE_HIDDEN) == 0 && (b.state & TBSTATE_ENABLED) != 0;
}

// The usable button from `from` on in steps of `step` (from itself when usable), or -1.
int UsableFrom(const Toolbar& t, int from, int step) {
  // The search stops at either end without wrapping, and a start outside the list gives -1 at
  // once.
  for (int i = from; i >= 0 && i < int(t.buttons.size()); i += step) {
    if (Usable(t, i)) return i;
  }
  return -1;
}

// The first match wins when a command occurs twice. Hidden buttons are found too, otherwise
// TB_HIDEBUTTON could not show them again.
int IndexOfCommand(const Toolbar& t, int command) {
  for (std::size_t i = 0; i < t.buttons.size(); ++i) {
    if (t.buttons[i].command == command && (t.buttons[i].style & TBSTYLE_SEP) == 0) return int(i);
  }
  return -1;
}

// The parent can answer in three ways: text in szText, a string resource id with its module, or a
// pointer to text. An index of -1, as ButtonAt gives for no button, yields an empty tip.
std::u16string AskTip(HWND hwnd, int index) {
  auto w = FindWindow(hwnd);
  if (!w || (w->style & TBSTYLE_TOOLTIPS) == 0 || w->parent == nullptr || bars().count(hwnd) == 0) return u"";
  const Toolbar& t = bars()[hwnd];
  if (index < 0 || index >= int(t.buttons.size())) return u"";
  // Zeroed so that a parent that ignores the notification leaves a null pointer and an empty
  // buffer, which read as no tip.
  NMTTDISPINFOW info{};
  // The header carries the button's command as its id, while WPARAM carries the toolbar's own id.
  info.hdr = NMHDR{hwnd, UINT_PTR(t.buttons[std::size_t(index)].command), TTN_GETDISPINFOW};
  SendMessageW(w->parent, WM_NOTIFY, WPARAM(w->id), reinterpret_cast<LPARAM>(&info));
  if (info.lpszText == nullptr) {
    // The parent may have filled the whole buffer without a terminator, and the string below is
    // read up to one.
    info.szText[std::size(info.szText) - 1] = 0;
    return std::u16string(info.szText);
  }
  // A pointer value that fits in 16 bits is a resource id and must not be dereferenced, so this
  // test comes before the plain pointer case.
  if (IS_INTRESOURCE(info.lpszText)) {
    WCHAR text[256];
    int n = LoadStringW(info.hinst, UINT(reinterpret_cast<std::uintptr_t>(info.lpszText)), text, 256);
    return std::u16string(text, std::size_t(n));
  }
  return std::u16string(info.lpszText);
}

class ToolbarWidget : public QWidget {
 public:
  // Without focus a click leaves the keyboard in the control being edited. MakeToolbar lifts this
  // for a tab stop.
  explicit ToolbarWidget(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::NoFocus); }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(event);
      auto w = WindowOfWidget(this);
      if (w && w->widget == this && bars().count(w->hwnd) != 0) {
        std::u16string tip = AskTip(w->hwnd, ButtonAt(bars()[w->hwnd], help->pos()));
        if (tip.empty()) {
          // Takes away a tip still showing from a neighbouring button when the mouse rests on a
          // gap.
          QToolTip::hideText();
        } else {
          QToolTip::showText(help->globalPos(), QString::fromStdU16String(tip), this);
        }
      }
      // Reported as handled even without a tip, so that the event does not travel on to the parent
      // widget.
      return true;
    }
    return QWidget::event(event);
  }

  void paintEvent(QPaintEvent*) override {
    auto w = WindowOfWidget(this);
    if (!w || w->widget != this || bars().count(w->hwnd) == 0) return;
    const Toolbar& t = bars()[w->hwnd];
    QPainter p(this);
    std::vector<QRect> rects = Layout(t);
    for (std::size_t i = 0; i < t.buttons.size(); ++i) {
      const Button& b = t.buttons[i];
      if (rects[i].isNull() || (b.style & TBSTYLE_SEP) != 0) continue;
      // Disabling the whole widget greys all its buttons without touching their state bits.
      bool enabled = (b.state & TBSTATE_ENABLED) != 0 && isEnabled();
      bool down = int(i) == t.pressed || (b.state & (TBSTATE_PRESSED | TBSTATE_CHECKED)) != 0;
      if (down) {
        QStyleOptionButton option;
        option.initFrom(this);
        option.rect = rects[i];
        option.state |= QStyle::State_Sunken;
        style()->drawPrimitive(QStyle::PE_PanelButtonTool, &option, &p, this);
      }
      // An index outside the list, such as -1, leaves the button without an image.
      if (b.image >= 0 && b.image < int(t.images.size())) {
        QImage image = t.images[std::size_t(b.image)];
        // A 23 by 22 button at the origin has its centre at (11, 10), so a 16 by 15 image lands at
        // (3, 3), or at (4, 4) while the button is down.
        QPoint at = rects[i].center() - QPoint(image.width() / 2, image.height() / 2) + (down ? QPoint(1, 1) : QPoint());
        if (!enabled) {
          // A disabled button's image is drawn grey.
          image = image.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32);
          p.setOpacity(0.5);
        }
        p.drawImage(at, image);
        // The painter is shared by the loop, so the opacity is put back or the buttons after a
        // disabled one would be faint too.
        p.setOpacity(1.0);
      }
    }
    // The button the keyboard is on has the focus rectangle.
    if (hasFocus() && t.hot >= 0 && t.hot < int(rects.size()) && !rects[std::size_t(t.hot)].isNull()) {
      QStyleOptionFocusRect focus;
      focus.initFrom(this);
      focus.rect = rects[std::size_t(t.hot)].adjusted(2, 2, -2, -2);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }
  }
};

// A toolbar made a tab stop is worked by the keyboard too (ToolbarProc). Made after the controls
// around it, it stands after them in the Tab chain.
QWidget* MakeToolbar(QWidget* parent, DWORD style) {
  auto* bar = new ToolbarWidget(parent);
  if ((style & WS_TABSTOP) != 0) {
    bar->setFocusPolicy(Qt::StrongFocus);
    QWidget* last = nullptr;
    // The new bar is already among the parent's children, hence the test against itself. The last
    // other child that Tab can reach becomes its predecessor.
    for (QObject* child : parent != nullptr ? parent->children() : QObjectList()) {
      auto* sibling = qobject_cast<QWidget*>(child);
      if (sibling != nullptr && sibling != bar && (sibling->focusPolicy() & Qt::TabFocus) != 0) last = sibling;
    }
    if (last != nullptr) QWidget::setTabOrder(last, bar);
  }
  return bar;
}

// Cuts a horizontal strip into images and returns the index of the first, or -1 on failure.
// Without a module, nID is itself a bitmap handle that stays the caller's; with one, the bitmap is
// loaded here and must be deleted here.
int AddBitmap(HWND hwnd, Toolbar& t, int count, const TBADDBITMAP* add) {
  if (add == nullptr) return -1;
  HBITMAP bitmap = add->hInst == nullptr ? reinterpret_cast<HBITMAP>(add->nID)
                                         : LoadBitmapW(add->hInst, MAKEINTRESOURCEW(int(add->nID)));
  QImage strip = gdi::BitmapImage(bitmap);
  if (add->hInst != nullptr && bitmap != nullptr) DeleteObject(bitmap);
  if (strip.isNull()) return -1;
  int first = int(t.images.size());
  // Stops at the last whole image: a strip 80 wide cut at 16 gives five images even if ten were
  // announced.
  for (int k = 0; k < count && (k + 1) * t.bitmap.width() <= strip.width(); ++k) {
    t.images.push_back(strip.copy(k * t.bitmap.width(), 0, t.bitmap.width(), t.bitmap.height()));
  }
  if (auto w = FindWindow(hwnd); w && w->widget) w->widget->update();
  return first;
}

LRESULT ToolbarProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = FindWindow(hwnd);
  if (!w) return 0;
  Toolbar& t = bars()[hwnd];
  auto repaint = [&] {
    if (w->widget) w->widget->update();
  };
  auto by_command = [&](WPARAM command) { return IndexOfCommand(t, int(command)); };
  switch (message) {
    case TB_BUTTONSTRUCTSIZE:
      // The size is not kept, since TB_ADDBUTTONSW reads its array with this build's TBBUTTON.
      return 0;
    case TB_SETBITMAPSIZE:
      t.bitmap = QSize(LOWORD(lparam), HIWORD(lparam));
      return TRUE;
    case TB_SETBUTTONSIZE:
      t.button = QSize(LOWORD(lparam), HIWORD(lparam));
      repaint();
      return TRUE;
    case TB_GETBUTTONSIZE:
      return LRESULT(MAKELONG(WORD(t.button.width()), WORD(t.button.height())));
    case TB_ADDBITMAP:
      return AddBitmap(hwnd, t, int(wparam), reinterpret_cast<const TBADDBITMAP*>(lparam));
    case TB_ADDBUTTONSW: {
      auto* add = reinterpret_cast<const TBBUTTON*>(lparam);
      if (add == nullptr) return FALSE;
      // Four fields are copied, so the caller's array is not needed afterwards.
      for (WPARAM i = 0; i < wparam; ++i) t.buttons.push_back(Button{add[i].iBitmap, add[i].idCommand, add[i].fsState, add[i].fsStyle});
      repaint();
      return TRUE;
    }
    case TB_DELETEBUTTON:
      if (wparam >= t.buttons.size()) return FALSE;
      t.buttons.erase(t.buttons.begin() + std::ptrdiff_t(wparam));
      repaint();
      return TRUE;
    case TB_BUTTONCOUNT:
      return LRESULT(t.buttons.size());
    case TB_COMMANDTOINDEX:
      return by_command(wparam);
    case TB_GETBUTTON: {
      auto* out = reinterpret_cast<TBBUTTON*>(lparam);
      if (out == nullptr || wparam >= t.buttons.size()) return FALSE;
      const Button& b = t.buttons[wparam];
      *out = TBBUTTON{b.image, b.command, b.state, b.style, {}, 0, 0};
      return TRUE;
    }
    case TB_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      std::vector<QRect> rects = Layout(t);
      // A hidden button has no rectangle to report, so it fails like an index out of range.
      if (r == nullptr || wparam >= rects.size() || rects[wparam].isNull()) return FALSE;
      // RECT's right and bottom lie one past the last pixel, whereas QRect::right() is the last
      // pixel itself: a first button 23 wide gives 23, not 22.
      QRect q = rects[wparam];
      *r = RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
      return TRUE;
    }
    case TB_ENABLEBUTTON:
    case TB_CHECKBUTTON:
    case TB_HIDEBUTTON: {
      int i = by_command(wparam);
      if (i < 0) return FALSE;
      BYTE bit = message == TB_ENABLEBUTTON ? TBSTATE_ENABLED : message == TB_CHECKBUTTON ? TBSTATE_CHECKED : TBSTATE_HIDDEN;
      BYTE& state = t.buttons[std::size_t(i)].state;
      // Just the chosen bit changes; disabling a checked button keeps its check.
      state = LOWORD(lparam) != 0 ? BYTE(state | bit) : BYTE(state & ~bit);
      repaint();
      return TRUE;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED: {
      int i = by_command(wparam);
      if (i < 0) return 0;
      BYTE bit = message == TB_ISBUTTONENABLED ? TBSTATE_ENABLED : TBSTATE_CHECKED;
      return (t.buttons[std::size_t(i)].state & bit) != 0 ? TRUE : FALSE;
    }
    case TB_SETSTATE: {
      int i = by_command(wparam);
      if (i < 0) return FALSE;
      // Replaces the whole state, unlike the single-bit messages above: bits missing from the new
      // value are cleared.
      t.buttons[std::size_t(i)].state = BYTE(LOWORD(lparam));
      repaint();
      return TRUE;
    }
    case TB_GETSTATE: {
      int i = by_command(wparam);
      // Minus one tells an unknown command from a button whose state is 0.
      return i < 0 ? -1 : t.buttons[std::size_t(i)].state;
    }
    case TB_AUTOSIZE: {
      // As wide as its buttons, as high as one button.
      int width = 0;
      // An empty QRect has a right edge of -1, so hidden buttons count as 0. Two 23-pixel buttons
      // give 46.
      for (const QRect& r : Layout(t)) width = std::max(width, r.right() + 1);
      if (w->widget) w->widget->resize(std::max(width, 1), t.button.height());
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      // The words are read as signed because a captured mouse can be left of or above the toolbar:
      // 0xFFFF means -1, not 65535.
      int i = ButtonAt(t, QPoint(short(LOWORD(lparam)), short(HIWORD(lparam))));
      if (i >= 0 && (t.buttons[std::size_t(i)].state & TBSTATE_ENABLED) != 0 && w->widget && w->widget->isEnabled()) {
        // Pressing just marks the button; the command waits for the release.
        t.pressed = i;
        repaint();
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      int held = t.pressed;
      // Cleared before the command goes out, since the parent's handler may run any code. A
      // release away from the held button sends nothing.
      t.pressed = -1;
      repaint();
      int i = ButtonAt(t, QPoint(short(LOWORD(lparam)), short(HIWORD(lparam))));
      if (held >= 0 && i == held && w->parent != nullptr) {
        Button& b = t.buttons[std::size_t(i)];
        // A check button flips before the parent is told, so a handler asking TB_ISBUTTONCHECKED
        // sees the new state.
        if ((b.style & TBSTYLE_CHECK) != 0) b.state ^= TBSTATE_CHECKED;
        // Must stay the last step: the handler may destroy the toolbar or change its buttons,
        // leaving the references here invalid.
        SendMessageW(w->parent, WM_COMMAND, MAKEWPARAM(WORD(b.command), 0), reinterpret_cast<LPARAM>(hwnd));
      }
      return 0;
    }
    case WM_SETFOCUS:
      // The keyboard comes to the button it was on, else to the first it can press.
      if (!Usable(t, t.hot)) t.hot = UsableFrom(t, 0, 1);
      repaint();
      return ControlDefault(hwnd, message, wparam, lparam);
    case WM_KILLFOCUS:
      // The position is kept, and the repaint just removes the focus rectangle.
      repaint();
      return ControlDefault(hwnd, message, wparam, lparam);
    case WM_KEYDOWN: {
      // Left and Right (Home and End) move along the buttons that can be pressed; Space presses the one
      // the keyboard is on, as a click does.
      const int last = int(t.buttons.size()) - 1;
      int to = -1;
      // With no button chosen yet, hot is -1: Left starts at -2 and finds nothing, Right starts at
      // 0.
      if (wparam == VK_LEFT) to = UsableFrom(t, t.hot - 1, -1);
      if (wparam == VK_RIGHT) to = UsableFrom(t, t.hot + 1, 1);
      if (wparam == VK_HOME) to = UsableFrom(t, 0, 1);
      if (wparam == VK_END) to = UsableFrom(t, last, -1);
      if (to >= 0) {
        t.hot = to;
        repaint();
        return 0;
      }
      // The button may have been disabled, hidden or removed since the keyboard came to it, so it
      // is tested again.
      if (wparam == VK_SPACE && Usable(t, t.hot) && w->widget && w->widget->isEnabled() && w->parent != nullptr) {
        Button& b = t.buttons[std::size_t(t.hot)];
        if ((b.style & TBSTYLE_CHECK) != 0) b.state ^= TBSTATE_CHECKED;
        SendMessageW(w->parent, WM_COMMAND, MAKEWPARAM(WORD(b.command), 0), reinterpret_cast<LPARAM>(hwnd));
        return 0;
      }
      // A key with nowhere to go, such as Right on the last button, ends here instead of getting
      // default handling.
      if (wparam == VK_LEFT || wparam == VK_RIGHT || wparam == VK_HOME || wparam == VK_END || wparam == VK_SPACE) return 0;
      return ControlDefault(hwnd, message, wparam, lparam);
    }
    case WM_NCDESTROY:
      // The reference t is dead from here on, so just the message's own arguments are passed
      // along.
      bars().erase(hwnd);
      return DefWindowProcW(hwnd, message, wparam, lparam);
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// Gives the tip for a client point by the same path as a hovering mouse. The lookup comes first
// because indexing the map would create a record for a foreign handle.
std::u16string ToolbarTipAt(HWND toolbar, POINT at) {
  if (bars().count(toolbar) == 0) return u"";
  return AskTip(toolbar, ButtonAt(bars()[toolbar], QPoint(at.x, at.y)));
}

void RegisterToolbarClass() { RegisterBuiltinClass(WindowClass{TOOLBARCLASSNAME, ToolbarProc, MakeToolbar}); }

void RegisterCommonControlClasses() {
  RegisterListViewClass();
  RegisterUpDownClass();
  RegisterToolbarClass();
}

}  // namespace zhk::ui
