/*
 * Shows a cluster's groups and resources in a window that reads them again on a timer, and opens a
 * property sheet or the New Resource wizard over it. ReadClusterTree fills rows and TreeLines
 * turns them into the list's lines. For both dialogs AskExtensions creates the COM extensions
 * named by the resource type and hands them a HostData to question and a PageCallback that
 * collects their pages. These objects must outlive the pages, so they are released after the sheet
 * has closed or the wizard has dropped the pages. Dialog templates are registered before a dialog
 * opens.
 */
#include "ui/cluadmin/host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/guid.h"
#include "base/strings.h"
#include "com/comptr.h"
#include "com/objbase.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "win32/errors.h"

namespace zhk::cluadmin {
namespace {

constexpr DWORD kNameRoom = 260;  // characters, terminator included
// What the host shows of the cluster is read again this often while it shows.
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 2000;
// Counts the HostData and PageCallback objects alive. A count above zero after the dialogs have
// closed means that somebody still holds a reference.
std::atomic<LONG> g_live{0};
std::mutex g_log_mu;

void Log(const std::string& line) {
  std::lock_guard lock(g_log_mu);
  CallLog().push_back(line);
}
// The system's text of an error code.
std::u16string SystemText(DWORD e) {
  WCHAR text[512] = {};
  // Without the ignore flag the system would try to fill placeholders such as %1 from arguments
  // that are not passed. The zeroed buffer makes a code without a text come out as an empty
  // string.
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text, 512, nullptr);
  return text;
}
std::string Hex(HRESULT hr) {
  // "0x" and eight digits with the terminator take 11 of the 16 characters: E_FAIL gives
  // "0x80004005".
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
  return text;
}

// ---- reading the cluster ----

std::u16string ResourceTypeOf(HRESOURCE r) {
  // Room for 260 UTF-16 characters, so 520 bytes, zeroed beforehand. A resource whose type cannot
  // be read gets an empty type name, for which the callers have no separate error.
  std::vector<BYTE> out(2 * kNameRoom, 0);
  DWORD returned = 0;
  if (ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, out.data(),
                             DWORD(out.size()), &returned) != ERROR_SUCCESS)
    return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(out.data()));
}

}  // namespace

std::vector<std::string>& CallLog() {
  // The list is allocated once and not deleted, so a line logged while static objects are being
  // destroyed still has somewhere to go.
  static auto* log = new std::vector<std::string>();
  return *log;
}
LONG LiveHostObjects() { return g_live.load(); }

std::u16string ResourceStateText(LONG state) {
  switch (state) {
    case ClusterResourceOnline: return u"Online";
    case ClusterResourceOffline: return u"Offline";
    case ClusterResourceFailed: return u"Failed";
    case ClusterResourceOnlinePending: return u"Online pending";
    case ClusterResourceOfflinePending: return u"Offline pending";
    case ClusterResourceInitializing: return u"Initializing";
    default: return u"Unknown";
  }
}

// Works in two passes: the first collects the group names, the second opens each group for its
// state and resources. Only a failure to list the groups is returned, and `groups` may then hold
// the names read so far. A group or resource that cannot be opened keeps its row with just the
// names filled in.
DWORD ReadClusterTree(HCLUSTER cluster, std::vector<GroupRow>* groups) {
  groups->clear();
  HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_GROUP);
  if (!e) return GetLastError();
  WCHAR name[kNameRoom];
  for (DWORD i = 0;; ++i) {
    // `cch` is the room on entry and the length on return, so it has to be set anew on each turn;
    // otherwise the next name would be measured against the length of the last one.
    DWORD type = 0, cch = kNameRoom;
    DWORD r = ClusterEnum(e, i, &type, name, &cch);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r) {
      ClusterCloseEnum(e);
      return r;
    }
    GroupRow g;
    g.name = name;
    groups->push_back(g);
  }
  ClusterCloseEnum(e);
  for (GroupRow& g : *groups) {
    HGROUP group = OpenClusterGroup(cluster, g.name.c_str());
    if (!group) continue;
    WCHAR owner[kNameRoom] = {};
    DWORD cch = kNameRoom;
    g.state = GetClusterGroupState(group, owner, &cch);
    g.owner = owner;
    HGROUPENUM ge = ClusterGroupOpenEnum(group, CLUSTER_GROUP_ENUM_CONTAINS);
    // A null enumeration handle skips the loop, leaving the group without resources. Within it, an
    // error ends the list just as the end of the items does, and the rows already read are kept.
    for (DWORD i = 0; ge; ++i) {
      DWORD type = 0;
      cch = kNameRoom;
      if (ClusterGroupEnum(ge, i, &type, name, &cch) != ERROR_SUCCESS) break;
      ResourceRow row;
      row.name = name;
      row.group = g.name;
      if (HRESOURCE r = OpenClusterResource(cluster, name)) {
        WCHAR node[kNameRoom] = {};
        DWORD n = kNameRoom;
        row.state = GetClusterResourceState(r, node, &n, nullptr, nullptr);
        row.owner = node;
        row.type = ResourceTypeOf(r);
        CloseClusterResource(r);
      }
      g.resources.push_back(row);
    }
    if (ge) ClusterGroupCloseEnum(ge);
    CloseClusterGroup(group);
  }
  return ERROR_SUCCESS;
}

// Gives one line per group followed by one per resource. RefreshTree pairs these lines by index
// with the objects it builds in the same nested order, so a line added or left out here must be
// matched there.
std::vector<std::u16string> TreeLines(const std::vector<GroupRow>& groups) {
  std::vector<std::u16string> lines;
  for (const GroupRow& g : groups) {
    lines.push_back(g.name + u" (" + (g.state == ClusterGroupOnline ? u"Online" : g.state == ClusterGroupOffline ? u"Offline"
                                      : g.state == ClusterGroupFailed ? u"Failed" : g.state == ClusterGroupPartialOnline ? u"Partially online"
                                      : g.state == ClusterGroupPending ? u"Pending" : u"Unknown") +
                    u" on " + g.owner + u")");
    for (const ResourceRow& r : g.resources)
      lines.push_back(u"    " + r.name + u" (" + r.type + u"): " + ResourceStateText(r.state) + u" on " + r.owner);
  }
  return lines;
}

