// The network-disk console's snap-in object.
#include "netdisk/component_data.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "base/winerror.h"
#include "com/server.h"
#include "netdisk/add_snapin_page.h"
#include "netdisk/errors.h"
#include "netdisk/page_catcher.h"
#include "netdisk/parts.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"
#include "win32/cmdline.h"
#include "win32/memory.h"

namespace zhk::netdisk {

namespace {

// The longest computer name a 260-character field holds with its terminator.
constexpr std::size_t kMaxComputerName = 259;

// Each part is a factory that may be null: CreateComponent and CreatePropertyPages answer
// E_NOTIMPL for one that is not installed.
ConsoleParts g_parts;

// Messages that arrive while CreateWindowExW is still running find no owner, because Initialize
// stores the pointer afterwards; they fall through to DefWindowProcW.
LRESULT HiddenWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());  // posted work of this module, run by the host's loop
  auto* owner = reinterpret_cast<CComponentData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_ADD_SERVED_DISK) {
    // The message carries ownership of the heap record. OnAddServedDisk takes it over, and with no
    // owner it has to be deleted here.
    auto* record = reinterpret_cast<_DISK_INFO*>(lparam);
    if (owner != nullptr) {
      owner->OnAddServedDisk(record);
    } else {
      delete record;
    }
    return 0;
  }
  if (message == WM_REFRESH_CONNECTED_DISKS) {
    if (owner != nullptr) owner->OnRefreshConnectedDisks();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Reads exactly `size` bytes; a short stream fails.
HRESULT ReadExactly(IStream* stream, void* data, ULONG size) {
  // IStream::Read may succeed with fewer bytes than were asked for, so the count is checked as
  // well as the result.
  ULONG read = 0;
  HRESULT hr = stream->Read(data, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : STG_E_READFAULT;
}

HRESULT WriteAll(IStream* stream, const void* data, ULONG size) {
  ULONG written = 0;
  HRESULT hr = stream->Write(data, size, &written);
  if (FAILED(hr)) return hr;
  return written == size ? S_OK : STG_E_MEDIUMFULL;
}

}  // namespace

void InstallConsoleParts(const ConsoleParts& parts) { g_parts = parts; }
const ConsoleParts& InstalledConsoleParts() { return g_parts; }

// ---- the command line ----

CommandLineComputer ParseComputerArgument(const WCHAR* line) {
  // The last matching argument wins, since each match overwrites the answer: "/Computer=A
  // /Computer=B" gives kNamed with B. With no match, or a line that cannot be split, the default
  // answer is returned.
  CommandLineComputer answer;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line, &count);
  if (args == nullptr) return answer;
  // Argument 0 is the program's own name and is skipped.
  for (int i = 1; i < count; ++i) {
    std::u16string arg = args[i];
    // The prefix is 10 characters long and compared without regard to case, so "/computer=SRV1"
    // leaves "SRV1" as the value.
    if (arg.size() < 10 || !EqualNoCase(arg.substr(0, 10), u"/Computer=")) continue;
    std::u16string value = arg.substr(10);
    if (value.empty() || EqualNoCase(value, u"LocalMachine")) {
      answer = CommandLineComputer{CommandLineComputer::kLocal, {}};
    } else if (value.size() > kMaxComputerName) {
      // 259 characters are still accepted and 260 are not. The answer is marked invalid rather
      // than cut short, and Load then refuses the stream.
      answer = CommandLineComputer{CommandLineComputer::kInvalid, {}};
    } else {
      answer = CommandLineComputer{CommandLineComputer::kNamed, value};
    }
  }
  // CommandLineToArgvW returns one block for the array and its strings; the answer holds its own
  // copy of the name, so the block can go.
  LocalFree(args);
  return answer;
}

const CommandLineComputer& ParseCommandLineComputer() {
  // Parsed on first use and kept for the life of the module, so the returned reference stays
  // valid.
  static const CommandLineComputer answer = ParseComputerArgument(GetCommandLineW());
  return answer;
}

// ---- object ----

HRESULT CComponentData::Create(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* made = new (std::nothrow) CComponentData();
  if (made == nullptr) return E_OUTOFMEMORY;
  // QueryInterface takes the caller's reference and the Release below gives back the one from
  // construction. If the interface is refused, that Release deletes the object.
  HRESULT hr = made->QueryInterface(riid, object);
  made->Release();
  return hr;
}

// Keeps the module loaded as long as an object lives; the destructor undoes it as its last step.
CComponentData::CComponentData() { zhk::com::LockModule(); }

CComponentData::~CComponentData() {
  // The connection ends once, through whichever interface is still held.
  DeleteAllNodes();
  // The nodes go first because AddNode may have given them the services pointer that belongs to
  // this connection.
  ReleaseOwnConnection();
  zhk::com::UnlockModule();
}

