// The framework's drawing objects over the stand-in's GDI: fonts, bitmaps, palettes, brushes and
// device contexts. An object owns its handle (DeleteObject when it goes) unless detached; selecting
// answers the handle that was selected before, to be selected back.
#pragma once

#include "ui/gdi/wingdi.h"
#include "ui/mfc/afxwin.h"

class CDC;

class CGdiObject : public CObject {
 public:
  CGdiObject() = default;
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;
  ~CGdiObject() override { DeleteObject(); }

  HGDIOBJ m_hObject = nullptr;
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  BOOL Attach(HGDIOBJ object);
  HGDIOBJ Detach();
  BOOL DeleteObject();
  int GetObject(int size, void* out) const { return GetObjectW(m_hObject, size, out); }
};

class CFont : public CGdiObject {
 public:
  operator HFONT() const { return static_cast<HFONT>(m_hObject); }
  BOOL CreateFontIndirect(const LOGFONTW* font);
  // lfHeight in tenths of a point (140: 14 points), at the screen's 96 dots per inch.
  BOOL CreatePointFontIndirect(const LOGFONTW* font, CDC* dc = nullptr);
  BOOL CreatePointFont(int tenths, const char16_t* face, CDC* dc = nullptr);
  BOOL CreatePointFont(int tenths, const char* face, CDC* dc = nullptr);
};

class CBitmap : public CGdiObject {
 public:
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
  // A bitmap resource of the resource module (AfxGetResourceHandle).
  BOOL LoadBitmap(UINT id);
  BOOL CreateCompatibleBitmap(CDC* dc, int width, int height);
  int GetBitmap(BITMAP* out) const { return GetObject(sizeof(BITMAP), out); }
};

class CPalette : public CGdiObject {
 public:
  operator HPALETTE() const { return static_cast<HPALETTE>(m_hObject); }
  BOOL CreatePalette(const LOGPALETTE* palette);
  int GetEntryCount() const;
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  explicit CBrush(COLORREF colour) { CreateSolidBrush(colour); }
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
  BOOL CreateSolidBrush(COLORREF colour);
};

class CDC : public CObject {
 public:
  CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  // A memory context made here is deleted with the object; an attached one is left alone.
  ~CDC() override;

  HDC m_hDC = nullptr;
  operator HDC() const { return m_hDC; }
  HDC GetSafeHdc() const { return m_hDC; }
  BOOL Attach(HDC hdc);
  HDC Detach();
  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();

  HGDIOBJ SelectObject(CGdiObject* object) { return ::SelectObject(m_hDC, object != nullptr ? object->m_hObject : nullptr); }
  HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
  HPALETTE SelectPalette(CPalette* palette, BOOL background);
  HPALETTE SelectPalette(HPALETTE palette, BOOL background) { return ::SelectPalette(m_hDC, palette, background); }
  UINT RealizePalette() { return ::RealizePalette(m_hDC); }

  BOOL BitBlt(int x, int y, int width, int height, CDC* src, int sx, int sy, DWORD rop);
  BOOL StretchBlt(int x, int y, int width, int height, CDC* src, int sx, int sy, int swidth, int sheight, DWORD rop);
  void FillRect(const RECT* rect, CBrush* brush) { ::FillRect(m_hDC, rect, brush != nullptr ? HBRUSH(*brush) : nullptr); }
  void FillSolidRect(const RECT* rect, COLORREF colour);
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF colour);
  // One-pixel lines: top and left in `top_left`, bottom and right in `bottom_right`.
  void Draw3dRect(const RECT* rect, COLORREF top_left, COLORREF bottom_right);
  void Draw3dRect(int x, int y, int cx, int cy, COLORREF top_left, COLORREF bottom_right);
  int DrawText(const CStringW& text, RECT* rect, UINT format);
  int DrawText(const char16_t* text, int count, RECT* rect, UINT format);
  BOOL TextOut(int x, int y, const CStringW& text);
  COLORREF SetTextColor(COLORREF colour) { return ::SetTextColor(m_hDC, colour); }
  COLORREF SetBkColor(COLORREF colour) { return ::SetBkColor(m_hDC, colour); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }

 protected:
  bool owned_ = false;
};

// The client area's context of a window, released when the object goes.
class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* window);
  ~CClientDC() override;

 protected:
  HWND hwnd_;
};

// WM_PAINT's context: BeginPaint when made, EndPaint when it goes.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  HWND hwnd_;
};
