// Client stubs and server dispatch made from an interface's operation table.
//
// An operation is a list of argument kinds (below), one per argument after the binding handle; the
// table row gives each argument's kind and name. From it come:
//   - the routine type the server calls: LONG (*)(handle_t, Arg...);
//   - the client stub: encodes the [in] arguments, makes the call, writes the [out] arguments back
//     through the caller's pointers and answers the routine's status;
//   - the server's decoding: every [in] argument checked against its caps, every [out] buffer sized
//     from the room the request declares (an array from its size argument, a string from the fixed
//     room of its kind -- never from the length of an incoming string), the routine called, the
//     reply encoded.
// Arguments that are [in, size_is(N)] / [out, size_is(N)] arrays name N by its position. Record images
// go over the wire as they are (records.h asserts their layout; the host is little-endian).
//
// A NULL unique pointer that the operation's routine cannot do without (kind parameter Need::kRequired)
// is refused on the server with the operation status 87, and the routine is not called. For a unique
// array this applies when its size argument is above 0.
#pragma once

#include <array>
#include <memory>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/types.h"
#include "rpc/client.h"
#include "rpc/frame.h"
#include "rpc/coding.h"
#include "rpc/rpc.h"
#include "rpc/server.h"

namespace zhk::rpc {

constexpr uint32_t kMaxString = 256;  // characters of a string argument
constexpr LONG kRefusedNullPointer = 87;  // ERROR_INVALID_PARAMETER

enum class Need { kOptional, kRequired };

namespace detail {

template <class T>
constexpr bool kImage = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;

template <class T>
void PutImage(Encoder& e, const T& v) {
  static_assert(kImage<T>);
  e.PutBytes(&v, sizeof(T));
}
template <class T>
bool GetImage(Decoder& d, const char* name, T* v) {
  static_assert(kImage<T>);
  return d.GetBytes(name, v, sizeof(T));
}

// The value of a size argument: the client's argument or the server's decoded slot.
template <size_t I, class Tuple>
LONG SizeOf(const Tuple& t) {
  return LONG(std::get<I>(t));
}

inline size_t BoundedLength(const WCHAR* s, size_t room) {
  size_t n = 0;
  while (n < room && s[n]) ++n;
  return n;
}

[[noreturn]] inline void Raise(RPC_STATUS code, const char* name, const char* why) {
  throw RpcException(code, std::string(name) + ": " + why);
}

}  // namespace detail

// [in] T by value (integers, characters, GUIDs).
template <class T>
struct In {
  using Arg = T;
  using Slot = T;
  static constexpr size_t kMaxIn = sizeof(T), kMaxOut = 0;
  template <class A>
  static void Check(const Arg&, const A&, const char*) {}
  template <class A>
  static void Put(Encoder& e, const Arg& v, const A&, const char*) { detail::PutImage(e, v); }
  static bool Get(Decoder& d, Slot& s, const char* name) { return detail::GetImage(d, name, &s); }
  template <class S>
  static bool Prepare(Slot&, const S&, Decoder&, const char*, bool*) { return true; }
  static Arg ToArg(Slot& s) { return s; }
  static void PutOut(Encoder&, const Slot&) {}
  template <class A>
  static bool GetOut(Decoder&, const Arg&, const A&, const char*) { return true; }
};

// [out] T* (a reference pointer: never NULL).
template <class T>
struct Out {
  using Arg = T*;
  using Slot = T;
  static constexpr size_t kMaxIn = 0, kMaxOut = sizeof(T);
  template <class A>
  static void Check(const Arg& p, const A&, const char* name) {
    if (!p) detail::Raise(RPC_X_NULL_REF_POINTER, name, "null reference pointer");
  }
  template <class A>
  static void Put(Encoder&, const Arg&, const A&, const char*) {}
  static bool Get(Decoder&, Slot&, const char*) { return true; }
  template <class S>
  static bool Prepare(Slot&, const S&, Decoder&, const char*, bool*) { return true; }
  static Arg ToArg(Slot& s) { return &s; }
  static void PutOut(Encoder& e, const Slot& s) { detail::PutImage(e, s); }
  template <class A>
  static bool GetOut(Decoder& d, const Arg& p, const A&, const char* name) { return detail::GetImage(d, name, p); }
};

// [in, out] T* (a reference pointer).
template <class T>
struct InOut : Out<T> {
  static constexpr size_t kMaxIn = sizeof(T), kMaxOut = sizeof(T);
  template <class A>
  static void Put(Encoder& e, T* const& p, const A&, const char*) { detail::PutImage(e, *p); }
  static bool Get(Decoder& d, T& s, const char* name) { return detail::GetImage(d, name, &s); }
};

// [in, out, unique] T*: a presence byte, then T when present.
template <class T, Need N = Need::kOptional>
struct UniqueInOut {
  using Arg = T*;
  struct Slot {
    bool present;
    T value;
  };
  static constexpr size_t kMaxIn = 1 + sizeof(T), kMaxOut = 1 + sizeof(T);
  template <class A>
  static void Check(const Arg&, const A&, const char*) {}
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A&, const char*) {
    e.PutU8(p != nullptr);
    if (p) detail::PutImage(e, *p);
  }
  static bool Get(Decoder& d, Slot& s, const char* name) {
    return d.GetPresence(name, &s.present) && (!s.present || detail::GetImage(d, name, &s.value));
  }
  template <class S>
  static bool Prepare(Slot& s, const S&, Decoder&, const char*, bool* refuse) {
    if (N == Need::kRequired && !s.present) *refuse = true;
    return true;
  }
  static Arg ToArg(Slot& s) { return s.present ? &s.value : nullptr; }
  static void PutOut(Encoder& e, const Slot& s) {
    e.PutU8(s.present);
    if (s.present) detail::PutImage(e, s.value);
  }
  template <class A>
  static bool GetOut(Decoder& d, const Arg& p, const A&, const char* name) {
    bool present = false;
    if (!d.GetPresence(name, &present)) return false;
    if (present != (p != nullptr)) return d.Fail(name, "presence differs from the request");
    return !present || detail::GetImage(d, name, p);
  }
};

