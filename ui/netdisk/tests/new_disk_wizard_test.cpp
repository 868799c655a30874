// The New Network Disk wizard through the console host, against the management object's double: the page
// order, the disk list, the name, the serving on Next of the client page and its hand-off to the
// console, the completion page, and the pages' and connections' end.
#include "netdisk/tests/wizard_fixture.h"

#include "base/strings.h"

namespace zhk::netdisk::testing {
namespace {

constexpr const char16_t* kWizard = u"New Network Disk Wizard";
constexpr const char16_t* kItem = u"Network Disk";
constexpr ULONG kSigned = 0x02;  // a disk with a signature, not served
using Names = std::vector<std::u16string>;
using zhk::ui::testing::Click;

_PART_INFO Part(ULONG number, WCHAR letter) { return _PART_INFO{number, ULONG(letter), 0}; }

class NewDiskWizardTest : public WizardFixture {
 protected:
  void SetUp() override {
    WizardFixture::SetUp();
    auto& a = model_->Add(u"NODEA");
    a.disks = {Disk(1, kSigned, u""), Disk(2, 0x0F, u"SERVED"), Disk(3, kSigned, u"")};
    a.partitions[1] = {Part(1, u'E'), Part(2, 0), Part(3, u'F')};
  }
  static std::u16string Outcome(HWND sheet) {
    return ItemText(sheet, IDC_WIZ_DONE_TITLE) + u" / " + ItemText(sheet, IDC_WIZ_OUTCOME);
  }
  // What the client page shows: "any" or "restrict" (the radio button checked, "-" for neither), the
  // rows, and "locked" when the radio buttons are disabled.
  static std::u16string Clients(HWND sheet) {
    HWND page = CurrentPage(sheet);
    std::u16string out = IsDlgButtonChecked(page, IDC_ALLOW_ANY_CLIENT)  ? u"any"
                         : IsDlgButtonChecked(page, IDC_RESTRICT_CLIENTS) ? u"restrict"
                                                                           : u"-";
    for (const std::u16string& row : ListRows(GetDlgItem(page, IDC_CLIENT_LIST), 1)) out += u" " + row;
    if (!IsWindowEnabled(GetDlgItem(page, IDC_ALLOW_ANY_CLIENT))) out += u" locked";
    return out;
  }
  // From the welcome page to the name page with row `row` of the disk page.
  static void ToName(HWND sheet, int row) {
    Next(sheet);
    SelectRow(sheet, row);
    Next(sheet);
  }
};

TEST_F(NewDiskWizardTest, ServesTheChosenDiskAndEveryViewOfTheFolderGainsIt) {
  Add(nullptr);
  Folders();
  const int second = console_->NewView();
  Show(kServed);
  Show(kServed, {}, second);
  std::vector<std::u16string> titles, rows;
  std::u16string name, outcome;
  std::string buttons;
  std::string calls = RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    titles.push_back(ItemText(sheet, IDC_WIZ_TITLE));
    buttons += Buttons(sheet) + " ";
    Next(sheet);
    titles.push_back(ItemText(sheet, IDC_WIZ_TITLE));
    rows = PageRows(sheet);
    buttons += Buttons(sheet) + " ";
    SelectRow(sheet, 0);
    buttons += Buttons(sheet) + " ";
    Next(sheet);
    titles.push_back(ItemText(sheet, IDC_WIZ_TEXT));
    name = ItemText(sheet, IDC_WIZ_EDIT);
    buttons += Buttons(sheet) + " ";
    Next(sheet);
    titles.push_back(ItemText(sheet, IDC_CLIENTS_TEXT));
    buttons += Buttons(sheet) + " ";
    Next(sheet);
    outcome = Outcome(sheet);
    buttons += Buttons(sheet);
    EXPECT_FALSE(Enabled(sheet, IDCANCEL));
    Finish(sheet);
  });
  EXPECT_EQ(titles, (std::vector<std::u16string>{
                        u"Welcome to the New Network Disk Wizard",
                        u"Select the disk that you want to serve as a network disk.\r\n\r\nThe disk will be taken "
                        u"offline until you stop serving it.",
                        u"Each network disk needs a name by which a client can refer to it.  Please provide a name "
                        u"below.",
                        u"You can control which clients can connect to the network disks served by this computer."}));
  EXPECT_EQ(rows, (std::vector<std::u16string>{u"Disk 1 | E, F", u"Disk 3 | "}));
  EXPECT_EQ(name, u"Disk1");
  EXPECT_EQ(buttons, "N B BN BN BN F");
  EXPECT_EQ(outcome, u"Completing the New Network Disk Wizard / You have successfully served network disk Disk1.");
  EXPECT_EQ(calls,
            "#2 - IDurivivozu.MVyrGetLocalNode()\n"
            "#2 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n"
            // The disk page: the disks, and the letters of each disk listed.
            "#2 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#2 NODEA IDiskServicesMgr.MDSGetDiskStatus(3, 0)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionCount(1)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionStatus(1, 3)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionCount(3)\n"
            // The name page: the name is not in use.
            "#2 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#2 NODEA IDiskServicesMgr.MDSGetDiskStatus(3, 0)\n"
            // The client page: no client registered (none may connect), nothing to change.
            "#2 NODEA IDiskServicesMgr.MDSGetEnabledClientCount()\n"
            // Next on the client page: the first letter, the serving, the record read back.
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionCount(1)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionStatus(1, 3)\n"
            "#2 NODEA IDiskServicesMgr.MDSStartService(E, 1, Disk1, 0x0)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#2 NODEA IDiskServicesMgr.MDSGetDiskStatus(4, 0)\n"
            // Each view refills the folder from the console's own connection.
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(4, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(SERVED, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(DISK1, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(4, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(SERVED, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(DISK1, 0)\n"
            "#2 NODEA IDurivivozu.MVyrDisconnect()\n");
  // Both views show the new disk without a refresh.
  for (int view : {0, second}) {
    EXPECT_EQ(console_->ResultRows(view), (Rows{{u"SERVED", u"Disk 2", u""}, {u"DISK1", u"Disk 1", u""}}));
  }
  EXPECT_EQ(Pages(), 0);
  EXPECT_EQ(model_->objects_live, 1);
}

TEST_F(NewDiskWizardTest, ListsOnlySignedDisksThatAreNeitherServedNorConfigured) {
  // One disk per combination of the flags the list looks at (and two it does not).
  auto& a = model_->nodes[u"NODEA"];
  a.disks.clear();
  std::vector<std::u16string> expected;
  for (ULONG flags = 0; flags < 0x40; ++flags) {
    a.disks.push_back(Disk(100 + flags, flags, u""));
    if ((flags & 0x02) != 0 && (flags & 0x2C) == 0) expected.push_back(u"Disk " + zhk::FromUtf8(std::to_string(100 + flags)) + u" | ");
  }
  Add(nullptr);
  Folders();
  std::vector<std::u16string> rows;
  RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    Next(sheet);
    rows = PageRows(sheet);
    Cancel(sheet);
    Finish(sheet);
  });
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(Pages(), 0);
}

TEST_F(NewDiskWizardTest, TheDiskPageReportsWhatItCannotList) {
  struct Case {
    const char* what;
    std::function<void(zhk::vyrmgrc_double::Model*)> set_up;  // inside the sheet (the console lists first)
    std::vector<ModalStep> modals;
    bool before = false;  // set up before the sheet opens its connection
  } const cases[] = {
      {"a failing count", [](auto* m) { m->Fail(u"NODEA", "MDSGetDiskCount", 0xE0010006); },
       {ErrorDialog(u"Error enumerating the list of served network disks.", u"e0010006")}},
      {"a failing list", [](auto* m) { m->Fail(u"NODEA", "MDSGetDiskStatus", 0xE0010012); },
       {ErrorDialog(u"Error enumerating the list of served network disks.", u"e0010012")}},
      {"no disks", [](auto* m) { m->nodes[u"NODEA"].disks.clear(); },
       {ErrorDialog(u"Error enumerating the list of served network disks.", u"0")}},
      // The wizard's own connection failed: the page says so and calls nothing through it.
      {"no connection", [](auto* m) { m->Fail(u"NODEA", "MVyrConnect", 0x21000031); },
       {ErrorDialog(u"Unable to connect to node NODEA.", u"21000031")}, true},
  };
  Add(u"NODEA");
  Folders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->faults.clear();
    if (c.before) c.set_up(model_);
    std::vector<std::u16string> rows{u"?"};
    std::string buttons;
    std::vector<ModalStep> modals = c.modals;
    modals.push_back(Box(u"Error", u"Please select a disk."));
    std::string calls = RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
      if (!c.before) c.set_up(model_);
      Next(sheet);
      rows = PageRows(sheet);
      buttons = Buttons(sheet);
      Next(sheet);
      Cancel(sheet);
      Finish(sheet);
    }, modals);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(buttons, "B");
    EXPECT_EQ(calls.find("MDSStartService"), std::string::npos);
    EXPECT_EQ(Pages(), 0);
  }
  model_->faults.clear();
}