std::vector<CLSID> AdminExtensionsOf(HCLUSTER cluster, const std::u16string& type) {
  std::vector<CLSID> ids;
  HKEY key = GetClusterResourceTypeKey(cluster, type.c_str(), KEY_READ);
  if (!key) return ids;
  DWORD value_type = 0, size = 0;
  std::vector<BYTE> bytes;
  // The first call, with a null buffer, only asks for the size; a missing or empty value leaves
  // `bytes` empty and so yields no extensions.
  if (ClusterRegQueryValue(key, u"AdminExtensions", &value_type, nullptr, &size) == ERROR_SUCCESS && size) {
    bytes.resize(size);
    if (ClusterRegQueryValue(key, u"AdminExtensions", &value_type, bytes.data(), &size) != ERROR_SUCCESS) bytes.clear();
    // The value may have shrunk between the two calls, and then only the bytes delivered count.
    // After a failed read `bytes` is already empty, so the smaller of the two is 0 whatever `size`
    // says.
    bytes.resize(std::min<size_t>(size, bytes.size()));
  }
  ClusterRegCloseKey(key);
  for (const std::u16string& entry : ReadAdminExtensionEntries(bytes.data(), bytes.size())) {
    // An entry that is not a class id is skipped and the others still count. Their order in the
    // value is kept and becomes the order of the extensions' pages.
    GUID id{};
    if (ParseGuid(entry, &id)) ids.push_back(id);
  }
  return ids;
}

// ---- the host's objects ----

namespace {

// `handle` is borrowed: HostData hands it to extensions but does not close it. Whoever opened it
// must keep it open until the data object is no longer in use.
struct ShownObject {
  std::u16string name;
  CLUADMEX_OBJECT_TYPE type = CLUADMEX_OT_RESOURCE;
  HRESOURCE handle = nullptr;
  std::u16string type_name;
};

// On entry *cch is the room with the terminator, on return the length without it. For "Disk" the
// call with a null buffer answers 4, and the next call must pass 5; passing 4 gives
// ERROR_MORE_DATA with *cch at 4 again and nothing copied.
HRESULT CopyText(const std::u16string& s, WCHAR* b, LONG* cch) {
  if (!cch) return E_POINTER;
  LONG room = *cch;
  *cch = LONG(s.size());
  if (!b) return S_OK;
  if (room < LONG(s.size()) + 1) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  std::copy(s.begin(), s.end(), b);
  b[s.size()] = 0;
  return S_OK;
}

// The data object handed to extensions: what is shown, of which cluster, with which look.
class HostData final : public IGetClusterUIInfo,
                       public IGetClusterDataInfo,
                       public IGetClusterObjectInfo,
                       public IGetClusterResourceInfo {
 public:
  // The object starts with one reference, which belongs to its creator and is given back with
  // Release, not with delete.
  HostData(HCLUSTER cluster, std::u16string cluster_name, std::vector<ShownObject> objects)
      : cluster_(cluster), cluster_name_(std::move(cluster_name)), objects_(std::move(objects)) {
    ++g_live;
  }
  // HostData contains IUnknown four times, once per interface, so a plain conversion would be
  // ambiguous. This picks the same one that QueryInterface answers for IID_IUnknown, as COM's
  // identity rule requires.
  IUnknown* Unknown() { return static_cast<IGetClusterUIInfo*>(this); }
  // The casts matter: each interface has its own base subobject and method table, so the pointer
  // stored must be that of the interface asked for.
  HRESULT QueryInterface(REFIID riid, void** o) override {
    if (!o) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGetClusterUIInfo) *o = static_cast<IGetClusterUIInfo*>(this);
    else if (riid == IID_IGetClusterDataInfo) *o = static_cast<IGetClusterDataInfo*>(this);
    else if (riid == IID_IGetClusterObjectInfo) *o = static_cast<IGetClusterObjectInfo*>(this);
    else if (riid == IID_IGetClusterResourceInfo) *o = static_cast<IGetClusterResourceInfo*>(this);
    else return *o = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  LCID GetLocale() override { return Logged("GetLocale", LCID(0x0409)); }
  HFONT GetFont() override { return Logged("GetFont", HFONT(nullptr)); }
  HICON GetIcon() override { return Logged("GetIcon", LoadIconW(nullptr, IDI_APPLICATION)); }
  HRESULT GetClusterName(WCHAR* b, LONG* n) override { return Logged("GetClusterName", CopyText(cluster_name_, b, n)); }
  // The handle stays the host's; no reference is added for the extension that receives it.
  HCLUSTER GetClusterHandle() override { return Logged("GetClusterHandle", cluster_); }
  LONG GetObjectCount() override { return Logged("GetObjectCount", LONG(objects_.size())); }
  HRESULT GetObjectName(LONG i, WCHAR* b, LONG* n) override {
    return Logged("GetObjectName", Valid(i) ? CopyText(objects_[size_t(i)].name, b, n) : E_INVALIDARG);
  }
  CLUADMEX_OBJECT_TYPE GetObjectType(LONG i) override {
    return Logged("GetObjectType", Valid(i) ? objects_[size_t(i)].type : CLUADMEX_OT_NONE);
  }
  HRESOURCE GetResourceHandle(LONG i) override {
    return Logged("GetResourceHandle", Valid(i) ? objects_[size_t(i)].handle : nullptr);
  }
  HRESULT GetResourceTypeName(LONG i, WCHAR* b, LONG* n) override {
    return Logged("GetResourceTypeName", Valid(i) ? CopyText(objects_[size_t(i)].type_name, b, n) : E_INVALIDARG);
  }

 private:
  // Private, so that the object can be neither deleted from outside nor placed on the stack;
  // Release is the one way to its end.
  ~HostData() { --g_live; }
  bool Valid(LONG i) const { return i >= 0 && size_t(i) < objects_.size(); }
  // The answer is an argument and so is worked out before the line is logged. The line holds the
  // method's name only, neither the index nor the result.
  template <class T>
  T Logged(const char* what, T answer) {
    Log(std::string(what));
    return answer;
  }
  std::atomic<ULONG> refs_{1};
  HCLUSTER cluster_;
  std::u16string cluster_name_;
  std::vector<ShownObject> objects_;
};

// The callback that takes the extensions' pages: into the sheet being made, or into the running
// wizard.
class PageCallback final : public IWCPropertySheetCallback, public IWCWizardCallback {
 public:
  PageCallback() { ++g_live; }
  // AskExtensions empties this list before each extension's call and reads it afterwards, so that
  // pages can be traced to the extension that added them.
  std::vector<HPROPSHEETPAGE> pages;  // taken in the current call
  HWND wizard = nullptr;              // the running wizard, when pages go into it
  HRESULT QueryInterface(REFIID riid, void** o) override {
    if (!o) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWCPropertySheetCallback) *o = static_cast<IWCPropertySheetCallback*>(this);
    else if (riid == IID_IWCWizardCallback) *o = static_cast<IWCWizardCallback*>(this);
    else return *o = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The sheet does not exist yet at this point, so the page is only collected;
  // ShowResourceProperties later passes the whole list to PropertySheetW.
  HRESULT AddPropertySheetPage(HPROPSHEETPAGE page) override {
    Log("AddPropertySheetPage");
    if (!page) return E_INVALIDARG;
    pages.push_back(page);
    return S_OK;
  }
  HRESULT AddWizardPage(HPROPSHEETPAGE page) override {
    Log("AddWizardPage");
    if (!page) return E_INVALIDARG;
    // The wizard is already running, so the page goes into it at once. It is recorded only after
    // the wizard has taken it: a refused page remains the extension's to destroy and must not be
    // in the list that a failed call cleans up.
    if (wizard && !SendMessageW(wizard, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(page))) return E_FAIL;
    pages.push_back(page);
    return S_OK;
  }
  HRESULT EnableNext(HPROPSHEETPAGE page, BOOL enable) override {
    Log(std::string("EnableNext ") + (enable ? "1" : "0"));
    // A callback made for a property sheet has no wizard and therefore no Next button to switch.
    if (!wizard || !page) return E_INVALIDARG;
    // Only the current page's buttons change; the extensions' pages are the wizard's last.
    if (PropSheet_GetCurrentPageHwnd(wizard) == nullptr) return S_OK;
    PropSheet_SetWizButtons(wizard, PSWIZB_BACK | (enable ? PSWIZB_FINISH : PSWIZB_DISABLEDFINISH));
    return S_OK;
  }

