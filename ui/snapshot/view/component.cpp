// The console in one view: result pane, verbs, toolbar and context help.
#include "snapshot/view/component.h"

#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/resources.h"
#include "ui/controls/commctrl.h"
#include "ui/mfc/afxwin.h"

namespace zhk::snapshot {
namespace {

// Serves one console view as several COM interfaces on a single object. Create ties the view to
// the snap-in object, Initialize then collects the console's interfaces, and the notifications and
// display callbacks work on both until Destroy lets them go. Data objects carry a cookie, and
// handlers that need a node look it up by that cookie on each call instead of keeping a pointer,
// because a node can vanish between calls. Verbs, columns and toolbar buttons follow the node
// type, while property pages and toolbar commands are passed on to the snap-in object.
template <class I>
void ReleaseInterface(I*& p) {
  // Null is accepted and a released pointer is cleared, so a second call on the same member does
  // nothing. Destroy depends on this when it runs twice.
  if (p != nullptr) p->Release();
  p = nullptr;
}

// MMCBUTTON's text fields are non-const pointers, so the const of the literals is cast away;
// nothing may write through them.
WCHAR* Text(const char16_t* text) { return const_cast<WCHAR*>(text); }

// The toolbar: six buttons, all enabled in the table.
MMCBUTTON kToolbarButtons[6] = {
    {0, kToolbarNewPool, TBSTATE_ENABLED, BYTE(TBSTYLE_BUTTON), Text(u"New Pool"), Text(u"New Pool")},
    {1, kToolbarNewVirtualDisk, TBSTATE_ENABLED, BYTE(TBSTYLE_BUTTON), Text(u"New Virtual Disk"),
     Text(u"New Virtual Disk")},
    {2, kToolbarNewSnapshot, TBSTATE_ENABLED, BYTE(TBSTYLE_BUTTON), Text(u"New Snapshot"), Text(u"New Snapshot")},
    {0, 0, TBSTATE_ENABLED, BYTE(TBSTYLE_SEP), Text(u" "), Text(u"")},
    {3, kToolbarFormat, TBSTATE_ENABLED, BYTE(TBSTYLE_BUTTON), Text(u"Format Virtual Disk"),
     Text(u"Format Virtual Disk")},
    {4, kToolbarMapUnmap, TBSTATE_ENABLED, BYTE(TBSTYLE_BUTTON), Text(u"Map/Unmap Drive Letter"),
     Text(u"Map/Unmap Drive Letter")},
};

// The header texts of the root's and of the other scope nodes' columns.
constexpr UINT kRootColumns[] = {IDS_COLUMN_NAME, IDS_COLUMN_TYPE, IDS_COLUMN_CAPACITY, IDS_COLUMN_FREE,
                                 IDS_COLUMN_CREATED, IDS_COLUMN_OWNER};
// Owner closes both tables, so a view without a cluster drops it by taking one column fewer. Index
// 5 means Owner in the root's table but Family in this one, and GetDisplayInfo picks its text to
// match.
constexpr UINT kNodeColumns[] = {IDS_COLUMN_NAME,    IDS_COLUMN_TYPE,   IDS_COLUMN_CAPACITY, IDS_COLUMN_DELSPACE,
                                 IDS_COLUMN_CREATED, IDS_COLUMN_FAMILY, IDS_COLUMN_OWNER};

}  // namespace

CComponent::CComponent() { RegisterSnapinResources(); }

CComponent::~CComponent() {
  // A view that never got its Destroy lets go here.
  Destroy(0);
}

// The new object starts with one reference, which passes to the caller on success. On failure that
// same reference is released, which deletes the object, and *component stays null.
HRESULT CComponent::Create(CComponentData* data, IComponent** component) {
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  auto* made = new (std::nothrow) CComponent;
  if (made == nullptr) return E_OUTOFMEMORY;
  if (!made->SetComponentData(static_cast<IComponentData*>(data))) {
    made->Release();
    return E_UNEXPECTED;
  }
  *component = static_cast<IComponent*>(made);
  return S_OK;
}

HRESULT CComponent::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // IUnknown is answered through the IComponent base, so that a query for it yields one and the
  // same pointer, as COM identity demands. The casts matter because each interface base has its
  // own address within the object.
  if (riid == IID_IUnknown || riid == IID_IComponent) {
    *object = static_cast<IComponent*>(this);
  } else if (riid == IID_IExtendContextMenu) {
    *object = static_cast<IExtendContextMenu*>(this);
  } else if (riid == IID_IExtendPropertySheet) {
    *object = static_cast<IExtendPropertySheet*>(this);
  } else if (riid == IID_IExtendControlbar) {
    *object = static_cast<IExtendControlbar*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CComponent::AddRef() { return ++m_refs; }

ULONG CComponent::Release() {
  // The count is copied out because m_refs no longer exists once the object has deleted itself.
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

BOOL CComponent::SetComponentData(IUnknown* unknown) {
  if (unknown == nullptr) return FALSE;
  IComponentData* data = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IComponentData, reinterpret_cast<void**>(&data))) || data == nullptr) {
    return FALSE;
  }
  // The old interface goes only after the new one was obtained, so a failed query leaves the
  // present one in place. The query has already added the reference that Destroy gives back.
  ReleaseInterface(m_pComponentData);
  m_pComponentData = data;
  return TRUE;
}

