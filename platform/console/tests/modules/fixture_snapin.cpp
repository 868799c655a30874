// The fixture snap-in and extension of the console tests (fixture.h). Every call is logged as
// "<who> <call> [obj=<name>] [details]"; <who> is "data", "compN" (the N-th component), "ext" or
// "extcompN".
#include <atomic>
#include <cstring>
#include <new>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "com/objbase.h"
#include "com/server.h"
#include "console/api/mmc.h"
#include "console/tests/modules/fixture.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/shlobj.h"
#include "win32/cmdline.h"
#include "win32/registry.h"

namespace {

// Serves a small fixed tree of nodes to the console as a COM snap-in, together with an extension
// of its folders, and keeps a text log by which tests can check the order of calls. ComponentData
// supplies scope items, menus, pages and saved state, and creates a Component for each view, which
// fills the result list and toolbar. Both hand out DataObjects holding node cookies, and later
// calls turn those cookies back into rows of kNodes. One pair of classes plays both roles,
// switched by ext_. Initialize must come before the calls that use console interfaces, and Destroy
// gives those interfaces back.
std::string g_log;
void Log(const std::string& line) { g_log += line + "\n"; }

std::string U8(std::u16string_view s) { return zhk::ToUtf8(s); }

const char* EventName(MMC_NOTIFY_TYPE e) {
  switch (e) {
    case MMCN_ACTIVATE: return "ACTIVATE";
    case MMCN_ADD_IMAGES: return "ADD_IMAGES";
    case MMCN_BTN_CLICK: return "BTN_CLICK";
    case MMCN_COLUMN_CLICK: return "COLUMN_CLICK";
    case MMCN_DELETE: return "DELETE";
    case MMCN_EXPAND: return "EXPAND";
    case MMCN_PROPERTY_CHANGE: return "PROPERTY_CHANGE";
    case MMCN_REFRESH: return "REFRESH";
    case MMCN_REMOVE_CHILDREN: return "REMOVE_CHILDREN";
    case MMCN_SELECT: return "SELECT";
    case MMCN_SHOW: return "SHOW";
    case MMCN_VIEW_CHANGE: return "VIEW_CHANGE";
    case MMCN_SNAPINHELP: return "SNAPINHELP";
    case MMCN_CONTEXTHELP: return "CONTEXTHELP";
    default: return "OTHER";
  }
}

// A cookie is the node's identity throughout: it travels as lParam of scope and result items,
// comes back in QueryDataObject and GetDisplayInfo, and is resolved by FindNode. It must therefore
// be unique in kNodes.
struct Node {
  LPARAM cookie;
  const char16_t* name;
  const char16_t* size;
  int kind;  // 0 root, 1 folder, 2 leaf
  LPARAM parent;
};
// The tree is held flat, linked by parent cookies. The root's parent is -1, which matches no
// cookie, so the root never turns up as a child. Sizes are text, not numbers, because they are
// handed out directly as the second column.
const Node kNodes[] = {
    {0, u"Fixture Root", u"", 0, -1},       {1, u"Folder A", u"", 1, 0},  {2, u"Folder B", u"", 1, 0},
    {11, u"Item 1", u"30", 2, 1},           {12, u"Item 2", u"10", 2, 1}, {13, u"Item 3", u"20", 2, 1},
    {21, u"Item 4", u"5", 2, 2},
};
const Node* FindNode(LPARAM cookie) {
  for (const Node& n : kNodes) {
    if (n.cookie == cookie) return &n;
  }
  return nullptr;
}
// Any kind other than 0 or 1 falls through to the leaf type.
const GUID& TypeOf(int kind) { return kind == 0 ? kFixtureRootType : kind == 1 ? kFixtureFolderType : kFixtureLeafType; }

// The root's name: "Fixture Root", or "Fixture Root on NAME" when the console was started with
// "/Computer=NAME" (the last one counts), as a snap-in reads its arguments from the command line.
const std::u16string& RootName() {
  // Built on the first call and kept for the life of the module, so the pointers NameOf and
  // GetDisplayInfo take from it stay valid.
  static const std::u16string name = [] {
    std::u16string out = u"Fixture Root";
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv != nullptr && i < argc; ++i) {
      std::u16string a = argv[i];
      // The prefix is 10 characters long and the size must exceed that, so an argument with
      // nothing after the equals sign is ignored. For example "/computer=SRV1" matches regardless
      // of case and gives "Fixture Root on SRV1".
      if (a.size() > 10 && zhk::EqualNoCase(a.substr(0, 10), u"/Computer=")) out = u"Fixture Root on " + a.substr(10);
    }
    // A null argv skips the loop above, and LocalFree accepts null, so a failed split simply
    // leaves the plain name.
    LocalFree(argv);
    return out;
  }();
  return name;
}
const char16_t* NameOf(const Node& node) { return node.cookie == 0 ? RootName().c_str() : node.name; }

// An interface id of the fixture's own that DataObject answers. It lets Own tell the fixture's
// data objects from foreign ones before casting down to the class.
inline constexpr IID kIidFixtureObject = {0x5A1E00FF, 0x7C3D, 0x4E21, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0xFF}};

// Registering the same name again returns the same number, so the result can be compared directly
// with cfFormat.
UINT Format(const char16_t* name) { return RegisterClipboardFormatW(name); }

