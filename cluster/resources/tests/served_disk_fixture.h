// The served-disk DLL's test node: the resource DLLs' test node (resource_fixture.h) for "ZHK Served
// Disk" with the drive letters F: (disk 0 partition 1), H: (disk 0 partition 2) and G: (disk 1), and a
// quorum resource whose disk is disk 1 when the test asks.
#pragma once

#include "resources/served_disk/served_disk.h"
#include "resources/tests/resource_fixture.h"

namespace kelosres_test {

class ServedDiskTest : public resources_test::ResourceDllTest {
 protected:
  ServedDiskTest() : ResourceDllTest(u"ZHK Served Disk", u"KeloSRes.dll") {}
  void SetUp() override;

  // A served-disk resource in group "Disks" with its "DiskID" (none when null).
  void CreateServed(const std::u16string& name, const char16_t* disk_id);
  // The type's "ClientList" (null deletes it).
  void SetClientList(const char16_t* value);
  // Makes "Quorum Disk" the quorum resource, of the disk with that signature.
  void SetQuorum(DWORD signature);
};

}  // namespace kelosres_test
