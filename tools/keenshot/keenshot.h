// Keenshot: the snapshot rotation the Schedule service runs for a rotation schedule.
//
//     KEENSHOT.EXE "DISK" "{GUID}" [/KEEP:N]
//
// Keeps at most N (1 to 12; 12 when absent, 0, negative or above 12) rotation snapshots of DISK: the
// snapshots of the disk's family whose names begin with the rotation prefix (the disk name's first 17
// characters and "ZHK~") and that have no drive letter. Each run makes the next snapshot, named by the
// prefix and a counter from 0 to 99 that follows the newest one's, and deletes the oldest down to N.
// Other snapshots of the family are never touched, though they count toward its limit of 12.
//
// It runs unattended on every node that carries the job; only the node that owns the disk's pool acts,
// one rotation at a time (a second run waits for the first, so that schedules firing together each
// make their snapshot and the count still holds). A run on another node watches the owner for some
// seconds first: when the owner went down and the pool comes to this node, it rotates here, unless a
// rotation snapshot made within the 2 minutes before the run shows that the former owner rotated for
// this slot; a pool still coming online on its owner is waited for (up to a minute).
// Failures go to the event log (the error's text, event id 1); output (the creation's message) goes to
// the job's log. Exit code 0 when the rotation made its snapshot, on a node that does not own the pool,
// and without arguments; otherwise the failing status's low 8 bits, or 1.
#pragma once

#include <string>

#include "base/types.h"

namespace zhk::keenshot {

// Snapshots a family holds at most, and the keep count when none usable is given.
constexpr ULONG kMaxFamily = 12;
// Characters of the disk name the rotation prefix keeps.
constexpr std::size_t kPrefixChars = 17;

// The keep count from the third argument (the decimal number after its first ':'); NULL gives 12.
ULONG KeepCount(const char* argument);
// The rotation prefix of `disk`.
std::u16string RotationPrefix(const std::u16string& disk);
// The counter of a rotation name (the decimal digits after the prefix, taken modulo 100; no digits
// read as 0) and the name that follows it.
ULONG RotationCounter(const std::u16string& name, std::size_t prefixLength);
std::u16string NextRotationName(const std::u16string& prefix, ULONG counter);

// Program entry (argc/argv as main gets them, UTF-8). Answers the exit code.
int KeenshotMain(int argc, char** argv);

}  // namespace zhk::keenshot
