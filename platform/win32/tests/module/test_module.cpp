// A module for the loader's tests: one entry point that answers a fixed number, and a message table
// that its file carries (read as data by LoadLibraryExW).
#include "base/message_resource.h"

extern "C" __attribute__((visibility("default"))) int ZhkTestModuleAnswer() { return 4242; }

namespace {
constexpr zhk::MessageText kTestModuleMessages[] = {
    {0x40070001, u"The test module's message about %2.\r\n"},
    {0xC0070009, u"Pool %2 of %1 is full.\r\n"},
};
ZHK_MESSAGE_RESOURCE(kTestModuleMessages);
}  // namespace
