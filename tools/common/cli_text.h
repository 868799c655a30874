// Text output of the command-line tools: the tool's string table, the typed formatter, and the
// printers every command handler ends with.
//
// Output goes to standard output as UTF-8 with "\n" line ends. Texts carry printf conversions
// ("%-24s", "%d", "%X", "%I64d"); `FormatText` fills them from typed arguments, never from a vararg
// list, so a text can never read an argument that was not given: a conversion without an argument of
// its kind prints nothing of the text at all and the call answers false.
//
// Not re-entrant: one thread, one string table per process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "win32/message.h"

namespace zhk::cli {

using TextArg = zhk::win32::FormatArg;
using TextArgs = zhk::win32::FormatArgs;

// One entry of a tool's string table.
struct TextEntry {
  ULONG id;
  const char16_t* text;
};

// The string table `LoadText` reads (the tool sets it once at start).
void SetTextTable(const TextEntry* entries, std::size_t count);

// The text of `id`, at most 1023 characters; the empty text for an id the table lacks. The answer
// lives in one of two buffers used in turn: at most two loaded texts may be in use at once.
const WCHAR* LoadText(ULONG id);

// `format` with its printf conversions replaced by `args` in order. Conversions: flags "-+ #0", a
// width, a precision, a size ("h", "l", "ll", "I64"), and one of "d i u x X c s"; "%%" is a '%'. An
// integer is printed whole (the value the argument carries, 64-bit), whatever size the text names.
// False (and *out empty) when a conversion is malformed or its argument is missing or of another kind.
bool FormatText(std::u16string_view format, const TextArgs& args, std::u16string* out);

// Writes wide text to standard output as UTF-8 (flushed, so that output and input prompts keep their
// order). A write that fails is told to the exit check of GuardStandardStreams.
void WriteText(std::u16string_view text);
// FormatText, then WriteText. A text that does not format prints nothing.
void PrintFormat(std::u16string_view format, const TextArgs& args = {});

// "%s.\n" with text `id`.
void PrintText(ULONG id);
// Text `id` with "%s\n", then text 16 (a line of 79 '-') with "%s\n".
void PrintHeading(ULONG id);
// code 0: "%s.\n" with text `id`. Any other code: "Failed. \n", the text that the code selects
// (FailureTextId), ".\n"; text `id` is not printed then. A system code that selects no text of the
// table (a full disk under the node's name space, say) shows the system's text for it instead of
// "Unknown error".
void PrintFailure(ULONG id, ULONG code);
// The text id that PrintFailure shows for a non-zero code.
ULONG FailureTextId(ULONG code);
// The words PrintFailure shows for a non-zero code, without the final '.'.
std::u16string FailureText(ULONG code);

// Conversion of an 8-bit text in the system's code page; NULL in, NULL out. The answer lives in one
// buffer of 1024 characters (longer texts are cut there).
const WCHAR* ToWide(const char* text);

// Ids the core itself prints.
constexpr ULONG kTextRule = 16;
constexpr ULONG kTextClusterTools = 120;
constexpr ULONG kTextConnectFailed = 103;

}  // namespace zhk::cli
