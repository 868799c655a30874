// Dialogs: templates, the dialog class and its default procedure, modal and modeless dialogs, the
// dialog manager's keys.
#include "ui/dialogs/dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QShortcut>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/winerror.h"
#include "ui/win/app.h"
#include "ui/controls/controls.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace zhk::ui {
namespace {

inline constexpr const char16_t* kDialogClass = u"#32770";
// The property under which a static keeps its text with its mnemonic mark.
constexpr const char* kMnemonicText = "zhkMnemonicText";

// Window-long indices kept by the stand-in for a dialog (negative ones are not the program's).
constexpr int kFocusAfterInit = -200;
constexpr int kResult = -201;
constexpr int kEnded = -202;
constexpr int kDefId = -203;
constexpr int kBaseX = -204;
constexpr int kBaseY = -205;
constexpr int kTemplateId = -206;

struct Templates {
  std::mutex mu;
  std::map<std::pair<HINSTANCE, int>, DialogTemplate> by_id;
  std::function<void(const ModalInfo&)> observer;
};

Templates& templates() {
  static Templates* t = new Templates;  // lives as long as the process
  return *t;
}

int MulDiv(int a, int b, int c) {
  double v = double(a) * double(b) / double(c);
  return int(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

QFont TemplateFont(const char16_t* face, int point_size) {
  QFont f(QString::fromUtf16(face == nullptr ? u"MS Shell Dlg" : face));
  f.setPixelSize(MulDiv(point_size <= 0 ? 8 : point_size, 96, 72));
  return f;
}

class DialogWidget : public QDialog {
 public:
  explicit DialogWidget(QWidget* parent) : QDialog(parent) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (auto w = WindowOfWidget(this); w && w->widget == this) SendMessageW(w->hwnd, WM_CLOSE, 0, 0);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Keys that no control took: the dialog's own.
    auto w = WindowOfWidget(this);
    if (w && w->widget == this) {
      UINT vk = event->key() == Qt::Key_Escape ? VK_ESCAPE
                : event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ? VK_RETURN
                                                                                   : 0;
      if (vk != 0 && HandleDialogKey(w->hwnd, vk)) return;
    }
    QWidget::keyPressEvent(event);
  }
  void reject() override {}  // only EndDialog ends a dialog
};

QWidget* MakeDialogWidget(QWidget* parent, DWORD style) {
  if ((style & WS_CHILD) != 0) return new QWidget(parent);
  return new DialogWidget(parent);
}

// The top-level dialog that holds `hwnd` (itself when it is one), or nullptr.
HWND DialogOf(HWND hwnd) {
  HWND found = nullptr;
  for (auto w = FindWindow(hwnd); w; w = FindWindow(w->parent)) {
    if (w->class_name == kDialogClass) found = w->hwnd;
    if ((w->style & WS_CHILD) == 0) break;
  }
  return found;
}

// The focus chosen after WM_INITDIALOG is set before the dialog is shown, so that a handler of
// WM_SHOWWINDOW may still move it.
void ShowAndFocus(HWND hwnd) {
  auto w = FindWindow(hwnd);
  if (!w) return;
  auto focus = w->extra.find(kFocusAfterInit);
  if (focus != w->extra.end() && focus->second != 0 && IsWindow(reinterpret_cast<HWND>(focus->second))) {
    SetFocus(reinterpret_cast<HWND>(focus->second));
  }
  ShowWindow(hwnd, SW_SHOW);
}

}  // namespace

void RegisterDialogTemplate(HINSTANCE module, DialogTemplate tmpl) {
  Templates& t = templates();
  std::lock_guard lock(t.mu);
  int id = tmpl.id;
  t.by_id[{module, id}] = std::move(tmpl);
}

const DialogTemplate* FindDialogTemplate(HINSTANCE module, int id) {
  Templates& t = templates();
  std::lock_guard lock(t.mu);
  auto it = t.by_id.find({module, id});
  return it == t.by_id.end() ? nullptr : &it->second;
}

std::vector<int> DialogTemplateIds(HINSTANCE module) {
  Templates& t = templates();
  std::lock_guard lock(t.mu);
  std::vector<int> ids;
  for (auto it = t.by_id.lower_bound({module, INT_MIN}); it != t.by_id.end() && it->first.first == module; ++it) {
    ids.push_back(it->first.second);
  }
  return ids;
}

SIZE DialogBaseUnits(const char16_t* face, int point_size) {
  RequireGuiThread("DialogBaseUnits");
  QFontMetrics fm(TemplateFont(face, point_size));
  int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return SIZE{(width / 26 + 1) / 2, fm.height()};
}

void SetModalObserver(std::function<void(const ModalInfo&)> observer) {
  Templates& t = templates();
  std::lock_guard lock(t.mu);
  t.observer = std::move(observer);
}

bool HandleDialogKey(HWND control, UINT vk) {
  HWND dialog = DialogOf(control);
  if (dialog == nullptr) return false;
  if (control != dialog && (SendMessageW(control, WM_GETDLGCODE, vk, 0) & DLGC_WANTALLKEYS) != 0) return false;
  if (vk == VK_RETURN) {
    int id = IDOK;
    LRESULT code = control != dialog ? SendMessageW(control, WM_GETDLGCODE, vk, 0) : 0;
    if ((code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0 && GetFocus() == control) {
      // The push button with the focus is the one pressed, told to the dialog that holds it: a
      // property page's own button ("Add...") is its page's, not the sheet's.
      SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(WORD(GetDlgCtrlID(control)), BN_CLICKED),
                   reinterpret_cast<LPARAM>(control));
      return true;
    }
    LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    if (HIWORD(std::uintptr_t(def)) == DC_HASDEFID) id = LOWORD(std::uintptr_t(def));
    HWND button = GetDlgItem(dialog, id);
    if (button != nullptr && !IsWindowEnabled(button)) {
      MessageBeep(0);
      return true;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(WORD(id), 0), reinterpret_cast<LPARAM>(button));
    return true;
  }
  if (vk == VK_ESCAPE) {
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    if (cancel != nullptr && !IsWindowEnabled(cancel)) {
      MessageBeep(0);
      return true;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), reinterpret_cast<LPARAM>(cancel));
    return true;
  }
  return false;
}

