#include "exit_gate.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "util/call_stop.h"

namespace tq::py {
namespace {

// The threads in heavy work, with the process they were counted in (high 32
// bits): a child forked while some were inside starts from none.
std::atomic<uint64_t> working{0};

uint64_t tag_of(pid_t pid) { return static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32; }

uint32_t working_here() noexcept {
  const uint64_t seen = working.load();
  return (seen & ~uint64_t{0xFFFFFFFF}) == tag_of(getpid()) ? static_cast<uint32_t>(seen) : 0;
}

// The interpreter's own answer to "has finalization begun", which reads an
// atomic and needs no lock. It is public from 3.13 on and has an underscore
// before; the limited API offers neither, so it is looked up by name once,
// while the module is executed.
using FinishingQuery = int (*)();
std::atomic<FinishingQuery> finishing_query{nullptr};

void find_finishing_query() noexcept {
  if (finishing_query.load() != nullptr) return;
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) {
      finishing_query.store(reinterpret_cast<FinishingQuery>(found));
      return;
    }
  }
}

// Whether this run of the interpreter has the stop registered; the stop
// clears it, so that an interpreter started again in the same process
// registers it anew.
std::atomic<bool> stop_registered{false};

// The last step of the interpreter's finalization: no Python code runs any
// more, and the process is about to tear down its static objects.
void stop_calls_at_exit() {
  stop_running_calls(true);
  while (working_here() != 0) {
    const timespec pause_for{0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
  stop_registered.store(false);
}

}  // namespace

bool enter_released_work() noexcept {
  const uint64_t tag = tag_of(getpid());
  uint64_t seen = working.load();
  for (;;) {
    const uint64_t next = (seen & ~uint64_t{0xFFFFFFFF}) == tag ? seen + 1 : tag + 1;
    if (working.compare_exchange_weak(seen, next)) break;
  }
  // Counted in before the request is read: the stop, which sets the request
  // before it reads the count, either sees this thread or is seen by it.
  if (!running_calls_stop()) return true;
  leave_released_work();
  return false;
}

void leave_released_work() noexcept { working.fetch_sub(1); }

bool interpreter_finishing() noexcept {
  const FinishingQuery query = finishing_query.load(std::memory_order_relaxed);
  return query != nullptr && query() != 0;
}

bool register_exit_stop() {
  find_finishing_query();
  if (stop_registered.exchange(true)) return true;
  // A new run of the interpreter: nothing of an earlier run's stop holds.
  stop_running_calls(false);
  if (Py_AtExit(stop_calls_at_exit) != 0) {
    stop_registered.store(false);
    PyErr_SetString(PyExc_RuntimeError, "could not register the stop of running calls at exit");
    return false;
  }
  return true;
}

}  // namespace tq::py
