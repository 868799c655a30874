// Exhaustive interleavings of the wait queue.
//
// A few clients share one resource; each follows a small script (read, no-wait read, write, read
// then convert, share lock and unlock). Every reachable state of (clients, queue, completions not
// yet run) is explored: from each state every enabled step is taken, a client's next lock call or
// the running of any queued completion, in any order. Completions are captured instead of queued,
// so the test decides when each one runs.
//
// Each step is checked three ways:
// - against a reference model of the queue (results, mode, readers, queue order, grants in order);
// - against properties that need no model: a writer never shares the lock, a waiting request is
//   never overtaken (the requests granted from the queue are always its oldest ones), no
//   completion runs inside a lock call, each grant's completion is queued once and runs once, and
//   every block in pool is accounted for;
// - at every state where nothing can happen any more, every client has finished.
#include <algorithm>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "snapshot_disk/core/tests/lock_fixture.h"

namespace {

using qltest::GlobalLock;

enum Kind { kRead, kNoWait, kWrite, kConvert, kShare };
const char* const kKindNames[] = {"R", "N", "W", "C", "S"};

// Client states.
enum Pc : int {
  kStart,        // next: the first lock call
  kWaitRead,     // read requested, completion not run yet
  kHoldRead,     // holds a read lock; next: unlock (or convert)
  kMustStall,    // no-wait refused; next: a read that waits
  kWaitWrite,    // write or conversion requested, completion not run yet (a converter holds read)
  kHoldWrite,    // holds the write lock; next: unlock
  kShareLocked,  // share lock called; next: share unlock
  kShareDone,    // share unlock called; done once both completions ran
  kDone,
};

// Completion tags (argument 2).
constexpr ULONG_PTR kTagGrant = 1, kTagShareLock = 2, kTagShareUnlock = 3;

struct Client {
  Kind kind;
  int pc = kStart;
  int share_completions = 0;
  bool operator<(const Client& o) const {
    return std::tie(kind, pc, share_completions) < std::tie(o.kind, o.pc, o.share_completions);
  }
};

// ---- Reference model
// -----------------------------------------------------------------------------

struct Model {
  ULONG mode = QL_MODE_FREE;
  ULONG readers = 0;
  ULONG share = 0;
  std::vector<std::pair<int, ULONG>> queue;  // (client, request kind), oldest first
  std::vector<int> grants;                   // clients granted by the last call, in order

  ULONG NoWait() {
    if (!queue.empty() || (mode != QL_MODE_FREE && mode != QL_MODE_READ)) return 20;
    mode = QL_MODE_READ;
    ++readers;
    return 0;
  }
  void HeadAfterReadUnlock() {
    if (queue.empty()) return;
    auto [c, k] = queue.front();
    if (k == QL_REQ_CONVERT && readers == 1)
      readers = 0;
    else if (!(k == QL_REQ_WRITE && readers == 0))
      return;
    mode = QL_MODE_WRITE;
    queue.erase(queue.begin());
    grants.push_back(c);
  }
  ULONG Stall(int c) {
    if (NoWait() == 0)
      grants.push_back(c);
    else
      queue.push_back({c, QL_REQ_READ});
    return 0;
  }
  void ReadUnlock() {
    if (mode != QL_MODE_READ) return;
    if (--readers == 0) mode = QL_MODE_FREE;
    HeadAfterReadUnlock();
  }
  ULONG Write(int c) {
    if (mode == QL_MODE_FREE && queue.empty()) {
      mode = QL_MODE_WRITE;
      grants.push_back(c);
    } else {
      queue.push_back({c, QL_REQ_WRITE});
    }
    return 0;
  }
  void WriteUnlock() {
    if (mode != QL_MODE_WRITE) return;
    mode = QL_MODE_FREE;
    bool read = false;
    while (!queue.empty()) {
      auto [c, k] = queue.front();
      if (k == QL_REQ_READ) {
        ++readers;
        mode = QL_MODE_READ;
        read = true;
      } else if (k == QL_REQ_WRITE && !read) {
        mode = QL_MODE_WRITE;
      } else {
        break;
      }
      queue.erase(queue.begin());
      grants.push_back(c);
      if (k == QL_REQ_WRITE) break;
    }
  }
  ULONG Convert(int c) {
    if (mode != QL_MODE_READ) return 20;
    if (readers == 1) {
      readers = 0;
      mode = QL_MODE_WRITE;
      grants.push_back(c);
      return 0;
    }
    if (queue.empty()) {
      queue.push_back({c, QL_REQ_CONVERT});
      return 0;
    }
    --readers;
    HeadAfterReadUnlock();
    return 2096;
  }
};

// ---- The system under test, with captured completions
// --------------------------------------------

struct Harness;
Harness* gHarness = nullptr;

struct PendingFork {
  int client;
  ULONG_PTR tag;
  PWORK_QUEUE_ITEM item;
};

struct Harness {
  QLRB* resource = nullptr;
  int owner_token = 0;
  std::vector<PendingFork> pending;  // captured, not yet run
  std::vector<PendingFork> captured_in_step;
  bool in_call = false;
  bool cleaning = false;
  std::vector<std::pair<int, ULONG_PTR>> completed_in_step;
  std::string failure;

