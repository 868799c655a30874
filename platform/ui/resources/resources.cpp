// Module resources (strings, bitmaps, icons), the system's icons and the cursors.
#include "ui/resources/resources.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QPainter>
#include <QStyle>

#include <map>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/gdi_internal.h"
#include "win32/errors.h"

namespace zhk::ui {
namespace {

// Answers the Win32 resource calls from a process-wide store that the Register functions fill,
// keyed by module and id. Names are reduced to integers by IdOf, raw data is fetched by FindRaw,
// and bitmaps and icons are decoded from it when loaded. Icon handles are keys into a separate
// table of images, and LoadIconW remembers the handle of each icon it has loaded. SetCursor keeps
// the current cursor and turns the wait cursor into a Qt override cursor.
struct Resource {
  std::vector<BYTE> bytes;
};

// Resources by module, type and id. Types and ids are small integers here.
struct Store {
  std::mutex mu;
  std::map<std::pair<HINSTANCE, UINT>, std::u16string> strings;
  // Bitmaps are registered under type 2 and icons under type 3, so one id may name one of each.
  std::map<std::tuple<HINSTANCE, int, int>, std::shared_ptr<Resource>> raw;
  std::map<std::pair<HINSTANCE, int>, HICON> icons;  // loaded icons, shared
  // The colour to make transparent when the icon is decoded; CLR_NONE leaves all pixels as they
  // are.
  std::map<std::pair<HINSTANCE, int>, COLORREF> icon_transparent;
};

Store& store() {
  static Store* s = new Store;  // lives as long as the process
  return *s;
}

struct Icon {
  QImage image;
};
// Images by handle value. Entries are not removed, so a handle keeps its image even after its
// resource is registered again.
std::map<std::uintptr_t, Icon>& icons() {
  static auto* m = new std::map<std::uintptr_t, Icon>;
  return *m;
}
std::uintptr_t g_next_icon = 0x60000;

// The id a name stands for: an integer name, or "#N"; -1 for any other text.
int IdOf(LPCWSTR name) {
  if (name == nullptr) return -1;
  // An integer name is carried in the pointer value itself, so this test must come before the name
  // is read as text.
  if (IS_INTRESOURCE(name)) return int(reinterpret_cast<std::uintptr_t>(name));
  std::u16string_view s(name);
  if (s.size() < 2 || s[0] != u'#') return -1;
  int v = 0;
  for (char16_t c : s.substr(1)) {
    // Testing the value before multiplying keeps it from overflowing on long digit strings.
    // "#65536" gets through the loop and is refused by the final range check.
    if (c < u'0' || c > u'9' || v > 0xFFFF) return -1;
    v = v * 10 + (c - u'0');
  }
  return v <= 0xFFFF ? v : -1;
}

std::shared_ptr<Resource> FindRaw(HINSTANCE module, int type, int id) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.raw.find({module, type, id});
  // The shared pointer keeps the bytes alive for the caller after the lock is released, even if
  // the entry is replaced meanwhile.
  return it == s.raw.end() ? nullptr : it->second;
}

QImage SystemIcon(int id) {
  QStyle::StandardPixmap which;
  switch (id) {
    case 32513: which = QStyle::SP_MessageBoxCritical; break;
    case 32514: which = QStyle::SP_MessageBoxQuestion; break;
    case 32515: which = QStyle::SP_MessageBoxWarning; break;
    case 32516: which = QStyle::SP_MessageBoxInformation; break;
    case 32512:
    case 32517: which = QStyle::SP_ComputerIcon; break;
    // A null image sends LoadIconW on to the registered icons.
    default: return QImage();
  }
  return QApplication::style()->standardIcon(which).pixmap(32, 32).toImage();
}

}  // namespace

void RegisterString(HINSTANCE module, UINT id, std::u16string text) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.strings[{module, id}] = std::move(text);
}

void RegisterStrings(HINSTANCE module, const std::vector<std::pair<UINT, std::u16string>>& table) {
  for (const auto& [id, text] : table) RegisterString(module, id, text);
}

