#pragma once
// A thread's allocations, watched by a test.
//
// A test program that includes this header (in its one source file) has the
// global operator new and delete replaced by ones on malloc and free which,
// while a HeapWatch is open on the calling thread, log every allocation the
// thread makes and the moment each of the buffers the test names is freed,
// also of every buffer of at least a given size that the thread makes. They
// allocate nothing themselves: the log keeps the first kRoom allocations and
// counts the rest.
//
// A moment is a reading of the test's own clock, a count of events that the
// work under watch makes (e.g. its looks at the stop request, stop_checks.h),
// so that a test can tell what the work had done when a buffer went.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tq::testing {

class HeapWatch;

// The watch open on this thread, if any.
inline thread_local HeapWatch* open_heap_watch = nullptr;

class HeapWatch {
 public:
  static constexpr size_t kRoom = 1024;
  static constexpr uint64_t kNever = ~uint64_t{0};

  // Opens the watch on the calling thread until it is destroyed; `clock`
  // (null: every moment is 0) is read at each entry of the log.
  explicit HeapWatch(uint64_t (*clock)() = nullptr) : clock_(clock), outer_(open_heap_watch) {
    open_heap_watch = this;
  }
  ~HeapWatch() { open_heap_watch = outer_; }
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // Names a buffer whose freeing is to be logged (at most kRoom of them).
  void watch(const void* buffer) { watch(buffer, 0); }

  // From now on, names every buffer of at least `bytes` that the thread
  // allocates, as it is made.
  void watch_from(size_t bytes) { watch_from_ = bytes; }

  // The buffers named so far; of the i-th, its size (0 for one named by
  // watch()) and the moment it was named.
  size_t watched() const { return watched_; }
  size_t watched_bytes(size_t i) const { return watched_at_[i].bytes; }
  uint64_t named_at(size_t i) const { return watched_at_[i].named; }

  // Allocations made on this thread while the watch is open.
  size_t allocations() const { return allocations_; }
  // Of the first kRoom of them: the bytes asked for, the buffer and the moment.
  size_t bytes_of(size_t i) const { return log_[i].bytes; }
  const void* buffer_of(size_t i) const { return log_[i].buffer; }
  uint64_t moment_of(size_t i) const { return log_[i].moment; }

  // The moment the i-th watched buffer was freed, or kNever.
  uint64_t freed_at(size_t i) const { return watched_at_[i].freed; }

  void on_allocate(const void* buffer, size_t bytes) {
    if (allocations_ < kRoom) log_[allocations_] = {bytes, buffer, now()};
    ++allocations_;
    if (bytes >= watch_from_) watch(buffer, bytes);
  }
  void on_free(const void* buffer) {
    for (size_t i = 0; i < watched_; ++i) {
      if (watched_at_[i].buffer == buffer && watched_at_[i].freed == kNever) {
        watched_at_[i].freed = now();
        return;
      }
    }
  }

 private:
  uint64_t now() const { return clock_ != nullptr ? clock_() : 0; }

  void watch(const void* buffer, size_t bytes) {
    if (watched_ < kRoom) watched_at_[watched_++] = {buffer, bytes, now(), kNever};
  }

  struct Entry {
    size_t bytes;
    const void* buffer;
    uint64_t moment;
  };
  struct Watched {
    const void* buffer;
    size_t bytes;
    uint64_t named;
    uint64_t freed;
  };

  uint64_t (*clock_)();
  HeapWatch* outer_;
  size_t allocations_ = 0;
  Entry log_[kRoom] = {};
  size_t watched_ = 0;
  Watched watched_at_[kRoom] = {};
  size_t watch_from_ = ~size_t{0};
};

}  // namespace tq::testing

// Both halves sit on malloc and free; the compiler cannot see that they pair.
// The forms that throw nothing are replaced too: a sanitizer's own would
// not pair with the delete here. (The array forms call these by default,
// or pair with the sanitizer's own deletes.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (tq::testing::HeapWatch* w = tq::testing::open_heap_watch; w != nullptr && p != nullptr) w->on_allocate(p, n);
  return p;
}
void* operator new(std::size_t n) {
  if (void* p = operator new(n, std::nothrow)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (tq::testing::HeapWatch* w = tq::testing::open_heap_watch; w != nullptr && p != nullptr) w->on_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
