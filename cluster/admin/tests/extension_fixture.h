// What the extension modules' page tests share: the test is the module (it links the module's pages and
// generates its table), the host is the framework's double (a data object and the callbacks), and the
// cluster's control functions are a recording double: the private properties of the resource and of its
// type come from scripted lists, every other control is recorded with its bytes and answered as the
// test says. A node registry holds the installation folder, whose help files are ui/common/help, and
// HTML Help comes from the module folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/api/proplist.h"
#include "framework/base_page.h"
#include "framework/tests/host_double.h"
#include "registry/store.h"
#include "ui/controls/controls.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/registry.h"

namespace cluadmex_test {

using Bytes = std::vector<BYTE>;

// One control the page sent: its code, the type it named (resource-type controls) and its input.
struct SentControl {
  DWORD code;
  std::u16string type;
  Bytes in;
  bool operator==(const SentControl&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SentControl& s) {
  os << std::hex << "0x" << s.code << std::dec << " '" << std::string(s.type.begin(), s.type.end()) << "' [";
  std::vector<zhk::cluster::Property> props;
  if (s.in.empty() || zhk::cluster::ParsePropertyList(s.in.data(), s.in.size(), &props) != 0) {
    os << s.in.size() << " bytes";
  } else {
    for (auto& p : props) {
      std::u16string text;
      os << std::string(p.name.begin(), p.name.end()) << "=";
      if (p.AsString(&text)) os << '"' << std::string(text.begin(), text.end()) << '"';
      else os << "(format " << p.format << ")";
      os << " ";
    }
  }
  return os << "]";
}

struct ClusterDouble {
  Bytes resource_properties;                 // GET_PRIVATE_PROPERTIES of the resource
  Bytes type_properties;                     // of its resource type
  std::vector<SentControl> sent;
  std::map<DWORD, DWORD> answers;            // by control code; 0 when absent
  int reads = 0;

  static ClusterDouble*& Current() {
    static ClusterDouble* current = nullptr;
    return current;
  }
  static DWORD Answer(const Bytes& list, void* out, DWORD room, DWORD* returned) {
    *returned = DWORD(list.size());
    if (room < list.size()) return ERROR_MORE_DATA;
    if (!list.empty()) std::memcpy(out, list.data(), list.size());
    return 0;
  }
  static DWORD Resource(HRESOURCE, HNODE, DWORD code, void* in, DWORD in_size, void* out, DWORD room, DWORD* returned) {
    ClusterDouble& d = *Current();
    *returned = 0;
    if (code == CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES) {
      ++d.reads;
      return Answer(d.resource_properties, out, room, returned);
    }
    d.sent.push_back({code, u"", Bytes(static_cast<BYTE*>(in), static_cast<BYTE*>(in) + in_size)});
    return d.answers[code];
  }
  static DWORD ResourceType(HCLUSTER, const WCHAR* type, HNODE, DWORD code, void* in, DWORD in_size, void* out,
                            DWORD room, DWORD* returned) {
    ClusterDouble& d = *Current();
    *returned = 0;
    if (code == CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES) return Answer(d.type_properties, out, room, returned);
    d.sent.push_back({code, type ? type : u"", Bytes(static_cast<BYTE*>(in), static_cast<BYTE*>(in) + in_size)});
    return d.answers[code];
  }
};

// A property list of string values, in order.
inline Bytes StringList(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
  zhk::cluster::PropertyListBuilder b;
  for (auto& [name, value] : values) b.AddString(name, value);
  return b.Finish();
}

constexpr DWORD kValidate = CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES;
constexpr DWORD kSet = CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES;
constexpr DWORD kTypeValidate = CLUSCTL_RESOURCE_TYPE_VALIDATE_PRIVATE_PROPERTIES;
constexpr DWORD kTypeSet = CLUSCTL_RESOURCE_TYPE_SET_PRIVATE_PROPERTIES;

template <class Base = ::testing::Test>
class ExtensionPagesTestT : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    zhk::ui::testing::StartTestApplication();
    saved_ = ClusterControls();
    ClusterDouble::Current() = &controls_;
    controls_.resource_properties = controls_.type_properties = StringList({});
    ClusterControls().resource = &ClusterDouble::Resource;
    ClusterControls().resource_type = &ClusterDouble::ResourceType;
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_cluadmex_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    zhk::registry::StoreOptions options;
    options.durable = false;
    DWORD error = 0;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    zhk::registry::SetNodeStore(store_.get());
    char resolved[4096];
    std::string hhctrl = realpath(ZHK_HHCTRL_MODULE, resolved) ? resolved : ZHK_HHCTRL_MODULE;
    setenv("ZHK_MODULE_DIR", std::filesystem::path(hhctrl).parent_path().c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string folder = ZHK_HELP_DIR;
    RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD(folder.size() + 1));
    RegCloseKey(key);
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    ClusterControls() = saved_;
    ClusterDouble::Current() = nullptr;
    EXPECT_EQ(CExtObject::LiveObjects(), 0);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
    Base::TearDown();
  }