// The answer to "what is selected": one or more cookies, the context they were asked for in, and
// whether this is a multiple selection. The count starts at 1, so whoever creates the object owns
// that reference. Each live object holds a module lock from constructor to destructor, so that the
// module isn't unloaded under it.
class DataObject final : public IDataObject {
 public:
  DataObject(std::vector<LPARAM> cookies, DATA_OBJECT_TYPES type, bool multi)
      : cookies(std::move(cookies)), type(type), multi(multi) {
    zhk::com::LockModule();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDataObject || riid == kIidFixtureObject) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Answers one format, the list of node types in a multiple selection, and refuses single
  // objects. The list has one entry, the leaf type, whatever the cookies are.
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr) return E_POINTER;
    if (format->cfFormat != Format(CCF_OBJECT_TYPES_IN_MULTI_SELECT) || !multi) return DV_E_FORMATETC;
    // GPTR memory is fixed and zeroed, so the returned handle is also the pointer the fields are
    // written through. With pUnkForRelease null, the receiver owns the block and frees it.
    auto* types = static_cast<SMMCObjectTypes*>(GlobalAlloc(GPTR, sizeof(SMMCObjectTypes) + sizeof(GUID)));
    types->count = 1;
    types->guid[0] = kFixtureLeafType;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = types;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  // Writes the type, name or class id of a single node into memory the caller allocated. A
  // multiple selection is refused, since it has no one type or name to give.
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr || medium->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
    if (multi) return DV_E_FORMATETC;
    const Node* node = FindNode(cookies.front());
    if (node == nullptr) return E_UNEXPECTED;
    IStream* stream = nullptr;
    // FALSE keeps the memory with the caller: releasing the stream below must not free the block
    // in which the caller is about to read the answer.
    if (FAILED(CreateStreamOnHGlobal(medium->hGlobal, FALSE, &stream))) return E_UNEXPECTED;
    HRESULT hr;
    if (format->cfFormat == Format(CCF_NODETYPE)) {
      hr = stream->Write(&TypeOf(node->kind), sizeof(GUID), nullptr);
    } else if (format->cfFormat == Format(CCF_DISPLAY_NAME)) {
      const char16_t* name = NameOf(*node);
      // The length counts the terminator and is in bytes: "Folder A" is 8 units, so 9 * 2 = 18
      // bytes are written.
      hr = stream->Write(name, ULONG((std::char_traits<char16_t>::length(name) + 1) * 2), nullptr);
    } else if (format->cfFormat == Format(CCF_SNAPIN_CLASSID)) {
      hr = stream->Write(&CLSID_FixtureSnapin, sizeof(CLSID), nullptr);
    } else {
      hr = DV_E_CLIPFORMAT;
    }
    stream->Release();
    return hr;
  }
  HRESULT QueryGetData(FORMATETC*) override { return S_OK; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

  std::vector<LPARAM> cookies;
  DATA_OBJECT_TYPES type;
  bool multi;

 private:
  ~DataObject() { zhk::com::UnlockModule(); }
  std::atomic<ULONG> refs_{1};
};

// Returns the fixture's object behind an interface, or null for a null or foreign one. The result
// is borrowed: the reference from QueryInterface is dropped at once, so it is valid only while the
// caller's own reference lasts.
DataObject* Own(IDataObject* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(kIidFixtureObject, &found))) return nullptr;
  // QueryInterface stored an IDataObject pointer, so the cast goes back through that type before
  // going down to the class.
  auto* own = static_cast<DataObject*>(static_cast<IDataObject*>(found));
  own->Release();
  return own;
}

// The object's name for the log: the fixture's own by its cookies, others by CCF_DISPLAY_NAME.
std::string NameOf(IDataObject* object) {
  if (object == nullptr) return "none";
  if (DataObject* own = Own(object)) {
    std::string out;
    // Several names are joined with a plus sign, as in "Item 1+Item 2". The table's name is used,
    // so the root is logged as "Fixture Root" even when RootName carries a computer name; log
    // lines don't depend on the command line.
    for (LPARAM c : own->cookies) out += (out.empty() ? "" : "+") + U8(FindNode(c)->name);
    return out;
  }
  FORMATETC fmt{CLIPFORMAT(Format(CCF_DISPLAY_NAME)), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  // 512 zeroed bytes hold 256 UTF-16 units, and the zeroes end the string should the writer leave
  // out the terminator. As fixed memory the handle can be read as text directly. If the object
  // refuses the format, the name stays "?".
  medium.hGlobal = GlobalAlloc(GPTR, 512);
  std::string out = "?";
  if (SUCCEEDED(object->GetDataHere(&fmt, &medium))) out = U8(static_cast<const char16_t*>(medium.hGlobal));
  GlobalFree(medium.hGlobal);
  return out;
}

std::string Arg(LPARAM v) { return std::to_string(v); }
std::string Hex(LPARAM v) {
  // Room for "0x", 16 hex digits and the terminator, 19 characters at most.
  char text[24];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(v));
  return text;
}

// Dialog procedure shared by all the fixture's pages. The page number is the only thing that tells
// them apart, and it is used both for the log and for choosing wizard buttons.
INT_PTR CALLBACK PageProc(HWND hwnd, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* page = reinterpret_cast<PROPSHEETPAGEW*>(lparam);
    // AddPage made pszTemplate with MAKEINTRESOURCEW, so the pointer is really the page number. It
    // is stored in the window because the later messages don't carry the page structure.
    auto id = reinterpret_cast<std::uintptr_t>(page->pszTemplate);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(id));
    Log("page " + std::to_string(id) + " shown");
    return TRUE;
  }
  if (message == WM_DESTROY) {
    Log("page " + std::to_string(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) + " gone");
    return TRUE;
  }
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == PSN_SETACTIVE) {
    // Wizard pages name their buttons: the first Next, the last (and the lone manager page) Finish.
    LONG_PTR id = GetWindowLongPtrW(hwnd, GWLP_USERDATA);
    DWORD buttons = id == kFixtureWizardPage1 ? PSWIZB_NEXT
                    : id == kFixtureWizardPage2 ? PSWIZB_BACK | PSWIZB_FINISH
                                               : PSWIZB_FINISH;
    // The page is a child of the sheet, so the sheet that owns the buttons is its parent.
    PropSheet_SetWizButtons(GetParent(hwnd), buttons);
    // A dialog procedure returns a notification's result through DWLP_MSGRESULT; TRUE only says
    // the message was handled. Zero accepts the activation.
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
    return TRUE;
  }
  return FALSE;
}

// Builds one page from a registered template and hands it to the sheet being assembled. The id
// must be one that Templates registered.
HRESULT AddPage(IPropertySheetCallback* callback, int id) {
  PROPSHEETPAGEW psp{};
  psp.dwSize = sizeof psp;
  psp.pszTemplate = MAKEINTRESOURCEW(id);
  psp.pfnDlgProc = PageProc;
  // This has to run before the page is created: it alters the structure so that the console can
  // follow the page's lifetime, and CreatePropertySheetPageW takes its settings from the structure
  // at the time of the call.
  HRESULT hr = MMCPropPageCallback(&psp);
  if (FAILED(hr)) return hr;
  HPROPSHEETPAGE page = CreatePropertySheetPageW(&psp);
  if (page == nullptr) return E_UNEXPECTED;
  return callback->AddPage(page);
}

