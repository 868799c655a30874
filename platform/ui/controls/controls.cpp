// The standard controls over Qt widgets: Button, Edit, Static, ComboBox (the list box is listbox.cpp).
#include "ui/controls/controls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <atomic>
#include <limits>

#include "base/strings.h"
#include "ui/win/app.h"
#include "ui/dialogs/dialogs.h"
#include "ui/win/window_table.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls_internal.h"
#include "ui/gdi/gdi_internal.h"

namespace zhk::ui {
namespace {

// Presents the Win32 button, edit, static and combo box classes on top of Qt widgets. For each
// class a Make function builds the widget from the style bits and a Proc function turns window
// messages into calls on it; RegisterControlClasses ties the pairs to their class names. Input
// messages that a Proc does not handle itself reach the widget through ControlDefault, and Qt
// signals come back through lambdas that look up the window and send WM_COMMAND to its parent by
// way of NotifyParent. Text, check state and selection live mainly in the widget, while style,
// font, edit limit and icon live in the Window record. Beeps are counted in this one shared
// counter.
std::atomic<int> g_beeps{0};

// Callers keep the shared pointer for the whole message, so the record stays valid even if a
// parent's handler destroys the window in the middle of it. An unknown handle gives null, which
// the procedures answer with 0.
std::shared_ptr<Window> W(HWND hwnd) { return FindWindow(hwnd); }

void Notify(HWND hwnd, WORD code) { NotifyParent(hwnd, code); }

// A null pointer becomes an empty string; any other must end in a zero unit, since no length is
// passed.
QString Q(LPCWSTR s) { return s == nullptr ? QString() : QString::fromUtf16(s); }

// WM_GETTEXT into the caller's buffer of `room` characters.
LRESULT CopyText(const QString& text, WPARAM room, LPARAM buffer) {
  // The room counts the terminating zero, so one unit less of text fits: "hello" with room 4 is
  // written as "hel" plus the zero, and the answer is 3. With no buffer or no room nothing is
  // written.
  auto* out = reinterpret_cast<LPWSTR>(buffer);
  if (out == nullptr || room == 0) return 0;
  std::u16string s = text.toStdU16String();
  std::size_t n = std::min<std::size_t>(s.size(), room - 1);
  std::copy_n(s.data(), n, out);
  out[n] = 0;
  return LRESULT(n);
}

// Check boxes and radio buttons take a click anywhere in their rectangle, as the platform's do; with
// BS_MULTILINE their text wraps to the control's width beside the box.
template <class Base, QStyle::ControlElement kElement, QStyle::SubElement kContents>
class BoxButton : public Base {
 public:
  using Base::Base;
  // MakeButton sets this from BS_MULTILINE; while it is false, Qt's own painting is used
  // unchanged.
  bool wrap = false;

