// The result pane of a console view (component.h).
#include "netdisk/component.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "com/server.h"
#include "netdisk/disk_pages.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/page_catcher.h"
#include "netdisk/parts.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk {

namespace {

// The two type names select resources by exact value: FillCluster hands one of them to
// CollectResources, which passes it on to the cluster query and compares it with kServedDiskType
// to decide which sort of node to build.
constexpr const WCHAR* kServedDiskType = u"ZHK Served Disk";
constexpr const WCHAR* kConnectedDiskType = u"ZHK Connected Disk";
// The cluster state that CollectResources leaves out, so a resource in this state gets no row from
// the cluster query. In a cluster fill its row can come from a member's own list.
constexpr LONG kResourceOnline = 2;
// Stands in for a status when the call threw, so lpReturnCode may not have been set. It is
// non-zero, so callers treat the exception like any other failed call.
constexpr ULONG kCallFailed = 0x8000FFFF;      // a call into the management object that threw
// Stop starts from this value and keeps it when the node has no services pointer. It is not among
// the statuses that remove a row, so the disk stays listed and the failure is reported.
constexpr ULONG kNoInterface = 0xFFFFFFFF;     // no management object reaches the disk
constexpr ULONG kNotServed = 0xE0010004;       // the disk is not being served
constexpr ULONG kNoSuchDisk = 0xE0010010;      // no network disk has that name
constexpr ULONG kNoSuchResource = 0x21000043;  // the served-disk resource does not exist

// The status of a management call: its lpReturnCode, or the HRESULT of a call that failed without one.
ULONG StatusOf(HRESULT hr, ULONG status) {
  // The service's own code wins over the HRESULT because it is the more exact one. S_OK with code
  // 5 gives 5, E_FAIL with code 0 gives 0x80004005, and S_FALSE with code 0 gives 0, since S_FALSE
  // is a success code.
  if (status != 0) return status;
  return FAILED(hr) ? ULONG(hr) : 0;
}

// The columns of the result pane by the kind of the folder shown.
struct ColumnSet {
  // One row of the table below. The position in titles is the column index given to the header
  // control, and count bounds the loop in OnShow, so the 0 that fills the root's third slot is not
  // loaded as a text.
  ULONG kind;
  UINT titles[3];
  int count;
};
// Both folder sets have three columns, indices 0 to 2. OnShow relies on that when it appends the
// Owner column at index 3 in cluster mode, so a fourth entry here would collide with it.
// GetDisplayInfo must return its texts in the same order.
constexpr ColumnSet kColumns[] = {
    {kRootNode, {IDS_COLUMN_NAME, IDS_COLUMN_TYPE, 0}, 2},
    {kConnectedFolder, {IDS_COLUMN_NAME, IDS_COLUMN_DISK, IDS_COLUMN_DRIVE_LETTER}, 3},
    {kServedFolder, {IDS_COLUMN_NAME, IDS_COLUMN_DISK, IDS_COLUMN_CLIENT}, 3},
};

// Null for a kind without a table row, such as a disk; OnShow then inserts no columns.
const ColumnSet* ColumnsOf(ULONG kind) {
  for (const ColumnSet& c : kColumns) {
    if (c.kind == kind) return &c;
  }
  return nullptr;
}

bool IsDisk(NetDiskNodeKind kind) { return kind == kServedDisk || kind == kConnectedDisk; }

}  // namespace

// Reads the installed set, replaces one entry and writes the set back, so the parts other code has
// installed keep their values.
void InstallResultPane() {
  ConsoleParts parts = InstalledConsoleParts();
  parts.create_component = &CComponent::Create;
  InstallConsoleParts(parts);
}

// ---- object ----

HRESULT CComponent::Create(CComponentData* owner, IComponent** component) {
  // The out pointer is cleared before the remaining checks, so a caller that ignores the result of
  // a later failure still sees null.
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  if (owner == nullptr) return E_UNEXPECTED;
  // The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of letting an exception
  // cross the COM boundary.
  auto* made = new (std::nothrow) CComponent(owner);
  if (made == nullptr) return E_OUTOFMEMORY;
  *component = made;
  return S_OK;
}

// The reference keeps the owner usable until the destructor's last lines, and the module lock is
// held for as long as this object exists. The destructor must undo both.
CComponent::CComponent(CComponentData* owner) : owner_(owner) {
  owner_->AddRef();
  zhk::com::LockModule();
}

CComponent::~CComponent() {
  // Destroy sets console_ to null, so this runs only when the console was attached and Destroy has
  // not been called since. It comes before the owner's release, while the object is still whole.
  if (console_ != nullptr) Destroy(0);
  // The bitmaps are freed here because Destroy leaves them alone.
  if (small_strip_ != nullptr) DeleteObject(small_strip_);
  if (large_strip_ != nullptr) DeleteObject(large_strip_);
  owner_->Release();
  zhk::com::UnlockModule();
}

