// Start-up, the program entered in process with its argument vector: the fields it reads, the
// selection dialog, the messages it shows, the agent it starts, the node it connects to, the launcher
// it runs and its exit code, over the recording doubles of the scheduler control and the management
// object.
#include <gtest/gtest.h>

#include <functional>

#include "ui/controls/controls.h"
#include "wizards/tests/fixture.h"
#include "wizards/tests/template_check.h"

#include <QImage>

namespace zhk::wizards {
namespace {

using zhk::ui::testing::ModalScript;

constexpr char16_t kCaption[] = u"ZHKWizard";
constexpr char16_t kNotInstalled[] =
    u"Korvane Quenlow must be properly installed\non this machine in order to use this wizard";
constexpr char16_t kNoAgent[] = u"Unable to start Korvane Quenlow Vigant";
constexpr char16_t kNoStorage[] =
    u"Unable to connect to\nKorvane Velmora Tessivane\nThis product must be installed on this node in order to run "
    u"this wizard";
// The space before the second line break belongs to the expected text, so trimming it here changes
// what the message box is compared with.
constexpr char16_t kNoControl[] =
    u"Coordinator running,\nanother Batch Wizard running, \nor Korvane Quenlow Vigant not installed";

class Startup : public testing::WizardFixture {
 public:
  // The selection dialog's answer: OK with a text typed over the preselection, OK as it is, or Cancel.
  static std::function<void(HWND)> Select(const std::u16string& text) {
    // The text is captured by copy because the handler runs later, once the dialog is up, when the
    // caller's string may be gone. An empty text leaves the combo box alone, so OK accepts the
    // preselected entry.
    return [text](HWND dlg) {
      if (!text.empty()) SetDlgItemTextW(dlg, 1005, text.c_str());
      ModalScript::Press(IDOK)(dlg);
    };
  }
  // InitInstance is expected to return false on every path, a successful launch included, so the
  // outcome is read from ExitInstance. The application object outlives the call, which lets the
  // tests read its fields afterwards.
  int Run(std::vector<std::string> args) {
    app_->SetArguments(std::move(args));
    EXPECT_FALSE(app_->InitInstance());
    return app_->ExitInstance();
  }
};

// Rows are filled by position, so a new field or a changed order affects every row. The script is
// called unconditionally and must be set; arrange may be null.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Startup*, ModalScript&)> script;  // the modals expected, in order
  std::function<void(Startup*)> arrange;
  // This is the launcher's own number for the wizard, not its position in the selection list:
  // WorkdaySnapshot is last in that list but launches 2, while RestoreFromSnapshot is third and
  // launches 5.
  int launched;  // -1: none
  std::string keyword, node, disk;
  bool agent_started;
  int exit;
};

TEST_F(Startup, ArgumentVectorsAndTheirOutcomes) {
  auto init = [](Startup*, ModalScript& s) { s.ExpectDialog(148, [](HWND) {}); };
  // An empty text stands for OK on the preselection, so the row with an empty keyword ends with
  // CreateSnapshot and launches 0.
  auto select = [](std::u16string text) {
    return [text](Startup*, ModalScript& s) {
      s.ExpectDialog(141, Startup::Select(text));
      s.ExpectDialog(148, [](HWND) {});
    };
  };
  // Called with the text alone, it expects the message box and no dialog 148 before it, so those
  // rows also pin that the refusal comes before the initialising dialog.
  auto message = [](std::u16string text, bool with_init = false) {
    return [text, with_init](Startup*, ModalScript& s) {
      if (with_init) s.ExpectDialog(148, [](HWND) {});
      s.ExpectMessageBox(kCaption, text, IDOK);
    };
  };
  // The expected fields show how far start-up got. A refused argument leaves all three empty, a
  // refused node keeps keyword and node but has no disk yet, and later failures show the defaults
  // WIZNODE and Virtual Disk 1. An unknown keyword is no failure: the agent starts, the node is
  // connected, nothing launches and the exit code is 0. NODE456789ABCDEF has 16 characters, one
  // more than a computer name may have.
  const std::vector<Row> rows = {
      {"three fields", {"CreateSnapshot", "NODE1", "Disk A"}, init, nullptr, 0, "CreateSnapshot", "NODE1", "Disk A",
       true, 0},
      {"keyword only", {"DeleteSnapshot"}, init, nullptr, 1, "DeleteSnapshot", "WIZNODE", "Virtual Disk 1", true, 0},
      {"empty keyword and disk", {"", "NODE1", ""}, select(u""), nullptr, 0, "CreateSnapshot", "NODE1",
       "Virtual Disk 1", true, 0},
      {"no arguments, cancelled", {}, [](Startup*, ModalScript& s) { s.ExpectDialog(141, ModalScript::Press(IDCANCEL)); },
       nullptr, -1, "", "", "", false, 0},
      {"lower-case keyword", {"createsnapshot", "NODE1"}, init, nullptr, -1, "createsnapshot", "NODE1",
       "Virtual Disk 1", true, 0},
      {"automation switch", {"/Automation", "DeleteSnapshot"}, select(u"WorkdaySnapshot"), nullptr, 2,
       "WorkdaySnapshot", "WIZNODE", "Virtual Disk 1", true, 0},
      {"embedding switch, selection typed over", {"-embedding"}, select(u"Nothing"), nullptr, -1, "Nothing", "WIZNODE",
       "Virtual Disk 1", true, 0},
      {"every keyword: the last", {"RestoreFromSnapshot", "N-2_b"}, init, nullptr, 5, "RestoreFromSnapshot", "N-2_b",
       "Virtual Disk 1", true, 0},
      {"node that is no computer name", {"CreateSnapshot", "a;rm -rf"},
       message(u"\"a;rm -rf\" is not a computer name.\nThe wizard cannot run for it."), nullptr, -1, "CreateSnapshot",
       "a;rm -rf", "", false, 1},
      {"node too long", {"CreateSnapshot", "NODE456789ABCDEF"},
       message(u"\"NODE456789ABCDEF\" is not a computer name.\nThe wizard cannot run for it."), nullptr, -1,
       "CreateSnapshot", "NODE456789ABCDEF", "", false, 1},
      // UTF-8 arguments become the program's 8-bit text; what the code page lacks is refused.
      {"disk named in the code page", {"CreateSnapshot", "NODE1", "V\u00e9 \u0152\u20ac"}, init, nullptr, 0,
       "CreateSnapshot", "NODE1", "V\xe9 \x8c\x80", true, 0},
      {"disk named outside the code page", {"CreateSnapshot", "NODE1", "\u0394\u03af\u03c3\u03ba\u03bf\u03c2"},
       message(u"An argument holds a character this wizard cannot take: ??????"), nullptr, -1, "", "", "", false, 1},
      {"argument not UTF-8", {"CreateSnapshot", "NODE1", "V\xe9"},
       message(u"An argument holds a character this wizard cannot take: V?"), nullptr, -1, "", "", "", false, 1},
      {"argument with a double quote", {"CreateSnapshot", "NO\"DE"},
       message(u"An argument holds a double quote: NO\"DE"), nullptr, -1, "", "", "", false, 1},
      {"options key missing", {"CreateSnapshot"}, message(kNotInstalled),
       [](Startup* t) { t->SetOptions("", true); }, -1, "CreateSnapshot", "WIZNODE", "Virtual Disk 1", false, 1},
      {"KVTDirectory relative", {"CreateSnapshot"}, message(kNoAgent), [](Startup* t) { t->SetOptions("kvt"); }, -1,
       "CreateSnapshot", "WIZNODE", "Virtual Disk 1", false, 1},
      {"KVTDirectory too long", {"CreateSnapshot"}, message(kNoAgent),
       [](Startup* t) { t->SetOptions("/" + std::string(260, 'x')); }, -1, "CreateSnapshot", "WIZNODE",
       "Virtual Disk 1", false, 1},
      {"agent writable by others", {"CreateSnapshot"}, message(kNoAgent), [](Startup* t) { t->WriteAgent(0777); }, -1,
       "CreateSnapshot", "WIZNODE", "Virtual Disk 1", false, 1},
      {"agent missing", {"CreateSnapshot"}, message(kNoAgent),
       [](Startup* t) { std::filesystem::remove(t->agent_dir_ + "/vigant32"); }, -1, "CreateSnapshot", "WIZNODE",
       "Virtual Disk 1", false, 1},
      {"control not creatable", {"CreateSnapshot"}, message(kNoControl),
       [](Startup* t) { t->control_->fail_create = true; }, -1, "CreateSnapshot", "WIZNODE", "Virtual Disk 1", false,
       1},
      {"storage node refuses",
       {"SnapshotWatchdog", "NODE1"},
       [](Startup*, ModalScript& s) {
         // The agent is already running when the connection fails, so this row expects a started
         // agent together with exit code 1. The message naming the node comes before the general
         // one.
         s.ExpectDialog(148, [](HWND) {});
         s.ExpectMessageBox(kCaption, u"Failed to connect to node NODE1", IDOK);
         s.ExpectMessageBox(kCaption, kNoStorage, IDOK);
       },
       [](Startup* t) { t->storage_->fail_connects = 1; }, -1, "SnapshotWatchdog", "NODE1", "Virtual Disk 1", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already called SetUp for the test and will call TearDown after it, so this
    // order keeps the calls paired while giving each row a fresh fixture.
    TearDown();
    SetUp();
    // It must follow SetUp, which would otherwise replace what it arranged, and precede Run, which
    // reads it.
    if (row.arrange) row.arrange(this);
    {
      // The script has to exist before Run, because the dialogs open inside that call. The block
      // gives each row its own script and ends it before the checks below.
      ModalScript script;
      row.script(this, script);
      EXPECT_EQ(Run(row.args), row.exit);
    }
    EXPECT_EQ(app_->launched, row.launched);
    // The launched number holds one value only, so a second launch would not show in it.
    EXPECT_LE(app_->launches, 1);
    EXPECT_EQ(std::string(app_->m_strKeyword), row.keyword);
    EXPECT_EQ(std::string(app_->m_strNode), row.node);
    EXPECT_EQ(std::string(app_->m_strDisk), row.disk);
    if (row.agent_started) {
      // The agent's record may not have arrived when Run returns, so messages are pumped until
      // there is something to compare.
      EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return !AgentStarts().empty(); }));
      EXPECT_EQ(AgentStarts(), "started 0\n");  // by its absolute path, with no arguments
    } else {
      EXPECT_EQ(AgentStarts(), "");
    }
    // The control lives from step 9 to shutdown; no call is made during start-up.
    EXPECT_EQ(control_->controls_live, 0);
    EXPECT_EQ(Calls(), "");
    // The second half takes in the unknown keywords, which connect but launch nothing. Cancelling
    // is left out because no agent started, and the refused connection because its exit code is 1.
    if (row.launched >= 0 || (row.exit == 0 && row.agent_started)) {
      EXPECT_EQ(control_->created, 1);
      EXPECT_EQ(std::u16string(storage_->last_node), FromUtf8(row.node));
      EXPECT_EQ(storage_->connects, 1);
      EXPECT_EQ(storage_->disconnects, 1);  // at shutdown
    }
  }
}

