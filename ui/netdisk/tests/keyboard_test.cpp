// Every page and dialog of the console by the keyboard alone, one table: from the control with the
// focus, Tab goes through every control that takes input in reading order (the page's, then the
// sheet's buttons) and round again; no two controls of one window share a mnemonic; and the keys a
// user has besides (Ctrl+Tab to the next tab, the arrows through a group of radio buttons, Return and
// Escape) do what the buttons they stand for do.
#include <map>

#include "netdisk/subnet_page.h"
#include "netdisk/tests/wizard_fixture.h"
#include "ui/win/window_table.h"

namespace zhk::netdisk::testing {
namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::PressKey;
using zhk::ui::testing::Pump;

// The visible windows under `top`, pages and their controls alike.
void Descendants(HWND top, std::vector<HWND>* out) {
  for (HWND child : zhk::ui::ChildWindows(top)) {
    if (!IsWindowVisible(child)) continue;
    out->push_back(child);
    Descendants(child, out);
  }
}

// The ids the focus visits from where it is, Tab after Tab, until it is back (at most 20).
std::vector<int> TabChain(HWND top) {
  std::vector<int> ids;
  HWND first = GetFocus();
  if (first == nullptr) return ids;
  HWND at = first;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(GetDlgCtrlID(at));
    PressKey(at, Qt::Key_Tab);
    Pump();
    at = GetFocus();
    if (at == first || at == nullptr) break;
  }
  return ids;
}

// The mnemonics that more than one visible control of `top` has: "a: 306 12330".
std::vector<std::string> Clashes(HWND top) {
  std::map<char16_t, std::vector<int>> owners;
  std::vector<HWND> all;
  Descendants(top, &all);
  for (HWND control : all) {
    const std::u16string text = zhk::ui::testing::Text(control);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != u'&') continue;
      if (text[i + 1] != u'&') owners[char16_t(std::towlower(text[i + 1]))].push_back(GetDlgCtrlID(control));
      ++i;
    }
  }
  std::vector<std::string> out;
  for (const auto& [letter, ids] : owners) {
    if (ids.size() < 2) continue;
    std::string line(1, char(letter));
    line += ":";
    for (int id : ids) line += " " + std::to_string(id);
    out.push_back(line);
  }
  return out;
}

std::string Ids(const std::vector<int>& ids) {
  std::string out;
  for (int id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

// Presses `key` (with `modifiers`) where the focus is.
void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  PressKey(GetFocus(), key, modifiers);
  Pump();
}
int Focus() { return GetDlgCtrlID(GetFocus()); }

class KeyboardTest : public WizardFixture {
 protected:
  void SetUp() override {
    WizardFixture::SetUp();
    auto& a = model_->Add(u"NODEA");
    a.disks = {Disk(1, 0x02, u""), Disk(2, kAvailable, u"D1")};
    a.partitions[2] = {_PART_INFO{1, ULONG(u'E'), 0}};
    a.connections = {Connection(u"SRV", u"C1", 5, 3, 1u << 4), Connection(u"SRV", u"C2", 6, 3, 1u << 5)};
    auto& b = model_->Add(u"NODEB");
    b.driver_mask = 2;
    b.disks = {Disk(1, kAvailable, u"D2")};
  }

  // The window as the keyboard finds it: its Tab chain and its clashing mnemonics, under `name`.
  void Look(HWND top, const std::string& name) {
    Pump();
    seen_[name] = Ids(TabChain(top));
    for (const std::string& clash : Clashes(top)) clashes_.push_back(name + " " + clash);
  }

  // Properties of the rows `rows` of `folder` (none: of the folder): `before` are the modals while the
  // sheet opens, then the sheet is looked at as `name`, `more` runs in it (`inside`: the modals that
  // brings), and OK closes it unless it was closed.
  void Properties(const char16_t* folder, std::vector<int> rows, const std::string& name,
                  std::function<void(HWND)> more, std::vector<ModalStep> before = {},
                  std::vector<ModalStep> inside = {}) {
    Show(folder);
    ASSERT_TRUE(console_->SelectResults(0, rows));
    std::vector<ModalStep> modals = std::move(before);
    modals.push_back({std::nullopt, std::nullopt, std::nullopt, [&](HWND s) {
                        Look(s, name);
                        if (more) more(s);
                        if (IsWindowVisible(s)) Click(GetDlgItem(s, IDOK));
                      }});
    for (auto& m : inside) modals.push_back(m);
    Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); }, modals);
  }

  std::map<std::string, std::string> seen_;
  std::vector<std::string> clashes_;
};

