// DllRegisterServer and DllUnregisterServer in a node registry: exactly the agent's two values are
// written and removed, others' entries stay, nothing is written without the keys, and a missing or
// unusable "Path" fails.
#include <map>

#include "agent_fixture.h"
#include "snmp/registration.h"

namespace zhk::snmp {
namespace {

class RegistrationTest : public AgentTest {
 protected:
  registry::KeyId Key(const std::u16string& path) {
    registry::KeyId key;
    EXPECT_EQ(store_->CreateKey(registry::kRegistryKey, u"MACHINE\\" + path, &key), ERROR_SUCCESS);
    return key;
  }
  // Every value of a key as "name=type:text"; "absent" without the key.
  std::map<std::string, std::string> Values(const std::u16string& path) {
    std::map<std::string, std::string> out;
    registry::KeyId key;
    if (store_->OpenKey(registry::kRegistryKey, u"MACHINE\\" + path, &key) != ERROR_SUCCESS) return {{"", "absent"}};
    for (DWORD i = 0;; ++i) {
      registry::NamedValue nv;
      if (store_->EnumValue(key, i, &nv) != ERROR_SUCCESS) break;
      std::u16string text;
      nv.value.AsString(&text);
      out[ToUtf8(nv.name)] = std::to_string(nv.value.type) + ":" + ToUtf8(text);
    }
    return out;
  }
  const std::u16string kAgents = u"SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
  const std::u16string kProduct = u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000";
};

TEST_F(RegistrationTest, WritesAndRemovesExactlyTheAgentsValues) {
  struct Case {
    std::u16string path;
    std::string pathname;
  } cases[] = {
      {u"/opt/zhk", "/opt/zhk/libZhkSnmpAgent.so"},
      {u"/opt/zhk/", "/opt/zhk/libZhkSnmpAgent.so"},  // no second separator
      {u"/", "/libZhkSnmpAgent.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    store_->SetValue(Key(kAgents), u"OtherAgent", registry::Value::Sz(u"SOFTWARE\\Other\\SNMP"));
    store_->SetValue(Key(kProduct), u"Path", registry::Value::Sz(c.path));
    EXPECT_EQ(DllRegisterServer(), 0);
    EXPECT_EQ(Values(kProduct + u"\\SNMP"), (std::map<std::string, std::string>{{"Pathname", "2:" + c.pathname}}));
    EXPECT_EQ(Values(kAgents), (std::map<std::string, std::string>{
                                   {"KorvaneTLXSNMPAgent", "1:SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000\\SNMP"},
                                   {"OtherAgent", "1:SOFTWARE\\Other\\SNMP"}}));
    EXPECT_EQ(DllUnregisterServer(), 0);
    EXPECT_EQ(Values(kProduct + u"\\SNMP"), (std::map<std::string, std::string>{{"", "absent"}}));
    EXPECT_EQ(Values(kAgents), (std::map<std::string, std::string>{{"OtherAgent", "1:SOFTWARE\\Other\\SNMP"}}));
    EXPECT_EQ(Values(kProduct).count("Path"), 1u);
  }
}

TEST_F(RegistrationTest, ChangesNothingWithoutItsKeysAndFailsWithoutThePath) {
  // No SNMP service keys: nothing is written, not even the agent's key.
  store_->SetValue(Key(kProduct), u"Path", registry::Value::Sz(u"/opt/zhk"));
  EXPECT_EQ(DllRegisterServer(), 0);
  EXPECT_EQ(Values(kProduct + u"\\SNMP"), (std::map<std::string, std::string>{{"", "absent"}}));
  // The service's keys but no "Path".
  Key(kAgents);
  registry::KeyId product = Key(kProduct);
  // Without "Path" (or with one it cannot use) the registration fails, and says so, writing nothing.
  ASSERT_EQ(store_->DeleteValue(product, u"Path"), ERROR_SUCCESS);
  EXPECT_EQ(DllRegisterServer(), HRESULT(0x80070002));  // the value is not there
  EXPECT_EQ(Values(kProduct + u"\\SNMP"), (std::map<std::string, std::string>{{"", "absent"}}));
  EXPECT_TRUE(Values(kAgents).empty());
  // A path too long for its room is not cut short into a wrong module path.
  store_->SetValue(product, u"Path", registry::Value::Sz(u"/" + std::u16string(300, u'a')));
  EXPECT_EQ(DllRegisterServer(), HRESULT(0x800700EA));  // ERROR_MORE_DATA
  EXPECT_TRUE(Values(kAgents).empty());
  store_->SetValue(product, u"Path", registry::Value::Dword(1));
  EXPECT_EQ(DllRegisterServer(), HRESULT(0x8007000D));  // ERROR_INVALID_DATA
  EXPECT_TRUE(Values(kAgents).empty());
  EXPECT_EQ(Values(kProduct + u"\\SNMP"), (std::map<std::string, std::string>{{"", "absent"}}));
}

}  // namespace
}  // namespace zhk::snmp