  void Fail(const std::string& what) {
    if (failure.empty()) failure = what;
  }
};

void CaptureFork(PWORK_QUEUE_ITEM item) {
  auto* fork = static_cast<QL_FORK*>(item->Parameter);
  PendingFork p{int(fork->Argument1), fork->Argument2, item};
  for (const PendingFork& q : gHarness->pending)
    if (q.client == p.client && q.tag == p.tag) gHarness->Fail("a completion was queued twice");
  gHarness->pending.push_back(p);
  gHarness->captured_in_step.push_back(p);
}

void OnCompletion(PVOID owner, ULONG_PTR client, ULONG_PTR tag, ULONG status) {
  Harness& h = *gHarness;
  if (h.cleaning) return;
  if (h.in_call) h.Fail("a completion ran inside a lock call");
  if (owner != &h.owner_token) h.Fail("completion without the resource's owner");
  if (status != 0) h.Fail("completion status not 0");
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) h.Fail("completion above PASSIVE_LEVEL");
  h.completed_in_step.push_back({int(client), tag});
}

// One explored state: the clients, the model and the completions not yet run.
struct State {
  std::vector<Client> clients;
  Model model;
  std::vector<std::pair<int, ULONG_PTR>> pending;  // sorted
  std::vector<int> waiting;                        // clients waiting, in arrival order
  std::vector<bool> holds_read, holds_write;

  std::string Key() const {
    std::string k;
    for (const Client& c : clients)
      k += std::to_string(c.pc) + "." + std::to_string(c.share_completions) + ",";
    k += "|" + std::to_string(model.mode) + "," + std::to_string(model.readers) + "," +
         std::to_string(model.share) + "|";
    for (auto [c, kind] : model.queue) k += std::to_string(c) + ":" + std::to_string(kind) + ",";
    k += "|";
    for (auto [c, t] : pending) k += std::to_string(c) + ":" + std::to_string(t) + ",";
    k += "|";
    for (int c : waiting) k += std::to_string(c) + ",";
    return k;
  }
};

// An event: a client's next call (fork_tag 0) or the running of a completion.
struct Event {
  int client;
  ULONG_PTR fork_tag;
};

std::string Describe(const std::vector<Client>& clients, const std::vector<Event>& path) {
  std::string s = "clients";
  for (const Client& c : clients) s += std::string(" ") + kKindNames[c.kind];
  s += "; path";
  for (const Event& e : path)
    s += e.fork_tag == 0 ? " call" + std::to_string(e.client)
                         : " run" + std::to_string(e.client) + "/" + std::to_string(e.fork_tag);
  return s;
}

std::vector<Event> EnabledEvents(const State& s) {
  std::vector<Event> events;
  for (size_t i = 0; i < s.clients.size(); ++i) {
    int pc = s.clients[i].pc;
    if (pc == kStart || pc == kHoldRead || pc == kMustStall || pc == kHoldWrite ||
        pc == kShareLocked)
      events.push_back({int(i), 0});
  }
  for (auto [c, t] : s.pending) events.push_back({c, t});
  return events;
}

