// Varuveriv: hands a registration file to the registration engine.
//
//   ZIZARU [/V] [/U] registration_file
//     /U  unregister the file's components (in reverse order)
//     /V  verbose: success messages too
//
// Exits with the engine's code (0 when every entry succeeded); a wrong command line prints the usage to
// standard output and exits 1; --help, -h and /? print it and exit 0. A registration file that cannot
// be read (a mistyped name) registers nothing: it is reported as a file the engine cannot locate, with
// its code, not as a run in which every entry succeeded.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/usage.h"
#include "setup/common/switches.h"
#include "setup/kolreg/kolreg.h"
#include "setup/kolreg/texts.h"
#include "ui/dialogs/dialogs.h"

namespace {

const char kUsage[] =
    "COM Registration Program (ZIZARU) v1.00.000\n"
    "Copyright (C) Korvane. All rights reserved.\n"
    "Usage: ZIZARU [/V] [/U] registration_file\n"
    "              /U   - Unregister components\n"
    "              /V   - Verbose\n";

int Usage() {
  std::fputs(kUsage, stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("Varuveriv");
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  ZizaruSwitch options[] = {
      {0, kSwitchPlain, "U", 0, nullptr},
      {1, kSwitchPlain, "V", 0, nullptr},
  };
  int count = argc;
  if (ParseSwitches(options, 2, &count, argv) != 0 || count != 2) return Usage();
  if (access(argv[1], R_OK) != 0) {
    char text[2048];
    std::snprintf(text, sizeof text, zhk::kolreg::Text(zhk::kolreg::IDS_FILE_NOT_FOUND), argv[1]);
    MessageBoxA(nullptr, text, zhk::kolreg::Text(zhk::kolreg::IDS_CAPTION_FAILURE), MB_OK);
    return KOLREG_DLL_NOT_LOADED;
  }
  const int verbose = QuerySwitch(1) == kSwitchWasSeen ? 1 : 0;
  if (QuerySwitch(0) == kSwitchWasSeen) return UnregisterZIZARUFile(verbose, argv[1]);
  return ProcessZIZARUFile(1, verbose, argv[1]);
}
