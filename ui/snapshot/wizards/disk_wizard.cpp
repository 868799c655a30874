// The New Virtual Disk Wizard: welcome, the disk's name and capacity, its drive letter, formatting,
// and the completion page that creates, maps and formats the disk and adds it to the tree.
#include "base/strings.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "snapshot/tree/node.h"
#include "snapshot/wizards/common.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot {

using namespace wizards;

namespace {

// Runs the New Virtual Disk Wizard, from the check of the selected pool to the new disk's node in
// the console tree. The pages from the second on share one CNodeWizardData: name, capacity, letter
// and format choice are stored as the user moves on, and nothing is created before the completion
// page loads. That page creates the disk, maps it and formats it in this order, since formatting
// depends on the letter mapped here. The pool is looked up by cookie whenever it is needed,
// because it can leave the tree while the wizard is open. The launch takes one reference on the
// state, and the completion page releases it.
const char16_t kCaption[] = u"New Virtual Disk Wizard";
const char16_t kErrorCaption[] = u"New Virtual Disk Wizard Error";
const char16_t kBadCapacity[] = u"Invalid capacity.  Value cannot exceed the capacity of the pool.";
// Used both as the edit control's limit and in the check in OnWizardNext; the refusal text there
// spells the number out and must change with it.
constexpr int kMaxName = 23;
// Keeps the arithmetic in OnWizardNext far inside 64 bits: 99999999 with the TB multiplier 1048576
// is about 1.05 * 10^14.
constexpr int kCapacityDigits = 8;
constexpr std::uint64_t kMinimumMb = 10;
// Capacities from 64 GB on are asked one megabyte smaller.
constexpr std::uint64_t kTrimFromMb = 65536;

}  // namespace

// ---- the state ----

CNodeWizardData::CNodeWizardData(CComponentData* console, CQlNode* node)
    : CQlWizardData(node, console, int(node->NodeType()), node->ParentName().c_str(), node->ScopeItem().ID,
                    node->Name().c_str(), node->DriveString().empty() ? nullptr : node->DriveString().c_str()),
      m_cookie(node->Cookie()) {}

// Finds the pool anew from the cookie taken at launch. The answer is nullptr once the pool has
// left the tree, so callers test it and ask again after calls that may change the tree.
CQlNode* CNodeWizardData::LiveNode() const { return GetConsole()->FindNodeByCookie(m_cookie); }

// ---- welcome ----

CQlWizard1::CQlWizard1() : CQlWizardBase(IDD_DISK_WELCOME, 0) {
  RegisterWizardResources();
  CreateTitleFont();
}

void CQlWizard1::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  // Nothing is done in the saving direction: the pages read their controls when the user moves on
  // or back.
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, kCaption);
  ShowTitleAndWatermark(this, IDC_WIZ_WELCOME_TITLE, IDB_DISK_WATERMARK);
  SetButtons(this, PSWIZB_NEXT_FLAG);
}

// ---- name and capacity ----

BEGIN_MESSAGE_MAP(CQlWizard2, CQlWizardBase)
ON_EN_CHANGE(IDC_WIZ_NAME, OnTextChanged)
ON_EN_CHANGE(IDC_DISK_CAPACITY, OnTextChanged)
END_MESSAGE_MAP()

