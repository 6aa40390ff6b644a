#include "exit_gate.h"

#include <dlfcn.h>

#include <atomic>

#include "util/call_stop.h"

namespace tq::py {
namespace {

// The interpreter's own answer to "has finalization begun", which reads an
// atomic and needs no lock. It is public from 3.13 on and has an underscore
// before; the limited API offers neither, so it is looked up by name while
// the module is executed.
using FinishingQuery = int (*)();
std::atomic<FinishingQuery> finishing_query{nullptr};

bool find_finishing_query() noexcept {
  if (finishing_query.load() != nullptr) return true;
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) {
      finishing_query.store(reinterpret_cast<FinishingQuery>(found));
      return true;
    }
  }
  return false;
}

// The interpreter's answer to "which thread state is current", which reads
// a thread-local or atomic variable and needs no lock: PyThreadState_GetUnchecked
// from 3.13 on, _PyThreadState_UncheckedGet before; outside the limited API,
// so looked up by name too. From 3.12 on the current state is kept per
// thread; before, one current state is kept for the process, the state of
// the thread that holds the lock.
using StateQuery = PyThreadState* (*)();
std::atomic<StateQuery> state_query{nullptr};
std::atomic<bool> state_per_thread{false};

bool find_state_query() noexcept {
  if (state_query.load() != nullptr) return true;
  for (const char* name : {"PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"}) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) {
      state_per_thread.store(Py_Version >= 0x030C0000);
      state_query.store(reinterpret_cast<StateQuery>(found));
      return true;
    }
  }
  return false;
}

// Whether this run of the interpreter has the stop registered; the stop
// clears it, so that an interpreter started again in the same process
// registers it anew.
std::atomic<bool> stop_registered{false};

// A process may fork at any instant, also while another thread stores one
// of these: the child must find each whole, never a lock that the storing
// thread held, so none may be kept with a lock.
static_assert(std::atomic<FinishingQuery>::is_always_lock_free);
static_assert(std::atomic<StateQuery>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The last step of the interpreter's finalization: no Python code runs any
// more, and the process is about to tear down its static objects. The wait
// has no limit; it ends by the rule of stoppable work (util/call_stop.h).
void stop_calls_at_exit() {
  stop_calls_and_wait();
  stop_registered.store(false);
}

}  // namespace

bool holds_interpreter_lock(const PyThreadState* own) noexcept {
  const StateQuery query = state_query.load(std::memory_order_relaxed);
  if (query == nullptr) return false;
  const PyThreadState* current = query();
  return current != nullptr && (current == own || state_per_thread.load(std::memory_order_relaxed));
}

bool lock_query_found() noexcept { return state_query.load() != nullptr; }

bool interpreter_finishing() noexcept {
  const FinishingQuery query = finishing_query.load(std::memory_order_relaxed);
  return query != nullptr && query() != 0;
}

bool finishing_query_found() noexcept { return finishing_query.load() != nullptr; }

bool register_exit_stop() {
  if (!find_state_query() &&
      PyErr_WarnEx(PyExc_RuntimeWarning,
                   "tal_quorn could not find the interpreter's query of which thread state is current: a call "
                   "whose work kept the interpreter lock, a fault of this library, is not failed with "
                   "InternalError and may hang",
                   1) < 0) {
    return false;
  }
  if (!find_finishing_query() &&
      PyErr_WarnEx(PyExc_RuntimeWarning,
                   "tal_quorn could not find the interpreter's query of whether it is finishing: a thread that "
                   "the interpreter ends while it finishes may release objects that it is tearing down",
                   1) < 0) {
    return false;
  }
  if (stop_registered.exchange(true)) return true;
  // A new run of the interpreter: nothing of an earlier run's stop holds.
  stop_running_calls(false);
  if (Py_AtExit(stop_calls_at_exit) == 0) return true;
  // Every exit function of the interpreter is taken. The next execution of
  // the module tries again.
  stop_registered.store(false);
  return PyErr_WarnEx(PyExc_RuntimeWarning,
                      "tal_quorn could not register the stop of running calls at exit (the interpreter has no "
                      "room for another exit function): a call still running in another thread when the process "
                      "exits is not stopped, and may run on while the process tears down its static objects",
                      1) == 0;
}

}  // namespace tq::py
