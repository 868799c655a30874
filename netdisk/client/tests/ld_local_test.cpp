// Volume names, the memory and file disks, file names, and the client driver's event-log entries.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/tests/ld_env.h"

namespace ld_test {
namespace {

using LdLocal = LdTest;

// Runs ParseVolumeName over a table of names. A server part that itself begins with a backslash
// selects a local kind, matched with case, and that backslash stays in the result: three leading
// backslashes and Memory give the server "\Memory".
TEST_F(LdLocal, VolumeNamesSelectTheKind) {
  struct Case {
    const char16_t* name;
    NTSTATUS status;
    ULONG kind;
    std::u16string server, service;
  };
  const Case cases[] = {
      {u"\\\\SERVER\\disk1", STATUS_SUCCESS, LD_KIND_NETWORK, u"SERVER", u"disk1"},
      {u"\\\\\\Memory\\0", STATUS_SUCCESS, LD_KIND_MEMORY, u"\\Memory", u"0"},
      {u"\\\\\\File\\disk.img", STATUS_SUCCESS, LD_KIND_FILE, u"\\File", u"disk.img"},
      {u"\\\\\\memory\\0", STATUS_INVALID_PARAMETER, 0, u"", u""},
      {u"\\\\\\Other\\0", STATUS_INVALID_PARAMETER, 0, u"", u""},
      {u"\\\\a\\b", STATUS_SUCCESS, LD_KIND_NETWORK, u"a", u"b"},
      {u"\\\\ab\\", STATUS_INVALID_PARAMETER, 0, u"", u""},  // the service part is empty
      {u"\\\\abc", STATUS_INVALID_PARAMETER, 0, u"", u""},   // no second backslash
      {u"\\\\a\\", STATUS_INVALID_PARAMETER, 0, u"", u""},   // too short
      {u"\\a\\bcd", STATUS_INVALID_PARAMETER, 0, u"", u""},  // one backslash
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name, k.name + std::char_traits<char16_t>::length(k.name)));
    ULONG kind = 0, server_length = 0, service_length = 0;
    PCWSTR server = nullptr, service = nullptr;
    // Both parts come back as a pointer with a length, so the checks below build their strings
    // from the length and not from a terminator.
    EXPECT_EQ(ParseVolumeName(k.name, &kind, &server, &server_length, &service, &service_length), k.status);
    // For a refused name only the status is compared; the 0 and the empty strings in its row are
    // placeholders.
    if (k.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(kind, k.kind);
    EXPECT_EQ(std::u16string(server, server_length), k.server);
    EXPECT_EQ(std::u16string(service, service_length), k.service);
  }
}

// Completions of a memory disk are checked here without Done::Wait, so the test also requires each
// one to have run by the time its call returns.
TEST_F(LdLocal, AMemoryDiskHoldsWhatIsWrittenWithinItsSize) {
  LOGICAL_DISK* ld = nullptr;
  Done mounted;
  ASSERT_EQ(LDmount(&ld, u"\\\\\\Memory\\0", Done::Cb, &mounted), STATUS_SUCCESS);
  ASSERT_EQ(mounted.status, STATUS_SUCCESS);
  LD_VOLUME_INFO info{};
  Done vol;
  ASSERT_EQ(LDget_vol_info(ld, &info, Done::Cb, &vol), STATUS_SUCCESS);
  EXPECT_EQ(info.Size, 5ull << 20);
  // 5 MiB in cylinders of 32768 bytes gives 160; with 2 tracks each, a track holds 16384 bytes.
  EXPECT_EQ(info.Cylinders, ULONG((5ull << 20) / 32768));
  EXPECT_EQ(info.TracksPerCylinder, 2u);

  Buffer out(std::string(4096, 'm')), in(std::string(4096, '\0'));
  Done w, r, a;
  // Offset 5242880 - 4096 = 5238784, so the transfer ends exactly at the disk's size: the last
  // range that must still be accepted.
  ASSERT_EQ(LDwrite(ld, (5ull << 20) - 4096, 4096, out.mdl, Done::Cb, &w), STATUS_SUCCESS);
  ASSERT_EQ(LDread(ld, (5ull << 20) - 4096, 4096, in.mdl, Done::Cb, &r), STATUS_SUCCESS);
  EXPECT_EQ(in.bytes, out.bytes);
  // This starts on the last sector, inside the disk, but would run 3584 bytes past the end.
  EXPECT_EQ(LDread(ld, (5ull << 20) - 512, 4096, in.mdl, Done::Cb, &r), STATUS_INVALID_PARAMETER);
  // Offset plus length wraps round 64 bits to 411, so a bounds check that simply added them would
  // take the end to be inside the disk.
  EXPECT_EQ(LDread(ld, ~0ull - 100, 512, in.mdl, Done::Cb, &r), STATUS_INVALID_PARAMETER);
  // The range of 8192 bytes fits the disk, so it is the 4096-byte MDL that makes this request
  // invalid.
  EXPECT_EQ(LDwrite(ld, 0, 8192, out.mdl, Done::Cb, &w), STATUS_INVALID_PARAMETER);  // the buffer is shorter
  ASSERT_EQ(LDaccess(ld, Done::Cb, &a), STATUS_SUCCESS);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  Done dismounted;
  ASSERT_EQ(LDdismount(ld, Done::Cb, &dismounted), STATUS_SUCCESS);
  EXPECT_EQ(dismounted.calls, 1);
}

TEST_F(LdLocal, SizesAndFileNamesThatCannotBeUsedAreRefused) {
  struct Case {
    const char16_t* name;
    NTSTATUS status;
  };
  // The memory sizes are megabytes and may carry a base prefix: 0x101 is 257, one above the
  // default limit of 256. A malformed number and one that is merely too large give different
  // statuses. The file names must stay plain names in one folder, so separators, a colon and two
  // dots in a row are refused.
  const Case cases[] = {
      {u"\\\\\\Memory\\4294967296", STATUS_INVALID_PARAMETER},  // does not fit 32 bits
      {u"\\\\\\Memory\\12x", STATUS_INVALID_PARAMETER},
      {u"\\\\\\Memory\\257", STATUS_INSUFFICIENT_RESOURCES},  // above the limit
      {u"\\\\\\Memory\\0x101", STATUS_INSUFFICIENT_RESOURCES},
      {u"\\\\\\File\\..", STATUS_INVALID_PARAMETER},
      {u"\\\\\\File\\a..b", STATUS_INVALID_PARAMETER},
      {u"\\\\\\File\\a/b", STATUS_INVALID_PARAMETER},
      {u"\\\\\\File\\c:x", STATUS_INVALID_PARAMETER},
      {u"\\\\\\File\\a\\b", STATUS_INVALID_PARAMETER},
  };
  for (const Case& k : cases) {
    LOGICAL_DISK* ld = nullptr;
    Done done;
    EXPECT_EQ(LDmount(&ld, k.name, Done::Cb, &done), k.status)
        << std::string(k.name, k.name + std::char_traits<char16_t>::length(k.name));
    // A mount refused by its return value must not call the completion as well, or a caller would
    // handle the same failure twice.
    EXPECT_EQ(done.calls, 0);
  }
  LOGICAL_DISK* ld = nullptr;
  Done done;
  // The prefix 0b marks binary: 0b11 is 3, hence the 3 << 20 bytes checked below.
  ASSERT_EQ(LDmount(&ld, u"\\\\\\Memory\\0b11", Done::Cb, &done), STATUS_SUCCESS);  // 3 MB
  LD_VOLUME_INFO info{};
  ASSERT_EQ(LDget_vol_info(ld, &info, Done::Cb, &done), STATUS_SUCCESS);
  EXPECT_EQ(info.Size, 3ull << 20);
  ASSERT_EQ(LDdismount(ld, Done::Cb, &done), STATUS_SUCCESS);
}

// File disks live in the drivers folder of the system root, a folder of the test.
class LdFile : public LdTest {
 protected:
  // The folder has to exist and be set in options_ before SetUp, which passes the options to
  // KernelStartup; a constructor runs early enough. mkdtemp replaces the X characters in tmpl in
  // place.
  LdFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-ldfile-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/system32/drivers");
    options_.system_root = dir_;
  }
  // The fixture is destroyed after TearDown, so the kernel has shut down before its system root is
  // deleted.
  ~LdFile() override { std::filesystem::remove_all(dir_); }
  std::string HostFile(const std::string& name) { return dir_ + "/system32/drivers/" + name; }
  std::string dir_;
};

