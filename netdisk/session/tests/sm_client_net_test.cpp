// The client build of the session manager on the real transport in one network namespace, with its
// broadcast list in the node's registry ("IPConfig"), and a server written from plain sockets in
// another: what the client puts on the wire is captured there and compared byte for byte with
// images typed from the record layouts.
#include <cstring>

#include "kelo_mgt_ext/tests/test_node.h"
#include "kernel/tests/ke_test_util.h"
#include "session/sm.h"
#include "session/smxp_internal.h"
#include "session/tests/smxp_test_util.h"

namespace smxp_test {
namespace {

using zhk::kernel::testing::Eventually;
using zhk::kernel::testing::Hex;
using zhk::kernel::testing::kSec;
using zhk::kelo::testing::Ip;
using zhk::kelo::testing::Subnet;
using zhk::kelo::testing::TestNode;

constexpr ULONGLONG kServerStamp = 0x01D9000033334444ULL;
constexpr ULONG kServerCircuit = 0x00044444;

std::string Le32(ULONG v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le64(ULONGLONG v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
const std::string kVersion1("\x01\x00\x00\x00", 4);
std::string Name(const std::u16string& name) {
  std::u16string field = name;
  field.resize(32, u'\0');
  return std::string(reinterpret_cast<const char*>(field.data()), 64);
}
std::string Header(ULONG type, ULONG sender, ULONG receiver, ULONGLONG sender_stamp, ULONGLONG receiver_stamp) {
  return kVersion1 + Le32(type) + Le32(sender) + Le32(receiver) + Le64(sender_stamp) + Le64(receiver_stamp);
}

std::atomic<int> g_started{0}, g_replied{0};
void Started(PVOID, SM_STATUS status) { g_started = status == SM_SUCCESS ? 1 : -1; }
void Replied(PVOID, SM_STATUS status) { g_replied = status == SM_SUCCESS ? 1 : -1; }

class SmClientNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node's list: the bridge's subnet only.
    const KELOSUBNETINFORMATION list[] = {Subnet(g_net->Address(0).c_str(), "255.255.255.0",
                                                 g_net->Broadcast().c_str())};
    ASSERT_EQ(KELOSetSubnetInformation(list, 1), ERROR_SUCCESS);
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::KernelStartup();
    ASSERT_EQ(zhk::kernel::StartTransport(zhk::kernel::TransportOptions{}), STATUS_SUCCESS);
    ASSERT_EQ(SMInit(), SM_SUCCESS);
    up_ = true;
  }
  void TearDown() override {
    if (up_) SMUnload();
    EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 0u);
    EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  }
  // The next datagram to the peer's port 579; empty after the socket's receive time-out.
  static std::string Recv(int fd, sockaddr_in* from = nullptr) {
    std::string buffer(512, '\0');
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = a;
    return n < 0 ? std::string() : buffer.substr(0, size_t(n));
  }
  static void SendTo(int fd, const std::string& bytes) {
    sockaddr_in to = KernelAddress();
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(bytes.size()));
  }

  TestNode node_;
  zhk::registry::KeyId subnets_ = node_.Key(zhk::kelo::kSubnetKeyPath);
  zhk::kernel::testing::ManualClockScope clock_;
  std::string baseline_;
  bool up_ = false;
};

