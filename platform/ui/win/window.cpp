// The window table, window classes, creation and destruction, procedures, and the window calls on
// text, state and geometry.
#include <QApplication>
#include <QCloseEvent>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "base/winerror.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace zhk::ui {
namespace {

using zhk::win32::Fail;

// Implements window handles and their calls on top of Qt widgets. Creation looks up a class by
// folded name, makes a widget, enters it in one shared table under a fresh handle and then sends
// the creation messages; destruction runs the reverse path and takes the handle out. Most other
// calls turn a handle into its window object first, then act on the widget directly or send a
// message, so that a replaced procedure sees it. Geometry, visibility and the enabled state are
// read from the widget, while styles, ids and the update region live in the window object.
struct Table {
  // Guards both maps and the counter. The mutex is not recursive, so it must be released before
  // calling FindWindow, ChildWindows or a window procedure, which may lock it again.
  std::mutex mu;
  std::map<std::uintptr_t, std::shared_ptr<Window>> windows;  // by handle value: creation order
  // Starts above zero, so that a null HWND never matches an entry, and only ever grows.
  std::uintptr_t next = 0x10000;
  std::map<std::u16string, WindowClass> classes;  // by folded name
};

Table& table() {
  static Table* t = new Table;  // lives as long as the process
  return *t;
}

std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

// A window of a registered class: Qt's painting, sizing and closing become messages.
class WindowWidget : public QWidget {
 public:
  explicit WindowWidget(QWidget* parent) : QWidget(parent) {}

 protected:
  // WM_PAINT comes from the painting hook of the input filter (PaintWindow).
  void paintEvent(QPaintEvent*) override {}
  void resizeEvent(QResizeEvent* event) override {
    // WindowOfWidget may answer an ancestor's window, or nothing before AttachWindow has run; the
    // comparison keeps a widget from sending its own size under another window's handle.
    if (auto w = WindowOfWidget(this); w && w->widget == this) {
      SendMessageW(w->hwnd, WM_SIZE, 0, MAKELPARAM(WORD(event->size().width()), WORD(event->size().height())));
    }
  }
  void moveEvent(QMoveEvent* event) override {
    if (auto w = WindowOfWidget(this); w && w->widget == this) {
      SendMessageW(w->hwnd, WM_MOVE, 0, MAKELPARAM(WORD(event->pos().x()), WORD(event->pos().y())));
    }
  }
  void closeEvent(QCloseEvent* event) override {
    // The user closes the window: the procedure decides (DefWindowProcW destroys it).
    event->ignore();
    if (auto w = WindowOfWidget(this); w && w->widget == this) SendMessageW(w->hwnd, WM_CLOSE, 0, 0);
  }
};

// Registration and lookup both go through this key, so names that differ only in case mean the
// same class.
std::u16string ClassKey(std::u16string_view name) { return zhk::FoldCase(name); }

// A class atom or name: the platform lets a small integer stand for a registered name; only names
// are used here.
std::u16string ClassName(LPCWSTR name) { return name == nullptr ? std::u16string() : std::u16string(name); }

// Answers nullptr both for no parent and for a handle that is no longer a window.
QWidget* ParentWidget(HWND parent) {
  if (parent == nullptr) return nullptr;
  auto p = FindWindow(parent);
  return p ? p->widget.data() : nullptr;
}

// Collects `hwnd` and its descendants, parents before children.
void Subtree(HWND hwnd, std::vector<HWND>& out) {
  out.push_back(hwnd);
  for (HWND child : ChildWindows(hwnd)) Subtree(child, out);
}

// QRect's corner points are inclusive while RECT's right and bottom are exclusive, hence the -1.
// RECT {10, 20, 30, 50} becomes the corners (10, 20) and (29, 49), 20 wide and 30 high; FromQRect
// adds width and height to get 30 and 50 back.
QRect ToQRect(const RECT& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)); }
RECT FromQRect(const QRect& r) { return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

// The common entry check of the calls below: a null answer means the last error is already set, so
// the caller only has to return its own failure value.
std::shared_ptr<Window> Require(const char* call, HWND hwnd) {
  RequireGuiThread(call);
  auto w = FindWindow(hwnd);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

}  // namespace

// Still answers for a window marked `destroying`, because its procedure needs working calls while
// it handles WM_NCDESTROY. A window whose widget Qt has already deleted counts as gone even though
// its entry remains.
std::shared_ptr<Window> FindWindow(HWND hwnd) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.windows.find(Key(hwnd));
  if (it == t.windows.end() || it->second->widget.isNull()) return nullptr;
  return it->second;
}

