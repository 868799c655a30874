// The masked edit as a subclass procedure of an edit control.
#include "ui/controls/maskedit.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>

#include <map>

#include "base/strings.h"
#include "ui/win/app.h"

namespace {

// Takes over the window procedure of an edit control so that its text keeps the shape of a mask,
// in which each '#' is a place for a digit and the other characters are fixed. The state is kept
// per window handle in edits(): MaskProc and the SECMaskEdit methods change the places, and Show
// writes the rendered text back to the edit. AttachEdit must come before SetMask and SetData. The
// entry goes away with the window, or when the SECMaskEdit object is destroyed while MaskProc is
// still the window's procedure.
struct Masked {
  WNDPROC previous = nullptr;
  std::u16string mask;  // empty: not masked yet, the edit behaves as any edit
  // A blank place holds a space. The length must match the number of '#', because Render indexes
  // it without a check.
  std::u16string places;  // one character per '#' of the mask
};

std::map<HWND, Masked>& edits() {
  // Never deleted, so windows destroyed during program exit still find it.
  static auto* m = new std::map<HWND, Masked>;
  return *m;
}

constexpr char16_t kPlace = u'#';

std::u16string Render(const Masked& m) {
  std::u16string out;
  std::size_t p = 0;
  // Mask "##/##" with places "12 4" gives "12/ 4".
  for (char16_t c : m.mask) out.push_back(c == kPlace ? m.places[p++] : c);
  return out;
}

// The position of place `index` in the text.
int PositionOf(const Masked& m, std::size_t index) {
  // In "##/##" place 2 is at position 3; an index past the last place gives the length, 5.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < m.mask.size(); ++i) {
    if (m.mask[i] != kPlace) continue;
    if (seen++ == index) return int(i);
  }
  return int(m.mask.size());
}

// The first place at or after text position `from`, or -1.
int PlaceFrom(const Masked& m, int from) {
  // In "##/##", searching from 2, the slash, finds place 2.
  std::size_t index = 0;
  for (std::size_t i = 0; i < m.mask.size(); ++i) {
    if (m.mask[i] != kPlace) continue;
    if (int(i) >= from) return int(index);
    ++index;
  }
  return -1;
}

// The last place before text position `before`, or -1.
int PlaceBefore(const Masked& m, int before) {
  // In "##/##", searching before 3 skips the slash and finds place 1.
  int found = -1;
  std::size_t index = 0;
  for (std::size_t i = 0; i < m.mask.size() && int(i) < before; ++i) {
    if (m.mask[i] == kPlace) found = int(index++);
  }
  return found;
}

int Caret(HWND hwnd) {
  DWORD start = 0;
  SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
  return int(start);
}

// Calls the previous procedure directly, so MaskProc does not handle these messages. The caret is
// set last, since new text resets it.
void Show(HWND hwnd, Masked& m, int caret) {
  std::u16string text = Render(m);
  CallWindowProcW(m.previous, hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  CallWindowProcW(m.previous, hwnd, EM_SETSEL, WPARAM(caret), LPARAM(caret));
}

bool Type(HWND hwnd, Masked& m, char16_t c) {
  int place = PlaceFrom(m, Caret(hwnd));
  if (place < 0 || c < u'0' || c > u'9') {
    MessageBeep(0);
    return false;
  }
  m.places[std::size_t(place)] = c;
  // With "##/##" and the caret at 2, a digit fills place 2 at position 3 and the caret moves to 4.
  Show(hwnd, m, PositionOf(m, std::size_t(place)) + 1);
  return true;
}

LRESULT MaskProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = edits().find(hwnd);
  if (it == edits().end()) return DefWindowProcW(hwnd, message, wparam, lparam);
  Masked& m = it->second;
  // Copied because erasing the entry below leaves `m` dangling.
  WNDPROC previous = m.previous;
  if (message == WM_NCDESTROY) {
    edits().erase(it);
    return CallWindowProcW(previous, hwnd, message, wparam, lparam);
  }
  if (m.mask.empty()) return CallWindowProcW(previous, hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CHAR:
      // 0x16 is the character Ctrl+V produces.
      if (wparam == 0x16) return SendMessageW(hwnd, WM_PASTE, 0, 0);
      if (wparam == VK_BACK) {
        // Blanks a place without shifting the others: in "12/34" with the caret at 3, the 2 goes
        // and the caret moves to 1.
        int place = PlaceBefore(m, Caret(hwnd));
        if (place >= 0) {
          m.places[std::size_t(place)] = u' ';
          Show(hwnd, m, PositionOf(m, std::size_t(place)));
        }
        return 0;
      }
      if (wparam < 0x20) return CallWindowProcW(previous, hwnd, message, wparam, lparam);
      Type(hwnd, m, char16_t(wparam));
      return 0;
    case WM_KEYDOWN:
      if (wparam == VK_DELETE) {
        int caret = Caret(hwnd);
        int place = PlaceFrom(m, caret);
        if (place >= 0) {
          m.places[std::size_t(place)] = u' ';
          // Unlike backspace, Delete leaves the caret where it was.
          Show(hwnd, m, caret);
        }
        return 0;
      }
      return CallWindowProcW(previous, hwnd, message, wparam, lparam);
    case WM_PASTE:
      for (QChar c : QApplication::clipboard()->text()) {
        // Looked up for each character, as showing the text may run code that removes the entry.
        // The first refused character ends the paste.
        auto again = edits().find(hwnd);
        if (again == edits().end() || !Type(hwnd, again->second, c.unicode())) break;
      }
      return 0;
    default:
      return CallWindowProcW(previous, hwnd, message, wparam, lparam);
  }
}

