// The storage client against the management object's scripted double: per operation and answer
// (count-only, count 0, failing calls, a node that refuses) the exact calls it makes and what it
// answers; drive masks per keyword; names that differ only in case; two pools with a family-1
// virtual disk each.
#include <gtest/gtest.h>

#include "wizards/tests/fixture.h"

namespace zhk::wizards {
namespace {

using zhk::ui::testing::ModalScript;

constexpr char16_t kCaption[] = u"ZHKWizard";

using ScriptFunction = void (*)(const char*);

std::vector<std::string> Strings(const std::vector<CString>& list) {
  std::vector<std::string> out;
  for (const CString& s : list) out.push_back(s.GetString());
  return out;
}

// Each test loads a text script into the double and drives client_ against it. The double writes a
// log line per interface call, and mark_ remembers how far that log has been read, so a test
// compares just the calls its own step caused.
class Storage : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    // The script entry is found by name in the loaded module. A missing symbol gives null, and the
    // fatal assertion in SetUp then keeps the test body from running and calling through it.
    script_ = reinterpret_cast<ScriptFunction>(dlsym(storage_module_, "DurivivozuDoubleScript"));
    ASSERT_NE(script_, nullptr);
    app_->m_strNode = "NODE1";
    app_->m_strKeyword = "CreateSnapshot";
  }
  void TearDown() override {
    // client_ is a member and is destroyed only after TearDown, so it is disconnected here, while
    // the fixture's own teardown is still to come.
    client_.Disconnect();
    WizardFixture::TearDown();
  }
  // Scripts the double and connects the client; the log then starts after the connect.
  void Connect(const char* script) {
    script_(script);
    ASSERT_EQ(client_.Connect(), S_OK);
    mark_ = std::string(storage_log_()).size();
  }
  // The calls since the connect (or the last Calls), one per line.
  std::string Calls() {
    std::string log = storage_log_();
    // substr throws when the start lies past the end, so a log that has become shorter than mark_
    // gives an empty string instead.
    std::string calls = log.substr(std::min(mark_, log.size()));
    mark_ = log.size();
    return calls;
  }

  ScriptFunction script_ = nullptr;
  size_t mark_ = 0;
  CStorageClient client_;
};

// Bit n of the mask stands for the n-th letter from A: 0x18 has bits 3 and 4, so D: and E:, and
// 0x2000001 has bits 0 and 25, so A: and Z:. The keyword decides whether "<None>" comes first, and
// what the list held before ("old") stays in front.
TEST_F(Storage, FreeDrivesPerKeyword) {
  struct Case {
    const char* keyword;
    const char* mask;
    std::vector<std::string> list;
  } cases[] = {
      {"CreateSnapshot", "0x18", {"old", "<None>", "D:", "E:"}},
      {"DeleteSnapshot", "0x18", {"old", "<None>", "D:", "E:"}},
      {"WorkdaySnapshot", "0", {"old", "<None>"}},
      {"SnapshotWatchdog", "0x2000001", {"old", "<None>", "A:", "Z:"}},
      {"SnapshotForBackup", "0x18", {"old", "D:", "E:"}},
      {"RestoreFromSnapshot", "0", {"old"}},
      {"restorefromsnapshot", "0x8", {"old", "<None>", "D:"}},  // the keyword compares exactly
  };
  Connect("");
  for (const Case& c : cases) {
    // The script changes while the client stays connected, so the next query must ask the double
    // again rather than reuse an earlier mask.
    script_((std::string("drives ") + c.mask).c_str());
    app_->m_strKeyword = c.keyword;
    std::vector<CString> list = {"old"};
    client_.GetAvailableDrives(list);
    EXPECT_EQ(Strings(list), c.list) << c.keyword << " " << c.mask;
    EXPECT_EQ(Calls(), "IDurivivozu.MVyrGetAvailableDrives (null) 0 @NODE1 = 0x00000000\n");
  }
  // Unreadable: the message, and the list holds only what step 1 added.
  script_("fail MVyrGetAvailableDrives 0x21000042");
  // "<None>" is added before the mask is asked for, so it survives the failure for CreateSnapshot,
  // while SnapshotForBackup, which gets no such entry, ends with an empty list.
  for (const char* keyword : {"CreateSnapshot", "SnapshotForBackup"}) {
    app_->m_strKeyword = keyword;
    std::vector<CString> list;
    ModalScript modals;
    modals.ExpectMessageBox(kCaption, u"Unable to get available drives", IDOK);
    client_.GetAvailableDrives(list);
    EXPECT_EQ(Strings(list), std::string(keyword) == "CreateSnapshot" ? std::vector<std::string>{"<None>"}
                                                                       : std::vector<std::string>{});
  }
}

