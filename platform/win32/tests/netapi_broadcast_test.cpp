// The workstation query (computer name, LAN group: the node's domain or "WORKGROUP") and the recorded
// device-change broadcasts.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/winerror.h"
#include "win32/devbroadcast.h"
#include "win32/netapi.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"
#include "win32/tests/node_fixture.h"

namespace zhk::win32::testing {
namespace {

// The base fixture opens a new, empty registry store for each test, so SetUp must write a computer
// name before a query can report one. ZHK_NODE_ROOT points at the same temporary directory, which
// is where the domain file is written later.
class NetApiBroadcastTest : public NodeStoreTest {
 protected:
  void SetUp() override {
    NodeStoreTest::SetUp();
    setenv("ZHK_NODE_ROOT", dir_.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kComputerNameKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size passed is in bytes and takes in the terminator: five letters and a null, two bytes
    // each, make 12.
    const char16_t name[] = u"NODEQ";
    RegSetValueExW(key, kComputerNameValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
    RegCloseKey(key);
  }
};

// Runs a level 100 query, checks the fields that stay the same, and returns the group. The group
// is copied into a string first, because info points into the buffer that is freed before the
// return.
std::u16string Group() {
  LPBYTE buffer = nullptr;
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 100, &buffer), NERR_Success);
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(buffer);
  EXPECT_EQ(std::u16string(info->wki100_computername), u"NODEQ");
  EXPECT_EQ(info->wki100_platform_id, PLATFORM_ID_NT);
  std::u16string group = info->wki100_langroup;
  NetApiBufferFree(buffer);
  return group;
}

TEST_F(NetApiBroadcastTest, WorkstationNameAndGroup) {
  EXPECT_EQ(Group(), u"WORKGROUP");
  // The second query sees CORP in the same process, so the domain is not remembered from the
  // first. The newline is not part of the name.
  std::ofstream(dir_ + "/domain") << "CORP\n";
  EXPECT_EQ(Group(), u"CORP");
  // Starting from a non-null value shows that the refused call itself clears the pointer.
  LPBYTE buffer = reinterpret_cast<LPBYTE>(1);
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &buffer), DWORD(ERROR_INVALID_LEVEL));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(NetWkstaGetInfo(u"OTHER", 100, &buffer), DWORD(ERROR_BAD_NETPATH));
  // The node's own name is accepted with leading backslashes and in another case; OTHER above is
  // not this node.
  EXPECT_EQ(NetWkstaGetInfo(u"\\\\nodeq", 100, &buffer), NERR_Success);
  NetApiBufferFree(buffer);
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 100, nullptr), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(NetApiBroadcastTest, VolumeBroadcastsAreRecordedWithTheirSender) {
  // Bit 0 of the mask stands for drive A, so bit 6 is drive G.
  DEV_BROADCAST_VOLUME volume{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 1u << 6, 0};
  DWORD recipients = BSM_APPLICATIONS | BSM_ALLDESKTOPS;
  EXPECT_GT(BroadcastSystemMessageW(0x68, &recipients, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                    reinterpret_cast<LPARAM>(&volume)),
            0);
  // With no recipients given, the record holds BSM_ALLCOMPONENTS, as the last check shows.
  EXPECT_GT(BroadcastSystemMessageAs("qlapi", BSF_NOHANG, nullptr, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                                     reinterpret_cast<LPARAM>(&volume)),
            0);
  // Not recorded: another message, another device type.
  BroadcastSystemMessageW(0, nullptr, 0x001A, 0, 0);
  DEV_BROADCAST_HDR port{sizeof(DEV_BROADCAST_HDR), 3, 0};
  BroadcastSystemMessageW(0, nullptr, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&port));
  // A query combined with posting is refused with -1 and leaves no record either, so the count
  // below stays at two.
  EXPECT_EQ(BroadcastSystemMessageW(BSF_QUERY | BSF_POSTMESSAGE, nullptr, WM_DEVICECHANGE, 0, 0), -1);
  auto sent = ReadDeviceBroadcasts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(sent[0].unit_mask, 1u << 6);
  EXPECT_EQ(sent[0].broadcast_flags, 0x68u);
  // BSM_APPLICATIONS (0x08) and BSM_ALLDESKTOPS (0x10) together.
  EXPECT_EQ(sent[0].recipients, 0x18u);
  EXPECT_EQ(sent[0].sender, "win32_tests");
  EXPECT_EQ(sent[1].sender, "qlapi");
  EXPECT_EQ(sent[1].recipients, BSM_ALLCOMPONENTS);
}

// A node maps and unmaps letters for weeks: the record stays within its cap and the moved file,
// and what is read back is the latest broadcasts, in order, with nothing between them lost.
TEST_F(NetApiBroadcastTest, RecordOfBroadcastsStaysBoundedAndKeepsTheLatest) {
  namespace fs = std::filesystem;
  const std::string log = DeviceBroadcastLogPath(), moved = log + ".1";
  auto send = [](ULONG mask) {
    DEV_BROADCAST_VOLUME volume{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, mask, 0};
    BroadcastSystemMessageAs("qlapi", 0, nullptr, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
  };
  // This first broadcast also measures how long one record is; count is worked out from it.
  send(0);
  const uintmax_t line = fs::file_size(log);
  // Enough for the log to fill twice and a third file to begin.
  const ULONG count = ULONG(5 * kDeviceBroadcastLogCap / 2 / line);
  for (ULONG mask = 1; mask < count; ++mask) send(mask);
  ASSERT_TRUE(fs::exists(moved));
  // A record that starts just below the cap may end above it, so the bound allows one record more.
  EXPECT_LT(fs::file_size(log), kDeviceBroadcastLogCap + line);
  EXPECT_LT(fs::file_size(moved), kDeviceBroadcastLogCap + line);
  const auto sent = ReadDeviceBroadcasts();
  ASSERT_GE(sent.size(), kDeviceBroadcastLogCap / line);
  // The masks sent were 0 to count - 1, so the last record must hold count - 1. If count were 25
  // and 15 records were left, entry 0 would hold 10 and entry 14 would hold 24.
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].unit_mask, count - sent.size() + i) << i;
}

}  // namespace
}  // namespace zhk::win32::testing
