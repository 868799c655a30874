// Resources of a module: string tables, bitmaps, icons; the system's icons and cursors.
//
// A module's resources are declarative tables registered by the module (nullptr: the program's own),
// as its dialog templates are: strings by id, bitmaps as packed DIBs (the bytes of a bitmap resource:
// header, colour table, rows), icons as packed DIBs with an optional transparent colour. A name is an
// integer id (MAKEINTRESOURCEW) or a text; a text name "#N" is the id N.
//
// System icons (LoadIcon with no module and an IDI_ id) are the style's standard pictures, 32 by 32
// pixels. The wait cursor (SetCursor of LoadCursor(nullptr, IDC_WAIT)) is the application's override
// cursor until another cursor is set; zhk::ui::WaitCursorShown tells the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ui/gdi/wingdi.h"

struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL_RESOURCE = void*;

inline LPWSTR MAKEINTRESOURCEW(int id) { return reinterpret_cast<LPWSTR>(std::uintptr_t(WORD(id))); }
inline LPSTR MAKEINTRESOURCEA(int id) { return reinterpret_cast<LPSTR>(std::uintptr_t(WORD(id))); }
inline bool IS_INTRESOURCE(const void* name) { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }

// Resource types.
inline LPCWSTR const RT_BITMAP = MAKEINTRESOURCEW(2);
inline LPCWSTR const RT_ICON = MAKEINTRESOURCEW(3);
inline LPCWSTR const RT_STRING = MAKEINTRESOURCEW(6);
inline LPCWSTR const RT_GROUP_ICON = MAKEINTRESOURCEW(14);

// System icons and cursors.
inline LPCWSTR const IDI_APPLICATION = MAKEINTRESOURCEW(32512);
inline LPCWSTR const IDI_HAND = MAKEINTRESOURCEW(32513);
inline LPCWSTR const IDI_QUESTION = MAKEINTRESOURCEW(32514);
inline LPCWSTR const IDI_EXCLAMATION = MAKEINTRESOURCEW(32515);
inline LPCWSTR const IDI_ASTERISK = MAKEINTRESOURCEW(32516);
inline LPCWSTR const IDI_WINLOGO = MAKEINTRESOURCEW(32517);
inline LPCWSTR const IDI_ERROR = IDI_HAND;
inline LPCWSTR const IDI_WARNING = IDI_EXCLAMATION;
inline LPCWSTR const IDI_INFORMATION = IDI_ASTERISK;
inline LPCWSTR const IDC_ARROW = MAKEINTRESOURCEW(32512);
inline LPCWSTR const IDC_IBEAM = MAKEINTRESOURCEW(32513);
inline LPCWSTR const IDC_WAIT = MAKEINTRESOURCEW(32514);

// LoadImage.
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;

// Strings: the length copied (the text cut to room - 1 characters and terminated), 0 when the module
// has no such string. With room 0 the buffer receives a pointer to the read-only text and the answer
// is its whole length.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int room);
// The same in 8 bits (the platform's code page).
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int room);

// Raw resources: nullptr with ERROR_RESOURCE_NAME_NOT_FOUND (1814) when the module has none of that
// type and name. The data lives as long as the registration.
HRSRC FindResourceW(HINSTANCE module, LPCWSTR name, LPCWSTR type);
HGLOBAL_RESOURCE LoadResource(HINSTANCE module, HRSRC resource);
void* LockResource(HGLOBAL_RESOURCE data);
DWORD SizeofResource(HINSTANCE module, HRSRC resource);
BOOL FreeResource(HGLOBAL_RESOURCE data);

// Bitmaps and icons. A bitmap of a module is a new bitmap object each time (the caller deletes it);
// icons loaded by LoadIcon are shared and need no DestroyIcon.
HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name);
HICON LoadIconW(HINSTANCE module, LPCWSTR name);
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);
BOOL DrawIcon(HDC hdc, int x, int y, HICON icon);
// Icon pixel size (both 0 for a handle that is no icon).
BOOL GetIconSize(HICON icon, SIZE* size);

HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name);
// Answers the cursor set before.
HCURSOR SetCursor(HCURSOR cursor);

namespace zhk::ui {

void RegisterString(HINSTANCE module, UINT id, std::u16string text);
void RegisterStrings(HINSTANCE module, const std::vector<std::pair<UINT, std::u16string>>& table);
// Registers a packed DIB as bitmap `id`; false when the bytes are no DIB this stand-in reads.
bool RegisterBitmapResource(HINSTANCE module, int id, std::vector<BYTE> packed_dib);
// Registers icon `id` from a packed DIB; pixels of `transparent` (CLR_NONE: none) are see-through.
bool RegisterIconResource(HINSTANCE module, int id, std::vector<BYTE> packed_dib, COLORREF transparent = CLR_NONE);
// The icon's picture as a bitmap object (a new one each call; nullptr for no icon).
HBITMAP IconBitmap(HICON icon);
// Whether the wait cursor is showing now, and how often it was set.
bool WaitCursorShown();
int WaitCursorCount();

}  // namespace zhk::ui

inline int LoadString(HINSTANCE m, UINT id, LPWSTR b, int room) { return LoadStringW(m, id, b, room); }
inline HICON LoadIcon(HINSTANCE m, LPCWSTR name) { return LoadIconW(m, name); }
inline HCURSOR LoadCursor(HINSTANCE m, LPCWSTR name) { return LoadCursorW(m, name); }
inline HBITMAP LoadBitmap(HINSTANCE m, LPCWSTR name) { return LoadBitmapW(m, name); }
inline HRSRC FindResource(HINSTANCE m, LPCWSTR name, LPCWSTR type) { return FindResourceW(m, name, type); }
