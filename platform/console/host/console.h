// The console host: loads snap-ins by class id from the node registry, keeps the scope tree they build,
// runs one or more views (each with the snap-ins' IComponent objects, a result list with its columns,
// console verbs and toolbars), merges menus, toolbars and property pages of the primary snap-in with
// the extensions registered for a node type, and saves and opens console files.
//
// Contract
// - Everything runs on the GUI thread of the process (zhk::ui::StartApplication), which must also have
//   called CoInitialize. A snap-in's call back into the console (IConsole, IConsoleNameSpace,
//   IResultData, ...) is answered at once on that thread.
// - User actions are named as a user names them: a scope item by the path of display names from a
//   snap-in's root ("Root/Folder"), a result row by its index in the list, a menu item by its path of
//   texts ("New/Pool", "All Tasks/Jobs/Create"), a toolbar button by its command id.
// - A snap-in call that fails is reported (Messages(), and the window's status line) and the action
//   ends there; the console goes on.
// - Notifications, in the order snap-ins receive them:
//     expand (once per item):  MMCN_EXPAND (arg TRUE, param the item) to the owner's IComponentData,
//                              then to each NameSpace extension of the item's node type;
//     select a scope item:     the old one: MMCN_SELECT (scope, deselected) to its component and its
//                              toolbars' owners, MMCN_SHOW (FALSE); then the item is expanded once, and
//                              the new one: GetResultViewType, MMCN_ADD_IMAGES, MMCN_SHOW (TRUE),
//                              MMCN_SELECT (scope, selected) to the component and to the toolbars' owners
//                              (the component's IExtendControlbar and the ToolBar extensions);
//     select result rows:      MMCN_SELECT (result, deselected) for the former selection, then
//                              MMCN_SELECT (result, selected) with the row's data object, or with the
//                              component's MMC_MULTI_SELECT_COOKIE object for several rows;
//     delete (verb or key):    MMCN_DELETE to IComponentData for a scope item, to IComponent for rows;
//     refresh verb:            MMCN_REFRESH to the component (the snap-in re-enumerates itself);
//     column click:            MMCN_COLUMN_CLICK (column, sort options) to the component;
//     F1 / help on snap-in:    MMCN_CONTEXTHELP (selection's data object) / MMCN_SNAPINHELP;
//     a page's MMCPropertyChangeNotify: MMCN_PROPERTY_CHANGE (arg TRUE for a scope item, param the
//                              page's value) to the object that made the pages, on the console thread;
//     IConsole::UpdateAllViews: MMCN_VIEW_CHANGE (data, hint) to the snap-in's component in every view;
//     another view activated:  MMCN_ACTIVATE (FALSE) to the component of the selected scope item of the
//                              view left, MMCN_ACTIVATE (TRUE) to that of the view activated;
//     scope items deleted:     MMCN_REMOVE_CHILDREN (param the parent item) to the IComponentData of a
//                              snap-in that added children under the parent, unless it deletes them.
// - Property sheets (the Properties verb and IPropertySheetProvider): the primary's pages and the
//   PropertySheet extensions' in one sheet. The console runs them modal (the verb returns once the sheet
//   closed) or, with SetModelessSheets(true) as zhk-console does, modeless: the verb returns with the
//   sheet open beside the console. A second Properties on an object whose sheet is open brings that
//   sheet forward instead of opening another (FindPropertySheet answers S_OK for it). Wizards are modal.
// - Teardown (Close): open sheets first (each page gets WM_DESTROY, then its release), then each view's
//   components (Destroy), then each snap-in's and extension's IComponentData::Destroy, then the releases.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "console/api/mmc.h"

class QWidget;

namespace zhk::console {

// A stand-alone snap-in the node registry offers.
struct SnapinInfo {
  CLSID clsid{};
  std::u16string name;         // "NameString"
  std::u16string description;  // from its ISnapinAbout, when it has one
  std::u16string provider;
  std::u16string version;
  bool has_image = false;
  HICON image = nullptr;  // its ISnapinAbout image (the snap-in's own)
};

struct ColumnInfo {
  std::u16string title;
  int format = 0;
  int width = 0;
};

struct ToolbarButtonInfo {
  int command = 0;
  std::u16string text;
  std::u16string tooltip;
  bool enabled = false;
  bool hidden = false;
  bool separator = false;
};

// Where a view's window shows its result list and its scope tree, as the window lays them out now: the
// columns' widths, each result row's rectangle and each scope item's shown (its ancestors expanded), in
// the tree's order, all in the window's coordinates.
struct ViewGeometry {
  std::vector<int> column_widths;
  std::vector<RECT> rows;
  std::vector<RECT> scope_rows;
};

struct MenuItemInfo {
  std::u16string text;
  std::u16string status;
  bool grayed = false;
  std::vector<MenuItemInfo> items;  // a popup's items
};

class Console {
 public:
  Console();
  ~Console();  // Close(false)
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // ---- snap-ins ----
  std::vector<SnapinInfo> AvailableSnapins();
  // Creates the stand-alone snap-in, initialises it, shows its snap-in-manager pages (CCT_SNAPIN_MANAGER)
  // as a wizard when it has any, inserts its root and initialises the NameSpace extensions.
  HRESULT AddSnapin(REFCLSID clsid);
  // The Add Snap-in dialog: the stand-alone snap-ins with their images, descriptions, providers and
  // versions; Add (or a double click) adds the selected one as AddSnapin does and closes the dialog.
  // S_OK when a snap-in was added, S_FALSE when the dialog was cancelled. Its controls: the list
  // kAddSnapinList (name, vendor, version; the image), the description kAddSnapinDescription, Add
  // (IDOK) and Cancel (IDCANCEL).
  HRESULT AddSnapinDialog();
  static constexpr int kAddSnapinList = 101;
  static constexpr int kAddSnapinDescription = 102;
  std::size_t SnapinCount() const;

