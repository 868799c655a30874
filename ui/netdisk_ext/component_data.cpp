// The extension's snap-in object: the menus and commands of a virtual disk or snapshot and the pages of
// a served one.
#include <new>
#include <string>

#include "base/strings.h"

#include "base/winerror.h"
#include "com/server.h"
#include "netdisk/errors.h"
#include "netdisk/page_catcher.h"
#include "netdisk_ext/keloext.h"
#include "ui/resources/resources.h"
#include "ui/sheets/mmc_pages.h"

namespace zhk::netdisk_ext {

namespace {

// The hidden window of the shared console code: nothing is posted to it in the extension.
LRESULT HiddenWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

const std::u16string& HiddenWindowClass() {
  // Registered once per load of the module, under a name of this load's own.
  static const std::u16string name = [] {
    // The window procedure's address is part of the name, so copies of the module loaded at
    // different addresses in one process do not claim the same class.
    std::u16string made = u"ZhkKeloExtHiddenWindow" +
                          FromUtf8(std::to_string(reinterpret_cast<std::uintptr_t>(&HiddenWindowProc)));
    WNDCLASSW wc{};
    wc.lpfnWndProc = HiddenWindowProc;
    wc.lpszClassName = made.c_str();
    RegisterClassW(&wc);
    return made;
  }();
  return name;
}

// Stores pointers into the two strings, not copies. The strings must outlive the item and stay
// unchanged while it is in use, which is why the callers pass members of the object.
void MenuItem(CONTEXTMENUITEM* item, const CStringW& name, const CStringW& status, LONG command) {
  *item = CONTEXTMENUITEM{};
  item->strName = const_cast<LPWSTR>(name.GetString());
  item->strStatusBarText = const_cast<LPWSTR>(status.GetString());
  item->lCommandID = command;
  item->lInsertionPointID = CCM_INSERTIONPOINTID_3RDPARTY_TASK;
}

}  // namespace

HRESULT HandOver(IPropertySheetCallback* callback, CPropertyPage* page) {
  // MMC hooks its own callback into the page's structure, so this has to come before
  // CreatePropertySheetPageW, which reads that structure to make the handle.
  HRESULT hr = MMCPropPageCallback(&page->m_psp);
  HPROPSHEETPAGE handle = SUCCEEDED(hr) ? CreatePropertySheetPageW(&page->m_psp) : nullptr;
  if (handle == nullptr) {
    // Never shown, so never destroyed: the page goes now.
    zhk::netdisk::CKELOPropertyPageCatcher::RemovePage(page);
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  return callback->AddPage(handle);
}

// ---- object ----

HRESULT CComponentData::Create(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* made = new (std::nothrow) CComponentData();
  if (made == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = made->QueryInterface(riid, object);
  // The object is born with one reference. QueryInterface adds the caller's, and this drops the
  // first, so the caller ends up the sole owner; if the interface was refused, this deletes the
  // object.
  made->Release();
  return hr;
}

CComponentData::CComponentData() {
  zhk::com::LockModule();
  // The texts go in pairs, name then status line. All four are loaded before MenuItem takes their
  // addresses. Only element 0 of each menu array is filled; the zeroed element 1 ends the loop in
  // AddMenuItems.
  texts_[0] = zhk::netdisk::LoadText(IDS_MENU_SERVE);
  texts_[1] = zhk::netdisk::LoadText(IDS_MENU_SERVE_STATUS);
  texts_[2] = zhk::netdisk::LoadText(IDS_MENU_STOP);
  texts_[3] = zhk::netdisk::LoadText(IDS_MENU_STOP_STATUS);
  MenuItem(&serve_menu_[0], texts_[0], texts_[1], IDM_NEW_NETWORK_DISK);
  MenuItem(&stop_menu_[0], texts_[2], texts_[3], IDM_STOP_SERVING);
}

CComponentData::~CComponentData() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // Returns at once if the console has already called Destroy; otherwise the cleanup happens here,
  // before the module lock goes.
  Destroy();
  zhk::com::UnlockModule();
}

HRESULT CComponentData::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IComponentData) {
    *object = static_cast<IComponentData*>(this);
  } else if (riid == IID_IExtendContextMenu) {
    *object = static_cast<IExtendContextMenu*>(this);
  } else if (riid == IID_IExtendPropertySheet) {
    *object = static_cast<IExtendPropertySheet*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Counts the reference handed out in *object; the refused case above has returned without one.
  AddRef();
  return S_OK;
}

ULONG CComponentData::AddRef() { return ++refs_; }
ULONG CComponentData::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// ---- IComponentData ----

HRESULT CComponentData::Initialize(LPUNKNOWN console) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return InitializeLocked(console);
}

