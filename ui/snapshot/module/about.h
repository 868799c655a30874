// CSnapinAbout: what the console's Add Snap-in dialog shows of the snapshot console.
#pragma once

#include "console/api/mmc.h"

namespace zhk::snapshot {

// Hands the console the snapshot console's description, provider, version, icon and folder images.
// Create is the only way in, as the constructor is private; the object is born with one reference
// and deletes itself in Release when the last one goes.
class CSnapinAbout final : public ISnapinAbout {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++refs_; }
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

}  // namespace zhk::snapshot