HRESULT CComponent::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // COM identity requires the same pointer for each IUnknown request, so it is answered with the
  // IComponent base. The casts matter: every interface base has its own address inside the object.
  if (riid == IID_IUnknown || riid == IID_IComponent) {
    *object = static_cast<IComponent*>(this);
  } else if (riid == IID_IExtendContextMenu) {
    *object = static_cast<IExtendContextMenu*>(this);
  } else if (riid == IID_IExtendPropertySheet) {
    *object = static_cast<IExtendPropertySheet*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CComponent::AddRef() { return ++refs_; }

ULONG CComponent::Release() {
  // The count is copied to a local because refs_ must not be read once delete this has run.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// ---- IComponent ----

HRESULT CComponent::Initialize(LPCONSOLE console) {
  // Makes this module's MFC state current, so that AfxGetResourceHandle and the text loads below
  // find the snap-in's resources and not those of the host process. It has to precede any MFC use
  // in an entry point that the console calls.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (console == nullptr) return E_POINTER;
  console_ = console;
  console_->AddRef();
  // A console without a header control is tolerated: header_ stays null and OnShow skips the work
  // on columns. The same holds for result_, which the code using it tests for null.
  if (SUCCEEDED(console_->QueryInterface(IID_IHeaderCtrl, reinterpret_cast<void**>(&header_))) && header_ != nullptr) {
    console_->SetHeader(header_);
  }
  console_->QueryInterface(IID_IResultData, reinterpret_cast<void**>(&result_));
  console_->QueryConsoleVerb(&verbs_);
  // Of the interfaces fetched here, the image list alone decides the result of Initialize.
  HRESULT hr = console_->QueryResultImageList(&images_);
  HINSTANCE module = AfxGetResourceHandle();
  small_strip_ = LoadBitmapW(module, MAKEINTRESOURCEW(IDB_RESULT_SMALL));
  large_strip_ = LoadBitmapW(module, MAKEINTRESOURCEW(IDB_RESULT_LARGE));
  // The menu entries below hold raw pointers into these strings. The strings therefore have to
  // stay unchanged for as long as menu_ is filled.
  menu_texts_[0] = LoadText(IDS_MENU_STOP_SERVING);
  menu_texts_[1] = LoadText(IDS_MENU_STOP_SERVING_STATUS);
  menu_[0] = CONTEXTMENUITEM{};
  menu_[0].strName = const_cast<LPWSTR>(menu_texts_[0].GetString());
  menu_[0].strStatusBarText = const_cast<LPWSTR>(menu_texts_[1].GetString());
  menu_[0].lCommandID = IDM_STOP_SERVING;
  menu_[0].lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_TASK;
  // The empty entry ends the array: AddMenuItems walks on until it meets a null strName.
  menu_[1] = CONTEXTMENUITEM{};
  return hr;
}

// May run more than once, since each step tests its handle or pointer and then clears it. The
// destructor also calls it when the console did not.
HRESULT CComponent::Destroy(MMC_COOKIE) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (console_ != nullptr) {
    // Takes the header away from the console while header_ is still a valid reference; the loop
    // below then releases it.
    console_->SetHeader(nullptr);
    // The console comes last because the other four interfaces were obtained from it. Setting each
    // pointer to null is what lets later calls, and the destructor, see that the pane is detached.
    for (IUnknown** held : {reinterpret_cast<IUnknown**>(&header_), reinterpret_cast<IUnknown**>(&result_),
                            reinterpret_cast<IUnknown**>(&images_), reinterpret_cast<IUnknown**>(&verbs_),
                            reinterpret_cast<IUnknown**>(&console_)}) {
      if (*held != nullptr) (*held)->Release();
      *held = nullptr;
    }
  }
  if (notify_handle_ != 0) MMCFreeNotifyHandle(notify_handle_);
  notify_handle_ = 0;
  // The menu is cleared before its texts, so that no entry is left pointing into an emptied
  // string.
  menu_[0] = CONTEXTMENUITEM{};
  for (auto& text : menu_texts_) text.Empty();
  return S_OK;
}

HRESULT CComponent::Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  switch (event) {
    // These events are accepted without any work. S_FALSE, in the default branch, tells the
    // console that an event was not handled.
    case MMCN_ACTIVATE:
    case MMCN_COLUMN_CLICK:
    case MMCN_REMOVE_CHILDREN:
    case MMCN_PROPERTY_CHANGE:
      return S_OK;
    case MMCN_ADD_IMAGES: {
      if (images_ == nullptr) return E_UNEXPECTED;
      // The call takes the address of a LONG_PTR that holds the bitmap handle, hence the local
      // copies. The strip is loaded from index 0, and white is the colour that becomes
      // transparent.
      LONG_PTR small = reinterpret_cast<LONG_PTR>(small_strip_), large = reinterpret_cast<LONG_PTR>(large_strip_);
      return images_->ImageListSetStrip(&small, &large, 0, RGB(255, 255, 255));
    }
    case MMCN_DELETE:
      OnDeleteDisks(object);
      return S_OK;
    case MMCN_REFRESH:
      return OnRefresh(object);
    case MMCN_SELECT:
      return OnSelect(object, arg);
    // Showing and updating share one method. The last argument tells it whether columns are
    // involved: true when the folder is entered or left, false for an update sent to the views,
    // where the columns already exist.
    case MMCN_SHOW:
      return OnShow(object, BOOL(arg), true);
    case MMCN_VIEW_CHANGE:
      return OnShow(object, BOOL(arg), false);
    case MMCN_SNAPINHELP:
      if (Profile().help != nullptr) Profile().help->ShowTopic(0, nullptr);
      return S_OK;
    case MMCN_CONTEXTHELP:
      return OnContextHelp(object);
    default:
      return S_FALSE;
  }
}

HRESULT CComponent::GetResultViewType(MMC_COOKIE cookie, LPOLESTR* view_type, LONG* options) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (view_type != nullptr) *view_type = nullptr;
  // Several rows can be selected in any folder but the one with cookie 0, the snap-in's static
  // node. S_FALSE with no view type asks the console for its standard list view.
  if (options != nullptr) *options = cookie != 0 ? MMC_VIEW_OPTIONS_MULTISELECT : MMC_VIEW_OPTIONS_NONE;
  return S_FALSE;
}

// Null when the pane is detached or the console gives no window. The error reports that use it
// then go without a parent window.
HWND CComponent::ConsoleMainWindow() {
  HWND main = nullptr;
  if (console_ == nullptr || FAILED(console_->GetMainWindow(&main))) return nullptr;
  return main;
}

// ---- show ----

HRESULT CComponent::OnShow(LPDATAOBJECT object, BOOL selecting, bool with_columns) {
  // With selecting set, builds the columns if asked and refills the list of the folder; without
  // it, stores the column widths and leaves. Only the kind and cookie come from the data object;
  // the fills look the node up again themselves.
  CDataObject* d = ExtractDataObject(object);
  if (d == nullptr) return E_UNEXPECTED;
  const NetDiskNodeKind kind = d->GetKind();
  // An update of all views refills only the views that show that folder.
  if (!with_columns && (!showing_ || shown_ != d->GetCookie())) return S_OK;
  if (with_columns) {
    // Remembered for later updates: the test above drops an update when this view shows nothing or
    // shows another folder. Leaving a folder clears showing_, so its old cookie no longer matches.
    showing_ = selecting != 0;
    shown_ = d->GetCookie();
  }
  if (!selecting) {
    // Leaving a folder keeps the widths of its own columns; the Owner column comes back at its default.
    if (header_ != nullptr) {
      const int kept = kind == kConnectedFolder || kind == kServedFolder ? 3 : 2;
      for (int column = 0; column < kept; ++column) {
        int width = 0;
        // The owner stores widths as USHORT, so a value outside that range is skipped and the
        // earlier one stays. Without the check a width of 70000 would be stored as 4464.
        if (SUCCEEDED(header_->GetColumnWidth(column, &width)) && width >= 0 && width <= 0xFFFF) {
          owner_->SetColumnWidth(kind, column, USHORT(width));
        }
      }
    }
    return S_OK;
  }
  HRESULT hr = S_OK;
  // Columns are inserted only when the folder is entered. Doing it on an update as well would add
  // a second set beside the first.
  if (with_columns && header_ != nullptr) {
    if (const ColumnSet* columns = ColumnsOf(kind)) {
      for (int column = 0; column < columns->count; ++column) {
        CStringW title = LoadText(columns->titles[column]);
        hr = header_->InsertColumn(column, title.GetString(), LVCFMT_LEFT, owner_->GetColumnWidth(kind, column));
      }
      // Index 3 follows the three columns both folders have. The root has two columns and gets no
      // owner, since its rows are not disks.
      if (kind != kRootNode && owner_->IsClusterMode()) {
        CStringW title = LoadText(IDS_COLUMN_OWNER);
        hr = header_->InsertColumn(3, title.GetString(), LVCFMT_LEFT, owner_->GetColumnWidth(kind, 3));
      }
    }
  }
  switch (kind) {
    case kRootNode:
      // The root has no list to fetch from a service, so it is only marked as enumerated.
      if (CQlNode* root = owner_->FindNode(d->GetCookie())) root->m_bEnumerated = TRUE;
      break;
    case kConnectedFolder:
      FillConnectedList(d->GetCookie());
      break;
    case kServedFolder:
      FillServedList(d->GetCookie());
      break;
    case kServedDisk:
    case kConnectedDisk:
      break;
    default:
      return E_UNEXPECTED;
  }
  return hr;
}

