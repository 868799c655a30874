// Controls, their fonts and persistence.
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "com/comptr.h"
#include "ui/activex/afxctl.h"

using zhk::com::ComPtr;

namespace {

// ---- the stream form of a control's properties ----
//
//   "ZXCP", the version (u32), the property count (u32), then per property: the name's length (u16)
//   and 8-bit name, the type (u8), the value's length (u32) and the value. Numbers little-endian.

constexpr BYTE kBool = 1, kShort = 2, kLong = 3, kString = 4, kFont = 5;
// Serialise writes these four bytes first and ReadExchange refuses a stream that starts otherwise,
// so changing them makes streams already saved unreadable.
constexpr char kMagic[4] = {'Z', 'X', 'C', 'P'};
// ReadExchange's limits: a property count above 4096 or a value above 1 << 20 = 1048576 bytes
// fails the load before memory for that value is reserved.
constexpr std::uint32_t kMaxProperties = 4096;
constexpr std::uint32_t kMaxValue = 1 << 20;

void Put(std::vector<BYTE>& out, const void* data, std::size_t size) {
  auto* p = static_cast<const BYTE*>(data);
  out.insert(out.end(), p, p + size);
}
// Writes the low byte first, whatever the machine's own byte order: a u16 0x0102 becomes 02 01. A
// negative number is widened with its sign, so its low bytes are its two's complement form: short
// -2 becomes FE FF.
template <typename T>
void PutNumber(std::vector<BYTE>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(BYTE(std::uint64_t(value) >> (8 * i)));
}
// The reverse of PutNumber. On success `*at` moves past the number; when too few bytes are left it
// returns false and leaves both `*at` and `*value` alone, so callers keep what they had.
template <typename T>
bool GetNumber(const std::vector<BYTE>& in, std::size_t* at, T* value) {
  // The subtraction is unsigned and would wrap to a huge number if `*at` were past the end; the
  // second test catches that case.
  if (in.size() - *at < sizeof(T) || *at > in.size()) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(in[*at + i]) << (8 * i);
  *at += sizeof(T);
  *value = T(v);
  return true;
}

// The length counts 16-bit units, not bytes: "Arial" takes 4 + 5 * 2 = 14 bytes.
void PutText(std::vector<BYTE>& out, std::u16string_view text) {
  PutNumber(out, std::uint32_t(text.size()));
  for (char16_t c : text) PutNumber(out, std::uint16_t(c));
}
bool GetText(const std::vector<BYTE>& in, std::size_t* at, std::u16string* text) {
  std::uint32_t n = 0;
  // Checks the length against the bytes that are left before the loop runs, two bytes per unit.
  // With 10 bytes left, n may be at most 5. This is why the reads in the loop need no check of
  // their own.
  if (!GetNumber(in, at, &n) || n > (in.size() - *at) / 2) return false;
  text->clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t c = 0;
    GetNumber(in, at, &c);
    *text += char16_t(c);
  }
  return true;
}

// A stream may report success and still deliver fewer bytes at its end. That counts as a failure
// here, so callers can use the whole buffer after S_OK.
HRESULT ReadAll(IStream* stream, void* data, ULONG size) {
  ULONG read = 0;
  HRESULT hr = stream->Read(data, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : E_FAIL;
}

// Reads the stream front to back in the layout that Serialise writes. On failure `*values` may
// already hold the properties read so far, so the caller must drop it. If a name occurs twice, the
// later value wins.
HRESULT ReadExchange(IStream* stream, DWORD* version,
                     std::map<std::string, std::pair<BYTE, std::vector<BYTE>>>* values) {
  char magic[4];
  std::uint32_t count = 0;
  BYTE header[8];
  HRESULT hr = ReadAll(stream, magic, 4);
  if (FAILED(hr)) return hr;
  if (std::memcmp(magic, kMagic, 4) != 0) return E_FAIL;
  if (FAILED(hr = ReadAll(stream, header, 8))) return hr;
  std::vector<BYTE> h(header, header + 8);
  std::size_t at = 0;
  std::uint32_t v = 0;
  GetNumber(h, &at, &v);
  GetNumber(h, &at, &count);
  // Checked before the loop, so a bad count fails at once and `*version` stays unset.
  if (count > kMaxProperties) return E_FAIL;
  *version = v;
  for (std::uint32_t i = 0; i < count; ++i) {
    BYTE length_bytes[2];
    if (FAILED(hr = ReadAll(stream, length_bytes, 2))) return hr;
    std::size_t name_length = length_bytes[0] | (std::size_t(length_bytes[1]) << 8);
    std::string name(name_length, '\0');
    // An empty name or value skips the read, since there are no bytes to ask the stream for.
    if (name_length != 0 && FAILED(hr = ReadAll(stream, name.data(), ULONG(name_length)))) return hr;
    BYTE type_and_size[5];
    if (FAILED(hr = ReadAll(stream, type_and_size, 5))) return hr;
    // Byte 0 is the type and bytes 1 to 4 the length, low byte first: 04 0E 00 00 00 is a string
    // value of 14 bytes. The casts come before the shifts so that a high top byte is not shifted
    // into the sign of an int.
    std::uint32_t size = type_and_size[1] | (std::uint32_t(type_and_size[2]) << 8) |
                         (std::uint32_t(type_and_size[3]) << 16) | (std::uint32_t(type_and_size[4]) << 24);
    if (size > kMaxValue) return E_FAIL;
    std::vector<BYTE> value(size);
    if (size != 0 && FAILED(hr = ReadAll(stream, value.data(), size))) return hr;
    (*values)[name] = {type_and_size[0], std::move(value)};
  }
  return S_OK;
}

}  // namespace