TEST_F(NewDiskWizardTest, TheNameDefaultsToTheDiskAndMustNotBeInUse) {
  Add(nullptr);
  Folders();
  std::u16string first, kept, limited;
  std::vector<ModalStep> modals = {Box(u"Error", u"The name provided is not unique.\r\n\r\nPlease provide a new name.")};
  std::string calls = RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    ToName(sheet, 0);
    first = ItemText(sheet, IDC_WIZ_EDIT);
    // Back to another disk: the earlier default stays.
    Back(sheet);
    SelectRow(sheet, 1);
    Next(sheet);
    kept = ItemText(sheet, IDC_WIZ_EDIT);
    // An emptied box takes the default again when the page is shown next; Next waits for a name.
    SetItem(sheet, IDC_WIZ_EDIT, u"");
    EXPECT_EQ(Buttons(sheet), "B");
    Back(sheet);
    SelectRow(sheet, 1);
    Next(sheet);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_EDIT), u"Disk3");
    // The box takes 23 characters.
    SetItem(sheet, IDC_WIZ_EDIT, u"");
    zhk::ui::testing::TypeText(GetDlgItem(CurrentPage(sheet), IDC_WIZ_EDIT), QString(24, QChar(u'x')));
    limited = ItemText(sheet, IDC_WIZ_EDIT);
    // A name in use in the same case stays on the page; in another case it passes (and the serving
    // call refuses it).
    SetItem(sheet, IDC_WIZ_EDIT, u"SERVED");
    Next(sheet);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_TEXT).substr(0, 4), u"Each");
    SetItem(sheet, IDC_WIZ_EDIT, u"Served");
    Next(sheet);
    Next(sheet);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE) + u" / " + ItemText(sheet, IDC_WIZ_OUTCOME),
              u"An error occurred. / The network disk name already exists.");
    Finish(sheet);
  }, modals);
  EXPECT_EQ(first, u"Disk1");
  EXPECT_EQ(kept, u"Disk1");
  EXPECT_EQ(limited, std::u16string(23, u'x'));
  EXPECT_NE(calls.find("MDSStartService(-, 3, Served, 0x0)"), std::string::npos);
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"SERVED", u"Disk 2", u""}}));
  EXPECT_EQ(Pages(), 0);
}

