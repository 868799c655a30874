// The codec harness of an interface's operation table: for one operation and one mode the client
// stub's encoding goes through the server stub to a routine that checks every [in] argument and fills
// every [out] buffer to its declared room, and the reply comes back through the client's decoding.
// Truncated, oversized and trailing-byte requests must end in faults before the routine runs.
// Harness<Op>::Run(mode) for an operation type with Sig, kNumber, kName and kArgNames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/frame.h"
#include "rpc/stubs.h"

namespace zhk::rpc::testing {
// Each test program includes this once.
namespace {

// Each mode picks how Kind::Fill shapes every argument and what Run then expects. kTypical uses
// short data, kMax fills each cap exactly, kNull passes NULL for the kinds that allow it and short
// data for the rest, and kOversize goes one element or unit past the cap.
enum class Mode { kTypical, kMax, kNull, kOversize };

// Run compares the decoded status with this value, which shows that the routine's own return value
// made the trip through the reply.
constexpr LONG kRoutineStatus = 0x2000000A;

// Gives the element count of an array, and equally the value of the argument that sizes it, so the
// two agree. A cap of 8 gives 8 in kMax, 9 in kOversize and 3 otherwise; a cap of 2 gives 2 in the
// default modes, because the short count must not pass the cap.
uint32_t RoomFor(Mode m, uint32_t cap) {
  switch (m) {
    case Mode::kMax: return cap;
    case Mode::kOversize: return cap + 1;
    default: return std::min<uint32_t>(3, cap);
  }
}

// Writes bytes straight into the object, so T must be trivially copyable. The bytes depend on seed
// and position only, which lets HasPattern rebuild them later without a stored copy. Seed 1 starts
// 138, 167, 196, 225, 254, 27, wrapping at 256.
template <class T>
void Pattern(T* p, size_t count, uint32_t seed) {
  auto* b = reinterpret_cast<uint8_t*>(p);
  for (size_t i = 0; i < count * sizeof(T); ++i) b[i] = uint8_t(seed * 131 + i * 29 + 7);
}
template <class T>
bool HasPattern(const T* p, size_t count, uint32_t seed) {
  std::vector<T> want(count);
  Pattern(want.data(), count, seed);
  // The count test comes first because the data pointers of an empty array may be null, and those
  // must not reach memcmp.
  return count == 0 || std::memcmp(p, want.data(), count * sizeof(T)) == 0;
}
template <class T>
bool AllZero(const T* p, size_t count) {
  // Looks at raw bytes, so padding inside T must be zero as well.
  auto* b = reinterpret_cast<const uint8_t*>(p);
  return std::all_of(b, b + count * sizeof(T), [](uint8_t x) { return x == 0; });
}
// Text of n units, none of them NUL; units beyond ASCII and lone surrogates travel as they are.
std::u16string Text(size_t n, uint32_t seed) {
  std::u16string s(n, u'a');
  for (size_t i = 0; i < n; ++i) {
    // The seed shifts the cycle, so neighbouring arguments get different text. Seed 1 with five
    // units gives B, C, U+00E9, E and the lone surrogate 0xD800.
    switch ((seed + i) % 7) {
      case 3: s[i] = u'\u00E9'; break;
      case 5: s[i] = char16_t(0xD800); break;
      case 6: s[i] = char16_t(0xFFFF); break;
      default: s[i] = char16_t(u'A' + (seed + i) % 26);
    }
  }
  return s;
}

// Per kind: the client's storage (Holder), how a test fills it, what the routine must see, and what it
// writes back. size_cap is, for a size argument, the cap of the array it sizes (0 otherwise).
template <class K>
struct Kind;

// A plain input: the routine compares what arrived with the client's Holder, and nothing is
// written back, so FillOut and ExpectOut are empty.
template <class T>
struct Kind<In<T>> {
  struct Holder { T v; };
  static constexpr bool kOversizable = false;
  static constexpr bool kRequiredNull = false;
  static void Fill(Holder& h, uint32_t seed, Mode m, uint32_t size_cap) {
    Pattern(&h.v, 1, seed);
    // A LONG that sizes an array has to carry the array's real length, not pattern bytes. With
    // size_cap 8 it becomes 3 in kTypical and 9 in kOversize; with size_cap 0 the pattern stays.
    if constexpr (std::is_same_v<T, LONG>)
      if (size_cap) h.v = LONG(RoomFor(m, size_cap));
  }
  static T Arg(Holder& h) { return h.v; }
  static void ExpectIn(Holder& h, T a, Mode) { EXPECT_EQ(0, std::memcmp(&a, &h.v, sizeof(T))); }
  static void FillOut(T, uint32_t, Mode) {}
  static void ExpectOut(Holder&, uint32_t, Mode) {}
};

template <class T>
struct Kind<Out<T>> {
  struct Holder { T v; };
  static constexpr bool kOversizable = false;
  static constexpr bool kRequiredNull = false;
  // The client's storage starts as 0xEE. If those bytes travelled to the server the AllZero check
  // would fail, and if the reply were not stored ExpectOut would find them still there.
  static void Fill(Holder& h, uint32_t, Mode, uint32_t) { std::memset(&h.v, 0xEE, sizeof(T)); }
  static T* Arg(Holder& h) { return &h.v; }
  static void ExpectIn(Holder&, T* a, Mode) {
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(AllZero(a, 1)) << "an [out] argument starts zero-filled";
  }
  static void FillOut(T* a, uint32_t seed, Mode) { Pattern(a, 1, seed); }
  static void ExpectOut(Holder& h, uint32_t seed, Mode) { EXPECT_TRUE(HasPattern(&h.v, 1, seed)); }
};

template <class T>
struct Kind<InOut<T>> : Kind<Out<T>> {
  using Holder = typename Kind<Out<T>>::Holder;
  static void Fill(Holder& h, uint32_t seed, Mode, uint32_t) { Pattern(&h.v, 1, seed); }
  static void ExpectIn(Holder& h, T* a, Mode) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(0, std::memcmp(a, &h.v, sizeof(T)));
  }
};

template <class T, Need N>
struct Kind<UniqueInOut<T, N>> {
  // The value is filled even when null is set; Arg alone decides whether the stub sees a pointer
  // to it.
  struct Holder { T v; bool null; };
  static constexpr bool kOversizable = false;
  // Run reads this in kNull mode to decide whether the call must be refused before the routine or
  // must reach it with a null pointer.
  static constexpr bool kRequiredNull = N == Need::kRequired;
  static void Fill(Holder& h, uint32_t seed, Mode m, uint32_t) {
    Pattern(&h.v, 1, seed);
    h.null = m == Mode::kNull;
  }
  static T* Arg(Holder& h) { return h.null ? nullptr : &h.v; }
  static void ExpectIn(Holder& h, T* a, Mode) {
    // Null must arrive as null and a value as a value. The assertion also ends this check on a
    // mismatch, before the pointer is used.
    ASSERT_EQ(a == nullptr, h.null);
    if (a) { EXPECT_EQ(0, std::memcmp(a, &h.v, sizeof(T))); }
  }
  static void FillOut(T* a, uint32_t seed, Mode) {
    if (a) Pattern(a, 1, seed);
  }
  static void ExpectOut(Holder& h, uint32_t seed, Mode) {
    if (!h.null) { EXPECT_TRUE(HasPattern(&h.v, 1, seed)); }
  }
};

template <>
struct Kind<String> {
  struct Holder { std::u16string s; };
  static constexpr bool kOversizable = true;
  static constexpr bool kRequiredNull = false;
  static void Fill(Holder& h, uint32_t seed, Mode m, uint32_t) {
    // The cap counts units without the terminator: kMaxString units are accepted and one more is
    // refused.
    h.s = Text(m == Mode::kMax ? kMaxString : m == Mode::kOversize ? kMaxString + 1 : 5, seed);
  }
  static const WCHAR* Arg(Holder& h) { return h.s.c_str(); }
  static void ExpectIn(Holder& h, const WCHAR* a, Mode) {
    ASSERT_NE(a, nullptr);
    // Building the string from the pointer reads up to the first NUL. As Text holds none, equality
    // proves both the full length and the terminator on the server's side.
    EXPECT_TRUE(std::u16string(a) == h.s);
  }
  static void FillOut(const WCHAR*, uint32_t, Mode) {}
  static void ExpectOut(Holder&, uint32_t, Mode) {}
};

template <Need N>
struct Kind<UniqueString<N>> {
  struct Holder { std::u16string s; bool null; };
  static constexpr bool kOversizable = true;
  static constexpr bool kRequiredNull = N == Need::kRequired;
  // Borrows the text choice of the plain string, then adds the null flag.
  static void Fill(Holder& h, uint32_t seed, Mode m, uint32_t c) {
    Kind<String>::Holder inner;
    Kind<String>::Fill(inner, seed, m, c);
    h.s = inner.s;
    h.null = m == Mode::kNull;
  }
  static const WCHAR* Arg(Holder& h) { return h.null ? nullptr : h.s.c_str(); }
  static void ExpectIn(Holder& h, const WCHAR* a, Mode) {
    ASSERT_EQ(a == nullptr, h.null);
    if (a) { EXPECT_TRUE(std::u16string(a) == h.s); }
  }
  static void FillOut(const WCHAR*, uint32_t, Mode) {}
  static void ExpectOut(Holder&, uint32_t, Mode) {}
};

template <uint32_t Room, Need N>
struct Kind<UniqueInOutString<Room, N>> {
  struct Holder { std::array<WCHAR, Room> buf; bool null; };
  static constexpr bool kOversizable = true;
  static constexpr bool kRequiredNull = N == Need::kRequired;
  static void Fill(Holder& h, uint32_t seed, Mode m, uint32_t) {
    // Room includes the terminator. With Room 16, kMax puts in 15 units, kOversize fills all 16
    // and leaves no NUL, and the other modes use 5; with Room 4 they use 3.
    size_t n = m == Mode::kMax ? Room - 1 : m == Mode::kOversize ? Room : std::min<size_t>(5, Room - 1);
    std::u16string t = Text(n, seed);
    // Clearing the buffer first supplies the terminator after the copied text.
    h.buf.fill(0);
    std::copy(t.begin(), t.end(), h.buf.begin());
    h.null = m == Mode::kNull;
  }
  static WCHAR* Arg(Holder& h) { return h.null ? nullptr : h.buf.data(); }
  static void ExpectIn(Holder& h, WCHAR* a, Mode) {
    ASSERT_EQ(a == nullptr, h.null);
    if (a) { EXPECT_TRUE(std::u16string(a) == std::u16string(h.buf.data())); }
  }
  // The producer fills the whole fixed room: a smaller buffer on the server would be overrun here.
  static void FillOut(WCHAR* a, uint32_t seed, Mode) {
    if (!a) return;
    std::u16string t = Text(Room - 1, seed);
    std::copy(t.begin(), t.end(), a);
    a[Room - 1] = 0;
  }
  static void ExpectOut(Holder& h, uint32_t seed, Mode) {
    // The result is longer than the typical input, so it comes back whole only if the reply is
    // bounded by the room and not by the length that was sent.
    if (!h.null) { EXPECT_TRUE(std::u16string(h.buf.data()) == Text(Room - 1, seed)); }
  }
};

// Shared body of the four array kinds. Unique lets the pointer be null, InData says the elements
// travel to the server, and HasOut says they travel back.
template <class T, uint32_t Cap, bool Unique, Need N, bool HasOut, bool InData>
struct ArrayKind {
  struct Holder { std::vector<T> v; bool null; };
  static constexpr bool kOversizable = true;
  static constexpr bool kRequiredNull = Unique && N == Need::kRequired;
  static void Fill(Holder& h, uint32_t seed, Mode m, uint32_t) {
    // The length comes from the same RoomFor call that sets the sizing LONG in Kind<In<T>>, so the
    // stub never reads past this vector as long as that LONG uses the same cap.
    h.v.resize(RoomFor(m, Cap));
    if (InData) Pattern(h.v.data(), h.v.size(), seed);
    else std::memset(static_cast<void*>(h.v.data()), 0xEE, h.v.size() * sizeof(T));
    // A kind that is not Unique ignores kNull and still sends a short array.
    h.null = Unique && m == Mode::kNull;
  }
  static T* Arg(Holder& h) { return h.null ? nullptr : h.v.data(); }
  static void ExpectIn(Holder& h, const T* a, Mode) {
    // An array of no elements is expected to reach the routine as null, just like an absent one.
    ASSERT_EQ(a == nullptr, h.null || h.v.empty());
    if (!a) return;
    if (InData) { EXPECT_EQ(0, std::memcmp(a, h.v.data(), h.v.size() * sizeof(T))); }
    else EXPECT_TRUE(AllZero(a, h.v.size())) << "an [out] array starts zero-filled";
  }
  // Writes every element of the declared room: a buffer sized otherwise is overrun here.
  template <class P>
  static void FillOut(P* a, uint32_t seed, Mode m) {
    // For input-only arrays the pointer may be to const, which Pattern could not write through;
    // the discarded branch keeps such a P compiling.
    if constexpr (HasOut)
      if (a) Pattern(a, RoomFor(m, Cap), seed);
  }
  static void ExpectOut(Holder& h, uint32_t seed, Mode) {
    if (HasOut && !h.null) { EXPECT_TRUE(HasPattern(h.v.data(), h.v.size(), seed)); }
  }
};

template <class T, size_t I, uint32_t Cap>
struct Kind<InArray<T, I, Cap>> : ArrayKind<T, Cap, false, Need::kOptional, false, true> {};
template <class T, size_t I, uint32_t Cap>
struct Kind<OutArray<T, I, Cap>> : ArrayKind<T, Cap, false, Need::kOptional, true, false> {};
template <class T, size_t I, uint32_t Cap, Need N>
struct Kind<UniqueInOutArray<T, I, Cap, N>> : ArrayKind<T, Cap, true, N, true, true> {};
template <class T, size_t I, uint32_t Cap, Need N>
struct Kind<UniqueInArray<T, I, Cap, N>> : ArrayKind<T, Cap, true, N, false, true> {
  using Base = ArrayKind<T, Cap, true, N, false, true>;
  static const T* Arg(typename Base::Holder& h) { return Base::Arg(h); }
};

template <class K>
constexpr long SizeArgOf() {
  // Kinds without kSizeArg yield -1, which equals no argument index.
  if constexpr (requires { K::kSizeArg; }) return long(K::kSizeArg);
  else return -1;
}
template <class K>
constexpr uint32_t CapOf() {
  if constexpr (requires { K::kCap; }) return K::kCap;
  else return 0;
}
// Finds the cap that governs argument J by scanning all kinds for those naming J as their size.
// For a LONG at index 0 and an array kind with kSizeArg 0 and kCap 8, SizeCap<0> is 8 and
// SizeCap<1> is 0.
template <size_t J, class... Ps>
constexpr uint32_t SizeCap() {
  uint32_t cap = 0;
  ((SizeArgOf<Ps>() == long(J) ? (cap = std::max(cap, CapOf<Ps>())) : 0), ...);
  return cap;
}

struct Outcome {
  size_t request_bytes = 0;
};

template <class O, class Sig = typename O::Sig>
struct Harness;

template <class O, class... Ps>
struct Harness<O, Signature<Ps...>> {
  using Sig = typename O::Sig;
  using Holders = std::tuple<typename Kind<Ps>::Holder...>;
  static constexpr bool kOversizable = (false || ... || Kind<Ps>::kOversizable);
  static constexpr bool kHasRequiredUnique = (false || ... || Kind<Ps>::kRequiredNull);

