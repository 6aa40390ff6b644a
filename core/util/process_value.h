#pragma once
// Values built on first use and kept for the life of the process.
//
// No lock is held while a value is built, so nothing that a fork could
// catch held: concurrent first calls may each build, and all of them return
// the one published first. make() must therefore give the same value on
// every call and have no effect besides its result.
#include <atomic>
#include <memory>
#include <utility>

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

}  // namespace tq
