// An in-process node for the host tests: a kernel with the test driver loaded and a device server
// on <root>/run/kernel.sock. Kept apart from the user-mode side (win32/device.h) of the tests.
#pragma once

#include <string>

namespace zhk::host_test {

// Starts the kernel, loads the test driver, listens. ZHK_NODE_ROOT is set to `root`.
// `admin_group` names the administrators group ("" for none).
bool StartNode(const std::string& root, const std::string& admin_group = "");
// Stops the server and the kernel; answers the kernel's pool leak report ("" when clean).
std::string StopNode();
// Open devices of every connection, and connections.
size_t ServerConnections();
// The most devices one connection may hold open, for every connection.
void SetOpenLimit(size_t limit);

}  // namespace zhk::host_test
