// ShotCmd: pools, storage units, virtual disks, snapshots and drive letters of a node or cluster from
// a shell, through the management object.
//
// One command from the program's arguments (node first or not), or, without arguments, an interactive
// session at the prompt "ShotCmd>" that keeps its node connection across commands. The command
// language is the four tables below; the handlers print the tool's texts and answer a status, which a
// command-line run turns into its exit code.
#pragma once

#include <string>

#include "base/filetime.h"
#include "base/types.h"
#include "common/command_grammar.h"

namespace zhk::shotcmd {

// The command tables, in the order the dispatcher tries them.
extern const CommandTable kAlwaysTable;       // 21 entries, both modes
extern const CommandTable kCommandLineTable;  // 21 entries: the node as first word
extern const CommandTable kInteractiveTable;  // 4 entries: MANAGE, EXIT, QUIT
extern const CommandTable kHelpTable;         // 1 entry: /? alone

// Command ids.
enum ShotCommand : int {
  kListPools = 0, kShowPool, kCreatePool, kAddUnit, kRemoveUnit, kDeletePool,
  kListDisks, kShowDisk, kCreateDisk, kMapDisk, kFormatDisk, kDeleteDisk,
  kListSnapshots, kShowSnapshot, kCreateSnapshot, kMapSnapshot, kFormatSnapshot, kDeleteSnapshot,
  kListUnits, kListDrives, kManage, kExit, kHelp,
};

// Program entry: argc/argv as main gets them (UTF-8). Answers the exit code.
int ShotCmdMain(int argc, char** argv);
// Matches and runs one command line; answers the command's status.
ULONG DispatchShotCommand(const WCHAR* line, bool interactive);
// MANAGE [node] [/LOCAL].
ULONG ManageNode(const WCHAR* node, bool local);

// Handlers. `node` is the node the dispatcher hands over (NULL: the local node or the open session's).
ULONG ListPools(const WCHAR* node);
ULONG ShowPool(const WCHAR* node, const WCHAR* name, bool units, bool statistics);
ULONG CreatePool(const WCHAR* node, const WCHAR* name, const WCHAR* units, const WCHAR* segsize);
ULONG AddUnit(const WCHAR* node, const WCHAR* name, const WCHAR* unit);
ULONG RemoveUnit(const WCHAR* node, const WCHAR* name, const WCHAR* unit);
ULONG DeletePool(const WCHAR* node, const WCHAR* name);
ULONG ListUnits(const WCHAR* node, bool nodeGiven);
ULONG ListDrives(const WCHAR* node, bool nodeGiven);

// The disk commands serve both families: `snapshots` false for virtual disks, true for snapshots.
ULONG ListDisks(const WCHAR* node, bool snapshots);
ULONG ShowDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, bool snapshots);
ULONG CreateDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* capacity);
ULONG CreateSnapshot(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* parent);
ULONG MapDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* letter, bool unmap,
              bool snapshots);
ULONG FormatDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, const WCHAR* fileSystem, bool snapshots);
ULONG DeleteDisk(const WCHAR* node, const WCHAR* name, const WCHAR* pool, bool unmap, bool snapshots);

// A time as the listings show it, in local time: "M/D/YYYY H:MM AM". Empty for a zero time; nothing is
// written into a buffer of 32 characters or less.
void FormatFileTime(const FILETIME& time, WCHAR* buffer, std::size_t room);

// Sizes in MB.
ULONGLONG CapacityMb(ULONG capacity, ULONG units);
ULONGLONG UnitCapacityMb(ULONG capacity, ULONG units);

// The usage text HELP and /? print.
extern const WCHAR kUsage[];

}  // namespace zhk::shotcmd