  // Routine is handed over as a plain function pointer with the operation's own signature, so Run
  // passes it context through these three. They are per thread: the server stub has to call
  // Routine on the thread that runs Run. holders points at a local of Run and is valid only while
  // Run is active.
  static inline thread_local Holders* holders = nullptr;
  static inline thread_local Mode mode = Mode::kTypical;
  static inline thread_local int calls = 0;

  // Stands where the real routine would. All ExpectIn checks run before the first FillOut, because
  // an in-out argument is overwritten by its result.
  static LONG Routine(handle_t h, typename Ps::Arg... args) {
    ++calls;
    EXPECT_NE(ServerCallFromHandle(h), nullptr);
    auto a = std::forward_as_tuple(args...);
    [&]<size_t... I>(std::index_sequence<I...>) {
      (Kind<Ps>::ExpectIn(std::get<I>(*holders), std::get<I>(a), mode), ...);
      (Kind<Ps>::FillOut(std::get<I>(a), uint32_t(100 + I), mode), ...);
    }(std::index_sequence_for<Ps...>{});
    return kRoutineStatus;
  }

  // Runs the server stub in process, with a new decoder and call for each request, so one request
  // leaves no decoding state for the next.
  static RPC_STATUS Serve(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, std::string* why) {
    Decoder d(request.data(), request.size());
    CallerIdentity caller;
    std::stop_source stop;
    ServerCall call(&caller, stop.get_token(), O::kNumber);
    return Sig::Serve(&Routine, &call, d, reply, why, O::kArgNames);
  }

