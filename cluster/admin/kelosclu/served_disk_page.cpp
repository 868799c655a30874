/*
 * Edits a served disk's drive letter and the client list that belongs to the whole resource type.
 * The letter is an ordinary table property, while the list arrives through ParseUnknownProperty
 * and leaves through BuildTypePropList, once it differs from the value last read or applied.
 * OnModify hands a copy of the list to the dialog and takes the result back only on OK. Names are
 * separated by white space throughout: SplitNames takes a list apart, and JoinClientNames puts it
 * together for display. OnInitDialog and OnDestroy bracket the use of the shared help module.
 */
#include "kelosclu/served_disk_page.h"

#include <cwctype>
#include <vector>

#include "base/strings.h"
#include "framework/page_help.h"
#include "ui/controls/controls.h"
#include "ui/resources/resources.h"

namespace {

constexpr UINT ID_CONTEXT_HELP = 0xE145;

// Help popups: topic 4 for the icon and the title, 3 for the drive letter.
constexpr std::pair<DWORD, DWORD> kPopupTopics[] = {{1, 4}};

// Built on the first call and shared from then on by the pages of this module.
zhk::common::HelpModule& Help() {
  static zhk::common::HelpModule help(zhk::common::HelpSettings{
      "keloclures.chm", "ZHKHelp_KELOSRVRES", "Harrowmere Help", "::\\keloclures.hhc", "::\\keloclures.hhk",
      "::/keloclusres.txt", "start.htm", kPopupTopics});
  return help;
}

bool IsBlank(char16_t c) { return std::iswspace(wint_t(c)) != 0; }

// Runs of white space count as one separator and never yield an empty name: "a  b\r\nc" gives a, b
// and c, and a blank list gives nothing.
std::vector<std::u16string> SplitNames(const std::u16string& list) {
  std::vector<std::u16string> names;
  std::u16string name;
  for (char16_t c : list) {
    if (IsBlank(c)) {
      if (!name.empty()) names.push_back(std::move(name));
      // A moved-from string has an unspecified value, so it is cleared before the next name is
      // collected.
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  // The last name has no white space after it to push it out of the loop.
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

// A missing control gives an empty string. The extra element holds the terminator that
// GetWindowTextW writes.
std::u16string ItemText(HWND dialog, int id) {
  HWND item = ::GetDlgItem(dialog, id);
  int length = item ? ::GetWindowTextLengthW(item) : 0;
  std::vector<WCHAR> text(size_t(length) + 1, 0);
  if (item) ::GetWindowTextW(item, text.data(), length + 1);
  return text.data();
}

}  // namespace

std::u16string JoinClientNames(const std::u16string& list, const std::u16string& separator) {
  std::u16string joined;
  for (const std::u16string& name : SplitNames(list)) {
    // Names are never empty, so an empty result means that no name has been added yet and no
    // separator is due.
    if (!joined.empty()) joined += separator;
    joined += name;
  }
  return joined;
}

// ---- the page ----

BEGIN_MESSAGE_MAP(CKELOSrvcParamsPage, CBasePropertyPage)
  ON_BN_CLICKED(IDC_SD_MODIFY, OnModify)
  ON_CBN_SELCHANGE(IDC_SD_DRIVE, OnSelectionChange)
  ON_EN_CHANGE(IDC_SD_NAME, OnSelectionChange)
  ON_WM_HELPINFO()
  ON_WM_DESTROY()
  ON_COMMAND(ID_CONTEXT_HELP, OnContextHelp)
END_MESSAGE_MAP()

CKELOSrvcParamsPage::CKELOSrvcParamsPage() : table_{{u"DiskID", CLUSPROP_FORMAT_SZ, &drive_, &prev_drive_}} {}

CBasePropertyPage* CKELOSrvcParamsPage::Make() { return new CKELOSrvcParamsPage(); }

// Takes the one property that the table does not list. Returning 0 for other names and formats
// passes them over without an error.
DWORD CKELOSrvcParamsPage::ParseUnknownProperty(const char16_t* name, DWORD format, const BYTE* data, DWORD size) {
  if (!zhk::EqualNoCase(name, u"ClientList")) return 0;
  if (format != CLUSPROP_FORMAT_SZ && format != CLUSPROP_FORMAT_EXPAND_SZ) return 0;
  // The value's characters up to its terminator, within its bytes.
  std::u16string value;
  // Needs both bytes of a character inside size, so an odd last byte is ignored; null data leaves
  // the value empty.
  for (DWORD i = 0; data && i + 1 < size; i += 2) {
    // The low byte comes first: 0x41 then 0x00 gives 0x0041, "A". Building it from bytes avoids
    // any demand on the alignment of data.
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    value.push_back(c);
  }
  // Both copies get the same text, so the list counts as unchanged until the dialog replaces it.
  clients_ = prev_clients_ = value;
  display_ = JoinClientNames(clients_, u"\r\n").c_str();
  return 0;
}

DWORD CKELOSrvcParamsPage::BuildTypePropList(CClusPropList& list) {
  // The texts are compared, not the names: "a  b\r\nc" returns from the dialog as "a b c" and is
  // sent, even if the user only pressed OK.
  if (clients_ == prev_clients_) return 0;
  return list.AddProp(u"ClientList", clients_, prev_clients_);
}

BOOL CKELOSrvcParamsPage::ApplyChanges(BOOL validate_only) {
  if (!CBasePropertyPage::ApplyChanges(validate_only)) return FALSE;
  // Moved forward only after a real apply that succeeded. A validation or a refused set leaves the
  // difference in place, so the next attempt sends the list again.
  if (!validate_only) prev_clients_ = clients_;
  return TRUE;
}

bool CKELOSrvcParamsPage::LetterChosen() const {
  return m_hWnd && ::SendDlgItemMessageW(m_hWnd, IDC_SD_DRIVE, CB_GETCURSEL, 0, 0) != CB_ERR;
}

void CKELOSrvcParamsPage::DoDataExchange(CDataExchange* dx) {
  // The controls must be bound first, because the combo's handle is read from drive_control_
  // below.
  DDX_Control(dx, IDC_SD_CLIENTS, clients_control_);
  DDX_Control(dx, IDC_SD_DRIVE, drive_control_);
  DDX_Text(dx, IDC_SD_CLIENTS, display_);
  HWND combo = drive_control_.m_hWnd;
  if (!dx->m_bSaveAndValidate) {
    ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      const char16_t entry[2] = {letter, 0};
      ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
    }
    // The first entry that begins with the value ("E:" begins none).
    LRESULT at = CB_ERR;
    // With no value, at stays CB_ERR, and setting that as the selection clears it. The search
    // ignores case and matches beginnings: "g" selects "G", while "E:" finds nothing.
    if (!drive_.text.empty())
      at = ::SendMessageW(combo, CB_FINDSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(drive_.text.c_str()));
    ::SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
  } else if (!BBackPressed()) {
    // Without a selection drive_.text keeps what was read, so a value such as "E:" that matches no
    // entry is not overwritten.
    LRESULT at = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (at != CB_ERR) {
      WCHAR entry[8] = {};
      // The text must be shorter than the buffer to leave room for its terminator.
      if (::SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(at), 0) < LRESULT(std::size(entry))) {
        ::SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), reinterpret_cast<LPARAM>(entry));
        // Stores the entry's own spelling, so a value read as "g" becomes "G" and counts as
        // changed.
        drive_.text = entry;
      }
    }
  }
  CBasePropertyPage::DoDataExchange(dx);
}

