// Writing the node's TCP/IP adapter settings from a list of interface addresses.
#include "node/tcpip_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/winerror.h"
#include "registry/store.h"

namespace zhk::node {
namespace {

using registry::KeyId;
using registry::Value;

// Fills a registry store in a temporary folder from fixed lists of interface addresses and checks
// the adapter keys and the Route list that result. The fixture gives each test a fresh store, and
// its helpers read through the HKEY_LOCAL_MACHINE root as a program of the node would. Addresses
// are put together byte by byte in memory order, which is network byte order on any host. The last
// test lists the machine's real interfaces instead, so it checks only what holds everywhere.
DWORD Ip(BYTE a, BYTE b, BYTE c, BYTE d) {
  const BYTE bytes[4] = {a, b, c, d};
  DWORD v;
  std::memcpy(&v, bytes, 4);
  return v;
}

class TcpipSettings : public ::testing::Test {
 protected:
  TcpipSettings() {
    std::string dir = (std::filesystem::temp_directory_path() / "node_tcpip.XXXXXX").string();
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    // Without durable the store runs with synchronous=NORMAL, which spares a sync at each commit;
    // a test store need not survive a power loss.
    store_ = registry::Store::Open((dir_ / "registry.db").string(), {.durable = false});
    EXPECT_EQ(store_->RootKey(registry::Root::LocalMachine, &hklm_), ERROR_SUCCESS);
  }
  ~TcpipSettings() override {
    store_.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The value, or a REG_NONE value when the key or value is missing.
  Value Get(std::u16string_view key_path, std::u16string_view name) {
    KeyId key;
    Value v;
    // GetValue writes its output only on success, so the default value of v is what a caller sees
    // for a missing name.
    if (store_->OpenKey(hklm_, key_path, &key) == ERROR_SUCCESS) store_->GetValue(key, name, &v);
    return v;
  }
  Value Adapter(std::u16string_view adapter, std::u16string_view name) {
    return Get(u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(adapter) + u"\\Parameters\\Tcpip",
               name);
  }
  bool ServiceKeyExists(std::u16string_view name) {
    KeyId key;
    return store_->OpenKey(hklm_, u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name), &key) ==
           ERROR_SUCCESS;
  }
  Value Route() { return Get(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", u"Route"); }

  std::filesystem::path dir_;
  std::unique_ptr<registry::Store> store_;
  KeyId hklm_ = 0;
};

const std::vector<InterfaceAddress> kNode = {
    {"lo", Ip(127, 0, 0, 1), Ip(255, 0, 0, 0), true, true},
    {"eth0", Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), true, false},
    {"eth0", Ip(192, 168, 40, 9), Ip(255, 255, 255, 0), false, false},
    {"bad\"name\\x", Ip(172, 16, 5, 1), Ip(255, 255, 255, 252), true, false},
    {"eth0", Ip(10, 1, 7, 7), Ip(255, 255, 0, 0), true, false},
    {"eth0:1", Ip(10, 200, 0, 1), Ip(255, 0, 0, 0), true, false},
};

TEST_F(TcpipSettings, EachInterfaceBecomesAnAdapterAndEachLeaseOneOfItsOwn) {
  ASSERT_EQ(WriteTcpipSettings(*store_, kNode), ERROR_SUCCESS);

  // Six addresses give four adapters: the loopback is skipped and the two permanent eth0 addresses
  // share one.
  EXPECT_EQ(Route(),
            Value::MultiSz({u"\"NetIf_eth0\"", u"\"NetIf_eth0#2\"", u"\"NetIf#2\"", u"\"NetIf_eth0:1\""}));
  EXPECT_EQ(AdapterServiceNames(kNode),
            (std::vector<std::u16string>{u"NetIf_eth0", u"NetIf_eth0#2", u"NetIf#2", u"NetIf_eth0:1"}));

  EXPECT_EQ(Adapter(u"NetIf_eth0", u"EnableDHCP"), Value::Dword(0));
  EXPECT_EQ(Adapter(u"NetIf_eth0", u"IPAddress"), Value::MultiSz({u"10.1.2.3", u"10.1.7.7"}));
  EXPECT_EQ(Adapter(u"NetIf_eth0", u"SubnetMask"), Value::MultiSz({u"255.255.0.0", u"255.255.0.0"}));

  EXPECT_EQ(Adapter(u"NetIf_eth0#2", u"EnableDHCP"), Value::Dword(1));
  EXPECT_EQ(Adapter(u"NetIf_eth0#2", u"DhcpIPAddress"), Value::Sz(u"192.168.40.9"));
  EXPECT_EQ(Adapter(u"NetIf_eth0#2", u"DhcpSubnetMask"), Value::Sz(u"255.255.255.0"));

  // A name the system allows but a key path must not carry is replaced by its ordinal.
  EXPECT_EQ(Adapter(u"NetIf#2", u"IPAddress"), Value::MultiSz({u"172.16.5.1"}));
  EXPECT_EQ(Adapter(u"NetIf_eth0:1", u"IPAddress"), Value::MultiSz({u"10.200.0.1"}));
  EXPECT_FALSE(ServiceKeyExists(u"NetIf_lo"));
}

TEST_F(TcpipSettings, RefillReplacesItsOwnAdaptersOnly) {
  ASSERT_EQ(WriteTcpipSettings(*store_, kNode), ERROR_SUCCESS);
  // Another program's service named in the Route list, and a stale value in a kept adapter.
  KeyId linkage, other, kept;
  ASSERT_EQ(store_->OpenKey(hklm_, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", &linkage),
            ERROR_SUCCESS);
  Value route = Route();
  std::vector<std::u16string> texts;
  ASSERT_TRUE(route.AsMultiString(&texts));
  // This name does not start with "NetIf", so the refill drops it from the Route list but must
  // leave its service key alone.
  texts.push_back(u"\"Other\"");
  ASSERT_EQ(store_->SetValue(linkage, u"Route", Value::MultiSz(texts)), ERROR_SUCCESS);
  ASSERT_EQ(
      store_->CreateKey(hklm_, u"SYSTEM\\CurrentControlSet\\Services\\Other\\Parameters\\Tcpip", &other),
      ERROR_SUCCESS);
  ASSERT_EQ(store_->CreateKey(hklm_, u"SYSTEM\\CurrentControlSet\\Services\\NetIf_eth0:1\\Parameters\\Tcpip",
                              &kept),
            ERROR_SUCCESS);
  // The adapter is static, so a fill writes no leased address for it. The value can only vanish if
  // the refill removes the old key instead of writing over it.
  ASSERT_EQ(store_->SetValue(kept, u"DhcpIPAddress", Value::Sz(u"10.0.0.1")), ERROR_SUCCESS);

  const std::vector<InterfaceAddress> later = {kNode[5]};
  ASSERT_EQ(WriteTcpipSettings(*store_, later), ERROR_SUCCESS);
  EXPECT_EQ(Route(), Value::MultiSz({u"\"NetIf_eth0:1\""}));
  EXPECT_FALSE(ServiceKeyExists(u"NetIf_eth0"));
  EXPECT_FALSE(ServiceKeyExists(u"NetIf_eth0#2"));
  EXPECT_FALSE(ServiceKeyExists(u"NetIf#2"));
  EXPECT_TRUE(ServiceKeyExists(u"Other"));
  EXPECT_EQ(Adapter(u"NetIf_eth0:1", u"DhcpIPAddress").type, REG_NONE);

  // An empty list is a valid fill: Route is still written, with no strings, and the last adapter
  // of the earlier fill is removed.
  ASSERT_EQ(WriteTcpipSettings(*store_, {}), ERROR_SUCCESS);
  EXPECT_EQ(Route(), Value::MultiSz({}));
  EXPECT_FALSE(ServiceKeyExists(u"NetIf_eth0:1"));
}

TEST_F(TcpipSettings, ListsThisNamespacesAddresses) {
  std::vector<InterfaceAddress> addresses;
  ASSERT_EQ(ListInterfaceAddresses(&addresses), ERROR_SUCCESS);
  // A namespace without any address passes too, since the loop then has nothing to check.
  for (const auto& a : addresses) {
    EXPECT_FALSE(a.label.empty());
    if (a.address == Ip(127, 0, 0, 1)) {
      EXPECT_TRUE(a.loopback);
    }
  }
}

}  // namespace
}  // namespace zhk::node
