// The property pages of the snapshot console: Select Computer (when the snap-in is added to a console),
// a pool's General, Storage Units and Statistics pages with the Add New Storage Units dialog, and the
// General page of a virtual disk or snapshot. Every page registers with the console's page list, which
// deletes it once its window is gone. A page names its node by cookie and looks it up when it loads its
// controls or acts: a node that went meanwhile is reported, never touched.
#pragma once

#include <span>
#include <vector>

#include "console/api/mmc.h"
#include "client/vyrmgrc.h"
#include "ui/controls/commctrl.h"
#include "ui/mfc/afxdlgs.h"

namespace zhk::snapshot {

class CComponentData;
class CQlNode;

// Dialog templates.
constexpr UINT IDD_POOL_GENERAL = 107;
constexpr UINT IDD_STATISTICS = 224;
constexpr UINT IDD_DISK_GENERAL = 228;
constexpr UINT IDD_STORAGE_UNITS = 237;
constexpr UINT IDD_SELECT_COMPUTER = 257;
constexpr UINT IDD_ADD_UNITS = 285;
// Controls.
enum : int {
  IDC_SELECT_TEXT = 100,
  IDC_MANAGE_GROUP = 101,
  IDC_LOCAL_COMPUTER = 102,
  IDC_ANOTHER_COMPUTER = 103,
  IDC_COMPUTER_NAME = 104,
  IDC_BROWSE = 105,
  IDC_ALLOW_OVERRIDE = 106,
  IDC_ADD_UNIT = 213,
  IDC_REMOVE_UNIT = 214,
  IDC_UNIT_LIST = 331,
  IDC_NEW_UNIT_LIST = 362,
  IDC_ADD_UNITS_TEXT = 371,
  IDC_CLUSTER_GROUP = 363,
  IDC_CLUSTER_TEXT = 364,
  IDC_OWNER_LABEL = 367,
  IDC_OWNER = 368,
  IDC_DISK_ICON = 339,
};

// A help topic of a page's control.
struct HelpTopic {
  int control;
  DWORD topic;
};

// F1: shows the named control's topic from `topics` as a popup; FALSE for a control without one.
BOOL AnswerHelp(std::span<const HelpTopic> topics, const HELPINFO* info);

// What every page of the console does: it registers with the page list, keeps the notification
// handle and its node's cookie, and answers F1 on a control from its topic table.
class CConsolePage : public CPropertyPage {
 public:
  CConsolePage(UINT template_id, CComponentData* data);
  // The page's node, and the object it stands for now: the page acts on that object only.
  void SetNode(MMC_COOKIE cookie);
  void SetNotifyHandle(LONG_PTR handle) { m_notifyHandle = handle; }
  MMC_COOKIE Cookie() const { return m_cookie; }

 protected:
  // The page's node now, or nullptr (reported once) when it went.
  CQlNode* Node();
  // The page's node when its object is still the one the page was opened on; else nullptr, said in
  // words (CComponentData::CurrentObject).
  CQlNode* CurrentNode();
  void SetTopics(std::span<const HelpTopic> topics) { m_topics = topics; }
  // Disables the sheet's Cancel button.
  void DisableSheetCancel();
  // Shows the owner in 368 when the node's pool is a cluster resource, else hides 363, 364, 367 and 368.
  void ShowClusterControls(const CQlNode* node);
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

  CComponentData* m_pData;
  LONG_PTR m_notifyHandle = 0;
  MMC_COOKIE m_cookie = 0;
  _qlgetresource m_seen{};
  bool m_bGoneReported = false;
  std::span<const HelpTopic> m_topics;
};

// Adds `page` to the sheet: its PROPSHEETPAGE through MMCPropPageCallback (a failure leaves the page
// out) and CreatePropertySheetPage (a failure answers E_UNEXPECTED). A page left out is deleted.
HRESULT AddConsolePage(CConsolePage* page, MMC_COOKIE cookie, LONG_PTR handle, IPropertySheetCallback* callback);

class CManageComputerProp : public CConsolePage {
 public:
  explicit CManageComputerProp(CComponentData* data);
  ~CManageComputerProp() override;
  BOOL OnSetActive() override;
  BOOL OnWizardFinish() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnLocal();
  afx_msg void OnAnother();
  afx_msg void OnBrowse();
  DECLARE_MESSAGE_MAP()

 private:
  void EnableName(BOOL enable);
  CStringW m_strName;
  BOOL m_bLocal = TRUE;
};

class CPoolPropInfo : public CConsolePage {
 public:
  explicit CPoolPropInfo(CComponentData* data);
  BOOL OnInitDialog() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  CStringW m_created, m_modified, m_name, m_capacity, m_type, m_free, m_segment;
};

class CPoolPropPhysDisks : public CConsolePage {
 public:
  explicit CPoolPropPhysDisks(CComponentData* data);
  ~CPoolPropPhysDisks() override;
  BOOL OnInitDialog() override;
  void Fill();

 protected:
  afx_msg void OnAdd();
  DECLARE_MESSAGE_MAP()

 private:
  HIMAGELIST m_images = nullptr;
  int m_columnWidth = 0;
};

class CAddSUDlg : public CDialog {
 public:
  // `seen`: the pool the page was opened on; units are added to that pool only.
  CAddSUDlg(MMC_COOKIE pool, const _qlgetresource& seen, CComponentData* data, CWnd* parent);
  ~CAddSUDlg() override;
  BOOL OnInitDialog() override;
  void OnOK() override;

 protected:
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()

 private:
  void Fill();
  void Add();
  MMC_COOKIE m_pool;
  _qlgetresource m_seen;
  CComponentData* m_pData;
  std::vector<const storageinfo*> m_available;
  std::vector<storageinfo> m_selected;
  std::vector<storageinfo> m_buffer;
  HIMAGELIST m_images = nullptr;
  int m_columnWidth = 0;
};

class CPoolPropStats : public CConsolePage {
 public:
  explicit CPoolPropStats(CComponentData* data);

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  UINT m_counters[7] = {};
};

class CDiskPropInfo : public CConsolePage {
 public:
  explicit CDiskPropInfo(CComponentData* data);
  BOOL OnInitDialog() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  CStringW m_name, m_type, m_capacity, m_pool, m_drive, m_created, m_delspace, m_family, m_number;
  bool m_bSnapshot = false;
};

// Registers the templates of the pages and of CAddSUDlg, once per process.
void RegisterPageTemplates();

}  // namespace zhk::snapshot
