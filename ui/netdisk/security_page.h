// CKELORootSecurityPage: the Security page of the served-disks folder, which shows and edits the
// client computers registered to connect to the network disks of the managed computer, or of every
// member of the managed cluster (client_editor.h does the work).
#pragma once

#include "console/api/mmc.h"
#include "netdisk/client_editor.h"

namespace zhk::netdisk {

class CComponentData;

// The page's dialog ("KELO_ROOT_SEC").
constexpr UINT IDD_ROOT_SECURITY = 150;

class CKELORootSecurityPage : public CPropertyPage {
 public:
  // Registers itself with the page list, which deletes it after its window is gone.
  CKELORootSecurityPage();
  CRegisteredClientEditor& Editor() { return editor_; }

  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  // Sends the changes; a call that failed keeps the sheet open (each failure was shown).
  BOOL OnApply() override;

 protected:
  afx_msg void OnAdd();
  afx_msg void OnRemove();
  afx_msg void OnAllowAny();
  afx_msg void OnRestrict();
  afx_msg void OnPageDestroy();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()

 private:
  CRegisteredClientEditor editor_;
};

// The maker of the served-disks folder's page: a Security page for the console's computer, or for
// every member of its cluster.
HRESULT CreateSecurityPage(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR handle);

// Installs CreateSecurityPage as the console's maker of that page.
void InstallSecurityPage();

// Registers the page's template (once per process).
void RegisterSecurityPageTemplate();

}  // namespace zhk::netdisk
