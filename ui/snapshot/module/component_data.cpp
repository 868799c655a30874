// The snap-in object: IUnknown, IComponentData, IPersistStream and the connection to a computer or
// cluster. The tree's operations are in tree/enumerate.cpp.
#include "snapshot/module/component_data.h"

#include <cstring>

#include "base/strings.h"
#include "com/server.h"
#include "snapshot/error_dlg.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/resources.h"
#include "snapshot/view/component.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwin.h"

namespace zhk::snapshot {
namespace {

// Carries the snap-in object's life, its saved state and its connection. Load reads a computer
// name and hands it to ConnectToComputer, which fills the interfaces, node names and holders; Save
// writes the same layout back. ReleaseConnection and ReleaseInterface reset what they free, so
// Destroy, the destructor and a reconnect can each run them again. The two exact-transfer helpers
// turn a short read or write into a failure, so Load never takes a truncated field for a whole
// one. Methods that load resources switch to the module's own state first.
HRESULT ReadExact(IStream* stream, void* buffer, ULONG size) {
  ULONG read = 0;
  HRESULT hr = stream->Read(buffer, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : STG_E_READFAULT;
}

HRESULT WriteExact(IStream* stream, const void* buffer, ULONG size) {
  ULONG written = 0;
  HRESULT hr = stream->Write(buffer, size, &written);
  if (FAILED(hr)) return hr;
  return written == size ? S_OK : STG_E_WRITEFAULT;
}

// Takes the pointer by reference and clears it, so a second call on the same member does nothing.
template <class I>
void ReleaseInterface(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

CComponentData::CComponentData() {
  RegisterSnapinResources();
  zhk::com::LockModule();
}

// Repeats the work of Destroy for an object dropped without it. The module is unlocked last, after
// the code above has finished with it.
CComponentData::~CComponentData() {
  FreeAllNodes();
  ReleaseConnection();
  ReleaseInterface(m_pNameSpace);
  ReleaseInterface(m_pConsole);
  ReleaseInterface(m_pSheetProvider);
  zhk::com::UnlockModule();
}

HRESULT CComponentData::Create(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* data = new (std::nothrow) CComponentData;
  if (data == nullptr) return E_OUTOFMEMORY;
  // The first reference belongs to this function: after a successful query the Release leaves one
  // for the caller, after a failed one it deletes the object.
  HRESULT hr = data->QueryInterface(riid, object);
  data->Release();
  return hr;
}

// Each interface is a separate base with its own pointer value, so every branch needs its cast.
// IUnknown is answered through IComponentData each time, which keeps the object's COM identity
// stable.
HRESULT CComponentData::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IComponentData) {
    *object = static_cast<IComponentData*>(this);
  } else if (riid == IID_IPersistStream || riid == IID_IPersist) {
    *object = static_cast<IPersistStream*>(this);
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

ULONG CComponentData::AddRef() { return ++m_refs; }

ULONG CComponentData::Release() {
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

// ---- IComponentData ----

HRESULT CComponentData::Initialize(LPUNKNOWN console) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // Without a console the interface members stay null, which is why later code tests m_pConsole
  // before using it.
  if (console == nullptr) return S_OK;
  console->QueryInterface(IID_IConsoleNameSpace, reinterpret_cast<void**>(&m_pNameSpace));
  console->QueryInterface(IID_IConsole, reinterpret_cast<void**>(&m_pConsole));
  console->QueryInterface(IID_IPropertySheetProvider, reinterpret_cast<void**>(&m_pSheetProvider));
  if (m_pConsole != nullptr) {
    IImageList* images = nullptr;
    if (SUCCEEDED(m_pConsole->QueryScopeImageList(&images)) && images != nullptr) {
      HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
      if (strip != nullptr) {
        // One strip serves as both the small and the large images, so its handle is passed twice.
        LONG_PTR handle = reinterpret_cast<LONG_PTR>(strip);
        images->ImageListSetStrip(&handle, &handle, 0, kScopeMaskColour);
        DeleteObject(strip);
      }
      images->Release();
    }
    HelpInitWindow(MainWindow());
  }
  return S_OK;
}

HRESULT CComponentData::CreateComponent(LPCOMPONENT* component) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  return CComponent::Create(this, component);
}

HRESULT CComponentData::Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  switch (event) {
    case MMCN_DELETE:
      OnDeleteNode(object);
      return S_OK;
    case MMCN_EXPAND:
      // The first expand event is taken to be the root's, and its item is kept whether or not the
      // event goes on to fill the tree.
      if (!m_bExpandedOnce) {
        m_rootScopeItem = HSCOPEITEM(param);
        m_bExpandedOnce = TRUE;
      }
      // A zero argument means the item is being collapsed; its children stay as they are.
      if (arg) return ExpandNode(object, HSCOPEITEM(param));
      return S_OK;
    case MMCN_PROPERTY_CHANGE:
    case MMCN_REMOVE_CHILDREN:
      return S_OK;
    default:
      return S_FALSE;
  }
}

HRESULT CComponentData::Destroy() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  FreeAllNodes();
  ReleaseInterface(m_pNameSpace);
  ReleaseInterface(m_pConsole);
  ReleaseInterface(m_pSheetProvider);
  ReleaseConnection();
  HelpUnload();
  return S_OK;
}

HRESULT CComponentData::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Cookie 0 stands for the root and has no node. Any other cookie may name a node deleted since,
  // and is then refused instead of yielding a data object for nothing.
  CQlNode* node = cookie != 0 ? FindNodeByCookie(cookie) : nullptr;
  if (cookie != 0 && node == nullptr) return E_UNEXPECTED;
  auto* data = new (std::nothrow) CDataObject(this);
  if (data == nullptr) {
    if (m_pConsole != nullptr) {
      int result = 0;
      m_pConsole->MessageBox(u"Out of memory", u"CComponentData::QueryDataObject", 0, &result);
    }
    return E_OUTOFMEMORY;
  }
  if (cookie != 0) {
    data->SetDisplayName(m_strComputerName.c_str());
    // A node's data object is marked as a scope item whatever type was asked for; only the root's,
    // below, keeps the requested type.
    data->SetCookie(cookie, CCT_SCOPE, node->NodeType());
  } else {
    // A computer the user named wins. Otherwise any connected cluster node selects the local
    // cluster text, and none the local machine text.
    std::u16string name = m_bNamedComputer    ? m_strComputerName
                          : !m_holders.empty() ? LoadConsoleString(IDS_LOCAL_CLUSTER)
                                               : LoadConsoleString(IDS_LOCAL_MACHINE);
    data->SetDisplayName(name.c_str());
    data->SetCookie(0, type, kRootNodeType);
  }
  *object = data;
  return S_OK;
}

