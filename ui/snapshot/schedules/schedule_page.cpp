// The Snapshot Schedules page and its add and modify dialog.
#include "snapshot/schedules/schedule_page.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "datetime/ids.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "ui/activex/container.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/sheets/prsht.h"
#include "win32/sysinfo.h"

namespace zhk::snapshot {
namespace {

// Posted by an Apply that left work undone: the page is marked modified again once the sheet has
// finished applying (it clears every page's mark at the end).
constexpr UINT kStillModified = WM_APP + 0x54;
// Posted by the Maximum field's check as it loses the focus: the field gets it back.
constexpr UINT kBackToMaximum = WM_APP + 0x55;

// Both the Maximum field and its spin answer with topic 1070, since they act as one control for
// the user. The constructor hands this table to SetTopics.
constexpr HelpTopic kPageTopics[] = {{IDC_MAXIMUM, 1070},      {IDC_MAXIMUM_SPIN, 1070},    {IDC_SCHEDULE_LIST, 1066},
                                     {IDC_SCHEDULE_ADD, 1067}, {IDC_SCHEDULE_MODIFY, 1068}, {IDC_SCHEDULE_REMOVE, 1069}};
// The literals 399 to 405 are the seven day boxes, IDC_SUNDAY to IDC_SATURDAY, which share one
// topic. A change to those identifiers has to be repeated here.
constexpr HelpTopic kEntryTopics[] = {{IDC_EVERY_DAY, 1071}, {IDC_EVERY_WEEK, 1072}, {399, 1073},
                                      {400, 1073},           {401, 1073},            {402, 1073},
                                      {403, 1073},           {404, 1073},            {405, 1073},
                                      {IDC_DAYS_GROUP, 1075}, {IDC_TIME_GROUP, 1076}, {IDC_TIME, 1074}};

// The day boxes from Sunday to Saturday and their bits in the mask.
constexpr ULONG kDayBits[7] = {1u << 6, 1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5};

// ScheduleDaysText reaches the day names as IDS_MONDAY plus a bit number, so 251 to 257 must stay
// consecutive from Monday to Sunday. It joins them without a separator, which is why each name
// ends in spaces. Texts with inserts must take them in the order Printf passes them: two integers,
// then a string.
const std::vector<std::pair<UINT, std::u16string>> kStrings = {
    {IDS_SCHEDULES_TITLE, u"Snapshot Schedules"},
    {IDS_SCHEDULES_READ_FAILED,
     u"An error occurred while retrieving information on Snapshot schedules.\nEnsure that you are a member of the "
     u"Administrator local group and\nthat the Windows Schedule service is running.\n\nThe Snapshot schedules "
     u"property page will be disabled."},
    {IDS_MAXIMUM_RANGE, u"The maximum number of snapshots to save must be an integer value  from %d to %d."},
    {IDS_COLUMN_DAYS, u"Day(s)"},
    {IDS_COLUMN_TIME, u"Time"},
    {IDS_EVERY_DAY, u"Everyday"},
    {251, u"Mon  "},
    {252, u"Tue  "},
    {253, u" Wed  "},
    {254, u"Thu  "},
    {255, u"Fri  "},
    {256, u"Sat  "},
    {257, u"Sun  "},
    {IDS_NO_MEMORY,
     u"Memory allocation error!  This will cause incorrect behavior in this application.\nFree more memory and rerun "
     u"application. "},
    {IDS_TIME_LONG, u"%d:%02d  %s"},
    {IDS_AM, u"AM"},
    {IDS_PM, u"PM"},
    {IDS_TIME_SHORT, u"  %d:%02d  %s"},
    {IDS_SCHEDULES_NOT_DELETED, u"An error occurred while attempting delete one or more scheduled snapshot."},
    {IDS_SCHEDULES_NOT_UPDATED,
     u"An error occurred while attempting to update snapshot schedules.\nOne or more Snapshot might not have been "
     u"correctly scheduled."},
    {IDS_SCHEDULE_DUPLICATE,
     u"A snapshot has already been scheduled for that date and time.\nPlease reschedule the snapshot to a different "
     u"date and/or time."},
    {IDS_SCHEDULE_NOT_ADDED, u"An error occurred while attempting to add the scheduled Snapshot."},
    {IDS_SCHEDULE_NO_DAY, u"To schedule a weekly snapshot, at least one week day must be selected."},
    {IDS_DAYS_SAMPLE, u"Sun  Mon  Tue  Wed  Thu  Sat"},
    {IDS_ADD_SCHEDULE, u"Add Snapshot Schedule"},
    {IDS_MODIFY_SCHEDULE, u"Modify Snapshot Schedule"},
};

}  // namespace

// Text calls this before each lookup, so the strings are there even when no page or dialog has
// been made yet. The once flag makes the repeated calls cheap and keeps the table from being
// registered twice.
void RegisterScheduleStrings() {
  static std::once_flag once;
  std::call_once(once, [] { zhk::ui::RegisterStrings(AfxGetResourceHandle(), kStrings); });
}

namespace {

// A text of this page's part of the string table.
std::u16string Text(UINT id) {
  RegisterScheduleStrings();
  return LoadConsoleString(id);
}

// A text of the string table with printf-style inserts (%d, %02d, %s).
std::u16string Printf(UINT id, int a, int b, const std::u16string& s = u"") {
  // The formatting is done in UTF-8 because snprintf works on char, so %s has to receive the UTF-8
  // copy and not the UTF-16 text. A format may use fewer inserts than are passed, as
  // IDS_MAXIMUM_RANGE does with its two numbers. The result is cut at 511 bytes.
  const std::string format = ToUtf8(Text(id)), text = ToUtf8(s);
  char out[512];
  std::snprintf(out, sizeof out, format.c_str(), a, b, text.c_str());
  return FromUtf8(out);
}

// Only the bits in `mask` change. A row of -1 applies the state to all items, which OnAdd uses to
// clear the whole selection.
void SetItemState(HWND list, int row, UINT state, UINT mask) {
  LVITEMW item{};
  item.stateMask = mask;
  item.state = state;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&item));
}

