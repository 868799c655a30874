/*
 * Shows an ordered list of IP subnets on a property page and lets the user edit it through a
 * toolbar and two entry dialogs. A source, either the page's own or the chosen cluster member's,
 * fills a vector of entries, and the rows of the list control carry indices into that vector.
 * Order and selection live in the control, so moving works on rows and saving walks them from top
 * to bottom. Edits reach the source on Apply or, if the user agrees, when another member is
 * chosen. Templates must be registered and members set before the page opens.
 */
#include "netdisk/subnet_page.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "base/winerror.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/gdi/wingdi.h"
#include "ui/mfc/afxgdi.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "win32/message.h"

namespace zhk::netdisk {
namespace {

// The zeroed buffer makes a string that is not found come back as empty text. Text longer than 511
// characters is cut.
std::u16string LoadText(HINSTANCE module, UINT id) {
  WCHAR buffer[512] = {};
  LoadStringW(module, id, buffer, 512);
  return buffer;
}

// If the inserts cannot be applied, the raw text is returned, so a message box still has something
// to show.
std::u16string Format(const std::u16string& text, const win32::FormatArgs& args) {
  std::u16string out;
  return win32::FormatInserts(text, &args, false, 0, &out) == ERROR_SUCCESS ? out : text;
}

BYTE Octet(DWORD address, int i) { return BYTE(address >> (8 * i)); }

std::u16string WindowText(HWND hwnd) {
  WCHAR buffer[64] = {};
  GetWindowTextW(hwnd, buffer, 64);
  return buffer;
}

// An octet field's value: decimal, an empty field counting as 0.
int FieldValue(HWND field) {
  const std::u16string text = WindowText(field);
  int value = 0;
  for (char16_t c : text) {
    // Reading stops at the first character that is not a digit, so "12x" gives 12.
    if (c < u'0' || c > u'9') break;
    // The cap stops a long run of digits from overflowing the int: the largest intermediate value
    // is 1000009. A capped value is still far above 255, so the range check refuses it.
    value = std::min(value * 10 + (c - u'0'), 100000);
  }
  return value;
}

// The page's toolbar commands in button order (their help topics follow from 49 in this order).
constexpr int kCommands[6] = {ID_SUBNET_NEW, ID_SUBNET_DELETE, ID_SUBNET_EDIT,
                              ID_SUBNET_MOVE_UP, ID_SUBNET_MOVE_DOWN, ID_SUBNET_SCAN};

}  // namespace

// Maps a control of the entry dialogs to its help topic. The label, fields, dots and frame of one
// group share a topic, so help is the same wherever in the group it is asked for. 0 stands for a
// control without a topic.
DWORD SubnetDialogHelpTopic(int control) {
  if (control == IDC_ADDRESS_LABEL || (control >= IDC_ADDRESS_FIRST && control < IDC_ADDRESS_FIRST + 4) ||
      (control >= 1013 && control <= 1016) || control == 1022) {
    return 44;
  }
  if (control == IDC_MASK_LABEL || (control >= IDC_MASK_FIRST && control < IDC_MASK_FIRST + 4) ||
      (control >= 1017 && control <= 1020) || control == 1024) {
    return 45;
  }
  if (control == IDOK) return 46;
  if (control == IDCANCEL) return 47;
  if (control == IDC_SUBNET_TEXT) return 63;
  return 0;
}

std::u16string DottedAddress(DWORD address) {
  std::u16string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += u'.';
    out += FromUtf8(std::to_string(Octet(address, i)));
  }
  return out;
}

// ---- CAddressWnd ----

LRESULT CAddressWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  // '.' in an empty field (just entered after three digits) is not a second move.
  if (message == WM_CHAR && wparam == '.') {
    if (m_pNext && GetWindowTextLength() > 0) {
      m_pNext->SetFocus();
      // Selecting the whole octet lets the next digit typed replace it.
      m_pNext->SendMessage(EM_SETSEL, 0, -1);
    }
    // The dot is swallowed even when no move is made, so it does not reach the edit control.
    return 0;
  }
  // Backspace in an empty field steps back to the end of the previous one. That step deletes
  // nothing; the next Backspace removes a digit there.
  if (message == WM_CHAR && wparam == VK_BACK && GetWindowTextLength() == 0) {
    if (m_pPrev) {
      m_pPrev->SetFocus();
      const int end = m_pPrev->GetWindowTextLength();
      m_pPrev->SendMessage(EM_SETSEL, WPARAM(end), LPARAM(end));
    }
    return 0;
  }
  return CWnd::WindowProc(message, wparam, lparam);
}

// ---- CAddSubnetDlg ----

CAddSubnetDlg::CAddSubnetDlg(const SubnetPageFlavour& flavour, UINT template_id, CWnd* parent)
    : CDialog(template_id, parent), flavour_(flavour) {}

