#include "ui/testing/driver.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "ui/win/app.h"
#include "ui/win/window_table.h"

// Qt and fontconfig keep caches and singletons for the life of the process and free them at exit or
// never; LeakSanitizer reports those. Only allocations made by frames of those libraries are let go.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libQt6Test\nleak:libQt6XcbQpa\n"
         "leak:libqxcb\nleak:libfontconfig\nleak:libfreetype\nleak:libglib-2.0\n";
}

namespace zhk::ui::testing {
namespace {

QWidget* WidgetOf(HWND hwnd) {
  auto w = FindWindow(hwnd);
  return w ? w->widget.data() : nullptr;
}

QPoint CentreOr(QWidget* widget, QPoint at) {
  return at.x() < 0 ? widget->rect().center() : at;
}

}  // namespace

void StartTestApplication() {
  if (Application() != nullptr) return;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    std::string dir = QDir::temp().filePath(QString("zhk-ui-runtime-%1").arg(getuid())).toStdString();
    QDir().mkpath(QString::fromStdString(dir));
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  static int argc = 1;
  static char name[] = "zhk_ui_test";
  static char* argv[] = {name, nullptr};
  StartApplication(argc, argv);
}

void Pump(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  } while (timer.elapsed() < duration.count());
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void TypeText(HWND hwnd, const QString& text) {
  if (QWidget* w = WidgetOf(hwnd)) QTest::keyClicks(w, text);
}

void PressKey(HWND hwnd, int qt_key, Qt::KeyboardModifiers modifiers) {
  if (QWidget* w = WidgetOf(hwnd)) QTest::keyClick(w, Qt::Key(qt_key), modifiers);
}

// The widget a click at `at` (the window's client coordinates) reaches, as the window system finds it:
// the deepest child under the point (a list's viewport), with the point in its coordinates.
QWidget* Receiver(QWidget* w, QPoint& at) {
  QWidget* child = w->childAt(at);
  if (child == nullptr) return w;
  at = child->mapFrom(w, at);
  return child;
}

void Click(HWND hwnd, QPoint at) {
  if (QWidget* w = WidgetOf(hwnd)) {
    QPoint p = CentreOr(w, at);
    QWidget* r = Receiver(w, p);
    QTest::mouseClick(r, Qt::LeftButton, Qt::NoModifier, p);
  }
}

void RightClick(HWND hwnd, QPoint at) {
  if (QWidget* w = WidgetOf(hwnd)) {
    QPoint p = CentreOr(w, at);
    QTest::mouseClick(Receiver(w, p), Qt::RightButton, Qt::NoModifier, p);
  }
}

void DoubleClick(HWND hwnd, QPoint at) {
  if (QWidget* w = WidgetOf(hwnd)) {
    QPoint p = CentreOr(w, at);
    QWidget* r = Receiver(w, p);
    // As a user's: press and release, then the second press that the system reports as a double
    // click, and its release.
    QTest::mouseClick(r, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseDClick(r, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseRelease(r, Qt::LeftButton, Qt::NoModifier, p);
  }
}

std::u16string Text(HWND hwnd) {
  WCHAR buffer[4096];
  int n = GetWindowTextW(hwnd, buffer, int(std::size(buffer)));
  return std::u16string(buffer, std::size_t(n));
}

std::string OutputFolder() {
  const char* env = std::getenv("ZHK_UI_TEST_OUTPUT");
  std::string folder = env != nullptr ? env : QDir::current().filePath("ui-screenshots").toStdString();
  QDir().mkpath(QString::fromStdString(folder));
  return folder;
}

QImage Grab(HWND hwnd, const std::string& name, std::string* path) {
  QWidget* w = WidgetOf(hwnd);
  if (w == nullptr) return QImage();
  QImage image = w->grab().toImage();
  std::string file = OutputFolder() + "/" + name + ".png";
  image.save(QString::fromStdString(file), "PNG");
  if (path != nullptr) *path = file;
  return image;
}

}  // namespace zhk::ui::testing