// Makes and reads CPropExchange objects for the code here. Loading gives one that is filled from
// stored values, Saving gives one that collects values for Serialise, and the PX_ functions pick
// their direction by IsLoading().
struct PropExchangeAccess {
  static CPropExchange Loading(DWORD version, std::map<std::string, std::pair<BYTE, std::vector<BYTE>>> values) {
    CPropExchange px;
    px.loading_ = true;
    px.version_ = version;
    for (auto& [name, v] : values) px.loaded_[name] = CPropExchange::Value{v.first, std::move(v.second)};
    return px;
  }
  static CPropExchange Saving(DWORD version) {
    CPropExchange px;
    px.version_ = version;
    return px;
  }
  // ExchangeVersion calls this in the middle of a save; it works because Serialise writes the
  // version after DoPropExchange has finished.
  static void SetVersion(CPropExchange* px, DWORD version) { px->version_ = version; }
  // The stored bytes of `name` when they have `type`, else nullptr.
  static const std::vector<BYTE>* Find(CPropExchange* px, const char* name, BYTE type) {
    // A value stored under the right name but with another type counts as absent, so a property
    // whose type has changed loads its default instead of misread bytes.
    auto it = px->loaded_.find(name);
    return it != px->loaded_.end() && it->second.type == type ? &it->second.bytes : nullptr;
  }
  // Values are appended in the order of the PX_ calls and are not checked for repeated names, so a
  // control should use a name once.
  static void Store(CPropExchange* px, const char* name, BYTE type, std::vector<BYTE> bytes) {
    px->saved_.push_back({name, CPropExchange::Value{type, std::move(bytes)}});
  }
  static std::vector<BYTE> Serialise(const CPropExchange& px) {
    std::vector<BYTE> out;
    Put(out, kMagic, 4);
    PutNumber(out, std::uint32_t(px.version_));
    PutNumber(out, std::uint32_t(px.saved_.size()));
    for (const auto& [name, value] : px.saved_) {
      PutNumber(out, std::uint16_t(name.size()));
      Put(out, name.data(), name.size());
      out.push_back(value.type);
      PutNumber(out, std::uint32_t(value.bytes.size()));
      Put(out, value.bytes.data(), value.bytes.size());
    }
    return out;
  }
};