 protected:
  bool hitButton(const QPoint& pos) const override { return this->rect().contains(pos); }
  void paintEvent(QPaintEvent* event) override {
    if (!wrap) return Base::paintEvent(event);
    QStylePainter painter(this);
    QStyleOptionButton option;
    this->initStyleOption(&option);
    const QString text = option.text;
    // The text is taken out of the option before the style draws, so that the style paints just
    // the box and the wrapped text below is not drawn over a single-line copy.
    option.text.clear();
    painter.drawControl(kElement, option);
    const QRect contents = this->style()->subElementRect(kContents, &option, this);
    // Only the left edge of the style's contents rectangle is used; the text may take the full
    // height and run to the right edge of the control.
    const QRect room(contents.left(), 0, this->width() - contents.left(), this->height());
    painter.setPen(this->palette().color(this->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic, text);
  }
};
using CheckBox = BoxButton<QCheckBox, QStyle::CE_CheckBox, QStyle::SE_CheckBoxContents>;
using RadioButton = BoxButton<QRadioButton, QStyle::CE_RadioButton, QStyle::SE_RadioButtonContents>;

// --- Button -----------------------------------------------------------------------------------------

DWORD ButtonType(const Window& w) { return w.style & BS_TYPEMASK; }

// The class is tested as well as the type because siblings can be of any class, and the same low
// style bits mean something else there.
bool IsAutoRadio(const Window& w) { return w.class_name == WC_BUTTON && ButtonType(w) == BS_AUTORADIOBUTTON; }

// The siblings of `hwnd` in its group: from the WS_GROUP control at or before it to the next WS_GROUP.
std::vector<HWND> GroupOf(HWND hwnd) {
  auto w = W(hwnd);
  if (!w) return {};
  std::vector<HWND> siblings = ChildWindows(w->parent);
  auto at = std::find(siblings.begin(), siblings.end(), hwnd);
  if (at == siblings.end()) return {hwnd};
  // Walks back to the nearest WS_GROUP control, the start included, then forward from the one
  // after it. For children A (WS_GROUP), B, C (WS_GROUP), D, asking for B gives A and B, and
  // asking for C gives C and D. Without a WS_GROUP before it the group starts at the first child.
  auto first = at;
  while (first != siblings.begin() && (GetWindowLongW(*first, GWL_STYLE) & WS_GROUP) == 0) --first;
  auto last = at + 1;
  while (last != siblings.end() && (GetWindowLongW(*last, GWL_STYLE) & WS_GROUP) == 0) ++last;
  return std::vector<HWND>(first, last);
}

// An arrow key on a radio button: the focus goes to the next (or previous) radio button of its group
// that can take it, round from the last to the first, and an automatic one is checked, as the dialog
// manager does. Only the first button of a group need be a tab stop: the others are reached so.
void MoveInRadioGroup(HWND hwnd, bool forward) {
  std::vector<HWND> radios;
  for (HWND other : GroupOf(hwnd)) {
    auto o = W(other);
    const DWORD type = o ? ButtonType(*o) : 0;
    // The button that got the key is kept even when hidden or disabled, so that its place in the
    // list can be found; the others must be visible and enabled to be a target.
    if (o && o->class_name == WC_BUTTON && (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) &&
        (other == hwnd || (IsWindowVisible(other) && IsWindowEnabled(other)))) {
      radios.push_back(other);
    }
  }
  auto at = std::find(radios.begin(), radios.end(), hwnd);
  if (radios.size() < 2 || at == radios.end()) return;
  const std::size_t i = std::size_t(at - radios.begin());
  // Going back adds size - 1 instead of subtracting 1, which keeps the unsigned index from going
  // below zero. With three buttons, back from 0 gives (0 + 2) % 3 = 2, and forward from 2 gives 3
  // % 3 = 0.
  HWND next = radios[(i + (forward ? 1 : radios.size() - 1)) % radios.size()];
  SetFocus(next);
  // Looked up after SetFocus, because focus handlers may have destroyed the window. The click runs
  // the whole ButtonClicked path, so the rest of the group is unchecked and the parent gets
  // BN_CLICKED; a plain BS_RADIOBUTTON just gets the focus.
  auto n = W(next);
  if (n && IsAutoRadio(*n) && SendMessageW(next, BM_GETCHECK, 0, 0) != BST_CHECKED) SendMessageW(next, BM_CLICK, 0, 0);
}

void SetButtonCheck(QAbstractButton* b, WPARAM state) {
  // Signals are held back for the time of the call, so a state set by the program is not announced
  // as a change. On a button that is not tristate, BST_INDETERMINATE ends as unchecked.
  QSignalBlocker block(b);
  if (auto* check = qobject_cast<QCheckBox*>(b); check != nullptr && check->isTristate()) {
    check->setCheckState(state == BST_CHECKED ? Qt::Checked : state == BST_INDETERMINATE ? Qt::PartiallyChecked : Qt::Unchecked);
  } else {
    b->setChecked(state == BST_CHECKED);
  }
}

WPARAM ButtonCheck(QAbstractButton* b) {
  // The partial state has to be tested first, since isChecked() has just two answers and cannot
  // express it.
  if (auto* check = qobject_cast<QCheckBox*>(b); check != nullptr && check->checkState() == Qt::PartiallyChecked) {
    return BST_INDETERMINATE;
  }
  return b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

// Runs after Qt has toggled the button, with `before` holding the state from the moment it was
// pressed. It puts the state right for the button's type and then tells the parent.
void ButtonClicked(HWND hwnd, WPARAM before) {
  auto w = W(hwnd);
  if (!w) return;
  auto* b = qobject_cast<QAbstractButton*>(w->widget.data());
  switch (ButtonType(*w)) {
    case BS_AUTOCHECKBOX:
    case BS_AUTO3STATE:
      break;  // Qt changed the state already
    case BS_AUTORADIOBUTTON:
      // With Qt's exclusivity turned off, a click on a radio button that is already checked
      // toggles it off, so it is checked again here before the rest of its group is cleared.
      SetButtonCheck(b, BST_CHECKED);
      for (HWND other : GroupOf(hwnd)) {
        auto o = W(other);
        if (other != hwnd && o && IsAutoRadio(*o)) SendMessageW(other, BM_SETCHECK, BST_UNCHECKED, 0);
      }
      break;
    case BS_CHECKBOX:
    case BS_3STATE:
    case BS_RADIOBUTTON:
      // An unchecked BS_CHECKBOX that Qt has just checked goes back to unchecked, so the parent's
      // BN_CLICKED handler reads the old state with BM_GETCHECK and decides on the new one.
      SetButtonCheck(b, before);  // the program sets the state of a plain check box or radio button
      break;
    default:
      break;
  }
  // Sent last: the handler sees the final states of the whole group, and nothing here touches the
  // window afterwards if the handler destroys it.
  Notify(hwnd, BN_CLICKED);
}

QWidget* MakeButton(QWidget* parent, DWORD style) {
  QAbstractButton* b = nullptr;
  switch (style & BS_TYPEMASK) {
    case BS_GROUPBOX: {
      auto* g = new QGroupBox(parent);
      g->setFocusPolicy(Qt::NoFocus);
      // A group box returns early because QGroupBox is no QAbstractButton and has no press or
      // click to connect.
      return g;
    }
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE: {
      auto* c = new CheckBox(parent);
      c->wrap = (style & BS_MULTILINE) != 0;
      c->setTristate((style & BS_TYPEMASK) == BS_3STATE || (style & BS_TYPEMASK) == BS_AUTO3STATE);
      b = c;
      break;
    }
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: {
      auto* r = new RadioButton(parent);
      r->wrap = (style & BS_MULTILINE) != 0;
      // Qt would otherwise make all radio buttons of one parent exclusive, ignoring WS_GROUP, and
      // would refuse to uncheck the checked one when BM_SETCHECK asks for it.
      r->setAutoExclusive(false);
      b = r;
      break;
    }
    default: {
      auto* p = new QPushButton(parent);
      // An auto-default button becomes a QDialog's default as soon as it has the focus. With that
      // off, the style bits and BM_SETSTYLE decide which button is the default.
      p->setAutoDefault(false);
      p->setDefault((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
      b = p;
      break;
    }
  }
  // The state before Qt's own toggle, so that BN_CLICKED's handling can tell what the click changed.
  auto before = std::make_shared<WPARAM>(BST_UNCHECKED);
  // Qt emits pressed before it toggles and clicked after it, for mouse, keyboard and click()
  // alike, so this captures the earlier state. Both lambdas share the value, and it lives as long
  // as the connections do.
  QObject::connect(b, &QAbstractButton::pressed, b, [b, before] { *before = ButtonCheck(b); });
  QObject::connect(b, &QAbstractButton::clicked, b, [b, before] {
    if (auto w = WindowOfWidget(b); w && w->widget == b) ButtonClicked(w->hwnd, *before);
  });
  return b;
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = W(hwnd);
  if (!w) return 0;
  QWidget* widget = w->widget;
  // Null for a group box, which is why text messages try QGroupBox separately and check messages
  // answer 0. Push buttons are not checkable, so they answer 0 to BM_GETCHECK too.
  auto* button = qobject_cast<QAbstractButton*>(widget);
  switch (message) {
    case WM_SETTEXT:
      if (auto* g = qobject_cast<QGroupBox*>(widget)) g->setTitle(Q(reinterpret_cast<LPCWSTR>(lparam)));
      if (button != nullptr) button->setText(Q(reinterpret_cast<LPCWSTR>(lparam)));
      return TRUE;
    case WM_GETTEXT:
      if (auto* g = qobject_cast<QGroupBox*>(widget)) return CopyText(g->title(), wparam, lparam);
      return button != nullptr ? CopyText(button->text(), wparam, lparam) : 0;
    case WM_GETTEXTLENGTH:
      if (auto* g = qobject_cast<QGroupBox*>(widget)) return g->title().size();
      return button != nullptr ? button->text().size() : 0;
    case BM_GETCHECK:
      return button != nullptr && button->isCheckable() ? LRESULT(ButtonCheck(button)) : 0;
    case BM_SETCHECK:
      if (button != nullptr && button->isCheckable()) SetButtonCheck(button, wparam);
      return 0;
    case BM_GETSTATE:
      // The check state is in the low bits, 0x4 marks a button held down and 0x8 one with the
      // focus: a checked button with the focus answers 1 | 8 = 9.
      return button == nullptr ? 0 : LRESULT(ButtonCheck(button) | (button->isDown() ? 0x4 : 0) | (button->hasFocus() ? 0x8 : 0));
    case BM_SETSTATE:
      if (button != nullptr) button->setDown(wparam != 0);
      return 0;
    case BM_SETSTYLE:
      // Replaces the low word, which holds the button's own style, and leaves the window style
      // bits in the high word as they were. The existing widget is kept; a push button has its
      // default mark updated.
      w->style = (w->style & ~0xFFFFu) | (DWORD(wparam) & 0xFFFF);
      if (auto* p = qobject_cast<QPushButton*>(widget)) p->setDefault((wparam & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
      return 0;
    case BM_CLICK:
      // click() emits pressed and clicked like a real click, so BN_CLICKED and the radio group
      // handling follow from it. A disabled button ignores the message.
      if (button != nullptr && button->isEnabled()) button->click();
      return 0;
    case WM_KEYDOWN:
      if ((ButtonType(*w) == BS_RADIOBUTTON || ButtonType(*w) == BS_AUTORADIOBUTTON) &&
          (wparam == VK_UP || wparam == VK_DOWN || wparam == VK_LEFT || wparam == VK_RIGHT)) {
        MoveInRadioGroup(hwnd, wparam == VK_DOWN || wparam == VK_RIGHT);
        return 0;
      }
      return ControlDefault(hwnd, message, wparam, lparam);
    case WM_GETDLGCODE: {
      DWORD type = ButtonType(*w);
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    }
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

// --- Edit -------------------------------------------------------------------------------------------

// A multi-line edit's program text breaks lines with CR LF, its document with a line feed (a lone
// line feed from the program is taken as a break too).
QString FromProgramLines(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
// selectedText() separates lines with U+2029 while toPlainText() uses a line feed, so both are
// brought to a line feed first. A two-line text of one letter each thus counts 4 characters for
// the program, not 3.
QString ToProgramLines(QString text) {
  return text.replace(QChar(0x2029), QChar(u'\n')).replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
}

// The edit's widget is a QLineEdit, or a QPlainTextEdit for ES_MULTILINE.
struct EditParts {
  // At most one of the two is set. With both null, Text() is empty, the selection length is 0 and
  // the setters do nothing.
  QLineEdit* line = nullptr;
  QPlainTextEdit* multi = nullptr;
  QString Text() const {
    return line != nullptr ? line->text() : multi != nullptr ? ToProgramLines(multi->toPlainText()) : QString();
  }
  // Counted in the program's form, a line break being two characters, so that it can be subtracted
  // from Text().size() when the limit is checked.
  int SelectedLength() const {
    if (line != nullptr) return int(line->selectedText().size());
    return multi != nullptr ? int(ToProgramLines(multi->textCursor().selectedText()).size()) : 0;
  }
  void SetText(const QString& t) const {
    if (line != nullptr) line->setText(t);
    if (multi != nullptr) multi->setPlainText(FromProgramLines(t));
  }
  // The path for the user's paste, so it respects read-only. EM_REPLACESEL goes to the widget
  // directly and is held back neither by read-only nor by the text limit.
  void Insert(const QString& t) const {
    if (line != nullptr && !line->isReadOnly()) line->insert(t);
    if (multi != nullptr && !multi->isReadOnly()) multi->insertPlainText(FromProgramLines(t));
  }
};

EditParts Parts(QWidget* w) { return EditParts{qobject_cast<QLineEdit*>(w), qobject_cast<QPlainTextEdit*>(w)}; }

constexpr int kDefaultEditLimit = 30000;
constexpr LONG_PTR kEditLimitSlot = -100;

// The edit's text limit stops the user's typing and pasting only: the text the program sets is never
// cut, so the widget itself has no limit.
int EditLimit(Window& w) {
  // The slot does not exist until the first EM_LIMITTEXT; until then the default limit applies.
  auto it = w.extra.find(kEditLimitSlot);
  return it != w.extra.end() ? int(it->second) : kDefaultEditLimit;
}

void ApplyAlignment(QLineEdit* line, DWORD style) {
  Qt::Alignment a = Qt::AlignLeft;
  if ((style & 3) == ES_CENTER) a = Qt::AlignHCenter;
  if ((style & 3) == ES_RIGHT) a = Qt::AlignRight;
  line->setAlignment(a | Qt::AlignVCenter);
}

void ApplyReadOnly(QWidget* widget, bool read_only) {
  EditParts p = Parts(widget);
  if (p.line != nullptr) p.line->setReadOnly(read_only);
  if (p.multi != nullptr) p.multi->setReadOnly(read_only);
  // A read-only edit shows the dialog's face colour, as the platform's does.
  QPalette pal = widget->palette();
  // Both colours come from the application's palette rather than the widget's current one, so
  // turning read-only off brings the normal background back.
  pal.setColor(QPalette::Base, read_only ? QApplication::palette().color(QPalette::Button)
                                         : QApplication::palette().color(QPalette::Base));
  widget->setPalette(pal);
}

QWidget* MakeEdit(QWidget* parent, DWORD style) {
  QWidget* widget;
  if ((style & ES_MULTILINE) != 0) {
    auto* m = new QPlainTextEdit(parent);
    m->setTabChangesFocus(true);
    // The document reports some edits in two steps; one change of the text is one EN_CHANGE.
    auto last = std::make_shared<QString>();
    QObject::connect(m, &QPlainTextEdit::textChanged, m, [m, last] {
      QString now = m->toPlainText();
      // Setting an equal text is silent here; EditProc sends EN_CHANGE for that case itself, so
      // the parent hears of it once.
      if (now == *last) return;
      *last = now;
      if (auto w = WindowOfWidget(m); w && w->widget == m) Notify(w->hwnd, EN_CHANGE);
    });
    widget = m;
  } else {
    auto* l = new QLineEdit(parent);
    l->setFrame(true);
    // QLineEdit's default maximum of 32767 would cut longer text set by the program. The user's
    // limit is enforced in WM_CHAR and WM_PASTE instead.
    l->setMaxLength(std::numeric_limits<int>::max());
    if ((style & ES_PASSWORD) != 0) l->setEchoMode(QLineEdit::Password);
    ApplyAlignment(l, style);
    QObject::connect(l, &QLineEdit::textChanged, l, [l] {
      if (auto w = WindowOfWidget(l); w && w->widget == l) Notify(w->hwnd, EN_CHANGE);
    });
    widget = l;
  }
  ApplyReadOnly(widget, (style & ES_READONLY) != 0);
  return widget;
}

// A typed character as the edit's style lets it in; 0 refuses it (with a beep).
char16_t FilterChar(const Window& w, char16_t c) {
  // Control characters such as Backspace (8) pass before any style is looked at; otherwise
  // ES_NUMBER would block editing keys. With ES_NUMBER '7' passes and 'a' gives 0.
  if (c < 0x20) return c;
  if ((w.style & ES_NUMBER) != 0 && (c < u'0' || c > u'9')) return 0;
  if ((w.style & ES_UPPERCASE) != 0) return QChar(c).toUpper().unicode();
  if ((w.style & ES_LOWERCASE) != 0) return QChar(c).toLower().unicode();
  return c;
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = W(hwnd);
  if (!w) return 0;
  EditParts p = Parts(w->widget);
  switch (message) {
    case WM_SETTEXT: {
      QString text = Q(reinterpret_cast<LPCWSTR>(lparam));
      // The multi-line text is taken to document form and back first, so a lone line feed compares
      // equal to the CR LF that Text() returns for it.
      bool same = p.multi != nullptr ? p.Text() == ToProgramLines(FromProgramLines(text)) : p.Text() == text;
      // QLineEdit does not emit textChanged for an equal text, and MakeEdit's handler drops one
      // for a multi-line edit, so this case needs its own notice. Sending it before SetText makes
      // no difference to a parent that reads the text, as the two are the same.
      if (same) Notify(hwnd, EN_CHANGE);  // the platform reports every setting
      p.SetText(text);
      return TRUE;
    }
    case WM_GETTEXT:
      return CopyText(p.Text(), wparam, lparam);
    case WM_GETTEXTLENGTH:
      return p.Text().size();
    case WM_CHAR: {
      // Sent as a message rather than typed into the widget, so that a keyboard paste meets the
      // same limit as any other WM_PASTE.
      if (wparam == 0x16) return SendMessageW(hwnd, WM_PASTE, 0, 0);  // Ctrl+V
      // Characters below 0x20 are let through to the widget; the beep is for text that would have
      // been inserted.
      if (p.line != nullptr && p.line->isReadOnly() && wparam >= 0x20) {
        CountBeep();
        return 0;
      }
      char16_t c = FilterChar(*w, char16_t(wparam));
      if (c == 0) {
        CountBeep();
        return 0;
      }
      // A character outside the basic plane comes as two units, its high surrogate first: it goes in
      // whole when the limit leaves room for both, else neither does (the refused high one told).
      const qsizetype room = EditLimit(*w) - (p.Text().size() - p.SelectedLength());
      const qsizetype needed = QChar::isSurrogate(c) ? 2 : 1;
      if (c >= 0x20 && room < needed) {
        if (QChar::isLowSurrogate(c)) return 0;
        CountBeep();
        Notify(hwnd, EN_MAXTEXT);
        return 0;
      }
      return ControlDefault(hwnd, WM_CHAR, c, lparam);
    }
    case WM_PASTE: {
      QString clip = QApplication::clipboard()->text();
      // With limit 10, 8 characters present and 2 of them selected, 10 - 8 + 2 = 4 units of the
      // clipboard fit. A text already over the limit would give a negative number, which max turns
      // into 0.
      clip.truncate(std::max(0, EditLimit(*w) - int(p.Text().size()) + p.SelectedLength()));
      // Cut between characters, never between the two halves of one.
      if (!clip.isEmpty() && clip.back().isHighSurrogate()) clip.chop(1);
      // An empty clipboard and a full edit end the same way, with a beep and the selection left
      // alone.
      if (clip.isEmpty()) {
        CountBeep();
        return 0;
      }
      p.Insert(clip);
      return 0;
    }
    case WM_SETFOCUS:
      Notify(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      Notify(hwnd, EN_KILLFOCUS);
      return 0;
    case EM_LIMITTEXT: {
      // 0 asks for the largest limit, not for an empty edit, and larger values are capped so that
      // the number fits an int.
      int limit = wparam == 0 || wparam > 0x7FFFFFFE ? 0x7FFFFFFE : int(wparam);
      w->extra[kEditLimitSlot] = limit;
      return 0;
    }
    case EM_GETLIMITTEXT:
      return EditLimit(*w);
    case EM_SETSEL: {
      if (p.line == nullptr) return 0;
      // Narrowing to LONG first recovers negative values such as -1 from the wider message
      // parameters.
      int start = int(LONG(wparam)), end = int(LONG(lparam));
      int n = p.line->text().size();
      if (start == -1) {
        p.line->deselect();
        return 0;
      }
      // A negative end means the end of the text: for "hello", 0 and -1 become setSelection(0, 5).
      // An end past the text is cut to its length in the same way.
      if (end < 0 || end > n) end = n;
      start = std::clamp(start, 0, n);
      if (start == end) {
        p.line->deselect();
        p.line->setCursorPosition(start);
      } else if (start < end) {
        p.line->setSelection(start, end - start);
      } else {
        // Here the start lies after the end and the length is negative: 4 and 2 give
        // setSelection(4, -2), which selects characters 2 and 3 and leaves the caret at 2.
        p.line->setSelection(start, end - start);
      }
      return 0;
    }
    case EM_GETSEL: {
      if (p.line == nullptr) return 0;
      // Without a selection selectionStart() is -1, so the caret serves as both start and end.
      int start = p.line->hasSelectedText() ? p.line->selectionStart() : p.line->cursorPosition();
      int end = start + int(p.line->selectedText().size());
      if (wparam != 0) *reinterpret_cast<DWORD*>(wparam) = DWORD(start);
      if (lparam != 0) *reinterpret_cast<DWORD*>(lparam) = DWORD(end);
      // The answer has 16 bits for each position, the start in the low word: 2 and 5 give
      // 0x00050002. Positions beyond 65535 come whole just through the two optional pointers.
      return LRESULT(MAKELONG(WORD(start), WORD(end)));
    }
    case EM_REPLACESEL: {
      QString text = Q(reinterpret_cast<LPCWSTR>(lparam));
      if (p.line != nullptr) p.line->insert(text);
      if (p.multi != nullptr) p.multi->insertPlainText(FromProgramLines(text));
      return 0;
    }
    case EM_SETREADONLY:
      if (wparam != 0) {
        // The style bit and the widget's flag are changed together: the record describes the
        // control, while WM_CHAR and Insert ask the widget.
        w->style |= ES_READONLY;
      } else {
        w->style &= ~ES_READONLY;
      }
      ApplyReadOnly(w->widget, wparam != 0);
      return TRUE;
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      // All keys are claimed just when the dialog asks about Return, so Tab and Escape keep their
      // dialog meaning in an ES_WANTRETURN edit.
      if ((w->style & ES_MULTILINE) != 0 && (w->style & ES_WANTRETURN) != 0 && wparam == VK_RETURN) {
        code |= DLGC_WANTALLKEYS;
      }
      return code;
    }
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

// --- Static -----------------------------------------------------------------------------------------

// A static asks its parent for its colours before it paints (WM_CTLCOLORSTATIC).
class StaticLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override {
    auto w = WindowOfWidget(this);
    // The parent is not asked while the label is being created or destroyed; QLabel then paints
    // with the palette it has.
    if (w && w->widget == this && w->parent != nullptr && !w->creating && !w->destroying) {
      // The scratch DC carries the colours to the parent and back: it starts with the system
      // defaults, the parent may change them, and the text colour is read before the DC is
      // deleted.
      HDC dc = gdi::NewScratchDC();
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      auto brush = reinterpret_cast<HBRUSH>(
          SendMessageW(w->parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w->hwnd)));
      QColor text = gdi::Colour(GetTextColor(dc));
      DeleteDC(dc);
      QColor back;
      bool filled = gdi::BrushColour(brush, &back);
      QPalette pal = palette();
      pal.setColor(QPalette::WindowText, text);
      if (pal != palette()) setPalette(pal);  // an equal palette changes nothing, so no repaint loop
      // The background is filled first so that the text lands on top. The painter's scope must
      // close before QLabel::paintEvent opens its own, since a widget takes one active painter at
      // a time.
      if (filled) {
        QPainter p(this);
        p.fillRect(rect(), back);
      }
    }
    QLabel::paintEvent(event);
  }
};

QWidget* MakeStatic(QWidget* parent, DWORD style) {
  auto* label = new StaticLabel(parent);
  label->setFocusPolicy(Qt::NoFocus);
  DWORD type = style & SS_TYPEMASK;
  Qt::Alignment a = Qt::AlignLeft | Qt::AlignTop;
  if (type == SS_CENTER) a = Qt::AlignHCenter | Qt::AlignTop;
  if (type == SS_RIGHT) a = Qt::AlignRight | Qt::AlignTop;
  // Keeps the horizontal half and replaces the top alignment: SS_CENTER with SS_CENTERIMAGE is
  // centred both ways.
  if ((style & SS_CENTERIMAGE) != 0) a = (a & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
  label->setAlignment(a);
  label->setWordWrap(type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT);
  // QLabel would otherwise guess the format and render text that looks like HTML as rich text.
  label->setTextFormat(Qt::PlainText);
  if (type == SS_BLACKFRAME || type == SS_GRAYFRAME || type == SS_WHITEFRAME || type == SS_ETCHEDFRAME) {
    label->setFrameStyle(QFrame::Box | (type == SS_ETCHEDFRAME ? QFrame::Sunken : QFrame::Plain));
  }
  if (type == SS_ETCHEDHORZ) label->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  // Comes after the frame types on purpose of order: each setFrameStyle replaces the one before,
  // so SS_SUNKEN wins over a frame type.
  if ((style & SS_SUNKEN) != 0) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return label;
}

void ShowIcon(Window& w, HICON icon) {
  auto* label = qobject_cast<QLabel*>(w.widget.data());
  // Stored even if there is no label or the icon has no image, because STM_GETICON and STM_SETICON
  // answer from this slot, not from the widget.
  w.extra[-102] = reinterpret_cast<LONG_PTR>(icon);
  if (label == nullptr) return;
  QImage image = gdi::IconImage(icon);
  if (image.isNull()) {
    label->clear();
  } else {
    label->setPixmap(QPixmap::fromImage(image));
  }
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = W(hwnd);
  if (!w) return 0;
  auto* label = qobject_cast<QLabel*>(w->widget.data());
  bool icon = (w->style & SS_TYPEMASK) == SS_ICON;
  switch (message) {
    case WM_SETTEXT: {
      auto raw = reinterpret_cast<LPCWSTR>(lparam);
      w->text = raw == nullptr ? u"" : raw;
      if (icon) {
        // An icon static's text names an icon of the module that made it ("#252", or an id).
        if (raw != nullptr && (raw[0] == u'#' || IS_INTRESOURCE(raw))) {
          if (HICON h = LoadIconW(w->instance, raw)) ShowIcon(*w, h);
        }
        return TRUE;
      }
      // The platform's '&' marks a mnemonic; a static shows the text without it.
      if (label != nullptr) label->setText(gdi::WithoutPrefix(Q(raw)));
      return TRUE;
    }
    case STM_SETICON: {
      auto previous = reinterpret_cast<HICON>(w->extra[-102]);
      ShowIcon(*w, reinterpret_cast<HICON>(wparam));
      return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETICON:
      // Tests for the slot instead of indexing it, so that asking does not create an entry.
      return w->extra.count(-102) != 0 ? w->extra[-102] : 0;
    case WM_LBUTTONUP:
      if ((w->style & SS_NOTIFY) != 0) Notify(hwnd, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if ((w->style & SS_NOTIFY) != 0) Notify(hwnd, STN_DBLCLK);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

// --- ComboBox ---------------------------------------------------------------------------------------

int SortedPosition(QComboBox* c, const QString& text) {
  return SortedListPosition(c->count(), [c](int i) { return c->itemText(i).toStdU16String(); }, text.toStdU16String());
}

int FindItem(QComboBox* c, int start, const QString& wanted, bool exact) {
  return FindListItem(c->count(), [c](int i) { return c->itemText(i).toStdU16String(); }, start,
                      wanted.toStdU16String(), exact);
}

QWidget* MakeCombo(QWidget* parent, DWORD style) {
  auto* c = new QComboBox(parent);
  DWORD type = style & 3;
  c->setEditable(type == CBS_DROPDOWN || type == CBS_SIMPLE);
  // By default Qt adds the text typed into an editable combo box to its list on Enter; here the
  // list changes through messages alone.
  c->setInsertPolicy(QComboBox::NoInsert);
  c->setMaxVisibleItems(30);
  // A drop-down's window height includes the opened list on the platform, so the height asked for
  // is not used and the closed box gets its natural one.
  if (type != CBS_SIMPLE) c->setFixedHeight(c->sizeHint().height());
  // activated is emitted for a choice by the user and not for setCurrentIndex, so CB_SETCURSEL
  // brings no CBN_SELCHANGE. textEdited below draws the same line between typing and WM_SETTEXT.
  QObject::connect(c, &QComboBox::activated, c, [c](int) {
    if (auto w = WindowOfWidget(c); w && w->widget == c) Notify(w->hwnd, CBN_SELCHANGE);
  });
  if (c->lineEdit() != nullptr) {
    QObject::connect(c->lineEdit(), &QLineEdit::textEdited, c, [c](const QString&) {
      if (auto w = WindowOfWidget(c); w && w->widget == c) Notify(w->hwnd, CBN_EDITCHANGE);
    });
  }
  return c;
}

LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = W(hwnd);
  if (!w) return 0;
  auto* c = qobject_cast<QComboBox*>(w->widget.data());
  if (c == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  auto text_of = [&](LPARAM l) { return Q(reinterpret_cast<LPCWSTR>(l)); };
  switch (message) {
    case WM_SETTEXT:
      if (c->isEditable()) {
        c->setEditText(text_of(lparam));
        return TRUE;
      }
      return CB_ERR;
    case WM_GETTEXT:
      return CopyText(c->currentText(), wparam, lparam);
    case WM_GETTEXTLENGTH:
      return c->currentText().size();
    case CB_ADDSTRING: {
      QString t = text_of(lparam);
      int at = (w->style & CBS_SORT) != 0 ? SortedPosition(c, t) : c->count();
      QSignalBlocker block(c);
      // Qt selects the first item put into an empty combo box. The earlier state is remembered so
      // that a box without a selection still has none after the insertion.
      int selected = c->currentIndex();
      c->insertItem(at, t);
      c->setItemData(at, QVariant::fromValue<qlonglong>(0));
      if (selected < 0) c->setCurrentIndex(-1);
      return at;
    }
    case CB_INSERTSTRING: {
      int at = int(LONG(wparam));
      // -1 and positions past the end both append. The position is taken as given, without regard
      // to CBS_SORT.
      if (at < 0 || at > c->count()) at = c->count();
      QSignalBlocker block(c);
      int selected = c->currentIndex();
      c->insertItem(at, text_of(lparam));
      if (selected < 0) c->setCurrentIndex(-1);
      return at;
    }
    case CB_DELETESTRING: {
      int i = int(wparam);
      if (i < 0 || i >= c->count()) return CB_ERR;
      QSignalBlocker block(c);
      c->removeItem(i);
      return c->count();
    }
    case CB_RESETCONTENT: {
      QSignalBlocker block(c);
      c->clear();
      return 0;
    }
    case CB_GETCOUNT:
      return c->count();
    case CB_GETCURSEL:
      return c->currentIndex() < 0 ? CB_ERR : c->currentIndex();
    case CB_SETCURSEL: {
      int i = int(LONG(wparam));
      QSignalBlocker block(c);
      // -1 is the usual way to clear the selection; it works, yet the answer is CB_ERR, as for an
      // index out of range.
      if (i < 0 || i >= c->count()) {
        c->setCurrentIndex(-1);
        return CB_ERR;
      }
      c->setCurrentIndex(i);
      return i;
    }
    case CB_GETLBTEXT: {
      int i = int(wparam);
      if (i < 0 || i >= c->count() || lparam == 0) return CB_ERR;
      std::u16string t = c->itemText(i).toStdU16String();
      // The message carries no buffer size, so the caller must provide room for the length from
      // CB_GETLBTEXTLEN plus one unit for the zero.
      std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lparam));
      reinterpret_cast<LPWSTR>(lparam)[t.size()] = 0;
      return LRESULT(t.size());
    }
    case CB_GETLBTEXTLEN: {
      int i = int(wparam);
      return i < 0 || i >= c->count() ? CB_ERR : c->itemText(i).size();
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT: {
      int i = FindItem(c, int(LONG(wparam)), text_of(lparam), message == CB_FINDSTRINGEXACT);
      return i < 0 ? CB_ERR : i;
    }
    case CB_SELECTSTRING: {
      // Matches the beginning of an item, not the whole, and selects it without CBN_SELCHANGE.
      int i = FindItem(c, int(LONG(wparam)), text_of(lparam), false);
      if (i < 0) return CB_ERR;
      QSignalBlocker block(c);
      c->setCurrentIndex(i);
      return i;
    }
    case CB_GETITEMDATA: {
      int i = int(wparam);
      return i < 0 || i >= c->count() ? CB_ERR : LRESULT(c->itemData(i).value<qlonglong>());
    }
    case CB_SETITEMDATA: {
      int i = int(wparam);
      if (i < 0 || i >= c->count()) return CB_ERR;
      c->setItemData(i, QVariant::fromValue<qlonglong>(qlonglong(lparam)));
      return 0;
    }
    case CB_LIMITTEXT:
      // Unlike the edit control's limit, this one is kept by the widget itself. 0 lifts it, and a
      // combo box without an edit field ignores the message.
      if (c->lineEdit() != nullptr) c->lineEdit()->setMaxLength(wparam == 0 ? 0x7FFFFFFE : int(wparam));
      return TRUE;
    case WM_SETFOCUS:
      Notify(hwnd, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      Notify(hwnd, CBN_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTCHARS | DLGC_WANTARROWS;
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

}  // namespace

int SortedListPosition(int count, const std::function<std::u16string(int)>& text, const std::u16string& key) {
  // Passes over equal items too, so a new item goes after those it equals: "b" into "a", "B", "c"
  // lands at 2. The scan stops at the first greater item, so the list has to be sorted already for
  // the result to keep it sorted.
  int i = 0;
  while (i < count && zhk::CompareNoCase(text(i), key) <= 0) ++i;
  return i;
}

int FindListItem(int count, const std::function<std::u16string(int)>& text, int start, const std::u16string& wanted,
                 bool exact) {
  if (count == 0) return -1;
  // An unusable start counts as -1, which makes the search begin at item 0.
  if (start < -1 || start >= count) start = -1;
  std::u16string w = zhk::FoldCase(wanted);
  for (int k = 1; k <= count; ++k) {
    // The search begins after `start`, wraps, and looks at `start` itself last: with 4 items and
    // start 2 the order is 3, 0, 1, 2.
    int i = (start + k) % count;
    std::u16string t = zhk::FoldCase(text(i));
    // An item shorter than the wanted text cannot match as a prefix. An empty wanted text is a
    // prefix of anything, so the first item looked at is the answer.
    if (exact ? t == w : t.compare(0, w.size(), w) == 0) return i;
  }
  return -1;
}

void NotifyParent(HWND hwnd, WORD code) {
  auto w = FindWindow(hwnd);
  // While a control is being created its parent hears nothing, so the initial text causes no
  // EN_CHANGE.
  if (!w || w->parent == nullptr || w->creating) return;
  // The id is cut to 16 bits to share wParam with the code. The call returns after the parent has
  // handled it, and by then the control may be gone.
  SendMessageW(w->parent, WM_COMMAND, MAKEWPARAM(WORD(w->id), code), reinterpret_cast<LPARAM>(hwnd));
}

// What every control does with the messages it leaves to the default: input goes to its widget, it
// takes a font, F1 asks for help, the rest is the window's default.
LRESULT ControlDefault(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_CHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
      ReplayEvent(hwnd, message, wparam, lparam);
      return 0;
    case WM_RBUTTONUP:
      ReplayEvent(hwnd, message, wparam, lparam);
      // The replayed event can run code that destroys the window, hence the check before the
      // default handling.
      return IsWindow(hwnd) ? DefWindowProcW(hwnd, message, wparam, lparam) : 0;
    case WM_SETFONT: {
      auto w = FindWindow(hwnd);
      if (!w) return 0;
      // The handle is stored as given for WM_GETFONT to return; it is not deleted here, so it
      // stays the sender's.
      w->font = reinterpret_cast<void*>(wparam);
      if (w->widget) {
        // The widget's present font is passed along as the second argument, and a non-zero lParam
        // asks for a repaint at once.
        w->widget->setFont(gdi::FontOf(reinterpret_cast<HFONT>(wparam), w->widget->font()));
        if (lparam != 0) w->widget->update();
      }
      return 0;
    }
    case WM_GETFONT: {
      auto w = FindWindow(hwnd);
      return w ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

int BeepCount() { return g_beeps.load(); }
// Makes no sound; BeepCount() reads the total, and the atomic counter allows calls from several
// threads.
void CountBeep() { g_beeps.fetch_add(1); }

// One call also registers the list box and the common controls; windows of these classes can be
// made only after it.
void RegisterControlClasses() {
  RegisterBuiltinClass(WindowClass{WC_BUTTON, ButtonProc, MakeButton});
  RegisterBuiltinClass(WindowClass{WC_EDIT, EditProc, MakeEdit});
  RegisterBuiltinClass(WindowClass{WC_STATIC, StaticProc, MakeStatic});
  RegisterBuiltinClass(WindowClass{WC_COMBOBOX, ComboProc, MakeCombo});
  RegisterListBoxClass();
  RegisterCommonControlClasses();
}

}  // namespace zhk::ui

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND item = GetDlgItem(dialog, id);
  if (item == nullptr) return FALSE;
  SendMessageW(item, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  // A missing control answers 0, the same as an unchecked one.
  return item == nullptr ? 0 : UINT(SendMessageW(item, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  for (HWND child : zhk::ui::ChildWindows(dialog)) {
    int id = GetDlgCtrlID(child);
    // Goes by the id range and not by WS_GROUP. With ids 101 to 103 and `check` 102, the middle
    // one is set and the others cleared; a `check` outside the range clears them all.
    if (id >= first && id <= last) SendMessageW(child, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

BOOL MessageBeep(UINT type) {
  // The sound type makes no difference: any beep adds one to the counter the edit control also
  // uses.
  zhk::ui::CountBeep();
  return TRUE;
}
