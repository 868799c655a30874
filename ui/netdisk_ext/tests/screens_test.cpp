// The extension on screen (offscreen, saved under ui-screenshots): the console window's Action menu of a
// virtual disk with "Serve as Network Disk" under All Tasks, and the "Network Disk Info" page of a
// served one, each checked against what is drawn; the page's texts, and those of every template of the
// module made as a dialog, fit their controls.
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <filesystem>

#include "netdisk/disk_pages.h"
#include "netdisk_ext/tests/ext_fixture.h"
#include "ui/testing/layout.h"

namespace zhk::netdisk_ext {
namespace {

using testing::Disk;
using testing::Item;
using zhk::ui::testing::Click;
using zhk::ui::testing::Text;
namespace nd = zhk::netdisk;

// Whether the image has text-dark pixels inside `r`.
bool Drawn(const QImage& image, const QRect& r) {
  // QRect's right() and bottom() are inclusive, hence "<=": a 5 pixel wide rectangle at 10 covers
  // 10 to 14. Both ranges are clamped to the image, so a rectangle wholly outside it scans nothing
  // and gives false.
  for (int y = std::max(r.top(), 0); y <= std::min(r.bottom(), image.height() - 1); ++y) {
    for (int x = std::max(r.left(), 0); x <= std::min(r.right(), image.width() - 1); ++x) {
      if (image.pixelColor(x, y).lightness() < 100) return true;
    }
  }
  return false;
}

void Save(const QImage& image, const std::string& name) {
  // Without the variable the folder is relative to the working directory. create_directories also
  // makes missing parents and accepts a folder that is already there.
  const char* out = std::getenv("ZHK_SCREENSHOT_DIR");
  std::filesystem::path folder = out != nullptr ? out : "ui-screenshots";
  std::filesystem::create_directories(folder);
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

class ScreensTest : public testing::ExtFixture {};

TEST_F(ScreensTest, TheContextMenuOfAVirtualDiskOffersServing) {
  // The node lists disk 3 only, while the item has number 7, so the item counts as not served and
  // the menu has serving to offer.
  model_->nodes[u"NODEA"].disks = {Disk(3, 0x0F, u"ND3")};
  Add({Item(u"v1 (F:)", 7, u'F')});
  ASSERT_TRUE(Select(u"v1 (F:)"));
  auto* window = qobject_cast<QMainWindow*>(console_->Window(0));
  ASSERT_NE(window, nullptr);
  window->resize(640, 420);
  window->show();
  QMenu* action = nullptr;
  for (QAction* a : window->menuBar()->actions()) {
    // The title may carry an ampersand for its shortcut key; it is removed from a copy of the
    // text, so the action itself is unchanged.
    if (a->menu() != nullptr && a->text().remove('&') == QStringLiteral("Action")) action = a->menu();
  }
  ASSERT_NE(action, nullptr);
  // popup() returns at once, where exec() would wait for a choice; the events are then processed
  // so that the menu is laid out before its entries are read.
  action->popup(window->mapToGlobal(QPoint(10, 30)));
  QApplication::processEvents();
  QMenu* tasks = nullptr;
  for (QAction* a : action->actions()) {
    if (a->menu() != nullptr && a->text() == QStringLiteral("All Tasks")) tasks = a->menu();
  }
  ASSERT_NE(tasks, nullptr);
  tasks->popup(action->mapToGlobal(QPoint(action->width(), 0)));
  QApplication::processEvents();
  // Exactly one entry also shows that "Stop serving" is not offered beside it, and it makes
  // front() valid.
  ASSERT_EQ(tasks->actions().size(), 1);
  QAction* serve = tasks->actions().front();
  EXPECT_EQ(serve->text(), QStringLiteral("Serve as Network Disk"));
  EXPECT_EQ(serve->statusTip(), QStringLiteral("Serve as a network disk"));
  QImage image = tasks->grab().toImage();
  Save(image, "keloext_serve_menu");
  QRect item = tasks->actionGeometry(serve);
  // This comes before Drawn because Drawn clamps to the image and would not notice an entry that
  // is partly cut off.
  EXPECT_TRUE(image.rect().contains(item));
  EXPECT_TRUE(Drawn(image, item));
  Save(window->grab().toImage(), "keloext_console");
  tasks->hide();
  action->hide();
  window->hide();
}

TEST_F(ScreensTest, TheInfoPageOfAServedDisk) {
  auto& node = model_->nodes[u"NODEA"];
  // The number matches the item's, which makes it a served disk. NODEB differs from the serving
  // node, so the owner check for NODEA below can tell the two apart.
  node.disks = {Disk(7, 0x0F | 0x10 | 0x40, u"ND7", u"NODEB")};
  node.partitions[7] = {{1, u'F', 0}};
  Add({Item(u"v1 (F:)", 7, u'F')});
  ASSERT_TRUE(Select(u"v1 (F:)"));
  Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); },
      {{std::nullopt, std::nullopt, std::nullopt, [](HWND sheet) {
          HWND page = PropSheet_GetCurrentPageHwnd(sheet);
          QImage image = zhk::ui::testing::Grab(page, "keloext_network_disk_info");
          ASSERT_FALSE(image.isNull());
          EXPECT_EQ(Text(page), u"Network Disk Info");
          RECT page_rect{};
          GetClientRect(page, &page_rect);
          std::vector<QRect> fields;
          for (int id : {nd::IDC_STATUS, nd::IDC_CLIENT, nd::IDC_DRIVE, nd::IDC_DISK, nd::IDC_OWNER, IDC_EXT_TITLE}) {
            SCOPED_TRACE(id);
            HWND control = GetDlgItem(page, id);
            RECT at{};
            GetWindowRect(control, &at);
            // Two points are mapped because a RECT is a pair of them. From screen to page
            // coordinates, the result can be compared with the page's client area and the grabbed
            // image.
            MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&at), 2);
            // A RECT excludes its right and bottom edges, and QRect takes sizes: left 10 and right
            // 60 give width 50, so the last column is 59.
            QRect r(at.left, at.top, at.right - at.left, at.bottom - at.top);
            // Inside the page, clear of the other fields, showing its text.
            EXPECT_TRUE(QRect(0, 0, page_rect.right, page_rect.bottom).contains(r));
            // Each field is compared with those before it, so every pair is tested once.
            for (const QRect& other : fields) EXPECT_FALSE(other.intersects(r));
            fields.push_back(r);
            EXPECT_TRUE(IsWindowVisible(control));
            EXPECT_FALSE(Text(control).empty());
            EXPECT_TRUE(Drawn(image, r));
          }
          EXPECT_EQ(Text(GetDlgItem(page, IDC_EXT_TITLE)), u"ND7");
          EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_OWNER)), u"NODEA");
          using Problems = std::vector<std::string>;
          EXPECT_EQ(zhk::ui::testing::TextProblems(page), Problems{});
          // The instance comes from the page's window, so the templates checked are those of the
          // module that made the page, not of the test program.
          EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(
                        reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(page, GWLP_HINSTANCE)), "keloext_template"),
                    Problems{});
          Click(GetDlgItem(sheet, IDOK));
        }}});
}

}  // namespace
}  // namespace zhk::netdisk_ext
