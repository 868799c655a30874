/*
 * Reads and writes single integers and strings below one root key of HKEY_CURRENT_USER. Each
 * getter and writer gets its key path from SectionKey, opens that key, moves one value and closes
 * the key, so no handle outlives a call. The root is the shared state and g_mu guards it. A call
 * uses the root as it stands at that moment, so SetProfileRoot has to come before the calls meant
 * for the new root.
 */
#include "wizards/profile.h"

#include <cstring>
#include <mutex>

#include "win32/registry.h"

namespace zhk::wizards {
namespace {

std::mutex g_mu;
std::string g_root = "Software\\ZHKWizard";

// Returns a copy, so the lock is released before the registry call starts. g_mu is not recursive:
// calling ProfileRoot from here would lock it twice.
std::string SectionKey(const char* section) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_root + "\\" + section;
}

}  // namespace

void SetProfileRoot(const std::string& registry_key, const std::string& profile_name) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_root = "Software\\" + registry_key + "\\" + profile_name;
}

std::string ProfileRoot() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_root;
}

int GetProfileInt(const char* section, const char* entry, int default_value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return default_value;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  LONG e = RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // size went in as the room and came back as the stored length, so a REG_DWORD that is not 4
  // bytes long also gives the default.
  return e == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? int(value) : default_value;
}

std::string GetProfileString(const char* section, const char* entry, const std::string& default_value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return default_value;
  }
  // Data longer than 1024 bytes fails with ERROR_MORE_DATA and reads as the default, not as a cut
  // text.
  char buffer[1024];
  DWORD type = 0, size = sizeof buffer;
  LONG e = RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return default_value;
  // Registry strings may be stored without a terminator, so the scan is bounded by the returned
  // size.
  return std::string(buffer, strnlen(buffer, size));
}

bool WriteProfileInt(const char* section, const char* entry, int value) {
  HKEY key = nullptr;
  // Opens the key or creates it with its missing parents, so a first write needs no preparation.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  DWORD v = DWORD(value);
  LONG e = RegSetValueExA(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(key);
  return e == ERROR_SUCCESS;
}

bool WriteProfileString(const char* section, const char* entry, const std::string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, SectionKey(section).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The terminator is stored too: "abc" is written as 4 bytes.
  LONG e = RegSetValueExA(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(key);
  return e == ERROR_SUCCESS;
}

}  // namespace zhk::wizards
