#include "util/lazy_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"

namespace tq {
namespace {

// A value that counts its live instances.
struct Counted {
  static inline std::atomic<int> alive{0};
  int value;
  explicit Counted(int v) : value(v) { alive.fetch_add(1); }
  Counted(const Counted& other) : value(other.value) { alive.fetch_add(1); }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { alive.fetch_sub(1); }
};

TEST(LazyValue, ConcurrentFirstCallsShareOneValue) {
  for (int rep = 0; rep < 50; ++rep) {
    {
      const LazyValue slot;
      std::atomic<int> builds{0};
      std::atomic<bool> go{false};
      std::vector<const Counted*> seen(8, nullptr);
      std::vector<std::thread> threads;
      for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
          while (!go.load()) {
          }
          seen[t] = &slot.get<Counted>([&] {
            builds.fetch_add(1);
            return Counted(42);
          });
        });
      }
      go.store(true);
      for (std::thread& th : threads) th.join();
      EXPECT_GE(builds.load(), 1);
      // The values that lost the publication are gone.
      EXPECT_EQ(Counted::alive.load(), 1);
      for (const Counted* p : seen) {
        ASSERT_EQ(p, seen[0]);
        EXPECT_EQ(p->value, 42);
      }
    }
    EXPECT_EQ(Counted::alive.load(), 0);
  }
}

// A thread that arrives while another builds does not wait for it: it builds
// its own, publishes it when it is first, and the later builder frees its own
// and returns the published value. (In a child: a build that waited would
// never end.)
TEST(LazyValue, ABuildInProgressDoesNotHoldUpAnother) {
  const std::string r = testing::in_child(
      [] {
        int fails = 0;
        {
          const LazyValue slot;
          std::latch inside(1);
          std::latch release(1);
          const Counted* slow_seen = nullptr;
          std::thread slow([&] {
            slow_seen = &slot.get<Counted>([&] {
              inside.count_down();
              release.wait();
              return Counted(1);
            });
          });
          inside.wait();
          const Counted* fast_seen = nullptr;
          std::thread fast([&] { fast_seen = &slot.get<Counted>([] { return Counted(2); }); });
          fast.join();
          release.count_down();
          slow.join();
          if (fast_seen != slow_seen || fast_seen->value != 2) fails |= 1;
          if (Counted::alive.load() != 1) fails |= 2;
        }
        if (Counted::alive.load() != 0) fails |= 4;
        return fails;
      },
      20);
  EXPECT_EQ(r, "exit 0");
}

// A child forked while a thread of the parent is inside the build finds the
// slot empty and builds the value itself.
TEST(LazyValue, AChildForkedDuringABuildBuildsItsOwn) {
  const LazyValue slot;
  std::latch inside(1);
  std::latch release(1);
  std::thread builder([&] {
    slot.get<int>([&] {
      inside.count_down();
      release.wait();
      return 42;
    });
  });
  inside.wait();
  const std::string child = testing::in_child([&] { return slot.get<int>([] { return 42; }) == 42 ? 0 : 1; }, 20);
  release.count_down();
  builder.join();
  EXPECT_EQ(child, "exit 0");
  EXPECT_EQ(slot.get<int>([] { return 7; }), 42);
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


// Values kept for the life of the process, each in a slot of its own.
std::atomic<const Counted*> shared_slot{nullptr};
std::atomic<const Counted*> raced_slot{nullptr};
std::atomic<const Counted*> forked_slot{nullptr};
std::atomic<const int*> failing_slot{nullptr};

TEST(ProcessValue, BuildsOnFirstUseAndKeepsTheValue) {
  const Counted& first = process_value(shared_slot, [] { return Counted(5); });
  EXPECT_EQ(first.value, 5);
  EXPECT_EQ(&process_value(shared_slot, [] { return Counted(6); }), &first);
  EXPECT_THROW(process_value(failing_slot, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(failing_slot.load(), nullptr);
  EXPECT_EQ(process_value(failing_slot, [] { return 3; }), 3);
}

// As for LazyValue: a later builder returns the value published first and
// frees its own.
TEST(ProcessValue, ABuildInProgressDoesNotHoldUpAnother) {
  const std::string r = testing::in_child(
      [] {
        std::latch inside(1);
        std::latch release(1);
        const int alive_before = Counted::alive.load();
        const Counted* slow_seen = nullptr;
        std::thread slow([&] {
          slow_seen = &process_value(raced_slot, [&] {
            inside.count_down();
            release.wait();
            return Counted(1);
          });
        });
        inside.wait();
        const Counted* fast_seen = &process_value(raced_slot, [] { return Counted(2); });
        release.count_down();
        slow.join();
        int fails = 0;
        if (fast_seen != slow_seen || fast_seen->value != 2) fails |= 1;
        if (Counted::alive.load() != alive_before + 1) fails |= 2;
        return fails;
      },
      20);
  EXPECT_EQ(r, "exit 0");
}

TEST(ProcessValue, AChildForkedDuringABuildBuildsItsOwn) {
  std::latch inside(1);
  std::latch release(1);
  std::thread builder([&] {
    process_value(forked_slot, [&] {
      inside.count_down();
      release.wait();
      return Counted(42);
    });
  });
  inside.wait();
  const std::string child =
      testing::in_child([] { return process_value(forked_slot, [] { return Counted(42); }).value == 42 ? 0 : 1; }, 20);
  release.count_down();
  builder.join();
  EXPECT_EQ(child, "exit 0");
  EXPECT_EQ(process_value(forked_slot, [] { return Counted(7); }).value, 42);
}

}  // namespace
}  // namespace tq
