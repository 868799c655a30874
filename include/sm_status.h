// SM_STATUS: the results of the network-disk session layer and its transport.
//
// Every session-layer and transport operation reports one of these (0 is success), in its answer
// or through its completion. One of them reaches user mode through a client command, so the values
// are part of the drivers' interface: never renumber them.
#pragma once

#include "base/types.h"

using SM_STATUS = ULONG;

constexpr SM_STATUS SM_SUCCESS = 0;
constexpr SM_STATUS SM_TABLE_FULL = 0xE0000004;         // a handle table cannot grow (limit or memory)
constexpr SM_STATUS SM_BAD_HANDLE = 0xE0000008;         // stale or unknown handle
constexpr SM_STATUS SM_NO_MEMORY = 0xE000000C;
constexpr SM_STATUS SM_NO_SUCH_OBJECT = 0xE0000010;     // no such service or circuit, or it is closed
constexpr SM_STATUS SM_NO_CIRCUIT_ID = 0xE0000014;      // the server answered without a circuit id
constexpr SM_STATUS SM_ABORTED = 0xE000001C;            // the transport or the operation was shut down
constexpr SM_STATUS SM_TIMED_OUT = 0xE0000020;          // a connection step timed out
constexpr SM_STATUS SM_NOT_CONNECTED = 0xE0000024;      // the stream connection is not connected
constexpr SM_STATUS SM_TRANSPORT_FAILED = 0xE0000028;   // a transport operation failed; connection broken
constexpr SM_STATUS SM_CLERK_DB_VERSION = 0xE000002C;   // the clerk database has an unknown version
constexpr SM_STATUS SM_CLERK_DB_WRITE = 0xE0000030;     // the clerk database could not be written
constexpr SM_STATUS SM_PORT_IN_USE = 0xE0000038;        // the local port is in use
