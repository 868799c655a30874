// The wizard page base, the wizards' shared state and the launch sequence.
#include "snapshot/wizard.h"

#include <algorithm>
#include <cstring>

#include "snapshot/prop_page_mgr.h"
#include "ui/resources/resources.h"
#include "ui/win/app.h"

namespace zhk::snapshot {

namespace {

// Carries a wizard from a set of page objects to a property sheet and back to their removal.
// LaunchWizardPages makes the last page the master, and the others register in its list, which is
// how the master's OnDestroy can take them all out of the page manager. Each page opens its own
// connection to the named computer when its controls are first loaded. The pages' common answers
// live in a reference-counted state object that owns copies of its strings.
WCHAR* Copy(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  auto* copy = new WCHAR[n + 1];
  std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

// The copy is made before the old text is freed, so text may point into the field's own string.
// Null clears the field.
void Replace(WCHAR** field, const WCHAR* text) {
  WCHAR* copy = Copy(text);
  delete[] *field;
  *field = copy;
}

}  // namespace

// ---- the page base ----

BEGIN_MESSAGE_MAP(CQlWizardBase, CPropertyPage)
ON_WM_DESTROY()
ON_WM_PAINT()
ON_WM_QUERYNEWPALETTE()
ON_WM_PALETTECHANGED()
ON_WM_SETFOCUS()
END_MESSAGE_MAP()

CQlWizardBase::CQlWizardBase(UINT template_id, UINT caption_id) : CPropertyPage(template_id, caption_id) {
  ThePropPageMgr().Add(this);
}

CQlWizardBase::~CQlWizardBase() {
  delete m_pTitleFont;
  delete[] m_pszNodeName;
  delete m_pConnection;
}

void CQlWizardBase::CreateTitleFont() {
  if (m_pTitleFont != nullptr) return;
  LOGFONTW lf{};
  lf.lfHeight = 140;  // tenths of a point
  lf.lfWeight = FW_BOLD;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::memcpy(lf.lfFaceName, u"Verdana", sizeof(u"Verdana"));
  m_pTitleFont = new CFont;
  m_pTitleFont->CreatePointFontIndirect(&lf);
}

void CQlWizardBase::SetMasterPage(CQlWizardBase* master) {
  m_pMaster = master;
  // The master is also called with itself, so its list contains it too; OnDestroy allows for that.
  if (master != nullptr) master->m_PageList.push_back(this);
}

void CQlWizardBase::SetNodeName(const WCHAR* name) {
  // Null is ignored and the earlier name kept, unlike Replace on its own, which would clear it.
  if (name != nullptr) Replace(&m_pszNodeName, name);
}

UINT CQlWizardBase::SetPictureControl(UINT id) {
  UINT previous = m_nPictureCtrl;
  m_nPictureCtrl = id;
  return previous;
}

int CQlWizardBase::LoadWatermark(UINT id) { return m_picture.Load(AfxGetResourceHandle(), id) ? 1 : 0; }

void CQlWizardBase::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // Connects only while loading the controls, with a name set and neither interface held. Once
  // connected, later loadings stop here and keep the connection.
  if (dx->m_bSaveAndValidate || m_pIDurivivozu != nullptr || m_pIQuilletMgr != nullptr || m_pszNodeName == nullptr) {
    return;
  }
  // The first loading (or the first after a failed connection): a new connection, the earlier one freed.
  delete m_pConnection;
  m_pConnection = new CNodePtrHolder(m_pszNodeName);
  if (m_pConnection->IsConnected()) {
    m_pIDurivivozu = m_pConnection->m_pDurivivozu;
    m_pIQuilletMgr = m_pConnection->m_pQuilletMgr;
    m_ulConnectStatus = 0;
  } else {
    m_ulConnectStatus = m_pConnection->ConnectStatus();
  }
}

BOOL CQlWizardBase::OnInitDialog() {
  // FALSE tells the dialog manager not to set the default focus itself.
  CPropertyPage::OnInitDialog();
  return FALSE;
}

BOOL CQlWizardBase::OnQueryCancel() {
  if (m_pMaster != nullptr && m_pMaster != this) {
    // Cancel on an inner page shows the completion page, which tells that the wizard was cancelled.
    OnCancel();
    m_pMaster->SetCancelled(TRUE);
    ::SendMessageW(::GetParent(m_hWnd), PSM_SETCURSEL, WPARAM(m_pMaster->GetPageIndex()), 0);
    // FALSE refuses the cancel, so the sheet stays open on the completion page. The master itself,
    // or a page without one, takes the base class's way.
    return FALSE;
  }
  return CPropertyPage::OnQueryCancel();
}

void CQlWizardBase::OnDestroy() {
  CPropertyPage::OnDestroy();
  // The master's list holds every page of the wizard; a page already taken out is passed over.
  std::list<CQlWizardBase*> pages;
  // The list is emptied into a local before any page is removed, so the loop does not depend on
  // the member while pages go. This page is removed last, and nothing uses it afterwards.
  pages.swap(m_PageList);
  for (CQlWizardBase* page : pages) {
    if (page != this) ThePropPageMgr().Remove(page);
  }
  ThePropPageMgr().Remove(this);
}

void CQlWizardBase::OnPaint() {
  // Constructed even when there is no picture, because it validates the window; otherwise WM_PAINT
  // would keep coming.
  CPaintDC dc(this);
  if (m_nPictureCtrl == 0) return;
  m_picture.Paint(::GetDlgItem(m_hWnd, int(m_nPictureCtrl)));
}

UINT CQlWizardBase::RealizeWatermarkPalette(BOOL background) { return m_picture.Realize(m_hWnd, background); }

BOOL CQlWizardBase::OnQueryNewPalette() { return BOOL(RealizeWatermarkPalette(FALSE)); }

void CQlWizardBase::OnPaletteChanged(CWnd* changer) {
  // A change made by this very window is ignored, since answering it by realizing the palette
  // again could go on without end.
  if (changer == nullptr || changer->m_hWnd != m_hWnd) RealizeWatermarkPalette(TRUE);
}

void CQlWizardBase::OnSetFocus(CWnd* old) {
  CPropertyPage::OnSetFocus(old);
  RealizeWatermarkPalette(FALSE);
}

// ---- the shared state ----

CWizardData::CWizardData(CQlNode* node, CComponentData* console, int node_type, const WCHAR* pool_name,
                         LONG_PTR scope_item)
    : m_pNode(node), m_pConsole(console), m_hScopeItem(node_type == kNodeRoot ? 0 : scope_item) {
  if (node_type == kNodeVirtualDisk || node_type == kNodeSnapshot) m_pszPoolName = Copy(pool_name);
}

CWizardData::~CWizardData() { delete[] m_pszPoolName; }

ULONG CWizardData::AddRef() { return ++m_cRef; }

ULONG CWizardData::Release() {
  ULONG left = --m_cRef;
  if (left == 0) delete this;
  return left;
}

CQlWizardData::CQlWizardData(CQlNode* node, CComponentData* console, int node_type, const WCHAR* pool_name,
                             LONG_PTR scope_item, const WCHAR* node_name, const WCHAR* node_drive)
    : CWizardData(node, console, node_type, pool_name, scope_item) {
  if (node_type == kNodeVirtualDisk || node_type == kNodeSnapshot) {
    m_pszObjectName = Copy(node_name);
    if (node_drive != nullptr && node_drive[0] != 0) m_pszDriveString = Copy(node_drive);
  }
}

CQlWizardData::~CQlWizardData() {
  delete[] m_pszObjectName;
  delete[] m_pszDriveString;
}

void CQlWizardData::SetObjectName(const WCHAR* name) { Replace(&m_pszObjectName, name); }

void CQlWizardData::SetCapacity(std::uint64_t megabytes) {
  // Zero is ignored, so the capacity set before stays.
  if (megabytes != 0) m_ullCapacity = megabytes;
}

void CQlWizardData::SetDriveString(const WCHAR* drive) { Replace(&m_pszDriveString, drive); }

// ---- the launch sequence ----

HRESULT LaunchWizardPages(IPropertySheetCallback* callback, CWizardData* state, const std::vector<CQlWizardBase*>& pages,
                          const WCHAR* computer) {
  // On failure this function disposes of everything it was given: the pages, with null entries
  // skipped, and one reference on the state. On success it releases neither.
  auto destroy_all = [&] {
    for (CQlWizardBase* page : pages) {
      if (page != nullptr) ThePropPageMgr().Remove(page);
    }
    if (state != nullptr) state->Release();
  };
  // A null entry is taken as a page that could not be allocated. The test comes before the loops
  // below, which use each page without checking.
  if (pages.empty() || std::find(pages.begin(), pages.end(), nullptr) != pages.end()) {
    destroy_all();
    return E_OUTOFMEMORY;
  }
  CQlWizardBase* master = pages.back();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i]->SetPageIndex(int(i));
    pages[i]->SetMasterPage(master);
    pages[i]->SetNodeName(computer);
  }
  std::vector<HPROPSHEETPAGE> added;
  for (CQlWizardBase* page : pages) {
    page->m_psp.lParam = reinterpret_cast<LPARAM>(page);
    // MMC's callback has to adapt the page structure before the page is created from it. A page it
    // refuses is left out of the sheet.
    if (FAILED(MMCPropPageCallback(&page->m_psp))) continue;
    HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page->m_psp);
    if (handle == nullptr) {
      // The pages already in the sheet come out of it first, so that it holds none of the pages freed.
      for (HPROPSHEETPAGE h : added) callback->RemovePage(h);
      destroy_all();
      return E_UNEXPECTED;
    }
    callback->AddPage(handle);
    added.push_back(handle);
  }
  return S_OK;
}

}  // namespace zhk::snapshot
