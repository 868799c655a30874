// The console host: snap-ins, the scope tree, views and their notifications, menus, sheets.
#include "console/host/console.h"

#include <algorithm>
#include <cstring>

#include "base/guid.h"
#include "base/strings.h"
#include "com/objbase.h"
#include "console/host/objects.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/shlobj.h"
#include "win32/registry.h"

namespace zhk::console {
namespace {

// Carries an index into change_targets in wparam, as given out by NotifyHandle, and the snap-in's
// own value in lparam.
constexpr UINT kPropertyChangeMessage = WM_USER + 0x4D0;
constexpr const char16_t* kHiddenClass = u"ZhkConsoleMain";

// Turns a posted property change into MMCN_PROPERTY_CHANGE for the object that was registered when
// the sheet's pages were made. Going through a window message lets the page name its target by
// number instead of by pointer.
LRESULT CALLBACK HiddenProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPropertyChangeMessage) {
    auto* s = reinterpret_cast<Console::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Close clears the window's user data and the targets, so a message that comes late finds no
    // state or an index past the end and is dropped.
    if (s != nullptr && !s->closed && wparam < s->change_targets.size()) {
      const auto& t = s->change_targets[wparam];
      // A target made for a scope item has data set and goes to IComponentData; one made for
      // result rows has only component set.
      HRESULT hr = t.data != nullptr ? t.data->Notify(nullptr, MMCN_PROPERTY_CHANGE, t.scope, lparam)
                                     : t.component->Notify(nullptr, MMCN_PROPERTY_CHANGE, t.scope, lparam);
      if (FAILED(hr)) s->Report(u"A snap-in failed MMCN_PROPERTY_CHANGE: " + HResultText(hr));
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The window class is registered once per process and the outcome is remembered, so after a failed
// registration later consoles get nullptr too. The state pointer is attached after creation;
// messages sent during CreateWindowExW find none and HiddenProc passes them to the default
// procedure.
HWND MakeHiddenWindow(Console::State* s) {
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = HiddenProc;
    wc.lpszClassName = kHiddenClass;
    return RegisterClassW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  HWND hwnd = CreateWindowExW(0, kHiddenClass, u"Console", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (hwnd != nullptr) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
  return hwnd;
}

// Takes the pointer by reference and clears it, so a second call on the same field does nothing
// and later null checks see that the object is gone.
template <typename I>
void SafeRelease(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Answers an empty string for a missing value, a value of another type, or one that does not fit
// into 260 characters. The text of a REG_EXPAND_SZ is returned with its variables unexpanded.
std::u16string ReadString(HKEY key, const char16_t* name) {
  WCHAR buffer[260];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return u"";
  }
  // The size is in bytes and may or may not count a terminator: "ab" stored with one is 6 bytes,
  // so n starts at 3 and drops to 2.
  std::size_t n = size / sizeof(WCHAR);
  while (n > 0 && buffer[n - 1] == 0) --n;
  return std::u16string(buffer, n);
}

// The snap-in's About object, from the class id it registered as "About"; nullptr when there is none.
ISnapinAbout* CreateAbout(const std::u16string& about) {
  CLSID clsid{};
  ISnapinAbout* a = nullptr;
  // Text that is no GUID ends the test before COM is called. On success the caller owns the
  // reference and must release it.
  if (!ParseGuid(about, &clsid) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout, reinterpret_cast<void**>(&a)))) {
    return nullptr;
  }
  return a;
}

// Takes over a string a snap-in allocated with the COM task allocator: copies it, then frees it.
// Null gives an empty string, and CoTaskMemFree accepts null.
std::u16string TakeTaskText(LPOLESTR text) {
  std::u16string out = text != nullptr ? std::u16string(text) : u"";
  CoTaskMemFree(text);
  return out;
}

}  // namespace

std::u16string GuidText(const GUID& guid) { return GuidToString(guid); }

// The longest text is "0x" with eight digits and a terminator, 11 of the 16 bytes. E_FAIL becomes
// 0x80004005.
std::u16string HResultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
  return FromUtf8(text);
}

// Asks the object to fill a block made here, and falls back to a block of the object's own when it
// does not implement that. On success the caller owns the block and frees it with GlobalFree; on
// failure the output is null.
HRESULT ExtractFormat(IDataObject* object, const WCHAR* format, SIZE_T size, HGLOBAL* block) {
  *block = nullptr;
  if (object == nullptr) return E_POINTER;
  FORMATETC fmt{CLIPFORMAT(RegisterClipboardFormatW(format)), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  // The block starts as zeros, so a snap-in that writes a short string without a terminator still
  // leaves one behind it.
  medium.hGlobal = GlobalAlloc(GMEM_SHARE | GMEM_ZEROINIT, size);
  if (medium.hGlobal == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = object->GetDataHere(&fmt, &medium);
  // Only E_NOTIMPL leads to the second way; other failures are returned as they are. The block is
  // freed first and the medium cleared, because GetData supplies its own.
  if (hr == E_NOTIMPL) {
    GlobalFree(medium.hGlobal);
    medium = STGMEDIUM{};
    medium.tymed = TYMED_HGLOBAL;
    hr = object->GetData(&fmt, &medium);
    // Callers read the full size they asked for, for example 16 bytes of a GUID, so a smaller
    // block or another kind of medium is refused here.
    if (SUCCEEDED(hr) && (medium.tymed != TYMED_HGLOBAL || medium.hGlobal == nullptr ||
                          GlobalSize(medium.hGlobal) < size)) {
      ReleaseStgMedium(&medium);
      return DV_E_TYMED;
    }
  }
  if (FAILED(hr)) {
    if (medium.hGlobal != nullptr && medium.pUnkForRelease == nullptr) GlobalFree(medium.hGlobal);
    return hr;
  }
  *block = medium.hGlobal;
  return S_OK;
}

// Leaves node_type untouched on failure. Callers use the result to find the extensions registered
// for the node type and simply go without them when the object does not offer the format.
HRESULT NodeTypeOf(IDataObject* object, GUID* node_type) {
  HGLOBAL block = nullptr;
  HRESULT hr = ExtractFormat(object, CCF_NODETYPE, sizeof(GUID), &block);
  if (FAILED(hr)) return hr;
  std::memcpy(node_type, GlobalLock(block), sizeof(GUID));
  GlobalFree(block);
  return S_OK;
}

// The class id text rather than the display name, so a snap-in can be named in a message before
// its root exists.
std::u16string Snapin::Name() const { return GuidText(clsid); }

// ---- state ----

void Console::State::Report(const std::u16string& what) {
  // Reporting is not passive: it refreshes the scope rows and runs the views' callbacks before it
  // returns, so a caller must leave the state consistent before it reports.
  messages.push_back(what);
  Changed();
}

void Console::State::ReportCall(const Snapin* snapin, const char* call, HRESULT hr) {
  Report(u"Snap-in " + (snapin != nullptr ? snapin->Name() : std::u16string(u"?")) + u" failed " + FromUtf8(call) +
         u": " + HResultText(hr));
}

// The rows of all views are brought up to date before the first callback runs, so a callback that
// reads another view does not find rows of deleted items there.
void Console::State::Changed() {
  for (auto& view : views) SyncScopeRows(view.get());
  for (auto& view : views) {
    if (view->changed) view->changed();
  }
}

// An index out of range gives nullptr, which the public methods taking a view index turn into
// false or an empty answer.
View* Console::State::ViewAt(int index) {
  if (index < 0 || std::size_t(index) >= views.size()) return nullptr;
  return views[index].get();
}

// Looking an item up by id is also how callers find out, after a snap-in has been called, whether
// it deleted the item meanwhile; a kept pointer could not tell them.
ScopeItem* Console::State::Item(HSCOPEITEM id) {
  auto at = items.find(id);
  return at == items.end() ? nullptr : at->second.get();
}

// A callback name is asked for anew on each call, so it follows the snap-in's changes. The text is
// copied at once because the snap-in owns it.
std::u16string Console::State::ItemName(ScopeItem* item) {
  if (!item->callback_name) return item->name;
  SCOPEDATAITEM sdi{};
  sdi.mask = SDI_STR;
  sdi.lParam = item->cookie;
  sdi.ID = item->id;
  HRESULT hr = item->owner->data->GetDisplayInfo(&sdi);
  // MMC_CALLBACK is a marker value and not a readable string; taking it as text would read an
  // invalid address.
  if (FAILED(hr) || sdi.displayname == nullptr || sdi.displayname == MMC_CALLBACK) return u"";
  return sdi.displayname;
}

// Walks the path one name at a time, starting at the roots. "Root/Users" has its separator at 4,
// so the first part is "Root" and the next search starts at 5. Among siblings of the same name the
// first one is taken. Without a view nothing is expanded, so children not yet added are not found.
ScopeItem* Console::State::Find(const std::u16string& path, View* expanding) {
  std::vector<ScopeItem*>* level = &roots;
  ScopeItem* found = nullptr;
  std::size_t start = 0;
  // Equality is allowed so that "Root/" still yields a last, empty part, which matches only a
  // child with an empty name; an empty path is likewise looked up as one empty name.
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    std::u16string part = path.substr(start, end - start);
    found = nullptr;
    for (ScopeItem* item : *level) {
      if (ItemName(item) == part) {
        found = item;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    // A user reaches a child by opening its parent first.
    if (expanding != nullptr && end < path.size()) ExpandItem(expanding, found);
    // Taken after the expansion, since expanding is what makes a snap-in add these children.
    level = &found->children;
    start = end + 1;
  }
  return found;
}

// Builds the form Find takes, from the leaf upwards: "Users" first, then "Root/Users".
std::u16string Console::State::PathOf(ScopeItem* item) {
  std::u16string path;
  for (ScopeItem* at = item; at != nullptr; at = at->parent) {
    path = ItemName(at) + (path.empty() ? u"" : u"/" + path);
  }
  return path;
}

// The caller releases the result. Success without an object counts as a failure and is reported as
// E_POINTER, so callers need to test only for null.
IDataObject* Console::State::ScopeDataObject(ScopeItem* item, DATA_OBJECT_TYPES type) {
  IDataObject* object = nullptr;
  HRESULT hr = item->owner->data->QueryDataObject(item->cookie, type, &object);
  if (FAILED(hr) || object == nullptr) {
    ReportCall(item->owner, "IComponentData::QueryDataObject", FAILED(hr) ? hr : E_POINTER);
    return nullptr;
  }
  return object;
}

// Works from the leaves up: owners of foreign children are told, the children are deleted by
// recursion, then the item itself goes. Items are owned by the items map; parent, roots and views
// hold plain pointers that must be removed first.
void Console::State::DeleteScopeItem(ScopeItem* item, bool delete_this, Snapin* caller) {
  // Snap-ins that added children here and are not the one deleting let go of their cookies first.
  const HSCOPEITEM self = item->id;
  // Remembers which snap-ins have heard, so one with five children here gets a single
  // MMCN_REMOVE_CHILDREN for the item.
  std::vector<Snapin*> told;
  std::vector<HSCOPEITEM> children;  // by id: a snap-in may delete some as it hears
  for (ScopeItem* child : item->children) children.push_back(child->id);
  for (HSCOPEITEM id : children) {
    ScopeItem* child = Item(id);
    if (child == nullptr) continue;
    Snapin* owner = child->owner;
    if (owner == caller || owner->data == nullptr || std::find(told.begin(), told.end(), owner) != told.end()) continue;
    told.push_back(owner);
    IDataObject* object = ScopeDataObject(item);
    HRESULT hr = owner->data->Notify(object, MMCN_REMOVE_CHILDREN, self, 0);
    if (FAILED(hr)) ReportCall(owner, "MMCN_REMOVE_CHILDREN", hr);
    if (object != nullptr) object->Release();
    // The handler may have deleted this very item, after which the pointer is dead; the saved id
    // is the one thing still usable for the test.
    if (Item(self) == nullptr) return;  // it went meanwhile
  }
  while (!item->children.empty()) DeleteScopeItem(item->children.back(), true, caller);
  // Here only the children were to go; the item stays in place, and the views drop the rows of
  // what was deleted.
  if (!delete_this) {
    Changed();
    return;
  }
  // The deselection is sent while selected still points at the item, because NotifySelection takes
  // the item's data object from there.
  for (auto& view : views) {
    if (view->selected == item) {
      // The item goes while shown: its component lets go of the result pane first.
      NotifySelection(view.get(), false);
      view->selected = nullptr;
    }
  }
  // The plain pointers in the parent and in roots are removed before the map entry, whose erasure
  // destroys the item. Nothing may use item after that.
  if (item->parent != nullptr) std::erase(item->parent->children, item);
  std::erase(roots, item);
  items.erase(item->id);
  Changed();
}

// The class ids are the names of the registry values, and their data is not read. A missing key is
// the usual case of a node type without extensions and gives an empty list.
std::vector<CLSID> Console::State::Extensions(const GUID& node_type, const char16_t* kind) {
  std::vector<CLSID> out;
  std::u16string path = u"Software\\Microsoft\\MMC\\NodeTypes\\" + GuidText(node_type) + u"\\Extensions\\" + kind;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    // Reset on each round, because the call overwrites it with the length of the name found. A
    // GUID in braces needs 38 characters and a terminator, which fits into 64.
    DWORD chars = 64;
    LONG rc = RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // An entry that cannot be read, such as a name too long for the buffer, is passed over and the
    // next index is tried.
    if (rc != ERROR_SUCCESS) continue;
    CLSID clsid{};
    if (ParseGuid(std::u16string_view(name, chars), &clsid)) out.push_back(clsid);
  }
  RegCloseKey(key);
  return out;
}

// An extension is created once per console and shared by its node types and views. A failed one
// stays in the list with data null, so later calls answer nullptr without trying, or reporting,
// again.
Snapin* Console::State::LoadExtension(REFCLSID clsid) {
  for (auto& ext : extensions) {
    if (ext->clsid == clsid) return ext->data != nullptr ? ext.get() : nullptr;
  }
  auto made = std::make_unique<Snapin>();
  Snapin* ext = made.get();
  extensions.push_back(std::move(made));
  ext->clsid = clsid;
  ext->standalone = false;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData,
                                reinterpret_cast<void**>(&ext->data));
  if (FAILED(hr)) {
    ext->data = nullptr;
    ReportCall(ext, "creation", hr);
    return nullptr;
  }
  // Both objects exist before Initialize, because that is where the snap-in gets its console and
  // may begin to call it.
  ext->console = new SnapinConsole(this, ext);
  ext->scope_images = new ImageListObject(this);
  hr = ext->data->Initialize(static_cast<IConsole*>(ext->console));
  if (FAILED(hr)) {
    ReportCall(ext, "IComponentData::Initialize", hr);
    // The data object is let go at once, and the null marks the entry as failed; the remaining
    // objects of the entry are released in Close.
    ext->data->Release();
    ext->data = nullptr;
    return nullptr;
  }
  // These interfaces are optional. When the query fails the pointer stays null, and the menu and
  // property code skips the extension.
  ext->data->QueryInterface(IID_IExtendContextMenu, reinterpret_cast<void**>(&ext->menu));
  ext->data->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&ext->sheet));
  return ext;
}

