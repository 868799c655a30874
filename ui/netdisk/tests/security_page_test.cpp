// The Security page of the served-disks folder through the console host: what it shows and the calls
// it makes (the stand-in's exact log) on opening and on OK, and each member's list afterwards; for a
// cluster also the warning dialog's options. In every case no list passes through empty on its way to
// a non-empty one. The Add dialog, help and screenshots follow.
#include <QImage>

#include "base/strings.h"
#include "netdisk/client_editor.h"
#include "netdisk/security_page.h"
#include "netdisk/tests/console_fixture.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/help/htmlhelp.h"
#include "ui/shell/shlobj.h"
#include "ui/testing/context_help.h"

namespace zhk::netdisk {
namespace {

using testing::AddDialog;
using testing::Box;
using testing::ErrorDialog;
using testing::Warning;
using testing::kServed;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;
using Names = std::vector<std::u16string>;

// The same heading is expected whether the count or the list fails, and also when the union of a
// cluster's lists cannot be formed.
const std::u16string kSecurityError = u"An error occurred determining the security information.";

// What the page shows: the radio buttons, the rows, the selected row and which controls are enabled.
struct Look {
  // The defaults describe a page with nothing checked, no rows and its controls disabled; -1 is
  // what the list control answers when no row is selected.
  bool allow_any = false, restrict = false;
  Names rows;
  int selected = -1;
  bool list = false, add = false, remove = false, radios = false;
};

// Takes the state from the controls by window messages, as a user would see it, so the tests do
// not depend on the page object's own data.
Look Read(HWND page) {
  Look l;
  l.allow_any = SendMessageW(GetDlgItem(page, IDC_ALLOW_ANY_CLIENT), BM_GETCHECK, 0, 0) == BST_CHECKED;
  l.restrict = SendMessageW(GetDlgItem(page, IDC_RESTRICT_CLIENTS), BM_GETCHECK, 0, 0) == BST_CHECKED;
  HWND list = GetDlgItem(page, IDC_CLIENT_LIST);
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    WCHAR text[64] = {};
    LVITEMW item{};
    item.pszText = text;
    item.cchTextMax = 64;
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
    l.rows.push_back(text);
  }
  // Starting from -1 makes the search include row 0; the answer is the first selected row.
  l.selected = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  l.list = IsWindowEnabled(list);
  l.add = IsWindowEnabled(GetDlgItem(page, IDC_ADD_CLIENT));
  l.remove = IsWindowEnabled(GetDlgItem(page, IDC_REMOVE_CLIENT));
  // Counts as true only when both radio buttons are enabled. The tests take false as the sign of a
  // locked page.
  l.radios = IsWindowEnabled(GetDlgItem(page, IDC_ALLOW_ANY_CLIENT)) &&
             IsWindowEnabled(GetDlgItem(page, IDC_RESTRICT_CLIENTS));
  return l;
}

void SelectRow(HWND page, int row) {
  HWND list = GetDlgItem(page, IDC_CLIENT_LIST);
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // Each row is written, not just the wanted one, so that an earlier selection is cleared. A row
  // number outside the list leaves nothing selected.
  for (int i = 0; i < count; ++i) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = i == row ? state.stateMask : 0;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(i), reinterpret_cast<LPARAM>(&state));
  }
}

std::u16string Combo(HWND combo, int i) {
  // CB_GETLBTEXT is told no buffer size, so the entries read here have to be shorter than 64
  // characters.
  WCHAR text[64] = {};
  SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
  return text;
}

