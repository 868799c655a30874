// The tree copy between volume images: FAT to FAT and FAT to NTFS (and back) with nested folders,
// an empty folder and hidden, system and read-only files, checked with mtools' and ntfs-3g's own
// listings and the file systems' checkers; a target too small; an image of no file system; names on a
// source (NTFS or FAT) that are no file name here; and the command lines the program refuses before it opens any
// volume.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/volume.h"
#include "win32/xcopy/volume_tree.h"
#include "ntfs_entry.h"

namespace {

namespace fs = std::filesystem;
using zhk::win32::xcopy::CopyTree;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VolumeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-xcopy-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (const char* tool : {"mkfs.fat", "mkntfs", "mcopy", "mattrib", "fsck.fat", "ntfsfix", "ntfsls", "ntfsinfo",
                             "ntfscat", "mtype", "mmd"}) {
      if (zhk::win32::FindSystemTool(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh)";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a system tool; its output (standard output and error) and exit code.
  std::pair<int, std::string> Tool(const char* name, std::vector<std::string> args) {
    std::string out = dir_ + "/tool-output";
    fs::remove(out);
    std::vector<std::u16string> wide;
    for (auto& a : args) wide.push_back(zhk::FromUtf8(a));
    int code = zhk::win32::RunTool(zhk::win32::FindSystemTool(name), wide, out);
    return {code, ReadFile(out)};
  }
  std::string Image(const std::string& name, const char* fs_kind, int megabytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path).close();
    fs::resize_file(path, uintmax_t(megabytes) << 20);
    auto r = std::string(fs_kind) == "fat"
                 ? Tool("mkfs.fat", {"-S", "512", path})
                 : Tool("mkntfs", {"-F", "-f", "-q", "-s", "512", "-p", "0", "-H", "0", "-S", "0", path});
    EXPECT_EQ(r.first, 0) << r.second;
    return path;
  }
  std::string Local(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  void Fat(const std::string& image, std::vector<std::string> args) {
    const char* tool = args[0].c_str();
    std::string t = args[0];
    args.erase(args.begin());
    args.insert(args.begin(), {"-i", image});
    auto r = Tool(t.c_str(), args);
    ASSERT_EQ(r.first, 0) << tool << ": " << r.second;
  }
  // A FAT source: nested folders, an empty one, hidden, system and read-only files and a big one.
  std::string FatSource(int megabytes = 32, int big_bytes = 300000) {
    std::string image = Image("source.img", "fat", megabytes);
    std::string big(size_t(big_bytes), '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
    Fat(image, {"mmd", "::/Data", "::/Data/Deep", "::/Data/Deep/Deeper", "::/Empty", "::/Hidden Dir"});
    Fat(image, {"mcopy", Local("plain", "plain text\n"), "::/Data/plain.txt"});
    Fat(image, {"mcopy", Local("deep", "deep\n"), "::/Data/Deep/Deeper/file.bin"});
    Fat(image, {"mcopy", Local("hidden", "hidden\n"), "::/hidden.sys"});
    Fat(image, {"mcopy", Local("ro", "read only\n"), "::/Data/readonly.txt"});
    Fat(image, {"mcopy", Local("inner", "inner\n"), "::/Hidden Dir/inner.txt"});
    Fat(image, {"mcopy", Local("big", big), "::/big.dat"});
    Fat(image, {"mattrib", "+h", "+s", "::/hidden.sys"});
    Fat(image, {"mattrib", "+r", "::/Data/readonly.txt"});
    Fat(image, {"mattrib", "+h", "::/Hidden Dir"});
    big_ = big;
    return image;
  }
  // mattrib's recursive listing, one line per entry.
  std::string FatListing(const std::string& image) {
    auto r = Tool("mattrib", {"-/", "-i", image, "::/"});
    EXPECT_EQ(r.first, 0) << r.second;
    return r.second;
  }
  std::string NtfsFile(const std::string& image, const std::string& path) {
    return Tool("ntfscat", {image, path}).second;
  }
  // The attribute words ntfsinfo shows for a path.
  std::string NtfsAttributes(const std::string& image, const std::string& path) {
    auto r = Tool("ntfsinfo", {"-F", path, image});
    EXPECT_EQ(r.first, 0) << r.second;
    std::string words;
    for (const char* w : {"READONLY", "HIDDEN", "SYSTEM"}) {
      std::stringstream in(r.second);
      for (std::string line; std::getline(in, line);) {
        if (line.find("File attributes") != std::string::npos && line.find(w) != std::string::npos) {
          words += std::string(w) + " ";
          break;
        }
      }
    }
    return words;
  }

  // Replaces, in the long-name entries of the root folder of a FAT12 or FAT16 image, each character
  // that `map` names; how many it replaced.
  int PatchRootLongNames(const std::string& image, const std::map<char16_t, char16_t>& map) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(d[at]) | uint8_t(d[at + 1]) << 8); };
    const size_t root = (size_t(u16(14)) + size_t(uint8_t(d[16])) * u16(22)) * u16(11);
    int replaced = 0;
    for (size_t entry = root; entry < root + 32 * size_t(u16(17)); entry += 32) {
      if (d[entry + 11] != 0x0F) continue;
      for (auto [from, to] : {std::pair{1, 11}, std::pair{14, 26}, std::pair{28, 32}}) {
        for (size_t at = entry + size_t(from); at < entry + size_t(to); at += 2) {
          auto it = map.find(char16_t(u16(at)));
          if (it == map.end()) continue;
          d[at] = char(it->second & 0xFF);
          d[at + 1] = char(it->second >> 8);
          ++replaced;
        }
      }
    }
    f.seekp(0);
    f.write(d.data(), std::streamsize(d.size()));
    return replaced;
  }

