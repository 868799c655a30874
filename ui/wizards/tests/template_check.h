// A screenshot of a dialog checked against its template: the dialog's client size, each control with
// an id where the template puts it (dialog units mapped by the dialog's font) and showing the
// template's text, and ink in the picture wherever the template places a text (the controls without an
// id included), so that a control that is missing, misplaced or not drawn shows.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "ui/dialogs/dialogs.h"
#include "ui/testing/driver.h"

namespace zhk::wizards::testing {

inline void CheckAgainstTemplate(HWND dlg, int template_id, const std::string& name) {
  // The template of the module that made the dialog (a control's dialog comes from the control's module).
  auto* module = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(dlg, GWLP_HINSTANCE));
  const DialogTemplate* t = zhk::ui::FindDialogTemplate(module, template_id);
  ASSERT_NE(t, nullptr) << template_id;
  zhk::ui::testing::Pump(std::chrono::milliseconds(50));
  QImage image = zhk::ui::testing::Grab(dlg, name);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(zhk::ui::testing::Text(dlg), std::u16string(t->caption));
  RECT client{}, size{0, 0, t->cx, t->cy};
  GetClientRect(dlg, &client);
  MapDialogRect(dlg, &size);
  EXPECT_EQ(client.right, size.right) << name;
  EXPECT_EQ(client.bottom, size.bottom) << name;
  // Where the client area lies in the picture (a picture of the whole window holds the frame too).
  POINT origin{0, 0};
  RECT window{};
  GetWindowRect(dlg, &window);
  ClientToScreen(dlg, &origin);
  if (image.width() > client.right) {
    origin.x -= window.left;
    origin.y -= window.top;
  } else {
    origin = {0, 0};
  }
  for (const DialogItem& item : t->items) {
    RECT want{item.x, item.y, item.x + item.cx, item.y + item.cy};
    MapDialogRect(dlg, &want);
    const std::u16string text = item.text ? item.text : u"";
    SCOPED_TRACE(name + ": control " + std::to_string(item.id) + " " + zhk::ToUtf8(text));
    if (item.id > 0) {
      HWND control = GetDlgItem(dlg, item.id);
      ASSERT_NE(control, nullptr);
      RECT got{};
      GetWindowRect(control, &got);
      MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&got), 2);
      EXPECT_EQ(got.left, want.left);
      EXPECT_EQ(got.top, want.top);
      EXPECT_EQ(got.right, want.right);
      std::u16string cls = item.cls ? item.cls : u"";
      // A combo box's template height includes its drop-down list.
      if (cls != u"ComboBox") {
        EXPECT_EQ(got.bottom, want.bottom);
      }
      if (cls == u"Static" || cls == u"Button") {
        EXPECT_EQ(zhk::ui::testing::Text(control), text);
      }
    }
    // A text the template shows (a group box's, a button's, a label's) leaves ink in its rectangle.
    bool shows_text = !text.empty() && std::u16string(item.cls ? item.cls : u"") != u"Edit";
    if (!shows_text) continue;
    int ink = 0;
    for (int y = std::max(0, int(want.top)); y < std::min(int(want.bottom), image.height() - int(origin.y)); ++y) {
      for (int x = std::max(0, int(want.left)); x < std::min(int(want.right), image.width() - int(origin.x)); ++x) {
        if (qGray(image.pixel(x + origin.x, y + origin.y)) < 100) ++ink;
      }
    }
    EXPECT_GT(ink, 3) << "nothing drawn where the template puts its text";
  }
}

}  // namespace zhk::wizards::testing
