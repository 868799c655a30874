// The extension object against a double of the host, and the fixture page in a sheet and a wizard
// against a double of the cluster's control functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture_extension.h"
#include "host_double.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace {

using Bytes = std::vector<BYTE>;
using cluadmex_test::Callbacks;
using cluadmex_test::HostData;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;
using zhk::ui::testing::PumpUntil;
using zhk::ui::testing::Text;

// One recorded call. The bytes are a copy, so a test can compare them after the caller's buffer
// has gone.
struct Sent {
  DWORD code;
  Bytes in;
};
std::vector<Sent> g_sent;  // every control but the reads
// What the double returns for a validation and for a set. SetUp puts both back to 0, so a test
// that scripts nothing sees both succeed.
DWORD g_validate_answer = 0, g_set_answer = 0;
Bytes g_properties;        // what GET_PRIVATE_PROPERTIES answers

// Stands in for the cluster's resource control function. Reads are answered from g_properties and
// return before the recording step, so an empty g_sent means that nothing was validated or set,
// not that the cluster was never asked.
DWORD ResourceDouble(HRESOURCE, HNODE, DWORD code, void* in, DWORD in_size, void* out, DWORD room, DWORD* returned) {
  *returned = 0;
  if (code == CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES) {
    *returned = DWORD(g_properties.size());
    if (room < g_properties.size()) return ERROR_MORE_DATA;
    std::memcpy(out, g_properties.data(), g_properties.size());
    return 0;
  }
  // With no input the pointer range is empty and so is the recorded copy. Recording comes before
  // the answer, so refused calls show up in g_sent too.
  g_sent.push_back({code, Bytes(static_cast<BYTE*>(in), static_cast<BYTE*>(in) + in_size)});
  if (code == CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES) return g_validate_answer;
  if (code == CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES) return g_set_answer;
  // An unexpected control fails, and it has already been recorded, so it also breaks the
  // comparisons made with Codes().
  return ERROR_INVALID_FUNCTION;
}

// Reduces the record to the order of the control codes, which lets one comparison check both which
// calls were made and in what sequence.
std::vector<DWORD> Codes() {
  std::vector<DWORD> codes;
  for (auto& s : g_sent) codes.push_back(s.code);
  return codes;
}

constexpr DWORD kValidate = CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES;
constexpr DWORD kSet = CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES;

// Gives each test the same stored properties and the double in place of the real control function.
// TearDown also serves as a leak check: a page or extension object still alive there fails the
// test.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zhk::ui::testing::StartTestApplication();
    // The whole function table is saved before one entry is replaced, so that TearDown can put it
    // back for whatever test runs next in this process.
    saved_ = ClusterControls();
    ClusterControls().resource = ResourceDouble;
    g_sent.clear();
    g_validate_answer = g_set_answer = 0;
    zhk::cluster::PropertyListBuilder b;
    b.AddString(u"Text", u"srv");
    b.AddDword(u"Count", 5);
    const BYTE blob[2] = {1, 2};
    b.AddRaw(u"Blob", CLUSPROP_FORMAT_BINARY, blob, 2);
    b.AddString(u"Path", u"%P%", CLUSPROP_FORMAT_EXPAND_SZ);
    // The literal adds its own terminator to the two written here, so sizeof covers five
    // characters (a, 0, b, 0, 0), 10 bytes: two strings and the empty one that closes a
    // multi-string.
    const char16_t names[] = u"a\0b\0";
    b.AddRaw(u"Names", CLUSPROP_FORMAT_MULTI_SZ, names, sizeof names);
    // Stored as the unsigned 0xFFFFFFFD. The sheet test expects the field to show -3, so the page
    // must read this value as signed.
    b.AddDword(u"Level", DWORD(-3));
    // Has no place in the fixture page's table. The wizard test relies on it: its expected names
    // leave out Other although the cluster returned it.
    b.AddDword(u"Other", 1);
    g_properties = b.Finish();
  }
  void TearDown() override {
    ClusterControls() = saved_;
    EXPECT_EQ(CFixturePage::live, 0) << "every page freed";
    EXPECT_EQ(CExtObject::LiveObjects(), 0);
  }
  // The pointer returned carries one reference, which the caller must release; otherwise the
  // LiveObjects check in TearDown fails.
  static IWEExtendPropertySheet* NewObject() {
    IWEExtendPropertySheet* o = nullptr;
    EXPECT_EQ(CExtObject::Create(nullptr, IID_IWEExtendPropertySheet, reinterpret_cast<void**>(&o)), S_OK);
    return o;
  }
  // QueryInterface adds a reference of its own, so a test that calls this has two to release: the
  // sheet interface and the wizard interface.
  static IWEExtendWizard* Wizard(IWEExtendPropertySheet* o) {
    IWEExtendWizard* w = nullptr;
    EXPECT_EQ(o->QueryInterface(IID_IWEExtendWizard, reinterpret_cast<void**>(&w)), S_OK);
    return w;
  }
  // Changes an edit as the user does (it has the focus while its text changes).
  static void Change(HWND page, int id, const char16_t* text) {
    HWND edit = GetDlgItem(page, id);
    SetFocus(edit);
    SetWindowTextW(edit, text);
  }
  ClusterControlFunctions saved_;
};

