// The About object of the snapshot console.
#include "snapshot/module/about.h"

#include <cstring>
#include <new>

#include "com/server.h"
#include "snapshot/module/resources.h"
#include "ui/mfc/afxwin.h"

namespace zhk::snapshot {
namespace {

// String `id` (at most 127 characters) as a copy in task memory, which the caller frees.
HRESULT TaskText(UINT id, LPOLESTR* out) {
  // The About texts are the module's own, whoever asks.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // Checked before the copy is allocated, as without an out pointer nobody could free it.
  if (out == nullptr) return E_POINTER;
  std::u16string text = LoadConsoleString(id).substr(0, 127);
  // The extra character is the NUL: a text cut to 127 characters takes 128. The same size must be
  // used in the copy below.
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *out = copy;
  return S_OK;
}

}  // namespace

// The module lock taken here is given back in the destructor, so the lock count covers the
// object's whole life.
CSnapinAbout::CSnapinAbout() {
  RegisterSnapinResources();
  zhk::com::LockModule();
}

CSnapinAbout::~CSnapinAbout() { zhk::com::UnlockModule(); }

HRESULT CSnapinAbout::Create(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The object has no outer-unknown support, so a request to aggregate it is refused before
  // anything is made.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* about = new (std::nothrow) CSnapinAbout;
  if (about == nullptr) return E_OUTOFMEMORY;
  // The new object starts with one reference. On success QueryInterface makes it two and the
  // Release leaves the caller's one; on failure the Release drops the count to zero and deletes
  // the object.
  HRESULT hr = about->QueryInterface(riid, object);
  about->Release();
  return hr;
}

HRESULT CSnapinAbout::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISnapinAbout) {
    *object = static_cast<ISnapinAbout*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CSnapinAbout::Release() {
  // The count is kept in a local because the member is gone once the object has deleted itself.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The three text getters set no module state of their own, as TaskText does it for them.
HRESULT CSnapinAbout::GetSnapinDescription(LPOLESTR* text) { return TaskText(IDS_SNAPIN_DESCRIPTION, text); }
HRESULT CSnapinAbout::GetProvider(LPOLESTR* text) { return TaskText(IDS_SNAPIN_PROVIDER, text); }
HRESULT CSnapinAbout::GetSnapinVersion(LPOLESTR* text) { return TaskText(IDS_SNAPIN_VERSION, text); }

HRESULT CSnapinAbout::GetSnapinImage(HICON* icon) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (icon == nullptr) return E_POINTER;
  *icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_SNAPIN));
  return *icon != nullptr ? S_OK : E_FAIL;
}

HRESULT CSnapinAbout::GetStaticFolderImage(HBITMAP* small, HBITMAP* small_open, HBITMAP* large, COLORREF* mask) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // All four pointers are checked before the first load, so a refused call leaves no bitmap
  // behind.
  if (small == nullptr || small_open == nullptr || large == nullptr || mask == nullptr) return E_POINTER;
  *small = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_FOLDER_SMALL));
  *small_open = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_FOLDER_SMALL));
  *large = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_FOLDER_LARGE));
  *mask = kFolderMaskColour;
  return S_OK;
}

}  // namespace zhk::snapshot