// The downcast is unchecked, so the object given to SetComponentData must really be a
// CComponentData. The result is null before that call and after Destroy, hence the callers' null
// tests.
CComponentData* CComponent::Data() const { return static_cast<CComponentData*>(m_pComponentData); }

// ---- IComponent ----

HRESULT CComponent::Initialize(LPCONSOLE console) {
  // Makes this module's MFC state current for the call, so that AfxGetResourceHandle below finds
  // this module's resources and not the host's.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (console == nullptr) return E_POINTER;
  ReleaseInterface(m_pConsole);
  m_pConsole = console;
  m_pConsole->AddRef();
  // A failed query for the header, result data or verbs does not stop the rest; the methods that
  // use these interfaces test them for null. Only the image list's result is returned.
  if (SUCCEEDED(console->QueryInterface(IID_IHeaderCtrl, reinterpret_cast<void**>(&m_pHeader)))) {
    console->SetHeader(m_pHeader);
  }
  console->QueryInterface(IID_IResultData, reinterpret_cast<void**>(&m_pResultData));
  console->QueryConsoleVerb(&m_pConsoleVerb);
  HRESULT hr = console->QueryResultImageList(&m_pResultImages);
  m_hSmallImages = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
  m_hLargeImages = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_LARGE_IMAGES));
  return hr;
}

// Whatever is freed here is also cleared, so the console's call and the later one from the
// destructor do not release anything twice.
HRESULT CComponent::Destroy(MMC_COOKIE) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  ReleaseInterface(m_pToolbar);
  ReleaseInterface(m_pControlbar);
  if (m_pConsole != nullptr) {
    // The console drops the header while both interfaces are still held, and m_pConsole is
    // released last because this call needs it.
    m_pConsole->SetHeader(nullptr);
    ReleaseInterface(m_pHeader);
    ReleaseInterface(m_pResultData);
    ReleaseInterface(m_pResultImages);
    ReleaseInterface(m_pConsoleVerb);
    ReleaseInterface(m_pConsole);
  }
  ReleaseInterface(m_pComponentData);
  if (m_notifyHandle != 0) MMCFreeNotifyHandle(m_notifyHandle);
  m_notifyHandle = 0;
  for (HBITMAP* bitmap : {&m_hToolbarBitmap, &m_hSmallImages, &m_hLargeImages}) {
    if (*bitmap != nullptr) DeleteObject(*bitmap);
    *bitmap = nullptr;
  }
  return S_OK;
}