TEST_F(LdFile, AFileDiskIsMadeOnceAndHoldsWhatIsWritten) {
  LOGICAL_DISK* ld = nullptr;
  Done mounted;
  ASSERT_EQ(LDmount(&ld, u"\\\\\\File\\disk.img", Done::Cb, &mounted), STATUS_SUCCESS);
  ASSERT_EQ(mounted.status, STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(HostFile("disk.img")), 0xA00000u) << "an empty file becomes 10 MB";
  LD_VOLUME_INFO info{};
  Done vol;
  ASSERT_EQ(LDget_vol_info(ld, &info, Done::Cb, &vol), STATUS_SUCCESS);
  EXPECT_EQ(info.Size, 0xA00000u);
  EXPECT_EQ(info.Cylinders, 0xA00000u / 32768);

  Buffer out(std::string(4096, 'f')), in(std::string(4096, '\0'));
  Done w, r;
  ASSERT_EQ(LDwrite(ld, 0xA00000 - 4096, 4096, out.mdl, Done::Cb, &w), STATUS_SUCCESS);
  // A file transfer may finish on another thread, so its status and buffer are looked at only
  // after the wait.
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  ASSERT_EQ(LDread(ld, 0xA00000 - 4096, 4096, in.mdl, Done::Cb, &r), STATUS_SUCCESS);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(in.bytes, out.bytes);
  {
    // Reading through the host's own file shows that the write reached the file, which the read
    // through the disk alone would not prove.
    std::ifstream host(HostFile("disk.img"), std::ios::binary);
    host.seekg(0xA00000 - 4096);
    std::string bytes(4096, '\0');
    host.read(bytes.data(), 4096);
    EXPECT_EQ(bytes, out.bytes) << "the bytes are in the host file";
  }
  EXPECT_EQ(LDread(ld, 0xA00000 - 512, 4096, in.mdl, Done::Cb, &r), STATUS_INVALID_PARAMETER);

  // From a raised IRQL the transfer completes later, from a worker thread.
  Done late;
  KIRQL old;
  // File system calls need PASSIVE_LEVEL, so a transfer asked for at DISPATCH_LEVEL has to be
  // handed on. The IRQL is lowered again before the assertions, since a failing one leaves the
  // test and Wait sleeps.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status = LDread(ld, 0, 4096, in.mdl, Done::Cb, &late);
  KeLowerIrql(old);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_TRUE(late.Wait());
  EXPECT_EQ(late.status, STATUS_SUCCESS);
  // The start of the disk was never written and reads as zeros; the buffer still held 'f' from the
  // earlier read, so this also proves that the late transfer filled it.
  EXPECT_EQ(in.bytes, std::string(4096, '\0'));

  // The file taken away under the disk: transfers fail, nothing else happens.
  std::filesystem::remove(HostFile("disk.img"));
  Done gone;
  // The request itself is still accepted; the failure arrives through the completion.
  ASSERT_EQ(LDwrite(ld, 0, 4096, out.mdl, Done::Cb, &gone), STATUS_SUCCESS);
  ASSERT_TRUE(gone.Wait());
  EXPECT_FALSE(NT_SUCCESS(gone.status));
  EXPECT_FALSE(std::filesystem::exists(HostFile("disk.img"))) << "a transfer never makes the file again";
  Done dismounted;
  ASSERT_EQ(LDdismount(ld, Done::Cb, &dismounted), STATUS_SUCCESS);
  EXPECT_EQ(dismounted.calls, 1);
}

