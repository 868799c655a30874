// The console's internal state and the COM objects it hands to snap-ins (see console.h for the
// contract). Only the host's own sources include this.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/host/console.h"
#include "ui/controls/commctrl.h"

namespace zhk::console {

struct Snapin;
struct ScopeItem;
struct View;
class ViewComponent;
class SnapinConsole;
class ImageListObject;
class VerbObject;
class ToolbarObject;

// Every object handed out keeps a pointer to the console's state, which Close() clears: a snap-in
// that keeps a reference after its Destroy gets E_UNEXPECTED from then on, never a dangling call.
class HostObject {
 public:
  explicit HostObject(Console::State* s);
  virtual ~HostObject();
  Console::State* s;
};

// COM reference counting for host objects.
#define ZHK_HOST_REFCOUNT                                \
  ULONG AddRef() override { return ++refs_; }            \
  ULONG Release() override {                             \
    ULONG left = --refs_;                                \
    if (left == 0) delete this;                          \
    return left;                                         \
  }                                                      \
                                                         \
 private:                                                \
  ULONG refs_ = 1;                                       \
                                                         \
 public:

struct ScopeItem {
  HSCOPEITEM id = 0;
  Snapin* owner = nullptr;
  LPARAM cookie = 0;
  bool callback_name = false;
  std::u16string name;
  int image = -1;
  int open_image = -1;
  int children_hint = -1;
  ScopeItem* parent = nullptr;
  std::vector<ScopeItem*> children;
  bool expanded = false;
};

struct Snapin {
  CLSID clsid{};
  bool standalone = true;
  IComponentData* data = nullptr;
  IExtendContextMenu* menu = nullptr;
  IExtendPropertySheet* sheet = nullptr;
  IPersistStream* persist = nullptr;
  SnapinConsole* console = nullptr;
  ImageListObject* scope_images = nullptr;
  // The static folder's small pictures from the snap-in's ISnapinAbout: closed, then open. Its root
  // shows them until the snap-in gives the root images of its own.
  HIMAGELIST static_images = nullptr;
  ScopeItem* root = nullptr;
  bool destroyed = false;
  std::u16string Name() const;
};

struct Row {
  HRESULTITEM id = 0;
  ViewComponent* owner = nullptr;
  LPARAM lparam = 0;
  bool callback = false;
  std::u16string text;
  int image = -1;
  UINT state = 0;
  bool scope_item = false;
  HSCOPEITEM scope_id = 0;  // a child scope item of the selected item, listed by the console itself
};

struct View {
  int index = 0;
  ScopeItem* selected = nullptr;
  std::vector<std::unique_ptr<Row>> rows;
  std::vector<ColumnInfo> columns;
  std::map<Snapin*, ViewComponent*> components;
  VerbObject* verbs = nullptr;
  ImageListObject* result_images = nullptr;
  std::vector<ToolbarObject*> toolbars;
  std::vector<HRESULTITEM> selection;  // the rows selected now, in list order
  LONG view_options = 0;
  DWORD style = 0;
  int sort_column = -1;
  DWORD sort_options = 0;
  QWidget* window = nullptr;
  std::function<void()> changed;  // the window's refresh, when it has one
  // The window's place and the scope pane's width: read back from the window (layout) when saved,
  // given to the window when it is made.
  struct Layout {
    int32_t left = 0, top = 0, width = 800, height = 560, scope_width = 220;
  } saved;
  std::function<void(Layout*)> layout;
};

// A pending sheet (IPropertySheetProvider between CreatePropertySheet and Show).
struct SheetRequest {
  std::u16string title;
  bool property_sheet = true;
  Snapin* snapin = nullptr;         // whose object the sheet shows (the primary)
  IComponent* component = nullptr;  // for a result item: the component that made the pages (not held)
  MMC_COOKIE cookie = 0;
  IDataObject* object = nullptr;
  DWORD options = 0;
  ui::PropertySheetPages* pages = nullptr;
  bool scope = true;
};

struct Console::State {
  Console* console = nullptr;
  std::vector<std::unique_ptr<Snapin>> snapins;     // stand-alone snap-ins, in the order added
  std::vector<std::unique_ptr<Snapin>> extensions;  // loaded extensions
  std::map<HSCOPEITEM, std::unique_ptr<ScopeItem>> items;
  std::vector<ScopeItem*> roots;
  std::vector<std::unique_ptr<View>> views;
  std::vector<std::u16string> messages;
  std::vector<HostObject*> objects;
  HWND main = nullptr;
  std::string file;
  HSCOPEITEM next_item = 0x1000;
  HRESULTITEM next_row = 0x5000;
  // The property sheets open now (a modal one while it runs, modeless ones until their windows go),
  // oldest first: whose object each shows, so that a second Properties on it finds it.
  struct OpenSheet {
    HWND hwnd = nullptr;
    Snapin* snapin = nullptr;
    IComponent* component = nullptr;  // not held; nullptr for a scope item's sheet
    MMC_COOKIE cookie = 0;
  };
  std::vector<OpenSheet> sheets;
  bool modeless_sheets = false;
  int active_view = -1;
  bool closed = false;
  // Targets of the notification handles given to pages: the object that made the pages.
  struct ChangeTarget {
    IComponentData* data = nullptr;
    IComponent* component = nullptr;
    bool scope = true;
  };
  std::vector<ChangeTarget> change_targets;

