// Two test drivers that put the session manager between two nodes, and the device controls through
// which a test program drives them.
//
// SmEchoTest (server node, next to Kelo_Support): "\\.\SmEcho". Start binds "\Device\KELO_SM",
// starts the session manager and publishes one service whose requests of both classes it answers:
// every reply buffer filled from the request's data (EchoByte). It counts what its event handler
// was told.
//
// SmClientTest (client node, the client build of the session layer linked in): "\\.\SmClient".
// Start forms a circuit to a remote service; Run sends a series of requests of random sizes and
// classes with several in flight and checks every reply byte for byte, and can reset every channel
// of the node's transport after every so many replies; Status says what its hooks and handlers saw.
#pragma once

#include "base/devioctl.h"
#include "base/types.h"

namespace smnode {

constexpr ULONG IOCTL_SMNODE_START = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x951, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_SMNODE_STOP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x952, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_SMNODE_STATUS = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x953, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_SMNODE_RUN = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x954, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Start's input: the server's (publishing) name and the service's name. Its output: the status.
struct SmNodeStart {
  WCHAR Server[33];
  WCHAR Service[33];
};

struct SmEchoStatus {
  ULONG Started;
  ULONG Echoed;        // requests answered
  ULONG ClerkList;     // entries of clerk lists reported
  ULONG ClerkAdded;
  ULONG ClerkRemoved;
  ULONG ServiceGone;
};

struct SmClientStatus {
  ULONG Started;
  ULONG Formed;        // the formed hook ran
  ULONG Lost;          // the lost hook ran
  ULONG ServiceGone;   // the service-gone event, counted once per service
  ULONG BroadcastBuiltIn;
  ULONG BroadcastCount;
  ULONG Broadcast;     // the first broadcast address of the list, network byte order
};

struct SmRunRequest {
  ULONG Count;
  ULONG Seed;
  ULONG ResetEvery;  // 0: never; n: every channel of the node reset after every n-th reply
  ULONG InFlight;
};

struct SmRunResult {
  ULONG Completed;     // requests whose completion ran
  ULONG Matched;       // completed with 0 and every reply buffer as the echo makes it
  ULONG Failed;        // completed with a status other than 0
  ULONG FirstFailure;  // the first such status
  ULONG Mismatched;    // completed with 0 but reply lengths or bytes differ
  ULONG Repeated;      // completions that ran a second time for one request
  ULONG Resets;        // connections reset
  ULONG Classes[2];    // requests sent per class
  ULONGLONG Bytes;     // data and reply bytes moved
};

// Byte k of reply buffer j of a request whose data segments, back to back, are `data` (n bytes).
inline UCHAR EchoByte(const UCHAR* data, ULONG n, ULONG j, ULONG k) {
  return UCHAR(data[(k + 7 * j) % n] ^ UCHAR(0xA5 + j));
}

}  // namespace smnode
