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

LRESULT SiteProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      auto w = FindWindow(hwnd);
      CLSID clsid{};
      if (!w || FAILED(CLSIDFromString(w->class_name.c_str(), &clsid))) return -1;
      ComPtr<IUnknown> control;
      if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, control.PutVoid()))) return -1;
      Controls()[hwnd] = std::move(control);
      return 0;
    }
    case WM_DESTROY:
      Controls().erase(hwnd);
      return 0;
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
