// The snap-in object's menus and commands: the context-menu tables, the command dispatcher, wizard
// sheets, and the work behind the commands (delete, format, map and unmap a drive letter).
//
// A command names its node by cookie and looks it up at each use: a node pruned by a refresh or deleted
// from another view answers none, and the command says so instead of touching it.
#include <algorithm>

#include "base/strings.h"
#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/resources.h"
#include "snapshot/view/component.h"
#include "snapshot/view/map_drive_dlg.h"
#include "snapshot/schedules/schedule_list.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::snapshot {
namespace {

// Builds the context menus, turns menu and toolbar commands into work on a storage object, and
// carries that work out through m_pQuilletMgr. Command and OnToolbarCommand both lead to
// RunCommand, which resolves the cookie and opens a wizard, formats, changes a drive letter or
// starts a batch wizard. Node pointers are short-lived, so names are copied before a server call
// or a modal box and the cookie is looked up again afterwards. Before formatting, mapping or
// deleting, CurrentObject checks that the name still belongs to the object the view shows.
// DeleteStorageObject removes child nodes before their parent, because parents are found by name.
constexpr ULONG kNoSuchObject = 0x20000003;
constexpr ULONG kNoDriveLetter = 0x20000011;

// CONTEXTMENUITEM takes writable string pointers, so the const is cast away. The strings are still
// literals and must not be written through.
WCHAR* T(const char16_t* text) { return const_cast<WCHAR*>(text); }

constexpr LONG NEW = CCM_INSERTIONPOINTID_PRIMARY_NEW;
constexpr LONG TASK = CCM_INSERTIONPOINTID_PRIMARY_TASK;

// The empty last entry is the end mark: AddMenuTable stops at the first null strName, so a table
// without it would be read past its end.
CONTEXTMENUITEM kRootMenu[] = {{T(u"Pool"), T(u"Create new pool"), kCommandNewPool, NEW, 0, 0}, {}};
CONTEXTMENUITEM kPoolMenu[] = {{T(u"Virtual Disk"), T(u"Create new virtual disk"), kCommandNewVirtualDisk, NEW, 0, 0},
                               {}};

#define DISK_NEW {T(u"Snapshot"), T(u"Take a new snapshot"), kCommandNewSnapshot, NEW, 0, 0}
#define DISK_MAP {T(u"Map Drive Letter"), T(u"Bind a drive letter to a virtual disk"), kCommandMapDisk, TASK, 0, 0}
// Map and unmap share one command identifier. MapUnmapDriveLetter picks the direction from the
// node's drive string, not from the entry that was chosen.
#define DISK_UNMAP \
  {T(u"Unmap Drive Letter"), T(u"Unmap a drive letter from a virtual disk"), kCommandMapDisk, TASK, 0, 0}
#define DISK_FORMAT(flags) {T(u"Format"), T(u"Format a virtual disk"), kCommandFormat, TASK, flags, 0}
#define SNAP_NEW {T(u"Snapshot"), T(u"Take a snapshot"), kCommandNewSnapshotOfSnapshot, NEW, 0, 0}
#define SNAP_MAP {T(u"Map Drive Letter"), T(u"Bind a drive letter to snapshot"), kCommandMapSnapshot, TASK, 0, 0}
#define SNAP_UNMAP \
  {T(u"Unmap Drive Letter"), T(u"Unmap a drive letter from a snapshot"), kCommandMapSnapshot, TASK, 0, 0}
// For an entry with MF_POPUP the command identifier also names the insertion point of its submenu.
// The job entries below use it as theirs, so the popup has to come before them in a table.
#define SCHEDULER_POPUP                                                                                        \
  {T(u"Korvane Ostrelle"), T(u"Use Korvane Quenlow to schedule jobs for this virtual disk"), kCommandSchedulerPopup, \
   TASK, MF_POPUP, 0}
// The virtual-disk jobs take the odd identifiers 9, 11 and 13 and the snapshot jobs the even ones
// 10, 12 and 14. The order of kBatchKeywords depends on this interleaving.
#define DISK_JOBS                                                                                         \
  {T(u"Create Snapshot"), T(u"Schedule periodic snapshots of this virtual disk"), 9, kCommandSchedulerPopup, 0, 0}, \
      {T(u"Workday Snapshot"), T(u""), 11, kCommandSchedulerPopup, 0, 0},                                   \
      {T(u"Snapshot for Backup"), T(u""), 13, kCommandSchedulerPopup, 0, 0}
#define SNAP_JOBS                                                                                          \
  {T(u"Delete Snapshot"), T(u"Schedule the periodic deletion of snapshots"), 10, kCommandSchedulerPopup, 0, 0}, \
      {T(u"Snapshot Watchdog"), T(u""), 12, kCommandSchedulerPopup, 0, 0},                                  \
      {T(u"Online Restore from a Snapshot"), T(u""), 14, kCommandSchedulerPopup, 0, 0}

// By [has a drive letter][scheduler installed].
CONTEXTMENUITEM kDiskMenu[] = {DISK_NEW, DISK_MAP, DISK_FORMAT(MF_GRAYED), {}};
CONTEXTMENUITEM kDiskMappedMenu[] = {DISK_NEW, DISK_UNMAP, DISK_FORMAT(0), {}};
CONTEXTMENUITEM kDiskJobsMenu[] = {DISK_NEW, DISK_MAP, DISK_FORMAT(MF_GRAYED), SCHEDULER_POPUP, DISK_JOBS, {}};
CONTEXTMENUITEM kDiskMappedJobsMenu[] = {DISK_NEW, DISK_UNMAP, DISK_FORMAT(0), SCHEDULER_POPUP, DISK_JOBS, {}};
CONTEXTMENUITEM kSnapMenu[] = {SNAP_NEW, SNAP_MAP, {}};
CONTEXTMENUITEM kSnapMappedMenu[] = {SNAP_NEW, SNAP_UNMAP, {}};
CONTEXTMENUITEM kSnapJobsMenu[] = {SNAP_NEW, SNAP_MAP, SCHEDULER_POPUP, SNAP_JOBS, {}};
CONTEXTMENUITEM kSnapMappedJobsMenu[] = {SNAP_NEW, SNAP_UNMAP, SCHEDULER_POPUP, SNAP_JOBS, {}};

const CONTEXTMENUITEM* const kDiskMenus[2][2] = {{kDiskMenu, kDiskJobsMenu}, {kDiskMappedMenu, kDiskMappedJobsMenu}};
const CONTEXTMENUITEM* const kSnapMenus[2][2] = {{kSnapMenu, kSnapJobsMenu}, {kSnapMappedMenu, kSnapMappedJobsMenu}};

// The wizard program's keywords of commands 9 to 14.
constexpr const char16_t* kBatchKeywords[6] = {u"CreateSnapshot",   u"DeleteSnapshot",    u"WorkdaySnapshot",
                                               u"SnapshotWatchdog", u"SnapshotForBackup", u"RestoreFromSnapshot"};

SnapshotPageMakers g_makers;

}  // namespace

