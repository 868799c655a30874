// The console through the console host, as a user adds and uses it: the snap-in added through its
// Select Computer page, and the modals that actions bring.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "console/host/console.h"
#include "netdisk/client_editor.h"
#include "netdisk/ids.h"
#include "netdisk/tests/fixture.h"
#include "netdisk/tests/parts_double.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace zhk::netdisk::testing {

using zhk::console::Console;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;

inline constexpr const char16_t* kLocalRoot = u"Zuruded Oroz Eraroru on Local Machine";
inline constexpr const char16_t* kConnected = u"Connected Network Disks";
inline constexpr const char16_t* kServed = u"Served Network Disks";
inline constexpr ULONG kAvailable = 0x0F;  // a served disk's flags: physical, signed, served, available
using Rows = std::vector<std::vector<std::u16string>>;

inline void Put(WCHAR* field, std::size_t room, const char16_t* text) {
  std::memset(field, 0, room * sizeof(WCHAR));
  std::memcpy(field, text, std::min(room, std::char_traits<char16_t>::length(text)) * sizeof(WCHAR));
}

inline _DISK_INFO Disk(ULONG number, ULONG flags, const char16_t* name, const char16_t* client = u"") {
  _DISK_INFO d{};
  d.DiskNumber = number;
  d.Flags = flags;
  Put(d.ServiceName, 24, name);
  Put(d.ClientNodeName, 16, client);
  return d;
}

inline _CLIENT_DISK_INFO Connection(const char16_t* server, const char16_t* disk, ULONG number, ULONG state,
                                    ULONG drives) {
  _CLIENT_DISK_INFO c{};
  Put(c.ClusterName, 24, server);
  Put(c.ServiceName, 24, disk);
  c.DiskNumber = number;
  c.State = state;
  c.DriveMap = drives;
  return c;
}

inline _CLUSTER_RESOURCE_INFO Resource(const char16_t* name, const char16_t* type, LONG state,
                                       const char16_t* owner) {
  _CLUSTER_RESOURCE_INFO r{};
  r.State = state;
  Put(r.ResourceName, 129, name);
  Put(r.ResourceType, 129, type);
  Put(r.OwnerNode, 17, owner);
  return r;
}

// The error dialog with its message and code, closed with OK.
inline ModalStep ErrorDialog(std::u16string message, std::u16string code,
                             std::optional<std::u16string> details = std::nullopt) {
  return {236, std::nullopt, std::nullopt, [message, code, details](HWND dialog) {
            using zhk::ui::testing::Text;
            EXPECT_EQ(Text(dialog), u"Zuruded Oroz Eraroru Error");
            EXPECT_EQ(Text(GetDlgItem(dialog, 250)), message);
            EXPECT_EQ(Text(GetDlgItem(dialog, 263)), code);
            if (details) {
              EXPECT_EQ(Text(GetDlgItem(dialog, 326)), *details);
            }
            zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
          }};
}

// A message box with its caption and text, answered with the button `id`.
inline ModalStep Box(std::u16string caption, std::u16string text, int id = IDOK) {
  return {std::nullopt, caption, text, ModalScript::Press(id)};
}

// The Add dialog, `name` typed, then OK.
inline ModalStep AddDialog(std::u16string name) {
  return {int(IDD_ADD_CLIENT), std::nullopt, std::nullopt, [name](HWND dialog) {
            zhk::ui::testing::TypeText(GetDlgItem(dialog, IDC_CLIENT_NAME), QString::fromStdU16String(name));
            zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
          }};
}

// The warning dialog, answered with the option's radio button (and the member's entry for 333), or
// Cancel (0). `also` runs first.
inline ModalStep Warning(int option, std::u16string member = u"", std::function<void(HWND)> also = nullptr) {
  return {int(IDD_SECURITY_WARNING), std::nullopt, std::nullopt, [=](HWND dialog) {
            if (also) also(dialog);
            if (option == 0) {
              zhk::ui::testing::Click(GetDlgItem(dialog, IDCANCEL));
              return;
            }
            zhk::ui::testing::Click(GetDlgItem(dialog, option));
            if (!member.empty()) {
              HWND combo = GetDlgItem(dialog, IDC_WARNING_MEMBER);
              LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(member.c_str()));
              SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
            }
            zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
          }};
}

