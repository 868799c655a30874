// The management service's network-disk operations on a node (netdisk_node_fixture.h): the
// pass-throughs answer what the access libraries answer when this process calls them directly, a table
// of bad input leaves the node as it was, a change wait ends on a change, on a completion from
// another connection and when the service stops, and a caller who leaves while waiting ends no other
// caller's wait.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "base/guid.h"
#include "ql_status.h"
#include "qlapi/qlapi.h"
#include "tests/e2e/netdisk_node_fixture.h"

// Checks the management service by making one RPC call at a time through CallService and comparing
// the answer with the same library call made directly in this process, or with a fixed status. The
// fixture's helpers start a served disk, snapshot the node's state, read the current change id and
// run a wait in the background. The wait tests turn on that change id: it is read first, handed to
// the wait, and only then is the event caused that should end it. A caller that has to die in the
// middle of a wait needs a process of its own, so this program can also start itself again as a
// waiter.
extern char** environ;

namespace zhk::e2e {
namespace {

// This program started again with VYRMGRS_TEST_WAITER set to a change id: waits for a change through
// the service before main and exits 0 when the wait returned.
[[maybe_unused]] const int kServiceWaiter = [] {
  // In an ordinary run the variable is unset, the initializer yields 0 and main goes on to the
  // tests. When it is set, the process ends inside this initializer and runs no test.
  const char* id = std::getenv("VYRMGRS_TEST_WAITER");
  if (!id) return 0;
  // The library calls use an unsigned change id and the RPC calls a signed one, so the id travels
  // as unsigned decimal text and is cast only here.
  const LONG change_id = LONG(std::strtoul(id, nullptr, 10));
  // _Exit skips static destructors and exit handlers, which suits a process that stops before
  // main, when other globals may not be constructed yet. A non-zero status from the call becomes
  // exit code 1.
  std::_Exit(CallService([&](handle_t b) { return ::RpcKeloWaitForChangeNotification(b, change_id); }) == 0 ? 0 : 1);
}();

// Returns the child's process id, or 0 if it could not be started. The caller owns the child and
// has to reap it with waitpid.
pid_t SpawnServiceWaiter(ULONG change_id) {
  const std::string value = std::to_string(change_id);
  // The child gets a copy of this process's environment, so the variable is set just for the spawn
  // and removed right after. Left in place, it would turn every later copy of this program into a
  // waiter too.
  setenv("VYRMGRS_TEST_WAITER", value.c_str(), 1);
  // The argument list holds the program name alone, so no test options reach the child; the
  // environment variable is all that selects its role.
  char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv("VYRMGRS_TEST_WAITER");
  return rc == 0 ? pid : 0;
}

// The one status that each call in the not_offered table below has to answer.
constexpr ULONG kNotOffered = 0x2000000A;
// Win32's ERROR_INVALID_PARAMETER, expected below for null pointers, negative counts and rooms
// that cannot be used. A name that is present but malformed gets a KELO_BAD_ status instead.
constexpr ULONG kInvalid = 87;
// A to Y is 25 characters, 26 with the terminator, while the cluster name buffers in these tests
// hold 25. The longest name that fits is therefore 24 characters.
const WCHAR* const k25 = u"ABCDEFGHIJKLMNOPQRSTUVWXY";  // one over a service or cluster name's field
const WCHAR* const k17 = u"ABCDEFGHIJKLMNOPQ";          // one over a client name's field

// Each block makes a call through the service, repeats it against the library and compares the
// two. The RPC side returns signed LONG values and the library unsigned ULONG values, hence the
// casts in the comparisons. The state is built up along the way: disk 1 is served near the start
// and stopped only at the end, so the blocks between depend on it.
TEST_F(NetdiskServiceNode, PassThroughsAnswerWhatTheLibrariesAnswer) {
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloSetClusterName(b, u"clu-one"); }), 0u);
  WCHAR name[25] = {};
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetClusterName(b, name); }), 0u);
  // The name went in as "clu-one" and comes back in capitals, so callers cannot expect their own
  // spelling to be kept.
  EXPECT_EQ(std::u16string(name), u"CLU-ONE");

  ASSERT_EQ(Serve(1, u"disk1"), 0u);
  // Starting at -1 makes an output the service never filled show up, as it would compare as
  // 0xFFFFFFFF against the library's count.
  LONG disks = -1, configured = -1;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetDiskCount(b, &disks, &configured); }), 0u);
  ULONG direct_disks = 0, direct_configured = 0;
  ASSERT_EQ(KeloGetDiskCount(&direct_disks, &direct_configured), 0u);
  EXPECT_EQ(ULONG(disks), direct_disks);
  EXPECT_EQ(ULONG(configured), direct_configured);

  _DISK_INFO via[4], direct[4];
  // The memcmp below covers all four records, including those past the returned count and any
  // padding. Both arrays therefore have to start from the same bytes, or unused space could make
  // equal answers differ.
  std::memset(via, 0, sizeof via);
  std::memset(direct, 0, sizeof direct);
  LONG count = 0, id = 0;
  ULONG direct_count = 0, direct_id = 0;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetDiskStatus(b, via, 4, &count, &id, 0); }), 0u);
  ASSERT_EQ(KeloGetDiskStatus(direct, 4, &direct_count, &direct_id, 0), 0u);
  EXPECT_EQ(ULONG(count), direct_count);
  // The ids can match only if nothing changes on the node between the two calls, so no step that
  // alters serving may be put between them.
  EXPECT_EQ(ULONG(id), direct_id);
  EXPECT_EQ(std::memcmp(via, direct, sizeof via), 0);
  // Fatal, because the next lines read via[1], which is a filled record only when at least two
  // disks were listed.
  ASSERT_GE(count, 2);
  EXPECT_EQ(std::u16string(via[1].ServiceName), u"DISK1");
  EXPECT_NE(via[1].Flags & 0x4, 0u) << "disk 1 is served";

  _DISK_INFO one{}, one_direct{};
  LONG one_id = 0;
  ULONG one_direct_id = 0;
  // The disk was served as "disk1", is listed as "DISK1" and is asked for here as "Disk1": the
  // lookup ignores case.
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetServiceStatus(b, u"Disk1", &one, &one_id, 0); }), 0u);
  ASSERT_EQ(KeloGetServiceStatus(u"Disk1", &one_direct, &one_direct_id, 0), 0u);
  EXPECT_EQ(std::memcmp(&one, &one_direct, sizeof one), 0);

  LONG parts = -1;
  ULONG direct_parts = 0;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetPartitionCount(b, 1, &parts); }), 0u);
  ASSERT_EQ(KeloGetPartitionCount(1, &direct_parts), 0u);
  EXPECT_EQ(ULONG(parts), direct_parts);
  _PART_INFO part_via[4] = {}, part_direct[4] = {};
  LONG part_count = 0;
  ULONG part_direct_count = 0;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetPartitionStatus(b, 1, part_via, 4, &part_count); }), 0u);
  ASSERT_EQ(KeloGetPartitionStatus(1, part_direct, 4, &part_direct_count), 0u);
  EXPECT_EQ(ULONG(part_count), part_direct_count);
  EXPECT_EQ(std::memcmp(part_via, part_direct, sizeof part_via), 0);

  // Registered in small letters, listed in capitals and removed by the capital form, which shows
  // that both spellings name one client.
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloEnableClientNode(b, u"nodeb"); }), 0u);
  LONG clients = 0;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetEnabledClientCount(b, &clients); }), 0u);
  EXPECT_EQ(clients, 1);
  _CLIENT_INFO listed[2] = {};
  LONG listed_count = 0;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloListEnabledClientNodes(b, listed, 2, &listed_count); }), 0u);
  ASSERT_EQ(listed_count, 1);
  EXPECT_EQ(std::u16string(listed[0].NodeName), u"NODEB");
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloDisableClientNode(b, u"NODEB"); }), 0u);
  EXPECT_EQ(ReadNetdiskState().clients, std::vector<std::u16string>{});

  // Subnets: stored, read back, and the scan of this node's adapters as the library proposes it.
  KELOSUBNETINFORMATION subnet = {16, 0x0107C90A, 0x00FFFFFF, 0xFF07C90A};
  // The first field is dwSize, 16 for a record of four 32-bit values. The bad-input test below
  // shows a record with another size being refused.
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloSetSubnetInformation(b, &subnet, 1); }), 0u);
  KELOSUBNETINFORMATION table[4] = {};
  LONG entries = 0;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetSubnetInformation(b, table, 4, &entries); }), 0u);
  ASSERT_EQ(entries, 1);
  EXPECT_EQ(std::memcmp(&table[0], &subnet, sizeof subnet), 0);
  LONG counted = -1;  // no table: the count alone
  // A null table with length 0 is a valid question here. RpcKeloGetDiskStatus differs: it answers
  // the same pair with kInvalid.
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetSubnetInformation(b, nullptr, 0, &counted); }), 0u);
  EXPECT_EQ(counted, 1);
  KELOSUBNETINFORMATION scanned[8] = {}, scanned_direct[8] = {};
  LONG scanned_count = 0;
  DWORD scanned_direct_count = 0;
  // The scan's status is kept rather than required to be 0, because the result depends on the
  // adapters of the node. What counts is that the service and the library agree, on a failure as
  // well.
  ULONG scan_status =
      CallService([&](handle_t b) { return ::RpcKeloGetScannedSubnetInformation(b, scanned, 8, &scanned_count); });
  EXPECT_EQ(scan_status, KELOGetScannedSubnetInformation(scanned_direct, 8, &scanned_direct_count));
  EXPECT_EQ(DWORD(scanned_count), scanned_direct_count);

  // The client driver is not on this node: its commands answer as the library does without it.
  ULONG disk_number = 0;
  LONG via_disk_number = 0;
  // Only the statuses are compared; with no client driver there is no disk number to check.
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcKeloClientMountService(b, u"SRV", u"D", nullptr, 0, &via_disk_number); }),
            KeloClientMountService(u"SRV", u"D", nullptr, 0, &disk_number));
  LONG service_count = -1;
  ULONG direct_service_count = 0;
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcKeloClientGetServiceCount(b, &service_count); }),
            KeloClientGetServiceCount(&direct_service_count));
  // Pins down which status it is. Without this line the comparison above would also pass if both
  // sides failed in some other, equal way.
  EXPECT_EQ(KeloClientGetServiceCount(&direct_service_count), ULONG(KELO_NO_DRIVER));

  // Configuration: KELO_Support (2) and the snapshot-disk driver (4) are installed, the client driver not.
  LONG configuration = -1;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcKeloGetConfiguration(b, &configuration); }), 0u);
  // The installed parts add up as bits: 2 + 4 = 6. The missing client driver adds nothing.
  EXPECT_EQ(configuration, 6);

  // What this system does not offer.
  LONG n1 = 0, n2 = 0, n3 = 0, n4 = 0;
  // Filled beforehand so that the check after the loop can tell whether the refused call wrote
  // into the caller's buffer.
  WCHAR mappings[257] = u"kept";
  WCHAR volumes[8] = u"kept";
  // The text in front of each call is its operation number, printed when the call answers
  // something else. The table of bad input below numbers its cases in the same way.
  const std::vector<std::pair<const char*, std::function<LONG(handle_t)>>> not_offered = {
      {"49", [](handle_t b) { return ::RpcKeloClientOnline(b, u"S", u"D"); }},
      {"50", [](handle_t b) { return ::RpcKeloClientOffline(b, u"S", u"D"); }},
      {"51", [&](handle_t b) { return ::RpcKeloClientGetDiskInformation(b, u"S", u"D", &n1, &n2, &n3, mappings, &n4); }},
      {"52", [&](handle_t b) { return ::RpcKeloClientGetVolumeList(b, volumes, 8); }},
      {"53", [](handle_t b) { return ::RpcKeloClientCheckOnlineStatus(b, u"S", u"D"); }},
      {"54", [](handle_t b) { return ::RpcKeloClientAddDisk(b, u"S", u"D", nullptr); }},
      {"55", [](handle_t b) { return ::RpcKeloClientRemoveDisk(b, u"S", u"D"); }},
      {"56", [](handle_t b) { return ::RpcKeloClientEditDisk(b, u"S", u"D", u"S2", u"D2", nullptr); }},
      {"61", [](handle_t b) { return ::RpcKeloAssignDriveLetter(b, 1, u'G', 0); }},
  };
  for (const auto& [op, call] : not_offered) EXPECT_EQ(CallService(call), kNotOffered) << "op " << op;
  EXPECT_EQ(std::u16string(mappings), u"kept");

  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloStopService(b, 0, u"DISK1", 0); }), 0u);
  // Asked of the library rather than the service, so the stop is seen to have reached the server
  // itself and not just the service's own view.
  EXPECT_EQ(KeloGetServiceStatus(u"DISK1", &one_direct, &one_direct_id, 0), ULONG(KELO_NO_SUCH_SERVICE));
}

