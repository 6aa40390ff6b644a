#include "util/parallel.h"

#include <tbb/info.h>
#include <tbb/task_group.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// Whether the pool was used, and by which process. The first use marks a
// page that the kernel empties in a forked child (or, where it cannot, keeps
// the process id): a child that finds the pool used but the mark gone is a
// fork of a process that used it. Unlike a fork handler, the mark cannot miss
// a fork that races with the first use, and no lock or once-only
// initialisation here can be caught half-way by a fork.
std::atomic<bool> pool_touched{false};         // copied by a fork, as all memory
std::atomic<uint8_t*> wiped_on_fork{nullptr};  // the mark page; [0] is 1 where the pool was used
std::atomic<pid_t> user_pid{0};                // where no such page could be made
std::atomic<bool> pool_lost{false};            // known to be a fork of a process that used the pool

uint8_t* mark_page() noexcept {
  if (uint8_t* page = wiped_on_fork.load(std::memory_order_acquire)) return page;
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (::madvise(m, size, MADV_WIPEONFORK) != 0) {
    ::munmap(m, size);
    return nullptr;
  }
  uint8_t* expected = nullptr;
  if (!wiped_on_fork.compare_exchange_strong(expected, static_cast<uint8_t*>(m), std::memory_order_acq_rel)) {
    ::munmap(m, size);
    return expected;
  }
  return static_cast<uint8_t*>(m);
}

// Whether the pool was used in this very process (it was used somewhere).
bool used_here() noexcept {
  if (uint8_t* page = wiped_on_fork.load(std::memory_order_acquire)) {
    return __atomic_load_n(page, __ATOMIC_RELAXED) != 0;
  }
  return user_pid.load(std::memory_order_relaxed) == getpid();
}

}  // namespace

bool pool_usable() noexcept {
  if (pool_lost.load(std::memory_order_relaxed)) return false;
  if (pool_touched.load(std::memory_order_acquire)) {
    if (used_here()) return true;
    pool_lost.store(true, std::memory_order_relaxed);
    return false;
  }
  // The first use here: marked before it is recorded as used, so that a fork
  // in between gives a child that has not seen the pool used.
  if (uint8_t* page = mark_page()) {
    __atomic_store_n(page, uint8_t{1}, __ATOMIC_RELAXED);
  } else {
    user_pid.store(getpid(), std::memory_order_relaxed);
  }
  pool_touched.store(true, std::memory_order_release);
  return true;
}

int machine_concurrency() noexcept {
  static const int cores = std::max(1, tbb::info::default_concurrency());
  return cores;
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
