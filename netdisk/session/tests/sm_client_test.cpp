// The client build of the session manager against a scripted server: forming the circuit (locate and
// its re-sends, connect, time-outs, rejection), its channels and pings, requests and replies, and the
// loss of the circuit (pings that stop, the server's disconnect, a channel the server refuses).
#include <cstring>

#include "session/tests/sm_test_util.h"

namespace smtest {
namespace {

using zhk::kernel::testing::kSec;

constexpr ULONGLONG kServerStamp = 0x01D9000033334444ULL;
constexpr ULONG kServerCircuit = 0x00044444;

std::atomic<int> g_formed{0}, g_lost{0};
void Formed(PCWSTR server, PCWSTR service) {
  EXPECT_EQ(std::u16string(server), u"NODEA");
  EXPECT_EQ(std::u16string(service), u"Disk1");
  ++g_formed;
}
void Lost(PCWSTR, PCWSTR) { ++g_lost; }

class SmClient : public SmFixture {
 public:
  void SetUp() override {
    SmFixture::SetUp();
    g_formed = g_lost = 0;
    SMSetConnectionHooks(Formed, Lost);
    ASSERT_EQ(SMStartService(&service_, u"NODEA", u"Disk1", Recorder::Done, Id(1)), SM_SUCCESS);
    SM_NAMED_HEADER locate = TakeLocate();
    circuit_ = locate.Header.SenderId;
    stamp_ = locate.Header.SenderStamp;
    ASSERT_NE(circuit_, 0u);
  }
  void TearDown() override {
    SMSetConnectionHooks(nullptr, nullptr);
    SmFixture::TearDown();
  }

