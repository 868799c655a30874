// The served disk's "Network Disk Info" and "Network Disk Statistics" pages of the extension, made
// from the export block and the disk's record on its node.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "netdisk/errors.h"
#include "netdisk_ext/keloext.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk_ext {

namespace {

// Help contexts of the General variant's controls (any other control: 0).
constexpr std::pair<int, DWORD> kGeneralHelp[] = {{288, 11}, {289, 11}, {290, 12}, {291, 12}, {294, 15},
                                                  {295, 15}, {296, 10}, {297, 10}, {298, 16}, {299, 17},
                                                  {300, 18}, {301, 18}, {314, 64}, {315, 64}};

// Copies at most `room` characters of a field and terminates the copy.
void CopyField(WCHAR* out, const WCHAR* field, std::size_t room) {
  // The field need not be terminated when it is full, so the loop stops at `room` as well. The
  // output must hold room + 1 characters: a full field of 16 puts the zero at out[16].
  std::size_t n = 0;
  while (n < room && field[n] != 0) {
    out[n] = field[n];
    ++n;
  }
  out[n] = 0;
}

}  // namespace

// Zero means that no error occurred, not that the disk was found. With no services, no disks or no
// matching number, the result is also 0 and *record keeps what it held before.
ULONG FindDisk(IDiskServicesMgr* services, ULONG number, _DISK_INFO* record, CWnd* page) {
  if (services == nullptr) return 0;
  ULONG disks = 0, configured = 0, status = 0;
  HRESULT hr = services->MDSGetDiskCount(&disks, &configured, &status);
  // The status from the service has precedence; the HRESULT stands in only when the call failed
  // without giving one.
  if (status == 0 && FAILED(hr)) status = ULONG(hr);
  if (status != 0) {
    zhk::netdisk::ReportError(status, IDS_DISK_INFO_FAILED, page);
    return status;
  }
  // The buffer has to take both kinds of disk: counts of 3 and 2 ask for 5 records.
  const ULONG total = disks + configured;
  if (total == 0) return 0;
  std::vector<_DISK_INFO> records(total);
  ULONG entries = 0, change = 0;
  hr = services->MDSGetDiskStatus(records.data(), total, &entries, &change, 0, &status);
  if (status == 0 && FAILED(hr)) status = ULONG(hr);
  if (status != 0) {
    zhk::netdisk::ReportError(status, IDS_DISK_INFO_FAILED, page);
    return status;
  }
  // The number of entries comes from a second call and may differ from the count, so the smaller
  // one bounds the loop within the vector.
  for (ULONG i = 0; i < std::min(entries, total); ++i) {
    if (records[i].DiskNumber == number) {
      *record = records[i];
      break;
    }
  }
  return 0;
}

// ---- General ----

CKeloServiceGeneralPage::CKeloServiceGeneralPage()
    : CDiskPage(zhk::netdisk::IDD_SERVICE_GENERAL, kGeneralHelp, std::size(kGeneralHelp)) {}

ULONG CKeloServiceGeneralPage::FindDisk(ULONG number) {
  return zhk::netdisk_ext::FindDisk(services_, number, &record_, this);
}

// Goes from the export block to its object, from there to the disk services, and then looks up the
// disk's record. Any step that fails leaves the shown fields as they were.
void CKeloServiceGeneralPage::SetExportData(const SnapshotExportData* data) {
  if (data == nullptr) return;
  IDurivivozu* object = ExportObject(*data);
  if (object == nullptr) return;
  IDiskServicesMgr* services = nullptr;
  object->QueryInterface(IID_IDiskServicesMgr, reinterpret_cast<void**>(&services));
  object->Release();
  if (services == nullptr) return;
  // The base method is named explicitly because this class's own override would look up
  // disk_number_, which is not set until further down.
  CDiskPage::SetDiskServices(services);
  services->Release();
  // FindDisk has already shown the error, so the page only stops here.
  if (FindDisk(data->UnitNumber) != 0) return;
  state_ = record_.Flags;
  disk_number_ = data->UnitNumber;
  owner_ = std::u16string(data->OwnerNodeName).c_str();
  CopyField(client_, record_.ClientNodeName, 16);
  CopyField(disk_name_, record_.ServiceName, 24);
}

