/*
 * Conversions between UTF-16, UTF-8 and Windows-1252, next to measuring, cutting and case-blind
 * comparing of wide text. Decoding and encoding meet in a single code point: each UTF-8 direction
 * builds one, then hands it to the append helper of the other form. Malformed or unmappable input
 * never stops a conversion; a substitute goes out and the caller's flag is cleared. Nothing is
 * shared but a constant table, read by index one way and searched the other.
 */
#include "base/strings.h"

#include <algorithm>

namespace zhk {
namespace {

// Windows-1252 bytes 0x80-0x9F. Undefined bytes map to the C1 control of the same number.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Only clears: each conversion sets the flag to true at its start, so one bad character marks the
// whole result, whatever follows.
void Fail(bool* ok) {
  if (ok) *ok = false;
}

// Takes one to four bytes by size, six bits to each continuation byte: U+20AC becomes E2 82 AC.
// Range and surrogates are the caller's to check.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += char16_t(cp);
  } else {
    // The remaining 20 bits split into two tens: U+1F600 leaves 0xF600, giving D83D DE00.
    cp -= 0x10000;
    out += char16_t(0xD800 + (cp >> 10));
    out += char16_t(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::size_t WideLength(const char16_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

std::size_t WideLength(const char16_t* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

std::u16string_view CutUnits(std::u16string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  // s[n] can be read because s is longer than max here. A cut of 1 through a leading pair leaves
  // nothing.
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF && s[n] >= 0xDC00 && s[n] <= 0xDFFF) --n;
  return s.substr(0, n);
}

bool WideCopy(char16_t* dst, std::size_t room, std::u16string_view src) {
  if (room == 0) return false;
  // One unit is held back for the terminator, so room 1 yields an empty string.
  std::u16string_view copied = CutUnits(src, room - 1);
  std::copy_n(copied.data(), copied.size(), dst);
  dst[copied.size()] = 0;
  return copied.size() == src.size();
}

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
  if (c < 0x100) {
    // 0xF7 is the division sign, no letter; without the exception it would fold to the
    // multiplication sign at 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    // The capital of this letter lies outside Latin-1, so subtracting 0x20 would not reach it.
    if (c == 0xFF) return 0x178;
    return c;
  }
  if (c < 0x180) {
    // Latin Extended-A pairs capital and small letters in neighbouring code points, with the capital
    // on the even one in 0x100-0x137 and 0x14A-0x177 and on the odd one in 0x139-0x148 and 0x179-0x17E.
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && (c & 1)) return char16_t(c - 1);
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !(c & 1)) return char16_t(c - 1);
  }
  return c;
}

std::u16string FoldCase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string ToUtf8(std::u16string_view s, bool* ok) {
  if (ok) *ok = true;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The bounds test comes before the look at the next unit, so a high half at the very end
    // counts as unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Fail(ok);
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string FromUtf8(std::string_view s, bool* ok) {
  if (ok) *ok = true;
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += char16_t(b);
      ++i;
      continue;
    }
    // Lead bytes C0, C1 and F5 upwards, and continuation bytes without a lead, get -1 and are
    // refused.
    int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : -1;
    char32_t cp = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : (b & 0x1F);
    bool good = extra > 0;
    int taken = 1;
    if (good) {
      for (int k = 1; k <= extra; ++k) {
        // A sequence cut off by the end of input fails like one with a wrong byte; `taken` then
        // counts just the bytes that belonged to it.
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
          good = false;
          break;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        ++taken;
      }
    }
    // Refuse over-long forms, surrogates and code points beyond U+10FFFF.
    if (good && ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF))) {
      good = false;
    }
    if (!good) {
      Fail(ok);
      out += char16_t(0xFFFD);
      // In E2 82 41 two bytes are skipped for one U+FFFD, and the 41 is still read as 'A'.
      i += taken;  // skip the lead byte and the continuation bytes that were valid
      continue;
    }
    AppendUtf16(out, cp);
    i += taken;
  }
  return out;
}

std::string ToAnsi(std::u16string_view s, bool* ok) {
  if (ok) *ok = true;
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += char(c);
      continue;
    }
    // Finds U+20AC at index 0, giving byte 0x80. A surrogate pair is looked up half by half and so
    // becomes two question marks.
    const char16_t* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), c);
    if (hit != std::end(kCp1252High)) {
      out += char(0x80 + (hit - kCp1252High));
    } else {
      Fail(ok);
      out += '?';
    }
  }
  return out;
}

std::u16string FromAnsi(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would miss the range test and
    // widen wrongly.
    auto b = static_cast<unsigned char>(ch);
    out += (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : char16_t(b);
  }
  return out;
}

}  // namespace zhk
