// Property pages and sheets over the stand-in's property sheets.
#include "ui/mfc/afxdlgs.h"

#include "base/strings.h"

#include <algorithm>

// ---- pages ----

BEGIN_MESSAGE_MAP(CPropertyPage, CDialog)
END_MESSAGE_MAP()

CPropertyPage::CPropertyPage(UINT template_id, UINT caption_id) : CDialog(template_id, nullptr), m_psp{} {
  m_psp.dwSize = sizeof(m_psp);
  m_psp.dwFlags = PSP_DEFAULT;
  m_psp.hInstance = AfxGetResourceHandle();
  m_psp.pszTemplate = MAKEINTRESOURCEW(int(template_id));
  m_psp.pfnDlgProc = AfxPropPageProc;
  // Carries the page object through the sheet to AfxPropPageProc, so the page must stay at this
  // address while the record is in use.
  m_psp.lParam = reinterpret_cast<LPARAM>(this);
  if (caption_id != 0 && zhk::ui::mfc::LoadResourceString(caption_id, &caption_)) {
    // Without this flag the tab takes its title from the dialog template. pszTitle points into
    // caption_, which must therefore outlive the record's use unchanged.
    m_psp.dwFlags |= PSP_USETITLE;
    m_psp.pszTitle = caption_.c_str();
  }
}

INT_PTR AfxPropPageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // For a property page, WM_INITDIALOG brings the page record, whose lParam is the CPropertyPage
    // set in the constructor. Attaching comes before AfxDlgProc so that the object already has its
    // window there; a page that has one is left alone.
    auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lparam);
    auto* page = psp != nullptr ? reinterpret_cast<CPropertyPage*>(psp->lParam) : nullptr;
    if (page != nullptr && page->m_hWnd == nullptr) page->Attach(hwnd);
    return AfxDlgProc(hwnd, message, wparam, 0);
  }
  return AfxDlgProc(hwnd, message, wparam, lparam);
}

BOOL CPropertyPage::OnSetActive() {
  // The first activation only clears the flag; later ones reload the controls from the members
  // through UpdateData(FALSE).
  if (m_bFirstSetActive) {
    m_bFirstSetActive = false;
  } else {
    UpdateData(FALSE);
  }
  return TRUE;
}
// UpdateData(TRUE) reads the controls into the members. When it fails, OnNotify turns the FALSE
// into a result that keeps this page active.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply() {
  // OnOK returns nothing, so a page refuses an apply by answering FALSE from OnApply.
  OnOK();
  return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
LRESULT CPropertyPage::OnWizardBack() { return 0; }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}

