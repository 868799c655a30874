// The test build of the module (tests/parts_double.h): every page and wizard of the scope nodes is the
// real one now; the module still answers how many page objects it holds and keeps the log the fixture
// reads.
#include "netdisk/tests/parts_double.h"

#include "com/server.h"
#include "netdisk/page_catcher.h"

namespace {
std::string g_log;
}  // namespace

ZHK_COM_EXPORT std::string* KeloPartsLog() { return &g_log; }
ZHK_COM_EXPORT int KeloPartsPageCount() { return zhk::netdisk::CKELOPropertyPageCatcher::Count(); }
