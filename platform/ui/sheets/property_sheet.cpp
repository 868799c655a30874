// Property sheets and wizards: page handles, the sheet window with its buttons (and tabs), the page
// notifications and the sheet messages.
#include "ui/sheets/prsht.h"

#include <QMouseEvent>
#include <QPointer>
#include <QShortcut>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QTabBar>
#include <QWidget>

#include <functional>

#include <algorithm>
#include <deque>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/winerror.h"
#include "ui/win/app.h"
#include "ui/controls/controls.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

// Builds property sheets and wizards on a dialog window of their own. A page is a heap-allocated
// handle recorded in a process-wide live set; PropertySheetW gathers the handles into a Sheet,
// makes the dialog from a computed template and activates the start page, whose window is made
// only at that point. From then on tabs, buttons and PSM_ messages arrive at SheetProc or the tab
// callback, which ask the pages through Notify before they switch, apply or close. Closing is
// posted, so it runs after the handler that asked for it. The sheet releases the page handles at
// its end: in PropertySheetW for a modal sheet, in WM_NCDESTROY for a modeless one.
struct PSP {
  // The handle's own copy of the caller's structure. Page callbacks and the page's dialog receive
  // a pointer to it, so it has to stay at one address as long as the handle lives.
  PROPSHEETPAGEW psp;
  // A PSP_DLGINDIRECT page's own copy of its template, texts included.
  std::optional<DialogTemplate> indirect;
  // A deque because emplace_back leaves the existing elements where they are: the template keeps
  // c_str() pointers into these strings. In a vector, growth would move the strings, and the
  // pointers to short ones, stored inside the string object, would dangle.
  std::deque<std::u16string> texts;
};

namespace zhk::ui {
namespace {

// The handles alive now: a handle is checked before it is used, so a stale one is refused.
struct Handles {
  // Guards `live`. It is not recursive, so it must not be held while a page callback runs, since
  // the callback may create or destroy pages itself.
  std::mutex mu;
  std::set<PSP*> live;
};
Handles& handles() {
  static Handles* h = new Handles;  // lives as long as the process
  return *h;
}

// Looks up only the pointer's value and never reads through it, so a handle whose memory is
// already freed can be passed here.
bool IsLiveHandle(PSP* page) {
  Handles& h = handles();
  std::lock_guard lock(h.mu);
  return h.live.count(page) != 0;
}

// Ends a handle once: whoever erases it from the live set goes on to free it, and a second release
// of the same handle returns early. The lock is dropped before the callback runs. PSPCB_RELEASE
// comes before the delete because the callback still reads the structure.
void ReleaseHandle(PSP* page) {
  {
    Handles& h = handles();
    std::lock_guard lock(h.mu);
    if (h.live.erase(page) == 0) return;
  }
  if ((page->psp.dwFlags & PSP_USECALLBACK) != 0 && page->psp.pfnCallback != nullptr) {
    page->psp.pfnCallback(nullptr, PSPCB_RELEASE, &page->psp);
  }
  if ((page->psp.dwFlags & PSP_USEREFPARENT) != 0 && page->psp.pcRefParent != nullptr) --*page->psp.pcRefParent;
  delete page;
}

// An indirect page is known by the id inside its copied template. For other pages the pointer
// value itself is the id, which holds because CreatePropertySheetPageW refuses a template pointer
// that is not an integer resource.
int TemplateId(const PSP* page) {
  if (page->indirect) return page->indirect->id;
  return int(reinterpret_cast<std::uintptr_t>(page->psp.pszTemplate));
}

const DialogTemplate* PageTemplate(const PSP* page) {
  if (page->indirect) return &*page->indirect;
  return FindDialogTemplate(page->psp.hInstance, TemplateId(page));
}

constexpr const char16_t* kSheetFont = u"MS Shell Dlg";
constexpr int kSheetPoints = 8;
// Posted to the sheet: a button press (PSM_PRESSBUTTON) and the closing of the sheet, both handled
// once the handler that asked for them has returned.
constexpr UINT kPressNow = WM_USER + 0x7E01;
constexpr UINT kCloseNow = WM_USER + 0x7E02;

// A sheet's tabs. Tabs that do not fit beside each other in one row go to further rows, each row
// then filling the width; the row of the selected tab stands next to the pages, the rows that were
// nearer the pages moving up in turn. A click on a tab asks for its page (`on_pick`); the sheet
// decides and selects it.
class TabRows final : public QWidget {
 public:
  TabRows(QWidget* parent, int row_height) : QWidget(parent), row_height_(row_height) {
    setFocusPolicy(Qt::NoFocus);
  }

  std::function<void(int)> on_pick;

  // The old selection is dropped when the new list is too short for it, so `current_` does not
  // index past the titles. SyncTabs follows up with SetCurrent, which sets the real one.
  void SetTitles(std::vector<QString> titles) {
    titles_ = std::move(titles);
    if (current_ >= int(titles_.size())) current_ = -1;
    Layout();
  }
  void SetCurrent(int index) {
    current_ = index;
    Layout();
  }
  int count() const { return int(titles_.size()); }
  // The rows the titles take in `width` pixels.
  int RowsFor(int width) const { return int(Rows(width).size()); }
  int RowHeight() const { return row_height_; }

