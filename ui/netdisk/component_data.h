// CComponentData: the network-disk console's snap-in object. It holds the connection (one computer, or
// every node of a cluster), the two node lists shared by the console's views, the scope tree (a root and
// its two folders), the folders' New menu items, the scope nodes' pages and wizards, the console stream,
// and a hidden window through which sheets hand results back to the console's thread.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "console/api/mmc.h"
#include "netdisk/data_object.h"
#include "netdisk/node.h"
#include "netdisk/node_holder.h"

namespace zhk::netdisk {

// Messages of the hidden window.
constexpr UINT WM_ADD_SERVED_DISK = WM_USER + 1;          // lParam: a heap _DISK_INFO the receiver frees
constexpr UINT WM_REFRESH_CONNECTED_DISKS = WM_USER + 2;

// What the command line says about the computer of a saved console ("/Computer=").
struct CommandLineComputer {
  enum Kind { kNone, kLocal, kNamed, kInvalid } kind = kNone;
  std::u16string name;
};
// The process's command line, read once per process.
const CommandLineComputer& ParseCommandLineComputer();
// What a command line says: the last "/Computer=" argument (prefix in any case) after the program's
// name; "LocalMachine" (any case) or no value is the local computer, a value over 259 characters is
// invalid.
CommandLineComputer ParseComputerArgument(const WCHAR* line);

class CComponentData final : public IComponentData,
                             public IExtendContextMenu,
                             public IExtendPropertySheet,
                             public IPersistStream {
 public:
  // The class's creation function (the module's class table).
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
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_OK; }
  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override;
  HRESULT Command(LONG command, LPDATAOBJECT object) override;
  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) override;
  HRESULT QueryPagesFor(LPDATAOBJECT) override { return S_OK; }
  // IPersistStream
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

  // ---- the connection ----
  // Connects to `name` (null: the local computer): a single computer, or every node of its cluster.
  // A node that refuses shows its error and leaves the snap-in unconnected (S_OK); a management object
  // that cannot be made shows its error and answers its HRESULT.
  HRESULT ConnectToComputer(BOOL another, const WCHAR* name, BOOL allow_override);
  // Cluster mode, or a single computer's IDiskServicesMgr held.
  bool IsConnected() const { return cluster_mode_ || own_.m_pDiskServicesMgr != nullptr; }
  bool IsClusterMode() const { return cluster_mode_; }
  // The computer (or cluster) name; empty for the local computer.
  const std::u16string& ComputerName() const { return computer_; }
  bool HasComputerName() const { return has_computer_; }
  BOOL AllowOverride() const { return allow_override_; }
  IDiskServicesMgr* DiskServices() const { return own_.m_pDiskServicesMgr; }
  // The own IDurivivozu2 (kept in cluster mode too: it reaches the cluster's resources).
  IDurivivozu2* Durivivozu2() const { return own_.m_pDurivivozu2; }
  const std::vector<CNodePtrHolder*>& Members() const { return members_; }

  // ---- nodes ----
  CQlNode* FindNode(MMC_COOKIE cookie);
  CQlNode* AddNode(CQlNode* node, const NodeDescription* description, NetDiskNodeKind kind, MMC_COOKIE parent,
                   const WCHAR* extra, IDiskServicesMgr* services);
  void PruneServedNodes(CQlNode* const* nodes, int count);
  void PruneConnectedNodes(CQlNode* const* nodes, int count);
  void RemoveNode(MMC_COOKIE cookie);
  void InsertRootNode();
  const std::list<CQlNode*>& ServedNodes() const { return served_; }
  const std::list<CQlNode*>& ConnectedNodes() const { return connected_; }
  USHORT GetColumnWidth(ULONG kind, int column) const;
  void SetColumnWidth(ULONG kind, int column, USHORT width);

  // ---- hand-offs from sheets (posted to the console's thread) ----
  // Takes the heap record over (freed by the receiver, or here when it cannot be posted).
  void PostAddServedDisk(_DISK_INFO* record);
  void PostRefreshConnectedDisks();
  void OnAddServedDisk(_DISK_INFO* record);
  void OnRefreshConnectedDisks();

  IConsole* Console() const { return console_; }
  // Shows `text` with caption string `caption_id` over the console (or the desktop before it is known).
  int MessageBoxText(const WCHAR* text, UINT caption_id, UINT style);

 private:
  CComponentData();
  ~CComponentData();

  HRESULT OnExpand(LPDATAOBJECT object, HSCOPEITEM item);
  void InsertFolders(MMC_COOKIE parent);
  HRESULT LaunchWizard(UINT title, MMC_COOKIE cookie, LPDATAOBJECT object);
  HRESULT CreateSelectComputerPage(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle);
  CQlNode* AddOrMergeNode(std::list<CQlNode*>* list, CQlNode* node);
  void Prune(std::list<CQlNode*>* list, std::size_t keep_first, CQlNode* const* nodes, int count);
  void DeleteAllNodes();
  void ReleaseOwnConnection();
  CStringW RootTitle() const;
  void UpdateFolder(CQlNode* folder);

  ULONG refs_ = 1;
  // The connection.
  std::u16string computer_;
  bool has_computer_ = false;
  BOOL allow_override_ = FALSE;
  CNodePtrHolder own_{nullptr, nullptr, nullptr, nullptr};
  bool cluster_mode_ = false;
  std::vector<CNodePtrHolder*> members_;
  USHORT widths_[8] = {150, 150, 150, 150, 150, 150, 150, 150};
  // The tree.
  std::list<CQlNode*> served_;     // root, served-disks folder, served disks
  std::list<CQlNode*> connected_;  // connected-disks folder, connected disks
  LONG pending_wizard_ = 0;
  IConsoleNameSpace* name_space_ = nullptr;
  IConsole* console_ = nullptr;
  IPropertySheetProvider* sheet_provider_ = nullptr;
  HSCOPEITEM root_item_ = 0;
  bool folders_inserted_ = false;
  bool root_created_ = false;
  HWND hidden_window_ = nullptr;
  CStringW menu_texts_[4];
};

}  // namespace zhk::netdisk
