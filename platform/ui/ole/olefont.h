// The standard font object of controls: a font description behind IFontDisp, whose dispatch
// properties are the font's name, size in points, boldness, italic, underline, strike-through, weight
// and character set.
#pragma once

#include "ui/ole/oleauto.h"

struct FONTDESC {
  UINT cbSizeofstruct;
  LPOLESTR lpstrName;
  CY cySize;
  short sWeight;
  short sCharset;
  BOOL fItalic;
  BOOL fUnderline;
  BOOL fStrikethrough;
};

inline constexpr IID IID_IFontDisp = {0xBEF6E003, 0xA874, 0x101A, {0x8B, 0xBA, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

struct IFontDisp : IDispatch {
  static constexpr const IID& kIid = IID_IFontDisp;

 protected:
  ~IFontDisp() = default;
};

constexpr DISPID DISPID_FONT_NAME = 0;
constexpr DISPID DISPID_FONT_SIZE = 2;
constexpr DISPID DISPID_FONT_BOLD = 3;
constexpr DISPID DISPID_FONT_ITALIC = 4;
constexpr DISPID DISPID_FONT_UNDER = 5;
constexpr DISPID DISPID_FONT_STRIKE = 6;
constexpr DISPID DISPID_FONT_WEIGHT = 7;
constexpr DISPID DISPID_FONT_CHARSET = 8;

// A new font object (one reference) asked for `riid` (IID_IFontDisp, IID_IDispatch or IID_IUnknown).
// E_POINTER for a null description or result, E_NOINTERFACE for another interface. Bold is a weight of
// 600 or more; putting Bold sets the weight to 700 or 400.
HRESULT OleCreateFontIndirect(const FONTDESC* desc, REFIID riid, void** object);
