/*
 * Drives the Win32-style registry calls against a node's store and checks the error codes, sizes
 * and dispositions they answer. Tests on the shared fixture make keys and strings through its two
 * small helpers, then call the API directly. The fixture compares the number of open key handles
 * before and after a test, so a test has to close what it opens, stale handles included. Sizes are
 * in/out arguments throughout, which is why they are set again between calls. The last test works
 * without the fixture, because it needs a process that has no store to open.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "node_fixture.h"
#include "win32/errors.h"
#include "win32/sysinfo.h"

namespace {

using zhk::registry::Value;

// Wraps the base fixture with a handle count. The count is process-wide, so the baseline is taken
// per test instead of being assumed to be zero.
class RegistryApiTest : public zhk::win32::testing::NodeStoreTest {
 protected:
  void SetUp() override {
    // The base setup runs first, so handles it may open belong to the baseline and are not
    // reported as leaks.
    NodeStoreTest::SetUp();
    open_before_ = zhk::win32::OpenRegistryKeyCount();
  }
  void TearDown() override {
    // This also runs after a failed ASSERT has left the test body early, so such a test can report
    // a leak on top of its real failure.
    EXPECT_EQ(zhk::win32::OpenRegistryKeyCount(), open_before_) << "a key handle was leaked";
    NodeStoreTest::TearDown();
  }
  // The caller owns the returned handle and must close it. The check is an EXPECT because gtest's
  // ASSERT macros need a void function; after a failure the caller gets whatever the call left in
  // key, null at the start.
  HKEY Create(HKEY parent, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  // The bytes come from Value::Sz, so the size passed counts the UTF-16 terminator: 22 characters
  // give 46 bytes. A failed ASSERT here leaves this helper, not the calling test.
  void SetSz(HKEY key, const char16_t* name, std::u16string_view text) {
    const Value v = Value::Sz(text);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, v.data.data(), DWORD(v.data.size())), ERROR_SUCCESS);
  }
  ULONG open_before_ = 0;
};

TEST_F(RegistryApiTest, CreateReportsDispositionAndOpenFindsTheKey) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // The same path in other letter case must reach the key made above, so the disposition changes
  // from created to opened.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\korvane\\zhk storage software\\NAMESPACE", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // A create with an empty subkey opens the key itself again.
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key, u"", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Two opens of one key give two handles, and both have to be closed for the count to balance.
  EXPECT_NE(again, key);
  RegCloseKey(again);
  RegCloseKey(key);

  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane", 0, KEY_READ, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
  // The variable still held the closed handle's value before the failed open, so null here shows
  // that the failure itself clears the output.
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(RegCloseKey(opened), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds without having been opened, and must not lower the handle
  // count that TearDown compares.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, QueryValueAnswersMoreDataWithTheNeededSize) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KELO\\Parameters\\SM");
  const std::uint8_t ipconfig[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetValueExW(key, u"IPConfig", 0, REG_BINARY, ipconfig, sizeof ipconfig), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // With no data buffer the call is a pure size query and answers success, unlike the short buffer
  // further down, although both report 12.
  EXPECT_EQ(RegQueryValueExW(key, u"IPConfig", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 12u);

  std::uint8_t small[8];
  // The fill pattern makes a partial copy visible: the stored value starts with 1, so a copied
  // first byte would no longer read 0xAA.
  std::memset(small, 0xAA, sizeof small);
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, u"IPConfig", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(small[0], 0xAA) << "nothing is copied into a short buffer";

  std::uint8_t exact[12] = {};
  // The previous call wrote 12 into size, the needed amount. It is set from the buffer again so
  // that the call sees the real room.
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExW(key, u"IPConfig", nullptr, &type, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(exact, ipconfig, 12), 0);

  EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, since the call could not know how much room it has.
  EXPECT_EQ(RegQueryValueExW(key, u"IPConfig", nullptr, &type, exact, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryApiTest, EnumerationWalksInStableOrderAndReportsRoom) {
  HKEY root = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Disk\\Images");
  // Created as 1, 0, LongerName but expected back as 0, 1, LongerName, so the order does not
  // follow creation. The handles are closed at once; the keys stay.
  for (const char16_t* name : {u"1", u"0", u"LongerName"}) RegCloseKey(Create(root, name));
  SetSz(root, u"Path", u"/var/lib/zhk/disk0.img");
  DWORD dword = 3;
  ASSERT_EQ(RegSetValueExW(root, u"Start", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dword), 4), ERROR_SUCCESS);

  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Reset on every pass, because the call overwrites it with the length of the name it found.
    DWORD chars = 256;
    FILETIME written{};
    const LONG r = RegEnumKeyExW(root, i, name, &chars, nullptr, nullptr, nullptr, &written);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(chars, std::char_traits<char16_t>::length(name));
    // FILETIME counts 100 ns steps from 1601, and its low word wraps after about 429 seconds, so a
    // real write time has a non-zero high word.
    EXPECT_NE(written.dwHighDateTime, 0u);
    names.emplace_back(name, chars);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"0", u"1", u"LongerName"}));

  // A short name room answers the room needed, terminator included.
  WCHAR small[4];
  DWORD chars = 4;
  EXPECT_EQ(RegEnumKeyExW(root, 2, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // LongerName has 10 characters, plus 1 for the terminator. A successful call reports the length
  // without it, as the loop above checks.
  EXPECT_EQ(chars, 11u);

  // Values: name and data rooms.
  WCHAR vname[16];
  DWORD vchars = 16, type = 0, size = 0;
  ASSERT_EQ(RegEnumValueW(root, 0, vname, &vchars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(vname, vchars), u"Path");
  EXPECT_EQ(type, REG_SZ);
  // The path has 22 characters; with the terminator that is 23 units of two bytes, 46 in all.
  EXPECT_EQ(size, (22u + 1) * 2);
  BYTE data[8];
  // The call before left 4 here, the length of Path, which would be too short for that name and
  // its terminator.
  vchars = 16;
  size = sizeof data;
  EXPECT_EQ(RegEnumValueW(root, 0, vname, &vchars, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 46u);
  // Now the name is what does not fit: Start needs 5 characters plus the terminator, so 6 is
  // reported against a room of 3.
  vchars = 3;
  size = sizeof data;
  EXPECT_EQ(RegEnumValueW(root, 1, vname, &vchars, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(vchars, 6u);
  vchars = 16;
  ASSERT_EQ(RegEnumValueW(root, 1, vname, &vchars, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(vname, vchars), u"Start");
  EXPECT_EQ(size, 4u);
  // The DWORD 3 is stored little-endian, so its first byte carries the value.
  EXPECT_EQ(data[0], 3);
  vchars = 16;
  EXPECT_EQ(RegEnumValueW(root, 2, vname, &vchars, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // The maxima for names leave out the terminator (LongerName 10, Start 5), while the largest
  // value is in bytes and includes it (46). A caller sizing name buffers from these has to add
  // one.
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_value = 0;
  ASSERT_EQ(RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr, &values,
                             &max_value_name, &max_value, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(max_subkey, 10u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_value_name, 5u);
  EXPECT_EQ(max_value, 46u);
  RegCloseKey(root);
}

TEST_F(RegistryApiTest, AccessIsCheckedPerHandle) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZHK"));
  HKEY reader = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZHK", 0, KEY_READ, &reader), ERROR_SUCCESS);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(reader, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(reader, u"X"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  // The rights asked for the new key do not matter here: the parent handle was opened for reading,
  // and creating below it needs more.
  EXPECT_EQ(RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(reader);

  HKEY writer = nullptr;
  // Write access does not imply read access. This handle may set X but is refused when it queries
  // the same value.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZHK", 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(writer, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  DWORD size = 4;
  DWORD got = 0;
  EXPECT_EQ(RegQueryValueExW(writer, u"X", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_ACCESS_DENIED);
  RegCloseKey(writer);

  HKEY generic = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZHK", 0, GENERIC_READ, &generic), ERROR_SUCCESS);
  // Generic read must be mapped to rights that include querying values. The size is reused from
  // the refused query, so this also relies on that refusal leaving room for four bytes.
  EXPECT_EQ(RegQueryValueExW(generic, u"X", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 1u);
  RegCloseKey(generic);
}

TEST_F(RegistryApiTest, DeleteKeyRefusesKeysWithSubkeysAndStaleHandlesAnswerDeleted) {
  HKEY parent = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent");
  HKEY child = Create(parent, u"Child");
  // Child still exists, so the parent cannot go. Once the child is deleted the same call succeeds,
  // even with a handle to the parent open.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_SUCCESS);
  // The write itself would be valid, an empty REG_NONE value, so the error comes from the key
  // having been deleted under its open handle.
  EXPECT_EQ(RegSetValueExW(child, u"v", 0, REG_NONE, nullptr, 0), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Parent"), ERROR_SUCCESS);
  // An empty subkey means the key behind the handle, and a predefined root must not be deleted
  // that way.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
  // Handles to deleted keys still count as open until they are closed.
  RegCloseKey(child);
  RegCloseKey(parent);
}

TEST_F(RegistryApiTest, NarrowFormsConvertNamesAndText) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Caf\xe9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The hex escape ends at the v, which is no hex digit. The array holds 6 bytes: five characters
  // and the terminator.
  const char text[] = "na\xefve";
  ASSERT_EQ(RegSetValueExA(key, "Label", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  // Stored as UTF-16 with its terminator.
  zhk::registry::Value stored;
  zhk::registry::Store* store = nullptr;
  zhk::registry::KeyId id = 0;
  // Goes past the narrow calls to the store and key id behind the handle, so the stored form is
  // checked without being converted back.
  ASSERT_EQ(zhk::win32::RegistryKeyOf(key, &store, &id), ERROR_SUCCESS);
  ASSERT_EQ(store->GetValue(id, u"label", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, Value::Sz(u"na\u00efve"));

  char back[16];
  DWORD size = 3, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Label", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_MORE_DATA);
  // The size is counted in narrow bytes: 6, although the stored UTF-16 value takes 12.
  EXPECT_EQ(size, 6u);
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExA(key, "Label", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
  // Both strings are built with explicit lengths, so the terminator takes part in the comparison.
  EXPECT_EQ(std::string(back, size), std::string(text, sizeof text));

  char name[16];
  DWORD chars = sizeof name;
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  ASSERT_EQ(RegEnumKeyExA(software, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, chars), "Caf\xe9");
  RegCloseKey(software);
  RegCloseKey(key);
}

TEST_F(RegistryApiTest, PredefinedRootsAndRemoteRegistry) {
  HKEY cls = Create(HKEY_CLASSES_ROOT, u"CLSID");
  HKEY same = nullptr;
  // The classes root is a view of SOFTWARE\Classes under the machine root: a key made through one
  // is found through the other.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID", 0, KEY_READ, &same), ERROR_SUCCESS);
  RegCloseKey(same);
  RegCloseKey(cls);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software"));
  // The current user's root resolves to .DEFAULT under the users root here, so both paths name one
  // key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u".DEFAULT\\Software", 0, KEY_READ, &same), ERROR_SUCCESS);
  RegCloseKey(same);

  HKEY remote = nullptr;
  EXPECT_EQ(RegConnectRegistryW(u"\\\\OTHERNODE", HKEY_LOCAL_MACHINE, &remote), ERROR_BAD_NETPATH);
  const std::u16string local = u"\\\\" + zhk::win32::LocalComputerName();
  // This node's own name after two backslashes is accepted as a remote machine and gives a handle
  // that must be closed like others; another name answers a bad network path.
  ASSERT_EQ(RegConnectRegistryW(local.c_str(), HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(remote, u"SOFTWARE\\Classes", 0, KEY_READ, &same), ERROR_SUCCESS);
  RegCloseKey(same);
  RegCloseKey(remote);
}

TEST_F(RegistryApiTest, ComputerNameComesFromTheRegistry) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, zhk::win32::kComputerNameKey);
  SetSz(key, u"ComputerName", u"NODE7");
  RegCloseKey(key);
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = 3;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  // On failure the size includes the terminator, 5 + 1 for NODE7. On success below it is the bare
  // length, 5, which the string built from it depends on.
  EXPECT_EQ(size, 6u);
  size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name, size), u"NODE7");
  char narrow[16];
  DWORD narrow_size = sizeof narrow;
  ASSERT_TRUE(GetComputerNameA(narrow, &narrow_size));
  EXPECT_STREQ(narrow, "NODE7");
}

TEST(RegistryWithoutStoreTest, CallsAnswerCantOpen) {
  // Both ways to a store are closed off: the one set for the process is cleared, and the node root
  // names a directory that does not exist.
  zhk::registry::SetNodeStore(nullptr);
  const char* saved = getenv("ZHK_NODE_ROOT");
  // Copied before setenv runs, because changing the variable can invalidate the pointer getenv
  // returned.
  const std::string saved_root = saved ? saved : "";
  setenv("ZHK_NODE_ROOT", "/nonexistent/zhk-node", 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_CANTOPEN);
  // The environment belongs to the whole process, so later tests need it back as it was, including
  // the case where the variable was not set.
  if (saved) setenv("ZHK_NODE_ROOT", saved_root.c_str(), 1); else unsetenv("ZHK_NODE_ROOT");
}

}  // namespace
