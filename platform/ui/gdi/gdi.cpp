// GDI objects, device contexts, drawing and the painting of windows.
#include <QApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <map>
#include <memory>
#include <mutex>

#include "base/winerror.h"
#include "ui/gdi/gdi_internal.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace zhk::ui::gdi {
namespace {

// Keeps GDI objects and device contexts in process-wide tables under integer handles and carries
// out drawing calls with QPainter on QImages. A drawing call goes through Draw, which looks up the
// DC and resolves it to a window's canvas or to the bitmap selected into a memory DC; a screen or
// scratch DC has no image, so drawing there succeeds without effect. PaintWindow lets the widget
// paint itself, sends WM_PAINT so that the handler can draw into the canvas between BeginPaint and
// EndPaint, then lays the canvas over the widget. Objects count the DCs holding them, and
// DeleteObject refuses while that count is above zero, so whatever changes or ends a selection
// must keep the count in step.
enum class Kind { kBitmap, kBrush, kPen, kFont, kPalette };

// One struct serves all kinds; code asks for the kind first, usually through ObjOf, and reads only
// the fields that belong to it. An object marked stock is shared, and DeleteObject leaves it
// alone.
struct Object {
  Kind kind;
  bool stock = false;
  int selected = 0;  // DCs that hold it selected
  QImage image;      // bitmap
  QColor colour;     // brush, pen
  bool null = false; // null brush or pen
  int width = 1;     // pen
  QFont font;
  LOGFONTW logfont{};  // a font's description as it was made
  std::vector<PALETTEENTRY> entries;
};

// Besides choosing the image, the surface decides whether a bitmap may be selected (kMemory only)
// and whether ReleaseDC accepts the DC (everything but kMemory).
enum class Surface { kWindow, kMemory, kScreen, kScratch };

// The handles here own nothing: each non-null one stands for one count in its object's `selected`.
// `bitmap` stays null except in a memory DC.
struct Dc {
  Surface surface;
  HWND hwnd = nullptr;
  HGDIOBJ bitmap = nullptr;
  HGDIOBJ brush = nullptr;
  HGDIOBJ pen = nullptr;
  HGDIOBJ font = nullptr;
  HGDIOBJ palette = nullptr;
  COLORREF text = RGB(0, 0, 0);
  COLORREF bk = RGB(255, 255, 255);
  int bk_mode = OPAQUE;
  QPoint pen_at;
  QImage before;  // a window DC's canvas when it was taken: ReleaseDC repaints only a change
};

// Objects and DCs draw their handles from one rising counter, so the two never share a number and
// a stale handle finds nothing instead of a newer object. Nothing locks these maps; they rely on
// calls coming from the GUI thread.
struct Tables {
  std::map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::map<std::uintptr_t, std::shared_ptr<Dc>> dcs;
  // Starting this high keeps real handles apart from null and from the values 1 to 25, which
  // BrushColour reads as a system colour index plus one.
  std::uintptr_t next = 0x40000;
  std::map<int, HGDIOBJ> stock;
};

Tables& tables() {
  static Tables* t = new Tables;  // lives as long as the process
  return *t;
}

std::uintptr_t Key(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }

HGDIOBJ AddObject(std::shared_ptr<Object> o) {
  Tables& t = tables();
  std::uintptr_t h = t.next;
  t.next += 4;
  t.objects[h] = std::move(o);
  return reinterpret_cast<HGDIOBJ>(h);
}

// The table owns the object, and the returned pointer keeps it alive for the caller even if the
// handle is deleted meanwhile. A null or unknown handle gives nullptr.
std::shared_ptr<Object> Obj(const void* h) {
  auto& m = tables().objects;
  auto it = m.find(Key(h));
  return it == m.end() ? nullptr : it->second;
}

// A handle of the wrong kind counts as no object, so a pen handed to FillRect fails the same way
// as an unknown handle.
std::shared_ptr<Object> ObjOf(const void* h, Kind kind) {
  auto o = Obj(h);
  return o && o->kind == kind ? o : nullptr;
}

std::shared_ptr<Dc> DcOf(HDC hdc) {
  auto& m = tables().dcs;
  auto it = m.find(Key(hdc));
  return it == m.end() ? nullptr : it->second;
}

// Registers a DC whose surface, window and bitmap the caller has already set. Brush, pen, font and
// palette are overwritten with the stock defaults, so a caller wanting another one must select it
// afterwards.
HDC AddDc(std::shared_ptr<Dc> dc) {
  Tables& t = tables();
  std::uintptr_t h = t.next;
  // The number is reserved before the stock objects are fetched, because fetching one for the
  // first time takes a handle too. If the first handle in the process is a DC, it gets 0x40000 and
  // the white brush then gets 0x40004.
  t.next += 4;
  dc->brush = GetStockObject(WHITE_BRUSH);
  dc->pen = GetStockObject(BLACK_PEN);
  dc->font = GetStockObject(SYSTEM_FONT);
  dc->palette = GetStockObject(DEFAULT_PALETTE);
  // Only these four are counted here; CreateCompatibleDC counts the bitmap its DC starts with.
  for (HGDIOBJ o : {dc->brush, dc->pen, dc->font, dc->palette}) Obj(o)->selected++;
  t.dcs[h] = std::move(dc);
  return reinterpret_cast<HDC>(h);
}

// Gives back the counts a DC holds, and must run once just before the DC leaves the table;
// otherwise its objects could never be deleted. A null bitmap is skipped because the lookup finds
// nothing.
void ReleaseSelections(Dc& dc) {
  for (HGDIOBJ o : {dc.bitmap, dc.brush, dc.pen, dc.font, dc.palette}) {
    if (auto obj = Obj(o)) obj->selected--;
  }
}

QImage& OneByOne() {
  static QImage* image = [] {
    auto* i = new QImage(1, 1, QImage::Format_RGB32);
    i->fill(Qt::black);
    return i;
  }();
  return *image;
}

// The window's canvas, as large as its client area, created on first use.
QImage* Canvas(HWND hwnd) {
  auto w = FindWindow(hwnd);
  if (!w || !w->widget) return nullptr;
  // A widget may have no area, but a QImage of zero size is null and cannot be painted on, so the
  // canvas is at least one pixel each way.
  QSize size = w->widget->size().expandedTo(QSize(1, 1));
  if (w->canvas.isNull()) {
    // The canvas needs alpha: pixels nobody has drawn stay transparent, and the widget's own look
    // shows through them in PaintWindow.
    w->canvas = QImage(size, QImage::Format_ARGB32_Premultiplied);
    w->canvas.fill(Qt::transparent);
  } else if (w->canvas.size() != size) {
    // On a resize the old picture keeps its place at the top left. Going from 200x100 to 300x80
    // leaves columns 200 to 299 transparent and drops rows 80 to 99.
    QImage grown(size, QImage::Format_ARGB32_Premultiplied);
    grown.fill(Qt::transparent);
    QPainter p(&grown);
    p.drawImage(0, 0, w->canvas);
    p.end();
    w->canvas = grown;
  }
  return &w->canvas;
}

// The image a DC draws into; nullptr where drawing goes nowhere.
QImage* Target(Dc& dc) {
  switch (dc.surface) {
    case Surface::kWindow:
      return Canvas(dc.hwnd);
    case Surface::kMemory: {
      auto bm = ObjOf(dc.bitmap, Kind::kBitmap);
      // The pointer outlives the local `bm` because the table still owns the object, and
      // DeleteObject refuses a bitmap that is selected.
      return bm ? &bm->image : nullptr;
    }
    default:
      return nullptr;
  }
}

QFont DefaultFont() {
  QFont f("DejaVu Sans");
  f.setPixelSize(11);
  return f;
}

// Text is drawn without smoothing, as the platform's is: every pixel is the text colour or untouched.
QFont DcFont(const Dc& dc) {
  QFont f = FontOf(reinterpret_cast<HFONT>(dc.font), DefaultFont());
  // Drawing and measuring both take their font from here, so the extents reported match the text
  // as drawn.
  f.setStyleStrategy(QFont::NoAntialias);
  return f;
}

// A RECT excludes its right and bottom edges, while QRect::right() and bottom() name the last
// pixel inside. A RECT from 10 to 15 becomes a QRect of width 5 whose right() is 14.
QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// Runs `draw` with a painter on the DC's surface; false for no DC.
template <typename F>
bool Draw(HDC hdc, F draw) {
  RequireGuiThread("GDI");
  auto dc = DcOf(hdc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  QImage* target = Target(*dc);
  if (target == nullptr) return true;  // drawing that goes nowhere succeeds
  // Each call gets a fresh painter, so a pen, clip or composition mode set by one call cannot leak
  // into the next. What must last between calls lives in the Dc.
  QPainter p(target);
  draw(p, *dc);
  return true;
}

HGDIOBJ MakeStock(int index) {
  auto o = std::make_shared<Object>();
  o->stock = true;
  switch (index) {
    case WHITE_BRUSH: o->kind = Kind::kBrush; o->colour = Qt::white; break;
    case LTGRAY_BRUSH: o->kind = Kind::kBrush; o->colour = QColor(192, 192, 192); break;
    case GRAY_BRUSH: o->kind = Kind::kBrush; o->colour = QColor(128, 128, 128); break;
    case DKGRAY_BRUSH: o->kind = Kind::kBrush; o->colour = QColor(64, 64, 64); break;
    case BLACK_BRUSH: o->kind = Kind::kBrush; o->colour = Qt::black; break;
    case NULL_BRUSH: o->kind = Kind::kBrush; o->null = true; break;
    case WHITE_PEN: o->kind = Kind::kPen; o->colour = Qt::white; break;
    case BLACK_PEN: o->kind = Kind::kPen; o->colour = Qt::black; break;
    case NULL_PEN: o->kind = Kind::kPen; o->null = true; break;
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
    // `logfont` is left empty for these, which makes GetObjectW describe them from the QFont.
    case DEFAULT_GUI_FONT: o->kind = Kind::kFont; o->font = DefaultFont(); break;
    case DEFAULT_PALETTE: o->kind = Kind::kPalette; break;
    default: return nullptr;
  }
  return AddObject(o);
}

}  // namespace

QColor Colour(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF ToColorRef(const QColor& c) { return RGB(BYTE(c.red()), BYTE(c.green()), BYTE(c.blue())); }

// The conversion leaves a bitmap without transparency and at four bytes per pixel, which is why
// GetObjectW can report 32 bits for any bitmap.
HBITMAP NewBitmap(const QImage& image) {
  auto o = std::make_shared<Object>();
  o->kind = Kind::kBitmap;
  o->image = image.convertToFormat(QImage::Format_RGB32);
  return reinterpret_cast<HBITMAP>(AddObject(o));
}

QImage BitmapImage(HBITMAP bitmap) {
  auto o = ObjOf(bitmap, Kind::kBitmap);
  return o ? o->image : QImage();
}

bool BrushColour(HBRUSH brush, QColor* colour) {
  std::uintptr_t v = Key(brush);
  // The range matches the indices 0 to 24 that GetSysColorBrush accepts: a handle value of 6 means
  // system colour 5.
  if (v >= 1 && v <= 25) {
    *colour = Colour(GetSysColor(int(v - 1)));
    return true;
  }
  auto o = ObjOf(brush, Kind::kBrush);
  // On failure `colour` is left untouched, so callers must test the result before using it.
  // FillRect and FrameRect then answer 0 and draw nothing.
  if (!o || o->null) return false;
  *colour = o->colour;
  return true;
}

QFont FontOf(HFONT font, const QFont& fallback) {
  auto o = ObjOf(font, Kind::kFont);
  return o ? o->font : fallback;
}

bool DrawImage(HDC hdc, int x, int y, const QImage& image) {
  return Draw(hdc, [&](QPainter& p, Dc&) { p.drawImage(x, y, image); });
}

QString WithoutPrefix(QString s) {
  // The doubled marks are parked as character 1 while the single ones are removed; without that,
  // both halves of "&&" would vanish. "Save && E&xit" becomes "Save & Exit".
  s.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  s.remove(QLatin1Char('&'));
  s.replace(QChar(1), QLatin1Char('&'));
  return s;
}

// The DC stays in the table, holding its stock selections, until the caller ends it with DeleteDC
// or ReleaseDC.
HDC NewScratchDC() {
  auto dc = std::make_shared<Dc>();
  dc->surface = Surface::kScratch;
  return AddDc(dc);
}

}  // namespace zhk::ui::gdi

using namespace zhk::ui::gdi;
using zhk::ui::FindWindow;
using zhk::ui::RequireGuiThread;

namespace zhk::ui {

// Must run inside the widget's paint event, the only time Qt lets a QPainter open on a widget.
// Answers false, with nothing painted, when the handle does not belong to this widget.
bool PaintWindow(HWND hwnd, QWidget* widget, QEvent* event) {
  auto w = FindWindow(hwnd);
  if (!w || w->widget != widget) return false;
  auto* paint = static_cast<QPaintEvent*>(event);
  DeliverUnfiltered(widget, event);  // the widget's own look (a control, a dialog's face)
  if (w->sends_paint && !w->destroying) {
    // United rather than replaced, so that an area already waiting to be painted is still part of
    // what BeginPaint reports.
    w->update = w->update.united(paint->region());
    // While this is set, ReleaseDC does not ask for a repaint. Without it, a WM_PAINT handler that
    // changes the canvas would schedule another paint, which would send WM_PAINT again, and so on.
    w->in_paint = true;
    SendMessageW(hwnd, WM_PAINT, 0, 0);
    // The handler may have destroyed the window, so it is looked up afresh. The region is emptied
    // here as well, for handlers that never call EndPaint.
    if (auto again = FindWindow(hwnd)) {
      again->in_paint = false;
      again->update = QRegion();
    }
  }
  auto again = FindWindow(hwnd);
  // The canvas is null as long as nobody has asked for a DC on the window, and then the widget's
  // own painting stands alone.
  if (again && !again->canvas.isNull() && again->widget == widget) {
    QPainter p(widget);
    p.setClipRegion(paint->region());
    p.drawImage(0, 0, again->canvas);
  }
  return true;
}

}  // namespace zhk::ui

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  RequireGuiThread("BeginPaint");
  auto w = FindWindow(hwnd);
  if (!w || ps == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  *ps = PAINTSTRUCT{};
  QRect r = w->update.boundingRect();
  // The edges are built from left plus width because QRect::right() is one less than the edge a
  // RECT wants: left 10 and width 5 give 15, not 14.
  ps->rcPaint = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  ps->fErase = TRUE;
  // The region to paint starts from the window's own look: what the canvas held there is erased.
  if (QImage* canvas = Canvas(hwnd); canvas != nullptr && !w->update.isEmpty()) {
    QPainter p(canvas);
    // With the default mode, painting a transparent colour would change nothing; Source mode
    // replaces the old pixels with transparency.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setClipRegion(w->update);
    p.fillRect(canvas->rect(), Qt::transparent);
  }
  // Taken after the erase, so the canvas snapshot in the DC already shows the cleared region.
  ps->hdc = GetDC(hwnd);
  return ps->hdc;
}

// Gives back the DC that BeginPaint put into `ps`. During WM_PAINT `in_paint` is still set at this
// point, so the release asks for no further paint.
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  RequireGuiThread("EndPaint");
  if (ps != nullptr && ps->hdc != nullptr) ReleaseDC(hwnd, ps->hdc);
  if (auto w = FindWindow(hwnd)) w->update = QRegion();
  return TRUE;
}

