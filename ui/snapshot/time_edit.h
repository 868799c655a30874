// CZHKTimeEdit: the console's window wrapper of the time edit control, made from the control's class
// id in a dialog and reached through the control's dispatch interface. The control takes its site
// window as its own (it is that window's window object), so the wrapper only names the window.
#pragma once

#include "com/comptr.h"
#include "ui/mfc/afxwin.h"
#include "ui/ole/oleauto.h"

namespace zhk::snapshot {

class CZHKTimeEdit : public CWnd {
 public:
  // Makes the control as the child `id` of `parent` at `rect` (client coordinates): FALSE when the
  // control cannot be created.
  BOOL Create(CWnd* parent, const RECT& rect, UINT id);
  // Takes the control already placed by a dialog template as item `id` of `parent`.
  BOOL Attach(CWnd* parent, UINT id);

  // A new reference to the control's font object (nullptr on failure); the caller releases it.
  IDispatch* GetDigitFont();
  HRESULT SetDigitFont(IDispatch* font);
  BOOL GetEnabled();
  HRESULT SetEnabled(BOOL enabled);
  // The time on 30 December 1899; -1 when the control does not answer.
  DATE GetTime();
  HRESULT SetTime(DATE time);

 private:
  BOOL TakeControl(HWND site);
  zhk::com::ComPtr<IDispatch> dispatch_;
};

}  // namespace zhk::snapshot
