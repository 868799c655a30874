// The agent in process: a node registry of its own (with the three driver services), a manual clock,
// the access libraries' double, and helpers that call SnmpExtensionQuery as the host does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "library_double.h"
#include "registry/store.h"
#include "snmp/agent.h"
#include "snmp/snmp.h"

namespace zhk::snmp {

// An identifier as text ".1.3.6..." and back.
inline std::vector<UINT> Ids(const std::string& dotted) {
  std::vector<UINT> ids;
  size_t i = 0;
  while (i < dotted.size()) {
    if (dotted[i] == '.') ++i;
    size_t end = dotted.find('.', i);
    if (end == std::string::npos) end = dotted.size();
    ids.push_back(UINT(std::stoul(dotted.substr(i, end - i))));
    i = end;
  }
  return ids;
}
inline std::string Dotted(const AsnObjectIdentifier& oid) { return SnmpUtilOidToA(&oid); }

inline const std::string kView = ".1.3.6.1.4.1.58213.135";
inline const std::string kEndOfView = ".1.3.6.1.4.1.58214.135";

// One answered binding, copied out of the agent's list.
struct Answer {
  std::string name;
  BYTE type = ASN_NULL;
  LONG number = 0;
  std::string octets;
};

struct QueryResult {
  AsnInteger32 status = -1, index = -1;
  std::vector<Answer> bindings;
};

class AgentTest : public ::testing::Test {
 public:  // the cases of a table change the node through these
  void SetUp() override {
    char dir[] = "/tmp/zhk-snmp-agent-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_ = registry::Store::Open(dir_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    registry::SetNodeStore(store_.get());
    for (const char16_t* name : {u"QlDriver", u"Kelo_Support", u"Kelo"}) AddService(name);
    SetClock(&clock_);
    setenv("TZ", "UTC", 1);
    tzset();
    snmp_double::Reset();
  }
  void TearDown() override {
    ShutdownAgent();
    SetClock(nullptr);
    registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
    unsetenv("TZ");
    tzset();
  }

  void AddService(const std::u16string& name) {
    registry::KeyId key;
    ASSERT_EQ(store_->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, &key),
              ERROR_SUCCESS);
    store_->SetValue(key, u"Start", registry::Value::Dword(1));
    store_->SetValue(key, u"ImagePath", registry::Value::Sz(u"/usr/lib/zhk/lib" + name + u".so"));
    store_->SetValue(key, u"Type", registry::Value::Dword(1));
  }
  void RemoveService(const std::u16string& name) {
    ASSERT_EQ(store_->DeleteKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, true),
              ERROR_SUCCESS);
  }

  void Init() {
    HANDLE event = nullptr;
    AsnObjectIdentifier view{};
    ASSERT_TRUE(SnmpExtensionInit(0, &event, &view));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Dotted(view), kView);
    event_ = event;
  }

  // One query with these names (values start as ASN_NULL).
  QueryResult Query(BYTE type, const std::vector<std::string>& names) {
    SnmpVarBindList list{static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(UINT(names.size() * sizeof(SnmpVarBind)))),
                         UINT(names.size())};
    for (size_t i = 0; i < names.size(); ++i) {
      std::vector<UINT> ids = Ids(names[i]);
      AsnObjectIdentifier oid{UINT(ids.size()), ids.data()};
      SnmpUtilOidCpy(&list.list[i].name, &oid);
      list.list[i].value.asnType = ASN_NULL;
    }
    QueryResult r;
    EXPECT_TRUE(SnmpExtensionQuery(type, &list, &r.status, &r.index));
    for (UINT i = 0; i < list.len; ++i) {
      Answer a;
      a.name = Dotted(list.list[i].name);
      a.type = list.list[i].value.asnType;
      if (a.type == ASN_INTEGER) a.number = list.list[i].value.asnValue.number;
      if (a.type == ASN_OCTETSTRING) {
        const AsnOctetString& s = list.list[i].value.asnValue.string;
        a.octets.assign(reinterpret_cast<const char*>(s.stream), s.length);
      }
      r.bindings.push_back(a);
    }
    SnmpUtilVarBindListFree(&list);
    return r;
  }
  QueryResult Get(const std::string& name) { return Query(SNMP_PDU_GET, {name}); }
  // The walk of the whole view with GETNEXT, until the end-of-view answer (at most `limit` steps).
  std::vector<Answer> Walk(std::string from = kView, size_t limit = 2000) {
    std::vector<Answer> walk;
    for (size_t i = 0; i < limit; ++i) {
      QueryResult r = Query(SNMP_PDU_GETNEXT, {from});
      EXPECT_EQ(r.status, 0);
      if (r.bindings[0].name == kEndOfView) return walk;
      walk.push_back(r.bindings[0]);
      from = r.bindings[0].name;
    }
    ADD_FAILURE() << "the walk did not end";
    return walk;
  }

  void Advance(std::int64_t ms) { clock_.Advance(ms * 10000); }

  std::string dir_;
  std::unique_ptr<registry::Store> store_;
  ManualClock clock_;
  HANDLE event_ = nullptr;
};

// FILETIME of a UTC calendar time.
LONGLONG FileTimeOf(int year, int month, int day, int hour, int minute, int second);

// A node of two pools (the second's record unreadable in some tests), disks and network disks.
void FillNode();

}  // namespace zhk::snmp
