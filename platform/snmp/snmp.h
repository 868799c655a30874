// The extension-agent interface of the node's SNMP service: the values an agent answers with, its
// variable bindings, the request types and error statuses, the entry points the host calls, and the
// utility calls (allocator, identifiers, values, bindings) that agents and the host share.
//
// Ownership
//   Every buffer inside an identifier, a value or a binding list comes from SnmpUtilMemAlloc and is
//   freed with SnmpUtilMemFree (the Free calls below do it for a whole object). An octet string owns
//   its bytes only when `dynamic` is true; one that points at constant data is never freed. An agent
//   that replaces a binding's name or value frees the old one first. The host owns the list and frees
//   it after the query returned.
//
// The host (platform/snmp/host, zhk-snmp-host) calls one agent from one thread at a time.
#pragma once

#include <cstdint>

#include "base/types.h"

#define SNMPAPI_EXPORT extern "C" __attribute__((visibility("default")))

using UINT = std::uint32_t;  // as win32/msgqueue.h has it


using AsnInteger32 = std::int32_t;
using AsnUnsigned32 = std::uint32_t;
using AsnCounter32 = std::uint32_t;
using AsnGauge32 = std::uint32_t;
using AsnTimeticks = std::uint32_t;

struct AsnCounter64 {
  std::uint64_t value;
};

struct AsnOctetString {
  BYTE* stream;
  UINT length;
  BOOL dynamic;  // the bytes come from SnmpUtilMemAlloc and go with the string
};

struct AsnObjectIdentifier {
  UINT idLength;
  UINT* ids;
};

using AsnBits = AsnOctetString;
using AsnSequence = AsnOctetString;
using AsnIPAddress = AsnOctetString;
using AsnOpaque = AsnOctetString;
using AsnObjectName = AsnObjectIdentifier;

struct AsnAny {
  BYTE asnType;  // ASN_*
  union {
    AsnInteger32 number;
    AsnUnsigned32 unsigned32;
    AsnCounter64 counter64;
    AsnOctetString string;
    AsnBits bits;
    AsnObjectIdentifier object;
    AsnSequence sequence;
    AsnIPAddress address;
    AsnCounter32 counter;
    AsnGauge32 gauge;
    AsnTimeticks ticks;
    AsnOpaque arbitrary;
  } asnValue;
};
using AsnObjectSyntax = AsnAny;

struct SnmpVarBind {
  AsnObjectName name;
  AsnObjectSyntax value;
};

struct SnmpVarBindList {
  SnmpVarBind* list;
  UINT len;
};

// ASN.1 types of values.
constexpr BYTE ASN_INTEGER = 0x02;
constexpr BYTE ASN_INTEGER32 = ASN_INTEGER;
constexpr BYTE ASN_BITS = 0x03;
constexpr BYTE ASN_OCTETSTRING = 0x04;
constexpr BYTE ASN_NULL = 0x05;
constexpr BYTE ASN_OBJECTIDENTIFIER = 0x06;
constexpr BYTE ASN_SEQUENCE = 0x30;
constexpr BYTE ASN_IPADDRESS = 0x40;
constexpr BYTE ASN_COUNTER32 = 0x41;
constexpr BYTE ASN_GAUGE32 = 0x42;
constexpr BYTE ASN_TIMETICKS = 0x43;
constexpr BYTE ASN_OPAQUE = 0x44;
constexpr BYTE ASN_COUNTER64 = 0x46;
constexpr BYTE ASN_UNSIGNED32 = 0x47;

// Request types.
constexpr BYTE SNMP_PDU_GET = 0xA0;
constexpr BYTE SNMP_PDU_GETNEXT = 0xA1;
constexpr BYTE SNMP_PDU_RESPONSE = 0xA2;
constexpr BYTE SNMP_PDU_SET = 0xA3;
constexpr BYTE SNMP_PDU_GETBULK = 0xA5;

// Error statuses.
constexpr AsnInteger32 SNMP_ERRORSTATUS_NOERROR = 0;
constexpr AsnInteger32 SNMP_ERRORSTATUS_TOOBIG = 1;
constexpr AsnInteger32 SNMP_ERRORSTATUS_NOSUCHNAME = 2;
constexpr AsnInteger32 SNMP_ERRORSTATUS_BADVALUE = 3;
constexpr AsnInteger32 SNMP_ERRORSTATUS_READONLY = 4;
constexpr AsnInteger32 SNMP_ERRORSTATUS_GENERR = 5;
constexpr AsnInteger32 SNMP_ERRORSTATUS_NOACCESS = 6;
constexpr AsnInteger32 SNMP_ERRORSTATUS_WRONGTYPE = 7;
constexpr AsnInteger32 SNMP_ERRORSTATUS_WRONGLENGTH = 8;
constexpr AsnInteger32 SNMP_ERRORSTATUS_WRONGENCODING = 9;
constexpr AsnInteger32 SNMP_ERRORSTATUS_WRONGVALUE = 10;
constexpr AsnInteger32 SNMP_ERRORSTATUS_NOCREATION = 11;
constexpr AsnInteger32 SNMP_ERRORSTATUS_INCONSISTENTVALUE = 12;
constexpr AsnInteger32 SNMP_ERRORSTATUS_RESOURCEUNAVAILABLE = 13;
constexpr AsnInteger32 SNMP_ERRORSTATUS_COMMITFAILED = 14;
constexpr AsnInteger32 SNMP_ERRORSTATUS_UNDOFAILED = 15;
constexpr AsnInteger32 SNMP_ERRORSTATUS_AUTHORIZATIONERROR = 16;
constexpr AsnInteger32 SNMP_ERRORSTATUS_NOTWRITABLE = 17;
constexpr AsnInteger32 SNMP_ERRORSTATUS_INCONSISTENTNAME = 18;

