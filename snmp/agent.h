// ZhkSnmpAgent: the extension agent of the node's SNMP service that publishes this node's pools,
// virtual disks, snapshots, served and connected network disks read-only under
// 1.3.6.1.4.1.58213.135 (mib.h has the objects, tables.h the cache behind them).
//
// Exports: SnmpExtensionInit, SnmpExtensionQuery, SnmpExtensionTrap (no traps), DllRegisterServer
// and DllUnregisterServer (registration.h). The host calls them from one thread at a time.
#pragma once

#include "snmp/snmp.h"

#define ZHK_SNMP_AGENT_EXPORT extern "C" __attribute__((visibility("default")))

ZHK_SNMP_AGENT_EXPORT BOOL SnmpExtensionInit(DWORD uptime_reference, HANDLE* trap_event, AsnObjectIdentifier* view);
ZHK_SNMP_AGENT_EXPORT BOOL SnmpExtensionQuery(BYTE pdu_type, SnmpVarBindList* bindings, AsnInteger32* error_status,
                                              AsnInteger32* error_index);
ZHK_SNMP_AGENT_EXPORT BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* generic_trap,
                                             AsnInteger32* specific_trap, AsnTimeticks* time_stamp,
                                             SnmpVarBindList* bindings);
ZHK_SNMP_AGENT_EXPORT HRESULT DllRegisterServer();
ZHK_SNMP_AGENT_EXPORT HRESULT DllUnregisterServer();

namespace zhk::snmp {
// What the process's detach does: deletes the cache and closes the event (tests call it between
// cases; the next SnmpExtensionInit starts afresh).
void ShutdownAgent();
}  // namespace zhk::snmp
