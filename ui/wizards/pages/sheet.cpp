// The wizards' sheet and picture page base.
#include "wizards/pages/sheet.h"

#include "ui/help/htmlhelp.h"
#include "ui/sheets/prsht.h"
#include "win32/module.h"
#include "wizards/zhkwiz.h"

// Runs the wizards' window-level services: help display, the locked connection to the scheduler,
// and painting of a page's picture with its palette. Both classes receive window messages through
// their maps, so a new handler needs a map entry as well as a declaration. A page finds its sheet
// through WizardSheetOf. Picture pages choose a control and load a bitmap first; paint and palette
// messages then use that shared state.
BEGIN_MESSAGE_MAP(CWizPropertySheet, CPropertySheet)
ON_WM_HELPINFO()
END_MESSAGE_MAP()

void CWizPropertySheet::WinHelp(DWORD_PTR data, UINT) {
  if (GetActivePage() == nullptr) return;
  CString file = ZhkWizApp()->GetProgramDir() + "\\ZhkWiz.chm";
  HMODULE library = LoadLibraryW(u"HHCTRL.OCX");
  if (library == nullptr) return;
  auto html_help = reinterpret_cast<HTMLHELPA>(GetProcAddress(library, "HtmlHelpA"));
  CWnd* parent = m_pParentWnd;
  if (html_help != nullptr) html_help(parent != nullptr ? parent->m_hWnd : nullptr, file, HH_HELP_CONTEXT, data);
  FreeLibrary(library);
}

BOOL CWizPropertySheet::OnHelpInfo(HELPINFO*) {
  // F1 on a page or a control: the Help command, which asks for the active page's context.
  SendMessage(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
  return TRUE;
}

BOOL CWizPropertySheet::ConnectEngine() {
  HWND cancel = ::GetDlgItem(m_hWnd, IDCANCEL);
  SendMessage(PSM_SETWIZBUTTONS, 0, 0);
  ::EnableWindow(cancel, FALSE);
  BOOL connected = ZhkWizApp()->ConnectBatchEngine();
  // This runs on both outcomes, so a failed connection leaves Next available for another try on
  // the same page.
  SendMessage(PSM_SETWIZBUTTONS, 0, connected ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_NEXT);
  ::EnableWindow(cancel, TRUE);
  return connected ? 1 : 0;
}

CWizPropertySheet* WizardSheetOf(const CPropertyPage* page) {
  // The result is also null when the parent is another kind of window, so callers must test it.
  return page->m_hWnd == nullptr ? nullptr : dynamic_cast<CWizPropertySheet*>(page->GetParent());
}

// ---- the picture page base ----

BEGIN_MESSAGE_MAP(CQlWizardBase, CPropertyPage)
ON_WM_PAINT()
ON_WM_QUERYNEWPALETTE()
ON_WM_PALETTECHANGED()
ON_WM_SETFOCUS()
END_MESSAGE_MAP()

int CQlWizardBase::LoadDIB(UINT id) { return m_picture.Load(AfxGetResourceHandle(), id) ? 1 : 0; }

int CQlWizardBase::LoadDIB(const char* name) {
  // A resource name "#N" is the number N; the program's bitmaps have numbers only.
  if (name == nullptr || name[0] != '#') return 0;
  char* end = nullptr;
  unsigned long id = strtoul(name + 1, &end, 10);
  // "#152" loads 152; "#" has no digits, "#12x" leaves a tail and "#70000" exceeds 16 bits, so
  // these give 0.
  if (end == name + 1 || *end != 0 || id > 0xFFFF) return 0;
  return LoadDIB(UINT(id));
}

UINT CQlWizardBase::SetBitmapControl(UINT id) {
  UINT previous = m_nBitmapCtrlId;
  m_nBitmapCtrlId = id;
  return previous;
}

void CQlWizardBase::OnPaint() {
  // The paint DC is made even when no picture is set: it validates the update region, without
  // which WM_PAINT would keep coming.
  CPaintDC dc(this);
  if (m_nBitmapCtrlId == 0) return;
  m_picture.Paint(::GetDlgItem(m_hWnd, int(m_nBitmapCtrlId)));
}

UINT CQlWizardBase::RealizeOwnPalette(BOOL foreground) { return m_picture.Realize(m_hWnd, !foreground); }

BOOL CQlWizardBase::OnQueryNewPalette() { return BOOL(RealizeOwnPalette(TRUE)); }

void CQlWizardBase::OnPaletteChanged(CWnd* changer) {
  // Realizing a palette can itself send this message, so the page's own change is skipped to avoid
  // answering itself in a loop.
  if (changer == nullptr || changer->m_hWnd != m_hWnd) RealizeOwnPalette(FALSE);
}

void CQlWizardBase::OnSetFocus(CWnd* old) {
  CPropertyPage::OnSetFocus(old);
  RealizeOwnPalette(TRUE);
}
