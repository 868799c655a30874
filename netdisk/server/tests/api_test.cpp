// The management channel: the dispatcher's checks, the commands, and the change notification.
#include "server/tests/server_env.h"

namespace keloserver_test {
namespace {

using namespace zhk::kernel::disktest;
using ServerApi = ServerTest;

// Builds a request of in_length bytes. The two length tests keep the field writes inside the
// record when a caller asks for a shorter one: Room ends at byte 32, Flags at byte 36.
std::vector<UCHAR> DiskStatus(ULONG room, ULONG flags, ULONG in_length = sizeof(KELO_DISK_STATUS)) {
  std::vector<UCHAR> r = Record(KELO_CMD_GET_DISK_STATUS, in_length);
  if (in_length >= 32) As<KELO_DISK_STATUS>(r)->Room = room;
  if (in_length >= 36) As<KELO_DISK_STATUS>(r)->Flags = flags;
  return r;
}

// Separates two kinds of refusal. Either the request itself fails and returns no bytes, or it
// succeeds and the reason stands in the reply's header status.
TEST_F(ServerApi, TheDispatcherRefusesMalformedRequests) {
  struct Case {
    const char* what;
    std::vector<UCHAR> record;
    ULONG out_length;
    NTSTATUS irp_status;
    ULONG header_status;  // when the request itself succeeds
    ULONG reply_length;
  };
  std::vector<UCHAR> magic = Record(KELO_CMD_GET_DISK_COUNT, 28);
  As<KELO_API_HEADER>(magic)->Magic = 0x4F4C454C;
  std::vector<UCHAR> version = Record(KELO_CMD_GET_DISK_COUNT, 28);
  As<KELO_API_HEADER>(version)->MajorVersion = 2;
  // KELO_DISK_STATUS already holds one entry, so two more make room for three, one for each disk
  // of the fixture. One byte less must fail for n = 3.
  const ULONG full = sizeof(KELO_DISK_STATUS) + 2 * sizeof(KELO_DISK_ENTRY);
  std::vector<UCHAR> partitions = Record(KELO_CMD_GET_PARTITION_STATUS, 32);
  // The largest count a ULONG holds: the dispatcher has to refuse it for its size and not let the
  // computed length wrap to a small one.
  As<KELO_PARTITION_STATUS>(partitions)->Room = 0xFFFFFFFF;
  std::vector<UCHAR> clients = Record(KELO_CMD_LIST_ENABLED_CLIENTS, 28);
  // Chosen to wrap in 32 bits. Names take 32 bytes each, and 0x80000001 * 32 is 0x1000000020,
  // whose low half is 32; with the 28 bytes before the names that gives 60, exactly the output
  // length passed below. Only a check that does not overflow refuses it.
  As<KELO_CLIENT_LIST>(clients)->Room = 0x80000001;
  std::vector<Case> cases = {
      {"19 bytes", Record(KELO_CMD_GET_DISK_COUNT, 19), 28, STATUS_INFO_LENGTH_MISMATCH, 0, 0},
      {"wrong magic", magic, 28, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
      {"version 2", version, 28, STATUS_REVISION_MISMATCH, 0, 0},
      {"command 17", Record(17, 28), 28, STATUS_INVALID_PARAMETER, 0, 0},
      {"command 0", Record(0, 28), 28, STATUS_INVALID_PARAMETER, 0, 0},
      {"short input", Record(KELO_CMD_START_SERVICE, 91), 92, STATUS_INFO_LENGTH_MISMATCH, 0, 0},
      {"short output", Record(KELO_CMD_GET_CLUSTER_NAME, 84), 83, STATUS_BUFFER_TOO_SMALL, 0, 0},
      {"disk status, n = 0, 199 bytes", DiskStatus(0, 0), 199, STATUS_BUFFER_TOO_SMALL, 0, 0},
      {"disk status, n = 0, 200 bytes: fewer than the disks", DiskStatus(0, 0), 200, STATUS_SUCCESS,
       ULONG(STATUS_BUFFER_TOO_SMALL), 20},
      {"disk status, n = 3, room for 2", DiskStatus(3, 0), full - 1, STATUS_BUFFER_TOO_SMALL, 0, 0},
      {"disk status, n = 3", DiskStatus(3, 0), full, STATUS_SUCCESS, 0, full},
      {"disk status, n = 0xFFFFFFFF", DiskStatus(0xFFFFFFFF, 0), full, STATUS_BUFFER_TOO_SMALL, 0, 0},
      {"disk status, flags 3", DiskStatus(3, 3), full, STATUS_SUCCESS, ULONG(STATUS_INVALID_PARAMETER), 20},
      {"partition status, n = 0xFFFFFFFF", partitions, 48, STATUS_BUFFER_TOO_SMALL, 0, 0},
      {"client list, n = 0x80000001", clients, 60, STATUS_BUFFER_TOO_SMALL, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Api(c.record, c.out_length);
    EXPECT_EQ(r.status, c.irp_status);
    if (!NT_SUCCESS(r.status)) {
      // A failed request must report no bytes, so a caller cannot take its old buffer contents for
      // a reply.
      EXPECT_EQ(r.information, 0u);
      continue;
    }
    EXPECT_EQ(HeaderStatus(c.record), c.header_status);
    // Where the header carries an error, the expected length is 20, the size of the header alone;
    // the body is not returned.
    EXPECT_EQ(r.information, c.reply_length);
  }
}

TEST_F(ServerApi, DiskPartitionAndServiceStatus) {
  ASSERT_EQ(Start(1, u"", KELO_SERVICE_STANDBY), 0u);
  ASSERT_EQ(Start(2, u"served"), 0u);
  // No disk has this signature, so the service can only show up as a configured entry after the
  // disks.
  const keloserver::ServiceConfig idle{0x12345678, 0};
  SetValue(u"Services", u"idle", &idle, sizeof idle);

  std::vector<UCHAR> r = DiskStatus(8, 0);
  // Room for 8 entries is the one inside the structure plus 7 behind it.
  ASSERT_EQ(Api(r, sizeof(KELO_DISK_STATUS) + 7 * sizeof(KELO_DISK_ENTRY)).status, STATUS_SUCCESS);
  ASSERT_EQ(HeaderStatus(r), 0u);
  auto* s = As<KELO_DISK_STATUS>(r);
  EXPECT_EQ(s->ChangeId, 1u) << "one service started";
  // Three disks and the configured service "idle". "served" gets no entry of its own because it
  // already appears on disk 2.
  ASSERT_EQ(s->EntryCount, 4u);
  const KELO_DISK_ENTRY* e = s->Entries;
  EXPECT_EQ(e[0].Flags, KELO_DISK_EXISTS | KELO_DISK_SIGNATURE_KNOWN);
  EXPECT_EQ(e[0].Signature, kSignature[0]);
  EXPECT_EQ(e[1].Flags, KELO_DISK_EXISTS | KELO_DISK_SIGNATURE_KNOWN | KELO_DISK_HAS_BLOCK);
  EXPECT_EQ(e[1].State, KELO_STATE_STANDBY);
  EXPECT_EQ(e[2].Flags, KELO_DISK_EXISTS | KELO_DISK_SIGNATURE_KNOWN | KELO_DISK_HAS_BLOCK | KELO_DISK_ACTIVE);
  EXPECT_EQ(e[2].State, KELO_STATE_SERVING);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(e[2].ServiceName)), u"served");
  EXPECT_EQ(e[3].Flags, KELO_DISK_CONFIGURED);
  EXPECT_EQ(e[3].Signature, 0x12345678u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(e[3].ServiceName)), u"idle");

