/*
 * Turns the scheduler's name lists, inventory and work orders into flat byte buffers and back, and
 * supplies the interface description through which RPC calls reach their handlers. A list travels
 * as a 32-bit count followed by its elements, and text that is UTF-8 in the structures is
 * converted to UTF-16 for the buffer. Each encoder and its decoder must handle the fields in the
 * same order, so a change to one needs the same change in the other. A decoder succeeds only when
 * Finish also accepts the buffer after the last field.
 */
#include "jobsched/jobsched_rpc.h"

#include "base/strings.h"
#include "rpc/dispatch.h"

namespace zhk::jobsched {
namespace {

std::u16string W(const std::string& s) { return FromUtf8(s); }

// Leaves *out untouched when the string cannot be read.
bool GetText(zhk::rpc::Decoder& d, const char* field, std::string* out) {
  std::u16string w;
  if (!d.GetString(field, uint32_t(kMaxText * 4), &w)) return false;
  *out = ToUtf8(w);
  return true;
}


// ---- the interface's dispatch table ----

template <uint32_t N>
struct Member;
// Ties operation number n to its JobSchedRpcEpv entry; the operation list's further arguments are
// ignored. A number listed twice does not compile, since Member<n> would be specialised twice.
#define ZHK_JOBSCHED_MEMBER(n, name, ...)               \
  template <>                                           \
  struct Member<n> {                                    \
    static constexpr auto kPtr = &JobSchedRpcEpv::name; \
  };
JOBSCHED_RPC_OPERATIONS(ZHK_JOBSCHED_MEMBER)
#undef ZHK_JOBSCHED_MEMBER

using Table = zhk::rpc::DispatchTable<JobSchedRpcEpv, Op, Member, kJobSchedOperationCount>;

void PutNames(zhk::rpc::Encoder& e, const std::vector<std::string>& names) {
  e.PutU32(uint32_t(names.size()));
  for (const std::string& n : names) e.PutString(FromUtf8(n));
}
bool GetNames(zhk::rpc::Decoder& d, std::vector<std::string>* names) {
  uint32_t n;
  // The count has to pass GetCount before resize allocates anything for it.
  if (!d.GetCount("names", kMaxAnswerBytes / 4, 4, &n)) return false;
  names->resize(n);
  for (std::string& s : *names) {
    std::u16string w;
    if (!d.GetString("name", kMaxName, &w)) return false;
    s = ToUtf8(w);
  }
  return true;
}
void PutMembers(zhk::rpc::Encoder& e, const std::vector<Membership>& m) {
  e.PutU32(uint32_t(m.size()));
  for (const Membership& x : m) {
    e.PutString(FromUtf8(x.machine));
    e.PutString(FromUtf8(x.item));
  }
}
bool GetMembers(zhk::rpc::Decoder& d, std::vector<Membership>* m) {
  uint32_t n;
  if (!d.GetCount("memberships", kMaxAnswerBytes / 8, 8, &n)) return false;
  m->resize(n);
  for (Membership& x : *m) {
    std::u16string a, b;
    if (!d.GetString("machine", kMaxName, &a) || !d.GetString("item", kMaxName, &b)) return false;
    // Filled by position: the machine comes first, as PutMembers writes it.
    x = Membership{ToUtf8(a), ToUtf8(b)};
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeNames(const std::vector<std::string>& names) {
  std::vector<uint8_t> out;
  zhk::rpc::Encoder e(&out);
  PutNames(e, names);
  return out;
}

// On failure *names may already be resized and partly filled, so use it only after true.
bool DecodeNames(const uint8_t* data, size_t size, std::vector<std::string>* names) {
  zhk::rpc::Decoder d(data, size);
  return GetNames(d, names) && d.Finish();
}

std::vector<uint8_t> EncodeInventory(const Inventory& inv) {
  std::vector<uint8_t> out;
  zhk::rpc::Encoder e(&out);
  // The five lists share one type, so only this order, repeated in DecodeInventory, tells groups
  // from classes.
  for (const auto* l : {&inv.groups, &inv.classes, &inv.calendars, &inv.events, &inv.machines}) PutNames(e, *l);
  PutMembers(e, inv.group_members);
  PutMembers(e, inv.class_members);
  return out;
}

bool DecodeInventory(const uint8_t* data, size_t size, Inventory* inv) {
  zhk::rpc::Decoder d(data, size);
  // Decoded into a local first, so a failure halfway leaves the caller's inventory as it was.
  Inventory r;
  for (auto* l : {&r.groups, &r.classes, &r.calendars, &r.events, &r.machines}) {
    if (!GetNames(d, l)) return false;
  }
  if (!GetMembers(d, &r.group_members) || !GetMembers(d, &r.class_members) || !d.Finish()) return false;
  *inv = std::move(r);
  return true;
}

const zhk::rpc::ServerInterface& JobSchedRpcServerInterface() {
  static const zhk::rpc::ServerInterface iface = {kJobSchedRpcId, kJobSchedOperationCount, Table::kFlags.data(),
                                                  &Table::Dispatch};
  return iface;
}

std::vector<uint8_t> EncodeWork(const Work& w) {
  std::vector<uint8_t> out;
  zhk::rpc::Encoder e(&out);
  e.PutU32(uint32_t(w.start.size()));
  for (const WorkItem& i : w.start) {
    e.PutU64(uint64_t(i.run));
    e.PutString(W(i.schedule));
    e.PutU32(uint32_t(i.process));
    e.PutString(W(i.program));
    e.PutString(W(i.parameters));
    e.PutString(W(i.working_directory));
    e.PutString(W(i.user));
  }
  e.PutU32(uint32_t(w.terminate.size()));
  for (int64_t t : w.terminate) e.PutU64(uint64_t(t));
  return out;
}

// Fills *w in place, unlike DecodeInventory: after false it may hold part of the new work and must
// be discarded.
bool DecodeWork(const uint8_t* data, size_t size, Work* w) {
  zhk::rpc::Decoder d(data, size);
  uint32_t n = 0;
  if (!d.GetCount("start", kMaxWorkItems, 8, &n)) return false;
  w->start.assign(n, WorkItem{});
  for (WorkItem& i : w->start) {
    uint64_t run = 0;
    uint32_t process = 0;
    if (!d.GetU64("run", &run) || !GetText(d, "schedule", &i.schedule) || !d.GetU32("process", &process) ||
        !GetText(d, "program", &i.program) || !GetText(d, "parameters", &i.parameters) ||
        !GetText(d, "directory", &i.working_directory) || !GetText(d, "user", &i.user)) {
      return false;
    }
    // Undoes the encoder's unsigned cast: a process of -1 travels as 0xFFFFFFFF and comes back as
    // -1.
    i.run = int64_t(run);
    i.process = int32_t(process);
  }
  // The terminate list has its own count, so either list may be empty; work with nothing to do is
  // just two zero counts.
  if (!d.GetCount("terminate", kMaxWorkItems, 8, &n)) return false;
  w->terminate.assign(n, 0);
  for (int64_t& t : w->terminate) {
    uint64_t v = 0;
    if (!d.GetU64("run", &v)) return false;
    t = int64_t(v);
  }
  return d.Finish();
}

}  // namespace zhk::jobsched
