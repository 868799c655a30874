// A hostile peer in a third namespace on the bridge while B writes to A's disk through Kelo: it forges
// B's address on pings and disconnects that carry B's circuit ids, sends garbage datagrams, holds TCP
// connections that never speak, and, on a circuit of its own, sends stream headers that announce too
// many segments or too many bytes and first packets of random bytes. B's circuit must survive (A
// grants B's access once only), every write B saw acknowledged must be in A's image, A must go on
// serving (B mounts a second disk during the attack), A's pool in use must come back to its level of
// before the attack once the peer is gone, and A's kernel host must leave no pool behind when it
// stops.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "netdisk/client/tests/e2e/kelo_nodes.h"
#include "netdisk/client/tests/e2e/raw_peer.h"
#include "netdisk/session/sm_wire.h"
#include "node/node.h"

namespace zhk::e2e {
namespace {

std::string HostLog(const std::string& root) {
  std::ifstream in(root + "/log/kernel-host.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pool in use (blocks) of the node at `root`, as its kernel host reports it when asked (SIGUSR1);
// -1 when no report came.
long long PoolInUse(const std::string& root) {
  static const std::string kReport = "zhk-kernel-host: pool in use: ";
  auto reports = [&](size_t* last) {
    const std::string log = HostLog(root);
    size_t n = 0;
    for (size_t at = log.find(kReport); at != std::string::npos; at = log.find(kReport, at + 1)) {
      ++n;
      if (last) *last = size_t(std::strtoull(log.c_str() + at + kReport.size(), nullptr, 10));
    }
    return n;
  };
  const size_t before = reports(nullptr);
  const pid_t host = node::LivePid(root + "/run/kernel-host.pid");
  if (host <= 0 || kill(host, SIGUSR1) != 0) return -1;
  size_t blocks = 0;
  if (!WaitFor([&] { return reports(&blocks) > before; }, std::chrono::seconds(10))) return -1;
  return (long long)blocks;
}

// Sends `payload` as a UDP datagram from `source` (any address, port 579) to `target` port 579
// through a raw socket.
bool SendForged(int raw, uint32_t source, uint32_t target, const void* payload, size_t length) {
  std::vector<unsigned char> packet(20 + 8 + length, 0);
  iphdr* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(uint16_t(packet.size()));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = source;
  ip->daddr = target;  // the kernel fills in the checksum and the id
  unsigned char* udp = packet.data() + 20;
  const uint16_t ports = htons(kPort), udp_length = htons(uint16_t(8 + length));
  std::memcpy(udp, &ports, 2);
  std::memcpy(udp + 2, &ports, 2);
  std::memcpy(udp + 4, &udp_length, 2);  // checksum 0: none
  if (length != 0) std::memcpy(udp + 8, payload, length);
  sockaddr_in to = Address(target);
  return sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(packet.size());
}

// The first ping B's circuit sends A, read off B's interface (a packet socket in B's namespace).
bool CapturePing(const zhk::testing::TestNetwork& net, SM_HEADER* ping) {
  Fd capture;
  // ETH_P_ALL: a socket of one protocol sees only what arrives, not what B sends.
  net.RunIn(1, [&] { capture.fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)); });
  if (capture.fd < 0) return false;
  timeval tv{1, 0};
  setsockopt(capture.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<unsigned char> frame(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(capture.fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 28 || from.sll_protocol != htons(ETH_P_IP)) continue;
    const iphdr* ip = reinterpret_cast<const iphdr*>(frame.data());
    const size_t header = size_t(ip->ihl) * 4;
    if (ip->protocol != IPPROTO_UDP || ip->saddr != net.AddressWord(1) || ip->daddr != net.AddressWord(0) ||
        size_t(n) != header + 8 + sizeof(SM_HEADER)) {
      continue;
    }
    const unsigned char* udp = frame.data() + header;
    if ((unsigned(udp[2]) << 8 | udp[3]) != kPort) continue;
    std::memcpy(ping, udp + 8, sizeof *ping);
    if (ping->Type == SM_DG_PING) return true;
  }
  return false;
}

class HostilePeer : public TwoNodeDisk {};

TEST_F(HostilePeer, BKeepsItsCircuitAndItsDataWhileAHostilePeerAttacksTheServer) {
  ASSERT_EQ(OnNode(a_, [] {
              STEP_CHECK(ServeDisk(1, u"DISK2") == 0);
              return 0;
            }),
            0);
  const unsigned disk = MountOnB(u"DISK1");
  ASSERT_GE(disk, 1u);
  // A's pool while B holds DISK1 and nothing moves.
  const long long quiet_pool = PoolInUse(a_);
  ASSERT_GT(quiet_pool, 0);
  AckedWriters writers(base_);
  ASSERT_TRUE(writers.Start(b_, disk));
  ASSERT_TRUE(WaitFor([&] { return writers.Acks() >= 20; }, std::chrono::seconds(60))) << "no progress";

  // B's circuit ids and both stamps, from a ping B sends A.
  SM_HEADER b_ping{};
  ASSERT_TRUE(CapturePing(*net_, &b_ping)) << "no ping of B's seen";
  const uint32_t a = net_->AddressWord(0), b = net_->AddressWord(1);

  // Forged datagrams with B's address: pings and disconnects with B's circuit ids but a stamp of B's
  // the peer could not know, or a stale one of A's; a sweep of A's circuit handles. The same ping and
  // disconnect, stamps and all, from the peer's own address.
  Fd raw;
  net_->RunIn(2, [&] { raw.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); });
  ASSERT_GE(raw.fd, 0) << std::strerror(errno);
  {
    std::vector<SM_HEADER> forged;
    for (ULONG type : {ULONG(SM_DG_PING), ULONG(SM_DG_DISCONNECT)}) {
      SM_HEADER h = b_ping;
      h.Type = type;
      h.SenderStamp = b_ping.SenderStamp + 1;
      forged.push_back(h);
      h.SenderStamp = 0;
      forged.push_back(h);
      h = b_ping;
      h.Type = type;
      h.ReceiverStamp = b_ping.ReceiverStamp - 1;
      forged.push_back(h);
    }
    for (ULONG handle = 1; handle <= 256; ++handle) {
      SM_HEADER h = b_ping;
      h.Type = SM_DG_DISCONNECT;
      h.ReceiverId = handle;
      h.SenderStamp = 0;
      forged.push_back(h);
    }
    for (const SM_HEADER& h : forged) ASSERT_TRUE(SendForged(raw.fd, b, a, &h, sizeof h));
    const uint32_t hostile = net_->AddressWord(2);
    SM_HEADER copy = b_ping;
    copy.Type = SM_DG_DISCONNECT;
    ASSERT_TRUE(SendForged(raw.fd, hostile, a, &copy, sizeof copy));
  }

  // Garbage datagrams: short ones, later versions, locates and connects for names nobody serves,
  // and random bytes of every length up to 600, from the peer's own address and from B's.
  {
    std::mt19937 rng(4711);
    std::vector<std::vector<unsigned char>> garbage;
    for (size_t length : {0, 1, 31}) garbage.emplace_back(length, 0x06);
    SM_NAMED_HEADER named{};
    named.Header.Version = 2;
    named.Header.Type = SM_DG_LOCATE_SERVER;
    garbage.emplace_back(reinterpret_cast<unsigned char*>(&named), reinterpret_cast<unsigned char*>(&named + 1));
    named.Header.Version = 1;
    named.PublishingName[0] = u'X';
    for (ULONG type : {ULONG(SM_DG_LOCATE_SERVER), ULONG(SM_DG_CONNECT_SERVER), ULONG(SM_DG_CONNECTION_ACCEPTED),
                       ULONG(SM_DG_NEW_SERVER), 0xFFFFFFFFu}) {
      named.Header.Type = type;
      garbage.emplace_back(reinterpret_cast<unsigned char*>(&named), reinterpret_cast<unsigned char*>(&named + 1));
    }
    for (int i = 0; i < 300; ++i) {
      std::vector<unsigned char> bytes(rng() % 601);
      for (auto& c : bytes) c = static_cast<unsigned char>(rng());
      if (bytes.size() >= 4 && i % 2) bytes[0] = 1, bytes[1] = bytes[2] = bytes[3] = 0;  // version 1
      garbage.push_back(std::move(bytes));
    }
    for (size_t i = 0; i < garbage.size(); ++i) {
      ASSERT_TRUE(SendForged(raw.fd, i % 3 ? net_->AddressWord(2) : b, a, garbage[i].data(), garbage[i].size()));
    }
  }

  // Connections that never speak, held open while A keeps serving: B mounts a second disk.
  RawSessionClient peer(*net_, 2);
  std::vector<Fd> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(peer.Open());
    ASSERT_GE(silent.back().fd, 0);
  }
  EXPECT_GE(MountOnB(u"DISK2"), 1u);

