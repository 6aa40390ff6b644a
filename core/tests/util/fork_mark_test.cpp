#include "util/fork_mark.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"

namespace tq {
namespace {

// The marks that the threads of this process make at once, each its first
// use on its thread: 0 unless they all agree.
uint32_t agreed_mark_of_racing_threads() {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<uint32_t> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = process_mark();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const uint32_t m : seen) {
    if (m != seen[0]) return 0;
  }
  return seen[0] == process_mark() ? seen[0] : 0;
}

// Run in a child forked from the test, whose mark is not made yet. Its
// threads, racing to make it, agree on one; a child of its own, forked once
// it is made, has another, on all of its threads, and so has a child of
// that one. `from_process_id`: each mark must be the process id with the
// top bit set.
int marks_of_three_generations(bool from_process_id) {
  const auto expected_form = [from_process_id](uint32_t mark) {
    return !from_process_id || mark == ((uint32_t{1} << 31) | static_cast<uint32_t>(getpid()));
  };
  static uint32_t ancestors[3] = {0, 0, 0};  // copied by each fork
  for (int generation = 0; generation < 3; ++generation) {
    const uint32_t mark = agreed_mark_of_racing_threads();
    if (mark == 0) return 10 + generation;
    if (!expected_form(mark)) return 20 + generation;
    for (int older = 0; older < generation; ++older) {
      if (ancestors[older] == mark) return 30 + generation;
    }
    ancestors[generation] = mark;
    if (generation == 2) break;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status)) return 40 + generation;
      return WEXITSTATUS(status);
    }
    // The child goes on to the next generation; the parent's mark stays its
    // own (its threads are gone, its page is wiped here).
  }
  return 0;
}

TEST(ForkMark, ThreadsOfAProcessShareItsMarkAndEachForkedChildHasItsOwn) {
  EXPECT_EQ(testing::in_child([] { return marks_of_three_generations(false); }, 60), "exit 0");
}

// Where the first use finds no memory for the page, the mark is the process
// id with the top bit set, in the process and in its children, also once
// memory is there again.
TEST(ForkMark, WithoutMemoryForThePageTheMarkIsTheProcessId) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address checker's own mappings fail under an address-space limit";
#endif
  EXPECT_EQ(testing::in_child(
                [] {
    rlimit saved{};
    if (getrlimit(RLIMIT_AS, &saved) != 0) return 1;
    const rlimit none_left{static_cast<rlim_t>(testing::vm_size_bytes()), saved.rlim_max};
    if (setrlimit(RLIMIT_AS, &none_left) != 0) return 2;
    const uint32_t first = process_mark();
    if (setrlimit(RLIMIT_AS, &saved) != 0) return 3;
    if (first != ((uint32_t{1} << 31) | static_cast<uint32_t>(getpid()))) return 4;
    return marks_of_three_generations(true);
  }, 60),
            "exit 0");
}

}  // namespace
}  // namespace tq
