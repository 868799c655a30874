// The operations of the management service VYRMGRS on a node of zhk-node with the snapshot-disk
// driver, called over its interface: creation to deletion with the name space checked byte by byte,
// format, bad input to every operation, two callers racing for one name, and callers who are not
// administrators.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "kernel/diskio.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "vyr_status.h"
#include "win32/device.h"
#include "win32/registry.h"

namespace zhk::e2e {
namespace {

// A pool, a virtual disk and a snapshot from creation to deletion through the service: after each
// step the name space holds exactly the expected records and the driver the expected objects.
TEST_F(VyrmgrsNode, CreateMapQueryUnmapDelete) {
  // The wrapper matters because a fatal failure inside a helper ends just that helper; without it
  // the test would run on against a service that did not start.
  ASSERT_NO_FATAL_FAILURE(StartWithService());

  // Not a cluster member: op 0 says so, op 2 answers that this node is not a cluster.
  LONG member = -1;
  // The -1 set beforehand tells a written answer from an untouched variable: success together with
  // 0 means that the operation ran and filled in "not a member".
  EXPECT_EQ(CallOperation0(&member), 0u);
  EXPECT_EQ(member, 0);
  _qlresourcename cluster{}, nodes[2] = {};
  LONG node_count = -1;
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &cluster, nodes, 2, &node_count); }),
            ULONG(VYR_NOT_A_CLUSTER));

  storageinfo units[2];
  // Both pool creations below use these two units. Unbinding or deleting a pool leaves the units
  // reserved, so the test releases them itself as its last step.
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  auto call = [](auto op) { return CallService(op); };

  // The pool: created, unbound (its record goes), bound again under another name (the record stands
  // under the name the driver found, and the name asked for is free).
  WCHAR pool[33] = u"Pool1";
  // The name goes in an array of 33 characters, 32 and the terminator, and not as a literal,
  // because the operation can write another name back into it, as the bind below does.
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  EXPECT_TRUE(RecordIs(u"Pool1", Expected(kEntryPool, u"Pool1")));
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"Pool1"});
  // Unbinding drops the record and the driver's object but leaves the pool on its units. That is
  // what lets the bind below find it again; QL_POOL_DELETE at the end of the test is the other way
  // to end a pool.
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_UNBIND); }), 0u);
  EXPECT_FALSE(HasEntry(u"Pool1"));
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  WCHAR asked[33] = u"Asked";
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreatePool(b, asked, units, 2, 64, QL_POOL_BIND); }), 0u);
  // The bind replaced the caller's text with the name found on the units. A caller that went on
  // using "Asked" would name a pool that neither the name space nor the driver knows.
  EXPECT_EQ(std::u16string(asked), u"Pool1");
  EXPECT_TRUE(RecordIs(u"Pool1", Expected(kEntryPool, u"Pool1")));
  EXPECT_FALSE(HasEntry(u"Asked"));
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"Pool1"});

  // A virtual disk: a name the name space holds is refused without the driver; failed creations
  // leave no record.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"pool1", 4); }),
            ULONG(QL_NAME_ALREADY_USED));
  // Capacities are in megabytes. Zero and negative values are refused as bad, while values that
  // are well formed but beyond the pool are refused as too large: 1 << 30 megabytes is 2^50 bytes.
  // LLONG_MAX would overflow if it were turned into bytes, so its row also shows that the size
  // does not wrap round to something that fits.
  const struct {
    LONGLONG capacity;
    ULONG status;
  } failing[] = {{0, QL_BAD_DISK_CAPACITY}, {-1, QL_BAD_DISK_CAPACITY}, {LLONG_MAX, QL_CAPACITY_TOO_LARGE},
                 {1 << 30, QL_CAPACITY_TOO_LARGE}};
  for (const auto& f : failing) {
    EXPECT_EQ(call([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk2", f.capacity); }),
              f.status)
        << f.capacity;
    // A record left behind by a failed creation would hold the name Disk2 with no disk of the
    // driver behind it, so the name space is looked at after each row and the driver once after
    // the loop.
    EXPECT_FALSE(HasEntry(u"Disk2")) << f.capacity;
  }
  EXPECT_TRUE(DriverNames(u"Pool1", QL_LIST_POOL_DISKS).empty());
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk1", 4); }), 0u);
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1")));
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", u"Disk1", u"Snap1", 0); }), 0u);
  // The record of a snapshot names the pool it lives in and not the disk it was taken from; the
  // parent Disk1 does not appear in it.
  EXPECT_TRUE(RecordIs(u"Snap1", Expected(kEntrySnapshot, u"Pool1")));
  const std::vector<std::u16string> both = {u"Disk1", u"Snap1"};
  // The driver lists snapshots among the disks of the pool, so one list type covers both kinds.
  // The vectors are compared whole: an extra, missing or doubled name fails.
  EXPECT_EQ(DriverNames(u"Pool1", QL_LIST_POOL_DISKS), both);

  // Map G: (asked in lower case; stored upper-case); a bad drive string changes nothing.
  for (const WCHAR* bad : {u"", u"1:", u"GG", u"g:\\"}) {
    // A drive string is one letter and a colon. The four rows each miss that differently: nothing
    // at all, a digit for the letter, a letter for the colon, and a third character after a
    // correct start.
    EXPECT_EQ(call([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", bad, u"Disk1", 0); }),
              ULONG(QL_BAD_DRIVE_LETTER))
        << ToUtf8(bad);
  }
  // Expected without its third argument describes a record with no drive letter, so this shows
  // that none of the refused strings left a letter in the record.
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1")));
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"g:", u"Disk1", 0); }), 0u);
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1", u'G')));
  WCHAR target[64];
  // QueryDosDeviceW answers 0 for a name that is not defined, so any other answer means the letter
  // exists as a device on the node and not just in the record.
  EXPECT_NE(QueryDosDeviceW(u"G:", target, 64), 0u);

  // Queries by drive and by name.
  _qlresourcename found{};
  // This operation takes a single character and not a drive string. It is asked in lower case
  // although the record holds G, so the search folds the case as mapping does.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlQueryByDrive(b, u'g', &found); }), 0u);
  EXPECT_EQ(std::u16string(found.Name), u"Disk1");
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlQueryNameSpace(b, u"Snap1", &found); }), 0u);
  // A query by name answers with the pool that owns the name. For Snap1 that is Pool1, neither the
  // snapshot itself nor its parent disk.
  EXPECT_EQ(std::u16string(found.Name), u"Pool1");

  // All resource records: the pool, its disk and snapshot, its two units; a short room says how many.
  std::vector<_qlgetresource> records(8);
  LONG entries = -1;
  // Room for 4 records is one short of the 1 + 2 + 2 = 5 there are. The call fails but still sets
  // the count, so a caller can learn the size, make room and ask again.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool1", records.data(), 4, &entries); }),
            ULONG(QL_BUFFER_TOO_SMALL));
  EXPECT_EQ(entries, 5);
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool1", records.data(), 8, &entries); }),
            0u);
  // This has to be fatal: the loop and the fixed indexes 0, 1 and 2 below rely on five filled
  // records.
  ASSERT_EQ(entries, 5);
  std::vector<ULONG> types;
  for (LONG i = 0; i < entries; ++i) types.push_back(records[size_t(i)].geResourceType);
  EXPECT_EQ(types, (std::vector<ULONG>{QL_RESOURCE_POOL, QL_RESOURCE_VIRTUAL_DISK, QL_RESOURCE_VIRTUAL_DISK,
                                       QL_RESOURCE_STORAGE_UNIT, QL_RESOURCE_STORAGE_UNIT}));
  _qlgetresource direct{};
  // The same record is fetched straight from the library, past the service, to serve as the
  // reference for what came over the interface.
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", sizeof direct, &direct), 0u);
  const _qlgetresource* disk_record = &records[1];
  // Disk1 and Snap1 both have the type virtual disk, and the test does not rely on which comes
  // first, so the record is picked by its name from positions 1 and 2.
  if (std::u16string(disk_record->geResourceHdr.geResourceName) != u"Disk1") disk_record = &records[2];
  // Comparing the raw bytes covers every field and also what lies behind the end of each name.
  // Both sides started as zeros.
  EXPECT_EQ(std::memcmp(disk_record, &direct, sizeof direct), 0);
  // The resource record carries the letter as the string "G:", upper-case and with its colon,
  // while the name space record compared above was built from the bare character.
  EXPECT_EQ(std::u16string(disk_record->geql.gePrimaryInfo.gsnpiDriveString), u"G:");
  _qlgetpoolstats stats{};
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlGetPoolStats(b, u"Pool1", &stats); }), 0u);
  _qlgetresource pool_record{};
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlGetResourceInfo(b, u"Pool1", QL_RESOURCE_POOL, u"Pool1", &pool_record); }),
            0u);
  // Position 0 is the pool, as the list of types showed, so asking for the pool alone has to give
  // the same bytes as asking for all resources.
  EXPECT_EQ(std::memcmp(&pool_record, &records[0], sizeof pool_record), 0);

  // Remap (op 62) moves a DOS device that is no disk's letter, never a disk's letter.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"P:", u"\\Device\\Harddisk1\\Partition0"));
  // The new letter comes first and the old one second. It is a move and not a copy: afterwards P:
  // is gone and R: leads to the target that P: had.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcVyrRemapDrive(b, u"r:", u"P:", 0); }), 0u);
  EXPECT_EQ(QueryDosDeviceW(u"P:", target, 64), 0u);
  ASSERT_NE(QueryDosDeviceW(u"R:", target, 64), 0u);
  EXPECT_EQ(std::u16string(target), u"\\Device\\Harddisk1\\Partition0");
  // At this point R: is a plain device, G: belongs to Disk1 and P: is undefined. A disk's letter
  // can be neither source nor target, and a source that does not exist answers QL_BAD_UNIT_NUMBER.
  // Moving a letter onto itself answers 0, for "r:" to "R:" after folding the case and even for
  // the disk's own G:, so equal letters are recognised before ownership is looked at.
  const struct {
    const WCHAR* to;
    const WCHAR* from;
    ULONG status;
  } remaps[] = {{u"R:", u"r:", 0},          {u"H:", u"g:", QL_LETTER_STILL_ASSIGNED},
                {u"G:", u"R:", QL_LETTER_STILL_ASSIGNED}, {u"H:", u"P:", QL_BAD_UNIT_NUMBER},
                {u"G:", u"G:", 0},          {u"", u"R:", QL_BAD_DRIVE_LETTER},
                {u"1:", u"R:", QL_BAD_DRIVE_LETTER}, {u"HH", u"R:", QL_BAD_DRIVE_LETTER},
                {u"h:\\", u"R:", QL_BAD_DRIVE_LETTER}};
  // No row changes a letter, so each starts from the same state and the rows do not depend on
  // their order. The queries for R: and G: after the loop confirm it.
  for (const auto& r : remaps) {
    EXPECT_EQ(call([&](handle_t b) { return ::RpcVyrRemapDrive(b, r.to, r.from, 0); }), r.status)
        << ToUtf8(r.to) << " " << ToUtf8(r.from);
  }
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"S:", u"\\Device\\Harddisk2\\Partition0"));
  // A target letter in use by a device that is no disk's answers QL_BAD_DRIVE_LETTER, unlike G: in
  // the table, which a disk holds and which answers QL_LETTER_STILL_ASSIGNED.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcVyrRemapDrive(b, u"S:", u"R:", 0); }), ULONG(QL_BAD_DRIVE_LETTER));
  EXPECT_NE(QueryDosDeviceW(u"R:", target, 64), 0u);
  EXPECT_NE(QueryDosDeviceW(u"G:", target, 64), 0u);
  // R: and S: belong to no disk, and the unmapping further down names G: alone, so the test takes
  // these two definitions away itself.
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"R:", nullptr));
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"S:", nullptr));

  // A snapshot whose record is being deleted refuses a letter, as a disk in use, and can still be deleted.
  ASSERT_EQ(SetNamespaceEntryState(u"Snap1", kStateDeleting, TRUE), ERROR_SUCCESS);
  // The state was set directly in the name space, which imitates a deletion under way on a
  // snapshot that the driver still has.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"H:", u"Snap1", 0); }),
            ULONG(QL_DISK_IN_USE));
  // The refusal must leave no device behind: a letter defined before the state was looked at would
  // still show here.
  EXPECT_EQ(QueryDosDeviceW(u"H:", target, 64), 0u);
  // Since the deleting state does not bar another deletion, one that stopped half way can be
  // repeated until both the driver's object and the record are gone.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool1", u"Snap1"); }), 0u);
  EXPECT_FALSE(HasEntry(u"Snap1"));
  EXPECT_EQ(DriverNames(u"Pool1", QL_LIST_POOL_DISKS), std::vector<std::u16string>{u"Disk1"});

  // Unmap, then delete everything.
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlUnmapDriveLetter(b, u"Pool1", u"G:", u"Disk1", 0); }), 0u);
  // Unmapping takes the letter out of the record, which is then the same as before the mapping.
  // The device and the query by drive must agree with it, as the next two checks show.
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1")));
  EXPECT_EQ(QueryDosDeviceW(u"G:", target, 64), 0u);
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlQueryByDrive(b, u'G', &found); }), ULONG(QL_NO_SUCH_NAME));
  // The pool refuses to go while it has a disk: its record stays ready.
  EXPECT_NE(call([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_DELETE); }), 0u);
  EXPECT_TRUE(RecordIs(u"Pool1", Expected(kEntryPool, u"Pool1")));
  // The order is forced: the disk goes first, because the pool was just refused while it still
  // held one.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool1", u"Disk1"); }), 0u);
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_DELETE); }), 0u);
  for (const WCHAR* name : {u"Pool1", u"Disk1"}) EXPECT_FALSE(HasEntry(name)) << ToUtf8(name);
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  for (storageinfo& u : units) EXPECT_EQ(call([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &u); }), 0u);
  DWORD reserved = 0;
  // With no buffer and room for 0 entries the call serves as a count. It can succeed only because
  // nothing is reserved any more.
  EXPECT_EQ(ListReservedStorageUnits(nullptr, 0, &reserved), ERROR_SUCCESS);
  EXPECT_EQ(reserved, 0u);
}

