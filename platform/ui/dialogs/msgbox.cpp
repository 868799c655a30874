// Message boxes: a dialog of the stand-in's own with an icon, the text and the buttons the type asks
// for; or, without a display, a line on standard error and the default button.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QStyle>

#include <cstdio>

#include "base/strings.h"
#include "ui/win/app.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// Turns a message box type into a list of buttons, sizes a dialog template around the measured
// text and runs it modally. MessageBoxA converts its strings and hands over to MessageBoxW, which
// answers at once with the default button when there is no application. Otherwise it builds the
// template, passes a BoxState through the creation parameter and sets the default id before the
// modal loop starts. BoxProc then fills in the icon, sets the focus and ends the dialog with the
// id of the chosen button.
constexpr int kTextId = 0xFFFF;
constexpr int kIconId = 20;

struct Button {
  int id;
  const char16_t* text;
};

// The order here is both the left-to-right order on screen and the order the default-button index
// counts in. A type value without a case gets a lone OK.
std::vector<Button> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
    default: return {{IDOK, u"OK"}};
  }
}

// The default-button bits give a zero-based index into the buttons. MB_YESNO with MB_DEFBUTTON2 is
// 0x104, so the index is 1 and the result IDNO; MB_OKCANCEL with MB_DEFBUTTON3 gives 2, past its
// two buttons, and falls back to the first, IDOK.
int DefaultButton(UINT type) {
  std::vector<Button> buttons = ButtonsOf(type);
  std::size_t index = (type & MB_DEFMASK) >> 8;
  return buttons[index < buttons.size() ? index : 0].id;
}

// Lives on the stack of MessageBoxW and is reached through DWLP_USER, so it must outlast the modal
// loop.
struct BoxState {
  UINT type;
};

INT_PTR BoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* state = reinterpret_cast<BoxState*>(lparam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    // SP_CustomBase stands for no icon; an icon value outside the four cases leaves the label
    // empty.
    QStyle::StandardPixmap pixmap = QStyle::SP_CustomBase;
    switch (state->type & MB_ICONMASK) {
      case MB_ICONHAND: pixmap = QStyle::SP_MessageBoxCritical; break;
      case MB_ICONQUESTION: pixmap = QStyle::SP_MessageBoxQuestion; break;
      case MB_ICONEXCLAMATION: pixmap = QStyle::SP_MessageBoxWarning; break;
      case MB_ICONASTERISK: pixmap = QStyle::SP_MessageBoxInformation; break;
      default: break;
    }
    if (auto icon = FindWindow(GetDlgItem(hwnd, kIconId)); icon && pixmap != QStyle::SP_CustomBase) {
      if (auto* label = qobject_cast<QLabel*>(icon->widget.data())) {
        label->setPixmap(QApplication::style()->standardIcon(pixmap).pixmap(32, 32));
      }
    }
    SetFocus(GetDlgItem(hwnd, DefaultButton(state->type)));
    // FALSE tells the dialog manager that the focus is already set, so it does not move it to the
    // first control.
    return FALSE;
  }
  if (message == WM_COMMAND) {
    auto* state = reinterpret_cast<BoxState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    int id = LOWORD(wparam);
    if (id == IDCANCEL && GetDlgItem(hwnd, IDCANCEL) == nullptr) {
      // Escape ends a box without Cancel only when OK is its one button.
      if ((state->type & MB_TYPEMASK) != MB_OK) return TRUE;
      id = IDOK;
    }
    // A command whose id matches no control is swallowed and the box stays open.
    if (GetDlgItem(hwnd, id) != nullptr) EndDialog(hwnd, id);
    return TRUE;
  }
  return FALSE;
}

}  // namespace
}  // namespace zhk::ui

