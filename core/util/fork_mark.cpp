#include "util/fork_mark.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace tq {
namespace {

// A fork copies this state, and a thread that forks may do so at any point
// of the functions below: they use lock-free atomics alone.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr uint32_t kFromProcessId = uint32_t{1} << 31;  // set on a mark made from the process id

uint32_t id_mark() noexcept { return kFromProcessId | static_cast<uint32_t>(getpid()); }

size_t page_size() noexcept { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Where this process keeps its mark, published once by compare-and-swap; a
// fork copies it:
// - 0: not chosen yet;
// - the address of the mark page (page-aligned, so its low bits are clear),
//   whose first word is the mark, 0 until it is made;
// - kInForkWord: the mark is `fork_word`, 0 until it is made;
// - (mark << 32) | kAsProcessId: the process id form, of the process whose
//   id it carries; a process with another id chooses anew.
constexpr uint64_t kInForkWord = 1;
constexpr uint64_t kAsProcessId = 2;
constexpr uint64_t kTagBits = 3;
std::atomic<uint64_t> choice{0};

bool on_page(uint64_t c) noexcept { return c != 0 && (c & kTagBits) == 0; }
uint32_t* page_of(uint64_t c) noexcept { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(c)); }

// The mark where no page could be made; cleared in a child by forget_in_child.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t fork_word = 0;

// Whether forget_in_child is registered in this process image; a fork copies
// it with the registration. Threads that find it unset at once may each
// register: the handler does the same whichever runs.
std::atomic<bool> fork_handler_set{false};

// The marks made so far in this process and the ones it was forked from: a
// fork copies it, and each process takes its mark from it by adding one.
std::atomic<uint32_t> marks_made{0};

#if defined(TQ_TEST_SWITCHES)
std::atomic<bool> page_refused{false};
std::atomic<bool> fork_handler_refused{false};
#endif

// Run in every child that fork() makes, before fork() returns there, on the
// child's only thread. A page was emptied by the kernel; any other choice is
// the parent's, and the child makes its own.
void forget_in_child() noexcept {
  if (on_page(choice.load(std::memory_order_relaxed))) return;
  std::atomic_ref<uint32_t>(fork_word).store(0, std::memory_order_relaxed);
  choice.store(0, std::memory_order_relaxed);
}

// A page advised MADV_WIPEONFORK, or nullptr where none can be made.
uint32_t* wiped_page() noexcept {
#if defined(TQ_TEST_SWITCHES)
  if (page_refused.load(std::memory_order_relaxed)) return nullptr;
#endif
  const size_t size = page_size();
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // Advised before it is published: no thread can see the page while a
  // fork could still copy it.
  if (::madvise(m, size, MADV_WIPEONFORK) != 0) {
    ::munmap(m, size);
    return nullptr;
  }
  return static_cast<uint32_t*>(m);
}

bool fork_handler_registered() noexcept {
  if (fork_handler_set.load(std::memory_order_acquire)) return true;
#if defined(TQ_TEST_SWITCHES)
  if (fork_handler_refused.load(std::memory_order_relaxed)) return false;
#endif
  // The C library keeps its first few dozen handlers without allocating;
  // past them, registration can fail for want of memory.
  if (pthread_atfork(nullptr, nullptr, forget_in_child) != 0) return false;
  fork_handler_set.store(true, std::memory_order_release);
  return true;
}

// Chooses where this process keeps its mark. The fork handler is registered
// before the choice that needs it is published: a fork at any instant gives
// a child that either runs it or finds no choice made.
uint64_t choose() noexcept {
  if (uint32_t* p = wiped_page()) return reinterpret_cast<uintptr_t>(p);
  if (fork_handler_registered()) return kInForkWord;
  return (uint64_t{id_mark()} << 32) | kAsProcessId;
}

// The mark kept in `word`, made now if it is not yet. The counter is raised
// before the mark is published, so that a child forked in between starts
// from the raised count. It stops short of the top bit, which marks the
// process id form; from there on, the process id serves.
uint32_t mark_in(uint32_t& word) noexcept {
  std::atomic_ref<uint32_t> slot(word);
  uint32_t mark = slot.load(std::memory_order_acquire);
  if (mark != 0) return mark;
  uint32_t made = marks_made.load(std::memory_order_relaxed);
  uint32_t mine = 0;
  while (made + 1 < kFromProcessId) {
    if (marks_made.compare_exchange_weak(made, made + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      mine = made + 1;
      break;
    }
  }
  if (mine == 0) mine = id_mark();
  // Threads that race here agree on the first mark published.
  if (slot.compare_exchange_strong(mark, mine, std::memory_order_acq_rel)) return mine;
  return mark;
}

// This process's first use, or a choice of the process id form that it
// copied from an ancestor, or any use in that form.
[[gnu::noinline]] uint32_t mark_of_a_new_choice() noexcept {
  uint64_t c = choice.load(std::memory_order_acquire);
  for (;;) {
    if (on_page(c)) return mark_in(*page_of(c));
    if (c == kInForkWord) return mark_in(fork_word);
    if ((c & kTagBits) == kAsProcessId) {
      const uint32_t mine = id_mark();
      if (static_cast<uint32_t>(c >> 32) == mine) return mine;
    }
    // None made, or an ancestor's process id form.
    const uint64_t made = choose();
    if (choice.compare_exchange_strong(c, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      c = made;
    } else if (on_page(made)) {
      // Another thread chose first; the losing page is this thread's to free.
      ::munmap(page_of(made), page_size());
    }
  }
}

}  // namespace

uint32_t process_mark() noexcept {
  const uint64_t c = choice.load(std::memory_order_acquire);
  uint32_t mark = 0;
  if (on_page(c)) {
    mark = std::atomic_ref<uint32_t>(*page_of(c)).load(std::memory_order_acquire);
  } else if (c == kInForkWord) {
    mark = std::atomic_ref<uint32_t>(fork_word).load(std::memory_order_acquire);
  }
  return mark != 0 ? mark : mark_of_a_new_choice();
}

#if defined(TQ_TEST_SWITCHES)
MarkKeeping mark_keeping() noexcept {
  (void)process_mark();
  const uint64_t c = choice.load(std::memory_order_acquire);
  if (on_page(c)) return MarkKeeping::wiped_page;
  return c == kInForkWord ? MarkKeeping::fork_word : MarkKeeping::process_id;
}

void refuse_mark_keeping(bool page, bool fork_handler) noexcept {
  page_refused.store(page, std::memory_order_relaxed);
  fork_handler_refused.store(fork_handler, std::memory_order_relaxed);
}
#endif

}  // namespace tq
