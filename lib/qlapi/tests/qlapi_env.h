// The tests' node: an in-process kernel with two local disks on image files (disk 0 with partitions
// 1 to 3, disk 1 with partition 1), the scripted driver, and the kernel host's device channel on
// <root>/run/kernel.sock, so that qlapi reaches them exactly as from another process. A registry
// store in the root holds the event log.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qlapi/qlapi.h"
#include "qlapi/tests/scripted_driver.h"
#include "registry/store.h"

namespace qlapi_test {

// A driver model for the scripts: pools with virtual disks and snapshots that answer the queries,
// lists and drive-letter operations as QlDriver does. `fail` forces a status for an operation.
struct FakeDisk {
  std::string name;
  ULONG unit = 0;     // NT disk number of its disk device (a local disk of the node here)
  char letter = 0;    // its drive letter, 0 when none
  bool snapshot = false;
};
struct FakePool {
  std::string name;
  std::vector<FakeDisk> disks;
  std::vector<ULONG> units;
  ULONG segment_size = 64;
};
class FakeDriver {
 public:
  void Answer(QlMgmtRequest* request, PIRP irp);
  // Installs this model as the scripted driver's script.
  void Install();

  std::mutex mu;
  std::vector<FakePool> pools;
  std::map<ULONG, ULONG> fail;  // operation -> status
};

class QlapiTest : public ::testing::Test {
 public:
  static std::u16string PartitionPath(ULONG disk, ULONG partition);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Operations that reached the driver, in order.
  static std::vector<ULONG> ReceivedOps();
  // A DOS device's current target, "" when it has none.
  static std::u16string Target(const std::u16string& name);
  static bool Define(const std::u16string& name, const std::u16string& target);
  static bool Mounted(ULONG disk, ULONG partition);
  static void SetMounted(ULONG disk, ULONG partition, bool mounted);

  std::string root_;
  std::unique_ptr<zhk::registry::Store> store_;
};

}  // namespace qlapi_test
