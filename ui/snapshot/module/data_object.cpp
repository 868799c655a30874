// The console's data object and the helpers that read data objects.
#include "snapshot/module/data_object.h"

#include <cstring>
#include <mutex>

#include "base/handle_table.h"
#include "com/server.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "snapshot_console.h"
#include "ui/mfc/afxwin.h"
#include "ui/shell/shlobj.h"

namespace zhk::snapshot {
namespace {

// The process's data objects by handle: the internal format carries a handle, not an address.
HandleTable<CDataObject>& DataObjects() {
  // Built on the first call, then shared by the constructor, the destructor and
  // GetInternalDataObject.
  static HandleTable<CDataObject> table;
  return table;
}

// A format makes at most one call to this on a fresh stream, so its data starts at offset 0 of the
// caller's block.
HRESULT WriteAll(IStream* stream, const void* data, ULONG size) {
  ULONG written = 0;
  return stream->Write(data, size, &written);
}

}  // namespace

// The count starts at 1, so the creator holds the first reference. The object keeps its owner
// alive, enters itself in the handle table and locks the module; the destructor undoes all three.
CDataObject::CDataObject(CComponentData* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->AddRef();
  // The console's formats exist from the first data object on.
  for (const WCHAR* name : {kInternalFormat, CCF_DISPLAY_NAME, CCF_NODETYPE, CCF_SNAPIN_CLASSID, kSnapshotExportFormat}) {
    RegisterClipboardFormatW(name);
  }
  handle_ = DataObjects().Insert(this);
  zhk::com::LockModule();
}

CDataObject::~CDataObject() {
  DataObjects().Remove(handle_);
  if (owner_ != nullptr) owner_->Release();
  zhk::com::UnlockModule();
}

HRESULT CDataObject::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDataObject) {
    *object = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CDataObject::AddRef() { return ++refs_; }

ULONG CDataObject::Release() {
  // The new count is copied because refs_ is gone once the object has deleted itself.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// has_display_name_ tells an empty name from none: for the root, the local machine text stands in
// only when no name was set. Null leaves an earlier name in place.
void CDataObject::SetDisplayName(const WCHAR* name) {
  if (name == nullptr) return;
  display_name_ = name;
  has_display_name_ = true;
}

void CDataObject::SetCookie(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, ULONG node_type) {
  cookie_ = cookie;
  type_ = type;
  node_type_ = node_type;
}

HRESULT CDataObject::GetDataHere(FORMATETC* format, STGMEDIUM* medium) {
  // The call comes in from MMC, so MFC must be switched to this module's state before
  // LoadConsoleString asks for the resource handle.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (format == nullptr || medium == nullptr) return E_POINTER;
  medium->pUnkForRelease = nullptr;
  const CLIPFORMAT cf = format->cfFormat;
  // Registering a name again yields the same format number, so this serves as a lookup.
  auto is = [cf](const WCHAR* name) { return cf == CLIPFORMAT(RegisterClipboardFormatW(name)); };
  const bool known = is(CCF_NODETYPE) || is(CCF_DISPLAY_NAME) || is(CCF_SNAPIN_CLASSID) || is(kInternalFormat) ||
                     is(kSnapshotExportFormat);
  if (!known) return DV_E_FORMATETC;
  IStream* stream = nullptr;
  // FALSE leaves the block with the caller: releasing the stream below must not free it.
  HRESULT hr = CreateStreamOnHGlobal(medium->hGlobal, FALSE, &stream);
  if (FAILED(hr)) return hr;
  if (is(CCF_NODETYPE)) {
    hr = node_type_ < kNodeTypeCount ? WriteAll(stream, &kSnapshotNodeTypes[node_type_], sizeof(GUID)) : E_UNEXPECTED;
  } else if (is(CCF_DISPLAY_NAME)) {
    std::u16string text = display_name_;
    // With cookie 0 and the name "SRV1" the text becomes "Vovadere Roruvez on SRV1". The cut at
    // 127 characters plus the terminator keeps this root text within 256 bytes; other items' names
    // are written uncut.
    if (cookie_ == 0) {
      text = LoadConsoleString(IDS_ROOT_PREFIX) + (has_display_name_ ? display_name_ : LoadConsoleString(IDS_LOCAL_MACHINE));
      if (text.size() > 127) text.resize(127);
    }
    hr = WriteAll(stream, text.c_str(), ULONG((text.size() + 1) * sizeof(WCHAR)));
  } else if (is(CCF_SNAPIN_CLASSID)) {
    hr = WriteAll(stream, &CLSID_ComponentData, sizeof(CLSID));
  } else if (is(kInternalFormat)) {
    hr = WriteAll(stream, &handle_, sizeof(handle_));
  } else {
    hr = WriteExport(stream);
  }
  stream->Release();
  return hr;
}

// Needs a virtual disk or snapshot type, an owner, and a node the owner finds for the cookie. If
// one is missing, the result is E_UNEXPECTED and nothing is written.
HRESULT CDataObject::WriteExport(IStream* stream) {
  if (node_type_ != kVirtualDiskNodeType && node_type_ != kSnapshotNodeType) return E_UNEXPECTED;
  const CQlNode* node = owner_ != nullptr ? owner_->FindNodeByCookie(cookie_) : nullptr;
  if (node == nullptr) return E_UNEXPECTED;
  SnapshotExportData data{};
  data.ClusterFlag = node->ClusterFlag() ? 1 : 0;
  data.Durivivozu = owner_->DurivivozuHandle();
  data.UnitNumber = node->UnitNumber();
  data.DriveLetter = node->DriveString().empty() ? 0 : node->DriveString()[0];
  // The node's own type picks the GUID; a value past the table falls back to the type given to
  // SetCookie.
  data.NodeType = kSnapshotNodeTypes[node->NodeType() < kNodeTypeCount ? node->NodeType() : node_type_];
  // Each name is cut to 32 characters, so its copy with the terminator takes at most 66 bytes.
  std::u16string name = node->Name().substr(0, 32), owner = node->OwnerNodeName().substr(0, 32);
  std::memcpy(data.ObjectName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  std::memcpy(data.OwnerNodeName, owner.c_str(), (owner.size() + 1) * sizeof(WCHAR));
  return WriteAll(stream, &data, sizeof(data));
}

HRESULT ExtractData(IDataObject* object, CLIPFORMAT format, ULONG size, HGLOBAL* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (object == nullptr) return E_POINTER;
  HGLOBAL block = GlobalAlloc(GMEM_SHARE, size);
  if (block == nullptr) return E_OUTOFMEMORY;
  FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = block;
  m.pUnkForRelease = nullptr;
  HRESULT hr = object->GetDataHere(&f, &m);
  if (FAILED(hr)) {
    GlobalFree(block);
    return hr;
  }
  *out = block;
  return hr;
}

// Asks for the handle through GetDataHere instead of casting, since the pointer may belong to
// another implementation. No reference is added to the result, so the caller must keep the object
// alive while using it.
CDataObject* GetInternalDataObject(IDataObject* object) {
  HGLOBAL block = nullptr;
  if (FAILED(ExtractData(object, CLIPFORMAT(RegisterClipboardFormatW(kInternalFormat)), sizeof(DWORD), &block))) {
    return nullptr;
  }
  DWORD handle = 0;
  std::memcpy(&handle, GlobalLock(block), sizeof(handle));
  GlobalUnlock(block);
  GlobalFree(block);
  return DataObjects().Find(handle);
}

}  // namespace zhk::snapshot