// The node first gets a cluster name, a served disk, a registered client and a subnet, so that a
// bad call which clears or replaces something has something to damage. A snapshot taken before the
// calls is compared with one taken after them all.
TEST_F(NetdiskServiceNode, BadInputIsAnsweredAndChangesNothing) {
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloSetClusterName(b, u"CLU"); }), 0u);
  ASSERT_EQ(Serve(1, u"DISK1"), 0u);
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloEnableClientNode(b, u"NODEB"); }), 0u);
  KELOSUBNETINFORMATION subnet = {16, 0x0107C90A, 0x00FFFFFF, 0xFF07C90A};
  ASSERT_EQ(KELOSetSubnetInformation(&subnet, 1), 0u);
  // Has to come after the last setup step, or the setup itself would count as a change in the
  // final comparison.
  const NetdiskState before = ReadNetdiskState();
  // Shows that the snapshot really sees the registered client, so the comparison at the end is not
  // one of two empty lists.
  ASSERT_EQ(before.clients, std::vector<std::u16string>{u"NODEB"});

  LONG n = 0, m = 0;
  _DISK_INFO disk;
  // Records whose names carry no terminator: the service reads none of them, it only fills them.
  _DISK_INFO unterminated[2];
  // Every 16-bit character becomes 0x4141, so no zero ends a name anywhere in the records.
  std::memset(unterminated, 'A', sizeof unterminated);
  _PART_INFO parts[2];
  _CLIENT_INFO clients[2];
  std::memset(clients, 'B', sizeof clients);
  _CLIENT_DISK_INFO connection;
  // The first record has the right size and the second says 12, so the call that passes both shows
  // that one bad record is enough to refuse the table.
  KELOSUBNETINFORMATION subnets[2] = {{16, 1, 2, 3}, {12, 4, 5, 6}};
  // One bad call: the operation number with what is wrong about it, the call itself, and the exact
  // status it must answer.
  struct Case {
    const char* what;
    std::function<LONG(handle_t)> call;
    ULONG expected;
  };
  // Several cases rest on the setup: "DISK1" is a name in use only because it is already served,
  // and the missing record is tried on a service that exists. The client operations expect name
  // errors although this node has no client driver, so a name has to be checked before the driver
  // is looked for. A new case must leave the node unchanged, as all of them share one snapshot.
  // Status 13 is Win32's ERROR_INVALID_DATA.
  const std::vector<Case> cases = {
      {"28 no name", [](handle_t b) { return ::RpcKeloSetClusterName(b, nullptr); }, kInvalid},
      {"28 25 characters", [](handle_t b) { return ::RpcKeloSetClusterName(b, k25); }, KELO_BAD_CLUSTER_NAME},
      {"28 empty", [](handle_t b) { return ::RpcKeloSetClusterName(b, u""); }, KELO_BAD_CLUSTER_NAME},
      {"29 no room", [](handle_t b) { return ::RpcKeloGetClusterName(b, nullptr); }, kInvalid},
      {"30 no disk count", [&](handle_t b) { return ::RpcKeloGetDiskCount(b, nullptr, &m); }, kInvalid},
      {"30 no configured count", [&](handle_t b) { return ::RpcKeloGetDiskCount(b, &n, nullptr); }, kInvalid},
      {"31 no count", [](handle_t b) { return ::RpcKeloGetPartitionCount(b, 1, nullptr); }, kInvalid},
      {"31 no such disk", [&](handle_t b) { return ::RpcKeloGetPartitionCount(b, 9, &n); }, KELO_NO_SUCH_DISK},
      {"32 no name", [](handle_t b) { return ::RpcKeloStartService(b, 0, 0, nullptr, nullptr, 0, 0); }, kInvalid},
      {"32 25 characters", [](handle_t b) { return ::RpcKeloStartService(b, 0, 0, k25, nullptr, 0, 0); }, KELO_BAD_SERVICE_NAME},
      {"32 negative count", [](handle_t b) { return ::RpcKeloStartService(b, 0, 0, u"X", nullptr, -1, 0); }, kInvalid},
      {"32 a letter on no disk", [](handle_t b) { return ::RpcKeloStartService(b, 'Q', 0, u"X", nullptr, 0, 0); }, KELO_LETTER_NOT_ON_DISK},
      {"32 a name in use", [](handle_t b) { return ::RpcKeloStartService(b, 0, 0, u"DISK1", nullptr, 0, 0); }, KELO_SERVICE_NAME_IN_USE},
      {"33 25 characters", [](handle_t b) { return ::RpcKeloStopService(b, 0, k25, 0); }, KELO_BAD_SERVICE_NAME},
      {"33 unknown name", [](handle_t b) { return ::RpcKeloStopService(b, 0, u"NOSUCH", 0); }, KELO_NO_SUCH_SERVICE},
      {"34 negative room", [&](handle_t b) { return ::RpcKeloGetDiskStatus(b, nullptr, -1, &n, &m, 0); }, kInvalid},
      {"34 no table", [&](handle_t b) { return ::RpcKeloGetDiskStatus(b, nullptr, 2, &n, &m, 0); }, kInvalid},
      {"34 room 0", [&](handle_t b) { return ::RpcKeloGetDiskStatus(b, nullptr, 0, &n, &m, 0); }, kInvalid},
      {"34 no count", [&](handle_t b) { return ::RpcKeloGetDiskStatus(b, unterminated, 2, nullptr, &m, 0); }, kInvalid},
      {"34 no change id", [&](handle_t b) { return ::RpcKeloGetDiskStatus(b, unterminated, 2, &n, nullptr, 0); }, kInvalid},
      {"35 no name", [&](handle_t b) { return ::RpcKeloGetServiceStatus(b, nullptr, &disk, &n, 0); }, kInvalid},
      {"35 25 characters", [&](handle_t b) { return ::RpcKeloGetServiceStatus(b, k25, &disk, &n, 0); }, KELO_BAD_SERVICE_NAME},
      {"35 unknown", [&](handle_t b) { return ::RpcKeloGetServiceStatus(b, u"NOSUCH", &disk, &n, 0); }, KELO_NO_SUCH_SERVICE},
      {"35 no record", [&](handle_t b) { return ::RpcKeloGetServiceStatus(b, u"DISK1", nullptr, &n, 0); }, kInvalid},
      {"36 negative room", [&](handle_t b) { return ::RpcKeloGetPartitionStatus(b, 1, nullptr, -1, &n); }, kInvalid},
      {"36 no table", [&](handle_t b) { return ::RpcKeloGetPartitionStatus(b, 1, nullptr, 2, &n); }, kInvalid},
      {"36 no count", [&](handle_t b) { return ::RpcKeloGetPartitionStatus(b, 1, parts, 2, nullptr); }, kInvalid},
      {"39 no name", [](handle_t b) { return ::RpcKeloEnableClientNode(b, nullptr); }, kInvalid},
      {"39 17 characters", [](handle_t b) { return ::RpcKeloEnableClientNode(b, k17); }, KELO_BAD_CLIENT_NAME},
      {"40 no name", [](handle_t b) { return ::RpcKeloDisableClientNode(b, nullptr); }, kInvalid},
      {"40 17 characters", [](handle_t b) { return ::RpcKeloDisableClientNode(b, k17); }, KELO_BAD_CLIENT_NAME},
      {"41 no count", [](handle_t b) { return ::RpcKeloGetEnabledClientCount(b, nullptr); }, kInvalid},
      {"42 negative room", [&](handle_t b) { return ::RpcKeloListEnabledClientNodes(b, nullptr, -1, &n); }, kInvalid},
      {"42 no table", [&](handle_t b) { return ::RpcKeloListEnabledClientNodes(b, nullptr, 2, &n); }, kInvalid},
      {"42 no count", [&](handle_t b) { return ::RpcKeloListEnabledClientNodes(b, clients, 2, nullptr); }, kInvalid},
      {"43 no server", [&](handle_t b) { return ::RpcKeloClientMountService(b, nullptr, u"D", nullptr, 0, &n); }, kInvalid},
      {"43 25-character server", [&](handle_t b) { return ::RpcKeloClientMountService(b, k25, u"D", nullptr, 0, &n); }, KELO_BAD_CLUSTER_NAME},
      {"43 25-character service", [&](handle_t b) { return ::RpcKeloClientMountService(b, u"S", k25, nullptr, 0, &n); }, KELO_BAD_SERVICE_NAME},
      {"43 no disk number", [](handle_t b) { return ::RpcKeloClientMountService(b, u"S", u"D", nullptr, 0, nullptr); }, kInvalid},
      {"44 no service", [](handle_t b) { return ::RpcKeloClientSetServiceFlags(b, u"S", nullptr, 0); }, kInvalid},
      {"44 25 characters", [](handle_t b) { return ::RpcKeloClientSetServiceFlags(b, u"S", k25, 0); }, KELO_BAD_SERVICE_NAME},
      {"45 no record", [](handle_t b) { return ::RpcKeloClientGetServiceInfo(b, u"S", u"D", nullptr); }, kInvalid},
      {"45 25 characters", [&](handle_t b) { return ::RpcKeloClientGetServiceInfo(b, k25, u"D", &connection); }, KELO_BAD_CLUSTER_NAME},
      {"46 no server", [](handle_t b) { return ::RpcKeloClientDismountService(b, nullptr, u"D", 0); }, kInvalid},
      {"46 25 characters", [](handle_t b) { return ::RpcKeloClientDismountService(b, u"S", k25, 0); }, KELO_BAD_SERVICE_NAME},
      {"47 no count", [](handle_t b) { return ::RpcKeloClientGetServiceCount(b, nullptr); }, kInvalid},
      {"48 negative room", [&](handle_t b) { return ::RpcKeloClientGetServiceList(b, nullptr, -1, &n); }, kInvalid},
      {"48 no table", [&](handle_t b) { return ::RpcKeloClientGetServiceList(b, nullptr, 2, &n); }, kInvalid},
      {"57 no configuration", [](handle_t b) { return ::RpcKeloGetConfiguration(b, nullptr); }, kInvalid},
      {"58 negative length", [&](handle_t b) { return ::RpcKeloGetSubnetInformation(b, nullptr, -1, &n); }, kInvalid},
      {"59 negative length", [](handle_t b) { return ::RpcKeloSetSubnetInformation(b, nullptr, -1); }, kInvalid},
      {"59 no table", [](handle_t b) { return ::RpcKeloSetSubnetInformation(b, nullptr, 2); }, kInvalid},
      {"59 a record with dwSize 12", [&](handle_t b) { return ::RpcKeloSetSubnetInformation(b, subnets, 2); }, 13},
      {"60 negative length", [&](handle_t b) { return ::RpcKeloGetScannedSubnetInformation(b, nullptr, -1, &n); }, kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallService(c.call), c.expected) << c.what;
    // Asked after each case, so a call that brings the service down is named at once instead of
    // making all the later cases fail.
    EXPECT_EQ(ServiceState(), DWORD(SERVICE_RUNNING)) << c.what;
  }
  // Still serving, and nothing changed.
  LONG member = -1;
  // The running state comes from the service manager; a real call with a good answer shows that
  // the service also still handles requests.
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrIsClusterMember(b, &member); }), 0u);
  EXPECT_EQ(member, 0);
  EXPECT_TRUE(ReadNetdiskState() == before);
}