  // The object's pages for `host`, in a property sheet or the wizard; the object is released after
  // the sheet closed. `act` runs inside the sheet with the sheet and the page; `modals` are the dialogs
  // and message boxes the actions open, in order. The sheet's answer.
  INT_PTR RunPages(HostData& host, bool wizard, const std::function<void(HWND sheet, HWND page)>& act,
                   std::vector<zhk::ui::testing::ModalStep> modals = {}) {
    IWEExtendPropertySheet* object = nullptr;
    EXPECT_EQ(CExtObject::Create(nullptr, IID_IWEExtendPropertySheet, reinterpret_cast<void**>(&object)), S_OK);
    IWEExtendWizard* wizard_object = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IWEExtendWizard, reinterpret_cast<void**>(&wizard_object)), S_OK);
    HRESULT hr = wizard ? wizard_object->CreateWizardPages(host.Unknown(), callbacks_.Wizard())
                        : object->CreatePropertySheetPages(host.Unknown(), callbacks_.Sheet());
    EXPECT_EQ(hr, S_OK);
    INT_PTR result = -1;
    if (SUCCEEDED(hr) && callbacks_.pages.size() == 1) {
      std::u16string caption = wizard ? u"New Resource" : host.name + u" Properties";
      zhk::ui::testing::ModalScript script;
      script.Expect({std::nullopt, caption, std::nullopt, [&](HWND sheet) {
        zhk::ui::testing::Pump();
        act(sheet, PropSheet_GetCurrentPageHwnd(sheet));
        if (IsWindow(sheet)) PropSheet_PressButton(sheet, PSBTN_CANCEL);
      }, std::chrono::milliseconds(30000)});
      for (auto& m : modals) script.Expect(std::move(m));
      PROPSHEETHEADERW header{};
      header.dwSize = sizeof header;
      header.dwFlags = wizard ? PSH_WIZARD : 0;
      header.pszCaption = caption.c_str();
      header.nPages = 1;
      header.phpage = callbacks_.pages.data();
      result = PropertySheetW(&header);
      zhk::ui::testing::Pump();
    }
    callbacks_.pages.clear();
    wizard_object->Release();
    object->Release();
    return result;
  }

  // The user chooses the entry `text` of a drop-down list.
  static void Choose(HWND page, int id, const char16_t* text) {
    HWND combo = GetDlgItem(page, id);
    SendMessageW(combo, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(text));
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  }
  // The user changes an edit (it has the focus while its text changes).
  static void Change(HWND page, int id, const char16_t* text) {
    HWND edit = GetDlgItem(page, id);
    SetFocus(edit);
    SetWindowTextW(edit, text);
  }
  // The text of a message box showing `code`.
  static std::u16string ErrorText(DWORD code) {
    std::u16string text;
    FormatError(&text, code);
    return text;
  }
  static std::u16string Selected(HWND page, int id) {
    HWND combo = GetDlgItem(page, id);
    LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (at == CB_ERR) return u"<none>";
    WCHAR text[64] = {};
    SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), reinterpret_cast<LPARAM>(text));
    return text;
  }

  ClusterDouble controls_;
  Callbacks callbacks_;
  ClusterControlFunctions saved_{};
  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
};

using ExtensionPagesTest = ExtensionPagesTestT<>;

}  // namespace cluadmex_test