 protected:
  void resizeEvent(QResizeEvent*) override { Layout(); }
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      if (int(i) == current_) continue;  // drawn last, over its neighbours
      Draw(painter, int(i));
    }
    if (current_ >= 0 && current_ < int(rects_.size())) Draw(painter, current_);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      if (rects_[i].contains(event->position().toPoint())) {
        // The tab does not select itself; `current_` changes when the sheet calls SetCurrent. The
        // handler must return straight after the call, because a switch of pages lays the tabs out
        // again and replaces `rects_`, over which this loop runs.
        if (int(i) != current_ && on_pick) on_pick(int(i));
        return;
      }
    }
  }

 private:
  // As wide as the style draws the tab with its whole title.
  int TabWidth(int index) const {
    QStyleOptionTab option;
    option.initFrom(this);
    option.shape = QTabBar::RoundedNorth;
    option.text = titles_[index];
    QSize content = fontMetrics().size(Qt::TextShowMnemonic, titles_[index]);
    content.rwidth() += style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, this);
    content.rheight() += style()->pixelMetric(QStyle::PM_TabBarTabVSpace, &option, this);
    return style()->sizeFromContents(QStyle::CT_TabBarTab, &option, content, this).width();
  }
  // Tabs in page order, a row at a time, as many as fit.
  std::vector<std::vector<int>> Rows(int width) const {
    std::vector<std::vector<int>> rows;
    int used = 0;
    for (int i = 0; i < int(titles_.size()); ++i) {
      int w = TabWidth(i);
      // A row is broken only if it already holds a tab, so a tab wider than the whole width still
      // gets a row to itself. With widths 60, 60 and 60 in 130 pixels the rows are {0, 1} and {2}:
      // the third tab would bring the row to 180.
      if (rows.empty() || (used + w > width && !rows.back().empty())) {
        rows.emplace_back();
        used = 0;
      }
      rows.back().push_back(i);
      used += w;
    }
    return rows;
  }
  void Layout() {
    rects_.assign(titles_.size(), QRect());
    std::vector<std::vector<int>> rows = Rows(width());
    const int n = int(rows.size());
    // With no tab selected the last row counts as the selected one, which leaves the rows in page
    // order.
    int selected_row = n - 1;
    for (int r = 0; r < n; ++r) {
      if (std::find(rows[r].begin(), rows[r].end(), current_) != rows[r].end()) selected_row = r;
    }
    for (int r = 0; r < n; ++r) {
      // The selected row goes to the bottom; the rows below it before move up by one.
      int place = r == selected_row ? n - 1 : (r > selected_row ? r - 1 : r);
      // Rows are measured up from the bottom edge. With three rows and the selected tab in row 0,
      // rows 0, 1 and 2 get places 2, 0 and 1, so row 0 starts one row height above the bottom and
      // row 1 three.
      int top = height() - (n - place) * row_height_;
      int natural = 0;
      for (int i : rows[r]) natural += TabWidth(i);
      int spare = n > 1 ? std::max(0, width() - natural) : 0;
      int x = 0;
      for (std::size_t k = 0; k < rows[r].size(); ++k) {
        int i = rows[r][k];
        int w = TabWidth(i) + (k + 1 == rows[r].size() ? spare : spare / int(rows[r].size()));
        if (k + 1 < rows[r].size()) spare -= spare / int(rows[r].size() - k);
        rects_[i] = QRect(x, top, w, row_height_);
        x += w;
      }
    }
    update();
  }
  void Draw(QStylePainter& painter, int index) {
    QStyleOptionTab option;
    option.initFrom(this);
    option.shape = QTabBar::RoundedNorth;
    option.rect = rects_[index];
    option.text = titles_[index];
    option.state &= ~QStyle::State_HasFocus;
    if (index == current_) {
      option.state |= QStyle::State_Selected;
    } else {
      // Unselected tabs start two pixels lower, so that the selected one stands out above them.
      option.rect.adjust(0, 2, 0, 0);
    }
    option.position = QStyleOptionTab::Middle;
    painter.drawControl(QStyle::CE_TabBarTab, option);
  }

  int row_height_;
  std::vector<QString> titles_;
  int current_ = -1;
  std::vector<QRect> rects_;
};

struct Page {
  PSP* handle = nullptr;
  // Null until the page is first activated. A page without a window gets no notifications, so one
  // the user never visited takes no part in Apply or Cancel.
  HWND hwnd = nullptr;
  bool changed = false;
  bool failed = false;  // its window could not be made
};

// The state of one sheet, reached from its window through DWLP_USER. The order of `pages` is the
// order of the tabs and of the wizard steps, and the sheet releases the handles in it. Handlers
// can add or remove pages during a notification, so an index kept across one may go stale.
struct Sheet {
  HWND hwnd = nullptr;
  DWORD flags = 0;
  bool wizard = false;
  std::vector<Page> pages;
  // An index into `pages`, or -1 while no page is active; RemovePage keeps it in step when pages
  // go.
  int current = -1;
  RECT area{};          // the pages' rectangle in the sheet's client area, pixels
  TabRows* tabs = nullptr;
  bool closing = false;
  bool modeless = false;  // the window owns the sheet: it goes with the window
  INT_PTR result = 0;
};

Sheet* SheetOf(HWND hwnd) { return reinterpret_cast<Sheet*>(GetWindowLongPtrW(hwnd, DWLP_USER)); }

std::u16string TemplateCaption(const PSP* page) {
  const DialogTemplate* t = PageTemplate(page);
  return t != nullptr && t->caption != nullptr ? std::u16string(t->caption) : std::u16string();
}

// A title given as a resource id is not loaded; such a page falls back to the caption of its
// template, as does one without PSP_USETITLE.
std::u16string PageTitle(const PSP* page) {
  if ((page->psp.dwFlags & PSP_USETITLE) != 0 && page->psp.pszTitle != nullptr && !IS_INTRESOURCE(page->psp.pszTitle)) {
    return page->psp.pszTitle;
  }
  return TemplateCaption(page);
}