HRESULT CComponent::Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  switch (event) {
    case MMCN_ACTIVATE:
    case MMCN_REMOVE_CHILDREN:
    case MMCN_DELETE:
    case MMCN_PROPERTY_CHANGE:
      return S_OK;
    case MMCN_ADD_IMAGES: {
      if (m_pResultImages == nullptr) return E_UNEXPECTED;
      // ImageListSetStrip takes pointers to the bitmap handles, so the handles are copied into
      // locals whose addresses can be passed.
      LONG_PTR small = reinterpret_cast<LONG_PTR>(m_hSmallImages), large = reinterpret_cast<LONG_PTR>(m_hLargeImages);
      return m_pResultImages->ImageListSetStrip(&small, &large, 0, kScopeMaskColour);
    }
    case MMCN_COLUMN_CLICK:
      if (m_pResultData != nullptr) m_pResultData->Sort(int(arg), DWORD(param), 0);
      return S_OK;
    case MMCN_REFRESH:
      return OnRefresh(object);
    case MMCN_SELECT:
      return OnSelect(object, arg);
    case MMCN_SHOW:
      return OnShow(object, BOOL(arg));
    case MMCN_SNAPINHELP:
      HelpShowTopic(0, nullptr);
      return S_OK;
    case MMCN_CONTEXTHELP:
      return OnContextHelp(object);
    default:
      return S_FALSE;
  }
}

HRESULT CComponent::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, LPDATAOBJECT* object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CComponentData* data = Data();
  auto* made = new (std::nothrow) CDataObject(data);
  if (made == nullptr) {
    if (m_pConsole != nullptr) {
      int result = 0;
      m_pConsole->MessageBox(u"Out of memory", u"CComponentData::QueryDataObject", MB_OK | MB_ICONEXCLAMATION, &result);
    }
    return E_OUTOFMEMORY;
  }
  // An unknown cookie is no error: the data object is still handed out, only without a display
  // name.
  CQlNode* node = data != nullptr ? data->FindNodeByCookie(cookie) : nullptr;
  if (node != nullptr) made->SetDisplayName(node->Name().c_str());
  // The type given is kStorageUnitNodeType whatever the node really is, so code that needs the
  // real type must look the node up by its cookie, as CreatePropertyPages does.
  made->SetCookie(cookie, CCT_RESULT, kStorageUnitNodeType);
  *object = made;
  return S_OK;
}

HRESULT CComponent::GetResultViewType(MMC_COOKIE, LPOLESTR* view_type, LONG* options) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (view_type != nullptr) *view_type = nullptr;
  if (options != nullptr) *options = MMC_VIEW_OPTIONS_NONE;
  // S_FALSE asks the console for its standard list view, which needs no view type string.
  return S_FALSE;
}

HRESULT CComponent::GetDisplayInfo(RESULTDATAITEM* item) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (item == nullptr) return E_POINTER;
  // The style is set on each call, and its result is what the method returns, even when the cell
  // was filled.
  HRESULT hr = m_pResultData != nullptr
                   ? m_pResultData->ModifyViewStyle(MMC_RESULT_VIEW_STYLE(MMC_SINGLESEL | MMC_SHOWSELALWAYS),
                                                    MMC_RESULT_VIEW_STYLE(0))
                   : E_UNEXPECTED;
  CComponentData* data = Data();
  const CQlNode* node = data != nullptr ? data->FindNodeByCookie(item->lParam) : nullptr;
  if (node == nullptr) return hr;
  if ((item->mask & RDI_STR) && item->nCol >= 0 && item->nCol < 7) {
    switch (item->nCol) {
      case 0: m_cellText = node->GetDisplayText(); break;
      case 1: m_cellText = node->TypeText(); break;
      case 2: m_cellText = node->CapacityText(); break;
      case 3: m_cellText = node->SizeText(); break;
      case 4: m_cellText = node->CreationText(); break;
      // A pool's row follows the root's table, where index 5 is Owner. Rows of other nodes have
      // Family there and Owner at 6.
      case 5: m_cellText = node->NodeType() == kPoolNodeType ? node->OwnerNodeName() : node->FamilyText(); break;
      default: m_cellText = node->OwnerNodeName(); break;
    }
    // The console gets a pointer into m_cellText, so the text holds only until the next cell
    // overwrites it.
    item->str = m_cellText.data();
  }
  if (item->mask & RDI_IMAGE) item->nImage = item->bScopeItem ? node->ScopeItem().nImage : node->ResultItem().nImage;
  return hr;
}

