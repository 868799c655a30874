// The node's name from the registry (see node_name.h).
#include "server/node_name.h"

namespace {

// The text of a REG_SZ value, "" when missing or of another type.
std::u16string ReadText(PCWSTR key_path, PCWSTR value) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, key_path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return u"";
  // Holds about 512 characters with the terminator; a longer value gives STATUS_BUFFER_OVERFLOW,
  // which NT_SUCCESS rejects, so it reads as "" and is never cut short.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512 * sizeof(WCHAR)];
  RtlInitUnicodeString(&name, value);
  ULONG got = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &got);
  // Closed before the status is looked at, so the failure return below leaks no handle.
  ZwClose(key);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (!NT_SUCCESS(status) || info->Type != REG_SZ) return u"";
  std::u16string text(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / sizeof(WCHAR));
  // Stored data usually counts its terminator, which would upset the empty() and size() tests in
  // ReadNodeName; with no terminator, find gives npos and the whole text stays.
  return text.substr(0, text.find(u'\0'));
}

}  // namespace

std::u16string ReadNodeName(NodeNameDomain domain_rule) {
  const std::u16string control = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\";
  std::u16string name = ReadText((control + u"ActiveComputerName").c_str(), u"ComputerName");
  if (name.empty()) name = ReadText((control + u"ComputerName").c_str(), u"ComputerName");
  if (!name.empty()) return name;
  const PCWSTR tcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  name = ReadText(tcpip, u"Hostname");
  std::u16string domain = ReadText(tcpip, u"Domain");
  // With kWhenItFits16, "node1" and "example.com" make 5 + 1 + 11 = 17, so the bare host name is
  // returned; "abc.com" makes 13 and is joined.
  if (!name.empty() && !domain.empty() &&
      (domain_rule == NodeNameDomain::kAlways || name.size() + 1 + domain.size() <= 16)) {
    name += u"." + domain;
  }
  return name;
}
