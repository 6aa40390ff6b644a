#pragma once
// Values derived on first use and kept: LazyValue, kept with an owner that is
// shared read-only between threads, and process_value, kept for the life of
// the process.
//
// Neither holds a lock while it builds. A thread that finds no value builds
// one and publishes it with a compare-and-swap; when another thread has
// published first, it frees its own and returns the published one. So no
// thread ever waits for another's build, and a child forked while a thread
// of its parent was building (a thread the child does not have) builds the
// value itself instead of waiting for ever. Concurrent first calls may each
// build; make() must therefore give the same value on every call, and have
// no effect besides its result.
#include <atomic>
#include <memory>
#include <type_traits>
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

  // The value, built by make() (returning a T) on the first call. Concurrent
  // first calls may each build one; all of them return the one published
  // first. When make() throws, the slot stays empty and the exception
  // propagates.
  template <class T, class Make>
  const T& get(Make&& make) const {
    static_assert(std::is_nothrow_destructible_v<T>,
                  "LazyValue keeps a value whose destructor may throw, and destroys it where no exception may leave");
    if (const Held* ready = held_.load(std::memory_order_acquire)) return static_cast<const Typed<T>*>(ready)->value;
    std::unique_ptr<const Held> built(new const Typed<T>(std::forward<Make>(make)));
    const Held* published = nullptr;
    if (held_.compare_exchange_strong(published, built.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      published = built.release();
    }
    return static_cast<const Typed<T>*>(published)->value;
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

  // Only for a slot that no other thread can see (assignment or end of its
  // owner).
  void reset() noexcept { delete held_.exchange(nullptr, std::memory_order_acquire); }

  mutable std::atomic<const Held*> held_{nullptr};
};

}  // namespace tq
