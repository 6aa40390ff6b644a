#include "util/fork_mark.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace tq {
namespace {

constexpr uint32_t kFromProcessId = uint32_t{1} << 31;  // set on a mark made from the process id

// The mark page: its first word is this process's mark, 0 until it is made.
// `no_page` stands for "none could be made"; the choice is published once,
// by compare-and-swap, and a fork copies it.
uint32_t no_page = 0;
std::atomic<uint32_t*> mark_page{nullptr};

// The marks made so far in this process and the ones it was forked from: a
// fork copies it, and each process takes its mark from it by adding one.
std::atomic<uint32_t> marks_made{0};

uint32_t* page() noexcept {
  if (uint32_t* p = mark_page.load(std::memory_order_acquire)) return p;
  uint32_t* made = &no_page;
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m != MAP_FAILED) {
    // Advised before it is published: no thread can see the page while a
    // fork could still copy it.
    if (::madvise(m, size, MADV_WIPEONFORK) == 0) {
      made = static_cast<uint32_t*>(m);
    } else {
      ::munmap(m, size);
    }
  }
  uint32_t* expected = nullptr;
  if (mark_page.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  // Another thread chose first; the losing page is this thread's to free.
  if (made != &no_page) ::munmap(made, size);
  return expected;
}

}  // namespace

uint32_t process_mark() noexcept {
  uint32_t* p = page();
  if (p == &no_page) return kFromProcessId | static_cast<uint32_t>(getpid());
  std::atomic_ref<uint32_t> slot(*p);
  uint32_t mark = slot.load(std::memory_order_acquire);
  if (mark != 0) return mark;
  // This process's first use. The counter is raised before the mark is
  // published, so that a child forked in between starts from the raised
  // count. It stops short of the top bit; from there on, the process id
  // serves.
  uint32_t made = marks_made.load(std::memory_order_relaxed);
  uint32_t mine = 0;
  while (made + 1 < kFromProcessId) {
    if (marks_made.compare_exchange_weak(made, made + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      mine = made + 1;
      break;
    }
  }
  if (mine == 0) mine = kFromProcessId | static_cast<uint32_t>(getpid());
  // Threads that race here agree on the first mark published.
  if (slot.compare_exchange_strong(mark, mine, std::memory_order_acq_rel)) return mine;
  return mark;
}

}  // namespace tq