  // A circuit of the peer's own, and on it stream headers A must refuse; then first packets of random
  // bytes.
  ASSERT_TRUE(peer.Connect(u"DISK1"));
  {
    Fd good = peer.Channel();
    ASSERT_GE(good.fd, 0);
    EXPECT_FALSE(ClosedByPeer(good.fd, 3)) << "a channel with a good first packet was closed";
  }
  struct Bad {
    const char* what;
    SM_MSG_HEADER header;
  };
  auto request = [] {
    SM_MSG_HEADER h{};
    h.Kind = SM_MSG_REQUEST;
    h.TransactionId = 1;
    h.SegmentCount = 1;
    h.SegmentLength[0] = 72;
    h.ReplyBufferCount = 1;
    h.ReplyBufferLength[0] = 56;
    return h;
  };
  std::vector<Bad> bad;
  {
    SM_MSG_HEADER h = request();
    h.SegmentCount = 11;
    bad.push_back({"11 segments", h});
    h = request();
    h.ReplyBufferCount = 11;
    bad.push_back({"11 reply buffers", h});
    h = request();
    h.SegmentLength[0] = SM_MAX_MESSAGE_BYTES + 1;
    bad.push_back({"a segment above the cap", h});
    h = request();
    h.SegmentCount = 2;
    h.SegmentLength[0] = h.SegmentLength[1] = 0x80000000u;  // 0 when added in 32 bits
    bad.push_back({"segments whose sum wraps", h});
    h = request();
    h.ReplyBufferLength[0] = 0xFFFFFFFFu;
    bad.push_back({"a reply buffer above the cap", h});
    h = request();
    h.Kind = 0x1234;
    bad.push_back({"an unknown kind", h});
    h = request();
    h.Channel = 7;
    bad.push_back({"channel 7", h});
  }
  for (const Bad& k : bad) {
    SCOPED_TRACE(k.what);
    Fd fd = peer.Channel();
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(send(fd.fd, &k.header, sizeof k.header, MSG_NOSIGNAL), ssize_t(sizeof k.header));
    EXPECT_TRUE(ClosedByPeer(fd.fd, 60));
  }
  std::mt19937 rng(1033);
  for (int i = 0; i < 8; ++i) {
    Fd fd = peer.Open();
    ASSERT_GE(fd.fd, 0);
    std::vector<unsigned char> bytes(32);
    for (auto& c : bytes) c = static_cast<unsigned char>(rng());
    if (i % 2) {  // version 1 and channel 0: only the circuit and stamps are wrong
      std::memset(bytes.data(), 0, 8);
      bytes[0] = 1;
    }
    ASSERT_EQ(send(fd.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd.fd, 60)) << "random first packet " << i;
  }

