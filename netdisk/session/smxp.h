// SMXP: the session layer's transport. It carries datagrams over UDP and byte streams over TCP,
// both on port 579, through the transport driver interface ("\Device\Udp", "\Device\Tcp").
//
// Contract:
// - SMXPInit and SMXPUnload run at PASSIVE_LEVEL, one after the other, never at once; every other
//   call may come at or below DISPATCH_LEVEL (from completions), between them.
// - Every operation reports through its completion, exactly once, with an SMXP_RESULT; an
//   operation that cannot start calls its completion at once, inside the call: transport down
//   SM_ABORTED, no memory SM_NO_MEMORY, connection unknown or not connected SM_NOT_CONNECTED.
//   Completions run without the transport's lock, at up to DISPATCH_LEVEL, on the transport's
//   worker thread or its provider's completion thread (or inside the call).
// - Transport failures report SM_TRANSPORT_FAILED and break the stream connection they happened
//   on: every send and receive queued on it completes with SM_TRANSPORT_FAILED and it is
//   destroyed. While SMXPUnload runs, everything still pending reports SM_ABORTED.
// - Every transport object is created and driven by one worker thread at PASSIVE_LEVEL.
// - Stream connections are named by handles of the connection table (session/ohtable.h).
//
// Two builds come from this source. The server build listens (SMXPStreamListen); the client build
// connects (SMXPStreamConnect) and broadcasts (SMXPDataBroadcast) to the broadcast address of every
// subnet of the "IPConfig" list under the services key "KELO\Parameters\SM". Both open UDP port 579
// without sharing and TCP port 579 shared, so they cannot run their transports on one node.
#pragma once

#include "base/types.h"
#include "kernel/io.h"
#include "sm_status.h"

constexpr USHORT SMXP_PORT = 579;
constexpr ULONG SMXP_DEFAULT_MAX_SEND = 8736;  // until the TCP provider reports its own
// Server build: a connection accepted on port 579 must deliver its whole first packet within this time
// (100 ns units), else it is dropped.
constexpr LONGLONG SMXP_FIRST_PACKET_LIMIT = 10LL * 10000000;
// Server build: the most accepted connections that have not yet sent their whole first packet from one
// address (another is closed at once), and the most accepted connections not yet taken by a listen
// (past it the oldest that has not spoken is dropped). The longest first packet a listen may ask for.
constexpr ULONG SMXP_SILENT_PER_ADDRESS = 16;
constexpr ULONG SMXP_MAX_ARRIVALS = 128;
constexpr ULONG SMXP_MAX_FIRST_PACKET = 64;

struct SMXP_RESULT {
  SM_STATUS Status;
  PVOID Buffer;      // the caller's buffer (stream sends and receives: the caller's MDL)
  ULONG ByteCount;   // bytes sent or received
  ULONG Connection;  // the stream connection's handle
  ULONG PeerAddress; // IPv4, network byte order: datagram receives and listens
};
using PSMXP_RESULT = SMXP_RESULT*;
using SMXP_COMPLETION = void (*)(PVOID context, PSMXP_RESULT result);

// Starts the transport: queries the TCP provider's maximum send size, creates the connection
// table, starts the worker and the configuration thread, creates the UDP then the TCP endpoint on
// port 579. SM_PORT_IN_USE when the port is held without sharing, SM_TRANSPORT_FAILED for another
// refusal, SM_NO_MEMORY; on failure nothing of the start is left.
SM_STATUS SMXPInit();
// Marks the transport down, destroys every connection, closes both endpoints, waits for every
// pending operation to report (SM_ABORTED) and stops the threads.
void SMXPUnload();

// A datagram to address:579.
void SMXPDataSend(ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context);
// Receives one datagram into the buffer; reports the sender's address. A datagram longer than the
// buffer is dropped and the receive stays posted.
void SMXPDataReceive(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context);
// Sends the whole MDL chain on the connection, in pieces of at most the maximum send size. One
// send runs at a time per connection; later ones wait in order.
void SMXPStreamSend(ULONG connection, PMDL chain, SMXP_COMPLETION completion, PVOID context);
// Receives exactly `length` bytes into the MDL (chain). One receive runs at a time per connection;
// later ones wait in order. The peer closing the connection breaks it.
void SMXPStreamReceive(ULONG connection, PMDL mdl, ULONG length, SMXP_COMPLETION completion, PVOID context);
// When the connection last moved bytes of its sends and of its receives (interrupt time of the last
// piece that moved any; 0 for none, or when it names no connection): a transfer under way on a slow
// link moves a piece now and then, one whose peer no longer answers moves none.
struct SMXP_PROGRESS {
  ULONGLONG Sent;
  ULONGLONG Received;
};
SMXP_PROGRESS SMXPStreamProgress(ULONG connection);
// Tears the connection down (an abortive disconnect). A connection still being set up only gets
// told to stop (its listen or connect then reports SM_ABORTED). The completion reports once the
// connection is gone (at once for one being set up).
void SMXPStreamDisconnect(ULONG connection, SMXP_COMPLETION completion, PVOID context);

#if defined(SM_SERVER_BUILD)
// Waits for a peer that connected to TCP port 579 and sent a first packet of exactly `length` bytes
// (at most SMXP_MAX_FIRST_PACKET; every listen asks for the length of the first one), copies that
// packet into the buffer and reports the new connection's handle and the peer's address.
//
// The first listen starts the transport's acceptors, which take every connection as it comes, whether
// or not a listen is posted; each connection then receives its first packet on its own, so one that
// says nothing holds up no other. Connections that have sent their first packet wait, oldest first,
// for the next listen. A connection whose address already has SMXP_SILENT_PER_ADDRESS connections that
// have not sent their first packet is closed at once; past SMXP_MAX_ARRIVALS the oldest that has not
// spoken is dropped; one that has not sent its first packet within SMXP_FIRST_PACKET_LIMIT is dropped.
void SMXPStreamListen(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context);
#endif

#if defined(SM_CLIENT_BUILD)
// Re-reads the broadcast-address list and sends the datagram to the broadcast address of every
// subnet of it, port 579; reports the last failure (or 0) once every send has completed.
void SMXPDataBroadcast(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context);
// Connects from a port of its own to address:579 and sends the first packet (the whole buffer);
// reports the new connection's handle.
void SMXPStreamConnect(ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context);
#endif
