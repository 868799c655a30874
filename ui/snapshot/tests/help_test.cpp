// The console's help over the HTML Help stand-in: the window type it sets, a popup for the pages'
// controls, the help window at its start page for every other id, and nothing without the help library
// or an installation path.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "snapshot/module/component_data.h"
#include "snapshot/tests/fixture.h"
#include "ui/help/htmlhelp.h"
#include "win32/registry.h"

namespace zhk::snapshot {
namespace {

class HelpTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    char resolved[PATH_MAX];
    const std::string hhctrl = realpath(ZHK_HHCTRL_MODULE, resolved) ? resolved : ZHK_HHCTRL_MODULE;
    setenv("ZHK_MODULE_DIR", std::filesystem::path(hhctrl).parent_path().c_str(), 1);
    HelpUnload();
    control_ = CreateWindowExW(0, u"Static", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(control_, GWLP_ID, 296);
  }
  void TearDown() override {
    DestroyWindow(control_);
    HelpUnload();
    unsetenv("ZHK_MODULE_DIR");
    ConsoleFixture::TearDown();
  }
  HWND control_ = nullptr;
};

TEST_F(HelpTest, PopupsForThePagesControlsAndTheWindowForEveryOtherId) {
  // No installation path: help stays off.
  EXPECT_EQ(HelpInitWindow(nullptr), E_UNEXPECTED);
  EXPECT_EQ(HelpShowTopic(1010, control_), E_UNEXPECTED);

  const std::u16string folder = FromUtf8(ZHK_HELP_DIR);
  const std::u16string file = folder + u"\\snapin.chm";
  testing::SetInstallPath(ZHK_HELP_DIR);
  zhk::ui::ClearHelpCalls();
  ASSERT_EQ(HelpInitWindow(nullptr), S_OK);
  auto calls = zhk::ui::HelpCalls();
  ASSERT_EQ(calls.size(), 1u);
  const zhk::ui::HelpCall& type = calls[0];
  EXPECT_EQ(type.command, HH_SET_WIN_TYPE);
  EXPECT_EQ(type.struct_size, 192);
  EXPECT_EQ(type.type_name, u"ZHKHelp_SNAPSHOT");
  EXPECT_EQ(type.caption, u"Velmora Tessivane Help");
  EXPECT_EQ(type.valid_members, 0x732u);
  EXPECT_EQ(type.properties, 0x520u);
  EXPECT_EQ(type.toolbar_flags, 0x4300Eu);
  EXPECT_EQ(type.position.left, 399);
  EXPECT_EQ(type.position.top, 0);
  EXPECT_EQ(type.position.right, 1019);
  EXPECT_EQ(type.position.bottom, 600);
  EXPECT_EQ(type.nav_width, 203);
  EXPECT_EQ(type.type_file, file);
  EXPECT_EQ(type.toc, file + u"::\\snapin.hhc");
  EXPECT_EQ(type.index, file + u"::\\snapin.hhk");
  EXPECT_EQ(type.jump1, u"Korvane");
  EXPECT_EQ(type.url_jump1, file + u"::/start.htm") << "the help file's own start page";

  // Popups for the pages' ids; the help window at its start page for the others.
  const struct {
    DWORD id;
    bool popup;
  } cases[] = {{1010, true}, {1045, false}, {1065, false}, {1076, true}, {0, false}, {1003, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    zhk::ui::ClearHelpCalls();
    EXPECT_EQ(HelpShowTopic(c.id, control_), S_OK);
    calls = zhk::ui::HelpCalls();
    ASSERT_FALSE(calls.empty());
    const zhk::ui::HelpCall& shown = calls.back();
    if (c.popup) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(shown.command, HH_TP_HELP_CONTEXTMENU);
      EXPECT_EQ(shown.inner, u"/snapin.txt");
      EXPECT_EQ(shown.pairs, (std::vector<std::pair<DWORD, DWORD>>{{296, c.id}}));
    } else {
      // The window type set again first.
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].command, HH_SET_WIN_TYPE);
      EXPECT_EQ(shown.command, HH_DISPLAY_TOPIC);
      EXPECT_EQ(shown.window_type, u"ZHKHelp_SNAPSHOT");
      EXPECT_EQ(shown.topic, u"start.htm");
    }
  }
  // Every popup id of the console has its text in the help folder.
  for (DWORD id = 1010; id <= 1076; ++id) {
    zhk::ui::ClearHelpCalls();
    HelpShowTopic(id, control_);
    calls = zhk::ui::HelpCalls();
    if (calls.size() != 1 || calls[0].command != HH_TP_HELP_CONTEXTMENU) continue;
    EXPECT_FALSE(calls[0].popup_text.empty()) << "help id " << id;
  }

  HelpUnload();
  EXPECT_EQ(HelpShowTopic(1010, control_), E_UNEXPECTED);
}

}  // namespace
}  // namespace zhk::snapshot
