// The etcd v3 gateway's JSON over libcurl.
//
// The gateway speaks protobuf's JSON mapping: 64-bit numbers are strings ("revision":"12"), bytes are
// base64, enums are their names, and fields at their default value are left out (a missing number is 0,
// a missing bool false). A streamed answer (watch) is one JSON object per message, {"result": {...}} or
// {"error": {...}}, one after another.
#include "cluster/db/etcd/etcd_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

namespace zhk::cluster::etcd {
namespace {

// ---- base64 ----
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string B64(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kB64[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Unb64(const std::string& in, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return false;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += char((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// ---- JSON: just what the gateway's answers hold ----
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;

  const Json* Get(const std::string& name) const {
    auto* o = std::get_if<std::map<std::string, Json>>(&v);
    if (!o) return nullptr;
    auto it = o->find(name);
    return it == o->end() ? nullptr : &it->second;
  }
  // A number, written as protobuf writes 64-bit ones (a string) or as a plain number; 0 when missing.
  int64_t Int(const std::string& name) const {
    const Json* j = Get(name);
    if (!j) return 0;
    if (auto* s = std::get_if<std::string>(&j->v)) return std::strtoll(s->c_str(), nullptr, 10);
    if (auto* d = std::get_if<double>(&j->v)) return int64_t(*d);
    return 0;
  }
  bool Bool(const std::string& name) const {
    const Json* j = Get(name);
    return j && std::holds_alternative<bool>(j->v) && std::get<bool>(j->v);
  }
  std::string Str(const std::string& name) const {
    const Json* j = Get(name);
    auto* s = j ? std::get_if<std::string>(&j->v) : nullptr;
    return s ? *s : std::string();
  }
  const std::vector<Json>* Array(const std::string& name) const {
    const Json* j = Get(name);
    return j ? std::get_if<std::vector<Json>>(&j->v) : nullptr;
  }
};

class Parser {
 public:
  explicit Parser(const std::string& s, size_t pos = 0) : s_(s), p_(pos) {}
  bool Value(Json* out, int depth = 0) {
    if (depth > 64) return false;
    Space();
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '{') {
      ++p_;
      std::map<std::string, Json> o;
      Space();
      if (Eat('}')) {
        out->v = std::move(o);
        return true;
      }
      do {
        Space();
        std::string k;
        if (!String(&k)) return false;
        Space();
        if (!Eat(':')) return false;
        Json val;
        if (!Value(&val, depth + 1)) return false;
        o[k] = std::move(val);
        Space();
      } while (Eat(','));
      if (!Eat('}')) return false;
      out->v = std::move(o);
      return true;
    }
    if (c == '[') {
      ++p_;
      std::vector<Json> a;
      Space();
      if (Eat(']')) {
        out->v = std::move(a);
        return true;
      }
      do {
        Json val;
        if (!Value(&val, depth + 1)) return false;
        a.push_back(std::move(val));
        Space();
      } while (Eat(','));
      if (!Eat(']')) return false;
      out->v = std::move(a);
      return true;
    }
    if (c == '"') {
      std::string str;
      if (!String(&str)) return false;
      out->v = std::move(str);
      return true;
    }
    if (Word("true")) {
      out->v = true;
      return true;
    }
    if (Word("false")) {
      out->v = false;
      return true;
    }
    if (Word("null")) {
      out->v = nullptr;
      return true;
    }
    const char* begin = s_.c_str() + p_;
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    if (end == begin) return false;
    p_ += size_t(end - begin);
    out->v = d;
    return true;
  }
  size_t pos() const { return p_; }
  bool AtEnd() {
    Space();
    return p_ >= s_.size();
  }

 private:
  void Space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  bool Eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (s_.compare(p_, n, w) != 0) return false;
    p_ += n;
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (p_ < s_.size()) {
      char c = s_[p_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (p_ >= s_.size()) return false;
      char e = s_[p_++];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          if (p_ + 4 > s_.size()) return false;
          unsigned cp = unsigned(std::strtoul(s_.substr(p_, 4).c_str(), nullptr, 16));
          p_ += 4;
          // Messages and base64 only: a code point of the basic plane is all an answer holds.
          if (cp < 0x80) {
            *out += char(cp);
          } else if (cp < 0x800) {
            *out += char(0xC0 | (cp >> 6));
            *out += char(0x80 | (cp & 0x3F));
          } else {
            *out += char(0xE0 | (cp >> 12));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
            *out += char(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: *out += e; break;
      }
    }
    return false;
  }

  const std::string& s_;
  size_t p_;
};

bool ParseJson(const std::string& s, Json* out) {
  Parser p(s);
  return p.Value(out) && p.AtEnd();
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }  // only base64 and fixed words
std::string Num(int64_t v) { return Quote(std::to_string(v)); }

bool ReadKv(const Json& j, KeyValue* kv) {
  if (!Unb64(j.Str("key"), &kv->key) || !Unb64(j.Str("value"), &kv->value)) return false;
  kv->create_revision = j.Int("create_revision");
  kv->mod_revision = j.Int("mod_revision");
  kv->version = j.Int("version");
  kv->lease = j.Int("lease");
  return true;
}

bool ReadRange(const Json& j, RangeResult* out) {
  out->kvs.clear();
  if (const auto* kvs = j.Array("kvs")) {
    for (const Json& k : *kvs) {
      KeyValue kv;
      if (!ReadKv(k, &kv)) return false;
      out->kvs.push_back(std::move(kv));
    }
  }
  out->count = j.Int("count");
  out->more = j.Bool("more");
  if (const Json* h = j.Get("header")) out->revision = h->Int("revision");
  return true;
}

// The code of an answer {"error": ..., "code": N, "message": ...} (gRPC's codes), or of a stream's
// {"error": {"grpc_code": N, ...}}.
DWORD MapGrpc(int64_t code, const std::string& message) {
  if (message.find("lease not found") != std::string::npos) return ERROR_NOT_FOUND;
  if (message.find("compacted") != std::string::npos) return ERROR_NOT_SUPPORTED;
  switch (code) {
    case 3:   // InvalidArgument
    case 11:  // OutOfRange
      return ERROR_INVALID_PARAMETER;
    case 5: return ERROR_NOT_FOUND;
    case 4: return ERROR_TIMEOUT;  // DeadlineExceeded: the member could not commit in time
    case 8:   // ResourceExhausted
    case 14:  // Unavailable (no leader)
      return ERROR_BUSY;
    default: return ERROR_INVALID_DATA;
  }
}

DWORD AnswerError(const Json& j) {
  if (j.Get("error") || j.Get("code")) {
    if (const Json* e = j.Get("error"); e && e->Get("grpc_code")) return MapGrpc(e->Int("grpc_code"), e->Str("message"));
    return MapGrpc(j.Int("code"), j.Str("message") + j.Str("error"));
  }
  return ERROR_SUCCESS;
}

const char* TargetName(Compare::Target t) {
  switch (t) {
    case Compare::Target::kVersion: return "VERSION";
    case Compare::Target::kCreateRevision: return "CREATE";
    case Compare::Target::kModRevision: return "MOD";
    case Compare::Target::kValue: return "VALUE";
    case Compare::Target::kLease: return "LEASE";
  }
  return "MOD";
}

const char* ResultName(Compare::Result r) {
  switch (r) {
    case Compare::Result::kEqual: return "EQUAL";
    case Compare::Result::kNotEqual: return "NOT_EQUAL";
    case Compare::Result::kLess: return "LESS";
    case Compare::Result::kGreater: return "GREATER";
  }
  return "EQUAL";
}

std::string RangeBody(const std::string& key, const std::string& range_end, int64_t limit, int64_t revision,
                      bool keys_only) {
  std::string b = "{\"key\":" + Quote(B64(key));
  if (!range_end.empty()) b += ",\"range_end\":" + Quote(B64(range_end));
  if (limit) b += ",\"limit\":" + Num(limit);
  if (revision) b += ",\"revision\":" + Num(revision);
  if (keys_only) b += ",\"keys_only\":true";
  return b + "}";
}

std::string PutBody(const std::string& key, const std::string& value, int64_t lease) {
  std::string b = "{\"key\":" + Quote(B64(key)) + ",\"value\":" + Quote(B64(value));
  if (lease) b += ",\"lease\":" + Num(lease);
  return b + "}";
}

std::string DeleteBody(const std::string& key, const std::string& range_end) {
  std::string b = "{\"key\":" + Quote(B64(key));
  if (!range_end.empty()) b += ",\"range_end\":" + Quote(B64(range_end));
  return b + "}";
}

std::string OpBody(const Op& op) {
  switch (op.kind) {
    case Op::Kind::kRange: return "{\"request_range\":" + RangeBody(op.key, op.range_end, op.limit, 0, false) + "}";
    case Op::Kind::kPut: return "{\"request_put\":" + PutBody(op.key, op.value, op.lease) + "}";
    case Op::Kind::kDeleteRange: return "{\"request_delete_range\":" + DeleteBody(op.key, op.range_end) + "}";
  }
  return "{}";
}

std::string Endpoint(const std::string& e) {
  std::string u = e.find("://") == std::string::npos ? "http://" + e : e;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<std::string*>(user);
  if (answer->size() + size * n > kMaxAnswerBytes) return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  answer->append(data, size * n);
  return size * n;
}

// A connection failure: the request never reached the endpoint, so another one may take it.
bool NotSent(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
         rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
}

// The CA the members are checked against (alone: not the system's too), and this client's
// certificate and key.
void SetTls(CURL* h, const Tls& tls) {
  if (!tls.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!tls.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert_file.c_str());
  if (!tls.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, tls.key_file.c_str());
}

// A connection that broke once made: how a member that checks its clients ends one it refuses, after
// the TLS handshake as this side sees it (HTTP/2 or not, the member's alert read or lost to the reset).
bool BrokeAfterConnect(CURLcode rc) {
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM ||
         rc == CURLE_GOT_NOTHING;
}

// What a GET of the member's /health met: an answer (the member admits this client), a refusal
// during or right after the TLS handshake, or nothing (not reached, no answer in time).
enum class Probe { kAnswered, kRefused, kNoAnswer };

Probe GetHealth(const std::string& endpoint, int64_t timeout_ms, const Tls& tls, std::string* answer) {
  CURL* h = curl_easy_init();
  if (!h) return Probe::kNoAnswer;
  const std::string url = endpoint + "/health";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(timeout_ms, 1)));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, answer);
  SetTls(h, tls);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc == CURLE_OK || status != 0) return Probe::kAnswered;
  const bool refused = rc == CURLE_SSL_CONNECT_ERROR || BrokeAfterConnect(rc);
  return refused && endpoint.starts_with("https://") ? Probe::kRefused : Probe::kNoAnswer;
}

// A call whose time ran out before any of its request left: a member whose machine is gone answers
// no connection at all, and the request can go to the next member as one that was refused.
bool NotSent(CURL* h, CURLcode rc) {
  if (NotSent(rc)) return true;
  if (rc != CURLE_OPERATION_TIMEDOUT) return false;
  curl_off_t started = 0;
  return curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &started) == CURLE_OK && started == 0;
}

// The time a connection to one of `count` endpoints left to try may take out of `left`: a share, so
// that a member that takes no connection leaves the others time.
int64_t ConnectBudget(int64_t left, size_t count) {
  return std::clamp<int64_t>(left / int64_t(std::max<size_t>(count, 1)), 1, 2000);
}

void SetCommon(CURL* h, const std::string& url, const std::string& body, int64_t timeout_ms, const Tls& tls) {
  SetTls(h, tls);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(timeout_ms, 1)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::clamp<int64_t>(timeout_ms, 1, 2000)));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

}  // namespace

