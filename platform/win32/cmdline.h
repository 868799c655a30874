// The process's command line: GetCommandLineW and GetCommandLineA, and CommandLineToArgvW.
//
// The command line is the process's own arguments (as it was started, read from /proc/self/cmdline)
// joined into one line with the platform's quoting: an argument with blanks or quotes is enclosed in
// double quotes, a quote inside is preceded by a backslash, and backslashes before a quote are doubled.
// CommandLineToArgvW splits a line by the same rules back into its arguments.
#pragma once

#include "base/types.h"

using LPWSTR = WCHAR*;

// The line lives as long as the process.
const WCHAR* GetCommandLineW();
const char* GetCommandLineA();
// An array of *count argument pointers in one block, freed with LocalFree; nullptr with
// ERROR_INVALID_PARAMETER for a null line or count. An empty line gives the program's path alone.
LPWSTR* CommandLineToArgvW(const WCHAR* line, int* count);