// A virtual disk served as a network disk is not formatted from under its clients: the format answers
// that the disk is in use, before anything else is tried, and the disk stays served; also on a node
// whose disks and configured services are more than 1,024 (here 1,100 services configured for disks
// it does not hold), as the server lists them all or none.
TEST_F(NetdiskServiceNode, AServedVirtualDiskIsNotFormatted) {
  // Everything below is built from the bottom up, each step naming what an earlier one made: the
  // unit's id on disk 1, the reserved unit, the pool on it, a virtual disk in the pool, a drive
  // letter for that disk, and last the network disk.
  storageinfo unit = {1, CreateGuid(), 1, 1, 0, QL_CAPACITY_MB, 16};
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, unit.gsiUnitId, 1); }), 0u);
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &unit); }), 0u);
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, &unit, 1, 64, QL_POOL_CREATE); }), 0u);
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk1", 8); }), 0u);
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"G:", u"Disk1", 0); }), 0u);
  // The disk is chosen by its letter here, with the number left at 0. The other tests pass no
  // letter and choose by number.
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloStartService(b, 'G', 0, u"VD1", nullptr, 0, 0); }), 0u);
  // The same request is made three times: while the disk is served, while it is served among very
  // many configured services, and after serving has stopped.
  auto format = [] {
    return CallService([](handle_t b) { return ::RpcQlFormatPrimaryDisk(b, u"Pool1", u"Disk1", u"L", 1); });
  };
  EXPECT_EQ(format(), ULONG(QL_DISK_IN_USE));
  _DISK_INFO served{};
  ULONG change = 0;
  ASSERT_EQ(KeloGetServiceStatus(u"VD1", &served, &change, 0), 0u);
  // Checks that the refused format did not stop the serving as a side effect.
  EXPECT_NE(served.Flags & KELO_DISK_ACTIVE, 0u);
  registry::KeyId services;
  // The services are written straight into the node's registry, since starting them through the
  // service would need disks that do not exist.
  ASSERT_EQ(store_->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo_Server\\Services",
                              &services),
            ERROR_SUCCESS);
  for (int i = 0; i < 1100; ++i) {
    // The first value differs in each record, from 0x5A000000 for CONF0 to 0x5A00044B for
    // CONF1099, so no two entries claim the same disk.
    const ULONG record[2] = {0x5A000000u + ULONG(i), 0};
    ASSERT_EQ(store_->SetValue(services, u"CONF" + FromUtf8(std::to_string(i)), REG_BINARY, record, sizeof record),
              ERROR_SUCCESS);
  }
  ULONG disks = 0, configured = 0;
  ASSERT_EQ(KeloGetDiskCount(&disks, &configured), 0u);
  // Guards the next check: if the server did not count the added entries, the format would be
  // tried against a short list and would prove nothing about a long one.
  ASSERT_GT(disks + configured, 1024u);
  EXPECT_EQ(format(), ULONG(QL_DISK_IN_USE));
  // No longer served, the format goes on to the format library (which this node's module folder lacks).
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloStopService(b, 0, u"VD1", 0); }), 0u);
  EXPECT_EQ(format(), ULONG(ERROR_DLL_NOT_FOUND));
}

