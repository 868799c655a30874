// The script runner of zhk-console (script.h).
#include "console/program/script.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>

#include "base/guid.h"
#include "base/strings.h"
#include "ui/activex/container.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/ole/oleauto.h"
#include "ui/ole/olectl.h"
#include "ui/screen/screen.h"
#include "ui/screen/texts.h"
#include "ui/sheets/prsht.h"
#include "ui/win/window_table.h"

namespace zhk::console {
namespace {

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(by, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

void Pump() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Pumps until `done` answers true or `seconds` passed; whether it did.
bool PumpUntil(const std::function<bool()>& done, int seconds) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > seconds * 1000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A script's text with its escapes "\r", "\n" and "\\" turned into the characters.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'r' || next == 'n' || next == '\\') {
        out += next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string Trim(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A modal the script expects: by caption, or by template id ("#N"); the actions to run in it, then
// the control to press.
struct Modal {
  std::u16string caption;
  std::u16string text;  // a message box's text begins with it (empty: any)
  int template_id = -1;
  std::vector<std::string> actions;
  int id = IDCANCEL;
};

// The argument of a "call": "H:MM" a time of day as a DATE, a whole number VT_I4, anything else text.
VARIANT CallArgument(const std::string& text) {
  VARIANT v;
  VariantInit(&v);
  unsigned hour = 0, minute = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%2u%c", &hour, &minute, &tail) == 2 && hour < 24 && minute < 60) {
    v.vt = VT_DATE;
    v.date = (hour * 60.0 + minute) / 1440.0;
    return v;
  }
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && end != nullptr && *end == 0) {
    v.vt = VT_I4;
    v.lVal = LONG(number);
    return v;
  }
  std::u16string wide = FromUtf8(text);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(wide.c_str());
  return v;
}

// Calls a method of the ActiveX control in the site window `control` by its name.
std::string CallControl(HWND control, const std::string& method, const std::string& argument) {
  auto* unknown = reinterpret_cast<IUnknown*>(SendMessageW(control, ui::ole::kSiteControlMessage, 0, 0));
  if (unknown == nullptr) return "the control is no ActiveX control";
  IDispatch* dispatch = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || dispatch == nullptr) {
    return "the control has no IDispatch";
  }
  std::u16string name = FromUtf8(method);
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  std::string error;
  if (FAILED(hr)) {
    error = "the control has no method " + method;
  } else {
    VARIANT arg = CallArgument(argument);
    hr = ui::ole::Invoke(dispatch, id, DISPATCH_METHOD, {arg});
    VariantClear(&arg);
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
      error = method + " failed: " + code;
    }
  }
  dispatch->Release();
  return error;
}

std::u16string ControlText(HWND control) {
  WCHAR text[1024];
  int n = GetWindowTextW(control, text, int(std::size(text)));
  return std::u16string(text, std::size_t(std::max(n, 0)));
}

// The text of a list view's cell.
std::u16string CellText(HWND list, int row, int column) {
  WCHAR cell[260] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = cell;
  item.cchTextMax = int(std::size(cell));
  SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
  return cell;
}

// A PNG of the window as drawn: a sheet with its current page, or a dialog.
std::string GrabWindow(HWND window, const std::string& path) {
  auto w = ui::FindWindow(window);
  if (w == nullptr || w->widget == nullptr) return "there is no window to grab";
  QImage image = w->widget->grab().toImage();
  QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
  return image.save(QString::fromStdString(path), "PNG") ? "" : "cannot write " + path;
}

// The screen's pixels into `path`.
std::string GrabScreen(const std::string& path) {
  std::string why;
  if (!ui::screen::Available(&why)) return why;
  QImage image = ui::screen::Grab();
  if (image.isNull()) return "the screen cannot be read";
  QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
  return image.save(QString::fromStdString(path), "PNG") ? "" : "cannot write " + path;
}

