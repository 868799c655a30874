// FormatMessage: message lookup, the insert language, and the copy into the caller's buffer.
#include "win32/message.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/memory.h"

// A message module handle is a pointer to one of these. The name is matched without regard to
// case, and the texts are keyed by message id.
struct HINSTANCE__ {
  std::u16string name;
  std::map<DWORD, std::u16string> messages;
};

namespace zhk::win32 {
namespace {

// Guards the list of tables and the contents of each one. The functions ending in Locked expect
// the caller to hold it already; it is not recursive, so they must not take it again.
std::mutex g_tables_mu;
// Tables are never freed: a handle stays valid for the process's life.
std::vector<std::unique_ptr<HINSTANCE__>>& Tables() {
  // Each table is held by pointer so that its address, which is the handle, stays put when the
  // vector grows.
  static auto* tables = new std::vector<std::unique_ptr<HINSTANCE__>>();
  return *tables;
}

HINSTANCE__* FindTableLocked(std::u16string_view name) {
  for (auto& t : Tables()) {
    if (EqualNoCase(t->name, name)) return t.get();
  }
  return nullptr;
}

// Compares addresses only and never reads through the handle, so a pointer that is not one of the
// tables can be tested here before anything dereferences it.
bool IsTableLocked(HMODULE module) {
  for (auto& t : Tables()) {
    if (t.get() == module) return true;
  }
  return false;
}

// One parsed "!fmt!" specification.
struct Spec {
  // The defaults describe a plain string insert: "%1" with no "!fmt!" part is formatted exactly as
  // "%1!s!" would be.
  bool left = false, plus = false, blank = false, alternate = false, zero = false;
  std::uint32_t width = 0;
  bool has_precision = false;
  std::uint32_t precision = 0;
  enum class Size { Default, Short, Long, LongLong, Wide } size = Size::Default;
  char conversion = 's';
};

// Reads decimal digits from *i onwards and leaves *i behind the last one. The limit is tested
// after each digit, so the 64-bit sum cannot overflow however long the run is. False means no
// digits or a number above kMaxInsertWidth.
bool ParseNumber(std::u16string_view s, std::size_t* i, std::uint32_t* value) {
  std::uint64_t v = 0;
  const std::size_t start = *i;
  while (*i < s.size() && s[*i] >= u'0' && s[*i] <= u'9') {
    v = v * 10 + (s[*i] - u'0');
    if (v > kMaxInsertWidth) return false;
    ++*i;
  }
  *value = std::uint32_t(v);
  return *i > start;
}

// Parses the text between the '!'s; false when it is not one complete specification.
bool ParseSpec(std::u16string_view s, Spec* spec) {
  // The order is flags, width, precision, size, conversion. For "-08.3I64x" the loop takes '-' and
  // '0' as flags, then come width 8, precision 3, size LongLong and conversion 'x'. A leading zero
  // is thus always a flag and never part of the width.
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'-') spec->left = true;
    else if (c == u'+') spec->plus = true;
    else if (c == u' ') spec->blank = true;
    else if (c == u'#') spec->alternate = true;
    else if (c == u'0') spec->zero = true;
    else break;
  }
  if (i < s.size() && s[i] >= u'1' && s[i] <= u'9') {
    if (!ParseNumber(s, &i, &spec->width)) return false;
  }
  if (i < s.size() && s[i] == u'.') {
    ++i;
    // A point without digits counts as precision 0, which differs from having no precision: it
    // empties a text and prints the number zero as no digits.
    spec->has_precision = true;
    if (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      if (!ParseNumber(s, &i, &spec->precision)) return false;
    }
  }
  const std::u16string_view rest = s.substr(i);
  auto take = [&](std::u16string_view prefix, Spec::Size size) {
    if (rest.substr(0, prefix.size()) != prefix) return false;
    i += prefix.size();
    spec->size = size;
    return true;
  };
  // The first match ends the chain, so "ll" must be tried before "l"; otherwise "lld" would lose
  // one 'l' and fail the check below for a single remaining character.
  take(u"I64", Spec::Size::LongLong) || take(u"I32", Spec::Size::Long) ||
      take(u"ll", Spec::Size::LongLong) || take(u"l", Spec::Size::Long) ||
      take(u"h", Spec::Size::Short) || take(u"w", Spec::Size::Wide);
  if (i + 1 != s.size()) return false;  // exactly one conversion character must remain
  switch (s[i]) {
    case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
    case u'c': case u'C': case u's': case u'S':
      spec->conversion = char(s[i]);
      return true;
    default:
      return false;  // floating point, pointers, '*' widths and unknown letters
  }
}

