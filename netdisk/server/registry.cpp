// The driver's registry: values under subkeys of its service key, and the registered-client list
// with its cache.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "server/hosts.h"
#include "server/kelo_server.h"

namespace keloserver {
namespace {

constexpr PCWSTR kServices = u"Services";
constexpr PCWSTR kClusterServices = u"ClusterServices";
constexpr PCWSTR kSignatures = u"Signatures";
constexpr PCWSTR kClients = u"Clients";
constexpr PCWSTR kParameters = u"Parameters";

bool Passive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// Opens the subkey of the service key, creating it when missing unless only an existing one will do.
NTSTATUS OpenSubkey(PCWSTR subkey, HANDLE* key, bool create = true) {
  if (!g.RegistryPath.Buffer) return STATUS_UNSUCCESSFUL;
  std::u16string path(g.RegistryPath.Buffer, g.RegistryPath.Length / sizeof(WCHAR));
  path += u"\\";
  path += subkey;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  return create ? ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                : ZwOpenKey(key, KEY_READ, &attributes);
}

std::u16string SignatureName(ULONG signature) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(signature));
  return zhk::FromAnsi(text);
}

PCWSTR ServiceKey(BOOLEAN cluster) { return cluster ? kClusterServices : kServices; }

// Folds an ASCII letter to upper case; other characters stay.
WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c; }

struct CacheFill {
  std::vector<std::u16string> names;
};

bool CollectName(PCWSTR name, ULONG length, const void*, PVOID context) {
  static_cast<CacheFill*>(context)->names.emplace_back(name, length);
  return true;
}

}  // namespace

NTSTATUS ReadRegistryInfo(PCWSTR subkey, PCWSTR value, PVOID data, ULONG length, BOOLEAN dword_too) {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  HANDLE key;
  NTSTATUS status = OpenSubkey(subkey, &key);
  if (!NT_SUCCESS(status)) return status;
  std::vector<UCHAR> buffer(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + length + 8);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, value);
  ULONG got = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), ULONG(buffer.size()), &got);
  ZwClose(key);
  if (status == STATUS_BUFFER_OVERFLOW) return STATUS_UNSUCCESSFUL;  // longer than expected
  if (!NT_SUCCESS(status)) return status;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
  bool type_ok = info->Type == REG_BINARY || (dword_too && info->Type == REG_DWORD);
  if (!type_ok || info->DataLength != length) return STATUS_UNSUCCESSFUL;
  if (length) std::memcpy(data, info->Data, length);
  return STATUS_SUCCESS;
}

// Changes one value of the subkey (a set with `data`, a delete without) and flushes the key.
static NTSTATUS ChangeRegistryInfo(PCWSTR subkey, PCWSTR value, bool set, PVOID data, ULONG length) {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  HANDLE key;
  NTSTATUS status = OpenSubkey(subkey, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, value);
  status = set ? ZwSetValueKey(key, &name, 0, REG_BINARY, data, length) : ZwDeleteValueKey(key, &name);
  if (NT_SUCCESS(status)) status = ZwFlushKey(key);
  ZwClose(key);
  return status;
}

NTSTATUS WriteRegistryInfo(PCWSTR subkey, PCWSTR value, PVOID data, ULONG length) {
  return ChangeRegistryInfo(subkey, value, true, data, length);
}

NTSTATUS DeleteRegistryInfo(PCWSTR subkey, PCWSTR value) { return ChangeRegistryInfo(subkey, value, false, nullptr, 0); }

NTSTATUS CountRegistryInfo(PCWSTR subkey, PULONG count) {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  HANDLE key;
  NTSTATUS status = OpenSubkey(subkey, &key);
  if (!NT_SUCCESS(status)) return status;
  KEY_FULL_INFORMATION info{};
  ULONG got = 0;
  status = ZwQueryKey(key, KeyFullInformation, &info, sizeof info, &got);
  ZwClose(key);
  if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_SUCCESS;  // only the class did not fit
  if (NT_SUCCESS(status)) *count = info.Values;
  return status;
}

