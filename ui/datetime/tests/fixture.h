// What the date and time control tests share: a node registry in a temporary folder with the current
// user's regional texts, the offscreen application, and a host dialog that hears the controls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "com/comptr.h"
#include "datetime/controls.h"
#include "datetime/ids.h"
#include "ui/activex/container.h"
#include "registry/store.h"
#include "ui/dialogs/dialogs.h"
#include "ui/testing/driver.h"

namespace zhk::datetime::testing {

constexpr int kHostDialog = 700;

// WM_COMMAND notifications the host dialogs heard: {control id, code, window}.
struct Heard {
  int id;
  int code;
  HWND from;
};
inline std::vector<Heard>& HeardCommands() {
  static std::vector<Heard> heard;
  return heard;
}
inline INT_PTR HostProc(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND) HeardCommands().push_back({LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam)});
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

class RegistryFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kHostDialog, u"Host", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0,
                                260, 120, {}});
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_datetime_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DWORD error = 0;
    zhk::registry::StoreOptions options;
    options.durable = false;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    zhk::registry::SetNodeStore(store_.get());
    HeardCommands().clear();
  }
  void TearDown() override {
    for (HWND d : dialogs_) {
      if (IsWindow(d)) DestroyWindow(d);
    }
    zhk::ui::testing::Pump();
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Writes the user's regional values (a null text leaves the value out).
  void WriteRegional(const char16_t* short_date, const char16_t* time_format, const char16_t* am = u"AM",
                     const char16_t* pm = u"PM", const char16_t* date_sep = u"/", const char16_t* time_sep = u":") {
    zhk::registry::KeyId user, key;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::CurrentUser, &user), ERROR_SUCCESS);
    ASSERT_EQ(store_->CreateKey(user, u"Control Panel\\International", &key), ERROR_SUCCESS);
    const std::pair<const char16_t*, const char16_t*> values[] = {{u"sShortDate", short_date}, {u"sTimeFormat", time_format},
                                                                  {u"s1159", am},              {u"s2359", pm},
                                                                  {u"sDate", date_sep},        {u"sTime", time_sep}};
    for (auto [name, text] : values) {
      if (text != nullptr) {
        ASSERT_EQ(store_->SetValue(key, name, zhk::registry::Value::Sz(text)), ERROR_SUCCESS);
      } else {
        store_->DeleteValue(key, name);
      }
    }
  }
  HWND OpenHost() {
    HWND d = CreateDialogParamW(nullptr, kHostDialog, nullptr, HostProc, 0);
    EXPECT_NE(d, nullptr);
    dialogs_.push_back(d);
    ShowWindow(d, SW_SHOW);
    zhk::ui::testing::Pump();
    return d;
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  std::vector<HWND> dialogs_;
};

// Class ids under which the tests host the controls of the linked library (the registered module is
// another copy of the code, with regional texts of its own).
inline constexpr CLSID kLinkedDateEdit = {0x6A0B51C2, 0x2F4D, 0x4B8E, {0x9C, 0x11, 0x5E, 0x27, 0x80, 0x3D, 0xA4, 0x01}};
inline constexpr CLSID kLinkedTimeEdit = {0x6A0B51C2, 0x2F4D, 0x4B8E, {0x9C, 0x11, 0x5E, 0x27, 0x80, 0x3D, 0xA4, 0x02}};

// A control of the linked library hosted on `host` at `rect` with the control id `id`, as a dialog
// hosts it: a site window that the control takes as its own.
template <typename Control>
zhk::com::ComPtr<IDispatch> Place(HWND host, RECT rect, int id, Control** out) {
  const CLSID& clsid = std::is_same_v<Control, CZHKDateEditCtrl> ? kLinkedDateEdit : kLinkedTimeEdit;
  zhk::ui::ole::RegisterControlClass(clsid, &Control::Create);
  std::u16string class_name = zhk::GuidToString(clsid);
  HWND site = CreateWindowExW(0, class_name.c_str(), u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, host,
                              reinterpret_cast<void*>(std::uintptr_t(id)), nullptr, nullptr);
  EXPECT_NE(site, nullptr);
  zhk::com::ComPtr<IDispatch> dispatch;
  EXPECT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(site), dispatch.Put()), S_OK);
  *out = static_cast<Control*>(static_cast<CDateTimeControl*>(dispatch.get()));
  return dispatch;
}

}  // namespace zhk::datetime::testing