TEST_F(LdFile, AnExistingFileKeepsItsWholeSectors) {
  {
    std::ofstream host(HostFile("old.img"), std::ios::binary);
    // 1048676 bytes are 2048 whole sectors and 100 bytes over, and the disk leaves out that
    // remainder. The inner block closes the stream, so everything is on the host's disk before the
    // mount.
    host << std::string((1 << 20) + 100, 'o');
  }
  LOGICAL_DISK* ld = nullptr;
  Done mounted, vol, done;
  ASSERT_EQ(LDmount(&ld, u"\\\\\\File\\old.img", Done::Cb, &mounted), STATUS_SUCCESS);
  LD_VOLUME_INFO info{};
  ASSERT_EQ(LDget_vol_info(ld, &info, Done::Cb, &vol), STATUS_SUCCESS);
  EXPECT_EQ(info.Size, 1u << 20);
  EXPECT_EQ(std::filesystem::file_size(HostFile("old.img")), (1u << 20) + 100) << "the file is left as it was";
  ASSERT_EQ(LDdismount(ld, Done::Cb, &done), STATUS_SUCCESS);
  // A file shorter than a sector, a folder and a name longer than a service name are no disks.
  std::ofstream(HostFile("tiny.img")) << "x";
  std::filesystem::create_directories(HostFile("folder"));
  for (const char16_t* name : {u"\\\\\\File\\tiny.img", u"\\\\\\File\\folder",
                               u"\\\\\\File\\a-name-that-is-longer-than-32-chars.img"}) {
    Done refused;
    // The three names fail for different reasons, so only failure is required and no particular
    // status.
    EXPECT_FALSE(NT_SUCCESS(LDmount(&ld, name, Done::Cb, &refused)));
    EXPECT_EQ(refused.calls, 0);
  }
}

