// CWaitCursor: the wait cursor for the lifetime of the object, the cursor before it restored after.
#pragma once

#include "ui/resources/resources.h"

class CWaitCursor {
 public:
  CWaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
  ~CWaitCursor() { SetCursor(previous_); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
  // Shows the wait cursor again (after a message box put the arrow back).
  void Restore() { SetCursor(LoadCursorW(nullptr, IDC_WAIT)); }

 private:
  HCURSOR previous_;
};
