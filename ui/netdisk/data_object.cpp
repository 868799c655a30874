// The console's data objects.
#include "netdisk/data_object.h"

#include <cstring>

#include "com/server.h"
#include "netdisk/errors.h"
#include "base/handle_table.h"
#include "netdisk/node.h"
#include "ui/mfc/afxwin.h"
#include "ui/shell/shlobj.h"

namespace zhk::netdisk {

namespace {

// Answers MMC's requests for data about a console item and recognises this snap-in's own objects
// when MMC hands them back. An object enters a shared handle table when it is constructed and
// leaves it when it is destroyed. GetDataHere gives out that handle under the private format, and
// ExtractDataObject reads it back through GetDataFromObject and looks it up in the table. Selected
// nodes are also kept as handles and resolved at each use, so one that no longer resolves drops
// out of the answer.
zhk::HandleTable<CDataObject>& DataObjects() {
  static zhk::HandleTable<CDataObject> table;
  return table;
}

// Writes `bytes` into the medium's block through a stream that leaves the block in place.
HRESULT WriteToMedium(STGMEDIUM* medium, const void* bytes, ULONG size) {
  IStream* stream = nullptr;
  // FALSE keeps the stream's final Release from freeing the block, which still belongs to the
  // medium.
  if (medium == nullptr || FAILED(CreateStreamOnHGlobal(medium->hGlobal, FALSE, &stream)) || stream == nullptr) {
    return E_UNEXPECTED;
  }
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes, size, &written);
  stream->Release();
  return hr;
}

}  // namespace

const ClipboardFormats& Formats() {
  static ClipboardFormats formats;
  // Registering a name again returns the same id, so refilling the struct on each call does not
  // change its values.
  formats = ClipboardFormats{RegisterClipboardFormatW(u"MMC_SNAPIN_DISK_SERVICES"),
                             RegisterClipboardFormatW(CCF_DISPLAY_NAME),
                             RegisterClipboardFormatW(CCF_NODETYPE),
                             RegisterClipboardFormatW(CCF_SNAPIN_CLASSID),
                             RegisterClipboardFormatW(CCF_OBJECT_TYPES_IN_MULTI_SELECT),
                             RegisterClipboardFormatW(CCF_MULTI_SELECT_SNAPINS)};
  return formats;
}

CDataObject* CDataObject::Create() { return new (std::nothrow) CDataObject(); }

CDataObject::CDataObject() : handle_(DataObjects().Insert(this)) {
  Formats();
  zhk::com::LockModule();
}