// The last number before the node is the room offered. The first call offers 0: 0x2000000F means
// there are entries to fetch and a second call follows with the count, 0 means none and ends the
// listing, and another code ends it with an empty result. In the last case the failure is scripted
// for room 3, so the count still succeeds.
TEST_F(Storage, PoolsAreCountedThenListed) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> pools;
    const char* calls;
  } cases[] = {
      {"two pools of the node", "pool NODE1 P1\npool NODE2 PX\npool NODE1 P2\n", {"P1", "P2"},
       "IQuilletMgr.MQlListResource NODE1 (null) 2 0 @NODE1 = 0x2000000F\n"
       "IQuilletMgr.MQlListResource NODE1 (null) 2 2 @NODE1 = 0x00000000\n"},
      {"no pools", "pool NODE2 PX\n", {},
       "IQuilletMgr.MQlListResource NODE1 (null) 2 0 @NODE1 = 0x00000000\n"},
      {"the count fails", "pool NODE1 P1\nfail MQlListResource 0x2000000B\n", {},
       "IQuilletMgr.MQlListResource NODE1 (null) 2 0 @NODE1 = 0x2000000B\n"},
      {"the list fails", "pool NODE1 P1\npool NODE1 P2\npool NODE1 P3\nfail MQlListResource 0x21000031 3\n", {},
       "IQuilletMgr.MQlListResource NODE1 (null) 2 0 @NODE1 = 0x2000000F\n"
       "IQuilletMgr.MQlListResource NODE1 (null) 2 3 @NODE1 = 0x21000031\n"},
  };
  for (const Case& c : cases) {
    Connect(c.script);
    std::vector<CString> pools;
    client_.ListPools(pools);
    EXPECT_EQ(Strings(pools), c.pools) << c.what;
    EXPECT_EQ(Calls(), c.calls) << c.what;
    client_.Disconnect();
  }
}

// P1 lists its snapshot before the disk and P2 the other way round, so a search that took the
// first record of family 1 would answer Snap1 for P1. The snap flag has to be looked at as well.
constexpr char kTwoPools[] =
    "pool NODE1 P1\npool NODE1 P2\n"
    "disk P1 Snap1 family=1 snap=1 parent=Disk1 drive=G: cap=100 units=1\n"
    "disk P1 Disk1 family=1 snap=0 drive=E: cap=100 units=1\n"
    "disk P2 Disk2 family=1 snap=0 drive=F: cap=2048 units=2\n"
    "disk P2 Snap2 family=1 snap=1 parent=Disk2 drive=H: cap=2048 units=2\n"
    "disk P2 Other family=2 snap=0\n";

TEST_F(Storage, PrimaryDiskOfAFamilyInThePoolAskedFor) {
  struct Case {
    const char* pool;
    ULONG family;
    const char* disk;
  } cases[] = {
      {"P1", 1, "Disk1"}, {"P2", 1, "Disk2"}, {"P2", 2, "Other"}, {"P1", 2, ""}, {"P9", 1, ""},
  };
  Connect(kTwoPools);
  for (const Case& c : cases) {
    // An empty name is the answer both for a pool without a disk of that family and for a pool the
    // node does not have.
    EXPECT_EQ(std::string(client_.FindPrimaryDisk(c.pool, c.family)), c.disk) << c.pool << " " << c.family;
  }
  // Drops the calls of the table above, so that the next comparison sees one search alone.
  Calls();
  // The names are counted and listed, then records are read in list order up to the first match:
  // Snap1 is read and passed over, Disk1 ends the search.
  EXPECT_EQ(std::string(client_.FindPrimaryDisk("P1", 1)), "Disk1");
  EXPECT_EQ(Calls(),
            "IQuilletMgr.MQlListResource NODE1 P1 1 0 @NODE1 = 0x2000000F\n"
            "IQuilletMgr.MQlListResource NODE1 P1 1 2 @NODE1 = 0x00000000\n"
            "IQuilletMgr.MQlGetResourceInfo P1 1 Snap1 @NODE1 = 0x00000000\n"
            "IQuilletMgr.MQlGetResourceInfo P1 1 Disk1 @NODE1 = 0x00000000\n");
  // A failing record ends the search with nothing found.
  script_((std::string(kTwoPools) + "fail MQlGetResourceInfo 0x20000021 Snap1\n").c_str());
  // Disk1 would match, but the record of Snap1 before it cannot be read.
  EXPECT_EQ(std::string(client_.FindPrimaryDisk("P1", 1)), "");
}

