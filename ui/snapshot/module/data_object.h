// CDataObject: what the console hands MMC (and through it, extensions) for one item, and the helpers
// that read data objects back.
//
// Formats (GetDataHere only, into the caller's global block):
//   "CCF_NODETYPE"                       the node type's GUID
//   "CCF_DISPLAY_NAME"                   the root's "Vovadere Roruvez on ..." or the item's name
//   "CCF_SNAPIN_CLASSID"                 CLSID_ComponentData
//   "MMC_SNAPIN_SNAPSHOT_SERVICES"       4 bytes: this object's handle (same process only)
//   "MMC_SNAPIN_SNAPSHOT_SERVICES_EXPORT" SnapshotExportData of a virtual disk or snapshot
#pragma once

#include <string>

#include "console/api/mmc.h"

namespace zhk::snapshot {

class CComponentData;

inline constexpr const WCHAR* kInternalFormat = u"MMC_SNAPIN_SNAPSHOT_SERVICES";

class CDataObject final : public IDataObject {
 public:
  // `owner` (may be null) answers the node behind the cookie for the export block.
  explicit CDataObject(CComponentData* owner);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

  // Nothing when `name` is null.
  void SetDisplayName(const WCHAR* name);
  void SetCookie(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, ULONG node_type);
  MMC_COOKIE Cookie() const { return cookie_; }
  DATA_OBJECT_TYPES Type() const { return type_; }
  ULONG NodeType() const { return node_type_; }
  const std::u16string& DisplayName() const { return display_name_; }
  // The handle "MMC_SNAPIN_SNAPSHOT_SERVICES" carries.
  DWORD Handle() const { return handle_; }

 private:
  ~CDataObject();
  HRESULT WriteExport(IStream* stream);

  ULONG refs_ = 1;
  CComponentData* owner_;
  MMC_COOKIE cookie_ = 0;
  DATA_OBJECT_TYPES type_ = CCT_UNINITIALIZED;
  ULONG node_type_ = 0;
  std::u16string display_name_;
  bool has_display_name_ = false;
  DWORD handle_ = 0;
};

// Asks `object` for `format` into a new shared global block of `size` bytes; on success *out owns it.
// E_OUTOFMEMORY without a block; *out is null on every failure.
HRESULT ExtractData(IDataObject* object, CLIPFORMAT format, ULONG size, HGLOBAL* out);
// The console's own data object behind `object`, or nullptr for one the console did not make.
CDataObject* GetInternalDataObject(IDataObject* object);

}  // namespace zhk::snapshot