void Pad(std::u16string* out, std::size_t count, char16_t c) { out->append(count, c); }

// Reduces the raw value to the size's width, splits it into sign and magnitude, and builds prefix
// and digits apart so that zero fill can go between them. The default size is 32 bits, so higher
// bits of the argument are dropped unless the size is LongLong.
void FormatInteger(const Spec& spec, std::uint64_t raw, std::u16string* out) {
  unsigned bits = 32;
  if (spec.size == Spec::Size::Short) bits = 16;
  if (spec.size == Spec::Size::LongLong) bits = 64;
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
  std::uint64_t magnitude = raw & mask;
  const bool is_signed = spec.conversion == 'd' || spec.conversion == 'i';
  bool negative = false;
  // Two's complement at the reduced width: with size Short, raw 0xFFFF has bit 15 set and its
  // magnitude becomes 1, giving -1.
  if (is_signed && bits < 64 && (magnitude >> (bits - 1)) & 1) {
    negative = true;
    magnitude = ((~magnitude) + 1) & mask;
  } else if (is_signed && bits == 64 && std::int64_t(magnitude) < 0) {
    negative = true;
    // The negation is done unsigned, so the lowest 64-bit value keeps its magnitude of 2^63
    // without signed overflow.
    magnitude = ~magnitude + 1;
  }
  const unsigned base = spec.conversion == 'o' ? 8 : (spec.conversion == 'x' || spec.conversion == 'X') ? 16 : 10;
  const char* digits_set = spec.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string digits;
  for (std::uint64_t v = magnitude; v != 0; v /= base) digits.insert(digits.begin(), char16_t(digits_set[v % base]));
  // The digit loop yields nothing for zero. Without a precision that becomes "0"; with precision 0
  // it stays empty, and a larger precision pads it with zeros below.
  if (!spec.has_precision && digits.empty()) digits = u"0";
  if (spec.has_precision && digits.size() < spec.precision) digits.insert(0, spec.precision - digits.size(), u'0');
  std::u16string prefix;
  if (is_signed) {
    if (negative) prefix = u"-";
    else if (spec.plus) prefix = u"+";
    else if (spec.blank) prefix = u" ";
  }
  if (spec.alternate && magnitude != 0 && base == 16) prefix += spec.conversion == 'X' ? u"0X" : u"0x";
  // The octal mark is a leading zero within the digits, added only if the precision has not
  // already put one there: 8 gives "010", and zero with precision 0 gives "0".
  if (spec.alternate && base == 8 && (digits.empty() || digits[0] != u'0')) digits.insert(0, 1, u'0');
  const std::size_t length = prefix.size() + digits.size();
  const std::size_t fill = spec.width > length ? spec.width - length : 0;
  if (spec.left) {
    *out += prefix + digits;
    // Left alignment overrides the zero flag, and a precision turns zero fill off. For -42, "05d"
    // has length 3 and fill 2 and gives "-0042", while "08.4d" gives three blanks and then
    // "-0042".
    Pad(out, fill, u' ');
  } else if (spec.zero && !spec.has_precision) {
    *out += prefix;
    Pad(out, fill, u'0');
    *out += digits;
  } else {
    Pad(out, fill, u' ');
    *out += prefix + digits;
  }
}

void FormatText(const Spec& spec, std::u16string_view text, std::u16string* out) {
  // The cut comes before the fill is measured: "8.3s" on "abcdef" gives five blanks and "abc". The
  // zero flag has no effect on texts.
  if (spec.has_precision && text.size() > spec.precision) text = text.substr(0, spec.precision);
  const std::size_t fill = spec.width > text.size() ? spec.width - text.size() : 0;
  if (!spec.left) Pad(out, fill, u' ');
  *out += text;
  if (spec.left) Pad(out, fill, u' ');
}

