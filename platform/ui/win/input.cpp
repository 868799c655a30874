// Qt input events as messages: the input filter of every window, and the replay through which a
// control's class procedure lets its widget handle what the message chain passed on.
#include <QApplication>
#include <QHelpEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QLineEdit>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWhatsThis>

#include <utility>
#include <vector>

#include "ui/win/app.h"
#include "ui/dialogs/dialogs.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// The message the filter is delivering and the Qt event it stands for.
struct Delivery {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  QWidget* widget;
  QEvent* event;
};
thread_local std::vector<Delivery> t_deliveries;
thread_local QEvent* t_unfiltered = nullptr;

// A character outside the basic plane is typed as two WM_CHAR messages, its high then its low
// surrogate; the widget takes the character only whole, so the high one waits here for its partner.
struct PendingHigh {
  HWND hwnd = nullptr;
  char16_t unit = 0;
};
thread_local PendingHigh t_pending_high;

UINT VirtualKey(const QKeyEvent& e) {
  int k = e.key();
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return UINT('A' + (k - Qt::Key_A));
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return UINT('0' + (k - Qt::Key_0));
  if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return VK_F1 + UINT(k - Qt::Key_F1);
  switch (k) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Period: return VK_OEM_PERIOD;
    case Qt::Key_Minus: return VK_OEM_MINUS;
    default: return 0;
  }
}

WPARAM MouseKeys(const QMouseEvent& e) {
  WPARAM k = 0;
  if (e.buttons() & Qt::LeftButton) k |= MK_LBUTTON;
  if (e.buttons() & Qt::RightButton) k |= MK_RBUTTON;
  if (e.modifiers() & Qt::ShiftModifier) k |= MK_SHIFT;
  if (e.modifiers() & Qt::ControlModifier) k |= MK_CONTROL;
  return k;
}

LRESULT Deliver(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, QWidget* widget, QEvent* event) {
  t_deliveries.push_back(Delivery{hwnd, message, wparam, lparam, widget, event});
  LRESULT r = SendMessageW(hwnd, message, wparam, lparam);
  t_deliveries.pop_back();
  return r;
}

class InputFilter : public QObject {
 public:
  InputFilter(HWND hwnd, QObject* parent) : QObject(parent), hwnd_(hwnd) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event == t_unfiltered || !IsLiveWindow(hwnd_)) return false;
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return false;
    switch (event->type()) {
      case QEvent::Paint:
        return PaintWindow(hwnd_, widget, event);
      case QEvent::WhatsThis: {
        // A click after the caption's help button: help for the window clicked, passed up as F1's is.
        auto* help = static_cast<QHelpEvent*>(event);
        HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, GetDlgCtrlID(hwnd_), hwnd_, 0,
                      {help->globalPos().x(), help->globalPos().y()}};
        Deliver(hwnd_, WM_HELP, 0, reinterpret_cast<LPARAM>(&info), widget, nullptr);
        // One click answers the help button; the mode ends once Qt's own handling of it has returned.
        help->accept();
        QMetaObject::invokeMethod(qApp, [] { QWhatsThis::leaveWhatsThisMode(); }, Qt::QueuedConnection);
        return true;
      }
      case QEvent::WindowActivate:
        if (widget->isWindow()) Deliver(hwnd_, WM_QUERYNEWPALETTE, 0, 0, widget, nullptr);
        return false;
      case QEvent::FocusIn: {
        Deliver(hwnd_, WM_SETFOCUS, 0, 0, widget, event);
        return false;
      }
      case QEvent::FocusOut: {
        Deliver(hwnd_, WM_KILLFOCUS, 0, 0, widget, event);
        return false;
      }
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Tab moves the focus as the dialog's own navigation does; it is not the window's input.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) return false;
        UINT vk = VirtualKey(*key);
        HWND hwnd = hwnd_;
        // Enter and Escape belong to the dialog unless the control keeps them.
        if ((vk == VK_RETURN || vk == VK_ESCAPE) && key->modifiers() == Qt::NoModifier && HandleDialogKey(hwnd, vk)) {
          return true;
        }
        if (vk != 0) Deliver(hwnd, WM_KEYDOWN, vk, 1, widget, event);
        if (vk == VK_F1 && IsLiveWindow(hwnd)) {
          // Help for the window with the focus; its default handling passes it up to the dialog.
          HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, GetDlgCtrlID(hwnd), hwnd, 0, {0, 0}};
          QPoint at = QCursor::pos();
          info.MousePos = POINT{at.x(), at.y()};
          SendMessageW(hwnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
          return true;
        }
        for (QChar c : key->text()) {
          if (!IsLiveWindow(hwnd)) break;
          char16_t ch = c.unicode();
          // Ctrl with a letter types its control character (Ctrl+V is 0x16), as the platform's
          // translation of keys does.
          if ((key->modifiers() & Qt::ControlModifier) != 0 && ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z'))) {
            ch = char16_t((ch & 0x1F));
          }
          Deliver(hwnd, WM_CHAR, ch, 1, widget, event);
        }
        return true;
      }
      case QEvent::ContextMenu: {
        // The right button's release asks for the context menu itself; the keyboard's request comes
        // with the position -1. Qt's own menus of its widgets never show.
        auto* menu = static_cast<QContextMenuEvent*>(event);
        if (menu->reason() == QContextMenuEvent::Keyboard && IsLiveWindow(hwnd_)) {
          SendMessageW(hwnd_, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd_), LPARAM(-1));
        }
        return true;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        bool left = mouse->button() == Qt::LeftButton;
        UINT message = 0;
        if (event->type() == QEvent::MouseButtonPress) message = left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
        if (event->type() == QEvent::MouseButtonRelease) message = left ? WM_LBUTTONUP : WM_RBUTTONUP;
        if (event->type() == QEvent::MouseButtonDblClick) message = left ? WM_LBUTTONDBLCLK : WM_RBUTTONDOWN;
        QPoint p = mouse->position().toPoint();
        Deliver(hwnd_, message, MouseKeys(*mouse), MAKELPARAM(WORD(p.x()), WORD(p.y())), widget, event);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  HWND hwnd_;
};

}  // namespace

