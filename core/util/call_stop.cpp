#include "util/call_stop.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <ctime>

namespace tq {
namespace {

// The request and the count of threads in stoppable work. They pair as a
// store-then-load on each side: the stop stores the request and then loads
// the count; a call adds itself to the count and then loads the request.
// Every one of these four accesses is sequentially consistent, so at least
// one side sees the other's write: either the stop sees the call counted in
// and waits for it, or the call sees the request and does not start. With
// any weaker order, both could miss each other on a weakly ordered CPU.
std::atomic<bool> stopping{false};
std::atomic<size_t> working{0};

std::atomic<void (*)()> between_count_and_request{nullptr};

// A forked child has only the thread that forked: none of the threads that
// its parent counted in, and none of the exits that asked them to stop.
void forget_calls_in_child() noexcept {
  working.store(0);
  stopping.store(false);
}

std::atomic<bool> fork_reset_registered{false};
std::atomic<bool> fork_reset_refused{false};

}  // namespace

bool register_fork_reset() noexcept {
  if (fork_reset_refused.load(std::memory_order_relaxed)) return false;
  if (fork_reset_registered.load(std::memory_order_acquire)) return true;
  // Two threads may both get here; the handler then runs twice in a child,
  // clearing the same state twice.
  if (pthread_atfork(nullptr, nullptr, forget_calls_in_child) != 0) return false;
  fork_reset_registered.store(true, std::memory_order_release);
  return true;
}

void stop_running_calls(bool on) noexcept {
  // A child forked while the request is on must not keep it; should the
  // handler be missing for want of memory, such a child refuses its calls.
  if (on) (void)register_fork_reset();
  // Pairs with the load in enter_stoppable_work (see `stopping`).
  stopping.store(on, std::memory_order_seq_cst);
}

bool running_calls_stop() noexcept { return stopping.load(std::memory_order_seq_cst); }

WorkEntry enter_stoppable_work() noexcept {
  if (!register_fork_reset()) return WorkEntry::out_of_memory;
  // Counted in before the request is read; pairs with stop_calls_and_wait,
  // which sets the request before it reads the count: either it sees this
  // thread and waits for it, or this thread sees the request.
  working.fetch_add(1, std::memory_order_seq_cst);
  if (void (*hook)() = between_count_and_request.load(std::memory_order_acquire)) hook();
  if (!running_calls_stop()) return WorkEntry::counted_in;
  leave_stoppable_work();
  return WorkEntry::stopping;
}

void leave_stoppable_work() noexcept { working.fetch_sub(1, std::memory_order_seq_cst); }

void stop_calls_and_wait() noexcept {
  stop_running_calls(true);
  // The request is set before the count is read; pairs with
  // enter_stoppable_work. The wait ends by the rule of stoppable work
  // (call_stop.h).
  while (working.load(std::memory_order_seq_cst) != 0) {
    const timespec pause_for{0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
}

CoreError calls_stopped_error() { return CoreError::internal_bug("the process is exiting"); }

void set_between_count_and_request_hook(void (*hook)()) noexcept {
  between_count_and_request.store(hook, std::memory_order_release);
}

void refuse_fork_reset(bool on) noexcept { fork_reset_refused.store(on, std::memory_order_relaxed); }

}  // namespace tq
