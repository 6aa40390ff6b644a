#include "util/fork_mark.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "util/call_stop.h"

namespace tq {
namespace {

uint32_t id_form() { return (uint32_t{1} << 31) | static_cast<uint32_t>(getpid()); }

// The ways a process can come to keep its mark: each makes the calling
// process's mark so and returns 0, or what went wrong. The shortage is
// lifted again, or lasts for the process and its descendants.
struct Keeping {
  const char* name;
  int (*make)();
  MarkKeeping kept;
  MarkKeeping kept_by_descendants;
};

int make_with_a_page() { return 0; }

int make_without_memory() {
  rlimit saved{};
  if (getrlimit(RLIMIT_AS, &saved) != 0) return 1;
  const rlimit none_left{static_cast<rlim_t>(testing::vm_size_bytes()), saved.rlim_max};
  if (setrlimit(RLIMIT_AS, &none_left) != 0) return 2;
  (void)process_mark();
  return setrlimit(RLIMIT_AS, &saved) == 0 ? 0 : 3;
}

int make_refused(bool fork_handler, bool lasting) {
  refuse_mark_keeping(true, fork_handler);
  (void)process_mark();
  if (!lasting) refuse_mark_keeping(false, false);
  return 0;
}

constexpr MarkKeeping kPage = MarkKeeping::wiped_page;
constexpr MarkKeeping kWord = MarkKeeping::fork_word;
constexpr MarkKeeping kId = MarkKeeping::process_id;

const Keeping kKeepings[] = {
    {"a page", make_with_a_page, kPage, kPage},
    {"no memory for the page", make_without_memory, kWord, kPage},
    {"no page", [] { return make_refused(false, false); }, kWord, kPage},
    {"no page, in the descendants either", [] { return make_refused(false, true); }, kWord, kWord},
    {"neither a page nor a fork handler", [] { return make_refused(true, false); }, kId, kPage},
    {"neither, in the descendants either", [] { return make_refused(true, true); }, kId, kId},
};

bool runs_here(const Keeping& k) {
#if defined(__SANITIZE_ADDRESS__)
  // The address checker's own mappings fail under an address-space limit.
  return k.make != make_without_memory;
#else
  (void)k;
  return true;
#endif
}

// Whether the calling process keeps its mark so.
bool keeps(MarkKeeping kept) { return mark_keeping() == kept && (kept != kId || process_mark() == id_form()); }

// Makes the calling process's mark the given way, and checks it is kept so:
// 0, or what went wrong.
int make_mark(const Keeping& k) {
  if (const int failed = k.make()) return 50 + failed;
  return keeps(k.kept) ? 0 : 60;
}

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

// Run in a child forked from the test, whose mark is not made yet. It makes
// its mark the given way (with a page: its threads, racing to make it,
// agree on one); a child of its own, forked once it is made, has another,
// on all of its threads, and so has a child of that one. Each of them keeps
// it as the way has it for descendants.
int marks_of_three_generations(const Keeping& k) {
  if (const int failed = make_mark(k)) return failed;
  static uint32_t ancestors[3] = {0, 0, 0};  // copied by each fork
  for (int generation = 0; generation < 3; ++generation) {
    const uint32_t mark = agreed_mark_of_racing_threads();
    if (mark == 0) return 10 + generation;
    if (generation > 0 && !keeps(k.kept_by_descendants)) return 20 + generation;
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
    // own (its threads are gone, its page is wiped or its word cleared here).
  }
  return 0;
}

// However a process keeps its mark (where no page could be made, for want
// of memory or with the page refused; with the fork handler refused too),
// its children and theirs make marks of their own: each on a page of its
// own once memory is there again, else as their ancestor did.
TEST(ForkMark, ThreadsOfAProcessShareItsMarkAndEachForkedChildHasItsOwn) {
  for (const Keeping& k : kKeepings) {
    if (!runs_here(k)) continue;
    EXPECT_EQ(testing::in_child([&k] { return marks_of_three_generations(k); }, 60), "exit 0") << k.name;
  }
}

// A thread of the calling process counted into stoppable work for the rest
// of the process's life.
void hold_a_thread_counted_in() {
  std::atomic<bool> in{false};
  std::thread([&in] {
    if (enter_stoppable_work() != WorkEntry::counted_in) return;
    in.store(true);
    for (;;) pause();
  }).detach();
  while (!in.load()) std::this_thread::yield();
}

// The exit's stop and a first count-in of a process that was given the id
// of an ancestor with a thread counted in: its mark is another, its stop
// waits for no thread of the ancestor, and its own count starts at its
// first count-in (first, or after a stop). 0, or what went wrong; ended by
// its alarm where a stop waits for the ancestor's thread.
int stops_of_a_process_given_an_ancestors_id(uint32_t ancestors_mark, bool count_in_first) {
  alarm(10);
  if (count_in_first) {
    if (enter_stoppable_work() != WorkEntry::counted_in) return 1;
    leave_stoppable_work();
  }
  stop_calls_and_wait();
  stop_running_calls(false);
  if (enter_stoppable_work() != WorkEntry::counted_in) return 2;
  leave_stoppable_work();
  stop_calls_and_wait();
  return process_mark() == ancestors_mark ? 3 : 0;
}

constexpr int kNotPermitted = 77;  // the id could not be asked for
constexpr int kIdNotHad = 78;      // the id was given to another process meanwhile

// Whether a row's child ended for one of those: the row is not run here.
bool not_run_here(const std::string& got) {
  return got == "exit " + std::to_string(kNotPermitted) || got == "exit " + std::to_string(kIdNotHad);
}

// Forks a child that asks to be given `id` (writing the id before it to
// ns_last_pid, which holds for the caller's PID namespace) and, given it,
// runs `given`; a few tries, as another process may take the id first.
// The child's exit code, 100 + a signal that ended it, or kNotPermitted or
// kIdNotHad.
template <class F>
int in_a_child_given_the_id(pid_t id, F&& given) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0) return kNotPermitted;
    const std::string before = std::to_string(id - 1);
    const bool written = write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size());
    close(fd);
    if (!written) return kNotPermitted;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) std::_Exit(getpid() == id ? given() : kIdNotHad);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return 100 + WTERMSIG(status);
    if (WEXITSTATUS(status) != kIdNotHad) return WEXITSTATUS(status);
  }
  return kIdNotHad;
}

