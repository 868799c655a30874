// The control container: control classes by class id whose windows create their controls through the
// COM stand-in.
#include <algorithm>
#include <deque>
#include <set>

#include "base/guid.h"
#include "com/comptr.h"
#include "com/server.h"
#include "ui/ole/olectl.h"
#include "ui/activex/container.h"
#include "ui/win/app.h"
#include "ui/controls/controls.h"
#include "ui/gdi/wingdi.h"
#include "ui/ole/olefont.h"
#include "ui/win/window_table.h"

namespace zhk::ui::ole {

using zhk::com::ComPtr;

// ---- the container ----

namespace {

std::map<HWND, ComPtr<IUnknown>>& Controls() {
  static auto* m = new std::map<HWND, ComPtr<IUnknown>>;  // GUI thread
  return *m;
}

// Control classes the program makes itself, by window class name.
std::map<std::u16string, zhk::com::CreateFunction>& OwnClasses() {
  static auto* m = new std::map<std::u16string, zhk::com::CreateFunction>;  // GUI thread
  return *m;
}

bool g_user_mode = true;

// A control's site: the site window and the ambient properties of the dialog around it.
class Site final : public IControlSite {
 public:
  explicit Site(HWND window) : window_(window) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IControlSite) return E_NOINTERFACE;
    *object = static_cast<IControlSite*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = window_;
    return S_OK;
  }
  HRESULT GetAmbientProperty(DISPID id, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    switch (id) {
      case DISPID_AMBIENT_USERMODE:
        value->vt = VT_BOOL;
        value->boolVal = user_mode_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case DISPID_AMBIENT_BACKCOLOR:
      case DISPID_AMBIENT_FORECOLOR:
        value->vt = VT_I4;
        value->lVal = LONG(GetSysColor(id == DISPID_AMBIENT_BACKCOLOR ? COLOR_BTNFACE : COLOR_BTNTEXT));
        return S_OK;
      case DISPID_AMBIENT_FONT: {
        // The dialog's font.
        auto font = reinterpret_cast<HFONT>(SendMessageW(GetParent(window_), WM_GETFONT, 0, 0));
        LOGFONTW lf{};
        if (font == nullptr || GetObjectW(font, sizeof lf, &lf) == 0) return DISP_E_MEMBERNOTFOUND;
        FONTDESC desc{sizeof(FONTDESC), lf.lfFaceName, {}, short(lf.lfWeight == 0 ? 400 : lf.lfWeight),
                      short(lf.lfCharSet), lf.lfItalic != 0, lf.lfUnderline != 0, lf.lfStrikeOut != 0};
        // Pixels at 96 dots per inch to whole points.
        LONG pixels = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
        desc.cySize.int64 = LONGLONG((pixels * 72 + 48) / 96) * 10000;
        IDispatch* object = nullptr;
        HRESULT hr = OleCreateFontIndirect(&desc, IID_IDispatch, reinterpret_cast<void**>(&object));
        if (FAILED(hr)) return hr;
        value->vt = VT_DISPATCH;
        value->pdispVal = object;
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~Site() = default;
  std::atomic<ULONG> refs_{1};
  HWND window_;
  bool user_mode_ = g_user_mode;
};

LRESULT SiteProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      // The control, once it has the site, makes the window its own and runs its own creation
      // handling, which ends here again.
      if (Controls().count(hwnd) != 0) return 0;
      auto w = FindWindow(hwnd);
      CLSID clsid{};
      if (!w || FAILED(CLSIDFromString(w->class_name.c_str(), &clsid))) return -1;
      ComPtr<IUnknown> control;
      auto own = OwnClasses().find(w->class_name);
      HRESULT hr = own != OwnClasses().end()
                       ? own->second(nullptr, IID_IUnknown, control.PutVoid())
                       : CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, control.PutVoid());
      if (FAILED(hr)) return -1;
      Controls()[hwnd] = control;
      // An object that is no framework control (no window, nothing to draw) is only held by the site.
      ComPtr<IControlObject> hosted;
      if (FAILED(zhk::com::Query(control.get(), hosted.Put()))) return 0;
      auto* site = new Site(hwnd);
      hr = hosted->SetSite(site);
      site->Release();
      if (FAILED(hr)) {
        Controls().erase(hwnd);
        return -1;
      }
      return 0;
    }
    case WM_COMMAND:
    case WM_NOTIFY:
      // The control tells the dialog itself what its children tell it.
      return 0;
    case kSiteControlMessage: {
      auto it = Controls().find(hwnd);
      return it == Controls().end() ? 0 : reinterpret_cast<LRESULT>(it->second.get());
    }
    case WM_NCDESTROY: {
      // The window's last message: the control lets the window go, then the site's reference goes.
      auto it = Controls().find(hwnd);
      if (it == Controls().end()) return 0;
      ComPtr<IUnknown> control = std::move(it->second);
      Controls().erase(it);
      ComPtr<IControlObject> hosted;
      if (SUCCEEDED(zhk::com::Query(control.get(), hosted.Put()))) hosted->SetSite(nullptr);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void SetAmbientUserMode(bool user_mode) { g_user_mode = user_mode; }

HRESULT ShowPropertyFrame(HWND site, HWND owner) {
  IUnknown* control = ControlOf(site);
  if (control == nullptr) return E_INVALIDARG;
  ComPtr<ISpecifyPropertyPages> specify;
  HRESULT hr = zhk::com::Query(control, specify.Put());
  if (FAILED(hr)) return hr;
  CAUUID pages{0, nullptr};
  if (FAILED(hr = specify->GetPages(&pages))) return hr;
  std::u16string caption;
  if (auto w = FindWindow(site)) caption = w->text;
  hr = pages.cElems == 0 ? S_OK
                         : OleCreatePropertyFrame(owner, 0, 0, caption.c_str(), 1, &control, pages.cElems, pages.pElems,
                                                  0, 0, nullptr);
  CoTaskMemFree(pages.pElems);
  return hr;
}

void RegisterControlClass(REFCLSID clsid) {
  RequireGuiThread("RegisterControlClass");
  static auto* done = new std::set<std::u16string>;
  std::u16string name = zhk::GuidToString(clsid);
  if (!done->insert(name).second) return;
  RegisterBuiltinClass(WindowClass{name, SiteProc, nullptr});
}

void RegisterControlClass(REFCLSID clsid, zhk::com::CreateFunction create) {
  RequireGuiThread("RegisterControlClass");
  OwnClasses()[zhk::GuidToString(clsid)] = create;
  RegisterControlClass(clsid);
}

IUnknown* ControlOf(HWND site) {
  auto it = Controls().find(site);
  if (it != Controls().end()) return it->second.get();
  // A site another copy of this library made answers for itself.
  return IsWindow(site) ? reinterpret_cast<IUnknown*>(SendMessageW(site, kSiteControlMessage, 0, 0)) : nullptr;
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
