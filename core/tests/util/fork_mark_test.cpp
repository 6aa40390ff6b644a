#include "util/fork_mark.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "util/call_stop.h"
#include "util/parallel.h"

namespace tq {
namespace {

// The ways a process can come to keep its mark: each makes the calling
// process's mark so and returns 0, or what went wrong. The shortage is
// lifted again, or lasts for the process and its descendants.
struct Keeping {
  const char* name;
  int (*make)();
  MarkKeeping kept;
  MarkKeeping kept_by_descendants;
  bool fork_handler;  // whether the word's fork handler is registered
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
constexpr MarkKeeping kWord = MarkKeeping::word;

const Keeping kKeepings[] = {
    {"a page", make_with_a_page, kPage, kPage, false},
    {"no memory for the page", make_without_memory, kWord, kPage, true},
    {"no page", [] { return make_refused(false, false); }, kWord, kPage, true},
    {"no page, in the descendants either", [] { return make_refused(false, true); }, kWord, kWord, true},
    {"no page and no fork handler", [] { return make_refused(true, false); }, kWord, kPage, false},
    {"no page and no fork handler, in the descendants either", [] { return make_refused(true, true); }, kWord, kWord,
     false},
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
bool keeps(MarkKeeping kept) { return mark_keeping() == kept; }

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
    // own (its threads are gone, its page is wiped here, its word cleared or
    // taken for none under another id).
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

// Whether a descendant that makes no mark of its own and is given the
// process's id takes its mark: the one case that fork_mark.h leaves open,
// the word without the fork handler.
bool open_to_a_given_id(const Keeping& k) { return k.kept == kWord && !k.fork_handler; }

// However the grandparent kept its mark (but in the one case left open), a
// grandchild given its id once it has ended takes neither its mark nor its
// count. Where the id cannot be
// asked for, or another process took it every time, the row is skipped.
TEST(ForkMark, AGrandchildGivenItsEndedGrandparentsIdTakesNoneOfItsCount) {
  int ran = 0;
  for (const Keeping& k : kKeepings) {
    if (!runs_here(k) || open_to_a_given_id(k)) continue;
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
    if (!runs_here(k) || open_to_a_given_id(k)) continue;
    const std::string got = testing::in_child([&] { return process_in_a_new_pid_namespace_given_the_id(k); }, 60);
    if (not_run_here(got)) continue;
    ++ran;
    EXPECT_EQ(got, "exit 0") << k.name;
  }
  if (ran == 0) GTEST_SKIP() << "no new PID namespace, or no id asked for in it";
}

// What a child finds of its parent's, the parent having made `parents_mark`
// and counted a thread into stoppable work and recorded the pool under it:
// a mark of its own, a stop that waits for no thread of the parent, and a
// pool it cannot use. 0, or what went wrong; ended by its alarm where the
// stop waits for the parent's thread.
int child_takes_none_of_its_parents(uint32_t parents_mark) {
  alarm(10);
  if (process_mark() == parents_mark) return 1;
  if (pool_usable()) return 2;
  stop_calls_and_wait();
  return 0;
}

// The ways a child can be made: each returns what fork() does.
struct ChildMaker {
  const char* name;
  pid_t (*make)();
};

const ChildMaker kChildMakers[] = {
    {"fork()", [] { return fork(); }},
    // Runs no fork handler.
    {"_Fork()", [] { return _Fork(); }},
    // Neither: the kernel's clone alone, the child on a copy of the stack.
    {"a clone system call",
     [] { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }},
};

// The exit code of `child` run in a child made by `maker`, 100 + a signal
// that ended it.
template <class F>
int in_a_child_made_by(const ChildMaker& maker, F&& child) {
  std::fflush(nullptr);
  const pid_t pid = maker.make();
  if (pid == 0) std::_Exit(child());
  if (pid < 0) return 99;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 98;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Whatever made the child, and however its parent keeps its mark, the child
// has a mark of its own and none of its parent's count or pool.
TEST(ForkMark, AChildMadeAnyWayTakesNoneOfItsParentsCountOrPool) {
  for (const Keeping& k : kKeepings) {
    if (!runs_here(k)) continue;
    for (const ChildMaker& maker : kChildMakers) {
      const std::string got = testing::in_child(
          [&] {
            if (const int failed = make_mark(k)) return failed;
            hold_a_thread_counted_in();
            if (!pool_usable()) return 70;
            const uint32_t mark = process_mark();
            return in_a_child_made_by(maker, [mark] { return child_takes_none_of_its_parents(mark); });
          },
          60);
      EXPECT_EQ(got, "exit 0") << k.name << ", a child made by " << maker.name;
    }
  }
}

// A fork held open inside a prepare handler (which runs in the forking
// thread once the fork has begun) until another thread has made the
// process's first mark, counted itself into stoppable work and recorded the
// pool: 0 idle, 1 armed, 2 held open, 3 done; and the mark made.
std::atomic<int> fork_held{0};
std::atomic<uint32_t> mark_made_in_the_fork{0};

void hold_the_fork_open() {
  int armed = 1;
  if (!fork_held.compare_exchange_strong(armed, 2)) return;
  while (fork_held.load() != 3) std::this_thread::yield();
}

// How the first mark is made within the fork.
struct FirstMark {
  const char* name;
  bool refuse_page;
  bool refuse_fork_handler;
  bool memory_short;  // the address space limited to its size meanwhile
};

// Counts the calling thread into stoppable work, its process's first use of
// the mark; with the memory short meanwhile where asked. 0, or what went
// wrong.
int count_in_first(bool memory_short) {
  rlimit saved{};
  if (memory_short) {
    if (getrlimit(RLIMIT_AS, &saved) != 0) return 1;
    const rlimit none_left{static_cast<rlim_t>(testing::vm_size_bytes()), saved.rlim_max};
    if (setrlimit(RLIMIT_AS, &none_left) != 0) return 2;
  }
  const bool in = enter_stoppable_work() == WorkEntry::counted_in;
  if (memory_short && setrlimit(RLIMIT_AS, &saved) != 0) return 3;
  return in ? 0 : 4;
}

// Run in a fresh child of the test, which has made no mark: the main thread
// forks while another thread makes the first mark (without a page, as on a
// kernel without the advice, where the row says so), certainly within the
// fork. The grandchild takes none of that thread's.
int fork_during_the_first_mark(const FirstMark& how) {
  if (pthread_atfork(hold_the_fork_open, nullptr, nullptr) != 0) return 80;
  refuse_mark_keeping(how.refuse_page, how.refuse_fork_handler);
  std::thread([&how] {
    while (fork_held.load() != 2) std::this_thread::yield();
    if (count_in_first(how.memory_short) != 0) std::_Exit(81);
    if (!pool_usable()) std::_Exit(82);
    mark_made_in_the_fork.store(process_mark());
    fork_held.store(3);
    for (;;) pause();
  }).detach();
  fork_held.store(1);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) std::_Exit(child_takes_none_of_its_parents(mark_made_in_the_fork.load()));
  if (pid < 0) return 83;
  if (fork_held.load() != 3) return 84;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 85;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ForkMark, AChildForkedWhileAnotherThreadMakesTheFirstMarkTakesNoneOfIts) {
  const FirstMark cases[] = {
      {"a page", false, false, false},
      {"no memory for the page", false, false, true},
      {"no page", true, false, false},
      {"no page and no fork handler", true, true, false},
  };
  for (const FirstMark& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The address checker's own mappings fail under an address-space limit.
    if (c.memory_short) continue;
#endif
    EXPECT_EQ(testing::in_child([&] { return fork_during_the_first_mark(c); }, 60), "exit 0") << c.name;
  }
}

}  // namespace
}  // namespace tq
