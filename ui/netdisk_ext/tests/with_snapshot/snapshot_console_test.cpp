// The extension under the real snapshot console in the console host (its test build, against the pool
// side of the management object's stand-in): a virtual disk's menu asks the console's own management
// object through the export block's handle, and the console's own menu and texts stay its own.
#include "console/host/console.h"
#include "snapshot/tests/fixture.h"
#include "snapshot_console.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/modal_script.h"

namespace {

using zhk::ui::testing::ModalScript;

constexpr const char16_t* kRoot = u"Vovadere Roruvez on Local Machine";

class SnapshotConsoleTest : public zhk::snapshot::testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    setenv("ZHK_MODULE_DIR", ZHK_CLUSTER_MODULE_DIR, 1);
    char resolved[PATH_MAX];
    // The snapshot console first: the extension registers under its node types.
    ASSERT_EQ(zhk::com::RegisterServerModule(realpath(ZHK_SNAPSHOT_TESTING_MODULE, resolved)), S_OK);
    ASSERT_EQ(zhk::com::RegisterServerModule(realpath(ZHK_KELOEXT, resolved)), S_OK);
  }
  void TearDown() override {
    if (host_) host_->Close(false);
    host_.reset();
    unsetenv("ZHK_MODULE_DIR");
    ConsoleFixture::TearDown();
  }
  std::vector<std::u16string> Tasks() {
    std::vector<std::u16string> items;
    for (auto& top : host_->Menu(0)) {
      if (top.text != u"All Tasks") continue;
      for (auto& item : top.items) items.push_back(item.text + u" | " + item.status);
    }
    return items;
  }
  std::unique_ptr<zhk::console::Console> host_;
};

TEST_F(SnapshotConsoleTest, AVirtualDisksMenuAsksTheConsolesOwnObject) {
  script_("pool ALPHA p1 cap=500 units=2 free=100 seg=2048 created=132000000000000000\n"
          "unit p1 u1 cap=1 units=3 type=1 number=2\n"
          "disk p1 v1 cap=200 units=2 del=7 drive=E: family=1 snap=0 number=5\n");
  host_ = std::make_unique<zhk::console::Console>();
  {
    ModalScript modals;
    modals.Expect({std::nullopt, u"Add Snap-in", std::nullopt,
                   [](HWND sheet) { zhk::ui::testing::Click(GetDlgItem(sheet, ID_WIZFINISH)); }});
    ASSERT_EQ(host_->AddSnapin(CLSID_ComponentData), S_OK);
  }
  ASSERT_TRUE(host_->Expand(0, kRoot));
  ASSERT_TRUE(host_->Expand(0, std::u16string(kRoot) + u"/p1"));
  ASSERT_TRUE(host_->SelectScope(0, std::u16string(kRoot) + u"/p1/v1 (E:)"));
  std::string before = log_();
  std::vector<std::u16string> first = Tasks();
  std::string asked = std::string(log_()).substr(before.size());
  // The node has no server driver (mask 4): asked once on the console's connection, no item of ours.
  EXPECT_NE(asked.find("IDiskServicesMgr.MDCGetConfiguration"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("MVyrConnect"), std::string::npos) << asked;
  for (const auto& item : first) EXPECT_EQ(item.find(u"Network Disk"), std::u16string::npos);
  EXPECT_FALSE(first.empty());
  // With the extension loaded, the console's own menu texts are unchanged.
  EXPECT_EQ(Tasks(), first);
}

}  // namespace
