// The computer browser, the shell allocator and item lists, registered clipboard formats.
#include "ui/shell/shlobj.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/winerror.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/win/app.h"
#include "win32/errors.h"
#include "win32/sysinfo.h"

namespace zhk::ui {
namespace {

// Blocks carry their size in front, so that GetSize answers it.
class ShellMalloc final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMalloc) {
      *object = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant and nothing is deleted on Release, which is why QueryInterface and
  // SHGetMalloc hand out the pointer without counting it. Extra or missing Release calls change
  // nothing.
  ULONG AddRef() override { return 2; }  // one allocator for the life of the process
  ULONG Release() override { return 1; }
  // Stores the requested size at the start of the raw block and returns the address just past the
  // header: Alloc(10) takes 26 bytes and answers the raw pointer plus 16. Pointers from here must
  // go back through Free or Realloc, since plain free would get an address malloc did not return.
  void* Alloc(SIZE_T size) override {
    auto* p = static_cast<SIZE_T*>(std::malloc(size + kHeader));
    if (p == nullptr) return nullptr;
    *p = size;
    return reinterpret_cast<BYTE*>(p) + kHeader;
  }
  // On failure the old block stays valid with its old size, so the caller still owns it. A size of
  // 0 does not free the block: it shrinks to the bare header, and GetSize then answers 0.
  void* Realloc(void* block, SIZE_T size) override {
    if (block == nullptr) return Alloc(size);
    auto* p = static_cast<SIZE_T*>(std::realloc(Base(block), size + kHeader));
    if (p == nullptr) return nullptr;
    *p = size;
    return reinterpret_cast<BYTE*>(p) + kHeader;
  }
  void Free(void* block) override {
    if (block != nullptr) std::free(Base(block));
  }
  SIZE_T GetSize(void* block) override { return block == nullptr ? SIZE_T(-1) : *static_cast<SIZE_T*>(Base(block)); }
  // -1 means the allocator cannot tell whether the block is its own; no record of live blocks is
  // kept.
  int DidAlloc(void*) override { return -1; }
  void HeapMinimize() override {}

 private:
  // Wider than the one SIZE_T stored in it, so that the caller's pointer keeps the 16-byte
  // alignment malloc gives on common 64-bit platforms.
  static constexpr SIZE_T kHeader = 16;
  static void* Base(void* block) { return static_cast<BYTE*>(block) - kHeader; }
};

// Created on first use and not destroyed, so blocks can still be freed while other statics are
// torn down at exit.
ShellMalloc& Allocator() {
  static auto* m = new ShellMalloc;
  return *m;
}

// `mu` guards both the map and `next`. `next` is wider than 16 bits so that it can reach 0x10000,
// the value that marks the ids as used up.
struct Formats {
  std::mutex mu;
  std::map<std::u16string, UINT> ids;
  UINT next = 0xC000;
};
Formats& formats() {
  static auto* f = new Formats;
  return *f;
}

std::function<std::vector<std::u16string>()>& known() {
  static auto* f = new std::function<std::vector<std::u16string>()>;
  return *f;
}

// An item list of one computer: {cb, the name in UTF-16 without its end}, then the 0 that ends it.
LPITEMIDLIST ComputerList(const std::u16string& name) {
  std::size_t bytes = name.size() * 2;
  // `cb` is a WORD that counts its own two bytes: 32766 characters give 65534 and fit, 32767 give
  // 65536 and are refused.
  if (bytes + 2 > 0xFFFF) return nullptr;
  auto* p = static_cast<BYTE*>(Allocator().Alloc(bytes + 4));
  if (p == nullptr) return nullptr;
  // For a two-character name `bytes` is 4, `cb` is 6 and the block has 8 bytes: the item, then the
  // two zero bytes where a walk by `cb` stops.
  WORD cb = WORD(bytes + 2);
  std::memcpy(p, &cb, 2);
  std::memcpy(p + 2, name.data(), bytes);
  std::memset(p + 2 + bytes, 0, 2);
  return reinterpret_cast<LPITEMIDLIST>(p);
}

std::u16string Trimmed(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return std::u16string(s);
}

// Lives on the stack of SHBrowseForFolderW; the dialog holds only a pointer to it, which stays
// good because the dialog is modal.
struct Browse {
  std::u16string title;
  std::vector<std::u16string> computers;
  std::u16string chosen;
};

INT_PTR BrowseProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* b = reinterpret_cast<Browse*>(lparam);
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      SetDlgItemTextW(dialog, kBrowseTitle, b->title.c_str());
      for (const std::u16string& c : b->computers) {
        SendDlgItemMessageW(dialog, kBrowseList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c.c_str()));
      }
      return TRUE;
    }
    case WM_COMMAND: {
      auto* b = reinterpret_cast<Browse*>(GetWindowLongPtrW(dialog, DWLP_USER));
      WORD id = LOWORD(wparam), code = HIWORD(wparam);
      if (id == kBrowseList && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
        LRESULT i = SendDlgItemMessageW(dialog, kBrowseList, LB_GETCURSEL, 0, 0);
        if (i != LB_ERR) {
          WCHAR name[MAX_PATH];
          // Leaves room for the terminator; a longer entry is not copied and the edit keeps its
          // text.
          if (SendDlgItemMessageW(dialog, kBrowseList, LB_GETTEXTLEN, WPARAM(i), 0) < MAX_PATH) {
            SendDlgItemMessageW(dialog, kBrowseList, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(name));
            // Changing the edit's text raises EN_CHANGE, and that branch enables OK, which the
            // template creates disabled.
            SetDlgItemTextW(dialog, kBrowseName, name);
          }
        }
        // Posted rather than sent, so the dialog ends only after this notification has returned,
        // with the edit already holding the picked name.
        if (code == LBN_DBLCLK) PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        return TRUE;
      }
      if (id == kBrowseName && code == EN_CHANGE) {
        WCHAR name[MAX_PATH];
        GetDlgItemTextW(dialog, kBrowseName, name, MAX_PATH);
        EnableWindow(GetDlgItem(dialog, IDOK), name[0] != 0);
        return TRUE;
      }
      if (id == IDOK) {
        WCHAR name[MAX_PATH];
        GetDlgItemTextW(dialog, kBrowseName, name, MAX_PATH);
        b->chosen = Trimmed(name);
        // The EN_CHANGE branch enables OK for blanks too, so a name that trims to nothing is
        // caught here and the dialog stays open.
        if (b->chosen.empty()) return TRUE;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// `done` has no lock; the caller runs RequireGuiThread first.
void RegisterBrowseTemplate() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterDialogTemplate(
      nullptr, DialogTemplate{kBrowseForComputerTemplate, u"Browse for Computer", u"MS Shell Dlg", 8,
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 200, 170,
                              {
                                  {kBrowseTitle, WC_STATIC, u"", SS_LEFT | WS_VISIBLE, 7, 7, 186, 16},
                                  {kBrowseList, WC_LISTBOX, nullptr,
                                   LBS_NOTIFY | LBS_SORT | WS_BORDER | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 7, 26, 186, 90},
                                  {-1, WC_STATIC, u"&Computer:", SS_LEFT | WS_VISIBLE, 7, 124, 40, 8},
                                  {kBrowseName, WC_EDIT, u"", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 50, 122,
                                   143, 14},
                                  {IDOK, WC_BUTTON, u"OK", BS_DEFPUSHBUTTON | WS_DISABLED | WS_TABSTOP | WS_VISIBLE, 89, 149, 50, 14},
                                  {IDCANCEL, WC_BUTTON, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 143, 149, 50, 14},
                              }});
}

}  // namespace

