// zhkwiz: the batch job wizards program. Arguments: [keyword [node [disk]]], or "/Automation".
#include <string>
#include <vector>

#include "base/usage.h"
#include "wizards/zhkwiz.h"

namespace {
CZHKWizApp theApp;

const char kUsage[] =
    "usage: zhkwiz [KEYWORD [NODE [DISK]]]\n"
    "       zhkwiz /Automation\n"
    "KEYWORD names a wizard: CreateSnapshot, DeleteSnapshot, WorkdaySnapshot, SnapshotWatchdog,\n"
    "SnapshotForBackup or RestoreFromSnapshot; without one a dialog asks. NODE defaults to this computer,\n"
    "DISK to \"Virtual Disk 1\". /Automation serves the class ZhkWiz.Application.\n";
}  // namespace

int main(int argc, char** argv) {
  // Before the application object, which needs a display and registers the automation class.
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  theApp.SetArguments(std::vector<std::string>(argv + 1, argv + argc));
  return AfxWinMain(argc, argv);
}
