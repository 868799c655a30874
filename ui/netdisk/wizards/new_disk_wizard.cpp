// The New Network Disk wizard (new_disk_wizard.h).
#include "netdisk/wizards/new_disk_wizard.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/node.h"
#include "com/objbase.h"
#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::netdisk {

namespace {

// One less than the 24 characters read from a record's ServiceName, which leaves a place for the
// terminator.
constexpr int kMaxDiskName = 23;
// Longest text DriveLettersOf builds. The first letter takes one character and each further one
// three, so 50 letters make 148 and fit, while a 51st would need 151.
constexpr int kMaxLetters = 149;
constexpr ULONG kCallFailed = 0xFFFFFFFF;  // the serving call threw
// Passed to the serving call when the wizard works on a cluster; otherwise 0 is passed.
constexpr ULONG kClusterService = 0x40;

// The disks and configured network disks of `services`: status 0 with the records (the entry count
// taken only up to the room asked for), else the failed call's status.
ULONG ReadDisks(IDiskServicesMgr* services, ULONG* disk_count, std::vector<_DISK_INFO>* records) {
  ULONG disks = 0, configured = 0, status = 0;
  HRESULT hr = services->MDSGetDiskCount(&disks, &configured, &status);
  *disk_count = disks;
  if (CallStatus(hr, status) != 0) return CallStatus(hr, status);
  // Without disks the second call is skipped and the records stay as the caller passed them. The
  // status is still 0, so callers that care must look at the disk count.
  if (disks == 0) return 0;
  // Network disks that are configured have records too, so both counts are added: 2 disks and 3
  // configured make room for 5.
  records->assign(std::size_t(disks) + configured, _DISK_INFO{});
  ULONG entries = 0, change = 0;
  status = 0;
  hr = services->MDSGetDiskStatus(records->data(), ULONG(records->size()), &entries, &change, 0, &status);
  if (CallStatus(hr, status) != 0) {
    // A failed call leaves no half-filled records behind for a caller to read.
    records->clear();
    return CallStatus(hr, status);
  }
  // Cuts the list to what was filled in, and never grows it: 4 entries in room for 5 leave 4
  // records, and 7 reported entries leave 5.
  records->resize(std::min<std::size_t>(entries, records->size()));
  return 0;
}

// The partitions' drive letters of a disk, in partition order (empty when a call fails).
std::u16string Letters(IDiskServicesMgr* services, ULONG disk) {
  if (services == nullptr) return {};
  ULONG count = 0, status = 0;
  HRESULT hr = services->MDSGetPartitionCount(disk, &count, &status);
  if (CallStatus(hr, status) != 0 || count == 0) return {};
  std::vector<_PART_INFO> parts(count);
  ULONG entries = 0;
  status = 0;
  hr = services->MDSGetPartitionStatus(disk, parts.data(), count, &entries, &status);
  if (CallStatus(hr, status) != 0) return {};
  std::u16string letters;
  // Bounded by both numbers, so neither unfilled entries nor entries beyond the room are read.
  for (ULONG i = 0; i < std::min(entries, count); ++i) {
    // Only the low 16 bits are taken as the letter. A partition without one is passed over, so E,
    // none, F gives "EF".
    const WCHAR letter = WCHAR(parts[i].DriveLetter & 0xFFFF);
    if (letter != 0) letters += letter;
  }
  return letters;
}

}  // namespace

// Joins the letters for display: "EF" becomes "E, F". The text is empty when the disk has no
// letters or they could not be read.
CStringW DriveLettersOf(IDiskServicesMgr* services, ULONG disk) {
  std::u16string out;
  for (WCHAR letter : Letters(services, disk)) {
    std::u16string next = out.empty() ? std::u16string(1, letter) : u", " + std::u16string(1, letter);
    // The length is tested with the separator included, so the text ends after a whole letter and
    // never in the middle of a pair.
    if (int(out.size() + next.size()) > kMaxLetters) break;
    out += next;
  }
  return CStringW(out.c_str());
}

