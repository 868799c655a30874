// The New Snapshot Wizard: welcome, the new snapshot's name, its drive letter, and the completion page
// that creates the snapshot (of a virtual disk or of a snapshot), maps its letter and shows it under
// the virtual disk of its family.
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "snapshot/tree/node.h"
#include "snapshot/wizards/common.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot {

using namespace wizards;

namespace {
// Used both as the edit control's limit and in the check on Next: a name of 23 characters passes,
// one of 24 is refused.
constexpr int kMaxName = 23;
}  // namespace

// ---- welcome ----

CSSWizard1::CSSWizard1(CNodeWizardData* state) : CQlWizardBase(IDD_SNAP_WELCOME, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

void CSSWizard1::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, LoadConsoleString(IDS_NEW_SNAPSHOT_WIZARD));
  ShowTitleAndWatermark(this, IDC_WIZ_WELCOME_TITLE, IDB_SNAP_WATERMARK);
  SetButtons(this, PSWIZB_NEXT_FLAG);
}

// Each pass forward through this page clears the letter, so one stored on an earlier visit to the
// drive page does not survive a return to the welcome page.
LRESULT CSSWizard1::OnWizardNext() {
  if (m_pState != nullptr) {
    m_pState->SetFirstPageLeft(TRUE);
    // The new snapshot gets a letter only when one is chosen on the drive page.
    m_pState->SetDriveString(nullptr);
  }
  return CQlWizardBase::OnWizardNext();
}

BOOL CSSWizard1::OnQueryCancel() {
  if (m_pState != nullptr) m_pState->SetFirstPageLeft(TRUE);
  return CQlWizardBase::OnQueryCancel();
}

// ---- name ----

BEGIN_MESSAGE_MAP(CSSWizard2, CQlWizardBase)
ON_EN_CHANGE(IDC_WIZ_NAME, OnNameChanged)
END_MESSAGE_MAP()

CSSWizard2::CSSWizard2(CNodeWizardData* state) : CQlWizardBase(IDD_SNAP_NAME, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

void CSSWizard2::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, LoadConsoleString(IDS_NEW_SNAPSHOT_WIZARD));
  // LiveNode looks the start node up again, so when it has gone the two value fields are simply
  // not filled.
  if (const CQlNode* parent = m_pState != nullptr ? m_pState->LiveNode() : nullptr) {
    SetItemText(this, IDC_WIZ_VALUE1, parent->Name());
    SetItemText(this, IDC_WIZ_VALUE2, parent->CapacityText());
  }
  // EM_LIMITTEXT limits only what the user types or pastes, not text set by code, so OnWizardNext
  // checks the length again.
  SendDlgItemMessage(IDC_WIZ_NAME, EM_LIMITTEXT, kMaxName, 0);
  SetButtons(this, ItemText(this, IDC_WIZ_NAME).empty() ? 0 : PSWIZB_NEXT_FLAG);
}

void CSSWizard2::OnNameChanged() {
  // This handler only ever enables Next. Clearing the field leaves the button as it was, and
  // OnWizardNext then refuses the empty name.
  if (!ItemText(this, IDC_WIZ_NAME).empty()) SetButtons(this, PSWIZB_NEXT_FLAG);
}

LRESULT CSSWizard2::OnWizardNext() {
  const std::u16string name = ItemText(this, IDC_WIZ_NAME);
  if (name.empty() || name.size() > std::size_t(kMaxName)) {
    MessageWithoutOwner(LoadConsoleString(IDS_SNAP_INVALID_NAME), LoadConsoleString(IDS_SNAP_ERROR_CAPTION),
                        MB_OK | MB_ICONEXCLAMATION);
    // A result of -1 keeps the sheet on this page, so the user can correct the name; nothing has
    // been stored in the state yet.
    return -1;
  }
  if (m_pState != nullptr) m_pState->SetObjectName(name.c_str());
  return CQlWizardBase::OnWizardNext();
}

BOOL CSSWizard2::OnQueryCancel() {
  if (m_pState != nullptr) m_pState->SetFirstPageLeft(TRUE);
  return CQlWizardBase::OnQueryCancel();
}

// ---- drive letter ----

CSSWizard3::CSSWizard3(CNodeWizardData* state) : CDriveLetterPage(IDD_SNAP_DRIVE, state) {}