namespace {

// The common path of the number properties. Saving stores the bytes; loading sets the default
// first and replaces it only if a value of the right type and sufficient length is found. A
// missing property is therefore not an error, and the result is TRUE either way.
template <typename T>
BOOL ExchangeNumber(CPropExchange* px, const char* name, BYTE type, T& value, T default_value) {
  if (!px->IsLoading()) {
    std::vector<BYTE> bytes;
    PutNumber(bytes, value);
    PropExchangeAccess::Store(px, name, type, std::move(bytes));
    return TRUE;
  }
  value = default_value;
  if (const auto* bytes = PropExchangeAccess::Find(px, name, type)) {
    std::size_t at = 0;
    T v{};
    if (GetNumber(*bytes, &at, &v)) value = v;
  }
  return TRUE;
}

// Works like ExchangeNumber, with the default standing in for a missing or damaged text. GetText
// fills a separate string so that a failed read can't disturb the default.
BOOL ExchangeText(CPropExchange* px, const char* name, std::u16string* value, const std::u16string& default_value) {
  if (!px->IsLoading()) {
    std::vector<BYTE> bytes;
    PutText(bytes, *value);
    PropExchangeAccess::Store(px, name, kString, std::move(bytes));
    return TRUE;
  }
  *value = default_value;
  if (const auto* bytes = PropExchangeAccess::Find(px, name, kString)) {
    std::size_t at = 0;
    std::u16string v;
    if (GetText(*bytes, &at, &v)) *value = v;
  }
  return TRUE;
}

// Calls the getter without arguments. `value` is initialised first, so it is a valid empty VARIANT
// even if Invoke fails before touching it.
HRESULT GetProperty(IDispatch* object, DISPID id, VARIANT* value) {
  VariantInit(value);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
}

// A description of the font object's properties; the name stays in `name`.
bool Describe(IDispatch* font, FONTDESC* desc, std::u16string* name) {
  VARIANT v;
  if (font == nullptr || FAILED(GetProperty(font, DISPID_FONT_NAME, &v)) || v.vt != VT_BSTR) return false;
  *name = v.bstrVal != nullptr ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
  VariantClear(&v);
  *desc = FONTDESC{sizeof(FONTDESC), nullptr, {}, 400, 0, FALSE, FALSE, FALSE};
  // From here on a property that fails or has an unexpected type keeps the preset above (weight
  // 400, charset 0, no styles); only the name is required.
  if (SUCCEEDED(GetProperty(font, DISPID_FONT_SIZE, &v)) && v.vt == VT_CY) desc->cySize = v.cyVal;
  if (SUCCEEDED(GetProperty(font, DISPID_FONT_WEIGHT, &v)) && v.vt == VT_I2) desc->sWeight = v.iVal;
  if (SUCCEEDED(GetProperty(font, DISPID_FONT_CHARSET, &v)) && v.vt == VT_I2) desc->sCharset = v.iVal;
  if (SUCCEEDED(GetProperty(font, DISPID_FONT_ITALIC, &v)) && v.vt == VT_BOOL) desc->fItalic = v.boolVal != 0;
  if (SUCCEEDED(GetProperty(font, DISPID_FONT_UNDER, &v)) && v.vt == VT_BOOL) desc->fUnderline = v.boolVal != 0;
  if (SUCCEEDED(GetProperty(font, DISPID_FONT_STRIKE, &v)) && v.vt == VT_BOOL) desc->fStrikethrough = v.boolVal != 0;
  // Points into the caller's string, so `name` must outlive `desc` and must not be changed while
  // `desc` is in use.
  desc->lpstrName = name->data();
  return true;
}

}  // namespace

// ---- fonts ----

CFontHolder::~CFontHolder() { ReleaseFont(); }

// Drops both the font object and the GDI handle made from it. Handles returned by GetFontHandle
// are invalid afterwards.
void CFontHolder::ReleaseFont() {
  if (m_pFont != nullptr) m_pFont->Release();
  m_pFont = nullptr;
  if (handle_ != nullptr) DeleteObject(handle_);
  handle_ = nullptr;
}

// A readable `font` takes precedence over `desc`. Its properties are copied into a new font
// object, so later changes to the caller's font don't reach this holder. With neither given, the
// holder ends up without a font.
void CFontHolder::InitializeFont(const FONTDESC* desc, IDispatch* font) {
  FONTDESC copied{};
  std::u16string name;
  if (font != nullptr && Describe(font, &copied, &name)) desc = &copied;
  IFontDisp* made = nullptr;
  if (desc != nullptr) OleCreateFontIndirect(desc, IID_IFontDisp, reinterpret_cast<void**>(&made));
  // The old font goes only after the new one is made, so passing the holder's own font as `font`
  // works.
  if (m_pFont != nullptr) m_pFont->Release();
  m_pFont = made;
}

// Adds a reference that the caller must release; the result is nullptr when the holder has no
// font.
IFontDisp* CFontHolder::GetFontDispatch() const {
  if (m_pFont != nullptr) m_pFont->AddRef();
  return m_pFont;
}

