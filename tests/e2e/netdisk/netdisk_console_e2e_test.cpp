// The network-disk console between two nodes, through the console alone: on A the New Network Disk
// wizard serves A's partitioned disk as "D1" with access restricted to NODEB, and the served folder shows
// it; on B the Network Disk Connection wizard names "nodea", picks "D1" and connects, the connected folder
// shows it with its drive letter, and B reads through the connected disk the pattern written into A's
// disk image before the run; "Stop serving" on A is refused while B is connected; Delete on B, then
// "Stop serving" on A, succeed. Each console runs in a child process that is a program of its node
// (offscreen); the console file A saved shows the served row in zhk-console's real window under xvfb.
//
// Needs root (network namespaces) and iproute2; skips without them.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/strings.h"
#include "client/cluster_binding.h"
#include "client/vyrmgrc.h"
#include "com/objbase.h"
#include "console/host/console.h"
#include "netdisk/client_editor.h"
#include "netdisk/ids.h"
#include "netdisk/subnet_page.h"
#include "netdisk/wizards/wizard_page.h"
#include "tests/e2e/netdisk_two_node_fixture.h"
#include "tests/e2e/spawn.h"
#include "ui/controls/commctrl.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/device.h"
// Qt's keywords last.
#include <QPoint>
#include <QString>

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;

constexpr ULONGLONG kPatternAt = 3ull << 20;  // inside the partition (sectors 2048 to 18431)
constexpr ULONGLONG kPartitionStart = 2048;

#define STEP_CHECK(cond)                                                                                    \
  do {                                                                                                      \
    if (!(cond)) {                                                                                          \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond);                                \
      return 1;                                                                                             \
    }                                                                                                       \
  } while (0)

