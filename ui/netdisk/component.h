// CComponent: the result pane of one console view. It shows the served and connected network disks of
// the selected folder (columns, texts, images), sets the console verbs, refreshes, answers help, and
// carries the disk commands: "Stop serving", Delete (disconnect) and the disks' property pages.
// The nodes belong to CComponentData and are shared by every view; rows name their node by its handle,
// so a row whose node another view's fill has deleted shows nothing until its own view fills again.
#pragma once

#include <vector>

#include "console/api/mmc.h"
#include "ui/mfc/afxdlgs.h"
#include "netdisk/component_data.h"

namespace zhk::netdisk {

// Menu command of the result items.
constexpr LONG IDM_STOP_SERVING = 101;

class CComponent final : public IComponent, public IExtendContextMenu, public IExtendPropertySheet {
 public:
  // A new component of one view, holding a reference on `owner`.
  static HRESULT Create(CComponentData* owner, IComponent** component);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IComponent
  HRESULT Initialize(LPCONSOLE console) override;
  HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
  HRESULT Destroy(MMC_COOKIE cookie) override;
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) override;
  HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* view_type, LONG* options) override;
  HRESULT GetDisplayInfo(RESULTDATAITEM* item) override;
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }
  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override;
  HRESULT Command(LONG command, LPDATAOBJECT object) override;
  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) override;
  HRESULT QueryPagesFor(LPDATAOBJECT object) override;

  // Stops serving or disconnects the disks of `object` (one disk, or a multi-selection), asking first.
  HRESULT OnDeleteDisks(LPDATAOBJECT object);

 private:
  explicit CComponent(CComponentData* owner);
  ~CComponent();

  HRESULT OnShow(LPDATAOBJECT object, BOOL selecting, bool with_columns);
  HRESULT OnSelect(LPDATAOBJECT object, LPARAM arg);
  HRESULT OnRefresh(LPDATAOBJECT object);
  HRESULT OnContextHelp(LPDATAOBJECT object);

  // The fills of a folder (`cookie` names it).
  void FillServedList(MMC_COOKIE cookie);
  void FillConnectedList(MMC_COOKIE cookie);
  void FillServedListCluster(MMC_COOKIE cookie);
  void FillConnectedListCluster(MMC_COOKIE cookie);
  // Both cluster fills: every member's disks, then the cluster's resources not online.
  void FillCluster(MMC_COOKIE cookie, bool served);
  // The disks of one computer (through `services`) made into nodes under `folder`: filled, nothing to
  // list (what is shown stays), or a call failed (its status in *status).
  enum Collected { kFilled, kUnchanged, kFailed };
  Collected CollectServed(IDiskServicesMgr* services, const WCHAR* owner, MMC_COOKIE folder,
                          std::vector<CQlNode*>* nodes, ULONG* status);
  Collected CollectConnected(IDiskServicesMgr* services, const WCHAR* owner, MMC_COOKIE folder,
                             std::vector<CQlNode*>* nodes, ULONG* status);
  // The cluster's resources of `type` that are not online, as nodes.
  void CollectResources(const WCHAR* type, MMC_COOKIE folder, std::vector<CQlNode*>* nodes);
  // The common ending of a fill: prune, then the folder's nodes as the rows.
  void ShowFilled(CQlNode* folder, bool served, const std::vector<CQlNode*>& nodes);

  // The view's row of `node` (0 when none).
  HRESULTITEM FindRow(CQlNode* node);
  void RemoveRow(CQlNode* node);
  HWND ConsoleMainWindow();

  // The disk commands. Each answers IDYES when it acted, IDNO or IDCANCEL as the user answered.
  std::vector<CDataObject*> SelectedObjects(LPDATAOBJECT object);  // MMC's list of selected snap-ins
  IDiskServicesMgr* ServicesOf(CQlNode* node);
  // The question `text` about `node`: a message box for one disk, the Yes to All question for several
  // (none once Yes to All was answered).
  int Ask(UINT text, CQlNode* node, bool multi, bool* ask);
  int Disconnect(CQlNode* node, bool multi, bool* ask);
  int Stop(CQlNode* node, bool multi, bool* ask, bool* failed);
  // The error dialog over the console's main window: `message` with the status's text.
  void ReportToConsole(ULONG status, UINT message);
  // Hands a page to the sheet (deleted at once when it cannot be made).
  HRESULT AddPage(LPPROPERTYSHEETCALLBACK callback, CPropertyPage* page);

  ULONG refs_ = 1;
  CComponentData* owner_;
  IConsole* console_ = nullptr;
  IHeaderCtrl* header_ = nullptr;
  IResultData* result_ = nullptr;
  IConsoleVerb* verbs_ = nullptr;
  IImageList* images_ = nullptr;
  HBITMAP small_strip_ = nullptr;
  HBITMAP large_strip_ = nullptr;
  LONG_PTR notify_handle_ = 0;
  // The folder this view shows (a view-change for another folder leaves the view alone).
  bool showing_ = false;
  MMC_COOKIE shown_ = 0;
  CStringW menu_texts_[2];
  CONTEXTMENUITEM menu_[2] = {};
};

// Installs the result pane into the module's console parts (once, when the module loads).
void InstallResultPane();

}  // namespace zhk::netdisk
