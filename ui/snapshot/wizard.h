// The wizard page framework of the snapshot console: the base of every wizard page, the state that the
// pages of one wizard share, and the launch sequence that hands the pages to the console's sheet.
#pragma once

#include <list>
#include <vector>

#include "client/vyrmgrc.h"
#include "common/picture.h"
#include "snapshot/node_holder.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxgdi.h"
#include "ui/sheets/mmc_pages.h"

namespace zhk::snapshot {

class CQlNode;
class CComponentData;

// Node types of the console's tree.
enum NodeType : int { kNodeRoot = 0, kNodePool = 1, kNodeVirtualDisk = 2, kNodeSnapshot = 3, kNodeStorageUnit = 4 };

// Wizard buttons.
constexpr DWORD PSWIZB_BACK_FLAG = 1, PSWIZB_NEXT_FLAG = 2, PSWIZB_FINISH_FLAG = 4, PSWIZB_DISABLEDFINISH_FLAG = 8;

class CQlWizardBase : public CPropertyPage {
 public:
  // Registers the page with the console's list of open pages (which owns it from then on).
  CQlWizardBase(UINT template_id, UINT caption_id);
  ~CQlWizardBase() override;

  // Verdana, 14 points, bold: the welcome and completion pages' title font.
  void CreateTitleFont();
  // Stores the master and adds this page to the master's page list.
  void SetMasterPage(CQlWizardBase* master);
  void SetPageIndex(int index) { m_nPageIndex = index; }
  // A copy of the name; nullptr leaves the name as it is.
  void SetNodeName(const WCHAR* name);
  // Answers the previous picture control.
  UINT SetPictureControl(UINT id);
  // The watermark bitmap and its palette from the bitmap resource `id`: 1, or 0 when there is none.
  int LoadWatermark(UINT id);

  CQlWizardBase* GetMasterPage() const { return m_pMaster; }
  BOOL GetCancelled() const { return m_bCancelled; }
  void SetCancelled(BOOL cancelled) { m_bCancelled = cancelled; }
  BOOL GetCompleted() const { return m_bCompleted; }
  void SetCompleted(BOOL completed) { m_bCompleted = completed; }
  int GetPageIndex() const { return m_nPageIndex; }
  CFont* GetTitleFont() const { return m_pTitleFont; }
  const WCHAR* GetNodeName() const { return m_pszNodeName; }
  CNodePtrHolder* GetConnection() const { return m_pConnection; }
  // The status of the page's last failed connection (0xFFFFFFFF: no management object could be made);
  // 0 while the page is connected or has not tried. A page shows it instead of calling through its null
  // interfaces.
  ULONG GetConnectStatus() const { return m_ulConnectStatus; }
  IDurivivozu* GetDurivivozu() const { return m_pIDurivivozu; }
  IQuilletMgr* GetQuilletMgr() const { return m_pIQuilletMgr; }
  const std::list<CQlWizardBase*>& GetPageList() const { return m_PageList; }
  HBITMAP GetWatermark() const { return m_picture.Bitmap(); }
  HPALETTE GetWatermarkPalette() const { return m_picture.Palette(); }

  BOOL OnQueryCancel() override;
  BOOL OnInitDialog() override;

 protected:
  // Derived pages run this base step in the loading direction of their own data exchange.
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnDestroy();
  afx_msg void OnPaint();
  afx_msg BOOL OnQueryNewPalette();
  afx_msg void OnPaletteChanged(CWnd* changer);
  afx_msg void OnSetFocus(CWnd* old);
  // Realises the palette in a client context of the page; the number of entries that changed.
  UINT RealizeWatermarkPalette(BOOL background);
  DECLARE_MESSAGE_MAP()