// Applies one event to the real resource and to the model; checks everything; false on failure.
bool Apply(Harness& h, State& s, const Event& e) {
  h.captured_in_step.clear();
  h.completed_in_step.clear();
  s.model.grants.clear();
  Client& client = s.clients[e.client];
  const std::vector<int> waiting_before = s.waiting;
  bool immediate_allowed = false;  // a grant to the caller inside its own call may skip waiters

  if (e.fork_tag == 0) {
    ULONG real = 0, expect = 0;
    bool has_result = true;
    ULONG_PTR c = ULONG_PTR(e.client);
    GlobalLock lock;
    h.in_call = true;
    switch (client.pc) {
      case kStart:
        switch (client.kind) {
          case kRead:
          case kConvert:
            real = cluReadLockStall(h.resource, OnCompletion, c, kTagGrant);
            expect = s.model.Stall(e.client);
            client.pc = kWaitRead;
            break;
          case kNoWait:
            real = cluReadLockNoWait(h.resource);
            expect = s.model.NoWait();
            client.pc = real == 0 ? kHoldRead : kMustStall;
            if (real == 0) {
              s.holds_read[e.client] = true;
              if (!waiting_before.empty()) h.Fail("a no-wait read overtook a waiting request");
            }
            break;
          case kWrite:
            real = cluWriteLock(h.resource, OnCompletion, c, kTagGrant);
            expect = s.model.Write(e.client);
            client.pc = kWaitWrite;
            break;
          case kShare:
            real = cluShareLock(h.resource, OnCompletion, c, kTagShareLock);
            expect = 0;
            s.model.share = 1;
            client.pc = kShareLocked;
            break;
        }
        break;
      case kMustStall:
        real = cluReadLockStall(h.resource, OnCompletion, c, kTagGrant);
        expect = s.model.Stall(e.client);
        client.pc = kWaitRead;
        break;
      case kHoldRead:
        if (client.kind == kConvert) {
          real = cluConvertLock(h.resource, OnCompletion, c, kTagGrant);
          expect = s.model.Convert(e.client);
          immediate_allowed = true;
          if (real == 2096) {
            s.holds_read[e.client] = false;
            client.pc = kDone;
          } else {
            client.pc = kWaitWrite;
          }
        } else {
          has_result = false;
          cluReadUnlock(h.resource);
          s.model.ReadUnlock();
          s.holds_read[e.client] = false;
          client.pc = kDone;
        }
        break;
      case kHoldWrite:
        has_result = false;
        cluWriteUnlock(h.resource, 0);
        s.model.WriteUnlock();
        s.holds_write[e.client] = false;
        client.pc = kDone;
        break;
      case kShareLocked:
        real = cluShareUnlock(h.resource, OnCompletion, c, kTagShareUnlock);
        expect = 0;
        s.model.share = 0;
        client.pc = kShareDone;
        break;
    }
    h.in_call = false;
    if (has_result && real != expect)
      h.Fail("status " + std::to_string(real) + ", model says " + std::to_string(expect));
  } else {
    auto it = std::find_if(h.pending.begin(), h.pending.end(), [&](const PendingFork& p) {
      return p.client == e.client && p.tag == e.fork_tag;
    });
    if (it == h.pending.end()) {
      h.Fail("no such completion");
      return false;
    }
    PWORK_QUEUE_ITEM item = it->item;
    h.pending.erase(it);
    item->WorkerRoutine(item->Parameter);
    if (h.completed_in_step.size() != 1 || h.completed_in_step[0].first != e.client ||
        h.completed_in_step[0].second != e.fork_tag)
      h.Fail("a completion ran with other arguments than it was queued with");
    s.pending.erase(std::find(s.pending.begin(), s.pending.end(),
                              std::pair<int, ULONG_PTR>(e.client, e.fork_tag)));
    if (e.fork_tag == kTagGrant) {
      if (client.pc == kWaitRead)
        client.pc = kHoldRead;
      else if (client.pc == kWaitWrite)
        client.pc = kHoldWrite;
      else
        h.Fail("a grant's completion reached a client that was not waiting");
    } else {
      if (++client.share_completions > 2) h.Fail("a share completion ran twice");
    }
  }

  // Completions queued by this step, against the model's grants (in order).
  std::vector<int> granted;
  for (const PendingFork& p : h.captured_in_step) {
    if (p.tag == kTagGrant) {
      granted.push_back(p.client);
    } else if (!(e.fork_tag == 0 && p.client == e.client)) {
      h.Fail("a share completion was queued by another client's step");
    }
    s.pending.push_back({p.client, p.tag});
  }
  std::sort(s.pending.begin(), s.pending.end());
  if (granted != s.model.grants) h.Fail("grants differ from the model's");

  // Holders, FIFO order and overtaking.
  size_t from_queue = 0;
  for (int g : granted) {
    auto w = std::find(s.waiting.begin(), s.waiting.end(), g);
    if (w != s.waiting.end()) {
      if (w != s.waiting.begin() + from_queue)
        h.Fail("a waiting request was overtaken by a later one");
      ++from_queue;
    } else if (!(e.fork_tag == 0 && g == e.client)) {
      h.Fail("a grant for a client that did not ask");
    } else if (!waiting_before.empty() && !immediate_allowed) {
      h.Fail("a new request was granted ahead of waiting ones");
    }
    if (s.clients[g].pc == kWaitWrite) {
      s.holds_read[g] = false;
      s.holds_write[g] = true;
    } else {
      s.holds_read[g] = true;
    }
  }
  s.waiting.erase(s.waiting.begin(), s.waiting.begin() + from_queue);
  if (e.fork_tag == 0 && (client.pc == kWaitRead || client.pc == kWaitWrite) &&
      std::find(granted.begin(), granted.end(), e.client) == granted.end())
    s.waiting.push_back(e.client);
  int writers = 0, readers = 0;
  for (size_t i = 0; i < s.clients.size(); ++i) {
    writers += s.holds_write[i];
    readers += s.holds_read[i];
  }
  if (writers > 1 || (writers == 1 && readers > 0)) h.Fail("a writer shares the lock");

  // The real resource against the model.
  {
    GlobalLock lock;
    QLRB* r = h.resource;
    if (r->Mode != s.model.mode || r->Readers != s.model.readers)
      h.Fail("mode/readers " + std::to_string(r->Mode) + "/" + std::to_string(r->Readers) +
             ", model " + std::to_string(s.model.mode) + "/" + std::to_string(s.model.readers));
    if (r->ShareLocked != s.model.share) h.Fail("share flag differs from the model's");
    std::vector<std::pair<int, ULONG>> queue;
    for (PLIST_ENTRY le = r->WaitQueue.Flink; le != &r->WaitQueue; le = le->Flink) {
      auto* q = CONTAINING_RECORD(le, QL_LOCK_REQUEST, Header.Links);
      queue.push_back({int(q->Argument1), q->Kind});
      if (q->ReferenceCount != 1) h.Fail("a waiting request's reference count is not 1");
    }
    if (queue != s.model.queue) h.Fail("wait queue differs from the model's");
    if (!IsListEmpty(&r->GrantList)) h.Fail("grant list left behind");
    // Every block in pool: the resource, its reserved forks, the waiting requests and one block
    // per queued completion.
    ULONGLONG expect_blocks = 1 + (r->ShareLockFork != nullptr) + (r->ShareUnlockFork != nullptr) +
                              queue.size() + h.pending.size();
    if (qltest::DriverBlocks() != expect_blocks)
      h.Fail("pool holds " + std::to_string(qltest::DriverBlocks()) + " blocks, expected " +
             std::to_string(expect_blocks));
  }
  if (client.pc == kShareDone && client.share_completions == 2) client.pc = kDone;
  return h.failure.empty();
}