  static void Run(Mode m) {
    SCOPED_TRACE(O::kName);
    // An operation without strings or arrays has no cap to exceed.
    if (m == Mode::kOversize && !kOversizable) return;
    Holders h;
    holders = &h;
    mode = m;
    calls = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (Kind<Ps>::Fill(std::get<I>(h), uint32_t(1 + I), m, SizeCap<I, Ps...>()), ...);
    }(std::index_sequence_for<Ps...>{});
    // The pointers in values lead into h, so decoding the reply through args fills the same
    // Holders that ExpectOut inspects. Both h and values must outlive args.
    std::tuple<typename Ps::Arg...> values = [&]<size_t... I>(std::index_sequence<I...>) {
      return std::tuple<typename Ps::Arg...>(Kind<Ps>::Arg(std::get<I>(h))...);
    }(std::index_sequence_for<Ps...>{});
    typename Sig::Args args = std::apply([](auto&... v) { return typename Sig::Args(v...); }, values);

    // The client side must refuse first. The exception is caught and the request is encoded
    // anyway, so the server's own check of the same cap is exercised too.
    if (m == Mode::kOversize) {
      try {
        Sig::CheckArgs(args, O::kArgNames);
        ADD_FAILURE() << "the client stub sends an oversized argument";
      } catch (const RpcException& e) {
        EXPECT_EQ(e.code(), RPC_X_INVALID_BOUND);
      }
    } else {
      Sig::CheckArgs(args, O::kArgNames);
    }
    std::vector<uint8_t> request;
    Encoder e(&request);
    Sig::EncodeRequest(e, args, O::kArgNames);
    // The interface id counts toward kMaxRequest but is not in these bytes, so its size is added.
    if (m != Mode::kOversize) { EXPECT_LE(request.size() + kInterfaceIdSize, Sig::kMaxRequest); }

