/*
 * Reads and writes single keys in INI-style text files named by an absolute path. Both calls split
 * the file into lines and classify each line first as a section header, then as a key, comparing
 * names without regard to case. Reading stops at the first match, while writing rebuilds the full
 * list of lines and replaces the file in one step. Nothing is cached between calls.
 */
#include "win32/profile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fdio.h"
#include "base/strings.h"
#include "win32/errors.h"

namespace {

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const char* b) {
  return zhk::EqualNoCase(zhk::FromUtf8(a), zhk::FromUtf8(b));
}

bool Absolute(const char* file_name) { return file_name != nullptr && file_name[0] == '/'; }

bool ReadLines(const char* file_name, std::vector<std::string>* lines) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // The stream is binary, so the '\r' of a CRLF ending is still there and has to come off; files
    // with bare '\n' read the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

// "[name]" gives true and the name.
bool SectionLine(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  // Text after the first ']' is ignored, so "[boot] x" still names "boot".
  std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value" gives true with both trimmed.
bool KeyLine(const std::string& line, std::string* key, std::string* value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';') return false;
  std::size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  return true;
}

}  // namespace

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value, char* buffer,
                               DWORD size, const char* file_name) {
  if (buffer == nullptr || size == 0) return 0;
  std::string result = default_value ? default_value : "";
  std::vector<std::string> lines;
  if (section && key && Absolute(file_name) && ReadLines(file_name, &lines)) {
    bool in_section = false;
    for (const auto& line : lines) {
      std::string name, k, v;
      if (SectionLine(line, &name)) {
        in_section = SameName(name, section);
      } else if (in_section && KeyLine(line, &k, &v) && SameName(k, key)) {
        // One surrounding pair of quotes is removed, which lets a value keep outer blanks that
        // KeyLine would otherwise trim.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        result = v;
        break;
      }
    }
  }
  // One byte is held back for the terminator: "hello" with size 4 gives "hel" and returns 3.
  DWORD n = DWORD(std::min<std::size_t>(result.size(), size - 1));
  std::memcpy(buffer, result.data(), n);
  buffer[n] = 0;
  return n;
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file_name) {
  if (section == nullptr || !Absolute(file_name)) return zhk::win32::Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> lines;
  ReadLines(file_name, &lines);  // a missing file starts empty
  std::vector<std::string> out;
  bool in_section = false, found_section = false, done = false;
  // Adds the key at most once, since done also covers a line already replaced in place. With a
  // null value it adds nothing, which is how a key gets deleted.
  auto append_key = [&] {
    if (!done && key && value) out.push_back(std::string(key) + "=" + value);
    done = true;
  };
  for (const auto& line : lines) {
    std::string name, k, v;
    if (SectionLine(line, &name)) {
      // The target section ends here, so a missing key must go in before the next header is
      // copied. Writing b=2 into "[x]", "a=1", "[y]" puts it between "a=1" and "[y]".
      if (in_section) append_key();
      in_section = SameName(name, section);
      if (in_section) {
        found_section = true;
        if (key == nullptr) continue;  // the section goes
      }
      out.push_back(line);
      continue;
    }
    if (in_section) {
      if (key == nullptr) continue;
      if (KeyLine(line, &k, &v) && SameName(k, key)) {
        // The first matching line is replaced where it stands, and later duplicates are dropped.
        if (value && !done) out.push_back(std::string(key) + "=" + value);
        done = true;
        continue;
      }
    }
    out.push_back(line);
  }
  if (in_section) append_key();
  if (!found_section && key && value) {
    out.push_back(std::string("[") + section + "]");
    out.push_back(std::string(key) + "=" + value);
  }
  std::string text;
  for (const auto& line : out) text += line + "\r\n";
  // Whole or not at all, and never through a name that someone else could have put beside the file.
  if (!zhk::ReplaceWholeFile(file_name, text.data(), text.size(), 0666).empty()) {
    return zhk::win32::Fail(ERROR_WRITE_FAULT);
  }
  return TRUE;
}
