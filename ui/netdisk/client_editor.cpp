// The registered-client editor and its two dialogs (client_editor.h).
#include "netdisk/client_editor.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "base/winerror.h"
#include "netdisk/add_snapin_page.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/node.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk {

namespace {

// The Win32 ERROR_MORE_DATA value: the list has more entries than the caller's buffer can take.
constexpr ULONG kMoreData = 234;
// A bit of the MDCGetConfiguration mask. CheckAgreement keeps a member with mask 0x3, because the
// bit is set, and drops one with mask 0x5, because it is not.
constexpr ULONG kServerDriver = 0x2;

// Help topics of the dialogs' controls (any other control: 0).
constexpr std::pair<int, DWORD> kAddClientHelp[] = {{IDOK, 1}, {IDCANCEL, 2}, {IDC_BROWSE_CLIENT, 3},
                                                   {IDC_ADD_CLIENT_TEXT, 34}, {IDC_CLIENT_NAME_LABEL, 4},
                                                   {IDC_CLIENT_NAME, 4}};
constexpr std::pair<int, DWORD> kWarningHelp[] = {{IDC_WARNING_TEXT, 62}, {IDC_WARNING_CHOOSE, 62}, {IDOK, 58},
                                                 {IDCANCEL, 59}, {IDC_USE_COMMON, 55}, {IDC_USE_ANY, 56},
                                                 {IDC_USE_MEMBER, 57}, {IDC_WARNING_MEMBER, 60}};

// The table's size is deduced from the array, so entries can be added without touching the
// callers. Help requested for a menu item is ignored, and a control missing from the table shows
// topic 0.
template <std::size_t N>
void ShowHelp(const std::pair<int, DWORD> (&table)[N], const HELPINFO* info) {
  if (info == nullptr || info->iContextType != HELPINFO_WINDOW) return;
  DWORD topic = 0;
  for (const auto& [id, t] : table) {
    if (id == info->iCtrlId) topic = t;
  }
  if (Profile().help != nullptr) Profile().help->ShowTopic(topic, static_cast<HWND>(info->hItemHandle));
}

// NodeName holds 16 characters. A longer name is cut there, and one of exactly 16 leaves no
// terminator, which is why names are read back through ClientName and never as plain C strings.
_CLIENT_INFO Record(const std::u16string& name) {
  _CLIENT_INFO r{};
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), r.NodeName);
  return r;
}

// Removing a name from a list blanks its record and leaves the record in place, so code that walks
// a list has to skip blanks.
bool Blank(const _CLIENT_INFO& r) { return r.NodeName[0] == 0; }

// The record of `name` in `list` (blank records never match), or null.
_CLIENT_INFO* Find(std::vector<_CLIENT_INFO>& list, const std::u16string& name) {
  // A blank record reads as an empty name, so an empty search is refused here and cannot match
  // one. The pointer returned points into the vector and is good only until the vector grows.
  if (name.empty()) return nullptr;
  for (auto& r : list) {
    if (EqualNoCase(ClientName(r), name)) return &r;
  }
  return nullptr;
}
bool Contains(const std::vector<_CLIENT_INFO>& list, const std::u16string& name) {
  // The cast only lets the const lookup share Find; nothing is written through it.
  return Find(const_cast<std::vector<_CLIENT_INFO>&>(list), name) != nullptr;
}
// Clears every duplicate, whatever its case. The loop ends because each pass blanks one match, and
// a blank record is not found again.
void BlankAll(std::vector<_CLIENT_INFO>& list, const std::u16string& name) {
  while (_CLIENT_INFO* r = Find(list, name)) r->NodeName[0] = 0;
}

// A list that lets any client connect: it holds "*".
bool OpenToAny(const std::vector<_CLIENT_INFO>& list) {
  return std::any_of(list.begin(), list.end(), [](const _CLIENT_INFO& r) { return ClientName(r) == kAnyClientName; });
}

// Null both for no member and for a member without a disk services manager; callers skip such
// members.
IDiskServicesMgr* ServicesOf(const CNodePtrHolder* member) {
  return member != nullptr ? member->m_pDiskServicesMgr : nullptr;
}

}  // namespace

std::u16string ClientName(const _CLIENT_INFO& record) {
  // Stops at 16 because a full-length name has no terminator.
  std::size_t n = 0;
  while (n < 16 && record.NodeName[n] != 0) ++n;
  return std::u16string(record.NodeName, n);
}

