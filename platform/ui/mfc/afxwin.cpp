// Windows with message maps, dialogs, data exchange and the application object.
#include "ui/mfc/afxwin.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include "base/strings.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"

namespace {

// GUI thread only.
std::map<HWND, CWnd*>& Permanent() {
  // Links a window to the object attached to it. The map is allocated once and never freed, so
  // objects destroyed while the program exits can still look themselves up.
  static auto* m = new std::map<HWND, CWnd*>;
  return *m;
}
std::map<HWND, std::unique_ptr<CWnd>>& Temporary() {
  // Owns the wrappers FromHandle makes for windows that have no attached object.
  static auto* m = new std::map<HWND, std::unique_ptr<CWnd>>;
  return *m;
}
std::vector<AFX_CURRENT_MESSAGE>& Current() {
  // A stack, because handling one message can send another; the innermost message is at the back.
  static auto* v = new std::vector<AFX_CURRENT_MESSAGE>;
  return *v;
}

CWinApp* g_app = nullptr;

// The program's module state, and the state each thread runs in (nullptr: the program's).
AFX_MODULE_STATE g_program_state;
thread_local AFX_MODULE_STATE* t_module_state = nullptr;

// Whether the ELF image at `base` is the program's own (its program headers are those the loader
// gave the process).
bool IsProgramImage(const void* base) {
  const auto* header = static_cast<const ElfW(Ehdr)*>(base);
  // AT_PHDR is the address of the running program's own headers, so the sum matches only for the
  // main image. `base` must point at a mapped ELF header.
  return static_cast<const char*>(base) + header->e_phoff == reinterpret_cast<const char*>(getauxval(AT_PHDR));
}

// Temporary objects of windows that are gone.
void SweepTemporary() {
  auto& t = Temporary();
  for (auto it = t.begin(); it != t.end();) {
    if (!IsWindow(it->first)) {
      // Emptied before the erase deletes it, so the wrapper's destructor does not look up a window
      // that is gone.
      it->second->m_hWnd = nullptr;
      it = t.erase(it);
    } else {
      ++it;
    }
  }
}

// Keeps a message on the stack for the length of a scope and pops it on a normal return as well as
// when a handler throws.
struct CurrentMessage {
  CurrentMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Current().push_back({hwnd, message, wparam, lparam, false});
  }
  ~CurrentMessage() { Current().pop_back(); }
  // Reads the top entry, which is this message's own again once the nested ones have returned.
  bool PassOn() const { return Current().back().pass_on; }
};

std::u16string Wide(const char* text) { return text == nullptr ? std::u16string() : zhk::FromAnsi(text); }

}  // namespace

struct CWndAccess {
  static void SetDialog(CWnd* w) { w->m_bDialog = true; }
};

// ---- message maps ----

CCmdTarget::CCmdTarget() : m_pModuleState(AfxGetModuleState()) {}

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // The null `call` ends the walk over the entries and the null base ends the chain, so
  // DispatchMessageMap stops here.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Walks from the most derived class's map to the base and calls the first entry that fits, so a
// derived entry hides a base one. Commands and notifications must also match the code and have an
// id from `id` to `last_id`, both included; other messages match on the number alone. FALSE means
// that no entry fitted, and `result` is then untouched.
BOOL CCmdTarget::DispatchMessageMap(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  UINT code = 0, id = 0;
  if (message == WM_COMMAND) {
    code = HIWORD(wparam);
    id = LOWORD(wparam);
  } else if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<const NMHDR*>(lparam);
    if (header == nullptr) return FALSE;
    code = header->code;
    id = UINT(header->idFrom);
  }
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr; map = map->base != nullptr ? map->base() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->call != nullptr; ++e) {
      if (e->message != message) continue;
      if ((message == WM_COMMAND || message == WM_NOTIFY) && (e->code != code || id < e->id || id > e->last_id)) continue;
      // The handler may delete this object: nothing of it is touched afterwards.
      *result = e->call(this, wparam, lparam);
      return TRUE;
    }
  }
  return FALSE;
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

// ---- CWnd ----

CWnd::~CWnd() {
  // Lets go of a window that outlives its object: the map entry is removed and a subclassed window
  // gets its former procedure back. The window is not destroyed. A wrapper made by FromHandle is
  // not in the permanent map, so deleting it changes nothing about its window.
  if (m_hWnd != nullptr) {
    auto& p = Permanent();
    auto it = p.find(m_hWnd);
    if (it != p.end() && it->second == this) {
      p.erase(it);
      if (m_pfnSuper != nullptr && IsWindow(m_hWnd)) SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    }
  }
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  auto& p = Permanent();
  auto it = p.find(hwnd);
  return it == p.end() ? nullptr : it->second;
}

