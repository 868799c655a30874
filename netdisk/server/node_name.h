// The node's name as the network-disk drivers read it from the registry: the active computer name,
// else the computer name, else the TCP/IP host name with "." and the domain when one is set. The
// server joins the domain only while the whole fits a client node name (16 characters); the client
// always joins it. PASSIVE_LEVEL; "" when no name is found.
#pragma once

#include <string>

#include "kernel/kernel.h"

enum class NodeNameDomain { kWhenItFits16, kAlways };

std::u16string ReadNodeName(NodeNameDomain domain);
