// The Add Snap-in dialog: the stand-alone snap-ins the node registry offers, with their images and
// About texts; the one chosen is added to the console.
#include <string>
#include <vector>

#include "console/host/console.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::console {
namespace {

// The console's own dialog lives under a module handle of its own, apart from the program's and the
// snap-ins' templates.
const char kModuleTag = 0;
// Only the address of the tag counts, not its value: it is unique in the process, so dialog id 100
// registered under it cannot meet a template 100 of another module. Registration and
// DialogBoxParamW must both pass this handle.
HINSTANCE ConsoleModule() { return reinterpret_cast<HINSTANCE>(const_cast<char*>(&kModuleTag)); }

// The list and description ids come from Console, so a change there moves the template and the
// lookups in this dialog together.
enum : int {
  kAddSnapinDialog = 100,
  kSnapinList = Console::kAddSnapinList,
  kDescription = Console::kAddSnapinDescription,
  kListLabel = 103,
  kAboutLabel = 104
};

// Lives on AddSnapinDialog's stack for the length of the modal dialog. List rows refer to snapins
// by index, so the vector must keep its order and size until chosen has been used; chosen stays -1
// unless Add is pressed with a row selected.
struct AddSnapinState {
  std::vector<SnapinInfo> snapins;
  int chosen = -1;
  HIMAGELIST images = nullptr;
};

void RegisterAddSnapinDialog() {
  // The static initialiser registers the template on the first call and is skipped on later ones,
  // so opening the dialog again does not register it twice.
  static const bool registered = [] {
    ui::RegisterDialogTemplate(
        ConsoleModule(),
        DialogTemplate{kAddSnapinDialog, u"Add Standalone Snap-in", u"MS Shell Dlg", 8,
                       WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 260, 196,
                       {{kListLabel, WC_STATIC, u"&Available standalone snap-ins:", SS_LEFT | WS_VISIBLE, 7, 7, 200, 8},
                        {kSnapinList, WC_LISTVIEW, nullptr,
                         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP |
                             WS_VISIBLE,
                         7, 18, 246, 100},
                        {kAboutLabel, WC_STATIC, u"Description", SS_LEFT | WS_VISIBLE, 7, 124, 200, 8},
                        {kDescription, WC_EDIT, u"",
                         ES_MULTILINE | ES_READONLY | WS_BORDER | WS_VSCROLL | WS_VISIBLE, 7, 135, 246, 34},
                        {IDOK, WC_BUTTON, u"&Add", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 149, 175, 50, 14},
                        {IDCANCEL, WC_BUTTON, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 203, 175, 50, 14}}});
    return true;
  }();
  (void)registered;
}

// Starting at -1 makes the search include row 0; the answer is -1 when nothing is selected.
int SelectedRow(HWND list) { return int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); }

// Uses the row number directly as an index into snapins, which holds because FillList inserts in
// vector order and nothing sorts the list. No selection gives an empty description and a disabled
// Add button.
void ShowDescription(HWND dialog, AddSnapinState* st) {
  int row = SelectedRow(GetDlgItem(dialog, kSnapinList));
  std::u16string text = row >= 0 && std::size_t(row) < st->snapins.size() ? st->snapins[std::size_t(row)].description : u"";
  SetDlgItemTextW(dialog, kDescription, text.c_str());
  EnableWindow(GetDlgItem(dialog, IDOK), row >= 0 ? TRUE : FALSE);
}