// Sends the notification and waits for the page's answer, so the structure can live on the stack.
// An index out of range or a page without a window gives 0, which callers read as no objection.
LRESULT Notify(Sheet& s, int index, UINT code, LPARAM lparam = 0) {
  if (index < 0 || index >= int(s.pages.size()) || s.pages[index].hwnd == nullptr) return 0;
  HWND page = s.pages[index].hwnd;
  PSHNOTIFY n{{s.hwnd, 0, code}, lparam};
  return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

int IndexOfTemplate(const Sheet& s, LRESULT id) {
  for (std::size_t i = 0; i < s.pages.size(); ++i) {
    if (TemplateId(s.pages[i].handle) == int(id)) return int(i);
  }
  return -1;
}

// The null test keeps a null window from matching a page whose window has not been made yet.
int IndexOfWindow(const Sheet& s, HWND hwnd) {
  for (std::size_t i = 0; i < s.pages.size(); ++i) {
    if (s.pages[i].hwnd == hwnd && hwnd != nullptr) return int(i);
  }
  return -1;
}

// Gives the page its window when it has none yet.
bool EnsureWindow(Sheet& s, int index) {
  if (s.pages[index].hwnd != nullptr) return true;
  if (s.pages[index].failed) return false;
  PSP* page = s.pages[index].handle;
  // Set before any page code runs. If the create callback or WM_INITDIALOG asks for this same page
  // again, the nested call stops at the `failed` test instead of making a second window. On
  // failure the mark stays, so the page is not tried again.
  s.pages[index].failed = true;  // until it is made
  if ((page->psp.dwFlags & PSP_USECALLBACK) != 0 && page->psp.pfnCallback != nullptr &&
      page->psp.pfnCallback(nullptr, PSPCB_CREATE, &page->psp) == 0) {
    return false;
  }
  const DialogTemplate* found = PageTemplate(page);
  if (found == nullptr) return false;
  // Works on a copy so that the page's template keeps its own styles. The copy loses what would
  // make it a separate framed window and becomes a child; WS_VISIBLE goes too, because Activate
  // shows the page only once it has accepted PSN_SETACTIVE.
  DialogTemplate tmpl = *found;
  tmpl.style = (tmpl.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | WS_VISIBLE |
                               WS_DISABLED)) |
               WS_CHILD | DS_CONTROL;
  tmpl.ex_style &= ~(WS_EX_DLGMODALFRAME | WS_EX_CONTEXTHELP);
  tmpl.x = tmpl.y = 0;
  HWND hwnd = CreateDialogFromTemplate(page->psp.hInstance, tmpl, s.hwnd, page->psp.pfnDlgProc,
                                       reinterpret_cast<LPARAM>(&page->psp));
  if (hwnd == nullptr) return false;
  // WM_INITDIALOG may have added or removed pages: find the page again by its handle.
  auto at = std::find_if(s.pages.begin(), s.pages.end(), [page](const Page& p) { return p.handle == page; });
  if (at == s.pages.end()) {
    DestroyWindow(hwnd);
    return false;
  }
  at->hwnd = hwnd;
  at->failed = false;
  MoveWindow(hwnd, s.area.left, s.area.top, s.area.right - s.area.left, s.area.bottom - s.area.top, FALSE);
  return true;
}

std::vector<QString> TabTitles(const Sheet& s) {
  std::vector<QString> titles;
  for (const Page& p : s.pages) titles.push_back(QString::fromStdU16String(PageTitle(p.handle)));
  return titles;
}

void SyncTabs(Sheet& s) {
  if (s.tabs == nullptr) return;
  s.tabs->SetTitles(TabTitles(s));
  s.tabs->SetCurrent(s.current);
}

void UpdateHelpButton(Sheet& s) {
  HWND help = GetDlgItem(s.hwnd, IDHELP);
  if (help == nullptr) return;
  bool has_help = s.current >= 0 && (s.pages[s.current].handle->psp.dwFlags & PSP_HASHELP) != 0;
  EnableWindow(help, has_help ? TRUE : FALSE);
}

// Makes page `target` the current one. PSN_SETACTIVE decides: 0 shows it, -1 passes over it in
// `direction` (forwards when 0), a template id names the page to try instead.
// The page just shown gets the focus on its first tab stop, unless its activation put the focus into
// it already; the focus never stays on a button the page disabled or on a page that went away.
void FocusPage(Sheet& s) {
  HWND page = s.pages[s.current].hwnd;
  auto sheet = FindWindow(s.hwnd);
  auto shown = FindWindow(page);
  if (!sheet || !shown || !sheet->widget || !shown->widget) return;
  QWidget* focus = sheet->widget->window()->focusWidget();
  if (focus != nullptr && shown->widget->isAncestorOf(focus) && focus->isEnabled()) return;
  if (HWND first = GetNextDlgTabItem(page, nullptr, FALSE); first != nullptr) SetFocus(first);
}

// Tries pages from `target` on until one accepts. An answer of -1 moves one step, any other
// non-zero answer is looked up as a template id, and running off either end or naming an unknown
// id gives false. This function does not send PSN_KILLACTIVE; callers that let the current page
// refuse do so beforehand.
bool Activate(Sheet& s, int target, int direction) {
  int step = direction < 0 ? -1 : 1;
  int index = target;
  // Pages can send each other back and forth by template id without end, so the number of attempts
  // is capped: with three pages the loop makes at most eight.
  for (std::size_t tries = 0; tries <= 2 * s.pages.size() + 1; ++tries) {
    if (index < 0 || index >= int(s.pages.size())) return false;
    if (!EnsureWindow(s, index)) {
      // A direct request for a page whose window cannot be made fails and leaves the current page
      // as it is. When moving through a wizard, or before any page is shown, such a page is passed
      // over instead.
      if (direction == 0 && tries == 0 && s.current >= 0) return false;
      index += step;
      continue;
    }
    // The handler of PSN_SETACTIVE may add or remove pages, so the page is found again by its
    // handle. If it has gone, the index becomes the page count and the page is not shown.
    PSP* handle = s.pages[index].handle;
    LRESULT answer = Notify(s, index, PSN_SETACTIVE);
    index = int(std::find_if(s.pages.begin(), s.pages.end(), [handle](const Page& p) { return p.handle == handle; }) -
                s.pages.begin());
    if (answer == 0 && index < int(s.pages.size())) {
      HWND old = s.current >= 0 && s.current < int(s.pages.size()) ? s.pages[s.current].hwnd : nullptr;
      s.current = index;
      HWND now = s.pages[index].hwnd;
      ShowWindow(now, SW_SHOW);
      if (old != nullptr && old != now) ShowWindow(old, SW_HIDE);
      FocusPage(s);
      // Only a wizard takes its window title from the page shown; in a tabbed sheet the page
      // titles stay on the tabs.
      if (s.wizard && (handle->psp.dwFlags & PSP_USETITLE) != 0 && handle->psp.pszTitle != nullptr &&
          !IS_INTRESOURCE(handle->psp.pszTitle)) {
        SetWindowTextW(s.hwnd, handle->psp.pszTitle);
      }
      SyncTabs(s);
      UpdateHelpButton(s);
      return true;
    }
    if (answer == -1) {
      index += step;
    } else {
      index = IndexOfTemplate(s, answer);
    }
  }
  return false;
}

