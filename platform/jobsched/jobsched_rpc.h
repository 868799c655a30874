// The job scheduler server's interface on "\pipe\zhk_jobsched": one operation table, from which the
// client stubs, the server's dispatch and the codec tests come (rpc/stubs.h).
//
// Operation numbers and argument lists are the wire contract between the scheduler's control, its
// agents, the administrator's program and the server: never renumber, reorder or retype a row.
//
// Sessions: JsLogon checks an account's password and answers a session token; after repeated
// failures of a caller or for an account it answers kJsLogonDelayed for a while without checking
// (logon_guard.h). Every operation a
// user's program makes passes the token; the server serves it only to the peer (uid and process) that
// logged on, and ends the session after the idle time-out, at JsLogoff, or when that process is gone.
// The agents' operations (JsRegisterMachine, JsPollWork, JsReportRun) are served only to root and the
// node's administrators. Passwords cross only this pipe (or the SSH bridge to it) and are kept only as
// hashes.
//
// Test nodes (the node's Schedule service runs on a test clock) also serve, to the same callers, the
// runner's test clock (JsTestClock: 0 read, 1 set, 2 advance to Time, in ms since 1970; the runner
// passes every instant on the way) and injected faults (JsSetFault: the named operation answers
// Status after DelayMs, and the control repeats its answering event Repeat times; all 0 clears it).
// Other nodes answer ERROR_NOT_SUPPORTED. JsFaultRepeat is open to every caller.
//
// Answers that carry lists or a schedule are byte buffers: a schedule in the byte form of model.h; a
// list of names as u32 count and strings (rpc/coding.h); an inventory as its five lists (groups,
// classes, calendars, events, machines) then two lists of memberships (u32 count, then machine and
// item strings), group memberships first.
//
// Statuses: 0, a Win32 error, or one of the scheduler's own numbers below, which the control turns
// into its last error text (errors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "jobsched/model.h"
#include "rpc/stubs.h"

namespace zhk::jobsched {

using zhk::rpc::In;
using zhk::rpc::InArray;
using zhk::rpc::Out;
using zhk::rpc::OutArray;
using zhk::rpc::String;

constexpr uint32_t kMaxAnswerBytes = 256 * 1024;  // one list, inventory or schedule
constexpr uint32_t kMaxWorkItems = 256;           // runs one poll answers

// The scheduler's own statuses.
constexpr DWORD kJsNoLaunchRight = 1001;          // the account may not launch schedules
constexpr DWORD kJsScheduleNotLaunchable = 1003;  // the schedule's grants do not let this account launch it
constexpr DWORD kJsNoCreateRight = 1004;          // the account may not create schedules
constexpr DWORD kJsNoEditRight = 1005;            // the schedule's grants do not let this account change it
constexpr DWORD kJsNoViewRight = 1006;            // the schedule's grants do not let this account open it
constexpr DWORD kJsNotLoggedOn = 1010;            // no session, or a session of another peer or one that ended
constexpr DWORD kJsLogonDelayed = 1011;           // too many failed logons of this caller or account: later
constexpr DWORD kJsScheduleModified = 1306;       // saved by another user since it was opened (ERROR_REVISION_MISMATCH)
constexpr DWORD kJsBadProcessId = 1413;           // a process id not reserved for this schedule (ERROR_INVALID_INDEX)

struct SessionToken {
  uint8_t bytes[32];
};
static_assert(sizeof(SessionToken) == 32);

struct AccountWire {
  uint8_t may_create;
  uint8_t may_launch;
  uint16_t reserved;
};
static_assert(sizeof(AccountWire) == 4);

}  // namespace zhk::jobsched

