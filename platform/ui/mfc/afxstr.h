// CString: the framework's string, in a wide form (CStringW) and an 8-bit form (CStringA). Values, not
// references: copies are independent.
//
// Character mode. A program or module built with _MBCS defined (its target's compile definitions)
// is an 8-bit build: CString is CStringA, TCHAR is char, _T("x") is "x". Otherwise CString, TCHAR and
// _T are wide. The framework's calls take both forms, so one library serves both kinds of program.
//
// Format takes printf's conversions (flags, width, precision, h/l/ll/I64 sizes, d i u x X o c s f e g
// p %); in a wide format %s is a wide string and %S an 8-bit one, in an 8-bit format the other way round.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <string>
#include <string_view>

#include "base/types.h"

namespace zhk::ui::mfc {
// vsnprintf-like formatting into `out` (appended), for both character sizes.
void FormatInto(std::u16string& out, const char16_t* format, va_list args);
void FormatInto(std::string& out, const char* format, va_list args);
BOOL LoadResourceString(std::uint32_t id, std::u16string* text);
void Assign(std::u16string& out, const std::u16string& text);
void Assign(std::string& out, const std::u16string& text);  // in the 8-bit code page
}  // namespace zhk::ui::mfc

template <typename CharT>
class CStringT {
 public:
  using XCHAR = CharT;
  using PCXSTR = const CharT*;

  CStringT() = default;
  CStringT(const CharT* text) : s_(text != nullptr ? text : Nothing()) {}
  CStringT(const CharT* text, int length) : s_(text, std::size_t(std::max(length, 0))) {}
  CStringT(CharT c, int repeat = 1) : s_(std::size_t(std::max(repeat, 0)), c) {}
  CStringT(std::basic_string_view<CharT> text) : s_(text) {}
  CStringT(const std::basic_string<CharT>& text) : s_(text) {}