  SM_NAMED_HEADER TakeLocate() {
    auto sent = smscript::TakeDatagrams();
    SM_NAMED_HEADER d{};
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return d;
    EXPECT_TRUE(sent[0].broadcast);
    EXPECT_EQ(sent[0].bytes.size(), 160u);
    memcpy(&d, sent[0].bytes.data(), std::min(sent[0].bytes.size(), sizeof d));
    EXPECT_EQ(d.Header.Type, ULONG(SM_DG_LOCATE_SERVER));
    EXPECT_EQ(sent[0].bytes.substr(32), Named(1, 0, 0, u"NODEA", u"Disk1").substr(32));
    return d;
  }
  void ServerHere(ULONG from = kServerAddress, ULONGLONG receiver_stamp = 0) {
    smscript::DeliverDatagram(from, Datagram(SM_DG_SERVER_HERE, 0, circuit_, kServerStamp,
                                             receiver_stamp ? receiver_stamp : stamp_));
  }
  void Accepted(ULONG sender = kServerCircuit, ULONG from = kServerAddress) {
    smscript::DeliverDatagram(from, Datagram(SM_DG_CONNECTION_ACCEPTED, sender, circuit_, kServerStamp, stamp_));
  }
  // Forms the circuit and its four channels: the connections, by channel.
  std::vector<ULONG> Form() {
    ServerHere();
    auto sent = smscript::TakeDatagrams();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() == 1) {
      EXPECT_EQ(sent[0].address, kServerAddress);
      SM_NAMED_HEADER connect{};
      memcpy(&connect, sent[0].bytes.data(), std::min(sent[0].bytes.size(), sizeof connect));
      EXPECT_EQ(sent[0].bytes.size(), 160u);
      EXPECT_EQ(Bytes(connect.Header), Datagram(SM_DG_CONNECT_SERVER, circuit_, 0, stamp_, 0));
    }
    Accepted();
    EXPECT_EQ(g_rec.Of(1), std::vector<SM_STATUS>{SM_SUCCESS});
    EXPECT_EQ(g_formed, 1);
    // The channels open at once, before the first tick.
    std::vector<ULONG> connections = AnswerConnects();
    for (ULONG c = 0; c < SM_CHANNELS; ++c) EXPECT_NE(connections[c], 0u) << c;
    Tick();
    return connections;
  }
  // Answers the channel connects the client made, by channel.
  std::vector<ULONG> AnswerConnects() {
    std::vector<ULONG> connections(SM_CHANNELS, 0);
    for (auto& c : smscript::TakeConnects()) {
      EXPECT_EQ(c.address, kServerAddress);
      SM_HEADER first = Header(c.first_packet);
      EXPECT_EQ(c.first_packet, Datagram(first.Type, circuit_, kServerCircuit, stamp_, kServerStamp));
      if (first.Type < SM_CHANNELS) connections[first.Type] = smscript::AnswerConnect(c.id);
    }
    return connections;
  }
  // One ping tick: answers the connects it made, by channel, and checks its ping.
  std::vector<ULONG> Tick(bool answer_ping = true) {
    smscript::TakeDatagrams();
    Advance(2 * kSec);
    std::vector<ULONG> connections = AnswerConnects();
    auto sent = smscript::TakeDatagrams();
    bool pinged = false;
    for (auto& d : sent) pinged |= d.bytes == Datagram(SM_DG_PING, circuit_, kServerCircuit, stamp_, kServerStamp);
    EXPECT_TRUE(pinged || g_rec.EventCount(SM_EVENT_SERVICE_GONE) > 0);
    if (answer_ping) {
      smscript::DeliverDatagram(kServerAddress, Datagram(SM_DG_PING, kServerCircuit, circuit_, kServerStamp, stamp_));
    }
    return connections;
  }
  // The next tick ends the circuit: the disconnect goes to the server, each request of `ends` (by its
  // recorder id) ends with its status, the lost entry is written and the service reports itself gone.
  void ExpectLostAtNextTick(const std::vector<std::pair<int, SM_STATUS>>& ends) {
    smscript::TakeDatagrams();
    Advance(2 * kSec);
    auto sent = smscript::TakeDatagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, Datagram(SM_DG_DISCONNECT, circuit_, kServerCircuit, stamp_, kServerStamp));
    for (const auto& [id, status] : ends) EXPECT_EQ(g_rec.Of(id), std::vector<SM_STATUS>{status}) << id;
    EXPECT_EQ(g_lost, 1);
    EXPECT_EQ(g_rec.EventCount(SM_EVENT_SERVICE_GONE), 1u);
    EXPECT_TRUE(smscript::OpenConnections().empty());
  }
  // Answers the request waiting on the connection: its header, and a reply of the given segments.
  SM_MSG_HEADER Serve(ULONG connection, std::vector<std::string> reply) {
    std::string sent = smscript::Read(connection);
    SM_MSG_HEADER h{};
    EXPECT_GE(sent.size(), sizeof h);
    memcpy(&h, sent.data(), std::min(sent.size(), sizeof h));
    std::vector<ULONG> lengths;
    std::string data;
    for (auto& r : reply) {
      lengths.push_back(ULONG(r.size()));
      data += r;
    }
    smscript::Write(connection, Bytes(MsgHeader(SM_MSG_REPLY, h.Channel, h.TransactionId, lengths)) + data);
    return h;
  }

  ULONG service_ = 0;
  ULONG circuit_ = 0;
  ULONGLONG stamp_ = 0;
};

TEST_F(SmClient, NoServerFailsTheStartAfterFiveTimeouts) {
  // Within a time-out the locate goes out again after 0.25 s, then every 0.5 s.
  for (LONGLONG step : {kSec / 4, kSec / 2, kSec / 2}) {
    Advance(step);
    SM_NAMED_HEADER again = TakeLocate();
    EXPECT_EQ(again.Header.SenderId, circuit_);
    EXPECT_EQ(again.Header.SenderStamp, stamp_);
  }
  Advance(kSec / 4);
  EXPECT_TRUE(smscript::TakeDatagrams().empty()) << "not sooner";
  for (int timeout = 1; timeout <= 5; ++timeout) {
    EXPECT_TRUE(g_rec.Of(1).empty()) << timeout;
    Advance(5 * kSec);
    if (timeout < 5) TakeLocate();
  }
  EXPECT_EQ(g_rec.Of(1), std::vector<SM_STATUS>{SM_NO_SUCH_OBJECT});
  EXPECT_TRUE(smscript::TakeDatagrams().empty());
  EXPECT_EQ(g_formed, 0);
}