// Zero means that no letter was found, whether the disk has none or a call failed.
WCHAR FirstDriveLetterOf(IDiskServicesMgr* services, ULONG disk) {
  std::u16string letters = Letters(services, disk);
  return letters.empty() ? WCHAR(0) : letters[0];
}

// ---- the base ----

CKELONewDSBasePage::CKELONewDSBasePage(UINT template_id) : CKeloWizardPage(template_id) {}
CKELONewDSBasePage::~CKELONewDSBasePage() = default;

CKELONewDSPage5* CKELONewDSBasePage::Completion() const { return static_cast<CKELONewDSPage5*>(GetCompletionPage()); }

// Null has several causes here: a cluster, connections not opened yet, or a computer that could
// not be reached. Callers that must tell these apart have to look at the connections themselves.
IDiskServicesMgr* CKELONewDSBasePage::ComputerServices() const {
  if (connections_ == nullptr || connections_->cluster || connections_->computer == nullptr) return nullptr;
  return connections_->computer->m_pDiskServicesMgr;
}

void CKELONewDSBasePage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // The opened flag belongs to the connections that the pages share, so they are opened once for
  // the whole wizard, and not at all when SetExportData has supplied one before.
  if (first_page_ != this || connections_ == nullptr || connections_->opened) return;
  WaitCursor wait;
  // Set before connecting, so a failed attempt is not repeated on each later data exchange; Fill
  // reports the failure instead.
  connections_->opened = true;
  if (connections_->cluster) {
    // Each member by name, on a management object of the wizard's own; one that cannot be reached
    // keeps an entry without interfaces.
    for (auto& member : connections_->members) member = std::make_unique<CNodePtrHolder>(member->m_szNodeName);
    return;
  }
  const std::u16string& name = connections_->computer_name;
  // An empty name is passed as null, the case where the console has no computer name.
  connections_->computer = std::make_unique<CNodePtrHolder>(name.empty() ? nullptr : name.c_str());
}

// Starts the wizard from a disk already chosen elsewhere: the handle is turned into an object, its
// disk services become the wizard's connection, and the letter, disk and name are filled in. Until
// the services are in hand, any failing step returns with the wizard unchanged.
void CKELONewDSBasePage::SetExportData(const SnapshotExportData* data) {
  if (data == nullptr) return;
  IDurivivozu* object = nullptr;
  if (data->Durivivozu == 0 ||
      FAILED(zhk::com::ResolveInterfaceHandle(data->Durivivozu, IID_IDurivivozu, reinterpret_cast<void**>(&object))) ||
      object == nullptr) {
    return;
  }
  IDiskServicesMgr* services = nullptr;
  object->QueryInterface(IID_IDiskServicesMgr, reinterpret_cast<void**>(&services));
  // The query gave services a reference of its own, so the first interface can go whether or not
  // the query succeeded.
  object->Release();
  if (services == nullptr) return;
  const std::u16string owner = FieldText(data->OwnerNodeName, 33);
  if (connections_ == nullptr) connections_ = std::make_shared<NewDiskConnections>();
  // A connection that is already open is kept. The letter, disk and name below are still taken
  // from the new data.
  if (!connections_->opened) {
    connections_->cluster = data->ClusterFlag != 0;
    connections_->computer_name = owner;
    connections_->computer = std::make_unique<CNodePtrHolder>(owner.c_str(), services, nullptr, nullptr);
    // Tells DoDataExchange that the connection is there, so the welcome page does not open another
    // over it.
    connections_->opened = true;
  }
  services->Release();
  SetDriveLetter(data->DriveLetter);
  // The disk and the name live on the completion page, so it has to be set before this method is
  // called; without it they are dropped.
  if (Completion() != nullptr) {
    Completion()->SetDisk(data->UnitNumber, connections_->computer.get());
    Completion()->SetDiskName(CStringW(FieldText(data->ObjectName, 33).c_str()));
  }
}

// ---- welcome ----

