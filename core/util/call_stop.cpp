#include "util/call_stop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "util/fork_mark.h"

namespace tq {
namespace {

// The request and the count of threads in stoppable work. They pair as a
// store-then-load on each side: the stop stores the request and then loads
// the count; a call adds itself to the count and then loads the request.
// Every one of these four accesses is sequentially consistent, so at least
// one side sees the other's write: either the stop sees the call counted in
// and waits for it, or the call sees the request and does not start. With
// any weaker order, both could miss each other on a weakly ordered CPU.
//
// Each carries the mark of the process that wrote it (util/fork_mark.h): a
// process that finds another mark reads no request and a count of zero.
// The count is one word, mark and number together, so that a thread of a
// forked child starts the child's own count with one compare-and-swap, and
// no other thread of the child can count in between and be lost. Both are
// lock-free, so that a fork at any instant copies them whole and a child
// never waits for a lock that a thread of its parent held.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
std::atomic<uint32_t> stop_asked_by{0};  // the mark of the process whose calls stop; 0: none
std::atomic<uint64_t> working{0};        // (mark << 32) | threads counted in

constexpr unsigned kMarkShift = 32;
constexpr uint64_t kCountMask = (uint64_t{1} << kMarkShift) - 1;

uint64_t threads_in(uint64_t count, uint32_t here) {
  return (count >> kMarkShift) == here ? (count & kCountMask) : 0;
}

#if defined(TQ_TEST_SWITCHES)
std::atomic<void (*)()> between_count_and_request{nullptr};
#endif

}  // namespace

void stop_running_calls(bool on) noexcept {
  // Pairs with the load in enter_stoppable_work (see `stop_asked_by`).
  stop_asked_by.store(on ? process_mark() : 0, std::memory_order_seq_cst);
}

bool running_calls_stop() noexcept {
  const uint32_t by = stop_asked_by.load(std::memory_order_seq_cst);
  return by != 0 && by == process_mark();
}

WorkEntry enter_stoppable_work() noexcept {
  const uint64_t here = process_mark();
  // Counted in before the request is read; pairs with stop_calls_and_wait,
  // which sets the request before it reads the count: either it sees this
  // thread and waits for it, or this thread sees the request. A count under
  // another mark is a parent's and counts no thread of this process.
  uint64_t count = working.load(std::memory_order_relaxed);
  while (!working.compare_exchange_weak(count, (count >> kMarkShift) == here ? count + 1 : (here << kMarkShift) | 1,
                                        std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
#if defined(TQ_TEST_SWITCHES)
  if (void (*hook)() = between_count_and_request.load(std::memory_order_acquire)) hook();
#endif
  if (!running_calls_stop()) return WorkEntry::counted_in;
  leave_stoppable_work();
  return WorkEntry::stopping;
}

void leave_stoppable_work() noexcept {
  const uint32_t here = process_mark();
  uint64_t count = working.load(std::memory_order_relaxed);
  while (threads_in(count, here) != 0 &&
         !working.compare_exchange_weak(count, count - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
}

void stop_calls_and_wait() noexcept {
  stop_running_calls(true);
  const uint32_t here = process_mark();
  // The request is set before the count is read; pairs with
  // enter_stoppable_work. The wait ends by the rule of stoppable work
  // (call_stop.h).
  while (threads_in(working.load(std::memory_order_seq_cst), here) != 0) {
    const timespec pause_for{0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
}

CoreError calls_stopped_error() { return CoreError::internal_bug("the process is exiting"); }

#if defined(TQ_TEST_SWITCHES)
void set_between_count_and_request_hook(void (*hook)()) noexcept {
  between_count_and_request.store(hook, std::memory_order_release);
}
#endif

}  // namespace tq