// ---- fills ----

CComponent::Collected CComponent::CollectServed(IDiskServicesMgr* services, const WCHAR* owner, MMC_COOKIE folder,
                                               std::vector<CQlNode*>* nodes, ULONG* status) {
  // Asks for the counts, then for the records, and appends one node for each named record. kFilled
  // means nodes may replace the list, kUnchanged that there was nothing to show or no memory for
  // it, and kFailed that status holds the error. Nothing is reported here, because the callers
  // word the message differently.
  ULONG disks = 0, configured = 0, rc = 0;
  HRESULT hr = E_UNEXPECTED;
  try {
    hr = services->MDSGetDiskCount(&disks, &configured, &rc);
  } catch (...) {
    rc = kCallFailed;
  }
  if ((*status = StatusOf(hr, rc)) != 0) return kFailed;
  // A computer that serves nothing keeps what is shown.
  if (disks == 0) return kUnchanged;
  // Added in 64 bits because the sum of two ULONGs can wrap: 0xFFFFFFFF + 1 would give 0 and a far
  // too small buffer. A sum that does not fit the call's 32-bit room argument takes the same way
  // out as a failed allocation.
  const std::uint64_t room64 = std::uint64_t(disks) + configured;
  std::vector<_DISK_INFO> records;
  try {
    if (room64 > 0xFFFFFFFFu) throw std::bad_alloc();
    records.resize(std::size_t(room64));
  } catch (const std::bad_alloc&) {
    return kUnchanged;
  }
  const ULONG room = ULONG(room64);
  ULONG entries = 0, change = 0;
  rc = 0;
  try {
    hr = services->MDSGetDiskStatus(records.data(), room, &entries, &change, 0, &rc);
  } catch (...) {
    rc = kCallFailed;
  }
  if ((*status = StatusOf(hr, rc)) != 0) return kFailed;
  CStringW type = LoadText(IDS_NETWORK_DISK);
  // The service sets entries itself, so the loop also stops at the number of records allocated.
  // With room for 4 and 6 reported, 4 are read.
  for (ULONG i = 0; i < std::min(entries, room); ++i) {
    const _DISK_INFO& record = records[i];
    // The number is the length of the fixed field, which a full-length name fills completely. A
    // record without a name gets no node.
    std::u16string name = FieldText(record.ServiceName, 24);
    if (name.empty()) continue;
    std::u16string client = FieldText(record.ClientNodeName, 16);
    NodeDescription description;
    description.name = name.c_str();
    description.detail = client.c_str();
    description.type_text = type.GetString();
    description.kind = kServedDisk;
    description.record = record;
    // The services pointer goes along with the node, so that in a cluster the disk stays tied to
    // the member that listed it. For a single computer owner is null.
    nodes->push_back(owner_->AddNode(new CQlNode, &description, kServedDisk, folder, owner, services));
  }
  return kFilled;
}

CComponent::Collected CComponent::CollectConnected(IDiskServicesMgr* services, const WCHAR* owner,
                                                  MMC_COOKIE folder, std::vector<CQlNode*>* nodes, ULONG* status) {
  // The same two-step reading and the same results as CollectServed, for the disks this computer
  // is connected to.
  ULONG count = 0, rc = 0;
  HRESULT hr = E_UNEXPECTED;
  try {
    hr = services->MDCGetServiceCount(&count, &rc);
  } catch (...) {
    rc = kCallFailed;
  }
  if ((*status = StatusOf(hr, rc)) != 0) return kFailed;
  if (count == 0) return kUnchanged;
  std::vector<_CLIENT_DISK_INFO> records;
  try {
    records.resize(count);
  } catch (const std::bad_alloc&) {
    return kUnchanged;
  }
  // The size is kept apart because the next call overwrites count with the number of entries it
  // returns. The loop below takes the smaller of the two.
  const ULONG room = count;
  rc = 0;
  try {
    hr = services->MDCGetServiceList(records.data(), room, &count, &rc);
  } catch (...) {
    rc = kCallFailed;
  }
  if ((*status = StatusOf(hr, rc)) != 0) return kFailed;
  if (count == 0) return kUnchanged;
  CStringW type = LoadText(IDS_NETWORK_DISK);
  for (ULONG i = 0; i < std::min(count, room); ++i) {
    const _CLIENT_DISK_INFO& record = records[i];
    // When every record is skipped here the result is still kFilled with no nodes, so ShowFilled
    // empties the list. A count of 0 above is different: it gives kUnchanged, and a single
    // computer's rows stay.
    if (record.State == 5 || record.State == 8) continue;
    CStringW name = FormatText(IDS_QUALIFIED_DISK, {zhk::win32::FormatArg(FieldText(record.ClusterName, 24)),
                                                    zhk::win32::FormatArg(FieldText(record.ServiceName, 24))});
    ULONG drives = 0;
    CStringW letters = DriveMaskToText(record.DriveMap, &drives);
    NodeDescription description;
    description.name = name.GetString();
    description.type_text = type.GetString();
    description.kind = kConnectedDisk;
    description.record.DiskNumber = record.DiskNumber;
    // The state travels in Flags, because the description carries a served-disk record for both
    // kinds of disk.
    description.record.Flags = record.State;
    auto* made = new CQlNode;
    // The owner is set on the node itself because AddNode's fifth argument, which carries the
    // owner for a served disk, carries the drive letters here.
    if (owner != nullptr) made->SetOwner(owner);
    // Use the pointer that AddNode returns from here on, not made: it is the one that goes into
    // the list against which the owner's nodes are pruned.
    CQlNode* node = owner_->AddNode(made, &description, kConnectedDisk, folder, letters.GetString(), services);
    node->SetDriveCount(drives);
    node->Refresh();
    nodes->push_back(node);
  }
  return kFilled;
}