CKELONewDSPage1::CKELONewDSPage1() : CKELONewDSBasePage(IDD_NEWDS_P1) { CreateTitleFont(); }

void CKELONewDSPage1::DoDataExchange(CDataExchange* dx) {
  CKELONewDSBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetSheetCaption(IDS_NEW_DISK_WIZARD);
  UseTitleFont(IDC_WIZ_TITLE);
  SetButtons(kWizNext);
}

// ---- the disk ----

BEGIN_MESSAGE_MAP(CKELONewDSPage3, CKELONewDSBasePage)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_WIZ_LIST, OnListChanged)
ON_CBN_SELCHANGE(IDC_WIZ_MEMBER, OnMemberChange)
END_MESSAGE_MAP()

CKELONewDSPage3::CKELONewDSPage3() : CKELONewDSBasePage(IDD_NEWDS_P3) {}

void CKELONewDSPage3::DoDataExchange(CDataExchange* dx) {
  CKELONewDSBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  HWND list = ::GetDlgItem(m_hWnd, IDC_WIZ_LIST);
  // Removes the columns of an earlier visit; the list answers FALSE once none is left.
  while (::SendMessageW(list, LVM_DELETECOLUMN, 0, 0) != FALSE) {
  }
  RECT rc{};
  ::GetClientRect(list, &rc);
  for (int column = 0; column < 2; ++column) {
    CStringW title = LoadText(column == 0 ? IDS_DISK_COLUMN : IDS_DRIVE_COLUMN);
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    // Two columns of half the width less one fit without a horizontal scroll bar: 200 gives 99 and
    // 99.
    c.cx = rc.right / 2 - 1;
    c.pszText = const_cast<LPWSTR>(title.GetString());
    c.iSubItem = column;
    ::SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(column), reinterpret_cast<LPARAM>(&c));
  }
  if ((::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT) == 0) {
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  }
  HWND combo = ::GetDlgItem(m_hWnd, IDC_WIZ_MEMBER);
  ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  const bool cluster = IsCluster();
  // The member choice makes sense only in a cluster. It is disabled as well as hidden, so the
  // keyboard cannot reach it either.
  for (int id : {IDC_WIZ_MEMBER_LABEL, IDC_WIZ_MEMBER}) {
    ::ShowWindow(::GetDlgItem(m_hWnd, id), cluster ? SW_SHOW : SW_HIDE);
    ::EnableWindow(::GetDlgItem(m_hWnd, id), cluster ? TRUE : FALSE);
  }
  if (cluster) {
    // Only members that can serve are offered.
    const auto& members = connections_->members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!members[i]->CanServe()) continue;
      LRESULT at = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(members[i]->m_szNodeName));
      // Positions in the box do not match the member list, because members that cannot serve are
      // skipped, so each entry carries its index. If member 0 is skipped, members 1 and 2 stand at
      // positions 0 and 1 but carry 1 and 2.
      if (at >= 0) ::SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), LPARAM(i));
    }
    ::SendMessageW(combo, CB_SETCURSEL, 0, 0);
  }
  // Has to come after the member box is filled and its first entry selected, because Fill asks
  // Source which member to read.
  Fill();
  // The list has just been refilled and no row is selected yet, so Next waits for OnListChanged.
  SetButtons(kWizBack);
}

// The connection whose disks are shown and which will serve the chosen one: the single computer's,
// or that of the member selected in the box. Null when there is none, for instance when no member
// can serve.
CNodePtrHolder* CKELONewDSPage3::Source() const {
  if (!IsCluster()) return connections_ != nullptr ? connections_->computer.get() : nullptr;
  HWND combo = ::GetDlgItem(m_hWnd, IDC_WIZ_MEMBER);
  LRESULT selected = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (selected < 0) return nullptr;
  auto index = std::size_t(::SendMessageW(combo, CB_GETITEMDATA, WPARAM(selected), 0));
  // The bound also catches a failed item data request, whose -1 becomes a huge index.
  return index < connections_->members.size() ? connections_->members[index].get() : nullptr;
}