NTSTATUS EnumRegistryInfo(PCWSTR subkey, ULONG max_name, ULONG length, EnumRegistryInfoCallBack callback,
                          PVOID context) {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  HANDLE key;
  NTSTATUS status = OpenSubkey(subkey, &key);
  if (!NT_SUCCESS(status)) return status;
  // Room for the longest name a caller takes and its data; longer values overflow and are skipped.
  std::vector<UCHAR> buffer(sizeof(KEY_VALUE_FULL_INFORMATION) + (max_name + 1) * sizeof(WCHAR) + length + 8);
  for (ULONG index = 0;; ++index) {
    ULONG got = 0;
    status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), ULONG(buffer.size()), &got);
    if (status == STATUS_NO_MORE_ENTRIES) {
      status = STATUS_SUCCESS;
      break;
    }
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
    if (!NT_SUCCESS(status)) break;
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
    ULONG chars = info->NameLength / sizeof(WCHAR);
    if (chars > max_name || info->Type != REG_BINARY || info->DataLength != length) continue;
    WCHAR name[256] = {};
    std::memcpy(name, info->Name, chars * sizeof(WCHAR));
    if (!callback(name, chars, buffer.data() + info->DataOffset, context)) break;
  }
  ZwClose(key);
  return status;
}

// ---- Per subkey ----

NTSTATUS ReadServiceConfig(PCWSTR name, BOOLEAN cluster, ServiceConfig* config) {
  return ReadRegistryInfo(ServiceKey(cluster), name, config, sizeof *config, FALSE);
}

NTSTATUS WriteServiceConfig(PCWSTR name, BOOLEAN cluster, const ServiceConfig& config) {
  ServiceConfig copy = config;
  return WriteRegistryInfo(ServiceKey(cluster), name, &copy, sizeof copy);
}

NTSTATUS DeleteServiceConfig(PCWSTR name, BOOLEAN cluster) { return DeleteRegistryInfo(ServiceKey(cluster), name); }

NTSTATUS CountServiceConfig(BOOLEAN cluster, PULONG count) { return CountRegistryInfo(ServiceKey(cluster), count); }

NTSTATUS EnumServiceConfig(BOOLEAN cluster, EnumRegistryInfoCallBack callback, PVOID context) {
  return EnumRegistryInfo(ServiceKey(cluster), KELO_NAME_CHARS, sizeof(ServiceConfig), callback, context);
}

NTSTATUS WriteSignature(ULONG signature) {
  return WriteRegistryInfo(kSignatures, SignatureName(signature).c_str(), nullptr, 0);
}

NTSTATUS DeleteSignature(ULONG signature) { return DeleteRegistryInfo(kSignatures, SignatureName(signature).c_str()); }

bool SignatureRegistered(ULONG signature) {
  return NT_SUCCESS(ReadRegistryInfo(kSignatures, SignatureName(signature).c_str(), nullptr, 0, FALSE));
}

NTSTATUS ReadClient(PCWSTR name) {
  ULONG zero = 0;
  return ReadRegistryInfo(kClients, name, &zero, sizeof zero, FALSE);
}

NTSTATUS WriteClient(PCWSTR name) {
  ULONG zero = 0;
  return WriteRegistryInfo(kClients, name, &zero, sizeof zero);
}

NTSTATUS DeleteClient(PCWSTR name) { return DeleteRegistryInfo(kClients, name); }

NTSTATUS CountClient(PULONG count) { return CountRegistryInfo(kClients, count); }

NTSTATUS EnumClients(EnumRegistryInfoCallBack callback, PVOID context) {
  return EnumRegistryInfo(kClients, KELO_NODE_NAME_CHARS, sizeof(ULONG), callback, context);
}

void ReadDebugLevel() {
  ULONG level = 0;
  if (NT_SUCCESS(ReadRegistryInfo(kParameters, u"DebugLevel", &level, sizeof level, TRUE))) g.DebugLevel = level;
}

// ---- The registered-client cache ----

namespace {

// A key written this recently may still be written again within the same tick of the system time,
// so its last write time does not yet tell a later change from the one already read.
constexpr LONGLONG kSettledWrite = 10000000;  // 1 s

// The "Clients" key's last write time and number of values; false when the key cannot be read.
bool ClientsStamp(LONGLONG* written, ULONG* values) {
  HANDLE key;
  if (!NT_SUCCESS(OpenSubkey(kClients, &key, false))) return false;
  KEY_FULL_INFORMATION info{};
  ULONG got = 0;
  NTSTATUS status = ZwQueryKey(key, KeyFullInformation, &info, sizeof info, &got);
  ZwClose(key);
  if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_SUCCESS;  // only the class did not fit
  if (!NT_SUCCESS(status)) return false;
  *written = info.LastWriteTime.QuadPart;
  *values = info.Values;
  return true;
}

}  // namespace

