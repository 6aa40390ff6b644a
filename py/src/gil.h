#pragma once
// Releasing the interpreter lock around heavy work.
#include <Python.h>

#include <utility>

#include "exit_gate.h"

namespace tq::py {

// Releases the interpreter lock for its lifetime and takes it back on every
// way out of the scope, unwinding included. Nothing in the scope may touch a
// Python object. The scope is a call of the exit gate (exit_gate.h): while
// the process exits, a thread other than the exiting one sleeps at either
// end of it instead of going on.
class GilReleased {
 public:
  GilReleased() noexcept : saved_(PyEval_SaveThread()) { enter_released_call(); }
  ~GilReleased() { leave_released_call(saved_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* saved_;
};

// Runs `work` with the interpreter lock released and returns its result;
// an exception from `work` propagates after the lock is taken back.
template <class F>
decltype(auto) without_gil(F&& work) {
  GilReleased released;
  return std::forward<F>(work)();
}

}  // namespace tq::py
