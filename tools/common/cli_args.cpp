/*
 * Turns the arguments and input lines of command-line tools into bounded UTF-16 text, and status
 * values into exit codes. JoinArguments puts back the quotes that the shell removed, so that the
 * joined line still shows where each value begins and ends. Both line builders write to the
 * caller's string only on success.
 */
#include "common/cli_args.h"

#include <cwctype>

#include "base/strings.h"
#include "base/usage.h"
#include "common/cli_text.h"
#include "common/command_grammar.h"

namespace zhk::cli {
namespace {

bool HasWhiteSpace(std::u16string_view s) {
  for (char16_t c : s) {
    if (std::iswspace(static_cast<wint_t>(c))) return true;
  }
  return false;
}

void AppendQuoted(std::u16string_view s, std::u16string* out) {
  *out += u'"';
  *out += s;
  *out += u'"';
}

}  // namespace

bool AnswerHelp(int argc, char** argv, std::u16string_view usage) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelpArgument(argv[i])) {
      WriteText(usage);
      return true;
    }
  }
  return false;
}

bool JoinArguments(int argc, char** argv, const char16_t* tail, std::size_t maxChars, std::u16string* line) {
  std::u16string joined;
  for (int i = 1; i < argc; ++i) {
    bool ok = true;
    std::u16string arg = FromUtf8(argv[i], &ok);
    // A quote inside an argument cannot be expressed in the joined line, so it is refused, as is
    // invalid UTF-8.
    if (!ok || arg.find(u'"') != std::u16string::npos) return false;
    bool blank = HasWhiteSpace(arg);
    if (!arg.empty() && arg[0] == u'/') {
      std::size_t colon = arg.find(u':');
      if (colon == std::u16string::npos) {
        if (blank) {
          AppendQuoted(arg, &joined);
        } else {
          joined += arg;
        }
      } else {
        // Only the part behind the first colon is quoted: "/dir:my files" becomes /dir:"my files".
        // A slash in the value also calls for quotes, since a bare one could pass for the start of
        // a switch.
        std::u16string_view value = std::u16string_view(arg).substr(colon + 1);
        joined += std::u16string_view(arg).substr(0, colon + 1);
        if (HasWhiteSpace(value) || value.find(u'/') != std::u16string_view::npos) {
          AppendQuoted(value, &joined);
        } else {
          joined += value;
        }
      }
    } else if (blank || arg.find(u'/') != std::u16string::npos) {
      AppendQuoted(arg, &joined);
    } else {
      joined += arg;
    }
    joined += u' ';
    if (joined.size() > maxChars) return false;
  }
  if (tail) joined += tail;
  if (joined.size() > maxChars) return false;
  *line = std::move(joined);
  return true;
}

int ReadInputLine(std::FILE* input, std::size_t maxChars, std::u16string* line) {
  std::string bytes;
  bool too_long = false;
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(input)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Each character takes at least one byte: a line of more than 4 bytes per allowed character is
    // too long whatever it holds, and is no longer kept.
    if (bytes.size() > maxChars * 4) {
      too_long = true;
      continue;
    }
    bytes += char(c);
  }
  if (!any) return 0;
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (too_long) return -1;
  bool ok = true;
  std::u16string text = FromUtf8(bytes, &ok);
  if (!ok || text.size() > maxChars) return -1;
  *line = std::move(text);
  return 1;
}

const WCHAR* MatchCopies::Parameter(int index) { return Keep(GetParameter(index)); }
const WCHAR* MatchCopies::Value(const WCHAR* name) { return Keep(GetSwitchValue(name)); }

int ExitCodeOf(const char* program, ULONG status) {
  if (status == 0) return 0;
  std::fprintf(stderr, "%s: status 0x%08X\n", program, unsigned(status));
  // Exit codes carry eight bits: 0x103 gives 3, while 0x100 would give 0 and look like success, so
  // it becomes 1.
  int code = int(status & 0xFF);
  return code ? code : 1;
}

}  // namespace zhk::cli