// Replaces the earlier source. An empty function leaves just the local computer in the list.
void SetKnownComputers(std::function<std::vector<std::u16string>()> source) { known() = std::move(source); }

}  // namespace zhk::ui

using namespace zhk::ui;

HRESULT SHGetMalloc(IMalloc** malloc) {
  if (malloc == nullptr) return E_POINTER;
  *malloc = &Allocator();
  return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND, int folder, LPITEMIDLIST* pidl) {
  if (pidl == nullptr) return E_POINTER;
  *pidl = nullptr;
  if (folder != CSIDL_NETWORK) return E_INVALIDARG;
  auto* p = static_cast<BYTE*>(Allocator().Alloc(2));
  if (p == nullptr) return E_OUTOFMEMORY;
  // A lone `cb` of 0 is the empty list, which SHBrowseForFolderW accepts as its root.
  std::memset(p, 0, 2);
  *pidl = reinterpret_cast<LPITEMIDLIST>(p);
  return S_OK;
}

LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info) {
  RequireGuiThread("SHBrowseForFolderW");
  if (info == nullptr || (info->ulFlags & BIF_BROWSEFORCOMPUTER) == 0) return nullptr;
  // Only the network's root (or no root) browses computers.
  if (info->pidlRoot != nullptr && info->pidlRoot->mkid.cb != 0) return nullptr;
  RegisterBrowseTemplate();
  Browse b;
  b.title = info->lpszTitle == nullptr ? u"" : info->lpszTitle;
  WCHAR own[64];
  DWORD size = 64;
  // On success `size` is the length without the terminator, so it serves as the string's length.
  if (GetComputerNameW(own, &size)) b.computers.emplace_back(own, size);
  if (known()) {
    // The local name goes in first, so it wins over a duplicate: with NODE1 local, a source of
    // node1, an empty name and NODE2 adds only NODE2.
    for (std::u16string& c : known()()) {
      bool seen = false;
      for (const std::u16string& have : b.computers) seen = seen || zhk::EqualNoCase(have, c);
      if (!seen && !c.empty()) b.computers.push_back(std::move(c));
    }
  }
  INT_PTR r = DialogBoxParamW(nullptr, kBrowseForComputerTemplate, info->hwndOwner, BrowseProc, reinterpret_cast<LPARAM>(&b));
  if (r != IDOK || b.chosen.empty()) return nullptr;
  if (info->pszDisplayName != nullptr) {
    std::size_t n = std::min<std::size_t>(b.chosen.size(), MAX_PATH - 1);
    std::copy_n(b.chosen.data(), n, info->pszDisplayName);
    info->pszDisplayName[n] = 0;
  }
  return ComputerList(b.chosen);
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST, LPWSTR path) {
  if (path != nullptr) path[0] = 0;
  return FALSE;
}

UINT RegisterClipboardFormatW(LPCWSTR name) {
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Formats& f = formats();
  std::lock_guard lock(f.mu);
  std::u16string key = zhk::FoldCase(std::u16string(name));
  auto it = f.ids.find(key);
  if (it != f.ids.end()) return it->second;
  // The lookup comes first, so names already registered still answer their ids once all 16384 from
  // 0xC000 to 0xFFFF are taken.
  if (f.next > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT id = f.next++;
  f.ids[key] = id;
  return id;
}

UINT RegisterClipboardFormatA(LPCSTR name) {
  // Passed on as null so that the wide version sets the error, before FromAnsi would see it.
  if (name == nullptr) return RegisterClipboardFormatW(nullptr);
  std::u16string wide = zhk::FromAnsi(name);
  return RegisterClipboardFormatW(wide.c_str());
}
