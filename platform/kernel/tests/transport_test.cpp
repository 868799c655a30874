// The TCP/IP transport between two network namespaces: the kernel in-process in the first, plain
// sockets in the second. Every case runs on the inline and on the queued completion path.
//
// Needs root (or the right to make network namespaces) and iproute2; exits 77, the skip code,
// without them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/transport.h"
#include "netns/netns.h"
#include "registry/store.h"

namespace {

using zhk::kernel::TransportCompletion;

zhk::testing::TestNetwork* g_net = nullptr;  // namespace 0: the kernel; 1: the peer

constexpr USHORT kPort = 579;
constexpr ULONG kMaxSend = 4096;

// A socket of the peer's namespace.
int PeerSocket(int type, USHORT bind_port = 0, bool broadcast = false) {
  return g_net->Socket(1, type, bind_port, broadcast);
}

sockaddr_in Peer(int node, USHORT port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = g_net->AddressWord(node);
  return a;
}

USHORT LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One transport object opened through ZwCreateFile.
struct Object {
  HANDLE handle = nullptr;
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  void Close() {
    if (file) ObDereferenceObject(file);
    if (handle) ZwClose(handle);
    file = nullptr;
    handle = nullptr;
  }
};

NTSTATUS Open(const char16_t* device_name, const char* ea_name, const void* value, USHORT value_length,
              ULONG share, Object* out) {
  alignas(8) UCHAR buffer[128] = {};
  ULONG length = 0;
  if (ea_name) {
    auto* ea = reinterpret_cast<PFILE_FULL_EA_INFORMATION>(buffer);
    ea->EaNameLength = UCHAR(std::strlen(ea_name));
    ea->EaValueLength = value_length;
    std::memcpy(ea->EaName, ea_name, ea->EaNameLength + 1);
    std::memcpy(ea->EaName + ea->EaNameLength + 1, value, value_length);
    length = offsetof(FILE_FULL_EA_INFORMATION, EaName) + ea->EaNameLength + 1 + value_length;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, device_name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwCreateFile(&out->handle, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, share, FILE_OPEN,
                                 0, ea_name ? buffer : nullptr, length);
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(out->handle, 0, IoFileObjectType, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  out->file = static_cast<PFILE_OBJECT>(object);
  out->device = IoGetRelatedDeviceObject(out->file);
  return STATUS_SUCCESS;
}

NTSTATUS OpenAddress(bool tcp, ULONG in_addr, USHORT port, ULONG share, Object* out) {
  TA_IP_ADDRESS a;
  TdiInitIpAddress(&a, in_addr, htons(port));
  return Open(tcp ? u"\\Device\\Tcp" : u"\\Device\\Udp", TdiTransportAddress, &a, sizeof a, share, out);
}

// A request and what its completion saw.
struct Request {
  PIRP irp = nullptr;
  KEVENT done;
  std::atomic<bool> completed{false};
  NTSTATUS answer = STATUS_PENDING;  // what IoCallDriver answered
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  KIRQL irql = 0;
  std::thread::id caller;     // the thread that sent the request
  bool same_thread = false;   // completed on that thread, before IoCallDriver returned
  std::vector<PMDL> mdls;
  TA_IP_ADDRESS remote{};
  TDI_CONNECTION_INFORMATION request_info{};
  TDI_CONNECTION_INFORMATION return_info{};

  explicit Request(PDEVICE_OBJECT device) {
    irp = IoAllocateIrp(device->StackSize, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    return_info.RemoteAddress = &remote;
    return_info.RemoteAddressLength = sizeof remote;
  }
  ~Request() {
    for (PMDL m : mdls) IoFreeMdl(m);
    IoFreeIrp(irp);
  }
  static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->status = irp->IoStatus.Status;
    r->information = irp->IoStatus.Information;
    r->irql = KeGetCurrentIrql();
    r->same_thread = std::this_thread::get_id() == r->caller;
    r->completed = true;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // An MDL chain over the buffers.
  PMDL Chain(const std::vector<std::pair<void*, ULONG>>& buffers) {
    PMDL first = nullptr, last = nullptr;
    for (auto [p, n] : buffers) {
      PMDL m = IoAllocateMdl(p, n, FALSE, FALSE, nullptr);
      MmBuildMdlForNonPagedPool(m);
      mdls.push_back(m);
      (last ? last->Next : first) = m;
      last = m;
    }
    return first;
  }
  PTDI_CONNECTION_INFORMATION To(ULONG in_addr, USHORT port) {
    TdiInitIpAddress(&remote, in_addr, htons(port));
    request_info.RemoteAddress = &remote;
    request_info.RemoteAddressLength = sizeof remote;
    return &request_info;
  }
  void Send(PDEVICE_OBJECT device) {
    caller = std::this_thread::get_id();
    answer = IoCallDriver(device, irp);
  }
  NTSTATUS Wait(int seconds = 5) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(seconds) * 10000000;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) return STATUS_TIMEOUT;
    return status;
  }
  USHORT RemotePort() const { return ntohs(remote.Address[0].Address[0].sin_port); }
  ULONG RemoteAddress() const { return remote.Address[0].Address[0].in_addr; }
};

// Posts a receive of `n` bytes into `in` on the connection.
void PostReceive(Request& r, Object& conn, char* in, ULONG n, ULONG flags = TDI_RECEIVE_NORMAL) {
  TdiBuildReceive(r.irp, conn.device, conn.file, Request::OnComplete, &r, r.Chain({{in, n}}), flags, n);
  r.Send(conn.device);
}

// The peer's two bytes arrive through a receive on the connected connection object.
void ExpectCarries(Object& conn, int peer) {
  ASSERT_EQ(send(peer, "ok", 2, 0), 2);
  char in[8];
  Request receive(conn.device);
  PostReceive(receive, conn, in, sizeof in);
  EXPECT_EQ(receive.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information, 2u);
}

void Associate(Object& conn, Object& address) {
  Request assoc(conn.device);
  TdiBuildAssociateAddress(assoc.irp, conn.device, conn.file, Request::OnComplete, &assoc, address.handle);
  assoc.Send(conn.device);
  EXPECT_EQ(assoc.Wait(), STATUS_SUCCESS);
}

// Opens a shared TCP address on kPort and a connection object associated with it.
void OpenAssociated(Object* address, Object* conn) {
  ASSERT_EQ(OpenAddress(true, 0, kPort, FILE_SHARE_READ | FILE_SHARE_WRITE, address), STATUS_SUCCESS);
  CONNECTION_CONTEXT context = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, conn), STATUS_SUCCESS);
  Associate(*conn, *address);
}