// All three parts follow one pattern: start a wait on the current change id, see that it stays
// pending, cause one event, and see the wait return. The id is read anew for each part because an
// earlier event may have moved it on.
TEST_F(NetdiskServiceNode, AWaitEndsOnAChangeACompletionAndAStop) {
  // A change: a disk starts being served.
  auto waiting = Wait(ChangeId());
  // The pause also gives the request time to reach the service, so that the event that follows
  // meets a wait already in progress.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a wait returned with no change";
  ASSERT_EQ(Serve(1, u"DISK1"), 0u);
  // Has to be fatal: get() on a future that is not ready would block the test with no time limit.
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0u);

  // A completion through another connection.
  waiting = Wait(ChangeId());
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloCompleteChangeNotification(b); }), 0u);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0u);

  // A stop of the service: the wait ends and the service reaches stopped promptly.
  waiting = Wait(ChangeId());
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, u"Vyrmgrs", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The limit is on the service reaching stopped, not on the wait alone, because a service that
  // waited for its open calls to finish would never get there.
  EXPECT_TRUE(WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 10s)) << "the stop hung on the wait";
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  // A stop gives the waiter the same 0 as a change does, so a caller cannot tell from the status
  // why its wait ended.
  EXPECT_EQ(waiting.get(), 0u);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// A caller that goes away while it waits: its wait is given up in the service alone. Another caller's