CQlWizard2::CQlWizard2(CNodeWizardData* state) : CQlWizardBase(IDD_DISK_NAME, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

void CQlWizard2::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, kCaption);
  // Without the pool the two values stay unfilled; the wizard goes on, and the completion page
  // reports the loss.
  if (const CQlNode* pool = m_pState->LiveNode()) {
    SetItemText(this, IDC_WIZ_VALUE1, pool->Name());
    SetItemText(this, IDC_WIZ_VALUE2, FormatConsoleNumber(IDS_SIZE_MB, ULONG(pool->Pool().free_mb)));
  }
  SendDlgItemMessage(IDC_DISK_CAPACITY, EM_LIMITTEXT, kCapacityDigits, 0);
  SendDlgItemMessage(IDC_WIZ_NAME, EM_LIMITTEXT, kMaxName, 0);
  OnTextChanged();
  // OnTextChanged only turns Next on, so the state with a field still empty has to be set here.
  if (ItemText(this, IDC_WIZ_NAME).empty() || ItemText(this, IDC_DISK_CAPACITY).empty()) SetButtons(this, 0);
  HWND units = ::GetDlgItem(m_hWnd, IDC_DISK_UNIT);
  // Filled only once: the page can load again when the user returns, and a second filling would
  // double the units and reset the chosen one.
  if (SendMessageW(units, CB_GETCOUNT, 0, 0) == 0) {
    const std::pair<const char16_t*, LPARAM> kUnits[] = {{u"MB", 1}, {u"GB", 1024}, {u"TB", 1048576}};
    for (const auto& [text, multiplier] : kUnits) {
      const LRESULT at = SendMessageW(units, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      // The multiplier to megabytes is tied to the index the box answered, so it stays with its
      // text wherever the box placed it.
      SendMessageW(units, CB_SETITEMDATA, WPARAM(at), multiplier);
    }
    SendMessageW(units, CB_SETCURSEL, 0, 0);
  }
}

// Never turns Next off. When a field is emptied again, OnWizardNext refuses the empty text.
void CQlWizard2::OnTextChanged() {
  if (!ItemText(this, IDC_WIZ_NAME).empty() && !ItemText(this, IDC_DISK_CAPACITY).empty()) {
    SetButtons(this, PSWIZB_NEXT_FLAG);
  }
}

// An answer of -1 keeps the wizard on this page. The capacity reaches the state only after every
// check has passed.
LRESULT CQlWizard2::OnWizardNext() {
  const std::u16string name = ItemText(this, IDC_WIZ_NAME), digits = ItemText(this, IDC_DISK_CAPACITY);
  auto refuse = [](const std::u16string& text) {
    MessageWithoutOwner(text, kErrorCaption, MB_OK | MB_ICONEXCLAMATION);
    return LRESULT(-1);
  };
  if (name.empty() || name.size() > std::size_t(kMaxName)) {
    return refuse(u"Invalid name; the name of a virtual disk cannot exceed 23 characters.");
  }
  if (digits.empty()) return refuse(kBadCapacity);
  // Stored before the capacity is checked. If that is refused the user stays here, and the next
  // attempt overwrites the name.
  m_pState->SetObjectName(name.c_str());
  std::uint64_t number = 0;
  for (char16_t c : digits) {
    // Only plain digits pass: "1.5" is refused at the point, and so are signs and spaces.
    if (c < u'0' || c > u'9') return refuse(kBadCapacity);
    number = number * 10 + std::uint64_t(c - u'0');
  }
  HWND units = ::GetDlgItem(m_hWnd, IDC_DISK_UNIT);
  const LRESULT unit = SendMessageW(units, CB_GETCURSEL, 0, 0);
  // Without a selected unit the number counts as megabytes.
  const std::uint64_t multiplier = unit >= 0 ? std::uint64_t(SendMessageW(units, CB_GETITEMDATA, WPARAM(unit), 0)) : 1;
  // In megabytes: 2 with GB gives 2 * 1024 = 2048.
  const std::uint64_t capacity = number * multiplier;
  // A pool that went is reported by the completion page.
  if (const CQlNode* pool = m_pState->LiveNode(); pool != nullptr && capacity > pool->Pool().free_mb) {
    return refuse(kBadCapacity);
  }
  // Catches 0 in any unit and 1 to 9 MB. It comes after the pool check, so 8 MB asked of a pool
  // with 5 MB free gets the pool's message.
  if (capacity < kMinimumMb) return refuse(u"Invalid capacity.  The minimum capacity is 10 MB.");
  m_pState->SetCapacity(capacity);
  return CQlWizardBase::OnWizardNext();
}

