// A small extension agent for the host's tests, view 1.3.6.1.4.1.99999.1:
//   .1.0  INTEGER 7          .2.0  OCTET STRING "fixture"
//   .3.1  Counter32 4000000000, .3.2  OBJECT IDENTIFIER .1.3.6
// GET answers exactly those names (noSuchName otherwise); GETNEXT the next of them, and past the last
// the end-of-view name .1.3.6.1.4.1.100000.1 (or plain noSuchName when the agent's "plain" switch is
// set). SET of .1.0 with an INTEGER is taken (the new value is answered from then on); any other SET
// of an instance answers genErr. The event is signalled after every query; each signal hands out two
// traps (enterprise .1.3.6.1.4.1.99999, specific 1 and 2, one binding .1.0 each).
#include <cstring>
#include <string>
#include <vector>

#include "base/types.h"
#include "snmp/snmp.h"
#include "win32/synch.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) bool g_fixture_plain = false;
}

namespace {
HANDLE g_event = nullptr;
int g_value = 7;
int g_pending_traps = 0;
UINT g_view[] = {1, 3, 6, 1, 4, 1, 99999, 1};

std::vector<std::vector<UINT>> Instances() {
  std::vector<UINT> base(std::begin(g_view), std::end(g_view));
  std::vector<std::vector<UINT>> out;
  for (auto tail : std::vector<std::vector<UINT>>{{1, 0}, {2, 0}, {3, 1}, {3, 2}}) {
    auto id = base;
    id.insert(id.end(), tail.begin(), tail.end());
    out.push_back(id);
  }
  return out;
}

int Cmp(const std::vector<UINT>& a, const AsnObjectIdentifier& b) {
  AsnObjectIdentifier x{UINT(a.size()), const_cast<UINT*>(a.data())};
  return SnmpUtilOidCmp(&x, &b);
}

void SetName(SnmpVarBind* b, const std::vector<UINT>& id) {
  AsnObjectIdentifier x{UINT(id.size()), const_cast<UINT*>(id.data())};
  SnmpUtilOidFree(&b->name);
  SnmpUtilOidCpy(&b->name, &x);
}

void SetValue(SnmpVarBind* b, size_t which) {
  SnmpUtilAsnAnyFree(&b->value);
  switch (which) {
    case 0:
      b->value.asnType = ASN_INTEGER;
      b->value.asnValue.number = g_value;
      break;
    case 1: {
      static BYTE text[] = "fixture";
      AsnOctetString s{text, 7, FALSE};
      b->value.asnType = ASN_OCTETSTRING;
      SnmpUtilOctetsCpy(&b->value.asnValue.string, &s);
      break;
    }
    case 2:
      b->value.asnType = ASN_COUNTER32;
      b->value.asnValue.counter = 4000000000u;
      break;
    case 3: {
      UINT ids[] = {1, 3, 6};
      AsnObjectIdentifier oid{3, ids};
      b->value.asnType = ASN_OBJECTIDENTIFIER;
      SnmpUtilOidCpy(&b->value.asnValue.object, &oid);
      break;
    }
  }
}
}  // namespace

FIXTURE_EXPORT BOOL SnmpExtensionInit(DWORD, HANDLE* event, AsnObjectIdentifier* view) {
  g_value = 7;  // a fresh start also when the module stayed loaded between two loads
  g_pending_traps = 0;
  g_fixture_plain = false;
  if (!g_event) g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  *event = g_event;
  *view = {8, g_view};
  return TRUE;
}

FIXTURE_EXPORT BOOL SnmpExtensionQuery(BYTE type, SnmpVarBindList* list, AsnInteger32* status, AsnInteger32* index) {
  *status = 0;
  *index = 0;
  const auto instances = Instances();
  for (UINT i = 0; i < list->len; ++i) {
    SnmpVarBind* b = &list->list[i];
    AsnInteger32 st = SNMP_ERRORSTATUS_NOSUCHNAME;
    for (size_t k = 0; k < instances.size(); ++k) {
      if (type == SNMP_PDU_GETNEXT ? Cmp(instances[k], b->name) > 0 : Cmp(instances[k], b->name) == 0) {
        if (type == SNMP_PDU_GETNEXT) SetName(b, instances[k]);
        if (type == SNMP_PDU_SET) {
          st = (k == 0 && b->value.asnType == ASN_INTEGER) ? (g_value = b->value.asnValue.number, 0)
                                                           : SNMP_ERRORSTATUS_GENERR;
        } else {
          SetValue(b, k);
          st = 0;
        }
        break;
      }
    }
    if (type == SNMP_PDU_GETNEXT && st == SNMP_ERRORSTATUS_NOSUCHNAME && !g_fixture_plain) {
      SetName(b, {1, 3, 6, 1, 4, 1, 100000, 1});
      st = 0;
    }
    if (st) {
      *status = st;
      *index = AsnInteger32(i + 1);
      break;
    }
  }
  g_pending_traps = 2;
  SetEvent(g_event);
  return TRUE;
}

FIXTURE_EXPORT BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* generic, AsnInteger32* specific,
                                      AsnTimeticks* stamp, SnmpVarBindList* list) {
  if (g_pending_traps == 0) return FALSE;
  UINT ids[] = {1, 3, 6, 1, 4, 1, 99999};
  AsnObjectIdentifier e{7, ids};
  SnmpUtilOidCpy(enterprise, &e);
  *generic = 6;
  *specific = 3 - g_pending_traps--;
  *stamp = 0;
  list->list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(sizeof(SnmpVarBind)));
  list->len = 1;
  SetName(&list->list[0], Instances()[0]);
  SetValue(&list->list[0], 0);
  return TRUE;
}
