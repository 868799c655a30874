// What the ShotCmd handlers share: the list calls with their count-then-fetch pattern, names out of
// fixed fields, and the checks of numbers typed on the command line.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "base/winerror.h"
#include "ql_status.h"
#include "client/vyrmgrc.h"

namespace zhk::shotcmd {

// Texts the handlers of both families print.
constexpr ULONG kTextNoSnapshots = 4;
constexpr ULONG kTextNoPools = 5;
constexpr ULONG kTextNoDisks = 6;
constexpr ULONG kTextNoUnits = 7;
constexpr ULONG kTextClusterInfo = 38;
constexpr ULONG kTextListFailed = 105;
constexpr ULONG kTextInfoFailed = 106;
constexpr ULONG kTextOutOfMemory = 104;
constexpr ULONG kTextSucceeded = 116;
constexpr ULONG kTextNameTooLong = 119;

// Names of disks and snapshots to be created, and of pools, have at most this many characters.
constexpr std::size_t kMaxNewName = 23;

// A name field of a record as text.
std::u16string NameOf(const WCHAR* field, std::size_t room);
inline std::u16string NameOf(const _qlresourcename& r) { return NameOf(r.Name, 33); }

// Whether a look at a listed pool or disk answered that it is gone: deleted by someone else between the
// listing and the look. A listing passes over it and goes on with the rest.
inline bool GoneMeanwhile(ULONG status) {
  return status == QL_NO_SUCH_NAME || status == QL_NO_SUCH_POOL || status == QL_NO_SUCH_DISK ||
         status == QL_NO_SUCH_SNAPSHOT || status == QL_NO_SUCH_VIRTUAL_DISK;
}

// The answer of a list call: the status, and the records when it is 0.
// Asks for the count first (a count-only call answers 0x2000000F with it), then fetches that many.
// A count too large to hold answers E_OUTOFMEMORY.
ULONG ListResources(IQuilletMgr* ql, const WCHAR* node, const WCHAR* pool, ULONG type,
                    std::vector<_qlresourcename>* names);
ULONG AvailableUnits(IQuilletMgr* ql, const WCHAR* node, ULONG flags, std::vector<storageinfo>* units);
// The cluster's member names (an empty list when the cluster has none), and its name when asked for.
ULONG ClusterMembers(IDurivivozu* vyr, std::vector<std::u16string>* members, std::u16string* cluster = nullptr);

// Prints the failure of a list call: E_OUTOFMEMORY as text 104, anything else with `text`.
ULONG ReportListFailure(ULONG text, ULONG status);

// True when `text` is the canonical decimal form of an integer that fits 32 bits (no sign, no
// leading zero, no blank): what the tool takes as a unit number or a segment size.
bool ParseCanonical(const WCHAR* text, ULONG* value);

// A FILETIME field of a record in the listings' date format.
std::u16string TimeText(LONGLONG time);

// The pool and owner node of a named disk from the management service's name space. The status or
// the HRESULT, whichever is not 0; 0 on success.
ULONG QueryNameSpace(IQuilletMgr* ql, const WCHAR* name, std::u16string* pool, std::u16string* node);

}  // namespace zhk::shotcmd