// Formats one argument; false when its kind does not fit the conversion.
bool FormatOne(const Spec& spec, const FormatArg& arg, bool narrow_output, std::u16string* out) {
  switch (spec.conversion) {
    case 's':
    case 'S': {
      std::u16string text;
      // The argument's own kind decides how the text is read, so 's' and 'S' behave alike here. A
      // number is refused rather than taken for a pointer, which means a bare "%1" needs a text
      // argument.
      switch (arg.kind()) {
        case FormatArg::Kind::Wide: text = arg.wide(); break;
        case FormatArg::Kind::Narrow: text = FromAnsi(arg.narrow()); break;
        case FormatArg::Kind::Null: text = u"(null)"; break;
        case FormatArg::Kind::Number: return false;
      }
      FormatText(spec, text, out);
      return true;
    }
    case 'c':
    case 'C': {
      if (arg.kind() != FormatArg::Kind::Number) return false;
      // An 8-bit character goes through the code page; a wide one is taken as it is.
      // "c" is a character of the output's width, "C" of the other; "h" is 8-bit, "l"/"w" wide.
      bool narrow = (spec.conversion == 'c') == narrow_output;
      if (spec.size == Spec::Size::Short) narrow = true;
      if (spec.size == Spec::Size::Long || spec.size == Spec::Size::Wide) narrow = false;
      const char16_t c = narrow ? FromAnsi(std::string(1, char(arg.number() & 0xFF)))[0]
                                : char16_t(arg.number() & 0xFFFF);
      FormatText(spec, std::u16string_view(&c, 1), out);
      return true;
    }
    default:
      // Texts and null arguments do not fit an integer conversion, and the whole message then
      // fails.
      if (arg.kind() != FormatArg::Kind::Number) return false;
      FormatInteger(spec, arg.number(), out);
      return true;
  }
}

}  // namespace

HMODULE RegisterMessageTable(std::u16string_view module_name, const std::vector<MessageTableEntry>& entries) {
  std::lock_guard<std::mutex> lock(g_tables_mu);
  // Registering a known name again refills the same table, so handles given out earlier stay valid
  // and see the new texts. Old messages are dropped first, and for a repeated id the last entry
  // wins.
  HINSTANCE__* table = FindTableLocked(module_name);
  if (table == nullptr) {
    Tables().push_back(std::make_unique<HINSTANCE__>());
    table = Tables().back().get();
    table->name = std::u16string(module_name);
  }
  table->messages.clear();
  for (const MessageTableEntry& e : entries) table->messages[e.id] = std::u16string(e.text);
  return table;
}

bool IsMessageModule(HMODULE module) {
  std::lock_guard<std::mutex> lock(g_tables_mu);
  return module != nullptr && IsTableLocked(module);
}

HMODULE FindMessageModule(std::u16string_view module_name) {
  // Called before the lock is taken: registering a table locks the same mutex, and doing that
  // while holding it would deadlock.
  NtdllMessageModule();
  std::lock_guard<std::mutex> lock(g_tables_mu);
  return FindTableLocked(module_name);
}

bool LookupMessage(HMODULE module, DWORD id, std::u16string* text) {
  std::lock_guard<std::mutex> lock(g_tables_mu);
  // The handle must be proven to be a table before its messages are read, because callers may pass
  // an arbitrary pointer.
  if (module == nullptr || !IsTableLocked(module)) return false;
  auto it = module->messages.find(id);
  if (it == module->messages.end()) return false;
  *text = it->second;
  return true;
}

// Expands the template in a single pass and appends to *out. Argument texts are not scanned again,
// so a '%' inside one comes out as it is. After a failure *out may hold a partial result, which
// the caller must discard.
DWORD FormatInserts(std::u16string_view text, const FormatArgs* args, bool narrow_output, DWORD flags,
                    std::u16string* out) {
  out->clear();
  if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
    *out = text;
    return ERROR_SUCCESS;
  }
  // Any nonzero value in the mask has the same effect. Only line breaks written in the template
  // turn into blanks; %n and %r still produce theirs.
  const bool join_lines = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Stops runaway growth early. One insert can still pass the limit in the last round, hence the
    // second check after the loop.
    if (out->size() > kMaxMessageLength) return ERROR_INVALID_PARAMETER;
    const char16_t c = text[i];
    if (c != u'%') {
      if (join_lines && (c == u'\r' || c == u'\n')) {
        // One blank for CR LF, LF or a lone CR.
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        *out += u' ';
      } else {
        *out += c;
      }
      ++i;
      continue;
    }
    if (++i >= text.size()) return ERROR_INVALID_PARAMETER;  // '%' at the end
    const char16_t e = text[i++];
    switch (e) {
      // "%0" ends the message at once, and whatever follows it in the template is ignored.
      case u'0': return ERROR_SUCCESS;
      case u'n': *out += u"\r\n"; continue;
      case u'r': *out += u'\r'; continue;
      case u't': *out += u'\t'; continue;
      case u'%': case u'.': case u'!': case u' ': *out += e; continue;
      default: break;
    }
    if (e < u'1' || e > u'9') return ERROR_INVALID_PARAMETER;
    std::size_t number = e - u'0';
    // An insert number has at most two digits: "%12" is insert 12, and "%123" is insert 12
    // followed by a literal '3'.
    if (i < text.size() && text[i] >= u'0' && text[i] <= u'9') number = number * 10 + (text[i++] - u'0');
    Spec spec;
    if (i < text.size() && text[i] == u'!') {
      const std::size_t close = text.find(u'!', i + 1);
      if (close == std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
      if (!ParseSpec(text.substr(i + 1, close - i - 1), &spec)) return ERROR_INVALID_PARAMETER;
      i = close + 1;
    }
    // Insert numbers start at 1. Null arguments fail only when an insert is actually reached, so a
    // template without inserts works without them.
    if (args == nullptr || number > args->size()) return ERROR_INVALID_PARAMETER;
    if (!FormatOne(spec, (*args)[number - 1], narrow_output, out)) return ERROR_INVALID_PARAMETER;
  }
  if (out->size() > kMaxMessageLength) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace zhk::win32