// The value is the ScheduleEntry pointer that Fill or OnAdd stored with the row. The item starts
// zeroed, so a failed read gives 0 and the callers' null checks catch it.
LPARAM ItemData(HWND list, int row) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}

int ItemCount(HWND list) { return int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// The search starts below `after`, so -1 begins at the top and passing the last result continues
// the walk. The result is -1 when no further row is selected.
int NextSelected(HWND list, int after) {
  return int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(after), MAKELPARAM(LVNI_SELECTED, 0)));
}

}  // namespace

// ---- texts ----

std::u16string ScheduleDaysText(ULONG days) {
  // The test is for exactly 127. Other masks are spelled out day by day, and an empty mask gives
  // an empty text.
  if (days == kEveryDayMask) return Text(IDS_EVERY_DAY);
  std::u16string text;
  // Sunday has the highest bit but is shown first, so it is handled ahead of the loop over Monday
  // to Saturday. Mask 65 (bits 6 and 0) gives Sun, then Mon.
  if (days & (1u << 6)) text += Text(IDS_SUNDAY);
  for (UINT bit = 0; bit < 6; ++bit) {
    if (days & (1u << bit)) text += Text(IDS_MONDAY + bit);
  }
  return text;
}

std::u16string ScheduleTimeText(USHORT hour, USHORT minute) {
  // Midnight and noon both show as 12: hour 0 is 12 AM, 12 is 12 PM and 13 is 1 PM.
  const int shown = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
  const std::u16string half = Text(hour < 12 ? IDS_AM : IDS_PM);
  // One-digit hours use the format with two leading spaces, to bring them roughly into line with
  // two-digit ones.
  return Printf(shown <= 9 ? IDS_TIME_SHORT : IDS_TIME_LONG, shown, minute, half);
}

// A DATE counts days, so a time of day is a fraction of 1440 minutes: 7:05 is 425 / 1440, about
// 0.295. The 60.0 keeps the arithmetic in floating point.
DATE ScheduleTimeValue(USHORT hour, USHORT minute) { return (hour * 60.0 + minute) / 1440.0; }

void ScheduleTimeFields(DATE value, USHORT* hour, USHORT* minute) {
  // The time of day only, rounded to the minute: a value a hair below 7:05 is still 7:05.
  const double day = value - std::floor(value);
  // Rounding can reach a full day: 23:59:45 is 1439.75 minutes, which rounds to 1440. The
  // remainder turns that into 0:00 instead of an hour of 24.
  const long minutes = std::lround(day * 1440.0) % 1440;
  *hour = USHORT(minutes / 60);
  *minute = USHORT(minutes % 60);
}

// ---- resources ----

void RegisterScheduleResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSnapinResources();
    RegisterScheduleStrings();
    HINSTANCE module = AfxGetResourceHandle();
    // The entry dialog's template names the time control by its class identifier as text, so that
    // class is registered before a dialog can be made from the template.
    zhk::ui::ole::RegisterControlClass(zhk::datetime::CLSID_ZHKTimeEdit);
    // Static, because the dialog item for IDC_TIME is given a pointer into this string, which
    // therefore stays valid for the life of the process.
    static const std::u16string time_class = zhk::GuidToString(zhk::datetime::CLSID_ZHKTimeEdit);
    const DWORD label = WS_VISIBLE;
    const DWORD button = WS_VISIBLE | WS_TABSTOP;
    // The spin must directly follow the Maximum edit field: UDS_AUTOBUDDY takes the preceding
    // control as its buddy. With UDS_SETBUDDYINT the arrows write into that field, so they reach
    // the page as ordinary edit changes.
    zhk::ui::RegisterDialogTemplate(
        module,
        DialogTemplate{
            int(IDD_DISK_SCHEDULES), u"Snapshot Schedules", u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL,
            0, 0, 252, 218,
            {{IDC_SCHEDULE_TEXT, u"Static",
              u"Each virtual disk can have a snapshot taken at specific times during a day or week automatically.  "
              u"The maximum number of these snapshots to keep can also be set.",
              label, 7, 7, 238, 26},
             {-1, u"Static", u"Snapshot schedule:", label, 7, 38, 120, 10},
             {IDC_SCHEDULE_LIST, WC_LISTVIEW, nullptr,
              WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER, 7, 50, 182, 86},
             {IDC_SCHEDULE_ADD, u"Button", u"&Add", button, 195, 50, 50, 14},
             {IDC_SCHEDULE_MODIFY, u"Button", u"&Modify", button, 195, 68, 50, 14},
             {IDC_SCHEDULE_REMOVE, u"Button", u"&Remove", button, 195, 86, 50, 14},
             {IDC_MAXIMUM_GROUP, u"Button", u"Snapshot Maximum", WS_VISIBLE | BS_GROUPBOX, 7, 144, 238, 66},
             {IDC_MAXIMUM_TEXT, u"Static", u"Enter the maximum number of snapshots to keep.", label, 14, 158, 224, 10},
             {IDC_MAXIMUM_LABEL, u"Static", u"Maximum:", label, 14, 180, 40, 10},
             {IDC_MAXIMUM, u"Edit", nullptr, WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 58, 178, 30, 13},
             {IDC_MAXIMUM_SPIN, UPDOWN_CLASS, nullptr,
              WS_VISIBLE | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 88, 178,
              10, 13}}});
    // WS_GROUP on the first radio button and its absence on the second put both into one group, so
    // that choosing one clears the other.
    std::vector<DialogItem> entry = {
        {IDC_ENTRY_TEXT, u"Static", u"Select frequency and time.", label, 7, 7, 198, 10},
        {IDC_DAYS_GROUP, u"Button", u"Select days(s)", WS_VISIBLE | BS_GROUPBOX, 7, 20, 198, 98},
        {IDC_EVERY_DAY, u"Button", u"Every day, take a snaphot.", button | WS_GROUP | BS_AUTORADIOBUTTON, 14, 32, 184,
         10},
        {IDC_EVERY_WEEK, u"Button", u"Every week, take a snapshot on the following days:", WS_VISIBLE | BS_AUTORADIOBUTTON,
         14, 47, 190, 10}};
    static const char16_t* const kDays[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                             u"Thursday", u"Friday", u"Saturday"};
    // The boxes fill two columns, four on the left and three on the right. Friday (d = 5) lands at
    // x 112, y 64 + 1 * 12 = 76. WS_GROUP on Sunday ends the radio buttons' group.
    for (int d = 0; d < 7; ++d) {
      entry.push_back({IDC_SUNDAY + d, u"Button", kDays[d], button | (d == 0 ? WS_GROUP : 0) | BS_AUTOCHECKBOX,
                       short(d < 4 ? 24 : 112), short(64 + (d % 4) * 12), 70, 10});
    }
    entry.push_back({IDC_TIME_GROUP, u"Button", u"Select time", WS_VISIBLE | BS_GROUPBOX | WS_GROUP, 7, 122, 198, 34});
    entry.push_back({IDC_TIME, time_class.c_str(), nullptr, button, 14, 135, 90, 14});
    entry.push_back({IDOK, u"Button", u"OK", button | BS_DEFPUSHBUTTON, 99, 164, 50, 14});
    entry.push_back({IDCANCEL, u"Button", u"Cancel", button, 155, 164, 50, 14});
    // The title is empty here because one template serves both adding and modifying; OnInitDialog
    // sets the text for the mode.
    zhk::ui::RegisterDialogTemplate(
        module, DialogTemplate{int(IDD_SCHEDULE_ENTRY), u"", u"MS Sans Serif", 8,
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 212, 185, entry});
  });
}

// ---- the page ----

HRESULT AddDiskSchedulesPage(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback,
                             LONG_PTR handle) {
  // The cookie is resolved again here, since the disk may be gone by the time its properties are
  // asked for. No page is created in that case.
  const CQlNode* node = data->FindNodeByCookie(cookie);
  if (node == nullptr) {
    data->ReportObjectGone();
    return E_UNEXPECTED;
  }
  auto* page = new CDiskScheduleInfo(data);
  // The names must be set before the window is made, because OnInitDialog loads by them. The
  // result is not needed here: a page without names is still added and disables itself.
  page->SetDisk(node);
  return AddConsolePage(page, cookie, handle, callback);
}