// CY counts ten-thousandths of a point. For 8 points, 80000 / 10000 * 96 / 72 = 10.67 rounds to 11
// and lfHeight becomes -11, the negative sign asking for character height. Without a readable font
// it returns FALSE and leaves the outputs alone.
BOOL CFontHolder::GetDescription(LOGFONTW* font, CY* size) const {
  FONTDESC desc{};
  std::u16string name;
  if (!Describe(m_pFont, &desc, &name)) return FALSE;
  *font = LOGFONTW{};
  // Points at 96 dots per inch: a character height in pixels.
  font->lfHeight = -LONG(std::lround(double(desc.cySize.int64) / 10000.0 * 96.0 / 72.0));
  font->lfWeight = desc.sWeight;
  font->lfCharSet = BYTE(desc.sCharset);
  font->lfItalic = desc.fItalic ? 1 : 0;
  font->lfUnderline = desc.fUnderline ? 1 : 0;
  font->lfStrikeOut = desc.fStrikethrough ? 1 : 0;
  // Stops one unit short of LF_FACESIZE; the structure was zeroed, so a cut name still ends in a
  // null.
  for (std::size_t i = 0; i < name.size() && i < LF_FACESIZE - 1; ++i) font->lfFaceName[i] = name[i];
  if (size != nullptr) *size = desc.cySize;
  return TRUE;
}

// The holder owns the handle and keeps it while the font's description stays the same. If the font
// object's properties have changed, the next call deletes the old handle, so callers should ask
// again rather than keep it.
HFONT CFontHolder::GetFontHandle() {
  LOGFONTW wanted{};
  if (!GetDescription(&wanted, nullptr)) return nullptr;
  // Comparing raw bytes works because GetDescription zeroes the structure first, including the
  // unused end of the face name.
  if (handle_ != nullptr && std::memcmp(&wanted, &made_, sizeof wanted) == 0) return handle_;
  if (handle_ != nullptr) DeleteObject(handle_);
  handle_ = CreateFontIndirectW(&wanted);
  made_ = wanted;
  return handle_;
}

// ---- property exchange ----

BOOL PX_Bool(CPropExchange* px, const char* name, BOOL& value, BOOL default_value) {
  BYTE v = value != 0 ? 1 : 0;
  ExchangeNumber<BYTE>(px, name, kBool, v, default_value != 0 ? 1 : 0);
  value = v != 0 ? TRUE : FALSE;
  return TRUE;
}
BOOL PX_Short(CPropExchange* px, const char* name, short& value, short default_value) {
  return ExchangeNumber(px, name, kShort, value, default_value);
}
BOOL PX_Long(CPropExchange* px, const char* name, LONG& value, LONG default_value) {
  return ExchangeNumber(px, name, kLong, value, default_value);
}
// Converts to UTF-16 for the exchange, so both PX_String overloads share one stored form and a
// value saved by one can be loaded by the other.
BOOL PX_String(CPropExchange* px, const char* name, CStringA& value, const char* default_value) {
  std::u16string text = zhk::FromAnsi(value.GetString());
  ExchangeText(px, name, &text, zhk::FromAnsi(default_value != nullptr ? default_value : ""));
  value = zhk::ToAnsi(text).c_str();
  return TRUE;
}
BOOL PX_String(CPropExchange* px, const char* name, CStringW& value, const char16_t* default_value) {
  std::u16string text = value.str();
  ExchangeText(px, name, &text, default_value != nullptr ? default_value : u"");
  value = text.c_str();
  return TRUE;
}