    std::vector<uint8_t> reply;
    std::string why;
    RPC_STATUS fault = Serve(request, &reply, &why);
    if (m == Mode::kOversize) {
      // The server refuses what a hostile client sends past the caps.
      EXPECT_EQ(fault, RPC_X_INVALID_BOUND) << why;
      EXPECT_EQ(calls, 0);
      return;
    }
    // fault tells whether the call was carried out by the stub; the routine's result is the
    // separate status inside the reply.
    ASSERT_EQ(fault, RPC_S_OK) << why;
    EXPECT_LE(reply.size(), Sig::kMaxReply);
    Decoder d(reply.data(), reply.size());
    LONG status = 0;
    ASSERT_TRUE(Sig::DecodeReply(d, args, O::kArgNames, &status)) << d.error();
    // Refusing a required null is not a fault: Serve returns RPC_S_OK and the refusal arrives as
    // the status. No results follow, so the output checks are skipped.
    if (m == Mode::kNull && kHasRequiredUnique) {
      EXPECT_EQ(status, kRefusedNullPointer);
      EXPECT_EQ(calls, 0) << "a NULL the routine needs never reaches it";
      return;
    }
    EXPECT_EQ(status, kRoutineStatus);
    EXPECT_EQ(calls, 1);
    [&]<size_t... I>(std::index_sequence<I...>) {
      (Kind<Ps>::ExpectOut(std::get<I>(h), uint32_t(100 + I), m), ...);
    }(std::index_sequence_for<Ps...>{});