// [in, string] const WCHAR* (a reference pointer): a count and the characters.
struct String {
  using Arg = const WCHAR*;
  using Slot = std::u16string;
  static constexpr size_t kMaxIn = 4 + 2 * kMaxString, kMaxOut = 0;
  template <class A>
  static void Check(const Arg& p, const A&, const char* name) {
    if (!p) detail::Raise(RPC_X_NULL_REF_POINTER, name, "null reference pointer");
    if (detail::BoundedLength(p, kMaxString + 1) > kMaxString) detail::Raise(RPC_X_INVALID_BOUND, name, "string too long");
  }
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A&, const char*) {
    e.PutString(std::u16string_view(p, detail::BoundedLength(p, kMaxString + 1)));
  }
  static bool Get(Decoder& d, Slot& s, const char* name) { return d.GetString(name, kMaxString, &s); }
  template <class S>
  static bool Prepare(Slot&, const S&, Decoder&, const char*, bool*) { return true; }
  static Arg ToArg(Slot& s) { return s.c_str(); }
  static void PutOut(Encoder&, const Slot&) {}
  template <class A>
  static bool GetOut(Decoder&, const Arg&, const A&, const char*) { return true; }
};

// [in, unique, string] const WCHAR*: a presence byte, then the string when present.
template <Need N = Need::kOptional>
struct UniqueString {
  using Arg = const WCHAR*;
  struct Slot {
    bool present;
    std::u16string text;
  };
  static constexpr size_t kMaxIn = 1 + String::kMaxIn, kMaxOut = 0;
  template <class A>
  static void Check(const Arg& p, const A& a, const char* name) {
    if (p) String::Check(p, a, name);
  }
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A& a, const char* name) {
    e.PutU8(p != nullptr);
    if (p) String::Put(e, p, a, name);
  }
  static bool Get(Decoder& d, Slot& s, const char* name) {
    return d.GetPresence(name, &s.present) && (!s.present || d.GetString(name, kMaxString, &s.text));
  }
  template <class S>
  static bool Prepare(Slot& s, const S&, Decoder&, const char*, bool* refuse) {
    if (N == Need::kRequired && !s.present) *refuse = true;
    return true;
  }
  static Arg ToArg(Slot& s) { return s.present ? s.text.c_str() : nullptr; }
  static void PutOut(Encoder&, const Slot&) {}
  template <class A>
  static bool GetOut(Decoder&, const Arg&, const A&, const char*) { return true; }
};

