#include "cluster/db/etcd/etcd_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cluster/tests/etcd/etcd_harness.h"

namespace zhk::cluster::etcd {
namespace {

// One member for every test of the suite; each test works under a prefix of its own.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { members_.Start(1); }
  static void TearDownTestSuite() { members_.Stop(); }
  void SetUp() override {
    if (!(cluster_ = members_.get())) GTEST_SKIP() << "no etcd: " << members_.why();
    client_ = std::make_unique<Client>(cluster_->ClientUrls(), 5000);
    prefix_ = std::string("/t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }

  static testing::SuiteMembers members_;
  testing::EtcdCluster* cluster_ = nullptr;
  std::unique_ptr<Client> client_;
  std::string prefix_;
};
testing::SuiteMembers EtcdClientTest::members_;

// A socket that listens but never accepts: a connection succeeds and no answer ever comes.
struct SilentListener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(EtcdClientTest, KeysOfAnyBytesPutReadAndDelete) {
  const std::string odd = prefix_ + std::string("k\0\xff\x01 \"\\", 7);
  int64_t rev1 = 0, rev2 = 0;
  ASSERT_EQ(client_->Put(prefix_ + "a", "one", 0, &rev1), 0u);
  ASSERT_EQ(client_->Put(odd, std::string("v\0\xfe", 3), 0, &rev2), 0u);
  EXPECT_GT(rev2, rev1);
  RangeResult r;
  ASSERT_EQ(client_->Range(odd, "", &r), 0u);
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].key, odd);
  EXPECT_EQ(r.kvs[0].value, std::string("v\0\xfe", 3));
  EXPECT_EQ(r.kvs[0].mod_revision, rev2);
  ASSERT_EQ(client_->Range(prefix_, Client::PrefixEnd(prefix_), &r), 0u);
  EXPECT_EQ(r.count, 2);
  ASSERT_EQ(client_->Range(prefix_, Client::PrefixEnd(prefix_), &r, 1), 0u);
  EXPECT_EQ(r.kvs.size(), 1u);
  EXPECT_TRUE(r.more);
  ASSERT_EQ(client_->Range(prefix_ + "a", "", &r, 0, rev1), 0u);  // as it was at rev1
  EXPECT_EQ(r.kvs.size(), 1u);
  int64_t deleted = 0;
  ASSERT_EQ(client_->DeleteRange(prefix_, Client::PrefixEnd(prefix_), &deleted), 0u);
  EXPECT_EQ(deleted, 2);
  ASSERT_EQ(client_->Range(prefix_, Client::PrefixEnd(prefix_), &r), 0u);
  EXPECT_TRUE(r.kvs.empty());
  EXPECT_EQ(Client::PrefixEnd(std::string("a\xff", 2)), "b");
}

TEST_F(EtcdClientTest, TransactionsRunOneBranchOnTheirCompares) {
  const std::string k = prefix_ + "owner";
  TxnResult t;
  // Create only when absent: the first wins, the second sees the winner in its failure branch.
  auto claim = [&](const std::string& who) {
    EXPECT_EQ(client_->Txn({Compare::Version(k, Compare::Result::kEqual, 0)}, {Op::Put(k, who)}, {Op::Get(k)}, &t), 0u);
    return t;
  };
  TxnResult first = claim("NODEA");
  EXPECT_TRUE(first.succeeded);
  TxnResult second = claim("NODEB");
  EXPECT_FALSE(second.succeeded);
  ASSERT_EQ(second.ranges.size(), 1u);
  ASSERT_EQ(second.ranges[0].kvs.size(), 1u);
  EXPECT_EQ(second.ranges[0].kvs[0].value, "NODEA");
  const int64_t rev = second.ranges[0].kvs[0].mod_revision;
  // Compare-and-set on the revision read: a stale revision changes nothing.
  ASSERT_EQ(client_->Txn({Compare::ModRevision(k, Compare::Result::kEqual, rev - 1)}, {Op::Put(k, "X")}, {}, &t), 0u);
  EXPECT_FALSE(t.succeeded);
  ASSERT_EQ(client_->Txn({Compare::ModRevision(k, Compare::Result::kEqual, rev), Compare::Value(k, Compare::Result::kEqual, "NODEA")},
                         {Op::Put(k, "NODEB"), Op::Put(prefix_ + "log", "moved"), Op::Get(prefix_, Client::PrefixEnd(prefix_))}, {}, &t),
            0u);
  EXPECT_TRUE(t.succeeded);
  ASSERT_EQ(t.ranges.size(), 1u);
  EXPECT_EQ(t.ranges[0].kvs.size(), 2u);
  // A malformed request is refused as such.
  EXPECT_EQ(client_->Put("", "x"), ERROR_INVALID_PARAMETER);
}

TEST_F(EtcdClientTest, LeasesKeepTheirKeysUntilRevoked) {
  int64_t id = 0, ttl = 0;
  ASSERT_EQ(client_->LeaseGrant(30, &id, &ttl), 0u);
  EXPECT_EQ(ttl, 30);
  ASSERT_EQ(client_->Put(prefix_ + "up", "1", id), 0u);
  EXPECT_EQ(client_->LeaseKeepAlive(id, &ttl), 0u);
  EXPECT_EQ(ttl, 30);
  RangeResult r;
  ASSERT_EQ(client_->Range(prefix_ + "up", "", &r), 0u);
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].lease, id);
  ASSERT_EQ(client_->LeaseRevoke(id), 0u);
  ASSERT_EQ(client_->Range(prefix_ + "up", "", &r), 0u);
  EXPECT_TRUE(r.kvs.empty());
  EXPECT_EQ(client_->LeaseKeepAlive(id), ERROR_NOT_FOUND);
  EXPECT_EQ(client_->LeaseRevoke(id), ERROR_NOT_FOUND);
  EXPECT_EQ(client_->Put(prefix_ + "up", "1", id), ERROR_NOT_FOUND);
}