TEST_F(KeyboardTest, EveryPageIsWorkedByTheKeyboard) {
  Add(nullptr);
  Folders();
  // New Network Disk: each page, and the client page's Add dialog; the radio buttons by the arrows;
  // Escape on the client page cancels, Return on the completion page finishes.
  bool cancelled = false, finished = false;
  RunWizard(kServed, u"Network Disk", u"New Network Disk Wizard",
            [&](HWND sheet) {
              Look(sheet, "newdisk welcome");
              Next(sheet);
              SelectRow(sheet, 0);
              Look(sheet, "newdisk disk");
              Next(sheet);
              Look(sheet, "newdisk name");
              Next(sheet);
              Look(sheet, "newdisk clients");
              HWND page = CurrentPage(sheet);
              Key(Qt::Key_Down);
              EXPECT_EQ(Focus(), IDC_RESTRICT_CLIENTS);
              EXPECT_TRUE(IsDlgButtonChecked(page, IDC_RESTRICT_CLIENTS));
              EXPECT_FALSE(IsDlgButtonChecked(page, IDC_ALLOW_ANY_CLIENT));
              Look(sheet, "newdisk clients restricted");
              SetFocus(GetDlgItem(page, IDC_RESTRICT_CLIENTS));
              Key(Qt::Key_Up);
              EXPECT_EQ(Focus(), IDC_ALLOW_ANY_CLIENT);
              EXPECT_TRUE(IsDlgButtonChecked(page, IDC_ALLOW_ANY_CLIENT));
              Click(GetDlgItem(page, IDC_RESTRICT_CLIENTS));
              Click(GetDlgItem(page, IDC_ADD_CLIENT));
              Key(Qt::Key_Escape);
              cancelled = ItemText(sheet, IDC_WIZ_OUTCOME) == u"You have cancelled the wizard.";
              Look(sheet, "newdisk done");
              Key(Qt::Key_Return);
              finished = !IsWindowVisible(sheet);
              if (!finished) Finish(sheet);
            },
            {{int(IDD_ADD_CLIENT), std::nullopt, std::nullopt, [&](HWND dialog) {
                Look(dialog, "add client");
                Key(Qt::Key_Escape);
                EXPECT_FALSE(IsWindowVisible(dialog));
              }}});
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(finished);
  // The connection wizard; Return on the computer page goes on to the disks.
  RunWizard(kConnected, u"Connected Network Disk", u"Network Disk Connection Wizard", [&](HWND sheet) {
    Look(sheet, "connect welcome");
    Next(sheet);
    SetItem(sheet, IDC_WIZ_EDIT, u"nodeb");
    Look(sheet, "connect computer");
    Key(Qt::Key_Return);
    SelectRow(sheet, 0);
    Look(sheet, "connect disk");
    Next(sheet);
    Look(sheet, "connect done");
    Finish(sheet);
  });
  // The sheets of a served disk (Ctrl+Tab to its Statistics page and Ctrl+Page Up back; Escape does
  // nothing while Cancel is disabled), of a connected disk, and of the two folders with their dialogs.
  Properties(kServed, {0}, "served general", [&](HWND s) {
    Key(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_NE(GetDlgItem(CurrentPage(s), 316), nullptr) << "the Statistics page";
    Look(s, "served statistics");
    Key(Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_NE(GetDlgItem(CurrentPage(s), 288), nullptr) << "the General page";
    Key(Qt::Key_Escape);
    EXPECT_TRUE(IsWindowVisible(s));
  });
  Properties(kConnected, {0}, "connected general", nullptr);
  // The question before two connections go, left with Escape (nothing goes).
  const std::size_t connections = model_->Add(u"NODEA").connections.size();
  Act([&] {
    ASSERT_TRUE(console_->SelectResults(0, {0, 1}));
    EXPECT_TRUE(console_->PressDelete(0));
  }, {{int(IDD_YES_NO_ALL), std::nullopt, std::nullopt, [&](HWND dialog) {
        Look(dialog, "yes to all");
        Key(Qt::Key_Escape);
      }}});
  EXPECT_EQ(model_->Add(u"NODEA").connections.size(), connections);
  // The error dialog (a served disk whose partitions cannot be read), closed with Escape.
  model_->Add(u"NODEA").partitions.clear();
  Properties(kServed, {0}, "served general unknown", nullptr, {{236, std::nullopt, std::nullopt, [&](HWND dialog) {
                                                                  Look(dialog, "error");
                                                                  Key(Qt::Key_Escape);
                                                                }}});
  bool closed = false;
  Properties(kServed, {}, "security", [&](HWND s) {
    Click(GetDlgItem(CurrentPage(s), IDC_RESTRICT_CLIENTS));
    Look(s, "security restricted");
    Click(GetDlgItem(CurrentPage(s), IDC_ADD_CLIENT));
    Key(Qt::Key_Escape);
    closed = !IsWindowVisible(s);
  }, {}, {{int(IDD_ADD_CLIENT), std::nullopt, std::nullopt, [&](HWND dialog) {
         Look(dialog, "add client on security");
         Click(GetDlgItem(dialog, IDCANCEL));
       }}});
  EXPECT_TRUE(closed) << "Escape on the Security page";
  // The subnet page's toolbar: Space on its New (where an empty list puts the focus) adds an entry.
  Properties(kConnected, {}, "subnets", [&](HWND) {
    EXPECT_EQ(Focus(), IDC_SUBNET_TOOLBAR);
    Key(Qt::Key_Space);
  }, {}, {{int(IDD_ADD_SUBNET), std::nullopt, std::nullopt, [&](HWND dialog) {
         Look(dialog, "add subnet");
         Key(Qt::Key_M, Qt::AltModifier);
         EXPECT_EQ(Focus(), IDC_MASK_FIRST);
         Key(Qt::Key_I, Qt::AltModifier);
         EXPECT_EQ(Focus(), IDC_ADDRESS_FIRST);
         Click(GetDlgItem(dialog, IDCANCEL));
       }}});

  // Each window's Tab chain from the control that has the focus when it opens (a radio button that is
  // no tab stop goes on to the list after it; an empty subnet list gives the focus to the toolbar,
  // which stands after the list).
  const std::map<std::string, std::string> chains = {
      {"newdisk welcome", "12324 2"},
      {"newdisk disk", "298 12323 12324 2"},
      {"newdisk name", "296 12323 12324 2"},
      {"newdisk clients", "302 309 306 307 12323 12324 2"},
      {"newdisk clients restricted", "308 309 306 307 12323 12324 2 302 309 306 307 12323 12324 2 302 309 306 307 12323 12324"},
      {"newdisk done", "12325"},
      {"add client", "313 310 2"},
      {"connect welcome", "12324 2"},
      {"connect computer", "296 345 12323 12324 2"},
      {"connect disk", "348 298 12323 12324 2"},
      {"connect done", "12325"},
      {"served general", "1"},
      {"served statistics", "1"},
      {"connected general", "1"},
      {"yes to all", "6 354 7 2"},
      {"error", "329 1"},
      {"served general unknown", "1"},
      {"security", "302 309 306 307 1 2"},
      {"security restricted", "308 309 306 307 1 2 12321 302 309 306 307 1 2 12321 302 309 306 307 1 2"},
      {"add client on security", "313 310 2"},
      {"subnets", "1023 1 2 1010"},
      {"add subnet", "1005 1006 1007 1008 1009 1010 1011 1012 1 2"},
  };
  EXPECT_EQ(seen_, chains);
  EXPECT_EQ(clashes_, std::vector<std::string>{});
}

// In a cluster whose members register different clients: the Security warning's options by the
// arrows (the member box is enabled by the third and Tab reaches it), Escape there locks the page; the
// subnet page's member box stands before the list, and Alt+C ("&Computer:") reaches it.
TEST_F(KeyboardTest, TheClusterPagesAreWorkedByTheKeyboard) {
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  model_->Add(u"NODEA").clients = {u"X1"};
  model_->Add(u"NODEB").clients = {u"Z3"};
  Add(nullptr);
  Folders();
  Properties(kServed, {}, "locked security", nullptr,
             {{int(IDD_SECURITY_WARNING), std::nullopt, std::nullopt, [&](HWND dialog) {
                Look(dialog, "security warning");
                std::vector<int> reached;
                for (int i = 0; i < 2; ++i) {
                  Key(Qt::Key_Down);
                  reached.push_back(Focus());
                  EXPECT_TRUE(IsDlgButtonChecked(dialog, Focus()));
                }
                EXPECT_EQ(reached, (std::vector<int>{IDC_USE_ANY, IDC_USE_MEMBER}));
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_WARNING_MEMBER)));
                Key(Qt::Key_Tab);
                EXPECT_EQ(Focus(), IDC_WARNING_MEMBER);
                Key(Qt::Key_Escape);
              }}});
  Properties(kConnected, {}, "cluster subnets", [&](HWND) {
    Key(Qt::Key_Tab);
    Key(Qt::Key_C, Qt::AltModifier);
    EXPECT_EQ(Focus(), IDC_SUBNET_COMPUTER);
  });
  const std::map<std::string, std::string> chains = {
      {"security warning", "331 1 2"},
      {"locked security", "1 2"},
      {"cluster subnets", "1023 1 2 350 1010"},
  };
  EXPECT_EQ(seen_, chains);
  EXPECT_EQ(clashes_, std::vector<std::string>{});
}

}  // namespace
}  // namespace zhk::netdisk::testing