 private:
  ~PageCallback() { --g_live; }
  std::atomic<ULONG> refs_{1};
};

std::u16string ClusterNameOf(HCLUSTER cluster) {
  WCHAR name[kNameRoom] = {};
  DWORD cch = kNameRoom;
  // The result is not looked at: on a failure the zeroed buffer gives extensions an empty cluster
  // name.
  GetClusterInformation(cluster, name, &cch, nullptr);
  return name;
}

// Creates each extension of the type and asks it for pages; the objects that gave pages are kept in
// `kept` (released by the caller after the sheet closed) and their pages appended to `taken`. A failed
// call's pages are destroyed before its object is released.
void AskExtensions(HCLUSTER cluster, const std::u16string& type, HostData* data, PageCallback* callback, bool wizard,
                   std::vector<IUnknown*>* kept, std::vector<HPROPSHEETPAGE>* taken) {
  for (const CLSID& id : AdminExtensionsOf(cluster, type)) {
    std::string name = GuidToAnsiString(id);
    IUnknown* object = nullptr;
    // The object is asked for the extension interface straight away. The pointer is therefore
    // already that interface, though typed as IUnknown, and the static_cast below needs no further
    // QueryInterface.
    HRESULT hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER,
                                  wizard ? IID_IWEExtendWizard : IID_IWEExtendPropertySheet,
                                  reinterpret_cast<void**>(&object));
    Log("CoCreateInstance " + name + " -> " + Hex(hr));
    // One extension that cannot be created does not keep the others from being asked.
    if (FAILED(hr)) continue;
    callback->pages.clear();
    if (wizard) {
      hr = static_cast<IWEExtendWizard*>(object)->CreateWizardPages(data->Unknown(), callback);
      Log("CreateWizardPages " + name + " -> " + Hex(hr));
    } else {
      hr = static_cast<IWEExtendPropertySheet*>(object)->CreatePropertySheetPages(data->Unknown(), callback);
      Log("CreatePropertySheetPages " + name + " -> " + Hex(hr));
    }
    if (FAILED(hr)) {
      // Pages already in the running wizard belong to it and have to be taken out by message.
      // Pages for a sheet not yet made are still loose handles and are destroyed directly.
      for (HPROPSHEETPAGE p : callback->pages) {
        if (wizard && callback->wizard) SendMessageW(callback->wizard, PSM_REMOVEPAGE, 0, reinterpret_cast<LPARAM>(p));
        else DestroyPropertySheetPage(p);
      }
      callback->pages.clear();
      object->Release();
      continue;
    }
    taken->insert(taken->end(), callback->pages.begin(), callback->pages.end());
    callback->pages.clear();
    // An extension whose call succeeded is kept even when it added no page; its reference moves to
    // `kept`.
    kept->push_back(object);
  }
}

// ---- the General page ----

struct GeneralState {
  ResourceRow row;
  HRESOURCE handle = nullptr;
};

