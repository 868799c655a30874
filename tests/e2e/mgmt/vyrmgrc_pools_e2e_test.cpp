// The management object's pool and storage-unit methods against a node of zhk-node running the
// management service and the snapshot-disk driver, without a cluster: units offered with fresh
// identities, reserved, pooled, added, released; deletions and the roll-backs of failed steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "client/durivivozu.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "vyr_status.h"
#include "win32/sysinfo.h"

namespace zhk::e2e {
namespace {

using vyrmgrc::CDurivivozu;

class VyrmgrcPools : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    void* object = nullptr;
    ASSERT_EQ(CDurivivozu::Create(nullptr, IID_IDurivivozu2, &object), S_OK);
    vyr_ = static_cast<IDurivivozu2*>(object);
    ASSERT_EQ(vyr_->QueryInterface(IID_IQuilletMgr, &object), S_OK);
    ql_ = static_cast<IQuilletMgr*>(object);
  }
  void TearDown() override {
    if (ql_) ql_->Release();
    if (vyr_) vyr_->Release();
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  // Connects to this node by its own name, which this process knows as its node's name.
  void Connect() {
    setenv("ZHK_NODE_NAME", ToUtf8(win32::LocalComputerName()).c_str(), 1);
    LONG member = -1;
    ULONG status = 1;
    ASSERT_EQ(vyr_->MVyrConnect(nullptr, &member, 0, &status), S_OK);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(member, 0);
  }
  // The units the object offers, by disk number.
  std::vector<storageinfo> Offered() {
    storageinfo units[8] = {};
    ULONG count = 0, status = 1;
    EXPECT_EQ(ql_->MQlGetAvailableStorageUnits(nullptr, units, 8, &count, 0, &status), S_OK);
    EXPECT_EQ(status, 0u);
    std::vector<storageinfo> out(units, units + count);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.gsiUnitNumber < b.gsiUnitNumber; });
    return out;
  }
  static bool Reserved(const storageinfo& unit) { return HasEntry(UnitEntryName(unit.gsiUnitId).c_str()); }

  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
};

