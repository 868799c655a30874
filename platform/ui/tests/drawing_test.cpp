// Device-independent bitmaps, palettes, drawing, string tables, icons and the wait cursor.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstring>

#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"
#include "ui/testing/driver.h"
#include "win32/errors.h"

namespace {

// Checks the drawing layer by registering resources in memory, loading them back through the
// Win32-style calls and, in most tests, reading single pixels from a memory DC. The fixture starts
// the test application once, before the first test of the suite. Most resources are registered
// under the null module, so bitmap ids form one space across the tests and a new test needs ids of
// its own. The last test uses a real window instead: its procedure leaves the messages it heard
// and the rectangle it painted in globals, which the test polls while it pumps events.
class DrawingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
};

// A memory DC with a bitmap of the resource selected: pixels read back through GetPixel.
struct Reader {
  // Takes ownership of the bitmap. The body runs after the member initialisers, so the handle that
  // SelectObject returns replaces the null default of old and is there for the destructor to put
  // back.
  explicit Reader(HBITMAP b) : bitmap(b), dc(CreateCompatibleDC(nullptr)) { old = SelectObject(dc, bitmap); }
  ~Reader() {
    // The bitmap has to leave the DC first, because DeleteObject refuses a bitmap that is still
    // selected.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  COLORREF At(int x, int y) const { return GetPixel(dc, x, y); }
  HBITMAP bitmap;
  HDC dc;
  HGDIOBJ old = nullptr;
};

TEST_F(DrawingTest, BitmapsDecodeFromDibsOfEveryDepthWithTheirColourTables) {
  // A 3 by 2 picture: top row red, green, blue; bottom row white, black, red.
  const std::vector<COLORREF> colours = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255), RGB(0, 0, 0)};
  // Row by row from the top, so pixel (x, y) is entry y * 3 + x: (2, 1) is entry 5, index 0, red.
  const std::vector<std::uint32_t> indices = {0, 1, 2, 3, 4, 0};
  std::vector<std::uint32_t> direct;
  for (std::uint32_t i : indices) direct.push_back(colours[i]);
  struct Case {
    int bits;
    bool indexed;
  };
  // The increment comes before each use, so the cases get ids 501 to 505 in list order. The 8-bit
  // case becomes 503, which is looked up again below; reordering the cases breaks that lookup.
  int id = 500;
  for (Case c : {Case{1, true}, Case{4, true}, Case{8, true}, Case{24, false}, Case{32, false}}) {
    std::vector<COLORREF> table = colours;
    std::vector<std::uint32_t> pixels = c.indexed ? indices : direct;
    if (c.bits == 1) {
      // Two colours only: red and white.
      table = {RGB(255, 0, 0), RGB(255, 255, 255)};
      // One bit can only hold index 0 or 1. The rows become red, white, red and then white, red,
      // white, so swapped rows or a reversed bit order within the first pixels would show.
      pixels = {0, 1, 0, 1, 0, 1};
    }
    std::vector<BYTE> dib = zhk::ui::BuildPackedDib(3, 2, c.bits, table, pixels);
    ASSERT_TRUE(zhk::ui::RegisterBitmapResource(nullptr, ++id, dib)) << c.bits;
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib.data(), sizeof header);
    // Only the header is passed in, so it has to carry the number of entries in use: 5 for the
    // 4-bit and 8-bit cases, not the 16 or 256 that the depth alone would allow.
    EXPECT_EQ(zhk::ui::DibColourCount(header), c.indexed ? int(table.size()) : 0) << c.bits;
    Reader r(LoadBitmapW(nullptr, MAKEINTRESOURCEW(id)));
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(r.bitmap, sizeof bm, &bm), int(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 3);
    EXPECT_EQ(bm.bmHeight, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        // The 1-bit case has a picture and table of its own; the other depths all show the same
        // picture, so direct serves for indexed and direct pixels alike.
        COLORREF want = c.bits == 1 ? table[pixels[std::size_t(y * 3 + x)]] : direct[std::size_t(y * 3 + x)];
        EXPECT_EQ(r.At(x, y), want) << c.bits << " bits at " << x << "," << y;
      }
    }
  }
  // 16 bits per pixel (5-5-5), top-down rows: built by hand.
  std::vector<BYTE> dib(sizeof(BITMAPINFOHEADER) + 4);
  // Two pixels of 2 bytes make a 4-byte row, which already ends on the DWORD boundary DIB rows
  // need, so no padding follows. The height of -1 is what marks the rows as top-down.
  BITMAPINFOHEADER h{sizeof h, 2, -1, 1, 16, BI_RGB, 4, 0, 0, 0, 0};
  std::memcpy(dib.data(), &h, sizeof h);
  // In 5-5-5 the red field is bits 10 to 14 and blue is bits 0 to 4. Both are at their maximum of
  // 31 here, which has to widen to 255 and not to 31 * 8 = 248.
  const WORD pixels16[] = {0x7C00, 0x001F};  // red, blue
  std::memcpy(dib.data() + sizeof h, pixels16, 4);
  ASSERT_TRUE(zhk::ui::RegisterBitmapResource(nullptr, 520, dib));
  Reader r16(LoadBitmapW(nullptr, MAKEINTRESOURCEW(520)));
  EXPECT_EQ(r16.At(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(r16.At(1, 0), RGB(0, 0, 255));

  // What is no DIB is refused, and a missing resource answers the platform's error.
  std::vector<BYTE> short_dib(dib.begin(), dib.end() - 2);
  // The header is whole but only 2 of the 4 pixel bytes remain, so refusing it takes a check of
  // the length against the header. The next call is too short even for a header.
  EXPECT_FALSE(zhk::ui::RegisterBitmapResource(nullptr, 521, short_dib));
  EXPECT_FALSE(zhk::ui::RegisterBitmapResource(nullptr, 522, {1, 2, 3}));
  // A refused registration must leave nothing behind under its id.
  EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(521)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);

  // The resource's bytes are what the program registered (a page builds its palette from them).
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(503), RT_BITMAP);
  ASSERT_NE(found, nullptr);
  // The reported size has to be that of the exact bytes registered, so the same picture is built
  // again to compare with.
  EXPECT_EQ(SizeofResource(nullptr, found), DWORD(zhk::ui::BuildPackedDib(3, 2, 8, colours, indices).size()));
  const auto* info = static_cast<const BITMAPINFO*>(LockResource(LoadResource(nullptr, found)));
  EXPECT_EQ(info->bmiHeader.biBitCount, 8);
  EXPECT_EQ(info->bmiColors[2].rgbBlue, 255);
  // The pixels start after the header and its five 4-byte colour entries, 40 + 20 = 60 bytes in.
  // The 5 has to match the length of colours, or colour entries would be read as pixels.
  HBITMAP ddb = CreateDIBitmap(GetDC(nullptr), &info->bmiHeader, CBM_INIT,
                               reinterpret_cast<const BYTE*>(info) + info->bmiHeader.biSize + 5 * 4, info, DIB_RGB_COLORS);
  Reader rd(ddb);
  EXPECT_EQ(rd.At(2, 0), RGB(0, 0, 255));
}

