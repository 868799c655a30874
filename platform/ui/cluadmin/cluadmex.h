// The contract between the cluster administrator (zhk-cluadmin, the host) and its extensions:
// in-process COM objects, created by the class ids listed in a resource type's "AdminExtensions"
// value, that add pages to the host's property sheets and New Resource wizard.
//
// The host hands an extension a data object that answers the four host interfaces (what is shown, of
// which cluster, with which look) and a callback that takes the pages. Texts are read in two calls: a
// null buffer asks for the length (characters without the terminator, in *cch), a buffer of
// *cch + 1 characters receives the text; a short buffer answers HRESULT_FROM_WIN32(ERROR_MORE_DATA)
// with the length needed.
//
// Page handles are those of the property-sheet stand-in (ui/sheets/prsht.h). A callback that accepts
// a page takes it over; a page it refuses stays the caller's to destroy.
#pragma once

#include <string>
#include <vector>

#include "cluster/api/clusapi.h"
#include "com/interfaces.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"
#include "ui/sheets/prsht.h"

// The object kinds the host shows (GetObjectType).
enum CLUADMEX_OBJECT_TYPE : LONG {
  CLUADMEX_OT_NONE = 0,
  CLUADMEX_OT_CLUSTER = 1,
  CLUADMEX_OT_NODE = 2,
  CLUADMEX_OT_GROUP = 3,
  CLUADMEX_OT_RESOURCE = 4,
  CLUADMEX_OT_RESOURCETYPE = 5,
  CLUADMEX_OT_NETWORK = 6,
  CLUADMEX_OT_NETINTERFACE = 7,
};

// {97DEDE50-FC6B-11CF-B5F5-00A0C90AB505}
inline constexpr IID IID_IGetClusterUIInfo = {0x97DEDE50, 0xFC6B, 0x11CF, {0xB5, 0xF5, 0x00, 0xA0, 0xC9, 0x0A, 0xB5, 0x05}};
// {97DEDE51-FC6B-11CF-B5F5-00A0C90AB505}
inline constexpr IID IID_IGetClusterDataInfo = {0x97DEDE51, 0xFC6B, 0x11CF, {0xB5, 0xF5, 0x00, 0xA0, 0xC9, 0x0A, 0xB5, 0x05}};
// {97DEDE52-FC6B-11CF-B5F5-00A0C90AB505}
inline constexpr IID IID_IGetClusterObjectInfo = {0x97DEDE52, 0xFC6B, 0x11CF, {0xB5, 0xF5, 0x00, 0xA0, 0xC9, 0x0A, 0xB5, 0x05}};
// {97DEDE55-FC6B-11CF-B5F5-00A0C90AB505}
inline constexpr IID IID_IGetClusterResourceInfo = {0x97DEDE55, 0xFC6B, 0x11CF, {0xB5, 0xF5, 0x00, 0xA0, 0xC9, 0x0A, 0xB5, 0x05}};
// The extension interfaces and the callbacks: fixed ids of this platform.
// {5B0E7C10-3D2A-4F61-9C8E-2A7F40D1B601}
inline constexpr IID IID_IWEExtendPropertySheet = {0x5B0E7C10, 0x3D2A, 0x4F61, {0x9C, 0x8E, 0x2A, 0x7F, 0x40, 0xD1, 0xB6, 0x01}};
// {5B0E7C10-3D2A-4F61-9C8E-2A7F40D1B602}
inline constexpr IID IID_IWEExtendWizard = {0x5B0E7C10, 0x3D2A, 0x4F61, {0x9C, 0x8E, 0x2A, 0x7F, 0x40, 0xD1, 0xB6, 0x02}};
// {5B0E7C10-3D2A-4F61-9C8E-2A7F40D1B603}
inline constexpr IID IID_IWCPropertySheetCallback = {0x5B0E7C10, 0x3D2A, 0x4F61, {0x9C, 0x8E, 0x2A, 0x7F, 0x40, 0xD1, 0xB6, 0x03}};
// {5B0E7C10-3D2A-4F61-9C8E-2A7F40D1B604}
inline constexpr IID IID_IWCWizardCallback = {0x5B0E7C10, 0x3D2A, 0x4F61, {0x9C, 0x8E, 0x2A, 0x7F, 0x40, 0xD1, 0xB6, 0x04}};

