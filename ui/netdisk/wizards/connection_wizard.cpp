// The Network Disk Connection wizard (connection_wizard.h).
#include "netdisk/wizards/connection_wizard.h"

#include <algorithm>
#include <stdexcept>

#include "base/strings.h"
#include "netdisk/add_snapin_page.h"
#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/node.h"
#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::netdisk {

namespace {

// The longest computer name a 260-character buffer holds with its terminator.
constexpr int kMaxComputerName = 259;
constexpr ULONG kCallFailed = 0x8000FFFF;    // a call into the management object that threw
constexpr ULONG kNoClientDriver = 0xE0010005;  // no member can connect: the client driver is not there
constexpr ULONG kNoConnection = 1715;          // no connection to the managed computer
// CheckComputer uses this both as the room it offers and as the largest count it accepts: 64
// members pass, while an answer of 65 leaves the disk page with nothing to list.
constexpr ULONG kMemberRoom = 64;              // cluster members asked for at first

void InsertColumn(HWND list, int index, UINT title, int width) {
  CStringW text = LoadText(title);
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  column.cx = width;
  // The structure wants a writable pointer, but inserting a column only reads the text, and the
  // list keeps its own copy, so the local string may end with this function.
  column.pszText = const_cast<LPWSTR>(text.GetString());
  column.iSubItem = index;
  ::SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(index), reinterpret_cast<LPARAM>(&column));
}

}  // namespace

// ---- the base ----

CKeloNewImportDiskBasePage::CKeloNewImportDiskBasePage(UINT template_id) : CKeloWizardPage(template_id) {}

// Gives back the page's own reference; the member connections and the computer's connection are
// freed after it by their smart pointers.
CKeloNewImportDiskBasePage::~CKeloNewImportDiskBasePage() { SetDiskServices(nullptr); }

// The copy is only a stand-by that carries the member's name: OpenConnections replaces it with a
// connection opened by that name.
void CKeloNewImportDiskBasePage::AddMember(const CNodePtrHolder& member) {
  members_.push_back(std::make_unique<CNodePtrHolder>(member));
}

void CKeloNewImportDiskBasePage::SetDiskServices(IDiskServicesMgr* services) {
  // The new reference is taken before the old one is dropped, so passing the pointer already held
  // cannot destroy the object in between. Null just clears the page.
  if (services != nullptr) services->AddRef();
  if (disk_services_ != nullptr) disk_services_->Release();
  disk_services_ = services;
}

void CKeloNewImportDiskBasePage::SetMembers(const std::vector<std::unique_ptr<CNodePtrHolder>>& members) {
  // The copies are complete before the swap, so a copy that throws leaves the old list untouched,
  // and passing the page's own list works too. An empty list clears the page.
  std::vector<std::unique_ptr<CNodePtrHolder>> copies;
  for (const auto& m : members) copies.push_back(std::make_unique<CNodePtrHolder>(*m));
  members_.swap(copies);
}

void CKeloNewImportDiskBasePage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // CreateConnectionWizardPages makes the welcome page the first page of all four, so this holds
  // there alone. Data exchange can run many times, and connected_ keeps it to one opening.
  if (first_page_ == this && !connected_) OpenConnections();
}

void CKeloNewImportDiskBasePage::OpenConnections() {
  WaitCursor wait;
  // Set before anything is tried, so a computer that could not be reached is not tried again each
  // time the page exchanges its data.
  connected_ = true;
  if (!members_.empty()) {
    // Each member gets a management object of the wizard's own, by name; one that cannot be reached
    // keeps an entry without interfaces.
    for (auto& member : members_) member = std::make_unique<CNodePtrHolder>(member->m_szNodeName);
    // In a cluster disk_services_ stays null; Connect looks at the members first and so never
    // needs it.
    return;
  }
  // An empty name is passed as null, which stands for the local computer. The holder is kept as a
  // field because the connection has to last until the disk page connects through it.
  computer_connection_ =
      std::make_unique<CNodePtrHolder>(computer_name_.empty() ? nullptr : computer_name_.c_str());
  // When the holder has no disk services this stores null, and Connect later turns that into the
  // kNoConnection outcome.
  SetDiskServices(computer_connection_->m_pDiskServicesMgr);
}

// ---- welcome ----

CKeloNewImportDiskPage1::CKeloNewImportDiskPage1() : CKeloNewImportDiskBasePage(IDD_IND_P1) { CreateTitleFont(); }

