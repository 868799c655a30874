// Files of the system root through kernel handles: names, dispositions, access, transfers and the
// information records.
#include "kernel/zw_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/handles.h"
#include "kernel/runtime.h"
#include "kernel/tests/io_test_util.h"

namespace {

using zhk::kernel::iotest::U;

// Runs kernel file calls against a throwaway directory tree. SetUp makes a unique temporary
// directory, builds the system root in its "system" folder and starts the kernel on it; TearDown
// shuts the kernel down before the tree is removed. Tests open files through Create by kernel
// name, and reach the same files on the host through Host. What lies in dir_ beside "system" is
// outside the root, which gives the link cases a target that kernel names must not reach.
class ZwFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-zwfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The drivers folder has to exist before the tests run: opening a name never makes its parent
    // folders, as the "a missing folder" row shows.
    std::filesystem::create_directories(dir_ + "/system/system32/drivers");
    zhk::kernel::KernelOptions options;
    options.system_root = dir_ + "/system";
    zhk::kernel::KernelStartup(options);
  }
  void TearDown() override {
    // An empty string is the good result. Any other text fails the test and is printed by the
    // assertion.
    EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
    std::filesystem::remove_all(dir_);
  }

  // Opens or creates a file by its kernel name and returns the status. The handle is nulled first,
  // so a failing call does not leave the caller with an old value from an earlier open.
  NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, ULONG disposition, HANDLE* handle,
                  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG_PTR* information = nullptr) {
    UNICODE_STRING name = U(path.c_str());
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    *handle = nullptr;
    // Share access is 0, and the tests close each handle before they open the same file again.
    NTSTATUS status = ZwCreateFile(handle, access, &oa, &iosb, nullptr, 0, 0, disposition, options, nullptr, 0);
    // The status block must agree with the returned status on failures too, so each refused row of
    // the tables checks this as well.
    EXPECT_EQ(iosb.Status, status);
    if (information) *information = iosb.Information;
    return status;
  }
  std::string Host(const std::string& rest) { return dir_ + "/system/" + rest; }

  std::string dir_;
};

