// zhk-rpc-bridge NODE PIPE
//
// Relays between its standard input/output and the end point "\pipe\PIPE" of node NODE on this machine.
// A client on another machine runs it through ssh, so the server sees the user ssh authenticated as
// the caller. Once the end point is reached it writes kBridgeReady (frame.h) to its output, so that the
// caller can tell a node that is out of reach from a call that takes long; then the bytes are passed
// on unchanged: the server checks every frame. Exits 0 when either side closes, 1 when the end point
// cannot be reached, 2 for bad arguments.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/usage.h"
#include "rpc/endpoint.h"
#include "rpc/frame.h"

namespace {

bool Pump(int from, int to) {
  char buf[65536];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::write(to, buf + off, size_t(n - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zhk::rpc;
  ::signal(SIGPIPE, SIG_IGN);
  if (zhk::AnswerHelp(argc, argv,
                      "usage: zhk-rpc-bridge NODE PIPE\n"
                      "Relays standard input and output to the pipe PIPE of the node NODE on this machine (run by ssh\n"
                      "for a caller on another machine).\n")) {
    return 0;
  }
  if (argc != 3) return zhk::UsageError("zhk-rpc-bridge", "NODE and PIPE are needed");
  std::u16string node = zhk::FromUtf8(argv[1]);
  std::string file = EndpointFileName(u"\\pipe\\" + zhk::FromUtf8(argv[2]));
  NodeLocation where;
  if (!ValidNodeName(node) || file.empty() || LocateNode(node, &where) != 0) {
    std::fprintf(stderr, "zhk-rpc-bridge: bad node or pipe name\n");
    return 2;
  }
  if (!where.local) {
    std::fprintf(stderr, "zhk-rpc-bridge: node %s is not on this machine\n", argv[1]);
    return 1;
  }
  std::string dir = PipeDirectory(where.root);
  if (!TrustedPipeDirectory(dir)) {
    std::fprintf(stderr, "zhk-rpc-bridge: %s is not a trusted pipe directory\n", dir.c_str());
    return 1;
  }
  std::string path = dir + "/" + file;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "zhk-rpc-bridge: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (!WriteAll(1, kBridgeReady, sizeof kBridgeReady)) return 0;
  bool in_open = true;
  for (;;) {
    pollfd p[2] = {{in_open ? 0 : -1, POLLIN, 0}, {s, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (in_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!Pump(0, s)) {
        in_open = false;
        ::shutdown(s, SHUT_WR);  // the client is done; let the replies in flight come back
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!Pump(s, 1)) return 0;
    }
  }
}