// The makers are copied into one set shared by the whole module. InstalledPageMakers returns a
// reference to it, so a later install changes what earlier callers see.
void InstallPageMakers(const SnapshotPageMakers& makers) { g_makers = makers; }
const SnapshotPageMakers& InstalledPageMakers() { return g_makers; }

// ---- column widths ----

USHORT CComponentData::GetColumnWidth(ULONG type, int column) const {
  // Columns 0 to 6 have a stored width. Storage units have none and read as 0, like a column out
  // of range.
  if (type == kStorageUnitNodeType || column < 0 || column > 6) return 0;
  return m_columnWidths[column];
}

void CComponentData::SetColumnWidth(ULONG type, int column, USHORT width) {
  if (type == kStorageUnitNodeType || column < 0 || column > 6) return;
  SetColumnWidth(column, width);
}

// ---- lookups and messages ----

CQlNode* CComponentData::PoolNodeOf(const CQlNode* node) const {
  // Climbs by parent name, one lookup for a virtual disk and two for a snapshot. The answer is
  // null as soon as one step finds no node, so a snapshot whose virtual disk node is already gone
  // has no pool.
  if (node == nullptr) return nullptr;
  switch (node->NodeType()) {
    case kPoolNodeType:
      return const_cast<CQlNode*>(node);
    case kVirtualDiskNodeType:
      return FindNodeByNameAndType(node->ParentName().c_str(), kPoolNodeType);
    case kSnapshotNodeType: {
      const CQlNode* disk = FindNodeByNameAndType(node->ParentName().c_str(), kVirtualDiskNodeType);
      return disk != nullptr ? FindNodeByNameAndType(disk->ParentName().c_str(), kPoolNodeType) : nullptr;
    }
    default:
      return nullptr;
  }
}