TEST_F(NewDiskWizardTest, TheCompletionPageShowsWhatTheServingGave) {
  struct Case {
    const char* what;
    std::function<void(zhk::vyrmgrc_double::Model*)> fault;
    std::u16string outcome;
  } const cases[] = {
      {"a failing status", [](auto* m) { m->Fail(u"NODEA", "MDSStartService", 0xE0010003); },
       u"An error occurred. / The disk is already being served."},
      {"a status without a text", [](auto* m) { m->Fail(u"NODEA", "MDSStartService", 0xE0019999); },
       u"An error occurred. / An error occurred while trying to serve the network disk.  The disk has not been "
       u"served."},
      // (0xFFFFFFFF has no text of its own.)
      {"a call that throws", [](auto* m) { m->Raise(u"NODEA", "MDSStartService"); },
       u"An error occurred. / An error occurred while trying to serve the network disk.  The disk has not been "
       u"served."},
  };
  Add(nullptr);
  Folders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->faults.clear();
    std::u16string outcome;
    model_->Add(u"NODEA").clients.clear();
    std::string calls = RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
      c.fault(model_);
      ToName(sheet, 0);
      Next(sheet);
      Click(GetDlgItem(CurrentPage(sheet), IDC_RESTRICT_CLIENTS));
      Click(GetDlgItem(CurrentPage(sheet), IDC_ADD_CLIENT));
      Next(sheet);
      outcome = Outcome(sheet);
      Finish(sheet);
    }, {AddDialog(u"B2")});
    EXPECT_EQ(outcome, c.outcome);
    // Nothing is read back after a failure, and the client change made before stays.
    EXPECT_NE(calls.find("MDSEnableClientNode(B2)"), std::string::npos) << calls;
    EXPECT_EQ(model_->Add(u"NODEA").clients, (std::vector<std::u16string>{u"B2"}));
    const std::size_t serve = calls.find("MDSStartService(E, 1, Disk1, 0x0)\n");
    ASSERT_NE(serve, std::string::npos) << calls;
    EXPECT_EQ(calls.find("MDSGetDiskCount", serve), std::string::npos) << calls;
    EXPECT_EQ(Pages(), 0);
  }
}