// Answers the attached object if there is one, otherwise a wrapper that later calls for the same
// window share. The temporary map owns the wrapper and a later sweep deletes it once the window is
// gone, so callers must neither delete nor keep the pointer. A null or dead handle gives nullptr.
CWnd* CWnd::FromHandle(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  if (CWnd* w = FromHandlePermanent(hwnd)) return w;
  if (!IsWindow(hwnd)) return nullptr;
  SweepTemporary();
  auto& t = Temporary();
  auto& slot = t[hwnd];
  if (!slot) {
    slot = std::make_unique<CWnd>();
    slot->m_hWnd = hwnd;
  }
  return slot.get();
}

BOOL CWnd::Attach(HWND hwnd) {
  // Keeps the pairing one to one: an object that has a window and a window that has an object are
  // both refused.
  if (hwnd == nullptr || m_hWnd != nullptr || FromHandlePermanent(hwnd) != nullptr) return FALSE;
  m_hWnd = hwnd;
  Permanent()[hwnd] = this;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND hwnd = m_hWnd;
  if (hwnd != nullptr) {
    auto& p = Permanent();
    auto it = p.find(hwnd);
    // Erases only this object's own entry; a wrapper may name a window that belongs to another
    // object.
    if (it != p.end() && it->second == this) p.erase(it);
  }
  m_hWnd = nullptr;
  return hwnd;
}

namespace {

// The procedure SubclassWindow installs. It finds the attached object through the permanent map
// and runs its WindowProc with the object's module state current, so resources are looked up in
// the module that made the object.
LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  CWnd* self = CWnd::FromHandlePermanent(hwnd);
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  AFX_MANAGE_STATE(self->m_pModuleState);
  if (message == WM_NCDESTROY) {
    LRESULT r = self->WindowProc(message, wparam, lparam);
    // Looked up again, since the handler may have deleted or detached the object. Detach comes
    // before PostNcDestroy so that an override can delete the object there without its destructor
    // touching the dying window.
    if (CWnd* still = CWnd::FromHandlePermanent(hwnd)) {
      still->Detach();
      still->PostNcDestroy();
    }
    return r;
  }
  return self->WindowProc(message, wparam, lparam);
}

}  // namespace

