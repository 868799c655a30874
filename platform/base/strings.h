// Wide (UTF-16) strings and their conversions.
//
// Wide text is UTF-16 in char16_t; it becomes UTF-8 only at the terminal and in files meant for people.
// The platform's 8-bit code page ("ANSI" strings) is taken to be Windows-1252 here: Latin-1 plus the
// printable characters in 0x80-0x9F; the five bytes that code page leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) map to the C1 control with the same number, so every byte string converts both ways.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/types.h"

namespace zhk {

// Length of a NUL-terminated wide string, in code units.
std::size_t WideLength(const char16_t* s);
// Same, but reads at most `max` units (answers `max` when no terminator was found within them).
std::size_t WideLength(const char16_t* s, std::size_t max);

// The longest start of `s` of at most `max` code units that ends between two characters: where `max`
// falls inside a surrogate pair, the pair's high half is left out too.
std::u16string_view CutUnits(std::u16string_view s, std::size_t max);

// Copies `src` with its terminator into `dst` of `room` units. When it does not fit, copies what fits
// (CutUnits: never half a character; still terminated, when room > 0) and answers false.
bool WideCopy(char16_t* dst, std::size_t room, std::u16string_view src);

// Case folding used wherever the system compares names without case (registry keys and values,
// device and node names): ASCII letters and the Latin-1 and Latin Extended-A letters fold to upper
// case. Other characters compare as they are.
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view s);
// <0, 0, >0 as a, folded, sorts before, equal to or after b, folded (by code unit).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return CompareNoCase(a, b) == 0;
}

// UTF-16 <-> UTF-8. A malformed sequence (an unpaired surrogate, a bad UTF-8 byte) becomes U+FFFD and
// clears *ok when given.
std::string ToUtf8(std::u16string_view s, bool* ok = nullptr);
std::u16string FromUtf8(std::string_view s, bool* ok = nullptr);

// UTF-16 <-> the 8-bit code page (Windows-1252). Characters the code page lacks become '?' and clear
// *ok when given.
std::string ToAnsi(std::u16string_view s, bool* ok = nullptr);
std::u16string FromAnsi(std::string_view s);

}  // namespace zhk
