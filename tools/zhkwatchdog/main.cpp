/*
 * Runs the watchdog between COM start-up and shutdown and returns its exit code; if COM cannot
 * start, it exits 2 without calling WatchdogMain.
 */
#include <cstdio>

#include "base/usage.h"
#include "com/objbase.h"
#include "zhkwatchdog/watchdog.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("ZHKWatchdog");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ZHKWatchdog: COM cannot be initialised (0x%08X).\n", unsigned(hr));
    return 2;
  }
  int code = zhk::watchdog::WatchdogMain(argc, argv, stdout, stderr);
  CoUninitialize();
  return code;
}
