#include "explain/leaf_terms.h"

#include "util/cpu_features.h"

#if TQ_HAS_X86_VECTORS
#include <immintrin.h>
#endif

namespace tq {

namespace {

constexpr size_t kRow = kLeafRowLength;

[[gnu::always_inline]] inline void leaf_row_body(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                                 const uint8_t* __restrict c, uint8_t la, uint8_t lb, uint8_t lc,
                                                 uint8_t* __restrict leaf) {
  for (size_t k = 0; k < kRow; ++k) {
    const uint8_t ba = static_cast<uint8_t>(a[k] < la);
    const uint8_t bb = static_cast<uint8_t>(b[k] < lb);
    const uint8_t bc = static_cast<uint8_t>(c[k] < lc);
    leaf[k] = static_cast<uint8_t>(ba | (bb << 1) | (bc << 2));
  }
}

void leaf_row_narrow(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
                     uint8_t la, uint8_t lb, uint8_t lc, uint8_t* __restrict leaf) {
  leaf_row_body(a, b, c, la, lb, lc, leaf);
}

[[TQ_TARGET_AVX2]] void leaf_row_wide(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                      const uint8_t* __restrict c, uint8_t la, uint8_t lb, uint8_t lc,
                                      uint8_t* __restrict leaf) {
  leaf_row_body(a, b, c, la, lb, lc, leaf);
}

// Points from k0 below n, one running sum each; M tables when M > 0, else m.
template <size_t M>
[[gnu::always_inline]] inline void add_terms_plain(double* out, const uint8_t* q,
                                                   const std::array<const double*, kTermGroup>& tm, size_t m,
                                                   size_t k0, size_t n) {
  const size_t count = M > 0 ? M : m;
  for (size_t k = k0; k < n; ++k) {
    double s = out[k];
    for (size_t g = 0; g < count; ++g) s += tm[g][q[g * kRow + k]];
    out[k] = s;
  }
}

void add_terms_narrow(double* out, const uint8_t* q, const std::array<const double*, kTermGroup>& tm, size_t m,
                      size_t n) {
  if (m == kTermGroup) {
    add_terms_plain<kTermGroup>(out, q, tm, m, 0, n);
  } else {
    add_terms_plain<0>(out, q, tm, m, 0, n);
  }
}

#if TQ_HAS_X86_VECTORS
// Eight points to a vector: each table's eight terms sit in one register and
// every point's leaf index picks its own, the same additions in the same
// order per point.
template <size_t M>
[[gnu::always_inline, TQ_TARGET_AVX512F]] inline void add_terms_vectors(
    double* out, const uint8_t* q, const std::array<const double*, kTermGroup>& tm, size_t m, size_t n) {
  const size_t count = M > 0 ? M : m;
  __m512d t[kTermGroup];
  for (size_t g = 0; g < count; ++g) t[g] = _mm512_loadu_pd(tm[g]);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m512d s = _mm512_loadu_pd(out + k);
    for (size_t g = 0; g < count; ++g) {
      // The all-lanes masked forms: the same instructions, without an
      // undefined source operand.
      const __m512i leaf =
          _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + g * kRow + k)));
      s = _mm512_add_pd(s, _mm512_maskz_permutexvar_pd(0xFF, leaf, t[g]));
    }
    _mm512_storeu_pd(out + k, s);
  }
  add_terms_plain<M>(out, q, tm, m, k, n);
}

[[TQ_TARGET_AVX512F]] void add_terms_wide(double* out, const uint8_t* q,
                                          const std::array<const double*, kTermGroup>& tm, size_t m, size_t n) {
  if (m == kTermGroup) {
    add_terms_vectors<kTermGroup>(out, q, tm, m, n);
  } else {
    add_terms_vectors<0>(out, q, tm, m, n);
  }
}
#endif

}  // namespace

LeafRowKernel leaf_row_kernel() { return vector_width().avx2 ? &leaf_row_wide : &leaf_row_narrow; }

TermGroupKernel term_group_kernel() {
#if TQ_HAS_X86_VECTORS
  if (vector_width().avx512f) return &add_terms_wide;
#endif
  return &add_terms_narrow;
}

}  // namespace tq