void CKeloNewImportDiskPage1::DoDataExchange(CDataExchange* dx) {
  CKeloNewImportDiskBasePage::DoDataExchange(dx);
  // Saving has nothing to store on this page; the rest prepares it for showing.
  if (dx->m_bSaveAndValidate) return;
  SetSheetCaption(IDS_CONNECTION_WIZARD);
  UseTitleFont(IDC_WIZ_TITLE);
  SetButtons(kWizNext);
}

// ---- the serving computer ----

BEGIN_MESSAGE_MAP(CKeloNewImportDiskPage2, CKeloNewImportDiskBasePage)
ON_EN_CHANGE(IDC_WIZ_EDIT, OnNameChange)
ON_BN_CLICKED(IDC_WIZ_BROWSE, OnBrowse)
END_MESSAGE_MAP()

CKeloNewImportDiskPage2::CKeloNewImportDiskPage2() : CKeloNewImportDiskBasePage(IDD_IND_P2) {}

void CKeloNewImportDiskPage2::UpdateButtons() {
  // Any text allows Next. Whether the name leads to a computer is found out only when Next is
  // pressed.
  SetButtons(::GetWindowTextLengthW(::GetDlgItem(m_hWnd, IDC_WIZ_EDIT)) > 0 ? kWizBack | kWizNext : kWizBack);
}

void CKeloNewImportDiskPage2::DoDataExchange(CDataExchange* dx) {
  CKeloNewImportDiskBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  // Back on this page: the disk list follows only what the next check finds.
  auto* completion = static_cast<CKeloNewImportDiskPage5*>(GetCompletionPage());
  // An empty name makes CheckComputer drop the earlier serving connection and clear the disk page,
  // then return before it connects or shows a message. The stored server name becomes empty too,
  // until Next sets it again.
  if (completion != nullptr) completion->CheckComputer(CStringW(), ::GetParent(m_hWnd));
  UpdateButtons();
}

void CKeloNewImportDiskPage2::OnNameChange() { UpdateButtons(); }

void CKeloNewImportDiskPage2::OnBrowse() {
  CStringW name;
  // When browsing gives no name, the text already in the box stays.
  if (BrowseForComputer(m_hWnd, &name)) SetDlgItemText(IDC_WIZ_EDIT, name.GetString());
  UpdateButtons();
}

LRESULT CKeloNewImportDiskPage2::OnWizardNext() {
  auto* completion = static_cast<CKeloNewImportDiskPage5*>(GetCompletionPage());
  if (completion != nullptr) {
    // For a cluster member the answer is the cluster's name, and writing it back keeps the box in
    // step with the server name that Connect will use. In the other cases the typed name comes
    // back unchanged.
    CStringW shown = completion->CheckComputer(ItemText(IDC_WIZ_EDIT), ::GetParent(m_hWnd));
    SetDlgItemText(IDC_WIZ_EDIT, shown.GetString());
  }
  // The wizard goes on whether or not the computer was found: a disk name may still be typed.
  return 0;
}

// ---- the network disks ----

BEGIN_MESSAGE_MAP(CKeloNewImportDiskPage3, CKeloNewImportDiskBasePage)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_WIZ_LIST, OnListChanged)
ON_EN_CHANGE(IDC_WIZ_DISK_NAME, OnNameChange)
END_MESSAGE_MAP()

CKeloNewImportDiskPage3::CKeloNewImportDiskPage3() : CKeloNewImportDiskBasePage(IDD_IND_P3) {}

// Passing null releases the console reference that SetComponentData took.
CKeloNewImportDiskPage3::~CKeloNewImportDiskPage3() { SetComponentData(nullptr); }

void CKeloNewImportDiskPage3::SetComponentData(CComponentData* owner) {
  // As with the disk services, the reference is added first so that setting the same console again
  // cannot free it.
  if (owner != nullptr) owner->AddRef();
  if (owner_ != nullptr) owner_->Release();
  owner_ = owner;
}

void CKeloNewImportDiskPage3::UpdateButtons() {
  // The name box decides, not the list, so a disk name typed by hand is enough to go on even when
  // no row could be listed.
  SetButtons(::GetWindowTextLengthW(::GetDlgItem(m_hWnd, IDC_WIZ_DISK_NAME)) > 0 ? kWizBack | kWizNext : kWizBack);
}