// Rebuilds the list on each display of the page. The reset comes first so that going back and
// forth adds no letter twice; when the query fails, the user gets an error dialog and the list
// stays empty.
void CSSWizard3::FillDriveList() {
  HWND box = ::GetDlgItem(m_hWnd, IDC_WIZ_DRIVES);
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  ULONG mask = 0;
  const ULONG status = QueryFreeDrives(this, m_pState != nullptr ? m_pState->LiveNode() : nullptr, &mask);
  if (status != 0) {
    ShowErrorDialog(u"MVyrGetAvailableDrives failed", LoadConsoleString(IDS_DRIVES_FAILED), status);
    return;
  }
  AddDriveStrings(box, mask);
  m_bDrivesLoaded = TRUE;
}

void CSSWizard3::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate || m_pState == nullptr) return;
  SetCaption(this, LoadConsoleString(IDS_NEW_SNAPSHOT_WIZARD));
  SetItemText(this, IDC_WIZ_DRIVE_TEXT, LoadConsoleString(IDS_SNAP_DRIVE_TEXT));
  // The list has to be filled before ShowChoice, which selects the stored letter in it. A null
  // drive string gives the "No drive letter" choice.
  FillDriveList();
  const WCHAR* drive = m_pState->GetDriveString();
  ShowChoice(drive != nullptr, drive);
  SetButtons(this, PSWIZB_BACK_FLAG | PSWIZB_NEXT_FLAG);
}

LRESULT CSSWizard3::OnWizardNext() {
  StoreChoice(false);
  return CQlWizardBase::OnWizardNext();
}

LRESULT CSSWizard3::OnWizardBack() {
  StoreChoice(true);
  return CQlWizardBase::OnWizardBack();
}

// ---- completion ----

CSSWizard4::CSSWizard4(CNodeWizardData* state) : CQlWizardBase(IDD_SNAP_DONE, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

// The work of the wizard happens here, as the page is first shown, and not on Finish. It creates
// the snapshot, then maps the letter if one was asked for, and sets the title, message and buttons
// to match the outcome.
void CSSWizard4::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, LoadConsoleString(IDS_NEW_SNAPSHOT_WIZARD));
  ShowTitleAndWatermark(this, IDC_WIZ_DONE_TITLE, IDB_SNAP_WATERMARK);
  // Data exchange can run more than once for a page; the completed flag keeps a later run from
  // creating a second snapshot. It is set after a failure too, so a failed attempt is not
  // repeated.
  if (m_pState == nullptr || GetCompleted()) return;
  SetItemText(this, IDC_WIZ_DONE_TITLE, LoadConsoleString(IDS_SNAP_DONE_TITLE));
  const std::u16string close_with_cancel = LoadConsoleString(IDS_CLOSE_WITH_CANCEL);
  if (GetCancelled()) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, LoadConsoleString(IDS_CANCEL_SELECTED));
    SetItemText(this, IDC_WIZ_CLOSING, close_with_cancel);
    SetButtons(this, PSWIZB_DISABLEDFINISH_FLAG);
    return;
  }
  HRESULT hr = CreateSnapshot();
  // Mapping needs an existing snapshot, so it runs only after success. If mapping itself fails,
  // the page shows the error title although the snapshot has been created.
  if (SUCCEEDED(hr) && m_pState->GetMapDriveLetter()) hr = MapDriveLetter();
  if (FAILED(hr)) {
    SetItemText(this, IDC_WIZ_DONE_TITLE, LoadConsoleString(IDS_AN_ERROR_OCCURRED));
    SetItemText(this, IDC_WIZ_CLOSING, close_with_cancel);
    SetButtons(this, PSWIZB_DISABLEDFINISH_FLAG);
  } else {
    // After success Finish is the only way out, as there is nothing left to cancel. After a
    // failure it is the reverse: Finish is disabled and the closing text points to Cancel.
    DisableSheetCancel(this);
    SetButtons(this, PSWIZB_FINISH_FLAG);
  }
  SetCompleted(TRUE);
}

