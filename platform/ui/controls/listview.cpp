// The list view in report view over a QTreeWidget: columns, items with sub-item texts, item data and
// small images, sorting on insertion, single or multiple selection, and LVN_ITEMCHANGED for every
// change of an item's selected or focused state.
#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTreeWidget>

#include <optional>
#include <string>

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls_internal.h"
#include "ui/controls/controls_internal.h"
#include "ui/controls/imagelist_internal.h"
#include "ui/win/winuser_ansi.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// Answers list view messages by working on a QTreeWidget and turns the tree's signals and mouse
// presses into WM_NOTIFY messages to the parent. ListViewProc first offers a message to
// AnsiMessage, which converts the texts and calls ListViewProc again with the wide form; the wide
// messages act on the tree. Each item keeps the state last reported under kStateRole, and
// ReportStates sends the difference between that and what Qt shows now. Code that changes several
// things at once blocks the tree's signals or sets kBatching, then calls ReportStates itself when
// the change is complete.
constexpr int kParamRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;  // the selected and focused bits last reported
// Stays unset until SetImage runs, so an invalid value means the item was never given an image.
constexpr int kImageRole = Qt::UserRole + 2;

// The window's extended style and image list live in its extra values.
constexpr LONG_PTR kExStyle = -200;
constexpr LONG_PTR kSmallImages = -201;
constexpr LONG_PTR kNormalImages = -202;
constexpr LONG_PTR kBatching = -203;  // while the user's input is handled: report once, afterwards

// Null when the window's widget is not a tree; ReportStates and ListViewProc check for that before
// using it.
QTreeWidget* TreeOf(const Window& w) { return qobject_cast<QTreeWidget*>(w.widget.data()); }

// Reads the state from Qt as it is now, not the stored kStateRole. Focused means the tree's
// current item, whether or not the tree has the keyboard focus.
UINT ActualState(QTreeWidget* t, QTreeWidgetItem* item) {
  UINT s = 0;
  if (item->isSelected()) s |= LVIS_SELECTED;
  if (t->currentItem() == item && t->selectionModel()->currentIndex().isValid()) s |= LVIS_FOCUSED;
  return s;
}

// `index` must exist in the tree, because lParam is read from that item. Nothing is sent without a
// parent or while the window is still being created. SendMessageW returns only after the parent's
// handler has run, so the structure can live on the stack, and the handler may change the list in
// the meantime.
void SendItemChanged(HWND hwnd, const Window& w, QTreeWidget* t, int index, UINT old_state, UINT new_state) {
  if (w.parent == nullptr || w.creating) return;
  NMLISTVIEW nm{};
  nm.hdr = NMHDR{hwnd, UINT_PTR(w.id), LVN_ITEMCHANGED};
  nm.iItem = index;
  nm.iSubItem = 0;
  nm.uNewState = new_state;
  nm.uOldState = old_state;
  nm.uChanged = LVIF_STATE;
  nm.ptAction = POINT{-1, -1};
  nm.lParam = LPARAM(t->topLevelItem(index)->data(0, kParamRole).value<qlonglong>());
  SendMessageW(w.parent, WM_NOTIFY, WPARAM(w.id), reinterpret_cast<LPARAM>(&nm));
}

// Reports every item whose state changed since the last report: items that lost state first, then
// items that gained it, each in index order (so a click reads: the old item deselected, the new one
// selected and focused).
void ReportStates(HWND hwnd) {
  auto w = FindWindow(hwnd);
  // While batching, the stored states are left alone too, so the difference is kept and comes out
  // in the report made once the flag is cleared.
  if (!w || w->extra[kBatching] != 0) return;
  QTreeWidget* t = TreeOf(*w);
  if (t == nullptr) return;
  struct Change {
    int index;
    UINT old_state, new_state;
  };
  // Changes are gathered before the first message goes out, since a handler may insert or delete
  // items. One newly set bit makes a change a gain: selected and focused (3) to focused (1) is a
  // loss, but selected (2) to focused (1) is a gain.
  std::vector<Change> losses, gains;
  for (int i = 0; i < t->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = t->topLevelItem(i);
    UINT old_state = item->data(0, kStateRole).toUInt();
    UINT new_state = ActualState(t, item);
    if (old_state == new_state) continue;
    // Stored before sending, so that a report started from inside a handler does not announce the
    // same change again.
    item->setData(0, kStateRole, new_state);
    ((new_state & ~old_state) == 0 ? losses : gains).push_back(Change{i, old_state, new_state});
  }
  for (const auto* list : {&losses, &gains}) {
    for (const Change& c : *list) {
      // The handler of the previous message may have destroyed the window or removed items, so
      // both are checked again before each send.
      if (!IsWindow(hwnd)) return;
      if (c.index < t->topLevelItemCount()) SendItemChanged(hwnd, *w, t, c.index, c.old_state, c.new_state);
    }
  }
}