Masked* Find(HWND hwnd) {
  auto it = edits().find(hwnd);
  return it == edits().end() ? nullptr : &it->second;
}

}  // namespace

SECMaskEdit::~SECMaskEdit() {
  if (m_hWnd == nullptr || !IsWindow(m_hWnd)) return;
  Masked* m = Find(m_hWnd);
  // If another procedure was installed on top, restoring would cut it off, so MaskProc and its
  // entry stay.
  if (m != nullptr && GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(MaskProc)) {
    SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m->previous));
    edits().erase(m_hWnd);
  }
}

BOOL SECMaskEdit::AttachEdit(int id, HWND parent) {
  zhk::ui::RequireGuiThread("SECMaskEdit::AttachEdit");
  HWND edit = parent == nullptr ? nullptr : GetDlgItem(parent, id);
  // Attaching the same edit twice would record MaskProc as its own previous procedure, and it
  // would call itself endlessly.
  if (edit == nullptr || m_hWnd != nullptr || Find(edit) != nullptr) return FALSE;
  Masked m;
  m.previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(edit, GWLP_WNDPROC));
  // The entry must exist before the switch, because MaskProc needs it to find the previous
  // procedure.
  edits()[edit] = m;
  SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MaskProc));
  m_hWnd = edit;
  return TRUE;
}

BOOL SECMaskEdit::SetMask(LPCWSTR mask) {
  Masked* m = Find(m_hWnd);
  if (m == nullptr || mask == nullptr) return FALSE;
  m->mask = mask;
  // A new mask discards the data entered so far.
  m->places.assign(std::size_t(std::count(m->mask.begin(), m->mask.end(), kPlace)), u' ');
  Show(m_hWnd, *m, PositionOf(*m, 0));
  return TRUE;
}

BOOL SECMaskEdit::SetMask(LPCSTR mask) {
  if (mask == nullptr) return FALSE;
  std::u16string wide = zhk::FromAnsi(mask);
  return SetMask(wide.c_str());
}

BOOL SECMaskEdit::SetData(LPCWSTR data) {
  Masked* m = Find(m_hWnd);
  if (m == nullptr || data == nullptr) return FALSE;
  std::u16string d(data);
  // The data excludes the fixed characters: "1234" in "##/##" shows "12/34". Surplus characters
  // are dropped and missing ones become blanks.
  for (std::size_t i = 0; i < m->places.size(); ++i) m->places[i] = i < d.size() ? d[i] : u' ';
  Show(m_hWnd, *m, PositionOf(*m, 0));
  return TRUE;
}

BOOL SECMaskEdit::SetData(LPCSTR data) {
  if (data == nullptr) return FALSE;
  std::u16string wide = zhk::FromAnsi(data);
  return SetData(wide.c_str());
}

std::u16string SECMaskEdit::GetDataW() const {
  const Masked* m = Find(m_hWnd);
  if (m == nullptr) return u"";
  // Without a mask the window's text is returned, up to 1023 characters.
  if (m->mask.empty()) {
    WCHAR text[1024];
    int n = GetWindowTextW(m_hWnd, text, 1024);
    return std::u16string(text, std::size_t(n));
  }
  // Blanks stay in as spaces: "12/ 4" gives "12 4".
  return m->places;
}

std::string SECMaskEdit::GetData() const { return zhk::ToAnsi(GetDataW()); }