BOOL CKELOSrvcParamsPage::OnInitDialog() {
  BOOL focus = CBasePropertyPage::OnInitDialog();
  // The controls the template creates hidden stay hidden when the sheet shows the page (the dialog
  // manager here leaves a child without WS_VISIBLE to Qt, which shows it with its parent).
  for (int id : {IDC_SD_ETCHED, IDC_SD_CLIENTS_LABEL, IDC_SD_CLIENTS, IDC_SD_MODIFY, IDC_SD_NOTE, IDC_SD_NAME})
    ::ShowWindow(::GetDlgItem(m_hWnd, id), SW_HIDE);
  // The help window type, defined while help is loaded (the page's window ending frees it).
  if (!Help().Loaded()) Help().InitWindow(m_hWnd);
  return focus;
}

BOOL CKELOSrvcParamsPage::OnSetActive() {
  // Outside the wizard Next is left alone; Peo() is tested before it is used.
  if (Peo() && Peo()->BWizard()) EnableNext(LetterChosen());
  return CBasePropertyPage::OnSetActive();
}

void CKELOSrvcParamsPage::OnSelectionChange() {
  SetModified(TRUE);
  if (Peo() && Peo()->BWizard()) EnableNext(LetterChosen());
}

void CKELOSrvcParamsPage::OnModify() {
  // The dialog works on its own copy, so Cancel has nothing to undo here.
  CRegisteredClientsDlg dialog(clients_, this);
  // The dialog's template is the module's.
  HINSTANCE resources = AfxGetResourceHandle();
  AfxSetResourceHandle(CluAdmExModuleInstance());
  INT_PTR answer = dialog.DoModal();
  // Restored before the answer is looked at, so that Cancel also leaves the caller's resource
  // handle in place.
  AfxSetResourceHandle(resources);
  if (answer != IDOK) return;
  clients_ = dialog.Clients();
  display_ = JoinClientNames(clients_, u"\r\n").c_str();
  ::SetDlgItemTextW(m_hWnd, IDC_SD_CLIENTS, display_.GetString());
}

