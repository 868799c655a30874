/*
 * Builds the process's single Qt application with fixed colours, fonts and scaling, and tells
 * other code which thread owns it. StartApplication does the work once: it checks for a display,
 * sets what Qt reads at construction, creates the application, applies the look, then starts the
 * message queue and registers the window classes. The application pointer it stores is the shared
 * state behind the thread checks. The palette is drawn from the same colour table that GetSysColor
 * serves, so widgets and code that asks for a system colour agree.
 */
#include "ui/win/app.h"
#include "ui/controls/controls.h"
#include "ui/win/window_table.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The classic colours, in index order.
constexpr COLORREF kSysColors[] = {
    RGB(192, 192, 192),  // COLOR_SCROLLBAR
    RGB(0, 128, 128),    // COLOR_BACKGROUND
    RGB(0, 0, 128),      // COLOR_ACTIVECAPTION
    RGB(128, 128, 128),  // COLOR_INACTIVECAPTION
    RGB(192, 192, 192),  // COLOR_MENU
    RGB(255, 255, 255),  // COLOR_WINDOW
    RGB(0, 0, 0),        // COLOR_WINDOWFRAME
    RGB(0, 0, 0),        // COLOR_MENUTEXT
    RGB(0, 0, 0),        // COLOR_WINDOWTEXT
    RGB(255, 255, 255),  // COLOR_CAPTIONTEXT
    RGB(192, 192, 192),  // COLOR_ACTIVEBORDER
    RGB(192, 192, 192),  // COLOR_INACTIVEBORDER
    RGB(128, 128, 128),  // COLOR_APPWORKSPACE
    RGB(0, 0, 128),      // COLOR_HIGHLIGHT
    RGB(255, 255, 255),  // COLOR_HIGHLIGHTTEXT
    RGB(192, 192, 192),  // COLOR_BTNFACE
    RGB(128, 128, 128),  // COLOR_BTNSHADOW
    RGB(128, 128, 128),  // COLOR_GRAYTEXT
    RGB(0, 0, 0),        // COLOR_BTNTEXT
    RGB(192, 192, 192),  // COLOR_INACTIVECAPTIONTEXT
    RGB(255, 255, 255),  // COLOR_BTNHIGHLIGHT
    RGB(0, 0, 0),        // COLOR_3DDKSHADOW
    RGB(223, 223, 223),  // COLOR_3DLIGHT
    RGB(0, 0, 0),        // COLOR_INFOTEXT
    RGB(255, 255, 225),  // COLOR_INFOBK
};

// Red sits in the low byte of a COLORREF, so the value is unpacked by channel: COLOR_INFOBK is
// 0x00E1FFFF and becomes QColor(255, 255, 225).
QColor Sys(int index) {
  COLORREF c = GetSysColor(index);
  return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

QPalette ClassicPalette() {
  QPalette p;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, Sys(COLOR_BTNFACE));
    p.setColor(group, QPalette::WindowText, Sys(COLOR_WINDOWTEXT));
    p.setColor(group, QPalette::Base, Sys(COLOR_WINDOW));
    p.setColor(group, QPalette::AlternateBase, Sys(COLOR_BTNFACE));
    p.setColor(group, QPalette::Text, Sys(COLOR_WINDOWTEXT));
    p.setColor(group, QPalette::Button, Sys(COLOR_BTNFACE));
    p.setColor(group, QPalette::ButtonText, Sys(COLOR_BTNTEXT));
    p.setColor(group, QPalette::Light, Sys(COLOR_BTNHIGHLIGHT));
    p.setColor(group, QPalette::Midlight, Sys(COLOR_3DLIGHT));
    // Mid and Dark share one grey because the table has a single shadow colour besides the black
    // COLOR_3DDKSHADOW.
    p.setColor(group, QPalette::Mid, Sys(COLOR_BTNSHADOW));
    p.setColor(group, QPalette::Dark, Sys(COLOR_BTNSHADOW));
    p.setColor(group, QPalette::Shadow, Sys(COLOR_3DDKSHADOW));
    p.setColor(group, QPalette::Highlight, Sys(COLOR_HIGHLIGHT));
    p.setColor(group, QPalette::HighlightedText, Sys(COLOR_HIGHLIGHTTEXT));
    p.setColor(group, QPalette::ToolTipBase, Sys(COLOR_INFOBK));
    p.setColor(group, QPalette::ToolTipText, Sys(COLOR_INFOTEXT));
  }
  // Must follow the loop, which also writes the normal text colours into the Disabled group and
  // would overwrite these greys.
  p.setColor(QPalette::Disabled, QPalette::WindowText, Sys(COLOR_GRAYTEXT));
  p.setColor(QPalette::Disabled, QPalette::Text, Sys(COLOR_GRAYTEXT));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, Sys(COLOR_GRAYTEXT));
  return p;
}