// Attaches the eight edit controls to fields_, address first and mask second, and fills them from
// the two member values, which must therefore be set before the dialog is run.
BOOL CAddSubnetDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  for (int i = 0; i < 8; ++i) {
    // The eight fields must have consecutive ids, with the mask's four straight after the
    // address's four. CheckField and OnOK count on the same layout.
    fields_[i].SubclassDlgItem(UINT(IDC_ADDRESS_FIRST + i), this);
    // Three characters are enough for 255, and a length of three is what CheckField takes as a
    // full field.
    fields_[i].SendMessage(EM_LIMITTEXT, 3, 0);
  }
  for (int group = 0; group < 2; ++group) {
    for (int i = 0; i < 4; ++i) {
      CAddressWnd& f = fields_[group * 4 + i];
      // The links end at the edges of a group, so neither a dot nor Backspace leads from the
      // address into the mask or back.
      f.m_pPrev = i > 0 ? &fields_[group * 4 + i - 1] : nullptr;
      f.m_pNext = i < 3 ? &fields_[group * 4 + i + 1] : nullptr;
      const DWORD value = group == 0 ? m_dwIPAddress : m_dwSubnetMask;
      f.SetWindowText(FromUtf8(std::to_string(Octet(value, i))).c_str());
    }
  }
  // Set last, because filling the fields above raises EN_CHANGE. Without it, a new entry's first
  // octet of 0 would bring up the range message before the dialog is shown.
  ready_ = true;
  return TRUE;
}

// Checks one octet and repairs it when it is out of range. The first address octet must be 1 to
// 223, the others 0 to 255. A wrong value is replaced by the nearer bound (300 becomes 255, a
// leading 0 becomes 1), the user is told, and the field is selected again. The result is false
// even though the field now holds a valid value, so that the caller stops and the user sees the
// change.
bool CAddSubnetDlg::FieldInRange(int id) {
  HWND field = ::GetDlgItem(m_hWnd, id);
  const int low = id == IDC_ADDRESS_FIRST ? 1 : 0;
  const int high = id == IDC_ADDRESS_FIRST ? 223 : 255;
  const int value = FieldValue(field);
  if (value >= low && value <= high) return true;
  // SetWindowTextW below raises EN_CHANGE at once, which leads back into CheckField. The flag
  // makes that nested call return without a second check.
  checking_ = true;
  const std::u16string typed = WindowText(field);
  const int bound = value < low ? low : high;
  SetWindowTextW(field, FromUtf8(std::to_string(bound)).c_str());
  // An empty field is reported as "0", the value FieldValue gave it.
  const std::u16string text = Format(LoadText(flavour_.module, IDS_SUBNET_FIELD_RANGE),
                                     {typed.empty() ? std::u16string(u"0") : typed, low, high});
  const std::u16string caption = LoadText(flavour_.module, flavour_.field_error_caption);
  MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  ::SetFocus(field);
  SendMessageW(field, EM_SETSEL, 0, -1);
  checking_ = false;
  return false;
}

// Runs on each change of a field. The order of the tests matters: during a repair or the initial
// fill, FieldInRange must not be called at all.
void CAddSubnetDlg::CheckField(int id) {
  if (checking_ || !ready_ || !FieldInRange(id)) return;
  HWND field = ::GetDlgItem(m_hWnd, id);
  // A full, valid field of the first three of a group hands on to the next.
  const int index = id - IDC_ADDRESS_FIRST;
  // The focus test limits the move to a field the user is typing in. The last octet of a group has
  // index 3 or 7, which fails the remainder test, so a full address does not jump into the mask.
  if (index % 4 < 3 && GetWindowTextLengthW(field) == 3 && ::GetFocus() == field) {
    CAddressWnd& next = fields_[index + 1];
    next.SetFocus();
    next.SendMessage(EM_SETSEL, 0, -1);
  }
}

BOOL CAddSubnetDlg::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // Without a help function the message goes on to the base class. With one it counts as handled,
  // even if it does not concern a window.
  if (message == WM_HELP && flavour_.help != nullptr) {
    const auto* info = reinterpret_cast<const HELPINFO*>(lparam);
    if (info != nullptr && info->iContextType == HELPINFO_WINDOW) {
      flavour_.help(SubnetDialogHelpTopic(info->iCtrlId), static_cast<HWND>(info->hItemHandle));
    }
    *result = TRUE;
    return TRUE;
  }
  return CDialog::OnWndMsg(message, wparam, lparam, result);
}

BOOL CAddSubnetDlg::OnCommand(WPARAM wparam, LPARAM lparam) {
  const int id = LOWORD(wparam);
  if (HIWORD(wparam) == EN_CHANGE && id >= IDC_ADDRESS_FIRST && id < IDC_ADDRESS_FIRST + 8) {
    CheckField(id);
    return TRUE;
  }
  return CDialog::OnCommand(wparam, lparam);
}

void CAddSubnetDlg::OnOK() {
  // The fields are checked as they change; those never touched (a new entry's 0.0.0.0) only here.
  for (int id = IDC_ADDRESS_FIRST; id < IDC_ADDRESS_FIRST + 8; ++id) {
    // Stops at the first field that fails, so one message is shown per attempt. That field has
    // been corrected by then, and a second OK can pass it.
    if (!FieldInRange(id)) return;
  }
  DWORD address = 0, mask = 0;
  for (int i = 0; i < 4; ++i) {
    // The octets can be joined with OR because the loop above has held them to 255 at most, so
    // none spills into its neighbour's byte.
    address |= DWORD(FieldValue(::GetDlgItem(m_hWnd, IDC_ADDRESS_FIRST + i))) << (8 * i);
    mask |= DWORD(FieldValue(::GetDlgItem(m_hWnd, IDC_MASK_FIRST + i))) << (8 * i);
  }
  // A mask's ones come first (most significant first; the first octet is the lowest byte): any other
  // value would give a broadcast address that no subnet has.
  const DWORD hosts = ~__builtin_bswap32(mask);
  if ((hosts & (hosts + 1)) != 0) {
    const std::u16string text = Format(LoadText(flavour_.module, IDS_SUBNET_NOT_A_MASK), {DottedAddress(mask)});
    const std::u16string caption = LoadText(flavour_.module, flavour_.field_error_caption);
    MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
    HWND first = ::GetDlgItem(m_hWnd, IDC_MASK_FIRST);
    ::SetFocus(first);
    SendMessageW(first, EM_SETSEL, 0, -1);
    return;
  }
  // The members change only once all checks have passed, so a refused or cancelled dialog leaves
  // the earlier values in place.
  m_dwIPAddress = address;
  m_dwSubnetMask = mask;
  m_dwBroadcastAddress = address | ~mask;
  EndDialog(IDOK);
}

