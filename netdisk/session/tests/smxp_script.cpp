// The scripted transport (see smxp_script.h).
#include "session/tests/smxp_script.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "kernel/io.h"

namespace smscript {
namespace {

// An operation whose completion is still owed. The buffer belongs to the session layer and is only
// pointed at, so it has to stay valid until the completion runs. Copies of this struct are cheap
// and the queues hold them by value.
struct Pending {
  PVOID buffer;  // datagram receive, listen: the buffer; stream receive: the MDL
  ULONG length;
  SMXP_COMPLETION completion;
  PVOID context;
};

// An entry stays in the map after the connection closes, with `open` false: the peer can still
// read what was sent before the close, and later operations on the handle report SM_NOT_CONNECTED.
struct Connection {
  bool open = true;
  std::string inbound;   // written by the peer, not yet received
  std::string outbound;  // sent by the session layer, not yet read by the peer
  // Oldest first. Only the front one may take bytes, as the stream's order decides which receive
  // gets them.
  std::deque<Pending> receives;
  SMXP_PROGRESS progress{};  // when the session layer's sends and the peer's writes last moved bytes
};

// A connect has no entry in `connections` until it is answered. `first` is a copy of the first
// packet, so the test can look at it without touching the session layer's buffer.
struct Connect {
  ULONG address;
  std::string first;
  Pending pending;
};

// The mutex guards every other field. Each operation follows one pattern: change the state and
// collect the due completions under the lock, release it, then run them.
struct State {
  std::mutex mutex;
  std::vector<Datagram> sent;
  std::deque<Pending> datagram_receives;
  std::deque<Pending> listens;
  std::map<ULONG, Connection> connections;
  std::map<ULONG, Connect> connects;
  // Both counters start above 0, which stands for "none" in results. Reset leaves them as they
  // are, so a handle or id kept from an earlier test does not name a new connection or connect.
  ULONG next_connection = 0x100;
  ULONG next_connect = 1;
  bool up = false;
};
State& g = *new State;  // never destroyed: the session layer may still hold operations at exit

using Calls = std::vector<std::function<void()>>;

// Call it with the lock released: a completion may post its next operation from inside the call,
// which takes the same non-recursive mutex and would otherwise deadlock.
void Run(Calls& calls) {
  for (auto& c : calls) c();
}

// Only queues the completion; Run calls it later. Everything needed is copied into the closure, so
// the caller may pop or clear the queue that holds `p` right afterwards.
void Report(const Pending& p, SM_STATUS status, ULONG bytes, ULONG connection, ULONG peer, Calls& calls) {
  SMXP_RESULT r{status, p.buffer, bytes, connection, peer};
  auto completion = p.completion;
  auto context = p.context;
  calls.push_back([completion, context, r]() mutable { completion(context, &r); });
}

// Copies `n` bytes between a string and an MDL chain.
void ToMdl(PMDL mdl, const char* data, ULONG n) {
  // Stops at the end of the chain or after `n` bytes, whichever comes first. For 5000 bytes over
  // two MDLs of 3000, the pieces are 3000 and min(3000, 2000) = 2000.
  for (ULONG done = 0; mdl && done < n; mdl = mdl->Next) {
    ULONG piece = std::min(MmGetMdlByteCount(mdl), n - done);
    memcpy(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), data + done, piece);
    done += piece;
  }
}

// Takes the whole chain, as a stream send carries no separate length; the size of this string
// becomes the send's byte count.
std::string FromMdl(PMDL mdl) {
  std::string s;
  for (; mdl; mdl = mdl->Next) {
    auto* p = static_cast<const char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    s.append(p, MmGetMdlByteCount(mdl));
  }
  return s;
}

// Completes the connection's receives that its inbound bytes fill. Under the lock.
void Pump(ULONG handle, Connection& c, Calls& calls) {
  // A receive completes only when its full length is there, and a later, shorter one never
  // overtakes it. With receives of 10 and 20 posted and 25 bytes inbound, the first takes 10; the
  // remaining 15 stay until 5 more arrive.
  while (!c.receives.empty() && c.inbound.size() >= c.receives.front().length) {
    Pending p = c.receives.front();
    c.receives.pop_front();
    ToMdl(static_cast<PMDL>(p.buffer), c.inbound.data(), p.length);
    c.inbound.erase(0, p.length);
    Report(p, SM_SUCCESS, p.length, handle, 0, calls);
  }
}

// Needs the lock, and an open connection. Inbound and outbound bytes are kept; only the waiting
// receives end, in the order they were posted.
void Break(ULONG handle, Connection& c, SM_STATUS status, Calls& calls) {
  c.open = false;
  for (auto& p : c.receives) Report(p, status, 0, handle, 0, calls);
  c.receives.clear();
}

// Queues an operation that waits for the peer, or aborts it while the transport is down.
void Post(std::deque<Pending>& queue, Pending p) {
  Calls calls;
  {
    // Testing `up` and queueing happen under one lock. Either SMXPUnload finds the operation in
    // the queue and aborts it, or the operation sees the transport down and is aborted here; none
    // is left waiting between the two.
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.up) {
      queue.push_back(p);
    } else {
      Report(p, SM_ABORTED, 0, 0, 0, calls);
    }
  }
  Run(calls);
}

}  // namespace