HRESULT CComponentData::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The bases sit at different addresses, so each interface needs its own cast. IUnknown shares
  // the IComponentData pointer, which gives the object one fixed identity as COM requires.
  if (riid == IID_IUnknown || riid == IID_IComponentData) {
    *object = static_cast<IComponentData*>(this);
  } else if (riid == IID_IExtendContextMenu) {
    *object = static_cast<IExtendContextMenu*>(this);
  } else if (riid == IID_IExtendPropertySheet) {
    *object = static_cast<IExtendPropertySheet*>(this);
  } else if (riid == IID_IPersistStream || riid == IID_IPersist) {
    *object = static_cast<IPersistStream*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CComponentData::AddRef() { return ++refs_; }

ULONG CComponentData::Release() {
  // The count is kept in a local because the member no longer exists after the delete.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void CComponentData::ReleaseOwnConnection() { own_.Release(); }

int CComponentData::MessageBoxText(const WCHAR* text, UINT caption_id, UINT style) {
  CStringW caption = LoadText(caption_id);
  int result = 0;
  // The console's own box is preferred. Before Initialize, after Destroy, or when the console's
  // call fails, a plain ownerless box asks instead; either way the answer is the button pressed.
  if (console_ != nullptr && SUCCEEDED(console_->MessageBox(text, caption.GetString(), style, &result))) return result;
  return ::MessageBoxW(nullptr, text, caption.GetString(), style);
}

// ---- connection ----

HRESULT CComponentData::ConnectToComputer(BOOL, const WCHAR* name, BOOL allow_override) {
  // The name alone chooses the target, and null or empty means the local machine. The state of the
  // former connection is dropped first. A computer that is no cluster member keeps own_ as its
  // connection; a cluster member ends with members_ filled and cluster_mode_ set.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  WaitCursor wait;
  cluster_mode_ = false;
  has_computer_ = name != nullptr && name[0] != 0;
  computer_ = has_computer_ ? std::u16string(name) : std::u16string();
  allow_override_ = allow_override ? TRUE : FALSE;
  ReleaseOwnConnection();
  for (CNodePtrHolder* member : members_) delete member;
  members_.clear();

  HRESULT hr = own_.Create();
  if (FAILED(hr)) {
    // Nothing to connect with: said, and the page stays open.
    ShowError(FormatText(IDS_CANNOT_CONNECT, {zhk::win32::FormatArg(has_computer_ ? computer_ : std::u16string())})
                  .GetString(),
              ULONG(hr), nullptr);
    return hr;
  }
  // Without both interfaces there is nothing to call. The result is S_OK, so Load goes on and the
  // chosen computer name is kept.
  if (own_.m_pDurivivozu == nullptr || own_.m_pDiskServicesMgr == nullptr) {
    ReleaseOwnConnection();
    return S_OK;
  }
  std::u16string node = computer_;
  // Connect needs a real name, so for the local machine the node's name is asked for first.
  // computer_ stays empty, which keeps the choice "local" when it is saved.
  if (!has_computer_) {
    _qlresourcename local{};
    ULONG status = 0;
    HRESULT local_hr = own_.m_pDurivivozu->MVyrGetLocalNode(&local, &status);
    if (FAILED(local_hr)) {
      ReleaseOwnConnection();
      return local_hr;
    }
    node = FieldText(local.Name, 32);
  }
  LONG member = 0;
  ULONG status = 0;
  if (FAILED(own_.Connect(node.c_str(), &member, &status))) {
    ReleaseOwnConnection();
    ShowError(FormatText(IDS_CANNOT_CONNECT, {zhk::win32::FormatArg(node)}).GetString(), status, nullptr);
    // The user has already been told, so this counts as success: Load carries on with the column
    // widths, and computer_ still holds the name for the next Save.
    return S_OK;
  }
  // Zero means the computer belongs to no cluster; the single connection in own_ is then all that
  // is needed.
  if (member == 0) return hr;
  if (!AreClusterToolsInstalled()) {
    ReleaseOwnConnection();
    MessageBoxText(LoadText(IDS_NO_CLUSTER_TOOLS).GetString(), IDS_ERROR, MB_OK | MB_ICONERROR);
    return S_OK;
  }
  _qlresourcename cluster{};
  // At most 32 characters are copied into the zeroed field, so a shorter name is followed by zeros
  // and a name of 32 fills it without a terminator. The structure goes in with the node's name and
  // is read below for the cluster's name.
  std::memcpy(cluster.Name, node.data(), std::min<std::size_t>(node.size(), 32) * sizeof(WCHAR));
  std::vector<_qlresourcename> names(64);
  ULONG count = 0;
  // The first call, with room for 64 names, is there to learn the count; the second gets a cleared
  // array of exactly that size. If this first call fails or finds no members, the plain connection
  // to the node stays in use.
  HRESULT info_hr = own_.m_pDurivivozu->MVyrGetClusterInfo(&cluster, names.data(), ULONG(names.size()), &count, &status);
  if (FAILED(info_hr) || status != 0 || count == 0) return hr;
  names.assign(count, _qlresourcename{});
  info_hr = own_.m_pDurivivozu->MVyrGetClusterInfo(&cluster, names.data(), count, &count, &status);
  if (SUCCEEDED(info_hr) && status == 0) {
    // The second call may report more members than the first did. With an array of 3 and a count
    // of 5, the loop stops at 3.
    for (ULONG i = 0; i < std::min<ULONG>(count, ULONG(names.size())); ++i) {
      std::u16string member_name = FieldText(names[i].Name, 32);
      auto* holder = new CNodePtrHolder(member_name.c_str());
      // members_ owns the holders it receives; one that is not valid is deleted at once, so the
      // fills and InsertFolders do not meet it.
      if (holder->IsValid()) {
        members_.push_back(holder);
      } else {
        delete holder;
      }
    }
  }
  std::u16string cluster_name = FieldText(cluster.Name, 32);
  // The warning is for a user who named one member instead of the cluster. Naming the cluster
  // itself, in any letter case, or choosing the local machine brings no message.
  if (!EqualNoCase(cluster_name, node) && has_computer_) {
    MessageBoxText(FormatText(IDS_CLUSTER_MEMBER, {zhk::win32::FormatArg(computer_), zhk::win32::FormatArg(cluster_name)})
                       .GetString(),
                   IDS_WARNING, MB_OK | MB_ICONWARNING);
  }
  // From here on the cluster's name stands in for the member's: RootTitle shows it and Save writes
  // it, even when the local machine was chosen.
  computer_ = cluster_name;
  has_computer_ = true;
  cluster_mode_ = true;
  // In cluster mode the work goes through the holders in members_, so the two interfaces of the
  // single connection are given up.
  own_.Drop(reinterpret_cast<IUnknown**>(&own_.m_pDurivivozu));
  own_.Drop(reinterpret_cast<IUnknown**>(&own_.m_pDiskServicesMgr));
  return hr;
}

// ---- IPersistStream ----

HRESULT CComponentData::GetClassID(CLSID* clsid) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_KeloMgr;
  return S_OK;
}

HRESULT CComponentData::Load(IStream* stream) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (stream == nullptr) return E_POINTER;
  // The stream holds 16-bit version, flags and name length, then the name, then the column widths,
  // in the order Save writes them. Version 0 is refused.
  USHORT version = 0, flags = 0, length = 0;
  HRESULT hr = ReadExactly(stream, &version, 2);
  if (FAILED(hr)) return hr;
  if (version == 0) return E_UNEXPECTED;
  if (FAILED(hr = ReadExactly(stream, &flags, 2))) return hr;
  BOOL allow = (flags & 1) != 0 ? TRUE : FALSE;
  if (FAILED(hr = ReadExactly(stream, &length, 2))) return hr;
  std::u16string name;
  if (length != 0) {
    // A name and its terminator fit a 260-character field, or the stream is refused.
    if (length > kMaxComputerName + 1) return E_UNEXPECTED;
    // The length counts the terminator, so "SRV" is stored as 4 and takes 8 bytes. The last
    // character must be zero, because the assignment below reads up to a terminator.
    std::vector<WCHAR> read(length);
    if (FAILED(hr = ReadExactly(stream, read.data(), ULONG(length) * 2))) return hr;
    if (read[length - 1] != 0) return E_UNEXPECTED;
    name = read.data();
  }
  // A console saved with this flag lets the /Computer= argument replace the stored name. Without
  // such an argument the stored name stands; an invalid one fails the load.
  if (allow) {
    const CommandLineComputer& line = ParseCommandLineComputer();
    if (line.kind == CommandLineComputer::kInvalid) return E_UNEXPECTED;
    if (line.kind == CommandLineComputer::kLocal) name.clear();
    if (line.kind == CommandLineComputer::kNamed) name = line.name;
  }
  // Only a failing result stops the load. A computer that could not be reached was already
  // reported and returns S_OK.
  if (FAILED(ConnectToComputer(!name.empty(), name.empty() ? nullptr : name.c_str(), allow))) return E_UNEXPECTED;
  USHORT groups = 0;
  if (FAILED(hr = ReadExactly(stream, &groups, 2))) return hr;
  // The number of width groups decides how much follows: 11 words for 3 groups, 4 words for 1. For
  // any other number nothing more is read and the widths keep their present values.
  if (groups == 3) {
    USHORT words[11];
    if (FAILED(hr = ReadExactly(stream, words, sizeof words))) return hr;
    // The order in the stream differs from that in widths_, where 0 to 2 are the served folder, 3
    // to 5 the connected folder and 6 to 7 the root. The word ahead of each group (0, 3 and 7
    // here) is skipped.
    widths_[6] = words[1];
    widths_[7] = words[2];
    std::copy(words + 4, words + 7, widths_);
    std::copy(words + 8, words + 11, widths_ + 3);
  } else if (groups == 1) {
    USHORT words[4];
    if (FAILED(hr = ReadExactly(stream, words, sizeof words))) return hr;
    // A single group sets just the three served-folder widths, after one skipped word.
    std::copy(words + 1, words + 4, widths_);
  }
  return S_OK;
}