// A strip of two 16-pixel images on a magenta (see-through) ground: 0 red, 1 blue. The console copies
// it: the bitmap goes right after the call.
HRESULT SetStrip(IImageList* images) {
  if (images == nullptr) return E_POINTER;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP strip = CreateCompatibleBitmap(dc, 32, 16);
  HGDIOBJ old = SelectObject(dc, strip);
  const struct {
    RECT r;
    COLORREF c;
  } fills[] = {{{0, 0, 32, 16}, RGB(255, 0, 255)}, {{2, 2, 14, 14}, RGB(255, 0, 0)}, {{18, 2, 30, 14}, RGB(0, 0, 255)}};
  // Painted in order, so the ground comes first and the squares go over it. Image 0 covers x 0 to
  // 15 with red from 2 to 13, and image 1 covers x 16 to 31 with blue from 18 to 29; right and
  // bottom edges are exclusive.
  for (const auto& f : fills) {
    HBRUSH brush = CreateSolidBrush(f.c);
    FillRect(dc, &f.r, brush);
    DeleteObject(brush);
  }
  // The bitmap must be out of the device context before it is used elsewhere or deleted.
  SelectObject(dc, old);
  DeleteDC(dc);
  // The same strip serves as small and as large images. Numbering starts at 0, which makes the red
  // square image 0, used by scope items, and the blue one image 1, used by result rows.
  HRESULT hr = images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(&strip), reinterpret_cast<LONG_PTR*>(&strip), 0,
                                         RGB(255, 0, 255));
  DeleteObject(strip);
  return hr;
}

// Registers the page templates from code, in place of dialog resources. Each is a 200 by 120 child
// dialog with its caption repeated in one static control. The work is done in the constructor, so
// creating g_templates is all it takes.
struct Templates {
  Templates() {
    const std::pair<int, const char16_t*> pages[] = {{kFixtureManagerPage, u"Select"},
                                                     {kFixtureWizardPage1, u"Step 1"},
                                                     {kFixtureWizardPage2, u"Step 2"},
                                                     {kFixtureGeneralPage, u"General"},
                                                     {kFixtureExtPage, u"Ext Page"}};
    for (auto [id, caption] : pages) {
      DialogTemplate t{id, caption, u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL, 0, 0, 200, 120, {}};
      t.items.push_back(DialogItem{1001, u"Static", caption, WS_CHILD | WS_VISIBLE, 10, 10, 150, 10});
      zhk::ui::RegisterDialogTemplate(nullptr, t);
    }
  }
};

class ComponentData;
// A borrowed pointer through which the exported test functions reach the snap-in.
// ComponentData::Initialize sets it and Destroy clears it; the extension never sets it.
ComponentData* g_primary = nullptr;  // the stand-alone snap-in while it is initialised

