#include "util/parallel.h"

#include <tbb/info.h>
#include <tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "util/fork_mark.h"
#include "util/thread_setup.h"

namespace tq {
namespace {

// The loop state of a team in one word, so that a thread claims a task of
// exactly the loop it saw: loop number (high bits), number of tasks and the
// next unclaimed task.
constexpr unsigned kTaskBits = 22;
constexpr uint64_t kTaskMask = (uint64_t{1} << kTaskBits) - 1;
constexpr unsigned kCountShift = kTaskBits;
constexpr unsigned kLoopShift = 2 * kTaskBits;

uint64_t pack(uint64_t loop, uint64_t n_tasks, uint64_t next) {
  return (loop << kLoopShift) | (n_tasks << kCountShift) | next;
}

// How long an idle team thread waits for the next loop: busy at first, then
// yielding its core, then it goes back to the thread pool.
constexpr auto kBusyWait = std::chrono::microseconds(50);
constexpr auto kIdleLimit = std::chrono::microseconds(2000);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

thread_local ParallelTeam* t_team = nullptr;  // the team this thread's loops go to
thread_local int t_in_task = 0;               // > 0 while this thread runs a loop's task

// The mark (util/fork_mark.h) of the process that used the pool first, 0
// before: a process that finds another mark than its own is a fork of one
// that used it. The mark is made before it is recorded, so that a fork in
// between gives a child that has not seen the pool used. Lock-free, as is
// the count of cores below: a child forked at any instant finds them whole.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<uint32_t> pool_user{0};
std::atomic<bool> pool_lost{false};  // known to be a fork of a process that used the pool

}  // namespace

bool pool_usable() noexcept {
  if (pool_lost.load(std::memory_order_relaxed)) return false;
  const uint32_t here = process_mark();
  uint32_t user = pool_user.load(std::memory_order_acquire);
  if (user == here) return true;
  if (user == 0 && pool_user.compare_exchange_strong(user, here, std::memory_order_acq_rel)) return true;
  if (user == here) return true;  // another thread of this process recorded it first
  pool_lost.store(true, std::memory_order_relaxed);
  return false;
}

int machine_concurrency() noexcept {
  // Asked once and kept; threads that ask at once store the same answer.
  // No guard: a child forked while another thread asks asks again.
  static constinit std::atomic<int> cores{0};
  int n = cores.load(std::memory_order_relaxed);
  if (n == 0) {
    n = std::max(1, tbb::info::default_concurrency());
    cores.store(n, std::memory_order_relaxed);
  }
  return n;
}

int pool_concurrency() noexcept {
  if (!pool_usable()) return 1;
  return std::min(std::max(1, tbb::this_task_arena::max_concurrency()), machine_concurrency());
}

bool owns_active_team() noexcept { return t_team != nullptr && t_in_task == 0; }

struct ParallelTeam::State {
  // Each counter on a cache line of its own: the waiting threads read `loop`
  // all the time, finishing tasks write `done`.
  alignas(64) std::atomic<uint64_t> loop{0};  // pack(loop number, n_tasks, next task)
  alignas(64) std::atomic<size_t> done{0};    // tasks of the current loop finished
  alignas(64) std::atomic<int> active{0};     // team threads currently waiting or working
  std::atomic<bool> closing{false};
  // The current loop's body, on a line of its own; written before its loop
  // number is published and stable until all its tasks are done.
  alignas(64) void* ctx = nullptr;
  void (*fn)(void*, size_t) = nullptr;
  int want = 0;  // team threads besides the owner
  tbb::task_group group;

  // Claims and runs tasks of the loop until none is left; true when it ran any.
  bool work() {
    bool ran = false;
    uint64_t s = loop.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t n = (s >> kCountShift) & kTaskMask;
      const uint64_t next = s & kTaskMask;
      if (next >= n) return ran;
      if (!loop.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_acquire)) continue;
      // A claimed task keeps the loop from finishing, so its body stays.
      {
        const ParallelTaskScope in_task;
        fn(ctx, static_cast<size_t>(next));
      }
      done.fetch_add(1, std::memory_order_release);
      ran = true;
      s = loop.load(std::memory_order_acquire);
    }
  }

  void member() {
    using Clock = std::chrono::steady_clock;
    // A thread that cannot be prepared gives its place back before it
    // touches a thread-local; the loop's tasks are claimed by whoever is
    // there, the owner at least.
    if (!prepare_thread()) {
      active.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    // Taken up by a thread that waits inside one of the team's own tasks, or
    // by the owner of a team (this one's, at its end, or another's while it
    // waits): waiting here for later loops would hold that up.
    if (t_in_task > 0 || t_team != nullptr) {
      active.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    auto idle_since = Clock::now();
    unsigned spins = 0;
    while (!closing.load(std::memory_order_acquire)) {
      if (work()) {
        idle_since = Clock::now();
        spins = 0;
        continue;
      }
      cpu_relax();
      if (++spins < 64) continue;
      spins = 0;
      const auto idle = Clock::now() - idle_since;
      if (idle > kIdleLimit) break;
      if (idle > kBusyWait) std::this_thread::yield();
    }
    active.fetch_sub(1, std::memory_order_acq_rel);
  }

  void recruit() {
    int a = active.load(std::memory_order_acquire);
    while (a < want) {
      if (active.compare_exchange_weak(a, a + 1, std::memory_order_acq_rel)) {
        try {
          group.run([this] { member(); });
        } catch (...) {
          active.fetch_sub(1, std::memory_order_acq_rel);  // no thread took that place
          throw;
        }
        a = active.load(std::memory_order_acquire);
      }
    }
  }
};

ParallelTeam::ParallelTeam() {
  if (t_team != nullptr || t_in_task > 0) return;
  const int conc = pool_concurrency();
  if (conc <= 1) return;
  try {
    state_ = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    return;  // loops then run on the thread pool directly
  }
  state_->want = conc - 1;
  t_team = this;
}

ParallelTeam::~ParallelTeam() {
  if (!state_) return;
  t_team = nullptr;
  state_->closing.store(true, std::memory_order_release);
  state_->group.wait();
}

bool ParallelTeam::run(size_t n_tasks, void* ctx, void (*fn)(void*, size_t)) {
  ParallelTeam* team = t_team;
  if (team == nullptr || t_in_task > 0 || n_tasks > kTaskMask) return false;
  State& s = *team->state_;
  try {
    s.recruit();
  } catch (...) {
    // A team thread that could not be queued is simply not there; the
    // tasks are claimed by whoever is.
  }
  s.ctx = ctx;
  s.fn = fn;
  s.done.store(0, std::memory_order_relaxed);
  const uint64_t number = (s.loop.load(std::memory_order_relaxed) >> kLoopShift) + 1;
  s.loop.store(pack(number, n_tasks, 0), std::memory_order_release);
  s.work();
  while (s.done.load(std::memory_order_acquire) < n_tasks) cpu_relax();
  return true;
}

ParallelTaskScope::ParallelTaskScope() { ++t_in_task; }
ParallelTaskScope::~ParallelTaskScope() { --t_in_task; }

}  // namespace tq