TEST_F(SmClient, ServerAnswersThatAreRefusalsOrNotForUs) {
  struct Case {
    const char* name;
    std::function<void(SmClient*)> answer;
    std::vector<SM_STATUS> start;
  } cases[] = {
      {"rejected", [](SmClient* t) {
         SM_REJECT_HEADER r{smMakeHeader(SM_DG_CONNECTION_REJECTED, 0, t->circuit_, kServerStamp, t->stamp_), 1};
         smscript::DeliverDatagram(kServerAddress, Bytes(&r, SM_REJECT_LENGTH));
       }, {SM_NO_CIRCUIT_ID}},
      {"accepted without a circuit id", [](SmClient* t) { t->Accepted(0); }, {SM_NO_CIRCUIT_ID}},
      {"accepted from another address", [](SmClient* t) { t->Accepted(kServerCircuit, kOtherAddress); }, {}},
      {"accepted for another stamp", [](SmClient* t) {
         smscript::DeliverDatagram(kServerAddress, Datagram(SM_DG_CONNECTION_ACCEPTED, kServerCircuit, t->circuit_,
                                                            kServerStamp, t->stamp_ + 1));
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHere();
    smscript::TakeDatagrams();
    c.answer(this);
    EXPECT_EQ(g_rec.Of(1), c.start);
    if (!c.start.empty()) {
      // A new start for the next case.
      g_rec.statuses.clear();
      ASSERT_EQ(SMStartService(&service_, u"NODEA", u"Disk1", Recorder::Done, Id(1)), SM_SUCCESS);
      SM_NAMED_HEADER locate = TakeLocate();
      circuit_ = locate.Header.SenderId;
      stamp_ = locate.Header.SenderStamp;
    } else {
      Advance(5 * kSec);  // the connect times out: locate again
      TakeLocate();
    }
  }
  // A server-here with a wrong receiver stamp is not followed.
  ServerHere(kServerAddress, stamp_ + 1);
  EXPECT_TRUE(smscript::TakeDatagrams().empty());
  EXPECT_EQ(g_formed, 0);
}

// A service given the addresses its server may answer from (the client node's hosts file gives the
// logical-disk layer those of the server's name) follows no server-here from another address: a host
// that answers the locate first for a name not its own is dropped, and the server it was told to use
// forms the circuit. A service given none follows the first answer, as the fixture's does.
TEST_F(SmClient, AServerIsTakenOnlyFromTheAddressesTheServiceWasGiven) {
  ServerHere(kOtherAddress);
  auto sent = smscript::TakeDatagrams();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, kOtherAddress) << "given no addresses, the first to answer";

  const ULONG given[] = {kClientAddress, kServerAddress};
  ULONG pinned = 0;
  ASSERT_EQ(SMStartServiceFrom(&pinned, u"NODEA", u"Disk1", given, 2, Recorder::Done, Id(3)), SM_SUCCESS);
  SM_NAMED_HEADER locate = TakeLocate();
  circuit_ = locate.Header.SenderId;
  stamp_ = locate.Header.SenderStamp;
  const ULONG dropped = SMGetCounters().DroppedDatagrams;
  ServerHere(kOtherAddress);
  EXPECT_TRUE(smscript::TakeDatagrams().empty()) << "no connect to a host the service was not given";
  EXPECT_EQ(SMGetCounters().DroppedDatagrams, dropped + 1);
  ServerHere(kServerAddress);
  sent = smscript::TakeDatagrams();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, kServerAddress);
  EXPECT_EQ(Header(sent[0].bytes).Type, ULONG(SM_DG_CONNECT_SERVER));
  Accepted();
  EXPECT_EQ(g_rec.Of(3), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(g_formed, 1);

  // More addresses than a service keeps, or a count without them, start nothing.
  ULONG many[SM_MAX_SERVER_ADDRESSES + 1] = {};
  ULONG none = 0;
  EXPECT_EQ(SMStartServiceFrom(&none, u"NODEA", u"Disk1", many, SM_MAX_SERVER_ADDRESSES + 1, Recorder::Done, Id(4)),
            SM_NO_SUCH_OBJECT);
  EXPECT_EQ(SMStartServiceFrom(&none, u"NODEA", u"Disk1", nullptr, 1, Recorder::Done, Id(4)), SM_NO_SUCH_OBJECT);
  EXPECT_TRUE(smscript::TakeDatagrams().empty());
  EXPECT_TRUE(g_rec.Of(4).empty());
}

TEST_F(SmClient, RequestsAlternateChannelsOfTheirClassAndGetTheirReplies) {
  auto conn = Form();
  for (ULONG c = 0; c < SM_CHANNELS; ++c) ASSERT_NE(conn[c], 0u) << c;
  Message m[4];
  ULONG expected_channel[4] = {0, 1, 0, 2};
  ULONG cls[4] = {0, 0, 0, 1};
  for (int i = 0; i < 4; ++i) {
    m[i].AddData("request" + std::to_string(i));
    m[i].AddReplyBuffer(16);
    m[i].AddReplyBuffer(4);
    ASSERT_EQ(SMTransceiveData(service_, 0, cls[i], &m[i].m, Recorder::Done, Id(10 + i)), SM_SUCCESS);
    SM_MSG_HEADER h = Serve(conn[expected_channel[i]], {"reply" + std::to_string(i), "ok"});
    EXPECT_EQ(h.Kind, SM_MSG_REQUEST);
    EXPECT_EQ(h.Channel, expected_channel[i]);
    EXPECT_EQ(h.TransactionId, m[i].m.TransactionId);
    EXPECT_EQ(h.SegmentCount, 1u);
    EXPECT_EQ(h.SegmentLength[0], 8u);
    EXPECT_EQ(h.ReplyBufferCount, 2u);
    EXPECT_EQ(h.ReplyBufferLength[0], 16u);
    ASSERT_EQ(g_rec.Of(10 + i), std::vector<SM_STATUS>{SM_SUCCESS});
    EXPECT_EQ(m[i].ReplyBytes(0), "reply" + std::to_string(i));
    EXPECT_EQ(m[i].ReplyBytes(1), "ok");
    EXPECT_EQ(m[i].m.DataSegment[0]->Next, nullptr) << "the caller's chains are restored";
  }
}

TEST_F(SmClient, ABrokenChannelSendsItsRequestAgainAndAnOversizeReplyBreaksIt) {
  auto conn = Form();
  Message m;
  m.AddData("abc");
  m.AddReplyBuffer(8);
  m.AddReplyBuffer(8);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(10)), SM_SUCCESS);
  std::string first = smscript::Read(conn[0]);
  ASSERT_EQ(first.size(), sizeof(SM_MSG_HEADER) + 3);
  // A reply announcing three segments for two buffers breaks the channel.
  smscript::Write(conn[0], Bytes(MsgHeader(SM_MSG_REPLY, 0, m.m.TransactionId, {1, 1, 1})) + "xyz");
  EXPECT_FALSE(smscript::IsOpen(conn[0]));
  EXPECT_TRUE(g_rec.Of(10).empty());
  // The next tick binds the channel again and the request goes out once more, unchanged.
  auto again = Tick();
  ASSERT_NE(again[0], 0u);
  EXPECT_EQ(again[1], 0u);
  EXPECT_EQ(smscript::Read(again[0]), first);
  // A reset in the middle of the reply's segments: sent again too, and completed once.
  smscript::Write(again[0], Bytes(MsgHeader(SM_MSG_REPLY, 0, m.m.TransactionId, {8, 8})) + "12345678");
  smscript::ResetConnection(again[0]);
  EXPECT_TRUE(g_rec.Of(10).empty());
  auto third = Tick();
  ASSERT_NE(third[0], 0u);
  Serve(third[0], {"12345678", "abcdefgh"});
  EXPECT_EQ(g_rec.Of(10), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(m.ReplyBytes(1), "abcdefgh");
}