std::vector<UCHAR> Pattern() {
  std::vector<UCHAR> bytes(64 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR((i * 151 + 3) >> 2);
  return bytes;
}

std::string Utf8(const std::u16string& text) { return zhk::ToUtf8(text); }

// Runs `f` in a child process that is a program of the node `name` at `root`: the management object and
// the network-disk console registered there, the offscreen application started. Its exit code (0: every
// step held and no modal came unexpected; a failing step says why).
int AsProgramOf(const std::string& root, const char* name, const std::function<int()>& f) {
  return AsNodeProgram(root, [&] {
    setenv("ZHK_NODE_NAME", name, 1);
    int rc = 3;
    if (com::RegisterServerModule(ZHK_VYRMGRC_MODULE) == S_OK && com::RegisterServerModule(ZHK_KELOMGR) == S_OK &&
        SUCCEEDED(CoInitialize(nullptr))) {
      zhk::ui::testing::StartTestApplication();
      rc = f();
      zhk::ui::testing::Pump();
      // A modal the script did not expect (an error shown, say) is a failure of the step too.
      if (rc == 0 && ::testing::Test::HasFailure()) rc = 4;
      CoUninitialize();
    }
    clusbind::UnloadClusterApi();
    return rc;
  });
}

// The console with the network-disk snap-in on this computer, its folders expanded.
std::unique_ptr<zhk::console::Console> OpenConsole(std::u16string* root) {
  auto console = std::make_unique<zhk::console::Console>();
  ModalScript script;
  script.Expect({std::nullopt, u"Add Snap-in", std::nullopt,
                 [](HWND sheet) { Click(GetDlgItem(sheet, ID_WIZFINISH)); }, 60s});
  if (console->AddSnapin(zhk::netdisk::CLSID_KeloMgr) != S_OK || script.Pending() != 0) return nullptr;
  auto roots = console->ScopeChildren(u"");
  if (roots.size() != 1) return nullptr;
  *root = roots[0];
  console->Expand(0, *root);
  return console;
}

HWND Page(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
void Press(HWND sheet, int id) {
  SendMessageW(sheet, WM_COMMAND, WPARAM(id), 0);
  zhk::ui::testing::Pump();
}
// Selects the row of the page's list whose first cell reads `text`; false when there is none.
bool SelectRow(HWND sheet, const std::u16string& text) {
  HWND list = GetDlgItem(Page(sheet), zhk::netdisk::IDC_WIZ_LIST);
  for (int row = 0; row < int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); ++row) {
    WCHAR cell[64] = {};
    LVITEMW item{};
    item.pszText = cell;
    item.cchTextMax = 64;
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
    if (std::u16string(cell) != text) continue;
    LVITEMW state{};
    state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
    return true;
  }
  return false;
}
std::u16string WizardOutcome(HWND sheet) {
  return Text(GetDlgItem(Page(sheet), zhk::netdisk::IDC_WIZ_DONE_TITLE)) + u" / " +
         Text(GetDlgItem(Page(sheet), zhk::netdisk::IDC_WIZ_OUTCOME));
}
bool HasRow(zhk::console::Console& console, const std::u16string& first, std::u16string* row = nullptr) {
  for (const auto& r : console.ResultRows(0)) {
    if (!r.empty() && r[0] == first) {
      if (row != nullptr) {
        for (const auto& cell : r) *row += cell + u" | ";
      }
      return true;
    }
  }
  return false;
}

// On A's console: "Stop serving" of "D1": refused while a client is connected (`in_use`: the console
// names the client and asks nothing), else asked and done.
int StopServing(bool in_use) {
  std::u16string root;
  auto console = OpenConsole(&root);
  STEP_CHECK(console != nullptr);
  STEP_CHECK(console->SelectScope(0, root + u"/Served Network Disks"));
  STEP_CHECK(console->SelectResults(0, {0}));
  ModalScript script;
  if (in_use) {
    script.Expect({std::nullopt, u"Error",
                   u"Network disk 'D1' is currently being used by client NODEB.\r\n\r\nYou must disconnect the "
                   u"client before you can stop serving the network disk.",
                   ModalScript::Press(IDOK)});
  } else {
    script.Expect({std::nullopt, u"Confirmation", u"Do you really want to stop serving network disk 'D1'?",
                   ModalScript::Press(IDYES)});
  }
  STEP_CHECK(console->MenuCommand(0, u"All Tasks/Stop serving"));
  zhk::ui::testing::Pump();
  STEP_CHECK(script.Pending() == 0);
  STEP_CHECK(HasRow(*console, u"D1") == in_use);
  console->Close(false);
  return 0;
}

class NetdiskConsoleTwoNodes : public TwoNetdiskNodes {
 protected:
  // Nodes made for tests: zhk-console scripts run on them.
  NetdiskConsoleTwoNodes() : TwoNetdiskNodes("ndcons", {"16M"}) { test_clock_ = true; }

  // The disk: one FAT partition from sector 2048 in its partition table, a signature, and the pattern.
  void PrepareNodeA() override {
    std::fstream image(a_ + "/disks/disk0.img", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(image.good());
    UCHAR mbr[512] = {};
    const ULONG signature = 0x00C0DE58, start = ULONG(kPartitionStart), size = 16384;
    std::memcpy(mbr + 440, &signature, 4);
    mbr[446 + 4] = 0x06;
    std::memcpy(mbr + 446 + 8, &start, 4);
    std::memcpy(mbr + 446 + 12, &size, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    image.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
    std::vector<UCHAR> pattern = Pattern();
    image.seekp(std::streamoff(kPatternAt));
    image.write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
    ASSERT_TRUE(image.good());
  }
};

TEST_F(NetdiskConsoleTwoNodes, ServedOnAThroughTheWizardAndConnectedOnBThroughTheOther) {
  // On A: New Network Disk, the disk, "D1", restricted to NODEB; the served folder shows it.
  const std::string file = base_ + "/served.zcn";
  ASSERT_EQ(AsProgramOf(a_, "NODEA", [&] {
              std::u16string root;
              auto console = OpenConsole(&root);
              STEP_CHECK(console != nullptr);
              STEP_CHECK(console->SelectScope(0, root + u"/Served Network Disks"));
              std::u16string outcome;
              int steps = 0;
              ModalScript script;
              script.Expect({std::nullopt, u"New Network Disk Wizard", std::nullopt,
                             [&](HWND sheet) {
                               zhk::ui::testing::Pump();
                               Press(sheet, ID_WIZNEXT);
                               if (!SelectRow(sheet, u"Disk 0")) return;
                               ++steps;
                               Press(sheet, ID_WIZNEXT);
                               SetDlgItemTextW(Page(sheet), zhk::netdisk::IDC_WIZ_EDIT, u"D1");
                               Press(sheet, ID_WIZNEXT);
                               Click(GetDlgItem(Page(sheet), zhk::netdisk::IDC_RESTRICT_CLIENTS));
                               Click(GetDlgItem(Page(sheet), zhk::netdisk::IDC_ADD_CLIENT));
                               Press(sheet, ID_WIZNEXT);
                               outcome = WizardOutcome(sheet);
                               Press(sheet, ID_WIZFINISH);
                             },
                             120s});
              script.Expect({int(zhk::netdisk::IDD_ADD_CLIENT), std::nullopt, std::nullopt, [](HWND dialog) {
                               zhk::ui::testing::TypeText(GetDlgItem(dialog, zhk::netdisk::IDC_CLIENT_NAME),
                                                          QString("NODEB"));
                               Click(GetDlgItem(dialog, IDOK));
                             }});
              STEP_CHECK(console->MenuCommand(0, u"New/Network Disk"));
              zhk::ui::testing::Pump();
              std::fprintf(stderr, "A: %s\n", Utf8(outcome).c_str());
              STEP_CHECK(steps == 1);
              STEP_CHECK(script.Pending() == 0);
              STEP_CHECK(outcome == u"Completing the New Network Disk Wizard / You have successfully served network "
                                    u"disk D1.");
              std::u16string row;
              STEP_CHECK(HasRow(*console, u"D1", &row));
              std::fprintf(stderr, "A row: %s\n", Utf8(row).c_str());
              std::u16string error;
              STEP_CHECK(console->Save(file, &error) == S_OK);
              console->Close(false);
              // A's registered clients: NODEB alone.
              MULTI_QI qi[2] = {{&IID_IDurivivozu, nullptr, 0}, {&IID_IDiskServicesMgr, nullptr, 0}};
              STEP_CHECK(CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi) == S_OK);
              auto* vyr = static_cast<IDurivivozu*>(qi[0].pItf);
              auto* ds = static_cast<IDiskServicesMgr*>(qi[1].pItf);
              LONG member = -1;
              ULONG rc = 99, count = 0, entries = 0;
              STEP_CHECK(vyr->MVyrConnect(nullptr, &member, 0, &rc) == S_OK && rc == 0);
              _CLIENT_INFO clients[4] = {};
              STEP_CHECK(ds->MDSGetEnabledClientCount(&count, &rc) == S_OK && rc == 0 && count == 1);
              STEP_CHECK(ds->MDSListEnabledClientNodes(clients, 4, &entries, &rc) == S_OK && rc == 0 && entries == 1);
              STEP_CHECK(std::u16string(clients[0].NodeName) == u"NODEB");
              vyr->MVyrDisconnect(&rc);
              ds->Release();
              vyr->Release();
              return 0;
            }),
            0);

  // The console file A saved, in zhk-console's real window on a virtual X display: the served row.
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) {
    const std::string script = base_ + "/served.txt", suppressions = base_ + "/console-lsan.supp";
    std::ofstream(suppressions) << "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libQt6XcbQpa\n"
                                   "leak:libqxcb\nleak:libfontconfig\nleak:libfreetype\nleak:libglib-2.0\n";
    std::ofstream(script) << "select 0 Zuruded Oroz Eraroru on Local Machine/Served Network Disks\n"
                             "expect-row 0 0 => D1|Disk 0|\n"
                             "screenshot 0 " << base_ << "/served.png\n"
                             "expect-messages 0\n";
    Outcome shown = Spawn("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", ZHK_CONSOLE_PROGRAM, "--script",
                                                script, file},
                          {"ZHK_NODE_ROOT=" + a_, "ZHK_NODE_NAME=NODEA", "QT_QPA_PLATFORM=xcb", "QT_ACCESSIBILITY=0",
                           "DBUS_SESSION_BUS_ADDRESS=disabled:", "LSAN_OPTIONS=suppressions=" + suppressions},
                          base_);
    EXPECT_EQ(shown.code, 0) << shown.out << shown.err;
  } else {
    std::fprintf(stderr, "xvfb-run (Debian xvfb) is missing: the real window is not tried\n");
  }

  // On B: the IP Subnets page scans and saves; the connection wizard, "nodea", "D1"; the connected folder
  // shows it with a drive letter, and A's pattern reads through it.
  ASSERT_EQ(AsProgramOf(b_, "NODEB", [] {
              std::u16string root;
              auto console = OpenConsole(&root);
              STEP_CHECK(console != nullptr);
              STEP_CHECK(console->SelectScope(0, root + u"/Connected Network Disks"));
              {
                int before = -1, after = -1;
                ModalScript subnets;
                subnets.Expect({std::nullopt, std::nullopt, std::nullopt, [&](HWND sheet) {
                                  zhk::ui::testing::Pump();
                                  HWND page = Page(sheet);
                                  HWND list = GetDlgItem(page, zhk::netdisk::IDC_SUBNET_LIST);
                                  HWND toolbar = GetDlgItem(page, zhk::netdisk::IDC_SUBNET_TOOLBAR);
                                  before = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
                                  const int index = int(SendMessageW(toolbar, TB_COMMANDTOINDEX,
                                                                     WPARAM(zhk::netdisk::ID_SUBNET_SCAN), 0));
                                  RECT r{};
                                  SendMessageW(toolbar, TB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
                                  Click(toolbar, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
                                  zhk::ui::testing::Pump();
                                  after = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
                                  Click(GetDlgItem(sheet, IDOK));
                                },
                                60s});
                STEP_CHECK(console->Verb(0, MMC_VERB_PROPERTIES));
                zhk::ui::testing::Pump();
                std::fprintf(stderr, "B subnets: %d, after the scan %d\n", before, after);
                STEP_CHECK(subnets.Pending() == 0);
                // The bridge's subnet was listed; the scan found it again (kept once).
                STEP_CHECK(before >= 1 && after >= before);
              }
              std::u16string outcome;
              int steps = 0;
              ModalScript script;
              script.Expect({std::nullopt, u"Network Disk Connection Wizard", std::nullopt,
                             [&](HWND sheet) {
                               zhk::ui::testing::Pump();
                               Press(sheet, ID_WIZNEXT);
                               SetDlgItemTextW(Page(sheet), zhk::netdisk::IDC_WIZ_EDIT, u"nodea");
                               Press(sheet, ID_WIZNEXT);
                               if (!SelectRow(sheet, u"D1")) return;
                               ++steps;
                               Press(sheet, ID_WIZNEXT);
                               outcome = WizardOutcome(sheet);
                               Press(sheet, ID_WIZFINISH);
                             },
                             120s});
              STEP_CHECK(console->MenuCommand(0, u"New/Connected Network Disk"));
              zhk::ui::testing::Pump();
              std::fprintf(stderr, "B: %s\n", Utf8(outcome).c_str());
              STEP_CHECK(steps == 1);
              STEP_CHECK(script.Pending() == 0);
              STEP_CHECK(outcome == u"Completing the Network Disk Connection Wizard / You have successfully connected "
                                    u"to network disk D1.");
              // The row: the disk as "\\NODEA\D1" with its drive letter.
              auto rows = console->ResultRows(0);
              STEP_CHECK(rows.size() == 1 && rows[0].size() >= 3);
              std::fprintf(stderr, "B row: %s | %s | %s\n", Utf8(rows[0][0]).c_str(), Utf8(rows[0][1]).c_str(),
                           Utf8(rows[0][2]).c_str());
              STEP_CHECK(rows[0][0] == u"\\\\NODEA\\D1");
              STEP_CHECK(rows[0][2].size() == 1);
              const WCHAR letter = rows[0][2][0];
              console->Close(false);

              // The connection the console made: its disk and letters, and A's pattern through it.
              MULTI_QI qi[2] = {{&IID_IDurivivozu, nullptr, 0}, {&IID_IDiskServicesMgr, nullptr, 0}};
              STEP_CHECK(CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi) == S_OK);
              auto* vyr = static_cast<IDurivivozu*>(qi[0].pItf);
              auto* ds = static_cast<IDiskServicesMgr*>(qi[1].pItf);
              LONG member = -1;
              ULONG rc = 99;
              STEP_CHECK(vyr->MVyrConnect(nullptr, &member, 0, &rc) == S_OK && rc == 0);
              _CLIENT_DISK_INFO info{};
              STEP_CHECK(ds->MDCGetServiceInfo(u"NODEA", u"D1", &info, &rc) == S_OK && rc == 0);
              STEP_CHECK(info.State == 3 && info.DriveMap == 1u << (letter - u'A'));
              // Through the letter: the partition, from sector 2048 of the disk.
              HANDLE h = CreateFileA(("\\\\.\\" + Utf8(std::u16string(1, letter)) + ":").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              std::vector<UCHAR> read(Pattern().size());
              LARGE_INTEGER at;
              at.QuadPart = LONGLONG(kPatternAt - kPartitionStart * 512);
              DWORD done = 0;
              STEP_CHECK(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
              STEP_CHECK(ReadFile(h, read.data(), DWORD(read.size()), &done, nullptr) && done == read.size());
              CloseHandle(h);
              STEP_CHECK(read == Pattern());
              vyr->MVyrDisconnect(&rc);
              ds->Release();
              vyr->Release();
              return 0;
            }),
            0);

  // On A: "Stop serving" is refused while B is connected; the row stays.
  ASSERT_EQ(AsProgramOf(a_, "NODEA", [] { return StopServing(true); }), 0);
  // On B: Delete disconnects; the row goes.
  ASSERT_EQ(AsProgramOf(b_, "NODEB", [] {
              std::u16string root;
              auto console = OpenConsole(&root);
              STEP_CHECK(console != nullptr);
              STEP_CHECK(console->SelectScope(0, root + u"/Connected Network Disks"));
              STEP_CHECK(console->SelectResults(0, {0}));
              ModalScript script;
              script.Expect({std::nullopt, u"Confirmation",
                             u"Do you really wish to delete the connection to '\\\\NODEA\\D1'?",
                             ModalScript::Press(IDYES)});
              STEP_CHECK(console->PressDelete(0));
              zhk::ui::testing::Pump();
              STEP_CHECK(script.Pending() == 0);
              STEP_CHECK(console->ResultRows(0).empty());
              console->Close(false);
              return 0;
            }),
            0);
  // On A: now the stop succeeds.
  ASSERT_EQ(AsProgramOf(a_, "NODEA", [] { return StopServing(false); }), 0);
}

}  // namespace
}  // namespace zhk::e2e
