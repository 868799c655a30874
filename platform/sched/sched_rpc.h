// The Schedule service's interface: one operation table, from which the client stubs, the server's
// dispatch and the codec tests come (rpc/stubs.h).
//
// Operation numbers and argument lists are the wire contract between the API library and every
// node's service: never renumber, reorder or retype a row.
//
// Wire records below are little-endian byte images with asserted layouts. An enumeration answers a
// byte buffer of packed entries, each: u32 job id, u32 JobTime, u32 DaysOfMonth, u8 DaysOfWeek,
// u8 Flags, u16 command length N, then N UTF-16LE units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "rpc/stubs.h"

namespace zhk::sched {

using zhk::rpc::In;
using zhk::rpc::InArray;
using zhk::rpc::InOut;
using zhk::rpc::Out;
using zhk::rpc::OutArray;

constexpr uint32_t kMaxCommandUnits = 1023;
constexpr uint32_t kMaxEnumBytes = 64 * 1024;  // one enumeration answer
constexpr uint32_t kMaxRunResults = 256;        // slots one test-clock advance reports
constexpr size_t kEnumEntryHeader = 16;

struct AtInfoWire {
  uint32_t job_time;
  uint32_t days_of_month;
  uint8_t days_of_week;
  uint8_t flags;
  uint16_t reserved;
};
static_assert(sizeof(AtInfoWire) == 12 && offsetof(AtInfoWire, days_of_week) == 8);

// A job's state as zhk-at shows it.
struct JobStateWire {
  uint32_t job_id;
  uint32_t job_time;
  uint32_t days_of_month;
  uint8_t days_of_week;
  uint8_t flags;  // with JOB_EXEC_ERROR and JOB_RUNS_TODAY
  uint8_t running;
  uint8_t has_next;
  int64_t next_run;  // 100 ns since 1601
  int64_t last_run;  // 100 ns since 1601, 0 never
  uint32_t last_exit_code;
  uint32_t last_start_error;
};
static_assert(sizeof(JobStateWire) == 40 && offsetof(JobStateWire, next_run) == 16 &&
              offsetof(JobStateWire, last_exit_code) == 32);

// One slot a test-clock advance dealt with.
struct RunResultWire {
  uint32_t job_id;
  uint32_t started;
  int64_t slot_time;  // 100 ns since 1601
  uint32_t start_error;
  uint32_t ended;
  uint32_t exit_code;
  uint32_t reserved;
};
static_assert(sizeof(RunResultWire) == 32 && offsetof(RunResultWire, slot_time) == 8 &&
              offsetof(RunResultWire, exit_code) == 24);

}  // namespace zhk::sched


// X(number, routine, flags, (argument kinds...), (argument names...))
#define SCHED_RPC_OPERATIONS(X)                                                                        \
  X(0, SchJobAdd, 0, (In<AtInfoWire>, InArray<WCHAR, 2, kMaxCommandUnits>, In<LONG>, Out<DWORD>),      \
    ("Info", "Command", "CommandLength", "JobId"))                                                    \
  X(1, SchJobDel, 0, (In<DWORD>, In<DWORD>), ("MinJobId", "MaxJobId"))                                \
  X(2, SchJobEnum, 0,                                                                                  \
    (In<DWORD>, InOut<DWORD>, OutArray<UCHAR, 3, kMaxEnumBytes>, In<LONG>, Out<DWORD>, Out<DWORD>,     \
     Out<DWORD>),                                                                                      \
    ("PreferedMaximumLength", "ResumeHandle", "Buffer", "BufferRoom", "BufferUsed", "EntriesRead",     \
     "TotalEntries"))                                                                                  \
  X(3, SchJobGetInfo, 0,                                                                               \
    (In<DWORD>, Out<JobStateWire>, OutArray<WCHAR, 3, kMaxCommandUnits>, In<LONG>, Out<DWORD>),        \
    ("JobId", "State", "Command", "CommandRoom", "CommandLength"))                                     \
  X(4, SchTestClockAdvance, 0,                                                                         \
    (In<LONGLONG>, OutArray<RunResultWire, 2, kMaxRunResults>, In<LONG>, Out<DWORD>),                  \
    ("Time", "Results", "ResultRoom", "ResultCount"))                                                 \
  X(5, SchTestClockSet, 0, (In<LONGLONG>), ("Time"))                                                   \
  X(6, SchTestClockGet, 0, (Out<LONGLONG>), ("Time"))

namespace zhk::sched {

// {3C7E51A2-8D04-4B6F-9E21-7A5D0C93B4E8}, version 1.0.
constexpr RpcInterfaceId kSchedRpcId = {
    {0xA2, 0x51, 0x7E, 0x3C, 0x04, 0x8D, 0x6F, 0x4B, 0x9E, 0x21, 0x7A, 0x5D, 0x0C, 0x93, 0xB4, 0xE8}, 1, 0};
constexpr uint32_t kSchedOperationCount = 7;
constexpr const char16_t* kSchedEndpoint = u"\\pipe\\zhk_schedule";

template <uint32_t N>
struct Op;

#define ZHK_SCHED_DECLARE_OP(...) ZHK_RPC_DECLARE_OP(Op, __VA_ARGS__)
SCHED_RPC_OPERATIONS(ZHK_SCHED_DECLARE_OP)
#undef ZHK_SCHED_DECLARE_OP

#define ZHK_SCHED_COUNT(n, ...) +1
static_assert(0 SCHED_RPC_OPERATIONS(ZHK_SCHED_COUNT) == kSchedOperationCount);
#undef ZHK_SCHED_COUNT
static_assert(zhk::rpc::AllOperationsNumbered<Op>(std::make_index_sequence<kSchedOperationCount>{}));

// One routine per operation; a null entry answers RPC_S_PROCNUM_OUT_OF_RANGE.
struct SchedRpcEpv {
#define ZHK_SCHED_EPV_MEMBER(n, name, ...) Op<n>::Sig::Routine name = nullptr;
  SCHED_RPC_OPERATIONS(ZHK_SCHED_EPV_MEMBER)
#undef ZHK_SCHED_EPV_MEMBER
};

// The interface to register with rpc::Server, its epv a SchedRpcEpv.
const zhk::rpc::ServerInterface& SchedRpcServerInterface();

// Client stubs: one callable per operation, named as its routine; they raise RpcException for the
// failures of the call itself.
template <class O, class Sig = typename O::Sig>
struct ClientStub;
template <class O, class... Ps>
struct ClientStub<O, zhk::rpc::Signature<Ps...>> {
  LONG operator()(handle_t binding, typename Ps::Arg... args) const {
    return O::Sig::Call(kSchedRpcId, O::kNumber, O::kArgNames, binding, args...);
  }
};
#define ZHK_SCHED_CLIENT_STUB(n, name, ...) inline constexpr ClientStub<Op<n>> name{};
SCHED_RPC_OPERATIONS(ZHK_SCHED_CLIENT_STUB)
#undef ZHK_SCHED_CLIENT_STUB

}  // namespace zhk::sched