TEST_F(NewDiskWizardTest, CancelOnTheNamePageServesNothing) {
  Add(nullptr);
  Folders();
  std::u16string outcome;
  std::string calls = RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    ToName(sheet, 0);
    Calls();
    Cancel(sheet);
    outcome = Outcome(sheet);
    EXPECT_EQ(Buttons(sheet), "F");
    Finish(sheet);
  });
  EXPECT_EQ(outcome, u"Completing the New Network Disk Wizard / You have cancelled the wizard.");
  EXPECT_EQ(calls, "#2 NODEA IDurivivozu.MVyrDisconnect()\n");
  EXPECT_EQ(Pages(), 0);
  EXPECT_EQ(model_->objects_live, 1);
}

TEST_F(NewDiskWizardTest, InAClusterTheChosenMemberServesItsLetteredDisks) {
  Cluster({{u"NODEA", 3}, {u"NODEB", 1}, {u"NODEC", 2}});
  model_->nodes[u"NODEA"].disks = {Disk(1, kSigned, u""), Disk(3, kSigned, u"")};
  model_->nodes[u"NODEA"].partitions[1] = {Part(1, u'E'), Part(2, u'F')};
  model_->nodes[u"NODEC"].disks = {Disk(7, kSigned, u""), Disk(8, kSigned, u"")};
  model_->nodes[u"NODEC"].partitions[8] = {Part(1, 0), Part(2, u'G')};
  Add(nullptr);
  Folders();
  std::vector<std::u16string> members, rows_a, rows_c;
  std::u16string outcome;
  std::string calls = RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    Next(sheet);
    HWND combo = GetDlgItem(CurrentPage(sheet), IDC_WIZ_MEMBER);
    EXPECT_TRUE(IsWindowVisible(combo));
    for (int i = 0; i < int(SendMessageW(combo, CB_GETCOUNT, 0, 0)); ++i) {
      WCHAR text[64] = {};
      SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
      members.push_back(text);
    }
    rows_a = PageRows(sheet);
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    SendMessageW(CurrentPage(sheet), WM_COMMAND, MAKEWPARAM(IDC_WIZ_MEMBER, CBN_SELCHANGE), LPARAM(combo));
    rows_c = PageRows(sheet);
    SelectRow(sheet, 0);
    Next(sheet);
    Next(sheet);
    Calls();
    Next(sheet);
    outcome = Outcome(sheet);
    Finish(sheet);
  });
  EXPECT_EQ(members, (std::vector<std::u16string>{u"NODEA", u"NODEC"}));
  EXPECT_EQ(rows_a, (std::vector<std::u16string>{u"Disk 1 | E, F"}));
  EXPECT_EQ(rows_c, (std::vector<std::u16string>{u"Disk 8 | G"}));
  EXPECT_EQ(outcome, u"Completing the New Network Disk Wizard / You have successfully served network disk Disk8.");
  // The serving goes to the chosen member, as a cluster's.
  EXPECT_EQ(calls.substr(0, calls.find("MDSGetDiskCount")),
            "#7 NODEC IDiskServicesMgr.MDSGetPartitionCount(8)\n"
            "#7 NODEC IDiskServicesMgr.MDSGetPartitionStatus(8, 2)\n"
            "#7 NODEC IDiskServicesMgr.MDSStartService(G, 8, Disk8, 0x40)\n"
            "#7 NODEC IDiskServicesMgr.");
  EXPECT_EQ(Pages(), 0);
}

