// ActiveX controls: persistence, calls by DISPID and events. Their registration keys are those of the
// COM stand-in's class registration with `control` set (com/server.h); the container that hosts them in
// dialogs is ui/activex/container.h.
//
// Events. A control fires an event through its EventSource (the connection point of its outgoing
// dispatch interface); the event is queued on the GUI thread's message queue and reaches the sinks
// advised at that moment when the thread dispatches messages, never inside the call that fired it.
// A host's SinkMap answers the events it has handlers for, by DISPID.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/ole/oleauto.h"
#include "ui/win/winuser.h"

inline constexpr IID IID_IPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};

// Slots 4-8.
struct IPersistStreamInit : IPersist {
  static constexpr const IID& kIid = IID_IPersistStreamInit;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clear_dirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
  virtual HRESULT InitNew() = 0;

 protected:
  ~IPersistStreamInit() = default;
};

// In-place activation: a control with a window of its own. The container asks for its window with
// IOleObject::DoVerb(OLEIVERB_INPLACEACTIVATE, ..., parent, position), moves it with
// IOleInPlaceObject::SetObjectRects and ends it with IOleObject::Close.
inline constexpr IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceObject = {0x00000113, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IOleClientSite;
struct IMoniker;
struct IDataObject;
struct IEnumOLEVERB;
struct IAdviseSink;
struct IEnumSTATDATA;
struct LOGPALETTE;
using LPCRECT = const RECT*;
struct SIZEL {
  LONG cx;
  LONG cy;
};

constexpr LONG OLEIVERB_PRIMARY = 0;
constexpr LONG OLEIVERB_SHOW = -1;
constexpr LONG OLEIVERB_UIACTIVATE = -4;
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
constexpr DWORD OLECLOSE_NOSAVE = 1;
constexpr HRESULT OLEOBJ_E_NOVERBS = HRESULT(0x80040180);

// Slots 3-23.
struct IOleObject : IUnknown {
  static constexpr const IID& kIid = IID_IOleObject;
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
  virtual HRESULT SetHostNames(LPCOLESTR container_app, LPCOLESTR container_object) = 0;
  virtual HRESULT Close(DWORD save_option) = 0;
  virtual HRESULT SetMoniker(DWORD which, IMoniker* moniker) = 0;
  virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
  virtual HRESULT InitFromData(IDataObject* data, BOOL creation, DWORD reserved) = 0;
  virtual HRESULT GetClipboardData(DWORD reserved, IDataObject** data) = 0;
  virtual HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* active_site, LONG index, HWND parent,
                         LPCRECT position) = 0;
  virtual HRESULT EnumVerbs(IEnumOLEVERB** verbs) = 0;
  virtual HRESULT Update() = 0;
  virtual HRESULT IsUpToDate() = 0;
  virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
  virtual HRESULT GetUserType(DWORD form, LPOLESTR* user_type) = 0;
  virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
  virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
  virtual HRESULT Advise(IAdviseSink* sink, DWORD* connection) = 0;
  virtual HRESULT Unadvise(DWORD connection) = 0;
  virtual HRESULT EnumAdvise(IEnumSTATDATA** advise) = 0;
  virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
  virtual HRESULT SetColorScheme(LOGPALETTE* palette) = 0;

 protected:
  ~IOleObject() = default;
};

// Slots 3-4.
struct IOleWindow : IUnknown {
  static constexpr const IID& kIid = IID_IOleWindow;
  virtual HRESULT GetWindow(HWND* hwnd) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;

 protected:
  ~IOleWindow() = default;
};

// Slots 5-8.
struct IOleInPlaceObject : IOleWindow {
  static constexpr const IID& kIid = IID_IOleInPlaceObject;
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  virtual HRESULT SetObjectRects(LPCRECT position, LPCRECT clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;

 protected:
  ~IOleInPlaceObject() = default;
};

// OLEMISC flags of a control's MiscStatus.
constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

// ---- hosting ----

// Our own pair of interfaces between the container and a control it hosts.
inline constexpr IID IID_IControlSite = {0x5B1E6A40, 0x3C2D, 0x4F1A, {0x9E, 0x61, 0x2A, 0x7C, 0x44, 0x0D, 0x13, 0x01}};
inline constexpr IID IID_IControlObject = {0x5B1E6A41, 0x3C2D, 0x4F1A, {0x9E, 0x61, 0x2A, 0x7C, 0x44, 0x0D, 0x13, 0x01}};

// The container's side: the site window (the control's place in the dialog) and the ambient
// properties (DISPID_AMBIENT_*).
struct IControlSite : IUnknown {
  static constexpr const IID& kIid = IID_IControlSite;
  virtual HRESULT GetWindow(HWND* window) = 0;
  // The property's value (a font as VT_DISPATCH with a reference); DISP_E_MEMBERNOTFOUND for one the
  // container does not have.
  virtual HRESULT GetAmbientProperty(DISPID id, VARIANT* value) = 0;

