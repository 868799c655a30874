/*
 * Edits the two names of a connected-disk resource and publishes the table through which the
 * module offers its page. The constructor's table ties each property name to a current and a
 * previous value. DoDataExchange carries the current values through the CStringW fields to the two
 * edits and back on save, and BuildPropList then offers them beside the previous ones. In the
 * wizard, OnSetActive and OnNameChange keep Next in step with the edits. One help module is shared
 * by the file: OnInitDialog sets it up and OnDestroy unloads it.
 */
#include "keloclu/disk_page.h"

#include "framework/page_help.h"
#include "ui/controls/controls.h"
#include "ui/resources/resources.h"

namespace {

constexpr std::pair<DWORD, DWORD> kPopupTopics[] = {{1, 4}};

// A function-local static is built on the first call, and later calls return the same object.
zhk::common::HelpModule& Help() {
  static zhk::common::HelpModule help(zhk::common::HelpSettings{
      "keloclures.chm", "ZHKHelp_KELOCLIRES", "Harrowmere Help", "::\\keloclures.hhc", "::\\keloclures.hhk",
      "::/keloclusres.txt", "start.htm", kPopupTopics});
  return help;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKELODiskParamsPage, CBasePropertyPage)
  ON_EN_CHANGE(IDC_CD_SERVER, OnNameChange)
  ON_EN_CHANGE(IDC_CD_DISK, OnNameChange)
  ON_WM_HELPINFO()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CKELODiskParamsPage::CKELODiskParamsPage()
    : table_{{u"Server name", CLUSPROP_FORMAT_SZ, &server_, &prev_server_},
             {u"Network disk name", CLUSPROP_FORMAT_SZ, &disk_, &prev_disk_},
             {u"Comment", CLUSPROP_FORMAT_SZ, &comment_, &prev_comment_}} {}

CBasePropertyPage* CKELODiskParamsPage::Make() { return new CKELODiskParamsPage(); }

DWORD CKELODiskParamsPage::BuildPropList(CClusPropList& list) {
  // Passing the previous value lets an unchanged name drop out: with SRV changed to SRV2 and DISK1
  // untouched, the list holds "Server name" alone.
  DWORD e = list.AddProp(u"Server name", server_.text, prev_server_.text);
  // Tried only after the first call returned 0, so the first error is the one returned.
  if (e == 0) e = list.AddProp(u"Network disk name", disk_.text, prev_disk_.text);
  return e;
}

void CKELODiskParamsPage::DoDataExchange(CDataExchange* dx) {
  // On loading, the fields must be filled before DDX_Text copies them into the edits.
  if (!dx->m_bSaveAndValidate) {
    server_field_ = server_.text.c_str();
    disk_field_ = disk_.text.c_str();
  }
  DDX_Text(dx, IDC_CD_SERVER, server_field_);
  DDX_Text(dx, IDC_CD_DISK, disk_field_);
  // Going Back in the wizard skips the required-text checks, so a half-filled page can be left;
  // its text is still stored below.
  if (dx->m_bSaveAndValidate && !BBackPressed()) {
    CheckRequiredText(dx, IDC_CD_SERVER, IDC_CD_SERVER_LABEL, server_field_);
    CheckRequiredText(dx, IDC_CD_DISK, IDC_CD_DISK_LABEL, disk_field_);
  }
  if (dx->m_bSaveAndValidate) {
    server_.text = server_field_.GetString();
    disk_.text = disk_field_.GetString();
  }
  CBasePropertyPage::DoDataExchange(dx);
}

BOOL CKELODiskParamsPage::OnInitDialog() {
  BOOL focus = CBasePropertyPage::OnInitDialog();
  if (!Help().Loaded()) Help().InitWindow(m_hWnd);
  return focus;
}

// Asks the edits themselves, because the fields change only at a data exchange. The length test
// counts blanks as text, and without a window the answer is false.
bool CKELODiskParamsPage::BothNames() const {
  return m_hWnd && ::GetWindowTextLengthW(::GetDlgItem(m_hWnd, IDC_CD_SERVER)) > 0 &&
         ::GetWindowTextLengthW(::GetDlgItem(m_hWnd, IDC_CD_DISK)) > 0;
}

BOOL CKELODiskParamsPage::OnSetActive() {
  if (Peo() && Peo()->BWizard()) EnableNext(BothNames());
  return CBasePropertyPage::OnSetActive();
}

void CKELODiskParamsPage::OnNameChange() {
  SetModified(TRUE);
  if (Peo() && Peo()->BWizard()) EnableNext(BothNames());
}

BOOL CKELODiskParamsPage::OnHelpInfo(HELPINFO* info) {
  // A label and its edit share a topic; when ShowControlHelp returns false, the base class gets
  // the request.
  static constexpr ControlHelpTopic kTopics[] = {{IDC_PP_ICON, 4},         {IDC_PP_TITLE, 4}, {IDC_CD_SERVER_LABEL, 1},
                                                 {IDC_CD_SERVER, 1},       {IDC_CD_DISK_LABEL, 2},
                                                 {IDC_CD_DISK, 2}};
  return ShowControlHelp(Help(), info, kTopics) ? TRUE : CBasePropertyPage::OnHelpInfo(info);
}

void CKELODiskParamsPage::OnDestroy() {
  Help().Unload();
  CBasePropertyPage::OnDestroy();
}

// ---- the module's table ----

namespace {

// Both dialogs hold the same four controls, so one DoDataExchange serves them; only id, caption
// and size differ.
DialogTemplate PageTemplate(int id, const char16_t* caption, short cx, short cy) {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
  constexpr DWORD kEdit = kChild | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  return ExtensionPageTemplate(id, caption, cx, cy,
                               {
                                   {IDC_CD_SERVER_LABEL, u"Static", u"&Server name:", kChild, 7, 40, 80, 8},
                                   {IDC_CD_SERVER, u"Edit", u"", kEdit, 90, 38, 150, 14},
                                   {IDC_CD_DISK_LABEL, u"Static", u"&Network disk name:", kChild, 7, 60, 80, 8},
                                   {IDC_CD_DISK, u"Edit", u"", kEdit, 90, 58, 150, 14},
                               });
}

void RegisterResources(HINSTANCE module) {
  zhk::ui::RegisterDialogTemplate(module, PageTemplate(IDD_CLUADMEX_PAGE, u"Parameters", 252, 218));
  zhk::ui::RegisterDialogTemplate(module,
                                  PageTemplate(IDD_CLUADMEX_WIZARD_PAGE, u"ZHK Connected Disk Parameters", 293, 172));
}

// The null entry ends the list.
const PageFactory kPages[] = {&CKELODiskParamsPage::Make, nullptr};
const PageFactory* const kPageLists[] = {kPages};

}  // namespace

// The written \0 and the literal's own terminator end the type name with two nulls.
const CluAdmExTable kKeloCCluAdmExTable = {
    u"ZHK Connected Disk\0",
    kPageLists,
    kPageLists,
    CLSID_KeloCCluAdmEx,
    u"CLUADMEX.KeloDiskEx",
    u"Cluster Administrator KeloDisk Extension (KeloDiskEx) 1.0",
    u"both",
    u"keloclures.chm",
    u"::/keloclusres.txt",
    &RegisterResources,
};
