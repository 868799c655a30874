// The extension's context menu on the snapshot console's items through the console host: which item a
// virtual disk or snapshot gets from what its node says (the stand-in's exact log), and in a cluster the
// owner node's connection, made once per node.
#include "netdisk_ext/tests/ext_fixture.h"

namespace zhk::netdisk_ext {
namespace {

using testing::Disk;
using testing::Item;

// Tasks() joins an item's text and status with " | ", so each constant pins down both halves of
// one menu item.
const std::u16string kServe = u"Serve as Network Disk | Serve as a network disk";
const std::u16string kStop = u"Stop serving | Stop serving this network disk";
// The low four bits together. A case below clears just bit 3 (0x07) and gets the serve item, so
// all four have to be set for the stop item.
constexpr ULONG kAvailable = 0x0F;

// What a single computer's node is asked to tell whether disk 7 is served.
const std::string kAsked =
    "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
    "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
    "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(2, 0)\n";

class MenuTest : public testing::ExtFixture {};

// Each row changes one thing in a common setup, a console item for unit 7 and a node with two
// disks, then compares both the menu and the exact calls. An empty call log means the answer came
// from the item alone, before any node was asked. A log that stops early shows the query at which
// the extension gave up.
TEST_F(MenuTest, TheItemFollowsWhatTheNodeSays) {
  struct Case {
    const char* what;
    std::function<void(testing::FixtureItem&, vyrmgrc_double::Node&)> setup;
    std::vector<std::u16string> tasks;
    std::string calls;
    LONG allowed = CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK;
  };
  const Case cases[] = {
      {"no export block", [](auto& item, auto&) { item.has_export = false; }, {}, ""},
      {"no management object", [](auto& item, auto&) { item.object = testing::FixtureItem::kNoObject; }, {}, ""},
      {"a handle the process's table does not hold",
       [](auto& item, auto&) { item.object = testing::FixtureItem::kForgedHandle; }, {}, ""},
      {"clustered without a drive letter",
       [](auto& item, auto&) {
         item.cluster_flag = 1;
         item.letter = 0;
       },
       {}, ""},
      {"not served", [](auto&, auto&) {}, {kServe}, kAsked},
      {"served", [](auto&, auto& node) { node.disks[1].Flags = kAvailable; }, {kStop}, kAsked},
      {"served but not available", [](auto&, auto& node) { node.disks[1].Flags = 0x07; }, {kServe}, kAsked},
      {"no disks at all", [](auto&, auto& node) { node.disks.clear(); }, {kServe},
       "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"},
      {"the server driver missing", [](auto&, auto& node) { node.driver_mask = 1; }, {},
       "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"},
      {"the configuration failing",
       [this](auto&, auto&) { model_->Fail(u"NODEA", "MDCGetConfiguration", 0xE0010005); }, {},
       "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"},
      {"the count failing", [this](auto&, auto&) { model_->Fail(u"NODEA", "MDSGetDiskCount", 0xE0010005); }, {},
       "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"},
      {"the list failing", [this](auto&, auto&) { model_->Fail(u"NODEA", "MDSGetDiskStatus", 0xE0010005); }, {},
       kAsked},
      {"the list's call failing", [this](auto&, auto&) { model_->Raise(u"NODEA", "MDSGetDiskStatus"); }, {}, kAsked},
      {"NEW not allowed", [](auto&, auto& node) { node.disks[1].Flags = kAvailable; }, {}, kAsked,
       CCM_INSERTIONALLOWED_TASK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    node.driver_mask = 3;
    // The order matters: the rows change disk 7 as disks[1]. Disk 3 has the available flags from
    // the start, so a search that ignored the unit number would offer "Stop serving" in the "not
    // served" row. The two entries also give the 2 in MDSGetDiskStatus(2, 0).
    node.disks = {Disk(3, kAvailable, u"ND3"), Disk(7, 0x03, u"ND7")};
    testing::FixtureItem item = Item(u"v1 (F:)", 7, u'F');
    // The row's change comes after the defaults, which it overrides, and before Add(), which gets
    // a copy of the item.
    c.setup(item, node);
    Add({item});
    ASSERT_TRUE(Select(u"v1 (F:)"));
    // Drops whatever the selection logged, so that the log read after Tasks() holds the menu's own
    // queries.
    Calls();
    EXPECT_EQ(Tasks(c.allowed), c.tasks);
    EXPECT_EQ(Calls(), c.calls);
    console_->Close(false);
    console_.reset();
  }
}

TEST_F(MenuTest, AClusteredObjectAsksItsOwnerNodeOverOneConnectionPerNode) {
  Cluster();
  // Disk 7 is set up as served on NODEB alone, so the stop item below can come only from asking
  // the owner. The console's own object talks to NODEA, where just the name space is looked up.
  model_->nodes[u"NODEB"].disks = {Disk(7, kAvailable, u"ND7")};
  // The keys are in upper case while the items are named v1 and s1, and the log shows the names
  // passed on unchanged: the lookup has to match without regard to case.
  model_->name_space = {{u"V1", {u"P1", u"NODEB"}}, {u"S1", {u"P1", u"nodeb"}}};
  testing::FixtureItem disk = Item(u"v1 (F:)", 7, u'F', u"v1");
  disk.cluster_flag = 1;
  testing::FixtureItem snapshot = Item(u"s1 (G:)", 8, u'G', u"s1");
  snapshot.type = kSnapshotNodeType;
  snapshot.cluster_flag = 1;
  testing::FixtureItem unknown = Item(u"x1 (H:)", 9, u'H', u"x1");
  unknown.cluster_flag = 1;
  Add({disk, snapshot, unknown}, u"CLUS");

  ASSERT_TRUE(Select(u"v1 (F:)"));
  Calls();
  EXPECT_EQ(Tasks(), std::vector<std::u16string>{kStop});
  EXPECT_EQ(Calls(),
            "#1 NODEA IQuilletMgr.MQlQueryNameSpace(v1)\n"
            "#2 NODEB IDurivivozu.MVyrConnect(NODEB, 0)\n"
            "#2 NODEB IDiskServicesMgr.MDCGetConfiguration()\n"
            "#2 NODEB IDiskServicesMgr.MDSGetDiskCount()\n"
            "#2 NODEB IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n");
  // The snapshot's pool is on the same node, named in another case: the connection is the same.
  ASSERT_TRUE(Select(u"s1 (G:)"));
  Calls();
  // NODEB lists disk 7 but not unit 8, so the snapshot counts as not served and gets the serve
  // item.
  EXPECT_EQ(Tasks(), std::vector<std::u16string>{kServe});
  EXPECT_EQ(Calls(),
            "#1 NODEA IQuilletMgr.MQlQueryNameSpace(s1)\n"
            "#2 NODEB IDiskServicesMgr.MDCGetConfiguration()\n"
            "#2 NODEB IDiskServicesMgr.MDSGetDiskCount()\n"
            "#2 NODEB IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n");
  // A name the name space does not know (its status is a success code) gives no item and no connection.
  ASSERT_TRUE(Select(u"x1 (H:)"));
  Calls();
  EXPECT_TRUE(Tasks().empty());
  EXPECT_EQ(Calls(), "#1 NODEA IQuilletMgr.MQlQueryNameSpace(x1)\n");
  // The owner's connection ends with the console.
  console_->Close(false);
  // The log is read between Close() and the reset, so it is the closing itself that must
  // disconnect object #2. A search is enough, as other calls may be logged around it.
  EXPECT_NE(Calls().find("#2 NODEB IDurivivozu.MVyrDisconnect()"), std::string::npos);
  console_.reset();
}

TEST_F(MenuTest, AnOwnerNodeThatCannotBeReachedIsTriedAgainByTheNextMenu) {
  Cluster();
  model_->nodes[u"NODEB"].down = true;
  model_->nodes[u"NODEB"].disks = {Disk(7, kAvailable, u"ND7")};
  model_->name_space = {{u"V1", {u"P1", u"NODEB"}}};
  testing::FixtureItem disk = Item(u"v1 (F:)", 7, u'F', u"v1");
  disk.cluster_flag = 1;
  Add({disk}, u"CLUS");
  ASSERT_TRUE(Select(u"v1 (F:)"));
  Calls();
  EXPECT_TRUE(Tasks().empty());
  EXPECT_EQ(Calls(),
            "#1 NODEA IQuilletMgr.MQlQueryNameSpace(v1)\n"
            "#2 NODEB IDurivivozu.MVyrConnect(NODEB, 0)\n");
  // The item stays selected; just the node's state changes. The next menu has to ask afresh, so a
  // failed connection must not be remembered as the node's answer.
  model_->nodes[u"NODEB"].down = false;
  EXPECT_EQ(Tasks(), std::vector<std::u16string>{kStop});
  // The number is #3: the second attempt uses a new object and not the one whose connection
  // failed.
  EXPECT_NE(Calls().find("#3 NODEB IDurivivozu.MVyrConnect(NODEB, 0)"), std::string::npos);
}

}  // namespace
}  // namespace zhk::netdisk_ext