BEGIN_MESSAGE_MAP(CAddSubnetDlg, CDialog)
  ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

HBRUSH CAddSubnetDlg::OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
  const int id = control ? control->GetDlgCtrlID() : 0;
  // Paints the dots and frames white, so that four fields and their separators look like one box.
  // These ids must match those handed out in EntryItems.
  if (kind == CTLCOLOR_STATIC && ((id >= 1013 && id <= 1020) || id == 1022 || id == 1024)) {
    SetBkColor(dc->GetSafeHdc(), RGB(255, 255, 255));
    // A stock brush belongs to the system, so nobody has to delete it.
    return static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  }
  return reinterpret_cast<HBRUSH>(Default());
}

// The values set here are what OnInitDialog writes into the fields. The broadcast address is not
// passed in, because OnOK derives it from the other two.
CEditSubnetDlg::CEditSubnetDlg(const SubnetPageFlavour& flavour, DWORD address, DWORD mask, CWnd* parent)
    : CAddSubnetDlg(flavour, flavour.edit_dialog, parent) {
  m_dwIPAddress = address;
  m_dwSubnetMask = mask;
}

// ---- CSubnetToolbar ----

BOOL CSubnetToolbar::Create(CWnd* page, const SubnetPageFlavour& flavour) {
  HWND hwnd = CreateWindowExW(0, TOOLBARCLASSNAME, nullptr,
                              WS_CHILD | WS_TABSTOP | TBSTYLE_TOOLTIPS | TBSTYLE_FLAT | CCS_NODIVIDER |
                                  CCS_NORESIZE | CCS_NOPARENTALIGN,
                              0, 0, 10, 10, page->m_hWnd, reinterpret_cast<void*>(UINT_PTR(IDC_SUBNET_TOOLBAR)),
                              nullptr, nullptr);
  if (!hwnd || !SubclassWindow(hwnd)) return FALSE;
  // The control needs the structure size before any buttons are added, as it tells it which
  // version of TBBUTTON to expect.
  SendMessage(TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  // The strip is loaded here: a module handle of nullptr (the program's resources) would read as a
  // bitmap handle.
  HBITMAP strip = LoadBitmapW(flavour.module, MAKEINTRESOURCEW(int(flavour.toolbar_bitmap)));
  TBADDBITMAP bitmap{nullptr, reinterpret_cast<UINT_PTR>(strip)};
  SendMessage(TB_ADDBITMAP, 6, reinterpret_cast<LPARAM>(&bitmap));
  if (strip) DeleteObject(strip);
  TBBUTTON buttons[6] = {};
  for (int i = 0; i < 6; ++i) {
    // Picture, command and button position share one index. OnHelp and the tooltips rely on that
    // order too, so a change to kCommands must be matched in the strip, the tips and the help
    // topics.
    buttons[i].iBitmap = i;
    buttons[i].idCommand = kCommands[i];
    buttons[i].fsState = TBSTATE_ENABLED;
    buttons[i].fsStyle = BYTE(TBSTYLE_BUTTON);
  }
  SendMessage(TB_ADDBUTTONSW, 6, reinterpret_cast<LPARAM>(buttons));
  SendMessage(TB_AUTOSIZE, 0, 0);
  return TRUE;
}

void CSubnetToolbar::Enable(int command, bool enable) { SendMessage(TB_ENABLEBUTTON, WPARAM(command), enable); }

bool CSubnetToolbar::IsEnabled(int command) const {
  return SendMessage(TB_ISBUTTONENABLED, WPARAM(command), 0) != 0;
}

// ---- CKELOCommGeneralPage ----

CKELOCommGeneralPage::CKELOCommGeneralPage(std::unique_ptr<SubnetSource> source, SubnetPageFlavour flavour)
    : CPropertyPage(IDD_SUBNET_PAGE), source_(std::move(source)), flavour_(flavour) {
  // The sheet looks for the page's template in this module, the one RegisterSubnetPageTemplates
  // must have been given.
  m_psp.hInstance = flavour_.module;
}

CKELOCommGeneralPage::~CKELOCommGeneralPage() = default;

// Call this before the page's window is created, since OnInitDialog fills the combo box from
// members_. An empty vector sets current_ to -1, which makes Source fall back to source_.
void CKELOCommGeneralPage::SetMembers(std::vector<SubnetMember> members) {
  members_ = std::move(members);
  current_ = members_.empty() ? -1 : 0;
}

// The answer depends on current_, so it is asked for anew at each use rather than kept across a
// change of member.
SubnetSource& CKELOCommGeneralPage::Source() {
  return current_ >= 0 ? *members_.at(std::size_t(current_)).source : *source_;
}

// Drops the failure when the build is silent or has no report function. Callers must therefore not
// count on the user having seen it.
void CKELOCommGeneralPage::Report(UINT message, DWORD status) {
  if (!flavour_.silent && flavour_.report != nullptr) flavour_.report(this, message, status);
}

std::u16string CKELOCommGeneralPage::String(UINT id) const { return LoadText(flavour_.module, id); }

HWND CKELOCommGeneralPage::List() const { return ::GetDlgItem(m_hWnd, IDC_SUBNET_LIST); }

BOOL CKELOCommGeneralPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  HWND list = List();
  HWND label = ::GetDlgItem(m_hWnd, IDC_SUBNET_COMPUTER_LABEL);
  HWND combo = ::GetDlgItem(m_hWnd, IDC_SUBNET_COMPUTER);
  RECT list_rect{}, combo_rect{};
  ::GetWindowRect(list, &list_rect);
  if (IsClusterMode()) {
    // The members to choose from, the first shown.
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const LRESULT at = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(members_[i].name.c_str()));
      // The item data holds the index into members_, so a choice is resolved correctly whatever
      // position the combo box gave the name.
      if (at >= 0) ::SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), LPARAM(i));
    }
    ::SendMessageW(combo, CB_SETCURSEL, 0, 0);
    current_ = int(::SendMessageW(combo, CB_GETITEMDATA, 0, 0));
  } else if (combo) {
    // No computer to choose: the list takes the combo box's place.
    ::GetWindowRect(combo, &combo_rect);
    // Keeps the list's left, right and bottom edges and raises its top to the combo box's. The
    // rectangles are in screen coordinates, while MoveWindow on a child wants the parent's client
    // coordinates.
    POINT top_left{list_rect.left, combo_rect.top};
    ::ScreenToClient(m_hWnd, &top_left);
    ::MoveWindow(list, top_left.x, top_left.y, list_rect.right - list_rect.left, list_rect.bottom - combo_rect.top,
                 TRUE);
    for (HWND w : {label, combo}) {
      ::EnableWindow(w, FALSE);
      ::ShowWindow(w, SW_HIDE);
    }
  }
  // The toolbar sits above the list's top right corner, its last button at the list's right edge.
  toolbar_.Create(this, flavour_);
  ::GetWindowRect(list, &list_rect);
  // Button 5 is the last of the six, so its right edge is the width of the whole strip. The list's
  // rectangle was read again just above because the list may have moved in the meantime.
  RECT last{};
  toolbar_.SendMessage(TB_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&last));
  const int width = last.right, height = last.bottom - last.top + 2;
  POINT corner{list_rect.right, list_rect.top};
  ::ScreenToClient(m_hWnd, &corner);
  toolbar_.MoveWindow(corner.x - width, corner.y - height, width, height);
  toolbar_.ShowWindow(SW_SHOW);

  // Three columns of equal width, full-row selection.
  RECT client{};
  ::GetClientRect(list, &client);
  // One pixel less than a third leaves some room at the right: a client width of 300 gives three
  // columns of 99, 297 in all, so no horizontal scroll bar is needed.
  const int column = (client.right - client.left) / 3 - 1;
  const UINT titles[3] = {IDS_SUBNET_COLUMN_ADDRESS, IDS_SUBNET_COLUMN_MASK, IDS_SUBNET_COLUMN_BROADCAST};
  for (int i = 0; i < 3; ++i) {
    std::u16string title = String(titles[i]);
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH;
    c.cx = column;
    c.pszText = title.data();
    SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&c));
  }
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);

  // On a computer that is not a client the page stays visible but inert: its list is disabled, its
  // toolbar hidden, and FillList is not called.
  if (!Source().IsNetDiskClient()) {
    // A text id of 0 means that this build shows no message here.
    if (flavour_.not_client_text) {
      const std::u16string text = String(flavour_.not_client_text), caption = String(flavour_.not_client_caption);
      MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
    }
    ::EnableWindow(list, FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_SUBNET_TEXT), FALSE);
    toolbar_.EnableWindow(FALSE);
    toolbar_.ShowWindow(SW_HIDE);
    return TRUE;
  }
  FillList();
  return TRUE;
}

