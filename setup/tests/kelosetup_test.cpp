// KELOBroadcast on registry fixtures: an existing list is left alone, a missing one is built from the
// adapters' settings once their scan completed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kelo_mgt_ext/ipconfig.h"
#include "registry/store.h"
#include "setup/kelosetup/kelosetup.h"
#include "setup/tests/setup_test_env.h"

namespace {

using Bytes = std::vector<BYTE>;
using zhk::registry::Value;

// Input for Add, which turns it into registry values. An empty dhcp leaves EnableDHCP unwritten
// and takes the static branch, as 0 does. The two lists may differ in length.
struct Adapter {
  std::u16string name;
  std::optional<DWORD> dhcp;
  std::vector<std::u16string> addresses, masks;  // static lists, or the lease's address and mask
};

struct Entry {
  const char* address;
  const char* mask;
  const char* broadcast;
};

// Packs the three words low byte first whatever the host's byte order: Header(1, 0, 2) gives 01 00
// 00 00, 00 00 00 00, 02 00 00 00, twelve bytes.
Bytes Header(DWORD version, DWORD reserved, DWORD count) {
  Bytes b;
  for (DWORD v : {version, reserved, count})
    for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
  return b;
}

// The whole value as bytes, twelve of header and twelve per entry, so two entries make 36 and an
// empty list still makes 12. Comparing it whole also checks the order of the entries.
Bytes Expected(const std::vector<Entry>& entries) {
  Bytes b = Header(1, 0, DWORD(entries.size()));
  for (const Entry& e : entries) {
    for (const char* text : {e.address, e.mask, e.broadcast}) {
      DWORD a = 0;
      EXPECT_TRUE(zhk::kelo::ParseDottedAddress(zhk::FromUtf8(text), &a)) << text;
      for (int i = 0; i < 4; ++i) b.push_back(BYTE(a >> (8 * i)));
    }
  }
  return b;
}

class KeloSetupTest : public zhk::setup::testing::SetupTest {
 protected:
  void Route(const std::vector<std::u16string>& names) {
    std::vector<std::u16string> route;
    for (const auto& n : names) route.push_back(u"\"" + n + u"\"");
    store_->SetValue(Key(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage"), u"Route", Value::MultiSz(route));
  }
  void Add(const Adapter& a) {
    auto key = Key(u"SYSTEM\\CurrentControlSet\\Services\\" + a.name + u"\\Parameters\\Tcpip");
    if (a.dhcp) store_->SetValue(key, u"EnableDHCP", Value::Dword(*a.dhcp));
    if (a.dhcp.value_or(0)) {
      store_->SetValue(key, u"DhcpIPAddress", Value::Sz(a.addresses.at(0)));
      store_->SetValue(key, u"DhcpSubnetMask", Value::Sz(a.masks.at(0)));
    } else {
      store_->SetValue(key, u"IPAddress", Value::MultiSz(a.addresses));
      store_->SetValue(key, u"SubnetMask", Value::MultiSz(a.masks));
    }
  }
  void Store(const Bytes& bytes) {
    store_->SetValue(Key(u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM"), u"IPConfig",
                     Value::Binary(bytes));
  }
  // The stored value, or nullopt.
  std::optional<Bytes> Stored() {
    zhk::registry::KeyId hklm = 0, key = 0;
    store_->RootKey(zhk::registry::Root::LocalMachine, &hklm);
    // A non-zero result means failure, so a missing key and a missing value both give nullopt,
    // which stays distinct from a stored list with no entries.
    if (store_->OpenKey(hklm, u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM", &key)) return {};
    Value v;
    if (store_->GetValue(key, u"IPConfig", &v)) return {};
    return v.data;
  }
};

TEST_F(KeloSetupTest, ExistingListIsLeftAlone) {
  Route({u"E1"});
  Add({u"E1", 0, {u"10.0.0.5"}, {u"255.255.255.0"}});
  // The adapter would yield an entry, so unchanged bytes show that the list was not rebuilt. A
  // count of 2 without entries, version 2 and a three-byte value are kept as well.
  const Bytes cases[] = {Header(1, 0, 0), Header(1, 0, 2), Header(2, 0, 0), Bytes{1, 2, 3}};
  for (const Bytes& stored : cases) {
    Store(stored);
    EXPECT_EQ(KELOBroadcast(), 0u);
    EXPECT_EQ(Stored(), stored);
  }
}

TEST_F(KeloSetupTest, ListBuiltFromTheAdapters) {
  struct Case {
    const char* what;
    std::vector<Adapter> adapters;
    std::vector<std::u16string> route;  // the adapters' names when empty
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      {"two static addresses on one subnet",
       {{u"A1", 0, {u"10.0.0.5"}, {u"255.255.255.0"}}, {u"A2", std::nullopt, {u"10.0.0.9"}, {u"255.255.255.0"}}},
       {},
       {{"10.0.0.5", "255.255.255.0", "10.0.0.255"}}},
      {"a DHCP lease gives its subnet",
       {{u"D1", 1, {u"192.168.1.77"}, {u"255.255.255.0"}}},
       {},
       {{"192.168.1.0", "255.255.255.0", "192.168.1.255"}}},
      {"two addresses of one adapter, lists walked in step",
       {{u"S1", 0, {u"10.1.2.3", u"172.16.0.1", u"192.168.9.9"}, {u"255.255.0.0", u"255.255.255.252"}}},
       {},
       {{"10.1.2.3", "255.255.0.0", "10.1.255.255"}, {"172.16.0.1", "255.255.255.252", "172.16.0.3"}}},
      {"texts that are no addresses give no entry",
       {{u"B1", 0, {u"10.0.0.x", u"10.2.0.1"}, {u"255.255.255.0", u"255.255.0.0"}},
        {u"B2", 1, {u"192.168.1.300"}, {u"255.255.255.0"}}},
       {},
       {{"10.2.0.1", "255.255.0.0", "10.2.255.255"}}},
      {"no adapter: an empty list", {}, {u""}, {}},
      {"an adapter without settings", {}, {u"Gone"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An existing list is left alone, so without a fresh fixture the list of one case would stand
    // in the next. The framework's own TearDown then closes the last SetUp.
    TearDown();
    SetUp();
    std::vector<std::u16string> route = c.route;
    if (route.empty())
      for (const auto& a : c.adapters) route.push_back(a.name);
    Route(route);
    for (const auto& a : c.adapters) Add(a);
    EXPECT_EQ(KELOBroadcast(), 0u);
    EXPECT_EQ(Stored(), Expected(c.expected));
  }
}

// A scan that cannot complete writes nothing, so that the list is built once it can.
TEST_F(KeloSetupTest, NoRouteWritesNothing) {
  Add({u"A1", 0, {u"10.0.0.5"}, {u"255.255.255.0"}});
  // The return is 0 here too, so only the stored value tells. Had this call written an empty list,
  // the second call would have left it alone.
  EXPECT_EQ(KELOBroadcast(), 0u);
  EXPECT_EQ(Stored(), std::nullopt);
  Route({u"A1"});
  EXPECT_EQ(KELOBroadcast(), 0u);
  EXPECT_EQ(Stored(), Expected({{"10.0.0.5", "255.255.255.0", "10.0.0.255"}}));
}

}  // namespace
