// The Control Panel stand-in: the applet modules registered in the node, their applets, and opening one.
//
// A module is registered as a value of HKEY_LOCAL_MACHINE "SOFTWARE\ZHK Platform\Control Panel\Cpls":
// the value's name is the module's name, its data (REG_SZ) the module's absolute path. Load() loads
// each module, sends CPL_INIT (0: unloaded again) and CPL_GETCOUNT, then CPL_INQUIRE and CPL_NEWINQUIRE
// for each applet; Open() sends CPL_DBLCLK with the Control Panel window; Unload() sends CPL_STOP for
// each applet and CPL_EXIT, and frees the modules. Every message sent and its answer is kept in order.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "ui/shell/cpl.h"

namespace zhk::ui::control {

inline constexpr const char* kCplsKey = "SOFTWARE\\ZHK Platform\\Control Panel\\Cpls";

struct AppletInfo {
  std::size_t module;   // index into the loaded modules
  UINT index;           // the applet's number in its module
  HICON icon = nullptr;
  std::string name, info, help_file;
  LONG_PTR data = 0;
};

struct SentMessage {
  std::string module;
  UINT message;
  LONG answer;
};

class ControlPanel {
 public:
  ControlPanel() = default;
  ~ControlPanel();
  ControlPanel(const ControlPanel&) = delete;
  ControlPanel& operator=(const ControlPanel&) = delete;

  // Loads the registered modules; a module that cannot be loaded, has no CPlApplet or answers 0 to
  // CPL_INIT is left out and named in *problems.
  void Load(std::vector<std::string>* problems = nullptr);
  const std::vector<AppletInfo>& Applets() const { return applets_; }
  // CPL_DBLCLK to the applet with `window` as the Control Panel window.
  LONG Open(std::size_t applet, HWND window);
  // Sends any message to the applet's module (for tests).
  LONG Send(std::size_t applet, UINT message, LPARAM param1, LPARAM param2);
  void Unload();
  const std::vector<SentMessage>& Sent() const { return sent_; }

 private:
  struct Module {
    std::string name;
    HMODULE handle;
    APPLET_PROC proc;
    LONG count;
  };
  LONG Call(std::size_t module, HWND window, UINT message, LPARAM param1, LPARAM param2);

  std::vector<Module> modules_;
  std::vector<AppletInfo> applets_;
  std::vector<SentMessage> sent_;
};

}  // namespace zhk::ui::control
