// The command line every program shares: its usage on request, and one line for a wrong argument.
#pragma once

#include <cstdio>
#include <string>

namespace zhk {

// Whether `arg` asks a program for its usage: "--help", "-h" or "/?".
bool IsHelpArgument(const char* arg);

// When an argument asks for the usage, prints `usage` to `out` (standard output) and answers true: the
// program then exits 0 and does nothing else. Every argument is looked at, so that a program's command
// followed by --help shows the usage too; a program that takes other programs' arguments passes only
// the count of its own.
bool AnswerHelp(int argc, char** argv, const char* usage, std::FILE* out = stdout);

// A wrong command line: "PROGRAM: WHAT" and "try PROGRAM --help" on standard error. Answers 2, the exit
// code of a usage error.
int UsageError(const char* program, const std::string& what);

}  // namespace zhk