TEST_F(SmClientNet, TheClientSpeaksTheWireFormats) {
  int udp = PeerSocket(SOCK_DGRAM, SMXP_PORT);
  int listener = PeerSocket(SOCK_STREAM, SMXP_PORT);
  ASSERT_EQ(listen(listener, 8), 0);
  ULONG service = 0;
  ASSERT_EQ(SMStartService(&service, u"NODEA", u"Disk1", Started, nullptr), SM_SUCCESS);

  // Locate: a 160-byte broadcast through the list's subnet, names zero-padded.
  sockaddr_in from{};
  std::string locate = Recv(udp, &from);
  ASSERT_EQ(locate.size(), 160u);
  EXPECT_EQ(from.sin_addr.s_addr, g_net->AddressWord(0));
  EXPECT_EQ(ntohs(from.sin_port), SMXP_PORT);
  ULONG circuit;
  ULONGLONG stamp;
  memcpy(&circuit, locate.data() + 8, 4);
  memcpy(&stamp, locate.data() + 16, 8);
  EXPECT_NE(circuit, 0u);
  EXPECT_NE(stamp, 0u);
  EXPECT_EQ(Hex(locate), Hex(Header(1, circuit, 0, stamp, 0) + Name(u"NODEA") + Name(u"Disk1")));
  BOOLEAN built_in = TRUE;
  SMXP_SUBNET subnets[2];
  ASSERT_EQ(smxpCopyBroadcastList(subnets, 2, &built_in), 1u);
  EXPECT_FALSE(built_in);
  EXPECT_EQ(subnets[0].Broadcast, g_net->BroadcastWord());

  // Server here: the connect goes to the address that answered.
  SendTo(udp, Header(2, 0, circuit, kServerStamp, stamp));
  std::string connect = Recv(udp, &from);
  EXPECT_EQ(from.sin_addr.s_addr, g_net->AddressWord(0));
  EXPECT_EQ(Hex(connect), Hex(Header(3, circuit, 0, stamp, 0) + Name(u"NODEA") + Name(u"Disk1")));

  // Accepted: the start completes; the channels open at the first tick, each with its first
  // packet, and the first ping goes out.
  SendTo(udp, Header(4, kServerCircuit, circuit, kServerStamp, stamp));
  ASSERT_TRUE(Eventually([] { return g_started != 0; }));
  ASSERT_EQ(g_started, 1);
  clock_.Advance(2 * kSec);
  int channel[SM_CHANNELS] = {-1, -1, -1, -1};
  for (ULONG i = 0; i < SM_CHANNELS; ++i) {
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0) << i;
    std::string first = ReadExactly(fd, 32);
    ASSERT_EQ(first.size(), 32u);
    ULONG number;
    memcpy(&number, first.data() + 4, 4);
    ASSERT_LT(number, SM_CHANNELS);
    EXPECT_EQ(channel[number], -1);
    channel[number] = fd;
    EXPECT_EQ(Hex(first), Hex(Header(number, circuit, kServerCircuit, stamp, kServerStamp)));
  }
  EXPECT_EQ(Hex(Recv(udp)), Hex(Header(6, circuit, kServerCircuit, stamp, kServerStamp)));

  // A request of two segments asking for two reply buffers: the first of class 0 goes on channel
  // 0, its transaction id the one the reply echoes.
  std::string one = "abc", two = "defgh", reply_a(4, '\0'), reply_b(6, '\0');
  Chain a(one, 3), b(two, 5), ra(reply_a, 4), rb(reply_b, 6);
  SM_MESSAGE m{};
  m.DataSegment[0] = a.head();
  m.DataSegment[1] = b.head();
  m.ReplyBuffer[0] = ra.head();
  m.ReplyBuffer[1] = rb.head();
  m.ReplyBufferLength[0] = 4;
  m.ReplyBufferLength[1] = 6;
  ASSERT_EQ(SMTransceiveData(service, 0, 0, &m, Replied, nullptr), SM_SUCCESS);
  std::string request = ReadExactly(channel[0], 108);
  ULONG transaction;
  memcpy(&transaction, request.data() + 8, 4);
  EXPECT_EQ(transaction, m.TransactionId);
  EXPECT_EQ(Hex(request), Hex(Le32(9) + Le32(0) + Le32(transaction) + Le32(2) + Le32(3) + Le32(5) +
                              std::string(32, '\0') + Le32(2) + Le32(4) + Le32(6) + std::string(32, '\0') + "abc" +
                              "defgh"));
  std::string reply = Le32(10) + Le32(0) + Le32(transaction) + Le32(2) + Le32(4) + Le32(6) + std::string(32, '\0') +
                      Le32(0) + std::string(40, '\0') + "WXYZ" + "123456";
  ASSERT_EQ(send(channel[0], reply.data(), reply.size(), 0), ssize_t(reply.size()));
  ASSERT_TRUE(Eventually([] { return g_replied != 0; }));
  EXPECT_EQ(g_replied, 1);
  EXPECT_EQ(reply_a, "WXYZ");
  EXPECT_EQ(reply_b, "123456");

  // Stopping says goodbye with a disconnect and closes the channels.
  SMStopService(service, nullptr, nullptr);
  EXPECT_EQ(Hex(Recv(udp)), Hex(Header(8, circuit, kServerCircuit, stamp, kServerStamp)));
  for (int fd : channel) {
    EXPECT_EQ(ReadExactly(fd, 1), "") << "the channel is closed";
    close(fd);
  }
  close(listener);
  close(udp);
}

}  // namespace
}  // namespace smxp_test
