// Fuzzes the session manager of one build (SM_SERVER_BUILD or SM_CLIENT_BUILD) through the
// scripted transport: datagrams, channel first packets (server) and the byte streams of the
// channels (headers and segments), against a service that stays up across inputs.
//
// Input: a list of steps. Each step is an opcode byte and its operands:
//   0 len bytes...   a datagram of len bytes (len taken modulo 200) from the peer's address
//   1 len bytes...   the same from another address
//   2 ch             (server) a well-formed connect, then a channel ch (modulo 4) bound with a good
//                    first packet; (client) the server's answers that form the circuit, then a tick
//   3 len bytes...   (server) a first packet of len bytes (modulo 40)
//   4 ch len bytes.. len bytes (two bytes, modulo 8192) on the connection of channel ch
//   5 ch             the peer resets the connection of channel ch
//   6                a ping tick (2 s)
// Every delivered request at the server is answered at once with its reply buffers, and the
// receive is posted again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "kernel/kernel.h"
#include "session/manager/sm_internal.h"
#include "session/tests/smxp_script.h"

namespace {

constexpr ULONG kPeer = 0x0200000A;
constexpr ULONG kOther = 0x0900000A;
constexpr ULONGLONG kPeerStamp = 0x01D9000011112222ULL;

zhk::ManualClock* g_clock = nullptr;
ULONG g_service = 0;
ULONGLONG g_stamp = 0;   // the service's (server) or the server's (client) stamp as learnt
ULONG g_circuit = 0;     // the server's circuit (server) or the client's circuit (client)
ULONG g_connection[SM_CHANNELS];

void Settle() {
  for (int i = 0; i < 200 && !smTimersSettled(); ++i) KeStallExecutionProcessor(100);
  struct Marker {
    KDPC dpc;
    volatile bool ran;
  };
  for (int pass = 0; pass < 2; ++pass) {
    Marker m{};
    KeInitializeDpc(&m.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Marker*>(c)->ran = true; }, &m);
    KeInsertQueueDpc(&m.dpc, nullptr, nullptr);
    while (!m.ran) KeStallExecutionProcessor(50);
  }
}

