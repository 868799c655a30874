// Waiting for a descriptor on the thread that has windows.
//
// A thread that waits for a descriptor (a call's reply, say) while it owns windows would leave them
// unpainted: a window moved over them leaves its image behind, and the window manager's pings go
// unanswered. The windowing layer registers a waiter here once it runs; the waits of the lower layers
// (RPC calls among them) ask it first, so that on its thread the windows go on painting while the wait
// lasts. The waiter serves painting and the window system's other non-input events only: the user's
// input and the thread's posted messages stay queued for when the wait has ended.
#pragma once

namespace zhk {

// Waits at most `timeout_ms` (-1: no limit) for `fd` to become ready for `events` (poll's) and
// answers true when it waited: the descriptor may be ready, or the time may have passed, or the wait
// may have ended early, so the caller checks again. False when it does not wait on the calling thread
// (not the windows' thread, or a wait already in progress there): the caller waits itself.
using FdWaiter = bool (*)(int fd, short events, int timeout_ms);

// Registers the process's waiter (nullptr removes it).
void SetFdWaiter(FdWaiter waiter);
// Asks the registered waiter; false when there is none or it does not wait on this thread.
bool WaitFdServingWindows(int fd, short events, int timeout_ms);

}  // namespace zhk