// Posts a listen on the connection object, which waits for a peer; the peer's address comes back
// into `r`.
void PostListen(Request& r, Object& conn) {
  TdiBuildListen(r.irp, conn.device, conn.file, Request::OnComplete, &r, 0, nullptr, &r.return_info);
  r.Send(conn.device);
  EXPECT_EQ(r.answer, STATUS_PENDING);
}

// Connects the associated connection object to the peer's `port`; answers the connect's status.
NTSTATUS ConnectToPeer(Object& conn, USHORT port) {
  Request connect(conn.device);
  TdiBuildConnect(connect.irp, conn.device, conn.file, Request::OnComplete, &connect, nullptr,
                  connect.To(g_net->AddressWord(1), port), nullptr);
  connect.Send(conn.device);
  return connect.Wait();
}

// The first word of a file of /proc/sys/net/ipv4 (of the namespace the test runs in).
std::string Ipv4Setting(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
  std::string word;
  in >> word;
  return word;
}

bool CongestionControlAvailable(const std::string& name) {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
  for (std::string word; in >> word;) {
    if (word == name) return true;
  }
  return false;
}

class TransportTest : public ::testing::TestWithParam<TransportCompletion> {
 protected:
  void SetUp() override {
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::SetTransportCompletion(GetParam());
    zhk::kernel::KernelStartup();
    zhk::kernel::TransportOptions options;
    options.max_send_size = kMaxSend;
    ASSERT_EQ(zhk::kernel::StartTransport(options), STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 0u);
    zhk::kernel::ClearTransportFaults();
    EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
    EXPECT_EQ(zhk::kernel::TransportDriver(), nullptr);
    zhk::kernel::SetTransportCompletion(TransportCompletion::kInlineWhenReady);
  }
  bool Queued() const { return GetParam() == TransportCompletion::kQueued; }

