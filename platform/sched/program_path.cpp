/*
 * Finds the executable for a job's program name in the directories of the node's Path value.
 * NodeProgramPath reads that value, expands its variables and splits it into directories;
 * ResolveProgram then searches them in order. Directories and files count only if their owner and
 * write permissions pass TrustedOwner.
 */
#include "sched/program_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace zhk::sched {
namespace {

// Accepts root or the given user as owner, and no write permission for group or others: mode 0755
// passes, 0775 does not.
bool TrustedOwner(const struct stat& st, uid_t trusted_uid) {
  return (st.st_uid == 0 || st.st_uid == trusted_uid) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Replaces %NAME% from this process's environment. An unset name and "%%" stay as they are, and
// inserted text is not expanded again.
std::string Expand(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (end != std::string::npos && end > i + 1) {
      const char* v = std::getenv(text.substr(i + 1, end - i - 1).c_str());
      if (v) {
        out += v;
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

// Without a slash among the allowed characters, and with "." and ".." excluded, a name cannot lead
// out of the directory it is joined to.
bool ValidProgramName(std::u16string_view name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
              c == u'-' || c == u'_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> NodeProgramPath(registry::Store* store) {
  std::vector<std::string> dirs;
  registry::KeyId key;
  registry::Value v;
  std::u16string text;
  if (!store || store->OpenKey(registry::kRegistryKey, kEnvironmentKey, &key) != ERROR_SUCCESS ||
      store->GetValue(key, u"Path", &v) != ERROR_SUCCESS || !v.AsString(&text)) {
    // A missing key, a missing value and one that is not a string all give an empty list, with
    // which ResolveProgram finds nothing.
    return dirs;
  }
  std::string all = Expand(ToUtf8(text));
  size_t start = 0;
  while (start <= all.size()) {
    size_t semi = all.find(';', start);
    if (semi == std::string::npos) semi = all.size();
    // Empty pieces are dropped, so "/a;;/b" gives two directories.
    if (semi > start) dirs.push_back(all.substr(start, semi - start));
    start = semi + 1;
  }
  return dirs;
}

DWORD SetNodeProgramPath(registry::Store* store, const std::vector<std::string>& dirs) {
  std::string all;
  // The separator is not escaped, so a directory holding a semicolon would be read back as two.
  for (const std::string& d : dirs) all += (all.empty() ? "" : ";") + d;
  registry::KeyId key;
  DWORD e = store->CreateKey(registry::kRegistryKey, kEnvironmentKey, &key);
  return e ? e : store->SetValue(key, u"Path", registry::Value::ExpandSz(FromUtf8(all)));
}

bool TrustedDirectory(const std::string& dir, uid_t trusted_uid) {
  struct stat st {};
  return !dir.empty() && dir[0] == '/' && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         TrustedOwner(st, trusted_uid);
}

DWORD ResolveProgram(std::u16string_view name, const std::vector<std::string>& dirs, uid_t trusted_uid,
                     std::string* path) {
  if (!ValidProgramName(name)) return ERROR_INVALID_PARAMETER;
  std::u16string want(name);
  // The suffix is optional in the command but not part of the file looked for: "Tool.EXE" searches
  // for "tool" in any case. A name of just ".EXE" is kept whole.
  if (want.size() > 4 && EqualNoCase(want.substr(want.size() - 4), u".EXE")) want.resize(want.size() - 4);
  for (const std::string& dir : dirs) {
    if (!TrustedDirectory(dir, trusted_uid)) continue;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> matches;
    while (dirent* e = readdir(d)) {
      bool ok = true;
      std::u16string entry = FromUtf8(e->d_name, &ok);
      if (ok && EqualNoCase(entry, want)) matches.push_back(e->d_name);
    }
    closedir(d);
    // Several files can differ only in case, and readdir has no fixed order; sorting makes the
    // choice repeatable.
    std::sort(matches.begin(), matches.end());
    for (const std::string& m : matches) {
      std::string full = dir + "/" + m;
      struct stat st {};
      if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The first regular file that matches decides. If it fails these tests the search ends here,
      // so a program of the same name in a later directory is not run in its place.
      if (!TrustedOwner(st, trusted_uid) || access(full.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
      *path = full;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace zhk::sched