void CKELONewDSPage3::Empty() { ::SendDlgItemMessageW(m_hWnd, IDC_WIZ_LIST, LVM_DELETEALLITEMS, 0, 0); }

void CKELONewDSPage3::Fill() {
  WaitCursor wait;
  Empty();
  CNodePtrHolder* source = Source();
  // Without a source there is nobody to ask and no status to report, so the list just stays empty.
  if (source == nullptr) return;
  IDiskServicesMgr* services = source->m_pDiskServicesMgr;
  if (services == nullptr) {
    // The wizard could not reach the computer: it says so, and the list stays empty.
    const std::u16string name = source->m_szNodeName[0] != 0 ? std::u16string(source->m_szNodeName)
                                                             : connections_->computer_name;
    CStringW text = FormatText(IDS_CANNOT_CONNECT, {zhk::win32::FormatArg(name)});
    ShowError(text.GetString(), source->ConnectStatus(), this);
    return;
  }
  ULONG disk_count = 0;
  std::vector<_DISK_INFO> records;
  ULONG status = ReadDisks(services, &disk_count, &records);
  // A computer without any disk is reported as well, not only a failed call.
  if (status != 0 || disk_count == 0) {
    ReportError(status, IDS_ERROR_SERVED_LIST, this);
    return;
  }
  HWND list = ::GetDlgItem(m_hWnd, IDC_WIZ_LIST);
  // For example, Flags 0x02 is offered, while 0x06 is passed over because of bit 0x04 and 0x00
  // because bit 0x02 is missing.
  for (const _DISK_INFO& record : records) {
    // A disk with a signature that is not served, not available and not a configured network disk.
    if ((record.Flags & 0x02) == 0 || (record.Flags & (0x04 | 0x08 | 0x20)) != 0) continue;
    CStringW letters = DriveLettersOf(services, record.DiskNumber);
    // In a cluster a disk without drive letters is not offered; on a single computer it is listed
    // with an empty second column.
    if (IsCluster() && letters.IsEmpty()) continue;
    CStringW name = FormatText(IDS_DISK_NUMBER, {zhk::win32::FormatArg(LONG(record.DiskNumber))});
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = INT_MAX;
    item.pszText = const_cast<LPWSTR>(name.GetString());
    // The row carries the disk's own number, not its place among the records, so OnWizardNext can
    // use it without keeping the records.
    item.lParam = LPARAM(record.DiskNumber);
    int at = int(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at < 0) continue;
    LVITEMW sub{};
    sub.iSubItem = 1;
    sub.pszText = const_cast<LPWSTR>(letters.GetString());
    ::SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), reinterpret_cast<LPARAM>(&sub));
  }
}

// Each member has its own disks, so the list is read again from the newly selected one.
void CKELONewDSPage3::OnMemberChange() { Fill(); }

void CKELONewDSPage3::OnListChanged(NMHDR* header, LRESULT* result) {
  *result = 0;
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  if ((change->uChanged & LVIF_STATE) == 0) return;
  // Next follows the selection: a row that loses it turns Next off, and a newly selected row turns
  // it on again.
  SetButtons((change->uNewState & LVIS_SELECTED) != 0 ? kWizBack | kWizNext : kWizBack);
}

LRESULT CKELONewDSPage3::OnWizardBack() {
  Empty();
  return 0;
}