  // A request that may finish at once: inline it completes inside IoCallDriver at the caller's
  // level; queued it is pending and completes at DISPATCH_LEVEL on the transport's thread.
  void ExpectPath(const Request& r) {
    if (Queued()) {
      EXPECT_EQ(r.answer, STATUS_PENDING);
      EXPECT_FALSE(r.same_thread);
      EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    } else {
      EXPECT_EQ(r.answer, r.status);
      EXPECT_TRUE(r.same_thread);
      EXPECT_EQ(r.irql, PASSIVE_LEVEL);
    }
  }

  // Connects the transport's connection `conn` (associated with `address`) to a peer socket, by a
  // listen on the transport (peer connects) and answers the peer's connected socket.
  int ListenAndAccept(Object& address, Object& conn, bool associate = true) {
    if (associate) Associate(conn, address);
    Request listen(conn.device);
    PostListen(listen, conn);
    int peer = PeerSocket(SOCK_STREAM);
    sockaddr_in to = Peer(0, kPort);
    EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    EXPECT_EQ(listen.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(listen.RemoteAddress(), g_net->AddressWord(1));
    EXPECT_EQ(listen.RemotePort(), LocalPort(peer));
    EXPECT_EQ(listen.irql, DISPATCH_LEVEL);  // the connection arrived later: from the thread
    return peer;
  }

  std::string baseline_;
};

TEST_P(TransportTest, ProviderInformationNamesTheMaximumSendSize) {
  Object control;
  ASSERT_EQ(Open(u"\\Device\\Tcp", nullptr, nullptr, 0, 0, &control), STATUS_SUCCESS);
  TDI_PROVIDER_INFO info{};
  Request r(control.device);
  TdiBuildQueryInformation(r.irp, control.device, control.file, Request::OnComplete, &r, TDI_QUERY_PROVIDER_INFO,
                           r.Chain({{&info, sizeof info}}));
  r.Send(control.device);
  EXPECT_EQ(r.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(r.information, sizeof info);
  EXPECT_EQ(info.MaxSendSize, kMaxSend);
  control.Close();
}

TEST_P(TransportTest, DatagramsBothWaysToTheSubnetAndTheLimitedBroadcast) {
  Object udp;
  ASSERT_EQ(OpenAddress(false, 0, kPort, 0, &udp), STATUS_SUCCESS);
  int peer = PeerSocket(SOCK_DGRAM, kPort, true);

  // Peer to kernel: the receive returns the sender's address.
  char in[64] = {};
  Request receive(udp.device);
  TdiBuildReceiveDatagram(receive.irp, udp.device, udp.file, Request::OnComplete, &receive,
                          receive.Chain({{in, sizeof in}}), sizeof in, nullptr, &receive.return_info, 0);
  receive.Send(udp.device);
  EXPECT_EQ(receive.answer, STATUS_PENDING);
  sockaddr_in to = Peer(0, kPort);
  ASSERT_EQ(sendto(peer, "locate", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 6);
  ASSERT_EQ(receive.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information, 6u);
  EXPECT_EQ(std::string(in, 6), "locate");
  EXPECT_EQ(receive.RemoteAddress(), g_net->AddressWord(1));
  EXPECT_EQ(receive.RemotePort(), kPort);

  // Kernel to peer: to its address, the subnet's broadcast address and 255.255.255.255.
  for (ULONG target : {g_net->AddressWord(1), g_net->BroadcastWord(), ULONG(INADDR_BROADCAST)}) {
    char out[] = "server here";
    Request send(udp.device);
    TdiBuildSendDatagram(send.irp, udp.device, udp.file, Request::OnComplete, &send, send.Chain({{out, 11}}), 11,
                         send.To(target, kPort));
    send.Send(udp.device);
    ASSERT_EQ(send.Wait(), STATUS_SUCCESS) << target;
    EXPECT_EQ(send.information, 11u);
    ExpectPath(send);
    char got[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 11) << target;
    EXPECT_EQ(from.sin_addr.s_addr, g_net->AddressWord(0));
  }

  // The node's own broadcasts come back to it.
  for (int i = 0; i < 2; ++i) {
    Request own(udp.device);
    TdiBuildReceiveDatagram(own.irp, udp.device, udp.file, Request::OnComplete, &own, own.Chain({{in, sizeof in}}),
                            sizeof in, nullptr, &own.return_info, 0);
    own.Send(udp.device);
    ASSERT_EQ(own.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(std::string(in, own.information), "server here");
    EXPECT_EQ(own.RemoteAddress(), g_net->AddressWord(0));
  }

  // A datagram longer than the buffer fills it and completes with STATUS_BUFFER_OVERFLOW; one that
  // is waiting already completes the receive at once.
  ASSERT_EQ(sendto(peer, "0123456789ABCDEFGHIJ", 20, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
  usleep(50000);
  char small[8] = {};
  Request oversize(udp.device);
  TdiBuildReceiveDatagram(oversize.irp, udp.device, udp.file, Request::OnComplete, &oversize,
                          oversize.Chain({{small, sizeof small}}), sizeof small, nullptr, &oversize.return_info, 0);
  oversize.Send(udp.device);
  EXPECT_EQ(oversize.Wait(), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(oversize.information, sizeof small);
  EXPECT_EQ(std::string(small, 8), "01234567");
  ExpectPath(oversize);

  close(peer);
  udp.Close();
}

TEST_P(TransportTest, UnsharedAddressInUseIsASharingViolationWhileSharedTcpOpensTwice) {
  Object udp, again, tcp1, tcp2;
  ASSERT_EQ(OpenAddress(false, 0, kPort, 0, &udp), STATUS_SUCCESS);
  EXPECT_EQ(OpenAddress(false, 0, kPort, 0, &again), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(again.handle, nullptr);
  ASSERT_EQ(OpenAddress(true, 0, kPort, FILE_SHARE_READ | FILE_SHARE_WRITE, &tcp1), STATUS_SUCCESS);
  ASSERT_EQ(OpenAddress(true, 0, kPort, FILE_SHARE_READ | FILE_SHARE_WRITE, &tcp2), STATUS_SUCCESS);
  EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 3u);
  // An address the namespace does not have.
  Object foreign;
  EXPECT_EQ(OpenAddress(false, inet_addr("10.99.0.1"), 0, 0, &foreign), STATUS_INVALID_ADDRESS_COMPONENT);
  udp.Close();
  tcp1.Close();
  tcp2.Close();
}

TEST_P(TransportTest, ListenReceiveSendAChainAndDisconnectAbortively) {
  Object address, conn;
  ASSERT_EQ(OpenAddress(true, 0, kPort, FILE_SHARE_READ | FILE_SHARE_WRITE, &address), STATUS_SUCCESS);
  CONNECTION_CONTEXT context = &address;
  ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, &conn), STATUS_SUCCESS);
  int peer = ListenAndAccept(address, conn);

  // A receive completes with what arrived.
  char in[16] = {};
  Request receive(conn.device);
  PostReceive(receive, conn, in, sizeof in, TDI_RECEIVE_NORMAL | TDI_RECEIVE_EXPEDITED);
  EXPECT_EQ(receive.answer, STATUS_PENDING);
  ASSERT_EQ(send(peer, "first", 5, 0), 5);
  ASSERT_EQ(receive.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information, 5u);
  EXPECT_EQ(std::string(in, 5), "first");

  // A chain of three pieces, larger than the maximum send size, leaves whole.
  std::vector<char> a(kMaxSend, 'a'), b(kMaxSend, 'b'), c(100, 'c');
  const ULONG total = ULONG(a.size() + b.size() + c.size());
  Request chain(conn.device);
  TdiBuildSend(chain.irp, conn.device, conn.file, Request::OnComplete, &chain,
               chain.Chain({{a.data(), ULONG(a.size())}, {b.data(), ULONG(b.size())}, {c.data(), ULONG(c.size())}}), 0,
               total);
  chain.Send(conn.device);
  ASSERT_EQ(chain.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(chain.information, total);
  ExpectPath(chain);
  EXPECT_EQ(zhk::kernel::TransportSendLengths(), std::vector<ULONG>{total});  // one send, however long
  std::string got;
  char buf[4096];
  while (got.size() < total) {
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()) + std::string(c.begin(), c.end()));

  // A node sends for as long as it runs: only the last lengths are kept.
  size_t sent = 0;
  for (ULONG i = 0; i <= zhk::kernel::kKeptSendLengths; ++i) {
    Request one(conn.device);
    const ULONG n = i % 8 + 1;
    TdiBuildSend(one.irp, conn.device, conn.file, Request::OnComplete, &one, one.Chain({{a.data(), n}}), 0, n);
    one.Send(conn.device);
    ASSERT_EQ(one.Wait(), STATUS_SUCCESS);
    sent += n;
  }
  const std::vector<ULONG> kept = zhk::kernel::TransportSendLengths();
  ASSERT_EQ(kept.size(), zhk::kernel::kKeptSendLengths);
  EXPECT_EQ(kept.front(), 2u) << "the chain and the first single send are gone";
  EXPECT_EQ(kept.back(), zhk::kernel::kKeptSendLengths % 8 + 1);
  for (size_t drained = 0; drained < sent;) {
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    drained += size_t(n);
  }

  // An abortive disconnect: a pending receive ends, the peer sees a reset.
  Request pending(conn.device);
  PostReceive(pending, conn, in, sizeof in);
  Request abort(conn.device);
  TdiBuildDisconnect(abort.irp, conn.device, conn.file, Request::OnComplete, &abort, nullptr, TDI_DISCONNECT_ABORT,
                     nullptr, nullptr);
  abort.Send(conn.device);
  EXPECT_EQ(abort.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(pending.Wait(), STATUS_CONNECTION_ABORTED);
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // Not connected any more.
  Request late(conn.device);
  TdiBuildSend(late.irp, conn.device, conn.file, Request::OnComplete, &late, late.Chain({{in, 1}}), 0, 1);
  late.Send(conn.device);
  EXPECT_EQ(late.Wait(), STATUS_INVALID_CONNECTION);

  Request disassociate(conn.device);
  TdiBuildDisassociateAddress(disassociate.irp, conn.device, conn.file, Request::OnComplete, &disassociate);
  disassociate.Send(conn.device);
  EXPECT_EQ(disassociate.Wait(), STATUS_SUCCESS);
  close(peer);
  conn.Close();
  address.Close();
}

// Accepted and connected sockets alike send at once and use the transport's congestion control,
// whatever the host's default is.
TEST_P(TransportTest, ConnectionsSendAtOnceWithTheTransportsCongestionControl) {
  const std::string expected = CongestionControlAvailable(zhk::kernel::kDefaultCongestionControl)
                                   ? zhk::kernel::kDefaultCongestionControl
                                   : Ipv4Setting("tcp_congestion_control");
  Object address, accepted, connected;
  ASSERT_EQ(OpenAddress(true, 0, kPort, FILE_SHARE_READ | FILE_SHARE_WRITE, &address), STATUS_SUCCESS);
  CONNECTION_CONTEXT context = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, &accepted), STATUS_SUCCESS);
  ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, &connected), STATUS_SUCCESS);
  int peer = ListenAndAccept(address, accepted);
  Associate(connected, address);
  int listener = PeerSocket(SOCK_STREAM, 5791);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(ConnectToPeer(connected, 5791), STATUS_SUCCESS);
  for (Object* conn : {&accepted, &connected}) {
    zhk::kernel::TransportSocketOptions options;
    ASSERT_TRUE(zhk::kernel::QueryTransportSocket(conn->file, &options));
    EXPECT_TRUE(options.no_delay);
    EXPECT_EQ(options.congestion_control, expected);
  }
  // The listening address has it too, so that accepted connections start with it: one that starts
  // with the host's default keeps some of what that one set up (the pacing of some) after a change.
  zhk::kernel::TransportSocketOptions listening;
  ASSERT_TRUE(zhk::kernel::QueryTransportSocket(address.file, &listening));
  EXPECT_EQ(listening.congestion_control, expected);
  close(peer);
  close(listener);
  accepted.Close();
  connected.Close();
  address.Close();
}

TEST_P(TransportTest, ConnectToAPeerOrderlyCloseAndRefusal) {
  Object address, conn;
  ASSERT_EQ(OpenAddress(true, 0, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &address), STATUS_SUCCESS);
  CONNECTION_CONTEXT context = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, &conn), STATUS_SUCCESS);
  Associate(conn, address);

