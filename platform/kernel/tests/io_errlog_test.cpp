// Error-log entries: what a driver writes lands in the node's event log, or in memory without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kernel/tests/io_test_util.h"
#include "registry/store.h"

namespace zhk::kernel::iotest {
namespace {

// Writes an entry the way the drivers do: one insertion string right after the packet, and
// `dump` bytes of dump data.
void LogEntry(PVOID object, NTSTATUS code, const char16_t* text, ULONG dump = 0) {
  // The terminating zero is counted: "pool1" takes 6 characters of 2 bytes, 12 in all. A null text
  // adds nothing.
  size_t text_bytes = text ? (std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR) : 0;
  size_t size = sizeof(IO_ERROR_LOG_PACKET) + text_bytes;
  // The size is passed as one byte, so the structure and text together must stay below 256 bytes
  // or the cast would cut the value.
  auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, UCHAR(size)));
  // A failure here leaves only this helper; the calling test runs on.
  ASSERT_NE(packet, nullptr);
  packet->ErrorCode = code;
  packet->EventCategory = 3;
  if (text) {
    packet->NumberOfStrings = 1;
    packet->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
    std::memcpy(reinterpret_cast<char*>(packet) + packet->StringOffset, text, text_bytes);
  }
  packet->DumpDataSize = USHORT(dump);
  // The structure has room for this one dump word, so it does not overlap the string placed after
  // it.
  if (dump >= 4) packet->DumpData[0] = 0xDEADBEEF;
  // Writing hands the packet over, so it must not be touched or freed afterwards.
  IoWriteErrorLogEntry(packet);
}

TEST_F(IoTest, ErrorLogEntriesCarryTheDriverAndItsStrings) {
  PDEVICE_OBJECT control = MakeDevice(u"\\Device\\QLDRIVER", nullptr);
  PDEVICE_OBJECT unnamed = MakeDevice(nullptr, nullptr);
  LogEntry(control, NTSTATUS(0x80070008), u"pool1", 4);
  LogEntry(unnamed, NTSTATUS(0xC0070003), nullptr);
  LogEntry(driver_, NTSTATUS(0x40070001), nullptr);

  auto entries = ErrorLogEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].source, u"IoTest");
  EXPECT_EQ(entries[0].event_id, 0x80070008u);
  // The type follows the top two bits of the code: 0x8 gives a warning, 0xC an error and 0x4
  // information.
  EXPECT_EQ(entries[0].type, 2);  // warning
  EXPECT_EQ(entries[0].category, 3);
  // The device's name is put in front of the driver's own strings, so those start at index 1.
  EXPECT_EQ(entries[0].strings, (std::vector<std::u16string>{u"\\Device\\QLDRIVER", u"pool1"}));
  ASSERT_EQ(entries[0].data.size(), 4u);
  ULONG word;
  std::memcpy(&word, entries[0].data.data(), 4);
  EXPECT_EQ(word, 0xDEADBEEFu);
  EXPECT_GT(entries[0].time, 0);
  EXPECT_EQ(entries[1].type, 1);  // error
  // A device without a name is represented by its driver's name instead.
  EXPECT_EQ(entries[1].strings, std::vector<std::u16string>{u"\\Driver\\IoTest"});
  EXPECT_EQ(entries[2].type, 4);  // information
  ClearErrorLog();
  EXPECT_TRUE(ErrorLogEntries().empty());
}

TEST_F(IoTest, ErrorLogReadsOnlyWithinThePacket) {
  PDEVICE_OBJECT device = MakeDevice(nullptr, nullptr);
  // One byte less than the structure and one byte more than the maximum are both refused.
  EXPECT_EQ(IoAllocateErrorLogEntry(device, sizeof(IO_ERROR_LOG_PACKET) - 1), nullptr);
  EXPECT_EQ(IoAllocateErrorLogEntry(device, UCHAR(ERROR_LOG_MAXIMUM_SIZE + 1)), nullptr);
  // Claims more strings and dump data than the packet holds, and an unterminated string.
  auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, 52));
  ASSERT_NE(packet, nullptr);
  packet->ErrorCode = NTSTATUS(0xC0070005);
  packet->NumberOfStrings = 5;
  packet->StringOffset = 48;
  packet->DumpDataSize = 200;
  // The string begins at byte 48 of 52, which leaves 4 bytes: exactly "ab", with no room for a
  // terminator.
  std::memcpy(reinterpret_cast<char*>(packet) + 48, u"ab", 4);
  IoWriteErrorLogEntry(packet);
  auto entries = ErrorLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  // Five strings are claimed, but reading stops at the packet's end. That leaves the leading name
  // and "ab".
  EXPECT_EQ(entries[0].strings.size(), 2u);
  EXPECT_EQ(entries[0].strings[1], u"ab");
  EXPECT_EQ(entries[0].data.size(), 12u);  // from DumpData to the end of the 52-byte packet
}

TEST_F(IoTest, ErrorLogGoesToTheNodesEventLog) {
  std::string dir = (std::filesystem::temp_directory_path() / "zhk-errlog-XXXXXX").string();
  // The call replaces the X characters in place, so it works on the string's own buffer and the
  // directory name is final only afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto store = zhk::registry::Store::Open(dir + "/registry.db");
  ASSERT_NE(store, nullptr);
  // The store must be set before the entry is written, since that decides where it goes.
  zhk::registry::SetNodeStore(store.get());
  PDEVICE_OBJECT device = MakeDevice(u"\\Device\\Logger", nullptr);
  LogEntry(device, NTSTATUS(0xC0070004), u"\\Device\\Harddisk9\\Partition0");
  // Unsetting it here keeps the kernel from holding a pointer to a store that is destroyed below.
  zhk::registry::SetNodeStore(nullptr);
  EXPECT_TRUE(ErrorLogEntries().empty());
  auto events = store->ReadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, u"IoTest");
  EXPECT_EQ(events[0].event_id, 0xC0070004u);
  EXPECT_EQ(events[0].strings[1], u"\\Device\\Harddisk9\\Partition0");
  // The store is closed before its directory is removed, so the database is not deleted while
  // open.
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zhk::kernel::iotest