NTSTATUS LoadClientCache() {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  // Taken before the names: a change while they are read leaves a stamp that no longer matches.
  LONGLONG written = 0;
  ULONG stamp_values = 0;
  bool stamped = ClientsStamp(&written, &stamp_values);
  if (stamped) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    stamped = now.QuadPart - written >= kSettledWrite;
  }
  CacheFill fill;
  ULONG values = 0;
  NTSTATUS status = CountClient(&values);
  if (NT_SUCCESS(status)) status = EnumClients(CollectName, &fill);
  WCHAR (*names)[KELO_NODE_NAME_CHARS] = nullptr;
  if (NT_SUCCESS(status) && !fill.names.empty()) {
    names = static_cast<WCHAR(*)[KELO_NODE_NAME_CHARS]>(
        ExAllocatePoolWithTag(NonPagedPool, fill.names.size() * sizeof *names, kServerTag));
    if (!names) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (names) {
    for (size_t i = 0; i < fill.names.size(); ++i) {
      std::memset(names[i], 0, sizeof names[i]);
      std::memcpy(names[i], fill.names[i].data(), fill.names[i].size() * sizeof(WCHAR));
    }
  }
  bool any = false;
  for (const auto& name : fill.names) any = any || name == kAnyClient;
  LockBSRV();
  auto* old = g.ClientCache;
  g.ClientCache = names;
  g.ClientCacheCount = names ? ULONG(fill.names.size()) : 0;
  // Only the name "*" admits every node; an empty list admits none.
  g.AnyClient = any && NT_SUCCESS(status);
  // A cache that could not be read admits nobody at raised IRQL, rather than everybody.
  g.ClientCacheValid = NT_SUCCESS(status);
  g.ClientCacheStamped = stamped && NT_SUCCESS(status);
  g.ClientCacheWritten = written;
  g.ClientCacheValues = stamp_values;
  UnlockBSRV();
  if (old) ExFreePoolWithTag(old, kServerTag);
  return status;
}

void FreeClientCache() {
  LockBSRV();
  auto* old = g.ClientCache;
  g.ClientCache = nullptr;
  g.ClientCacheCount = 0;
  g.ClientCacheValid = FALSE;
  g.ClientCacheStamped = FALSE;
  g.AnyClient = FALSE;
  UnlockBSRV();
  if (old) ExFreePoolWithTag(old, kServerTag);
}

NTSTATUS RefreshClientCache() {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  LONGLONG written = 0;
  ULONG values = 0;
  if (ClientsStamp(&written, &values)) {
    LockBSRV();
    const bool current = g.ClientCacheStamped && g.ClientCacheWritten == written && g.ClientCacheValues == values;
    UnlockBSRV();
    if (current) return STATUS_SUCCESS;
  }
  return LoadClientCache();
}

NTSTATUS CheckClientConnection(PCSTR node_name) {
  // At passive level the cache is brought up to date first; either way the decision is the
  // cache's, so that both levels agree.
  if (Passive()) RefreshClientCache();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  LockBSRV();
  if (g.ClientCacheValid && g.AnyClient) {
    status = STATUS_SUCCESS;
  } else if (g.ClientCacheValid) {
    for (ULONG n = 0; n < g.ClientCacheCount && status != STATUS_SUCCESS; ++n) {
      const WCHAR* cached = g.ClientCache[n];
      ULONG i = 0;
      while (i < KELO_NODE_NAME_CHARS && cached[i] && node_name[i] &&
             Upper(cached[i]) == Upper(WCHAR(UCHAR(node_name[i])))) {
        ++i;
      }
      bool cached_ends = i == KELO_NODE_NAME_CHARS || !cached[i];
      bool node_ends = i == KELO_NODE_NAME_CHARS || !node_name[i];
      if (cached_ends && node_ends) status = STATUS_SUCCESS;
    }
  }
  UnlockBSRV();
  return status;
}

NTSTATUS CheckClientAddress(PCSTR node_name, ULONG address) {
  if (!Passive()) return STATUS_UNSUCCESSFUL;
  RefreshClientCache();
  LockBSRV();
  const bool any = g.ClientCacheValid && g.AnyClient;
  UnlockBSRV();
  return any || NodeNameHasAddress(node_name, address) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace keloserver
