#pragma once
// Values derived on first use and kept: LazyValue, kept with an owner that is
// shared read-only between threads, and process_value, kept for the life of
// the process.
//
// Neither holds a lock while it builds: nothing that a fork could catch held.
//
// LazyValue builds once per process. A thread that finds no value marks the
// slot "being built by the process with mark M" (util/fork_mark.h) with a
// compare-and-swap, looks once more for a value published meanwhile,
// builds, publishes the value and clears the mark. A thread of the same
// process that finds the mark waits until the value is published or the
// mark is cleared: a build that failed or unwound clears it without a
// value, and the next thread that finds the slot free builds. A forked child
// has another mark and takes its parent's for none: the parent's builder is
// not among the child's threads and will never publish in it, so the child
// builds the value itself. A waiting thread is stoppable work like any
// other (util/call_stop.h): it looks at the stop request before each wait
// and throws calls_stopped_error() when running calls are asked to stop.
//
// The wait is a futex wait on the mark, which the builder wakes when its
// build ends; each wait lasts at most 5 ms, after which the waiter looks at
// the stop request and the slot again. A waiter thus takes no CPU but one
// system call per 5 ms and returns as soon as the build ends (within 5 ms
// were a wake ever missed); the builder pays one system call, the wake, and
// the slot one word beside its pointer. make() must not get() the slot it
// builds: its thread would wait for itself. For the same reason, a make()
// that runs parallel loops runs them isolated (run_isolated,
// util/parallel.h), so that its thread, while it waits for them, takes no
// unrelated task that could read the slot.
//
// process_value builds without a mark: concurrent first calls may each
// build, and all of them return the one published first, so make() must
// give the same value on every call and have no effect besides its result.
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "util/fork_mark.h"

namespace tq {

// The value in `slot`, built by make() (returning a T) when the slot is
// empty, and kept for the life of the process. Meant for a function-local
// `static constinit std::atomic<const T*>`: such a slot is constant-
// initialised and trivially destructible, so it needs no guard, unlike a
// static with a dynamic initialiser, whose guard is a lock that a fork can
// catch held. When make() throws, the slot stays empty and the exception
// propagates.
template <class T, class Make>
const T& process_value(std::atomic<const T*>& slot, Make&& make) {
  static_assert(std::atomic<const T*>::is_always_lock_free);
  if (const T* ready = slot.load(std::memory_order_acquire)) return *ready;
  // new with a prvalue initialiser: T need not be movable.
  std::unique_ptr<const T> built(new const T(std::forward<Make>(make)()));
  const T* published = nullptr;
  if (slot.compare_exchange_strong(published, built.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *built.release();
  }
  return *published;
}

// A value derived from its owner on first use and kept with it.
//
// The slot is type-erased so that the owner's declaration need not know the
// derived type: every get() on one slot must name the same T. Copies and
// moves of the owner start with an empty slot, so a derived value (which may
// borrow from its owner) never travels to another owner; the owner must not
// change what the value is derived from once it has been built.
class LazyValue {
 public:
  LazyValue() = default;
  LazyValue(const LazyValue&) noexcept {}
  LazyValue(LazyValue&&) noexcept {}
  LazyValue& operator=(const LazyValue&) noexcept {
    reset();
    return *this;
  }
  LazyValue& operator=(LazyValue&&) noexcept {
    reset();
    return *this;
  }
  ~LazyValue() { reset(); }

  // The value, built by make() (returning a T) on the first call of this
  // process; a call that meets the build in progress waits for its value
  // (see the top of this file). When make() throws, the slot stays empty and
  // the exception propagates; a call that waited then builds.
  template <class T, class Make>
  const T& get(Make&& make) const {
    static_assert(std::is_nothrow_destructible_v<T>,
                  "LazyValue keeps a value whose destructor may throw, and destroys it where no exception may leave");
    if (const Held* ready = held_.load(std::memory_order_acquire)) return value_of<T>(ready);
    const uint32_t here = process_mark();
    const std::atomic_ref<uint32_t> building(building_);
    for (;;) {
      uint32_t by = building.load(std::memory_order_acquire);
      if (by == here) {
        wait_for_build(here);
      } else if (building.compare_exchange_strong(by, here, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // The slot is this thread's to build: free, or marked by a process
        // this one was forked from. A build that ended between the first
        // look and the mark has published its value.
        const BuildEnd end{*this};
        if (const Held* ready = held_.load(std::memory_order_acquire)) return value_of<T>(ready);
        std::unique_ptr<const Held> built(new const Typed<T>(std::forward<Make>(make)));
        held_.store(built.get(), std::memory_order_release);
        return value_of<T>(built.release());
      }
      if (const Held* ready = held_.load(std::memory_order_acquire)) return value_of<T>(ready);
    }
  }

 private:
  struct Held {
    virtual ~Held() = default;
  };
  template <class T>
  struct Typed final : Held {
    template <class Make>
    explicit Typed(Make&& make) : value(std::forward<Make>(make)()) {}
    const T value;
  };

  // Clears the mark and wakes the waiters, after the value is published or
  // when the build unwinds.
  struct BuildEnd {
    const LazyValue& slot;
    ~BuildEnd() { slot.end_build(); }
  };

  static_assert(std::atomic<const Held*>::is_always_lock_free);
  static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

  template <class T>
  static const T& value_of(const Held* held) {
    return static_cast<const Typed<T>*>(held)->value;
  }

  // One wait for the build that the process with mark `here` (this one) has
  // in progress: returns when the mark is no longer `here`, when woken, or
  // after at most 5 ms. Throws calls_stopped_error() first when running
  // calls are asked to stop.
  void wait_for_build(uint32_t here) const;
  void end_build() const noexcept;

  // Only for a slot that no other thread can see (assignment or end of its
  // owner). Its build mark is 0 or another process's, which get() takes for
  // none.
  void reset() noexcept { delete held_.exchange(nullptr, std::memory_order_acquire); }

  mutable std::atomic<const Held*> held_{nullptr};
  // The mark of the process whose thread builds the value; 0: none. The
  // word of the futex the waiters wait on.
  alignas(std::atomic_ref<uint32_t>::required_alignment) mutable uint32_t building_ = 0;
};

}  // namespace tq
