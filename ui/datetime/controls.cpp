// The date and time controls: dispatch members, persistence, in-place window and host notification.
#include "datetime/controls.h"

#include <cstring>

#include "base/strings.h"
#include "com/server.h"
#include "datetime/ids.h"
#include "ui/controls/controls.h"
#include "ui/win/app.h"

namespace zhk::datetime {

// ---- the control's window ----

// The window a control makes inside its host: it holds the panel, passes the focus to the panel's
// first field and paints the design-time picture while it has no panel.
class CDateTimeControl::ControlWindow final : public CWnd {
 public:
  explicit ControlWindow(CDateTimeControl* owner) : owner_(owner) {}

 protected:
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
    switch (message) {
      case WM_SETFOCUS:
        if (owner_->panel_ != nullptr) owner_->panel_->FirstFocus()->SetFocus();
        return 0;
      case WM_SIZE:
        if (owner_->panel_ != nullptr && owner_->panel_->m_hWnd != nullptr) {
          owner_->panel_->MoveWindow(0, 0, LOWORD(lparam), HIWORD(lparam));
        }
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_hWnd, &ps);
        if (owner_->panel_ == nullptr) {
          RECT c;
          GetClientRect(&c);
          owner_->DrawDesignTime(dc, c);
        }
        EndPaint(m_hWnd, &ps);
        return 0;
      }
      default:
        return CWnd::WindowProc(message, wparam, lparam);
    }
  }

 private:
  CDateTimeControl* owner_;
};

// ---- the common control ----

CDateTimeControl::CDateTimeControl(const CLSID& clsid, const IID& events)
    : value_(COleDateTime::GetCurrentTime().m_dt), clsid_(clsid), events_(new zhk::ui::ole::EventSource(this, events)) {
  zhk::com::LockModule();
}

CDateTimeControl::~CDateTimeControl() {
  DestroyControlWindow();
  if (hfont_ != nullptr) DeleteObject(hfont_);
  events_->Close();
  events_->Release();
  zhk::com::UnlockModule();
}

HRESULT CDateTimeControl::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  const IID& own = clsid_ == CLSID_ZHKDateEdit ? DIID__DZHKDateEdit : DIID__DZHKTimeEdit;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == own) {
    *object = static_cast<IDispatch*>(this);
  } else if (riid == IID_IPersist || riid == IID_IPersistStreamInit) {
    *object = static_cast<IPersistStreamInit*>(this);
  } else if (riid == IID_IOleObject) {
    *object = static_cast<IOleObject*>(this);
  } else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceObject) {
    *object = static_cast<IOleInPlaceObject*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else if (riid == IID_ISpecifyPropertyPages) {
    *object = static_cast<ISpecifyPropertyPages*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT CDateTimeControl::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  pages->pElems[0] = clsid_ == CLSID_ZHKDateEdit ? CLSID_ZHKDateEditPropPage : CLSID_ZHKTimeEditPropPage;
  pages->cElems = 1;
  return S_OK;
}

ULONG CDateTimeControl::AddRef() { return ++refs_; }

ULONG CDateTimeControl::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CDateTimeControl::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT CDateTimeControl::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}
HRESULT CDateTimeControl::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }

namespace {

HRESULT FontProperty(IDispatch* font, DISPID id, VARTYPE vt, VARIANT* out) {
  VARIANT raw;
  VariantInit(&raw);
  HRESULT hr = zhk::ui::ole::Invoke(font, id, DISPATCH_PROPERTYGET, {}, &raw);
  if (SUCCEEDED(hr)) hr = VariantChangeType(out, &raw, 0, vt);
  VariantClear(&raw);
  return hr;
}

// The description of a font object; E_* when it does not answer as one.
HRESULT DescribeFont(IDispatch* font, DigitFontDesc* desc) {
  if (font == nullptr) return E_POINTER;
  DigitFontDesc d;
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = FontProperty(font, DISPID_FONT_NAME, VT_BSTR, &v);
  if (FAILED(hr)) return hr;
  d.face.assign(v.bstrVal != nullptr ? v.bstrVal : u"", SysStringLen(v.bstrVal));
  VariantClear(&v);
  VARIANT size;
  VariantInit(&size);
  hr = zhk::ui::ole::Invoke(font, DISPID_FONT_SIZE, DISPATCH_PROPERTYGET, {}, &size);
  if (FAILED(hr)) return hr;
  if (size.vt != VT_CY) return DISP_E_TYPEMISMATCH;
  d.size = size.cyVal.int64;
  if (FAILED(hr = FontProperty(font, DISPID_FONT_WEIGHT, VT_I2, &v))) return hr;
  d.weight = v.iVal;
  if (FAILED(hr = FontProperty(font, DISPID_FONT_CHARSET, VT_I2, &v))) return hr;
  d.charset = v.iVal;
  if (FAILED(hr = FontProperty(font, DISPID_FONT_ITALIC, VT_BOOL, &v))) return hr;
  d.italic = v.boolVal != VARIANT_FALSE;
  if (FAILED(hr = FontProperty(font, DISPID_FONT_UNDER, VT_BOOL, &v))) return hr;
  d.underline = v.boolVal != VARIANT_FALSE;
  if (FAILED(hr = FontProperty(font, DISPID_FONT_STRIKE, VT_BOOL, &v))) return hr;
  d.strike = v.boolVal != VARIANT_FALSE;
  if (d.size <= 0 || d.size > 72LL * 10000 * 10 || d.face.empty() || d.face.size() >= LF_FACESIZE) return E_INVALIDARG;
  *desc = d;
  return S_OK;
}

HRESULT MakeFontObject(const DigitFontDesc& d, IDispatch** out) {
  std::u16string face = d.face;
  FONTDESC desc{sizeof(FONTDESC), face.data(), {}, d.weight, d.charset, d.italic, d.underline, d.strike};
  desc.cySize.int64 = d.size;
  return OleCreateFontIndirect(&desc, IID_IFontDisp, reinterpret_cast<void**>(out));
}

}  // namespace