int CComponentData::ConsoleMessageBox(const std::u16string& text, const std::u16string& caption, UINT style) {
  int result = 0;
  // The result is the button pressed whichever box was shown, so callers can compare it with IDOK
  // or IDYES. The plain box is the fallback when there is no console or its call fails.
  if (m_pConsole != nullptr && SUCCEEDED(m_pConsole->MessageBox(text.c_str(), caption.c_str(), style, &result))) {
    return result;
  }
  return MessageBoxW(MainWindow(), text.c_str(), caption.c_str(), style);
}

void CComponentData::ShowStatusBox(ULONG status) {
  CStringW text = StatusText(status);
  ConsoleMessageBox(std::u16string(text.GetString()), LoadConsoleString(IDS_ERROR_CAPTION), MB_OK | MB_ICONEXCLAMATION);
}

void CComponentData::ReportObjectGone() { ShowStatusBox(kNoSuchObject); }

CQlNode* CComponentData::CurrentObject(MMC_COOKIE cookie) {
  const CQlNode* node = FindNodeByCookie(cookie);
  if (node == nullptr) {
    ReportObjectGone();
    return nullptr;
  }
  // The record is copied first, so the comparison does not depend on this node staying in place
  // during the query.
  return CurrentObject(cookie, _qlgetresource(node->Record()));
}

CQlNode* CComponentData::CurrentObject(MMC_COOKIE cookie, const _qlgetresource& seen) {
  const CQlNode* node = FindNodeByCookie(cookie);
  const CQlNode* pool = PoolNodeOf(node);
  // This also refuses a null manager, so code that got a node from here can call m_pQuilletMgr
  // without testing it again.
  if (pool == nullptr || m_pQuilletMgr == nullptr) {
    ReportObjectGone();
    return nullptr;
  }
  const ULONG type = node->NodeType();
  // Both names are copied because the node and pool pointers are not used again once the query has
  // run.
  const std::u16string pool_name = pool->Name(), name = node->Name();
  _qlgetresource now{};
  if (FAILED(GetObjectRecord(pool_name.c_str(), name.c_str(), type == kPoolNodeType ? 2 : 1, &now, nullptr, nullptr))) {
    return nullptr;
  }
  // The query goes by name, so it can find a newer object that took over the name. A snapshot made
  // again under its old name has another creation date, for instance, and is reported as gone
  // instead of being acted on.
  if (!CQlNode::IsSameObject(type, seen, now)) {
    ReportObjectGone();
    return nullptr;
  }
  // Looked up again rather than reusing the earlier pointer. The result may be null, so callers
  // must test it and use this pointer from here on.
  return FindNodeByCookie(cookie);
}

void CComponentData::RemoveNode(CQlNode* node) {
  for (int list = 0; list < 4; ++list) {
    auto& nodes = m_lists[list];
    auto at = std::find(nodes.begin(), nodes.end(), node);
    if (at != nodes.end()) {
      // The node must not be used after this. The return matters too, because the iterator and the
      // list reference belong to the state before the removal. A node found in none of the lists
      // is left alone.
      DeleteNode(list, std::size_t(at - nodes.begin()));
      return;
    }
  }
}

