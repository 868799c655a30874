// The extension agents' utility calls.
#include "snmp/snmp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// Implements the allocator and the copy, compare and free calls that agents and host share, so
// that a buffer made on one side can be released on the other. The calls nest: a list copies its
// bindings, a binding its name and value, a value its octets or identifier, and freeing follows
// the same path. Copies are built aside and stored in the target last, so a failure leaves the
// target untouched. They do not free what the target held before; the caller does that first.
void* SnmpUtilMemAlloc(UINT bytes) { return bytes == 0 ? nullptr : std::calloc(1, bytes); }

// A size of 0 frees the block and answers null. On exhaustion the answer is also null but the old
// block stays valid, so a caller must not overwrite its pointer before checking.
void* SnmpUtilMemReAlloc(void* memory, UINT bytes) {
  if (bytes == 0) {
    std::free(memory);
    return nullptr;
  }
  return std::realloc(memory, bytes);
}

void SnmpUtilMemFree(void* memory) { std::free(memory); }

int SnmpUtilOidCpy(AsnObjectIdentifier* target, const AsnObjectIdentifier* source) {
  if (!target || !source || (source->idLength && !source->ids)) return SNMPAPI_ERROR;
  UINT* ids = nullptr;
  if (source->idLength) {
    ids = static_cast<UINT*>(SnmpUtilMemAlloc(source->idLength * sizeof(UINT)));
    if (!ids) return SNMPAPI_ERROR;
    std::memcpy(ids, source->ids, source->idLength * sizeof(UINT));
  }
  target->ids = ids;
  target->idLength = source->idLength;
  return SNMPAPI_NOERROR;
}

int SnmpUtilOidAppend(AsnObjectIdentifier* target, const AsnObjectIdentifier* source) {
  if (!target || !source || (source->idLength && !source->ids)) return SNMPAPI_ERROR;
  if (source->idLength == 0) return SNMPAPI_NOERROR;
  const std::uint64_t total = std::uint64_t(target->idLength) + source->idLength;
  // The sum is taken in 64 bits so it cannot wrap, and the limit keeps the byte count within a
  // UINT: 0x3FFFFFFF times 4 is 0xFFFFFFFC.
  if (total > 0x3FFFFFFF) return SNMPAPI_ERROR;
  // May move the block, so the target's identifiers must come from this allocator, not from
  // constant data.
  auto* ids = static_cast<UINT*>(SnmpUtilMemReAlloc(target->ids, UINT(total * sizeof(UINT))));
  if (!ids) return SNMPAPI_ERROR;
  std::memcpy(ids + target->idLength, source->ids, source->idLength * sizeof(UINT));
  target->ids = ids;
  target->idLength = UINT(total);
  return SNMPAPI_NOERROR;
}

int SnmpUtilOidNCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b, UINT count) {
  const UINT n = std::min({a->idLength, b->idLength, count});
  for (UINT i = 0; i < n; ++i) {
    if (a->ids[i] != b->ids[i]) return a->ids[i] < b->ids[i] ? -1 : 1;
  }
  const UINT la = std::min(a->idLength, count), lb = std::min(b->idLength, count);
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

int SnmpUtilOidCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b) {
  return SnmpUtilOidNCmp(a, b, 0xFFFFFFFFu);
}

void SnmpUtilOidFree(AsnObjectIdentifier* oid) {
  if (!oid) return;
  SnmpUtilMemFree(oid->ids);
  oid->ids = nullptr;
  oid->idLength = 0;
}

int SnmpUtilOctetsCpy(AsnOctetString* target, const AsnOctetString* source) {
  if (!target || !source || (source->length && !source->stream)) return SNMPAPI_ERROR;
  BYTE* bytes = nullptr;
  if (source->length) {
    bytes = static_cast<BYTE*>(SnmpUtilMemAlloc(source->length));
    if (!bytes) return SNMPAPI_ERROR;
    std::memcpy(bytes, source->stream, source->length);
  }
  target->stream = bytes;
  target->length = source->length;
  // An empty copy has no buffer and is therefore not marked dynamic.
  target->dynamic = bytes != nullptr;
  return SNMPAPI_NOERROR;
}

void SnmpUtilOctetsFree(AsnOctetString* octets) {
  if (!octets) return;
  // Constant data is merely forgotten. The reset below makes a second call harmless.
  if (octets->dynamic) SnmpUtilMemFree(octets->stream);
  octets->stream = nullptr;
  octets->length = 0;
  octets->dynamic = FALSE;
}

