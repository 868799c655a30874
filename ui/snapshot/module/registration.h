// The snapshot console's registration: the snap-in's keys under "Software\Microsoft\MMC" (its
// "NameString", "About", "StandAlone" and node types; each node type's empty "Extensions" subkeys,
// where extensions register) and the COM registration of its two classes.
#pragma once

#include <string>

#include "base/types.h"

namespace zhk::snapshot {

// `module_path`: the absolute path of the module COM loads. Answers the COM registration's result;
// the MMC keys' failures are not reported.
HRESULT RegisterSnapin(const std::string& module_path);
// Removes every key RegisterSnapin writes, each after its subkeys. S_OK.
HRESULT UnregisterSnapin(const std::string& module_path);

}  // namespace zhk::snapshot
