// The batch job wizards end to end on one node of zhk-node with the snapshot-disk driver, the
// management service and object, shotcmd, xcopy and the job scheduler (server and agent) installed:
// zhkwiz runs in this process with its argument vector, its pages filled in as a user does, its jobs
// written into the scheduler through the real control, and the scheduler's agent runs them with the
// node's programs as the user the account "ops" is bound to: a throw-away user of the test in the
// node's administrators group (a throw-away group too), as an administrator sets it up for ShotCmd.
// - Snapshot for backup: the five processes run in order; the backup program first writes a new pattern
//   over v1 (E:) and then copies the snapshot's volume (G:) into a file, which holds E:'s bytes from
//   before the job; the snapshot is gone and G: free afterwards. Launched at once, and again with the
//   launch box cleared, run by the scheduler's test clock at its time.
// - Restore from snapshot: a new disk made, s1's files copied onto it, E: given to it, s1 and v1
//   deleted; and with an xcopy that fails, found first in the program path, the chain stops after the
//   copy with nothing deleted and the failure notification recorded.
// First: the scheduler's headers use names that Qt's headers define as macros.
#include "jobsched/client.h"
#include "jobsched/control_ids.h"
#include "jobsched/server.h"
#include "jobsched/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/test_user.h"
#include "base/filetime.h"
#include "com/objbase.h"
#include "sched/program_path.h"
#include "tests/e2e/jobsched_nodes.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "wizards/pages/ids.h"
#include "wizards/pages/pages.h"
#include "wizards/zhkwiz.h"