HRESULT CComponentData::Save(IStream* stream, BOOL) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (stream == nullptr) return E_POINTER;
  USHORT version = 1, flags = allow_override_ ? 1 : 0;
  // The length includes the terminator and is at most 260, the largest Load accepts; without a
  // computer it is 0 and no name follows.
  USHORT length = has_computer_ ? USHORT(std::min(computer_.size(), kMaxComputerName) + 1) : 0;
  HRESULT hr;
  if (FAILED(hr = WriteAll(stream, &version, 2)) || FAILED(hr = WriteAll(stream, &flags, 2)) ||
      FAILED(hr = WriteAll(stream, &length, 2))) {
    return hr;
  }
  if (length != 0) {
    std::vector<WCHAR> name(computer_.begin(), computer_.begin() + (length - 1));
    name.push_back(0);
    if (FAILED(hr = WriteAll(stream, name.data(), ULONG(length) * 2))) return hr;
  }
  // The first word is the group count Load reads on its own; the other 11 line up with its words
  // array. Changing one side's order means changing the other's.
  USHORT block[12] = {3, 0, widths_[6], widths_[7], 4, widths_[0], widths_[1], widths_[2],
                      3, widths_[3], widths_[4], widths_[5]};
  return WriteAll(stream, block, sizeof block);
}

