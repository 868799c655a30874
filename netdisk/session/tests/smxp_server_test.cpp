// The server build's transport between two network namespaces: datagrams, listens with their
// first packet, stream sends in pieces, resets, tear-down, unload and start failures.
#include <netinet/tcp.h>
#include <poll.h>

#include <cstring>

#include "kernel/tests/ke_test_util.h"
#include "session/smxp_internal.h"
#include "session/tests/smxp_test_util.h"

namespace smxp_test {
namespace {

using zhk::kernel::testing::kSec;
using zhk::kernel::testing::ManualClockScope;

class SmxpServer : public TransportFixture {
 protected:
  // Posts a listen, connects a peer and sends the 32-byte first packet: the connection's handle.
  ULONG Connect(int* peer, char* packet) {
    Op listen;
    SMXPStreamListen(packet, 32, Op::Done, &listen);
    *peer = PeerConnect();
    EXPECT_EQ(send(*peer, std::string(32, 'f').data(), 32, 0), 32);
    EXPECT_EQ(listen.Wait(), SM_SUCCESS);
    return listen.Result().Connection;
  }

  // Waits until the transport holds `silent` accepted connections that have not sent their whole first
  // packet and `ready` that have and wait for a listen.
  static bool Arrivals(ULONG silent, ULONG ready = 0) {
    return zhk::kernel::testing::Eventually([&] {
      ULONG quiet = 0, spoke = 0;
      smAcquire(&g_smxp.Lock);
      smxpForEachConnection([&](PSMXP_CONNECTION c) {
        if (c->Arrival && c->State != SMXP_CLOSING) ++(c->Ready ? spoke : quiet);
      });
      smRelease(&g_smxp.Lock);
      return quiet == silent && spoke == ready;
    });
  }
  // Whether the kernel's side closed the peer's connection (end of stream or a reset) within
  // `seconds`.
  static bool Closed(int fd, int seconds = 5) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Moves the clock on in small steps until the operation reports (work deferred by the transport
  // runs once the clock has passed its time).
  SM_STATUS WaitAdvancing(Op& op) {
    for (int i = 0; i < 500 && op.calls == 0; ++i) {
      clock_.Advance(kSec / 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return op.Wait(0);
  }

  ManualClockScope clock_;  // the first-packet limit and the retries run on it
};

TEST_P(SmxpServer, DatagramsBothWaysAndAnOversizeOneIsPostedAgain) {
  int peer = PeerSocket(SOCK_DGRAM, SMXP_PORT);
  char in[160] = {};
  Op receive;
  SMXPDataReceive(in, sizeof in, Op::Done, &receive);
  sockaddr_in to = KernelAddress();
  std::string big(200, 'x');
  ASSERT_EQ(sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 200);
  ASSERT_EQ(sendto(peer, "server here", 11, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 11);
  ASSERT_EQ(receive.Wait(), SM_SUCCESS);
  EXPECT_EQ(receive.calls, 1);  // the oversize one was not reported
  SMXP_RESULT r = receive.Result();
  EXPECT_EQ(r.ByteCount, 11u);
  EXPECT_EQ(std::string(in, 11), "server here");
  EXPECT_EQ(r.PeerAddress, g_net->AddressWord(1));
  EXPECT_EQ(r.Buffer, in);

  char out[] = "locate";
  Op sent;
  SMXPDataSend(g_net->AddressWord(1), out, 6, Op::Done, &sent);
  ASSERT_EQ(sent.Wait(), SM_SUCCESS);
  EXPECT_EQ(sent.Result().ByteCount, 6u);
  char got[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 6);
  EXPECT_EQ(std::string(got, 6), "locate");
  EXPECT_EQ(from.sin_addr.s_addr, g_net->AddressWord(0));
  EXPECT_EQ(ntohs(from.sin_port), SMXP_PORT);
  close(peer);
}

TEST_P(SmxpServer, ListenDeliversTheFirstPacketAndSendsGoInPiecesOfTheMaximumSendSize) {
  char packet[32] = {};
  Op listen;
  SMXPStreamListen(packet, sizeof packet, Op::Done, &listen);
  int peer = PeerConnect();
  // The first packet in two parts: the listen reports once all 32 bytes are there.
  ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(listen.calls, 0);
  ASSERT_EQ(send(peer, "abcdefghijklmnopqrstuv", 22, 0), 22);
  ASSERT_EQ(listen.Wait(), SM_SUCCESS);
  SMXP_RESULT r = listen.Result();
  EXPECT_EQ(r.ByteCount, 32u);
  EXPECT_EQ(std::string(packet, 32), "0123456789abcdefghijklmnopqrstuv");
  EXPECT_EQ(r.PeerAddress, g_net->AddressWord(1));
  const ULONG conn = r.Connection;
  ASSERT_NE(conn, 0u);

  // 20000 bytes over three MDLs, with a maximum send size of 8736.
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('A' + i % 23);
  Chain chain(data, 7000);
  zhk::kernel::ClearTransportFaults();  // counts sends from here
  Op sent;
  SMXPStreamSend(conn, chain.head(), Op::Done, &sent);
  EXPECT_EQ(ReadExactly(peer, data.size()), data);
  ASSERT_EQ(sent.Wait(), SM_SUCCESS);
  EXPECT_EQ(sent.Result().ByteCount, 20000u);
  EXPECT_EQ(sent.Result().Buffer, chain.head());
  EXPECT_EQ(zhk::kernel::TransportSendLengths(), (std::vector<ULONG>{8736, 8736, 2528}));

  // A receive takes exactly its length, however the peer cuts it.
  std::string in(5000, '\0');
  Chain target(in, 3000);
  Op received;
  SMXPStreamReceive(conn, target.head(), 5000, Op::Done, &received);
  std::string out(5000, 'r');
  for (size_t at = 0; at < out.size(); at += 1200) {
    ASSERT_GT(send(peer, out.data() + at, std::min<size_t>(1200, out.size() - at), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(received.Wait(), SM_SUCCESS);
  EXPECT_EQ(received.Result().ByteCount, 5000u);
  EXPECT_EQ(in, out);

  // The tear-down: the first disassociation fails and is tried again 10 ms later.
  zhk::kernel::FailNthTransportRequest(TDI_DISASSOCIATE_ADDRESS, 1, STATUS_UNSUCCESSFUL);
  Op gone;
  SMXPStreamDisconnect(conn, Op::Done, &gone);
  char c;
  EXPECT_EQ(recv(peer, &c, 1, 0), -1);  // an abortive disconnect: the peer sees a reset
  EXPECT_EQ(errno, ECONNRESET);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gone.calls, 0);
  ASSERT_EQ(WaitAdvancing(gone), SM_SUCCESS);
  Op late;
  SMXPStreamSend(conn, chain.head(), Op::Done, &late);
  EXPECT_EQ(late.Wait(), SM_NOT_CONNECTED);
  close(peer);
}

// Connections that say nothing hold up no other: one that sends its first packet is taken while they
// stay. An address has at most SMXP_SILENT_PER_ADDRESS of them (the next is closed at once), and each
// goes when its first packet is overdue. One that spoke while no listen was posted waits for the next.
TEST_P(SmxpServer, SilentConnectionsHoldUpNoOtherAndGoAtTheirLimits) {
  char packet[32] = {};
  Op first;
  SMXPStreamListen(packet, sizeof packet, Op::Done, &first);
  std::vector<int> silent;
  for (ULONG i = 0; i + 1 < SMXP_SILENT_PER_ADDRESS; ++i) silent.push_back(PeerConnect());
  ASSERT_EQ(send(silent[0], "half", 4, 0), 4);
  ASSERT_TRUE(Arrivals(SMXP_SILENT_PER_ADDRESS - 1));
  EXPECT_EQ(first.calls, 0);
  const int client = PeerConnect();
  ASSERT_EQ(send(client, std::string(32, 'c').data(), 32, 0), 32);
  ASSERT_EQ(first.Wait(), SM_SUCCESS);
  EXPECT_EQ(std::string(packet, 32), std::string(32, 'c'));
  EXPECT_EQ(first.Result().PeerAddress, g_net->AddressWord(1));

  // The address's last place, then a connection past the limit: closed at once.
  silent.push_back(PeerConnect());
  ASSERT_TRUE(Arrivals(SMXP_SILENT_PER_ADDRESS));
  const int over = PeerConnect();
  EXPECT_TRUE(Closed(over));
  ASSERT_TRUE(Arrivals(SMXP_SILENT_PER_ADDRESS));

  // One that speaks fully while no listen is posted is handed to the next listen at once.
  ASSERT_EQ(send(silent[0], std::string(28, 'l').data(), 28, 0), 28);
  ASSERT_TRUE(Arrivals(SMXP_SILENT_PER_ADDRESS - 1, 1));
  Op second;
  SMXPStreamListen(packet, sizeof packet, Op::Done, &second);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.Result().Status, SM_SUCCESS);
  EXPECT_EQ(std::string(packet, 32), "half" + std::string(28, 'l'));
  EXPECT_TRUE(Arrivals(SMXP_SILENT_PER_ADDRESS - 1));

  // Past the first-packet limit the silent ones go; the connections taken stay.
  clock_.Advance(SMXP_FIRST_PACKET_LIMIT - kSec);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Arrivals(SMXP_SILENT_PER_ADDRESS - 1));
  clock_.Advance(2 * kSec);
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(Closed(silent[i])) << i;
  EXPECT_TRUE(Arrivals(0));
  EXPECT_FALSE(Closed(client, 0));
  EXPECT_FALSE(Closed(silent[0], 0));
  for (int fd : silent) close(fd);
  close(over);
  close(client);
}

// Past SMXP_MAX_ARRIVALS connections that have not spoken (from several addresses), the oldest goes
// to make room for the newest.
TEST_P(SmxpServer, PastTheArrivalCapTheOldestSilentConnectionGoes) {
  const ULONG addresses = SMXP_MAX_ARRIVALS / SMXP_SILENT_PER_ADDRESS;
  std::vector<uint32_t> from;
  for (ULONG k = 0; k < addresses; ++k) {
    const std::string dotted = "10.201.7." + std::to_string(100 + k);
    zhk::testing::TestNetwork::RunIp({"-n", g_net->Name(1), "addr", "replace", dotted + "/24", "dev", "eth0"});
    from.push_back(inet_addr(dotted.c_str()));
  }
  char packet[32] = {};
  Op listen;
  SMXPStreamListen(packet, sizeof packet, Op::Done, &listen);
  std::vector<int> silent;
  for (ULONG k = 0; k < addresses; ++k) {
    for (ULONG j = 0; j < SMXP_SILENT_PER_ADDRESS; ++j) {
      silent.push_back(PeerConnect(from[k]));
      ASSERT_GE(silent.back(), 0);
      ASSERT_TRUE(Arrivals(ULONG(silent.size()))) << silent.size();
    }
  }
  const int newest = PeerConnect();
  EXPECT_TRUE(Closed(silent[0]));
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(Closed(silent[i], 0)) << i;
  ASSERT_TRUE(Arrivals(SMXP_MAX_ARRIVALS));
  ASSERT_EQ(send(newest, std::string(32, 'n').data(), 32, 0), 32);
  ASSERT_EQ(listen.Wait(), SM_SUCCESS);
  EXPECT_EQ(std::string(packet, 32), std::string(32, 'n'));
  for (int fd : silent) close(fd);
  close(newest);
  for (ULONG k = 0; k < addresses; ++k) {
    zhk::testing::TestNetwork::RunIp(
        {"-n", g_net->Name(1), "addr", "del", "10.201.7." + std::to_string(100 + k) + "/24", "dev", "eth0"});
  }
}

TEST_P(SmxpServer, AResetByThePeerCompletesEveryQueuedSendAndReceiveAndDestroysTheConnection) {
  int peer = -1;
  char packet[32];
  const ULONG conn = Connect(&peer, packet);
  std::string data(100, 's');
  Chain chain(data, 100);
  std::vector<std::unique_ptr<Chain>> targets;
  std::vector<std::string> buffers(3, std::string(10, '\0'));
  Op sends[3], receives[3];
  zhk::kernel::HoldTransportCompletions(true);  // the first send stays in flight
  for (Op& s : sends) SMXPStreamSend(conn, chain.head(), Op::Done, &s);
  for (int i = 0; i < 3; ++i) {
    targets.push_back(std::make_unique<Chain>(buffers[i], 10));
    SMXPStreamReceive(conn, targets.back()->head(), 10, Op::Done, &receives[i]);
  }
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  zhk::kernel::HoldTransportCompletions(false);
  EXPECT_NE(sends[0].Wait(), 0xFFFFFFFFu);
  for (int i = 1; i < 3; ++i) EXPECT_EQ(sends[i].Wait(), SM_TRANSPORT_FAILED) << i;
  for (Op& r : receives) EXPECT_EQ(r.Wait(), SM_TRANSPORT_FAILED);
  Op late;
  SMXPStreamReceive(conn, targets[0]->head(), 10, Op::Done, &late);
  EXPECT_EQ(late.Wait(), SM_NOT_CONNECTED);
}

// A send that completes inside the requester's call reports from the requester's thread, which
// still uses the connection: a tear-down asked for meanwhile releases the connection only once
// that thread has left it.
TEST_P(SmxpServer, ATearDownWaitsForTheThreadThatSendsOnTheConnection) {
  int peer = -1;
  char packet[32];
  const ULONG conn = Connect(&peer, packet);
  struct Sender {
    ULONG conn;
    Op sent, gone;
    int gone_before_return = -1;
    static void Done(PVOID context, PSMXP_RESULT r) {
      auto* s = static_cast<Sender*>(context);
      SMXPStreamDisconnect(s->conn, Op::Done, &s->gone);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s->gone_before_return = s->gone.calls;
      Op::Done(&s->sent, r);
    }
  } sender{conn};
  std::string data(300, 'd');
  Chain chain(data, 100);
  SMXPStreamSend(conn, chain.head(), Sender::Done, &sender);
  ASSERT_EQ(sender.sent.Wait(), SM_SUCCESS);
  EXPECT_EQ(sender.sent.Result().ByteCount, 300u);
  ASSERT_EQ(sender.gone.Wait(), SM_SUCCESS);
  EXPECT_EQ(sender.gone.calls, 1);
  // Inline, the send completed inside SMXPStreamSend on this thread, which held the connection.
  if (GetParam() == zhk::kernel::TransportCompletion::kInlineWhenReady) {
    EXPECT_EQ(sender.gone_before_return, 0);
  }
  EXPECT_EQ(ReadExactly(peer, data.size()), data);
  Op late;
  SMXPStreamSend(conn, chain.head(), Op::Done, &late);
  EXPECT_EQ(late.Wait(), SM_NOT_CONNECTED);
  close(peer);
}

TEST_P(SmxpServer, UnloadDuringTrafficCompletesEverythingWithAbortedAndLeavesNothing) {
  int peer = -1;
  char packet[32];
  const ULONG conn = Connect(&peer, packet);
  std::string buffers[2] = {std::string(10, '\0'), std::string(10, '\0')};
  Chain t0(buffers[0], 10), t1(buffers[1], 10);
  Op receive, queued, listen, datagram;
  SMXPStreamReceive(conn, t0.head(), 10, Op::Done, &receive);
  SMXPStreamReceive(conn, t1.head(), 10, Op::Done, &queued);
  char listen_buffer[32], datagram_buffer[160];
  SMXPStreamListen(listen_buffer, 32, Op::Done, &listen);
  SMXPDataReceive(datagram_buffer, sizeof datagram_buffer, Op::Done, &datagram);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Unload();
  for (Op* op : {&receive, &queued, &listen, &datagram}) {
    EXPECT_EQ(op->Wait(0), SM_ABORTED);
    EXPECT_EQ(op->calls, 1);
  }
  // Operations after the unload report at once.
  Op after;
  SMXPDataSend(g_net->AddressWord(1), packet, 4, Op::Done, &after);
  EXPECT_EQ(after.Wait(0), SM_ABORTED);
  close(peer);
}

// Connections no listen took, one that spoke and one that did not, go with the unload.
TEST_P(SmxpServer, UnloadEndsTheConnectionsNoListenTook) {
  int peer = -1;
  char packet[32];
  Connect(&peer, packet);
  const int spoke = PeerConnect(), quiet = PeerConnect();
  ASSERT_EQ(send(spoke, std::string(32, 's').data(), 32, 0), 32);
  ASSERT_TRUE(Arrivals(1, 1));
  Unload();
  EXPECT_TRUE(Closed(spoke));
  EXPECT_TRUE(Closed(quiet));
  for (int fd : {peer, spoke, quiet}) close(fd);
}

TEST_P(SmxpServer, StartFailuresLeaveNothingRunning) {
  Unload();
  // UDP port 579 held without sharing (here in the kernel's own namespace).
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(SMXP_PORT);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(SMXPInit(), SM_PORT_IN_USE);
  close(holder);
  EXPECT_EQ(SessionBlocks(), 0u);
  EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 0u);
  EXPECT_EQ(zhk::kernel::LiveSystemThreads(), 0u);

  // The transport refuses the TCP endpoint (the third object opened: provider query, UDP, TCP).
  zhk::kernel::FailNthTransportOpen(3, STATUS_ACCESS_DENIED);
  EXPECT_EQ(SMXPInit(), SM_TRANSPORT_FAILED);
  EXPECT_EQ(SessionBlocks(), 0u);
  EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 0u);
  EXPECT_EQ(zhk::kernel::LiveSystemThreads(), 0u);

  ASSERT_EQ(SMXPInit(), SM_SUCCESS);
  up_ = true;
}

SMXP_INSTANTIATE(SmxpServer);

}  // namespace
}  // namespace smxp_test
