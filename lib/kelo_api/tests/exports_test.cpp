// Every export against a scripted pair of drivers, as one table: the requests each call sends, byte
// for byte, and the records it builds from the replies, byte for byte; the refusals that answer
// before anything is sent; and the statuses of a driver that is missing, refuses or answers badly.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "kelo_api/tests/kelo_env.h"
#include "qlapi/driveletters.h"

namespace kelo_test {
namespace {

// ---- Expected records --------------------------------------------------------------------------

template <typename T>
T Record(ULONG command) {
  T t;
  // The whole object is cleared as raw memory, padding included, because these records are
  // compared byte for byte.
  std::memset(&t, 0, sizeof t);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  // Copied to offset 0 instead of assigned to a member, so that the template also works for a
  // command whose record is the bare KELO_API_HEADER.
  std::memcpy(&t, &h, sizeof h);
  return t;
}

// `n` can cut the record short, for a request that sends only its front part: the service status
// call sends the first 96 bytes of its record.
template <typename T>
std::vector<UCHAR> Bytes(const T& t, size_t n = sizeof(T)) {
  const auto* p = reinterpret_cast<const UCHAR*>(&t);
  return std::vector<UCHAR>(p, p + n);
}

// Writes the characters without a terminator and without a length check. The field must be zeroed
// beforehand and be at least as long as the text.
void Put(WCHAR* field, const std::u16string& text) { std::memcpy(field, text.data(), text.size() * 2); }

// A request of `fixed` + `entry` * room bytes: the header, then `words` from offset 20.
std::vector<UCHAR> ListRequest(ULONG command, size_t length, std::vector<ULONG> words) {
  // The length is passed as a finished sum so that each row shows its layout: 32 + 16 * 5 is a
  // fixed part of 32 bytes and five partition entries of 16.
  std::vector<UCHAR> r(length, 0);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  std::memcpy(r.data(), &h, sizeof h);
  // Word i lands at 20 + 4 * i. For the partition status, {0, 0, 5} puts the disk number at 20, a
  // zero at 24 and the room at 28.
  for (size_t i = 0; i < words.size(); ++i) std::memcpy(&r[20 + 4 * i], &words[i], 4);
  return r;
}

// Negative when read as a signed LONG, so the scripted drivers answer it with a bare header and no
// entries.
constexpr ULONG kTooSmall = 0xC0000023;
// The longest service or cluster name the exports accept. One more character makes it the refused
// k25.
const std::u16string k24 = u"SERVICE-NAME-OF-24-CHARS";  // exactly 24
// The longest node name, which fills its field to the last character.
const std::u16string k16 = u"NODE-NAME-16CHAR";          // exactly 16
// Fills the driver's 32-character field, so a copy that looked for a terminator would run into the
// next field. The callers' records keep its first 24 characters, "CLUSTER-NAME-FILLING-THE".
const std::u16string kLong32 = u"CLUSTER-NAME-FILLING-THE-FIELD!!";  // 32, no terminator in the field

// ---- The scripted drivers ------------------------------------------------------------------------

// The disk entry the scripted server reports for commands 8 and 11: a served disk whose names fill
// the driver's fields, and whose flags carry a bit the record does not keep.
KELO_DISK_ENTRY ServedEntry() {
  KELO_DISK_ENTRY e;
  std::memset(&e, 0, sizeof e);
  e.DiskNumber = 1;
  e.Signature = 0x51A1;
  e.State = KELO_STATE_SERVING;
  // Together the flags are 0x9F. The export's mask 0x7F removes the 0x80, which gives the 0x1F in
  // ServedInfo.
  e.Flags = 0x80 | KELO_DISK_EXISTS | KELO_DISK_SIGNATURE_KNOWN | KELO_DISK_HAS_BLOCK | KELO_DISK_ACTIVE |
            KELO_DISK_CLIENT_HOLDS;
  Put(e.ServiceName, kLong32);
  Put(e.ClientNodeName, k16);
  e.ConnectSuccessCount = 1;
  e.ConnectFailCount = 2;
  e.ReadCount = 3;
  // Larger than 32 bits, so a counter cut to a ULONG on the way would come out as 4 and fail the
  // comparison. The two byte counters around the top of the range test the same for the 64-bit
  // copy.
  e.WriteCount = 0x100000004ull;
  e.ReadByteCount = 5;
  e.WriteByteCount = 0x7000000000000006ull;
  return e;
}

// The record every caller gets from that entry.
_DISK_INFO ServedInfo() {
  _DISK_INFO d;
  std::memset(&d, 0, sizeof d);
  d.DiskNumber = 1;
  d.Signature = 0x51A1;
  d.State = KELO_STATE_SERVING;
  // Written as a number, not with the driver's flag names, so that the expected value does not
  // depend on the constants used to build the entry.
  d.Flags = 0x1F;
  Put(d.ServiceName, kLong32.substr(0, 24));
  Put(d.ClientNodeName, k16);
  d.ConnectSuccessCount = 1;
  d.ConnectFailCount = 2;
  d.ReadCount = 3;
  d.WriteCount = 0x100000004ll;
  d.ReadByteCount = 5;
  d.WriteByteCount = 0x7000000000000006ll;
  return d;
}

// Builds one network disk entry for the service list. Names may use the whole driver field, and
// `state` and `flags` may be values the export has to correct or mask.
KELO_SERVICE_ENTRY NetworkDisk(const std::u16string& server, const std::u16string& service, ULONG disk,
                               ULONG state, ULONG flags) {
  KELO_SERVICE_ENTRY e;
  std::memset(&e, 0, sizeof e);
  Put(e.Server, server);
  Put(e.Service, service);
  e.DiskNumber = disk;
  e.State = state;
  e.MountFlags = flags;
  return e;
}

// Views the driver's buffer as a record. The buffer holds the request on entry and the reply on
// return, so a case can read Room from the same record it then fills.
template <typename T>
T& At(UCHAR* buffer) {
  return *reinterpret_cast<T*>(buffer);
}

// A pair of drivers with a fixed picture: local disks 0 (partitions 0 to 3) and 1 (0 and 1), one
// configured service; three registered clients; two network disks, the first on local disk 1.
// `fail` makes a command answer that header status; `room_faults` lets list commands check room.
struct Drivers {
  // Filled from the row under test. A command listed here is refused whatever its request says.
  std::map<ULONG, ULONG> fail;

