#pragma once
// Knowing a forked child.
//
// A child made by fork() copies its parent's memory but has only the thread
// that forked: none of the parent's other threads, none of the work they
// were counted into, no request that was made to stop them. State that holds
// only in the process that wrote it (the worker pool's, the stop's request
// and count: util/parallel.h, util/call_stop.h) carries the mark of that
// process; a process that finds another mark on it than its own knows it for
// an ancestor's, and takes it for absent.
//
// A process makes its mark at its first use, from a counter that a fork
// copies and that only grows: the mark is greater than every mark that the
// processes it was forked from had made before the fork. What a child must
// not copy is its parent's mark itself, and the mark is kept in one of two
// forms:
// - in a page that the kernel empties in every child it makes of the
//   process (MADV_WIPEONFORK): one of fork(), of _Fork(), of a clone system
//   call. Nothing has to be registered beforehand;
// - where no such page can be made (a kernel without the advice, memory
//   short at the first use), in a word that carries the mark and the id of
//   the process that made it. A process with another id, a descendant, takes
//   the word for none, makes a mark of its own and first tries again for a
//   page. Reading the mark then asks the kernel for the process id (a system
//   call) on every use.
// The counter's end (2^31 - 1 marks made along a line of descent) is met by
// a mark made from the process id with the top bit set, in either form.
//
// So a process's mark equals that of no process it was forked from, made
// before the fork, whatever made the child and whenever it was made, but
// where the descendant was given the ancestor's id (the ancestor has ended
// and the kernel gave its id out again, or the descendant lives in a new PID
// namespace) and either
// - the ancestor kept its mark in the word, and the descendant made no mark
//   of its own before it was given the id: it finds the ancestor's word and
//   takes it for its own; or
// - both made their marks from the process id, at the counter's end.
// The descendant then takes whatever the ancestor had marked for its own:
// the count of the ancestor's threads in stoppable work, so that its exit's
// stop waits, without a limit, for threads that it does not have; a stop
// request that the ancestor had made, so that its calls stop; the worker
// pool, as if it had used it itself, whose copied state counts threads that
// it does not have and may hold a lock that one of them had taken, so that
// its parallel loops may wait for ever.
//
// A fork handler (pthread_atfork, registered when the word is chosen, where
// the C library has room) narrows the first case: a child that fork() makes
// after the registration drops its parent's word before fork() returns. An
// ancestor's word then reaches a descendant only through children that
// missed the handler (made by _Fork() or a clone system call, or by a fork
// that was under way when the handler was registered) and made no mark of
// their own; each of them still takes the word for none under its own id.
//
// A child that shares its parent's memory (one of vfork(), or of a clone
// that shares the memory) shares the mark's state too, and must not use it
// before it runs another program.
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
// for its whole life, and, but for the cases described above, the mark
// of no process that it was forked from.
uint32_t process_mark() noexcept;

#if defined(TQ_TEST_SWITCHES)
// For tests: where the calling process keeps its mark (made first if it
// was not).
enum class MarkKeeping {
  wiped_page,  // the page that the kernel empties in a child
  word,        // the word that carries the process id
};
MarkKeeping mark_keeping() noexcept;

// For tests: while on, a process that chooses where to keep its mark finds
// no page, as when memory is short; `fork_handler` also finds the fork
// handler out of room, unless it is registered already. A fork copies both.
void refuse_mark_keeping(bool page, bool fork_handler) noexcept;
#endif

}  // namespace tq
