// HTML Help over help-file folders: window types, the help window per type, popups, recorded calls.
#include "ui/help/htmlhelp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTextBrowser>
#include <QTextStream>

#include <map>
#include <mutex>

#include "base/strings.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// Carries out HTML Help commands on folders of pages. HtmlHelp splits the address into a HelpCall,
// runs the command and appends the filled record to the list that HelpCalls copies out. A window
// type set earlier is looked up by folded name when a window is created for it, and supplies the
// caption and rectangle. Page and popup files both pass through Inside, which holds them to the
// help file's folder; pages then go to a QTextBrowser and popup topics to a QLabel.
constexpr const char16_t* kHelpWindowClass = u"ZhkHtmlHelpWindow";
constexpr const char16_t* kPopupClass = u"ZhkHtmlHelpPopup";

struct State {
  // Guards `calls` alone. The two maps and `popup` are used without it, from HtmlHelp after its
  // RequireGuiThread check.
  std::mutex mu;
  std::vector<HelpCall> calls;
  std::map<std::u16string, HelpCall> types;  // window types by folded name
  // An entry can outlast its window, so ShowPage tests the handle with IsWindow before reusing it.
  std::map<std::u16string, HWND> windows;    // help windows by folded type name
  HWND popup = nullptr;
};

State& state() {
  static auto* s = new State;  // lives as long as the process
  return *s;
}

// A null string gives empty text, so optional members of a record need no check first. `wide` only
// selects the cast and must match the real encoding.
std::u16string Text(const void* s, bool wide) {
  if (s == nullptr) return u"";
  if (wide) return std::u16string(static_cast<LPCWSTR>(s));
  return zhk::FromAnsi(static_cast<LPCSTR>(s));
}

QString Path(const std::u16string& s) {
  QString p = QString::fromStdU16String(s);
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return p;
}

// The canonical path of `inner` inside the help file's folder; empty when the folder or the file is
// not there, or the path leaves the folder.
QString Inside(const std::u16string& folder, const std::u16string& inner) {
  QFileInfo dir(Path(folder));
  if (!dir.isDir()) return QString();
  // Canonical paths have links and ".." resolved, so the prefix test below compares real
  // locations. With root /h/a.chm the name ../b.htm becomes /h/b.htm, which is refused.
  QString root = dir.canonicalFilePath();
  // Leading slashes are dropped because QDir::filePath returns an absolute name unchanged:
  // "/pop.txt" must become "pop.txt" to be looked up under the root.
  QString name = Path(inner);
  while (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
  QFileInfo file(QDir(root).filePath(name));
  QString canonical = file.canonicalFilePath();
  // The canonical path is empty for a missing file. The slash added to the root keeps out a
  // sibling such as /h/a.chm2/x.htm, which shares the bare prefix.
  if (canonical.isEmpty() || !canonical.startsWith(root + QLatin1Char('/')) || !file.isFile()) return QString();
  return canonical;
}

// Makes the widget behind a help window. ShowPage gets it back through FindWindow and casts it to
// QTextBrowser, so the two must agree on the type.
QWidget* MakeHelpWindow(QWidget*, DWORD) {
  auto* browser = new QTextBrowser();
  browser->setOpenLinks(true);
  browser->resize(620, 600);
  return browser;
}

QWidget* MakePopup(QWidget*, DWORD) {
  auto* label = new QLabel();
  label->setWindowFlags(Qt::ToolTip);
  label->setWordWrap(true);
  label->setMargin(6);
  label->setAutoFillBackground(true);
  QPalette p = label->palette();
  p.setColor(QPalette::Window, QColor(255, 255, 225));
  label->setPalette(p);
  return label;
}

LRESULT HelpWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Has to run before CreateWindowExW uses either class name. The plain static flag relies on the
// calls coming from the GUI thread.
void RegisterClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterBuiltinClass(WindowClass{kHelpWindowClass, HelpWindowProc, MakeHelpWindow});
  RegisterBuiltinClass(WindowClass{kPopupClass, HelpWindowProc, MakePopup});
}

// Splits "FILE>TYPE" and "FILE::/INNER".
void Address(const std::u16string& address, HelpCall& call) {
  std::u16string rest = address;
  // '>' is cut off first, so the type must come last: "a.chm::/p.txt>main" gives window_type
  // "main", then inner "/p.txt" and file "a.chm".
  std::size_t gt = rest.find(u'>');
  if (gt != std::u16string::npos) {
    call.window_type = rest.substr(gt + 1);
    rest = rest.substr(0, gt);
  }
  std::size_t inner = rest.find(u"::");
  if (inner != std::u16string::npos) {
    call.inner = rest.substr(inner + 2);
    rest = rest.substr(0, inner);
  }
  call.file = rest;
}