  // Nobody listens: refused.
  Request refused(conn.device);
  TdiBuildConnect(refused.irp, conn.device, conn.file, Request::OnComplete, &refused, nullptr,
                  refused.To(g_net->AddressWord(1), 5790), nullptr);
  refused.Send(conn.device);
  EXPECT_EQ(refused.Wait(), STATUS_CONNECTION_REFUSED);

  int listener = PeerSocket(SOCK_STREAM, 5790);
  ASSERT_EQ(listen(listener, 4), 0);
  Request connect(conn.device);
  TdiBuildConnect(connect.irp, conn.device, conn.file, Request::OnComplete, &connect, nullptr,
                  connect.To(g_net->AddressWord(1), 5790), &connect.return_info);
  connect.Send(conn.device);
  ASSERT_EQ(connect.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(connect.RemoteAddress(), g_net->AddressWord(1));
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "x", 1, 0), 1);
  char in[8];
  Request receive(conn.device);
  usleep(50000);  // the byte is there: the receive can finish at once
  PostReceive(receive, conn, in, sizeof in);
  EXPECT_EQ(receive.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information, 1u);
  ExpectPath(receive);

  // The peer closes in order: a receive completes with no bytes.
  close(peer);
  Request closed(conn.device);
  PostReceive(closed, conn, in, sizeof in);
  EXPECT_EQ(closed.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(closed.information, 0u);
  close(listener);
  conn.Close();  // closing the object resets what is left of the connection
  address.Close();
}

