// The table-driven command grammar of the command-line tools and the snapshot schedule library.
//
// A command table lists templates in priority order. `MatchCommand` tries them in that order and answers
// the command id of the first one that takes the whole line; the caller then reads the positional
// parameters and switches of that match.
//
// Template text: blank-separated words.
//   - A keyword, compared without regard to case, with an optional abbreviation mark: "PO*OLS" accepts
//     PO, POO, POOL and POOLS. A keyword without '*' must be typed whole.
//   - '&' accepts the rest of the line (at least one more word).
//   - A positional parameter "%sN", "%dN" or "%fN" with a slot number N from 0 to 31: 's' takes any
//     non-empty word, 'd' a signed integer ("-12", "+3", a lone sign), 'f' a decimal number with at most
//     one point and no sign ("1.5", "15", "."). Any other kind letter or slot number never matches.
// Switch templates, written without their '/':
//   - NAME, a flag ("D*ELETE", with the same abbreviation mark);
//   - NAME:%s, NAME:%d, NAME:%f, a switch with a value of that kind ("NOD*E:%s"), or NAME:WORD whose value
//     must be the keyword WORD.
// Input line: blanks separate words; a word in double quotes keeps its blanks, ':' and '/' and is never
// a switch; otherwise a ':' ends the word it belongs to and a '/' starts a new word. A word that begins
// with '/' is a switch: it may stand anywhere in the line, in any order, and must be listed by the
// template. A switch value follows the ':' directly (/POOL:x), or after it as the next word
// (/POOL: "my pool"). Without the ':' (/POOL x) a value switch whose name is abbreviated before the
// ':' records the next word as its value but leaves that word in the line as well.
//
// Limits: a line of 1024 characters or more is refused (no match); so is a template text or a switch
// template of that length. At most 32 switches are recorded per line; a line with more does not match.
//
// Not re-entrant: the match state is process-wide, and the strings that `GetParameter` and
// `GetSwitchValue` return stay valid until the next `MatchCommand`.
#pragma once

#include "base/types.h"

// One entry of a command table. Several entries may share one id (the same command written two ways).
struct CommandTemplate {
  ULONG commandId;
  const WCHAR* templateText;
  ULONG switchCount;
  const WCHAR* const* switchTemplates;  // each written without its leading '/'
};

// A command table: static data, read only.
struct CommandTable {
  ULONG entryCount;
  const CommandTemplate* entries;
};

// Answers of `MatchCommand` other than a command id.
constexpr int COMMAND_NO_MATCH = -1;
constexpr int COMMAND_EMPTY_LINE = -2;

// Parameter slots and recorded switches of one match; characters of a line including its terminator.
constexpr ULONG COMMAND_PARAMETER_SLOTS = 32;
constexpr ULONG COMMAND_MAX_SWITCHES = 32;
constexpr ULONG COMMAND_LINE_CHARS = 1024;

// The command id of the first template of `table` that matches the whole line; COMMAND_NO_MATCH when
// none does (also for a line too long to split); COMMAND_EMPTY_LINE when the line holds no word at all.
// The parameters and switches of the previous match are cleared first; after a match they hold the
// matching template's values, after any other answer they are empty.
int MatchCommand(const WCHAR* line, const CommandTable* table);

// The text of parameter slot `index` of the last match; NULL for an unset slot or an index outside
// 0 to 31.
const WCHAR* GetParameter(int index);

// The value of the first recorded switch whose name matches `name`, given as the template writes it
// ("PO*OL"); NULL when no such switch was given or it is a flag.
const WCHAR* GetSwitchValue(const WCHAR* name);

// 1 when a switch whose name matches `name` was given, else 0.
int HasSwitch(const WCHAR* name);