void SetWinType(HelpCall& call, const HH_WINTYPE* type) {
  // A null record leaves type_name empty; HtmlHelp then stores no type and answers nullptr.
  if (type == nullptr) return;
  // The record's own flag decides the encoding of its strings, not the `wide` argument of
  // HtmlHelp.
  bool wide = type->fUniCodeStrings != 0;
  call.struct_size = type->cbStruct;
  call.type_name = Text(type->pszType, wide);
  call.caption = Text(type->pszCaption, wide);
  call.toc = Text(type->pszToc, wide);
  call.index = Text(type->pszIndex, wide);
  call.type_file = Text(type->pszFile, wide);
  call.jump1 = Text(type->pszJump1, wide);
  call.url_jump1 = Text(type->pszUrlJump1, wide);
  call.valid_members = type->fsValidMembers;
  call.properties = type->fsWinProperties;
  call.toolbar_flags = type->fsToolBarFlags;
  call.position = type->rcWindowPos;
  call.nav_width = type->iNavWidth;
}

// Shows `page` of the file in the help window of `type`; the window or nullptr.
HWND ShowPage(const std::u16string& file, const std::u16string& type, const std::u16string& page) {
  // The page is resolved before a window is touched, so a missing page neither opens a window nor
  // changes the one on show.
  QString path = Inside(file, page);
  if (path.isEmpty()) return nullptr;
  State& s = state();
  // Folding lets "Main" and "MAIN" share a window. An empty type is a key as well, so addresses
  // without '>' share one too.
  std::u16string key = zhk::FoldCase(type);
  HWND window = nullptr;
  if (auto it = s.windows.find(key); it != s.windows.end() && IsWindow(it->second)) window = it->second;
  if (window == nullptr) {
    RegisterClasses();
    std::u16string caption = u"HTML Help";
    RECT at{0, 0, 620, 600};
    if (auto t = s.types.find(key); t != s.types.end()) {
      if (!t->second.caption.empty()) caption = t->second.caption;
      if ((t->second.valid_members & HHWIN_PARAM_RECT) != 0) at = t->second.position;
    }
    // The rectangle holds edges while the call takes a size: 10, 20, 310, 220 becomes 300 by 200
    // at 10, 20.
    window = CreateWindowExW(0, kHelpWindowClass, caption.c_str(), WS_OVERLAPPED | WS_CAPTION, at.left, at.top,
                             at.right - at.left, at.bottom - at.top, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) return nullptr;
    // Later pages of this type reuse the window; setting the type again does not alter a window
    // that is already open.
    s.windows[key] = window;
  }
  auto w = FindWindow(window);
  if (auto* browser = qobject_cast<QTextBrowser*>(w->widget.data())) browser->setSource(QUrl::fromLocalFile(path));
  ShowWindow(window, SW_SHOW);
  return window;
}

// The text of ".topic N" in a popup text file.
QString PopupText(const QString& path, DWORD topic) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
  QTextStream in(&f);
  QStringList lines;
  bool inside = false;
  while (!in.atEnd()) {
    QString line = in.readLine();
    if (line.startsWith(QStringLiteral(".topic"), Qt::CaseInsensitive)) {
      // The next ".topic" line ends the section, so of two sections with the same number only the
      // first is read.
      if (inside) break;
      bool ok = false;
      // mid(6) skips ".topic", leaving "12" of ".topic 12". toUInt answers 0 on failure, so `ok`
      // keeps a heading without a number from matching topic 0.
      DWORD n = line.mid(6).trimmed().toUInt(&ok);
      inside = ok && n == topic;
      continue;
    }
    if (inside) lines << line;
  }
  return lines.join(QLatin1Char('\n')).trimmed();
}

