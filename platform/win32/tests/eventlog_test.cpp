/*
 * Writes events through the event source calls, reads them back with ReadNodeEvents and turns them
 * into text with FormatEventMessage or EventDescription. The tests share the node store fixture
 * and count entries from an empty log, so an entry left by an earlier test would break them. Text
 * depends on a registry key named after the source, whose EventMessageFile value names where the
 * messages are; that key and the message table or module directory have to be in place before the
 * text is asked for.
 */
#include "win32/eventlog.h"

#include <gtest/gtest.h>

#include "node_fixture.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/message.h"
#include "win32/registry.h"
#include "base/strings.h"

namespace {

using EventLogTest = zhk::win32::testing::NodeStoreTest;

TEST_F(EventLogTest, ReportedEventsReadBackWhole) {
  HANDLE source = RegisterEventSourceW(nullptr, u"ZHK Connected Disk");
  ASSERT_NE(source, nullptr);
  // The empty last string has to come back as a fifth string; a reader that took an empty string
  // for the end of the list would return four.
  const WCHAR* strings[] = {u"NetDisk1", u"SERVER", u"Disk resource", u"-1073741823", u""};
  const std::uint8_t raw[] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 0xC0000004, nullptr, 5, sizeof raw, strings, raw));
  // The narrow call stores its strings widened, so both events read back as the same UTF-16 type.
  const char* narrow[] = {"Velmora Tessivane"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40079001, nullptr, 1, 0, narrow, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));

  const auto events = zhk::win32::ReadNodeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source, u"ZHK Connected Disk");
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].category, 3);
  EXPECT_EQ(events[0].event_id, 0xC0000004u);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::u16string>{u"NetDisk1", u"SERVER", u"Disk resource", u"-1073741823", u""}));
  EXPECT_EQ(events[0].data, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_GT(events[0].time, 0);
  EXPECT_EQ(events[1].strings, (std::vector<std::u16string>{u"Velmora Tessivane"}));
  EXPECT_TRUE(events[1].data.empty());
  // Passing a record number narrows the read: of the two entries, one comes back when the first
  // entry's number is given.
  EXPECT_EQ(zhk::win32::ReadNodeEvents(events[0].record).size(), 1u);
}

TEST_F(EventLogTest, RefusesBadArgumentsAndClosedSources) {
  EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Only the local node can be written to, so naming another machine fails as a bad network path,
  // while the empty server name further down is accepted as local.
  EXPECT_EQ(RegisterEventSourceW(u"\\\\ELSEWHERE", u"ZHK"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

  HANDLE source = RegisterEventSourceA("", "Velmora Tessivane");
  ASSERT_NE(source, nullptr);
  const WCHAR* one[] = {u"x"};
  // Type 3 is the error and warning values combined (1 and 2), and an event must have exactly one
  // type.
  EXPECT_FALSE(ReportEventW(source, 3, 0, 5, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A count without its array is refused, both for one string and for four bytes of data, before
  // anything is read through the null pointer.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 0, 4, nullptr, nullptr));
  const WCHAR* with_null[] = {u"a", nullptr};
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 2, 0, with_null, nullptr));
  // A refused report must leave no partial entry, so after four refusals the log is still empty.
  EXPECT_TRUE(zhk::win32::ReadNodeEvents().empty());

  ASSERT_TRUE(DeregisterEventSource(source));
  // The arguments are otherwise valid, so the error can come only from the closed handle; closing
  // it a second time fails too.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(source));
}

TEST_F(EventLogTest, EntryTextComesFromTheSourcesMessageTable) {
  // The table is registered under the bare file name while the registry value below holds a full
  // path, so the lookup has to match on the last part of the path.
  zhk::win32::RegisterMessageTable(u"qlapi.dll", {{0x40070001, u"Velmora Tessivane %1!s! has been started\r\n"}});
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Velmora Tessivane", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const auto file = zhk::registry::Value::ExpandSz(u"/opt/zhk/lib/qlapi.dll");
  // The size is passed in bytes, not characters, as registry values are measured.
  ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ, file.data.data(), DWORD(file.data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);

  HANDLE source = RegisterEventSourceW(nullptr, u"Velmora Tessivane");
  const WCHAR* strings[] = {u"1.00"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40070001, nullptr, 1, 0, strings, nullptr));
  // Same message as the event before but with no strings, which leaves its %1 insert without an
  // argument.
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40070001, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(source);
  const auto events = zhk::win32::ReadNodeEvents();
  ASSERT_EQ(events.size(), 2u);
  std::u16string text;
  ASSERT_TRUE(zhk::win32::FormatEventMessage(events[0], &text));
  EXPECT_EQ(text, u"Velmora Tessivane 1.00 has been started\r\n");
  // An entry with fewer strings than its message's inserts has no text rather than a stray read.
  EXPECT_FALSE(zhk::win32::FormatEventMessage(events[1], &text));
}

// A driver's source under System names its image with another file before it: the text comes from the
// first file that has the message, read as data; an entry no file explains reads as an event viewer
// shows it, with its strings.
TEST_F(EventLogTest, EntryTextComesFromTheMessageFileReadAsDataOrSaysWhyNot) {
  // Set before any description is asked for, as the message file is looked up when the text is
  // built.
  setenv("ZHK_MODULE_DIR", ZHK_TEST_MODULE_DIR, 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TestDrv", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The value is a list separated by semicolons. The first file does not exist, and that must not
  // stop the search from reaching the second.
  const auto files = zhk::registry::Value::ExpandSz(u"NoSuchModule.dll;" +
                                                    zhk::FromUtf8(std::string(ZHK_TEST_MODULE_DIR) + "/libZhkTestMod.so"));
  ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ, files.data.data(), DWORD(files.data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);

  zhk::registry::EventRecord full;
  full.source = u"TestDrv";
  full.event_id = 0xC0070009;
  full.strings = {u"\\Device\\QLDRIVER", u"p1"};
  // The inserts are numbered, not taken in order of appearance: the second string, p1, comes first
  // in the text and the device name after it.
  EXPECT_EQ(zhk::win32::EventDescription(full), u"Pool p1 of \\Device\\QLDRIVER is full.\r\n");
  zhk::registry::EventRecord unknown_id = full;
  // The message is looked up by the whole identifier, but the fallback text shows only its low 16
  // bits: 0xC007000A gives 0x000A, which is 10.
  unknown_id.event_id = 0xC007000A;
  EXPECT_EQ(zhk::win32::EventDescription(unknown_id),
            u"The description for Event ID ( 10 ) in Source ( TestDrv ) could not be found. It contains the "
            u"following insertion string(s): \\Device\\QLDRIVER, p1.");
  // This source has no registry key and the event no strings, so the sentence about insertion
  // strings is left out altogether.
  zhk::registry::EventRecord unknown_source;
  unknown_source.source = u"Nobody";
  unknown_source.event_id = 7;
  EXPECT_EQ(zhk::win32::EventDescription(unknown_source),
            u"The description for Event ID ( 7 ) in Source ( Nobody ) could not be found.");
  unsetenv("ZHK_MODULE_DIR");
}

}  // namespace
