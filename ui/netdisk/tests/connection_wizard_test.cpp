// The Network Disk Connection wizard through the console host, against the management object's double:
// the computer check, the disk list, the connection on one computer and member by member in a cluster,
// the completion page, and the pages' and connections' end.
#include "netdisk/tests/wizard_fixture.h"

#include "base/strings.h"

namespace zhk::netdisk::testing {
namespace {

constexpr const char16_t* kWizard = u"Network Disk Connection Wizard";
constexpr const char16_t* kItem = u"Connected Network Disk";

class ConnectionWizardTest : public WizardFixture {
 protected:
  void SetUp() override {
    WizardFixture::SetUp();
    auto& b = model_->Add(u"NODEB");
    b.driver_mask = 2;
    b.disks = {Disk(1, 0x0F, u"D1"), Disk(2, 0x1F, u"D2", u"NODEC"), Disk(3, 0x07, u"HIDDEN")};
  }
  // From the welcome page to the disk page over the computer `server` (the modals of the check come
  // in the run's list).
  static void ToDisks(HWND sheet, const char16_t* server) {
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_TITLE), u"Welcome to the Network Disk Connection Wizard");
    EXPECT_EQ(Buttons(sheet), "N");
    Next(sheet);
    EXPECT_EQ(Buttons(sheet), "B");
    SetItem(sheet, IDC_WIZ_EDIT, server);
    EXPECT_EQ(Buttons(sheet), server[0] != 0 ? "BN" : "B");
    Next(sheet);
  }
  // From the disk page with a typed disk name to the completion page, its title and text read, Finish.
  static std::u16string ConnectTyped(HWND sheet, const char16_t* disk) {
    SetItem(sheet, IDC_WIZ_DISK_NAME, disk);
    Next(sheet);
    std::u16string outcome = Outcome(sheet);
    Finish(sheet);
    return outcome;
  }
  static std::u16string Outcome(HWND sheet) { return ItemText(sheet, IDC_WIZ_DONE_TITLE) + u" / " + ItemText(sheet, IDC_WIZ_OUTCOME); }
};

TEST_F(ConnectionWizardTest, ConnectsToAServedDiskOfAnotherComputerAndRefreshesTheFolder) {
  Add(nullptr);
  Folders();
  Show(kConnected);
  std::u16string outcome;
  std::vector<std::u16string> rows;
  std::string calls = RunWizard(kConnected, kItem, kWizard, [&](HWND sheet) {
    ToDisks(sheet, u"nodeb");
    rows = PageRows(sheet);
    EXPECT_EQ(Buttons(sheet), "B");
    // Picking a row names its disk; the one with a client connected can be picked too.
    SelectRow(sheet, 1);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DISK_NAME), u"D2");
    EXPECT_EQ(Buttons(sheet), "BN");
    SelectRow(sheet, 1, false);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DISK_NAME), u"");
    EXPECT_EQ(Buttons(sheet), "B");
    SelectRow(sheet, 0);
    Next(sheet);
    outcome = Outcome(sheet);
    EXPECT_EQ(Buttons(sheet), "F");
    EXPECT_FALSE(Enabled(sheet, IDCANCEL));
    Finish(sheet);
  });
  EXPECT_EQ(rows, (std::vector<std::u16string>{u"D1 | Available", u"D2 | Not available"}));
  EXPECT_EQ(outcome, u"Completing the Network Disk Connection Wizard / You have successfully connected to network disk D1.");
  EXPECT_EQ(calls,
            "#2 - IDurivivozu.MVyrGetLocalNode()\n"
            "#2 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n"
            "#3 NODEB IDurivivozu.MVyrConnect(nodeb, 2)\n"
            "#3 NODEB IDiskServicesMgr.MDCGetConfiguration()\n"
            "#3 NODEB IDiskServicesMgr.MDSGetDiskCount()\n"
            "#3 NODEB IDiskServicesMgr.MDSGetDiskStatus(3, 0)\n"
            "#2 NODEA IDiskServicesMgr.MDCMountService(NODEB, D1, 0)\n"
            // The posted refresh refills the connected folder as the sheet closes.
            "#1 NODEA IDiskServicesMgr.MDCGetServiceCount()\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceList(1)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(NODEB, D1)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(NODEB, D1)\n"
            // Each of the wizard's connections ends once, with the last page holding it.
            "#2 NODEA IDurivivozu.MVyrDisconnect()\n"
            "#3 NODEB IDurivivozu.MVyrDisconnect()\n");
  // The connected folder shows the new connection without a refresh; every page is gone.
  EXPECT_EQ(console_->ResultRows(0).size(), 1u);
  EXPECT_EQ(Pages(), 0);
  EXPECT_EQ(model_->objects_live, 1);
}

