// The job model: the keys, the property bag's encodings and defaults, the job's process and
// dependency lists against the catalogue, the modified flags, and the archive (round trip, every
// truncation, hostile lengths).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "wizards/job/archive.h"
#include "wizards/job/items.h"
#include "wizards/job/keys.h"
#include "wizards/job/properties.h"
#include "wizards/zhkwiz.h"

namespace zhk::wizards {
namespace {

// Copies into standard strings so that a list can be compared with, and printed beside, the
// expected elements.
std::vector<std::string> Strings(const std::vector<CString>& list) {
  std::vector<std::string> out;
  for (const CString& s : list) out.push_back(s.GetString());
  return out;
}

class JobModel : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The zone has to be set before the defaults are made, since the default dates are calendar
    // dates and another zone could move them to a neighbouring day.
    setenv("TZ", "UTC", 1);
    tzset();
    // 15 March 2001, 10:00 UTC: 11644473600 seconds from 1601 to 1970, 984650400 from 1970.
    static ManualClock clock((11644473600LL + 984650400LL) * 10000000);
    // The default dates are taken while InitDefaultProperties runs, so the fixed clock is needed
    // for that call alone and is removed straight after it. The defaults are shared by all the
    // tests of the suite.
    SetClock(&clock);
    InitDefaultProperties();
    SetClock(nullptr);
  }
  // A new app for each test starts with a catalogue free of earlier items; the tests reuse ids
  // such as 1, 5 and 9 and depend on some of them being absent.
  void SetUp() override { app_ = std::make_unique<CZHKWizApp>(); }
  std::unique_ptr<CZHKWizApp> app_;
};

TEST_F(JobModel, KeysAreDefinedOnceWithTheirSuffixes) {
  std::set<std::string> unique(std::begin(jobkey::kAll), std::end(jobkey::kAll));
  // Two keys with the same text would collapse into one set element and lower the count. Adding a
  // key changes this number and the index 138 below.
  EXPECT_EQ(unique.size(), 139u);
  EXPECT_EQ(std::string(jobkey::NotifyMailAddressS), std::string(jobkey::NotifyMailAddress) + jobkey::kSuccess);
  EXPECT_EQ(std::string(jobkey::NotifyEventListResetF), "NotifyEventListResetF");
  EXPECT_EQ(std::string(jobkey::kAll[138]), "NotifyEventListResetF");
}

TEST_F(JobModel, AFreshItemReadsTheDefaults) {
  CWbxProcItem* proc = app_->NewProcItem(4, "");
  proc->m_props = CProperties();  // no property of its own, not even its name
  EXPECT_EQ(proc->GetInt(jobkey::TarvinProcID), -1);
  EXPECT_EQ(proc->GetInt(jobkey::ProcPriority), 2);
  EXPECT_EQ(proc->GetInt(jobkey::ProcPrioLevel), 3);
  EXPECT_EQ(std::string(proc->GetName()), "No Name");
  EXPECT_TRUE(proc->GetBool(jobkey::JobGrantView));
  EXPECT_FALSE(proc->GetBool(jobkey::JobGrantEdit));
  EXPECT_EQ(proc->GetInt(jobkey::WhenWeek3Days), 127);
  EXPECT_EQ(std::string(proc->GetString(jobkey::WhenRestartEvery)), "00 00 00");
  EXPECT_EQ(proc->GetInt(jobkey::NotifyMailMsgTypeF), -1);
  EXPECT_FALSE(proc->GetBool(jobkey::WhenOnCal));  // stored as the integer 0
  // The dates are the start date's.
  EXPECT_EQ(std::string(proc->GetString(jobkey::JobEffective)), "031501");
  // Two layouts are in use: JobEffective above has a two-digit year (031501), while these keys
  // carry four digits (03152001).
  EXPECT_EQ(std::string(proc->GetString(jobkey::WhenEffective)), "03152001");
  EXPECT_EQ(std::string(proc->GetString(jobkey::WhenRunOnDateEdit)), "03152001");
  // Keys without a default read empty, false and 0; an own value hides the default.
  EXPECT_EQ(std::string(proc->GetString(jobkey::ProcCommand)), "");
  EXPECT_FALSE(proc->GetBool(jobkey::ProcErrorIf));
  EXPECT_EQ(proc->GetInt(jobkey::ProcType), 0);
  // An own value is written to the item's bag; the last check shows that the shared defaults,
  // which other items read, still hold -1.
  proc->SetInt(jobkey::TarvinProcID, 17);
  EXPECT_EQ(proc->GetInt(jobkey::TarvinProcID), 17);
  EXPECT_EQ(g_defaultProperties.GetInt(jobkey::TarvinProcID), -1);
}