// One view's half of the snap-in or of the extension. It fills the result list on SHOW, sets verbs
// on SELECT and runs a toolbar. Its number comes from CreateComponent and only serves to name it
// in the log.
class Component final : public IComponent, public IExtendControlbar, public IExtendContextMenu {
 public:
  Component(int number, bool ext) : number_(number), ext_(ext) {
    zhk::com::LockModule();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IComponent) {
      *object = static_cast<IComponent*>(this);
    } else if (riid == IID_IExtendControlbar) {
      *object = static_cast<IExtendControlbar*>(this);
    } else if (riid == IID_IExtendContextMenu && !ext_) {
      *object = static_cast<IExtendContextMenu*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  std::string Who() const { return (ext_ ? "extcomp" : "comp") + std::to_string(number_); }

  // Collects the console interfaces that Notify and QueryDataObject later use without checking.
  // They are held until Destroy.
  HRESULT Initialize(LPCONSOLE console) override {
    Log(Who() + " Initialize");
    console_ = console;
    console_->AddRef();
    zhk::com::Query(console, &results_);
    zhk::com::Query(console, &header_);
    console->QueryConsoleVerb(&verbs_);
    return S_OK;
  }
  HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
    std::string line = Who() + " " + EventName(event) + " obj=" + NameOf(object);
    // SELECT packs two flags into arg: the low word says whether it is a scope item, the high word
    // whether it is being selected. 0x10001 logs "scope=1 selected=1", and 0x10000 logs "scope=0
    // selected=1".
    if (event == MMCN_SELECT) line += " scope=" + Arg(LOWORD(arg)) + " selected=" + Arg(HIWORD(arg));
    if (event == MMCN_SHOW) line += " selecting=" + Arg(arg);
    if (event == MMCN_COLUMN_CLICK) line += " column=" + Arg(arg) + " options=" + Arg(param);
    if (event == MMCN_VIEW_CHANGE) line += " data=" + Arg(arg) + " hint=" + Arg(param);
    if (event == MMCN_PROPERTY_CHANGE) line += " param=" + Arg(param);
    if (event == MMCN_ACTIVATE) line += " active=" + Arg(arg);
    Log(line);
    DataObject* own = Own(object);
    switch (event) {
      case MMCN_SHOW:
        // Only a folder being shown gets columns and rows; for the root, a foreign object or a
        // view being hidden nothing is inserted.
        if (arg && own != nullptr && FindNode(own->cookies.front())->kind == 1) {
          // Columns must exist before rows are inserted.
          header_->InsertColumn(0, u"Name", 0, 120);
          header_->InsertColumn(1, u"Size", 0, 80);
          for (const Node& n : kNodes) {
            // Keeps the direct children: cookie 1 (Folder A) lets 11, 12 and 13 through, cookie 2
            // (Folder B) only 21.
            if (n.parent != own->cookies.front()) continue;
            RESULTDATAITEM item{};
            item.mask = RDI_STR | RDI_PARAM | RDI_IMAGE;
            // The text isn't stored with the row; the console asks GetDisplayInfo for each column,
            // using the cookie in lParam.
            item.str = MMC_CALLBACK;
            item.lParam = n.cookie;
            item.nImage = 1;
            results_->InsertItem(&item);
          }
        }
        return S_OK;
      case MMCN_SELECT:
        // Verbs are set only on selection, not on deselection. Refresh goes to any node,
        // Properties to folders and leaves, Delete to leaves alone. The default verb opens the
        // root and folders but shows properties for a leaf. With several rows the first cookie
        // decides.
        if (HIWORD(arg) && own != nullptr) {
          int kind = FindNode(own->cookies.front())->kind;
          verbs_->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
          if (kind != 0) verbs_->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
          if (kind == 2) verbs_->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
          verbs_->SetDefaultVerb(kind == 2 ? MMC_VERB_PROPERTIES : MMC_VERB_OPEN);
        }
        return S_OK;
      case MMCN_COLUMN_CLICK:
        return results_->Sort(int(arg), DWORD(param), 0);
      case MMCN_DELETE:
        if (own != nullptr) {
          for (LPARAM c : own->cookies) {
            HRESULTITEM id = 0;
            // The comparison is with S_OK, not just success, so DeleteItem runs only for a row
            // that was really found. Only the view changes: kNodes is constant, so showing the
            // folder again brings the row back.
            if (results_->FindItemByLParam(c, &id) == S_OK) results_->DeleteItem(id, 0);
          }
        }
        return S_OK;
      case MMCN_ADD_IMAGES:
        // For this event arg carries the image list itself. The extension adds no pictures and
        // just accepts.
        return ext_ ? S_OK : SetStrip(reinterpret_cast<IImageList*>(arg));
      case MMCN_VIEW_CHANGE:
      case MMCN_REFRESH:
      case MMCN_ACTIVATE:
      case MMCN_CONTEXTHELP:
      case MMCN_SNAPINHELP:
      case MMCN_PROPERTY_CHANGE:
        return S_OK;
      default:
        return S_FALSE;
    }
  }
  // Gives back what Initialize and SetControlbar took. Each pointer is checked, as a toolbar or
  // bar may never have been supplied, and is cleared so that a second call would release nothing
  // twice.
  HRESULT Destroy(MMC_COOKIE) override {
    Log(Who() + " Destroy");
    if (toolbar_ != nullptr) toolbar_->Release();
    toolbar_ = nullptr;
    if (bar_ != nullptr) bar_->Release();
    bar_ = nullptr;
    if (results_ != nullptr) results_->Release();
    if (header_ != nullptr) header_->Release();
    if (verbs_ != nullptr) verbs_->Release();
    if (console_ != nullptr) console_->Release();
    results_ = nullptr;
    header_ = nullptr;
    verbs_ = nullptr;
    console_ = nullptr;
    return S_OK;
  }
  // Makes the object for one cookie, or for all selected rows when the console passes the
  // multi-select cookie. The new object's first reference goes to the caller.
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) override {
    if (cookie == MMC_MULTI_SELECT_COOKIE) {
      std::vector<LPARAM> cookies;
      RESULTDATAITEM item{};
      item.mask = RDI_STATE;
      item.nState = LVIS_SELECTED;
      // -1 starts the search before the first row. GetNextItem updates the same structure, so each
      // pass of the loop continues from the row just found until no selected row is left.
      item.nIndex = -1;
      while (results_->GetNextItem(&item) == S_OK) cookies.push_back(item.lParam);
      *object = new DataObject(cookies, CCT_RESULT, true);
      return S_OK;
    }
    if (FindNode(cookie) == nullptr) return E_UNEXPECTED;
    *object = new DataObject({cookie}, type, false);
    return S_OK;
  }
  // A null view type with S_FALSE asks for the standard list view. Several rows may be selected
  // only under a folder.
  HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* view_type, LONG* options) override {
    *view_type = nullptr;
    const Node* node = FindNode(cookie);
    *options = node != nullptr && node->kind == 1 ? MMC_VIEW_OPTIONS_MULTISELECT : MMC_VIEW_OPTIONS_NONE;
    return S_FALSE;
  }
  // Supplies the text that InsertItem left to a callback. Strings point into constant data, so the
  // console must not free them. For cookie 12, column 0 gives "Item 2" and any other column gives
  // "10".
  HRESULT GetDisplayInfo(RESULTDATAITEM* item) override {
    // The extension's one scope item, as its parent's result list shows it.
    if (ext_ && item->bScopeItem) {
      if (item->mask & RDI_STR) item->str = const_cast<LPOLESTR>(item->nCol == 0 ? u"Ext Child" : u"");
      return S_OK;
    }
    const Node* node = FindNode(item->lParam);
    if (node == nullptr) return E_UNEXPECTED;
    if (item->mask & RDI_STR) item->str = const_cast<LPOLESTR>(item->nCol == 0 ? node->name : node->size);
    return S_OK;
  }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }

  // Receives the control bar, or null when it is withdrawn. Only the bar is dropped on null: the
  // toolbar is made once and kept until Destroy, so a later bar gets the same buttons.
  HRESULT SetControlbar(LPCONTROLBAR bar) override {
    Log(Who() + " SetControlbar " + (bar != nullptr ? "bar" : "null"));
    if (bar == nullptr) {
      if (bar_ != nullptr) bar_->Release();
      bar_ = nullptr;
      return S_OK;
    }
    bar_ = bar;
    bar_->AddRef();
    if (toolbar_ == nullptr) {
      IUnknown* made = nullptr;
      HRESULT hr = bar->Create(TOOLBAR, this, &made);
      if (FAILED(hr)) return hr;
      // The typed reference is taken before the generic one from Create is released, so the
      // toolbar stays alive between the two.
      zhk::com::Query(made, &toolbar_);
      made->Release();
      if (ext_) {
        MMCBUTTON b[] = {{0, 100, TBSTATE_ENABLED, TBSTYLE_BUTTON, const_cast<LPOLESTR>(u"Ext"), const_cast<LPOLESTR>(u"Ext")}};
        return toolbar_->AddButtons(1, b);
      }
      // The second number of each entry is the command that comes back in BTN_CLICK and that
      // SetButtonState uses below: 1 New, 2 Open, 3 Remove. The separator has no command.
      MMCBUTTON b[] = {{0, 1, TBSTATE_ENABLED, TBSTYLE_BUTTON, const_cast<LPOLESTR>(u"New"), const_cast<LPOLESTR>(u"New")},
                       {0, 0, TBSTATE_ENABLED, TBSTYLE_SEP, const_cast<LPOLESTR>(u" "), const_cast<LPOLESTR>(u"")},
                       {1, 2, TBSTATE_ENABLED, TBSTYLE_BUTTON, const_cast<LPOLESTR>(u"Open"), const_cast<LPOLESTR>(u"Open")},
                       {2, 3, TBSTATE_ENABLED, TBSTYLE_BUTTON, const_cast<LPOLESTR>(u"Remove"), const_cast<LPOLESTR>(u"Remove")}};
      return toolbar_->AddButtons(4, b);
    }
    return S_OK;
  }
  // The arguments swap places between events: BTN_CLICK has the data object in arg and the command
  // in param, while SELECT has the flags in arg and the data object in param.
  HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
    if (event == MMCN_BTN_CLICK) {
      Log(Who() + " BTN_CLICK obj=" + NameOf(reinterpret_cast<IDataObject*>(arg)) + " command=" + Arg(param));
      return S_OK;
    }
    if (event != MMCN_SELECT) return S_FALSE;
    auto* object = reinterpret_cast<IDataObject*>(param);
    Log(Who() + " bar SELECT obj=" + NameOf(object) + " scope=" + Arg(LOWORD(arg)) + " selected=" + Arg(HIWORD(arg)));
    // A deselection changes nothing, and without a toolbar there is nothing to attach. Otherwise
    // SetControlbar has already stored the bar used on the next line.
    if (!HIWORD(arg) || toolbar_ == nullptr) return S_OK;
    bar_->Attach(TOOLBAR, toolbar_);
    if (ext_) return S_OK;
    DataObject* own = Own(object);
    // -1 stands for a foreign or missing object and disables all three buttons. Otherwise one
    // button is on: New for the root, Open for a folder, Remove for a leaf. A multiple selection
    // counts as leaves, without looking at its cookies.
    int kind = own == nullptr ? -1 : own->multi ? 2 : FindNode(own->cookies.front())->kind;
    toolbar_->SetButtonState(1, ENABLED, kind == 0);
    toolbar_->SetButtonState(2, ENABLED, kind == 1);
    toolbar_->SetButtonState(3, ENABLED, kind == 2);
    return S_OK;
  }
  // The component's menu: a row's item.
  HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override {
    Log(Who() + " AddMenuItems obj=" + NameOf(object) + " allowed=" + Hex(*allowed));
    // The console tells in this mask where items may be added, so the component stays silent when
    // the task section is closed to it.
    if ((*allowed & CCM_INSERTIONALLOWED_TASK) == 0) return S_OK;
    CONTEXTMENUITEM item{const_cast<LPWSTR>(u"Inspect"), const_cast<LPWSTR>(u"Inspect the item"), 30,
                         CCM_INSERTIONPOINTID_PRIMARY_TASK, 0, 0};
    return callback->AddItem(&item);
  }
  HRESULT Command(LONG command, LPDATAOBJECT object) override {
    Log(Who() + " Command " + std::to_string(command) + " obj=" + NameOf(object));
    return S_OK;
  }

 private:
  ~Component() { zhk::com::UnlockModule(); }
  std::atomic<ULONG> refs_{1};
  int number_;
  bool ext_;
  IConsole* console_ = nullptr;
  IResultData* results_ = nullptr;
  IHeaderCtrl* header_ = nullptr;
  IConsoleVerb* verbs_ = nullptr;
  IControlbar* bar_ = nullptr;
  IToolbar* toolbar_ = nullptr;
};