// The user leaves the current page for `target`: the current page may refuse (PSN_KILLACTIVE).
bool UserSwitch(Sheet& s, int target, int direction) {
  if (s.current >= 0 && Notify(s, s.current, PSN_KILLACTIVE) != 0) return false;
  return Activate(s, target, direction);
}

void Close(Sheet& s, INT_PTR result) {
  // The first close decides the result; later requests are dropped, so the closing message is
  // posted once.
  if (s.closing) return;
  s.closing = true;
  s.result = result;
  PostMessageW(s.hwnd, kCloseNow, 0, 0);
}

// OK and Apply: every page with a window applies, in page order; a page may keep the sheet open.
bool Apply(Sheet& s, bool ok) {
  // The current page checks its contents first; if it refuses, no page receives PSN_APPLY.
  if (s.current >= 0 && Notify(s, s.current, PSN_KILLACTIVE) != 0) return false;
  for (std::size_t i = 0; i < s.pages.size(); ++i) {
    if (s.pages[i].hwnd == nullptr) continue;
    LRESULT answer = Notify(s, int(i), PSN_APPLY, ok ? TRUE : FALSE);
    // The refusing page is brought forward so that the user sees what to correct. Pages earlier in
    // the order have already applied by then and are not rolled back, and the `changed` marks stay
    // set because they are cleared only after every page has agreed.
    if (answer == PSNRET_INVALID) {
      if (int(i) != s.current) Activate(s, int(i), 0);
      return false;
    }
    if (answer == PSNRET_INVALID_NOCHANGEPAGE) return false;
  }
  for (Page& p : s.pages) p.changed = false;
  if (HWND apply = GetDlgItem(s.hwnd, ID_APPLY_NOW)) EnableWindow(apply, FALSE);
  return true;
}

// The current page alone can veto, with a non-zero answer to PSN_QUERYCANCEL. After that, pages
// that have a window hear PSN_RESET and the sheet closes with result 0.
void Cancel(Sheet& s) {
  if (s.current >= 0 && Notify(s, s.current, PSN_QUERYCANCEL) != 0) return;
  for (std::size_t i = 0; i < s.pages.size(); ++i) Notify(s, int(i), PSN_RESET);
  Close(s, 0);
}

void WizardMove(Sheet& s, bool forward) {
  if (s.current < 0) return;
  int from = s.current;
  // Next: the page lets go first (and may refuse), then says where to go. Back: the page hears of
  // Back first, so that a page may let go without checking what it holds.
  if (forward && Notify(s, from, PSN_KILLACTIVE) != 0) return;
  LRESULT answer = Notify(s, from, forward ? PSN_WIZNEXT : PSN_WIZBACK);
  if (answer == -1) return;
  if (!forward && Notify(s, from, PSN_KILLACTIVE) != 0) return;
  // Answer 0 means the neighbour: from page 2, Next gives 3 and Back gives 1. Any other answer is
  // a template id. A step past either end, or an id no page has, leaves the wizard where it is.
  int target = answer == 0 ? from + (forward ? 1 : -1) : IndexOfTemplate(s, answer);
  if (target < 0 || target >= int(s.pages.size())) return;
  Activate(s, target, forward ? 1 : -1);
}

// Finishing asks the current page only, first with PSN_KILLACTIVE and then with PSN_WIZFINISH; a
// non-zero answer to either keeps the wizard open. No PSN_APPLY is sent on this path.
void WizardFinish(Sheet& s) {
  if (s.current < 0) return;
  if (Notify(s, s.current, PSN_KILLACTIVE) != 0) return;
  if (Notify(s, s.current, PSN_WIZFINISH) != 0) return;
  Close(s, 1);
}

void SetDefaultButton(Sheet& s, int id) { SendMessageW(s.hwnd, DM_SETDEFID, WPARAM(id), 0); }