// Format (op 11) of a mapped virtual disk: FAT for flags 1, NTFS otherwise, with the label cut to what
// the file system holds; the volume read back is accepted by the file system's own tools. A format
// the tool refuses answers a failure.
TEST_F(VyrmgrsNode, FormatBuildsTheFileSystemOnAMappedDisk) {
  const std::string fatlabel = "/usr/sbin/fatlabel", fsck = "/usr/sbin/fsck.fat", ntfsinfo = "/usr/bin/ntfsinfo";
  for (const std::string& tool : {fatlabel, fsck, ntfsinfo}) {
    // The skip comes before the node is started, since GTEST_SKIP leaves the test at once and
    // nothing has to be undone yet.
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is missing (dosfstools, ntfs-3g)";
  }
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  constexpr LONGLONG kMegabytes = 8;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk1", kMegabytes); }), 0u);
  auto format = [](const WCHAR* label, LONG flags) {
    return CallService([&](handle_t b) { return ::RpcQlFormatPrimaryDisk(b, u"Pool1", u"Disk1", label, flags); });
  };
  // The disk exists but has no letter yet. Format reaches the volume through its drive letter, so
  // it is refused until the mapping on the next line is made.
  EXPECT_EQ(format(u"NoLetter", 1), ULONG(QL_BAD_DRIVE_LETTER));
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"G:", u"Disk1", 0); }), 0u);

  // The tools work on a copy of the volume in an ordinary file, so what they read is what the
  // device behind G: gave back.
  const std::string image = base_ + "/volume.img";
  // Flags 7 has the lowest bit set and still gives NTFS, so FAT is chosen by the value 1 and not
  // by testing a bit. The last label is cut to the 11 characters of a FAT label, "-n Longer T";
  // its leading "-n" also shows that the label is not taken for an option of the tool. That row
  // must stay a FAT one, because the check after the loop runs fsck.fat on what it leaves.
  const struct {
    LONG flags;
    const WCHAR* label;
    bool fat;
    std::string expected;
  } rows[] = {{1, u"ZhkFat", true, "ZhkFat"},
              {0, u"Zhk Ntfs", false, "Zhk Ntfs"},
              {7, u"Seven", false, "Seven"},
              {1, u"-n Longer Than Eleven", true, "-n Longer T"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    // Each row formats over the file system of the row before. A failure must end the test here,
    // or the image would show the older volume and the checks would report the wrong cause.
    ASSERT_EQ(format(r.label, r.flags), 0u);
    ASSERT_TRUE(SaveVolume(u'G', image));
    std::string out;
    if (r.fat) {
      // With -n fsck.fat checks without repairing, and exit code 0 means that it found nothing
      // wrong.
      EXPECT_EQ(RunProgram(fsck, {"-n", image}, &out), 0) << out;
      ASSERT_EQ(RunProgram(fatlabel, {image}, &out), 0) << out;
      // Only the first line of the output is the label; the rest, with the line break, is cut off
      // before the comparison.
      EXPECT_EQ(out.substr(0, out.find('\n')), r.expected);
    } else {
      ASSERT_EQ(RunProgram(ntfsinfo, {"-m", image}, &out), 0) << out;
      // The line break is part of the text searched for, so a volume name that merely begins with
      // the expected one does not pass.
      EXPECT_NE(out.find("Volume Name: " + r.expected + "\n"), std::string::npos) << out;
    }
  }
  // A label the tool refuses: the format answers its failure, and the volume keeps its file system.
  EXPECT_EQ(format(u"A*B", 1), ULONG(ERROR_GEN_FAILURE));
  // The image is saved anew, as the old file would show the volume from before the refused format.
  // The volume is still the FAT one of the last row.
  ASSERT_TRUE(SaveVolume(u'G', image));
  std::string out;
  EXPECT_EQ(RunProgram(fsck, {"-n", image}, &out), 0) << out;
}

