// The program's dialog templates and string table.
#include "wizards/resources.h"

#include <mutex>

#include "base/guid.h"
#include "jobsched/control_ids.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "wizards/resource.h"

namespace zhk::wizards {

void RegisterResources() {
  static std::once_flag once;
  // Callers on other threads wait here until the first one has registered everything. If the
  // registration throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    // The host template takes this text as a bare pointer, so the string is static and the pointer
    // stays valid after the lambda returns.
    static const std::u16string control_class = GuidToString(jobsched::CLSID_Jupanocx);
    // WS_VISIBLE is left out here and added only by the wait and initialising templates, which
    // show as soon as they are created.
    constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    // The combo box's height of 80 includes its drop-down list, which is why it can exceed the
    // dialog's 63. CBS_SORT orders the entries by text, so an entry's index need not be the order
    // in which it was added.
    ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{IDD_WIZARD_SELECT, u"Warning: NOT Integrated with ZHK", u"MS Sans Serif", 8,
                                kPopup | DS_MODALFRAME, 0, 0, 149, 63,
                                {{IDC_WIZARD_COMBO, WC_COMBOBOX, nullptr,
                                  WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT | CBS_AUTOHSCROLL,
                                  7, 7, 135, 80},
                                 {IDOK, WC_BUTTON, u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 21, 40, 50, 14},
                                 {IDCANCEL, WC_BUTTON, u"Cancel", WS_VISIBLE | WS_TABSTOP, 78, 40, 50, 14}}});
    // There is no OK or Cancel item here, only the text. It shares IDC_STATIC_TEXT with the
    // initialising dialog, which works because item ids are looked up within one dialog.
    ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{IDD_WAIT, u"Waiting for Response", u"MS Sans Serif", 8,
                                kPopup | WS_VISIBLE | DS_MODALFRAME, 0, 0, 150, 28,
                                {{IDC_STATIC_TEXT, WC_STATIC, u"Waiting for response from Batch Engine...",
                                  WS_VISIBLE | SS_LEFT, 7, 10, 136, 8}}});
    // Without WS_VISIBLE the host stays hidden when created. CTarvinDlg finds the control through
    // IDC_JUPANOCXCTRL, both to set the wrapper's site and to connect and disconnect the events,
    // so the id here must stay the same as there.
    ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{IDD_TARVIN, u"Tarvin", u"MS Sans Serif", 8, kPopup, 0, 0, 186, 95,
                                {{IDOK, WC_BUTTON, u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 129, 7, 50, 14},
                                 {IDCANCEL, WC_BUTTON, u"Cancel", WS_VISIBLE | WS_TABSTOP, 129, 24, 50, 14},
                                 {IDC_JUPANOCXCTRL, control_class.c_str(), nullptr, WS_VISIBLE | WS_TABSTOP, 7, 7, 40,
                                  18}}});
    ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{IDD_INIT_WIZARD, u"Korvane Quenlow Wizard", u"MS Sans Serif", 8,
                                kPopup | WS_VISIBLE | DS_MODALFRAME, 0, 0, 151, 26,
                                {{IDC_STATIC_TEXT, WC_STATIC, u"Initializing Wizard...", WS_VISIBLE | SS_LEFT, 7, 9,
                                  137, 8}}});
    ui::RegisterStrings(
        nullptr,
        {{IDP_OLE_INIT_FAILED, u"OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
         {IDS_CONNECTION_REFUSED, u"Connection Refused.  Please check your username and password."},
         {IDS_CREATE_SNAPSHOT_WIZARD, u"Create Snapshot Wizard"},
         {IDS_DELETE_SNAPSHOT_WIZARD, u"Delete Snapshot Wizard"},
         {IDS_WORKDAY_SNAPSHOT_WIZARD, u"Workday Snapshot Wizard"},
         {IDS_SNAPSHOT_WATCHDOG_WIZARD, u"Snapshot Watchdog Wizard"},
         {IDS_SNAPSHOT_FOR_BACKUP_WIZARD, u"Snapshot for Backup Wizard"},
         {IDS_RESTORE_FROM_SNAPSHOT_WIZARD, u"Restore From Snapshot Wizard"},
         {AFX_IDS_APP_TITLE, u"ZHKWizard"}});
  });
}

}  // namespace zhk::wizards
