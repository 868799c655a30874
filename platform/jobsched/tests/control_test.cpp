// The job scheduler's ActiveX control hosted by class id in a dialog, headless, against a real server:
// its own logon dialog, the events heard only while the host dispatches messages, the dispatch
// surface's types and the refusals of wrong calls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "base/guid.h"
#include "base/strings.h"
#include "com/comptr.h"
#include "com/objbase.h"
#include "jobsched/control_ids.h"
#include "jobsched/tests/jobsched_fixture.h"
#include "ui/activex/container.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwin.h"
#include "ui/ole/olectl.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"

namespace zhk::jobsched {
namespace {

using testing::kOpsPassword;
using zhk::com::ComPtr;

// The host dialog and the control in it belong to this test, while the logon dialog comes from the
// control's own module. Its fields 4102 and 4103 take the account and the password.
constexpr int kHostDialog = 147;
constexpr int kControlId = 1078;
constexpr int kLogonDialog = 4101;

// Builds a full host for each test: registry keys, COM, the registered control module, a dialog
// containing the control and a sink for its events. Later steps need the earlier ones, so TearDown
// has to cope with a SetUp that stopped halfway.
class ControlTest : public testing::JobSchedFixture {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    zhk::ui::ole::RegisterControlClass(CLSID_Jupanocx);
    // Static because the dialog template keeps only the pointer from c_str(), and the dialogs are
    // created long after this function has returned.
    static std::u16string class_name = zhk::GuidToString(CLSID_Jupanocx);
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kHostDialog, u"Tarvin", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0,
                                186, 95, {{kControlId, class_name.c_str(), nullptr, WS_TABSTOP | WS_VISIBLE, 7, 7, 40, 18}}});
  }
  void SetUp() override {
    JobSchedFixture::SetUp();
    registry::KeyId root, k;
    ASSERT_EQ(registry_->RootKey(registry::Root::ClassesRoot, &root), ERROR_SUCCESS);
    // Registering the module writes below these keys, so they are created first.
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(registry_->CreateKey(root, name, &k), ERROR_SUCCESS);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Set only after CoInitialize succeeded, so TearDown calls CoUninitialize exactly when there
    // is something to balance.
    com_ = true;
    ASSERT_EQ(zhk::com::RegisterServerModule(ZHK_JUPANOCX_MODULE), S_OK) << zhk::com::LastLoadError();
    // A modeless dialog, so control returns to the test and messages are dispatched only when the
    // test pumps them.
    host_ = CreateDialogParamW(nullptr, kHostDialog, nullptr, [](HWND, UINT m, WPARAM, LPARAM) -> INT_PTR {
      return m == WM_INITDIALOG;
    }, 0);
    ASSERT_NE(host_, nullptr) << zhk::com::LastLoadError();
    HWND site = GetDlgItem(host_, kControlId);
    ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(site), control_.Put()), S_OK);
    // The test holds the reference that new gives and releases it in TearDown, after the control
    // has been disconnected.
    sinks_ = new zhk::ui::ole::SinkMap;
    for (int id : {1, 2, 3, 4, 6, 7, 8, 9, 10, 12, 14}) {
      sinks_->On(id, [this, id](DISPPARAMS* p) {
        std::vector<std::u16string> texts;
        // Automation passes arguments last to first, so counting down restores the declared order.
        // The test before the decrement also keeps the unsigned index right when there are no
        // arguments.
        for (UINT i = p->cArgs; i-- > 0;) {
          // Only strings are kept, so a position in texts counts string arguments alone. A null
          // BSTR is by convention an empty string.
          if (p->rgvarg[i].vt == VT_BSTR) texts.push_back(p->rgvarg[i].bstrVal ? p->rgvarg[i].bstrVal : u"");
        }
        heard_.push_back({id, texts});
      });
    }
    ASSERT_EQ(zhk::ui::ole::ConnectEvents(site, DIID_JupanocxEvents, sinks_, &cookie_), S_OK);
  }
  void TearDown() override {
    if (host_) {
      // Events are cut off first because the handlers capture this fixture. The control is
      // released before its window goes, and the pump lets messages left by the destruction run
      // while COM is still up.
      zhk::ui::ole::DisconnectEvents(GetDlgItem(host_, kControlId), DIID_JupanocxEvents, cookie_);
      control_.Reset();
      DestroyWindow(host_);
      zhk::ui::testing::Pump();
    }
    if (sinks_) sinks_->Release();
    for (VARIANT& v : owned_) VariantClear(&v);
    if (com_) CoUninitialize();
    JobSchedFixture::TearDown();
  }
  // A logon through the control's own dialog; the events heard until one answers.
  HRESULT Logon(const std::u16string& account, const std::u16string& password, bool cancel, VARIANT* result) {
    zhk::ui::testing::ModalScript script;
    // The script must be in place before the call: 161 opens a modal dialog and does not return
    // until the dialog is closed. The fields are filled before the button is pressed, also when
    // cancelling.
    script.ExpectDialog(kLogonDialog, [&](HWND dlg) {
      EXPECT_EQ(zhk::ui::testing::TextProblems(dlg), std::vector<std::string>{});
      SetDlgItemTextW(dlg, 4102, account.c_str());
      SetDlgItemTextW(dlg, 4103, password.c_str());
      zhk::ui::testing::ModalScript::Press(cancel ? IDCANCEL : IDOK)(dlg);
    });
    return zhk::ui::ole::Invoke(control_.get(), 161, DISPATCH_METHOD, {}, result);
  }
  bool HeardEvent(int id) {
    // Events reach the sink only while messages are dispatched, so this pumps until the id turns
    // up. It searches everything heard so far, so an old event with the same id would satisfy it
    // unless heard_ is cleared.
    return zhk::ui::testing::PumpUntil([&] {
      return std::any_of(heard_.begin(), heard_.end(), [&](const auto& h) { return h.first == id; });
    });
  }

  // A string argument, freed when the test ends.
  VARIANT Str(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    // Under COM's rules the caller still owns the arguments after Invoke, so a copy of the handle
    // is kept here and cleared once in TearDown. Tests must not clear it themselves.
    owned_.push_back(v);
    return v;
  }

  std::vector<VARIANT> owned_;
  bool com_ = false;
  HWND host_ = nullptr;
  ComPtr<IDispatch> control_;
  zhk::ui::ole::SinkMap* sinks_ = nullptr;
  DWORD cookie_ = 0;
  // Event ids with their string arguments, in the order they arrived.
  std::vector<std::pair<int, std::vector<std::u16string>>> heard_;
};

