/*
 * Allocates and frees LabelTable's slot array. The slot count is a power of two at least twice the
 * text count. Large arrays are mapped anonymously with a huge-page hint, and small ones come from
 * calloc, so either way every slot starts zeroed, which means empty. bytes_ records which path was
 * taken, so release() frees the array the matching way. Moves hand the slots over and leave the
 * source slotless.
 */
#include "util/label_table.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace tq {

namespace {

// Tables from this size on are mapped on their own, with huge pages asked
// for; smaller ones come from calloc.
constexpr size_t kMapBytes = size_t{2} << 20;

}  // namespace

LabelTable::LabelTable(size_t texts) {
  size_t cap = 16;
  int bits = 4;
  // For example, 20 texts give cap 64 and bits 6, so shift_ is 58 and home() takes the hash's top
  // 6 bits.
  while (cap < texts * 2) {
    cap *= 2;
    ++bits;
  }
  shift_ = 64 - bits;
  const size_t bytes = cap * sizeof(Entry);
  // At 16-byte entries, this holds from 131072 slots on, which is more than 32768 texts.
  if (bytes >= kMapBytes) {
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(m, bytes, MADV_HUGEPAGE);  // a hint: without it the table is only slower to fill
    bytes_ = bytes;
    slots_ = static_cast<Entry*>(m);
  } else {
    slots_ = static_cast<Entry*>(std::calloc(cap, sizeof(Entry)));
    if (slots_ == nullptr) throw std::bad_alloc();
  }
  mask_ = cap - 1;
}

LabelTable::LabelTable(LabelTable&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      mask_(std::exchange(other.mask_, 0)),
      shift_(std::exchange(other.shift_, 63)),
      size_(std::exchange(other.size_, 0)),
      bytes_(std::exchange(other.bytes_, 0)),
      longs_(std::move(other.longs_)) {}

LabelTable& LabelTable::operator=(LabelTable&& other) noexcept {
  if (this != &other) {
    // The old slots are freed before the new ones are taken, or they would leak.
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    mask_ = std::exchange(other.mask_, 0);
    shift_ = std::exchange(other.shift_, 63);
    size_ = std::exchange(other.size_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
    longs_ = std::move(other.longs_);
  }
  return *this;
}

LabelTable::~LabelTable() { release(); }

void LabelTable::release() noexcept {
  if (slots_ == nullptr) return;
  if (bytes_ != 0) {
    ::munmap(slots_, bytes_);
  } else {
    std::free(slots_);
  }
  slots_ = nullptr;
  mask_ = 0;
  shift_ = 63;
  size_ = 0;
  bytes_ = 0;
}

}  // namespace tq