HRESULT CComponentData::GetSizeMax(ULARGE_INTEGER* size) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (size == nullptr) return E_POINTER;
  ULONG n = has_computer_ ? ULONG(std::min(computer_.size(), kMaxComputerName) + 1) : 0;
  // Three header words take 6 bytes and the width block 24, hence 30. For "SRV" n is 4, which
  // gives 38 bytes.
  size->QuadPart = 2 * n + 30;
  return S_OK;
}

USHORT CComponentData::GetColumnWidth(ULONG kind, int column) const {
  // One array serves three kinds of node: column 1 of the connected folder is widths_[4]. A kind
  // or column outside these ranges gets the default 150.
  if (kind == kServedFolder && column >= 0 && column < 3) return widths_[column];
  if (kind == kConnectedFolder && column >= 0 && column < 3) return widths_[3 + column];
  if (kind == kRootNode && column >= 0 && column < 2) return widths_[6 + column];
  return 150;
}

void CComponentData::SetColumnWidth(ULONG kind, int column, USHORT width) {
  // A kind or column without a slot is silently ignored, matching the ranges of GetColumnWidth.
  if (kind == kServedFolder && column >= 0 && column < 3) widths_[column] = width;
  if (kind == kConnectedFolder && column >= 0 && column < 3) widths_[3 + column] = width;
  if (kind == kRootNode && column >= 0 && column < 2) widths_[6 + column] = width;
}

// ---- IComponentData ----

HRESULT CComponentData::Initialize(LPUNKNOWN console) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (console == nullptr) return E_POINTER;
  // The three results are not checked here. An interface the console lacks leaves its pointer
  // null, and the code that uses these pointers tests for that.
  console->QueryInterface(IID_IConsoleNameSpace, reinterpret_cast<void**>(&name_space_));
  console->QueryInterface(IID_IConsole, reinterpret_cast<void**>(&console_));
  console->QueryInterface(IID_IPropertySheetProvider, reinterpret_cast<void**>(&sheet_provider_));
  if (console_ != nullptr) {
    IImageList* images = nullptr;
    if (SUCCEEDED(console_->QueryScopeImageList(&images)) && images != nullptr) {
      HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
      LONG_PTR handle = reinterpret_cast<LONG_PTR>(strip);
      // The call takes pointers to the handles, hence the local variable. The same strip serves as
      // small and large images, from index 0, with white as the transparent colour.
      images->ImageListSetStrip(&handle, &handle, 0, RGB(255, 255, 255));
      images->Release();
    }
  }
  // The order matters to AddMenuItems: 0 and 1 are the name and status text for a new disk, 2 and
  // 3 those for a connection.
  const UINT texts[4] = {IDS_MENU_NEW_DISK, IDS_MENU_NEW_DISK_STATUS, IDS_MENU_CONNECT, IDS_MENU_CONNECT_STATUS};
  for (int i = 0; i < 4; ++i) menu_texts_[i] = LoadText(texts[i]);
  // The class is registered once per load of the module, under a name of this load's own: a class left
  // by an earlier load of the module would name a procedure that is gone.
  static const std::u16string window_class = [] {
    std::u16string name = u"ZhkKeloMgrHiddenWindow" +
                          FromUtf8(std::to_string(reinterpret_cast<std::uintptr_t>(&HiddenWindowProc)));
    WNDCLASSW wc{};
    wc.lpfnWndProc = HiddenWindowProc;
    wc.lpszClassName = name.c_str();
    RegisterClassW(&wc);
    return name;
  }();
  // This window is never shown. Messages posted to it are handled on the thread that created it,
  // which lets work be handed to the console's thread from elsewhere.
  hidden_window_ = CreateWindowExW(0, window_class.c_str(), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (hidden_window_ != nullptr) SetWindowLongPtrW(hidden_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  HWND main = nullptr;
  if (console_ != nullptr && SUCCEEDED(console_->GetMainWindow(&main))) SetMainWindow(main);
  if (Profile().help != nullptr) Profile().help->InitWindow(main);
  return S_OK;
}

HRESULT CComponentData::CreateComponent(LPCOMPONENT* component) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  // The view object is made by an installed factory, which keeps this class from depending on the
  // component's own class.
  if (g_parts.create_component == nullptr) return E_NOTIMPL;
  return g_parts.create_component(this, component);
}

