// The loadable module Kelo_Server: the kernel host looks up and calls its DriverEntry.
#include "server/kelo_server.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return keloserver::DriverEntry(driver, registry_path);
}
