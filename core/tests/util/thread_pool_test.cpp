#include "util/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "parallel_constructs.h"
#include "util/parallel.h"
#include "util/thread_setup.h"

// Each test runs in a program run of its own (one per test), so that every
// test meets the pools as a fresh process does.

namespace tq {
namespace {

// Without touching the pools (which would mark this process as having used
// them).
bool one_core() { return tbb::info::default_concurrency() < 2; }

// Threads of this process now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct LoopRun {
  std::set<std::thread::id> threads;  // that ran a task
  bool all_prepared = true;           // every one of them was when it did
  double sum = 0.0;                   // folded in chunk order
};

// 64 chunks of busy work, each holding on (when `hold`) until a second thread
// has joined or a second has passed, so that the pool's threads meet the loop.
LoopRun run_loop(bool with_team, bool hold = true) {
  LoopRun out;
  std::mutex m;
  std::vector<double> parts(64);
  const auto body = [&](size_t t) {
    {
      const std::lock_guard lock(m);
      out.threads.insert(std::this_thread::get_id());
      out.all_prepared = out.all_prepared && thread_prepared();
    }
    double s = 0.0;
    for (int k = 0; k < 20000; ++k) s += static_cast<double>(t * 20000 + static_cast<size_t>(k)) * 1e-9;
    parts[t] = s;
    if (!hold) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      {
        const std::lock_guard lock(m);
        if (out.threads.size() > 1) break;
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
  for (double p : parts) out.sum += p;
  return out;
}

struct PoolCase {
  size_t own_threads;  // 0: the shared pool
  bool with_team;
};

class PoolsTest : public ::testing::TestWithParam<PoolCase> {};

// Every thread that runs a task of either pool is prepared, and the pool's
// threads do take part.
TEST_P(PoolsTest, EveryThreadTakingATaskIsPreparedAndThePoolsThreadsTakePart) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  const PoolCase c = GetParam();
  ASSERT_TRUE(prepare_thread());
  LoopRun r;
  if (c.own_threads == 0) {
    run_on_shared_pool([&] { r = run_loop(c.with_team); });
  } else {
    run_on_own_pool(c.own_threads, [&] { r = run_loop(c.with_team); }, &worker_start_error);
  }
  EXPECT_GT(r.threads.size(), 1u);
  if (c.own_threads > 0) {
    EXPECT_LE(r.threads.size(), c.own_threads);
  }
  EXPECT_TRUE(r.all_prepared);
}

INSTANTIATE_TEST_SUITE_P(Pools, PoolsTest,
                         ::testing::Values(PoolCase{0, false}, PoolCase{0, true}, PoolCase{3, false}, PoolCase{3, true}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                           return std::string(info.param.own_threads == 0 ? "Shared" : "Own") +
                                  (info.param.with_team ? "WithTeam" : "");
                         });

// The pools' threads are this library's: after busy use of both pools from
// several threads at once, the process has exactly the shared pool's threads
// more than before, none started by the thread library.
TEST(Pools, TheThreadLibraryStartsNoThreadOfItsOwn) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  const size_t before = thread_count();
  std::vector<std::thread> callers;
  std::vector<double> sums(6);
  for (size_t i = 0; i < sums.size(); ++i) {
    callers.emplace_back([&, i] {
      ASSERT_TRUE(prepare_thread());
      for (int round = 0; round < 3; ++round) {
        if (i % 2 == 0) {
          run_on_shared_pool([&] { sums[i] = run_loop(i % 4 == 0).sum; });
        } else {
          run_on_own_pool(4, [&] { sums[i] = run_loop(i % 3 == 0).sum; }, &worker_start_error);
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (double s : sums) EXPECT_EQ(s, sums[0]);
  EXPECT_EQ(thread_count(), before + shared_pool_threads());
}

// An own pool has threads of its own for its call: during the call its
// loops see its own size and the process has those threads more; when the
// call returns they have ended. Three in all, or as many as the cores.
TEST(Pools, AnOwnPoolHasThreadsOfItsOwnForItsCall) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  ASSERT_TRUE(prepare_thread());
  run_on_shared_pool([] {});
  const size_t size = std::min<size_t>(3, shared_pool_threads() + 1);
  const size_t before = thread_count();
  int inside = 0;
  size_t during = 0;
  LoopRun own;
  run_on_own_pool(size, [&] {
    inside = pool_concurrency();
    during = thread_count();
    own = run_loop(false);
  }, &worker_start_error);
  EXPECT_EQ(inside, static_cast<int>(size));
  EXPECT_EQ(during, before + size - 1);
  EXPECT_GT(own.threads.size(), 1u);
  EXPECT_LE(own.threads.size(), size);
  EXPECT_EQ(thread_count(), before);
}

// More callers than the shared pool has places, each making a fit-like run
// (a team, loops under run_isolated) at once: every body runs on its own
// caller, no more than the places are ever inside at once, and every caller
// returns. Each body first holds on until every caller is inside (which only
// a pool without places lets happen), or, once the places have all been
// taken, for a second; so the places fill and callers meet at the door.
TEST(Pools, MoreCallersThanPlacesEachRunTheirOwnBody) {
  EXPECT_EQ(testing::in_child(
                [] {
    if (!prepare_thread()) return 1;
    constexpr size_t kCallers = 300;
    constexpr size_t kPlaces = 256;
    std::atomic<size_t> foreign{0};
    std::atomic<size_t> done{0};
    std::atomic<size_t> inside{0};
    std::atomic<size_t> peak{0};
    std::vector<std::thread> callers;
    for (size_t i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        if (!prepare_thread()) return;
        const std::thread::id me = std::this_thread::get_id();
        run_on_shared_pool([&] {
          if (std::this_thread::get_id() != me) foreign.fetch_add(1);
          const size_t now = inside.fetch_add(1) + 1;
          size_t p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          using Clock = std::chrono::steady_clock;
          const auto entered = Clock::now();
          std::optional<Clock::time_point> full;  // when the places were first seen taken
          while (inside.load() < kCallers && Clock::now() - entered < std::chrono::seconds(20)) {
            if (!full && peak.load() >= kPlaces) full = Clock::now();
            if (full && Clock::now() - *full > std::chrono::seconds(1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          run_isolated([] {
            const ParallelTeam team;
            for (int loop = 0; loop < 5; ++loop) {
              run_isolated([] { parallel_tasks(8, [](size_t) { std::this_thread::yield(); }); });
            }
          });
          inside.fetch_sub(1);
        });
        done.fetch_add(1);
      });
    }
    for (std::thread& t : callers) t.join();
    if (done.load() != kCallers) return 2;
    if (foreign.load() != 0) return 3;
    if (peak.load() > kPlaces) return 4;
    return peak.load() == kPlaces ? 0 : 5;
  }, 120),
            "exit 0");
}

// Every construct completes while every thread of the shared pool is held
// inside a task of another call: its team asks for members that never come.
TEST(Pools, ACallCompletesWhileEveryPoolThreadIsHeldElsewhere) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  EXPECT_EQ(testing::in_child(
                [] {
    if (!prepare_thread()) return 1;
    const size_t n = shared_pool_threads();
    std::atomic<size_t> held{0};
    std::atomic<bool> hold{true};
    std::thread holder([&] {
      if (!prepare_thread()) return;
      run_on_shared_pool([&] {
        // One task for the holder and one for each pool thread, each kept
        // until the other call is over.
        parallel_tasks(n + 1, [&](size_t) {
          held.fetch_add(1);
          while (hold.load()) std::this_thread::yield();
        });
      });
    });
    while (held.load() < n + 1) std::this_thread::yield();
    int result = -1;
    run_on_shared_pool([&] { result = testing::run_every_construct(); });
    hold.store(false);
    holder.join();
    return result;
  }, 60),
            "exit 0");
}

// A pool thread that cannot make its own storage fails the call that started
// it, as running out of memory; the next call starts the pool again.
TEST(Pools, AThreadThatCannotBePreparedFailsItsStartAndTheNextCallStartsIt) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  ASSERT_TRUE(prepare_thread());
  refuse_thread_preparation(true);
  std::string error;
  bool ran = false;
  try {
    run_on_shared_pool([&] { ran = true; });
  } catch (const CoreError& e) {
    error = e.display();
  }
  refuse_thread_preparation(false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(error, "internal bug: worker thread storage allocation failed");
  LoopRun r;
  run_on_shared_pool([&] { r = run_loop(false); });
  EXPECT_GT(r.threads.size(), 1u);
}

// Threads that could not start while other calls started the pool are
// started by a later call: several callers keep calling on both pools while
// preparation is refused now and then, and in the end the shared pool has
// every thread it wants and no own pool's thread is left.
TEST(Pools, ThreadsThatFailedToStartAreStartedByALaterCall) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  ASSERT_TRUE(prepare_thread());
  const size_t before = thread_count();
  std::atomic<bool> calling{true};
  std::atomic<size_t> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      // Prepared before preparation is refused to others.
      while (!prepare_thread()) std::this_thread::yield();
      for (int k = 0; calling.load(); ++k) {
        try {
          if (k % 3 == 2) {
            run_on_own_pool(3, [] { (void)run_loop(true, false); }, &worker_start_error);
          } else {
            run_on_shared_pool([k] { (void)run_loop(k % 2 == 0, false); });
          }
        } catch (const CoreError&) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    refuse_thread_preparation(round % 2 == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  refuse_thread_preparation(false);
  calling.store(false);
  for (std::thread& t : callers) t.join();
  EXPECT_GT(failed.load(), 0u);
  run_on_shared_pool([] {});
  EXPECT_EQ(thread_count(), before + shared_pool_threads());
}

// The shared pool's start stops at a thread that cannot be prepared, with
// the threads before it inside: the call fails as running out of memory,
// and the next call starts the missing ones. The pool has three threads on
// any number of cores, so that the start stops part way.
TEST(Pools, TheNextCallStartsTheThreadsMissingAfterAStartFailedPartWay) {
  set_shared_pool_threads(3);
  ASSERT_TRUE(prepare_thread());
  const size_t before = thread_count();
  refuse_one_thread_preparation(1);
  std::string error;
  try {
    run_on_shared_pool([] {});
  } catch (const CoreError& e) {
    error = e.display();
  }
  EXPECT_EQ(error, "internal bug: worker thread storage allocation failed");
  EXPECT_EQ(thread_count(), before + 1);
  LoopRun r;
  run_on_shared_pool([&] { r = run_loop(false); });
  EXPECT_EQ(thread_count(), before + 3);
  EXPECT_GT(r.threads.size(), 1u);
}

// Under an address-space limit that leaves no room for the threads' stacks,
// a pool's start is an error of the call, reported as each pool reports it,
// and the process goes on.
int start_under_a_limit() {
  if (!prepare_thread()) return 10;
  // The thread library's own set-up first, which needs more than the limit.
  tbb::task_arena setup(1, 1);
  setup.execute([] {});
  const rlimit limit{static_cast<rlim_t>(testing::vm_size_bytes() + (1 << 20)), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  const std::string shared_prefix = "internal bug: could not start the worker threads: thread start failed: ";
  const std::string own_prefix = "invalid config: no pool: thread start failed: ";
  try {
    run_on_shared_pool([] {});
    return 12;
  } catch (const CoreError& e) {
    if (e.display().rfind(shared_prefix, 0) != 0) return 13;
  }
  try {
    run_on_own_pool(4, [] {},
                    [](std::string_view reason) { return CoreError::invalid_config(fmt("no pool: {}", reason)); });
    return 14;
  } catch (const CoreError& e) {
    if (e.display().rfind(own_prefix, 0) != 0) return 15;
  }
  return 0;
}

TEST(Pools, AThreadThatCannotStartIsAnErrorOfTheCall) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  EXPECT_EQ(testing::in_child(start_under_a_limit, 60), "exit 0");
}

// An own pool made as the process's first use of the thread library, under
// a limit `extra` bytes above the process's size: 0 when the call ran, 1
// when it ran out of memory, 2 when a thread could not start, 3 for any
// other error (a memory failure reported as the pool's start failure).
int first_own_pool_under_a_limit(long extra) {
  if (!prepare_thread()) return 1;
  const rlimit limit{static_cast<rlim_t>(testing::vm_size_bytes() + extra), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  try {
    run_on_own_pool(4, [] { (void)run_loop(false, false); },
                    [](std::string_view reason) { return CoreError::invalid_config(fmt("no pool: {}", reason)); });
    return 0;
  } catch (const CoreError& e) {
    const std::string text = e.display();
    if (text.ends_with("allocation failed")) return 1;
    if (text.rfind("invalid config: no pool: thread start failed: ", 0) == 0) return 2;
    std::fprintf(stderr, "under %ld bytes more: %s\n", extra, text.c_str());
    return 3;
  }
}

// Memory that runs out while an own pool is made is running out of memory,
// not a failure to start its threads: from no room at all to room for the
// threads, every limit gives the call's result, the memory error or the
// start error. Some of them meet the thread library's own set-up short of
// memory.
TEST(Pools, MemoryThatRunsOutWhileAnOwnPoolIsMadeIsAMemoryError) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address checker's own mappings fail under an address-space limit";
#endif
  std::set<std::string> seen;
  for (long extra = 0; extra <= (8l << 20); extra += 256l << 10) {
    const std::string r = testing::in_child([extra] { return first_own_pool_under_a_limit(extra); }, 60);
    EXPECT_TRUE(r == "exit 0" || r == "exit 1" || r == "exit 2") << extra << ": " << r;
    seen.insert(r);
  }
  EXPECT_TRUE(seen.contains("exit 1"));
}

// The sum of run_loop, and the threads it ran on, in a child forked while
// another thread of the parent keeps the pools busy.
std::atomic<bool> keep_busy{true};
double parent_sum = 0.0;

int loops_in_a_forked_child() {
  if (pool_usable()) return 20;
  LoopRun shared;
  run_on_shared_pool([&] { shared = run_loop(true, false); });
  LoopRun own;
  run_on_own_pool(4, [&] { own = run_loop(false, false); }, &worker_start_error);
  if (shared.threads.size() != 1 || own.threads.size() != 1) return 21;
  if (shared.sum != parent_sum || own.sum != parent_sum) return 22;
  return 0;
}

TEST(Pools, AForkedChildOfAProcessThatUsedThePoolsRunsItsLoopsAlone) {
  ASSERT_TRUE(prepare_thread());
  run_on_shared_pool([] { parent_sum = run_loop(false).sum; });
  std::thread busy([] {
    ASSERT_TRUE(prepare_thread());
    while (keep_busy.load()) {
      run_on_shared_pool([] { (void)run_loop(true, false); });
      run_on_own_pool(3, [] { (void)run_loop(false, false); }, &worker_start_error);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string forked_busy = testing::in_child(loops_in_a_forked_child, 60);
  keep_busy.store(false);
  busy.join();
  EXPECT_EQ(forked_busy, "exit 0");
  // And forked from a child: still alone, still the same.
  EXPECT_EQ(testing::in_child([] { return testing::in_child(loops_in_a_forked_child, 60) == "exit 0" ? 0 : 30; }, 120),
            "exit 0");
}

// A child forked before the pools' first use has pools of its own.
TEST(Pools, AChildForkedBeforeTheFirstUseHasPoolsOfItsOwn) {
  if (one_core()) GTEST_SKIP() << "no pool threads on one core";
  EXPECT_EQ(testing::in_child(
                [] {
    if (!prepare_thread() || !pool_usable()) return 40;
    LoopRun r;
    run_on_shared_pool([&] { r = run_loop(false); });
    return r.threads.size() > 1 ? 0 : 41;
  }, 60),
            "exit 0");
}

}  // namespace
}  // namespace tq