// Text properties come back as the result and leave the number alone even when a pointer is
// passed; numeric ones are written through the pointer and return an empty text. A numeric
// property without a pointer is treated like an unknown one and brings up the message.
TEST_F(Storage, PropertiesOfADiskOrSnapshot) {
  struct Case {
    const char* name;
    const char* property;
    bool with_value;
    const char* text;
    ULONG value;  // 777: not written
    const char16_t* message;
  } cases[] = {
      {"Snap2", "ParentName", false, "Disk2", 777, nullptr},
      {"Snap2", "PoolName", false, "P2", 777, nullptr},
      {"Disk1", "PoolName", true, "P1", 777, nullptr},
      {"Disk2", "Capacity", true, "", 2048, nullptr},
      {"Disk2", "CapacityUnits", true, "", 2, nullptr},
      {"Snap2", "DriveString", false, "H:", 777, nullptr},
      {"Snap1", "FamilyNumber", true, "", 1, nullptr},
      {"Disk2", "Capacity", false, "", 777, u"Unexpected resource name"},
      {"Disk2", "capacity", true, "", 777, u"Unexpected resource name"},
      {"disk2", "PoolName", false, "", 777, nullptr},  // the name compares exactly
      {"Nothing", "PoolName", false, "", 777, nullptr},
  };
  Connect(kTwoPools);
  for (const Case& c : cases) {
    ULONG value = 777;
    ModalScript modals;
    if (c.message) modals.ExpectMessageBox(kCaption, c.message, IDOK);
    CString text = client_.GetResourceProperty(c.name, c.property, c.with_value ? &value : nullptr);
    EXPECT_EQ(std::string(text), c.text) << c.name << " " << c.property;
    EXPECT_EQ(value, c.value) << c.name << " " << c.property;
  }
  Calls();
  // The pools are walked in order and names are compared in the disk lists, so P1 costs two list
  // calls and no record. Just the matching disk in P2 has its record read.
  client_.GetResourceProperty("Disk2", "DriveString", nullptr);
  EXPECT_EQ(Calls(),
            "IQuilletMgr.MQlListResource NODE1 (null) 2 0 @NODE1 = 0x2000000F\n"
            "IQuilletMgr.MQlListResource NODE1 (null) 2 2 @NODE1 = 0x00000000\n"
            "IQuilletMgr.MQlListResource NODE1 P1 1 0 @NODE1 = 0x2000000F\n"
            "IQuilletMgr.MQlListResource NODE1 P1 1 2 @NODE1 = 0x00000000\n"
            "IQuilletMgr.MQlListResource NODE1 P2 1 0 @NODE1 = 0x2000000F\n"
            "IQuilletMgr.MQlListResource NODE1 P2 1 3 @NODE1 = 0x00000000\n"
            "IQuilletMgr.MQlGetResourceInfo P2 1 Disk2 @NODE1 = 0x00000000\n");
  // A pool whose disks cannot be counted ends the search.
  script_((std::string(kTwoPools) + "fail MQlListResource 0x20000021 P1\n").c_str());
  // Disk2 lies in P2, which the search does not reach once counting P1 has failed.
  EXPECT_EQ(std::string(client_.GetResourceProperty("Disk2", "PoolName", nullptr)), "");
}

TEST_F(Storage, ARefusingNodeLeavesNothingToRelease) {
  // The script is set directly because Connect() asserts success. mark_ is still 0, so Calls()
  // below includes the connect itself.
  script_(kTwoPools);
  storage_->fail_connects = 1;
  {
    ModalScript modals;
    modals.ExpectMessageBox(kCaption, u"Failed to connect to node NODE1", IDOK);
    EXPECT_EQ(client_.Connect(), E_UNEXPECTED);
  }
  EXPECT_FALSE(client_.connected());
  // Even a refused connect is followed by MVyrDisconnect, and the object is released at once
  // instead of waiting for the client's Disconnect.
  EXPECT_EQ(Calls(),
            "IDurivivozu.MVyrConnect NODE1 @- = 0x21000031\n"
            "IDurivivozu.MVyrDisconnect @- = 0x00000000\n");
  EXPECT_EQ(storage_->objects_live, 0);
  // Queries and the disconnect of a client that holds no interfaces call nothing.
  std::vector<CString> pools;
  client_.ListPools(pools);
  EXPECT_TRUE(pools.empty());
  EXPECT_EQ(std::string(client_.FindPrimaryDisk("P1", 1)), "");
  client_.Disconnect();
  EXPECT_EQ(Calls(), "");
  // Connected again: the object lives until the disconnect.
  ASSERT_EQ(client_.Connect(), S_OK);
  // The same client can connect after a refusal, since the failed attempt left no half-held
  // interface behind.
  EXPECT_EQ(storage_->objects_live, 1);
  client_.Disconnect();
  EXPECT_EQ(storage_->objects_live, 0);
  EXPECT_EQ(storage_->disconnects, 1);
}

}  // namespace
}  // namespace zhk::wizards
