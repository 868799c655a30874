// The command line with which an administrator adds a job of the Schedule service:
//
//   TIME [/every:date[,...] | /next:date[,...]] "command"
//
// TIME is the local time of day, H:MM or HH:MM (24-hour). A date is a day of the week (M, T, W, Th,
// F, S, Su; any case) or a day of the month (1 to 31). /every makes the job periodic on those days;
// /next runs it once on the next of them; neither runs it once at the next TIME. The command is the
// rest of the line: one word is the command line as it stands; several words are its arguments, joined
// with blanks, a word with a blank (and no double quote) in double quotes.
#pragma once

#include <string>
#include <vector>

#include "sched/atsvc.h"

namespace zhk::sched {

struct AtJob {
  DWORD job_time = 0;  // milliseconds after midnight
  DWORD days_of_month = 0;
  UCHAR days_of_week = 0;
  UCHAR flags = 0;
  std::u16string command;
};

// Reads `words` (UTF-8, the words after the node) as a job. False with *why (one line) when they do
// not form one.
bool ParseAtJob(const std::vector<std::string>& words, AtJob* job, std::string* why);

// The days of a job as a listing shows them: "each M W 15", "next F", "once".
std::string DaysText(DWORD days_of_month, UCHAR days_of_week, UCHAR flags);

}  // namespace zhk::sched