  ULONG Answer(const Request& q, UCHAR* b) {
    // A failing status, one that is negative as a LONG, returns only a header's worth of bytes.
    // Any other status claims the full output size the caller offered, which is what a complete
    // reply looks like.
    auto full = [&](ULONG status) {
      Reply(b, status);
      return LONG(status) < 0 ? ULONG(sizeof(KELO_API_HEADER)) : q.output_length;
    };
    // Checked before the switch, so a refused command leaves the body of the buffer as the request
    // had it.
    if (auto it = fail.find(q.Command()); it != fail.end()) return full(it->second);
    switch (q.Command()) {
      case KELO_CMD_GET_CLUSTER_NAME:
        Put(At<KELO_CLUSTER_NAME>(b).ClusterName, kLong32);
        return full(0);
      case KELO_CMD_GET_DISK_COUNT:
        At<KELO_DISK_COUNT>(b).DiskCount = 2;
        At<KELO_DISK_COUNT>(b).ConfiguredCount = 1;
        return full(0);
      case KELO_CMD_GET_PARTITION_COUNT: {
        // The first word behind the 20-byte header is the disk number. Disks 0 and 1 exist, so the
        // row that asks for disk 9 gets KELO_NO_SUCH_DISK.
        ULONG disk = q.Word(20);
        if (disk > 1) return full(KELO_NO_SUCH_DISK);
        At<KELO_PARTITION_COUNT>(b).PartitionCount = disk == 0 ? 4 : 2;
        return full(0);
      }
      case KELO_CMD_GET_DISK_STATUS: {
        auto& r = At<KELO_DISK_STATUS>(b);
        // Change id and count are set before the room is checked. The row with room 2 is refused
        // after that and expects the export to hand neither value to its caller.
        r.ChangeId = 41;
        r.EntryCount = 3;
        if (r.Room < 3) return full(kTooSmall);
        r.Entries[0].DiskNumber = 0;
        r.Entries[0].Flags = KELO_DISK_EXISTS;
        r.Entries[1] = ServedEntry();
        // A configured service without the exists flag: its disk number and signature stay 0, and
        // its two flags must pass the mask as 0x60.
        r.Entries[2].Flags = KELO_DISK_CONFIGURED | KELO_DISK_CLUSTER;
        Put(r.Entries[2].ServiceName, u"SPARE");
        return full(0);
      }
      case KELO_CMD_GET_PARTITION_STATUS: {
        auto& r = At<KELO_PARTITION_STATUS>(b);
        ULONG count = r.DiskNumber == 0 ? 4 : 2;
        r.EntryCount = count;
        if (r.Room < count) return full(kTooSmall);
        for (ULONG p = 0; p < count; ++p) {
          r.Entries[p].PartitionNumber = p;
          // Partition 1 gets both bits the export keeps, and every partition gets the extra bit
          // 0x10. The caller must see 3 for partition 1 and 0 for the others.
          r.Entries[p].Flags = (p == 1 ? KELO_PART_ATTACHED | KELO_PART_MOUNTED : 0) | 0x10;
        }
        return full(0);
      }
      case KELO_CMD_GET_SERVICE_STATUS:
        At<KELO_SERVICE_STATUS>(b).ChangeId = 42;
        // The same entry as in the disk status, so both exports are held to the one record in
        // ServedInfo.
        At<KELO_SERVICE_STATUS>(b).Entry = ServedEntry();
        return full(0);
      case KELO_CMD_GET_CLIENT_COUNT:
        At<KELO_CLIENT_COUNT>(b).Count = 3;
        return full(0);
      case KELO_CMD_LIST_ENABLED_CLIENTS: {
        auto& r = At<KELO_CLIENT_LIST>(b);
        // Needs room for all three names. There is no partial answer, which is why the row with
        // room 2 expects an untouched table.
        if (r.Room < 3) return full(kTooSmall);
        r.EntryCount = 3;
        Put(r.Names[0], u"NODEB");
        Put(r.Names[1], k16);
        Put(r.Names[2], u"C");
        return full(0);
      }
      case KELO_CMD_MOUNT_SERVICE:
        // The mounted disk becomes local disk 1, which carries F:. The mount row relies on this
        // for the letter it expects to be announced.
        At<KELO_MOUNT_SERVICE>(b).DiskNumber = 1;
        return full(0);
      case KELO_CMD_GET_SERVICE_INFO: {
        auto& r = At<KELO_SERVICE_INFO>(b);
        // Overwrites the server name from the request. The export must still report the name its
        // caller asked for, not the one in the reply.
        Put(r.Server, u"SOMETHING ELSE");
        r.DiskNumber = 1;
        r.State = 3;
        r.MountFlags = 0xF;
        r.PartitionCount = 1;
        return full(0);
      }
      case KELO_CMD_GET_SERVICE_COUNT:
        At<KELO_SERVICE_COUNT>(b).Count = 2;
        return full(0);
      case KELO_CMD_GET_SERVICE_LIST: {
        auto& r = At<KELO_SERVICE_LIST>(b);
        if (r.Room < 2) return full(kTooSmall);
        r.EntryCount = 2;
        r.Entries[0] = NetworkDisk(kLong32, u"DISK1", 1, 3, 0xD);
        // The server name is cut to 24 characters in the caller's record, and the flags 0xD are
        // masked to 5.
        r.Entries[1] = NetworkDisk(u"NODEA", k24, 0, 9, 1);
        // State 9 is outside the range the export passes on and must become 0. The service name
        // has the full 24 characters.
        return full(0);
      }
      default:
        // Commands that return nothing but a status, such as start, stop and the change id update,
        // simply succeed.
        return full(0);
    }
  }
};

// ---- The table -----------------------------------------------------------------------------------

struct Sent {
  // True for the server driver's device, false for the client's. The loop at the end of the test
  // compares it even when only the command is checked.
  bool server;
  std::vector<UCHAR> bytes;  // the whole request; empty: only `command` is checked
  ULONG output_length = 0;   // checked with the bytes
  ULONG command = 0;
};

// An `out` of 0 means that the reply room equals the request size, as for most commands. The
// service status row passes 256 because its reply is longer than the 96 bytes sent.
Sent Server(std::vector<UCHAR> bytes, ULONG out = 0) {
  ULONG n = out ? out : ULONG(bytes.size());
  return {true, std::move(bytes), n};
}
Sent Client(std::vector<UCHAR> bytes, ULONG out = 0) {
  ULONG n = out ? out : ULONG(bytes.size());
  return {false, std::move(bytes), n};
}
// For requests whose bytes matter less in a row, such as the two partition queries that the
// dismount makes before a start.
Sent ServerCommand(ULONG command) { return {true, {}, 0, command}; }
Sent ClientCommand(ULONG command) { return {false, {}, 0, command}; }

// One call with everything it may cause: its status, its requests, its outputs and the refusals it
// meets. An empty `sent` states that the call must be answered without reaching a driver.
struct Row {
  const char* what;
  // Run by the loop once the script is in place and the outputs are filled, so any preparation
  // such as mounting a partition goes inside it.
  std::function<ULONG()> call;
  ULONG expected;
  std::vector<Sent> sent;          // the requests, in order (nothing else may arrive)
  std::function<void()> check{};   // the outputs
  std::map<ULONG, ULONG> fail{};   // commands the drivers refuse
};

// Outputs the calls write into; a row's check reads them. Filled with 0xEE before each row, so an
// output that a refused call must not write shows.
struct Outputs {
  // A plain struct, so it can be filled and checked as raw bytes in one go. Each table has one
  // element more than the drivers report, and `name` one character more than the export may write,
  // so that a write past the end shows.
  ULONG a, b, c;
  _DISK_INFO disks[4];
  _PART_INFO parts[5];
  _CLIENT_INFO clients[4];
  _CLIENT_DISK_INFO network[3];
  WCHAR name[26];
};

// Reports only the first changed byte and stops, which keeps one overwritten record from flooding
// the output.
void ExpectUntouched(const void* p, size_t n) {
  const auto* b = static_cast<const UCHAR*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0xEE) {
      ADD_FAILURE() << "output byte " << i << " written";
      return;
    }
  }
}