BOOL CKELOSrvcParamsPage::OnHelpInfo(HELPINFO* info) {
  static constexpr ControlHelpTopic kTopics[] = {
      {IDC_PP_ICON, 4}, {IDC_PP_TITLE, 4}, {IDC_SD_DRIVE_LABEL, 3}, {IDC_SD_DRIVE, 3}};
  return ShowControlHelp(Help(), info, kTopics) ? TRUE : CBasePropertyPage::OnHelpInfo(info);
}

void CKELOSrvcParamsPage::OnDestroy() {
  Help().Unload();
  CBasePropertyPage::OnDestroy();
}

// ---- dialog 135 ----

BEGIN_MESSAGE_MAP(CRegisteredClientsDlg, CDialog)
  ON_CONTROL(LBN_SELCHANGE, IDC_RC_LIST, OnSelectionChange)
  ON_BN_CLICKED(IDC_RC_ADD, OnAdd)
  ON_BN_CLICKED(IDC_RC_REMOVE, OnRemove)
  ON_EN_CHANGE(IDC_RC_NAME, OnNameChange)
  ON_WM_SHOWWINDOW()
END_MESSAGE_MAP()

CRegisteredClientsDlg::CRegisteredClientsDlg(const std::u16string& clients, CWnd* parent)
    : CDialog(IDD_REGISTERED_CLIENTS, parent), clients_(clients) {}

// Names are limited to 16 characters: typing the 20 letters a to t keeps a to p. FALSE tells the
// dialog manager that the focus is already set; TRUE would let it choose the control itself.
BOOL CRegisteredClientsDlg::OnInitDialog() {
  ::SendDlgItemMessageW(m_hWnd, IDC_RC_NAME, EM_LIMITTEXT, 16, 0);
  CDialog::OnInitDialog();
  // The name has the focus (also when the dialog shows: OnShowWindow).
  ::SetFocus(::GetDlgItem(m_hWnd, IDC_RC_NAME));
  return FALSE;
}

void CRegisteredClientsDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  HWND list = ::GetDlgItem(m_hWnd, IDC_RC_LIST);
  if (!dx->m_bSaveAndValidate) {
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_ADD), FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_REMOVE), FALSE);
    ::SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const std::u16string& name : SplitNames(clients_))
      ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    return;
  }
  // Rebuilt from the list box, so the saved names come in its sorted order: adding NODEB to NODEC
  // gives "NODEB NODEC".
  std::u16string joined;
  LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = ::SendMessageW(list, LB_GETTEXTLEN, WPARAM(i), 0);
    // A negative length is the list's error answer; that entry is skipped.
    if (length < 0) continue;
    std::vector<WCHAR> name(size_t(length) + 1, 0);
    ::SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(name.data()));
    if (!joined.empty()) joined += u' ';
    joined += name.data();
  }
  clients_ = joined;
}