// The control's logon dialog is its module's own, whichever module's code calls the control.
TEST_F(ControlTest, TheLogonDialogIsTheControlsOwnWhicheverModuleCalls) {
  Dl_info info{};
  // dladdr tells which loaded module contains the function; that module's base address then leads
  // to its state.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&AfxGetModuleState), &info), 0);
  AFX_MODULE_STATE* caller = AfxModuleStateAt(info.dli_fbase);  // the user-interface library's
  // The two states have to differ, or the switch below would change nothing and the test would
  // pass without showing anything.
  ASSERT_NE(caller, AfxGetStaticModuleState());
  // Makes the other module's state current until the end of the scope. A control that looked up
  // its dialog in the current state would now look in the wrong module.
  AFX_MANAGE_STATE(caller);
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Logon(u"ops", u"wrong", false, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  // The control switches to its own state during the call and has to put the caller's back before
  // returning.
  EXPECT_EQ(AfxGetModuleState(), caller);
}

TEST_F(ControlTest, LogonDialogEventsAndTypes) {
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Logon(u"ops", u"", true, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  // Cancelling is not a dispatch failure: Invoke gives S_OK and the result is false.
  EXPECT_EQ(r.boolVal, VARIANT_FALSE);  // cancelled

  ASSERT_EQ(Logon(u"ops", u"wrong", false, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  EXPECT_TRUE(heard_.empty()) << "events wait for the host's message loop";
  ASSERT_TRUE(HeardEvent(kEvLogonRefused));
  VariantClear(&r);
  ASSERT_EQ(zhk::ui::ole::Invoke(control_.get(), 152, DISPATCH_METHOD, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(r.bstrVal).rfind(u"Error 1326", 0), 0u);
  VariantClear(&r);

  // Drops the refusal from the first attempt, since the checks below count the events and use
  // their positions.
  heard_.clear();
  ASSERT_EQ(Logon(u"ops", zhk::FromUtf8(kOpsPassword), false, &r), S_OK);
  ASSERT_TRUE(HeardEvent(kEvLoggedOn));
  // This test node runs no agent ("Vigant"): 4 comes first, then the logon's answer.
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_EQ(heard_[0].first, kEvAgentNotFound);
  // The first string of the logon event is the server's name, which must agree with what 145
  // returns.
  std::u16string server = heard_[1].second.at(0);
  ASSERT_EQ(zhk::ui::ole::Invoke(control_.get(), 144, DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 1);
  ASSERT_EQ(zhk::ui::ole::Invoke(control_.get(), 145, DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(std::u16string(r.bstrVal), server);
  VariantClear(&r);
  ASSERT_EQ(zhk::ui::ole::Invoke(control_.get(), 191, DISPATCH_METHOD, {Str(server.c_str())}, &r), S_OK);
  ASSERT_TRUE(HeardEvent(kEvInventoryReceived));

  // Wrong calls raise the dispatch errors and change nothing.
  VARIANT i2;
  VariantInit(&i2);
  i2.vt = VT_I2;
  i2.iVal = 3;
  // The errors are the dispatch interface's own codes: an unknown id, one argument where two are
  // needed, and a 16-bit id where a 32-bit one is declared.
  EXPECT_EQ(zhk::ui::ole::Invoke(control_.get(), 9999, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(zhk::ui::ole::Invoke(control_.get(), 169, DISPATCH_METHOD, {Str(server.c_str())}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(zhk::ui::ole::Invoke(control_.get(), 170, DISPATCH_METHOD, {Str(server.c_str()), i2}), DISP_E_TYPEMISMATCH);
  // Automation could turn the text "3" into a number, but the control refuses it: types must match
  // exactly.
  EXPECT_EQ(zhk::ui::ole::Invoke(control_.get(), 43, DISPATCH_PROPERTYPUT, {Str(u"3")}), DISP_E_TYPEMISMATCH);
  // The value has the right type this time, but 43 is a property and cannot be called as a method.
  EXPECT_EQ(zhk::ui::ole::Invoke(control_.get(), 43, DISPATCH_METHOD, {i2}), DISP_E_MEMBERNOTFOUND);
}

}  // namespace
}  // namespace zhk::jobsched
