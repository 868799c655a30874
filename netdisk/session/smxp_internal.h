// The transport's own records and routines, shared by its source files (see smxp.h for the
// contract).
//
// Locking: one spin lock (g_smxp.Lock) guards the up flag, the connection table (caller-locked),
// each connection's state, queues and step request, the work queues and the broadcast list. It is
// released around every completion callback and around IRP submission. Only the worker thread
// creates, sets up, tears down and frees connections and endpoints. The pieces of a connected
// connection's sends and receives are sent by the thread that starts them (the requester, or the
// completion of the piece or request before), counted in the connection's Issuers so that the
// tear-down waits for them (smxp_stream.cpp); IRP completion routines (up to DISPATCH_LEVEL) queue
// the next set-up step to the worker, start the next piece, or report to the requester.
#pragma once

#include "kernel/io.h"
#include "kernel/tdi.h"
#include "session/ohtable.h"
#include "session/sm_base.h"
#include "session/smxp.h"

// Work kinds of the worker thread.
enum SMXP_WORK : ULONG {
  SMXP_WORK_STOP = 0x60000000,
  SMXP_WORK_DATAGRAM_SEND = 0x60000001,
  SMXP_WORK_DATAGRAM_RECEIVE = 0x60000002,
  SMXP_WORK_CONNECT = 0x60000003,  // client build
  SMXP_WORK_TEARDOWN = 0x60000004,
  SMXP_WORK_STREAM_SEND = 0x60000005,
  SMXP_WORK_STREAM_RECEIVE = 0x60000006,
  SMXP_WORK_CREATE_ENDPOINT = 0x60000007,
  SMXP_WORK_DESTROY_ENDPOINT = 0x60000008,
  SMXP_WORK_REFRESH = 0x60000009,
  SMXP_WORK_LISTEN = 0x6000000A,  // server build
};

// Connection states.
enum SMXP_CONN_STATE : ULONG {
  SMXP_NEW = 0x70000000,
  SMXP_ASSOCIATED = 0x70000001,
  SMXP_CONNECTING = 0x70000002,  // connecting, or listening
  SMXP_CONNECTED = 0x70000003,
  SMXP_CLOSING = 0x70000004,
};

// What a listen request stands for (server build): a listen of the session layer, waiting for a
// connection whose first packet has come; an acceptor, the transport's own, which keeps a TDI listen
// posted and hands every connection it accepts on at once; the receive of an accepted connection's
// first packet.
enum SMXP_LISTEN_ROLE : UCHAR { SMXP_LISTENER = 0, SMXP_ACCEPTOR = 1, SMXP_ARRIVAL = 2 };

// Connection resources, released by the tear-down.
constexpr ULONG SMXP_RES_LOCAL_ENDPOINT = 0x01;
constexpr ULONG SMXP_RES_OBJECT = 0x02;  // the connection object's handle and file object
constexpr ULONG SMXP_RES_IRPS = 0x04;    // the disconnect and disassociate IRPs
constexpr ULONG SMXP_RES_ASSOCIATED = 0x08;
constexpr ULONG SMXP_RES_CONNECTED = 0x10;

// A transport object opened on "\Device\Tcp" or "\Device\Udp".
struct SMXP_ENDPOINT {
  HANDLE Handle;
  PFILE_OBJECT File;
  PDEVICE_OBJECT Device;
};
using PSMXP_ENDPOINT = SMXP_ENDPOINT*;

// One piece of work and, for operations, the requester's side of it.
struct SMXP_REQUEST {
  LIST_ENTRY Link;  // in a work queue or a connection's send or receive queue
  ULONG Kind;
  ULONG Connection;
  PVOID Buffer;
  PMDL Mdl;        // the buffer's MDL (freed with the request when OwnMdl) or the caller's chain
  BOOLEAN OwnMdl;
  ULONG Length;
  ULONG Done;      // bytes done; for a broadcast, the sends still out
  PMDL Partial;    // the partial MDLs of the piece in flight
  SMXP_COMPLETION Completion;
  PVOID Context;
  ULONG Address;   // the datagram's or connection's peer, network byte order
  TA_IP_ADDRESS Remote;
  TDI_CONNECTION_INFORMATION Info;
  TDI_CONNECTION_INFORMATION ReturnInfo;
  SM_STATUS Status;    // a broadcast's last failure
  UCHAR Role;          // listens: SMXP_LISTEN_ROLE
  LONGLONG DueTime;    // deferred work: when it runs (interrupt time)
  // Endpoint work (kinds 7 and 8), run while the caller waits.
  PSMXP_ENDPOINT Endpoint;
  BOOLEAN Tcp;
  NTSTATUS EndpointStatus;
  PKEVENT Event;
};
using PSMXP_REQUEST = SMXP_REQUEST*;

