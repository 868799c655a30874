// The node's own name resolution for the registered-client test: the addresses of a client node's
// name in the node's hosts file, "\SystemRoot\system32\drivers\etc\hosts" (the node's
// system/system32/drivers/etc/hosts).
//
// The file has the usual form: one address and its names on a line, separated by blanks or tabs,
// "#" to the end of the line a comment. Only IPv4 addresses in dotted decimal count; other lines are
// passed over. A name matches a client node name compared without case (ASCII letters), either
// whole or by its first label ("nodeb.example.net" names NODEB). A name may be listed on several
// lines, one address each. At most kHostsFileLimit bytes of the file are read.
#pragma once

#include <string_view>

#include "base/types.h"

namespace keloserver {

constexpr ULONG kHostsFileLimit = 1 << 20;

// Whether `text` (a hosts file) gives `node_name` (at most 16 characters) the IPv4 `address`
// (network byte order).
bool HostsNameHasAddress(std::string_view text, std::string_view node_name, ULONG address);

// Whether the node's hosts file gives `node_name` (ANSI, up to the first zero within 16
// characters) the IPv4 `address` (network byte order). False when the file is missing or cannot be
// read. PASSIVE_LEVEL (else false).
bool NodeNameHasAddress(PCSTR node_name, ULONG address);

}  // namespace keloserver
