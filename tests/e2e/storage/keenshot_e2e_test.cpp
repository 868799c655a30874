// Keenshot run by the Schedule service: a node made with `zhk-node create --test-clock`, the
// snapshot-disk driver, the management service and object, keenshot in the node's program path. A
// rotation schedule added through ShotSched runs each day as the test clock moves; shotcmd shows the
// snapshots it keeps. Days that pass while the node is stopped are not made up; deleting the disk
// removes its schedule; a schedule of a disk that does not exist fails with an event.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "com/objbase.h"
#include "sched/job_store.h"
#include "sched/slots.h"
#include "sched/tests/sched_fixture.h"
#include "shotsched/shotsched.h"
#include "base/test_user.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "win32/eventlog.h"

namespace zhk::e2e {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KeenshotNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    bin_ = base_ + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(KEENSHOT_PROGRAM, bin_ + "/keenshot");
    create_args_ = {"--test-clock", "--program-dir", bin_};
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    unsetenv("TZ");
    tzset();
    VyrmgrsNode::TearDown();
  }

  struct Run : Output {
    int code = -1;
  };
  Run Shotcmd(const std::vector<std::string>& args) {
    Run r;
    r.code = RunAs(nullptr, SHOTCMD_PROGRAM, args, &r, base_);
    return r;
  }
  std::string At(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_AT_PROGRAM, args, &out), 0) << out;
    return out;
  }
  // The rotation snapshots of v1 that shotcmd lists, sorted.
  std::vector<std::string> Rotations() {
    Run o = Shotcmd({"snapshots"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    std::vector<std::string> names;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("v1ZHK~", 0) == 0) names.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string bin_;
};

using Names = std::vector<std::string>;

TEST_F(KeenshotNode, ScheduledRotationKeepsThreeSnapshots) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  Run o = Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // A snapshot with a drive letter, named as a rotation snapshot: never touched.
  o = Shotcmd({"snapshot", "v1ZHK~7", "/parent:v1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  o = Shotcmd({"snapshot", "v1ZHK~7", "/mapdrive:K"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  At({"--set-clock", "2026-06-10 08:00"});
  GUID guid{};
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 0x7F, 3, 1, &guid), 0u);
  std::string list = At({});
  EXPECT_TRUE(Has(list, "KEENSHOT.EXE \"v1\"")) << list;
  EXPECT_TRUE(Has(list, "/KEEP:3")) << list;

  const std::vector<std::pair<const char*, Names>> days = {
      {"2026-06-11", {"v1ZHK~0", "v1ZHK~7"}},
      {"2026-06-12", {"v1ZHK~0", "v1ZHK~1", "v1ZHK~7"}},
      {"2026-06-13", {"v1ZHK~0", "v1ZHK~1", "v1ZHK~2", "v1ZHK~7"}},
      {"2026-06-14", {"v1ZHK~1", "v1ZHK~2", "v1ZHK~3", "v1ZHK~7"}},
      {"2026-06-15", {"v1ZHK~2", "v1ZHK~3", "v1ZHK~4", "v1ZHK~7"}},
  };
  for (const auto& [day, names] : days) {
    std::string out = At({"--advance", std::string(day) + " 08:00"});
    EXPECT_EQ(out, "job 1 at " + std::string(day) + " 07:30: exit 0\n") << day;
    EXPECT_EQ(Rotations(), names) << day;
  }
  o = Shotcmd({"snapshot", "v1ZHK~7"});
  EXPECT_TRUE(Has(o.out, "\nDrive letter: K:\n")) << o.out;

  // Stopped for three days: the runs missed are not made up.
  QlCloseDeviceHandle();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(registry::kRegistryKey, std::u16string(sched::kScheduleServiceKey) + u"\\Parameters",
                              &key),
            ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"TestClockTime",
                             registry::Value::Qword(uint64_t(sched::ToFileTimeUnits(
                                 sched::testing::Utc("2026-06-18 12:00"))))),
            ERROR_SUCCESS);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  EXPECT_EQ(Rotations(), (Names{"v1ZHK~2", "v1ZHK~3", "v1ZHK~4", "v1ZHK~7"}));
  EXPECT_EQ(At({"--advance", "2026-06-19 08:00"}), "job 1 at 2026-06-19 07:30: exit 0\n");
  EXPECT_EQ(Rotations(), (Names{"v1ZHK~3", "v1ZHK~4", "v1ZHK~5", "v1ZHK~7"}));

  // Deleting the disk after its snapshots removes its schedule.
  for (const std::string& name : Rotations()) {
    o = Shotcmd({"snapshot", name, "/delete", "/unmapdrive"});
    EXPECT_EQ(o.code, 0) << name << o.out << o.err;
  }
  o = Shotcmd({"virtualdisk", "v1", "/delete"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  ULONG filled = 1, total = 1;
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v1", nullptr, 0, &filled, &total), 0u);
  EXPECT_EQ(total, 0u);

  // A schedule of a disk that does not exist: a failed run and its event.
  std::int64_t last = 0;
  for (const auto& e : win32::ReadNodeEvents()) last = e.record;
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"nosuch", 7, 30, 0x7F, 0, 1, &guid), 0u);
  std::string out = At({"--advance", "2026-06-20 08:00"});
  EXPECT_TRUE(Has(out, " at 2026-06-20 07:30: exit 3\n")) << out;
  bool logged = false;
  for (const auto& e : win32::ReadNodeEvents(last)) {
    if (e.source == u"Velmora Tessivane" && e.type == EVENTLOG_ERROR_TYPE && e.event_id == 1 &&
        e.strings == std::vector<std::u16string>{u"The name could not be found"}) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// A rotation set up from a shell: zhk-at adds the job that ShotSched would write (the console's schedule
// page lists it as a schedule of the disk), and keenshot runs it as the test clock moves. A user outside
// the node's administrators is told that access is denied, with no listing.
TEST_F(KeenshotNode, RotationAddedWithZhkAtRuns) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  Run o = Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  At({"--set-clock", "2026-06-10 08:00"});
  const std::string guid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  EXPECT_EQ(At({"07:30", "/every:M,T,W,Th,F,S,Su", "KEENSHOT.EXE \"v1\" \"" + guid + "\" /KEEP:2"}),
            "Added a new job with job ID = 1\n");
  JOBINFO table[2]{};
  ULONG filled = 0, total = 0;
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"v1", table, 2, &filled, &total), 0u);
  ASSERT_EQ(total, 1u);
  EXPECT_EQ(GuidToString(table[0].guid), FromUtf8(guid));
  EXPECT_EQ(table[0].hour, 7);
  EXPECT_EQ(table[0].minute, 30);
  EXPECT_EQ(table[0].daysOfWeek, 0x7Fu);
  EXPECT_EQ(table[0].keep, 2u);
  EXPECT_EQ(table[0].periodic, 1u);

  const std::vector<std::pair<const char*, Names>> days = {
      {"2026-06-11", {"v1ZHK~0"}},
      {"2026-06-12", {"v1ZHK~0", "v1ZHK~1"}},
      {"2026-06-13", {"v1ZHK~1", "v1ZHK~2"}},
  };
  for (const auto& [day, names] : days) {
    EXPECT_EQ(At({"--advance", std::string(day) + " 08:00"}), "job 1 at " + std::string(day) + " 07:30: exit 0\n");
    EXPECT_EQ(Rotations(), names) << day;
  }
  // A second schedule of v1 at the same time on Sundays: on Sunday both run, each makes its snapshot,
  // and two are kept.
  EXPECT_EQ(At({"07:30", "/every:Su", "KEENSHOT.EXE \"v1\" \"{6B29FC40-CA47-1067-B31D-00DD010662DB}\" /KEEP:2"}),
            "Added a new job with job ID = 2\n");
  EXPECT_EQ(At({"--advance", "2026-06-14 08:00"}),
            "job 1 at 2026-06-14 07:30: exit 0\njob 2 at 2026-06-14 07:30: exit 0\n");
  EXPECT_EQ(Rotations(), (Names{"v1ZHK~3", "v1ZHK~4"}));

  zhk::testing::TestUser stranger("zhkatout");
  if (stranger.Available()) {
    Run r;
    r.code = RunAs(&stranger, ZHK_AT_PROGRAM, {}, &r, Folder("stranger"));
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zhk-at: listing: access denied (only root and the node's administrators group may)\n");
  } else {
    std::printf("access denied not checked: %s\n", stranger.Why().c_str());
  }
}

}  // namespace
}  // namespace zhk::e2e