// ---- menus ----

HRESULT CComponentData::AddMenuTable(IContextMenuCallback* callback, LONG allowed, const CONTEXTMENUITEM* table) {
  if (callback == nullptr || table == nullptr) return E_POINTER;
  if ((allowed & CCM_INSERTIONALLOWED_NEW) == 0) return S_OK;
  HRESULT hr = S_OK;
  for (const CONTEXTMENUITEM* item = table; item->strName != nullptr; ++item) {
    // AddItem takes a writable pointer, so it gets a copy and the shared table stays as it is.
    CONTEXTMENUITEM copy = *item;
    hr = callback->AddItem(&copy);
    if (FAILED(hr)) break;
  }
  return hr;
}

HRESULT CComponentData::AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* own = GetInternalDataObject(object);
  if (own == nullptr || callback == nullptr) return S_OK;
  CQlNode* node = FindNodeByCookie(own->Cookie());
  if (node == nullptr) return S_OK;
  // A null `allowed` counts as no permission: AddMenuTable then adds nothing and still succeeds.
  const LONG flags = allowed != nullptr ? *allowed : 0;
  const CONTEXTMENUITEM* table = nullptr;
  switch (own->NodeType()) {
    case kRootNodeType:
      table = kRootMenu;
      break;
    case kPoolNodeType:
      table = kPoolMenu;
      break;
    case kVirtualDiskNodeType:
    case kSnapshotNodeType: {
      // Refreshed before the drive string is read, so that the menu offers mapping or unmapping
      // according to the current state. The refresh may remove the node, hence the second lookup.
      RefreshNode(node, 1);
      node = FindNodeByCookie(own->Cookie());
      if (node == nullptr) return S_OK;
      const int mapped = node->DriveString().empty() ? 0 : 1;
      const int jobs = IsJobSchedulerInstalled() ? 1 : 0;
      // The first index is the drive letter, the second the scheduler. A virtual disk with a
      // letter and no scheduler uses [1][0], kDiskMappedMenu, where Format is enabled.
      table = own->NodeType() == kVirtualDiskNodeType ? kDiskMenus[mapped][jobs] : kSnapMenus[mapped][jobs];
      break;
    }
    default:
      return S_OK;
  }
  AddMenuTable(callback, flags, table);
  return S_OK;
}

// ---- commands ----

HRESULT CComponentData::Command(LONG command, LPDATAOBJECT object) {
  // MMC calls in from outside, so MFC must be switched to this module's state before a dialog or
  // resource is loaded. The macro restores the previous state when the method returns.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // A command on an unconnected console first tries to connect. If that fails, the error dialog is
  // shown and the command ends before the data object is looked at.
  if (!m_bConnected) {
    ULONG code = 0;
    const std::u16string name = m_strComputerName;
    if (FAILED(ConnectToComputer(name.empty() ? nullptr : name.c_str(), m_bAllowOverride, &code))) {
      std::u16string message = FormatConsoleString(IDS_CONNECT_NODE_FAILED, {name});
      WCHAR text[513];
      // One particular answer from GetErrorText means the buffer is not used and the text comes
      // from StatusText instead.
      CStringW error_text = GetErrorText(code, text, 513) == 0x20000025 ? StatusText(code) : CStringW(text);
      CStringW code_text = StatusCodeText(code);
      CWnd* parent = MainWindow() != nullptr ? CWnd::FromHandle(MainWindow()) : nullptr;
      CErrorDlg dialog(message.c_str(), error_text.GetString(), code_text.GetString(), parent);
      dialog.DoModal();
      return E_UNEXPECTED;
    }
  }
  CDataObject* own = GetInternalDataObject(object);
  const bool wizard = command == kCommandNewPool || command == kCommandNewVirtualDisk ||
                      command == kCommandNewSnapshot || command == kCommandNewSnapshotOfSnapshot;
  // For a data object that is not the snap-in's own, the wizard commands fail, while the other
  // commands are accepted and do nothing.
  if (own == nullptr) return wizard ? E_UNEXPECTED : S_OK;
  return RunCommand(command, object, own->Cookie());
}

