// CComponentData: the snapshot console's snap-in object. It connects to one computer or to every node
// of a cluster (ConnectToComputer), keeps the console's saved state (IPersistStream), answers MMC's
// IComponentData calls, and owns the tree: four lists of CQlNode that the enumeration fills from the
// management object when MMC expands an item.
//
// Every call runs on the console's thread. Nodes are named by cookies (handles of the node table):
// every lookup may answer none, and every caller handles that.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/vyrmgrc.h"
#include "base/handle_table.h"
#include "console/api/mmc.h"
#include "snapshot/node_holder.h"
#include "snapshot/tree/node.h"
#include "snapshot_console.h"

namespace zhk::snapshot {

class CComponentData;

// The pages the wizards and the schedules page add to a sheet (each piece installs its maker once, when
// the module loads; a maker not installed adds nothing and answers E_NOTIMPL). `cookie` names the node
// the sheet is for (0: the root); `handle` is the sheet's notification handle.
struct SnapshotPageMakers {
  using PageMaker = HRESULT (*)(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback,
                                LONG_PTR handle);
  PageMaker new_pool_wizard = nullptr;          // the root's wizard
  PageMaker new_virtual_disk_wizard = nullptr;  // a pool's wizard
  PageMaker new_snapshot_wizard = nullptr;      // a virtual disk's or snapshot's wizard
  PageMaker disk_schedules_page = nullptr;      // in place of a virtual disk's Snapshot Schedules page
};
void InstallPageMakers(const SnapshotPageMakers& makers);
const SnapshotPageMakers& InstalledPageMakers();

// The context-menu commands.
enum MenuCommand : LONG {
  kCommandNewPool = 0,
  kCommandNewVirtualDisk = 1,
  kCommandNewSnapshot = 2,
  kCommandFormat = 3,
  kCommandMapDisk = 4,
  kCommandNewSnapshotOfSnapshot = 5,
  kCommandMapSnapshot = 6,
  kCommandSchedulerPopup = 8,
  kCommandFirstBatchWizard = 9,
  kCommandLastBatchWizard = 14,
};

// A name of at most 32 characters, in a 33-character field.
using NodeName = std::u16string;

class CComponentData : public IComponentData,
                       public IPersistStream,
                       public IExtendContextMenu,
                       public IExtendPropertySheet {
 public:
  CComponentData();
  virtual ~CComponentData();
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IComponentData
  HRESULT Initialize(LPUNKNOWN console) override;
  HRESULT CreateComponent(LPCOMPONENT* component) override;
  HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
  HRESULT Destroy() override;
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) override;
  HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override;
  HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) override;

  // IPersistStream
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override;
  HRESULT Command(LONG command, LPDATAOBJECT object) override;

  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) override;
  HRESULT QueryPagesFor(LPDATAOBJECT object) override;

  // ---- connection ----
  // Connects the console to `name` (nullptr: this computer) through a new management object; in a
  // cluster, to every node that answers. An earlier connection is released first. *code: the status
  // of the failed step (0xFFFFFFFF when no management object could be made).
  HRESULT ConnectToComputer(const WCHAR* name, BOOL allow_override, ULONG* code);
  BOOL IsConnected() const { return m_bConnected; }
  BOOL IsCluster() const { return m_bCluster; }
  const std::u16string& ComputerName() const { return m_strComputerName; }
  // In a cluster: its name and the names of its nodes.
  std::u16string ClusterName() const { return m_szClusterName; }
  std::vector<std::u16string> ClusterNodeNames() const;
  const std::vector<std::unique_ptr<CNodePtrHolder>>& Holders() const { return m_holders; }
  IDurivivozu* MainDurivivozu() const { return m_pDurivivozu; }
  IQuilletMgr* MainQuilletMgr() const { return m_pQuilletMgr; }
  // The main IDurivivozu's handle in the process's interface table (0 while not connected).
  DWORD DurivivozuHandle() const { return m_durivivozuHandle; }
  // The console's main window (for messages), or nullptr.
  HWND MainWindow() const;
  // Marks the saved state as changed (a connection made from the Select Computer page, a changed
  // saved column width).
  void SetDirty() { m_bDirty = TRUE; }
  USHORT ColumnWidth(int column) const { return m_columnWidths[column]; }
  void SetColumnWidth(int column, USHORT width);
  // The result pane's widths, shared by all node types; none for storage units or columns above 6.
  USHORT GetColumnWidth(ULONG type, int column) const;
  void SetColumnWidth(ULONG type, int column, USHORT width);
  // Set just before a wizard sheet is made, read and cleared by the CreatePropertyPages that follows.
  ULONG m_wizardFlag = 0;

  // ---- menus and commands ----
  // Adds `table` (ended by an entry without a name) when the NEW point is allowed, stopping at the first
  // failure.
  HRESULT AddMenuTable(IContextMenuCallback* callback, LONG allowed, const CONTEXTMENUITEM* table);
  HRESULT ShowWizardSheet(IPropertySheetProvider* provider, const WCHAR* title, MMC_COOKIE cookie, IDataObject* object,
                          IExtendPropertySheet* pages, BOOL scope_pane, int start_page);
  // The wizard of a node: the flag set, ShowWizardSheet with `title`, the flag cleared. E_UNEXPECTED for a
  // data object that is not the console's.
  HRESULT OpenWizard(UINT title, IDataObject* object);
  // A toolbar button of a view (the same work as the menu command it stands for).
  HRESULT OnToolbarCommand(IDataObject* object, int command);
  HRESULT InsertScopeNode(CQlNode* node, HSCOPEITEM parent);
  void FormatVirtualDisk(const WCHAR* pool, const WCHAR* disk);
  // TRUE when a letter was mapped or unmapped. The node is named by its cookie and looked up at each use.
  BOOL MapUnmapDriveLetter(MMC_COOKIE cookie);
  // Removes every snapshot schedule of a deleted virtual disk: TRUE when all went.
  BOOL DeleteDiskSchedules(const CQlNode* node);
  // The pool node of a pool, virtual disk or snapshot (found by name), or nullptr.
  CQlNode* PoolNodeOf(const CQlNode* node) const;
  // The message for a node that went while a command, page or dialog still named it.
  void ReportObjectGone();
  // The node of `cookie` when its object, read again now, is still the one `seen` describes; else
  // nullptr, said in words: the read's failure, or the object gone (also when its name now belongs to
  // an object made since).
  CQlNode* CurrentObject(MMC_COOKIE cookie, const _qlgetresource& seen);
  // The same against the record the node was last read from (what the view shows).
  CQlNode* CurrentObject(MMC_COOKIE cookie);
  // The Select Computer page, when the snap-in is added to a console.
  HRESULT AddSelectComputerPage(IPropertySheetCallback* callback, LONG_PTR handle);
  // The error report: `message`, the status's text and the status in the error dialog.
  void ShowStatusError(UINT message, ULONG status);
  // A message box over the console (IConsole::MessageBox, else the system's); answers the button.
  int ConsoleMessageBox(const std::u16string& text, const std::u16string& caption, UINT style);

  // ---- tree ----
  HRESULT ExpandNode(IDataObject* object, HSCOPEITEM item);
  HRESULT EnumerateChildren(const WCHAR* name, MMC_COOKIE cookie, ULONG type, HSCOPEITEM item);
  HRESULT InsertChildren(CQlNode* parent, IDataObject* object, HSCOPEITEM item);
  HRESULT EnumeratePools(HSCOPEITEM item);
  HRESULT EnumerateClusterPools(HSCOPEITEM item);
  HRESULT EnumerateDisks(const WCHAR* pool, MMC_COOKIE cookie);
  HRESULT EnumerateClusterDisks(IQuilletMgr* manager, const WCHAR* pool, MMC_COOKIE cookie, const WCHAR* owner);
  // Removes from `list` the nodes no longer listed under any of `pools` (see the cluster rule).
  HRESULT PruneNodes(const std::vector<NodeName>& pools, int list, const WCHAR* owner);
  // Deletes the node's scope item, if the tree shows it, with the items below it.
  void RemoveScopeItem(CQlNode* node);
  CQlNode* CreateNode(const _qlgetresource* record, ULONG type, const WCHAR* parent_name, MMC_COOKIE parent_cookie);
  void RemoveUnitNodes(const CQlNode* pool);
  CQlNode* FindNodeByCookie(MMC_COOKIE cookie) const;
  CQlNode* FindNodeByName(const WCHAR* name) const;
  CQlNode* FindNodeByNameAndType(const WCHAR* name, ULONG type) const;
  // The record of an object; on failure the error dialog (string 173) and, when asked, the status.
  HRESULT GetObjectRecord(const WCHAR* pool, const WCHAR* name, ULONG resource_type, _qlgetresource* record,
                          SYSTEMTIME* creation, SYSTEMTIME* modification, ULONG* failed_status = nullptr);
  HRESULT UpdateNodeTexts(const WCHAR* name, CQlNode* node, ULONG kind, const _qlgetresource* record,
                          const SYSTEMTIME* creation, const SYSTEMTIME* modification);
  HRESULT RefreshNode(CQlNode* node, ULONG resource_type);
  IQuilletMgr* GetQuilletMgrForObject(const WCHAR* name);
  HRESULT OnDeleteNode(IDataObject* object);
  static std::u16string FormatNodeTime(const SYSTEMTIME& time, BOOL long_form);
  // Deletes the pool, virtual disk or snapshot of a cookie.
  HRESULT DeleteStorageObject(MMC_COOKIE cookie);

  // The four node lists, by index.
  enum NodeList { kRootAndPools = 0, kVirtualDisks = 1, kStorageUnits = 2, kSnapshots = 3 };
  const std::vector<CQlNode*>& List(int list) const { return m_lists[list]; }
  HSCOPEITEM RootScopeItem() const { return m_rootScopeItem; }

 private:
  void FreeAllNodes();
  void ReleaseConnection();
  void DeleteNode(int list, std::size_t index);
  std::vector<CQlNode*>& ListOfType(ULONG type);
  // A message over the console: string `text` captioned by string `caption`, OK.
  void ShowMessage(const std::u16string& text, UINT caption);
  // The work of a menu command (or the toolbar button standing for it) on the node of `cookie`.
  HRESULT RunCommand(LONG command, IDataObject* object, MMC_COOKIE cookie);
  // The message box for a failed drive-letter call: the status's text, "Error".
  void ShowStatusBox(ULONG status);
  // Takes `node` out of its list and deletes it (its cookie names nothing from then on).
  void RemoveNode(CQlNode* node);
  // MQlListResource with room for `room` names, asked again with the room it names when short.
  HRESULT ListResource(IQuilletMgr* manager, const WCHAR* node, const WCHAR* pool, ULONG type, ULONG room,
                       std::vector<NodeName>* names, ULONG* status);
  HRESULT EnumeratePool(const NodeName& pool, const WCHAR* owner, const std::vector<NodeName>& all_pools);
  HRESULT EnumerateDiskPasses(const WCHAR* node, const WCHAR* pool, MMC_COOKIE cookie, const WCHAR* owner);
  bool QueryOwner(const WCHAR* name, std::u16string* owner);

  ULONG m_refs = 1;
  BOOL m_bDirty = FALSE;
  BOOL m_bAllowOverride = FALSE;
  BOOL m_bNamedComputer = FALSE;
  BOOL m_bCluster = FALSE;
  ULONG m_clusterNodeCount = 0;
  WCHAR m_szClusterName[33] = {};
  std::vector<_qlresourcename> m_clusterNodeNames;
  std::u16string m_strComputerName;
  BOOL m_bConnected = FALSE;
  IDurivivozu* m_pDurivivozu = nullptr;
  IQuilletMgr* m_pQuilletMgr = nullptr;
  DWORD m_durivivozuHandle = 0;
  std::vector<std::unique_ptr<CNodePtrHolder>> m_holders;
  HSCOPEITEM m_rootScopeItem = 0;
  IConsoleNameSpace* m_pNameSpace = nullptr;
  IConsole* m_pConsole = nullptr;
  std::vector<CQlNode*> m_lists[4];
  zhk::HandleTable<CQlNode> m_cookies;
  BOOL m_bExpandedOnce = FALSE;
  USHORT m_columnWidths[7] = {70, 70, 70, 70, 70, 70, 140};
  IPropertySheetProvider* m_pSheetProvider = nullptr;
  LONG_PTR m_propertyNotifyHandle = 0;
};