void SetWizardButtons(Sheet& s, DWORD flags) {
  HWND back = GetDlgItem(s.hwnd, ID_WIZBACK);
  HWND next = GetDlgItem(s.hwnd, ID_WIZNEXT);
  HWND finish = GetDlgItem(s.hwnd, ID_WIZFINISH);
  if (back == nullptr || next == nullptr || finish == nullptr) return;
  EnableWindow(back, (flags & PSWIZB_BACK) != 0);
  bool always_finish = (s.flags & PSH_WIZARDHASFINISH) != 0;
  bool finish_shown = always_finish || (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
  // Without PSH_WIZARDHASFINISH the template puts Next and Finish in the same place, so exactly
  // one of them may show. PSWIZB_BACK with PSWIZB_FINISH hides Next and shows Finish; PSWIZB_BACK
  // with PSWIZB_NEXT does the reverse.
  bool next_shown = always_finish || !finish_shown;
  ShowWindow(finish, finish_shown ? SW_SHOWNA : SW_HIDE);
  ShowWindow(next, next_shown ? SW_SHOWNA : SW_HIDE);
  EnableWindow(next, (flags & PSWIZB_NEXT) != 0);
  // With a permanent Finish button, Finish is enabled unless the page passes PSWIZB_DISABLEDFINISH
  // without PSWIZB_FINISH. Otherwise it needs PSWIZB_FINISH.
  EnableWindow(finish, (flags & PSWIZB_FINISH) != 0 || (always_finish && (flags & PSWIZB_DISABLEDFINISH) == 0));
  // Finish becomes the default only when it can be pressed and Next cannot. This reads the enabled
  // states, so it has to come after the EnableWindow calls.
  bool finish_default = finish_shown && IsWindowEnabled(finish) && (!next_shown || !IsWindowEnabled(next));
  SetDefaultButton(s, finish_default ? ID_WIZFINISH : ID_WIZNEXT);
}

void PressButton(Sheet& s, int button) {
  // In the order of the PSBTN_ values, which index this table: 0 is Back and 6 is Help. Reordering
  // it would press the wrong buttons.
  static constexpr int kIds[] = {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL, IDHELP};
  if (button < 0 || button >= int(std::size(kIds))) return;
  HWND control = GetDlgItem(s.hwnd, kIds[button]);
  // A button the user could not press is not pressed by message either, so a page's disabled Next
  // holds for PSM_PRESSBUTTON too.
  if (control == nullptr || !IsWindowEnabled(control) || !IsWindowVisible(control)) return;
  SendMessageW(s.hwnd, WM_COMMAND, MAKEWPARAM(WORD(kIds[button]), BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

// A handle, when given, wins over the index, and an unknown handle does not fall back to it.
// Callers must test for a negative result.
int PageFromMessage(const Sheet& s, WPARAM index, LPARAM handle) {
  if (handle != 0) {
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
      if (s.pages[i].handle == reinterpret_cast<PSP*>(handle)) return int(i);
    }
    return -1;
  }
  return int(index) < int(s.pages.size()) ? int(index) : -1;
}

void RemovePage(Sheet& s, int index) {
  Page page = s.pages[index];
  bool was_current = index == s.current;
  // The page leaves the list before its window is destroyed, so code run by the destruction no
  // longer finds it there. The window goes before the handle, because its dialog was given a
  // pointer into the handle's structure.
  s.pages.erase(s.pages.begin() + index);
  // Keeps `current` on the same page: with page 3 current, removing page 1 makes it 2.
  if (s.current > index) --s.current;
  if (was_current) s.current = -1;
  if (page.hwnd != nullptr) DestroyWindow(page.hwnd);
  ReleaseHandle(page.handle);
  // The page that moved into the gap takes over, or the new last page if the last was removed:
  // removing index 4 of five pages activates index 3.
  if (was_current && !s.pages.empty()) Activate(s, std::min(index, int(s.pages.size()) - 1), 0);
  SyncTabs(s);
}

// A dialog procedure's return value only tells whether the message was handled; the value for the
// sender travels in DWLP_MSGRESULT.
INT_PTR Answer(HWND hwnd, LRESULT value) {
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, value);
  return TRUE;
}

INT_PTR SheetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    reinterpret_cast<Sheet*>(lparam)->hwnd = hwnd;
    return FALSE;
  }
  Sheet* s = SheetOf(hwnd);
  // Messages that arrive before WM_INITDIALOG, or after WM_NCDESTROY has cleared the pointer of a
  // modeless sheet, find no Sheet and get default handling.
  if (s == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      if (s->closing) return TRUE;
      switch (LOWORD(wparam)) {
        case IDOK:
          if (Apply(*s, true)) Close(*s, 1);
          return TRUE;
        case IDCANCEL:
          // IDCANCEL also comes from Escape and the close box, so the button's state is tested
          // here. Once PSM_CANCELTOCLOSE has disabled Cancel, those ways out do nothing either.
          if (HWND cancel = GetDlgItem(hwnd, IDCANCEL); cancel == nullptr || IsWindowEnabled(cancel)) Cancel(*s);
          return TRUE;
        case ID_APPLY_NOW:
          Apply(*s, false);
          return TRUE;
        case IDHELP:
          Notify(*s, s->current, PSN_HELP);
          return TRUE;
        case ID_WIZBACK:
          WizardMove(*s, false);
          return TRUE;
        case ID_WIZNEXT:
          WizardMove(*s, true);
          return TRUE;
        case ID_WIZFINISH:
          WizardFinish(*s);
          return TRUE;
        default:
          return FALSE;
      }
    case kPressNow:
      // Tested again because the sheet may have started to close between the posting of the press
      // and its arrival.
      if (!s->closing) PressButton(*s, int(wparam));
      return TRUE;
    case kCloseNow:
      // Page windows go first, in page order, while no page handler runs.
      for (std::size_t i = 0; i < s->pages.size(); ++i) {
        // The field is cleared before the window is destroyed, so a notification raised during the
        // destruction skips this page.
        if (HWND page = std::exchange(s->pages[i].hwnd, nullptr)) DestroyWindow(page);
      }
      if (s->modeless) {
        DestroyWindow(hwnd);
      } else {
        EndDialog(hwnd, s->result);
      }
      return TRUE;
    case WM_NCDESTROY:
      // A modeless sheet's page windows went before it (WM_DESTROY to each): the pages go now.
      if (s->modeless) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        // The tab callback and the shortcuts hold a reference to the Sheet. Clearing `on_pick`
        // before the delete makes them do nothing afterwards.
        if (s->tabs != nullptr) s->tabs->on_pick = nullptr;
        for (Page& p : s->pages) ReleaseHandle(p.handle);
        delete s;
      }
      return FALSE;
    case PSM_SETCURSEL: {
      int index = PageFromMessage(*s, wparam, lparam);
      return Answer(hwnd, index >= 0 && Activate(*s, index, 0) ? TRUE : FALSE);
    }
    case PSM_SETCURSELID: {
      int index = IndexOfTemplate(*s, lparam);
      return Answer(hwnd, index >= 0 && Activate(*s, index, 0) ? TRUE : FALSE);
    }
    case PSM_ADDPAGE: {
      auto* page = reinterpret_cast<PSP*>(lparam);
      if (page == nullptr || !IsLiveHandle(page)) return Answer(hwnd, FALSE);
      // The new page goes to the end and gets a window only when it is first activated. From here
      // on the sheet releases the handle.
      s->pages.push_back(Page{page});
      SyncTabs(*s);
      return Answer(hwnd, TRUE);
    }
    case PSM_REMOVEPAGE: {
      int index = PageFromMessage(*s, wparam, lparam);
      if (index >= 0) RemovePage(*s, index);
      return Answer(hwnd, 0);
    }
    case PSM_CHANGED:
    case PSM_UNCHANGED: {
      int index = IndexOfWindow(*s, reinterpret_cast<HWND>(wparam));
      if (index >= 0) s->pages[index].changed = message == PSM_CHANGED;
      // Apply depends on all pages together: one page reporting PSM_UNCHANGED leaves the button
      // enabled while another still has changes.
      bool any = std::any_of(s->pages.begin(), s->pages.end(), [](const Page& p) { return p.changed; });
      if (HWND apply = GetDlgItem(hwnd, ID_APPLY_NOW)) EnableWindow(apply, any ? TRUE : FALSE);
      return Answer(hwnd, 0);
    }
    case PSM_APPLY:
      return Answer(hwnd, Apply(*s, false) ? TRUE : FALSE);
    case PSM_CANCELTOCLOSE:
      if (HWND cancel = GetDlgItem(hwnd, IDCANCEL)) EnableWindow(cancel, FALSE);
      if (HWND ok = GetDlgItem(hwnd, IDOK)) SetWindowTextW(ok, u"Close");
      return Answer(hwnd, 0);
    case PSM_SETWIZBUTTONS:
      SetWizardButtons(*s, DWORD(lparam));
      return Answer(hwnd, 0);
    case PSM_PRESSBUTTON:
      PostMessageW(hwnd, kPressNow, wparam, 0);
      return Answer(hwnd, 0);
    case PSM_GETCURRENTPAGEHWND:
      return Answer(hwnd, s->current >= 0 ? reinterpret_cast<LRESULT>(s->pages[s->current].hwnd) : 0);
    case PSM_SETTITLEW: {
      auto text = reinterpret_cast<LPCWSTR>(lparam);
      if (text == nullptr || IS_INTRESOURCE(text)) return Answer(hwnd, 0);
      // Here PSH_PROPTITLE is read from `wparam`, not from the flags the sheet was created with.
      std::u16string title = (wparam & PSH_PROPTITLE) != 0 ? u"Properties for " + std::u16string(text) : text;
      SetWindowTextW(hwnd, title.c_str());
      return Answer(hwnd, 0);
    }
    case PSM_SETFINISHTEXTW: {
      auto text = reinterpret_cast<LPCWSTR>(lparam);
      HWND finish = GetDlgItem(hwnd, ID_WIZFINISH);
      if (finish == nullptr || text == nullptr || IS_INTRESOURCE(text)) return Answer(hwnd, 0);
      SetWindowTextW(finish, text);
      ShowWindow(finish, SW_SHOWNA);
      EnableWindow(finish, TRUE);
      // Leaves Finish as the only way on: Next and Back disappear until a later PSM_SETWIZBUTTONS
      // shows Next again, and Back stays hidden even then.
      if (HWND next = GetDlgItem(hwnd, ID_WIZNEXT)) ShowWindow(next, SW_HIDE);
      if (HWND back = GetDlgItem(hwnd, ID_WIZBACK)) ShowWindow(back, SW_HIDE);
      SetDefaultButton(*s, ID_WIZFINISH);
      return Answer(hwnd, 0);
    }
    default:
      return FALSE;
  }
}

