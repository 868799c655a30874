// What the wizards' pages share.
#include "snapshot/wizards/common.h"

#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "snapshot/tree/node.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot::wizards {

// Gives the wizards' pages their common steps: setting up the sheet around a page, exchanging
// dialog texts, offering free drive letters, walking from a node up to its pool or disk, and
// mapping a new object to a letter. The sheet is reached as the parent window of the page, so
// those helpers need a page whose window exists. Free letters travel as a bit mask from
// QueryFreeDrives through AddDriveStrings into the combo box, and SelectedText reads the choice
// back. CDriveLetterPage stores that choice in the shared state, from which MapNewObject later
// takes it.
void SetButtons(CWnd* page, DWORD flags) {
  ::SendMessageW(::GetParent(page->m_hWnd), PSM_SETWIZBUTTONS, 0, LPARAM(flags));
}

void SetCaption(CWnd* page, const std::u16string& text) {
  ::SendMessageW(::GetParent(page->m_hWnd), PSM_SETTITLEW, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void ShowTitleAndWatermark(CQlWizardBase* page, int id, UINT bitmap) {
  if (CFont* font = page->GetTitleFont()) {
    ::SendMessageW(::GetDlgItem(page->m_hWnd, id), WM_SETFONT, reinterpret_cast<WPARAM>(font->m_hObject), TRUE);
  }
  page->SetPictureControl(IDC_WIZ_PICTURE);
  // Loaded once per page: the loading direction can run again on the same page, and the bitmap is
  // still there then.
  if (page->GetWatermark() == nullptr) page->LoadWatermark(bitmap);
}

void DisableSheetCancel(CWnd* page) { ::EnableWindow(::GetDlgItem(::GetParent(page->m_hWnd), IDCANCEL), FALSE); }

std::u16string ItemText(CWnd* page, int id) {
  HWND item = ::GetDlgItem(page->m_hWnd, id);
  const int length = ::GetWindowTextLengthW(item);
  // One character more than the text, because GetWindowTextW counts the terminator in the size it
  // is given.
  std::u16string text(std::size_t(length) + 1, u'\0');
  const int got = ::GetWindowTextW(item, text.data(), length + 1);
  // Cut to the count actually copied, which drops the terminator and covers an empty or missing
  // control.
  text.resize(std::size_t(got > 0 ? got : 0));
  return text;
}

void SetItemText(CWnd* page, int id, const std::u16string& text) { ::SetDlgItemTextW(page->m_hWnd, id, text.c_str()); }

std::u16string Format(std::u16string_view text, std::initializer_list<zhk::win32::FormatArg> args) {
  zhk::win32::FormatArgs list(args.begin(), args.end());
  std::u16string out;
  zhk::win32::FormatInserts(text, &list, false, 0, &out);
  return out;
}

// The text is copied into the returned string before the temporary that holds it goes.
std::u16string StatusString(ULONG status) { return StatusText(status).GetString(); }

ULONG ConnectionStatus(const CQlWizardBase* page) {
  const ULONG status = page->GetConnectStatus();
  // A status of 0 also stands for a page that has not tried to connect. It is turned into
  // 0xFFFFFFFF so that no caller takes a missing interface for success.
  return status != 0 ? status : 0xFFFFFFFF;
}

int MessageWithoutOwner(const std::u16string& text, const std::u16string& caption, UINT style) {
  return ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), style);
}

void ShowErrorDialog(const std::u16string& message, const std::u16string& error_text, ULONG status) {
  CErrorDlg dialog(message.c_str(), error_text.c_str(), StatusCodeText(status).GetString(), nullptr);
  dialog.DoModal();
}

// The mask is cleared before anything can fail, and counts only when the answer is 0. An answer of
// 0 with an empty mask means that the query worked but no letter is free.
ULONG QueryFreeDrives(CQlWizardBase* page, const CQlNode* node, ULONG* mask) {
  *mask = 0;
  IDurivivozu* manager = page->GetDurivivozu();
  if (manager == nullptr) return ConnectionStatus(page);
  ULONG status = 0;
  if (SUCCEEDED(manager->MVyrGetAvailableDrives(page->GetNodeName(), mask, 0, &status))) return 0;
  // Outside a cluster there is no second computer to ask, so the first failure's status stands.
  if (node == nullptr || !node->ClusterFlag()) return status;
  // In a cluster the disk's letters are those of the node that owns its pool.
  const std::u16string owner = node->OwnerNodeName();
  // Cleared so that the second query does not report the first one's failure.
  status = 0;
  if (SUCCEEDED(manager->MVyrGetAvailableDrives(owner.c_str(), mask, 1, &status))) return 0;
  return status;
}

// Bit n stands for the letter n places after A, and bit 0 (A:) is skipped. A mask of 0x0C has bits
// 2 and 3, so it adds C: and D: and selects D:. An empty mask adds and selects nothing.
void AddDriveStrings(HWND combo, ULONG mask) {
  int last = -1;
  for (int bit = 1; bit <= 25; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    const char16_t drive[3] = {char16_t(u'A' + bit), u':', 0};
    // The letters go in ascending order, so the index of the last one added is that of the highest
    // letter.
    last = int(::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(drive)));
  }
  if (last >= 0) ::SendMessageW(combo, CB_SETCURSEL, WPARAM(last), 0);
}

std::u16string SelectedText(HWND combo) {
  const LRESULT index = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (index < 0) return {};
  const LRESULT length = ::SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(index), 0);
  if (length <= 0) return {};
  // CB_GETLBTEXT writes a terminator after the text. The buffer has room for it, and the resize
  // below cuts it off.
  std::u16string text(std::size_t(length) + 1, u'\0');
  ::SendMessageW(combo, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(text.data()));
  text.resize(std::size_t(length));
  return text;
}