LRESULT CKELONewDSPage3::OnWizardNext() {
  HWND list = ::GetDlgItem(m_hWnd, IDC_WIZ_LIST);
  // Starting from -1 makes the search include the first row; the answer is -1 when nothing is
  // selected.
  const int row = int(::SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  CNodePtrHolder* source = Source();
  if (row < 0 || source == nullptr) {
    Message(IDS_SELECT_DISK, IDS_ERROR, MB_OK | MB_ICONERROR);
    return -1;
  }
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  ::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  // The number alone does not identify a disk in a cluster, so the connection it was listed from
  // is handed over with it; Serve works through that one.
  if (Completion() != nullptr) Completion()->SetDisk(ULONG(item.lParam), source);
  // Done last, because the item data was read from the row. Coming back to the page fills the list
  // again.
  Empty();
  return 0;
}

// ---- the name ----

BEGIN_MESSAGE_MAP(CKELONewDSPage2, CKELONewDSBasePage)
ON_EN_CHANGE(IDC_WIZ_EDIT, OnNameChange)
END_MESSAGE_MAP()

CKELONewDSPage2::CKELONewDSPage2() : CKELONewDSBasePage(IDD_NEWDS_P2) {}

void CKELONewDSPage2::DoDataExchange(CDataExchange* dx) {
  CKELONewDSBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  // Limits what the user can type; text set by the program is not cut by it.
  SendDlgItemMessage(IDC_WIZ_EDIT, EM_LIMITTEXT, kMaxDiskName, 0);
  // The default follows the disk until the box holds a name (the default itself counts as one).
  if (ItemText(IDC_WIZ_EDIT).IsEmpty() || !name_changed_) {
    const ULONG disk = Completion() != nullptr ? Completion()->GetDiskNumber() : 0;
    // Setting the text raises the change notification, through which OnNameChange marks the name
    // as changed. On later visits the box is therefore refilled only when it is empty.
    SetDlgItemText(IDC_WIZ_EDIT, FormatText(IDS_DEFAULT_NAME, {zhk::win32::FormatArg(LONG(disk))}).GetString());
  }
  SetButtons(kWizBack | kWizNext);
}

void CKELONewDSPage2::OnNameChange() {
  name_changed_ = true;
  // An emptied box turns Next off, so a disk cannot be served without a name.
  SetButtons(ItemText(IDC_WIZ_EDIT).IsEmpty() ? kWizBack : kWizBack | kWizNext);
}

bool CKELONewDSPage2::IsUnique(const CStringW& name) {
  // In a cluster every name passes here; the serving call refuses a clash.
  IDiskServicesMgr* services = ComputerServices();
  // No services also means the computer was not reached; the name passes, and Serve brings up the
  // failure.
  if (services == nullptr) return true;
  WaitCursor wait;
  ULONG disk_count = 0;
  std::vector<_DISK_INFO> records;
  // When the records cannot be read the name passes too, and the serving call has the last word.
  if (ReadDisks(services, &disk_count, &records) != 0) return true;
  for (const _DISK_INFO& record : records) {
    // All records are compared, whatever their flags, and case counts: "Data" and "DATA" are
    // different names here.
    if (FieldText(record.ServiceName, 24) == name.str()) return false;
  }
  return true;
}

LRESULT CKELONewDSPage2::OnWizardNext() {
  CStringW name = ItemText(IDC_WIZ_EDIT);
  if (!IsUnique(name)) {
    Message(IDS_NAME_NOT_UNIQUE, IDS_ERROR, MB_OK | MB_ICONERROR);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_WIZ_EDIT));
    // Answering -1 holds the wizard on this page with the focus in the name box. The name is
    // stored only once it has passed.
    return -1;
  }
  if (Completion() != nullptr) Completion()->SetDiskName(name);
  return 0;
}

// ---- the registered clients; serving ----

BEGIN_MESSAGE_MAP(CKELONewDSPage4, CKELONewDSBasePage)
ON_BN_CLICKED(IDC_ADD_CLIENT, OnAdd)
ON_BN_CLICKED(IDC_REMOVE_CLIENT, OnRemove)
ON_BN_CLICKED(IDC_ALLOW_ANY_CLIENT, OnAllowAny)
ON_BN_CLICKED(IDC_RESTRICT_CLIENTS, OnRestrict)
END_MESSAGE_MAP()

CKELONewDSPage4::CKELONewDSPage4() : CKELONewDSBasePage(IDD_NEWDS_P4) {
  // The editor works on this page's controls, so it is attached before the page can be shown.
  editor_.Attach(this);
  editor_.SetCheckReadChoiceWhenLocked(true);
}

