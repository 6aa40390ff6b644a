#pragma once
// A value derived from its owner on first use and kept with it, for owners
// that are shared read-only between threads.
//
// The slot is type-erased so that the owner's declaration need not know the
// derived type: every get() on one slot must name the same T. Copies and
// moves of the owner start with an empty slot, so a derived value (which may
// borrow from its owner) never travels to another owner; the owner must not
// change what the value is derived from once it has been built.
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tq {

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

  // The value, built by make() (returning a T) on the first call. Concurrent
  // first calls build it once; the others wait for it. When make() throws,
  // the slot stays empty and the exception propagates.
  template <class T, class Make>
  const T& get(Make&& make) const {
    static_assert(std::is_nothrow_destructible_v<T>,
                  "LazyValue keeps a value whose destructor may throw, and destroys it where no exception may leave");
    if (const void* p = ready_.load(std::memory_order_acquire)) return *static_cast<const T*>(p);
    std::lock_guard lock(mutex_);
    if (!value_) {
      auto built = std::make_shared<const T>(std::forward<Make>(make)());
      value_ = built;
      ready_.store(built.get(), std::memory_order_release);
    }
    return *static_cast<const T*>(value_.get());
  }

 private:
  // Only for a slot that no other thread can see (assignment of its owner).
  void reset() noexcept {
    ready_.store(nullptr, std::memory_order_relaxed);
    value_.reset();
  }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const void> value_;        // guarded by mutex_
  mutable std::atomic<const void*> ready_{nullptr};  // value_.get() once built
};

}  // namespace tq
