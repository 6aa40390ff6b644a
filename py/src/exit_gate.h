#pragma once
// Calls that run with the interpreter lock released, and the end of the
// process.
//
// When the interpreter finishes, other threads may still be inside calls:
// daemon threads, and threads that exit functions started and left behind.
// What each may meet:
// - A thread that takes the interpreter lock after the interpreter has begun
//   to finish never gets it: depending on the version, the interpreter ends
//   the thread by unwinding its stack (a forced unwind), or parks it for
//   good. That can happen in our frames wherever we run Python code (a
//   sequence's __getitem__, an __index__, a finalizer that a garbage
//   collection runs during an allocation) and where a call takes the lock
//   back after its stoppable work. So every frame on that path lets the
//   unwind pass: no noexcept, a forced unwind rethrown by every catch-all
//   (guard.h), the lock taken back outside destructors (gil.h), and no
//   Python object touched while the interpreter finishes (py_ref.h).
// - A thread in stoppable work (util/call_stop.h), which runs with the lock
//   released, runs on while the interpreter finishes. It must not run on
//   while the process tears down its static objects (the thread library's
//   among them). So the last step of the interpreter's finalization, which
//   runs just before those teardowns, asks the calls still running to stop
//   and waits until no thread is counted into stoppable work; a call that
//   would count in after that does not start its work.
// Until the interpreter begins to finish, every call runs as usual, from
// any thread: also calls of threads that exit functions start and wait for.
#include <Python.h>

// Marks a function with a handler of the interpreter's ending of a thread,
// `catch (abi::__forced_unwind&)`: the unwinding carries no C++ object, so
// the handler's reference is bound to none, which the undefined-behaviour
// checker would report (the compiler takes no narrower exemption for it).
#define TQ_CATCHES_THREAD_ENDING __attribute__((no_sanitize("undefined")))

namespace tq::py {

// Whether the calling thread holds the interpreter lock, where `own` is the
// thread state that the thread let the lock go with (PyEval_SaveThread).
// Asks the interpreter which thread state is current, without a lock: from
// 3.12 on the answer is the calling thread's own (null while it does not
// hold the lock), before that the state of whichever thread holds the lock,
// so there it is compared with `own`. The answer holds after sub-interpreters
// were made (the interpreter's PyGILState_Check then answers yes on every
// thread) and while the interpreter finishes. False where the query was not
// found (register_exit_stop looks for it).
bool holds_interpreter_lock(const PyThreadState* own) noexcept;

// Whether the query behind holds_interpreter_lock() was found.
bool lock_query_found() noexcept;

// Whether the interpreter has begun to finish. Needs no interpreter lock.
bool interpreter_finishing() noexcept;

// Whether the interpreter's own query of its finishing was found (see
// register_exit_stop); without it, interpreter_finishing() is always false.
bool finishing_query_found() noexcept;

// Registers the stop of running calls as the last step of the interpreter's
// finalization, once per run of the interpreter, and finds the queries behind
// interpreter_finishing() and holds_interpreter_lock(). Needs the interpreter
// lock. When the stop cannot be registered or the finishing query is not
// found, the module works all the same and a RuntimeWarning says what is then
// not guaranteed at exit; without the lock query, it works without the check
// of gil.h and a RuntimeWarning says so. False with a Python error set only
// when such a warning was turned into an error.
bool register_exit_stop();

}  // namespace tq::py