// ---- shared helpers ----
// The text of a status code for messages into `buffer` (`length` characters): empty for 0;
// QlGetErrorString's for the suite's codes (its answer is returned); the system's text, else the NT
// status text, for others (answer 0).
ULONG GetErrorText(ULONG status, WCHAR* buffer, ULONG length);
// The cluster API library can be loaded (computed once per process).
BOOL AreClusterToolsInstalled();
// The outside job scheduler is installed (computed once per process).
BOOL IsJobSchedulerInstalled();
// The computer the process's command line names with "/Computer=" (the last one; "LocalMachine": an
// empty text), or nullptr (computed once per process).
const WCHAR* GetCommandLineComputer();
// The "/Computer=" answer of a command line.
std::optional<std::u16string> ComputerFromCommandLine(const WCHAR* line);
// Starts the batch job wizards program "zhkwiz" from the node's program path with the wizard keyword,
// the node and the disk as its three arguments, without waiting. Nothing starts (FALSE) when a field
// holds a double quote or a control character, or the program is not in the program path.
BOOL LaunchBatchWizard(const WCHAR* keyword, const WCHAR* node, const WCHAR* disk);
// Forgets the answers computed once (tests only).
void ResetProcessCachesForTests();

// The console's help: the window type over the console's main window, and a help id shown as a
// control's popup (1010 to 1044, 1048 to 1064, 1066 to 1076) or in the help window. `window` nullptr:
// the main window. E_UNEXPECTED while help is unavailable.
HRESULT HelpInitWindow(HWND main);
HRESULT HelpShowTopic(DWORD id, HWND window);
void HelpUnload();

}  // namespace zhk::snapshot
