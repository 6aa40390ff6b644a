#include "util/thread_setup.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "util/profile.h"

namespace tq {
namespace {

// Well above everything the first uses allocate together (the thread's
// table of thread-local blocks, this library's block, the runtime's
// exception state, the exit-list entries), all of which the C library takes
// from the thread's heap arena; a thread that cannot get this much is not
// prepared now.
constexpr std::size_t kProbeBytes = 64 * 1024;

// The mark of a prepared thread is kept under a thread-specific key rather
// than in a thread_local: reading one of this library's thread_locals would
// itself allocate the block that is being prepared.
struct PreparedMark {
  pthread_key_t key{};
  bool usable = false;
};

char prepared_value;  // the mark of a prepared thread

// The key of the mark, made on first use: the key + 1, kNoKey where none
// could be made, 0 before. Threads that find none at once may each make one;
// the first published is kept and the others delete theirs. Lock-free: a
// child forked at any instant finds the key whole.
static_assert(std::atomic<int64_t>::is_always_lock_free);
constexpr int64_t kNoKey = -1;
constinit std::atomic<int64_t> prepared_key{0};

#if defined(TQ_TEST_SWITCHES)
std::atomic<void (*)()> key_made_hook{nullptr};
#endif

PreparedMark prepared_mark() {
  int64_t k = prepared_key.load(std::memory_order_acquire);
  if (k == 0) {
    pthread_key_t key{};
    const int64_t made = pthread_key_create(&key, nullptr) == 0 ? static_cast<int64_t>(key) + 1 : kNoKey;
#if defined(TQ_TEST_SWITCHES)
    if (void (*hook)() = key_made_hook.load(std::memory_order_acquire)) hook();
#endif
    if (prepared_key.compare_exchange_strong(k, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      k = made;
    } else if (made != kNoKey) {
      pthread_key_delete(key);
    }
  }
  if (k == kNoKey) return PreparedMark{};
  return PreparedMark{static_cast<pthread_key_t>(k - 1), true};
}

#if defined(TQ_TEST_SWITCHES)
// Read by pool threads while a test turns refusing on or off; `refuser`, the
// thread that turned it on, is written before `refusing` is set.
std::atomic<bool> refusing{false};
std::atomic<pthread_t> refuser{};

bool refused() noexcept {
  return refusing.load(std::memory_order_acquire) &&
         !pthread_equal(refuser.load(std::memory_order_relaxed), pthread_self());
}

// Fresh threads still to be prepared before one is refused; none is while
// it is kNoneRefused.
constexpr std::size_t kNoneRefused = SIZE_MAX;
std::atomic<std::size_t> fresh_before_refusal{kNoneRefused};

// Whether the calling fresh thread is the one to refuse.
bool refused_as_the_one() noexcept {
  std::size_t left = fresh_before_refusal.load(std::memory_order_acquire);
  while (left != kNoneRefused) {
    const std::size_t next = left == 0 ? kNoneRefused : left - 1;
    if (fresh_before_refusal.compare_exchange_weak(left, next, std::memory_order_acq_rel)) return left == 0;
  }
  return false;
}
#else
// Without the test switches, no thread is ever refused.
bool refused() noexcept { return false; }
bool refused_as_the_one() noexcept { return false; }
#endif

}  // namespace

bool thread_prepared() noexcept {
  if (refused()) return false;
  const PreparedMark mark = prepared_mark();
  return mark.usable && pthread_getspecific(mark.key) != nullptr;
}

bool prepare_thread() noexcept {
  if (refused()) return false;
  const PreparedMark mark = prepared_mark();
  if (mark.usable && pthread_getspecific(mark.key) != nullptr) return true;
  if (refused_as_the_one()) return false;
  // Kept through a volatile, so that the pair is not optimised away.
  void* volatile probe = std::malloc(kProbeBytes);
  if (probe == nullptr) return false;
  std::free(probe);
  // The runtime's exception state, which the first throw would allocate.
  // The function is declared const, so its result must be kept for the call
  // to stay.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  (void)globals;
  // This library's thread-local block; the profile table also puts its
  // destructor on the thread's exit list.
  (void)profile_phases();
  // Without a key (the process ran out of them) the next call prepares
  // again, which finds everything in place.
  if (mark.usable) (void)pthread_setspecific(mark.key, &prepared_value);
  return true;
}

#if defined(TQ_TEST_SWITCHES)
void refuse_thread_preparation(bool on) noexcept {
  if (on) refuser.store(pthread_self(), std::memory_order_relaxed);
  refusing.store(on, std::memory_order_release);
}

void refuse_one_thread_preparation(std::size_t skip) noexcept {
  fresh_before_refusal.store(skip, std::memory_order_release);
}

void make_prepared_key_anew(void (*hook)()) noexcept {
  key_made_hook.store(hook, std::memory_order_release);
  prepared_key.store(0, std::memory_order_release);
}
#endif

}  // namespace tq