// ---- drive letter ----

CQlWizard3::CQlWizard3(CNodeWizardData* state) : CDriveLetterPage(IDD_DISK_DRIVE, state) {}

void CQlWizard3::FillDriveLetters() {
  HWND box = ::GetDlgItem(m_hWnd, IDC_WIZ_DRIVES);
  // The free letters are asked anew at each load, so the old list has to go first.
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  ULONG mask = 0;
  const ULONG status = QueryFreeDrives(this, m_pState->LiveNode(), &mask);
  if (status != 0) {
    ShowErrorDialog(u"Unable to find out which drive letters are available.", u"MVyrGetAvailableDrives failed", status);
    return;
  }
  AddDriveStrings(box, mask);
  // Says that the query worked, not that a letter was free; StoreChoice deals with an empty box.
  m_bLettersLoaded = TRUE;
}

void CQlWizard3::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, kCaption);
  SetItemText(this, IDC_WIZ_DRIVE_TEXT,
              u"You must map a drive letter to the virtual disk before you can format it.\r\n\r\nDo you want to map a "
              u"drive letter now?  If you choose not to, you can map a drive letter later.");
  // Has to come before ShowChoice, which selects the stored letter among the entries filled in
  // here.
  FillDriveLetters();
  const WCHAR* drive = m_pState->GetDriveString();
  // Mapping is preselected when a letter was chosen earlier or the query has worked. On a first
  // visit with a failed query, "no" is preselected.
  ShowChoice(drive != nullptr || m_bLettersLoaded, drive);
  SetButtons(this, PSWIZB_BACK_FLAG | PSWIZB_NEXT_FLAG);
}

LRESULT CQlWizard3::OnWizardNext() {
  // Has to run before the flag is read below. A format choice from an earlier pass stays in the
  // state, which is why the completion page tests the map flag as well.
  StoreChoice(false);
  // Without a letter there is nothing to format: straight on to the completion page.
  return m_pState->GetMapDriveLetter() ? CQlWizardBase::OnWizardNext() : LRESULT(IDD_DISK_DONE);
}

LRESULT CQlWizard3::OnWizardBack() {
  StoreChoice(true);
  return CQlWizardBase::OnWizardBack();
}

// ---- format ----

CQlWizard4::CQlWizard4(CNodeWizardData* state) : CQlWizardBase(IDD_DISK_FORMAT, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

// The default is set here and not in the data exchange, so a later load of the page does not
// overwrite the user's choice.
BOOL CQlWizard4::OnInitDialog() {
  CQlWizardBase::OnInitDialog();
  CheckDlgButton(IDC_DISK_FORMAT_YES, BST_CHECKED);
  CheckDlgButton(IDC_DISK_FORMAT_NO, BST_UNCHECKED);
  ::SetFocus(::GetDlgItem(m_hWnd, IDC_DISK_FORMAT_YES));
  // FALSE tells the dialog manager that the focus is already set; TRUE would let it move the focus
  // to its own default control.
  return FALSE;
}

void CQlWizard4::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (!dx->m_bSaveAndValidate) SetButtons(this, PSWIZB_BACK_FLAG | PSWIZB_NEXT_FLAG);
}

LRESULT CQlWizard4::OnWizardNext() {
  m_pState->SetFormat(IsDlgButtonChecked(IDC_DISK_FORMAT_YES) == BST_CHECKED ? TRUE : FALSE);
  return CQlWizardBase::OnWizardNext();
}

// ---- completion ----

