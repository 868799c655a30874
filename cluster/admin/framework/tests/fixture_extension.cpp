/*
 * Builds the test page, its dialog templates and the table that hands both to the framework. The
 * page's property table points at its own value members; DoDataExchange carries the text, path and
 * two numbers between those members and the controls, while Blob and Names have no control.
 */
#include "fixture_extension.h"

#include "ui/controls/controls.h"
#include "ui/resources/resources.h"

int CFixturePage::live = 0;

// The entries hold addresses of this object's members, so a copied page's table would still point
// into the original.
CFixturePage::CFixturePage()
    : table_{{u"Text", CLUSPROP_FORMAT_SZ, &text, &prev_text},
             {u"Count", CLUSPROP_FORMAT_DWORD, &count, &prev_count},
             {u"Blob", CLUSPROP_FORMAT_BINARY, &blob, &prev_blob},
             {u"Path", CLUSPROP_FORMAT_EXPAND_SZ, &path, &prev_path},
             {u"Names", CLUSPROP_FORMAT_MULTI_SZ, &names, &prev_names},
             {u"Level", CLUSPROP_FORMAT_DWORD, &level, &prev_level}} {
  ++live;
  // Both values start equal and inside the 1 to 1000 that DoDataExchange gives for the field; zero
  // would fall outside.
  count.number = prev_count.number = 1;
}

CFixturePage::~CFixturePage() { --live; }

CBasePropertyPage* CFixturePage::Make() { return new CFixturePage(); }

// Records the name alone; returning 0 lets the reading go on to the next property.
DWORD CFixturePage::ParseUnknownProperty(const char16_t* name, DWORD, const BYTE*, DWORD) {
  unknown.push_back(name);
  return 0;
}

void CFixturePage::DoDataExchange(CDataExchange* dx) {
  if (!dx->m_bSaveAndValidate) {
    text_field_ = text.text.c_str();
    path_field_ = path.text.c_str();
  }
  // On saving this fills text_field_ from the control, so it has to run before the required-text
  // check that receives the field.
  DDX_Text(dx, IDC_FX_TEXT, text_field_);
  CheckRequiredText(dx, IDC_FX_TEXT, IDC_FX_TEXT_LABEL, text_field_);
  ExchangeNumber(dx, IDC_FX_COUNT, count.number, 1, 1000, FALSE);
  // The bounds travel as DWORD: INT32_MIN becomes 0x80000000, which is above 100 unless compared
  // as signed, hence the closing TRUE where Count passes FALSE.
  ExchangeNumber(dx, IDC_FX_LEVEL, level.number, DWORD(INT32_MIN), 100, TRUE);
  DDX_Text(dx, IDC_FX_PATH, path_field_);
  if (dx->m_bSaveAndValidate) {
    text.text = text_field_.GetString();
    path.text = path_field_.GetString();
  }
  CBasePropertyPage::DoDataExchange(dx);
}

// Takes the length from the edit control, since text_field_ is refreshed only in DoDataExchange
// and lags behind typing.
BOOL CFixturePage::OnCommand(WPARAM wparam, LPARAM lparam) {
  // In the wizard, Next is there only while the required text is.
  if (LOWORD(wparam) == IDC_FX_TEXT && HIWORD(wparam) == EN_CHANGE && Peo() && Peo()->BWizard())
    EnableNext(::GetWindowTextLengthW(reinterpret_cast<HWND>(lparam)) > 0);
  return CBasePropertyPage::OnCommand(wparam, lparam);
}

namespace {

DialogTemplate PageTemplate(int id) {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
  return DialogTemplate{id,
                        u"Parameters",
                        u"MS Shell Dlg",
                        8,
                        DS_SETFONT | DS_CONTROL | WS_CHILD,
                        0,
                        0,
                        252,
                        218,
                        {
                            {IDC_PP_ICON, u"Static", nullptr, kChild | SS_ICON, 7, 7, 20, 20},
                            {IDC_PP_TITLE, u"Static", u"", kChild, 35, 12, 210, 10},
                            {IDC_FX_TEXT_LABEL, u"Static", u"&Server name:", kChild, 7, 40, 70, 8},
                            {IDC_FX_TEXT, u"Edit", u"", kChild | WS_TABSTOP | ES_AUTOHSCROLL, 80, 38, 160, 14},
                            {-1, u"Static", u"&Count:", kChild, 7, 60, 70, 8},
                            {IDC_FX_COUNT, u"Edit", u"", kChild | WS_TABSTOP | ES_AUTOHSCROLL, 80, 58, 60, 14},
                            {-1, u"Static", u"&Level:", kChild, 7, 80, 70, 8},
                            {IDC_FX_LEVEL, u"Edit", u"", kChild | WS_TABSTOP | ES_AUTOHSCROLL, 80, 78, 60, 14},
                            {-1, u"Static", u"&Path:", kChild, 7, 100, 70, 8},
                            {IDC_FX_PATH, u"Edit", u"", kChild | WS_TABSTOP | ES_AUTOHSCROLL, 80, 98, 160, 14},
                        }};
}

const PageFactory kFixturePages[] = {&CFixturePage::Make, nullptr};
// Indexed by resource type: the table names one type, so there is one list. A second type name
// needs a second list here.
const PageFactory* const kFixturePageLists[] = {kFixturePages};

}  // namespace

void RegisterFixtureResources(HINSTANCE module) {
  zhk::ui::RegisterDialogTemplate(module, PageTemplate(IDD_CLUADMEX_PAGE));
  zhk::ui::RegisterDialogTemplate(module, PageTemplate(IDD_CLUADMEX_WIZARD_PAGE));
}

// The types text ends in an explicit \0 and the literal adds its own, which gives the double
// termination the list needs.
const CluAdmExTable kFixtureTable = {
    u"ZHK Fixture Type\0",
    kFixturePageLists,
    kFixturePageLists,
    CLSID_CluAdmExFixture,
    u"CLUADMEX.FixtureEx",
    u"Cluster Administrator Fixture Extension (FixtureEx) 1.0",
    u"Apartment",
    u"fixture.chm",
    u"fixture.txt",
    &RegisterFixtureResources,
};