int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// The sheet's template: the buttons and the room for the largest page, in the sheet font's units.
DialogTemplate SheetTemplate(const Sheet& s, const PROPSHEETHEADERW& header, const std::u16string& caption,
                             RECT* area_units, RECT* tabs_units) {
  SIZE base = DialogBaseUnits(kSheetFont, kSheetPoints);
  int page_w = 0, page_h = 0;  // pixels
  for (const Page& p : s.pages) {
    const DialogTemplate* t = PageTemplate(p.handle);
    if (t == nullptr) continue;
    // Pages may use different fonts, so their dialog units cannot be compared directly. Each size
    // becomes pixels and the largest is turned back into the sheet's units, rounding up so that
    // nothing is cut off. A width of 200 units at a base of 6 is 300 pixels; at a sheet base of 7
    // that is 172 units.
    SIZE pb = DialogBaseUnits(t->font, t->point_size);
    page_w = std::max(page_w, CeilDiv(t->cx * pb.cx, 4));
    page_h = std::max(page_h, CeilDiv(t->cy * pb.cy, 8));
  }
  short pw = short(std::max(CeilDiv(page_w * 4, base.cx), 100));
  short ph = short(std::max(CeilDiv(page_h * 8, base.cy), 40));

  // The template points into `caption`, so the caller's string must outlive it.
  DialogTemplate t{0, caption.c_str(), kSheetFont, kSheetPoints,
                   WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 0, {}};
  bool help = (header.dwFlags & PSH_HASHELP) != 0;
  constexpr short kButtonW = 50, kButtonH = 14;
  std::vector<std::pair<int, const char16_t*>> row;  // right-aligned, with gaps of 4
  short y;
  if (s.wizard) {
    *area_units = RECT{7, 7, 7 + pw, 7 + ph};
    *tabs_units = RECT{};
    y = short(7 + ph + 14);
    t.items.push_back({0, WC_STATIC, u"", SS_ETCHEDHORZ | WS_VISIBLE, 7, short(7 + ph + 7), pw, 1});
  } else {
    *tabs_units = RECT{4, 4, 4 + pw + 8, 4 + 13};
    *area_units = RECT{8, 4 + 13 + 4, 8 + pw, 4 + 13 + 4 + ph};
    y = short(area_units->bottom + 4 + 7);
  }
  short width_needed = 0;
  std::vector<DialogItem> buttons;
  if (s.wizard) {
    bool finish_apart = (header.dwFlags & PSH_WIZARDHASFINISH) != 0;
    short count = short(3 + (finish_apart ? 1 : 0) + (help ? 1 : 0));
    width_needed = short(count * kButtonW + 3 * 4 + 7);
    short w = std::max<short>(short(pw + 14), width_needed);
    // Counts back from the right edge: a margin of 7, the buttons, the gaps of 4 and 4 more before
    // Cancel. For a page 200 units wide without Help or a separate Finish, `w` is 214 and `x` is
    // 49: Back at 49, Next and Finish at 99, Cancel at 157, ending at 207.
    short x = short(w - 7 - count * kButtonW - (count - 2) * 4 - 4);
    buttons.push_back({ID_WIZBACK, WC_BUTTON, u"< &Back", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, x, y, kButtonW, kButtonH});
    x = short(x + kButtonW);
    buttons.push_back({ID_WIZNEXT, WC_BUTTON, u"&Next >", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, x, y, kButtonW, kButtonH});
    if (finish_apart) x = short(x + kButtonW + 4);
    buttons.push_back({ID_WIZFINISH, WC_BUTTON, u"Finish", BS_PUSHBUTTON | WS_TABSTOP | (finish_apart ? WS_VISIBLE : 0), x, y,
                       kButtonW, kButtonH});
    x = short(x + kButtonW + 8);
    buttons.push_back({IDCANCEL, WC_BUTTON, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, x, y, kButtonW, kButtonH});
    x = short(x + kButtonW + 4);
    if (help) buttons.push_back({IDHELP, WC_BUTTON, u"&Help", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, x, y, kButtonW, kButtonH});
    t.cx = w;
  } else {
    bool apply = (header.dwFlags & PSH_NOAPPLYNOW) == 0;
    short count = short(2 + (apply ? 1 : 0) + (help ? 1 : 0));
    width_needed = short(count * (kButtonW + 4) + 4);
    short w = std::max<short>(short(pw + 16), width_needed);
    // Each button takes 54 units with its gap, so the row ends 4 units from the right edge. For a
    // page 200 units wide with OK, Cancel and Apply, `w` is 216 and the buttons start at 54, 108
    // and 162.
    short x = short(w - count * (kButtonW + 4));
    auto add = [&](int id, const char16_t* text, DWORD style) {
      buttons.push_back({id, WC_BUTTON, text, style | WS_TABSTOP | WS_VISIBLE, x, y, kButtonW, kButtonH});
      x = short(x + kButtonW + 4);
    };
    add(IDOK, u"OK", BS_DEFPUSHBUTTON);
    add(IDCANCEL, u"Cancel", BS_PUSHBUTTON);
    if (apply) add(ID_APPLY_NOW, u"&Apply", BS_PUSHBUTTON | WS_DISABLED);
    if (help) add(IDHELP, u"Help", BS_PUSHBUTTON);
    t.cx = w;
  }
  for (DialogItem& b : buttons) t.items.push_back(b);
  t.cy = short(y + kButtonH + 7);
  return t;
}

}  // namespace
}  // namespace zhk::ui