void CKeloNewImportDiskPage3::DoDataExchange(CDataExchange* dx) {
  CKeloNewImportDiskBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  HWND list = ::GetDlgItem(m_hWnd, IDC_WIZ_LIST);
  // The columns are built anew each time the page is shown. Deleting column 0 until the list
  // refuses leaves none behind, so a second visit does not end up with four.
  while (::SendMessageW(list, LVM_DELETECOLUMN, 0, 0) != FALSE) {
  }
  RECT rc{};
  ::GetClientRect(list, &rc);
  // Half the width less one each keeps both columns inside the list: a width of 301 gives 149 and
  // 149, 298 together, so no horizontal scroll bar is needed.
  InsertColumn(list, 0, IDS_NETWORK_DISK_COLUMN, rc.right / 2 - 1);
  InsertColumn(list, 1, IDS_AVAILABILITY_COLUMN, rc.right / 2 - 1);
  LRESULT style = ::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
  if ((style & LVS_EX_FULLROWSELECT) == 0) {
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  }
  Fill();
  UpdateButtons();
}

void CKeloNewImportDiskPage3::Empty() {
  ::SendDlgItemMessageW(m_hWnd, IDC_WIZ_LIST, LVM_DELETEALLITEMS, 0, 0);
  // The rows' item data are indexes into rows_, so the list and the vector have to be emptied
  // together.
  rows_.clear();
}

void CKeloNewImportDiskPage3::Fill() {
  WaitCursor wait;
  Empty();
  // CheckComputer leaves the page with members, with a single connection or with neither. Members
  // come first and their rows are added one after another; with neither, the list stays empty and
  // no error is shown.
  if (!members_.empty()) {
    for (const auto& member : members_) {
      if (member->m_pDiskServicesMgr != nullptr) FillFrom(member->m_pDiskServicesMgr);
    }
  } else if (disk_services_ != nullptr) {
    FillFrom(disk_services_);
  }
}

void CKeloNewImportDiskPage3::FillFrom(IDiskServicesMgr* services) {
  ULONG mask = 0, status = 0;
  HRESULT hr = services->MDCGetConfiguration(&mask, &status);
  // A failed configuration call, or a mask without bit 0x2, skips this computer silently. In a
  // cluster the other members can still fill the list; the failures further down are reported.
  if (CallStatus(hr, status) != 0 || (mask & 0x2) == 0) return;
  ULONG disks = 0, configured = 0;
  status = 0;
  hr = services->MDSGetDiskCount(&disks, &configured, &status);
  if (CallStatus(hr, status) != 0) {
    ReportError(CallStatus(hr, status), IDS_ERROR_SERVED_LIST, this);
    return;
  }
  if (disks == 0) return;
  std::vector<_DISK_INFO> records;
  try {
    // Room for both counts together: 3 disks and 2 configured entries make 5 records. If that much
    // cannot be allocated, the list gets no rows from here and the exception does not leave the
    // page.
    records.resize(std::size_t(disks) + configured);
  } catch (const std::exception&) {
    return;
  }
  ULONG entries = 0, change = 0;
  status = 0;
  hr = services->MDSGetDiskStatus(records.data(), ULONG(records.size()), &entries, &change, 0, &status);
  if (CallStatus(hr, status) != 0) {
    ReportError(CallStatus(hr, status), IDS_ERROR_SERVED_LIST, this);
    return;
  }
  HWND list = ::GetDlgItem(m_hWnd, IDC_WIZ_LIST);
  CStringW available = LoadText(IDS_AVAILABLE), taken = LoadText(IDS_NOT_AVAILABLE);
  // The call may report more entries than it had room for, so the smaller number bounds the loop:
  // 7 entries reported into 5 records reads 5.
  for (ULONG i = 0; i < std::min<ULONG>(entries, ULONG(records.size())); ++i) {
    const _DISK_INFO& record = records[i];
    // Bit 0x08 decides whether a record is listed and bit 0x10 which text it gets: Flags 0x0F
    // shows as available, 0x1F as not available, and 0x02 is left out.
    if ((record.Flags & 0x08) == 0) continue;
    std::u16string name = FieldText(record.ServiceName, 24);
    // The record is stored before the row is inserted, so the row's item data is the last index.
    // If the insertion fails, the record merely stays unused and later indexes still match.
    rows_.push_back(record);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // An index beyond the end appends the row; the message answers the real position, which the
    // second column's text needs.
    item.iItem = INT_MAX;
    item.pszText = name.data();
    item.lParam = LPARAM(rows_.size() - 1);
    int at = int(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at < 0) continue;
    const CStringW& second = (record.Flags & 0x10) != 0 ? taken : available;
    LVITEMW sub{};
    sub.iSubItem = 1;
    sub.pszText = const_cast<LPWSTR>(second.GetString());
    ::SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), reinterpret_cast<LPARAM>(&sub));
  }
}