// The rows share one directory and run in order. new.img must be created before its collision, and
// b.img goes from created to opened to overwritten, so moving a row changes the expected results.
TEST_F(ZwFileTest, NamesAndDispositions) {
  std::ofstream(Host("system32/drivers/old.img")) << "abc";
  std::filesystem::create_directories(dir_ + "/outside");
  std::filesystem::create_symlink(dir_ + "/outside", Host("system32/link"));
  // xlink dangles: outside/x does not exist. Following it with FILE_OPEN_IF would create that
  // file, which the check after the loop would notice.
  std::filesystem::create_symlink(dir_ + "/outside/x", Host("system32/drivers/xlink"));
  struct Case {
    const char* what;
    std::u16string path;
    ULONG disposition;
    NTSTATUS status;
    ULONG_PTR information;
  };
  // Both link rows ask for FILE_OPEN_IF, so a followed link would succeed instead of failing. A
  // link in the middle of the path counts as a missing path, while a link as the last component is
  // denied, like a folder. The last row's 6 is one past the highest disposition, FILE_OVERWRITE_IF
  // (5).
  const Case cases[] = {
      {"open a file", u"\\SystemRoot\\system32\\drivers\\old.img", FILE_OPEN, STATUS_SUCCESS, FILE_OPENED},
      {"the prefix without case", u"\\systemroot\\system32\\drivers\\old.img", FILE_OPEN, STATUS_SUCCESS, FILE_OPENED},
      {"open a missing file", u"\\SystemRoot\\system32\\drivers\\none.img", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"create a file", u"\\SystemRoot\\system32\\drivers\\new.img", FILE_CREATE, STATUS_SUCCESS, FILE_CREATED},
      {"create it again", u"\\SystemRoot\\system32\\drivers\\new.img", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0},
      {"open-if a missing file", u"\\SystemRoot\\system32\\drivers\\b.img", FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED},
      {"open-if it again", u"\\SystemRoot\\system32\\drivers\\b.img", FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED},
      {"overwrite", u"\\SystemRoot\\system32\\drivers\\b.img", FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN},
      {"a missing folder", u"\\SystemRoot\\system32\\none\\a.img", FILE_OPEN_IF, STATUS_OBJECT_PATH_NOT_FOUND, 0},
      {"a folder", u"\\SystemRoot\\system32\\drivers", FILE_OPEN, STATUS_ACCESS_DENIED, 0},
      {"..", u"\\SystemRoot\\system32\\..\\..\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID, 0},
      {"an empty component", u"\\SystemRoot\\system32\\\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID, 0},
      {"a slash", u"\\SystemRoot\\system32/drivers\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID, 0},
      {"a linked folder", u"\\SystemRoot\\system32\\link\\x", FILE_OPEN_IF, STATUS_OBJECT_PATH_NOT_FOUND, 0},
      {"a linked file", u"\\SystemRoot\\system32\\drivers\\xlink", FILE_OPEN_IF, STATUS_ACCESS_DENIED, 0},
      {"a bad disposition", u"\\SystemRoot\\system32\\drivers\\c.img", 6, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h;
    ULONG_PTR information = 99;
    EXPECT_EQ(Create(c.path, GENERIC_READ | GENERIC_WRITE, c.disposition, &h, FILE_SYNCHRONOUS_IO_NONALERT,
                     &information),
              c.status);
    // The information value and the close apply to rows expected to succeed; on the others there
    // is no handle to close.
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(information, c.information);
      EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside/x")) << "nothing was made through a link";
  EXPECT_EQ(std::filesystem::file_size(Host("system32/drivers/b.img")), 0u);
}

// Takes one unbuffered handle through sizing, transfers at explicit offsets and transfers at its
// own position, then reopens the file with less access. Later steps rely on the length of 0xA00000
// set near the start.
TEST_F(ZwFileTest, TransfersAndInformation) {
  HANDLE h;
  // The unbuffered option brings in the whole-sector rule tested below. The synchronous option
  // makes the handle keep a current position, which the read without an offset needs.
  ASSERT_EQ(Create(u"\\SystemRoot\\system32\\drivers\\d.img", GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, &h,
                   FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS | FILE_SYNCHRONOUS_IO_NONALERT),
            STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, 0);
  EXPECT_EQ(iosb.Information, sizeof info);
  // One byte less than the record is refused outright; the query does not hand back a shortened
  // record.
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  FILE_END_OF_FILE_INFORMATION eof{};
  eof.EndOfFile.QuadPart = 0xA00000;
  // Setting the end of file grows the empty file to 10 MiB (20480 sectors of 512 bytes) without a
  // write.
  ASSERT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, 0xA00000);

  std::vector<UCHAR> out(1024), in(1024);
  // The product is cut to a byte, so the pattern wraps: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < out.size(); ++i) out[i] = UCHAR(i * 7);
  LARGE_INTEGER at;
  at.QuadPart = 0x9FFC00;  // the last two sectors
  // 0x9FFC00 + 0x400 is exactly 0xA00000, so this write ends at the end of the file and leaves its
  // length as it was.
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, out.data(), 1024, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 1024u);
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 1024, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(in, out);
  // Past the end: a short read, then the end of the file.
  at.QuadPart = 0x9FFE00;
  // Only 0x200 bytes remain after 0x9FFE00, so asking for 1024 succeeds and reports 512.
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 1024, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 512u);
  at.QuadPart = 0xA00000;
  // Starting exactly at the end is an error status, not a success with zero bytes.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 512, &at, nullptr), STATUS_END_OF_FILE);
  // Unbuffered transfers are whole sectors.
  at.QuadPart = 100;
  // Here the offset breaks the rule and the length is a whole sector; the read below has it the
  // other way round, so each check is tested alone.
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, out.data(), 512, &at, nullptr), STATUS_INVALID_PARAMETER);
  at.QuadPart = 0;
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 100, &at, nullptr), STATUS_INVALID_PARAMETER);
  // Without an offset the handle's position is used and moves on.
  FILE_POSITION_INFORMATION position{};
  position.CurrentByteOffset.QuadPart = 0x9FFC00;
  ASSERT_EQ(ZwSetInformationFile(h, &iosb, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
  // A null offset selects the handle's position: 0x9FFC00 plus the 512 bytes read gives the
  // 0x9FFE00 expected below.
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 512, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(position.CurrentByteOffset.QuadPart, 0x9FFE00);
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &position, sizeof position, FILE_INFORMATION_CLASS(4)),
            STATUS_INVALID_INFO_CLASS);
  // The handle is passed by value, so h keeps its old number and the next read really uses a
  // closed handle.
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // A closed handle, and a handle that is no file.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 512, &at, nullptr), STATUS_INVALID_HANDLE);

  // Access is that of the handle.
  ASSERT_EQ(Create(u"\\SystemRoot\\system32\\drivers\\d.img", GENERIC_READ, FILE_OPEN, &h), STATUS_SUCCESS);
  at.QuadPart = 0;
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, out.data(), 512, &at, nullptr), STATUS_ACCESS_DENIED);
  // eof still holds the file's present length, so even a request that would change nothing needs
  // write access.
  EXPECT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"\\SystemRoot\\system32\\drivers\\d.img", GENERIC_WRITE, FILE_OPEN, &h), STATUS_SUCCESS);
  // Offset 0 and 512 bytes would be a valid transfer, so the refusal comes from the handle's
  // access alone.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, in.data(), 512, &at, nullptr), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // Failed opens and closed handles must leave nothing behind in the handle table.
  EXPECT_EQ(zhk::kernel::OpenHandleCount(), 0u);
}

// Stands outside the fixture because the kernel has to start with default options here. Even
// FILE_OPEN_IF, which may create a file, then finds no path to create it in.
TEST(ZwFileNoRoot, WithoutASystemRootNothingOpens) {
  zhk::kernel::KernelStartup({});
  UNICODE_STRING name = U(u"\\SystemRoot\\system32\\drivers\\a.img");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
            STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
}

}  // namespace
