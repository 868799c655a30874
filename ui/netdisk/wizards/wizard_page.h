// What the console's two wizards (New Network Disk, Network Disk Connection) share: the page base with
// the wizard's links (its completion page, its first page, the position of each page), the outcome the
// completion page shows, Cancel that jumps to the completion page, the big title font and the picture
// of the welcome and completion pages, and how the pages reach the console's sheet.
//
// Lifetime: every page registers itself with the page list (CKELOPropertyPageCatcher) when made and is
// deleted once: after the last message of its own window, or, for a page whose window was never made
// (the user cancelled before reaching it), when the sheet lets go of its handle. No page deletes another.
#pragma once

#include <vector>

#include "client/vyrmgrc.h"
#include "netdisk/node_holder.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxgdi.h"
#include "ui/sheets/mmc_pages.h"

namespace zhk::netdisk {

class CComponentData;

// The wizards' dialog templates (317 x 142 dialog units).
constexpr UINT IDD_NEWDS_P1 = 150;  // "KELO_NEWDS_P1" welcome
constexpr UINT IDD_NEWDS_P2 = 151;  // "KELO_NEWDS_P2" the name
constexpr UINT IDD_NEWDS_P3 = 152;  // "KELO_NEWDS_P3" the disk
constexpr UINT IDD_NEWDS_P4 = 153;  // "KELO_NEWDS_P4" the registered clients
constexpr UINT IDD_NEWDS_P5 = 154;  // "KELO_NEWDS_P5" completion
constexpr UINT IDD_IND_P1 = 160;    // "KELO_IND_P1" welcome
constexpr UINT IDD_IND_P2 = 161;    // "KELO_IND_P2" the serving computer
constexpr UINT IDD_IND_P3 = 162;    // "KELO_IND_P3" its network disks
constexpr UINT IDD_IND_P5 = 163;    // "KELO_IND_P5" completion

// Controls.
constexpr int IDC_WIZ_TEXT = 294, IDC_WIZ_LABEL = 295, IDC_WIZ_EDIT = 296, IDC_WIZ_TITLE = 297, IDC_WIZ_LIST = 298,
              IDC_WIZ_DONE_TITLE = 299, IDC_WIZ_DONE_CLOSE = 300, IDC_WIZ_OUTCOME = 301, IDC_WIZ_MEMBER_LABEL = 335,
              IDC_WIZ_MEMBER = 336, IDC_WIZ_DISK_LABEL = 337, IDC_WIZ_BROWSE = 345, IDC_WIZ_DISK_NAME = 348,
              IDC_WIZ_PICTURE = 1200;

// The pictures of the welcome and completion pages (drawn in code).
constexpr int IDB_NEW_DISK_WIZARD = 240;
constexpr int IDB_CONNECTION_WIZARD = 241;

// Texts.
constexpr UINT IDS_DISK_COLUMN = 112, IDS_DRIVE_COLUMN = 113, IDS_SERVED_OK = 115, IDS_SERVE_CANCELLED = 116,
               IDS_SERVE_FAILED = 117, IDS_CONNECTED_OK = 125, IDS_NAME_NOT_UNIQUE = 136, IDS_SELECT_DISK = 137,
               IDS_CONNECT_CANCELLED = 141, IDS_DEFAULT_NAME = 168, IDS_NETWORK_DISK_COLUMN = 186,
               IDS_AVAILABILITY_COLUMN = 187, IDS_AVAILABLE = 188, IDS_NOT_AVAILABLE = 189,
               IDS_SELECT_NETWORK_DISK = 190, IDS_CONNECT_FAILED = 191, IDS_AN_ERROR_OCCURRED = 242;

// Wizard buttons.
constexpr DWORD kWizBack = 1, kWizNext = 2, kWizFinish = 4;

// How a wizard ended.
enum WizardOutcome : ULONG { kOutcomeDone = 0, kOutcomeCancelled = 1, kOutcomeFailed = 2 };

// The status of a management call: its lpReturnCode, or the HRESULT of a call that failed without one.
inline ULONG CallStatus(HRESULT hr, ULONG status) { return status != 0 ? status : FAILED(hr) ? ULONG(hr) : 0; }

class CKeloWizardPage : public CPropertyPage {
 public:
  ~CKeloWizardPage() override;

  // ---- the links the console sets ----
  // The completion page; this page joins its page list.
  void SetCompletionPage(CKeloWizardPage* completion);
  void SetPageIndex(int index) { page_index_ = index; }
  int GetPageIndex() const { return page_index_; }
  CKeloWizardPage* GetCompletionPage() const { return completion_; }

  // ---- the completion page's record of the outcome ----
  ULONG GetOutcome() const { return outcome_; }
  void SetOutcome(ULONG outcome) { outcome_ = outcome; }
  const CStringW& GetErrorText() const { return error_text_; }
  void SetErrorText(const CStringW& text) { error_text_ = text; }
  const std::vector<CKeloWizardPage*>& GetPages() const { return pages_; }

  // Cancel, Escape or the close box: on any page but the completion page the wizard shows the
  // completion page with the outcome "cancelled" and stays open; on the completion page it closes.
  BOOL OnQueryCancel() override;

 protected:
  explicit CKeloWizardPage(UINT template_id);

  // Verdana, 14 points, bold (made by the welcome and completion pages).
  void CreateTitleFont();
  // Control `id` in the title font.
  void UseTitleFont(int id);
  CFont* GetTitleFont() const { return title_font_; }
  void SetButtons(DWORD flags);
  void SetSheetCaption(UINT string_id);
  // The sheet's Cancel button goes grey: the completion page allows only Finish.
  void DisableSheetCancel();
  CStringW ItemText(int id) const;
  // A message box over the sheet.
  int Message(UINT text_id, UINT caption_id, UINT style);

  afx_msg void OnPageDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  CKeloWizardPage* completion_ = nullptr;
  std::vector<CKeloWizardPage*> pages_;  // completion page: every page of the wizard, itself included
  CFont* title_font_ = nullptr;
  CStringW error_text_;
  ULONG outcome_ = kOutcomeDone;
  int page_index_ = -1;
};

// Hands the wizard's pages, in sheet order, to the console's sheet. A page whose module hook fails is
// left out (and deleted); a page handle that cannot be made takes every page of the wizard out again
// (those added and those not yet added are all deleted) and answers E_UNEXPECTED.
HRESULT AddWizardPages(IPropertySheetCallback* callback, const std::vector<CKeloWizardPage*>& pages);

// The console's wizard makers (the served-disks and connected-disks folders' New items).
HRESULT CreateNewDiskWizardPages(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR handle);
HRESULT CreateConnectionWizardPages(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR handle);
// Installs both makers into the console's parts (the module object calls it once).
void InstallWizards();

// The wizards' strings, templates and pictures (once per process).
void RegisterWizardResources();

}  // namespace zhk::netdisk