struct SMXP_CONNECTION {
  ULONG State;
  ULONG Handle;
  ULONG Resources;
  SMXP_ENDPOINT Local;   // client build: the connection's own port-0 address
  SMXP_ENDPOINT Object;  // the connection object
  PIRP DisconnectIrp;
  PIRP DisassociateIrp;
  PSMXP_REQUEST CurrentSend;
  PSMXP_REQUEST CurrentReceive;
  SMXP_PROGRESS Progress;  // when pieces of its sends and receives last moved bytes
  LIST_ENTRY SendQueue;
  LIST_ENTRY ReceiveQueue;
  TA_IP_ADDRESS RequestAddress;
  TA_IP_ADDRESS ReturnAddress;
  TDI_CONNECTION_INFORMATION RequestInfo;
  TDI_CONNECTION_INFORMATION ReturnInfo;
  PSMXP_REQUEST Setup;   // the listen or connect (first-packet buffer, length, bytes done, completion)
  PIRP StepIrp;          // the set-up's IRP in flight, cancelled when told to stop
  ULONG RemoteAddress;
  BOOLEAN Stop;
  LONGLONG FirstPacketDeadline;  // arrivals: interrupt time; 0 when not waiting for it
  BOOLEAN TimedOut;              // an arrival that is dropped: its first packet came too late
  // Server build: a connection an acceptor took (an arrival) stays one until a listen takes it; it is
  // Ready once its whole first packet (First) has come.
  BOOLEAN Arrival;
  BOOLEAN Ready;
  ULONGLONG ArrivalOrder;  // arrivals are numbered as they come
  UCHAR First[SMXP_MAX_FIRST_PACKET];
  SMXP_COMPLETION DestroyCompletion;
  PVOID DestroyContext;
  PSMXP_REQUEST Teardown;  // allocated with the connection, so that tear-down never lacks memory
  BOOLEAN TeardownQueued;
  LONG Issuers;              // threads other than the worker sending a piece on the connection
  BOOLEAN TeardownWaiting;   // the tear-down waits for Issuers to fall to zero
  BOOLEAN Disconnected;
  LONGLONG DisassociateGiveUp;  // interrupt time after which a failing disassociation is abandoned
};
using PSMXP_CONNECTION = SMXP_CONNECTION*;

// The broadcast-address list: the records of "IPConfig".
struct SMXP_SUBNET {
  ULONG Address;
  ULONG Mask;
  ULONG Broadcast;
};
struct SMXP_SUBNET_LIST {
  ULONG Count;
  BOOLEAN BuiltIn;  // the default of one record whose broadcast address is 255.255.255.255
  SMXP_SUBNET Subnets[1];
};
using PSMXP_SUBNET_LIST = SMXP_SUBNET_LIST*;

struct SMXP_GLOBALS {
  SM_LOCK Lock;
  BOOLEAN Up;
  ULONG MaxSendSize;
  POH_TABLE Connections;
  LONG ConnectionCount;
  LIST_ENTRY WorkQueue;
  LIST_ENTRY Deferred;  // work that runs at its due time
  KEVENT WorkEvent;     // synchronisation
  PETHREAD Worker;
  ULONG PreviousKind;
  // Server build: the session layer's listens waiting for an arrival; whether the acceptors run, and
  // the first-packet length every listen asks for; the arrivals.
  LIST_ENTRY PostedListens;
  BOOLEAN Accepting;
  ULONG FirstPacketLength;
  ULONG Arrivals;
  ULONGLONG ArrivalCount;  // arrivals so far (their numbers)
  PETHREAD ConfigThread;
  KEVENT ConfigRequest;  // synchronisation
  KEVENT ConfigDone;     // notification
  KEVENT ConfigExited;   // notification
  BOOLEAN ConfigStop;
  PSMXP_SUBNET_LIST BroadcastList;
  SMXP_ENDPOINT Udp;
  SMXP_ENDPOINT Tcp;
  LONG IrpsOut;      // IRPs sent and not yet completed
  KEVENT Drained;    // synchronisation: an IRP completed or a connection went
};
extern SMXP_GLOBALS g_smxp;

// ---- shared routines ----

PSMXP_REQUEST smxpAllocRequest(ULONG kind, PVOID buffer, ULONG length, BOOLEAN own_mdl, SMXP_COMPLETION completion,
                               PVOID context);