// Runs in the module state its caller has set, since both Initialize and Command come here. After
// the first success further calls return S_OK and change nothing.
HRESULT CComponentData::InitializeLocked(LPUNKNOWN console) {
  if (console == nullptr) return E_POINTER;
  if (initialized_) return S_OK;
  RememberFirstConsole(console);
  initialized_with_ = console;
  // The results are not checked: an interface the console lacks leaves its member null, and later
  // code tests the member before using it.
  console->QueryInterface(IID_IConsoleNameSpace, reinterpret_cast<void**>(&name_space_));
  console->QueryInterface(IID_IConsole, reinterpret_cast<void**>(&console_));
  console->QueryInterface(IID_IPropertySheetProvider, reinterpret_cast<void**>(&sheet_provider_));
  if (console_ != nullptr) {
    IImageList* images = nullptr;
    if (SUCCEEDED(console_->QueryScopeImageList(&images)) && images != nullptr) {
      HBITMAP strip = LoadBitmapW(ModuleHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
      LONG_PTR handle = reinterpret_cast<LONG_PTR>(strip);
      images->ImageListSetStrip(&handle, &handle, 0, RGB(255, 0, 0));
      images->Release();
    }
  }
  hidden_window_ =
      CreateWindowExW(0, HiddenWindowClass().c_str(), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // Stays null when there is no console or it gives no window; SetMainWindow is then skipped,
  // while the help object is still called with null.
  HWND main = nullptr;
  if (console_ != nullptr && SUCCEEDED(console_->GetMainWindow(&main))) zhk::netdisk::SetMainWindow(main);
  if (zhk::netdisk::Profile().help != nullptr) zhk::netdisk::Profile().help->InitWindow(main);
  initialized_ = true;
  destroyed_ = false;
  return S_OK;
}

HRESULT CComponentData::CreateComponent(LPCOMPONENT* component) {
  if (component == nullptr) return E_POINTER;
  *component = new (std::nothrow) CComponent(this);
  return *component != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CComponentData::Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM, LPARAM) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  switch (event) {
    case MMCN_DELETE:
      // Nothing is deleted here; the answer only tells whether the object carries an export block.
      return GetExportData(object) != nullptr ? S_OK : E_UNEXPECTED;
    case MMCN_EXPAND:
    case MMCN_PROPERTY_CHANGE:
    case MMCN_REMOVE_CHILDREN:
      return S_OK;
    default:
      return S_FALSE;
  }
}

HRESULT CComponentData::Destroy() {
  if (destroyed_) return S_OK;
  // Set before any cleanup, so a further call, such as the one from the destructor, stops at the
  // check above.
  destroyed_ = true;
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  nodes_.clear();
  for (IUnknown** held : {reinterpret_cast<IUnknown**>(&name_space_), reinterpret_cast<IUnknown**>(&console_),
                          reinterpret_cast<IUnknown**>(&sheet_provider_)}) {
    if (*held != nullptr) (*held)->Release();
    *held = nullptr;
  }
  if (notify_handle_ != 0) MMCFreeNotifyHandle(notify_handle_);
  notify_handle_ = 0;
  // The menu items point into texts_, so they are cleared before the strings are emptied. With a
  // null strName in element 0, AddMenuItems then adds nothing.
  serve_menu_[0] = CONTEXTMENUITEM{};
  stop_menu_[0] = CONTEXTMENUITEM{};
  for (auto& text : texts_) text.Empty();
  if (hidden_window_ != nullptr) DestroyWindow(hidden_window_);
  hidden_window_ = nullptr;
  ForgetFirstConsole(initialized_with_);
  initialized_with_ = nullptr;
  return S_OK;
}

// ---- IExtendContextMenu ----

HRESULT CComponentData::AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  std::unique_ptr<SnapshotExportData> data = GetExportData(object);
  if (data == nullptr) return S_OK;
  // A clustered object is asked about only when it has a drive letter.
  int served = data->ClusterFlag == 0 || data->DriveLetter != 0 ? ServedState(data.get(), nullptr) : 0;
  // State 1 (not served) offers serving and 2 (served) offers stopping. State 0 offers neither,
  // which is also the result for a clustered object without a drive letter. The menu still opens,
  // since S_OK is returned in each case.
  CONTEXTMENUITEM* items = served == 1 ? serve_menu_ : served == 2 ? stop_menu_ : nullptr;
  if (items == nullptr || callback == nullptr || allowed == nullptr || (*allowed & CCM_INSERTIONALLOWED_NEW) == 0) {
    return S_OK;
  }
  for (CONTEXTMENUITEM* item = items; item->strName != nullptr; ++item) {
    if (FAILED(callback->AddItem(item))) break;
  }
  return S_OK;
}

