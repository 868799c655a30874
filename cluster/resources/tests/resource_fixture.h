// The resource DLLs' test node: qlapi's test node (an in-process kernel with local disk 0, partitions
// 1 to 3, signature 0x51A0, and disk 1, partition 1, signature 0x51A1, reached through the kernel
// host's device channel), a cluster service of this process on a new cluster "ZCLUS" of the node
// "NODEA" (the DLL's type, a type "Plain" without DLL, and a group "Disks"), and KELO_API's double.
// The DLL linked into the test (its Startup) is called as the resource monitor calls it: Startup, then
// Open with the resource's cluster-registry key and a handle of the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/api/clusapi.h"
#include "cluster/resmon/resapi.h"
#include "cluster/service/cluster_service.h"
#include "qlapi/tests/qlapi_env.h"
#include "resources/tests/kelo_api_double.h"

namespace resources_test {

// The node's cluster lease as Terminate asks the kernel host's lease watchdog for it, played by the
// test: held (1), lapsed (0) or unanswered (-1: a query waits until the lease is set otherwise or the
// play ends). While it lives, Terminate's bounds (and Close's) are the short ones given.
class PlayedLease {
 public:
  PlayedLease(DWORD terminate_bound_ms, DWORD silence_ms, int lease = 1);
  ~PlayedLease();
  PlayedLease(const PlayedLease&) = delete;
  PlayedLease& operator=(const PlayedLease&) = delete;
  void Set(int lease);

 private:
  DWORD bound_, silence_;
  DWORD (*query_)(BOOL*);
};

class ResourceDllTest : public qlapi_test::QlapiTest {
 protected:
  explicit ResourceDllTest(std::u16string type, std::u16string dll) : type_(std::move(type)), dll_(std::move(dll)) {}
  void SetUp() override;
  void TearDown() override;

  // A resource of the DLL's type in group "Disks".
  void CreateResource(const std::u16string& name);
  // Opens the resource as the monitor does; the handle answered is the one its callbacks carry.
  RESID Open(const std::u16string& name);
  // Closes as the monitor does; waits (generously) for the DLL to free the record unless told not to.
  void Close(RESID id, bool wait_freed = true);
  RESOURCE_HANDLE HandleOf(const std::u16string& name);

  // A string value of a cluster-registry key.
  static void SetSz(HKEY key, const std::u16string& name, const std::u16string& value);
  // Cluster registry values of a resource's Parameters key.
  void SetParam(const std::u16string& resource, const std::u16string& name, const std::u16string& value);
  void SetParam(const std::u16string& resource, const std::u16string& name, DWORD value);
  bool GetParam(const std::u16string& resource, const std::u16string& name, std::u16string* value);

  // Lines logged through LogEvent for a handle (formatted), and whether one contains `text`.
  static std::vector<std::u16string> LogLines(RESOURCE_HANDLE handle);
  static bool Logged(RESOURCE_HANDLE handle, const std::u16string& text);
  // The states reported through SetResourceStatus for a handle, in order.
  static std::vector<LONG> Reported(RESOURCE_HANDLE handle);
  // Waits (generously) until `done` holds.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
  // Records the DLL has freed since SetUp.
  static int RecordsFreed();
  // Online, waiting for the worker's report; the state reported.
  LONG OnlineAndWait(RESID id, RESOURCE_HANDLE handle);

  // Terminate, then Offline, of the online resource `id` against a driver holding its call `held` (a
  // Hold's prefix): while the node's kernel host holds the lease each waits for the driver; once the
  // lease lapsed, or the host's watchdog answered nothing for longer than the silence bound, it returns
  // after its bound with the matching warning ("Terminate: " or "Offline: ", then `lapsed` or `silent`,
  // then " Terminate returns." or " Offline fails."), the call still in the driver, and Offline
  // answers ERROR_TIMEOUT. The call then returns, and the resource is out of service either way.
  // `online` brings it online; `offline` reads its state; `idle`: none of its bounded calls runs;
  // `in_service`: the driver still serves or holds it.
  struct HungStop {
    std::function<void()> online;
    RESID id;
    RESOURCE_HANDLE handle;
    std::string held;
    std::u16string lapsed, silent;
    std::function<bool()> offline, idle, in_service;
  };
  void CheckStopAgainstAHungDriver(const HungStop& t);

  // A property list holding one string property.
  static std::vector<uint8_t> StringProperty(const std::u16string& name, const std::u16string& value);

  std::u16string type_, dll_;
  std::unique_ptr<zhk::cluster::ClusterService> service_;
  HCLUSTER cluster_ = nullptr;
  CLRES_FUNCTION_TABLE* table_ = nullptr;
  std::map<std::u16string, std::unique_ptr<int>> handles_;
  std::map<RESID, std::pair<HRESOURCE, HKEY>> open_;
};

}  // namespace resources_test