// Appends to entries_ without clearing it first; FillList does that beforehand.
DWORD CKELOCommGeneralPage::LoadEntries() {
  std::vector<KELOSUBNETINFORMATION> list;
  const DWORD status = Source().Load(&list);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // none stored yet: an empty list that may be saved
  if (status != ERROR_SUCCESS) return status;
  // The leading 1 marks the entry as live. OnDelete sets it to 0 instead of erasing the entry.
  for (const auto& r : list) entries_.push_back(Entry{1, r.dwIPAddress, r.dwSubnetMask, r.dwBroadcastAddress});
  return ERROR_SUCCESS;
}

// Adds a row for entries_[index] at position at and returns the row actually used, or a negative
// number on failure. The index travels in the row's lParam and stays right when rows move, because
// entries are not erased singly.
int CKELOCommGeneralPage::InsertItem(int at, int index) {
  const Entry& e = entries_[std::size_t(index)];
  HWND list = List();
  const std::u16string dotted = String(IDS_SUBNET_DOTTED);
  auto text = [&](DWORD a) {
    return Format(dotted, {int(Octet(a, 0)), int(Octet(a, 1)), int(Octet(a, 2)), int(Octet(a, 3))});
  };
  std::u16string address = text(e.address), mask = text(e.mask), broadcast = text(e.broadcast);
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = at;
  item.pszText = address.data();
  item.lParam = index;
  const int inserted = int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (inserted < 0) return inserted;
  LVITEMW sub{};
  sub.iSubItem = 1;
  sub.pszText = mask.data();
  SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(inserted), reinterpret_cast<LPARAM>(&sub));
  sub.iSubItem = 2;
  sub.pszText = broadcast.data();
  SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(inserted), reinterpret_cast<LPARAM>(&sub));
  return inserted;
}

