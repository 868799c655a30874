// The Map Drive Letter dialog.
#include "snapshot/view/map_drive_dlg.h"

#include <mutex>

#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot {

// Lets the user pick a free drive letter for one disk. The constructor registers the in-memory
// template, which must exist before the dialog is created from its id. On opening, the management
// object returns the free letters as a bit mask, which becomes the entries of the list. OK copies
// the chosen entry into the buffer that the caller reads once the dialog has closed.
void RegisterMapDriveTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    zhk::ui::RegisterDialogTemplate(
        AfxGetResourceHandle(),
        DialogTemplate{int(IDD_MAP_DRIVE), u"Map Drive Letter", u"MS Sans Serif", 8,
                       WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 220, 96,
                       {{-1, u"Static",
                         u"Choose a drive letter from the list below to map to the selected disk.\r\n\r\nA drive "
                         u"letter is needed for some operations, such as formatting the disk.",
                         WS_VISIBLE, 7, 7, 206, 42},
                        {-1, u"Static", u"Drive letter:", WS_VISIBLE, 7, 56, 50, 10},
                        {IDC_DRIVE_LIST, u"ComboBox", nullptr,
                         WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT, 60, 54, 60, 80},
                        {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 109, 75, 50, 14},
                        {IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 163, 75, 50, 14}}});
  });
}

CMapDriveDlg::CMapDriveDlg(CComponentData* data, MMC_COOKIE cookie, CWnd* parent)
    : CDialog(IDD_MAP_DRIVE, parent), m_pData(data), m_cookie(cookie) {
  RegisterSnapinResources();
  RegisterMapDriveTemplate();
}

BOOL CMapDriveDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HWND list = ::GetDlgItem(m_hWnd, IDC_DRIVE_LIST);
  ::SendMessageW(list, CB_RESETCONTENT, 0, 0);
  IDurivivozu* durivivozu = m_pData != nullptr ? m_pData->MainDurivivozu() : nullptr;
  // Without a management object the dialog still opens, with an empty list.
  if (durivivozu == nullptr) return TRUE;
  ULONG mask = 0, status = 0;
  const std::u16string computer = m_pData->ComputerName();
  HRESULT hr = durivivozu->MVyrGetAvailableDrives(computer.c_str(), &mask, 0, &status);
  if (FAILED(hr)) {
    // In a cluster the computer is the cluster's name: the disk's owner node can answer instead.
    const CQlNode* node = m_pData->FindNodeByCookie(m_cookie);
    if (node != nullptr && node->ClusterFlag()) {
      const std::u16string owner = node->OwnerNodeName();
      // Cleared so that the error text below reports the owner node's attempt and not the first
      // one's status.
      status = 0;
      hr = durivivozu->MVyrGetAvailableDrives(owner.c_str(), &mask, 1, &status);
    }
  }
  // The failure is shown, but the dialog stays open with an empty list, so OK then yields an empty
  // drive string.
  if (FAILED(hr)) {
    std::u16string message = LoadConsoleString(IDS_DRIVES_FAILED);
    CErrorDlg error(message.c_str(), u"MVyrGetAvailableDrives failed", StatusCodeText(status).GetString(), this);
    error.DoModal();
    return TRUE;
  }
  LRESULT last = CB_ERR;
  // Bit 0 would be A: and is passed over; bits 1 to 25 stand for B: to Z:. A mask of 0x28 has bits
  // 3 and 5 set and gives D: and F:.
  for (int bit = 1; bit <= 25; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    const WCHAR entry[3] = {WCHAR(u'A' + bit), u':', 0};
    last = ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
  }
  // Letters are added in ascending order, so the last index is the highest letter's and still
  // holds in the sorted list. With D: and F: it is 1, and F: is preselected.
  if (last != CB_ERR) ::SendMessageW(list, CB_SETCURSEL, WPARAM(last), 0);
  return TRUE;
}

void CMapDriveDlg::OnOK() {
  HWND list = ::GetDlgItem(m_hWnd, IDC_DRIVE_LIST);
  LRESULT selected = ::SendMessageW(list, CB_GETCURSEL, 0, 0);
  // Emptied first, so that OK without a selection does not leave an earlier choice behind.
  m_szDrive[0] = 0;
  if (selected != CB_ERR) {
    WCHAR text[16] = {};
    ::SendMessageW(list, CB_GETLBTEXT, WPARAM(selected), reinterpret_cast<LPARAM>(text));
    m_szDrive[0] = text[0];
    m_szDrive[1] = text[0] != 0 ? text[1] : 0;
    m_szDrive[2] = 0;
  }
  CDialog::OnOK();
}

}  // namespace zhk::snapshot
