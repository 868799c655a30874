// The COM objects the console hands to snap-ins (objects.cpp).
#pragma once

#include <QImage>

#include <map>
#include <memory>

#include "console/host/host_objects.h"

namespace zhk::console {

// The images a snap-in gives the scope pane or a view's result pane. Strips and icons are copied at the
// call (the snap-in may free its bitmaps afterwards); a later strip over the same indexes replaces the
// images there.
class ImageListObject final : public IImageList, public HostObject {
 public:
  using HostObject::HostObject;
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ZHK_HOST_REFCOUNT
  HRESULT ImageListSetIcon(LONG_PTR* icon, LONG index) override;
  // Images arrive in both sizes, but a Strip keeps the small ones, which suit the 16 by 16 icons
  // the window's tree and list draw.
  HRESULT ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) override;

  // One run of consecutive indexes: with start 4 and count 3 it covers 4, 5 and 6, and index 5 is
  // the second image of the list.
  struct Strip {
    HIMAGELIST images;  // the small images, copied
    LONG start;
    LONG count;
  };
  // HIMAGELIST is a plain handle, so removing an entry does not free its image list; that takes an
  // explicit ImageList_Destroy.
  std::vector<Strip> strips;
  std::map<LONG, HIMAGELIST> icons;
  int Count() const;
  // The small image at `index` (see-through pixels transparent); a null image when there is none.
  QImage Image(int index) const;

 private:
  // Private, so that outside code can neither delete the object nor put it on the stack: its life
  // is governed by the reference count.
  ~ImageListObject() override;
};

// The window asks for these states anew each time it fills a menu, so a change shows the next time
// a menu opens.
class VerbObject final : public IConsoleVerb, public HostObject {
 public:
  using HostObject::HostObject;
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ZHK_HOST_REFCOUNT
  HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* set) override;
  HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL set) override;
  HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) override;
  HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) override;

  void Reset();
  // Decides whether Open, Delete, Refresh or Properties appears in the window's menu at all: a
  // verb that is not enabled is left out, not greyed.
  bool Enabled(MMC_CONSOLE_VERB verb) const;
  // MMC_BUTTON_STATE values are single bits, so one DWORD can hold several at once: ENABLED (0x1)
  // with HIDDEN (0x8) is 0x9.
  std::map<DWORD, DWORD> states;
  MMC_CONSOLE_VERB default_verb = MMC_VERB_NONE;
};

class ToolbarObject final : public IToolbar, public HostObject {
 public:
  // Copies the owner pointer without AddRef. A counted reference would form a cycle with the
  // owner, which holds this toolbar, and neither would be freed.
  ToolbarObject(Console::State* state, IExtendControlbar* owner) : HostObject(state), owner(owner) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ZHK_HOST_REFCOUNT
  HRESULT AddBitmap(int count, HBITMAP bitmap, int width, int height, COLORREF mask) override;
  HRESULT AddButtons(int count, LPMMCBUTTON buttons) override;
  HRESULT InsertButton(int index, LPMMCBUTTON button) override;
  HRESULT DeleteButton(int index) override;
  HRESULT GetButtonState(int command, MMC_BUTTON_STATE state, BOOL* set) override;
  HRESULT SetButtonState(int command, MMC_BUTTON_STATE state, BOOL set) override;

  struct Button {
    int command = 0;
    int image = 0;
    // MMC_BUTTON_STATE bits. The initial 0 lacks the ENABLED bit, so a button starts out disabled
    // until a state is stored.
    BYTE state = 0;
    bool separator = false;
    // The strings are owned copies, so they do not depend on the snap-in's MMCBUTTON staying
    // alive.
    std::u16string text;
    std::u16string tooltip;
  };
  struct Bitmap {
    HBITMAP bitmap;
    int count, width, height;
    COLORREF mask;
  };
  // A pointer into a vector's elements lasts only until the vector changes, so do not keep the
  // result across adding, inserting or deleting buttons.
  Button* Find(int command);
  IExtendControlbar* owner;  // not held: it owns this toolbar
  std::vector<Button> buttons;
  std::vector<Bitmap> bitmaps;
  int images = 0;
  // Starts false because IControlbar makes creating a toolbar and attaching it two separate steps.
  bool attached = false;
};

