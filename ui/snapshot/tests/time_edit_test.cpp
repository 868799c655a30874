// The console's wrapper of the time edit control: made by class id in a dialog, called by DISPID.
#include "snapshot/tests/fixture.h"
#include "snapshot/time_edit.h"
#include "ui/dialogs/dialogs.h"
#include "ui/ole/olectl.h"
#include "ui/ole/olefont.h"

namespace zhk::snapshot::testing {
namespace {

// The number under which the test registers its dialog template and then creates the dialog; both
// calls must use the same one.
constexpr int kScheduleDialog = 860;

std::string ControlsModule() {
  // realpath writes into a caller's buffer of PATH_MAX bytes and returns null when the path does
  // not resolve. The macro's text is then returned as it stands, so registering and unregistering
  // still name the same module.
  char resolved[PATH_MAX];
  return realpath(ZHK_DATETIME_MODULE, resolved) ? resolved : ZHK_DATETIME_MODULE;
}

class TimeEditTest : public ConsoleFixture {};

TEST_F(TimeEditTest, TheWrapperSetsAndGetsThroughTheControlsDispatchInterface) {
  zhk::ui::RegisterDialogTemplate(nullptr, DialogTemplate{kScheduleDialog, u"Schedule", u"MS Sans Serif", 8,
                                                          WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 200, 80, {}});
  HWND dialog = CreateDialogParamW(nullptr, kScheduleDialog, nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  CWnd* host = CWnd::FromHandle(dialog);
  {
    // This attempt uses the same rectangle and id as the later one that must succeed. It has to
    // stay ahead of RegisterServerModule, since it expects creation to fail.
    CZHKTimeEdit missing;
    EXPECT_FALSE(missing.Create(host, RECT{10, 10, 160, 34}, 1100)) << "the control is not registered";
  }
  zhk::registry::KeyId user, key;
  ASSERT_EQ(store_->RootKey(zhk::registry::Root::CurrentUser, &user), ERROR_SUCCESS);
  ASSERT_EQ(store_->CreateKey(user, u"Control Panel\\International", &key), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"sTimeFormat", zhk::registry::Value::Sz(u"h:mm tt")), ERROR_SUCCESS);
  ASSERT_EQ(zhk::com::RegisterServerModule(ControlsModule()), S_OK);
  {
    CZHKTimeEdit time;
    ASSERT_TRUE(time.Create(host, RECT{10, 10, 160, 34}, 1100));
    EXPECT_EQ(GetDlgCtrlID(time.m_hWnd), 1100);
    // A DATE counts days from 30 December 1899, with the time as the fraction. A day has 1440
    // minutes, so 5.0 / 1440 is 00:05 on day zero and the date parts read 1899, 12, 30.
    const DATE five_past_midnight = 5.0 / 1440;
    EXPECT_EQ(time.SetTime(five_past_midnight), S_OK);
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(time.GetTime(), &st));
    EXPECT_EQ((std::vector<int>{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute}),
              (std::vector<int>{1899, 12, 30, 0, 5}));
    EXPECT_TRUE(time.GetEnabled());
    EXPECT_EQ(time.SetEnabled(FALSE), S_OK);
    EXPECT_FALSE(time.GetEnabled());

    // Takes over the caller's reference: the font is released here and must not be used
    // afterwards. The name is copied before VariantClear frees the string.
    auto face_of = [](IDispatch* font) {
      VARIANT name;
      VariantInit(&name);
      EXPECT_EQ(zhk::ui::ole::Invoke(font, DISPID_FONT_NAME, DISPATCH_PROPERTYGET, {}, &name), S_OK);
      std::u16string face(name.bstrVal, SysStringLen(name.bstrVal));
      VariantClear(&name);
      font->Release();
      return face;
    };
    IDispatch* font = time.GetDigitFont();
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(face_of(font), u"MS Sans Serif");
    std::u16string verdana = u"Verdana";
    FONTDESC desc{sizeof(FONTDESC), verdana.data(), {}, 400, 0, FALSE, FALSE, FALSE};
    // cySize is a CY, an integer scaled by 10000, so 100000 asks for 10 points.
    desc.cySize.int64 = 100000;
    IDispatch* larger = nullptr;
    ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IDispatch, reinterpret_cast<void**>(&larger)), S_OK);
    EXPECT_EQ(time.SetDigitFont(larger), S_OK);
    larger->Release();
    font = time.GetDigitFont();
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(face_of(font), u"Verdana");
    // Destroying the dialog takes the control's window with it, before the module that serves it
    // is unregistered.
    DestroyWindow(dialog);
  }
  zhk::ui::testing::Pump();
  EXPECT_EQ(zhk::com::UnregisterServerModule(ControlsModule()), S_OK);
}

}  // namespace
}  // namespace zhk::snapshot::testing
