// The fixture ActiveX control: a dispatch interface with a method with an out DATE, a text property and a
// method that fires an event; a connection point; persistence of the property in a stream.
#include <atomic>
#include <string>

#include "com/server.h"
#include "ui/ole/olectl.h"
#include "ui/tests/modules/test_control.h"

namespace {

// Implements a calendar control directly on COM interfaces: one object with a single reference
// count answers automation, connection points and stream persistence, and the exports publish its
// class. Create builds the object and hands out the requested interface. Invoke switches on the
// member id, reads or changes the caption, and raises the event through events_, to which clients
// connect by way of FindConnectionPoint. Load, Save and InitNew work on the same caption and dirty
// flag as Invoke. Every object locks the module from its constructor until its last Release.
class TestCalendar final : public IDispatch, public IConnectionPointContainer, public IPersistStreamInit {
 public:
  TestCalendar() : events_(new zhk::ui::ole::EventSource(this, DIID_TestCalendarEvents)) { zhk::com::LockModule(); }

  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Aggregation is refused because QueryInterface here does not delegate to an outer object.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* c = new TestCalendar;
    HRESULT hr = c->QueryInterface(riid, object);
    // Drops the creation reference that refs_ started with. After a successful QueryInterface the
    // count goes 1, 2, 1 and the caller owns the object; after a failed one it goes 1, 0 and the
    // object is deleted here.
    c->Release();
    return hr;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // COM identity requires the same IUnknown pointer on each query. Three bases each contain an
    // IUnknown, so the IDispatch one is chosen for both ids.
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else if (riid == IID_IPersist || riid == IID_IPersistStreamInit) {
      *object = static_cast<IPersistStreamInit*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because no member may be read after the delete below.
    ULONG left = --refs_;
    if (left == 0) {
      // A client may still hold the connection point after this object has gone, and it was given
      // a pointer to this object, so it is closed before its reference is dropped.
      events_->Close();
      events_->Release();
      delete this;
      zhk::com::UnlockModule();
    }
    return left;
  }

  // IDispatch.
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names are not resolved, so callers must use the numeric ids with Invoke.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (params == nullptr) return E_POINTER;
    switch (id) {
      case kDispGetStamp:
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        // The result is written straight through the pointer, so the type must match exactly and
        // no conversion is tried. The value counts days from 30 December 1899: 36526 is 1 January
        // 2000 and .5 is noon.
        if (params->rgvarg[0].vt != (VT_BYREF | VT_DATE)) return DISP_E_TYPEMISMATCH;
        *params->rgvarg[0].pdate = 36526.5;
        return S_OK;
      case kDispCaption:
        // A call without the put flag is treated as a read.
        if ((flags & DISPATCH_PROPERTYPUT) != 0) {
          if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
          VARIANT text;
          VariantInit(&text);
          // Other types are converted, so a VT_I4 of 12 sets the caption to "12". The converted
          // copy is owned here and cleared after use.
          HRESULT hr = VariantChangeType(&text, &params->rgvarg[0], 0, VT_BSTR);
          if (FAILED(hr)) return hr;
          // A null BSTR is a valid empty string, for which SysStringLen gives 0. Going by the
          // length also keeps embedded null characters.
          caption_.assign(text.bstrVal != nullptr ? text.bstrVal : u"", SysStringLen(text.bstrVal));
          VariantClear(&text);
          dirty_ = true;
          return S_OK;
        }
        if (result == nullptr) return E_POINTER;
        VariantInit(result);
        result->vt = VT_BSTR;
        // The caller owns this copy and frees it with VariantClear.
        result->bstrVal = SysAllocStringLen(caption_.data(), UINT(caption_.size()));
        return S_OK;
      case kDispRing: {
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT n;
        VariantInit(&n);
        HRESULT hr = VariantChangeType(&n, &params->rgvarg[0], 0, VT_I4);
        if (FAILED(hr)) return hr;
        VARIANT caption;
        VariantInit(&caption);
        caption.vt = VT_BSTR;
        // The event carries a copy, so a sink that sets the caption while it is being called does
        // not change the argument.
        caption.bstrVal = SysAllocStringLen(caption_.data(), UINT(caption_.size()));
        events_->Fire(kEventRang, {n, caption});
        VariantClear(&caption);
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  // IConnectionPointContainer.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
    *points = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (point == nullptr) return E_POINTER;
    if (riid != DIID_TestCalendarEvents) {
      *point = nullptr;
      return CONNECT_E_NOCONNECTION;
    }
    // This reference belongs to the caller.
    events_->AddRef();
    *point = events_;
    return S_OK;
  }

  // IPersistStreamInit: the caption as a 32-bit count of characters and the characters.
  HRESULT GetClassID(CLSID* clsid) override {
    *clsid = CLSID_TestCalendar;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(IStream* stream) override {
    std::uint32_t count = 0;
    ULONG read = 0;
    // The count is checked before it sizes the buffer: 4096 is accepted, 4097 fails. A short read
    // fails as well.
    if (FAILED(stream->Read(&count, 4, &read)) || read != 4 || count > 4096) return E_FAIL;
    std::u16string text(count, u'\0');
    if (FAILED(stream->Read(text.data(), count * 2, &read)) || read != count * 2) return E_FAIL;
    // Assigned only after the whole text was read, so a failed load leaves the old caption and
    // dirty flag.
    caption_ = text;
    dirty_ = false;
    return S_OK;
  }
  HRESULT Save(IStream* stream, BOOL clear_dirty) override {
    std::uint32_t count = std::uint32_t(caption_.size());
    ULONG written = 0;
    if (FAILED(stream->Write(&count, 4, &written)) || FAILED(stream->Write(caption_.data(), count * 2, &written))) {
      return E_FAIL;
    }
    if (clear_dirty) dirty_ = false;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    // Matches what Save writes: a caption of 5 characters takes 4 + 10 = 14 bytes.
    size->QuadPart = 4 + caption_.size() * 2;
    return S_OK;
  }
  HRESULT InitNew() override {
    caption_.clear();
    dirty_ = false;
    return S_OK;
  }

 private:
  // Private, so that the object can end only through Release.
  ~TestCalendar() = default;
  std::atomic<ULONG> refs_{1};
  zhk::ui::ole::EventSource* events_;
  std::u16string caption_;
  bool dirty_ = false;
};

const zhk::com::ClassEntry kClasses[] = {{CLSID_TestCalendar, &TestCalendar::Create}};

zhk::com::ServerRegistration Registration() {
  // The address of a function in this module tells ModulePath which module to look up.
  std::string path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration c;
  c.clsid = CLSID_TestCalendar;
  c.description = u"Test calendar control";
  c.prog_id = u"ZhkTest.Calendar.1";
  c.version_independent_prog_id = u"ZhkTest.Calendar";
  c.threading_model = u"Apartment";
  c.module_path = path;
  c.type_library = LIBID_TestCalendar;
  c.control = zhk::com::ClassRegistration::Control{kTestCalendarBitmap, kTestCalendarMiscStatus, 1, 2};
  r.classes.push_back(c);
  r.type_library = zhk::com::TypeLibRegistration{LIBID_TestCalendar, 1, 2, 0, u"Test calendar library", path};
  return r;
}

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