// [in, out, unique, string] WCHAR*: the caller's buffer holds Room characters with the terminator; the
// server gives the routine a buffer of exactly Room characters, whatever came in, and at most Room - 1
// characters go back.
template <uint32_t Room, Need N = Need::kOptional>
struct UniqueInOutString {
  static_assert(Room >= 1 && Room - 1 <= kMaxString);
  using Arg = WCHAR*;
  struct Slot {
    bool present;
    std::array<WCHAR, Room> buf;
  };
  static constexpr size_t kMaxIn = 1 + 4 + 2 * (Room - 1), kMaxOut = kMaxIn;
  template <class A>
  static void Check(const Arg& p, const A&, const char* name) {
    if (p && detail::BoundedLength(p, Room) >= Room)
      detail::Raise(RPC_X_INVALID_BOUND, name, "string does not fit its buffer");
  }
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A&, const char*) {
    e.PutU8(p != nullptr);
    if (p) e.PutString(std::u16string_view(p, detail::BoundedLength(p, Room)));
  }
  static bool GetText(Decoder& d, WCHAR* dst, const char* name) {
    std::u16string text;
    if (!d.GetString(name, Room - 1, &text)) return false;
    std::memcpy(dst, text.data(), text.size() * sizeof(WCHAR));
    dst[text.size()] = 0;
    return true;
  }
  static bool Get(Decoder& d, Slot& s, const char* name) {
    return d.GetPresence(name, &s.present) && (!s.present || GetText(d, s.buf.data(), name));
  }
  template <class S>
  static bool Prepare(Slot& s, const S&, Decoder&, const char*, bool* refuse) {
    if (N == Need::kRequired && !s.present) *refuse = true;
    s.buf[Room - 1] = 0;
    return true;
  }
  static Arg ToArg(Slot& s) { return s.present ? s.buf.data() : nullptr; }
  static void PutOut(Encoder& e, const Slot& s) {
    e.PutU8(s.present);
    if (s.present) e.PutString(std::u16string_view(s.buf.data(), detail::BoundedLength(s.buf.data(), Room - 1)));
  }
  template <class A>
  static bool GetOut(Decoder& d, const Arg& p, const A&, const char* name) {
    bool present = false;
    if (!d.GetPresence(name, &present)) return false;
    if (present != (p != nullptr)) return d.Fail(name, "presence differs from the request");
    return !present || GetText(d, p, name);
  }
};

// Shared by the array kinds: the client's check of an element count and its buffer.
template <uint32_t Cap>
inline void CheckRoom(LONG n, const void* p, const char* name) {
  if (n < 0 || uint32_t(n) > Cap) detail::Raise(RPC_X_INVALID_BOUND, name, "element count out of range");
  if (n > 0 && !p) detail::Raise(RPC_X_NULL_REF_POINTER, name, "null reference pointer");
}

template <class T, uint32_t Cap>
bool GetElements(Decoder& d, std::vector<T>* v, const char* name) {
  uint32_t n = 0;
  if (!d.GetCount(name, Cap, sizeof(T), &n)) return false;
  v->resize(n);
  return d.GetBytes(name, v->data(), n * sizeof(T));
}

template <class T>
void PutElements(Encoder& e, const T* p, uint32_t n) {
  e.PutU32(n);
  e.PutBytes(p, n * sizeof(T));
}

// Reads an element count that must equal the caller's room, and the elements into the caller's buffer.
template <class T>
bool GetElementsInto(Decoder& d, T* p, LONG room, const char* name) {
  uint32_t n = 0;
  if (!d.GetU32(name, &n)) return false;
  if (room < 0 || n != uint32_t(room)) return d.Fail(name, "element count differs from the room");
  return d.GetBytes(name, p, size_t(n) * sizeof(T));
}

