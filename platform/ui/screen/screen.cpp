// The X display through its own connection (screen.h).
#include "ui/screen/screen.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace zhk::ui::screen {
namespace {

// Talks to the X server over one connection of its own, opened on first use, to query windows,
// read pixels and send synthetic input. Each public function starts from the same shared record,
// whose null connection means unavailable and leads to an empty or false answer. Queries send a
// request and block for its reply; input functions send a fake event and then make a round trip,
// so the server has processed the event before they return.
struct Display {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  QRect bounds;
  std::string why;  // why there is none
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// xcb hands out replies allocated with malloc, hence free as the deleter. A failed request gives a
// null reply, which callers test like an empty pointer.
template <typename T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// One connection for the life of the program, made on first use.
Display& TheDisplay() {
  // The record is never deleted, so the connection stays open until the process ends. A failure is
  // kept as well: a first call made before the QGuiApplication exists sees an empty platform name,
  // and later calls do not try again.
  static Display* d = [] {
    auto* made = new Display;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      made->why =
          "the windows are not on an X display (platform " + QGuiApplication::platformName().toStdString() + ")";
      return made;
    }
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // xcb_connect reports failure through the connection's error state rather than by null, and
    // even a failed connection has to be disconnected to free it.
    if (c == nullptr || xcb_connection_has_error(c)) {
      made->why = "cannot connect to the X display";
      if (c != nullptr) xcb_disconnect(c);
      return made;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display name picks the screen: for ":0.1" the number is 1 and one step reaches the
    // second root.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      made->why = "the X display has no such screen";
      xcb_disconnect(c);
      return made;
    }
    // This reply belongs to the connection's extension cache, so it must not be freed or wrapped
    // in Own.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xtest == nullptr || !xtest->present) {
      made->why = "the X server has no XTEST extension";
      xcb_disconnect(c);
      return made;
    }
    // Set only after every check has passed, so a non-null connection implies a valid root and an
    // empty reason. The bounds are those of connection time and do not follow a later resize.
    made->connection = c;
    made->root = it.data->root;
    made->bounds = QRect(0, 0, it.data->width_in_pixels, it.data->height_in_pixels);
    return made;
  }();
  return *d;
}

// A round trip: the server has handled every request made before it.
void Sync(xcb_connection_t* c) { Own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

bool Available(std::string* why) {
  const Display& d = TheDisplay();
  if (why != nullptr) *why = d.why;
  return d.connection != nullptr;
}

QRect Bounds() { return TheDisplay().bounds; }

std::optional<QRect> Frame(QWidget* widget) {
  const Display& d = TheDisplay();
  if (d.connection == nullptr || widget == nullptr || !widget->window()->isVisible()) return std::nullopt;
  // Window ids are valid across the whole server, so Qt's id works on this separate connection.
  xcb_window_t window = xcb_window_t(widget->window()->winId());
  // Up to the child of the root that holds the window.
  for (int depth = 0; depth < 16; ++depth) {
    // With a window manager, the first pass climbs from the client window to its frame and the
    // second finds the root as parent and stops.
    auto tree = Own(xcb_query_tree_reply(d.connection, xcb_query_tree(d.connection, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == d.root || tree->parent == XCB_WINDOW_NONE) break;
    window = tree->parent;
  }
  auto attributes =
      Own(xcb_get_window_attributes_reply(d.connection, xcb_get_window_attributes(d.connection, window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  auto geometry = Own(xcb_get_geometry_reply(d.connection, xcb_get_geometry(d.connection, window), nullptr));
  if (!geometry) return std::nullopt;
  // The border lies outside the window's size.
  const int border = geometry->border_width;
  // The position is relative to the root and already names the border's outer corner, so only the
  // size grows: 800 by 600 with a border of 2 gives 804 by 604.
  return QRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
}

QImage Grab() {
  const Display& d = TheDisplay();
  if (d.connection == nullptr) return QImage();
  const QRect b = d.bounds;
  const xcb_get_image_cookie_t asked = xcb_get_image(d.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, d.root, 0, 0,
                                                     uint16_t(b.width()), uint16_t(b.height()), ~0u);
  auto image = Own(xcb_get_image_reply(d.connection, asked, nullptr));
  if (!image) return QImage();
  const int bytes = xcb_get_image_data_length(image.get());
  // Depth 24 in 32-bit pixels, the virtual display's format: blue, green, red and a pad byte each.
  if (image->depth != 24 || bytes < b.width() * b.height() * 4) return QImage();
  QImage out(b.width(), b.height(), QImage::Format_RGB32);
  const uint8_t* data = xcb_get_image_data(image.get());
  // Derived from the reply's length, so padding at the end of the server's rows is stepped over.
  const int stride = bytes / b.height();
  for (int y = 0; y < b.height(); ++y) std::memcpy(out.scanLine(y), data + y * stride, std::size_t(b.width()) * 4);
  return out;
}

bool MovePointer(QPoint at) {
  const Display& d = TheDisplay();
  if (d.connection == nullptr) return false;
  // Detail 0 makes the motion absolute, measured from the root's origin; 1 would make it relative.
  xcb_test_fake_input(d.connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, d.root, int16_t(at.x()), int16_t(at.y()),
                      0);
  Sync(d.connection);
  return true;
}

bool Button(int button, bool down) {
  const Display& d = TheDisplay();
  // Buttons 4 and 5 are X's vertical wheel steps. A full click takes two calls, down and then up.
  if (d.connection == nullptr || button < 1 || button > 5) return false;
  xcb_test_fake_input(d.connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME,
                      XCB_WINDOW_NONE, 0, 0, 0);
  Sync(d.connection);
  return true;
}

bool Key(unsigned keysym, bool down) {
  const Display& d = TheDisplay();
  if (d.connection == nullptr || keysym == 0) return false;
  // The first key code whose symbols (without modifiers) hold the symbol.
  const xcb_setup_t* setup = xcb_get_setup(d.connection);
  // Key codes 8 to 255 give a count of 248.
  const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
  auto map = Own(xcb_get_keyboard_mapping_reply(
      d.connection, xcb_get_keyboard_mapping(d.connection, xcb_keycode_t(first), uint8_t(count)), nullptr));
  if (!map) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    // Only the first symbol of each key is compared, so an upper-case letter on a shifted level is
    // not found. With 7 symbols per key, index 15 reads entry 105 and sends code 23 when the first
    // is 8.
    if (per > 0 && syms[code * per] == keysym) {
      xcb_test_fake_input(d.connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(first + code),
                          XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
      Sync(d.connection);
      return true;
    }
  }
  return false;
}

}  // namespace zhk::ui::screen