namespace {
// These types share the octet string layout in the union, so the string member serves for all of
// them. An octet type missing here would be copied as a bare pointer and never freed.
bool IsOctets(BYTE type) {
  return type == ASN_OCTETSTRING || type == ASN_BITS || type == ASN_SEQUENCE || type == ASN_IPADDRESS ||
         type == ASN_OPAQUE;
}
}  // namespace

int SnmpUtilAsnAnyCpy(AsnAny* target, const AsnAny* source) {
  if (!target || !source) return SNMPAPI_ERROR;
  // The plain copy is enough for numbers; for the buffer types the borrowed pointer is then
  // replaced by an owned one.
  AsnAny copy = *source;
  if (IsOctets(source->asnType)) {
    if (SnmpUtilOctetsCpy(&copy.asnValue.string, &source->asnValue.string) != SNMPAPI_NOERROR) return SNMPAPI_ERROR;
  } else if (source->asnType == ASN_OBJECTIDENTIFIER) {
    if (SnmpUtilOidCpy(&copy.asnValue.object, &source->asnValue.object) != SNMPAPI_NOERROR) return SNMPAPI_ERROR;
  }
  *target = copy;
  return SNMPAPI_NOERROR;
}

void SnmpUtilAsnAnyFree(AsnAny* any) {
  if (!any) return;
  if (IsOctets(any->asnType)) {
    SnmpUtilOctetsFree(&any->asnValue.string);
  } else if (any->asnType == ASN_OBJECTIDENTIFIER) {
    SnmpUtilOidFree(&any->asnValue.object);
  }
  std::memset(&any->asnValue, 0, sizeof any->asnValue);
  any->asnType = ASN_NULL;
}

int SnmpUtilVarBindCpy(SnmpVarBind* target, const SnmpVarBind* source) {
  if (!target || !source) return SNMPAPI_ERROR;
  SnmpVarBind copy{};
  if (SnmpUtilOidCpy(&copy.name, &source->name) != SNMPAPI_NOERROR) return SNMPAPI_ERROR;
  if (SnmpUtilAsnAnyCpy(&copy.value, &source->value) != SNMPAPI_NOERROR) {
    // The name is all that the half-built copy owns at this point.
    SnmpUtilOidFree(&copy.name);
    return SNMPAPI_ERROR;
  }
  *target = copy;
  return SNMPAPI_NOERROR;
}

void SnmpUtilVarBindFree(SnmpVarBind* binding) {
  if (!binding) return;
  SnmpUtilOidFree(&binding->name);
  SnmpUtilAsnAnyFree(&binding->value);
}

int SnmpUtilVarBindListCpy(SnmpVarBindList* target, const SnmpVarBindList* source) {
  if (!target || !source || (source->len && !source->list)) return SNMPAPI_ERROR;
  SnmpVarBindList copy{nullptr, 0};
  if (source->len) {
    // Keeps the byte count small enough for the allocator's UINT.
    if (source->len > 0x0FFFFFFF / sizeof(SnmpVarBind)) return SNMPAPI_ERROR;
    copy.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(UINT(source->len * sizeof(SnmpVarBind))));
    if (!copy.list) return SNMPAPI_ERROR;
    for (UINT i = 0; i < source->len; ++i) {
      if (SnmpUtilVarBindCpy(&copy.list[i], &source->list[i]) != SNMPAPI_NOERROR) {
        // Limits the cleanup to finished entries: if the third binding fails, i is 2 and the first
        // two are freed along with the array.
        copy.len = i;
        SnmpUtilVarBindListFree(&copy);
        return SNMPAPI_ERROR;
      }
    }
    copy.len = source->len;
  }
  *target = copy;
  return SNMPAPI_NOERROR;
}

void SnmpUtilVarBindListFree(SnmpVarBindList* list) {
  if (!list) return;
  for (UINT i = 0; i < list->len && list->list; ++i) SnmpUtilVarBindFree(&list->list[i]);
  SnmpUtilMemFree(list->list);
  list->list = nullptr;
  list->len = 0;
}

const char* SnmpUtilOidToA(const AsnObjectIdentifier* oid) {
  // Each call on a thread overwrites the previous text, so two results cannot be used in one print
  // call without copying the first.
  thread_local std::string text;
  text.clear();
  for (UINT i = 0; oid && i < oid->idLength && oid->ids; ++i) text += "." + std::to_string(oid->ids[i]);
  if (text.empty()) text = ".";
  return text.c_str();
}
