// zhk-regsvr: registers or unregisters in-process COM server modules in the node's registry (the
// node ZHK_NODE_ROOT names), by loading each module and calling its DllRegisterServer or
// DllUnregisterServer. Installation scripts and the demonstration use it.
//
//   zhk-regsvr [/u] [/s] MODULE...
//     /u  unregister instead of register
//     /s  silent: print nothing on success
//
// Exits 0 when every module answered S_OK, 1 on a usage error, 2 when a module failed (the rest are
// still tried); each failure is one line on standard error with the HRESULT and, where the module
// did not load, the loader's reason.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/usage.h"
#include "com/objbase.h"

namespace {

const char kUsage[] =
    "usage: zhk-regsvr [/u] [/s] MODULE...\n"
    "  /u  unregister instead of register\n"
    "  /s  silent: print nothing on success\n"
    "Exit 0 when every module answered S_OK, 1 on a usage error, 2 when a module failed.\n";

int Usage(const std::string& what) {
  zhk::UsageError("zhk-regsvr", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-regsvr");
  bool unregister = false;
  bool silent = false;
  std::vector<std::string> modules;
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] == '/' && a[1] != 0 && a[2] == 0) {
      switch (a[1]) {
        case 'u': case 'U': unregister = true; break;
        case 's': case 'S': silent = true; break;
        default:
          return Usage(std::string("unknown switch ") + a);
      }
    } else if (a[0] == '-') {
      return Usage(std::string("unknown option ") + a);
    } else if (a[0] != 0) {
      // The loader takes absolute paths only.
      modules.push_back(std::filesystem::absolute(a).lexically_normal().string());
    }
  }
  if (modules.empty()) return Usage("a module is needed");

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fprintf(stderr, "zhk-regsvr: COM could not be initialised\n");
    return 2;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  int rc = 0;
  for (const std::string& m : modules) {
    HRESULT hr = unregister ? zhk::com::UnregisterServerModule(m) : zhk::com::RegisterServerModule(m);
    if (hr == S_OK) {
      if (!silent) std::printf("%s in %s succeeded.\n", entry, m.c_str());
      continue;
    }
    // The loader's reason belongs to this module only when the module or its entry was not found.
    std::string why = hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL ? zhk::com::LastLoadError() : "";
    std::fprintf(stderr, "zhk-regsvr: %s in %s failed with 0x%08X%s%s\n", entry, m.c_str(), unsigned(hr),
                 why.empty() ? "" : ": ", why.c_str());
    rc = 2;
  }
  CoUninitialize();
  return rc;
}