std::string RectText(const QRect& r) {
  return "(" + std::to_string(r.left()) + "," + std::to_string(r.top()) + ") " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

// The top-level window of `widget` as the X server shows it lies wholly on the screen.
std::string OnScreen(QWidget* widget, const std::string& what) {
  std::string why;
  if (!ui::screen::Available(&why)) return why;
  std::optional<QRect> frame = ui::screen::Frame(widget);
  if (!frame) return what + " is not shown";
  const QRect screen = ui::screen::Bounds();
  if (!screen.contains(*frame)) {
    return what + " stands at " + RectText(*frame) + ", not inside the screen " + RectText(screen);
  }
  return "";
}

// Counts the key and button releases the program's widgets receive, so that input typed on the X
// server is waited for until it has arrived rather than for a fixed time.
class ReleaseCounter : public QObject {
 public:
  static ReleaseCounter& Get() {
    static ReleaseCounter* counter = [] {
      auto* c = new ReleaseCounter;
      QApplication::instance()->installEventFilter(c);
      return c;
    }();
    return *counter;
  }
  std::size_t count() const { return count_; }
  // Runs the program's events until `more` releases came after `before` (each arrives before the
  // next input step acts on what it did), at most 10 s, then 150 ms more for what they started.
  void WaitFor(std::size_t before, std::size_t more) {
    QElapsedTimer clock;
    clock.start();
    while (count_ < before + more && clock.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    clock.restart();
    while (clock.elapsed() < 150) QApplication::processEvents(QEventLoop::AllEvents, 20);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() == QEvent::KeyRelease || event->type() == QEvent::MouseButtonRelease) && watched->isWidgetType())
      ++count_;
    return false;
  }

 private:
  std::size_t count_ = 0;
};

// A click of the user's mouse at the middle of `widget`, as the X server delivers one.
std::string RealClick(QWidget* widget, int button) {
  std::string why;
  if (!ui::screen::Available(&why)) return why;
  const QPoint at = widget->mapToGlobal(widget->rect().center());
  const std::size_t before = ReleaseCounter::Get().count();
  if (!ui::screen::MovePointer(at) || !ui::screen::Button(button, true) || !ui::screen::Button(button, false)) {
    return "the display took no input";
  }
  // The press and release reach the program through its own connection.
  ReleaseCounter::Get().WaitFor(before, 1);
  return "";
}

// Keys typed on the X server's keyboard, as a person types them: each of `names` a key ("Tab", "Return",
// "Escape", "Space", "Left", "Right", "Up", "Down", "BackSpace", a letter or digit), with "Shift+",
// "Alt+" or "Ctrl+" before it held down while it is pressed.
std::string RealKeys(const std::vector<std::string>& names) {
  std::string why;
  if (!ui::screen::Available(&why)) return why;
  static const std::pair<const char*, unsigned> kNamed[] = {
      {"Tab", 0xff09},  {"Return", 0xff0d}, {"Escape", 0xff1b}, {"Space", 0x20},      {"Left", 0xff51},
      {"Up", 0xff52},   {"Right", 0xff53},  {"Down", 0xff54},   {"BackSpace", 0xff08}, {"Shift", 0xffe1},
      {"Alt", 0xffe9},  {"Ctrl", 0xffe3}};
  auto symbol = [](const std::string& name) -> unsigned {
    for (const auto& [text, sym] : kNamed) {
      if (name == text) return sym;
    }
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
      return unsigned(std::tolower(static_cast<unsigned char>(name[0])));
    }
    return 0;
  };
  for (const std::string& name : names) {
    std::vector<unsigned> held;
    for (const std::string& part : Split(name, '+')) held.push_back(symbol(part));
    if (held.empty() || std::find(held.begin(), held.end(), 0u) != held.end()) return "no key \"" + name + "\"";
    const std::size_t before = ReleaseCounter::Get().count();
    for (unsigned sym : held) {
      if (!ui::screen::Key(sym, true)) return "the keyboard has no key \"" + name + "\"";
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) ui::screen::Key(*it, false);
    // The keys reach the program through its own connection.
    ReleaseCounter::Get().WaitFor(before, held.size());
  }
  return "";
}

// Runs `command` ("PROGRAM ARG ...", an absolute path; no shell) to its end; what went wrong, or nothing.
std::string RunProgram(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty() || words[0].front() != '/') return "run needs an absolute PROGRAM";
  QStringList args;
  for (std::size_t i = 1; i < words.size(); ++i) args << QString::fromStdString(words[i]);
  const int code = QProcess::execute(QString::fromStdString(words[0]), args);
  return code == 0 ? "" : words[0] + " ended with " + std::to_string(code);
}

