// Pool tags of the session layer, so that the kernel's leak report names what was left over.
#pragma once

#include "base/types.h"

constexpr ULONG kSmTableTag = MakeTag('S', 'm', 'O', 'h');      // handle tables
constexpr ULONG kSmMdlTag = MakeTag('S', 'm', 'M', 'd');        // MDLs with their buffers
constexpr ULONG kSmTransportTag = MakeTag('S', 'm', 'X', 'p');  // transport requests, connections, lists
