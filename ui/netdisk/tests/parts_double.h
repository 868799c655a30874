// The test build of the module (KeloMgr_testing) installs stand-ins for the pieces later built on the
// console's spine: a result-pane component that shows nothing and page makers that only record their
// call. The log is read through the module's export KeloPartsLog().
#pragma once

#include <string>

using KeloPartsLogFunction = std::string* (*)();