// Separate counters, raised before use, so the first components are "comp1" and "extcomp1".
// FixtureReset sets them back to 0, which keeps the names in each test's log predictable.
int g_components = 0;
int g_ext_components = 0;
bool g_ext_declines = false;  // the extension's CreatePropertyPages answers E_UNEXPECTED

// The document half of the snap-in, or the extension when ext_ is set. It inserts scope items,
// offers menus and property pages, and saves its state. It also serves as the page source for the
// wizard it opens itself.
class ComponentData final : public IComponentData, public IExtendContextMenu, public IExtendPropertySheet,
                            public IPersistStream {
 public:
  explicit ComponentData(bool ext) : ext_(ext) { zhk::com::LockModule(); }
  static HRESULT CreateSnapin(IUnknown* outer, REFIID riid, void** object) { return Make(outer, riid, object, false); }
  static HRESULT CreateExtension(IUnknown* outer, REFIID riid, void** object) { return Make(outer, riid, object, true); }
  // Common factory for both roles. The new object starts with one reference, so after
  // QueryInterface the Release leaves just the caller's; if the interface was refused, the same
  // Release deletes the object.
  static HRESULT Make(IUnknown* outer, REFIID riid, void** object, bool ext) {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* data = new (std::nothrow) ComponentData(ext);
    if (data == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = data->QueryInterface(riid, object);
    data->Release();
    return hr;
  }
  std::string Who() const { return ext_ ? "ext" : "data"; }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IComponentData) {
      *object = static_cast<IComponentData*>(this);
    } else if (riid == IID_IExtendContextMenu) {
      *object = static_cast<IExtendContextMenu*>(this);
    } else if (riid == IID_IExtendPropertySheet) {
      *object = static_cast<IExtendPropertySheet*>(this);
    } else if ((riid == IID_IPersistStream || riid == IID_IPersist) && !ext_) {
      *object = static_cast<IPersistStream*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Initialize(LPUNKNOWN console) override {
    Log(Who() + " Initialize");
    zhk::com::Query(console, &console_);
    zhk::com::Query(console, &names_);
    zhk::com::Query(console, &provider_);
    // The later methods use all three interfaces unchecked, so a console lacking one is refused
    // here, before g_primary is set. Destroy releases whichever were obtained.
    if (console_ == nullptr || names_ == nullptr || provider_ == nullptr) return E_UNEXPECTED;
    if (!ext_) {
      g_primary = this;
      IImageList* scope = nullptr;
      if (SUCCEEDED(console_->QueryScopeImageList(&scope)) && scope != nullptr) {
        SetStrip(scope);
        scope->Release();
      }
    }
    return S_OK;
  }
  HRESULT CreateComponent(LPCOMPONENT* component) override {
    *component = new Component(ext_ ? ++g_ext_components : ++g_components, ext_);
    return S_OK;
  }
  // Logs the event and, when a scope item is expanded, inserts its children. A collapse is
  // accepted without action, and events not known here answer S_FALSE.
  HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
    std::string line = Who() + " " + EventName(event) + " obj=" + NameOf(object);
    if (event == MMCN_EXPAND) line += " arg=" + Arg(arg);
    if (event == MMCN_PROPERTY_CHANGE) line += " param=" + Arg(param);
    Log(line);
    if (event == MMCN_EXPAND && arg) {
      DataObject* own = Own(object);
      std::vector<std::pair<const char16_t*, LPARAM>> children;
      if (ext_) {
        // The extension adds its child under whatever item is expanded, without looking at the
        // data object. Cookie 0 is also the root's in kNodes, which is why ext_ is checked before
        // such cookies are looked up.
        children.emplace_back(u"Ext Child", 0);
      } else if (own != nullptr) {
        for (const Node& n : kNodes) {
          // Leaves belong in the result list, so only folders become scope items. Expanding the
          // root gives Folder A and Folder B; expanding a folder gives nothing.
          if (n.parent == own->cookies.front() && n.kind == 1) children.emplace_back(nullptr, n.cookie);
        }
      }
      for (auto [name, cookie] : children) {
        SCOPEDATAITEM item{};
        item.mask = SDI_STR | SDI_PARAM | (ext_ ? 0 : SDI_IMAGE);
        // The snap-in's names are fetched later through GetDisplayInfo, while the extension, which
        // has no row in kNodes, passes its text at once.
        item.displayname = name != nullptr ? const_cast<LPOLESTR>(name) : MMC_CALLBACK;
        item.lParam = cookie;
        item.nImage = 0;
        // On EXPAND param is the handle of the expanded item, which makes it the parent of the new
        // one.
        item.relativeID = param;
        // InsertItem writes the new handle to item.ID. It is kept by cookie for DeleteChildren.
        if (SUCCEEDED(names_->InsertItem(&item)) && !ext_) items_[cookie] = item.ID;
      }
      return S_OK;
    }
    if (event == MMCN_DELETE || event == MMCN_PROPERTY_CHANGE || event == MMCN_REMOVE_CHILDREN) return S_OK;
    return event == MMCN_EXPAND ? S_OK : S_FALSE;
  }
  HRESULT Destroy() override {
    Log(Who() + " Destroy");
    // Cleared only by the object it points to, so destroying another one doesn't cut the tests off
    // from the current snap-in.
    if (g_primary == this) g_primary = nullptr;
    if (console_ != nullptr) console_->Release();
    if (names_ != nullptr) names_->Release();
    if (provider_ != nullptr) provider_->Release();
    console_ = nullptr;
    names_ = nullptr;
    provider_ = nullptr;
    return S_OK;
  }
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) override {
    // The type is kept in the object because CreatePropertyPages and QueryPagesFor later tell the
    // snap-in manager's request from an ordinary one by it. The extension has no objects to give.
    if (ext_ || FindNode(cookie) == nullptr) return E_UNEXPECTED;
    *object = new DataObject({cookie}, type, false);
    return S_OK;
  }
  HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override {
    const Node* node = FindNode(item->lParam);
    if (node == nullptr) return E_UNEXPECTED;
    item->displayname = const_cast<LPOLESTR>(NameOf(*node));
    return S_OK;
  }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_OK; }

  HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override {
    Log(Who() + " AddMenuItems obj=" + NameOf(object) + " allowed=" + Hex(*allowed));
    if (ext_) {
      CONTEXTMENUITEM item{const_cast<LPWSTR>(u"Ext Task"), const_cast<LPWSTR>(u""), 100,
                           CCM_INSERTIONPOINTID_3RDPARTY_TASK, 0, 0};
      return callback->AddItem(&item);
    }
    // Nothing at all unless the New point may be used.
    if ((*allowed & CCM_INSERTIONALLOWED_NEW) == 0) return S_OK;
    // Order matters: "Jobs" opens a submenu under the id 20, and the two items after it name 20 as
    // their insertion point, so the submenu must exist first. The greyed item 22 can be seen but
    // not chosen.
    CONTEXTMENUITEM items[] = {
        {const_cast<LPWSTR>(u"Thing"), const_cast<LPWSTR>(u"Make a thing"), 10, CCM_INSERTIONPOINTID_PRIMARY_NEW, 0, 0},
        {const_cast<LPWSTR>(u"Jobs"), const_cast<LPWSTR>(u"Jobs"), 20, CCM_INSERTIONPOINTID_PRIMARY_TASK, MF_POPUP, 0},
        {const_cast<LPWSTR>(u"Create"), const_cast<LPWSTR>(u"Create a job"), 21, 20, 0, 0},
        {const_cast<LPWSTR>(u"Clean"), const_cast<LPWSTR>(u"Clean up"), 22, 20, MF_GRAYED, 0},
    };
    for (CONTEXTMENUITEM& item : items) {
      HRESULT hr = callback->AddItem(&item);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT Command(LONG command, LPDATAOBJECT object) override {
    Log(Who() + " Command " + std::to_string(command) + " obj=" + NameOf(object));
    if (command == 21) {
      dirty_ = true;
      // The views receive this as VIEW_CHANGE, and each component logs it as "data=1 hint=7".
      console_->UpdateAllViews(object, 1, 7);
    }
    if (command != 10) return S_OK;
    // While this is set, CreatePropertyPages adds the two wizard pages and QueryPagesFor accepts
    // any of the fixture's objects. The steps below have no early return, so it is cleared after a
    // failure as well.
    wizard_ = true;
    // FALSE asks for a wizard, not a property sheet. Each following step runs only if the one
    // before succeeded, and the last result is logged and returned.
    HRESULT hr = provider_->CreatePropertySheet(u"Thing Wizard", FALSE, 0, object, MMC_PSO_NOAPPLYNOW | MMC_PSO_HASHELP);
    if (SUCCEEDED(hr)) hr = provider_->AddPrimaryPages(static_cast<IExtendPropertySheet*>(this), TRUE, nullptr, TRUE);
    HWND main = nullptr;
    console_->GetMainWindow(&main);
    if (SUCCEEDED(hr)) hr = provider_->Show(reinterpret_cast<LONG_PTR>(main), 0);
    wizard_ = false;
    Log(Who() + " wizard " + Hex(hr));
    return hr;
  }

  // Picks the pages by who is asking. The extension adds its one page or declines on demand; the
  // snap-in checks for the manager first, then for its own wizard, and otherwise gives the General
  // page.
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) override {
    Log(Who() + " CreatePropertyPages obj=" + NameOf(object) + (handle != 0 ? " handle" : ""));
    handle_ = handle;
    if (ext_) return g_ext_declines ? E_UNEXPECTED : AddPage(callback, kFixtureExtPage);
    DataObject* own = Own(object);
    if (own != nullptr && own->type == CCT_SNAPIN_MANAGER) return AddPage(callback, kFixtureManagerPage);
    if (wizard_) {
      HRESULT hr = AddPage(callback, kFixtureWizardPage1);
      return SUCCEEDED(hr) ? AddPage(callback, kFixtureWizardPage2) : hr;
    }
    // The page tells the console at once that the folder changed (a post, handled on its thread).
    if (handle != 0) MMCPropertyChangeNotify(handle, 42);
    return AddPage(callback, kFixtureGeneralPage);
  }
  // Answers whether there are pages for the object, before any are made. In the ordinary case only
  // folders have them, so the root and leaves get S_FALSE.
  HRESULT QueryPagesFor(LPDATAOBJECT object) override {
    if (ext_) return S_OK;
    DataObject* own = Own(object);
    if (own == nullptr) return S_FALSE;
    if (own->type == CCT_SNAPIN_MANAGER || wizard_) return S_OK;
    return FindNode(own->cookies.front())->kind == 1 ? S_OK : S_FALSE;
  }

  HRESULT GetClassID(CLSID* clsid) override {
    *clsid = CLSID_FixtureSnapin;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  // State: u16 version 1, u16 n, n UTF-16 units of the computer name.
  HRESULT Load(IStream* stream) override {
    // 256 bytes are enough for the 4-byte header and a name of up to 126 units.
    BYTE bytes[256];
    ULONG read = 0;
    stream->Read(bytes, sizeof bytes, &read);
    std::string hex;
    for (ULONG i = 0; i < read; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", bytes[i]);
      hex += two;
    }
    std::string line = "data Load " + hex;
    // What the command line says, as a console opened with "/Computer=NAME" passes it.
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv != nullptr && i < argc; ++i) {
      std::u16string a = argv[i];
      // Here the size may equal the prefix, unlike in RootName, so an argument without a name is
      // logged as an empty computer.
      if (a.size() >= 10 && zhk::EqualNoCase(a.substr(0, 10), u"/Computer=")) line += " computer=" + U8(a.substr(10));
    }
    LocalFree(argv);
    // Logged before the checks, so refused data can be seen in the log too.
    Log(line);
    if (read < 4) return E_UNEXPECTED;
    // The count is put together low byte first: 05 00 gives 5.
    USHORT n = USHORT(bytes[2] | bytes[3] << 8);
    // Guards the copy below against a count larger than the data. "NODE1" needs 4 + 2 * 5 = 14
    // bytes, so with 12 read the load fails and name_ keeps its old value.
    if (4u + 2u * n > read) return E_UNEXPECTED;
    name_.assign(reinterpret_cast<const char16_t*>(bytes + 4), n);
    dirty_ = false;
    return S_OK;
  }
  // Writes the layout Load reads: version and length, then the units without a terminator. The
  // dirty mark goes only when both writes succeeded and the caller asked for it.
  HRESULT Save(IStream* stream, BOOL clear_dirty) override {
    Log(Who() + " Save");
    USHORT head[2] = {1, USHORT(name_.size())};
    HRESULT hr = stream->Write(head, sizeof head, nullptr);
    if (SUCCEEDED(hr)) hr = stream->Write(name_.data(), ULONG(name_.size() * 2), nullptr);
    if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
    return hr;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    // The exact size of what Save writes, 14 bytes for the default name.
    size->QuadPart = 4 + 2 * name_.size();
    return S_OK;
  }

  std::u16string name_ = u"NODE1";
  bool dirty_ = false;
  // The folders' scope items, by cookie.
  std::map<LPARAM, HSCOPEITEM> items_;
  // Works only for folders this object inserted on an EXPAND. Other cookies, the root's 0 among
  // them, aren't in the map and give E_INVALIDARG.
  HRESULT DeleteChildren(LPARAM cookie) {
    auto it = items_.find(cookie);
    return it == items_.end() ? E_INVALIDARG : names_->DeleteItem(it->second, FALSE);
  }
  // A sheet is looked up by the cookie of its item; the null component says that it is a scope
  // item and not a row of some view.
  HRESULT FindSheet(LPARAM cookie) { return provider_->FindPropertySheet(cookie, nullptr, nullptr); }

 private:
  ~ComponentData() { zhk::com::UnlockModule(); }
  std::atomic<ULONG> refs_{1};
  bool ext_;
  bool wizard_ = false;
  LONG_PTR handle_ = 0;
  IConsole* console_ = nullptr;
  IConsoleNameSpace* names_ = nullptr;
  IPropertySheetProvider* provider_ = nullptr;
};