void FillList(HWND dialog, AddSnapinState* st) {
  HWND list = GetDlgItem(dialog, kSnapinList);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  const struct {
    const char16_t* title;
    int width;
  } columns[] = {{u"Snap-in", 190}, {u"Vendor", 130}, {u"Version", 60}};
  for (int c = 0; c < 3; ++c) {
    LVCOLUMNW col{LVCF_TEXT | LVCF_WIDTH, 0, columns[c].width, const_cast<LPWSTR>(columns[c].title), 0, c};
    SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col));
  }
  // Room is reserved for one 16 by 16 picture per snap-in; entries without an icon leave part of
  // it unused.
  st->images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, int(st->snapins.size()), 0);
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(st->images));
  for (std::size_t i = 0; i < st->snapins.size(); ++i) {
    SnapinInfo& info = st->snapins[i];
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = int(i);
    // The list takes a non-const pointer, hence data() on the mutable strings rather than c_str().
    item.pszText = info.name.data();
    // The vector index travels with the row, and the IDOK branch reads it back: the third snap-in
    // carries 2, which becomes chosen.
    item.lParam = LPARAM(i);
    if (info.image != nullptr) {
      int image = ImageList_AddIcon(st->images, info.image);
      // The image bit is set only for an icon that was really added, so the -1 of a failed add is
      // not passed on as an image index.
      if (image >= 0) {
        item.mask |= LVIF_IMAGE;
        item.iImage = image;
      }
    }
    // The subitem texts below go to the row number the list answers with, not to i.
    int at = int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    LVITEMW sub{};
    sub.iSubItem = 1;
    sub.pszText = info.provider.data();
    SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), reinterpret_cast<LPARAM>(&sub));
    sub.iSubItem = 2;
    sub.pszText = info.version.data();
    SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), reinterpret_cast<LPARAM>(&sub));
  }
  if (!st->snapins.empty()) {
    LVITEMW first{};
    first.stateMask = first.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&first));
  }
  // Called directly as well, because an empty list gets no selection change and Add would
  // otherwise stay enabled.
  ShowDescription(dialog, st);
}

// Messages that arrive before WM_INITDIALOG find no state pointer and get FALSE, the default
// handling.
INT_PTR AddSnapinProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // The pointer is stored before the list is filled, because inserting and selecting rows can
    // send WM_NOTIFY back into this procedure.
    SetWindowLongPtrW(dialog, DWLP_USER, lparam);
    FillList(dialog, reinterpret_cast<AddSnapinState*>(lparam));
    return TRUE;
  }
  auto* st = reinterpret_cast<AddSnapinState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (st == nullptr) return FALSE;
  switch (message) {
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lparam);
      if (hdr->idFrom != UINT_PTR(kSnapinList)) return FALSE;
      if (hdr->code == LVN_ITEMCHANGED) ShowDescription(dialog, st);
      if (hdr->code == NM_DBLCLK && reinterpret_cast<NMITEMACTIVATE*>(lparam)->iItem >= 0) {
        // A double click on a row is posted as a press of Add, so the dialog ends through the IDOK
        // branch after the list has finished its notification. A click beside the rows has iItem
        // -1 and does nothing.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      }
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        HWND list = GetDlgItem(dialog, kSnapinList);
        int row = SelectedRow(list);
        // With nothing selected the command is swallowed and the dialog stays open.
        if (row < 0) return TRUE;
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = row;
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        st->chosen = int(item.lParam);
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// S_FALSE means nothing was chosen, E_FAIL that the dialog could not be run, and other failures
// come from AddSnapin. Callers can thus tell a cancel from an error.
HRESULT Console::AddSnapinDialog() {
  RegisterAddSnapinDialog();
  AddSnapinState st;
  st.snapins = AvailableSnapins();
  INT_PTR answer = DialogBoxParamW(ConsoleModule(), kAddSnapinDialog, MainWindow(), AddSnapinProc,
                                   reinterpret_cast<LPARAM>(&st));
  if (st.images != nullptr) ImageList_Destroy(st.images);
  if (answer < 0) return E_FAIL;
  if (answer != IDOK || st.chosen < 0 || std::size_t(st.chosen) >= st.snapins.size()) return S_FALSE;
  HRESULT hr = AddSnapin(st.snapins[std::size_t(st.chosen)].clsid);
  // Success codes are folded into S_OK so that S_FALSE keeps its meaning of "cancelled".
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace zhk::console