HDC GetDC(HWND hwnd) {
  RequireGuiThread("GetDC");
  auto dc = std::make_shared<Dc>();
  if (hwnd == nullptr) {
    dc->surface = Surface::kScreen;
    return AddDc(dc);
  }
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  dc->surface = Surface::kWindow;
  dc->hwnd = hwnd;
  // QImage shares its pixels until one side is written to, so this snapshot costs a real copy only
  // once something is drawn on the canvas.
  if (QImage* canvas = Canvas(hwnd)) dc->before = *canvas;
  if (w->font != nullptr) dc->font = w->font;
  HDC h = AddDc(dc);
  // Has to follow AddDc, which has just set the system font. Going through SelectObject also moves
  // the selection count from that font to the window's.
  if (w->font != nullptr) SelectObject(h, w->font);
  return h;
}

// Answers 0 for an unknown handle and for a memory DC, which must be ended with DeleteDC instead.
int ReleaseDC(HWND hwnd, HDC hdc) {
  RequireGuiThread("ReleaseDC");
  auto dc = DcOf(hdc);
  if (!dc || dc->surface == Surface::kMemory) return 0;
  if (dc->surface == Surface::kWindow) {
    // Outside the window's own painting, what was drawn shows with the next paint.
    auto w = FindWindow(dc->hwnd);
    // Compares pixels, so a DC taken only for measuring causes no repaint. A canvas resized in the
    // meantime also counts as changed.
    if (w && w->widget && !w->in_paint && w->canvas != dc->before) w->widget->update();
  }
  ReleaseSelections(*dc);
  tables().dcs.erase(Key(hdc));
  return 1;
}