  Snapin* CreateSnapin(REFCLSID clsid, const std::vector<BYTE>* state, HRESULT* result);
  void FinishSnapin(Snapin* snapin);
  void Report(const std::u16string& what);
  void ReportCall(const Snapin* snapin, const char* call, HRESULT hr);
  void Changed();
  View* ViewAt(int index);
  ScopeItem* Item(HSCOPEITEM id);
  std::u16string ItemName(ScopeItem* item);
  // The item at `path`; with `expanding`, each item on the way is expanded as a user opens it.
  ScopeItem* Find(const std::u16string& path, View* expanding = nullptr);
  std::u16string PathOf(ScopeItem* item);
  IDataObject* ScopeDataObject(ScopeItem* item, DATA_OBJECT_TYPES type = CCT_SCOPE);
  // Removes the item's children (and the item itself with `delete_this`). Another snap-in than `caller`
  // that added children under an item hears MMCN_REMOVE_CHILDREN for that item first.
  void DeleteScopeItem(ScopeItem* item, bool delete_this, Snapin* caller = nullptr);
  ViewComponent* Component(View* view, Snapin* snapin);
  Snapin* LoadExtension(REFCLSID clsid);
  std::vector<CLSID> Extensions(const GUID& node_type, const char16_t* kind);
  void ExpandItem(View* view, ScopeItem* item);
  void SelectScope(View* view, ScopeItem* item);
  void SelectRows(View* view, const std::vector<int>& rows);
  void NotifySelection(View* view, bool select);
  // With `row_item`: the scope item behind a selected row that lists a child scope item (else nullptr).
  IDataObject* SelectionObject(View* view, ViewComponent** owner, bool* scope, ScopeItem** row_item = nullptr);
  // Lists the selected item's child scope items as rows: rows of items gone are dropped, new children
  // are added after the rows of the others.
  void SyncScopeRows(View* view);
  HRESULT RunSheet(SheetRequest* sheet, LONG_PTR parent, int start_page);
  // The open sheet of the object, brought to the front; nullptr when there is none. A null component
  // matches a scope item's sheet.
  HWND BringSheetForward(Snapin* snapin, IComponent* component, MMC_COOKIE cookie);
  // Drops the sheets whose windows went.
  void ForgetClosedSheets();
  // MMCN_ACTIVATE (TRUE or FALSE) to the component of the view's selected scope item.
  void NotifyActivate(View* view, bool active);
  // An extension's CreatePropertyPages that fails declines to add pages (it has none for this object,
  // or cannot make them); only the primary's failure is reported.
  HRESULT AddPages(SheetRequest* sheet, IUnknown* provider, IComponentData* data, IComponent* component,
                   bool extension = false);
  LONG_PTR NotifyHandle(IComponentData* data, IComponent* component, bool scope);
  void UpdateAllViews(Snapin* snapin, IDataObject* object, LPARAM data, LONG_PTR hint);
  Row* RowById(View* view, HRESULTITEM id);
  std::u16string RowText(View* view, Row* row, int column);
  void SortRows(View* view, int column, DWORD options);
  void DestroyView(View* view);
  void DropWindow(View* view);
};

// Reads a node type from a data object: CCF_NODETYPE through GetDataHere, GetData where that answers
// E_NOTIMPL.
HRESULT NodeTypeOf(IDataObject* object, GUID* node_type);
// Reads `size` bytes of a format into a fresh global block (caller frees), the same way.
HRESULT ExtractFormat(IDataObject* object, const WCHAR* format, SIZE_T size, HGLOBAL* block);
std::u16string GuidText(const GUID& guid);
std::u16string HResultText(HRESULT hr);

}  // namespace zhk::console
