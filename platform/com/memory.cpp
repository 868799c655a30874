// Task memory, GUID creation and GUID text: the library's calls that keep no state, answered by every
// copy of the library itself. Task memory is the C heap, shared by the program and its modules.
#include <algorithm>
#include <cstdlib>

#include "base/guid.h"
#include "com/objbase.h"

void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

void* CoTaskMemRealloc(void* block, SIZE_T size) { return std::realloc(block, size ? size : 1); }

void CoTaskMemFree(void* block) { std::free(block); }

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  *guid = zhk::CreateGuid();
  return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int room) {
  std::u16string s = zhk::GuidToString(guid);
  if (!text || room < int(s.size()) + 1) return 0;
  std::copy(s.begin(), s.end(), text);
  text[s.size()] = 0;
  return int(s.size()) + 1;
}

namespace {

HRESULT TaskText(REFGUID guid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

}  // namespace

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return TaskText(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return TaskText(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  std::u16string_view t(text);
  if (!t.empty() && t[0] == u'{') return zhk::ParseGuid(t, clsid) ? S_OK : CO_E_CLASSSTRING;
  return CLSIDFromProgID(text, clsid);
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  if (!text || !iid) return E_INVALIDARG;
  return zhk::ParseGuid(std::u16string_view(text), iid) ? S_OK : CO_E_IIDSTRING;
}