// Adds a node for each cluster resource of the given type that has a name and is not online. Any
// failure is silent and adds nothing, so the disks already collected from the members are still
// shown.
void CComponent::CollectResources(const WCHAR* type, MMC_COOKIE folder, std::vector<CQlNode*>* nodes) {
  IDurivivozu2* cluster = owner_->Durivivozu2();
  if (cluster == nullptr) return;
  // One record is enough for data() to be a real address although the first call offers room for 0
  // entries.
  std::vector<_CLUSTER_RESOURCE_INFO> records(1);
  ULONG count = 0;
  HRESULT hr = cluster->MVyrGetClusterResourceInfo(nullptr, type, records.data(), 0, &count);
  // Here E_OUTOFMEMORY means that the room was too small, and count then holds the number needed.
  // If the list grows again before the second call, that call's result is not S_OK and no resource
  // is added.
  if (hr == E_OUTOFMEMORY) {
    try {
      records.assign(std::max<ULONG>(count, 1), _CLUSTER_RESOURCE_INFO{});
    } catch (const std::bad_alloc&) {
      return;
    }
    hr = cluster->MVyrGetClusterResourceInfo(nullptr, type, records.data(), count, &count);
  }
  if (hr != S_OK) return;
  const bool served = std::u16string_view(type) == kServedDiskType;
  CStringW type_text = LoadText(IDS_NETWORK_DISK);
  // Bounded by the vector as well as by count, since the last call may have changed count.
  for (ULONG i = 0; i < std::min<std::size_t>(count, records.size()); ++i) {
    const _CLUSTER_RESOURCE_INFO& r = records[i];
    std::u16string name = FieldText(r.ResourceName, 129);
    // Online resources are left out here, so one that a member has already listed as a disk does
    // not appear twice through this query.
    if (name.empty() || r.State == kResourceOnline) continue;
    std::u16string owner = FieldText(r.OwnerNode, 17);
    NodeDescription description;
    description.name = name.c_str();
    description.type_text = type_text.GetString();
    // No service reported this disk, so it has no disk number. The node also gets a null services
    // pointer in both branches below.
    description.record.DiskNumber = 0xFFFFFFFF;
    if (served) {
      description.kind = kServedDisk;
      description.detail = u"";
      // The record's field holds 24 characters; the node keeps the whole name.
      std::memcpy(description.record.ServiceName, name.data(),
                  std::min<std::size_t>(name.size(), 24) * sizeof(WCHAR));
      description.record.Flags = 0x40;
      nodes->push_back(owner_->AddNode(new CQlNode, &description, kServedDisk, folder, owner.c_str(), nullptr));
    } else {
      description.kind = kConnectedDisk;
      // Stands where CollectConnected puts the State of a record, as no connection record exists
      // for this resource.
      description.record.Flags = 7;
      auto* made = new CQlNode;
      made->SetOwner(owner.c_str());
      CQlNode* node = owner_->AddNode(made, &description, kConnectedDisk, folder, u"", nullptr);
      node->SetDriveCount(0);
      node->Refresh();
      nodes->push_back(node);
    }
  }
}

// Nodes are pruned first and rows built second, so the rows come from what the owner still holds.
// The list in nodes is complete for the folder's kind: a node missing from it is dropped, and an
// empty list drops them all.
void CComponent::ShowFilled(CQlNode* folder, bool served, const std::vector<CQlNode*>& nodes) {
  if (served) {
    owner_->PruneServedNodes(nodes.data(), int(nodes.size()));
  } else {
    owner_->PruneConnectedNodes(nodes.data(), int(nodes.size()));
  }
  if (result_ != nullptr) {
    // The rows are rebuilt from the owner's lists and not from nodes, filtered by parent, because
    // an owner's list is not limited to one folder.
    result_->DeleteAllRsltItems();
    for (CQlNode* node : served ? owner_->ServedNodes() : owner_->ConnectedNodes()) {
      if (node->GetParent() != folder->GetCookie() || node->GetResultItem() == nullptr) continue;
      RESULTDATAITEM* item = node->GetResultItem();
      item->mask |= RDI_PARAM;
      // A row carries the node's handle, not its address. When a fill started in another view
      // deletes the node, FromHandle finds nothing for the old row and GetDisplayInfo can answer
      // without touching freed memory.
      item->lParam = LPARAM(node->Handle());
      // InsertItem writes the new row's item ID into the structure it is given. The copy keeps
      // that ID out of the node, which several views may show under different IDs.
      RESULTDATAITEM row = *item;
      result_->InsertItem(&row);
    }
  }
  // Set even when there is no result pane, as the owner's nodes are up to date by then.
  folder->m_bEnumerated = TRUE;
}

void CComponent::FillServedList(MMC_COOKIE cookie) {
  CQlNode* folder = owner_->FindNode(cookie);
  // An update can name a cookie whose node is gone or is of another kind; such a call changes
  // nothing.
  if (folder == nullptr || folder->GetKind() != kServedFolder) return;
  if (owner_->IsClusterMode()) {
    FillServedListCluster(cookie);
    return;
  }
  IDiskServicesMgr* services = owner_->DiskServices();
  if (services == nullptr) return;
  std::vector<CQlNode*> nodes;
  ULONG status = 0;
  Collected collected = CollectServed(services, nullptr, cookie, &nodes, &status);
  // The error is shown and the method ends below without calling ShowFilled, so after a failed
  // read the rows stay as they were.
  if (collected == kFailed) {
    HWND main = ConsoleMainWindow();
    ReportError(status, IDS_ERROR_SERVED_LIST, main != nullptr ? CWnd::FromHandle(main) : nullptr);
  }
  if (collected != kFilled) return;
  ShowFilled(folder, true, nodes);
}