// [in, size_is(SizeArg)] const T*.
template <class T, size_t SizeArg, uint32_t Cap>
struct InArray {
  static_assert(detail::kImage<T>);
  using Arg = const T*;
  using Slot = std::vector<T>;
  static constexpr size_t kMaxIn = 4 + size_t(Cap) * sizeof(T), kMaxOut = 0;
  static constexpr size_t kSizeArg = SizeArg;
  static constexpr uint32_t kCap = Cap;
  template <class A>
  static void Check(const Arg& p, const A& a, const char* name) {
    CheckRoom<Cap>(detail::SizeOf<SizeArg>(a), p, name);
  }
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A& a, const char*) {
    PutElements(e, p, uint32_t(detail::SizeOf<SizeArg>(a)));
  }
  static bool Get(Decoder& d, Slot& s, const char* name) { return GetElements<T, Cap>(d, &s, name); }
  template <class S>
  static bool Prepare(Slot& s, const S& slots, Decoder& d, const char* name, bool*) {
    LONG n = detail::SizeOf<SizeArg>(slots);
    if (n < 0 || size_t(n) != s.size()) return d.Fail(name, "element count differs from its size argument", Decoder::kBadBound);
    return true;
  }
  static Arg ToArg(Slot& s) { return s.empty() ? nullptr : s.data(); }
  static void PutOut(Encoder&, const Slot&) {}
  template <class A>
  static bool GetOut(Decoder&, const Arg&, const A&, const char*) { return true; }
};

// [out, size_is(SizeArg)] T*: nothing goes in; the server makes room for the declared count.
template <class T, size_t SizeArg, uint32_t Cap>
struct OutArray {
  static_assert(detail::kImage<T>);
  using Arg = T*;
  using Slot = std::vector<T>;
  static constexpr size_t kMaxIn = 0, kMaxOut = 4 + size_t(Cap) * sizeof(T);
  static constexpr size_t kSizeArg = SizeArg;
  static constexpr uint32_t kCap = Cap;
  template <class A>
  static void Check(const Arg& p, const A& a, const char* name) {
    CheckRoom<Cap>(detail::SizeOf<SizeArg>(a), p, name);
  }
  template <class A>
  static void Put(Encoder&, const Arg&, const A&, const char*) {}
  static bool Get(Decoder&, Slot&, const char*) { return true; }
  template <class S>
  static bool Prepare(Slot& s, const S& slots, Decoder& d, const char* name, bool*) {
    LONG n = detail::SizeOf<SizeArg>(slots);
    if (n < 0 || uint32_t(n) > Cap) return d.Fail(name, "room out of range", Decoder::kBadBound);
    s.assign(size_t(n), T{});
    return true;
  }
  static Arg ToArg(Slot& s) { return s.empty() ? nullptr : s.data(); }
  static void PutOut(Encoder& e, const Slot& s) { PutElements(e, s.data(), uint32_t(s.size())); }
  template <class A>
  static bool GetOut(Decoder& d, const Arg& p, const A& a, const char* name) {
    return GetElementsInto(d, p, detail::SizeOf<SizeArg>(a), name);
  }
};

// [in, out, unique, size_is(SizeArg)] T*.
template <class T, size_t SizeArg, uint32_t Cap, Need N = Need::kOptional>
struct UniqueInOutArray {
  static_assert(detail::kImage<T>);
  using Arg = T*;
  struct Slot {
    bool present;
    std::vector<T> items;
  };
  static constexpr size_t kMaxIn = 1 + 4 + size_t(Cap) * sizeof(T), kMaxOut = kMaxIn;
  static constexpr size_t kSizeArg = SizeArg;
  static constexpr uint32_t kCap = Cap;
  template <class A>
  static void Check(const Arg& p, const A& a, const char* name) {
    if (p) CheckRoom<Cap>(detail::SizeOf<SizeArg>(a), p, name);
  }
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A& a, const char*) {
    e.PutU8(p != nullptr);
    if (p) PutElements(e, p, uint32_t(detail::SizeOf<SizeArg>(a)));
  }
  static bool Get(Decoder& d, Slot& s, const char* name) {
    return d.GetPresence(name, &s.present) && (!s.present || GetElements<T, Cap>(d, &s.items, name));
  }
  template <class S>
  static bool Prepare(Slot& s, const S& slots, Decoder& d, const char* name, bool* refuse) {
    LONG n = detail::SizeOf<SizeArg>(slots);
    if (!s.present) {
      if (N == Need::kRequired && n > 0) *refuse = true;
      return true;
    }
    if (n < 0 || size_t(n) != s.items.size())
      return d.Fail(name, "element count differs from its size argument", Decoder::kBadBound);
    return true;
  }
  static Arg ToArg(Slot& s) { return s.present && !s.items.empty() ? s.items.data() : nullptr; }
  static void PutOut(Encoder& e, const Slot& s) {
    e.PutU8(s.present);
    if (s.present) PutElements(e, s.items.data(), uint32_t(s.items.size()));
  }
  template <class A>
  static bool GetOut(Decoder& d, const Arg& p, const A& a, const char* name) {
    bool present = false;
    if (!d.GetPresence(name, &present)) return false;
    if (present != (p != nullptr)) return d.Fail(name, "presence differs from the request");
    return !present || GetElementsInto(d, p, detail::SizeOf<SizeArg>(a), name);
  }
};