// Leaves nothing behind of a replay: runs what is queued, frees what waits, frees the resource.
void Cleanup(Harness& h) {
  h.cleaning = true;
  for (const PendingFork& p : h.pending) p.item->WorkerRoutine(p.item->Parameter);
  h.pending.clear();
  {
    GlobalLock lock;
    while (!IsListEmpty(&h.resource->WaitQueue)) {
      PLIST_ENTRY le = RemoveHeadList(&h.resource->WaitQueue);
      memDeallocFunc(CONTAINING_RECORD(le, QL_LOCK_REQUEST, Header.Links), sizeof(QL_LOCK_REQUEST));
    }
    cluFreeResourceBlock(h.resource);
  }
  h.resource = nullptr;
  h.cleaning = false;
}

State Initial(const std::vector<Kind>& kinds) {
  State s;
  for (Kind k : kinds) s.clients.push_back(Client{k});
  s.holds_read.assign(kinds.size(), false);
  s.holds_write.assign(kinds.size(), false);
  return s;
}

// Replays `path` from the start on a fresh resource; the state reached, or a failure.
bool Replay(Harness& h, const std::vector<Kind>& kinds, const std::vector<Event>& path,
            State* out) {
  {
    GlobalLock lock;
    h.resource = cluInitResourceBlock(&h.owner_token, nullptr, "QL$T", "EST", nullptr);
  }
  if (h.resource == nullptr) {
    h.Fail("no resource");
    return false;
  }
  State s = Initial(kinds);
  for (const Event& e : path)
    if (!Apply(h, s, e)) break;
  *out = s;
  return h.failure.empty();
}

