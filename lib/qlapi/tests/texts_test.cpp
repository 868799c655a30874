// Status texts and the event log.
#include <string>

#include "base/strings.h"
#include "qlapi/tests/qlapi_env.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace qlapi_test {
namespace {

// The buffer starts with a question mark, so an empty result shows that the library itself wrote
// the terminator and did not just leave the buffer alone.
std::u16string Text(ULONG code, ULONG* status = nullptr) {
  WCHAR buffer[513];
  buffer[0] = u'?';
  ULONG s = QlGetErrorString(code, buffer, 512);
  if (status) *status = s;
  return buffer;
}

// Texts are compared to the last character, since trailing blanks and line ends are part of them:
// some end in spaces after the line end, and the one for 0x20000000 has no line end at all.
TEST(QlGetErrorString, TextsOfBothFamilies) {
  EXPECT_EQ(Text(0x20000001), u"Another pool, virtual disk, or snapshot already has this name.\r\n");
  EXPECT_EQ(Text(0x20000000), u"Velmora Tessivane driver, qldriver.sys, not running. \r\nCheck the NT event log.");
  EXPECT_EQ(Text(0x20000026), u"Invalid message ID. Need entry in qlmsg file.\r\n");
  EXPECT_EQ(Text(0x20000029), u"The disk capacity is too large for the segment size of the pool.\r\n");
  EXPECT_EQ(Text(0x21000031), u"Could not connect to the node.\r\n");
  EXPECT_EQ(Text(0x21000036), u"Error releasing a storage unit .\r\n");
  EXPECT_EQ(Text(0x21000040), u"The specified node is not a cluster.\r\n      ");
  EXPECT_EQ(Text(0x21000043), u"Error opening cluster resource.\r\n ");
  EXPECT_EQ(Text(0x2100004F), u"Error moving cluster group. \r\n");
  EXPECT_EQ(Text(0x21000050), u"Error setting cluster group preferred owners.\r\n");
  EXPECT_EQ(Text(0x21000051), u"The cluster group is offline.\r\n");

  // Every code of both families has a text, except the gap between 0x2100003C and 0x21000040.
  auto has_text = [](ULONG code) {
    ULONG status = 0;
    std::u16string text = Text(code, &status);
    // More than two characters are required, so that a bare line end does not pass for a text.
    return status == 0 && text.size() > 2;
  };
  for (ULONG code = 0x20000000; code <= 0x20000029; ++code) EXPECT_TRUE(has_text(code)) << std::hex << code;
  for (ULONG code = 0x21000030; code <= 0x21000052; ++code) {
    // The gap is the three codes 0x2100003D to 0x2100003F; the codes on both sides of it must have
    // a text.
    bool gap = code > 0x2100003C && code < 0x21000040;
    EXPECT_EQ(has_text(code), !gap) << std::hex << code;
  }
}

TEST(QlGetErrorString, RefusalsAndCodesWithoutText) {
  WCHAR buffer[512];
  // The length must be at least 512 whatever the text needs: this one would fit easily in 511 and
  // is still refused.
  EXPECT_EQ(QlGetErrorString(0x20000001, buffer, 511), QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(QlGetErrorString(0x20000001, nullptr, 512), QL_NULL_POINTER);
  ULONG status = 0;
  EXPECT_EQ(Text(0, &status), u"");
  EXPECT_EQ(status, QL_NO_SUCH_ERROR_CODE);
  // The codes just past the end of each family, both ends of the gap, and two values that belong
  // to neither family.
  for (ULONG code : {0x2000002Au, 0x2100003Du, 0x2100003Fu, 0x21000053u, 0xC0000001u, 5u}) {
    EXPECT_EQ(Text(code, &status), u"") << std::hex << code;
    EXPECT_EQ(status, QL_NO_SUCH_ERROR_CODE) << std::hex << code;
  }
}

TEST_F(QlapiTest, EventsLandInTheNodeLogWithTheirText) {
  // A type must be exactly one known bit: 3 combines two, 0 has none, and 32 is the bit after the
  // last one accepted.
  EXPECT_EQ(QlNTEventLogging(3, 5, "x"), QL_BAD_EVENT_TYPE);
  EXPECT_EQ(QlNTEventLogging(0, 5, "x"), QL_BAD_EVENT_TYPE);
  EXPECT_EQ(QlNTEventLogging(32, 5, "x"), QL_BAD_EVENT_TYPE);
  EXPECT_EQ(QlNTEventLogging(4, 0, "x"), QL_BAD_MESSAGE_ID);
  // A refused call must leave no record, or the count of events below would be off.
  EXPECT_TRUE(zhk::win32::ReadNodeEvents().empty());

  ASSERT_EQ(QlRegisterEventSource(), 0u);
  ASSERT_EQ(QlNTEventLogging(EVENTLOG_INFORMATION_TYPE, QL_MSG_STARTED, "Service"), 0u);
  // Only the low 16 bits name the type.
  ASSERT_EQ(QlNTEventLogging(0x10000 | EVENTLOG_ERROR_TYPE, QL_MSG_TEXT, "Pool P1 is off-line"), 0u);
  // With the information and error types above, these cover the five accepted bits 1, 2, 4, 8 and
  // 16.
  for (ULONG type : {2u, 8u, 16u}) EXPECT_EQ(QlNTEventLogging(type, QL_MSG_TEXT, "t"), 0u);

  auto events = zhk::win32::ReadNodeEvents();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].source, u"Velmora Tessivane");
  EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0].category, 0);
  EXPECT_EQ(events[0].event_id, QL_MSG_STARTED);
  EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u"Service"});
  EXPECT_TRUE(events[0].data.empty());
  // 0x10001 was passed in; the high half is dropped before the type is stored.
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  std::u16string text;
  // The record holds the id and the strings only; the text is put together when it is read.
  ASSERT_TRUE(zhk::win32::FormatEventMessage(events[0], &text));
  EXPECT_EQ(text, u"Velmora Tessivane Service has been started\r\n");
  ASSERT_TRUE(zhk::win32::FormatEventMessage(events[1], &text));
  EXPECT_EQ(text, u"Pool P1 is off-line\r\n");

  // The source's message file is the library's own file, whose table another process reads without
  // loading it (an event viewer, zhk-node events).
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Velmora Tessivane", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR file[1024] = {};
  // One character is held back from the size. As the array starts zeroed, the path stays
  // terminated even if the stored value has no terminator.
  DWORD size = sizeof file - sizeof(WCHAR);
  ASSERT_EQ(RegQueryValueExW(key, u"EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(file), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // The path has to be absolute, because a reader in another process may have a different working
  // directory.
  ASSERT_EQ(file[0], u'/') << zhk::ToUtf8(file);
  HMODULE data = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << zhk::ToUtf8(file) << ": " << GetLastError();
  const zhk::win32::FormatArgs args = {u"Service"};
  WCHAR message[128];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, data, QL_MSG_STARTED, 0, message, 128, &args);
  // The returned length bounds the text, so a failed call, which returns 0, compares as empty
  // instead of reading the uninitialised buffer.
  EXPECT_EQ(std::u16string(message, n), u"Velmora Tessivane Service has been started\r\n");
  FreeLibrary(data);

  // Without a node to log to, the platform's error comes back.
  zhk::registry::SetNodeStore(nullptr);
  std::string root = root_;
  setenv("ZHK_NODE_ROOT", "/nonexistent/zhk-node", 1);
  // This error is a platform code and not one of the library's own, so it must come through
  // unchanged.
  EXPECT_EQ(QlNTEventLogging(EVENTLOG_WARNING_TYPE, QL_MSG_TEXT, "lost"), ULONG(ERROR_SERVICE_NOT_ACTIVE));
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  zhk::registry::SetNodeStore(store_.get());
}

}  // namespace
}  // namespace qlapi_test