// The font a dialog answers WM_GETFONT with: its template's face and size (one object per face and
// size, kept for the process).
HFONT TemplateFontHandle(const char16_t* face, int point_size) {
  static auto* fonts = new std::map<std::pair<std::u16string, int>, HFONT>;
  std::u16string name = face != nullptr ? face : u"MS Sans Serif";
  int points = point_size <= 0 ? 8 : point_size;
  HFONT& font = (*fonts)[{name, points}];
  if (font == nullptr) {
    LOGFONTW lf{};
    lf.lfHeight = -MulDiv(points, 96, 72);
    lf.lfWeight = 400;
    for (std::size_t i = 0; i < name.size() && i < LF_FACESIZE - 1; ++i) lf.lfFaceName[i] = name[i];
    font = CreateFontIndirectW(&lf);
  }
  return font;
}

namespace {

// Where a top-level dialog of `size` opens: centred on its owner's window when that has a place on
// the screen (a hidden window the program keeps where its frame stands counts), else on the screen;
// then moved, as little as needed, to lie wholly in the screen's work area, its caption first.
QPoint DialogPosition(const QWidget* over, QSize size) {
  QRect owner = over != nullptr ? over->frameGeometry() : QRect();
  QScreen* screen = owner.isEmpty() ? nullptr : QGuiApplication::screenAt(owner.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return QPoint(0, 0);
  QRect work = screen->availableGeometry();
  if (owner.isEmpty() || !work.intersects(owner)) owner = work;
  QPoint at = owner.center() - QPoint(size.width() / 2, size.height() / 2);
  at.setX(std::max(work.left(), std::min(at.x(), work.left() + work.width() - size.width())));
  at.setY(std::max(work.top(), std::min(at.y(), work.top() + work.height() - size.height())));
  return at;
}

}  // namespace

void PlaceDialog(HWND dialog) {
  auto w = FindWindow(dialog);
  if (!w || !w->widget || !w->widget->isWindow()) return;
  w->widget->move(DialogPosition(w->widget->parentWidget(), w->widget->size()));
}

HWND CreateDialogFromTemplate(HINSTANCE module, const DialogTemplate& tmpl, HWND parent, DLGPROC proc,
                              LPARAM param) {
  RequireGuiThread("CreateDialog");
  SIZE base = DialogBaseUnits(tmpl.font, tmpl.point_size);
  auto px = [&](int x, int y, int cx, int cy) {
    return RECT{MulDiv(x, base.cx, 4), MulDiv(y, base.cy, 8), MulDiv(x + cx, base.cx, 4), MulDiv(y + cy, base.cy, 8)};
  };
  DWORD style = tmpl.style & ~(WS_VISIBLE | WS_DISABLED);
  RECT r = px(tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
  HWND hwnd = CreateWindowExW(tmpl.ex_style, kDialogClass, tmpl.caption, style, 0, 0, r.right - r.left,
                              r.bottom - r.top, parent, nullptr, module, nullptr);
  if (hwnd == nullptr) return nullptr;
  auto w = FindWindow(hwnd);
  QWidget* widget = w->widget;
  w->sends_paint = true;
  widget->setFont(TemplateFont(tmpl.font, tmpl.point_size));
  w->font = TemplateFontHandle(tmpl.font, tmpl.point_size);
  w->extra[DWLP_DLGPROC] = reinterpret_cast<LONG_PTR>(proc);
  w->extra[kBaseX] = base.cx;
  w->extra[kBaseY] = base.cy;
  w->extra[kTemplateId] = tmpl.id;
  if ((style & WS_CHILD) != 0) {
    // A child dialog (a page) stands at its template position in its parent's client area.
    RECT at = px(tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
    MoveWindow(hwnd, at.left, at.top, at.right - at.left, at.bottom - at.top, FALSE);
  } else {
    auto owner = FindWindow(parent);
    if (owner && owner->widget) {
      widget->setParent(owner->widget->window(), widget->windowFlags() | Qt::Dialog);
    }
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if ((tmpl.ex_style & WS_EX_CONTEXTHELP) != 0 || (tmpl.style & DS_CONTEXTHELP) != 0) {
      flags |= Qt::WindowContextHelpButtonHint;
    }
    widget->setWindowFlags(flags);
    widget->setFixedSize(r.right - r.left, r.bottom - r.top);
    widget->move(DialogPosition(widget->parentWidget(), QSize(r.right - r.left, r.bottom - r.top)));
  }

  HWND first_tab = nullptr;
  QWidget* previous_tab = nullptr;
  // Statics with a mnemonic ("&Computer:") waiting for the tab stop that follows them.
  std::vector<QWidget*> mnemonic_labels;
  for (const DialogItem& item : tmpl.items) {
    RECT ir = px(item.x, item.y, item.cx, item.cy);
    DWORD item_style = (item.style | WS_CHILD) & ~WS_VISIBLE;
    HWND child = CreateWindowExW(item.ex_style, item.cls, item.text, item_style, ir.left, ir.top,
                                 ir.right - ir.left, ir.bottom - ir.top, hwnd,
                                 reinterpret_cast<void*>(std::uintptr_t(std::uint16_t(item.id))), module, nullptr);
    if (child == nullptr) {
      DestroyWindow(hwnd);
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    auto c = FindWindow(child);
    c->id = item.id;
    QWidget* cw = c->widget;
    cw->setFont(widget->font());
    // A combo box's template height includes its dropped list; the control itself is as high as its
    // edit field, as on the platform.
    if (auto* combo = qobject_cast<QComboBox*>(cw); combo != nullptr && (item.style & 3) != CBS_SIMPLE) {
      combo->setFixedHeight(combo->sizeHint().height());
    }
    if ((item.style & WS_TABSTOP) != 0) {
      cw->setFocusPolicy(Qt::StrongFocus);
      if (first_tab == nullptr) first_tab = child;
      // A static's mnemonic before it moves the focus here.
      for (QWidget* label : mnemonic_labels) {
        const QString text = label->property(kMnemonicText).toString();
        auto* shortcut = new QShortcut(QKeySequence::mnemonic(text), label);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, cw, [cw] { cw->setFocus(Qt::ShortcutFocusReason); });
      }
      mnemonic_labels.clear();
    } else if (cw->focusPolicy() != Qt::NoFocus) {
      cw->setFocusPolicy(Qt::ClickFocus);
    }
    // Every control that can hold the focus stands in the chain in the template's order, so that Tab
    // from one that is no tab stop (the second radio button of a group) goes on to the next one after it.
    if (cw->focusPolicy() != Qt::NoFocus) {
      if (previous_tab != nullptr) QWidget::setTabOrder(previous_tab, cw->focusProxy() ? cw->focusProxy() : cw);
      previous_tab = cw;
    }
    if (item.cls != nullptr && zhk::EqualNoCase(item.cls, WC_STATIC) &&
        (item.style & SS_TYPEMASK) <= SS_RIGHT && item.text != nullptr && !IS_INTRESOURCE(item.text)) {
      const QString text = QString::fromUtf16(item.text);
      if (auto* label = qobject_cast<QLabel*>(cw); label != nullptr && !QKeySequence::mnemonic(text).isEmpty()) {
        label->setProperty(kMnemonicText, text);
        mnemonic_labels.push_back(label);
      }
    }
    if ((item.style & WS_VISIBLE) != 0) cw->show();
    if ((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && item.cls != nullptr &&
        std::u16string_view(item.cls) == WC_BUTTON) {
      w->extra[kDefId] = item.id;
    }
  }
  if (SendMessageW(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_tab), param) != 0 && IsWindow(hwnd)) {
    w->extra[kFocusAfterInit] = reinterpret_cast<LONG_PTR>(first_tab);
  }
  if (!IsWindow(hwnd)) return nullptr;
  return hwnd;
}

INT_PTR RunModal(HWND hwnd, const ModalInfo& info) {
  auto w = FindWindow(hwnd);
  if (!w) return -1;
  auto* dialog = qobject_cast<QDialog*>(w->widget.data());
  // Where the keyboard was before the dialog came: it goes back there when the dialog ends.
  QPointer<QWidget> had_focus = QApplication::focusWidget();
  QPointer<QWidget> was_active = QApplication::activeWindow();
  if (w->extra[kEnded] == 0 && dialog != nullptr) {
    dialog->setWindowModality(Qt::ApplicationModal);
    ShowAndFocus(hwnd);
    std::function<void(const ModalInfo&)> observer;
    {
      Templates& t = templates();
      std::lock_guard lock(t.mu);
      observer = t.observer;
    }
    if (observer) observer(info);
    if (IsWindow(hwnd) && w->extra[kEnded] == 0) dialog->exec();
  }
  INT_PTR result = IsWindow(hwnd) ? w->extra[kResult] : -1;
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  // The window the dialog stood over is activated again with its focus where it was, as the owner of
  // an ended modal dialog is. Without this a display without a window manager leaves no window
  // active, and every key typed after the dialog went nowhere.
  QWidget* back = had_focus != nullptr ? had_focus->window() : was_active.data();
  if (back != nullptr && back->isVisible()) {
    back->activateWindow();
    QApplication::setActiveWindow(back);
    if (had_focus != nullptr && had_focus->isVisible() && had_focus->isEnabled()) {
      had_focus->setFocus(Qt::ActiveWindowFocusReason);
    }
  }
  return result;
}

ModalInfo DialogModalInfo(HWND hwnd) {
  ModalInfo info{hwnd, false, -1, {}, {}};
  if (auto w = FindWindow(hwnd)) {
    info.template_id = int(w->extra[kTemplateId]);
    info.caption = w->text;
  }
  return info;
}

LRESULT DialogClassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) { return DefDlgProcW(hwnd, message, wparam, lparam); }

void RegisterDialogClass() { RegisterBuiltinClass(WindowClass{kDialogClass, DialogClassProc, MakeDialogWidget}); }

}  // namespace zhk::ui

using namespace zhk::ui;

HWND CreateDialogParamW(HINSTANCE module, int template_id, HWND parent, DLGPROC proc, LPARAM param) {
  RequireGuiThread("CreateDialogParamW");
  const DialogTemplate* tmpl = FindDialogTemplate(module, template_id);
  if (tmpl == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  HWND hwnd = CreateDialogFromTemplate(module, *tmpl, parent, proc, param);
  if (hwnd != nullptr && (tmpl->style & WS_VISIBLE) != 0) {
    auto w = FindWindow(hwnd);
    if ((tmpl->style & WS_CHILD) == 0) {
      ShowAndFocus(hwnd);
    } else {
      ShowWindow(hwnd, SW_SHOW);
    }
  }
  return hwnd;
}

INT_PTR DialogBoxParamW(HINSTANCE module, int template_id, HWND parent, DLGPROC proc, LPARAM param) {
  RequireGuiThread("DialogBoxParamW");
  const DialogTemplate* tmpl = FindDialogTemplate(module, template_id);
  if (tmpl == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  DialogTemplate modal = *tmpl;
  modal.style &= ~(WS_CHILD | WS_VISIBLE);
  HWND hwnd = CreateDialogFromTemplate(module, modal, parent, proc, param);
  if (hwnd == nullptr) return -1;
  return RunModal(hwnd, DialogModalInfo(hwnd));
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  RequireGuiThread("EndDialog");
  auto w = FindWindow(dialog);
  if (!w) return zhk::win32::Fail(ERROR_INVALID_WINDOW_HANDLE);
  w->extra[kResult] = result;
  w->extra[kEnded] = 1;
  if (auto* d = qobject_cast<QDialog*>(w->widget.data())) {
    d->done(int(result));
  } else {
    w->widget->hide();
  }
  return TRUE;
}

bool DialogProcAnswersDirectly(UINT message) {
  switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
      return true;
    default:
      return false;
  }
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = FindWindow(dialog);
  if (!w) return 0;
  auto proc = reinterpret_cast<DLGPROC>(w->extra[DWLP_DLGPROC]);
  if (proc != nullptr) {
    w->extra[DWLP_MSGRESULT] = 0;
    INT_PTR handled = proc(dialog, message, wparam, lparam);
    if (handled != 0) {
      if (DialogProcAnswersDirectly(message)) return handled;
      w = FindWindow(dialog);
      return w ? w->extra[DWLP_MSGRESULT] : 0;
    }
    w = FindWindow(dialog);
    if (!w) return 0;
  }
  switch (message) {
    case WM_INITDIALOG:
      return 0;
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(dialog, IDCANCEL);
      if (cancel == nullptr || IsWindowEnabled(cancel)) {
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), reinterpret_cast<LPARAM>(cancel));
      }
      return 0;
    }
    case DM_GETDEFID: {
      auto it = w->extra.find(kDefId);
      int id = it == w->extra.end() ? 0 : int(it->second);
      return id == 0 ? 0 : LRESULT(MAKELONG(WORD(id), DC_HASDEFID));
    }
    case DM_SETDEFID: {
      auto it = w->extra.find(kDefId);
      if (it != w->extra.end() && it->second != 0) {
        if (HWND old = GetDlgItem(dialog, int(it->second))) SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      }
      w->extra[kDefId] = LONG_PTR(wparam);
      if (HWND button = GetDlgItem(dialog, int(wparam))) SendMessageW(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      return TRUE;
    }
    case WM_GETDLGCODE:
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_SETFONT:
      w->font = reinterpret_cast<void*>(wparam);
      return 0;
    default:
      return DefWindowProcW(dialog, message, wparam, lparam);
  }
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
  auto w = FindWindow(dialog);
  RequireGuiThread("MapDialogRect");
  if (!w || rect == nullptr || w->extra.count(kBaseX) == 0) return zhk::win32::Fail(ERROR_INVALID_WINDOW_HANDLE);
  int bx = int(w->extra[kBaseX]), by = int(w->extra[kBaseY]);
  *rect = RECT{MulDiv(rect->left, bx, 4), MulDiv(rect->top, by, 8), MulDiv(rect->right, bx, 4), MulDiv(rect->bottom, by, 8)};
  return TRUE;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  RequireGuiThread("GetNextDlgTabItem");
  std::vector<HWND> tabs;
  for (HWND child : ChildWindows(dialog)) {
    LONG style = GetWindowLongW(child, GWL_STYLE);
    if ((style & WS_TABSTOP) != 0 && (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0) tabs.push_back(child);
  }
  if (tabs.empty()) return nullptr;
  auto at = std::find(tabs.begin(), tabs.end(), control);
  if (at == tabs.end()) return previous ? tabs.back() : tabs.front();
  if (previous) return at == tabs.begin() ? tabs.back() : *(at - 1);
  return at + 1 == tabs.end() ? tabs.front() : *(at + 1);
}