HRESULT CComponentData::OnToolbarCommand(IDataObject* object, int command) {
  CDataObject* own = GetInternalDataObject(object);
  if (own == nullptr) return E_UNEXPECTED;
  LONG menu_command = -1;
  switch (command) {
    case kToolbarNewPool: menu_command = kCommandNewPool; break;
    case kToolbarNewVirtualDisk: menu_command = kCommandNewVirtualDisk; break;
    case kToolbarNewSnapshot: menu_command = kCommandNewSnapshot; break;
    case kToolbarFormat: menu_command = kCommandFormat; break;
    // One button serves virtual disks and snapshots: RunCommand handles the disk and snapshot map
    // commands alike, and the node behind the cookie decides what is mapped.
    case kToolbarMapUnmap: menu_command = kCommandMapDisk; break;
    // Unknown buttons leave here, so the initial -1 never reaches RunCommand.
    default: return S_OK;
  }
  return RunCommand(menu_command, object, own->Cookie());
}

HRESULT CComponentData::RunCommand(LONG command, IDataObject* object, MMC_COOKIE cookie) {
  // The root's command needs no node (the root has one only once it was expanded).
  if (cookie == 0) return command == kCommandNewPool ? OpenWizard(IDS_NEW_POOL_WIZARD, object) : S_OK;
  CQlNode* node = FindNodeByCookie(cookie);
  if (node == nullptr) {
    ReportObjectGone();
    return S_OK;
  }
  switch (command) {
    case kCommandNewPool:
      return OpenWizard(IDS_NEW_POOL_WIZARD, object);
    case kCommandNewVirtualDisk:
      // The node pointer is not touched after the refresh, which may have removed the node. The
      // wizard takes its cookie from the data object.
      RefreshNode(node, 2);
      return OpenWizard(IDS_NEW_VIRTUAL_DISK_WIZARD, object);
    case kCommandNewSnapshot:
    case kCommandNewSnapshotOfSnapshot:
      RefreshNode(node, 1);
      return OpenWizard(IDS_NEW_SNAPSHOT_WIZARD, object);
    case kCommandFormat: {
      node = CurrentObject(cookie);
      if (node == nullptr) return S_OK;
      const CQlNode* pool = PoolNodeOf(node);
      if (pool == nullptr) {
        ReportObjectGone();
        return S_OK;
      }
      // The names are copied because FormatVirtualDisk opens a modal box, whose message loop can
      // let a refresh remove both nodes.
      const std::u16string pool_name = pool->Name(), name = node->Name();
      FormatVirtualDisk(pool_name.c_str(), name.c_str());
      return S_OK;
    }
    case kCommandMapDisk:
    case kCommandMapSnapshot:
      // TRUE comes back just when a letter was really mapped or unmapped, so a cancelled or failed
      // attempt causes no refresh.
      if (MapUnmapDriveLetter(cookie)) {
        if (CQlNode* again = FindNodeByCookie(cookie)) RefreshNode(again, 1);
      }
      return S_OK;
    default:
      // The range test guards the array index below. With commands starting at 9, command 11 gives
      // index 2, WorkdaySnapshot.
      if (command >= kCommandFirstBatchWizard && command <= kCommandLastBatchWizard) {
        const std::u16string owner = node->OwnerNodeName(), name = node->Name();
        LaunchBatchWizard(kBatchKeywords[command - kCommandFirstBatchWizard], owner.c_str(), name.c_str());
      }
      return S_OK;
  }
}

// ---- wizard sheets ----