HRESULT CComponentData::Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  switch (event) {
    case MMCN_DELETE: {
      // The node is looked up by cookie, so deleting one that is already gone does nothing.
      if (CDataObject* d = ExtractDataObject(object)) RemoveNode(d->GetCookie());
      return S_OK;
    }
    case MMCN_EXPAND:
      // The first expand is the root's. Its item is remembered as the parent for InsertFolders,
      // and once the folders exist a folder's own expand must not overwrite it.
      if (!folders_inserted_) root_item_ = HSCOPEITEM(param);
      if (arg) OnExpand(object, HSCOPEITEM(param));
      return S_OK;
    case MMCN_PROPERTY_CHANGE:
    case MMCN_REMOVE_CHILDREN:
      return S_OK;
    default:
      // S_FALSE tells the console that the event was not handled here.
      return S_FALSE;
  }
}

HRESULT CComponentData::Destroy() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CKELOPropertyPageCatcher::RemoveAllPages();
  DeleteAllNodes();
  // The destructor does not give these references back, so it must happen here. The pointers are
  // then cleared, which makes MessageBoxText and UpdateFolder act as if there were no console.
  if (name_space_ != nullptr) name_space_->Release();
  if (console_ != nullptr) console_->Release();
  if (sheet_provider_ != nullptr) sheet_provider_->Release();
  name_space_ = nullptr;
  console_ = nullptr;
  sheet_provider_ = nullptr;
  for (auto& text : menu_texts_) text.Empty();
  // With the handle cleared, a later PostAddServedDisk deletes its record itself and
  // PostRefreshConnectedDisks does nothing.
  if (hidden_window_ != nullptr) DestroyWindow(hidden_window_);
  hidden_window_ = nullptr;
  if (Profile().help != nullptr) Profile().help->Unload();
  return S_OK;
}

CStringW CComponentData::RootTitle() const {
  if (has_computer_) return FormatText(IDS_ROOT_ON, {zhk::win32::FormatArg(computer_)});
  return LoadText(members_.empty() ? IDS_ROOT_LOCAL_MACHINE : IDS_ROOT_LOCAL_CLUSTER);
}

HRESULT CComponentData::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // A multi-selection succeeds without an object, so a caller must test the pointer as well as the
  // result.
  if (cookie == MMC_MULTI_SELECT_COOKIE) return S_OK;
  // The root has cookie 0 but gets a node only when InsertFolders runs. Until then a missing node
  // is allowed for cookie 0, and RootTitle supplies the name.
  CQlNode* node = FindNode(cookie);
  // A cookie that names no node (stale, or never one of ours) has no data object.
  if (cookie != 0 && node == nullptr) return E_UNEXPECTED;
  CDataObject* made = CDataObject::Create();
  if (made == nullptr) {
    MessageBoxText(LoadText(IDS_OUT_OF_MEMORY).GetString(), IDS_WARNING, MB_OK | MB_ICONWARNING);
    return E_OUTOFMEMORY;
  }
  if (node != nullptr) {
    made->SetDisplayName(node->GetItemName());
  } else {
    made->SetDisplayName(RootTitle().GetString());
  }
  if (cookie == 0) {
    // The root keeps the caller's type, and CreatePropertyPages relies on it: CCT_SNAPIN_MANAGER
    // there brings the page for choosing a computer. Other nodes are marked as scope items.
    made->SetCookie(0, type, kRootNode);
  } else {
    made->SetCookie(cookie, CCT_SCOPE, node->GetKind());
  }
  *object = made;
  return S_OK;
}

HRESULT CComponentData::GetDisplayInfo(SCOPEDATAITEM* item) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (item == nullptr) return E_POINTER;
  CQlNode* node = FindNode(MMC_COOKIE(ULONG(item->lParam)));
  // The console receives a pointer into the node's own text, valid only while the node lives and
  // keeps that text.
  if (node != nullptr && (item->mask & SDI_STR) != 0) item->displayname = const_cast<LPOLESTR>(node->GetItemName());
  return S_OK;
}

HRESULT CComponentData::OnExpand(LPDATAOBJECT object, HSCOPEITEM) {
  if (!IsConnected()) return S_OK;
  CDataObject* d = ExtractDataObject(object);
  // Only the root, cookie 0, gets children here. While there is no connection nothing is inserted,
  // so a later expand can still do it.
  if (d == nullptr || d->GetCookie() != 0) return S_OK;
  if (!folders_inserted_) InsertFolders(0);
  return S_OK;
}

