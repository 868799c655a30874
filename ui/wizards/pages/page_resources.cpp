// The pages' templates and the wizard picture. The picture is drawn here: a night-to-dawn sky of 200
// shades over a stack of three disks with a clock face, in a palette of 232 colours.
#include <mutex>

#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "wizards/pages/pages.h"

namespace zhk::wizards {
namespace {

// Child style lets the wizard sheet host the page, and DS_CONTROL lets the keyboard move between
// the page's controls and those of the sheet.
constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_CONTROL;
constexpr DWORD kText = WS_VISIBLE | SS_LEFT;
constexpr DWORD kGroup = WS_VISIBLE | BS_GROUPBOX;
constexpr DWORD kEdit = WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
constexpr DWORD kCheck = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
// Has no WS_TABSTOP of its own. The first button of each group adds WS_GROUP and WS_TABSTOP, so
// Tab enters the group once and the arrow keys move inside it.
constexpr DWORD kRadio = WS_VISIBLE | BS_AUTORADIOBUTTON;
// The user can only pick from this list, whereas kDropEdit below also accepts typed text and sorts
// its entries.
constexpr DWORD kDropList = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
constexpr DWORD kDropEdit = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT | CBS_AUTOHSCROLL;
// UDS_AUTOBUDDY attaches the spin control to the item created just before it, so in a template it
// must directly follow its edit box. UDS_SETBUDDYINT then writes the position into that box as a
// number.
constexpr DWORD kSpin = WS_VISIBLE | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS;
// The usual page size in dialog units, which scale with the font, not in pixels.
constexpr short kW = 290, kH = 138;

// Supplies what the pages share: font, style and origin. Two pages override the size: the
// completion page is 122 high and IDD_PAGE9 is 292 wide.
DialogTemplate Page(int id, const char16_t* caption, std::vector<DialogItem> items, short cx = kW, short cy = kH) {
  return DialogTemplate{id, caption, u"MS Sans Serif", 8, kPage, 0, 0, cx, cy, std::move(items)};
}

// A welcome page: the picture on the left, the title and the texts on the right.
DialogTemplate Welcome(int id, const char16_t* title, const char16_t* description, const char16_t* note) {
  // The picture takes the first 78 units and the texts start at 86, a gap of 8. With a width of
  // 197 they end at 283, leaving a margin of 7 on a page of 290. Items with the id -1 are fixed
  // texts that code has no need to look up.
  return Page(id, u"Welcome",
              {{IDC_WELCOME_TITLE, WC_STATIC, title, kText, 86, 8, 197, 30},
               {-1, WC_STATIC, description, kText, 86, 42, 197, 40},
               {-1, WC_STATIC, note, kText, 86, 84, 197, 32},
               {-1, WC_STATIC, u"Click Next to continue the Wizard.", kText, 86, 122, 197, 8},
               {IDC_PICTURE, WC_STATIC, nullptr, WS_VISIBLE, 0, 0, 78, kH}});
}

// Starts with two spaces because it is appended directly to a finished sentence.
const char16_t kNoteTail[] =
    u"  You must have a valid username and password for the Quenlow in order to proceed.";

std::u16string Note(const char16_t* head) { return std::u16string(head) + kNoteTail; }

void RegisterTemplates() {
  // Static, so the c_str() pointers passed to Welcome below stay valid after this function
  // returns, as the literals beside them do. The entries are picked by position, so a new one
  // belongs at the end; inserting it earlier would pair the later pages with the wrong note.
  static const std::u16string notes[] = {
      Note(u"The snapshot creation will be scheduled using the Korvane Quenlow."),
      Note(u"The snapshot creation and deletion will be scheduled using the Korvane Quenlow."),
      Note(u"The snapshot monitoring and deletion will be scheduled using the Korvane Quenlow."),
      Note(u"The snapshot and backup operations will be scheduled using the Korvane Quenlow."),
      Note(u"This restore operation will be scheduled using the Korvane Quenlow."),
      Note(u"The snapshot deletion will be scheduled using the Korvane Quenlow."),
  };
  using ui::RegisterDialogTemplate;
  RegisterDialogTemplate(
      nullptr, Welcome(IDD_PAGE1, u"Welcome to the Create Snapshot Wizard",
                       u"This wizard schedules a snapshot to be created at a given time and frequency for a selected "
                       u"virtual disk.  The operation includes deleting any previous snapshot by the same name.",
                       notes[0].c_str()));
  // Takes the note that mentions both creation and deletion, since this wizard schedules the two
  // together.
  RegisterDialogTemplate(
      nullptr, Welcome(IDD_PAGE11, u"Welcome to the Workday Snapshot Wizard",
                       u"This wizard schedules the creation of a snapshot at a defined time before the start of the "
                       u"work day and deletes the snapshot at a defined time after the end of the work day.",
                       notes[1].c_str()));
  RegisterDialogTemplate(
      nullptr, Welcome(IDD_PAGE12, u"Welcome to the Snapshot Watchdog Wizard",
                       u"This wizard schedules a job at a given frequency that monitors the resource utilization of a "
                       u"snapshot.  The snapshot can be optionally deleted if the resource utilization exceeds the "
                       u"preset values.",
                       notes[2].c_str()));
  RegisterDialogTemplate(nullptr, Welcome(IDD_PAGE15, u"Welcome to the Snapshot for Backup Wizard",
                                          u"This wizard schedules a backup operation of a snapshot.", notes[3].c_str()));
  RegisterDialogTemplate(
      nullptr, Welcome(IDD_PAGE16, u"Welcome to the Restore From Snapshot Wizard",
                       u"This wizard creates a schedule that re-creates a virtual disk form a snapshot.  If specified, "
                       u"upon successful completion of this schedule, the previous virtual disk and the snapshot are "
                       u"both deleted.",
                       notes[4].c_str()));
  // Uses the last note, index 5, although the deletion page has a lower template number than the
  // pages registered before it.
  RegisterDialogTemplate(nullptr, Welcome(IDD_PAGE8, u"Welcome to the Delete Snapshot Wizard",
                                          u"This wizard schedules the deletion of a snapshot at a given time and "
                                          u"frequency. ",
                                          notes[5].c_str()));
  // The title here speaks of "Create Snapshot". Title and body have ids of their own, so code can
  // address them, unlike the closing line. The height of 122 appears twice, for the page and for
  // the picture, and the two must change together for the picture to fill the page's height.
  RegisterDialogTemplate(
      nullptr,
      Page(IDD_PAGE_FINAL, u"Wizard Completed",
           {{IDC_FINAL_TITLE, WC_STATIC, u"The \"Create Snapshot\" Wizard Completed Successfully", kText, 86, 8, 197, 30},
            {IDC_FINAL_BODY, WC_STATIC,
             u"Use the Korvane Quenlow to make any modifications to the scheduled snapshot operation or to monitor its "
             u"execution.",
             kText, 86, 42, 197, 40},
            {-1, WC_STATIC, u"To close the wizard, click Finish", kText, 86, 106, 197, 8},
            {IDC_PICTURE, WC_STATIC, nullptr, WS_VISIBLE, 0, 0, 78, 122}},
           kW, 122));

  // CPage2 exchanges its data with 1013, 1007, 1008 and 1035, so these ids and those in its
  // DoDataExchange must change together. The disk name is read-only and shows what the application
  // supplied. The combo box height of 90 includes the opened list, not just the closed field.
  RegisterDialogTemplate(
      nullptr,
      Page(IDD_PAGE2, u"Snapshot Information",
           {{-1, WC_BUTTON, u"Snapshot Information", kGroup, 7, 4, 276, 127},
            {-1, WC_STATIC, u"Snapshot Name:", kText, 16, 21, 92, 8},
            {1013, WC_EDIT, nullptr, kEdit, 112, 19, 160, 13},
            {-1, WC_STATIC, u"Drive Letter for Snapshot:", kText, 16, 40, 92, 8},
            {1007, WC_COMBOBOX, nullptr, kDropEdit, 112, 38, 60, 90},
            {-1, WC_STATIC, u"Virtual Disk to Snapshot:", kText, 16, 59, 92, 8},
            {1008, WC_EDIT, nullptr, kEdit | ES_READONLY, 112, 57, 160, 13},
            {1035, WC_BUTTON, u"Delete Pre-existing Snapshot of Same Name (if one exists)", kCheck, 16, 78, 256, 10},
            {-1, WC_STATIC,
             u"Note:  Choose a drive letter that will be available when the scheduled batch job will be executed.",
             kText, 16, 98, 256, 20}}));
  // Ids are unique only within one template: 1008 is the backup command here and the virtual disk
  // on IDD_PAGE2, and 1035 is a different check box on each.
  RegisterDialogTemplate(
      nullptr,
      Page(IDD_PAGE3, u"Backup Information",
           {{-1, WC_BUTTON, u"Backup Information", kGroup, 7, 4, 276, 127},
            {-1, WC_STATIC, u"Backup Command:", kText, 16, 21, 70, 8},
            {1008, WC_EDIT, nullptr, kEdit, 90, 19, 182, 13},
            {-1, WC_STATIC, u"Backup Parameters:", kText, 16, 40, 70, 8},
            {1006, WC_EDIT, nullptr, kEdit, 90, 38, 182, 13},
            {1035, WC_BUTTON, u"Delete Snapshot When Backup Completes", kCheck, 16, 59, 256, 10},
            {1041, WC_BUTTON, u"Interpret Non-Zero Return Code from Backup Command as Error", kCheck, 16, 74, 256, 10},
            {-1, WC_STATIC,
             u"Note:  Orlith Backup users, do not check the delete snapshot box. Please delete the snapshot manually "
             u"after the backup completes.",
             kText, 16, 96, 256, 24}}));
  // The machine list is sorted, so an entry's index need not match its place in the inventory.
  // CPage4 therefore selects by text.
  RegisterDialogTemplate(nullptr,
                         Page(IDD_PAGE4, u"Schedule Information",
                              {{-1, WC_BUTTON, u"Schedule Information", kGroup, 7, 4, 276, 127},
                               {-1, WC_STATIC, u"Schedule Name:", kText, 16, 24, 70, 8},
                               {1011, WC_EDIT, nullptr, kEdit, 90, 22, 182, 13},
                               {1040, WC_STATIC, u"Machine to Run On:", kText, 16, 46, 70, 8},
                               {1005, WC_COMBOBOX, nullptr, kDropList | CBS_SORT, 90, 44, 120, 90}}));
  // WS_GROUP on 1067 starts the radio group and WS_GROUP on 1002 ends it, which leaves exactly
  // 1067 and 1076 for m_nMailKind to count. The message type list has no sort style, because
  // CPage5 selects "Error" by its index. The pager message takes digits only, while the pager
  // number is a plain edit box since it may also contain * and #.
  RegisterDialogTemplate(
      nullptr, Page(IDD_PAGE5, u"Failure Notification",
                    {{-1, WC_BUTTON, u"Failure Notification", kGroup, 7, 4, 276, 127},
                     {1024, WC_BUTTON, u"Mail", kCheck, 16, 18, 40, 10},
                     {1067, WC_BUTTON, u"Microsoft Mail", kRadio | WS_GROUP | WS_TABSTOP, 60, 18, 70, 10},
                     {1076, WC_BUTTON, u"SMTP Mail", kRadio, 134, 18, 60, 10},
                     {-1, WC_STATIC, u"Address:", kText, 28, 34, 56, 8},
                     {1002, WC_EDIT, nullptr, kEdit | WS_GROUP, 90, 32, 182, 13},
                     {-1, WC_STATIC, u"Message Type:", kText, 28, 52, 56, 8},
                     {1068, WC_COMBOBOX, nullptr, kDropList, 90, 50, 90, 70},
                     {1025, WC_BUTTON, u"Pager", kCheck, 16, 72, 40, 10},
                     {1009, WC_BUTTON, u"Dial using outside line", kCheck, 60, 72, 120, 10},
                     {-1, WC_STATIC, u"Pager Number:", kText, 28, 88, 80, 8},
                     {1003, WC_EDIT, nullptr, kEdit, 112, 86, 160, 13},
                     {-1, WC_STATIC, u"Numeric Pager Message:", kText, 28, 106, 80, 8},
                     {1004, WC_EDIT, nullptr, kEdit | ES_NUMBER, 112, 104, 160, 13}}));
  // The radio group runs in item order, not id order: Every Day, On Date, Weekly, Monthly. It ends
  // at the date field, which carries WS_GROUP. Each input sits beside its button: the date at 58
  // next to On Date at 60, one list next to Weekly and two next to Monthly. Reordering the buttons
  // would change the index that a radio exchange reports.
  RegisterDialogTemplate(
      nullptr, Page(IDD_PAGE7, u"Schedule Time and Date",
                    {{-1, WC_BUTTON, u"Schedule Time and Date", kGroup, 7, 4, 276, 127},
                     {-1, WC_STATIC, u"Time", kText, 16, 20, 30, 8},
                     {1010, WC_EDIT, nullptr, kEdit, 60, 18, 60, 13},
                     {1015, WC_BUTTON, u"Every Day", kRadio | WS_GROUP | WS_TABSTOP, 16, 42, 50, 10},
                     {1014, WC_BUTTON, u"On Date", kRadio, 16, 60, 50, 10},
                     {1016, WC_BUTTON, u"Weekly", kRadio, 16, 78, 50, 10},
                     {1017, WC_BUTTON, u"Monthly", kRadio, 16, 96, 50, 10},
                     {1009, WC_EDIT, nullptr, kEdit | WS_GROUP, 72, 58, 60, 13},
                     {1005, WC_COMBOBOX, nullptr, kDropList, 72, 76, 70, 90},
                     {1006, WC_COMBOBOX, nullptr, kDropList, 72, 94, 60, 80},
                     {1007, WC_COMBOBOX, nullptr, kDropList, 140, 94, 70, 90},
                     {-1, WC_STATIC, u"(24 hour format: hh:mm:ss)", kText, 126, 20, 110, 8},
                     {-1, WC_STATIC, u"(mm/dd/yyyy)", kText, 138, 60, 70, 8}}));
  // The group box is 278 wide here, so the page is 292 to keep margins of 7 on both sides: 7 + 278
  // + 7. The height has to be passed as well, being the last argument, only if it differs; here it
  // repeats the default.
  RegisterDialogTemplate(nullptr, Page(IDD_PAGE9, u"Snapshot Information",
                                       {{-1, WC_BUTTON, u"Snapshot Information", kGroup, 7, 4, 278, 127},
                                        {-1, WC_STATIC, u"Snapshot to Delete:", kText, 16, 24, 70, 8},
                                        {1008, WC_EDIT, nullptr, kEdit | ES_READONLY, 90, 22, 160, 13}},
                                       292, kH));
  // Both times are plain edit boxes. The format is only a hint beside them, so the template itself
  // accepts other text.
  RegisterDialogTemplate(nullptr, Page(IDD_PAGE10, u"Schedule Times",
                                       {{-1, WC_BUTTON, u"Schedule Times", kGroup, 7, 4, 276, 127},
                                        {-1, WC_STATIC, u"Create Snapshot Time:", kText, 16, 24, 80, 8},
                                        {1020, WC_EDIT, nullptr, kEdit, 100, 22, 60, 13},
                                        {-1, WC_STATIC, u"(24 hour format: hh:mm:ss)", kText, 166, 24, 110, 8},
                                        {-1, WC_STATIC, u"Delete Snapshot Time:", kText, 16, 46, 80, 8},
                                        {1011, WC_EDIT, nullptr, kEdit, 100, 44, 60, 13},
                                        {-1, WC_STATIC, u"(24 hour format: hh:mm:ss)", kText, 166, 46, 110, 8}}));
  // Three limit rows stand 16 units apart, at 44, 60 and 76, each with a check box, a number field
  // and its spin control. Each spin control must stay right behind its field, or it would attach
  // to another item. The third row offers a list where the others have a fixed unit text. The
  // group box starts at 2 and ends at 134, higher and lower than on most pages, to make room for
  // the rows and the two action buttons.
  RegisterDialogTemplate(
      nullptr,
      Page(IDD_PAGE13, u"Snapshot Information",
           {{-1, WC_BUTTON, u"Snapshot Information", kGroup, 7, 2, 276, 132},
            {-1, WC_STATIC, u"Snapshot to Monitor:", kText, 14, 15, 72, 8},
            {1008, WC_EDIT, nullptr, kEdit | ES_READONLY, 90, 13, 150, 12},
            {-1, WC_STATIC, u"Snapshot Limits:", kText, 14, 31, 72, 8},
            {1035, WC_BUTTON, u"Snapshot Storage Usage Exceeds", kCheck, 14, 44, 120, 10},
            {1029, WC_EDIT, nullptr, kEdit | ES_NUMBER, 138, 43, 36, 12},
            {1023, UPDOWN_CLASS, nullptr, kSpin, 174, 43, 10, 12},
            {1028, WC_STATIC, u"% of Storage Pool", kText, 190, 45, 80, 8},
            {1036, WC_BUTTON, u"Snapshot Storage Usage Exceeds", kCheck, 14, 60, 120, 10},
            {1009, WC_EDIT, nullptr, kEdit | ES_NUMBER, 138, 59, 36, 12},
            {1024, UPDOWN_CLASS, nullptr, kSpin, 174, 59, 10, 12},
            {1032, WC_STATIC, u"% of Virtual Disk", kText, 190, 61, 80, 8},
            {1037, WC_BUTTON, u"Snapshot Storage Usage Exceeds", kCheck, 14, 76, 120, 10},
            {1010, WC_EDIT, nullptr, kEdit | ES_NUMBER, 138, 75, 36, 12},
            {1025, UPDOWN_CLASS, nullptr, kSpin, 174, 75, 10, 12},
            {1005, WC_COMBOBOX, nullptr, kDropList, 190, 74, 40, 60},
            {-1, WC_STATIC, u"Action to take when Limits Exceeded: ", kText, 14, 95, 150, 8},
            {1039, WC_BUTTON, u"Notification on error", kRadio | WS_GROUP | WS_TABSTOP, 14, 108, 120, 10},
            {1022, WC_BUTTON, u"Notification on error and delete", kRadio, 138, 108, 140, 10}}));
  // The interval is free text as well; the template gives the expected format only as a label.
  RegisterDialogTemplate(nullptr, Page(IDD_PAGE14, u"Schedule Frequency",
                                       {{-1, WC_BUTTON, u"Schedule Frequency", kGroup, 7, 4, 276, 127},
                                        {-1, WC_STATIC, u"Restart Interval:", kText, 16, 24, 70, 8},
                                        {1033, WC_EDIT, nullptr, kEdit, 90, 22, 60, 13},
                                        {-1, WC_STATIC, u"(24 hour format: hh:mm:ss)", kText, 156, 24, 110, 8}}));
  // The source snapshot is read-only, while the new disk name can be edited and the drive letter
  // can be typed or picked. The last note ends at 128, inside the group box that ends at 134, so a
  // further row would need a different layout.
  RegisterDialogTemplate(
      nullptr,
      Page(IDD_PAGE17, u"Snapshot Information",
           {{-1, WC_BUTTON, u"Snapshot Information", kGroup, 7, 2, 276, 132},
            {-1, WC_STATIC, u"Snapshot To Restore From:", kText, 14, 16, 92, 8},
            {1008, WC_EDIT, nullptr, kEdit | ES_READONLY, 110, 14, 160, 12},
            {-1, WC_STATIC, u"New Virtual Disk Name:", kText, 14, 32, 92, 8},
            {1034, WC_EDIT, nullptr, kEdit, 110, 30, 160, 12},
            {-1, WC_STATIC, u"Temporary Drive Letter:", kText, 14, 48, 92, 8},
            {1007, WC_COMBOBOX, nullptr, kDropEdit, 110, 46, 60, 90},
            {1035, WC_BUTTON, u"Delete Snapshot and Original Virtual Disk When Done", kCheck, 14, 64, 256, 10},
            {-1, WC_STATIC,
             u"Note:  The drive letter of the original virtual disk will be reassigned to the newly created virtual "
             u"disk.  The temporary drive letter will be used only during the restoration process.",
             kText, 14, 80, 256, 26},
            {-1, WC_STATIC, u"Choose a drive letter that will be available when the scheduled batch job will be executed.",
             kText, 14, 110, 256, 18}}));
}

}  // namespace

// Works on one palette index per pixel, row by row from the top, although the element type is
// COLORREF. Later drawing overwrites earlier drawing, so sky, disks, clock face and hands must
// come in this order. The index array and the colour table are joined only in BuildPackedDib.
std::vector<BYTE> WizardPicture() {
  constexpr int kWidth = 140, kHeight = 200, kSky = 200;
  // Colours 0-199: the sky from night blue to dawn; 200-231: greys, the clock's white and black.
  std::vector<COLORREF> table;
  // Multiplying before dividing keeps the steps fine in integer arithmetic. The first colour is
  // (8, 16, 64) and the last, at i = 199, is (157, 135, 213).
  for (int i = 0; i < kSky; ++i) table.push_back(RGB(8 + i * 150 / kSky, 16 + i * 120 / kSky, 64 + i * 150 / kSky));
  // Thirty greys take the indices 200 to 229, from (60, 60, 64) up to (234, 234, 238).
  for (int i = 0; i < 30; ++i) table.push_back(RGB(60 + i * 6, 60 + i * 6, 64 + i * 6));
  table.push_back(RGB(255, 255, 255));
  table.push_back(RGB(0, 0, 0));
  // These are the positions of the two colours appended last, 200 + 30 and the one after it.
  // Adding a colour before them shifts both. The table's 232 entries fit the 256 that 8 bits per
  // pixel can address.
  constexpr COLORREF kWhite = 230, kBlack = 231;
  std::vector<COLORREF> px(std::size_t(kWidth * kHeight));
  for (int y = 0; y < kHeight; ++y) {
    // With 200 shades and 200 rows the index equals y, so each row has its own shade. Another
    // height would repeat or skip shades but stay below kSky.
    for (int x = 0; x < kWidth; ++x) px[std::size_t(y * kWidth + x)] = COLORREF(y * kSky / kHeight);
  }
  // Drops points outside the picture. Without the test on x a point would land in a neighbouring
  // row, and without the one on y it could fall outside the vector.
  auto put = [&](int x, int y, COLORREF c) {
    if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) px[std::size_t(y * kWidth + x)] = c;
  };
  // Three disks, each a shaded slab with a dark rim.
  for (int d = 0; d < 3; ++d) {
    // The tops are 120, 142 and 164. A slab is 18 rows high, so 4 rows of sky remain between two
    // disks, and the last one ends at row 181.
    int top = 120 + d * 22;
    for (int y = top; y < top + 18; ++y) {
      for (int x = 20; x < 120; ++x) {
        bool rim = y == top || y == top + 17 || x == 20 || x == 119;
        // The shade brightens from left to right: x = 21 gives 200 and x = 118 gives 200 + 98 * 29
        // / 100 = 228. It stays within the greys and does not reach kWhite.
        put(x, y, rim ? kBlack : COLORREF(200 + (x - 20) * 29 / 100));
      }
    }
  }
  // The clock face above them: a white disc, a black rim and hands at five past two.
  constexpr int cx = 70, cy = 70, r = 32;
  for (int y = cy - r; y <= cy + r; ++y) {
    for (int x = cx - r; x <= cx + r; ++x) {
      // Comparing squared distances avoids a square root. Up to 1024 a point belongs to the disc,
      // and from 900 it is rim: 30 pixels right of the centre is black, 29 pixels, with 841, is
      // white. The disc covers rows 38 to 102 and so stays clear of the top disk at 120.
      int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 <= r * r) put(x, y, d2 >= (r - 2) * (r - 2) ? kBlack : kWhite);
    }
  }
  // Rows count downwards, so subtracting from cy points up. This hand ends at (85, 63).
  for (int i = 0; i < 16; ++i) put(cx + i, cy - i / 2, kBlack);  // the hour hand, towards two
  // Ends at (78, 45), a squared distance of 689 from the centre, which keeps it short of the rim
  // at 900.
  for (int i = 0; i < 26; ++i) put(cx + i / 3, cy - i, kBlack);  // the minute hand, towards one
  // The 8 is the bits per pixel. A row then takes 140 bytes, already a multiple of four as DIB
  // rows require.
  return ui::BuildPackedDib(kWidth, kHeight, 8, table, px);
}

void RegisterPageResources() {
  static std::once_flag once;
  // Repeated calls do nothing once this has finished, and a call from another thread meanwhile
  // waits for it. If the registration throws, the flag stays unset and the next call runs it all
  // again.
  std::call_once(once, [] {
    RegisterTemplates();
    // The bitmap is registered with the same null first argument as the templates.
    ui::RegisterBitmapResource(nullptr, IDB_WIZARD_PICTURE, WizardPicture());
  });
}

}  // namespace zhk::wizards