HDC CreateCompatibleDC(HDC) {
  RequireGuiThread("CreateCompatibleDC");
  auto dc = std::make_shared<Dc>();
  dc->surface = Surface::kMemory;
  // A memory DC starts with a one-pixel monochrome bitmap, as on the platform.
  static HBITMAP one = NewBitmap(OneByOne());
  dc->bitmap = one;
  HDC h = AddDc(dc);
  // AddDc does not count the bitmap, so it is counted here to balance the decrement when the DC
  // selects another bitmap or is deleted.
  Obj(one)->selected++;
  return h;
}

// Accepts a DC on any surface, but unlike ReleaseDC never asks the window to repaint.
BOOL DeleteDC(HDC hdc) {
  RequireGuiThread("DeleteDC");
  auto dc = DcOf(hdc);
  if (!dc) return FALSE;
  ReleaseSelections(*dc);
  tables().dcs.erase(Key(hdc));
  return TRUE;
}

// The DC matters only for BITSPIXEL; the other indices are answered the same way even for an
// invalid handle. Unlisted indices give 0.
int GetDeviceCaps(HDC hdc, int index) {
  RequireGuiThread("GetDeviceCaps");
  auto dc = DcOf(hdc);
  QScreen* screen = QGuiApplication::primaryScreen();
  switch (index) {
    case HORZRES: return screen != nullptr ? screen->geometry().width() : 1024;
    case VERTRES: return screen != nullptr ? screen->geometry().height() : 768;
    case BITSPIXEL: {
      // The starting bitmap of a memory DC is stored in 32 bits but reported as monochrome,
      // recognised by its 1x1 size. Once a larger bitmap is selected the answer becomes 32.
      if (dc && dc->surface == Surface::kMemory && Obj(dc->bitmap) && Obj(dc->bitmap)->image.size() == QSize(1, 1)) return 1;
      return 32;
    }
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case RASTERCAPS: return 0;  // no RC_PALETTE: a true-colour device
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case SIZEPALETTE: return 0;
    default: return 0;
  }
}

