// A module for the registration engine's tests. FIXTURE_RESULT is what its registration entry points
// answer (FIXTURE_THROWS: they throw; FIXTURE_NO_ENTRY: it has none); each call appends
// "<FIXTURE_NAME> register" or "... unregister" to the file ZHK_SETUP_FIXTURE_LOG names.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

void Log(const char* what) {
  const char* path = std::getenv("ZHK_SETUP_FIXTURE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", FIXTURE_NAME, what);
    std::fclose(f);
  }
}

}  // namespace

#ifndef FIXTURE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
  Log("register");
#ifdef FIXTURE_THROWS
  throw std::runtime_error("registration failed");
#else
  return int(FIXTURE_RESULT);
#endif
}

extern "C" __attribute__((visibility("default"))) int DllUnregisterServer() {
  Log("unregister");
#ifdef FIXTURE_THROWS
  throw std::runtime_error("unregistration failed");
#else
  return int(FIXTURE_RESULT);
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int FixtureOnly() { return 0; }
#endif
