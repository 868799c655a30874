// The management object's interfaces: every method sits in its fixed slot, and the identities are
// distinct. Callers built against the header reach methods by slot, so a moved method breaks them all.
#include "client/vyrmgrc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using zhk::com::SlotOf;

// One row of the slot table: `slot` is worked out from the header as compiled, `expected` is the
// number written by hand. The two must come from separate sources, or a moved method would change
// both and go unnoticed.
struct SlotCase {
  // Holds "Interface::Method", used only to say which row failed.
  const char* method;
  std::size_t slot;
  std::size_t expected;
};

// Takes the method's name and its address from the same tokens, so a row can't be labelled as one
// method while measuring another: SLOT(IQuilletMgr, MQlCreatePool, 4) gives
// "IQuilletMgr::MQlCreatePool", the slot of that member, and 4. A renamed or removed method stops
// the build here; a moved one still compiles and fails in the test.
#define SLOT(I, m, n) SlotCase{#I "::" #m, SlotOf(&I::m), n}

TEST(VyrmgrcInterfaceTest, EveryMethodSitsInItsSlot) {
  // Slots count from 0 within each interface, and the first three belong to IUnknown, so an
  // interface's own methods start at 3. IDurivivozu2 repeats IDurivivozu's slots 3 and 9 and goes
  // on at 10, so a method added to IDurivivozu would push those of IDurivivozu2 along. A new
  // method belongs at the end of its interface, with a row here.
  const std::vector<SlotCase> cases = {
      SLOT(IDurivivozu, QueryInterface, 0), SLOT(IDurivivozu, Release, 2),
      SLOT(IDurivivozu, MVyrConnect, 3), SLOT(IDurivivozu, MVyrDisconnect, 4),
      SLOT(IDurivivozu, MVyrGetAvailableDrives, 5), SLOT(IDurivivozu, MVyrGetClusterInfo, 6),
      SLOT(IDurivivozu, MVyrGetClusterNodeState, 7), SLOT(IDurivivozu, MVyrGetErrorString, 8),
      SLOT(IDurivivozu, MVyrGetLocalNode, 9),
      SLOT(IDurivivozu2, MVyrConnect, 3), SLOT(IDurivivozu2, MVyrGetLocalNode, 9),
      SLOT(IDurivivozu2, MVyrGetClusterResourceInfo, 10), SLOT(IDurivivozu2, MVyrRemapDrive, 11),
      SLOT(IQuilletMgr, MQlAddStorageUnits, 3), SLOT(IQuilletMgr, MQlCreatePool, 4),
      SLOT(IQuilletMgr, MQlCreatePrimaryDisk, 5), SLOT(IQuilletMgr, MQlCreateSnapshot, 6),
      SLOT(IQuilletMgr, MQlDeleteDisk, 7), SLOT(IQuilletMgr, MQlDeletePool, 8),
      SLOT(IQuilletMgr, MQlFormatPrimaryDisk, 9), SLOT(IQuilletMgr, MQlGetAllResourceInfo, 10),
      SLOT(IQuilletMgr, MQlGetAvailableStorageUnits, 11), SLOT(IQuilletMgr, MQlGetGUIDbyUnit, 12),
      SLOT(IQuilletMgr, MQlGetPoolStats, 13), SLOT(IQuilletMgr, MQlGetResourceInfo, 14),
      SLOT(IQuilletMgr, MQlGetUnitByGUID, 15), SLOT(IQuilletMgr, MQlListResource, 16),
      SLOT(IQuilletMgr, MQlMapDriveLetter, 17), SLOT(IQuilletMgr, MQlQueryNameSpace, 18),
      SLOT(IQuilletMgr, MQlQueryByDrive, 19), SLOT(IQuilletMgr, MQlReleaseStorageUnit, 20),
      SLOT(IQuilletMgr, MQlRemoveStorageUnits, 21), SLOT(IQuilletMgr, MQlReserveStorageUnit, 22),
      SLOT(IQuilletMgr, MQlUnmapDriveLetter, 23), SLOT(IQuilletMgr, MQlWriteGuidOnDisk, 24),
      SLOT(IDiskServicesMgr, MDSSetClusterName, 3), SLOT(IDiskServicesMgr, MDSGetClusterName, 4),
      SLOT(IDiskServicesMgr, MDSGetDiskCount, 5), SLOT(IDiskServicesMgr, MDSGetPartitionCount, 6),
      SLOT(IDiskServicesMgr, MDSStartService, 7), SLOT(IDiskServicesMgr, MDSStopService, 8),
      SLOT(IDiskServicesMgr, MDSGetDiskStatus, 9), SLOT(IDiskServicesMgr, MDSGetServiceStatus, 10),
      SLOT(IDiskServicesMgr, MDSGetPartitionStatus, 11), SLOT(IDiskServicesMgr, MDSWaitForChangeNotification, 12),
      SLOT(IDiskServicesMgr, MDSCompleteChangeNotification, 13), SLOT(IDiskServicesMgr, MDSEnableClientNode, 14),
      SLOT(IDiskServicesMgr, MDSDisableClientNode, 15), SLOT(IDiskServicesMgr, MDSGetEnabledClientCount, 16),
      SLOT(IDiskServicesMgr, MDSListEnabledClientNodes, 17), SLOT(IDiskServicesMgr, MDCGetSubnetInformation, 18),
      SLOT(IDiskServicesMgr, MDCSetSubnetInformation, 19),
      SLOT(IDiskServicesMgr, MDCGetScannedSubnetInformation, 20),
      SLOT(IDiskServicesMgr, MDCAssignDriveLetter, 21), SLOT(IDiskServicesMgr, MDCGetConfiguration, 22),
      SLOT(IDiskServicesMgr, MDCMountService, 23), SLOT(IDiskServicesMgr, MDCSetServiceFlags, 24),
      SLOT(IDiskServicesMgr, MDCGetServiceInfo, 25), SLOT(IDiskServicesMgr, MDCDismountService, 26),
      SLOT(IDiskServicesMgr, MDCGetServiceCount, 27), SLOT(IDiskServicesMgr, MDCGetServiceList, 28),
      SLOT(IDiskServicesMgr, MDCOnline, 29), SLOT(IDiskServicesMgr, MDCOffline, 30),
      SLOT(IDiskServicesMgr, MDCGetDiskInformation, 31), SLOT(IDiskServicesMgr, MDCGetVolumeList, 32),
      SLOT(IDiskServicesMgr, MDCCheckOnlineStatus, 33), SLOT(IDiskServicesMgr, MDCAddDisk, 34),
      SLOT(IDiskServicesMgr, MDCRemoveDisk, 35), SLOT(IDiskServicesMgr, MDCEditDisk, 36),
  };
  // EXPECT keeps going after a mismatch, so the extent of a shift shows: a method inserted before
  // MQlDeleteDisk moves it from 7 to 8, and the 18 rows from there to MQlWriteGuidOnDisk all fail.
  for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.method;
}

#undef SLOT

TEST(VyrmgrcInterfaceTest, IdentitiesAreDistinctAndKnownByText) {
  // The texts are compared exactly, braces, hyphens and upper case included, so they pin the text
  // form as well as the value.
  const std::vector<std::pair<GUID, std::u16string>> ids = {
      {CLSID_Durivivozu, u"{3D9C7ECB-CEE7-48F9-A4AC-45C5F8DEAFF7}"},
      {IID_IDurivivozu, u"{96E0A31C-0BCA-482A-8BCB-808AC58C87BD}"},
      {IID_IDurivivozu2, u"{569E2B5F-82B0-4011-B14A-E969D3B6B4AC}"},
      {IID_IQuilletMgr, u"{526C096B-C644-4626-90E8-59D06265081D}"},
      {IID_IDiskServicesMgr, u"{08A4538D-6C39-4437-A787-5AD349C391F7}"},
      {LIBID_VYRMGRCLib, u"{FEC4D617-C13A-44FB-A2E0-1E72200A0D88}"},
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(zhk::GuidToString(ids[i].first), ids[i].second);
    // Starting at i + 1 skips comparing an identity with itself and takes each pair once: 15
    // comparisons for the six.
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i].first, ids[j].first);
  }
}

}  // namespace
