#pragma once
// Deterministic parallel loops over fixed chunks on the current oneTBB arena.
//
// Work is cut into chunks whose bounds depend only on the input size, never on
// the thread count; partial results are combined in chunk order, and when
// several chunks fail the error of the lowest chunk is rethrown. These run
// inside a tbb::task_arena of any size (including one thread).
//
// The rule of this layer: every parallel construct (the loops below, a
// ParallelTeam, the bag loop, explanation's sweeps) completes on its calling
// thread alone; other threads only speed it up. The caller runs every task
// that no other thread has taken, never waits for a thread to come, and
// waits only for tasks that another thread is running. So a construct
// finishes in an arena that no other thread can enter (one slot, or every
// pool thread busy elsewhere), and no number of callers can stall one.
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/call_stop.h"
#include "util/core_error.h"
#include "util/thread_setup.h"

namespace tq {

// InternalBug "could not start the worker threads: {}" with the thread
// library's own text.
inline CoreError worker_start_error(std::string_view reason) {
  return CoreError::internal_bug(fmt("could not start the worker threads: {}", reason));
}

// Whether this process can use the thread pool. A child forked from a
// process that had used it cannot: the fork copies the pool's shared state
// (which counts threads the child does not have, and may hold a lock that one
// of them had taken) but none of its threads, so any use of it there could
// wait forever. Such a child runs every loop below on the calling thread;
// results do not depend on the number of threads, so they are the same. A
// child forked before the pool's first use gets a pool of its own.
bool pool_usable() noexcept;

// The cores that the process may use (its CPU affinity), as the thread
// library counts them (at least 1), read once.
int machine_concurrency() noexcept;

// The concurrency of the calling thread's arena, at most the machine's
// cores; 1 where the pool is not usable.
int pool_concurrency() noexcept;

// Whether the calling thread owns an active ParallelTeam and is not running
// one of a loop's tasks: its loops then go to the team.
bool owns_active_team() noexcept;

// f(), isolated: while the calling thread waits for the loops that f starts,
// it takes no unrelated task of the pool. Where the pool is not usable there
// is nothing to isolate from. A team's owner does not wait for its loops in
// the thread library, so there is nothing to isolate either; and the team
// queues its members' tasks in the isolation that its end waits in, which
// must stay the one the team was made in (see ParallelTeam).
template <class F>
decltype(auto) run_isolated(F&& f) {
  using R = std::invoke_result_t<F&&>;
  static_assert(std::is_void_v<R> || std::is_nothrow_destructible_v<R>,
                "run_isolated keeps a value whose destructor may throw (the thread library holds the result), and "
                "destroys it where no exception may leave");
  if (!pool_usable() || owns_active_team()) return std::forward<F>(f)();
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

// One T per thread that asks for it, made (default-constructed) on the
// thread's first local().
template <class T>
class PerThread {
  static_assert(std::is_nothrow_destructible_v<T>,
                "PerThread keeps a value whose destructor may throw, and destroys it where no exception may leave");

 public:
  PerThread() {
    if (pool_usable()) per_thread_.emplace();
  }
  T& local() {
    if (per_thread_) return per_thread_->local();
    if (!only_) only_.emplace();
    return *only_;
  }

 private:
  // Where the pool is not usable, one thread and one T: the per-thread
  // storage allocates through the thread library's allocator, which a fork
  // may have caught holding a lock.
  std::optional<T> only_;
  std::optional<tbb::enumerable_thread_specific<T>> per_thread_;
};

// The error of a loop whose task met a pool thread that could not be
// prepared (util/thread_setup.h). Such a thread runs none of this library's
// code: its first exception or thread-local would end the process.
inline CoreError unprepared_worker_error() { return CoreError::allocation_failed("worker thread storage"); }

// Records `task` as the lowest failed one when it is below the current one.
// Relaxed: the value is read after the loop has joined, or only to skip work.
inline void note_lowest(std::atomic<size_t>& lowest, size_t task) {
  size_t seen = lowest.load(std::memory_order_relaxed);
  while (task < seen && !lowest.compare_exchange_weak(seen, task, std::memory_order_relaxed)) {
  }
}

struct ChunkRange {
  size_t index;  // chunk number, 0-based
  size_t begin;  // first item
  size_t end;    // one past the last item
};

inline size_t chunk_count(size_t n, size_t chunk) { return chunk == 0 ? 0 : (n + chunk - 1) / chunk; }

inline ChunkRange chunk_at(size_t n, size_t chunk, size_t i) {
  const size_t b = i * chunk;
  return {i, b, std::min(n, b + chunk)};
}

// While a ParallelTeam lives on a thread, that thread's parallel loops go to
// a team of the arena's threads that stay awake between loops and claim the
// loop's tasks as they come, instead of being woken for every loop (which
// costs tens of microseconds per loop on some machines). An idle team thread
// goes back to the thread pool after about 2 ms; a thread that cannot be
// prepared (util/thread_setup.h) does not join. Which thread runs a task
// never changes what the task computes. Loops started inside a task, and on
// a thread without a team, run on the thread pool as before; a team made
// while one is already active on the thread, inside a task, or in an arena
// of one thread does nothing.
//
// Members are asked for with tasks of the thread library, queued by the
// owner whenever a loop finds fewer awake than the arena has threads. The
// owner claims a loop's tasks as the members do, and its end ends every
// member's wait and runs itself, as a no-op, each member task that no thread
// took: those tasks carry the isolation the team was made in (run_isolated
// does not isolate anew while the team is active), which is the one its end
// waits in. So a team completes on its owner alone.
class ParallelTeam {
 public:
  ParallelTeam();
  ~ParallelTeam();
  ParallelTeam(const ParallelTeam&) = delete;
  ParallelTeam& operator=(const ParallelTeam&) = delete;

  // Runs fn(ctx, t) for t = 0..n_tasks-1 on the calling thread's team and
  // returns true, or returns false at once when the thread has no team for
  // it. fn must not throw.
  static bool run(size_t n_tasks, void* ctx, void (*fn)(void*, size_t));

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Marks the calling thread as running a loop's task while it lives.
class ParallelTaskScope {
 public:
  ParallelTaskScope();
  ~ParallelTaskScope();
  ParallelTaskScope(const ParallelTaskScope&) = delete;
  ParallelTaskScope& operator=(const ParallelTaskScope&) = delete;
};

// Runs body(task) for task = 0..n_tasks-1, in parallel. Every task runs to
// completion (or failure); afterwards the lowest failing task's exception is
// rethrown. While running calls are asked to stop (util/call_stop.h), each
// task fails with that error instead of running. A pool thread that cannot
// be prepared runs no task: the tasks it took fail as unprepared_worker_error.
// The calling thread must be prepared (every call from Python is, and so is
// every task of these loops).
template <class Body>
void parallel_tasks(size_t n_tasks, Body&& body) {
  if (n_tasks == 0) return;
  if (n_tasks == 1) {
    stop_if_asked();
    body(size_t{0});
    return;
  }
  std::vector<std::exception_ptr> errors;
  try {
    errors.resize(n_tasks);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("parallel task error slots");
  }
  auto one = [&](size_t t) {
    try {
      stop_if_asked();
      body(t);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  using One = decltype(one);
  // The lowest task that an unprepared thread took and did not run.
  std::atomic<size_t> not_run{n_tasks};
  if (!pool_usable()) {
    for (size_t t = 0; t < n_tasks; ++t) one(t);
  } else if (!ParallelTeam::run(n_tasks, &one, [](void* ctx, size_t t) { (*static_cast<One*>(ctx))(t); })) {
    // Every exception of the tasks is caught inside them, so whatever leaves
    // parallel_for comes from the thread library itself.
    try {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n_tasks, 1), [&](const tbb::blocked_range<size_t>& r) {
        // Before anything of ours touches the thread's storage.
        if (!prepare_thread()) {
          note_lowest(not_run, r.begin());
          return;
        }
        const ParallelTaskScope in_task;
        for (size_t t = r.begin(); t != r.end(); ++t) one(t);
      });
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("parallel task");
    } catch (const std::exception& e) {
      throw worker_start_error(e.what());
    }
  }
  const size_t first_not_run = not_run.load();
  for (size_t t = 0; t < n_tasks; ++t) {
    if (t == first_not_run) throw unprepared_worker_error();
    if (errors[t]) std::rethrow_exception(errors[t]);
  }
}

// Least items of one task: consecutive chunks share a task until it holds
// this many, so that a small input runs on the calling thread instead of
// waking the pool for a few microseconds of work. Which task runs a chunk
// never changes the chunk's bounds or its result.
inline constexpr size_t kMinTaskItems = 16384;

// Chunks per task for chunks of `chunk` items.
inline size_t chunks_per_task(size_t chunk, size_t min_items) {
  return chunk == 0 ? 1 : std::max<size_t>(1, chunk_count(min_items, chunk));
}

// Runs body(ChunkRange) over [0, n) cut into chunks of `chunk` items, at
// least min_items items per task. Every chunk runs; afterwards the lowest
// failing chunk's exception is rethrown.
template <class Body>
void parallel_chunks(size_t n, size_t chunk, Body&& body, size_t min_items = kMinTaskItems) {
  const size_t nc = chunk_count(n, chunk);
  const size_t per_task = chunks_per_task(chunk, min_items);
  if (per_task == 1) {
    parallel_tasks(nc, [&](size_t i) { body(chunk_at(n, chunk, i)); });
    return;
  }
  // A task runs its chunks in order and keeps the first (lowest) failure, so
  // the lowest failing task carries the lowest failing chunk's error.
  parallel_tasks(chunk_count(nc, per_task), [&](size_t t) {
    std::exception_ptr first;
    const size_t end = std::min(nc, (t + 1) * per_task);
    for (size_t i = t * per_task; i < end; ++i) {
      try {
        body(chunk_at(n, chunk, i));
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  });
}

// Computes one partial result per chunk with make(ChunkRange) -> T, in
// parallel, and hands them to fold(T&&) strictly in chunk order. At most a
// bounded window of partial results is alive at a time, so memory does not
// grow with the number of chunks. The result bits are those of a serial
// ordered fold. An error stops the fold at the lowest failing chunk.
template <class T, class Make, class Fold>
void fold_chunks_in_order(size_t n, size_t chunk, Make&& make, Fold&& fold) {
  static_assert(std::is_nothrow_destructible_v<T>,
                "fold_chunks_in_order keeps a value whose destructor may throw, and destroys it where no exception "
                "may leave");
  const size_t nc = chunk_count(n, chunk);
  if (nc == 0) return;
  if (nc == 1) {
    fold(make(chunk_at(n, chunk, 0)));
    return;
  }
  const size_t conc = static_cast<size_t>(pool_concurrency());
  const size_t window = std::max<size_t>(2, 2 * conc);
  std::vector<std::optional<T>> slots(std::min(window, nc));
  for (size_t start = 0; start < nc; start += window) {
    const size_t cnt = std::min(window, nc - start);
    const size_t per_task = chunks_per_task(chunk, kMinTaskItems);
    parallel_tasks(chunk_count(cnt, per_task), [&](size_t t) {
      std::exception_ptr first;
      const size_t end = std::min(cnt, (t + 1) * per_task);
      for (size_t k = t * per_task; k < end; ++k) {
        try {
          slots[k].emplace(make(chunk_at(n, chunk, start + k)));
        } catch (...) {
          if (!first) first = std::current_exception();
        }
      }
      if (first) std::rethrow_exception(first);
    });
    for (size_t k = 0; k < cnt; ++k) {
      fold(std::move(*slots[k]));
      slots[k].reset();
    }
  }
}

}  // namespace tq