void CKeloNewImportDiskPage3::OnListChanged(NMHDR* header, LRESULT* result) {
  *result = 0;
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  if ((change->uChanged & LVIF_STATE) == 0) return;
  const bool now = (change->uNewState & LVIS_SELECTED) != 0, before = (change->uOldState & LVIS_SELECTED) != 0;
  // The list also reports focus and other state changes, so only a real flip of the selection goes
  // on. Without this test a focus change could overwrite a name typed by hand.
  if (now == before) return;
  if (now) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = change->iItem;
    ::SendDlgItemMessageW(m_hWnd, IDC_WIZ_LIST, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // The index is checked because rows_ is what the item data refers to, and an index outside it
    // has no record to read.
    if (item.lParam >= 0 && std::size_t(item.lParam) < rows_.size()) {
      SetDlgItemText(IDC_WIZ_DISK_NAME, FieldText(rows_[std::size_t(item.lParam)].ServiceName, 24).c_str());
    }
  } else {
    // Losing the selection clears the name, so the disk of a deselected row cannot be connected by
    // mistake; selecting another row fills the box again.
    SetDlgItemText(IDC_WIZ_DISK_NAME, u"");
  }
  UpdateButtons();
}

void CKeloNewImportDiskPage3::OnNameChange() { UpdateButtons(); }

LRESULT CKeloNewImportDiskPage3::OnWizardBack() {
  Empty();
  return 0;
}

LRESULT CKeloNewImportDiskPage3::OnWizardNext() {
  CStringW name = ItemText(IDC_WIZ_DISK_NAME);
  // Answering -1 keeps the wizard on this page, while 0 lets it move on.
  if (name.IsEmpty()) {
    Message(IDS_SELECT_NETWORK_DISK, IDS_ERROR, MB_OK | MB_ICONERROR);
    return -1;
  }
  auto* completion = static_cast<CKeloNewImportDiskPage5*>(GetCompletionPage());
  if (completion != nullptr) {
    // The name has to be stored before Connect, which reads both the server and the disk from the
    // completion page. A failed connection does not hold the wizard here: the outcome is shown on
    // the next page.
    completion->SetDiskName(name);
    Connect();
  }
  Empty();
  return 0;
}

void CKeloNewImportDiskPage3::Connect() {
  WaitCursor wait;
  auto* completion = static_cast<CKeloNewImportDiskPage5*>(GetCompletionPage());
  // The server name is sent in folded case, the disk name exactly as it was typed or picked.
  const std::u16string server = zhk::FoldCase(completion->GetServerName().str());
  const CStringW& disk = completion->GetDiskName();
  auto mount = [&](IDiskServicesMgr* services, const WCHAR* password) {
    ULONG number = 0, status = 0;
    try {
      HRESULT hr = services->MDCMountService(server.c_str(), disk.GetString(), password, 0, &number, &status);
      return CallStatus(hr, status);
    } catch (...) {
      // An exception becomes an ordinary status, so the member loop can go on to the next member
      // and the outcome is still recorded.
      return kCallFailed;
    }
  };
  // Records the result for the completion page and answers whether to stop. A later failure
  // overwrites an earlier one, so when no member connects, the last one's error is shown.
  auto done = [&](ULONG status) {
    if (status == 0) {
      completion->SetOutcome(kOutcomeDone);
      completion->SetErrorText(CStringW());
      if (owner_ != nullptr) owner_->PostRefreshConnectedDisks();
      return true;
    }
    completion->SetErrorText(zhk::netdisk::GetErrorText(status));
    completion->SetOutcome(kOutcomeFailed);
    return false;
  };
  // The mount runs on the managed side, whose connections the welcome page holds; this page's own
  // connections lead to the serving computer and are used only for listing.
  CKeloNewImportDiskBasePage* first = first_page_;
  if (first != nullptr && first->HasMembers()) {
    // The members in turn, until one connects; one without the client driver cannot.
    bool tried = false;
    for (const auto& member : first->GetMembers()) {
      IDiskServicesMgr* services = member->m_pDiskServicesMgr;
      if (services == nullptr) continue;
      ULONG mask = 0, status = 0;
      HRESULT hr = services->MDCGetConfiguration(&mask, &status);
      if (CallStatus(hr, status) != 0 || (mask & 0x1) == 0) continue;
      tried = true;
      if (done(mount(services, nullptr))) return;
    }
    // Reached without an attempt only if each member was unreachable or lacked bit 0x1. With one
    // unreachable member and one that refuses the mount, the refusal stays as the outcome.
    if (!tried) done(kNoClientDriver);
    return;
  }
  IDiskServicesMgr* services = first != nullptr ? first->GetDiskServices() : nullptr;
  if (services == nullptr) {
    done(kNoConnection);
    return;
  }
  done(mount(services, u""));
}