// Slots 3-5: the host's look.
struct IGetClusterUIInfo : IUnknown {
  static constexpr const IID& kIid = IID_IGetClusterUIInfo;
  virtual LCID GetLocale() = 0;
  virtual HFONT GetFont() = 0;
  virtual HICON GetIcon() = 0;

 protected:
  ~IGetClusterUIInfo() = default;
};

// Slots 3-5: the cluster and how many objects are shown.
struct IGetClusterDataInfo : IUnknown {
  static constexpr const IID& kIid = IID_IGetClusterDataInfo;
  virtual HRESULT GetClusterName(WCHAR* name, LONG* cch) = 0;
  virtual HCLUSTER GetClusterHandle() = 0;
  virtual LONG GetObjectCount() = 0;

 protected:
  ~IGetClusterDataInfo() = default;
};

// Slots 3-4: each object by its index. GetObjectType answers CLUADMEX_OT_NONE for an index out of range.
struct IGetClusterObjectInfo : IUnknown {
  static constexpr const IID& kIid = IID_IGetClusterObjectInfo;
  virtual HRESULT GetObjectName(LONG index, WCHAR* name, LONG* cch) = 0;
  virtual CLUADMEX_OBJECT_TYPE GetObjectType(LONG index) = 0;

 protected:
  ~IGetClusterObjectInfo() = default;
};

// Slots 3-4: a resource object's handle (null for an index out of range or no resource) and type.
struct IGetClusterResourceInfo : IUnknown {
  static constexpr const IID& kIid = IID_IGetClusterResourceInfo;
  virtual HRESOURCE GetResourceHandle(LONG index) = 0;
  virtual HRESULT GetResourceTypeName(LONG index, WCHAR* name, LONG* cch) = 0;

 protected:
  ~IGetClusterResourceInfo() = default;
};

// Slot 3: takes one page of a property sheet.
struct IWCPropertySheetCallback : IUnknown {
  static constexpr const IID& kIid = IID_IWCPropertySheetCallback;
  virtual HRESULT AddPropertySheetPage(HPROPSHEETPAGE page) = 0;

 protected:
  ~IWCPropertySheetCallback() = default;
};

// Slots 3-4: takes one page of the wizard; enables or disables Next while `page` is the current one.
struct IWCWizardCallback : IUnknown {
  static constexpr const IID& kIid = IID_IWCWizardCallback;
  virtual HRESULT AddWizardPage(HPROPSHEETPAGE page) = 0;
  virtual HRESULT EnableNext(HPROPSHEETPAGE page, BOOL enable) = 0;

 protected:
  ~IWCWizardCallback() = default;
};

// Slot 3: the extension's pages of a property sheet. `data` answers the four host interfaces.
struct IWEExtendPropertySheet : IUnknown {
  static constexpr const IID& kIid = IID_IWEExtendPropertySheet;
  virtual HRESULT CreatePropertySheetPages(IUnknown* data, IWCPropertySheetCallback* callback) = 0;

 protected:
  ~IWEExtendPropertySheet() = default;
};

// Slot 3: the extension's pages of the New Resource wizard.
struct IWEExtendWizard : IUnknown {
  static constexpr const IID& kIid = IID_IWEExtendWizard;
  virtual HRESULT CreateWizardPages(IUnknown* data, IWCWizardCallback* callback) = 0;

 protected:
  ~IWEExtendWizard() = default;
};

// The exports an extension module adds to the four of a server module: entering its class id into
// (and removing it from) "AdminExtensions" of each resource type it serves.
using PFN_REGISTERCLUADMINEXTENSION = LONG (*)(HCLUSTER cluster);
#define CLUADMEX_REGISTER_EXPORT "DllRegisterCluAdminExtension"
#define CLUADMEX_UNREGISTER_EXPORT "DllUnregisterCluAdminExtension"

// The entries of "AdminExtensions" (REG_MULTI_SZ) read within its `size` bytes, whatever its type: a
// value without its final terminators, or of odd length, yields the whole entries it holds.
inline std::vector<std::u16string> ReadAdminExtensionEntries(const BYTE* data, size_t size) {
  std::vector<std::u16string> entries;
  std::u16string current;
  for (size_t i = 0; data && i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0) {
      if (current.empty()) break;  // the list's end
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) entries.push_back(std::move(current));  // an entry without its terminator
  return entries;
}