    // Each cut is decoded from the start, so the work grows with the square of the message size;
    // only the short messages of kTypical go through it.
    if (m != Mode::kTypical) return;
    // Every cut of the request and of the reply fails cleanly; so does a trailing byte.
    for (size_t len = 0; len < request.size(); ++len) {
      std::vector<uint8_t> cut(request.begin(), request.begin() + len), r;
      EXPECT_NE(Serve(cut, &r, &why), RPC_S_OK) << "request cut at " << len;
    }
    std::vector<uint8_t> longer = request;
    longer.push_back(0);
    std::vector<uint8_t> r;
    EXPECT_EQ(Serve(longer, &r, &why), RPC_X_BAD_STUB_DATA);
    // Still one: neither the cut requests nor the longer one reached the routine.
    EXPECT_EQ(calls, 1);
    // This comes after ExpectOut because a partial decode may write into the client's storage
    // before it fails.
    for (size_t len = 0; len < reply.size(); ++len) {
      Decoder cut(reply.data(), len);
      LONG s;
      EXPECT_FALSE(Sig::DecodeReply(cut, args, O::kArgNames, &s)) << "reply cut at " << len;
    }
  }
};

// Runs every operation Op<0> ... Op<count - 1> of a table in one mode.
template <template <uint32_t> class Op, size_t... N>
void RunAllOperations(Mode m, std::index_sequence<N...>) {
  (Harness<Op<uint32_t(N)>>::Run(m), ...);
}

}  // namespace
}  // namespace zhk::rpc::testing
