// The Schedule interface's codec: every operation's request, built by its client stub's encoder,
// reaches its routine whole; every truncation and any trailing byte is a fault before the routine.
#include <gtest/gtest.h>

#include <stop_token>
#include <vector>

#include "rpc/server.h"
#include "sched/sched_rpc.h"

namespace zhk::sched {
namespace {

using zhk::rpc::Decoder;
using zhk::rpc::Encoder;

int g_calls = 0;
AtInfoWire g_info{};
std::u16string g_command;

SchedRpcEpv CountingEpv() {
  SchedRpcEpv epv;
  epv.SchJobAdd = [](handle_t, AtInfoWire info, const WCHAR* c, LONG n, DWORD* id) -> LONG {
    ++g_calls;
    g_info = info;
    g_command.assign(c, size_t(n));
    *id = 77;
    return 0;
  };
  epv.SchJobDel = [](handle_t, DWORD, DWORD) -> LONG { return ++g_calls, 0; };
  epv.SchJobEnum = [](handle_t, DWORD, DWORD* resume, UCHAR* b, LONG room, DWORD* used, DWORD*, DWORD*) -> LONG {
    ++g_calls;
    *resume = 9;
    if (room > 0) b[0] = 0xAB;
    *used = 1;
    return 234;
  };
  epv.SchJobGetInfo = [](handle_t, DWORD, JobStateWire* s, WCHAR*, LONG, DWORD*) -> LONG {
    ++g_calls;
    s->job_id = 5;
    return 0;
  };
  epv.SchTestClockAdvance = [](handle_t, LONGLONG, RunResultWire*, LONG, DWORD*) -> LONG { return ++g_calls, 0; };
  epv.SchTestClockSet = [](handle_t, LONGLONG) -> LONG { return ++g_calls, 0; };
  epv.SchTestClockGet = [](handle_t, LONGLONG* t) -> LONG { return ++g_calls, *t = 1, 0; };
  return epv;
}

template <uint32_t N, class... A>
std::vector<uint8_t> Encode(A&&... a) {
  typename Op<N>::Sig::Args args(a...);
  std::vector<uint8_t> out;
  Encoder e(&out);
  Op<N>::Sig::CheckArgs(args, Op<N>::kArgNames);
  Op<N>::Sig::EncodeRequest(e, args, Op<N>::kArgNames);
  return out;
}

RPC_STATUS Serve(uint32_t op, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply) {
  static const SchedRpcEpv epv = CountingEpv();
  zhk::rpc::CallerIdentity caller;
  zhk::rpc::ServerCall call(&caller, std::stop_token{}, op);
  Decoder d(body.data(), body.size());
  std::string why;
  reply->clear();
  return SchedRpcServerInterface().dispatch(&epv, op, &call, d, reply, &why);
}

TEST(SchedCodec, EveryOperationDecodesWholeAndRefusesEveryCut) {
  AtInfoWire info{27000000, 0, 0x41, 1, 0};
  std::u16string command = u"KEENSHOT.EXE \"disk\"";
  DWORD id = 0, resume = 3, used = 0, read = 0, total = 0, length = 0, count = 0;
  std::vector<UCHAR> buffer(100);
  JobStateWire state{};
  std::vector<WCHAR> text(50);
  std::vector<RunResultWire> results(4);
  LONGLONG t = 0;
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> requests = {
      {0, Encode<0>(info, command.c_str(), LONG(command.size()), &id)},
      {1, Encode<1>(DWORD(1), DWORD(2))},
      {2, Encode<2>(DWORD(1000), &resume, buffer.data(), LONG(buffer.size()), &used, &read, &total)},
      {3, Encode<3>(DWORD(5), &state, text.data(), LONG(text.size()), &length)},
      {4, Encode<4>(LONGLONG(5), results.data(), LONG(results.size()), &count)},
      {5, Encode<5>(LONGLONG(6))},
      {6, Encode<6>(&t)},
  };
  ASSERT_EQ(requests.size(), kSchedOperationCount);
  for (const auto& [op, body] : requests) {
    SCOPED_TRACE(op);
    std::vector<uint8_t> reply;
    g_calls = 0;
    ASSERT_EQ(Serve(op, body, &reply), RPC_S_OK);
    EXPECT_EQ(g_calls, 1);
    EXPECT_GE(reply.size(), 4u);
    for (size_t n = 0; n < body.size(); ++n) {
      std::vector<uint8_t> cut(body.begin(), body.begin() + long(n));
      EXPECT_NE(Serve(op, cut, &reply), RPC_S_OK) << n;
    }
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_NE(Serve(op, longer, &reply), RPC_S_OK);
    EXPECT_EQ(g_calls, 1);
  }
  EXPECT_EQ(g_command, command);
  EXPECT_EQ(g_info.days_of_week, 0x41);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Serve(kSchedOperationCount, {}, &reply), RPC_S_PROCNUM_OUT_OF_RANGE);
}

TEST(SchedCodec, CommandAndRoomsAreCapped) {
  std::u16string command(kMaxCommandUnits + 1, u'a');
  DWORD id = 0;
  AtInfoWire info{};
  EXPECT_THROW(Encode<0>(info, command.c_str(), LONG(command.size()), &id), RpcException);
  // A request that declares more room than the cap is refused by the server.
  std::vector<uint8_t> body;
  Encoder e(&body);
  e.PutU32(1000);
  e.PutU32(0);
  e.PutU32(kMaxEnumBytes + 1);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Serve(2, body, &reply), RPC_X_INVALID_BOUND);
}

}  // namespace
}  // namespace zhk::sched
