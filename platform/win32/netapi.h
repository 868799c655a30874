// The network API's workstation query: NetWkstaGetInfo at level 100 (the computer's name and its LAN
// group) and NetApiBufferFree.
//
// The computer's name is GetComputerNameW's (win32/sysinfo.h). The LAN group is the node's domain (the
// first line of the file "domain" in the node's root, as the caller check reads it), else "WORKGROUP".
// Only this computer answers: a server name is refused unless it names this computer.
#pragma once

#include "base/types.h"

using NET_API_STATUS = DWORD;
using LPBYTE = BYTE*;
using LMSTR = WCHAR*;

constexpr DWORD PLATFORM_ID_NT = 500;
constexpr NET_API_STATUS NERR_Success = 0;

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;  // PLATFORM_ID_NT
  LMSTR wki100_computername;
  LMSTR wki100_langroup;
  DWORD wki100_ver_major;    // 4
  DWORD wki100_ver_minor;    // 0
};

// *buffer receives one WKSTA_INFO_100 and its strings in one block, freed with NetApiBufferFree.
// ERROR_INVALID_LEVEL (124) for any other level, ERROR_INVALID_PARAMETER (87) for a null buffer,
// ERROR_BAD_NETPATH (53) for another computer's name, ERROR_NOT_ENOUGH_MEMORY (8).
NET_API_STATUS NetWkstaGetInfo(const WCHAR* server, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(void* buffer);