// Gives a view its own component of a snap-in, made at the first request and kept until
// DestroyView. The answer is nullptr when the snap-in has none, has been destroyed or failed to
// make one, so callers test for that.
ViewComponent* Console::State::Component(View* view, Snapin* snapin) {
  auto at = view->components.find(snapin);
  if (at != view->components.end()) return at->second;
  if (snapin->data == nullptr || snapin->destroyed) return nullptr;
  IComponent* component = nullptr;
  HRESULT hr = snapin->data->CreateComponent(&component);
  if (FAILED(hr) || component == nullptr) {
    ReportCall(snapin, "IComponentData::CreateComponent", FAILED(hr) ? hr : E_POINTER);
    // The null entry remembers the failure: the lookup at the top finds it, and the snap-in is
    // neither asked nor reported again for this view.
    view->components[snapin] = nullptr;
    return nullptr;
  }
  auto* vc = new ViewComponent(this, view, snapin);
  vc->component = component;
  // Entered into the map before Initialize, so a call that comes back here from inside the snap-in
  // finds this component instead of making a second one.
  view->components[snapin] = vc;
  hr = component->Initialize(static_cast<IConsole*>(vc));
  if (FAILED(hr)) ReportCall(snapin, "IComponent::Initialize", hr);
  component->QueryInterface(IID_IExtendContextMenu, reinterpret_cast<void**>(&vc->menu));
  component->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&vc->sheet));
  if (SUCCEEDED(component->QueryInterface(IID_IExtendControlbar, reinterpret_cast<void**>(&vc->bar)))) {
    // Hands the snap-in its control bar; DestroyView takes it back by passing nullptr before the
    // component's Destroy.
    hr = vc->bar->SetControlbar(static_cast<IControlbar*>(vc));
    if (FAILED(hr)) ReportCall(snapin, "IExtendControlbar::SetControlbar", hr);
  }
  return vc;
}

void Console::State::ExpandItem(View* view, ScopeItem* item) {
  (void)view;
  // An item is expanded once for the whole console, not per view. The flag is set before the
  // snap-in is called, so a nested request for the same item returns here and the children are not
  // added twice.
  if (item->expanded) return;
  item->expanded = true;
  IDataObject* object = ScopeDataObject(item);
  if (object == nullptr) return;
  HRESULT hr = item->owner->data->Notify(object, MMCN_EXPAND, TRUE, item->id);
  if (FAILED(hr)) ReportCall(item->owner, "MMCN_EXPAND", hr);
  GUID node_type{};
  if (SUCCEEDED(NodeTypeOf(object, &node_type))) {
    // Extensions get the same object and the same item id as the owner, so what they insert lands
    // beside the owner's children. The owner has been called first.
    for (const CLSID& clsid : Extensions(node_type, u"NameSpace")) {
      Snapin* ext = LoadExtension(clsid);
      if (ext == nullptr) continue;
      hr = ext->data->Notify(object, MMCN_EXPAND, TRUE, item->id);
      if (FAILED(hr)) ReportCall(ext, "MMCN_EXPAND", hr);
    }
  }
  object->Release();
  Changed();
}

// The data object of what the view has selected: the component's object of the selected rows (its
// MMC_MULTI_SELECT_COOKIE object for several), else the owner's object of the selected scope item.
IDataObject* Console::State::SelectionObject(View* view, ViewComponent** owner, bool* scope, ScopeItem** row_item) {
  *owner = nullptr;
  *scope = false;
  // The outputs are cleared before any early return, so a caller that gets nullptr can still read
  // them.
  if (row_item != nullptr) *row_item = nullptr;
  if (!view->selection.empty()) {
    Row* first = RowById(view, view->selection.front());
    if (first == nullptr || first->owner->component == nullptr) return nullptr;
    *owner = first->owner;
    // A single row standing for a scope item is answered by its IComponentData, and row_item tells
    // the caller so. With several rows the first row's component answers for the whole selection.
    if (first->scope_id != 0 && view->selection.size() == 1) {
      // A child scope item listed in the result pane: its snap-in's data object.
      ScopeItem* item = Item(first->scope_id);
      if (item == nullptr) return nullptr;
      if (row_item != nullptr) *row_item = item;
      return ScopeDataObject(item);
    }
    IDataObject* object = nullptr;
    // One row is named by its own lparam; several are named by the special cookie, and the
    // component has to work out which rows are meant.
    MMC_COOKIE cookie = view->selection.size() > 1 ? MMC_MULTI_SELECT_COOKIE : first->lparam;
    HRESULT hr = first->owner->component->QueryDataObject(cookie, CCT_RESULT, &object);
    if (FAILED(hr) || object == nullptr) {
      ReportCall(first->owner->snapin(), "IComponent::QueryDataObject", FAILED(hr) ? hr : E_POINTER);
      return nullptr;
    }
    return object;
  }
  // With neither rows nor a scope item selected there is no object, and owner stays null.
  if (view->selected == nullptr) return nullptr;
  *scope = true;
  *owner = Component(view, view->selected->owner);
  return ScopeDataObject(view->selected);
}