HWND WindowFromDC(HDC hdc) {
  auto dc = DcOf(hdc);
  return dc && dc->surface == Surface::kWindow ? dc->hwnd : nullptr;
}

// Answers the previous object so that the caller can select it back, which it must do before its
// own object can be deleted.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  RequireGuiThread("SelectObject");
  auto dc = DcOf(hdc);
  auto o = Obj(object);
  if (!dc || !o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HGDIOBJ* slot = nullptr;
  switch (o->kind) {
    case Kind::kBitmap:
      // Other surfaces have no bitmap to replace. This refusal, unlike a bad handle, sets no last
      // error.
      if (dc->surface != Surface::kMemory) return nullptr;
      slot = &dc->bitmap;
      break;
    case Kind::kBrush: slot = &dc->brush; break;
    case Kind::kPen: slot = &dc->pen; break;
    case Kind::kFont: slot = &dc->font; break;
    // Palettes keep their counts in SelectPalette, so the call is passed on before any count is
    // touched here.
    case Kind::kPalette: return SelectPalette(hdc, reinterpret_cast<HPALETTE>(object), FALSE);
  }
  HGDIOBJ previous = *slot;
  if (previous == object) return previous;
  if (auto p = Obj(previous)) p->selected--;
  o->selected++;
  *slot = object;
  return previous;
}

// Removing the table entry drops only the table's share; code still holding the pointer keeps the
// object until it lets go.
BOOL DeleteObject(HGDIOBJ object) {
  RequireGuiThread("DeleteObject");
  auto o = Obj(object);
  if (!o || o->stock || o->selected > 0) return FALSE;
  tables().objects.erase(Key(object));
  return TRUE;
}