// Compares whole objects, padding included, so `want` must have been cleared as raw memory or
// built from such a record.
template <typename T>
void ExpectBytes(const T& got, const T& want) {
  EXPECT_EQ(Bytes(got), Bytes(want));
}

TEST_F(KeloApiTest, EveryExportSendsItsRecordAndBuildsItsOutputs) {
  // Without root every export answers KELO_NOT_ADMINISTRATOR, and no row could reach its expected
  // result.
  if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
  // Disk 1's partition 1 is F:, disk 0's partitions 1 and 3 are E: and G:; partition 1 of disk 0 is
  // mounted.
  ASSERT_TRUE(Define(u"E:", PartitionPath(0, 1)));
  // Disk 0 carries two letters, on partitions 1 and 3, so the partition status must place each
  // letter by partition number and not by order of discovery.
  ASSERT_TRUE(Define(u"G:", PartitionPath(0, 3)));
  ASSERT_TRUE(Define(u"F:", PartitionPath(1, 1)));

  Outputs o;
  const WCHAR* null = nullptr;
  // Each is one character over its limit.
  const std::u16string k25 = k24 + u"X", k17 = k16 + u"X";

  auto start = Record<KELO_SERVICE_REQUEST>(KELO_CMD_START_SERVICE);
  start.DiskNumber = 1;
  Put(start.ServiceName, u"DISK-ONE");
  // The row passes 0xFF, and only the two low bits may be sent. The reserved argument 0x12345678
  // must not show up anywhere in the record.
  start.Flags = 3;
  auto start_letter = start;
  // The call passes disk 5 along with the letter 'g'. G: is on disk 0, so a 5 here would mean that
  // the letter was not looked up.
  start_letter.DiskNumber = 0;
  start_letter.Flags = 0;
  auto stop_name = Record<KELO_SERVICE_REQUEST>(KELO_CMD_STOP_SERVICE);
  // With a name the number is still sent as given, although disk 7 is not one of the scripted
  // disks, and no partition query precedes the stop.
  stop_name.DiskNumber = 7;
  Put(stop_name.ServiceName, k24);
  // 0xF9 & 3 leaves 1.
  stop_name.Flags = 1;
  auto stop_zero = Record<KELO_SERVICE_REQUEST>(KELO_CMD_STOP_SERVICE);
  // The caller passes flags 0. The export adds this bit itself because there is no name to stop
  // by.
  stop_zero.Flags = KELO_SERVICE_BY_DISK;
  auto stop_letter = stop_zero;
  // The call passes 0x100 | 'F', so this also shows that only the low byte is taken as the letter.
  // F: is on disk 1.
  stop_letter.DiskNumber = 1;
  stop_letter.Flags = KELO_SERVICE_BY_DISK | 2;
  auto part_count = Record<KELO_PARTITION_COUNT>(KELO_CMD_GET_PARTITION_COUNT);
  part_count.DiskNumber = 1;
  auto disk_count = Record<KELO_DISK_COUNT>(KELO_CMD_GET_DISK_COUNT);
  auto service_status = Record<KELO_SERVICE_STATUS>(KELO_CMD_GET_SERVICE_STATUS);
  Put(service_status.ServiceName, u"SERVED");
  // The call passes 0xFF and only the lookup bit may remain. The Entry part of this record is
  // never compared, as the request ends in front of it.
  service_status.Flags = 1;
  auto set_cluster = Record<KELO_CLUSTER_NAME>(KELO_CMD_SET_CLUSTER_NAME);
  Put(set_cluster.ClusterName, k24);
  auto get_cluster = Record<KELO_CLUSTER_NAME>(KELO_CMD_GET_CLUSTER_NAME);
  auto wait = Record<KELO_WAIT_FOR_CHANGE>(KELO_CMD_WAIT_FOR_CHANGE);
  wait.ChangeId = 17;
  auto complete = Record<KELO_API_HEADER>(KELO_CMD_UPDATE_CHANGE_ID);
  auto enable = Record<KELO_CLIENT_NODE>(KELO_CMD_ENABLE_CLIENT_NODE);
  // The row passes the lower-case U+00E9, so upper-casing has to go beyond A to Z.
  Put(enable.NodeName, u"NODE\u00C9B");
  auto disable = Record<KELO_CLIENT_NODE>(KELO_CMD_DISABLE_CLIENT_NODE);
  // All 16 characters of the field are used, with no terminator in the request either.
  Put(disable.NodeName, k16);
  auto client_count = Record<KELO_CLIENT_COUNT>(KELO_CMD_GET_CLIENT_COUNT);
  auto mount = Record<KELO_MOUNT_SERVICE>(KELO_CMD_MOUNT_SERVICE);
  Put(mount.Server, u"NODEA");
  Put(mount.Service, k24);
  // 0xFD & 7 is 5. The password the row passes has no place in this record, so sending it would
  // break the comparison.
  mount.MountFlags = 5;
  auto dismount = Record<KELO_SERVICE_FLAGS>(KELO_CMD_DISMOUNT_SERVICE);
  Put(dismount.Server, u"NODEA");
  Put(dismount.Service, u"DISK1");
  // The row passes 3, and the force flag alone may arrive: the caller's bits are translated, not
  // copied.
  dismount.Flags = KELO_DISMOUNT_FORCE;
  auto set_flags = Record<KELO_SERVICE_FLAGS>(KELO_CMD_SET_SERVICE);
  Put(set_flags.Server, k24);
  Put(set_flags.Service, u"DISK1");
  // 0xFE & 7 is 6.
  set_flags.Flags = 6;
  // Shared by the service info and service config rows, which send the same request and differ
  // only in what they return.
  auto info = Record<KELO_SERVICE_INFO>(KELO_CMD_GET_SERVICE_INFO);
  Put(info.Server, u"NODEA");
  Put(info.Service, u"DISK1");
  auto service_count = Record<KELO_SERVICE_COUNT>(KELO_CMD_GET_SERVICE_COUNT);

  _CLIENT_DISK_INFO disk1{};
  Put(disk1.ClusterName, u"NODEA");
  Put(disk1.ServiceName, u"DISK1");
  disk1.DiskNumber = 1;
  disk1.State = 3;
  // The scripted reply says 0xF, and three bits are kept.
  disk1.Flags = 7;
  // Bit 0 stands for A:, so F: is 1 << 5, or 0x20. It is the only letter on disk 1.
  disk1.DriveMap = 1u << ('F' - 'A');

  // Requests and names are copied into the table as it is built, while the lambdas refer to `o`
  // and run later. Statuses written as plain numbers, such as 87 and 0xC000000D, fix the values
  // callers see, independent of the library's constants.
  const std::vector<Row> rows = {
      // ---- Server exports.
      {"start by disk number: dismounts first, flags masked, reserved ignored",
       [&] { return KeloStartService(0, 1, u"disk-one", 0x12345678, 0xFF); }, 0,
       {ServerCommand(KELO_CMD_GET_PARTITION_COUNT), ServerCommand(KELO_CMD_GET_PARTITION_STATUS),
        Server(Bytes(start))}},
      {"start by drive letter: the letter's disk replaces the number",
       [&] {
         // Mounted inside the call so that the check can tell whether the start really dismounted
         // the disk found through the letter.
         SetMounted(0, 1, true);
         return KeloStartService('g', 5, u"Disk-One", 0, 0);
       },
       0,
       {ServerCommand(KELO_CMD_GET_PARTITION_COUNT), ServerCommand(KELO_CMD_GET_PARTITION_STATUS),
        Server(Bytes(start_letter))},
       [&] { EXPECT_FALSE(Mounted(0, 1)); }},
      {"start: a letter on no disk", [&] { return KeloStartService('Q', 1, u"X", 0, 0); }, KELO_LETTER_NOT_ON_DISK, {}},
      {"start: 25-character name, refused before the disk is touched",
       [&] {
         // The partition must still be mounted afterwards. Checking the name only after the
         // dismount would fail this row, although the returned status would be the same.
         SetMounted(1, 1, true);
         return KeloStartService(0, 1, k25.c_str(), 0, 0);
       },
       KELO_BAD_SERVICE_NAME, {}, [&] { EXPECT_TRUE(Mounted(1, 1)); }},
      {"start: empty name", [&] { return KeloStartService(0, 1, u"", 0, 0); }, KELO_BAD_SERVICE_NAME, {}},
      {"start: a name with a control character, refused before the disk is touched",
       [&] {
         SetMounted(1, 1, true);
         return KeloStartService(0, 1, u"d\x1b[2J", 0, 0);
       },
       KELO_BAD_SERVICE_NAME, {}, [&] { EXPECT_TRUE(Mounted(1, 1)); }},
      {"start: NULL name", [&] { return KeloStartService(0, 1, null, 0, 0); }, KELO_BAD_SERVICE_NAME, {}},
      {"start: the driver's refusal", [&] { return KeloStartService(0, 1, u"DISK-ONE", 0, 3); }, KELO_DISK_HAS_SERVICE,
       {ServerCommand(KELO_CMD_GET_PARTITION_COUNT), ServerCommand(KELO_CMD_GET_PARTITION_STATUS),
        Server(Bytes(start))},
       {}, {{KELO_CMD_START_SERVICE, KELO_DISK_HAS_SERVICE}}},
      {"stop by name: no dismount, flags masked to 0..1", [&] { return KeloStopService(7, k24.c_str(), 0xF9); }, 0,
       {Server(Bytes(stop_name))}},
      {"stop (0, NULL, 0): dismounts disk 0 and stops by number", [&] {
         SetMounted(0, 1, true);
         return KeloStopService(0, nullptr, 0);
       },
       0,
       {ServerCommand(KELO_CMD_GET_PARTITION_COUNT), ServerCommand(KELO_CMD_GET_PARTITION_STATUS),
        Server(Bytes(stop_zero))},
       [&] { EXPECT_FALSE(Mounted(0, 1)); }},
      {"stop by drive letter without a name", [&] { return KeloStopService(0x100 | 'F', nullptr, 4 | 2); }, 0,
       {ServerCommand(KELO_CMD_GET_PARTITION_COUNT), ServerCommand(KELO_CMD_GET_PARTITION_STATUS),
        Server(Bytes(stop_letter))}},
      {"stop: a letter on no disk", [&] { return KeloStopService('Q', nullptr, 4); }, KELO_LETTER_NOT_ON_DISK, {}},
      {"stop: 25-character name", [&] { return KeloStopService(0, k25.c_str(), 0); }, KELO_BAD_SERVICE_NAME, {}},
      {"stop: empty name", [&] { return KeloStopService(0, u"", 0); }, KELO_BAD_SERVICE_NAME, {}},
      {"partition count", [&] { return KeloGetPartitionCount(1, &o.a); }, 0, {Server(Bytes(part_count))},
       [&] { EXPECT_EQ(o.a, 2u); }},
      {"partition count: NULL output", [&] { return KeloGetPartitionCount(1, nullptr); }, 87, {}},
      {"partition count: the driver's refusal writes nothing", [&] { return KeloGetPartitionCount(9, &o.a); },
       KELO_NO_SUCH_DISK, {ServerCommand(KELO_CMD_GET_PARTITION_COUNT)}, [&] { ExpectUntouched(&o.a, 4); }},
      {"partition status: numbers, flags bits 0..1, letters of every entry",
       [&] { return KeloGetPartitionStatus(0, o.parts, 5, &o.a); }, 0,
       {Server(ListRequest(KELO_CMD_GET_PARTITION_STATUS, 32 + 16 * 5, {0, 0, 5}))},
       [&] {
         EXPECT_EQ(o.a, 4u);
         // The fields are number, letter and flags. Entry 4 is behind the four partitions: its
         // letter was cleared with the rest of the table, and its number and flags still hold the
         // fill pattern.
         const _PART_INFO want[5] = {{0, 0, 0}, {1, 'E', 3}, {2, 0, 0}, {3, 'G', 0}, {0xEEEEEEEE, 0, 0xEEEEEEEE}};
         EXPECT_EQ(Bytes(o.parts), Bytes(want));
       }},
      {"partition status: short room answers the driver's status and writes nothing",
       [&] { return KeloGetPartitionStatus(0, o.parts, 3, &o.a); }, kTooSmall,
       {Server(ListRequest(KELO_CMD_GET_PARTITION_STATUS, 32 + 16 * 3, {0, 0, 3}))},
       [&] { ExpectUntouched(&o, sizeof o); }},
      {"partition status: room 0", [&] { return KeloGetPartitionStatus(0, o.parts, 0, &o.a); }, 0xC000000D, {}},
      {"partition status: NULL table", [&] { return KeloGetPartitionStatus(0, nullptr, 5, &o.a); }, 87, {}},
      {"partition status: no room can be allocated", [&] { return KeloGetPartitionStatus(0, o.parts, 0xFFFFFFFF, &o.a); },
       0xC000009A, {}},
      {"disk count", [&] { return KeloGetDiskCount(&o.a, &o.b); }, 0, {Server(Bytes(disk_count))},
       [&] { EXPECT_EQ(o.a, 2u); EXPECT_EQ(o.b, 1u); }},
      {"disk count: NULL output", [&] { return KeloGetDiskCount(&o.a, nullptr); }, 87, {}},
      {"disk status: records byte for byte, flags masked", [&] { return KeloGetDiskStatus(o.disks, 4, &o.a, &o.b, 0xFE); },
       0, {Server(ListRequest(KELO_CMD_GET_DISK_STATUS, 40 + 160 * 4, {0, 0, 4, 2}))},
       [&] {
         EXPECT_EQ(o.a, 3u);
         EXPECT_EQ(o.b, 41u);
         _DISK_INFO want[4];
         std::memset(want, 0, sizeof want);
         want[0].Flags = 1;
         want[1] = ServedInfo();
         // Configured and cluster together, both inside the mask 0x7F.
         want[2].Flags = 0x60;
         Put(want[2].ServiceName, u"SPARE");
         // The export was given room for four but got three entries, so the last record must keep
         // the fill pattern.
         std::memset(&want[3], 0xEE, sizeof want[3]);
         EXPECT_EQ(Bytes(o.disks), Bytes(want));
         // The 24-character name has no terminator: the node name follows it directly.
         EXPECT_EQ(std::u16string(o.disks[1].ServiceName, 24 + 16), kLong32.substr(0, 24) + k16);
       }},
      {"disk status: short room answers the driver's status and writes nothing",
       [&] { return KeloGetDiskStatus(o.disks, 2, &o.a, &o.b, 1); }, kTooSmall,
       {Server(ListRequest(KELO_CMD_GET_DISK_STATUS, 40 + 160 * 2, {0, 0, 2, 1}))}, [&] { ExpectUntouched(&o, sizeof o); }},
      {"disk status: room 0", [&] { return KeloGetDiskStatus(o.disks, 0, &o.a, &o.b, 0); }, 0xC000000D, {}},
      {"disk status: NULL change id", [&] { return KeloGetDiskStatus(o.disks, 4, &o.a, nullptr, 0); }, 87, {}},
      {"disk status: a room whose request size overflows", [&] { return KeloGetDiskStatus(o.disks, 0x7FFFFFFF, &o.a, &o.b, 0); },
       0xC000009A, {}},
      {"service status: 96 bytes out, 256 back, the record byte for byte",
       [&] { return KeloGetServiceStatus(u"served", o.disks, &o.a, 0xFF); }, 0,
       {Server(Bytes(service_status, 96), 256)},
       [&] {
         EXPECT_EQ(o.a, 42u);
         ExpectBytes(o.disks[0], ServedInfo());
       }},
      {"service status: 25-character name", [&] { return KeloGetServiceStatus(k25.c_str(), o.disks, &o.a, 0); },
       KELO_BAD_SERVICE_NAME, {}},
      {"service status: NULL record", [&] { return KeloGetServiceStatus(u"SERVED", nullptr, &o.a, 0); }, 87, {}},
      {"service status: no such service", [&] { return KeloGetServiceStatus(u"SERVED", o.disks, &o.a, 0); },
       KELO_NO_SUCH_SERVICE, {ServerCommand(KELO_CMD_GET_SERVICE_STATUS)}, [&] { ExpectUntouched(&o, sizeof o); },
       {{KELO_CMD_GET_SERVICE_STATUS, KELO_NO_SUCH_SERVICE}}},
      {"set cluster name: 24 characters, upper-cased", [&] { return KeloSetClusterName(u"service-name-of-24-chars"); }, 0,
       {Server(Bytes(set_cluster))}},
      {"set cluster name: 25 characters", [&] { return KeloSetClusterName(k25.c_str()); }, KELO_BAD_CLUSTER_NAME, {}},
      {"set cluster name: empty", [&] { return KeloSetClusterName(u""); }, KELO_BAD_CLUSTER_NAME, {}},
      {"set cluster name: NULL", [&] { return KeloSetClusterName(nullptr); }, KELO_BAD_CLUSTER_NAME, {}},
      {"get cluster name: at most 24 characters, terminated", [&] { return KeloGetClusterName(o.name); }, 0,
       {Server(Bytes(get_cluster))},
       [&] {
         // Compares 25 characters: the 24 that are kept and the terminator the export adds.
         EXPECT_EQ(std::u16string(o.name, 25), kLong32.substr(0, 24) + std::u16string(1, u'\0'));
         // The character behind the terminator still holds the fill, so a caller's buffer of 25
         // characters is enough.
         EXPECT_EQ(o.name[25], 0xEEEE);
       }},
      {"get cluster name: none set", [&] { return KeloGetClusterName(o.name); }, KELO_NO_CLUSTER_NAME,
       {ServerCommand(KELO_CMD_GET_CLUSTER_NAME)}, [&] { ExpectUntouched(o.name, sizeof o.name); },
       {{KELO_CMD_GET_CLUSTER_NAME, KELO_NO_CLUSTER_NAME}}},
      {"get cluster name: NULL buffer", [&] { return KeloGetClusterName(nullptr); }, 87, {}},
      {"wait for change", [&] { return KeloWaitForChangeNotification(17); }, 0, {Server(Bytes(wait))}},
      {"complete change notification", [&] { return KeloCompleteChangeNotification(); }, 0, {Server(Bytes(complete))}},
      {"enable client: upper-cased, Latin-1 letters too", [&] { return KeloEnableClientNode(u"node\u00E9b"); }, 0,
       {Server(Bytes(enable))}},
      {"disable client: 16 characters fill the field", [&] { return KeloDisableClientNode(u"node-name-16char"); }, 0,
       {Server(Bytes(disable))}},
      {"enable client: 17 characters", [&] { return KeloEnableClientNode(k17.c_str()); }, KELO_BAD_CLIENT_NAME, {}},
      {"enable client: a blank", [&] { return KeloEnableClientNode(u"NODE B"); }, KELO_BAD_CLIENT_NAME, {}},
      {"enable client: a tab", [&] { return KeloEnableClientNode(u"NODE\tB"); }, KELO_BAD_CLIENT_NAME, {}},
      {"enable client: a path", [&] { return KeloEnableClientNode(u"A\\B"); }, KELO_BAD_CLIENT_NAME, {}},
      {"enable client: a wildcard in a name", [&] { return KeloEnableClientNode(u"NODE*"); }, KELO_BAD_CLIENT_NAME, {}},
      {"disable client: NULL", [&] { return KeloDisableClientNode(nullptr); }, KELO_BAD_CLIENT_NAME, {}},
      {"client count", [&] { return KeloGetEnabledClientCount(&o.a); }, 0, {Server(Bytes(client_count))},
       [&] { EXPECT_EQ(o.a, 3u); }},
      {"client count: NULL", [&] { return KeloGetEnabledClientCount(nullptr); }, 87, {}},
      {"client list: names as records, a 16-character one without terminator",
       [&] { return KeloListEnabledClientNodes(o.clients, 4, &o.a); }, 0,
       {Server(ListRequest(KELO_CMD_LIST_ENABLED_CLIENTS, 28 + 32 * 4, {0, 4}))},
       [&] {
         EXPECT_EQ(o.a, 3u);
         _CLIENT_INFO want[4];
         // Cleared as raw memory so that everything behind a short name is expected to be zero,
         // not left over from the fill.
         std::memset(want, 0, sizeof want);
         Put(want[0].NodeName, u"NODEB");
         Put(want[1].NodeName, k16);
         Put(want[2].NodeName, u"C");
         std::memset(&want[3], 0xEE, sizeof want[3]);
         EXPECT_EQ(Bytes(o.clients), Bytes(want));
       }},
      {"client list: short room writes nothing", [&] { return KeloListEnabledClientNodes(o.clients, 2, &o.a); },
       kTooSmall, {ServerCommand(KELO_CMD_LIST_ENABLED_CLIENTS)}, [&] { ExpectUntouched(&o, sizeof o); }},
      {"client list: room 0", [&] { return KeloListEnabledClientNodes(o.clients, 0, &o.a); }, 0xC000000D, {}},
      {"client list: NULL count", [&] { return KeloListEnabledClientNodes(o.clients, 4, nullptr); }, 87, {}},

      // ---- Client exports.
      {"mount: names upper-cased, flags masked, password unread, letters announced",
       [&] { return KeloClientMountService(u"nodea", k24.c_str(), u"secret", 0xFD, &o.a); }, 0,
       {Client(Bytes(mount))},
       [&] {
         EXPECT_EQ(o.a, 1u);
         auto broadcasts = driveletters::ReadDeviceBroadcasts();
         // Leaves this check when nothing was announced, since back() on an empty list is
         // undefined.
         ASSERT_FALSE(broadcasts.empty());
         EXPECT_EQ(broadcasts.back().event, driveletters::DBT_DEVICEARRIVAL);
         // The letters of the local disk that the driver returned, disk 1, and thus F: alone. E:
         // and G: on disk 0 must not be announced.
         EXPECT_EQ(broadcasts.back().unit_mask, 1u << ('F' - 'A'));
         EXPECT_EQ(broadcasts.back().volume_flags, driveletters::DBTF_NET);
         EXPECT_EQ(broadcasts.back().broadcast_flags, 0x38u);
       }},
      {"mount: 25-character server", [&] { return KeloClientMountService(k25.c_str(), u"D", nullptr, 0, &o.a); },
       KELO_BAD_CLUSTER_NAME, {}},
      {"mount: NULL service", [&] { return KeloClientMountService(u"S", nullptr, nullptr, 0, &o.a); }, KELO_BAD_SERVICE_NAME,
       {}},
      {"mount: 25-character service", [&] { return KeloClientMountService(u"S", k25.c_str(), nullptr, 0, &o.a); },
       KELO_BAD_SERVICE_NAME, {}},
      {"mount: NULL disk number", [&] { return KeloClientMountService(u"S", u"D", nullptr, 0, nullptr); }, 87, {}},
      {"mount: the driver's refusal writes nothing",
       [&] { return KeloClientMountService(u"S", u"D", nullptr, 0, &o.a); }, 0xC0000259,
       {ClientCommand(KELO_CMD_MOUNT_SERVICE)}, [&] { ExpectUntouched(&o.a, 4); },
       {{KELO_CMD_MOUNT_SERVICE, 0xC0000259}}},
      {"dismount with bit 0: only the command, force as 8",
       [&] { return KeloClientDismountService(u"nodea", u"disk1", 3); }, 0, {Client(Bytes(dismount))}},
      {"dismount: NULL server", [&] { return KeloClientDismountService(nullptr, u"D", 0); }, KELO_BAD_CLUSTER_NAME, {}},
      {"dismount: 25-character service", [&] { return KeloClientDismountService(u"S", k25.c_str(), 1); },
       KELO_BAD_SERVICE_NAME, {}},
      {"set flags: masked to bits 0..2", [&] { return KeloClientSetServiceFlags(k24.c_str(), u"Disk1", 0xFE); }, 0,
       {Client(Bytes(set_flags))}},
      {"set flags: empty service", [&] { return KeloClientSetServiceFlags(u"S", u"", 0); }, KELO_BAD_SERVICE_NAME, {}},
      {"service info: names as sent, state, flags masked, drive map",
       [&] { return KeloClientGetServiceInfo(u"nodea", u"disk1", o.network); }, 0, {Client(Bytes(info))},
       [&] { ExpectBytes(o.network[0], disk1); }},
      {"service info: NULL record", [&] { return KeloClientGetServiceInfo(u"S", u"D", nullptr); }, 87, {}},
      {"service info: unknown disk writes nothing", [&] { return KeloClientGetServiceInfo(u"S", u"D", o.network); },
       0xC0000010, {ClientCommand(KELO_CMD_GET_SERVICE_INFO)}, [&] { ExpectUntouched(&o, sizeof o); },
       {{KELO_CMD_GET_SERVICE_INFO, 0xC0000010}}},
      {"service config", [&] { return KeloClientGetServiceConfig(u"nodea", u"disk1", &o.a, &o.b); }, 0,
       {Client(Bytes(info))}, [&] { EXPECT_EQ(o.a, 1u); EXPECT_EQ(o.b, 1u); }},
      {"service config: NULL count", [&] { return KeloClientGetServiceConfig(u"S", u"D", &o.a, nullptr); }, 87, {}},
      {"service count", [&] { return KeloClientGetServiceCount(&o.a); }, 0, {Client(Bytes(service_count))},
       [&] { EXPECT_EQ(o.a, 2u); }},
      {"service count: NULL", [&] { return KeloClientGetServiceCount(nullptr); }, 87, {}},
      {"service list: records byte for byte; state out of range is 0; disk 0 has no drive map",
       [&] { return KeloClientGetServiceList(o.network, 3, &o.a); }, 0,
       {Client(ListRequest(KELO_CMD_GET_SERVICE_LIST, 28 + 140 * 3, {3}))},
       [&] {
         EXPECT_EQ(o.a, 2u);
         _CLIENT_DISK_INFO want[3];
         std::memset(want, 0, sizeof want);
         // The export cuts the 32-character server name to the record's 24.
         Put(want[0].ClusterName, kLong32.substr(0, 24));
         Put(want[0].ServiceName, u"DISK1");
         want[0].DiskNumber = 1;
         want[0].State = 3;
         want[0].Flags = 5;
         // Worked out from the letters defined at the top of the test, as the driver's entry holds
         // no drive map.
         want[0].DriveMap = 1u << ('F' - 'A');
         Put(want[1].ClusterName, u"NODEA");
         Put(want[1].ServiceName, k24);
         // Disk number, state and drive map stay 0 from the memset. The driver reported state 9,
         // and E: and G: are defined on disk 0, so both zeros are results of the export and not
         // missing data.
         want[1].Flags = 1;
         std::memset(&want[2], 0xEE, sizeof want[2]);
         EXPECT_EQ(Bytes(o.network), Bytes(want));
       }},
      {"service list: short room answers the driver's status and writes nothing",
       [&] { return KeloClientGetServiceList(o.network, 1, &o.a); }, kTooSmall,
       {Client(ListRequest(KELO_CMD_GET_SERVICE_LIST, 28 + 140, {1}))}, [&] { ExpectUntouched(&o, sizeof o); }},
      {"service list: room 0", [&] { return KeloClientGetServiceList(o.network, 0, &o.a); }, 0xC000000D, {}},
      {"service list: a room whose request size overflows",
       [&] { return KeloClientGetServiceList(o.network, 0x7FFFFFFF, &o.a); }, 0xC000009A, {}},
  };

  for (const Row& row : rows) {
    // Names the row in every failure below, which would otherwise all point to the same few lines.
    SCOPED_TRACE(row.what);
    // New drivers for each row, so refusals do not carry over. The script keeps its own reference
    // and stays valid after this iteration ends.
    auto drivers = std::make_shared<Drivers>();
    drivers->fail = row.fail;
    SetScript([drivers](const Request& q, UCHAR* b) { return drivers->Answer(q, b); });
    // Drops requests recorded for the previous row, so that the count below belongs to this call
    // alone.
    ClearReceived();
    // Must come before the call: the untouched checks and the expected 0xEE records rely on this
    // fill.
    std::memset(&o, 0xEE, sizeof o);
    EXPECT_EQ(row.call(), row.expected);
    std::vector<Request> got = Received();
    // Stops the whole test on a mismatch, so the loop below can index both lists with i.
    ASSERT_EQ(got.size(), row.sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Sent& want = row.sent[i];
      EXPECT_EQ(got[i].server, want.server) << "request " << i;
      // An entry made by ServerCommand or ClientCommand. Its output length is unset, so the
      // comparisons further down are skipped.
      if (want.bytes.empty()) {
        EXPECT_EQ(got[i].Command(), want.command) << "request " << i;
        continue;
      }
      EXPECT_EQ(got[i].bytes, want.bytes) << "request " << i;
      // The reply room is no part of the request's bytes, so it is compared separately. A room
      // that is too small would cut the driver's answer.
      EXPECT_EQ(got[i].output_length, want.output_length) << "request " << i;
    }
    // Outputs are read last, after the status and the requests have been compared. Rows without
    // outputs of interest leave `check` empty.
    if (row.check) row.check();
  }
}

}  // namespace
}  // namespace kelo_test