BEGIN_MESSAGE_MAP(CDiskScheduleInfo, CConsolePage)
ON_BN_CLICKED(IDC_SCHEDULE_ADD, OnAdd)
ON_BN_CLICKED(IDC_SCHEDULE_MODIFY, OnModify)
ON_BN_CLICKED(IDC_SCHEDULE_REMOVE, OnRemove)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_SCHEDULE_LIST, OnItemChanged)
ON_EN_CHANGE(IDC_MAXIMUM, OnMaximumChange)
ON_EN_SETFOCUS(IDC_MAXIMUM, OnMaximumFocus)
ON_EN_KILLFOCUS(IDC_MAXIMUM, OnMaximumLeave)
ON_MESSAGE(kStillModified, OnStillModified)
ON_MESSAGE(kBackToMaximum, OnBackToMaximum)
END_MESSAGE_MAP()

CDiskScheduleInfo::CDiskScheduleInfo(CComponentData* data) : CConsolePage(IDD_DISK_SCHEDULES, data) {
  // The dialog template has to be registered before the page's window is created from it.
  RegisterScheduleResources();
  SetTopics(kPageTopics);
}

bool CDiskScheduleInfo::SetDisk(const CQlNode* node) {
  // The outcome is kept in m_bNamed, and OnInitDialog then skips the load for a page without a
  // disk.
  m_bNamed = node != nullptr && m_list.SetNames(node->OwnerNodeName().c_str(), node->Name().c_str());
  if (!m_bNamed) {
    const std::u16string text = Text(IDS_NO_MEMORY), caption = Text(IDS_SCHEDULES_TITLE);
    ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  }
  return m_bNamed;
}

int CDiskScheduleInfo::Message(UINT text, UINT type) {
  const std::u16string body = Text(text), caption = Text(IDS_SCHEDULES_TITLE);
  return MessageBox(body.c_str(), caption.c_str(), type);
}

BOOL CDiskScheduleInfo::OnInitDialog() {
  // The schedules are read as the page's window is made.
  if (!m_bNamed) {
    m_bUsable = FALSE;
  } else if (!m_list.Load()) {
    Message(IDS_SCHEDULES_READ_FAILED, MB_OK | MB_ICONEXCLAMATION);
    m_bUsable = FALSE;
  } else {
    // A schedule written without a keep count, or with one above the upper limit, keeps what keenshot
    // keeps then, the upper limit: the field shows that and takes it as applied, so that confirming the
    // page rewrites no job.
    const ULONG keep = m_list.Keep();
    // With an upper limit of 12, a keep count of 5 stays 5, while 0 or 20 becomes 12. The
    // comparison is made unsigned, before the cast, so a huge count cannot turn into a negative
    // int and slip through.
    m_nApplied = keep != 0 && keep <= ULONG(m_nUpper) ? int(keep) : m_nUpper;
    m_nMaximum = m_nApplied;
  }
  // DoDataExchange uses m_bUsable and m_nMaximum, so both are settled before the base class starts
  // the dialog.
  CConsolePage::OnInitDialog();
  if (!m_bUsable) {
    // A page that could not load returns before m_bInitialised is set and before the control
    // handles are stored. The field's change and leave handlers, and the list's notification
    // handler, therefore do nothing on it.
    for (int id : {IDC_SCHEDULE_TEXT, IDC_SCHEDULE_LIST, IDC_SCHEDULE_ADD, IDC_SCHEDULE_MODIFY, IDC_SCHEDULE_REMOVE,
                   IDC_MAXIMUM_GROUP, IDC_MAXIMUM_TEXT, IDC_MAXIMUM_LABEL, IDC_MAXIMUM, IDC_MAXIMUM_SPIN}) {
      ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
    }
    return TRUE;
  }
  m_hList = ::GetDlgItem(m_hWnd, IDC_SCHEDULE_LIST);
  m_hMaximum = ::GetDlgItem(m_hWnd, IDC_MAXIMUM);
  m_hSpin = ::GetDlgItem(m_hWnd, IDC_MAXIMUM_SPIN);
  m_hModify = ::GetDlgItem(m_hWnd, IDC_SCHEDULE_MODIFY);
  m_hRemove = ::GetDlgItem(m_hWnd, IDC_SCHEDULE_REMOVE);
  ::SendMessageW(m_hSpin, UDM_SETRANGE, 0, MAKELPARAM(m_nUpper, m_nLower));
  ::SendMessageW(m_hSpin, UDM_SETPOS, 0, MAKELPARAM(m_nMaximum, 0));
  ::SendMessageW(m_hList, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // Column 0 holds the longest days text with a margin; column 1 the rest of the list's width.
  RECT window{};
  ::GetWindowRect(m_hList, &window);
  const int width = window.right - window.left;
  const std::u16string sample = Text(IDS_DAYS_SAMPLE);
  SIZE extent{};
  HDC dc = ::GetDC(m_hList);
  // The text must be measured in the list's own font; a fresh device context holds the system
  // font, whose widths differ. The former font is selected again before the context is released.
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(m_hList, WM_GETFONT, 0, 0)));
  ::GetTextExtentPoint32W(dc, sample.c_str(), int(sample.size()), &extent);
  if (old != nullptr) ::SelectObject(dc, old);
  ::ReleaseDC(m_hList, dc);
  const int days_width = int(extent.cx) + 7;
  const UINT titles[2] = {IDS_COLUMN_DAYS, IDS_COLUMN_TIME};
  // The two columns together stay 7 pixels short of the list's width. For a list 300 wide and a
  // sample of 180 they are 187 and 106.
  const int widths[2] = {days_width, width - days_width - 7};
  for (int i = 0; i < 2; ++i) {
    const std::u16string title = Text(titles[i]);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    column.fmt = LVCFMT_LEFT;
    column.cx = widths[i];
    column.pszText = const_cast<WCHAR*>(title.c_str());
    column.iSubItem = i;
    ::SendMessageW(m_hList, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&column));
  }
  if (m_list.Count() > 0) {
    Fill();
  } else {
    // Without schedules only Add is of use, so it gets the focus. OnAdd enables the list and the
    // Maximum field again with the first entry.
    EnableMaximum(FALSE);
    ::EnableWindow(m_hList, FALSE);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_SCHEDULE_ADD));
  }
  EnableButtons();
  // Set last, so that edit notifications caused by filling the controls do not mark the page as
  // modified.
  m_bInitialised = TRUE;
  // FALSE tells the dialog manager that the focus was already placed, here on Add; TRUE lets it
  // choose the first control.
  return m_list.Count() > 0 ? TRUE : FALSE;
}

