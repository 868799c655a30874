// A client of an etcd v3 cluster through its HTTP gateway: the v3 API's JSON messages (/v3/kv/range,
// /v3/kv/put, /v3/kv/deleterange, /v3/kv/txn, /v3/lease/..., /v3/watch) over HTTP with libcurl.
//
// Keys and values are byte strings (base64 on the wire, plain here). A client knows several endpoints
// ("http://host:port") of one etcd cluster: a call goes to the endpoint that last answered and moves
// on to the next only when it cannot connect (the request was never sent, so nothing is applied
// twice). Every call is bounded by the client's timeout; a watch by its own. A Client may be used by
// several threads at once.
//
// Results are Win32 codes: ERROR_SUCCESS; ERROR_CONNECTION_REFUSED (no endpoint could be reached);
// ERROR_TIMEOUT (an endpoint took the request and gave no whole answer in time, or the connection
// broke: it may or may not have been applied); ERROR_NOT_FOUND (a lease that does not exist or ran
// out); ERROR_INVALID_DATA (an answer that is not the v3 API's, or longer than kMaxAnswerBytes);
// ERROR_INVALID_PARAMETER (refused by etcd as malformed: too many operations in a transaction, say);
// ERROR_BUSY (etcd cannot serve now: no leader, too many requests); ERROR_NOT_SUPPORTED (a revision
// compacted away); ERROR_ACCESS_DENIED (https: this client's CA file, certificate or key cannot be
// used, a member's certificate is not trusted, or a member refused this client: Refusal() says which).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/types.h"
#include "base/winerror.h"

namespace zhk::cluster::etcd {

constexpr size_t kMaxAnswerBytes = 64u << 20;

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  int64_t count = 0;      // keys in the range (may exceed kvs.size() under a limit)
  bool more = false;
  int64_t revision = 0;   // the store's revision the answer was read at
};

// One condition of a transaction on a key (or, with range_end, on every key of a range).
struct Compare {
  enum class Target { kVersion, kCreateRevision, kModRevision, kValue, kLease };
  enum class Result { kEqual, kNotEqual, kLess, kGreater };
  std::string key;
  std::string range_end;
  Target target = Target::kModRevision;
  Result result = Result::kEqual;
  int64_t number = 0;  // for the revision, version and lease targets
  std::string value;   // for kValue

  static Compare ModRevision(std::string key, Result result, int64_t revision);
  static Compare Version(std::string key, Result result, int64_t version);
  static Compare Value(std::string key, Result result, std::string value);
};

// One request inside a transaction.
struct Op {
  enum class Kind { kRange, kPut, kDeleteRange };
  Kind kind = Kind::kPut;
  std::string key;
  std::string range_end;  // kRange and kDeleteRange: empty for the one key
  std::string value;      // kPut
  int64_t lease = 0;      // kPut: the lease the key is attached to (0: none)
  int64_t limit = 0;      // kRange

  static Op Put(std::string key, std::string value, int64_t lease = 0);
  static Op Delete(std::string key, std::string range_end = {});
  static Op Get(std::string key, std::string range_end = {}, int64_t limit = 0);
};

struct TxnResult {
  bool succeeded = false;
  int64_t revision = 0;
  // The answers of the range operations of the branch that ran, in order (empty for puts and deletes).
  std::vector<RangeResult> ranges;
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete: the key and the revision of the deletion (mod_revision)
};

// What a client over https checks the members against and shows them. Members started with
// --client-cert-auth admit only a client whose certificate their --trusted-ca-file signed. Empty
// files: the system's CAs and no client certificate.
struct Tls {
  std::string ca_file;    // the CA (PEM) the members' certificates must chain to
  std::string cert_file;  // this client's certificate (PEM)
  std::string key_file;   // its private key (PEM)

  bool empty() const { return ca_file.empty() && cert_file.empty() && key_file.empty(); }
};

