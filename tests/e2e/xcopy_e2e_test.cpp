// xcopy on a node of zhk-node with the snapshot-disk driver and the management service: two FAT
// virtual disks on E: and T: made by shotcmd; the tree of E: (folders, hidden, system and read-only
// files) copied onto T: through their DOS devices and read back from T:'s volume with mtools; and a
// target without room, which fails and leaves T:'s volume as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "com/objbase.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "win32/volume.h"

namespace zhk::e2e {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class XcopyNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (const char* tool : {"mcopy", "mmd", "mattrib", "mtype", "fsck.fat"}) {
      if (win32::FindSystemTool(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  void Shotcmd(const std::vector<std::string>& args) {
    Output o;
    ASSERT_EQ(RunAs(nullptr, SHOTCMD_PROGRAM, args, &o, base_), 0) << o.out << o.err;
  }
  // A system tool on a file of this test; its exit code.
  int Tool(const char* name, std::vector<std::string> args, std::string* output = nullptr) {
    return RunProgram(win32::FindSystemTool(name), args, output, base_);
  }
  std::string Local(const std::string& name, const std::string& content) {
    std::string path = base_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  int Xcopy(std::string* output) { return RunProgram(XCOPY_PROGRAM, {"/E/H/K", "E:\\", "T:\\"}, output, base_); }
};

TEST_F(XcopyNode, CopiesTheTreeOfOneDriveOntoAnother) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  ASSERT_NO_FATAL_FAILURE(Shotcmd({"pool", "p1", "/units:1,2"}));
  for (const char* disk : {"v1", "v2"}) {
    ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", disk, "/capacity:12", "/pool:p1"}));
  }
  ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v1", "/mapdrive:E"}));
  ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v2", "/mapdrive:T"}));
  ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v1", "/format", "/fs:fat"}));
  ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v2", "/format", "/fs:fat"}));

  // The source's files, put onto E:'s volume through an image of it.
  const std::string source = base_ + "/e.img";
  ASSERT_TRUE(SaveVolume(u'E', source));
  ASSERT_EQ(Tool("mmd", {"-i", source, "::/Data", "::/Data/Deep", "::/Empty"}), 0);
  ASSERT_EQ(Tool("mcopy", {"-i", source, Local("a", "alpha\n"), "::/Data/Deep/alpha.txt"}), 0);
  ASSERT_EQ(Tool("mcopy", {"-i", source, Local("h", "hidden\n"), "::/hidden.sys"}), 0);
  ASSERT_EQ(Tool("mattrib", {"-i", source, "+h", "+s", "::/hidden.sys"}), 0);
  ASSERT_EQ(Tool("mcopy", {"-i", source, Local("r", "read only\n"), "::/Data/readonly.txt"}), 0);
  ASSERT_EQ(Tool("mattrib", {"-i", source, "+r", "::/Data/readonly.txt"}), 0);
  ASSERT_NO_FATAL_FAILURE(WriteVolume(u"E:", source));

  std::string out;
  ASSERT_EQ(Xcopy(&out), 0) << out;
  const std::string target = base_ + "/t.img";
  ASSERT_TRUE(SaveVolume(u'T', target));
  std::string listing;
  ASSERT_EQ(Tool("mattrib", {"-/", "-i", target, "::/"}, &listing), 0);
  for (const char* line : {"::/Data\n", "::/Data/Deep\n", "::/Empty\n", "  A  SH      ::/hidden.sys\n",
                           "  A    R     ::/Data/readonly.txt\n", "::/Data/Deep/alpha.txt\n"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  }
  std::string text;
  ASSERT_EQ(Tool("mtype", {"-i", target, "::/Data/Deep/alpha.txt"}, &text), 0);
  EXPECT_EQ(text, "alpha\n");
  EXPECT_EQ(Tool("fsck.fat", {"-n", target}, &out), 0) << out;

  // No room on T: for a big file: the run fails and T:'s volume is as it was.
  ASSERT_TRUE(SaveVolume(u'E', source));
  ASSERT_EQ(Tool("mcopy", {"-i", source, Local("big", std::string(7 << 20, 'x')), "::/big.dat"}), 0);
  ASSERT_NO_FATAL_FAILURE(WriteVolume(u"E:", source));
  ASSERT_EQ(Tool("mcopy", {"-i", target, Local("fill", std::string(6 << 20, 'y')), "::/fill.dat"}), 0);
  ASSERT_NO_FATAL_FAILURE(WriteVolume(u"T:", target));
  EXPECT_EQ(Xcopy(&out), 5) << out;
  EXPECT_NE(out.find("full"), std::string::npos) << out;
  const std::string after = base_ + "/t-after.img";
  ASSERT_TRUE(SaveVolume(u'T', after));
  EXPECT_TRUE(FileText(after) == FileText(target)) << "T:'s volume changed";
  EXPECT_EQ(Tool("fsck.fat", {"-n", after}, &out), 0) << out;
}

}  // namespace
}  // namespace zhk::e2e