HRESULT CComponentData::GetDisplayInfo(SCOPEDATAITEM* item) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (item == nullptr) return E_POINTER;
  // The console gets a bare pointer, so the string must outlive this call; each call on the thread
  // overwrites the one before.
  static thread_local std::u16string text;
  CQlNode* node = FindNodeByCookie(item->lParam);
  if (node == nullptr) {
    item->displayname = nullptr;
    return S_OK;
  }
  // The text lives until the next call, as the console reads it at once.
  text = node->GetDisplayText();
  item->displayname = text.data();
  return S_OK;
}

HRESULT CComponentData::CompareObjects(LPDATAOBJECT, LPDATAOBJECT) { return S_OK; }

// ---- IPersistStream ----

HRESULT CComponentData::GetClassID(CLSID* clsid) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_ComponentData;
  return S_OK;
}

HRESULT CComponentData::IsDirty() { return m_bDirty ? S_OK : S_FALSE; }

HRESULT CComponentData::GetSizeMax(ULARGE_INTEGER* size) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (size == nullptr) return E_POINTER;
  const ULONG n = m_bNamedComputer ? ULONG(m_strComputerName.size() + 1) : 0;
  // An upper bound: Save writes 4 bytes of head, 2 of length, 14 of columns and 2 per character,
  // NUL included. For a name of 5 characters n is 6, so the bound is 34 against 32 written.
  size->QuadPart = 22 + 2 * ULONGLONG(n);
  return S_OK;
}

HRESULT CComponentData::Save(IStream* stream, BOOL clear_dirty) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (stream == nullptr) return E_POINTER;
  // The layout starts with version 1 and a flags word whose bit 0 is the override permission. Load
  // must read the fields in this same order.
  const USHORT head[2] = {1, USHORT(m_bAllowOverride ? 1 : 0)};
  HRESULT hr = WriteExact(stream, head, sizeof(head));
  if (FAILED(hr)) return hr;
  // A length of 0 means this computer: the resolved local name is not saved, so the console
  // connects to whichever machine opens it.
  const USHORT n = m_bNamedComputer ? USHORT(m_strComputerName.size() + 1) : 0;
  if (FAILED(hr = WriteExact(stream, &n, sizeof(n)))) return hr;
  if (n != 0 && FAILED(hr = WriteExact(stream, m_strComputerName.c_str(), ULONG(n) * 2))) return hr;
  // The leading 1 marks a widths block Load accepts. Six widths follow; the seventh is not saved.
  USHORT columns[7] = {1};
  std::memcpy(columns + 1, m_columnWidths, 6 * sizeof(USHORT));
  if (FAILED(hr = WriteExact(stream, columns, sizeof(columns)))) return hr;
  // Cleared only after the last write, so a failed save leaves the state marked as changed.
  if (clear_dirty) m_bDirty = FALSE;
  return S_OK;
}

