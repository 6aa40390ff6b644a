#pragma once
// The pools that calls run their parallel loops on.
//
// The threads of a pool are this library's own: it starts each one itself,
// and the thread joins the pool's arena as one of the arena's own threads.
// Every slot of these arenas is kept for such threads and for callers, none
// for the thread library's workers, so the thread library never starts a
// thread. Its own start of a worker ends the process when the thread cannot
// be made (under a memory cap), deep inside its scheduling and at a moment of
// its choosing: it starts workers lazily, also late in a call, whenever the
// demands of its arenas, counted out of order, add up to more workers than it
// has. A thread this library cannot start is an error of the call instead,
// and the process goes on.
#include <cstddef>
#include <functional>
#include <string_view>

#include "util/core_error.h"

namespace tq {

// How a pool reports threads that could not start, given the reason.
using StartFailure = CoreError (*)(std::string_view reason);

// The threads of the shared pool besides its callers: the machine's cores
// less one (none where the pool is not usable).
size_t shared_pool_threads();

// Runs body on the calling thread inside the shared pool: the pool of every
// call that brings none of its own. Its threads start on the first call that
// finds any of them missing and stay for the life of the process, idle
// between calls. A thread that cannot start fails the call as
// worker_start_error (util/parallel.h), one that started but could not make
// its own storage as an allocation failure; the threads started before it
// stay. Any number of callers may be inside at once; they share the threads.
// Where the pool is not usable (a forked child, see pool_usable), runs body
// alone.
void run_on_shared_pool(const std::function<void()>& body);

// Runs body on the calling thread inside a pool of its own of `threads`
// threads (at least 1, at most the machine's cores: more would only take
// turns): the caller and up to threads - 1 threads of the
// shared pool, lent to it for the length of the call (fewer while other own
// pools hold them); results never depend on the count. The shared pool's
// threads start first, as above, a thread that cannot start reported with
// start_failed, as is a pool that cannot be built. Where the pool is not
// usable, runs body alone.
void run_on_own_pool(size_t threads, const std::function<void()>& body, StartFailure start_failed);

}  // namespace tq
