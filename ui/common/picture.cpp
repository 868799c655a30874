// The picture of a welcome or completion page.
#include "common/picture.h"

#include <vector>

#include "ui/win/winuser.h"

namespace zhk::common {

// Resets both handles to null, so it can run again from Load or the destructor without deleting an
// object twice.
void PagePicture::Free() {
  if (palette_ != nullptr) DeleteObject(palette_);
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  palette_ = nullptr;
  bitmap_ = nullptr;
}

bool PagePicture::Load(HINSTANCE module, UINT id) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(int(id)), RT_BITMAP);
  if (resource == nullptr) return false;
  HGLOBAL_RESOURCE data = LoadResource(module, resource);
  const auto* bytes = static_cast<const BYTE*>(LockResource(data));
  DWORD size = SizeofResource(module, resource);
  if (bytes == nullptr || size < sizeof(BITMAPINFOHEADER)) return false;
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(bytes);
  // An 8-bit picture has 256 colours and a 4-bit one 16; above 8 bits there are none. A count
  // given in the header replaces this figure.
  DWORD colours = header->biBitCount < 9 ? DWORD(1) << header->biBitCount : 0;
  if (header->biClrUsed != 0) colours = header->biClrUsed;
  // The header and colour table must lie within the resource: 40 header bytes and 256 colours need
  // 40 + 1024 = 1064. The limit of 256 also bounds the palette built below.
  if (header->biSize < sizeof(BITMAPINFOHEADER) || colours > 256 || header->biSize + 4 * colours > size) return false;
  // Freed after the checks, so a resource that is refused leaves the earlier picture in place.
  Free();
  if (colours != 0) {
    std::vector<BYTE> room(sizeof(LOGPALETTE) + colours * sizeof(PALETTEENTRY));
    auto* palette = reinterpret_cast<LOGPALETTE*>(room.data());
    palette->palVersion = 0x300;
    palette->palNumEntries = WORD(colours);
    const auto* table = reinterpret_cast<const RGBQUAD*>(bytes + header->biSize);
    for (DWORD i = 0; i < colours; ++i) {
      palette->palPalEntry[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    }
    palette_ = CreatePalette(palette);
  }
  HDC screen = GetDC(nullptr);
  HPALETTE previous = nullptr;
  // The palette must be selected and realised before the bitmap is made, because the conversion to
  // device colours uses the palette of this context.
  if (palette_ != nullptr) {
    previous = SelectPalette(screen, palette_, FALSE);
    RealizePalette(screen);
  }
  bitmap_ = CreateDIBitmap(screen, header, CBM_INIT, bytes + header->biSize + 4 * colours,
                           reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS);
  // Puts the former palette back, so that ours is no longer selected in a context when Free
  // deletes it.
  if (previous != nullptr) SelectPalette(screen, previous, FALSE);
  ReleaseDC(nullptr, screen);
  FreeResource(data);
  return true;
}

void PagePicture::Paint(HWND control) const {
  if (bitmap_ == nullptr || control == nullptr) return;
  RECT rc;
  ::GetClientRect(control, &rc);
  HDC target = ::GetDC(control);
  HDC memory = CreateCompatibleDC(target);
  HPALETTE old_target = nullptr, old_memory = nullptr;
  // Both contexts get the palette, so that the pixel values copied mean the same colours on either
  // side.
  if (palette_ != nullptr) {
    old_target = SelectPalette(target, palette_, FALSE);
    RealizePalette(target);
    old_memory = SelectPalette(memory, palette_, FALSE);
    RealizePalette(memory);
  }
  HGDIOBJ old_bitmap = SelectObject(memory, bitmap_);
  BITMAP bm{};
  GetObjectW(bitmap_, sizeof bm, &bm);
  if (rc.right < bm.bmWidth || rc.bottom < bm.bmHeight) {
    BitBlt(target, 0, 0, rc.right, rc.bottom, memory, 0, 0, SRCCOPY);
  } else {
    StretchBlt(target, 0, 0, rc.right, rc.bottom, memory, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
  }
  // The bitmap is taken out before the context goes, since a bitmap can be selected into one
  // context at a time and the next Paint needs it again. Validating the area afterwards drops the
  // control's pending paint there.
  SelectObject(memory, old_bitmap);
  if (old_memory != nullptr) SelectPalette(memory, old_memory, FALSE);
  if (old_target != nullptr) SelectPalette(target, old_target, FALSE);
  DeleteDC(memory);
  ::ReleaseDC(control, target);
  ::ValidateRect(control, &rc);
}

UINT PagePicture::Realize(HWND page, BOOL background) const {
  if (palette_ == nullptr || bitmap_ == nullptr || page == nullptr) return 0;
  HDC dc = ::GetDC(page);
  HPALETTE previous = SelectPalette(dc, palette_, background);
  UINT changed = RealizePalette(dc);
  // The page is repainted when entries were mapped anew, because pixels already drawn still follow
  // the old mapping.
  if (changed != 0) ::InvalidateRect(page, nullptr, FALSE);
  SelectPalette(dc, previous, background);
  ::ReleaseDC(page, dc);
  return changed;
}

}  // namespace zhk::common
