// A view's window: the scope tree on the left, the result list (report view) on the right, the
// snap-ins' toolbars on top, the Action menu of the selection, and the console's last message in the
// status line. The window shows the console's model and turns the user's input into the console's
// actions; it keeps no state of its own beyond what Qt needs to draw.
#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QIcon>
#include <QPixmap>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>

#include "base/strings.h"
#include "ui/win/app.h"
#include "ui/win/winuser.h"
#include "console/host/objects.h"
#include "ui/controls/imagelist_internal.h"

namespace zhk::console {
namespace {

QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

constexpr int kItemRole = Qt::UserRole + 1;

void SetIcon(QTreeWidgetItem* item, const QImage& image) {
  if (!image.isNull()) item->setIcon(0, QIcon(QPixmap::fromImage(image)));
}

class ConsoleWindow final : public QMainWindow {
 public:
  // A saved place made smaller, as little as needed, to fit the work area of the screen it stands on
  // (the first screen when it stands on none), and moved onto it: a console saved on a larger screen,
  // or the default size on a small one, is never cut off.
  static QRect OnItsScreen(QRect place) {
    QScreen* screen = QGuiApplication::screenAt(place.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return place;
    const QRect work = screen->availableGeometry();
    place.setSize(place.size().boundedTo(work.size()));
    place.moveLeft(std::clamp(place.left(), work.left(), work.right() + 1 - place.width()));
    place.moveTop(std::clamp(place.top(), work.top(), work.bottom() + 1 - place.height()));
    return place;
  }

  ConsoleWindow(Console* console, Console::State* s, View* view) : console_(console), s_(s), view_(view) {
    setWindowTitle(QStringLiteral("Console"));
    auto* split = new QSplitter(this);
    scope_ = new QTreeWidget(split);
    scope_->setHeaderHidden(true);
    scope_->setObjectName(QStringLiteral("scope"));
    // The tree's one column is as wide as its widest item: a name wider than the pane scrolls into
    // view rather than being cut short.
    scope_->header()->setStretchLastSection(false);
    scope_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    results_ = new QTreeWidget(split);
    results_->setObjectName(QStringLiteral("results"));
    results_->setRootIsDecorated(false);
    results_->setUniformRowHeights(true);
    results_->header()->setSectionsClickable(true);
    results_->header()->setStretchLastSection(false);
    scope_->setIconSize(QSize(16, 16));
    results_->setIconSize(QSize(16, 16));
    split->addWidget(scope_);
    split->addWidget(results_);
    split_ = split;
    setCentralWidget(split);
    toolbar_ = addToolBar(QStringLiteral("Snap-ins"));
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QMenu* file = menuBar()->addMenu(QStringLiteral("&Console"));
    connect(file->addAction(QStringLiteral("&Add Snap-in...")), &QAction::triggered, this,
            [this] { console_->AddSnapinDialog(); });
    action_menu_ = menuBar()->addMenu(QStringLiteral("&Action"));
    connect(action_menu_, &QMenu::aboutToShow, this, [this] { FillMenu(action_menu_); });
    statusBar();
    const View::Layout& l = view_->saved;
    setGeometry(OnItsScreen(QRect(l.left, l.top, l.width, l.height)));
    split->setSizes({l.scope_width, std::max(l.width - l.scope_width, 100)});

    connect(scope_, &QTreeWidget::itemSelectionChanged, this, [this] {
      if (filling_) return;
      auto items = scope_->selectedItems();
      if (items.isEmpty()) return;
      auto* item = s_->Item(items.front()->data(0, kItemRole).toLongLong());
      if (item != nullptr) s_->SelectScope(view_, item);
    });
    connect(scope_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* w) {
      if (filling_) return;
      auto* item = s_->Item(w->data(0, kItemRole).toLongLong());
      if (item != nullptr) s_->ExpandItem(view_, item);
    });
    connect(results_, &QTreeWidget::itemSelectionChanged, this, [this] {
      if (filling_) return;
      std::vector<int> rows;
      for (int i = 0; i < results_->topLevelItemCount(); ++i) {
        if (results_->topLevelItem(i)->isSelected()) rows.push_back(i);
      }
      console_->SelectResults(view_->index, rows);
    });
    connect(results_->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { console_->ColumnClick(view_->index, column); });
    connect(results_->header(), &QHeaderView::sectionResized, this, [this](int column, int, int width) {
      if (!filling_ && column >= 0 && std::size_t(column) < view_->columns.size()) view_->columns[column].width = width;
    });
    view_->changed = [this] { dirty_ = true; QMetaObject::invokeMethod(this, [this] { Refill(); }, Qt::QueuedConnection); };
    // A refill that comes due while a snap-in waits for a call waits for the call's end: the snap-in
    // may be midway through changing its items. The windows' timers run again only then.
    after_call_.setSingleShot(true);
    after_call_.setInterval(0);
    connect(&after_call_, &QTimer::timeout, this, [this] { Refill(); });
    // A window never shown has no layout of its own yet: the saved one stays.
    view_->layout = [this](View::Layout* out) {
      if (!isVisible()) return;
      QRect g = geometry();
      *out = View::Layout{g.left(), g.top(), g.width(), g.height(), split_->sizes().value(0)};
    };
    Refill();
  }

