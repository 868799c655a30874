// The 8-bit window calls (winuser_ansi.h): text converts between the platform's 8-bit code page and the
// wide text that windows keep, at the call.
#include <cstring>
#include <string>

#include "base/strings.h"
#include "ui/controls/controls.h"
#include "ui/win/winuser_ansi.h"

namespace {

// Copies `text` and its terminator into `buffer` of `room` bytes, cut to fit; answers the characters
// copied.
int CopyOut(const std::string& text, char* buffer, int room) {
  // With no room even for a terminator, the buffer is not touched.
  if (buffer == nullptr || room <= 0) return 0;
  // One byte is set aside for the terminator: 15 characters into 7 bytes copy 6.
  std::size_t n = std::min(text.size(), std::size_t(room - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return int(n);
}

// The whole text of the window (WM_GETTEXT), or of a combo-box or list-box item (`get` with its length
// message); false when the control answers its error for the item.
bool WideText(HWND hwnd, UINT get_length, UINT get, WPARAM item, std::u16string* out) {
  LRESULT length = SendMessageW(hwnd, get_length, item, 0);
  if (length < 0) return false;
  // One unit more than the reported length, because the control also writes a terminator.
  std::u16string text(std::size_t(length) + 1, u'\0');
  // WM_GETTEXT takes the buffer size in wparam, while the item messages take the item index there
  // and no size at all, so they depend on the length asked for above.
  LRESULT got = get == WM_GETTEXT
                    ? SendMessageW(hwnd, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()))
                    : SendMessageW(hwnd, get, item, reinterpret_cast<LPARAM>(text.data()));
  if (got < 0) return false;
  // Brings the string back from its padded length to the text itself, so that the terminator is
  // neither converted nor counted.
  text.resize(zhk::WideLength(text.c_str(), text.size()));
  *out = std::move(text);
  return true;
}

// Messages whose lparam points to text supplied by the caller. A message missing here has its
// pointer passed on unconverted, so a new text message must be added to the list.
bool CarriesText(UINT message) {
  switch (message) {
    case WM_SETTEXT:
    case EM_REPLACESEL:
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING:
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
    case LB_SELECTSTRING:
      return true;
    default:
      return false;
  }
}

}  // namespace

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (CarriesText(message) && lparam != 0) {
    // The converted copy lives until SendMessageW returns, and no longer.
    std::u16string wide = zhk::FromAnsi(reinterpret_cast<const char*>(lparam));
    return SendMessageW(hwnd, message, wparam, reinterpret_cast<LPARAM>(wide.c_str()));
  }
  std::u16string text;
  switch (message) {
    case WM_GETTEXT:
      // A dead handle goes to the wide call so that the caller gets that call's own answer and
      // last error.
      if (!IsWindow(hwnd)) return SendMessageW(hwnd, message, wparam, lparam);
      if (!WideText(hwnd, WM_GETTEXTLENGTH, WM_GETTEXT, 0, &text)) text.clear();
      // The whole text is converted first and cut afterwards, because wparam counts 8-bit
      // characters rather than wide ones.
      return CopyOut(zhk::ToAnsi(text), reinterpret_cast<char*>(lparam), int(wparam));
    case WM_GETTEXTLENGTH:
      if (!IsWindow(hwnd)) return SendMessageW(hwnd, message, wparam, lparam);
      // The text is fetched and converted just to be counted, since in a multi-byte code page the
      // 8-bit length can differ from the wide length.
      return WideText(hwnd, WM_GETTEXTLENGTH, WM_GETTEXT, 0, &text) ? LRESULT(zhk::ToAnsi(text).size()) : 0;
    case CB_GETLBTEXT:
    case LB_GETTEXT: {
      // The caller sized the buffer by the length message: the whole text fits.
      const bool combo = message == CB_GETLBTEXT;
      if (!IsWindow(hwnd)) return SendMessageW(hwnd, message, wparam, lparam);
      if (!WideText(hwnd, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, message, wparam, &text)) return combo ? CB_ERR : LB_ERR;
      std::string ansi = zhk::ToAnsi(text);
      // A null buffer gets the length without a copy. Otherwise the room passed is the text's own
      // size plus its terminator, so CopyOut does not cut.
      return lparam == 0 ? LRESULT(ansi.size()) : CopyOut(ansi, reinterpret_cast<char*>(lparam), int(ansi.size()) + 1);
    }
    case CB_GETLBTEXTLEN:
    case LB_GETTEXTLEN: {
      const bool combo = message == CB_GETLBTEXTLEN;
      if (!IsWindow(hwnd)) return SendMessageW(hwnd, message, wparam, lparam);
      // Asks the wide control with the same length message and then fetches the item, so a bad
      // index gives the error value of the matching control type.
      if (!WideText(hwnd, message, combo ? CB_GETLBTEXT : LB_GETTEXT, wparam, &text)) return combo ? CB_ERR : LB_ERR;
      return LRESULT(zhk::ToAnsi(text).size());
    }
    default:
      return SendMessageW(hwnd, message, wparam, lparam);
  }
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND item = GetDlgItem(dialog, id);
  return item == nullptr ? 0 : SendMessageA(item, message, wparam, lparam);
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int room) {
  if (buffer == nullptr || room <= 0) return 0;
  // Leaves an empty string in the buffer if the send fails without writing, as with a dead handle.
  buffer[0] = 0;
  return int(SendMessageA(hwnd, WM_GETTEXT, WPARAM(room), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) { return int(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  // A null text is replaced because SendMessageA converts only a non-null pointer.
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : "")) != 0 ? TRUE : FALSE;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item == nullptr ? FALSE : SetWindowTextA(item, text);
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int room) {
  // Done before the lookup so that a missing item still leaves a terminated buffer.
  if (buffer != nullptr && room > 0) buffer[0] = 0;
  HWND item = GetDlgItem(dialog, id);
  return item == nullptr ? 0 : UINT(GetWindowTextA(item, buffer, room));
}