std::u16string CRegisteredClientsDlg::Name() const { return ItemText(m_hWnd, IDC_RC_NAME); }

// The default id names the button that Return presses, so typing a new name and pressing Return
// adds it.
void CRegisteredClientsDlg::Buttons(bool add, bool remove, int default_id) {
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_ADD), add);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_REMOVE), remove);
  ::SendMessageW(m_hWnd, DM_SETDEFID, WPARAM(default_id), 0);
}

// The name's text selected, the focus on it, OK the default button.
void CRegisteredClientsDlg::BackToName() {
  HWND edit = ::GetDlgItem(m_hWnd, IDC_RC_NAME);
  ::SendMessageW(edit, EM_SETSEL, 0, -1);
  ::SetFocus(edit);
  ::SendMessageW(m_hWnd, DM_SETDEFID, IDOK, 0);
}

void CRegisteredClientsDlg::OnSelectionChange() {
  HWND list = ::GetDlgItem(m_hWnd, IDC_RC_LIST);
  LRESULT at = ::SendMessageW(list, LB_GETCURSEL, 0, 0);
  if (at != LB_ERR) {
    LRESULT length = ::SendMessageW(list, LB_GETTEXTLEN, WPARAM(at), 0);
    // An error length becomes 0, leaving a buffer with just the terminator, and the name is then
    // emptied.
    std::vector<WCHAR> name(size_t(length < 0 ? 0 : length) + 1, 0);
    if (length >= 0) ::SendMessageW(list, LB_GETTEXT, WPARAM(at), reinterpret_cast<LPARAM>(name.data()));
    ::SetDlgItemTextW(m_hWnd, IDC_RC_NAME, name.data());
  }
  Buttons(false, true, IDC_RC_REMOVE);
}

// Three states follow from the text: empty leaves OK as the default, a listed name offers Remove,
// and a new one offers Add. The exact search ignores case, so "b" counts as listed beside "B".
void CRegisteredClientsDlg::OnNameChange() {
  std::u16string name = Name();
  if (name.empty()) {
    Buttons(false, false, IDOK);
    return;
  }
  bool listed = ::SendDlgItemMessageW(m_hWnd, IDC_RC_LIST, LB_FINDSTRINGEXACT, WPARAM(-1),
                                      reinterpret_cast<LPARAM>(name.c_str())) != LB_ERR;
  if (listed) {
    Buttons(false, true, IDC_RC_REMOVE);
  } else {
    Buttons(true, false, IDC_RC_ADD);
  }
}

void CRegisteredClientsDlg::OnAdd() {
  std::u16string name = Name();
  // White space separates names in the stored list, so "a b" would come back as two clients.
  if (name.find_first_of(u" \t\n\r") != std::u16string::npos) {
    WCHAR text[256] = {};
    LoadStringW(CluAdmExModuleInstance(), IDS_WHITESPACE_IN_CLIENT, text, 256);
    AfxMessageBox(text, MB_OK | MB_ICONEXCLAMATION);
  } else if (!name.empty()) {
    HWND list = ::GetDlgItem(m_hWnd, IDC_RC_LIST);
    // Checked again because the command can arrive while Add is disabled; without this the sorted
    // list would take a duplicate.
    if (::SendMessageW(list, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(name.c_str())) == LB_ERR)
      ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_REMOVE), TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_ADD), FALSE);
  }
  BackToName();
}

// The name stays in the edit after its entry is gone, which is why Add is enabled: the same name
// can be put back at once.
void CRegisteredClientsDlg::OnRemove() {
  std::u16string name = Name();
  HWND list = ::GetDlgItem(m_hWnd, IDC_RC_LIST);
  LRESULT at = ::SendMessageW(list, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(name.c_str()));
  if (at != LB_ERR) ::SendMessageW(list, LB_DELETESTRING, WPARAM(at), 0);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_REMOVE), FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RC_ADD), TRUE);
  BackToName();
}

void CRegisteredClientsDlg::OnShowWindow(BOOL show, UINT status) {
  CDialog::OnShowWindow(show, status);
  ::SetFocus(::GetDlgItem(m_hWnd, IDC_RC_NAME));
}