  // ---- views ----
  // A new view (window) over the scope tree; answers its index. The first view exists from the start.
  int NewView();
  std::size_t ViewCount() const;
  // The view's window becomes the active one (its window calls this when the user activates it).
  bool ActivateView(int view);
  // Property sheets modeless (see above); modal when not set.
  void SetModelessSheets(bool modeless);
  // The property sheets open now, oldest first.
  std::vector<HWND> OpenSheets();
  // The view's window (made on first use, not shown): the scope tree, the result list, the toolbars,
  // the Action menu and the status line. Closing the console deletes it.
  QWidget* Window(int view);
  ViewGeometry Geometry(int view);

  bool Expand(int view, const std::u16string& path);
  bool SelectScope(int view, const std::u16string& path);
  bool SelectResults(int view, const std::vector<int>& rows);
  bool PressDelete(int view);
  // REFRESH, PROPERTIES, DELETE or OPEN on the current selection; false when the verb is not enabled.
  bool Verb(int view, MMC_CONSOLE_VERB verb);
  bool ColumnClick(int view, int column);
  // The user drags a column's edge: the column gets `width` pixels.
  bool ResizeColumn(int view, int column, int width);
  bool ContextHelp(int view);
  bool SnapinHelp(int view);
  // The context menu of the current selection with the insertion points `allowed` lets snap-ins use.
  std::vector<MenuItemInfo> Menu(int view, LONG allowed = CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW |
                                                            CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW);
  bool MenuCommand(int view, const std::u16string& path,
                   LONG allowed = CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK |
                                  CCM_INSERTIONALLOWED_VIEW);
  std::vector<ToolbarButtonInfo> Toolbar(int view);
  bool ToolbarClick(int view, int command);

  // ---- what the views show ----
  std::vector<std::u16string> ScopeChildren(const std::u16string& path);  // empty path: the roots
  std::vector<ColumnInfo> Columns(int view);
  std::vector<std::vector<std::u16string>> ResultRows(int view);
  // Each row's image index in the result pane's image list (-1: none).
  std::vector<int> ResultImages(int view);
  std::vector<int> SelectedRows(int view);
  bool VerbEnabled(int view, MMC_CONSOLE_VERB verb);
  MMC_CONSOLE_VERB DefaultVerb(int view);
  std::u16string SelectedScopePath(int view);

  // ---- console files ----
  // Writes the console whole to a temporary file and renames it into place.
  HRESULT Save(const std::string& path, std::u16string* error);
  // Reads a console file and loads its snap-ins; a damaged file is refused (and nothing loaded) with
  // the reason in *error.
  HRESULT Open(const std::string& path, std::u16string* error);
  // True when a snap-in's IPersistStream answers IsDirty with S_OK.
  bool IsDirty();

  // Ends the console (see Teardown above). With `ask`, a dirty console first asks whether to save it
  // (Yes saves to the file it was opened from or last saved to, Cancel keeps it open: false).
  bool Close(bool ask);

  // Failures of snap-in calls and of the console's own steps, oldest first.
  const std::vector<std::u16string>& Messages() const;
  HWND MainWindow();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The file format of a saved console:
//   "ZHKCONSL" (8 bytes), u32 version (1), u32 snap-in count, then per snap-in: 16-byte class id,
//   u32 length and that many bytes of its IPersistStream state; u32 view count, then per view: i32
//   left, top, width, height of its window, u32 scope-pane width, string of the selected scope item's
//   place (its positions among its siblings from the root down, "0/1");
//   last, u32 CRC-32 of everything before it. Numbers little-endian; a string is a u32 count of UTF-16
//   units and the units. At most 64 snap-ins, 16 MB of state each, 16 views.
inline constexpr char kConsoleFileMagic[8] = {'Z', 'H', 'K', 'C', 'O', 'N', 'S', 'L'};
inline constexpr uint32_t kConsoleFileVersion = 1;

}  // namespace zhk::console
