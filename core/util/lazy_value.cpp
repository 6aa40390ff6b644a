#include "util/lazy_value.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "util/call_stop.h"

namespace tq {
namespace {

// The longest single wait: the bound on how late a waiter sees the stop
// request, or an end of the build whose wake it missed.
constexpr long kWaitNanoseconds = 5'000'000;

}  // namespace

void LazyValue::wait_for_build(uint32_t here) const {
  stop_if_asked();
  const timespec most{0, kWaitNanoseconds};
  const int saved = errno;
  // The kernel compares the word with `here` and sleeps only while they are
  // equal: an end of the build before this call returns it at once.
  ::syscall(SYS_futex, &building_, FUTEX_WAIT_PRIVATE, here, &most, nullptr, 0);
  errno = saved;
}

void LazyValue::end_build() const noexcept {
  std::atomic_ref<uint32_t>(building_).store(0, std::memory_order_release);
  const int saved = errno;
  ::syscall(SYS_futex, &building_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  errno = saved;
}

}  // namespace tq
