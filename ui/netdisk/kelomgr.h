// The module KeloMgr: its profile for the shared console code, its About object, its registration and
// the module object that sets it up.
#pragma once

#include "com/server.h"
#include "console/api/mmc.h"

namespace zhk::netdisk {

// The About object (ISnapinAbout).
class CSnapinAbout final : public ISnapinAbout {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetSnapinDescription(LPOLESTR* text) override;
  HRESULT GetProvider(LPOLESTR* text) override;
  HRESULT GetSnapinVersion(LPOLESTR* text) override;
  HRESULT GetSnapinImage(HICON* icon) override;
  HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* small_open, HBITMAP* large, COLORREF* mask) override;

 private:
  CSnapinAbout();
  ~CSnapinAbout();
  ULONG refs_ = 1;
};

// The module object: constructed when the module loads (registers its resources, installs the result
// pane), destroyed when it is unloaded (deletes pages still registered).
class CKELOApp {
 public:
  CKELOApp();
  ~CKELOApp();
};

// The classes of the module.
std::span<const zhk::com::ClassEntry> KeloMgrClasses();
// Writes the MMC keys of the snap-in (as a whole: a failed write takes back what was written), then
// the two classes. The first failure.
HRESULT RegisterKeloMgr();
// Removes the MMC keys (node types, "NodeTypes", "StandAlone", the snap-in key), then the classes.
HRESULT UnregisterKeloMgr();

}  // namespace zhk::netdisk
