// The formatting behind CString::Format, for wide and 8-bit formats: numbers go through the C
// library's printf with the conversion as written; strings are copied with their width and precision.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "ui/mfc/afxstr.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::ui::mfc {
namespace {

// Walks a printf format one conversion at a time and appends the result to a string of either
// character width. Each conversion is rebuilt as a small 8-bit spec; numbers go through snprintf
// with it, while strings are gathered as UTF-16, cut and padded here, then handed to Append.
// FormatInto picks the width by overload and adds to what the output already holds.
// LoadResourceString and the Assign pair bring resource text into the same string types.
template <typename CharT>
void Append(std::basic_string<CharT>& out, std::u16string_view text);
template <>
void Append(std::u16string& out, std::u16string_view text) {
  out += text;
}
template <>
void Append(std::string& out, std::u16string_view text) {
  out += zhk::ToAnsi(text);
}

template <typename CharT>
void Format(std::basic_string<CharT>& out, const CharT* format, va_list args) {
  if (format == nullptr) return;
  for (const CharT* p = format; *p != 0; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // One conversion: %[flags][width][.precision][size]type, in 8 bits for printf.
    std::string spec = "%";
    const CharT* q = p + 1;
    while (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '0') spec += char(*q++);
    int width = -1, precision = -1;
    if (*q == '*') {
      width = va_arg(args, int);
      // The sign goes into spec with the number: a width argument of -5 gives "%-5", which
      // left-aligns for printf and for the string branch alike.
      spec += std::to_string(width);
      ++q;
    } else {
      while (*q >= '0' && *q <= '9') spec += char(*q++);
    }
    if (*q == '.') {
      spec += char(*q++);
      if (*q == '*') {
        precision = va_arg(args, int);
        spec += std::to_string(precision);
        ++q;
      } else {
        precision = 0;
        while (*q >= '0' && *q <= '9') {
          precision = precision * 10 + int(*q - '0');
          spec += char(*q++);
        }
      }
    }
    // Size letters stay out of spec, since number() adds the size that fits the value it is
    // passed.
    int longs = 0;
    bool is_short = false;
    for (;; ++q) {
      if (*q == 'l') {
        ++longs;
      } else if (*q == 'h') {
        is_short = true;
      } else if (*q == 'I' && q[1] == '6' && q[2] == '4') {
        longs = 2;
        q += 2;
      } else {
        break;
      }
    }
    CharT type = *q;
    // A format that ends inside a conversion, such as "50%", drops that conversion and stops
    // before reading past the terminator.
    if (type == 0) break;
    p = q;
    char buffer[512];
    // The value must already have the type that size and the conversion letter name, as snprintf
    // goes by the spec alone. Output past 511 characters is cut.
    auto number = [&](auto value, const char* size) {
      std::string f = spec + size + char(type);
      std::snprintf(buffer, sizeof buffer, f.c_str(), value);
      for (const char* b = buffer; *b != 0; ++b) out += CharT(static_cast<unsigned char>(*b));
    };
    switch (type) {
      case '%':
        out += CharT('%');
        break;
      case 'd':
      case 'i':
        if (longs >= 2) {
          number(va_arg(args, long long), "ll");
        } else if (longs == 1) {
          // An 'l' argument is read as 32 bits and then widened to the platform's long, so the "l"
          // given to snprintf matches even where long has 64 bits.
          number(long(va_arg(args, std::int32_t)), "l");
        } else {
          number(is_short ? int(short(va_arg(args, int))) : va_arg(args, int), "");
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs >= 2) {
          number(va_arg(args, unsigned long long), "ll");
        } else if (longs == 1) {
          number((unsigned long)(va_arg(args, std::uint32_t)), "l");
        } else {
          number(is_short ? unsigned(std::uint16_t(va_arg(args, unsigned))) : va_arg(args, unsigned), "");
        }
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        number(va_arg(args, double), "");
        break;
      case 'p':
        number(va_arg(args, void*), "");
        break;
      case 'c':
      case 'C':
        out += CharT(va_arg(args, int));
        break;
      case 's':
      case 'S': {
        // The string of the format's own width unless the conversion says otherwise.
        bool wide = (type == 's') == (sizeof(CharT) == 2);
        if (longs > 0) wide = true;
        if (is_short) wide = false;
        std::u16string text;
        if (wide) {
          const char16_t* s = va_arg(args, const char16_t*);
          text = s != nullptr ? s : u"(null)";
        } else {
          const char* s = va_arg(args, const char*);
          text = zhk::FromAnsi(s != nullptr ? s : "(null)");
        }
        // Cutting comes before padding: "%8.3s" with "abcdef" leaves "abc", then pad is 8 - 3 = 5
        // spaces.
        if (precision >= 0 && text.size() > std::size_t(precision)) text.resize(std::size_t(precision));
        if (width < 0) {
          std::size_t at = spec.find_first_of("123456789");
          if (at != std::string::npos) width = std::atoi(spec.c_str() + at);
        }
        std::size_t pad = width > int(text.size()) ? std::size_t(width) - text.size() : 0;
        bool left = spec.find('-') != std::string::npos;
        if (!left) out.append(pad, CharT(' '));
        Append(out, text);
        if (left) out.append(pad, CharT(' '));
        break;
      }
      // An unknown type is written back as '%' and its letter, without flags or width: "%5y" gives
      // "%y".
      default:
        out += CharT('%');
        out += type;
        break;
    }
  }
}

}  // namespace

void FormatInto(std::u16string& out, const char16_t* format, va_list args) { Format(out, format, args); }
void FormatInto(std::string& out, const char* format, va_list args) { Format(out, format, args); }

BOOL LoadResourceString(std::uint32_t id, std::u16string* text) {
  text->clear();
  const WCHAR* found = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource itself instead of
  // copying. That text need not end in a null, so the returned length bounds the copy below.
  int length = LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&found), 0);
  // A missing id and an empty string both end here, with text already cleared.
  if (length <= 0 || found == nullptr) return FALSE;
  text->assign(reinterpret_cast<const char16_t*>(found), std::size_t(length));
  return TRUE;
}

void Assign(std::u16string& out, const std::u16string& text) { out = text; }
void Assign(std::string& out, const std::u16string& text) { out = zhk::ToAnsi(text); }

}  // namespace zhk::ui::mfc
