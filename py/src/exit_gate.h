#pragma once
// Calls that run with the interpreter lock released, and the end of the
// process.
//
// When the interpreter finishes, daemon threads may still be inside such
// calls. They must neither run on while the process tears down its static
// objects (the thread library's among them), nor take the interpreter lock
// back once the interpreter has finished: the interpreter then ends the
// thread by unwinding its stack, which our frames do not survive. So the
// interpreter's exit first runs an exit function of this module
// (register_exit_stop): it asks the calls still running to stop at their
// next parallel step (util/call_stop.h) and waits until every one has left.
// A call that leaves while the process exits, and one that begins then on
// another thread, sleeps until the process has ended instead of returning.
// The thread that runs the exit keeps making calls as usual, also from later
// exit functions.
#include <Python.h>

namespace tq::py {

// Counts the calling thread in; the interpreter lock is already released.
// Sleeps for good instead when the process exits.
void enter_released_call() noexcept;

// Takes the interpreter lock back (`saved` from PyEval_SaveThread) and
// counts the calling thread out. Sleeps for good instead, without the lock,
// when the process exits.
void leave_released_call(PyThreadState* saved) noexcept;

// Registers the exit function with the interpreter's atexit module. Needs
// the interpreter lock; false with a Python error set when it failed.
bool register_exit_stop();

}  // namespace tq::py