class ConsoleFixture : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    RegisterSnapin(ZHK_KELOMGR_TESTING);
    parts_log_ = reinterpret_cast<KeloPartsLogFunction>(dlsym(snapin_module_, "KeloPartsLog"))();
    model_->Add(u"NODEA").driver_mask = 3;
  }
  void TearDown() override {
    if (console_ != nullptr) console_->Close(false);
    console_.reset();
    NodeFixture::TearDown();
  }

  // Adds the snap-in through its Select Computer page: the local computer (`computer` null) or
  // another one, then Finish. `then` are the modals the Finish brings.
  void Add(const char16_t* computer, std::vector<ModalStep> then = {}) {
    using zhk::ui::testing::Click;
    console_ = std::make_unique<Console>();
    ModalScript script;
    std::u16string name = computer != nullptr ? computer : u"";
    script.Expect({std::nullopt, u"Add Snap-in", std::nullopt, [computer, name](HWND sheet) {
                     HWND page = PropSheet_GetCurrentPageHwnd(sheet);
                     if (computer != nullptr) {
                       Click(GetDlgItem(page, IDC_ANOTHER_COMPUTER));
                       zhk::ui::testing::TypeText(GetDlgItem(page, IDC_COMPUTER_NAME), QString::fromStdU16String(name));
                     }
                     Click(GetDlgItem(sheet, ID_WIZFINISH));
                   }});
    for (auto& step : then) script.Expect(step);
    ASSERT_EQ(console_->AddSnapin(CLSID_KeloMgr), S_OK);
    EXPECT_EQ(script.Pending(), 0u);
  }
  std::u16string Root() {
    auto roots = console_->ScopeChildren(u"");
    return roots.size() == 1 ? roots[0] : u"";
  }
  std::vector<std::u16string> Folders() {
    console_->Expand(0, Root());
    return console_->ScopeChildren(Root());
  }
  std::u16string PathOf(const char16_t* folder) { return Root() + u"/" + folder; }

  // Selects a folder of a view, expecting `modals` on the way; answers the calls it made.
  std::string Show(const char16_t* folder, std::vector<ModalStep> modals = {}, int view = 0) {
    Calls();
    ModalScript script;
    for (auto& m : modals) script.Expect(m);
    EXPECT_TRUE(console_->SelectScope(view, PathOf(folder)));
    EXPECT_EQ(script.Pending(), 0u);
    return Calls();
  }
  // Runs `action`, expecting `modals` on the way; answers the calls it made.
  std::string Act(const std::function<void()>& action, std::vector<ModalStep> modals = {}) {
    Calls();
    ModalScript script;
    for (auto& m : modals) script.Expect(m);
    action();
    EXPECT_EQ(script.Pending(), 0u);
    return Calls();
  }
  std::string Refresh(std::vector<ModalStep> modals = {}, int view = 0) {
    return Act([&] { EXPECT_TRUE(console_->Verb(view, MMC_VERB_REFRESH)); }, std::move(modals));
  }
  // A cluster CLUS of the nodes named, each with the drivers of its mask.
  void Cluster(std::vector<std::pair<std::u16string, ULONG>> nodes) {
    std::vector<std::u16string> names;
    for (auto& [name, mask] : nodes) names.push_back(name);
    for (auto& [name, mask] : nodes) {
      auto& node = model_->Add(name);
      node.cluster = u"CLUS";
      node.members = names;
      node.driver_mask = mask;
    }
  }
  std::vector<int> Widths(int view = 0) {
    std::vector<int> widths;
    for (auto& c : console_->Columns(view)) widths.push_back(c.width);
    return widths;
  }
  std::vector<std::u16string> Titles(int view = 0) {
    std::vector<std::u16string> titles;
    for (auto& c : console_->Columns(view)) titles.push_back(c.title);
    return titles;
  }

  std::unique_ptr<Console> console_;
  std::string* parts_log_ = nullptr;
};

}  // namespace zhk::netdisk::testing
