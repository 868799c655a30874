// CMapDriveDlg (dialog 286, "Map Drive Letter"): the free drive letters of the managed computer (of the
// disk's owner node when that computer cannot say, in a cluster), one of which the user picks.
#pragma once

#include "console/api/mmc.h"
#include "ui/mfc/afxwin.h"

namespace zhk::snapshot {

class CComponentData;

constexpr UINT IDD_MAP_DRIVE = 286;
constexpr int IDC_DRIVE_LIST = 242;

class CMapDriveDlg : public CDialog {
 public:
  // The dialog for the node of `cookie`, asking `data`'s management object.
  CMapDriveDlg(CComponentData* data, MMC_COOKIE cookie, CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void OnOK() override;
  // The chosen drive ("E:"), empty until OK.
  const WCHAR* DriveString() const { return m_szDrive; }

 private:
  WCHAR m_szDrive[3] = {};
  CComponentData* m_pData;
  MMC_COOKIE m_cookie;
};

// Registers the dialog's template, once per process.
void RegisterMapDriveTemplate();

}  // namespace zhk::snapshot
