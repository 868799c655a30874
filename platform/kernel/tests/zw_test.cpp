// Tests of the kernel registry routines (zw.h) over a store in a temporary directory.
#include "kernel/zw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/ex.h"
#include "kernel/handles.h"
#include "kernel/ke.h"

namespace {

using zhk::registry::Store;
using zhk::registry::Value;

// A UNICODE_STRING over a literal or a std::u16string that outlives it.
struct Name {
  // Copies the text into the struct and points us.Buffer at that copy, so the argument need not
  // live on. Copying a Name would leave the new Buffer pointing into the old object's text; keep
  // it where it was built.
  explicit Name(std::u16string_view s) : text(s) {
    us.Buffer = text.data();
    // Lengths count bytes, not characters: "information" has 11 units, so Length is 22. The
    // terminator is not counted in either length.
    us.Length = USHORT(text.size() * 2);
    us.MaximumLength = us.Length;
  }
  std::u16string text;
  UNICODE_STRING us;
};

// Tests registry routines over a real store file in a temporary directory. The store is installed
// as the node store, and the tests work from both sides: they prepare keys through store_ and read
// them through kernel calls, or write through kernel calls and look in store_. Pool use is
// compared before and after each test, so memory that a routine hands to the caller has to be
// freed within the test.
class ZwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-zw-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = Store::Open(dir_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    // Only a raw pointer is passed; store_ stays the owner and must outlive the registration.
    zhk::registry::SetNodeStore(store_.get());
    // The report is kept as a baseline, so blocks that were already allocated before this test do
    // not count against it.
    pool_before_ = zhk::kernel::PoolLeakReport();
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::LocalMachine, &hklm_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The order matters: unregister the store first so that nothing points at it, then destroy it,
    // then remove the directory that holds its file.
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
    // Compared last, once the store is gone, so that its teardown is covered too.
    EXPECT_EQ(zhk::kernel::PoolLeakReport(), pool_before_) << "registry routines leaked pool";
  }