HRESULT CDateTimeControl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO*, UINT*) {
  if (params == nullptr) return E_POINTER;
  const bool put = (flags & DISPATCH_PROPERTYPUT) != 0 || (flags & 0x8) != 0;  // PUT or PUTREF
  switch (id) {
    case DISPID_DIGITFONT:
      if (put) {
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        const VARIANT& arg = params->rgvarg[0];
        IDispatch* font = arg.vt == VT_DISPATCH ? arg.pdispVal
                          : arg.vt == (VT_BYREF | VT_DISPATCH) && arg.ppdispVal != nullptr ? *arg.ppdispVal
                                                                                            : nullptr;
        if (font == nullptr) return DISP_E_TYPEMISMATCH;
        DigitFontDesc desc;
        HRESULT hr = DescribeFont(font, &desc);
        if (FAILED(hr)) return hr;
        SetDigitFont(desc);
        return S_OK;
      }
      if (result == nullptr) return E_POINTER;
      VariantInit(result);
      result->vt = VT_DISPATCH;
      return MakeFontObject(font_, &result->pdispVal);
    case DISPID_GETVALUE: {
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT& out = params->rgvarg[0];
      if (out.vt != (VT_BYREF | VT_DATE) || out.pdate == nullptr) return DISP_E_TYPEMISMATCH;
      *out.pdate = GetValue();
      return S_OK;
    }
    case DISPID_SETVALUE: {
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT date;
      VariantInit(&date);
      HRESULT hr = VariantChangeType(&date, &params->rgvarg[0], 0, VT_DATE);
      if (FAILED(hr)) return hr;
      SetValue(date.date);
      return S_OK;
    }
    case DISPID_ENABLED:
      if (put) {
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT on;
        VariantInit(&on);
        HRESULT hr = VariantChangeType(&on, &params->rgvarg[0], 0, VT_BOOL);
        if (FAILED(hr)) return hr;
        SetEnabled(on.boolVal != VARIANT_FALSE);
        return S_OK;
      }
      if (result == nullptr) return E_POINTER;
      VariantInit(result);
      result->vt = VT_BOOL;
      result->boolVal = enabled_ ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

HWND CDateTimeControl::Window() const { return window_ ? window_->m_hWnd : nullptr; }

DATE CDateTimeControl::GetValue() {
  if (panel_ != nullptr && panel_->m_hWnd != nullptr) value_ = ReadPanel();
  return value_;
}

void CDateTimeControl::SetValue(DATE value) {
  value_ = value;
  if (panel_ != nullptr && panel_->m_hWnd != nullptr) ShowValue(value);
}

void CDateTimeControl::ApplyFont() {
  LOGFONTW lf{};
  // Points at the screen's 96 dots per inch, as a character height.
  lf.lfHeight = -LONG((font_.size * 96 + 72 * 5000) / (72 * 10000));
  lf.lfWeight = font_.weight;
  lf.lfItalic = font_.italic;
  lf.lfUnderline = font_.underline;
  lf.lfStrikeOut = font_.strike;
  lf.lfCharSet = BYTE(font_.charset);
  std::memcpy(lf.lfFaceName, font_.face.c_str(), (font_.face.size() + 1) * sizeof(WCHAR));
  HFONT font = CreateFontIndirectW(&lf);
  if (font == nullptr) return;
  if (panel_ != nullptr && panel_->m_hWnd != nullptr) panel_->SetDigitFont(font);
  if (hfont_ != nullptr) DeleteObject(hfont_);
  hfont_ = font;
}

void CDateTimeControl::SetDigitFont(const DigitFontDesc& font) {
  font_ = font;
  ApplyFont();
  if (window_ && window_->m_hWnd != nullptr) window_->Invalidate();
  dirty_ = true;
}

void CDateTimeControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (window_ && window_->m_hWnd != nullptr) window_->EnableWindow(enabled);
  if (panel_ != nullptr && panel_->m_hWnd != nullptr) {
    panel_->EnableWindow(enabled);
    panel_->EnableChildren(enabled);
  }
}

void CDateTimeControl::NotifyHost() {
  HWND hwnd = Window();
  if (hwnd == nullptr) return;
  HWND host = ::GetParent(hwnd);
  if (host != nullptr) {
    ::SendMessageW(host, WM_COMMAND, MAKEWPARAM(WORD(::GetDlgCtrlID(hwnd)), EN_CHANGE), reinterpret_cast<LPARAM>(hwnd));
  }
}

// ---- persistence: version 1.0, Enabled, DigitFont ----

namespace {

constexpr DWORD kPropertySetVersion = 0x00010000;

struct Writer {
  IStream* stream;
  HRESULT hr = S_OK;
  void Bytes(const void* p, ULONG n) {
    if (FAILED(hr)) return;
    ULONG written = 0;
    hr = stream->Write(p, n, &written);
    if (SUCCEEDED(hr) && written != n) hr = STG_E_WRITEFAULT;
  }
  template <typename T>
  void Put(T v) { Bytes(&v, sizeof v); }
};

struct Reader {
  IStream* stream;
  HRESULT hr = S_OK;
  void Bytes(void* p, ULONG n) {
    if (FAILED(hr)) return;
    ULONG read = 0;
    hr = stream->Read(p, n, &read);
    if (SUCCEEDED(hr) && read != n) hr = STG_E_READFAULT;
  }
  template <typename T>
  T Get() {
    T v{};
    Bytes(&v, sizeof v);
    return v;
  }
};

}  // namespace

HRESULT CDateTimeControl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = clsid_;
  return S_OK;
}

HRESULT CDateTimeControl::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT CDateTimeControl::Save(IStream* stream, BOOL clear_dirty) {
  if (stream == nullptr) return E_POINTER;
  Writer w{stream};
  w.Put<DWORD>(kPropertySetVersion);
  w.Put<DWORD>(enabled_ ? 1 : 0);
  w.Put<DWORD>(DWORD(font_.face.size()));
  w.Bytes(font_.face.data(), ULONG(font_.face.size() * sizeof(char16_t)));
  w.Put<LONGLONG>(font_.size);
  w.Put<short>(font_.weight);
  w.Put<short>(font_.charset);
  w.Put<BYTE>(font_.italic);
  w.Put<BYTE>(font_.underline);
  w.Put<BYTE>(font_.strike);
  if (SUCCEEDED(w.hr) && clear_dirty) dirty_ = false;
  return w.hr;
}

