// The property pages of a disk in the result pane: a served disk's General and Statistics pages and a
// connected disk's General page. They copy what they show from the disk's node when they are made and
// ask the management object for the rest (drive letters, a cluster resource's state) each time they are
// shown; they only show, nothing is saved. The page list (CKELOPropertyPageCatcher) owns them: each
// registers itself when made and is deleted once, after its window is gone.
#pragma once

#include "client/vyrmgrc.h"
#include "ui/mfc/afxdlgs.h"

namespace zhk::netdisk {

class CQlNode;

// The dialogs (252 x 218 dialog units) and their controls.
constexpr UINT IDD_SERVICE_GENERAL = 110;     // "KELO_SERVICE_GEN"
constexpr UINT IDD_SERVICE_STATISTICS = 111;  // "KELO_SERVICE_STATS"
constexpr UINT IDD_CLIENT_DISK_GENERAL = 112; // "KELO_IMPORT_GEN"
constexpr int IDC_STATUS = 288, IDC_STATUS_LABEL = 289, IDC_CLIENT_LABEL = 290, IDC_CLIENT = 291,
              IDC_DRIVE_LABEL = 294, IDC_DRIVE = 295, IDC_DISK_LABEL = 296, IDC_DISK = 297,
              IDC_RESOURCE_GROUP = 298, IDC_RESOURCE_TEXT = 299, IDC_OWNER_LABEL = 300, IDC_OWNER = 301,
              IDC_TITLE = 352, IDC_PAGE_ICON = 353;
constexpr int IDC_READ_GROUP = 314, IDC_READ_COUNT_LABEL = 315, IDC_READ_COUNT = 316, IDC_READ_BYTES_LABEL = 317,
              IDC_READ_BYTES = 318, IDC_WRITE_GROUP = 319, IDC_WRITE_COUNT_LABEL = 320, IDC_WRITE_COUNT = 321,
              IDC_WRITE_BYTES_LABEL = 322, IDC_WRITE_BYTES = 323, IDC_CONNECT_GROUP = 324,
              IDC_SUCCESSES_LABEL = 325, IDC_SUCCESSES = 326, IDC_FAILURES_LABEL = 327, IDC_FAILURES = 328;
constexpr int IDI_SERVED_PAGE = 208, IDI_CONNECTED_PAGE = 237;

// A byte count as a user reads it: "1023 bytes", "1.50 MB" (hundredths cut, not rounded); empty when
// negative.
CStringW FormatByteCount(LONGLONG value);

// What the three pages share: the disk services they ask (one reference), the node's record and name,
// help for their controls, and their end.
class CDiskPage : public CPropertyPage {
 public:
  ~CDiskPage() override;
  virtual void SetNode(CQlNode* node);
  void SetDiskServices(IDiskServicesMgr* services);

 protected:
  CDiskPage(UINT template_id, const std::pair<int, DWORD>* help, std::size_t help_count);
  // The sheet can only be closed: its Cancel goes grey.
  void DisableCancel();
  // The Cluster Resource box: shown with the owner, or hidden.
  void ShowResourceBox(bool shown, const CStringW& owner);

  afx_msg void OnPageDestroy();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()

  IDiskServicesMgr* services_ = nullptr;
  _DISK_INFO record_{};
  CStringW name_;

 private:
  const std::pair<int, DWORD>* help_;
  std::size_t help_count_;
};

class CKeloServiceGeneralPage : public CDiskPage {
 public:
  CKeloServiceGeneralPage();
  void SetNode(CQlNode* node) override;
  void DoDataExchange(CDataExchange* dx) override;

 private:
  CStringW StatusText();
  CStringW DriveLetters();
  LONG disk_number_ = -1;
  ULONG state_ = 0;
  CStringW client_, owner_;
};

class CKeloServiceStatisticsPage : public CDiskPage {
 public:
  CKeloServiceStatisticsPage();
  void DoDataExchange(CDataExchange* dx) override;
};

class CKeloClientDiskGeneralPage : public CDiskPage {
 public:
  CKeloClientDiskGeneralPage();
  void SetNode(CQlNode* node) override;
  // The cluster member holding the connection (null: none).
  void SetOwner(const WCHAR* owner);
  void DoDataExchange(CDataExchange* dx) override;

 private:
  LONG disk_number_ = -1;
  ULONG state_ = 0;
  ULONG drive_count_ = 0;
  CStringW letters_, owner_;
};

// Registers the three dialogs' templates (once per process).
void RegisterDiskPageTemplates();

}  // namespace zhk::netdisk