TEST_F(DrawingTest, PalettesKeepTheirEntriesAndRealiseWithNoChangeOnTrueColour) {
  // LOGPALETTE already ends in one entry, so room for two more makes three. The alignas is needed
  // because a plain byte array need not be aligned for the struct.
  alignas(LOGPALETTE) BYTE storage[sizeof(LOGPALETTE) + 2 * sizeof(PALETTEENTRY)];
  auto* lp = reinterpret_cast<LOGPALETTE*>(storage);
  lp->palVersion = 0x300;
  lp->palNumEntries = 3;
  PALETTEENTRY* e = lp->palPalEntry;
  e[0] = {1, 2, 3, 0};
  e[1] = {4, 5, 6, 0};
  e[2] = {7, 8, 9, 0};
  HPALETTE palette = CreatePalette(lp);
  ASSERT_NE(palette, nullptr);
  PALETTEENTRY back[3];
  EXPECT_EQ(GetPaletteEntries(palette, 0, 3, back), 3u);
  EXPECT_EQ(back[2].peBlue, 9);
  HDC screen = GetDC(nullptr);
  // With the palette capability bit clear, colours are not mapped through a palette, which is why
  // RealizePalette below reports 0 changed entries.
  EXPECT_EQ(GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE, 0);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
  HPALETTE previous = SelectPalette(screen, palette, FALSE);
  EXPECT_NE(previous, nullptr);
  EXPECT_EQ(RealizePalette(screen), 0u);
  // The earlier palette goes back into the DC before ours is deleted, so that the DC does not keep
  // a dead handle.
  SelectPalette(screen, previous, FALSE);
  ReleaseDC(nullptr, screen);
  EXPECT_TRUE(DeleteObject(palette));
  // The same buffer with only the version changed, so a null answer can only come from the version
  // check.
  lp->palVersion = 0x200;
  EXPECT_EQ(CreatePalette(lp), nullptr);
}