 protected:
  ~IControlSite() = default;
};

// The control's side: the container hands it its site once the site window exists, and nullptr when the
// window goes (its last message).
struct IControlObject : IUnknown {
  static constexpr const IID& kIid = IID_IControlObject;
  virtual HRESULT SetSite(IControlSite* site) = 0;

 protected:
  ~IControlObject() = default;
};

constexpr DISPID DISPID_AMBIENT_BACKCOLOR = -701;
constexpr DISPID DISPID_AMBIENT_FONT = -703;
constexpr DISPID DISPID_AMBIENT_FORECOLOR = -704;
constexpr DISPID DISPID_AMBIENT_USERMODE = -709;
constexpr DISPID DISPID_ENABLED = -514;

// ---- property pages ----

// A counted array of GUIDs in CoTaskMemAlloc memory (the receiver frees pElems).
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};

inline constexpr IID IID_ISpecifyPropertyPages = {0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPropertyPageSite = {0xB196B28C, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPropertyPage = {0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

struct ISpecifyPropertyPages : IUnknown {
  static constexpr const IID& kIid = IID_ISpecifyPropertyPages;
  virtual HRESULT GetPages(CAUUID* pages) = 0;

 protected:
  ~ISpecifyPropertyPages() = default;
};

// A page's title, size (pixels) and help; the strings in CoTaskMemAlloc memory (the receiver frees them).
struct PROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;
  SIZE size;
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
};

constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;
constexpr DWORD PROPPAGESTATUS_VALIDATE = 0x2;

// The frame's side of a page.
struct IPropertyPageSite : IUnknown {
  static constexpr const IID& kIid = IID_IPropertyPageSite;
  virtual HRESULT OnStatusChange(DWORD flags) = 0;
  virtual HRESULT GetLocaleID(LCID* lcid) = 0;
  virtual HRESULT GetPageContainer(IUnknown** container) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;

 protected:
  ~IPropertyPageSite() = default;
};

struct IPropertyPage : IUnknown {
  static constexpr const IID& kIid = IID_IPropertyPage;
  virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
  // Makes the page's window as a child of `parent` at `rect`.
  virtual HRESULT Activate(HWND parent, const RECT* rect, BOOL modal) = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
  virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
  virtual HRESULT Show(UINT command) = 0;
  virtual HRESULT Move(const RECT* rect) = 0;
  // S_OK when changed, S_FALSE when not.
  virtual HRESULT IsPageDirty() = 0;
  virtual HRESULT Apply() = 0;
  virtual HRESULT Help(LPCOLESTR help_dir) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;

 protected:
  ~IPropertyPage() = default;
};

// The property frame: a modal property sheet captioned "<caption> Properties" (the caption alone
// when the objects' name is empty) with the pages of `pages` (created by class id), each page given
// all `objects`; OK and Apply apply the changed pages. S_OK when it ran (whether the user chose OK or
// Cancel); the failure of a page that cannot be created, E_INVALIDARG without pages or objects.
// Built with the container (ui/activex).
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG object_count, IUnknown** objects,
                               ULONG page_count, const CLSID* pages, LCID lcid, DWORD reserved, void* reserved2);

namespace zhk::ui::ole {

// Calls `id` of `object` with the arguments in their written order (the call reverses them as
// DISPPARAMS wants); a property put names its value with DISPID_PROPERTYPUT.
HRESULT Invoke(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr);

// The connection point of a control's outgoing dispatch interface.
class EventSource final : public IConnectionPoint {
 public:
  // `container` is the control (not referenced: the control owns its source).
  EventSource(IConnectionPointContainer* container, const IID& events);
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  // The sink must answer IDispatch; CONNECT_E_CANNOTCONNECT otherwise.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  // Queues the event with copies of `args` (in their written order); GUI thread.
  void Fire(DISPID id, std::vector<VARIANT> args = {});
  // Before the control goes: queued events of this source are dropped.
  void Close();

 private:
  friend struct EventDelivery;
  ~EventSource() = default;
  std::atomic<ULONG> refs_{1};
  IConnectionPointContainer* container_;
  IID events_;
  std::map<DWORD, IDispatch*> sinks_;
  DWORD next_cookie_ = 0;
  bool closed_ = false;
};

// A host's event handlers by DISPID; events without a handler are answered S_OK.
class SinkMap final : public IDispatch {
 public:
  SinkMap() = default;
  void On(DISPID id, std::function<void(DISPPARAMS*)> handler) { handlers_[id] = std::move(handler); }

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override;

 private:
  ~SinkMap() = default;
  std::atomic<ULONG> refs_{1};
  std::map<DISPID, std::function<void(DISPPARAMS*)>> handlers_;
};

}  // namespace zhk::ui::ole