// Stock objects are made on first request and kept, so an index gives the same handle every time.
// An unknown index gives nullptr and is not remembered.
HGDIOBJ GetStockObject(int index) {
  auto& stock = tables().stock;
  auto it = stock.find(index);
  if (it != stock.end()) return it->second;
  HGDIOBJ h = MakeStock(index);
  if (h != nullptr) stock[index] = h;
  return h;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  RequireGuiThread("GetObjectW");
  auto o = Obj(object);
  if (!o) return 0;
  if (o->kind == Kind::kBitmap) {
    // A null buffer asks for the size needed; a buffer that is too small gets nothing written and
    // the answer 0.
    if (out == nullptr) return int(sizeof(BITMAP));
    if (size < int(sizeof(BITMAP))) return 0;
    BITMAP bm{0, o->image.width(), o->image.height(), LONG(o->image.bytesPerLine()), 1, 32, nullptr};
    *static_cast<BITMAP*>(out) = bm;
    return int(sizeof(BITMAP));
  }
  if (o->kind == Kind::kFont) {
    if (out == nullptr) return int(sizeof(LOGFONTW));
    if (size < int(sizeof(LOGFONTW))) return 0;
    LOGFONTW lf = o->logfont;
    if (lf.lfFaceName[0] == 0) {  // a stock font: its description from the font itself
      std::u16string face = o->font.family().toStdU16String();
      // Stops one short of the array so that the last element stays zero as the terminator: a
      // 40-character name is cut to 31.
      for (std::size_t i = 0; i < face.size() && i < LF_FACESIZE - 1; ++i) lf.lfFaceName[i] = face[i];
      // Negative because the QFont's pixel size is the em height, so the 11-pixel default reads as
      // -11. pixelSize() is not positive when a font was sized in points, hence the fallback.
      lf.lfHeight = -LONG(o->font.pixelSize() > 0 ? o->font.pixelSize() : 11);
      lf.lfWeight = o->font.bold() ? 700 : 400;
    }
    *static_cast<LOGFONTW*>(out) = lf;
    return int(sizeof(LOGFONTW));
  }
  if (o->kind == Kind::kPalette) {
    if (size < int(sizeof(WORD))) return 0;
    *static_cast<WORD*>(out) = WORD(o->entries.size());
    return int(sizeof(WORD));
  }
  return 0;
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  auto o = std::make_shared<Object>();
  o->kind = Kind::kBrush;
  o->colour = Colour(colour);
  return reinterpret_cast<HBRUSH>(AddObject(o));
}

// One brush per index is shared by all callers. The stock mark makes DeleteObject refuse it, so a
// caller that tries to free it does no damage to the others.
HBRUSH GetSysColorBrush(int index) {
  if (index < 0 || index > 24) return nullptr;
  static std::map<int, HBRUSH>* brushes = new std::map<int, HBRUSH>;
  auto it = brushes->find(index);
  if (it != brushes->end()) return it->second;
  auto o = std::make_shared<Object>();
  o->kind = Kind::kBrush;
  o->stock = true;
  o->colour = Colour(GetSysColor(index));
  auto h = reinterpret_cast<HBRUSH>(AddObject(o));
  (*brushes)[index] = h;
  return h;
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  auto o = std::make_shared<Object>();
  o->kind = Kind::kPen;
  o->null = style == PS_NULL;
  // A width of 0 or less becomes one pixel.
  o->width = std::max(width, 1);
  o->colour = Colour(colour);
  return reinterpret_cast<HPEN>(AddObject(o));
}

HFONT CreateFontIndirectW(const LOGFONTW* lf) {
  if (lf == nullptr) return nullptr;
  std::u16string face;
  // The length limit matters as much as the terminator: a name filling all 32 elements has no zero
  // at its end.
  for (int i = 0; i < LF_FACESIZE && lf->lfFaceName[i] != 0; ++i) face.push_back(lf->lfFaceName[i]);
  QFont f(face.empty() ? QStringLiteral("DejaVu Sans") : QString::fromStdU16String(face));
  // A negative height is the characters' em height, a positive one the cell's; both in pixels.
  LONG h = lf->lfHeight;
  if (h < 0) {
    f.setPixelSize(int(-h));
  } else if (h > 0) {
    // The cell height is only known once a font exists, so one is measured with `h` as its em size
    // and scaled down in proportion. If `h` is 20 and that font's cell is 24 high, the em size
    // becomes 20 * 20 / 24 = 16.
    QFont probe = f;
    probe.setPixelSize(int(h));
    QFontMetrics m(probe);
    int em = int(h) * int(h) / std::max(1, m.height());
    f.setPixelSize(std::max(1, em));
  } else {
    f.setPixelSize(11);
  }
  // Weights collapse to two steps: 500 gives a normal font, 600 and above a bold one.
  f.setWeight(lf->lfWeight >= 600 ? QFont::Bold : QFont::Normal);
  f.setItalic(lf->lfItalic != 0);
  f.setUnderline(lf->lfUnderline != 0);
  f.setStrikeOut(lf->lfStrikeOut != 0);
  auto o = std::make_shared<Object>();
  o->kind = Kind::kFont;
  o->font = f;
  o->logfont = *lf;
  return reinterpret_cast<HFONT>(AddObject(o));
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  // The limit on each side also bounds the memory: at four bytes per pixel the largest bitmap
  // takes 1 GiB.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  QImage image(width, height, QImage::Format_RGB32);
  // A new QImage has undefined pixels, so it is filled before anyone can read it.
  image.fill(Qt::black);
  return NewBitmap(image);
}

HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info,
                       UINT) {
  if (header == nullptr) return nullptr;
  int width = header->biWidth;
  int height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
  // Without pixels to start from the result is a black bitmap of the header's size. Otherwise the
  // size comes from `info`, and `header` only has to be non-null.
  if ((init & CBM_INIT) == 0 || info == nullptr) return CreateCompatibleBitmap(nullptr, width, height);
  // The colour table follows the header at the length the header itself states, so with biSize 40
  // it begins at byte 40.
  const auto* colours = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(info) + info->bmiHeader.biSize);
  QImage image = DecodeDib(info->bmiHeader, colours, bits);
  if (image.isNull()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return NewBitmap(image);
}