// The message map can name only the page's own methods, so the four button handlers just pass the
// click on to the editor, which does the work.
void CKELONewDSPage4::OnAdd() { editor_.OnAdd(); }
void CKELONewDSPage4::OnRemove() { editor_.OnRemove(); }
void CKELONewDSPage4::OnAllowAny() { editor_.OnAllowAny(); }
void CKELONewDSPage4::OnRestrict() { editor_.OnRestrict(); }

CKELONewDSPage4::~CKELONewDSPage4() { SetComponentData(nullptr); }

void CKELONewDSPage4::SetComponentData(CComponentData* owner) {
  // The new reference comes before the release, so setting the same console twice does not free
  // it. The destructor passes null to give the last one back.
  if (owner != nullptr) owner->AddRef();
  if (owner_ != nullptr) owner_->Release();
  owner_ = owner;
}

void CKELONewDSPage4::DoDataExchange(CDataExchange* dx) {
  CKELONewDSBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetButtons(kWizBack | kWizNext);
  // Done once, at the first showing: by then the welcome page has opened the connections, which
  // did not exist when the page was created. Later visits keep the editor as the user left it.
  if (!editor_set_up_) {
    // The wizard's own connections (opened by the welcome page): the computer, or every member that was
    // reached (the editor leaves out those that cannot serve).
    editor_set_up_ = true;
    // Connections the editor was given earlier are kept and not mixed with the wizard's own.
    if (!editor_.HasConnections() && connections_ != nullptr) {
      if (connections_->cluster) {
        for (const auto& member : connections_->members) {
          if (member != nullptr && member->m_pDiskServicesMgr != nullptr) editor_.AddMember(*member);
        }
      } else {
        editor_.SetDiskServices(ComputerServices());
      }
    }
  }
  editor_.Show();
}

LRESULT CKELONewDSPage4::OnWizardNext() {
  // The client changes first; one that failed was shown, and the page stays without serving.
  if (!editor_.Apply()) return -1;
  Serve();
  // The wizard moves on even when serving failed; Serve has stored the outcome, and the completion
  // page shows it.
  return 0;
}

void CKELONewDSPage4::Serve() {
  WaitCursor wait;
  CKELONewDSPage5* completion = Completion();
  if (completion == nullptr) return;
  CNodePtrHolder* serving = completion->GetServing();
  IDiskServicesMgr* services = serving != nullptr ? serving->m_pDiskServicesMgr : nullptr;
  if (services == nullptr) {
    // Nothing to serve through: the connection's own failure is the outcome.
    const ULONG status = serving != nullptr && serving->ConnectStatus() != 0 ? serving->ConnectStatus() : kCallFailed;
    completion->SetErrorText(zhk::netdisk::GetErrorText(status));
    completion->SetOutcome(kOutcomeFailed);
    return;
  }
  const ULONG disk = completion->GetDiskNumber();
  const CStringW& name = completion->GetDiskName();
  // The letter the disk was chosen with (the extension's), else its first partition's.
  const WCHAR letter = completion->GetDriveLetter() != 0 ? completion->GetDriveLetter() : FirstDriveLetterOf(services, disk);
  UCHAR reserve[1];
  ULONG status = 0;
  try {
    HRESULT hr = services->MDSStartService(UCHAR(letter), disk, name.GetString(), reserve, 0,
                                           IsCluster() ? kClusterService : 0, &status);
    status = CallStatus(hr, status);
  } catch (...) {
    // An exception is treated like any failed call, so the user still reaches the completion page
    // with an error text.
    status = kCallFailed;
  }
  if (status != 0) {
    completion->SetErrorText(zhk::netdisk::GetErrorText(status));
    completion->SetOutcome(kOutcomeFailed);
    return;
  }
  // Set before the records are read back: the disk is served by now, and a failure to read its
  // record brings a message but does not turn the outcome into an error.
  completion->SetOutcome(kOutcomeDone);
  // The served disk's record goes to the console, which shows it in its served-disks folder.
  ULONG disk_count = 0;
  std::vector<_DISK_INFO> records;
  status = ReadDisks(services, &disk_count, &records);
  if (status != 0) {
    ReportError(status, IDS_ERROR_DISK_INFORMATION, this);
    return;
  }
  for (const _DISK_INFO& record : records) {
    // The number alone is not enough; bit 0x04 has to be set as well. If no record has both, the
    // console is told nothing.
    if (record.DiskNumber != disk || (record.Flags & 0x04) == 0) continue;
    // The console gets a copy on the heap, because the records end with this function while the
    // message is only posted.
    if (owner_ != nullptr) owner_->PostAddServedDisk(new _DISK_INFO(record));
    return;
  }
}