void CComponent::FillConnectedList(MMC_COOKIE cookie) {
  CQlNode* folder = owner_->FindNode(cookie);
  if (folder == nullptr || folder->GetKind() != kConnectedFolder) return;
  if (owner_->IsClusterMode()) {
    FillConnectedListCluster(cookie);
    return;
  }
  IDiskServicesMgr* services = owner_->DiskServices();
  if (services == nullptr) return;
  std::vector<CQlNode*> nodes;
  ULONG status = 0;
  Collected collected = CollectConnected(services, nullptr, cookie, &nodes, &status);
  if (collected == kFailed) ShowErrorUnparented(LoadText(IDS_ERROR_CONNECTED_LIST).GetString(), status);
  if (collected != kFilled) return;
  ShowFilled(folder, false, nodes);
}

void CComponent::FillCluster(MMC_COOKIE cookie, bool served) {
  CQlNode* folder = owner_->FindNode(cookie);
  // One method for both folders: served picks the expected folder kind, the driver bit, the
  // collecting method, the message and the resource type. These choices must stay in step.
  if (folder == nullptr || folder->GetKind() != (served ? kServedFolder : kConnectedFolder) || !owner_->IsConnected()) {
    return;
  }
  // Serving needs the session and transport driver (0x2), connecting the client driver (0x1); a member
  // without it, or whose drivers cannot be read, is passed over silently.
  const ULONG needed = served ? 0x2 : 0x1;
  std::vector<CQlNode*> nodes;
  for (CNodePtrHolder* member : owner_->Members()) {
    IDiskServicesMgr* services = member->m_pDiskServicesMgr;
    if (services == nullptr) continue;
    ULONG mask = 0, rc = 0;
    HRESULT hr = services->MDCGetConfiguration(&mask, &rc);
    // With a mask of 0x1 a member is used for connected disks only: 0x1 & 0x2 is 0, so the served
    // fill passes it over. A mask of 0x3 takes part in both.
    if (FAILED(hr) || rc != 0 || (mask & needed) == 0) continue;
    ULONG status = 0;
    Collected collected = served ? CollectServed(services, member->m_szNodeName, cookie, &nodes, &status)
                                 : CollectConnected(services, member->m_szNodeName, cookie, &nodes, &status);
    // One member's failure is shown and the loop goes on, so the others still get their rows.
    if (collected == kFailed) {
      CStringW message = FormatText(served ? IDS_ERROR_SERVED_MEMBER : IDS_ERROR_CONNECTED_MEMBER,
                                    {zhk::win32::FormatArg(member->m_szNodeName)});
      ShowErrorUnparented(message.GetString(), status);
    }
  }
  CollectResources(served ? kServedDiskType : kConnectedDiskType, cookie, &nodes);
  // Called whatever the members answered, unlike the single-computer path. A member that failed or
  // had nothing to list adds no nodes, so its earlier rows go away unless the cluster resources
  // bring them back.
  ShowFilled(folder, served, nodes);
}

void CComponent::FillServedListCluster(MMC_COOKIE cookie) { FillCluster(cookie, true); }
void CComponent::FillConnectedListCluster(MMC_COOKIE cookie) { FillCluster(cookie, false); }

// ---- select, refresh, help ----

HRESULT CComponent::OnSelect(LPDATAOBJECT object, LPARAM arg) {
  if (verbs_ == nullptr) return E_UNEXPECTED;
  // The console packs two flags into arg: the low word says whether the item is in the scope pane,
  // the high word whether it is being selected.
  const bool scope = LOWORD(arg) != 0, selected = HIWORD(arg) != 0;
  // Without a selection or a connection no verb is enabled, and opening stays the default action.
  if (!selected || !owner_->IsConnected()) {
    verbs_->SetDefaultVerb(MMC_VERB_OPEN);
    return S_OK;
  }
  CDataObject* d = ExtractDataObject(object);
  if (d == nullptr) return E_UNEXPECTED;
  // Properties are offered for one disk at a time. Two connected disks selected together get
  // Refresh and Delete but not Properties.
  const bool single = d->SelectionCount() < 2;
  auto enable = [&](MMC_CONSOLE_VERB verb) { return SUCCEEDED(verbs_->SetVerbState(verb, ENABLED, TRUE)); };
  // A disk's verbs: refresh; properties when alone; delete for a connected disk.
  auto disk_verbs = [&](NetDiskNodeKind kind) {
    if (!enable(MMC_VERB_REFRESH)) return false;
    if (single && (!enable(MMC_VERB_PROPERTIES) || FAILED(verbs_->SetDefaultVerb(MMC_VERB_PROPERTIES)))) return false;
    // A served disk gets no Delete verb from here; stopping it is offered through the context menu
    // entry instead.
    if (kind == kConnectedDisk && !enable(MMC_VERB_DELETE)) return false;
    return true;
  };
  NetDiskNodeKind kind = d->GetKind();
  if (scope) {
    // The owner may not know the node behind this cookie yet, so the root is entered first. The
    // switch below works on the kind read from the data object and needs no lookup.
    if (owner_->FindNode(d->GetCookie()) == nullptr) owner_->InsertRootNode();
    switch (kind) {
      case kRootNode:
        verbs_->SetDefaultVerb(MMC_VERB_OPEN);
        return S_OK;
      case kConnectedFolder:
      case kServedFolder:
        if (!enable(MMC_VERB_REFRESH) || !enable(MMC_VERB_PROPERTIES) || FAILED(verbs_->SetDefaultVerb(MMC_VERB_OPEN))) {
          return E_FAIL;
        }
        return S_OK;
      case kServedDisk:
      case kConnectedDisk:
        return disk_verbs(kind) ? S_OK : E_UNEXPECTED;
      default:
        return E_UNEXPECTED;
    }
  }
  // A selection of mixed kinds carries kUnsetNode from QueryDataObject, so it is no disk and gets
  // no verbs.
  if (IsDisk(kind) && !disk_verbs(kind)) return E_FAIL;
  return S_OK;
}