BOOL CWnd::SubclassWindow(HWND hwnd) {
  // Attaching comes first: AfxWndProc finds the object through the map, and a refusal must leave
  // the window's procedure as it was. The former procedure is kept in m_pfnSuper for default
  // handling and for restoring it.
  if (!Attach(hwnd)) return FALSE;
  m_pfnSuper = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  HWND control = parent != nullptr ? ::GetDlgItem(parent->m_hWnd, int(id)) : nullptr;
  return control != nullptr ? SubclassWindow(control) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
  // Needs m_hWnd, so the former procedure goes back before Detach clears the handle.
  if (m_pfnSuper != nullptr && IsWindow(m_hWnd)) SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

BOOL CWnd::Create(const char* class_name, const char* window_name, DWORD style, const RECT& rect, CWnd* parent,
                  UINT id) {
  std::u16string c = Wide(class_name), n = Wide(window_name);
  return Create(c.c_str(), window_name != nullptr ? n.c_str() : nullptr, style, rect, parent, id);
}

BOOL CWnd::Create(const char16_t* class_name, const char16_t* window_name, DWORD style, const RECT& rect, CWnd* parent,
                  UINT id) {
  // The id travels in the menu argument, which is where a child window's control id belongs.
  HWND hwnd = CreateWindowExW(0, class_name, window_name, style, rect.left, rect.top, rect.right - rect.left,
                              rect.bottom - rect.top, parent != nullptr ? parent->m_hWnd : nullptr,
                              reinterpret_cast<void*>(std::uintptr_t(id)), AfxGetInstanceHandle(), nullptr);
  // Subclassing follows creation, so messages sent while CreateWindowExW runs go to the class's
  // own procedure and not to this object's message map.
  return hwnd != nullptr && SubclassWindow(hwnd);
}

BOOL CWnd::DestroyWindow() { return m_hWnd != nullptr ? ::DestroyWindow(m_hWnd) : FALSE; }

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) const {
  return ::SendMessageW(m_hWnd, message, wparam, lparam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) const {
  return ::PostMessageW(m_hWnd, message, wparam, lparam);
}
LRESULT CWnd::SendDlgItemMessage(int id, UINT message, WPARAM wparam, LPARAM lparam) const {
  return ::SendDlgItemMessageW(m_hWnd, id, message, wparam, lparam);
}

void CWnd::SetWindowText(const char16_t* text) { ::SetWindowTextW(m_hWnd, text); }
void CWnd::SetWindowText(const char* text) { ::SetWindowTextW(m_hWnd, Wide(text).c_str()); }
int CWnd::GetWindowText(CStringW& text) const {
  // The buffer has one character more than the text for the terminator, and ReleaseBuffer cuts the
  // string there: a text of 5 uses a buffer of 6 and ends with length 5.
  int length = ::GetWindowTextLengthW(m_hWnd);
  ::GetWindowTextW(m_hWnd, text.GetBufferSetLength(length + 1), length + 1);
  text.ReleaseBuffer();
  return text.GetLength();
}
int CWnd::GetWindowText(CStringA& text) const {
  CStringW wide;
  GetWindowText(wide);
  text = zhk::ToAnsi(wide.str()).c_str();
  return text.GetLength();
}
void CWnd::SetFont(CFont* font, BOOL redraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font != nullptr ? static_cast<HFONT>(*font) : nullptr), redraw);
}
void CWnd::WinHelp(DWORD_PTR data, UINT command) {
  if (CWinApp* app = AfxGetApp()) app->WinHelp(data, command);
}
int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
LONG CWnd::GetStyle() const { return ::GetWindowLongW(m_hWnd, GWL_STYLE); }
void CWnd::SetDlgItemText(int id, const char16_t* text) { ::SetDlgItemTextW(m_hWnd, id, text); }
void CWnd::SetDlgItemText(int id, const char* text) { ::SetDlgItemTextW(m_hWnd, id, Wide(text).c_str()); }
int CWnd::GetDlgItemText(int id, CStringW& text) const {
  CWnd* item = GetDlgItem(id);
  if (item == nullptr) {
    text.Empty();
    return 0;
  }
  return item->GetWindowText(text);
}
int CWnd::GetDlgItemText(int id, CStringA& text) const {
  CWnd* item = GetDlgItem(id);
  if (item == nullptr) {
    text.Empty();
    return 0;
  }
  return item->GetWindowText(text);
}
void CWnd::SetDlgItemInt(int id, UINT value, BOOL is_signed) { ::SetDlgItemInt(m_hWnd, id, value, is_signed); }
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL is_signed) const {
  return ::GetDlgItemInt(m_hWnd, id, translated, is_signed);
}
void CWnd::CheckDlgButton(int id, UINT check) { ::CheckDlgButton(m_hWnd, id, check); }
UINT CWnd::IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
void CWnd::CheckRadioButton(int first, int last, int check) { ::CheckRadioButton(m_hWnd, first, last, check); }
void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) { ::MoveWindow(m_hWnd, x, y, width, height, repaint); }
void CWnd::MoveWindow(const RECT* r, BOOL repaint) { MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint); }
void CWnd::GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
void CWnd::GetWindowRect(RECT* rect) const { ::GetWindowRect(m_hWnd, rect); }
void CWnd::ScreenToClient(POINT* point) const { ::ScreenToClient(m_hWnd, point); }
// A RECT has the layout of two POINTs, so one call converts both corners; the null source window
// stands for the screen.
void CWnd::ScreenToClient(RECT* rect) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(rect), 2); }
void CWnd::ClientToScreen(POINT* point) const { ::ClientToScreen(m_hWnd, point); }
void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::InvalidateRect(const RECT* rect, BOOL erase) { ::InvalidateRect(m_hWnd, rect, erase); }
void CWnd::ValidateRect(const RECT* rect) { ::ValidateRect(m_hWnd, rect); }
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT ms, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, ms, proc); }
BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
int CWnd::MessageBox(const char16_t* text, const char16_t* caption, UINT type) {
  if (caption == nullptr && g_app != nullptr) caption = g_app->m_pszAppName;
  return ::MessageBoxW(m_hWnd, text, caption, type);
}
int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
  std::u16string t = Wide(text), c = Wide(caption);
  // A null caption is passed on as null, because the wide overload puts the application's name in
  // its place; the empty string made by Wide would prevent that.
  return MessageBox(t.c_str(), caption != nullptr ? c.c_str() : nullptr, type);
}

