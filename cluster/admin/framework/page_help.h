// Context help of the extensions' pages: WM_HELP for a control shows the popup of the control's topic
// through the module's help (ui/common's help module); a control without a topic gets nothing.
#pragma once

#include <span>

#include "common/help.h"
#include "ui/dialogs/dialogs.h"

struct ControlHelpTopic {
  int control;
  DWORD topic;
};

// True when the request was about a control (answered, with or without a popup); false for any other
// request, which the page passes on.
inline bool ShowControlHelp(zhk::common::HelpModule& help, const HELPINFO* info,
                            std::span<const ControlHelpTopic> topics) {
  if (!info || info->iContextType != HELPINFO_WINDOW) return false;
  for (const ControlHelpTopic& t : topics) {
    if (t.control == info->iCtrlId) {
      help.ShowTopic(t.topic, reinterpret_cast<HWND>(info->hItemHandle));
      break;
    }
  }
  return true;
}