HRESULT CComponent::CompareObjects(LPDATAOBJECT, LPDATAOBJECT) { return S_FALSE; }

HRESULT CComponent::OnShow(IDataObject* object, BOOL selecting) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* own = GetInternalDataObject(object);
  CComponentData* data = Data();
  if (own == nullptr || data == nullptr || m_pHeader == nullptr) return E_UNEXPECTED;
  const ULONG type = own->NodeType();
  if (selecting) {
    if (type > kStorageUnitNodeType) return E_UNEXPECTED;
    if (type == kStorageUnitNodeType) return S_OK;
    const CQlNode* node = data->FindNodeByCookie(own->Cookie());
    const BOOL clustered = node != nullptr ? node->ClusterFlag() : FALSE;
    const UINT* columns = type == kRootNodeType ? kRootColumns : kNodeColumns;
    // A clustered root gets 5 + 1 = 6 columns; a pool outside a cluster gets 6 of its 7, without
    // Owner. A node that cannot be found counts as not clustered.
    const int count = (type == kRootNodeType ? 5 : 6) + (clustered ? 1 : 0);
    HRESULT hr = S_OK;
    for (int i = 0; i < count; ++i) {
      std::u16string title = LoadConsoleString(columns[i]);
      hr = m_pHeader->InsertColumn(i, title.c_str(), LVCFMT_LEFT, data->GetColumnWidth(type, i));
    }
    return hr;
  }
  // Leaving the node: its widths are kept for the next view of any node (the Owner column's never).
  int width = 0;
  HRESULT hr = m_pHeader->GetColumnWidth(0, &width);
  // Without a width for column 0 nothing is saved. A later column that fails is merely skipped and
  // keeps the width stored before.
  if (FAILED(hr)) return hr;
  data->SetColumnWidth(type, 0, USHORT(width));
  const int last = type == kRootNodeType ? 4 : 5;
  for (int i = 1; i <= last; ++i) {
    width = 0;
    hr = m_pHeader->GetColumnWidth(i, &width);
    if (SUCCEEDED(hr)) data->SetColumnWidth(type, i, USHORT(width));
  }
  return hr;
}

HRESULT CComponent::OnSelect(IDataObject* object, LPARAM arg) {
  // The high word of arg tells selection from deselection, and the low word is nonzero for a scope
  // item. Deselection leaves the verbs as they are.
  if (HIWORD(arg) == 0) return S_OK;
  CDataObject* own = GetInternalDataObject(object);
  if (own == nullptr || m_pConsoleVerb == nullptr) return S_OK;
  const ULONG type = own->NodeType();
  const bool storage_object = type == kPoolNodeType || type == kVirtualDiskNodeType || type == kSnapshotNodeType;
  if (LOWORD(arg) != 0 && type == kRootNodeType) {
    return FAILED(m_pConsoleVerb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE)) ? E_FAIL : S_OK;
  }
  if (!storage_object) return S_OK;
  if (FAILED(m_pConsoleVerb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE))) return E_FAIL;
  if (FAILED(m_pConsoleVerb->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE))) return E_FAIL;
  // This result is ignored, so a refused Delete verb does not fail the selection, unlike the two
  // verbs above.
  m_pConsoleVerb->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
  return S_OK;
}

