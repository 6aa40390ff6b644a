#include "util/thread_setup.h"

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/parallel.h"

namespace tq {
namespace {

TEST(ThreadSetup, PreparesTheCallingThreadOnly) {
  bool before = true;
  bool first = false;
  bool after = false;
  bool again = false;
  std::thread([&] {
    before = thread_prepared();
    first = prepare_thread();
    after = thread_prepared();
    again = prepare_thread();
  }).join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(first);
  EXPECT_TRUE(after);
  EXPECT_TRUE(again);
  bool other = true;
  std::thread([&] { other = thread_prepared(); }).join();
  EXPECT_FALSE(other);
}

// A thread counts as a prepared pool worker once it is prepared and marked,
// and no longer once it has ended.
TEST(ThreadSetup, AMarkedThreadCountsAsAPreparedWorkerUntilItEnds) {
  const int before = prepared_workers();
  int unprepared = -1;
  int marked = -1;
  std::thread([&] {
    mark_prepared_worker();
    unprepared = prepared_workers();
    EXPECT_TRUE(prepare_thread());
    mark_prepared_worker();
    mark_prepared_worker();
    marked = prepared_workers();
  }).join();
  EXPECT_EQ(unprepared, before);
  EXPECT_EQ(marked, before + 1);
  EXPECT_EQ(prepared_workers(), before);
}

// Runs 64 tasks, each holding on until a second thread has joined the work
// (or a second has passed), and returns, per thread that ran a task, whether
// it was prepared when it did.
std::vector<bool> prepared_per_thread(bool with_team) {
  std::mutex m;
  std::set<std::thread::id> threads;
  std::vector<bool> prepared;
  const auto body = [&](size_t) {
    const bool ready = thread_prepared();
    {
      const std::lock_guard lock(m);
      if (threads.insert(std::this_thread::get_id()).second) prepared.push_back(ready);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      {
        const std::lock_guard lock(m);
        if (threads.size() > 1) break;
      }
      std::this_thread::yield();
    }
  };
  if (with_team) {
    const ParallelTeam team;
    parallel_tasks(64, body);
  } else {
    parallel_tasks(64, body);
  }
  return prepared;
}

struct WatchedArena {
  bool own_arena;  // a task_arena of four threads, or the caller's own arena
  bool with_team;  // the loop goes to a ParallelTeam
};

class WorkerSetupTest : public testing::TestWithParam<WatchedArena> {};

// One test program run per case, so that the pool's workers come to each
// case unprepared.
TEST_P(WorkerSetupTest, EveryThreadJoiningTheArenaIsPreparedBeforeItsTasks) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "no worker threads on one core";
  const WatchedArena c = GetParam();
  std::vector<bool> prepared;
  // On a thread of its own, which nothing has prepared.
  std::thread([&] {
    if (c.own_arena) {
      tbb::task_arena arena(4);
      const WorkerSetup setup(arena);
      arena.execute([&] { prepared = prepared_per_thread(c.with_team); });
    } else {
      const WorkerSetup setup;
      prepared = prepared_per_thread(c.with_team);
    }
  }).join();
  ASSERT_GT(prepared.size(), 1u);
  for (size_t i = 0; i < prepared.size(); ++i) EXPECT_TRUE(prepared[i]) << "thread " << i;
}

INSTANTIATE_TEST_SUITE_P(Arenas, WorkerSetupTest,
                         testing::Values(WatchedArena{true, false}, WatchedArena{true, true},
                                         WatchedArena{false, false}, WatchedArena{false, true}),
                         [](const testing::TestParamInfo<WatchedArena>& info) {
                           return std::string(info.param.own_arena ? "OwnArena" : "CallersArena") +
                                  (info.param.with_team ? "WithTeam" : "");
                         });

// Counts the distinct worker threads that enter an arena.
class WorkerCounter : public tbb::task_scheduler_observer {
 public:
  explicit WorkerCounter(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~WorkerCounter() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    const std::lock_guard lock(m_);
    workers_.insert(std::this_thread::get_id());
  }
  size_t workers() {
    const std::lock_guard lock(m_);
    return workers_.size();
  }