std::string Header(ULONG type, ULONG sender, ULONG receiver, ULONGLONG sender_stamp, ULONGLONG receiver_stamp) {
  SM_HEADER h = smMakeHeader(type, sender, receiver, sender_stamp, receiver_stamp);
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

#if defined(SM_SERVER_BUILD)
ULONG g_next_id = 1;

struct Receiver {
  SM_MESSAGE m;
};
Receiver g_receivers[4];

void Post(Receiver* r);
void Replied(PVOID context, SM_STATUS) { Post(static_cast<Receiver*>(context)); }
void Delivered(PVOID context, SM_STATUS status) {
  auto* r = static_cast<Receiver*>(context);
  if (status == SM_SUCCESS) {
    SMReplyData(g_service, 0, r->m.Sm.Class, &r->m, Replied, r);
  }
}
void Post(Receiver* r) {
  ULONG cls = ULONG(r - g_receivers) & 1;
  r->m = SM_MESSAGE{};
  SMReceiveData(g_service, 0, cls, &r->m, Delivered, r);
}
void Nothing(PVOID, SM_STATUS) {}

void Start() {
  SMStartService(&g_service, u"NODEA", u"Disk1", Nothing, nullptr);
  for (auto& r : g_receivers) Post(&r);
  SM_NAMED_HEADER d{};
  d.Header = smMakeHeader(SM_DG_LOCATE_SERVER, 0x77, 0, kPeerStamp, 0);
  smSetName(d.PublishingName, u"NODEA");
  smSetName(d.ServiceName, u"Disk1");
  smscript::DeliverDatagram(kPeer, std::string(reinterpret_cast<const char*>(&d), sizeof d));
  for (auto& s : smscript::TakeDatagrams()) g_stamp = reinterpret_cast<const SM_HEADER*>(s.bytes.data())->SenderStamp;
}

void Form(ULONG channel) {
  SM_NAMED_HEADER d{};
  d.Header = smMakeHeader(SM_DG_CONNECT_SERVER, g_next_id++, 0, kPeerStamp, 0);
  smSetName(d.PublishingName, u"NODEA");
  smSetName(d.ServiceName, u"Disk1");
  smscript::TakeDatagrams();
  smscript::DeliverDatagram(kPeer, std::string(reinterpret_cast<const char*>(&d), sizeof d));
  for (auto& s : smscript::TakeDatagrams()) g_circuit = reinterpret_cast<const SM_HEADER*>(s.bytes.data())->SenderId;
  g_connection[channel] = smscript::Accept(kPeer, Header(channel, d.Header.SenderId, g_circuit, kPeerStamp, g_stamp));
}
#else
void Nothing(PVOID, SM_STATUS) {}
void Tick();

void Start() {
  smscript::TakeDatagrams();
  // The server is taken only from the peer's address: answers from the other address meet that test.
  const ULONG server[] = {kPeer};
  SMStartServiceFrom(&g_service, u"NODEA", u"Disk1", server, 1, Nothing, nullptr);
  for (auto& s : smscript::TakeDatagrams()) {
    auto* h = reinterpret_cast<const SM_HEADER*>(s.bytes.data());
    g_circuit = h->SenderId;
    g_stamp = h->SenderStamp;  // the client's own stamp
  }
}

void Form(ULONG) {
  smscript::DeliverDatagram(kPeer, Header(SM_DG_SERVER_HERE, 0, g_circuit, kPeerStamp, g_stamp));
  smscript::DeliverDatagram(kPeer, Header(SM_DG_CONNECTION_ACCEPTED, 0x4444, g_circuit, kPeerStamp, g_stamp));
  Tick();
}
#endif

void Tick() {
  Settle();
  g_clock->Advance(2 * 10000000LL);
  Settle();
#if defined(SM_CLIENT_BUILD)
  for (auto& c : smscript::TakeConnects()) {
    ULONG channel = c.first_packet.size() >= 8 ? reinterpret_cast<const SM_HEADER*>(c.first_packet.data())->Type : 0;
    ULONG connection = smscript::AnswerConnect(c.id);
    if (channel < SM_CHANNELS) g_connection[channel] = connection;
  }
#endif
  smscript::TakeDatagrams();
}

// Restarts the service when it ended (a lost circuit ends a client service).
void KeepService() {
  smAcquire(&g_sm.Lock);
  bool alive = smService(g_service) != nullptr;
  smRelease(&g_sm.Lock);
  if (!alive) Start();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    g_clock = new zhk::ManualClock;
    zhk::SetClock(g_clock);
    zhk::kernel::KernelStartup();
    SMInit();
    Start();
    return true;
  }();
  (void)ready;
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  auto take = [&](size_t n) {
    n = std::min(n, size - at);
    std::string s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  };
  for (int steps = 0; at < size && steps < 64; ++steps) {
    KeepService();
    switch (byte() % 7) {
      case 0:
        smscript::DeliverDatagram(kPeer, take(byte() % 200));
        break;
      case 1:
        smscript::DeliverDatagram(kOther, take(byte() % 200));
        break;
      case 2:
        Form(byte() % SM_CHANNELS);
        break;
#if defined(SM_SERVER_BUILD)
      case 3:
        smscript::Accept(kPeer, take(byte() % 40));
        break;
#endif
      case 4: {
        ULONG channel = byte() % SM_CHANNELS;
        size_t n = (size_t(byte()) | size_t(byte()) << 8) % 8192;
        smscript::Write(g_connection[channel], take(n));
        break;
      }
      case 5:
        smscript::ResetConnection(g_connection[byte() % SM_CHANNELS]);
        break;
      case 6:
        Tick();
        break;
    }
    smscript::TakeDatagrams();
    for (ULONG c : smscript::OpenConnections()) smscript::Read(c);
  }
  return 0;
}
