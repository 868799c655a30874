// The disk commands through the console host, each step a user action: "Stop serving" and Delete on one
// disk or several, the questions and messages they bring, the calls they make (the stand-in's exact log)
// and the rows left.
#include "netdisk/tests/console_fixture.h"

namespace zhk::netdisk {
namespace {

using testing::Box;
using testing::Connection;
using testing::Disk;
using testing::ErrorDialog;
using testing::kAvailable;
using testing::kConnected;
using testing::kServed;
using testing::Rows;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;

// A menu path as MenuCommand takes it: the submenu, a slash, then the item.
constexpr const char16_t* kStop = u"All Tasks/Stop serving";

std::u16string AskStop(const char16_t* name) {
  return u"Do you really want to stop serving network disk '" + std::u16string(name) + u"'?";
}
// Takes the name as the list shows it, \\server\disk, while AskStop takes the bare disk name. The
// wording differs as well ("wish" here, "want" there), and the tests compare the whole text.
std::u16string AskDisconnect(const char16_t* name) {
  return u"Do you really wish to delete the connection to '" + std::u16string(name) + u"'?";
}

// The Yes / Yes to All / No / Cancel question with its text, answered with the button `id`.
ModalStep Question(std::u16string text, int id) {
  // The text and the button are captured by value because the step runs after this function has
  // returned. The click comes last, as it ends the dialog whose controls are read before it.
  return {IDD_YES_NO_ALL, std::nullopt, std::nullopt, [text, id](HWND dialog) {
            EXPECT_EQ(Text(dialog), u"Confirmation");
            EXPECT_EQ(Text(GetDlgItem(dialog, IDC_QUESTION_TEXT)), text);
            Click(GetDlgItem(dialog, id));
          }};
}

class DiskCommandsTest : public testing::ConsoleFixture {
 protected:
  // Shows `folder` of the local computer and selects its rows.
  void Select(const char16_t* folder, std::vector<int> rows) {
    // The first call adds the snap-in; later calls in the same test keep that console and just
    // change folder and selection. The model's disks must be set before the folder is shown, since
    // the rows come from them.
    if (console_ == nullptr) {
      Add(nullptr);
      Folders();
    }
    Show(folder);
    ASSERT_TRUE(console_->SelectResults(0, rows));
    Calls();
  }
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    for (auto& row : console_->ResultRows(0)) names.push_back(row[0]);
    return names;
  }
};

TEST_F(DiskCommandsTest, StopServingIsOfferedForServedDisksOnly) {
  auto& node = model_->Add(u"NODEA");
  node.disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2")};
  node.connections = {Connection(u"SRV", u"C1", 5, 3, 0)};
  Select(kServed, {0});
  // Collects the items of "All Tasks" with their status texts and passes over the other top
  // entries. An absent submenu gives an empty list, the same as one without items.
  auto tasks = [&] {
    std::vector<std::u16string> items;
    for (auto& top : console_->Menu(0)) {
      if (top.text != u"All Tasks") continue;
      for (auto& item : top.items) items.push_back(item.text + u" | " + item.status);
    }
    return items;
  };
  const std::vector<std::u16string> stop = {u"Stop serving | Stop serving the selected network disk"};
  EXPECT_EQ(tasks(), stop);
  // Two selected disks give the same single item, with the same singular status text.
  ASSERT_TRUE(console_->SelectResults(0, {0, 1}));
  EXPECT_EQ(tasks(), stop);
  // Without the task insertion point nothing is added.
  EXPECT_TRUE(console_->Menu(0, CCM_INSERTIONALLOWED_TOP).empty());
  // A connected disk is selected here, so the empty list comes from the kind of disk and not from
  // an empty selection.
  Select(kConnected, {0});
  EXPECT_TRUE(tasks().empty());
}

// The command first asks for the disk's current status, and what follows depends on the answer: a
// client connected means a refusal, a vanished disk a warning, otherwise the question and on Yes
// the stop. A stop that fails shows its code and leaves the row; a call that raises is shown as
// 8000ffff.
TEST_F(DiskCommandsTest, StoppingOneServedDisk) {
  const std::u16string in_use =
      u"Network disk 'D1' is currently being used by client NODEB.\r\n\r\nYou must disconnect the client before you "
      u"can stop serving the network disk.";
  const std::u16string not_found =
      u"Network disk D1 cannot be found.\r\n\r\nThe network disk will be removed from the list.";
  struct Case {
    const char* what;
    // Run after the selection, so that the console acts on a row that the node has since changed.
    std::function<void(vyrmgrc_double::Model&)> change;  // after the row is shown
    std::vector<ModalStep> modals;
    std::string calls;
    bool row_kept;
  };
  const std::string status = "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D1, 0)\n";
  const std::string stop = "#1 NODEA IDiskServicesMgr.MDSStopService(1, D1, 0)\n";
  // Where the disk is gone, the status is asked a second time with 1, then the cluster resource,
  // and the stop is still made. Its disk number is then 4294967295, which is -1 as a ULONG,
  // because no number is known any more.
  const Case cases[] = {
      {"Yes: stopped", [](vyrmgrc_double::Model&) {}, {Box(u"Confirmation", AskStop(u"D1"), IDYES)}, status + stop,
       false},
      {"No: nothing", [](vyrmgrc_double::Model&) {}, {Box(u"Confirmation", AskStop(u"D1"), IDNO)}, status, true},
      {"a client connected: refused without a question",
       [](vyrmgrc_double::Model& m) { m.Add(u"NODEA").disks[0] = Disk(1, kAvailable | 0x10, u"D1", u"NODEB"); },
       {Box(u"Error", in_use)}, status, true},
      {"stopped by another console: said, then the service says it is not served",
       [](vyrmgrc_double::Model& m) { m.Add(u"NODEA").disks.clear(); }, {Box(u"Warning", not_found)},
       status + "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D1, 1)\n"
                "#1 NODEA IDurivivozu2.MVyrGetClusterResourceInfo(D1, ZHK Served Disk, 1)\n"
                "#1 NODEA IDiskServicesMgr.MDSStopService(4294967295, D1, 0)\n",
       false},
      {"gone, and the service knows no such disk",
       [](vyrmgrc_double::Model& m) {
         // The stop fails with 0xE0010010, yet the warning is the one modal expected: this code
         // brings no error dialog, and the row goes all the same.
         m.Add(u"NODEA").disks.clear();
         m.Fail(u"NODEA", "MDSStopService", 0xE0010010, S_OK);
       },
       {Box(u"Warning", not_found)},
       status + "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D1, 1)\n"
                "#1 NODEA IDurivivozu2.MVyrGetClusterResourceInfo(D1, ZHK Served Disk, 1)\n"
                "#1 NODEA IDiskServicesMgr.MDSStopService(4294967295, D1, 0)\n",
       false},
      {"the node cannot be reached: no stop was made",
       [](vyrmgrc_double::Model& m) { m.Fail(u"NODEA", "MDSStopService", 0x21000031); },
       {Box(u"Confirmation", AskStop(u"D1"), IDYES),
        ErrorDialog(u"Could not stop serving the network disk.", u"21000031")},
       status + stop, true},
      {"the remote call fails",
       [](vyrmgrc_double::Model& m) { m.Raise(u"NODEA", "MDSStopService"); },
       {Box(u"Confirmation", AskStop(u"D1"), IDYES),
        ErrorDialog(u"Could not stop serving the network disk.", u"8000ffff")},
       status + stop, true},
      {"a missing resource is no stop on a single computer",
       [](vyrmgrc_double::Model& m) { m.Fail(u"NODEA", "MDSStopService", 0x21000043, S_OK); },
       {Box(u"Confirmation", AskStop(u"D1"), IDYES),
        ErrorDialog(u"Could not stop serving the network disk.", u"21000043")},
       status + stop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    node.driver_mask = 3;
    node.disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2")};
    Select(kServed, {0});
    c.change(*model_);
    // The stop goes to the node's service, which may wait: the wait cursor shows while it does.
    int stops = 0, waiting = 0;
    model_->during_call = [&](const std::string& line) {
      if (line.find(".MDSStopService(") == std::string::npos) return;
      ++stops;
      waiting += zhk::ui::WaitCursorShown() ? 1 : 0;
    };
    EXPECT_EQ(Act([&] { EXPECT_TRUE(console_->MenuCommand(0, kStop)); }, c.modals), c.calls);
    EXPECT_EQ(waiting, stops);
    EXPECT_FALSE(zhk::ui::WaitCursorShown());
    // The rows are read without a refresh, so they show what the command itself did to the list.
    // D2 was not selected and must stay in every case.
    EXPECT_EQ(Names(), c.row_kept ? (std::vector<std::u16string>{u"D1", u"D2"}) : std::vector<std::u16string>{u"D2"});
    // Select() adds the snap-in just when console_ is null, so the next case gets a new console
    // only if this one is gone.
    console_->Close(false);
    console_.reset();
  }
}

// With No at the second question D1 and D3 are stopped and D2 stays. Cancel at the first ends the
// whole command, with no further question and no stop. Yes to All at the second stops D2 and D3
// without a third question.
TEST_F(DiskCommandsTest, ServedDisksOfASelectionAreAskedOneByOne) {
  struct Case {
    const char* what;
    std::vector<int> answers;  // one per question
    std::vector<std::u16string> left;
    std::string stops;
  } const cases[] = {
      {"No at the second", {IDYES, IDNO, IDYES}, {u"D2"},
       "#1 NODEA IDiskServicesMgr.MDSStopService(1, D1, 0)\n#1 NODEA IDiskServicesMgr.MDSStopService(3, D3, 0)\n"},
      {"Cancel at the first", {IDCANCEL}, {u"D1", u"D2", u"D3"}, ""},
      {"Yes to All at the second", {IDYES, IDC_YES_TO_ALL}, {},
       "#1 NODEA IDiskServicesMgr.MDSStopService(1, D1, 0)\n#1 NODEA IDiskServicesMgr.MDSStopService(2, D2, 0)\n"
       "#1 NODEA IDiskServicesMgr.MDSStopService(3, D3, 0)\n"},
  };
  const char16_t* names[] = {u"D1", u"D2", u"D3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    node.driver_mask = 3;
    node.disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2"), Disk(3, kAvailable, u"D3")};
    Select(kServed, {0, 1, 2});
    std::vector<ModalStep> modals;
    // Questions come in row order, so answer i belongs to names[i]. The list of answers is also
    // the number of questions expected: a question that does not come leaves its step pending, and
    // Act reports that.
    for (std::size_t i = 0; i < c.answers.size(); ++i) modals.push_back(Question(AskStop(names[i]), c.answers[i]));
    std::string calls = Act([&] { EXPECT_TRUE(console_->MenuCommand(0, kStop)); }, modals);
    std::string stops;
    // Picks the whole log lines of the stops and leaves out the other calls. With line ends at 50
    // and 101 it takes 51 characters from 51, the closing line end included. For the log's first
    // line rfind answers npos, and the unsigned wrap makes the start 0 and the length one more
    // than the line end's position.
    for (std::size_t at = 0; (at = calls.find("MDSStopService", at)) != std::string::npos; ++at) {
      stops += calls.substr(calls.rfind('\n', at) + 1, calls.find('\n', at) - calls.rfind('\n', at));
    }
    EXPECT_EQ(stops, c.stops);
    EXPECT_EQ(Names(), c.left);
    console_->Close(false);
    console_.reset();
  }
}

TEST_F(DiskCommandsTest, ThreeConnectedDisksWithYesToAllAreDisconnectedAfterOneQuestion) {
  model_->Add(u"NODEA").connections = {Connection(u"SRV", u"C1", 5, 3, 1u << 4), Connection(u"SRV", u"C2", 6, 3, 0),
                                       Connection(u"SRV2", u"C3", 7, 3, 0)};
  Select(kConnected, {0, 1, 2});
  // The question names the first disk of the selection. The log then has the three disconnects in
  // row order and, unlike a stop, no status call before them.
  EXPECT_EQ(Act([&] { EXPECT_TRUE(console_->PressDelete(0)); }, {Question(AskDisconnect(u"\\\\SRV\\C1"), IDC_YES_TO_ALL)}),
            "#1 NODEA IDiskServicesMgr.MDCDismountService(SRV, C1, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDCDismountService(SRV, C2, 0)\n"
            "#1 NODEA IDiskServicesMgr.MDCDismountService(SRV2, C3, 0)\n");
  EXPECT_TRUE(console_->ResultRows(0).empty());
  EXPECT_TRUE(model_->Add(u"NODEA").connections.empty());
}

// One row is tried three times: answered No, failing, then succeeding. The selection is made once,
// so the row must stay selected after the first two attempts.
TEST_F(DiskCommandsTest, DisconnectingOneConnectedDisk) {
  model_->Add(u"NODEA").connections = {Connection(u"SRV", u"C1", 5, 3, 1u << 4)};
  Select(kConnected, {0});
  // No: nothing happens.
  EXPECT_EQ(Act([&] { EXPECT_TRUE(console_->PressDelete(0)); },
                {Box(u"Confirmation", AskDisconnect(u"\\\\SRV\\C1"), IDNO)}),
            "");
  // A failed disconnect names the server and the disk, with the code and its text.
  model_->Fail(u"NODEA", "MDCDismountService", 0xE001000F, S_OK);
  EXPECT_EQ(Act([&] { EXPECT_TRUE(console_->PressDelete(0)); },
                {Box(u"Confirmation", AskDisconnect(u"\\\\SRV\\C1"), IDYES),
                 ErrorDialog(u"Could not disconnect from network disk \\\\SRV\\C1.", u"e001000f",
                             u"The network disk is already being used.")}),
            "#1 NODEA IDiskServicesMgr.MDCDismountService(SRV, C1, 0)\n");
  EXPECT_EQ(console_->ResultRows(0).size(), 1u);
  // The failure stays set until it is cleared, and the last attempt has to succeed.
  model_->faults.clear();
  // The disconnect goes to the node's service, which may wait for the disk's server: the wait cursor
  // shows while it does, and goes with the answer.
  std::optional<bool> waiting;
  model_->during_call = [&](const std::string& line) {
    if (line.find(".MDCDismountService(") != std::string::npos) waiting = zhk::ui::WaitCursorShown();
  };
  Act([&] { EXPECT_TRUE(console_->PressDelete(0)); }, {Box(u"Confirmation", AskDisconnect(u"\\\\SRV\\C1"), IDYES)});
  EXPECT_EQ(waiting, std::optional<bool>(true));
  EXPECT_FALSE(zhk::ui::WaitCursorShown());
  EXPECT_TRUE(console_->ResultRows(0).empty());
}

}  // namespace
}  // namespace zhk::netdisk
