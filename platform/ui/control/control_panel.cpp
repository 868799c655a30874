/*
 * Runs the control panel modules registered as values of one HKEY_LOCAL_MACHINE key. Load starts
 * each module and lists its applets in applets_, each tied to its module by an index into
 * modules_. Open and Send take a position in applets_ and pass the message on through Call, which
 * logs it in sent_ with the answer. Unload, also run on destruction, stops the applets and frees
 * the modules.
 */
#include "ui/control/control_panel.h"

#include <cstring>

#include "win32/module.h"
#include "win32/registry.h"

namespace zhk::ui::control {

ControlPanel::~ControlPanel() { Unload(); }

LONG ControlPanel::Call(std::size_t module, HWND window, UINT message, LPARAM param1, LPARAM param2) {
  const LONG answer = modules_[module].proc(window, message, param1, param2);
  sent_.push_back(SentMessage{modules_[module].name, message, answer});
  return answer;
}

void ControlPanel::Load(std::vector<std::string>* problems) {
  auto problem = [&](const std::string& what) {
    if (problems) problems->push_back(what);
  };
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCplsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;  // none registered
  std::vector<std::pair<std::string, std::string>> registered;
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[4096];
    // One byte of data is held back, so a value of the full 4095 bytes still has room for the
    // terminator at index 4095.
    DWORD name_chars = sizeof name, type = 0, size = sizeof data - 1;
    if (RegEnumValueA(key, i, name, &name_chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    if (type != REG_SZ) {
      problem(std::string(name) + ": the value is not a module's path");
      continue;
    }
    data[std::min<DWORD>(size, sizeof data - 1)] = 0;
    registered.emplace_back(name, reinterpret_cast<char*>(data));
  }
  // The list is complete and the key closed before module code runs, so a module that edits the
  // key cannot shift the enumeration.
  RegCloseKey(key);

  for (const auto& [name, path] : registered) {
    HMODULE handle = win32::LoadModuleFile(path);
    if (!handle) {
      problem(name + ": cannot load " + path);
      continue;
    }
    auto proc = reinterpret_cast<APPLET_PROC>(GetProcAddress(handle, "CPlApplet"));
    if (!proc) {
      problem(name + ": no CPlApplet in " + path);
      FreeLibrary(handle);
      continue;
    }
    // Call finds a module by index, so the entry must exist before CPL_INIT; a refusal takes it
    // off again, leaving earlier indices valid.
    modules_.push_back(Module{name, handle, proc, 0});
    const std::size_t m = modules_.size() - 1;
    if (Call(m, nullptr, CPL_INIT, 0, 0) == 0) {
      problem(name + ": CPL_INIT failed");
      FreeLibrary(handle);
      modules_.pop_back();
      continue;
    }
    const LONG count = Call(m, nullptr, CPL_GETCOUNT, 0, 0);
    modules_[m].count = count;
    for (LONG i = 0; i < count; ++i) {
      AppletInfo a{m, UINT(i)};
      CPLINFO old{};
      Call(m, nullptr, CPL_INQUIRE, i, reinterpret_cast<LPARAM>(&old));
      NEWCPLINFOA info{};
      Call(m, nullptr, CPL_NEWINQUIRE, i, reinterpret_cast<LPARAM>(&info));
      // info starts zeroed, so dwSize matches only if the module filled it in; otherwise the
      // applet takes the registry value's name.
      if (info.dwSize == sizeof info) {
        a.icon = info.hIcon;
        a.name.assign(info.szName, strnlen(info.szName, sizeof info.szName));
        a.info.assign(info.szInfo, strnlen(info.szInfo, sizeof info.szInfo));
        a.help_file.assign(info.szHelpFile, strnlen(info.szHelpFile, sizeof info.szHelpFile));
        a.data = info.lData;
      } else {
        a.name = name;
      }
      applets_.push_back(a);
    }
  }
}

LONG ControlPanel::Open(std::size_t applet, HWND window) {
  const AppletInfo& a = applets_.at(applet);
  return Call(a.module, window, CPL_DBLCLK, LPARAM(a.index), a.data);
}

LONG ControlPanel::Send(std::size_t applet, UINT message, LPARAM param1, LPARAM param2) {
  return Call(applets_.at(applet).module, nullptr, message, param1, param2);
}

void ControlPanel::Unload() {
  // FreeLibrary comes last because proc lies inside the library. The cleared lists make a second
  // Unload do nothing.
  for (std::size_t m = 0; m < modules_.size(); ++m) {
    for (const AppletInfo& a : applets_) {
      if (a.module == m) Call(m, nullptr, CPL_STOP, LPARAM(a.index), a.data);
    }
    Call(m, nullptr, CPL_EXIT, 0, 0);
    FreeLibrary(modules_[m].handle);
  }
  modules_.clear();
  applets_.clear();
}

}  // namespace zhk::ui::control