// Makes the rows that stand for scope items match the children of the selected item: stale ones
// go, missing ones are added. Rows with scope_id 0 are the snap-in's own and are left alone.
void Console::State::SyncScopeRows(View* view) {
  const std::vector<ScopeItem*> none;
  const std::vector<ScopeItem*>& children = view->selected != nullptr ? view->selected->children : none;
  std::size_t last_scope_row = 0;
  // Runs from the end so that erasing row i does not shift rows still to be visited. The row's id
  // leaves the selection first, since it would no longer lead to a row.
  for (std::size_t i = view->rows.size(); i-- > 0;) {
    Row* row = view->rows[i].get();
    if (row->scope_id == 0) continue;
    ScopeItem* item = Item(row->scope_id);
    if (item == nullptr || std::find(children.begin(), children.end(), item) == children.end()) {
      std::erase(view->selection, row->id);
      view->rows.erase(view->rows.begin() + std::ptrdiff_t(i));
    }
  }
  // Finds the place just behind the last scope row. For two scope rows followed by a snap-in row
  // it is 2, so a new child is inserted at index 2 and the snap-in's row moves to 3.
  for (std::size_t i = 0; i < view->rows.size(); ++i) {
    if (view->rows[i]->scope_id != 0) last_scope_row = i + 1;
  }
  for (ScopeItem* child : children) {
    bool listed = false;
    for (const auto& row : view->rows) listed = listed || row->scope_id == child->id;
    if (listed) continue;
    // Looks the component up without creating it: Component can report a failure, which calls
    // Changed and so this method again. A child whose owner has no component here gets its row in
    // a later pass.
    auto it = view->components.find(child->owner);
    ViewComponent* vc = it != view->components.end() ? it->second : nullptr;
    if (vc == nullptr) continue;
    auto row = std::make_unique<Row>();
    row->id = ++next_row;
    row->owner = vc;
    row->lparam = child->cookie;
    // The row stores no text; RowText asks the component for it, with lparam set to the child's
    // cookie.
    row->callback = true;
    row->scope_item = true;
    row->scope_id = child->id;
    row->image = child->image;
    view->rows.insert(view->rows.begin() + std::ptrdiff_t(last_scope_row++), std::move(row));
  }
}

// MMCN_SELECT for what the view has selected now, to its component and to the owners of the view's
// toolbars that take part (the component's own and the ToolBar extensions of the node type).
void Console::State::NotifySelection(View* view, bool select) {
  ViewComponent* owner = nullptr;
  bool scope = false;
  IDataObject* object = SelectionObject(view, &owner, &scope);
  if (object == nullptr || owner == nullptr || owner->component == nullptr) {
    if (object != nullptr) object->Release();
    return;
  }
  // The low word says whether a scope item is meant, the high word whether it is being selected.
  // Selecting a scope item gives 0x00010001, selecting rows 0x00010000, deselecting a scope item
  // 0x00000001.
  LPARAM arg = LPARAM(MAKELONG(scope ? TRUE : FALSE, select ? TRUE : FALSE));
  // The verbs are reset before the notification, because the snap-in enables those it wants from
  // within its handler; a later reset would undo that.
  if (select) view->verbs->Reset();
  HRESULT hr = owner->component->Notify(object, MMCN_SELECT, arg, 0);
  if (FAILED(hr)) ReportCall(owner->snapin(), "MMCN_SELECT", hr);
  std::vector<IExtendControlbar*> bars;
  if (owner->bar != nullptr) bars.push_back(owner->bar);
  GUID node_type{};
  // Toolbar extensions depend on one node type, so a selection of several rows is announced to the
  // component's own bar alone.
  if (view->selection.size() <= 1 && SUCCEEDED(NodeTypeOf(object, &node_type))) {
    for (const CLSID& clsid : Extensions(node_type, u"ToolBar")) {
      Snapin* ext = LoadExtension(clsid);
      if (ext == nullptr) continue;
      ViewComponent* vc = Component(view, ext);
      if (vc != nullptr && vc->bar != nullptr) bars.push_back(vc->bar);
    }
  }
  // Toolbars whose owner takes no part in the new selection are detached before the bars are
  // notified, so what a handler attaches in answer is kept.
  if (select) {
    for (ToolbarObject* toolbar : view->toolbars) {
      if (std::find(bars.begin(), bars.end(), toolbar->owner) == bars.end()) toolbar->attached = false;
    }
  }
  for (IExtendControlbar* bar : bars) {
    hr = bar->ControlbarNotify(MMCN_SELECT, arg, reinterpret_cast<LPARAM>(object));
    if (FAILED(hr)) ReportCall(owner->snapin(), "IExtendControlbar::ControlbarNotify", hr);
  }
  object->Release();
  Changed();
}

// Leaves the old item and enters the new one in a fixed order: deselect the rows, deselect the
// item, hide it, clear the pane, expand, add images, show, select. Snap-ins rely on this sequence,
// so steps should not be swapped.
void Console::State::SelectScope(View* view, ScopeItem* item) {
  // Rows come first. Once the selection is empty, the next NotifySelection speaks for the scope
  // item instead.
  if (!view->selection.empty()) {
    NotifySelection(view, false);
    view->selection.clear();
  }
  if (ScopeItem* old = view->selected; old != nullptr) {
    NotifySelection(view, false);
    ViewComponent* vc = Component(view, old->owner);
    IDataObject* object = ScopeDataObject(old);
    if (vc != nullptr && vc->component != nullptr && object != nullptr) {
      HRESULT hr = vc->component->Notify(object, MMCN_SHOW, FALSE, old->id);
      if (FAILED(hr)) ReportCall(old->owner, "MMCN_SHOW", hr);
    }
    if (object != nullptr) object->Release();
  }
  // From here the view shows nothing: rows, columns, sorting, verbs and attached toolbars of the
  // old item are gone. A null item stops at this state.
  view->selected = nullptr;
  view->rows.clear();
  view->columns.clear();
  view->sort_column = -1;
  view->verbs->Reset();
  for (ToolbarObject* toolbar : view->toolbars) toolbar->attached = false;
  if (item == nullptr) {
    Changed();
    return;
  }
  ExpandItem(view, item);
  if (Item(item->id) == nullptr) return;  // the snap-in deleted it while expanding
  view->selected = item;
  ViewComponent* vc = Component(view, item->owner);
  if (vc == nullptr || vc->component == nullptr) {
    Changed();
    return;
  }
  // The children are listed before the snap-in is told to show, so they stand above the rows it
  // inserts in its handler.
  SyncScopeRows(view);
  LPOLESTR view_type = nullptr;
  LONG options = MMC_VIEW_OPTIONS_NONE;
  HRESULT hr = vc->component->GetResultViewType(item->cookie, &view_type, &options);
  if (FAILED(hr)) ReportCall(item->owner, "IComponent::GetResultViewType", hr);
  if (view_type != nullptr) CoTaskMemFree(view_type);  // only the report list is offered
  view->view_options = options;
  IDataObject* object = ScopeDataObject(item);
  if (object == nullptr) return;
  // Images come before MMCN_SHOW, so the rows inserted there can already refer to them by index.
  hr = vc->component->Notify(object, MMCN_ADD_IMAGES, reinterpret_cast<LPARAM>(static_cast<IImageList*>(view->result_images)),
                             item->id);
  if (FAILED(hr)) ReportCall(item->owner, "MMCN_ADD_IMAGES", hr);
  hr = vc->component->Notify(object, MMCN_SHOW, TRUE, item->id);
  if (FAILED(hr)) ReportCall(item->owner, "MMCN_SHOW", hr);
  object->Release();
  // Comes last, when the pane is filled; this brings in the verbs and toolbars of the new item.
  NotifySelection(view, true);
}

// The caller must have checked the indexes, as SelectResults does. They are turned into row ids,
// which still name the same rows after a sort or after other rows are removed.
void Console::State::SelectRows(View* view, const std::vector<int>& rows) {
  if (!view->selection.empty()) NotifySelection(view, false);
  view->selection.clear();
  for (int index : rows) view->selection.push_back(view->rows[index]->id);
  if (view->selection.empty()) {
    // Back to the scope item: its verbs and toolbars again.
    if (view->selected != nullptr) NotifySelection(view, true);
    return;
  }
  NotifySelection(view, true);
}

// Answers nullptr when the row has been removed since its id was noted.
Row* Console::State::RowById(View* view, HRESULTITEM id) {
  for (auto& row : view->rows) {
    if (row->id == id) return row.get();
  }
  return nullptr;
}

// A row with stored text has it in column 0 alone, so column 2 of such a row is empty. Other rows
// ask their component for the cell on each call, and the text is copied because the snap-in owns
// it.
std::u16string Console::State::RowText(View* view, Row* row, int column) {
  (void)view;
  if (!row->callback) return column == 0 ? row->text : u"";
  RESULTDATAITEM rdi{};
  rdi.mask = RDI_STR;
  rdi.bScopeItem = row->scope_item;
  rdi.itemID = row->id;
  rdi.nCol = column;
  rdi.lParam = row->lparam;
  if (row->owner->component == nullptr) return u"";
  HRESULT hr = row->owner->component->GetDisplayInfo(&rdi);
  if (FAILED(hr) || rdi.str == nullptr || rdi.str == MMC_CALLBACK) return u"";
  return rdi.str;
}

// Reads each row's text once and sorts by those keys; asking inside the comparison would call the
// snap-in many times over. The keys are case-folded, so "apple" and "Apple" count as equal and
// keep their present order.
void Console::State::SortRows(View* view, int column, DWORD options) {
  std::vector<std::pair<std::u16string, std::unique_ptr<Row>>> keyed;
  for (auto& row : view->rows) keyed.emplace_back(FoldCase(RowText(view, row.get(), column)), std::move(row));
  bool descending = (options & RSI_DESCENDING) != 0;
  // The child scope items stay above the snap-in's own rows, each group sorted.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const bool a_scope = a.second->scope_id != 0, b_scope = b.second->scope_id != 0;
    // Decided before the direction is looked at, so a descending sort does not push the child
    // items below the snap-in's rows.
    if (a_scope != b_scope) return a_scope;
    // Descending swaps the operands instead of negating the result. Equal keys then compare false
    // both ways, which the sort requires.
    return descending ? b.first < a.first : a.first < b.first;
  });
  view->rows.clear();
  for (auto& [key, row] : keyed) view->rows.push_back(std::move(row));
  // Remembered so that ColumnClick can tell whether the next click on this column should reverse
  // the order.
  view->sort_column = column;
  view->sort_options = options;
  Changed();
}

