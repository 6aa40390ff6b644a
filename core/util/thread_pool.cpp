#include "util/thread_pool.h"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <system_error>
#include <vector>

#include "util/parallel.h"
#include "util/thread_setup.h"

namespace tq {
namespace {

// Callers that can be inside the shared pool at once, each on a slot of its
// own.
constexpr ptrdiff_t kSharedPoolCallers = 256;

// The stack size of the pools' threads: the thread library's, read when the
// first pool thread starts, and not during any later call. (Threads that
// start at once may each read it; they store the same value.) Lock-free, as
// is the published pool below: a child forked at any instant reads them
// whole and waits for no lock.
static_assert(std::atomic<size_t>::is_always_lock_free);
constexpr size_t kUnread = SIZE_MAX;
constinit std::atomic<size_t> stack_size_read{kUnread};

size_t pool_stack_size() {
  size_t size = stack_size_read.load(std::memory_order_relaxed);
  if (size == kUnread) {
    size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    stack_size_read.store(size, std::memory_order_relaxed);
  }
  return size;
}

// One thread of a pool: started by this library, it prepares its own
// storage, enters the pool's arena once as one of the arena's own threads
// and takes the arena's tasks until it is released; then it leaves the
// arena and ends. Whoever starts one joins it before letting it go.
class PoolThread {
 public:
  // Starts the thread, or throws start_failed with the reason.
  PoolThread(tbb::task_arena& arena, StartFailure start_failed) : arena_(arena) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      const size_t stack = pool_stack_size();
      if (stack > 0) rc = pthread_attr_setstacksize(&attr, stack);
      if (rc == 0) rc = pthread_create(&handle_, &attr, &PoolThread::main, this);
      pthread_attr_destroy(&attr);
    }
    if (rc != 0) throw start_failed(fmt("thread start failed: {}", std::system_category().message(rc)));
  }
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  // Waits until the thread is inside the arena. One that ended without
  // getting there (it could not prepare itself, or had no memory to enter)
  // is joined, and fails the start as running out of memory.
  void wait_until_inside() {
    bool inside = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return state_ != State::kStarting; });
      inside = state_ == State::kInside;
    }
    if (!inside) {
      join();
      throw CoreError::allocation_failed("worker thread storage");
    }
  }

  // Ends the thread's wait inside the arena, once its current task is done.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    hold_.reset();
  }

  // Waits for the thread to end (once; later calls return at once).
  void join() {
    if (!joined_) pthread_join(handle_, nullptr);
    joined_ = true;
  }

 private:
  enum class State { kStarting, kInside, kOut };

  static void* main(void* arg) {
    PoolThread& t = *static_cast<PoolThread*>(arg);
    // Before anything of ours, or of the thread library, touches the
    // thread's storage: a thread that cannot be prepared takes no task.
    if (prepare_thread()) {
      try {
        t.arena_.execute([&t] {
          tbb::task_group group;
          {
            const std::lock_guard lock(t.mutex_);
            if (t.released_) return;
            // A task that is never run keeps the group's wait, and so the
            // thread's taking of the arena's tasks, going; ending the handle
            // ends it.
            t.hold_.emplace(group.defer([] {}));
            t.state_ = State::kInside;
          }
          t.changed_.notify_all();
          group.wait();
        });
      } catch (...) {
        // No memory to enter the arena: the thread ends without having run
        // a task.
      }
    }
    {
      const std::lock_guard lock(t.mutex_);
      t.state_ = State::kOut;
    }
    t.changed_.notify_all();
    return nullptr;
  }

  tbb::task_arena& arena_;
  pthread_t handle_{};
  bool joined_ = false;  // by the one thread that started it
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  State state_ = State::kStarting;
  bool released_ = false;
  std::optional<tbb::task_handle> hold_;  // while it waits inside
};

#if defined(TQ_TEST_SWITCHES)
// The pool threads started so far (pool_threads_started), counted by the
// thread that starts each.
constinit std::atomic<size_t> threads_started{0};
#endif

std::unique_ptr<PoolThread> start_thread(tbb::task_arena& arena, StartFailure start_failed) {
  try {
    std::unique_ptr<PoolThread> t = std::make_unique<PoolThread>(arena, start_failed);
#if defined(TQ_TEST_SWITCHES)
    threads_started.fetch_add(1, std::memory_order_relaxed);
#endif
    return t;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("worker start");
  }
}


// The process-wide pool. Made on first use and kept for the life of the
// process, with its threads.
//
// Invariants:
// - the arena has `wanted` + kSharedPoolCallers slots, all kept for threads
//   that enter it themselves;
// - `threads` are the pool's threads inside the arena, at most `wanted`;
//   once inside, a thread stays there for the life of the process, so
//   `live` (their number) only grows, and a call that finds it below
//   `wanted` starts the missing ones;
// - at most kSharedPoolCallers callers are inside, each holding a place, so
//   every thread that enters the arena finds a slot: no caller's body and no
//   pool thread's wait is ever handed to another thread.
// Lock order: start_mutex, then a PoolThread's own mutex. A place is waited
// for with no lock held.
struct SharedPool {
  explicit SharedPool(size_t n_threads)
      : wanted(n_threads), arena(slots(n_threads), slots(n_threads)) {
    arena.initialize();
  }
  static int slots(size_t n_threads) { return static_cast<int>(n_threads + kSharedPoolCallers); }