  // B wrote on throughout, on the circuit it started with.
  const size_t after_attack = writers.Acks();
  EXPECT_TRUE(WaitFor([&] { return writers.Acks() >= after_attack + 20; }, std::chrono::seconds(120)));
  ASSERT_EQ(writers.Stop(), 0);
  writers.ExpectInImage(Image(0));
  EXPECT_EQ(StateOnB(u"DISK1"), 3u);
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEB");
  EXPECT_EQ(OnNode(a_, [] {
              _DISK_INFO info{};
              ULONG change = 0;
              STEP_CHECK(KeloGetServiceStatus(u"DISK1", &info, &change, 0) == 0);
              std::fprintf(stderr, "DISK1: %lld accesses granted, %lld refused\n", (long long)info.ConnectSuccessCount,
                           (long long)info.ConnectFailCount);
              STEP_CHECK(info.ConnectSuccessCount == 1);  // B never had to come back
              return 0;
            }),
            0);

  // The peer gone (its circuit ends once its pings stop) and B back to DISK1 alone, A's pool comes
  // back to its quiet level (or below it: the quiet figure may hold a reply still on its way).
  peer.StopPinging();
  silent.clear();
  EXPECT_EQ(OnNode(b_, [] {
              STEP_CHECK(KeloClientDismountService(u"NODEA", u"DISK2", 0) == 0);
              return 0;
            }),
            0);
  long long pool = -1;
  EXPECT_TRUE(WaitFor([&] { return (pool = PoolInUse(a_)) >= 0 && pool <= quiet_pool; }, std::chrono::seconds(120)))
      << "A's pool: " << pool << " blocks in use, " << quiet_pool << " before the attack";

  // Everything let go, A stops without pool left behind.
  EXPECT_EQ(OnNode(b_, [] {
              STEP_CHECK(KeloClientDismountService(u"NODEA", u"DISK1", 0) == 0);
              return 0;
            }),
            0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", a_}), 0);
  running_.erase(std::find(running_.begin(), running_.end(), a_));
  const std::string log = HostLog(a_);
  EXPECT_NE(log.find("zhk-kernel-host: stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find("pool left at shutdown"), std::string::npos) << log;
}

}  // namespace
}  // namespace zhk::e2e