// Registers who is to hear about changes made in a sheet. Both pointers are counted here and
// released in Close. Entries are appended and not removed before then, so an index already given
// to a page keeps its meaning.
LONG_PTR Console::State::NotifyHandle(IComponentData* data, IComponent* component, bool scope) {
  if (data != nullptr) data->AddRef();
  if (component != nullptr) component->AddRef();
  change_targets.push_back(ChangeTarget{data, component, scope});
  return ui::CreatePropertyNotifyHandle(main, kPropertyChangeMessage, WPARAM(change_targets.size() - 1));
}

// Lets one provider add its pages to the sheet under construction. A provider with nothing to
// offer for this object is a success with no pages. If creation fails, the error is returned, and
// it is also reported unless the provider is an extension.
HRESULT Console::State::AddPages(SheetRequest* sheet, IUnknown* provider, IComponentData* data, IComponent* component,
                                 bool extension) {
  IExtendPropertySheet* pages_of = nullptr;
  HRESULT hr = provider->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&pages_of));
  if (FAILED(hr)) return hr;
  hr = pages_of->QueryPagesFor(sheet->object);
  // S_FALSE is a success code meaning "no pages", so the test is for S_OK and not for SUCCEEDED.
  // The notify handle is made after it, so a provider that declines leaves no target behind.
  if (hr == S_OK) {
    LONG_PTR handle = (data != nullptr || component != nullptr) ? NotifyHandle(data, component, sheet->scope) : 0;
    hr = pages_of->CreatePropertyPages(sheet->pages, handle, sheet->object);
    if (FAILED(hr) && !extension) {
      Report(u"A snap-in failed IExtendPropertySheet::CreatePropertyPages: " + HResultText(hr));
    }
  } else {
    hr = S_OK;
  }
  pages_of->Release();
  return hr;
}

namespace {

// The sheet being made: its window is recorded as soon as the sheet has it (PSCB_INITIALIZED), so that
// a modal sheet is known while it runs.
struct MakingSheet {
  // Stays null for a wizard, in which case SheetMade neither notes the window nor lists it.
  Console::State* s = nullptr;
  Console::State::OpenSheet sheet;
};
// The sheet callback gets no pointer of the caller's, so the sheet being made is found through
// this global. RunSheet sets it for the duration of Run and then restores the earlier value.
MakingSheet* g_making = nullptr;

int CALLBACK SheetMade(HWND hwnd, UINT message, LPARAM) {
  if (message == PSCB_INITIALIZED && g_making != nullptr && g_making->s != nullptr) {
    g_making->sheet.hwnd = hwnd;
    g_making->s->sheets.push_back(g_making->sheet);
  }
  return 0;
}

}  // namespace

// A sheet running beside the console can be closed without the list being told, so entries are
// checked against their windows before the list is used.
void Console::State::ForgetClosedSheets() {
  std::erase_if(sheets, [](const OpenSheet& o) { return !IsWindow(o.hwnd); });
}

// Two requests mean the same object when snap-in, component and cookie all agree. Scope items have
// a null component, so they do not match a result row that happens to carry the same cookie.
HWND Console::State::BringSheetForward(Snapin* snapin, IComponent* component, MMC_COOKIE cookie) {
  ForgetClosedSheets();
  for (const OpenSheet& o : sheets) {
    if (o.snapin != snapin || o.component != component || o.cookie != cookie) continue;
    SetWindowPos(o.hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    HWND page = PropSheet_GetCurrentPageHwnd(o.hwnd);
    // Focus goes to the first control of the current page that takes the Tab key, or to the sheet
    // itself when there is none.
    HWND focus = page != nullptr ? GetNextDlgTabItem(page, nullptr, FALSE) : nullptr;
    SetFocus(focus != nullptr ? focus : o.hwnd);
    return o.hwnd;
  }
  return nullptr;
}

// Runs the pages collected in sheet and gives the sheet a new, empty page set in exchange. An
// empty page set is refused before any window is made. A null parent means the console's main
// window, and a negative start page counts as 0.
HRESULT Console::State::RunSheet(SheetRequest* sheet, LONG_PTR parent, int start_page) {
  if (sheet->pages->Count() == 0) return E_UNEXPECTED;
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_USEPSTARTPAGE | PSH_USECALLBACK;
  header.pfnCallback = SheetMade;
  // Property sheets stay open beside the console when it runs them modeless; wizards are modal.
  const bool modeless = modeless_sheets && sheet->property_sheet;
  if (modeless) header.dwFlags |= PSH_MODELESS;
  if (!sheet->property_sheet) header.dwFlags |= PSH_WIZARD;
  if (sheet->property_sheet) header.dwFlags |= PSH_PROPTITLE;
  if (sheet->options & MMC_PSO_NOAPPLYNOW) header.dwFlags |= PSH_NOAPPLYNOW;
  if (sheet->options & MMC_PSO_HASHELP) header.dwFlags |= PSH_HASHELP;
  header.hwndParent = parent != 0 ? reinterpret_cast<HWND>(parent) : main;
  header.pszCaption = sheet->title.c_str();
  header.nStartPage = UINT(std::max(start_page, 0));
  // The filled set now belongs to this call and is released below, while the caller's own Release
  // of sheet->pages meets the new empty set. Without the exchange both would release the same
  // object.
  ui::PropertySheetPages* pages = sheet->pages;
  sheet->pages = new ui::PropertySheetPages();
  // Only property sheets are found again by their object; a wizard is not.
  MakingSheet making{sheet->property_sheet ? this : nullptr, OpenSheet{nullptr, sheet->snapin, sheet->component, sheet->cookie}};
  // A modal sheet handles messages while it runs and may lead to another sheet. The outer one is
  // kept here and put back afterwards.
  MakingSheet* outer = std::exchange(g_making, &making);
  INT_PTR result = pages->Run(header);
  g_making = outer;
  pages->Release();
  // A modal sheet has ended by now, so its entry is removed by handle; a modeless one is still
  // open and stays listed. For a wizard hwnd is null and there is nothing to remove.
  if (!modeless && making.sheet.hwnd != nullptr) {
    std::erase_if(sheets, [&](const OpenSheet& o) { return o.hwnd == making.sheet.hwnd; });
  }
  ForgetClosedSheets();
  return result < 0 ? E_FAIL : S_OK;
}

// Tells the snap-in's component in each view, including the view the change came from. A view that
// has no such component yet gets one here.
void Console::State::UpdateAllViews(Snapin* snapin, IDataObject* object, LPARAM data, LONG_PTR hint) {
  for (auto& view : views) {
    ViewComponent* vc = Component(view.get(), snapin);
    if (vc == nullptr || vc->component == nullptr) continue;
    HRESULT hr = vc->component->Notify(object, MMCN_VIEW_CHANGE, data, hint);
    if (FAILED(hr)) ReportCall(snapin, "MMCN_VIEW_CHANGE", hr);
  }
}

void Console::State::DestroyView(View* view) {
  // Rows point at their components, so they go before the components do.
  view->rows.clear();
  view->selection.clear();
  // The components go in the order their snap-ins came: the stand-alone ones as added, then the
  // extensions as loaded (not in the order of their addresses, which differs from run to run).
  std::vector<std::pair<Snapin*, ViewComponent*>> ordered;
  for (const auto* list : {&snapins, &extensions}) {
    for (const auto& snapin : *list) {
      auto found = view->components.find(snapin.get());
      if (found != view->components.end()) ordered.push_back(*found);
    }
  }
  // Entries whose snap-in is in neither list are put at the end, so no component misses its
  // Destroy.
  for (auto& [snapin, vc] : view->components) {
    const Snapin* owner = snapin;
    if (std::none_of(ordered.begin(), ordered.end(), [owner](const auto& o) { return o.first == owner; })) {
      ordered.emplace_back(snapin, vc);
    }
  }
  // First pass: every component lets go of its control bar and gets Destroy while all of them are
  // still alive. The releases follow in a second pass, so a handler may still reach another
  // component of the view.
  for (auto& [snapin, vc] : ordered) {
    // A null entry records a component that could not be created; there is nothing to end.
    if (vc == nullptr) continue;
    if (vc->bar != nullptr) {
      vc->bar->SetControlbar(nullptr);
      SafeRelease(vc->bar);
    }
    if (vc->component != nullptr) {
      HRESULT hr = vc->component->Destroy(0);
      if (FAILED(hr)) ReportCall(snapin, "IComponent::Destroy", hr);
    }
  }
  for (auto& [snapin, vc] : ordered) {
    if (vc == nullptr) continue;
    SafeRelease(vc->menu);
    SafeRelease(vc->sheet);
    SafeRelease(vc->component);
    // Drops the console's own reference. A snap-in that still holds the object keeps it in memory
    // until it releases it too.
    vc->Release();
  }
  view->components.clear();
  for (ToolbarObject* toolbar : view->toolbars) toolbar->Release();
  view->toolbars.clear();
}

// Says nothing when the view has no scope item selected, as there is then no component to address.
void Console::State::NotifyActivate(View* view, bool active) {
  ScopeItem* item = view->selected;
  if (item == nullptr) return;
  ViewComponent* vc = Component(view, item->owner);
  if (vc == nullptr || vc->component == nullptr) return;
  IDataObject* object = ScopeDataObject(item);
  HRESULT hr = vc->component->Notify(object, MMCN_ACTIVATE, active ? TRUE : FALSE, 0);
  if (FAILED(hr)) ReportCall(item->owner, "MMCN_ACTIVATE", hr);
  if (object != nullptr) object->Release();
}

// ---- console ----

Console::Console() : s_(std::make_unique<State>()) {
  // The back pointer and the hidden window are set before the first view is made, since the
  // objects created for a view are given this state.
  s_->console = this;
  s_->main = MakeHiddenWindow(s_.get());
  NewView();
}

// Closes without asking, so unsaved changes are dropped. After an earlier Close this does nothing.
Console::~Console() { Close(false); }

// Goes through the registered class ids and keeps those marked as stand-alone. The texts and the
// picture come from a short-lived About object; a snap-in without one is still listed, with these
// fields empty.
std::vector<SnapinInfo> Console::AvailableSnapins() {
  std::vector<SnapinInfo> out;
  HKEY snapins = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\MMC\\SnapIns", 0, KEY_READ, &snapins) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD chars = 64;
    LONG rc = RegEnumKeyExW(snapins, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A subkey that cannot be read, or below one whose name is no GUID, is skipped without ending
    // the list.
    if (rc != ERROR_SUCCESS) continue;
    SnapinInfo info;
    if (!ParseGuid(std::u16string_view(name, chars), &info.clsid)) continue;
    HKEY key = nullptr;
    if (RegOpenKeyExW(snapins, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    HKEY standalone = nullptr;
    // The presence of the subkey is the mark; its contents are not read.
    bool is_standalone = RegOpenKeyExW(key, u"StandAlone", 0, KEY_READ, &standalone) == ERROR_SUCCESS;
    if (is_standalone) RegCloseKey(standalone);
    info.name = ReadString(key, u"NameString");
    std::u16string about = ReadString(key, u"About");
    RegCloseKey(key);
    if (!is_standalone) continue;
    if (ISnapinAbout* a = CreateAbout(about)) {
      LPOLESTR text = nullptr;
      if (SUCCEEDED(a->GetSnapinDescription(&text))) info.description = TakeTaskText(text);
      // TakeTaskText has freed the previous string, so the pointer is cleared before it is handed
      // out again. A method that succeeds without setting it then yields empty text rather than a
      // second free.
      text = nullptr;
      if (SUCCEEDED(a->GetProvider(&text))) info.provider = TakeTaskText(text);
      text = nullptr;
      if (SUCCEEDED(a->GetSnapinVersion(&text))) info.version = TakeTaskText(text);
      HICON icon = nullptr;
      info.has_image = SUCCEEDED(a->GetSnapinImage(&icon)) && icon != nullptr;
      if (info.has_image) info.image = icon;
      a->Release();
    }
    out.push_back(std::move(info));
  }
  RegCloseKey(snapins);
  return out;
}

// Creates and initialises one stand-alone snap-in; `state` (a saved console's bytes) is handed to its
// IPersistStream::Load when given. Answers the snap-in, kept in snapins, or nullptr.
Snapin* Console::State::CreateSnapin(REFCLSID clsid, const std::vector<BYTE>* state, HRESULT* result) {
  State* s = this;
  auto made = std::make_unique<Snapin>();
  Snapin* snapin = made.get();
  snapin->clsid = clsid;
  *result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData,
                             reinterpret_cast<void**>(&snapin->data));
  // The one case that answers nullptr. Later failures leave their code in result but still return
  // the snap-in, which by then is in the list.
  if (FAILED(*result)) {
    s->ReportCall(snapin, "creation", *result);
    return nullptr;
  }
  snapin->console = new SnapinConsole(s, snapin);
  snapin->scope_images = new ImageListObject(s);
  // Listed before Initialize runs, so that Close destroys and releases the snap-in even if
  // initialising fails.
  s->snapins.push_back(std::move(made));
  *result = snapin->data->Initialize(static_cast<IConsole*>(snapin->console));
  if (FAILED(*result)) s->ReportCall(snapin, "IComponentData::Initialize", *result);
  snapin->data->QueryInterface(IID_IExtendContextMenu, reinterpret_cast<void**>(&snapin->menu));
  snapin->data->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&snapin->sheet));
  snapin->data->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&snapin->persist));
  if (state != nullptr) {
    // Saved bytes for a snap-in that cannot load them are reported and dropped; an empty state is
    // passed over silently.
    if (snapin->persist == nullptr) {
      if (!state->empty()) s->Report(u"Snap-in " + snapin->Name() + u" keeps no state; its saved state was dropped");
    } else {
      IStream* stream = nullptr;
      // With GMEM_FIXED the handle is also the address, so it can be copied to without locking.
      // The TRUE given to CreateStreamOnHGlobal makes the stream free the block when it is
      // released.
      HGLOBAL block = GlobalAlloc(GMEM_FIXED, state->size());
      if (block == nullptr || FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        if (block != nullptr) GlobalFree(block);
        *result = E_OUTOFMEMORY;
        return snapin;
      }
      if (!state->empty()) std::memcpy(block, state->data(), state->size());
      // The stream takes its length from the block, which may have been rounded up on allocation.
      // Setting the size makes a snap-in that reads to the end see exactly the saved bytes.
      stream->SetSize(ULARGE_INTEGER{.QuadPart = state->size()});
      HRESULT hr = snapin->persist->Load(stream);
      stream->Release();
      if (FAILED(hr)) s->ReportCall(snapin, "IPersistStream::Load", hr);
    }
  }
  return snapin;
}

