// The name-space store in a node's local registry: its routines, the drive query, the reserved-unit
// list, a cluster member without its cluster, failures at every step of a write, the brackets of the
// operations, the start-up repair, and the operations that query the name space.
#include "service/namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/small_fs.h"
#include "base/strings.h"
#include "base/winerror.h"
#include "ql_status.h"
#include "registry/store.h"
#include "service/operations.h"

namespace zhk::vyrmgrs {
namespace {

// The record starts zeroed, so Held and UnitId stay 0 and a pool name shorter than its field ends
// in a zero character. The copy itself adds no terminator and checks no length, so `pool` must fit
// the field. A letter of 0 stands for no drive.
NamespaceRecord Record(ULONG type, ULONG state, const char16_t* pool = u"P", WCHAR letter = 0) {
  NamespaceRecord r{};
  r.Type = type;
  r.State = state;
  std::u16string_view p(pool);
  std::copy(p.begin(), p.end(), r.PoolName);
  r.DriveLetter = letter;
  return r;
}

// The routines under test take no store argument; they reach the one set with SetNodeStore. Each
// test therefore gets a registry file of its own in a fresh temporary directory, and nothing
// carries over between tests.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-namespace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::create_directory(dir_ + "/modules");  // no cluster API library here
    setenv("ZHK_MODULE_DIR", (dir_ + "/modules").c_str(), 1);
    store_ = registry::Store::Open(dir_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    // The node store is set as a plain pointer while the fixture keeps ownership, so store_ has to
    // outlive its use by the routines.
    registry::SetNodeStore(store_.get());
  }
  void TearDown() override {
    // The pointer is taken back before the store is destroyed, and the directory goes last, once
    // the registry file in it is closed.
    registry::SetNodeStore(nullptr);
    store_.reset();
    unsetenv("ZHK_MODULE_DIR");
    std::filesystem::remove_all(dir_);
  }
  // The record `name` as the registry holds it, read past the store's routines.
  bool Raw(const std::u16string& name, registry::Value* v) {
    registry::KeyId root, key;
    // The chain stops at the first step that fails, so false covers a missing name-space key as
    // well as a missing value.
    return store_->RootKey(registry::Root::LocalMachine, &root) == ERROR_SUCCESS &&
           store_->OpenKey(root, kNamespacePath, &key) == ERROR_SUCCESS &&
           store_->GetValue(key, name, v) == ERROR_SUCCESS;
  }
  // A failed read is reported but does not end the test: the caller then gets a zeroed record, and
  // its own comparisons go on with that.
  NamespaceRecord Read(const char16_t* name) {
    NamespaceRecord r{};
    DWORD size = 0;
    EXPECT_EQ(ReadNamespaceEntry(name, &r, sizeof r, &size), ERROR_SUCCESS) << ToUtf8(name);
    return r;
  }
  std::string dir_;
  std::unique_ptr<registry::Store> store_;
};

TEST_F(NamespaceTest, RoutinesAnswerAsAStore) {
  NamespaceRecord disk = Record(kEntryVirtualDisk, kStateReady);
  DWORD size = 0;
  ULONG state = 0;
  struct Case {
    const char* what;
    DWORD answer;
    DWORD expected;
  };
  // The calls run while this list is being built, and a braced list is evaluated from left to
  // right, so the order of the rows is part of the test. Disk1 goes from ready to mapping, a
  // second change that demands ready is refused, and the same change without that demand puts it
  // in deleting.
  std::vector<Case> cases = {
      {"create", CreateNamespaceEntry(u"Disk1", &disk, sizeof disk), ERROR_SUCCESS},
      {"create again", CreateNamespaceEntry(u"Disk1", &disk, sizeof disk), kNameTaken},
      {"create in another case", CreateNamespaceEntry(u"DISK1", &disk, sizeof disk), kNameTaken},
      {"read without buffer", ReadNamespaceEntry(u"Disk1", nullptr, 0, &size), ERROR_MORE_DATA},
      {"read with short room", ReadNamespaceEntry(u"Disk1", &disk, 50, &size), ERROR_MORE_DATA},
      {"read a missing name", ReadNamespaceEntry(u"Nothing", &disk, sizeof disk, &size), ERROR_FILE_NOT_FOUND},
      {"state from ready", SetNamespaceEntryState(u"Disk1", kStateMapping, TRUE), ERROR_SUCCESS},
      {"state not from ready", SetNamespaceEntryState(u"Disk1", kStateDeleting, TRUE), ERROR_CANTOPEN},
      {"state anyway", SetNamespaceEntryState(u"Disk1", kStateDeleting, FALSE), ERROR_SUCCESS},
      {"get state", GetNamespaceEntryState(u"Disk1", &state), ERROR_SUCCESS},
      {"state of a missing name", GetNamespaceEntryState(u"Nothing", &state), ERROR_FILE_NOT_FOUND},
      {"write", WriteNamespaceEntry(u"Other", &disk, sizeof disk), ERROR_SUCCESS},
      {"delete", DeleteNamespaceEntry(u"Other"), ERROR_SUCCESS},
      {"delete a missing name", DeleteNamespaceEntry(u"Other"), ERROR_FILE_NOT_FOUND},
      {"no name", CreateNamespaceEntry(nullptr, &disk, sizeof disk), ERROR_INVALID_PARAMETER},
      {"no size out", ReadNamespaceEntry(u"Disk1", &disk, sizeof disk, nullptr), ERROR_INVALID_PARAMETER},
      {"no state out", GetNamespaceEntryState(u"Disk1", nullptr), ERROR_INVALID_PARAMETER},
      {"capacity without buffer", ListReservedStorageUnits(nullptr, 2, &size), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
  // The row for the missing name has the same variable as its target and runs later, so this also
  // shows that a failed query leaves the earlier answer in place.
  EXPECT_EQ(state, kStateDeleting);
  // The size is the one the short reads report as needed. The later rows that fail with the same
  // variable must not have left another value in it.
  EXPECT_EQ(size, sizeof disk);
  registry::Value v;
  ASSERT_TRUE(Raw(u"Disk1", &v));
  EXPECT_EQ(v.type, REG_BINARY);
  // The size is written as a number on purpose of the check: a changed record layout would still
  // agree with sizeof everywhere else, but no longer with the 104 bytes stored in a registry.
  ASSERT_EQ(v.data.size(), 104u);
  EXPECT_FALSE(Raw(u"Other", &v));
}

TEST_F(NamespaceTest, TheFirstRecordOfALetterDecidesTheDriveQueryAndMappingHidesIt) {
  // Both records carry G. Alpha comes first by creation and by name alike, so the test does not
  // tell which of the two orders decides.
  NamespaceRecord g = Record(kEntryVirtualDisk, kStateReady, u"P", u'G');
  ASSERT_EQ(CreateNamespaceEntry(u"Alpha", &g, sizeof g), ERROR_SUCCESS);
  ASSERT_EQ(CreateNamespaceEntry(u"Beta", &g, sizeof g), ERROR_SUCCESS);
  // Room for a name of 32 characters and its terminator.
  WCHAR name[33];
  DWORD length = 0;
  // The letter is stored as G and asked for as g: the query compares without case.
  ASSERT_EQ(FindNamespaceEntryByDrive(u'g', name, 33, &length), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  EXPECT_EQ(length, 5u);
  // "Alpha" needs 6 characters with its terminator, so a room of 5 is one too short. The length
  // answered is still 5, because it leaves the terminator out.
  EXPECT_EQ(FindNamespaceEntryByDrive(u'G', name, 5, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(FindNamespaceEntryByDrive(u'H', name, 33, &length), QL_NO_SUCH_NAME);
  // The first record is being mapped: the query answers "no such name", not the second record.
  ASSERT_EQ(SetNamespaceEntryState(u"Alpha", kStateMapping, TRUE), ERROR_SUCCESS);
  EXPECT_EQ(FindNamespaceEntryByDrive(u'G', name, 33, &length), QL_NO_SUCH_NAME);
}

TEST_F(NamespaceTest, ReservedUnitsAreTheReadyUnitRecords) {
  std::vector<GUID> units;
  for (int i = 0; i < 3; ++i) {
    units.push_back(CreateGuid());
    bool created = false;
    // `created` tells the closing call whether this reservation made the record; the pair has to
    // be handed on unchanged, since only a record made here may be removed on failure.
    BeginReserveEntry(units.back(), &created);
    ASSERT_TRUE(created);
    EndReserveEntry(units.back(), created, true);
  }
  // Not units, or not ready: not listed.
  NamespaceRecord pool = Record(kEntryPool, kStateReady);
  // The two extra records test one half of the filter each: the pool is ready but no unit, this
  // one is a unit but not ready.
  NamespaceRecord creating = Record(kEntryStorageUnit, kStateCreating, u"");
  ASSERT_EQ(CreateNamespaceEntry(u"P", &pool, sizeof pool), ERROR_SUCCESS);
  ASSERT_EQ(CreateNamespaceEntry(u"Storage_X", &creating, sizeof creating), ERROR_SUCCESS);
  // An existing record is kept; a failed reservation removes only the record it made.
  bool created = true;
  // The flag starts as true, so a call that forgot to write it would be noticed.
  BeginReserveEntry(units[0], &created);
  EXPECT_FALSE(created);
  // The reservation failed, but the record was there before it. The count of 3 below shows that it
  // was kept.
  EndReserveEntry(units[0], created, false);

  DWORD count = 0;
  // No buffer with a capacity of 0 is the way to ask for the count. No buffer with a capacity
  // above 0 is an invalid parameter, as the store test above has it.
  EXPECT_EQ(ListReservedStorageUnits(nullptr, 0, &count), ERROR_MORE_DATA);
  EXPECT_EQ(count, 3u);
  NamespaceRecord records[3];
  // With room for 2 of 3 the count still answers the total, so a caller can size its buffer from
  // it and ask again.
  EXPECT_EQ(ListReservedStorageUnits(records, 2, &count), ERROR_MORE_DATA);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(ListReservedStorageUnits(records, 3, &count), ERROR_SUCCESS);
  std::vector<GUID> listed;
  for (const auto& r : records) listed.push_back(r.UnitId);
  // The ids are newly made and the listing promises no order here, so each unit is looked for
  // anywhere in the answer.
  for (const GUID& u : units) EXPECT_NE(std::find(listed.begin(), listed.end(), u), listed.end());
  EXPECT_EQ(UnitEntryName(units[0]).substr(0, 9), u"Storage_{");

  ReleaseUnitEntry(units[1]);
  EXPECT_EQ(ListReservedStorageUnits(records, 3, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
}

TEST_F(NamespaceTest, AClusterMemberWithoutItsClusterHasNoNameSpace) {
  registry::KeyId root, key;
  ASSERT_EQ(store_->RootKey(registry::Root::LocalMachine, &root), ERROR_SUCCESS);
  ASSERT_EQ(store_->CreateKey(root, u"SYSTEM\\CurrentControlSet\\Services\\ClusSvc", &key), ERROR_SUCCESS);
  // A Start value of 3 is a service started on demand, 2 one started automatically. Having the
  // cluster service on the node is not enough to make it a member; here it becomes one when the
  // value changes to 2.
  ASSERT_EQ(store_->SetValue(key, u"Start", registry::Value::Dword(3)), ERROR_SUCCESS);
  NamespaceRecord disk = Record(kEntryVirtualDisk, kStateReady);
  EXPECT_EQ(CreateNamespaceEntry(u"Local", &disk, sizeof disk), ERROR_SUCCESS);  // not a member

  ASSERT_EQ(store_->SetValue(key, u"Start", registry::Value::Dword(2)), ERROR_SUCCESS);
  // The fixture's module directory holds no cluster library, so the member cannot reach its
  // cluster. The routine must fail then and not fall back to the local registry, although the
  // local name space exists and holds "Local".
  EXPECT_EQ(CreateNamespaceEntry(u"Second", &disk, sizeof disk), ERROR_CANTOPEN);
  DWORD count = 0;
  // The listing fails as well instead of answering an empty list, so a caller can tell "no units"
  // from "no name space".
  EXPECT_EQ(ListReservedStorageUnits(nullptr, 0, &count), ERROR_CANTOPEN);
  // The bracket turns the store's error into a status of the interface; it does not hand on
  // ERROR_CANTOPEN.
  EXPECT_EQ(BeginCreateEntry(u"Second", kEntryVirtualDisk, u"P"), QL_BAD_RESOURCE_NAME);
  registry::Value v;
  EXPECT_FALSE(Raw(u"Second", &v));
}

TEST_F(NamespaceTest, AFailureAtAnyStepOfAWriteLeavesTheWholeRecordOrNone) {
  NamespaceRecord before = Record(kEntrySnapshot, kStateReady, u"P", u'E');
  NamespaceRecord after = Record(kEntrySnapshot, kStateReady, u"P", u'F');
  ASSERT_EQ(CreateNamespaceEntry(u"Kept", &before, sizeof before), ERROR_SUCCESS);
  bool created_clean = false, written_clean = false;
  // Round n makes the store fail at step n of both writes. The rounds end when one of them sees
  // both calls succeed, that is, when n has passed their last step. The limit of 60 keeps a write
  // that never succeeds from looping on, and the check after the loop then fails.
  for (int n = 1; n < 60 && !(created_clean && written_clean); ++n) {
    // A failed creation may still have left its whole record behind, so a repeated name could be
    // answered as taken; a new name for each round avoids that.
    std::u16string name = u"New" + FromUtf8(std::to_string(n));
    store_->FailStepForTest(n);
    DWORD created = CreateNamespaceEntry(name.c_str(), &after, sizeof after);
    // The failure is armed again so that the second write meets it too, whatever the first one
    // used up.
    store_->FailStepForTest(n);
    DWORD written = WriteNamespaceEntry(u"Kept", &after, sizeof after);
    // Switched off before the checks, which read through the same store and write the old record
    // back.
    store_->FailStepForTest(0);
    registry::Value v;
    // A record may be there although the call failed, but then it must be complete. What may not
    // happen is a success without a record, or a part of one.
    if (Raw(name, &v)) {
      EXPECT_EQ(v.data.size(), sizeof after) << n;
      EXPECT_EQ(std::memcmp(v.data.data(), &after, sizeof after), 0) << n;
    } else {
      EXPECT_NE(created, ERROR_SUCCESS) << n;
    }
    // The record existed before the write, so it has to be found after every outcome: a
    // replacement may not pass through a moment where the value is gone.
    ASSERT_TRUE(Raw(u"Kept", &v));
    ASSERT_EQ(v.data.size(), sizeof after);
    bool is_after = std::memcmp(v.data.data(), &after, sizeof after) == 0;
    // The old and the new record differ in the letter, E against F. After a failure either one is
    // accepted; after a success it must be the new one.
    EXPECT_TRUE(is_after || std::memcmp(v.data.data(), &before, sizeof before) == 0) << n;
    if (written == ERROR_SUCCESS) {
      EXPECT_TRUE(is_after) << n;
    }
    created_clean = created == ERROR_SUCCESS;
    written_clean = written == ERROR_SUCCESS;
    // Puts the E record back, so that the next round can again tell the old content from the new.
    ASSERT_EQ(WriteNamespaceEntry(u"Kept", &before, sizeof before), ERROR_SUCCESS);
  }
  EXPECT_TRUE(created_clean && written_clean);
}

TEST_F(NamespaceTest, BracketsSetTheStatesAroundTheDriverCalls) {
  // Create: a held name, a failed driver call, a successful one.
  ASSERT_EQ(BeginCreateEntry(u"Pool1", kEntryPool, u"Pool1"), ERROR_SUCCESS);
  EXPECT_EQ(Read(u"Pool1").State, kStateCreating);
  // A held name is refused for another type and in another case too, and while its creation is
  // still under way.
  EXPECT_EQ(BeginCreateEntry(u"pool1", kEntrySnapshot, u"Pool1"), QL_NAME_ALREADY_USED);
  EndCreateEntry(u"Pool1", true);
  EXPECT_EQ(Read(u"Pool1").State, kStateReady);
  ASSERT_EQ(BeginCreateEntry(u"Disk1", kEntryVirtualDisk, u"Pool1"), ERROR_SUCCESS);
  // With a failed driver call the closing step removes the record, which frees the name again.
  EndCreateEntry(u"Disk1", false);
  ULONG state = 0;
  EXPECT_EQ(GetNamespaceEntryState(u"Disk1", &state), ERROR_FILE_NOT_FOUND);

  // Bind: the pool stands under the name the driver answered, ready, and the asked name is free again;
  // a record of another object under the answered name is kept; a bind under its own name (either
  // case) is one record.
  const struct {
    const char16_t* asked;
    const char16_t* found;
  } binds[] = {{u"Asked", u"Found"}, {u"Found2", u"FOUND2"}};
  // The first pair has two different names, so the record moves from one to the other. The second
  // differs in case alone, where removing the asked name after writing the found one would delete
  // the only record.
  for (const auto& b : binds) {
    ASSERT_EQ(BeginCreateEntry(b.asked, kEntryPool, b.asked), ERROR_SUCCESS);
    EndBindEntry(b.asked, b.found);
    NamespaceRecord found = Read(b.found);
    EXPECT_EQ(found.Type, kEntryPool);
    EXPECT_EQ(found.State, kStateReady);
    // The pool name inside the record follows the driver's spelling as well, not just the record's
    // own name.
    EXPECT_EQ(std::u16string(found.PoolName), b.found);
  }
  EXPECT_EQ(GetNamespaceEntryState(u"Asked", &state), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(BeginCreateEntry(u"Disk1y", kEntryVirtualDisk, u"Pool1"), ERROR_SUCCESS);
  EndCreateEntry(u"Disk1y", true);
  ASSERT_EQ(BeginCreateEntry(u"Asked", kEntryPool, u"Asked"), ERROR_SUCCESS);
  // The answered name belongs to a disk here. That record keeps its type, and the pool's own
  // record under the asked name is still removed.
  EndBindEntry(u"Asked", u"Disk1y");
  EXPECT_EQ(Read(u"Disk1y").Type, kEntryVirtualDisk);
  EXPECT_EQ(GetNamespaceEntryState(u"Asked", &state), ERROR_FILE_NOT_FOUND);

  // Map (the letter stored upper-case), a second map refused meanwhile, unmap.
  ASSERT_EQ(BeginCreateEntry(u"Disk2", kEntryVirtualDisk, u"Pool1"), ERROR_SUCCESS);
  EndCreateEntry(u"Disk2", true);
  NamespaceRecord r;
  // The record handed out here goes back into EndMapEntry, which completes it with the letter; the
  // caller has to keep it across the driver call.
  ASSERT_EQ(BeginMapEntry(u"Disk2", &r), ERROR_SUCCESS);
  NamespaceRecord other;
  // The refused call gets a record of its own, so that `r`, still needed for the end of the first
  // map, cannot be touched.
  EXPECT_EQ(BeginMapEntry(u"Disk2", &other), QL_DISK_IN_USE);
  EXPECT_EQ(BeginMapEntry(u"NoSuch", &other), QL_BAD_RESOURCE_NAME);
  EndMapEntry(u"Disk2", r, u'f', true);
  EXPECT_EQ(Read(u"Disk2").DriveLetter, u'F');
  EXPECT_EQ(Read(u"Disk2").State, kStateReady);
  ASSERT_TRUE(BeginUnmapEntry(u"Disk2", &r));
  EXPECT_EQ(Read(u"Disk2").State, kStateUnmapping);
  // The first flag is what BeginUnmapEntry answered, the second whether the driver did the unmap.
  // With both true the letter is cleared and the state goes back to ready.
  EndUnmapEntry(u"Disk2", r, true, true);
  EXPECT_EQ(Read(u"Disk2").DriveLetter, 0);
  EXPECT_EQ(Read(u"Disk2").State, kStateReady);
  // The pool name survives the map and the unmap, although both write the record anew.
  EXPECT_EQ(std::u16string(Read(u"Disk2").PoolName), u"Pool1");

  // Delete: back to ready when the driver refuses, gone when it deletes.
  ASSERT_TRUE(BeginDeleteEntry(u"Disk2"));
  EXPECT_EQ(Read(u"Disk2").State, kStateDeleting);
  EndDeleteEntry(u"Disk2", true, false);
  EXPECT_EQ(Read(u"Disk2").State, kStateReady);
  // A delete that finds another operation in flight leaves its state when the driver refuses.
  ASSERT_EQ(SetNamespaceEntryState(u"Disk2", kStateMapping, TRUE), ERROR_SUCCESS);
  // The false must be passed on to EndDeleteEntry: it says that the mapping state belongs to
  // another operation, which the end of this delete may not reset to ready.
  EXPECT_FALSE(BeginDeleteEntry(u"Disk2"));
  EndDeleteEntry(u"Disk2", false, false);
  EXPECT_EQ(Read(u"Disk2").State, kStateMapping);
  // An unmap of a name without a record makes none.
  EXPECT_FALSE(BeginUnmapEntry(u"NoSuch", &r));
  EndUnmapEntry(u"NoSuch", r, false, true);
  EXPECT_EQ(GetNamespaceEntryState(u"NoSuch", &state), ERROR_FILE_NOT_FOUND);
  // The disk is still marked as mapping, and a delete can begin only from ready, so the state is
  // forced here without looking at the old one.
  ASSERT_EQ(SetNamespaceEntryState(u"Disk2", kStateReady, FALSE), ERROR_SUCCESS);
  ASSERT_TRUE(BeginDeleteEntry(u"Disk2"));
  EndDeleteEntry(u"Disk2", true, true);
  EXPECT_EQ(GetNamespaceEntryState(u"Disk2", &state), ERROR_FILE_NOT_FOUND);
}

// A name space whose file system has run out of room: every operation that must change a record
// answers the full disk before it reaches the driver and leaves every record as it was (a delete or
// an unmap that went on would leave a name the driver no longer has, for good); once there is room
// again, without reopening anything, the records change as usual.
TEST_F(NamespaceTest, AFullDiskRefusesOperationsBeforeTheDriverAndKeepsEveryRecord) {
  const std::string small = dir_ + "/small";
  const zhk::testing::SmallFileSystem fs(small, "size=1m");
  // Mounting a file system may not be possible where the tests run; the test is then skipped, not
  // failed.
  if (!fs.Mounted()) GTEST_SKIP() << fs.Why();
  setenv("ZHK_NODE_ROOT", dir_.c_str(), 1);  // no kernel host: a call that reached the driver would say so
  // A second store is opened on the small file system. The fixture's own store stays on the
  // ordinary one and is put back at the end.
  std::unique_ptr<registry::Store> store = registry::Store::Open(small + "/registry.db");
  ASSERT_NE(store, nullptr);
  registry::SetNodeStore(store.get());
  // Declared after `store`, so it is destroyed before it: the node's pointer is moved back while
  // the small store still exists, also when an ASSERT leaves the test early. The small file
  // system, declared first, goes last, after the store on it is closed.
  struct Restore {
    registry::Store* back;
    ~Restore() {
      registry::SetNodeStore(back);
      unsetenv("ZHK_NODE_ROOT");
    }
  } restore{store_.get()};

  const std::pair<const char16_t*, NamespaceRecord> entries[] = {
      {u"P", Record(kEntryPool, kStateReady, u"P")},
      {u"Disk1", Record(kEntryVirtualDisk, kStateReady, u"P", u'E')},
      {u"Snap1", Record(kEntrySnapshot, kStateReady, u"P")},
  };
  // These records must be in place before the disk is filled; they are what the refused operations
  // have to leave alone.
  for (const auto& [name, record] : entries) {
    ASSERT_EQ(CreateNamespaceEntry(name, &record, sizeof record), ERROR_SUCCESS);
  }
  fs.Fill();
  storageinfo unit{};
  // A fixed id, so that the name of the unit's record can be worked out for the check below.
  unit.gsiUnitId = GUID{0x5A11, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The operations run while this table is built, one after the other on the full disk. Each needs
  // a different first change: a new record, a changed state, or, for the unit, a new reservation.
  const struct {
    const char* what;
    LONG answer;
  } cases[] = {
      {"create a disk", RpcQlCreatePrimaryDisk(nullptr, u"P", u"Disk2", 10)},
      {"create a snapshot", RpcQlCreateSnapshot(nullptr, u"P", u"Disk1", u"Snap2", 0)},
      {"map a letter", RpcQlMapDriveLetter(nullptr, u"P", u"F:", u"Snap1", 0)},
      {"unmap a letter", RpcQlUnmapDriveLetter(nullptr, u"P", u"E:", u"Disk1", 0)},
      {"delete a snapshot", RpcQlDeleteDisk(nullptr, u"P", u"Snap1")},
      {"delete the pool", RpcQlDeletePool(nullptr, u"P", 0)},
      {"reserve a unit", RpcQlReserveStorageUnit(nullptr, &unit)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, LONG(ERROR_DISK_FULL)) << c.what;
  // The whole record is compared, so a state left at mapping or deleting would show just as a lost
  // letter would.
  for (const auto& [name, record] : entries) {
    NamespaceRecord now = Read(name);
    EXPECT_EQ(std::memcmp(&now, &record, sizeof now), 0) << ToUtf8(name);
  }
  ULONG state = 0;
  // The names that the refused creations and the reservation would have added.
  for (const std::u16string& name : {std::u16string(u"Disk2"), std::u16string(u"Snap2"), UnitEntryName(unit.gsiUnitId)}) {
    EXPECT_EQ(GetNamespaceEntryState(name.c_str(), &state), ERROR_FILE_NOT_FOUND) << ToUtf8(name);
  }

  fs.Unfill();
  DWORD error = 0;
  // Uses the store that was open during the failures, which shows that a full disk does not leave
  // it unusable.
  EXPECT_TRUE(BeginDeleteEntry(u"Snap1", &error));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EndDeleteEntry(u"Snap1", true, true);
  EXPECT_EQ(GetNamespaceEntryState(u"Snap1", &state), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(BeginCreateEntry(u"Snap1", kEntrySnapshot, u"P"), ERROR_SUCCESS);
}

// The node's store, with one read of a named value held after it has read: the writer that comes
// between that read and the write which follows it is the test's.
class HeldReadStore : public registry::Store {
 public:
  // The inner store is borrowed and must outlive this object.
  explicit HeldReadStore(registry::Store* inner) : inner_(inner) {}
  // The next read of `name` (by any thread) returns only after Release; Wait returns once it has read.
  void HoldNextRead(std::u16string name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_name_ = std::move(name);
    // Arming overwrites the state left by an earlier round, so one object serves several rounds.
    // It holds a single read; arm it again for the next.
    state_ = kArmed;
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return state_ == kHolding; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // The state stays released until the next arming, so later reads of the name pass without
    // waiting.
    state_ = kReleased;
    cv_.notify_all();
  }

  const std::string& path() const override { return inner_->path(); }
  DWORD RootKey(registry::Root root, registry::KeyId* key) override { return inner_->RootKey(root, key); }
  DWORD OpenKey(registry::KeyId parent, std::u16string_view subkey, registry::KeyId* key) override {
    return inner_->OpenKey(parent, subkey, key);
  }
  DWORD CreateKey(registry::KeyId parent, std::u16string_view subkey, registry::KeyId* key, bool* created) override {
    return inner_->CreateKey(parent, subkey, key, created);
  }
  DWORD DeleteKey(registry::KeyId parent, std::u16string_view subkey, bool tree) override {
    return inner_->DeleteKey(parent, subkey, tree);
  }
  DWORD QueryKeyInfo(registry::KeyId key, registry::KeyInfo* info) override { return inner_->QueryKeyInfo(key, info); }
  DWORD KeyPath(registry::KeyId key, std::u16string* path) override { return inner_->KeyPath(key, path); }
  DWORD EnumKey(registry::KeyId key, std::uint32_t index, std::u16string* name, std::int64_t* time) override {
    return inner_->EnumKey(key, index, name, time);
  }
  DWORD GetValue(registry::KeyId key, std::u16string_view name, registry::Value* value) override {
    // The inner read is finished before the hold begins. The caller therefore wakes with the value
    // from before the other writer came, which is the very situation the test needs.
    DWORD e = inner_->GetValue(key, name, value);
    std::unique_lock<std::mutex> lock(mu_);
    // The name is compared exactly, with case, so it has to be armed in the spelling the operation
    // uses.
    if (state_ == kArmed && name == held_name_) {
      // Leaving the armed state here lets the second operation read the same name without being
      // held; otherwise both threads would wait.
      state_ = kHolding;
      cv_.notify_all();
      // The wait gives up the mutex, so other threads can still read through this store and call
      // Release.
      cv_.wait(lock, [this] { return state_ == kReleased; });
    }
    return e;
  }
  DWORD SetValue(registry::KeyId key, std::u16string_view name, const registry::Value& value) override {
    return inner_->SetValue(key, name, value);
  }
  DWORD DeleteValue(registry::KeyId key, std::u16string_view name) override { return inner_->DeleteValue(key, name); }
  DWORD EnumValue(registry::KeyId key, std::uint32_t index, registry::NamedValue* value) override {
    return inner_->EnumValue(key, index, value);
  }
  // Not held: the delayed caller goes straight on with its old expectation, and the inner store
  // decides against the value as it is now.
  DWORD CompareAndSetValue(registry::KeyId key, std::u16string_view name, const registry::Value* expected,
                           const registry::Value* desired, bool* swapped, registry::Value* current,
                           bool* current_present) override {
    return inner_->CompareAndSetValue(key, name, expected, desired, swapped, current, current_present);
  }
  DWORD Flush() override { return inner_->Flush(); }
  std::int64_t AppendEvent(const registry::EventRecord& event) override { return inner_->AppendEvent(event); }
  std::vector<registry::EventRecord> ReadEvents(std::int64_t after) override { return inner_->ReadEvents(after); }
  DWORD ClearEvents() override { return inner_->ClearEvents(); }
  void FailStepForTest(int n) override { inner_->FailStepForTest(n); }

 private:
  // A round goes from armed to holding to released; idle is the state before the first arming.
  enum State { kIdle, kArmed, kHolding, kReleased };
  registry::Store* inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::u16string held_name_;
  State state_ = kIdle;
};

// Two administrators on one disk: a change of its record that read it before another operation
// changed or deleted it neither takes the disk as well nor puts a deleted record back. Each row holds
// the first call right after its read, runs the second to its end, then lets the first go on.
TEST_F(NamespaceTest, AnOperationThatCameBetweenAReadAndItsWriteIsKept) {
  // Declared before `restore`, so the node's pointer is back on the fixture's store before this
  // one is destroyed.
  HeldReadStore held(store_.get());
  registry::SetNodeStore(&held);
  struct Restore {
    registry::Store* back;
    ~Restore() { registry::SetNodeStore(back); }
  } restore{store_.get()};

  // Shared by reference with map_begins, which runs on two different threads over the table. No
  // row uses it as both first and second call, so the record is not written from two sides at
  // once.
  NamespaceRecord mapping{};
  const auto map_begins = [&] { return BeginMapEntry(u"Disk1", &mapping); };
  // BeginDeleteEntry answers a bool; the error code for false is picked here so that the calls fit
  // one table.
  const auto delete_begins = [] { return DWORD(BeginDeleteEntry(u"Disk1") ? ERROR_SUCCESS : ERROR_CANTOPEN); };
  const auto deleted = [] {
    EndDeleteEntry(u"Disk1", true, true);
    return DWORD(ERROR_SUCCESS);
  };
  // Sets the state without asking for ready first, as the end of a failed map does. Even so it may
  // not bring back a record that has been deleted.
  const auto set_ready = [] { return SetNamespaceEntryState(u"Disk1", kStateReady, FALSE); };
  const struct {
    const char* what;
    ULONG state_before;
    std::function<DWORD()> first, second;
    DWORD first_answer;
    bool record_left;
    ULONG state_after;
  } cases[] = {
      {"a map read the disk ready, a delete marked it", kStateReady, map_begins, delete_begins, QL_DISK_IN_USE, true,
       kStateDeleting},
      {"a delete read the disk ready, a map marked it", kStateReady, delete_begins, map_begins, ERROR_CANTOPEN, true,
       kStateMapping},
      {"a failed map puts the state back after a delete", kStateMapping, set_ready, deleted, ERROR_FILE_NOT_FOUND,
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NamespaceRecord r = Record(kEntryVirtualDisk, c.state_before, u"P", u'E');
    ASSERT_EQ(WriteNamespaceEntry(u"Disk1", &r, sizeof r), ERROR_SUCCESS);
    // Armed after the record is written and before the first call starts, so that the read being
    // held is the first call's own.
    held.HoldNextRead(u"Disk1");
    // The call needs a thread of its own. With a deferred launch it would not start before get(),
    // and the wait on the next line would not end.
    std::future<DWORD> first = std::async(std::launch::async, c.first);
    held.WaitUntilHeld();
    // An expectation and not an assertion: leaving the test here would skip Release, the first
    // call would stay blocked, and the future's destructor would wait for it without end.
    EXPECT_EQ(c.second(), ERROR_SUCCESS);
    held.Release();
    // In the first row the map read "ready", but the delete marked the disk meanwhile. The map is
    // answered "in use" and the state stays deleting.
    EXPECT_EQ(first.get(), c.first_answer);
    ULONG state = 0;
    EXPECT_EQ(GetNamespaceEntryState(u"Disk1", &state), c.record_left ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (c.record_left) {
      EXPECT_EQ(state, c.state_after);
    }
    // The answer is ignored, because in the last row the record is already gone.
    DeleteNamespaceEntry(u"Disk1");
  }

  // The end of a map or an unmap that a delete overtook makes no record again.
  NamespaceRecord r = Record(kEntryVirtualDisk, kStateMapping, u"P");
  EndMapEntry(u"Disk1", r, u'F', true);
  // Gives the copy the letter that a finished map would have stored, so that the unmap has one to
  // clear.
  r.DriveLetter = u'F';
  EndUnmapEntry(u"Disk1", r, true, true);
  ULONG state = 0;
  EXPECT_EQ(GetNamespaceEntryState(u"Disk1", &state), ERROR_FILE_NOT_FOUND);
  WCHAR name[33];
  DWORD length = 0;
  // A record written back by either closing call could still carry F; the drive query shows that
  // none does.
  EXPECT_EQ(FindNamespaceEntryByDrive(u'F', name, 33, &length), DWORD(QL_NO_SUCH_NAME));
}

TEST_F(NamespaceTest, StartUpRepairSetsInterruptedEntriesOfBoundPoolsFromTheDriver) {
  struct Entry {
    const char16_t* name;
    NamespaceRecord record;
  };
  // The pool is spelled "Here" and "HERE" in the records and "here" by the driver, so the match
  // has to ignore case.
  std::vector<Entry> entries = {
      {u"Mapped", Record(kEntryVirtualDisk, kStateMapping, u"Here", u'G')},
      {u"Unmapped", Record(kEntrySnapshot, kStateUnmapping, u"HERE", u'H')},
      {u"Gone", Record(kEntrySnapshot, kStateCreating, u"Here")},
      {u"Unsure", Record(kEntryVirtualDisk, kStateDeleting, u"Here")},
      {u"Elsewhere", Record(kEntryVirtualDisk, kStateCreating, u"There")},
      {u"Ready", Record(kEntryVirtualDisk, kStateReady, u"Here", u'K')},
  };
  for (const Entry& e : entries) ASSERT_EQ(CreateNamespaceEntry(e.name, &e.record, sizeof e.record), ERROR_SUCCESS);
  // The driver: pool "Here" bound; "Mapped" got J:, "Unmapped" has none, "Gone" is gone, "Unsure"
  // cannot be told.
  std::map<std::u16string, WCHAR> present = {{u"Mapped", u'j'}, {u"Unmapped", 0}};
  std::vector<std::u16string> asked;
  DriverView view;
  view.bound_pools = [](std::vector<std::u16string>* pools) {
    pools->push_back(u"here");
    return true;
  };
  view.lookup = [&](const std::u16string&, ULONG, const std::u16string& name, WCHAR* letter) {
    // Notes each question, so that the test can also check which entries the driver is not asked
    // about.
    asked.push_back(name);
    if (name == u"Unsure") return DriverView::Presence::kUnknown;
    auto it = present.find(name);
    // Being missing from the map means the driver is certain that the object does not exist. That
    // is different from unknown, which was answered above and must not cost a record.
    if (it == present.end()) return DriverView::Presence::kAbsent;
    *letter = it->second;
    return DriverView::Presence::kPresent;
  };
  // Three entries change: Mapped and Unmapped are made ready and Gone is removed. Unsure is asked
  // about but left as it is, so it does not count.
  EXPECT_EQ(RecoverNamespaceEntries(view), 3u);
  // The three changed entries and Unsure. Elsewhere is in a pool not bound here and Ready is in no
  // changing state, so neither is looked up.
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(Read(u"Mapped").State, kStateReady);
  // The driver's letter wins over the recorded G and is stored in upper case.
  EXPECT_EQ(Read(u"Mapped").DriveLetter, u'J');
  EXPECT_EQ(Read(u"Unmapped").State, kStateReady);
  // The driver knows the snapshot without a letter, so the recorded H is dropped: the unmap had
  // been carried out.
  EXPECT_EQ(Read(u"Unmapped").DriveLetter, 0);
  ULONG state = 0;
  EXPECT_EQ(GetNamespaceEntryState(u"Gone", &state), ERROR_FILE_NOT_FOUND);
  // Keeps its changing state, so a later start can try again once the driver can tell.
  EXPECT_EQ(Read(u"Unsure").State, kStateDeleting);
  // The pool may be bound on another node, where the creation may still be running; this node has
  // no ground to judge it.
  EXPECT_EQ(Read(u"Elsewhere").State, kStateCreating);
  EXPECT_EQ(Read(u"Ready").DriveLetter, u'K');
}

// Unit records as cut-off or finished pool creations leave them, and what the start makes of them.
TEST_F(NamespaceTest, StartUpLetsGoOfUnitsHeldForPoolsThatDoNotExist) {
  const struct {
    const char* what;
    ULONG held;
    const char16_t* pool;
    bool in_a_pool_here;  // the driver keeps the unit as a member of a bound pool
    bool let_go;
  } cases[] = {
      {"reserved on purpose", 0, u"", false, false},
      {"on purpose, of a pool gone", 0, u"Gone", false, false},
      {"cut off before the pool was asked for", kHeldForPool, u"", false, true},
      {"cut off after the driver refused the pool", kHeldForPool, u"Gone", false, true},
      {"of a pool made", kHeldForPool, u"made", false, false},
      {"of a pool still being made", kHeldForPool, u"Making", false, false},
      {"of a pool bound here with no record", kHeldForPool, u"Bound", false, false},
      {"the driver keeps it in a pool", kHeldForPool, u"", true, false},
  };
  // Made is ready and Making is still being created; either state is enough to keep the units held
  // for the pool. The unit's row says "made", so this match ignores case as well.
  for (const auto& [name, state] : {std::pair{u"Made", kStateReady}, std::pair{u"Making", kStateCreating}}) {
    NamespaceRecord pool = Record(kEntryPool, state, name);
    ASSERT_EQ(CreateNamespaceEntry(name, &pool, sizeof pool), ERROR_SUCCESS);
  }
  std::vector<GUID> ids;
  for (const auto& c : cases) {
    NamespaceRecord r = Record(kEntryStorageUnit, kStateReady, c.pool);
    r.Held = c.held;
    // The first field of the id is 0xC0 plus the row's index, which lets the driver callback below
    // find the row again: 0xC3 is row 3.
    r.UnitId = GUID{ULONG(0xC0 + ids.size()), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    ids.push_back(r.UnitId);
    ASSERT_EQ(CreateNamespaceEntry(UnitEntryName(r.UnitId).c_str(), &r, sizeof r), ERROR_SUCCESS) << c.what;
  }
  std::vector<GUID> released;
  DriverView view;
  view.bound_pools = [](std::vector<std::u16string>* pools) {
    pools->push_back(u"BOUND");
    return true;
  };
  view.release_unit = [&](const GUID& id) {
    released.push_back(id);
    // False is the driver's refusal to let go of a unit that is a member of a pool; the record
    // must then stay.
    return !cases[id.Data1 - 0xC0].in_a_pool_here;
  };
  // Three units are offered to the driver, rows 2, 3 and 7. It refuses row 7, which leaves two
  // released.
  EXPECT_EQ(ReleaseAbandonedUnits(view), 2u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ULONG state = 0;
    EXPECT_EQ(GetNamespaceEntryState(UnitEntryName(ids[i]).c_str(), &state) == ERROR_SUCCESS, !c.let_go) << c.what;
    const bool asked = std::find(released.begin(), released.end(), ids[i]) != released.end();
    // The driver must not even be asked about the other units: a release would take effect there
    // before anyone looked at the record.
    EXPECT_EQ(asked, c.let_go || c.in_a_pool_here) << c.what;
  }

  // A pool made names the records held for it, and makes again one taken meanwhile; a record made on
  // purpose stays as it was.
  storageinfo units[3] = {};
  units[0].gsiUnitId = ids[7];  // held, no pool named yet
  units[1].gsiUnitId = ids[0];  // on purpose
  units[2].gsiUnitId = GUID{0xD0, 1, 2, {}};  // taken by a start elsewhere
  // With false, existing records are named but missing ones are not made, so the third unit still
  // has none afterwards.
  NameUnitEntries(units, 3, u"New", false);
  EXPECT_EQ(std::u16string(Read(UnitEntryName(ids[7]).c_str()).PoolName), u"New");
  ULONG state = 0;
  EXPECT_EQ(GetNamespaceEntryState(UnitEntryName(units[2].gsiUnitId).c_str(), &state), ERROR_FILE_NOT_FOUND);
  // With true, the missing record is made again in full: held for the pool, ready, with the pool's
  // name and the unit's id.
  NameUnitEntries(units, 3, u"New", true);
  const NamespaceRecord remade = Read(UnitEntryName(units[2].gsiUnitId).c_str());
  EXPECT_EQ(remade.Held, kHeldForPool);
  EXPECT_EQ(remade.State, kStateReady);
  EXPECT_EQ(std::u16string(remade.PoolName), u"New");
  EXPECT_EQ(remade.UnitId, units[2].gsiUnitId);
  // A unit reserved on purpose takes no pool name although it was in the list; with one it would
  // look tied to the life of that pool.
  const NamespaceRecord kept = Read(UnitEntryName(ids[0]).c_str());
  EXPECT_EQ(kept.Held, 0u);
  EXPECT_EQ(std::u16string(kept.PoolName), u"");
}

}  // namespace
}  // namespace zhk::vyrmgrs

namespace zhk::vyrmgrs {
namespace {

TEST_F(NamespaceTest, QueryOperationsAnswerFromTheNameSpace) {
  // A disk of P mapped to G:, a snapshot being created, a pool, a disk being mapped to H:, and a
  // record whose pool name fills its room without a terminator.
  NamespaceRecord full = Record(kEntryVirtualDisk, kStateReady);
  // Fills the whole field and leaves no terminator, so a reader that looks for one would run into
  // the fields behind it.
  std::fill(std::begin(full.PoolName), std::end(full.PoolName), u'Q');
  const std::pair<const char16_t*, NamespaceRecord> entries[] = {
      {u"Disk1", Record(kEntryVirtualDisk, kStateReady, u"P", u'G')},
      {u"Snap1", Record(kEntrySnapshot, kStateCreating, u"P")},
      {u"P", Record(kEntryPool, kStateReady, u"P")},
      {u"Disk2", Record(kEntryVirtualDisk, kStateMapping, u"P", u'H')},
      {u"Full", full},
  };
  for (const auto& [name, record] : entries) {
    ASSERT_EQ(CreateNamespaceEntry(name, &record, sizeof record), ERROR_SUCCESS);
  }
  struct DriveCase {
    WCHAR drive;
    LONG status;
    const char16_t* name;
  };
  for (const DriveCase& c : {DriveCase{u'G', 0, u"Disk1"}, DriveCase{u'g', 0, u"Disk1"},
                             DriveCase{u'H', LONG(QL_NO_SUCH_NAME), u""}, DriveCase{u'F', LONG(QL_NO_SUCH_NAME), u""},
                             DriveCase{0, LONG(QL_NO_SUCH_NAME), u""}}) {
    _qlresourcename name;
    // Filled with x, so the empty name expected on a failure has to be written by the routine and
    // cannot be there by chance.
    std::fill(std::begin(name.Name), std::end(name.Name), u'x');
    EXPECT_EQ(RpcQlQueryByDrive(nullptr, c.drive, &name), c.status) << int(c.drive);
    EXPECT_EQ(std::u16string(name.Name), c.name) << int(c.drive);
  }
  struct NameCase {
    const char16_t* resource;
    LONG status;
    std::u16string pool;
  };
  // The two queries treat changing states differently. Disk2, being mapped, still answers its pool
  // here, while its letter H is not found above. Snap1, being created, is not found yet.
  for (const NameCase& c : {NameCase{u"Disk1", 0, u"P"}, NameCase{u"disk1", 0, u"P"},
                            NameCase{u"P", 0, u"P"}, NameCase{u"Disk2", 0, u"P"},
                            NameCase{u"Snap1", LONG(QL_NO_SUCH_NAME), u""}, NameCase{u"None", LONG(QL_NO_SUCH_NAME), u""},
                            NameCase{u"", LONG(QL_NO_SUCH_NAME), u""}, NameCase{u"Full", 0, std::u16string(32, u'Q')}}) {
    _qlresourcename pool;
    std::fill(std::begin(pool.Name), std::end(pool.Name), u'x');
    EXPECT_EQ(RpcQlQueryNameSpace(nullptr, c.resource, &pool), c.status) << ToUtf8(c.resource);
    // For Full the answer is exactly 32 characters, so the answer's field has room for a
    // terminator that the record lacks.
    EXPECT_EQ(std::u16string(pool.Name), c.pool) << ToUtf8(c.resource);
  }
  EXPECT_EQ(RpcQlQueryNameSpace(nullptr, nullptr, nullptr), LONG(QL_NULL_POINTER));
  EXPECT_EQ(RpcQlUnsupportedOp(nullptr, 1, u"x", 0), LONG(QL_NOT_SUPPORTED));
  const zhk::vyrmgr::VyrmgrRpcEpv& table = ManagerTable();
  // Checks that the table the server is given leads to these routines and that the two queries are
  // not swapped.
  EXPECT_EQ(table.RpcQlQueryByDrive, &RpcQlQueryByDrive);
  EXPECT_EQ(table.RpcQlQueryNameSpace, &RpcQlQueryNameSpace);
}

}  // namespace
}  // namespace zhk::vyrmgrs

namespace zhk::vyrmgrs {
namespace {

TEST_F(NamespaceTest, InstalledComponentsAreTheNonZeroDwordValues) {
  // Starts as -1, so the 0 for a missing key must have been written by the routine.
  LONG mask = -1;
  ASSERT_EQ(RpcVyrGetInstalledComponents(nullptr, &mask), 0);  // no key
  EXPECT_EQ(mask, 0);
  EXPECT_EQ(RpcVyrGetInstalledComponents(nullptr, nullptr), LONG(QL_BAD_PARAMETER));
  registry::KeyId root, key;
  ASSERT_EQ(store_->RootKey(registry::Root::LocalMachine, &root), ERROR_SUCCESS);
  ASSERT_EQ(store_->CreateKey(root, kComponentsPath, &key), ERROR_SUCCESS);
  struct Case {
    const char16_t* name;
    registry::Value value;
    LONG mask;  // after this value is set, with those before it
  };
  const Case cases[] = {
      {u"NetDisk Server", registry::Value::Dword(1), 2},
      {u"Quillet", registry::Value::Dword(0), 2},
      {u"NetDisk Client", registry::Value::Sz(u"1"), 2},  // not a DWORD
      {u"quillet", registry::Value::Dword(7), 3},
      {u"NetDisk Client", registry::Value::Dword(1), 7},
  };
  // The values stay in the registry from row to row, so the mask grows: 2 for the server, then 3
  // once "quillet" replaces the 0 stored as "Quillet", since value names ignore case. The client
  // counts only after its string has become a DWORD, which gives 1 + 2 + 4 = 7.
  for (const Case& c : cases) {
    ASSERT_EQ(store_->SetValue(key, c.name, c.value), ERROR_SUCCESS);
    ASSERT_EQ(RpcVyrGetInstalledComponents(nullptr, &mask), 0);
    EXPECT_EQ(mask, c.mask) << ToUtf8(c.name);
  }
}

}  // namespace
}  // namespace zhk::vyrmgrs
