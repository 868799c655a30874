// ActiveX controls and their property pages in the framework's shape.
//
// A COleControl is a window object (CWnd, with its message map) and a COM object in one: IDispatch
// through the class's dispatch map, IPersistStreamInit through DoPropExchange, events through the
// connection point of its events interface, its property pages through ISpecifyPropertyPages, and
// IControlObject, through which the container hands it its site. The site window becomes the control's
// window: the control subclasses it, so the window keeps the template's id and position and the control's
// parent is the host dialog; the control then gets WM_CREATE (OnCreate makes its child windows) and
// paints through OnDraw. At design time (the site's ambient UserMode is FALSE) the same happens; a
// control may draw differently then.
//
// A module's class table creates controls and pages with CreateControl<T, clsid> and
// CreatePropertyPage<T, clsid> (com/server.h). Controls and pages run on the GUI thread.
//
// Persistence. DoPropExchange names each property with its default; saving writes the version and the
// named values, loading reads them back, a property the stream lacks taking its default. A stream that
// is not a control's property set fails the load (E_FAIL) and leaves the control as it was.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "com/server.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxgdi.h"
#include "ui/mfc/afxwin.h"
#include "ui/ole/olectl.h"
#include "ui/ole/olefont.h"

class COleControl;
class CPropExchange;

using LPFONTDISP = IFontDisp*;
using LPDISPATCH = IDispatch*;

// ---- the font of a font property ----

// Holds one font object (IFontDisp) and the GDI font made from its properties.
class CFontHolder {
 public:
  CFontHolder() = default;
  ~CFontHolder();
  CFontHolder(const CFontHolder&) = delete;
  CFontHolder& operator=(const CFontHolder&) = delete;

  // A new font object with the properties of `font` when given, else of `desc`.
  void InitializeFont(const FONTDESC* desc, IDispatch* font = nullptr);
  void ReleaseFont();
  // A new reference to the font object (nullptr without one).
  IFontDisp* GetFontDispatch() const;
  // The GDI font of the current properties; the holder keeps it until the properties change or the
  // holder goes (nullptr without a font object).
  HFONT GetFontHandle();
  // The font's properties (name, size in points, weight, italic...) as a description; FALSE without one.
  BOOL GetDescription(LOGFONTW* font, CY* size) const;

  IFontDisp* m_pFont = nullptr;

 private:
  HFONT handle_ = nullptr;
  LOGFONTW made_{};
};

// ---- property exchange ----

class CPropExchange {
 public:
  BOOL IsLoading() const { return loading_; }
  DWORD GetVersion() const { return version_; }

 private:
  friend class COleControl;
  friend struct PropExchangeAccess;
  struct Value {
    BYTE type = 0;
    std::vector<BYTE> bytes;
  };
  bool loading_ = false;
  DWORD version_ = 0;
  std::map<std::string, Value> loaded_;             // loading: the stream's values by name
  std::vector<std::pair<std::string, Value>> saved_;  // saving: in exchange order
};

// Each exchanges one property: saving stores `value`; loading sets it from the stream, or to the default
// when the stream lacks it (or holds another type). TRUE.
BOOL PX_Bool(CPropExchange* px, const char* name, BOOL& value, BOOL default_value);
BOOL PX_Short(CPropExchange* px, const char* name, short& value, short default_value);
BOOL PX_Long(CPropExchange* px, const char* name, LONG& value, LONG default_value);
BOOL PX_String(CPropExchange* px, const char* name, CStringA& value, const char* default_value);
BOOL PX_String(CPropExchange* px, const char* name, CStringW& value, const char16_t* default_value);
// The font's properties; loading makes a new font object in the holder.
BOOL PX_Font(CPropExchange* px, const char* name, CFontHolder& font, const FONTDESC* default_value);

// ---- dispatch maps ----

struct AFX_DISPMAP_ENTRY {
  const char* name;
  DISPID id;
  VARTYPE vt;  // a property's type, a method's result type (VT_EMPTY: none)
  HRESULT (*call)(COleControl* self, WORD flags, DISPPARAMS* params, VARIANT* result, VARTYPE vt);
};

