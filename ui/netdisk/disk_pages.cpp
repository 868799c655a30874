// The property pages of a disk (disk_pages.h).
#include "netdisk/disk_pages.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/winerror.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/node.h"
#include "netdisk/page_catcher.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "ui/sheets/prsht.h"

namespace zhk::netdisk {

namespace {

// Fills the property pages of served and connected disks with text and builds their dialog
// templates. Constructing a page registers the templates and enters the page in the page list.
// SetNode, SetDiskServices and SetOwner must then supply their values before the page is shown,
// because none of them refreshes a control. DoDataExchange writes those values into the controls,
// and the served General page also queries the disk services at that moment. A page leaves the
// list through OnPageDestroy if it had a window, or through ReleasePage if it had none.
constexpr const WCHAR* kServedDiskType = u"ZHK Served Disk";

// Help contexts of the pages' controls (any other control: 0).
constexpr std::pair<int, DWORD> kServedGeneralHelp[] = {
    {288, 11}, {289, 11}, {290, 12}, {291, 12}, {294, 15}, {295, 15}, {296, 10}, {297, 10},
    {298, 16}, {299, 17}, {300, 18}, {301, 18}, {352, 64}, {353, 64}};
constexpr std::pair<int, DWORD> kStatisticsHelp[] = {
    {314, 19}, {315, 20}, {316, 20}, {317, 21}, {318, 21}, {319, 22}, {320, 23}, {321, 23},
    {322, 23}, {323, 23}, {324, 25}, {325, 26}, {326, 26}, {327, 27}, {328, 27}};
// Both General pages use the same control ids, so the topic depends on the page's own table:
// control 288 gives 267 here but 11 on the served page. 290 and 291 are absent because this dialog
// has no client row.
constexpr std::pair<int, DWORD> kConnectedGeneralHelp[] = {
    {288, 267}, {289, 267}, {294, 271}, {295, 271}, {296, 266}, {297, 266},
    {298, 272}, {299, 273}, {300, 274}, {301, 274}, {352, 65}, {353, 65}};

// A cluster resource's state and its string.
constexpr std::pair<LONG, UINT> kResourceStates[] = {{-1, IDS_STATE_UNKNOWN},     {0, IDS_STATE_INHERITED},
                                                     {1, IDS_STATE_INITIALIZING}, {2, IDS_STATE_ONLINE},
                                                     {3, IDS_STATE_OFFLINE},      {4, IDS_STATE_FAILED},
                                                     {128, IDS_STATE_PENDING},    {129, IDS_STATE_ONLINE_PENDING},
                                                     {130, IDS_STATE_OFFLINE_PENDING}};
// A connection's state and its string (any other: "Off-line").
constexpr std::pair<ULONG, UINT> kConnectionStates[] = {
    {1, IDS_CONNECTION_FAILED},        {2, IDS_CONNECTION_CONNECTING}, {3, IDS_CONNECTION_CONNECTED},
    {4, IDS_CONNECTION_DISCONNECTING}, {5, IDS_CONNECTION_DISCONNECTED}, {6, IDS_CONNECTION_RECONNECTING},
    {8, IDS_CONNECTION_IDLE}};

// A page handle the sheet lets go of: a page whose window was never made (the user never opened it)
// goes now, as a page whose window is gone went with its window.
UINT ReleasePage(HWND, UINT message, PROPSHEETPAGEW* psp) {
  if (message != PSPCB_RELEASE || psp == nullptr) return 1;
  // The cast relies on lParam holding the address of the page object itself. The pointer may be
  // stale here, so it is compared with the list before m_hWnd is read.
  auto* page = reinterpret_cast<CPropertyPage*>(psp->lParam);
  // Only a page still registered is looked at: one that went with its window is no more.
  if (CKELOPropertyPageCatcher::IsRegistered(page) && page->m_hWnd == nullptr) CKELOPropertyPageCatcher::RemovePage(page);
  // Zero in answer to PSPCB_CREATE would keep the sheet from creating the page, so 1 is returned
  // whatever the message.
  return 1;
}

// Plain decimal without digit grouping; a formatting failure gives an empty string, which leaves
// the field blank.
CStringW Number(LONGLONG value) {
  std::u16string out;
  zhk::win32::FormatArgs args{zhk::win32::FormatArg(value)};
  if (zhk::win32::FormatInserts(u"%1!I64d!", &args, false, 0, &out) != ERROR_SUCCESS) return CStringW();
  return CStringW(out.c_str());
}

void SetText(HWND page, int id, const CStringW& text) { SetDlgItemTextW(page, id, text.GetString()); }

}  // namespace

// Picks the largest unit not above the value and works in integers. 1572864 is 1 MB with a
// remainder of 524288, and 524288 * 100 / 1048576 = 50, so it reads "1.50" and the MB unit name.
CStringW FormatByteCount(LONGLONG value) {
  if (value < 0) return CStringW();
  if (value < 1024) return FormatText(IDS_BYTES, {zhk::win32::FormatArg(value)});
  struct Unit {
    LONGLONG size;
    UINT name;
  } const units[] = {{1LL << 10, IDS_UNIT_KB}, {1LL << 20, IDS_UNIT_MB}, {1LL << 30, IDS_UNIT_GB}, {1LL << 40, IDS_UNIT_TB}};
  const Unit* unit = &units[0];
  for (const Unit& u : units) {
    if (value >= u.size) unit = &u;
  }
  const LONGLONG whole = value / unit->size;
  // The remainder is below 2^40, so multiplying it by 100 first cannot overflow. Cutting also
  // keeps 1048575 at 1023.99 KB instead of showing 1024.00 KB.
  const LONGLONG hundredths = (value % unit->size) * 100 / unit->size;
  std::u16string out;
  zhk::win32::FormatArgs args{zhk::win32::FormatArg(whole), zhk::win32::FormatArg(hundredths),
                              zhk::win32::FormatArg(LoadText(unit->name).str())};
  // The 02 width keeps the leading zero of the hundredths: 1075 bytes leave 51, 51 * 100 / 1024 =
  // 4, and the text is "1.04", not "1.4".
  if (zhk::win32::FormatInserts(u"%1!I64d!.%2!02I64d! %3", &args, false, 0, &out) != ERROR_SUCCESS) return CStringW();
  return CStringW(out.c_str());
}

// ---- what the pages share ----

BEGIN_MESSAGE_MAP(CDiskPage, CPropertyPage)
{WM_DESTROY, 0, 0, 0, ZHK_AFX_CALL(self->OnPageDestroy(); return 0;)},
ON_WM_HELPINFO()
END_MESSAGE_MAP()

CDiskPage::CDiskPage(UINT template_id, const std::pair<int, DWORD>* help, std::size_t help_count)
    : CPropertyPage(template_id), help_(help), help_count_(help_count) {
  // The sheet needs the template when it creates the page's dialog, so every page sees to the
  // registration itself; repeated calls do nothing.
  RegisterDiskPageTemplates();
  m_psp.dwFlags |= PSP_USECALLBACK;
  // Without this callback a page that was never opened would get no WM_DESTROY and nothing here
  // would take it off the list.
  m_psp.pfnCallback = &ReleasePage;
  CKELOPropertyPageCatcher::RegisterPage(this);
}

// Gives back the reference taken by SetDiskServices, if one is held.
CDiskPage::~CDiskPage() { SetDiskServices(nullptr); }

// No pointer to the node is kept, so later changes to the node do not reach the page. A null node
// leaves the earlier values in place.
void CDiskPage::SetNode(CQlNode* node) {
  if (node == nullptr) return;
  record_ = node->GetRecord();
  name_ = node->GetItemName();
}

void CDiskPage::SetDiskServices(IDiskServicesMgr* services) {
  // The new reference is taken before the old one is released, so passing the object already held
  // cannot drop its count to zero in between.
  if (services != nullptr) services->AddRef();
  if (services_ != nullptr) services_->Release();
  services_ = services;
}

void CDiskPage::DisableCancel() { ::EnableWindow(::GetDlgItem(::GetParent(m_hWnd), IDCANCEL), FALSE); }

void CDiskPage::ShowResourceBox(bool shown, const CStringW& owner) {
  // Relies on the four ids of the box being consecutive, 298 to 301. A new control given an id
  // inside that range would be shown and hidden with the box.
  for (int id = IDC_RESOURCE_GROUP; id <= IDC_OWNER; ++id) {
    HWND control = ::GetDlgItem(m_hWnd, id);
    ::EnableWindow(control, shown ? TRUE : FALSE);
    ::ShowWindow(control, shown ? SW_SHOW : SW_HIDE);
  }
  SetText(m_hWnd, IDC_RESOURCE_TEXT, LoadText(shown ? IDS_CLUSTER_RESOURCE : IDS_NOT_CLUSTER_RESOURCE));
  if (shown) SetText(m_hWnd, IDC_OWNER, owner);
}

void CDiskPage::OnPageDestroy() {
  CPropertyPage::OnDestroy();
  // Has to stay the last statement: the list owns the page and may delete it here, so no member
  // may be touched afterwards. A later PSPCB_RELEASE then finds the page unregistered and leaves
  // it alone.
  CKELOPropertyPageCatcher::RemovePage(this);
}

// Looks the control up in the table given to the constructor; on the served General page control
// 291 yields topic 12. TRUE is returned even when nothing is shown, so the request counts as
// handled.
BOOL CDiskPage::OnHelpInfo(HELPINFO* info) {
  if (info == nullptr || info->iContextType != HELPINFO_WINDOW) return TRUE;
  DWORD context = 0;
  for (std::size_t i = 0; i < help_count_; ++i) {
    if (help_[i].first == info->iCtrlId) context = help_[i].second;
  }
  if (Profile().help != nullptr) Profile().help->ShowTopic(context, static_cast<HWND>(info->hItemHandle));
  return TRUE;
}

// ---- the served disk's General page ----

CKeloServiceGeneralPage::CKeloServiceGeneralPage()
    : CDiskPage(IDD_SERVICE_GENERAL, kServedGeneralHelp, std::size(kServedGeneralHelp)) {}

// Overrides the base version to copy the fields this page alone needs. The null test is repeated
// because the node is used again after the base call.
void CKeloServiceGeneralPage::SetNode(CQlNode* node) {
  if (node == nullptr) return;
  CDiskPage::SetNode(node);
  disk_number_ = node->GetDiskNumber();
  state_ = node->GetStateWord();
  client_ = node->GetClientName();
  owner_ = node->GetServerPart();
}

// With a disk number, the state bits decide and their order matters: 0x18 has both 0x10 and 0x08
// set and reads as connected, and 0x28 reads as available. With disk number -1 the text comes from
// the cluster instead, and an empty result leaves the status blank.
CStringW CKeloServiceGeneralPage::StatusText() {
  if (disk_number_ != -1) {
    if (state_ & 0x10) return LoadText(IDS_STATUS_CONNECTED);
    if (state_ & 0x08) return LoadText(IDS_STATUS_AVAILABLE);
    if (state_ & 0x20) return LoadText(IDS_STATUS_CONFIGURED);
    return CStringW();
  }
  // A cluster resource that is not served: its state in the cluster.
  if (state_ != 0 || services_ == nullptr) return CStringW();
  IDurivivozu2* cluster = nullptr;
  if (FAILED(services_->QueryInterface(IID_IDurivivozu2, reinterpret_cast<void**>(&cluster))) || cluster == nullptr) {
    return CStringW();
  }
  _CLUSTER_RESOURCE_INFO info{};
  ULONG count = 0;
  HRESULT hr = cluster->MVyrGetClusterResourceInfo(name_.GetString(), kServedDiskType, &info, 1, &count);
  // Released as soon as the call is done, so that none of the returns below has to do it.
  cluster->Release();
  // No resource of that name (S_OK with no record) has no state.
  if (hr != S_OK || count == 0) return CStringW();
  for (const auto& [state, text] : kResourceStates) {
    if (state == info.State) return LoadText(text);
  }
  return CStringW();
}

// Asks for the number of partitions, then for their records, and joins the letters without a
// separator: records with E, 0 and F give "EF". The caller must make sure services_ is not null.
CStringW CKeloServiceGeneralPage::DriveLetters() {
  ULONG count = 0, status = 0;
  HRESULT hr = services_->MDSGetPartitionCount(ULONG(disk_number_), &count, &status);
  // A call can fail through its HRESULT or through status. The HRESULT is taken over only when
  // status is 0, so the more specific code is kept and a single test covers both.
  if (status == 0 && FAILED(hr)) status = ULONG(hr);
  std::vector<_PART_INFO> parts;
  if (status == 0) {
    try {
      parts.resize(count);
    } catch (const std::bad_alloc&) {
      // Running out of memory gives the unknown text without an error dialog, unlike a failed
      // call.
      return LoadText(IDS_UNKNOWN);
    }
    ULONG entries = 0;
    hr = services_->MDSGetPartitionStatus(ULONG(disk_number_), parts.data(), count, &entries, &status);
    if (status == 0 && FAILED(hr)) status = ULONG(hr);
    if (status == 0) {
      CStringW letters;
      // The second call reports its own number of entries. Taking the smaller number keeps the
      // loop inside the buffer, which was sized by the first call.
      for (ULONG i = 0; i < std::min(entries, count); ++i) {
        WCHAR letter = WCHAR(parts[i].DriveLetter & 0xFFFF);
        if (letter != 0) letters += letter;
      }
      return letters.IsEmpty() ? LoadText(IDS_NONE) : letters;
    }
  }
  // Reached when either call failed. The dialog is modal, so filling the page waits here until the
  // user closes it.
  ReportError(status, IDS_ERROR_DISK_INFORMATION, this);
  return LoadText(IDS_UNKNOWN);
}

void CKeloServiceGeneralPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // The framework calls this in both directions. When it asks to read the controls back there is
  // nothing to collect, as the page has no input fields.
  if (dx->m_bSaveAndValidate) return;
  DisableCancel();
  SendDlgItemMessage(IDC_PAGE_ICON, STM_SETICON,
                     reinterpret_cast<WPARAM>(LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_SERVED_PAGE))), 0);
  SetText(m_hWnd, IDC_DISK,
          disk_number_ == -1 ? LoadText(IDS_UNKNOWN) : FormatText(IDS_NUMBER, {zhk::win32::FormatArg(disk_number_)}));
  SetText(m_hWnd, IDC_TITLE, name_);
  SetText(m_hWnd, IDC_STATUS, StatusText());
  // The same bit that makes StatusText say connected. Without it the client row is greyed and its
  // name blanked, even if client_ holds text.
  const bool client = (state_ & 0x10) != 0;
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_CLIENT_LABEL), client ? TRUE : FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_CLIENT), client ? TRUE : FALSE);
  SetText(m_hWnd, IDC_CLIENT, client ? client_ : CStringW());
  if (services_ != nullptr) SetText(m_hWnd, IDC_DRIVE, DriveLetters());
  // Membership comes from the flags in the disk's record, not from state_, so the box can appear
  // whatever the status line says.
  ShowResourceBox((record_.Flags & 0x40) != 0, owner_);
}

