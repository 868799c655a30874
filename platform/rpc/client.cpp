#include "rpc/client.h"

#include <fcntl.h>
#include <poll.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/trust.h"
#include "rpc/endpoint.h"
#include "rpc/frame.h"

extern char** environ;

namespace {

using zhk::rpc::ClientBinding;

size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

RPC_WSTR CopyOut(const std::u16string& s) {
  auto* p = static_cast<char16_t*>(std::calloc(s.size() + 1, sizeof(char16_t)));
  if (p) std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  return p;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = char16_t(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = char16_t(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

bool SafeWord(const std::string& s, bool path) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || (path && c == '/');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RPC_STATUS RpcStringBindingComposeW(const char16_t* obj_uuid, const char16_t* protseq, const char16_t* network_addr,
                                    const char16_t* endpoint, const char16_t* options, RPC_WSTR* string_binding) {
  if (!string_binding) return RPC_S_INVALID_ARG;
  *string_binding = nullptr;
  std::u16string s;
  if (Length(obj_uuid)) s.append(obj_uuid).append(u"@");
  if (Length(protseq)) s.append(protseq).append(u":");
  if (Length(network_addr)) s.append(network_addr);
  if (Length(endpoint) || Length(options)) {
    s.append(u"[");
    if (Length(endpoint)) s.append(endpoint);
    if (Length(options)) s.append(u",").append(options);
    s.append(u"]");
  }
  *string_binding = CopyOut(s);
  return *string_binding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* string) {
  if (!string) return RPC_S_INVALID_ARG;
  std::free(*string);
  *string = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingW(const char16_t* string_binding, RPC_BINDING_HANDLE* binding) {
  if (!binding) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  if (!string_binding) return RPC_S_INVALID_STRING_BINDING;
  std::u16string_view s(string_binding);
  if (size_t at = s.find(u'@'); at != s.npos && at < s.find(u':')) s.remove_prefix(at + 1);
  size_t colon = s.find(u':');
  if (colon == s.npos) return RPC_S_INVALID_STRING_BINDING;
  if (!EqualNoCase(s.substr(0, colon), u"ncacn_np")) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  s.remove_prefix(colon + 1);
  size_t open = s.find(u'[');
  std::u16string_view addr = s.substr(0, open);
  std::u16string_view ep;
  if (open != s.npos) {
    if (s.back() != u']') return RPC_S_INVALID_STRING_BINDING;
    ep = s.substr(open + 1, s.size() - open - 2);
    ep = ep.substr(0, ep.find(u','));
  }
  if (addr.size() >= 2 && addr[0] == u'\\' && addr[1] == u'\\') addr.remove_prefix(2);
  if (!addr.empty() && !zhk::rpc::ValidNodeName(addr)) return RPC_S_INVALID_NET_ADDR;
  if (zhk::rpc::EndpointFileName(ep).empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  auto* b = new (std::nothrow) ClientBinding(std::u16string(addr), std::u16string(ep));
  if (!b) return RPC_S_OUT_OF_MEMORY;
  *binding = b;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetAuthInfoW(RPC_BINDING_HANDLE binding, const char16_t* principal, ULONG authn_level,
                                  ULONG authn_svc, RPC_AUTH_IDENTITY_HANDLE identity, ULONG authz_svc) {
  if (!binding) return RPC_S_INVALID_BINDING;
  if (binding->kind != RpcBindingObject::Kind::kClient) return RPC_S_WRONG_KIND_OF_BINDING;
  if (authn_svc != RPC_C_AUTHN_WINNT && authn_svc != RPC_C_AUTHN_NONE) return RPC_S_UNKNOWN_AUTHN_SERVICE;
  if (authn_level > RPC_C_AUTHN_LEVEL_CONNECT || identity != nullptr || authz_svc != RPC_C_AUTHZ_NONE)
    return RPC_S_INVALID_ARG;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value) {
  if (!binding) return RPC_S_INVALID_BINDING;
  if (binding->kind != RpcBindingObject::Kind::kClient) return RPC_S_WRONG_KIND_OF_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT || value > UINT32_MAX) return RPC_S_INVALID_ARG;
  static_cast<ClientBinding*>(binding)->SetCallTimeout(uint32_t(value));
  return RPC_S_OK;
}

RPC_STATUS RpcBindingInqOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR* value) {
  if (!binding) return RPC_S_INVALID_BINDING;
  if (binding->kind != RpcBindingObject::Kind::kClient) return RPC_S_WRONG_KIND_OF_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT || !value) return RPC_S_INVALID_ARG;
  *value = static_cast<ClientBinding*>(binding)->CallTimeout();
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (!binding || !*binding) return RPC_S_INVALID_BINDING;
  if ((*binding)->kind != RpcBindingObject::Kind::kClient) return RPC_S_WRONG_KIND_OF_BINDING;
  delete static_cast<ClientBinding*>(*binding);
  *binding = nullptr;
  return RPC_S_OK;
}

namespace zhk::rpc {

ClientBinding& ClientBindingFromHandle(handle_t h) {
  if (!h) throw RpcException(RPC_S_INVALID_BINDING, "binding: null");
  if (h->kind != RpcBindingObject::Kind::kClient) throw RpcException(RPC_S_WRONG_KIND_OF_BINDING, "binding: not a client binding");
  return *static_cast<ClientBinding*>(h);
}

ClientBinding::~ClientBinding() { Disconnect(); }

void ClientBinding::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  bool ssh_gave_up = false;
  if (ssh_pid_ > 0) {
    // An ssh that ends by itself with 255 lost the connection (its keep-alives unanswered, say); one
    // still running is ended here, and ends by the signal.
    int st = 0;
    if (::waitpid(ssh_pid_, &st, WNOHANG) == 0) {
      ::kill(ssh_pid_, SIGTERM);
      while (::waitpid(ssh_pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    ssh_gave_up = WIFEXITED(st) && WEXITSTATUS(st) == 255;
  }
  ssh_pid_ = -1;
  if (ssh_err_fd_ >= 0) {
    // ssh has ended: what it wrote is all in the pipe. Its last line says why it could not go on.
    std::string text;
    char buffer[512];
    for (;;) {
      ssize_t n = ::read(ssh_err_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      if (text.size() < 4096) text.append(buffer, size_t(n));
    }
    ::close(ssh_err_fd_);
    ssh_err_fd_ = -1;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t line = text.rfind('\n');
    ssh_said_ = line == std::string::npos ? text : text.substr(line + 1);
    if (ssh_said_.rfind("ssh: ", 0) == 0) ssh_said_.erase(0, 5);  // the reason carries "ssh: " already
    if (ssh_said_.empty() && ssh_gave_up) ssh_said_ = "the node stopped answering; the connection is lost";
  }
}

std::vector<std::string> SshArgv(const std::string& host, const std::string& endpoint_file,
                                 const std::string& address, const std::string& user) {
  std::vector<std::string> argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ForwardAgent=no", "-o",
                                   "ForwardX11=no", "-o", "ClearAllForwardings=yes", "-o", "LogLevel=ERROR",
                                   // A node that vanishes without closing the link must not hold the
                                   // caller: ssh gives up on a peer that does not take the connection
                                   // and greet within kRemoteConnectMs, or that stops answering for
                                   // kRemoteSilenceMs (one keep-alive a second, three unanswered).
                                   "-o", "ConnectTimeout=" + std::to_string(kRemoteConnectMs / 1000), "-o",
                                   "ServerAliveInterval=1", "-o",
                                   "ServerAliveCountMax=" + std::to_string(kRemoteSilenceMs / 1000)};
  if (const char* cfg = std::getenv("ZHK_SSH_CONFIG"); cfg && *cfg) {
    argv.push_back("-F");
    argv.push_back(cfg);
  }
  // Given on the command line, these come before anything the configuration says of the host.
  if (!address.empty()) argv.insert(argv.end(), {"-o", "HostName=" + address});
  if (!user.empty()) argv.insert(argv.end(), {"-o", "User=" + user});
  const char* bridge = std::getenv("ZHK_RPC_BRIDGE");
  argv.push_back("--");
  argv.push_back(host);
  argv.push_back(bridge && *bridge ? bridge : "zhk-rpc-bridge");
  argv.push_back(host);
  argv.push_back(endpoint_file);
  return argv;
}

RPC_STATUS ClientBinding::Connect(FrameDeadline deadline, std::string* why) {
  NodeLocation where;
  if (RPC_STATUS s = LocateNode(node_, &where); s != RPC_S_OK) {
    *why = "node: not a node name";
    return s;
  }
  std::string file = EndpointFileName(endpoint_);
  if (file.empty()) {
    *why = "end point: not of the form \\pipe\\NAME";
    return RPC_S_INVALID_ENDPOINT_FORMAT;
  }
  if (where.local) {
    std::string dir = PipeDirectory(where.root);
    if (!TrustedPipeDirectory(dir)) {
      *why = "node: no trusted pipe directory at " + dir;
      return RPC_S_SERVER_UNAVAILABLE;
    }
    std::string path = dir + "/" + file;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      *why = "end point: path too long";
      return RPC_S_SERVER_UNAVAILABLE;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *why = "socket: " + std::string(std::strerror(errno));
      return RPC_S_SERVER_UNAVAILABLE;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *why = "connect " + path + ": " + std::strerror(errno);
      ::close(fd);
      return RPC_S_SERVER_UNAVAILABLE;
    }
    fd_ = fd;
    fresh_ = true;
    return RPC_S_OK;
  }

  // Another machine: ssh to the node's bridge, over a socket pair standing in for ssh's stdin/stdout.
  const char* bridge = std::getenv("ZHK_RPC_BRIDGE");
  if (!SafeWord(where.name, false) || (bridge && *bridge && !SafeWord(bridge, true)) ||
      (!where.address.empty() && !ValidNodeAddress(where.address)) || (!where.user.empty() && !ValidSshUser(where.user))) {
    *why = "node: name, address, user or bridge path not allowed on a command line";
    return RPC_S_INVALID_NET_ADDR;
  }
  // ssh runs what its configuration names (ProxyCommand, LocalCommand, KnownHostsCommand) as this
  // process's user, root for the node's services: a configuration that another user could change or
  // put in its place is refused, as ssh refuses its default one.
  if (const char* cfg = std::getenv("ZHK_SSH_CONFIG"); cfg && *cfg) {
    std::string path = cfg;
    if (path[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    std::string refusal = UntrustedPath(path, "the ssh configuration (ZHK_SSH_CONFIG)");
    if (!refusal.empty()) {
      *why = "node " + where.name + ": " + refusal;
      return RPC_S_SERVER_UNAVAILABLE;
    }
  }
  int sv[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *why = "socketpair: " + std::string(std::strerror(errno));
    return RPC_S_SERVER_UNAVAILABLE;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    *why = "pipe: " + std::string(std::strerror(errno));
    ::close(sv[0]);
    ::close(sv[1]);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  std::vector<std::string> args = SshArgv(where.name, file, where.address, where.user);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/usr/bin/ssh", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(sv[0]);
    ::close(err[0]);
    *why = "ssh: " + std::string(std::strerror(rc));
    return RPC_S_SERVER_UNAVAILABLE;
  }
  fd_ = sv[0];
  ssh_pid_ = pid;
  ssh_err_fd_ = err[0];
  ssh_said_.clear();
  fresh_ = true;
  // The bridge speaks first once it reached the end point. Until then nothing of the call is sent, so a
  // node that does not get that far fails the caller by ssh's time-outs (cut off) or kRemoteStartMs
  // (its ssh service or bridge hung), however long the call itself may take.
  const FrameDeadline reach_by =
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kRemoteStartMs));
  char ready[sizeof kBridgeReady];
  bool timed_out = false;
  const bool came = ReadBytes(fd_, ready, sizeof ready, reach_by, &timed_out) == RPC_S_OK;
  if (!came || std::memcmp(ready, kBridgeReady, sizeof ready) != 0) {
    Disconnect();
    const std::string node = "node " + where.name + ": ";
    if (came)
      *why = node + "what answered is not its bridge";
    else if (timed_out)
      *why = node + "not reached through ssh in time (cut off from the network, or its ssh service or bridge "
                    "does not answer)";
    else
      *why = node + "ssh ended before reaching the node's end point";
    if (!ssh_said_.empty()) *why += "; ssh: " + ssh_said_;
    return came ? RPC_S_PROTOCOL_ERROR : RPC_S_SERVER_UNAVAILABLE;
  }
  return RPC_S_OK;
}

std::vector<uint8_t> ClientBinding::Call(const RpcInterfaceId& iface, uint32_t operation,
                                         const std::vector<uint8_t>& args) {
  const uint32_t timeout_ms = call_timeout_ms_;
  FrameDeadline deadline = kNoFrameDeadline;
  if (timeout_ms) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!mu_.try_lock_until(deadline))
      throw RpcException(RPC_S_CALL_FAILED, "binding: another call on it did not end within " +
                                                std::to_string(timeout_ms) + " ms");
  } else {
    mu_.lock();
  }
  std::lock_guard lock(mu_, std::adopt_lock);
  return CallLocked(iface, operation, args, deadline);
}

void ClientBinding::TimedOut() {
  // Nothing ever came back from ssh: the node (or its bridge) is out of reach, as far as anyone can tell.
  bool unreachable = fresh_ && ssh_pid_ > 0;
  Disconnect();  // a reply that comes late must not be read as the next call's
  throw RpcException(unreachable ? RPC_S_SERVER_UNAVAILABLE : RPC_S_CALL_FAILED,
                     "call: no reply within " + std::to_string(call_timeout_ms_) + " ms");
}

std::vector<uint8_t> ClientBinding::CallLocked(const RpcInterfaceId& iface, uint32_t operation,
                                               const std::vector<uint8_t>& args, FrameDeadline deadline) {
  std::string why;
  if (fd_ >= 0) {
    // The server closes a connection that stayed idle: one that has ended (or holds a fault for the
    // whole connection) before this request is sent is remade, which is safe as nothing was sent.
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) Disconnect();
  }
  if (fd_ < 0) {
    if (RPC_STATUS s = Connect(deadline, &why); s != RPC_S_OK) throw RpcException(s, why);
  }
  std::vector<uint8_t> body;
  body.reserve(kInterfaceIdSize + args.size());
  Encoder e(&body);
  EncodeInterfaceId(e, iface);
  body.insert(body.end(), args.begin(), args.end());
  if (body.size() > kMaxFrameBody) throw RpcException(RPC_X_BAD_STUB_DATA, "arguments: beyond the frame cap");

  FrameHeader h;
  h.kind = FrameKind::kRequest;
  h.operation = operation;
  h.call_id = next_call_id_++;
  bool timed_out = false;
  if (WriteFrame(fd_, h, body, deadline, &timed_out) != RPC_S_OK) {
    if (timed_out) TimedOut();
    bool fresh = fresh_;
    Disconnect();
    throw RpcException(fresh ? RPC_S_SERVER_UNAVAILABLE : RPC_S_CALL_FAILED,
                       "connection: write failed" + (ssh_said_.empty() ? "" : "; ssh: " + ssh_said_));
  }
  for (;;) {
    FrameHeader r;
    std::vector<uint8_t> reply;
    RPC_STATUS s = ReadFrame(fd_, &r, &reply, &why, deadline, &timed_out);
    if (timed_out) TimedOut();
    if (s != RPC_S_OK) {
      // A connection through ssh that ends before the first reply: the node or its end point is out of
      // reach. Later, the call may have been carried out: it failed. ssh's last words say why.
      const bool through_ssh = ssh_pid_ > 0;
      const bool unreachable = fresh_ && through_ssh;
      Disconnect();
      if (s == RPC_S_CALL_FAILED && unreachable) s = RPC_S_SERVER_UNAVAILABLE;
      if (through_ssh && !ssh_said_.empty()) why += "; ssh: " + ssh_said_;
      throw RpcException(s, why);
    }
    if (r.kind == FrameKind::kFault && r.call_id == 0) {
      // A fault for the whole connection (too many connections, a frame it could not follow).
      RPC_STATUS code = RPC_S_PROTOCOL_ERROR;
      DecodeFault(reply, &code, &why);
      Disconnect();
      throw RpcException(code, why);
    }
    if (r.call_id != h.call_id || r.kind == FrameKind::kRequest) {
      Disconnect();
      throw RpcException(RPC_S_PROTOCOL_ERROR, "reply: unexpected call id or kind");
    }
    fresh_ = false;
    if (r.kind == FrameKind::kFault) {
      RPC_STATUS code = RPC_S_PROTOCOL_ERROR;
      if (!DecodeFault(reply, &code, &why)) why = "fault: malformed";
      if (code == RPC_S_ACCESS_DENIED) Disconnect();  // the server closes a refused caller's connection
      throw RpcException(code, why);
    }
    return reply;
  }
}

}  // namespace zhk::rpc
