#include "win32/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "base/trust.h"
#include "win32/errors.h"

namespace zhk::win32 {
namespace {

// One loaded module. Its address is the HMODULE handed out; entries are never freed, so a stale
// handle is recognised (refs 0) rather than reaching freed memory.
struct LoadedModule {
  void* dl = nullptr;
  std::string path;
  unsigned refs = 0;
};

std::mutex g_modules_mu;
std::vector<std::unique_ptr<LoadedModule>>& Modules() {
  static auto* modules = new std::vector<std::unique_ptr<LoadedModule>>();
  return *modules;
}

LoadedModule* FindLocked(HMODULE module) {
  for (auto& m : Modules()) {
    if (reinterpret_cast<HMODULE>(m.get()) == module) return m->refs ? m.get() : nullptr;
  }
  return nullptr;
}

bool ValidModuleChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'-' || c == u'.';
}

}  // namespace

std::string ModuleDirectoryFor(const std::string& program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::path(program).parent_path();
  if (program.empty() || program[0] != '/' || folder.empty()) return kDefaultModuleDir;
  const fs::path installed = folder.parent_path() / "lib" / "zhk";
  if (folder.filename() == "bin" && fs::is_directory(installed, ec)) return installed.string();
  for (fs::path d = folder;; d = d.parent_path()) {
    if (fs::is_regular_file(d / "CMakeCache.txt", ec) && fs::is_directory(d / "modules", ec))
      return (d / "modules").string();
    if (d == d.parent_path()) break;
  }
  return kDefaultModuleDir;
}

std::string ModuleDirectory() {
  const char* dir = std::getenv("ZHK_MODULE_DIR");
  if (dir && *dir) return dir;
  // The program does not move while it runs: its folder is looked at once.
  static const std::string own = [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ModuleDirectoryFor(ec ? std::string() : self.string());
  }();
  return own;
}

std::string FindModuleFile(const std::string& directory, std::u16string_view name) {
  // A library ("NAME.dll") or a control module ("NAME.ocx", as HTML Help's is); both are 4 characters.
  constexpr std::size_t kSuffix = 4;
  if (name.size() <= kSuffix) return "";
  std::u16string_view suffix = name.substr(name.size() - kSuffix);
  if (!EqualNoCase(suffix, u".dll") && !EqualNoCase(suffix, u".ocx")) return "";
  std::u16string_view base = name.substr(0, name.size() - kSuffix);
  if (base.empty() || base.size() > 64 || base[0] == u'.' || base.find(u"..") != std::u16string_view::npos) return "";
  for (char16_t c : base) {
    if (!ValidModuleChar(c)) return "";
  }
  const std::u16string want = u"lib" + std::u16string(base) + u".so";
  DIR* d = opendir(directory.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (EqualNoCase(FromUtf8(e->d_name), want)) {
      std::string path = directory + "/" + e->d_name;
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = path;
        break;
      }
    }
  }
  closedir(d);
  return found;
}

}  // namespace zhk::win32

using zhk::win32::LoadedModule;

namespace zhk::win32 {
namespace {
HMODULE LoadPath(const std::string& path);
}  // namespace

HMODULE LoadModuleFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    SetLastError(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return LoadPath(path);
}

}  // namespace zhk::win32

HMODULE LoadLibraryW(const WCHAR* file_name) {
  if (!file_name) {
    SetLastError(ERROR_DLL_NOT_FOUND);
    return nullptr;
  }
  std::string path = zhk::win32::FindModuleFile(zhk::win32::ModuleDirectory(), file_name);
  if (path.empty()) {
    SetLastError(ERROR_DLL_NOT_FOUND);
    return nullptr;
  }
  return zhk::win32::LoadPath(path);
}

namespace zhk::win32 {
namespace {
HMODULE LoadPath(const std::string& path) {
  // Loaded outside the lock: the module's constructors may load modules themselves. The module runs
  // as this process's user, often root: it and every folder above it must be beyond other users'
  // reach, and the file loaded is the one checked.
  void* dl = nullptr;
  std::string why;
  switch (LoadTrustedModule(path, "the module", RTLD_NOW | RTLD_LOCAL, &dl, &why)) {
    case ModuleLoad::kLoaded:
      break;
    case ModuleLoad::kMissing:
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    case ModuleLoad::kUntrusted:
      std::fprintf(stderr, "%s\n", why.c_str());
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    case ModuleLoad::kNotLoadable:
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
  }
  std::lock_guard lock(zhk::win32::g_modules_mu);
  for (auto& m : zhk::win32::Modules()) {
    if (m->dl == dl && m->refs) {
      ++m->refs;  // the loader's own count went up with this dlopen as well
      return reinterpret_cast<HMODULE>(m.get());
    }
  }
  auto m = std::make_unique<LoadedModule>();
  m->dl = dl;
  m->path = path;
  m->refs = 1;
  HMODULE h = reinterpret_cast<HMODULE>(m.get());
  zhk::win32::Modules().push_back(std::move(m));
  return h;
}
}  // namespace
}  // namespace zhk::win32

FARPROC GetProcAddress(HMODULE module, const char* proc_name) {
  void* dl;
  {
    std::lock_guard lock(zhk::win32::g_modules_mu);
    LoadedModule* m = zhk::win32::FindLocked(module);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    dl = m->dl;
  }
  if (!proc_name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* p = dlsym(dl, proc_name);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module) {
  // A file read as data: its table stays.
  if (zhk::win32::IsMessageModule(module)) return TRUE;
  std::unique_lock lock(zhk::win32::g_modules_mu);
  LoadedModule* m = zhk::win32::FindLocked(module);
  if (!m) return zhk::win32::Fail(ERROR_INVALID_HANDLE);
  --m->refs;
  void* dl = m->dl;
  if (m->refs == 0) m->dl = nullptr;
  lock.unlock();
  zhk::UnloadTrustedModule(dl);  // one dlclose per dlopen; the loader unloads at its own count 0
  return TRUE;
}

DWORD GetSystemDirectoryW(WCHAR* buffer, DWORD size) {
  std::u16string dir = zhk::FromUtf8(zhk::win32::ModuleDirectory());
  if (!buffer || size <= dir.size()) return DWORD(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(WCHAR));
  return DWORD(dir.size());
}
