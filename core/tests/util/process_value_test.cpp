/*
 * Tests process_value, which builds a value on first use, publishes it through a process-wide
 * atomic pointer slot and returns that same object on every later call. Counted tracks live
 * instances, so a test can see that a builder whose value lost the race destroyed its own. The
 * raced and forked cases hold a builder inside its build with two latches. The raced case runs in
 * a child process, so a call that blocked on another's build would end by the time limit instead
 * of hanging the suite.
 */
#include "util/process_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_run.h"

namespace tq {
namespace {

// A value that counts its live instances.
struct Counted {
  // Shared by every test in the file and never reset, so a check compares against a count read
  // before its race, not against zero.
  static inline std::atomic<int> alive{0};
  int value;
  explicit Counted(int v) : value(v) { alive.fetch_add(1); }
  Counted(const Counted& other) : value(other.value) { alive.fetch_add(1); }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { alive.fetch_sub(1); }
};

// Values kept for the life of the process, each in a slot of its own.
std::atomic<const Counted*> shared_slot{nullptr};
std::atomic<const Counted*> raced_slot{nullptr};
std::atomic<const Counted*> forked_slot{nullptr};
// An int slot of its own, so a throwing builder is tried apart from the Counted slots.
std::atomic<const int*> failing_slot{nullptr};

TEST(ProcessValue, BuildsOnFirstUseAndKeepsTheValue) {
  const Counted& first = process_value(shared_slot, [] { return Counted(5); });
  EXPECT_EQ(first.value, 5);
  EXPECT_EQ(&process_value(shared_slot, [] { return Counted(6); }), &first);
  EXPECT_THROW(process_value(failing_slot, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  // A build that throws leaves the slot null, so the next call builds and returns 3.
  EXPECT_EQ(failing_slot.load(), nullptr);
  EXPECT_EQ(process_value(failing_slot, [] { return 3; }), 3);
}

// A later builder returns the value published first and frees its own.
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
        // Fast publishes Counted(2) while slow is held in its build; once released, slow finds the
        // slot taken, returns that 2 and destroys its Counted(1), so alive rises by one.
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
  // The child is forked while the parent's builder is mid-build, and the child has no copy of that
  // thread, so it builds its own 42.
  const std::string child =
      testing::in_child([] { return process_value(forked_slot, [] { return Counted(42); }).value == 42 ? 0 : 1; }, 20);
  release.count_down();
  builder.join();
  EXPECT_EQ(child, "exit 0");
  // The parent's builder published 42 first, so the 7 is never kept.
  EXPECT_EQ(process_value(forked_slot, [] { return Counted(7); }).value, 42);
}

}  // namespace
}  // namespace tq