// The resource's group, owner and state as the cluster has them now: a group move, a failover or an
// online from elsewhere shows while the sheet is open. A resource that can no longer be read shows
// no owner and the state "Unknown".
void ShowGeneral(HWND page, GeneralState& state) {
  WCHAR node[kNameRoom] = {}, group[kNameRoom] = {};
  DWORD n = kNameRoom, g = kNameRoom;
  // `n` and `g` carry the buffers' room in and the lengths out. With the state unknown the owner
  // is cleared but the last known group stays, since the buffer would hold nothing to replace it.
  state.row.state = GetClusterResourceState(state.handle, node, &n, group, &g);
  state.row.owner = state.row.state == ClusterResourceStateUnknown ? u"" : node;
  if (state.row.state != ClusterResourceStateUnknown) state.row.group = group;
  SetDlgItemTextW(page, IDC_GEN_NAME, state.row.name.c_str());
  SetDlgItemTextW(page, IDC_GEN_TYPE, state.row.type.c_str());
  SetDlgItemTextW(page, IDC_GEN_GROUP, state.row.group.c_str());
  SetDlgItemTextW(page, IDC_GEN_OWNER, state.row.owner.c_str());
  SetDlgItemTextW(page, IDC_GEN_STATE, ResourceStateText(state.row.state).c_str());
}

// The state structure lives on the stack of ShowResourceProperties, which waits until the sheet
// has closed, so the pointer in DWLP_USER holds for the page's whole life. Before WM_INITDIALOG it
// is null, hence the tests.
INT_PTR GeneralPageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<GeneralState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      state = reinterpret_cast<GeneralState*>(reinterpret_cast<PROPSHEETPAGEW*>(lparam)->lParam);
      SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
      ShowGeneral(hwnd, *state);
      SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr);
      return TRUE;
    case WM_TIMER:
      // A page behind another tab is not read again by the timer; PSN_SETACTIVE brings it up to
      // date at once when it comes to the front.
      if (state && wparam == kRefreshTimer && IsWindowVisible(hwnd)) ShowGeneral(hwnd, *state);
      return TRUE;
    case WM_NOTIFY:
      if (state && reinterpret_cast<NMHDR*>(lparam)->code == PSN_SETACTIVE) ShowGeneral(hwnd, *state);
      return FALSE;
    case WM_DESTROY:
      KillTimer(hwnd, kRefreshTimer);
      return FALSE;
    default:
      return FALSE;
  }
}

// A property page is as large as the extensions' property pages (252 by 218 units); a wizard page
// as wide as their wizard pages (293 units), which join the wizard once the host's pages are left and
// would be cut to the sheet's size otherwise.
constexpr short kPageWidth = 252, kWizardPageWidth = 293, kPageHeight = 218;

// The caption doubles as the tab's title, because the pages are created without PSP_USETITLE.
// WS_CHILD lets the sheet embed the page.
DialogTemplate Page(int id, const char16_t* caption, std::vector<DialogItem> items, short cx = kPageWidth) {
  return DialogTemplate{id, caption, u"MS Shell Dlg", 8, DS_SETFONT | DS_CONTROL | WS_CHILD, 0, 0, cx, kPageHeight,
                        std::move(items)};
}

}  // namespace

// The templates are registered once per process, however often and from whichever thread this is
// called. They go under the null instance, the one that the sheets and the main window leave in
// place or pass when they look for them.
void RegisterHostResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
    constexpr DWORD kEdit = kChild | WS_TABSTOP | ES_AUTOHSCROLL;
    // A label beside its field is 60 units wide; one above its field as wide as the field.
    auto label = [&](const char16_t* text, short y, short cx = 60) {
      // Labels share the id -1 because no code looks them up.
      return DialogItem{-1, u"Static", text, kChild, 7, y, cx, 8};
    };
    // A value begins 3 units after its label (7 + 60 + 3 = 70) and ends at 245, which leaves a
    // margin of 7 in a page 252 wide.
    auto value = [&](int id, short y) { return DialogItem{id, u"Static", u"", kChild, 70, y, 175, 8}; };
    zhk::ui::RegisterDialogTemplate(
        nullptr,
        DialogTemplate{IDD_HOST_MAIN, u"Cluster Administrator", u"MS Shell Dlg", 8,
                       DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 320, 220,
                       {{IDC_MAIN_TREE, u"ListBox", nullptr, kChild | WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 7, 7, 306, 180},
                        {IDC_MAIN_PROPERTIES, u"Button", u"&Properties...", kChild | WS_TABSTOP | BS_PUSHBUTTON, 7, 195, 70, 16},
                        {IDC_MAIN_NEW, u"Button", u"&New Resource...", kChild | WS_TABSTOP | BS_PUSHBUTTON, 83, 195, 70, 16},
                        {IDCANCEL, u"Button", u"Close", kChild | WS_TABSTOP | BS_PUSHBUTTON, 243, 195, 70, 16}}});
    zhk::ui::RegisterDialogTemplate(
        nullptr, Page(IDD_HOST_GENERAL, u"General",
                      {label(u"Name:", 10), value(IDC_GEN_NAME, 10), label(u"Resource type:", 25), value(IDC_GEN_TYPE, 25),
                       label(u"Group:", 40), value(IDC_GEN_GROUP, 40), label(u"Current owner:", 55),
                       value(IDC_GEN_OWNER, 55), label(u"State:", 70), value(IDC_GEN_STATE, 70)}));
    // The height of 100 for the drop-down lists includes the opened list, which is why it reaches
    // past the next field's position.
    zhk::ui::RegisterDialogTemplate(
        nullptr, Page(IDD_WIZ_NAME, u"New Resource",
                      {label(u"Na&me:", 12), {IDC_WIZ_NAME, u"Edit", u"", kEdit, 70, 10, 175, 14},
                       label(u"Resource &type:", 32),
                       {IDC_WIZ_TYPE, u"ComboBox", nullptr, kChild | WS_TABSTOP | CBS_DROPDOWNLIST, 70, 30, 175, 100},
                       label(u"&Group:", 52),
                       {IDC_WIZ_GROUP, u"ComboBox", nullptr, kChild | WS_TABSTOP | CBS_DROPDOWNLIST, 70, 50, 175, 100}},
                      kWizardPageWidth));
    zhk::ui::RegisterDialogTemplate(
        nullptr, Page(IDD_WIZ_OWNERS, u"Possible Owners",
                      {label(u"Possible &owners (separated by ','):", 12, 238),
                       {IDC_WIZ_OWNERS, u"Edit", u"", kEdit, 7, 25, 238, 14}},
                      kWizardPageWidth));
    zhk::ui::RegisterDialogTemplate(
        nullptr, Page(IDD_WIZ_DEPENDENCIES, u"Dependencies",
                      {label(u"&Dependencies (separated by ','):", 12, 238),
                       {IDC_WIZ_DEPENDENCIES, u"Edit", u"", kEdit, 7, 25, 238, 14}},
                      kWizardPageWidth));
  });
}

