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

size_t page_size() noexcept { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Where this process keeps its mark, published once by compare-and-swap; a
// fork copies it:
// - 0: not chosen yet;
// - the address of the mark page (top bit clear, as in every user-space
//   address), whose first word is the mark, 0 until it is made;
// - kInWord | (process id << 32) | mark: the word form, the mark of the
//   process whose id it carries. A process with another id takes it for none
//   and chooses anew. Process ids are positive and below 2^31.
constexpr uint64_t kInWord = uint64_t{1} << 63;
constexpr unsigned kIdShift = 32;
std::atomic<uint64_t> choice{0};

bool on_page(uint64_t c) noexcept { return c != 0 && (c & kInWord) == 0; }
uint32_t* page_of(uint64_t c) noexcept { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(c)); }
uint64_t in_word(uint32_t id, uint32_t mark) noexcept { return kInWord | (uint64_t{id} << kIdShift) | mark; }
uint32_t id_in_word(uint64_t c) noexcept { return static_cast<uint32_t>(c >> kIdShift) & ~kFromProcessId; }

uint32_t own_id() noexcept { return static_cast<uint32_t>(getpid()); }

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

// Run in a child that the C library's fork() makes, before fork() returns
// there, on the child's only thread, where registered before that fork
// began. It spares the child and its descendants the parent's word, which
// a process given the parent's id would take for its own (see
// fork_mark.h); a process with another id takes it for none without it.
void forget_in_child() noexcept {
  if ((choice.load(std::memory_order_relaxed) & kInWord) != 0) choice.store(0, std::memory_order_relaxed);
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

void register_fork_handler() noexcept {
  if (fork_handler_set.load(std::memory_order_acquire)) return;
#if defined(TQ_TEST_SWITCHES)
  if (fork_handler_refused.load(std::memory_order_relaxed)) return;
#endif
  // The C library keeps its first few dozen handlers without allocating;
  // past them, registration can fail for want of memory, and the word does
  // without.
  if (pthread_atfork(nullptr, nullptr, forget_in_child) == 0) fork_handler_set.store(true, std::memory_order_release);
}

// A new mark from the counter. The counter is raised before the mark is
// published, so that a child forked in between starts from the raised
// count. It stops short of the top bit, which marks the process id form;
// from there on, the process id serves.
uint32_t new_mark() noexcept {
  uint32_t made = marks_made.load(std::memory_order_relaxed);
  while (made + 1 < kFromProcessId) {
    if (marks_made.compare_exchange_weak(made, made + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return made + 1;
    }
  }
  return kFromProcessId | own_id();
}

// The mark kept on `page`, made now if it is not yet.
uint32_t mark_on(uint32_t* page) noexcept {
  std::atomic_ref<uint32_t> slot(*page);
  uint32_t mark = slot.load(std::memory_order_acquire);
  if (mark != 0) return mark;
  const uint32_t mine = new_mark();
  // Threads that race here agree on the first mark published.
  if (slot.compare_exchange_strong(mark, mine, std::memory_order_acq_rel)) return mine;
  return mark;
}

// Where this process keeps its mark: a page, or else the word with a new
// mark. The fork handler is registered before the word is published, where
// it can be; a fork under way meanwhile may miss it, and its child, with
// another id, takes the word for none all the same.
uint64_t choose(uint32_t id) noexcept {
  if (uint32_t* p = wiped_page()) return reinterpret_cast<uintptr_t>(p);
  register_fork_handler();
  return in_word(id, new_mark());
}

// This process's first use on a page, or its first use of all, or a word
// that it copied from an ancestor.
[[gnu::noinline]] uint32_t mark_of_a_new_choice() noexcept {
  const uint32_t id = own_id();
  uint64_t c = choice.load(std::memory_order_acquire);
  for (;;) {
    if (on_page(c)) return mark_on(page_of(c));
    if (c != 0 && id_in_word(c) == id) return static_cast<uint32_t>(c);
    // None made, or an ancestor's word.
    const uint64_t made = choose(id);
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
  if (on_page(c)) {
    const uint32_t mark = std::atomic_ref<uint32_t>(*page_of(c)).load(std::memory_order_acquire);
    if (mark != 0) return mark;
  } else if (c != 0 && id_in_word(c) == own_id()) {
    return static_cast<uint32_t>(c);
  }
  return mark_of_a_new_choice();
}

#if defined(TQ_TEST_SWITCHES)
MarkKeeping mark_keeping() noexcept {
  (void)process_mark();
  return on_page(choice.load(std::memory_order_acquire)) ? MarkKeeping::wiped_page : MarkKeeping::word;
}

void refuse_mark_keeping(bool page, bool fork_handler) noexcept {
  page_refused.store(page, std::memory_order_relaxed);
  fork_handler_refused.store(fork_handler, std::memory_order_relaxed);
}
#endif

}  // namespace tq
