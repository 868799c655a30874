// Control events: delivery through the GUI thread's queue, and the host's sink map.
#include <algorithm>
#include <deque>
#include <set>

#include "base/guid.h"
#include "com/comptr.h"
#include "ui/ole/olectl.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"

namespace zhk::ui::ole {

using zhk::com::ComPtr;

// ---- events ----

namespace {

// Carries control events to the advised sinks through a hidden window's message queue, so Fire
// returns before a sink runs. Fire copies the arguments, takes a reference on the source and posts
// the event; the window procedure hands it to Deliver, which calls the sinks and frees it. Advise
// and Unadvise keep the cookie-to-sink map that Deliver reads, and Close stops delivery. On the
// receiving side SinkMap runs a handler by DISPID, while the free Invoke calls a member of an
// object.
constexpr UINT kDeliver = WM_USER + 0x7E10;
constexpr const char16_t* kEventWindowClass = u"ZhkOleEvents";

struct QueuedEvent {
  EventSource* source;  // holds a reference
  DISPID id;
  std::vector<VARIANT> args;
};

LRESULT EventWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

HWND EventWindow() {
  static HWND window = nullptr;
  // The window belongs to the thread that creates it and its messages arrive there, hence Fire's
  // thread check. If it has been destroyed, the next call makes a new one, while the class stays
  // registered.
  if (window != nullptr && IsWindow(window)) return window;
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = EventWindowProc;
    wc.lpszClassName = kEventWindowClass;
    RegisterClassW(&wc);
    registered = true;
  }
  window = CreateWindowExW(0, kEventWindowClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  return window;
}

}  // namespace

struct EventDelivery {
  static void Deliver(QueuedEvent* e) {
    EventSource* source = e->source;
    // Checked at delivery rather than when fired, so events still queued when Close is called
    // reach no sink, yet their arguments and reference are freed below.
    if (!source->closed_) {
      // The sinks advised now, each held while it is called (a sink may unadvise itself).
      std::vector<ComPtr<IDispatch>> sinks;
      for (auto& [cookie, sink] : source->sinks_) {
        sink->AddRef();
        sinks.emplace_back(sink);
      }
      // DISPPARAMS takes arguments last first: {a, b} is passed as {b, a}. These are plain struct
      // copies sharing the originals' contents, so VariantClear runs on e->args alone.
      std::vector<VARIANT> reversed(e->args.rbegin(), e->args.rend());
      for (auto& sink : sinks) {
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, UINT(reversed.size()), 0};
        sink->Invoke(e->id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
      }
    }
    for (VARIANT& v : e->args) VariantClear(&v);
    source->Release();
    delete e;
  }
};

namespace {

LRESULT EventWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDeliver) {
    EventDelivery::Deliver(reinterpret_cast<QueuedEvent*>(lparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

EventSource::EventSource(IConnectionPointContainer* container, const IID& events)
    : container_(container), events_(events) {}

HRESULT EventSource::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG EventSource::AddRef() { return ++refs_; }

ULONG EventSource::Release() {
  ULONG left = --refs_;
  if (left == 0) {
    for (auto& [cookie, sink] : sinks_) sink->Release();
    delete this;
  }
  return left;
}

HRESULT EventSource::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = events_;
  return S_OK;
}

HRESULT EventSource::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = container_;
  if (container_ != nullptr) container_->AddRef();
  return container_ != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT EventSource::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  IDispatch* dispatch = nullptr;
  // The event interface is tried first, then plain IDispatch. The result is used as an IDispatch
  // either way, so the event interface must derive from it. The reference from QueryInterface is
  // the one the map keeps.
  if (FAILED(sink->QueryInterface(events_, reinterpret_cast<void**>(&dispatch))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
    *cookie = 0;
    return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = ++next_cookie_;
  sinks_[*cookie] = dispatch;
  return S_OK;
}

HRESULT EventSource::Unadvise(DWORD cookie) {
  auto it = sinks_.find(cookie);
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IDispatch* sink = it->second;
  // Removed from the map before the release, since Release may run the sink's destructor, which
  // could call back into this source.
  sinks_.erase(it);
  sink->Release();
  return S_OK;
}

HRESULT EventSource::EnumConnections(IEnumConnections** connections) {
  if (connections != nullptr) *connections = nullptr;
  return E_NOTIMPL;
}

void EventSource::Fire(DISPID id, std::vector<VARIANT> args) {
  RequireGuiThread("EventSource::Fire");
  auto* e = new QueuedEvent{this, id, {}};
  for (VARIANT& v : args) {
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, &v);
    e->args.push_back(copy);
  }
  AddRef();
  // When the post fails no message will free the event, so the copies and the reference are undone
  // here. Release may delete this object, so no member is used after it.
  if (!PostMessageW(EventWindow(), kDeliver, 0, reinterpret_cast<LPARAM>(e))) {
    for (VARIANT& v : e->args) VariantClear(&v);
    Release();
    delete e;
  }
}

void EventSource::Close() { closed_ = true; }

// ---- the host's sinks ----

HRESULT SinkMap::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // A sink map answers any outgoing interface: it is a dispatch interface by DISPID.
  if (riid == IID_IUnknown || riid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG SinkMap::AddRef() { return ++refs_; }
ULONG SinkMap::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}
HRESULT SinkMap::GetTypeInfoCount(UINT* count) {
  if (count != nullptr) *count = 0;
  return S_OK;
}
HRESULT SinkMap::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}
HRESULT SinkMap::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }
HRESULT SinkMap::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) {
  if (result != nullptr) VariantInit(result);
  auto it = handlers_.find(id);
  // A DISPID with no handler still returns S_OK. Handlers get params as sent, with the last
  // argument first.
  if (it != handlers_.end()) it->second(params);
  return S_OK;
}

HRESULT Invoke(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  if (object == nullptr) return E_POINTER;
  std::reverse(args.begin(), args.end());
  DISPID put = DISPID_PROPERTYPUT;
  // A property put must name its value with DISPID_PROPERTYPUT, and named arguments come first in
  // the array. After the reversal that is the last one given, so {index, value} goes out as
  // {value, index} with value named.
  DISPPARAMS params{args.empty() ? nullptr : args.data(), (flags & DISPATCH_PROPERTYPUT) != 0 ? &put : nullptr,
                    UINT(args.size()), (flags & DISPATCH_PROPERTYPUT) != 0 ? 1u : 0u};
  return object->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

}  // namespace zhk::ui::ole
