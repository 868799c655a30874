// The pieces of ShotSched below its exports: the command text of a schedule and how it is read back,
// the GUID text, and the deletion of a schedule's jobs on one node.
#pragma once

#include <string>

#include "base/guid.h"
#include "base/types.h"
#include "common/command_grammar.h"

namespace zhk::shotsched {

// Characters of the GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and of its room.
constexpr ULONG kGuidTextChars = 38;
constexpr ULONG kGuidTextRoom = kGuidTextChars + 1;

// The program word of every schedule's command.
inline constexpr const char16_t* kProgramWord = u"KEENSHOT.EXE";

// Id 0 reads a schedule back; id 1 is the tool's other form, which is no schedule.
constexpr int kScheduleCommandId = 0;
const CommandTable* ScheduleCommandTable();

// Writes the GUID's text into `buffer` of `chars` characters; FALSE, writing nothing, when the room is
// below kGuidTextRoom or an argument is NULL.
BOOL FormatJobGuid(const GUID* guid, WCHAR* buffer, ULONG chars);
// Parses exactly the 38-character form; FALSE, leaving *guid alone, for anything else.
BOOL ParseJobGuid(const WCHAR* text, GUID* guid);

// A disk name that can stand between the command's double quotes: not empty, no '"', no control
// character.
bool DiskNameSafe(const WCHAR* disk);
// The command of a schedule (keep 0: without /KEEP).
std::u16string ScheduledSnapshotCommand(const WCHAR* disk, const GUID& guid, ULONG keep);

// 1 when `command` is a schedule of `disk` (compared without case); then *keep and *guid hold its
// values (keep 0 without /KEEP). 0 otherwise, also for a GUID or keep count that does not parse.
int ParseSnapshotCommand(const WCHAR* command, const WCHAR* disk, ULONG* keep, GUID* guid);

// Deletes every job of `server` that is a schedule of `disk` with `guid`. 0, an enumeration error,
// or the first deletion failure other than a job already gone.
ULONG DeleteMatchingJobs(const WCHAR* server, const WCHAR* disk, const GUID& guid);

}  // namespace zhk::shotsched
