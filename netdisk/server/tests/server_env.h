// The server driver's tests: a kernel per test with three local disks on image files (disk 0 with
// partitions 1 and 2, disks 1 and 2 with partition 1 each), a registry store in the test's
// directory (this node is "NODEA"), a system folder there ("\SystemRoot", with the node's hosts
// file), a double for the network side, and Kelo_Server loaded.
// Management commands go to the control device as kernel-mode device controls.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kernel/tests/disk_test_util.h"
#include "registry/store.h"
#include "server/kelo_server.h"

namespace keloserver_test {

using zhk::kernel::disktest::Result;

constexpr ULONG kDisks = 3;
constexpr ULONG kSignature[kDisks] = {0x5E0A0001, 0x5E0B0002, 0x5E0C0003};
constexpr ULONG kPartitions[kDisks] = {2, 1, 1};

// Stands for the network side: counts its calls; publishing answers `add_status`.
struct NetDouble {
  std::atomic<int> starts{0}, stops{0}, adds{0}, removes{0};
  std::atomic<NTSTATUS> add_status{STATUS_SUCCESS};
};
NetDouble& Net();

// A management record: the header for `command`, then `size` - 20 zero bytes.
std::vector<UCHAR> Record(ULONG command, ULONG size);
template <typename T>
T* As(std::vector<UCHAR>& record) {
  return reinterpret_cast<T*>(record.data());
}

class ServerTest : public zhk::kernel::disktest::DiskTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whether the network side is the double (else the driver's own, over whatever session layer
  // the test binds).
  virtual bool UseNetDouble() const { return true; }
  // Loads the driver (again, after RestartKernel).
  void LoadServer();
  // Shuts the kernel down as a node's stop does and starts it again over the same registry and
  // images (the first `disks` of them), without loading the driver.
  void RestartKernel(ULONG disks = kDisks);

 public:
  // Sends `record` (its whole size as input) with `out_length` bytes of output room to the control
  // device; the record is resized to hold the reply.
  static Result Api(std::vector<UCHAR>& record, ULONG out_length);
  // Commands 6 and 7: the header status (or the request's failure).
  static ULONG Start(ULONG disk, const std::u16string& name, ULONG flags = 0);
  static ULONG Stop(ULONG disk, const std::u16string& name, ULONG flags = 0);
  static ULONG HeaderStatus(const std::vector<UCHAR>& record);

  // What the driver keeps of a disk, read under its lock; state 0 when it has no block.
  struct BlockView {
    ULONG state = 0;
    ULONG gate = 0;
    ULONG flags = 0;
    std::u16string name;
    PDEVICE_OBJECT device = nullptr;
  };
  static BlockView Block(ULONG disk);
  // Runs `f` on the disk's block under the driver's lock (the block must exist).
  template <typename F>
  static void WithBlock(ULONG disk, F f) {
    keloserver::LockBSRV();
    keloserver::BSCB* b = keloserver::LookUpDisk(disk);
    if (b) f(b);
    keloserver::UnlockBSRV();
    ASSERT_NE(b, nullptr);
  }
  // True when some filter is attached to one of the disk's devices.
  static bool Attached(ULONG disk);
  static PDEVICE_OBJECT Top(ULONG disk, ULONG partition);

 protected:
  // Value names under the driver's registry subkey, in the store's order.
  std::vector<std::u16string> Values(const std::u16string& subkey);
  static std::u16string SignatureText(ULONG signature);
  void SetValue(const std::u16string& subkey, const std::u16string& name, const void* data, size_t size);
  // Replaces the node's hosts file ("\SystemRoot\system32\drivers\etc\hosts").
  void WriteHosts(const std::string& text);

  zhk::kernel::KernelOptions kernel_options_;
  std::unique_ptr<zhk::registry::Store> store_;
  std::vector<std::string> images_;
};

}  // namespace keloserver_test
