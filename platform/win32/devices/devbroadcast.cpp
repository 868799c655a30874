/*
 * Turns volume arrival and removal broadcasts into lines of a log file and parses them back. A
 * broadcast passes the flag check and the volume-record check, then is formatted as one line and
 * appended; past the flag check the sender gets 1 whether or not a line was written. The writer's
 * format string and the reader's scan pattern list the same fields in the same order and must
 * change together.
 */
#include "win32/devbroadcast.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/fdio.h"
#include "base/winerror.h"
#include "registry/store.h"
#include "win32/errors.h"

namespace zhk::win32 {
namespace {

// The base name of the module holding `address`, without "lib" and ".so": "qlapi" for libqlapi.so.
std::string ModuleName(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "unknown";
  // A module loaded through its descriptor (base/trust.h) is known as "/proc/self/fd/N": its file's
  // own name is the one the descriptor leads to.
  char resolved[PATH_MAX];
  std::string name = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  name = name.substr(name.rfind('/') + 1);
  // The length checks keep a bare ".so" or "lib" from shrinking to nothing: "libqlapi.so" becomes
  // "libqlapi", then "qlapi", while "lib.so" stops at "lib".
  if (name.size() > 3 && name.ends_with(".so")) name.resize(name.size() - 3);
  if (name.size() > 3 && name.starts_with("lib")) name = name.substr(3);
  return name.empty() ? "unknown" : name;
}

void Record(const std::string& sender, DWORD flags, DWORD recipients, WPARAM event, const DEV_BROADCAST_VOLUME& v) {
  char line[320];
  int n = std::snprintf(line, sizeof line,
                        "message=0x%04x event=0x%04x size=%u type=%u mask=0x%08x flags=0x%04x bsf=0x%08x "
                        "recipients=%u library=%.63s pid=%d\n",
                        WM_DEVICECHANGE, unsigned(event), v.dbcv_size, v.dbcv_devicetype, v.dbcv_unitmask,
                        v.dbcv_flags, flags, recipients, sender.c_str(), int(getpid()));
  // A line that does not fit is dropped whole: a cut one would lose its newline and run into the
  // next record.
  if (n <= 0 || size_t(n) >= sizeof line) return;
  std::string path = DeviceBroadcastLogPath();
  std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0755);
  int fd = OpenCappedLog(path, kDeviceBroadcastLogCap, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, size_t(n));
  (void)written;
  close(fd);
}

}  // namespace

std::string DeviceBroadcastLogPath() { return zhk::registry::NodeRoot() + "/log/device-broadcasts.log"; }

LONG BroadcastSystemMessageAs(const char* sender, DWORD flags, DWORD* recipients, UINT message, WPARAM wparam,
                              LPARAM lparam) {
  if ((flags & BSF_QUERY) && (flags & BSF_POSTMESSAGE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  DWORD to = recipients ? *recipients : BSM_ALLCOMPONENTS;
  if (message == WM_DEVICECHANGE && lparam != 0) {
    const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
    // The size is tested before the copy, which reads all 20 bytes of a volume record.
    if (hdr->dbch_devicetype == DBT_DEVTYP_VOLUME && hdr->dbch_size >= sizeof(DEV_BROADCAST_VOLUME)) {
      DEV_BROADCAST_VOLUME v;
      std::memcpy(&v, hdr, sizeof v);
      Record(sender ? sender : "unknown", flags, to, wparam, v);
    }
  }
  return 1;
}

std::vector<DeviceBroadcast> ReadDeviceBroadcasts() {
  std::vector<DeviceBroadcast> out;
  std::ifstream moved(DeviceBroadcastLogPath() + ".1"), current(DeviceBroadcastLogPath());
  std::string line;
  // The moved log is read to its end first; its stream then stays failed, so each later pass falls
  // through to the current log. A missing file counts as empty.
  while (std::getline(moved, line) || std::getline(current, line)) {
    unsigned message = 0, event = 0, size = 0, type = 0, mask = 0, flags = 0, bsf = 0, recipients = 0;
    char sender[64] = {};
    // All nine fields up to library must parse; the pid after them is left unread. A
    // mask=0x00000010 gives bit 4, the letter E.
    if (std::sscanf(line.c_str(),
                    "message=0x%x event=0x%x size=%u type=%u mask=0x%x flags=0x%x bsf=0x%x recipients=%u "
                    "library=%63s",
                    &message, &event, &size, &type, &mask, &flags, &bsf, &recipients, sender) != 9) {
      continue;
    }
    if (message != WM_DEVICECHANGE || size != sizeof(DEV_BROADCAST_VOLUME) || type != DBT_DEVTYP_VOLUME) continue;
    out.push_back({event, mask, USHORT(flags), bsf, recipients, sender});
  }
  return out;
}

}  // namespace zhk::win32

// The return address must be taken here, where it lies in the calling module; in a helper it would
// lie in this one.
LONG BroadcastSystemMessageW(DWORD flags, DWORD* recipients, UINT message, WPARAM wparam, LPARAM lparam) {
  return zhk::win32::BroadcastSystemMessageAs(zhk::win32::ModuleName(__builtin_return_address(0)).c_str(), flags,
                                              recipients, message, wparam, lparam);
}