// [in, unique, size_is(SizeArg)] const T*.
template <class T, size_t SizeArg, uint32_t Cap, Need N = Need::kOptional>
struct UniqueInArray {
  using Inner = UniqueInOutArray<T, SizeArg, Cap, N>;
  using Arg = const T*;
  using Slot = typename Inner::Slot;
  static constexpr size_t kMaxIn = Inner::kMaxIn, kMaxOut = 0;
  static constexpr size_t kSizeArg = SizeArg;
  static constexpr uint32_t kCap = Cap;
  template <class A>
  static void Check(const Arg& p, const A& a, const char* name) {
    Inner::Check(const_cast<T*>(p), a, name);  // only read
  }
  template <class A>
  static void Put(Encoder& e, const Arg& p, const A& a, const char* name) {
    Inner::Put(e, const_cast<T*>(p), a, name);  // only read
  }
  static bool Get(Decoder& d, Slot& s, const char* name) { return Inner::Get(d, s, name); }
  template <class S>
  static bool Prepare(Slot& s, const S& slots, Decoder& d, const char* name, bool* refuse) {
    return Inner::Prepare(s, slots, d, name, refuse);
  }
  static Arg ToArg(Slot& s) { return Inner::ToArg(s); }
  static void PutOut(Encoder&, const Slot&) {}
  template <class A>
  static bool GetOut(Decoder&, const Arg&, const A&, const char*) { return true; }
};

// One operation's arguments, in order.
template <class... Ps>
struct Signature {
  using Routine = LONG (*)(handle_t, typename Ps::Arg...);
  using Names = std::array<const char*, sizeof...(Ps)>;
  static constexpr size_t kCount = sizeof...(Ps);
  // Largest request and reply bodies, the interface id and the status included.
  static constexpr size_t kMaxRequest = 20 + (size_t(0) + ... + Ps::kMaxIn);
  static constexpr size_t kMaxReply = 4 + (size_t(0) + ... + Ps::kMaxOut);
  using Slots = std::tuple<typename Ps::Slot...>;

  using Args = std::tuple<typename Ps::Arg&...>;

  // The client stub.
  static LONG Call(const RpcInterfaceId& iface, uint32_t op, const Names& names, handle_t h,
                   typename Ps::Arg... args) {
    ClientBinding& binding = ClientBindingFromHandle(h);
    Args a(args...);
    CheckArgs(a, names);
    std::vector<uint8_t> request;
    Encoder e(&request);
    EncodeRequest(e, a, names);
    std::vector<uint8_t> reply = binding.Call(iface, op, request);
    Decoder d(reply.data(), reply.size());
    LONG status = 0;
    if (!DecodeReply(d, a, names, &status)) throw RpcException(RPC_X_BAD_STUB_DATA, "reply " + d.error());
    return status;
  }

  // The client's steps, also used by the codec tests. CheckArgs raises for arguments that cannot be
  // sent; EncodeRequest writes the [in] arguments; DecodeReply writes the [out] arguments back.
  static void CheckArgs(const Args& a, const Names& names) { CheckImpl(a, names, std::index_sequence_for<Ps...>{}); }
  static void EncodeRequest(Encoder& e, const Args& a, const Names& names) {
    EncodeImpl(e, a, names, std::index_sequence_for<Ps...>{});
  }
  static bool DecodeReply(Decoder& d, const Args& a, const Names& names, LONG* status) {
    return DecodeImpl(d, a, names, status, std::index_sequence_for<Ps...>{});
  }

