// The agent's entry points and its globals: the cache, the event handed to the host, the start tick
// and the query counter.
#include "agent.h"

#include <memory>

#include "mib.h"
#include "tables.h"
#include "win32/handles.h"
#include "win32/synch.h"
#include "win32/sysinfo.h"

namespace zhk::snmp {
namespace {

struct AgentGlobals {
  std::unique_ptr<CSNMPAgent> cache;
  HANDLE event = nullptr;
  DWORD start_tick = 0;
  ULONG queries = 0;
  // The view handed out: it stays valid for as long as the agent is loaded.
  UINT view_ids[8] = {1, 3, 6, 1, 4, 1, 58213, kViewSubtree};

  void Clear() {
    cache.reset();
    if (event) CloseHandle(event);
    event = nullptr;
    queries = 0;
  }
  ~AgentGlobals() { Clear(); }
};

AgentGlobals& Globals() {
  static AgentGlobals globals;
  return globals;
}

// The name that answers a GETNEXT past the agent's last instance: the view with its enterprise
// sub-identifier increased by one, after the whole enterprise subtree.
AsnInteger32 SetEndOfView(SnmpVarBind* binding) {
  UINT ids[8] = {1, 3, 6, 1, 4, 1, 58213 + 1, kViewSubtree};
  AsnObjectIdentifier end{8, ids}, copy{};
  if (SnmpUtilOidCpy(&copy, &end) != SNMPAPI_NOERROR) return SNMP_ERRORSTATUS_GENERR;
  SnmpUtilOidFree(&binding->name);
  binding->name = copy;
  SnmpUtilAsnAnyFree(&binding->value);
  return SNMP_ERRORSTATUS_NOERROR;
}

}  // namespace

void ShutdownAgent() { Globals().Clear(); }

}  // namespace zhk::snmp

using namespace zhk::snmp;

BOOL SnmpExtensionInit(DWORD, HANDLE* trap_event, AsnObjectIdentifier* view) {
  AgentGlobals& g = Globals();
  g.Clear();
  g.start_tick = GetTickCount();
  g.cache = std::make_unique<CSNMPAgent>();
  g.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (trap_event) *trap_event = g.event;
  if (view) *view = {8, g.view_ids};
  return TRUE;
}

BOOL SnmpExtensionQuery(BYTE pdu_type, SnmpVarBindList* bindings, AsnInteger32* error_status,
                        AsnInteger32* error_index) {
  AgentGlobals& g = Globals();
  AsnInteger32 status = SNMP_ERRORSTATUS_NOERROR, index = 0;
  if (!g.cache) g.cache = std::make_unique<CSNMPAgent>();  // queried without SnmpExtensionInit
  for (UINT i = 0; bindings && bindings->list && i < bindings->len; ++i) {
    SnmpVarBind* binding = &bindings->list[i];
    status = ResolveVarBind(*g.cache, binding, pdu_type);
    if (pdu_type == SNMP_PDU_GETNEXT && status == SNMP_ERRORSTATUS_NOSUCHNAME) status = SetEndOfView(binding);
    if (status != SNMP_ERRORSTATUS_NOERROR) {
      index = AsnInteger32(i + 1);
      break;
    }
  }
  if (error_status) *error_status = status;
  if (error_index) *error_index = index;
  // Every third query wakes the host, which then asks for traps (there are none).
  if (++g.queries % 3 == 0 && g.event) SetEvent(g.event);
  return TRUE;
}

BOOL SnmpExtensionTrap(AsnObjectIdentifier*, AsnInteger32*, AsnInteger32*, AsnTimeticks*, SnmpVarBindList*) {
  return FALSE;
}