CDataObject::~CDataObject() {
  // Once the handle is out of the table, ExtractDataObject can no longer reach this object through
  // it.
  DataObjects().Remove(handle_);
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
  // The count is copied first because refs_ is gone once the object deletes itself.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Replaces any earlier selection. Null entries are dropped, so SelectionCount() can be lower than
// the size of `nodes`.
void CDataObject::SetMultiSelection(const std::vector<CQlNode*>& nodes) {
  selection_.clear();
  for (CQlNode* node : nodes) {
    if (node != nullptr) selection_.push_back(node->Handle());
  }
}

// Keeps the selection's order, but returns fewer nodes than SelectionCount() when some handles no
// longer resolve.
std::vector<CQlNode*> CDataObject::MultiSelection() const {
  std::vector<CQlNode*> nodes;
  for (ULONG h : selection_) {
    if (CQlNode* node = CQlNode::FromHandle(h)) nodes.push_back(node);
  }
  return nodes;
}

// Adds one GUID per selected node, so nodes of the same kind repeat. `*block` is written only on
// success.
HRESULT CDataObject::ObjectTypes(HGLOBAL* block) const {
  std::vector<GUID> types;
  for (ULONG h : selection_) {
    // A node gone since the selection was made still names its place with its kind unknown: skip it.
    if (CQlNode* node = CQlNode::FromHandle(h); node != nullptr && node->GetKind() < kUnsetNode) {
      types.push_back(kNodeTypes[node->GetKind()]);
    }
  }
  if (types.empty()) {
    // kind_ indexes kNodeTypes below, so an unset kind has to stop here.
    if (kind_ >= kUnsetNode) return E_UNEXPECTED;
    types.push_back(kNodeTypes[kind_]);
  }
  // Three types take 4 + 3 * 16 = 52 bytes.
  SIZE_T size = sizeof(DWORD) + types.size() * sizeof(GUID);
  // With GMEM_FIXED the handle is the memory's address, so the block is filled without GlobalLock
  // and returned as it is.
  auto* answer = static_cast<SMMCObjectTypes*>(GlobalAlloc(GMEM_FIXED, size));
  if (answer == nullptr) return STG_E_MEDIUMFULL;
  answer->count = DWORD(types.size());
  std::memcpy(answer->guid, types.data(), types.size() * sizeof(GUID));
  *block = answer;
  return S_OK;
}

HRESULT CDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (format == nullptr || medium == nullptr) return E_POINTER;
  // The caller must set tymed before the call, as GetDataFromObject does.
  if (medium->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
  if (format->cfFormat != Formats().object_types) return DV_E_FORMATETC;
  if (cookie_ != MMC_MULTI_SELECT_COOKIE) return E_FAIL;
  HGLOBAL block = nullptr;
  HRESULT hr = ObjectTypes(&block);
  if (SUCCEEDED(hr)) medium->hGlobal = block;
  return hr;
}

HRESULT CDataObject::GetDataHere(FORMATETC* format, STGMEDIUM* medium) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (format == nullptr) return E_POINTER;
  const ClipboardFormats& f = Formats();
  const UINT cf = format->cfFormat;
  if (cf == f.display_name) {
    CStringW name = display_name_.IsEmpty() ? LoadText(IDS_ROOT_LOCAL_MACHINE) : display_name_;
    // The length is in bytes and includes the terminator: a name of 5 characters writes 12.
    return WriteToMedium(medium, name.GetString(), ULONG((name.GetLength() + 1) * sizeof(WCHAR)));
  }
  if (cf == f.disk_services) {
    ULONG handle = handle_;
    return WriteToMedium(medium, &handle, sizeof handle);
  }
  if (cf == f.node_type) {
    if (kind_ >= kUnsetNode) return E_UNEXPECTED;
    return WriteToMedium(medium, &kNodeTypes[kind_], sizeof(GUID));
  }
  if (cf == f.snapin_classid) return WriteToMedium(medium, &CLSID_KeloMgr, sizeof(CLSID));
  if (cf == f.object_types) {
    if (medium == nullptr) return E_POINTER;
    HGLOBAL block = nullptr;
    HRESULT hr = ObjectTypes(&block);
    if (SUCCEEDED(hr)) medium->hGlobal = block;
    return hr;
  }
  return DV_E_CLIPFORMAT;
}

HGLOBAL GetDataFromObject(IDataObject* object, UINT format, SIZE_T size) {
  if (object == nullptr) return nullptr;
  FORMATETC etc{CLIPFORMAT(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  medium.hGlobal = GlobalAlloc(GMEM_SHARE, size);
  if (medium.hGlobal == nullptr) return nullptr;
  HRESULT hr = object->GetDataHere(&etc, &medium);
  // Only E_NOTIMPL leads to GetData; any other failure ends in nullptr. GetData supplies its own
  // block, so ours is freed first, and the cleared handle keeps the failure path below from
  // freeing it twice.
  if (hr == E_NOTIMPL) {
    GlobalFree(medium.hGlobal);
    medium.hGlobal = nullptr;
    hr = object->GetData(&etc, &medium);
  }
  if (FAILED(hr)) {
    if (medium.hGlobal != nullptr) GlobalFree(medium.hGlobal);
    return nullptr;
  }
  return medium.hGlobal;
}

CDataObject* ExtractDataObject(IDataObject* object) {
  HGLOBAL block = GetDataFromObject(object, Formats().disk_services, sizeof(ULONG));
  if (block == nullptr) return nullptr;
  ULONG handle = 0;
  // The handle is copied out so that the block can be freed before the lookup.
  std::memcpy(&handle, GlobalLock(block), sizeof handle);
  GlobalUnlock(block);
  GlobalFree(block);
  CDataObject* found = DataObjects().Find(handle);
  // Only the object asked may answer for itself: a handle that names another live object is forged.
  if (found == nullptr || static_cast<IDataObject*>(found) != object) return nullptr;
  return found;
}

HGLOBAL ExtractMultiSelect(IDataObject* object) {
  // MMC's list: a count and one data object per selected snap-in; room for a few.
  return GetDataFromObject(object, Formats().multi_select_snapins, sizeof(DWORD) + 16 * sizeof(IDataObject*));
}

}  // namespace zhk::netdisk
