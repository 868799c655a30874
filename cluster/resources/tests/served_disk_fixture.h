// The served-disk DLL's test node: qlapi's test node (an in-process kernel with local disk 0, partitions
// 1 to 3, signature 0x51A0, and disk 1, partition 1, signature 0x51A1, reached through the kernel
// host's device channel) with the drive letters F: (disk 0 partition 1), H: (disk 0 partition 2) and
// G: (disk 1), a cluster service of this process on a new cluster "ZCLUS" of the node "NODEA" (the
// type "ZHK Served Disk", a type "Plain" without DLL, and a quorum resource whose disk is disk 1 when
// the test asks), and KELO_API's double. The DLL's entry points are called as the resource monitor
// calls them: Startup, then Open with the resource's cluster-registry key and a handle of the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resources/served_disk/served_disk.h"
#include "resources/tests/kelo_api_double.h"
#include "cluster/service/cluster_service.h"
#include "qlapi/tests/qlapi_env.h"

namespace kelosres_test {

class ServedDiskTest : public qlapi_test::QlapiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A served-disk resource in group "Disks" with its "DiskID" (none when null).
  void CreateServed(const std::u16string& name, const char16_t* disk_id);
  // Opens the resource as the monitor does; the handle answered is the one its callbacks carry.
  RESID Open(const std::u16string& name);
  void Close(RESID id);
  RESOURCE_HANDLE HandleOf(const std::u16string& name);

  // Cluster registry values: of a resource's Parameters key, and the type's "ClientList".
  void SetParam(const std::u16string& resource, const std::u16string& name, const std::u16string& value);
  bool GetParam(const std::u16string& resource, const std::u16string& name, std::u16string* value);
  void SetClientList(const char16_t* value);  // null deletes it
  // Makes "Quorum Disk" the quorum resource, of the disk with that signature.
  void SetQuorum(DWORD signature);

  // Lines logged through LogEvent for a handle (formatted), and whether one contains `text`.
  static std::vector<std::u16string> LogLines(RESOURCE_HANDLE handle);
  static bool Logged(RESOURCE_HANDLE handle, const std::u16string& text);
  // The states reported through SetResourceStatus for a handle, in order.
  static std::vector<LONG> Reported(RESOURCE_HANDLE handle);
  // Waits (generously) until `done` holds.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
  // Online, waiting for the worker's report; the state reported.
  LONG OnlineAndWait(RESID id, RESOURCE_HANDLE handle);

  // A property list holding one string property.
  static std::vector<uint8_t> StringProperty(const std::u16string& name, const std::u16string& value);

  std::string cluster_root_;
  std::unique_ptr<zhk::cluster::ClusterService> service_;
  HCLUSTER cluster_ = nullptr;
  CLRES_FUNCTION_TABLE* table_ = nullptr;
  std::map<std::u16string, std::unique_ptr<int>> handles_;
  std::map<RESID, std::pair<HRESOURCE, HKEY>> open_;
};

}  // namespace kelosres_test
