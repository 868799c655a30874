// What the three wizards' pages share: the sheet's buttons and caption, the welcome and completion
// pages' title and watermark, texts, messages, the status of a failed connection and the drive letters.
#pragma once

#include <initializer_list>
#include <string>

#include "snapshot/wizards/wizards.h"
#include "win32/message.h"

namespace zhk::snapshot::wizards {

// The wizards' strings.
enum WizardString : UINT {
  IDS_CANCEL_SELECTED = 191,      // "Cancel was selected.\r\n"
  IDS_DRIVE_MAPPED = 193,         // "The drive letter was mapped.\r\n"
  IDS_SNAP_DRIVE_TEXT = 201,
  IDS_SNAP_ERROR_CAPTION = 203,   // "New Snapshot Wizard Error"
  IDS_SNAP_INVALID_NAME = 204,
  IDS_SNAP_DONE_TITLE = 207,      // "Completing the New Snapshot Wizard."
  IDS_SNAPSHOT_CREATED = 210,     // "The snapshot was successfully created.\r\n"
  IDS_CLOSE_WITH_CANCEL = 222,    // "To close this wizard, click Cancel."
};

constexpr ULONG kNoSuchObject = 0x20000003;

// The sheet's wizard buttons.
void SetButtons(CWnd* page, DWORD flags);
// The sheet's caption.
void SetCaption(CWnd* page, const std::u16string& text);
// The title font on control `id` (redrawn), and the watermark `bitmap` in the picture control.
void ShowTitleAndWatermark(CQlWizardBase* page, int id, UINT bitmap);
// The sheet's Cancel button disabled.
void DisableSheetCancel(CWnd* page);

std::u16string ItemText(CWnd* page, int id);
void SetItemText(CWnd* page, int id, const std::u16string& text);
// A template's FormatMessage inserts replaced.
std::u16string Format(std::u16string_view text, std::initializer_list<zhk::win32::FormatArg> args);
// The status text of a management status.
std::u16string StatusString(ULONG status);
// Why the page has no interfaces: its connection's status (0xFFFFFFFF when none is known).
ULONG ConnectionStatus(const CQlWizardBase* page);
// A message box without owner.
int MessageWithoutOwner(const std::u16string& text, const std::u16string& caption, UINT style);
// The console's error dialog without parent.
void ShowErrorDialog(const std::u16string& message, const std::u16string& error_text, ULONG status);

// The free drive letters of the page's computer: MVyrGetAvailableDrives with flags 0, and when that
// fails and the started-on node is in a cluster, of its owner with flags 1. A page without connection
// asks nothing and answers its connection's status. 0, or the failure's status.
ULONG QueryFreeDrives(CQlWizardBase* page, const CQlNode* node, ULONG* mask);
// The drive strings B: to Z: of the mask's bits 1 to 25 into the (sorted) combo box, the highest
// selected.
void AddDriveStrings(HWND combo, ULONG mask);
// The combo box's selected text (empty without a selection).
std::u16string SelectedText(HWND combo);

// The pool node above a node (itself for a pool), following parent names; nullptr when none.
CQlNode* PoolAbove(CComponentData* console, CQlNode* node);
// The node itself when it is a virtual disk, else the virtual disk above it; nullptr when none.
CQlNode* VirtualDiskOf(CComponentData* console, CQlNode* node);
// Gives a node its drive string, so that its display name carries it.
void SetNodeDrive(CQlNode* node, const std::u16string& drive);
// Maps the state's drive string to its new object in `pool` on the page's connection: the completion
// message gains string 193 and the created node the letter, or on failure the message becomes the
// status text.
HRESULT MapNewObject(CQlWizardBase* page, CQlWizardData* state, const std::u16string& pool);

}  // namespace zhk::snapshot::wizards
