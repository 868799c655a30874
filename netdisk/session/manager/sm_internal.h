// The session manager's own records and routines, shared by its circuit, server and client files.
//
// Locking: g_sm.Lock guards every service, circuit, channel, queue and message table. It is never
// held across a transport call, a completion or an event handler: routines that run under it
// collect such calls in an SmDeferred list, which runs them once the lock is released.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/ex.h"
#include "kernel/rtl.h"
#include "session/ohtable.h"
#include "session/sm.h"
#include "session/sm_base.h"
#include "session/smtimer.h"
#include "session/smxp.h"

constexpr ULONG kSmServiceTag = MakeTag('S', 'm', 'S', 'v');
constexpr ULONG kSmCircuitTag = MakeTag('S', 'm', 'V', 'c');
constexpr ULONG kSmBufferTag = MakeTag('S', 'm', 'B', 'f');  // datagrams, header receives, storage

constexpr ULONG SM_CLASSES = 2;
constexpr ULONG SM_NO_CLERK_SLOT = CLERK_RECORDS;
constexpr ULONG SM_DATAGRAM_RECEIVES = 4;
constexpr ULONG SM_LISTENS = 4;
constexpr ULONG SM_DATAGRAM_ROOM = sizeof(SM_NAMED_HEADER);
constexpr ULONGLONG SM_PING_INTERVAL = 2 * 10000000ULL;  // 2 s in 100 ns units
constexpr ULONGLONG SM_STATE_TIMEOUT = 5 * 10000000ULL;  // client: locate and connect
constexpr ULONG SM_STATE_TIMEOUTS = 5;                   // client: time-outs before a start fails
// Client: while it locates, the locate goes out again after 0.25 s, then every 0.5 s.
constexpr ULONGLONG SM_LOCATE_RESEND_FIRST = 2500000ULL;
constexpr ULONGLONG SM_LOCATE_RESEND_MAX = 5000000ULL;
constexpr ULONG SM_SERVER_MISSED_PINGS = 3;
constexpr ULONG SM_CLIENT_MISSED_PINGS = 4;
// Client: a request still without its reply after this long ends the circuit, pings or not.
constexpr ULONGLONG SM_CLIENT_REQUEST_LIMIT = 30 * 10000000ULL;

enum SM_CIRCUIT_STATE : ULONG {
  VC_LOCATE = 0x40000000,
  VC_LOCATING = 0x40000001,
  VC_CONNECTING = 0x40000002,
  VC_CONNECTED = 0x40000003,
  VC_CLOSING = 0x40000004,
  VC_FAILOVER = 0x40000005,
};

enum SM_CHANNEL_STATE : ULONG {
  CH_IDLE = 0x50000000,
  CH_CONNECTING = 0x50000001,
  CH_CONNECTED = 0x50000002,
  CH_DISCONNECT_PENDING = 0x50000003,
};

struct SM_CHANNEL {
  ULONG Connection;         // the bound TCP connection (0 none)
  ULONG State;
  ULONG RequestConnection;  // the connection the last request header arrived on
  BOOLEAN HeaderWaiting;    // Header holds a request header no receive took yet
  BOOLEAN HeaderReceive;    // a header receive is posted on Connection
  BOOLEAN Busy;             // the segments after a header are being read
  LIST_ENTRY Queue;         // messages in progress on the channel
  SM_MSG_HEADER Header;
  SM_HEADER FirstPacket;    // client: sent when the channel connects
};

struct VIRTUAL_CIRCUIT {
  ULONG Handle;
  ULONG Service;
  ULONG PeerAddress;  // network byte order
  ULONG PeerId;
  ULONGLONG PeerStamp;
  ULONG State;
  SM_CHANNEL Channel[SM_CHANNELS];
  ULONG Bit[SM_CLASSES];
  ULONG ClerkContext[SM_CLASSES];
  ULONG Operations;
  ULONG MissedPings;
  BOOLEAN PingInFlight;
  BOOLEAN NewServerInFlight;
  BOOLEAN WasConnected;   // client: the server accepted it
  ULONG ClerkSlot;        // SM_NO_CLERK_SLOT: none
  // Client build.
  SM_NAMED_HEADER Locate;
  SM_NAMED_HEADER Connect;
  SM_HEADER Ping;
  SM_HEADER Disconnect;
  BOOLEAN LocateInFlight;
  BOOLEAN ConnectInFlight;
  BOOLEAN DisconnectInFlight;
  ULONG StateTimeouts;
  ULONG TimerState;  // the state the state time-out was armed for
  ULONGLONG StateDeadline;  // when the state times out (the locate is sent again before)
  ULONGLONG LocateResend;   // the interval before the locate's next re-send
};
using PVIRTUAL_CIRCUIT = VIRTUAL_CIRCUIT*;

