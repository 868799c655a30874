// KeloExt: the network-disk extension of the snapshot console. It adds "Serve as Network Disk" and "Stop
// serving" to the context menu of a virtual disk or snapshot, and the "Network Disk Info" and "Network
// Disk Statistics" pages to the property sheet of a served one. It learns which disk an item stands for,
// and the snapshot console's own management object, from the snapshot console's export block
// (include/snapshot_console.h). It adds no items, result rows or toolbars of its own.
//
// The module runs inside the snapshot console's process: its strings, pictures and dialog templates are
// registered under its own module handle (ModuleHandle), and every entry point into the module (COM
// methods; its page and dialog windows by the framework) runs in its own module state.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "client/vyrmgrc.h"
#include "com/server.h"
#include "console/api/mmc.h"
#include "netdisk/disk_pages.h"
#include "netdisk/node_holder.h"
#include "netdisk/wizards/new_disk_wizard.h"
#include "snapshot_console.h"
#include "ui/mfc/afxdlgs.h"

namespace zhk::netdisk_ext {

// The extension (CComponentData) and its About object.
inline constexpr CLSID CLSID_KeloExt = {0x8C41E7A2, 0x3B19, 0x4D6F, {0xA5, 0x2E, 0x71, 0x0C, 0x9D, 0x44, 0xE8, 0x31}};
inline constexpr CLSID CLSID_KeloExtAbout = {0x8C41E7A2, 0x3B19, 0x4D6F, {0xA5, 0x2E, 0x71, 0x0C, 0x9D, 0x44, 0xE8, 0x32}};
// The type library (a record only; it is not registered).
inline constexpr GUID LIBID_KeloExtLib = {0x8C41E7A2, 0x3B19, 0x4D6F, {0xA5, 0x2E, 0x71, 0x0C, 0x9D, 0x44, 0xE8, 0x30}};

// ---- resources ----
constexpr UINT IDS_STOP_FAILED = 24;          // "Could not stop serving the network disk."
constexpr UINT IDS_DISK_INFO_FAILED = 25;     // "Error retrieving network disk information."
constexpr UINT IDS_DESCRIPTION = 102;
constexpr UINT IDS_PROVIDER = 103;
constexpr UINT IDS_VERSION = 104;
constexpr UINT IDS_STATUS_AVAILABLE = 105;
constexpr UINT IDS_STATUS_CONNECTED = 109;
constexpr UINT IDS_ERROR = 122;
constexpr UINT IDS_WARNING = 123;
constexpr UINT IDS_ASK_STOP = 127;            // "... stop serving network disk '%1'?"
constexpr UINT IDS_MENU_SERVE = 131;
constexpr UINT IDS_MENU_SERVE_STATUS = 132;
constexpr UINT IDS_NEW_DISK_WIZARD = 133;
constexpr UINT IDS_MENU_STOP = 141;
constexpr UINT IDS_MENU_STOP_STATUS = 142;
constexpr UINT IDS_FIRST_ERROR_TEXT = 143;    // 143 to 162: the network-disk statuses' texts
constexpr UINT IDS_CODE = 177;                // "%1!x!"
constexpr UINT IDS_NONE = 179;                // "(none)"
constexpr UINT IDS_NUMBER = 180;              // "%1!d!"
constexpr UINT IDS_PAGE_INFO = 181;           // "Network Disk Info"
constexpr UINT IDS_PAGE_STATISTICS = 182;     // "Network Disk Statistics"

constexpr int IDB_SCOPE_IMAGES = 202;  // two 16 x 16 images
constexpr int IDB_RESULT_SMALL = 203;  // two 16 x 16 images
constexpr int IDB_RESULT_LARGE = 201;  // two 32 x 32 images
constexpr int IDI_SNAPIN = 208;
constexpr int IDI_SERVED_PAGE = 235;
constexpr int IDB_FOLDER_SMALL = 205, IDB_FOLDER_LARGE = 206, IDB_FOLDER_SMALL_OPEN = 207;
// The General variant's title text and picture.
constexpr int IDC_EXT_TITLE = 314, IDC_EXT_PAGE_ICON = 315;

// Menu commands.
constexpr LONG IDM_NEW_NETWORK_DISK = 100;
constexpr LONG IDM_STOP_SERVING = 101;

// ---- the module's resources ----
// The resource handle of this module (its strings, pictures and templates are registered under it).
HINSTANCE ModuleHandle();
// Registers the module's strings, pictures and templates (once per load of the module).
void RegisterExtensionResources();

// ---- the export block ----
// A fresh copy of the item's export block (GetDataHere, else GetData), or null when the data object has
// none. The names are terminated within their fields.
std::unique_ptr<SnapshotExportData> GetExportData(IDataObject* object);
// The management object the export names (a handle of the process's interface table), or null.
IDurivivozu* ExportObject(const SnapshotExportData& data);

// Whether the export's disk is served: 0 cannot tell, 1 not served, 2 served (then the export's object
// name becomes the network disk's name). With `services`, the IDiskServicesMgr asked (with its
// reference) is handed out there whatever the answer, once it was had.
int ServedState(SnapshotExportData* data, IDiskServicesMgr** services);
// "Stop serving": asks, then stops serving the export's disk; errors reported.
void StopServing(SnapshotExportData* data, IConsole* console);

// ---- connections to the owner nodes of clustered objects ----
// One connection to one node: its IDiskServicesMgr and IDurivivozu (the shared holder without its
// IDurivivozu2).
class CNodePtrHolder : public zhk::netdisk::CNodePtrHolder {
 public:
  explicit CNodePtrHolder(const WCHAR* node);
};
// The IDurivivozu of the module's connection to `node` (made on first use; no reference added), or null
// when none can be made (then the next call tries again).
IDurivivozu* FindOwnerConnection(const WCHAR* node);
// Ends every owner connection (the module's end, or the last console's Destroy).
void FreeOwnerConnections();
std::size_t OwnerConnectionCount();

// ---- the console's first IUnknown and main window ----
void RememberFirstConsole(IUnknown* console);
IUnknown* FirstConsole();
void ForgetFirstConsole(IUnknown* console);

// ---- the served disk's pages ----
// Finds disk `number` among the disks of `services` and copies its record: 0 whether or not one
// matched, or the failed status (reported over `page` with string 25).
ULONG FindDisk(IDiskServicesMgr* services, ULONG number, _DISK_INFO* record, CWnd* page);

// The served disk's pages of the extension: made from the export block, not from a node.
class CKeloServiceGeneralPage : public zhk::netdisk::CDiskPage {
 public:
  CKeloServiceGeneralPage();
  void SetExportData(const SnapshotExportData* data);
  void SetDiskServices(IDiskServicesMgr* services);
  ULONG FindDisk(ULONG number);
  void DoDataExchange(CDataExchange* dx) override;