  ~ConsoleWindow() override {
    view_->changed = nullptr;
    view_->layout = nullptr;
  }

  // Brings the widgets up to date with the model now.
  void Refill() {
    if (!dirty_ && filled_) return;
    if (ui::CallWaiting()) {
      after_call_.start();
      return;
    }
    dirty_ = false;
    filled_ = true;
    if (s_->closed) return;
    filling_ = true;
    FillScope();
    FillResults();
    FillToolbar();
    if (!s_->messages.empty()) statusBar()->showMessage(Q(s_->messages.back()));
    filling_ = false;
  }

  QTreeWidget* results() { return results_; }
  QTreeWidget* scope() { return scope_; }

 protected:
  void changeEvent(QEvent* event) override {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
      console_->ActivateView(view_->index);
      StandMainWindowHere();
    }
  }
  // The console's main window, which snap-ins and the console own their dialogs and sheets by, is
  // hidden; it stands where the frame the user sees stands, so that they open over that frame.
  void showEvent(QShowEvent* event) override {
    QMainWindow::showEvent(event);
    StandMainWindowHere();
  }
  void moveEvent(QMoveEvent* event) override {
    QMainWindow::moveEvent(event);
    if (isVisible()) StandMainWindowHere();
  }
  void resizeEvent(QResizeEvent* event) override {
    QMainWindow::resizeEvent(event);
    if (isVisible()) StandMainWindowHere();
  }
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Delete: console_->PressDelete(view_->index); return;
      case Qt::Key_F1: console_->ContextHelp(view_->index); return;
      case Qt::Key_F5: console_->Verb(view_->index, MMC_VERB_REFRESH); return;
      default: QMainWindow::keyPressEvent(event);
    }
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    // A right-click acts on the item under the pointer, which it selects first: a scope item (and its
    // menu, whatever result row was selected) or a result row.
    if (event->reason() == QContextMenuEvent::Mouse) {
      QWidget* hit = childAt(event->pos());
      if (hit == scope_->viewport()) {
        QTreeWidgetItem* item = scope_->itemAt(scope_->viewport()->mapFromGlobal(event->globalPos()));
        if (item == nullptr) return;
        SelectScopeItem(item);
      } else if (hit == results_->viewport()) {
        QTreeWidgetItem* row = results_->itemAt(results_->viewport()->mapFromGlobal(event->globalPos()));
        if (row != nullptr && !row->isSelected()) results_->setCurrentItem(row);
      }
    }
    Refill();
    QMenu menu;
    FillMenu(&menu);
    if (!menu.isEmpty()) menu.exec(event->globalPos());
  }

 private:
  void StandMainWindowHere() {
    if (s_->main == nullptr) return;
    QRect frame = frameGeometry();
    MoveWindow(s_->main, frame.left(), frame.top(), frame.width(), frame.height(), FALSE);
  }
  // Selects a scope item as a click on it does; when it is the selected one already, the result rows'
  // selection goes, so that the item's own menu and verbs apply again.
  void SelectScopeItem(QTreeWidgetItem* w) {
    auto* item = s_->Item(w->data(0, kItemRole).toLongLong());
    if (item == nullptr) return;
    if (item != view_->selected) {
      s_->SelectScope(view_, item);
    } else if (!view_->selection.empty()) {
      s_->SelectRows(view_, {});
    }
  }
  void AddScope(QTreeWidgetItem* parent, ScopeItem* item) {
    auto* w = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(scope_);
    w->setText(0, Q(s_->ItemName(item)));
    w->setData(0, kItemRole, qlonglong(item->id));
    const int image = item->expanded && item->open_image >= 0 ? item->open_image : item->image;
    if (image >= 0 && item->owner->scope_images != nullptr) {
      SetIcon(w, item->owner->scope_images->Image(image));
    } else if (item == item->owner->root && item->owner->static_images != nullptr) {
      SetIcon(w, ui::ImageListImage(item->owner->static_images, item->expanded ? 1 : 0));
    }
    w->setChildIndicatorPolicy(item->expanded && item->children.empty() ? QTreeWidgetItem::DontShowIndicator
                                                                        : QTreeWidgetItem::ShowIndicator);
    for (ScopeItem* child : item->children) AddScope(w, child);
    if (item->expanded && !item->children.empty()) w->setExpanded(true);
    if (item == view_->selected) w->setSelected(true);
  }
  void FillScope() {
    scope_->clear();
    for (ScopeItem* root : s_->roots) AddScope(nullptr, root);
  }
  void FillResults() {
    results_->clear();
    QStringList titles;
    for (const ColumnInfo& c : view_->columns) titles << Q(c.title);
    if (titles.isEmpty()) titles << QString();
    results_->setColumnCount(int(titles.size()));
    results_->setHeaderLabels(titles);
    for (std::size_t c = 0; c < view_->columns.size(); ++c) results_->header()->resizeSection(int(c), view_->columns[c].width);
    bool multi = (view_->view_options & MMC_VIEW_OPTIONS_MULTISELECT) != 0 && (view_->style & MMC_SINGLESEL) == 0;
    results_->setSelectionMode(multi ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    for (auto& row : view_->rows) {
      auto* w = new QTreeWidgetItem(results_);
      for (int c = 0; c < results_->columnCount(); ++c) w->setText(c, Q(s_->RowText(view_, row.get(), c)));
      if (row->image >= 0) SetIcon(w, view_->result_images->Image(row->image));
      if (std::find(view_->selection.begin(), view_->selection.end(), row->id) != view_->selection.end()) {
        w->setSelected(true);
      }
    }
  }
  void FillToolbar() {
    toolbar_->clear();
    for (const ToolbarButtonInfo& b : console_->Toolbar(view_->index)) {
      if (b.hidden) continue;
      if (b.separator) {
        toolbar_->addSeparator();
        continue;
      }
      QAction* a = toolbar_->addAction(Q(b.text));
      a->setToolTip(Q(b.tooltip));
      a->setEnabled(b.enabled);
      int command = b.command;
      connect(a, &QAction::triggered, this, [this, command] { console_->ToolbarClick(view_->index, command); });
    }
  }
  void AddMenuItems(QMenu* menu, const std::vector<MenuItemInfo>& items, const std::u16string& prefix) {
    for (const MenuItemInfo& item : items) {
      std::u16string path = prefix.empty() ? item.text : prefix + u"/" + item.text;
      if (!item.items.empty()) {
        AddMenuItems(menu->addMenu(Q(item.text)), item.items, path);
        continue;
      }
      QAction* a = menu->addAction(Q(item.text));
      a->setStatusTip(Q(item.status));
      a->setEnabled(!item.grayed);
      connect(a, &QAction::triggered, this, [this, path] { console_->MenuCommand(view_->index, path); });
    }
  }
  void FillMenu(QMenu* menu) {
    menu->clear();
    AddMenuItems(menu, console_->Menu(view_->index), u"");
    struct VerbItem {
      MMC_CONSOLE_VERB verb;
      const char* text;
    };
    const VerbItem verbs[] = {{MMC_VERB_OPEN, "Open"}, {MMC_VERB_DELETE, "Delete"}, {MMC_VERB_REFRESH, "Refresh"},
                              {MMC_VERB_PROPERTIES, "Properties"}};
    bool separated = false;
    for (const VerbItem& v : verbs) {
      if (!view_->verbs->Enabled(v.verb)) continue;
      if (!separated && !menu->isEmpty()) menu->addSeparator();
      separated = true;
      MMC_CONSOLE_VERB verb = v.verb;
      connect(menu->addAction(QString::fromLatin1(v.text)), &QAction::triggered, this,
              [this, verb] { console_->Verb(view_->index, verb); });
    }
  }

  Console* console_;
  Console::State* s_;
  View* view_;
  QSplitter* split_ = nullptr;
  QTreeWidget* scope_ = nullptr;
  QTreeWidget* results_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QMenu* action_menu_ = nullptr;
  QTimer after_call_;
  bool filling_ = false;
  bool dirty_ = false;
  bool filled_ = false;
};

