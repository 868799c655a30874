// The tests' node for KELO_API: qlapi's test node (an in-process kernel with local disks 0, with
// partitions 1 to 3, and 1, with partition 1, reached through the kernel host's device channel
// exactly as from another process) plus a scripted driver that creates both network-disk control
// devices, "\Device\KELO_Server" ("\\.\KELO_Server") and "\Device\KELO" ("\\.\KELO"). It records
// every management request and answers it from the test's script; a script can also leave a
// request pending, to be completed or cancelled later.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "kelo_api/keloapi.h"
#include "qlapi/tests/qlapi_env.h"

namespace kelo_test {

struct Request {
  bool server = false;  // reached "\\.\KELO_Server" (else "\\.\KELO")
  ULONG input_length = 0;
  ULONG output_length = 0;
  std::vector<UCHAR> bytes;  // the input as it arrived

  ULONG Command() const { return bytes.size() >= 20 ? Word(12) : 0; }
  ULONG Word(size_t offset) const {
    ULONG v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
};

// A script answers one request in the system buffer (room for max(input, output) bytes) and returns
// the reply length, or kPend to leave the request pending.
constexpr ULONG kPend = 0xFFFFFFFF;
using Script = std::function<ULONG(const Request& request, UCHAR* buffer)>;

// Writes a reply header into `buffer`: magic, version 3, the request's command and `status`.
void Reply(UCHAR* buffer, ULONG status);

class KeloApiTest : public qlapi_test::QlapiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // None: every request answers status 0 with its whole output length.
  static void SetScript(Script script);
  static std::vector<Request> Received();
  static void ClearReceived();
  // Opens of either control device, and pending requests cancelled, since the test began.
  static ULONG Opens();
  static ULONG Cancelled();
  static size_t PendingCount();
  // Completes the oldest pending request with reply status `status` and its whole output length;
  // false when none is pending.
  static bool CompletePending(ULONG status);
  // Removes or restores the user-mode names of both control devices (the devices stay).
  static void RemoveLinks();
  static void RestoreLinks();
  // True once `done` holds, polling for up to five seconds.
  static bool Eventually(const std::function<bool()>& done);
};

}  // namespace kelo_test