TEST_F(LdLocal, EventLogEntriesAreCutToTheirLimit) {
  struct Case {
    const char* what;
    std::u16string server, service;
    std::vector<std::u16string> kept;  // the inserts the entry holds
  };
  // 44 bytes plus 2 per character and terminator; at most 152.
  const std::u16string s20(20, u's'), s32(32, u'v'), s60(60, u'L');
  // The second row fills the entry: 44 + 2 * 21 + 2 * 33 = 152. In the last row the server alone
  // would need 44 + 2 * 61 = 166, so the service is dropped and (152 - 44) / 2 - 1 = 53 characters
  // of the server remain.
  const std::vector<Case> cases = {
      {"fits", u"SERVER1", u"disk1", {u"SERVER1", u"disk1"}},
      {"exactly 152 bytes", s20, s32, {s20, s32}},
      {"one over: the last insert loses one character", s20, s32 + u"v", {s20, s32}},
      {"a long server name: the service goes, the server is cut", s60, u"disk1", {s60.substr(0, 53)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The log is emptied for each row, so the single entry expected below is the one just written.
    zhk::kernel::ClearErrorLog();
    gyr_eventlog_write(GYR_MSG_LOST, k.server.c_str(), k.service.c_str());
    auto entries = zhk::kernel::ErrorLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    // The top two bits of an event identifier are its severity: binary 10 here is a warning, while
    // the 01 of the formed message at the end is informational.
    EXPECT_EQ(entries[0].event_id, 0x80070001u);
    ASSERT_EQ(entries[0].strings.size(), k.kept.size() + 1);  // the driver's name first
    EXPECT_EQ(entries[0].strings[0], u"\\Driver\\Kelo");
    for (size_t i = 0; i < k.kept.size(); ++i) EXPECT_EQ(entries[0].strings[i + 1], k.kept[i]);
  }
  zhk::kernel::ClearErrorLog();
  gyr_eventlog_write(GYR_MSG_FORMED, u"SERVER1", u"disk1");
  auto entries = zhk::kernel::ErrorLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event_id, 0x40070002u);
}

}  // namespace
}  // namespace ld_test
