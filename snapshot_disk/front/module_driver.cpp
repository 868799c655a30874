// The loadable module QlDriver: the kernel host looks up and calls its DriverEntry.
#include "snapshot_disk/front/ql_driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return qldriver::DriverEntry(driver, registry_path);
}