  int GetLength() const { return int(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  operator const CharT*() const { return s_.c_str(); }
  const CharT* GetString() const { return s_.c_str(); }
  const std::basic_string<CharT>& str() const { return s_; }
  CharT GetAt(int i) const { return s_.at(std::size_t(i)); }
  CharT operator[](int i) const { return GetAt(i); }
  void SetAt(int i, CharT c) { s_.at(std::size_t(i)) = c; }

  CStringT& operator=(const CharT* text) {
    s_ = text != nullptr ? text : Nothing();
    return *this;
  }
  CStringT& operator+=(const CStringT& o) {
    s_ += o.s_;
    return *this;
  }
  CStringT& operator+=(const CharT* o) {
    if (o != nullptr) s_ += o;
    return *this;
  }
  CStringT& operator+=(CharT c) {
    s_ += c;
    return *this;
  }
  friend CStringT operator+(CStringT a, const CStringT& b) { return a += b; }
  friend CStringT operator+(CStringT a, const CharT* b) { return a += b; }
  friend CStringT operator+(const CharT* a, const CStringT& b) { return CStringT(a) += b; }
  friend CStringT operator+(CStringT a, CharT b) { return a += b; }
  friend bool operator==(const CStringT& a, const CStringT& b) { return a.s_ == b.s_; }
  friend bool operator==(const CStringT& a, const CharT* b) { return b != nullptr && a.s_ == b; }
  friend bool operator<(const CStringT& a, const CStringT& b) { return a.s_ < b.s_; }

  int Compare(const CharT* o) const { return s_.compare(o != nullptr ? o : Nothing()) < 0 ? -1 : s_ == o ? 0 : 1; }
  // Without regard to the case of ASCII letters.
  int CompareNoCase(const CharT* o) const {
    CStringT a(*this), b(o);
    a.MakeLower();
    b.MakeLower();
    return a.Compare(b);
  }

  CStringT Left(int count) const { return CStringT(s_.substr(0, std::size_t(std::clamp(count, 0, GetLength())))); }
  CStringT Right(int count) const {
    int n = std::clamp(count, 0, GetLength());
    return CStringT(s_.substr(s_.size() - std::size_t(n)));
  }
  CStringT Mid(int first, int count = -1) const {
    first = std::clamp(first, 0, GetLength());
    int n = count < 0 ? GetLength() - first : std::min(count, GetLength() - first);
    return CStringT(s_.substr(std::size_t(first), std::size_t(n)));
  }
  int Find(CharT c, int start = 0) const { return Pos(s_.find(c, std::size_t(std::max(start, 0)))); }
  int Find(const CharT* sub, int start = 0) const { return Pos(s_.find(sub, std::size_t(std::max(start, 0)))); }
  int ReverseFind(CharT c) const { return Pos(s_.rfind(c)); }

  CStringT& MakeUpper() {
    for (CharT& c : s_) c = c >= 'a' && c <= 'z' ? CharT(c - 'a' + 'A') : c;
    return *this;
  }
  CStringT& MakeLower() {
    for (CharT& c : s_) c = c >= 'A' && c <= 'Z' ? CharT(c - 'A' + 'a') : c;
    return *this;
  }
  // Blanks are space, tab, carriage return and line feed.
  CStringT& TrimLeft() {
    s_.erase(0, std::min(s_.find_first_not_of(Blanks()), s_.size()));
    return *this;
  }
  CStringT& TrimRight() {
    auto last = s_.find_last_not_of(Blanks());
    s_.erase(last == std::basic_string<CharT>::npos ? 0 : last + 1);
    return *this;
  }
  CStringT& Trim() { return TrimRight().TrimLeft(); }
  int Replace(const CharT* from, const CharT* to) {
    std::basic_string_view<CharT> f(from), t(to);
    if (f.empty()) return 0;
    int count = 0;
    for (std::size_t at = s_.find(f); at != std::basic_string<CharT>::npos; at = s_.find(f, at + t.size())) {
      s_.replace(at, f.size(), t);
      ++count;
    }
    return count;
  }

  // Room for at least `length` characters plus the terminator; ReleaseBuffer takes the text up to the
  // terminator (or `length` characters).
  CharT* GetBuffer(int length) {
    if (int(s_.size()) < length) s_.resize(std::size_t(length));
    return s_.data();
  }
  CharT* GetBufferSetLength(int length) {
    s_.resize(std::size_t(std::max(length, 0)));
    return s_.data();
  }
  void ReleaseBuffer(int length = -1) {
    s_.resize(length < 0 ? std::basic_string_view<CharT>(s_.c_str()).size() : std::size_t(length));
  }

  // The string `id` of the resource module (AfxGetResourceHandle); FALSE (and empty) without one.
  BOOL LoadString(std::uint32_t id) {
    std::u16string text;
    BOOL found = zhk::ui::mfc::LoadResourceString(id, &text);
    zhk::ui::mfc::Assign(s_, text);
    return found;
  }

  void Format(const CharT* format, ...) {
    va_list args;
    va_start(args, format);
    s_.clear();
    zhk::ui::mfc::FormatInto(s_, format, args);
    va_end(args);
  }
  void AppendFormat(const CharT* format, ...) {
    va_list args;
    va_start(args, format);
    zhk::ui::mfc::FormatInto(s_, format, args);
    va_end(args);
  }

 private:
  static const CharT* Nothing() {
    static const CharT nothing[1] = {0};
    return nothing;
  }
  static const CharT* Blanks() {
    static const CharT blanks[] = {' ', '\t', '\r', '\n', 0};
    return blanks;
  }
  static int Pos(std::size_t at) { return at == std::basic_string<CharT>::npos ? -1 : int(at); }

  std::basic_string<CharT> s_;
};

using CStringW = CStringT<char16_t>;
using CStringA = CStringT<char>;
#ifdef _MBCS
using CString = CStringA;
using LPCTSTR = const char*;
using LPTSTR = char*;
using TCHAR = char;
#define _T(x) x
#else
using CString = CStringW;
using LPCTSTR = const char16_t*;
using LPTSTR = char16_t*;
using TCHAR = char16_t;
#define _T(x) u##x
#endif