TEST_F(EtcdClientTest, WatchesResumeWithNothingMissedOrRepeated) {
  int64_t first = 0;
  ASSERT_EQ(client_->Put(prefix_ + "e1", "1", 0, &first), 0u);
  for (const char* k : {"e2", "e3", "e4"}) ASSERT_EQ(client_->Put(prefix_ + k, "1"), 0u);
  ASSERT_EQ(client_->DeleteRange(prefix_ + "e2", ""), 0u);
  std::vector<std::string> seen;
  int64_t next = first;
  // Two events at a time, each watch resuming where the last stopped.
  for (int round = 0; round < 3; ++round) {
    int taken = 0;
    ASSERT_EQ(client_->Watch(prefix_, Client::PrefixEnd(prefix_), next, 1000,
                             [&](const WatchEvent& e) {
                               seen.push_back((e.type == WatchEvent::Type::kDelete ? "-" : "+") +
                                              e.kv.key.substr(prefix_.size()));
                               return ++taken < 2;
                             },
                             &next),
              0u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+e1", "+e2", "+e3", "+e4", "-e2"}));
  // Nothing new: the watch runs its time and ends normally, at the same place.
  const int64_t before = next;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client_->Watch(prefix_, Client::PrefixEnd(prefix_), next, 300, [&](const WatchEvent&) { return true; }, &next), 0u);
  EXPECT_EQ(next, before);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A member cut off from its cluster's majority: it takes every request and answers that it has no
// leader, as etcd's gateway does.
struct LeaderlessMember : SilentListener {
  std::atomic<int> answered{0};
  std::thread server;
  LeaderlessMember() {
    server = std::thread([this] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        std::string request;
        char buf[4096];
        size_t body = std::string::npos, length = 0;
        while (body == std::string::npos || request.size() < body + length) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, size_t(n));
          if (body == std::string::npos && (body = request.find("\r\n\r\n")) != std::string::npos) {
            body += 4;
            size_t at = request.find("Content-Length: ");
            if (at != std::string::npos && at < body) length = std::stoul(request.substr(at + 16));
          }
        }
        const std::string text = R"({"error":"etcdserver: no leader","message":"etcdserver: no leader","code":14})";
        const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
        // Counted before the reply goes out: the client may act on the reply before this thread
        // runs again.
        ++answered;
        if (write(c, reply.data(), reply.size()) < 0) {
          // The client gave up; it still sent the request, which is what is counted.
        }
        close(c);
      }
    });
  }
  ~LeaderlessMember() {
    shutdown(fd, SHUT_RDWR);
    server.join();
  }
};

