// KeloSCluAdmEx's table: its type, its page, its class and its resources.
#include "kelosclu/served_disk_page.h"

#include "ui/controls/controls.h"
#include "ui/resources/resources.h"

namespace {

// The property page (130) and the wizard page (131) hold the same controls; those of the registered
// clients are created hidden and disabled.
DialogTemplate PageTemplate(int id, const char16_t* caption, short cx, short cy) {
  // Labels stand directly before their controls in the template, because a label's mnemonic moves
  // the focus to the control that follows: Alt+D reaches the drive list.
  constexpr DWORD kShown = WS_CHILD | WS_VISIBLE;
  // Without WS_VISIBLE these controls still exist as windows, which the page needs: DoDataExchange
  // binds the client list and writes its text there.
  constexpr DWORD kHidden = WS_CHILD | WS_DISABLED;
  return ExtensionPageTemplate(
      id, caption, cx, cy,
      {
          {IDC_SD_DRIVE_LABEL, u"Static", u"&Drive letter:", kShown, 7, 40, 60, 8},
          {IDC_SD_DRIVE, u"ComboBox", nullptr, kShown | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 70, 38, 40, 150},
          {IDC_SD_ETCHED, u"Static", nullptr, kHidden | SS_ETCHEDHORZ, 7, 60, 238, 1},
          {IDC_SD_CLIENTS_LABEL, u"Static", u"Registered clients:", kHidden, 7, 68, 100, 8},
          {IDC_SD_CLIENTS, u"Edit", u"", kHidden | ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER, 7, 80, 170, 60},
          {IDC_SD_MODIFY, u"Button", u"Modify...", kHidden | WS_TABSTOP, 185, 80, 60, 14},
          {IDC_SD_NOTE, u"Static",
           u"Note that this client list is stored globally and so any changes made here will affect all resources "
           u"of this type. Changes will not take effect until a resource is next brought online.",
           kHidden, 7, 146, 238, 32},
          {IDC_SD_NAME, u"Edit", u"", kHidden | ES_UPPERCASE | ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 7, 184, 100, 14},
      });
}

// Positions and sizes are in dialog units. LBS_SORT orders the names whatever the order of adding,
// and LBS_NOTIFY is what makes the list report LBN_SELCHANGE to OnSelectionChange. OK starts as
// the default button; the dialog's Buttons and BackToName move that role while the user works.
DialogTemplate ClientsTemplate() {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  return DialogTemplate{int(IDD_REGISTERED_CLIENTS),
                        u"Registered clients",
                        u"MS Shell Dlg",
                        8,
                        DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                        0,
                        0,
                        186,
                        95,
                        {
                            {IDC_RC_LIST, u"ListBox", nullptr, kChild | LBS_SORT | LBS_NOTIFY | WS_VSCROLL | WS_BORDER, 7,
                             7, 100, 81},
                            {IDC_RC_NAME, u"Edit", u"", kChild | ES_AUTOHSCROLL | WS_BORDER, 114, 7, 65, 14},
                            {IDC_RC_ADD, u"Button", u"Add", kChild | BS_PUSHBUTTON, 114, 25, 65, 14},
                            {IDC_RC_REMOVE, u"Button", u"Remove", kChild | BS_PUSHBUTTON, 114, 42, 65, 14},
                            {IDOK, u"Button", u"OK", kChild | BS_DEFPUSHBUTTON, 114, 57, 65, 14},
                            {IDCANCEL, u"Button", u"Cancel", kChild | BS_PUSHBUTTON, 114, 74, 65, 14},
                        }};
}

// The templates and the string are registered under the module's handle, so lookups must use it
// too: OnModify switches the resource handle for dialog 135, and OnAdd passes the module to
// LoadStringW.
void RegisterResources(HINSTANCE module) {
  zhk::ui::RegisterDialogTemplate(module, PageTemplate(IDD_CLUADMEX_PAGE, u"Parameters", 252, 218));
  zhk::ui::RegisterDialogTemplate(module,
                                  PageTemplate(IDD_CLUADMEX_WIZARD_PAGE, u"ZHK Served Disk Parameters", 293, 172));
  zhk::ui::RegisterDialogTemplate(module, ClientsTemplate());
  zhk::ui::RegisterStrings(module,
                           {{IDS_WHITESPACE_IN_CLIENT, u"Whitespace characters are not allowed in client names"}});
}

// The null entry ends the list of pages.
const PageFactory kPages[] = {&CKELOSrvcParamsPage::Make, nullptr};
// The table names this array twice, so a change to it reaches both of its page slots.
const PageFactory* const kPageLists[] = {kPages};

}  // namespace

// The type name carries a written \0 before the literal's own terminator and so ends with two
// nulls. The help file and popup text are the same strings as in the page's Help() settings;
// change them together.
const CluAdmExTable kKeloSCluAdmExTable = {
    u"ZHK Served Disk\0",
    kPageLists,
    kPageLists,
    CLSID_KeloSCluAdmEx,
    u"CLUADMEX.KeloSrvcEx",
    u"Cluster Administrator ZHK Served Disk Extension (KeloSCluAdmEx) 1.0",
    u"Apartment",
    u"keloclures.chm",
    u"::/keloclusres.txt",
    &RegisterResources,
};
