#include "util/thread_setup.h"

#include <gtest/gtest.h>
#include <pthread.h>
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

#include "child_run.h"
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

// The keys that this process can still create.
int keys_left() {
  std::vector<pthread_key_t> keys;
  pthread_key_t key{};
  while (pthread_key_create(&key, nullptr) == 0) keys.push_back(key);
  for (const pthread_key_t k : keys) pthread_key_delete(k);
  return static_cast<int>(keys.size());
}

// The first thread to make the key is held, once it has made it, until
// another thread has made and published its own.
namespace racing_key {
std::atomic<bool> held{false};
std::atomic<bool> published{false};

void hold_the_first() {
  if (held.exchange(true)) return;
  while (!published.load()) std::this_thread::yield();
}
}  // namespace racing_key

// Threads that race to make the key of the prepared mark keep one: a thread
// whose key was not published deletes it.
TEST(ThreadSetup, ThreadsRacingToMakeTheKeyLeaveOneKeyMade) {
  EXPECT_EQ(testing::in_child(
                [] {
    std::thread([] {}).join();  // whatever a first thread makes, made before the count
    const int before = keys_left();
    make_prepared_key_anew(racing_key::hold_the_first);
    std::thread loser([] { (void)thread_prepared(); });
    while (!racing_key::held.load()) std::this_thread::yield();
    std::thread([] { (void)thread_prepared(); }).join();
    racing_key::published.store(true);
    loser.join();
    return keys_left() == before - 1 ? 0 : 1;
  }, 30),
            "exit 0");
}

}  // namespace
}  // namespace tq