using namespace zhk::ui;

HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page) {
  bool indirect = page != nullptr && (page->dwFlags & PSP_DLGINDIRECT) != 0;
  if (page == nullptr || page->dwSize < sizeof(PROPSHEETPAGEW) || page->pszTemplate == nullptr ||
      (!indirect && !IS_INTRESOURCE(page->pszTemplate))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* handle = new PSP{*page, std::nullopt, {}};
  if (indirect) {
    DialogTemplate& t = handle->indirect.emplace(*page->pResource);
    // Copies a text into the handle and returns the copy's address, so the caller may free its
    // template after the call. A null text stays null.
    auto keep = [handle](const char16_t* text) -> const char16_t* {
      return text == nullptr ? nullptr : handle->texts.emplace_back(text).c_str();
    };
    t.caption = keep(t.caption);
    t.font = keep(t.font);
    for (DialogItem& item : t.items) {
      item.cls = keep(item.cls);
      item.text = keep(item.text);
    }
    handle->psp.pResource = &t;
  }
  handle->psp.dwSize = sizeof(PROPSHEETPAGEW);
  // Paired with the decrement in ReleaseHandle. The handle is then entered in the live set before
  // PSPCB_ADDREF, so the callback already runs with a valid handle.
  if ((handle->psp.dwFlags & PSP_USEREFPARENT) != 0 && handle->psp.pcRefParent != nullptr) ++*handle->psp.pcRefParent;
  {
    Handles& h = handles();
    std::lock_guard lock(h.mu);
    h.live.insert(handle);
  }
  if ((handle->psp.dwFlags & PSP_USECALLBACK) != 0 && handle->psp.pfnCallback != nullptr) {
    handle->psp.pfnCallback(nullptr, PSPCB_ADDREF, &handle->psp);
  }
  return handle;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (page == nullptr || !IsLiveHandle(page)) return zhk::win32::Fail(ERROR_INVALID_PARAMETER);
  ReleaseHandle(page);
  return TRUE;
}

INT_PTR PropertySheetW(const PROPSHEETHEADERW* header) {
  RequireGuiThread("PropertySheetW");
  if (header == nullptr || header->dwSize < sizeof(PROPSHEETHEADERW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // A modal sheet lives as long as this call; a modeless one as long as its window.
  auto owned = std::make_unique<Sheet>();
  Sheet& s = *owned;
  s.flags = header->dwFlags;
  s.wizard = (header->dwFlags & PSH_WIZARD) != 0;
  s.modeless = (header->dwFlags & PSH_MODELESS) != 0;
  bool valid = header->nPages > 0;
  for (UINT i = 0; i < header->nPages; ++i) {
    PSP* page = nullptr;
    if ((header->dwFlags & PSH_PROPSHEETPAGE) != 0) {
      page = header->ppsp != nullptr ? CreatePropertySheetPageW(&header->ppsp[i]) : nullptr;
    } else {
      page = header->phpage != nullptr ? header->phpage[i] : nullptr;
      if (page != nullptr && !IsLiveHandle(page)) page = nullptr;
    }
    if (page == nullptr) {
      valid = false;
      // Goes on after a bad page so that the remaining handles are collected too and release_all
      // can free them: a failed call still uses up the valid handles it was given.
      continue;
    }
    s.pages.push_back(Page{page});
  }
  auto release_all = [&s] {
    for (Page& p : s.pages) ReleaseHandle(p.handle);
    s.pages.clear();
  };
  if (!valid) {
    release_all();
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }

  std::u16string caption =
      header->pszCaption != nullptr && !IS_INTRESOURCE(header->pszCaption) ? header->pszCaption : u"";
  if ((header->dwFlags & PSH_PROPTITLE) != 0) caption = u"Properties for " + caption;
  RECT area_units{}, tabs_units{};
  DialogTemplate tmpl = SheetTemplate(s, *header, caption, &area_units, &tabs_units);
  HWND hwnd = CreateDialogFromTemplate(header->hInstance, tmpl, header->hwndParent, SheetProc, reinterpret_cast<LPARAM>(&s));
  if (hwnd == nullptr) {
    release_all();
    return -1;
  }
  // Becomes null by itself when the sheet's widget deletes its tabs, so the end of this function
  // can tell whether they still exist.
  QPointer<TabRows> tabs;
  s.area = area_units;
  MapDialogRect(hwnd, &s.area);
  if (!s.wizard) {
    RECT tr = tabs_units;
    MapDialogRect(hwnd, &tr);
    auto w = FindWindow(hwnd);
    s.tabs = tabs = new TabRows(w->widget, tr.bottom - tr.top);
    s.tabs->SetTitles(TabTitles(s));
    // Tabs that need more rows than one push the pages and the buttons down by the rows they add.
    const int more = (s.tabs->RowsFor(tr.right - tr.left) - 1) * s.tabs->RowHeight();
    if (more > 0) {
      tr.bottom += more;
      s.area.top += more;
      s.area.bottom += more;
      for (HWND child : ChildWindows(hwnd)) {
        RECT cr{};
        GetWindowRect(child, &cr);
        POINT at{cr.left, cr.top};
        ScreenToClient(hwnd, &at);
        MoveWindow(child, at.x, at.y + more, cr.right - cr.left, cr.bottom - cr.top, FALSE);
      }
      RECT sr{};
      GetWindowRect(hwnd, &sr);
      MoveWindow(hwnd, sr.left, sr.top, sr.right - sr.left, sr.bottom - sr.top + more, FALSE);
      PlaceDialog(hwnd);
    }
    s.tabs->setGeometry(tr.left, tr.top, tr.right - tr.left, tr.bottom - tr.top);
    SyncTabs(s);
    s.tabs->on_pick = [&s](int index) {
      if (s.closing || index == s.current) return;
      // A refused switch may still have changed the page list, so the tabs are set again from the
      // sheet's state.
      if (!UserSwitch(s, index, 0)) SyncTabs(s);
    };
    // The keyboard's way through the tabs: Ctrl+Tab and Ctrl+Page Down ask for the next page,
    // Ctrl+Shift+Tab and Ctrl+Page Up for the one before, round from the last to the first.
    const std::pair<QKeySequence, int> steps[] = {{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                                                  {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
                                                  {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
                                                  {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1}};
    for (const auto& [keys, step] : steps) {
      auto* shortcut = new QShortcut(keys, s.tabs);
      shortcut->setContext(Qt::WindowShortcut);
      QObject::connect(shortcut, &QShortcut::activated, s.tabs, [tabs = s.tabs, &s, step = step] {
        if (!tabs->on_pick) return;  // the sheet is gone
        const int n = int(s.pages.size());
        // Adding `n` keeps the remainder from going negative: on page 0 of four, a step of -1
        // gives (0 - 1 + 4) % 4 = 3, the last page.
        if (n > 0 && s.current >= 0) tabs->on_pick((s.current + step + n) % n);
      });
    }
    s.tabs->show();
  }
  // Comes before the first activation so that the start page can choose its own buttons while it
  // handles PSN_SETACTIVE; set afterwards, these defaults would overwrite its choice.
  if (s.wizard) SetWizardButtons(s, PSWIZB_BACK | PSWIZB_NEXT);
  // PSH_USEPSTARTPAGE, a start page given by name, is not looked up; that case and an index out of
  // range both open page 0.
  UINT start = (header->dwFlags & PSH_USEPSTARTPAGE) == 0 && header->nStartPage < s.pages.size() ? header->nStartPage : 0;
  if (!Activate(s, int(start), 0)) {
    s.modeless = false;  // the pages go here, not with the window
    DestroyWindow(hwnd);
    release_all();
    return -1;
  }
  if ((header->dwFlags & PSH_USECALLBACK) != 0 && header->pfnCallback != nullptr) {
    header->pfnCallback(hwnd, PSCB_INITIALIZED, 0);
  }
  if (s.modeless) {
    owned.release();  // the window's now
    if (!IsWindow(hwnd)) return -1;  // the callback ended it (and the sheet went with it)
    ShowWindow(hwnd, SW_SHOW);
    return reinterpret_cast<INT_PTR>(hwnd);
  }
  // The first page or the callback may have changed the title since the dialog was made, so the
  // modal loop gets the current text.
  if (auto w = FindWindow(hwnd)) caption = w->text;
  INT_PTR result = RunModal(hwnd, ModalInfo{hwnd, false, -1, caption, {}});
  if (tabs) tabs->on_pick = nullptr;
  s.tabs = nullptr;  // goes with the sheet's widget
  // Page windows that are still there (the sheet was ended from outside) went with the sheet.
  INT_PTR answer = s.closing ? s.result : (result < 0 ? 0 : result);
  release_all();
  return answer;
}
