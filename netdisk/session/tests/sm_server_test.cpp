// The server build of the session manager against a scripted client: publishing, locate and
// connect, the clerk records, channels and their first packets, pings, requests and replies, and
// closing circuits and services.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "session/manager/sm_internal.h"

#include "session/tests/sm_test_util.h"

namespace smtest {
namespace {

using zhk::kernel::testing::kSec;

constexpr ULONGLONG kClientStamp = 0x01D9000011112222ULL;

class SmServer : public SmFixture {
 protected:
  void SetUp() override {
    SmFixture::SetUp();
    ASSERT_EQ(SMStartService(&service_, u"NODEA", u"Disk1", Recorder::Done, Id(1)), SM_SUCCESS);
    ASSERT_EQ(g_rec.Of(1), std::vector<SM_STATUS>{SM_SUCCESS});
    SMRegisterEventHandler(service_, 0, Recorder::Event, nullptr);
    SMRegisterEventHandler(service_, 1, Recorder::Event, nullptr);
    stamp_ = Locate(u"NODEA", u"Disk1").SenderStamp;
    ASSERT_NE(stamp_, 0u);
  }

  // A locate from the client; the server-here answer (zeroed when none came).
  SM_HEADER Locate(const std::u16string& publishing, const std::u16string& service, ULONG from = kClientAddress) {
    smscript::TakeDatagrams();
    EXPECT_TRUE(smscript::DeliverDatagram(from, Named(SM_DG_LOCATE_SERVER, 0x77, kClientStamp, publishing, service)));
    auto sent = smscript::TakeDatagrams();
    if (sent.empty()) return SM_HEADER{};
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, from);
    EXPECT_EQ(sent[0].bytes.size(), 32u);
    return Header(sent[0].bytes);
  }
  // A connect from the client; the circuit handle the server accepted it with (0 when no answer).
  ULONG Connect(ULONG client_id, ULONG from = kClientAddress) {
    smscript::TakeDatagrams();
    EXPECT_TRUE(smscript::DeliverDatagram(from, Named(SM_DG_CONNECT_SERVER, client_id, kClientStamp, u"NODEA", u"Disk1")));
    auto sent = smscript::TakeDatagrams();
    if (sent.empty()) return 0;
    EXPECT_EQ(sent.size(), 1u);
    SM_HEADER h = Header(sent[0].bytes);
    EXPECT_EQ(h.Type, ULONG(SM_DG_CONNECTION_ACCEPTED));
    EXPECT_EQ(h.ReceiverId, client_id);
    EXPECT_EQ(h.SenderStamp, stamp_);
    EXPECT_EQ(h.ReceiverStamp, kClientStamp);
    return h.SenderId;
  }
  // A channel's connection from the client with its first packet.
  ULONG Bind(ULONG circuit, ULONG channel, ULONG from = kClientAddress, ULONGLONG stamp = 0) {
    return smscript::Accept(from, Datagram(channel, 0x77, circuit, kClientStamp, stamp ? stamp : stamp_));
  }
  // A ping of client circuit `client_id` to the server's `circuit`.
  void Ping(ULONG client_id, ULONG circuit, ULONGLONG stamp, ULONG from = kClientAddress) {
    smscript::DeliverDatagram(from, Datagram(SM_DG_PING, client_id, circuit, kClientStamp, stamp));
  }
  static std::string Request(ULONG channel, ULONG transaction, const std::string& data, std::vector<ULONG> replies) {
    return Bytes(MsgHeader(SM_MSG_REQUEST, channel, transaction, {ULONG(data.size())}, replies)) + data;
  }

