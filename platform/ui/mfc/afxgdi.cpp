// Drawing objects and device contexts.
#include "ui/mfc/afxgdi.h"

#include <cmath>

#include "base/strings.h"

#include "ui/resources/resources.h"

// Ties GDI handles to the framework's drawing objects and device contexts, and gives them back at
// the right moment. The creators of fonts, bitmaps, palettes and brushes hand their new handle to
// Attach, which answers FALSE for a null handle or an object that already has one, so empty an
// object with DeleteObject or Detach before giving it another. CDC tracks ownership in owned_: the
// destructor deletes a context made by CreateCompatibleDC and leaves an attached one. CClientDC
// and CPaintDC attach theirs and return it in their own destructors, before the base destructor
// runs.
BOOL CGdiObject::Attach(HGDIOBJ object) {
  if (object == nullptr || m_hObject != nullptr) return FALSE;
  m_hObject = object;
  return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ object = m_hObject;
  m_hObject = nullptr;
  return object;
}

BOOL CGdiObject::DeleteObject() {
  if (m_hObject == nullptr) return FALSE;
  // Detach empties the object before the GDI call, so the handle is not tried again by the
  // destructor, even when the deletion fails.
  return ::DeleteObject(Detach());
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) { return Attach(CreateFontIndirectW(font)); }

BOOL CFont::CreatePointFontIndirect(const LOGFONTW* font, CDC*) {
  if (font == nullptr) return FALSE;
  // Works on a copy, so the caller's font keeps its height in tenths. A height of 140 gives 140 *
  // 96 / 720 = 18.67, stored as -19; the negative sign asks for character height rather than cell
  // height.
  LOGFONTW pixels = *font;
  // Tenths of a point at 96 dots per inch: a character height in pixels.
  pixels.lfHeight = -LONG(std::lround(std::fabs(double(font->lfHeight)) * 96.0 / 720.0));
  return CreateFontIndirect(&pixels);
}

BOOL CFont::CreatePointFont(int tenths, const char16_t* face, CDC* dc) {
  LOGFONTW font{};
  font.lfHeight = tenths;
  font.lfCharSet = DEFAULT_CHARSET;
  // Stops one short of LF_FACESIZE; the zeroed structure supplies the terminator, and a null face
  // leaves the name empty.
  for (int i = 0; face != nullptr && face[i] != 0 && i < LF_FACESIZE - 1; ++i) font.lfFaceName[i] = face[i];
  return CreatePointFontIndirect(&font, dc);
}

BOOL CFont::CreatePointFont(int tenths, const char* face, CDC* dc) {
  std::u16string wide = face != nullptr ? zhk::FromAnsi(face) : std::u16string();
  return CreatePointFont(tenths, face != nullptr ? wide.c_str() : nullptr, dc);
}

BOOL CBitmap::LoadBitmap(UINT id) { return Attach(LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(int(id)))); }

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
  return Attach(::CreateCompatibleBitmap(dc != nullptr ? dc->m_hDC : nullptr, width, height));
}

BOOL CPalette::CreatePalette(const LOGPALETTE* palette) { return Attach(::CreatePalette(palette)); }

int CPalette::GetEntryCount() const {
  // Asked for no entries and given no buffer, GetPaletteEntries answers the size of the palette.
  return m_hObject != nullptr ? int(GetPaletteEntries(static_cast<HPALETTE>(m_hObject), 0, 0, nullptr)) : 0;
}

BOOL CBrush::CreateSolidBrush(COLORREF colour) { return Attach(::CreateSolidBrush(colour)); }

CDC::~CDC() {
  if (owned_) DeleteDC();
}

BOOL CDC::Attach(HDC hdc) {
  if (hdc == nullptr || m_hDC != nullptr) return FALSE;
  m_hDC = hdc;
  owned_ = false;
  return TRUE;
}

HDC CDC::Detach() {
  HDC hdc = m_hDC;
  m_hDC = nullptr;
  owned_ = false;
  return hdc;
}

BOOL CDC::CreateCompatibleDC(CDC* dc) {
  if (m_hDC != nullptr) return FALSE;
  m_hDC = ::CreateCompatibleDC(dc != nullptr ? dc->m_hDC : nullptr);
  owned_ = m_hDC != nullptr;
  return owned_ ? TRUE : FALSE;
}

BOOL CDC::DeleteDC() {
  if (m_hDC == nullptr) return FALSE;
  BOOL ok = ::DeleteDC(m_hDC);
  m_hDC = nullptr;
  owned_ = false;
  return ok;
}

HPALETTE CDC::SelectPalette(CPalette* palette, BOOL background) {
  return ::SelectPalette(m_hDC, palette != nullptr ? HPALETTE(*palette) : nullptr, background);
}

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* src, int sx, int sy, DWORD rop) {
  return ::BitBlt(m_hDC, x, y, width, height, src != nullptr ? src->m_hDC : nullptr, sx, sy, rop);
}

BOOL CDC::StretchBlt(int x, int y, int width, int height, CDC* src, int sx, int sy, int swidth, int sheight, DWORD rop) {
  return ::StretchBlt(m_hDC, x, y, width, height, src != nullptr ? src->m_hDC : nullptr, sx, sy, swidth, sheight, rop);
}

void CDC::FillSolidRect(const RECT* rect, COLORREF colour) {
  HBRUSH brush = ::CreateSolidBrush(colour);
  ::FillRect(m_hDC, rect, brush);
  ::DeleteObject(brush);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF colour) {
  RECT r{x, y, x + cx, y + cy};
  FillSolidRect(&r, colour);
}

void CDC::Draw3dRect(const RECT* rect, COLORREF top_left, COLORREF bottom_right) {
  Draw3dRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, top_left, bottom_right);
}

void CDC::Draw3dRect(int x, int y, int cx, int cy, COLORREF top_left, COLORREF bottom_right) {
  // The top and left lines stop one pixel short, so the corners at top right and bottom left
  // belong to `bottom_right`. With x 0 and cx 10 the top line covers columns 0 to 8 and the right
  // line column 9.
  FillSolidRect(x, y, cx - 1, 1, top_left);
  FillSolidRect(x, y, 1, cy - 1, top_left);
  FillSolidRect(x + cx - 1, y, 1, cy, bottom_right);
  FillSolidRect(x, y + cy - 1, cx, 1, bottom_right);
}

int CDC::DrawText(const CStringW& text, RECT* rect, UINT format) {
  return ::DrawTextW(m_hDC, text.GetString(), text.GetLength(), rect, format);
}

int CDC::DrawText(const char16_t* text, int count, RECT* rect, UINT format) {
  return ::DrawTextW(m_hDC, text, count, rect, format);
}

BOOL CDC::TextOut(int x, int y, const CStringW& text) { return ::TextOutW(m_hDC, x, y, text.GetString(), text.GetLength()); }

CClientDC::CClientDC(CWnd* window) : hwnd_(window != nullptr ? window->m_hWnd : nullptr) { Attach(::GetDC(hwnd_)); }
CClientDC::~CClientDC() {
  // Detach yields the handle to release and leaves the base destructor nothing to handle.
  if (m_hDC != nullptr) ::ReleaseDC(hwnd_, Detach());
}

CPaintDC::CPaintDC(CWnd* window) : hwnd_(window != nullptr ? window->m_hWnd : nullptr) {
  Attach(::BeginPaint(hwnd_, &m_ps));
}
CPaintDC::~CPaintDC() {
  // A null context means BeginPaint gave none, so there is no painting to end.
  if (m_hDC != nullptr) {
    Detach();
    ::EndPaint(hwnd_, &m_ps);
  }
}