// The description shown for the snap-in, registered as a class of its own so that it can be read
// without creating the snap-in.
class About final : public ISnapinAbout {
 public:
  About() { zhk::com::LockModule(); }
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* a = new About;
    HRESULT hr = a->QueryInterface(riid, object);
    a->Release();
    return hr;
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_ISnapinAbout) {
      *object = static_cast<ISnapinAbout*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Returns a copy in COM task memory, which the caller frees. The count includes the terminator,
  // and each unit takes two bytes.
  static HRESULT Text(const char16_t* text, LPOLESTR* out) {
    if (out == nullptr) return E_POINTER;
    std::size_t n = std::char_traits<char16_t>::length(text) + 1;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(n * 2));
    std::memcpy(*out, text, n * 2);
    return S_OK;
  }
  HRESULT GetSnapinDescription(LPOLESTR* text) override { return Text(u"Fixture for the console tests.", text); }
  HRESULT GetProvider(LPOLESTR* text) override { return Text(u"Test Provider", text); }
  HRESULT GetSnapinVersion(LPOLESTR* text) override { return Text(u"1.0", text); }
  HRESULT GetSnapinImage(HICON* icon) override {
    *icon = LoadIconW(nullptr, IDI_APPLICATION);
    return *icon != nullptr ? S_OK : E_FAIL;
  }
  HRESULT GetStaticFolderImage(HBITMAP*, HBITMAP*, HBITMAP*, COLORREF*) override { return E_NOTIMPL; }

 private:
  ~About() { zhk::com::UnlockModule(); }
  std::atomic<ULONG> refs_{1};
};

