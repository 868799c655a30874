// The Snapshot Schedules page of a virtual disk (CDiskScheduleInfo, dialog 288) and its add and
// modify dialog (CDiskScheduleEntry, dialog 289, with the time edit control at 408).
//
// The page reads the disk's schedules from its owner node when its window is made and edits them in
// memory: Add, Modify, Remove and the Maximum field make no call; the sheet's Apply (or OK) writes the
// changes through ShotSched. What Apply could not write stays pending and the page stays modified, so
// a later Apply tries it again.
#pragma once

#include <string>

#include "snapshot/pages/pages.h"
#include "snapshot/schedules/schedule_list.h"
#include "snapshot/time_edit.h"

namespace zhk::snapshot {

constexpr UINT IDD_DISK_SCHEDULES = 288;
constexpr UINT IDD_SCHEDULE_ENTRY = 289;

enum : int {
  // The page.
  IDC_SCHEDULE_TEXT = 371,
  IDC_SCHEDULE_LIST = 391,
  IDC_SCHEDULE_ADD = 392,
  IDC_SCHEDULE_MODIFY = 393,
  IDC_SCHEDULE_REMOVE = 394,
  IDC_MAXIMUM_GROUP = 395,
  IDC_MAXIMUM_LABEL = 396,
  IDC_MAXIMUM_TEXT = 397,
  IDC_MAXIMUM = 243,
  IDC_MAXIMUM_SPIN = 270,
  // The dialog.
  IDC_ENTRY_TEXT = 398,
  IDC_EVERY_DAY = 349,
  IDC_EVERY_WEEK = 350,
  IDC_SUNDAY = 399,  // then Monday 400 ... Saturday 405
  IDC_SATURDAY = 405,
  IDC_DAYS_GROUP = 406,
  IDC_TIME_GROUP = 407,
  IDC_TIME = 408,
};

enum ScheduleString : UINT {
  IDS_SCHEDULES_TITLE = 245,
  IDS_SCHEDULES_READ_FAILED = 246,
  IDS_MAXIMUM_RANGE = 247,  // "%d", "%d"
  IDS_COLUMN_DAYS = 248,
  IDS_COLUMN_TIME = 249,
  IDS_EVERY_DAY = 250,
  IDS_MONDAY = 251,  // then Tuesday 252 ... Sunday 257
  IDS_SUNDAY = 257,
  IDS_NO_MEMORY = 258,
  IDS_TIME_LONG = 259,  // "%d:%02d  %s"
  IDS_AM = 260,
  IDS_PM = 261,
  IDS_TIME_SHORT = 262,  // "  %d:%02d  %s"
  IDS_SCHEDULES_NOT_DELETED = 263,
  IDS_SCHEDULES_NOT_UPDATED = 264,
  IDS_SCHEDULE_DUPLICATE = 265,
  IDS_SCHEDULE_NOT_ADDED = 266,
  IDS_SCHEDULE_NO_DAY = 267,
  IDS_DAYS_SAMPLE = 268,
  IDS_ADD_SCHEDULE = 269,
  IDS_MODIFY_SCHEDULE = 270,
};

// The days-of-week mask: bit 0 Monday ... bit 6 Sunday.
constexpr ULONG kEveryDayMask = 127;

// The list's texts of a schedule: "Everyday", or the days from Sunday, Monday to Saturday; the time
// on a 12-hour clock with AM or PM.
std::u16string ScheduleDaysText(ULONG days);
std::u16string ScheduleTimeText(USHORT hour, USHORT minute);
// The time control's value for hour:minute on 30 December 1899, and back (to the nearest minute).
DATE ScheduleTimeValue(USHORT hour, USHORT minute);
void ScheduleTimeFields(DATE value, USHORT* hour, USHORT* minute);

// Registers the page's and the dialog's templates and texts, once per process; the texts alone.
void RegisterScheduleResources();
void RegisterScheduleStrings();

// Adds a virtual disk's Snapshot Schedules page to the sheet.
HRESULT AddDiskSchedulesPage(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback,
                             LONG_PTR handle);

class CDiskScheduleEntry : public CDialog {
 public:
  enum Mode { kAdd = 0, kModify = 1 };
  // `job` is read (modify) and written on OK; `list` answers the duplicate check.
  CDiskScheduleEntry(Mode mode, JOBINFO* job, const CSnapshotScheduleList* list, CWnd* parent);
  BOOL OnInitDialog() override;

 protected:
  void OnOK() override;
  afx_msg void OnEveryDay();
  afx_msg void OnEveryWeek();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()

 private:
  void EnableDays(BOOL enable);
  int Message(UINT text);

  Mode m_mode;
  JOBINFO* m_pJob;
  const CSnapshotScheduleList* m_pList;
  std::u16string m_title;
  BOOL m_days[7] = {};  // Sunday ... Saturday
  BOOL m_bEveryDay = TRUE;
  CZHKTimeEdit m_time;
  DATE m_dateTime = 0;
};

class CDiskScheduleInfo : public CConsolePage {
 public:
  explicit CDiskScheduleInfo(CComponentData* data);
  // The disk's owner node and name: false (text 258 is shown and the page will be disabled) when
  // they cannot be kept.
  bool SetDisk(const CQlNode* node);
  BOOL OnInitDialog() override;
  BOOL OnApply() override;

  CSnapshotScheduleList& List() { return m_list; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnAdd();
  afx_msg void OnModify();
  afx_msg void OnRemove();
  afx_msg void OnItemChanged(NMHDR* header, LRESULT* result);
  afx_msg void OnMaximumChange();
  afx_msg void OnMaximumFocus();
  afx_msg void OnMaximumLeave();
  afx_msg LRESULT OnStillModified(WPARAM, LPARAM);
  afx_msg LRESULT OnBackToMaximum(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void Fill();
  void SetRow(int row, const JOBINFO& job);
  void EnableButtons();
  void EnableMaximum(BOOL enable);
  void Changed();
  int Message(UINT text, UINT type);
  static bool ReadMaximum(const CStringW& text, int* value);

  CSnapshotScheduleList m_list;
  int m_nMaximum = 1;
  int m_nLower = 1, m_nUpper = 12;
  int m_nApplied = 1;
  BOOL m_bUsable = TRUE;
  BOOL m_bInitialised = FALSE;
  bool m_bNamed = false;
  bool m_bInMaximum = false;  // re-entry guard of the Maximum field's checks
  CStringW m_focusText;
  HWND m_hList = nullptr, m_hMaximum = nullptr, m_hSpin = nullptr, m_hModify = nullptr, m_hRemove = nullptr;
};

}  // namespace zhk::snapshot
