// Argument checks: every refusal answers before its request reaches the driver, and the checks run
// in a fixed order that callers rely on. Each row breaks one argument and, where it can, every
// argument checked after it too, so the row also shows which check comes first.
#include <functional>
#include <string>

#include "qlapi/tests/qlapi_env.h"

namespace qlapi_test {
namespace {

// Runs a table of deliberately wrong calls against a fake driver and checks two things for each:
// the status answered, and exactly which operations arrived. The fixture records what it receives,
// and the loop clears that record before each row so that one row cannot affect the next. The
// arguments are shared locals, tuned to a pool whose segment size is 16. A last call with names of
// the greatest length shows the opposite case, a request that does go through.
const std::u16string k32(32, u'p');
const std::u16string k33(33, u'p');

// The defaults describe a unit that passes the checks: 100 MB is 204,800 sectors, well under the
// limit at segment size 16, and type 1 is below 4. A row can therefore spoil one property and
// leave the others good.
storageinfo Unit(ULONG number, ULONG capacity = 100, ULONG scale = QL_CAPACITY_MB, ULONG type = 1) {
  storageinfo u{};
  u.gsiVersion = 1;
  u.gsiUnitNumber = number;
  u.gsiUnitType = type;
  u.gsiCapacityUnits = scale;
  u.gsiUnitCapacity = capacity;
  return u;
}

struct Row {
  const char* what;
  // Kept as a callable so that the call runs inside the loop, after the record of received
  // operations has been cleared, and not while the table is being built.
  std::function<ULONG()> call;
  ULONG expected;
  // Resource queries (operation 9) the call makes before it refuses; nothing else may arrive.
  size_t queries = 0;
};

TEST_F(QlapiTest, ArgumentChecksAnswerInOrderBeforeAnythingIsSent) {
  FakeDriver driver;
  // The 16 is the segment size that the add and disk rows get back from their query. It puts the
  // limit at 16 x 8,388,607 = 134,217,712 sectors.
  driver.pools.push_back({"POOL", {{"DISK", 1}}, {0}, 16});
  driver.Install();

  // An array and not a literal, because QlCreatePool takes a writable name and writes the driver's
  // answer back into it on a bind.
  WCHAR pool[33] = u"POOL";
  WCHAR empty[33] = u"";
  // 33 characters and a terminator, one character more than a name slot takes.
  WCHAR long_pool[34];
  std::copy(k33.begin(), k33.end(), long_pool);
  // The copy above brings only the 33 characters, so the terminator has to be set separately.
  long_pool[33] = 0;
  const storageinfo one[] = {Unit(0)};
  // The contents do not matter, since the count is refused before a unit is read. The pointer is
  // valid, so the refusal cannot come from the NULL check.
  const storageinfo nine[9] = {};
  // That is 4,294,967,296 sectors against a limit of 134,217,712. The create row adds the bad
  // letter "1" to show that capacity is checked before the served letters.
  const storageinfo two_tb[] = {Unit(0, 2, QL_CAPACITY_TB)};  // 2 x 1024^3 x 2 sectors > 16 x 0x7FFFFF
  // Its capacity is fine, so the type alone causes the refusal. In the add row this comes after
  // the pool query, hence the one query expected there.
  const storageinfo type4[] = {Unit(0, 100, QL_CAPACITY_MB, 4)};
  // The value is 67,108,857. Taken as sectors it would fit, but an add doubles it to 134,217,714,
  // two sectors above the limit.
  const storageinfo odd_scale[] = {Unit(0, 0x7FFFFF * 16 / 2 + 1, 9)};  // doubled by an add, not by a create
  // Each letter is valid by itself, so only the count, one more than the 26 the slot holds, can
  // cause the refusal.
  const std::string letters27(27, 'E');
  _qlresourcename names[8];
  // The rows share these variables by reference. That works because their calls are refused before
  // `*byte_length` or `*count` is written, so `zero` stays 0 and `bytes` keeps its full size for
  // later rows.
  ULONG bytes = sizeof names, zero = 0, count = 0;
  _qlgetresource resource;
  _qlgetpoolstats stats;
  storageinfo units[4];

  const Row rows[] = {
      // QlCreatePool: segment size, flags, letter pairing, pool name, unit count, units, capacity,
      // unit type, served letters.
      {"create: segment size 15", [&] { return QlCreatePool(nullptr, 0, nullptr, 15, 3, 1, nullptr); }, QL_BAD_SEGMENT_SIZE},
      {"create: segment size 513", [&] { return QlCreatePool(pool, 1, one, 513, 2, 0, nullptr); }, QL_BAD_SEGMENT_SIZE},
      {"create: flags 3", [&] { return QlCreatePool(nullptr, 0, nullptr, 16, 3, 1, nullptr); }, QL_BAD_FLAGS},
      {"create: flags 0", [&] { return QlCreatePool(pool, 1, one, 16, 0, 0, nullptr); }, QL_BAD_FLAGS},
      {"create: letter count without letters", [&] { return QlCreatePool(nullptr, 0, nullptr, 16, 2, 1, nullptr); }, QL_BAD_UNIT_COUNT},
      {"create: letters without a count", [&] { return QlCreatePool(nullptr, 0, nullptr, 16, 2, 0, "E"); }, QL_BAD_UNIT_COUNT},
      {"create: pool NULL", [&] { return QlCreatePool(nullptr, 0, nullptr, 16, 2, 0, nullptr); }, QL_NULL_POINTER},
      {"create: pool empty", [&] { return QlCreatePool(empty, 0, nullptr, 16, 2, 0, nullptr); }, QL_BAD_RESOURCE_NAME},
      {"create: pool of 33", [&] { return QlCreatePool(long_pool, 0, nullptr, 16, 2, 0, nullptr); }, QL_BAD_RESOURCE_NAME},
      {"create: pool not in the code page", [&] {
         // Refused whatever the code page is: one without this character fails the conversion, and
         // one that has it needs more than one byte, which breaks the rule of one byte per
         // character.
         WCHAR han[] = u"\x4E00";
         return QlCreatePool(han, 1, one, 16, 2, 0, nullptr);
       }, QL_BAD_RESOURCE_NAME},
      {"create: no units", [&] { return QlCreatePool(pool, 0, nullptr, 16, 2, 0, nullptr); }, QL_BAD_UNIT_COUNT},
      {"create: nine units", [&] { return QlCreatePool(pool, 9, nine, 16, 2, 0, nullptr); }, QL_BAD_UNIT_COUNT},
      {"create: units NULL", [&] { return QlCreatePool(pool, 1, nullptr, 16, 2, 0, nullptr); }, QL_NULL_POINTER},
      {"create: 2 TB unit at segment size 16", [&] { return QlCreatePool(pool, 1, two_tb, 16, 2, 1, "1"); }, QL_CAPACITY_TOO_LARGE},
      {"create: unit of type 4", [&] { return QlCreatePool(pool, 1, type4, 16, 2, 1, "1"); }, QL_BAD_UNIT_COUNT},
      {"create: letter not alphabetic", [&] { return QlCreatePool(pool, 1, one, 16, 2, 2, "E1"); }, QL_BAD_UNIT_COUNT},
      {"create: 27 served letters", [&] { return QlCreatePool(pool, 1, one, 16, 2, 27, letters27.c_str()); }, QL_BAD_UNIT_COUNT},

      // QlAddStorageUnits: pool name, count, units, the pool's record, capacity, unit type.
      {"add: pool NULL", [&] { return QlAddStorageUnits(nullptr, 0, nullptr); }, QL_NULL_POINTER},
      {"add: no units", [&] { return QlAddStorageUnits(pool, 0, nullptr); }, QL_BAD_UNIT_COUNT},
      {"add: nine units", [&] { return QlAddStorageUnits(pool, 9, nine); }, QL_BAD_UNIT_COUNT},
      {"add: units NULL", [&] { return QlAddStorageUnits(pool, 1, nullptr); }, QL_NULL_POINTER},
      {"add: pool unknown to the driver", [&] { return QlAddStorageUnits(u"OTHER", 1, two_tb); }, QL_NO_SUCH_POOL, 1},
      {"add: 2 TB unit", [&] { return QlAddStorageUnits(pool, 1, two_tb); }, QL_CAPACITY_TOO_LARGE, 1},
      {"add: other scale doubled", [&] { return QlAddStorageUnits(pool, 1, odd_scale); }, QL_CAPACITY_TOO_LARGE, 1},
      {"add: unit of type 4", [&] { return QlAddStorageUnits(pool, 1, type4); }, QL_BAD_UNIT_COUNT, 1},
      {"remove: no units", [&] { return QlRemoveStorageUnits(pool, 0, one); }, QL_BAD_UNIT_COUNT},

      // QlCreatePrimaryDisk: pool, disk name, capacity, the pool's record, capacity limit.
      {"disk: pool of 33", [&] { return QlCreatePrimaryDisk(long_pool, nullptr, 0); }, QL_BAD_RESOURCE_NAME},
      {"disk: name NULL", [&] { return QlCreatePrimaryDisk(pool, nullptr, 0); }, QL_NULL_POINTER},
      {"disk: capacity 0", [&] { return QlCreatePrimaryDisk(pool, u"D", 0); }, QL_BAD_DISK_CAPACITY},
      {"disk: capacity -1", [&] { return QlCreatePrimaryDisk(u"OTHER", u"D", -1); }, QL_BAD_DISK_CAPACITY},
      {"disk: pool unknown", [&] { return QlCreatePrimaryDisk(u"OTHER", u"D", 1); }, QL_NO_SUCH_POOL, 1},
      {"disk: beyond the segment size", [&] { return QlCreatePrimaryDisk(pool, u"D", 65536); }, QL_CAPACITY_TOO_LARGE, 1},
      {"disk: largest capacity", [&] { return QlCreatePrimaryDisk(pool, u"D", 0x7FFFFFFFFFFFFFFFLL); }, QL_CAPACITY_TOO_LARGE, 1},

      // QlCreateSnapshot: three names, then the parent's record.
      {"snapshot: parent NULL", [&] { return QlCreateSnapshot(pool, nullptr, nullptr, 0); }, QL_NULL_POINTER},
      {"snapshot: name of 33", [&] { return QlCreateSnapshot(pool, u"DISK", k33.c_str(), 0); }, QL_BAD_RESOURCE_NAME},
      {"snapshot: parent unknown", [&] { return QlCreateSnapshot(pool, u"NONE", u"S", 0); }, QL_NO_SUCH_NAME, 1},
      {"delete disk: name empty", [&] { return QlDeleteDisk(pool, u""); }, QL_BAD_RESOURCE_NAME},

      // QlDeletePool: pool name, letter pairing, flags, served letters.
      {"delete pool: pool NULL", [&] { return QlDeletePool(nullptr, 3, 1, nullptr); }, QL_NULL_POINTER},
      {"delete pool: letter pairing", [&] { return QlDeletePool(pool, 3, 1, nullptr); }, QL_BAD_UNIT_COUNT},
      {"delete pool: flags 3", [&] { return QlDeletePool(pool, 3, 2, "E1"); }, QL_BAD_FLAGS},
      {"delete pool: letter not alphabetic", [&] { return QlDeletePool(pool, 2, 2, "E1"); }, QL_BAD_UNIT_COUNT},
      {"delete pool: 27 served letters", [&] { return QlDeletePool(pool, 1, 27, letters27.c_str()); }, QL_BAD_UNIT_COUNT},

      // QlListResource: names, byte length, pool for a per-pool list, pool name, type.
      {"list: names NULL", [&] { return QlListResource(nullptr, 9, nullptr, &zero, &count); }, QL_NULL_POINTER},
      {"list: byte length 0", [&] { return QlListResource(nullptr, 9, names, &zero, &count); }, ERROR_INVALID_PARAMETER},
      {"list: disks of no pool", [&] { return QlListResource(nullptr, 1, names, &bytes, &count); }, ERROR_INVALID_PARAMETER},
      {"list: pool of 33", [&] { return QlListResource(long_pool, 9, names, &bytes, &count); }, QL_BAD_RESOURCE_NAME},
      {"list: type 5", [&] { return QlListResource(pool, 5, names, &bytes, &count); }, QL_BAD_RESOURCE_TYPE},
      {"list: type 0", [&] { return QlListResource(pool, 0, names, &bytes, &count); }, QL_BAD_RESOURCE_TYPE},

      // QlGetResourceInfo: record, length, pool name, type, name.
      {"info: record NULL", [&] { return QlGetResourceInfo(nullptr, 9, nullptr, 1, nullptr); }, QL_NULL_POINTER},
      {"info: length 351", [&] { return QlGetResourceInfo(nullptr, 9, nullptr, 351, &resource); }, QL_BUFFER_TOO_SMALL},
      {"info: pool NULL", [&] { return QlGetResourceInfo(nullptr, 9, nullptr, 352, &resource); }, QL_NULL_POINTER},
      {"info: type 5", [&] { return QlGetResourceInfo(pool, 5, nullptr, 352, &resource); }, QL_BAD_RESOURCE_TYPE},
      {"info: disk name of 33", [&] { return QlGetResourceInfo(pool, 1, k33.c_str(), 352, &resource); }, QL_BAD_RESOURCE_NAME},
      {"info: snapshot name NULL", [&] { return QlGetResourceInfo(pool, 3, nullptr, 352, &resource); }, QL_NULL_POINTER},
      {"info: unit number without digits", [&] { return QlGetResourceInfo(pool, 4, u"x1", 352, &resource); }, QL_BAD_RESOURCE_NAME},

      // QlGetPoolStats: length, record, pool name.
      {"stats: length 31", [&] { return QlGetPoolStats(nullptr, 31, nullptr); }, QL_BUFFER_TOO_SMALL},
      {"stats: record NULL", [&] { return QlGetPoolStats(nullptr, 32, nullptr); }, QL_NULL_POINTER},
      {"stats: pool empty", [&] { return QlGetPoolStats(u"", 32, &stats); }, QL_BAD_RESOURCE_NAME},

      {"reserve: unit NULL", [&] { return QlReserveStorageUnit(nullptr); }, QL_NULL_POINTER},
      {"release: unit NULL", [&] { return QlReleaseStorageUnit(nullptr); }, QL_NULL_POINTER},
      {"available: units NULL", [&] { return QlGetAvailableStorageUnits(nullptr, &zero, &count); }, QL_NULL_POINTER},
      {"available: count NULL", [&] { return QlGetAvailableStorageUnits(units, &zero, nullptr); }, QL_NULL_POINTER},
      {"available: byte length 0", [&] { return QlGetAvailableStorageUnits(units, &zero, &count); }, ERROR_INVALID_PARAMETER},

      // QlMapDriveLetter: pool, name, drive string, its conversion.
      {"map: pool of 33", [&] { return QlMapDriveLetter(long_pool, nullptr, u"EE"); }, QL_BAD_RESOURCE_NAME},
      {"map: name NULL", [&] { return QlMapDriveLetter(pool, nullptr, u"EE"); }, QL_NULL_POINTER},
      {"map: drive NULL", [&] { return QlMapDriveLetter(pool, u"DISK", nullptr); }, QL_NULL_POINTER},
      {"map: drive EE", [&] { return QlMapDriveLetter(pool, u"DISK", u"EE"); }, QL_BAD_DRIVE_LETTER},
      {"map: drive 1:", [&] { return QlMapDriveLetter(pool, u"DISK", u"1:"); }, QL_BAD_DRIVE_LETTER},

      // QlUnmapDriveLetter: NULLs, drive string, then the three conversions.
      {"unmap: drive NULL", [&] { return QlUnmapDriveLetter(pool, nullptr, u"DISK", 0); }, QL_NULL_POINTER},
      {"unmap: pool NULL", [&] { return QlUnmapDriveLetter(nullptr, u"1", u"DISK", 0); }, QL_NULL_POINTER},
      {"unmap: drive E", [&] { return QlUnmapDriveLetter(long_pool, u"E", u"DISK", 0); }, QL_BAD_DRIVE_LETTER},
      {"unmap: pool of 33", [&] { return QlUnmapDriveLetter(long_pool, u"E:", u"DISK", 0); }, QL_BAD_RESOURCE_NAME},
      {"unmap: drive string of 9", [&] { return QlUnmapDriveLetter(pool, u"E:\\abcdef", u"DISK", 0); }, QL_BAD_RESOURCE_NAME},

      {"query: name NULL", [&] { return QlQueryNameSpace(nullptr, pool); }, QL_NULL_POINTER},
      {"query: owner NULL", [&] { return QlQueryNameSpace(u"POOL", nullptr); }, QL_NULL_POINTER},
  };

  for (const Row& row : rows) {
    // Without this the operations of earlier rows would still be in the list, and the comparison
    // below would fail for rows that sent nothing.
    ClearReceived();
    // EXPECT and not ASSERT, so a failing row does not hide the rows after it; row.what names the
    // one that failed.
    EXPECT_EQ(row.call(), row.expected) << row.what;
    // Parentheses matter here: they build row.queries copies of the operation, so 0 gives an empty
    // list. Braces would build a list of two elements from the two values.
    std::vector<ULONG> expected_ops(row.queries, QlOpGetResourceInfo);
    // Compares the whole list, so a refused request that was sent anyway shows up as an extra
    // entry, and so does a second query.
    EXPECT_EQ(ReceivedOps(), expected_ops) << row.what;
  }
  // A 32-character name is accepted (it reaches the driver).
  ClearReceived();
  // None of the checks in QlDeleteDisk answers QL_NOT_SUPPORTED, so this status can only have come
  // from the fake driver.
  EXPECT_EQ(QlDeleteDisk(k32.c_str(), k32.c_str()), QL_NOT_SUPPORTED);
  // ASSERT here, because the next line takes element 0 and would read past the end of an empty
  // list.
  ASSERT_EQ(ReceivedOps(), std::vector<ULONG>{QlOpDeleteQuillet});
  const QlMgmtRequest sent = ReceivedRequests()[0];
  // The string is read up to the first NUL, so this also shows that the terminator sits right
  // after the 32nd character and that the name was not cut.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.payload + qlpayload::kDiskName)), std::string(32, 'p'));
}

}  // namespace
}  // namespace qlapi_test
