// A scripted transport in place of SMXP, for the session manager's tests and fuzz targets: the
// test plays the peer. Datagrams and stream sends the session layer makes are recorded and complete
// at once; datagram receives, listens and stream receives wait until the test delivers bytes;
// connects wait until the test answers them. Completions run on the test's thread, without the
// double's lock.
#pragma once

#include <string>
#include <vector>

#include "session/smxp.h"

namespace smscript {

struct Datagram {
  ULONG address;  // network byte order; 0 for a broadcast
  bool broadcast;
  std::string bytes;
};

struct ConnectRequest {
  ULONG id;
  ULONG address;
  std::string first_packet;
};

// Forgets everything (between tests; SMXPInit does it too).
void Reset();
// What the session layer sent since the last call.
std::vector<Datagram> TakeDatagrams();
// Completes one posted datagram receive with the bytes from `from`; false when none is posted.
bool DeliverDatagram(ULONG from, const std::string& bytes);
// Completes one posted listen with a new connection from `from` whose first packet is `first`
// (reported with its length, cut to the listen's room); the connection's handle, 0 when none.
ULONG Accept(ULONG from, const std::string& first);
// Client: connects waiting for an answer; answering one completes it (a new connection's handle,
// or 0 when refused with `status`).
std::vector<ConnectRequest> TakeConnects();
ULONG AnswerConnect(ULONG id, SM_STATUS status = SM_SUCCESS);
// The peer's side of a connection: bytes to the session layer, bytes it sent, a reset by the peer.
void Write(ULONG connection, const std::string& bytes);
std::string Read(ULONG connection);
void ResetConnection(ULONG connection);
bool IsOpen(ULONG connection);
// Open connections, posted datagram receives and listens.
std::vector<ULONG> OpenConnections();
int PostedDatagramReceives();
int PostedListens();
// Bytes the session layer waits for on the connection (the sum of its posted receives).
ULONG Awaited(ULONG connection);

}  // namespace smscript