TEST_F(Startup, TheSelectionAndInitialisingDialogsMatchTheirTemplatesAndCreateSnapshotIsPreselected) {
  ModalScript script;
  script.ExpectDialog(141, [&](HWND dlg) {
    HWND combo = GetDlgItem(dlg, 1005);
    std::vector<std::u16string> items;
    int n = int(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      // CB_GETLBTEXT is given no buffer size, so the array must hold the longest entry:
      // RestoreFromSnapshot needs 19 characters and a terminator.
      WCHAR text[64] = {};
      SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
      items.push_back(text);
    }
    // The order counts as well as the content. The extra parentheses keep the commas in the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(items, (std::vector<std::u16string>{u"CreateSnapshot", u"DeleteSnapshot", u"RestoreFromSnapshot",
                                                  u"SnapshotForBackup", u"SnapshotWatchdog", u"WorkdaySnapshot"}));
    EXPECT_EQ(zhk::ui::testing::Text(combo), u"CreateSnapshot");
    // The comparison needs the live dialog, so it comes before OK is pressed.
    testing::CheckAgainstTemplate(dlg, 141, "wizards-selection");
    ModalScript::Press(IDOK)(dlg);
  });
  // Then the initialising dialog while the storage node connects, and the preselected wizard.
  script.ExpectDialog(148, [](HWND dlg) { testing::CheckAgainstTemplate(dlg, 148, "wizards-initialising"); });
  EXPECT_EQ(Run({}), 0);
  // Zero is the number of CreateSnapshot, which shows that the preselected entry, accepted
  // untouched, reaches the launcher.
  EXPECT_EQ(app_->launched, 0);
}

}  // namespace
}  // namespace zhk::wizards
