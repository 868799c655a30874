// The client disk driver's tests: a kernel per test with a registry store in the test's directory
// (this node is "NODEB"), the session layer's double, and Kelo loaded. A responder thread stands for
// the server: it answers the double's requests from one in-memory image (access granted, volume
// information, reads and writes), and holds reads and writes while the test asks it to. Management
// commands go to the control device as kernel-mode device controls.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kelo.h"
#include "client/tests/sm_client_double.h"
#include "kernel/tests/disk_test_util.h"
#include "ldnet.h"
#include "registry/store.h"

namespace kelo_test {

using zhk::kernel::disktest::Result;

constexpr ULONGLONG kNetDiskBytes = 8ull << 20;
constexpr ULONG kDriverKey = 0;

std::vector<UCHAR> Record(ULONG command, ULONG size);
template <typename T>
T* As(std::vector<UCHAR>& record) {
  return reinterpret_cast<T*>(record.data());
}

// The server behind the double.
struct Responder {
  std::mutex mutex;
  // Held from a look at the pending requests until the answer to one is given: an answer completes
  // its request, which frees the message another look would read.
  std::mutex turn;
  std::string image = std::string(kNetDiskBytes, '\0');
  std::atomic<bool> hold{false};    // reads and writes wait
  std::atomic<ULONG> access{LDNET_ACCESS_GRANTED};  // the answer to an access request
  std::atomic<bool> stop{false};
  std::atomic<ULONG> largest{0};  // the longest read or write seen
  // What volume information answers: the disk's size and its sector size.
  std::atomic<ULONGLONG> disk_bytes{kNetDiskBytes};
  std::atomic<ULONG> sector_bytes{512};
  std::thread thread;
  void Start();
  void Stop();
  // Answers the oldest held read or write; false when none waits.
  bool AnswerOne();
  size_t Held();
};

class KeloTest : public zhk::kernel::disktest::DiskTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void LoadKelo();
  // Shuts the kernel down as a node's stop does and starts it again over the same registry.
  void RestartKernel();

 public:
  static Result Api(std::vector<UCHAR>& record, ULONG out_length);
  static ULONG HeaderStatus(const std::vector<UCHAR>& record);
  // Commands 101 to 104: the header status (or the request's failure).
  static ULONG Mount(const std::u16string& server, const std::u16string& service, ULONG flags = 0,
                     ULONG* disk = nullptr);
  static ULONG Dismount(const std::u16string& server, const std::u16string& service, ULONG flags = 0);
  static ULONG SetFlags(const std::u16string& server, const std::u16string& service, ULONG flags);
  static ULONG Info(const std::u16string& server, const std::u16string& service, KELO_SERVICE_INFO* info);
  // The device of "\Device\HarddiskN\PartitionM" or a "\DosDevices\" link (not referenced), or nullptr.
  static PDEVICE_OBJECT Device(const std::u16string& path);
  static PDEVICE_OBJECT Partition(ULONG disk, ULONG partition);
  // The registry under the driver's key.
  std::u16string RegistryText(const std::u16string& value);
  void SetRecordedFlags(const std::u16string& volume, ULONG flags);
  ld_test::ClientDouble& sm() { return ld_test::ClientDouble::Get(); }

  std::unique_ptr<zhk::registry::Store> store_;
  Responder server_;
};

}  // namespace kelo_test