// Runs each way the host can ask for pages and checks three things: the result, the number of
// pages handed over, and the reference counts both while pages exist and after everything is
// released.
TEST_F(PagesTest, WhatTheHostReceivesForEachAction) {
  struct Case {
    const char* what;
    std::function<void(HostData&, Callbacks&)> setup;
    bool wizard, no_callback;
    HRESULT result;
    size_t pages;
  };
  // Each setup changes one thing in an otherwise acceptable request, so the result can be put down
  // to that change. The two cases with an empty setup and a callback must succeed, one through
  // each interface.
  const Case cases[] = {
      {"one fixture resource", [](HostData&, Callbacks&) {}, false, false, S_OK, 1},
      {"two resources", [](HostData& h, Callbacks&) { h.count = 2; }, false, false, E_NOTIMPL, 0},
      {"a resource of another type", [](HostData& h, Callbacks&) { h.type_name = u"Plain"; }, false, false, E_NOTIMPL, 0},
      {"a group", [](HostData& h, Callbacks&) { h.type = CLUADMEX_OT_GROUP; }, false, false, E_NOTIMPL, 0},
      {"no callback", [](HostData&, Callbacks&) {}, false, true, E_INVALIDARG, 0},
      {"a callback that refuses the page", [](HostData&, Callbacks& c) { c.refuse = E_FAIL; }, false, false, E_FAIL, 0},
      {"the New Resource wizard", [](HostData&, Callbacks&) {}, true, false, S_OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostData host;
    Callbacks callbacks;
    c.setup(host, callbacks);
    IWEExtendPropertySheet* object = NewObject();
    IWEExtendWizard* wizard = Wizard(object);
    HRESULT hr = c.wizard ? wizard->CreateWizardPages(host.Unknown(), c.no_callback ? nullptr : callbacks.Wizard())
                          : object->CreatePropertySheetPages(host.Unknown(), c.no_callback ? nullptr : callbacks.Sheet());
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(callbacks.pages.size(), c.pages);
    if (SUCCEEDED(hr)) {
      // The doubles start with one reference of their own, so 2 means that the object holds
      // exactly one more. On failure the count must already be back at 1, before the object is
      // released.
      EXPECT_EQ(host.refs.load(), 2) << "the host data is held while pages exist";
      EXPECT_EQ(callbacks.refs.load(), c.wizard ? 2 : 1) << "only the wizard callback is kept";
    } else {
      EXPECT_EQ(host.refs.load(), 1);
      EXPECT_EQ(callbacks.refs.load(), 1);
    }
    // The host destroys the pages it took before it lets the object go.
    for (HPROPSHEETPAGE p : callbacks.pages) EXPECT_TRUE(DestroyPropertySheetPage(p));
    // The wizard pointer goes first, so that the release of the sheet pointer is the last one and
    // can be checked to return 0.
    wizard->Release();
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(host.refs.load(), 1) << "references balanced";
    EXPECT_EQ(callbacks.refs.load(), 1);
    EXPECT_EQ(CFixturePage::live, 0);
  }
  ISupportErrorInfo* info = nullptr;
  IWEExtendPropertySheet* object = NewObject();
  // ASSERT rather than EXPECT, because info is used on the next line and would still be null if
  // the query failed.
  ASSERT_EQ(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IWEExtendWizard), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IWCWizardCallback), S_FALSE);
  info->Release();
  object->Release();
}