// Next on the client page writes the client changes first; one that fails is shown and the wizard stays
// on the page without serving. The next Next sends only what is missing, then serves.
TEST_F(NewDiskWizardTest, AFailedClientChangeStaysOnTheClientPageAndServesNothing) {
  model_->Add(u"NODEA").clients = {u"A1"};
  Add(nullptr);
  Folders();
  std::u16string shown, stayed, outcome;
  std::string refused, sent;
  RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    ToName(sheet, 0);
    Next(sheet);
    shown = Clients(sheet);
    Click(GetDlgItem(CurrentPage(sheet), IDC_ADD_CLIENT));
    model_->Fail(u"NODEA", "MDSEnableClientNode", 0xE0010008, S_OK);
    Calls();
    Next(sheet);
    refused = Calls();
    stayed = Clients(sheet);
    model_->faults.clear();
    Next(sheet);
    sent = Calls();
    outcome = Outcome(sheet);
    Finish(sheet);
  }, {AddDialog(u"B2"), ErrorDialog(u"Could not register client B2 on NODEA.", u"e0010008")});
  EXPECT_EQ(shown, u"restrict A1");
  EXPECT_EQ(stayed, u"restrict A1 B2");
  EXPECT_EQ(refused,
            "#2 NODEA IDiskServicesMgr.MDSGetEnabledClientCount()\n"
            "#2 NODEA IDiskServicesMgr.MDSListEnabledClientNodes(1)\n"
            "#2 NODEA IDiskServicesMgr.MDSEnableClientNode(B2)\n"
            "#2 - IDurivivozu.MVyrGetLocalNode()\n");
  EXPECT_EQ(sent.substr(0, sent.find("MDSGetDiskCount")),
            "#2 NODEA IDiskServicesMgr.MDSGetEnabledClientCount()\n"
            "#2 NODEA IDiskServicesMgr.MDSListEnabledClientNodes(1)\n"
            "#2 NODEA IDiskServicesMgr.MDSEnableClientNode(B2)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionCount(1)\n"
            "#2 NODEA IDiskServicesMgr.MDSGetPartitionStatus(1, 3)\n"
            "#2 NODEA IDiskServicesMgr.MDSStartService(E, 1, Disk1, 0x0)\n"
            "#2 NODEA IDiskServicesMgr.");
  EXPECT_EQ(outcome, u"Completing the New Network Disk Wizard / You have successfully served network disk Disk1.");
  EXPECT_EQ(model_->Add(u"NODEA").clients, (Names{u"A1", u"B2"}));
  EXPECT_EQ(Pages(), 0);
}

// A list that cannot be read locks the page (neither radio button checked: nothing was read); Next
// then changes no client and serves.
TEST_F(NewDiskWizardTest, ALockedClientPageChangesNoClient) {
  model_->Add(u"NODEA").clients = {u"A1"};
  Add(nullptr);
  Folders();
  std::u16string shown;
  std::string sent;
  RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
    ToName(sheet, 0);
    model_->Fail(u"NODEA", "MDSListEnabledClientNodes", 0xE0010005, S_OK);
    Next(sheet);
    shown = Clients(sheet);
    Calls();
    Next(sheet);
    sent = Calls();
    Finish(sheet);
  }, {ErrorDialog(u"An error occurred determining the security information.", u"e0010005")});
  EXPECT_EQ(shown, u"- locked");
  EXPECT_EQ(sent.find("Client"), std::string::npos) << sent;
  EXPECT_NE(sent.find("MDSStartService(E, 1, Disk1, 0x0)"), std::string::npos) << sent;
  EXPECT_EQ(model_->Add(u"NODEA").clients, (Names{u"A1"}));
  model_->faults.clear();
}