  CQlWizardBase* m_pMaster = nullptr;
  BOOL m_bCancelled = FALSE;
  BOOL m_bCompleted = FALSE;
  int m_nPageIndex = -1;
  IDurivivozu* m_pIDurivivozu = nullptr;  // not owned
  IQuilletMgr* m_pIQuilletMgr = nullptr;  // not owned
  CFont* m_pTitleFont = nullptr;
  WCHAR* m_pszNodeName = nullptr;
  CNodePtrHolder* m_pConnection = nullptr;
  std::list<CQlWizardBase*> m_PageList;
  zhk::common::PagePicture m_picture;  // the watermark and its palette
  UINT m_nPictureCtrl = 0;
  ULONG m_ulConnectStatus = 0;
};

// The state that all pages of one wizard share; reference-counted.
class CWizardData {
 public:
  // The pool name is kept only for a virtual disk or snapshot node; the scope item is 0 for the root.
  CWizardData(CQlNode* node, CComponentData* console, int node_type, const WCHAR* pool_name, LONG_PTR scope_item);
  virtual ~CWizardData();
  CWizardData(const CWizardData&) = delete;
  CWizardData& operator=(const CWizardData&) = delete;
  virtual ULONG AddRef();
  // Destroys the state when the count reaches 0; answers the new count.
  virtual ULONG Release();

  CQlNode* GetNode() const { return m_pNode; }
  CComponentData* GetConsole() const { return m_pConsole; }
  const WCHAR* GetPoolName() const { return m_pszPoolName; }
  LONG_PTR GetScopeItem() const { return m_hScopeItem; }

 protected:
  CQlNode* m_pNode;
  CComponentData* m_pConsole;
  WCHAR* m_pszPoolName = nullptr;
  LONG_PTR m_hScopeItem;
  ULONG m_cRef = 0;
};

// The state of the New Virtual Disk and New Snapshot wizards.
class CQlWizardData : public CWizardData {
 public:
  // `node_name` and `node_drive` (the node's mapped drive, such as X:, or nullptr) are kept when the
  // node is a virtual disk or snapshot.
  CQlWizardData(CQlNode* node, CComponentData* console, int node_type, const WCHAR* pool_name, LONG_PTR scope_item,
                const WCHAR* node_name, const WCHAR* node_drive);
  ~CQlWizardData() override;

  // A copy; nullptr clears it.
  void SetObjectName(const WCHAR* name);
  // Kept unless 0.
  void SetCapacity(std::uint64_t megabytes);
  void SetDriveString(const WCHAR* drive);
  void SetMapDriveLetter(BOOL map) { m_bMapDriveLetter = map; }
  void SetFormat(BOOL format) { m_bFormat = format; }
  void SetCreatedNode(CQlNode* node) { m_pCreatedNode = node; }
  void SetFirstPageLeft(BOOL left) { m_bFirstPageLeft = left; }
  const WCHAR* GetObjectName() const { return m_pszObjectName; }
  std::uint64_t GetCapacity() const { return m_ullCapacity; }
  BOOL GetMapDriveLetter() const { return m_bMapDriveLetter; }
  const WCHAR* GetDriveString() const { return m_pszDriveString; }
  BOOL GetFormat() const { return m_bFormat; }
  CQlNode* GetCreatedNode() const { return m_pCreatedNode; }
  BOOL GetFirstPageLeft() const { return m_bFirstPageLeft; }

 private:
  WCHAR* m_pszObjectName = nullptr;
  std::uint64_t m_ullCapacity = 0;
  BOOL m_bMapDriveLetter = FALSE;
  WCHAR* m_pszDriveString = nullptr;
  BOOL m_bFormat = FALSE;
  CQlNode* m_pCreatedNode = nullptr;
  BOOL m_bFirstPageLeft = FALSE;
};

// The launch sequence after a wizard has made its state (with the master's reference) and its pages in
// wizard order: indices, master, computer name, and each page through MMCPropPageCallback and
// CreatePropertySheetPage to the sheet. A page that could not be made (nullptr) destroys the pages made
// and answers E_OUTOFMEMORY; a page handle that cannot be made takes the pages already added out of the
// sheet, destroys all pages and answers E_UNEXPECTED. On either failure the master's reference on the
// state is released. S_OK otherwise.
HRESULT LaunchWizardPages(IPropertySheetCallback* callback, CWizardData* state, const std::vector<CQlWizardBase*>& pages,
                          const WCHAR* computer);

}  // namespace zhk::snapshot