HRESULT CComponentData::ShowWizardSheet(IPropertySheetProvider* provider, const WCHAR* title, MMC_COOKIE cookie,
                                        IDataObject* object, IExtendPropertySheet* pages, BOOL scope_pane,
                                        int start_page) {
  if (provider == nullptr) return E_UNEXPECTED;
  // The provider needs this order: create the sheet, add the pages, then show it. FALSE asks for a
  // wizard rather than a property sheet. A failure at any step ends the sequence with its code.
  HRESULT hr = provider->CreatePropertySheet(title, FALSE, cookie, object, MMC_PSO_NOAPPLYNOW | MMC_PSO_HASHELP);
  if (FAILED(hr)) return hr;
  hr = provider->AddPrimaryPages(pages, TRUE, nullptr, scope_pane);
  if (FAILED(hr)) return hr;
  hr = provider->Show(reinterpret_cast<LONG_PTR>(MainWindow()), start_page);
  // Show may return other success codes, which are reduced to S_OK for the callers.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CComponentData::OpenWizard(UINT title, IDataObject* object) {
  CDataObject* own = GetInternalDataObject(object);
  if (own == nullptr) return E_UNEXPECTED;
  const std::u16string text = LoadConsoleString(title);
  // The flag is raised across the whole call, in which MMC asks this object for its pages through
  // IExtendPropertySheet. It is cleared whether or not the sheet succeeded, so a later ordinary
  // sheet does not find it set.
  m_wizardFlag = 1;
  HRESULT hr = ShowWizardSheet(m_pSheetProvider, text.c_str(), own->Cookie(), object,
                               static_cast<IExtendPropertySheet*>(this), TRUE, 0);
  m_wizardFlag = 0;
  return hr;
}

HRESULT CComponentData::InsertScopeNode(CQlNode* node, HSCOPEITEM parent) {
  if (node == nullptr || m_pNameSpace == nullptr) return E_UNEXPECTED;
  // Works on a copy, because the parent and the cookie are filled in here. SDI_PARAM makes MMC
  // store the cookie as the item's parameter, by which the node is found again.
  SCOPEDATAITEM scope = node->ScopeItem();
  scope.mask |= SDI_PARAM;
  scope.relativeID = parent;
  scope.lParam = node->Cookie();
  HRESULT hr = m_pNameSpace->InsertItem(&scope);
  // InsertItem writes the new item's ID into the structure, so it has to be stored back.
  // DeleteStorageObject needs that ID to remove the item and takes 0 to mean that there is none.
  node->SetScopeItem(scope);
  return FAILED(hr) ? hr : S_OK;
}

// ---- format ----

