#include "util/thread_pool.h"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "util/parallel.h"
#include "util/thread_setup.h"

namespace tq {
namespace {

// Callers that can be inside the shared pool at once, each on a slot of its
// own: one that found no free slot would have its call run by another thread.
constexpr int kSharedPoolCallers = 256;

// One thread of a pool. It waits inside the arena it is sent to, taking that
// arena's tasks, until it is sent elsewhere.
struct PoolThread {
  enum class State { kStarting, kRunning, kEnded };

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  tbb::task_arena* target = nullptr;        // where it is to be
  tbb::task_arena* inside = nullptr;        // where it is, or is entering
  std::optional<tbb::task_handle> release;  // while it waits inside: ending it ends the wait
  State state = State::kStarting;
  bool lent = false;                           // guarded by the shared pool's mutex
  std::atomic<bool>* pool_complete = nullptr;  // cleared when the thread ends
};

// Sends the thread to `to`: its wait where it is ends as soon as it has
// finished the task it is running, if any.
void send(PoolThread& t, tbb::task_arena* to) {
  {
    const std::lock_guard lock(t.mutex);
    t.target = to;
    t.release.reset();
  }
  t.changed.notify_all();
}

// Waits inside `arena` until the thread is sent elsewhere; false when it
// could not enter (no memory for its state there).
bool wait_inside(PoolThread& t, tbb::task_arena& arena) {
  try {
    arena.execute([&] {
      tbb::task_group group;
      {
        const std::lock_guard lock(t.mutex);
        if (t.target != &arena) return;  // sent elsewhere before it got here
        // A task that is never run keeps the group's wait going; ending the
        // handle ends it.
        t.release.emplace(group.defer([] {}));
        t.state = PoolThread::State::kRunning;
      }
      t.changed.notify_all();
      group.wait();
    });
    return true;
  } catch (...) {
    return false;
  }
}

void* pool_thread_main(void* arg) {
  PoolThread& t = *static_cast<PoolThread*>(arg);
  // Before anything of ours, or of the thread library, touches the thread's
  // storage: a thread that cannot be prepared takes no task.
  bool running = prepare_thread();
  while (running) {
    tbb::task_arena* arena = nullptr;
    {
      const std::lock_guard lock(t.mutex);
      arena = t.target;
      t.inside = arena;
    }
    running = wait_inside(t, *arena);
    {
      const std::lock_guard lock(t.mutex);
      t.inside = nullptr;
    }
    t.changed.notify_all();
  }
  t.pool_complete->store(false, std::memory_order_release);
  {
    const std::lock_guard lock(t.mutex);
    t.state = PoolThread::State::kEnded;
  }
  t.changed.notify_all();
  return nullptr;
}

// The shared pool: its arena and its threads. Made once and never released
// (its threads live as long as the process, and so does every PoolThread
// made, each read by its thread until the end).
struct SharedPool {
  explicit SharedPool(size_t n_threads) : wanted(n_threads), arena(slots(n_threads), slots(n_threads)) {
    arena.initialize();
  }
  static int slots(size_t n_threads) { return static_cast<int>(n_threads) + kSharedPoolCallers; }
  const size_t wanted;
  tbb::task_arena arena;
  std::mutex mutex;                   // one start at a time; guards `threads` and each thread's `lent`
  std::vector<PoolThread*> threads;   // those that came up; some may have ended since
  std::vector<PoolThread*> ended;     // the others: each read by its thread to its end
  std::atomic<bool> complete{false};  // every wanted thread came up and none has ended
};

std::mutex shared_mutex;  // guards the making of the shared pool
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

bool ended(PoolThread& t) {
  const std::lock_guard lock(t.mutex);
  return t.state == PoolThread::State::kEnded;
}

// Starts one thread with the thread library's stack size, sent to the shared
// arena, and waits until it is inside or has ended.
void start_one(SharedPool& pool, StartFailure start_failed) {
  PoolThread* t = nullptr;
  try {
    pool.threads.reserve(pool.threads.size() + 1);
    pool.ended.reserve(pool.ended.size() + 1);
    t = new PoolThread;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("worker start");
  }
  t->target = &pool.arena;
  t->pool_complete = &pool.complete;
  const size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    if (stack > 0) rc = pthread_attr_setstacksize(&attr, stack);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    if (rc == 0) rc = pthread_create(&handle, &attr, pool_thread_main, t);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete t;  // no thread ever saw it
    throw start_failed(fmt("thread start failed: {}", std::system_category().message(rc)));
  }
  std::unique_lock lock(t->mutex);
  t->changed.wait(lock, [t] { return t->state != PoolThread::State::kStarting; });
  const bool up = t->state == PoolThread::State::kRunning;
  lock.unlock();
  (up ? pool.threads : pool.ended).push_back(t);  // room reserved above
  if (!up) throw CoreError::allocation_failed("worker thread storage");
}

// Starts the shared pool's missing threads (all, the first time; later those
// that ended), one after the other.
void start_missing(SharedPool& pool, StartFailure start_failed) {
  if (pool.complete.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(pool.mutex);
  try {
    pool.ended.reserve(pool.ended.size() + pool.threads.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("worker start");
  }
  for (PoolThread*& t : pool.threads) {
    if (!ended(*t)) continue;
    pool.ended.push_back(t);
    t = nullptr;
  }
  std::erase(pool.threads, nullptr);
  while (pool.threads.size() < pool.wanted) start_one(pool, start_failed);
  pool.complete.store(true, std::memory_order_release);
}

// The shared pool, with every thread it wants started.
SharedPool& started_shared(StartFailure start_failed) {
  SharedPool& pool = shared();
  start_missing(pool, start_failed);
  return pool;
}

// The lent threads of an own pool go back to the shared arena when it ends,
// and have left its arena before the arena goes.
struct Lent {
  SharedPool& pool;
  tbb::task_arena& own;
  std::vector<PoolThread*> threads;

  ~Lent() {
    for (PoolThread* t : threads) send(*t, &pool.arena);
    for (PoolThread* t : threads) {
      std::unique_lock lock(t->mutex);
      t->changed.wait(lock, [&] { return t->inside != &own; });
    }
    const std::lock_guard lock(pool.mutex);
    for (PoolThread* t : threads) t->lent = false;
  }
};

}  // namespace

size_t shared_pool_threads() {
  if (!pool_usable()) return 0;
  return static_cast<size_t>(std::max(1, tbb::info::default_concurrency())) - 1;
}

void run_on_shared_pool(const std::function<void()>& body) {
  if (!pool_usable()) {
    body();
    return;
  }
  started_shared(&worker_start_error).arena.execute(body);
}

void run_on_own_pool(size_t threads, const std::function<void()>& body, StartFailure start_failed) {
  if (!pool_usable()) {
    body();
    return;
  }
  SharedPool& pool = started_shared(start_failed);
  // Threads beyond the machine's cores would only take turns.
  const int slots = static_cast<int>(std::clamp<size_t>(threads, 1, pool.wanted + 1));
  std::optional<tbb::task_arena> own;
  try {
    own.emplace(slots, slots);
    own->initialize();
  } catch (const std::exception& e) {
    throw start_failed(e.what());
  }
  Lent lent{pool, *own, {}};
  {
    const std::lock_guard lock(pool.mutex);
    try {
      lent.threads.reserve(static_cast<size_t>(slots - 1));
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("worker pool");
    }
    for (PoolThread* t : pool.threads) {
      if (lent.threads.size() + 1 >= static_cast<size_t>(slots)) break;
      if (t->lent || ended(*t)) continue;
      t->lent = true;
      lent.threads.push_back(t);
    }
  }
  for (PoolThread* t : lent.threads) send(*t, &*own);
  own->execute(body);
}

}  // namespace tq
