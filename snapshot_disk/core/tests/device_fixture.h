// Test fixture of the driver's device extensions: a kernel in this process, a control device whose
// extension the layers find through QlControl(), image-backed local disks, and helpers that make
// pool devices, virtual disks and partitions the way the pool operations would. Tests of a layer
// below the front end run on a stand-in driver object that the fixture loads; the front end's
// tests replace it with the driver itself (StartDriver).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/disk.h"
#include "kernel/kernel.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_qlcb.h"

namespace devtest {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the driver under test after the kernel started; answers its driver object (nullptr fails
  // the test). The default is a stand-in whose entry makes the control device and initialises the
  // lock manager, as the driver's entry does, and whose unload frees the pools made by MakePool.
  virtual PDRIVER_OBJECT StartDriver();
  // Frees what the tests of a layer gave the pool control blocks, after everything else of the
  // test ended and before the kernel shuts down (and looks for memory left over).
  virtual void ReleasePcbs() {}

  // Starts local disks on zero-filled image files of the given sizes (bytes) in a temporary
  // directory; answers their paths. The first gets NT disk number 0.
  std::vector<std::string> StartDisks(const std::vector<ULONGLONG>& sizes);
  // Writes an MBR into an image (before its disk starts): partitions as {first sector, sectors,
  // type, active}.
  struct Part {
    ULONG first;
    ULONG sectors;
    UCHAR type;
    bool active;
  };
  static void WriteMbr(const std::string& path, const std::vector<Part>& parts);

  QlControlExtension* Ctl() { return QlControl(); }
  // A pool device in the pool list: online or not, with or without a pool control block.
  QlPoolExtension* MakePool(const char* name, bool online, QLCB* pcb);
  // A virtual disk (or snapshot) device "\Device\Harddisk<n>\Partition0" of `pool`, of `bytes`,
  // online.
  QLUCB* MakeDisk(QlPoolExtension* pool, ULONG number, const char* name, ULONGLONG bytes,
                  ULONG snapshot = 0, ULONG family = 0);
  // A partition device of `disk` (appended to its chain).
  QlPartitionExtension* MakePartition(QLUCB* disk, ULONG number, ULONGLONG start, ULONGLONG length);
  // A storage unit on local disk `disk_number` as a pool layer sees it: a reserved unit whose lower
  // device is the disk (no filter device is attached). The fixture keeps it until the end of the
  // test; StartDisks must have run.
  QlUnitFilterExtension* LocalUnit(ULONG disk_number);
  // A zeroed pool control block that the fixture keeps until the end of the test.
  QLCB* NewPcb();

  PDRIVER_OBJECT driver_ = nullptr;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<QLCB>> pcbs_;
  std::vector<std::unique_ptr<QlUnitFilterExtension>> local_units_;
};

}  // namespace devtest