bool RegisterBitmapResource(HINSTANCE module, int id, std::vector<BYTE> packed_dib) {
  // Data that cannot be decoded is refused here, before anything is stored. The check has to
  // precede the move, which takes the bytes out of the vector.
  if (gdi::DecodePackedDib(packed_dib.data(), packed_dib.size()).isNull()) return false;
  auto r = std::make_shared<Resource>();
  r->bytes = std::move(packed_dib);
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.raw[{module, 2, id}] = r;
  return true;
}

bool RegisterIconResource(HINSTANCE module, int id, std::vector<BYTE> packed_dib, COLORREF transparent) {
  if (gdi::DecodePackedDib(packed_dib.data(), packed_dib.size()).isNull()) return false;
  auto r = std::make_shared<Resource>();
  r->bytes = std::move(packed_dib);
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.raw[{module, 3, id}] = r;
  s.icon_transparent[{module, id}] = transparent;
  // Forgets the loaded handle, so the next LoadIconW decodes the new data instead of returning the
  // old icon.
  s.icons.erase({module, id});
  return true;
}

HBITMAP IconBitmap(HICON icon) {
  QImage image = gdi::IconImage(icon);
  return image.isNull() ? nullptr : gdi::NewBitmap(image);
}

namespace {
bool g_wait_shown = false;
// Counts changes to the wait cursor, not calls: setting it twice in a row adds one.
int g_wait_count = 0;
HCURSOR g_current = nullptr;
}  // namespace

bool WaitCursorShown() { return g_wait_shown; }
int WaitCursorCount() { return g_wait_count; }

namespace gdi {

QImage IconImage(HICON icon) {
  auto it = icons().find(reinterpret_cast<std::uintptr_t>(icon));
  return it == icons().end() ? QImage() : it->second.image;
}

HICON NewIcon(const QImage& image) {
  // Handles start above zero and go up by four, so a new one is neither null nor equal to an
  // earlier one.
  std::uintptr_t h = g_next_icon;
  g_next_icon += 4;
  icons()[h] = Icon{image.convertToFormat(QImage::Format_ARGB32)};
  return reinterpret_cast<HICON>(h);
}

}  // namespace gdi
}  // namespace zhk::ui

using namespace zhk::ui;

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int room) {
  Store& s = store();
  const std::u16string* text = nullptr;
  {
    std::lock_guard lock(s.mu);
    auto it = s.strings.find({module, id});
    if (it != s.strings.end()) text = &it->second;  // entries are never erased, only replaced
  }
  if (text == nullptr || buffer == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (buffer != nullptr && room > 0) buffer[0] = 0;
    return 0;
  }
  // With no room given, `buffer` is really the address of a pointer, which receives the stored
  // text itself, uncopied. The caller must not change or free it, and it holds only until that id
  // is registered again.
  if (room == 0) {
    *reinterpret_cast<const WCHAR**>(buffer) = text->c_str();
    return int(text->size());
  }
  if (room < 0) return 0;
  // One place is kept for the terminator: ten characters with room for 5 give 4 characters and a
  // zero, and the result is 4.
  std::size_t n = std::min<std::size_t>(text->size(), std::size_t(room) - 1);
  std::copy_n(text->data(), n, buffer);
  buffer[n] = 0;
  return int(n);
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int room) {
  if (buffer == nullptr || room <= 0) return 0;
  const WCHAR* text = nullptr;
  // Asks for the stored text through the zero-room form, so the conversion sees all of it and no
  // temporary wide buffer is needed.
  int n = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (n == 0 || text == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  std::string narrow = zhk::ToAnsi(std::u16string_view(text, std::size_t(n)));
  // The cut is measured in converted bytes, not in wide characters.
  std::size_t m = std::min<std::size_t>(narrow.size(), std::size_t(room) - 1);
  std::copy_n(narrow.data(), m, buffer);
  buffer[m] = 0;
  return int(m);
}

HRSRC FindResourceW(HINSTANCE module, LPCWSTR name, LPCWSTR type) {
  int id = IdOf(name);
  int t = IdOf(type);
  std::shared_ptr<Resource> r = id < 0 || t < 0 ? nullptr : FindRaw(module, t, id);
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // The handle is a bare pointer to the stored Resource. The store's own reference keeps it valid
  // once `r` is gone, until the same module, type and id are registered again.
  return reinterpret_cast<HRSRC>(r.get());
}

// Nothing is loaded: the handle from FindResourceW passes through unchanged, and LockResource
// reads the bytes from it.
HGLOBAL_RESOURCE LoadResource(HINSTANCE, HRSRC resource) { return resource; }

void* LockResource(HGLOBAL_RESOURCE data) {
  return data == nullptr ? nullptr : static_cast<Resource*>(data)->bytes.data();
}

DWORD SizeofResource(HINSTANCE, HRSRC resource) {
  return resource == nullptr ? 0 : DWORD(reinterpret_cast<Resource*>(resource)->bytes.size());
}

// The store keeps the data, so there is nothing to free; FALSE is this call's success value.
BOOL FreeResource(HGLOBAL_RESOURCE) { return FALSE; }

HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name) {
  RequireGuiThread("LoadBitmapW");
  int id = IdOf(name);
  auto r = id < 0 ? nullptr : FindRaw(module, 2, id);
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Bitmaps are not cached like icons: each call decodes the data and makes a new one.
  return gdi::NewBitmap(gdi::DecodePackedDib(r->bytes.data(), r->bytes.size()));
}

