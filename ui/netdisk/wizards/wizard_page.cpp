// What the console's wizards share (wizard_page.h).
#include "netdisk/wizards/wizard_page.h"

#include <cstring>

#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/page_catcher.h"
#include "netdisk/parts.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/shlobj.h"

namespace zhk::netdisk {

namespace {

// The sheet lets go of a page handle: a page whose window was never made goes now (one that had a
// window went with it and is no longer registered).
UINT ReleaseUnshownPage(HWND, UINT message, PROPSHEETPAGEW* psp) {
  // Nonzero matters for the create notice too: returning 0 to it would keep the page from being
  // made.
  if (message != PSPCB_RELEASE || psp == nullptr) return 1;
  auto* page = reinterpret_cast<CPropertyPage*>(psp->lParam);
  // The registration test comes first because a page that had a window is already deleted here, so
  // its m_hWnd must not be read.
  if (CKELOPropertyPageCatcher::IsRegistered(page) && page->m_hWnd == nullptr) CKELOPropertyPageCatcher::RemovePage(page);
  return 1;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKeloWizardPage, CPropertyPage)
{WM_DESTROY, 0, 0, 0, ZHK_AFX_CALL(self->OnPageDestroy(); return 0;)},
END_MESSAGE_MAP()

CKeloWizardPage::CKeloWizardPage(UINT template_id) : CPropertyPage(template_id) {
  RegisterWizardResources();
  // Without this flag the sheet ignores pfnCallback, and pages the user never reached would not be
  // deleted.
  m_psp.dwFlags |= PSP_USECALLBACK;
  m_psp.pfnCallback = &ReleaseUnshownPage;
  CKELOPropertyPageCatcher::RegisterPage(this);
}

CKeloWizardPage::~CKeloWizardPage() { delete title_font_; }

void CKeloWizardPage::SetCompletionPage(CKeloWizardPage* completion) {
  completion_ = completion;
  // The completion page joins its own list when it is passed to itself, which is also what
  // OnQueryCancel tests for.
  if (completion != nullptr) completion->pages_.push_back(this);
}

BOOL CKeloWizardPage::OnQueryCancel() {
  if (completion_ == nullptr || completion_ == this) return CPropertyPage::OnQueryCancel();
  OnCancel();
  // Set before the jump, since PSM_SETCURSEL switches pages before it returns. The jump goes by
  // index, so SetPageIndex must have given the completion page its place in the sheet.
  completion_->SetOutcome(kOutcomeCancelled);
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETCURSEL, WPARAM(completion_->GetPageIndex()), 0);
  return FALSE;
}

void CKeloWizardPage::CreateTitleFont() {
  if (title_font_ != nullptr) return;
  LOGFONTW lf{};
  lf.lfHeight = 140;  // tenths of a point
  lf.lfWeight = FW_BOLD;
  lf.lfCharSet = DEFAULT_CHARSET;
  // Copies 16 bytes: seven UTF-16 letters and the terminator.
  std::memcpy(lf.lfFaceName, u"Verdana", sizeof(u"Verdana"));
  title_font_ = new CFont;
  title_font_->CreatePointFontIndirect(&lf);
}

void CKeloWizardPage::UseTitleFont(int id) {
  if (title_font_ == nullptr) return;
  SendDlgItemMessage(id, WM_SETFONT, reinterpret_cast<WPARAM>(title_font_->m_hObject), TRUE);
}

void CKeloWizardPage::SetButtons(DWORD flags) {
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, LPARAM(flags));
}

void CKeloWizardPage::SetSheetCaption(UINT string_id) {
  CStringW text = LoadText(string_id);
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETTITLEW, 0, reinterpret_cast<LPARAM>(text.GetString()));
}

void CKeloWizardPage::DisableSheetCancel() { ::EnableWindow(::GetDlgItem(::GetParent(m_hWnd), IDCANCEL), FALSE); }

CStringW CKeloWizardPage::ItemText(int id) const {
  CStringW text;
  GetDlgItemText(id, text);
  return text;
}

int CKeloWizardPage::Message(UINT text_id, UINT caption_id, UINT style) {
  return ::MessageBoxW(::GetParent(m_hWnd), LoadText(text_id).GetString(), LoadText(caption_id).GetString(), style);
}

void CKeloWizardPage::OnPageDestroy() {
  // The base handler runs first because RemovePage deletes this object; nothing may touch a member
  // after it.
  CPropertyPage::OnDestroy();
  // Each page goes after its own window's last message; the others still have theirs.
  CKELOPropertyPageCatcher::RemovePage(this);
}

// ---- the way to the sheet ----

HRESULT AddWizardPages(IPropertySheetCallback* callback, const std::vector<CKeloWizardPage*>& pages) {
  std::vector<HPROPSHEETPAGE> added;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    CKeloWizardPage* page = pages[i];
    // ReleaseUnshownPage finds the page through lParam. This and the MMC hook must precede
    // CreatePropertySheetPageW, which copies the structure.
    page->m_psp.lParam = reinterpret_cast<LPARAM>(page);
    if (FAILED(MMCPropPageCallback(&page->m_psp))) {
      // No handle exists yet, so no release callback would delete this page.
      CKELOPropertyPageCatcher::RemovePage(page);
      continue;
    }
    HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page->m_psp);
    if (handle == nullptr || FAILED(callback->AddPage(handle))) {
      // The wizard cannot run without one of its pages: all of them go.
      if (handle != nullptr) DestroyPropertySheetPage(handle);
      for (HPROPSHEETPAGE h : added) callback->RemovePage(h);
      // Starts at the failing page: with five pages and a failure at i = 2, handles 0 and 1 are
      // taken out above and pages 2 to 4 are deleted here. Destroying the failing page's handle
      // may already have deleted it through ReleaseUnshownPage, hence the registration test.
      for (std::size_t j = i; j < pages.size(); ++j) {
        if (CKELOPropertyPageCatcher::IsRegistered(pages[j])) CKELOPropertyPageCatcher::RemovePage(pages[j]);
      }
      return E_UNEXPECTED;
    }
    added.push_back(handle);
  }
  return S_OK;
}

void InstallWizards() {
  // Starts from the installed set, so the parts other than the two wizard makers keep their
  // values.
  ConsoleParts parts = InstalledConsoleParts();
  parts.new_disk_wizard = &CreateNewDiskWizardPages;
  parts.connection_wizard = &CreateConnectionWizardPages;
  InstallConsoleParts(parts);
}

}  // namespace zhk::netdisk