// ---- completion ----

CKELONewDSPage5::CKELONewDSPage5() : CKELONewDSBasePage(IDD_NEWDS_P5) { CreateTitleFont(); }
CKELONewDSPage5::~CKELONewDSPage5() = default;

void CKELONewDSPage5::DoDataExchange(CDataExchange* dx) {
  CKELONewDSBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  UseTitleFont(IDC_WIZ_DONE_TITLE);
  SetButtons(kWizFinish);
  // The serving call has already been made, so Cancel would have nothing left to stop.
  DisableSheetCancel();
  switch (GetOutcome()) {
    case kOutcomeDone:
      SetDlgItemText(IDC_WIZ_OUTCOME, FormatText(IDS_SERVED_OK, {zhk::win32::FormatArg(disk_name_.str())}).GetString());
      break;
    case kOutcomeCancelled:
      SetDlgItemText(IDC_WIZ_OUTCOME, LoadText(IDS_SERVE_CANCELLED).GetString());
      break;
    // Any outcome other than done or cancelled is shown as an error, one that was never set
    // included. The general text is used when no error text was stored.
    default:
      SetDlgItemText(IDC_WIZ_DONE_TITLE, LoadText(IDS_AN_ERROR_OCCURRED).GetString());
      SetDlgItemText(IDC_WIZ_OUTCOME,
                     (GetErrorText().IsEmpty() ? LoadText(IDS_SERVE_FAILED) : GetErrorText()).GetString());
      break;
  }
}

// ---- the console's maker ----

HRESULT CreateNewDiskWizardPages(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR) {
  if (callback == nullptr || owner == nullptr) return E_POINTER;
  // A cluster without members gives the wizard nothing to work on. It is refused before anything
  // is allocated.
  if (owner->IsClusterMode() && owner->Members().empty()) return E_UNEXPECTED;
  // One object shared by the five pages: what the welcome page opens is what the disk, name and
  // clients pages use, and it lasts until the last page lets go of it.
  auto connections = std::make_shared<NewDiskConnections>();
  if (owner->IsClusterMode()) {
    connections->cluster = true;
    // These copies supply the members' names; the welcome page replaces each with a connection
    // opened for the wizard.
    for (CNodePtrHolder* member : owner->Members()) connections->members.push_back(std::make_unique<CNodePtrHolder>(*member));
  } else if (owner->HasComputerName()) {
    connections->computer_name = owner->ComputerName();
  }
  auto* welcome = new CKELONewDSPage1;
  auto* disk = new CKELONewDSPage3;
  auto* name = new CKELONewDSPage2;
  auto* clients = new CKELONewDSPage4;
  auto* completion = new CKELONewDSPage5;
  // Sheet order: welcome, disk, name, clients, completion; each page's index is its position.
  std::vector<CKELONewDSBasePage*> pages = {welcome, disk, name, clients, completion};
  // The loop has to finish before the sheet gets the pages, since they find the completion page,
  // the welcome page and the connections only through these links.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i]->SetCompletionPage(completion);
    pages[i]->SetFirstPage(welcome);
    pages[i]->SetPageIndex(int(i));
    pages[i]->SetConnections(connections);
  }
  // The clients page is the one that serves, so it alone needs the console, to pass on the served
  // disk's record.
  clients->SetComponentData(owner);
  return AddWizardPages(callback, {pages.begin(), pages.end()});
}

}  // namespace zhk::netdisk