TEST_P(TransportTest, CancelOfPendingListenAndReceive) {
  Object address, conn;
  ASSERT_NO_FATAL_FAILURE(OpenAssociated(&address, &conn));
  Request listen(conn.device);
  PostListen(listen, conn);
  EXPECT_TRUE(IoCancelIrp(listen.irp));
  EXPECT_EQ(listen.Wait(), STATUS_CANCELLED);

  // The connection listens again and is connected; then a pending receive is cancelled and the
  // connection still carries data.
  int peer = ListenAndAccept(address, conn, false);
  char in[8];
  Request receive(conn.device);
  PostReceive(receive, conn, in, sizeof in);
  ASSERT_EQ(receive.answer, STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(receive.irp));
  EXPECT_EQ(receive.Wait(), STATUS_CANCELLED);
  ExpectCarries(conn, peer);
  close(peer);
  conn.Close();
  address.Close();
}

// A connection that arrives while the process has no descriptor left waits in the backlog; once
// descriptors are free again it is accepted without another peer connecting to wake the listener.
TEST_P(TransportTest, ConnectionQueuedWhileOutOfDescriptorsIsAcceptedLater) {
  Object address, conn;
  ASSERT_NO_FATAL_FAILURE(OpenAssociated(&address, &conn));
  Request listen(conn.device);
  PostListen(listen, conn);
  int peer = PeerSocket(SOCK_STREAM);
  ASSERT_GE(peer, 0);

  // Take every descriptor below a lowered limit, then connect: the transport's accept fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const int fill_error = errno;
  sockaddr_in to = Peer(0, kPort);
  const int connected = connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int connect_error = errno;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool accepted_early = listen.completed;
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(fill_error, EMFILE);
  ASSERT_EQ(connected, 0) << std::strerror(connect_error);
  EXPECT_FALSE(accepted_early);

  EXPECT_EQ(listen.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(listen.RemotePort(), LocalPort(peer));
  if (listen.status == STATUS_SUCCESS) ExpectCarries(conn, peer);
  close(peer);
  conn.Close();
  address.Close();
}

TEST_P(TransportTest, HooksFailARequestResetAConnectionAndHoldCompletions) {
  Object udp;
  ASSERT_EQ(OpenAddress(false, 0, kPort, 0, &udp), STATUS_SUCCESS);
  char out[4] = {'p', 'i', 'n', 'g'};
  zhk::kernel::FailNthTransportRequest(TDI_SEND_DATAGRAM, 2, STATUS_HOST_UNREACHABLE);
  for (NTSTATUS expected : {STATUS_SUCCESS, STATUS_HOST_UNREACHABLE, STATUS_SUCCESS}) {
    Request send(udp.device);
    TdiBuildSendDatagram(send.irp, udp.device, udp.file, Request::OnComplete, &send, send.Chain({{out, 4}}), 4,
                         send.To(g_net->AddressWord(1), kPort));
    send.Send(udp.device);
    EXPECT_EQ(send.Wait(), expected);
  }

  // The second open from now fails; the others do not.
  zhk::kernel::FailNthTransportOpen(2, STATUS_ACCESS_DENIED);
  Object first, second, third;
  EXPECT_EQ(OpenAddress(false, 0, 0, 0, &first), STATUS_SUCCESS);
  EXPECT_EQ(OpenAddress(false, 0, 0, 0, &second), STATUS_ACCESS_DENIED);
  EXPECT_EQ(OpenAddress(false, 0, 0, 0, &third), STATUS_SUCCESS);
  first.Close();
  third.Close();

  // Held completions wait until released, then complete in order.
  zhk::kernel::HoldTransportCompletions(true);
  Request held(udp.device);
  TdiBuildSendDatagram(held.irp, udp.device, udp.file, Request::OnComplete, &held, held.Chain({{out, 4}}), 4,
                       held.To(g_net->AddressWord(1), kPort));
  held.Send(udp.device);
  EXPECT_EQ(held.answer, STATUS_PENDING);
  usleep(50000);
  EXPECT_FALSE(held.completed);
  EXPECT_EQ(zhk::kernel::HeldTransportCompletions(), 1u);
  zhk::kernel::HoldTransportCompletions(false);
  EXPECT_EQ(held.Wait(), STATUS_SUCCESS);
  udp.Close();

  // A reset: the pending receive ends with it and the peer sees it.
  Object address, conn;
  ASSERT_EQ(OpenAddress(true, 0, kPort, FILE_SHARE_READ | FILE_SHARE_WRITE, &address), STATUS_SUCCESS);
  CONNECTION_CONTEXT context = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, &conn), STATUS_SUCCESS);
  int peer = ListenAndAccept(address, conn);
  char in[8];
  Request receive(conn.device);
  PostReceive(receive, conn, in, sizeof in);
  EXPECT_TRUE(zhk::kernel::ResetTransportConnection(conn.file));
  EXPECT_EQ(receive.Wait(), STATUS_CONNECTION_RESET);
  char buf[8];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(peer);
  conn.Close();
  address.Close();
}