HRESULT CDateTimeControl::Load(IStream* stream) {
  if (stream == nullptr) return E_POINTER;
  Reader r{stream};
  DWORD version = r.Get<DWORD>();
  DWORD enabled = r.Get<DWORD>();
  DWORD count = r.Get<DWORD>();
  if (FAILED(r.hr)) return r.hr;
  // Only what this version writes is taken; anything else leaves the control as it was.
  if (HIWORD(version) != 1 || enabled > 1 || count == 0 || count >= LF_FACESIZE) return E_FAIL;
  DigitFontDesc d;
  d.face.resize(count);
  r.Bytes(d.face.data(), count * sizeof(char16_t));
  d.size = r.Get<LONGLONG>();
  d.weight = r.Get<short>();
  d.charset = r.Get<short>();
  BYTE italic = r.Get<BYTE>(), underline = r.Get<BYTE>(), strike = r.Get<BYTE>();
  if (FAILED(r.hr)) return r.hr;
  if (d.size <= 0 || d.size > 72LL * 10000 * 10 || italic > 1 || underline > 1 || strike > 1) return E_FAIL;
  d.italic = italic != 0;
  d.underline = underline != 0;
  d.strike = strike != 0;
  font_ = d;
  ApplyFont();
  SetEnabled(enabled != 0);
  dirty_ = false;
  return S_OK;
}

HRESULT CDateTimeControl::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  size->QuadPart = 12 + font_.face.size() * 2 + 8 + 4 + 3;
  return S_OK;
}

HRESULT CDateTimeControl::InitNew() {
  font_ = DigitFontDesc{};
  ApplyFont();
  SetEnabled(true);
  dirty_ = false;
  return S_OK;
}

// ---- in-place activation ----

HRESULT CDateTimeControl::SetClientSite(IOleClientSite* site) {
  site_ = site;  // not referenced: the host outlives its controls
  return S_OK;
}

HRESULT CDateTimeControl::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  *site = nullptr;
  return site_ != nullptr ? E_NOTIMPL : E_FAIL;
}

HRESULT CDateTimeControl::DoVerb(LONG verb, MSG*, IOleClientSite*, LONG, HWND parent, LPCRECT position) {
  if (verb != OLEIVERB_INPLACEACTIVATE && verb != OLEIVERB_SHOW && verb != OLEIVERB_UIACTIVATE &&
      verb != OLEIVERB_PRIMARY) {
    return OLEOBJ_E_NOVERBS;
  }
  if (Window() != nullptr) {
    if (position != nullptr) SetObjectRects(position, position);
    return S_OK;
  }
  if (parent == nullptr || !IsWindow(parent) || position == nullptr) return E_INVALIDARG;
  auto window = std::make_unique<ControlWindow>(this);
  CWnd* host = CWnd::FromHandle(parent);
  if (!window->Create(AfxRegisterWndClass(0), u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, *position, host,
                      UINT(::GetDlgCtrlID(parent)))) {
    return E_FAIL;
  }
  window_ = std::move(window);
  RECT client;
  window_->GetClientRect(&client);
  panel_ = MakePanel(window_.get(), client, value_);
  if (panel_ == nullptr) {
    DestroyControlWindow();
    return E_FAIL;
  }
  ApplyFont();
  SetEnabled(enabled_);
  panel_->on_change = [this] { NotifyHost(); };
  return S_OK;
}

void CDateTimeControl::DestroyControlWindow() {
  if (panel_ != nullptr) panel_->on_change = nullptr;
  if (window_ && window_->m_hWnd != nullptr && IsWindow(window_->m_hWnd)) ::DestroyWindow(window_->m_hWnd);
  panel_.reset();
  window_.reset();
}

HRESULT CDateTimeControl::Close(DWORD) {
  if (panel_ != nullptr && panel_->m_hWnd != nullptr) value_ = ReadPanel();
  DestroyControlWindow();
  return S_OK;
}

HRESULT CDateTimeControl::InPlaceDeactivate() { return Close(OLECLOSE_NOSAVE); }

HRESULT CDateTimeControl::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

HRESULT CDateTimeControl::GetMiscStatus(DWORD, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = kControlMiscStatus;
  return S_OK;
}

HRESULT CDateTimeControl::GetWindow(HWND* hwnd) {
  if (hwnd == nullptr) return E_POINTER;
  *hwnd = Window();
  return *hwnd != nullptr ? S_OK : E_FAIL;
}

HRESULT CDateTimeControl::SetObjectRects(LPCRECT position, LPCRECT) {
  if (position == nullptr) return E_POINTER;
  if (Window() == nullptr) return E_UNEXPECTED;
  window_->MoveWindow(position);
  return S_OK;
}

HRESULT CDateTimeControl::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points != nullptr) *points = nullptr;
  return E_NOTIMPL;
}

