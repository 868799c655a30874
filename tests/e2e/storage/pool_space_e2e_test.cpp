// A pool that fills up, on a node made as the main command makes one (zhk-node create --driver, the
// management service and object registered, everything else through shotcmd): the write that finds no
// space fails saying so, and the node's event log, as zhk-node events prints it, tells at once in the
// driver's own words that the pool is full.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"

namespace zhk::e2e {
namespace {

class PoolSpaceNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  // The node with the driver installed by zhk-node create, the service and the management object.
  void StartNode() {
    create_args_ = {"--driver", ZHK_QLDRIVER_MODULE};
    CreateAndStart({"8M", "16M", "16M"});
    UseNodeStore();
    ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
    Restart();
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  }
  int Shotcmd(const std::vector<std::string>& args, Output* o) { return RunAs(nullptr, SHOTCMD_PROGRAM, args, o, base_); }
  void Ok(const std::vector<std::string>& args) {
    Output o;
    ASSERT_EQ(Shotcmd(args, &o), 0) << o.out << o.err;
  }
  std::string Events() {
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"events", "--root", root_}, &out), 0) << out;
    return out;
  }
};

// The lines of `events` from `source` (zhk-node events: time, source, type, id, text).
std::vector<std::string> LinesOf(const std::string& events, const std::string& source) {
  std::vector<std::string> lines;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 21 && line.compare(21, source.size() + 1, source + " ") == 0) lines.push_back(line.substr(21));
  }
  return lines;
}

TEST_F(PoolSpaceNode, AWriteIntoAFullPoolFailsSayingSoAndTheEventLogTellsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  Ok({"pool", "p1", "/units:1,2"});
  Ok({"virtualdisk", "v1", "/capacity:12", "/pool:p1"});
  Ok({"virtualdisk", "v1", "/mapdrive:V"});
  char target[256] = {};
  int vd = -1;
  ASSERT_NE(QueryDosDeviceA("V:", target, sizeof target), 0u);
  ASSERT_EQ(std::sscanf(target, "\\Device\\Harddisk%d\\Partition1", &vd), 1) << target;
  HANDLE disk = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(vd)).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
  // Passes over the whole disk, a snapshot before each, until a write finds no space: each pass copies
  // the disk's old data for the snapshot before it.
  std::vector<UCHAR> chunk(256 << 10);
  DWORD error = 0;
  ULONGLONG refused_at = 0;
  int snapshots = 0;
  while (error == 0 && snapshots < 6) {
    Ok({"snapshot", "s" + std::to_string(++snapshots), "/parent:", "v1"});
    LARGE_INTEGER at{};
    ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
    std::fill(chunk.begin(), chunk.end(), UCHAR(snapshots));
    for (ULONGLONG offset = 0; offset < (12ull << 20); offset += chunk.size()) {
      DWORD n = 0;
      if (!WriteFile(disk, chunk.data(), DWORD(chunk.size()), &n, nullptr)) {
        error = GetLastError();
        refused_at = offset;
        break;
      }
    }
  }
  // The refused write says why; reads go on.
  ASSERT_EQ(error, DWORD(ERROR_DISK_FULL)) << "after " << snapshots << " snapshots";
  std::vector<UCHAR> back(chunk.size());
  LARGE_INTEGER at{};
  at.QuadPart = LONGLONG(refused_at);
  DWORD n = 0;
  ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(ReadFile(disk, back.data(), DWORD(back.size()), &n, nullptr)) << GetLastError();

  // The driver's events, in its own words, within seconds: the thresholds it passed on the way (a
  // second that passes both tells only the second), then the pool full.
  const std::string full =
      "QlDriver         Error            10  The pool p1 is full: writes that need new space in it fail until unneeded "
      "snapshots are deleted.";
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitFor([&] {
    lines = LinesOf(Events(), "QlDriver");
    return !lines.empty() && lines.back() == full;
  }, 20s)) << Events();
  const std::vector<std::string> expected = {
      "QlDriver         Warning           8  Free disk space in the pool p1 is less than 30 percent. You should delete "
      "unneeded snapshots.",
      "QlDriver         Error             9  Free disk space in the pool p1 is less than 5 percent. You should delete "
      "unneeded snapshots.",
      full,
  };
  const std::string started = "QlDriver         Information       1  The QlDriver driver has been started.";
  std::vector<std::string> space;
  for (const std::string& line : lines) {
    if (line != started) space.push_back(line);
  }
  auto next = expected.begin();
  for (const std::string& line : space) {
    next = std::find(next, expected.end(), line);
    ASSERT_NE(next, expected.end()) << "out of place or twice: " << line;
    ++next;
  }

  // The newest snapshot goes: the write goes through.
  Ok({"snapshot", "s" + std::to_string(snapshots), "/delete"});
  ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(WriteFile(disk, chunk.data(), DWORD(chunk.size()), &n, nullptr)) << GetLastError();
  CloseHandle(disk);
}

}  // namespace
}  // namespace zhk::e2e
