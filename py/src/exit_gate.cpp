#include "exit_gate.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "py_ref.h"
#include "util/call_stop.h"

namespace tq::py {
namespace {

// The calls inside, with the process they were counted in (high 32 bits):
// a child forked while some were inside starts from none.
std::atomic<uint64_t> calls_inside{0};
// The process whose interpreter is exiting (0: none), and the thread that
// runs its exit.
std::atomic<pid_t> exiting_process{0};
std::atomic<pthread_t> exit_thread{};

uint64_t tag_of(pid_t pid) { return static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32; }

void count_in() noexcept {
  const uint64_t tag = tag_of(getpid());
  uint64_t seen = calls_inside.load();
  for (;;) {
    const uint64_t next = (seen & ~uint64_t{0xFFFFFFFF}) == tag ? seen + 1 : tag + 1;
    if (calls_inside.compare_exchange_weak(seen, next)) return;
  }
}

void count_out() noexcept { calls_inside.fetch_sub(1); }

uint32_t inside_here() noexcept {
  const uint64_t seen = calls_inside.load();
  return (seen & ~uint64_t{0xFFFFFFFF}) == tag_of(getpid()) ? static_cast<uint32_t>(seen) : 0;
}

// Whether the calling thread's calls must not go on: its process is exiting
// and it is not the thread that runs the exit.
bool held_at_exit() noexcept {
  const pid_t exiting = exiting_process.load();
  return exiting != 0 && exiting == getpid() && !pthread_equal(exit_thread.load(), pthread_self());
}

// Touches nothing that the process's exit tears down.
[[noreturn]] void sleep_until_the_end() noexcept {
  for (;;) pause();
}

// The exit function: called by the interpreter's atexit module, with the
// interpreter lock, before the interpreter finishes.
PyObject* stop_calls_at_exit(PyObject*, PyObject*) {
  exit_thread.store(pthread_self());
  exiting_process.store(getpid());
  stop_running_calls(true);
  // Without the lock, so that calls about to return can take it and go.
  PyThreadState* saved = PyEval_SaveThread();
  while (inside_here() != 0) {
    const timespec pause_for{0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
  PyEval_RestoreThread(saved);
  // Nothing runs any more that was asked to stop; later calls of this
  // thread run as usual.
  stop_running_calls(false);
  Py_RETURN_NONE;
}

PyMethodDef exit_function = {"_stop_calls_at_exit", stop_calls_at_exit, METH_NOARGS, nullptr};

}  // namespace

void enter_released_call() noexcept {
  count_in();
  if (held_at_exit()) {
    count_out();
    sleep_until_the_end();
  }
}

void leave_released_call(PyThreadState* saved) noexcept {
  if (held_at_exit()) {
    count_out();
    sleep_until_the_end();
  }
  PyEval_RestoreThread(saved);
  count_out();
}

bool register_exit_stop() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef function = PyRef::steal(PyCFunction_New(&exit_function, nullptr));
  if (!function) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  return static_cast<bool>(done);
}

}  // namespace tq::py