  // More configured services than room: the disks fit, the rest asks for more.
  r = DiskStatus(3, 0);
  // Room 3 takes the three disks but not "idle". The request still succeeds, and only the header
  // status tells the caller to come back with a larger buffer.
  ASSERT_EQ(Api(r, sizeof(KELO_DISK_STATUS) + 2 * sizeof(KELO_DISK_ENTRY)).status, STATUS_SUCCESS);
  EXPECT_EQ(HeaderStatus(r), ULONG(STATUS_BUFFER_TOO_SMALL));

  // Partitions of disk 2: the whole disk and partition 1, both attached.
  r = Record(KELO_CMD_GET_PARTITION_STATUS, 32);
  As<KELO_PARTITION_STATUS>(r)->DiskNumber = 2;
  As<KELO_PARTITION_STATUS>(r)->Room = 2;
  // Unlike the disk status, the length here is 32 bytes plus all the entries, with none counted in
  // the fixed part.
  ASSERT_EQ(Api(r, 32 + 2 * sizeof(KELO_PART_ENTRY)).status, STATUS_SUCCESS);
  ASSERT_EQ(HeaderStatus(r), 0u);
  auto* p = As<KELO_PARTITION_STATUS>(r);
  EXPECT_EQ(p->EntryCount, 2u);
  EXPECT_EQ(p->Entries[0].Flags, KELO_PART_ATTACHED);
  EXPECT_EQ(p->Entries[1].PartitionNumber, 1u);
  EXPECT_EQ(p->Entries[1].Flags, KELO_PART_ATTACHED);

