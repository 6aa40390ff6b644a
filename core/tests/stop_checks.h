#pragma once
// The looks at the stop request (util/call_stop.h) that this process has
// made: the sign, for a test that asks running work to stop, that the work
// has reached its own checks, so that the request meets the work and not
// the checks made before it begins.
//
// Counted by wrapping running_calls_stop() at link time: a test program that
// includes this header (in its one source file) is linked with
// -Wl,--wrap=_ZN2tq18running_calls_stopEv (listed in CMakeLists.txt here), which
// sends every call of it from the library's objects to the wrapper below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tq::testing {
inline std::atomic<uint64_t> stop_checks{0};
}  // namespace tq::testing

extern "C" bool __real__ZN2tq18running_calls_stopEv() noexcept;

extern "C" bool __wrap__ZN2tq18running_calls_stopEv() noexcept {
  tq::testing::stop_checks.fetch_add(1);
  return __real__ZN2tq18running_calls_stopEv();
}

namespace tq::testing {

// Waits until `n` looks have been made since `since` (a reading of
// stop_checks): true then; false once `done` is set, or after `limit`,
// without them.
inline bool wait_for_stop_checks(uint64_t since, uint64_t n, const std::atomic<bool>& done,
                                 std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (stop_checks.load() - since < n) {
    if (done.load() || std::chrono::steady_clock::now() > deadline) return stop_checks.load() - since >= n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tq::testing