HWND ShowPopup(HWND caller, HelpCall& call, const DWORD* ids) {
  if (ids == nullptr || caller == nullptr || !IsWindow(caller)) return nullptr;
  // Only a 0 id ends the array, so the caller must supply it: {5, 100, 6, 200, 0} gives two pairs.
  for (const DWORD* p = ids; p[0] != 0; p += 2) call.pairs.emplace_back(p[0], p[1]);
  DWORD id = DWORD(GetDlgCtrlID(caller));
  const std::pair<DWORD, DWORD>* pair = nullptr;
  // The loop runs to the end, so the last pair wins for a repeated id. `pair` points into
  // call.pairs, which must not grow while it is in use.
  for (const auto& p : call.pairs) {
    if (p.first == id) pair = &p;
  }
  if (pair == nullptr) return nullptr;
  QString path = Inside(call.file, call.inner);
  QString text = path.isEmpty() ? QString() : PopupText(path, pair->second);
  if (text.isEmpty()) return nullptr;
  call.popup_text = text.toStdU16String();
  State& s = state();
  // One popup exists at a time. The old one goes only after the new text is found, so a failed
  // request leaves it on show.
  if (s.popup != nullptr && IsWindow(s.popup)) DestroyWindow(s.popup);
  RegisterClasses();
  RECT r;
  GetWindowRect(caller, &r);
  // The popup's top left corner sits at the control's lower left one; 300 by 60 is just a starting
  // size, as adjustSize fits the label to its text.
  s.popup = CreateWindowExW(0, kPopupClass, call.popup_text.c_str(), WS_POPUP, r.left, r.bottom, 300, 60, nullptr,
                            nullptr, nullptr, nullptr);
  if (s.popup == nullptr) return nullptr;
  if (auto w = FindWindow(s.popup)) {
    if (auto* label = qobject_cast<QLabel*>(w->widget.data())) {
      label->setText(text);
      label->adjustSize();
    }
  }
  // SW_SHOWNA shows the popup without activating it, so the caller's window stays active.
  ShowWindow(s.popup, SW_SHOWNA);
  return s.popup;
}

// The page of a context number: "contexts.txt" in the file maps numbers to pages.
std::u16string ContextPage(const std::u16string& file, DWORD context) {
  QString map = Inside(file, u"contexts.txt");
  if (!map.isEmpty()) {
    QFile f(map);
    if (f.open(QIODevice::ReadOnly | QIODevice::Text)) {
      QTextStream in(&f);
      while (!in.atEnd()) {
        // simplified() folds runs of white space, so "  12   a.htm" still gives two parts; a page
        // name with a space gives three and the line is passed over.
        QStringList parts = in.readLine().simplified().split(QLatin1Char(' '));
        bool ok = false;
        // `ok` is read after toUInt has set it; without it a line such as "x a.htm" would match
        // context 0. The first matching line wins.
        if (parts.size() == 2 && parts[0].toUInt(&ok) == context && ok) return parts[1].toStdU16String();
      }
    }
  }
  return u"start.htm";
}

}  // namespace

std::vector<HelpCall> HelpCalls() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

void ClearHelpCalls() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.calls.clear();
}

HWND HtmlHelp(HWND caller, const std::u16string& file, UINT command, DWORD_PTR data, bool wide) {
  RequireGuiThread("HtmlHelp");
  HelpCall call;
  call.caller = caller;
  call.command = command;
  Address(file, call);
  State& s = state();
  switch (command) {
    case HH_SET_WIN_TYPE:
      SetWinType(call, reinterpret_cast<const HH_WINTYPE*>(data));
      if (!call.type_name.empty()) {
        s.types[zhk::FoldCase(call.type_name)] = call;
        // Success must differ from nullptr even without a caller, so 1 is answered then; it is a
        // mark, not a window made here.
        call.answer = caller != nullptr ? caller : reinterpret_cast<HWND>(1);
      }
      break;
    case HH_DISPLAY_TOPIC:
      call.topic = data == 0 ? u"start.htm" : Text(reinterpret_cast<const void*>(data), wide);
      call.answer = ShowPage(call.file, call.window_type, call.topic);
      break;
    case HH_HELP_CONTEXT:
      call.context = DWORD(data);
      call.topic = ContextPage(call.file, call.context);
      call.answer = ShowPage(call.file, call.window_type, call.topic);
      break;
    case HH_TP_HELP_CONTEXTMENU:
    case HH_TP_HELP_WM_HELP:
      call.answer = ShowPopup(caller, call, reinterpret_cast<const DWORD*>(data));
      break;
    case HH_CLOSE_ALL:
      // The types are kept, so a page shown later opens a new window with the same caption and
      // position.
      for (auto& [type, window] : s.windows) {
        if (IsWindow(window)) DestroyWindow(window);
      }
      s.windows.clear();
      if (s.popup != nullptr && IsWindow(s.popup)) DestroyWindow(s.popup);
      s.popup = nullptr;
      break;
    default:
      break;
  }
  // Recorded after the switch, so the entry holds the answer, pairs and popup text. Unhandled
  // commands are recorded too, with a null answer.
  std::lock_guard lock(s.mu);
  s.calls.push_back(call);
  return call.answer;
}

}  // namespace zhk::ui
