// The client build's transport between two network namespaces: its connect with the first packet,
// broadcasts over the "IPConfig" list, and which "IPConfig" values the list takes.
#include <cstring>

#include "kelo_mgt_ext/tests/test_node.h"
#include "session/smxp_internal.h"
#include "session/tests/smxp_test_util.h"

namespace smxp_test {
namespace {

using zhk::kelo::kIpConfigValueName;
using zhk::kelo::kSubnetKeyPath;
using zhk::kelo::testing::Ip;
using zhk::kelo::testing::Subnet;
using zhk::kelo::testing::TestNode;

class SmxpClient : public TransportFixture {
 protected:
  SmxpClient() : sm_(node_.Key(kSubnetKeyPath)) {}

  // Re-reads the list: another piece of work first, because a refresh right behind a refresh does
  // not read again. A refresh waits for the configuration thread for a bounded time only: the test
  // waits until that thread has read the value.
  void Refresh() {
    char byte = 0;
    Op other, refresh;
    SMXPDataSend(Ip("127.0.0.1"), &byte, 1, Op::Done, &other);
    ASSERT_EQ(other.Wait(), SM_SUCCESS);
    smxpRefresh(Op::Done, &refresh);
    ASSERT_EQ(refresh.Wait(), SM_SUCCESS);
    LARGE_INTEGER limit;
    limit.QuadPart = -10LL * 10000000;
    ASSERT_EQ(KeWaitForSingleObject(&g_smxp.ConfigDone, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  }
  std::vector<ULONG> Broadcasts(BOOLEAN* built_in) {
    SMXP_SUBNET subnets[8];
    ULONG n = smxpCopyBroadcastList(subnets, 8, built_in);
    std::vector<ULONG> out;
    for (ULONG i = 0; i < n && i < 8; ++i) out.push_back(subnets[i].Broadcast);
    return out;
  }
  void Store(const std::vector<BYTE>& bytes) {
    ASSERT_EQ(node_.store().SetValue(sm_, kIpConfigValueName, zhk::registry::Value::Binary(bytes)), ERROR_SUCCESS);
  }

  TestNode node_;
  zhk::registry::KeyId sm_;
};

TEST_P(SmxpClient, ConnectSendsItsFirstPacketFromAPortOfItsOwn) {
  int listener = PeerSocket(SOCK_STREAM, SMXP_PORT);
  ASSERT_EQ(listen(listener, 4), 0);
  char packet[32];
  std::memset(packet, 'p', sizeof packet);
  Op connect;
  SMXPStreamConnect(g_net->AddressWord(1), packet, sizeof packet, Op::Done, &connect);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int peer = accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(from.sin_addr.s_addr, g_net->AddressWord(0));
  EXPECT_NE(ntohs(from.sin_port), SMXP_PORT);
  EXPECT_EQ(ReadExactly(peer, 32), std::string(32, 'p'));
  ASSERT_EQ(connect.Wait(), SM_SUCCESS);
  const SMXP_RESULT r = connect.Result();
  EXPECT_EQ(r.ByteCount, 32u);
  EXPECT_EQ(r.Buffer, packet);
  ASSERT_NE(r.Connection, 0u);

  // The stream carries data both ways; the peer closing in order breaks it.
  std::string reply(8, '\0');
  Chain target(reply, 8);
  Op received, closed;
  SMXPStreamReceive(r.Connection, target.head(), 8, Op::Done, &received);
  ASSERT_EQ(send(peer, "accepted", 8, 0), 8);
  ASSERT_EQ(received.Wait(), SM_SUCCESS);
  EXPECT_EQ(reply, "accepted");
  SMXPStreamReceive(r.Connection, target.head(), 8, Op::Done, &closed);
  close(peer);
  EXPECT_EQ(closed.Wait(), SM_TRANSPORT_FAILED);

  // Nobody listens: the connect fails and leaves no connection behind.
  close(listener);
  Op refused;
  SMXPStreamConnect(g_net->AddressWord(1), packet, sizeof packet, Op::Done, &refused);
  EXPECT_EQ(refused.Wait(), SM_TRANSPORT_FAILED);
  Op late;
  SMXPStreamSend(refused.Result().Connection, target.head(), Op::Done, &late);
  EXPECT_EQ(late.Wait(), SM_NOT_CONNECTED);
}

TEST_P(SmxpClient, ABroadcastReachesThePeerThroughEverySubnetOfTheList) {
  const KELOSUBNETINFORMATION list[] = {Subnet("10.201.7.1", "255.255.255.0", "10.201.7.255"),
                                        Subnet("10.99.0.1", "255.255.0.0", "255.255.255.255")};
  ASSERT_EQ(KELOSetSubnetInformation(list, 2), ERROR_SUCCESS);
  Refresh();  // read at once, so that a loaded machine cannot make the broadcast's own refresh late
  int peer = PeerSocket(SOCK_DGRAM, SMXP_PORT);
  char locate[] = "locate server";
  Op broadcast;
  SMXPDataBroadcast(locate, 13, Op::Done, &broadcast);
  ASSERT_EQ(broadcast.Wait(), SM_SUCCESS);
  EXPECT_EQ(broadcast.Result().ByteCount, 13u);
  EXPECT_EQ(broadcast.Result().Buffer, locate);
  for (int i = 0; i < 2; ++i) {  // one datagram per record
    char got[32];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 13) << i;
    EXPECT_EQ(std::string(got, 13), "locate server");
    EXPECT_EQ(from.sin_addr.s_addr, g_net->AddressWord(0));
    EXPECT_EQ(ntohs(from.sin_port), SMXP_PORT);
  }
  BOOLEAN built_in = TRUE;
  EXPECT_EQ(Broadcasts(&built_in), (std::vector<ULONG>{Ip("10.201.7.255"), Ip("255.255.255.255")}));
  EXPECT_FALSE(built_in);
  close(peer);
}

// Values the list refuses: the list in force stays, or the built-in one comes when there was none.
TEST_P(SmxpClient, IpConfigValuesThatAreRefused) {
  auto header = [](DWORD first, DWORD count) {
    std::vector<BYTE> v(12, 0);
    std::memcpy(v.data(), &first, 4);
    std::memcpy(v.data() + 8, &count, 4);
    return v;
  };
  auto with_records = [](std::vector<BYTE> v, int records) {
    for (int i = 0; i < records; ++i) {
      for (BYTE b : {10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 255, 255}) v.push_back(b);
    }
    return v;
  };
  struct Case {
    const char* name;
    bool missing;
    std::vector<BYTE> value;
  };
  const Case cases[] = {
      {"count 0", false, header(1, 0)},
      {"a length that disagrees with the count", false, with_records(header(1, 2), 1)},
      {"first word 2", false, with_records(header(2, 1), 1)},
      {"12 x count wraps round in 32 bits", false, header(1, 0x40000000)},
      {"shorter than the header", false, {1, 0, 0, 0}},
      {"value missing", true, {}},
  };
  const KELOSUBNETINFORMATION in_force[] = {Subnet("10.201.7.1", "255.255.255.0", "10.201.7.255")};
  for (const Case& c : cases) {
    for (bool had_list : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (had_list ? ", with a list in force" : ", with no list yet"));
      // A fresh transport has no list.
      Unload();
      ASSERT_EQ(SMXPInit(), SM_SUCCESS);
      up_ = true;
      if (had_list) {
        ASSERT_EQ(KELOSetSubnetInformation(in_force, 1), ERROR_SUCCESS);
        Refresh();
      }
      if (c.missing) {
        node_.store().DeleteValue(sm_, kIpConfigValueName);
      } else {
        Store(c.value);
      }
      Refresh();
      BOOLEAN built_in = FALSE;
      if (had_list) {
        EXPECT_EQ(Broadcasts(&built_in), (std::vector<ULONG>{Ip("10.201.7.255")}));
        EXPECT_FALSE(built_in);
      } else {
        EXPECT_EQ(Broadcasts(&built_in), (std::vector<ULONG>{0xFFFFFFFF}));
        EXPECT_TRUE(built_in);
      }
    }
  }
  // A good value replaces the built-in list; a refresh right behind a refresh does not read again.
  ASSERT_EQ(KELOSetSubnetInformation(in_force, 1), ERROR_SUCCESS);
  Refresh();
  EXPECT_EQ(Broadcasts(nullptr), (std::vector<ULONG>{Ip("10.201.7.255")}));
  node_.store().DeleteValue(sm_, kIpConfigValueName);
  Store(with_records(header(1, 2), 2));
  Op again;
  smxpRefresh(Op::Done, &again);
  ASSERT_EQ(again.Wait(), SM_SUCCESS);
  EXPECT_EQ(Broadcasts(nullptr), (std::vector<ULONG>{Ip("10.201.7.255")}));
  Refresh();
  EXPECT_EQ(Broadcasts(nullptr), (std::vector<ULONG>{Ip("10.1.255.255"), Ip("10.1.255.255")}));
}

SMXP_INSTANTIATE(SmxpClient);

}  // namespace
}  // namespace smxp_test