// The control of the focus, by its id; -1 without one.
int FocusId() {
  auto w = ui::WindowOfWidget(QApplication::focusWidget());
  return w ? GetDlgCtrlID(w->hwnd) : -1;
}

// Runs a dialog action (script.h) on `window`, a property sheet when `sheet`; answers what went wrong,
// or nothing.
std::string DialogAction(HWND window, bool sheet, const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  if (verb == "page") {
    int n = -1;
    if (!sheet || !(in >> n)) return "\"page N\" needs a property sheet";
    return PropSheet_SetCurSel(window, nullptr, n) ? "" : "the sheet has no page " + std::to_string(n);
  }
  if (verb == "screenshot") {
    std::string path;
    std::getline(in, path);
    path = Trim(path);
    if (path.empty()) return "screenshot needs FILE";
    return GrabWindow(window, path);
  }
  if (verb == "on-screen") {
    auto w = ui::FindWindow(window);
    return w && w->widget ? OnScreen(w->widget, sheet ? "the sheet" : "the dialog") : "there is no window";
  }
  if (verb == "texts-fit") {
    // The dialog's or sheet's own controls, and a sheet's current page.
    std::vector<std::string> problems = ui::screen::TextProblems(window);
    if (HWND page = sheet ? PropSheet_GetCurrentPageHwnd(window) : nullptr; page != nullptr) {
      for (std::string& problem : ui::screen::TextProblems(page)) problems.push_back("page: " + problem);
    }
    std::string all;
    for (const std::string& problem : problems) all += (all.empty() ? "" : "; ") + problem;
    return all;
  }
  if (verb == "keys" || verb == "run") {
    std::string rest;
    std::getline(in, rest);
    if (verb == "run") return RunProgram(rest);
    std::vector<std::string> names;
    std::istringstream words(rest);
    for (std::string word; words >> word;) names.push_back(word);
    return RealKeys(names);
  }
  if (verb == "screen") {
    std::string path;
    std::getline(in, path);
    path = Trim(path);
    return path.empty() ? "screen needs FILE" : GrabScreen(path);
  }
  int id = 0;
  if (!(in >> id)) return "cannot read \"" + text + "\"";
  if (verb == "expect-focus") {
    const int focus = FocusId();
    return focus == id ? "" : "the focus is on control " + std::to_string(focus);
  }
  HWND control = nullptr;
  if (sheet) {
    if (HWND page = PropSheet_GetCurrentPageHwnd(window)) control = GetDlgItem(page, id);
  }
  if (control == nullptr) control = GetDlgItem(window, id);
  if (control == nullptr) return "there is no control " + std::to_string(id);
  std::string rest;
  std::getline(in, rest);
  rest = Trim(rest);
  if (verb == "set") {
    SetWindowTextW(control, FromUtf8(rest).c_str());
    return "";
  }
  if (verb == "click") {
    if (!IsWindowEnabled(control) || !IsWindowVisible(control)) return "control " + std::to_string(id) + " cannot be clicked";
    SendMessageW(control, BM_CLICK, 0, 0);
    return "";
  }
  if (verb == "press") {
    if (!IsWindowEnabled(control) || !IsWindowVisible(control)) {
      return "control " + std::to_string(id) + " cannot be pressed";
    }
    auto w = ui::FindWindow(control);
    return w && w->widget ? RealClick(w->widget, 1) : "there is no control " + std::to_string(id);
  }
  if (verb == "toolbar") {
    // The button tells its toolbar's owner as a click does.
    int command = std::atoi(rest.c_str());
    if (rest.empty() || SendMessageW(control, TB_COMMANDTOINDEX, WPARAM(command), 0) < 0) {
      return "the toolbar has no button " + rest;
    }
    if (!(SendMessageW(control, TB_GETSTATE, WPARAM(command), 0) & TBSTATE_ENABLED)) {
      return "button " + rest + " cannot be clicked";
    }
    SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(WORD(command), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control));
    return "";
  }
  if (verb == "select-row") {
    int row = std::atoi(rest.c_str());
    if (rest.empty() || row < 0 || row >= int(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0))) return "there is no row " + rest;
    LVITEMW state{};
    state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(control, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
    return "";
  }
  if (verb == "call") {
    std::istringstream call(rest);
    std::string method, argument;
    call >> method;
    std::getline(call, argument);
    if (method.empty()) return "call needs ID METHOD ARG";
    return CallControl(control, method, Trim(argument));
  }
  if (verb == "select-rows") {
    std::istringstream args(rest);
    int column = -1;
    std::string wanted;
    if (!(args >> column) || column < 0) return "select-rows needs ID COLUMN TEXT";
    std::getline(args, wanted);
    const std::u16string match = FromUtf8(Trim(wanted));
    int selected = 0;
    const int count = int(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
      LVITEMW state{};
      state.stateMask = LVIS_SELECTED;
      state.state = CellText(control, row, column) == match ? LVIS_SELECTED : 0;
      SendMessageW(control, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
      selected += state.state != 0 ? 1 : 0;
    }
    return selected > 0 ? "" : "no row reads \"" + Trim(wanted) + "\" in column " + std::to_string(column);
  }
  if (verb == "wait-rows") {
    const int rows = std::atoi(rest.c_str());
    if (rest.empty() || rows < 0) return "wait-rows needs ID N";
    int count = 0;
    if (PumpUntil([&] { return (count = int(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0))) == rows; }, 60)) return "";
    return "the list holds " + std::to_string(count) + " row(s)";
  }
  if (verb == "choose") {
    if (SendMessageW(control, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(FromUtf8(rest).c_str())) ==
        CB_ERR) {
      return "the box holds no \"" + rest + "\"";
    }
    SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(WORD(id), CBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
    return "";
  }
  if (verb == "expect-text" || verb == "expect-state") {
    if (rest.rfind("=> ", 0) != 0 && rest != "=>") return verb + " needs ID => VALUE";
    const std::string want = rest.size() > 3 ? Unescape(rest.substr(3)) : "";
    std::string got;
    if (verb == "expect-text") {
      got = ToUtf8(ControlText(control));
      // A status text's own line end at its end need not be written out by the script.
      std::string bare = got;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
      if (bare == want) return "";
    } else {
      got = !IsWindowVisible(control) ? "hidden" : IsWindowEnabled(control) ? "enabled" : "disabled";
    }
    return got == want ? "" : "control " + std::to_string(id) + " is \"" + got + "\"";
  }
  return "unknown action \"" + verb + "\"";
}

