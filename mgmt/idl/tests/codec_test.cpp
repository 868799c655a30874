// Codec tests of every VyrmgrRpc operation, driven from the operation table (rpc/tests/codec_harness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "idl/vyrmgr_client.h"
#include "idl/vyrmgr_server.h"
#include "rpc/frame.h"
#include "rpc/tests/codec_harness.h"

namespace zhk::vyrmgr {
namespace {

using namespace zhk::rpc;

using namespace zhk::rpc::testing;

void RunAll(Mode m) { RunAllOperations<Op>(m, std::make_index_sequence<kVyrmgrOperationCount>{}); }

TEST(VyrmgrCodec, EveryOperationRoundTripsTypicalArguments) { RunAll(Mode::kTypical); }
TEST(VyrmgrCodec, EveryOperationRoundTripsMaximumSizes) { RunAll(Mode::kMax); }
TEST(VyrmgrCodec, NullUniquePointersTravelAndRequiredOnesAreRefused) { RunAll(Mode::kNull); }
TEST(VyrmgrCodec, OversizedArraysAndStringsAreRefusedOnBothSides) { RunAll(Mode::kOversize); }

// The bytes of one request, pinned: the wire is little-endian and strings carry no terminator.
TEST(VyrmgrCodec, RequestBytesArePinned) {
  using Sig = Op<7>::Sig;
  const WCHAR* pool = u"P1";
  const WCHAR* disk = u"D";
  LONGLONG capacity = 0x0102030405060708;
  Sig::Args args(pool, disk, capacity);
  std::vector<uint8_t> request;
  Encoder e(&request);
  Sig::EncodeRequest(e, args, Op<7>::kArgNames);
  const std::vector<uint8_t> want = {2, 0, 0, 0, 'P', 0, '1', 0, 1, 0, 0, 0, 'D', 0,
                                     8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(request, want);
}

// An array count that does not match its size argument is refused: the routine would trust it.
TEST(VyrmgrCodec, ArrayCountMustMatchItsSizeArgument) {
  std::vector<uint8_t> request;
  Encoder e(&request);
  e.PutString(u"POOL");
  e.PutU32(2);  // two units on the wire...
  std::vector<uint8_t> units(2 * sizeof(storageinfo), 0);
  e.PutBytes(units.data(), units.size());
  e.PutU32(5);  // ...but BufferCount claims five
  std::vector<uint8_t> reply;
  std::string why;
  EXPECT_EQ(Harness<Op<5>>::Serve(request, &reply, &why), RPC_X_INVALID_BOUND);
  EXPECT_NE(why.find("Units"), std::string::npos) << why;
}

// The [in, out] pool name comes back in the routine's fixed buffer, whatever its incoming length.
TEST(VyrmgrCodec, InOutStringBufferIsTheProducersRoomNotTheCallersString) {
  std::vector<uint8_t> request;
  Encoder e(&request);
  e.PutU8(1);
  e.PutString(u"");  // an empty name: the old scheme sized the output buffer from this
  e.PutU32(0);
  e.PutU32(0);
  e.PutU32(0);
  e.PutU32(0);
  struct Probe {
    static LONG Routine(handle_t, WCHAR* name, const storageinfo*, LONG, LONG, LONG) {
      for (uint32_t i = 0; i + 1 < kPoolNameRoom; ++i) name[i] = u'X';  // a 32-character bound name
      name[kPoolNameRoom - 1] = 0;
      return 0;
    }
  };
  std::vector<uint8_t> reply;
  std::string why;
  Decoder d(request.data(), request.size());
  CallerIdentity caller;
  std::stop_source stop;
  ServerCall call(&caller, stop.get_token(), 6);
  ASSERT_EQ(Op<6>::Sig::Serve(&Probe::Routine, &call, d, &reply, &why, Op<6>::kArgNames), RPC_S_OK) << why;
  std::array<WCHAR, kPoolNameRoom> name{};
  const storageinfo* units = nullptr;
  LONG count = 0, seg = 0, flags = 0;
  WCHAR* p = name.data();
  Op<6>::Sig::Args args(p, units, count, seg, flags);
  Decoder r(reply.data(), reply.size());
  LONG status = -1;
  ASSERT_TRUE(Op<6>::Sig::DecodeReply(r, args, Op<6>::kArgNames, &status));
  EXPECT_EQ(std::u16string(name.data()), std::u16string(32, u'X'));
}

TEST(VyrmgrTable, NamesFlagsAndFrameCaps) {
  EXPECT_STREQ(Op<0>::kName, "RpcVyrIsClusterMember");
  EXPECT_STREQ(Op<62>::kName, "RpcVyrRemapDrive");
  EXPECT_EQ(Op<37>::kFlags, kWaits);
  const ServerInterface& iface = VyrmgrRpcServerInterface();
  EXPECT_EQ(iface.operation_count, 63u);
  for (uint32_t i = 0; i < iface.operation_count; ++i) EXPECT_EQ(iface.operation_flags[i], i == 37 ? kWaits : 0u);
}

}  // namespace
}  // namespace zhk::vyrmgr