HRESULT CComponent::OnRefresh(LPDATAOBJECT object) {
  CDataObject* d = ExtractDataObject(object);
  if (d == nullptr) return E_UNEXPECTED;
  CQlNode* node = owner_->FindNode(d->GetCookie());
  if (node == nullptr) return E_UNEXPECTED;
  switch (node->GetKind()) {
    case kServedDisk:
    case kConnectedDisk: {
      HRESULTITEM row = FindRow(node);
      // This view has no row for the disk, so there is nothing to update, and the service is not
      // asked.
      if (row == 0) break;
      // Three outcomes: non-zero means the disk was found, 0 with an unreachable status means
      // nobody answered, and 0 without one means the disk is gone. Only the last removes the row.
      const int found = node->Refresh();
      if (found == 0 && node->UnreachableStatus() != 0) {
        // The computer does not answer: the row stays as it was.
        ReportToConsole(node->UnreachableStatus(), IDS_ERROR_DISK_INFORMATION);
      } else if (found != 0) {
        RESULTDATAITEM item{};
        item.mask = RDI_IMAGE;
        item.itemID = row;
        // The picture follows the state word that Refresh has just brought up to date, by the same
        // rule as in GetDisplayInfo.
        item.nImage = GetNodeImage(node->GetKind(), node->GetStateWord());
        result_->SetItem(&item);
        result_->UpdateItem(row);
      } else {
        result_->DeleteItem(row, 0);
      }
      break;
    }
    case kServedFolder:
      FillServedList(node->GetCookie());
      break;
    case kConnectedFolder:
      FillConnectedList(node->GetCookie());
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT CComponent::OnContextHelp(LPDATAOBJECT object) {
  CDataObject* d = ExtractDataObject(object);
  if (d == nullptr) return E_UNEXPECTED;
  CQlNode* node = owner_->FindNode(d->GetCookie());
  if (node == nullptr) return E_UNEXPECTED;
  // The topic for the root and any kind without a case of its own.
  DWORD context = 28;
  switch (node->GetKind()) {
    case kServedDisk:
      context = 29;
      break;
    case kConnectedDisk:
      context = 30;
      break;
    case kConnectedFolder:
      context = 31;
      break;
    case kServedFolder:
      context = 32;
      break;
    default:
      break;
  }
  if (Profile().help != nullptr) Profile().help->ShowTopic(context, nullptr);
  return S_OK;
}

// Looks the row up by the handle that ShowFilled stored as its lParam. 0 stands for no row, and
// also for a missing node or result pane, so callers test a single value.
HRESULTITEM CComponent::FindRow(CQlNode* node) {
  HRESULTITEM row = 0;
  if (result_ == nullptr || node == nullptr) return 0;
  if (result_->FindItemByLParam(LPARAM(node->Handle()), &row) != S_OK) return 0;
  return row;
}

// Removes the row from this view only. The node stays with the owner until a later fill prunes it,
// so a pointer to it is still good after this call.
void CComponent::RemoveRow(CQlNode* node) {
  if (HRESULTITEM row = FindRow(node)) result_->DeleteItem(row, 0);
}

// ---- data objects and texts ----

HRESULT CComponent::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, LPDATAOBJECT* object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (cookie == MMC_MULTI_SELECT_COOKIE) {
    std::vector<CQlNode*> nodes;
    NetDiskNodeKind common = kUnsetNode;
    // Without a result pane the data object is still made, with no nodes and the unset kind.
    if (result_ != nullptr) {
      RESULTDATAITEM item{};
      item.mask = RDI_STATE;
      item.nState = LVIS_SELECTED;
      // The search continues after nIndex, so -1 makes it begin with the first row.
      item.nIndex = -1;
      try {
        while (result_->GetNextItem(&item) == S_OK) {
          CQlNode* node = CQlNode::FromHandle(ULONG(item.lParam));
          if (node != nullptr) {
            // common stays a real kind only while all nodes agree. Served, connected, served gives
            // served, then unset, and the third keeps it unset because it differs from unset too.
            if (nodes.empty()) {
              common = node->GetKind();
            } else if (node->GetKind() != common) {
              common = kUnsetNode;
            }
            nodes.push_back(node);
          }
          // GetNextItem uses the structure for its answer as well, so the search condition is set
          // again for the next round; nIndex keeps the position reached.
          item.mask = RDI_STATE;
          item.nState = LVIS_SELECTED;
        }
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    CDataObject* made = CDataObject::Create();
    if (made == nullptr) return E_OUTOFMEMORY;
    made->SetCookie(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, common);
    made->SetMultiSelection(nodes);
    // The caller's reference comes from QueryInterface. The Release after it gives up the one from
    // Create, which also destroys the object if the query failed.
    HRESULT hr = made->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(object));
    made->Release();
    return hr;
  }
  CQlNode* node = owner_->FindNode(cookie);
  // Only disks are answered here; a folder's or an unknown cookie is refused.
  if (node == nullptr || !IsDisk(node->GetKind())) return E_UNEXPECTED;
  CDataObject* made = CDataObject::Create();
  if (made == nullptr) {
    if (console_ != nullptr) {
      CStringW text = LoadText(IDS_OUT_OF_MEMORY), caption = LoadText(IDS_ERROR);
      int answer = 0;
      console_->MessageBox(text.GetString(), caption.GetString(), 0, &answer);
    }
    return E_OUTOFMEMORY;
  }
  made->SetDisplayName(node->GetItemName());
  made->SetCookie(cookie, CCT_RESULT, node->GetKind());
  HRESULT hr = made->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(object));
  made->Release();
  return hr;
}

HRESULT CComponent::GetDisplayInfo(RESULTDATAITEM* item) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (item == nullptr) return E_UNEXPECTED;
  // A row whose node is gone (another view's fill deleted it) shows nothing until its view fills again.
  CQlNode* node = CQlNode::FromHandle(ULONG(item->lParam));
  if (node == nullptr) {
    // The console reads str whenever it asked for text, so it gets an empty string and not a null
    // pointer.
    if (item->mask & RDI_STR) item->str = const_cast<LPOLESTR>(u"");
    return S_OK;
  }
  if (item->mask & RDI_STR) {
    const CStringW* text = nullptr;
    static const CStringW kEmpty;
    const NetDiskNodeKind kind = node->GetKind();
    if (IsDisk(kind)) {
      // The cases follow the order in kColumns: name, disk, then drive letters or client. Column 3
      // is the Owner column that OnShow adds in cluster mode.
      switch (item->nCol) {
        case 0:
          item->str = const_cast<LPOLESTR>(node->GetItemName());
          break;
        case 1:
          text = &node->GetDiskText();
          break;
        case 2:
          text = &node->GetDetailText();
          break;
        case 3:
          text = &node->GetOwner();
          break;
        default:
          item->str = nullptr;
          return E_UNEXPECTED;
      }
    } else if (item->nCol == 0) {
      // A node that is not a disk fills the root's two columns, name and type.
      item->str = const_cast<LPOLESTR>(node->GetItemName());
    } else if (item->nCol == 1) {
      text = &node->GetTypeText();
    } else {
      item->str = nullptr;
      return E_UNEXPECTED;
    }
    // The console receives a pointer into the node's own string, not a copy, so the text must
    // outlive this call. A temporary string here would leave str dangling.
    if (text != nullptr) item->str = const_cast<LPOLESTR>(text->GetString());
  }
  if (item->mask & RDI_IMAGE) item->nImage = GetNodeImage(node->GetKind(), node->GetStateWord());
  return S_OK;
}

