/*
 * Undoes an installation's registrations: the registration engine, loaded at run time, takes back
 * what the registration file in the product folder lists, and DeleteTree then removes a fixed set
 * of registry trees. The engine is released before the registration file is deleted, and the trees
 * go last, whichever way the first part went.
 */
#include "setup/vyrunin/vyrunin.h"

#include <unistd.h>

#include <string>

#include "setup/common/product_key.h"
#include "ui/dialogs/dialogs.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

constexpr const char* kUnregistrationIncomplete =
    "The de-registration process was not able to complete, there may still be files resident on your system.";
constexpr const char* kCannotUnregister =
    "Unable de-register COM components.  This means that there will be files left on this computer.";

// Below HKEY_LOCAL_MACHINE, each deleted with all its subkeys.
constexpr const char* kTrees[] = {
    "SYSTEM\\CurrentControlSet\\Services\\KELO",
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\KELO",
    "SYSTEM\\CurrentControlSet\\Services\\KELO_Server",
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\system\\KELO_Server",
    "SYSTEM\\CurrentControlSet\\Services\\KELO_support",
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\system\\KELO_support",
    "SYSTEM\\CurrentControlSet\\Services\\qldriver",
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\system\\qldriver",
    "SYSTEM\\CurrentControlSet\\Services\\QlNotify",
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\system\\QlNotify",
    "SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace",
};

// Deletes the key's subkeys depth first, the last first, then the key; a key that cannot be opened is
// passed over.
void DeleteTree(HKEY parent, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  DWORD subkeys = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) == ERROR_SUCCESS) {
    // Counting down keeps the indexes of the subkeys still to visit valid while others are
    // deleted: with three subkeys the order is 2, 1, 0.
    for (DWORD i = subkeys; i-- > 0;) {
      char name[256];
      DWORD chars = sizeof name;
      if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) DeleteTree(key, name);
    }
  }
  // The handle is closed before its key is deleted. RegDeleteKeyA refuses a key that still has
  // subkeys, which is why the loop empties it first.
  RegCloseKey(key);
  RegDeleteKeyA(parent, path.c_str());
}

}  // namespace

int UninstInitialize(HWND owner) {
  using Unregister = int (*)(int, const char*);
  HMODULE kolreg = LoadLibraryW(u"KOLREG.DLL");
  auto unregister = kolreg ? reinterpret_cast<Unregister>(GetProcAddress(kolreg, "UnregisterZIZARUFile")) : nullptr;
  std::string folder, file;
  const bool have_path = zhk::setup::ReadProductString("Path", &folder, 2048) && !folder.empty();
  // Adds a slash only where the path lacks one: "/opt/a" and "/opt/a/" both give
  // "/opt/a/zizaru.ini".
  if (have_path) file = folder + (folder.back() == '/' ? "" : "/") + "zizaru.ini";
  bool done = false;
  if (unregister && have_path) {
    if (unregister(0, file.c_str()) != 0) MessageBoxA(owner, kUnregistrationIncomplete, nullptr, MB_OK);
    // Means that the engine was called, not that every entry succeeded: after a nonzero answer the
    // file is still deleted and the result is still 1.
    done = true;
  }
  if (kolreg) FreeLibrary(kolreg);
  if (done) {
    unlink(file.c_str());
  } else {
    MessageBoxA(owner, kCannotUnregister, "Error", MB_OK);
  }
  for (const char* tree : kTrees) DeleteTree(HKEY_LOCAL_MACHINE, tree);
  return done ? 1 : 0;
}

int UninstUnInitialize() { return 0; }
