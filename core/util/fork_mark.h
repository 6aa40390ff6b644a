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
// The mark sits in a page that the kernel empties in a forked child
// (MADV_WIPEONFORK). A process makes its mark at its first use, from a
// counter that a fork copies and that only grows, so that it is greater than
// every mark that the processes it was forked from had made before the fork.
// Nothing has to be registered beforehand, as a fork handler would: a fork
// at any instant (while the page is made, while the mark is, while a thread
// writes state with it) leaves a child whose mark is its own and on no state
// that it copied. Where no such page can be made (a kernel without the
// advice, memory short at the first use), the mark is the process id with
// the top bit set: an id that, of the processes it was forked from, only one
// that has ended and whose id the kernel gave out again can have had. The
// choice between the two is made once, at the first use, by the process or
// by the one it was forked from, and holds for the process's whole life.
// Lock-free: no lock or once-only initialisation that a fork could catch
// half-way.
#include <cstdint>

namespace tq {

// The mark of the calling process: nonzero, the same on all of its threads
// for its whole life, and, but for the reuse of a process id described
// above, the mark of no process that it was forked from.
uint32_t process_mark() noexcept;

}  // namespace tq
