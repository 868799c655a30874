// The loadable module Kelo_Support: the kernel host looks up and calls its DriverEntry.
#include "support/kelo_support.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return kelosupport::DriverEntry(driver, registry_path);
}