// Returns 0 or an error status, and fills *clients only on success; on failure the list is left
// empty. It asks for the count, then reads that many records.
ULONG ReadRegisteredClients(IDiskServicesMgr* services, std::vector<_CLIENT_INFO>* clients) {
  clients->clear();
  ULONG count = 0, status = 0;
  HRESULT hr = services->MDSGetEnabledClientCount(&count, &status);
  // A call can fail in transport without filling in a status, so the HRESULT stands in for it. The
  // same step follows the other service calls here.
  if (status == 0 && FAILED(hr)) status = ULONG(hr);
  if (status != 0) return status;
  // The list may grow between the calls: the count it answers is asked again (a few times).
  for (int tries = 0; count != 0 && tries < 4; ++tries) {
    std::vector<_CLIENT_INFO> records;
    try {
      records.resize(count);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    ULONG entries = 0;
    status = 0;
    hr = services->MDSListEnabledClientNodes(records.data(), count, &entries, &status);
    if (status == 0 && FAILED(hr)) status = ULONG(hr);
    // For example, with a count of 3 and an answer of 5 entries, the next pass allocates 5
    // records. The condition also demands growth, so the same status without a larger count is
    // returned as an error below.
    if (status == kMoreData && entries > count) {
      count = entries;
      continue;
    }
    if (status != 0) return status;
    // Fewer entries than were counted may come back; the unused tail is cut off so it does not
    // appear as blank records.
    records.resize(std::min(entries, count));
    *clients = std::move(records);
    return 0;
  }
  // Reached with a count of zero, which is a valid empty list, or after four passes in which the
  // list outgrew the buffer each time.
  return count == 0 ? 0 : kMoreData;
}

// ---- CKELOAddClientDlg ----

BEGIN_MESSAGE_MAP(CKELOAddClientDlg, CDialog)
ON_EN_CHANGE(IDC_CLIENT_NAME, OnNameChange)
ON_BN_CLICKED(IDC_BROWSE_CLIENT, OnBrowse)
ON_WM_HELPINFO()
END_MESSAGE_MAP()

CKELOAddClientDlg::CKELOAddClientDlg(CWnd* parent) : CDialog(IDD_ADD_CLIENT, parent) { RegisterClientEditorResources(); }

BOOL CKELOAddClientDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Limits typing only. Text placed by OnBrowse is not cut, so OnOK checks the length itself.
  SendDlgItemMessage(IDC_CLIENT_NAME, EM_LIMITTEXT, kMaxClientName, 0);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), FALSE);
  ::SetFocus(::GetDlgItem(m_hWnd, IDC_CLIENT_NAME));
  // FALSE tells the dialog manager that the focus was already set; TRUE would let it choose the
  // control itself.
  return FALSE;
}

void CKELOAddClientDlg::OnNameChange() {
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), ::GetWindowTextLengthW(::GetDlgItem(m_hWnd, IDC_CLIENT_NAME)) > 0);
}

void CKELOAddClientDlg::OnBrowse() {
  CStringW chosen;
  if (BrowseForComputer(m_hWnd, &chosen)) SetDlgItemText(IDC_CLIENT_NAME, chosen.GetString());
}

void CKELOAddClientDlg::OnOK() {
  CStringW name;
  GetDlgItemText(IDC_CLIENT_NAME, name);
  if (name.GetLength() > kMaxClientName) {
    CStringW text = FormatText(IDS_NAME_TOO_LONG, {zhk::win32::FormatArg(kMaxClientName)});
    MessageBoxW(m_hWnd, text.GetString(), LoadText(IDS_ERROR).GetString(), MB_OK | MB_ICONERROR);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_CLIENT_NAME));
    // The dialog stays open with the name still in the box, so the user can shorten it.
    return;
  }
  if (name.IsEmpty()) return;
  // Copied out before the dialog closes, because OnAdd reads the name after DoModal has returned
  // and the edit control is gone.
  name_ = name;
  EndDialog(IDOK);
}

BOOL CKELOAddClientDlg::OnHelpInfo(HELPINFO* info) {
  ShowHelp(kAddClientHelp, info);
  return TRUE;
}

// ---- CKeloSecurityWarning ----

BEGIN_MESSAGE_MAP(CKeloSecurityWarning, CDialog)
ON_BN_CLICKED(IDC_USE_COMMON, OnOption)
ON_BN_CLICKED(IDC_USE_ANY, OnOption)
ON_BN_CLICKED(IDC_USE_MEMBER, OnOption)
ON_WM_HELPINFO()
END_MESSAGE_MAP()

CKeloSecurityWarning::CKeloSecurityWarning(CWnd* parent) : CDialog(IDD_SECURITY_WARNING, parent) {
  RegisterClientEditorResources();
}

// Keeps the bare pointer: the member must outlive the dialog, and it has to be added before
// DoModal because OnInitDialog fills the combo box from this list.
void CKeloSecurityWarning::AddMember(CNodePtrHolder* member) { members_.push_back(member); }

BOOL CKeloSecurityWarning::OnInitDialog() {
  CDialog::OnInitDialog();
  HWND combo = ::GetDlgItem(m_hWnd, IDC_WARNING_MEMBER);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (ServicesOf(members_[i]) == nullptr) continue;
    LRESULT at = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(members_[i]->m_szNodeName));
    // The combo box sorts its entries, so a position there says nothing about the order of
    // members_. Each entry therefore carries its member's index: with members B and A, A is shown
    // at position 0 but carries 1.
    if (at >= 0) ::SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), LPARAM(i));
  }
  CheckRadioButton(IDC_USE_COMMON, IDC_USE_MEMBER, IDC_USE_COMMON);
  ::EnableWindow(combo, FALSE);
  return TRUE;
}