// GetBool is false for a missing key and for exactly "0", so "00" and the empty text are true.
// GetInt takes an optional sign and the digits after it, stops at the first other character, does
// not skip a leading blank and clamps to the 32-bit range. The two can therefore disagree: "abc"
// is true and 0.
TEST_F(JobModel, TypedValuesReadFromTheirText) {
  struct Case {
    const char* text;  // nullptr: the key is missing
    bool flag;
    int32_t number;
  } cases[] = {
      {nullptr, false, 0}, {"", true, 0},       {"0", false, 0},        {"1", true, 1},
      {"2", true, 2},      {"12abc", true, 12}, {"-5", true, -5},       {"+7", true, 7},
      {"abc", true, 0},    {"-", true, 0},      {" 5", true, 0},        {"00", true, 0},
      {"2147483647", true, INT32_MAX},          {"2147483648", true, INT32_MAX},
      {"99999999999999999999", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"-99999999999999999999", true, INT32_MIN},
  };
  for (const Case& c : cases) {
    CProperties bag;
    if (c.text) bag.SetString("Value", c.text);
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    EXPECT_EQ(bag.GetBool("Value"), c.flag);
    EXPECT_EQ(bag.GetInt("Value"), c.number);
  }
  // ProcPriority set to the empty text hides its default 2.
  CProperties bag;
  // Presence decides, not content: an empty text counts as a value, so the number is 0 rather than
  // 2 and the flag is true.
  bag.SetString(jobkey::ProcPriority, "");
  EXPECT_EQ(bag.GetInt(jobkey::ProcPriority), 0);
  EXPECT_TRUE(bag.GetBool(jobkey::ProcPriority));
  CString text;
  // A flag is stored as "1" or "0" whatever number is passed, so 5 becomes "1".
  bag.SetBool("Flag", 5);
  ASSERT_TRUE(bag.Lookup("Flag", text));
  EXPECT_EQ(std::string(text), "1");
  bag.SetBool("Flag", false);
  bag.Lookup("Flag", text);
  EXPECT_EQ(std::string(text), "0");
  bag.SetInt("Number", -42);
  bag.Lookup("Number", text);
  EXPECT_EQ(std::string(text), "-42");
}

