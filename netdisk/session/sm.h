// The session manager: services published under a pair of names, virtual circuits from a client
// service to a served one, and request/reply messages over the circuit's four TCP channels.
//
// One source, two builds. The server build (Kelo_Support) publishes services, answers locate and
// connect datagrams, accepts channels and pings its clients; the client build (linked into the
// client disk driver) forms one circuit per service to a remote service, opens its channels and
// pings the server. Both carry the same messages.
//
// Contract:
// - SMInit and SMUnload run at PASSIVE_LEVEL, one after the other; every other call at or below
//   DISPATCH_LEVEL, between them.
// - Completions get (context, status) and run without the session layer's lock, at up to
//   DISPATCH_LEVEL, possibly inside the call that started the operation.
// - Messages belong to class 0 or 1. A circuit has four channels, class x 2 + the class's
//   alternating bit: successive requests of a class alternate between its two channels. A broken
//   channel is reconnected and the requests waiting on it are sent again, so a request survives the
//   loss of a connection (and the server may see it twice); it ends with SM_NO_SUCH_OBJECT only
//   when the circuit closes, SM_ABORTED when aborted.
// - No message may announce more than SM_MAX_MESSAGE_BYTES (session/sm_wire.h) of data segments
//   and reply buffers together; longer transfers are split by the caller.
#pragma once

#include "base/types.h"
#include "kernel/io.h"
#include "session/sm_wire.h"
#include "sm_status.h"

using SM_COMPLETION = void (*)(PVOID context, SM_STATUS status);

// Events reported to a service's handlers.
constexpr ULONG SM_EVENT_SERVICE_GONE = 0x80000000;
constexpr ULONG SM_EVENT_CLERK_LIST = 0x80000001;
constexpr ULONG SM_EVENT_CLERK_ADDED = 0x80000002;
constexpr ULONG SM_EVENT_CLERK_REMOVED = 0x80000003;
constexpr ULONG SM_NO_CLERK_CONTEXT = 0xFFFFFFFF;  // a circuit's clerk context until a handler sets it

struct SM_CLERK_ENTRY {
  ULONG Circuit;
  ULONG ClerkContext;  // written by the handler (list and added)
  // List and added: the IPv4 address (network byte order) of the circuit's client, the one address
  // from which the circuit's channels are accepted and so every request of the circuit comes.
  ULONG PeerAddress;
};

// What a handler is given. SM_EVENT_CLERK_LIST: Count entries; ADDED and REMOVED: one entry.
struct SM_EVENT_BLOCK {
  ULONG Service;
  ULONG Event;
  ULONG Count;
  SM_CLERK_ENTRY* Clerks;
};
using PSM_EVENT_BLOCK = SM_EVENT_BLOCK*;
using SM_EVENT_HANDLER = void (*)(PVOID context, PSM_EVENT_BLOCK block);

// The session layer's part of a message descriptor. Callers zero it and never touch it.
struct SM_MESSAGE_PRIVATE {
  LIST_ENTRY Link;  // in the channel's queue
  ULONG Service;
  ULONG Class;
  ULONG Channel;
  ULONG Connection;        // request: the connection it was last sent on; delivered: it came on
  SM_COMPLETION Completion;
  PVOID Context;
  SM_MSG_HEADER Header;    // the header this side sends
  PMDL HeaderMdl;
  SM_MSG_HEADER Reply;     // a request's reply header once it arrived
  ULONG ReplyConnection;
  ULONG Segment;           // the next segment to receive
  BOOLEAN InTransfer;      // a send of it is under way
  BOOLEAN Receiving;       // its segments are being received
  BOOLEAN ReplyArrived;
  BOOLEAN Aborted;
  BOOLEAN Queued;
  ULONGLONG Issued;        // request: when its caller gave it (KeQueryInterruptTime)
  ULONGLONG Sent;          // request: when its last send ended (KeQueryInterruptTime); 0 while unsent
  BOOLEAN TimedOut;        // request: it waited too long for its reply and ends with SM_TIMED_OUT
  BOOLEAN DataAllocated[SM_MAX_SEGMENTS];   // the session layer allocated the slot's buffer
  BOOLEAN ReplyAllocated[SM_MAX_SEGMENTS];
  PMDL DataTail[SM_MAX_SEGMENTS];           // the last MDL of each data chain, while linked
};