class SnapinConsole final : public IConsole, public IConsoleNameSpace, public IPropertySheetProvider, public HostObject {
 public:
  SnapinConsole(Console::State* state, Snapin* snapin);
  // The three COM bases each carry their own IUnknown part, so a pointer must be cast to the exact
  // interface asked for, and IUnknown must give the same pointer every time.
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ZHK_HOST_REFCOUNT
  // IConsole
  HRESULT SetHeader(LPHEADERCTRL header) override;
  HRESULT SetToolbar(LPTOOLBAR toolbar) override;
  HRESULT QueryResultView(LPUNKNOWN* view) override;
  HRESULT QueryScopeImageList(LPIMAGELIST* list) override;
  HRESULT QueryResultImageList(LPIMAGELIST* list) override;
  HRESULT UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) override;
  HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override;
  HRESULT QueryConsoleVerb(LPCONSOLEVERB* verbs) override;
  HRESULT SelectScopeItem(HSCOPEITEM item) override;
  HRESULT GetMainWindow(HWND* window) override;
  HRESULT NewWindow(HSCOPEITEM item, DWORD options) override;
  // IConsoleNameSpace
  HRESULT InsertItem(LPSCOPEDATAITEM item) override;
  // In MMC's contract a true delete_this removes the item with everything below it; false removes
  // just what is below and keeps the item.
  HRESULT DeleteItem(HSCOPEITEM item, LONG delete_this) override;
  HRESULT SetItem(LPSCOPEDATAITEM item) override;
  HRESULT GetItem(LPSCOPEDATAITEM item) override;
  HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) override;
  HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) override;
  HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) override;
  // IPropertySheetProvider
  HRESULT CreatePropertySheet(LPCWSTR title, BOOLEAN type, MMC_COOKIE cookie, LPDATAOBJECT object,
                              DWORD options) override;
  HRESULT FindPropertySheet(MMC_COOKIE cookie, LPCOMPONENT component, LPDATAOBJECT object) override;
  HRESULT AddPrimaryPages(LPUNKNOWN primary, BOOL create_handle, HWND notify_window, BOOL scope_pane) override;
  HRESULT AddExtensionPages() override;
  HRESULT Show(LONG_PTR window, int page) override;

 private:
  ~SnapinConsole();
  void DropSheet();
  Snapin* snapin_;
  // Carries the sheet under construction between the provider's calls, which MMC expects in the
  // order create, add primary pages, add extension pages, show. There is room for one at a time:
  // assigning another destroys the earlier request.
  std::unique_ptr<SheetRequest> sheet_;
};

// Ties one snap-in to one view. The window draws its list from that View's columns, rows, style
// and selection, not from this object, so results reach the screen through the View at the next
// refill.
class ViewComponent final : public IConsole, public IResultData, public IHeaderCtrl, public IControlbar,
                            public HostObject {
 public:
  ViewComponent(Console::State* state, View* view, Snapin* snapin);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ZHK_HOST_REFCOUNT
  // IConsole
  HRESULT SetHeader(LPHEADERCTRL header) override;
  HRESULT SetToolbar(LPTOOLBAR toolbar) override;
  HRESULT QueryResultView(LPUNKNOWN* view) override;
  HRESULT QueryScopeImageList(LPIMAGELIST* list) override;
  HRESULT QueryResultImageList(LPIMAGELIST* list) override;
  HRESULT UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) override;
  HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override;
  HRESULT QueryConsoleVerb(LPCONSOLEVERB* verbs) override;
  HRESULT SelectScopeItem(HSCOPEITEM item) override;
  HRESULT GetMainWindow(HWND* window) override;
  HRESULT NewWindow(HSCOPEITEM item, DWORD options) override;
  // IResultData
  HRESULT InsertItem(LPRESULTDATAITEM item) override;
  HRESULT DeleteItem(HRESULTITEM item, int column) override;
  HRESULT FindItemByLParam(LPARAM lparam, HRESULTITEM* item) override;
  HRESULT DeleteAllRsltItems() override;
  HRESULT SetItem(LPRESULTDATAITEM item) override;
  HRESULT GetItem(LPRESULTDATAITEM item) override;
  HRESULT GetNextItem(LPRESULTDATAITEM item) override;
  HRESULT ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) override;
  // MMC_SINGLESEL in the style overrides the view's multiselect option: the window allows several
  // selected rows only when the option is set and this bit is clear.
  HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove) override;
  HRESULT SetViewMode(LONG mode) override;
  HRESULT GetViewMode(LONG* mode) override;
  HRESULT UpdateItem(HRESULTITEM item) override;
  HRESULT Sort(int column, DWORD options, LPARAM user) override;
  HRESULT SetDescBarText(LPOLESTR text) override;
  HRESULT SetItemCount(int count, DWORD options) override;
  // IHeaderCtrl
  HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) override;
  HRESULT DeleteColumn(int column) override;
  HRESULT SetColumnText(int column, LPCWSTR title) override;
  // By COM's rule for returned strings, the callee allocates the title with the task allocator and
  // the caller frees it with CoTaskMemFree.
  HRESULT GetColumnText(int column, LPOLESTR* title) override;
  // The width may not last: when the user drags a header edge, the window writes the new width
  // into the view's columns.
  HRESULT SetColumnWidth(int column, int width) override;
  HRESULT GetColumnWidth(int column, int* width) override;
  // IControlbar
  HRESULT Create(MMC_CONTROL_TYPE type, LPEXTENDCONTROLBAR extension, LPUNKNOWN* control) override;
  HRESULT Attach(MMC_CONTROL_TYPE type, LPUNKNOWN control) override;
  HRESULT Detach(LPUNKNOWN control) override;

  // This and the next three are raw interface pointers, null until set, with no automatic AddRef
  // or Release.
  IComponent* component = nullptr;
  IExtendControlbar* bar = nullptr;
  IExtendContextMenu* menu = nullptr;
  IExtendPropertySheet* sheet = nullptr;
  Snapin* snapin() const { return snapin_; }
  View* view() const { return view_; }

 private:
  // The defaulted destructor releases none of the interface pointers above, so references held
  // through them must be given up before the object goes.
  ~ViewComponent() = default;
  // A plain pointer, as is the snap-in's below: it keeps nothing alive, so both must outlive their
  // use here.
  View* view_;
  Snapin* snapin_;
};

}  // namespace zhk::console