// A comma ends an element only when that element already has a character; otherwise it becomes the
// element's first character. In "a,,b" the first comma ends "a" and the second starts ",b". A
// comma at the very end adds no empty element.
TEST_F(JobModel, ListsSplitOnCommasThatFollowAnElement) {
  struct Case {
    const char* text;
    std::vector<std::string> elements;
  } cases[] = {
      {nullptr, {}},          {"", {}},           {"g1", {"g1"}},           {"g1,g2", {"g1", "g2"}},
      {"g1,g2,", {"g1", "g2"}}, {",g1", {",g1"}}, {"a,,b", {"a", ",b"}}, {"a b,c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    CProperties bag;
    if (c.text) bag.SetString(jobkey::MachineGroupList, c.text);
    // The old element shows that GetList replaces the caller's list, even when the key is missing
    // or empty.
    std::vector<CString> list = {"stale"};
    bag.GetList(jobkey::MachineGroupList, list);
    EXPECT_EQ(Strings(list), c.elements) << (c.text ? c.text : "(missing)");
  }
}

// An entry is an id and four numbers parted by colons. Fields that are absent or not numeric read
// 0, and entries whose id names no process in the catalogue are dropped on reading.
TEST_F(JobModel, ProcessListKeepsTheCatalogueProcesses) {
  CWbxJobItem* job = app_->NewJobItem(1, "Nightly");
  app_->NewProcItem(5, "first");
  app_->NewProcItem(12, "second");
  // This gives item 4464. An id cut to 16 bits would turn 70000 into 4464, find this item and
  // return an entry where the row below expects none.
  app_->NewProcItem(uint16_t(70000 - 65536), "alias");  // what 70000 would alias to in 16 bits
  struct Case {
    const char* text;
    std::vector<std::vector<int32_t>> entries;
  } cases[] = {
      {"", {}},
      {"5:0:0:0:0,9:0:0:0:0", {{5, 0, 0, 0, 0}}},            // 9 is not in the catalogue
      {"12", {{12, 0, 0, 0, 0}}},                            // the id alone
      {"12:3", {{12, 3, 0, 0, 0}}},
      {"5:1:-2:3:4,12:0:0:0:9", {{5, 1, -2, 3, 4}, {12, 0, 0, 0, 9}}},
      {"1:0:0:0:0", {}},                                     // the job itself is no process
      {"70000:0:0:0:0,-1:0:0:0:0", {}},                      // outside the catalogue's ids
      {"5:x:7:0:0", {{5, 0, 7, 0, 0}}},
  };
  for (const Case& c : cases) {
    job->SetString(jobkey::JobProcessList, c.text);
    std::vector<std::vector<int32_t>> got;
    for (const auto& e : job->GetProcessList()) got.push_back({e.id, e.field2, e.field3, e.field4, e.field5});
    EXPECT_EQ(got, c.entries) << c.text;
  }
  // Writing does not filter: 7 is not in the catalogue and is stored all the same. All five fields
  // are written, zeros included.
  job->SetProcessList({{7, 0, 0, 0, 0}, {5, 1, 2, 3, -4}});
  EXPECT_EQ(std::string(job->GetString(jobkey::JobProcessList)), "7:0:0:0:0,5:1:2:3:-4");
  job->SetProcessList({});
  EXPECT_EQ(std::string(job->GetString(jobkey::JobProcessList)), "");
}

TEST_F(JobModel, DependListNeedsBothEndsAndNormalisesMetByMachine) {
  CWbxJobItem* job = app_->NewJobItem(1, "Nightly");
  app_->NewProcItem(5, "parent");
  app_->NewProcItem(9, "child");
  // Of the four entries the second goes because 8 is unknown and the third because 4 is. The first
  // stays with its last field 7 reduced to 1, and the fourth stays as it is, in the order of the
  // text.
  job->SetString(jobkey::JobDependList, "5:9:0:0:7,5:8:1:0:1,4:9:1:0:1,9:5:2:3:0");
  std::vector<std::vector<int32_t>> got;
  for (const auto& e : job->GetDependList()) got.push_back({e.parent, e.child, e.DepType, e.ExitCode, e.IsMetByMachine});
  EXPECT_EQ(got, (std::vector<std::vector<int32_t>>{{5, 9, 0, 0, 1}, {9, 5, 2, 3, 0}}));
  job->SetDependList({{5, 9, 1, -1, 1}, {9, 5, 0, 0, 0}});
  EXPECT_EQ(std::string(job->GetString(jobkey::JobDependList)), "5:9:1:-1:1,9:5:0:0:0");
}

// A job reports itself modified when its own flag or that of a process in its list is set.
// Clearing reaches the listed processes as well, while setting does not.
TEST_F(JobModel, AJobIsModifiedThroughItsListedProcesses) {
  CWbxJobItem* job = app_->NewJobItem(1, "Nightly");
  CWbxProcItem* listed = app_->NewProcItem(5, "listed");
  CWbxProcItem* other = app_->NewProcItem(6, "not listed");
  job->SetProcessList({{5, 0, 0, 0, 0}});
  EXPECT_FALSE(job->IsModified());
  other->SetModified(1);
  EXPECT_FALSE(job->IsModified());
  listed->SetModified(1);
  EXPECT_TRUE(job->IsModified());
  // Setting the job's own flag first means that the clearing has two flags to reset, the job's and
  // the listed process's.
  job->SetModified(1);
  job->SetModified(0);
  EXPECT_FALSE(job->IsModified());
  EXPECT_FALSE(listed->IsModified());
  EXPECT_TRUE(other->IsModified());  // only the listed processes are cleared
  job->SetModified(1);
  EXPECT_FALSE(listed->IsModified());  // a non-zero flag marks the job alone
}

// An archive made without bytes stores and one made from an image loads; the same Serialize call
// serves both. The image is returned by value because the archive ends with this function.
std::vector<uint8_t> Store(CWbxCatItem& item) {
  CArchive ar;
  item.Serialize(ar);
  return ar.image();
}

TEST_F(JobModel, ItemsStoreAndLoadTheirPersistentProperties) {
  CWbxProcItem proc;
  proc.SetId(33);
  proc.m_nValue = -9;
  proc.SetString(jobkey::ProcCommand, "ShotCmd");
  proc.SetString(jobkey::ProcParams, "SNAPSHOT \"Disk, 1\"");
  // Stored as true, so the false read after loading can come only from the reset and not from a
  // value that was never set.
  proc.SetBool(jobkey::EventUseJobProps, true);
  proc.SetString("#scratch", "not stored");
  std::vector<uint8_t> image = Store(proc);

  CWbxProcItem loaded;
  loaded.SetString("#scratch", "kept");
  loaded.SetString(jobkey::ProcDir, "replaced");
  CArchive in(image);
  loaded.Serialize(in);
  in.Finish();
  EXPECT_EQ(loaded.GetId(), 33);
  EXPECT_EQ(loaded.m_nValue, -9);
  EXPECT_EQ(std::string(loaded.GetString(jobkey::ProcParams)), "SNAPSHOT \"Disk, 1\"");
  EXPECT_EQ(std::string(loaded.GetString(jobkey::ProcDir)), "");     // the whole map is replaced
  EXPECT_FALSE(loaded.GetBool(jobkey::EventUseJobProps));            // a loaded process resets it
  EXPECT_EQ(std::string(loaded.GetString("#scratch")), "kept");      // transient: neither stored nor loaded
  // The item above had its own "#scratch" and could not show whether the image carried one. A
  // fresh item reads it as empty only if it was not stored.
  CWbxProcItem fresh;
  CArchive again(image);
  fresh.Serialize(again);
  EXPECT_EQ(std::string(fresh.GetString("#scratch")), "");

  CWbxJobItem job;
  job.SetId(2);
  job.SetString(jobkey::JobDependList, "5:9:0:0:1");
  CWbxJobItem job_loaded;
  std::vector<uint8_t> job_image = Store(job);
  CArchive job_in(job_image);
  job_loaded.Serialize(job_in);
  job_in.Finish();
  EXPECT_EQ(job_loaded.GetId(), 2);
  // Comparing the whole persistent map would also catch a property that was added or lost, not
  // just a changed one.
  EXPECT_EQ(job_loaded.m_props.persistent(), job.m_props.persistent());
}

TEST_F(JobModel, MalformedArchivesAreRefusedAndChangeNothing) {
  CWbxProcItem proc;
  proc.SetId(33);
  proc.m_nValue = 4;
  proc.SetString(jobkey::ProcCommand, "ShotCmd");
  proc.SetString(jobkey::Name, "Take the snapshot");
  std::vector<uint8_t> image = Store(proc);
  // Every truncation fails; the target keeps what it held.
  for (size_t n = 0; n < image.size(); ++n) {
    // The cuts run from no bytes at all to one byte short. Loading has to be all or nothing: the
    // id, the old property and the absence of the new one are checked after each failure, so
    // Serialize may not change the target before the whole image has been read.
    std::vector<uint8_t> cut(image.begin(), image.begin() + long(n));
    CWbxProcItem target;
    target.SetId(1);
    target.SetString(jobkey::ProcDir, "/kept");
    CArchive in(cut);
    EXPECT_THROW(target.Serialize(in), CArchiveException) << n;
    EXPECT_EQ(target.GetId(), 1) << n;
    EXPECT_EQ(std::string(target.GetString(jobkey::ProcDir)), "/kept") << n;
    EXPECT_EQ(std::string(target.GetString(jobkey::ProcCommand)), "") << n;
  }
  // Writes the number low byte first whatever the host's order, so u32(1) is 01 00 00 00.
  auto u32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // These images are built by hand because Store cannot produce them. In the last one the value's
  // length of 5 is met by 'x' and the four zero bytes behind it, which leaves nothing to read
  // after the value.
  struct Hostile {
    const char* what;
    std::vector<uint8_t> image;
  } hostile[] = {
      {"count beyond the bytes", cat({u32(1), u32(0xFFFFFFFF)})},
      {"key longer than the image", cat({u32(1), u32(1), u32(0x7FFFFFF0), {'a'}})},
      {"NUL inside a key", cat({u32(1), u32(1), u32(3), {'a', 0, 'b'}, u32(0), u32(0)})},
      {"value cut short", cat({u32(1), u32(1), u32(1), {'a'}, u32(5), {'x'}, u32(0)})},
  };
  for (const Hostile& h : hostile) {
    CWbxProcItem target;
    CArchive in(h.image);
    // Caught by hand rather than with EXPECT_THROW because the exception's cause text is checked
    // too.
    try {
      target.Serialize(in);
      ADD_FAILURE() << h.what << " was loaded";
    } catch (const CArchiveException& e) {
      EXPECT_FALSE(e.m_strCause.empty()) << h.what;
    }
  }
  // Bytes after a whole item are refused by the reader that expects the end.
  std::vector<uint8_t> longer = cat({image, {0}});
  CWbxProcItem target;
  CArchive in(longer);
  // Reading the item succeeds and leaves the extra zero byte unread; it is Finish that insists on
  // the end of the image.
  target.Serialize(in);
  EXPECT_THROW(in.Finish(), CArchiveException);
}

}  // namespace
}  // namespace zhk::wizards
