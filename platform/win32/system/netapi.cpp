/*
 * Answers a workstation query for the local machine only, packing the reply into one heap block.
 * NetWkstaGetInfo settles the arguments, level and server name before it allocates, and the block
 * it returns stays the caller's until NetApiBufferFree releases it.
 */
#include "win32/netapi.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "base/winerror.h"
#include "registry/store.h"
#include "win32/sysinfo.h"

namespace {

std::u16string LanGroup() {
  std::ifstream in(zhk::registry::NodeRoot() + "/domain");
  std::string domain;
  if (in) std::getline(in, domain);
  while (!domain.empty() && (domain.back() == '\r' || domain.back() == ' ')) domain.pop_back();
  return domain.empty() ? u"WORKGROUP" : zhk::FromAnsi(domain);
}

// Leading backslashes are dropped, so "\\NODE" compares as "NODE"; a name that is empty after that
// counts as this machine.
bool IsThisComputer(std::u16string_view server) {
  while (!server.empty() && server.front() == u'\\') server.remove_prefix(1);
  return server.empty() || zhk::EqualNoCase(server, zhk::win32::LocalComputerName());
}

}  // namespace

NET_API_STATUS NetWkstaGetInfo(const WCHAR* server, DWORD level, LPBYTE* buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (level != 100) return ERROR_INVALID_LEVEL;
  if (server && !IsThisComputer(server)) return ERROR_BAD_NETPATH;
  std::u16string name = zhk::win32::LocalComputerName();
  std::u16string group = LanGroup();
  // The two strings sit right behind the struct, each with its terminator. For "NODE1" and
  // "WORKGROUP" that is (6 + 10) * 2 = 32 extra bytes, so one free releases everything.
  size_t size = sizeof(WKSTA_INFO_100) + (name.size() + 1 + group.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(std::calloc(1, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sizeof(WKSTA_INFO_100));
  info->wki100_platform_id = PLATFORM_ID_NT;
  info->wki100_computername = text;
  std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  info->wki100_langroup = text + name.size() + 1;
  std::memcpy(info->wki100_langroup, group.c_str(), (group.size() + 1) * sizeof(WCHAR));
  info->wki100_ver_major = 4;
  info->wki100_ver_minor = 0;
  *buffer = block;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return NERR_Success;
}