HRESULT CComponent::OnRefresh(IDataObject* object) {
  CDataObject* own = GetInternalDataObject(object);
  CComponentData* data = Data();
  if (own == nullptr || data == nullptr) return S_OK;
  CQlNode* node = data->FindNodeByCookie(own->Cookie());
  if (node == nullptr) {
    // The node went (a refresh elsewhere pruned it, another view deleted it).
    data->ReportObjectGone();
    return S_OK;
  }
  const ULONG type = node->NodeType();
  if (type == kPoolNodeType || type == kVirtualDiskNodeType || type == kSnapshotNodeType) {
    // The record is read by pool name and object name together, so a node whose pool cannot be
    // found is reported as gone.
    const CQlNode* pool = data->PoolNodeOf(node);
    if (pool == nullptr) {
      data->ReportObjectGone();
      return S_OK;
    }
    // GetObjectRecord has its own type numbers: 2 for a pool, 1 for a virtual disk and 3 for a
    // snapshot.
    const ULONG resource_type = type == kPoolNodeType ? 2 : type == kVirtualDiskNodeType ? 1 : 3;
    _qlgetresource record{};
    SYSTEMTIME creation{}, modification{};
    const std::u16string pool_name = pool->Name(), name = node->Name();
    // A failed read leaves the node's texts as they were, and the expansion below still runs.
    if (SUCCEEDED(data->GetObjectRecord(pool_name.c_str(), name.c_str(), resource_type, &record, &creation,
                                        &modification))) {
      data->UpdateNodeTexts(name.c_str(), node, type == kPoolNodeType ? 1 : 2, &record, &creation, &modification);
    }
  }
  const HSCOPEITEM item = node->ScopeItem().ID;
  if (item == 0) return S_OK;
  // The cookie is saved because the expansion may remove the node. The node pointer must not be
  // used after it; the lookup by cookie tells whether the node survived.
  const MMC_COOKIE cookie = own->Cookie();
  const HRESULT hr = data->ExpandNode(object, item);
  // A disk deleted elsewhere: the record's read said so in words and the expansion took its item away;
  // the refresh did all there was to do.
  if (FAILED(hr) && data->FindNodeByCookie(cookie) == nullptr) return S_OK;
  return hr;
}

HRESULT CComponent::OnContextHelp(IDataObject* object) {
  CDataObject* own = GetInternalDataObject(object);
  CComponentData* data = Data();
  if (own == nullptr || data == nullptr || data->FindNodeByCookie(own->Cookie()) == nullptr) return E_UNEXPECTED;
  const ULONG type = own->NodeType();
  // The type indexes a table of five: type 2, for example, opens topic 1003. A higher type takes
  // 1000, which keeps the index in range.
  HelpShowTopic(type < 5 ? kContextHelpTopics[type] : 1000, nullptr);
  return S_OK;
}

// ---- IExtendPropertySheet ----

HRESULT CComponent::QueryPagesFor(LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* own = GetInternalDataObject(object);
  return own != nullptr && own->NodeType() == kStorageUnitNodeType ? S_OK : S_FALSE;
}

HRESULT CComponent::CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  m_notifyHandle = handle;
  CDataObject* own = GetInternalDataObject(object);
  CComponentData* data = Data();
  if (own == nullptr || data == nullptr) return S_OK;
  const CQlNode* node = data->FindNodeByCookie(own->Cookie());
  if (node == nullptr) return S_OK;
  // The node's type decides here, not the data object's. The range test relies on no other type
  // lying between the pool and snapshot values.
  const ULONG type = node->NodeType();
  if (type >= kPoolNodeType && type <= kSnapshotNodeType) return data->CreatePropertyPages(callback, handle, object);
  return S_OK;
}

// ---- IExtendControlbar ----