// Turns a row into its index in entries_. The row must exist: a failed read leaves lParam at 0,
// which is also the index of the first entry.
int CKELOCommGeneralPage::ItemEntry(int item) const {
  LVITEMW lv{};
  lv.mask = LVIF_PARAM;
  lv.iItem = item;
  SendMessageW(List(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&lv));
  return int(lv.lParam);
}

// Replaces what is shown with the list of the current source. It runs when the page opens and
// after a change of member, and it discards unsaved edits, so any question about saving must come
// before it.
void CKELOCommGeneralPage::FillList() {
  HWND list = List();
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  entries_.clear();
  selected_ = -1;
  const DWORD status = LoadEntries();
  // OnApply later refuses to write when this is false, so a failed load cannot overwrite the
  // stored list with an empty one.
  loaded_ = status == ERROR_SUCCESS;
  if (!loaded_) entries_.clear();  // a part of a list is never shown as the list
  // A build that reports failures keeps a list it could not load out of reach.
  const bool usable = loaded_ || flavour_.silent || flavour_.report == nullptr;
  ::EnableWindow(list, usable ? TRUE : FALSE);
  toolbar_.EnableWindow(usable ? TRUE : FALSE);
  if (!loaded_) Report(flavour_.load_error_text, status);
  for (std::size_t i = 0; i < entries_.size(); ++i) InsertItem(int(i), int(i));
  if (!entries_.empty()) {
    Select(0);
    ::SetFocus(list);
  } else {
    // With no rows there is nothing to select, so Select and its toolbar update are not reached.
    // The focus goes to the toolbar, where New and Scan can be used.
    UpdateToolbar();
    ::SetFocus(toolbar_.m_hWnd);
  }
}

void CKELOCommGeneralPage::Select(int item) {
  HWND list = List();
  LVITEMW state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(item), reinterpret_cast<LPARAM>(&state));
  SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(item), FALSE);
  selected_ = item;
  UpdateToolbar();
}

// Re-reads the selection from the control, which is the authority, and sets the buttons by it.
// With three rows and row 2 selected, Move Up is on and Move Down is off, since 2 + 1 is not below
// 3. With no selection selected_ is -1 and all four buttons are off.
void CKELOCommGeneralPage::UpdateToolbar() {
  HWND list = List();
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  selected_ = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  const bool any = selected_ >= 0;
  toolbar_.Enable(ID_SUBNET_DELETE, any);
  toolbar_.Enable(ID_SUBNET_EDIT, any);
  toolbar_.Enable(ID_SUBNET_MOVE_UP, any && selected_ > 0);
  toolbar_.Enable(ID_SUBNET_MOVE_DOWN, any && selected_ + 1 < count);
}

// modified_ is the page's own record, used by OnMemberChange; SetModified tells the sheet, which
// enables Apply. The two must be changed together.
void CKELOCommGeneralPage::SetPageModified() {
  modified_ = true;
  SetModified(TRUE);
}