CQlWizard5::CQlWizard5(CNodeWizardData* state) : CQlWizardBase(IDD_DISK_DONE, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

// Loading this page does the wizard's work. A cancelled wizard creates nothing, and only Cancel is
// left to close it.
void CQlWizard5::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  ShowTitleAndWatermark(this, IDC_WIZ_DONE_TITLE, IDB_DISK_WATERMARK);
  // Without this test, a second load after a successful creation would create the disk again. The
  // state is also nullptr once ReleaseState has run.
  if (m_pState == nullptr || GetCompleted()) return;
  const std::u16string close_with_cancel = LoadConsoleString(IDS_CLOSE_WITH_CANCEL);
  if (GetCancelled()) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, LoadConsoleString(IDS_CANCEL_SELECTED));
    SetItemText(this, IDC_WIZ_CLOSING, close_with_cancel);
    SetButtons(this, PSWIZB_DISABLEDFINISH_FLAG);
    return;
  }
  // The management calls run inside this function and block the page, so the wait cursor stays
  // until they are done.
  HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  HRESULT hr = CreateVirtualDisk();
  if (SUCCEEDED(hr)) {
    // The disk exists from here on: the steps are not run again.
    SetCompleted(TRUE);
    if (m_pState->GetMapDriveLetter()) hr = MapNewDisk();
    // A disk is formatted only through the letter mapped in this run.
    if (SUCCEEDED(hr) && m_pState->GetMapDriveLetter() && m_pState->GetFormat()) hr = FormatNewDisk();
  }
  SetCursor(old);
  if (SUCCEEDED(hr)) {
    SetButtons(this, PSWIZB_FINISH_FLAG);
    // The disk exists now and Cancel could not take it back, so Finish is the button that remains.
    DisableSheetCancel(this);
    return;
  }
  // The step that failed has written its own message, so only the title and the closing line
  // change here.
  SetItemText(this, IDC_WIZ_DONE_TITLE, LoadConsoleString(IDS_AN_ERROR_OCCURRED));
  SetItemText(this, IDC_WIZ_CLOSING, close_with_cancel);
  SetButtons(this, PSWIZB_DISABLEDFINISH_FLAG);
}

// A failure answer does not mean that there is no disk: reading the record, making the node and
// inserting it come after the creation and can fail too. Messages set for such failures begin with
// the line that the disk was created.
HRESULT CQlWizard5::CreateVirtualDisk() {
  CComponentData* console = m_pState->GetConsole();
  const CQlNode* pool = m_pState->LiveNode();
  if (GetQuilletMgr() == nullptr || pool == nullptr) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, StatusString(pool == nullptr ? kNoSuchObject : ConnectionStatus(this)));
    return E_UNEXPECTED;
  }
  // The name is kept because the pool's node may go during the calls below; mapping and formatting
  // use it too.
  m_strPool = pool->Name();
  const WCHAR* name = m_pState->GetObjectName();
  const std::uint64_t capacity = m_pState->GetCapacity();
  // 65535 MB is asked as it is, while 65536 MB is asked as 65535.
  const LONGLONG requested = LONGLONG(capacity >= kTrimFromMb ? capacity - 1 : capacity);
  ULONG status = 0;
  HRESULT hr = GetQuilletMgr()->MQlCreatePrimaryDisk(m_strPool.c_str(), name, requested, 0, &status);
  if (FAILED(hr)) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, StatusString(status));
    return hr;
  }
  const std::u16string created = u"The virtual disk was successfully created.\r\n";
  _qlgetresource record{};
  SYSTEMTIME creation{};
  hr = console->GetObjectRecord(m_strPool.c_str(), name, 1, &record, &creation, nullptr, &status);
  if (FAILED(hr)) {
    // The disk exists; its node comes with the next expansion of the pool.
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, created + StatusString(status));
    return hr;
  }
  // The pool is checked again after the management calls, since the new node is made under its
  // cookie.
  if (m_pState->LiveNode() == nullptr) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, created + StatusString(kNoSuchObject));
    return E_UNEXPECTED;
  }
  CQlNode* node = console->CreateNode(&record, kVirtualDiskNodeType, m_strPool.c_str(), m_pState->Cookie());
  if (node == nullptr) return E_OUTOFMEMORY;
  // GetObjectRecord is given 1 for the disk and 2 for the pool, while UpdateNodeTexts is given 2
  // for the disk and 1 for the pool; the numbers cannot be carried from one call to the other.
  console->UpdateNodeTexts(name, node, 2, &record, &creation, nullptr);
  // The cookie is kept instead of relying on the pointer: the node is looked up again after the
  // next query.
  const MMC_COOKIE cookie = node->Cookie();
  _qlgetresource pool_record{};
  SYSTEMTIME pool_created{}, pool_modified{};
  // A failure here is passed over, since only the pool's displayed values stay old.
  if (SUCCEEDED(console->GetObjectRecord(m_strPool.c_str(), m_strPool.c_str(), 2, &pool_record, &pool_created,
                                         &pool_modified))) {
    // The pool shows its new free space.
    if (CQlNode* pool_now = m_pState->LiveNode()) {
      console->UpdateNodeTexts(m_strPool.c_str(), pool_now, 1, &pool_record, &pool_created, &pool_modified);
    }
  }
  const CQlNode* pool_now = m_pState->LiveNode();
  node = console->FindNodeByCookie(cookie);
  if (pool_now == nullptr || node == nullptr) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, created + StatusString(kNoSuchObject));
    return E_UNEXPECTED;
  }
  hr = console->InsertScopeNode(node, pool_now->ScopeItem().ID);
  // Set even when the insertion failed. It has to be there before MapNewObject runs, which gives
  // this node its letter.
  m_pState->SetCreatedNode(node);
  SetItemText(this, IDC_WIZ_DONE_MESSAGE, created);
  return hr;
}

