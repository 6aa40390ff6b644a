#pragma once
// Per-thread storage made to exist before work can fail.
//
// The first exception thrown on a thread needs the C++ runtime's per-thread
// exception state, and the first use of one of this library's thread-local
// variables needs the library's thread-local block (and, for a variable with
// a destructor, an entry in the thread's exit list). When the library is
// loaded at run time the C library allocates these lazily, on first use, and
// ends the process when that allocation fails: under an address-space limit
// the first std::bad_alloc of a thread would never reach its handler.
// prepare_thread() makes all of them exist while memory is still there.
// Every call from Python runs it on the calling thread before any work, and
// each thread of the pools runs it before it joins one (util/thread_pool.h).

#include <cstddef>

namespace tq {

// Makes the calling thread's lazily allocated per-thread storage exist. The
// first successful call on a thread does the work; every later call costs
// one lookup. Returns false, having touched none of that storage, when a
// probe allocation shows that memory is too short to make it safely; the
// caller then reports running out of memory without throwing.
bool prepare_thread() noexcept;

// Whether prepare_thread() has succeeded on the calling thread.
bool thread_prepared() noexcept;

#if defined(TQ_TEST_SWITCHES)
// For tests: while on, every thread but the one that turned it on counts as
// unprepared, and prepare_thread() fails on it as it does when memory is
// short.
void refuse_thread_preparation(bool on) noexcept;

// For tests: of the threads that from now on come to be prepared for the
// first time, the first `skip` are prepared and the next one is refused, as
// when memory is short; every later one is prepared again.
void refuse_one_thread_preparation(size_t skip) noexcept;

// For tests: the next call makes the key of the prepared mark anew, as the
// first call of a process does (the key made before stays made); while
// `hook` is set, a call that has made a key calls it before publishing it.
void make_prepared_key_anew(void (*hook)()) noexcept;
#endif

}  // namespace tq