namespace {

// The static folder's small pictures, closed and open, from the ISnapinAbout the snap-in registered
// ("About"); nullptr when it has none. The bitmaps it hands over are the console's to free.
HIMAGELIST StaticFolderImages(Snapin* snapin) {
  std::u16string path = u"Software\\Microsoft\\MMC\\SnapIns\\" + GuidText(snapin->clsid);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  ISnapinAbout* a = CreateAbout(ReadString(key, u"About"));
  RegCloseKey(key);
  if (a == nullptr) return nullptr;
  HBITMAP small = nullptr, small_open = nullptr, large = nullptr;
  COLORREF mask = 0;
  HIMAGELIST list = nullptr;
  // The closed folder becomes image 0 and the open one image 1. Without an open picture the closed
  // one is added twice, so both indexes exist; if either add fails the whole list is given up.
  if (SUCCEEDED(a->GetStaticFolderImage(&small, &small_open, &large, &mask)) && small != nullptr) {
    list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 2, 0);
    if (list != nullptr && (ImageList_AddMasked(list, small, mask) < 0 ||
                            ImageList_AddMasked(list, small_open != nullptr ? small_open : small, mask) < 0)) {
      ImageList_Destroy(list);
      list = nullptr;
    }
  }
  // The image list holds copies, so the bitmaps can go. This also runs after a failed call, to
  // free whatever was handed over.
  for (HBITMAP b : {small, small_open, large}) {
    if (b != nullptr) DeleteObject(b);
  }
  a->Release();
  return list;
}

// The snap-in's static root, named by its CCF_DISPLAY_NAME.
void InsertRoot(Console::State* s, Snapin* snapin) {
  snapin->static_images = StaticFolderImages(snapin);
  auto root = std::make_unique<ScopeItem>();
  root->id = ++s->next_item;
  root->owner = snapin;
  // Cookie 0 names the static node in the snap-in's own terms, so the data object asked for below
  // is that of the root.
  root->cookie = 0;
  snapin->root = root.get();
  s->roots.push_back(root.get());
  // The map takes ownership here and the local pointer is empty afterwards; the code below goes
  // through snapin->root.
  s->items[root->id] = std::move(root);
  IDataObject* object = s->ScopeDataObject(snapin->root);
  if (object == nullptr) return;
  HGLOBAL block = nullptr;
  // Room for 260 characters, 520 bytes. The length scan below stops at 259, so text without a
  // terminator is cut there instead of being read past the block.
  constexpr SIZE_T kRoom = 260 * sizeof(WCHAR);
  HRESULT hr = ExtractFormat(object, CCF_DISPLAY_NAME, kRoom, &block);
  if (SUCCEEDED(hr)) {
    const WCHAR* text = static_cast<const WCHAR*>(GlobalLock(block));
    snapin->root->name.assign(text, WideLength(text, kRoom / sizeof(WCHAR) - 1));
    GlobalFree(block);
  } else {
    // The root stays in the tree with an empty name.
    s->ReportCall(snapin, "CCF_DISPLAY_NAME", hr);
  }
  object->Release();
}

// The NameSpace extensions of every node type the snap-in registered live as long as the console.
void LoadNameSpaceExtensions(Console::State* s, Snapin* snapin) {
  std::u16string path = u"Software\\Microsoft\\MMC\\SnapIns\\" + GuidText(snapin->clsid) + u"\\NodeTypes";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD chars = 64;
    LONG rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    GUID node_type{};
    if (rc != ERROR_SUCCESS || !ParseGuid(std::u16string_view(name, chars), &node_type)) continue;
    // The results are not needed: loaded extensions are kept by the state, repeated class ids are
    // answered from there, and failures to load have been reported.
    for (const CLSID& clsid : s->Extensions(node_type, u"NameSpace")) s->LoadExtension(clsid);
  }
  RegCloseKey(key);
}

}  // namespace

// The last stage of adding a snap-in, after creation and any loading of state: the root comes
// first, then the extensions, then a component in each view. The closing Changed shows the new
// root.
void Console::State::FinishSnapin(Snapin* snapin) {
  InsertRoot(this, snapin);
  LoadNameSpaceExtensions(this, snapin);
  // Every view has the snap-in's component from now on.
  for (auto& view : views) Component(view.get(), snapin);
  Changed();
}

// A failed creation is returned as an error. Once the snap-in exists the answer is S_OK, and
// failures of Initialize or of its pages are found in the messages.
HRESULT Console::AddSnapin(REFCLSID clsid) {
  if (s_->closed) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  Snapin* snapin = s_->CreateSnapin(clsid, nullptr, &hr);
  if (snapin == nullptr) return hr;
  // Its snap-in-manager pages, as a wizard.
  if (snapin->sheet != nullptr) {
    IDataObject* object = nullptr;
    if (SUCCEEDED(snapin->data->QueryDataObject(0, CCT_SNAPIN_MANAGER, &object)) && object != nullptr) {
      SheetRequest sheet;
      sheet.title = u"Add Snap-in";
      sheet.property_sheet = false;
      sheet.object = object;
      sheet.options = MMC_PSO_NOAPPLYNOW;
      sheet.pages = new ui::PropertySheetPages();
      // The snap-in is asked first whether it has pages for this object. If it has none, or adds
      // none, no wizard appears and the snap-in is added directly.
      if (snapin->sheet->QueryPagesFor(object) == S_OK) {
        LONG_PTR handle = s_->NotifyHandle(snapin->data, nullptr, true);
        hr = snapin->sheet->CreatePropertyPages(sheet.pages, handle, object);
        if (FAILED(hr)) {
          s_->ReportCall(snapin, "IExtendPropertySheet::CreatePropertyPages", hr);
        } else if (sheet.pages->Count() > 0) {
          s_->RunSheet(&sheet, 0, 0);
        }
      }
      // Releases the set now in sheet.pages: the original one if no wizard ran, otherwise the
      // empty one RunSheet put in its place.
      sheet.pages->Release();
      object->Release();
    }
  }
  // Comes after the wizard, because the root's name may depend on what was chosen there.
  s_->FinishSnapin(snapin);
  return S_OK;
}