void CComponentData::InsertRootNode() {
  if (root_created_) return;
  root_created_ = true;
  // NodeDescription holds bare pointers, so these strings have to outlive the AddNode call.
  CStringW name = LoadText(IDS_ROOT_NAME), type = LoadText(IDS_ROOT_TYPE);
  NodeDescription d;
  d.name = name.GetString();
  d.type_text = type.GetString();
  d.kind = kRootNode;
  AddNode(new CQlNode, &d, kRootNode, 0, nullptr, nullptr);
}

void CComponentData::InsertFolders(MMC_COOKIE parent) {
  folders_inserted_ = true;
  // The order of creation fixes places in the lists: served_ begins with the root and the served
  // folder, connected_ with the connected folder. Pruning and both hand-offs at the end of the
  // file find the folders by these positions.
  InsertRootNode();
  CStringW names[4] = {LoadText(IDS_CONNECTED_FOLDER), LoadText(IDS_CONNECTED_FOLDER_TYPE),
                       LoadText(IDS_SERVED_FOLDER), LoadText(IDS_SERVED_FOLDER_TYPE)};
  NodeDescription connected;
  connected.name = names[0].GetString();
  connected.type_text = names[1].GetString();
  connected.kind = kConnectedFolder;
  CQlNode* connected_folder = AddNode(new CQlNode, &connected, kConnectedFolder, parent, nullptr, nullptr);
  ULONG mask = 0;
  if (cluster_mode_) {
    for (CNodePtrHolder* member : members_) {
      ULONG one = 0, status = 0;
      if (member->m_pDiskServicesMgr != nullptr &&
          SUCCEEDED(member->m_pDiskServicesMgr->MDCGetConfiguration(&one, &status)) && status == 0) {
        // The cluster offers what at least one member offers: answers of 1 and 2 combine to 3 and
        // both folders appear. A member that fails to answer adds nothing.
        mask |= one;
      }
    }
  } else if (connected_folder != nullptr && connected_folder->GetDiskServices() != nullptr) {
    ULONG status = 0;
    // A failed query clears the mask, so neither folder appears in the tree, although both nodes
    // are still created.
    if (FAILED(connected_folder->GetDiskServices()->MDCGetConfiguration(&mask, &status)) || status != 0) mask = 0;
  }
  // Puts a folder into the console's tree beneath the remembered root item. A folder whose bit is
  // not set stays out of the tree but keeps its place in the lists.
  auto insert = [&](CQlNode* folder) {
    if (folder == nullptr || folder->GetScopeItem() == nullptr || name_space_ == nullptr) return;
    folder->GetScopeItem()->relativeID = root_item_;
    name_space_->InsertItem(folder->GetScopeItem());
  };
  if ((mask & 0x1) != 0) insert(connected_folder);
  NodeDescription served;
  served.name = names[2].GetString();
  served.type_text = names[3].GetString();
  served.kind = kServedFolder;
  CQlNode* served_folder = AddNode(new CQlNode, &served, kServedFolder, parent, nullptr, nullptr);
  if ((mask & 0x2) != 0) insert(served_folder);
}

CQlNode* CComponentData::FindNode(MMC_COOKIE cookie) {
  // Cookies are compared and never used as pointers, so one whose node has been deleted simply
  // finds nothing.
  for (auto* list : {&served_, &connected_}) {
    for (CQlNode* node : *list) {
      if (node->GetCookie() == cookie) return node;
    }
  }
  return nullptr;
}

CQlNode* CComponentData::AddNode(CQlNode* node, const NodeDescription* description, NetDiskNodeKind kind,
                                 MMC_COOKIE parent, const WCHAR* extra, IDiskServicesMgr* services) {
  if (node == nullptr) return nullptr;
  // The root's cookie is fixed at 0, the value the console passes for it; other nodes use their
  // handle.
  node->SetCookie(kind == kRootNode ? 0 : MMC_COOKIE(node->Handle()));
  node->SetDiskServices(services != nullptr ? services : own_.m_pDiskServicesMgr);
  if (cluster_mode_) node->SetMembers(members_.data(), ULONG(members_.size()));
  int image = -1, open_image = -1;
  // Folders pass -1 for both images. For the other kinds the open image is the one right after the
  // normal image.
  if (kind != kConnectedFolder && kind != kServedFolder) {
    image = GetNodeImage(kind, description != nullptr ? description->record.Flags : 0);
    open_image = image + 1;
  }
  node->Init(description != nullptr ? description->name : nullptr, description, image, open_image, kind, parent, extra);
  // Init has to come first, since merging compares filled nodes. Callers must go on with the
  // returned pointer: the node passed in may have been deleted in favour of an equal one. A kind
  // that matches neither line is returned unlisted, so FindNode does not see it.
  if (kind == kRootNode || kind == kServedDisk || kind == kServedFolder) return AddOrMergeNode(&served_, node);
  if (kind == kConnectedDisk || kind == kConnectedFolder) return AddOrMergeNode(&connected_, node);
  return node;
}