HRESULT CComponentData::Load(IStream* stream) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (stream == nullptr) return E_POINTER;
  USHORT version = 0, flags = 0, n = 0;
  HRESULT hr = ReadExact(stream, &version, sizeof(version));
  if (FAILED(hr)) return hr;
  if (version == 0) return E_UNEXPECTED;
  if (FAILED(hr = ReadExact(stream, &flags, sizeof(flags)))) return hr;
  const BOOL allow_override = (flags & 1) != 0;
  if (FAILED(hr = ReadExact(stream, &n, sizeof(n)))) return hr;
  std::u16string name;
  if (n != 0) {
    std::u16string stored(n, u'\0');
    if (FAILED(hr = ReadExact(stream, stored.data(), ULONG(n) * 2))) return hr;
    // The name ends at its first NUL within the characters stored; a name without one is damaged.
    std::size_t end = stored.find(u'\0');
    if (end == std::u16string::npos) return E_UNEXPECTED;
    name = stored.substr(0, end);
  }
  if (allow_override) {
    // The override may be an empty text, which the call below turns into a connection to this
    // computer.
    if (const WCHAR* override_name = GetCommandLineComputer()) name = override_name;
  }
  ULONG code = 0;
  hr = ConnectToComputer(name.empty() ? nullptr : name.c_str(), allow_override, &code);
  if (FAILED(hr)) {
    std::u16string message = name.empty() ? LoadConsoleString(IDS_CONNECT_LOCAL_FAILED)
                                          : FormatConsoleString(IDS_CONNECT_NODE_FAILED, {name});
    WCHAR text[513];
    ULONG lookup = GetErrorText(code, text, 513);
    // For a code the first lookup does not know, StatusText supplies the fallback sentence with
    // the status in it.
    CStringW error_text = lookup == 0x20000025 ? StatusText(code) : CStringW(text);
    CStringW code_text = StatusCodeText(code);
    CWnd* parent = MainWindow() != nullptr ? CWnd::FromHandle(MainWindow()) : nullptr;
    CErrorDlg dialog(message.c_str(), error_text.GetString(), code_text.GetString(), parent);
    dialog.DoModal();
    return E_UNEXPECTED;
  }
  USHORT columns[7];
  if (FAILED(hr = ReadExact(stream, columns, sizeof(columns)))) return hr;
  // A block with another marker has been read past but is ignored, and the current widths stay.
  if (columns[0] == 1) std::memcpy(m_columnWidths, columns + 1, 6 * sizeof(USHORT));
  m_columnWidths[6] = 140;
  m_bDirty = FALSE;
  return S_OK;
}

void CComponentData::SetColumnWidth(int column, USHORT width) {
  if (column < 0 || column > 6 || m_columnWidths[column] == width) return;
  m_columnWidths[column] = width;
  // Column 6 is not part of the saved state, so changing its width gives nothing to save.
  if (column < 6) m_bDirty = TRUE;
}

// ---- connection ----

HWND CComponentData::MainWindow() const {
  HWND window = nullptr;
  if (m_pConsole != nullptr) m_pConsole->GetMainWindow(&window);
  return window;
}

void CComponentData::ShowMessage(const std::u16string& text, UINT caption) {
  std::u16string title = LoadConsoleString(caption);
  if (m_pConsole != nullptr) {
    int result = 0;
    m_pConsole->MessageBox(text.c_str(), title.c_str(), MB_OK, &result);
  } else {
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK);
  }
}

std::vector<std::u16string> CComponentData::ClusterNodeNames() const {
  std::vector<std::u16string> names;
  for (const _qlresourcename& n : m_clusterNodeNames) {
    // The scan stops at the field's end too, so a name that fills it without a NUL is still taken
    // whole.
    std::size_t length = 0;
    while (length < std::size(n.Name) && n.Name[length] != 0) ++length;
    names.emplace_back(n.Name, length);
  }
  return names;
}

// The handle is revoked while the interface is still held, so the table does not name an object
// already released. The computer's name and the flags saved with it are left alone.
void CComponentData::ReleaseConnection() {
  m_holders.clear();
  m_clusterNodeCount = 0;
  m_clusterNodeNames.clear();
  if (m_durivivozuHandle != 0) zhk::com::RevokeInterfaceHandle(m_durivivozuHandle);
  m_durivivozuHandle = 0;
  ReleaseInterface(m_pDurivivozu);
  ReleaseInterface(m_pQuilletMgr);
  m_bConnected = FALSE;
  m_bCluster = FALSE;
}

