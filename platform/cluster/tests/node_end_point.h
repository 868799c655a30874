// A stand-in for another node's cluster service in tests: a socket listening at the node's end point
// in the node folder ($ZHK_NODE_DIR), which the cluster service's calls to that node reach.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace zhk::cluster {

// Listens at the cluster service end point of the node folder `node_dir` (made, mode 0755, as a pipe
// directory must be); *listener gets the socket (the caller closes it). Fails the test when it cannot.
inline void ListenAsNode(const std::string& node_dir, int* listener) {
  const std::string pipe = node_dir + "/run/pipe";
  std::filesystem::create_directories(pipe);
  for (const std::string& d : {node_dir, node_dir + "/run", pipe}) chmod(d.c_str(), 0755);
  *listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(*listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = pipe + "/clussvc";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(*listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(*listener, 8), 0);
}

}  // namespace zhk::cluster