  ULONG service_ = 0;
  ULONGLONG stamp_ = 0;
};

TEST_F(SmServer, LocateAnswersOnlyTheWholeNameFields) {
  SM_HEADER here = Locate(u"NODEA", u"Disk1");
  EXPECT_EQ(here.Type, ULONG(SM_DG_SERVER_HERE));
  EXPECT_EQ(here.SenderId, 0u);
  EXPECT_EQ(here.ReceiverId, 0x77u);
  EXPECT_EQ(here.ReceiverStamp, kClientStamp);
  EXPECT_EQ(Locate(u"NODEA", u"Disk2").Type, 0u);
  // The same text with something after the first zero of the field.
  SM_NAMED_HEADER d{};
  d.Header = smMakeHeader(SM_DG_LOCATE_SERVER, 0x77, 0, kClientStamp, 0);
  smSetName(d.PublishingName, u"NODEA");
  smSetName(d.ServiceName, u"Disk1");
  d.ServiceName[10] = u'x';
  smscript::TakeDatagrams();
  smscript::DeliverDatagram(kClientAddress, Bytes(d));
  EXPECT_TRUE(smscript::TakeDatagrams().empty());
  // Short, wrong version, or not a locate or connect without a receiver.
  for (std::string bad : {Bytes(&d, 31), Datagram(SM_DG_LOCATE_SERVER, 1, 0, 0, 0),
                          Datagram(SM_DG_PING, 1, 0, 0, 0)}) {
    smscript::DeliverDatagram(kClientAddress, bad);
  }
  std::string v2 = Bytes(d);
  v2[0] = 2;
  smscript::DeliverDatagram(kClientAddress, v2);
  EXPECT_TRUE(smscript::TakeDatagrams().empty());
  EXPECT_EQ(smscript::PostedDatagramReceives(), 4);
}

TEST_F(SmServer, ConnectRecordsTheClerkOnceAndReportsIt) {
  ULONG vc = Connect(0x51);
  ASSERT_NE(vc, 0u);
  EXPECT_EQ(g_rec.EventCount(SM_EVENT_CLERK_ADDED), 2u);  // one per class handler
  EXPECT_EQ(Connect(0x51), 0u) << "a retry of a recorded clerk is ignored";
  EXPECT_NE(Connect(0x51, kOtherAddress), 0u) << "another client with the same circuit id";
}

TEST_F(SmServer, AHundredClientsFillTheRecordsAndTheNextGetsNoAnswerUntilOneLeaves) {
  std::vector<ULONG> circuits;
  for (ULONG i = 0; i < CLERK_RECORDS; ++i) {
    circuits.push_back(Connect(0x100 + i, kClientAddress + (i << 24)));
    ASSERT_NE(circuits.back(), 0u) << i;
  }
  // The handlers learn each clerk's address with it.
  const auto added = g_rec.Clerks(SM_EVENT_CLERK_ADDED);
  ASSERT_EQ(added.size(), 2 * CLERK_RECORDS);
  EXPECT_EQ(added.front().PeerAddress, kClientAddress);
  EXPECT_EQ(added.back().PeerAddress, kClientAddress + ((CLERK_RECORDS - 1) << 24));
  // None of them has bound a channel or pinged, yet none is replaced: the 101st gets no answer.
  EXPECT_EQ(Connect(0x999), 0u);
  EXPECT_EQ(g_rec.EventCount(SM_EVENT_CLERK_REMOVED), 0u);
  // One leaves: its record takes the next client.
  smscript::DeliverDatagram(kClientAddress + (7u << 24), Datagram(SM_DG_DISCONNECT, 0x107, circuits[7], kClientStamp, stamp_));
  ASSERT_EQ(g_rec.EventCount(SM_EVENT_CLERK_REMOVED), 2u);
  EXPECT_NE(Connect(0x999), 0u);
  EXPECT_EQ(Connect(0x1000), 0u);
}

TEST_F(SmServer, OnlyPingsOfTheClientWithTheServiceStampKeepACircuit) {
  struct Case {
    const char* name;
    ULONGLONG stamp_delta;
    ULONG from;
    bool kept;
  } cases[] = {
      {"good pings", 0, kClientAddress, true},
      {"wrong receiver stamp", 1, kClientAddress, false},
      {"foreign address", 0, kOtherAddress, false},
  };
  ULONG id = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG vc = Connect(++id);
    ULONG connection = Bind(vc, 0);
    ASSERT_TRUE(smscript::IsOpen(connection));
    size_t removed = g_rec.EventCount(SM_EVENT_CLERK_REMOVED);
    for (int tick = 1; tick <= 3; ++tick) {
      smscript::TakeDatagrams();
      Advance(2 * kSec);
      if (tick < 3 || c.kept) {
        auto sent = smscript::TakeDatagrams();
        ASSERT_EQ(sent.size(), 1u) << tick;
        EXPECT_EQ(sent[0].bytes, Datagram(SM_DG_PING, vc, id, stamp_, kClientStamp));
        EXPECT_EQ(sent[0].address, kClientAddress);
      }
      Ping(id, vc, stamp_ + c.stamp_delta, c.from);
    }
    EXPECT_EQ(smscript::IsOpen(connection), c.kept);
    EXPECT_EQ(g_rec.EventCount(SM_EVENT_CLERK_REMOVED), removed + (c.kept ? 0 : 2));
    smscript::DeliverDatagram(kClientAddress, Datagram(SM_DG_DISCONNECT, id, vc, kClientStamp, stamp_));
    EXPECT_FALSE(smscript::IsOpen(connection));
  }
}