std::size_t Console::SnapinCount() const { return s_->snapins.size(); }

int Console::NewView() {
  auto view = std::make_unique<View>();
  view->index = int(s_->views.size());
  view->verbs = new VerbObject(s_.get());
  view->result_images = new ImageListObject(s_.get());
  View* made = view.get();
  s_->views.push_back(std::move(view));
  // A view made after snap-ins were added gets their components at once, the counterpart of
  // FinishSnapin for existing views. Components of extensions follow when something asks for them.
  for (auto& snapin : s_->snapins) s_->Component(made, snapin.get());
  return int(s_->views.size() - 1);
}

std::size_t Console::ViewCount() const { return s_->views.size(); }

// Choosing the view that is already active succeeds without notifying anyone. Otherwise the old
// view hears of its deactivation before the new one is activated.
bool Console::ActivateView(int index) {
  View* view = s_->ViewAt(index);
  if (view == nullptr || s_->closed) return false;
  if (s_->active_view == index) return true;
  if (View* old = s_->ViewAt(s_->active_view)) s_->NotifyActivate(old, false);
  s_->active_view = index;
  s_->NotifyActivate(view, true);
  return true;
}

void Console::SetModelessSheets(bool modeless) { s_->modeless_sheets = modeless; }

std::vector<HWND> Console::OpenSheets() {
  s_->ForgetClosedSheets();
  std::vector<HWND> out;
  for (const auto& o : s_->sheets) out.push_back(o.hwnd);
  return out;
}

// Find opens the parents on the way, and the item itself is expanded last. If a name further down
// is missing the answer is false, but the parents already opened stay so.
bool Console::Expand(int index, const std::u16string& path) {
  View* view = s_->ViewAt(index);
  ScopeItem* item = view != nullptr ? s_->Find(path, view) : nullptr;
  if (view == nullptr || item == nullptr) return false;
  s_->ExpandItem(view, item);
  return true;
}

bool Console::SelectScope(int index, const std::u16string& path) {
  View* view = s_->ViewAt(index);
  ScopeItem* item = view != nullptr ? s_->Find(path, view) : nullptr;
  if (view == nullptr || item == nullptr) return false;
  s_->SelectScope(view, item);
  return true;
}

// All indexes are checked before anything changes, so a refused call leaves the selection as it
// was. An empty list is valid and returns to the scope item; several rows need the multi-select
// option the snap-in gave for this view.
bool Console::SelectResults(int index, const std::vector<int>& rows) {
  View* view = s_->ViewAt(index);
  if (view == nullptr) return false;
  for (int row : rows) {
    if (row < 0 || std::size_t(row) >= view->rows.size()) return false;
  }
  if (rows.size() > 1 && (view->view_options & MMC_VIEW_OPTIONS_MULTISELECT) == 0) return false;
  s_->SelectRows(view, rows);
  return true;
}

bool Console::PressDelete(int index) { return Verb(index, MMC_VERB_DELETE); }

// Acts on the present selection and does nothing for a verb the snap-in has not enabled. True
// means the verb was carried to its handler, not that the handler succeeded; a failure is found in
// the messages.
bool Console::Verb(int index, MMC_CONSOLE_VERB verb) {
  View* view = s_->ViewAt(index);
  if (view == nullptr || !view->verbs->Enabled(verb)) return false;
  ViewComponent* owner = nullptr;
  bool scope = false;
  ScopeItem* row_item = nullptr;
  IDataObject* object = s_->SelectionObject(view, &owner, &scope, &row_item);
  if (object == nullptr || owner == nullptr) {
    if (object != nullptr) object->Release();
    return false;
  }
  // A scope item, in the scope pane or listed in the result pane, belongs to its snap-in object.
  ScopeItem* scope_item = scope ? view->selected : row_item;
  HRESULT hr = S_OK;
  switch (verb) {
    // Deleting a scope item is the business of IComponentData, even when it was picked as a row in
    // the result pane; for ordinary rows the component is asked.
    case MMC_VERB_DELETE:
      hr = scope_item != nullptr ? scope_item->owner->data->Notify(object, MMCN_DELETE, 0, 0)
                                 : owner->component->Notify(object, MMCN_DELETE, 0, 0);
      if (FAILED(hr)) s_->ReportCall(owner->snapin(), "MMCN_DELETE", hr);
      break;
    case MMC_VERB_REFRESH:
      hr = owner->component->Notify(object, MMCN_REFRESH, 0, 0);
      if (FAILED(hr)) s_->ReportCall(owner->snapin(), "MMCN_REFRESH", hr);
      break;
    case MMC_VERB_OPEN:
      // Opening expands a selected scope item. For a selected row nothing happens here.
      if (scope && view->selected != nullptr) s_->ExpandItem(view, view->selected);
      break;
    case MMC_VERB_PROPERTIES: {
      SheetRequest sheet;
      sheet.property_sheet = true;
      sheet.object = object;
      sheet.scope = scope_item != nullptr;
      // These fields identify the object for BringSheetForward. The component stays null for a
      // scope item, so its sheet is recognised from either pane and from any view.
      if (scope_item != nullptr) {
        sheet.snapin = scope_item->owner;
        sheet.cookie = scope_item->cookie;
      } else if (view->selection.size() == 1) {
        sheet.snapin = owner->snapin();
        sheet.component = owner->component;
        sheet.cookie = s_->RowById(view, view->selection.front())->lparam;
      } else {
        sheet.snapin = owner->snapin();
        sheet.component = owner->component;
        sheet.cookie = MMC_MULTI_SELECT_COOKIE;
      }
      // A second Properties on an object whose sheet is open brings that sheet forward.
      if (s_->BringSheetForward(sheet.snapin, sheet.component, sheet.cookie) != nullptr) break;
      // Several selected rows share one sheet, titled with the name in the first one.
      sheet.title = scope_item != nullptr ? s_->ItemName(scope_item)
                                          : s_->RowText(view, s_->RowById(view, view->selection.front()), 0);
      sheet.pages = new ui::PropertySheetPages();
      // The owner's pages are added before those of the extensions, which sets the order of the
      // tabs.
      if (scope_item != nullptr) {
        Snapin* snapin = scope_item->owner;
        if (snapin->sheet != nullptr) s_->AddPages(&sheet, snapin->sheet, snapin->data, nullptr);
      } else if (owner->sheet != nullptr) {
        s_->AddPages(&sheet, owner->sheet, nullptr, owner->component);
      }
      GUID node_type{};
      if (SUCCEEDED(NodeTypeOf(object, &node_type))) {
        for (const CLSID& clsid : s_->Extensions(node_type, u"PropertySheet")) {
          Snapin* ext = s_->LoadExtension(clsid);
          if (ext != nullptr && ext->sheet != nullptr) s_->AddPages(&sheet, ext->sheet, ext->data, nullptr, true);
        }
      }
      // Without pages no window is opened, and the verb still counts as done.
      if (sheet.pages->Count() > 0) hr = s_->RunSheet(&sheet, 0, 0);
      sheet.pages->Release();
      break;
    }
    default:
      break;
  }
  object->Release();
  s_->Changed();
  return true;
}

bool Console::ColumnClick(int index, int column) {
  View* view = s_->ViewAt(index);
  if (view == nullptr || view->selected == nullptr || column < 0 || std::size_t(column) >= view->columns.size()) {
    return false;
  }
  if (view->style & MMC_NOSORTHEADER) return false;
  // A second click on the same column reverses it: the first click on column 1 asks for ascending,
  // the next for RSI_DESCENDING, the one after for ascending again. This reads what SortRows last
  // stored, so it follows sorts that took place and not mere clicks.
  DWORD options = (view->sort_column == column && (view->sort_options & RSI_DESCENDING) == 0) ? RSI_DESCENDING : 0;
  ViewComponent* vc = s_->Component(view, view->selected->owner);
  if (vc == nullptr || vc->component == nullptr) return false;
  IDataObject* object = s_->ScopeDataObject(view->selected);
  HRESULT hr = vc->component->Notify(object, MMCN_COLUMN_CLICK, column, LPARAM(options));
  if (object != nullptr) object->Release();
  if (FAILED(hr)) s_->ReportCall(vc->snapin(), "MMCN_COLUMN_CLICK", hr);
  return true;
}

// A width of 0 is accepted and hides the column's text; negative widths are refused.
bool Console::ResizeColumn(int index, int column, int width) {
  View* view = s_->ViewAt(index);
  if (view == nullptr || column < 0 || std::size_t(column) >= view->columns.size() || width < 0) return false;
  view->columns[column].width = width;
  s_->Changed();
  return true;
}

// Asks about whatever is selected, rows before scope item, unlike SnapinHelp.
bool Console::ContextHelp(int index) {
  View* view = s_->ViewAt(index);
  if (view == nullptr) return false;
  ViewComponent* owner = nullptr;
  bool scope = false;
  IDataObject* object = s_->SelectionObject(view, &owner, &scope);
  if (object == nullptr || owner == nullptr) {
    if (object != nullptr) object->Release();
    return false;
  }
  HRESULT hr = owner->component->Notify(object, MMCN_CONTEXTHELP, 0, 0);
  if (FAILED(hr)) s_->ReportCall(owner->snapin(), "MMCN_CONTEXTHELP", hr);
  object->Release();
  return true;
}