void CKeloSecurityWarning::OnOption() {
  HWND combo = ::GetDlgItem(m_hWnd, IDC_WARNING_MEMBER);
  const bool member = IsDlgButtonChecked(IDC_USE_MEMBER) == BST_CHECKED;
  ::EnableWindow(combo, member ? TRUE : FALSE);
  // A source is always named: the first entry when none is chosen yet.
  if (member && ::SendMessageW(combo, CB_GETCURSEL, 0, 0) < 0) ::SendMessageW(combo, CB_SETCURSEL, 0, 0);
}

void CKeloSecurityWarning::OnOK() {
  // Stays null unless the member option is chosen and an entry is selected; Load handles a null
  // member with that option.
  chosen_ = nullptr;
  if (IsDlgButtonChecked(IDC_USE_ANY) == BST_CHECKED) {
    option_ = kUseAny;
  } else if (IsDlgButtonChecked(IDC_USE_COMMON) == BST_CHECKED) {
    option_ = kUseCommon;
  } else {
    option_ = kUseMember;
    HWND combo = ::GetDlgItem(m_hWnd, IDC_WARNING_MEMBER);
    LRESULT at = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (at >= 0) {
      auto index = std::size_t(::SendMessageW(combo, CB_GETITEMDATA, WPARAM(at), 0));
      // A failed CB_GETITEMDATA returns -1, which becomes a huge index and is rejected by this
      // test.
      if (index < members_.size()) chosen_ = members_[index];
    }
  }
  EndDialog(IDOK);
}

BOOL CKeloSecurityWarning::OnHelpInfo(HELPINFO* info) {
  ShowHelp(kWarningHelp, info);
  return TRUE;
}

// ---- the editor ----

CRegisteredClientEditor::CRegisteredClientEditor() { RegisterClientEditorResources(); }

// Passing null releases the reference held and takes no new one.
CRegisteredClientEditor::~CRegisteredClientEditor() { SetDiskServices(nullptr); }

void CRegisteredClientEditor::SetDiskServices(IDiskServicesMgr* services) {
  // The new object is referenced before the old one is released, so setting the same pointer again
  // cannot destroy it in between.
  if (services != nullptr) services->AddRef();
  if (services_ != nullptr) services_->Release();
  services_ = services;
}

void CRegisteredClientEditor::AddMember(const CNodePtrHolder& member) {
  // The member is copied into its own allocation, so its address stays the same as the vector
  // grows. current_, source_ and the warning dialog all hold such addresses.
  members_.push_back(std::make_unique<CNodePtrHolder>(member));
  // One member is enough to switch the page to cluster mode, where services_ is no longer read or
  // written to and the members' own managers are used.
  cluster_ = true;
}

HWND CRegisteredClientEditor::Control(int id) const {
  return page_ != nullptr ? ::GetDlgItem(page_->m_hWnd, id) : nullptr;
}

// changed_ is what Apply tests; SetModified only enables the sheet's Apply button.
void CRegisteredClientEditor::Modified() {
  changed_ = true;
  if (page_ != nullptr) page_->SetModified(TRUE);
}

std::u16string CRegisteredClientEditor::MemberName(const CNodePtrHolder* member) const {
  if (member != nullptr) return member->m_szNodeName;
  return u"";
}

// Marks a name as wanted. Any pending removal is cancelled first, so a name is not left in both
// lists. Duplicates and blanks are ignored.
void CRegisteredClientEditor::Queue(const _CLIENT_INFO& record) {
  const std::u16string name = ClientName(record);
  if (name.empty()) return;
  BlankAll(removals_, name);
  if (!Contains(additions_, name)) additions_.push_back(Record(name));
}