namespace {

using zhk::win32::FormatArgs;

// Finds the template; answers ERROR_SUCCESS or the failure.
DWORD FindTemplate(DWORD flags, const void* source, DWORD message_id, bool narrow, std::u16string* text) {
  const DWORD sources = flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    // A string source cannot be combined with the other two, since source would have to be both a
    // text and a module.
    if (sources != FORMAT_MESSAGE_FROM_STRING || source == nullptr) return ERROR_INVALID_PARAMETER;
    *text = narrow ? zhk::FromAnsi(static_cast<const char*>(source))
                   : std::u16string(static_cast<const char16_t*>(source));
    return ERROR_SUCCESS;
  }
  if (sources == 0) return ERROR_INVALID_PARAMETER;
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    HMODULE module = static_cast<HMODULE>(const_cast<void*>(source));
    // A miss, including a null or unknown module, is not yet a failure: with both flags set the
    // search goes on to the system texts.
    if (zhk::win32::LookupMessage(module, message_id, text)) return ERROR_SUCCESS;
  }
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    if (const char16_t* system = zhk::win32::SystemMessageText(message_id)) {
      *text = system;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_MR_MID_NOT_FOUND;
}

// Both widths share this path: the template is made wide, expanded wide, and converted only at the
// end. Sizes and the returned length therefore count characters of the output type, which may be
// bytes, and leave out the terminator.
template <class Char>
DWORD FormatMessageT(DWORD flags, const void* source, DWORD message_id, Char* buffer, DWORD size,
                     const FormatArgs* arguments) {
  constexpr bool kNarrow = sizeof(Char) == 1;
  std::u16string text;
  DWORD error = FindTemplate(flags, source, message_id, kNarrow, &text);
  std::u16string formatted;
  if (error == ERROR_SUCCESS) error = zhk::win32::FormatInserts(text, arguments, kNarrow, flags, &formatted);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  std::basic_string<Char> result;
  if constexpr (kNarrow) {
    result = zhk::ToAnsi(formatted);
  } else {
    result = formatted;
  }
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode buffer is really the address of a pointer that receives the new block, and the
    // caller frees that block with LocalFree.
    Char** target = reinterpret_cast<Char**>(buffer);
    if (target == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Here size is a minimum, not a limit: a 5-character result with size 0 gets 6 units, and with
    // size 100 it gets 100.
    const std::size_t units = std::max<std::size_t>(size, result.size() + 1);
    Char* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
    if (block == nullptr) return 0;  // LocalAlloc set the last error
    std::memcpy(block, result.c_str(), (result.size() + 1) * sizeof(Char));
    *target = block;
  } else {
    if (buffer == nullptr && size != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // A message that does not fit is refused whole, with nothing written: 5 characters need size
    // 6. This also catches a null buffer with size 0, so the copy below never sees one.
    if (result.size() + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, result.c_str(), (result.size() + 1) * sizeof(Char));
  }
  // An empty message also returns 0, so clearing the last error is what lets a caller tell it from
  // a failure.
  SetLastError(ERROR_SUCCESS);
  return DWORD(result.size());
}

}  // namespace

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id, WCHAR* buffer,
                     DWORD size, const zhk::win32::FormatArgs* arguments) {
  return FormatMessageT(flags, source, message_id, buffer, size, arguments);
}

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, char* buffer,
                     DWORD size, const zhk::win32::FormatArgs* arguments) {
  return FormatMessageT(flags, source, message_id, buffer, size, arguments);
}
