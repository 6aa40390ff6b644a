#include "util/lazy_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "util/call_stop.h"
#include "util/core_error.h"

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

// Concurrent first calls build once and share the value. (In a child: a
// thread that waited for a build that had ended would wait for ever.)
TEST(LazyValue, ConcurrentFirstCallsBuildOnceAndShareTheValue) {
  const std::string r = testing::in_child(
      [] {
        int fails = 0;
        for (int rep = 0; rep < 200; ++rep) {
          {
            const LazyValue slot;
            std::atomic<int> builds{0};
            std::latch start(8);
            std::vector<const Counted*> seen(8, nullptr);
            std::vector<std::thread> threads;
            for (size_t t = 0; t < seen.size(); ++t) {
              threads.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = &slot.get<Counted>([&] {
                  builds.fetch_add(1);
                  return Counted(42);
                });
              });
            }
            for (std::thread& th : threads) th.join();
            if (builds.load() != 1) fails |= 1;
            if (Counted::alive.load() != 1) fails |= 2;
            for (const Counted* p : seen) {
              if (p != seen[0] || p->value != 42) fails |= 4;
            }
          }
          if (Counted::alive.load() != 0) fails |= 8;
        }
        return fails;
      },
      30);
  EXPECT_EQ(r, "exit 0");
}

// A thread that meets a build in progress waits for it, whatever becomes of
// the build. Each case runs in a child, where a waiter that waits for ever
// ends by the alarm.
struct WaitCase {
  const char* name;
  bool build_throws;        // the build in progress throws when let go
  bool stop_while_waiting;  // running calls are asked to stop while the other thread waits
  int waiter_value;         // the value the waiter returns; 0: it throws the stop error
  int waiter_builds;
};

const WaitCase kWaitCases[] = {
    {"the waiter returns the builder's value", false, false, 1, 0},
    {"a build that throws leaves the build to the waiter", true, false, 2, 1},
    {"a waiter stops when asked", false, true, 0, 0},
};

int wait_case(const WaitCase& c) {
  int fails = 0;
  {
    const LazyValue slot;
    std::latch inside(1);
    std::latch release(1);
    const Counted* built = nullptr;
    std::thread builder([&] {
      try {
        built = &slot.get<Counted>([&] {
          inside.count_down();
          release.wait();
          if (c.build_throws) throw std::runtime_error("no");
          return Counted(1);
        });
      } catch (const std::runtime_error&) {
      }
    });
    inside.wait();
    std::atomic<int> waiter_builds{0};
    const Counted* waited = nullptr;
    std::string waiter_error;
    std::thread waiter([&] {
      try {
        waited = &slot.get<Counted>([&] {
          waiter_builds.fetch_add(1);
          return Counted(2);
        });
      } catch (const CoreError& e) {
        waiter_error = e.display();
      }
    });
    if (c.stop_while_waiting) {
      stop_running_calls(true);
      waiter.join();
      stop_running_calls(false);
      release.count_down();
      builder.join();
    } else {
      // Time for the waiter to meet the build: one that builds instead
      // ends the pause.
      for (int ms = 0; ms < 100 && waiter_builds.load() == 0; ++ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      release.count_down();
      builder.join();
      waiter.join();
    }
    if (waiter_builds.load() != c.waiter_builds) fails |= 1;
    if (c.waiter_value == 0) {
      if (waited != nullptr || waiter_error != calls_stopped_error().display()) fails |= 2;
    } else if (waited == nullptr || waited->value != c.waiter_value) {
      fails |= 4;
    }
    if (!c.build_throws && (built == nullptr || built->value != 1)) fails |= 8;
    // Whoever built, the slot keeps that one value.
    const Counted& kept = slot.get<Counted>([] { return Counted(3); });
    if (kept.value != (c.build_throws ? 2 : 1) || Counted::alive.load() != 1) fails |= 16;
  }
  if (Counted::alive.load() != 0) fails |= 32;
  return fails;
}

TEST(LazyValue, AThreadMeetingABuildInProgressWaitsForIt) {
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::in_child([&] { return wait_case(c); }, 20), "exit 0");
  }
}

// A child forked while a thread of the parent is inside the build finds the
// slot marked by its parent, whose builder it does not have, and builds the
// value itself. (In a child: one that waited would wait for ever.)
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

// The next call builds. (In a child: a call that waited for the failed
// build would wait for ever.)
TEST(LazyValue, AFailedBuildLeavesTheSlotEmpty) {
  const std::string r = testing::in_child(
      [] {
        const LazyValue slot;
        int fails = 1;
        try {
          slot.get<int>([]() -> int { throw std::runtime_error("no"); });
        } catch (const std::runtime_error&) {
          fails = 0;
        }
        if (slot.get<int>([] { return 7; }) != 7) fails |= 2;
        if (slot.get<int>([] { return 8; }) != 7) fails |= 4;
        return fails;
      },
      20);
  EXPECT_EQ(r, "exit 0");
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