class Runner {
 public:
  Runner(Console* console, std::string* report) : console_(console), report_(report) {
    ui::SetModalObserver([this](const ui::ModalInfo& info) { OnModal(info); });
  }
  ~Runner() { ui::SetModalObserver(nullptr); }

  int failures = 0;

  void Fail(int line, const std::string& why) {
    ++failures;
    *report_ += "line " + std::to_string(line) + ": " + why + "\n";
  }

  // Answers a modal by pressing the control of the next "modal" step; any other modal fails the
  // run and is cancelled (a message box without Cancel refused), so that no script hangs.
  void OnModal(const ui::ModalInfo& info) {
    HWND hwnd = info.hwnd;
    Modal answer;
    const bool expected = !modals_.empty() && (modals_.front().template_id >= 0
                                                  ? !info.message_box && info.template_id == modals_.front().template_id
                                                  : modals_.front().caption == info.caption &&
                                                        info.text.rfind(modals_.front().text, 0) == 0);
    if (expected) {
      answer = modals_.front();
      modals_.pop_front();
    } else {
      Fail(line_, "unexpected modal \"" + ToUtf8(info.caption) + "\" " + ToUtf8(info.text));
      answer.id = Refusal(hwnd, info.message_box);
    }
    // A property sheet or wizard has no template of its own.
    const bool sheet = !info.message_box && info.template_id == -1;
    const bool message_box = info.message_box;
    const int line = line_;
    // Inside the modal's loop: its actions, then the button.
    QTimer::singleShot(50, [this, hwnd, sheet, message_box, line, answer] {
      for (const std::string& action : answer.actions) {
        if (!IsWindow(hwnd)) return;
        std::string error = DialogAction(hwnd, sheet, action);
        if (!error.empty()) Fail(line, "in the modal: " + error);
        // What the action posted (a page's own requests) is handled before the next one.
        Pump();
      }
      if (!IsWindow(hwnd)) return;
      int id = answer.id;
      if (!Ends(hwnd, message_box, id)) {
        Fail(line, "in the modal: there is no control " + std::to_string(id) + " to end it");
        id = Refusal(hwnd, message_box);
      }
      HWND control = GetDlgItem(hwnd, id);
      PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(WORD(id), 0), reinterpret_cast<LPARAM>(control));
    });
  }

  // Whether the command `id` can end the modal `hwnd`: a control of it; a dialog's OK and Cancel,
  // which it handles without buttons; or Cancel for a message box whose one button is OK.
  static bool Ends(HWND hwnd, bool message_box, int id) {
    if (GetDlgItem(hwnd, id) != nullptr) return true;
    if (!message_box) return id == IDOK || id == IDCANCEL;
    return id == IDCANCEL && GetDlgItem(hwnd, IDOK) != nullptr;
  }

  // The answer that ends the modal `hwnd` doing nothing: Cancel, or for a message box without it (a
  // question asked with Yes and No, which Cancel does not end) No or Abort.
  static int Refusal(HWND hwnd, bool message_box) {
    if (message_box && !Ends(hwnd, true, IDCANCEL)) {
      for (int refusal : {IDNO, IDABORT}) {
        if (GetDlgItem(hwnd, refusal) != nullptr) return refusal;
      }
    }
    return IDCANCEL;
  }

  void Step(int line, const std::string& text) {
    line_ = line;
    std::istringstream in(text);
    std::string command;
    in >> command;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    // "VIEW REST" for the view commands.
    int view = 0;
    std::string arg = rest;
    auto view_first = [&] {
      std::istringstream v(rest);
      if (!(v >> view)) return false;
      std::getline(v, arg);
      if (!arg.empty() && arg.front() == ' ') arg.erase(0, 1);
      return true;
    };
    // "LEFT => RIGHT".
    std::string left = arg, right;
    auto arrow = [&] {
      std::size_t at = arg.find(" => ");
      if (at == std::string::npos) {
        // An empty left side: "=> RIGHT".
        if (arg.rfind("=> ", 0) == 0) {
          left.clear();
          right = arg.substr(3);
          return true;
        }
        return false;
      }
      left = arg.substr(0, at);
      right = arg.substr(at + 4);
      return true;
    };
    std::u16string warg = FromUtf8(arg);
    bool ok = true;
    if (command == "add-snapin") {
      CLSID clsid{};
      ok = ParseGuid(arg, &clsid) && SUCCEEDED(console_->AddSnapin(clsid));
    } else if (command == "new-view") {
      console_->Window(console_->NewView());
    } else if (command == "modal") {
      if (!arrow()) return Fail(line, "modal needs CAPTION => ID");
      Modal modal;
      if (left.size() > 1 && left.front() == '#') {
        modal.template_id = std::atoi(left.c_str() + 1);
      } else if (std::size_t tilde = left.find(" ~ "); tilde != std::string::npos) {
        modal.caption = FromUtf8(left.substr(0, tilde));
        modal.text = FromUtf8(left.substr(tilde + 3));
      } else {
        modal.caption = FromUtf8(left);
      }
      std::vector<std::string> parts = Split(right, ';');
      if (parts.empty()) return Fail(line, "modal needs CAPTION => ID");
      // The last part is the control that ends the modal. Anything else (an action such as "press 1")
      // would answer with no control, and the modal would wait for an answer that never comes: the line
      // is refused, and the modal, when it opens, is unexpected and cancelled.
      const std::string last = Trim(parts.back());
      if (last.empty() || !std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return Fail(line, "modal needs the ID of the control that ends it last, not \"" + last + "\"");
      }
      modal.id = std::atoi(last.c_str());
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) modal.actions.push_back(Trim(parts[i]));
      modals_.push_back(std::move(modal));
    } else if (command == "add-snapin-dialog") {
      ok = console_->AddSnapinDialog() == S_OK;
    } else if (command == "expect-sheets") {
      std::size_t n = console_->OpenSheets().size();
      if (std::to_string(n) != arg) return Fail(line, std::to_string(n) + " sheet(s) are open");
    } else if (command == "page" || command == "set" || command == "click" || command == "select-row" ||
               command == "call" || command == "expect-text" || command == "expect-state" ||
               command == "select-rows" || command == "wait-rows" || command == "choose" ||
               command == "screenshot-sheet" || command == "toolbar" || command == "on-screen" ||
               command == "texts-fit" || command == "press" || command == "expect-focus") {
      auto sheets = console_->OpenSheets();
      if (sheets.empty()) return Fail(line, "no property sheet is open");
      HWND sheet = sheets.back();
      std::string error =
          DialogAction(sheet, true, command == "screenshot-sheet" ? "screenshot " + arg : text);
      if (!error.empty()) return Fail(line, error);
    } else if (command == "screen") {
      if (std::string error = GrabScreen(arg); !error.empty()) return Fail(line, error);
    } else if (command == "keys" || command == "run") {
      if (std::string error = DialogAction(nullptr, false, text); !error.empty()) return Fail(line, error);
    } else if (command == "save") {
      std::u16string error;
      ok = SUCCEEDED(console_->Save(arg, &error));
      if (!ok) return Fail(line, ToUtf8(error));
    } else if (command == "expect-scope") {
      if (!arrow()) return Fail(line, "expect-scope needs PATH => A|B");
      std::vector<std::string> got;
      for (auto& name : console_->ScopeChildren(FromUtf8(left))) got.push_back(ToUtf8(name));
      if (Join(got) != right) return Fail(line, "scope children are \"" + Join(got) + "\"");
    } else if (command == "expect-messages") {
      std::size_t n = console_->Messages().size();
      if (std::to_string(n) != arg) {
        std::string all;
        for (auto& m : console_->Messages()) all += " [" + ToUtf8(m) + "]";
        return Fail(line, std::to_string(n) + " messages:" + all);
      }
    } else if (!view_first() || std::size_t(view) >= console_->ViewCount()) {
      return Fail(line, "cannot read \"" + text + "\"");
    } else {
      warg = FromUtf8(arg);
      if (command == "activate") {
        ok = console_->ActivateView(view);
      } else if (command == "select") {
        ok = console_->SelectScope(view, warg);
      } else if (command == "expand") {
        ok = console_->Expand(view, warg);
      } else if (command == "rows") {
        std::vector<int> rows;
        for (auto& r : Split(arg, ',')) rows.push_back(std::atoi(r.c_str()));
        ok = console_->SelectResults(view, rows);
      } else if (command == "verb") {
        MMC_CONSOLE_VERB verb = arg == "refresh" ? MMC_VERB_REFRESH : arg == "properties" ? MMC_VERB_PROPERTIES
                                : arg == "delete"  ? MMC_VERB_DELETE
                                : arg == "open"    ? MMC_VERB_OPEN
                                                   : MMC_VERB_NONE;
        ok = verb != MMC_VERB_NONE && console_->Verb(view, verb);
      } else if (command == "key") {
        ok = arg == "Delete" ? console_->PressDelete(view)
             : arg == "F1"   ? console_->ContextHelp(view)
             : arg == "F5"   ? console_->Verb(view, MMC_VERB_REFRESH)
                             : false;
      } else if (command == "column") {
        ok = console_->ColumnClick(view, std::atoi(arg.c_str()));
      } else if (command == "menu") {
        ok = console_->MenuCommand(view, warg);
      } else if (command == "button") {
        ok = console_->ToolbarClick(view, std::atoi(arg.c_str()));
      } else if (command == "expect-rows") {
        if (!arrow()) return Fail(line, "expect-rows needs VIEW => A|B");
        std::vector<std::string> got;
        for (auto& row : console_->ResultRows(view)) got.push_back(ToUtf8(row.front()));
        if (Join(got) != right) return Fail(line, "rows are \"" + Join(got) + "\"");
      } else if (command == "expect-row") {
        std::istringstream n(arg);
        std::size_t row = 0;
        if (!(n >> row) || !arrow()) return Fail(line, "expect-row needs VIEW N => A|B|C");
        auto rows = console_->ResultRows(view);
        if (row >= rows.size()) return Fail(line, "there are " + std::to_string(rows.size()) + " row(s)");
        std::vector<std::string> got;
        for (auto& cell : rows[row]) got.push_back(ToUtf8(cell));
        // A cell written "*" takes any text.
        std::vector<std::string> want = Split(right, '|');
        bool same = want.size() == got.size();
        for (std::size_t c = 0; same && c < want.size(); ++c) same = want[c] == "*" || want[c] == got[c];
        if (!same) return Fail(line, "row " + std::to_string(row) + " is \"" + Join(got) + "\"");
      } else if (command == "expect-menu") {
        if (!arrow()) return Fail(line, "expect-menu needs VIEW PATH => A|B");
        // The items of the context menu's popup at PATH (empty: the menu itself).
        std::vector<MenuItemInfo> items = console_->Menu(view);
        for (const std::string& name : Split(left, '/')) {
          auto it = std::find_if(items.begin(), items.end(),
                                 [&](const MenuItemInfo& m) { return ToUtf8(m.text) == name; });
          if (it == items.end()) return Fail(line, "the menu has no \"" + name + "\"");
          std::vector<MenuItemInfo> inner = it->items;
          items = std::move(inner);
        }
        std::vector<std::string> got;
        for (auto& m : items) got.push_back(ToUtf8(m.text));
        for (const std::string& want : Split(right, '|')) {
          if (std::find(got.begin(), got.end(), want) == got.end()) {
            return Fail(line, "the menu holds \"" + Join(got) + "\"");
          }
        }
      } else if (command == "expect-columns") {
        if (!arrow()) return Fail(line, "expect-columns needs VIEW => Name:W|...");
        std::vector<std::string> got;
        for (auto& c : console_->Columns(view)) got.push_back(ToUtf8(c.title) + ":" + std::to_string(c.width));
        if (Join(got) != right) return Fail(line, "columns are \"" + Join(got) + "\"");
      } else if (command == "expect-toolbar") {
        if (!arrow()) return Fail(line, "expect-toolbar needs VIEW => A+|B-");
        std::vector<std::string> got;
        for (auto& b : console_->Toolbar(view)) {
          if (!b.separator && !b.hidden) got.push_back(ToUtf8(b.text) + (b.enabled ? "+" : "-"));
        }
        if (Join(got) != right) return Fail(line, "toolbar is \"" + Join(got) + "\"");
      } else if (command == "screenshot") {
        return Screenshot(line, view, arg);
      } else if (command == "show") {
        return Show(line, view);
      } else if (command == "right-click") {
        if (!arrow()) return Fail(line, "right-click needs VIEW PATH => A|B");
        return RightClick(line, view, left, right);
      } else {
        return Fail(line, "unknown command \"" + command + "\"");
      }
    }
    Pump();
    if (!ok) Fail(line, "\"" + text + "\" did not happen");
    if (!modals_.empty() && command != "modal") {
      Fail(line, std::to_string(modals_.size()) + " expected modal(s) never came");
      modals_.clear();
    }
  }

  // The view's window shown on the screen, wholly inside it.
  void Show(int line, int view) {
    QWidget* window = console_->Window(view);
    window->show();
    window->raise();
    window->activateWindow();
    if (!PumpUntil([&] { return ui::screen::Frame(window).has_value(); }, 10)) {
      std::string why;
      return Fail(line, ui::screen::Available(&why) ? "the window is not shown" : why);
    }
    Pump();
    if (std::string error = OnScreen(window, "the console's window"); !error.empty()) Fail(line, error);
  }

  // A right-click of the user's mouse on the scope item at `path`: the menu that opens holds `want`
  // ("A|B", an item in a popup by its path "All Tasks/Serve"), lies wholly on the screen, and the item
  // is then the selected one. The menu is closed again.
  void RightClick(int line, int view, const std::string& path, const std::string& want) {
    QWidget* window = console_->Window(view);
    auto* tree = window->findChild<QTreeWidget*>(QStringLiteral("scope"));
    if (tree == nullptr || !window->isVisible()) return Fail(line, "the view's window is not shown");
    QTreeWidgetItem* item = nullptr;
    for (const std::string& name : Split(path, '/')) {
      QTreeWidgetItem* found = nullptr;
      const int count = item != nullptr ? item->childCount() : tree->topLevelItemCount();
      for (int i = 0; i < count && found == nullptr; ++i) {
        QTreeWidgetItem* child = item != nullptr ? item->child(i) : tree->topLevelItem(i);
        if (child->text(0).toStdString() == name) found = child;
      }
      if (found == nullptr) return Fail(line, "the tree shows no \"" + path + "\"");
      item = found;
    }
    tree->scrollToItem(item);
    Pump();
    const QPoint at = tree->viewport()->mapToGlobal(tree->visualItemRect(item).center());
    std::vector<std::string> shown;
    std::string placed;
    bool seen = false;
    // The menu runs its own loop: it is read and closed from inside that loop.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr || !ui::screen::Frame(menu)) return;
      // Each item by its path through the menu's popups ("All Tasks/Serve").
      std::function<void(QMenu*, const std::string&)> list = [&](QMenu* m, const std::string& prefix) {
        for (QAction* a : m->actions()) {
          if (a->isSeparator()) continue;
          const std::string item = prefix + a->text().remove(QLatin1Char('&')).toStdString();
          shown.push_back(item);
          if (a->menu() != nullptr) list(a->menu(), item + "/");
        }
      };
      list(menu, "");
      placed = OnScreen(menu, "the menu");
      seen = true;
      menu->close();
    });
    poll.start();
    std::string why;
    if (!ui::screen::Available(&why)) return Fail(line, why);
    ui::screen::MovePointer(at);
    ui::screen::Button(3, true);
    const bool came = PumpUntil([&] { return seen; }, 10);
    poll.stop();
    ui::screen::Button(3, false);
    Pump();
    if (!came) return Fail(line, "no menu opened");
    if (!placed.empty()) Fail(line, placed);
    for (const std::string& name : Split(want, '|')) {
      if (std::find(shown.begin(), shown.end(), name) == shown.end()) {
        return Fail(line, "the menu holds \"" + Join(shown) + "\"");
      }
    }
    const std::string selected = ToUtf8(console_->SelectedScopePath(view));
    if (selected != path) Fail(line, "\"" + selected + "\" is selected");
  }

  // The window grabbed: its header sections are the widths the console reports, and each row the
  // console reports lies where the list draws it (a selected row in the highlight colour, others not).
  void Screenshot(int line, int view, const std::string& path) {
    QWidget* window = console_->Window(view);
    if (!window->isVisible()) window->show();
    Pump();
    ViewGeometry g = console_->Geometry(view);
    QImage image = window->grab().toImage();
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    if (!image.save(QString::fromStdString(path), "PNG")) return Fail(line, "cannot write " + path);
    auto columns = console_->Columns(view);
    if (g.column_widths.size() != columns.size()) return Fail(line, "the list shows another number of columns");
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (g.column_widths[c] != columns[c].width) {
        return Fail(line, "column " + std::to_string(c) + " is " + std::to_string(g.column_widths[c]) + " wide, not " +
                              std::to_string(columns[c].width));
      }
    }
    if (g.rows.size() != console_->ResultRows(view).size()) return Fail(line, "the list shows another number of rows");
    COLORREF hl = GetSysColor(COLOR_HIGHLIGHT);
    QColor highlight(GetRValue(hl), GetGValue(hl), GetBValue(hl));
    auto selected = console_->SelectedRows(view);
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      const RECT& r = g.rows[i];
      if (r.bottom <= r.top || r.right <= r.left || r.bottom > image.height()) {
        return Fail(line, "row " + std::to_string(i) + " lies outside the window");
      }
      // A point in the row's second column, clear of its text.
      int x = std::min(int(r.left) + (g.column_widths.empty() ? 10 : g.column_widths[0]) + 60, int(r.right) - 2);
      QColor at = image.pixelColor(x, (r.top + r.bottom) / 2);
      bool is_selected = std::find(selected.begin(), selected.end(), int(i)) != selected.end();
      if ((at == highlight) != is_selected) {
        return Fail(line, "row " + std::to_string(i) + (is_selected ? " is not drawn selected" : " is drawn selected") +
                              " at its reported place");
      }
    }
  }

 private:
  Console* console_;
  std::string* report_;
  std::deque<Modal> modals_;
  int line_ = 0;
};

}  // namespace

int RunScript(Console* console, const std::string& script, std::string* report) {
  return RunScript(console, script, report, [] { return true; });
}

int RunScript(Console* console, const std::string& script, std::string* report, const std::function<bool()>& open) {
  Runner runner(console, report);
  std::istringstream in(script);
  std::string text;
  int line = 0;
  bool opened = false;
  while (std::getline(in, text)) {
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text.front() == '#') continue;
    if (!opened && text.rfind("modal ", 0) != 0) {
      opened = true;
      if (!open()) return runner.failures + 1;
      Pump();
    }
    runner.Step(line, text);
  }
  if (!opened && !open()) return runner.failures + 1;
  return runner.failures;
}

}  // namespace zhk::console
