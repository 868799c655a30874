// "Serve as Network Disk" from the snapshot console's context menu through the console host: the New
// Network Disk wizard without its disk page, the disk being the item's (its number, drive letter and
// owner node), its client page on the computer or on every cluster member, and the serving on Next;
// also the command reaching an extension object before it was initialised.
#include "netdisk/tests/wizard_fixture.h"
#include "netdisk_ext/tests/ext_fixture.h"

namespace zhk::netdisk_ext {
namespace {

using testing::Disk;
using testing::Item;
using zhk::netdisk::testing::AddDialog;
using zhk::netdisk::testing::Buttons;
using zhk::netdisk::testing::CurrentPage;
using zhk::netdisk::testing::Finish;
using zhk::netdisk::testing::ItemText;
using zhk::netdisk::testing::ListRows;
using zhk::netdisk::testing::Next;
using zhk::ui::testing::ModalStep;
using Names = std::vector<std::u16string>;
using namespace zhk::netdisk;

constexpr const char16_t* kServeItem = u"All Tasks/Serve as Network Disk";
constexpr const char16_t* kWizard = u"New Network Disk Wizard";

class ServeTest : public testing::ExtFixture {
 protected:
  // The wizard's sheet, `drive` run inside it.
  static ModalStep Sheet(const std::function<void(HWND)>& drive) {
    return {std::nullopt, std::u16string(kWizard), std::nullopt,
            [drive](HWND sheet) {
              zhk::ui::testing::Pump();
              drive(sheet);
            },
            std::chrono::milliseconds(60000)};
  }
  // What the client page shows: the radio button checked and the rows.
  static std::u16string Clients(HWND sheet) {
    HWND page = CurrentPage(sheet);
    std::u16string out = IsDlgButtonChecked(page, IDC_ALLOW_ANY_CLIENT) ? u"any" : u"restrict";
    for (const std::u16string& row : ListRows(GetDlgItem(page, IDC_CLIENT_LIST), 1)) out += u" " + row;
    return out;
  }
  static std::u16string Outcome(HWND sheet) {
    return ItemText(sheet, IDC_WIZ_DONE_TITLE) + u" / " + ItemText(sheet, IDC_WIZ_OUTCOME);
  }
};

// On a single computer: the four pages in order with the item's disk, its default name, the computer's
// clients (none registered: restricted to nobody), then Next serves the disk with the item's number and letter; the menu then offers "Stop
// serving".
TEST_F(ServeTest, ServesTheItemsDiskOnItsComputer) {
  // (The stand-in lists a disk it serves as a record of its own: disk 7 has none before.)
  model_->nodes[u"NODEA"].disks = {Disk(3, 0x0F, u"ND3")};
  model_->nodes[u"NODEA"].partitions[7] = {{1, u'F', 0}};
  Add({Item(u"v1 (F:)", 7, u'F')});
  ASSERT_TRUE(Select(u"v1 (F:)"));
  std::vector<std::u16string> seen;
  std::string buttons;
  std::string calls = Act([&] { EXPECT_TRUE(console_->MenuCommand(0, kServeItem)); },
                          {Sheet([&](HWND sheet) {
                            seen.push_back(ItemText(sheet, IDC_WIZ_TITLE));
                            buttons += Buttons(sheet) + " ";
                            Next(sheet);
                            seen.push_back(ItemText(sheet, IDC_WIZ_EDIT));
                            buttons += Buttons(sheet) + " ";
                            Next(sheet);
                            seen.push_back(ItemText(sheet, IDC_CLIENTS_TEXT) + u" / " + Clients(sheet));
                            buttons += Buttons(sheet) + " ";
                            Next(sheet);
                            seen.push_back(Outcome(sheet));
                            buttons += Buttons(sheet);
                            Finish(sheet);
                          })});
  EXPECT_EQ(seen, (Names{u"Welcome to the New Network Disk Wizard", u"Disk7",
                         u"You can control which clients can connect to the network disks served by this computer. / "
                         u"restrict",
                         u"Completing the New Network Disk Wizard / You have successfully served network disk Disk7."}));
  EXPECT_EQ(buttons, "N BN BN F");
  EXPECT_EQ(calls,
            // The menu asks whether the disk is served; the command asks again for the node's interface;
            // the client page asks whether the computer is a cluster (it is not).
            "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n"
            "#1 NODEA IDurivivozu.MVyrGetClusterInfo(, 64)\n"
            // The name page: the name is not in use; the client page: no client registered.
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetEnabledClientCount()\n"
            // Next: served under the item's letter, and read back.
            "#1 NODEA IDiskServicesMgr.MDSStartService(F, 7, Disk7, 0x0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(2, 0)\n");
  EXPECT_EQ(Tasks(), std::vector<std::u16string>{u"Stop serving | Stop serving this network disk"});
}

// In a cluster: the owner node of the item's pool serves it (as a cluster's, 0x40); the client page
// edits the clients of every member, each on a connection of its own.
TEST_F(ServeTest, InAClusterTheOwnerServesAndEveryMemberGetsTheClients) {
  Cluster();
  model_->nodes[u"NODEB"].disks = {Disk(3, 0x0F, u"ND3")};
  model_->nodes[u"NODEB"].partitions[7] = {{1, u'F', 0}};
  model_->nodes[u"NODEA"].clients = {u"X1"};
  model_->nodes[u"NODEB"].clients = {u"x1"};
  model_->name_space = {{u"V1", {u"P1", u"NODEB"}}};
  testing::FixtureItem disk = Item(u"v1 (F:)", 7, u'F', u"v1");
  disk.cluster_flag = 1;
  disk.owner = u"NODEB";
  Add({disk}, u"CLUS");
  ASSERT_TRUE(Select(u"v1 (F:)"));
  Tasks();  // the owner node's connection made (the extension keeps it)
  const int live = model_->objects_live;
  std::u16string text, shown, outcome;
  std::string sent;
  Act([&] { EXPECT_TRUE(console_->MenuCommand(0, kServeItem)); },
      {Sheet([&](HWND sheet) {
         Next(sheet);
         Next(sheet);
         text = ItemText(sheet, IDC_CLIENTS_TEXT);
         shown = Clients(sheet);
         zhk::ui::testing::Click(GetDlgItem(CurrentPage(sheet), IDC_ADD_CLIENT));
         Calls();
         Next(sheet);
         sent = Calls();
         outcome = Outcome(sheet);
         Finish(sheet);
       }),
       AddDialog(u"Y2")});
  // The members' connections made for the client page ended with the wizard.
  EXPECT_EQ(model_->objects_live, live);
  EXPECT_EQ(text, u"You can control which clients can connect to the network disks served by this cluster.");
  EXPECT_EQ(shown, u"restrict X1");
  EXPECT_EQ(outcome, u"Completing the New Network Disk Wizard / You have successfully served network disk Disk7.");
  // The clients first on each member, then the serving on the owner.
  const std::size_t a = sent.find("NODEA IDiskServicesMgr.MDSEnableClientNode(Y2)");
  const std::size_t b = sent.find("NODEB IDiskServicesMgr.MDSEnableClientNode(Y2)");
  const std::size_t serve = sent.find("NODEB IDiskServicesMgr.MDSStartService(F, 7, Disk7, 0x40)");
  EXPECT_NE(a, std::string::npos) << sent;
  EXPECT_NE(b, std::string::npos) << sent;
  EXPECT_NE(serve, std::string::npos) << sent;
  EXPECT_LT(std::max(a, b), serve) << sent;
  EXPECT_EQ(model_->nodes[u"NODEA"].clients, (Names{u"X1", u"Y2"}));
  EXPECT_EQ(model_->nodes[u"NODEB"].clients, (Names{u"x1", u"Y2"}));
  ASSERT_EQ(model_->nodes[u"NODEB"].disks.size(), 2u);
  EXPECT_EQ(model_->nodes[u"NODEB"].disks[1].DiskNumber, 7u);
  EXPECT_NE(model_->nodes[u"NODEB"].disks[1].Flags & 0x40, 0u);
}

// Command 100 before the object was initialised: the first console's sheet provider opens the wizard.
TEST_F(ServeTest, ACommandBeforeInitialisationOpensTheWizardOnTheFirstConsole) {
  model_->nodes[u"NODEA"].disks = {Disk(3, 0x0F, u"ND3")};
  Add({Item(u"v1 (F:)", 7, u'F')});
  FirstConsole first;
  ASSERT_NO_FATAL_FAILURE(OpenFirstConsole(&first, u"NODEA"));
  std::u16string name;
  Act([&] { EXPECT_EQ(first.menu->Command(IDM_NEW_NETWORK_DISK, first.block.get()), S_OK); }, {Sheet([&](HWND sheet) {
        Next(sheet);
        name = ItemText(sheet, IDC_WIZ_EDIT);
        zhk::netdisk::testing::Cancel(sheet);
        Finish(sheet);
      })});
  EXPECT_EQ(name, u"Disk7");
  CloseFirstConsole(first);
}

}  // namespace
}  // namespace zhk::netdisk_ext
