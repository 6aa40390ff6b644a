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

#if TQ_HAS_X86_VECTORS
// Sixty-four entries to a step: each comparison gives a mask, and the masks
// set the index's bits.
[[TQ_TARGET_AVX512BW]] void leaf_row_widest(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                           const uint8_t* __restrict c, uint8_t la, uint8_t lb, uint8_t lc,
                                           uint8_t* __restrict leaf) {
  static_assert(kRow % 64 == 0);
  const __m512i va = _mm512_set1_epi8(static_cast<char>(la));
  const __m512i vb = _mm512_set1_epi8(static_cast<char>(lb));
  const __m512i vc = _mm512_set1_epi8(static_cast<char>(lc));
  const __m512i one = _mm512_set1_epi8(1), two = _mm512_set1_epi8(2), four = _mm512_set1_epi8(4);
  for (size_t k = 0; k < kRow; k += 64) {
    const __mmask64 ma = _mm512_cmplt_epu8_mask(_mm512_loadu_si512(a + k), va);
    const __mmask64 mb = _mm512_cmplt_epu8_mask(_mm512_loadu_si512(b + k), vb);
    const __mmask64 mc = _mm512_cmplt_epu8_mask(_mm512_loadu_si512(c + k), vc);
    __m512i x = _mm512_maskz_mov_epi8(ma, one);
    x = _mm512_mask_or_epi32(x, 0xFFFF, x, _mm512_maskz_mov_epi8(mb, two));
    x = _mm512_mask_or_epi32(x, 0xFFFF, x, _mm512_maskz_mov_epi8(mc, four));
    _mm512_storeu_si512(leaf + k, x);
  }
}
#endif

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
// Eight points' terms of one table: lane j takes the eight leaf bytes at p
// shifted right by 8 j, whose low three bits are point j's leaf index, all
// the permutation reads. The bytes are broadcast straight from memory, so
// that only the permutation takes the shuffle unit. The all-lanes masked
// forms: the same instructions, without an undefined source operand.
[[gnu::always_inline, TQ_TARGET_AVX512F]] inline __m512d leaf_term(const uint8_t* p, __m512d terms, __m512i shifts) {
  long long eight;
  __builtin_memcpy(&eight, p, sizeof eight);
  const __m512i leaf = _mm512_maskz_srlv_epi64(0xFF, _mm512_maskz_set1_epi64(0xFF, eight), shifts);
  return _mm512_maskz_permutexvar_pd(0xFF, leaf, terms);
}

// Eight points to a vector: each table's eight terms sit in one register and
// every point's leaf index picks its own, the same additions in the same
// order per point.
template <size_t M>
[[gnu::always_inline, TQ_TARGET_AVX512F]] inline void add_terms_vectors(
    double* out, const uint8_t* q, const std::array<const double*, kTermGroup>& tm, size_t m, size_t n) {
  const size_t count = M > 0 ? M : m;
  __m512d t[kTermGroup];
  for (size_t g = 0; g < count; ++g) t[g] = _mm512_loadu_pd(tm[g]);
  const __m512i shifts = _mm512_set_epi64(56, 48, 40, 32, 24, 16, 8, 0);
  size_t k = 0;
  // Two vectors of points at a time: two independent chains of additions.
  for (; k + 16 <= n; k += 16) {
    __m512d s0 = _mm512_loadu_pd(out + k);
    __m512d s1 = _mm512_loadu_pd(out + k + 8);
    for (size_t g = 0; g < count; ++g) {
      s0 = _mm512_add_pd(s0, leaf_term(q + g * kRow + k, t[g], shifts));
      s1 = _mm512_add_pd(s1, leaf_term(q + g * kRow + k + 8, t[g], shifts));
    }
    _mm512_storeu_pd(out + k, s0);
    _mm512_storeu_pd(out + k + 8, s1);
  }
  for (; k + 8 <= n; k += 8) {
    __m512d s = _mm512_loadu_pd(out + k);
    for (size_t g = 0; g < count; ++g) s = _mm512_add_pd(s, leaf_term(q + g * kRow + k, t[g], shifts));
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

LeafRowKernel leaf_row_kernel() {
  const VectorWidth w = vector_width();
#if TQ_HAS_X86_VECTORS
  if (w.avx512bw) return &leaf_row_widest;
#endif
  return w.avx2 ? &leaf_row_wide : &leaf_row_narrow;
}

TermGroupKernel term_group_kernel() {
#if TQ_HAS_X86_VECTORS
  if (vector_width().avx512f) return &add_terms_wide;
#endif
  return &add_terms_narrow;
}

}  // namespace tq
