// xcopy on a node of zhk-node with the snapshot-disk driver and the management service: two virtual
// disks on E: and T: made and formatted by shotcmd; the tree of E: (folders, hidden, system and
// read-only files) copied onto T: through their DOS devices and read back from T:'s volume with
// mtools; a target without room, which fails and leaves T:'s volume as it was; and an NTFS volume of
// the node as the source, its tree copied back onto a FAT volume with every attribute.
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
  int Xcopy(std::string* output, const char* from = "E:\\", const char* to = "T:\\") {
    return RunProgram(XCOPY_PROGRAM, {"/E/H/K", from, to}, output, base_);
  }
  // Pool p1 with v1 on E: (FAT) and v2 on T: (`t_fs`; NTFS when null), 12 MB each.
  void TwoDrives(const char* t_fs) {
    ASSERT_NO_FATAL_FAILURE(StartWithService());
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    ASSERT_NO_FATAL_FAILURE(Shotcmd({"pool", "p1", "/units:1,2"}));
    for (const char* disk : {"v1", "v2"}) {
      ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", disk, "/capacity:12", "/pool:p1"}));
    }
    ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v1", "/mapdrive:E"}));
    ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v2", "/mapdrive:T"}));
    ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v1", "/format", "/fs:fat"}));
    if (t_fs) {
      ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v2", "/format", std::string("/fs:") + t_fs}));
    } else {
      ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v2", "/format"}));
    }
  }
  // The source's files (folders, an empty one, hidden and system, read-only), put onto E:'s volume
  // through its image `source`.
  void PutTree(const std::string& source) {
    ASSERT_TRUE(SaveVolume(u'E', source));
    ASSERT_EQ(Tool("mmd", {"-i", source, "::/Data", "::/Data/Deep", "::/Empty"}), 0);
    ASSERT_EQ(Tool("mcopy", {"-i", source, Local("a", "alpha\n"), "::/Data/Deep/alpha.txt"}), 0);
    ASSERT_EQ(Tool("mcopy", {"-i", source, Local("h", "hidden\n"), "::/hidden.sys"}), 0);
    ASSERT_EQ(Tool("mattrib", {"-i", source, "+h", "+s", "::/hidden.sys"}), 0);
    ASSERT_EQ(Tool("mcopy", {"-i", source, Local("r", "read only\n"), "::/Data/readonly.txt"}), 0);
    ASSERT_EQ(Tool("mattrib", {"-i", source, "+r", "::/Data/readonly.txt"}), 0);
    ASSERT_NO_FATAL_FAILURE(WriteVolume(u"E:", source));
  }
  // The FAT volume image `image` holds that tree with its attributes, and passes the checker.
  void CheckTree(const std::string& image) {
    std::string listing, out;
    ASSERT_EQ(Tool("mattrib", {"-/", "-i", image, "::/"}, &listing), 0);
    for (const char* line : {"::/Data\n", "::/Data/Deep\n", "::/Empty\n", "  A  SH      ::/hidden.sys\n",
                             "  A    R     ::/Data/readonly.txt\n", "::/Data/Deep/alpha.txt\n"}) {
      EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
    }
    std::string text;
    ASSERT_EQ(Tool("mtype", {"-i", image, "::/Data/Deep/alpha.txt"}, &text), 0);
    EXPECT_EQ(text, "alpha\n");
    EXPECT_EQ(Tool("fsck.fat", {"-n", image}, &out), 0) << out;
  }
};

TEST_F(XcopyNode, CopiesTheTreeOfOneDriveOntoAnother) {
  ASSERT_NO_FATAL_FAILURE(TwoDrives("fat"));
  const std::string source = base_ + "/e.img";
  ASSERT_NO_FATAL_FAILURE(PutTree(source));

  std::string out;
  ASSERT_EQ(Xcopy(&out), 0) << out;
  const std::string target = base_ + "/t.img";
  ASSERT_TRUE(SaveVolume(u'T', target));
  ASSERT_NO_FATAL_FAILURE(CheckTree(target));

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

TEST_F(XcopyNode, AnNtfsVolumeOfTheNodeIsCopiedBackOntoFat) {
  ASSERT_NO_FATAL_FAILURE(TwoDrives(nullptr));
  ASSERT_NO_FATAL_FAILURE(PutTree(base_ + "/e.img"));
  std::string out;
  ASSERT_EQ(Xcopy(&out), 0) << out;
  // E: made empty again; then T:'s NTFS tree is the source.
  ASSERT_NO_FATAL_FAILURE(Shotcmd({"virtualdisk", "v1", "/format", "/fs:fat"}));
  ASSERT_EQ(Xcopy(&out, "T:\\", "E:\\"), 0) << out;
  const std::string back = base_ + "/e-back.img";
  ASSERT_TRUE(SaveVolume(u'E', back));
  ASSERT_NO_FATAL_FAILURE(CheckTree(back));
}

}  // namespace
}  // namespace zhk::e2e
