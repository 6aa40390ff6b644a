#include "util/parallel.h"

#include <tbb/global_control.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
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

constexpr auto kWorkerStartWait = std::chrono::milliseconds(20);

// Address space that the start of pool workers takes besides their stacks.
// Each takes the thread library's state for it and the C library's first
// blocks for it, about 16 KiB under an address-space limit (where the C
// library makes no heap of its own for the thread); eight times that here.
// And the thread library's allocator, which the workers' state comes from,
// grows by four regions of 1 MiB at a time.
constexpr size_t kWorkerStartBytes = 128 * 1024;
constexpr size_t kPoolAllocatorStep = 4 * 1024 * 1024;

thread_local ParallelTeam* t_team = nullptr;  // the team this thread's loops go to
thread_local int t_in_task = 0;               // > 0 while this thread runs a loop's task

}  // namespace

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
    // Taken up by a thread that waits inside one of the team's own tasks:
    // waiting here for later loops would hold that task up.
    if (t_in_task > 0) {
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
  const int conc = tbb::this_task_arena::max_concurrency();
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

class WorkerSetup::Observer final : public tbb::task_scheduler_observer {
 public:
  Observer() = default;
  explicit Observer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}
  ~Observer() override { observe(false); }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // A thread that cannot be prepared now (memory already short) is tried
  // again by every task of ours it takes, and runs none until it is.
  void on_scheduler_entry(bool is_worker) override {
    if (prepare_thread() && is_worker) mark_prepared_worker();
  }
};

bool pool_workers_ready() noexcept {
  const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return allowed <= 1 || static_cast<size_t>(prepared_workers()) >= allowed - 1;
}

bool room_for_worker_start(size_t workers) noexcept {
  if (workers == 0) return true;
  // A mapping that is never touched costs no memory, only address space.
  const size_t bytes = kPoolAllocatorStep + workers * kWorkerStartBytes;
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

void start_workers() {
  const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int conc = static_cast<int>(
      std::min<size_t>(static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())), allowed));
  if (conc <= 1 || pool_workers_ready()) return;
  // A worker that runs out of memory while it starts, before it runs any
  // code of ours (it may be starting the next worker), ends the process.
  // So the workers are asked in only when there is room for their start.
  if (!room_for_worker_start(static_cast<size_t>(conc - 1))) {
    throw CoreError::allocation_failed("worker start");
  }
  // One task per thread; each waits until all have arrived or the time is
  // up, so that no thread takes two of them while others are on their way.
  std::atomic<int> arrived{0};
  std::atomic<bool> unprepared{false};
  const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
  try {
    tbb::parallel_for(
        tbb::blocked_range<int>(0, conc, 1),
        [&](const tbb::blocked_range<int>& r) {
          // Its entry has tried already; one more try, now.
          if (!prepare_thread()) unprepared.store(true, std::memory_order_relaxed);
          arrived.fetch_add(static_cast<int>(r.size()), std::memory_order_acq_rel);
          while (arrived.load(std::memory_order_acquire) < conc && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("worker start");
  } catch (const std::exception& e) {
    throw worker_start_error(e.what());
  }
  if (unprepared.load(std::memory_order_relaxed)) throw unprepared_worker_error();
}

namespace {

void start_watching(std::unique_ptr<WorkerSetup::Observer>& observer) {
  try {
    observer->observe(true);
  } catch (...) {
    // A start that failed half way (the calling thread's own scheduler
    // state could not be made) can leave the observer holding a link that
    // its destruction would follow; it is given up instead.
    (void)observer.release();
    throw;
  }
}

}  // namespace

WorkerSetup::WorkerSetup() : observer_(std::make_unique<Observer>()) { start_watching(observer_); }

WorkerSetup::WorkerSetup(tbb::task_arena& arena) : observer_(std::make_unique<Observer>(arena)) {
  start_watching(observer_);
}

WorkerSetup::~WorkerSetup() = default;

ParallelTaskScope::ParallelTaskScope() { ++t_in_task; }
ParallelTaskScope::~ParallelTaskScope() { --t_in_task; }

}  // namespace tq