// P keeps its mark the given way and has a thread counted in; it forks C
// and ends. Once P is gone, C forks G with P's id. This process, a
// subreaper, collects C when P has gone.
int grandchild_given_its_ended_grandparents_id(const Keeping& k, bool count_in_first) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 90;
  int p_gone[2];
  if (pipe(p_gone) != 0) return 91;
  std::fflush(nullptr);
  const pid_t p = fork();
  if (p == 0) {
    if (const int failed = make_mark(k)) std::_Exit(failed);
    hold_a_thread_counted_in();
    const uint32_t p_mark = process_mark();
    const pid_t p_id = getpid();
    std::fflush(nullptr);
    if (fork() == 0) {
      close(p_gone[1]);
      char gone = 0;
      if (read(p_gone[0], &gone, 1) != 1) std::_Exit(92);
      std::_Exit(in_a_child_given_the_id(
          p_id, [&] { return stops_of_a_process_given_an_ancestors_id(p_mark, count_in_first); }));
    }
    std::_Exit(0);  // with its thread still counted in
  }
  close(p_gone[0]);
  int status = 0;
  if (waitpid(p, &status, 0) != p) return 93;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 94;
  }
  if (write(p_gone[1], "x", 1) != 1) return 95;
  if (wait(&status) < 0) return 96;  // C, handed to this process when P ended
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// However the grandparent kept its mark (but in the process id form, the
// one case that fork_mark.h leaves open), a grandchild given its id once it
// has ended takes neither its mark nor its count. Where the id cannot be
// asked for, or another process took it every time, the row is skipped.
TEST(ForkMark, AGrandchildGivenItsEndedGrandparentsIdTakesNoneOfItsCount) {
  int ran = 0;
  for (const Keeping& k : kKeepings) {
    if (!runs_here(k) || k.kept == kId) continue;
    for (const bool count_in_first : {false, true}) {
      const std::string got =
          testing::in_child([&] { return grandchild_given_its_ended_grandparents_id(k, count_in_first); }, 60);
      if (not_run_here(got)) continue;
      ++ran;
      EXPECT_EQ(got, "exit 0") << k.name << (count_in_first ? ", counting in first" : ", stopping first");
    }
  }
  if (ran == 0) GTEST_SKIP() << "no process could be given its grandparent's id";
}

// P keeps its mark the given way, has a thread counted in and moves its
// children into a new PID namespace; a process in there is given P's id
// while P lives.
int process_in_a_new_pid_namespace_given_the_id(const Keeping& k) {
  if (const int failed = make_mark(k)) return failed;
  hold_a_thread_counted_in();
  const uint32_t p_mark = process_mark();
  const pid_t p_id = getpid();
  if (unshare(CLONE_NEWPID) != 0) return kNotPermitted;
  std::fflush(nullptr);
  const pid_t first = fork();  // the namespace's first process, id 1 in there
  if (first == 0) {
    std::_Exit(in_a_child_given_the_id(p_id, [&] { return stops_of_a_process_given_an_ancestors_id(p_mark, false); }));
  }
  int status = 0;
  if (waitpid(first, &status, 0) != first) return 90;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ForkMark, AProcessInANewPidNamespaceGivenItsLivingAncestorsIdTakesNoneOfItsCount) {
  int ran = 0;
  for (const Keeping& k : kKeepings) {
    if (!runs_here(k) || k.kept == kId) continue;
    const std::string got = testing::in_child([&] { return process_in_a_new_pid_namespace_given_the_id(k); }, 60);
    if (not_run_here(got)) continue;
    ++ran;
    EXPECT_EQ(got, "exit 0") << k.name;
  }
  if (ran == 0) GTEST_SKIP() << "no new PID namespace, or no id asked for in it";
}

}  // namespace
}  // namespace tq
