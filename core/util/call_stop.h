#pragma once
// Stopping the calls that are still running when the process exits.
//
// A process may exit while other threads are inside calls (daemon threads
// of an interpreter that is finishing). They must not run on while the
// process tears down its static objects, the thread library's among them.
// A call counts itself into its heavy work (enter_stoppable_work) and out
// of it; the exit asks the running calls to stop and waits until every
// counted-in call has left (stop_calls_and_wait). While that is asked,
// every task of a parallel loop (util/parallel.h) throws
// calls_stopped_error() instead of running, and every long serial loop
// throws it at the start of its next block (util/stop_blocks.h), so a
// stopped call ends within one block's time.
//
// The request and the count hold only in the process that made them: a
// child forked meanwhile, which has none of its parent's other threads,
// starts with neither (a fork handler clears both in the child; it is
// registered by the first call of stop_running_calls(true) or of
// enter_stoppable_work).
#include "util/core_error.h"

namespace tq {

// Turns the request on or off for this process.
void stop_running_calls(bool on) noexcept;

// Whether running calls are asked to stop.
bool running_calls_stop() noexcept;

// Counts the calling thread into heavy work. False (and not counted) when
// running calls are asked to stop: the work must not start. Counted-in work
// must reach a stop check (a parallel task, a block of a serial loop)
// within bounded time, and must not wait for anything that a thread outside
// counted-in work holds or gives (an interpreter's lock, a thread that has
// stopped), since stop_calls_and_wait waits for it without a limit.
bool enter_stoppable_work() noexcept;

// Counts the calling thread out of heavy work.
void leave_stoppable_work() noexcept;

// Turns the request on and waits, without a limit, until no thread is
// counted into heavy work. It ends because every counted-in thread meets
// the request at its next stop check and then leaves (see
// enter_stoppable_work).
void stop_calls_and_wait() noexcept;

// InternalBug "the process is exiting": the error of a call that stopped.
// It never reaches a caller (see py/src/exit_gate.h).
CoreError calls_stopped_error();

// Throws calls_stopped_error() while running calls are asked to stop.
inline void stop_if_asked() {
  if (running_calls_stop()) throw calls_stopped_error();
}

}  // namespace tq