// Looks the same disk up again through other services. The owner is not touched, since it comes
// from the export block and not from the disk's record.
void CKeloServiceGeneralPage::SetDiskServices(IDiskServicesMgr* services) {
  CDiskPage::SetDiskServices(services);
  if (FindDisk(disk_number_) != 0) return;
  state_ = record_.Flags;
  CopyField(client_, record_.ClientNodeName, 16);
  CopyField(disk_name_, record_.ServiceName, 24);
}

// services_ must not be null; DoDataExchange checks it before calling.
CStringW CKeloServiceGeneralPage::DriveLetters() {
  // Any failure shows "(none)", without a report.
  ULONG count = 0, status = 0;
  HRESULT hr = services_->MDSGetPartitionCount(disk_number_, &count, &status);
  if (FAILED(hr) || status != 0) return zhk::netdisk::LoadText(IDS_NONE);
  std::vector<_PART_INFO> parts;
  try {
    // The count comes from the service, so a size that cannot be allocated is treated like a
    // failed call.
    parts.resize(count);
  } catch (const std::bad_alloc&) {
    return zhk::netdisk::LoadText(IDS_NONE);
  }
  ULONG entries = 0;
  hr = services_->MDSGetPartitionStatus(disk_number_, parts.data(), count, &entries, &status);
  if (FAILED(hr) || status != 0) return zhk::netdisk::LoadText(IDS_NONE);
  CStringW letters;
  for (ULONG i = 0; i < std::min(entries, count); ++i) {
    // The low 16 bits hold the letter, and zero means the partition has none. Letters are joined
    // without a separator: 0x43, 0 and 0x45 give "CE".
    WCHAR letter = WCHAR(parts[i].DriveLetter & 0xFFFF);
    if (letter != 0) letters += letter;
  }
  return letters.IsEmpty() ? zhk::netdisk::LoadText(IDS_NONE) : letters;
}

void CKeloServiceGeneralPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // The page only displays, so there is nothing to read back when the dialog's data is saved.
  if (dx->m_bSaveAndValidate) return;
  DisableCancel();
  SendDlgItemMessage(IDC_EXT_PAGE_ICON, STM_SETICON,
                     reinterpret_cast<WPARAM>(LoadIconW(ModuleHandle(), MAKEINTRESOURCEW(IDI_SERVED_PAGE))), 0);
  SetDlgItemTextW(m_hWnd, zhk::netdisk::IDC_DISK,
                  zhk::netdisk::FormatText(IDS_NUMBER, {zhk::win32::FormatArg(disk_number_)}).GetString());
  // This id and the icon's exist in the template only because RegisterVariant moved the shared
  // ones, so they must stay in step with it.
  SetDlgItemTextW(m_hWnd, IDC_EXT_TITLE, disk_name_);
  SetDlgItemTextW(m_hWnd, zhk::netdisk::IDC_STATUS,
                  zhk::netdisk::LoadText((state_ & 0x10) != 0 ? IDS_STATUS_CONNECTED : IDS_STATUS_AVAILABLE).GetString());
  // Bit 0x10 decides both the status text and the client line: flags 0x18 show "Connected" and the
  // client's name, while 0x08 shows "Available" with the client disabled and blank.
  const bool client = (state_ & 0x10) != 0;
  ::EnableWindow(::GetDlgItem(m_hWnd, zhk::netdisk::IDC_CLIENT_LABEL), client ? TRUE : FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, zhk::netdisk::IDC_CLIENT), client ? TRUE : FALSE);
  SetDlgItemTextW(m_hWnd, zhk::netdisk::IDC_CLIENT, client ? client_ : u"");
  // Without services the drive control keeps its template text.
  if (services_ != nullptr) SetDlgItemTextW(m_hWnd, zhk::netdisk::IDC_DRIVE, DriveLetters().GetString());
  ShowResourceBox((record_.Flags & 0x40) != 0, owner_);
}

// ---- Statistics ----

ULONG CKeloServiceStatisticsPage::FindDisk(ULONG number) {
  return zhk::netdisk_ext::FindDisk(services_, number, &record_, this);
}

void CKeloServiceStatisticsPage::SetDiskServices(IDiskServicesMgr* services) {
  CDiskPage::SetDiskServices(services);
  // The result can be dropped because a failure has been reported already, and record_ then keeps
  // its earlier contents.
  FindDisk(disk_number_);
}

}  // namespace zhk::netdisk_ext