COLORREF SetTextColor(HDC hdc, COLORREF colour) {
  auto dc = DcOf(hdc);
  if (!dc) return CLR_INVALID;
  COLORREF previous = dc->text;
  dc->text = colour;
  return previous;
}

COLORREF GetTextColor(HDC hdc) {
  auto dc = DcOf(hdc);
  return dc ? dc->text : CLR_INVALID;
}

COLORREF SetBkColor(HDC hdc, COLORREF colour) {
  auto dc = DcOf(hdc);
  if (!dc) return CLR_INVALID;
  COLORREF previous = dc->bk;
  dc->bk = colour;
  return previous;
}

COLORREF GetBkColor(HDC hdc) {
  auto dc = DcOf(hdc);
  return dc ? dc->bk : CLR_INVALID;
}

int SetBkMode(HDC hdc, int mode) {
  auto dc = DcOf(hdc);
  // 0 can signal failure because the two valid modes are 1 and 2.
  if (!dc || (mode != OPAQUE && mode != TRANSPARENT)) return 0;
  int previous = dc->bk_mode;
  dc->bk_mode = mode;
  return previous;
}

namespace {

// A negative count means the text is zero-terminated; otherwise exactly `count` units are read and
// no terminator is needed.
QString TextOf(LPCWSTR text, int count) {
  if (text == nullptr) return QString();
  if (count < 0) return QString::fromUtf16(text);
  return QString::fromUtf16(text, count);
}

}  // namespace

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
  QString s = TextOf(text, count);
  return Draw(hdc, [&](QPainter& p, Dc& dc) {
    QFont f = DcFont(dc);
    QFontMetrics m(f);
    QRect r(x, y, m.horizontalAdvance(s), m.height());
    if (dc.bk_mode == OPAQUE) p.fillRect(r, Colour(dc.bk));
    p.setFont(f);
    p.setPen(Colour(dc.text));
    // `y` is the top of the text, but Qt places text by its baseline, so the ascent is added: y 10
    // with an ascent of 11 draws at 21.
    p.drawText(QPoint(x, y + m.ascent()), s);
  });
}

int DrawTextW(HDC hdc, LPCWSTR text, int count, RECT* rect, UINT format) {
  RequireGuiThread("DrawTextW");
  auto dc = DcOf(hdc);
  if (!dc || rect == nullptr) return 0;
  QString s = TextOf(text, count);
  if ((format & DT_NOPREFIX) == 0) s = WithoutPrefix(s);
  int flags = 0;
  // Centring wins if both DT_CENTER and DT_RIGHT are given.
  flags |= (format & DT_CENTER) != 0 ? Qt::AlignHCenter : (format & DT_RIGHT) != 0 ? Qt::AlignRight : Qt::AlignLeft;
  // Vertical placement counts only with DT_SINGLELINE, and word wrapping only without it;
  // otherwise the text starts at the top.
  if ((format & DT_SINGLELINE) != 0) {
    flags |= (format & DT_VCENTER) != 0 ? Qt::AlignVCenter : (format & DT_BOTTOM) != 0 ? Qt::AlignBottom : Qt::AlignTop;
  } else {
    flags |= Qt::AlignTop;
    if ((format & DT_WORDBREAK) != 0) flags |= Qt::TextWordWrap;
  }
  QFont f = DcFont(*dc);
  QFontMetrics m(f);
  QRect r = ToQRect(*rect);
  // When only measuring without wrapping, the caller's rectangle may still be empty, so a huge box
  // stands in for it. With DT_WORDBREAK the real rectangle is used, since its width decides where
  // lines break.
  QRect bound = m.boundingRect((format & DT_CALCRECT) != 0 && (format & DT_WORDBREAK) == 0 ? QRect(r.topLeft(), QSize(100000, 100000)) : r,
                               flags, s);
  if ((format & DT_CALCRECT) != 0) {
    bool one_line = (format & DT_SINGLELINE) != 0 || !s.contains(QLatin1Char('\n'));
    // A single unwrapped line is measured by advance and font height, giving the same numbers as
    // GetTextExtentPoint32W; other text uses the laid-out bounds.
    int width = one_line && (format & DT_WORDBREAK) == 0 ? m.horizontalAdvance(s) : bound.width();
    int height = one_line && (format & DT_WORDBREAK) == 0 ? m.height() : bound.height();
    rect->right = rect->left + width;
    rect->bottom = rect->top + height;
    return height;
  }
  Draw(hdc, [&](QPainter& p, Dc& d) {
    if (d.bk_mode == OPAQUE) p.fillRect(bound.intersected(r), Colour(d.bk));
    p.setFont(f);
    p.setPen(Colour(d.text));
    p.drawText(r, flags, s);
  });
  return bound.height();
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, SIZE* size) {
  auto dc = DcOf(hdc);
  if (!dc || size == nullptr) return FALSE;
  // Measuring needs only the DC's font and no image, so it also works on screen and scratch DCs.
  QFontMetrics m(DcFont(*dc));
  QString s = TextOf(text, count);
  size->cx = m.horizontalAdvance(s);
  size->cy = m.height();
  return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* tm) {
  auto dc = DcOf(hdc);
  if (!dc || tm == nullptr) return FALSE;
  QFontMetrics m(DcFont(*dc));
  *tm = TEXTMETRICW{m.height(), m.ascent(), m.descent(), 0,
                    m.leading(), m.averageCharWidth(), m.maxWidth()};
  return TRUE;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  QColor c;
  if (rect == nullptr || !BrushColour(brush, &c)) return 0;
  return Draw(hdc, [&](QPainter& p, Dc&) { p.fillRect(ToQRect(*rect), c); }) ? 1 : 0;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  QColor c;
  if (rect == nullptr || !BrushColour(brush, &c)) return 0;
  return Draw(hdc, [&](QPainter& p, Dc&) {
           QRect r = ToQRect(*rect);
           p.fillRect(QRect(r.left(), r.top(), r.width(), 1), c);
           // bottom() is the last row inside the rectangle, so the frame stays within it: a RECT
           // from 0 to 10 gets its lower line on row 9.
           p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), c);
           p.fillRect(QRect(r.left(), r.top(), 1, r.height()), c);
           p.fillRect(QRect(r.right(), r.top(), 1, r.height()), c);
         })
             ? 1
             : 0;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  return Draw(hdc, [&](QPainter& p, Dc& dc) {
    auto brush = Obj(dc.brush);
    auto pen = Obj(dc.pen);
    QRect r(left, top, right - left, bottom - top);
    // The fill goes first so that the outline lies on top of it.
    if (brush && !brush->null) p.fillRect(r, brush->colour);
    if (pen && !pen->null) {
      p.setPen(QPen(pen->colour, 1));
      // Qt's outline with a one-pixel pen covers one pixel more than the rectangle's width and
      // height. Shrinking by one makes a rectangle from 0 to 10 paint columns 0 to 9, leaving out
      // the right and bottom edges.
      p.drawRect(r.adjusted(0, 0, -1, -1));
    }
  });
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous) {
  auto dc = DcOf(hdc);
  if (!dc) return FALSE;
  if (previous != nullptr) *previous = POINT{dc->pen_at.x(), dc->pen_at.y()};
  dc->pen_at = QPoint(x, y);
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  return Draw(hdc, [&](QPainter& p, Dc& dc) {
    auto pen = Obj(dc.pen);
    if (pen && !pen->null) {
      p.setPen(QPen(pen->colour, pen->width));
      // The end point is not drawn, as on the platform.
      QPoint to(x, y);
      QPoint d = to - dc.pen_at;
      // Steps back one pixel towards the start on each axis that moves: a line from (0,0) to
      // (10,0) is drawn to (9,0).
      QPoint last = to - QPoint(d.x() > 0 ? 1 : d.x() < 0 ? -1 : 0, d.y() > 0 ? 1 : d.y() < 0 ? -1 : 0);
      p.drawLine(dc.pen_at, last);
    }
    // The position moves to the full end point, even with a null pen, so that the next LineTo
    // continues from there.
    dc.pen_at = QPoint(x, y);
  });
}

