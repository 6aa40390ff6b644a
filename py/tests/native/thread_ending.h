#pragma once
// The interpreter's ending of a thread, for the native tests: once it has
// begun to finish, the interpreter ends a thread that wants the lock back by
// unwinding its stack (exit_gate.h). These stand for it: a Python function
// that ends its thread, alone or inside a call of the module (whose guard
// then meets the unwinding on its way out), and a thread on which a step
// that may meet such an ending runs.
#include <Python.h>
#include <pthread.h>

#include <cstdlib>

#include "embedded.h"
#include "errors.h"
#include "guard.h"
#include "py_ref.h"

namespace tq::py::embedded {

inline PyMethodDef end_thread = {
    "end_thread", [](PyObject*, PyObject*) -> PyObject* { pthread_exit(nullptr); }, METH_VARARGS, nullptr};
inline PyMethodDef end_thread_in_a_call = {
    "end_thread_in_a_call",
    [](PyObject*, PyObject*) -> PyObject* { return call_guarded([]() -> PyObject* { pthread_exit(nullptr); }); },
    METH_VARARGS, nullptr};

// Runs `step` on a new thread that takes the interpreter lock, with an
// exception being handled (an error's instance is then made at once, as it
// always is from 3.12 on, which calls the class's __init__). The step must
// end its thread: when it returns, or fails with the Python error set, the
// process exits with status 3. The caller holds the lock and lets it go
// here. 0 once the thread has ended, 4 when it could not start.
inline int run_on_a_thread_it_ends(void (*step)()) {
  static void (*running)() = nullptr;
  running = step;
  PyEval_SaveThread();
  pthread_t thread;
  const auto body = [](void*) -> void* {
    PyGILState_Ensure();
    PyRef handled = PyRef::steal(PyObject_CallNoArgs(PyExc_ValueError));
    PyErr_SetHandledException(handled.get());
    try {
      running();
    } catch (const PyErrAlreadySet&) {
    }
    std::_Exit(3);
  };
  if (pthread_create(&thread, nullptr, body, nullptr) != 0) return 4;
  pthread_join(thread, nullptr);
  return 0;
}

}  // namespace tq::py::embedded