// Bad input to every operation answers its status (or the run time's fault when the caller's stub
// refuses to send it) and changes nothing on the node; the service goes on answering.
TEST_F(VyrmgrsNode, BadInputAnswersItsStatusAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk1", 4); }), 0u);
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"G:", u"Disk1", 0); }), 0u);
  // Every row below is measured against this state, so all valid set-up must be finished before it
  // is read.
  const NodeState before = ReadNodeState();
  // Four entries: two storage units, one pool and one disk. The letter G: adds none, because it is
  // kept in the record of the disk.
  ASSERT_EQ(before.entries.size(), 4u);

  // The lengths stand on either side of two limits. A name may have 32 characters, so 33 reach the
  // service and are refused there as a bad name. A string of 256 still travels and gets the same
  // answer, while with 257 the stub itself refuses and the service does not see the call.
  const std::u16string n33(33, u'a'), n256(256, u'b'), n257(257, u'c');
  const WCHAR* foreign = u"\u6c60";      // outside the 8-bit code page
  // "Po" is a valid name that nothing holds, so the rows using it add a second mistake, no units
  // or a capacity of 0. Answering that second mistake shows that the name passed, and nothing gets
  // created.
  const WCHAR with_nul[] = u"Po\0ol";    // travels as "Po"
  const ULONG denied_null = RPC_X_NULL_REF_POINTER, bound = RPC_X_INVALID_BOUND;
  // A well-formed unit that exists nowhere: its identity is freshly made and the node has no disk
  // with the number 99. Rows that pass it to an operation which may write into it use a copy.
  storageinfo stranger{1, CreateGuid(), 99, 1, 0, QL_CAPACITY_MB, 16};
  // What the library answers for the same request, for rows the driver decides.
  GUID g{};
  // These statuses are taken from the library at run time and not written down, so the rows check
  // that the service passes the library's answer on unchanged, whatever the driver chooses to say.
  const ULONG no_pool_disk = QlCreatePrimaryDisk(u"NoPool", u"Disk9", 4);
  const ULONG no_parent = QlCreateSnapshot(u"Pool1", u"NoDisk", u"Snap9", 0);
  const ULONG delete_unknown = QlDeleteDisk(u"Pool1", u"NoDisk");
  const ULONG delete_busy_pool = QlDeletePool(u"Pool1", QL_POOL_DELETE, 0, nullptr);
  _qlgetresource probe{};
  const ULONG unknown_disk = QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"NoDisk", sizeof probe, &probe);
  _qlresourcename listed[2];
  ULONG list_bytes = sizeof listed, list_count = 0;
  const ULONG no_pool_list = QlListResource(u"NoPool", QL_LIST_POOL_DISKS, listed, &list_bytes, &list_count);
  const ULONG guid_of_99 = QlGetGuidByUnit(&g, 99);
  ULONG number = 0;
  const ULONG unit_of_stranger = QlGetUnitByGuid(stranger.gsiUnitId, &number);
  const ULONG release_stranger = QlReleaseStorageUnit(&stranger);
  const ULONG write_99 = QlWriteGuidOnDisk(stranger.gsiUnitId, 99);
  // The direct calls above were all meant to fail. Had one of them changed something, every row
  // would be compared with a state that no longer holds, so the test stops here.
  ASSERT_EQ(ReadNodeState(), before);

  LONG out = 0;
  _qlresourcename name{}, names[4] = {};
  std::vector<_qlgetresource> records(4);
  std::vector<storageinfo> room(4);
  std::vector<WCHAR> text(600, u'x');  // no terminator
  _qlgetresource junk;
  std::memset(&junk, 0xFF, sizeof junk);  // names without terminators
  _qlgetpoolstats stats{};
  storageinfo nine[9] = {};
  // All nine are copies of a unit that is really reserved, so the contents of the array are real
  // and the count is what gets refused.
  for (storageinfo& u : nine) u = units[0];
  // The label begins with the number of the operation, which together with the case identifies a
  // failing row; the call is delayed until the loop gives it a binding.
  struct Row {
    const char* what;
    std::function<LONG(handle_t)> call;
    ULONG expected;
  };
  // The calls capture by reference, so rows share their output variables, and text and junk are
  // looked at after the loop. Rows for operations that write back into a name or a unit make a
  // local copy first, which keeps the later rows independent. The rows for held names use "DISK1"
  // and "pool1": names are matched without regard to case and across kinds, a pool against a disk
  // and a disk against a pool.
  const Row rows[] = {
      {"0 no pointer", [&](handle_t b) { return ::RpcVyrIsClusterMember(b, nullptr); }, denied_null},
      {"1 no pointer", [&](handle_t b) { return ::RpcVyrGetAvailableDrives(b, nullptr); }, denied_null},
      {"2 negative count", [&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &name, names, -1, &out); }, bound},
      {"2 count above the cap", [&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &name, names, 65, &out); }, bound},
      {"2 no cluster", [&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &name, names, 1, &out); }, VYR_NOT_A_CLUSTER},
      {"3 no pointer", [&](handle_t b) { return ::RpcVyrGetInstalledComponents(b, nullptr); }, denied_null},
      {"4 short room", [&](handle_t b) { return ::RpcQlGetErrorString(b, 0x20000001, text.data(), 511); },
       QL_BUFFER_TOO_SMALL},
      {"4 negative count", [&](handle_t b) { return ::RpcQlGetErrorString(b, 0x20000001, text.data(), -1); }, bound},
      {"4 buffer without terminator", [&](handle_t b) { return ::RpcQlGetErrorString(b, 0x20000001, text.data(), 600); },
       0},
      {"4 no buffer", [&](handle_t b) { return ::RpcQlGetErrorString(b, 0x20000001, nullptr, 0); }, QL_NULL_POINTER},
      {"5 no units", [&](handle_t b) { return ::RpcQlAddStorageUnits(b, u"Pool1", units, 0); }, QL_BAD_UNIT_COUNT},
      {"5 nine units", [&](handle_t b) { return ::RpcQlAddStorageUnits(b, u"Pool1", nine, 9); }, QL_BAD_UNIT_COUNT},
      {"5 long pool name", [&](handle_t b) { return ::RpcQlAddStorageUnits(b, n33.c_str(), units, 1); },
       QL_BAD_RESOURCE_NAME},
      {"6 empty name", [&](handle_t b) { WCHAR p[33] = u""; return ::RpcQlCreatePool(b, p, units, 2, 64, 2); },
       QL_NULL_POINTER},
      {"6 name filling its room", [&](handle_t b) {
         WCHAR p[33];
         // All 33 places are filled and none is left for the terminator. The stub finds no end
         // within the bound and refuses to send, so the answer is the run time's and not a bad
         // name.
         std::fill(std::begin(p), std::end(p), u'p');
         return ::RpcQlCreatePool(b, p, units, 2, 64, 2);
       }, bound},
      {"6 foreign name", [&](handle_t b) { WCHAR p[33] = u"\u6c60"; return ::RpcQlCreatePool(b, p, units, 2, 64, 2); },
       QL_BAD_RESOURCE_NAME},
      {"6 control character", [&](handle_t b) { WCHAR p[33] = u"P\tq"; return ::RpcQlCreatePool(b, p, units, 2, 64, 2); },
       QL_BAD_RESOURCE_NAME},
      {"6 NUL inside, no units", [&](handle_t b) {
         WCHAR p[33] = {};
         // The array is copied whole, six characters with both NULs, so "ol" really stands behind
         // the first NUL. A copy made as a string would have stopped at "Po" and tested nothing
         // special.
         std::copy(std::begin(with_nul), std::end(with_nul), p);
         return ::RpcQlCreatePool(b, p, units, 0, 64, 2);
       }, QL_BAD_UNIT_COUNT},
      {"6 flags 3", [&](handle_t b) { WCHAR p[33] = u"Pool2"; return ::RpcQlCreatePool(b, p, units, 2, 64, 3); },
       QL_BAD_FLAGS},
      {"6 segment size 15", [&](handle_t b) { WCHAR p[33] = u"Pool2"; return ::RpcQlCreatePool(b, p, units, 2, 15, 2); },
       QL_BAD_SEGMENT_SIZE},
      {"6 held name", [&](handle_t b) { WCHAR p[33] = u"DISK1"; return ::RpcQlCreatePool(b, p, units, 2, 64, 2); },
       QL_NAME_ALREADY_USED},
      {"7 empty pool", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"", u"Disk9", 4); }, QL_NULL_POINTER},
      {"7 33 characters", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", n33.c_str(), 4); },
       QL_BAD_RESOURCE_NAME},
      {"7 256 characters", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", n256.c_str(), 4); },
       QL_BAD_RESOURCE_NAME},
      {"7 257 characters", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", n257.c_str(), 4); }, bound},
      {"7 foreign name", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", foreign, 4); },
       QL_BAD_RESOURCE_NAME},
      {"7 escape sequence", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"D\x1b[2J", 4); },
       QL_BAD_RESOURCE_NAME},
      {"7 NUL inside, capacity 0", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", with_nul, 0); },
       QL_BAD_DISK_CAPACITY},
      {"7 capacity -1", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk9", -1); },
       QL_BAD_DISK_CAPACITY},
      {"7 largest capacity", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk9", LLONG_MAX); },
       QL_CAPACITY_TOO_LARGE},
      {"7 held name", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"pool1", 4); },
       QL_NAME_ALREADY_USED},
      {"7 no such pool", [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"NoPool", u"Disk9", 4); }, no_pool_disk},
      {"8 long parent", [&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", n33.c_str(), u"Snap9", 0); },
       QL_BAD_RESOURCE_NAME},
      {"8 empty snapshot", [&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", u"Disk1", u"", 0); },
       QL_NULL_POINTER},
      {"8 DEL", [&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", u"Disk1", u"S\x7f", 0); },
       QL_BAD_RESOURCE_NAME},
      {"8 C1 control", [&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", u"Disk1", u"S\x81", 0); },
       QL_BAD_RESOURCE_NAME},
      {"8 no such parent", [&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", u"NoDisk", u"Snap9", 0); },
       no_parent},
      {"9 empty name", [&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool1", u""); }, QL_NULL_POINTER},
      {"9 no such disk", [&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool1", u"NoDisk"); }, delete_unknown},
      {"10 flags 3", [&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", 3); }, QL_BAD_FLAGS},
      {"10 long name", [&](handle_t b) { return ::RpcQlDeletePool(b, n33.c_str(), 1); }, QL_BAD_RESOURCE_NAME},
      {"10 pool with a disk", [&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", 1); }, delete_busy_pool},
      {"11 empty pool", [&](handle_t b) { return ::RpcQlFormatPrimaryDisk(b, u"", u"Disk1", u"L", 1); }, QL_NULL_POINTER},
      {"11 no such disk", [&](handle_t b) { return ::RpcQlFormatPrimaryDisk(b, u"Pool1", u"NoDisk", u"L", 1); },
       unknown_disk},
      {"12 negative count", [&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool1", records.data(), -1, &out); },
       bound},
      {"12 no room", [&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool1", records.data(), 0, &out); },
       QL_BUFFER_TOO_SMALL},
      {"12 no such pool", [&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"NoPool", records.data(), 4, &out); },
       no_pool_list},
      {"13 negative count", [&](handle_t b) { return ::RpcQlGetAvailableStorageUnits(b, room.data(), -1, &out); }, bound},
      {"13 count above the cap", [&](handle_t b) { return ::RpcQlGetAvailableStorageUnits(b, room.data(), 257, &out); },
       bound},
      {"14 no such unit", [&](handle_t b) { storageinfo u = stranger; return ::RpcQlGetGuidByUnit(b, &u); }, guid_of_99},
      {"15 empty pool", [&](handle_t b) { return ::RpcQlGetPoolStats(b, u"", &stats); }, QL_BAD_RESOURCE_NAME},
      {"16 type 9", [&](handle_t b) { return ::RpcQlGetResourceInfo(b, u"Pool1", 9, u"Disk1", &junk); },
       QL_BAD_RESOURCE_TYPE},
      {"16 unit without digits", [&](handle_t b) { return ::RpcQlGetResourceInfo(b, u"Pool1", 4, u"abc", &junk); },
       QL_BAD_RESOURCE_NAME},
      {"16 unterminated names in the record", [&](handle_t b) {
         // This is the one row that succeeds with junk. The names full of 0xFF are only the
         // caller's old contents, so they must not disturb the call, and the record is compared
         // after the loop.
         return ::RpcQlGetResourceInfo(b, u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", &junk);
       }, 0},
      {"17 no such unit", [&](handle_t b) { storageinfo u = stranger; return ::RpcQlGetUnitByGuid(b, &u); },
       unit_of_stranger},
      {"18 type 5", [&](handle_t b) { return ::RpcQlListResource(b, u"Pool1", 5, names, 4, &out); }, QL_BAD_RESOURCE_TYPE},
      {"18 no room", [&](handle_t b) { return ::RpcQlListResource(b, u"Pool1", 1, names, 0, &out); }, QL_NULL_POINTER},
      {"18 disks without a pool", [&](handle_t b) { return ::RpcQlListResource(b, nullptr, 1, names, 4, &out); },
       ERROR_INVALID_PARAMETER},
      {"18 negative count", [&](handle_t b) { return ::RpcQlListResource(b, u"Pool1", 1, names, -1, &out); }, bound},
      {"19 empty drive", [&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"", u"Disk1", 0); },
       QL_BAD_DRIVE_LETTER},
      {"19 1:", [&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"1:", u"Disk1", 0); }, QL_BAD_DRIVE_LETTER},
      {"19 GG", [&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"GG", u"Disk1", 0); }, QL_BAD_DRIVE_LETTER},
      {"19 g:\\", [&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"h:\\", u"Disk1", 0); },
       QL_BAD_DRIVE_LETTER},
      {"19 long name", [&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"H:", n33.c_str(), 0); },
       QL_BAD_RESOURCE_NAME},
      {"20", [&](handle_t b) { return ::RpcQlUnsupportedOp(b, 1, u"x", 0); }, QL_NOT_SUPPORTED},
      {"21 not a letter", [&](handle_t b) { return ::RpcQlQueryByDrive(b, u'1', &name); }, QL_NO_SUCH_NAME},
      {"22 empty", [&](handle_t b) { return ::RpcQlQueryNameSpace(b, u"", &name); }, QL_NO_SUCH_NAME},
      {"22 256 characters", [&](handle_t b) { return ::RpcQlQueryNameSpace(b, n256.c_str(), &name); }, QL_NO_SUCH_NAME},
      {"23 no such unit", [&](handle_t b) { storageinfo u = stranger; return ::RpcQlReleaseStorageUnit(b, &u); },
       release_stranger},
      {"24 no units", [&](handle_t b) { return ::RpcQlRemoveStorageUnits(b, u"Pool1", units, 0); }, QL_BAD_UNIT_COUNT},
      {"25 no such unit", [&](handle_t b) { storageinfo u = stranger; return ::RpcQlReserveStorageUnit(b, &u); },
       QL_BAD_UNIT_NUMBER},
      {"26 1:", [&](handle_t b) { return ::RpcQlUnmapDriveLetter(b, u"Pool1", u"1:", u"Disk1", 0); },
       QL_BAD_DRIVE_LETTER},
      {"26 empty drive", [&](handle_t b) { return ::RpcQlUnmapDriveLetter(b, u"Pool1", u"", u"Disk1", 0); },
       QL_BAD_DRIVE_LETTER},
      {"26 not its letter", [&](handle_t b) { return ::RpcQlUnmapDriveLetter(b, u"Pool1", u"H:", u"Disk1", 0); },
       QL_BAD_DRIVE_LETTER},
      {"27 no such unit", [&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, stranger.gsiUnitId, 99); }, write_99},
      {"62 empty", [&](handle_t b) { return ::RpcVyrRemapDrive(b, u"", u"G:", 0); }, QL_BAD_DRIVE_LETTER},
      {"62 1:", [&](handle_t b) { return ::RpcVyrRemapDrive(b, u"1:", u"G:", 0); }, QL_BAD_DRIVE_LETTER},
      {"62 GG", [&](handle_t b) { return ::RpcVyrRemapDrive(b, u"H:", u"GG", 0); }, QL_BAD_DRIVE_LETTER},
      {"62 h:\\", [&](handle_t b) { return ::RpcVyrRemapDrive(b, u"h:\\", u"G:", 0); }, QL_BAD_DRIVE_LETTER},
      {"62 a disk's letter", [&](handle_t b) { return ::RpcVyrRemapDrive(b, u"H:", u"G:", 0); },
       QL_LETTER_STILL_ASSIGNED},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CallService(r.call), r.expected) << r.what;
    // The state is read after each row and not once at the end, so the first row reported is the
    // one that changed it. The next call also shows that the service survived the previous one.
    EXPECT_TRUE(ReadNodeState() == before) << r.what;
  }
  // The buffer went in as 600 times x without an end. Building a string from it stops at the first
  // NUL, so equality also shows that the service terminated the text right after its line break.
  EXPECT_EQ(std::u16string(text.data()), u"Another pool, virtual disk, or snapshot already has this name.\r\n");
  // The record that came in with unterminated names was filled like the library fills it.
  _qlgetresource direct{};
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", sizeof direct, &direct), 0u);
  // Not one of the 0xFF bytes may remain where the library writes something else: the whole record
  // comes back, not just the fields in use.
  EXPECT_EQ(std::memcmp(&junk, &direct, sizeof direct), 0);
  // A last valid request after all the refusals: the service still answers, and G: still leads to
  // Disk1.
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlQueryByDrive(b, u'G', &name); }), 0u);
  EXPECT_EQ(std::u16string(name.Name), u"Disk1");
}

// Two connections creating one name at once: one creates it, the other is told the name is taken, and
// the driver holds one object of that name.
TEST_F(VyrmgrsNode, TwoConnectionsCreatingOneName) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  for (int round = 0; round < 5; ++round) {
    // The disks of earlier rounds stay in the pool, so each round needs a name of its own, Race0
    // to Race4. With a reused name both callers would be refused.
    const std::u16string disk = u"Race" + FromUtf8(std::to_string(round));
    std::atomic<int> ready{0};
    ULONG answers[2] = {};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      // The rest is captured by reference and outlives the threads, which are joined in the same
      // round; each writes its own element of answers, so no lock is needed.
      callers.emplace_back([&, i] {
        answers[i] = CallService([&](handle_t b) {
          // The callers wait for each other inside the call, when each already has its binding.
          // Waiting earlier would let the time taken to bind pull the two requests apart and the
          // race would seldom happen.
          ready.fetch_add(1);
          while (ready.load() < 2) std::this_thread::yield();
          return ::RpcQlCreatePrimaryDisk(b, u"Pool1", disk.c_str(), 1);
        });
      });
    }
    // The answers may be read only after both threads have ended.
    for (std::thread& t : callers) t.join();
    std::vector<ULONG> got(answers, answers + 2);
    // Either caller may win, so the answers are sorted first: success is 0 and comes before the
    // refusal, whichever thread got it.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<ULONG>{0, QL_NAME_ALREADY_USED})) << round;
    std::vector<std::u16string> disks = DriverNames(u"Pool1", QL_LIST_POOL_DISKS);
    EXPECT_EQ(std::count(disks.begin(), disks.end(), disk), 1) << round;
    // The losing request must not clear away the winner's record while undoing its own attempt;
    // the record has to be there and complete.
    EXPECT_TRUE(RecordIs(disk.c_str(), Expected(kEntryVirtualDisk, u"Pool1"))) << round;
  }
}

// A new identity goes only on a disk that no node holds by the identity it carries: one the name space
// records as reserved, by this node (its driver has a filter on it) or by another node of the cluster
// (a record alone: this node's driver knows nothing of it), keeps its identity and the write is
// refused as a disk in use; a disk whose record went is written again. A node that cannot read the
// name space cannot tell, and writes nothing.
TEST_F(VyrmgrsNode, NoNewIdentityForAHeldUnit) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  auto write = [](const GUID& id, LONG disk) {
    return CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, id, disk); });
  };
  // Asks the service which disk has this identity. The unit goes in with just the identity filled,
  // and the number comes back in it; an unknown identity answers an error, so both the status and
  // the number have to match.
  auto carries = [](ULONG disk, const GUID& id) {
    storageinfo unit{};
    unit.gsiUnitId = id;
    return CallService([&](handle_t b) { return ::RpcQlGetUnitByGuid(b, &unit); }) == 0 && unit.gsiUnitNumber == disk;
  };
  struct Row {
    const char* what;
    bool reserve_here;
  };
  const Row rows[] = {{"reserved on this node", true}, {"recorded by another node", false}};
  for (const Row& r : rows) {
    storageinfo unit = {1, CreateGuid(), 1, 1, 0, QL_CAPACITY_MB, 16};
    // The first write succeeds because no record holds the identity the disk carries at this
    // moment. It gives the disk a known identity for the rest of the row.
    ASSERT_EQ(write(unit.gsiUnitId, 1), 0u) << r.what;
    // The entry of a unit is named after its identity, not its disk number, which is how a record
    // can be matched to a disk whichever node made it.
    const std::u16string entry = UnitEntryName(unit.gsiUnitId);
    if (r.reserve_here) {
      ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &unit); }), 0u) << r.what;
    } else {
      // The record is written by hand and the driver is not told, which is how a reservation by
      // another node looks from here. The pool name is empty because the unit is in no pool, and
      // the identity is filled in separately since Expected does not take one.
      NamespaceRecord record = Expected(kEntryStorageUnit, u"");
      record.UnitId = unit.gsiUnitId;
      ASSERT_EQ(CreateNamespaceEntry(entry.c_str(), &record, sizeof record), DWORD(ERROR_SUCCESS)) << r.what;
    }
    // A new identity would cut the disk off from its record, which is found by the old one. The
    // checks that follow make sure that the refusal left both the disk and the record as they
    // were.
    EXPECT_EQ(write(CreateGuid(), 1), ULONG(QL_DISK_IN_USE)) << r.what;
    EXPECT_TRUE(carries(1, unit.gsiUnitId)) << r.what;
    EXPECT_TRUE(HasEntry(entry.c_str())) << r.what;
    // Each kind is undone the way it was made: the service releases the reservation it knows, and
    // the record written by hand is deleted by hand. Either way no record holds the disk
    // afterwards.
    if (r.reserve_here) {
      ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &unit); }), 0u) << r.what;
    } else {
      ASSERT_EQ(DeleteNamespaceEntry(entry.c_str()), DWORD(ERROR_SUCCESS)) << r.what;
    }
    const GUID next = CreateGuid();
    // The same request as the refused one, on the same disk, now goes through, so it was the
    // record that stood in its way. The disk is left unheld for the next row.
    EXPECT_EQ(write(next, 1), 0u) << r.what;
    EXPECT_TRUE(carries(1, next)) << r.what;
  }
  // A cluster member (its cluster service automatic) whose cluster does not answer has no name space
  // to ask: the disk keeps its identity and the write is refused with the name space's error.
  const GUID kept = CreateGuid();
  // This write comes before the node is turned into a cluster member, while the name space can
  // still be read; afterwards it would be refused as well.
  ASSERT_EQ(write(kept, 1), 0u);
  HKEY clussvc = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ClusSvc", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &clussvc, nullptr),
            ERROR_SUCCESS);
  const DWORD automatic = 2;
  ASSERT_EQ(RegSetValueExW(clussvc, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&automatic), sizeof automatic),
            ERROR_SUCCESS);
  // The service was not restarted after the registry change, so it looks at the membership anew
  // and does not keep what it saw at the start. The error comes from the name space and not
  // QL_DISK_IN_USE, because nobody could say whether the disk is held.
  EXPECT_EQ(write(CreateGuid(), 1), ULONG(ERROR_CANTOPEN));
  // The value is removed before the last check, so the node is no cluster member again when the
  // service is asked about the disk.
  RegDeleteValueW(clussvc, u"Start");
  RegCloseKey(clussvc);
  EXPECT_TRUE(carries(1, kept));
}

