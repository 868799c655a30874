// The control's values as automation variants: what its dispatch surface (and doubles of it) take
// and answer.
#pragma once

#include "base/strings.h"
#include "jobsched/control_table.h"
#include "ui/ole/oleauto.h"

namespace zhk::jobsched {

// The caller owns the result: for a string it holds a newly allocated BSTR that VariantClear must
// free. An empty CtlValue stays VT_EMPTY, as VariantInit left it.
inline VARIANT ToVariant(const CtlValue& v) {
  VARIANT r;
  VariantInit(&r);
  switch (TypeOf(v)) {
    case CtlType::kString:
      r.vt = VT_BSTR;
      r.bstrVal = SysAllocString(zhk::FromUtf8(std::get<std::string>(v)).c_str());
      break;
    case CtlType::kI4:
      r.vt = VT_I4;
      r.lVal = std::get<int32_t>(v);
      break;
    case CtlType::kI2:
      r.vt = VT_I2;
      r.iVal = std::get<int16_t>(v);
      break;
    case CtlType::kBool:
      r.vt = VT_BOOL;
      // Automation's true is -1 (all bits set), not 1, so the bool can't be assigned directly.
      r.boolVal = std::get<bool>(v) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case CtlType::kVoid:
      break;
  }
  return r;
}

// An argument of the expected type, or false.
inline bool FromVariant(const VARIANT& v, CtlType want, CtlValue* out) {
  // Nothing is coerced: a VT_I2 is refused where kI4 is wanted, and *out is then left unchanged.
  switch (want) {
    case CtlType::kString:
      // A null BSTR is a valid empty string in automation.
      if (v.vt != VT_BSTR) return false;
      *out = zhk::ToUtf8(v.bstrVal ? std::u16string_view(v.bstrVal) : std::u16string_view());
      return true;
    case CtlType::kI4:
      if (v.vt != VT_I4) return false;
      *out = int32_t(v.lVal);
      return true;
    case CtlType::kI2:
      if (v.vt != VT_I2) return false;
      *out = int16_t(v.iVal);
      return true;
    case CtlType::kBool:
      // Accepts any nonzero value as true, not just VARIANT_TRUE.
      if (v.vt != VT_BOOL) return false;
      *out = v.boolVal != 0;
      return true;
    case CtlType::kVoid:
      break;
  }
  return false;
}

}  // namespace zhk::jobsched
