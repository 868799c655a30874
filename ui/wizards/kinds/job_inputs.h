// What the wizard's pages collected for one job, as the job builders read it: the text of every
// field (a masked edit's data: its typed characters without the mask's literals), the state of every
// check box and the chosen entries. CPage6 gathers it from the running wizard's pages.
#pragma once

#include <cstdint>

#include "ui/mfc/afxwin.h"

struct JobInputs {
  // The application: the node, the first word of every ShotCmd line.
  CString node;
  // Schedule name and machine (CPage4).
  CString scheduleName, machine;
  // Snapshot to create (CPage2).
  CString snapshot, virtualDisk, drive;
  bool deletePrevious = false;
  // Backup (CPage3).
  CString backupCommand, backupParams;
  bool deleteSnapshot = false, nonZeroIsError = false;
  // Failure notification (CPage5): mail kind 0 or 1, message type the combo's index (-1: none).
  bool mail = false;
  CString mailAddress;
  int32_t mailKind = 0, mailMsgType = -1;
  bool pager = false, outsideLine = false;
  CString pagerNumber, pagerMessage;
  // Run time (CPage7): 0 every day, 1 on date, 2 weekly, 3 monthly; time hhmmss, date mmddyyyy.
  int32_t runType = 0;
  CString time, date, weekDay, weekOfMonth, monthDay;
  // Workday times (CPage10), hhmmss.
  CString createTime, deleteTime;
  // Snapshot to delete (CPage9).
  CString snapshotToDelete;
  // Watchdog (CPage13): limits as typed, units "MB", "GB" or "TB", action 0 or 1; restart (CPage14).
  CString watchSnapshot, poolPercent, diskPercent, size, units;
  bool poolLimit = false, diskLimit = false, sizeLimit = false;
  int32_t action = 0;
  CString restart;
  // Restore (CPage17).
  CString restoreSnapshot, newDisk, tempDrive;
  bool deleteWhenDone = false;
};
