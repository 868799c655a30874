// The console's help: the shared help module with the snapshot console's file, window type and popups.
#include "common/help.h"
#include "snapshot/module/component_data.h"

namespace zhk::snapshot {
namespace {

// The help ids shown as a control's popup; every other id opens the help window.
constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1010, 1044}, {1048, 1064}, {1066, 1076}};

common::HelpModule& Help() {
  static common::HelpModule help(common::HelpSettings{"snapin.chm", "ZHKHelp_SNAPSHOT", "Velmora Tessivane Help",
                                                      "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt", "start.htm",
                                                      kPopupIds});
  return help;
}

}  // namespace

HRESULT HelpInitWindow(HWND main) { return Help().InitWindow(main); }
HRESULT HelpShowTopic(DWORD id, HWND window) { return Help().ShowTopic(id, window); }
void HelpUnload() { Help().Unload(); }

}  // namespace zhk::snapshot
