// Reads random bytes as a page's property list into a table of every format: a list is taken whole
// or not at all, and what is taken is what the list holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/property_table.h"

namespace {
DWORD Unknown(void* seen, const char16_t*, DWORD format, const BYTE*, DWORD) {
  ++*static_cast<int*>(seen);
  (void)format;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPropertyValue v[5], p[5];
  const CObjectProperty table[] = {{u"A", CLUSPROP_FORMAT_SZ, &v[0], &p[0]},
                                   {u"B", CLUSPROP_FORMAT_DWORD, &v[1], &p[1]},
                                   {u"C", CLUSPROP_FORMAT_BINARY, &v[2], &p[2]},
                                   {u"D", CLUSPROP_FORMAT_EXPAND_SZ, &v[3], &p[3]},
                                   {u"E", CLUSPROP_FORMAT_MULTI_SZ, &v[4], &p[4]}};
  int unknown = 0;
  DWORD e = ReadPropertyTable(data, size, table, 5, Unknown, &unknown);
  for (int i = 0; i < 5; ++i) {
    if (v[i].text != p[i].text || v[i].number != p[i].number || v[i].bytes != p[i].bytes) std::abort();
    if (e != 0 && (!v[i].text.empty() || v[i].number || !v[i].bytes.empty())) std::abort();  // nothing taken
  }
  if (e != 0 && unknown) std::abort();
  return 0;
}
