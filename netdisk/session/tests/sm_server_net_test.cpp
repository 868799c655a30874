// The server build of the session manager on the real transport in one network namespace, with a
// client written from plain sockets in another: what the server puts on the wire is captured there
// and compared byte for byte with images typed from the record layouts.
#include <cstring>

#include "kernel/tests/ke_test_util.h"
#include "session/sm.h"
#include "session/tests/smxp_test_util.h"

namespace smxp_test {
namespace {

using zhk::kernel::testing::kSec;

constexpr ULONGLONG kClientStamp = 0x01D9000011112222ULL;

using zhk::kernel::testing::Hex;
std::string Le32(ULONG v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le64(ULONGLONG v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string Name(const std::u16string& name) {
  std::u16string field = name;
  field.resize(32, u'\0');
  return std::string(reinterpret_cast<const char*>(field.data()), 64);
}

std::atomic<int> g_started{0};
void Started(PVOID, SM_STATUS status) { g_started = status == SM_SUCCESS ? 1 : -1; }
std::atomic<int> g_delivered{0}, g_replied{0};
void Delivered(PVOID, SM_STATUS status) { g_delivered = status == SM_SUCCESS ? 1 : -1; }
void Replied(PVOID, SM_STATUS) { ++g_replied; }

class SmServerNet : public ::testing::Test {
 protected:
  void SetUp() override {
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
  static std::string Recv(int fd, size_t room = 512) {
    std::string buffer(room, '\0');
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    return n < 0 ? std::string() : buffer.substr(0, size_t(n));
  }
  static void SendTo(int fd, const std::string& bytes) {
    sockaddr_in to = KernelAddress();
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(bytes.size()));
  }

  zhk::kernel::testing::ManualClockScope clock_;
  std::string baseline_;
  bool up_ = false;
};

TEST_F(SmServerNet, TheServerSpeaksTheWireFormats) {
  ULONG service = 0;
  ASSERT_EQ(SMStartService(&service, u"NODEA", u"Disk1", Started, nullptr), SM_SUCCESS);
  ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return g_started != 0; }));
  ASSERT_EQ(g_started, 1);
  int udp = PeerSocket(SOCK_DGRAM, SMXP_PORT);

  // Locate: 160 bytes, names zero-padded; the answer is a 32-byte server-here.
  std::string locate = std::string("\x01\x00\x00\x00", 4) + Le32(1) + Le32(0x51) + Le32(0) + Le64(kClientStamp) +
                       Le64(0) + Name(u"NODEA") + Name(u"Disk1");
  ASSERT_EQ(locate.size(), 160u);
  SendTo(udp, locate);
  std::string here = Recv(udp);
  ASSERT_EQ(here.size(), 32u);
  ULONGLONG stamp;
  memcpy(&stamp, here.data() + 16, 8);
  EXPECT_EQ(Hex(here), Hex(std::string("\x01\x00\x00\x00", 4) + Le32(2) + Le32(0) + Le32(0x51) + Le64(stamp) +
                           Le64(kClientStamp)));

  // Connect: accepted with the new circuit's handle as sender id.
  std::string connect = locate;
  connect[4] = 3;
  SendTo(udp, connect);
  std::string accepted = Recv(udp);
  ASSERT_EQ(accepted.size(), 32u);
  ULONG circuit;
  memcpy(&circuit, accepted.data() + 8, 4);
  EXPECT_NE(circuit, 0u);
  EXPECT_EQ(Hex(accepted), Hex(std::string("\x01\x00\x00\x00", 4) + Le32(4) + Le32(circuit) + Le32(0x51) +
                               Le64(stamp) + Le64(kClientStamp)));

  // A channel: its first packet, then a request of two segments asking for two reply buffers.
  int tcp = PeerConnect();
  std::string first = std::string("\x01\x00\x00\x00", 4) + Le32(1) + Le32(0x51) + Le32(circuit) +
                      Le64(kClientStamp) + Le64(stamp);
  ASSERT_EQ(send(tcp, first.data(), first.size(), 0), 32);
  SM_MESSAGE m{};
  ASSERT_EQ(SMReceiveData(service, 0, 0, &m, Delivered, nullptr), SM_SUCCESS);
  std::string request = Le32(9) + Le32(1) + Le32(0x40007) + Le32(2) + Le32(3) + Le32(5) + std::string(32, '\0') +
                        Le32(2) + Le32(4) + Le32(6) + std::string(32, '\0') + "abc" + "defgh";
  ASSERT_EQ(request.size(), 100u + 8);
  ASSERT_EQ(send(tcp, request.data(), request.size(), 0), ssize_t(request.size()));
  ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return g_delivered != 0; }));
  ASSERT_EQ(g_delivered, 1);
  EXPECT_EQ(m.TransactionId, 0x40007u);
  memcpy(MmGetSystemAddressForMdlSafe(m.ReplyBuffer[0], NormalPagePriority), "WXYZ", 4);
  memcpy(MmGetSystemAddressForMdlSafe(m.ReplyBuffer[1], NormalPagePriority), "123456", 6);
  SMReplyData(service, 0, 0, &m, Replied, nullptr);
  std::string reply = ReadExactly(tcp, 110);
  EXPECT_EQ(Hex(reply), Hex(Le32(10) + Le32(1) + Le32(0x40007) + Le32(2) + Le32(4) + Le32(6) +
                            std::string(32, '\0') + Le32(0) + std::string(40, '\0') + "WXYZ" + "123456"));
  EXPECT_TRUE(zhk::kernel::testing::Eventually([] { return g_replied == 1; }));

  // Ping: every 2 s, with the stamps and handles of the datagrams before.
  clock_.Advance(2 * kSec);
  std::string ping = Recv(udp);
  EXPECT_EQ(Hex(ping), Hex(std::string("\x01\x00\x00\x00", 4) + Le32(6) + Le32(circuit) + Le32(0x51) + Le64(stamp) +
                           Le64(kClientStamp)));
  // Disconnect: the circuit goes, and with it the channel.
  std::string disconnect = std::string("\x01\x00\x00\x00", 4) + Le32(8) + Le32(0x51) + Le32(circuit) +
                           Le64(kClientStamp) + Le64(stamp);
  SendTo(udp, disconnect);
  EXPECT_EQ(Recv(tcp), "") << "the channel is closed";
  close(tcp);
  close(udp);
}

}  // namespace
}  // namespace smxp_test
