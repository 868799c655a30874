// zhk-console: opens a console (or an empty one) in a window on the desktop.
//
//   zhk-console [CONSOLE-FILE] [arguments for the snap-ins, such as "/Computer=NAME"]
//   zhk-console --script SCRIPT [CONSOLE-FILE] [arguments ...]    (test nodes only)
//
// The arguments after the file reach the snap-ins through the process's command line. Closing the
// last window ends the console; a changed console first asks whether to save it. With --script the
// windows stay offscreen, the script's actions run (console/program/script.h), and the exit code is
// 0 when every step held, 1 otherwise.
#include <QApplication>
#include <QCloseEvent>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "base/usage.h"
#include "com/objbase.h"
#include "console/host/console.h"
#include "console/program/script.h"
#include "ui/win/app.h"
#include "win32/registry.h"

namespace {

// A node made for tests (zhk-node create --test-clock) marks its Schedule service's manual clock;
// only there may a script drive the console.
bool IsTestNode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Schedule\\Parameters", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  bool test = RegQueryValueExW(key, u"TestClock", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD && value != 0;
  RegCloseKey(key);
  return test;
}

// A snap-in argument is "/Name=value"; anything else in first place is the console file (which may
// be an absolute path: "/srv/consoles/a.zcn").
bool IsSnapinArgument(const std::string& a) {
  if (a.empty() || a[0] != '/') return false;
  std::size_t equals = a.find('=');
  return equals != std::string::npos && a.find('/', 1) > equals;
}

const char kUsage[] =
    "usage: zhk-console [CONSOLE-FILE] [snap-in arguments ...]\n"
    "       zhk-console --script SCRIPT [CONSOLE-FILE] [snap-in arguments ...]   (test nodes only)\n"
    "Snap-in arguments have the form /NAME=VALUE (/Computer=NODE).\n";

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  std::string file;
  int i = 1;
  // Before the application object, which needs a display.
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  if (i < argc && std::string(argv[i]) == "--script") {
    if (i + 1 >= argc) return zhk::UsageError("zhk-console", "--script needs a file");
    script_path = argv[i + 1];
    i += 2;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  if (i < argc && std::string(argv[i]).rfind("--", 0) == 0) {
    return zhk::UsageError("zhk-console", std::string("unknown option ") + argv[i]);
  }
  if (i < argc && !IsSnapinArgument(argv[i])) file = argv[i];
  if (!script_path.empty() && !IsTestNode()) {
    std::fprintf(stderr, "zhk-console: --script runs only on a test node (zhk-node create --test-clock)\n");
    return 2;
  }
  QApplication& app = zhk::ui::StartApplication(argc, argv);
  if (FAILED(CoInitialize(nullptr))) {
    std::fprintf(stderr, "zhk-console: the COM library cannot start\n");
    return 1;
  }
  int code = 0;
  {
    zhk::console::Console console;
    // Property sheets stay open beside the console, as the user works on.
    console.SetModelessSheets(true);
    auto open = [&] {
      if (file.empty()) return true;
      std::u16string error;
      if (SUCCEEDED(console.Open(file, &error))) return true;
      std::fprintf(stderr, "zhk-console: %s\n", zhk::ToUtf8(error).c_str());
      return false;
    };
    // A script opens the file itself, after the modals it expects while the file opens.
    if (script_path.empty() && !open()) {
      console.Close(false);
      CoUninitialize();
      return 1;
    }
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      if (!in) {
        std::fprintf(stderr, "zhk-console: cannot read %s\n", script_path.c_str());
        code = 2;
      } else {
        std::stringstream text;
        text << in.rdbuf();
        std::string report;
        int failures = zhk::console::RunScript(&console, text.str(), &report, [&] {
          if (!open()) return false;
          for (std::size_t v = 0; v < console.ViewCount(); ++v) console.Window(int(v));
          return true;
        });
        std::fputs(report.c_str(), stdout);
        std::printf("%d step(s) failed\n", failures);
        // Out before anything at exit (a sanitizer's leak report ends the process without flushing).
        std::fflush(stdout);
        code = failures == 0 ? 0 : 1;
      }
      console.Close(false);
    } else {
      for (std::size_t v = 0; v < console.ViewCount(); ++v) console.Window(int(v))->show();
      // The console ends when its last window closes: it asks first when it changed.
      app.setQuitOnLastWindowClosed(false);
      QObject::connect(&app, &QApplication::lastWindowClosed, [&] {
        if (console.Close(true)) {
          app.quit();
        } else {
          for (std::size_t v = 0; v < console.ViewCount(); ++v) console.Window(int(v))->show();
        }
      });
      code = app.exec();
      console.Close(false);
    }
  }
  CoUninitialize();
  return code;
}