  std::string dir_, big_;
};

const char* kSourceLines[] = {"::/Data\n", "::/Data/Deep\n", "::/Data/Deep/Deeper\n", "::/Data/Deep/Deeper/file.bin\n",
                              "::/Data/plain.txt\n", "::/Empty\n", "::/big.dat\n", "::/hidden.sys\n"};

TEST_F(VolumeTree, FatToFatKeepsTreeAttributesAndWhatTheTargetHeld) {
  std::string source = FatSource();
  std::string target = Image("target.img", "fat", 32);
  Fat(target, {"mcopy", Local("kept", "kept\n"), "::/kept.txt"});
  Fat(target, {"mmd", "::/Data"});
  Fat(target, {"mcopy", Local("old", "an older plain text\n"), "::/Data/plain.txt"});
  std::string why;
  ASSERT_EQ(CopyTree(source, target, dir_ + "/log", &why), DWORD(ERROR_SUCCESS)) << why;
  std::string listing = FatListing(target);
  for (const char* line : kSourceLines) EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  EXPECT_NE(listing.find("  A  SH      ::/hidden.sys\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  A    R     ::/Data/readonly.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("      H      ::/Hidden Dir\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("::/Hidden Dir/inner.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("::/kept.txt\n"), std::string::npos) << listing;
  EXPECT_EQ(Tool("mtype", {"-i", target, "::/Data/plain.txt"}).second, "plain text\n");
  EXPECT_EQ(Tool("mtype", {"-i", target, "::/hidden.sys"}).second, "hidden\n");
  EXPECT_EQ(Tool("mtype", {"-i", target, "::/big.dat"}).second, big_);
  auto check = Tool("fsck.fat", {"-n", target});
  EXPECT_EQ(check.first, 0) << check.second;
}

TEST_F(VolumeTree, FatToNtfsAndBackAgain) {
  std::string source = FatSource();
  std::string ntfs = Image("target.img", "ntfs", 32);
  std::string why;
  ASSERT_EQ(CopyTree(source, ntfs, dir_ + "/log", &why), DWORD(ERROR_SUCCESS)) << why;
  auto fix = Tool("ntfsfix", {"-n", ntfs});
  EXPECT_EQ(fix.first, 0) << fix.second;
  auto ls = Tool("ntfsls", {"-R", "-a", ntfs});
  ASSERT_EQ(ls.first, 0) << ls.second;
  for (const char* name : {"Data", "Deep", "Deeper", "file.bin", "plain.txt", "readonly.txt", "Empty", "Hidden Dir",
                           "inner.txt", "big.dat", "hidden.sys"}) {
    EXPECT_NE(ls.second.find(name), std::string::npos) << name << "\n" << ls.second;
  }
  EXPECT_EQ(NtfsFile(ntfs, "/Data/Deep/Deeper/file.bin"), "deep\n");
  EXPECT_EQ(NtfsFile(ntfs, "/big.dat"), big_);
  EXPECT_EQ(NtfsAttributes(ntfs, "/hidden.sys"), "HIDDEN SYSTEM ");
  EXPECT_EQ(NtfsAttributes(ntfs, "/Data/readonly.txt"), "READONLY ");
  EXPECT_EQ(NtfsAttributes(ntfs, "/Data/plain.txt"), "");
  // Read back through the library onto a fresh FAT volume: the same tree and attributes.
  std::string back = Image("back.img", "fat", 32);
  ASSERT_EQ(CopyTree(ntfs, back, dir_ + "/log", &why), DWORD(ERROR_SUCCESS)) << why;
  std::string listing = FatListing(back);
  for (const char* line : kSourceLines) EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  EXPECT_NE(listing.find("SH      ::/hidden.sys\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("R     ::/Data/readonly.txt\n"), std::string::npos) << listing;
  EXPECT_EQ(Tool("mtype", {"-i", back, "::/big.dat"}).second, big_);
}

TEST_F(VolumeTree, TargetTooSmallFailsAndLeavesACleanFileSystem) {
  std::string source = FatSource(32, 3 << 20);
  std::string why;
  std::string fat = Image("small.img", "fat", 2);
  EXPECT_EQ(CopyTree(source, fat, dir_ + "/log", &why), DWORD(ERROR_DISK_FULL));
  EXPECT_NE(why.find("full"), std::string::npos) << why;
  auto check = Tool("fsck.fat", {"-n", fat});
  EXPECT_EQ(check.first, 0) << check.second;
  std::string ntfs = Image("small-ntfs.img", "ntfs", 3);
  EXPECT_EQ(CopyTree(source, ntfs, dir_ + "/log", &why), DWORD(ERROR_DISK_FULL)) << why;
  auto fix = Tool("ntfsfix", {"-n", ntfs});
  EXPECT_EQ(fix.first, 0) << fix.second;
}

TEST_F(VolumeTree, AVolumeOfNoKnownFileSystemIsRefused) {
  std::string blank = dir_ + "/blank.img";
  std::ofstream(blank).close();
  fs::resize_file(blank, 4 << 20);
  std::string target = Image("target.img", "fat", 8);
  std::string why;
  EXPECT_EQ(CopyTree(blank, target, dir_ + "/log", &why), DWORD(ERROR_UNRECOGNIZED_VOLUME));
  EXPECT_EQ(why, "the source: the volume holds no FAT or NTFS file system");
  EXPECT_EQ(CopyTree(target, blank, dir_ + "/log", &why), DWORD(ERROR_UNRECOGNIZED_VOLUME));
  EXPECT_EQ(why, "the target: the volume holds no FAT or NTFS file system");
}

// An NTFS volume's records may hold any 16-bit character in a name, '/' too: such a name is refused
// with the copy, never taken as a path below the staging folder (here it would reach this test's
// folder from the staging folder beside it in /tmp).
TEST_F(VolumeTree, NtfsNamesThatAreNoFileNameHereAreRefused) {
  const std::string out = "../" + fs::path(dir_).filename().string() + "/escaped";
  const struct {
    std::u16string name;
    bool folder;
  } cases[] = {{zhk::FromUtf8(out), false},
               {zhk::FromUtf8(out), true},
               {u"a/b", false},
               {std::u16string(u"a\0b", 3), false}};
  for (const auto& c : cases) {
    std::string source = Image("hostile.img", "ntfs", 8);
    ASSERT_TRUE(zhk::win32::xcopy::testing::MakeRootEntry(source, u"fine.txt", false, "fine\n"));
    ASSERT_TRUE(zhk::win32::xcopy::testing::MakeRootEntry(source, c.name, c.folder, "planted\n"));
    std::string target = Image("target.img", "fat", 8);
    const std::string before = ReadFile(target);
    std::string why;
    EXPECT_EQ(CopyTree(source, target, dir_ + "/log", &why), DWORD(ERROR_GEN_FAILURE)) << zhk::ToUtf8(c.name);
    EXPECT_NE(why.find("not a file name"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir_ + "/escaped")) << zhk::ToUtf8(c.name);
    EXPECT_TRUE(ReadFile(target) == before) << "the target changed";
    fs::remove_all(dir_ + "/escaped");
    fs::remove(source);
    fs::remove(target);
  }
}

// A FAT long name may hold a newline: mattrib lists it as it is, so that the rest of the name reads as
// another entry of the listing. Such a source is refused, never a path the listing names taken from
// outside the staging folder onto the target.
TEST_F(VolumeTree, FatNamesThatAreNoFileNameHereAreRefused) {
  const std::string folder = "../" + fs::path(dir_).filename().string();
  std::ofstream(dir_ + "/secret") << "not for the target\n";
  // Written with stand-ins for the characters mcopy does not take: '#' for '/', '%' for ':', '^' for
  // the newline, which are then put in place in the root folder's long-name entries. The listing then
  // names this test's folder and a file in it, as if they were on the source.
  std::string source = Image("hostile.img", "fat", 8);
  Fat(source, {"mcopy", Local("x", "x\n"), "::/x"});
  std::string hostile = "x^  %%/" + folder + "^  A  %%/" + folder + "/secret";
  const int stand_ins =
      int(std::count_if(hostile.begin(), hostile.end(), [](char c) { return c == '/' || c == '%' || c == '^'; }));
  std::replace(hostile.begin(), hostile.end(), '/', '#');
  Fat(source, {"mcopy", Local("x", "x\n"), "::/" + hostile});
  ASSERT_EQ(PatchRootLongNames(source, {{u'#', u'/'}, {u'%', u':'}, {u'^', u'\n'}}), stand_ins);
  ASSERT_NE(FatListing(source).find("  A  ::/" + folder + "/secret\n"), std::string::npos) << FatListing(source);
  for (const char* kind : {"fat", "ntfs"}) {
    std::string target = Image("target.img", kind, 8);
    const std::string before = ReadFile(target);
    std::string why;
    EXPECT_EQ(CopyTree(source, target, dir_ + "/log", &why), DWORD(ERROR_GEN_FAILURE)) << kind;
    EXPECT_NE(why.find("not a file name"), std::string::npos) << why;
    EXPECT_TRUE(ReadFile(target) == before) << kind << ": the target changed";
    fs::remove(target);
  }
}

TEST(XcopyProgram, RefusesCommandLinesItDoesNotTake) {
  const std::vector<std::vector<std::string>> lines = {
      {"/E/H/K", "K:\\"},            {"/E/H", "K:\\", "T:\\"},         {"/E/H/K/Y", "K:\\", "T:\\"},
      {"/E/H/K", "K:\\", "K:"},      {"/E/H/K", "K:\\x", "T:\\"},      {"/EHK", "K:\\", "T:\\"},
      {"/E/H/K", "K:", "T:", "U:"},  {"/E/H/K", "1:", "T:"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> words = {ZHK_XCOPY_PROGRAM};
    words.insert(words.end(), line.begin(), line.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", 1);
      dup2(null, 2);
      execv(ZHK_XCOPY_PROGRAM, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << line[0] << " " << line[1] << " " << status;
  }
}

}  // namespace
