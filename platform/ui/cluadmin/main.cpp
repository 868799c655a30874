// zhk-cluadmin [CLUSTER-OR-NODE] [--properties RESOURCE [--screenshot FILE.png]]: the cluster
// administrator. Its window lists the cluster's groups and their resources with state and owner;
// Properties opens the chosen resource's property sheet (the extensions' pages included), New Resource
// runs the wizard. --properties opens the sheet of RESOURCE at once and ends with it (exit 0 after OK,
// 1 after Cancel).
//
// --screenshot: once the window system shows the sheet, its second page (the first extension's, when
// the type has one) is brought forward, the sheet is written to FILE as a PNG and cancelled. The program
// prints the platform, the sheet's size, where the page lies in the image and the rectangle of each of
// the page's controls numbered 1000 to 1999 within the page ("control ID X Y WIDTH HEIGHT"); exit 0
// when the file was written.
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "com/objbase.h"
#include "ui/cluadmin/host.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/sheets/prsht.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace {

using namespace zhk::cluadmin;

const char kUsage[] =
    "usage: zhk-cluadmin [CLUSTER-OR-NODE] [--properties RESOURCE [--screenshot FILE.png]]\n"
    "Shows the cluster of CLUSTER-OR-NODE (else this node's) with its groups and resources, or the property\n"
    "sheet of RESOURCE; --screenshot writes that sheet's second page to FILE.png and closes it.\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-cluadmin", what); }

// The extensions' pages number their controls from 1000 (icon 1000, title 1001).
constexpr int kFirstPageControl = 1000, kLastPageControl = 1999;

// The rectangle of `child` within `parent`'s client area.
RECT Within(HWND parent, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  POINT origin{0, 0};
  ClientToScreen(parent, &origin);
  return RECT{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
}

// Writes the sheet to `path` once the window system shows it (see --screenshot), then cancels it;
// *written tells whether the file was written.
void ShootOnceShown(HWND sheet, const std::string& path, bool* written) {
  auto window = zhk::ui::FindWindow(sheet);
  if (!window || !window->widget) return;
  QWidget* widget = window->widget.data();
  auto* poll = new QTimer(widget);
  QObject::connect(poll, &QTimer::timeout, widget, [=] {
    if (widget->windowHandle() == nullptr || !widget->windowHandle()->isExposed()) return;
    poll->stop();
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    // Let the page paint before the grab.
    QTimer::singleShot(200, widget, [=] {
      HWND page = PropSheet_GetCurrentPageHwnd(sheet);
      QImage image = widget->grab().toImage();
      QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
      *written = image.save(QString::fromStdString(path), "PNG");
      std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
      std::printf("sheet %d %d\n", image.width(), image.height());
      if (page != nullptr) {
        RECT at = Within(sheet, page);
        std::printf("page %ld %ld %ld %ld\n", long(at.left), long(at.top), long(at.right - at.left),
                    long(at.bottom - at.top));
        for (int id = kFirstPageControl; id <= kLastPageControl; ++id) {
          HWND child = GetDlgItem(page, id);
          if (child == nullptr) continue;
          RECT r = Within(page, child);
          std::printf("control %d %ld %ld %ld %ld\n", id, long(r.left), long(r.top), long(r.right - r.left),
                      long(r.bottom - r.top));
        }
      }
      std::fflush(stdout);
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
    });
  });
  poll->start(50);
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, properties, screenshot;
  // Before the application object, which needs a display.
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--properties") == 0 && i + 1 < argc) {
      properties = argv[++i];
    } else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (argv[i][0] == '-' || !target.empty()) {
      return Usage(std::string("unknown argument ") + argv[i]);
    } else {
      target = argv[i];
    }
  }
  if (!screenshot.empty() && properties.empty()) return Usage("--screenshot needs --properties");
  zhk::ui::StartApplication(argc, argv);
  CoInitialize(nullptr);
  std::u16string name = zhk::FromUtf8(target);
  HCLUSTER cluster = OpenCluster(name.empty() ? nullptr : name.c_str());
  if (!cluster) {
    std::fprintf(stderr, "zhk-cluadmin: cannot open the cluster %s (error %u)\n", target.empty() ? "of this node" : target.c_str(),
                 unsigned(GetLastError()));
    CoUninitialize();
    return 1;
  }
  int code = 0;
  if (!properties.empty() && !screenshot.empty()) {
    bool written = false, seen = false;
    zhk::ui::SetModalObserver([&](const zhk::ui::ModalInfo& info) {
      if (info.message_box || seen) return;
      seen = true;
      ShootOnceShown(info.hwnd, screenshot, &written);
    });
    ShowResourceProperties(cluster, {zhk::FromUtf8(properties)}, nullptr);
    zhk::ui::SetModalObserver(nullptr);
    code = written ? 0 : 1;
  } else if (!properties.empty()) {
    INT_PTR r = ShowResourceProperties(cluster, {zhk::FromUtf8(properties)}, nullptr);
    if (r == -1) {
      std::fprintf(stderr, "zhk-cluadmin: cannot open the resource %s (error %u)\n", properties.c_str(),
                   unsigned(GetLastError()));
    }
    code = r == 1 ? 0 : 1;
  } else {
    ShowClusterWindow(cluster, nullptr);
  }
  CloseCluster(cluster);
  CoUninitialize();
  return code;
}
