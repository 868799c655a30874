// Opens the fixture dialog in a real window on whatever display Qt is given (xvfb in the tests), waits
// until the window system shows it, writes a screenshot to the path given and checks the dialog's face.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QWindow>

#include <cstdio>

#include "ui/win/app.h"
#include "ui/testing/driver.h"
#include "ui/tests/fixture_dialog.h"
#include "ui/win/window_table.h"

namespace {

INT_PTR Proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG ? TRUE : FALSE; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCREENSHOT.png\n", argv[0]);
    return 2;
  }
  QApplication& app = zhk::ui::StartApplication(argc, argv);
  std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
  zhk::ui::fixture::RegisterFixtureResources();
  zhk::ui::RegisterDialogTemplate(nullptr, zhk::ui::fixture::FixtureTemplate(1, u"MS Sans Serif", 8));
  HWND dialog = CreateDialogParamW(nullptr, 1, nullptr, Proc, 0);
  if (dialog == nullptr) return 1;
  ShowWindow(dialog, SW_SHOW);
  QWidget* widget = zhk::ui::FindWindow(dialog)->widget;
  if (!zhk::ui::testing::PumpUntil([&] { return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed(); })) {
    std::fprintf(stderr, "the window was never shown\n");
    return 1;
  }
  zhk::ui::testing::Pump(std::chrono::milliseconds(200));
  QImage image = widget->grab().toImage();
  QString path = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (!image.save(path, "PNG")) return 1;
  COLORREF face = GetSysColor(COLOR_BTNFACE);
  QRgb expected = QColor(GetRValue(face), GetGValue(face), GetBValue(face)).rgb();
  if (image.pixel(2, 2) != expected) {
    std::fprintf(stderr, "the dialog's face is %08x, not %08x\n", image.pixel(2, 2), expected);
    return 1;
  }
  DestroyWindow(dialog);
  zhk::ui::testing::Pump();
  std::printf("shown %dx%d\n", image.width(), image.height());
  (void)app;
  return 0;
}
