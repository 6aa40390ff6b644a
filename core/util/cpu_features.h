#pragma once
// Which wide vector instructions the processor (and the operating system's
// saved register state) offers, found once with cpuid on first use. Kernels
// that have a wide form pick it per call from here, so that a test can
// narrow the choice and run the plain forms on any machine; both forms
// compute the same bits.

// Marks a function compiled for AVX2 / AVX-512F; on other processors the
// function is compiled plainly and never picked.
#if defined(__x86_64__) || defined(__i386__)
#define TQ_HAS_X86_VECTORS 1
#define TQ_TARGET_AVX2 gnu::target("avx2")
#define TQ_TARGET_AVX512F gnu::target("avx512f")
#define TQ_TARGET_AVX512BW gnu::target("avx512f,avx512bw")
#else
#define TQ_HAS_X86_VECTORS 0
#define TQ_TARGET_AVX2 gnu::unused
#define TQ_TARGET_AVX512F gnu::unused
#define TQ_TARGET_AVX512BW gnu::unused
#endif

namespace tq {

// L doubles to a vector (the compiler's vector extension): element-wise
// arithmetic, each lane rounding as the scalar operation does.
template <int L>
struct Lanes {
  typedef double type __attribute__((vector_size(sizeof(double) * L)));
};

struct VectorWidth {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;  // byte and word lanes of the 512-bit vectors
};

// What the kernels may use now: the processor's offer, unless narrowed.
VectorWidth vector_width() noexcept;

#if defined(TQ_TEST_SWITCHES)
// With false, vector_width() reports neither extension (for tests of the
// plain forms); true restores the processor's offer.
void allow_wide_vectors(bool allow) noexcept;

// With false, vector_width() reports no AVX-512F, whatever else it reports
// (for tests of the four-lane forms on processors that have eight); true
// restores it.
void allow_avx512(bool allow) noexcept;
#endif

}  // namespace tq
