// zhk-control: the Control Panel stand-in (control_panel.h).
//
//   zhk-control                 lists the applets: name, text and icon size, one per line
//   zhk-control --open NAME     opens the applet named NAME (compared without case) in a window
//
// Exits 0, 1 for an applet that is not there, 2 for a wrong command line.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/usage.h"
#include "ui/control/control_panel.h"
#include "ui/mfc/afxwin.h"
#include "ui/win/app.h"

namespace {

const char kUsage[] =
    "usage: zhk-control                 lists the applets: name, text and icon size, one per line\n"
    "       zhk-control --open NAME     opens the applet named NAME (compared without case) in a window\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-control", what); }

}  // namespace

int main(int argc, char** argv) {
  std::string open;
  // Before the application object, which needs a display.
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--open" && i + 1 < argc) open = argv[++i];
    else return Usage(a == "--open" ? "--open needs a name" : "unknown argument " + a);
  }
  zhk::ui::StartApplication(argc, argv);
  zhk::ui::control::ControlPanel panel;
  std::vector<std::string> problems;
  panel.Load(&problems);
  for (const auto& p : problems) std::fprintf(stderr, "zhk-control: %s\n", p.c_str());
  int rc = 0;
  if (open.empty()) {
    for (const auto& a : panel.Applets()) {
      std::printf("%s\t%s\t%s\n", a.name.c_str(), a.info.c_str(), a.icon ? "icon" : "no icon");
    }
  } else {
    rc = 1;
    for (std::size_t i = 0; i < panel.Applets().size(); ++i) {
      if (strcasecmp(panel.Applets()[i].name.c_str(), open.c_str()) != 0) continue;
      // The Control Panel window: the applet's windows are its children.
      HWND window = CreateWindowExW(0, u"Static", u"Control Panel", WS_OVERLAPPED | WS_CAPTION, 0, 0, 400, 300, nullptr,
                                    nullptr, nullptr, nullptr);
      panel.Open(i, window);
      DestroyWindow(window);
      rc = 0;
      break;
    }
    if (rc) std::fprintf(stderr, "zhk-control: no applet named %s\n", open.c_str());
  }
  panel.Unload();
  return rc;
}
