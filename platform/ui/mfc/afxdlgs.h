// Property pages and sheets in the framework's shape: a CPropertyPage is a dialog whose PROPSHEETPAGE
// (m_psp, lParam the page) the sheet shows; a CPropertySheet runs its pages as a property sheet or a
// wizard.
//
// The page notifications reach the page's virtual functions: PSN_SETACTIVE OnSetActive (FALSE passes
// over the page; the first activation after the window's creation loads nothing, later ones reload
// the controls), PSN_KILLACTIVE OnKillActive (saves and validates the controls; FALSE keeps the page),
// PSN_APPLY OnApply (FALSE keeps the sheet open on the page that was current), PSN_RESET OnReset,
// PSN_QUERYCANCEL OnQueryCancel (FALSE keeps the sheet open), PSN_WIZBACK and PSN_WIZNEXT OnWizardBack
// and OnWizardNext (0 moves on, -1 stays, a template id jumps), PSN_WIZFINISH OnWizardFinish (FALSE
// keeps the wizard open); ON_NOTIFY entries of the page's map come first.
#pragma once

#include <vector>

#include "ui/mfc/afxwin.h"

class CPropertySheet;

class CPropertyPage : public CDialog {
 public:
  // The page's title is the string `caption_id` of the resource module; 0 (or a missing string) keeps
  // the template's caption.
  explicit CPropertyPage(UINT template_id, UINT caption_id = 0);
  ~CPropertyPage() override = default;

  PROPSHEETPAGEW m_psp;

  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  virtual BOOL OnApply();
  virtual void OnReset();
  virtual BOOL OnQueryCancel();
  virtual LRESULT OnWizardBack();
  virtual LRESULT OnWizardNext();
  virtual BOOL OnWizardFinish();

  // PSM_CHANGED or PSM_UNCHANGED to the sheet (nothing before the page has a window).
  void SetModified(BOOL changed = TRUE);
  void CancelToClose();
  // The sheet window of the page's parent, as an object.
  CWnd* GetSheet() const { return GetParent(); }

 protected:
  // A page's OK and Cancel do not end anything: the sheet does.
  void OnOK() override;
  void OnCancel() override;
  BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;

  bool m_bFirstSetActive = true;

 private:
  std::u16string caption_;

  DECLARE_MESSAGE_MAP()
};

// The dialog procedure of pages (WM_INITDIALOG's lParam is the page's PROPSHEETPAGE).
INT_PTR AfxPropPageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

class CPropertySheet : public CWnd {
 public:
  explicit CPropertySheet(const char16_t* caption = nullptr, CWnd* parent = nullptr, UINT select_page = 0);
  explicit CPropertySheet(const char* caption, CWnd* parent = nullptr, UINT select_page = 0);
  // The caption is the string `caption_id` of the resource module.
  explicit CPropertySheet(UINT caption_id, CWnd* parent = nullptr, UINT select_page = 0);
  ~CPropertySheet() override = default;

  PROPSHEETHEADERW m_psh;

  void AddPage(CPropertyPage* page);
  void RemovePage(CPropertyPage* page);
  void RemovePage(int index);
  int GetPageCount() const { return int(pages_.size()); }
  CPropertyPage* GetPage(int index) const { return pages_.at(std::size_t(index)); }
  int GetPageIndex(CPropertyPage* page) const;
  void SetWizardMode() { m_psh.dwFlags |= PSH_WIZARD; }
  void SetTitle(const char16_t* text, UINT style = 0);
  void SetTitle(const char* text, UINT style = 0);

  // Modal: IDOK after OK or Finish, IDCANCEL after Cancel, -1 when the sheet could not be made.
  virtual INT_PTR DoModal();

  // While the sheet runs.
  BOOL SetActivePage(int index);
  BOOL SetActivePage(CPropertyPage* page);
  CPropertyPage* GetActivePage() const;
  int GetActiveIndex() const;
  void SetWizardButtons(DWORD flags);
  void SetFinishText(const char16_t* text);
  void SetFinishText(const char* text);
  // Posted: the button is pressed once the current handler has returned.
  void PressButton(int button);
  void EndDialog(int result);

 protected:
  // The Help command: the framework's help call with the active page's context number.
  afx_msg void OnHelp();

  std::vector<CPropertyPage*> pages_;
  CWnd* m_pParentWnd;
  std::u16string title_;

  DECLARE_MESSAGE_MAP()
};