void CKELOCommGeneralPage::AddEntry(DWORD address, DWORD mask, DWORD broadcast, bool quiet) {
  for (const Entry& e : entries_) {
    // A deleted entry does not block its subnet from being added again.
    if (!e.flag) continue;
    UINT text = 0;
    if (e.address == address && e.mask == mask) text = IDS_SUBNET_DUPLICATE;
    else if (e.broadcast == broadcast) text = IDS_SUBNET_SAME_BROADCAST;
    if (!text) continue;
    if (!quiet) {
      const std::u16string t = String(text), caption = String(IDS_SUBNET_INFORMATION);
      MessageBoxW(m_hWnd, t.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
    }
    return;
  }
  // push_back may move the storage, so only indices, not references, may be kept across this call.
  entries_.push_back(Entry{1, address, mask, broadcast});
  const int count = int(SendMessageW(List(), LVM_GETITEMCOUNT, 0, 0));
  InsertItem(count, int(entries_.size() - 1));
  SetPageModified();
  // The selection has not moved, but the count has grown: a row that was last can now be moved
  // down.
  UpdateToolbar();
}

void CKELOCommGeneralPage::OnNew() {
  CAddSubnetDlg dialog(flavour_, IDD_ADD_SUBNET, this);
  if (dialog.DoModal() != IDOK) return;
  AddEntry(dialog.m_dwIPAddress, dialog.m_dwSubnetMask, dialog.m_dwBroadcastAddress, false);
}

void CKELOCommGeneralPage::OnEdit() {
  if (selected_ < 0) return;
  HWND list = List();
  const int index = ItemEntry(selected_);
  Entry& e = entries_.at(std::size_t(index));
  CEditSubnetDlg dialog(flavour_, e.address, e.mask, this);
  if (dialog.DoModal() != IDOK) return;
  e.address = dialog.m_dwIPAddress;
  e.mask = dialog.m_dwSubnetMask;
  e.broadcast = dialog.m_dwBroadcastAddress;
  // A copy is needed, because selected_ is read again from the control whenever it reports a
  // changed item.
  const int at = selected_;
  SendMessageW(list, LVM_DELETEITEM, WPARAM(at), 0);
  // The row is rebuilt in the same place with the same entry index. Deleting it lost the
  // selection, so it is selected again.
  Select(InsertItem(at, index));
  SetPageModified();
}

void CKELOCommGeneralPage::OnDelete() {
  if (selected_ < 0) return;
  HWND list = List();
  // The entry is flagged, not erased, because erasing would shift the later entries and make the
  // indices held by other rows wrong.
  entries_.at(std::size_t(ItemEntry(selected_))).flag = 0;
  const int at = selected_;
  SendMessageW(list, LVM_DELETEITEM, WPARAM(at), 0);
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  if (count > 0) {
    // Selects the row that moved up into the gap, or the new last row: deleting row 2 of three
    // leaves two, so row 1 is selected.
    Select(at < count ? at : count - 1);
  } else {
    UpdateToolbar();
  }
  SetPageModified();
}

// Moves the selected row by one place. Only the row order changes; entries_ stays as it is, and
// SaveEntries takes the new order from the rows.
void CKELOCommGeneralPage::OnMove(int by) {
  HWND list = List();
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  const int at = selected_, to = selected_ + by;
  // The test of at is needed besides those of to: with nothing selected, -1 + 1 would give row 0
  // as a valid target.
  if (at < 0 || to < 0 || to >= count) return;
  const int index = ItemEntry(at);
  SendMessageW(list, LVM_DELETEITEM, WPARAM(at), 0);
  // Once the row is gone, to is the right place in both directions: moving A down in A B C leaves
  // B C, and inserting at 1 gives B A C.
  Select(InsertItem(to, index));
  SetPageModified();
}

void CKELOCommGeneralPage::OnScan() {
  std::vector<KELOSUBNETINFORMATION> found;
  if (const DWORD status = Source().Scan(&found); status != ERROR_SUCCESS) {
    Report(flavour_.scan_error_text, status);
    return;
  }
  // Finds are merged into the list, and subnets already there are passed over quietly. If nothing
  // new turns up, the page is not marked as modified.
  for (const auto& r : found) AddEntry(r.dwIPAddress, r.dwSubnetMask, r.dwBroadcastAddress, true);
}

// Writes the rows, in the order shown, to the current source. Deleted entries have no row and so
// are left out; if all rows are gone, an empty list is saved. The failure message does not go
// through Report, so silent builds show it too.
bool CKELOCommGeneralPage::SaveEntries() {
  std::vector<KELOSUBNETINFORMATION> list;
  if (!entries_.empty()) {
    HWND hwnd = List();
    const int count = int(SendMessageW(hwnd, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      const Entry& e = entries_.at(std::size_t(ItemEntry(i)));
      list.push_back(KELOSUBNETINFORMATION{sizeof(KELOSUBNETINFORMATION), e.address, e.mask, e.broadcast});
    }
  }
  if (Source().Save(list) == ERROR_SUCCESS) return true;
  const std::u16string text = String(IDS_SUBNET_SAVE_FAILED), caption = String(flavour_.save_error_caption);
  MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  return false;
}

BOOL CKELOCommGeneralPage::OnApply() {
  if (!loaded_) return TRUE;  // nothing was loaded whole: the stored list stays as it is
  // On FALSE the sheet stays open, and the edits and modified_ are kept for another attempt.
  if (!SaveEntries()) return FALSE;
  modified_ = false;
  SetModified(FALSE);
  return TRUE;
}

void CKELOCommGeneralPage::OnMemberChange() {
  HWND combo = ::GetDlgItem(m_hWnd, IDC_SUBNET_COMPUTER);
  const LRESULT at = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (at < 0) return;
  const int member = int(::SendMessageW(combo, CB_GETITEMDATA, WPARAM(at), 0));
  // Choosing the member already shown must do nothing, or the reload would throw away its edits.
  if (member == current_ || member < 0 || std::size_t(member) >= members_.size()) return;
  // Unsaved edits go to the member they were made for, or are dropped.
  if (modified_ && loaded_) {
    const std::u16string text = String(flavour_.ask_save_text), caption = String(flavour_.ask_save_caption);
    // SaveEntries must run while current_ still names the old member, because it writes through
    // Source.
    if (MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING) == IDYES && !SaveEntries()) {
      // Not saved: the member shown stays, with its edits.
      const int count = int(::SendMessageW(combo, CB_GETCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        // The combo box already shows the new name, so it is set back to the old member.
        // CB_SETCURSEL sends no CBN_SELCHANGE, so this does not lead back here.
        if (int(::SendMessageW(combo, CB_GETITEMDATA, WPARAM(i), 0)) == current_) ::SendMessageW(combo, CB_SETCURSEL, WPARAM(i), 0);
      }
      return;
    }
  }
  // current_ must change before FillList, which loads from the source it selects.
  current_ = member;
  modified_ = false;
  SetModified(FALSE);
  FillList();
}

void CKELOCommGeneralPage::OnHelp(const HELPINFO* info) {
  if (flavour_.help == nullptr || info == nullptr || info->iContextType != HELPINFO_WINDOW) return;
  HWND control = static_cast<HWND>(info->hItemHandle);
  DWORD topic = 0;
  switch (info->iCtrlId) {
    case IDC_SUBNET_LIST: topic = 48; break;
    case IDC_SUBNET_TEXT: topic = 61; break;
    case IDC_SUBNET_COMPUTER_LABEL:
    case IDC_SUBNET_COMPUTER: topic = 1065; break;
    case IDC_SUBNET_TOOLBAR: {
      // The button under the cursor.
      POINT at = info->MousePos;
      ::ScreenToClient(toolbar_.m_hWnd, &at);
      // The buttons are not windows of their own, so the one meant is found by comparing the
      // cursor with their rectangles. The third, Edit, gives topic 51; a spot outside all six
      // leaves topic 0.
      for (int i = 0; i < 6; ++i) {
        RECT r{};
        toolbar_.SendMessage(TB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r));
        if (at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom) topic = DWORD(49 + i);
      }
      break;
    }
    default: break;
  }
  flavour_.help(topic, control);
}

BOOL CKELOCommGeneralPage::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_HELP) {
    // Unlike the entry dialogs, the page counts the message as handled even when there is no help
    // function.
    OnHelp(reinterpret_cast<const HELPINFO*>(lparam));
    *result = TRUE;
    return TRUE;
  }
  return CPropertyPage::OnWndMsg(message, wparam, lparam, result);
}