// ---- completion ----

CKeloNewImportDiskPage5::CKeloNewImportDiskPage5() : CKeloNewImportDiskBasePage(IDD_IND_P5) { CreateTitleFont(); }

// The serving connection is given up here; the base destructor then finds no reference left to
// release.
CKeloNewImportDiskPage5::~CKeloNewImportDiskPage5() { DropServing(); }

// Clears what CheckComputer gathered, in both of its forms: the members of a cluster, or the one
// computer with the reference taken from it. It may be called when nothing is held.
void CKeloNewImportDiskPage5::DropServing() {
  SetDiskServices(nullptr);
  members_.clear();
  serving_.reset();
}

CStringW CKeloNewImportDiskPage5::CheckComputer(const CStringW& name, HWND parent) {
  WaitCursor wait;
  // The disk page lists only what this check finds: nothing until it has found the computer.
  DropServing();
  // Clearing the disk page first means that each early return below leaves it with nothing to list
  // from an earlier computer.
  if (disk_page_ != nullptr) {
    disk_page_->SetDiskServices(nullptr);
    disk_page_->SetMembers({});
  }
  // Stored before the computer is looked for, since the wizard goes on when it is not found and
  // Connect still needs the name.
  server_name_ = name;
  cluster_ = false;
  // A name the 260-character buffer cannot hold reaches no computer.
  if (name.IsEmpty() || name.GetLength() > kMaxComputerName) return name;
  auto holder = std::make_unique<CNodePtrHolder>(name.GetString(), nullptr, nullptr, nullptr);
  // Both interfaces are needed, one to list disks and one to ask about the cluster. On any failure
  // here the local holder frees itself and the name comes back as typed.
  if (FAILED(holder->Create()) || holder->m_pDiskServicesMgr == nullptr || holder->m_pDurivivozu == nullptr) return name;
  // The length test above guarantees that the name fits: at most 259 characters and the
  // terminator.
  WCHAR buffer[kMaxComputerName + 1] = {};
  zhk::WideCopy(buffer, std::size(buffer), name.str());
  LONG member = 0;
  ULONG status = 0;
  if (FAILED(holder->Connect(buffer, &member, &status, 2))) return name;
  serving_ = std::move(holder);
  SetDiskServices(serving_->m_pDiskServicesMgr);
  // Zero means the computer belongs to no cluster, so its own connection is what the disk page
  // lists from.
  if (member == 0) {
    if (disk_page_ != nullptr) disk_page_->SetDiskServices(serving_->m_pDiskServicesMgr);
    return name;
  }
  // A cluster member: its cluster's members serve the disks.
  _qlresourcename cluster{};
  // The structure goes in with the typed computer's name and is read afterwards for the name of
  // its cluster.
  zhk::WideCopy(cluster.Name, std::size(cluster.Name), name.str());
  std::vector<_qlresourcename> names(kMemberRoom);
  ULONG count = 0;
  status = 0;
  HRESULT hr = serving_->m_pDurivivozu->MVyrGetClusterInfo(&cluster, names.data(), kMemberRoom, &count, &status);
  if (CallStatus(hr, status) != 0 || count == 0 || count > kMemberRoom) return name;
  // The first call had room for 64 and tells the count; the list is then cut to that count,
  // cleared and asked for again. With 3 members the second call gets exactly 3 entries.
  names.assign(count, _qlresourcename{});
  status = 0;
  hr = serving_->m_pDurivivozu->MVyrGetClusterInfo(&cluster, names.data(), count, &count, &status);
  // The count may have grown between the two calls; a larger one is refused, so the loop below
  // stays inside the names received.
  if (CallStatus(hr, status) != 0 || count > names.size()) return name;
  CStringW shown = name;
  const std::u16string cluster_name = FieldText(cluster.Name, std::size(cluster.Name));
  // The comparison ignores case, so typing the cluster's own name brings no warning and keeps the
  // spelling. A member's name is replaced by the cluster's, both in the answer and in
  // server_name_, and the mount therefore goes to the cluster.
  if (!zhk::EqualNoCase(name.str(), cluster_name)) {
    CStringW text = FormatText(IDS_CLUSTER_MEMBER, {zhk::win32::FormatArg(name.str()), zhk::win32::FormatArg(cluster_name)});
    ::MessageBoxW(parent, text.GetString(), LoadText(IDS_WARNING).GetString(), MB_OK | MB_ICONWARNING);
    shown = cluster_name.c_str();
    server_name_ = shown;
  }
  std::vector<std::unique_ptr<CNodePtrHolder>> members;
  for (ULONG i = 0; i < count; ++i) {
    std::u16string member_name = FieldText(names[i].Name, std::size(names[i].Name));
    auto connection = std::make_unique<CNodePtrHolder>(member_name.c_str());
    // Members that cannot be reached are left out, so the disk page lists only through working
    // connections.
    if (connection->IsValid()) members.push_back(std::move(connection));
  }
  // The members' copies share their connections; the originals go here, the connections stay.
  SetMembers(members);
  if (disk_page_ != nullptr) disk_page_->SetMembers(members);
  cluster_ = true;
  // From here the cluster is reached through its members, so the connection used for the question
  // is dropped, the reference before its holder.
  SetDiskServices(nullptr);
  serving_.reset();
  return shown;
}