// A font is stored as one value: face name, size (8 bytes), weight (2), charset (2) and a style
// byte. "Arial" takes 14 + 13 = 27 bytes. Loading uses the record only if it can be read to the
// end; otherwise the default applies.
BOOL PX_Font(CPropExchange* px, const char* name, CFontHolder& font, const FONTDESC* default_value) {
  if (!px->IsLoading()) {
    FONTDESC desc{};
    std::u16string face;
    std::vector<BYTE> bytes;
    if (Describe(font.m_pFont, &desc, &face)) {
      PutText(bytes, face);
      PutNumber(bytes, std::int64_t(desc.cySize.int64));
      PutNumber(bytes, std::int16_t(desc.sWeight));
      PutNumber(bytes, std::int16_t(desc.sCharset));
      // Italic is bit 0, underline bit 1 and strikethrough bit 2, so an italic, struck-out font
      // stores 5. The loading branch tests the same bits.
      bytes.push_back(BYTE((desc.fItalic ? 1 : 0) | (desc.fUnderline ? 2 : 0) | (desc.fStrikethrough ? 4 : 0)));
    }
    // A holder without a readable font stores an empty value. On loading, GetText fails on it and
    // the default font is used.
    PropExchangeAccess::Store(px, name, kFont, std::move(bytes));
    return TRUE;
  }
  if (const auto* bytes = PropExchangeAccess::Find(px, name, kFont)) {
    std::size_t at = 0;
    std::u16string face;
    std::int64_t size = 0;
    std::int16_t weight = 0, charset = 0;
    std::uint8_t flags = 0;
    if (GetText(*bytes, &at, &face) && GetNumber(*bytes, &at, &size) && GetNumber(*bytes, &at, &weight) &&
        GetNumber(*bytes, &at, &charset) && GetNumber(*bytes, &at, &flags)) {
      FONTDESC desc{sizeof(FONTDESC), face.data(), {}, weight, charset, (flags & 1) != 0, (flags & 2) != 0,
                    (flags & 4) != 0};
      desc.cySize.int64 = size;
      font.InitializeFont(&desc);
      return TRUE;
    }
  }
  font.InitializeFont(default_value);
  return TRUE;
}

// ---- dispatch results ----

namespace zhk::ui::ole::dispatch {

namespace {
// VT_EMPTY means "keep the natural type". The plain copy is enough because the callers here pass
// only numbers, which own nothing that must be freed.
HRESULT Convert(VARIANT& from, VARTYPE vt, VARIANT* result) {
  VariantInit(result);
  if (vt == VT_EMPTY || vt == from.vt) {
    *result = from;
    return S_OK;
  }
  return VariantChangeType(result, &from, 0, vt);
}
}  // namespace

// A boolean is set directly, since VARIANT_TRUE is -1: a value of 5 becomes VARIANT_TRUE, not 5.
// Other types start from VT_I4 and are converted.
HRESULT ResultOf(LONG value, VARTYPE vt, VARIANT* result) {
  VARIANT v;
  VariantInit(&v);
  if (vt == VT_BOOL) {
    v.vt = VT_BOOL;
    v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    v.vt = VT_I4;
    v.lVal = value;
  }
  return Convert(v, vt, result);
}
HRESULT ResultOf(short value, VARTYPE vt, VARIANT* result) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = value;
  return Convert(v, vt, result);
}
HRESULT ResultOf(double value, VARTYPE vt, VARIANT* result) {
  VARIANT v;
  VariantInit(&v);
  // A date is also a double held in the same union, so it is labelled VT_DATE at once and needs no
  // conversion.
  v.vt = vt == VT_DATE ? VT_DATE : VT_R8;
  v.dblVal = value;
  return Convert(v, vt, result);
}
// The requested type is ignored. Ownership of the reference passes to `result`, whose VariantClear
// releases it; a null object is returned as VT_DISPATCH with nullptr.
HRESULT ResultOf(IDispatch* value, VARTYPE, VARIANT* result) {
  VariantInit(result);
  result->vt = VT_DISPATCH;
  result->pdispVal = value;  // the getter's reference
  return S_OK;
}

}  // namespace zhk::ui::ole::dispatch

// ---- controls ----

BEGIN_MESSAGE_MAP(COleControl, CWnd)
  ON_WM_PAINT()
END_MESSAGE_MAP()

COleControl::COleControl() { zhk::com::LockModule(); }

COleControl::~COleControl() {
  // The event source was made with a pointer to this control, and a host may still hold its own
  // reference from FindConnectionPoint. It is therefore closed before the control's reference is
  // given up.
  if (events_ != nullptr) {
    events_->Close();
    events_->Release();
  }
  if (site_ != nullptr) site_->Release();
  // Balances the constructor's LockModule, so the module is locked once per living control.
  zhk::com::UnlockModule();
}

