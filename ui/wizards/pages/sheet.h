// The wizards' sheet and picture page base.
//
// CWizPropertySheet is the property sheet every wizard runs in: its help call opens the program's
// HTML Help file "ZhkWiz.chm" at the active page's context number (the framework's number for a
// dialog: HID_BASE_RESOURCE plus the page's template id; the help file's contexts carry the same
// numbers), and ConnectEngine makes the session with the job scheduler with the sheet's buttons and
// Cancel locked meanwhile. F1 anywhere in the sheet asks for the same help as the Help command.
//
// CQlWizardBase is the base of the welcome and completion pages: a picture (a bitmap resource with
// its own palette) drawn into one of the page's controls, unscaled and cut when the control is
// smaller, stretched when it is larger, and its palette realised as the page gets or loses the
// system palette.
#pragma once

#include "common/picture.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxgdi.h"

class CWizPropertySheet : public CPropertySheet {
 public:
  using CPropertySheet::CPropertySheet;

  // The help hook: nothing without an active page; else HtmlHelp(parent, "<program dir>\ZhkWiz.chm",
  // HH_HELP_CONTEXT, data). The answer is not used.
  void WinHelp(DWORD_PTR data, UINT command = HELP_CONTEXT) override;

  // The scheduler's session, with the sheet locked while it is made: no wizard buttons and Cancel
  // disabled, then ConnectBatchEngine; on failure Next only, on success Back and Next, Cancel enabled
  // again either way. 1 when connected, else 0.
  BOOL ConnectEngine();

 protected:
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()
};

class CQlWizardBase : public CPropertyPage {
 public:
  explicit CQlWizardBase(UINT template_id) : CPropertyPage(template_id) {}
  ~CQlWizardBase() override = default;

  // The bitmap resource `id` of the program and its palette: 1, or 0 (nothing changed) when there is
  // no such bitmap.
  int LoadDIB(UINT id);
  int LoadDIB(const char* name);
  // Answers the previous control id; 0 shows no picture.
  UINT SetBitmapControl(UINT id);

  HBITMAP GetBitmap() const { return m_picture.Bitmap(); }
  HPALETTE GetPalette() const { return m_picture.Palette(); }
  UINT GetBitmapControl() const { return m_nBitmapCtrlId; }

 protected:
  afx_msg void OnPaint();
  afx_msg BOOL OnQueryNewPalette();
  afx_msg void OnPaletteChanged(CWnd* changer);
  afx_msg void OnSetFocus(CWnd* old);
  // The number of palette entries that changed.
  UINT RealizeOwnPalette(BOOL foreground);

  zhk::common::PagePicture m_picture;  // m_hBitmap and m_hPalette
  UINT m_nBitmapCtrlId = 0;

  DECLARE_MESSAGE_MAP()
};

// The sheet a page runs in, when it is a wizards' sheet.
CWizPropertySheet* WizardSheetOf(const CPropertyPage* page);
