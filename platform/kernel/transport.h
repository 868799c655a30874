// The TCP/IP transport: the driver "\Driver\Tcpip" with the devices "\Device\Tcp" and "\Device\Udp",
// serving the transport driver interface (kernel/tdi.h) over the sockets of the process's network
// namespace. The kernel host starts it before any driver loads; tests start it in-process.
//
// Objects (ZwCreateFile on a device):
// - without attributes: the device's control channel, which answers provider-information queries;
// - "TransportAddress" (one IPv4 address, family 2, length 14): an address object, one socket bound
//   to that address and port (address 0 is every address of the namespace, port 0 any free port).
//   A UDP address allows broadcasts. Opened with any share access the socket binds with address
//   reuse, so that several shared TCP address objects hold one port; opened without sharing, a port
//   that is taken fails the open with STATUS_SHARING_VIOLATION. A TCP address object listens once
//   the first listen is posted; connections that arrive while no listen is posted wait in the
//   socket's backlog;
// - "ConnectionContext": a TCP connection object, associated with one address object at a time.
//
// Requests (IRP_MJ_INTERNAL_DEVICE_CONTROL by minor function): associate and disassociate address;
// listen (without flags: the transport accepts and completes the listen with the peer's address);
// connect (from the associated address, port 0 there meaning any port); send (the whole MDL chain
// up to the send length, without copying); receive (completes with what has arrived, at least one
// byte; with none once the peer closed in order); disconnect (abortive: a zero-linger close, the
// peer sees a reset, the connection may connect or listen again; release: the sending half
// closes); send datagram; receive datagram (the sender's address returned; a datagram longer than
// the buffer fills it and completes with STATUS_BUFFER_OVERFLOW); query information (provider
// information: 40 bytes, the maximum send size a node setting). Posted listens, connects, sends and
// receives can be cancelled (IoCancelIrp): they complete with STATUS_CANCELLED. Closing an object
// completes what is pending on it with STATUS_CANCELLED; closing a connected connection resets it.
// Every connection has TCP_NODELAY, so each send leaves at once, and the transport's congestion
// control (TransportOptions).
//
// Linux errors become: address in use STATUS_SHARING_VIOLATION; refused STATUS_CONNECTION_REFUSED;
// reset STATUS_CONNECTION_RESET; network and host unreachable STATUS_NETWORK_UNREACHABLE and
// STATUS_HOST_UNREACHABLE; timed out STATUS_IO_TIMEOUT; others STATUS_UNEXPECTED_NETWORK_ERROR. A
// request on a connection that is not connected: STATUS_INVALID_CONNECTION; pending requests of a
// connection disconnected abortively: STATUS_CONNECTION_ABORTED.
//
// Completion: one thread of the transport waits for the sockets (epoll) and completes requests at
// DISPATCH_LEVEL. A request that can finish at once completes inside IoCallDriver, at the caller's
// IRQL, unless the queued path is forced (SetTransportCompletion), which hands every request to the
// thread so that drivers meet both.
#pragma once

#include <string>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/io.h"
#include "kernel/tdi.h"

namespace zhk::kernel {

// The transport's own choice of congestion control for its connections.
inline constexpr char kDefaultCongestionControl[] = "reno";

struct TransportOptions {
  // What provider information answers for TCP: room for a 1 MiB disk transfer with its headers, so
  // that the session layer hands it over in one send instead of a piece at a time.
  ULONG max_send_size = 2 * 1024 * 1024;
  // The congestion control of every TCP connection, so that a node's traffic does not follow the
  // host's global choice; empty keeps the host's default, and so does a name that the host refuses
  // (not built, or not permitted), which the start notes in the debug output.
  std::string congestion_control = kDefaultCongestionControl;
};

// The node settings, under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters. The maximum
// send size: REG_DWORD "MaxSendSize" (the default when missing or below 512). The congestion
// control: REG_SZ "CongestionControl" (the default when missing, not text or not a plain name;
// empty: the host's).
ULONG TransportMaxSendSizeSetting();
std::string TransportCongestionControlSetting();

// Starts the transport with the node's setting, or with `options`. STATUS_SUCCESS when it runs
// already. PASSIVE_LEVEL with a kernel running; the kernel's shutdown unloads it (after the
// drivers loaded later), and sockets that are still open then stay in the pool's leak report
// (tag "TdiE").
NTSTATUS StartTransport();
NTSTATUS StartTransport(const TransportOptions& options);
// The driver object, or nullptr while the transport is not started.
PDRIVER_OBJECT TransportDriver();

enum class TransportCompletion { kInlineWhenReady, kQueued };
// Applies to requests sent from the call on; lasts across kernel restarts.
void SetTransportCompletion(TransportCompletion mode);

// ---- Test hooks ------------------------------------------------------------------------------------

// The nth request of minor function `minor` from now (1 = the next) completes with `status`
// without reaching a socket. Replaces an earlier rule for that function.
void FailNthTransportRequest(UCHAR minor, ULONG nth, NTSTATUS status);
// The nth object opened from now on either device (1 = the next) fails its open with `status`.
void FailNthTransportOpen(ULONG nth, NTSTATUS status);
// The send length of every TDI send the transport accepted, in order, since the transport started
// or ClearTransportFaults ran; the last kKeptSendLengths of them when there were more.
constexpr size_t kKeptSendLengths = 4096;
std::vector<ULONG> TransportSendLengths();
// Resets the connection of a connection object, as a reset from the network would: the peer sees a
// reset, pending and later sends and receives complete with STATUS_CONNECTION_RESET. False when the
// object is not a connected connection of the transport.
bool ResetTransportConnection(PFILE_OBJECT connection);
// While held, finished requests wait unreported; releasing reports them in the order they finished.
void HoldTransportCompletions(bool hold);
ULONG HeldTransportCompletions();
// Clears the failure rules and the send lengths, and releases held completions.
void ClearTransportFaults();
// Sockets the transport holds open.
ULONG OpenTransportSockets();
// The options of the socket of a TCP address or connection object; false when it has none.
struct TransportSocketOptions {
  std::string congestion_control;
  bool no_delay = false;
};
bool QueryTransportSocket(PFILE_OBJECT object, TransportSocketOptions* out);

}  // namespace zhk::kernel
