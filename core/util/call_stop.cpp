#include "util/call_stop.h"

#include <unistd.h>

#include <atomic>

namespace tq {
namespace {

// The process that asked, 0 when none did: a fork copies the value, and the
// child is another process.
std::atomic<pid_t> stopping{0};

}  // namespace

void stop_running_calls(bool on) noexcept { stopping.store(on ? getpid() : 0); }

bool running_calls_stop() noexcept {
  const pid_t asked = stopping.load(std::memory_order_relaxed);
  return asked != 0 && asked == getpid();
}

CoreError calls_stopped_error() { return CoreError::internal_bug("the process is exiting"); }

}  // namespace tq