// The caller's message descriptor, owned by the caller until its completion runs.
struct SM_MESSAGE {
  ULONG Circuit;       // the caller's for a request; set when a request is delivered
  ULONG ClerkContext;  // set on delivery: this circuit's clerk context for the class
  PMDL DataSegment[SM_MAX_SEGMENTS];   // MDL chains; the list ends at the first empty slot
  PMDL ReplyBuffer[SM_MAX_SEGMENTS];
  ULONG ReplyBufferLength[SM_MAX_SEGMENTS];  // requested lengths; a reply's actual lengths
  ULONG TransactionId;
  SM_MESSAGE_PRIVATE Sm;
};
using PSM_MESSAGE = SM_MESSAGE*;

SM_STATUS SMInit();
void SMUnload();

// The most addresses a client service takes its server from (client build).
constexpr ULONG SM_MAX_SERVER_ADDRESSES = 8;

#if defined(SM_CLIENT_BUILD)
// Forms a circuit to the service `service_name` published by `server_name`; reports through the
// completion (the handle written through `service` first on success). SM_NO_MEMORY or 0. A start
// that is under way has its handle in `service` already: stopping it ends the start with SM_ABORTED.
SM_STATUS SMStartService(PULONG service, PCWSTR server_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context);
// As SMStartService, but the server is taken only from one of `addresses` (IPv4, network byte order;
// `count` at most SM_MAX_SERVER_ADDRESSES, else SM_NO_SUCH_OBJECT): a server-here from any other
// address is dropped as foreign. No addresses: the first server that answers the locate.
SM_STATUS SMStartServiceFrom(PULONG service, PCWSTR server_name, PCWSTR service_name, const ULONG* addresses,
                             ULONG count, SM_COMPLETION completion, PVOID context);
#else
// Publishes a service; reports through the completion (the handle written first on success).
SM_STATUS SMStartService(PULONG service, PCWSTR publishing_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context);
#endif
// Closes every circuit of the service and reports (context, 0) once all are gone; at once for an
// unknown or stopping service.
void SMStopService(ULONG service, SM_COMPLETION completion, PVOID context);
void SMRegisterEventHandler(ULONG service, ULONG message_class, SM_EVENT_HANDLER handler, PVOID context);
// Sends a request on the message's circuit (the client build: its service's one circuit) and
// receives its reply into the reply buffers. 0 when accepted; SM_NO_SUCH_OBJECT, SM_NO_MEMORY.
SM_STATUS SMTransceiveData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message,
                           SM_COMPLETION completion, PVOID context);
// Posts the descriptor for the next request of the class; 0 or SM_NO_SUCH_OBJECT.
SM_STATUS SMReceiveData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message,
                        SM_COMPLETION completion, PVOID context);
// Sends the reply segments of a delivered request; the completion always reports 0.
void SMReplyData(ULONG service, ULONG reserved, ULONG message_class, PSM_MESSAGE message, SM_COMPLETION completion,
                 PVOID context);
void SMAbortOperations(ULONG service, ULONG message_class, SM_COMPLETION completion, PVOID context);

// The nine entry points as the bind block hands them over, in its order.
struct SM_API_TABLE {
  SM_STATUS (*Init)();
  void (*Unload)();
  SM_STATUS (*StartService)(PULONG, PCWSTR, PCWSTR, SM_COMPLETION, PVOID);
  void (*StopService)(ULONG, SM_COMPLETION, PVOID);
  void (*RegisterEventHandler)(ULONG, ULONG, SM_EVENT_HANDLER, PVOID);
  SM_STATUS (*TransceiveData)(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID);
  SM_STATUS (*ReceiveData)(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID);
  void (*ReplyData)(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID);
  void (*AbortOperations)(ULONG, ULONG, SM_COMPLETION, PVOID);
};

#if defined(SM_CLIENT_BUILD)
// Called when a circuit to a server is formed and when a formed one is lost (server name, service
// name), without the session layer's lock; the client disk driver writes its event-log entries.
using SM_CONNECTION_HOOK = void (*)(PCWSTR server_name, PCWSTR service_name);
void SMSetConnectionHooks(SM_CONNECTION_HOOK formed, SM_CONNECTION_HOOK lost);
#endif

// Counters of what the session layer dropped, for tests and diagnostics.
struct SM_COUNTERS {
  ULONG DroppedDatagrams;
  ULONG DroppedFirstPackets;
  ULONG BrokenChannels;
};
SM_COUNTERS SMGetCounters();