void CKeloNewImportDiskPage5::DoDataExchange(CDataExchange* dx) {
  CKeloNewImportDiskBasePage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  UseTitleFont(IDC_WIZ_DONE_TITLE);
  SetButtons(kWizFinish);
  // The mount has already been tried when this page shows, and cancelling could not take it back.
  DisableSheetCancel();
  switch (GetOutcome()) {
    case kOutcomeDone:
      SetDlgItemText(IDC_WIZ_OUTCOME,
                     FormatText(IDS_CONNECTED_OK, {zhk::win32::FormatArg(disk_name_.str())}).GetString());
      break;
    case kOutcomeCancelled:
      SetDlgItemText(IDC_WIZ_OUTCOME, LoadText(IDS_CONNECT_CANCELLED).GetString());
      break;
    // Everything but success and cancelling counts as failure, an outcome nobody set included.
    // Only this case replaces the page's title, and a general text stands in when no error text
    // was stored.
    default:
      SetDlgItemText(IDC_WIZ_DONE_TITLE, LoadText(IDS_AN_ERROR_OCCURRED).GetString());
      SetDlgItemText(IDC_WIZ_OUTCOME,
                     (GetErrorText().IsEmpty() ? LoadText(IDS_CONNECT_FAILED) : GetErrorText()).GetString());
      break;
  }
}

// ---- the console's maker ----

HRESULT CreateConnectionWizardPages(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR) {
  if (callback == nullptr || owner == nullptr) return E_POINTER;
  // Refused before any page is created, so there is nothing to free.
  if (owner->IsClusterMode() && owner->Members().empty()) return E_UNEXPECTED;
  auto* welcome = new CKeloNewImportDiskPage1;
  auto* computer = new CKeloNewImportDiskPage2;
  auto* disks = new CKeloNewImportDiskPage3;
  auto* completion = new CKeloNewImportDiskPage5;
  std::vector<CKeloNewImportDiskBasePage*> pages = {welcome, computer, disks, completion};
  // The pages know each other only through these pointers, so all are set before the sheet gets
  // the pages. The completion page is the shared place for the server name, the disk name and the
  // outcome.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i]->SetCompletionPage(completion);
    pages[i]->SetPageIndex(int(i));
    pages[i]->SetFirstPage(welcome);
    pages[i]->SetDiskPage(disks);
  }
  // Only the welcome page works on the managed computer's (or cluster's) connections.
  if (owner->IsClusterMode()) {
    for (CNodePtrHolder* member : owner->Members()) welcome->AddMember(*member);
  } else {
    // Null leaves the name empty, which OpenConnections takes as the local computer.
    welcome->SetComputerName(owner->HasComputerName() ? owner->ComputerName().c_str() : nullptr);
  }
  disks->SetComponentData(owner);
  return AddWizardPages(callback, {pages.begin(), pages.end()});
}

}  // namespace zhk::netdisk
