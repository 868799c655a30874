/*
 * Turns numbered texts and status codes into console output. The printers load a text from the
 * installed table, FormatText rewrites its printf conversions as numbered inserts for the
 * platform's message formatter, and WriteText sends the result out as UTF-8. A failure code is
 * first mapped to a text id, and a code without an id of its own falls back to the system's
 * message. The table pointer and the text buffers are process-wide, so the table has to be set
 * before texts are loaded, and a returned pointer lasts only until its buffer comes round again.
 */
#include "common/cli_text.h"

#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "base/usage.h"
#include "base/winerror.h"
#include "rpc/rpc.h"
#include "win32/message.h"

namespace zhk::cli {
namespace {

constexpr std::size_t kTextChars = 1024;
// Doubles as the marker for "no text of its own": FailureText asks the system for a message only
// when the mapping gives this id.
constexpr ULONG kUnknownErrorText = 99;
constexpr ULONG kDriverNotRunning = 0x20000000;
constexpr char16_t kDriverNotRunningHint[] =
    u"The snapshot-disk driver QlDriver does not run on that node. A node takes it when it is created:\n"
    u"zhk-node create ... --driver $ZHK_BUILD/snapshot_disk/libQlDriver.so.\n";

const TextEntry* g_table = nullptr;
std::size_t g_table_count = 0;
WCHAR g_text_buffers[2][kTextChars];
int g_next_buffer = 0;
WCHAR g_wide_buffer[kTextChars];

bool IsFlag(char16_t c) { return c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'0'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Turns one printf conversion starting after '%' at format[*i] into the insert form "%N!spec!" of the
// platform's message formatter, with integers widened to 64 bits. False for a malformed conversion.
bool TranslateConversion(std::u16string_view format, std::size_t* i, std::size_t arg_number,
                         const TextArg& arg, std::u16string* out) {
  std::u16string spec;
  std::size_t p = *i;
  while (p < format.size() && IsFlag(format[p])) spec += format[p++];
  while (p < format.size() && IsDigit(format[p])) spec += format[p++];
  if (p < format.size() && format[p] == u'.') {
    spec += format[p++];
    while (p < format.size() && IsDigit(format[p])) spec += format[p++];
  }
  // The size the text names is read and dropped: the argument's own type decides.
  if (format.substr(p, 3) == u"I64" || format.substr(p, 3) == u"I32") {
    p += 3;
  } else if (format.substr(p, 2) == u"ll") {
    p += 2;
  } else if (p < format.size() && (format[p] == u'h' || format[p] == u'l')) {
    ++p;
  }
  // The text ended before a conversion letter, as in "100%" or "%-5".
  if (p >= format.size()) return false;
  char16_t conversion = format[p++];
  switch (conversion) {
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X':
      if (arg.kind() != TextArg::Kind::Number) return false;
      // The size prefix has to match the 64-bit value handed over, so it is added here whatever
      // size was dropped above.
      spec += u"I64";
      break;
    case u'c':
      if (arg.kind() != TextArg::Kind::Number) return false;
      break;
    case u's':
      if (arg.kind() == TextArg::Kind::Number) return false;
      break;
    default:
      return false;
  }
  spec += conversion;
  *out += u'%';
  for (char c : std::to_string(arg_number)) *out += char16_t(c);
  *out += u'!';
  *out += spec;
  *out += u'!';
  *i = p;
  return true;
}

}  // namespace

// Keeps the pointer, not a copy, so the entries must outlive every later LoadText. Until this is
// called the count is 0 and each id gives the empty text.
void SetTextTable(const TextEntry* entries, std::size_t count) {
  g_table = entries;
  g_table_count = count;
}

const WCHAR* LoadText(ULONG id) {
  WCHAR* buffer = g_text_buffers[g_next_buffer];
  // Flips between 0 and 1, so the third load overwrites the text of the first.
  g_next_buffer ^= 1;
  buffer[0] = 0;
  for (std::size_t i = 0; i < g_table_count; ++i) {
    if (g_table[i].id == id) {
      WideCopy(buffer, kTextChars, g_table[i].text);
      // With duplicate ids the first entry wins.
      break;
    }
  }
  return buffer;
}

bool FormatText(std::u16string_view format, const TextArgs& args, std::u16string* out) {
  out->clear();
  std::u16string inserts;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size();) {
    char16_t c = format[i++];
    if (c != u'%') {
      inserts += c;
      continue;
    }
    if (i < format.size() && format[i] == u'%') {
      // Stays doubled because the string is parsed once more by FormatInserts, where a single '%'
      // would start an insert.
      inserts += u"%%";
      ++i;
      continue;
    }
    if (next_arg >= args.size() || next_arg >= 99) return false;
    if (!TranslateConversion(format, &i, next_arg + 1, args[next_arg], &inserts)) return false;
    ++next_arg;
  }
  // Surplus arguments fail as well: "%d" with two arguments prints nothing.
  if (next_arg != args.size()) return false;
  std::u16string result;
  if (zhk::win32::FormatInserts(inserts, &args, false, 0, &result) != ERROR_SUCCESS) return false;
  *out = std::move(result);
  return true;
}

void WriteText(std::u16string_view text) {
  std::string bytes = ToUtf8(text);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop resumes at `done`; an interrupted call
    // is simply repeated.
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // told at exit (GuardStandardStreams), as the tool's own texts go here
      NoteStandardOutputFailure(n < 0 ? errno : 0);
      return;
    }
    done += std::size_t(n);
  }
}

