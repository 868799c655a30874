// The node's disk checkers (chkntfs, chkdsk) and GetVolumeInformationW on FAT volumes that mkfs.fat
// made, as the connected-disk resource uses them: processes of the node started by absolute path
// that reach the volume "F:" through the kernel host's device channel. fsck.fat, reading a copy of the
// volume taken afterwards, is the judge of a repair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "qlapi/tests/qlapi_env.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/volume.h"
#include "win32/wait.h"

namespace {

using zhk::win32::Volume;

constexpr ULONG kVolumeBytes = 4096 * 512;  // partition 1 of disk 0

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  pclose(p);
  return out;
}

class DiskCheckers : public qlapi_test::QlapiTest {
 protected:
  void SetUp() override {
    QlapiTest::SetUp();
    if (HasFatalFailure()) return;
    if (zhk::win32::FindSystemTool("mkfs.fat").empty() || zhk::win32::FindSystemTool("fsck.fat").empty())
      GTEST_SKIP() << "dosfstools (mkfs.fat, fsck.fat) is not installed";
    ASSERT_TRUE(Define(u"F:", PartitionPath(0, 1)));
  }

  // Puts a FAT file system made by mkfs.fat (label ZHKVOL, serial 1234ABCD) on F:, then lets `change`
  // alter its bytes before they are written.
  void MakeFat(const std::function<void(std::vector<char>*)>& change = nullptr) {
    std::string image = root_ + "/fat.img";
    std::remove(image.c_str());
    ASSERT_EQ(Shell("truncate -s " + std::to_string(kVolumeBytes) + " " + image + " && " +
                    zhk::win32::FindSystemTool("mkfs.fat") + " -S 512 -n ZHKVOL -i 1234ABCD " + image +
                    " >/dev/null 2>&1 && echo ok"),
              "ok\n");
    std::ifstream in(image, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), kVolumeBytes);
    if (change) change(&bytes);
    WriteVolume(bytes);
  }
  void WriteVolume(const std::vector<char>& bytes) {
    Volume volume;
    ASSERT_EQ(volume.Open(u"F:", true), 0u);
    ASSERT_EQ(volume.Write(0, bytes.data(), DWORD(bytes.size())), 0u);
    ASSERT_EQ(volume.Flush(), 0u);
  }
  std::vector<char> ReadVolume() {
    Volume volume;
    std::vector<char> bytes(kVolumeBytes);
    EXPECT_EQ(volume.Open(u"F:", false), 0u);
    EXPECT_EQ(volume.Read(0, bytes.data(), kVolumeBytes), 0u);
    return bytes;
  }
  // fsck.fat -n on a copy of F: taken now: its exit code.
  int JudgeVolume() {
    std::vector<char> bytes = ReadVolume();
    std::string copy = root_ + "/judge.img";
    std::ofstream(copy, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::string out = Shell(zhk::win32::FindSystemTool("fsck.fat") + " -n " + copy + " >/dev/null 2>&1; echo $?");
    return std::stoi(out);
  }
  // Runs a checker of the system folder with its output in *output; its exit code.
  static int Run(const char* program, const std::vector<std::u16string>& args, std::string* output) {
    std::string path = std::string(ZHK_MODULE_FOLDER) + "/" + program;
    char out_template[] = "/tmp/zhk-checker-out-XXXXXX";
    int fd = mkstemp(out_template);
    close(fd);
    zhk::win32::ProcessOptions options;
    options.stdout_path = options.stderr_path = zhk::FromUtf8(out_template);
    PROCESS_INFORMATION info{};
    if (!zhk::win32::StartProcess(zhk::FromUtf8(path), args, options, &info)) return -1;
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    std::ifstream in(out_template);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
    std::remove(out_template);
    return int(code);
  }
};

void SetDirty(std::vector<char>* bytes) { (*bytes)[0x25] |= 1; }
// Both FATs point clusters 18 and 19 outside the volume.
void DamageFat(std::vector<char>* bytes) {
  for (size_t fat : {512u, 512u + 3 * 512u}) std::memset(bytes->data() + fat + 27, 0x77, 3);
}

