// BSTRs and VARIANTs.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/strings.h"
#include "ui/ole/oleauto.h"

// Allocates length-prefixed strings and initialises, clears, copies and converts the variants that
// may own them. A string pointer lies four bytes into its block, so SysFreeString and SysStringLen
// step back to the prefix and accept only pointers made here. VariantCopy and VariantChangeType
// finish the new value in a local and clear the destination last, so a failure leaves the
// destination unchanged. That destination must be initialised beforehand, because clearing it acts
// on its type.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Keeps the byte count below within 32 bits when the length is doubled.
  if (length > (std::numeric_limits<UINT>::max() - 8) / 2) return nullptr;
  // Prefix, text and terminator: three characters take 4 + 6 + 2 = 12 bytes. The prefix counts
  // only the 6.
  auto* block = static_cast<char*>(std::malloc(4 + std::size_t(length) * 2 + 2));
  if (block == nullptr) return nullptr;
  std::uint32_t bytes = length * 2;
  std::memcpy(block, &bytes, 4);
  auto* chars = reinterpret_cast<OLECHAR*>(block + 4);
  if (text != nullptr) std::memcpy(chars, text, std::size_t(length) * 2);
  chars[length] = 0;
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, UINT(zhk::WideLength(text)));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - 4);
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<char*>(text) - 4, 4);
  return bytes / 2;
}

void VariantInit(VARIANT* v) {
  // Frees nothing, so it is for new variants or ones whose content has been handed on.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if ((v->vt & VT_BYREF) == 0) {
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        // One branch serves both types: the union members share storage, and IDispatch derives
        // from IUnknown alone.
        if (v->punkVal != nullptr) v->punkVal->Release();
        break;
      default:
        break;
    }
  }
  // Emptying the variant makes a second clear do nothing.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // The bitwise copy is enough for numbers and VT_BYREF pointers; only owned strings and
  // interfaces need more.
  VARIANT copy = *src;
  if ((src->vt & VT_BYREF) == 0) {
    if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal != nullptr) {
      src->punkVal->AddRef();
    }
  }
  // The new reference is taken before this release, because both variants may hold the same
  // object.
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

namespace {

// The variant's value as a number, or false when it holds none.
bool AsNumber(const VARIANT& v, double* out) {
  switch (v.vt) {
    case VT_I2: *out = v.iVal; return true;
    case VT_I4: *out = v.lVal; return true;
    case VT_UI4: *out = v.ulVal; return true;
    case VT_R8: *out = v.dblVal; return true;
    case VT_CY: *out = double(v.cyVal.int64) / 10000.0; return true;
    case VT_DATE: *out = v.date; return true;
    // True counts as -1, so converting it to VT_I2 gives -1.
    case VT_BOOL: *out = v.boolVal != 0 ? -1 : 0; return true;
    case VT_EMPTY: *out = 0; return true;
    case VT_BSTR: {
      std::string text = zhk::ToUtf8(std::u16string(v.bstrVal != nullptr ? v.bstrVal : u"", SysStringLen(v.bstrVal)));
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      // The whole text must be a number: "12" passes, while "12a" and empty text do not.
      if (text.empty() || *end != 0) return false;
      *out = d;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT out;
  VariantInit(&out);
  // An equal type is simply copied, so this also works for types the conversions below do not
  // handle, such as VT_DISPATCH.
  if (src->vt == vt) {
    HRESULT hr = VariantCopy(&out, src);
    if (FAILED(hr)) return hr;
  } else if (vt == VT_BSTR) {
    double d;
    if (!AsNumber(*src, &d)) return DISP_E_TYPEMISMATCH;
    // Whole numbers below 1e15 are written without decimals, others with six: 3.0 gives "3" and
    // 2.5 gives "2.500000".
    std::string text = src->vt == VT_BOOL ? (src->boolVal != 0 ? "True" : "False")
                       : d == std::floor(d) && std::fabs(d) < 1e15 ? std::to_string(std::int64_t(d))
                                                                    : std::to_string(d);
    std::u16string wide = zhk::FromUtf8(text);
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocString(wide.c_str());
  } else {
    double d;
    if (!AsNumber(*src, &d)) return DISP_E_TYPEMISMATCH;
    switch (vt) {
      case VT_I2:
        // The rounded value is tested: 32767.4 fits as 32767, but 32767.5 becomes 32768 and
        // overflows.
        if (std::round(d) < -32768 || std::round(d) > 32767) return DISP_E_OVERFLOW;
        out.iVal = short(std::lround(d));
        break;
      case VT_I4:
        if (std::round(d) < -2147483648.0 || std::round(d) > 2147483647.0) return DISP_E_OVERFLOW;
        out.lVal = LONG(std::llround(d));
        break;
      case VT_BOOL:
        out.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case VT_R8:
        out.dblVal = d;
        break;
      case VT_DATE:
        out.date = d;
        break;
      default:
        return DISP_E_TYPEMISMATCH;
    }
    out.vt = vt;
  }
  VariantClear(dest);
  *dest = out;
  return S_OK;
}
