#include "util/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "child_run.h"
#include "parallel_constructs.h"
#include "util/core_error.h"

namespace tq {
namespace {

template <class F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

TEST(Parallel, LowestFailingChunkErrorWinsAfterEveryChunkRan) {
  for (int threads : {1, 8}) {
    for (int rep = 0; rep < 20; ++rep) {
      std::atomic<size_t> ran{0};
      std::string caught;
      in_arena(threads, [&] {
        try {
          // 100 items in chunks of 7: 15 chunks, of which 12, 3 and 9 fail.
          parallel_chunks(100, 7, [&](ChunkRange c) {
            ran.fetch_add(c.end - c.begin);
            if (c.index == 12 || c.index == 3 || c.index == 9) throw_internal("chunk {} failed", c.index);
          });
        } catch (const CoreError& e) {
          caught = e.display();
        }
      });
      EXPECT_EQ(caught, "internal bug: chunk 3 failed") << threads;
      EXPECT_EQ(ran.load(), 100u);
    }
  }
}

TEST(Parallel, ChunkBoundsDependOnlyOnSize) {
  std::vector<std::pair<size_t, size_t>> seen(chunk_count(20001, 8192));
  in_arena(8, [&] { parallel_chunks(20001, 8192, [&](ChunkRange c) { seen[c.index] = {c.begin, c.end}; }); });
  const std::vector<std::pair<size_t, size_t>> want = {{0, 8192}, {8192, 16384}, {16384, 20001}};
  EXPECT_EQ(seen, want);
  size_t calls = 0;
  parallel_chunks(0, 10, [&](ChunkRange) { ++calls; });
  parallel_tasks(0, [&](size_t) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

// A partial result that counts how many are alive at once.
struct Partial {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> peak{0};
  size_t index = 0;
  float sum = 0.0f;
  bool live = false;
  Partial(size_t i, float s) : index(i), sum(s), live(true) {
    const int now = ++alive;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  Partial(Partial&& o) noexcept : index(o.index), sum(o.sum), live(o.live) { o.live = false; }
  Partial& operator=(Partial&&) = delete;
  ~Partial() {
    if (live) --alive;
  }
};

TEST(Parallel, FoldFollowsChunkOrderWithBoundedMemory) {
  std::mt19937 rng(3);
  std::vector<float> xs(100000);
  for (float& x : xs) x = std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng) * (rng() % 2 ? 1e-6f : 1.0f);
  // Serial reference: f32 partial sums per chunk of 1000, folded in chunk order.
  float want = 0.0f;
  for (size_t b = 0; b < xs.size(); b += 1000) {
    float part = 0.0f;
    for (size_t i = b; i < b + 1000; ++i) part += xs[i];
    want += part;
  }
  for (int threads : {1, 8}) {
    Partial::peak = 0;
    std::vector<size_t> order;
    const float got = in_arena(threads, [&] {
      float total = 0.0f;
      fold_chunks_in_order<Partial>(
          xs.size(), 1000,
          [&](ChunkRange c) {
        float part = 0.0f;
        for (size_t i = c.begin; i < c.end; ++i) part += xs[i];
        return Partial(c.index, part);
          },
          [&](Partial&& p) {
        order.push_back(p.index);
        total += p.sum;
      });
      return total;
    });
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << threads;
    ASSERT_EQ(order.size(), 100u);
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    EXPECT_LE(Partial::peak.load(), 2 * std::max(threads, 1)) << threads;
    EXPECT_EQ(Partial::alive.load(), 0);
  }
}

TEST(Parallel, FoldStopsBeforeTheLowestFailingChunk) {
  for (int threads : {1, 8}) {
    std::vector<size_t> folded;
    std::string caught;
    in_arena(threads, [&] {
      try {
        fold_chunks_in_order<size_t>(
            50, 1,
            [&](ChunkRange c) {
          if (c.index == 41 || c.index == 37) throw_invalid_input("bad chunk {}", c.index);
          return c.index;
            },
            [&](size_t&& i) { folded.push_back(i); });
      } catch (const CoreError& e) {
        caught = e.display();
      }
    });
    EXPECT_EQ(caught, "invalid input: bad chunk 37") << threads;
    ASSERT_LE(folded.size(), 37u);
    for (size_t i = 0; i < folded.size(); ++i) EXPECT_EQ(folded[i], i);
  }
}

// Loops on a thread with a team: every task runs exactly once per loop, the
// lowest failing task's error wins after every task ran, loops started inside
// a task (which go to the thread pool) complete, and a team made inside a
// task or after a long idle still runs its loops. With more than one core
// some task must run on a thread other than the owner.
TEST(Parallel, TeamRunsEveryTaskOnceAndLowestErrorWins) {
  for (int threads : {1, 8}) {
    std::atomic<bool> helped{false};
    in_arena(threads, [&] {
      const ParallelTeam team;
      const std::thread::id owner = std::this_thread::get_id();
      for (size_t loop = 0; loop < 3000; ++loop) {
        const size_t n = 2 + loop % 61;
        std::vector<std::atomic<int>> ran(n);
        std::atomic<bool> other{false};
        parallel_tasks(n, [&](size_t t) {
          ran[t].fetch_add(1);
          if (std::this_thread::get_id() != owner) other = true;
        });
        if (other.load()) helped = true;
        for (size_t t = 0; t < n; ++t) ASSERT_EQ(ran[t].load(), 1) << threads << " " << loop << " " << t;
      }
      // On a busy machine the team's threads may join late: keep looping
      // (for a while) until one has.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (threads > 1 && !helped && std::chrono::steady_clock::now() < deadline) {
        parallel_tasks(64, [&](size_t) {
          if (std::this_thread::get_id() != owner) helped = true;
        });
      }
      std::string caught;
      std::atomic<size_t> ran{0};
      try {
        parallel_tasks(40, [&](size_t t) {
          ran.fetch_add(1);
          if (t == 31 || t == 7 || t == 12) throw_internal("task {} failed", t);
        });
      } catch (const CoreError& e) {
        caught = e.display();
      }
      EXPECT_EQ(caught, "internal bug: task 7 failed") << threads;
      EXPECT_EQ(ran.load(), 40u);

      // Nested loops, a team made inside a task, and a loop after the team's
      // threads went idle.
      std::atomic<size_t> inner{0};
      parallel_tasks(16, [&](size_t) {
        const ParallelTeam nested;
        parallel_tasks(5, [&](size_t k) { inner.fetch_add(k + 1); });
      });
      EXPECT_EQ(inner.load(), 16u * 15u);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::atomic<size_t> after{0};
      parallel_chunks(
          100000, 1000, [&](ChunkRange c) { after.fetch_add(c.end - c.begin); }, 1000);
      EXPECT_EQ(after.load(), 100000u);
    });
    if (threads == 1) {
      EXPECT_FALSE(helped);
    } else if (std::thread::hardware_concurrency() > 1) {
      EXPECT_TRUE(helped);
    }
  }
}

// Every construct completes on its calling thread alone: in an arena of two
// slots, both kept for callers, no other thread ever comes, yet the team
// (asking for a member that never comes, and ending with its member tasks
// untaken), ordered folds and nested loops all finish with every task run
// once.
int constructs_on_the_caller_alone() {
  tbb::task_arena alone(2, 2);
  return alone.execute([] { return pool_concurrency() != 2 ? 1 : testing::run_every_construct(); });
}

TEST(Parallel, EveryConstructCompletesOnItsCallerAlone) {
  EXPECT_EQ(testing::in_child(constructs_on_the_caller_alone, 20), "exit 0");
}

}  // namespace
}  // namespace tq
