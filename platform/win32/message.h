// FormatMessage and message tables.
//
// A message table is a module's list of {message id, text}. A module registers its table in-process
// (RegisterMessageTable) and hands the answered HMODULE to FormatMessage with FORMAT_MESSAGE_FROM_HMODULE;
// FORMAT_MESSAGE_FROM_SYSTEM reads the system's texts of the Win32 error codes, and the module
// "ntdll.dll" (FindMessageModule) holds the texts of the NT status values. One language per table: the
// language id is not used to choose a text.
//
// Inserts. A text is copied with these sequences replaced:
//   %1 ... %99          the argument of that number, as "%s" would print it
//   %1!fmt!             the argument formatted by printf-style `fmt`: flags "-+ #0", a width, a
//                       precision ".N", a size "h", "l", "ll", "I32", "I64" or "w", and one conversion
//                       of "d i u o x X c C s S". Integers are 32-bit unless "ll"/"I64" says 64;
//                       "h" makes them 16-bit. "s" is a string of the output's width, "S" of the other,
//                       "ls"/"ws" always wide, "hs" always 8-bit (any string argument is converted).
//   %0                  ends the output here (no line end is added)
//   %n                  CR LF          %r  CR           %t  tab
//   %%  %.  %!  %<blank> the character itself
// Anything else after '%' (an unknown letter, '%' at the end, an unterminated or unknown "!fmt!", a
// width "*", a floating-point conversion, a width or precision above kMaxInsertWidth) is refused:
// FormatMessage answers 0 with ERROR_INVALID_PARAMETER and writes nothing. So is an insert whose
// argument was not given, or whose argument is of the wrong kind (a string for "d", a number for "s"):
// arguments are typed here, so no argument is ever read that was not given.
//
// FORMAT_MESSAGE_IGNORE_INSERTS copies the text unchanged. FORMAT_MESSAGE_ARGUMENT_ARRAY is accepted
// and changes nothing (the arguments are always an array). The low byte of the flags
// (FORMAT_MESSAGE_MAX_WIDTH_MASK) other than 0 turns each line end of the text itself (CR LF or LF)
// into one blank, keeping those of %n; no wrapping at a given width is done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/message_resource.h"
#include "base/types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr DWORD MAKELANGID(WORD primary, WORD sub) { return DWORD(sub) << 10 | primary; }

namespace zhk::win32 {

// One insert argument: a number or a string.
class FormatArg {
 public:
  enum class Kind { Number, Wide, Narrow, Null };

  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  FormatArg(T value) : kind_(Kind::Number), number_(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))) {
    if constexpr (std::is_unsigned_v<T>) number_ = static_cast<std::uint64_t>(value);
  }
  FormatArg(const char16_t* text) : kind_(text ? Kind::Wide : Kind::Null), wide_(text ? text : u"") {}
  FormatArg(const char* text) : kind_(text ? Kind::Narrow : Kind::Null), narrow_(text ? text : "") {}
  FormatArg(std::u16string_view text) : kind_(Kind::Wide), wide_(text) {}
  FormatArg(std::string_view text) : kind_(Kind::Narrow), narrow_(text) {}
  FormatArg(const std::u16string& text) : kind_(Kind::Wide), wide_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Narrow), narrow_(text) {}

  Kind kind() const { return kind_; }
  std::uint64_t number() const { return number_; }
  const std::u16string& wide() const { return wide_; }
  const std::string& narrow() const { return narrow_; }

 private:
  Kind kind_;
  std::uint64_t number_ = 0;
  std::u16string wide_;
  std::string narrow_;
};

using FormatArgs = std::vector<FormatArg>;

// Widths and precisions above this are refused (no insert makes megabytes of padding).
constexpr std::uint32_t kMaxInsertWidth = 4096;
// No formatted message is longer than this many characters; a longer one is refused with
// ERROR_INVALID_PARAMETER.
constexpr std::size_t kMaxMessageLength = 1 << 20;

// One message of a table: the same record a module's message-table resource is built from
// (base/message_resource.h), so one constexpr table serves both.
using MessageTableEntry = zhk::MessageText;

// Registers (or replaces) the message table of the module `module_name` (compared without case) and
// answers its handle. The handle stays valid for the life of the process.
HMODULE RegisterMessageTable(std::u16string_view module_name, const std::vector<MessageTableEntry>& entries);
// Whether `module` is the handle of a registered table.
bool IsMessageModule(HMODULE module);
// The handle of a registered table, or nullptr. "ntdll.dll" is always there.
HMODULE FindMessageModule(std::u16string_view module_name);
HMODULE NtdllMessageModule();
// The text of message `id` of `module`; false when the module is not a registered table or has no
// such message.
bool LookupMessage(HMODULE module, DWORD id, std::u16string* text);

// The system's text for a Win32 error code (ends in CR LF), or nullptr.
const char16_t* SystemMessageText(DWORD error);
// The same text in UTF-8 without its line end, for a program's message; empty when there is none.
std::string SystemMessageLine(DWORD error);
// "error N", and ", " with that text when there is one: how the node's programs report a failure.
std::string ErrorCodeAndText(DWORD error);

// The formatting itself, for callers that want a std::u16string: the template's inserts replaced as
// above. Answers ERROR_SUCCESS or ERROR_INVALID_PARAMETER.
DWORD FormatInserts(std::u16string_view text, const FormatArgs* args, bool narrow_output, DWORD flags,
                    std::u16string* out);

}  // namespace zhk::win32

// Answers the number of characters (W) or bytes (A) stored, without the terminator, or 0 with the
// thread's last error: ERROR_INSUFFICIENT_BUFFER when `size` is too small (nothing is stored),
// ERROR_MR_MID_NOT_FOUND when no text has the id, ERROR_INVALID_PARAMETER for a malformed insert or
// a missing argument. With FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` is really a WCHAR** (char**) that
// receives a block of at least `size` characters from LocalAlloc, freed with LocalFree.
// FORMAT_MESSAGE_FROM_STRING: `source` is the template (const WCHAR* / const char*).
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id, WCHAR* buffer,
                     DWORD size, const zhk::win32::FormatArgs* arguments);
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, char* buffer,
                     DWORD size, const zhk::win32::FormatArgs* arguments);
