// Image lists: equal-sized images cut from strips, with a see-through mask colour.
#include <QPainter>

#include <map>
#include <memory>

#include "ui/controls/commctrl.h"
#include "ui/controls/imagelist_internal.h"
#include "ui/gdi/gdi_internal.h"
#include "ui/win/app.h"

namespace zhk::ui {
namespace {

// Keeps image lists in a table from handle number to list and cuts the bitmaps added to them into
// equal-sized ARGB images. An `HIMAGELIST` is only a key into that table, which `Find` looks up
// for the public functions. The strips of both add functions pass through `AddStrip`, while an
// icon is scaled and appended directly. Drawing fetches its image through `ImageListImage`, whose
// null image stands for an unknown list or index.
struct ImageList {
  int cx = 16;
  int cy = 16;
  bool masked = false;
  std::vector<QImage> images;
};

std::map<std::uintptr_t, std::shared_ptr<ImageList>>& lists() {
  static auto* m = new std::map<std::uintptr_t, std::shared_ptr<ImageList>>;
  return *m;
}
std::uintptr_t g_next = 0x70000;

// The shared pointer keeps the list alive for the caller even if its handle is destroyed
// meanwhile. A null or destroyed handle gives nullptr.
std::shared_ptr<ImageList> Find(HIMAGELIST h) {
  auto it = lists().find(reinterpret_cast<std::uintptr_t>(h));
  return it == lists().end() ? nullptr : it->second;
}

// Cuts a strip into images of the list's width; `key` pixels become see-through when given.
int AddStrip(ImageList& list, const QImage& strip, const QRgb* key) {
  if (strip.isNull() || strip.width() < list.cx) return -1;
  int first = int(list.images.size());
  // Columns left over at the right are dropped: with cx 16, a strip 40 wide gives images at x 0
  // and 16, and its last 8 columns are ignored.
  for (int x = 0; x + list.cx <= strip.width(); x += list.cx) {
    QImage piece = strip.copy(x, 0, list.cx, list.cy).convertToFormat(QImage::Format_ARGB32);
    if (key != nullptr) {
      for (int y = 0; y < piece.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(piece.scanLine(y));
        for (int i = 0; i < piece.width(); ++i) {
          // Alpha is forced to opaque on both sides so that only the colour counts; 0 is a fully
          // transparent pixel.
          if ((row[i] | 0xFF000000u) == (*key | 0xFF000000u)) row[i] = 0;
        }
      }
    }
    list.images.push_back(piece);
  }
  // The index of the first new image; the others follow it without a gap.
  return first;
}

}  // namespace

QImage ImageListImage(HIMAGELIST list, int index) {
  auto l = Find(list);
  if (!l || index < 0 || index >= int(l->images.size())) return QImage();
  return l->images[std::size_t(index)];
}

}  // namespace zhk::ui

using namespace zhk::ui;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int) {
  if (cx <= 0 || cy <= 0 || cx > 1024 || cy > 1024) return nullptr;
  auto l = std::make_shared<ImageList>();
  l->cx = cx;
  l->cy = cy;
  l->masked = (flags & ILC_MASK) != 0;
  std::uintptr_t h = g_next;
  // Numbers are not used again, so a destroyed handle can't come to mean a newer list.
  g_next += 4;
  lists()[h] = l;
  return reinterpret_cast<HIMAGELIST>(h);
}

BOOL ImageList_Destroy(HIMAGELIST list) { return lists().erase(reinterpret_cast<std::uintptr_t>(list)) != 0 ? TRUE : FALSE; }

int ImageList_GetImageCount(HIMAGELIST list) {
  auto l = Find(list);
  return l ? int(l->images.size()) : 0;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
  auto l = Find(list);
  if (!l) return -1;
  QImage strip = gdi::BitmapImage(image);
  QImage bits = gdi::BitmapImage(mask);
  int first = AddStrip(*l, strip, nullptr);
  if (first >= 0 && l->masked && !bits.isNull()) {
    // A mask bitmap: its white pixels are see-through.
    for (std::size_t k = std::size_t(first); k < l->images.size(); ++k) {
      // The mask is laid out like the whole strip, so each image finds its part by its place among
      // the new ones: with first 3 and cx 16, image 5 reads the mask from x 32.
      int x0 = int(k - std::size_t(first)) * l->cx;
      QImage& piece = l->images[k];
      for (int y = 0; y < piece.height() && y < bits.height(); ++y) {
        for (int x = 0; x < piece.width() && x0 + x < bits.width(); ++x) {
          if (qGray(bits.pixel(x0 + x, y)) > 127) piece.setPixel(x, y, 0);
        }
      }
    }
  }
  return first;
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask) {
  auto l = Find(list);
  if (!l) return -1;
  QRgb key = gdi::Colour(mask).rgb();
  // A list created without ILC_MASK ignores the colour and keeps those pixels as they are.
  return AddStrip(*l, gdi::BitmapImage(image), l->masked ? &key : nullptr);
}

int ImageList_AddIcon(HIMAGELIST list, HICON icon) {
  auto l = Find(list);
  QImage image = gdi::IconImage(icon);
  if (!l || image.isNull()) return -1;
  // The icon is stretched to the list's size without keeping its proportions, since every image
  // must be cx by cy.
  l->images.push_back(image.scaled(l->cx, l->cy).convertToFormat(QImage::Format_ARGB32));
  return int(l->images.size()) - 1;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT) {
  QImage image = ImageListImage(list, index);
  return !image.isNull() && gdi::DrawImage(hdc, x, y, image) ? TRUE : FALSE;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  auto l = Find(list);
  if (!l || cx == nullptr || cy == nullptr) return FALSE;
  *cx = l->cx;
  *cy = l->cy;
  return TRUE;
}