HRESULT CComponentData::Command(LONG command, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // A command before this object was initialised: the first console's IUnknown initialises it.
  if (sheet_provider_ == nullptr && FirstConsole() != nullptr) InitializeLocked(FirstConsole());
  if (command == IDM_NEW_NETWORK_DISK) {
    if (GetExportData(object) == nullptr) return E_UNEXPECTED;
    // The sheet provider calls back into CreatePropertyPages, which has no argument saying which
    // pages are wanted, so the mode is passed through this member.
    page_mode_ = 1;
    LaunchWizard(IDS_NEW_DISK_WIZARD, object);
    // CreatePropertyPages normally clears the mode itself; this covers a launch that failed before
    // reaching it, so that the next property sheet does not get wizard pages.
    page_mode_ = 0;
    return S_OK;
  }
  if (command == IDM_STOP_SERVING) {
    std::unique_ptr<SnapshotExportData> data = GetExportData(object);
    if (data == nullptr) return E_UNEXPECTED;
    StopServing(data.get(), console_);
    return S_OK;
  }
  return S_OK;
}

HRESULT CComponentData::LaunchWizard(UINT title, LPDATAOBJECT object) {
  if (sheet_provider_ == nullptr) return E_UNEXPECTED;
  CStringW text = zhk::netdisk::LoadText(title);
  // FALSE as the second argument asks for a wizard rather than a property sheet. The sheet must be
  // created, then given its pages, then shown; a failure at one step skips the rest.
  HRESULT hr = sheet_provider_->CreatePropertySheet(text.GetString(), FALSE, 0, object,
                                                    MMC_PSO_NOAPPLYNOW | MMC_PSO_HASHELP);
  if (FAILED(hr)) return hr;
  // Makes the console call this object's CreatePropertyPages. The first TRUE asks for a notify
  // handle, which arrives there and is kept in notify_handle_.
  hr = sheet_provider_->AddPrimaryPages(static_cast<IExtendPropertySheet*>(this), TRUE, nullptr, TRUE);
  if (FAILED(hr)) return hr;
  return sheet_provider_->Show(reinterpret_cast<LONG_PTR>(zhk::netdisk::MainWindow()), 0);
}

// ---- IExtendPropertySheet ----

HRESULT CComponentData::QueryPagesFor(LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // S_FALSE tells the console that there are no pages for this item.
  return GetExportData(object) != nullptr ? S_OK : S_FALSE;
}

HRESULT CComponentData::CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // Taken and cleared before any return, so one wizard launch affects one call only.
  const int mode = page_mode_;
  page_mode_ = 0;
  // The handle is this object's to free, so it is stored ahead of the early returns. A different
  // earlier handle is freed first; receiving the same one again must not free it.
  if (handle != 0 && handle != notify_handle_) {
    if (notify_handle_ != 0) MMCFreeNotifyHandle(notify_handle_);
    notify_handle_ = handle;
  }
  if (callback == nullptr) return E_POINTER;
  std::unique_ptr<SnapshotExportData> data = GetExportData(object);
  if (data == nullptr) return S_OK;
  return mode == 1 ? WizardPages(callback, data.get()) : ServedDiskPages(callback, data.get());
}

HRESULT CComponentData::ServedDiskPages(IPropertySheetCallback* callback, SnapshotExportData* data) {
  IDiskServicesMgr* services = nullptr;
  // The manager may be handed out with a reference even when the disk is not served, hence the
  // release on this path. The call also puts the network disk's name into the export, so it has to
  // come before SetExportData.
  if (ServedState(data, &services) != 2 || services == nullptr) {
    if (services != nullptr) services->Release();
    return E_UNEXPECTED;
  }
  auto* general = new CKeloServiceGeneralPage();
  general->SetExportData(data);
  general->SetDiskServices(services);
  HRESULT hr = HandOver(callback, general);
  // The second page is made only once the first was accepted. HandOver has already removed a page
  // whose handle could not be made, so it must not be touched after a failure.
  if (SUCCEEDED(hr)) {
    auto* statistics = new CKeloServiceStatisticsPage();
    statistics->SetDiskNumber(data->UnitNumber);
    statistics->SetDiskServices(services);
    hr = HandOver(callback, statistics);
  }
  services->Release();
  // Turns any other success code into plain S_OK.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CComponentData::WizardPages(IPropertySheetCallback* callback, SnapshotExportData* data) {
  // The node that can serve the disk (in a cluster the owner of its pool) serves it.
  IDiskServicesMgr* services = nullptr;
  // The answer itself is ignored, because only the manager is needed here; a null manager means no
  // node could be asked.
  ServedState(data, &services);
  if (services == nullptr) return E_UNEXPECTED;
  // The cast picks one of the three bases, each of which brings its own IUnknown; without it the
  // conversion would be ambiguous.
  HRESULT hr = CreateWizardPages(static_cast<IComponentData*>(this), callback, data, services);
  services->Release();
  return hr;
}

}  // namespace zhk::netdisk_ext