struct SM_DB_OP {
  LIST_ENTRY Link;
  ULONG Kind;     // SM_DB_READ, SM_DB_WRITE_CONNECT, SM_DB_WRITE_CLOSE
  ULONG Service;
  ULONG Circuit;
  SM_STATUS Status;
  CLERK_DATABASE Block;
};
enum : ULONG { SM_DB_READ = 1, SM_DB_WRITE_INIT = 2, SM_DB_WRITE_CONNECT = 3, SM_DB_WRITE_CLOSE = 4 };
using PSM_DB_OP = SM_DB_OP*;

struct SM_CLASS_STATE {
  LIST_ENTRY PostedReceives;
  ULONG WaitingHeaders;
  ULONG Outstanding;
  BOOLEAN AbortPending;
  SM_COMPLETION AbortCompletion;
  PVOID AbortContext;
  SM_EVENT_HANDLER Handler;
  PVOID HandlerContext;
};

struct SM_SERVICE {
  ULONG Handle;
  ULONGLONG Stamp;
  WCHAR PublishingName[SM_NAME_CHARS + 1];
  WCHAR ServiceName[SM_NAME_CHARS + 1];
  SM_CLASS_STATE Class[SM_CLASSES];
  POH_TABLE Messages;
  SM_TIMER_REQUEST Timer[3];  // ping; client: locate and connect time-outs
  SM_COMPLETION StartCompletion;
  PVOID StartContext;
  PULONG OutHandle;
  SM_STATUS StartStatus;
  BOOLEAN Started;
  BOOLEAN Stopping;
  BOOLEAN Gone;  // ended: no handle any more, freed by the reaper
  SM_COMPLETION StopCompletion;
  PVOID StopContext;
  CLERK_DATABASE ClerkDb;
  PSM_DB_OP DbCurrent;
  LIST_ENTRY DbQueue;
  ULONG Circuit;  // client: its one circuit
  ULONG ServerAddresses[SM_MAX_SERVER_ADDRESSES];  // client: where its server may answer from (none listed: anywhere)
  ULONG ServerAddressCount;
  WORK_QUEUE_ITEM Reaper;
};
using PSM_SERVICE = SM_SERVICE*;

struct SM_GLOBALS {
  SM_LOCK Lock;
  BOOLEAN Up;
  POH_TABLE Services;
  POH_TABLE Circuits;
  SM_TIMER_SERVICE Timers;
  UCHAR Datagram[SM_DATAGRAM_RECEIVES][SM_DATAGRAM_ROOM];
  UCHAR FirstPacket[SM_LISTENS][sizeof(SM_HEADER)];
  SM_COUNTERS Counters;
  volatile LONG Reaping;  // services being freed by a work item
};
extern SM_GLOBALS g_sm;

// Calls to make once the lock is released, in order.
class SmDeferred {
 public:
  void Add(std::function<void()> call) { calls_.push_back(std::move(call)); }
  bool Empty() const { return calls_.empty(); }
  // Releases the lock, runs the calls, and takes the lock again when `reacquire`.
  void Flush(bool reacquire);

 private:
  std::vector<std::function<void()>> calls_;
};

inline ULONGLONG smNow() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return ULONGLONG(t.QuadPart);
}
inline PVOID smEncode(ULONG handle, ULONG extra) {
  return reinterpret_cast<PVOID>(ULONG_PTR(handle) | ULONG_PTR(extra) << 32);
}
inline ULONG smDecodeHandle(PVOID v) { return ULONG(reinterpret_cast<ULONG_PTR>(v)); }
inline ULONG smDecodeExtra(PVOID v) { return ULONG(reinterpret_cast<ULONG_PTR>(v) >> 32); }

