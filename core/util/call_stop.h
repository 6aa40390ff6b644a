#pragma once
// Stopping the calls that are still running when the process exits.
//
// A process may exit while other threads are inside calls (daemon threads
// of an interpreter that is finishing). They must not run on while the
// process tears down its static objects, the thread library's among them.
// So a call counts its thread into stoppable work while it runs with the
// interpreter lock released (enter_stoppable_work) and out of it after
// (leave_stoppable_work), and the exit asks the running calls to stop and
// waits until no thread is counted in (stop_calls_and_wait). While that is
// asked, every task of a parallel loop (util/parallel.h) throws
// calls_stopped_error() instead of running, and every long serial loop
// throws it at the start of its next block (util/stop_blocks.h).
//
// The rule of stoppable work, on which the exit's wait depends (it has no
// limit): counted-in work
// - reaches a stop check (a parallel task, a block of a serial loop) within
//   bounded time, and
// - never waits for anything that a thread outside stoppable work holds or
//   gives: an interpreter's lock, a thread that has stopped.
// Every other mention of stoppable work points here.
//
// The request and the count hold only in the process that made them: a
// child forked meanwhile has none of its parent's other threads and none of
// its exits. Both carry the mark of the process that wrote them
// (util/fork_mark.h), and a process takes a request or a count under
// another mark for none; nothing has to be set up before the first call,
// and a fork at any instant, during the first count-in included, leaves the
// child a request and a count of its own. The thread that forks is the one
// thread a child has of its parent's: it does not fork from inside
// stoppable work.
#include "util/core_error.h"

namespace tq {

// Turns the request on or off for this process.
void stop_running_calls(bool on) noexcept;

// Whether running calls are asked to stop.
bool running_calls_stop() noexcept;

// How enter_stoppable_work went.
enum class WorkEntry {
  counted_in,  // the work may start; leave_stoppable_work() after it
  stopping,    // running calls are asked to stop: the work must not start
};

// Counts the calling thread into stoppable work (see the rule above).
WorkEntry enter_stoppable_work() noexcept;

// Counts the calling thread out of stoppable work.
void leave_stoppable_work() noexcept;

// Turns the request on and waits, without a limit, until no thread is
// counted into stoppable work.
void stop_calls_and_wait() noexcept;

// InternalBug "the process is exiting": the error of a call that stopped.
// It never reaches a caller (see py/src/exit_gate.h).
CoreError calls_stopped_error();

// Throws calls_stopped_error() while running calls are asked to stop.
inline void stop_if_asked() {
  if (running_calls_stop()) throw calls_stopped_error();
}

#if defined(TQ_TEST_SWITCHES)
// For tests: while set, enter_stoppable_work calls `hook` between its two
// steps (counting in and reading the request), on the entering thread.
void set_between_count_and_request_hook(void (*hook)()) noexcept;
#endif

}  // namespace tq