HRESULT CDateTimeControl::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  const IID& events = clsid_ == CLSID_ZHKDateEdit ? DIID__DZHKDateEditEvents : DIID__DZHKTimeEditEvents;
  if (riid != events) {
    *point = nullptr;
    return CONNECT_E_NOCONNECTION;
  }
  events_->AddRef();
  *point = events_;
  return S_OK;
}

void CDateTimeControl::DrawDesignTime(HDC dc, const RECT& bounds) const {
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
  FillRect(dc, &bounds, white);
  FrameRect(dc, &bounds, black);
  // The button strip: 13 pixels at the right, in two halves.
  const int mid = (bounds.top + bounds.bottom) / 2;
  RECT upper{bounds.right - 13, bounds.top, bounds.right, mid};
  RECT lower{bounds.right - 13, mid, bounds.right, bounds.bottom};
  for (RECT* half : {&upper, &lower}) {
    FillRect(dc, half, face);
    FrameRect(dc, half, black);
  }
  std::vector<std::pair<int, std::string>> separators;
  DesignSeparators(bounds.right - bounds.left, &separators);
  ::SetBkMode(dc, TRANSPARENT);
  HFONT previous = hfont_ != nullptr ? static_cast<HFONT>(SelectObject(dc, hfont_)) : nullptr;
  for (const auto& [x, text] : separators) {
    std::u16string wide = FromAnsi(text);
    TextOutW(dc, bounds.left + x, bounds.top + 2, wide.c_str(), int(wide.size()));
  }
  if (previous != nullptr) SelectObject(dc, previous);
  DeleteObject(white);
  DeleteObject(black);
  DeleteObject(face);
}

// ---- the two controls ----

namespace {

template <typename Control>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* c = new Control;
  HRESULT hr = c->QueryInterface(riid, object);
  c->Release();
  return hr;
}

}  // namespace

CZHKDateEditCtrl::CZHKDateEditCtrl() : CDateTimeControl(CLSID_ZHKDateEdit, DIID__DZHKDateEditEvents) {}

HRESULT CZHKDateEditCtrl::Create(IUnknown* outer, REFIID riid, void** object) {
  return CreateObject<CZHKDateEditCtrl>(outer, riid, object);
}

std::unique_ptr<CFieldPanel> CZHKDateEditCtrl::MakePanel(CWnd* parent, const RECT& rect, DATE value) {
  auto panel = std::make_unique<CDateFieldPanel>();
  panel->Stored() = COleDateTime(value);
  if (!panel->Create(parent, rect)) return nullptr;
  return panel;
}

DATE CZHKDateEditCtrl::ReadPanel() { return DatePanel()->ReadValue(); }

void CZHKDateEditCtrl::ShowValue(DATE value) {
  DatePanel()->Stored() = COleDateTime(value);
  DatePanel()->Display();
}

void CZHKDateEditCtrl::DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const {
  const int e = (width - 17) / 10;
  out->push_back({2 * e + 2, Regional().date_sep});
  out->push_back({5 * e + 2, Regional().date_sep});
}

// ---- the time control ----

CZHKTimeEditCtrl::CZHKTimeEditCtrl() : CDateTimeControl(CLSID_ZHKTimeEdit, DIID__DZHKTimeEditEvents) {}

HRESULT CZHKTimeEditCtrl::Create(IUnknown* outer, REFIID riid, void** object) {
  return CreateObject<CZHKTimeEditCtrl>(outer, riid, object);
}

std::unique_ptr<CFieldPanel> CZHKTimeEditCtrl::MakePanel(CWnd* parent, const RECT& rect, DATE value) {
  auto panel = std::make_unique<CTimeFieldPanel>();
  panel->Stored() = COleDateTime(value);
  if (!panel->Create(parent, rect)) return nullptr;
  return panel;
}

DATE CZHKTimeEditCtrl::ReadPanel() { return TimePanel()->ReadValue(); }

void CZHKTimeEditCtrl::ShowValue(DATE value) {
  TimePanel()->Stored() = COleDateTime(value);
  TimePanel()->Display();
}

void CZHKTimeEditCtrl::DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const {
  const int d = (width - 17) / 8;
  out->push_back({2 * d + 2, Regional().time_sep});
}

}  // namespace zhk::datetime