// Goes to the owner of the selected scope item, whatever rows are selected, since the question is
// about the snap-in as a whole.
bool Console::SnapinHelp(int index) {
  View* view = s_->ViewAt(index);
  if (view == nullptr || view->selected == nullptr) return false;
  ViewComponent* vc = s_->Component(view, view->selected->owner);
  if (vc == nullptr || vc->component == nullptr) return false;
  IDataObject* object = s_->ScopeDataObject(view->selected);
  HRESULT hr = vc->component->Notify(object, MMCN_SNAPINHELP, 0, 0);
  if (object != nullptr) object->Release();
  if (FAILED(hr)) s_->ReportCall(vc->snapin(), "MMCN_SNAPINHELP", hr);
  return true;
}

// ---- menus ----

namespace {

// Entries are kept flat. Nesting is expressed by point: an item of a popup has the popup's command
// as its point, and both must have the same owner.
struct MenuEntry {
  MenuItemInfo info;
  LONG command = 0;
  LONG point = 0;  // where it goes
  bool popup = false;
  IExtendContextMenu* owner = nullptr;
  Snapin* snapin = nullptr;
};

// Collects the items snap-ins add while BuildMenu asks them in turn. The fields owner, snapin,
// allowed and primary describe who is being asked and must be set before each AddMenuItems call,
// because AddItem checks against them and stamps them on the entry.
class MenuCallback final : public IContextMenuCallback, public HostObject {
 public:
  using HostObject::HostObject;
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IContextMenuCallback) {
      *object = static_cast<IContextMenuCallback*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ZHK_HOST_REFCOUNT
  HRESULT AddItem(CONTEXTMENUITEM* item) override {
    if (s == nullptr) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    // A separator is the one kind of item that may come without text.
    if (item->strName == nullptr && (item->fFlags & MF_SEPARATOR) == 0) return E_INVALIDARG;
    LONG point = item->lInsertionPointID;
    bool known = false;
    // The primary-only points need both the primary role and the matching permission. Anything
    // else must name a popup this owner has already added, so a popup has to be added before its
    // items.
    switch (point) {
      case CCM_INSERTIONPOINTID_PRIMARY_TOP: known = primary && (allowed & CCM_INSERTIONALLOWED_TOP); break;
      case CCM_INSERTIONPOINTID_PRIMARY_NEW: known = primary && (allowed & CCM_INSERTIONALLOWED_NEW); break;
      case CCM_INSERTIONPOINTID_PRIMARY_TASK: known = primary && (allowed & CCM_INSERTIONALLOWED_TASK); break;
      case CCM_INSERTIONPOINTID_PRIMARY_VIEW: known = primary && (allowed & CCM_INSERTIONALLOWED_VIEW); break;
      case CCM_INSERTIONPOINTID_3RDPARTY_NEW: known = (allowed & CCM_INSERTIONALLOWED_NEW) != 0; break;
      case CCM_INSERTIONPOINTID_3RDPARTY_TASK: known = (allowed & CCM_INSERTIONALLOWED_TASK) != 0; break;
      default:
        // A popup of the same snap-in added before.
        for (const MenuEntry& e : entries) known = known || (e.popup && e.owner == owner && e.command == point);
    }
    if (!known) return E_INVALIDARG;
    MenuEntry e;
    e.info.text = item->strName != nullptr ? item->strName : u"";
    if (item->strStatusBarText != nullptr) e.info.status = item->strStatusBarText;
    e.info.grayed = (item->fFlags & (MF_GRAYED | MF_DISABLED)) != 0;
    e.popup = (item->fFlags & MF_POPUP) != 0;
    e.command = item->lCommandID;
    e.point = point;
    e.owner = owner;
    e.snapin = snapin;
    entries.push_back(e);
    return S_OK;
  }

  std::vector<MenuEntry> entries;
  IExtendContextMenu* owner = nullptr;
  Snapin* snapin = nullptr;
  LONG allowed = 0;
  bool primary = false;
};

// The items of one insertion point (or popup) of one owner, as menu items with their popups filled.
void Collect(const std::vector<MenuEntry>& entries, LONG point, const IExtendContextMenu* owner,
             std::vector<std::pair<MenuItemInfo, const MenuEntry*>>* out) {
  // A null owner accepts the items of any snap-in, as needed for the fixed insertion points.
  // Inside a popup the owner must match, because two snap-ins may use the same command number. The
  // output points into entries, which must not grow while it is in use.
  for (const MenuEntry& e : entries) {
    if (e.point != point || (owner != nullptr && e.owner != owner)) continue;
    MenuItemInfo info = e.info;
    if (e.popup) {
      std::vector<std::pair<MenuItemInfo, const MenuEntry*>> sub;
      Collect(entries, e.command, e.owner, &sub);
      for (auto& [item, entry] : sub) info.items.push_back(item);
    }
    out->emplace_back(info, &e);
  }
}

// The menu's layout: the TOP items, then "New" (primary, then third-party), "All Tasks" (the same),
// then the VIEW items. Each shown item keeps the entry it came from.
struct BuiltMenu {
  std::vector<MenuItemInfo> items;
  std::vector<std::pair<std::u16string, const MenuEntry*>> commands;  // path -> entry
};

// Records a path for each item that can be invoked. A popup "Export" holding "Text" under "All
// Tasks" gives the single path "All Tasks/Export/Text"; the popup itself gets none.
void Flatten(const std::u16string& prefix, const std::vector<MenuEntry>& entries, const MenuEntry* entry,
             const MenuItemInfo& info, BuiltMenu* built) {
  std::u16string path = prefix.empty() ? info.text : prefix + u"/" + info.text;
  if (entry->popup) {
    for (const MenuEntry& e : entries) {
      if (e.point == entry->command && e.owner == entry->owner) {
        MenuItemInfo sub = e.info;
        Flatten(path, entries, &e, sub, built);
      }
    }
  } else {
    built->commands.emplace_back(path, entry);
  }
}

void Place(const std::vector<MenuEntry>& entries, std::initializer_list<LONG> points, const std::u16string& submenu,
           BuiltMenu* built) {
  std::vector<std::pair<MenuItemInfo, const MenuEntry*>> found;
  for (LONG point : points) Collect(entries, point, nullptr, &found);
  // No items means no heading, so an empty "New" or "All Tasks" does not appear.
  if (found.empty()) return;
  if (submenu.empty()) {
    for (auto& [info, entry] : found) {
      built->items.push_back(info);
      Flatten(u"", entries, entry, info, built);
    }
    return;
  }
  MenuItemInfo holder;
  holder.text = submenu;
  for (auto& [info, entry] : found) {
    holder.items.push_back(info);
    Flatten(submenu, entries, entry, info, built);
  }
  built->items.push_back(holder);
}

}  // namespace

// The commands in built point into the callback's entries, so callback must stay alive until the
// caller is done with them. EndMenu releases both objects and also accepts a run that BuildMenu
// gave up early.
struct MenuRun {
  MenuCallback* callback = nullptr;
  IDataObject* object = nullptr;
  BuiltMenu built;
};

static bool BuildMenu(Console::State* s, View* view, LONG allowed, MenuRun* run) {
  ViewComponent* owner = nullptr;
  bool scope = false;
  ScopeItem* row_item = nullptr;
  run->object = s->SelectionObject(view, &owner, &scope, &row_item);
  if (run->object == nullptr) return false;
  run->callback = new MenuCallback(s);
  // The primary: the snap-in for a scope item (in either pane), its component for rows.
  ScopeItem* scope_item = scope ? view->selected : row_item;
  // A scope item's menu comes from its IComponentData and a row's from the component. Either may
  // lack the interface, and then the extensions alone fill the menu.
  IExtendContextMenu* primary =
      scope_item != nullptr ? scope_item->owner->menu : (owner != nullptr ? owner->menu : nullptr);
  if (primary != nullptr) {
    run->callback->owner = primary;
    run->callback->snapin = scope_item != nullptr ? scope_item->owner : owner->snapin();
    run->callback->allowed = allowed;
    run->callback->primary = true;
    // The snap-in gets its own copy of the flags, so what it writes there does not change what
    // AddItem accepts.
    LONG flags = allowed;
    HRESULT hr = primary->AddMenuItems(run->object, run->callback, &flags);
    if (FAILED(hr)) s->ReportCall(run->callback->snapin, "IExtendContextMenu::AddMenuItems", hr);
  }
  GUID node_type{};
  if (view->selection.size() <= 1 && SUCCEEDED(NodeTypeOf(run->object, &node_type))) {
    for (const CLSID& clsid : s->Extensions(node_type, u"ContextMenu")) {
      Snapin* ext = s->LoadExtension(clsid);
      if (ext == nullptr || ext->menu == nullptr) continue;
      run->callback->owner = ext->menu;
      run->callback->snapin = ext;
      // Extensions may add to "New" and "All Tasks" alone, and there only if the caller allows it.
      run->callback->allowed = allowed & (CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK);
      run->callback->primary = false;
      LONG flags = run->callback->allowed;
      HRESULT hr = ext->menu->AddMenuItems(run->object, run->callback, &flags);
      if (FAILED(hr)) s->ReportCall(ext, "IExtendContextMenu::AddMenuItems", hr);
    }
  }
  // Placing starts once all snap-ins have been asked: the built menu keeps pointers to the
  // entries, and a later addition could move them.
  const auto& entries = run->callback->entries;
  Place(entries, {CCM_INSERTIONPOINTID_PRIMARY_TOP}, u"", &run->built);
  Place(entries, {CCM_INSERTIONPOINTID_PRIMARY_NEW, CCM_INSERTIONPOINTID_3RDPARTY_NEW}, u"New", &run->built);
  Place(entries, {CCM_INSERTIONPOINTID_PRIMARY_TASK, CCM_INSERTIONPOINTID_3RDPARTY_TASK}, u"All Tasks", &run->built);
  Place(entries, {CCM_INSERTIONPOINTID_PRIMARY_VIEW}, u"", &run->built);
  return true;
}

static void EndMenu(MenuRun* run) {
  if (run->object != nullptr) run->object->Release();
  if (run->callback != nullptr) run->callback->Release();
}