INSTANTIATE_TEST_SUITE_P(Paths, TransportTest,
                         ::testing::Values(TransportCompletion::kInlineWhenReady, TransportCompletion::kQueued),
                         [](const auto& info) {
                           return info.param == TransportCompletion::kQueued ? "Queued" : "Inline";
                         });

// The maximum send size is the node's setting, and a setting too small to use is not taken.
TEST(TransportSetting, MaximumSendSizeComesFromTheNodeRegistry) {
  std::string dir = (std::filesystem::temp_directory_path() / "zhk-tcpip-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto store = zhk::registry::Store::Open(dir + "/registry.db");
  ASSERT_NE(store, nullptr);
  zhk::registry::SetNodeStore(store.get());
  const ULONG built_in = zhk::kernel::TransportOptions{}.max_send_size;
  EXPECT_EQ(zhk::kernel::TransportMaxSendSizeSetting(), built_in);  // no setting
  zhk::registry::KeyId key;
  ASSERT_EQ(store->CreateKey(zhk::registry::kRegistryKey,
                             u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", &key),
            ERROR_SUCCESS);
  for (auto [value, expected] : {std::pair<DWORD, ULONG>{8736, 8736}, {100, built_in}}) {
    ASSERT_EQ(store->SetValue(key, u"MaxSendSize", zhk::registry::Value::Dword(value)), ERROR_SUCCESS);
    zhk::kernel::KernelStartup();
    ASSERT_EQ(zhk::kernel::StartTransport(), STATUS_SUCCESS);
    Object control;
    ASSERT_EQ(Open(u"\\Device\\Tcp", nullptr, nullptr, 0, 0, &control), STATUS_SUCCESS);
    TDI_PROVIDER_INFO info{};
    Request r(control.device);
    TdiBuildQueryInformation(r.irp, control.device, control.file, Request::OnComplete, &r, TDI_QUERY_PROVIDER_INFO,
                             r.Chain({{&info, sizeof info}}));
    r.Send(control.device);
    EXPECT_EQ(r.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(info.MaxSendSize, expected) << value;
    control.Close();
    zhk::kernel::KernelShutdown();
  }
  zhk::registry::SetNodeStore(nullptr);
  store.reset();
  std::filesystem::remove_all(dir);
}

// The congestion control is the node's setting; a name the host refuses leaves the host's default on
// the connections, which still carry data, and the start says so.
TEST(TransportSetting, CongestionControlComesFromTheNodeRegistry) {
  const std::string host = Ipv4Setting("tcp_congestion_control");
  ASSERT_FALSE(host.empty());
  std::string other;  // one the host has besides its default
  for (const char* name : {"reno", "cubic", "bbr"}) {
    if (other.empty() && name != host && CongestionControlAvailable(name)) other = name;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "zhk-tcpip-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto store = zhk::registry::Store::Open(dir + "/registry.db");
  ASSERT_NE(store, nullptr);
  zhk::registry::SetNodeStore(store.get());
  zhk::registry::KeyId key;
  ASSERT_EQ(store->CreateKey(zhk::registry::kRegistryKey,
                             u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", &key),
            ERROR_SUCCESS);
  struct Case {
    std::optional<zhk::registry::Value> setting;  // none: no value
    std::string expected;
    bool refused;
  };
  const bool have_built_in = CongestionControlAvailable(zhk::kernel::kDefaultCongestionControl);
  const std::string built_in = have_built_in ? zhk::kernel::kDefaultCongestionControl : host;
  std::vector<Case> cases = {
      {std::nullopt, built_in, !have_built_in},
      {zhk::registry::Value::Dword(1), built_in, !have_built_in},  // not text
      {zhk::registry::Value::Sz(u""), host, false},
      {zhk::registry::Value::Sz(u"no-such-control"), host, true},
  };
  if (!other.empty()) cases.push_back({zhk::registry::Value::Sz(std::u16string(other.begin(), other.end())), other, false});
  int listener = PeerSocket(SOCK_STREAM, 5792);
  ASSERT_EQ(listen(listener, 8), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    if (c.setting) {
      ASSERT_EQ(store->SetValue(key, u"CongestionControl", *c.setting), ERROR_SUCCESS);
    } else {
      store->DeleteValue(key, u"CongestionControl");
    }
    zhk::kernel::KernelStartup();
    ASSERT_EQ(zhk::kernel::StartTransport(), STATUS_SUCCESS);
    bool said = false;
    for (const std::string& line : zhk::kernel::TakeDebugOutput()) said |= line.find("refused") != std::string::npos;
    EXPECT_EQ(said, c.refused);
    Object address, conn;
    CONNECTION_CONTEXT context = nullptr;
    ASSERT_EQ(OpenAddress(true, 0, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &address), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\Device\\Tcp", TdiConnectionContext, &context, sizeof context, 0, &conn), STATUS_SUCCESS);
    Associate(conn, address);
    ASSERT_EQ(ConnectToPeer(conn, 5792), STATUS_SUCCESS);
    zhk::kernel::TransportSocketOptions options;
    ASSERT_TRUE(zhk::kernel::QueryTransportSocket(conn.file, &options));
    EXPECT_EQ(options.congestion_control, c.expected);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char byte = 'x';
    Request send(conn.device);
    TdiBuildSend(send.irp, conn.device, conn.file, Request::OnComplete, &send, send.Chain({{&byte, 1}}), 0, 1);
    send.Send(conn.device);
    EXPECT_EQ(send.Wait(), STATUS_SUCCESS);
    char got = 0;
    EXPECT_EQ(recv(peer, &got, 1, 0), 1);
    EXPECT_EQ(got, 'x');
    close(peer);
    conn.Close();
    address.Close();
    zhk::kernel::KernelShutdown();
  }
  close(listener);
  zhk::registry::SetNodeStore(nullptr);
  store.reset();
  std::filesystem::remove_all(dir);
}

// A socket left open at shutdown shows in the leak report.
TEST(TransportShutdown, AnOpenSocketIsReported) {
  zhk::kernel::KernelStartup();
  ASSERT_EQ(zhk::kernel::StartTransport(), STATUS_SUCCESS);
  Object udp;
  ASSERT_EQ(OpenAddress(false, 0, kPort, 0, &udp), STATUS_SUCCESS);
  std::string report = zhk::kernel::KernelShutdown();
  EXPECT_NE(report.find("TdiE"), std::string::npos) << report;
  EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 0u);
  // The next start frees what was left.
  zhk::kernel::KernelStartup();
  ASSERT_EQ(zhk::kernel::StartTransport(), STATUS_SUCCESS);
  EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("transport", 2, &why);
  if (!net) {
    std::printf("SKIP: cannot make network namespaces (%s); run as root\n", why.c_str());
    return 77;
  }
  g_net = net.get();
  if (!net->Enter(0)) {
    std::printf("SKIP: cannot enter the namespace (%s)\n", std::strerror(errno));
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  net.reset();
  return rc;
}
