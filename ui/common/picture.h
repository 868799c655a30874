// The picture of a welcome or completion page: a bitmap resource turned into a device-dependent bitmap
// with a palette of its own, drawn into the client area of one of the page's controls, and the
// palette realised when the page gets or loses the system palette. The snapshot console's wizard pages
// and the batch job wizards' picture pages draw through it.
#pragma once

#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"

namespace zhk::common {

class PagePicture {
 public:
  PagePicture() = default;
  ~PagePicture() { Free(); }
  PagePicture(const PagePicture&) = delete;
  PagePicture& operator=(const PagePicture&) = delete;

  // The bitmap resource `id` of `module`: the palette from its header and colour table (none above 8
  // bits per pixel without a colour table), the bitmap made on the screen's context. False, and nothing
  // changed, when the module has no such bitmap or its bytes are not a bitmap this reads.
  bool Load(HINSTANCE module, UINT id);
  // Paints the picture into the client area of `control`: unscaled from the top-left corner when the
  // area is narrower or lower than the picture (the rest cut off), else stretched to the area; then
  // marks the area valid. Nothing without a bitmap.
  void Paint(HWND control) const;
  // Realises the palette in a client context of `page` (as background palette when asked), invalidates
  // the page without erasing when an entry changed and answers how many did; 0 without a palette or
  // a bitmap.
  UINT Realize(HWND page, BOOL background) const;

  HBITMAP Bitmap() const { return bitmap_; }
  HPALETTE Palette() const { return palette_; }

 private:
  void Free();

  HBITMAP bitmap_ = nullptr;
  HPALETTE palette_ = nullptr;
};

}  // namespace zhk::common
