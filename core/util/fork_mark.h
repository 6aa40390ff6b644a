#pragma once
// Knowing a forked child.
//
// A child made by fork() copies its parent's memory but has only the thread
// that forked: none of the parent's other threads, none of the work they
// were counted into, no request that was made to stop them. State that holds
// only in the process that wrote it (the worker pool's, the stop's request
// and count: util/parallel.h, util/call_stop.h) carries the mark of that
// process; a process that finds another mark on it than its own knows it
// for an ancestor's, and takes it for absent.
//
// A process makes its mark at its first use, from a counter that a fork
// copies and that only grows: the mark is greater than every mark that the
// processes it was forked from had made before the fork. What a child must
// not copy is its parent's mark itself, and the mark is kept where a fork
// leaves none:
// - in a page that the kernel empties in a forked child (MADV_WIPEONFORK).
//   Nothing has to be registered beforehand;
// - where no such page can be made (a kernel without the advice, memory
//   short at the first use), in an ordinary word that a fork handler
//   (pthread_atfork, registered before the choice is published, once per
//   process image: a child inherits it) clears in the child, together with
//   the choice, so that the child makes a mark of its own and first tries
//   again for a page;
// - where neither can be had (memory short and the C library's table of
//   fork handlers out of room), the mark is the process id with the top bit
//   set. Its choice carries that id, and a process with another id, a
//   descendant, takes it for none and chooses anew.
// So a process's mark equals that of no process it was forked from, made
// before the fork, but in one case: both marks are the process id form, and
// the descendant was given the ancestor's id (the ancestor has ended and the
// kernel gave its id out again, or the descendant lives in a new PID
// namespace). The process id form is also what a process takes once the
// counter is at its end (2^31 - 1 marks made along its line of descent),
// with the page or the word still keeping it. The word holds for children
// of the C library's fork(): one made otherwise (a raw clone system call),
// in which no fork handler runs, copies its parent's mark from it. The
// registration waits for a fork that is under way, as the C library makes
// the two take turns.
//
// A fork at any instant (while the choice is made, while the mark is, while
// a thread writes state with it) leaves a child whose mark is its own and on
// no state that it copied. The choice is made at the first use, by the
// process or by the one it was forked from, and holds for the process's
// whole life. Lock-free: no lock or once-only initialisation that a fork
// could catch half-way.
#include <cstdint>

namespace tq {

// The mark of the calling process: nonzero, the same on all of its threads
// for its whole life, and, but for the one case described above, the mark
// of no process that it was forked from.
uint32_t process_mark() noexcept;

#if defined(TQ_TEST_SWITCHES)
// For tests: where the calling process keeps its mark (made first if it
// was not).
enum class MarkKeeping {
  wiped_page,  // the page that a fork empties
  fork_word,   // the word that the fork handler clears
  process_id,  // no place: the process id form
};
MarkKeeping mark_keeping() noexcept;

// For tests: while on, a process that chooses where to keep its mark finds
// no page, as when memory is short; `fork_handler` also finds the fork
// handler out of room, unless it is registered already. A fork copies both.
void refuse_mark_keeping(bool page, bool fork_handler) noexcept;
#endif

}  // namespace tq
