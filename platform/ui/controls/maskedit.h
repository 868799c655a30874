// The masked edit: an edit control whose text follows a mask.
//
// In a mask, '#' is a place for one digit and every other character is literal. Attached to an edit
// (by subclassing it), the edit always shows the mask: literals as they are, each place either its
// character or a blank. A typed digit fills the first place at or after the caret and the caret moves
// past it; a typed character that no place takes, or a non-digit, is refused with a beep; Backspace
// and Delete blank the place before or at the caret; a paste types its characters one by one. The
// edit reports EN_CHANGE for every change as any edit does.
//
// The data of a masked edit is the characters of its places, in order, without the literals, an
// unfilled place reading as a blank: " ##:##:##" showing " 00:10:00" has the data "001000".
#pragma once

#include <string>

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"

class SECMaskEdit {
 public:
  SECMaskEdit() = default;
  SECMaskEdit(const SECMaskEdit&) = delete;
  SECMaskEdit& operator=(const SECMaskEdit&) = delete;
  ~SECMaskEdit();

  // Attaches to the edit `id` of the dialog `parent`; FALSE when there is no such edit or it is
  // attached already.
  BOOL AttachEdit(int id, HWND parent);
  // For a window object that keeps its handle in m_hWnd.
  template <typename Wnd>
  BOOL AttachEdit(int id, Wnd* parent) {
    return parent == nullptr ? FALSE : AttachEdit(id, parent->m_hWnd);
  }
  BOOL SetMask(LPCSTR mask);
  BOOL SetMask(LPCWSTR mask);
  // Fills the places in order from `data` (a blank leaves a place unfilled; characters beyond the
  // places are ignored).
  BOOL SetData(LPCSTR data);
  BOOL SetData(LPCWSTR data);
  std::string GetData() const;
  std::u16string GetDataW() const;

  HWND m_hWnd = nullptr;
};