CQlNode* CComponentData::AddOrMergeNode(std::list<CQlNode*>* list, CQlNode* node) {
  for (CQlNode* existing : *list) {
    if (existing->IsSameNode(node)) {
      // Keeping the old node keeps its cookie, so rows and tree items that name it still work
      // after a folder is filled again.
      existing->Refresh();
      delete node;
      return existing;
    }
  }
  list->push_back(node);
  return node;
}

void CComponentData::Prune(std::list<CQlNode*>* list, std::size_t keep_first, CQlNode* const* nodes, int count) {
  std::size_t index = 0;
  // The index counts original positions, because it advances after a deletion too. With the
  // folder, A and B in connected_ and only B in nodes, the folder stays by position, A is deleted
  // and B stays.
  for (auto it = list->begin(); it != list->end(); ++index) {
    // A negative count is taken as an empty list, which removes everything past the first
    // keep_first entries.
    if (index < keep_first || std::find(nodes, nodes + std::max(count, 0), *it) != nodes + std::max(count, 0)) {
      ++it;
      continue;
    }
    delete *it;
    it = list->erase(it);
  }
}

// The first two entries are the root and the served folder; in connected_ only the folder itself
// comes first.
void CComponentData::PruneServedNodes(CQlNode* const* nodes, int count) { Prune(&served_, 2, nodes, count); }
void CComponentData::PruneConnectedNodes(CQlNode* const* nodes, int count) { Prune(&connected_, 1, nodes, count); }

void CComponentData::RemoveNode(MMC_COOKIE cookie) {
  CQlNode* node = FindNode(cookie);
  if (node == nullptr) return;
  NetDiskNodeKind kind = node->GetKind();
  // The same division by kind as in AddNode; the root and the served kinds share served_.
  auto* list = kind == kConnectedDisk || kind == kConnectedFolder ? &connected_ : &served_;
  list->remove(node);
  delete node;
}

void CComponentData::DeleteAllNodes() {
  for (auto* list : {&served_, &connected_}) {
    for (CQlNode* node : *list) delete node;
    // Both Destroy and the destructor come through here, so the lists are emptied to leave nothing
    // for a second pass.
    list->clear();
  }
  for (CNodePtrHolder* member : members_) delete member;
  members_.clear();
}

// ---- menus, commands, pages ----

HRESULT CComponentData::AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (!IsConnected() || callback == nullptr || allowed == nullptr) return S_OK;
  CDataObject* d = ExtractDataObject(object);
  // The console's flags say which insertion points are open; without the New menu nothing is
  // added.
  if (d == nullptr || (*allowed & CCM_INSERTIONALLOWED_NEW) == 0) return S_OK;
  CONTEXTMENUITEM item{};
  item.lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_NEW;
  if (d->GetKind() == kServedFolder) {
    item.strName = const_cast<LPWSTR>(menu_texts_[0].GetString());
    item.strStatusBarText = const_cast<LPWSTR>(menu_texts_[1].GetString());
    item.lCommandID = IDM_NEW_NETWORK_DISK;
  } else if (d->GetKind() == kConnectedFolder) {
    item.strName = const_cast<LPWSTR>(menu_texts_[2].GetString());
    item.strStatusBarText = const_cast<LPWSTR>(menu_texts_[3].GetString());
    item.lCommandID = IDM_CONNECT_NETWORK_DISK;
  } else {
    return S_OK;
  }
  callback->AddItem(&item);
  return S_OK;
}

HRESULT CComponentData::Command(LONG command, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* d = ExtractDataObject(object);
  if (d == nullptr) return E_UNEXPECTED;
  if (command == IDM_NEW_NETWORK_DISK) {
    // LaunchWizard leads the console back into CreatePropertyPages, which gets no other word on
    // which wizard is meant: 1 is the new disk, 2 the connection.
    pending_wizard_ = 1;
    LaunchWizard(IDS_NEW_DISK_WIZARD, d->GetCookie(), object);
  } else if (command == IDM_CONNECT_NETWORK_DISK) {
    pending_wizard_ = 2;
    LaunchWizard(IDS_CONNECTION_WIZARD, d->GetCookie(), object);
  }
  // Cleared here too, in case the sheet failed before its pages were requested; otherwise the next
  // Properties command would open a wizard.
  pending_wizard_ = 0;
  return S_OK;
}

HRESULT CComponentData::LaunchWizard(UINT title, MMC_COOKIE cookie, LPDATAOBJECT object) {
  if (sheet_provider_ == nullptr) return E_UNEXPECTED;
  CStringW text = LoadText(title);
  // FALSE asks for a wizard instead of a property sheet.
  HRESULT hr =
      sheet_provider_->CreatePropertySheet(text.GetString(), FALSE, cookie, object, MMC_PSO_NOAPPLYNOW | MMC_PSO_HASHELP);
  if (FAILED(hr)) return hr;
  // During this call the console asks this object for its pages, so pending_wizard_ must already
  // be set.
  hr = sheet_provider_->AddPrimaryPages(static_cast<IExtendPropertySheet*>(this), TRUE, nullptr, TRUE);
  if (FAILED(hr)) return hr;
  return sheet_provider_->Show(reinterpret_cast<LONG_PTR>(MainWindow()), 0);
}