namespace {

// The node a node's parent name names: a pool or virtual disk first (a unit may share a name).
CQlNode* ParentOf(CComponentData* console, const CQlNode* node) {
  const std::u16string& parent = node->ParentName();
  // A node without a parent name ends the walk.
  if (parent.empty()) return nullptr;
  for (ULONG type : {ULONG(kPoolNodeType), ULONG(kVirtualDiskNodeType), ULONG(kSnapshotNodeType)}) {
    if (CQlNode* found = console->FindNodeByNameAndType(parent.c_str(), type)) return found;
  }
  return nullptr;
}

// Tests the node itself first and then its parents. From a snapshot, the disk is found at step 1
// and the pool at step 2. The limit of four nodes ends the walk even when two names point at each
// other.
CQlNode* Above(CComponentData* console, CQlNode* node, ULONG type) {
  // A snapshot's chain is at most snapshot, virtual disk, pool: a longer one is a loop of names.
  for (int step = 0; node != nullptr && step < 4; ++step) {
    if (node->NodeType() == type) return node;
    node = ParentOf(console, node);
  }
  return nullptr;
}

}  // namespace

CQlNode* PoolAbove(CComponentData* console, CQlNode* node) { return Above(console, node, kPoolNodeType); }

CQlNode* VirtualDiskOf(CComponentData* console, CQlNode* node) { return Above(console, node, kVirtualDiskNodeType); }

void SetNodeDrive(CQlNode* node, const std::u16string& drive) {
  // Works on a copy of the details, so the fields other than the drive keep their values when the
  // whole set is written back.
  DiskDetails details = node->Disk();
  details.drive = drive;
  node->SetDiskDetails(std::move(details));
}

// Runs after the object was created: it needs the page's interface, the object name and a drive
// string that is not null. StoreChoice sets the map flag and the string together, so callers test
// the flag first.
HRESULT MapNewObject(CQlWizardBase* page, CQlWizardData* state, const std::u16string& pool) {
  ULONG status = 0;
  const WCHAR* drive = state->GetDriveString();
  const HRESULT hr = page->GetQuilletMgr()->MQlMapDriveLetter(pool.c_str(), drive, state->GetObjectName(), 0, &status);
  if (FAILED(hr)) {
    // Replaces the whole message, including the line that reported the creation.
    SetItemText(page, IDC_WIZ_DONE_MESSAGE, StatusString(status));
    return hr;
  }
  SetItemText(page, IDC_WIZ_DONE_MESSAGE, ItemText(page, IDC_WIZ_DONE_MESSAGE) + LoadConsoleString(IDS_DRIVE_MAPPED));
  if (CQlNode* node = state->GetCreatedNode()) SetNodeDrive(node, drive);
  return hr;
}

}  // namespace zhk::snapshot::wizards

namespace zhk::snapshot {

using namespace wizards;

// ---- the drive-letter page ----

BEGIN_MESSAGE_MAP(CDriveLetterPage, CQlWizardBase)
ON_BN_CLICKED(IDC_WIZ_MAP, OnMap)
ON_BN_CLICKED(IDC_WIZ_NO_MAP, OnNoMap)
END_MESSAGE_MAP()

CDriveLetterPage::CDriveLetterPage(UINT template_id, CNodeWizardData* state)
    : CQlWizardBase(template_id, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

void CDriveLetterPage::OnMap() {
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_WIZ_DRIVES), TRUE);
  // The two buttons exclude each other by hand: each handler clears the other one.
  CheckDlgButton(IDC_WIZ_NO_MAP, BST_UNCHECKED);
}

void CDriveLetterPage::OnNoMap() {
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_WIZ_DRIVES), FALSE);
  CheckDlgButton(IDC_WIZ_MAP, BST_UNCHECKED);
}

void CDriveLetterPage::ShowChoice(bool map, const WCHAR* drive) {
  HWND box = ::GetDlgItem(m_hWnd, IDC_WIZ_DRIVES);
  CheckDlgButton(IDC_WIZ_MAP, map ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(IDC_WIZ_NO_MAP, map ? BST_UNCHECKED : BST_CHECKED);
  ::SetFocus(::GetDlgItem(m_hWnd, map ? IDC_WIZ_MAP : IDC_WIZ_NO_MAP));
  ::EnableWindow(box, map ? TRUE : FALSE);
  // The search starts at the top of the list. When the letter is no longer offered, the selection
  // stays on the one AddDriveStrings made.
  if (map && drive != nullptr) SendMessageW(box, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(drive));
}

// Going forward without mapping clears only the flag and may leave an older letter in the state,
// so readers must check GetMapDriveLetter before using the string. Going back without mapping
// clears the letter too.
void CDriveLetterPage::StoreChoice(bool back) {
  if (m_pState == nullptr) return;
  const std::u16string drive = SelectedText(::GetDlgItem(m_hWnd, IDC_WIZ_DRIVES));
  // "Map drive letter" without a letter to map (none was free) maps nothing.
  if (IsDlgButtonChecked(IDC_WIZ_MAP) == BST_CHECKED && !drive.empty()) {
    m_pState->SetMapDriveLetter(TRUE);
    m_pState->SetDriveString(drive.c_str());
  } else {
    m_pState->SetMapDriveLetter(FALSE);
    if (back) m_pState->SetDriveString(nullptr);
  }
}

}  // namespace zhk::snapshot

namespace zhk::snapshot::wizards {

}  // namespace zhk::snapshot::wizards