HICON LoadIconW(HINSTANCE module, LPCWSTR name) {
  RequireGuiThread("LoadIconW");
  int id = IdOf(name);
  if (id < 0) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  Store& s = store();
  if (auto it = s.icons.find({module, id}); it != s.icons.end()) return it->second;
  QImage image;
  // System icons need a null module. If the style has no image, the registered icons are tried
  // under the same id.
  if (module == nullptr && id >= 32512 && id <= 32517) image = SystemIcon(id);
  if (image.isNull()) {
    auto r = FindRaw(module, 3, id);
    if (!r) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
    image = gdi::DecodePackedDib(r->bytes.data(), r->bytes.size()).convertToFormat(QImage::Format_ARGB32);
    COLORREF clear = s.icon_transparent[{module, id}];
    if (clear != CLR_NONE) {
      QRgb key = gdi::Colour(clear).rgb();
      for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
          // Forcing the pixel's alpha to full makes the comparison depend on colour alone; a match
          // becomes fully transparent.
          if ((row[x] | 0xFF000000u) == key) row[x] = 0;
        }
      }
    }
  }
  HICON icon = gdi::NewIcon(image);
  s.icons[{module, id}] = icon;
  return icon;
}

// The requested size and the flags are ignored, so images come in their own size.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int, int, UINT) {
  if (type == IMAGE_BITMAP) return LoadBitmapW(module, name);
  if (type == IMAGE_ICON) return LoadIconW(module, name);
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

BOOL DestroyIcon(HICON) { return TRUE; }  // icons are shared and live with the process

BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) {
  QImage image = gdi::IconImage(icon);
  if (image.isNull()) return FALSE;
  return gdi::DrawImage(hdc, x, y, image) ? TRUE : FALSE;
}

BOOL GetIconSize(HICON icon, SIZE* size) {
  QImage image = gdi::IconImage(icon);
  // An unknown icon still writes a size of 0 by 0 before FALSE is returned.
  if (size == nullptr) return FALSE;
  *size = SIZE{image.width(), image.height()};
  return image.isNull() ? FALSE : TRUE;
}

HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name) {
  int id = IdOf(name);
  if (module != nullptr || id < 32512 || id > 32514) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // The id itself serves as the handle, which lets SetCursor recognise the wait cursor by
  // comparing with 32514.
  return reinterpret_cast<HCURSOR>(std::uintptr_t(id));
}

HCURSOR SetCursor(HCURSOR cursor) {
  RequireGuiThread("SetCursor");
  HCURSOR previous = g_current;
  g_current = cursor;
  bool wait = reinterpret_cast<std::uintptr_t>(cursor) == 32514;
  // Qt stacks override cursors, so the flag allows one push for one restore. Setting wait, wait,
  // then an arrow pushes once and restores once. Other cursors are only remembered, to be returned
  // as the previous one.
  if (wait && !g_wait_shown) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    g_wait_shown = true;
    ++g_wait_count;
  } else if (!wait && g_wait_shown) {
    QApplication::restoreOverrideCursor();
    g_wait_shown = false;
  }
  return previous;
}