// Creates the snapshot from the start node, but hangs its tree node under the virtual disk of the
// family. For example, started on snapshot S1 of disk D, the call names S1 as parent while the new
// node is inserted under D, beside S1.
HRESULT CSSWizard4::CreateSnapshot() {
  CComponentData* console = m_pState->GetConsole();
  CQlNode* parent = m_pState->LiveNode();
  CQlNode* pool = parent != nullptr ? PoolAbove(console, parent) : nullptr;
  CQlNode* disk = parent != nullptr ? VirtualDiskOf(console, parent) : nullptr;
  if (GetQuilletMgr() == nullptr || pool == nullptr || disk == nullptr) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE,
                StatusString(GetQuilletMgr() == nullptr ? ConnectionStatus(this) : kNoSuchObject));
    return E_UNEXPECTED;
  }
  // Kept in a member because MapDriveLetter needs the pool's name after this method has returned.
  m_strPool = pool->Name();
  // Names and cookie are copied before the management calls, so that nothing afterwards depends on
  // the node pointers still being valid.
  const std::u16string parent_name = parent->Name(), disk_name = disk->Name();
  const MMC_COOKIE disk_cookie = disk->Cookie();
  const WCHAR* name = m_pState->GetObjectName();
  ULONG status = 0;
  HRESULT hr = GetQuilletMgr()->MQlCreateSnapshot(m_strPool.c_str(), parent_name.c_str(), name, 0, &status);
  if (FAILED(hr)) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, StatusString(status));
    return hr;
  }
  const std::u16string created = LoadConsoleString(IDS_SNAPSHOT_CREATED);
  _qlgetresource record{};
  SYSTEMTIME creation{};
  // The record is read back from the service because the new tree node and its texts are built
  // from it.
  hr = console->GetObjectRecord(m_strPool.c_str(), name, 1, &record, &creation, nullptr, &status);
  if (FAILED(hr)) {
    // The snapshot exists; its node comes with the next expansion of its virtual disk.
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, created + StatusString(status));
    return hr;
  }
  // The disk is looked up afresh by cookie, since it may have left the tree during the calls. In
  // that case the message says both that the snapshot was created and that the object is missing.
  disk = console->FindNodeByCookie(disk_cookie);
  if (disk == nullptr) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, created + StatusString(kNoSuchObject));
    return E_UNEXPECTED;
  }
  CQlNode* node = console->CreateNode(&record, kSnapshotNodeType, disk_name.c_str(), disk_cookie);
  if (node == nullptr) return E_OUTOFMEMORY;
  console->UpdateNodeTexts(name, node, 3, &record, &creation, &creation);
  hr = console->InsertScopeNode(node, disk->ScopeItem().ID);
  m_pState->SetCreatedNode(node);
  SetItemText(this, IDC_WIZ_DONE_MESSAGE, created);
  // This is the result of the insertion: if that fails, the caller skips the mapping and shows the
  // error title.
  return hr;
}

HRESULT CSSWizard4::MapDriveLetter() { return MapNewObject(this, m_pState, m_strPool); }

// Gives up a reference on the shared state. Clearing the pointer makes a second call do nothing,
// and the null check in DoDataExchange covers a later refresh of the page.
void CSSWizard4::ReleaseState() {
  if (m_pState != nullptr) m_pState->Release();
  m_pState = nullptr;
}

BOOL CSSWizard4::OnWizardFinish() {
  ReleaseState();
  return CQlWizardBase::OnWizardFinish();
}

void CSSWizard4::OnCancel() {
  ReleaseState();
  CQlWizardBase::OnCancel();
}

// ---- launch ----

HRESULT LaunchNewSnapshotWizard(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback, LONG_PTR) {
  if (data == nullptr || callback == nullptr) return E_UNEXPECTED;
  CQlNode* node = data->FindNodeByCookie(cookie);
  // Only a virtual disk or a snapshot can be the parent of a new snapshot; other node types are
  // refused before anything is allocated.
  if (node == nullptr || (node->NodeType() != kVirtualDiskNodeType && node->NodeType() != kSnapshotNodeType)) {
    return E_UNEXPECTED;
  }
  RegisterWizardResources();
  auto* state = new CNodeWizardData(data, node);
  state->AddRef();
  // The vector's order is the order of the pages, and all four share the one state object, through
  // which name and letter reach the completion page.
  std::vector<CQlWizardBase*> pages = {new CSSWizard1(state), new CSSWizard2(state), new CSSWizard3(state),
                                       new CSSWizard4(state)};
  return LaunchWizardPages(callback, state, pages, data->ComputerName().c_str());
}

}  // namespace zhk::snapshot
