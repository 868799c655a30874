// The node's own name resolution, read by both network-disk drivers (the server's registered-client
// test, the client's check of who answers for a server): the addresses of a node's name in the
// node's hosts file, "\SystemRoot\system32\drivers\etc\hosts" (the node's
// system/system32/drivers/etc/hosts).
//
// The file has the usual form: one address and its names on a line, separated by blanks or tabs,
// "#" to the end of the line a comment. Only IPv4 addresses in dotted decimal count; other lines are
// passed over. A name matches a client node name compared without case (ASCII letters), either
// whole or by its first label ("nodeb.example.net" names NODEB). A name may be listed on several
// lines, one address each. At most kHostsFileLimit bytes of the file are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace keloserver {

constexpr ULONG kHostsFileLimit = 1 << 20;

// The IPv4 addresses (network byte order) that `text` (a hosts file) gives `name`, in the file's
// order, each once; none for an empty name.
std::vector<ULONG> HostsNameAddresses(std::string_view text, std::string_view name);

// Whether `text` (a hosts file) gives `node_name` (at most 16 characters) the IPv4 `address`
// (network byte order).
bool HostsNameHasAddress(std::string_view text, std::string_view node_name, ULONG address);

// The node's hosts file, at most kHostsFileLimit bytes of it (a line cut there is dropped). False,
// with `text` empty, when the file is missing or cannot be read. PASSIVE_LEVEL (else false).
bool ReadHostsFile(std::string* text);

// Whether the node's hosts file gives `node_name` (ANSI, up to the first zero within 16
// characters) the IPv4 `address` (network byte order). False when the file is missing or cannot be
// read. PASSIVE_LEVEL (else false).
bool NodeNameHasAddress(PCSTR node_name, ULONG address);

}  // namespace keloserver
