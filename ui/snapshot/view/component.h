// CComponent: the snapshot console in one console view. It names the result pane's columns and fills
// their cells from the nodes, sets the console verbs and the toolbar's buttons for each selection,
// refreshes a node, sorts on a column click and shows context help. Its menus are the snap-in object's;
// its property pages are the snap-in object's, forwarded.
#pragma once

#include "console/api/mmc.h"
#include "snapshot/tree/node.h"

namespace zhk::snapshot {

class CComponentData;

// Toolbar commands.
enum ToolbarCommand : int {
  kToolbarNewPool = 1,
  kToolbarNewVirtualDisk = 2,
  kToolbarNewSnapshot = 3,
  kToolbarFormat = 4,
  kToolbarMapUnmap = 5,
};

// Context-help topics of the result pane, by node type.
constexpr DWORD kContextHelpTopics[5] = {1000, 1001, 1003, 1004, 1000};

class CComponent final : public IComponent,
                         public IExtendContextMenu,
                         public IExtendPropertySheet,
                         public IExtendControlbar {
 public:
  CComponent();
  // The view's component of `data` (held from SetComponentData on).
  static HRESULT Create(CComponentData* data, IComponent** component);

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
  HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) override;

  // IExtendContextMenu: every menu is the snap-in object's.
  HRESULT AddMenuItems(LPDATAOBJECT, LPCONTEXTMENUCALLBACK, LONG*) override { return S_OK; }
  HRESULT Command(LONG, LPDATAOBJECT) override { return S_OK; }

  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) override;
  HRESULT QueryPagesFor(LPDATAOBJECT object) override;

  // IExtendControlbar
  HRESULT SetControlbar(LPCONTROLBAR bar) override;
  HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;

  // Takes the snap-in object behind `unknown`: TRUE when it answers IComponentData.
  BOOL SetComponentData(IUnknown* unknown);

  // The six buttons' states for `node`.
  void UpdateToolbarButtons(const CQlNode* node);
  HRESULT OnToolbarButton(IDataObject* object, int command);

 private:
  ~CComponent();
  CComponentData* Data() const;
  HRESULT OnShow(IDataObject* object, BOOL selecting);
  HRESULT OnSelect(IDataObject* object, LPARAM arg);
  HRESULT OnRefresh(IDataObject* object);
  HRESULT OnContextHelp(IDataObject* object);
  void OnToolbarSelect(IDataObject* object, LPARAM arg);

  ULONG m_refs = 1;
  IConsole* m_pConsole = nullptr;
  IHeaderCtrl* m_pHeader = nullptr;
  IResultData* m_pResultData = nullptr;
  IConsoleVerb* m_pConsoleVerb = nullptr;
  IImageList* m_pResultImages = nullptr;
  IControlbar* m_pControlbar = nullptr;
  IToolbar* m_pToolbar = nullptr;
  HBITMAP m_hSmallImages = nullptr;
  HBITMAP m_hLargeImages = nullptr;
  HBITMAP m_hToolbarBitmap = nullptr;
  IComponentData* m_pComponentData = nullptr;
  LONG_PTR m_notifyHandle = 0;
  std::u16string m_cellText;  // the last cell handed to the console (it reads it at once)
};

}  // namespace zhk::snapshot