TEST_F(SmClient, FourTicksWithoutAPingCloseTheCircuitAndEndTheService) {
  auto conn = Form();
  SMRegisterEventHandler(service_, 0, Recorder::Event, nullptr);
  Message queued;
  queued.AddData("q");
  // A request on channel 1 waits while its channel is down.
  Message first;
  first.AddData("p");
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &first.m, Recorder::Done, Id(9)), SM_SUCCESS);
  smscript::ResetConnection(conn[1]);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &queued.m, Recorder::Done, Id(10)), SM_SUCCESS);
  smscript::TakeDatagrams();
  // The server takes each new channel and drops it again, as for a circuit it does not know.
  for (int tick = 1; tick <= 3; ++tick) {
    Advance(2 * kSec);
    for (auto& c : smscript::TakeConnects()) smscript::ResetConnection(smscript::AnswerConnect(c.id));
  }
  EXPECT_TRUE(g_rec.Of(10).empty());
  EXPECT_EQ(g_lost, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectLostAtNextTick({{9, SM_NO_SUCH_OBJECT}, {10, SM_NO_SUCH_OBJECT}}));
  EXPECT_EQ(SMTransceiveData(service_, 0, 0, &queued.m, Recorder::Done, Id(11)), SM_NO_SUCH_OBJECT);
}