class ClusterWizardTest : public NewDiskWizardTest {
 protected:
  // NODEA and NODEC serve (NODEA's disk 1 has the letter E); NODEB has no server driver.
  void SetUp() override {
    NewDiskWizardTest::SetUp();
    Cluster({{u"NODEA", 3}, {u"NODEB", 1}, {u"NODEC", 3}});
    model_->nodes[u"NODEA"].disks = {Disk(1, kSigned, u"")};
    model_->nodes[u"NODEA"].partitions[1] = {Part(1, u'E')};
    model_->nodes[u"NODEA"].clients = {u"X1"};
    model_->nodes[u"NODEB"].clients = {u"Q9"};
    model_->nodes[u"NODEC"].clients = {u"Y2"};
    Add(nullptr);
    Folders();
  }
  // Runs the wizard to the client page (the warning answered by `warning`), reads it, and presses Next.
  std::string ToClientsAndServe(const ModalStep& warning, std::u16string* shown) {
    std::string calls;
    RunWizard(kServed, kItem, kWizard, [&](HWND sheet) {
      ToName(sheet, 0);
      Next(sheet);
      *shown = Clients(sheet);
      Calls();
      Next(sheet);
      calls = Calls();
      Finish(sheet);
    }, {warning});
    return calls;
  }
  static void OffersOnlyServingMembers(HWND dialog) {
    HWND combo = GetDlgItem(dialog, IDC_WARNING_MEMBER);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
  }
};

// A member without the server driver takes no part in the client page: the union of the others' lists
// is written to them, and the disk is served on the chosen member.
TEST_F(ClusterWizardTest, AMemberThatCannotServeIsLeftOutOfTheClients) {
  std::u16string shown;
  std::string calls = ToClientsAndServe(Warning(IDC_USE_ANY, u"", OffersOnlyServingMembers), &shown);
  EXPECT_EQ(shown, u"restrict X1 Y2");
  EXPECT_EQ(calls.find("NODEB"), std::string::npos) << calls;
  EXPECT_NE(calls.find("NODEA IDiskServicesMgr.MDSEnableClientNode(Y2)"), std::string::npos) << calls;
  EXPECT_NE(calls.find("NODEC IDiskServicesMgr.MDSEnableClientNode(X1)"), std::string::npos) << calls;
  EXPECT_LT(calls.find("MDSEnableClientNode"), calls.find("MDSStartService(E, 1, Disk1, 0x40)")) << calls;
  EXPECT_EQ(model_->nodes[u"NODEA"].clients, (Names{u"X1", u"Y2"}));
  EXPECT_EQ(model_->nodes[u"NODEB"].clients, (Names{u"Q9"}));
  EXPECT_EQ(model_->nodes[u"NODEC"].clients, (Names{u"Y2", u"X1"}));
}

// Cancel in the warning locks the page; the wizard still checks the radio button of the list shown
// (the first member's), and Next changes no client.
TEST_F(ClusterWizardTest, ALockedPageShowsTheListReadAndChangesNothing) {
  std::u16string shown;
  std::string calls = ToClientsAndServe(Warning(0), &shown);
  EXPECT_EQ(shown, u"restrict X1 locked");
  EXPECT_EQ(calls.find("Client"), std::string::npos) << calls;
  EXPECT_NE(calls.find("MDSStartService(E, 1, Disk1, 0x40)"), std::string::npos) << calls;
  EXPECT_EQ(model_->nodes[u"NODEA"].clients, (Names{u"X1"}));
  EXPECT_EQ(model_->nodes[u"NODEC"].clients, (Names{u"Y2"}));
}

}  // namespace
}  // namespace zhk::netdisk::testing