// Set once by StartApplication and not deleted here; nullptr means not started.
QApplication* g_app = nullptr;

}  // namespace

COLORREF GetSysColor(int index) {
  // The 0 returned here is also black, so a caller cannot tell a bad index from a black entry such
  // as COLOR_WINDOWTEXT.
  if (index < 0 || index >= int(std::size(kSysColors))) return 0;
  return kSysColors[index];
}

namespace zhk::ui {

bool DisplayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // A variable that is set but empty counts as unset. A chosen plugin decides alone, without a
  // look at DISPLAY.
  if (platform && *platform) {
    // For "minimal:opt" strcspn gives 7, leaving "minimal"; without a colon the whole value is
    // kept.
    const std::string plugin(platform, std::strcspn(platform, ":"));  // "name:options"
    return plugin != "offscreen" && plugin != "minimal";
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

QApplication& StartApplication(int& argc, char** argv) {
  if (g_app != nullptr) return *g_app;
  // With no display and no platform chosen, Qt would abort the process (SIGABRT); a program that
  // cannot show its windows says so and ends.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // The variable is tested separately because DisplayAvailable also answers false for "offscreen",
  // with which the application can still start.
  if ((!platform || !*platform) && !DisplayAvailable()) {
    const std::string program = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "program";
    std::fprintf(stderr,
                 "%s: there is no display to show its windows on (set DISPLAY to an X display, or run it on a "
                 "desktop)\n",
                 program.c_str());
    std::exit(1);
  }
  // Device pixel ratio 1 whatever the screen reports.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  // Qt reads these variables while the application is constructed, so they must be settled before
  // that.
  setenv("QT_SCALE_FACTOR", "1", 1);
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  unsetenv("QT_FONT_DPI");
  QApplication::setDesktopSettingsAware(false);
  // From here IsGuiThread is true on this thread, so calls guarded by RequireGuiThread pass.
  g_app = new QApplication(argc, argv);
  for (const char* face : {"MS Sans Serif", "MS Shell Dlg", "MS Shell Dlg 2", "Verdana", "System"}) {
    QFont::insertSubstitution(face, "DejaVu Sans");
  }
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(ClassicPalette());
  QFont font("DejaVu Sans");
  font.setPointSize(8);
  QApplication::setFont(font);
  QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
  QApplication::setEffectEnabled(Qt::UI_AnimateTooltip, false);
  QApplication::setEffectEnabled(Qt::UI_FadeTooltip, false);
  QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
  // Runs on the GUI thread because the queue's wake-up object belongs to the thread that creates
  // it, and StartWindowQueue records the current thread's id.
  StartQueue();
  StartWindowQueue();
  RegisterControlClasses();
  RegisterDialogClass();
  return *g_app;
}

QApplication* Application() { return g_app; }

bool IsGuiThread() { return g_app != nullptr && QThread::currentThread() == g_app->thread(); }

void RequireGuiThread(const char* call) {
  if (IsGuiThread()) return;
  std::fprintf(stderr, "zhk_ui: %s called %s; window calls belong to the GUI thread\n", call,
               g_app == nullptr ? "before the application was started" : "on a thread that is not the GUI thread");
  // Abort need not flush stdio, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace zhk::ui
