// The server build's listens (see SMXPStreamListen in smxp.h): the session layer's listens wait in
// a queue for arrivals, the connections the transport's acceptors took, once each has sent its first
// packet. The acceptors and the first-packet receives are set-ups of smxp_stream.cpp.
#include <cstring>

#include "session/smxp_internal.h"

#if defined(SM_SERVER_BUILD)

namespace {

// The transport's TDI listens kept posted on port 579.
constexpr ULONG kAcceptors = 4;
// How long an acceptor that ended on a failure waits before another takes its place (100 ns units).
constexpr LONGLONG kAcceptorRetry = 1000000;  // 100 ms

// Starts an acceptor, at once or after `delay`. Under the lock.
void StartAcceptor(LONGLONG delay) {
  PSMXP_REQUEST r = smxpAllocRequest(SMXP_WORK_LISTEN, nullptr, 0, FALSE, smxpAcceptorEnded, nullptr);
  if (!r) return;
  r->Role = SMXP_ACCEPTOR;
  if (!smxpNewConnection(r)) {
    smxpFreeRequest(r);
    return;
  }
  if (delay == 0) {
    smxpQueueWork(r, true);
  } else {
    r->DueTime = smxpNow() + delay;
    InsertTailList(&g_smxp.Deferred, &r->Link);
  }
}

// The oldest arrival that has sent its first packet, or nullptr. Under the lock.
PSMXP_CONNECTION OldestReady() {
  PSMXP_CONNECTION oldest = nullptr;
  smxpForEachConnection([&](PSMXP_CONNECTION c) {
    if (c->Arrival && c->Ready && c->State == SMXP_CONNECTED && (!oldest || c->ArrivalOrder < oldest->ArrivalOrder)) {
      oldest = c;
    }
  });
  return oldest;
}

// Hands the arrival to the listen: its first packet into the listen's buffer. Under the lock, which
// it releases; then reports the listen.
void Deliver(PSMXP_CONNECTION c, PSMXP_REQUEST listen) {
  std::memcpy(listen->Buffer, c->First, listen->Length);
  c->Arrival = FALSE;
  --g_smxp.Arrivals;
  const ULONG handle = c->Handle, peer = c->RemoteAddress;
  smRelease(&g_smxp.Lock);
  smxpReport(listen, SM_SUCCESS, listen->Length, handle, peer);
}

}  // namespace

void smxpArrivalDone(PVOID, PSMXP_RESULT result) {
  if (result->Status != SM_SUCCESS) return;  // the connection went with its failure
  smAcquire(&g_smxp.Lock);
  PSMXP_CONNECTION c = smxpLookup(result->Connection);
  if (!c || !c->Arrival || c->State != SMXP_CONNECTED) {
    smRelease(&g_smxp.Lock);
    return;
  }
  c->Ready = TRUE;
  if (IsListEmpty(&g_smxp.PostedListens)) {
    smRelease(&g_smxp.Lock);  // it waits for the next listen
    return;
  }
  Deliver(c, CONTAINING_RECORD(RemoveHeadList(&g_smxp.PostedListens), SMXP_REQUEST, Link));
}

void smxpAcceptorEnded(PVOID, PSMXP_RESULT result) {
  if (result->Status == SM_ABORTED) return;
  smAcquire(&g_smxp.Lock);
  if (g_smxp.Up) StartAcceptor(kAcceptorRetry);
  smRelease(&g_smxp.Lock);
}

void smxpEndListens() {
  LIST_ENTRY ended;
  InitializeListHead(&ended);
  smAcquire(&g_smxp.Lock);
  while (!IsListEmpty(&g_smxp.PostedListens)) InsertTailList(&ended, RemoveHeadList(&g_smxp.PostedListens));
  smRelease(&g_smxp.Lock);
  while (!IsListEmpty(&ended)) {
    smxpReport(CONTAINING_RECORD(RemoveHeadList(&ended), SMXP_REQUEST, Link), SM_ABORTED, 0, 0, 0);
  }
}

void SMXPStreamListen(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  if (!g_smxp.Up) {
    smxpFailAtOnce(SM_ABORTED, buffer, 0, completion, context);
    return;
  }
  PSMXP_REQUEST r = length && length <= SMXP_MAX_FIRST_PACKET
                        ? smxpAllocRequest(SMXP_WORK_LISTEN, buffer, length, FALSE, completion, context)
                        : nullptr;
  if (!r) {
    smxpFailAtOnce(length && length <= SMXP_MAX_FIRST_PACKET ? SM_NO_MEMORY : SM_TRANSPORT_FAILED, buffer, 0,
                   completion, context);
    return;
  }
  smAcquire(&g_smxp.Lock);
  if (!g_smxp.Up || (g_smxp.Accepting && length != g_smxp.FirstPacketLength)) {
    const SM_STATUS status = g_smxp.Up ? SM_TRANSPORT_FAILED : SM_ABORTED;
    smRelease(&g_smxp.Lock);
    smxpFreeRequest(r);
    smxpFailAtOnce(status, buffer, 0, completion, context);
    return;
  }
  if (!g_smxp.Accepting) {
    g_smxp.Accepting = TRUE;
    g_smxp.FirstPacketLength = length;
    for (ULONG i = 0; i < kAcceptors; ++i) StartAcceptor(0);
  }
  if (PSMXP_CONNECTION ready = OldestReady()) {
    Deliver(ready, r);
    return;
  }
  InsertTailList(&g_smxp.PostedListens, &r->Link);
  smRelease(&g_smxp.Lock);
}

#else

void smxpEndListens() {}

#endif  // SM_SERVER_BUILD