 private:
  CStringW DriveLetters();
  ULONG disk_number_ = 0;
  ULONG state_ = 0;
  WCHAR client_[17] = {};
  WCHAR disk_name_[25] = {};
  CStringW owner_;
};

class CKeloServiceStatisticsPage : public zhk::netdisk::CKeloServiceStatisticsPage {
 public:
  void SetDiskNumber(ULONG number) { disk_number_ = number; }
  void SetDiskServices(IDiskServicesMgr* services);
  ULONG FindDisk(ULONG number);

 private:
  ULONG disk_number_ = 0;
};

// Hands a page to the sheet (its handle made through MMC's callback); a page that cannot be handed over
// is deleted. The failure, or S_OK.
HRESULT HandOver(IPropertySheetCallback* callback, CPropertyPage* page);

// ---- the New Network Disk wizard of the extension ----
// The client page: in a cluster its members are the export's cluster nodes, each on a connection of its
// own made here (the page keeps copies); else the export's own computer. It holds the extension's
// component data while it lives.
class CKeloExtClientPage : public zhk::netdisk::CKELONewDSPage4 {
 public:
  ~CKeloExtClientPage() override;
  void SetExportData(const SnapshotExportData* data) override;
  void HoldComponentData(IUnknown* owner);

 private:
  IUnknown* held_ = nullptr;
};
// The four pages (welcome, name, registered clients, completion) for the export's disk, serving through
// `services` (the node owning the disk), handed to the sheet.
HRESULT CreateWizardPages(IUnknown* owner, IPropertySheetCallback* callback, const SnapshotExportData* data,
                          IDiskServicesMgr* services);

// ---- the snap-in objects ----
class CComponentData final : public IComponentData, public IExtendContextMenu, public IExtendPropertySheet {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IComponentData
  HRESULT Initialize(LPUNKNOWN console) override;
  HRESULT CreateComponent(LPCOMPONENT* component) override;
  HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
  HRESULT Destroy() override;
  HRESULT QueryDataObject(MMC_COOKIE, DATA_OBJECT_TYPES, LPDATAOBJECT*) override { return E_UNEXPECTED; }
  HRESULT GetDisplayInfo(SCOPEDATAITEM*) override { return E_UNEXPECTED; }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return E_UNEXPECTED; }
  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override;
  HRESULT Command(LONG command, LPDATAOBJECT object) override;
  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) override;
  HRESULT QueryPagesFor(LPDATAOBJECT object) override;

  IConsole* Console() const { return console_; }

 private:
  CComponentData();
  ~CComponentData();
  HRESULT InitializeLocked(LPUNKNOWN console);
  HRESULT LaunchWizard(UINT title, LPDATAOBJECT object);
  HRESULT ServedDiskPages(IPropertySheetCallback* callback, SnapshotExportData* data);
  HRESULT WizardPages(IPropertySheetCallback* callback, SnapshotExportData* data);

  ULONG refs_ = 1;
  IConsoleNameSpace* name_space_ = nullptr;
  IConsole* console_ = nullptr;
  IPropertySheetProvider* sheet_provider_ = nullptr;
  IUnknown* initialized_with_ = nullptr;  // the console given to Initialize (no reference)
  HWND hidden_window_ = nullptr;
  LONG_PTR notify_handle_ = 0;
  std::vector<void*> nodes_;  // the extension's own nodes: none
  bool destroyed_ = false;
  bool initialized_ = false;
  int page_mode_ = 0;  // 0 a served disk's pages, 1 the New Network Disk wizard
  CStringW texts_[4];
  CONTEXTMENUITEM serve_menu_[2] = {};
  CONTEXTMENUITEM stop_menu_[2] = {};
};

