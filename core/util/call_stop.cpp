#include "util/call_stop.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <ctime>

namespace tq {
namespace {

// The request and the count of threads in heavy work. They pair as a
// store-then-load on each side: the stop stores the request and then loads
// the count; a call adds itself to the count and then loads the request.
// Every one of these four accesses is sequentially consistent, so at least
// one side sees the other's write: either the stop sees the call counted in
// and waits for it, or the call sees the request and does not start. With
// any weaker order, both could miss each other on a weakly ordered CPU.
std::atomic<bool> stopping{false};
std::atomic<size_t> working{0};

// A forked child has only the thread that forked: none of the threads that
// its parent counted in, and none of the exits that asked them to stop.
void forget_calls_in_child() noexcept {
  working.store(0);
  stopping.store(false);
}

// Set once the fork handler is registered; until then every caller tries,
// so no call counts in before a handler is in place (a race registers it
// twice, which clears the same state twice).
std::atomic<bool> fork_handler_set{false};

void clear_calls_in_forked_children() noexcept {
  if (fork_handler_set.load(std::memory_order_acquire)) return;
  // It fails only for want of memory; the next call tries again.
  if (pthread_atfork(nullptr, nullptr, forget_calls_in_child) == 0) {
    fork_handler_set.store(true, std::memory_order_release);
  }
}

}  // namespace

void stop_running_calls(bool on) noexcept {
  if (on) clear_calls_in_forked_children();
  // Pairs with the load in enter_stoppable_work (see `stopping`).
  stopping.store(on, std::memory_order_seq_cst);
}

bool running_calls_stop() noexcept { return stopping.load(std::memory_order_seq_cst); }

bool enter_stoppable_work() noexcept {
  clear_calls_in_forked_children();
  // Counted in before the request is read; pairs with stop_calls_and_wait,
  // which sets the request before it reads the count: either it sees this
  // thread and waits for it, or this thread sees the request.
  working.fetch_add(1, std::memory_order_seq_cst);
  if (!running_calls_stop()) return true;
  leave_stoppable_work();
  return false;
}

void leave_stoppable_work() noexcept { working.fetch_sub(1, std::memory_order_seq_cst); }

void stop_calls_and_wait() noexcept {
  stop_running_calls(true);
  // The request is set before the count is read; pairs with
  // enter_stoppable_work, which counts in before it reads the request. The
  // wait has no limit: it ends because counted-in work meets the request
  // within a block's time and then leaves, and never waits for a thread
  // outside counted-in work (see enter_stoppable_work).
  while (working.load(std::memory_order_seq_cst) != 0) {
    const timespec pause_for{0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
}

CoreError calls_stopped_error() { return CoreError::internal_bug("the process is exiting"); }

}  // namespace tq