// ---- the served disk's Statistics page ----

CKeloServiceStatisticsPage::CKeloServiceStatisticsPage()
    : CDiskPage(IDD_SERVICE_STATISTICS, kStatisticsHelp, std::size(kStatisticsHelp)) {}

// The figures are those SetNode copied, so showing the page again does not update them.
void CKeloServiceStatisticsPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetText(m_hWnd, IDC_READ_COUNT, Number(record_.ReadCount));
  SetText(m_hWnd, IDC_WRITE_COUNT, Number(record_.WriteCount));
  SetText(m_hWnd, IDC_SUCCESSES, Number(record_.ConnectSuccessCount));
  SetText(m_hWnd, IDC_FAILURES, Number(record_.ConnectFailCount));
  SetText(m_hWnd, IDC_READ_BYTES, FormatByteCount(record_.ReadByteCount));
  SetText(m_hWnd, IDC_WRITE_BYTES, FormatByteCount(record_.WriteByteCount));
}

// ---- the connected disk's General page ----

CKeloClientDiskGeneralPage::CKeloClientDiskGeneralPage()
    : CDiskPage(IDD_CLIENT_DISK_GENERAL, kConnectedGeneralHelp, std::size(kConnectedGeneralHelp)) {}

void CKeloClientDiskGeneralPage::SetNode(CQlNode* node) {
  if (node == nullptr) return;
  CDiskPage::SetNode(node);
  disk_number_ = node->GetDiskNumber();
  state_ = node->GetStateWord();
  // The getter that gives the client's name on the served page supplies the text of the drive
  // letter field here.
  letters_ = node->GetClientName();
  drive_count_ = node->GetDriveCount();
}