TEST_F(SmServer, FirstPacketsThatNameNoLiveChannelCloseTheirConnection) {
  ULONG vc = Connect(0x51);
  std::string good = Datagram(1, 0x51, vc, kClientStamp, stamp_);
  std::string v2 = good;
  v2[0] = 2;
  struct Case {
    const char* name;
    std::string packet;
    ULONG from;
  } cases[] = {
      {"31 bytes", good.substr(0, 31), kClientAddress},
      {"version 2", v2, kClientAddress},
      {"channel 4", Datagram(4, 0x51, vc, kClientStamp, stamp_), kClientAddress},
      {"unknown circuit", Datagram(1, 0x51, vc + 1, kClientStamp, stamp_), kClientAddress},
      {"wrong stamp", Datagram(1, 0x51, vc, kClientStamp, stamp_ + 1), kClientAddress},
      {"foreign address", good, kOtherAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG dropped = SMGetCounters().DroppedFirstPackets;
    ULONG connection = smscript::Accept(c.from, c.packet);
    ASSERT_NE(connection, 0u);
    EXPECT_FALSE(smscript::IsOpen(connection));
    EXPECT_EQ(SMGetCounters().DroppedFirstPackets, dropped + 1);
    EXPECT_EQ(smscript::PostedListens(), 4);
  }
  ULONG first = smscript::Accept(kClientAddress, good);
  EXPECT_TRUE(smscript::IsOpen(first));
  ULONG second = smscript::Accept(kClientAddress, good);
  EXPECT_FALSE(smscript::IsOpen(first)) << "a channel bound again closes the connection it replaces";
  EXPECT_TRUE(smscript::IsOpen(second));
}

TEST_F(SmServer, RequestsWaitForReceivesAndRepliesGoBackOnTheirConnection) {
  ULONG vc = Connect(0x51);
  ULONG c0 = Bind(vc, 0), c1 = Bind(vc, 1);
  smscript::Write(c0, Request(0, 7, "hello", {8}));
  smscript::Write(c1, Request(1, 8, "world!", {}));
  EXPECT_EQ(smscript::Awaited(c0), 0u) << "no header is read behind a waiting one";
  Message a, b;
  ASSERT_EQ(SMReceiveData(service_, 0, 0, &a.m, Recorder::Done, Id(10)), SM_SUCCESS);
  EXPECT_EQ(g_rec.Of(10), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(g_rec.Of(11).size(), 0u);
  EXPECT_EQ(a.m.TransactionId, 7u);
  EXPECT_EQ(a.m.Circuit, vc);
  EXPECT_NE(a.m.ClerkContext, SM_NO_CLERK_CONTEXT);
  EXPECT_EQ(a.DataBytes(0), "hello");
  ASSERT_NE(a.m.ReplyBuffer[0], nullptr);
  EXPECT_EQ(a.m.ReplyBufferLength[0], 8u);
  ASSERT_EQ(SMReceiveData(service_, 0, 0, &b.m, Recorder::Done, Id(11)), SM_SUCCESS);
  EXPECT_EQ(g_rec.Of(11), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(b.m.TransactionId, 8u);
  EXPECT_EQ(b.DataBytes(0), "world!");

  memcpy(MmGetSystemAddressForMdlSafe(a.m.ReplyBuffer[0], NormalPagePriority), "answer!!", 8);
  SMReplyData(service_, 0, 0, &a.m, Recorder::Done, Id(12));
  EXPECT_EQ(g_rec.Of(12), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(smscript::Read(c0), Bytes(MsgHeader(SM_MSG_REPLY, 0, 7, {8})) + "answer!!");
  EXPECT_EQ(a.m.ReplyBuffer[0], nullptr) << "the buffer the session layer allocated is freed";
  SMReplyData(service_, 0, 0, &b.m, Recorder::Done, Id(13));
  EXPECT_EQ(smscript::Read(c1), Bytes(MsgHeader(SM_MSG_REPLY, 1, 8, {})));
  // A reply whose channel was bound again meanwhile is dropped; the request comes again.
  Message c;
  SMReceiveData(service_, 0, 0, &c.m, Recorder::Done, Id(14));
  smscript::Write(c0, Request(0, 9, "x", {4}));
  ASSERT_EQ(g_rec.Of(14), std::vector<SM_STATUS>{SM_SUCCESS});
  ULONG c0b = Bind(vc, 0);
  SMReplyData(service_, 0, 0, &c.m, Recorder::Done, Id(15));
  EXPECT_EQ(g_rec.Of(15), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(smscript::Read(c0b), "");
}

TEST_F(SmServer, HeadersThatCannotBeServedBreakTheChannelBeforeAnythingIsRead) {
  ULONG vc = Connect(0x51);
  SM_MSG_HEADER too_many = MsgHeader(SM_MSG_REQUEST, 0, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  too_many.SegmentCount = 11;
  struct Case {
    const char* name;
    SM_MSG_HEADER header;
  } cases[] = {
      {"no data segment", MsgHeader(SM_MSG_REQUEST, 0, 1, {})},
      {"11 segments", too_many},
      {"above the cap", MsgHeader(SM_MSG_REQUEST, 0, 1, {SM_MAX_MESSAGE_BYTES}, {1})},
      {"lengths that wrap 32 bits", MsgHeader(SM_MSG_REQUEST, 0, 1, {0xFFFFFFF0u, 0x20})},
      {"kind 11", MsgHeader(11, 0, 1, {4})},
      {"a reply nobody asked for", MsgHeader(SM_MSG_REPLY, 0, 1, {4})},
  };
  Message m;
  ASSERT_EQ(SMReceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(20)), SM_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG connection = Bind(vc, 0);
    smscript::Write(connection, Bytes(c.header) + "data");
    EXPECT_FALSE(smscript::IsOpen(connection));
    EXPECT_TRUE(g_rec.Of(20).empty());
    EXPECT_EQ(m.m.DataSegment[0], nullptr);
  }
  SMStopService(service_, nullptr, nullptr);
  EXPECT_EQ(g_rec.Of(20), std::vector<SM_STATUS>{SM_NO_SUCH_OBJECT});
}

// A header that names another channel than the one its connection carries is ignored, and so are the
// segments it announces (whatever they hold): the connection stays, and its next header is read
// where it begins.
TEST_F(SmServer, AHeaderNamingAnotherChannelIsIgnoredWithItsSegments) {
  ULONG vc = Connect(0x51);
  ULONG connection = Bind(vc, 0);
  const ULONG broken = SMGetCounters().BrokenChannels;
  Message m;
  ASSERT_EQ(SMReceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(40)), SM_SUCCESS);
  const std::string inner = Request(0, 66, "evil", {4});  // looks like a request of its own
  const std::string bulk(9000, 'z');                       // more than one piece of the discard
  smscript::Write(connection, Bytes(MsgHeader(SM_MSG_REQUEST, 1, 65, {ULONG(inner.size()), ULONG(bulk.size())})) +
                                  inner + bulk);
  EXPECT_TRUE(smscript::IsOpen(connection));
  EXPECT_TRUE(g_rec.Of(40).empty());
  // A header without segments, for a channel of the other class, likewise.
  smscript::Write(connection, Bytes(MsgHeader(SM_MSG_REQUEST, 3, 67, {0})));
  EXPECT_TRUE(g_rec.Of(40).empty());
  smscript::Write(connection, Request(0, 9, "real", {4}));
  ASSERT_EQ(g_rec.Of(40), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(m.m.TransactionId, 9u);
  EXPECT_EQ(m.DataBytes(0), "real");
  SMReplyData(service_, 0, 0, &m.m, Recorder::Done, Id(41));
  EXPECT_EQ(smscript::Read(connection).size(), sizeof(SM_MSG_HEADER) + 4);
  EXPECT_TRUE(smscript::IsOpen(connection));
  EXPECT_EQ(SMGetCounters().BrokenChannels, broken);
}

TEST_F(SmServer, ClosingACircuitReportsItsRemovalOncePerHandler) {
  ULONG vc = Connect(0x51);
  ULONG connection = Bind(vc, 2);
  std::vector<ULONG> added;
  for (auto& c : g_rec.Clerks(SM_EVENT_CLERK_ADDED)) added.push_back(c.ClerkContext);
  // A disconnect from another address, or from the client's address with another circuit id or
  // incarnation (a forged sender), does not count.
  smscript::DeliverDatagram(kOtherAddress, Datagram(SM_DG_DISCONNECT, 0x51, vc, kClientStamp, stamp_));
  smscript::DeliverDatagram(kClientAddress, Datagram(SM_DG_DISCONNECT, 0x52, vc, kClientStamp, stamp_));
  smscript::DeliverDatagram(kClientAddress, Datagram(SM_DG_DISCONNECT, 0x51, vc, kClientStamp + 1, stamp_));
  EXPECT_TRUE(smscript::IsOpen(connection));
  smscript::DeliverDatagram(kClientAddress, Datagram(SM_DG_DISCONNECT, 0x51, vc, kClientStamp, stamp_));
  EXPECT_FALSE(smscript::IsOpen(connection));
  ASSERT_EQ(g_rec.EventCount(SM_EVENT_CLERK_REMOVED), 2u);
  std::vector<ULONG> removed;
  for (auto& c : g_rec.Clerks(SM_EVENT_CLERK_REMOVED)) {
    EXPECT_EQ(c.Circuit, vc);
    removed.push_back(c.ClerkContext);
  }
  EXPECT_EQ(removed, added);
  // Its record is free again: the client may connect anew.
  EXPECT_NE(Connect(0x51), 0u);
}

// Each client is told that its circuit ended (a disconnect datagram from the circuit).
TEST_F(SmServer, StoppingTheServiceEndsItsCircuitsAndPostedReceives) {
  ULONG vc = Connect(0x51);
  ULONG connection = Bind(vc, 0);
  Message m;
  SMReceiveData(service_, 0, 1, &m.m, Recorder::Done, Id(30));
  smscript::TakeDatagrams();
  SMStopService(service_, Recorder::Done, Id(31));
  auto sent = smscript::TakeDatagrams();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, kClientAddress);
  EXPECT_EQ(sent[0].bytes, Datagram(SM_DG_DISCONNECT, vc, 0x51, stamp_, kClientStamp));
  EXPECT_EQ(g_rec.Of(30), std::vector<SM_STATUS>{SM_NO_SUCH_OBJECT});
  EXPECT_EQ(g_rec.Of(31), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_FALSE(smscript::IsOpen(connection));
  EXPECT_EQ(g_rec.EventCount(SM_EVENT_SERVICE_GONE), 2u);
  EXPECT_EQ(Locate(u"NODEA", u"Disk1").Type, 0u);
  EXPECT_EQ(SMReceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(32)), SM_NO_SUCH_OBJECT);
  SMStopService(service_, Recorder::Done, Id(33));
  EXPECT_EQ(g_rec.Of(33), std::vector<SM_STATUS>{SM_SUCCESS});
}

TEST_F(SmServer, AnAbortEndsTheOperationsOfItsClassOnlyAndBreaksTheClassChannels) {
  ULONG vc = Connect(0x51);
  ULONG c0 = Bind(vc, 0), c2 = Bind(vc, 2), c3 = Bind(vc, 3);
  // Class 1: one request delivered and not yet answered, one being received (half its data has
  // come), one receive posted. Class 0: one receive posted.
  Message delivered, receiving, posted, other;
  ASSERT_EQ(SMReceiveData(service_, 0, 1, &delivered.m, Recorder::Done, Id(40)), SM_SUCCESS);
  smscript::Write(c2, Request(2, 5, "abc", {4}));
  ASSERT_EQ(g_rec.Of(40), std::vector<SM_STATUS>{SM_SUCCESS});
  ASSERT_EQ(SMReceiveData(service_, 0, 1, &receiving.m, Recorder::Done, Id(41)), SM_SUCCESS);
  smscript::Write(c3, Bytes(MsgHeader(SM_MSG_REQUEST, 3, 6, {8})) + "1234");
  EXPECT_TRUE(g_rec.Of(41).empty());
  ASSERT_EQ(SMReceiveData(service_, 0, 1, &posted.m, Recorder::Done, Id(42)), SM_SUCCESS);
  ASSERT_EQ(SMReceiveData(service_, 0, 0, &other.m, Recorder::Done, Id(43)), SM_SUCCESS);

  SMAbortOperations(service_, 1, Recorder::Done, Id(44));
  EXPECT_EQ(g_rec.Of(42), std::vector<SM_STATUS>{SM_ABORTED}) << "the posted receive";
  EXPECT_EQ(g_rec.Of(41), std::vector<SM_STATUS>{SM_ABORTED}) << "the receive cut off in its data";
  EXPECT_EQ(receiving.m.DataSegment[0], nullptr) << "the buffer the session layer allocated is freed";
  EXPECT_TRUE(g_rec.Of(43).empty()) << "class 0 is left alone";
  EXPECT_FALSE(smscript::IsOpen(c2));
  EXPECT_FALSE(smscript::IsOpen(c3));
  EXPECT_TRUE(smscript::IsOpen(c0));
  // The cut-off receive was the class's last operation: the abort is done. The request delivered
  // before is the caller's until it answers; its reply finds its channel gone and is dropped.
  EXPECT_EQ(g_rec.Of(44), std::vector<SM_STATUS>{SM_SUCCESS});
  SMReplyData(service_, 0, 1, &delivered.m, Recorder::Done, Id(48));
  EXPECT_EQ(g_rec.Of(48), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(delivered.m.ReplyBuffer[0], nullptr) << "the buffer the session layer allocated is freed";
  // A class that does not exist, an unknown service: refused at once.
  SMAbortOperations(service_, 2, Recorder::Done, Id(46));
  SMAbortOperations(service_ + 1, 0, Recorder::Done, Id(47));
  for (ULONG id : {46, 47}) EXPECT_EQ(g_rec.Of(id), std::vector<SM_STATUS>{SM_NO_SUCH_OBJECT}) << id;

  // The class serves again once the client binds its channels anew.
  Message again;
  ASSERT_EQ(SMReceiveData(service_, 0, 1, &again.m, Recorder::Done, Id(49)), SM_SUCCESS);
  ULONG c2b = Bind(vc, 2);
  smscript::Write(c2b, Request(2, 7, "again", {}));
  EXPECT_EQ(g_rec.Of(49), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(again.DataBytes(0), "again");
  SMReplyData(service_, 0, 1, &again.m, Recorder::Done, Id(50));
  EXPECT_EQ(smscript::Read(c2b), Bytes(MsgHeader(SM_MSG_REPLY, 2, 7, {})));
  // With nothing outstanding an abort completes at once.
  SMAbortOperations(service_, 0, Recorder::Done, Id(51));
  EXPECT_EQ(g_rec.Of(43), std::vector<SM_STATUS>{SM_ABORTED});
  EXPECT_EQ(g_rec.Of(51), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_FALSE(smscript::IsOpen(c0));
}

// The clerk database as the storage gives it back at a service's start, and every block written.
struct Storage {
  std::mutex mutex;
  CLERK_DATABASE read{};
  SM_STATUS read_status = SM_SUCCESS;
  std::vector<CLERK_DATABASE> written;

  static void Hook(ULONG, bool write, CLERK_DATABASE* block, SM_COMPLETION completion, PVOID context);
};
Storage g_storage;

void Storage::Hook(ULONG, bool write, CLERK_DATABASE* block, SM_COMPLETION completion, PVOID context) {
  SM_STATUS status;
  {
    std::lock_guard<std::mutex> lock(g_storage.mutex);
    if (write) {
      g_storage.written.push_back(*block);
      status = SM_SUCCESS;
    } else {
      *block = g_storage.read;
      status = g_storage.read_status;
    }
  }
  completion(context, status);
}

constexpr ULONG kFailoverClient = 0x61, kFailoverOther = 0x62;
constexpr ULONGLONG kOtherStamp = 0x01D9000055556666ULL;

class SmServerFailover : public SmFixture {
 protected:
  void SetUp() override {
    SmFixture::SetUp();
    g_storage.read = CLERK_DATABASE{};
    g_storage.read_status = SM_SUCCESS;
    g_storage.written.clear();
    smSetStorageHook(Storage::Hook);
  }
  void TearDown() override {
    SmFixture::TearDown();
    smSetStorageHook(nullptr);
  }
  // A database of two clerks that an earlier incarnation of the service recorded.
  static CLERK_DATABASE TwoClerks() {
    CLERK_DATABASE db{};
    smClerkDbInitialise(&db);
    db.Records[0] = CLERK_RECORD{kClientAddress, kFailoverClient, kClientStamp};
    db.Records[7] = CLERK_RECORD{kOtherAddress, kFailoverOther, kOtherStamp};
    return db;
  }
  SM_STATUS Start() {
    EXPECT_EQ(SMStartService(&service_, u"NODEA", u"Disk1", Recorder::Done, Id(1)), SM_SUCCESS);
    auto done = g_rec.Of(1);
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? 0xFFFFFFFF : done[0];
  }

  ULONG service_ = 0;
};

TEST_F(SmServerFailover, RecordedClerksComeBackAsCircuitsThatTellTheirClientsOfTheNewServer) {
  g_storage.read = TwoClerks();
  ASSERT_EQ(Start(), SM_SUCCESS);
  EXPECT_TRUE(g_storage.written.empty()) << "a usable database is not written again";
  // The first handler of a class hears of both circuits.
  SMRegisterEventHandler(service_, 0, Recorder::Event, nullptr);
  ASSERT_EQ(g_rec.EventCount(SM_EVENT_CLERK_LIST), 1u);
  std::vector<SM_CLERK_ENTRY> list = g_rec.Clerks(SM_EVENT_CLERK_LIST);
  ASSERT_EQ(list.size(), 2u);
  SMRegisterEventHandler(service_, 1, Recorder::Event, nullptr);
  ASSERT_EQ(g_rec.EventCount(SM_EVENT_CLERK_LIST), 2u);

  // Each tick sends a new-server datagram to each recorded client, with its circuit id and stamp.
  smscript::TakeDatagrams();
  Advance(2 * kSec);
  auto sent = smscript::TakeDatagrams();
  ASSERT_EQ(sent.size(), 2u);
  std::map<ULONG, SM_HEADER> to;
  for (auto& d : sent) to[d.address] = Header(d.bytes);
  ASSERT_EQ(to.count(kClientAddress), 1u);
  ASSERT_EQ(to.count(kOtherAddress), 1u);
  const SM_HEADER mine = to[kClientAddress];
  const ULONGLONG stamp = mine.SenderStamp;
  const ULONG vc = mine.SenderId;
  EXPECT_EQ(Bytes(mine), Datagram(SM_DG_NEW_SERVER, vc, kFailoverClient, stamp, kClientStamp));
  EXPECT_EQ(Bytes(to[kOtherAddress]),
            Datagram(SM_DG_NEW_SERVER, to[kOtherAddress].SenderId, kFailoverOther, stamp, kOtherStamp));
  std::vector<ULONG> listed;
  for (auto& e : list) listed.push_back(e.Circuit);
  EXPECT_NE(std::find(listed.begin(), listed.end(), vc), listed.end());

  // The first client binds a channel: its circuit is connected and is pinged from now on; it
  // carries requests with the context its handler gave it.
  ULONG connection = smscript::Accept(kClientAddress, Datagram(0, kFailoverClient, vc, kClientStamp, stamp));
  ASSERT_TRUE(smscript::IsOpen(connection));
  smscript::DeliverDatagram(kClientAddress, Datagram(SM_DG_PING, kFailoverClient, vc, kClientStamp, stamp));
  Advance(2 * kSec);
  sent = smscript::TakeDatagrams();
  ASSERT_EQ(sent.size(), 2u);
  for (auto& d : sent) {
    SM_HEADER h = Header(d.bytes);
    EXPECT_EQ(h.Type, ULONG(d.address == kClientAddress ? SM_DG_PING : SM_DG_NEW_SERVER)) << d.address;
  }
  Message m;
  ASSERT_EQ(SMReceiveData(service_, 0, 0, &m.m, Recorder::Done, Id(2)), SM_SUCCESS);
  smscript::Write(connection, Bytes(MsgHeader(SM_MSG_REQUEST, 0, 3, {2})) + "ok");
  ASSERT_EQ(g_rec.Of(2), std::vector<SM_STATUS>{SM_SUCCESS});
  EXPECT_EQ(m.m.Circuit, vc);
  EXPECT_NE(m.m.ClerkContext, SM_NO_CLERK_CONTEXT);
  SMReplyData(service_, 0, 0, &m.m, Recorder::Done, Id(4));
  EXPECT_EQ(smscript::Read(connection), Bytes(MsgHeader(SM_MSG_REPLY, 0, 3, {})));

  // The other client never answers: at the third tick its circuit closes, its record is freed and
  // written, and the handlers hear of it; the first client's record stays.
  smscript::DeliverDatagram(kClientAddress, Datagram(SM_DG_PING, kFailoverClient, vc, kClientStamp, stamp));
  Advance(2 * kSec);
  ASSERT_EQ(g_rec.EventCount(SM_EVENT_CLERK_REMOVED), 2u);
  EXPECT_EQ(g_rec.Clerks(SM_EVENT_CLERK_REMOVED)[0].Circuit, to[kOtherAddress].SenderId);
  ASSERT_FALSE(g_storage.written.empty());
  const CLERK_DATABASE& last = g_storage.written.back();
  EXPECT_EQ(smClerkDbCheck(last), SmClerkDbCheck::Usable);
  EXPECT_EQ(Bytes(last.Records[0]), Bytes(CLERK_RECORD{kClientAddress, kFailoverClient, kClientStamp}));
  EXPECT_EQ(last.Records[7].Address, 0u);
  EXPECT_TRUE(smscript::IsOpen(connection));
  // A connect of the restored clerk is a retry of a recorded one: ignored.
  smscript::TakeDatagrams();
  smscript::DeliverDatagram(kClientAddress,
                            Named(SM_DG_CONNECT_SERVER, kFailoverClient, kClientStamp, u"NODEA", u"Disk1"));
  EXPECT_TRUE(smscript::TakeDatagrams().empty());
}

TEST_F(SmServerFailover, TheDatabaseDecidesHowTheStartEnds) {
  CLERK_DATABASE newer = TwoClerks();
  newer.Version = 2;
  newer.CheckWord = smClerkCheckWord(2, newer.Reserved);
  CLERK_DATABASE wrong_check = TwoClerks();
  wrong_check.CheckWord ^= 1;
  struct Case {
    const char* name;
    CLERK_DATABASE read;
    SM_STATUS read_status;
    SM_STATUS start;
    bool initialised;  // an empty database was written
  } cases[] = {
      {"zeroed", CLERK_DATABASE{}, SM_SUCCESS, SM_SUCCESS, true},
      {"wrong check word", wrong_check, SM_SUCCESS, SM_SUCCESS, true},
      {"version 2", newer, SM_SUCCESS, SM_CLERK_DB_VERSION, false},
      {"a failed read", TwoClerks(), SM_TRANSPORT_FAILED, SM_CLERK_DB_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_rec.mutex);
      g_rec.statuses.clear();
    }
    g_storage.read = c.read;
    g_storage.read_status = c.read_status;
    g_storage.written.clear();
    EXPECT_EQ(Start(), c.start);
    ASSERT_EQ(g_storage.written.size(), c.initialised ? 1u : 0u);
    if (c.initialised) {
      CLERK_DATABASE empty{};
      smClerkDbInitialise(&empty);
      EXPECT_EQ(Bytes(g_storage.written[0]), Bytes(empty));
    }
    // A started service restored nothing and pings nobody; a failed one is gone.
    smscript::TakeDatagrams();
    Advance(2 * kSec);
    EXPECT_TRUE(smscript::TakeDatagrams().empty());
    if (c.start == SM_SUCCESS) SMStopService(service_, nullptr, nullptr);
    EXPECT_EQ(SMReceiveData(service_, 0, 0, nullptr, nullptr, nullptr), SM_NO_SUCH_OBJECT);
  }
}

}  // namespace
}  // namespace smtest