// A port that takes no connection at all, as a member whose machine is gone: its one connection
// fills the queue of a listener that never accepts, so the kernel drops every further SYN.
struct BlackHole {
  SilentListener listener;
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  BlackHole() {
    if (listener.port == 0 || listen(listener.fd, 0) != 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(listener.port));
    if (connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) listener.port = 0;
  }
  ~BlackHole() { close(filler); }
  std::string url() const { return listener.url(); }
};

TEST_F(EtcdClientTest, AMemberWithoutALeaderIsLeftForTheNextCall) {
  LeaderlessMember lonely;
  ASSERT_NE(lonely.port, 0);
  Client client({lonely.url(), cluster_->ClientUrls()[0]}, 3000);
  // The call that reached it fails (it is not sent again: it may have been proposed)...
  EXPECT_EQ(client.Put(prefix_ + "k", "v"), DWORD(ERROR_BUSY));
  EXPECT_EQ(lonely.answered.load(), 1);
  // ...and the next ones go to a member of the majority.
  EXPECT_EQ(client.Put(prefix_ + "k", "v2"), 0u);
  EXPECT_EQ(client.Put(prefix_ + "k", "v3"), 0u);
  EXPECT_EQ(lonely.answered.load(), 1);
}

TEST_F(EtcdClientTest, CallsMoveOnFromDeadEndpointsAndNeverHang) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  // Nothing listens on the first: the call goes to the second.
  std::vector<std::string> urls{"http://127.0.0.1:1", cluster_->ClientUrls()[0]};
  Client two(urls, 3000);
  ASSERT_EQ(two.Put(prefix_ + "k", "v"), 0u);
  Client none({"http://127.0.0.1:1", "127.0.0.1:2"}, 3000);
  EXPECT_EQ(none.Put(prefix_ + "k", "v"), ERROR_CONNECTION_REFUSED);
  // An endpoint that takes the request and never answers: the call ends at its timeout, and is not
  // sent again elsewhere (it may have been applied).
  Client hung({silent.url(), cluster_->ClientUrls()[0]}, 500);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hung.Put(prefix_ + "k", "v2"), ERROR_TIMEOUT);
  Client silent_only({silent.url()}, 500);
  EXPECT_EQ(silent_only.Watch(prefix_, "", 0, 400, [](const WatchEvent&) { return true; }), ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The next call starts at the next endpoint.
  EXPECT_EQ(hung.Put(prefix_ + "k", "v3"), 0u);
  // A first endpoint that takes no connection (its machine gone): nothing of the call left, so it goes
  // to the next one in time, for a watch too.
  BlackHole gone;
  ASSERT_NE(gone.listener.port, 0);
  Client behind({gone.url(), cluster_->ClientUrls()[0]}, 3000);
  EXPECT_EQ(behind.Put(prefix_ + "k", "v4"), 0u);
  Client watcher({gone.url(), cluster_->ClientUrls()[0]}, 3000);
  EXPECT_EQ(watcher.Watch(prefix_, "", 0, 2000, [](const WatchEvent&) { return true; }), 0u);
}

}  // namespace
}  // namespace zhk::cluster::etcd