// Sends the mouse notifications, NM_CLICK and NM_DBLCLK. The fields not set here stay zero.
void Notify(HWND hwnd, UINT code, int item, int sub_item) {
  auto w = FindWindow(hwnd);
  if (!w || w->parent == nullptr || w->creating) return;
  NMITEMACTIVATE nm{};
  nm.hdr = NMHDR{hwnd, UINT_PTR(w->id), code};
  nm.iItem = item;
  nm.iSubItem = sub_item;
  SendMessageW(w->parent, WM_NOTIFY, WPARAM(w->id), reinterpret_cast<LPARAM>(&nm));
}

// Without full-row selection only the first column's cells select; a press elsewhere clears the
// selection. A double click below the last item reports item -1.
class ViewportFilter : public QObject {
 public:
  // The tree is the filter's parent object and deletes it, so MakeListView keeps no pointer to it.
  explicit ViewportFilter(QTreeWidget* tree) : QObject(tree), tree_(tree) {}
  // Answering true swallows the event; false lets the viewport handle it as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) return false;
    auto w = WindowOfWidget(tree_);
    // The window found must be the tree's own, not one that belongs to another widget.
    if (!w || w->widget != tree_) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    QModelIndex at = tree_->indexAt(mouse->position().toPoint());
    // Qt emits itemDoubleClicked only for an item, so a double click on empty space has to be
    // reported by hand.
    if (event->type() == QEvent::MouseButtonDblClick && !at.isValid()) {
      Notify(w->hwnd, NM_DBLCLK, -1, 0);
      return true;
    }
    bool full_row = (w->extra[kExStyle] & LVS_EX_FULLROWSELECT) != 0;
    HWND hwnd = w->hwnd;
    // A press on column 1 or higher without full-row selection is swallowed here. The clearing
    // signals itemSelectionChanged, whose report is held back by kBatching; the call afterwards
    // sends the lost selections. The current item is not moved, so the focused state stays where
    // it was.
    if (event->type() == QEvent::MouseButtonPress && at.isValid() && at.column() != 0 && !full_row) {
      tree_->setFocus(Qt::MouseFocusReason);
      w->extra[kBatching] = 1;
      tree_->clearSelection();
      w->extra[kBatching] = 0;
      ReportStates(hwnd);
      return true;
    }
    // The event is sent to the viewport a second time from here and passes through this filter
    // again; delivering_ makes that inner pass return false, so that Qt handles it. Without the
    // flag the filter would call itself endlessly.
    if (event->type() == QEvent::MouseButtonPress && !delivering_) {
      // Qt moves the focus and the selection in two steps; the list reports both changes together.
      delivering_ = true;
      w->extra[kBatching] = 1;
      QCoreApplication::sendEvent(tree_->viewport(), event);
      delivering_ = false;
      // Handlers that run during the delivery may destroy the window, so it is looked up again by
      // handle before the flag is cleared.
      if (auto again = FindWindow(hwnd)) {
        again->extra[kBatching] = 0;
        ReportStates(hwnd);
      }
      // Qt has already handled the press through the inner sendEvent; answering false would
      // deliver it twice.
      return true;
    }
    return false;
  }

 private:
  QTreeWidget* tree_;
  bool delivering_ = false;
};

void ApplyShowSelection(QTreeWidget* t, DWORD style) {
  // Without LVS_SHOWSELALWAYS the selection is not drawn while the list has no focus.
  QPalette p = t->palette();
  QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
  QColor text = QApplication::palette().color(QPalette::Active, QPalette::HighlightedText);
  bool always = (style & LVS_SHOWSELALWAYS) != 0;
  // The inactive colours decide how a selected row looks without focus: black on light grey when
  // the style asks for it, otherwise the ordinary base and text colours, which make the row look
  // unselected.
  p.setColor(QPalette::Inactive, QPalette::Highlight, always ? QColor(192, 192, 192) : p.color(QPalette::Base));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText, always ? QColor(0, 0, 0) : p.color(QPalette::Text));
  p.setColor(QPalette::Active, QPalette::Highlight, highlight);
  p.setColor(QPalette::Active, QPalette::HighlightedText, text);
  t->setPalette(p);
}

