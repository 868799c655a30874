#include "setup/kelosetup/kelosetup.h"

#include <new>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "kelo_mgt_ext/ipconfig.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "win32/registry.h"

namespace {

// ERROR_CANTOPEN when the key or the value cannot be opened or read: the only answer that lets the
// install write a list.
DWORD ReadIPConfig() {
  HKEY key;
  const std::u16string path(zhk::kelo::kSubnetKeyPath);
  const std::u16string name(zhk::kelo::kIpConfigValueName);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return ERROR_CANTOPEN;
  DWORD type = 0, size = 0;
  LONG e = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_CANTOPEN;
}

// Appends `entry` unless one with its broadcast address is there already (ERROR_BAD_NET_NAME's 85,
// "already assigned").
DWORD AddSubnetEntry(std::vector<KELOSUBNETINFORMATION>* list, const KELOSUBNETINFORMATION& entry) {
  for (const auto& e : *list) {
    if (e.dwBroadcastAddress == entry.dwBroadcastAddress) return 85;
  }
  list->push_back(entry);
  return ERROR_SUCCESS;
}

// The adapters' subnets; an error when the scan did not complete.
DWORD ScanAdapters(std::vector<KELOSUBNETINFORMATION>* list) {
  std::vector<KELOSUBNETINFORMATION> records;
  DWORD count = 0, status;
  // The settings may change between the count and the records: ask again while they grew.
  do {
    records.resize(count);
    status = KELOGetScannedSubnetInformation(count ? records.data() : nullptr, count, &count);
  } while (status == ERROR_MORE_DATA && count > records.size());
  if (status != ERROR_SUCCESS && !(status == ERROR_MORE_DATA && count == 0)) return status;
  records.resize(count);
  for (const auto& r : records) AddSubnetEntry(list, r);
  return ERROR_SUCCESS;
}

DWORD WriteIPConfig(const std::vector<KELOSUBNETINFORMATION>& list) {
  const std::vector<BYTE> value = zhk::kelo::BuildIpConfig(list.data(), DWORD(list.size()));
  HKEY key;
  const std::u16string path(zhk::kelo::kSubnetKeyPath);
  const std::u16string name(zhk::kelo::kIpConfigValueName);
  DWORD disposition = 0;
  LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (e != ERROR_SUCCESS) return DWORD(e);
  e = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, value.data(), DWORD(value.size()));
  RegCloseKey(key);
  return DWORD(e);
}

}  // namespace

DWORD KELOBroadcast() {
  try {
    if (ReadIPConfig() != ERROR_CANTOPEN) return 0;
    std::vector<KELOSUBNETINFORMATION> list;
    if (ScanAdapters(&list) != ERROR_SUCCESS) return 0;
    WriteIPConfig(list);
  } catch (const std::bad_alloc&) {
    // Out of memory: nothing written, and the installer goes on.
  }
  return 0;
}
