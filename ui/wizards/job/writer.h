// The schedule writer's companions: the immediate run of a saved schedule and the common failure
// message of a control call. CWbxJobItem::SaveToScheduler (items.h) is the writer itself.
#pragma once

#include "ui/mfc/afxwin.h"

// Message box: `text`, a line feed, and the control's last error at this moment.
void ReportControlError(const char* text);

// Runs the saved schedule now. On failure the application's job result becomes 0, with the launch
// privileges message (last error "Error 1001" or "Error 1003") or "Unable to launch schedule " and
// the name.
void LaunchSchedule(const char* schedule);

namespace zhk::wizards {

// The error return-code condition: "> ", "< ", "= " or "!= " by `comparison` (none for another
// value), then `value` as an unsigned decimal.
CString ConditionText(int32_t comparison, int32_t value);
// "MMDDYYYY" shortened to "MMDDYY"; a year before 1970 shows "Years earlier than 1970 not supported"
// and goes on.
CString SixDigitDate(const CString& date);
// The parent process ids of a "ParentsOfThisProcess" text: records ended by ";", each holding the
// id after its first "=" up to the next blank; none when the text begins with "Error".
std::vector<int32_t> ParentIds(const CString& text);

}  // namespace zhk::wizards
