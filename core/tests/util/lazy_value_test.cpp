#include "util/lazy_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tq {
namespace {

TEST(LazyValue, ConcurrentFirstCallsBuildOnceAndShareTheValue) {
  for (int rep = 0; rep < 50; ++rep) {
    const LazyValue slot;
    std::atomic<int> builds{0};
    std::atomic<bool> go{false};
    std::vector<const int*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        seen[t] = &slot.get<int>([&] {
          builds.fetch_add(1);
          return 42;
        });
      });
    }
    go.store(true);
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(builds.load(), 1);
    for (const int* p : seen) {
      ASSERT_EQ(p, seen[0]);
      EXPECT_EQ(*p, 42);
    }
  }
}

TEST(LazyValue, AFailedBuildLeavesTheSlotEmpty) {
  const LazyValue slot;
  EXPECT_THROW(slot.get<int>([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(slot.get<int>([] { return 7; }), 7);
  EXPECT_EQ(slot.get<int>([] { return 8; }), 7);
}

TEST(LazyValue, CopiesAndMovesStartEmpty) {
  LazyValue slot;
  EXPECT_EQ(slot.get<int>([] { return 1; }), 1);
  const LazyValue copied(slot);
  EXPECT_EQ(copied.get<int>([] { return 2; }), 2);
  LazyValue moved(std::move(slot));
  EXPECT_EQ(moved.get<int>([] { return 3; }), 3);
  LazyValue assigned;
  EXPECT_EQ(assigned.get<int>([] { return 4; }), 4);
  assigned = copied;
  EXPECT_EQ(assigned.get<int>([] { return 5; }), 5);
}

}  // namespace
}  // namespace tq