  // Partition counts; a disk that does not exist.
  r = Record(KELO_CMD_GET_PARTITION_COUNT, 28);
  ASSERT_EQ(Api(r, 28).status, STATUS_SUCCESS);
  EXPECT_EQ(As<KELO_PARTITION_COUNT>(r)->PartitionCount, 3u);
  // The reply is sent again as the next request with only the disk number changed, so the header
  // must come back fit for reuse.
  As<KELO_PARTITION_COUNT>(r)->DiskNumber = 7;
  ASSERT_EQ(Api(r, 28).status, STATUS_SUCCESS);
  EXPECT_EQ(HeaderStatus(r), KELO_NO_SUCH_DISK);
  r = Record(KELO_CMD_GET_DISK_COUNT, 28);
  ASSERT_EQ(Api(r, 28).status, STATUS_SUCCESS);
  EXPECT_EQ(As<KELO_DISK_COUNT>(r)->DiskCount, kDisks);
  // "served" and "idle"; the standby on disk 1 has no service name and is not counted.
  EXPECT_EQ(As<KELO_DISK_COUNT>(r)->ConfiguredCount, 2u);

  // Service status: a running one, a configured one, and none.
  for (auto [name, flags, status] : {std::tuple{u"served", 0u, 0u}, std::tuple{u"idle", 0u, 0u},
                                     std::tuple{u"idle", KELO_LOOKUP_CLUSTER, KELO_NO_SUCH_SERVICE},
                                     std::tuple{u"none", 0u, KELO_NO_SUCH_SERVICE}}) {
    r = Record(KELO_CMD_GET_SERVICE_STATUS, 96);
    // Copies the characters without a terminator, two bytes each; the end of the name comes from
    // what the record already holds behind it.
    std::memcpy(As<KELO_SERVICE_STATUS>(r)->ServiceName, name, std::char_traits<char16_t>::length(name) * 2);
    As<KELO_SERVICE_STATUS>(r)->Flags = flags;
    ASSERT_EQ(Api(r, 256).status, STATUS_SUCCESS);
    EXPECT_EQ(HeaderStatus(r), status);
  }
}

TEST_F(ServerApi, ClusterNameAndClients) {
  auto cluster = [](const std::u16string& name, ULONG command) {
    std::vector<UCHAR> r = Record(command, 84);
    std::memcpy(As<KELO_CLUSTER_NAME>(r)->ClusterName, name.data(), name.size() * 2);
    EXPECT_EQ(Api(r, 84).status, STATUS_SUCCESS);
    return r;
  };
  EXPECT_EQ(HeaderStatus(cluster(u"", KELO_CMD_GET_CLUSTER_NAME)), KELO_NO_CLUSTER_NAME);
  EXPECT_EQ(HeaderStatus(cluster(u"nodea", KELO_CMD_SET_CLUSTER_NAME)), KELO_BAD_CLUSTER_NAME);
  // The 30 characters are accepted but only the first 24 are kept, as the read below shows: the
  // name comes back ending in "THIRTY-C".
  EXPECT_EQ(HeaderStatus(cluster(u"CLUSTER-NAME-OF-THIRTY-CHARS-X", KELO_CMD_SET_CLUSTER_NAME)), 0u);
  std::vector<UCHAR> got = cluster(u"", KELO_CMD_GET_CLUSTER_NAME);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(As<KELO_CLUSTER_NAME>(got)->ClusterName)),
            u"CLUSTER-NAME-OF-THIRTY-C");
  ASSERT_EQ(Start(2, u"shared", KELO_SERVICE_CLUSTER), 0u);
  // The cluster name is fixed while a cluster service exists, hence the stop two lines on.
  EXPECT_EQ(HeaderStatus(cluster(u"OTHER", KELO_CMD_SET_CLUSTER_NAME)), KELO_CLUSTER_SERVICE_EXISTS);
  EXPECT_EQ(Values(u"ClusterServices"), std::vector<std::u16string>{u"shared"});
  EXPECT_EQ(Stop(2, u"shared", KELO_SERVICE_CLUSTER), 0u);

  // No node may connect while no client is registered; then only the registered ones, in any case,
  // also where only the cache can be asked; with "*" every node.
  auto admitted = [](const char* node) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bool raised = keloserver::CheckClientConnection(node) == STATUS_SUCCESS;
    KeLowerIrql(old);
    bool passive = keloserver::CheckClientConnection(node) == STATUS_SUCCESS;
    EXPECT_EQ(raised, passive) << node;
    return passive;
  };
  EXPECT_FALSE(admitted("ANYNODE"));
  auto client = [](const std::u16string& name, ULONG command) {
    std::vector<UCHAR> r = Record(command, 52);
    std::memcpy(As<KELO_CLIENT_NODE>(r)->NodeName, name.data(), name.size() * 2);
    EXPECT_EQ(Api(r, 52).status, STATUS_SUCCESS);
    return HeaderStatus(r);
  };
  EXPECT_EQ(client(u"NodeB", KELO_CMD_ENABLE_CLIENT_NODE), 0u);
  // Sixteen characters fill the name field completely and leave no terminator, the edge case for
  // both comparing and listing.
  EXPECT_EQ(client(u"SIXTEEN-CHAR-NOD", KELO_CMD_ENABLE_CLIENT_NODE), 0u);
  EXPECT_TRUE(admitted("nodeb"));
  EXPECT_TRUE(admitted("sixteen-char-nod"));
  // A registered name must match as a whole, not as a prefix.
  EXPECT_FALSE(admitted("NODEBB"));
  EXPECT_FALSE(admitted("ANYNODE"));
  std::vector<UCHAR> r = Record(KELO_CMD_GET_CLIENT_COUNT, 24);
  ASSERT_EQ(Api(r, 24).status, STATUS_SUCCESS);
  EXPECT_EQ(As<KELO_CLIENT_COUNT>(r)->Count, 2u);
  r = Record(KELO_CMD_LIST_ENABLED_CLIENTS, 28);
  // Two clients are registered, so room for one (28 + 32 = 60 bytes) is a valid request that ends
  // in a header error.
  As<KELO_CLIENT_LIST>(r)->Room = 1;
  ASSERT_EQ(Api(r, 60).status, STATUS_SUCCESS);
  EXPECT_EQ(HeaderStatus(r), ULONG(STATUS_BUFFER_TOO_SMALL));
  As<KELO_CLIENT_LIST>(r)->Room = 2;
  ASSERT_EQ(Api(r, 60 + 32).status, STATUS_SUCCESS);
  ASSERT_EQ(HeaderStatus(r), 0u);
  auto* list = As<KELO_CLIENT_LIST>(r);
  EXPECT_EQ(list->EntryCount, 2u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(list->Names[0])), u"NodeB");
  // Read with an explicit length, since this name has no terminator and the string would run on
  // past the entry.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(list->Names[1]), 16), u"SIXTEEN-CHAR-NOD");
  EXPECT_EQ(client(u"NODEB", KELO_CMD_DISABLE_CLIENT_NODE), 0u);
  EXPECT_EQ(client(u"SIXTEEN-CHAR-NOD", KELO_CMD_DISABLE_CLIENT_NODE), 0u);
  // The name is already gone, so disabling it again has to report an error.
  EXPECT_NE(client(u"SIXTEEN-CHAR-NOD", KELO_CMD_DISABLE_CLIENT_NODE), 0u);
  EXPECT_FALSE(admitted("ANYNODE"));
  EXPECT_EQ(client(u"*", KELO_CMD_ENABLE_CLIENT_NODE), 0u);
  EXPECT_TRUE(admitted("ANYNODE"));
  EXPECT_TRUE(keloserver::CheckClientAddress("ANYNODE", 0x0100007F) == STATUS_SUCCESS);
  EXPECT_EQ(client(u"*", KELO_CMD_DISABLE_CLIENT_NODE), 0u);
  EXPECT_FALSE(admitted("ANYNODE"));
  // A value that names no client (the wrong length) admits nobody.
  const ULONG wrong[2] = {0, 0};
  SetValue(u"Clients", u"ODDONE", wrong, sizeof wrong);
  SetValue(u"Clients", u"*", wrong, sizeof wrong);
  EXPECT_FALSE(admitted("ANYNODE"));
  EXPECT_FALSE(admitted("ODDONE"));
}

