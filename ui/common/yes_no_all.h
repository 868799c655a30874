// The consoles' question before an operation on several objects: Yes, Yes to All, No and Cancel, the
// question beside an optional system icon. The snapshot console and the network-disk consoles each
// have their own template and control ids for it; the behaviour is one.
#pragma once

#include "ui/mfc/afxwin.h"

namespace zhk::common {

// One console's template and control ids.
struct YesNoAllIds {
  UINT dialog;
  int yes_to_all;
  int icon;
  int question;
};

class CYesNoAllDialog : public CDialog {
 public:
  // Registers the template of `ids` in the current resource module (once per template id).
  CYesNoAllDialog(const YesNoAllIds& ids, CWnd* parent);
  void SetText(const WCHAR* question, const WCHAR* title);
  // A system icon (IDI_QUESTION ...); none (the default) hides the icon's control.
  void SetIcon(LPCWSTR system_icon) { icon_ = system_icon; }
  // IDYES, the Yes to All button's id, IDNO, or IDCANCEL (also when closed otherwise).
  int GetResult() const { return result_; }
  BOOL OnInitDialog() override;

 protected:
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  void OnCancel() override;

 private:
  YesNoAllIds ids_;
  CStringW question_, title_;
  LPCWSTR icon_ = nullptr;
  int result_ = IDCANCEL;
};

}  // namespace zhk::common
