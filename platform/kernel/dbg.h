// The kernel debugger's output and the kernel's table of exported routines.
//
// DbgPrint writes a driver's debug text to the kernel host's standard error (the node's log) and
// keeps the last lines in memory for tests.
//
// Exported routines: a driver that hands its entry points to another driver through a record
// with 4-byte fields (a bind block) exports each routine here and puts its 32-bit cookie in the
// record; the receiver resolves the cookies. A cookie resolves only while its routine stays
// exported: a withdrawn cookie, or one never handed out, resolves to nothing.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

// printf-style; at any IRQL.
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace zhk::kernel {

// The debug text printed since the last call (at most the last 1000 prints).
std::vector<std::string> TakeDebugOutput();

// Answers the routine's cookie (never 0; the same one for a routine exported already), or 0 when
// the table is full. At any IRQL.
ULONG ExportRoutine(PVOID routine);
// The routine the cookie names, or nullptr.
PVOID ResolveExportedRoutine(ULONG cookie);
// The cookie resolves to nothing from now on.
void WithdrawExportedRoutine(ULONG cookie);

}  // namespace zhk::kernel