BOOL CKELOCommGeneralPage::OnCommand(WPARAM wparam, LPARAM lparam) {
  if (HIWORD(wparam) == CBN_SELCHANGE && LOWORD(wparam) == IDC_SUBNET_COMPUTER) {
    OnMemberChange();
    return TRUE;
  }
  // Toolbar clicks carry the toolbar's handle in lparam. The test for 0 keeps menu commands, and
  // calls made before the toolbar exists, from matching a null handle.
  if (HIWORD(wparam) == 0 && lparam != 0 && reinterpret_cast<HWND>(lparam) == toolbar_.m_hWnd) {
    switch (LOWORD(wparam)) {
      case ID_SUBNET_NEW: OnNew(); return TRUE;
      case ID_SUBNET_DELETE: OnDelete(); return TRUE;
      case ID_SUBNET_EDIT: OnEdit(); return TRUE;
      case ID_SUBNET_MOVE_UP: OnMove(-1); return TRUE;
      case ID_SUBNET_MOVE_DOWN: OnMove(1); return TRUE;
      case ID_SUBNET_SCAN: OnScan(); return TRUE;
      default: break;
    }
  }
  return CPropertyPage::OnCommand(wparam, lparam);
}

BOOL CKELOCommGeneralPage::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  if (header->code == TTN_GETDISPINFOW) {
    auto* tip = reinterpret_cast<NMTTDISPINFOW*>(lparam);
    for (int i = 0; i < 6; ++i) {
      if (UINT_PTR(kCommands[i]) != header->idFrom) continue;
      // The tips are taken in button order, as in kCommands, which need not be the numeric order
      // of their string ids.
      const std::u16string text = String(flavour_.tips[i]);
      // szText holds 80 characters, so a longer tip is cut to 79 to leave room for the terminator.
      const std::size_t n = std::min<std::size_t>(text.size(), 79);
      std::copy_n(text.begin(), n, tip->szText);
      tip->szText[n] = 0;
      tip->lpszText = tip->szText;
    }
    *result = 0;
    return TRUE;
  }
  if (header->idFrom == UINT_PTR(IDC_SUBNET_LIST)) {
    if (header->code == LVN_ITEMCHANGED) {
      UpdateToolbar();
    } else if (header->code == NM_DBLCLK) {
      // Reads the selection again first, so that a double click on empty space does not open the
      // entry selected before.
      UpdateToolbar();
      if (selected_ >= 0) OnEdit();
    }
  }
  return CPropertyPage::OnNotify(wparam, lparam, result);
}

// ---- templates and pictures ----

