// Proposing a subnet list from TCP/IP adapter settings kept in the node registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kelo_mgt_ext/tests/test_node.h"

namespace zhk::kelo {
namespace {

using registry::Value;
using testing::Subnet;
using testing::TestNode;

// Writes the platform's TCP/IP settings into a test node.
class Fixture {
 public:
  // Keeps only a reference: the node must outlive the fixture.
  explicit Fixture(TestNode& node) : node_(node) {}

  // Each text goes in as given. The double quotes that mark an adapter name are part of the text,
  // so callers write them themselves.
  void Route(const std::vector<std::u16string>& texts) {
    Set(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", u"Route", Value::MultiSz(texts));
  }
  // The two lists are stored as they come and may differ in length, which the pairing cases rely
  // on.
  void Static(const std::u16string& adapter, const std::vector<std::u16string>& addresses,
              const std::vector<std::u16string>& masks) {
    Set(Tcpip(adapter), u"EnableDHCP", Value::Dword(0));
    Set(Tcpip(adapter), u"IPAddress", Value::MultiSz(addresses));
    Set(Tcpip(adapter), u"SubnetMask", Value::MultiSz(masks));
  }
  // The lease goes in as plain REG_SZ, so these cases also cover the scan's reading of a single
  // string as a list of one.
  void Dhcp(const std::u16string& adapter, const std::u16string& address, const std::u16string& mask) {
    Set(Tcpip(adapter), u"EnableDHCP", Value::Dword(1));
    Set(Tcpip(adapter), u"DhcpIPAddress", Value::Sz(address));
    Set(Tcpip(adapter), u"DhcpSubnetMask", Value::Sz(mask));
    // The static lists of a DHCP adapter are not read.
    Set(Tcpip(adapter), u"IPAddress", Value::MultiSz({u"10.99.99.99"}));
    Set(Tcpip(adapter), u"SubnetMask", Value::MultiSz({u"255.0.0.0"}));
  }
  // A failed ASSERT_EQ returns from Set alone; the calling helper goes on with its next value,
  // though the test is marked as failed.
  void Set(const std::u16string& key, std::u16string_view name, const Value& v) {
    ASSERT_EQ(node_.store().SetValue(node_.Key(key), name, v), ERROR_SUCCESS);
  }
  // The scan spells the first part of this path "System", so the settings are found only if the
  // store ignores case in key names.
  static std::u16string Tcpip(const std::u16string& adapter) {
    return u"SYSTEM\\CurrentControlSet\\Services\\" + adapter + u"\\Parameters\\Tcpip";
  }

 private:
  TestNode& node_;
};

// One row of the table test. `expected` is compared in order, so it must follow the order of the
// names in Route and then of the addresses within an adapter.
struct ScanCase {
  const char* what;
  std::function<void(Fixture&)> settings;
  std::vector<KELOSUBNETINFORMATION> expected;
};

// Runs the export with room for 16 records. If the call fails before it reports a count, the count
// stays 0 and the list comes back empty, so the caller has to look at *status too.
std::vector<KELOSUBNETINFORMATION> Scan(DWORD* status) {
  DWORD count = 0;
  KELOSUBNETINFORMATION table[16];
  *status = KELOGetScannedSubnetInformation(table, 16, &count);
  // The count covers every record found, even those that did not fit. Without the limit, a count
  // of 20 would read four records past the table.
  return std::vector<KELOSUBNETINFORMATION>(table, table + std::min<DWORD>(count, 16));
}

TEST(SubnetScan, AdapterSettingsGiveTheirRecords) {
  const std::vector<ScanCase> cases = {
      {"static address: kept as given, broadcast address OR NOT mask",
       [](Fixture& f) {
         f.Route({u"\"E1\""});
         f.Static(u"E1", {u"10.1.2.3"}, {u"255.255.0.0"});
       },
       {Subnet("10.1.2.3", "255.255.0.0", "10.1.255.255")}},
      {"DHCP lease: the subnet itself",
       [](Fixture& f) {
         f.Route({u"\"E1\""});
         f.Dhcp(u"E1", u"10.1.2.3", u"255.255.0.0");
       },
       {Subnet("10.1.0.0", "255.255.0.0", "10.1.255.255")}},
      {"two addresses in one subnet: one record per address, same broadcast address",
       [](Fixture& f) {
         f.Route({u"\"E1\""});
         f.Static(u"E1", {u"10.0.0.5", u"10.0.0.9"}, {u"255.255.255.0", u"255.255.255.0"});
       },
       {Subnet("10.0.0.5", "255.255.255.0", "10.0.0.255"),
        Subnet("10.0.0.9", "255.255.255.0", "10.0.0.255")}},
      {"no adapters", [](Fixture& f) { f.Route({}); }, {}},
      {"adapters in Route order; DHCP and static mixed; names quoted anywhere in the strings",
       [](Fixture& f) {
         // Gives B, A, C: the empty pair of quotes is dropped, "junk" stands outside quotes, and
         // the last quote has no partner, which ends the search in that text.
         f.Route({u"\"B\" \"\" \"A\"", u"junk \"C\" \"unclosed"});
         f.Static(u"A", {u"192.168.1.7"}, {u"255.255.255.0"});
         f.Dhcp(u"B", u"172.16.9.77", u"255.255.240.0");
         f.Static(u"C", {u"10.2.0.1", u"10.3.0.1"}, {u"255.255.0.0", u"255.255.0.0"});
       },
       {Subnet("172.16.0.0", "255.255.240.0", "172.16.15.255"),
        Subnet("192.168.1.7", "255.255.255.0", "192.168.1.255"),
        Subnet("10.2.0.1", "255.255.0.0", "10.2.255.255"),
        Subnet("10.3.0.1", "255.255.0.0", "10.3.255.255")}},
      {"lists pair up to the shorter one and stop at an empty string",
       [](Fixture& f) {
         f.Route({u"\"A\"", u"\"B\""});
         f.Static(u"A", {u"10.1.0.1", u"10.2.0.1", u"10.3.0.1"}, {u"255.255.0.0", u"255.255.0.0"});
         f.Static(u"B", {u"10.4.0.1", u"", u"10.5.0.1"}, {u"255.255.0.0", u"255.255.0.0", u"255.255.0.0"});
       },
       {Subnet("10.1.0.1", "255.255.0.0", "10.1.255.255"), Subnet("10.2.0.1", "255.255.0.0", "10.2.255.255"),
        Subnet("10.4.0.1", "255.255.0.0", "10.4.255.255")}},
      {"adapters without usable settings give nothing",
       [](Fixture& f) {
         f.Route({u"\"NoKey\"", u"\"NoMask\"", u"\"DhcpNoLease\"", u"\"Good\""});
         // Without EnableDHCP the adapter counts as static; the missing SubnetMask then makes it
         // give no record.
         f.Set(Fixture::Tcpip(u"NoMask"), u"IPAddress", Value::MultiSz({u"10.1.0.1"}));
         f.Set(Fixture::Tcpip(u"DhcpNoLease"), u"EnableDHCP", Value::Dword(1));
         f.Set(Fixture::Tcpip(u"DhcpNoLease"), u"IPAddress", Value::MultiSz({u"10.7.0.1"}));
         f.Set(Fixture::Tcpip(u"DhcpNoLease"), u"SubnetMask", Value::MultiSz({u"255.255.0.0"}));
         // Comes last in Route, so its record proves that the three adapters before it did not end
         // the scan.
         f.Static(u"Good", {u"10.9.0.1"}, {u"255.255.0.0"});
       },
       {Subnet("10.9.0.1", "255.255.0.0", "10.9.255.255")}},
      {"texts that are not dotted addresses give no record (never 255.255.255.255)",
       [](Fixture& f) {
         f.Route({u"\"A\"", u"\"B\""});
         // Unlike an empty string, a bad text drops only its own pair: 300 is no octet, yet the
         // scan goes on to 10.2.0.1. The third pair fails on its mask.
         f.Static(u"A", {u"10.1.300.1", u"10.2.0.1", u"10.3.0.1"},
                  {u"255.255.0.0", u"255.255.0.0", u"bogus"});
         f.Dhcp(u"B", u"not an address", u"255.255.255.0");
       },
       {Subnet("10.2.0.1", "255.255.0.0", "10.2.255.255")}},
      {"an adapter name with a backslash reaches no other key",
       [](Fixture& f) {
         f.Route({u"\"Other\\Deeper\""});
         // The settings really exist under this path, so the empty result comes from the name
         // being passed over and not from a missing key.
         f.Static(u"Other\\Deeper", {u"10.1.0.1"}, {u"255.255.0.0"});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh node for each case, so no adapter or Route list carries over to the next.
    TestNode node;
    Fixture f(node);
    c.settings(f);
    DWORD status = 0;
    const auto found = Scan(&status);
    EXPECT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(found, c.expected);
  }
}

TEST(SubnetScan, CountsEveryRecordAndFillsWhatFits) {
  TestNode node;
  Fixture f(node);
  f.Route({u"\"A\""});
  f.Static(u"A", {u"10.1.0.1", u"10.2.0.1", u"10.3.0.1"}, {u"255.255.0.0", u"255.255.0.0", u"255.255.0.0"});

  DWORD count = 0;
  EXPECT_EQ(KELOGetScannedSubnetInformation(nullptr, 0, &count), ERROR_MORE_DATA);
  EXPECT_EQ(count, 3u);

  KELOSUBNETINFORMATION table[3];
  std::memset(table, 0x5A, sizeof table);
  // The first two records are stored even though the answer is 234. KELOGetSubnetInformation
  // differs here: it copies nothing into a short table.
  EXPECT_EQ(KELOGetScannedSubnetInformation(table, 2, &count), ERROR_MORE_DATA);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(table[1], Subnet("10.2.0.1", "255.255.0.0", "10.2.255.255"));
  EXPECT_EQ(table[2].dwSize, 0x5A5A5A5Au);  // nothing past the caller's length

  EXPECT_EQ(KELOGetScannedSubnetInformation(table, 3, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(SubnetScan, NoAdaptersAndNoSettings) {
  TestNode node;
  Fixture f(node);
  DWORD count = 5;
  KELOSUBNETINFORMATION table[1];
  // Without the TCP/IP linkage there is nothing to scan: the read failure comes back.
  EXPECT_EQ(KELOGetScannedSubnetInformation(table, 1, &count), ERROR_CANTOPEN);
  // The count is written only once the scan has run to its end, so a failure leaves the caller's
  // value alone.
  EXPECT_EQ(count, 5u);
  // An empty Route list is a valid setting with no adapters, unlike the missing key above.
  f.Route({});
  EXPECT_EQ(KELOGetScannedSubnetInformation(table, 1, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  // Without a table the answer asks for room even when none is needed.
  EXPECT_EQ(KELOGetScannedSubnetInformation(nullptr, 0, &count), ERROR_MORE_DATA);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace zhk::kelo