void InstallInputFilter(Window& window) {
  window.widget->installEventFilter(new InputFilter(window.hwnd, window.widget));
  // An editable combo box types into its own line edit.
  if (auto* combo = qobject_cast<QComboBox*>(window.widget.data()); combo != nullptr && combo->lineEdit() != nullptr) {
    combo->lineEdit()->installEventFilter(new InputFilter(window.hwnd, combo->lineEdit()));
  }
}

bool DeliverUnfiltered(QWidget* widget, QEvent* event) {
  QEvent* saved = t_unfiltered;
  t_unfiltered = event;
  bool handled = QApplication::sendEvent(widget, event);
  t_unfiltered = saved;
  return handled;
}

bool ReplayEvent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  RequireGuiThread("ReplayEvent");
  if (t_deliveries.empty()) return false;
  const Delivery& d = t_deliveries.back();
  if (d.hwnd != hwnd || d.event == nullptr) return false;
  QWidget* widget = d.widget;
  if (d.message == WM_CHAR && message == WM_CHAR) {
    // The character as the chain passed it on, which a subclass procedure may have changed.
    const char16_t unit = char16_t(wparam);
    const PendingHigh high = std::exchange(t_pending_high, PendingHigh{});
    if (QChar::isHighSurrogate(unit)) {
      t_pending_high = PendingHigh{hwnd, unit};
      return true;
    }
    QString text(QChar{unit});
    if (QChar::isLowSurrogate(unit) && high.hwnd == hwnd) {
      const QChar pair[2] = {QChar(high.unit), QChar(unit)};
      text = QString(pair, 2);
    }
    auto* original = static_cast<QKeyEvent*>(d.event);
    int key = wparam == d.wparam ? original->key() : int(Qt::Key_unknown);
    QKeyEvent typed(QEvent::KeyPress, key, original->modifiers(), text);
    DeliverUnfiltered(widget, &typed);
    return true;
  }
  if (d.message != message || d.wparam != wparam || d.lparam != lparam) return false;
  if (message == WM_KEYDOWN) {
    // Keys that type nothing (arrows, Delete, Home ...) act here; typed characters act as WM_CHAR.
    auto* original = static_cast<QKeyEvent*>(d.event);
    if (!original->text().isEmpty()) return true;
    QKeyEvent copy(QEvent::KeyPress, original->key(), original->modifiers(), QString());
    DeliverUnfiltered(widget, &copy);
    return true;
  }
  DeliverUnfiltered(widget, d.event);
  return true;
}

}  // namespace zhk::ui