HRESULT CComponentData::CreateSelectComputerPage(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle) {
  auto* page = new CKELOAddSnapinPage(this, handle);
  if (FAILED(MMCPropPageCallback(&page->m_psp))) return S_OK;
  HPROPSHEETPAGE sheet_page = CreatePropertySheetPageW(&page->m_psp);
  if (sheet_page == nullptr) {
    CKELOPropertyPageCatcher::RemovePage(page);
    return E_UNEXPECTED;
  }
  return callback->AddPage(sheet_page);
}

HRESULT CComponentData::CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (callback == nullptr) return E_POINTER;
  CDataObject* d = ExtractDataObject(object);
  if (d == nullptr) return S_OK;
  // This comes before the node lookup because the computer is chosen while the snap-in is being
  // added, when the root has no node yet.
  if (d->GetType() == CCT_SNAPIN_MANAGER) return CreateSelectComputerPage(callback, handle);
  WaitCursor wait;
  CQlNode* node = FindNode(d->GetCookie());
  if (node == nullptr) return S_OK;
  ConsoleParts::PageMaker maker = nullptr;
  bool known = true;
  switch (node->GetKind()) {
    case kConnectedFolder:
      // With no wizard pending the folder shows its ordinary property page. A wizard number that
      // belongs to the other folder yields no pages and S_OK, while a part that is not installed
      // yields E_NOTIMPL.
      maker = pending_wizard_ == 0   ? g_parts.subnets_page
              : pending_wizard_ == 2 ? g_parts.connection_wizard
                                     : nullptr;
      known = pending_wizard_ == 0 || pending_wizard_ == 2;
      // The request is used up, so the next sheet for this folder is an ordinary one.
      pending_wizard_ = 0;
      break;
    case kServedFolder:
      maker = pending_wizard_ == 0   ? g_parts.security_page
              : pending_wizard_ == 1 ? g_parts.new_disk_wizard
                                     : nullptr;
      known = pending_wizard_ == 0 || pending_wizard_ == 1;
      pending_wizard_ = 0;
      break;
    default:
      return S_OK;
  }
  if (!known) return S_OK;
  return maker != nullptr ? maker(this, callback, handle) : E_NOTIMPL;
}

// ---- hand-offs ----

void CComponentData::PostAddServedDisk(_DISK_INFO* record) {
  if (record == nullptr) return;
  // Ownership passes to the message only if the post succeeds; otherwise the record is deleted
  // here. The caller must not touch it after the call in either case.
  if (hidden_window_ == nullptr || !PostMessageW(hidden_window_, WM_ADD_SERVED_DISK, 0, reinterpret_cast<LPARAM>(record))) {
    delete record;
  }
}

void CComponentData::PostRefreshConnectedDisks() {
  if (hidden_window_ != nullptr) PostMessageW(hidden_window_, WM_REFRESH_CONNECTED_DISKS, 0, 0);
}

void CComponentData::UpdateFolder(CQlNode* folder) {
  if (folder == nullptr || console_ == nullptr) return;
  IDataObject* object = nullptr;
  if (SUCCEEDED(QueryDataObject(folder->GetCookie(), CCT_SCOPE, &object)) && object != nullptr) {
    // The data object tells the views which folder changed. The call returns after the views were
    // notified, so the object can be released right away.
    console_->UpdateAllViews(object, 1, 0);
    object->Release();
  }
}

void CComponentData::OnAddServedDisk(_DISK_INFO* record) {
  // Takes ownership at once, so the record is freed on every way out.
  std::unique_ptr<_DISK_INFO> owned(record);
  if (record == nullptr) return;
  // The served folder is the second entry, after the root. If the folders were not created yet,
  // the disk gets parent 0 and UpdateFolder does nothing.
  CQlNode* served_folder = served_.size() >= 2 ? *std::next(served_.begin()) : nullptr;
  std::u16string name = FieldText(record->ServiceName, 24), client = FieldText(record->ClientNodeName, 16);
  CStringW type = LoadText(IDS_NETWORK_DISK);
  NodeDescription d;
  d.name = name.c_str();
  d.detail = client.c_str();
  d.type_text = type.GetString();
  d.kind = kServedDisk;
  d.record = *record;
  // A disk that is already listed is merged into its existing node, so a repeated hand-off makes
  // no second entry.
  AddNode(new CQlNode, &d, kServedDisk, served_folder != nullptr ? served_folder->GetCookie() : 0, nullptr, nullptr);
  UpdateFolder(served_folder);
}

// The connected folder is the first entry of its list; before InsertFolders has run there is none,
// and UpdateFolder ignores the null.
void CComponentData::OnRefreshConnectedDisks() { UpdateFolder(connected_.empty() ? nullptr : connected_.front()); }

}  // namespace zhk::netdisk