// ---- commands ----

HRESULT CComponent::AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (!owner_->IsConnected() || callback == nullptr || allowed == nullptr) return S_OK;
  auto add = [&] {
    // The console says which parts of the menu may be extended; adding to the task part without
    // this bit would break its rules.
    if ((*allowed & CCM_INSERTIONALLOWED_TASK) == 0) return;
    for (CONTEXTMENUITEM* item = menu_; item->strName != nullptr; ++item) {
      if (FAILED(callback->AddItem(item))) break;
    }
  };
  // A selection made by the console is a container of data objects and not one of ours, so the
  // extraction gives null and the objects inside are looked at instead.
  if (CDataObject* d = ExtractDataObject(object)) {
    if (d->GetKind() == kServedDisk) add();
    return S_OK;
  }
  for (CDataObject* d : SelectedObjects(object)) {
    if (d->GetKind() == kServedDisk) add();
  }
  return S_OK;
}

HRESULT CComponent::Command(LONG command, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (command == IDM_STOP_SERVING) OnDeleteDisks(object);
  return S_OK;
}

std::vector<CDataObject*> CComponent::SelectedObjects(LPDATAOBJECT object) {
  std::vector<CDataObject*> objects;
  HGLOBAL list = ExtractMultiSelect(object);
  if (list == nullptr) return objects;
  if (const auto* selected = static_cast<const SMMCDataObjects*>(GlobalLock(list))) {
    // No more entries than the block holds, whatever its count says.
    const SIZE_T size = GlobalSize(list), header = offsetof(SMMCDataObjects, lpDataObject);
    // On a 64-bit build the array starts at byte 8, so a block of 24 bytes holds (24 - 8) / 8 = 2
    // pointers, even if count says 5. The size test keeps the unsigned subtraction from wrapping.
    const SIZE_T room = size > header ? (size - header) / sizeof(IDataObject*) : 0;
    for (SIZE_T i = 0; i < std::min<SIZE_T>(selected->count, room); ++i) {
      if (CDataObject* d = ExtractDataObject(selected->lpDataObject[i])) objects.push_back(d);
    }
    GlobalUnlock(list);
  }
  // The block belongs to this method once extracted, so it is freed even when it could not be
  // locked.
  GlobalFree(list);
  return objects;
}

// In a cluster each disk is handled by its own member, so the node resolves the pointer; a single
// computer has one for all disks. The result can be null and callers must test it.
IDiskServicesMgr* CComponent::ServicesOf(CQlNode* node) {
  return owner_->IsClusterMode() ? node->ResolveDiskServices() : owner_->DiskServices();
}

// Returns IDYES, IDNO or IDCANCEL. The flag behind ask is shared by all disks of one command, so
// Yes to All on the first one silences the questions of both Disconnect and Stop for the rest.
int CComponent::Ask(UINT text, CQlNode* node, bool multi, bool* ask) {
  CStringW question = FormatText(text, {zhk::win32::FormatArg(node->GetItemName())});
  CStringW caption = LoadText(IDS_CONFIRMATION);
  if (!multi) return MessageBoxW(nullptr, question.GetString(), caption.GetString(), MB_YESNOCANCEL | MB_ICONQUESTION);
  if (!*ask) return IDYES;
  CYesNoAllDlg dialog(nullptr);
  dialog.SetText(question.GetString(), caption.GetString());
  dialog.SetIcon(IDI_QUESTION);
  dialog.DoModal();
  int answer = dialog.GetResult();
  // Turned into a plain IDYES, so callers need not know about the extra button.
  if (answer == IDC_YES_TO_ALL) {
    *ask = false;
    return IDYES;
  }
  return answer;
}

int CComponent::Disconnect(CQlNode* node, bool multi, bool* ask) {
  IDiskServicesMgr* services = ServicesOf(node);
  // IDNO lets a multi-selection go on to the next disk, whereas IDCANCEL would end it.
  if (services == nullptr) return IDNO;
  int answer = Ask(IDS_ASK_DISCONNECT, node, multi, ask);
  if (answer != IDYES) return answer;
  CStringW server = node->GetServerPart(), disk = node->GetDiskPart();
  ULONG status = 0;
  try {
    // The node's service may have to wait for the disk's server.
    WaitCursor wait;
    HRESULT hr = services->MDCDismountService(server.GetString(), disk.GetString(), 0, &status);
    // From here status alone decides, so a call that failed without a code of its own is not taken
    // for a success.
    status = StatusOf(hr, status);
  } catch (...) {
    status = kCallFailed;
  }
  if (status == 0) {
    RemoveRow(node);
  } else {
    ShowErrorUnparented(FormatText(IDS_DISCONNECT_FAILED, {zhk::win32::FormatArg(server.str()),
                                                          zhk::win32::FormatArg(disk.str())})
                            .GetString(),
                        status);
  }
  // Says that the user agreed, not that the call succeeded; a failure has already been shown.
  return IDYES;
}

int CComponent::Stop(CQlNode* node, bool multi, bool* ask, bool* failed) {
  // Copied before Refresh, so the messages and the stop call use the name the user picked whatever
  // the refresh does to the node.
  const std::u16string name = node->GetItemName();
  // The decision rests on the disk's present state and not on what the list showed, which may be
  // old: a client may have connected since the last fill.
  const int found = node->Refresh();
  if (found == 0 && node->UnreachableStatus() != 0) {
    // The computer does not answer: nothing can be stopped, and the row stays.
    ReportToConsole(node->UnreachableStatus(), IDS_STOP_FAILED);
    *failed = true;
    return IDYES;
  }
  if (found == 0) {
    // Gone already: said, then given to the service all the same, without a question.
    CStringW text = FormatText(IDS_DISK_NOT_FOUND, {zhk::win32::FormatArg(name)});
    MessageBoxW(nullptr, text.GetString(), LoadText(IDS_WARNING).GetString(), MB_OK | MB_ICONWARNING);
  } else if ((node->GetStateWord() & 0x10) != 0) {
    // Bit 0x10 of the state word marks a disk in use. It is not stopped, and IDNO lets a
    // multi-selection continue with the next one.
    CStringW text = FormatText(IDS_DISK_IN_USE, {zhk::win32::FormatArg(name),
                                                 zhk::win32::FormatArg(node->GetClientName().str())});
    MessageBoxW(nullptr, text.GetString(), LoadText(IDS_ERROR).GetString(), MB_OK | MB_ICONERROR);
    return IDNO;
  } else {
    int answer = Ask(IDS_ASK_STOP, node, multi, ask);
    if (answer != IDYES) return answer;
  }
  IDiskServicesMgr* services = ServicesOf(node);
  // Kept when there is no services pointer, so that case ends in the same report as a failed call.
  ULONG status = kNoInterface;
  if (services != nullptr) {
    status = 0;
    try {
      WaitCursor wait;
      HRESULT hr = services->MDSStopService(ULONG(node->GetDiskNumber()), name.c_str(), 0, &status);
      status = StatusOf(hr, status);
    } catch (...) {
      status = kCallFailed;
    }
  }
  // The disk is not served (any more), or, on a cluster, its resource does not exist: the row goes.
  // Any other status, also a node that cannot be reached, means no stop was made.
  if (status == 0 || status == kNotServed || status == kNoSuchDisk ||
      (owner_->IsClusterMode() && status == kNoSuchResource)) {
    RemoveRow(node);
  } else {
    ReportToConsole(status, IDS_STOP_FAILED);
    *failed = true;
  }
  return IDYES;
}