struct Client::Handle {
  CURL* h = curl_easy_init();
  ~Handle() { curl_easy_cleanup(h); }
};

Compare Compare::ModRevision(std::string key, Result result, int64_t revision) {
  Compare c;
  c.key = std::move(key);
  c.target = Target::kModRevision;
  c.result = result;
  c.number = revision;
  return c;
}
Compare Compare::Version(std::string key, Result result, int64_t version) {
  Compare c;
  c.key = std::move(key);
  c.target = Target::kVersion;
  c.result = result;
  c.number = version;
  return c;
}
Compare Compare::Value(std::string key, Result result, std::string value) {
  Compare c;
  c.key = std::move(key);
  c.target = Target::kValue;
  c.result = result;
  c.value = std::move(value);
  return c;
}

Op Op::Put(std::string key, std::string value, int64_t lease) {
  Op o;
  o.kind = Kind::kPut;
  o.key = std::move(key);
  o.value = std::move(value);
  o.lease = lease;
  return o;
}
Op Op::Delete(std::string key, std::string range_end) {
  Op o;
  o.kind = Kind::kDeleteRange;
  o.key = std::move(key);
  o.range_end = std::move(range_end);
  return o;
}
Op Op::Get(std::string key, std::string range_end, int64_t limit) {
  Op o;
  o.kind = Kind::kRange;
  o.key = std::move(key);
  o.range_end = std::move(range_end);
  o.limit = limit;
  return o;
}

