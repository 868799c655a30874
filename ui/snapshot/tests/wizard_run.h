// What the wizard tests share: the snap-in object on the recording console, connected to the
// management object's double with its tree expanded, the wizards installed as its makers, and a wizard
// run through CreatePropertyPages and the stand-in's sheet with the modals it is expected to show.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/prop_page_mgr.h"
#include "snapshot/tests/console_fake.h"
#include "snapshot/tests/fixture.h"
#include "snapshot/tree/node.h"
#include "snapshot/wizards/wizards.h"
#include "ui/controls/commctrl.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace zhk::snapshot::testing {

using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;
using zhk::ui::testing::Text;

constexpr HSCOPEITEM kRootItem = 1;

// A modal a wizard run expects: a message box by caption and text answered with `press`, or the
// error dialog (caption empty) by its message, error text and code, closed with OK.
struct Modal {
  std::u16string caption, text, error_text, code;
  int press = IDOK;
};
inline Modal Box(std::u16string caption, std::u16string text) { return Modal{std::move(caption), std::move(text)}; }
inline Modal ErrorDialog(std::u16string message, std::u16string error_text, std::u16string code) {
  return Modal{u"", std::move(message), std::move(error_text), std::move(code)};
}

class WizardRunFixture : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    setenv("ZHK_MODULE_DIR", ZHK_CLUSTER_MODULE_DIR, 1);
    ResetProcessCachesForTests();
    InstallWizardMakers();
  }
  void TearDown() override {
    if (data_ != nullptr) {
      data_->Destroy();
      data_->Release();
    }
    ThePropPageMgr().DeletePending();
    unsetenv("ZHK_MODULE_DIR");
    ConsoleFixture::TearDown();
  }

  // The snap-in connected to this computer (or the cluster the model names), the root expanded, then
  // the model replaced by `after` (empty: kept) for the run.
  void Open(const std::string& tree, const std::string& after = "") {
    script_(tree.c_str());
    data_ = new CComponentData;
    data_->Initialize(static_cast<IConsole*>(&console_));
    ULONG code = 0;
    ASSERT_EQ(data_->ConnectToComputer(nullptr, FALSE, &code), S_OK) << code;
    ASSERT_EQ(Expand(0), S_OK);
    if (!after.empty()) script_(after.c_str());
    seen_ = std::string(log_()).size();
  }
  // A new snap-in object over a new model (the double's log and counters emptied), as Open.
  void Reopen(const std::string& tree, const std::string& after = "") {
    reset_();
    if (data_ != nullptr) {
      data_->Destroy();
      data_->Release();
      data_ = nullptr;
    }
    Open(tree, after);
  }
  HRESULT Expand(MMC_COOKIE cookie) {
    IDataObject* object = nullptr;
    HRESULT hr = data_->QueryDataObject(cookie, CCT_SCOPE, &object);
    if (FAILED(hr)) return hr;
    HSCOPEITEM item = cookie == 0 ? kRootItem : console_.ItemOf(cookie);
    hr = data_->Notify(object, MMCN_EXPAND, TRUE, item);
    object->Release();
    return hr;
  }
  MMC_COOKIE CookieOf(const char16_t* name, ULONG type) {
    CQlNode* node = data_->FindNodeByNameAndType(name, type);
    return node != nullptr ? node->Cookie() : -1;
  }
  // The calls logged since the last look, one per line.
  std::string Calls() {
    std::string all = log_();
    std::string out = all.substr(seen_);
    seen_ = all.size();
    return out;
  }
  // The display texts of a scope item's children, in insertion order.
  std::vector<std::u16string> Shown(HSCOPEITEM item) {
    std::vector<std::u16string> out;
    for (LPARAM child : console_.Children(item)) {
      CQlNode* node = data_->FindNodeByCookie(child);
      out.push_back(node != nullptr ? node->GetDisplayText() : u"?");
    }
    return out;
  }

  // The wizard of the node `cookie` through CreatePropertyPages in a sheet captioned `title`; `actions`
  // runs inside the sheet, and the modals come in the order given. The sheet's answer.
  INT_PTR RunWizard(MMC_COOKIE cookie, const std::u16string& title, const std::vector<Modal>& modals,
                    const std::function<void(HWND)>& actions) {
    auto* sheet = new zhk::ui::PropertySheetPages;
    IDataObject* object = nullptr;
    EXPECT_EQ(data_->QueryDataObject(cookie, CCT_SCOPE, &object), S_OK);
    data_->m_wizardFlag = 1;
    const HRESULT hr = data_->CreatePropertyPages(sheet, 0, object);
    object->Release();
    EXPECT_EQ(hr, S_OK);
    ModalScript script;
    script.Expect({std::nullopt, title, std::nullopt, [&](HWND s) {
                     Pump();
                     actions(s);
                   }, std::chrono::milliseconds(30000)});
    for (const Modal& m : modals) {
      if (!m.caption.empty()) {
        script.ExpectMessageBox(m.caption, m.text, m.press);
        continue;
      }
      script.ExpectDialog(IDD_ERROR_DIALOG, [m](HWND dialog) {
        EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), m.text);
        EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_TEXT)), m.error_text);
        EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), m.code);
        EndDialog(dialog, IDOK);
      });
    }
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.dwFlags = PSH_WIZARD;
    header.pszCaption = title.c_str();
    const INT_PTR result = sheet->Run(header);
    sheet->Release();
    Pump();
    EXPECT_EQ(ThePropPageMgr().GetCount(), 0) << "every page freed once the sheet closed";
    return result;
  }

  // The sheet's buttons that can be pressed, in the order Back, Next, Finish, Cancel.
  static std::string Buttons(HWND sheet) {
    std::string out;
    const std::pair<int, const char*> buttons[] = {
        {ID_WIZBACK, "back"}, {ID_WIZNEXT, "next"}, {ID_WIZFINISH, "finish"}, {IDCANCEL, "cancel"}};
    for (auto [id, name] : buttons) {
      HWND b = GetDlgItem(sheet, id);
      if (b != nullptr && IsWindowVisible(b) && IsWindowEnabled(b)) out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
  }
  static HWND Page(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
  static HWND Item(HWND sheet, int id) { return GetDlgItem(Page(sheet), id); }
  static std::u16string ItemText(HWND sheet, int id) { return Text(Item(sheet, id)); }
  static void Press(HWND sheet, int id) {
    Click(GetDlgItem(sheet, id));
    Pump();
  }
  static void Next(HWND sheet) { Press(sheet, ID_WIZNEXT); }
  static void Back(HWND sheet) { Press(sheet, ID_WIZBACK); }
  static void Cancel(HWND sheet) { Press(sheet, IDCANCEL); }
  static void Finish(HWND sheet) { Press(sheet, ID_WIZFINISH); }
  // Types into an edit of the current page (real keys, so its limit holds).
  static void Type(HWND sheet, int id, const std::string& text) {
    zhk::ui::testing::TypeText(Item(sheet, id), QString::fromStdString(text));
    Pump();
  }
  static void ClearText(HWND sheet, int id) {
    SetWindowTextW(Item(sheet, id), u"");
    Pump();
  }
  // The combo box's entries and its selected one.
  static std::vector<std::u16string> Entries(HWND combo) {
    std::vector<std::u16string> out;
    const int n = int(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      WCHAR text[64] = {};
      SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
      out.push_back(text);
    }
    return out;
  }
  static std::u16string Selected(HWND combo) {
    const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (at < 0) return u"";
    WCHAR text[64] = {};
    SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), reinterpret_cast<LPARAM>(text));
    return text;
  }
  static void Choose(HWND combo, const std::u16string& text) {
    SendMessageW(combo, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), LPARAM(combo));
    Pump();
  }

  FakeConsole console_;
  CComponentData* data_ = nullptr;
  std::size_t seen_ = 0;
};

}  // namespace zhk::snapshot::testing
