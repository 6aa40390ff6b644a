#include "util/call_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace tq