// A server whose pings go on but that leaves a request unanswered (its disk hangs, say) loses the
// circuit once the request has waited 30 s, as if its pings had stopped: that request ends timed out,
// a younger one as on any lost circuit. Requests answered within that time keep a circuit that lives
// longer.
TEST_F(SmClient, ARequestUnansweredForThirtySecondsEndsTheCircuitWhilePingsGoOn) {
  auto conn = Form();
  SMRegisterEventHandler(service_, 0, Recorder::Event, nullptr);
  // 40 s of requests, each answered within its tick: nothing ends.
  for (int tick = 0; tick < 20; ++tick) {
    Message m;
    m.AddData("r");
    m.AddReplyBuffer(2);
    ASSERT_EQ(SMTransceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(100 + tick)), SM_SUCCESS);
    Tick();
    Serve(conn[tick % 2], {"ok"});
    EXPECT_EQ(g_rec.Of(100 + tick), std::vector<SM_STATUS>{SM_SUCCESS}) << tick;
  }
  // One the server reads and never answers, while it pings every tick.
  Message stuck;
  stuck.AddData("s");
  stuck.AddReplyBuffer(2);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &stuck.m, Recorder::Done, Id(9)), SM_SUCCESS);
  EXPECT_FALSE(smscript::Read(conn[0]).empty());
  Message young;
  young.AddData("y");
  young.AddReplyBuffer(2);
  for (int tick = 1; tick < 15; ++tick) {
    Tick();
    if (tick == 10) ASSERT_EQ(SMTransceiveData(service_, 0, 0, &young.m, Recorder::Done, Id(8)), SM_SUCCESS);
  }
  EXPECT_TRUE(g_rec.Of(9).empty()) << "not before 30 s";
  EXPECT_EQ(g_lost, 0);
  ExpectLostAtNextTick({{9, SM_TIMED_OUT}, {8, SM_NO_SUCH_OBJECT}});
}