// Opens one sheet for all the resources named, but the first one alone fills the General page,
// names the caption and decides by its type which extensions are asked. Answers -1 when a resource
// cannot be opened, with the reason in GetLastError, or when the list is empty; otherwise the
// sheet's own result.
INT_PTR ShowResourceProperties(HCLUSTER cluster, const std::vector<std::u16string>& resources, HWND parent) {
  RegisterHostResources();
  std::vector<ShownObject> objects;
  std::vector<HRESOURCE> handles;
  auto close_all = [&] {
    for (HRESOURCE h : handles) CloseClusterResource(h);
  };
  GeneralState general;
  for (const std::u16string& name : resources) {
    HRESOURCE r = OpenClusterResource(cluster, name.c_str());
    if (!r) {
      // The code is saved first and put back last because logging and closing handles may
      // overwrite it, and MainProc reads it to build its message.
      DWORD e = GetLastError();
      Log("OpenClusterResource " + ToUtf8(name) + " -> " + std::to_string(e));
      close_all();
      SetLastError(e);
      return -1;
    }
    // Recorded before anything else is done with it, so that a later name that fails to open also
    // closes this one.
    handles.push_back(r);
    ShownObject o{name, CLUADMEX_OT_RESOURCE, r, ResourceTypeOf(r)};
    if (objects.empty()) {
      general.row.name = name;
      general.row.type = o.type_name;
      general.handle = r;
    }
    objects.push_back(o);
  }
  if (objects.empty()) return -1;

  PROPSHEETPAGEW page{};
  page.dwSize = sizeof page;
  page.pszTemplate = MAKEINTRESOURCEW(IDD_HOST_GENERAL);
  page.pfnDlgProc = GeneralPageProc;
  page.lParam = reinterpret_cast<LPARAM>(&general);
  // The General page is put in before the extensions are asked, which makes it the first tab.
  std::vector<HPROPSHEETPAGE> pages{CreatePropertySheetPageW(&page)};

  // HostData takes a copy of the list, but the handles in it remain this function's and are closed
  // at the end.
  auto* data = new HostData(cluster, ClusterNameOf(cluster), objects);
  auto* callback = new PageCallback();
  std::vector<IUnknown*> extensions;
  AskExtensions(cluster, objects[0].type_name, data, callback, false, &extensions, &pages);

  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.hwndParent = parent;
  std::u16string caption = objects[0].name + u" Properties";
  header.pszCaption = caption.c_str();
  header.nPages = UINT(pages.size());
  header.phpage = pages.data();
  INT_PTR result = PropertySheetW(&header);
  Log("PropertySheet -> " + std::to_string(result));
  // The sheet has closed and its pages are gone, so the extensions can go, then the two objects
  // they were given. The resource handles are closed last because HostData was still able to hand
  // them out.
  for (IUnknown* e : extensions) e->Release();
  callback->Release();
  data->Release();
  close_all();
  return result;
}

// ---- the New Resource wizard ----