  // Starts the threads that are missing, one after the other.
  void start_missing() {
    if (live.load(std::memory_order_acquire) >= wanted) return;
    const std::lock_guard lock(start_mutex);
    try {
      threads.reserve(wanted);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("worker start");
    }
    while (threads.size() < wanted) {
      std::unique_ptr<PoolThread> t = start_thread(arena, &worker_start_error);
      t->wait_until_inside();
      threads.push_back(std::move(t));  // room reserved above
      live.store(threads.size(), std::memory_order_release);
    }
  }

  // Runs body on the calling thread in the arena, on a place of its own.
  void run(const std::function<void()>& body) {
    start_missing();
    places.acquire();
    struct Place {
      SharedPool& pool;
      ~Place() { pool.places.release(); }
    } place{*this};
    arena.execute([&] { tbb::this_task_arena::isolate(body); });
  }

  const size_t wanted;
  tbb::task_arena arena;
  std::counting_semaphore<kSharedPoolCallers> places{kSharedPoolCallers};
  std::mutex start_mutex;
  std::vector<std::unique_ptr<PoolThread>> threads;  // guarded by start_mutex
  std::atomic<size_t> live{0};                       // threads.size()
};

#if defined(TQ_TEST_SWITCHES)
// The shared pool's threads as a test set them; kByTheCores when none did.
constexpr size_t kByTheCores = SIZE_MAX;
std::atomic<size_t> shared_threads_set{kByTheCores};
#endif

std::mutex shared_mutex;  // guards the making of the shared pool
static_assert(std::atomic<SharedPool*>::is_always_lock_free);
std::atomic<SharedPool*> shared_pool{nullptr};

SharedPool& shared() {
  if (SharedPool* made = shared_pool.load(std::memory_order_acquire)) return *made;
  const std::lock_guard lock(shared_mutex);
  if (SharedPool* made = shared_pool.load(std::memory_order_acquire)) return *made;
  std::unique_ptr<SharedPool> pool;
  try {
    pool = std::make_unique<SharedPool>(shared_pool_threads());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("worker pool");
  } catch (const std::exception& e) {
    throw worker_start_error(e.what());
  }
  shared_pool.store(pool.get(), std::memory_order_release);
  return *pool.release();
}

// The threads of an own pool, released and joined, all of them, when it
// goes.
struct OwnThreads {
  std::vector<std::unique_ptr<PoolThread>> threads;

  OwnThreads() = default;
  OwnThreads(const OwnThreads&) = delete;
  OwnThreads& operator=(const OwnThreads&) = delete;
  ~OwnThreads() {
    for (const auto& t : threads) t->release();
    for (const auto& t : threads) t->join();
  }
};

// The pool of one call: its arena and the threads started for it.
//
// Invariants:
// - the arena has `size` slots, all kept for the caller and the pool's
//   size - 1 threads, so that each of them finds one;
// - every thread started has been released and joined before the arena
//   goes (`threads` is declared after `arena`, so it goes first).
// Lock order: a PoolThread's own mutex only.
class OwnPool {
 public:
  OwnPool(size_t size, StartFailure start_failed) : arena_(static_cast<int>(size), static_cast<int>(size)) {
    try {
      arena_.initialize();
      threads_.threads.reserve(size - 1);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("worker pool");
    } catch (const std::exception& e) {
      throw start_failed(e.what());
    }
    // Started together, then waited for.
    for (size_t k = 1; k < size; ++k) threads_.threads.push_back(start_thread(arena_, start_failed));
    for (const auto& t : threads_.threads) t->wait_until_inside();
  }

  void run(const std::function<void()>& body) {
    arena_.execute([&] { tbb::this_task_arena::isolate(body); });
  }

 private:
  tbb::task_arena arena_;
  OwnThreads threads_;
};

}  // namespace

size_t shared_pool_threads() {
  if (!pool_usable()) return 0;
#if defined(TQ_TEST_SWITCHES)
  const size_t set = shared_threads_set.load(std::memory_order_relaxed);
  if (set != kByTheCores) return set;
#endif
  return static_cast<size_t>(machine_concurrency()) - 1;
}

#if defined(TQ_TEST_SWITCHES)
void set_shared_pool_threads(size_t threads) noexcept { shared_threads_set.store(threads, std::memory_order_relaxed); }

size_t pool_threads_started() noexcept { return threads_started.load(std::memory_order_relaxed); }
#endif

void run_on_shared_pool(const std::function<void()>& body) {
  if (!pool_usable()) {
    body();
    return;
  }
  shared().run(body);
}

void run_on_own_pool(size_t threads, const std::function<void()>& body, StartFailure start_failed) {
  if (!pool_usable()) {
    body();
    return;
  }
  // Threads beyond the cores that the process may use would only take turns.
  OwnPool pool(std::clamp<size_t>(threads, 1, static_cast<size_t>(machine_concurrency())), start_failed);
  pool.run(body);
}

}  // namespace tq
