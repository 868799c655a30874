// The console's help: the shared help module with the snapshot console's file, window type and popups.
#include "common/help.h"
#include "snapshot/module/component_data.h"

namespace zhk::snapshot {
namespace {

// The help ids shown as a control's popup; every other id opens the help window.
constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1010, 1044}, {1048, 1064}, {1066, 1076}};

// This console's help window: three panes synchronised with the topic, a search tab, beside the console.
constexpr common::HelpWindowType kWindow = {0x732, 0x520, {399, 0, 1019, 600}, 203, 0x4300E, "Korvane", true};

common::HelpModule& Help() {
  static common::HelpModule help(common::HelpSettings{"snapin.chm", "ZHKHelp_SNAPSHOT", "Velmora Tessivane Help",
                                                      "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt", "start.htm",
                                                      kPopupIds, &kWindow});
  return help;
}

}  // namespace

HRESULT HelpInitWindow(HWND main) { return Help().InitWindow(main); }
HRESULT HelpShowTopic(DWORD id, HWND window) { return Help().ShowTopic(id, window); }
void HelpUnload() { Help().Unload(); }

}  // namespace zhk::snapshot
