// Runs zhk-console, the program, with a script of user actions (console/program/script.h) on a node made
// for tests, as the end-to-end tests of the consoles do.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/run_as.h"

namespace zhk::e2e {

// Qt and fontconfig keep caches for the life of the program; the leak checker of its sanitizer build lets
// go of what those libraries' own frames allocated. Set for the programs this process starts.
inline void SuppressGuiLibraryLeaks(const std::string& dir) {
  const std::string suppressions = dir + "/console-lsan.supp";
  std::ofstream(suppressions) << "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libfontconfig\n"
                                 "leak:libfreetype\nleak:libglib-2.0\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
}

// Writes `steps` to `dir`/`name` and runs `program` --script on it, followed by `args` (a console file,
// the snap-ins' arguments); its exit code, what it printed in *output.
inline int RunConsoleScript(const std::string& program, const std::string& dir, const std::string& name,
                            const std::string& steps, const std::vector<std::string>& args, Output* output) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << steps;
  std::vector<std::string> all = {"--script", path};
  all.insert(all.end(), args.begin(), args.end());
  return RunAs(nullptr, program, all, output, dir);
}

}  // namespace zhk::e2e