// An empty owner is what makes DoDataExchange hide the cluster box, so null and an empty string
// have the same effect.
void CKeloClientDiskGeneralPage::SetOwner(const WCHAR* owner) { owner_ = owner != nullptr ? owner : u""; }

void CKeloClientDiskGeneralPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  DisableCancel();
  SendDlgItemMessage(IDC_PAGE_ICON, STM_SETICON,
                     reinterpret_cast<WPARAM>(LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_CONNECTED_PAGE))),
                     0);
  SetText(m_hWnd, IDC_DISK,
          disk_number_ == -1 ? CStringW() : FormatText(IDS_DISK_NUMBER, {zhk::win32::FormatArg(disk_number_)}));
  SetText(m_hWnd, IDC_TITLE, name_);
  // Stays in force for a state the table does not list, such as 0 or 7; state 3 replaces it with
  // the connected text.
  UINT status = IDS_CONNECTION_OFFLINE;
  for (const auto& [state, text] : kConnectionStates) {
    if (state == state_) status = text;
  }
  SetText(m_hWnd, IDC_STATUS, LoadText(status));
  // The drive count decides, not the text: with a count of 0 the field says none even if letters_
  // is not empty.
  SetText(m_hWnd, IDC_DRIVE, drive_count_ != 0 ? letters_ : LoadText(IDS_NONE));
  ShowResourceBox(!owner_.IsEmpty(), owner_);
}