// A caller without an administrators group is refused every operation and changes nothing; a member
// of the node's administrators group is served.
TEST_F(VyrmgrsNode, OnlyAdministratorsAreServed) {
  // Root is needed to change groups and user in the children below, and the group must exist
  // because the service is started with it as the administrators group.
  if (geteuid() != 0 || !getgrnam("nogroup")) GTEST_SKIP() << "needs root and the group nogroup";
  ASSERT_NO_FATAL_FAILURE(StartWithService("nogroup"));
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  const NodeState before = ReadNodeState();
  // In a child running as nobody with `groups`: the operations in turn, with arguments that an
  // administrator's call would act on. Answers the first that was not refused with access denied, -1
  // when all were, -2 when the child could not drop its rights.
  auto first_served = [&](std::vector<gid_t> groups) {
    // Two more answers besides those above: -3 when there is no pipe and -4 when the child ended
    // without sending a result. Neither can be mistaken for -1, so a broken child does not pass as
    // a refused one.
    int fds[2];
    if (pipe(fds) != 0) return -3;
    // The rights are dropped in a child because a process that gives up root with setuid cannot
    // take it back, and the test still needs it for the next call and for clearing up.
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      int result = -2;
      // The groups must be set before the user, since a process that is no longer root may not
      // change them. The main group 65530 is not the administrators group, so the list handed in
      // alone decides whether the caller counts as an administrator.
      if (setgroups(groups.size(), groups.data()) == 0 && setgid(65530) == 0 && setuid(65534) == 0) {
        // A unit that is really reserved, so that releasing it, for example, would succeed and
        // show in the node's state if the caller were let through.
        storageinfo unit = units[0];
        WCHAR pool[33] = u"Pool9";
        LONG out = 0;
        _qlresourcename name{}, node_names[2];
        WCHAR text[512];
        _qlgetresource record{};
        _qlgetpoolstats stats{};
        std::vector<_qlgetresource> records(4);
        // Each operation stands with its number, which becomes the answer if it is served: 0 to 27
        // and 62. The capture is by reference to the child's own variables, so nothing written
        // here reaches the parent.
        const std::vector<std::pair<int, std::function<LONG(handle_t)>>> ops = {
            {0, [&](handle_t b) { return ::RpcVyrIsClusterMember(b, &out); }},
            {1, [&](handle_t b) { return ::RpcVyrGetAvailableDrives(b, &out); }},
            {2, [&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &name, node_names, 2, &out); }},
            {3, [&](handle_t b) { return ::RpcVyrGetInstalledComponents(b, &out); }},
            {4, [&](handle_t b) { return ::RpcQlGetErrorString(b, 0x20000001, text, 512); }},
            {5, [&](handle_t b) { return ::RpcQlAddStorageUnits(b, u"Pool9", &unit, 1); }},
            {6, [&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }},
            {7, [&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool9", u"Disk9", 4); }},
            {8, [&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool9", u"Disk9", u"Snap9", 0); }},
            {9, [&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool9", u"Disk9"); }},
            {10, [&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool9", 1); }},
            {11, [&](handle_t b) { return ::RpcQlFormatPrimaryDisk(b, u"Pool9", u"Disk9", u"L", 1); }},
            {12, [&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool9", records.data(), 4, &out); }},
            {13, [&](handle_t b) { return ::RpcQlGetAvailableStorageUnits(b, &unit, 1, &out); }},
            {14, [&](handle_t b) { return ::RpcQlGetGuidByUnit(b, &unit); }},
            {15, [&](handle_t b) { return ::RpcQlGetPoolStats(b, u"Pool9", &stats); }},
            {16, [&](handle_t b) { return ::RpcQlGetResourceInfo(b, u"Pool9", 2, u"Pool9", &record); }},
            {17, [&](handle_t b) { return ::RpcQlGetUnitByGuid(b, &unit); }},
            {18, [&](handle_t b) { return ::RpcQlListResource(b, nullptr, 2, &name, 1, &out); }},
            {19, [&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool9", u"H:", u"Disk9", 0); }},
            {20, [&](handle_t b) { return ::RpcQlUnsupportedOp(b, 1, u"x", 0); }},
            {21, [&](handle_t b) { return ::RpcQlQueryByDrive(b, u'G', &name); }},
            {22, [&](handle_t b) { return ::RpcQlQueryNameSpace(b, u"Pool9", &name); }},
            {23, [&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &unit); }},
            {24, [&](handle_t b) { return ::RpcQlRemoveStorageUnits(b, u"Pool9", &unit, 1); }},
            {25, [&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &unit); }},
            {26, [&](handle_t b) { return ::RpcQlUnmapDriveLetter(b, u"Pool9", u"H:", u"Disk9", 0); }},
            {27, [&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, CreateGuid(), 1); }},
            {62, [&](handle_t b) { return ::RpcVyrRemapDrive(b, u"H:", u"Q:", 0); }},
        };
        result = -1;
        for (const auto& [number, op] : ops) {
          // Anything but access denied counts as served, even an error of the operation itself:
          // that answer would mean the request had got past the check of the caller.
          if (CallService(op) != ULONG(RPC_S_ACCESS_DENIED)) {
            result = number;
            break;
          }
        }
      }
      if (write(fds[1], &result, sizeof result) < 0) {
      }
      // The child leaves with _exit so that it does not run the rest of the test, the fixture's
      // clearing up or the report of the test framework, all of which belong to the parent.
      _exit(0);
    }
    // The parent gives up its own writing end first. While it stayed open, the read below would
    // wait for ever for a child that died without writing, as the end of the pipe would not be
    // seen.
    close(fds[1]);
    int result = -4;
    if (read(fds[0], &result, sizeof result) != sizeof result) result = -4;
    close(fds[0]);
    // The child is collected after its result was read, so that no finished process is left
    // behind.
    waitpid(child, nullptr, 0);
    return result;
  };
  EXPECT_EQ(first_served({}), -1);
  // Being in some group is not enough: 65530 is a group other than the one the service was started
  // with, and its member is refused like a caller with no further group.
  EXPECT_EQ(first_served({65530}), -1);
  // The state is compared before the administrator's turn, so it speaks for the two refused
  // callers alone.
  EXPECT_TRUE(ReadNodeState() == before);
  // A member of the node's administrators group is served from the first operation on.
  EXPECT_EQ(first_served({65534}), 0);
}

}  // namespace
}  // namespace zhk::e2e
