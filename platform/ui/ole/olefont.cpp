// The font object.
#include "ui/ole/olefont.h"

#include <atomic>
#include <string>

namespace {

// Keeps one font description in plain fields and serves it through IDispatch. Invoke sends
// property puts to Put, which converts the value to the field's type before storing it, and
// answers other calls by filling the caller's variant from the fields. OleCreateFontIndirect
// creates the object on the heap, and the last Release deletes it. Only the reference count is
// atomic; the fields have no lock.
class FontObject final : public IFontDisp {
 public:
  // The name is copied, so the caller's string need not outlive the call; a null name becomes
  // empty text. The cbSizeofstruct field is not read.
  explicit FontObject(const FONTDESC& d)
      : name_(d.lpstrName != nullptr ? d.lpstrName : u""),
        size_(d.cySize),
        weight_(d.sWeight),
        charset_(d.sCharset),
        italic_(d.fItalic != 0),
        underline_(d.fUnderline != 0),
        strike_(d.fStrikethrough != 0) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IFontDisp) {
      *object = static_cast<IFontDisp*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because no member may be read after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  // Names are not resolved, so callers have to know the DISPIDs.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    // The put bit decides alone; every other combination of flags is treated as a read.
    if ((flags & DISPATCH_PROPERTYPUT) != 0) {
      if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      return Put(id, params->rgvarg[0]);
    }
    if (result == nullptr) return E_POINTER;
    // The old content is overwritten without being freed, so a caller reusing a variant must clear
    // it first.
    VariantInit(result);
    switch (id) {
      case DISPID_FONT_NAME:
        result->vt = VT_BSTR;
        // The caller receives its own copy and frees it, normally with VariantClear.
        result->bstrVal = SysAllocStringLen(name_.data(), UINT(name_.size()));
        return S_OK;
      case DISPID_FONT_SIZE:
        result->vt = VT_CY;
        result->cyVal = size_;
        return S_OK;
      case DISPID_FONT_BOLD: return Bool(result, weight_ >= 600);
      case DISPID_FONT_ITALIC: return Bool(result, italic_);
      case DISPID_FONT_UNDER: return Bool(result, underline_);
      case DISPID_FONT_STRIKE: return Bool(result, strike_);
      case DISPID_FONT_WEIGHT:
        result->vt = VT_I2;
        result->iVal = weight_;
        return S_OK;
      case DISPID_FONT_CHARSET:
        result->vt = VT_I2;
        result->iVal = charset_;
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~FontObject() = default;

  static HRESULT Bool(VARIANT* result, bool value) {
    result->vt = VT_BOOL;
    result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  HRESULT Put(DISPID id, const VARIANT& value) {
    VARIANT v;
    // Holds the converted value. The cases break rather than return, so that the VariantClear at
    // the end frees a converted string.
    VariantInit(&v);
    HRESULT hr = S_OK;
    switch (id) {
      case DISPID_FONT_NAME:
        hr = VariantChangeType(&v, &value, 0, VT_BSTR);
        if (SUCCEEDED(hr)) name_.assign(v.bstrVal != nullptr ? v.bstrVal : u"", SysStringLen(v.bstrVal));
        break;
      case DISPID_FONT_SIZE:
        // A currency is already scaled by 10000 and is stored exactly. Other values are scaled and
        // rounded half away from zero, since the cast truncates: 8.25 becomes 82500.
        if (value.vt == VT_CY) {
          size_ = value.cyVal;
        } else {
          hr = VariantChangeType(&v, &value, 0, VT_R8);
          if (SUCCEEDED(hr)) size_.int64 = LONGLONG(v.dblVal * 10000.0 + (v.dblVal < 0 ? -0.5 : 0.5));
        }
        break;
      case DISPID_FONT_BOLD:
      case DISPID_FONT_ITALIC:
      case DISPID_FONT_UNDER:
      case DISPID_FONT_STRIKE:
        hr = VariantChangeType(&v, &value, 0, VT_BOOL);
        if (SUCCEEDED(hr)) {
          bool on = v.boolVal != 0;
          if (id == DISPID_FONT_BOLD) weight_ = on ? 700 : 400;
          if (id == DISPID_FONT_ITALIC) italic_ = on;
          if (id == DISPID_FONT_UNDER) underline_ = on;
          if (id == DISPID_FONT_STRIKE) strike_ = on;
        }
        break;
      case DISPID_FONT_WEIGHT:
      case DISPID_FONT_CHARSET:
        hr = VariantChangeType(&v, &value, 0, VT_I2);
        // Both fields are shorts, so the conditional yields the field itself and the assignment
        // writes to the chosen one.
        if (SUCCEEDED(hr)) (id == DISPID_FONT_WEIGHT ? weight_ : charset_) = v.iVal;
        break;
      default:
        hr = DISP_E_MEMBERNOTFOUND;
        break;
    }
    VariantClear(&v);
    return hr;
  }

  std::atomic<ULONG> refs_{1};
  std::u16string name_;
  CY size_;
  short weight_;
  short charset_;
  bool italic_, underline_, strike_;
};

}  // namespace

HRESULT OleCreateFontIndirect(const FONTDESC* desc, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (desc == nullptr) return E_POINTER;
  auto* font = new FontObject(*desc);
  HRESULT hr = font->QueryInterface(riid, object);
  // Drops the creation reference. After success the count goes 1, 2, 1 and the caller holds the
  // last one; after a refused interface it goes from 1 to 0 and the object is deleted.
  font->Release();
  return hr;
}
