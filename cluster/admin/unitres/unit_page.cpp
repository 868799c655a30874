/*
 * Shows a storage unit's two properties in disabled edits, and in the wizard a note that lets
 * nobody past it. One page class serves both dialog templates and tells them apart by whether the
 * number edit exists. The property table ties each property name to a current and a previous
 * value, and DoDataExchange moves the current ones to and from the controls. The exported table at
 * the end hands the page factories, the help names and the template registration to the framework.
 */
#include "unitres/unit_page.h"

#include "framework/page_help.h"
#include "ui/controls/controls.h"
#include "ui/resources/resources.h"

namespace {

constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1045, 1047}};

// The module's help: defined at its first page's initialisation, with the desktop as the caller, and
// unloaded with the module.
zhk::common::HelpModule& Help() {
  // Built on the first call and shared by the module's pages, so what one page loads the next
  // finds loaded.
  static zhk::common::HelpModule help(zhk::common::HelpSettings{"snapin.chm", "MWSHelp_UNITRESADM", "Marrowind",
                                                                "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt",
                                                                "start.htm", kPopupIds});
  return help;
}

}  // namespace

BEGIN_MESSAGE_MAP(CPoolMemParamsPage, CBasePropertyPage)
  ON_EN_CHANGE(IDC_SU_NUMBER, OnFieldChange)
  ON_EN_CHANGE(IDC_SU_ID, OnFieldChange)
  ON_WM_HELPINFO()
END_MESSAGE_MAP()

CPoolMemParamsPage::CPoolMemParamsPage()
    : table_{{u"DiskNumber", CLUSPROP_FORMAT_DWORD, &number_, &prev_number_},
             {u"Identifier", CLUSPROP_FORMAT_SZ, &identifier_, &prev_identifier_}} {}

// Static, so that its address can stand in kPages; each call makes a new page with values of its
// own.
CBasePropertyPage* CPoolMemParamsPage::Make() { return new CPoolMemParamsPage(); }

void CPoolMemParamsPage::DoDataExchange(CDataExchange* dx) {
  // Only the sheet's template has this edit, so its absence means the wizard. The test comes
  // before any exchange, which would otherwise look for controls that are not there.
  if (::GetDlgItem(m_hWnd, IDC_SU_NUMBER) == nullptr) {
    // The wizard's page holds the note alone: there is nothing to save, and nothing may be made.
    if (dx->m_bSaveAndValidate) dx->Fail();
    CBasePropertyPage::DoDataExchange(dx);
    return;
  }
  // DDX_Text works on a CStringW, so the identifier is copied into one before the controls are
  // filled and copied back after they are read.
  if (!dx->m_bSaveAndValidate) identifier_field_ = identifier_.text.c_str();
  // The range is a whole DWORD: 4000000000, above the signed limit of 2147483647, is accepted and
  // shown unsigned. Going Back skips the number, so its range check cannot hold the user there.
  if (!BBackPressed()) ExchangeNumber(dx, IDC_SU_NUMBER, number_.number, 0, 4294967295u, FALSE);
  DDX_Text(dx, IDC_SU_ID, identifier_field_);
  if (dx->m_bSaveAndValidate) identifier_.text = identifier_field_.GetString();
  CBasePropertyPage::DoDataExchange(dx);
}

BOOL CPoolMemParamsPage::OnInitDialog() {
  CBasePropertyPage::OnInitDialog();
  if (!Help().Loaded()) Help().InitWindow(nullptr);  // no window of its own: the desktop
  return TRUE;
}

BOOL CPoolMemParamsPage::OnSetActive() {
  // Next is enabled although the page never lets it through: the refusal comes from the save pass
  // of DoDataExchange.
  if (Peo() && Peo()->BWizard()) EnableNext(TRUE);
  return CBasePropertyPage::OnSetActive();
}

void CPoolMemParamsPage::OnFieldChange() { SetModified(TRUE); }

BOOL CPoolMemParamsPage::OnHelpInfo(HELPINFO* info) {
  // A label and its edit share a topic, so help on either gives the same popup. Controls not
  // listed, such as the page title, go to the base class.
  static constexpr ControlHelpTopic kTopics[] = {
      {IDC_SU_NUMBER_LABEL, 1045}, {IDC_SU_NUMBER, 1045}, {IDC_SU_ID_LABEL, 1046}, {IDC_SU_ID, 1046}};
  return ShowControlHelp(Help(), info, kTopics) ? TRUE : CBasePropertyPage::OnHelpInfo(info);
}

// ---- the module's table ----

namespace {

void RegisterResources(HINSTANCE module) {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
  // WS_DISABLED is what makes the edits read-only: they take no focus or typing and draw in the
  // grey text colour.
  constexpr DWORD kReadOnly = kChild | WS_DISABLED | WS_BORDER | ES_AUTOHSCROLL;
  zhk::ui::RegisterDialogTemplate(
      module, ExtensionPageTemplate(IDD_CLUADMEX_PAGE, u"Parameters", 252, 218,
                                    {
                                        {IDC_SU_NUMBER_LABEL, u"Static", u"&Disk Number:", kChild, 7, 40, 60, 8},
                                        {IDC_SU_NUMBER, u"Edit", u"", kReadOnly, 70, 38, 60, 14},
                                        {IDC_SU_ID_LABEL, u"Static", u"&Identifier:", kChild, 7, 60, 60, 8},
                                        {IDC_SU_ID, u"Edit", u"", kReadOnly, 70, 58, 175, 14},
                                    }));
  // This template must stay without IDC_SU_NUMBER, since DoDataExchange would otherwise treat it
  // as the sheet's page.
  zhk::ui::RegisterDialogTemplate(
      module, ExtensionPageTemplate(IDD_CLUADMEX_WIZARD_PAGE, u"Storage Unit Parameters", 293, 172,
                                    {
                                        {IDC_SU_NOTE, u"Static",
                                         u"Storage Units cannot be created by hand, they must be created using the "
                                         u"management interface.",
                                         kChild, 7, 40, 279, 24},
                                    }));
}

// The null entry ends the list.
const PageFactory kPages[] = {&CPoolMemParamsPage::Make, nullptr};
const PageFactory* const kPageLists[] = {kPages};

}  // namespace

// The explicit \0 and the literal's own terminator together close the list of type names. The same
// page lists are given twice, so sheet and wizard use one factory.
const CluAdmExTable kUnitResAdmTable = {
    u"ZHK Storage Unit\0",
    kPageLists,
    kPageLists,
    CLSID_UnitResAdm,
    u"CLUADMEX.UnitResAdm",
    u"Cluster Administrator Pool Member Extension (UnitResAdm) 1.0",
    u"Apartment",
    u"snapin.chm",
    u"::/snapin.txt",
    &RegisterResources,
};