// Waiting operations are dropped without a completion, unlike in SMXPUnload. `up` keeps its value.
void Reset() {
  std::lock_guard<std::mutex> lock(g.mutex);
  g.sent.clear();
  g.datagram_receives.clear();
  g.listens.clear();
  g.connections.clear();
  g.connects.clear();
}

std::vector<Datagram> TakeDatagrams() {
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<Datagram> out;
  out.swap(g.sent);
  return out;
}

bool DeliverDatagram(ULONG from, const std::string& bytes) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.datagram_receives.empty()) return false;
    Pending p = g.datagram_receives.front();
    g.datagram_receives.pop_front();
    // True here means that a receive was posted, not that it completed: 200 bytes for a 160-byte
    // buffer return true and report nothing. Putting the receive back at the front keeps its turn.
    if (bytes.size() > p.length) {
      g.datagram_receives.push_front(p);  // too long for the buffer: dropped, the receive stays
      return true;
    }
    memcpy(p.buffer, bytes.data(), bytes.size());
    Report(p, SM_SUCCESS, ULONG(bytes.size()), 0, from, calls);
  }
  Run(calls);
  return true;
}

ULONG Accept(ULONG from, const std::string& first) {
  Calls calls;
  ULONG handle;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.listens.empty()) return 0;
    Pending p = g.listens.front();
    g.listens.pop_front();
    handle = g.next_connection++;
    // Indexing creates the entry, open by default. It has to exist before the completion runs,
    // since that may already send or receive on the new handle.
    g.connections[handle];
    // For a first packet of 40 bytes and a listen of 32, 32 are copied and reported. The other 8
    // are lost; they do not become inbound bytes of the connection.
    ULONG n = ULONG(std::min<size_t>(first.size(), p.length));
    memcpy(p.buffer, first.data(), n);
    Report(p, SM_SUCCESS, n, handle, from, calls);
  }
  Run(calls);
  return handle;
}

std::vector<ConnectRequest> TakeConnects() {
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<ConnectRequest> out;
  // A snapshot: unlike datagrams, connects stay listed until AnswerConnect removes them, so a
  // second call returns the same ones again.
  for (auto& [id, c] : g.connects) out.push_back({id, c.address, c.first});
  return out;
}

ULONG AnswerConnect(ULONG id, SM_STATUS status) {
  Calls calls;
  ULONG handle = 0;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.connects.find(id);
    if (it == g.connects.end()) return 0;
    Pending p = it->second.pending;
    // Removed before the completion runs, so an id can be answered once; a second answer finds
    // nothing and returns 0.
    g.connects.erase(it);
    if (status == SM_SUCCESS) {
      handle = g.next_connection++;
      g.connections[handle];
    }
    // Success reports the whole first packet as sent; a refusal reports 0 bytes and handle 0.
    Report(p, status, status == SM_SUCCESS ? p.length : 0, handle, 0, calls);
  }
  Run(calls);
  return handle;
}

void Write(ULONG connection, const std::string& bytes) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.connections.find(connection);
    // Bytes for an unknown or closed connection are dropped without a report.
    if (it == g.connections.end() || !it->second.open) return;
    it->second.inbound += bytes;
    // An empty write moves no bytes, so it does not count as progress.
    if (!bytes.empty()) it->second.progress.Received = KeQueryInterruptTime();
    Pump(connection, it->second, calls);
  }
  Run(calls);
}

std::string Read(ULONG connection) {
  std::lock_guard<std::mutex> lock(g.mutex);
  // `open` is not checked on purpose of reading after a close: the bytes sent before it are still
  // returned, once.
  auto it = g.connections.find(connection);
  if (it == g.connections.end()) return {};
  std::string s;
  s.swap(it->second.outbound);
  return s;
}

void ResetConnection(ULONG connection) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.connections.find(connection);
    if (it == g.connections.end() || !it->second.open) return;
    Break(connection, it->second, SM_TRANSPORT_FAILED, calls);
  }
  Run(calls);
}

bool IsOpen(ULONG connection) {
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.connections.find(connection);
  return it != g.connections.end() && it->second.open;
}

std::vector<ULONG> OpenConnections() {
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<ULONG> out;
  for (auto& [h, c] : g.connections) {
    if (c.open) out.push_back(h);
  }
  return out;
}

int PostedDatagramReceives() {
  std::lock_guard<std::mutex> lock(g.mutex);
  return int(g.datagram_receives.size());
}

int PostedListens() {
  std::lock_guard<std::mutex> lock(g.mutex);
  return int(g.listens.size());
}

ULONG Awaited(ULONG connection) {
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.connections.find(connection);
  if (it == g.connections.end()) return 0;
  ULONG n = 0;
  for (auto& p : it->second.receives) n += p.length;
  // Bytes already inbound count against the posted receives: a receive of 20 with 15 inbound
  // awaits 5. The min keeps the unsigned subtraction from wrapping when more is inbound than asked
  // for, as with no receive posted and 40 bytes waiting, which gives 0.
  return n - ULONG(std::min<size_t>(n, it->second.inbound.size()));
}

}  // namespace smscript

