// The list box over a QListWidget: sorted or in insertion order, item data, single or multiple
// selection, LBN_SELCHANGE and LBN_DBLCLK for the user's doing.
#include <QListWidget>

#include "ui/controls/controls_internal.h"
#include "ui/win/window_table.h"

namespace zhk::ui {
namespace {

// Runs a list box by translating LB_ messages into calls on a QListWidget, which holds the
// entries, their selection and their item data. `MakeListBox` builds the widget and turns its
// signals into notifications to the parent; `ListBoxProc` answers the messages. The two are tied
// by signal blocking: the procedure silences the widget while it handles a message itself and
// lifts this before default handling, so the user's input still notifies.
QListWidget* ListOf(const Window& w) { return qobject_cast<QListWidget*>(w.widget.data()); }

// The style is read at each event rather than captured when the widget is made, so the window's
// present style decides.
bool Notifies(HWND hwnd) {
  auto w = FindWindow(hwnd);
  return w && (w->style & LBS_NOTIFY) != 0;
}

QWidget* MakeListBox(QWidget* parent, DWORD style) {
  auto* list = new QListWidget(parent);
  // LBS_MULTIPLESEL wins when both multiple-selection styles are set.
  list->setSelectionMode((style & LBS_MULTIPLESEL) != 0   ? QAbstractItemView::MultiSelection
                         : (style & LBS_EXTENDEDSEL) != 0 ? QAbstractItemView::ExtendedSelection
                                                          : QAbstractItemView::SingleSelection);
  list->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  // Changes the program makes block the signals; what arrives here is the user's.
  QObject::connect(list, &QListWidget::itemSelectionChanged, list, [list] {
    if (auto w = WindowOfWidget(list); w && w->widget == list && Notifies(w->hwnd)) NotifyParent(w->hwnd, LBN_SELCHANGE);
  });
  QObject::connect(list, &QListWidget::itemDoubleClicked, list, [list](QListWidgetItem*) {
    if (auto w = WindowOfWidget(list); w && w->widget == list && Notifies(w->hwnd)) NotifyParent(w->hwnd, LBN_DBLCLK);
  });
  return list;
}

// `i` must be a valid row, because `item` gives null for any other.
std::u16string ItemText(QListWidget* l, int i) { return l->item(i)->text().toStdU16String(); }

LRESULT ListBoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = FindWindow(hwnd);
  if (!w) return 0;
  QListWidget* l = ListOf(*w);
  if (l == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  auto text_of = [](LPARAM v) {
    auto s = reinterpret_cast<LPCWSTR>(v);
    return s == nullptr ? std::u16string() : std::u16string(s);
  };
  // The cast to LONG turns a WPARAM of -1 back into a negative number, which is refused instead of
  // passing as a huge index.
  auto valid = [&](WPARAM i) { return LONG(i) >= 0 && int(i) < l->count(); };
  auto texts = [l](int i) { return ItemText(l, i); };
  bool multiple = (w->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
  // Inserting, deleting and selecting can all change the selection, so the block covers the whole
  // switch; it ends on return.
  QSignalBlocker block(l);
  switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      std::u16string t = text_of(lparam);
      int at = l->count();
      // LB_INSERTSTRING takes the index as given, even with LBS_SORT. An index of -1 or equal to
      // the count appends; a greater one fails.
      if (message == LB_INSERTSTRING && LONG(wparam) >= 0) {
        if (int(wparam) > l->count()) return LB_ERR;
        at = int(wparam);
      } else if (message == LB_ADDSTRING && (w->style & LBS_SORT) != 0) {
        // With "apple" and "Pear" present, "pear" goes to 2, after its equal.
        at = SortedListPosition(l->count(), texts, t);
      }
      auto* item = new QListWidgetItem(QString::fromStdU16String(t));
      item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(0));
      l->insertItem(at, item);
      return at;
    }
    case LB_DELETESTRING:
      if (!valid(wparam)) return LB_ERR;
      // `takeItem` hands the entry over to the caller, so it must be deleted here. The answer is
      // the number of entries left.
      delete l->takeItem(int(wparam));
      return l->count();
    case LB_RESETCONTENT:
      l->clear();
      return 0;
    case LB_GETCOUNT:
      return l->count();
    // No buffer size is passed: the caller must provide room for LB_GETTEXTLEN units plus the
    // terminating zero, which the returned length leaves out.
    case LB_GETTEXT: {
      if (!valid(wparam) || lparam == 0) return LB_ERR;
      std::u16string t = ItemText(l, int(wparam));
      auto* out = reinterpret_cast<LPWSTR>(lparam);
      std::copy(t.begin(), t.end(), out);
      out[t.size()] = 0;
      return LRESULT(t.size());
    }
    case LB_GETTEXTLEN:
      return valid(wparam) ? LRESULT(ItemText(l, int(wparam)).size()) : LB_ERR;
    case LB_GETCURSEL: {
      // With multiple selection this is the current row, which need not be selected.
      if (multiple) return l->currentRow() < 0 ? LB_ERR : l->currentRow();
      auto selected = l->selectedItems();
      return selected.isEmpty() ? LB_ERR : l->row(selected.first());
    }
    case LB_SETCURSEL:
      if (multiple) return LB_ERR;
      // Clearing comes before the index check, so a refused index also leaves nothing selected.
      l->clearSelection();
      if (!valid(wparam)) {
        // NoUpdate moves only the current row, as the selection is already empty.
        l->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
        return LONG(wparam) == -1 ? 0 : LB_ERR;
      }
      l->setCurrentRow(int(wparam), QItemSelectionModel::ClearAndSelect);
      l->scrollToItem(l->item(int(wparam)));
      return LRESULT(wparam);
    case LB_SETSEL: {
      if (!multiple) return LB_ERR;
      // The index is in lParam and the new state in wParam; -1 means all entries. Any other index
      // outside the list changes nothing and gives LB_ERR.
      int i = int(LONG(lparam));
      for (int k = 0; k < l->count(); ++k) {
        if (i == -1 || k == i) l->item(k)->setSelected(wparam != 0);
      }
      return i == -1 || (i >= 0 && i < l->count()) ? 0 : LB_ERR;
    }
    case LB_GETSEL:
      return valid(wparam) ? (l->item(int(wparam))->isSelected() ? 1 : 0) : LB_ERR;
    case LB_GETSELCOUNT:
      return multiple ? LRESULT(l->selectedItems().size()) : LB_ERR;
    case LB_GETSELITEMS: {
      if (!multiple || lparam == 0) return LB_ERR;
      auto* out = reinterpret_cast<int*>(lparam);
      int n = 0;
      // wParam is the room in `out`, counted in ints: with 1, 3 and 4 selected and room for 2, it
      // writes 1 and 3 and returns 2.
      for (int k = 0; k < l->count() && n < int(wparam); ++k) {
        if (l->item(k)->isSelected()) out[n++] = k;
      }
      return n;
    }
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT: {
      // wParam is the entry before the first one searched, so -1 starts at the top, and passing
      // the last hit continues from there.
      int i = FindListItem(l->count(), texts, int(LONG(wparam)), text_of(lparam), message == LB_FINDSTRINGEXACT);
      return i < 0 ? LB_ERR : i;
    }
    case LB_SELECTSTRING: {
      if (multiple) return LB_ERR;
      int i = FindListItem(l->count(), texts, int(LONG(wparam)), text_of(lparam), false);
      if (i < 0) return LB_ERR;
      l->setCurrentRow(i, QItemSelectionModel::ClearAndSelect);
      return i;
    }
    case LB_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr || !valid(wparam)) return LB_ERR;
      // `visualItemRect` counts from the viewport, which lies inside the frame; the shift makes it
      // relative to the list box itself. Right and bottom are exclusive: left 1 and width 100 give
      // right 101.
      QRect q = l->visualItemRect(l->item(int(wparam))).translated(l->viewport()->mapTo(l, QPoint(0, 0)));
      *r = RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
      return TRUE;
    }
    case LB_GETITEMDATA:
      return valid(wparam) ? LRESULT(l->item(int(wparam))->data(Qt::UserRole).value<qlonglong>()) : LB_ERR;
    case LB_SETITEMDATA:
      if (!valid(wparam)) return LB_ERR;
      // The value is stored as a bare number: deleting the entry frees nothing it may point to.
      l->item(int(wparam))->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(qlonglong(lparam)));
      return 0;
    case WM_SETFOCUS:
      if ((w->style & LBS_NOTIFY) != 0) NotifyParent(hwnd, LBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      if ((w->style & LBS_NOTIFY) != 0) NotifyParent(hwnd, LBN_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE:
      // Arrow keys and characters stay with the list for moving and searching; Tab is not claimed,
      // so the dialog can use it.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    default:
      // Must come before the default handling, which passes input to the widget: with signals
      // still blocked, the user's selection would send no LBN_SELCHANGE.
      block.unblock();
      return ControlDefault(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterListBoxClass() { RegisterBuiltinClass(WindowClass{WC_LISTBOX, ListBoxProc, MakeListBox}); }

}  // namespace zhk::ui