std::vector<MenuItemInfo> Console::Menu(int index, LONG allowed) {
  View* view = s_->ViewAt(index);
  if (view == nullptr) return {};
  MenuRun run;
  BuildMenu(s_.get(), view, allowed, &run);
  // The items are plain copies and survive EndMenu, unlike the command list.
  std::vector<MenuItemInfo> items = run.built.items;
  EndMenu(&run);
  return items;
}

// Builds the menu afresh and runs the entry whose path matches, so the choice is checked against
// the selection as it is now. True means the command was handed over, even if the snap-in then
// failed it.
bool Console::MenuCommand(int index, const std::u16string& path, LONG allowed) {
  View* view = s_->ViewAt(index);
  if (view == nullptr) return false;
  MenuRun run;
  bool done = false;
  if (BuildMenu(s_.get(), view, allowed, &run)) {
    for (auto& [item_path, entry] : run.built.commands) {
      // A grayed item is passed over and the search goes on, so an enabled item of the same path
      // further down is still found.
      if (item_path != path || entry->info.grayed) continue;
      // The call takes place while run still holds the data object and the entries it needs;
      // EndMenu follows after the loop.
      HRESULT hr = entry->owner->Command(entry->command, run.object);
      if (FAILED(hr)) s_->ReportCall(entry->snapin, "IExtendContextMenu::Command", hr);
      done = true;
      break;
    }
  }
  EndMenu(&run);
  s_->Changed();
  return done;
}

// ---- toolbars ----

std::vector<ToolbarButtonInfo> Console::Toolbar(int index) {
  std::vector<ToolbarButtonInfo> out;
  View* view = s_->ViewAt(index);
  if (view == nullptr) return out;
  for (ToolbarObject* toolbar : view->toolbars) {
    // A detached toolbar stays in the view's list but is not shown. Hidden and disabled buttons
    // are returned with their flags, for the caller to act on.
    if (!toolbar->attached) continue;
    for (const auto& b : toolbar->buttons) {
      out.push_back(ToolbarButtonInfo{b.command, b.text, b.tooltip, (b.state & TBSTATE_ENABLED) != 0,
                                      (b.state & TBSTATE_HIDDEN) != 0, b.separator});
    }
  }
  return out;
}

// The first attached toolbar with a visible, enabled button of this command gets the click; an
// unusable button of the same number in an earlier one is passed over.
bool Console::ToolbarClick(int index, int command) {
  View* view = s_->ViewAt(index);
  if (view == nullptr) return false;
  for (ToolbarObject* toolbar : view->toolbars) {
    if (!toolbar->attached) continue;
    ToolbarObject::Button* b = toolbar->Find(command);
    if (b == nullptr || (b->state & TBSTATE_ENABLED) == 0 || (b->state & TBSTATE_HIDDEN) != 0) continue;
    ViewComponent* owner = nullptr;
    bool scope = false;
    IDataObject* object = s_->SelectionObject(view, &owner, &scope);
    if (object == nullptr) return false;
    IExtendControlbar* bar = toolbar->owner;
    // The extra reference keeps the handler's object alive through the call, even if the toolbar
    // lets go of its owner meanwhile.
    bar->AddRef();
    HRESULT hr = bar->ControlbarNotify(MMCN_BTN_CLICK, reinterpret_cast<LPARAM>(object), command);
    if (FAILED(hr)) s_->Report(u"A snap-in failed MMCN_BTN_CLICK: " + HResultText(hr));
    bar->Release();
    object->Release();
    s_->Changed();
    return true;
  }
  return false;
}

// ---- what the views show ----

std::vector<std::u16string> Console::ScopeChildren(const std::u16string& path) {
  std::vector<std::u16string> out;
  if (path.empty()) {
    for (ScopeItem* root : s_->roots) out.push_back(s_->ItemName(root));
    return out;
  }
  // Looked up without a view, so reading the tree expands nothing. An item not yet expanded shows
  // the children present so far, often none.
  ScopeItem* item = s_->Find(path);
  if (item == nullptr) return out;
  for (ScopeItem* child : item->children) out.push_back(s_->ItemName(child));
  return out;
}

std::vector<ColumnInfo> Console::Columns(int index) {
  View* view = s_->ViewAt(index);
  return view != nullptr ? view->columns : std::vector<ColumnInfo>{};
}

std::vector<std::vector<std::u16string>> Console::ResultRows(int index) {
  std::vector<std::vector<std::u16string>> out;
  View* view = s_->ViewAt(index);
  if (view == nullptr) return out;
  // At least one column is read, so rows inserted before the columns still show their names.
  std::size_t columns = std::max<std::size_t>(view->columns.size(), 1);
  for (auto& row : view->rows) {
    std::vector<std::u16string> cells;
    for (std::size_t c = 0; c < columns; ++c) cells.push_back(s_->RowText(view, row.get(), int(c)));
    out.push_back(std::move(cells));
  }
  return out;
}

std::vector<int> Console::ResultImages(int index) {
  std::vector<int> out;
  View* view = s_->ViewAt(index);
  if (view == nullptr) return out;
  for (auto& row : view->rows) out.push_back(row->image);
  return out;
}

// The answer is in the order of the rows, not in the order in which they were selected.
std::vector<int> Console::SelectedRows(int index) {
  std::vector<int> out;
  View* view = s_->ViewAt(index);
  if (view == nullptr) return out;
  for (std::size_t i = 0; i < view->rows.size(); ++i) {
    if (std::find(view->selection.begin(), view->selection.end(), view->rows[i]->id) != view->selection.end()) {
      out.push_back(int(i));
    }
  }
  return out;
}

bool Console::VerbEnabled(int index, MMC_CONSOLE_VERB verb) {
  View* view = s_->ViewAt(index);
  return view != nullptr && view->verbs->Enabled(verb);
}

MMC_CONSOLE_VERB Console::DefaultVerb(int index) {
  View* view = s_->ViewAt(index);
  return view != nullptr ? view->verbs->default_verb : MMC_VERB_NONE;
}

std::u16string Console::SelectedScopePath(int index) {
  View* view = s_->ViewAt(index);
  return view != nullptr && view->selected != nullptr ? s_->PathOf(view->selected) : u"";
}

bool Console::IsDirty() {
  for (auto& snapin : s_->snapins) {
    // S_OK means changed and S_FALSE unchanged; both are success codes, so the comparison has to
    // be exact. Snap-ins without IPersistStream have nothing to save and are passed over.
    if (snapin->persist != nullptr && !snapin->destroyed && snapin->persist->IsDirty() == S_OK) return true;
  }
  return false;
}

// Ends the console once; further calls answer true at once. False means the user cancelled or
// saving failed, and then nothing has been taken down yet.
bool Console::Close(bool ask) {
  State* s = s_.get();
  if (s->closed) return true;
  if (ask && IsDirty()) {
    int answer = MessageBoxW(s->main, u"Save changes to this console?", u"Console", MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) return false;
    if (answer == IDYES) {
      std::u16string error;
      // Answering Yes without a file, or with a failing save, keeps the console open so that the
      // changes are not lost.
      if (s->file.empty() || FAILED(Save(s->file, &error))) {
        if (error.empty()) error = u"The console has no file to be saved to.";
        MessageBoxW(s->main, error.c_str(), u"Console", MB_OK | MB_ICONERROR);
        return false;
      }
    }
  }
  // Open sheets first (each page gets WM_DESTROY, then its release), then windows and views: each
  // component's Destroy, then the snap-ins' Destroy, then the releases.
  s->ForgetClosedSheets();
  while (!s->sheets.empty()) {
    HWND sheet = s->sheets.back().hwnd;
    // The entry leaves the list before its window is destroyed, so the loop moves on even if the
    // destruction changes the list itself.
    s->sheets.pop_back();
    if (IsWindow(sheet)) DestroyWindow(sheet);
  }
  for (auto& view : s->views) s->DropWindow(view.get());
  for (auto& view : s->views) s->DestroyView(view.get());
  auto destroy = [&](Snapin* snapin) {
    if (snapin->data == nullptr || snapin->destroyed) return;
    // Set before the call, so that Component refuses to make new components for a snap-in that is
    // going down.
    snapin->destroyed = true;
    HRESULT hr = snapin->data->Destroy();
    if (FAILED(hr)) s->ReportCall(snapin, "IComponentData::Destroy", hr);
  };
  for (auto& snapin : s->snapins) destroy(snapin.get());
  for (auto& ext : s->extensions) destroy(ext.get());
  // The references NotifyHandle took. They are dropped after each Destroy has been delivered and
  // before the snap-ins' own references go.
  for (auto& t : s->change_targets) {
    SafeRelease(t.data);
    SafeRelease(t.component);
  }
  s->change_targets.clear();
  // Extra interfaces go before the data object. The console object follows it, so a snap-in
  // releasing its console in its destructor still finds it alive.
  auto release = [](Snapin* snapin) {
    SafeRelease(snapin->menu);
    SafeRelease(snapin->sheet);
    SafeRelease(snapin->persist);
    SafeRelease(snapin->data);
    SafeRelease(snapin->console);
    SafeRelease(snapin->scope_images);
    if (snapin->static_images != nullptr) ImageList_Destroy(snapin->static_images);
    snapin->static_images = nullptr;
  };
  for (auto& snapin : s->snapins) release(snapin.get());
  for (auto& ext : s->extensions) release(ext.get());
  for (auto& view : s->views) {
    SafeRelease(view->verbs);
    SafeRelease(view->result_images);
  }
  s->closed = true;
  // Objects snap-ins still hold answer E_UNEXPECTED from now on.
  for (HostObject* object : s->objects) object->s = nullptr;
  s->objects.clear();
  s->items.clear();
  s->roots.clear();
  if (s->main != nullptr) {
    // Cleared before the window goes, so messages sent during its destruction no longer reach this
    // state.
    SetWindowLongPtrW(s->main, GWLP_USERDATA, 0);
    DestroyWindow(s->main);
    s->main = nullptr;
  }
  return true;
}

const std::vector<std::u16string>& Console::Messages() const { return s_->messages; }

// Null after Close, and also when the hidden window could not be made.
HWND Console::MainWindow() { return s_->main; }

}  // namespace zhk::console