void CPropertyPage::SetModified(BOOL changed) {
  // Without a window there is no sheet to tell, so the call has no effect.
  if (m_hWnd == nullptr) return;
  ::SendMessageW(::GetParent(m_hWnd), changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

void CPropertyPage::CancelToClose() {
  if (m_hWnd != nullptr) ::SendMessageW(::GetParent(m_hWnd), PSM_CANCELTOCLOSE, 0, 0);
}

BOOL CPropertyPage::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (CWnd::OnNotify(wparam, lparam, result)) return TRUE;
  auto* header = reinterpret_cast<const NMHDR*>(lparam);
  // Only the sheet's own notifications are handled below; those from controls on the page are left
  // to the caller.
  if (header == nullptr || header->hwndFrom != ::GetParent(m_hWnd)) return FALSE;
  // Each handler may delete the page: only `result` is written afterwards.
  switch (header->code) {
    // The handlers answer TRUE for "go on" while the sheet expects 0 for that, so most results are
    // turned round; here -1 refuses the activation.
    case PSN_SETACTIVE:
      *result = OnSetActive() ? 0 : -1;
      return TRUE;
    // TRUE in the result holds the page, so a page that agrees to lose activation gives FALSE.
    case PSN_KILLACTIVE:
      *result = OnKillActive() ? FALSE : TRUE;
      return TRUE;
    case PSN_APPLY:
      *result = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
      return TRUE;
    case PSN_RESET:
      OnReset();
      *result = 0;
      return TRUE;
    // Inverted as well: TRUE in the result prevents the cancel.
    case PSN_QUERYCANCEL:
      *result = OnQueryCancel() ? FALSE : TRUE;
      return TRUE;
    // Wizard moves pass through unchanged: 0 lets the sheet move and -1 keeps it on the page.
    case PSN_WIZBACK:
      *result = OnWizardBack();
      return TRUE;
    case PSN_WIZNEXT:
      *result = OnWizardNext();
      return TRUE;
    // Inverted again: a nonzero result keeps the wizard open.
    case PSN_WIZFINISH:
      *result = OnWizardFinish() ? FALSE : TRUE;
      return TRUE;
    case PSN_HELP:
      // The sheet's Help button: the sheet's help command.
      ::SendMessageW(header->hwndFrom, WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
      *result = 0;
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- sheets ----

BEGIN_MESSAGE_MAP(CPropertySheet, CWnd)
  ON_COMMAND(ID_HELP, OnHelp)
END_MESSAGE_MAP()

void CPropertySheet::OnHelp() {
  CPropertyPage* page = GetActivePage();
  // With no active page the help context is the bare base; otherwise the page's help id is added
  // to it.
  WinHelp(HID_BASE_RESOURCE + (page != nullptr ? page->m_nIDHelp : 0), HELP_CONTEXT);
}

namespace {

CPropertySheet* g_starting = nullptr;  // the sheet whose window PropertySheetW is making (GUI thread)

int SheetCallback(HWND hwnd, UINT message, LPARAM) {
  // The callback is given no object pointer, so g_starting tells which sheet the new window
  // belongs to. Subclassing here lets the object receive messages while PropertySheetW is still
  // running.
  if (message == PSCB_INITIALIZED && g_starting != nullptr) g_starting->SubclassWindow(hwnd);
  return 0;
}

}  // namespace

CPropertySheet::CPropertySheet(const char16_t* caption, CWnd* parent, UINT select_page)
    : m_psh{}, m_pParentWnd(parent), title_(caption != nullptr ? caption : u"") {
  m_psh.dwSize = sizeof(m_psh);
  m_psh.nStartPage = select_page;
}

CPropertySheet::CPropertySheet(const char* caption, CWnd* parent, UINT select_page)
    : CPropertySheet(static_cast<const char16_t*>(nullptr), parent, select_page) {
  // The delegated constructor got a null caption and left the title empty. The cast there picks
  // the wide overload, as a bare nullptr would fit both pointer types.
  if (caption != nullptr) title_ = zhk::FromAnsi(caption);
}

CPropertySheet::CPropertySheet(UINT caption_id, CWnd* parent, UINT select_page)
    : CPropertySheet(static_cast<const char16_t*>(nullptr), parent, select_page) {
  zhk::ui::mfc::LoadResourceString(caption_id, &title_);
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  if (page == nullptr) return;
  pages_.push_back(page);
  if (m_hWnd != nullptr) {
    HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page->m_psp);
    // The sheet takes over the handle only when it accepts the page; a refused handle has to be
    // destroyed here.
    if (handle != nullptr && !SendMessage(PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(handle))) {
      DestroyPropertySheetPage(handle);
    }
  }
}

int CPropertySheet::GetPageIndex(CPropertyPage* page) const {
  // -1 for a page that is not listed; RemovePage refuses that index, so removing an unknown page
  // does nothing.
  auto at = std::find(pages_.begin(), pages_.end(), page);
  return at == pages_.end() ? -1 : int(at - pages_.begin());
}

void CPropertySheet::RemovePage(CPropertyPage* page) { RemovePage(GetPageIndex(page)); }

void CPropertySheet::RemovePage(int index) {
  if (index < 0 || index >= int(pages_.size())) return;
  pages_.erase(pages_.begin() + index);
  if (m_hWnd != nullptr) SendMessage(PSM_REMOVEPAGE, WPARAM(index), 0);
}

void CPropertySheet::SetTitle(const char16_t* text, UINT style) {
  title_ = text != nullptr ? text : u"";
  // Only the PSH_PROPTITLE bit is taken from `style`; the other header flags stay as they were.
  // DoModal later uses title_ and these flags.
  m_psh.dwFlags = (m_psh.dwFlags & ~PSH_PROPTITLE) | (style & PSH_PROPTITLE);
  if (m_hWnd != nullptr) SendMessage(PSM_SETTITLEW, WPARAM(style), reinterpret_cast<LPARAM>(title_.c_str()));
}

void CPropertySheet::SetTitle(const char* text, UINT style) {
  std::u16string wide = text != nullptr ? zhk::FromAnsi(text) : std::u16string();
  SetTitle(wide.c_str(), style);
}

INT_PTR CPropertySheet::DoModal() {
  std::vector<PROPSHEETPAGEW> records;
  for (CPropertyPage* page : pages_) {
    // A copy, so the help flag added below does not stay in the page's own record.
    records.push_back(page->m_psp);
    // A sheet with help offers it on every page.
    if ((m_psh.dwFlags & PSH_HASHELP) != 0) records.back().dwFlags |= PSP_HASHELP;
  }
  // Working on a copy leaves m_psh as the caller set it. The header points into `records` and
  // title_, so both must stay unchanged until PropertySheetW returns.
  PROPSHEETHEADERW header = m_psh;
  header.dwSize = sizeof(header);
  header.dwFlags |= PSH_PROPSHEETPAGE | PSH_USECALLBACK;
  // The parent is the one given to the constructor, else the application's main window, else none.
  header.hwndParent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd
                      : AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd != nullptr ? AfxGetApp()->m_pMainWnd->m_hWnd
                                                                                      : nullptr;
  header.hInstance = AfxGetResourceHandle();
  header.pszCaption = title_.c_str();
  header.nPages = UINT(records.size());
  header.ppsp = records.data();
  header.pfnCallback = SheetCallback;
  // The previous value is put back afterwards, so a sheet run from inside another one does not
  // lose the outer sheet's entry.
  CPropertySheet* outer = g_starting;
  g_starting = this;
  INT_PTR result = PropertySheetW(&header);
  g_starting = outer;
  // The modal loop has ended, so the object lets go of a handle it still holds.
  if (m_hWnd != nullptr) Detach();
  // Negative means failure and 0 a cancel: -1 gives -1, 0 gives IDCANCEL and 1 gives IDOK.
  return result < 0 ? -1 : result > 0 ? IDOK : IDCANCEL;
}

BOOL CPropertySheet::SetActivePage(int index) {
  return m_hWnd != nullptr && SendMessage(PSM_SETCURSEL, WPARAM(index), 0) != 0;
}
BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

CPropertyPage* CPropertySheet::GetActivePage() const {
  if (m_hWnd == nullptr) return nullptr;
  HWND current = reinterpret_cast<HWND>(SendMessage(PSM_GETCURRENTPAGEHWND));
  for (CPropertyPage* page : pages_) {
    // Pages that have not been shown may have no window; without the null check they would match a
    // null answer from the sheet.
    if (page->m_hWnd != nullptr && page->m_hWnd == current) return page;
  }
  return nullptr;
}

int CPropertySheet::GetActiveIndex() const {
  CPropertyPage* page = GetActivePage();
  // When no active page is found, as before the window exists, the start page's index is answered.
  return page != nullptr ? GetPageIndex(page) : int(m_psh.nStartPage);
}

void CPropertySheet::SetWizardButtons(DWORD flags) { SendMessage(PSM_SETWIZBUTTONS, 0, LPARAM(flags)); }
void CPropertySheet::SetFinishText(const char16_t* text) { SendMessage(PSM_SETFINISHTEXTW, 0, reinterpret_cast<LPARAM>(text)); }
void CPropertySheet::SetFinishText(const char* text) {
  // Null becomes empty text. `wide` only has to last for the call, as SendMessage returns after
  // the message is handled.
  std::u16string wide = text != nullptr ? zhk::FromAnsi(text) : std::u16string();
  SetFinishText(wide.c_str());
}
void CPropertySheet::PressButton(int button) { SendMessage(PSM_PRESSBUTTON, WPARAM(button), 0); }
void CPropertySheet::EndDialog(int result) {
  if (m_hWnd != nullptr) ::EndDialog(m_hWnd, result);
}