class CComponent final : public IComponent, public IExtendContextMenu, public IExtendPropertySheet {
 public:
  explicit CComponent(CComponentData* owner);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IComponent
  HRESULT Initialize(LPCONSOLE console) override;
  HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
  HRESULT Destroy(MMC_COOKIE cookie) override;
  HRESULT QueryDataObject(MMC_COOKIE, DATA_OBJECT_TYPES, LPDATAOBJECT* object) override;
  HRESULT GetResultViewType(MMC_COOKIE, LPOLESTR* view, LONG* options) override;
  HRESULT GetDisplayInfo(RESULTDATAITEM*) override { return S_OK; }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }
  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT, LPCONTEXTMENUCALLBACK, LONG*) override { return S_OK; }
  HRESULT Command(LONG, LPDATAOBJECT) override { return S_OK; }
  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK, LONG_PTR, LPDATAOBJECT) override { return S_OK; }
  HRESULT QueryPagesFor(LPDATAOBJECT) override { return S_FALSE; }

 private:
  ~CComponent();
  ULONG refs_ = 1;
  CComponentData* owner_;
  IConsole* console_ = nullptr;
  IHeaderCtrl* header_ = nullptr;
  IResultData* result_ = nullptr;
  IImageList* images_ = nullptr;
  IConsoleVerb* verbs_ = nullptr;
  HBITMAP small_strip_ = nullptr;
  HBITMAP large_strip_ = nullptr;
};

// The About object.
class CSnapinAbout final : public ISnapinAbout {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetSnapinDescription(LPOLESTR* text) override;
  HRESULT GetProvider(LPOLESTR* text) override;
  HRESULT GetSnapinVersion(LPOLESTR* text) override;
  HRESULT GetSnapinImage(HICON* icon) override;
  HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* small_open, HBITMAP* large, COLORREF* mask) override;

 private:
  CSnapinAbout();
  ~CSnapinAbout();
  ULONG refs_ = 1;
};

// The module object: registers the resources when the module loads; at its end deletes pages left and
// ends the owner connections.
class CKELOApp {
 public:
  CKELOApp();
  ~CKELOApp();
};

std::span<const zhk::com::ClassEntry> KeloExtClasses();
// Registration: the snap-in's MMC key, the value in each existing extension key of the snapshot
// console's virtual-disk and snapshot node types (a missing key skipped), then the classes.
HRESULT RegisterKeloExt();
HRESULT UnregisterKeloExt();

}  // namespace zhk::netdisk_ext