  // With a null root the path must be absolute; with a root handle it is taken relative to that
  // key. The name and attributes are locals and live just long enough for the call.
  NTSTATUS Open(std::u16string_view path, HANDLE* handle, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr) {
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(handle, access, &oa);
  }
  // Follows the same path rules as Open. Unlike Make it does not create missing parents, and a
  // null disposition means that the caller does not want to know whether the key was new.
  NTSTATUS Create(std::u16string_view path, HANDLE* handle, ULONG* disposition = nullptr, HANDLE root = nullptr,
                  ACCESS_MASK access = KEY_ALL_ACCESS) {
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(handle, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
  }
  // Creates every key of an absolute path through the store.
  zhk::registry::KeyId Make(std::u16string_view machine_path) {
    zhk::registry::KeyId key = 0;
    // EXPECT is used because gtest's fatal assertions work only in functions returning void. After
    // a failure the test therefore goes on with whatever key holds.
    EXPECT_EQ(store_->CreateKey(hklm_, machine_path, &key), ERROR_SUCCESS);
    return key;
  }

  std::string dir_, pool_before_;
  std::unique_ptr<Store> store_;
  zhk::registry::KeyId hklm_ = 0;
};

// Follows keys from missing to created, reopened and closed, then tries bad names and stale
// handles. The closing steps need the handles opened above, and the store is unregistered last
// because no registry call works after that.
TEST_F(ZwTest, OpenCreateAndCloseKeys) {
  HANDLE services = nullptr, driver = nullptr, params = nullptr, again = nullptr;
  EXPECT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services", &services),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Make(u"SYSTEM\\CurrentControlSet\\Services");
  // The path differs in case from the one Make created, so this also proves that lookup ignores
  // case.
  ASSERT_EQ(Open(u"\\Registry\\Machine\\system\\currentcontrolset\\SERVICES", &services), STATUS_SUCCESS);

  // Only the last component is created.
  ULONG disposition = 0;
  // Two components are missing here. The call fails without creating Kelo, which the next call
  // confirms by reporting a new key.
  EXPECT_EQ(Create(u"Kelo\\Parameters", &params, &disposition, services), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Create(u"Kelo", &driver, &disposition, services), STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
  ASSERT_EQ(Create(u"Parameters", &params, &disposition, driver), STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
  // An absolute path in another case reaches the key that was created relative to driver, hence
  // the "opened existing" result. It yields a second handle, and closing that one leaves params
  // open.
  ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KELO\\parameters", &again,
                   &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);

  // Names that are not registry paths.
  EXPECT_EQ(Open(u"\\Device\\Harddisk0", &again), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(u"REGISTRY\\MACHINE", &again), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(Open(u"\\Parameters", &again, KEY_READ, driver), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(Open(u"a\\\\b", &again, KEY_READ, driver), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(Open(u"x", &again, KEY_READ, HANDLE(0x7777)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwOpenKey(&again, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);

  for (HANDLE h : {services, driver, params}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // params was closed in the loop above, so a second close must fail rather than pass unnoticed.
  EXPECT_EQ(ZwClose(params), STATUS_INVALID_HANDLE);
  ULONG result = 0;
  // The stale handle decides the status, not the null buffer of length 0.
  EXPECT_EQ(ZwQueryKey(params, KeyFullInformation, nullptr, 0, &result), STATUS_INVALID_HANDLE);

  // Without a node store there is no registry.
  zhk::registry::SetNodeStore(nullptr);
  // SYSTEM does exist in the store, so the failure comes from the missing registration alone.
  // TearDown clears the registration again, which does no harm.
  EXPECT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM", &again), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Queries one value in three record layouts, each with a buffer shorter than the fixed part, one
// byte short of the whole, and large enough. The needed length is reported in all three cases, so
// a caller can allocate and retry.
TEST_F(ZwTest, QueryValueAnswersEachSizeCase) {
  auto key = Make(u"SYSTEM\\DISK");
  std::vector<std::uint8_t> image = {1, 2, 3, 4, 5};
  ASSERT_EQ(store_->SetValue(key, u"Information", Value::Binary(image)), ERROR_SUCCESS);
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\DISK", &h, KEY_READ), STATUS_SUCCESS);
  Name name(u"information");

  // Needed lengths: partial 12 + 5; basic 12 + 22 (the name as asked, "information", 11 units);
  // full: name at 20, data at align4(20 + 22) = 44, so 49.
  struct Case {
    // fixed is the size of the record before its variable part, and needed is the full size for
    // this value.
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG fixed, needed;
  } cases[] = {{KeyValuePartialInformation, 12, 17}, {KeyValueBasicInformation, 12, 34}, {KeyValueFullInformation, 20, 49}};
  for (const auto& c : cases) {
    // The 0xEE filler shows which bytes a call wrote; it is renewed for each layout.
    std::vector<UCHAR> buf(64, 0xEE);
    ULONG result = 0;
    // One byte less than the fixed part, for example 11 for the partial layout: nothing is
    // written, yet the needed 17 is reported.
    EXPECT_EQ(ZwQueryValueKey(h, &name.us, c.cls, buf.data(), c.fixed - 1, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, c.needed);
    EXPECT_EQ(buf[0], 0xEE);
    result = 0;
    // The fixed part fits but the rest lacks one byte, for example 16 of 17. This is a different
    // status from the one above, and the caller may use the fixed fields.
    EXPECT_EQ(ZwQueryValueKey(h, &name.us, c.cls, buf.data(), c.needed - 1, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, c.needed);
    ULONG type = 0;
    // Type sits at offset 4 in all three layouts, after the title index, so one copy serves each
    // of them.
    std::memcpy(&type, buf.data() + 4, 4);
    EXPECT_EQ(type, ULONG(REG_BINARY)) << "the fixed part is filled on overflow";
    EXPECT_EQ(buf[c.fixed], 0xEE) << "but nothing after it";
    result = 0;
    ASSERT_EQ(ZwQueryValueKey(h, &name.us, c.cls, buf.data(), ULONG(buf.size()), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, c.needed);
  }

  std::vector<UCHAR> buf(64);
  ULONG result = 0;
  ASSERT_EQ(ZwQueryValueKey(h, &name.us, KeyValuePartialInformation, buf.data(), ULONG(buf.size()), &result),
            STATUS_SUCCESS);
  auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf.data());
  EXPECT_EQ(partial->DataLength, 5u);
  EXPECT_EQ(std::vector<UCHAR>(partial->Data, partial->Data + 5), image);

  ASSERT_EQ(ZwQueryValueKey(h, &name.us, KeyValueFullInformation, buf.data(), ULONG(buf.size()), &result),
            STATUS_SUCCESS);
  auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buf.data());
  EXPECT_EQ(full->DataOffset, 44u);
  EXPECT_EQ(full->DataLength, 5u);
  EXPECT_EQ(full->NameLength, 22u);
  // The stored name is "Information", but the record returns the spelling used in the query.
  EXPECT_EQ(std::u16string(full->Name, 11), u"information");
  EXPECT_EQ(std::vector<UCHAR>(buf.data() + 44, buf.data() + 49), image);

  Name missing(u"Nope");
  EXPECT_EQ(ZwQueryValueKey(h, &missing.us, KeyValuePartialInformation, buf.data(), 64, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The value exists and the buffer is large enough, so only the unknown class can be the cause.
  EXPECT_EQ(ZwQueryValueKey(h, &name.us, KEY_VALUE_INFORMATION_CLASS(7), buf.data(), 64, &result),
            STATUS_INVALID_PARAMETER);
  ZwClose(h);
}

// Works on a key with three values and one parent, then checks rights and deletion. The deletions
// come last because they make the open handles useless for anything but closing.
TEST_F(ZwTest, SetEnumerateAndDelete) {
  Make(u"SYSTEM\\CurrentControlSet\\Services\\Kelo_Server");
  HANDLE server = nullptr, clients = nullptr, read_only = nullptr;
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo_Server", &server), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"Clients", &clients, nullptr, server), STATUS_SUCCESS);
  ULONG zero = 0;
  // Added out of order and in mixed case on purpose. The order expected below matches neither the
  // insertion order nor a plain comparison of code units, which would put NODE3 first.
  for (auto n : {u"NODE3", u"node1", u"Node2"}) {
    Name name(n);
    ASSERT_EQ(ZwSetValueKey(clients, &name.us, 0, REG_BINARY, &zero, 4), STATUS_SUCCESS);
  }
  std::vector<std::u16string> names;
  UCHAR buf[64];
  ULONG result = 0;
  // Walks the indexes until the end status. Any other failure leaves the test through the
  // assertion, so the loop cannot run forever.
  for (ULONG i = 0;; ++i) {
    NTSTATUS s = ZwEnumerateValueKey(clients, i, KeyValueBasicInformation, buf, sizeof buf, &result);
    if (s == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(s, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buf);
    EXPECT_EQ(info->Type, ULONG(REG_BINARY));
    // The name in the record is measured in bytes and is not read as a terminated string, so its
    // length is halved to get the characters.
    names.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"node1", u"Node2", u"NODE3"}));

  KEY_FULL_INFORMATION full{};
  ASSERT_EQ(ZwQueryKey(clients, KeyFullInformation, &full, sizeof full, &result), STATUS_SUCCESS);
  EXPECT_EQ(full.Values, 3u);
  EXPECT_EQ(full.SubKeys, 0u);
  // Also in bytes: the longest name has 5 characters, which makes 10.
  EXPECT_EQ(full.MaxValueNameLen, 10u);
  EXPECT_EQ(full.MaxValueDataLen, 4u);

  ASSERT_EQ(ZwEnumerateKey(server, 0, KeyBasicInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
  auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buf);
  EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Clients");
  EXPECT_GT(basic->LastWriteTime.QuadPart, 0);
  // 10 bytes do not hold the 16-byte fixed part. The length needed is 16 plus 14 for the seven
  // characters of "Clients".
  EXPECT_EQ(ZwEnumerateKey(server, 0, KeyBasicInformation, buf, 10, &result), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 16u + 14u);
  EXPECT_EQ(ZwEnumerateKey(server, 1, KeyBasicInformation, buf, sizeof buf, &result), STATUS_NO_MORE_ENTRIES);

  // Rights of the handle.
  ASSERT_EQ(Open(u"Clients", &read_only, KEY_READ, server), STATUS_SUCCESS);
  Name node1(u"NODE1");
  EXPECT_EQ(ZwSetValueKey(read_only, &node1.us, 0, REG_BINARY, &zero, 4), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteValueKey(read_only, &node1.us), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteKey(read_only), STATUS_ACCESS_DENIED);

  // Succeeds because the refused delete above left the value in place; the repeat then finds
  // nothing.
  EXPECT_EQ(ZwDeleteValueKey(clients, &node1.us), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(clients, &node1.us), STATUS_OBJECT_NAME_NOT_FOUND);

  // A key with subkeys stays; a deleted key's handles say so.
  EXPECT_EQ(ZwDeleteKey(server), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(clients), STATUS_SUCCESS);
  Name node2(u"Node2");
  // The key was deleted through clients, yet read_only reports it too: deletion shows on each open
  // handle of the key.
  EXPECT_EQ(ZwQueryValueKey(read_only, &node2.us, KeyValuePartialInformation, buf, sizeof buf, &result),
            STATUS_KEY_DELETED);
  EXPECT_EQ(ZwSetValueKey(clients, &node2.us, 0, REG_BINARY, &zero, 4), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwFlushKey(server), STATUS_SUCCESS);
  // Handles to a deleted key still have to be closed, and closing them succeeds.
  for (HANDLE h : {server, clients, read_only}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// ---- RtlQueryRegistryValues ----

struct Collected {
  // names and types grow together, one entry per call. texts gets an entry just for REG_SZ data,
  // so its indexes do not line up with the other two.
  std::vector<std::u16string> names;
  std::vector<ULONG> types;
  std::vector<std::u16string> texts;
};

// Records one call of a query. context is the Collected shared by the whole table, while
// entry_context comes from the single entry and, when present, is an int that counts its calls.
// Returning success lets the query go on.
NTSTATUS Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entry_context) {
  auto* c = static_cast<Collected*>(context);
  c->names.push_back(name ? std::u16string(name) : u"<null>");
  c->types.push_back(type);
  if (type == REG_SZ) c->texts.emplace_back(static_cast<PWSTR>(data));
  if (entry_context) ++*static_cast<int*>(entry_context);
  return STATUS_SUCCESS;
}

// Its failure status must come back as the result of the whole query.
NTSTATUS Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_INSUFFICIENT_RESOURCES; }

// Reads a driver's parameters with one table that mixes direct entries, routines and a change of
// key. The entries run in order, so the expected call lists below follow the table.
TEST_F(ZwTest, QueryTableReadsADriversParameters) {
  auto params = Make(u"SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters");
  auto sm = Make(u"SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters\\SM");
  ASSERT_EQ(store_->SetValue(params, u"DebugLevel", Value::Dword(3)), ERROR_SUCCESS);
  // Backslashes are allowed here because this is a value name, not a key path.
  ASSERT_EQ(store_->SetValue(params, u"\\\\srv\\disk", Value::Sz(u"80000002  Disk 2 (1024 Kbytes)")), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(params, u"Servers", Value::MultiSz({u"alpha", u"beta"})), ERROR_SUCCESS);
  std::vector<std::uint8_t> ipconfig = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 1, 255, 0, 0, 0, 10, 255, 255, 255};
  ASSERT_EQ(store_->SetValue(sm, u"IPConfig", Value::Binary(ipconfig)), ERROR_SUCCESS);

  // The starting values tell the outcomes apart: 99 must be replaced by a stored or default value,
  // while 77 must survive.
  ULONG debug = 99, timeout = 99, missing = 77;
  ULONG default_timeout = 30;
  UNICODE_STRING status{0, 0, nullptr};  // allocated by the query
  // For direct binary data, a negative number in the first LONG gives the room in the buffer, here
  // 28 bytes. The data then overwrites that LONG, so it must be set again before another query.
  struct {
    LONG room;
    UCHAR rest[28];
  } ipc{-28, {}};
  Collected seen;
  int calls = 0;
  // SUBKEY moves the following entries down to SM, and TOPKEY brings the query back to Parameters;
  // without it the last walk would list the values of SM. An entry with a routine and no name
  // visits each value of the current key. The empty entry ends the table.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"DebugLevel"), &debug, REG_DWORD, &debug, 4},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Timeout"), &timeout, REG_DWORD, &default_timeout, 4},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), &missing, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"\\\\SRV\\DISK"), &status, REG_SZ, nullptr, 0},
      {Collect, 0, const_cast<PWSTR>(u"Servers"), &calls, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"SM"), nullptr, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"IPConfig"), &ipc, REG_BINARY, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_TOPKEY, nullptr, nullptr, REG_NONE, nullptr, 0},
      {Collect, RTL_QUERY_REGISTRY_NOEXPAND, nullptr, nullptr, REG_NONE, nullptr, 0},  // every value
      {},
  };
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Kelo\\Parameters", table, &seen, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(debug, 3u);
  EXPECT_EQ(timeout, 30u);   // the default
  EXPECT_EQ(missing, 77u);   // no default: left as it was
  ASSERT_NE(status.Buffer, nullptr);
  EXPECT_EQ(std::u16string(status.Buffer, status.Length / 2), u"80000002  Disk 2 (1024 Kbytes)");
  // The allocated string is terminated, although Length does not count the terminator.
  EXPECT_EQ(status.Buffer[status.Length / 2], 0);
  // The caller owns this buffer. Leaving it allocated would fail the pool comparison in TearDown.
  ExFreePool(status.Buffer);
  // The 24 bytes start at the struct's own address, over the former room field.
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<UCHAR*>(&ipc), reinterpret_cast<UCHAR*>(&ipc) + 24), ipconfig);
  // The multi-string comes string by string; the NOEXPAND walk of every value gets it whole.
  EXPECT_EQ(calls, 2);
  // The walk adds one text, the disk string: DebugLevel is a number, and Servers arrives there as
  // a whole multi-string.
  EXPECT_EQ(seen.texts, (std::vector<std::u16string>{u"alpha", u"beta", u"80000002  Disk 2 (1024 Kbytes)"}));
  // Every value comes in name order ('\\' sorts after the letters).
  EXPECT_EQ(seen.names,
            (std::vector<std::u16string>{u"Servers", u"Servers", u"DebugLevel", u"Servers", u"\\\\srv\\disk"}));
  // Calls 0 and 1 are the split strings and call 2 is DebugLevel, so index 3 is Servers as the
  // walk saw it.
  EXPECT_EQ(seen.types[3], ULONG(REG_MULTI_SZ));
}

// Runs failing entries one at a time, then checks that the targets were left alone. The second
// part covers a missing key and the calls a routine gets without a stored value.
TEST_F(ZwTest, QueryTableFailures) {
  auto params = Make(u"SYSTEM\\CurrentControlSet\\Services\\Quillet\\Parameters");
  ASSERT_EQ(store_->SetValue(params, u"DebugLevel", Value::Sz(u"not a number")), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(params, u"Big", Value::Binary(std::vector<std::uint8_t>(40, 1))), ERROR_SUCCESS);
  const char16_t* path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Quillet\\Parameters";

  ULONG debug = 5;
  UCHAR small_buffer[16] = {};
  // Announces 16 bytes of room, against the 40 bytes stored in Big.
  LONG room = -16;
  std::memcpy(small_buffer, &room, 4);
  WCHAR fixed_text[4];
  // Room for 4 characters, or 8 bytes, while "not a number" needs 24 bytes even without a
  // terminator.
  UNICODE_STRING too_short{0, sizeof fixed_text, fixed_text};
  Collected seen;
  struct Case {
    const char* what;
    RTL_QUERY_REGISTRY_TABLE entry;
    NTSTATUS status;
  } cases[] = {
      {"a string where a number is expected",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"DebugLevel"), &debug, REG_DWORD, &debug, 4},
       STATUS_OBJECT_TYPE_MISMATCH},
      {"type check",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(u"Big"), small_buffer,
        (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE, nullptr, 0},
       STATUS_OBJECT_TYPE_MISMATCH},
      {"a buffer too small for the data",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Big"), small_buffer, REG_NONE, nullptr, 0},
       STATUS_BUFFER_TOO_SMALL},
      {"a string buffer too small",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"DebugLevel"), &too_short, REG_SZ, nullptr, 0},
       STATUS_BUFFER_TOO_SMALL},
      {"a required value that is missing",
       {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Absent"), &debug,
        REG_NONE, nullptr, 0},
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"a required subkey that is missing",
       {nullptr, RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Nope"), nullptr,
        REG_NONE, nullptr, 0},
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"a routine's failure", {Refuse, 0, const_cast<PWSTR>(u"Big"), nullptr, REG_NONE, nullptr, 0},
       STATUS_INSUFFICIENT_RESOURCES},
      {"a direct entry without a name", {nullptr, RTL_QUERY_REGISTRY_DIRECT, nullptr, &debug, REG_NONE, nullptr, 0},
       STATUS_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    // Each entry gets its own table with an empty terminator, so one failure cannot hide another.
    RTL_QUERY_REGISTRY_TABLE table[2] = {c.entry, {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, &seen, nullptr), c.status) << c.what;
  }
  // A failed direct entry must not touch its target, even when the value was found with the wrong
  // type.
  EXPECT_EQ(debug, 5u);
  // The room field is also still there, which the second case using this buffer depends on.
  EXPECT_EQ(std::memcmp(small_buffer, &room, 4), 0);

  // A missing key, and a default string handed to a routine.
  RTL_QUERY_REGISTRY_TABLE defaults[] = {
      {Collect, 0, const_cast<PWSTR>(u"Absent"), nullptr, REG_SZ, const_cast<char16_t*>(u"fallback"), 0},
      {Collect, RTL_QUERY_REGISTRY_NOVALUE, const_cast<PWSTR>(u"Tick"), nullptr, REG_NONE, nullptr, 0},
      {},
  };
  // Fails before any routine is called; otherwise the lists checked below would hold more than two
  // calls.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"NoSuchDriver", defaults, &seen, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The default string is given with length 0 and still arrives whole. The NOVALUE entry calls its
  // routine without a lookup, with type REG_NONE.
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, defaults, &seen, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(seen.texts, std::vector<std::u16string>{u"fallback"});
  EXPECT_EQ(seen.names, (std::vector<std::u16string>{u"Absent", u"Tick"}));
  EXPECT_EQ(seen.types.back(), ULONG(REG_NONE));
}

// Writes through the Rtl helpers and reads back from the store, using a path relative to the
// services key, an absolute path and an open handle.
TEST_F(ZwTest, RtlWriteAndTheDiskRegistry) {
  auto disk = Make(u"SYSTEM\\DISK");
  Make(u"SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters");
  std::vector<std::uint8_t> information(64, 0x5A);
  ULONG level = 2;
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"Kelo\\Parameters", u"DebugLevel", REG_DWORD, &level, 4),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\REGISTRY\\MACHINE\\SYSTEM\\DISK", u"Information",
                                  REG_BINARY, information.data(), ULONG(information.size())),
            STATUS_SUCCESS);
  // Writing a value does not create the missing key.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"Absent", u"x", REG_DWORD, &level, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Value v;
  ASSERT_EQ(store_->GetValue(disk, u"Information", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, Value::Binary(information));

  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"Kelo\\Parameters\\Flags")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The checks on either side show that the create call made the key: missing before, found after.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"Kelo\\Parameters\\Flags")), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"Kelo\\Parameters\\Flags")), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"Kelo\\Parameters", u"DebugLevel"), STATUS_SUCCESS);

  // Through a handle.
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SYSTEM\\DISK", &h), STATUS_SUCCESS);
  ULONG one = 1;
  // With RTL_REGISTRY_HANDLE the path argument carries the key handle itself, cast to a string
  // pointer; it is not text. The handle stays open afterwards and is closed by the test.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), u"Flag", REG_DWORD, &one, 4),
            STATUS_SUCCESS);
  ASSERT_EQ(store_->GetValue(disk, u"Flag", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, Value::Dword(1));
  ZwClose(h);
}

// Opening a key at DISPATCH_LEVEL must stop the process with a message that names the routine.
TEST_F(ZwTest, RegistryCallsAbovePassiveLevelAreBugChecks) {
  // This style runs the test again in a newly started process instead of continuing from a plain
  // fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so the raised level never reaches the test process and
  // need not be lowered.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE h;
        Open(u"\\REGISTRY\\MACHINE", &h);
      },
      "ZwOpenKey");
}

}  // namespace