class Client {
 public:
  // endpoints: "http://host:port" (a missing scheme means http); timeout_ms bounds each call.
  explicit Client(std::vector<std::string> endpoints, int64_t timeout_ms = 5000, Tls tls = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  int64_t timeout_ms() const { return timeout_ms_; }

  // ---- keys ----
  // range_end: empty for the one key, PrefixEnd(key) for every key starting with it. revision 0 reads
  // the newest; limit 0 has no limit.
  DWORD Range(const std::string& key, const std::string& range_end, RangeResult* out, int64_t limit = 0,
              int64_t revision = 0, bool keys_only = false);
  DWORD Put(const std::string& key, const std::string& value, int64_t lease = 0, int64_t* revision = nullptr);
  DWORD DeleteRange(const std::string& key, const std::string& range_end, int64_t* deleted = nullptr);
  // Runs `success` when every compare holds, `failure` otherwise, as one atomic step.
  DWORD Txn(const std::vector<Compare>& compares, const std::vector<Op>& success, const std::vector<Op>& failure,
            TxnResult* out);

  // ---- leases ----
  DWORD LeaseGrant(int64_t ttl_s, int64_t* id, int64_t* granted_ttl_s = nullptr);
  // Renews the lease once; ERROR_NOT_FOUND when it does not exist or ran out.
  DWORD LeaseKeepAlive(int64_t id, int64_t* ttl_s = nullptr);
  // Ends the lease and deletes the keys attached to it; ERROR_NOT_FOUND when there is none.
  DWORD LeaseRevoke(int64_t id);

  // ---- watch ----
  // Follows the changes of [key, range_end) from start_revision (0: from now) for up to duration_ms,
  // calling on_event for each event in revision order until it answers false. *next_revision (when
  // given) is where a later watch resumes so that nothing is missed or seen twice: one past the last
  // revision delivered or, with no event, the store's revision when the watch began plus one.
  // ERROR_NOT_SUPPORTED when start_revision was compacted away (*next_revision: the oldest revision
  // still kept). The end of duration_ms is a normal end (ERROR_SUCCESS).
  DWORD Watch(const std::string& key, const std::string& range_end, int64_t start_revision, int64_t duration_ms,
              const std::function<bool(const WatchEvent&)>& on_event, int64_t* next_revision = nullptr);

  // The first endpoint's member id and its cluster's leader (0 while it knows none), from
  // /v3/maintenance/status.
  DWORD MemberStatus(uint64_t* member_id, uint64_t* leader_id);

  // The member's /health answer is {"health":"true"}, within the client's timeout.
  static bool Healthy(const std::string& endpoint, int64_t timeout_ms, const Tls& tls = {});

  // Why the last call that answered ERROR_ACCESS_DENIED failed: the endpoint and what TLS said.
  std::string Refusal() const;

  // The end of the range of every key that starts with `prefix`.
  static std::string PrefixEnd(const std::string& prefix);

 private:
  struct Handle;
  // POSTs `body` to `path` on the first endpoint that connects; *answer holds the body of the reply.
  DWORD Call(const std::string& path, const std::string& body, std::string* answer);

  // ERROR_ACCESS_DENIED when the failed transfer `rc` on endpoint `at` was TLS's: this client's
  // files, the member's certificate, or the member refusing this client (then a request may have
  // been written after the handshake but was never read: a probe of /health tells a refusal from a
  // member that broke the connection for another reason; it waits `deadline` at most). 0 otherwise.
  DWORD TlsFailure(int rc, size_t at, const char* text, std::chrono::steady_clock::time_point deadline);

  std::vector<std::string> endpoints_;
  int64_t timeout_ms_;
  Tls tls_;
  mutable std::mutex mu_;
  std::string refusal_;
  size_t current_ = 0;                          // the endpoint that last answered
  std::vector<std::unique_ptr<Handle>> idle_;  // connections kept for reuse
};

}  // namespace zhk::cluster::etcd