// Maps class ids to factories for DllGetClassObject. A class must be listed here and in
// Registration: one makes it creatable, the other lets COM find the module.
const zhk::com::ClassEntry kClasses[] = {{CLSID_FixtureSnapin, &ComponentData::CreateSnapin},
                                         {CLSID_FixtureExtension, &ComponentData::CreateExtension},
                                         {CLSID_FixtureAbout, &About::Create}};

zhk::com::ServerRegistration Registration() {
  // The address of a function in this module is used to find the module's own path, so the
  // registration follows wherever the file is.
  std::string path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  zhk::com::ServerRegistration r;
  r.classes.push_back({CLSID_FixtureSnapin, u"Fixture Snap-in", u"", u"", u"Apartment", path, std::nullopt, std::nullopt});
  r.classes.push_back({CLSID_FixtureExtension, u"Fixture Extension", u"", u"", u"Apartment", path, std::nullopt, std::nullopt});
  r.classes.push_back({CLSID_FixtureAbout, u"Fixture About", u"", u"", u"Apartment", path, std::nullopt, std::nullopt});
  return r;
}

// Creates the key, along with any missing parents, and sets a string in it. A null name means the
// key's default value; a null name with an empty value creates the key and writes nothing, which
// is how marker keys are made.
LONG SetString(const std::u16string& path, const char16_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (name != nullptr || !value.empty()) {
    // The size of a REG_SZ value includes the terminator: "Fixture Snap-in" is 15 units, so 32
    // bytes are written.
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * 2));
  }
  RegCloseKey(key);
  return rc;
}

