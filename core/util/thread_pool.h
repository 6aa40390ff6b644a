#pragma once
// The pools that calls run their parallel loops on.
//
// A pool is an arena of the thread library and threads of this library's
// own that wait inside it for its tasks. Every slot of the arena is kept for
// such threads and for callers, none for the thread library's workers, so
// the thread library never starts a thread: its own start of a worker ends
// the process when the thread cannot be made (under a memory cap), deep
// inside its scheduling and at a moment of its choosing. A thread this
// library cannot start is an error of the call instead, and the process
// goes on.
//
// A pool's threads only speed a call up: every parallel construct completes
// on its calling thread alone (util/parallel.h). The body of a call always
// runs on the calling thread, inside an isolated region of its own, so that
// while it waits for its loops it takes no task of another call.
#include <cstddef>
#include <functional>
#include <string_view>

#include "util/core_error.h"

namespace tq {

// How a pool reports threads that could not start, given the reason.
using StartFailure = CoreError (*)(std::string_view reason);

// The threads of the shared pool besides its callers: the cores that the
// process may use less one (none where the pool is not usable).
size_t shared_pool_threads();

#if defined(TQ_TEST_SWITCHES)
// For tests, before the shared pool's first use: gives it `threads` threads
// besides its callers instead, so that a test meets a pool of several
// threads on a machine of any number of cores.
void set_shared_pool_threads(size_t threads) noexcept;

// For tests: the pool threads started in this process so far, by the shared
// pool and by every own pool, each counted as it starts. What a call starts
// is the difference across it: threads that earlier calls left alive, and
// when any thread gets to run, do not change it.
size_t pool_threads_started() noexcept;
#endif

// Runs body on the calling thread inside the shared pool: the pool of every
// call that brings none of its own. Its threads start on the first call that
// finds any of them missing and stay for the life of the process, idle
// between calls. A thread that cannot start fails the call as
// worker_start_error (util/parallel.h), one that started but could not make
// its own storage as an allocation failure; the threads started before it
// stay, and the next call starts the missing ones. Up to 256 callers are
// inside at once, sharing the threads; more wait for a place. Where the pool
// is not usable (a forked child, see pool_usable), runs body alone.
void run_on_shared_pool(const std::function<void()>& body);

// Runs body on the calling thread inside a pool of its own: the caller and
// `threads` - 1 threads started for this call alone (at least 1 in all, at
// most the cores that the process may use: more would only take turns),
// which have ended when it returns. Results never depend on the count. A
// thread that cannot start, and an arena that cannot be made for another
// reason than memory, are reported with start_failed; memory that runs out
// on the way (the arena's, or a started thread's own storage) as an
// allocation failure. Where the pool is not usable, runs body alone.
void run_on_own_pool(size_t threads, const std::function<void()>& body, StartFailure start_failed);

}  // namespace tq