TEST_F(DiskCheckers, ChkntfsAnswersTheDirtyFlag) {
  struct Case {
    const char* what;
    void (*change)(std::vector<char>*);
    int exit;
    const char* says;
  } cases[] = {
      {"clean", nullptr, 0, "F: is not dirty."},
      {"dirty", SetDirty, 1, "F: is dirty."},
      {"NTFS boot sector", [](std::vector<char>* b) { std::memcpy(b->data() + 3, "NTFS    ", 8); }, 0,
       "cannot tell the dirty state"},
      {"no file system", [](std::vector<char>* b) { std::fill(b->begin(), b->begin() + 512, 0); }, 0,
       "is not one chkntfs knows"},
  };
  for (const auto& c : cases) {
    MakeFat(c.change);
    std::string out;
    EXPECT_EQ(Run("chkntfs", {u"F:"}, &out), c.exit) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
  }
  // Arguments it does not take, and a letter with no volume.
  std::string out;
  EXPECT_EQ(Run("chkntfs", {}, &out), 3);
  EXPECT_EQ(Run("chkntfs", {u"F:\\x"}, &out), 3);
  EXPECT_EQ(Run("chkntfs", {u"Q:"}, &out), 3);
  EXPECT_NE(out.find("Cannot open volume Q:"), std::string::npos) << out;
}

