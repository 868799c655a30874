// zhkwiz: the batch job wizards program. Arguments: [keyword [node [disk]]], or "/Automation".
#include <string>
#include <vector>

#include "wizards/zhkwiz.h"

namespace {
CZHKWizApp theApp;
}

int main(int argc, char** argv) {
  theApp.SetArguments(std::vector<std::string>(argv + 1, argv + argc));
  return AfxWinMain(argc, argv);
}