// Access of a MIB object.
constexpr UINT SNMP_ACCESS_NONE = 0;
constexpr UINT SNMP_ACCESS_NOTIFY = 1;
constexpr UINT SNMP_ACCESS_READ_ONLY = 2;
constexpr UINT SNMP_ACCESS_READ_WRITE = 3;
constexpr UINT SNMP_ACCESS_READ_CREATE = 4;

// The entry points of an extension agent, by these names.
//   SnmpExtensionInit(uptime reference, out: the event the host waits on, out: the agent's view)
//   SnmpExtensionQuery(request type, bindings, out: error status, out: error index (from 1))
//   SnmpExtensionTrap(out: enterprise, generic trap, specific trap, time stamp, bindings): TRUE while
//     it hands out a trap; the host calls it again until FALSE.
using PFNSNMPEXTENSIONINIT = BOOL (*)(DWORD uptime_reference, HANDLE* trap_event, AsnObjectIdentifier* view);
using PFNSNMPEXTENSIONQUERY = BOOL (*)(BYTE pdu_type, SnmpVarBindList* bindings, AsnInteger32* error_status,
                                       AsnInteger32* error_index);
using PFNSNMPEXTENSIONTRAP = BOOL (*)(AsnObjectIdentifier* enterprise, AsnInteger32* generic_trap,
                                      AsnInteger32* specific_trap, AsnTimeticks* time_stamp,
                                      SnmpVarBindList* bindings);

// ---- The utility calls ----
// Memory: zero-filled; null on exhaustion (and for a size of 0). Free takes null.
SNMPAPI_EXPORT void* SnmpUtilMemAlloc(UINT bytes);
SNMPAPI_EXPORT void* SnmpUtilMemReAlloc(void* memory, UINT bytes);
SNMPAPI_EXPORT void SnmpUtilMemFree(void* memory);

// Identifiers. Copy and Append answer SNMPAPI_NOERROR (1) or SNMPAPI_ERROR (0) and leave the target
// as it was on failure. Cmp orders lexicographically by sub-identifier (a prefix sorts first); NCmp
// compares at most the first `count` sub-identifiers. Free releases the sub-identifiers and empties
// the identifier.
constexpr int SNMPAPI_NOERROR = 1;
constexpr int SNMPAPI_ERROR = 0;
SNMPAPI_EXPORT int SnmpUtilOidCpy(AsnObjectIdentifier* target, const AsnObjectIdentifier* source);
SNMPAPI_EXPORT int SnmpUtilOidAppend(AsnObjectIdentifier* target, const AsnObjectIdentifier* source);
SNMPAPI_EXPORT int SnmpUtilOidCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b);
SNMPAPI_EXPORT int SnmpUtilOidNCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b, UINT count);
SNMPAPI_EXPORT void SnmpUtilOidFree(AsnObjectIdentifier* oid);

// Octet strings and values: a copy always owns its bytes (dynamic).
SNMPAPI_EXPORT int SnmpUtilOctetsCpy(AsnOctetString* target, const AsnOctetString* source);
SNMPAPI_EXPORT void SnmpUtilOctetsFree(AsnOctetString* octets);
SNMPAPI_EXPORT int SnmpUtilAsnAnyCpy(AsnAny* target, const AsnAny* source);
// Frees what the value owns and leaves it an ASN_NULL.
SNMPAPI_EXPORT void SnmpUtilAsnAnyFree(AsnAny* any);

// Bindings and lists.
SNMPAPI_EXPORT int SnmpUtilVarBindCpy(SnmpVarBind* target, const SnmpVarBind* source);
SNMPAPI_EXPORT void SnmpUtilVarBindFree(SnmpVarBind* binding);
SNMPAPI_EXPORT int SnmpUtilVarBindListCpy(SnmpVarBindList* target, const SnmpVarBindList* source);
SNMPAPI_EXPORT void SnmpUtilVarBindListFree(SnmpVarBindList* list);

// The dotted text of an identifier (".1.3.6.1"), in a static buffer of the calling thread; "." for
// an empty one. For logs.
SNMPAPI_EXPORT const char* SnmpUtilOidToA(const AsnObjectIdentifier* oid);