// Makes the page read-only: once locked_ is set, Load and Apply both return at once. `uncheck`
// also clears both radio buttons, for the cases where there is no list to show.
void CRegisteredClientEditor::Lock(bool uncheck) {
  locked_ = true;
  for (int id : {IDC_ALLOW_ANY_CLIENT, IDC_RESTRICT_CLIENTS, IDC_CLIENT_LIST, IDC_ADD_CLIENT, IDC_REMOVE_CLIENT}) {
    ::EnableWindow(Control(id), FALSE);
  }
  if (uncheck) {
    ::SendMessageW(Control(IDC_ALLOW_ANY_CLIENT), BM_SETCHECK, BST_UNCHECKED, 0);
    ::SendMessageW(Control(IDC_RESTRICT_CLIENTS), BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// Once a list could not be read, what the page shows can't be relied on. The page is locked before
// the error is reported, so Apply sends nothing based on a partial view.
void CRegisteredClientEditor::Failed(ULONG status) {
  registered_.reset();
  read_ = false;
  Lock(true);
  ReportError(status, IDS_SECURITY_ERROR, page_);
}

void CRegisteredClientEditor::Show() {
  ::SetWindowTextW(Control(IDC_CLIENTS_TEXT), LoadText(cluster_ ? IDS_CLUSTER_CLIENTS : IDS_COMPUTER_CLIENTS).GetString());
  // One column, the control's width less 10 pixels, full-row selection (made before the rows).
  HWND list = Control(IDC_CLIENT_LIST);
  ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  // Deletes column 0 until none is left, so showing the page again does not add a second column.
  while (::SendMessageW(list, LVM_DELETECOLUMN, 0, 0)) {
  }
  RECT r{};
  ::GetWindowRect(list, &r);
  CStringW title = LoadText(IDS_REGISTERED_CLIENT);
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.cx = (r.right - r.left) - 10;
  column.pszText = const_cast<WCHAR*>(title.GetString());
  ::SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  const DWORD styles = DWORD(::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
  if ((styles & LVS_EX_FULLROWSELECT) == 0) {
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  }
  {
    WaitCursor wait;
    Load();
  }
  SetControls();
}

// Reads the lists and decides what the page starts from. A single computer's list is used as it
// is. In a cluster the members' lists are compared first, and if they differ the user picks the
// common names, all names or one member's list. The result is left in registered_, where no value
// means any client may connect, and SetControls then displays it.
void CRegisteredClientEditor::Load() {
  // A locked page applies nothing: its lists are not read again.
  if (locked_) return;
  registered_.reset();
  read_ = false;
  computed_ = false;
  if (!cluster_) {
    source_chosen_ = false;
    source_ = nullptr;
    if (services_ != nullptr) LoadFrom(services_, nullptr);
    return;
  }
  // Cleared first because CheckAgreement may erase the member it points to.
  current_ = nullptr;
  switch (CheckAgreement()) {
    case Agreement::kFailed:
      return;
    case Agreement::kAgree:
      // The list can be empty by now, since CheckAgreement erases members without the server
      // driver. When the lists agree, the first member stands for all of them.
      if (!members_.empty()) {
        current_ = members_.front().get();
        LoadFrom(ServicesOf(current_), current_);
      }
      return;
    case Agreement::kDiffer:
      break;
  }
  CKeloSecurityWarning warning(page_);
  // These pointers stay good while the dialog runs, because members_ has already been pruned and
  // is not changed again here.
  for (auto& m : members_) warning.AddMember(m.get());
  if (warning.DoModal() != IDOK) {
    // Cancelling leaves the differences unresolved, so the page is locked but still shows the
    // first member's list. The names LoadFrom queues are not sent, because Apply stops at the
    // lock.
    Lock(false);
    current_ = members_.front().get();
    LoadFrom(ServicesOf(current_), current_);
    return;
  }
  switch (warning.GetOption()) {
    case CKeloSecurityWarning::kUseMember:
      // source_ marks the member whose list is the model. Apply replaces the lists of the others
      // but sends this one only its own changes. If no member was selected, source_ keeps its
      // value and the first member's list is shown.
      if (warning.GetMember() != nullptr) current_ = source_ = warning.GetMember();
      source_chosen_ = true;
      if (current_ == nullptr) current_ = members_.front().get();
      LoadFrom(ServicesOf(current_), current_);
      return;
    case CKeloSecurityWarning::kUseCommon:
      // computed_ tells Apply that the list was built here and must replace every member's own,
      // even if the user edits nothing. It stays false if Combine fails.
      if (Combine(true)) computed_ = true;
      return;
    default:
      if (Combine(false)) computed_ = true;
      return;
  }
}

bool CRegisteredClientEditor::LoadFrom(IDiskServicesMgr* services, const CNodePtrHolder* member) {
  // A member without services is not an error; the page simply has no list from it, and read_
  // stays false.
  if (services == nullptr) return true;
  std::vector<_CLIENT_INFO> list;
  if (ULONG status = ReadRegisteredClients(services, &list); status != 0) {
    Failed(status);
    return false;
  }
  read_ = true;
  // registered_ stays without a value, which the rest of the editor reads as open to any client.
  // An engaged but empty list is different: access is restricted and nobody is registered.
  if (OpenToAny(list)) return true;  // any client may connect
  registered_ = std::move(list);
  // A member's names go to every member that lacks them.
  if (member != nullptr) {
    for (const auto& r : *registered_) Queue(r);
  }
  return true;
}

// Reads every member's list and reports whether they allow the same clients. It also removes
// members from members_, so pointers to members must not be held across the call. The first
// failure locks the page and ends the comparison.
CRegisteredClientEditor::Agreement CRegisteredClientEditor::CheckAgreement() {
  bool open_member = false;
  std::vector<std::vector<_CLIENT_INFO>> lists;
  for (auto it = members_.begin(); it != members_.end();) {
    IDiskServicesMgr* services = ServicesOf(it->get());
    if (services == nullptr) {
      ++it;
      continue;
    }
    ULONG mask = 0, status = 0;
    HRESULT hr = services->MDCGetConfiguration(&mask, &status);
    if (status == 0 && FAILED(hr)) status = ULONG(hr);
    if (status != 0) {
      Failed(status);
      return Agreement::kFailed;
    }
    // A member that cannot serve takes no part in the page.
    if ((mask & kServerDriver) == 0) {
      // erase returns the next position, so this path must not advance the iterator as well.
      it = members_.erase(it);
      continue;
    }
    std::vector<_CLIENT_INFO> list;
    status = ReadRegisteredClients(services, &list);
    if (status != 0) {
      Failed(status);
      return Agreement::kFailed;
    }
    // Open members are only noted, not stored, because their individual names make no difference
    // to who may connect.
    if (OpenToAny(list)) {
      open_member = true;
    } else {
      lists.push_back(std::move(list));
    }
    ++it;
  }
  // No restricted list was read, so every member asked is open to any client, or none could be
  // asked.
  if (lists.empty()) return Agreement::kAgree;
  // At least one member restricts access while another is open.
  if (open_member) return Agreement::kDiffer;
  for (const auto& list : lists) {
    // Both directions are needed as well as the size. {A, A} and {A, B} have equal sizes and every
    // name of the first is in the second, but B is missing from the first. A blank name is never
    // found, so it counts as a difference.
    if (list.size() != lists.front().size()) return Agreement::kDiffer;
    for (const auto& r : lists.front()) {
      if (!Contains(list, ClientName(r))) return Agreement::kDiffer;
    }
    for (const auto& r : list) {
      if (!Contains(lists.front(), ClientName(r))) return Agreement::kDiffer;
    }
  }
  return Agreement::kAgree;
}

// Builds one list from all members, either the names they share or every name found. It reads the
// lists afresh and returns false after locking the page if a read fails or no shared name exists.
// For {A, B} and {B, C}, common gives {B} and the union gives {A, B, C}.
bool CRegisteredClientEditor::Combine(bool common) {
  std::vector<std::vector<_CLIENT_INFO>> lists;
  bool open_member = false;
  for (auto& m : members_) {
    IDiskServicesMgr* services = ServicesOf(m.get());
    if (services == nullptr) continue;
    std::vector<_CLIENT_INFO> list;
    if (ULONG status = ReadRegisteredClients(services, &list); status != 0) {
      Failed(status);
      return false;
    }
    if (OpenToAny(list)) {
      open_member = true;
    } else {
      lists.push_back(std::move(list));
    }
  }
  std::vector<_CLIENT_INFO> result;
  if (common) {
    // The names in every list read (a member open to any client restricts nothing), in the first
    // list's order.
    if (!lists.empty()) {
      for (const auto& r : lists.front()) {
        const std::u16string name = ClientName(r);
        // Contains ignores case, so "Host" and "HOST" in the same list give one entry, spelled as
        // first seen.
        if (name.empty() || Contains(result, name)) continue;
        bool everywhere = true;
        for (const auto& other : lists) everywhere = everywhere && Contains(other, name);
        if (everywhere) result.push_back(Record(name));
      }
    }
    // An empty common list would shut out every client, so it is refused and the page is locked
    // instead.
    if (result.empty()) {
      Lock(true);
      MessageBoxW(page_ != nullptr ? page_->m_hWnd : nullptr, LoadText(IDS_NO_COMMON_CLIENTS).GetString(),
                  LoadText(IDS_ERROR).GetString(), MB_OK | MB_ICONERROR);
      return false;
    }
  } else {
    // A member open to any client makes the union open too.
    read_ = true;
    // registered_ is left without a value, so the page shows "any client" and Apply gives "*" to
    // the members that lack it.
    if (open_member || lists.empty()) return true;
    for (const auto& list : lists) {
      for (const auto& r : list) {
        const std::u16string name = ClientName(r);
        if (!name.empty() && !Contains(result, name)) result.push_back(Record(name));
      }
    }
  }
  registered_ = std::move(result);
  read_ = true;
  // The whole result has to be queued, not just what some member lacks: when ApplyTo replaces a
  // list, it disables every name that is not in additions_.
  for (const auto& r : *registered_) Queue(r);
  return true;
}

void CRegisteredClientEditor::FillList() {
  HWND list = Control(IDC_CLIENT_LIST);
  ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  // With any client allowed there are no names to show, and queued ones are not shown either.
  if (!registered_) return;
  int row = 0;
  for (const auto& r : *registered_) {
    std::u16string name = ClientName(r);
    if (name.empty()) continue;
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    // row advances only for names actually shown, so blanked records leave no gaps in the item
    // indexes.
    item.iItem = row++;
    item.pszText = name.data();
    ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  // Names queued on the page and not sent yet are shown too.
  for (const auto& r : additions_) {
    std::u16string name = ClientName(r);
    // Load queues a member's names in additions_ as well, so without this test they would appear
    // twice.
    if (name.empty() || Contains(*registered_, name)) continue;
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row++;
    item.pszText = name.data();
    ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
}

// Brings the controls into line with registered_ after Load. Having a value means restricted, and
// that alone decides which radio button is checked and whether the list and its buttons can be
// used.
void CRegisteredClientEditor::SetControls() {
  FillList();
  const bool restricted = registered_.has_value();
  if (locked_) {
    // A locked page leaves its controls disabled. The radio buttons are set only if a list was
    // really read; after a failure they stay clear.
    if (check_when_locked_ && read_) {
      ::SendMessageW(Control(IDC_RESTRICT_CLIENTS), BM_SETCHECK, restricted ? BST_CHECKED : BST_UNCHECKED, 0);
      ::SendMessageW(Control(IDC_ALLOW_ANY_CLIENT), BM_SETCHECK, restricted ? BST_UNCHECKED : BST_CHECKED, 0);
    }
    return;
  }
  for (int id : {IDC_CLIENT_LIST, IDC_ADD_CLIENT, IDC_REMOVE_CLIENT}) ::EnableWindow(Control(id), restricted);
  for (int id : {IDC_ALLOW_ANY_CLIENT, IDC_RESTRICT_CLIENTS}) ::EnableWindow(Control(id), TRUE);
  ::SendMessageW(Control(IDC_RESTRICT_CLIENTS), BM_SETCHECK, restricted ? BST_CHECKED : BST_UNCHECKED, 0);
  ::SendMessageW(Control(IDC_ALLOW_ANY_CLIENT), BM_SETCHECK, restricted ? BST_UNCHECKED : BST_CHECKED, 0);
  if (!restricted) ::SendMessageW(Control(IDC_CLIENT_LIST), LVM_DELETEALLITEMS, 0, 0);
}

// Only queues the name; nothing reaches a computer until Apply.
void CRegisteredClientEditor::OnAdd() {
  CKELOAddClientDlg dialog(page_);
  if (dialog.DoModal() != IDOK) return;
  std::u16string name = dialog.Name().str().substr(0, kMaxClientName);
  // Adding back a name cancels its removal. If A is registered, removed and added again, its
  // record in registered_ is blank, so A goes into additions_. ApplyTo then finds A still
  // registered and neither enables nor disables it.
  BlankAll(removals_, name);
  if (!(registered_ && Contains(*registered_, name)) && !Contains(additions_, name)) {
    additions_.push_back(Record(name));
    HWND list = Control(IDC_CLIENT_LIST);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_STATE;
    item.iItem = int(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = name.data();
    item.state = item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    // The control reports where the row really went, and that index is used for selecting and
    // scrolling. A negative value means the insert failed, though the name stays queued.
    const int at = int(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at >= 0) {
      LVITEMW state{};
      state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
      ::SendMessageW(list, LVM_SETITEMSTATE, WPARAM(at), reinterpret_cast<LPARAM>(&state));
      ::SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(at), FALSE);
    }
  }
  Modified();
}

void CRegisteredClientEditor::OnRemove() {
  Modified();
  HWND list = Control(IDC_CLIENT_LIST);
  // Starting from -1 searches from the top, so one click removes the first selected row only.
  const int row = int(::SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (row < 0) return;
  // Larger than the 16 characters a record can hold, so a name is not cut when read back from the
  // row.
  WCHAR text[64] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = 64;
  ::SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
  const std::u16string name = text;
  // Worked out before the lists are changed below, since blanking the record in registered_ would
  // turn the answer to false.
  const bool registered = registered_ && Contains(*registered_, name);
  const bool queued = Contains(additions_, name);
  if (!registered && !queued && !Contains(removals_, name)) return;
  // A name that was only queued on the page was never sent: it is dropped, not unregistered.
  if (registered && !Contains(removals_, name)) removals_.push_back(Record(name));
  BlankAll(additions_, name);
  // Blanked here too, so FillList does not show the name again and OnAdd does not take it for one
  // still registered.
  if (registered_) BlankAll(*registered_, name);
  ::SendMessageW(list, LVM_DELETEITEM, WPARAM(row), 0);
  const int count = int(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  if (count > 0) {
    // Keeps a row selected for repeated removal. Taking row 2 of three leaves a count of 2, so row
    // 1 is selected; taking row 0 selects the row that moved up into its place.
    const int next = row < count ? row : count - 1;
    LVITEMW state{};
    state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageW(list, LVM_SETITEMSTATE, WPARAM(next), reinterpret_cast<LPARAM>(&state));
  }
}

// Leaves registered_ as it is. If the page showed "any client" it still has no value, and ApplyTo
// uses that to know that "*" has to be unregistered.
void CRegisteredClientEditor::OnRestrict() {
  Modified();
  if (!locked_) {
    for (int id : {IDC_CLIENT_LIST, IDC_ADD_CLIENT, IDC_REMOVE_CLIENT}) ::EnableWindow(Control(id), TRUE);
  }
  ::SendMessageW(Control(IDC_ALLOW_ANY_CLIENT), BM_SETCHECK, BST_UNCHECKED, 0);
  ::SendMessageW(Control(IDC_RESTRICT_CLIENTS), BM_SETCHECK, BST_CHECKED, 0);
}

// The queued names are kept but not used while this option is checked, so switching back to the
// restricted list brings them into play again.
void CRegisteredClientEditor::OnAllowAny() {
  Modified();
  for (int id : {IDC_CLIENT_LIST, IDC_ADD_CLIENT, IDC_REMOVE_CLIENT}) ::EnableWindow(Control(id), FALSE);
  ::SendMessageW(Control(IDC_ALLOW_ANY_CLIENT), BM_SETCHECK, BST_CHECKED, 0);
  ::SendMessageW(Control(IDC_RESTRICT_CLIENTS), BM_SETCHECK, BST_UNCHECKED, 0);
}

// Brings one computer's list into line with the page. It reads the present list and sends only the
// differences. With `clear`, additions_ is the complete wanted list and every other name goes;
// without it, only the names in removals_ go. A call that fails is reported and the rest still
// run, and the result is false if any of them failed.
bool CRegisteredClientEditor::ApplyTo(IDiskServicesMgr* services, const std::u16string& member, bool allow_any,
                                      bool clear) {
  // Cancelled entries stay behind as blanks, so a vector that is not empty may still hold no work.
  auto live = [](const std::vector<_CLIENT_INFO>& list) {
    return std::any_of(list.begin(), list.end(), [](const _CLIENT_INFO& r) { return !Blank(r); });
  };
  // A page that showed "*" (no list) and now restricts must unregister it.
  if (!allow_any && !clear && !live(additions_) && !live(removals_) && registered_) return true;
  std::vector<_CLIENT_INFO> now;
  if (ULONG status = ReadRegisteredClients(services, &now); status != 0) {
    ReportError(status, IDS_SECURITY_ERROR, page_);
    return false;
  }
  std::u16string where = member;
  // A single computer is named in a report as its management object names it.
  auto name_where = [&] {
    // Looked up on the first failure only, and kept for later ones. If the lookup fails, the
    // report shows an empty computer name.
    if (!where.empty()) return;
    _qlresourcename local{};
    IDurivivozu* object = nullptr;
    ULONG status = 0;
    if (SUCCEEDED(services->QueryInterface(IID_IDurivivozu, reinterpret_cast<void**>(&object))) && object != nullptr) {
      if (SUCCEEDED(object->MVyrGetLocalNode(&local, &status))) where = FieldText(local.Name, 33);
      object->Release();
    }
  };
  bool ok = true;
  // Shared by both directions so that a failure is handled the same way: it is shown at once with
  // the client and computer named, and ok is cleared without stopping the loops.
  auto call = [&](bool enable, const std::u16string& name) {
    ULONG status = 0;
    HRESULT hr = enable ? services->MDSEnableClientNode(name.c_str(), &status)
                        : services->MDSDisableClientNode(name.c_str(), &status);
    if (status == 0 && FAILED(hr)) status = ULONG(hr);
    if (status == 0) return;
    ok = false;
    name_where();
    CStringW text = FormatText(enable ? IDS_REGISTER_FAILED : IDS_UNREGISTER_FAILED,
                               {zhk::win32::FormatArg(name), zhk::win32::FormatArg(where)});
    ShowError(text.GetString(), status, page_);
  };
  // The new names first: the list never passes through empty on the way to its new contents.
  if (allow_any) {
    if (!Contains(now, kAnyClientName)) call(true, kAnyClientName);
  } else {
    for (const auto& r : additions_) {
      const std::u16string name = ClientName(r);
      // Names already registered are skipped, which also makes a retry after a partial failure
      // send only what is still missing.
      if (!name.empty() && !Contains(now, name)) call(true, name);
    }
  }
  // Walks the list as it was before the additions, so a name enabled just now is not considered
  // for removal.
  for (const auto& r : now) {
    const std::u16string name = ClientName(r);
    if (name.empty()) continue;
    const bool any = name == kAnyClientName;
    // With any client allowed, everything but "*" goes. When restricted, "*" always goes, together
    // with the names missing from additions_ if clear is set, or those in removals_ if not. For
    // example, with now {A, B, *}, additions_ {A, C} and clear, C was enabled above, B and "*" are
    // disabled here, and A is left alone.
    const bool drop = allow_any ? !any : any || (clear ? !Contains(additions_, name) : Contains(removals_, name));
    if (drop) call(false, name);
  }
  return ok;
}

bool CRegisteredClientEditor::Apply() {
  // A locked page applies nothing; an untouched one has nothing to send unless its list was made from
  // the members' lists.
  if (locked_ || (!changed_ && !computed_ && !source_chosen_)) return true;
  WaitCursor wait;
  // The radio button decides, not registered_, which still describes the list as it was loaded.
  const bool allow_any =
      ::SendMessageW(Control(IDC_ALLOW_ANY_CLIENT), BM_GETCHECK, 0, 0) == BST_CHECKED;
  bool ok = true;
  if (!cluster_) {
    // The empty name makes ApplyTo ask the computer for its own name if it has a failure to
    // report.
    if (services_ != nullptr) ok = ApplyTo(services_, u"", allow_any, false);
  } else {
    for (auto& m : members_) {
      IDiskServicesMgr* services = ServicesOf(m.get());
      if (services == nullptr) continue;
      // A computed list, or another member's chosen, replaces each member's own.
      const bool clear = computed_ || (source_chosen_ && m.get() != source_);
      // A failure on one member does not stop the others, so as many as possible receive the new
      // list.
      if (!ApplyTo(services, MemberName(m.get()), allow_any, clear)) ok = false;
    }
  }
  // What failed stays queued: the next Apply reads the lists again and sends only what is missing.
  if (ok) {
    changed_ = false;
    additions_.clear();
    removals_.clear();
    // Matches the new state: no value stands for a list open to any client.
    if (allow_any) registered_.reset();
  }
  return ok;
}

// ---- resources ----

void RegisterClientEditorResources() {
  // The editor and both dialogs call this from their constructors, so whichever comes first does
  // the work. If registration throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    HINSTANCE module = AfxGetResourceHandle();
    // The placeholders must match the arguments given to FormatText: one integer for
    // IDS_NAME_TOO_LONG, and the client followed by the computer for the two failure texts.
    zhk::ui::RegisterStrings(
        module,
        {{IDS_REGISTERED_CLIENT, u"Registered Client"},
         {IDS_CLUSTER_CLIENTS, u"You can control which clients can connect to the network disks served by this cluster."},
         {IDS_COMPUTER_CLIENTS,
          u"You can control which clients can connect to the network disks served by this computer."},
         {IDS_SECURITY_ERROR, u"An error occurred determining the security information."},
         {IDS_NO_COMMON_CLIENTS, u"The computers in this cluster do not have any registered clients in common.\r\n\r\n"
                                 u"Please choose a different option."},
         {IDS_NAME_TOO_LONG, u"The specified computer name is too long.\r\n\r\nPlease specify a name of %1!d! "
                             u"characters or less."},
         {IDS_REGISTER_FAILED, u"Could not register client %1 on %2."},
         {IDS_UNREGISTER_FAILED, u"Could not unregister client %1 on %2."}});
    constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    zhk::ui::RegisterDialogTemplate(
        module,
        DialogTemplate{int(IDD_ADD_CLIENT), u"Add Registered Client", u"MS Sans Serif", 8, kPopup, 0, 0, 236, 92,
                       {{IDC_ADD_CLIENT_TEXT, u"Static",
                         u"Please provide the name of a computer that you want to connect to your network disks.\r\n\r\n"
                         u"Do not provide a cluster name; cluster names are ignored.",
                         WS_VISIBLE, 7, 7, 222, 40},
                        {IDC_CLIENT_NAME_LABEL, u"Static", u"Computer name:", WS_VISIBLE, 7, 53, 56, 8},
                        {IDC_CLIENT_NAME, u"Edit", nullptr, WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 66,
                         51, 106, 13},
                        {IDC_BROWSE_CLIENT, u"Button", u"B&rowse...", WS_VISIBLE | WS_TABSTOP, 179, 50, 50, 14},
                        {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 125, 71, 50, 14},
                        {IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 179, 71, 50, 14}}});
    // WS_GROUP on the first radio button and on the combo box encloses the three options, so
    // checking one clears the others and the arrow keys stay among them. The combo box height of
    // 60 includes its drop-down list. CBS_SORT is why OnInitDialog stores member indexes as item
    // data.
    zhk::ui::RegisterDialogTemplate(
        module,
        DialogTemplate{int(IDD_SECURITY_WARNING), u"Network Disk Security Warning", u"MS Sans Serif", 8, kPopup, 0, 0,
                       260, 150,
                       {{IDC_WARNING_TEXT, u"Static",
                         u"The lists of registered clients are different on the computers in this cluster.  If the "
                         u"lists are not the same, network disks may not be available to all clients when a cluster "
                         u"member is unavailable.",
                         WS_VISIBLE, 7, 7, 246, 34},
                        {IDC_WARNING_CHOOSE, u"Static",
                         u"Choose one of the following options to make the lists the same on all the computers in "
                         u"the cluster:",
                         WS_VISIBLE, 7, 45, 246, 18},
                        {IDC_USE_COMMON, u"Button", u"Use only the clients registered on every computer in the cluster",
                         WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14, 68, 239, 10},
                        {IDC_USE_ANY, u"Button", u"Use any client registered on any computer in the cluster",
                         WS_VISIBLE | BS_AUTORADIOBUTTON, 14, 82, 239, 10},
                        {IDC_USE_MEMBER, u"Button", u"Use the clients registered on the specific computer:",
                         WS_VISIBLE | BS_AUTORADIOBUTTON, 14, 96, 239, 10},
                        {IDC_WARNING_MEMBER, u"ComboBox", nullptr,
                         WS_VISIBLE | WS_TABSTOP | WS_GROUP | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL, 26, 109, 120,
                         60},
                        {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 149, 129, 50, 14},
                        {IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 203, 129, 50, 14}}});
  });
}

}  // namespace zhk::netdisk
