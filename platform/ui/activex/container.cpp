// The control container: control classes by class id whose windows create their controls through the
// COM stand-in.
#include <algorithm>
#include <deque>
#include <set>

#include "base/guid.h"
#include "com/comptr.h"
#include "ui/ole/olectl.h"
#include "ui/activex/container.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"

namespace zhk::ui::ole {

using zhk::com::ComPtr;

// ---- the container ----

namespace {

std::map<HWND, ComPtr<IUnknown>>& Controls() {
  static auto* m = new std::map<HWND, ComPtr<IUnknown>>;  // GUI thread
  return *m;
}

// The window a control made inside its site, or nullptr.
HWND ControlWindow(HWND site) {
  auto it = Controls().find(site);
  if (it == Controls().end()) return nullptr;
  ComPtr<IOleInPlaceObject> in_place;
  HWND window = nullptr;
  if (FAILED(zhk::com::Query(it->second.get(), in_place.Put())) || FAILED(in_place->GetWindow(&window))) return nullptr;
  return IsWindow(window) ? window : nullptr;
}

LRESULT SiteProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      auto w = FindWindow(hwnd);
      CLSID clsid{};
      if (!w || FAILED(CLSIDFromString(w->class_name.c_str(), &clsid))) return -1;
      ComPtr<IUnknown> control;
      if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, control.PutVoid()))) return -1;
      // A control with a window of its own starts new and makes its window inside the site.
      ComPtr<IOleObject> object;
      if (SUCCEEDED(zhk::com::Query(control.get(), object.Put()))) {
        ComPtr<IPersistStreamInit> persist;
        if (SUCCEEDED(zhk::com::Query(control.get(), persist.Put()))) persist->InitNew();
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        RECT position{0, 0, cs->cx, cs->cy};
        if (FAILED(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, hwnd, &position))) return -1;
      }
      Controls()[hwnd] = std::move(control);
      return 0;
    }
    case WM_SIZE: {
      auto it = Controls().find(hwnd);
      ComPtr<IOleInPlaceObject> in_place;
      if (it != Controls().end() && SUCCEEDED(zhk::com::Query(it->second.get(), in_place.Put()))) {
        RECT position{0, 0, LOWORD(lparam), HIWORD(lparam)};
        in_place->SetObjectRects(&position, &position);
      }
      return 0;
    }
    case WM_SETFOCUS:
      if (HWND window = ControlWindow(hwnd)) SetFocus(window);
      return 0;
    case WM_ENABLE:
      if (HWND window = ControlWindow(hwnd)) EnableWindow(window, BOOL(wparam));
      return 0;
    case WM_COMMAND:
    case WM_NOTIFY:
      // What the control's window tells its parent reaches the dialog, as if the control were its item.
      return SendMessageW(GetParent(hwnd), message, wparam, lparam);
    case WM_NCDESTROY: {
      // The control's window, a child, has gone by now.
      auto it = Controls().find(hwnd);
      if (it == Controls().end()) return 0;
      ComPtr<IOleObject> object;
      if (SUCCEEDED(zhk::com::Query(it->second.get(), object.Put()))) object->Close(OLECLOSE_NOSAVE);
      Controls().erase(it);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterControlClass(REFCLSID clsid) {
  RequireGuiThread("RegisterControlClass");
  static auto* done = new std::set<std::u16string>;
  std::u16string name = zhk::GuidToString(clsid);
  if (!done->insert(name).second) return;
  RegisterBuiltinClass(WindowClass{name, SiteProc, nullptr});
}

IUnknown* ControlOf(HWND site) {
  auto it = Controls().find(site);
  return it == Controls().end() ? nullptr : it->second.get();
}

namespace {

HRESULT FindPoint(HWND site, REFIID events, ComPtr<IConnectionPoint>* point) {
  IUnknown* control = ControlOf(site);
  if (control == nullptr) return E_INVALIDARG;
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = zhk::com::Query(control, container.Put());
  if (FAILED(hr)) return hr;
  return container->FindConnectionPoint(events, point->Put());
}

}  // namespace

HRESULT ConnectEvents(HWND site, REFIID events, IUnknown* sink, DWORD* cookie) {
  ComPtr<IConnectionPoint> point;
  HRESULT hr = FindPoint(site, events, &point);
  return FAILED(hr) ? hr : point->Advise(sink, cookie);
}

HRESULT DisconnectEvents(HWND site, REFIID events, DWORD cookie) {
  ComPtr<IConnectionPoint> point;
  HRESULT hr = FindPoint(site, events, &point);
  return FAILED(hr) ? hr : point->Unadvise(cookie);
}

}  // namespace zhk::ui::ole