// Stricter than FindWindow about `destroying`, and it leaves the widget pointer alone because it
// may run outside the GUI thread.
bool IsLiveWindow(HWND hwnd) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.windows.find(Key(hwnd));
  return it != t.windows.end() && !it->second->destroying;
}

std::shared_ptr<Window> WindowOfWidget(const QWidget* widget) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // Climbs from inner widgets, such as a part inside a composite control, to the nearest one that
  // has a handle.
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    QVariant v = w->property("zhk_hwnd");
    if (!v.isValid()) continue;
    auto it = t.windows.find(v.value<qulonglong>());
    // The property alone is not enough: the handle must still be in the table and belong to this
    // very widget, otherwise the search goes on with the parent.
    if (it != t.windows.end() && it->second->widget == w) return it->second;
  }
  return nullptr;
}

std::shared_ptr<Window> AttachWindow(QWidget* widget, std::u16string class_name, WNDPROC class_proc,
                                     HWND parent, DWORD style, LONG_PTR id) {
  auto w = std::make_shared<Window>();
  w->widget = widget;
  w->class_name = std::move(class_name);
  w->class_proc = class_proc;
  // Both procedures start out equal; subclassing later replaces `proc` only, so `class_proc` stays
  // available as the default behaviour.
  w->proc = class_proc;
  w->parent = parent;
  w->style = style;
  w->id = id;
  Table& t = table();
  {
    std::lock_guard lock(t.mu);
    // The number is taken and the entry added under one lock. The first window gets 0x10000, the
    // next 0x10004.
    w->hwnd = reinterpret_cast<HWND>(t.next);
    t.next += 4;
    t.windows.emplace(Key(w->hwnd), w);
  }
  // The way back from widget to window: WindowOfWidget finds nothing for this widget until the
  // property is set.
  widget->setProperty("zhk_hwnd", qulonglong(Key(w->hwnd)));
  return w;
}

void DetachWindow(HWND hwnd) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.windows.erase(Key(hwnd));
}

// Returns a copy, so the caller may send messages or destroy windows while going through it
// without holding the lock.
std::vector<HWND> ChildWindows(HWND hwnd) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::vector<HWND> out;
  for (auto& [key, w] : t.windows) {
    // A top-level window may have an owner in `parent`; the WS_CHILD test keeps such owned windows
    // out, so they are neither dialog items nor destroyed along with their owner.
    if (w->parent == hwnd && (w->style & WS_CHILD) != 0 && !w->destroying) out.push_back(w->hwnd);
  }
  return out;
}

void RegisterBuiltinClass(const WindowClass& cls) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.classes[ClassKey(cls.name)] = cls;
}

}  // namespace zhk::ui

using namespace zhk::ui;
using zhk::win32::Fail;