// The fixture page in a property sheet: loading, Apply with and without changes, and the cluster's
// refusals.
TEST_F(PagesTest, ApplySendsValidateThenSetAndOnlyWhatChanged) {
  HostData host;
  Callbacks callbacks;
  IWEExtendPropertySheet* object = NewObject();
  ASSERT_EQ(object->CreatePropertySheetPages(host.Unknown(), callbacks.Sheet()), S_OK);
  ASSERT_EQ(callbacks.pages.size(), 1u);
  EXPECT_TRUE(g_sent.empty()) << "the properties were read, nothing sent";

  // The expected box texts come from FormatError itself, so the test checks that the page shows
  // the message for the right status, whatever its wording.
  std::u16string stored_text, refused_text;
  FormatError(&stored_text, ERROR_RESOURCE_PROPERTIES_STORED);
  FormatError(&refused_text, ERROR_RESOURCE_ONLINE);
  ModalScript script;
  // Runs while PropertySheetW below is in its modal loop, which is why the script has to be
  // complete before that call. The three boxes expected further down are raised by the Apply
  // messages sent from inside this step.
  script.Expect({std::nullopt, u"FX1 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(Text(GetDlgItem(page, IDC_PP_TITLE)), u"FX1");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FX_TEXT)), u"srv");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FX_COUNT)), u"5");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FX_LEVEL)), u"-3");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FX_PATH)), u"%P%");

    // Nothing changed: no control at all.
    EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    EXPECT_TRUE(g_sent.empty());

    // One field changed: validated (as the page lets go, and as Apply saves), then set; only it.
    Change(page, IDC_FX_TEXT, u"new");
    EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    // The two validations and the set come from a single Apply. A refusal at the first validation
    // ends the sequence there, as the later case with one kValidate shows.
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kValidate, kValidate, kSet}));
    zhk::cluster::PropertyListBuilder want;
    want.AddString(u"Text", u"new");
    // EXPECT lets the test go on after a wrong count, so the indexing is guarded against a shorter
    // record.
    if (g_sent.size() == 3) {
      EXPECT_EQ(g_sent[0].in, want.Finish());
      EXPECT_EQ(g_sent[2].in, want.Finish());
    }
    g_sent.clear();
    // Applies again with no edit in between. If the page still compared with the values it first
    // loaded, Text would differ ("new" against "srv") and would be sent again.
    EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    EXPECT_TRUE(g_sent.empty()) << "the previous values followed the set";

    // Stored while online: shown, and a success.
    g_set_answer = ERROR_RESOURCE_PROPERTIES_STORED;
    Change(page, IDC_FX_COUNT, u"6");
    EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kValidate, kValidate, kSet}));
    g_sent.clear();

    // The same status from validation is a failure: nothing set, the page stays with what was typed.
    g_validate_answer = ERROR_RESOURCE_PROPERTIES_STORED;
    Change(page, IDC_FX_TEXT, u"newer");
    EXPECT_FALSE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kValidate}));
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FX_TEXT)), u"newer");
    g_sent.clear();

    // A refused set.
    g_validate_answer = 0;
    g_set_answer = ERROR_RESOURCE_ONLINE;
    // No new edit is needed: "newer" was never stored, so the field still differs from its
    // previous value and this Apply has something to send.
    EXPECT_FALSE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kValidate, kValidate, kSet}));
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }});
  // Boxes in the order they appear: the set of Count that was stored, the validation of Text that
  // answered the same status, and the refused set. The first two share a text although one is a
  // success and the other a failure.
  script.Expect({std::nullopt, std::nullopt, stored_text, ModalScript::Press(IDOK)});
  script.Expect({std::nullopt, std::nullopt, stored_text, ModalScript::Press(IDOK)});
  script.Expect({std::nullopt, std::nullopt, refused_text, ModalScript::Press(IDOK)});

  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.pszCaption = u"FX1 Properties";
  header.nPages = 1;
  header.phpage = callbacks.pages.data();
  // The sheet is closed with Cancel and returns 0, although earlier Applies in the same run
  // succeeded.
  EXPECT_EQ(PropertySheetW(&header), 0);
  Pump();
  EXPECT_EQ(CFixturePage::live, 1) << "the object keeps its pages until it goes";
  // Dropping the last reference frees the page too; TearDown then finds no live page and no live
  // object.
  object->Release();
}

