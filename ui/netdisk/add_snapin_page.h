// CKELOAddSnapinPage: the "Select Computer" page shown when a user adds the snap-in to a console.
#pragma once

#include "ui/mfc/afxdlgs.h"

namespace zhk::netdisk {

class CComponentData;

class CKELOAddSnapinPage : public CPropertyPage {
 public:
  // Keeps `owner` (one reference) and MMC's notification handle; registers itself with the page catcher.
  CKELOAddSnapinPage(CComponentData* owner, LONG_PTR notify_handle);
  ~CKELOAddSnapinPage() override;

  BOOL OnSetActive() override;
  BOOL OnWizardFinish() override;

 protected:
  afx_msg void OnLocal();
  afx_msg void OnAnother();
  afx_msg void OnBrowse();
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  void EnableName(BOOL enable);
  CComponentData* owner_;
  LONG_PTR notify_handle_;
};

// Registers the page's template (dialog 105), once per process.
void RegisterSelectComputerTemplate();

// The system's computer browser over `owner` (rooted at the network, computers only, titled "Select
// computer"); the name chosen goes to *chosen. False when none was chosen.
bool BrowseForComputer(HWND owner, CStringW* chosen);

}  // namespace zhk::netdisk