namespace zhk::ui::ole::dispatch {

// One argument of a call, converted to the parameter's type (by-reference arguments for pointers).
template <typename T>
struct Arg;
// A value converted to the member's type; a pointer taken from a by-reference argument of that type.
template <typename T, VARTYPE kVt, T VARIANT::*kMember>
struct ValueArg {
  static HRESULT From(const VARIANT& v, T* out) {
    VARIANT c;
    VariantInit(&c);
    HRESULT hr = VariantChangeType(&c, &v, 0, kVt);
    if (SUCCEEDED(hr)) *out = c.*kMember;
    return hr;
  }
};
template <typename T, VARTYPE kVt, T* VARIANT::*kMember>
struct RefArg {
  static HRESULT From(const VARIANT& v, T** out) {
    if (v.vt != (VT_BYREF | kVt) || v.*kMember == nullptr) return DISP_E_TYPEMISMATCH;
    *out = v.*kMember;
    return S_OK;
  }
};
template <>
struct Arg<DATE> : ValueArg<DATE, VT_DATE, &VARIANT::date> {};
template <>
struct Arg<short> : ValueArg<short, VT_I2, &VARIANT::iVal> {};
template <>
struct Arg<LONG> {  // also BOOL
  static HRESULT From(const VARIANT& v, LONG* out) {
    if (v.vt != VT_BOOL) return ValueArg<LONG, VT_I4, &VARIANT::lVal>::From(v, out);
    *out = v.boolVal != 0 ? TRUE : FALSE;
    return S_OK;
  }
};
template <>
struct Arg<DATE*> : RefArg<DATE, VT_DATE, &VARIANT::pdate> {};
template <>
struct Arg<LONG*> : RefArg<LONG, VT_I4, &VARIANT::plVal> {};
template <>
struct Arg<IDispatch*> {
  static HRESULT From(const VARIANT& v, IDispatch** out) {
    if (v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    *out = v.pdispVal;
    return S_OK;
  }
};
template <>
struct Arg<IFontDisp*> {
  static HRESULT From(const VARIANT& v, IFontDisp** out) {
    if (v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    *out = static_cast<IFontDisp*>(v.pdispVal);  // font properties go through IDispatch alone
    return S_OK;
  }
};

// A result of type T as a variant of type `vt` (interfaces are handed over with their reference).
HRESULT ResultOf(LONG value, VARTYPE vt, VARIANT* result);
HRESULT ResultOf(short value, VARTYPE vt, VARIANT* result);
HRESULT ResultOf(double value, VARTYPE vt, VARIANT* result);
HRESULT ResultOf(IDispatch* value, VARTYPE vt, VARIANT* result);

template <typename Tuple, std::size_t... I>
HRESULT ReadArgs(DISPPARAMS* params, Tuple& args, std::index_sequence<I...>) {
  constexpr UINT count = sizeof...(I);
  if (params == nullptr || params->cArgs != count) return DISP_E_BADPARAMCOUNT;
  HRESULT hr = S_OK;
  // rgvarg holds the arguments last first.
  ((hr = SUCCEEDED(hr) ? Arg<std::tuple_element_t<I, Tuple>>::From(params->rgvarg[count - 1 - I], &std::get<I>(args)) : hr),
   ...);
  return hr;
}

template <auto F>
struct Method;
template <typename C, typename R, typename... A, R (C::*F)(A...)>
struct Method<F> {
  static HRESULT Call(COleControl* self, WORD flags, DISPPARAMS* params, VARIANT* result, VARTYPE vt) {
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    std::tuple<std::decay_t<A>...> args;
    HRESULT hr = ReadArgs(params, args, std::index_sequence_for<A...>{});
    if (FAILED(hr)) return hr;
    auto* object = static_cast<C*>(self);
    if constexpr (std::is_void_v<R>) {
      std::apply([object](auto&&... a) { (object->*F)(a...); }, args);
      return S_OK;
    } else {
      R value = std::apply([object](auto&&... a) { return (object->*F)(a...); }, args);
      return result != nullptr ? ResultOf(value, vt, result) : S_OK;
    }
  }
};

template <auto Get, auto Set>
struct Property;
template <typename C, typename R, typename V, R (C::*Get)(), void (C::*Set)(V)>
struct Property<Get, Set> {
  static HRESULT Call(COleControl* self, WORD flags, DISPPARAMS* params, VARIANT* result, VARTYPE vt) {
    auto* object = static_cast<C*>(self);
    if ((flags & DISPATCH_PROPERTYPUT) != 0) {
      if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      std::decay_t<V> value{};
      HRESULT hr = Arg<std::decay_t<V>>::From(params->rgvarg[0], &value);
      if (FAILED(hr)) return hr;
      (object->*Set)(value);
      return S_OK;
    }
    if ((flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params != nullptr && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    return result != nullptr ? ResultOf((object->*Get)(), vt, result) : S_OK;
  }
};

}  // namespace zhk::ui::ole::dispatch

#define DECLARE_DISPATCH_MAP() \
 protected:                    \
  const AFX_DISPMAP_ENTRY* GetDispatchMap() const override;

#define BEGIN_DISPATCH_MAP(theClass, baseClass)                  \
  const AFX_DISPMAP_ENTRY* theClass::GetDispatchMap() const {   \
    static const AFX_DISPMAP_ENTRY entries[] = {
#define END_DISPATCH_MAP()            \
  {nullptr, 0, VT_EMPTY, nullptr}};   \
  return entries;                     \
  }
// The parameter list (vtsParams) is read from the member function's own parameters.
#define DISP_FUNCTION_ID(theClass, name, id, memberFxn, vtRetVal, vtsParams) \
  {name, DISPID(id), VARTYPE(vtRetVal), &zhk::ui::ole::dispatch::Method<&theClass::memberFxn>::Call},
#define DISP_PROPERTY_EX_ID(theClass, name, id, memberGet, memberSet, vtPropType) \
  {name, DISPID(id), VARTYPE(vtPropType),                                          \
   &zhk::ui::ole::dispatch::Property<&theClass::memberGet, &theClass::memberSet>::Call},
#define DISP_STOCKPROP_ENABLED() \
  {"Enabled", DISPID_ENABLED, VT_BOOL, &zhk::ui::ole::dispatch::Property<&COleControl::GetEnabled, &COleControl::SetEnabled>::Call},

// The control's property pages, in the order the property frame shows them.
#define DECLARE_PROPPAGEIDS(theClass) \
 protected:                           \
  std::vector<CLSID> GetPropPageIds() const override;
#define BEGIN_PROPPAGEIDS(theClass, count) \
  std::vector<CLSID> theClass::GetPropPageIds() const { return {
#define PROPPAGEID(clsid) clsid,
#define END_PROPPAGEIDS(theClass) \
  };                              \
  }

// ---- controls ----

class COleControl : public CWnd,
                    public IDispatch,
                    public IControlObject,
                    public IPersistStreamInit,
                    public IConnectionPointContainer,
                    public ISpecifyPropertyPages {
 public:
  COleControl();
  ~COleControl() override;

  // IUnknown, for every interface of the control.
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch: the dispatch map (names for GetIDsOfNames); no type information.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override;
  // IControlObject.
  HRESULT SetSite(IControlSite* site) override;
  // IPersistStreamInit.
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
  HRESULT InitNew() override;
  // IConnectionPointContainer: the events interface's point.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;
  // ISpecifyPropertyPages.
  HRESULT GetPages(CAUUID* pages) override;

  // The control's class id (set by CreateControl).
  CLSID m_clsid{};

  // Stock property Enabled: enables or disables the control's window, then OnEnabledChanged.
  BOOL GetEnabled();
  void SetEnabled(BOOL enabled);

  void SetModifiedFlag(BOOL modified = TRUE) { modified_ = modified != FALSE; }
  BOOL IsModified() const { return modified_ ? TRUE : FALSE; }
  // Repaints the control's window (all of it for nullptr).
  void InvalidateControl(const RECT* rect = nullptr);

  // Ambient properties of the site; without a site (or the property), the defaults: the dialog font
  // "MS Sans Serif" 8 points, user mode TRUE.
  BOOL GetAmbientProperty(DISPID id, VARIANT* value);
  // A new reference to the site's font object.
  LPFONTDISP AmbientFont();
  BOOL AmbientUserMode();

  // Queues an event on the events interface (delivered while the thread dispatches messages).
  void FireEvent(DISPID id, std::vector<VARIANT> args = {});

 protected:
  // The dispatch interface and the events interface of the control (its constructor calls this).
  void InitializeIIDs(const IID* dispatch, const IID* events);
  // Stores the version (saving) or reads it (loading): TRUE.
  BOOL ExchangeVersion(CPropExchange* px, DWORD version, BOOL convert = TRUE);
  // The control's persistent properties; the base exchanges the stock ones.
  virtual void DoPropExchange(CPropExchange* px);
  // Every property to its default (a loading exchange with nothing stored).
  virtual void OnResetState();
  virtual void OnEnabledChanged();
  virtual void OnAmbientPropertyChange(DISPID id);
  // Paints the control: `bounds` its client area, `invalid` the part to paint.
  virtual void OnDraw(CDC* dc, const RECT& bounds, const RECT& invalid);

  virtual const AFX_DISPMAP_ENTRY* GetDispatchMap() const;
  virtual std::vector<CLSID> GetPropPageIds() const;

  afx_msg void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  std::atomic<ULONG> refs_{1};
  IID dispatch_iid_{};
  IID events_iid_{};
  zhk::ui::ole::EventSource* events_ = nullptr;
  IControlSite* site_ = nullptr;
  bool modified_ = false;
  bool initialised_ = false;
  BOOL enabled_ = TRUE;
};

// ---- property pages ----

// A property page of controls: a dialog page (child template) behind IPropertyPage. The objects the
// frame shows are in GetObjectArray; the page's caption is the string `caption_id` of the resource
// module.
class COlePropertyPage : public CDialog, public IPropertyPage {
 public:
  COlePropertyPage(UINT template_id, UINT caption_id);
  ~COlePropertyPage() override;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetPageSite(IPropertyPageSite* site) override;
  HRESULT Activate(HWND parent, const RECT* rect, BOOL modal) override;
  HRESULT Deactivate() override;
  HRESULT GetPageInfo(PROPPAGEINFO* info) override;
  HRESULT SetObjects(ULONG count, IUnknown** objects) override;
  HRESULT Show(UINT command) override;
  HRESULT Move(const RECT* rect) override;
  HRESULT IsPageDirty() override;
  HRESULT Apply() override;
  HRESULT Help(LPCOLESTR help_dir) override;
  HRESULT TranslateAccelerator(MSG* message) override;

  // The objects' dispatch interfaces (no references added).
  IDispatch** GetObjectArray(ULONG* count);
  void SetModifiedFlag(BOOL modified = TRUE);
  BOOL IsModified() const { return modified_ ? TRUE : FALSE; }

 protected:
  // Called by Apply with the page's values saved (UpdateData(TRUE)); the base does nothing.
  virtual void OnObjectsChanged();

 private:
  std::atomic<ULONG> refs_{1};
  UINT caption_id_;
  IPropertyPageSite* page_site_ = nullptr;
  std::vector<IDispatch*> objects_;
  bool modified_ = false;
};

namespace zhk::ui::ole {

// Creation functions of a module's class table.
template <typename T, const CLSID& kClsid>
HRESULT CreateControl(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* control = new T;
  control->m_clsid = kClsid;
  HRESULT hr = control->QueryInterface(riid, object);
  control->Release();
  return hr;
}
template <typename T>
HRESULT CreatePropertyPage(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* page = new T;
  HRESULT hr = page->QueryInterface(riid, object);
  page->Release();
  return hr;
}

}  // namespace zhk::ui::ole