TEST_F(DiskCheckers, ChkdskRepairsADirtyVolumeAndADamagedFat) {
  struct Case {
    const char* what;
    void (*change)(std::vector<char>*);
    int exit;
  } cases[] = {{"clean", nullptr, 0}, {"dirty", SetDirty, 1}, {"damaged FAT", DamageFat, 1}};
  for (const auto& c : cases) {
    MakeFat(c.change);
    std::vector<char> before = ReadVolume();
    std::string out;
    EXPECT_EQ(Run("chkdsk", {u"/f", u"F:"}, &out), c.exit) << c.what << ": " << out;
    EXPECT_EQ(JudgeVolume(), 0) << c.what;
    std::string after;
    EXPECT_EQ(Run("chkntfs", {u"F:"}, &after), 0) << c.what << ": " << after;
    if (c.exit == 0) {
      EXPECT_TRUE(ReadVolume() == before) << c.what << ": a clean volume was written";
    }
    // The label and the files' area are left as they were.
    WCHAR label[32] = {};
    EXPECT_TRUE(GetVolumeInformationW(u"\\\\.\\F:\\", label, 32, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(std::u16string(label), u"ZHKVOL") << c.what;
  }
}

TEST_F(DiskCheckers, ChkdskWithoutFixOrOnWhatItCannotCheckChangesNothing) {
  MakeFat(DamageFat);
  std::vector<char> before = ReadVolume();
  std::string out;
  EXPECT_EQ(Run("chkdsk", {u"F:"}, &out), 2) << out;
  EXPECT_TRUE(ReadVolume() == before);
  EXPECT_NE(JudgeVolume(), 0);

  MakeFat([](std::vector<char>* b) { std::memcpy(b->data() + 3, "NTFS    ", 8); });
  EXPECT_EQ(Run("chkdsk", {u"/F", u"F:"}, &out), 3) << out;
  EXPECT_NE(out.find("cannot be checked here (NTFS)"), std::string::npos) << out;

  // A volume someone holds open cannot be locked for a repair: nothing is written.
  MakeFat(SetDirty);
  before = ReadVolume();
  {
    Volume holder;
    ASSERT_EQ(holder.Open(u"F:", false), 0u);
    EXPECT_EQ(Run("chkdsk", {u"/f", u"F:"}, &out), 3) << out;
    EXPECT_NE(out.find("cannot lock the volume"), std::string::npos) << out;
  }
  EXPECT_TRUE(ReadVolume() == before);
  EXPECT_EQ(Run("chkdsk", {u"/f", u"/f"}, &out), 3);
}

TEST_F(DiskCheckers, VolumeInformationFromTheBootSector) {
  MakeFat();
  WCHAR label[32], fs[8];
  DWORD serial = 0, component = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"\\\\.\\F:\\", label, 32, &serial, &component, &flags, fs, 8)) << GetLastError();
  EXPECT_EQ(std::u16string(label), u"ZHKVOL");
  EXPECT_EQ(serial, 0x1234ABCDu);
  EXPECT_EQ(component, 255u);
  EXPECT_EQ(flags, DWORD(FS_CASE_IS_PRESERVED | FS_UNICODE_STORED_ON_DISK));
  EXPECT_EQ(std::u16string(fs), u"FAT");
  ASSERT_TRUE(GetVolumeInformationW(u"f:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
  EXPECT_EQ(std::u16string(fs), u"FAT");

  struct Case {
    const char16_t* root;
    DWORD label_room, fs_room, error;
  } cases[] = {
      {u"\\\\.\\F:\\", 6, 8, ERROR_BAD_LENGTH},  // "ZHKVOL" needs 7
      {u"\\\\.\\F:\\", 32, 3, ERROR_BAD_LENGTH},
      {u"F:\\dir", 32, 8, ERROR_INVALID_NAME},
      {u"\\\\.\\PhysicalDrive0", 32, 8, ERROR_INVALID_NAME},
      {u"Q:\\", 32, 8, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    label[0] = u'x';
    EXPECT_FALSE(GetVolumeInformationW(c.root, label, c.label_room, nullptr, nullptr, nullptr, fs, c.fs_room));
    EXPECT_EQ(GetLastError(), c.error) << zhk::ToUtf8(c.root);
    EXPECT_EQ(label[0], u'x');
  }
  MakeFat([](std::vector<char>* b) { std::fill(b->begin(), b->begin() + 512, 0); });
  EXPECT_FALSE(GetVolumeInformationW(u"F:\\", label, 32, nullptr, nullptr, nullptr, fs, 8));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_UNRECOGNIZED_VOLUME));
}

// The boot sectors of the other FAT sizes and of NTFS, parsed from bytes.
TEST(BootSector, KindsSerialsAndLabels) {
  std::vector<std::uint8_t> s(512, 0);
  s[510] = 0x55;
  s[511] = 0xAA;
  auto put16 = [&](size_t at, unsigned v) { s[at] = std::uint8_t(v); s[at + 1] = std::uint8_t(v >> 8); };
  auto put32 = [&](size_t at, std::uint32_t v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); };
  // FAT32: 512-byte sectors, 8 per cluster, 32 reserved, 2 FATs of 1000 sectors, 1 GB.
  put16(0x0B, 512);
  s[0x0D] = 8;
  put16(0x0E, 32);
  s[0x10] = 2;
  put32(0x20, 2097152);
  put32(0x24, 1000);
  s[0x41] = 1;  // dirty
  s[0x42] = 0x29;
  put32(0x43, 0xCAFEF00D);
  std::memcpy(s.data() + 0x47, "BIG DATA   ", 11);
  zhk::win32::BootSector b;
  ASSERT_TRUE(zhk::win32::ParseBootSector(s.data(), s.size(), &b));
  EXPECT_EQ(b.file_system, u"FAT32");
  EXPECT_EQ(b.serial_number, 0xCAFEF00Du);
  EXPECT_EQ(b.label, u"BIG DATA");
  EXPECT_TRUE(b.dirty);
  EXPECT_EQ(b.dirty_offset, 0x41u);
  // "NO NAME" is no label; a sector without the end mark or with a broken parameter block is none.
  std::memcpy(s.data() + 0x47, "NO NAME    ", 11);
  ASSERT_TRUE(zhk::win32::ParseBootSector(s.data(), s.size(), &b));
  EXPECT_EQ(b.label, u"");
  s[0x0D] = 3;
  EXPECT_FALSE(zhk::win32::ParseBootSector(s.data(), s.size(), &b));
  s[0x0D] = 8;
  s[511] = 0;
  EXPECT_FALSE(zhk::win32::ParseBootSector(s.data(), s.size(), &b));
  EXPECT_FALSE(zhk::win32::ParseBootSector(s.data(), 511, &b));
  // NTFS: the serial number's low 32 bits at 0x48.
  std::vector<std::uint8_t> n(512, 0);
  std::memcpy(n.data() + 3, "NTFS    ", 8);
  n[0x48] = 0x78;
  n[0x49] = 0x56;
  n[0x4A] = 0x34;
  n[0x4B] = 0x12;
  ASSERT_TRUE(zhk::win32::ParseBootSector(n.data(), n.size(), &b));
  EXPECT_EQ(b.file_system, u"NTFS");
  EXPECT_EQ(b.serial_number, 0x12345678u);
  EXPECT_EQ(b.label, u"");
  EXPECT_EQ(b.flags, 0x1Fu);
}

}  // namespace
