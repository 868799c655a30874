// The Select Computer page.
#include "netdisk/add_snapin_page.h"

#include <mutex>

#include "console/api/mmc.h"
#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/page_catcher.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/shlobj.h"

namespace zhk::netdisk {

namespace {
// The longest computer name a 260-character field holds with its terminator.
constexpr int kMaxComputerName = 259;
}  // namespace

// Each page constructor calls this. The once flag makes later calls return without registering
// again, and makes concurrent callers wait until the template is in place.
void RegisterSelectComputerTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    zhk::ui::RegisterDialogTemplate(
        AfxGetResourceHandle(),
        DialogTemplate{int(IDD_SELECT_COMPUTER), u"Select Computer", u"MS Sans Serif", 8,
                       WS_CHILD | WS_CAPTION | DS_CONTROL, 0, 0, 252, 140,
                       {{-1, u"Static", u"Select the computer you want this snap-in to manage.", WS_VISIBLE, 7, 7, 238, 10},
                        {-1, u"Button", u"This snap-in will always manage:", WS_VISIBLE | BS_GROUPBOX, 7, 22, 238, 82},
                        {IDC_LOCAL_COMPUTER, u"Button",
                         u"&Local computer:  (the computer this console is running on)",
                         WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14, 36, 224, 10},
                        {IDC_ANOTHER_COMPUTER, u"Button", u"&Another computer:",
                         WS_VISIBLE | BS_AUTORADIOBUTTON, 14, 52, 80, 10},
                        {IDC_COMPUTER_NAME, u"Edit", nullptr, WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL,
                         96, 50, 90, 13},
                        {IDC_BROWSE, u"Button", u"B&rowse...", WS_VISIBLE | WS_TABSTOP, 190, 50, 50, 14},
                        {IDC_ALLOW_OVERRIDE, u"Button",
                         u"Allo&w the selected computer to be changed when launching from the command line.  "
                         u"This only applies if you save the console.",
                         WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_MULTILINE, 14, 72, 224, 24}}});
  });
}

BEGIN_MESSAGE_MAP(CKELOAddSnapinPage, CPropertyPage)
ON_BN_CLICKED(IDC_LOCAL_COMPUTER, OnLocal)
ON_BN_CLICKED(IDC_ANOTHER_COMPUTER, OnAnother)
ON_BN_CLICKED(IDC_BROWSE, OnBrowse)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CKELOAddSnapinPage::CKELOAddSnapinPage(CComponentData* owner, LONG_PTR notify_handle)
    : CPropertyPage(IDD_SELECT_COMPUTER), owner_(owner), notify_handle_(notify_handle) {
  RegisterSelectComputerTemplate();
  // This reference keeps the component data alive until the page's destructor, since
  // OnWizardFinish still calls it long after the constructor's caller has returned.
  owner_->AddRef();
  CKELOPropertyPageCatcher::RegisterPage(this);
}

CKELOAddSnapinPage::~CKELOAddSnapinPage() { owner_->Release(); }

// The name box and the Browse button are switched together because Browse does nothing but fill
// that box.
void CKELOAddSnapinPage::EnableName(BOOL enable) {
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_COMPUTER_NAME), enable);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_BROWSE), enable);
}

BOOL CKELOAddSnapinPage::OnSetActive() {
  // Read before the base call, because MFC's OnSetActive clears the flag. The setup below runs on
  // the first activation only, so coming back to the page keeps the radio choice and the typed
  // name.
  BOOL first = m_bFirstSetActive;
  BOOL result = CPropertyPage::OnSetActive();
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, LPARAM(PSWIZB_FINISH));
  if (first) {
    SendDlgItemMessage(IDC_COMPUTER_NAME, EM_LIMITTEXT, kMaxComputerName, 0);
    CheckRadioButton(IDC_LOCAL_COMPUTER, IDC_ANOTHER_COMPUTER, IDC_LOCAL_COMPUTER);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_LOCAL_COMPUTER));
    // Matches the radio button checked above: name entry stays disabled until OnAnother runs.
    EnableName(FALSE);
  }
  return result;
}

void CKELOAddSnapinPage::OnLocal() { EnableName(FALSE); }
void CKELOAddSnapinPage::OnAnother() { EnableName(TRUE); }

bool BrowseForComputer(HWND owner, CStringW* chosen) {
  LPITEMIDLIST root = nullptr;
  // If this fails, root stays null, and the shell then browses from the desktop instead of the
  // network.
  SHGetSpecialFolderLocation(owner, CSIDL_NETWORK, &root);
  WCHAR name[MAX_PATH] = {};
  CStringW title = LoadText(IDS_SELECT_COMPUTER);
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.pidlRoot = root;
  // The shell is not told this buffer's size and assumes MAX_PATH characters, so it must not be
  // made smaller.
  info.pszDisplayName = name;
  // The structure only borrows the pointer, so the title string has to outlive the browse call.
  info.lpszTitle = title.GetString();
  info.ulFlags = BIF_BROWSEFORCOMPUTER;
  LPITEMIDLIST picked = SHBrowseForFolderW(&info);
  // Both item lists belong to the caller and come from the shell's allocator, so they are freed
  // through its IMalloc and not with delete.
  IMalloc* malloc = nullptr;
  SHGetMalloc(&malloc);
  if (picked != nullptr) {
    name[MAX_PATH - 1] = 0;
    *chosen = name;
    if (malloc != nullptr) malloc->Free(picked);
  }
  if (root != nullptr && malloc != nullptr) malloc->Free(root);
  if (malloc != nullptr) malloc->Release();
  return picked != nullptr;
}

void CKELOAddSnapinPage::OnBrowse() {
  CStringW chosen;
  if (BrowseForComputer(m_hWnd, &chosen)) SetDlgItemText(IDC_COMPUTER_NAME, chosen.GetString());
}

// Returning FALSE keeps the wizard open. That happens for an unusable name and for a failed
// connection, so the user can correct the entry and press Finish again.
BOOL CKELOAddSnapinPage::OnWizardFinish() {
  BOOL allow = IsDlgButtonChecked(IDC_ALLOW_OVERRIDE) == BST_CHECKED ? TRUE : FALSE;
  BOOL another = IsDlgButtonChecked(IDC_ANOTHER_COMPUTER) == BST_CHECKED ? TRUE : FALSE;
  CStringW name;
  if (another) {
    GetDlgItemText(IDC_COMPUTER_NAME, name);
    name.Trim();
    // The edit limit set in OnSetActive restrains typing but not text set by OnBrowse, so the
    // length is checked again: 259 characters pass, 260 are refused. A name of blanks is empty
    // after the trim and is refused too.
    if (name.IsEmpty() || name.GetLength() > kMaxComputerName) {
      owner_->MessageBoxText(LoadText(IDS_INVALID_COMPUTER).GetString(), IDS_ERROR, MB_OK | MB_ICONERROR);
      return FALSE;
    }
  }
  // The local computer is passed as a null name, so text left in the disabled box is ignored.
  HRESULT hr = owner_->ConnectToComputer(another, another ? name.GetString() : nullptr, allow);
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

void CKELOAddSnapinPage::OnDestroy() {
  CPropertyPage::OnDestroy();
  // A zero handle means there is nobody to notify.
  if (notify_handle_ != 0) MMCPropertyChangeNotify(notify_handle_, 1);
  CKELOPropertyPageCatcher::RemovePage(this);
}

}  // namespace zhk::netdisk