// Runs DoDataExchange in one direction: TRUE reads the controls into the members, FALSE fills the
// controls from them. A failed exchange or check throws CUserException, which becomes FALSE here.
// Members saved before the failure keep their new values.
BOOL CWnd::UpdateData(BOOL save_and_validate) {
  CDataExchange dx(this, save_and_validate);
  try {
    DoDataExchange(&dx);
  } catch (const CUserException&) {
    return FALSE;
  }
  return TRUE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  // The handle, and the dialog flag below, are copied before the dispatch because a handler may
  // delete this object; no member is read after OnWndMsg.
  HWND hwnd = m_hWnd;
  CurrentMessage current(hwnd, message, wparam, lparam);
  bool dialog = m_bDialog;
  if (!OnWndMsg(message, wparam, lparam, &result)) {
    // Not handled: a dialog's own handling follows when its dialog procedure answers FALSE.
    if (dialog) {
      Current().back().pass_on = true;
      return 0;
    }
    // Finds out whether the object survived; if not, the system's default procedure takes the
    // message.
    CWnd* still = FromHandlePermanent(hwnd);
    return still != nullptr ? still->DefWindowProc(message, wparam, lparam) : DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // Commands and notifications take their own virtual functions, so a derived class can step in
  // before the message map is searched. The rest goes straight to the map.
  if (message == WM_COMMAND) {
    if (OnCommand(wparam, lparam)) {
      *result = 0;
      return TRUE;
    }
    return FALSE;
  }
  if (message == WM_NOTIFY) return OnNotify(wparam, lparam, result);
  return DispatchMessageMap(message, wparam, lparam, result);
}

BOOL CWnd::OnCommand(WPARAM wparam, LPARAM lparam) {
  // A command handler's result is dropped: OnWndMsg answers 0 for a handled command.
  LRESULT ignored = 0;
  return DispatchMessageMap(WM_COMMAND, wparam, lparam, &ignored);
}

BOOL CWnd::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  return DispatchMessageMap(WM_NOTIFY, wparam, lparam, result);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  // A subclassed control falls back on the procedure it had before, which keeps its built-in
  // behaviour.
  if (m_pfnSuper != nullptr) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wparam, lparam);
  return DefWindowProcW(m_hWnd, message, wparam, lparam);
}

// Lets a handler pass on the message it is handling, with the parameters it arrived with. For an
// ordinary window the default procedure runs at once and its answer comes back. For a dialog only
// pass_on is set: the dialog procedure answers FALSE after the handler has returned, so the
// default handling comes later and the 0 given here is not its result.
LRESULT CWnd::Default() {
  if (Current().empty()) return 0;
  AFX_CURRENT_MESSAGE& m = Current().back();
  if (m_bDialog) {
    m.pass_on = true;
    return 0;
  }
  return DefWindowProc(m.message, m.wparam, m.lparam);
}

