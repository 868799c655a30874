// Running the programs that installation tools name in their files and registry values.
//
// A command line is split into an argument vector by the platform's rules (blanks separate arguments,
// double quotes group them, CommandLineToArgvW) and its first argument must be an absolute path: the
// program is started by that path with the rest as its arguments, never through a shell and never
// looked up anywhere.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

namespace zhk::setup {

// The argument vector of an 8-bit command line; false (nothing in *argv) for an empty line or one whose
// program is not an absolute path.
bool SplitCommandLine(const std::string& command_line, std::vector<std::u16string>* argv);

// The program `program` (an absolute path) as the first word of a command line, which SplitCommandLine
// gives back whole: in double quotes when it holds a blank or a tab. "" for a path that no command line
// can name (one holding a double quote).
std::string CommandLineProgram(const std::string& program);

// Runs the command line and waits for it at most `limit_ms`. ERROR_SUCCESS with its exit code;
// ERROR_BAD_PATHNAME for a line without an absolute program, the start's error when it cannot be
// started, ERROR_TIMEOUT after the limit (the program is then killed and reaped).
DWORD RunAndWait(const std::string& command_line, DWORD limit_ms, DWORD* exit_code);

// Starts the command line without waiting for it (its handles are let go).
DWORD StartDetached(const std::string& command_line);

}  // namespace zhk::setup
