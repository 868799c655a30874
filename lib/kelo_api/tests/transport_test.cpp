// The transport under every export: who may call, a driver that is not there or answers badly, and
// the overlapped device control (a reply that comes later, a request cancelled by closing its handle).
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "kelo_api/tests/kelo_env.h"
#include "kelo_api/tests/pending_call.h"

namespace kelo_test {
namespace {

// Every export once, with good arguments.
std::vector<std::pair<const char*, std::function<ULONG()>>> EveryExport() {
  // The lambdas run after this function has returned, so their output buffers have to be static.
  // Exports share them and overwrite each other's results; only the returned status is of use to a
  // caller of this table.
  static ULONG a, b;
  static _DISK_INFO disks[2];
  static _PART_INFO parts[2];
  static _CLIENT_INFO clients[2];
  static _CLIENT_DISK_INFO network[2];
  static WCHAR name[25];
  return {
      {"KeloStartService", [] { return KeloStartService(0, 1, u"D", 0, 0); }},
      {"KeloStopService", [] { return KeloStopService(1, nullptr, 0); }},
      {"KeloGetPartitionCount", [] { return KeloGetPartitionCount(1, &a); }},
      {"KeloGetPartitionStatus", [] { return KeloGetPartitionStatus(1, parts, 2, &a); }},
      {"KeloGetDiskCount", [] { return KeloGetDiskCount(&a, &b); }},
      {"KeloGetDiskStatus", [] { return KeloGetDiskStatus(disks, 2, &a, &b, 0); }},
      {"KeloGetServiceStatus", [] { return KeloGetServiceStatus(u"D", disks, &a, 0); }},
      {"KeloSetClusterName", [] { return KeloSetClusterName(u"C"); }},
      {"KeloGetClusterName", [] { return KeloGetClusterName(name); }},
      {"KeloWaitForChangeNotification", [] { return KeloWaitForChangeNotification(1); }},
      {"KeloCompleteChangeNotification", [] { return KeloCompleteChangeNotification(); }},
      {"KeloEnableClientNode", [] { return KeloEnableClientNode(u"N"); }},
      {"KeloDisableClientNode", [] { return KeloDisableClientNode(u"N"); }},
      {"KeloGetEnabledClientCount", [] { return KeloGetEnabledClientCount(&a); }},
      {"KeloListEnabledClientNodes", [] { return KeloListEnabledClientNodes(clients, 2, &a); }},
      {"GetStatus", [] { return GetStatus(); }},
      {"KeloClientMountService", [] { return KeloClientMountService(u"S", u"D", nullptr, 0, &a); }},
      {"KeloClientDismountService", [] { return KeloClientDismountService(u"S", u"D", 0); }},
      {"KeloClientSetServiceFlags", [] { return KeloClientSetServiceFlags(u"S", u"D", 0); }},
      {"KeloClientGetServiceInfo", [] { return KeloClientGetServiceInfo(u"S", u"D", network); }},
      {"KeloClientGetServiceConfig", [] { return KeloClientGetServiceConfig(u"S", u"D", &a, &b); }},
      {"KeloClientGetServiceCount", [] { return KeloClientGetServiceCount(&a); }},
      {"KeloClientGetServiceList", [] { return KeloClientGetServiceList(network, 2, &a); }},
  };
}

TEST_F(KeloApiTest, ACallerWhoIsNotRootIsRefusedByEveryExportBeforeTheDeviceIsOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  const auto exports = EveryExport();
  // Dropping root happens in a child process, so the test program itself keeps its identity for
  // the checks after the wait and for later tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The groups are changed before the user: once seteuid has succeeded, the child no longer has
  // the privilege to change them. The child leaves through _exit, which skips the exit handlers
  // and stdio buffers inherited from the test program.
  if (pid == 0) {
    // Exit code: 0 when every export refused, else 1 + the index of the first that did not.
    if (setgroups(0, nullptr) != 0 || setegid(65534) != 0 || seteuid(65534) != 0) _exit(100);
    if (IsAdministrator() != 0) _exit(101);
    for (size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].second() != KELO_NOT_ADMINISTRATOR) _exit(int(1 + i));
    }
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  int code = WEXITSTATUS(st);
  // The exit code is the only thing the child reports. Code 3, for example, is index 2 and names
  // KeloGetPartitionCount; 100 and 101 lie above the 23 table entries and so print "setup".
  EXPECT_EQ(code, 0) << (code >= 1 && size_t(code) <= exports.size() ? exports[code - 1].first : "setup");
  EXPECT_EQ(Opens(), 0u);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(IsAdministrator(), 1u);
}

TEST_F(KeloApiTest, DriverFaultsAnswerTheirStatus) {
  if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
  ULONG count = 0;
  // No driver: neither device name exists.
  RemoveLinks();
  EXPECT_EQ(KeloGetDiskCount(&count, &count), KELO_NO_DRIVER);
  EXPECT_EQ(KeloClientGetServiceCount(&count), KELO_NO_DRIVER);
  EXPECT_EQ(GetStatus(), KELO_NO_DRIVER);
  EXPECT_EQ(Opens(), 0u);
  // The fault rows need a device that opens again; without it each of them would answer
  // KELO_NO_DRIVER.
  RestoreLinks();

  struct Fault {
    const char* what;
    std::function<void(UCHAR*)> reply;  // spoils a good reply
    ULONG length;                        // reply length; 0: the whole output
    ULONG expected;
  };
  // The offsets are those of the header: magic at 0, version at 4, status at 16. In the last row
  // the bytes 0x0D at 16 and 0xC0 at 19 read as the little-endian status 0xC000000D. Its length of
  // 20 is exactly one header, so the length check passes and the driver's status is what comes
  // back, while 19 fails with 24.
  const Fault faults[] = {
      {"reply shorter than the header", [](UCHAR*) {}, 19, 24},
      {"no reply at all", [](UCHAR*) {}, 0xFFFFFFFE, 24},
      {"magic not KELO", [](UCHAR* b) { b[0] = 'k'; }, 0, 1002},
      {"version 2", [](UCHAR* b) { b[4] = 2; }, 0, 22},
      {"version 3 with a failure status", [](UCHAR* b) { b[16] = 0x0D; b[19] = 0xC0; }, 20, 0xC000000D},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    SetScript([&f](const Request& q, UCHAR* b) {
      Reply(b, 0);
      // A plausible count of 7 follows the header in the reply. If an export stored it before
      // checking the reply, the caller's 0xEEEE would change, and the comparisons below would
      // catch that.
      std::memcpy(b + 20, "\x07\0\0\0", 4);
      f.reply(b);
      // A length of 0 already means the whole output, so the empty reply needs a marker of its
      // own.
      if (f.length == 0xFFFFFFFE) return 0u;
      return f.length ? f.length : q.output_length;
    });
    count = 0xEEEE;
    EXPECT_EQ(KeloGetEnabledClientCount(&count), f.expected);
    EXPECT_EQ(count, 0xEEEEu);
    EXPECT_EQ(KeloClientGetServiceCount(&count), f.expected);
    EXPECT_EQ(count, 0xEEEEu);
  }
  // The pieces the exports are made of, on their own.
  KELO_API_HEADER h;
  InitHeader(&h, 105);
  const KELO_API_HEADER want{0x4F4C454B, 3, 0, 105, 0xC0000001};
  EXPECT_EQ(std::memcmp(&h, &want, sizeof h), 0);
  // A transport error wins over whatever the record holds. With no transport error the status
  // preset by InitHeader comes through, so a request buffer that was never answered does not pass
  // for success.
  EXPECT_EQ(ValidateMessage(31, &h, 20), 31u);
  EXPECT_EQ(ValidateMessage(0, &h, 20), 0xC0000001u);
}

TEST_F(KeloApiTest, AReplyThatComesLaterIsWaitedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
  SetScript([](const Request& q, UCHAR*) { return q.Command() == KELO_CMD_WAIT_FOR_CHANGE ? kPend : 0u; });
  auto waiter = std::async(std::launch::async, [] { return KeloWaitForChangeNotification(5); });
  // The request must have reached the driver before the timed wait below means anything; otherwise
  // the timeout could just as well come from a thread that has not started yet.
  ASSERT_TRUE(Eventually([] { return PendingCount() == 1; }));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(CompletePending(0));
  EXPECT_EQ(waiter.get(), 0u);

  // A reply status set later comes back as the call's status.
  auto second = std::async(std::launch::async, [] { return KeloWaitForChangeNotification(5); });
  ASSERT_TRUE(Eventually([] { return PendingCount() == 1; }));
  ASSERT_TRUE(CompletePending(0xE0010013));
  EXPECT_EQ(second.get(), 0xE0010013u);
  // Both waits ended by completion, so closing their handles afterwards had nothing left to
  // cancel.
  EXPECT_EQ(Cancelled(), 0u);
}

TEST_F(KeloApiTest, ClosingAHandleCancelsItsPendingRequest) {
  // The request goes to the device without passing through an export, so the administrator check
  // plays no part and this test has no root condition.
  SetScript([](const Request&, UCHAR*) { return kPend; });
  PendingCall call = StartPendingCall();
  EXPECT_TRUE(call.sent_pending);
  EXPECT_TRUE(call.incomplete);
  EXPECT_TRUE(call.event_unsignalled);
  ASSERT_TRUE(Eventually([] { return PendingCount() == 1; }));
  EXPECT_EQ(Cancelled(), 0u);
  ClosePendingCall(&call);
  // The driver side may notice the closed handle a little later, so the cancellation is polled for
  // rather than read once.
  EXPECT_TRUE(Eventually([] { return Cancelled() == 1; }));
  EXPECT_EQ(PendingCount(), 0u);
}

}  // namespace
}  // namespace kelo_test