// A slow link is no silent server: a reply that keeps coming a few bytes a tick keeps its request and
// the circuit, however long it takes in all (40 s here), and a request queued behind it on the same
// channel too; only 30 s in which nothing more comes ends them.
TEST_F(SmClient, ARequestWhoseReplyKeepsComingBitByBitOutlivesThirtySeconds) {
  auto conn = Form();
  SMRegisterEventHandler(service_, 0, Recorder::Event, nullptr);
  Message slow, behind, other;
  slow.AddData("s");
  slow.AddReplyBuffer(40);
  behind.AddData("b");
  behind.AddReplyBuffer(2);
  other.AddData("o");
  other.AddReplyBuffer(2);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &slow.m, Recorder::Done, Id(9)), SM_SUCCESS);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &other.m, Recorder::Done, Id(7)), SM_SUCCESS);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &behind.m, Recorder::Done, Id(8)), SM_SUCCESS);
  std::string sent = smscript::Read(conn[0]);
  SM_MSG_HEADER h{};
  ASSERT_GE(sent.size(), sizeof h);
  memcpy(&h, sent.data(), sizeof h);
  const std::string reply(40, 'r');
  smscript::Write(conn[0], Bytes(MsgHeader(SM_MSG_REPLY, h.Channel, h.TransactionId, {40})));
  for (int tick = 0; tick < 20; ++tick) {
    smscript::Write(conn[0], reply.substr(tick, 1));
    Tick();
    if (tick == 5) Serve(conn[1], {"ok"});
  }
  EXPECT_EQ(g_lost, 0);
  EXPECT_TRUE(g_rec.Of(9).empty());
  EXPECT_EQ(g_rec.Of(7), std::vector<SM_STATUS>{SM_SUCCESS});
  smscript::Write(conn[0], reply.substr(20));
  EXPECT_EQ(g_rec.Of(9), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(slow.ReplyBytes(0), reply);
  // The one behind it is answered in part, then nothing more comes.
  ASSERT_GE(sent.size(), 2 * sizeof h + 1);
  memcpy(&h, sent.data() + sizeof h + 1, sizeof h);
  smscript::Write(conn[0], Bytes(MsgHeader(SM_MSG_REPLY, h.Channel, h.TransactionId, {2})));
  for (int tick = 1; tick < 15; ++tick) Tick();
  EXPECT_TRUE(g_rec.Of(8).empty()) << "not before 30 s";
  ExpectLostAtNextTick({{8, SM_TIMED_OUT}});
}

// The server's disconnect (from the server's address, circuit and stamp only), or a channel the server's
// address refuses, ends the circuit and the service at once; queued requests end with it.
TEST_F(SmClient, TheServersDisconnectOrARefusedChannelEndsTheServiceAtOnce) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a refused channel" : "the server's disconnect");
    auto conn = Form();
    SMRegisterEventHandler(service_, 0, Recorder::Event, nullptr);
    g_rec.events.clear();
    Message queued;
    queued.AddData("q");
    smscript::ResetConnection(conn[0]);
    ASSERT_EQ(SMTransceiveData(service_, 0, 0, &queued.m, Recorder::Done, Id(10)), SM_SUCCESS);
    if (refused) {
      smscript::TakeDatagrams();
      Advance(2 * kSec);
      for (auto& c : smscript::TakeConnects()) smscript::AnswerConnect(c.id, SM_TRANSPORT_FAILED);
    } else {
      for (std::string other : {Datagram(SM_DG_DISCONNECT, kServerCircuit + 1, circuit_, kServerStamp, stamp_),
                                Datagram(SM_DG_DISCONNECT, kServerCircuit, circuit_, kServerStamp + 1, stamp_)}) {
        smscript::DeliverDatagram(kServerAddress, other);
      }
      const std::string bye = Datagram(SM_DG_DISCONNECT, kServerCircuit, circuit_, kServerStamp, stamp_);
      smscript::DeliverDatagram(kOtherAddress, bye);
      EXPECT_TRUE(g_rec.Of(10).empty()) << "not from another circuit, incarnation or address";
      smscript::DeliverDatagram(kServerAddress, bye);
    }
    EXPECT_EQ(g_rec.Of(10), std::vector<SM_STATUS>{SM_NO_SUCH_OBJECT});
    EXPECT_EQ(g_rec.EventCount(SM_EVENT_SERVICE_GONE), 1u);
    EXPECT_TRUE(smscript::OpenConnections().empty());
    // A new start for the next case.
    g_rec.statuses.clear();
    g_formed = 0;
    smscript::TakeDatagrams();
    ASSERT_EQ(SMStartService(&service_, u"NODEA", u"Disk1", Recorder::Done, Id(1)), SM_SUCCESS);
    SM_NAMED_HEADER locate = TakeLocate();
    circuit_ = locate.Header.SenderId;
    stamp_ = locate.Header.SenderStamp;
  }
}