TEST_F(VyrmgrcPools, OfferReservePoolGrowDelete) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ULONG status = 1, count = 0;
  storageinfo unit{};
  // Not connected: every method says so and calls no one.
  EXPECT_EQ(ql_->MQlCreatePool(nullptr, nullptr, nullptr, 0, 64, 0, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(VYR_NOT_CONNECTED));
  EXPECT_EQ(ql_->MQlReserveStorageUnit(&unit, 0, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(VYR_NOT_CONNECTED));
  ASSERT_NO_FATAL_FAILURE(Connect());

  // Counting only answers "more room needed" with the count; with room, every unit is local and
  // carries a GUID it did not carry before, and a second call gives new ones again.
  EXPECT_EQ(ql_->MQlGetAvailableStorageUnits(nullptr, nullptr, 0, &count, 0, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(QL_BUFFER_TOO_SMALL));
  ASSERT_EQ(count, 3u);
  std::vector<storageinfo> first = Offered(), units = Offered();
  ASSERT_EQ(units.size(), 3u);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].gsiUnitType, 1u);
    EXPECT_NE(units[i].gsiUnitId, GUID{});
    EXPECT_NE(units[i].gsiUnitId, first[i].gsiUnitId);
    ULONG number = ~0u;
    ASSERT_EQ(QlGetUnitByGuid(units[i].gsiUnitId, &number), 0u);
    EXPECT_EQ(number, units[i].gsiUnitNumber);
  }

  // Reserving on the other nodes only, without a cluster, does nothing.
  EXPECT_EQ(ql_->MQlReserveStorageUnit(&units[0], 2, &status), S_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(Reserved(units[0]));
  // A unit reserved through the object keeps its identity and is not offered until it is released.
  ASSERT_EQ(ql_->MQlReserveStorageUnit(&units[0], 0, &status), S_OK);
  EXPECT_TRUE(Reserved(units[0]));
  for (const storageinfo& u : Offered()) EXPECT_NE(u.gsiUnitNumber, units[0].gsiUnitNumber);
  ULONG number = ~0u;
  ASSERT_EQ(QlGetUnitByGuid(units[0].gsiUnitId, &number), 0u);
  EXPECT_EQ(number, units[0].gsiUnitNumber);

  // A pool whose second unit cannot be reserved (the reserved unit's GUID on a disk that does not
  // exist): the roll-back releases only what this call reserved, never the reservation that stands.
  WCHAR pool[33] = u"Pool1";
  storageinfo bad = units[0];
  bad.gsiUnitNumber = 9;
  storageinfo held[2] = {units[1], bad};
  EXPECT_EQ(ql_->MQlCreatePool(pool, nullptr, held, 2, 64, 0, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(QL_BAD_UNIT_NUMBER));
  EXPECT_FALSE(Reserved(units[1]));
  EXPECT_TRUE(Reserved(units[0]));
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  ASSERT_EQ(ql_->MQlReleaseStorageUnit(&units[0], 0, &status), S_OK);
  EXPECT_FALSE(Reserved(units[0]));

  storageinfo two[2] = {units[1], units[2]};
  ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, two, 2, 64, 0, &status), S_OK) << std::hex << status;
  EXPECT_TRUE(Reserved(units[1]) && Reserved(units[2]));
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"Pool1"});
  EXPECT_EQ(Offered().size(), 1u);

  // Growing: beyond eight units nothing changes; one unit joins.
  storageinfo seven[7];
  for (auto& s : seven) s = units[0];
  EXPECT_EQ(ql_->MQlAddStorageUnits(u"Pool1", seven, 7, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(QL_TOO_MANY_UNITS));
  EXPECT_FALSE(Reserved(units[0]));
  std::vector<storageinfo> left = Offered();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(ql_->MQlAddStorageUnits(u"Pool1", &left[0], 1, &status), S_OK) << std::hex << status;
  EXPECT_TRUE(Reserved(left[0]));
  EXPECT_TRUE(Offered().empty());

  EXPECT_EQ(ql_->MQlRemoveStorageUnits(u"Pool1", &left[0], 1, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(QL_NOT_SUPPORTED));

  // A pool that still holds a disk is not deleted, and every unit stays reserved.
  ASSERT_EQ(ql_->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &status), S_OK);
  EXPECT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &status), E_UNEXPECTED);
  EXPECT_EQ(status, ULONG(QL_POOL_NOT_EMPTY));
  EXPECT_TRUE(Reserved(units[1]) && Reserved(units[2]) && Reserved(left[0]));
  ASSERT_EQ(ql_->MQlDeleteDisk(u"Pool1", u"Disk1", &status), S_OK);

  // Deleted: the pool and its reservations go, and every unit is offered again.
  ASSERT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &status), S_OK) << std::hex << status;
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  EXPECT_FALSE(HasEntry(u"Pool1"));
  EXPECT_FALSE(Reserved(units[1]) || Reserved(units[2]) || Reserved(left[0]));
  EXPECT_EQ(Offered().size(), 3u);
  EXPECT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &status), E_UNEXPECTED);
  EXPECT_NE(status, 0u);
}

// A pool's creation and growth reserve their units as held for the pool, so that a creation cut off
// before its pool was made does not keep them for ever; a unit reserved through the object on its own
// is reserved on purpose. The caller's records come back as they went.
TEST_F(VyrmgrcPools, APoolsUnitsAreHeldForItAndOneReservedAloneIsNot) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<storageinfo> units = Offered();
  ASSERT_EQ(units.size(), 3u);
  for (storageinfo& u : units) u.gsiUnitOptions = 0xABABABAB;
  ULONG status = 1;
  ASSERT_EQ(ql_->MQlReserveStorageUnit(&units[0], 0, &status), S_OK);
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, &units[1], 1, 64, 0, &status), S_OK) << std::hex << status;
  ASSERT_EQ(ql_->MQlAddStorageUnits(u"Pool1", &units[2], 1, &status), S_OK) << std::hex << status;
  EXPECT_EQ(HeldFor(units[0]), u"on purpose");
  EXPECT_EQ(HeldFor(units[1]), u"held for 'Pool1'");
  EXPECT_EQ(HeldFor(units[2]), u"held for 'Pool1'");
  for (const storageinfo& u : units) EXPECT_EQ(u.gsiUnitOptions, 0xABABABABu) << u.gsiUnitNumber;
}

}  // namespace
}  // namespace zhk::e2e
