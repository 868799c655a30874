// The service control manager's API over the node's registry and zhk-node (see win32/services.h).
#include "win32/services.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/service_wire.h"
#include "win32/sysinfo.h"

namespace zhk::win32 {
namespace {

using registry::KeyId;
using registry::Store;
using registry::Value;

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr char16_t kNodeKey[] = u"SYSTEM\\CurrentControlSet\\Control\\ZhkNode";

// Rights every local user may hold.
constexpr DWORD kManagerQueryRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                      SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Interrogation asks zhk-node, whose socket lets only administrators in.
constexpr DWORD kServiceQueryRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                      SERVICE_INTERROGATE | READ_CONTROL;

// Replaces the generic bits with specific rights and adds connect in each case, so later calls
// need not test for it. MAXIMUM_ALLOWED is dropped and grants nothing by itself. GENERIC_READ
// becomes READ_CONTROL, enumerate, query lock status and connect, all within kManagerQueryRights,
// so it needs no administrator; GENERIC_WRITE adds create rights and does.
DWORD MapManagerAccess(DWORD desired) {
  DWORD access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) access |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (desired & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (desired & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (desired & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  return access | SC_MANAGER_CONNECT;
}

// Works as MapManagerAccess does, but adds no right by default: a desired access of 0, or
// MAXIMUM_ALLOWED alone, gives a handle that can be closed but fails the access checks of the
// calls below.
DWORD MapServiceAccess(DWORD desired) {
  DWORD access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) {
    access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  }
  if (desired & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG;
  if (desired & GENERIC_EXECUTE) access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                           SERVICE_USER_DEFINED_CONTROL;
  if (desired & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  return access;
}

// One type serves manager and service handles, told apart by `manager`. The rights are settled
// when the handle is made, and later calls test `access` instead of asking who the caller is. A
// service is held by name, not by key, so each call looks its key up again and notices a deletion
// made through another handle.
struct ScHandleObject final : HandleObject {
  const char* KindName() const override { return manager ? "ServiceManager" : "Service"; }
  bool manager = false;
  DWORD access = 0;
  Store* store = nullptr;
  std::u16string name;  // a service's name as registered
  // Set by DeleteService. A second delete through this object then fails, even if a new service of
  // the same name exists by now.
  bool deleted = false;
};

SC_HANDLE ToScHandle(HANDLE h) { return reinterpret_cast<SC_HANDLE>(h); }

// Gives null for a closed or foreign handle and for the wrong one of the two kinds. The returned
// pointer keeps the object alive for the whole call, even if another thread closes the handle
// meanwhile.
std::shared_ptr<ScHandleObject> Reference(SC_HANDLE handle, bool manager) {
  auto object = ReferenceHandleAs<ScHandleObject>(reinterpret_cast<HANDLE>(handle));
  if (!object || object->manager != manager) return nullptr;
  return object;
}

// The node's root: the folder of its registry store.
std::string RootOf(const Store* store) {
  const std::string& path = store->path();
  size_t cut = path.rfind('/');
  // "/srv/node/registry.db" gives "/srv/node", and a bare file name gives the current folder. A
  // store directly under "/" gives an empty string, which still works because the path helpers
  // append "/run/...".
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// Creates the key if it is absent, so that a lookup in a fresh registry ends in "no such service"
// and not in an error about the parent key.
DWORD ServicesKey(Store* store, KeyId* key) {
  KeyId machine;
  if (DWORD e = store->RootKey(registry::Root::LocalMachine, &machine)) return e;
  return store->CreateKey(machine, kServicesKey, key);
}

// The service's key and its registered spelling; ERROR_SERVICE_DOES_NOT_EXIST for no service.
DWORD OpenServiceKey(Store* store, std::u16string_view name, KeyId* key, std::u16string* spelling = nullptr) {
  // Tested before the store sees the name: OpenKey takes whole paths, so a name with a backslash
  // would reach into the subkeys of a service.
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  KeyId services;
  if (DWORD e = ServicesKey(store, &services)) return e;
  DWORD e = store->OpenKey(services, name, key);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_KEY_DELETED) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  Value type;
  // A key counts as a service once it has a "Type". CreateServiceW writes that value last, so a
  // key that is still being filled, or was abandoned halfway, looks like no service here.
  e = store->GetValue(*key, u"Type", &type);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_KEY_DELETED) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  // The caller's spelling may differ in case from the registered one. The status file is named
  // after the service and file names are case-sensitive, so handles must carry the registered
  // form: the last part of the key's path, "Foo" for "...\Services\Foo".
  if (spelling) {
    std::u16string path;
    if (DWORD p = store->KeyPath(*key, &path)) return p;
    *spelling = path.substr(path.rfind(u'\\') + 1);
  }
  return ERROR_SUCCESS;
}

// A missing value, one that is not a DWORD, and zero all mean that the service is not marked.
bool MarkedForDelete(Store* store, KeyId key) {
  Value v;
  DWORD flag = 0;
  return store->GetValue(key, u"DeleteFlag", &v) == ERROR_SUCCESS && v.AsDword(&flag) && flag != 0;
}

DWORD DwordValue(Store* store, KeyId key, std::u16string_view name, DWORD fallback) {
  Value v;
  DWORD d = 0;
  return store->GetValue(key, name, &v) == ERROR_SUCCESS && v.AsDword(&d) ? d : fallback;
}

bool IsMemberOf(gid_t gid) {
  // The effective group is tested by itself because getgroups() need not include it in its list.
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  // Eight spare entries allow for a list that grows between the two calls. If it outgrows them,
  // the second call returns -1 and the answer is no.
  std::vector<gid_t> groups(size_t(n) + 8);
  n = getgroups(int(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// The service's status for a handle: what zhk-node recorded, or stopped.
SERVICE_STATUS CurrentStatus(Store* store, const std::u16string& name, KeyId key) {
  SERVICE_STATUS status{};
  pid_t pid = 0;
  // The read fails when the node does not run, when there is no status file and when its line does
  // not parse; all three are shown as stopped. The type then comes from the registry, or is
  // own-process if the key cannot be read.
  if (!scm::ReadServiceStatus(RootOf(store), ToUtf8(name), &status, &pid)) {
    status = SERVICE_STATUS{};
    status.dwServiceType = DwordValue(store, key, u"Type", SERVICE_WIN32_OWN_PROCESS);
    status.dwCurrentState = SERVICE_STOPPED;
  }
  return status;
}

}  // namespace

bool ValidServiceName(std::u16string_view name) {
  // The name becomes a registry key and part of a file name under run/, so separators must not get
  // through, and the ban on a leading dot also rules out "." and "..". SendRequest copies the name
  // without testing its length and relies on this limit. "my.service-2" passes; "-x", ".x" and
  // "a/b" do not.
  if (name.empty() || name.size() > scm::kMaxNameUnits || name[0] == u'.' || name[0] == u'-') return false;
  for (char16_t c : name) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
              c == u'-' || c == u'.';
    if (!ok) return false;
  }
  // These two names are reserved in any casing, so "ZHK-Node" is refused as well.
  return !EqualNoCase(name, u"zhk-node") && !EqualNoCase(name, u"kernel-host");
}

bool NodeAdministratorsGid(gid_t* gid) {
  std::string group = "zhk-administrators";
  // The default group stands if the store, the key or the value is missing. A value that is
  // present but empty is different: it means no group at all, and then root alone is an
  // administrator.
  if (Store* store = registry::NodeStore()) {
    KeyId machine, key;
    Value v;
    std::u16string name;
    if (store->RootKey(registry::Root::LocalMachine, &machine) == ERROR_SUCCESS &&
        store->OpenKey(machine, kNodeKey, &key) == ERROR_SUCCESS &&
        store->GetValue(key, u"AdministratorsGroup", &v) == ERROR_SUCCESS && v.AsString(&name)) {
      group = ToUtf8(name);
    }
  }
  if (group.empty()) return false;
  // A group whose entry does not fit into this buffer makes getgrnam_r fail with ERANGE and is
  // treated as if it did not exist.
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  if (getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

bool CallerIsNodeAdministrator() {
  if (geteuid() == 0) return true;
  gid_t gid;
  return NodeAdministratorsGid(&gid) && IsMemberOf(gid);
}

// The handle needs both SERVICE_QUERY_STATUS and SERVICE_STOP. Returns an error code and not a
// BOOL, with a service that is already stopped counting as success.
DWORD StopServiceAndWait(SC_HANDLE service, DWORD timeout_ms) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return GetLastError();
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
  // "Not active" is no failure here: the service may have stopped between the query and the
  // control, and the loop below then finds it stopped.
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return GetLastError();
  }
  // The clock starts after the control has returned, so the time ControlService itself takes comes
  // on top of timeout_ms. The state is read before the deadline is tested, so even a timeout of 0
  // gets one look at it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    if (std::chrono::steady_clock::now() > deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop ends on a stopped service or on a failed query. A failed query leaves `status` as it
  // was, so the last error tells what went wrong.
  return status.dwCurrentState == SERVICE_STOPPED ? ERROR_SUCCESS : GetLastError();
}

const char* ServiceStateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start pending";
    case SERVICE_STOP_PENDING: return "stop pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue pending";
    case SERVICE_PAUSE_PENDING: return "pause pending";
    case SERVICE_PAUSED: return "paused";
    default: return "unknown";
  }
}

namespace scm {

std::string ControlSocketPath(const std::string& root) { return root + "/run/scm.sock"; }
std::string SupervisorLockPath(const std::string& root) { return root + "/run/zhk-node.lock"; }
std::string StatusFilePath(const std::string& root, const std::string& name) {
  return root + "/run/" + name + ".status";
}

std::string FormatStatusLine(const SERVICE_STATUS& s, pid_t pid) {
  // The longest line fits: seven numbers of up to 10 digits, a pid of up to 11 characters, seven
  // spaces and the newline make 89. The field order must match ParseStatusLine; a running service
  // that accepts a stop gives "16 4 1 0 0 0 0 1234".
  char line[160];
  std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %d\n", s.dwServiceType, s.dwCurrentState,
                s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint,
                int(pid));
  return line;
}

bool ParseStatusLine(const std::string& line, SERVICE_STATUS* status, pid_t* pid) {
  std::istringstream in(line);
  unsigned long long f[7];
  long long p = 0;
  // Read into a wider type so that 4294967296 is refused and not cut down to 0. A "-1" wraps to a
  // huge number in the stream and fails the same test.
  for (auto& v : f) {
    if (!(in >> v) || v > 0xFFFFFFFFull) return false;
  }
  if (!(in >> p) || p < 0 || p > INT32_MAX) return false;
  std::string rest;
  // Anything after the pid makes the line invalid. The outputs are written only after all checks,
  // so a failed parse leaves the caller's values alone.
  if (in >> rest) return false;
  SERVICE_STATUS s{DWORD(f[0]), DWORD(f[1]), DWORD(f[2]), DWORD(f[3]), DWORD(f[4]), DWORD(f[5]), DWORD(f[6])};
  if (s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > SERVICE_PAUSED) return false;
  *status = s;
  *pid = pid_t(p);
  return true;
}

bool WriteStatusFile(const std::string& root, const std::string& name, const SERVICE_STATUS& status, pid_t pid) {
  std::string path = StatusFilePath(root, name);
  // The line goes to a second file that is then renamed over the first, so a reader finds the old
  // line or the new one but never half of one. The temporary name is fixed, so a service's status
  // must have one writer at a time.
  std::string tmp = path + ".tmp";
  std::string line = FormatStatusLine(status, pid);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
  // The umask narrows the mode given to open(): under 027 the 0644 becomes 0640, and other users
  // could not read the status.
  fchmod(fd, 0644);
  close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

namespace {

// Whether the kernel lists an exclusive flock on the file with inode `inode` (/proc/locks, which
// every user reads: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:131 0 EOF"; a waiter's line has "->"
// after its number). The device is not compared: some file systems show stat() another device
// number than the one the kernel lists.
bool ExclusiveFlockListed(ino_t inode) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, file;
    // In a waiter's line the "->" lands in `kind`, so the line is skipped: a waiter does not hold
    // the lock yet.
    if (!(words >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || access != "WRITE") continue;
    unsigned major = 0, minor = 0;
    unsigned long long listed = 0;
    // The device numbers are hexadecimal but the inode is decimal: "fe:00:131" gives inode 131.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &listed) == 3 && listed == inode) return true;
  }
  return false;
}

}  // namespace

// Probes the lock without waiting: a shared lock is refused with EWOULDBLOCK while someone holds
// the exclusive one. Probes are shared so that two of them at once do not take each other for a
// running node. A missing lock file, or a symbolic link in its place, counts as not running.
bool SupervisorRunning(const std::string& root) {
  const std::string path = SupervisorLockPath(root);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // The lock is for its owner alone (anyone who could open it could hold it and keep the node
    // from starting): another user asks the kernel whether it is held.
    struct stat st {};
    // errno is tested first because lstat() may overwrite it.
    return errno == EACCES && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ExclusiveFlockListed(st.st_ino);
  }
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // drops a lock taken by the probe
  return held;
}

// An empty result means that the node runs, so callers can test the text itself and print it if
// there is any.
std::string NodeNotRunning(const std::string& root) {
  if (SupervisorRunning(root)) return "";
  return "the node at " + root + " does not run (zhk-node start --root " + root + " starts it)";
}

bool ReadServiceStatus(const std::string& root, const std::string& name, SERVICE_STATUS* status, pid_t* pid) {
  // A status file can outlive the node that wrote it. Without this test, a service would still be
  // shown as running after the node was killed.
  if (!SupervisorRunning(root)) return false;
  std::ifstream in(StatusFilePath(root, name));
  std::string line;
  return std::getline(in, line) && ParseStatusLine(line, status, pid);
}

DWORD SendScmRequest(const std::string& root, const ScmRequest& request, ScmReply* reply) {
  std::string path = ControlSocketPath(root);
  sockaddr_un addr{};
  // sun_path holds 108 bytes on Linux with the terminator, so the longest path is 107.
  // "/run/scm.sock" takes 13 of them, which leaves 94 bytes for the root.
  if (path.size() >= sizeof addr.sun_path) return ERROR_BAD_PATHNAME;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (!SupervisorRunning(root)) return ERROR_SERVICE_NOT_ACTIVE;
  // A SOCK_SEQPACKET socket keeps message boundaries, so one send and one recv carry a whole
  // structure and a size that does not match shows a malformed reply.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result = (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
  } else {
    // The wait for a reply is five seconds longer than kControlTimeoutMs, in whole seconds. When
    // it runs out, recv fails with EAGAIN, which becomes ERROR_SERVICE_REQUEST_TIMEOUT below.
    timeval tv{(kControlTimeoutMs + 5000) / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    // zhk-node closes the connection of a caller it refuses, before or after the request came.
    if (send(fd, &request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
      result = (errno == EPIPE || errno == ECONNRESET) ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
    } else {
      do {
        n = recv(fd, reply, sizeof *reply, 0);
      } while (n < 0 && errno == EINTR);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        result = ERROR_ACCESS_DENIED;
      } else if (n != ssize_t(sizeof *reply) || reply->magic != kRequestMagic) {
        result = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                                     : ERROR_INVALID_DATA;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace scm
}  // namespace zhk::win32

using zhk::FromUtf8;
using zhk::ToUtf8;
using zhk::win32::Fail;
using zhk::win32::ScHandleObject;

SC_HANDLE OpenSCManagerW(const WCHAR* machine, const WCHAR* database, DWORD desired_access) {
  // Null, an empty name and this computer's own name all mean the local manager. Leading
  // backslashes are removed first, so "\\HOST" is compared as "HOST".
  std::u16string name = machine ? machine : u"";
  while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
  if (!name.empty() && !zhk::EqualNoCase(name, zhk::win32::LocalComputerName())) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  if (database && *database && !zhk::EqualNoCase(database, u"ServicesActive")) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  zhk::registry::Store* store = zhk::registry::NodeStore();
  if (!store) {
    SetLastError(ERROR_CANTOPEN);
    return nullptr;
  }
  DWORD access = zhk::win32::MapManagerAccess(desired_access);
  // Administrators are told apart here, when the handle is opened. Later calls rely on the rights
  // stored in it: a handle with SC_MANAGER_CREATE_SERVICE is enough for CreateServiceW.
  if ((access & ~zhk::win32::kManagerQueryRights) && !zhk::win32::CallerIsNodeAdministrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto object = std::make_shared<ScHandleObject>();
  object->manager = true;
  object->access = access;
  object->store = store;
  return zhk::win32::ToScHandle(zhk::win32::InsertHandle(std::move(object)));
}

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired_access) {
  std::u16string m = machine ? zhk::FromAnsi(machine) : u"", d = database ? zhk::FromAnsi(database) : u"";
  return OpenSCManagerW(machine ? m.c_str() : nullptr, database ? d.c_str() : nullptr, desired_access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* service_name, DWORD desired_access) {
  auto m = zhk::win32::Reference(manager, true);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!service_name) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (!*service_name) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  zhk::registry::KeyId key;
  std::u16string spelling;
  // The lookup comes before the rights check, so an unknown name gives
  // ERROR_SERVICE_DOES_NOT_EXIST to any caller. A service that is marked for deletion can still be
  // opened, because the lookup does not read "DeleteFlag".
  if (DWORD e = zhk::win32::OpenServiceKey(m->store, service_name, &key, &spelling)) {
    SetLastError(e);
    return nullptr;
  }
  DWORD access = zhk::win32::MapServiceAccess(desired_access);
  if ((access & ~zhk::win32::kServiceQueryRights) && !zhk::win32::CallerIsNodeAdministrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto object = std::make_shared<ScHandleObject>();
  object->access = access;
  object->store = m->store;
  object->name = spelling;
  return zhk::win32::ToScHandle(zhk::win32::InsertHandle(std::move(object)));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name, DWORD desired_access) {
  // Null is passed on as null so that it gives ERROR_INVALID_ADDRESS; an empty string gives
  // ERROR_INVALID_NAME.
  if (!service_name) return OpenServiceW(manager, nullptr, desired_access);
  std::u16string name = zhk::FromAnsi(service_name);
  return OpenServiceW(manager, name.c_str(), desired_access);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const WCHAR* service_name, const WCHAR* display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type, DWORD error_control,
                         const WCHAR* binary_path_name, const WCHAR* load_order_group, DWORD* tag_id,
                         const WCHAR* dependencies, const WCHAR* service_start_name, const WCHAR* password) {
  using zhk::registry::Value;
  (void)password;  // never stored: services run as the node's service account
  auto m = zhk::win32::Reference(manager, true);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(m->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!service_name || !zhk::win32::ValidServiceName(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The interactive flag is taken off to find the base type. It may accompany a program but is
  // refused below for a driver, and a value that combines several base types matches none of the
  // four.
  DWORD base_type = service_type & ~SERVICE_INTERACTIVE_PROCESS;
  bool driver = base_type == SERVICE_KERNEL_DRIVER || base_type == SERVICE_FILE_SYSTEM_DRIVER;
  bool program = base_type == SERVICE_WIN32_OWN_PROCESS || base_type == SERVICE_WIN32_SHARE_PROCESS;
  std::u16string image = binary_path_name ? binary_path_name : u"";
  std::vector<std::u16string> depends;
  // The list is a run of strings ended by an empty one. For "a\0bc\0\0" the pointer moves by 2,
  // then by 3, and stops at the final terminator.
  for (const WCHAR* d = dependencies; d && *d; d += std::char_traits<char16_t>::length(d) + 1) {
    depends.emplace_back(d);
    if (!zhk::win32::ValidServiceName(d)) {  // "+group" entries included: groups are not kept
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  // Programs start automatically, on demand or not at all; the two earlier start types are for
  // drivers. The image must begin with "/", so a quoted or relative path is refused.
  if ((!driver && !program) || (driver && (service_type & SERVICE_INTERACTIVE_PROCESS)) ||
      start_type > SERVICE_DISABLED || (program && start_type < SERVICE_AUTO_START) ||
      error_control > SERVICE_ERROR_CRITICAL || image.empty() || image[0] != u'/' ||
      image.find(u'\0') != std::u16string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  zhk::registry::Store* store = m->store;
  zhk::registry::KeyId services, key;
  bool created = false;
  DWORD e = zhk::win32::ServicesKey(store, &services);
  if (!e) e = store->CreateKey(services, service_name, &key, &created);
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  Value existing;
  // Waits up to 20 times 10 ms, about 200 ms in all, for the other creator to finish. If "Type" is
  // still missing after that, this call takes the key over and fills it itself.
  if (!created) {
    // Another creator may be writing it: a key whose "Type" does not come soon is a leftover.
    for (int i = 0; i < 20 && store->GetValue(key, u"Type", &existing) == ERROR_FILE_NOT_FOUND; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (store->GetValue(key, u"Type", &existing) != ERROR_FILE_NOT_FOUND) {
      SetLastError(zhk::win32::MarkedForDelete(store, key) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  std::u16string account = service_start_name && *service_start_name ? service_start_name : u"";
  if (account.empty() && program) account = u"LocalSystem";
  // After the first failure the remaining writes are skipped. What stays behind is a key without
  // "Type", which OpenServiceKey does not count as a service and a later create can take over.
  e = store->SetValue(key, u"Start", Value::Dword(start_type));
  if (!e) e = store->SetValue(key, u"ErrorControl", Value::Dword(error_control));
  if (!e) e = store->SetValue(key, u"ImagePath", Value::ExpandSz(image));
  if (!e && display_name && *display_name) e = store->SetValue(key, u"DisplayName", Value::Sz(display_name));
  if (!e && load_order_group && *load_order_group) e = store->SetValue(key, u"Group", Value::Sz(load_order_group));
  if (!e && !depends.empty()) e = store->SetValue(key, u"DependOnService", Value::MultiSz(depends));
  if (!e && !account.empty()) e = store->SetValue(key, u"ObjectName", Value::Sz(account));
  if (!e) {
    // "Type" last: only now is the key a service.
    Value type = Value::Dword(service_type);
    bool swapped = false;
    // Sets the value only if there is none yet. If two callers fill the same key, one of them wins
    // here and the other gets ERROR_SERVICE_EXISTS.
    e = store->CompareAndSetValue(key, u"Type", nullptr, &type, &swapped);
    if (!e && !swapped) e = ERROR_SERVICE_EXISTS;
  }
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  if (tag_id) *tag_id = 0;
  std::u16string spelling;
  // The result is not tested because the service exists by now. If someone has already deleted it
  // again, the spelling stays empty and the handle takes the caller's.
  zhk::win32::OpenServiceKey(store, service_name, &key, &spelling);
  auto object = std::make_shared<ScHandleObject>();
  // No administrator check is needed here, since the manager handle got its create right by
  // passing one.
  object->access = zhk::win32::MapServiceAccess(desired_access);
  object->store = store;
  object->name = spelling.empty() ? std::u16string(service_name) : spelling;
  return zhk::win32::ToScHandle(zhk::win32::InsertHandle(std::move(object)));
}

BOOL DeleteService(SC_HANDLE service) {
  auto s = zhk::win32::Reference(service, false);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
  if (s->deleted) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  zhk::registry::KeyId key;
  DWORD e = zhk::win32::OpenServiceKey(s->store, s->name, &key);
  // The handle shows that the service once existed, so a missing key means that someone else has
  // deleted it.
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (e) return Fail(e);
  if (zhk::win32::MarkedForDelete(s->store, key)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS status = zhk::win32::CurrentStatus(s->store, s->name, key);
  // A service that is still starting or stopping is flagged too, not removed. If the node does not
  // run, CurrentStatus says stopped and the key goes at once.
  if (status.dwCurrentState != SERVICE_STOPPED) {
    // zhk-node removes it when it stops.
    e = s->store->SetValue(key, u"DeleteFlag", zhk::registry::Value::Dword(1));
  } else {
    e = s->store->DeleteKey(key, u"", true);
  }
  if (e) return Fail(e);
  s->deleted = true;
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto s = zhk::win32::Reference(service, false);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  zhk::registry::KeyId key = 0;
  DWORD e = zhk::win32::OpenServiceKey(s->store, s->name, &key);
  // A service that is gone still gets an answer and not an error. StopServiceAndWait needs this: a
  // service marked for deletion may lose its key as it stops, and the wait must then see
  // "stopped".
  if (e && e != ERROR_SERVICE_DOES_NOT_EXIST) return Fail(e);
  *status = zhk::win32::CurrentStatus(s->store, s->name, key);
  return TRUE;
}

namespace {

BOOL SendRequest(const std::shared_ptr<ScHandleObject>& s, zhk::win32::scm::RequestOp op, DWORD control,
                 SERVICE_STATUS* status) {
  namespace scm = zhk::win32::scm;
  scm::ScmRequest request{};
  request.magic = scm::kRequestMagic;
  request.op = std::uint32_t(op);
  request.control = control;
  request.name_length = std::uint32_t(s->name.size());
  // The name travels with its length, so it needs no terminator.
  std::copy(s->name.begin(), s->name.end(), request.name);
  scm::ScmReply reply{};
  DWORD e = scm::SendScmRequest(zhk::win32::RootOf(s->store), request, &reply);
  if (e == ERROR_SUCCESS) e = reply.error;
  // After ERROR_INVALID_DATA the reply may hold stray bytes, so it is not read, and a refused
  // caller's status stays untouched. If no reply came because the node does not run, has_status is
  // still zero and the status is put together locally, so ControlService fills it in along with
  // its error.
  if (status && e != ERROR_INVALID_DATA && e != ERROR_ACCESS_DENIED) {
    if (reply.has_status) {
      *status = reply.status;
    } else if (e == ERROR_SERVICE_NOT_ACTIVE) {
      zhk::registry::KeyId key = 0;
      zhk::win32::OpenServiceKey(s->store, s->name, &key);
      *status = zhk::win32::CurrentStatus(s->store, s->name, key);
    }
  }
  return e == ERROR_SUCCESS ? TRUE : Fail(e);
}

}  // namespace

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto s = zhk::win32::Reference(service, false);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      // 128 to 255 are the service's own controls. Other codes without a case above, such as 5 or
      // 127, are refused before the rights are looked at.
      if (control < 128 || control > 255) return Fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!(s->access & needed)) return Fail(ERROR_ACCESS_DENIED);
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  return SendRequest(s, zhk::win32::scm::RequestOp::Control, control, status);
}

// The arguments are not passed on, so they have no effect on the service. The request carries no
// control code, and a status in the reply is ignored.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const WCHAR** argv) {
  (void)argc;
  (void)argv;
  auto s = zhk::win32::Reference(service, false);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  return SendRequest(s, zhk::win32::scm::RequestOp::Start, 0, nullptr);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Manager and service handles are both accepted, so the kind is not compared as Reference does.
  // Without this test, a handle of another type, such as a file's, would be closed by mistake.
  if (!zhk::win32::ReferenceHandleAs<ScHandleObject>(reinterpret_cast<HANDLE>(handle))) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(reinterpret_cast<HANDLE>(handle));
}
