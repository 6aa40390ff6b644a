#include "util/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <bit>
#include <mutex>
#include <random>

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

}  // namespace
}  // namespace tq