TEST_F(DrawingTest, TextAndShapesDrawIntoAMemoryBitmap) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 60, 30);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, 60, 30};
  // The right and bottom edges of a RECT are exclusive: filling to 60 and 30 reaches pixel (59,
  // 29), the last one, which the next line reads.
  EXPECT_EQ(FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE)), 1);
  EXPECT_EQ(GetPixel(dc, 59, 29), GetSysColor(COLOR_BTNFACE));
  RECT calc{0, 0, 0, 0};
  // DT_CALCRECT draws nothing and writes the measured size into the rectangle. Since that starts
  // at 0, its right edge is the text width.
  DrawTextW(dc, u"&Wide text", -1, &calc, DT_CALCRECT | DT_SINGLELINE);
  SIZE extent;
  GetTextExtentPoint32W(dc, u"Wide text", -1, &extent);
  EXPECT_EQ(calc.right, extent.cx) << "the '&' marks a mnemonic and takes no room";
  EXPECT_GT(calc.bottom, 0);
  SetTextColor(dc, RGB(255, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  RECT text{0, 0, 60, 30};
  DrawTextW(dc, u"W", -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  int red = 0;
  for (int y = 0; y < 30; ++y) {
    // Only pure red counts, so blended pixels at the edge of a glyph are left out; the low bound
    // below keeps the test from depending on the exact shape of the letter.
    for (int x = 0; x < 60; ++x) red += GetPixel(dc, x, y) == RGB(255, 0, 0) ? 1 : 0;
  }
  EXPECT_GT(red, 5);
  EXPECT_EQ(GetPixel(dc, 0, 0), GetSysColor(COLOR_BTNFACE)) << "transparent text leaves the background";
  // Column 60 is one past the last of a bitmap 60 wide.
  EXPECT_EQ(GetPixel(dc, 60, 0), CLR_INVALID);
  EXPECT_FALSE(DeleteObject(bitmap)) << "a selected bitmap stays";
  SelectObject(dc, old);
  DeleteDC(dc);
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_FALSE(DeleteObject(GetStockObject(WHITE_BRUSH)));
}

TEST_F(DrawingTest, StringTablesAnswerWideAndEightBitTextCutToTheRoom) {
  HINSTANCE module = reinterpret_cast<HINSTANCE>(std::uintptr_t(0x5000));
  zhk::ui::RegisterStrings(module, {{151, u"Error"}, {227, u"An unknown error occurred:  %1!X!"}, {300, u"Caf\u00e9"}});
  WCHAR wide[64];
  EXPECT_EQ(LoadStringW(module, 151, wide, 64), 5);
  EXPECT_EQ(std::u16string(wide), u"Error");
  // A room of 6 holds 5 characters and the terminator, and the answer counts only the characters.
  EXPECT_EQ(LoadStringW(module, 227, wide, 6), 5) << "cut to room - 1";
  EXPECT_EQ(std::u16string(wide), u"An un");
  const WCHAR* direct = nullptr;
  // With a room of 0 the buffer argument is taken as the address of a pointer, which is set to the
  // stored text. That text need not end in a null, so the string below is built from the length
  // returned.
  EXPECT_EQ(LoadStringW(module, 151, reinterpret_cast<LPWSTR>(&direct), 0), 5);
  EXPECT_EQ(std::u16string(direct, 5), u"Error");
  char narrow[16];
  // The accented letter takes one byte, 0xE9, in the 8-bit code page, so the length is 4; UTF-8
  // would give 5.
  EXPECT_EQ(LoadStringA(module, 300, narrow, 16), 4);
  EXPECT_EQ(std::string(narrow), "Caf\xE9");
  EXPECT_EQ(LoadStringW(module, 999, wide, 64), 0);
  // The buffer still held the text of an earlier call, so a missing string has to clear it and not
  // just answer 0.
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(LoadStringW(nullptr, 151, wide, 64), 0) << "strings belong to their module";
}

TEST_F(DrawingTest, IconsComeFromModulesOrTheSystemAndTheWaitCursorIsCounted) {
  HICON question = LoadIconW(nullptr, IDI_QUESTION);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(LoadIconW(nullptr, IDI_QUESTION), question) << "icons are shared";
  SIZE size;
  EXPECT_TRUE(GetIconSize(question, &size));
  EXPECT_EQ(size.cx, 32);
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(77)), nullptr);
  // An icon of a module with a see-through colour, drawn over a green bitmap.
  std::vector<std::uint32_t> pixels(4 * 4, 0);
  // Entry 5 of a picture 4 wide is column 1 of row 1, the one pixel that is not see-through.
  pixels[5] = 1;
  ASSERT_TRUE(zhk::ui::RegisterIconResource(nullptr, 252, zhk::ui::BuildPackedDib(4, 4, 8, {RGB(0, 255, 255), RGB(9, 9, 9)}, pixels),
                                            RGB(0, 255, 255)));
  HICON icon = LoadIconW(nullptr, u"#252");
  ASSERT_NE(icon, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 4, 4);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, 4, 4};
  HBRUSH green = CreateSolidBrush(RGB(0, 128, 0));
  FillRect(dc, &all, green);
  EXPECT_TRUE(DrawIcon(dc, 0, 0, icon));
  // This also pins the size: stretched to 32 by 32, each icon pixel would cover 8 by 8, and (1, 1)
  // would still lie in the see-through corner and stay green.
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(9, 9, 9));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 128, 0));
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
  DeleteObject(green);

  // Taken as a baseline, since earlier code in the same process may have shown the wait cursor
  // already.
  int count = zhk::ui::WaitCursorCount();
  HCURSOR before = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  EXPECT_TRUE(zhk::ui::WaitCursorShown());
  // SetCursor may have answered null for no earlier cursor; the arrow then takes its place, so
  // that the wait cursor is gone in either case.
  SetCursor(before != nullptr ? before : LoadCursorW(nullptr, IDC_ARROW));
  EXPECT_FALSE(zhk::ui::WaitCursorShown());
  EXPECT_EQ(zhk::ui::WaitCursorCount(), count + 1);
}