void CComponentData::FormatVirtualDisk(const WCHAR* pool, const WCHAR* disk) {
  if (pool == nullptr || disk == nullptr || m_pQuilletMgr == nullptr) return;
  const std::u16string question = LoadConsoleString(IDS_FORMAT_QUESTION), caption = LoadConsoleString(IDS_FORMAT_CAPTION);
  if (MessageBoxW(nullptr, question.c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK) return;
  HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  ULONG status = 0;
  HRESULT hr = m_pQuilletMgr->MQlFormatPrimaryDisk(pool, disk, nullptr, 0, &status);
  // The old cursor returns before either message box opens, so the wait cursor covers just the
  // blocking format call.
  SetCursor(old);
  if (SUCCEEDED(hr)) {
    MessageBoxW(nullptr, u"Format Complete", u"Format Virtual Disk", MB_OK | MB_ICONINFORMATION);
  } else {
    ShowStatusError(IDS_FORMAT_FAILED, status);
  }
}

// ---- drive letters ----

BOOL CComponentData::MapUnmapDriveLetter(MMC_COOKIE cookie) {
  const CQlNode* node = CurrentObject(cookie);
  if (node == nullptr) return FALSE;
  const CQlNode* pool = PoolNodeOf(node);
  if (pool == nullptr) {
    ReportObjectGone();
    return FALSE;
  }
  // Copied before the question or dialog opens: from here on the code uses these strings and not
  // the node.
  const std::u16string pool_name = pool->Name(), name = node->Name(), drive = node->DriveString();
  ULONG status = 0;
  // A node with a drive string is unmapped after a question; one without goes on to the dialog
  // that chooses a letter.
  if (!drive.empty()) {
    std::u16string question = FormatConsoleString(IDS_UNMAP_QUESTION, {drive, name});
    if (ConsoleMessageBox(question, LoadConsoleString(IDS_UNMAP_CAPTION), MB_YESNO | MB_ICONQUESTION) != IDYES) {
      return FALSE;
    }
    if (FAILED(m_pQuilletMgr->MQlUnmapDriveLetter(pool_name.c_str(), drive.c_str(), name.c_str(), 0, &status))) {
      ShowStatusBox(status);
      return FALSE;
    }
    return TRUE;
  }
  CWnd* parent = MainWindow() != nullptr ? CWnd::FromHandle(MainWindow()) : nullptr;
  CMapDriveDlg dialog(this, cookie, parent);
  // OK with an empty drive string is treated like Cancel, so the server is never asked to map an
  // empty letter.
  if (dialog.DoModal() != IDOK || dialog.DriveString()[0] == 0) return FALSE;
  if (FAILED(m_pQuilletMgr->MQlMapDriveLetter(pool_name.c_str(), dialog.DriveString(), name.c_str(), 0, &status))) {
    ShowStatusBox(status);
    return FALSE;
  }
  return TRUE;
}

// ---- delete ----

BOOL CComponentData::DeleteDiskSchedules(const CQlNode* node) {
  if (node == nullptr) return FALSE;
  CSnapshotScheduleList schedules;
  // The steps depend on each other and stop at the first failure: the names select the schedules,
  // Load reads them, RemoveAll deletes what was loaded.
  return schedules.SetNames(node->OwnerNodeName().c_str(), node->Name().c_str()) && schedules.Load() &&
                 schedules.RemoveAll()
             ? TRUE
             : FALSE;
}

HRESULT CComponentData::DeleteStorageObject(MMC_COOKIE cookie) {
  CQlNode* node = FindNodeByCookie(cookie);
  if (node == nullptr) {
    ReportObjectGone();
    return S_OK;
  }
  if (m_pQuilletMgr == nullptr) return E_UNEXPECTED;
  const ULONG type = node->NodeType();
  const std::u16string name = node->Name();
  ULONG status = 0;
  if (type == kPoolNodeType) {
    // Confirmed right before the delete, since MQlDeletePool goes by name and could otherwise hit
    // a newer pool with the same name.
    node = CurrentObject(cookie);
    if (node == nullptr) return S_OK;
    if (FAILED(m_pQuilletMgr->MQlDeletePool(name.c_str(), 1, &status))) {
      ShowStatusError(IDS_DELETE_POOL_FAILED, status);
      return S_OK;
    }
    // The storage units are not in the tree, so deleting the scope item does not cover them. They
    // go first, while the pool node still exists.
    RemoveUnitNodes(node);
    if (m_pNameSpace != nullptr && node->ScopeItem().ID != 0) m_pNameSpace->DeleteItem(node->ScopeItem().ID, TRUE);
    // The pool's disks and snapshots went with it, and their items with the pool's.
    for (int list : {kSnapshots, kVirtualDisks}) {
      // Snapshots are handled before virtual disks because PoolNodeOf reaches a snapshot's pool
      // through its virtual disk node. Counting down keeps the indexes still to visit valid when
      // entry i is removed.
      for (std::size_t i = m_lists[list].size(); i-- > 0;) {
        if (PoolNodeOf(m_lists[list][i]) == node) DeleteNode(list, i);
      }
    }
    // The pool node goes last, as the loop above compares against it and looks it up by name.
    RemoveNode(node);
    return S_OK;
  }
  if (type != kVirtualDiskNodeType && type != kSnapshotNodeType) return S_OK;
  const CQlNode* pool = PoolNodeOf(node);
  if (pool == nullptr) {
    ReportObjectGone();
    return S_OK;
  }
  // Taken before the warning box, during which the nodes may change. The later calls use these
  // copies.
  const std::u16string pool_name = pool->Name(), drive = node->DriveString();
  bool letter_removed = false;
  if (!drive.empty()) {
    const std::u16string warning =
        LoadConsoleString(type == kVirtualDiskNodeType ? IDS_DELETE_DISK_WARNING : IDS_DELETE_SNAPSHOT_WARNING);
    if (ConsoleMessageBox(warning, LoadConsoleString(IDS_DELETE_WARNING_CAPTION), MB_OKCANCEL | MB_ICONEXCLAMATION) !=
        IDOK) {
      return S_OK;
    }
  }
  // What the view shows may have been deleted meanwhile, its name perhaps given to another object.
  node = CurrentObject(cookie);
  if (node == nullptr) return S_OK;
  if (!drive.empty()) {
    HRESULT hr = m_pQuilletMgr->MQlUnmapDriveLetter(pool_name.c_str(), drive.c_str(), name.c_str(), 0, &status);
    // Set just when this call itself removed the letter, so that a failed delete does not map a
    // letter that was already gone.
    if (SUCCEEDED(hr) && status == 0) letter_removed = true;
    // A failure saying there is no drive letter is accepted, since the aim is already reached. Any
    // other failure stops before the object is deleted.
    if (FAILED(hr) && status != kNoDriveLetter) {
      ShowStatusError(IDS_UNMAP_FAILED, status);
      return S_OK;
    }
  }
  // Cleared so that a status left by the unmap step cannot be shown as the reason for a failed
  // delete.
  status = 0;
  if (FAILED(m_pQuilletMgr->MQlDeleteDisk(pool_name.c_str(), name.c_str(), &status))) {
    ShowStatusError(IDS_DELETE_DISK_FAILED, status);
    // The object still exists, so its letter is mapped back to undo the unmapping. When that
    // works, nothing more is changed and the node stays as it was.
    if (letter_removed) {
      ULONG map_status = 0;
      if (FAILED(m_pQuilletMgr->MQlMapDriveLetter(pool_name.c_str(), drive.c_str(), name.c_str(), 0, &map_status))) {
        // The disk kept its data but lost its letter: say so, and show it without one.
        ShowStatusBox(map_status);
        if (CQlNode* again = FindNodeByCookie(cookie)) {
          DiskDetails details = again->Disk();
          details.drive.clear();
          again->SetDiskDetails(details);
        }
      }
    }
    return S_OK;
  }
  // Schedules are removed after the delete has succeeded, so a disk that could not be deleted
  // keeps them. Failing to remove them brings a warning but does not stop the cleanup of the view.
  if (type == kVirtualDiskNodeType && !DeleteDiskSchedules(node)) {
    const std::u16string text = LoadConsoleString(IDS_SCHEDULES_NOT_REMOVED), caption = LoadConsoleString(IDS_DELETE_CAPTION);
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  }
  // The warning box may have let a refresh remove the node, in which case nothing is left to clean
  // up.
  node = FindNodeByCookie(cookie);
  if (node == nullptr) return S_OK;
  DiskDetails details = node->Disk();
  details.drive.clear();
  node->SetDiskDetails(details);
  if (m_pNameSpace != nullptr && node->ScopeItem().ID != 0) m_pNameSpace->DeleteItem(node->ScopeItem().ID, TRUE);
  // A deleted virtual disk's snapshots went with it.
  if (type == kVirtualDiskNodeType) {
    // Runs while the disk node is still alive, because IsChildOf compares with its name. Counting
    // down keeps the remaining indexes valid as entries are removed.
    for (std::size_t i = m_lists[kSnapshots].size(); i-- > 0;) {
      if (m_lists[kSnapshots][i]->IsChildOf(*node)) DeleteNode(kSnapshots, i);
    }
  }
  RemoveNode(node);
  return S_OK;
}

// ---- property sheets ----

HRESULT CComponentData::QueryPagesFor(LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* own = GetInternalDataObject(object);
  if (own == nullptr) return S_FALSE;
  // Property pages are offered for scope items and in the snap-in manager. For other data objects,
  // S_FALSE tells MMC that there are none.
  return own->Type() == CCT_SNAPIN_MANAGER || own->Type() == CCT_SCOPE ? S_OK : S_FALSE;
}

}  // namespace zhk::snapshot