TEST_F(SmClient, ANewServerClosesEveryChannelAndTheyReopenAtTheNextTick) {
  auto conn = Form();
  smscript::DeliverDatagram(kOtherAddress, Datagram(SM_DG_NEW_SERVER, 0x5555, circuit_, kServerStamp, stamp_));
  for (ULONG c = 0; c < SM_CHANNELS; ++c) EXPECT_TRUE(smscript::IsOpen(conn[c])) << "only the server speaks";
  smscript::DeliverDatagram(kServerAddress, Datagram(SM_DG_NEW_SERVER, kServerCircuit, circuit_, kServerStamp, stamp_));
  for (ULONG c = 0; c < SM_CHANNELS; ++c) EXPECT_FALSE(smscript::IsOpen(conn[c])) << c;
  auto again = Tick();
  for (ULONG c = 0; c < SM_CHANNELS; ++c) EXPECT_TRUE(smscript::IsOpen(again[c])) << c;
}

TEST_F(SmClient, StoppingSaysGoodbyeAndEndsQueuedRequests) {
  auto conn = Form();
  smscript::ResetConnection(conn[0]);
  Message m;
  m.AddData("x");
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(10)), SM_SUCCESS);
  smscript::TakeDatagrams();
  SMStopService(service_, Recorder::Done, Id(11));
  auto sent = smscript::TakeDatagrams();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Header(sent[0].bytes).Type, ULONG(SM_DG_DISCONNECT));
  EXPECT_EQ(g_rec.Of(10), std::vector<SM_STATUS>{SM_NO_SUCH_OBJECT});
  EXPECT_EQ(g_rec.Of(11), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(g_lost, 1);
}

TEST_F(SmClient, AnAbortEndsTheRequestsOfItsClassAndBreaksItsChannels) {
  auto conn = Form();
  Message waiting, receiving, other;
  for (Message* m : {&waiting, &receiving, &other}) {
    m->AddData("q");
    m->AddReplyBuffer(8);
  }
  // Class 1: one request waiting for its reply on channel 2, one whose reply is half received on
  // channel 3. Class 0: one request waiting on channel 0.
  ASSERT_EQ(SMTransceiveData(service_, 0, 1, &waiting.m, Recorder::Done, Id(10)), SM_SUCCESS);
  ASSERT_EQ(SMTransceiveData(service_, 0, 1, &receiving.m, Recorder::Done, Id(11)), SM_SUCCESS);
  ASSERT_EQ(SMTransceiveData(service_, 0, 0, &other.m, Recorder::Done, Id(12)), SM_SUCCESS);
  smscript::Read(conn[2]);
  std::string sent = smscript::Read(conn[3]);
  SM_MSG_HEADER h{};
  ASSERT_GE(sent.size(), sizeof h);
  memcpy(&h, sent.data(), sizeof h);
  smscript::Write(conn[3], Bytes(MsgHeader(SM_MSG_REPLY, 3, h.TransactionId, {8})) + "1234");
  EXPECT_TRUE(g_rec.Of(11).empty());

  SMAbortOperations(service_, 1, Recorder::Done, Id(13));
  EXPECT_EQ(g_rec.Of(10), std::vector<SM_STATUS>{SM_ABORTED});
  EXPECT_EQ(g_rec.Of(11), std::vector<SM_STATUS>{SM_ABORTED});
  EXPECT_EQ(g_rec.Of(13), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(receiving.m.DataSegment[0]->Next, nullptr) << "the caller's chains are restored";
  EXPECT_FALSE(smscript::IsOpen(conn[2]));
  EXPECT_FALSE(smscript::IsOpen(conn[3]));
  EXPECT_TRUE(smscript::IsOpen(conn[0]));
  EXPECT_TRUE(smscript::IsOpen(conn[1]));
  // Class 0 goes on; the class's channels come back at the next tick and carry requests again.
  Serve(conn[0], {"answer"});
  EXPECT_EQ(g_rec.Of(12), std::vector<SM_STATUS>{SM_SUCCESS});
  auto again = Tick();
  ASSERT_NE(again[2], 0u);
  Message next;
  next.AddData("n");
  next.AddReplyBuffer(4);
  ASSERT_EQ(SMTransceiveData(service_, 0, 1, &next.m, Recorder::Done, Id(14)), SM_SUCCESS);
  Serve(again[2], {"done"});
  EXPECT_EQ(g_rec.Of(14), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(next.ReplyBytes(0), "done");
}

}  // namespace
}  // namespace smtest