// wait goes on, no change is made for it, and the service still answers completions.
TEST_F(NetdiskServiceNode, ACallerWhoLeavesWhileWaitingEndsNoOtherWait) {
  // Both waits use this one id, so a wake-up caused by either caller could reach the other. It is
  // also the base for the two id checks further down.
  const ULONG id = ChangeId();
  auto staying = Wait(id);
  const pid_t leaving = SpawnServiceWaiter(id);
  // Besides catching a failed start, this keeps the kill below from running with 0, which would
  // signal the whole process group, this test included.
  ASSERT_NE(leaving, 0);
  // Both waits are in the service (the one that leaves has not ended by itself).
  EXPECT_EQ(staying.wait_for(1s), std::future_status::timeout) << "a wait returned with no change";
  int st = 0;
  // With WNOHANG, 0 means the child is still running. Its process id would mean that it has
  // already exited, either because its wait returned or because its call failed.
  ASSERT_EQ(waitpid(leaving, &st, WNOHANG), 0) << "the leaving caller's wait returned with no change";
  // SIGKILL cannot be caught, so the child has no chance to end its call or close its connection
  // in an orderly way.
  kill(leaving, SIGKILL);
  // Blocks until the child is really gone and reaps it, so the second that follows is measured
  // from after its death.
  ASSERT_EQ(waitpid(leaving, &st, 0), leaving);

  EXPECT_EQ(staying.wait_for(1s), std::future_status::timeout) << "the caller who left woke another's wait";
  // Giving up a wait must not count as a change, or other programs would look for one that never
  // happened.
  EXPECT_EQ(ChangeId(), id);
  ASSERT_EQ(CallService([](handle_t b) { return ::RpcKeloCompleteChangeNotification(b); }), 0u);
  ASSERT_EQ(staying.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(staying.get(), 0u);
  // Exactly one step: the completion raised the id by 1, and the caller who left added nothing.
  EXPECT_EQ(ChangeId(), id + 1);
}

}  // namespace
}  // namespace zhk::e2e