// Sends a wait for `id` and answers the request's state; the caller waits or cancels.
struct Wait {
  // The pending request points at this event, at iosb and at the record's bytes, so a Wait must
  // not be moved or go out of scope before its request has completed.
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  std::vector<UCHAR> record;
  // Usable only while the request is pending: the I/O manager frees a request built this way once
  // it completes.
  PIRP irp = nullptr;
  NTSTATUS returned = STATUS_SUCCESS;
  explicit Wait(ULONG id) : record(Record(KELO_CMD_WAIT_FOR_CHANGE, 24)) {
    As<KELO_WAIT_FOR_CHANGE>(record)->ChangeId = id;
    // A notification event stays signalled after a successful wait, so Done may be called
    // repeatedly.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_KELO_API, keloserver::g.ControlDevice, record.data(), 24,
                                        record.data(), 24, FALSE, &event, &iosb);
    returned = IoCallDriver(keloserver::g.ControlDevice, irp);
  }
  bool Done() {
    // A zero timeout makes this a poll: it reports the state at once and never blocks the test.
    LARGE_INTEGER zero{};
    return returned != STATUS_PENDING ||
           KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
  }
};

TEST_F(ServerApi, WaitsEndAtTheNextChangeOrWhenCancelled) {
  // The current id is 0. Any other id ends the wait at once, even a higher one like 5, so the test
  // is for a difference and not for a newer id.
  Wait stale(5);
  EXPECT_EQ(stale.returned, STATUS_SUCCESS);
  EXPECT_EQ(stale.iosb.Information, 24u);

  // Id 0 is current, so this request has to stay pending until the update command moves the id to
  // 1.
  Wait current(0);
  ASSERT_EQ(current.returned, STATUS_PENDING);
  EXPECT_FALSE(current.Done());
  std::vector<UCHAR> update = Record(KELO_CMD_UPDATE_CHANGE_ID, 20);
  ASSERT_EQ(Api(update, 20).status, STATUS_SUCCESS);
  ASSERT_TRUE(current.Done());
  EXPECT_EQ(current.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(current.iosb.Information, 24u);
  EXPECT_EQ(HeaderStatus(current.record), 0u);

  // A service start moves the id too; a standby start does not.
  Wait next(1);
  ASSERT_EQ(next.returned, STATUS_PENDING);
  ASSERT_EQ(Start(1, u"", KELO_SERVICE_STANDBY), 0u);
  EXPECT_FALSE(next.Done());
  ASSERT_EQ(Start(1, u"moved"), 0u);
  EXPECT_TRUE(next.Done());

  Wait cancelled(2);
  ASSERT_EQ(cancelled.returned, STATUS_PENDING);
  // Counts the waits still pending. The cancelled one must be taken off as well, or the count
  // would stay at 1.
  EXPECT_EQ(keloserver::g.WaitCount, 1u);
  // Allowed only because the assertion above showed the request pending; a completed one would
  // already be freed.
  IoCancelIrp(cancelled.irp);
  ASSERT_TRUE(cancelled.Done());
  EXPECT_EQ(cancelled.iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(keloserver::g.WaitCount, 0u);
}

}  // namespace
}  // namespace keloserver_test
