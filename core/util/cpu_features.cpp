#include "util/cpu_features.h"

#include <atomic>
#include <cstdint>

#if TQ_HAS_X86_VECTORS
#include <cpuid.h>
#endif

namespace tq {
namespace {

#if defined(TQ_TEST_SWITCHES)
std::atomic<bool> wide_allowed{true};
std::atomic<bool> avx512_allowed{true};
#endif

VectorWidth detect() noexcept {
  VectorWidth w;
#if TQ_HAS_X86_VECTORS
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return w;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return w;
  uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  const uint64_t xcr0 = (uint64_t{xcr0_hi} << 32) | xcr0_lo;
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
  const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;   // and the AVX-512 state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return w;
  w.avx2 = ymm_saved && (b & bit_AVX2) != 0;
  w.avx512f = zmm_saved && (b & bit_AVX512F) != 0;
  w.avx512bw = w.avx512f && (b & bit_AVX512BW) != 0;
#endif
  return w;
}

// The processor's offer, detected on first use: bit 0 once known, then one
// bit per extension. A constant-initialised word rather than a static with a
// dynamic initialiser, whose guard is a lock that a fork can catch held;
// threads that detect at once store the same bits. Lock-free, so that a
// fork at any instant copies it whole.
static_assert(std::atomic<uint8_t>::is_always_lock_free);
constexpr uint8_t kKnown = 1, kAvx2 = 2, kAvx512f = 4, kAvx512bw = 8;
constinit std::atomic<uint8_t> offered_bits{0};

VectorWidth offered() noexcept {
  uint8_t bits = offered_bits.load(std::memory_order_relaxed);
  if (bits == 0) {
    const VectorWidth w = detect();
    bits = static_cast<uint8_t>(kKnown | (w.avx2 ? kAvx2 : 0) | (w.avx512f ? kAvx512f : 0) |
                                (w.avx512bw ? kAvx512bw : 0));
    offered_bits.store(bits, std::memory_order_relaxed);
  }
  return VectorWidth{(bits & kAvx2) != 0, (bits & kAvx512f) != 0, (bits & kAvx512bw) != 0};
}

}  // namespace

VectorWidth vector_width() noexcept {
#if defined(TQ_TEST_SWITCHES)
  if (!wide_allowed.load(std::memory_order_relaxed)) return VectorWidth{};
  VectorWidth w = offered();
  if (!avx512_allowed.load(std::memory_order_relaxed)) w.avx512f = w.avx512bw = false;
  return w;
#else
  return offered();
#endif
}

#if defined(TQ_TEST_SWITCHES)
void allow_wide_vectors(bool allow) noexcept { wide_allowed.store(allow, std::memory_order_relaxed); }

void allow_avx512(bool allow) noexcept { avx512_allowed.store(allow, std::memory_order_relaxed); }
#endif

}  // namespace tq