void smxpFreeRequest(PSMXP_REQUEST request);
// Reports to the requester (without the lock) and frees the request.
void smxpReport(PSMXP_REQUEST request, SM_STATUS status, ULONG byte_count, ULONG connection, ULONG peer);
// Reports at once for an operation that cannot start.
void smxpFailAtOnce(SM_STATUS status, PVOID buffer, ULONG connection, SMXP_COMPLETION completion, PVOID context);
// Queues work for the worker; the lock must be held when `locked`.
void smxpQueueWork(PSMXP_REQUEST request, bool locked);
// Runs the request again after `delay` (100 ns units). Worker only.
void smxpDeferWork(PSMXP_REQUEST request, LONGLONG delay);
// An IRP for the device, counted as out until smxpIrpDone.
PIRP smxpAllocIrp(PDEVICE_OBJECT device);
void smxpIrpDone(PIRP irp, bool free_irp = true);
// Sends an IRP built for `device` (its completion routine set) and counts it.
void smxpSendIrp(PDEVICE_OBJECT device, PIRP irp);
// Sends a TDI request and waits for it. Worker (PASSIVE_LEVEL) only. `irp` is reused when given.
NTSTATUS smxpSyncTdi(PSMXP_ENDPOINT object, PIRP irp,
                     void (*build)(PIRP irp, PSMXP_ENDPOINT object, PIO_COMPLETION_ROUTINE routine, PVOID ctx,
                                   PVOID arg),
                     PVOID arg);
// Opens a transport object with one extended attribute (none when ea_name is null). PASSIVE_LEVEL.
NTSTATUS smxpOpenObject(bool tcp, const char* ea_name, const void* value, USHORT value_length, ULONG share,
                        PSMXP_ENDPOINT out);
NTSTATUS smxpOpenAddress(bool tcp, USHORT port, ULONG share, PSMXP_ENDPOINT out);
void smxpCloseObject(PSMXP_ENDPOINT object);
// The status a failed operation reports: SM_ABORTED while the transport goes down, else `failure`.
SM_STATUS smxpFailure(SM_STATUS failure);
LONGLONG smxpNow();

// Work steps (worker thread).
void smxpDatagramSendStep(PSMXP_REQUEST request);
void smxpDatagramReceiveStep(PSMXP_REQUEST request);
void smxpRefreshStep(PSMXP_REQUEST request);
void smxpStreamSendStep(PSMXP_REQUEST request);
void smxpStreamReceiveStep(PSMXP_REQUEST request);
void smxpTeardownStep(PSMXP_REQUEST request);
void smxpListenStep(PSMXP_REQUEST request);
void smxpConnectStep(PSMXP_REQUEST request);
// Drops arrivals whose first packet is overdue. Worker only.
void smxpCheckFirstPackets();
// Unload: the listens still posted report SM_ABORTED (server build; nothing in the client build).
void smxpEndListens();
#if defined(SM_SERVER_BUILD)
// An acceptor's connection `c` was accepted: it becomes an arrival that receives its first packet on
// its own (or is dropped at once when its address has too many arrivals that have not spoken), and the
// acceptor listens again on a new connection. Under the lock, which it releases.
void smxpArrived(PSMXP_CONNECTION c, PSMXP_REQUEST acceptor);
// The completion of an arrival's first-packet receive (smxp_listen.cpp).
void smxpArrivalDone(PVOID context, PSMXP_RESULT result);
// The completion of an acceptor that ended (smxp_listen.cpp): another one starts unless the transport
// goes down.
void smxpAcceptorEnded(PVOID context, PSMXP_RESULT result);
#endif

// Tears the connection down; called under the lock, which it releases. A connection still being set
// up is only told to stop. With a completion, it reports once the connection is gone.
void destroyConnection(PSMXP_CONNECTION connection, SMXP_COMPLETION completion, PVOID context);
// Ends the connection's current send or receive (`request`) with `status`: a failure destroys the
// connection, a success starts the next queued one; then reports to the requester.
void completeIO(PSMXP_REQUEST request, SM_STATUS status, ULONG byte_count);
// A new connection in state SMXP_NEW with `setup` as its listen or connect; nullptr when memory is
// short. Under the lock.
PSMXP_CONNECTION smxpNewConnection(PSMXP_REQUEST setup);
PSMXP_CONNECTION smxpLookup(ULONG handle);  // under the lock
// Calls `visit` with every connection of the table. Under the lock; `visit` keeps it.
template <class Visit>
void smxpForEachConnection(Visit visit) {
  ULONG cursor = 0, handles[10], count = 0, more = 0;
  do {
    more = OHEnumerateObjects(g_smxp.Connections, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles,
                              &count);
    for (ULONG i = 0; i < count; ++i) {
      if (PSMXP_CONNECTION c = smxpLookup(handles[i])) visit(c);
    }
  } while (more == OH_MORE_ENTRIES);
}
// The partial MDLs describing `length` bytes of the chain from `offset`; nullptr when memory is
// short. Freed with smxpFreePartial.
PMDL buildPartialMdl(PMDL chain, ULONG offset, ULONG length);
void smxpFreePartial(PMDL partial);

// The configuration thread and the broadcast-address list.
void configRoutine(PVOID context);
PSMXP_SUBNET_LIST smxpDefaultList();
// Queues a refresh of the broadcast-address list; the completion runs once it is done.
void smxpRefresh(SMXP_COMPLETION completion, PVOID context);
// A copy of the list's records (at most `room`); answers the count. For tests and broadcasts.
ULONG smxpCopyBroadcastList(SMXP_SUBNET* out, ULONG room, BOOLEAN* built_in);