void PrintFormat(std::u16string_view format, const TextArgs& args) {
  std::u16string text;
  if (FormatText(format, args, &text)) WriteText(text);
}

void PrintText(ULONG id) { PrintFormat(u"%s.\n", {LoadText(id)}); }

void PrintHeading(ULONG id) {
  PrintFormat(u"%s\n", {LoadText(id)});
  PrintFormat(u"%s\n", {LoadText(kTextRule)});
}

// Ids follow the codes in runs: 0x20000000 to 0x2000000B are the low byte plus 72, 0x2000000C to
// 0x2000001D plus 73, 0x2000001E to 0x20000021 plus 79, and 0x20000022 to 0x20000029 plus 87.
// 0x2000001A has no case; the default gives it 99, the same number its run would.
ULONG FailureTextId(ULONG code) {
  switch (code) {
    case 5:
    case 0x80070005: return 117;
    case 0x20000000: return 72;
    case 0x20000001: return 73;
    case 0x20000002: return 74;
    case 0x20000003: return 75;
    case 0x20000004: return 76;
    case 0x20000005: return 77;
    case 0x20000006: return 78;
    case 0x20000007: return 79;
    case 0x20000008: return 80;
    case 0x20000009: return 81;
    case 0x2000000A: return 82;
    case 0x2000000B: return 83;
    case 0x2000000C: return 85;
    case 0x2000000D: return 86;
    case 0x2000000E: return 87;
    case 0x2000000F: return 88;
    case 0x20000010: return 89;
    case 0x20000011: return 90;
    case 0x20000012: return 91;
    case 0x20000013: return 92;
    case 0x20000014: return 93;
    case 0x20000015: return 94;
    case 0x20000016: return 95;
    case 0x20000017: return 96;
    case 0x20000018: return 97;
    case 0x20000019: return 98;
    case 0x2000001B: return 100;
    case 0x2000001C: return 101;
    case 0x2000001D: return 102;
    case 0x2000001E: return 109;
    case 0x2000001F: return 110;
    case 0x20000020: return 111;
    case 0x20000021: return 112;
    case 0x20000022: return 121;
    case 0x20000023: return 122;
    case 0x20000024: return 123;
    case 0x20000025: return 124;
    case 0x20000026: return 125;
    case 0x20000027: return 126;
    case 0x20000028: return 127;
    case 0x20000029: return 128;
    case 0x21000031:
    case RPC_S_SERVER_UNAVAILABLE: return 103;  // the node's service went away under an open session
    case 0x80004005: return 39;
    case 0x8007000E: return 104;
    default: return kUnknownErrorText;
  }
}

void PrintFailure(ULONG id, ULONG code) {
  if (code == 0) {
    PrintText(id);
    return;
  }
  WriteText(u"Failed. \n");
  const std::u16string text = FailureText(code);
  // Passed as an argument rather than as the format, so a '%' inside a system message is printed
  // as it stands.
  PrintFormat(u"%s", {text.c_str()});
  WriteText(u".\n");
  // The node's management service reached no snapshot-disk driver: say what the node lacks.
  if (code == kDriverNotRunning) WriteText(kDriverNotRunningHint);
}

std::u16string FailureText(ULONG code) {
  const ULONG text = FailureTextId(code);
  std::u16string system = text == kUnknownErrorText ? FromUtf8(win32::SystemMessageLine(code)) : u"";
  // PrintFailure adds its own ".", so one from the system would show twice.
  if (!system.empty() && system.back() == u'.') system.pop_back();
  return system.empty() ? std::u16string(LoadText(text)) : system;
}

// Each non-null call overwrites the previous result; the buffer is separate from LoadText's pair,
// so a converted text can be used beside two loaded ones.
const WCHAR* ToWide(const char* text) {
  if (!text) return nullptr;
  WideCopy(g_wide_buffer, kTextChars, FromAnsi(text));
  return g_wide_buffer;
}

}  // namespace zhk::cli
