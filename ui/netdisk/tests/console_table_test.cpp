// The console through the console host, as a user adds and uses it, against the management object's
// stand-in: the calls each action makes (the stand-in's exact log), the messages shown, the scope tree
// and the menus.
#include "netdisk/tests/console_fixture.h"

namespace zhk::netdisk {
namespace {

using testing::Box;
using testing::ErrorDialog;
using testing::kConnected;
using testing::kLocalRoot;
using testing::kServed;
using zhk::console::Console;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;

using ConsoleTableTest = testing::ConsoleFixture;

// Each case starts from an emptied model, adds the snap-in through its page and compares root,
// folders and log. The log is read after Folders(), which expands the root, so it also covers
// whatever calls the expansion makes.
TEST_F(ConsoleTableTest, AddingTheSnapinConnectsAsTheSelectComputerPageSays) {
  struct Case {
    const char* what;
    std::function<void(testing::NodeFixture&, vyrmgrc_double::Model&)> setup;
    const char16_t* computer;
    std::vector<ModalStep> modals;
    std::string calls;
    std::u16string root;
    std::vector<std::u16string> folders;
  };
  auto none = [](testing::NodeFixture&, vyrmgrc_double::Model&) {};
  // Add() with a known name answers the existing node, so the masks set after the loop go to the
  // two nodes that already carry the cluster. NODEA gets mask 1 (connected disks) and NODEB mask 2
  // (served disks): no member has both, so two folders mean that the masks of the members were
  // combined.
  auto cluster = [](testing::NodeFixture&, vyrmgrc_double::Model& m) {
    for (auto n : {u"NODEA", u"NODEB"}) {
      auto& node = m.Add(n);
      node.cluster = u"CLUS";
      node.members = {u"NODEA", u"NODEB"};
    }
    m.Add(u"NODEA").driver_mask = 1;
    m.Add(u"NODEB").driver_mask = 2;
  };
  // Object #1 asks for the cluster and its members, then each member is connected through an
  // object of its own, #2 and #3. All connects come before the first configuration call, which is
  // why the masks are a separate string.
  const std::string member_calls =
      "#1 NODEA IDurivivozu.MVyrGetClusterInfo(NODEA, 64)\n"
      "#1 NODEA IDurivivozu.MVyrGetClusterInfo(CLUS, 2)\n"
      "#2 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n"
      "#3 NODEB IDurivivozu.MVyrConnect(NODEB, 0)\n";
  const std::string member_masks =
      "#2 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
      "#3 NODEB IDiskServicesMgr.MDCGetConfiguration()\n";
  const Case cases[] = {
      {"the local computer", none, nullptr, {},
       "#1 - IDurivivozu.MVyrGetLocalNode()\n#1 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n"
       "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n",
       kLocalRoot, {kConnected, kServed}},
      {"another computer", [](testing::NodeFixture&, vyrmgrc_double::Model& m) { m.Add(u"NODEB").driver_mask = 2; },
       u"NODEB", {}, "#1 NODEB IDurivivozu.MVyrConnect(NODEB, 0)\n#1 NODEB IDiskServicesMgr.MDCGetConfiguration()\n",
       u"Zuruded Oroz Eraroru on NODEB", {kServed}},
      {"a refusing node: its error, no folders",
       [](testing::NodeFixture&, vyrmgrc_double::Model& m) { m.Add(u"NODEB").down = true; }, u"NODEB",
       {ErrorDialog(u"Unable to connect to node NODEB.", u"21000031")}, "#1 NODEB IDurivivozu.MVyrConnect(NODEB, 0)\n",
       u"Zuruded Oroz Eraroru on NODEB", {}},
      {"a cluster member by its node name: the cluster's name is used", cluster, u"NODEA",
       {Box(u"Warning", u"Computer 'NODEA' is a member of the 'CLUS' cluster.  The cluster name will be used.")},
       "#1 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n" + member_calls + member_masks, u"Zuruded Oroz Eraroru on CLUS",
       {kConnected, kServed}},
      {"a cluster member as the local computer: no warning", cluster, nullptr, {},
       "#1 - IDurivivozu.MVyrGetLocalNode()\n#1 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n" + member_calls + member_masks,
       u"Zuruded Oroz Eraroru on CLUS", {kConnected, kServed}},
      {"a member down is left out",
       [cluster](testing::NodeFixture& f, vyrmgrc_double::Model& m) {
         // The cluster must be set up first, since `down` is then put on its NODEB. The log still
         // has the connect attempt of #3 but no configuration call for it, so NODEA's mask 1 alone
         // decides and the served folder is absent.
         cluster(f, m);
         m.Add(u"NODEB").down = true;
       },
       nullptr, {},
       "#1 - IDurivivozu.MVyrGetLocalNode()\n#1 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n" + member_calls +
           "#2 NODEA IDiskServicesMgr.MDCGetConfiguration()\n",
       u"Zuruded Oroz Eraroru on CLUS", {kConnected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The model and seen_ start over together, so that a case's log holds its own calls. NODEA is
    // then made again with mask 3, as in SetUp, before the case changes it.
    model_->Reset();
    seen_ = 0;
    model_->Add(u"NODEA").driver_mask = 3;
    SetClusterTools(true);
    c.setup(*this, *model_);
    Add(c.computer, c.modals);
    EXPECT_EQ(Root(), c.root);
    EXPECT_EQ(Folders(), c.folders);
    EXPECT_EQ(Calls(), c.calls);
    // Add() makes a new console each time and TearDown closes just the last one, so each case
    // closes its own, in TearDown's order: Close, then reset.
    console_->Close(false);
    console_.reset();
  }
}

// The cluster tools are looked for once per process (here: per load of the module).
TEST_F(ConsoleTableTest, AClusterWithoutTheClusterToolsIsNotManaged) {
  // NODEA keeps mask 3 from SetUp, so it would have both folders by its drivers. The empty folder
  // list below therefore comes from the refusal.
  for (auto n : {u"NODEA", u"NODEB"}) {
    auto& node = model_->Add(n);
    node.cluster = u"CLUS";
    node.members = {u"NODEA", u"NODEB"};
  }
  // Must come before Add(), because the tools are looked for while the snap-in is being added.
  SetClusterTools(false);
  Add(u"NODEA", {Box(u"Error",
                     u"You are attempting to manage a Microsoft Cluster Services server, but you have not installed "
                     u"the Microsoft Cluster Services Management Tools.\r\n\r\nYou must  install these tools before "
                     u"managing this computer.")});
  EXPECT_EQ(Root(), u"Zuruded Oroz Eraroru on NODEA");
  EXPECT_EQ(Folders(), std::vector<std::u16string>{});
  // The connect tells that the node is in a cluster. It is then dropped without asking for the
  // cluster's members or the configuration, and the root keeps the node's name instead of CLUS.
  EXPECT_EQ(Calls(), "#1 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n#1 NODEA IDurivivozu.MVyrDisconnect()\n");
}

TEST_F(ConsoleTableTest, AnEmptyComputerNameIsRefusedWithoutACall) {
  console_ = std::make_unique<Console>();
  ModalScript script;
  // The error box appears inside the click on Finish, while this step is still running; that is
  // why it is the script's second step. Cancel is needed at the end, or the modal sheet would stay
  // open and AddSnapin would not return.
  script.Expect({std::nullopt, u"Add Snap-in", std::nullopt, [](HWND sheet) {
                   HWND page = PropSheet_GetCurrentPageHwnd(sheet);
                   Click(GetDlgItem(page, IDC_ANOTHER_COMPUTER));
                   Click(GetDlgItem(sheet, ID_WIZFINISH));
                   // The page stays open.
                   EXPECT_EQ(PropSheet_GetCurrentPageHwnd(sheet), page);
                   Click(GetDlgItem(sheet, IDCANCEL));
                 }});
  script.Expect(Box(u"Error", u"The computer name is invalid.\r\n\r\nPlease provide a valid computer name."));
  ASSERT_EQ(console_->AddSnapin(CLSID_KeloMgr), S_OK);
  EXPECT_EQ(script.Pending(), 0u);
  // AddSnapin answers S_OK for a cancelled sheet too, so the refusal is told from the empty log
  // and the absent folders.
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Folders(), std::vector<std::u16string>{});
}

// Mask bit 1 brings the connected folder and bit 2 the served one, so 3 brings both and 0 none. In
// the last case the mask is 3 but the configuration call fails with 5, and no folder may appear.
TEST_F(ConsoleTableTest, TheFoldersFollowTheDriversInstalled) {
  struct Case {
    ULONG mask;
    bool fails;
    std::vector<std::u16string> folders;
  } const cases[] = {{1, false, {kConnected}}, {2, false, {kServed}}, {3, false, {kConnected, kServed}},
                     {0, false, {}},           {3, true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask " << c.mask << (c.fails ? " failing" : ""));
    // The model is not reset between these cases, so a failure set for one would otherwise last
    // into the next.
    model_->faults.clear();
    model_->Add(u"NODEA").driver_mask = c.mask;
    if (c.fails) model_->Fail(u"NODEA", "MDCGetConfiguration", 5, S_OK);
    Add(nullptr);
    EXPECT_EQ(Folders(), c.folders);
    // Expanding the root again inserts nothing more.
    EXPECT_EQ(Folders(), c.folders);
    console_->Close(false);
    console_.reset();
  }
}

TEST_F(ConsoleTableTest, TheFoldersNewMenuStartsTheirWizards) {
  Add(nullptr);
  // Folders() also expands the root, which puts the folders selected below into the tree.
  ASSERT_EQ(Folders().size(), 2u);
  struct Case {
    const char16_t* folder;
    const char16_t* item;
    const char16_t* wizard;
  } const cases[] = {{kServed, u"Network Disk", u"New Network Disk Wizard"},
                     {kConnected, u"Connected Network Disk", u"Network Disk Connection Wizard"}};
  for (const Case& c : cases) {
    std::u16string path = Root() + u"/" + c.folder;
    ASSERT_TRUE(console_->SelectScope(0, path));
    auto menu = console_->Menu(0);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].text, u"New");
    ASSERT_EQ(menu[0].items.size(), 1u);
    EXPECT_EQ(menu[0].items[0].text, c.item);
    // Without the New point nothing is added.
    EXPECT_TRUE(console_->Menu(0, CCM_INSERTIONALLOWED_TASK).empty());
    // The item opens its wizard; Cancel shows the wizard's completion page, Finish closes it.
    ModalScript script;
    script.Expect({std::nullopt, std::u16string(c.wizard), std::nullopt, [](HWND sheet) {
                     SendMessageW(sheet, WM_COMMAND, IDCANCEL, 0);
                     SendMessageW(sheet, WM_COMMAND, ID_WIZFINISH, 0);
                   }});
    // The command returns once the modal wizard has closed; an empty script afterwards proves that
    // the wizard with the expected caption came.
    EXPECT_TRUE(console_->MenuCommand(0, std::u16string(u"New/") + c.item));
    EXPECT_EQ(script.Pending(), 0u);
  }
  // The root has no New items.
  ASSERT_TRUE(console_->SelectScope(0, Root()));
  EXPECT_TRUE(console_->Menu(0).empty());
}

TEST_F(ConsoleTableTest, AnUnconnectedSnapinHasNoMenuItems) {
  model_->Add(u"NODEB").down = true;
  Add(u"NODEB", {ErrorDialog(u"Unable to connect to node NODEB.", u"21000031")});
  // The root stays in the tree although the connect failed, so it can be selected.
  ASSERT_TRUE(console_->SelectScope(0, Root()));
  EXPECT_TRUE(console_->Menu(0).empty());
}

}  // namespace
}  // namespace zhk::netdisk