HRESULT COleControl::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown is answered through the IDispatch base each time, because COM compares IUnknown
  // pointers to tell objects apart. The IID_NULL test keeps a control without a dispatch interface
  // of its own from answering the null id.
  if (riid == IID_IUnknown || riid == IID_IDispatch || (riid == dispatch_iid_ && riid != IID_NULL)) {
    *object = static_cast<IDispatch*>(this);
  } else if (riid == IID_IControlObject) {
    *object = static_cast<IControlObject*>(this);
  } else if (riid == IID_IPersistStreamInit || riid == IID_IPersist) {
    *object = static_cast<IPersistStreamInit*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else if (riid == IID_ISpecifyPropertyPages) {
    *object = static_cast<ISpecifyPropertyPages*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG COleControl::AddRef() { return ++refs_; }

// `left` is a local copy because the members are gone once the object has deleted itself.
ULONG COleControl::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT COleControl::GetTypeInfoCount(UINT* count) {
  if (count != nullptr) *count = 0;
  return S_OK;
}
HRESULT COleControl::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}

// Looks up names[0] without regard to case. Further names would be named arguments, which are not
// resolved: with count 2, ids[0] is still filled in, ids[1] stays DISPID_UNKNOWN and the result is
// DISP_E_UNKNOWNNAME.
HRESULT COleControl::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  std::string name = zhk::ToAnsi(names[0] != nullptr ? std::u16string_view(names[0]) : std::u16string_view());
  // An entry whose `call` is null ends the table, so a map must finish with one.
  for (const AFX_DISPMAP_ENTRY* e = GetDispatchMap(); e != nullptr && e->call != nullptr; ++e) {
    if (strcasecmp(e->name, name.c_str()) == 0) {
      ids[0] = e->id;
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// Finds the first map entry with this id and leaves the meaning of the flags and arguments to its
// `call`, passing the entry's type along for the result.
HRESULT COleControl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                            UINT*) {
  AFX_MANAGE_STATE(m_pModuleState);
  for (const AFX_DISPMAP_ENTRY* e = GetDispatchMap(); e != nullptr && e->call != nullptr; ++e) {
    if (e->id == id) {
      // The call may end in the control's last release by the host; keep the object until it returns.
      AddRef();
      HRESULT hr = e->call(this, flags, params, result, e->vt);
      Release();
      return hr;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Connects the control to its site window, or disconnects it when `site` is null. A control takes
// one site at a time; on a failed connection the subclassing and the site reference are undone, so
// the control is left without a site.
HRESULT COleControl::SetSite(IControlSite* site) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (site == nullptr) {
    if (site_ != nullptr) site_->Release();
    site_ = nullptr;
    if (m_hWnd != nullptr) UnsubclassWindow();
    return S_OK;
  }
  if (site_ != nullptr) return E_UNEXPECTED;
  HWND window = nullptr;
  HRESULT hr = site->GetWindow(&window);
  if (FAILED(hr)) return hr;
  // A host may attach the control without Load or InitNew; the properties then get their defaults
  // here. After either of those calls this is skipped, so loaded values survive.
  if (!initialised_) OnResetState();
  // The site is stored before the window is taken over, so that ambient properties are already
  // available to the creation handling.
  site->AddRef();
  site_ = site;
  if (!SubclassWindow(window)) {
    site_->Release();
    site_ = nullptr;
    return E_FAIL;
  }
  // The window exists already: the control's creation handling runs now.
  RECT r{};
  ::GetWindowRect(window, &r);
  // Describes the existing window as WM_CREATE would: a window from x 10 to 110 gives cx 100.
  // Fields not set here stay zero.
  CREATESTRUCTW cs{};
  cs.hwndParent = ::GetParent(window);
  cs.cx = r.right - r.left;
  cs.cy = r.bottom - r.top;
  cs.style = LONG(::GetWindowLongW(window, GWL_STYLE));
  // Sent straight to WindowProc, since the system delivered the real WM_CREATE before the control
  // owned the window. SiteProc sees the message again and returns 0, as the control is already in
  // its table.
  if (WindowProc(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == LRESULT(-1)) {
    UnsubclassWindow();
    site_->Release();
    site_ = nullptr;
    return E_FAIL;
  }
  // A window is enabled by default, so only a disabled state, for instance from an earlier Load,
  // has to be passed on.
  if (!enabled_) {
    ::EnableWindow(window, FALSE);
    OnEnabledChanged();
  }
  return S_OK;
}

HRESULT COleControl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

// S_OK means there are unsaved changes; S_FALSE is also a success code, so callers must compare
// with S_OK rather than use SUCCEEDED.
HRESULT COleControl::IsDirty() { return modified_ ? S_OK : S_FALSE; }

// The stream is read completely before a property changes, so a bad stream leaves the control as
// it was. Properties missing from the stream take their defaults.
HRESULT COleControl::Load(IStream* stream) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (stream == nullptr) return E_POINTER;
  DWORD version = 0;
  std::map<std::string, std::pair<BYTE, std::vector<BYTE>>> values;
  HRESULT hr = ReadExchange(stream, &version, &values);
  if (FAILED(hr)) return hr;
  CPropExchange px = PropExchangeAccess::Loading(version, std::move(values));
  BOOL was_enabled = enabled_;
  DoPropExchange(&px);
  initialised_ = true;
  modified_ = false;
  if (m_hWnd != nullptr) {
    // A loaded Enabled reaches the window as a set one does.
    if (enabled_ != was_enabled) {
      ::EnableWindow(m_hWnd, enabled_);
      OnEnabledChanged();
    }
    InvalidateControl();
  }
  return S_OK;
}

HRESULT COleControl::Save(IStream* stream, BOOL clear_dirty) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (stream == nullptr) return E_POINTER;
  // Version 0 is written unless DoPropExchange calls ExchangeVersion.
  CPropExchange px = PropExchangeAccess::Saving(0);
  DoPropExchange(&px);
  std::vector<BYTE> bytes = PropExchangeAccess::Serialise(px);
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes.data(), ULONG(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  // A short write counts as a failure even if the stream reported success, and the control stays
  // marked as modified.
  if (written != bytes.size()) return STG_E_MEDIUMFULL;
  if (clear_dirty) modified_ = false;
  return S_OK;
}

// Finds the size by a trial save, so it is exact for the current values. With just the base
// class's Enabled it is 12 + 2 + 7 + 1 + 4 + 1 = 27 bytes.
HRESULT COleControl::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  CPropExchange px = PropExchangeAccess::Saving(0);
  DoPropExchange(&px);
  size->QuadPart = PropExchangeAccess::Serialise(px).size();
  return S_OK;
}

// Puts the defaults back. This also works on a control that already has its window, which is then
// told if Enabled changed.
HRESULT COleControl::InitNew() {
  AFX_MANAGE_STATE(m_pModuleState);
  BOOL was_enabled = enabled_;
  OnResetState();
  if (m_hWnd != nullptr && enabled_ != was_enabled) {
    ::EnableWindow(m_hWnd, enabled_);
    OnEnabledChanged();
  }
  return S_OK;
}

HRESULT COleControl::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points != nullptr) *points = nullptr;
  return E_NOTIMPL;
}

HRESULT COleControl::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (riid == IID_NULL || riid != events_iid_) return CONNECT_E_NOCONNECTION;
  // Made on the first request and then shared. events_ keeps one reference and the caller receives
  // another.
  if (events_ == nullptr) events_ = new zhk::ui::ole::EventSource(this, events_iid_);
  events_->AddRef();
  *point = events_;
  return S_OK;
}