void CWnd::DoDataExchange(CDataExchange*) {}
void CWnd::PostNcDestroy() {}
// This and the base handlers below go through Default, so an override that calls its base gets the
// default handling of the original message, whatever arguments it passes.
int CWnd::OnCreate(CREATESTRUCTW*) { return int(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
void CWnd::OnContextMenu(CWnd*, POINT) { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnShowWindow(BOOL, UINT) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
BOOL CWnd::OnHelpInfo(HELPINFO*) { return BOOL(Default()); }
BOOL CWnd::OnQueryNewPalette() { return BOOL(Default()); }
void CWnd::OnPaletteChanged(CWnd*) { Default(); }

// ---- data exchange ----

HWND CDataExchange::PrepareCtrl(int id) {
  HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
  // Fail sets the focus to this control and CheckLength limits its text, so a DDV call must
  // directly follow the DDX call for the same control.
  m_hWndLastControl = control;
  m_bEditLastControl = false;
  return control;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND control = PrepareCtrl(id);
  // Set after PrepareCtrl, which clears it; Fail then selects the control's text.
  m_bEditLastControl = true;
  return control;
}

// Does not return: the exception ends the whole exchange and UpdateData catches it. When saving,
// the focus first goes to the last prepared control, and in an edit control the whole text is
// selected (0 to -1) so that typing replaces it.
void CDataExchange::Fail() {
  if (m_bSaveAndValidate && m_hWndLastControl != nullptr && IsWindow(m_hWndLastControl)) {
    ::SetFocus(m_hWndLastControl);
    if (m_bEditLastControl) ::SendMessageW(m_hWndLastControl, EM_SETSEL, 0, -1);
  }
  throw CUserException();
}

namespace {

void FailWith(CDataExchange* dx, const std::u16string& text) {
  // The box comes before Fail, so the focus is set after the box has closed.
  AfxMessageBox(text.c_str(), MB_OK | MB_ICONEXCLAMATION);
  dx->Fail();
}

// Writes a number to an edit control or parses it back, picking the parser by whether T is signed.
// The text is parsed in the widest type and then tested against T: for an int, 2147483648 parses
// but is above the maximum, so the message appears and `value` stays unchanged.
template <typename T>
void ExchangeNumber(CDataExchange* dx, int id, T& value) {
  HWND control = dx->PrepareEditCtrl(id);
  if (!dx->m_bSaveAndValidate) {
    std::string text = std::to_string(value);
    ::SetWindowTextW(control, std::u16string(text.begin(), text.end()).c_str());
    return;
  }
  CStringW text;
  CWnd::FromHandle(control)->GetWindowText(text);
  text.Trim();
  std::string digits = zhk::ToUtf8(text.str());
  char* end = nullptr;
  // Cleared by hand, since the parsers set errno on overflow but do not reset it on success.
  errno = 0;
  bool ok = !digits.empty();
  if constexpr (std::is_signed_v<T>) {
    long long v = std::strtoll(digits.c_str(), &end, 10);
    // The test of *end demands that the whole text was used, so "12a" is refused although 12 was
    // read.
    ok = ok && errno == 0 && *end == 0 && v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    if (ok) value = T(v);
  } else {
    // strtoull accepts a minus sign and wraps the value round, turning "-1" into the largest
    // number, so the sign is refused beforehand.
    ok = ok && digits[0] != '-';
    unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
    ok = ok && errno == 0 && *end == 0 && v <= std::numeric_limits<T>::max();
    if (ok) value = T(v);
  }
  if (!ok) FailWith(dx, u"Please enter an integer.");
}

template <typename S>
void ExchangeText(CDataExchange* dx, int id, S& value) {
  HWND control = dx->PrepareEditCtrl(id);
  CWnd* w = CWnd::FromHandle(control);
  // A dialog without this control leaves `value` alone in both directions.
  if (w == nullptr) return;
  if (dx->m_bSaveAndValidate) {
    w->GetWindowText(value);
  } else {
    w->SetWindowText(value.GetString());
  }
}

template <typename S>
void ExchangeComboString(CDataExchange* dx, int id, S& value) {
  HWND combo = dx->PrepareCtrl(id);
  if (combo == nullptr) return;
  // The low two bits of the style hold the combo box's kind as a number. A drop-down list has no
  // edit field, so its text is read from the selected item; the other kinds answer with their
  // window text.
  bool drop_list = (::GetWindowLongW(combo, GWL_STYLE) & 3) == CBS_DROPDOWNLIST;
  if (dx->m_bSaveAndValidate) {
    if (!drop_list) {
      CWnd::FromHandle(combo)->GetWindowText(value);
      return;
    }
    LRESULT index = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) {
      value.Empty();
      return;
    }
    LRESULT length = ::SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(index), 0);
    // Room for the terminator; a negative error answer counts as length 0 instead of becoming a
    // huge size. The text is then cut at its terminator.
    std::u16string text(std::size_t(std::max<LRESULT>(length, 0)) + 1, u'\0');
    ::SendMessageW(combo, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(zhk::WideLength(text.c_str()));
    if constexpr (std::is_same_v<S, CStringW>) {
      value = text.c_str();
    } else {
      value = zhk::ToAnsi(text).c_str();
    }
    return;
  }
  std::u16string wide;
  if constexpr (std::is_same_v<S, CStringW>) {
    wide = value.str();
  } else {
    wide = zhk::FromAnsi(value.str());
  }
  // Searches the whole list (-1) and selects a match. Without one, a combo box with an edit field
  // shows the text itself, while a drop-down list cannot.
  if (::SendMessageW(combo, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(wide.c_str())) == CB_ERR && !drop_list) {
    ::SetWindowTextW(combo, wide.c_str());
  }
}

template <typename T>
void CheckRange(CDataExchange* dx, T value, T minimum, T maximum) {
  // Checks only when saving, so a member outside the range can still be shown. The bounds
  // themselves are allowed: with 1 and 10, the value 10 passes and 11 brings up the message.
  if (!dx->m_bSaveAndValidate || (value >= minimum && value <= maximum)) return;
  CStringW text;
  std::string lo = std::to_string(minimum), hi = std::to_string(maximum);
  text = u"Please enter an integer between ";
  text += zhk::FromUtf8(lo).c_str();
  text += u" and ";
  text += zhk::FromUtf8(hi).c_str();
  text += u".";
  FailWith(dx, text.str());
}

// Filling the controls sets the input limit of the control prepared last, and saving checks the
// string. The length is in the string's own units, so in the 8-bit form a two-byte character
// counts as two.
template <typename S>
void CheckLength(CDataExchange* dx, const S& value, int count) {
  if (!dx->m_bSaveAndValidate) {
    if (dx->m_hWndLastControl != nullptr) ::SendMessageW(dx->m_hWndLastControl, EM_LIMITTEXT, WPARAM(count), 0);
    return;
  }
  if (value.GetLength() <= count) return;
  FailWith(dx, u"Please enter no more than " + zhk::FromUtf8(std::to_string(count)) + u" characters.");
}

}  // namespace

void DDX_Text(CDataExchange* dx, int id, CStringW& value) { ExchangeText(dx, id, value); }
void DDX_Text(CDataExchange* dx, int id, CStringA& value) { ExchangeText(dx, id, value); }
void DDX_Text(CDataExchange* dx, int id, int& value) { ExchangeNumber(dx, id, value); }
void DDX_Text(CDataExchange* dx, int id, UINT& value) { ExchangeNumber(dx, id, value); }
void DDX_Text(CDataExchange* dx, int id, std::uint64_t& value) { ExchangeNumber(dx, id, value); }

void DDX_Check(CDataExchange* dx, int id, int& value) {
  HWND button = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    // Carries the button's check state as a number, so a three-state button can also give
    // BST_INDETERMINATE (2).
    value = int(::SendMessageW(button, BM_GETCHECK, 0, 0));
  } else {
    ::SendMessageW(button, BM_SETCHECK, WPARAM(value), 0);
  }
}

// Exchanges the position of the checked button in the group that starts at `id`. Only radio
// buttons are counted; other controls between them get no number. With buttons A, B and C and C
// checked, saving gives 2, and filling with 2 checks C and clears the others.
void DDX_Radio(CDataExchange* dx, int id, int& value) {
  HWND first = dx->PrepareCtrl(id);
  if (first == nullptr) return;
  // The group: from `first` up to the next control with WS_GROUP.
  std::vector<HWND> children = zhk::ui::ChildWindows(dx->m_pDlgWnd->m_hWnd);
  auto at = std::find(children.begin(), children.end(), first);
  // Stays -1 when no button of the group is checked; filling with -1 in turn clears them all.
  if (dx->m_bSaveAndValidate) value = -1;
  int index = 0;
  for (auto it = at; it != children.end(); ++it) {
    // The starting control is exempt because it normally has WS_GROUP itself; the next one with
    // that style begins another group.
    if (it != at && (::GetWindowLongW(*it, GWL_STYLE) & WS_GROUP) != 0) break;
    LONG style = ::GetWindowLongW(*it, GWL_STYLE);
    // The button type is a number in the low bits, not a set of flags, so it is masked out and
    // compared whole.
    DWORD kind = DWORD(style) & BS_TYPEMASK;
    if (kind != BS_RADIOBUTTON && kind != BS_AUTORADIOBUTTON) continue;
    if (dx->m_bSaveAndValidate) {
      if (::SendMessageW(*it, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      ::SendMessageW(*it, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ++index;
  }
}

void DDX_CBString(CDataExchange* dx, int id, CStringW& value) { ExchangeComboString(dx, id, value); }
void DDX_CBString(CDataExchange* dx, int id, CStringA& value) { ExchangeComboString(dx, id, value); }

void DDX_CBIndex(CDataExchange* dx, int id, int& value) {
  HWND combo = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    // With nothing selected the answer is CB_ERR, so `value` becomes -1; sending -1 back clears
    // the selection.
    value = int(::SendMessageW(combo, CB_GETCURSEL, 0, 0));
  } else {
    ::SendMessageW(combo, CB_SETCURSEL, WPARAM(value), 0);
  }
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // The first exchange subclasses the control; later ones, in either direction, find it attached
  // and stop here.
  if (control.m_hWnd != nullptr) return;
  HWND hwnd = dx->PrepareCtrl(id);
  if (hwnd == nullptr || !control.SubclassWindow(hwnd)) throw CUserException();
}

void DDV_MaxChars(CDataExchange* dx, const CStringW& value, int count) { CheckLength(dx, value, count); }
void DDV_MaxChars(CDataExchange* dx, const CStringA& value, int count) { CheckLength(dx, value, count); }
void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum) { CheckRange(dx, value, minimum, maximum); }
void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT minimum, UINT maximum) { CheckRange(dx, value, minimum, maximum); }
void DDV_MinMaxLong(CDataExchange* dx, LONG value, LONG minimum, LONG maximum) { CheckRange(dx, value, minimum, maximum); }
void DDV_MinMaxDWord(CDataExchange* dx, DWORD value, DWORD minimum, DWORD maximum) { CheckRange(dx, value, minimum, maximum); }

// ---- dialogs ----

BEGIN_MESSAGE_MAP(CDialog, CWnd)
END_MESSAGE_MAP()

CDialog::CDialog(UINT template_id, CWnd* parent) : m_nIDTemplate(template_id), m_pParentWnd(parent) {
  CWndAccess::SetDialog(this);
  m_nIDHelp = template_id;
}

// Attaches the object passed as WM_INITDIALOG's lParam to the new window, then routes messages to
// its OnWndMsg. Messages that come earlier find no object and answer FALSE, which leaves them to
// the system.
INT_PTR AfxDlgProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CWnd*>(lparam);
    if (self != nullptr && self->m_hWnd == nullptr) self->Attach(hwnd);
  }
  CWnd* self = CWnd::FromHandlePermanent(hwnd);
  if (self == nullptr) return FALSE;
  AFX_MANAGE_STATE(self->m_pModuleState);
  CurrentMessage current(hwnd, message, wparam, lparam);
  LRESULT result = 0;
  // The handler may delete the object: only `hwnd` is used afterwards.
  BOOL handled = self->OnWndMsg(message, wparam, lparam, &result);
  if (message == WM_NCDESTROY) {
    // The object may have been deleted by its handler, so it is looked up afresh. It is detached
    // before PostNcDestroy, where an override may delete it.
    if (CWnd* still = CWnd::FromHandlePermanent(hwnd)) {
      still->Detach();
      still->PostNcDestroy();
    }
    return FALSE;
  }
  // FALSE asks the system for its own handling, either because no handler took the message or
  // because one called Default.
  if (!handled || current.PassOn()) return FALSE;
  // For some messages the dialog procedure's return value is itself the answer. For the rest the
  // result goes into DWLP_MSGRESULT and TRUE says that it is there.
  if (DialogProcAnswersDirectly(message)) return INT_PTR(result);
  // The handler may have destroyed the window, which then has nowhere to keep a result.
  if (IsWindow(hwnd)) SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // Goes to the virtual function without a search of the message map. Its answer tells the system
  // whether to set the initial focus.
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wparam, lparam, result);
}