// X(number, routine, flags, (argument kinds...), (argument names...))
#define JOBSCHED_RPC_OPERATIONS(X)                                                                     \
  X(0, JsLogon, 0, (String, String, Out<SessionToken>, Out<AccountWire>),                              \
    ("Account", "Password", "Token", "Rights"))                                                        \
  X(1, JsLogoff, 0, (In<SessionToken>), ("Token"))                                                     \
  X(2, JsGetInventory, 0, (In<SessionToken>, OutArray<UCHAR, 2, kMaxAnswerBytes>, In<LONG>, Out<DWORD>), \
    ("Token", "Buffer", "BufferRoom", "BufferUsed"))                                                   \
  X(3, JsListSchedules, 0, (In<SessionToken>, OutArray<UCHAR, 2, kMaxAnswerBytes>, In<LONG>, Out<DWORD>), \
    ("Token", "Buffer", "BufferRoom", "BufferUsed"))                                                   \
  X(4, JsOpenSchedule, 0,                                                                              \
    (In<SessionToken>, String, OutArray<UCHAR, 3, kMaxAnswerBytes>, In<LONG>, Out<DWORD>),             \
    ("Token", "Schedule", "Buffer", "BufferRoom", "BufferUsed"))                                       \
  X(5, JsReserveProcessId, 0, (In<SessionToken>, Out<LONG>), ("Token", "ProcessId"))                   \
  X(6, JsSaveSchedule, 0,                                                                              \
    (In<SessionToken>, InArray<UCHAR, 2, kMaxAnswerBytes>, In<LONG>, In<DWORD>, Out<ULONGLONG>),       \
    ("Token", "Schedule", "Length", "Overwrite", "Version"))                                           \
  X(7, JsRegisterMachine, 0, (String), ("Machine"))                                                  \
  X(8, JsLaunchSchedule, 0, (In<SessionToken>, String, Out<ULONGLONG>), ("Token", "Schedule", "LaunchId")) \
  X(9, JsPollWork, 0, (String, OutArray<UCHAR, 2, kMaxAnswerBytes>, In<LONG>, Out<DWORD>),              \
    ("Machine", "Buffer", "BufferRoom", "BufferUsed"))                                                 \
  X(10, JsReportRun, 0, (String, In<ULONGLONG>, In<LONG>, In<DWORD>),                                  \
    ("Machine", "Run", "ExitCode", "StartError"))                                                      \
  X(11, JsRunChanges, 0, (In<SessionToken>, String, Out<ULONGLONG>, Out<DWORD>),                       \
    ("Token", "Schedule", "Changes", "Active"))                                                        \
  X(12, JsTestClock, 0, (In<DWORD>, In<LONGLONG>, Out<LONGLONG>), ("Operation", "Time", "Now"))        \
  X(13, JsSetFault, 0, (String, In<DWORD>, In<DWORD>, In<DWORD>), ("Operation", "Status", "DelayMs", "Repeat")) \
  X(14, JsFaultRepeat, 0, (String, Out<DWORD>), ("Operation", "Repeat"))

namespace zhk::jobsched {

// {9B3F6E21-4C7A-4E58-A1D2-63F0B8C47D15}, version 1.0.
constexpr RpcInterfaceId kJobSchedRpcId = {
    {0x21, 0x6E, 0x3F, 0x9B, 0x7A, 0x4C, 0x58, 0x4E, 0xA1, 0xD2, 0x63, 0xF0, 0xB8, 0xC4, 0x7D, 0x15}, 1, 0};
constexpr uint32_t kJobSchedOperationCount = 15;
constexpr const char16_t* kJobSchedEndpoint = u"\\pipe\\zhk_jobsched";

template <uint32_t N>
struct Op;

#define ZHK_JOBSCHED_DECLARE_OP(...) ZHK_RPC_DECLARE_OP(Op, __VA_ARGS__)
JOBSCHED_RPC_OPERATIONS(ZHK_JOBSCHED_DECLARE_OP)
#undef ZHK_JOBSCHED_DECLARE_OP

#define ZHK_JOBSCHED_COUNT(n, ...) +1
static_assert(0 JOBSCHED_RPC_OPERATIONS(ZHK_JOBSCHED_COUNT) == kJobSchedOperationCount);
#undef ZHK_JOBSCHED_COUNT
static_assert(zhk::rpc::AllOperationsNumbered<Op>(std::make_index_sequence<kJobSchedOperationCount>{}));

// One routine per operation; a null entry answers RPC_S_PROCNUM_OUT_OF_RANGE.
struct JobSchedRpcEpv {
#define ZHK_JOBSCHED_EPV_MEMBER(n, name, ...) Op<n>::Sig::Routine name = nullptr;
  JOBSCHED_RPC_OPERATIONS(ZHK_JOBSCHED_EPV_MEMBER)
#undef ZHK_JOBSCHED_EPV_MEMBER
};

const zhk::rpc::ServerInterface& JobSchedRpcServerInterface();

// Encodes lists of names and inventories as the interface's answers carry them (jobsched_rpc.h).
std::vector<uint8_t> EncodeNames(const std::vector<std::string>& names);
bool DecodeNames(const uint8_t* data, size_t size, std::vector<std::string>* names);
std::vector<uint8_t> EncodeInventory(const Inventory& inventory);
// One process run an agent is to start.
struct WorkItem {
  int64_t run = 0;  // the run record's id
  std::string schedule;
  int32_t process = 0;
  std::string program, parameters, working_directory;
  std::string user;  // the local user whose ids it runs with
};

// What an agent's poll answers: runs to start and runs to end now.
struct Work {
  std::vector<WorkItem> start;
  std::vector<int64_t> terminate;
};
std::vector<uint8_t> EncodeWork(const Work& w);
bool DecodeWork(const uint8_t* data, size_t size, Work* w);

bool DecodeInventory(const uint8_t* data, size_t size, Inventory* inventory);


template <class O, class Sig = typename O::Sig>
struct ClientStub;
template <class O, class... Ps>
struct ClientStub<O, zhk::rpc::Signature<Ps...>> {
  LONG operator()(handle_t binding, typename Ps::Arg... args) const {
    return O::Sig::Call(kJobSchedRpcId, O::kNumber, O::kArgNames, binding, args...);
  }
};
#define ZHK_JOBSCHED_CLIENT_STUB(n, name, ...) inline constexpr ClientStub<Op<n>> name{};
JOBSCHED_RPC_OPERATIONS(ZHK_JOBSCHED_CLIENT_STUB)
#undef ZHK_JOBSCHED_CLIENT_STUB

}  // namespace zhk::jobsched