// The fixture page in the wizard after a page of the host's: every property sent, Back checks nothing,
// Next enabled and disabled through the wizard callback.
TEST_F(PagesTest, WizardSendsEveryPropertyAndBackChecksNothing) {
  // Registered without a module, which matches the page below: its instance handle is left null by
  // the zero initialisation.
  zhk::ui::RegisterDialogTemplate(nullptr, DialogTemplate{9001, u"Name", u"MS Shell Dlg", 8,
                                                          DS_SETFONT | DS_CONTROL | WS_CHILD, 0, 0, 252, 218, {}});
  PROPSHEETPAGEW first{};
  first.dwSize = sizeof first;
  first.pszTemplate = MAKEINTRESOURCEW(9001);
  first.pfnDlgProc = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
  HostData host;
  Callbacks callbacks;
  // Pushed before the extension is asked, so the extension's page is appended at index 1. The same
  // vector is later passed to the sheet, and its order is the order of the wizard's pages.
  callbacks.pages.push_back(CreatePropertySheetPageW(&first));
  IWEExtendPropertySheet* object = NewObject();
  IWEExtendWizard* wizard = Wizard(object);
  ASSERT_EQ(wizard->CreateWizardPages(host.Unknown(), callbacks.Wizard()), S_OK);
  ASSERT_EQ(callbacks.pages.size(), 2u);
  // Kept to check that the callback names the extension's page and not the host's.
  HPROPSHEETPAGE ours = callbacks.pages[1];

  ModalScript script;
  script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
    HWND host_page = PropSheet_GetCurrentPageHwnd(sheet);
    PropSheet_SetWizButtons(sheet, PSWIZB_NEXT);
    PropSheet_PressButton(sheet, PSBTN_NEXT);
    // The change of page is waited for rather than assumed to be done when the press returns. The
    // ASSERT leaves just this lambda, not the test.
    ASSERT_TRUE(PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) != host_page; }));
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FX_TEXT)), u"srv");
    // Calls made while the page was loading are skipped by counting from here, so that what is
    // compared below comes from the two edits.
    size_t before = callbacks.enable_next.size();
    // Emptying the text must disable Next and filling it must enable it again: one call for each
    // edit, FALSE and then TRUE.
    Change(page, IDC_FX_TEXT, u"");
    Change(page, IDC_FX_TEXT, u"wiz");
    using Calls = std::vector<std::pair<HPROPSHEETPAGE, BOOL>>;
    Calls seen(callbacks.enable_next.begin() + long(before), callbacks.enable_next.end());
    EXPECT_EQ(seen, (Calls{{ours, FALSE}, {ours, TRUE}}));

    PropSheet_SetWizButtons(sheet, PSWIZB_BACK | PSWIZB_FINISH);
    // The page holds an unsaved "wiz" at this point, so a validation on leaving would show up in
    // g_sent.
    PropSheet_PressButton(sheet, PSBTN_BACK);
    ASSERT_TRUE(PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) == host_page; }));
    EXPECT_TRUE(g_sent.empty()) << "going back validates nothing";

    PropSheet_SetWizButtons(sheet, PSWIZB_NEXT);
    PropSheet_PressButton(sheet, PSBTN_NEXT);
    // The same window is expected again, so the page is kept across Back and Next rather than
    // created anew.
    ASSERT_TRUE(PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) == page; }));
    PropSheet_SetWizButtons(sheet, PSWIZB_BACK | PSWIZB_FINISH);
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  }});
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_WIZARD;
  header.pszCaption = u"New Resource";
  header.nPages = 2;
  header.phpage = callbacks.pages.data();
  // Finish makes the wizard return 1, where the cancelled sheet in the test above returned 0.
  EXPECT_EQ(PropertySheetW(&header), 1);
  Pump();
  // The whole record of the wizard run: visiting the page twice and going back added nothing to
  // what Finish sends.
  EXPECT_EQ(Codes(), (std::vector<DWORD>{kValidate, kValidate, kSet}));
  std::vector<zhk::cluster::Property> props;
  ASSERT_EQ(g_sent.size(), 3u);
  // Index 2 is the set. Its bytes are parsed back instead of compared, since the names and their
  // order are the point here.
  ASSERT_EQ(zhk::cluster::ParsePropertyList(g_sent[2].in.data(), g_sent[2].in.size(), &props), 0u);
  std::vector<std::u16string> names;
  for (auto& p : props) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Text", u"Count", u"Blob", u"Path", u"Names", u"Level"}))
      << "every property of the table, changed or not";
  wizard->Release();
  object->Release();
  // Back to the double's own reference: the wizard callback that the object kept was released
  // along with it.
  EXPECT_EQ(callbacks.refs.load(), 1);
}

}  // namespace