// Builds the tree from the window style. The style bits are read once here, apart from the sort
// bits, which LVM_INSERTITEMW reads at each insertion.
QWidget* MakeListView(QWidget* parent, DWORD style) {
  auto* t = new QTreeWidget(parent);
  t->setRootIsDecorated(false);
  t->setItemsExpandable(false);
  t->setUniformRowHeights(true);
  // A new QTreeWidget starts with one column; the list must start with none, since
  // LVM_INSERTCOLUMNW counts the existing ones.
  t->setColumnCount(0);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode((style & LVS_SINGLESEL) != 0 ? QAbstractItemView::SingleSelection
                                                   : QAbstractItemView::ExtendedSelection);
  t->setAllColumnsShowFocus(true);
  t->header()->setStretchLastSection(false);
  t->header()->setSectionsMovable(false);
  t->header()->setSectionsClickable((style & LVS_NOSORTHEADER) == 0);
  t->header()->setVisible((style & LVS_NOCOLUMNHEADER) == 0);
  t->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  t->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  t->setIconSize(QSize(16, 16));
  ApplyShowSelection(t, style);
  // Mouse events arrive at the viewport, not at the tree itself, so the filter has to sit there.
  t->viewport()->installEventFilter(new ViewportFilter(t));
  // One click can raise both signals connected below. That is harmless, because ReportStates
  // compares with the stored states and finds nothing new the second time.
  auto report = [t] {
    if (auto w = WindowOfWidget(t); w && w->widget == t) ReportStates(w->hwnd);
  };
  QObject::connect(t, &QTreeWidget::itemSelectionChanged, t, report);
  QObject::connect(t, &QTreeWidget::currentItemChanged, t, report);
  QObject::connect(t, &QTreeWidget::itemClicked, t, [t](QTreeWidgetItem* item, int column) {
    if (auto w = WindowOfWidget(t); w && w->widget == t) Notify(w->hwnd, NM_CLICK, t->indexOfTopLevelItem(item), column);
  });
  QObject::connect(t, &QTreeWidget::itemDoubleClicked, t, [t](QTreeWidgetItem* item, int column) {
    if (auto w = WindowOfWidget(t); w && w->widget == t) Notify(w->hwnd, NM_DBLCLK, t->indexOfTopLevelItem(item), column);
  });
  return t;
}

// Null gives a null QString, which shows as an empty text.
QString Q(LPCWSTR s) { return s == nullptr ? QString() : QString::fromUtf16(s); }

// `room` counts the terminating zero: "Hello" with room 4 is written as "Hel" plus the zero, and
// the answer is 3. Without a buffer nothing is written and the answer is 0.
LRESULT CopyOut(const QString& text, LPWSTR out, int room) {
  if (out == nullptr || room <= 0) return 0;
  std::u16string s = text.toStdU16String();
  std::size_t n = std::min<std::size_t>(s.size(), std::size_t(room) - 1);
  std::copy_n(s.data(), n, out);
  out[n] = 0;
  return LRESULT(n);
}

// The index is remembered even when the image list yields no picture, so that LVM_SETIMAGELIST can
// build the icon later from a new list.
void SetImage(Window& w, QTreeWidgetItem* item, int image) {
  item->setData(0, kImageRole, image);
  QImage picture = ImageListImage(reinterpret_cast<HIMAGELIST>(w.extra[kSmallImages]), image);
  item->setIcon(0, picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture)));
}

