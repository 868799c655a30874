// The Security page (security_page.h).
#include "netdisk/security_page.h"

#include <mutex>

#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/page_catcher.h"
#include "netdisk/parts.h"
#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::netdisk {

namespace {

// Help topics of the page's controls (any other control: 0).
constexpr std::pair<int, DWORD> kHelp[] = {{IDC_ALLOW_ANY_CLIENT, 5}, {IDC_CLIENTS_TEXT, 33}, {IDC_ADD_CLIENT, 8},
                                           {IDC_REMOVE_CLIENT, 9},    {IDC_RESTRICT_CLIENTS, 6}, {IDC_CLIENT_LIST, 7}};

}  // namespace

// WM_DESTROY has a raw entry that runs OnPageDestroy and answers 0 without using the page again,
// since that handler gives the page up.
BEGIN_MESSAGE_MAP(CKELORootSecurityPage, CPropertyPage)
ON_BN_CLICKED(IDC_ADD_CLIENT, OnAdd)
ON_BN_CLICKED(IDC_REMOVE_CLIENT, OnRemove)
ON_BN_CLICKED(IDC_ALLOW_ANY_CLIENT, OnAllowAny)
ON_BN_CLICKED(IDC_RESTRICT_CLIENTS, OnRestrict)
{WM_DESTROY, 0, 0, 0, ZHK_AFX_CALL(self->OnPageDestroy(); return 0;)},
ON_WM_HELPINFO()
END_MESSAGE_MAP()

CKELORootSecurityPage::CKELORootSecurityPage() : CPropertyPage(IDD_ROOT_SECURITY) {
  // The template must be registered before AddPageToSheet makes the page handle; doing it here
  // covers every way of making the page.
  RegisterSecurityPageTemplate();
  editor_.Attach(this);
  // From here the page list owns the object, so it must be made with new and not be deleted by its
  // maker.
  CKELOPropertyPageCatcher::RegisterPage(this);
}

BOOL CKELORootSecurityPage::OnInitDialog() {
  // The first showing loads the lists (DoDataExchange); every later activation loads them again.
  return CPropertyPage::OnInitDialog();
}

void CKELORootSecurityPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // Only the loading direction does anything here; saving is left to OnApply, so a plain data
  // exchange sends no changes.
  if (!dx->m_bSaveAndValidate) editor_.Show();
}

BOOL CKELORootSecurityPage::OnApply() {
  // On failure the modified mark is left as it is, so the user can correct the entries and apply
  // again.
  if (!editor_.Apply()) return FALSE;
  SetModified(FALSE);
  return TRUE;
}

void CKELORootSecurityPage::OnAdd() { editor_.OnAdd(); }
void CKELORootSecurityPage::OnRemove() { editor_.OnRemove(); }
void CKELORootSecurityPage::OnAllowAny() { editor_.OnAllowAny(); }
void CKELORootSecurityPage::OnRestrict() { editor_.OnRestrict(); }

void CKELORootSecurityPage::OnPageDestroy() {
  CPropertyPage::OnDestroy();
  // This must come last: the list deletes the page, so no member may be used after it.
  CKELOPropertyPageCatcher::RemovePage(this);
}

BOOL CKELORootSecurityPage::OnHelpInfo(HELPINFO* info) {
  // Help asked for something other than a control, such as a menu, is answered as handled but
  // shows nothing.
  if (info == nullptr || info->iContextType != HELPINFO_WINDOW) return TRUE;
  DWORD topic = 0;
  for (const auto& [id, t] : kHelp) {
    if (id == info->iCtrlId) topic = t;
  }
  if (Profile().help != nullptr) Profile().help->ShowTopic(topic, static_cast<HWND>(info->hItemHandle));
  return TRUE;
}

HRESULT CreateSecurityPage(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR) {
  if (owner == nullptr || callback == nullptr) return E_POINTER;
  // No delete is needed on any path below, because the constructor has registered the page with
  // the list.
  auto* page = new CKELORootSecurityPage;
  if (owner->IsClusterMode()) {
    for (CNodePtrHolder* member : owner->Members()) {
      if (member != nullptr) page->Editor().AddMember(*member);
    }
  } else {
    page->Editor().SetDiskServices(owner->DiskServices());
  }
  // The editor has to be filled before this call. If the call fails the page has already been
  // deleted, so it must not be touched afterwards.
  return AddPageToSheet(callback, page);
}

void InstallSecurityPage() {
  // Starts from the installed set so that makers installed by other pieces survive; a fresh
  // ConsoleParts would reset them to null.
  ConsoleParts parts = InstalledConsoleParts();
  parts.security_page = &CreateSecurityPage;
  InstallConsoleParts(parts);
}

void RegisterSecurityPageTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClientEditorResources();
    // WS_GROUP on the first radio button and on the list keeps the two radio buttons in one group,
    // so checking one clears the other. The list and the Remove button share a right edge (19 +
    // 226 = 195 + 50 = 245); move them together.
    zhk::ui::RegisterDialogTemplate(
        AfxGetResourceHandle(),
        DialogTemplate{int(IDD_ROOT_SECURITY), u"Security", u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL, 0,
                       0, 252, 218,
                       {{IDC_CLIENTS_TEXT, u"Static", nullptr, WS_VISIBLE, 7, 7, 238, 20},
                        {IDC_ALLOW_ANY_CLIENT, u"Button", u"Allow any client to access network disks",
                         WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 7, 33, 238, 10},
                        {IDC_RESTRICT_CLIENTS, u"Button", u"Restrict access to the following registered clients:",
                         WS_VISIBLE | BS_AUTORADIOBUTTON, 7, 48, 238, 10},
                        {IDC_CLIENT_LIST, WC_LISTVIEW, nullptr,
                         WS_VISIBLE | WS_TABSTOP | WS_GROUP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS |
                             LVS_SORTASCENDING,
                         19, 63, 226, 126},
                        {IDC_ADD_CLIENT, u"Button", u"A&dd...", WS_VISIBLE | WS_TABSTOP, 141, 195, 50, 14},
                        {IDC_REMOVE_CLIENT, u"Button", u"&Remove", WS_VISIBLE | WS_TABSTOP, 195, 195, 50, 14}}});
  });
}

}  // namespace zhk::netdisk