namespace {

std::vector<std::u16string> SplitNames(const std::u16string& text) {
  std::vector<std::u16string> names;
  std::u16string current;
  // The comma added at the end closes the last name, so it needs no case of its own. " A , ,B b"
  // gives "A" and "B b": outer spaces are cut, inner ones stay, and a piece of nothing but spaces
  // is dropped.
  for (char16_t c : text + u",") {
    if (c == u',') {
      size_t b = current.find_first_not_of(u' '), e = current.find_last_not_of(u' ');
      if (b != std::u16string::npos) names.push_back(current.substr(b, e - b + 1));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return names;
}

// A failure ends the list as its natural end does, so callers cannot tell an unreadable cluster
// from an empty one. UnknownNode would then report the first owner as unknown.
std::vector<std::u16string> Enumerate(HCLUSTER cluster, DWORD what) {
  std::vector<std::u16string> names;
  HCLUSENUM e = ClusterOpenEnum(cluster, what);
  WCHAR name[kNameRoom];
  for (DWORD i = 0; e; ++i) {
    DWORD type = 0, cch = kNameRoom;
    if (ClusterEnum(e, i, &type, name, &cch) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  if (e) ClusterCloseEnum(e);
  return names;
}

// What the host's pages ask for.
struct ResourceSpec {
  std::u16string name, type, group;
  std::vector<std::u16string> owners, dependencies;
  // Compares exactly, with case and order: listing the same owners in another order counts as a
  // change and makes the wizard create the resource anew.
  bool operator==(const ResourceSpec&) const = default;
};

// Shared by the wizard's three host pages through their lParam. `created`, `data` and `callback`
// are set together by CreateResource and cleared together by DiscardResource, which leaves
// `wanted` as typed.
struct Wizard {
  HCLUSTER cluster = nullptr;
  ResourceSpec wanted;
  HRESOURCE created = nullptr;
  ResourceSpec made;  // what `created` was made as
  HostData* data = nullptr;
  PageCallback* callback = nullptr;
  std::vector<IUnknown*> extensions;
  std::vector<HPROPSHEETPAGE> pages;  // the extensions' pages in the wizard
};

std::u16string ItemText(HWND page, int id) {
  WCHAR text[1024] = {};
  GetDlgItemTextW(page, id, text, 1024);
  return text;
}

// A drop-down list's chosen entry.
std::u16string ComboText(HWND page, int id) {
  HWND combo = GetDlgItem(page, id);
  LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  // CB_GETCURSEL answers a negative value when nothing is chosen; the page then reports the
  // missing choice because the text is empty.
  if (at < 0) return u"";
  LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(at), 0);
  if (length < 0 || length > 1024) return u"";
  // CB_GETLBTEXTLEN does not count the terminator, but CB_GETLBTEXT writes one.
  std::vector<WCHAR> text(size_t(length) + 1, 0);
  SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), reinterpret_cast<LPARAM>(text.data()));
  return text.data();
}

// Notifications are answered here, with the procedure itself returning TRUE. For PSN_WIZNEXT, 0
// lets the wizard go on and -1 keeps it on the page.
void SetResult(HWND page, LRESULT value) { SetWindowLongPtrW(page, DWLP_MSGRESULT, value); }

// Deletes the resource the wizard made; one deleted from elsewhere meanwhile is gone as asked.
DWORD DeleteMade(const Wizard& w) {
  // The handle is left open; the callers close it, DiscardResource only after the deletion has
  // succeeded.
  DWORD e = DeleteClusterResource(w.created);
  Log("DeleteClusterResource " + ToUtf8(w.made.name) + " -> " + std::to_string(e));
  return e == ERROR_RESOURCE_NOT_FOUND ? ERROR_SUCCESS : e;
}

// Deletes the resource the wizard made, then takes the extensions' pages for it out of the wizard and
// lets go of the extensions; 0 or the deletion's failure (the resource and its pages then stay).
DWORD DiscardResource(Wizard& w, HWND sheet) {
  // Deleting comes first because it is the step that can fail: up to here nothing has changed, so
  // the wizard stays usable with the old resource.
  DWORD e = DeleteMade(w);
  if (e) return e;
  CloseClusterResource(w.created);
  w.created = nullptr;
  // The pages leave the wizard while the extensions that supplied them are still held, and only
  // then are those released.
  for (HPROPSHEETPAGE p : w.pages) SendMessageW(sheet, PSM_REMOVEPAGE, 0, reinterpret_cast<LPARAM>(p));
  w.pages.clear();
  for (IUnknown* e : w.extensions) e->Release();
  w.extensions.clear();
  if (w.callback) w.callback->Release();
  if (w.data) w.data->Release();
  w.callback = nullptr;
  w.data = nullptr;
  return ERROR_SUCCESS;
}

// Creates the resource (offline) as the host's pages say, then asks the extensions for their pages; a
// resource the wizard made already is kept.
DWORD CreateResource(Wizard& w, HWND sheet) {
  // Lets the user go back and forward without a change: the resource and the extension pages
  // already in the wizard are used again, and no second resource is made.
  if (w.created) return ERROR_SUCCESS;
  const ResourceSpec& spec = w.wanted;
  HGROUP group = OpenClusterGroup(w.cluster, spec.group.c_str());
  if (!group) return GetLastError();
  HRESOURCE r = CreateClusterResource(group, spec.name.c_str(), spec.type.c_str(), 0);
  // The error has to be read before CloseClusterGroup, which could replace it.
  DWORD e = r ? ERROR_SUCCESS : GetLastError();
  CloseClusterGroup(group);
  Log("CreateClusterResource " + ToUtf8(spec.name) + " -> " + std::to_string(e));
  if (e) return e;
  // The owners named are the whole list: a new resource starts with every node.
  if (!spec.owners.empty()) {
    for (const std::u16string& node : Enumerate(w.cluster, CLUSTER_ENUM_NODE)) {
      // With nodes N1, N2 and N3 and the owners "n1, N3", only N2 is removed, as case is ignored.
      // Without any owner named, the block is skipped and every node stays possible.
      bool wanted = std::any_of(spec.owners.begin(), spec.owners.end(), [&](auto& o) { return EqualNoCase(o, node); });
      if (wanted) continue;
      HNODE n = OpenClusterNode(w.cluster, node.c_str());
      if (n && (e = RemoveClusterResourceNode(r, n)) != ERROR_SUCCESS) Log("RemoveClusterResourceNode -> " + std::to_string(e));
      if (n) CloseClusterNode(n);
      if (e) break;
    }
  }
  // Starts only if the owners were set without an error, and stops at the first dependency that
  // cannot be opened or added.
  for (size_t i = 0; e == ERROR_SUCCESS && i < spec.dependencies.size(); ++i) {
    HRESOURCE d = OpenClusterResource(w.cluster, spec.dependencies[i].c_str());
    e = d ? AddClusterResourceDependency(r, d) : GetLastError();
    if (d) CloseClusterResource(d);
  }
  // A resource that was only partly set up is deleted again, so the caller gets either a complete
  // one or none, and the next attempt can use the same name.
  if (e) {
    DeleteClusterResource(r);
    CloseClusterResource(r);
    return e;
  }
  // From here on the Wizard owns the handle. `made` keeps a copy of the specification, since
  // `wanted` changes when the user goes back and edits a page.
  w.created = r;
  w.made = spec;
  w.data = new HostData(w.cluster, ClusterNameOf(w.cluster), {{spec.name, CLUADMEX_OT_RESOURCE, r, spec.type}});
  w.callback = new PageCallback();
  // Must be set before the extensions are asked; without it AddWizardPage would only collect the
  // pages and never put them into the running wizard.
  w.callback->wizard = sheet;
  AskExtensions(w.cluster, spec.type, w.data, w.callback, true, &w.extensions, &w.pages);
  return ERROR_SUCCESS;
}

// The first of `owners` that names no node of the cluster, empty when each names one.
std::u16string UnknownNode(HCLUSTER cluster, const std::vector<std::u16string>& owners) {
  std::vector<std::u16string> nodes = Enumerate(cluster, CLUSTER_ENUM_NODE);
  for (const std::u16string& o : owners) {
    // The name is returned as the user typed it, for the message to quote; later unknown names are
    // reported only after this one has been corrected.
    if (std::none_of(nodes.begin(), nodes.end(), [&](auto& n) { return EqualNoCase(o, n); })) return o;
  }
  return u"";
}

// Serves all three host pages and tells them apart by the controls they contain: the name field,
// the owners field, or neither, which is the dependencies page. Input is read only on Next, and
// the resource is made on leaving the last of the three.
INT_PTR WizardPageProc(HWND page, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lparam);
    SetWindowLongPtrW(page, DWLP_USER, psp->lParam);
    auto* w = reinterpret_cast<Wizard*>(psp->lParam);
    if (HWND types = GetDlgItem(page, IDC_WIZ_TYPE)) {
      for (auto& t : Enumerate(w->cluster, CLUSTER_ENUM_RESTYPE)) SendMessageW(types, CB_ADDSTRING, 0, LPARAM(t.c_str()));
      // Choosing the first entry means that Next finds a type and a group unless the cluster lists
      // none.
      SendMessageW(types, CB_SETCURSEL, 0, 0);
      HWND groups = GetDlgItem(page, IDC_WIZ_GROUP);
      for (auto& g : Enumerate(w->cluster, CLUSTER_ENUM_GROUP)) SendMessageW(groups, CB_ADDSTRING, 0, LPARAM(g.c_str()));
      SendMessageW(groups, CB_SETCURSEL, 0, 0);
    }
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  auto* w = reinterpret_cast<Wizard*>(GetWindowLongPtrW(page, DWLP_USER));
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  HWND sheet = GetParent(page);
  switch (header->code) {
    case PSN_SETACTIVE:
      // The first page gets no Back button. Since this runs at each activation, it also brings
      // Next back after the dependencies page had switched to Finish.
      PropSheet_SetWizButtons(sheet, (GetDlgItem(page, IDC_WIZ_NAME) ? 0 : PSWIZB_BACK) | PSWIZB_NEXT);
      SetResult(page, 0);
      return TRUE;
    case PSN_WIZNEXT: {
      ResourceSpec& spec = w->wanted;
      if (GetDlgItem(page, IDC_WIZ_NAME)) {
        spec.name = ItemText(page, IDC_WIZ_NAME);
        spec.type = ComboText(page, IDC_WIZ_TYPE);
        spec.group = ComboText(page, IDC_WIZ_GROUP);
        if (spec.name.empty() || spec.type.empty() || spec.group.empty()) {
          MessageBoxW(sheet, u"Enter a name, and choose a resource type and a group.", u"New Resource", MB_OK | MB_ICONEXCLAMATION);
          SetResult(page, -1);
          return TRUE;
        }
      } else if (GetDlgItem(page, IDC_WIZ_OWNERS)) {
        spec.owners = SplitNames(ItemText(page, IDC_WIZ_OWNERS));
        std::u16string unknown = UnknownNode(w->cluster, spec.owners);
        if (!unknown.empty()) {
          std::u16string text = u"\"" + unknown + u"\" is not a node of the cluster.";
          MessageBoxW(sheet, text.c_str(), u"New Resource", MB_OK | MB_ICONEXCLAMATION);
          SetFocus(GetDlgItem(page, IDC_WIZ_OWNERS));
          SetResult(page, -1);
          return TRUE;
        }
      } else {
        spec.dependencies = SplitNames(ItemText(page, IDC_WIZ_DEPENDENCIES));
        // The user went back and changed a page: the resource made before goes, with its pages.
        if (w->created && !(w->made == spec)) {
          // If the old resource cannot be deleted, the wizard stays here and `made` still
          // describes it, so the next press of Next tries the deletion again.
          if (DWORD e = DiscardResource(*w, sheet)) {
            std::u16string message_text = u"The resource \"" + w->made.name + u"\" made before could not be deleted: " + SystemText(e);
            MessageBoxW(sheet, message_text.c_str(), u"New Resource", MB_OK | MB_ICONEXCLAMATION);
            SetResult(page, -1);
            return TRUE;
          }
        }
        // Returns success at once when the resource already exists as specified; in that case the
        // extension pages added earlier are still in place.
        if (DWORD e = CreateResource(*w, sheet)) {
          std::u16string message_text = u"The resource could not be created: " + SystemText(e);
          MessageBoxW(sheet, message_text.c_str(), u"New Resource", MB_OK | MB_ICONEXCLAMATION);
          SetResult(page, -1);
          return TRUE;
        }
        if (w->pages.empty()) {
          // No extension page: this page is the last, and Finish keeps the resource.
          PropSheet_SetWizButtons(sheet, PSWIZB_BACK | PSWIZB_FINISH);
          // Although the resource now exists, the answer is -1: there is no page to go to, so the
          // wizard waits here with Finish shown.
          SetResult(page, -1);
          return TRUE;
        }
      }
      SetResult(page, 0);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// Runs the wizard to its end and answers 1 when it was finished, 0 when it was cancelled or failed
// to open. Because the resource is created before the extension pages appear, leaving without
// Finish has to undo it.
INT_PTR RunNewResourceWizard(HCLUSTER cluster, HWND parent) {
  RegisterHostResources();
  Wizard w;
  w.cluster = cluster;
  std::vector<HPROPSHEETPAGE> pages;
  for (int id : {IDD_WIZ_NAME, IDD_WIZ_OWNERS, IDD_WIZ_DEPENDENCIES}) {
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof page;
    page.pszTemplate = MAKEINTRESOURCEW(id);
    page.pfnDlgProc = WizardPageProc;
    // The pages share the local `w`, which lasts because PropertySheetW returns only after the
    // wizard has closed.
    page.lParam = reinterpret_cast<LPARAM>(&w);
    pages.push_back(CreatePropertySheetPageW(&page));
  }
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_WIZARD;
  header.hwndParent = parent;
  header.pszCaption = u"New Resource";
  header.nPages = UINT(pages.size());
  header.phpage = pages.data();
  INT_PTR result = PropertySheetW(&header);
  Log("Wizard -> " + std::to_string(result));
  // The extensions and the objects lent to them go before the resource is deleted, so that they no
  // longer refer to it.
  for (IUnknown* e : w.extensions) e->Release();
  if (w.callback) w.callback->Release();
  if (w.data) w.data->Release();
  if (w.created) {
    if (result != 1) {
      // Cancelled: the resource made goes; one that cannot (brought online from elsewhere meanwhile)
      // is told, not left behind unseen.
      if (DWORD e = DeleteMade(w)) {
        std::u16string message_text = u"The resource \"" + w.made.name + u"\" could not be deleted: " + SystemText(e);
        MessageBoxW(parent, message_text.c_str(), u"New Resource", MB_OK | MB_ICONEXCLAMATION);
      }
    }
    // Closes only the handle; after Finish the resource itself remains in the cluster.
    CloseClusterResource(w.created);
  }
  return result == 1 ? 1 : 0;
}

// ---- the main window ----

namespace {

struct MainWindow {
  HCLUSTER cluster = nullptr;
  // Runs parallel to `line_object`: the same index means the same line of the list, and
  // RefreshTree replaces both together.
  std::vector<std::u16string> lines;
  // Each line's group and resource (empty for a group's own line), so that the line chosen stays
  // chosen when the tree is read again.
  std::vector<std::pair<std::u16string, std::u16string>> line_object;
  bool showing = false;  // a sheet or the wizard is open over the window: its tree waits
};

// Reads the tree again; when it changed, shows it with the same group or resource chosen as before.
void RefreshTree(HWND dialog, MainWindow& m) {
  std::vector<GroupRow> groups;
  std::vector<std::u16string> lines;
  std::vector<std::pair<std::u16string, std::u16string>> objects;
  if (DWORD e = ReadClusterTree(m.cluster, &groups)) {
    lines.push_back(u"The cluster cannot be read (error " + FromUtf8(std::to_string(e)) + u").");
    // The empty pair keeps the two lists equally long and makes the error line count as no
    // resource when Properties is pressed.
    objects.emplace_back();
  } else {
    lines = TreeLines(groups);
    for (const GroupRow& g : groups) {
      objects.emplace_back(g.name, u"");
      for (const ResourceRow& r : g.resources) objects.emplace_back(g.name, r.name);
    }
  }
  // Refilling the list clears its selection and scroll position, so an unchanged tree is left
  // alone on each timer tick.
  if (lines == m.lines && objects == m.line_object) return;
  HWND list = GetDlgItem(dialog, IDC_MAIN_TREE);
  // The selection must be read before LB_RESETCONTENT clears it, and translated through the old
  // `line_object`, since the new one may have the same object at another index.
  LRESULT at = SendMessageW(list, LB_GETCURSEL, 0, 0);
  std::pair<std::u16string, std::u16string> chosen;
  if (at >= 0 && size_t(at) < m.line_object.size()) chosen = m.line_object[size_t(at)];
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  for (const std::u16string& line : lines) SendMessageW(list, LB_ADDSTRING, 0, LPARAM(line.c_str()));
  m.lines = std::move(lines);
  m.line_object = std::move(objects);
  if (at < 0) return;
  auto same = std::find(m.line_object.begin(), m.line_object.end(), chosen);
  // A resource gone from its group may be in another now.
  if (same == m.line_object.end() && !chosen.second.empty())
    same = std::find_if(m.line_object.begin(), m.line_object.end(), [&](auto& o) { return o.second == chosen.second; });
  // When the object is gone, no line is chosen, rather than whatever now stands at the old index.
  if (same != m.line_object.end()) SendMessageW(list, LB_SETCURSEL, WPARAM(same - m.line_object.begin()), 0);
}

INT_PTR MainProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* m = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      RefreshTree(dialog, *reinterpret_cast<MainWindow*>(lparam));
      SetTimer(dialog, kRefreshTimer, kRefreshMs, nullptr);
      return TRUE;
    case WM_TIMER:
      // The message loop of an open sheet still delivers this window's timer, so `showing` is what
      // holds the refresh back in the meantime.
      if (m && wparam == kRefreshTimer && !m->showing) RefreshTree(dialog, *m);
      return TRUE;
    case WM_DESTROY:
      KillTimer(dialog, kRefreshTimer);
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_MAIN_PROPERTIES: {
          LRESULT at = SendDlgItemMessageW(dialog, IDC_MAIN_TREE, LB_GETCURSEL, 0, 0);
          // Covers three cases: nothing chosen, an index past the known lines, and a line without
          // a resource, such as a group's own line.
          if (at < 0 || size_t(at) >= m->line_object.size() || m->line_object[size_t(at)].second.empty()) {
            MessageBoxW(dialog, u"Choose a resource first.", u"Cluster Administrator", MB_OK | MB_ICONINFORMATION);
            return TRUE;
          }
          const std::u16string name = m->line_object[size_t(at)].second;
          m->showing = true;
          INT_PTR shown = ShowResourceProperties(m->cluster, {name}, dialog);
          m->showing = false;
          // The code read here was put back by ShowResourceProperties after its own cleanup; a
          // call placed before it could replace it.
          if (shown == -1) {
            std::u16string message_text = u"The resource \"" + name + u"\" cannot be opened: " + SystemText(GetLastError());
            MessageBoxW(dialog, message_text.c_str(), u"Cluster Administrator", MB_OK | MB_ICONEXCLAMATION);
          }
          RefreshTree(dialog, *m);
          return TRUE;
        }
        case IDC_MAIN_NEW:
          m->showing = true;
          RunNewResourceWizard(m->cluster, dialog);
          m->showing = false;
          // The wizard's result is not needed: reading the tree again shows whatever it left
          // behind, without waiting for the next tick.
          RefreshTree(dialog, *m);
          return TRUE;
        // Serves the Close button and also Escape and the caption's close box, which a dialog
        // reports with the same id.
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Returns only when the window has been closed, which lets MainProc keep a pointer to the local
// `m`. The cluster handle is used throughout but remains the caller's to close.
void ShowClusterWindow(HCLUSTER cluster, HWND parent) {
  RegisterHostResources();
  MainWindow m;
  m.cluster = cluster;
  DialogBoxParamW(nullptr, IDD_HOST_MAIN, parent, MainProc, reinterpret_cast<LPARAM>(&m));
}

}  // namespace zhk::cluadmin