// Wraps one visit to the Properties sheet in Open: the calls of the load and those of OK come back
// separately, so a test can state each log exactly. The class also reads the clients back from the
// model.
class SecurityPageTest : public testing::ConsoleFixture {
 protected:
  // Opens the served-disks folder's Properties: `opening` are the modals while the page loads, then
  // `on_page` runs in the sheet, whose OK is then pressed (`after_ok`: the modals OK brings, and
  // `then` runs in the sheet when it stays open, and closes it). Answers the calls
  // made while opening and on OK in two parts.
  std::pair<std::string, std::string> Open(std::vector<ModalStep> opening, const std::function<void(HWND)>& on_page,
                                           std::vector<ModalStep> inside = {},
                                           std::function<void(HWND)> then = nullptr) {
    // The first Open connects the console and expands the root; a console that is still there is
    // used again. Tests that loop over cases drop it after each one.
    if (console_ == nullptr) {
      Add(nullptr);
      Folders();
    }
    Show(kServed);
    std::string on_open, on_ok;
    // The order is that in which the dialogs appear: those of the loading page, then the sheet,
    // then those brought up from within the sheet's own step.
    std::vector<ModalStep> modals = std::move(opening);
    modals.push_back({std::nullopt, std::nullopt, std::nullopt, [&](HWND sheet) {
                        // Taken before the page is touched, so it holds just the calls of loading.
                        // The dialogs in `opening` have been answered by then.
                        on_open = Calls();
                        on_page(PropSheet_GetCurrentPageHwnd(sheet));
                        // Drops the calls caused by `on_page`, so that `on_ok` holds what OK alone
                        // sends.
                        Calls();
                        Click(GetDlgItem(sheet, IDOK));
                        on_ok = Calls();
                        // Used when OK is refused. `on_ok` has been taken already, so calls made
                        // from here on do not mix with it.
                        if (then) then(PropSheet_GetCurrentPageHwnd(sheet));
                      }});
    for (auto& m : inside) modals.push_back(m);
    Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); }, modals);
    zhk::ui::testing::Pump();
    // Every page object must be released once the sheet has closed; a count above 0 would mean
    // that the module still holds one.
    EXPECT_EQ(Pages(), 0);
    return {on_open, on_ok};
  }
  // The page list lives in the loaded module, so the count is fetched through its export by name.
  // The cast has to match the signature of KeloPartsPageCount.
  int Pages() { return reinterpret_cast<KeloPartsPageCountFunction>(dlsym(snapin_module_, "KeloPartsPageCount"))(); }
  Names Clients(const char16_t* node) { return model_->Add(node).clients; }
  // No list went through empty on its way (checked for each node whose list is not empty at the end).
  void NeverOpened(std::initializer_list<const char16_t*> nodes) {
    for (auto n : nodes) {
      auto& node = model_->Add(n);
      // A list that ends empty is left out, since it was emptied on purpose, as when the last name
      // is taken away.
      if (!node.clients.empty()) {
        EXPECT_EQ(node.emptied, 0) << ToUtf8(n);
      }
    }
  }
};

// The calls of object `id` bound to `node`, written short: "config", "count", "list N", "enable NAME",
// "disable NAME".
std::string Log(int id, const char* node, std::initializer_list<std::string> calls) {
  std::string out;
  const std::string prefix = "#" + std::to_string(id) + " " + node + " IDiskServicesMgr.";
  for (const std::string& c : calls) {
    // Splits at the first space: "list 2" gives the verb "list" and the argument "2", while
    // "config" has no space and gets an empty argument.
    const std::string arg = c.find(' ') == std::string::npos ? "" : c.substr(c.find(' ') + 1);
    const std::string verb = c.substr(0, c.find(' '));
    // A verb that is none of these five adds nothing to the log, so a misspelt one shows up as a
    // missing line in the comparison.
    if (verb == "config") out += prefix + "MDCGetConfiguration()\n";
    if (verb == "count") out += prefix + "MDSGetEnabledClientCount()\n";
    if (verb == "list") out += prefix + "MDSListEnabledClientNodes(" + arg + ")\n";
    if (verb == "enable") out += prefix + "MDSEnableClientNode(" + arg + ")\n";
    if (verb == "disable") out += prefix + "MDSDisableClientNode(" + arg + ")\n";
  }
  return out;
}

// The helpers for a single computer, whose calls run on object #1; the cluster tests use Log with
// the member's own number.
constexpr const char* kCount = "#1 NODEA IDiskServicesMgr.MDSGetEnabledClientCount()\n";
std::string List(int room) { return "#1 NODEA IDiskServicesMgr.MDSListEnabledClientNodes(" + std::to_string(room) + ")\n"; }
std::string Call(const char* method, const char* name) {
  return std::string("#1 NODEA IDiskServicesMgr.") + method + "(" + name + ")\n";
}

