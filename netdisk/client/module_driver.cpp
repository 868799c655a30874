// The loadable module Kelo: the kernel host looks up and calls its DriverEntry. The module file carries
// the driver's message table, the texts of its event-log entries (%2 the server, %3 the service).
#include "base/message_resource.h"
#include "client/kelo.h"
#include "client/ld.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return kelo::DriverEntry(driver, registry_path);
}

namespace {

constexpr zhk::MessageText kKeloMessages[] = {
    {ULONG(KELO_MSG_LOST), u"Lost connection to \\\\%2\\%3, attempting to reconnect.\r\n"},
    {ULONG(KELO_MSG_FORMED), u"Formed connection to \\\\%2\\%3.\r\n"},
};
ZHK_MESSAGE_RESOURCE(kKeloMessages);

}  // namespace