namespace zhk::e2e {
namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;
using Member = CPropertyPage* CZHKWizApp::*;

constexpr char kPassword[] = "e2e-Ops-5521";
constexpr int kLogonDialog = 4101;

// Seconds since 1970 of a UTC day and time.
int64_t UnixTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return int64_t(timegm(&t));
}
// The same moment as the process clock counts (100 ns since 1601).
int64_t FileTimeOf(int64_t unix_seconds) { return (unix_seconds + 11644473600LL) * 10000000LL; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void Type(HWND edit, const QString& text) {
  SendMessageW(edit, EM_SETSEL, 0, -1);
  zhk::ui::testing::TypeText(edit, text);
}

// What the user enters in one wizard run: per page (by its member), what is done before Next.
using PageFill = std::vector<std::pair<Member, std::function<void(HWND)>>>;

class WizardJobs : public VyrmgrsNode {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // The node's programs: the tools the jobs run, and the backup program; a folder before them for
    // programs that stand in for one of them.
    bin_ = Folder("bin");
    first_ = Folder("first");
    out_ = Folder("out");
    std::filesystem::create_symlink(SHOTCMD_PROGRAM, bin_ + "/shotcmd");
    std::filesystem::create_symlink(XCOPY_PROGRAM, bin_ + "/xcopy");
    std::filesystem::create_symlink(BACKUP_PROBE_PROGRAM, bin_ + "/e2e-backup-probe");
    std::filesystem::create_symlink(ZHK_JUPANOCX_MODULE, base_ + "/modules/libJupanocx.so");
    create_args_ = {"--test-clock", "--program-dir", bin_};
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"log/Vigant.log", "log/JobSched.log", "log/VYRMGRS.log"}) {
        std::fprintf(stderr, "---- %s\n%s\n", log, ReadAll(root_ + "/" + log).c_str());
      }
      std::error_code ec;
      for (const auto& run : std::filesystem::directory_iterator(root_ + "/log/vigant", ec)) {
        std::fprintf(stderr, "---- %s\n%s\n", run.path().c_str(), ReadAll(run.path()).c_str());
      }
    }
    app_.reset();
    zhk::ui::testing::Pump();
    SetClock(nullptr);
    jobs_.reset();
    unsetenv("MTOOLS_SKIP_CHECK");
    unsetenv("ZHK_NODE_NAME");
    unsetenv("TZ");
    tzset();
    VyrmgrsNode::TearDown();
  }

  // The node with its storage services, the scheduler installed and running, an account "ops", and
  // this node registered as the scheduler's machine; pool p1 of the node's three disks with v1 on E:.
  void StartNode(const std::string& megabytes) {
    if (!admins_.Available()) GTEST_SKIP() << admins_.Why();
    if (!user_.Available()) GTEST_SKIP() << user_.Why();
    ASSERT_EQ(chown(out_.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_NO_FATAL_FAILURE(StartWithService(admins_.name()));
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    ASSERT_EQ(sched::SetNodeProgramPath(store_.get(), {first_, bin_}), ERROR_SUCCESS);
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_NO_FATAL_FAILURE(OpenSchedulerStore(root_, kPassword, user_.name(), &jobs_));
    ASSERT_TRUE(WaitFor([&] {
      jobsched::Inventory inv;
      return jobs_->LoadInventory(&inv) == ERROR_SUCCESS && inv.machines.size() == 1;
    }, std::chrono::seconds(60)));
    for (std::vector<std::string> args : {std::vector<std::string>{"pool", "p1", "/units:0,1,2"},
                                          {"virtualdisk", "v1", "/capacity:" + megabytes, "/pool:p1"},
                                          {"virtualdisk", "v1", "/mapdrive:E"}}) {
      ASSERT_EQ(Shotcmd(args).code, 0);
    }
  }

  struct Run : Output {
    int code = -1;
  };
  Run Shotcmd(const std::vector<std::string>& args) {
    Run r;
    r.code = RunAs(nullptr, SHOTCMD_PROGRAM, args, &r, base_);
    if (r.code != 0) std::fprintf(stderr, "shotcmd exited %d: %s%s\n", r.code, r.out.c_str(), r.err.c_str());
    return r;
  }
  // The scheduler's test clock: set to a UTC day and time, or moved on.
  void SchedulerClock(const std::string& how, int64_t seconds) {
    std::string out;
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"clock", how, std::to_string(seconds)}, &out), 0) << out;
  }
  // The letters shotcmd offers as free.
  std::string FreeLetters() {
    Run o = Shotcmd({"drives"});
    const std::string head = "Available drive letters: ";
    size_t at = o.out.find(head);
    if (at == std::string::npos) return "";
    return o.out.substr(at + head.size(), o.out.find('\n', at) - at - head.size());
  }

  // zhkwiz with `args`, run in this process with the process clock stopped at `now` (so the pages'
  // times are known, and no wait dialog comes up while the scheduler answers). `fill` is what the
  // user does on each page before Next; Finish on the completion page. Answers the completion page's
  // title and the program's exit code.
  std::u16string RunWizard(std::vector<std::string> args, int64_t now, const PageFill& fill, int* exit_code) {
    clock_ = std::make_unique<ManualClock>(FileTimeOf(now));
    SetClock(clock_.get());
    app_ = std::make_unique<CZHKWizApp>();
    app_->SetArguments(std::move(args));
    std::u16string result;
    {
      ModalScript modals;
      modals.ExpectDialog(148, [](HWND) {});
      modals.Expect({std::nullopt, std::nullopt, std::nullopt,
                     [&](HWND sheet) {
                       auto* main = dynamic_cast<CPropertySheet*>(app_->m_pMainWnd);
                       ASSERT_NE(main, nullptr);
                       for (int guard = 0; guard < 12; ++guard) {
                         CPropertyPage* page = main->GetActivePage();
                         ASSERT_NE(page, nullptr);
                         if (page == app_->m_pPageFinal) {
                           result = Text(GetDlgItem(page->m_hWnd, IDC_FINAL_TITLE));
                           Click(GetDlgItem(sheet, ID_WIZFINISH));
                           return;
                         }
                         for (const auto& [member, action] : fill) {
                           if (app_.get()->*member == page) action(page->m_hWnd);
                         }
                         Click(GetDlgItem(sheet, ID_WIZNEXT));
                         ASSERT_NE(main->GetActivePage(), page) << "the wizard stayed on a page";
                       }
                       ADD_FAILURE() << "no completion page";
                     },
                     std::chrono::milliseconds(600000)});
      // Next on the welcome page logs on to the scheduler through the control's own dialog.
      modals.ExpectDialog(kLogonDialog, [](HWND dlg) {
        SetDlgItemTextW(dlg, 4102, u"ops");
        SetDlgItemTextW(dlg, 4103, zhk::FromUtf8(kPassword).c_str());
        ModalScript::Press(IDOK)(dlg);
      });
      EXPECT_FALSE(app_->InitInstance());
      *exit_code = app_->ExitInstance();
    }
    SetClock(nullptr);
    return result;
  }

  // The runs of `schedule` once `count` of them have ended, in the order they started, each as
  // "description: outcome exit".
  std::vector<std::string> Runs(const std::string& schedule, size_t count) {
    std::vector<jobsched::RunRecord> runs;
    bool ended = WaitFor([&] {
      if (jobs_->ListRuns(schedule, &runs) != ERROR_SUCCESS) return false;
      return runs.size() >= count &&
             std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.end_ms != 0; });
    }, std::chrono::seconds(180));
    EXPECT_TRUE(ended) << schedule << ": " << runs.size() << " runs";
    jobsched::Schedule stored;
    EXPECT_EQ(jobs_->LoadSchedule(schedule, &stored), ERROR_SUCCESS);
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    std::vector<std::string> lines;
    for (const auto& r : runs) {
      std::string name = "?";
      for (const auto& p : stored.processes) {
        if (p.id == r.process) name = p.description;
      }
      lines.push_back(name + ": " + r.outcome + (r.exit_code != 0 ? " nonzero" : " 0"));
    }
    return lines;
  }

  std::string bin_, first_, out_;
  // The node's administrators, and the user the jobs run as, one of them.
  zhk::testing::TestGroup admins_{"zhkwizadm"};
  zhk::testing::TestUser user_{"zhkwizjob", {admins_.name()}};
  std::unique_ptr<jobsched::JobStore> jobs_;
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<CZHKWizApp> app_;
};