using namespace zhk::ui;

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::u16string body = text == nullptr ? u"" : text;
  std::u16string title = caption == nullptr ? u"Error" : caption;
  if (Application() == nullptr) {
    std::fprintf(stderr, "%s: %s\n", zhk::ToUtf8(title).c_str(), zhk::ToUtf8(body).c_str());
    std::fflush(stderr);
    return DefaultButton(type);
  }
  // Checked after the branch without a display, which therefore runs without this check.
  RequireGuiThread("MessageBoxW");
  // Lay the box out in dialog units of its font: icon, text, then the buttons centred below.
  SIZE base = DialogBaseUnits(u"MS Shell Dlg", 8);
  QFont font("MS Shell Dlg");
  // 8 points at 96 dots per inch are 10.67 pixels, rounded to 11, so the text is measured at about
  // the size the template's font will have.
  font.setPixelSize(11);
  QFontMetrics fm(font);
  QRect text_px = fm.boundingRect(QRect(0, 0, 400, 2000), Qt::TextWordWrap, QString::fromStdU16String(body));
  // Both conversions round up so the control is not smaller than its text: with a base width of 6,
  // 100 pixels become 405 / 6 = 67 units, which cover 100.5 pixels.
  auto du_x = [&](int px) { return short((px * 4 + base.cx - 1) / base.cx); };
  auto du_y = [&](int px) { return short((px * 8 + base.cy - 1) / base.cy); };
  bool has_icon = (type & MB_ICONMASK) != 0;
  // The icon spans units 10 to 31, so text at 42 leaves a gap of 11.
  short text_x = has_icon ? 42 : 10;
  short text_w = std::max<short>(du_x(text_px.width()) + 2, 60);
  // With an icon the text is at least as tall as the icon's 20 units, which keeps the buttons
  // below both.
  short text_h = std::max<short>(du_y(text_px.height()), has_icon ? 20 : 8);
  std::vector<Button> buttons = ButtonsOf(type);
  // Three buttons take 3 * 50 + 2 * 4 = 158 units, so the box is at least 178 wide and the first
  // button starts at 10.
  short buttons_w = short(buttons.size() * 50 + (buttons.size() - 1) * 4);
  short width = std::max<short>(short(text_x + text_w + 10), short(buttons_w + 20));
  short buttons_y = short(10 + text_h + 10);
  // The template only borrows the characters of title and body, so both strings must stay alive
  // and unchanged while it is in use.
  DialogTemplate tmpl{-1, title.c_str(), u"MS Shell Dlg", 8,
                      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, width, short(buttons_y + 14 + 8), {}};
  if (has_icon) tmpl.items.push_back(DialogItem{kIconId, WC_STATIC, nullptr, SS_ICON | WS_VISIBLE, 10, 10, 21, 20});
  tmpl.items.push_back(DialogItem{kTextId, WC_STATIC, body.c_str(), SS_LEFT | WS_VISIBLE, text_x, 10, text_w, text_h});
  short x = short((width - buttons_w) / 2);
  int def = DefaultButton(type);
  for (const Button& b : buttons) {
    DWORD style = WS_VISIBLE | WS_TABSTOP | (b.id == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    tmpl.items.push_back(DialogItem{b.id, WC_BUTTON, b.text, style, x, buttons_y, 50, 14});
    x = short(x + 54);
  }
  BoxState state{type};
  HWND hwnd = CreateDialogFromTemplate(nullptr, tmpl, (type & MB_SYSTEMMODAL) != 0 ? nullptr : owner, BoxProc,
                                       reinterpret_cast<LPARAM>(&state));
  // Zero is not the id of a button, so callers can tell this failure from an answer.
  if (hwnd == nullptr) return 0;
  // Without this Enter could fall back to IDOK, which a Yes/No box does not have.
  SendMessageW(hwnd, DM_SETDEFID, WPARAM(def), 0);
  if ((type & MB_SYSTEMMODAL) != 0) {
    auto w = FindWindow(hwnd);
    w->widget->setWindowFlags(w->widget->windowFlags() | Qt::WindowStaysOnTopHint);
  }
  if ((type & MB_ICONMASK) != 0) MessageBeep(type & MB_ICONMASK);
  return int(RunModal(hwnd, ModalInfo{hwnd, true, -1, title, body}));
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  std::u16string t = text == nullptr ? u"" : zhk::FromAnsi(text);
  std::u16string c = caption == nullptr ? u"Error" : zhk::FromAnsi(caption);
  // A null caption is passed on as null, so MessageBoxW supplies the default title.
  return MessageBoxW(owner, t.c_str(), caption == nullptr ? nullptr : c.c_str(), type);
}