using namespace smscript;

SM_STATUS SMXPInit() {
  // Outside the lock below, because Reset takes the same mutex itself.
  Reset();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.up = true;
  return SM_SUCCESS;
}

void SMXPUnload() {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    // Cleared in the same locked section that collects the waiting operations: a completion that
    // posts again from Run gets SM_ABORTED at once instead of joining a queue nobody will empty.
    g.up = false;
    for (auto& p : g.datagram_receives) Report(p, SM_ABORTED, 0, 0, 0, calls);
    for (auto& p : g.listens) Report(p, SM_ABORTED, 0, 0, 0, calls);
    for (auto& [id, c] : g.connects) Report(c.pending, SM_ABORTED, 0, 0, 0, calls);
    for (auto& [h, c] : g.connections) {
      if (c.open) Break(h, c, SM_ABORTED, calls);
    }
    g.datagram_receives.clear();
    g.listens.clear();
    g.connects.clear();
  }
  Run(calls);
}

namespace {

void Datagram_(ULONG address, bool broadcast, PVOID buffer, ULONG length, SMXP_COMPLETION completion,
               PVOID context) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    Pending p{buffer, length, completion, context};
    if (!g.up) {
      Report(p, SM_ABORTED, 0, 0, 0, calls);
    } else {
      // The bytes are copied before the completion runs, so that may reuse or free the buffer. It
      // runs on the caller's thread, before this call returns.
      g.sent.push_back({address, broadcast, std::string(static_cast<const char*>(buffer), length)});
      Report(p, SM_SUCCESS, length, 0, 0, calls);
    }
  }
  Run(calls);
}

}  // namespace

void SMXPDataSend(ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Datagram_(address, false, buffer, length, completion, context);
}

#if defined(SM_CLIENT_BUILD)
void SMXPDataBroadcast(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Datagram_(0, true, buffer, length, completion, context);
}

void SMXPStreamConnect(ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    Pending p{buffer, length, completion, context};
    if (!g.up) {
      Report(p, SM_ABORTED, 0, 0, 0, calls);
    } else {
      // Nothing completes here: the copied `p` waits under a new id until AnswerConnect or
      // SMXPUnload reports it.
      g.connects[g.next_connect++] = Connect{address, std::string(static_cast<const char*>(buffer), length), p};
    }
  }
  Run(calls);
}
#endif

void SMXPDataReceive(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Post(g.datagram_receives, Pending{buffer, length, completion, context});
}

#if defined(SM_SERVER_BUILD)
void SMXPStreamListen(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Post(g.listens, Pending{buffer, length, completion, context});
}
#endif

void SMXPStreamSend(ULONG connection, PMDL chain, SMXP_COMPLETION completion, PVOID context) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    Pending p{chain, 0, completion, context};
    auto it = g.connections.find(connection);
    // Tested before the connection, so that after an unload the status is SM_ABORTED, even though
    // the unload has closed the connections too.
    if (!g.up) {
      Report(p, SM_ABORTED, 0, connection, 0, calls);
    } else if (it == g.connections.end() || !it->second.open) {
      Report(p, SM_NOT_CONNECTED, 0, connection, 0, calls);
    } else {
      std::string bytes = FromMdl(chain);
      it->second.outbound += bytes;
      it->second.progress.Sent = KeQueryInterruptTime();
      Report(p, SM_SUCCESS, ULONG(bytes.size()), connection, 0, calls);
    }
  }
  Run(calls);
}

SMXP_PROGRESS SMXPStreamProgress(ULONG connection) {
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.connections.find(connection);
  // A closed connection still gives its last times; an unknown one gives zeros.
  return it == g.connections.end() ? SMXP_PROGRESS{} : it->second.progress;
}

void SMXPStreamReceive(ULONG connection, PMDL mdl, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    Pending p{mdl, length, completion, context};
    auto it = g.connections.find(connection);
    if (!g.up) {
      Report(p, SM_ABORTED, 0, connection, 0, calls);
    } else if (it == g.connections.end() || !it->second.open) {
      Report(p, SM_NOT_CONNECTED, 0, connection, 0, calls);
    } else {
      it->second.receives.push_back(p);
      // The peer may have written before this receive was posted. If enough is inbound and no
      // earlier receive waits, it completes inside this call.
      Pump(connection, it->second, calls);
    }
  }
  Run(calls);
}

void SMXPStreamDisconnect(ULONG connection, SMXP_COMPLETION completion, PVOID context) {
  Calls calls;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.connections.find(connection);
    // Comes before the disconnect's own report, so the session layer sees its waiting receives end
    // first and the disconnect last. An unknown or already closed connection skips this and still
    // reports success.
    if (it != g.connections.end() && it->second.open) Break(connection, it->second, g.up ? SM_TRANSPORT_FAILED : SM_ABORTED, calls);
    Report(Pending{nullptr, 0, completion, context}, SM_SUCCESS, 0, connection, 0, calls);
  }
  Run(calls);
}
