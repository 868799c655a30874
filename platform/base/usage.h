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

// The standard streams of a command-line program, set up first thing in its main. A standard input,
// output or error that was closed is opened on /dev/null for reading, so that no file or socket the
// program opens later takes its number (and what the program prints): a write to such an output fails.
// A reader of the output that went away fails the write (EPIPE) where SIGPIPE would end the program,
// perhaps after its change was made; programs it starts get SIGPIPE's default back. When the program
// exits, what stdio holds of its standard output is written; if a write of it failed (a closed output,
// a full disk, a reader gone), "PROGRAM: cannot write standard output: REASON" goes to standard error
// and an exit code of 0 becomes 1 (another code stays).
void GuardStandardStreams(const char* program);

// Tells the exit check of GuardStandardStreams that a write of standard output that did not go through
// stdio failed with `error` (an errno value).
void NoteStandardOutputFailure(int error);

// While one lives, the program makes a change that it carries to its end once begun, as one made of
// several steps (a pool's units reserved, then the pool made) would otherwise stay half made: SIGINT,
// SIGTERM and SIGHUP wait until it is done. The first says so on standard error ("PROGRAM: finishing
// the change under way; a second interrupt stops it half made"); a second ends the program at once.
// When the last one ends, a signal that came takes effect as it would have at once (standard output
// written first): the program ends by it. A signal the program ignored stays ignored. Nested ones
// act as the outermost. Not for threads of their own: one change at a time per process.
class ChangeUnderWay {
 public:
  explicit ChangeUnderWay(const char* program);
  ~ChangeUnderWay();
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;
};

}  // namespace zhk