ATOM RegisterClassW(const WNDCLASSW* wc) {
  RequireGuiThread("RegisterClassW");
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::u16string key = ClassKey(wc->lpszClassName);
  // Built-in classes share this map, so a program cannot register a name that a built-in control
  // already holds.
  if (t.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // The null `make` is what marks a program's class: CreateWindowExW then builds a WindowWidget
  // and turns WM_PAINT on.
  t.classes[key] = WindowClass{wc->lpszClassName, wc->lpfnWndProc, nullptr};
  return ATOM(0xC000 + t.classes.size());
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu_or_id, HINSTANCE instance,
                     void* param) {
  RequireGuiThread("CreateWindowExW");
  WindowClass cls;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.classes.find(ClassKey(ClassName(class_name)));
    if (it == t.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // Copied so that the lock can be dropped here; the code below calls FindWindow and window
    // procedures, which take it themselves.
    cls = it->second;
  }
  if (parent != nullptr && !FindWindow(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if ((style & WS_CHILD) != 0 && parent == nullptr) {
    SetLastError(ERROR_TLW_WITH_WSCHILD);
    return nullptr;
  }
  // A child lives inside its parent's widget; a top-level window (owned or not) is a window of its own.
  QWidget* qt_parent = (style & WS_CHILD) != 0 ? ParentWidget(parent) : nullptr;
  QWidget* widget = cls.make != nullptr ? cls.make(qt_parent, style) : new WindowWidget(qt_parent);
  if (qt_parent == nullptr) widget->setAttribute(Qt::WA_DeleteOnClose, false);
  // The same argument is a control id for a child and a menu otherwise, so only a child gets an id
  // from it.
  LONG_PTR id = (style & WS_CHILD) != 0 ? LONG_PTR(reinterpret_cast<std::uintptr_t>(menu_or_id)) : 0;
  // WS_VISIBLE and WS_DISABLED are not stored: the widget holds these states, and
  // GetWindowLongPtrW adds the bits back from it. The window enters the table before any message
  // is sent, since its procedure will use the handle.
  auto w = AttachWindow(widget, cls.name, cls.proc, parent, style & ~(WS_VISIBLE | WS_DISABLED), id);
  w->ex_style = ex_style;
  w->instance = instance;
  w->sends_paint = cls.make == nullptr;
  InstallInputFilter(*w);
  HWND hwnd = w->hwnd;
  // Set before the creation messages, so that a procedure that leaves text to DefWindowProcW can
  // already read its title during WM_CREATE.
  if (title != nullptr) w->text = title;
  if (qt_parent == nullptr && title != nullptr) widget->setWindowTitle(QString::fromUtf16(title));
  widget->setGeometry(x, y, std::max(width, 0), std::max(height, 0));
  if ((style & WS_DISABLED) != 0) widget->setEnabled(false);
  // A child made without WS_VISIBLE stays hidden when its parent is shown later (a widget that was
  // never hidden explicitly would be shown with its parent).
  if (qt_parent != nullptr && (style & WS_VISIBLE) == 0) widget->hide();

  std::u16string class_text = cls.name;
  // The structure and the strings it points to are only good during the two messages below; a
  // procedure that needs them later must copy them. Height comes before width and y before x.
  CREATESTRUCTW cs{param,  instance, menu_or_id, parent, height,   width,
                   y,      x,        LONG(style), title,  class_text.c_str(), ex_style};
  // WM_CREATE is sent only when WM_NCCREATE did not answer FALSE. A refusal from either one tears
  // the window down through DestroyWindow, so the procedure also gets WM_DESTROY and WM_NCDESTROY.
  if (SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == FALSE ||
      SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // The procedure may have destroyed its own window while handling WM_CREATE without answering -1.
  if (!IsWindow(hwnd)) return nullptr;
  // A control shows the text it was created with (its procedure keeps it in its widget).
  if (cls.make != nullptr && title != nullptr) SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title));
  // Cleared after the initial text is set but before the window is shown, so the first WM_SETTEXT
  // still counts as part of creation.
  w->creating = false;
  if ((style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = Require("DestroyWindow", hwnd);
  // Once the mark is set, a nested call, for instance from a WM_NCDESTROY handler, answers TRUE
  // and leaves the work to the outer call.
  if (!w || w->destroying) return w ? TRUE : FALSE;
  std::vector<HWND> all;
  Subtree(hwnd, all);
  // These references keep the window objects usable after DetachWindow has dropped the table's
  // own.
  std::vector<std::shared_ptr<Window>> refs;
  for (HWND h : all) {
    if (auto x = FindWindow(h)) {
      refs.push_back(x);
    }
  }
  // Focus is given up and the widgets are hidden while the handles still work, so messages that
  // result from it can reach their windows.
  for (auto& x : refs) {
    if (x->widget && x->widget->hasFocus()) x->widget->clearFocus();
    x->widget->hide();
  }
  for (auto& x : refs) {
    if (x->widget) CallWindowProcW(x->proc, x->hwnd, WM_DESTROY, 0, 0);
    // From here on IsWindow answers FALSE and ChildWindows skips the window, but FindWindow finds
    // it until it is detached.
    x->destroying = true;
  }
  // Subtree lists parents first, so walking backwards reaches children first. For A with children
  // B and D, and C inside B, WM_DESTROY goes A, B, C, D and WM_NCDESTROY goes D, C, B, A.
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    auto& x = *it;
    if (x->widget) CallWindowProcW(x->proc, x->hwnd, WM_NCDESTROY, 0, 0);
    // Timers go before the handle does, so none is left behind for a window that is out of the
    // table.
    ForgetWindowTimers(x->hwnd);
    DetachWindow(x->hwnd);
  }
  // The widget may be inside one of its own event handlers: Qt deletes it once that returns.
  if (QWidget* top = w->widget.data()) {
    top->setProperty("zhk_hwnd", QVariant());
    top->deleteLater();
  }
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  RequireGuiThread("IsWindow");
  auto w = FindWindow(hwnd);
  return w && !w->destroying ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
  auto w = Require("GetParent", hwnd);
  return w ? w->parent : nullptr;
}

BOOL IsChild(HWND parent, HWND hwnd) {
  RequireGuiThread("IsChild");
  // Climbs the parent chain and stops at the first window without WS_CHILD, so an owned top-level
  // window is not a child of its owner, nor is a window a child of itself.
  for (auto w = FindWindow(hwnd); w && (w->style & WS_CHILD) != 0; w = FindWindow(w->parent)) {
    if (w->parent == parent) return TRUE;
  }
  return FALSE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = Require("DefWindowProcW", hwnd);
  if (!w) return 0;
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_SETTEXT: {
      auto text = reinterpret_cast<LPCWSTR>(lparam);
      w->text = text == nullptr ? u"" : text;
      if (w->widget && w->widget->isWindow()) w->widget->setWindowTitle(QString::fromStdU16String(w->text));
      return TRUE;
    }
    case WM_GETTEXT: {
      auto buffer = reinterpret_cast<LPWSTR>(lparam);
      if (buffer == nullptr || wparam == 0) return 0;
      // wParam counts the room including the terminator. With the text "hello" and room for 4,
      // three characters are copied, a zero follows and the answer is 3.
      std::size_t n = std::min<std::size_t>(w->text.size(), wparam - 1);
      std::copy_n(w->text.data(), n, buffer);
      buffer[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH:
      return LRESULT(w->text.size());
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_HELP:
      // A child passes help up to its parent, so that the dialog answers for its controls.
      if ((w->style & WS_CHILD) != 0 && w->parent != nullptr) return SendMessageW(w->parent, WM_HELP, wparam, lparam);
      return 0;
    case WM_RBUTTONUP: {
      // The right button's release asks for the window's context menu (at the screen position).
      POINT at{short(LOWORD(lparam)), short(HIWORD(lparam))};
      ClientToScreen(hwnd, &at);
      SendMessageW(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(WORD(at.x), WORD(at.y)));
      return 0;
    }
    case WM_CONTEXTMENU:
      // Likewise the context menu request (wParam stays the window clicked).
      if ((w->style & WS_CHILD) != 0 && w->parent != nullptr) return SendMessageW(w->parent, WM_CONTEXTMENU, wparam, lparam);
      return 0;
    case WM_PAINT:
      // A procedure that does not paint by itself ends up here; emptying the region marks the
      // whole window as up to date.
      w->update = QRegion();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  RequireGuiThread("CallWindowProcW");
  // A null procedure handles nothing and answers 0. The handle is not checked here; that is left
  // to the procedure.
  if (proc == nullptr) return 0;
  return proc(hwnd, message, wparam, lparam);
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = Require("GetWindowLongPtrW", hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent);
    case GWL_ID:
      return w->id;
    case GWLP_USERDATA:
      return w->user_data;
    case GWL_STYLE: {
      DWORD style = w->style & ~(WS_VISIBLE | WS_DISABLED);
      // isHidden concerns the widget's own state, not its ancestors': a shown child in a hidden
      // parent still reports WS_VISIBLE. IsWindowVisible is the call that looks at the whole
      // chain.
      if (w->widget && !w->widget->isHidden()) style |= WS_VISIBLE;
      // This attribute is set only by disabling the widget itself, so a child that is merely
      // greyed out through its parent does not report WS_DISABLED.
      if (w->widget && w->widget->testAttribute(Qt::WA_ForceDisabled)) style |= WS_DISABLED;
      if (w->widget && w->widget->isWindow() && !w->widget->isEnabled()) style |= WS_DISABLED;
      return LONG_PTR(style);
    }
    case GWL_EXSTYLE:
      return LONG_PTR(w->ex_style);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    default:
      if (index >= 0) {
        auto it = w->extra.find(index);
        return it == w->extra.end() ? 0 : it->second;
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto w = Require("SetWindowLongPtrW", hwnd);
  if (!w) return 0;
  // Read before the switch changes anything. For GWLP_WNDPROC this is the procedure that a
  // subclass must pass on to through CallWindowProcW.
  LONG_PTR old = GetWindowLongPtrW(hwnd, index);
  switch (index) {
    case GWLP_WNDPROC:
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWL_ID:
      w->id = value;
      break;
    case GWLP_USERDATA:
      w->user_data = value;
      break;
    case GWL_STYLE:
      // The two state bits go to the widget and not into `style`. The value replaces the whole
      // style, so a caller changing one bit should start from the current value: leaving out
      // WS_VISIBLE hides the window.
      w->style = DWORD(value) & ~(WS_VISIBLE | WS_DISABLED);
      if (w->widget) {
        w->widget->setVisible((value & WS_VISIBLE) != 0);
        w->widget->setEnabled((value & WS_DISABLED) == 0);
      }
      break;
    case GWL_EXSTYLE:
      w->ex_style = DWORD(value);
      break;
    default:
      // Indices from 0 up need no declared size: a slot comes into being on its first write and
      // reads as 0 until then.
      if (index >= 0) {
        w->extra[index] = value;
        break;
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
  return old;
}

LONG GetWindowLongW(HWND hwnd, int index) { return LONG(GetWindowLongPtrW(hwnd, index)); }
LONG SetWindowLongW(HWND hwnd, int index, LONG value) { return LONG(SetWindowLongPtrW(hwnd, index, value)); }

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int room) {
  if (buffer == nullptr || room <= 0) return 0;
  // Emptied first, so the caller has a valid empty string even when the handle is bad or the
  // procedure writes nothing.
  buffer[0] = 0;
  if (!Require("GetWindowTextW", hwnd)) return 0;
  // Text is asked for by message rather than read from `text`, because a control may keep its text
  // in its widget.
  return int(SendMessageW(hwnd, WM_GETTEXT, WPARAM(room), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND hwnd) {
  if (!Require("GetWindowTextLengthW", hwnd)) return 0;
  return int(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  if (!Require("SetWindowTextW", hwnd)) return FALSE;
  return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = Require("EnableWindow", hwnd);
  if (!w) return FALSE;
  BOOL was_disabled = IsWindowEnabled(hwnd) ? FALSE : TRUE;
  // Nothing to do when the state already matches, and then no WM_ENABLE is sent: enabling an
  // enabled window compares true with true, disabling a disabled one false with false.
  if ((enable != FALSE) == (was_disabled == FALSE)) return was_disabled;
  // Focus is dropped while the widget is still enabled, before the state changes.
  if (!enable && w->widget->hasFocus()) w->widget->clearFocus();
  w->widget->setEnabled(enable != FALSE);
  SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return was_disabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = Require("IsWindowEnabled", hwnd);
  if (!w) return FALSE;
  return (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_DISABLED) == 0 ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command) {
  auto w = Require("ShowWindow", hwnd);
  if (!w) return FALSE;
  BOOL was_visible = w->widget->isHidden() ? FALSE : TRUE;
  bool show = command != SW_HIDE;
  // A call that changes nothing returns early, so it sends no WM_SHOWWINDOW and does not activate
  // the window either.
  if (show == (was_visible != FALSE)) return was_visible;
  SendMessageW(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  // The handler of WM_SHOWWINDOW may have destroyed the window; `w` keeps the object alive but its
  // widget must not be touched then.
  if (!FindWindow(hwnd)) return was_visible;
  if (!show) {
    w->widget->hide();
  } else {
    w->widget->show();
    // Only top-level windows are activated, and SW_SHOWNA shows one without taking the activation
    // from another.
    if (w->widget->isWindow() && command != SW_SHOWNA) {
      if (QGuiApplication::platformName() != u"offscreen") w->widget->raise();
      w->widget->activateWindow();
      QApplication::setActiveWindow(w->widget);
    }
  }
  return was_visible;
}

BOOL IsWindowVisible(HWND hwnd) {
  auto w = Require("IsWindowVisible", hwnd);
  if (!w) return FALSE;
  // A child is visible only if each ancestor is shown too; the walk ends at the first top-level
  // window, whose owner does not matter.
  for (auto x = w; x; x = (x->style & WS_CHILD) != 0 ? FindWindow(x->parent) : nullptr) {
    if (x->widget->isHidden()) return FALSE;
  }
  return TRUE;
}

HWND SetFocus(HWND hwnd) {
  RequireGuiThread("SetFocus");
  // Taken before any change, since activating the window below may already move the focus.
  HWND previous = GetFocus();
  if (hwnd == nullptr) {
    if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
    return previous;
  }
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  QWidget* top = w->widget->window();
  // Keyboard focus belongs to the active window, so the top-level window is activated first; a
  // hidden one is left as it is.
  if (QApplication::activeWindow() != top && top->isVisible()) {
    top->activateWindow();
    QApplication::setActiveWindow(top);
  }
  w->widget->setFocus(Qt::OtherFocusReason);
  return previous;
}

HWND GetFocus() {
  RequireGuiThread("GetFocus");
  // The focused widget may be an inner part of a control, in which case the control's handle is
  // the answer. Without a focused widget the result is nullptr.
  auto w = WindowOfWidget(QApplication::focusWidget());
  return w ? w->hwnd : nullptr;
}

namespace {

// The point `client` of `hwnd`'s client area in screen coordinates.
QPoint ToScreen(const Window& w, QPoint client) { return w.widget->mapToGlobal(client); }

// Moves and sizes a window given in the coordinates the platform uses: the parent's client area for
// a child, the screen for a top-level window (whose rectangle includes its frame).
void Place(Window& w, std::optional<QPoint> pos, std::optional<QSize> size) {
  QWidget* widget = w.widget;
  if (widget->isWindow()) {
    // The frame's thickness on each side, needed because Qt sizes the client area only. With 8 at
    // the left, right and bottom and 31 at the top, a requested 400 x 300 gives a client area of
    // 384 x 261.
    QMargins frame(widget->geometry().left() - widget->frameGeometry().left(),
                   widget->geometry().top() - widget->frameGeometry().top(),
                   widget->frameGeometry().right() - widget->geometry().right(),
                   widget->frameGeometry().bottom() - widget->geometry().bottom());
    // Qt's move on a top-level widget places the frame's corner, so the position needs no
    // correction for the frame.
    if (pos) widget->move(*pos);
    if (size) {
      QSize client(std::max(0, size->width() - frame.left() - frame.right()),
                   std::max(0, size->height() - frame.top() - frame.bottom()));
      // A dialog's size is fixed against the user's dragging, not against the program.
      if (widget->minimumSize() == widget->maximumSize()) {
        // With equal minimum and maximum a plain resize would be held at the old size;
        // setFixedSize moves both limits and keeps the window fixed.
        widget->setFixedSize(client);
      } else {
        widget->resize(client);
      }
    }
    return;
  }
  if (pos) {
    QPoint target = *pos;
    auto parent = FindWindow(w.parent);
    // The widget may sit in a Qt parent other than its parent window's widget. The position is
    // given relative to the parent window, so it is carried over through screen coordinates.
    if (parent && parent->widget && widget->parentWidget() != parent->widget) {
      target = widget->parentWidget()->mapFromGlobal(parent->widget->mapToGlobal(target));
    }
    widget->move(target);
  }
  if (size) widget->resize(std::max(0, size->width()), std::max(0, size->height()));
}

}  // namespace

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  auto w = Require("MoveWindow", hwnd);
  if (!w) return FALSE;
  Place(*w, QPoint(x, y), QSize(width, height));
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  auto w = Require("SetWindowPos", hwnd);
  if (!w) return FALSE;
  // An empty optional tells Place to leave that part alone, which is how SWP_NOMOVE and SWP_NOSIZE
  // work.
  std::optional<QPoint> pos;
  std::optional<QSize> size;
  if ((flags & SWP_NOMOVE) == 0) pos = QPoint(x, y);
  if ((flags & SWP_NOSIZE) == 0) size = QSize(cx, cy);
  Place(*w, pos, size);
  if ((flags & SWP_NOZORDER) == 0 && insert_after == HWND_TOP && QGuiApplication::platformName() != u"offscreen") {
    w->widget->raise();
  }
  // Comes after placing and raising, so the window appears where it belongs. SWP_NOACTIVATE
  // selects SW_SHOWNA, which skips activation.
  if ((flags & SWP_SHOWWINDOW) != 0) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) != 0 ? SW_SHOWNA : SW_SHOW);
  if ((flags & SWP_HIDEWINDOW) != 0) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  auto w = Require("GetClientRect", hwnd);
  if (!w || rect == nullptr) return FALSE;
  *rect = RECT{0, 0, w->widget->width(), w->widget->height()};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  auto w = Require("GetWindowRect", hwnd);
  if (!w || rect == nullptr) return FALSE;
  // A top-level window's rectangle includes its frame; a child has no frame of its own, so its
  // client origin on the screen and its size are enough.
  if (w->widget->isWindow()) {
    *rect = FromQRect(w->widget->frameGeometry());
  } else {
    *rect = FromQRect(QRect(ToScreen(*w, QPoint(0, 0)), w->widget->size()));
  }
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  auto w = Require("ScreenToClient", hwnd);
  if (!w || point == nullptr) return FALSE;
  QPoint p = w->widget->mapFromGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  auto w = Require("ClientToScreen", hwnd);
  if (!w || point == nullptr) return FALSE;
  QPoint p = ToScreen(*w, QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  RequireGuiThread("MapWindowPoints");
  QPoint origin_from(0, 0), origin_to(0, 0);
  if (from != nullptr) {
    auto w = FindWindow(from);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    origin_from = ToScreen(*w, QPoint(0, 0));
  }
  if (to != nullptr) {
    auto w = FindWindow(to);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    origin_to = ToScreen(*w, QPoint(0, 0));
  }
  // One offset serves all points. With `from` at (300, 200) and `to` at (250, 180) on the screen
  // it is (50, 20), so the point (10, 5) becomes (60, 25).
  QPoint d = origin_from - origin_to;
  for (UINT i = 0; points != nullptr && i < count; ++i) {
    points[i].x += d.x();
    points[i].y += d.y();
  }
  // Two windows with the same origin answer 0 as well, so the cleared error tells that result from
  // a failure.
  SetLastError(ERROR_SUCCESS);
  return int(MAKELONG(WORD(d.x()), WORD(d.y())));
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  auto w = Require("InvalidateRect", hwnd);
  if (!w) return FALSE;
  QRect r = rect == nullptr ? w->widget->rect() : ToQRect(*rect);
  // The region is recorded for GetUpdateRect, and the widget's update below is what makes Qt
  // schedule the painting; both are needed.
  w->update = w->update.united(r);
  w->widget->update(r);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  auto w = Require("ValidateRect", hwnd);
  if (!w) return FALSE;
  if (rect == nullptr) {
    w->update = QRegion();
  } else {
    // Changes the recorded region only and makes no call on the widget.
    w->update = w->update.subtracted(ToQRect(*rect));
  }
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase) {
  auto w = Require("GetUpdateRect", hwnd);
  if (!w) return FALSE;
  // One rectangle around all pending parts: (0, 0, 10, 10) and (50, 50, 60, 60) together give (0,
  // 0, 60, 60), including the area between them.
  QRect r = w->update.boundingRect();
  if (rect != nullptr) *rect = r.isEmpty() ? RECT{0, 0, 0, 0} : FromQRect(r);
  return r.isEmpty() ? FALSE : TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
  if (!Require("GetDlgItem", dialog)) return nullptr;
  for (HWND child : ChildWindows(dialog)) {
    // If several children share an id, the one created first wins. Items nested deeper are not
    // searched.
    if (auto c = FindWindow(child); c && c->id == id) return child;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  auto w = Require("GetDlgCtrlID", hwnd);
  return w ? int(w->id) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item == nullptr ? FALSE : SetWindowTextW(item, text);
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int room) {
  // Emptied before the lookup, so a missing item also leaves an empty string.
  if (buffer != nullptr && room > 0) buffer[0] = 0;
  HWND item = GetDlgItem(dialog, id);
  return item == nullptr ? 0 : UINT(GetWindowTextW(item, buffer, room));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  // The same bits read two ways: 0xFFFFFFFF becomes "-1" when signed and "4294967295" otherwise.
  std::string text = is_signed ? std::to_string(int32_t(value)) : std::to_string(value);
  std::u16string wide(text.begin(), text.end());
  return SetDlgItemTextW(dialog, id, wide.c_str());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  // Stays FALSE on each early return below. The function answers 0 for a failure as well as for
  // the text "0", so only this flag tells them apart.
  if (translated != nullptr) *translated = FALSE;
  WCHAR buffer[64];
  HWND item = GetDlgItem(dialog, id);
  if (item == nullptr) return 0;
  int n = GetWindowTextW(item, buffer, int(std::size(buffer)));
  std::u16string_view s(buffer, std::size_t(n));
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  bool negative = false;
  // A sign is accepted only for a signed read; otherwise it stays in the text and fails the digit
  // test.
  if (is_signed && !s.empty() && (s.front() == u'-' || s.front() == u'+')) {
    negative = s.front() == u'-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return 0;
    v = v * 10 + std::uint64_t(c - u'0');
    // Checked after each digit, so `v` stays within 32 bits before the next multiplication and the
    // 64-bit sum cannot overflow, however many digits follow.
    if (v > 0xFFFFFFFFull) return 0;
  }
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  if (is_signed && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
  if (translated != nullptr) *translated = TRUE;
  // Negated in 64 bits and then cut to 32, so "-5" comes back as 0xFFFFFFFB, which the caller
  // casts to a signed type.
  return negative ? UINT(-std::int64_t(v)) : UINT(v);
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND item = GetDlgItem(dialog, id);
  // A missing item answers 0, which a message may also answer; GetDlgItem has then set
  // ERROR_CONTROL_ID_NOT_FOUND or the invalid-handle error.
  return item == nullptr ? 0 : SendMessageW(item, message, wparam, lparam);
}
