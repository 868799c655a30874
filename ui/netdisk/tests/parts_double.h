// The test build of the module (KeloMgr_testing) installs stand-ins for the pieces still to be built on
// the console's spine: page makers of the scope nodes that only record their call. The log is read
// through the module's export KeloPartsLog().
#pragma once

#include <optional>
#include <string>

#include "client/vyrmgrc.h"

using KeloPartsLogFunction = std::string* (*)();
// How many page objects the module's page list holds (KeloPartsPageCount()).
using KeloPartsPageCountFunction = int (*)();
