// ContextHelpTopics (context_help.h).
#include "ui/testing/context_help.h"

#include "ui/dialogs/dialogs.h"
#include "ui/help/htmlhelp.h"

namespace zhk::ui::testing {

std::vector<std::pair<int, DWORD>> ContextHelpTopics(HWND window, std::initializer_list<int> ids) {
  std::vector<std::pair<int, DWORD>> out;
  for (int id : ids) {
    // Cleared for each control, so that the calls read below belong to this id alone.
    ClearHelpCalls();
    HELPINFO info{};
    info.cbSize = sizeof info;
    info.iContextType = HELPINFO_WINDOW;
    info.iCtrlId = id;
    info.hItemHandle = GetDlgItem(window, id);
    const bool answered = SendMessageW(window, WM_HELP, 0, reinterpret_cast<LPARAM>(&info)) != FALSE;
    const std::vector<HelpCall> calls = HelpCalls();
    // A single call with a single pair is required; anything else reports 0, as does an unanswered
    // WM_HELP. The pair's second value is the topic.
    const bool popup = answered && calls.size() == 1 && calls[0].command == HH_TP_HELP_CONTEXTMENU && calls[0].pairs.size() == 1;
    out.push_back({id, popup ? calls[0].pairs[0].second : 0});
  }
  ClearHelpCalls();
  return out;
}

}  // namespace zhk::ui::testing
