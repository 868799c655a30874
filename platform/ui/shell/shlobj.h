// The shell pieces the consoles use: the folder browser for computers, the shell's allocator and item
// lists, and registered clipboard formats.
//
// SHBrowseForFolderW with BIF_BROWSEFORCOMPUTER (rooted at CSIDL_NETWORK) is a modal dialog (template
// kBrowseForComputerTemplate of the stand-in) with the title, a list of the computers the local node
// knows and an edit in which any name may be typed; OK answers an item list naming the computer
// (freed with the shell allocator) and puts its name into pszDisplayName (room for MAX_PATH
// characters); Cancel answers nullptr. The computers listed are the local computer's name and those
// the program adds through zhk::ui::SetKnownComputers (its cluster's nodes, the nodes it manages).
// Only the computer browser is built: other flags or roots answer nullptr.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "com/interfaces.h"
#include "ui/win/winuser.h"

constexpr int MAX_PATH = 260;

#pragma pack(push, 1)
struct SHITEMID {
  WORD cb;  // bytes of this item, cb included; 0 ends the list
  BYTE abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid;
};
#pragma pack(pop)
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = LPITEMIDLIST;

constexpr int CSIDL_NETWORK = 0x0012;
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_BROWSEFORCOMPUTER = 0x1000;

using BFFCALLBACK = int (*)(HWND, UINT, LPARAM, LPARAM);
struct BROWSEINFOW {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPWSTR pszDisplayName;
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
};

// The template of the computer browser, and its controls.
constexpr int kBrowseForComputerTemplate = 0x7E01;
constexpr int kBrowseTitle = 100;
constexpr int kBrowseList = 101;
constexpr int kBrowseName = 102;

// The shell's (and COM's task) allocator.
inline constexpr IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IMalloc : IUnknown {
  static constexpr const IID& kIid = IID_IMalloc;
  virtual void* Alloc(SIZE_T size) = 0;
  virtual void* Realloc(void* block, SIZE_T size) = 0;
  virtual void Free(void* block) = 0;
  virtual SIZE_T GetSize(void* block) = 0;
  virtual int DidAlloc(void* block) = 0;
  virtual void HeapMinimize() = 0;

 protected:
  ~IMalloc() = default;
};

HRESULT SHGetMalloc(IMalloc** malloc);
// The network's root (an empty item list, freed with the shell allocator).
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* pidl);
LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info);
// FALSE for an item list that names a computer: it has no file-system path.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, LPWSTR path);

// Clipboard formats by name: the same name (without case) answers the same id, from 0xC000 on; 0
// with ERROR_INVALID_PARAMETER for an empty or missing name.
UINT RegisterClipboardFormatW(LPCWSTR name);
UINT RegisterClipboardFormatA(LPCSTR name);

namespace zhk::ui {
// The computers the browser lists besides the local one, asked each time it opens.
void SetKnownComputers(std::function<std::vector<std::u16string>()> source);
}  // namespace zhk::ui
