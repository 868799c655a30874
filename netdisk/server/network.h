// The network side of Kelo_Server: a served disk as a session-layer service, its clients (clerks)
// and the disk requests they send.
//
// Per served disk the network side keeps five receive contexts posted with the session layer. A
// request arrives in one of them (ServerReceive), is checked (ValidateMessage, then the client's
// access), goes to the disk below the whole-disk filter as an IRP (LDread, LDwrite), or, for volume
// information and access requests, to a work item at PASSIVE_LEVEL; its reply (a 56-byte LDNET_REPLY, and a read's data)
// goes back through the same context, which is then posted again. A read or write waits (in its
// context, in arrival order) while a transfer of another circuit is still with the disk, so that a
// write of a circuit that ended never lands over a later one; a waiting request whose circuit ends
// is answered failed without reaching the disk.
//
// Each clerk (client circuit) has a CCB in the block's clerk list; the session layer hands back the
// CCB's id (a 32-bit number, never 0) with every request of that circuit, and the circuit's client
// address with the clerk. A client holds a mode (read-write only: read-only requests are refused) once
// its access request passed the registered-client test (the node it names is registered, and the
// circuit's address is an address of that name in the node's hosts file, unless "*" is registered)
// and no other client holds the disk. A client that is no longer registered loses its access at its
// next request.
//
// References: one for the published service, one per posted receive, one per clerk; the drop to
// zero sets the block's quiescence event, on which NetRemoveService waits.
//
// Everything here runs at or below DISPATCH_LEVEL in session-layer or disk completion context,
// except NetStart, NetStop, NetAddService and NetRemoveService (PASSIVE_LEVEL). Clerk lists, modes,
// references and counters change under the BSRV lock; no lock is held across a session-layer or
// disk call.
#pragma once

#include "ldnet.h"
#include "server/kelo_server.h"
#include "session/sm.h"

namespace keloserver::net {

NTSTATUS Start();
void Stop();
void InitBSCB(BSCB* bscb);
NTSTATUS AddService(BSCB* bscb);
NTSTATUS RemoveService(BSCB* bscb);

// The reply status of a request record whose first data segment holds `length` bytes (at most 72
// are looked at) and which `has_data`; LDNET_DONE when it is well formed.
ULONG ValidateMessage(const void* request, ULONG length, bool has_data, ULONG data_length);

}  // namespace keloserver::net
