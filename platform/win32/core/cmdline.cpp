// The process's command line and its splitting into arguments.
#include "win32/cmdline.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/memory.h"

namespace {

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::u16string Quote(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  std::size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one of its own.
    out.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, u'\\');  // before the closing quote
  out.push_back(u'"');
  return out;
}

const std::u16string& Line() {
  static const std::u16string* line = [] {
    auto* s = new std::u16string;
    for (const std::string& a : OwnArguments()) {
      if (!s->empty()) s->push_back(u' ');
      *s += Quote(zhk::FromUtf8(a));
    }
    return s;
  }();
  return *line;
}

// Splits by the platform's rules: blanks separate outside quotes; 2n backslashes before a quote are
// n backslashes and the quote opens or closes; 2n + 1 are n and a literal quote; "" inside quotes is
// one quote; the program name (the first argument) takes no backslash rules.
std::vector<std::u16string> Split(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  // The program name: up to the next blank, or inside quotes.
  std::u16string first;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') first.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') first.push_back(line[i++]);
  }
  args.push_back(first);
  while (true) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size()) {
      char16_t c = line[i];
      if (c == u'\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == u' ' || c == u'\t')) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace

const WCHAR* GetCommandLineW() { return Line().c_str(); }

const char* GetCommandLineA() {
  static const std::string* narrow = new std::string(zhk::ToAnsi(Line()));
  return narrow->c_str();
}

LPWSTR* CommandLineToArgvW(const WCHAR* line, int* count) {
  if (line == nullptr || count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (line[0] == 0) {
    std::vector<std::string> own = OwnArguments();
    args.push_back(own.empty() ? u"" : zhk::FromUtf8(own[0]));
  } else {
    args = Split(line);
  }
  // One block: the pointers, then the texts.
  std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const std::u16string& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block == nullptr) return nullptr;
  auto** pointers = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (std::size_t k = 0; k < args.size(); ++k) {
    pointers[k] = text;
    std::memcpy(text, args[k].data(), args[k].size() * sizeof(WCHAR));
    text[args[k].size()] = 0;
    text += args[k].size() + 1;
  }
  pointers[args.size()] = nullptr;
  *count = int(args.size());
  return pointers;
}