// The array belongs to the caller, who frees it with CoTaskMemFree as ShowPropertyFrame does.
// cElems is set last, so a failed allocation reports no pages.
HRESULT COleControl::GetPages(CAUUID* pages) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (pages == nullptr) return E_POINTER;
  std::vector<CLSID> ids = GetPropPageIds();
  pages->cElems = 0;
  pages->pElems = nullptr;
  if (ids.empty()) return S_OK;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(ids.size() * sizeof(GUID)));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  std::copy(ids.begin(), ids.end(), pages->pElems);
  pages->cElems = ULONG(ids.size());
  return S_OK;
}

BOOL COleControl::GetEnabled() { return enabled_; }

// Works before the window exists too, as SetSite applies enabled_ later. Unlike Load and InitNew
// it marks the control modified and calls OnEnabledChanged even if the value is the same.
void COleControl::SetEnabled(BOOL enabled) {
  enabled_ = enabled != FALSE ? TRUE : FALSE;
  if (m_hWnd != nullptr) ::EnableWindow(m_hWnd, enabled_);
  SetModifiedFlag();
  OnEnabledChanged();
}

// A null `rect` invalidates the whole client area. Without a window there is nothing to redraw.
void COleControl::InvalidateControl(const RECT* rect) {
  if (m_hWnd != nullptr) ::InvalidateRect(m_hWnd, rect, TRUE);
}

