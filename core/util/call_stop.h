#pragma once
// Stopping the calls that are still running when the process exits.
//
// A process may exit while other threads are inside calls (daemon threads
// of an interpreter that is finishing). They must not run on while the
// process tears down its static objects, the thread library's among them:
// the exit first asks them to stop, and waits until they have left. While
// that is asked, every task of a parallel loop (util/parallel.h) throws
// calls_stopped_error() instead of running, so a call ends at its next
// parallel step. The request holds only in the
// process that made it: a child forked meanwhile runs its calls as usual.
#include "util/core_error.h"

namespace tq {

// Turns the request on or off for this process.
void stop_running_calls(bool on) noexcept;

// Whether running calls are asked to stop.
bool running_calls_stop() noexcept;

// InternalBug "the process is exiting": the error of a call that stopped.
// It never reaches a caller (see py/src/exit_gate.h).
CoreError calls_stopped_error();

// Throws calls_stopped_error() while running calls are asked to stop.
inline void stop_if_asked() {
  if (running_calls_stop()) throw calls_stopped_error();
}

}  // namespace tq
