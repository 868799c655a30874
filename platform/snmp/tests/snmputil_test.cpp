// The utility calls that agents and the host share: identifier order, copies that own their memory,
// and frees that release exactly what a value owns (AddressSanitizer judges leaks and double frees).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snmp/snmp.h"

namespace {

struct Oid {
  std::vector<UINT> ids;
  AsnObjectIdentifier get() { return {UINT(ids.size()), ids.data()}; }
};

TEST(SnmpUtilOid, CompareOrdersBySubIdentifierWithPrefixesFirst) {
  struct Case {
    std::vector<UINT> a, b;
    int cmp;
    UINT n;
    int ncmp;
  } cases[] = {
      {{1, 3, 6}, {1, 3, 6}, 0, 3, 0},
      {{1, 3}, {1, 3, 6}, -1, 2, 0},          // a prefix sorts first, equal over its length
      {{1, 3, 7}, {1, 3, 6, 9}, 1, 3, 1},     // the first differing sub-identifier decides
      {{1, 3, 6, 10}, {1, 3, 6, 9}, 1, 3, 0}, // numerically, not as text
      {{1, 4294967295u}, {1, 2}, 1, 1, 0},    // sub-identifiers are unsigned
      {{}, {1}, -1, 5, -1},
  };
  for (auto& c : cases) {
    Oid a{c.a}, b{c.b};
    AsnObjectIdentifier x = a.get(), y = b.get();
    EXPECT_EQ(SnmpUtilOidCmp(&x, &y), c.cmp) << SnmpUtilOidToA(&x) << " vs " << SnmpUtilOidToA(&y);
    EXPECT_EQ(SnmpUtilOidCmp(&y, &x), -c.cmp);
    EXPECT_EQ(SnmpUtilOidNCmp(&x, &y, c.n), c.ncmp) << SnmpUtilOidToA(&x) << " n=" << c.n;
  }
}

TEST(SnmpUtilOid, CopyAndAppendOwnTheirSubIdentifiers) {
  Oid base{{1, 3, 6, 1}}, tail{{4, 1, 58213}};
  AsnObjectIdentifier b = base.get(), t = tail.get(), copy{};
  ASSERT_EQ(SnmpUtilOidCpy(&copy, &b), SNMPAPI_NOERROR);
  base.ids[0] = 9;  // the copy does not share the source's memory
  ASSERT_EQ(SnmpUtilOidAppend(&copy, &t), SNMPAPI_NOERROR);
  EXPECT_STREQ(SnmpUtilOidToA(&copy), ".1.3.6.1.4.1.58213");
  AsnObjectIdentifier empty{0, nullptr};
  ASSERT_EQ(SnmpUtilOidAppend(&copy, &empty), SNMPAPI_NOERROR);
  EXPECT_EQ(copy.idLength, 7u);
  SnmpUtilOidFree(&copy);
  EXPECT_EQ(copy.idLength, 0u);
  EXPECT_EQ(copy.ids, nullptr);
  SnmpUtilOidFree(&copy);  // freeing an emptied identifier again is harmless
  EXPECT_STREQ(SnmpUtilOidToA(&copy), ".");
  AsnObjectIdentifier broken{3, nullptr};
  EXPECT_EQ(SnmpUtilOidCpy(&copy, &broken), SNMPAPI_ERROR);
}

TEST(SnmpUtilValues, CopiesOwnTheirBytesAndFreesSpareConstantData) {
  static BYTE text[] = {'a', 'b', 'c'};
  SnmpVarBind binding{};
  Oid name{{1, 3, 6, 1, 4, 1, 58213, 135, 1, 1, 1, 0}};
  AsnObjectIdentifier n = name.get();
  ASSERT_EQ(SnmpUtilOidCpy(&binding.name, &n), SNMPAPI_NOERROR);
  binding.value.asnType = ASN_OCTETSTRING;
  binding.value.asnValue.string = {text, 3, FALSE};  // constant data: never freed

  SnmpVarBindList source{&binding, 1}, copy{};
  ASSERT_EQ(SnmpUtilVarBindListCpy(&copy, &source), SNMPAPI_NOERROR);
  ASSERT_EQ(copy.len, 1u);
  const AsnOctetString& s = copy.list[0].value.asnValue.string;
  EXPECT_TRUE(s.dynamic);
  EXPECT_NE(s.stream, text);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.stream), s.length), "abc");
  EXPECT_EQ(SnmpUtilOidCmp(&copy.list[0].name, &binding.name), 0);
  SnmpUtilVarBindListFree(&copy);
  EXPECT_EQ(copy.list, nullptr);

  SnmpUtilVarBindFree(&binding);  // frees the name, leaves the constant bytes alone
  EXPECT_EQ(binding.value.asnType, ASN_NULL);
  EXPECT_EQ(text[0], 'a');

  AsnAny oid_value{}, oid_copy{};
  oid_value.asnType = ASN_OBJECTIDENTIFIER;
  ASSERT_EQ(SnmpUtilOidCpy(&oid_value.asnValue.object, &n), SNMPAPI_NOERROR);
  ASSERT_EQ(SnmpUtilAsnAnyCpy(&oid_copy, &oid_value), SNMPAPI_NOERROR);
  SnmpUtilAsnAnyFree(&oid_value);
  EXPECT_EQ(oid_copy.asnValue.object.idLength, 12u);
  SnmpUtilAsnAnyFree(&oid_copy);

  AsnAny counter{};
  counter.asnType = ASN_COUNTER64;
  counter.asnValue.counter64.value = 1ull << 40;
  AsnAny counter_copy{};
  ASSERT_EQ(SnmpUtilAsnAnyCpy(&counter_copy, &counter), SNMPAPI_NOERROR);
  EXPECT_EQ(counter_copy.asnValue.counter64.value, 1ull << 40);
}

TEST(SnmpUtilMemory, AllocatesZeroFilledAndGrows) {
  auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
  p[0] = 7;
  p = static_cast<BYTE*>(SnmpUtilMemReAlloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 7);
  SnmpUtilMemFree(p);
  EXPECT_EQ(SnmpUtilMemAlloc(0), nullptr);
  SnmpUtilMemFree(nullptr);
}

}  // namespace