// Each row carries a pointer to its entry, not a copy. The list holds its entries through
// unique_ptr, so these addresses stay good while its vector grows. A row must go when its entry is
// removed.
void CDiskScheduleInfo::Fill() {
  JOBINFO job{};
  for (ScheduleEntry* entry = m_list.GetFirst(&job); entry != nullptr; entry = m_list.GetNext(&job)) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = ItemCount(m_hList);
    const std::u16string days = ScheduleDaysText(job.daysOfWeek);
    item.pszText = const_cast<WCHAR*>(days.c_str());
    item.lParam = reinterpret_cast<LPARAM>(entry);
    const int row = int(::SendMessageW(m_hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    SetRow(row, job);
  }
}

void CDiskScheduleInfo::SetRow(int row, const JOBINFO& job) {
  const std::u16string texts[2] = {ScheduleDaysText(job.daysOfWeek), ScheduleTimeText(job.hour, job.minute)};
  for (int column = 0; column < 2; ++column) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = const_cast<WCHAR*>(texts[column].c_str());
    ::SendMessageW(m_hList, LVM_SETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
  }
}

void CDiskScheduleInfo::EnableButtons() {
  // The buttons depend on whether there are rows, not on a selection, so OnModify and OnRemove
  // must cope with nothing being selected.
  const BOOL any = ItemCount(m_hList) > 0 ? TRUE : FALSE;
  ::EnableWindow(m_hModify, any);
  ::EnableWindow(m_hRemove, any);
}

void CDiskScheduleInfo::EnableMaximum(BOOL enable) {
  ::EnableWindow(m_hMaximum, enable);
  ::EnableWindow(m_hSpin, enable);
}

// Something changed that Apply will write.
void CDiskScheduleInfo::Changed() {
  // OnApply disables the sheet's Cancel button, so a later change has to enable it again along
  // with the modified mark.
  SetModified(TRUE);
  ::EnableWindow(::GetDlgItem(::GetParent(m_hWnd), IDCANCEL), TRUE);
}

void CDiskScheduleInfo::OnAdd() {
  if (!m_bUsable) return;
  // The zeroed GUID matches no listed schedule, so the dialog's duplicate check compares the new
  // time with every entry. The dialog fills this job only on OK.
  JOBINFO job{};
  CDiskScheduleEntry dialog(CDiskScheduleEntry::kAdd, &job, &m_list, this);
  if (dialog.DoModal() != IDOK) return;
  ScheduleEntry* entry = m_list.Add(job.hour, job.minute, job.daysOfWeek);
  if (entry == nullptr) {
    Message(IDS_SCHEDULE_NOT_ADDED, MB_OK | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
    return;
  }
  // Read before the insert, because afterwards the count can no longer tell whether the list was
  // empty.
  const bool first = ItemCount(m_hList) == 0;
  // Clears the selection on all rows, leaving the new row as the only one selected.
  SetItemState(m_hList, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_STATE;
  item.iItem = ItemCount(m_hList);
  const std::u16string days = ScheduleDaysText(entry->job.daysOfWeek);
  item.pszText = const_cast<WCHAR*>(days.c_str());
  item.lParam = reinterpret_cast<LPARAM>(entry);
  item.state = item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  const int row = int(::SendMessageW(m_hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  SetRow(row, entry->job);
  // The list and the Maximum field were disabled while there were no entries. The list must be
  // enabled before it is given the focus, which a disabled window cannot take.
  if (first) {
    EnableMaximum(TRUE);
    ::EnableWindow(m_hList, TRUE);
  }
  ::SetFocus(m_hList);
  EnableButtons();
  Changed();
}

void CDiskScheduleInfo::OnModify() {
  if (!m_bUsable) return;
  // With several rows selected, only the topmost one is modified.
  const int row = NextSelected(m_hList, -1);
  if (row < 0) return;
  const auto* entry = reinterpret_cast<const ScheduleEntry*>(ItemData(m_hList, row));
  JOBINFO job{};
  // The dialog works on a copy, so Cancel leaves the entry as it was.
  if (entry == nullptr || m_list.GetByGuid(entry->job.guid, &job) == nullptr) return;
  const GUID guid = job.guid;
  CDiskScheduleEntry dialog(CDiskScheduleEntry::kModify, &job, &m_list, this);
  // Changed compares with the stored entry and so must be asked before UpdateByGuid overwrites it.
  // OK without a real change leaves the page unmodified and rewrites no job.
  if (dialog.DoModal() == IDOK && m_list.Changed(guid, job)) {
    m_list.UpdateByGuid(guid, job);
    if (ItemCount(m_hList) > 1) {
      // The other rows are deselected so that the selection shows which one was changed. Clearing
      // a row does not disturb the walk, since the search goes on below it.
      for (int other = NextSelected(m_hList, -1); other >= 0; other = NextSelected(m_hList, other)) {
        if (other != row) SetItemState(m_hList, other, 0, LVIS_SELECTED);
      }
    }
    SetRow(row, job);
    Changed();
  }
  ::SetFocus(m_hList);
}

void CDiskScheduleInfo::OnRemove() {
  if (!m_bUsable) return;
  std::vector<int> rows;
  for (int row = NextSelected(m_hList, -1); row >= 0; row = NextSelected(m_hList, row)) rows.push_back(row);
  if (rows.empty()) return;
  bool failed = false;
  // The row is deleted only once the list has given up the entry. Both must happen together: a row
  // left behind would still point at an entry that is no longer in the list.
  auto remove = [&](int row) {
    const auto* entry = reinterpret_cast<const ScheduleEntry*>(ItemData(m_hList, row));
    if (entry == nullptr || !m_list.Remove(entry->job.guid)) return false;
    ::SendMessageW(m_hList, LVM_DELETEITEM, WPARAM(row), 0);
    return true;
  };
  if (int(rows.size()) == ItemCount(m_hList)) {
    // Every item: from the top.
    for (int row = 0; row < ItemCount(m_hList);) {
      // A deleted row lets the next one move up into its number, so the index advances only past a
      // row that could not be removed.
      if (!remove(row)) {
        failed = true;
        ++row;
      }
    }
  } else {
    // From the bottom, so that the rows still to look at keep their numbers.
    for (auto at = rows.rbegin(); at != rows.rend(); ++at) {
      if (!remove(*at)) failed = true;
    }
  }
  if (failed) Message(IDS_SCHEDULES_NOT_DELETED, MB_OK | MB_ICONEXCLAMATION);
  if (ItemCount(m_hList) == 0) {
    // The count falls back to 1 with the last schedule. The guard keeps OnMaximumChange from
    // reacting to the new text. m_nApplied is left alone, so the next Apply sees a difference if
    // another count was in force.
    m_nMaximum = 1;
    m_bInMaximum = true;
    SetDlgItemInt(IDC_MAXIMUM, 1, FALSE);
    m_bInMaximum = false;
    EnableMaximum(FALSE);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_SCHEDULE_ADD));
  }
  EnableButtons();
  Changed();
}

void CDiskScheduleInfo::OnItemChanged(NMHDR*, LRESULT* result) {
  // Notifications can arrive before OnInitDialog has stored the list's handle.
  if (m_hList != nullptr) EnableButtons();
  *result = 0;
}

bool CDiskScheduleInfo::ReadMaximum(const CStringW& text, int* value) {
  const std::u16string digits(text.GetString());
  // Four digits at most keep the value to 9999, so the sum below cannot overflow. Leading zeros
  // pass (0012 is 12); signs, spaces and an empty text fail, and then *value is not touched. The
  // range is the caller's to check.
  if (digits.empty() || digits.size() > 4) return false;
  int n = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + (c - u'0');
  }
  *value = n;
  return true;
}

// Remembered so that OnMaximumLeave can put this text back if the user leaves an unusable one.
void CDiskScheduleInfo::OnMaximumFocus() { GetDlgItemText(IDC_MAXIMUM, m_focusText); }

void CDiskScheduleInfo::OnMaximumChange() {
  if (!m_bInitialised || m_bInMaximum) return;
  m_bInMaximum = true;
  CStringW text;
  GetDlgItemText(IDC_MAXIMUM, text);
  int value = 0;
  // Half-typed or out-of-range text, such as an empty field or 13, is passed over without a
  // message, and m_nMaximum keeps the last good value. The complaint waits until the field loses
  // the focus.
  if (ReadMaximum(text, &value) && value >= m_nLower && value <= m_nUpper) {
    m_nMaximum = value;
    // Typing the applied value again clears the modified mark, but only when no schedule change is
    // waiting as well.
    const BOOL changed = value != m_nApplied || m_list.Modified() ? TRUE : FALSE;
    SetModified(changed);
    ::EnableWindow(::GetDlgItem(::GetParent(m_hWnd), IDCANCEL), changed);
  }
  m_bInMaximum = false;
}

void CDiskScheduleInfo::OnMaximumLeave() {
  if (!m_bInitialised || m_bInMaximum || m_list.Count() == 0) return;
  CStringW text;
  GetDlgItemText(IDC_MAXIMUM, text);
  int value = 0;
  if (ReadMaximum(text, &value) && value >= m_nLower && value <= m_nUpper) return;
  m_bInMaximum = true;
  const std::u16string body = Printf(IDS_MAXIMUM_RANGE, m_nLower, m_nUpper);
  const std::u16string caption = Text(IDS_SCHEDULES_TITLE);
  MessageBox(body.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  // Released before the old text is put back, so that OnMaximumChange runs for it and brings
  // m_nMaximum and the modified mark into line.
  m_bInMaximum = false;
  // The text it had when it got the focus, taken again, selected in the field once the focus is back.
  SetDlgItemText(IDC_MAXIMUM, m_focusText.GetString());
  // Posted rather than done here, because the focus is still on its way to another window while
  // this notification is handled.
  PostMessage(kBackToMaximum);
}

LRESULT CDiskScheduleInfo::OnBackToMaximum(WPARAM, LPARAM) {
  ::SetFocus(m_hMaximum);
  ::SendMessageW(m_hMaximum, EM_SETSEL, 0, -1);
  return 0;
}

void CDiskScheduleInfo::DoDataExchange(CDataExchange* dx) {
  CConsolePage::DoDataExchange(dx);
  if (!m_bUsable) return;
  if (!dx->m_bSaveAndValidate) {
    // Setting the text raises a change notification, which must not be taken for the user's
    // typing.
    m_bInMaximum = true;
    SetDlgItemInt(IDC_MAXIMUM, UINT(m_nMaximum), FALSE);
    m_bInMaximum = false;
    return;
  }
  // Names the field that gets the focus back when the exchange fails.
  dx->PrepareEditCtrl(IDC_MAXIMUM);
  CStringW text;
  GetDlgItemText(IDC_MAXIMUM, text);
  int value = 0;
  const bool digits = ReadMaximum(text, &value);
  if (!digits || value < m_nLower || value > m_nUpper) {
    m_bInMaximum = true;
    const std::u16string body = Printf(IDS_MAXIMUM_RANGE, m_nLower, m_nUpper);
    const std::u16string caption = Text(IDS_SCHEDULES_TITLE);
    MessageBox(body.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
    // A number above the range becomes the upper limit; a number below it, or text that is no
    // number, becomes the lower one. So 20 gives 12, while 0 or an empty field gives 1.
    const int nearest = digits && value > m_nUpper ? m_nUpper : m_nLower;
    SetDlgItemInt(IDC_MAXIMUM, UINT(nearest), FALSE);
    m_nMaximum = nearest;
    m_bInMaximum = false;
    // Fail leaves by an exception in MFC, so the assignment below is not reached and m_nMaximum
    // keeps the corrected value.
    dx->Fail();
  }
  m_nMaximum = value;
  if (value != m_nApplied) SetModified(TRUE);
}

BOOL CDiskScheduleInfo::OnApply() {
  if (!m_bUsable) return CConsolePage::OnApply();
  // Schedules are written only for the disk the page was opened on: one deleted meanwhile (its name
  // perhaps given to another disk) gets none, and the page keeps its changes (Cancel drops them).
  if ((m_nMaximum != m_nApplied || m_list.Modified()) && CurrentNode() == nullptr) return FALSE;
  if (m_nMaximum != m_nApplied) {
    // This must come before the list is written, because it marks the entries already written for
    // being added again with the new count. From here on the list tracks that work, so m_nApplied
    // can move on even if a write fails.
    m_list.SetKeep(ULONG(m_nMaximum));
    m_nApplied = m_nMaximum;
  }
  if (m_list.Modified()) {
    // The two steps report separately, and a failed deletion does not keep the new and changed
    // entries from being written.
    if (!m_list.DeleteRemoved()) Message(IDS_SCHEDULES_NOT_DELETED, MB_OK | MB_ICONEXCLAMATION);
    if (!m_list.Apply()) Message(IDS_SCHEDULES_NOT_UPDATED, MB_OK | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
  }
  SetModified(FALSE);
  // Jobs already written cannot be taken back by Cancel.
  DisableSheetCancel();
  if (m_list.Modified()) PostMessage(kStillModified);
  return CConsolePage::OnApply();
}

LRESULT CDiskScheduleInfo::OnStillModified(WPARAM, LPARAM) {
  // Asked again because the message arrives later, when the list may have nothing pending any
  // more.
  if (m_list.Modified()) SetModified(TRUE);
  return 0;
}

// ---- the dialog ----

BEGIN_MESSAGE_MAP(CDiskScheduleEntry, CDialog)
ON_BN_CLICKED(IDC_EVERY_DAY, OnEveryDay)
ON_BN_CLICKED(IDC_EVERY_WEEK, OnEveryWeek)
ON_WM_HELPINFO()
END_MESSAGE_MAP()

CDiskScheduleEntry::CDiskScheduleEntry(Mode mode, JOBINFO* job, const CSnapshotScheduleList* list, CWnd* parent)
    : CDialog(IDD_SCHEDULE_ENTRY, parent), m_mode(mode), m_pJob(job), m_pList(list) {
  // Registered here too, so the dialog does not depend on a page having been made first.
  RegisterScheduleResources();
  m_title = Text(mode == kAdd ? IDS_ADD_SCHEDULE : IDS_MODIFY_SCHEDULE);
}

BOOL CDiskScheduleEntry::OnHelpInfo(HELPINFO* info) { return AnswerHelp(kEntryTopics, info); }

void CDiskScheduleEntry::EnableDays(BOOL enable) {
  // Relies on the day identifiers being consecutive. Disabled boxes keep their check marks, so
  // switching to every day and back restores the chosen days.
  for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) ::EnableWindow(::GetDlgItem(m_hWnd, id), enable);
}

int CDiskScheduleEntry::Message(UINT text) {
  const std::u16string body = Text(text), caption = Text(IDS_SCHEDULES_TITLE);
  return MessageBox(body.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
}

BOOL CDiskScheduleEntry::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(m_title.c_str());
  // The time control must be attached before SetTime below can reach it.
  m_time.Attach(this, IDC_TIME);
  USHORT hour = m_pJob->hour, minute = m_pJob->minute;
  int focus = IDC_EVERY_DAY;
  if (m_mode == kAdd) {
    // A new schedule starts from the current local time and every day; the caller's job is not
    // read for its time or days.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    hour = now.wHour;
    minute = now.wMinute;
    m_bEveryDay = TRUE;
  } else {
    // A mask of 127 opens as every day, even if it was entered by ticking all seven boxes. The
    // boxes are ticked in that case too, ready for a switch to weekly.
    m_bEveryDay = m_pJob->daysOfWeek == kEveryDayMask ? TRUE : FALSE;
    for (int d = 0; d < 7; ++d) {
      m_days[d] = (m_pJob->daysOfWeek & kDayBits[d]) != 0 ? TRUE : FALSE;
      CheckDlgButton(IDC_SUNDAY + d, m_days[d] ? BST_CHECKED : BST_UNCHECKED);
    }
    if (!m_bEveryDay) focus = IDC_EVERY_WEEK;
  }
  CheckRadioButton(IDC_EVERY_DAY, IDC_EVERY_WEEK, m_bEveryDay ? IDC_EVERY_DAY : IDC_EVERY_WEEK);
  EnableDays(m_bEveryDay ? FALSE : TRUE);
  m_dateTime = ScheduleTimeValue(hour, minute);
  m_time.SetTime(m_dateTime);
  ::SetFocus(::GetDlgItem(m_hWnd, focus));
  // The focus was set above, so the dialog manager must not move it.
  return FALSE;
}

void CDiskScheduleEntry::OnEveryDay() { EnableDays(FALSE); }
void CDiskScheduleEntry::OnEveryWeek() { EnableDays(TRUE); }

void CDiskScheduleEntry::OnOK() {
  m_bEveryDay = IsDlgButtonChecked(IDC_EVERY_DAY) == BST_CHECKED ? TRUE : FALSE;
  ULONG mask = 0;
  for (int d = 0; d < 7; ++d) {
    m_days[d] = IsDlgButtonChecked(IDC_SUNDAY + d) == BST_CHECKED ? TRUE : FALSE;
    // Monday and Sunday together give 1 | 64 = 65.
    if (m_days[d]) mask |= kDayBits[d];
  }
  // The every-day choice overrides whatever the disabled boxes still show.
  if (m_bEveryDay) mask = kEveryDayMask;
  const DATE time = m_time.GetTime();
  // A negative result is not taken over, and the time set when the dialog opened stays in force.
  if (time >= 0) m_dateTime = time;
  // Working on a copy leaves the caller's job untouched until all checks pass. It also carries the
  // GUID along, so that a modified schedule is not reported as a duplicate of itself.
  JOBINFO values = *m_pJob;
  ScheduleTimeFields(m_dateTime, &values.hour, &values.minute);
  values.daysOfWeek = mask;
  // Both checks return without EndDialog, so the dialog stays open with its input for the user to
  // correct.
  if (mask == 0) {
    Message(IDS_SCHEDULE_NO_DAY);
    return;
  }
  if (m_pList != nullptr && m_pList->SameTimeExists(values)) {
    Message(IDS_SCHEDULE_DUPLICATE);
    return;
  }
  *m_pJob = values;
  EndDialog(IDOK);
}

}  // namespace zhk::snapshot
