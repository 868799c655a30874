// What the controls, the resources and the image lists share with the drawing layer (internal to
// zhk_ui).
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>

#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"

namespace zhk::ui::gdi {

QColor Colour(COLORREF c);
COLORREF ToColorRef(const QColor& c);

// A new bitmap object holding `image` (kept as 32-bit RGB).
HBITMAP NewBitmap(const QImage& image);
// The image of a bitmap object; a null image for anything else.
QImage BitmapImage(HBITMAP bitmap);

// The colour a brush paints (a solid brush, a stock brush or a system colour index + 1); false for the
// null brush or a handle that is no brush.
bool BrushColour(HBRUSH brush, QColor* colour);
// The Qt font of a font object; `fallback` for a handle that is none.
QFont FontOf(HFONT font, const QFont& fallback);

// Draws `image` over what the DC holds (its see-through pixels keep what is below).
bool DrawImage(HDC hdc, int x, int y, const QImage& image);

// A text without its mnemonic marks: '&' marks the next character, "&&" is one '&'.
QString WithoutPrefix(QString text);

// A DC that draws nowhere, for messages that hand a control's colours to its parent
// (WM_CTLCOLORSTATIC); its text and background colours are read back afterwards.
HDC NewScratchDC();

// A DIB's pixels as an image; a null image for a header it cannot read. `colours` is the colour table
// (may be nullptr when the format has none), `bits` the rows.
QImage DecodeDib(const BITMAPINFOHEADER& header, const RGBQUAD* colours, const void* bits);
// A packed DIB (header, colour table, bits) as an image.
QImage DecodePackedDib(const void* data, std::size_t size);

// The picture of an icon (with transparency); a null image for a handle that is no icon.
QImage IconImage(HICON icon);
// A new shared icon from an image.
HICON NewIcon(const QImage& image);

}  // namespace zhk::ui::gdi