ConsoleWindow* WindowOf(Console::State* s, int index) {
  View* view = s->ViewAt(index);
  return view != nullptr ? static_cast<ConsoleWindow*>(view->window) : nullptr;
}

}  // namespace

QWidget* Console::Window(int index) {
  View* view = s_->ViewAt(index);
  if (view == nullptr || s_->closed) return nullptr;
  if (view->window == nullptr) view->window = new ConsoleWindow(this, s_.get(), view);
  auto* window = static_cast<ConsoleWindow*>(view->window);
  window->Refill();
  return window;
}

ViewGeometry Console::Geometry(int index) {
  ViewGeometry out;
  ConsoleWindow* window = WindowOf(s_.get(), index);
  if (window == nullptr) return out;
  window->Refill();
  QTreeWidget* results = window->results();
  QWidget* port = results->viewport();
  for (int c = 0; c < results->header()->count() && std::size_t(c) < s_->ViewAt(index)->columns.size(); ++c) {
    out.column_widths.push_back(results->header()->sectionSize(c));
  }
  for (int i = 0; i < results->topLevelItemCount(); ++i) {
    QRect r = results->visualItemRect(results->topLevelItem(i));
    QPoint at = port->mapTo(window, r.topLeft());
    out.rows.push_back(RECT{at.x(), at.y(), at.x() + r.width(), at.y() + r.height()});
  }
  QTreeWidget* scope = window->scope();
  for (QTreeWidgetItemIterator it(scope); *it != nullptr; ++it) {
    QRect r = scope->visualItemRect(*it);
    if (r.isEmpty()) continue;  // under a collapsed item
    QPoint at = scope->viewport()->mapTo(window, r.topLeft());
    out.scope_rows.push_back(RECT{at.x(), at.y(), at.x() + r.width(), at.y() + r.height()});
  }
  return out;
}

void Console::State::DropWindow(View* view) {
  if (view->window != nullptr) {
    view->changed = nullptr;
    view->layout = nullptr;
    delete view->window;
    view->window = nullptr;
  }
}

}  // namespace zhk::console
