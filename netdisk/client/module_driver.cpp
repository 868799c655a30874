// The loadable module Kelo: the kernel host looks up and calls its DriverEntry.
#include "client/kelo.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return kelo::DriverEntry(driver, registry_path);
}