// Applies the state bits of `item` (LVM_SETITEMSTATE); the caller reports the changes.
void ApplyState(QTreeWidget* t, int index, UINT state, UINT mask) {
  // Only the bits in `mask` are touched. The callers block the tree's signals around this call, so
  // the selection and the focus are not reported separately.
  QTreeWidgetItem* item = t->topLevelItem(index);
  if ((mask & LVIS_SELECTED) != 0) {
    // The old selection goes first, so that a single-selection list never ends up with two
    // selected items.
    if ((state & LVIS_SELECTED) != 0 && t->selectionMode() == QAbstractItemView::SingleSelection) t->clearSelection();
    item->setSelected((state & LVIS_SELECTED) != 0);
  }
  if ((mask & LVIS_FOCUSED) != 0) {
    if ((state & LVIS_FOCUSED) != 0) {
      // NoUpdate moves the current item without touching the selection; setting LVIS_FOCUSED alone
      // must not select anything.
      t->selectionModel()->setCurrentIndex(t->indexFromItem(item), QItemSelectionModel::NoUpdate);
    } else if (t->currentItem() == item) {
      // An invalid index leaves the list with no focused item. Taking the focus from an item that
      // does not have it changes nothing.
      t->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
  }
}

// The item must have each state asked for: with both flags set it has to be selected and focused.
// With neither flag any item matches.
bool Matches(QTreeWidget* t, QTreeWidgetItem* item, UINT flags) {
  UINT s = ActualState(t, item);
  if ((flags & LVNI_SELECTED) != 0 && (s & LVIS_SELECTED) == 0) return false;
  if ((flags & LVNI_FOCUSED) != 0 && (s & LVIS_FOCUSED) == 0) return false;
  return true;
}

// Declared ahead because AnsiMessage passes its converted messages back to it.
LRESULT ListViewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

std::u16string Widen(const char* text) { return text == nullptr ? std::u16string() : zhk::FromAnsi(text); }

// Copies wide `text` into the 8-bit `buffer` of `room` bytes, cut to fit; answers the bytes copied.
int NarrowOut(const std::u16string& text, char* buffer, int room) {
  if (buffer == nullptr || room <= 0) return 0;
  std::string ansi = zhk::ToAnsi(text);
  // The cut is made after conversion and counts bytes, with one kept for the zero: room 4 leaves
  // at most 3 bytes.
  std::size_t n = std::min(ansi.size(), std::size_t(room - 1));
  std::copy_n(ansi.data(), n, buffer);
  buffer[n] = 0;
  return int(n);
}

// The 8-bit messages: each becomes its wide message with the texts converted; nullopt for the others.
std::optional<LRESULT> AnsiMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The getters pass `text`, which becomes the receiving buffer: cchTextMax 260 gives 261
  // characters, and a negative size counts as 0. The setters pass null and fill in pszText
  // themselves. The result points into the caller's string, which must outlive the call.
  auto wide_item = [](const LVITEMA& a, std::u16string* text) {
    LVITEMW w{a.mask, a.iItem, a.iSubItem, a.state, a.stateMask, nullptr, 0, a.iImage, a.lParam, a.iIndent};
    if (text != nullptr) {
      text->resize(std::size_t(std::max(a.cchTextMax, 0)) + 1);
      w.pszText = text->data();
      w.cchTextMax = int(text->size());
    }
    return w;
  };
  auto wide_column = [](const LVCOLUMNA& a) { return LVCOLUMNW{a.mask, a.fmt, a.cx, nullptr, 0, a.iSubItem}; };
  switch (message) {
    case LVM_INSERTITEMA:
    case LVM_SETITEMA:
    case LVM_SETITEMTEXTA: {
      auto* a = reinterpret_cast<const LVITEMA*>(lparam);
      // A null structure is passed on as 0, so the wide handler chooses the failure value: -1 for
      // an insertion, FALSE for the others.
      if (a == nullptr) return ListViewProc(hwnd, message == LVM_INSERTITEMA ? LVM_INSERTITEMW : message == LVM_SETITEMA ? LVM_SETITEMW : LVM_SETITEMTEXTW, wparam, 0);
      std::u16string text = Widen(a->pszText);
      LVITEMW w = wide_item(*a, nullptr);
      w.pszText = text.data();
      UINT wide = message == LVM_INSERTITEMA ? LVM_INSERTITEMW : message == LVM_SETITEMA ? LVM_SETITEMW : LVM_SETITEMTEXTW;
      return ListViewProc(hwnd, wide, wparam, reinterpret_cast<LPARAM>(&w));
    }
    case LVM_GETITEMA:
    case LVM_GETITEMTEXTA: {
      auto* a = reinterpret_cast<LVITEMA*>(lparam);
      if (a == nullptr) return message == LVM_GETITEMA ? LRESULT(FALSE) : LRESULT(0);
      // LVM_GETITEMTEXTA wants the text whatever the mask says.
      const bool wants_text = message == LVM_GETITEMTEXTA || (a->mask & LVIF_TEXT) != 0;
      std::u16string text;
      LVITEMW w = wide_item(*a, wants_text ? &text : nullptr);
      LRESULT r = ListViewProc(hwnd, message == LVM_GETITEMA ? LVM_GETITEMW : LVM_GETITEMTEXTW, wparam, reinterpret_cast<LPARAM>(&w));
      // Copied back without looking at the mask or the result: `w` started out with the caller's
      // own values, so a field that was not asked for comes back unchanged.
      a->lParam = w.lParam;
      a->iImage = w.iImage;
      a->state = w.state;
      if (!wants_text) return r;
      // The buffer was filled with zeros, so it is cut to the text actually written, or to nothing
      // if the call failed.
      text.resize(zhk::WideLength(text.c_str(), text.size()));
      int copied = NarrowOut(text, a->pszText, a->cchTextMax);
      // The answer counts the bytes written to the 8-bit buffer, which can differ from the wide
      // count in `r`.
      return message == LVM_GETITEMTEXTA ? LRESULT(copied) : r;
    }
    case LVM_INSERTCOLUMNA:
    case LVM_SETCOLUMNA: {
      auto* a = reinterpret_cast<const LVCOLUMNA*>(lparam);
      UINT wide = message == LVM_INSERTCOLUMNA ? LVM_INSERTCOLUMNW : LVM_SETCOLUMNW;
      if (a == nullptr) return ListViewProc(hwnd, wide, wparam, 0);
      std::u16string text = Widen(a->pszText);
      LVCOLUMNW w = wide_column(*a);
      w.pszText = text.data();
      return ListViewProc(hwnd, wide, wparam, reinterpret_cast<LPARAM>(&w));
    }
    case LVM_GETCOLUMNA: {
      auto* a = reinterpret_cast<LVCOLUMNA*>(lparam);
      if (a == nullptr) return LRESULT(FALSE);
      std::u16string text(std::size_t(std::max(a->cchTextMax, 0)) + 1, u'\0');
      LVCOLUMNW w = wide_column(*a);
      w.pszText = text.data();
      w.cchTextMax = int(text.size());
      LRESULT r = ListViewProc(hwnd, LVM_GETCOLUMNW, wparam, reinterpret_cast<LPARAM>(&w));
      a->cx = w.cx;
      a->fmt = w.fmt;
      a->iSubItem = w.iSubItem;
      // On failure, or when the text was not asked for, the caller's buffer is left as it was.
      if (r != FALSE && (a->mask & LVCF_TEXT) != 0) {
        text.resize(zhk::WideLength(text.c_str(), text.size()));
        NarrowOut(text, a->pszText, a->cchTextMax);
      }
      return r;
    }
    case LVM_FINDITEMA: {
      auto* a = reinterpret_cast<const LVFINDINFOA*>(lparam);
      if (a == nullptr) return LRESULT(-1);
      std::u16string text = Widen(a->psz);
      // A null psz has to stay null: the wide handler then skips the string test, whereas an empty
      // string would match items with empty text.
      LVFINDINFOW w{a->flags, a->psz != nullptr ? text.c_str() : nullptr, a->lParam};
      return ListViewProc(hwnd, LVM_FINDITEMW, wparam, reinterpret_cast<LPARAM>(&w));
    }
    default:
      return std::nullopt;
  }
}

