#include "util/thread_setup.h"

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <chrono>
#include <mutex>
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

}  // namespace
}  // namespace tq