 private:
  std::mutex m_;
  std::set<std::thread::id> workers_;
};

TEST(ThreadSetup, StartWorkersBringsTheArenasWorkersInPrepared) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "no worker threads on one core";
  tbb::task_arena arena(4);
  arena.initialize();
  WorkerCounter counter(arena);
  const WorkerSetup setup(arena);
  arena.execute([] { start_workers(); });
  EXPECT_GE(counter.workers(), 1u);
  std::vector<bool> prepared;
  arena.execute([&] { prepared = prepared_per_thread(false); });
  for (size_t i = 0; i < prepared.size(); ++i) EXPECT_TRUE(prepared[i]) << "thread " << i;
}

// While it lives, every thread but the calling one counts as unprepared and
// cannot be prepared, as when memory is short.
struct RefusedPreparation {
  RefusedPreparation() { refuse_thread_preparation(true); }
  ~RefusedPreparation() { refuse_thread_preparation(false); }
  RefusedPreparation(const RefusedPreparation&) = delete;
  RefusedPreparation& operator=(const RefusedPreparation&) = delete;
};

// Counts the worker threads that have left an arena.
class WorkerExits : public tbb::task_scheduler_observer {
 public:
  explicit WorkerExits(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~WorkerExits() override { observe(false); }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) left.fetch_add(1);
  }
  std::atomic<int> left{0};
};

struct RefusedLoop {
  size_t tasks_run = 0;
  bool all_prepared = true;  // every task ran on a prepared thread
  std::optional<std::string> error;
};

// Runs 64 tasks in an arena of four threads while no thread but the calling
// one can be prepared. A task on the
// calling thread holds on until a task has run on another thread or a
// worker has come and gone again (ten seconds at most), so that the workers
// meet the loop's tasks.
RefusedLoop run_refused_loop(bool with_team) {
  RefusedLoop out;
  std::thread([&] {
    EXPECT_TRUE(prepare_thread());
    const RefusedPreparation refused;
    tbb::task_arena arena(4);
    arena.initialize();
    WorkerExits exits(arena);
    const auto caller = std::this_thread::get_id();
    std::mutex m;
    std::atomic<bool> elsewhere{false};
    const auto body = [&](size_t) {
      {
        const std::lock_guard lock(m);
        ++out.tasks_run;
        out.all_prepared = out.all_prepared && thread_prepared();
      }
      if (std::this_thread::get_id() != caller) {
        elsewhere.store(true);
        return;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!elsewhere.load() && exits.left.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    };
    arena.execute([&] {
      try {
        if (with_team) {
          const ParallelTeam team;
          parallel_tasks(64, body);
        } else {
          parallel_tasks(64, body);
        }
      } catch (const CoreError& e) {
        out.error = e.display();
      }
    });
  }).join();
  return out;
}

// A pool thread whose per-thread storage cannot be made runs none of a
// loop's tasks: the loop reports running out of memory instead.
TEST(ThreadSetup, AnUnpreparedWorkerRunsNoTaskAndTheLoopRunsOutOfMemory) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "no worker threads on one core";
  const RefusedLoop r = run_refused_loop(false);
  EXPECT_TRUE(r.all_prepared);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, "internal bug: worker thread storage allocation failed");
  EXPECT_LT(r.tasks_run, 64u);
}

// A team thread that cannot be prepared leaves the team; the others (the
// owner at least) run every task.
TEST(ThreadSetup, AnUnpreparedTeamThreadLeavesTheTasksToTheOthers) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "no worker threads on one core";
  const RefusedLoop r = run_refused_loop(true);
  EXPECT_TRUE(r.all_prepared);
  EXPECT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.tasks_run, 64u);
}

// A worker that start_workers brings in unprepared fails the call. Tried a
// few times, since a worker may come too late to take one of its tasks.
TEST(ThreadSetup, StartWorkersFailsWhenAWorkerCannotBePrepared) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "no worker threads on one core";
  std::optional<std::string> error;
  std::thread([&] {
    EXPECT_TRUE(prepare_thread());
    const RefusedPreparation refused;
    tbb::task_arena arena(4);
    arena.initialize();
    const WorkerSetup setup(arena);
    for (int attempt = 0; attempt < 50 && !error; ++attempt) {
      arena.execute([&] {
        try {
          start_workers();
        } catch (const CoreError& e) {
          error = e.display();
        }
      });
    }
  }).join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "internal bug: worker thread storage allocation failed");
}

}  // namespace
}  // namespace tq