// Lookups under the lock; nullptr when the handle names nothing.
PSM_SERVICE smService(ULONG handle);
PVIRTUAL_CIRCUIT smCircuit(ULONG handle);
// The circuits of a service (at most `room`).
ULONG smServiceCircuits(ULONG service, PULONG handles, ULONG room);

// ---- Circuits and messages (circuit.cpp, message.cpp) ---------------------------------------------
PVIRTUAL_CIRCUIT createVirtualCircuit(PSM_SERVICE service, ULONG state);
void closedownVirtualCircuit(PVIRTUAL_CIRCUIT vc, SmDeferred& later);
void breakConnection(PVIRTUAL_CIRCUIT vc, ULONG channel, SmDeferred& later);
void processNewConnection(PVIRTUAL_CIRCUIT vc, ULONG channel, ULONG connection, SmDeferred& later);
// Ends an operation of the circuit; frees the circuit once it is closing and idle. Answers whether
// the circuit still exists.
bool finishedOp(PVIRTUAL_CIRCUIT vc, SmDeferred& later);
void killQuiescentService(PSM_SERVICE service, SmDeferred& later);
void postReceive(PSM_SERVICE service, ULONG cls, PSM_MESSAGE msg, SmDeferred& later);
// Completes every posted receive of the class with the status.
void smEndPostedReceives(PSM_SERVICE service, ULONG message_class, SM_STATUS status, SmDeferred& later);
void completeMessage(PSM_SERVICE service, PSM_MESSAGE msg, SM_STATUS status, SmDeferred& later);
void cleanupMessage(PSM_MESSAGE msg);
void repairMdls(PSM_MESSAGE msg);
void smSendTransComplete(PVOID context, PSMXP_RESULT result);
void smPostHeaderReceive(PVIRTUAL_CIRCUIT vc, ULONG channel, SmDeferred& later);
void smQueueDbOp(PSM_SERVICE service, ULONG kind, ULONG circuit, SmDeferred& later);
void smSendOwnDatagram(PVIRTUAL_CIRCUIT vc, ULONG address, PVOID data, ULONG length, bool broadcast,
                       SmDeferred& later);
void smSendQueued(PVIRTUAL_CIRCUIT vc, ULONG channel, PSM_MESSAGE msg, SmDeferred& later);
void smCompleteAbort(PSM_SERVICE service, SmDeferred& later);
void smReportEvent(PSM_SERVICE service, ULONG event, ULONG circuit, ULONG clerk_context[SM_CLASSES],
                   SmDeferred& later);
// Sends a 32-byte datagram header (copied); the circuit counts it as an operation when given.
void smSendDatagram(PVIRTUAL_CIRCUIT vc, ULONG address, const void* data, ULONG length, SmDeferred& later);

// ---- The build's own parts (server.cpp or client.cpp) ---------------------------------------------
void smBuildFinishedCircuit(PVIRTUAL_CIRCUIT vc, PSM_SERVICE service, SmDeferred& later);
void smBuildDbDone(PSM_SERVICE service, PSM_DB_OP op, SmDeferred& later);
void smStopTimers(PSM_SERVICE service);
// A datagram that passed the header checks (from: the sender's address).
void smIncomingDatagram(const SM_HEADER& header, const UCHAR* data, ULONG length, ULONG from, SmDeferred& later);
#if defined(SM_SERVER_BUILD)
void smPostListen(ULONG i);
#endif

// ---- Services (service.cpp) ------------------------------------------------------------------------
PSM_SERVICE smCreateService(PCWSTR publishing_name, PCWSTR service_name, PULONG out, SM_COMPLETION completion,
                            PVOID context, SM_TIMER_CALLBACK timers[3]);
void smStopService(PSM_SERVICE service, SmDeferred& later);
// Whether the timer thread has set up every timer request of every service (tests wait for it).
bool smTimersSettled();

// The clerk database's storage. This system keeps nothing: every read and write completes at once
// with success. Tests may install another hook.
using SM_STORAGE_HOOK = void (*)(ULONG service, bool write, CLERK_DATABASE* block, SM_COMPLETION completion,
                                 PVOID context);
void writePersistentStorage(ULONG service, bool write, CLERK_DATABASE* block, SM_COMPLETION completion,
                            PVOID context);
void smSetStorageHook(SM_STORAGE_HOOK hook);
