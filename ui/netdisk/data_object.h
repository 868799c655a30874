// CDataObject: the console's IDataObject. MMC asks it for an item's node type, display name and the
// snap-in's class id; the snap-in recognises its own data objects by the private format
// "MMC_SNAPIN_DISK_SERVICES", which carries the object's 32-bit handle (never its address).
#pragma once

#include <vector>

#include "console/api/mmc.h"
#include "netdisk/ids.h"
#include "ui/mfc/afxstr.h"

namespace zhk::netdisk {

class CQlNode;

// The module's clipboard formats, registered by name when a data object is made.
struct ClipboardFormats {
  UINT disk_services, display_name, node_type, snapin_classid, object_types, multi_select_snapins;
};
const ClipboardFormats& Formats();

class CDataObject final : public IDataObject {
 public:
  // A new object with one reference; counts as a module lock while it lives. nullptr when it cannot be
  // made.
  static CDataObject* Create();

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT QueryGetData(FORMATETC*) override { return S_OK; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

  void SetCookie(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, NetDiskNodeKind kind) {
    cookie_ = cookie;
    type_ = type;
    kind_ = kind;
  }
  void SetDisplayName(const WCHAR* text) { display_name_ = text != nullptr ? text : u""; }
  // A multi-selection: the selected nodes (held by their handles).
  void SetMultiSelection(const std::vector<CQlNode*>& nodes);
  std::vector<CQlNode*> MultiSelection() const;
  // How many nodes the multi-selection named when it was made (0 for a single item).
  std::size_t SelectionCount() const { return selection_.size(); }

  MMC_COOKIE GetCookie() const { return cookie_; }
  DATA_OBJECT_TYPES GetType() const { return type_; }
  NetDiskNodeKind GetKind() const { return kind_; }
  ULONG Handle() const { return handle_; }

 private:
  CDataObject();
  ~CDataObject();
  // The node types of the multi-selection (or of the object's own kind) as SMMCObjectTypes in a new
  // global block.
  HRESULT ObjectTypes(HGLOBAL* block) const;

  ULONG refs_ = 1;
  ULONG handle_;
  MMC_COOKIE cookie_ = 0;
  DATA_OBJECT_TYPES type_ = CCT_UNINITIALIZED;
  NetDiskNodeKind kind_ = kUnsetNode;
  CStringW display_name_;
  std::vector<ULONG> selection_;  // node handles
};

// This snap-in's data object behind any IDataObject, or nullptr (another snap-in's, a forged or a stale
// handle).
CDataObject* ExtractDataObject(IDataObject* object);
// MMC's list of the selected snap-ins' data objects (global memory the caller frees), or nullptr.
HGLOBAL ExtractMultiSelect(IDataObject* object);
// The data of `format` in a global block of `size` bytes (GetDataHere, else GetData); the caller frees
// it. nullptr when the object does not give it.
HGLOBAL GetDataFromObject(IDataObject* object, UINT format, SIZE_T size);

}  // namespace zhk::netdisk