namespace {

constexpr std::uint32_t kFace = 0xC0C0C0;  // the toolbar's face: drawn as the background

// Six 16x16 pictures: New (a plus), Delete (a cross), Edit (a pencil stroke), Move Up and Move Down
// (arrows) and Scan (a magnifier ring).
std::uint32_t ToolbarPixel(int x, int y) {
  // Splits the strip into a picture number and a column within it: x = 35 is column 3 of picture
  // 2. The colours returned are 0xRRGGBB.
  const int i = x / 16, px = x % 16, py = y;
  switch (i) {
    case 0: return (px >= 7 && px <= 8 && py >= 3 && py <= 12) || (py >= 7 && py <= 8 && px >= 3 && px <= 12) ? 0x008000 : kFace;
    case 1: return (std::abs(px - py) <= 1 || std::abs(px + py - 15) <= 1) && px >= 3 && px <= 12 ? 0xC00000 : kFace;
    case 2: return std::abs((15 - px) - py) <= 1 && px >= 2 && px <= 13 ? 0x000080 : kFace;
    // The head widens by one pixel on each side per row, from a single pixel at row 3 to nine at
    // row 7, and the shaft fills rows 8 to 12. Move Down below is the same shape upside down.
    case 3: return (py >= 3 && py <= 12 && std::abs(px - 7) <= std::max(0, py - 3) && py <= 7) ||
                           (py > 7 && py <= 12 && px >= 6 && px <= 9)
                       ? 0x000080
                       : kFace;
    case 4: return (py <= 12 && py >= 8 && std::abs(px - 7) <= std::max(0, 12 - py)) || (py >= 3 && py < 8 && px >= 6 && px <= 9)
                       ? 0x000080
                       : kFace;
    default: {
      // Squared distances avoid a root: 9 to 20 is a ring of radius 3 to about 4.5 around (6, 6).
      // The diagonal from (9, 9) on is the handle.
      const int dx = px - 6, dy = py - 6, r2 = dx * dx + dy * dy;
      return (r2 >= 9 && r2 <= 20) || (px >= 9 && py >= 9 && std::abs(px - py) <= 1) ? 0x404040 : kFace;
    }
  }
}


// The two octet groups of the entry dialogs, with their separators and frames (white, one box each).
std::vector<DialogItem> EntryItems() {
  // Each group after its label and its frame, so that the label's mnemonic moves the focus to the
  // group's first field and the frame lies under the fields.
  std::vector<DialogItem> items;
  for (int group = 0; group < 2; ++group) {
    const short y = short(group == 0 ? 8 : 28);
    // The labels are 1001 and 1003.
    items.push_back(DialogItem{IDC_ADDRESS_FIRST - 4 + 2 * group, WC_STATIC, group == 0 ? u"&IP Address:" : u"Subnet &Mask:",
                               WS_VISIBLE | SS_LEFT, 7, short(y + 1), 50, 8});
    // The frame runs from 60 to 144 and the fields from 62 to 142, which leaves a margin of 2
    // units at both ends.
    items.push_back(DialogItem{group == 0 ? 1022 : 1024, WC_STATIC, nullptr, WS_VISIBLE, 60, short(y - 2), 84, 13});
    for (int i = 0; i < 4; ++i) {
      items.push_back(DialogItem{(group == 0 ? IDC_ADDRESS_FIRST : IDC_MASK_FIRST) + i, WC_EDIT, nullptr,
                                 WS_VISIBLE | WS_TABSTOP | ES_CENTER | ES_NUMBER, short(62 + i * 21), y, 17, 10});
      if (i < 3) {
        // Gives the dots ids 1013 to 1015 and 1017 to 1019, within the ranges OnCtlColor and
        // SubnetDialogHelpTopic test. Fields are 17 wide and 21 apart, so a dot of width 4 fits
        // the gap exactly.
        items.push_back(DialogItem{1013 + group * 4 + i, WC_STATIC, u".", WS_VISIBLE | SS_CENTER,
                                   short(79 + i * 21), y, 4, 10});
      }
    }
  }
  items.push_back(DialogItem{IDOK, WC_BUTTON, u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 152, 6, 50, 14});
  items.push_back(DialogItem{IDCANCEL, WC_BUTTON, u"Cancel", WS_VISIBLE | WS_TABSTOP, 152, 24, 50, 14});
  return items;
}

}  // namespace

std::vector<BYTE> SubnetToolbarPicture() {
  constexpr int kWidth = 96, kHeight = 16;
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t c = ToolbarPixel(x, y);
      // RGB puts red in the lowest byte, so the 0xRRGGBB value must be taken apart: 0xC00000
      // becomes 0x0000C0.
      pixels.push_back(RGB(BYTE(c >> 16), BYTE(c >> 8), BYTE(c)));
    }
  }
  return zhk::ui::BuildPackedDib(kWidth, kHeight, 24, {}, pixels);
}

// Must be called with the same module and edit dialog id that the page's flavour carries, since
// the page and CEditSubnetDlg look their templates up by those.
void RegisterSubnetPageTemplates(HINSTANCE module, UINT edit_dialog) {
  constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  // The list allows a single selection, which lets the page track it as one row number, and it
  // keeps showing that row while the toolbar has the focus.
  zhk::ui::RegisterDialogTemplate(
      module,
      DialogTemplate{IDD_SUBNET_PAGE, u"IP Subnets", u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL, 0, 0, 252,
                     190,
                     {{IDC_SUBNET_TEXT, WC_STATIC, u"Network disks are searched for on these subnets, in this order.",
                       WS_VISIBLE | SS_LEFT, 7, 7, 238, 18},
                      {IDC_SUBNET_COMPUTER_LABEL, WC_STATIC, u"&Computer:", WS_VISIBLE | SS_LEFT, 7, 30, 40, 8},
                      {IDC_SUBNET_COMPUTER, WC_COMBOBOX, nullptr, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 50, 28,
                       120, 60},
                      {IDC_SUBNET_LIST, WC_LISTVIEW, nullptr,
                       WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 7, 62, 238,
                       121}}});
  zhk::ui::RegisterDialogTemplate(module, DialogTemplate{IDD_ADD_SUBNET, u"Add Subnet Entry", u"MS Sans Serif", 8,
                                                         kPopup, 0, 0, 209, 46, EntryItems()});
  // Both entry dialogs are built from the same items, so CAddSubnetDlg can serve either with one
  // set of control ids.
  zhk::ui::RegisterDialogTemplate(module, DialogTemplate{int(edit_dialog), u"Edit Subnet Entry", u"MS Sans Serif", 8,
                                                         kPopup, 0, 0, 209, 46, EntryItems()});
}

}  // namespace zhk::netdisk