Client::Client(std::vector<std::string> endpoints, int64_t timeout_ms, Tls tls)
    : endpoints_(std::move(endpoints)), timeout_ms_(timeout_ms), tls_(std::move(tls)) {
  GlobalInit();
  for (auto& e : endpoints_) e = Endpoint(e);
}

Client::~Client() = default;

std::string Client::PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    if (uint8_t(end.back()) < 0xFF) {
      end.back() = char(uint8_t(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

DWORD Client::Call(const std::string& path, const std::string& body, std::string* answer) {
  if (endpoints_.empty()) return ERROR_CONNECTION_REFUSED;
  std::unique_ptr<Handle> handle;
  size_t first;
  {
    std::lock_guard lock(mu_);
    first = current_;
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) handle = std::make_unique<Handle>();
  if (!handle->h) return ERROR_NOT_ENOUGH_MEMORY;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  DWORD result = ERROR_CONNECTION_REFUSED;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t at = (first + i) % endpoints_.size();
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result = ERROR_TIMEOUT;
      break;
    }
    answer->clear();
    curl_easy_reset(handle->h);
    std::string url = endpoints_[at] + path;
    SetCommon(handle->h, url, body, left, tls_);
    curl_easy_setopt(handle->h, CURLOPT_CONNECTTIMEOUT_MS, long(ConnectBudget(left, endpoints_.size() - i)));
    curl_easy_setopt(handle->h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle->h, CURLOPT_WRITEDATA, answer);
    char error_text[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle->h, CURLOPT_ERRORBUFFER, error_text);
    CURLcode rc = curl_easy_perform(handle->h);
    curl_easy_setopt(handle->h, CURLOPT_ERRORBUFFER, nullptr);
    if (NotSent(handle->h, rc)) continue;
    // A request that TLS kept from the member was never taken: another member may be asked.
    if (answer->empty() && TlsFailure(rc, at, error_text, deadline)) {
      result = ERROR_ACCESS_DENIED;
      continue;
    }
    if (rc == CURLE_OK) {
      // A member without a leader (cut off from the others' majority) answers every call so: the
      // call is not sent again (an answer of that code may come after the request was proposed), but
      // the next call starts at the next endpoint rather than at this member again.
      Json j;
      const bool unavailable = ParseJson(*answer, &j) && AnswerError(j) == ERROR_BUSY;
      std::lock_guard lock(mu_);
      current_ = unavailable ? (at + 1) % endpoints_.size() : at;
      result = ERROR_SUCCESS;
    } else {
      // Connected but no whole answer in time (or the connection broke): the request may have been
      // applied, so it is not sent again elsewhere.
      result = rc == CURLE_WRITE_ERROR ? ERROR_INVALID_DATA : ERROR_TIMEOUT;
      // The next call starts at the next endpoint: this one may be cut off from its cluster.
      std::lock_guard lock(mu_);
      current_ = (at + 1) % endpoints_.size();
    }
    break;
  }
  std::lock_guard lock(mu_);
  if (idle_.size() < 4) idle_.push_back(std::move(handle));
  return result;
}

DWORD Client::Range(const std::string& key, const std::string& range_end, RangeResult* out, int64_t limit,
                    int64_t revision, bool keys_only) {
  std::string answer;
  if (DWORD e = Call("/v3/kv/range", RangeBody(key, range_end, limit, revision, keys_only), &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  return ReadRange(j, out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD Client::Put(const std::string& key, const std::string& value, int64_t lease, int64_t* revision) {
  std::string answer;
  if (DWORD e = Call("/v3/kv/put", PutBody(key, value, lease), &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  if (revision) *revision = j.Get("header") ? j.Get("header")->Int("revision") : 0;
  return ERROR_SUCCESS;
}

DWORD Client::DeleteRange(const std::string& key, const std::string& range_end, int64_t* deleted) {
  std::string answer;
  if (DWORD e = Call("/v3/kv/deleterange", DeleteBody(key, range_end), &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  if (deleted) *deleted = j.Int("deleted");
  return ERROR_SUCCESS;
}

DWORD Client::Txn(const std::vector<Compare>& compares, const std::vector<Op>& success, const std::vector<Op>& failure,
                  TxnResult* out) {
  std::string b = "{\"compare\":[";
  for (size_t i = 0; i < compares.size(); ++i) {
    const Compare& c = compares[i];
    if (i) b += ',';
    b += "{\"key\":" + Quote(B64(c.key));
    if (!c.range_end.empty()) b += ",\"range_end\":" + Quote(B64(c.range_end));
    b += ",\"target\":" + Quote(TargetName(c.target)) + ",\"result\":" + Quote(ResultName(c.result));
    switch (c.target) {
      case Compare::Target::kVersion: b += ",\"version\":" + Num(c.number); break;
      case Compare::Target::kCreateRevision: b += ",\"create_revision\":" + Num(c.number); break;
      case Compare::Target::kModRevision: b += ",\"mod_revision\":" + Num(c.number); break;
      case Compare::Target::kValue: b += ",\"value\":" + Quote(B64(c.value)); break;
      case Compare::Target::kLease: b += ",\"lease\":" + Num(c.number); break;
    }
    b += '}';
  }
  for (auto [name, ops] : {std::pair{"success", &success}, std::pair{"failure", &failure}}) {
    b += std::string("],\"") + name + "\":[";
    for (size_t i = 0; i < ops->size(); ++i) {
      if (i) b += ',';
      b += OpBody((*ops)[i]);
    }
  }
  b += "]}";
  std::string answer;
  if (DWORD e = Call("/v3/kv/txn", b, &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  TxnResult r;
  r.succeeded = j.Bool("succeeded");
  if (const Json* h = j.Get("header")) r.revision = h->Int("revision");
  if (const auto* responses = j.Array("responses")) {
    for (const Json& resp : *responses) {
      if (const Json* range = resp.Get("response_range")) {
        RangeResult rr;
        if (!ReadRange(*range, &rr)) return ERROR_INVALID_DATA;
        r.ranges.push_back(std::move(rr));
      }
    }
  }
  if (out) *out = std::move(r);
  return ERROR_SUCCESS;
}

DWORD Client::LeaseGrant(int64_t ttl_s, int64_t* id, int64_t* granted_ttl_s) {
  std::string answer;
  if (DWORD e = Call("/v3/lease/grant", "{\"TTL\":" + Num(ttl_s) + "}", &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  if (!j.Str("error").empty()) return ERROR_INVALID_PARAMETER;
  *id = j.Int("ID");
  if (granted_ttl_s) *granted_ttl_s = j.Int("TTL");
  return *id ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD Client::LeaseKeepAlive(int64_t id, int64_t* ttl_s) {
  std::string answer;
  if (DWORD e = Call("/v3/lease/keepalive", "{\"ID\":" + Num(id) + "}", &answer)) return e;
  // A stream of one message.
  Json j;
  Parser p(answer);
  if (!p.Value(&j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  const Json* r = j.Get("result");
  if (!r) return ERROR_INVALID_DATA;
  int64_t ttl = r->Int("TTL");
  if (ttl_s) *ttl_s = ttl;
  return ttl > 0 ? ERROR_SUCCESS : ERROR_NOT_FOUND;  // a lease that ran out answers no TTL
}

DWORD Client::LeaseRevoke(int64_t id) {
  std::string answer;
  if (DWORD e = Call("/v3/lease/revoke", "{\"ID\":" + Num(id) + "}", &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  return AnswerError(j);
}

namespace {

// The state of one watch while its stream arrives.
struct WatchStream {
  const std::function<bool(const WatchEvent&)>* on_event;
  std::string buffer;
  int64_t next = 0;       // where a later watch resumes
  DWORD error = ERROR_SUCCESS;
  bool stopped = false;    // on_event answered false, or the stream was refused
  bool created = false;
};

// Takes every whole message at the front of the buffer. False ends the transfer.
bool TakeMessages(WatchStream* w) {
  size_t used = 0;
  while (true) {
    size_t start = used;
    while (start < w->buffer.size() && (w->buffer[start] == '\n' || w->buffer[start] == '\r' || w->buffer[start] == ' '))
      ++start;
    if (start >= w->buffer.size()) {
      used = start;
      break;
    }
    Parser p(w->buffer, start);
    Json j;
    if (!p.Value(&j)) break;  // not whole yet
    used = p.pos();
    if (DWORD e = AnswerError(j)) {
      w->error = e;
      w->stopped = true;
      return false;
    }
    const Json* r = j.Get("result");
    if (!r) continue;
    if (r->Bool("created")) w->created = true;
    if (int64_t compact = r->Int("compact_revision")) {
      w->error = ERROR_NOT_SUPPORTED;
      w->next = compact;
      w->stopped = true;
      return false;
    }
    if (r->Bool("canceled")) {
      w->error = ERROR_INVALID_PARAMETER;
      w->stopped = true;
      return false;
    }
    const int64_t header_rev = r->Get("header") ? r->Get("header")->Int("revision") : 0;
    const auto* events = r->Array("events");
    if (!events || events->empty()) {
      // The creation answer (and progress notes) tell the store's revision: everything up to it that
      // matched was or will be delivered before any later event.
      if (w->created && header_rev + 1 > w->next && w->next == 0) w->next = header_rev + 1;
      continue;
    }
    for (const Json& ev : *events) {
      WatchEvent e;
      e.type = ev.Str("type") == "DELETE" ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
      const Json* kv = ev.Get("kv");
      if (!kv || !ReadKv(*kv, &e.kv)) {
        w->error = ERROR_INVALID_DATA;
        w->stopped = true;
        return false;
      }
      if (!(*w->on_event)(e)) {
        w->next = e.kv.mod_revision + 1;
        w->stopped = true;
        return false;
      }
      w->next = e.kv.mod_revision + 1;
    }
  }
  w->buffer.erase(0, used);
  return true;
}

size_t CollectWatch(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<WatchStream*>(user);
  if (w->buffer.size() + size * n > kMaxAnswerBytes) {
    w->error = ERROR_INVALID_DATA;
    w->stopped = true;
    return 0;
  }
  w->buffer.append(data, size * n);
  if (!TakeMessages(w)) return 0;  // ends the transfer
  return size * n;
}

}  // namespace

DWORD Client::Watch(const std::string& key, const std::string& range_end, int64_t start_revision, int64_t duration_ms,
                    const std::function<bool(const WatchEvent&)>& on_event, int64_t* next_revision) {
  if (endpoints_.empty()) return ERROR_CONNECTION_REFUSED;
  std::string b = "{\"create_request\":{\"key\":" + Quote(B64(key));
  if (!range_end.empty()) b += ",\"range_end\":" + Quote(B64(range_end));
  if (start_revision) b += ",\"start_revision\":" + Num(start_revision);
  b += "}}";
  Handle handle;
  if (!handle.h) return ERROR_NOT_ENOUGH_MEMORY;
  size_t first;
  {
    std::lock_guard lock(mu_);
    first = current_;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  DWORD result = ERROR_CONNECTION_REFUSED;
  WatchStream w;
  w.on_event = &on_event;
  w.next = start_revision;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t at = (first + i) % endpoints_.size();
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result = ERROR_TIMEOUT;
      break;
    }
    curl_easy_reset(handle.h);
    std::string url = endpoints_[at] + "/v3/watch";
    SetCommon(handle.h, url, b, left, tls_);
    curl_easy_setopt(handle.h, CURLOPT_CONNECTTIMEOUT_MS,
                     long(ConnectBudget(std::min(left, timeout_ms_), endpoints_.size() - i)));
    curl_easy_setopt(handle.h, CURLOPT_WRITEFUNCTION, CollectWatch);
    curl_easy_setopt(handle.h, CURLOPT_WRITEDATA, &w);
    char error_text[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle.h, CURLOPT_ERRORBUFFER, error_text);
    CURLcode rc = curl_easy_perform(handle.h);
    curl_easy_setopt(handle.h, CURLOPT_ERRORBUFFER, nullptr);
    if (NotSent(handle.h, rc)) continue;
    if (w.buffer.empty() && !w.created && !w.stopped && TlsFailure(rc, at, error_text, deadline)) {
      result = ERROR_ACCESS_DENIED;
      continue;
    }
    if (w.stopped) {
      result = w.error;
    } else if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_OK) {
      // The watch ran its time (or the member ended it): a normal end, when the watch was made.
      result = w.created ? ERROR_SUCCESS : ERROR_TIMEOUT;
    } else {
      result = ERROR_TIMEOUT;  // the connection broke
    }
    break;
  }
  if (next_revision) *next_revision = w.next;
  return result;
}

DWORD Client::MemberStatus(uint64_t* member_id, uint64_t* leader_id) {
  std::string answer;
  if (DWORD e = Call("/v3/maintenance/status", "{}", &answer)) return e;
  Json j;
  if (!ParseJson(answer, &j)) return ERROR_INVALID_DATA;
  if (DWORD e = AnswerError(j)) return e;
  const Json* h = j.Get("header");
  *member_id = h ? std::strtoull(h->Str("member_id").c_str(), nullptr, 10) : 0;
  *leader_id = std::strtoull(j.Str("leader").c_str(), nullptr, 10);
  return ERROR_SUCCESS;
}

bool Client::Healthy(const std::string& endpoint, int64_t timeout_ms, const Tls& tls) {
  GlobalInit();
  std::string answer;
  Json j;
  return GetHealth(Endpoint(endpoint), timeout_ms, tls, &answer) == Probe::kAnswered && ParseJson(answer, &j) &&
         j.Str("health") == "true";
}

std::string Client::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

DWORD Client::TlsFailure(int code, size_t at, const char* text, std::chrono::steady_clock::time_point deadline) {
  const std::string& url = endpoints_[at];
  std::string what;
  switch (CURLcode(code)) {
    case CURLE_SSL_CERTPROBLEM: what = "this client's certificate or key cannot be used"; break;
    case CURLE_SSL_CACERT_BADFILE: what = "the CA file cannot be used"; break;
    case CURLE_PEER_FAILED_VERIFICATION: what = "its certificate is not trusted"; break;
    case CURLE_SSL_CONNECT_ERROR: what = "the TLS handshake failed"; break;
    default: {
      if (!BrokeAfterConnect(CURLcode(code))) return ERROR_SUCCESS;
      // A member that checks its clients (TLS 1.3) ends the connection after the handshake, when it
      // has read this client's certificate, or the lack of one; what this side sees first is the
      // member's alert or the reset of the connection, by chance. A member that answers the probe
      // admits this client: the call broke for another reason.
      std::string ignored;
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (!url.starts_with("https://") || left <= 0 ||
          GetHealth(url, left, tls_, &ignored) != Probe::kRefused)
        return ERROR_SUCCESS;
      what = "it refused this client (a member that checks its clients admits only a certificate its CA signed, "
             "unexpired)";
      break;
    }
  }
  std::lock_guard lock(mu_);
  refusal_ = "etcd member " + url + ": " + what + ": " + text;
  return ERROR_ACCESS_DENIED;
}

}  // namespace zhk::cluster::etcd