LRESULT ListViewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The wide messages give nullopt here, so a converted message passes through this line once more
  // and then goes on.
  if (auto answer = AnsiMessage(hwnd, message, wparam, lparam)) return *answer;
  auto w = FindWindow(hwnd);
  if (!w) return 0;
  QTreeWidget* t = TreeOf(*w);
  if (t == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  // The number of items on entry; the cases that insert or delete still work with this old value.
  int count = t->topLevelItemCount();
  auto valid = [&](int i) { return i >= 0 && i < count; };
  switch (message) {
    case LVM_INSERTCOLUMNW: {
      auto* col = reinterpret_cast<const LVCOLUMNW*>(lparam);
      if (col == nullptr) return -1;
      int columns = t->columnCount();
      // Out-of-range positions are pulled in: with 3 columns, 99 becomes 3 and appends, and -1
      // becomes 0.
      int at = std::clamp(int(wparam), 0, columns);
      // Titles and widths are saved before the column count changes and then written back in their
      // new order.
      QStringList titles;
      for (int c = 0; c < columns; ++c) titles << t->headerItem()->text(c);
      std::vector<int> widths;
      for (int c = 0; c < columns; ++c) widths.push_back(t->columnWidth(c));
      titles.insert(at, (col->mask & LVCF_TEXT) != 0 ? Q(col->pszText) : QString());
      widths.insert(widths.begin() + at, (col->mask & LVCF_WIDTH) != 0 ? col->cx : 50);
      t->setColumnCount(columns + 1);
      t->setHeaderLabels(titles);
      // Cells right of the new column move one column on.
      for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* item = t->topLevelItem(i);
        // Goes from right to left, so each text is copied before it is overwritten. With 3 columns
        // and a new one at 1, cell 3 takes cell 2, cell 2 takes cell 1, and cell 1 is emptied.
        for (int c = columns; c > at; --c) item->setText(c, item->text(c - 1));
        item->setText(at, QString());
      }
      for (int c = 0; c <= columns; ++c) t->setColumnWidth(c, widths[std::size_t(c)]);
      // The low two bits hold the alignment; anything that is neither right nor centre is shown
      // left.
      int fmt = (col->mask & LVCF_FMT) != 0 ? col->fmt & 3 : LVCFMT_LEFT;
      Qt::Alignment a = fmt == LVCFMT_RIGHT ? Qt::AlignRight : fmt == LVCFMT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
      t->headerItem()->setTextAlignment(at, a | Qt::AlignVCenter);
      return at;
    }
    case LVM_DELETECOLUMN: {
      int c = int(wparam);
      if (c < 0 || c >= t->columnCount()) return FALSE;
      QStringList titles;
      for (int k = 0; k < t->columnCount(); ++k) titles << t->headerItem()->text(k);
      titles.removeAt(c);
      for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* item = t->topLevelItem(i);
        // Goes from left to right, each cell taking its right neighbour's text. The last column is
        // then a leftover copy, which the smaller column count drops.
        for (int k = c; k + 1 < t->columnCount(); ++k) item->setText(k, item->text(k + 1));
      }
      t->setColumnCount(t->columnCount() - 1);
      t->setHeaderLabels(titles);
      return TRUE;
    }
    case LVM_GETCOLUMNWIDTH:
      return int(wparam) >= 0 && int(wparam) < t->columnCount() ? t->columnWidth(int(wparam)) : 0;
    case LVM_SETCOLUMNWIDTH: {
      int c = int(wparam);
      if (c < 0 || c >= t->columnCount()) return FALSE;
      // The width is a signed 16-bit value in the low word: 0xFFFF becomes -1 (LVSCW_AUTOSIZE) and
      // 0xFFFE becomes -2 (LVSCW_AUTOSIZE_USEHEADER), while 120 stays 120.
      int width = int(LOWORD(lparam)) >= 0x8000 ? int(short(LOWORD(lparam))) : int(LOWORD(lparam));
      if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
        t->resizeColumnToContents(c);
      } else {
        t->setColumnWidth(c, width);
      }
      return TRUE;
    }
    case LVM_GETCOLUMNW: {
      auto* col = reinterpret_cast<LVCOLUMNW*>(lparam);
      int c = int(wparam);
      if (col == nullptr || c < 0 || c >= t->columnCount()) return FALSE;
      if ((col->mask & LVCF_WIDTH) != 0) col->cx = t->columnWidth(c);
      if ((col->mask & LVCF_TEXT) != 0) CopyOut(t->headerItem()->text(c), col->pszText, col->cchTextMax);
      if ((col->mask & LVCF_SUBITEM) != 0) col->iSubItem = c;
      if ((col->mask & LVCF_FMT) != 0) col->fmt = LVCFMT_LEFT;
      return TRUE;
    }
    case LVM_SETCOLUMNW: {
      auto* col = reinterpret_cast<const LVCOLUMNW*>(lparam);
      int c = int(wparam);
      if (col == nullptr || c < 0 || c >= t->columnCount()) return FALSE;
      if ((col->mask & LVCF_WIDTH) != 0) t->setColumnWidth(c, col->cx);
      if ((col->mask & LVCF_TEXT) != 0) t->headerItem()->setText(c, Q(col->pszText));
      return TRUE;
    }
    case LVM_INSERTITEMW: {
      auto* it = reinterpret_cast<const LVITEMW*>(lparam);
      // Only whole items can be inserted; the texts of sub-items are set afterwards.
      if (it == nullptr || it->iSubItem != 0) return -1;
      QString text = (it->mask & LVIF_TEXT) != 0 ? Q(it->pszText) : QString();
      int at = std::clamp(it->iItem, 0, count);
      DWORD sort = w->style & (LVS_SORTASCENDING | LVS_SORTDESCENDING);
      // With a sort style the requested position is ignored, and the caller learns the real one
      // from the answer. If both bits are set, ascending wins.
      if (sort != 0) {
        auto texts = [t](int i) { return t->topLevelItem(i)->text(0).toStdU16String(); };
        std::u16string key = text.toStdU16String();
        if ((sort & LVS_SORTASCENDING) != 0) {
          at = SortedListPosition(count, texts, key);
        } else {
          // A new item goes after its equals: inserting "b" into "c", "b", "a" steps past "c" and
          // "b" and gives position 2.
          at = 0;
          while (at < count && zhk::CompareNoCase(texts(at), key) >= 0) ++at;
        }
      }
      auto* item = new QTreeWidgetItem();
      item->setText(0, text);
      item->setData(0, kParamRole, QVariant::fromValue<qlonglong>((it->mask & LVIF_PARAM) != 0 ? qlonglong(it->lParam) : 0));
      // Starting from 0 makes any state the item has at the next report count as a change.
      item->setData(0, kStateRole, 0u);
      {
        // Signals are off so that no report runs before the item has its image and state.
        QSignalBlocker block(t);
        t->insertTopLevelItem(at, item);
      }
      if ((it->mask & LVIF_IMAGE) != 0) SetImage(*w, item, it->iImage);
      // A new item has no state yet, so there is work only if a bit is to be set.
      if ((it->mask & LVIF_STATE) != 0 && (it->stateMask & it->state) != 0) {
        {
          QSignalBlocker block(t);
          ApplyState(t, at, it->state, it->stateMask);
        }
        ReportStates(hwnd);
      }
      return at;
    }
    case LVM_SETITEMW:
    case LVM_GETITEMW: {
      auto* it = reinterpret_cast<LVITEMW*>(lparam);
      // Reading a sub-item beyond the last column is allowed and gives an empty text; writing one
      // is refused below.
      if (it == nullptr || !valid(it->iItem) || it->iSubItem < 0) return FALSE;
      QTreeWidgetItem* item = t->topLevelItem(it->iItem);
      if (message == LVM_GETITEMW) {
        if ((it->mask & LVIF_TEXT) != 0) CopyOut(item->text(it->iSubItem), it->pszText, it->cchTextMax);
        if ((it->mask & LVIF_PARAM) != 0) it->lParam = LPARAM(item->data(0, kParamRole).value<qlonglong>());
        if ((it->mask & LVIF_IMAGE) != 0) it->iImage = item->data(0, kImageRole).isValid() ? item->data(0, kImageRole).toInt() : -1;
        if ((it->mask & LVIF_STATE) != 0) it->state = ActualState(t, item) & it->stateMask;
        return TRUE;
      }
      // Sub-item 0 can be written even while the list has no columns.
      if (it->iSubItem >= t->columnCount() && it->iSubItem != 0) return FALSE;
      if ((it->mask & LVIF_TEXT) != 0) item->setText(it->iSubItem, Q(it->pszText));
      // The item data and the image belong to the whole item, so they are ignored when a sub-item
      // is addressed.
      if ((it->mask & LVIF_PARAM) != 0 && it->iSubItem == 0) item->setData(0, kParamRole, QVariant::fromValue<qlonglong>(qlonglong(it->lParam)));
      if ((it->mask & LVIF_IMAGE) != 0 && it->iSubItem == 0) SetImage(*w, item, it->iImage);
      if ((it->mask & LVIF_STATE) != 0) {
        {
          QSignalBlocker block(t);
          ApplyState(t, it->iItem, it->state, it->stateMask);
        }
        ReportStates(hwnd);
      }
      return TRUE;
    }
    case LVM_SETITEMTEXTW:
    case LVM_GETITEMTEXTW: {
      auto* it = reinterpret_cast<LVITEMW*>(lparam);
      int i = int(wparam);
      if (it == nullptr || !valid(i) || it->iSubItem < 0 || (it->iSubItem >= t->columnCount() && it->iSubItem != 0)) {
        return message == LVM_GETITEMTEXTW ? 0 : FALSE;
      }
      if (message == LVM_GETITEMTEXTW) return CopyOut(t->topLevelItem(i)->text(it->iSubItem), it->pszText, it->cchTextMax);
      t->topLevelItem(i)->setText(it->iSubItem, Q(it->pszText));
      return TRUE;
    }
    case LVM_SETITEMSTATE: {
      auto* it = reinterpret_cast<const LVITEMW*>(lparam);
      // -1 addresses all items. The cast to a 32-bit LONG yields -1 whether the caller passed
      // 0xFFFFFFFF or a sign-extended value.
      int i = int(LONG(wparam));
      if (it == nullptr || (i != -1 && !valid(i))) return FALSE;
      {
        // All items are changed before the one report, so a handler sees the finished selection
        // rather than a half-changed one.
        QSignalBlocker block(t);
        for (int k = 0; k < count; ++k) {
          if (i == -1 || k == i) ApplyState(t, k, it->state, it->stateMask);
        }
      }
      ReportStates(hwnd);
      return TRUE;
    }
    case LVM_GETITEMSTATE:
      return valid(int(wparam)) ? LRESULT(ActualState(t, t->topLevelItem(int(wparam))) & UINT(lparam)) : 0;
    case LVM_GETITEMCOUNT:
      return count;
    case LVM_GETSELECTEDCOUNT:
      return t->selectedItems().size();
    case LVM_GETNEXTITEM: {
      UINT flags = UINT(LOWORD(lparam));
      // The search starts after the given item, so -1 begins at item 0 and the given item itself
      // is never returned.
      for (int i = int(LONG(wparam)) + 1; i < count; ++i) {
        if (i >= 0 && Matches(t, t->topLevelItem(i), flags)) return i;
      }
      return -1;
    }
    case LVM_DELETEITEM: {
      int i = int(wparam);
      if (!valid(i)) return FALSE;
      {
        QSignalBlocker block(t);
        // takeTopLevelItem hands the item over to the caller, so it must be deleted here. The
        // report that follows covers the remaining items, for example one that has become current;
        // the deleted item gets none.
        delete t->takeTopLevelItem(i);
      }
      ReportStates(hwnd);
      return TRUE;
    }
    case LVM_DELETEALLITEMS: {
      // No report follows, since no item is left to report on.
      QSignalBlocker block(t);
      t->clear();
      return TRUE;
    }
    case LVM_FINDITEMW: {
      auto* find = reinterpret_cast<const LVFINDINFOW*>(lparam);
      if (find == nullptr) return -1;
      for (int i = int(LONG(wparam)) + 1; i < count; ++i) {
        if (i < 0) continue;
        QTreeWidgetItem* item = t->topLevelItem(i);
        // If both flags are set, either test is enough for a match. The string test compares whole
        // texts of column 0.
        if ((find->flags & LVFI_PARAM) != 0 && LPARAM(item->data(0, kParamRole).value<qlonglong>()) == find->lParam) return i;
        if ((find->flags & LVFI_STRING) != 0 && find->psz != nullptr &&
            item->text(0).compare(Q(find->psz), Qt::CaseInsensitive) == 0) {
          return i;
        }
      }
      return -1;
    }
    case LVM_ENSUREVISIBLE:
      if (valid(int(wparam))) t->scrollToItem(t->topLevelItem(int(wparam)));
      return valid(int(wparam));
    case LVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr || !valid(int(wparam))) return FALSE;
      // visualItemRect is relative to the viewport, which lies below the header, so the rectangle
      // is moved into the tree's own coordinates. RECT's right edge is exclusive and is built from
      // the width: left 0 and width 100 give 100, where QRect::right() would give 99.
      QRect q = t->visualItemRect(t->topLevelItem(int(wparam)));
      QPoint origin = t->viewport()->mapTo(t, QPoint(0, 0));
      q.translate(origin);
      *r = RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
      return TRUE;
    }
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      LONG_PTR previous = w->extra[kExStyle];
      // A zero mask means all bits. Otherwise only the masked bits change: style 0x21 with mask
      // 0x20 and value 0 becomes 0x01.
      DWORD mask = wparam == 0 ? DWORD(-1) : DWORD(wparam);
      w->extra[kExStyle] = LONG_PTR((DWORD(previous) & ~mask) | (DWORD(lparam) & mask));
      return previous;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return w->extra[kExStyle];
    case LVM_SETIMAGELIST: {
      LONG_PTR slot = int(wparam) == LVSIL_SMALL ? kSmallImages : kNormalImages;
      LONG_PTR previous = w->extra[slot];
      w->extra[slot] = lparam;
      if (slot == kSmallImages) {
        for (int i = 0; i < count; ++i) {
          QTreeWidgetItem* item = t->topLevelItem(i);
          // Icons are copies of the pictures, so they are rebuilt from the remembered index when
          // the list changes.
          if (item->data(0, kImageRole).isValid()) SetImage(*w, item, item->data(0, kImageRole).toInt());
        }
      }
      return previous;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      return 0;
    case WM_GETDLGCODE:
      // Keeps a dialog from using the arrow keys and characters for its own navigation.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_KEYDOWN:
    case WM_CHAR: {
      // Keys move the focus and the selection together; one report follows.
      w->extra[kBatching] = 1;
      LRESULT r = ControlDefault(hwnd, message, wparam, lparam);
      // A handler called while the key was processed may have destroyed the window, so it is
      // looked up again.
      if (auto again = FindWindow(hwnd)) {
        again->extra[kBatching] = 0;
        ReportStates(hwnd);
      }
      return r;
    }
    default:
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// Ties the class name to its message procedure and to the function that makes its widget.
void RegisterListViewClass() { RegisterBuiltinClass(WindowClass{WC_LISTVIEW, ListViewProc, MakeListView}); }

}  // namespace zhk::ui