// ---- templates ----

void RegisterDiskPageTemplates() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so no page goes on with
  // only part of the templates registered.
  std::call_once(once, [] {
    constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_CONTROL;
    constexpr DWORD kLabel = WS_VISIBLE;
    constexpr DWORD kValue = WS_VISIBLE;
    constexpr DWORD kGroup = WS_VISIBLE | BS_GROUPBOX;
    // Read once, so all three templates are registered under the resource module current at the
    // first call.
    HINSTANCE module = AfxGetResourceHandle();
    // The title line: the page's picture and the disk's name, under it a rule.
    auto title = [](std::vector<DialogItem>* items) {
      items->push_back({IDC_PAGE_ICON, u"Static", nullptr, WS_VISIBLE | SS_ICON, 7, 7, 21, 20});
      items->push_back({IDC_TITLE, u"Static", nullptr, kValue, 40, 13, 205, 10});
      items->push_back({-1, u"Static", nullptr, WS_VISIBLE | SS_ETCHEDHORZ, 7, 33, 238, 1});
    };
    // Shared by both General pages, so that ShowResourceBox finds the same ids on either.
    auto resource_box = [](std::vector<DialogItem>* items) {
      items->push_back({IDC_RESOURCE_GROUP, u"Button", u"Cluster Resource", kGroup, 7, 140, 238, 56});
      items->push_back({IDC_RESOURCE_TEXT, u"Static", nullptr, kValue, 15, 154, 222, 10});
      items->push_back({IDC_OWNER_LABEL, u"Static", u"Current owner:", kLabel, 15, 172, 70, 10});
      items->push_back({IDC_OWNER, u"Static", nullptr, kValue, 90, 172, 147, 10});
    };
    std::vector<DialogItem> served;
    title(&served);
    served.push_back({IDC_STATUS_LABEL, u"Static", u"Status:", kLabel, 15, 44, 70, 10});
    served.push_back({IDC_STATUS, u"Static", nullptr, kValue, 90, 44, 155, 10});
    served.push_back({IDC_CLIENT_LABEL, u"Static", u"Client:", kLabel, 15, 62, 70, 10});
    served.push_back({IDC_CLIENT, u"Static", nullptr, kValue, 90, 62, 155, 10});
    served.push_back({IDC_DRIVE_LABEL, u"Static", u"Drive letter:", kLabel, 15, 80, 70, 10});
    served.push_back({IDC_DRIVE, u"Static", nullptr, kValue, 90, 80, 155, 10});
    served.push_back({IDC_DISK_LABEL, u"Static", u"Disk number:", kLabel, 15, 98, 70, 10});
    served.push_back({IDC_DISK, u"Static", nullptr, kValue, 90, 98, 155, 10});
    resource_box(&served);
    zhk::ui::RegisterDialogTemplate(
        module, DialogTemplate{int(IDD_SERVICE_GENERAL), u"General", u"MS Sans Serif", 8, kPage, 0, 0, 252, 218, served});

    std::vector<DialogItem> stats;
    // Lays out one box with two rows, measured from its top y. For y = 67 the rows are at 81 and
    // 99 and the box ends at 119, which leaves 8 units before the next one at 127.
    auto group = [&](int id, const char16_t* text, int y, int l1, const char16_t* t1, int v1, int l2,
                     const char16_t* t2, int v2) {
      stats.push_back({id, u"Button", text, kGroup, 7, short(y), 238, 52});
      stats.push_back({l1, u"Static", t1, kLabel, 15, short(y + 14), 80, 10});
      stats.push_back({v1, u"Static", nullptr, kValue, 100, short(y + 14), 137, 10});
      stats.push_back({l2, u"Static", t2, kLabel, 15, short(y + 32), 80, 10});
      stats.push_back({v2, u"Static", nullptr, kValue, 100, short(y + 32), 137, 10});
    };
    group(IDC_READ_GROUP, u"Read Operations", 7, IDC_READ_COUNT_LABEL, u"Read count:", IDC_READ_COUNT,
          IDC_READ_BYTES_LABEL, u"Data read:", IDC_READ_BYTES);
    group(IDC_WRITE_GROUP, u"Write Operations", 67, IDC_WRITE_COUNT_LABEL, u"Write count:", IDC_WRITE_COUNT,
          IDC_WRITE_BYTES_LABEL, u"Data written:", IDC_WRITE_BYTES);
    group(IDC_CONNECT_GROUP, u"Connections", 127, IDC_SUCCESSES_LABEL, u"Successes:", IDC_SUCCESSES,
          IDC_FAILURES_LABEL, u"Failures:", IDC_FAILURES);
    zhk::ui::RegisterDialogTemplate(module, DialogTemplate{int(IDD_SERVICE_STATISTICS), u"Statistics", u"MS Sans Serif",
                                                           8, kPage, 0, 0, 252, 218, stats});

    // Without a client row the drive and disk rows each sit 18 units higher than on the served
    // page: 62 and 80 instead of 80 and 98.
    std::vector<DialogItem> connected;
    title(&connected);
    connected.push_back({IDC_STATUS_LABEL, u"Static", u"Status:", kLabel, 15, 44, 70, 10});
    connected.push_back({IDC_STATUS, u"Static", nullptr, kValue, 90, 44, 155, 10});
    connected.push_back({IDC_DRIVE_LABEL, u"Static", u"Drive letter:", kLabel, 15, 62, 70, 10});
    connected.push_back({IDC_DRIVE, u"Static", nullptr, kValue, 90, 62, 155, 10});
    connected.push_back({IDC_DISK_LABEL, u"Static", u"Disk number:", kLabel, 15, 80, 70, 10});
    connected.push_back({IDC_DISK, u"Static", nullptr, kValue, 90, 80, 155, 10});
    resource_box(&connected);
    zhk::ui::RegisterDialogTemplate(module, DialogTemplate{int(IDD_CLIENT_DISK_GENERAL), u"General", u"MS Sans Serif",
                                                           8, kPage, 0, 0, 252, 218, connected});
  });
}

}  // namespace zhk::netdisk