// A table of visits to the page, each on a freshly built computer. A pattern runs through the
// expected calls: an unchanged page sends nothing, a changed one first reads the current list
// again, and names are registered before others are unregistered.
TEST_F(SecurityPageTest, ASingleComputer) {
  struct Case {
    const char* what;
    Names clients;
    std::vector<ModalStep> opening;
    std::function<void(HWND)> act;
    std::vector<ModalStep> inside;
    Look shown;    // after `act`
    std::string opened, sent;
    Names after;
  };
  // With any client allowed, the list and its two buttons are disabled and the radio buttons stay
  // usable.
  const Look open{true, false, {}, -1, false, false, false, true};
  // After a failed read neither radio button is checked and everything is disabled.
  const Look locked{false, false, {}, -1, false, false, false, false};
  const std::string read2 = kCount + List(2), read3 = kCount + List(3);
  const Case cases[] = {
      {"* registered: any client, nothing sent", {u"*"}, {}, nullptr, {}, open, kCount + List(1), "", {u"*"}},
      {"no clients: none, nothing sent", {}, {}, nullptr, {}, {false, true, {}, -1, true, true, true, true}, kCount,
       "", {}},
      {"restricting from any client unregisters *", {u"*"}, {},
       [](HWND page) {
         // The order matters: Add is disabled while any client is allowed and is enabled by
         // choosing the restriction. On OK, A1 is registered before * is taken away, so the list
         // is not empty in between.
         Click(GetDlgItem(page, IDC_RESTRICT_CLIENTS));
         Click(GetDlgItem(page, IDC_ADD_CLIENT));
       },
       {AddDialog(u"A1")}, {false, true, {u"A1"}, 0, true, true, true, true}, kCount + List(1),
       kCount + List(1) + Call("MDSEnableClientNode", "A1") + Call("MDSDisableClientNode", "*"), {u"A1"}},
      {"restricting from any client without a name leaves none", {u"*"}, {},
       [](HWND page) { Click(GetDlgItem(page, IDC_RESTRICT_CLIENTS)); }, {},
       {false, true, {}, -1, true, true, true, true}, kCount + List(1),
       kCount + List(1) + Call("MDSDisableClientNode", "*"), {}},
      {"two clients, shown sorted", {u"NODEC", u"NODEB"}, {}, nullptr, {},
       {false, true, {u"NODEB", u"NODEC"}, -1, true, true, true, true}, read2, "", {u"NODEC", u"NODEB"}},
      {"Add of a registered name in another case changes nothing", {u"NODEB"}, {},
       [](HWND page) { Click(GetDlgItem(page, IDC_ADD_CLIENT)); }, {AddDialog(u"nodeb")},
       {false, true, {u"NODEB"}, -1, true, true, true, true}, kCount + List(1), "", {u"NODEB"}},
      {"Add of a new name registers it", {u"NODEB"}, {},
       [](HWND page) { Click(GetDlgItem(page, IDC_ADD_CLIENT)); }, {AddDialog(u"nodex")},
       {false, true, {u"NODEB", u"nodex"}, 1, true, true, true, true}, kCount + List(1),
       kCount + List(1) + Call("MDSEnableClientNode", "nodex"), {u"NODEB", u"NODEX"}},
      {"Add of a name removed on the page keeps it", {u"NODEB", u"NODEC"}, {},
       [](HWND page) {
         // NODEB is removed and comes back as NodeB. The row shows the new spelling, but as names
         // are compared without case there is nothing to register or unregister, and OK does no
         // more than read the list.
         SelectRow(page, 0);
         Click(GetDlgItem(page, IDC_REMOVE_CLIENT));
         Click(GetDlgItem(page, IDC_ADD_CLIENT));
       },
       {AddDialog(u"NodeB")}, {false, true, {u"NodeB", u"NODEC"}, 0, true, true, true, true}, read2, read2,
       {u"NODEB", u"NODEC"}},
      {"Remove selects the row at its place, then the one before", {u"A1", u"B2", u"C3"}, {},
       [](HWND page) {
         // Removing B2 from row 1 moves C3 up into that row, which is then selected. Removing C3
         // leaves no row 1, so the selection goes to A1 in row 0.
         SelectRow(page, 1);
         Click(GetDlgItem(page, IDC_REMOVE_CLIENT));
         EXPECT_EQ(Read(page).selected, 1);
         Click(GetDlgItem(page, IDC_REMOVE_CLIENT));
       },
       {}, {false, true, {u"A1"}, 0, true, true, true, true}, read3,
       read3 + Call("MDSDisableClientNode", "B2") + Call("MDSDisableClientNode", "C3"), {u"A1"}},
      {"a name added and removed again is not sent", {u"A1"}, {},
       [](HWND page) {
         // B2 sorts behind A1 and so lands in row 1, where it is removed again. The page counts as
         // unchanged, and OK does not even read the list.
         Click(GetDlgItem(page, IDC_ADD_CLIENT));
         SelectRow(page, 1);
         Click(GetDlgItem(page, IDC_REMOVE_CLIENT));
       },
       {AddDialog(u"B2")}, {false, true, {u"A1"}, 0, true, true, true, true}, kCount + List(1), "", {u"A1"}},
      {"Allow any client: * registered, then each name unregistered", {u"A1", u"B2"}, {},
       [](HWND page) { Click(GetDlgItem(page, IDC_ALLOW_ANY_CLIENT)); }, {},
       {true, false, {u"A1", u"B2"}, -1, false, false, false, true}, read2,
       read2 + Call("MDSEnableClientNode", "*") + Call("MDSDisableClientNode", "A1") +
           Call("MDSDisableClientNode", "B2"),
       {u"*"}},
      {"a failing count: reported, locked, nothing sent", {u"A1"},
       {ErrorDialog(kSecurityError, u"e0010005", u"The network disk driver is not currently running.")},
       nullptr, {}, locked, kCount, "", {u"A1"}},
      {"a failing list: reported, locked, nothing sent", {u"A1"}, {ErrorDialog(kSecurityError, u"5")}, nullptr, {},
       locked, kCount + List(1), "", {u"A1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    model_->Add(u"NODEA").driver_mask = 3;
    model_->Add(u"NODEA").clients = c.clients;
    // The fault is chosen by words in the case's description, so rewording `what` can switch it
    // off.
    if (std::string(c.what).find("failing count") != std::string::npos) {
      model_->Fail(u"NODEA", "MDSGetEnabledClientCount", 0xE0010005, S_OK);
    }
    if (std::string(c.what).find("failing list") != std::string::npos) {
      model_->Fail(u"NODEA", "MDSListEnabledClientNodes", 5, S_OK);
    }
    // The look is read after the case's action and before OK is pressed; the stored list is
    // compared only once the sheet has closed.
    auto [opened, sent] = Open(c.opening, [&](HWND page) {
      if (c.act) c.act(page);
      Look l = Read(page);
      EXPECT_EQ(l.allow_any, c.shown.allow_any);
      EXPECT_EQ(l.restrict, c.shown.restrict);
      EXPECT_EQ(l.rows, c.shown.rows);
      EXPECT_EQ(l.selected, c.shown.selected);
      EXPECT_EQ(l.list, c.shown.list);
      EXPECT_EQ(l.add, c.shown.add);
      EXPECT_EQ(l.remove, c.shown.remove);
      EXPECT_EQ(l.radios, c.shown.radios);
    }, c.inside);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(sent, c.sent);
    // The stored spelling can differ from the page's: the name typed as nodex is shown that way
    // but is listed by the computer as NODEX.
    EXPECT_EQ(Clients(u"NODEA"), c.after);
    NeverOpened({u"NODEA"});
    console_->Close(false);
    console_.reset();
  }
}

// A registration that fails is reported with the client and the computer; the sheet stays open with
// the name still queued, and the next OK sends only what is missing.
TEST_F(SecurityPageTest, AFailedRegistrationKeepsTheSheetOpen) {
  model_->Add(u"NODEA").clients = {u"A1"};
  // Reading still works and only the registration fails, so the page loads normally and the error
  // comes up on OK.
  model_->Fail(u"NODEA", "MDSEnableClientNode", 0xE0010008, S_OK);
  auto [opened, sent] = Open(
      {}, [](HWND page) { Click(GetDlgItem(page, IDC_ADD_CLIENT)); },
      {AddDialog(u"B2"), ErrorDialog(u"Could not register client B2 on NODEA.", u"e0010008")},
      [&](HWND page) {
        EXPECT_EQ(Read(page).rows, (Names{u"A1", u"B2"}));
        // With the fault gone the second OK can succeed. It also closes the sheet, without which
        // the Properties verb would not return.
        model_->faults.clear();
        Calls();
        HWND sheet = GetParent(page);
        Click(GetDlgItem(sheet, IDOK));
        // The list is read again before the second attempt, and B2 is the one name that is still
        // missing from it.
        EXPECT_EQ(Calls(), kCount + List(1) + Call("MDSEnableClientNode", "B2"));
      });
  // After the failed registration the name of the local computer is asked for, and the message
  // reads "on NODEA".
  EXPECT_EQ(sent, kCount + List(1) + Call("MDSEnableClientNode", "B2") + "#1 - IDurivivozu.MVyrGetLocalNode()\n");
  EXPECT_EQ(Clients(u"NODEA"), (Names{u"A1", u"B2"}));
}


// A cluster of NODEA and NODEB (and NODEC when given), each member on its own management object. A
// member open to any client holds "*".
class ClusterSecurityTest : public SecurityPageTest {
 protected:
  // Mask 3 lets a member take part in the page; passing 1 for NODEB makes it a member that cannot
  // serve. The members' objects are numbered #2, #3 and #4 in the order of the list.
  void Members(Names a, Names b, ULONG b_mask = 3, std::optional<Names> c = std::nullopt) {
    std::vector<std::pair<std::u16string, ULONG>> nodes = {{u"NODEA", 3}, {u"NODEB", b_mask}};
    if (c) nodes.push_back({u"NODEC", 3});
    Cluster(nodes);
    model_->Add(u"NODEA").clients = std::move(a);
    model_->Add(u"NODEB").clients = std::move(b);
    if (c) model_->Add(u"NODEC").clients = std::move(*c);
  }
};

TEST_F(ClusterSecurityTest, TheSameNamesInAnotherOrderAgree) {
  // The lists differ in order and in the case of Y2, and neither may count as a difference: no
  // warning dialog is expected.
  Members({u"X1", u"Y2"}, {u"y2", u"X1"});
  auto [opened, sent] = Open({}, [](HWND page) {
    Look l = Read(page);
    EXPECT_TRUE(l.restrict);
    EXPECT_EQ(l.rows, (Names{u"X1", u"Y2"}));
    EXPECT_EQ(Text(GetDlgItem(page, IDC_CLIENTS_TEXT)),
              u"You can control which clients can connect to the network disks served by this cluster.");
  });
  // Compared, then the first member's list shown; nothing was changed, so nothing is sent.
  EXPECT_EQ(opened, Log(2, "NODEA", {"config", "count", "list 2"}) + Log(3, "NODEB", {"config", "count", "list 2"}) +
                        Log(2, "NODEA", {"count", "list 2"}));
  EXPECT_EQ(sent, "");
  EXPECT_EQ(Clients(u"NODEA"), (Names{u"X1", u"Y2"}));
  EXPECT_EQ(Clients(u"NODEB"), (Names{u"y2", u"X1"}));
}

// Every case starts with lists that differ, so the warning dialog comes up and `answer` picks an
// option. The option decides which members are read again, what the page shows, and what each
// member is sent on OK.
TEST_F(ClusterSecurityTest, MembersWithDifferentListsDiffer) {
  struct Case {
    const char* what;
    Names a, b;
    ModalStep answer;
    std::vector<ModalStep> after;    // modals after the dialog
    std::function<void(HWND)> act;
    bool allow_any, locked;
    Names rows;
    std::string shown, sent;  // the calls after the comparison, and on OK
    Names a_after, b_after;
  };
  // The comparison of the two members, with NODEA's and NODEB's list sizes (0: count only).
  auto compared = [](int a, int b) {
    // An empty list is recognised by its count, so no list call follows for it.
    return Log(2, "NODEA", a ? std::initializer_list<std::string>{"config", "count", "list " + std::to_string(a)}
                             : std::initializer_list<std::string>{"config", "count"}) +
           Log(3, "NODEB", b ? std::initializer_list<std::string>{"config", "count", "list " + std::to_string(b)}
                             : std::initializer_list<std::string>{"config", "count"});
  };
  auto read = [](int id, const char* node, int n) {
    return n ? Log(id, node, {"count", "list " + std::to_string(n)}) : Log(id, node, {"count"});
  };
  const Case cases[] = {
      {"option 2: the names in common", {u"X1", u"Y2"}, {u"Y2", u"Z3"}, Warning(IDC_USE_COMMON), {}, nullptr, false,
       false, {u"Y2"}, read(2, "NODEA", 2) + read(3, "NODEB", 2),
       Log(2, "NODEA", {"count", "list 2", "disable X1"}) + Log(3, "NODEB", {"count", "list 2", "disable Z3"}),
       {u"Y2"}, {u"Y2"}},
      {"option 2 without common names: 220, locked", {u"X1"}, {u"Z3"}, Warning(IDC_USE_COMMON),
       {Box(u"Error", u"The computers in this cluster do not have any registered clients in common.\r\n\r\n"
                     u"Please choose a different option.")},
       nullptr, false, true, {}, read(2, "NODEA", 1) + read(3, "NODEB", 1), "", {u"X1"}, {u"Z3"}},
      {"option 1: the union", {u"X1"}, {u"Z3", u"x1"}, Warning(IDC_USE_ANY), {}, nullptr, false, false,
       {u"X1", u"Z3"}, read(2, "NODEA", 1) + read(3, "NODEB", 2),
       Log(2, "NODEA", {"count", "list 1", "enable Z3"}) + read(3, "NODEB", 2), {u"X1", u"Z3"}, {u"Z3", u"x1"}},
      {"option 1 with a member open to any client: any client", {u"X1"}, {u"*"}, Warning(IDC_USE_ANY), {}, nullptr,
       true, false, {}, read(2, "NODEA", 1) + read(3, "NODEB", 1),
       Log(2, "NODEA", {"count", "list 1", "enable *", "disable X1"}) + read(3, "NODEB", 1), {u"*"}, {u"*"}},
      {"option 1 with an empty member: the names of the other", {u"X1"}, {}, Warning(IDC_USE_ANY), {}, nullptr, false,
       false, {u"X1"}, read(2, "NODEA", 1) + read(3, "NODEB", 0),
       read(2, "NODEA", 1) + Log(3, "NODEB", {"count", "enable X1"}), {u"X1"}, {u"X1"}},
      {"option 3: the chosen member's list, with the page's changes", {u"X1"}, {u"Y2", u"Z3"},
       Warning(IDC_USE_MEMBER, u"NODEB"), {AddDialog(u"W4")},
       [](HWND page) {
         // The page starts with NODEB's names. W4 sorts to the front, giving W4, Y2, Z3, so row 2
         // is Z3. On OK NODEA gets Y2 and W4 before it loses X1, and NODEB gets W4 before it loses
         // Z3.
         EXPECT_EQ(Read(page).rows, (Names{u"Y2", u"Z3"}));
         Click(GetDlgItem(page, IDC_ADD_CLIENT));
         SelectRow(page, 2);
         Click(GetDlgItem(page, IDC_REMOVE_CLIENT));
       },
       false, false, {u"W4", u"Y2"}, read(3, "NODEB", 2),
       Log(2, "NODEA", {"count", "list 1", "enable Y2", "enable W4", "disable X1"}) +
           Log(3, "NODEB", {"count", "list 2", "enable W4", "disable Z3"}),
       {u"Y2", u"W4"}, {u"Y2", u"W4"}},
      {"Cancel: the first member's list, locked", {u"X1"}, {u"*"}, Warning(0), {}, nullptr, false, true, {u"X1"},
       read(2, "NODEA", 1), "", {u"X1"}, {u"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    Members(c.a, c.b);
    std::vector<ModalStep> opening = {c.answer};
    for (auto& m : c.after) opening.push_back(m);
    std::vector<ModalStep> inside;
    // In this case the later dialog is the Add dialog opened from the page, not one of the loading
    // page, so it has to follow the sheet in the script. The case is again recognised by its
    // description.
    if (std::string(c.what).find("option 3") != std::string::npos) {
      inside = c.after;
      opening = {c.answer};
    }
    auto [opened, sent] = Open(opening, [&](HWND page) {
      if (c.act) c.act(page);
      Look l = Read(page);
      EXPECT_EQ(l.allow_any, c.allow_any);
      EXPECT_EQ(l.radios, !c.locked);
      EXPECT_EQ(l.rows, c.rows);
    }, inside);
    // The sizes include a lone *, which is stored and counted like a name: a member open to any
    // client is compared with "list 1".
    EXPECT_EQ(opened, compared(int(c.a.size()), int(c.b.size())) + c.shown);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(Clients(u"NODEA"), c.a_after);
    EXPECT_EQ(Clients(u"NODEB"), c.b_after);
    NeverOpened({u"NODEA", u"NODEB"});
    console_->Close(false);
    console_.reset();
  }
}

// A member whose list cannot be read when the union is formed: 173, locked, nothing sent.
TEST_F(ClusterSecurityTest, AMemberWhoseListFailsLocksThePage) {
  Members({u"X1"}, {u"Z3"});
  // The fault is set from within the warning dialog, after both lists were compared without error.
  // It therefore hits the second reading, the one that forms the union.
  auto [opened, sent] =
      Open({Warning(IDC_USE_ANY, u"",
                    [&](HWND) { model_->Fail(u"NODEB", "MDSListEnabledClientNodes", 0xE0010005, S_OK); }),
            ErrorDialog(kSecurityError, u"e0010005")},
           [](HWND page) {
             Look l = Read(page);
             EXPECT_FALSE(l.radios);
             EXPECT_FALSE(l.allow_any);
             EXPECT_FALSE(l.restrict);
           });
  // NODEB's second list call is in the log although it fails; after it nothing more is read.
  EXPECT_EQ(opened, Log(2, "NODEA", {"config", "count", "list 1"}) + Log(3, "NODEB", {"config", "count", "list 1"}) +
                        Log(2, "NODEA", {"count", "list 1"}) + Log(3, "NODEB", {"count", "list 1"}));
  EXPECT_EQ(sent, "");
  EXPECT_EQ(Clients(u"NODEA"), (Names{u"X1"}));
  EXPECT_EQ(Clients(u"NODEB"), (Names{u"Z3"}));
}

// A member without the server driver takes no part: not compared, not offered, not written.
TEST_F(ClusterSecurityTest, AMemberThatCannotServeIsLeftOut) {
  // Mask 1 keeps NODEB out, and its list Q9 must appear nowhere: not in the combo box, not in the
  // union and not in the calls on OK.
  Members({u"X1"}, {u"Q9"}, 1, Names{u"Y2"});
  auto [opened, sent] = Open({Warning(IDC_USE_ANY, u"",
                                      [](HWND dialog) {
                                        HWND combo = GetDlgItem(dialog, IDC_WARNING_MEMBER);
                                        // The combo box skips the member in the middle, so entry 1
                                        // is NODEC: an entry's index is not the member's position
                                        // in the cluster.
                                        EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
                                        EXPECT_EQ(Combo(combo, 0), u"NODEA");
                                        EXPECT_EQ(Combo(combo, 1), u"NODEC");
                                        EXPECT_FALSE(IsWindowEnabled(combo));
                                      })},
                             [](HWND page) { EXPECT_EQ(Read(page).rows, (Names{u"X1", u"Y2"})); });
  // NODEB is asked for its drivers only; the union goes to NODEA and NODEC.
  EXPECT_EQ(opened, Log(2, "NODEA", {"config", "count", "list 1"}) + Log(3, "NODEB", {"config"}) +
                        Log(4, "NODEC", {"config", "count", "list 1"}) + Log(2, "NODEA", {"count", "list 1"}) +
                        Log(4, "NODEC", {"count", "list 1"}));
  // Each member is sent only the name it lacks: Y2 goes to NODEA and X1 to NODEC.
  EXPECT_EQ(sent, Log(2, "NODEA", {"count", "list 1", "enable Y2"}) + Log(4, "NODEC", {"count", "list 1", "enable X1"}));
  EXPECT_EQ(Clients(u"NODEA"), (Names{u"X1", u"Y2"}));
  EXPECT_EQ(Clients(u"NODEB"), (Names{u"Q9"}));
  EXPECT_EQ(Clients(u"NODEC"), (Names{u"Y2", u"X1"}));
  NeverOpened({u"NODEA", u"NODEC"});
}

// Option 3 with no member chosen yet names the first.
TEST_F(ClusterSecurityTest, ChoosingASpecificComputerSelectsTheFirst) {
  // One name against an empty list is already a difference, which is enough to bring up the
  // warning dialog.
  Members({u"X1"}, {});
  Open({Warning(0, u"",
                [](HWND dialog) {
                  HWND combo = GetDlgItem(dialog, IDC_WARNING_MEMBER);
                  // The names in common are the option checked when the dialog opens.
                  EXPECT_TRUE(IsDlgButtonChecked(dialog, IDC_USE_COMMON));
                  Click(GetDlgItem(dialog, IDC_USE_MEMBER));
                  EXPECT_TRUE(IsWindowEnabled(combo));
                  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);
                  // The combo box follows the radio button in both directions, so leaving the
                  // option disables it again.
                  Click(GetDlgItem(dialog, IDC_USE_ANY));
                  EXPECT_FALSE(IsWindowEnabled(combo));
                })},
       [](HWND) {});
}

}  // namespace
}  // namespace zhk::netdisk

namespace zhk::netdisk {
namespace {

// The Add dialog: OK follows the text, the box takes 15 characters, a longer name from the browser is
// refused naming 15.
TEST_F(SecurityPageTest, TheAddDialog) {
  model_->Add(u"NODEA").clients = {u"A1"};
  const std::u16string fifteen = u"ABCDEFGHIJKLMNO";
  // The three steps are nested: the browser and the error box come up while the Add dialog's own
  // step is still running, each from a click in it.
  Open({}, [](HWND page) { Click(GetDlgItem(page, IDC_ADD_CLIENT)); },
       {{int(IDD_ADD_CLIENT), std::nullopt, std::nullopt,
         [&](HWND dialog) {
           HWND box = GetDlgItem(dialog, IDC_CLIENT_NAME);
           EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
           // Sixteen characters are typed and the box keeps fifteen, so the P is cut off without a
           // message.
           zhk::ui::testing::TypeText(box, QString::fromStdU16String(fifteen + u"P"));
           EXPECT_EQ(Text(box), fifteen);
           EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
           zhk::ui::testing::Grab(dialog, "kelomgr_add_client");
           Click(GetDlgItem(dialog, IDC_BROWSE_CLIENT));
           // The limit holds for typing only: a name put in by the browser arrives with all 20
           // characters, so OK needs a length check of its own.
           EXPECT_EQ(Text(box), u"TWENTYCHARACTERSLONG");
           // Brings up the error box; the Add dialog stays open and the focus goes back to the
           // name for correction.
           Click(GetDlgItem(dialog, IDOK));
           EXPECT_EQ(GetFocus(), box);
           SetWindowTextW(box, fifteen.c_str());
           Click(GetDlgItem(dialog, IDOK));
         }},
        {int(kBrowseForComputerTemplate), std::nullopt, std::nullopt,
         [](HWND dialog) {
           zhk::ui::testing::TypeText(GetDlgItem(dialog, kBrowseName), "TWENTYCHARACTERSLONG");
           Click(GetDlgItem(dialog, IDOK));
         }},
        Box(u"Error", u"The specified computer name is too long.\r\n\r\nPlease specify a name of 15 characters or less.")});
  EXPECT_EQ(Clients(u"NODEA"), (Names{u"A1", u"ABCDEFGHIJKLMNO"}));
}

TEST_F(SecurityPageTest, HelpOnTheControls) {
  // A failed ASSERT inside InstallHelp would leave only that function; the macro around the call
  // ends the test as well.
  ASSERT_NO_FATAL_FAILURE(InstallHelp());
  using Topics = std::vector<std::pair<int, DWORD>>;
  auto topics = zhk::ui::testing::ContextHelpTopics;
  model_->Add(u"NODEA").clients = {u"A1"};
  Open({}, [&](HWND page) {
    // The pairs are control and help topic, so a control that lost its topic or got another one's
    // fails the comparison.
    EXPECT_EQ(topics(page, {302, 303, 306, 307, 308, 309}), (Topics{{302, 5}, {303, 33}, {306, 8}, {307, 9}, {308, 6}, {309, 7}}));
    Click(GetDlgItem(page, IDC_ADD_CLIENT));
  }, {{int(IDD_ADD_CLIENT), std::nullopt, std::nullopt, [&](HWND dialog) {
         // Controls 312 and 313 share topic 4; the others have one each.
         EXPECT_EQ(topics(dialog, {1, 2, 310, 311, 312, 313}),
                   (Topics{{1, 1}, {2, 2}, {310, 3}, {311, 34}, {312, 4}, {313, 4}}));
         // Cancelling adds no name, so the OK pressed on the sheet afterwards finds an unchanged
         // page.
         Click(GetDlgItem(dialog, IDCANCEL));
       }}});
}

using ClusterSecurityScreens = ClusterSecurityTest;

// The page and the warning dialog as drawn: the column 10 pixels narrower than the list; the combo box
// disabled, then enabled with 333.
TEST_F(ClusterSecurityScreens, ThePageAndTheWarningDialog) {
  // NODEB lacks Y2, which is enough to bring up the warning. The union chosen in it gives the page
  // the rows X1 and Y2.
  Members({u"X1", u"Y2"}, {u"X1"});
  Open({Warning(IDC_USE_ANY, u"",
                [](HWND dialog) {
                  HWND combo = GetDlgItem(dialog, IDC_WARNING_MEMBER);
                  EXPECT_FALSE(IsWindowEnabled(combo));
                  EXPECT_FALSE(zhk::ui::testing::Grab(dialog, "kelomgr_security_warning").isNull());
                  Click(GetDlgItem(dialog, IDC_USE_MEMBER));
                  EXPECT_TRUE(IsWindowEnabled(combo));
                  EXPECT_EQ(Combo(combo, 0), u"NODEA");
                  EXPECT_FALSE(zhk::ui::testing::Grab(dialog, "kelomgr_security_warning_member").isNull());
                })},
       [](HWND page) {
         HWND list = GetDlgItem(page, IDC_CLIENT_LIST);
         RECT r{};
         GetWindowRect(list, &r);
         // Both numbers are taken from the live control, so the check holds whatever size the
         // dialog's font gives the list.
         EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), (r.right - r.left) - 10);
         EXPECT_EQ(Read(page).rows, (Names{u"X1", u"Y2"}));
         EXPECT_FALSE(zhk::ui::testing::Grab(page, "kelomgr_security_page").isNull());
       });
}

}  // namespace
}  // namespace zhk::netdisk