TEST_F(DrawingTest, ImageListsCutStripsAndClearTheMaskColour) {
  // A strip of three 2 by 2 images; grey (128, 128, 0) is the mask colour.
  std::vector<std::uint32_t> pixels(6 * 2, 0);
  // Entries 2 and 3 are the top row of the middle image, which covers columns 2 and 3. Its bottom
  // row and both neighbours keep the mask colour.
  pixels[2] = pixels[3] = 1;
  std::vector<BYTE> dib = zhk::ui::BuildPackedDib(6, 2, 4, {RGB(128, 128, 0), RGB(255, 0, 0)}, pixels);
  ASSERT_TRUE(zhk::ui::RegisterBitmapResource(nullptr, 232, dib));
  HIMAGELIST list = ImageList_Create(2, 2, ILC_COLOR8 | ILC_MASK, 3, 1);
  HBITMAP strip = LoadBitmapW(nullptr, MAKEINTRESOURCEW(232));
  // The answer is the index of the first image added. The strip is 6 wide and the list's images
  // are 2 wide, so one call adds three.
  EXPECT_EQ(ImageList_AddMasked(list, strip, RGB(128, 128, 0)), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 3);
  // The list has to keep pixels of its own, as the strip is gone before anything is drawn.
  DeleteObject(strip);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 2, 2);
  HGDIOBJ old = SelectObject(dc, bitmap);
  EXPECT_TRUE(ImageList_Draw(list, 1, dc, 0, 0, ILD_TRANSPARENT));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 0, 1), RGB(0, 0, 0)) << "the mask colour lets the black bitmap show";
  // The valid indexes are 0 to 2.
  EXPECT_FALSE(ImageList_Draw(list, 3, dc, 0, 0, ILD_NORMAL));
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
  EXPECT_TRUE(ImageList_Destroy(list));
}

std::vector<UINT> g_window_heard;
RECT g_painted{};

LRESULT PaletteWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYNEWPALETTE || message == WM_PAINT) g_window_heard.push_back(message);
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    g_painted = ps.rcPaint;
    // A system colour index plus one stands for a brush in FillRect, so there is no brush to
    // create or delete.
    FillRect(dc, &ps.rcPaint, reinterpret_cast<HBRUSH>(std::uintptr_t(COLOR_HIGHLIGHT + 1)));
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(DrawingTest, AWindowPaintsInWmPaintAndIsAskedForItsPaletteWhenActivated) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = PaletteWindowProc;
  wc.lpszClassName = u"ZhkPaletteWindow";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, u"ZhkPaletteWindow", u"Palette", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 10, 10, 80,
                              40, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  // Waits for both messages without assuming which comes first. The result is not used; the
  // expectations below tell if the wait ran out.
  zhk::ui::testing::PumpUntil([] {
    return std::count(g_window_heard.begin(), g_window_heard.end(), WM_QUERYNEWPALETTE) > 0 &&
           std::count(g_window_heard.begin(), g_window_heard.end(), WM_PAINT) > 0;
  });
  EXPECT_GT(std::count(g_window_heard.begin(), g_window_heard.end(), WM_QUERYNEWPALETTE), 0);
  EXPECT_EQ(g_painted.right, 80);
  EXPECT_EQ(g_painted.bottom, 40);
  QImage image = zhk::ui::testing::Grab(hwnd, "palette_window");
  EXPECT_EQ(QColor(image.pixel(40, 20)), QColor(0, 0, 128)) << "what WM_PAINT drew shows";
  // Only the invalidated part is painted again.
  g_window_heard.clear();
  // The list was just emptied, so the wait below ends on a message heard after this call. The
  // right edge must then shrink from 80 to 10.
  RECT part{0, 0, 10, 10};
  InvalidateRect(hwnd, &part, FALSE);
  zhk::ui::testing::PumpUntil([] { return !g_window_heard.empty(); });
  EXPECT_EQ(g_painted.right, 10);
  DestroyWindow(hwnd);
}

}  // namespace