void CComponent::ReportToConsole(ULONG status, UINT message) {
  HWND main = ConsoleMainWindow();
  ReportError(status, message, main != nullptr ? CWnd::FromHandle(main) : nullptr);
}

HRESULT CComponent::OnDeleteDisks(LPDATAOBJECT object) {
  if (!owner_->IsConnected()) return E_UNEXPECTED;
  std::vector<CDataObject*> objects;
  // The object is either one of the snap-in's own or the console's container of several; both end
  // up in the same list.
  if (CDataObject* d = ExtractDataObject(object)) {
    objects.push_back(d);
  } else {
    objects = SelectedObjects(object);
    if (objects.empty()) return E_UNEXPECTED;
  }
  // One flag for the whole command, handed by address through Disconnect and Stop to Ask.
  bool ask = true;
  for (CDataObject* d : objects) {
    if (d->SelectionCount() >= 2) {
      // The snap-in's own multi-selection: each disk by its kind, one question for all if wished.
      for (CQlNode* node : d->MultiSelection()) {
        // Not read afterwards: Stop has already reported the failure, and one disk that cannot be
        // stopped does not keep the others from being tried.
        bool failed = false;
        int answer = IDNO;
        if (node->GetKind() == kConnectedDisk) answer = Disconnect(node, true, &ask);
        if (node->GetKind() == kServedDisk) answer = Stop(node, true, &ask, &failed);
        // Cancel ends the whole command, but disks already handled stay disconnected or stopped.
        if (answer == IDCANCEL) return S_OK;
      }
      return S_OK;
    }
    CQlNode* node = owner_->FindNode(d->GetCookie());
    if (node == nullptr) return E_UNEXPECTED;
    if (node->GetKind() == kConnectedDisk) {
      Disconnect(node, false, &ask);
    } else if (node->GetKind() == kServedDisk) {
      bool failed = false;
      Stop(node, false, &ask, &failed);
      // For a single disk the failure is passed on to the caller, although Stop has shown it.
      if (failed) return E_UNEXPECTED;
    }
  }
  return S_OK;
}

// ---- pages ----

HRESULT CComponent::QueryPagesFor(LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* d = ExtractDataObject(object);
  // Must agree with CreatePropertyPages, which builds pages for these two kinds alone.
  return d != nullptr && IsDisk(d->GetKind()) ? S_OK : S_FALSE;
}

HRESULT CComponent::AddPage(LPPROPERTYSHEETCALLBACK callback, CPropertyPage* page) {
  return AddPageToSheet(callback, page);
}

HRESULT CComponent::CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // The pane owns one notify handle at a time. The previous one is freed when a different one
  // arrives and the last one in Destroy; the comparison keeps a handle that is passed again from
  // being freed while in use.
  if (notify_handle_ != 0 && notify_handle_ != handle) MMCFreeNotifyHandle(notify_handle_);
  notify_handle_ = handle;
  if (callback == nullptr) return E_POINTER;
  CDataObject* d = ExtractDataObject(object);
  CQlNode* node = d != nullptr ? owner_->FindNode(d->GetCookie()) : nullptr;
  if (node == nullptr) return S_OK;
  if (node->GetKind() == kServedDisk) {
    // Asked first so that the pages open on the current state, and so that a disk that has gone
    // leads to a message instead of pages.
    const int found = node->Refresh();
    if (found == 0 && node->UnreachableStatus() != 0) {
      // The computer does not answer: no pages, and the row stays.
      ReportToConsole(node->UnreachableStatus(), IDS_ERROR_DISK_INFORMATION);
      return E_UNEXPECTED;
    }
    if (found == 0) {
      CStringW text = FormatText(IDS_DISK_NOT_FOUND, {zhk::win32::FormatArg(node->GetItemName())});
      MessageBoxW(nullptr, text.GetString(), LoadText(IDS_WARNING).GetString(), MB_OK | MB_ICONWARNING);
      // This view's row goes as well, since the service answered that the disk no longer exists.
      RemoveRow(node);
      return E_UNEXPECTED;
    }
    auto* general = new CKeloServiceGeneralPage;
    general->SetNode(node);
    general->SetDiskServices(node->ResolveDiskServices());
    HRESULT hr = AddPage(callback, general);
    if (FAILED(hr)) return hr;
    auto* statistics = new CKeloServiceStatisticsPage;
    statistics->SetNode(node);
    statistics->SetDiskServices(node->ResolveDiskServices());
    return AddPage(callback, statistics);
  }
  if (node->GetKind() == kConnectedDisk) {
    // Either way no pages are shown. A connection that is merely gone gets no message here, and
    // its row stays until the next refresh or fill.
    if (node->Refresh() == 0) {
      // A service that does not answer is said in words; the pages would show a connection as gone.
      if (node->UnreachableStatus() != 0) ReportToConsole(node->UnreachableStatus(), IDS_ERROR_DISK_INFORMATION);
      return E_UNEXPECTED;
    }
    auto* general = new CKeloClientDiskGeneralPage;
    general->SetNode(node);
    general->SetDiskServices(node->ResolveDiskServices());
    // The owner is only meaningful in a cluster, where the fill recorded which member holds the
    // connection.
    if (owner_->IsClusterMode()) general->SetOwner(node->GetOwner().GetString());
    return AddPage(callback, general);
  }
  return S_OK;
}

}  // namespace zhk::netdisk