// Makes the management object, settles the name, connects, and for a cluster member goes on to
// connect to each node. A null name means this computer, whose name is asked for first. After a
// failure the new interfaces stay in the members until the next ReleaseConnection.
HRESULT CComponentData::ConnectToComputer(const WCHAR* name, BOOL allow_override, ULONG* code) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  ULONG ignored = 0;
  if (code == nullptr) code = &ignored;
  *code = 0;
  // A second connection (after a failed one, or to another computer) starts from nothing.
  ReleaseConnection();
  MULTI_QI wanted[2] = {{&IID_IDurivivozu, nullptr, S_OK}, {&IID_IQuilletMgr, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr, 2,
                                  wanted);
  // CoCreateInstanceEx can succeed with only some of the interfaces, so each entry's own result is
  // checked; the one that did arrive is released below.
  if (SUCCEEDED(hr) && (FAILED(wanted[0].hr) || FAILED(wanted[1].hr))) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    for (MULTI_QI& qi : wanted) {
      if (qi.pItf != nullptr) qi.pItf->Release();
    }
    *code = 0xFFFFFFFF;
    return hr;
  }
  // The references from the query move into the members here; ReleaseConnection gives them back.
  m_pDurivivozu = static_cast<IDurivivozu*>(static_cast<void*>(wanted[0].pItf));
  m_pQuilletMgr = static_cast<IQuilletMgr*>(static_cast<void*>(wanted[1].pItf));
  m_durivivozuHandle = zhk::com::RegisterInterfaceHandle(m_pDurivivozu);
  m_bNamedComputer = FALSE;
  // The name and its flag are set before the connection is tried; Save and QueryDataObject read
  // them later.
  if (name != nullptr) {
    m_strComputerName = name;
    m_bNamedComputer = TRUE;
  }
  m_bAllowOverride = allow_override;
  ULONG status = 0;
  if (name == nullptr) {
    _qlresourcename local{};
    hr = m_pDurivivozu->MVyrGetLocalNode(&local, &status);
    if (FAILED(hr)) {
      *code = status;
      return hr;
    }
    // Ends the name within its field, at 32 characters at most, before it is read as a string.
    local.Name[32] = 0;
    m_strComputerName = local.Name;
  }
  LONG member = 0;
  HRESULT connected = m_pDurivivozu->MVyrConnect(m_strComputerName.c_str(), &member, 0, &status);
  if (FAILED(connected)) {
    *code = status;
    return connected;
  }
  if (member) {
    if (!AreClusterToolsInstalled()) {
      ShowMessage(LoadConsoleString(IDS_NO_CLUSTER_TOOLS), IDS_ERROR_CAPTION);
      return S_OK;
    }
    _qlresourcename cluster{};
    // The first call, with room for 64 names, learns the cluster's name and node count; the second
    // fills a list of exactly that size.
    std::vector<_qlresourcename> names(64);
    ULONG count = 0;
    status = 0;
    m_pDurivivozu->MVyrGetClusterInfo(&cluster, names.data(), 64, &count, &status);
    if (count != 0 && status == 0) {
      cluster.Name[32] = 0;
      std::memcpy(m_szClusterName, cluster.Name, sizeof(m_szClusterName));
      m_clusterNodeNames.assign(count, _qlresourcename{});
      status = 0;
      ULONG again = 0;
      m_pDurivivozu->MVyrGetClusterInfo(&cluster, m_clusterNodeNames.data(), count, &again, &status);
      if (status == 0) {
        // Bounded by both counts, as the second answer may differ from the first: with 3 names and
        // then 2, only two are used.
        for (ULONG i = 0; i < count && i < again; ++i) {
          m_clusterNodeNames[i].Name[32] = 0;
          auto holder = std::make_unique<CNodePtrHolder>(m_clusterNodeNames[i].Name);
          // A node that does not answer gets no holder but keeps its name in the list. With 3
          // names and one node down, m_clusterNodeCount is 2.
          if (holder->IsConnected()) m_holders.push_back(std::move(holder));
        }
        m_clusterNodeCount = ULONG(m_holders.size());
      }
      // The user is told when the name given was a member's rather than the cluster's, compared
      // without regard to case.
      if (name != nullptr && !EqualNoCase(std::u16string_view(name), std::u16string_view(m_szClusterName))) {
        ShowMessage(FormatConsoleString(IDS_CLUSTER_MEMBER, {name, m_szClusterName}), IDS_WARNING_CAPTION);
      }
      // From here the cluster's name replaces the member's, so for a named computer Save stores
      // the cluster and not the node first typed.
      m_strComputerName = m_szClusterName;
      m_bCluster = TRUE;
    }
  }
  m_bConnected = TRUE;
  return connected;
}

}  // namespace zhk::snapshot