// Constructed when the module is loaded, so the templates are in place before a page can be asked
// for.
Templates g_templates;

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
// Writes the console's own keys first, then the COM classes. The console finds snap-ins, node
// types and extensions through these keys, not through the class registration.
ZHK_COM_EXPORT HRESULT DllRegisterServer() {
  const std::u16string snapins = u"Software\\Microsoft\\MMC\\SnapIns\\";
  const std::u16string nodes = u"Software\\Microsoft\\MMC\\NodeTypes\\";
  std::u16string me = snapins + zhk::GuidToString(CLSID_FixtureSnapin);
  SetString(me, u"NameString", u"Fixture Snap-in");
  SetString(me, u"About", zhk::GuidToString(CLSID_FixtureAbout));
  // The presence of this key marks the snap-in as one that can be added by itself. The extension
  // gets no such key.
  SetString(me + u"\\StandAlone", nullptr, u"");
  for (const GUID* type : {&kFixtureRootType, &kFixtureFolderType, &kFixtureLeafType}) {
    SetString(me + u"\\NodeTypes\\" + zhk::GuidToString(*type), nullptr, u"");
    for (const char16_t* kind : {u"NameSpace", u"ContextMenu", u"ToolBar", u"PropertySheet"}) {
      SetString(nodes + zhk::GuidToString(*type) + u"\\Extensions\\" + kind, nullptr, u"");
    }
  }
  SetString(snapins + zhk::GuidToString(CLSID_FixtureExtension), u"NameString", u"Fixture Extension");
  for (const char16_t* kind : {u"NameSpace", u"ContextMenu", u"ToolBar", u"PropertySheet"}) {
    // An extension is listed by class id as a value name, under the node type and the kind of
    // extension. Only the folder type gets these entries, so the root and leaves aren't extended.
    SetString(nodes + zhk::GuidToString(kFixtureFolderType) + u"\\Extensions\\" + kind,
              zhk::GuidToString(CLSID_FixtureExtension).c_str(), u"Fixture Extension");
  }
  return zhk::com::RegisterServer(Registration());
}
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
// The pointer goes into the live log, so it is valid only until the next logged call or reset; a
// caller that wants to keep the text must copy it.
ZHK_COM_EXPORT const char* FixtureLog() { return g_log.c_str(); }
// The snap-in deletes the child items of its folder `cookie` (IConsoleNameSpace::DeleteItem, the item
// itself kept).
ZHK_COM_EXPORT HRESULT FixtureDeleteChildren(LPARAM cookie) {
  return g_primary != nullptr ? g_primary->DeleteChildren(cookie) : E_UNEXPECTED;
}
// The snap-in asks the console for the open sheet of its scope item `cookie`.
ZHK_COM_EXPORT HRESULT FixtureFindSheet(LPARAM cookie) {
  return g_primary != nullptr ? g_primary->FindSheet(cookie) : E_UNEXPECTED;
}
// The extension declines (E_UNEXPECTED) to add property pages, or adds its page again.
ZHK_COM_EXPORT void FixtureExtensionDeclines(BOOL declines) { g_ext_declines = declines != FALSE; }
// Starts a fresh log and numbering. Components already alive keep their numbers, so a new one may
// share a name with an old one unless the old are destroyed first. g_primary is left alone.
ZHK_COM_EXPORT void FixtureReset() {
  g_log.clear();
  g_ext_declines = false;
  g_components = 0;
  g_ext_components = 0;
}