INT_PTR CDialog::DoModal() {
  // Without a parent the application's main window owns the dialog; without that too, the owner is
  // null.
  HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd
                : g_app != nullptr && g_app->m_pMainWnd != nullptr ? g_app->m_pMainWnd->m_hWnd
                                                                     : nullptr;
  // The object travels as lParam for AfxDlgProc to attach, and the call lasts until EndDialog
  // supplies the result.
  return DialogBoxParamW(AfxGetResourceHandle(), int(m_nIDTemplate), parent, AfxDlgProc, reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::Create(UINT template_id, CWnd* parent) {
  m_nIDTemplate = template_id;
  m_pParentWnd = parent;
  // Modeless: the call comes back as soon as the window exists. OnOK and OnCancel use EndDialog,
  // which is meant for modal dialogs, so a modeless one should override them and call
  // DestroyWindow.
  return CreateDialogParamW(AfxGetResourceHandle(), int(template_id), parent != nullptr ? parent->m_hWnd : nullptr,
                            AfxDlgProc, reinterpret_cast<LPARAM>(this)) != nullptr;
}

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CDialog::OnInitDialog() {
  // Fills the controls and, through DDX_Control, subclasses them, so an override must call this
  // before it uses its control members.
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::GotoDlgCtrl(CWnd* control) {
  if (control != nullptr) ::SetFocus(control->m_hWnd);
}

void CDialog::OnOK() {
  // Failed validation leaves the dialog open, with the focus where Fail put it.
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(WPARAM wparam, LPARAM lparam) {
  // The message map comes first, so an entry for IDOK or IDCANCEL replaces the call of OnOK or
  // OnCancel.
  if (CWnd::OnCommand(wparam, lparam)) return TRUE;
  if (HIWORD(wparam) != BN_CLICKED) return FALSE;
  if (LOWORD(wparam) == IDOK) {
    OnOK();
    return TRUE;
  }
  if (LOWORD(wparam) == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  return FALSE;
}

// ---- the application ----

CWinApp::CWinApp(const char16_t* app_name) : m_pszAppName(app_name) { g_app = this; }
CWinApp::CWinApp(const char* app_name) : m_pszAppName(nullptr), app_name_(Wide(app_name)) {
  // Points into app_name_, which lives as long as the object; a null name stays null.
  if (app_name != nullptr) m_pszAppName = app_name_.c_str();
  g_app = this;
}
CWinApp::~CWinApp() {
  // Unregisters only itself: another application object made later stays in place.
  if (g_app == this) g_app = nullptr;
}
BOOL CWinApp::InitInstance() { return TRUE; }
void CWinApp::WinHelp(DWORD_PTR, UINT) {}
int CWinApp::ExitInstance() { return 0; }
int CWinApp::Run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  return ExitInstance();
}

CWinApp* AfxGetApp() { return g_app; }

int AfxWinMain(int argc, char** argv) {
  static int stored_argc = argc;
  zhk::ui::StartApplication(stored_argc, argv);
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 1;
  // When InitInstance answers FALSE the message loop is skipped, but ExitInstance still runs and
  // supplies the exit code.
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

AFX_MODULE_STATE* AfxGetModuleState() { return t_module_state != nullptr ? t_module_state : &g_program_state; }

AFX_MODULE_STATE* AfxModuleStateAt(const void* module_base) {
  // A null base and the program's own image share the one program state.
  if (module_base == nullptr || IsProgramImage(module_base)) return &g_program_state;
  static std::mutex lock;
  static auto* states = new std::map<const void*, std::unique_ptr<AFX_MODULE_STATE>>;
  // Several threads may ask at once. The states are never freed, so a pointer given out stays
  // valid after the lock is released.
  std::lock_guard<std::mutex> hold(lock);
  auto& state = (*states)[module_base];
  if (state == nullptr) {
    // A loaded module's handles are its image's address, as the system's loader hands them out.
    auto* handle = reinterpret_cast<HINSTANCE>(const_cast<void*>(module_base));
    state = std::make_unique<AFX_MODULE_STATE>(AFX_MODULE_STATE{handle, handle});
  }
  return state.get();
}

// Switches the module state of the current thread for a scope and puts the former one back, so
// nested switches unwind in order and other threads are unaffected.
AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* state) : previous_(t_module_state) {
  t_module_state = state;
}
AFX_MAINTAIN_STATE2::~AFX_MAINTAIN_STATE2() { t_module_state = previous_; }

HINSTANCE AfxGetResourceHandle() { return AfxGetModuleState()->m_hCurrentResourceHandle; }
void AfxSetResourceHandle(HINSTANCE module) { AfxGetModuleState()->m_hCurrentResourceHandle = module; }
HINSTANCE AfxGetInstanceHandle() {
  AFX_MODULE_STATE* state = AfxGetModuleState();
  // The program's handle comes from the application object; a loaded module's state carries its
  // own.
  if (state == &g_program_state) return g_app != nullptr ? g_app->m_hInstance : nullptr;
  return state->m_hCurrentInstanceHandle;
}

int AfxMessageBox(const char16_t* text, UINT type, UINT) {
  // Works without an application object too: the box then has no owner and the caption "Error".
  HWND owner = g_app != nullptr && g_app->m_pMainWnd != nullptr ? g_app->m_pMainWnd->m_hWnd : nullptr;
  const char16_t* caption = g_app != nullptr && g_app->m_pszAppName != nullptr ? g_app->m_pszAppName : u"Error";
  return ::MessageBoxW(owner, text, caption, type);
}
int AfxMessageBox(const char* text, UINT type, UINT help_id) { return AfxMessageBox(Wide(text).c_str(), type, help_id); }

// Builds the class name from the arguments, so equal arguments give the same name and the class is
// registered only the first time. A style of 3, for example, gives a name that begins "Afx:3:".
const char16_t* AfxRegisterWndClassW(UINT style, void* cursor, void* background, void* icon) {
  static auto* names = new std::set<std::u16string>;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "Afx:%x:%p:%p:%p", style, cursor, background, icon);
  std::u16string name = zhk::FromUtf8(buffer);
  auto [it, fresh] = names->insert(name);
  if (fresh) {
    WNDCLASSW wc{};
    wc.style = style;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.hIcon = icon;
    wc.lpszClassName = it->c_str();
    RegisterClassW(&wc);
  }
  // Elements of a set do not move and the set is never freed, so the pointer stays valid until the
  // program ends.
  return it->c_str();
}

const char* AfxRegisterWndClassA(UINT style, void* cursor, void* background, void* icon) {
  static auto* names = new std::set<std::string>;
  // Registers through the wide form and keeps the 8-bit name in a set of its own, for the same
  // lasting pointer.
  return names->insert(zhk::ToAnsi(AfxRegisterWndClassW(style, cursor, background, icon))).first->c_str();
}
