// Profile files: reading values by section and key, and writing them back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_user.h"
#include "win32/profile.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-profile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Only the name is set; the file does not exist until a test writes it.
    file_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads one value, with file_ used when no file is given. The room is passed on in place of the
  // buffer's real size so that a test can force a cut; it must not exceed 256. The returned count
  // must leave out the terminator. "<default>" tells a missing key from an empty value.
  std::string Get(const char* section, const char* key, DWORD room = 64, const char* file = nullptr) {
    char buffer[256];
    DWORD n = GetPrivateProfileStringA(section, key, "<default>", buffer, room, file ? file : file_.c_str());
    EXPECT_EQ(n, std::string(buffer).size());
    return buffer;
  }
  std::string dir_, file_;
};

TEST_F(ProfileTest, ReadsSectionsAndKeys) {
  std::ofstream(file_) << "; a comment\r\n[DLL]\r\nDLL1 = /usr/lib/zhk/libA.so \r\nDLL2=\"/path with blanks/b.so\"\r\n"
                          "  [ Service ]\nSRVC1=Vyrmgrs,/usr/bin/VYRMGRS -x=1\n[Empty]\nKEY=\n";
  struct Case {
    const char* section;
    const char* key;
    std::string value;
  };
  // Names match in any case, blanks around names and values are dropped, and so are quotes around
  // a value. A key with nothing after the equals sign exists and gives an empty string, while a
  // comment line is never a key.
  const Case cases[] = {
      {"DLL", "DLL1", "/usr/lib/zhk/libA.so"},
      {"dll", "dll2", "/path with blanks/b.so"},
      {"Service", "SRVC1", "Vyrmgrs,/usr/bin/VYRMGRS -x=1"},
      {"Empty", "KEY", ""},
      {"DLL", "DLL3", "<default>"},
      {"Nothing", "DLL1", "<default>"},
      {"DLL", "; a comment", "<default>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.section, c.key), c.value) << c.section << " " << c.key;
  // Room for 5 holds four characters and the terminator.
  EXPECT_EQ(Get("DLL", "DLL1", 5), "/usr");  // cut to the room, terminated
  EXPECT_EQ(Get("DLL", "DLL1", 64, "relative.ini"), "<default>");
  EXPECT_EQ(Get("DLL", "DLL1", 64, (dir_ + "/missing.ini").c_str()), "<default>");
}

TEST_F(ProfileTest, WritesValuesAndRemovesThem) {
  // The file is not there yet, so this first write has to create it.
  ASSERT_TRUE(WritePrivateProfileStringA("DLL", "DLL1", "/a.so", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("DLL", "DLL2", "/b.so", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Service", "SRVC1", "S,/s", file_.c_str()));
  // The other case must find the existing key and replace its value, leaving DLL2 and the other
  // section alone.
  ASSERT_TRUE(WritePrivateProfileStringA("dll", "dll1", "/c.so", file_.c_str()));
  EXPECT_EQ(Get("DLL", "DLL1"), "/c.so");
  EXPECT_EQ(Get("DLL", "DLL2"), "/b.so");
  EXPECT_EQ(Get("Service", "SRVC1"), "S,/s");
  // A null value removes the key; a null key, further down, removes the whole section and no
  // other.
  ASSERT_TRUE(WritePrivateProfileStringA("DLL", "DLL2", nullptr, file_.c_str()));
  EXPECT_EQ(Get("DLL", "DLL2"), "<default>");
  ASSERT_TRUE(WritePrivateProfileStringA("DLL", nullptr, nullptr, file_.c_str()));
  EXPECT_EQ(Get("DLL", "DLL1"), "<default>");
  EXPECT_EQ(Get("Service", "SRVC1"), "S,/s");
  EXPECT_FALSE(WritePrivateProfileStringA("DLL", "DLL1", "x", "relative.ini"));
}

// A profile file in a folder of another user's (a registration file, say) is written by root without
// following what that user put beside it: a link at a name the write would use first.
TEST_F(ProfileTest, AWriteNeverGoesThroughANameAnotherUserPutBesideTheFile) {
  zhk::testing::TestUser outsider("zkfprof");
  if (!outsider.Available()) GTEST_SKIP() << outsider.Why();
  const std::string theirs = dir_ + "/theirs", victim = dir_ + "/victim", file = theirs + "/zizaru.ini";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), outsider.uid(), outsider.gid()), 0);
  // The outsider has to pass through this directory to plant the links, and mkdtemp made it 0700.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::ofstream(victim) << "root's own";
  // Only the child takes on the outsider's ids, so the parent can still write as root. The child
  // leaves through _exit, which skips the exit handlers and stream flushing it shares with the
  // test program.
  const pid_t child = fork();
  if (child == 0) {
    if (!outsider.Become()) _exit(1);
    // In the child, getppid() is the test process's own id, so the first name is the one a writer
    // adding ".tmp" and its process id would choose.
    for (const std::string& name : {file + ".tmp" + std::to_string(getppid()), file + ".tmp", file + ".part"}) {
      if (symlink(victim.c_str(), name.c_str()) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // If a link could not be planted, the checks below would prove nothing, so the test stops here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(WritePrivateProfileStringA("DLL", "DLL1", "/a.so", file.c_str()));
  std::ifstream in(victim);
  // The victim's text is unchanged, so the write followed none of the links, and the next check
  // shows that the value still reached the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
  EXPECT_EQ(Get("DLL", "DLL1", 64, file.c_str()), "/a.so");
}

}  // namespace
