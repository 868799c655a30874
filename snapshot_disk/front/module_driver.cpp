// The loadable module QlDriver: the kernel host looks up and calls its DriverEntry. The module file
// carries the driver's message table, the texts of its event-log entries (ql_messages.h).
#include "base/message_resource.h"
#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_messages.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return qldriver::DriverEntry(driver, registry_path);
}

namespace {

ZHK_MESSAGE_RESOURCE(kQlDriverMessages);

}  // namespace
