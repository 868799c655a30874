/*
 * Reads one string value of the installed product's registry key, closing the key before the
 * result is judged; the caller's string changes only on success.
 */
#include "setup/common/product_key.h"

#include <vector>

#include "win32/registry.h"

namespace zhk::setup {

bool ReadProductString(const char* value, std::string* text, unsigned max_bytes) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::vector<char> data(max_bytes + 1, 0);
  DWORD type = 0, size = max_bytes;
  LONG e = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // A registry string may be stored without its terminator, so one is added; the extra byte in
  // data makes room for it even when size equals max_bytes.
  data[std::min<DWORD>(size, max_bytes)] = 0;
  *text = data.data();
  return true;
}

}  // namespace zhk::setup
