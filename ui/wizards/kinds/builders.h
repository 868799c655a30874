// The six job kinds: what each wizard enters into the scheduler. A kind is a table of processes
// (title, program, parameters, whether any non-zero exit is a failure), the dependencies between
// them, and the job's timing.
//
// Every value that goes into a command line is checked before anything is made: a name between
// double quotes holds no double quote or control character, fits its object's name length and
// survives ShotCmd's reading of the agent's arguments whole (it neither begins with '/' nor holds a
// ':' that the joining would leave unquoted); a drive is a letter and a colon; the node is a computer
// name; numbers fit the program that reads them. A value that fails stops the build with a message
// naming the field, and nothing reaches the scheduler. The backup program and its parameters are the
// user's own job and go as typed (the agent never runs them through a shell).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wizards/job/items.h"
#include "wizards/kinds/job_inputs.h"

namespace zhk::wizards {

enum class JobKind { kCreateSnapshot, kDeleteSnapshot, kWorkdaySnapshot, kSnapshotWatchdog, kSnapshotForBackup,
                     kRestoreFromSnapshot };

// The kind of a wizard keyword (exact comparison); none for another text.
std::optional<JobKind> KindOfKeyword(const char* keyword);

// What the restore kind learns from the storage client about its snapshot.
struct RestoreFacts {
  CString pool, snapshotDrive, original, originalDrive;
  ULONG capacity = 0, capacityUnits = 0, family = 0;
};

// One process of a job, in table order; `row` is its number in the kind's table (1-based).
struct PlannedProcess {
  int row = 0;
  CString title, command, params;
  bool errorRule = false;
  CString ownStartTime;  // not empty: the process's own start time (the workday delete)
};

struct JobPlan {
  std::vector<PlannedProcess> processes;
  std::vector<std::pair<int, int>> dependencies;  // (parent row, child row), table order
};

// The processes and dependencies of the kind for these inputs. False with *error (the message for the
// user, naming the field) when a value cannot be written.
bool PlanJob(JobKind kind, const JobInputs& in, const RestoreFacts& facts, JobPlan* plan, CString* error);

// Sets the job's timing for the kind (the run-time block, or the kind's own). False with *error when
// a time or date is not what its field must give.
bool CheckTiming(JobKind kind, const JobInputs& in, CString* error);
void ApplyTiming(JobKind kind, const JobInputs& in, CWbxJobItem* job);

// The day mask of a day name ("Monday" 1 ... "Sunday" 64), 0 for another text.
int32_t DayMask(const char* day);
// The decimal value of a text: optional blanks and sign, then digits up to the first other
// character; 0 when no digit leads. False when it does not fit 32 bits.
bool DecimalValue(const char* text, int32_t* value);
// A capacity in its units (1 KB, 2 MB, 3 GB, 4 TB) as megabytes (KB rounded up). False for other
// units or a result outside ShotCmd's 10 to 2147483647.
bool CapacityInMb(ULONG capacity, ULONG units, uint32_t* mb);

// The checks, each answering an empty text or what is wrong.
// A name written between double quotes into a ShotCmd line; `max` its object's length.
std::string NameProblem(const CString& name, std::size_t max, bool shotcmd);
// "X:" with X a letter.
bool IsDriveText(const CString& drive);

}  // namespace zhk::wizards