HWND Item(HWND page, int id) { return GetDlgItem(page, id); }

void SelectEntry(HWND combo, const char16_t* text) {
  LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text));
  ASSERT_GE(at, 0) << "no entry " << zhk::ToUtf8(text);
  SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
}

TEST_F(WizardJobs, SnapshotForBackupCopiesTheSnapshotAndCleansUp) {
  ASSERT_NO_FATAL_FAILURE(StartNode("12"));
  // The scheduler's day: 15 December 2026, 14:00.
  SchedulerClock("set", UnixTime(2026, 12, 15, 14, 0));

  // Known data on E: (every 4 bytes their offset), captured before the job.
  auto fill_e = [&](uint32_t salt) {
    ASSERT_TRUE(SaveVolume(u'E', base_ + "/e-length.img"));
    const uint32_t length = uint32_t(std::filesystem::file_size(base_ + "/e-length.img"));
    HANDLE e = CreateFileW(u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(e, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<uint32_t> block(1 << 18);
    for (uint32_t at = 0; at < length; at += 1u << 20) {
      for (uint32_t i = 0; i < block.size(); ++i) block[i] = (at + i * 4) ^ salt;
      DWORD n = std::min(length - at, 1u << 20), done = 0;
      ASSERT_TRUE(WriteFile(e, block.data(), n, &done, nullptr) && done == n) << GetLastError();
    }
    CloseHandle(e);
  };

  struct Variant {
    const char* name;
    bool launch;
    int64_t wizard_time;  // the process clock while the wizard runs: the job's day and time
    const char* schedule;
  };
  // Launched: the job's own time lies before the scheduler's day, so only the launch runs it. By the
  // clock: saved at 14:00, to run at 14:05 that day.
  for (const Variant& v : {Variant{"launched", true, UnixTime(2026, 12, 14, 9, 0), "Backup"},
                           Variant{"run by the clock", false, UnixTime(2026, 12, 15, 14, 5), "Backup1"}}) {
    SCOPED_TRACE(v.name);
    ASSERT_NO_FATAL_FAILURE(fill_e(v.launch ? 0 : 0x9E3779B9u));
    const std::string before = base_ + "/e-before.img", copy = out_ + "/backup-" + v.schedule + ".img";
    ASSERT_TRUE(SaveVolume(u'E', before));
    PageFill fill = {
        {&CZHKWizApp::m_pPage2,
         [](HWND page) {
           Type(Item(page, 1013), "bsnap");
           EXPECT_EQ(Text(Item(page, 1008)), u"v1");
           SelectEntry(Item(page, 1007), u"G:");
           Click(Item(page, 1035));  // "Delete Pre-existing Snapshot", although there is none
         }},
        {&CZHKWizApp::m_pPage3,
         [&](HWND page) {
           Type(Item(page, 1008), "e2e-backup-probe");
           Type(Item(page, 1006), QString::fromStdString("E: G: \"" + copy + "\""));
           Click(Item(page, 1035));  // delete the snapshot after the backup
         }},
        {&CZHKWizApp::m_pPage4, [](HWND page) { Type(Item(page, 1011), "Backup"); }},
        {&CZHKWizApp::m_pPage6,
         [&](HWND page) {
           EXPECT_EQ(SendMessageW(Item(page, 1035), BM_GETCHECK, 0, 0), BST_CHECKED);
           if (!v.launch) Click(Item(page, 1035));
         }},
    };
    int exit_code = -1;
    std::u16string result = RunWizard({"SnapshotForBackup", "e2enode", "v1"}, v.wizard_time, fill, &exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_TRUE(Has(ToUtf8(result), "Wizard Completed Successfully.")) << ToUtf8(result);
    jobsched::Schedule stored;
    ASSERT_EQ(jobs_->LoadSchedule(v.schedule, &stored), ERROR_SUCCESS);
    ASSERT_EQ(stored.processes.size(), 5u);

    if (!v.launch) {
      std::vector<jobsched::RunRecord> runs;
      ASSERT_EQ(jobs_->ListRuns(v.schedule, &runs), ERROR_SUCCESS);
      EXPECT_TRUE(runs.empty()) << "ran before its time";
      SchedulerClock("advance", 6 * 60);
    }
    EXPECT_EQ(Runs(v.schedule, 5),
              (std::vector<std::string>{"Delete Previous: succeeded nonzero", "Create Snapshot: succeeded 0",
                                        "Assign Drive: succeeded 0", "Backup: succeeded 0",
                                        "Delete Snapshot: succeeded 0"}));
    // The copy holds E:'s bytes from before the job, not the pattern written over E: during it.
    const std::string copied = ReadAll(copy), original = ReadAll(before);
    EXPECT_EQ(copied.size(), original.size());
    EXPECT_TRUE(copied == original) << "the backup differs from E: before the job";
    const std::string now_e = base_ + "/e-after.img";
    ASSERT_TRUE(SaveVolume(u'E', now_e));
    EXPECT_EQ(ReadAll(now_e), std::string(original.size(), '\x5A')) << "the backup program wrote E:";
    // The snapshot is gone and G: is free again.
    Run o = Shotcmd({"snapshots"});
    EXPECT_FALSE(Has(o.out, "bsnap")) << o.out;
    EXPECT_TRUE(Has(FreeLetters(), "G")) << FreeLetters();
  }
}


TEST_F(WizardJobs, RestoreFromSnapshotGivesTheNewDiskTheOriginalsDrive) {
  for (const char* tool : {"mcopy", "mmd", "mattrib", "ntfsls", "ntfscat"}) {
    if (win32::FindSystemTool(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
  }
  // Room in the pool for v1, the new disk and s1's copies of what changes on v1 afterwards.
  ASSERT_NO_FATAL_FAILURE(StartNode("10"));
  SchedulerClock("set", UnixTime(2026, 12, 15, 14, 0));
  auto tool = [&](const char* name, std::vector<std::string> args, std::string* output = nullptr) {
    return RunProgram(win32::FindSystemTool(name), args, output, base_);
  };
  auto local = [&](const std::string& name, const std::string& content) {
    std::string path = base_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  // v1 (E:) a FAT volume with nested folders and a hidden system file; s1 (K:) taken of it; then a
  // file added to v1 that s1 does not hold.
  ASSERT_EQ(Shotcmd({"virtualdisk", "v1", "/format", "/fs:fat"}).code, 0);
  const std::string image = base_ + "/e.img";
  ASSERT_TRUE(SaveVolume(u'E', image));
  ASSERT_EQ(tool("mmd", {"-i", image, "::/Data", "::/Data/Deep"}), 0);
  ASSERT_EQ(tool("mcopy", {"-i", image, local("a", "alpha\n"), "::/Data/Deep/alpha.txt"}), 0);
  ASSERT_EQ(tool("mcopy", {"-i", image, local("h", "hidden\n"), "::/hidden.sys"}), 0);
  ASSERT_EQ(tool("mattrib", {"-i", image, "+h", "+s", "::/hidden.sys"}), 0);
  ASSERT_NO_FATAL_FAILURE(WriteVolume(u"E:", image));
  ASSERT_EQ(Shotcmd({"snapshot", "s1", "/parent:v1"}).code, 0);
  ASSERT_EQ(Shotcmd({"snapshot", "s1", "/mapdrive:K"}).code, 0);
  ASSERT_EQ(tool("mcopy", {"-i", image, local("later", "later\n"), "::/later.txt"}), 0);
  ASSERT_NO_FATAL_FAILURE(WriteVolume(u"E:", image));

  auto fill = [&](const char* new_disk, const char16_t* temp, bool mail) {
    return PageFill{
        {&CZHKWizApp::m_pPage17,
         [=](HWND page) {
           EXPECT_EQ(Text(Item(page, 1008)), u"s1");
           Type(Item(page, 1034), new_disk);
           SelectEntry(Item(page, 1007), temp);
           Click(Item(page, 1035));  // clean up afterwards
         }},
        {&CZHKWizApp::m_pPage4, [](HWND page) { Type(Item(page, 1011), "Restore"); }},
        {&CZHKWizApp::m_pPage5,
         [=](HWND page) {
           if (!mail) return;
           Click(Item(page, 1024));
           Type(Item(page, 1002), "ops@example.org");
         }},
    };
  };
  const int64_t yesterday = UnixTime(2026, 12, 14, 9, 0);  // the job's own time: only the launch runs it
  const std::vector<std::string> first_four = {"Create New Disk: succeeded 0", "Map Temp: succeeded 0",
                                               "Format New Disk: succeeded 0"};

  // An xcopy that fails, found before the real one: the chain stops after the copy.
  std::ofstream(first_ + "/xcopy") << "#!/bin/sh\necho \"xcopy: the target is full\" >&2\nexit 5\n";
  chmod((first_ + "/xcopy").c_str(), 0755);
  int exit_code = -1;
  std::u16string result = RunWizard({"RestoreFromSnapshot", "e2enode", "s1"}, yesterday, fill("v2", u"T:", true),
                                    &exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(Has(ToUtf8(result), "Wizard Completed Successfully.")) << ToUtf8(result);
  std::vector<std::string> runs = Runs("Restore", 4);
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(runs.begin(), runs.begin() + 3), first_four);
  EXPECT_EQ(runs[3], "Restore Data: failed nonzero");
  for (size_t i = 4; i < runs.size(); ++i) EXPECT_FALSE(Has(runs[i], "succeeded")) << runs[i];
  Run o = Shotcmd({"virtualdisk", "v1"});
  EXPECT_TRUE(Has(o.out, "\nDrive letter: E:\n")) << o.out;
  o = Shotcmd({"snapshots"});
  EXPECT_TRUE(Has(o.out, "s1")) << o.out;
  const std::string e_now = base_ + "/e-now.img";
  ASSERT_TRUE(SaveVolume(u'E', e_now));
  EXPECT_TRUE(ReadAll(e_now) == ReadAll(image)) << "E: changed";
  std::vector<jobsched::NotificationRecord> notes;
  ASSERT_EQ(jobs_->ListNotifications("Restore", &notes), ERROR_SUCCESS);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, "mail");
  EXPECT_EQ(notes[0].address, "ops@example.org");

  // The half-made disk goes; with the real xcopy the whole chain runs.
  ASSERT_EQ(Shotcmd({"virtualdisk", "v2", "/delete", "/unmapdrive"}).code, 0);
  std::filesystem::remove(first_ + "/xcopy");
  result = RunWizard({"RestoreFromSnapshot", "e2enode", "s1"}, yesterday, fill("v2", u"T:", false), &exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(Has(ToUtf8(result), "Wizard Completed Successfully.")) << ToUtf8(result);
  runs = Runs("Restore1", 9);
  std::vector<std::string> all = first_four;
  for (const char* step : {"Restore Data", "Unmap Temp", "Unmap Original", "Map New Disk", "Delete Snapshot",
                           "Delete Original Disk"}) {
    all.push_back(std::string(step) + ": succeeded 0");
  }
  EXPECT_EQ(runs, all);
  o = Shotcmd({"virtualdisk", "v2"});
  EXPECT_TRUE(Has(o.out, "\nDrive letter: E:\n")) << o.out;
  o = Shotcmd({"virtualdisks"});
  EXPECT_FALSE(Has(o.out, "v1 ")) << o.out;
  o = Shotcmd({"snapshots"});
  EXPECT_FALSE(Has(o.out, "s1")) << o.out;
  EXPECT_TRUE(Has(FreeLetters(), "T")) << FreeLetters();
  // E: now holds s1's files, read from its NTFS volume by ntfs-3g's tools.
  const std::string restored = base_ + "/restored.img";
  ASSERT_TRUE(SaveVolume(u'E', restored));
  std::string text;
  EXPECT_EQ(tool("ntfscat", {restored, "/Data/Deep/alpha.txt"}, &text), 0);
  EXPECT_EQ(text, "alpha\n");
  EXPECT_EQ(tool("ntfscat", {restored, "/hidden.sys"}, &text), 0);
  EXPECT_EQ(text, "hidden\n");
  std::string listing;
  EXPECT_EQ(tool("ntfsls", {"-a", restored}, &listing), 0);
  EXPECT_TRUE(Has(listing, "Data")) << listing;
  EXPECT_FALSE(Has(listing, "later.txt")) << listing;
}

}  // namespace
}  // namespace zhk::e2e