// Needs a successful CreateVirtualDisk before it, which fills m_strPool and has checked the
// interface.
HRESULT CQlWizard5::MapNewDisk() { return MapNewObject(this, m_pState, m_strPool); }

HRESULT CQlWizard5::FormatNewDisk() {
  ULONG status = 0;
  HRESULT hr = GetQuilletMgr()->MQlFormatPrimaryDisk(m_strPool.c_str(), m_pState->GetObjectName(), nullptr, 0, &status);
  if (FAILED(hr)) {
    // Replaces the lines about creation and mapping, although both steps succeeded.
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, StatusString(status));
    return hr;
  }
  // Appended, so a full run shows three lines: created, mapped, formatted.
  SetItemText(this, IDC_WIZ_DONE_MESSAGE, ItemText(this, IDC_WIZ_DONE_MESSAGE) + u"The virtual disk was formatted.\r\n");
  return hr;
}

// Gives back the reference taken at launch. The pointer is cleared, so a second call does nothing;
// the other pages' plain pointers must not be used after this.
void CQlWizard5::ReleaseState() {
  if (m_pState != nullptr) m_pState->Release();
  m_pState = nullptr;
}

BOOL CQlWizard5::OnWizardFinish() {
  ReleaseState();
  return CQlWizardBase::OnWizardFinish();
}

void CQlWizard5::OnCancel() {
  ReleaseState();
  CQlWizardBase::OnCancel();
}

// ---- launch ----

HRESULT LaunchNewVirtualDiskWizard(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback, LONG_PTR) {
  if (data == nullptr || callback == nullptr) return E_UNEXPECTED;
  CQlNode* pool = data->FindNodeByCookie(cookie);
  if (pool == nullptr || pool->NodeType() != kPoolNodeType) return E_UNEXPECTED;
  RegisterWizardResources();
  auto* state = new CNodeWizardData(data, pool);
  // The count starts at 0, so this makes it 1. The pages take no references of their own.
  state->AddRef();
  // The order here is the order in the wizard; the page that releases the state comes last.
  std::vector<CQlWizardBase*> pages = {new CQlWizard1, new CQlWizard2(state), new CQlWizard3(state),
                                       new CQlWizard4(state), new CQlWizard5(state)};
  // On failure the pages are destroyed and the state's reference is released, so neither may be
  // touched after this call.
  return LaunchWizardPages(callback, state, pages, data->ComputerName().c_str());
}

}  // namespace zhk::snapshot
