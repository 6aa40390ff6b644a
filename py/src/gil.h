#pragma once
// Releasing the interpreter lock around stoppable work (util/call_stop.h).
#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "exit_gate.h"
#include "util/call_stop.h"
#include "util/core_error.h"

namespace tq::py {

// The message of the InternalError of a call whose stoppable work kept the
// interpreter lock (without_gil).
inline constexpr char kLockKeptText[] = "stoppable work left while holding the interpreter lock";

// Runs `work` with the interpreter lock released and returns its result, or
// throws its exception, once the lock is back. `work` is stoppable work: it
// keeps the rule of util/call_stop.h, touches no Python object and does not
// end its thread. The lock is taken back in the ordinary course of this
// function, never from a destructor or while an exception unwinds: when the
// interpreter has begun to finish, taking it back is where the interpreter
// ends or parks this thread (exit_gate.h), and an ending must be able to
// unwind from here.
// When `work` returns or throws with the interpreter lock held, the call
// fails with InternalError "stoppable work left while holding the
// interpreter lock" (the lock is let go and taken back first).
// While the process stops running calls, `work` does not start and the call
// fails with calls_stopped_error(), which no caller sees.
template <class F>
std::invoke_result_t<F&&> without_gil(F&& work) {
  using R = std::invoke_result_t<F&&>;
  static_assert(!std::is_reference_v<R>, "stoppable work returns its result by value");
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  if (enter_stoppable_work() == WorkEntry::counted_in) {
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(work)();
      } else {
        result.emplace(std::forward<F>(work)());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (holds_interpreter_lock(saved)) [[unlikely]] {
      // The work took the interpreter lock and kept it, which stoppable work
      // must not do (util/call_stop.h): a fault of this library, which the
      // call reports as InternalError. The lock is let go again, so that the
      // thread takes it back below as on every other path.
      PyEval_SaveThread();
      try {
        throw CoreError::internal_bug(kLockKeptText);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    leave_stoppable_work();
  } else {
    failure = std::make_exception_ptr(calls_stopped_error());
  }
  PyEval_RestoreThread(saved);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace tq::py