// The calls without the objects' numbers.
std::string Bare(const std::string& calls) {
  std::string out;
  std::size_t at = 0;
  while (at < calls.size()) {
    std::size_t end = calls.find('\n', at);
    std::string line = calls.substr(at, end - at);
    if (!line.empty() && line[0] == '#') line = line.substr(line.find(' ') + 1);
    // The console's own refill and the wizard's own connection to the managed computer are not the
    // point here.
    if (line.find("MDCGetService") == std::string::npos && line.find("MVyrGetLocalNode") == std::string::npos &&
        line.find("MVyrConnect(NODEA, 0)") == std::string::npos && line.find("NODEA IDurivivozu.MVyrDisconnect") == std::string::npos) {
      out += line + "\n";
    }
    at = end + 1;
  }
  return out;
}

constexpr const char16_t* kConnectedD9 = u"Completing the Network Disk Connection Wizard / You have successfully connected to network disk D9.";

TEST_F(ConnectionWizardTest, TheComputerCheckConnectsNothingWhenTheServerCannotBeReached) {
  Add(nullptr);
  Folders();
  struct Case {
    const char* what;
    std::u16string server;
    std::function<void(zhk::vyrmgrc_double::Model*)> set_up;
    std::string calls;
  } const cases[] = {
      {"a refused connection", u"nodeb",
       [](auto* m) { m->Fail(u"NODEB", "MVyrConnect", 0x21000031); },
       "NODEB IDurivivozu.MVyrConnect(nodeb, 2)\n"},
      {"an unknown computer", u"nodez", [](auto*) {}, "NODEZ IDurivivozu.MVyrConnect(nodez, 2)\n"},
      {"a management object that cannot be made", u"nodeb",
       [](auto* m) { m->create_result = E_FAIL; }, ""},
      {"a name longer than 259 characters", std::u16string(260, u'N'), [](auto*) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string outcome, shown;
    std::vector<std::u16string> rows{u"?"};
    std::string calls = RunWizard(kConnected, kItem, kWizard, [&](HWND sheet) {
      c.set_up(model_);
      ToDisks(sheet, c.server.c_str());
      rows = PageRows(sheet);
      model_->create_result = S_OK;
      model_->faults.clear();
      // A disk name typed by hand is still connected.
      outcome = ConnectTyped(sheet, u"D9");
      Back(sheet);
    });
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(outcome, kConnectedD9);
    EXPECT_EQ(Bare(calls), c.calls + "NODEA IDiskServicesMgr.MDCMountService(" +
                               zhk::ToUtf8(zhk::FoldCase(c.server)) + ", D9, 0)\n");
    EXPECT_EQ(Pages(), 0);
    model_->nodes[u"NODEA"].connections.clear();
  }
}

TEST_F(ConnectionWizardTest, AClusterMemberStandsForItsClusterAndListsEveryMembersDisks) {
  Cluster({{u"NODEB", 2}, {u"NODEC", 2}});
  model_->nodes[u"NODEB"].disks = {Disk(1, 0x0F, u"D1")};
  model_->nodes[u"NODEC"].disks = {Disk(4, 0x0F, u"D5"), Disk(5, 0x2F, u"CONF")};
  Add(nullptr);
  Folders();
  for (bool by_member : {true, false}) {
    SCOPED_TRACE(by_member ? "named by a member" : "named by the cluster");
    std::u16string shown, outcome;
    std::vector<std::u16string> rows;
    std::vector<ModalStep> modals;
    if (by_member) {
      modals.push_back(Box(u"Warning", u"Computer 'nodeb' is a member of the 'CLUS' cluster.  The cluster name will be used."));
    }
    std::string calls = RunWizard(kConnected, kItem, kWizard, [&](HWND sheet) {
      ToDisks(sheet, by_member ? u"nodeb" : u"clus");
      rows = PageRows(sheet);
      // Back on the computer page the box shows the cluster's name.
      Back(sheet);
      shown = ItemText(sheet, IDC_WIZ_EDIT);
      Next(sheet);
      SelectRow(sheet, 1);
      Next(sheet);
      outcome = Outcome(sheet);
      Finish(sheet);
    }, modals);
    EXPECT_EQ(rows, (std::vector<std::u16string>{u"CONF | Available", u"D1 | Available", u"D5 | Available"}));
    EXPECT_EQ(shown, by_member ? u"CLUS" : u"clus");
    EXPECT_EQ(outcome, u"Completing the Network Disk Connection Wizard / You have successfully connected to network disk D1.");
    auto check = [](const std::string& typed) {
      std::string upper = typed == "nodeb" ? "NODEB" : "CLUS";
      return upper + " IDurivivozu.MVyrConnect(" + typed + ", 2)\n"
             "NODEB IDurivivozu.MVyrGetClusterInfo(" + typed + ", 64)\n"
             "NODEB IDurivivozu.MVyrGetClusterInfo(CLUS, 2)\n"
             "NODEB IDurivivozu.MVyrConnect(NODEB, 0)\n"
             "NODEC IDurivivozu.MVyrConnect(NODEC, 0)\n"
             // The check's own connection to the name typed ends once the members have theirs.
             "NODEB IDurivivozu.MVyrDisconnect()\n"
             "NODEB IDiskServicesMgr.MDCGetConfiguration()\n"
             "NODEB IDiskServicesMgr.MDSGetDiskCount()\n"
             "NODEB IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n"
             "NODEC IDiskServicesMgr.MDCGetConfiguration()\n"
             "NODEC IDiskServicesMgr.MDSGetDiskCount()\n"
             "NODEC IDiskServicesMgr.MDSGetDiskStatus(2, 0)\n";
    };
    const std::string members_end = "NODEB IDurivivozu.MVyrDisconnect()\nNODEC IDurivivozu.MVyrDisconnect()\n";
    // Back on the computer page lets go of the members; Next finds them again by the name shown.
    EXPECT_EQ(Bare(calls), check(by_member ? "nodeb" : "clus") + members_end + check(by_member ? "CLUS" : "clus") +
                               "NODEA IDiskServicesMgr.MDCMountService(CLUS, D1, 0)\n" + members_end);
    model_->nodes[u"NODEA"].connections.clear();
  }
}

TEST_F(ConnectionWizardTest, AManagedClusterConnectsThroughTheFirstMemberAble) {
  constexpr const char16_t* kFailed = u"An error occurred. / ";
  struct Case {
    const char* what;
    ULONG mask_a, mask_x;
    std::function<void(zhk::vyrmgrc_double::Model*)> faults;
    std::u16string outcome;
    std::string mounts;
  } const cases[] = {
      {"the first member without the client driver", 2, 3, [](auto*) {}, kConnectedD9,
       "NODEX IDiskServicesMgr.MDCMountService(NODEB, D9, 0)\n"},
      {"every member failing: the last member's text", 3, 3,
       [](auto* m) {
         m->Fail(u"NODEA", "MDCMountService", 0xE0010006);
         m->Fail(u"NODEX", "MDCMountService", 0xE0010003);
       },
       std::u16string(kFailed) + u"The disk is already being served.",
       "NODEA IDiskServicesMgr.MDCMountService(NODEB, D9, 0)\nNODEX IDiskServicesMgr.MDCMountService(NODEB, D9, 0)\n"},
      {"a member whose call throws, then one that connects", 3, 3,
       [](auto* m) { m->Raise(u"NODEA", "MDCMountService"); }, kConnectedD9,
       "NODEA IDiskServicesMgr.MDCMountService(NODEB, D9, 0)\nNODEX IDiskServicesMgr.MDCMountService(NODEB, D9, 0)\n"},
      {"no member whose configuration can be read", 3, 3,
       [](auto* m) {
         m->Fail(u"NODEA", "MDCGetConfiguration", 0x21000031);
         m->Fail(u"NODEX", "MDCGetConfiguration", 0x21000031);
       },
       std::u16string(kFailed) + u"The network disk driver is not currently running.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    model_->Add(u"NODEB").driver_mask = 2;
    Cluster({{u"NODEA", c.mask_a}, {u"NODEX", c.mask_x}});
    Add(nullptr);
    Folders();
    c.faults(model_);
    std::u16string outcome;
    std::string calls = RunWizard(kConnected, kItem, kWizard, [&](HWND sheet) {
      ToDisks(sheet, u"nodeb");
      outcome = ConnectTyped(sheet, u"D9");
    });
    EXPECT_EQ(outcome, c.outcome);
    std::string mounts;
    for (std::size_t at = 0; (at = calls.find("MDCMountService", at)) != std::string::npos; ++at) {
      std::size_t begin = calls.rfind('\n', at) + 1;
      mounts += Bare(calls.substr(begin, calls.find('\n', at) + 1 - begin));
    }
    EXPECT_EQ(mounts, c.mounts);
    EXPECT_EQ(Pages(), 0);
    console_->Close(false);
    console_.reset();
    EXPECT_EQ(model_->objects_live, 0);
  }
}

TEST_F(ConnectionWizardTest, CancelAndAFailedListLeaveNothingBehind) {
  Add(nullptr);
  Folders();
  // Cancel on the computer page shows the completion page; nothing is connected.
  std::u16string outcome;
  std::string calls = RunWizard(kConnected, kItem, kWizard, [&](HWND sheet) {
    Next(sheet);
    SetItem(sheet, IDC_WIZ_EDIT, u"nodeb");
    Cancel(sheet);
    outcome = Outcome(sheet);
    EXPECT_EQ(Buttons(sheet), "F");
    Finish(sheet);
  });
  EXPECT_EQ(outcome, u"Completing the Network Disk Connection Wizard / You have cancelled the wizard.");
  EXPECT_EQ(Bare(calls), "");
  EXPECT_EQ(Pages(), 0);
  EXPECT_EQ(model_->objects_live, 1);

  // A list that cannot be read is reported; back to a computer whose check fails lists nothing; Next
  // without a disk name asks for one.
  model_->Fail(u"NODEB", "MDSGetDiskCount", 0xE0010006);
  std::vector<std::u16string> rows{u"?"};
  calls = RunWizard(kConnected, kItem, kWizard, [&](HWND sheet) {
    ToDisks(sheet, u"nodeb");
    model_->faults.clear();
    Back(sheet);
    Next(sheet);
    EXPECT_EQ(PageRows(sheet).size(), 2u);
    Back(sheet);
    SetItem(sheet, IDC_WIZ_EDIT, u"nodez");
    Next(sheet);
    rows = PageRows(sheet);
    Next(sheet);
    Cancel(sheet);
    Finish(sheet);
  }, {ErrorDialog(u"Error enumerating the list of served network disks.", u"e0010006"),
      Box(u"Error", u"Please select a network disk.")});
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(calls.find("MDCMountService"), std::string::npos);
  EXPECT_EQ(Pages(), 0);
  EXPECT_EQ(model_->objects_live, 1);
}

}  // namespace
}  // namespace zhk::netdisk::testing