// `value` is initialised even when there is no site, so callers may pass it to VariantClear after
// a failure.
BOOL COleControl::GetAmbientProperty(DISPID id, VARIANT* value) {
  VariantInit(value);
  return site_ != nullptr && SUCCEEDED(site_->GetAmbientProperty(id, value)) ? TRUE : FALSE;
}

// Returns a font that the caller must release: the dialog's font if the site supplies one,
// otherwise a fixed default.
LPFONTDISP COleControl::AmbientFont() {
  VARIANT v;
  if (GetAmbientProperty(DISPID_AMBIENT_FONT, &v) && v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
    IFontDisp* font = nullptr;
    v.pdispVal->QueryInterface(IID_IFontDisp, reinterpret_cast<void**>(&font));
    // Releases the site's reference; `font` holds its own from QueryInterface.
    VariantClear(&v);
    if (font != nullptr) return font;
  }
  VariantClear(&v);
  FONTDESC desc{sizeof(FONTDESC), const_cast<LPOLESTR>(u"MS Sans Serif"), {}, 400, 0, FALSE, FALSE, FALSE};
  // Sizes count ten-thousandths of a point, so this is 8 points.
  desc.cySize.int64 = 80000;
  IFontDisp* font = nullptr;
  OleCreateFontIndirect(&desc, IID_IFontDisp, reinterpret_cast<void**>(&font));
  return font;
}

// Without a site, or with an answer of another type, the control behaves as if the program is
// running.
BOOL COleControl::AmbientUserMode() {
  VARIANT v;
  if (!GetAmbientProperty(DISPID_AMBIENT_USERMODE, &v)) return TRUE;
  BOOL user = v.vt == VT_BOOL ? (v.boolVal != 0 ? TRUE : FALSE) : TRUE;
  VariantClear(&v);
  return user;
}

// The event source exists only after a host has asked for the connection point; until then nobody
// can be listening and the event is dropped.
void COleControl::FireEvent(DISPID id, std::vector<VARIANT> args) {
  if (events_ != nullptr) events_->Fire(id, std::move(args));
}

// A null pointer becomes IID_NULL, which QueryInterface and FindConnectionPoint refuse, so the
// control then offers no such interface.
void COleControl::InitializeIIDs(const IID* dispatch, const IID* events) {
  dispatch_iid_ = dispatch != nullptr ? *dispatch : IID_NULL;
  events_iid_ = events != nullptr ? *events : IID_NULL;
}

// Saving records the version; loading keeps the stream's own and accepts whatever number it holds.
BOOL COleControl::ExchangeVersion(CPropExchange* px, DWORD version, BOOL) {
  if (!px->IsLoading()) PropExchangeAccess::SetVersion(px, version);
  return TRUE;
}

// One routine serves saving, loading and resetting. An override should call this one too, or
// Enabled is neither saved nor reset.
void COleControl::DoPropExchange(CPropExchange* px) { PX_Bool(px, "Enabled", enabled_, TRUE); }

// Loads from an empty set of values: no PX_ call finds its property, so each one assigns its
// default. The defaults thus live in DoPropExchange alone.
void COleControl::OnResetState() {
  CPropExchange px = PropExchangeAccess::Loading(0, {});
  DoPropExchange(&px);
  initialised_ = true;
  modified_ = false;
}

void COleControl::OnEnabledChanged() {}
void COleControl::OnAmbientPropertyChange(DISPID) {}
void COleControl::OnDraw(CDC*, const RECT&, const RECT&) {}

// The closing entry has a null `call`, which is what the loops in Invoke and GetIDsOfNames stop
// at.
const AFX_DISPMAP_ENTRY* COleControl::GetDispatchMap() const {
  static const AFX_DISPMAP_ENTRY entries[] = {DISP_STOCKPROP_ENABLED(){nullptr, 0, VT_EMPTY, nullptr}};
  return entries;
}

// With no pages GetPages still succeeds, and ShowPropertyFrame returns S_OK without opening a
// frame.
std::vector<CLSID> COleControl::GetPropPageIds() const { return {}; }

// OnDraw receives the whole client area for its layout and the part that needs repainting, so it
// can skip the rest. CPaintDC ends the paint cycle when it goes out of scope, after drawing.
void COleControl::OnPaint() {
  CPaintDC dc(this);
  RECT bounds{};
  GetClientRect(&bounds);
  OnDraw(&dc, bounds, dc.m_ps.rcPaint);
}