BOOL DrawEdge(HDC hdc, RECT* rect, UINT edge, UINT flags) {
  if (rect == nullptr) return FALSE;
  auto sys = [](int i) { return Colour(GetSysColor(i)); };
  // Each ring: top-left colour and bottom-right colour, outer ring first.
  struct Ring {
    QColor top_left, bottom_right;
  };
  // Outer rings are pushed before inner ones because the loop below draws them from the outside
  // in.
  std::vector<Ring> rings;
  if ((edge & BDR_RAISEDOUTER) != 0) rings.push_back({sys(COLOR_3DLIGHT), sys(COLOR_3DDKSHADOW)});
  if ((edge & BDR_SUNKENOUTER) != 0) rings.push_back({sys(COLOR_BTNSHADOW), sys(COLOR_BTNHIGHLIGHT)});
  if ((edge & BDR_RAISEDINNER) != 0) rings.push_back({sys(COLOR_BTNHIGHLIGHT), sys(COLOR_BTNSHADOW)});
  if ((edge & BDR_SUNKENINNER) != 0) rings.push_back({sys(COLOR_3DDKSHADOW), sys(COLOR_3DLIGHT)});
  QRect r = ToQRect(*rect);
  bool ok = Draw(hdc, [&](QPainter& p, Dc&) {
    QRect q = r;
    for (const Ring& ring : rings) {
      if (q.width() <= 0 || q.height() <= 0) break;
      if ((flags & BF_TOP) != 0) p.fillRect(QRect(q.left(), q.top(), q.width(), 1), ring.top_left);
      if ((flags & BF_LEFT) != 0) p.fillRect(QRect(q.left(), q.top(), 1, q.height()), ring.top_left);
      // Bottom and right come after top and left, so they take the corners where the two colours
      // meet.
      if ((flags & BF_BOTTOM) != 0) p.fillRect(QRect(q.left(), q.bottom(), q.width(), 1), ring.bottom_right);
      if ((flags & BF_RIGHT) != 0) p.fillRect(QRect(q.right(), q.top(), 1, q.height()), ring.bottom_right);
      // Only sides that were drawn move inwards, so the inner ring reaches the full edge on a side
      // left out.
      q.adjust((flags & BF_LEFT) != 0 ? 1 : 0, (flags & BF_TOP) != 0 ? 1 : 0, (flags & BF_RIGHT) != 0 ? -1 : 0,
               (flags & BF_BOTTOM) != 0 ? -1 : 0);
    }
  });
  // The caller's rectangle shrinks to the inside of the edge: EDGE_RAISED has two rings, so
  // 0,0,20,20 with BF_RECT becomes 2,2,18,18.
  if (ok && (flags & BF_ADJUST) != 0) {
    int n = int(rings.size());
    if ((flags & BF_LEFT) != 0) rect->left += n;
    if ((flags & BF_TOP) != 0) rect->top += n;
    if ((flags & BF_RIGHT) != 0) rect->right -= n;
    if ((flags & BF_BOTTOM) != 0) rect->bottom -= n;
  }
  return ok ? TRUE : FALSE;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
  bool ok = Draw(hdc, [&](QPainter& p, Dc&) { p.fillRect(QRect(x, y, 1, 1), Colour(colour)); });
  return ok ? colour : CLR_INVALID;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  auto dc = DcOf(hdc);
  if (!dc) return CLR_INVALID;
  QImage* target = Target(*dc);
  if (target == nullptr || !target->rect().contains(x, y)) return CLR_INVALID;
  // The alpha is dropped, so a canvas pixel nobody has drawn reads as black, not as the widget
  // colour seen on screen.
  return ToColorRef(QColor::fromRgba(target->pixel(x, y)));
}

