#include "util/call_stop.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "util/parallel.h"
#include "util/thread_pool.h"
#include "util/thread_setup.h"

namespace tq {
namespace {

// Each kind of loop, counting the tasks (or chunks) it ran. outcome() runs
// one on the shared pool (alone, in a forked child): "" when it finished,
// else the error it raised.
struct LoopCase {
  const char* name;
  std::function<void(std::atomic<size_t>&)> run;
};

std::string outcome(const LoopCase& c, std::atomic<size_t>& ran) {
  try {
    run_on_shared_pool([&] { c.run(ran); });
    return "";
  } catch (const CoreError& e) {
    return e.display();
  }
}

const LoopCase kLoops[] = {
    {"one task", [](std::atomic<size_t>& ran) { parallel_tasks(1, [&](size_t) { ran.fetch_add(1); }); }},
    {"tasks", [](std::atomic<size_t>& ran) { parallel_tasks(8, [&](size_t) { ran.fetch_add(1); }); }},
    {"tasks of a team",
     [](std::atomic<size_t>& ran) {
       const ParallelTeam team;
       parallel_tasks(8, [&](size_t) { ran.fetch_add(1); });
     }},
    {"chunks", [](std::atomic<size_t>& ran) { parallel_chunks(100, 10, [&](ChunkRange) { ran.fetch_add(1); }, 10); }},
};

// While running calls are asked to stop, every loop runs none of its tasks
// and raises the exit error; a child forked meanwhile runs its loops as
// usual; once the request is lifted, loops run again.
TEST(CallStop, LoopsRunNoTaskWhileAskedToStopExceptInAForkedChild) {
  ASSERT_TRUE(prepare_thread());
  const std::string exiting = calls_stopped_error().display();
  EXPECT_EQ(exiting, "internal bug: the process is exiting");
  stop_running_calls(true);
  for (const LoopCase& c : kLoops) {
    std::atomic<size_t> ran{0};
    EXPECT_EQ(outcome(c, ran), exiting) << c.name;
    EXPECT_EQ(ran.load(), 0u) << c.name;
    EXPECT_EQ(testing::in_child(
                  [&c] {
      std::atomic<size_t> in_child{0};
      if (!outcome(c, in_child).empty()) return 1;
      return in_child.load() > 0 ? 0 : 2;
    }, 60),
              "exit 0")
        << c.name;
  }
  stop_running_calls(false);
  for (const LoopCase& c : kLoops) {
    std::atomic<size_t> ran{0};
    EXPECT_EQ(outcome(c, ran), "") << c.name;
    EXPECT_GT(ran.load(), 0u) << c.name;
  }
}

// A thread held inside stoppable work until release(), counted in when the
// constructor returns.
class HeldWorker {
 public:
  HeldWorker()
      : thread_([this] {
          if (enter_stoppable_work() != WorkEntry::counted_in) return;
          inside_.store(true);
          while (!release_.load()) std::this_thread::yield();
          leave_stoppable_work();
        }) {
    while (!inside_.load()) std::this_thread::yield();
  }
  void release() {
    release_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// The stop returns only once every thread counted into stoppable work has left
// it, however long that takes; a call that begins after it does not start.
TEST(CallStop, TheStopWaitsForEveryThreadInStoppableWork) {
  EXPECT_EQ(testing::in_child(
                [] {
    HeldWorker worker;
    std::atomic<bool> returned{false};
    std::thread stop([&] {
      stop_calls_and_wait();
      returned.store(true);
    });
    while (!running_calls_stop()) std::this_thread::yield();
    // Time for a stop that does not wait to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool returned_early = returned.load();
    worker.release();
    stop.join();
    if (returned_early) return 1;
    return enter_stoppable_work() == WorkEntry::counted_in ? 2 : 0;
  }, 60),
            "exit 0");
}

// A child forked while a thread of its parent is in stoppable work has no such
// thread: its stop returns at once.
TEST(CallStop, AForkedChildWaitsForNoneOfItsParentsThreads) {
  HeldWorker worker;
  EXPECT_EQ(testing::in_child(
                [] {
    stop_calls_and_wait();
    return 0;
  }, 10),
            "exit 0");
  worker.release();
  EXPECT_FALSE(running_calls_stop());
}

// A thread enters and leaves stoppable work without pause; each round, a signal
// holds it for a moment wherever it is, and the stop runs meanwhile. A
// thread that finds itself counted in while the request is on must have
// been seen by the stop, which therefore has not returned. A thread that
// read the request before counting itself in, and was held in between,
// would miss the stop and be missed by it.
namespace held {
std::atomic<size_t> holds{0};

void hold(int) {
  holds.fetch_add(1);
  timespec start{};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 300000);
}
}  // namespace held

TEST(CallStop, NoThreadIsInStoppableWorkOnceTheStopHasReturned) {
  EXPECT_EQ(testing::in_child(
                [] {
    struct sigaction action {};
    action.sa_handler = held::hold;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) return 3;
    std::atomic<bool> done{false};
    std::atomic<bool> stop_returned{false};
    std::atomic<int> late{0};
    std::atomic<size_t> loops{0};
    std::thread worker([&] {
      while (!done.load()) {
        if (enter_stoppable_work() == WorkEntry::counted_in) {
          if (running_calls_stop()) {
            for (int i = 0; i < 200 && !stop_returned.load(); ++i) std::this_thread::yield();
            if (stop_returned.load()) late.fetch_add(1);
          }
          leave_stoppable_work();
        }
        loops.fetch_add(1);
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; round < 2000 && late.load() == 0 && std::chrono::steady_clock::now() < until; ++round) {
      stop_returned.store(false);
      stop_running_calls(false);
      const size_t seen = loops.load();
      while (loops.load() < seen + 2) std::this_thread::yield();
      const size_t holds = held::holds.load();
      pthread_kill(worker.native_handle(), SIGUSR1);
      while (held::holds.load() == holds) std::this_thread::yield();
      stop_calls_and_wait();
      stop_returned.store(true);
      // The thread finishes the loop that the signal held.
      const size_t now = loops.load();
      while (loops.load() < now + 2 && !done.load()) std::this_thread::yield();
    }
    done.store(true);
    stop_running_calls(false);
    worker.join();
    return late.load() == 0 ? 0 : 1;
  }, 120),
            "exit 0");
}

// The stop runs while a thread sits between counting itself in and reading
// the request: the thread must not start its work (the stop has seen it
// counted in and waits for it). Were the request read first, the thread
// would have read it off and then counted in unseen.
namespace between {
std::atomic<int> step{0};  // 1: the thread sits between; 2: it may go on

void sit() {
  step.store(1);
  while (step.load() != 2) std::this_thread::yield();
}
}  // namespace between

TEST(CallStop, AThreadBetweenCountingInAndReadingTheRequestMeetsTheStop) {
  EXPECT_EQ(testing::in_child(
                [] {
    set_between_count_and_request_hook(between::sit);
    std::atomic<int> entry{-1};
    std::thread caller([&] {
      const WorkEntry got = enter_stoppable_work();
      entry.store(static_cast<int>(got));
      if (got == WorkEntry::counted_in) leave_stoppable_work();
    });
    while (between::step.load() != 1) std::this_thread::yield();
    set_between_count_and_request_hook(nullptr);
    std::thread stop([] { stop_calls_and_wait(); });
    while (!running_calls_stop()) std::this_thread::yield();
    between::step.store(2);
    caller.join();
    stop.join();
    return entry.load() == static_cast<int>(WorkEntry::stopping) ? 0 : 1;
  }, 30),
            "exit 0");
}

// A fork whose prepare handlers run while the process's first call counts
// in: the child must not take that count for its own, or its exit would
// wait for a thread it does not have.
namespace forking {
std::atomic<bool> preparing{false};
std::atomic<bool> counted_in{false};

// A slow prepare handler (a library stopping its threads, say), which here
// lasts until the first call has counted in.
void prepare() {
  preparing.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!counted_in.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}
}  // namespace forking

// A caller of the core that sets nothing up before its first call, which
// counts in while a fork runs its slow prepare handlers: the child has only
// the thread that forked, so its stop waits for none; its own request and
// count then hold in it (its count starts at its own first count-in, so
// that its stop returns once it has counted out again), and in a child of
// its own forked while one of its threads is counted in. Run from a process
// that has used nothing of the core yet, and from one whose pool has run a
// loop first.
namespace forking {
// In the child of the fork: 0, or what went wrong.
int child_of_the_fork() {
  alarm(10);
  stop_calls_and_wait();  // ends by the alarm if it waits for the parent's thread
  if (enter_stoppable_work() != WorkEntry::stopping) return 1;
  stop_running_calls(false);
  if (enter_stoppable_work() != WorkEntry::counted_in) return 2;
  const std::string grandchild = testing::in_child(
      [] {
    stop_calls_and_wait();
    return 0;
  }, 10);
  leave_stoppable_work();
  if (grandchild != "exit 0") return 3;
  stop_calls_and_wait();  // ends by the alarm if its count did not start at zero
  return 0;
}

int first_count_in_during_a_fork(bool pool_used_first) {
  if (pool_used_first) {
    std::atomic<size_t> ran{0};
    run_on_shared_pool([&] { parallel_tasks(8, [&](size_t) { ran.fetch_add(1); }); });
    if (ran.load() != 8) return 20;
  }
  if (pthread_atfork(prepare, nullptr, nullptr) != 0) return 21;
  std::atomic<bool> release{false};
  std::thread first_call([&] {
    while (!preparing.load()) std::this_thread::yield();
    if (enter_stoppable_work() != WorkEntry::counted_in) return;
    counted_in.store(true);
    while (!release.load()) std::this_thread::yield();
    leave_stoppable_work();
  });
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) std::_Exit(child_of_the_fork());
  release.store(true);
  first_call.join();
  if (!counted_in.load()) return 22;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 10 + WTERMSIG(status);
}
}  // namespace forking

TEST(CallStop, AFirstCountInOfACallerThatSetNothingUpRacesAForkAndTheChildWaitsForNone) {
  for (const bool pool_used_first : {false, true}) {
    EXPECT_EQ(testing::in_child(
                  [=] { return forking::first_count_in_during_a_fork(pool_used_first); }, 60),
              "exit 0")
        << (pool_used_first ? "pool used first" : "nothing used first");
  }
}

}  // namespace
}  // namespace tq