struct Exploration {
  size_t states = 0;
  size_t transitions = 0;
  size_t terminal = 0;
};

// Explores every reachable state for these clients; adds a test failure for the first fault.
Exploration Explore(const std::vector<Kind>& kinds) {
  Harness h;
  gHarness = &h;
  cluSetForkQueueHook(CaptureFork);
  Exploration x;
  std::map<std::string, bool> seen;
  std::queue<std::vector<Event>> frontier;
  frontier.push({});
  seen[Initial(kinds).Key()] = true;
  while (!frontier.empty()) {
    std::vector<Event> path = frontier.front();
    frontier.pop();
    ++x.states;
    State s;
    bool ok = Replay(h, kinds, path, &s);
    Cleanup(h);
    if (!ok) break;
    std::vector<Event> events = EnabledEvents(s);
    if (events.empty()) {
      ++x.terminal;
      for (const Client& c : s.clients)
        if (c.pc != kDone) h.Fail("deadlock: a client never finished");
      if (!h.failure.empty()) {
        ADD_FAILURE() << h.failure << " -- " << Describe(s.clients, path);
        break;
      }
      continue;
    }
    for (const Event& e : events) {
      ++x.transitions;
      std::vector<Event> next = path;
      next.push_back(e);
      State t;
      bool good = Replay(h, kinds, next, &t);
      Cleanup(h);
      if (!good) {
        ADD_FAILURE() << h.failure << " -- " << Describe(t.clients, next);
        cluSetForkQueueHook(nullptr);
        gHarness = nullptr;
        return x;
      }
      if (seen.emplace(t.Key(), true).second) frontier.push(next);
    }
  }
  if (!h.failure.empty() && !::testing::Test::HasFailure()) ADD_FAILURE() << h.failure;
  cluSetForkQueueHook(nullptr);
  gHarness = nullptr;
  return x;
}

class LockInterleaveTest : public qltest::LockKernelTest {};

// Every multiset of three clients of the five kinds.
TEST_F(LockInterleaveTest, EveryOrderOfThreeClients) {
  size_t states = 0, terminal = 0;
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c) {
        Exploration x = Explore({Kind(a), Kind(b), Kind(c)});
        states += x.states;
        terminal += x.terminal;
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(qltest::DriverBlocks(), 0u);
      }
  RecordProperty("states", int(states));
  EXPECT_GT(terminal, 0u);
}

// Four clients where the queue gets long: readers, writers and converters mixed.
TEST_F(LockInterleaveTest, EveryOrderOfFourClients) {
  const std::vector<std::vector<Kind>> sets = {
      {kRead, kRead, kWrite, kConvert},
      {kConvert, kConvert, kWrite, kRead},
      {kWrite, kRead, kNoWait, kWrite},
      {kConvert, kNoWait, kWrite, kShare},
  };
  for (const auto& kinds : sets) {
    Explore(kinds);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(qltest::DriverBlocks(), 0u);
  }
}

}  // namespace