namespace {

// The source image of a copy: a memory DC's bitmap, a window's canvas.
QImage SourceImage(HDC src) {
  auto dc = DcOf(src);
  if (!dc) return QImage();
  QImage* image = Target(*dc);
  // The returned copy shares pixels with the surface until that is painted on. A copy within one
  // DC therefore reads the picture as it was before, even where source and destination overlap.
  return image == nullptr ? QImage() : *image;
}

}  // namespace

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD) {
  QImage from = SourceImage(src);
  if (from.isNull()) return FALSE;
  return Draw(dest, [&](QPainter& p, Dc&) {
    // Source mode copies transparent pixels too, replacing what was below, where DrawImage would
    // let it show through.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(x, y), from, QRect(sx, sy, width, height));
  });
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int swidth, int sheight,
                DWORD) {
  QImage from = SourceImage(src);
  if (from.isNull() || swidth == 0 || sheight == 0) return FALSE;
  return Draw(dest, [&](QPainter& p, Dc&) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    QImage part = from.copy(QRect(sx, sy, swidth, sheight));
    // scaled() by default picks existing pixels instead of blending them, so stretching adds no
    // new colours.
    p.drawImage(QRect(x, y, width, height), part.scaled(std::abs(width), std::abs(height)));
  });
}

HPALETTE CreatePalette(const LOGPALETTE* palette) {
  if (palette == nullptr || palette->palVersion != 0x300 || palette->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto o = std::make_shared<Object>();
  o->kind = Kind::kPalette;
  // palPalEntry is declared with one element but stands for a longer array; the caller's memory
  // must really hold palNumEntries entries.
  o->entries.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
  return reinterpret_cast<HPALETTE>(AddObject(o));
}

// The palette is only recorded and counted; no drawing here consults it. Selecting the current one
// again lowers and raises the same count, leaving it unchanged.
HPALETTE SelectPalette(HDC hdc, HPALETTE palette, BOOL) {
  RequireGuiThread("SelectPalette");
  auto dc = DcOf(hdc);
  auto o = ObjOf(palette, Kind::kPalette);
  if (!dc || !o) return nullptr;
  HGDIOBJ previous = dc->palette;
  if (auto p = Obj(previous)) p->selected--;
  o->selected++;
  dc->palette = palette;
  return reinterpret_cast<HPALETTE>(previous);
}

UINT RealizePalette(HDC hdc) {
  RequireGuiThread("RealizePalette");
  return DcOf(hdc) ? 0 : UINT(-1);
}

UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) {
  auto o = ObjOf(palette, Kind::kPalette);
  if (!o) return 0;
  // Without a buffer the answer is the palette's whole size, whatever `start` and `count` say.
  if (entries == nullptr) return UINT(o->entries.size());
  UINT n = 0;
  // Stops at whichever ends first: with 16 entries, start 10 and count 20, six are copied. A start
  // past the end copies none.
  for (UINT i = start; i < o->entries.size() && n < count; ++i, ++n) entries[n] = o->entries[i];
  return n;
}

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
  if (rect == nullptr) return FALSE;
  *rect = RECT{left, top, right, bottom};
  return TRUE;
}

// Each side moves by the full amount, so dx 2 widens the rectangle by 4. Negative values shrink it
// and can turn it inside out, which IsRectEmpty reports as empty.
BOOL InflateRect(RECT* rect, int dx, int dy) {
  if (rect == nullptr) return FALSE;
  rect->left -= dx;
  rect->right += dx;
  rect->top -= dy;
  rect->bottom += dy;
  return TRUE;
}

BOOL OffsetRect(RECT* rect, int dx, int dy) {
  if (rect == nullptr) return FALSE;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return TRUE;
}

// Left and top belong to the rectangle, right and bottom do not: from 0 to 10, x 9 is inside and
// 10 is outside. This way adjoining rectangles never both claim a point.
BOOL PtInRect(const RECT* rect, POINT pt) {
  return rect != nullptr && pt.x >= rect->left && pt.x < rect->right && pt.y >= rect->top && pt.y < rect->bottom;
}

BOOL IsRectEmpty(const RECT* rect) { return rect == nullptr || rect->right <= rect->left || rect->bottom <= rect->top; }