  // The server side of one call: answers 0 with the reply encoded, or a fault code with *why.
  static RPC_STATUS Serve(Routine routine, handle_t call, Decoder& in, std::vector<uint8_t>* reply,
                          std::string* why, const Names& names) {
    return ServeImpl(routine, call, in, reply, why, names, std::index_sequence_for<Ps...>{});
  }

 private:
  template <size_t... I>
  static void CheckImpl(const Args& a, const Names& names, std::index_sequence<I...>) {
    (Ps::Check(std::get<I>(a), a, names[I]), ...);
  }
  template <size_t... I>
  static void EncodeImpl(Encoder& e, const Args& a, const Names& names, std::index_sequence<I...>) {
    (Ps::Put(e, std::get<I>(a), a, names[I]), ...);
  }
  template <size_t... I>
  static bool DecodeImpl(Decoder& d, const Args& a, const Names& names, LONG* status, std::index_sequence<I...>) {
    uint32_t s = 0;
    bool ok = (Ps::GetOut(d, std::get<I>(a), a, names[I]) && ...) && d.GetU32("status", &s) && d.Finish();
    *status = LONG(s);
    return ok;
  }

  template <size_t... I>
  static RPC_STATUS ServeImpl(Routine routine, handle_t call, Decoder& in, std::vector<uint8_t>* reply,
                              std::string* why, const Names& names, std::index_sequence<I...>) {
    auto slots = std::make_unique<Slots>();
    Slots& s = *slots;
    bool refuse = false;
    bool ok = (Ps::Get(in, std::get<I>(s), names[I]) && ...) && in.Finish() &&
              (Ps::Prepare(std::get<I>(s), s, in, names[I], &refuse) && ...);
    if (!ok) {
      *why = in.error();
      return RPC_STATUS(in.fault());
    }
    LONG status = refuse ? kRefusedNullPointer : routine(call, Ps::ToArg(std::get<I>(s))...);
    Encoder e(reply);
    (Ps::PutOut(e, std::get<I>(s)), ...);
    e.PutU32(uint32_t(status));
    return RPC_S_OK;
  }
};

}  // namespace zhk::rpc

// The declaration of one row of an interface's operation table: OpTemplate<n> carries the
// operation's signature, number, routine name, flags and argument names, and the frame cap holds
// for its largest request and reply. An interface header defines its own row macro as
//   #define MY_DECLARE_OP(...) ZHK_RPC_DECLARE_OP(MyOp, __VA_ARGS__)
// and runs its table through it.
#define ZHK_RPC_UNPAREN(...) __VA_ARGS__
#define ZHK_RPC_DECLARE_OP(OpTemplate, n, name, flags, kinds, names)                          \
  template <>                                                                                  \
  struct OpTemplate<n> {                                                                       \
    using Sig = zhk::rpc::Signature<ZHK_RPC_UNPAREN kinds>;                                    \
    static constexpr uint32_t kNumber = n;                                                     \
    static constexpr const char* kName = #name;                                                \
    static constexpr uint32_t kFlags = flags;                                                  \
    static constexpr typename Sig::Names kArgNames = {ZHK_RPC_UNPAREN names};                  \
    static_assert(Sig::kMaxRequest <= zhk::rpc::kMaxFrameBody, "request beyond the frame cap"); \
    static_assert(Sig::kMaxReply <= zhk::rpc::kMaxFrameBody, "reply beyond the frame cap");     \
  };

namespace zhk::rpc {

// True when OpTemplate<I>::kNumber is I for every I of the sequence: with a count check of the
// table's rows, every number from 0 is declared exactly once (a missing row fails to compile).
template <template <uint32_t> class OpTemplate, size_t... I>
constexpr bool AllOperationsNumbered(std::index_sequence<I...>) {
  return ((OpTemplate<uint32_t(I)>::kNumber == I) && ...);
}

}  // namespace zhk::rpc
