#pragma once
// The entry guard that every function called from Python wraps its body in.
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "exit_gate.h"
#include "py_ref.h"
#include "util/core_error.h"
#include "util/thread_setup.h"

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction of a method
// table entry. A macro, not a function, so that the tables stay static data
// filled at load time without running any code.
#define TQ_KEYWORD_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

namespace tq::py {

// Runs `body` (returning PyObject* or int, as the slot or method requires)
// and turns every C++ exception into the Python error of the call: a
// PendingError is raised as it stands, a CoreError through
// core_error_to_pyerr, PyErrAlreadySet keeps the error already set, memory
// that ran out where no buffer names itself is InternalError "memory
// allocation failed", and any other exception becomes an internal failure. On failure the result is null
// (PyObject*) or -1 (int), always with a Python error set. Before the body,
// the calling thread's per-thread storage is made to exist (prepare_thread);
// when memory is already too short for that, the call raises MemoryError
// without running the body.
//
// The references that the call dropped while an exception unwound
// (py_ref.h) are released at its end, in ordinary flow, on either outcome.
// A call that found memory too short to prepare the thread touches no
// thread-local storage of the library at all: its lazy allocation would
// fail the same way, and the C library ends the process when it does.
//
// The interpreter's ending of a thread (a forced unwind, see exit_gate.h)
// passes through unchanged: nothing here is noexcept, and it is rethrown
// before any handler touches a Python object.
//
// No Python code runs inside a C++ catch handler, here or anywhere in the
// extension: no call, conversion or warning, no drop of an object (its
// finalizer may run), no PyErr_Set* (it drops the error it replaces), no
// write to sys.stderr. That code may call this module, and the interpreter
// may end the thread in it; the forced unwind then meets this guard's
// handler of it while the first handler is still active, and the C++
// runtime cannot catch a foreign unwinding inside a caught exception: it
// ends the process (std::terminate). So a handler only notes what it needs
// without allocating (which handler ran; std::current_exception(), which
// keeps the exception object alive, and a pointer into that object) and the
// Python work follows once the handler is left. A handler of the ending
// itself comes first and only rethrows it.
template <class F>
TQ_CATCHES_THREAD_ENDING auto call_guarded(F&& body) -> std::invoke_result_t<F&&> {
  using R = std::invoke_result_t<F&&>;
  static_assert(std::is_same_v<R, PyObject*> || std::is_same_v<R, int>, "entry points return PyObject* or int");
  R result{};
  if constexpr (std::is_same_v<R, int>) result = -1;
  if (!tq::prepare_thread()) {
    PyErr_NoMemory();
    return result;
  }
  enum class Failed { nothing, error_set, pending, core, memory, other };
  Failed failed = Failed::nothing;
  std::exception_ptr kept;  // the exception object that `pending`, `core` or `what` point into
  const PendingError* pending = nullptr;
  const tq::CoreError* core = nullptr;
  const char* what = nullptr;
  try {
    result = std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrAlreadySet&) {
    failed = Failed::error_set;
  } catch (const PendingError& e) {
    failed = Failed::pending;
    kept = std::current_exception();
    pending = &e;
  } catch (const tq::CoreError& e) {
    failed = Failed::core;
    kept = std::current_exception();
    core = &e;
  } catch (const std::bad_alloc&) {
    failed = Failed::memory;
  } catch (const std::exception& e) {
    failed = Failed::other;
    kept = std::current_exception();
    what = e.what();
  } catch (...) {
    failed = Failed::other;
  }
  switch (failed) {
    case Failed::nothing: break;
    case Failed::error_set:
      if (PyErr_Occurred() == nullptr) raise_internal_failure("a failure was signalled without an error");
      break;
    case Failed::pending: pending->raise(); break;
    case Failed::core: raise_core_error(*core); break;
    case Failed::memory: raise_out_of_memory(); break;
    case Failed::other: raise_internal_failure(what != nullptr ? what : ""); break;
  }
  release_deferred_refs();
  return result;
}

}  // namespace tq::py
