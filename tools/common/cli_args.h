// The command line of a tool as one line of its command grammar, and the exit code of a status.
#pragma once

#include <cstdio>
#include <list>
#include <string>
#include <string_view>

#include "base/types.h"

namespace zhk::cli {

// Joins the program's arguments (UTF-8) into one command line, each word followed by a blank:
//   - a word that the grammar would split or read as a switch is quoted: an argument with white space
//     that does not begin with '/', an argument that does not begin with '/' but holds one
//     ("x/DELETE"), and an argument that begins with '/', holds white space and has no ':';
//   - an argument that begins with '/' and holds a ':' keeps its switch name, and its value is quoted
//     when it holds white space or a '/' (/POOL:my pool gives /POOL:"my pool").
// False (line untouched) when an argument is not valid UTF-8 or holds a double quote (it would
// unbalance the quoting), or when the joined line with `tail` would not fit `maxChars` characters.
bool JoinArguments(int argc, char** argv, const char16_t* tail, std::size_t maxChars, std::u16string* line);

// Reads one line of standard input (without its line end) into *line. Answers 1 for a line, 0 at the
// end of input, -1 for a line that is longer than `maxChars` characters or not valid UTF-8 (read
// whole, so that its tail is never taken as the next line).
int ReadInputLine(std::FILE* input, std::size_t maxChars, std::u16string* line);

// Copies of the words and switch values of the last match, kept for a handler: the match state is
// process-wide, and a handler's own calls may match other lines (the schedule library reads its jobs'
// command lines with the same grammar).
class MatchCopies {
 public:
  const WCHAR* Keep(const WCHAR* text) {
    if (!text) return nullptr;
    kept_.emplace_back(text);
    return kept_.back().c_str();
  }
  const WCHAR* Parameter(int index);
  const WCHAR* Value(const WCHAR* name);

 private:
  std::list<std::u16string> kept_;
};

// When an argument is --help, -h or /?, writes `usage` to standard output and answers true: the tool
// then exits 0 without opening a session or running a command.
bool AnswerHelp(int argc, char** argv, std::u16string_view usage);

// The exit code of a command-line run with status `status`: 0 for 0, else the low 8 bits, or 1 where
// those are 0. A non-zero status is written as one line on standard error.
int ExitCodeOf(const char* program, ULONG status);

}  // namespace zhk::cli