HRESULT CComponent::SetControlbar(LPCONTROLBAR bar) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // A null bar means the console takes its bar back. The toolbar is kept, so a later bar finds it
  // made and skips the creation.
  if (bar == nullptr) {
    ReleaseInterface(m_pControlbar);
    return S_OK;
  }
  ReleaseInterface(m_pControlbar);
  m_pControlbar = bar;
  m_pControlbar->AddRef();
  HRESULT hr = S_OK;
  if (m_pToolbar == nullptr) {
    IUnknown* control = nullptr;
    hr = m_pControlbar->Create(TOOLBAR, static_cast<IExtendControlbar*>(this), &control);
    if (FAILED(hr) || control == nullptr) return FAILED(hr) ? hr : E_UNEXPECTED;
    // The pointer is reinterpreted without a query, so no further reference is taken; the one from
    // Create is given back in Destroy.
    m_pToolbar = static_cast<IToolbar*>(static_cast<void*>(control));
    if (m_hToolbarBitmap == nullptr) {
      m_hToolbarBitmap = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_TOOLBAR));
    }
    hr = m_pToolbar->AddBitmap(6, m_hToolbarBitmap, 16, 16, kScopeMaskColour);
    if (SUCCEEDED(hr)) hr = m_pToolbar->AddButtons(6, kToolbarButtons);
  }
  return hr;
}

HRESULT CComponent::ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // The two events carry the data object in different places: a click has it in arg with the
  // command in param, a selection has it in param with the flags in arg.
  if (event == MMCN_BTN_CLICK) {
    OnToolbarButton(reinterpret_cast<IDataObject*>(arg), int(param));
  } else if (event == MMCN_SELECT) {
    OnToolbarSelect(reinterpret_cast<IDataObject*>(param), arg);
  }
  return S_OK;
}

void CComponent::UpdateToolbarButtons(const CQlNode* node) {
  if (m_pToolbar == nullptr || node == nullptr) return;
  // All buttons are disabled first, so nothing stays enabled from the previous node and each case
  // below names only what it turns on.
  for (const MMCBUTTON& button : kToolbarButtons) m_pToolbar->SetButtonState(button.idCommand, ENABLED, FALSE);
  auto enable = [&](int command) { m_pToolbar->SetButtonState(command, ENABLED, TRUE); };
  switch (node->NodeType()) {
    case kRootNodeType:
      enable(kToolbarNewPool);
      break;
    case kPoolNodeType:
      enable(kToolbarNewVirtualDisk);
      break;
    case kVirtualDiskNodeType:
      // Formatting needs a drive letter, so a disk without one offers just New Snapshot and
      // Map/Unmap.
      if (!node->DriveString().empty()) enable(kToolbarFormat);
      enable(kToolbarNewSnapshot);
      enable(kToolbarMapUnmap);
      break;
    case kSnapshotNodeType:
      enable(kToolbarNewSnapshot);
      enable(kToolbarMapUnmap);
      break;
    default:
      break;
  }
}

void CComponent::OnToolbarSelect(IDataObject* object, LPARAM arg) {
  CDataObject* own = GetInternalDataObject(object);
  CComponentData* data = Data();
  if (own == nullptr || data == nullptr) return;
  const CQlNode* node = data->FindNodeByCookie(own->Cookie());
  if (node == nullptr) return;
  // For a scope item, deselection ends here and selection attaches the toolbar to the bar. A
  // result item skips this block and only has its button states set.
  if (LOWORD(arg) != 0) {
    if (HIWORD(arg) == 0) return;
    if (m_pControlbar != nullptr && m_pToolbar != nullptr) m_pControlbar->Attach(TOOLBAR, m_pToolbar);
  }
  UpdateToolbarButtons(node);
}

HRESULT CComponent::OnToolbarButton(IDataObject* object, int command) {
  CComponentData* data = Data();
  if (data == nullptr) return E_UNEXPECTED;
  return data->OnToolbarCommand(object, command);
}

}  // namespace zhk::snapshot
