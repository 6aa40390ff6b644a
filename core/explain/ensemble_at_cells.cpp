#include "explain/ensemble_at_cells.h"

#include <new>

#include "model/scoring.h"
#include "util/core_error.h"
#include "util/cpu_features.h"

#if TQ_HAS_X86_VECTORS
#include <immintrin.h>
#endif

namespace tq {

namespace {

constexpr size_t kTermGroup = 8;
constexpr size_t kLeafRows = CheckPointBlock::kCapacity;

// out[k] += term of tree g at leaf row g, point k, for g = 0..7 in turn and
// every point below n: one running sum per point, trees in order.
void add_group_terms_scalar(double* out, const uint8_t* q, const std::array<const double*, kTermGroup>& tm,
                            size_t n) {
  for (size_t k = 0; k < n; ++k) {
    double s = out[k];
    s += tm[0][q[k]];
    s += tm[1][q[kLeafRows + k]];
    s += tm[2][q[2 * kLeafRows + k]];
    s += tm[3][q[3 * kLeafRows + k]];
    s += tm[4][q[4 * kLeafRows + k]];
    s += tm[5][q[5 * kLeafRows + k]];
    s += tm[6][q[6 * kLeafRows + k]];
    s += tm[7][q[7 * kLeafRows + k]];
    out[k] = s;
  }
}

#if TQ_HAS_X86_VECTORS
// The same sums eight points to a vector: each tree's eight terms sit in one
// register and every point's leaf index picks its own, the same additions in
// the same order per point.
[[gnu::target("avx512f")]] void add_group_terms_wide(double* out, const uint8_t* q,
                                                     const std::array<const double*, kTermGroup>& tm, size_t n) {
  __m512d t[kTermGroup];
  for (size_t g = 0; g < kTermGroup; ++g) t[g] = _mm512_loadu_pd(tm[g]);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m512d s = _mm512_loadu_pd(out + k);
    for (size_t g = 0; g < kTermGroup; ++g) {
      // The all-lanes masked forms: the same instructions, without an
      // undefined source operand.
      const __m512i leaf = _mm512_maskz_cvtepu8_epi64(
          0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + g * kLeafRows + k)));
      s = _mm512_add_pd(s, _mm512_maskz_permutexvar_pd(0xFF, leaf, t[g]));
    }
    _mm512_storeu_pd(out + k, s);
  }
  add_group_terms_scalar(out + k, q + k, tm, n - k);
}
#endif

// leaf[k] = (a[k] < la) | (b[k] < lb) << 1 | (c[k] < lc) << 2 over a whole
// block's capacity, a count that splits evenly into vector steps.
[[gnu::always_inline]] inline void leaf_row_body(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                                 const uint8_t* __restrict c, uint8_t la, uint8_t lb, uint8_t lc,
                                                 uint8_t* __restrict leaf) {
  for (size_t k = 0; k < kLeafRows; ++k) {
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

using LeafRow = void (*)(const uint8_t* __restrict, const uint8_t* __restrict, const uint8_t* __restrict, uint8_t,
                         uint8_t, uint8_t, uint8_t* __restrict);

LeafRow leaf_row_for_this_processor() {
  return vector_width().avx2 ? &leaf_row_wide : &leaf_row_narrow;
}

using AddGroupTerms = void (*)(double*, const uint8_t*, const std::array<const double*, kTermGroup>&, size_t);

AddGroupTerms add_group_terms_for_this_processor() {
#if TQ_HAS_X86_VECTORS
  if (vector_width().avx512f) return &add_group_terms_wide;
#endif
  return &add_group_terms_scalar;
}

}  // namespace

EnsembleAtCells::EnsembleAtCells(const Model& model, const std::vector<MergedGrid>& grids)
    : model_(&model), grids_(&grids) {
  constexpr size_t kNoSlot = ~size_t{0};
  struct LevelPlan {
    size_t row = 0;  // of the keys, kNoSlot for the zero row
    uint8_t lim = 0;
  };
  try {
    std::vector<size_t> slot_of(grids.size(), kNoSlot);
    std::vector<LevelPlan> plans;
    trees_.reserve(model.trees.size());
    for (const auto& [alpha, tree] : model.trees) {
      if (tree.splits.size() > 3) {
        general_ = true;
        return;
      }
      Tree t;
      t.n_levels = tree.splits.size();
      for (size_t d = 0; d < tree.splits.size(); ++d) {
        const Split& s = tree.splits[d];
        if (s.axis >= model.provenance.size()) throw_internal("split axis {} absent from provenance", s.axis);
        const FeatureId r = model.provenance[s.axis].raw;
        if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
        const MergedGrid& g = grids[r];
        t.levels[d] = Level{r, bits_.size()};
        for (uint64_t x = 0; x < g.extent(); ++x) {
          const uint8_t code = representative_model_bin(g.border_indices, x);
          const bool low = code != 0 ? code <= s.bin_le : s.missing_left;
          bits_.push_back(low ? static_cast<uint8_t>(1u << d) : uint8_t{0});
        }
        if (slot_of[r] == kNoSlot) {
          slot_of[r] = key_raws_.size();
          key_raws_.push_back(r);
          rep_offset_.push_back(reps_.size());
          rep_extent_.push_back(g.extent());
          for (uint64_t x = 0; x < g.extent(); ++x) reps_.push_back(representative_model_bin(g.border_indices, x));
        }
        // Low when code != 0 ? code <= bin_le : missing_left, that is: with
        // missing_left, code < bin_le + 1; without, code - 1 (0 becoming
        // 255) < bin_le.
        if (s.missing_left) {
          if (s.bin_le == 255) {
            plans.push_back(LevelPlan{kNoSlot, 1});
          } else {
            plans.push_back(LevelPlan{2 * slot_of[r], static_cast<uint8_t>(s.bin_le + 1)});
          }
        } else {
          plans.push_back(LevelPlan{2 * slot_of[r] + 1, s.bin_le});
        }
      }
      for (size_t d = tree.splits.size(); d < 3; ++d) plans.push_back(LevelPlan{kNoSlot, 0});
      for (size_t leaf = 0; leaf < 8; ++leaf) {
        t.terms[leaf] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[leaf]);
      }
      trees_.push_back(t);
    }
    constexpr size_t kCap = CheckPointBlock::kCapacity;
    zero_key_ = 2 * key_raws_.size() * kCap;
    for (size_t i = 0; i < trees_.size(); ++i) {
      for (size_t d = 0; d < 3; ++d) {
        const LevelPlan& lp = plans[3 * i + d];
        trees_[i].key[d] = lp.row == kNoSlot ? zero_key_ : lp.row * kCap;
        trees_[i].lim[d] = lp.lim;
      }
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("ensemble cell tables");
  }
  own_ = scratch();
}

EnsembleAtCells::Scratch EnsembleAtCells::scratch() const {
  Scratch s;
  try {
    s.rep_bins.assign(grids_->size(), 0);
    if (!general_) {
      s.keys.assign(zero_key_ + CheckPointBlock::kCapacity, 0);
      s.leaves.assign(kGroup * CheckPointBlock::kCapacity, 0);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("ensemble cell tables");
  }
  return s;
}

double EnsembleAtCells::value(const PreparedPoint& point) const {
  if (general_) return score_row(*model_, point.rep_bins);
  const uint32_t* x = point.x_cells.data();
  const uint8_t* bits = bits_.data();
  double s = static_cast<double>(model_->f0);
  for (const Tree& t : trees_) {
    unsigned leaf = 0;
    for (size_t d = 0; d < t.n_levels; ++d) leaf |= bits[t.levels[d].offset + x[t.levels[d].raw]];
    s += t.terms[leaf];
  }
  s += correction_for_row(*model_, point.rep_bins);
  return s;
}

void EnsembleAtCells::values(const CheckPointBlock& block, double* out, Scratch& scratch) const {
  const size_t n = block.size();
  std::vector<uint8_t>& rep_bins = scratch.rep_bins;
  // The point's codes, as prepare_check_point gives them.
  auto fill_rep_bins = [&](size_t k) {
    for (FeatureId raw : block.feats()) {
      const MergedGrid& g = (*grids_)[raw];
      if (g.axis >= rep_bins.size()) throw_internal("rep_bins axis index escaped");
      rep_bins[g.axis] = representative_model_bin(g.border_indices, block.cells_of(raw)[k]);
    }
  };
  rep_bins.assign(grids_->size(), 0);
  if (general_) {
    for (size_t k = 0; k < n; ++k) {
      fill_rep_bins(k);
      out[k] = score_row(*model_, rep_bins);
    }
    return;
  }
  uint8_t* keys = scratch.keys.data();
  const double f0 = static_cast<double>(model_->f0);
  for (size_t k = 0; k < n; ++k) out[k] = f0;
  // The codes of every merged cell the levels read, once per block.
  constexpr size_t kCap = CheckPointBlock::kCapacity;
  for (size_t j = 0; j < key_raws_.size(); ++j) {
    const FeatureId raw = key_raws_[j];
    if (raw >= block.n_raw() || block.max_cell(raw) >= rep_extent_[j]) throw_internal("ensemble cell escaped its grid");
    const uint8_t* x = block.cells_of(raw);
    const uint8_t* rep = reps_.data() + rep_offset_[j];
    uint8_t* k0 = keys + 2 * j * kCap;
    uint8_t* k1 = k0 + kCap;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t c = rep[x[k]];
      k0[k] = c;
      k1[k] = static_cast<uint8_t>(c - 1u);
    }
  }
  // Trees kGroup at a time: their leaf indices by comparison, then each
  // point's running sum takes their terms in model order.
  const LeafRow leaf_row_of = leaf_row_for_this_processor();
  // The keys past n are stale or zero and their leaves unread.
  auto leaf_row = [&](const Tree& t, uint8_t* leaf) {
    leaf_row_of(keys + t.key[0], keys + t.key[1], keys + t.key[2], t.lim[0], t.lim[1], t.lim[2], leaf);
  };
  const AddGroupTerms add_group_terms = add_group_terms_for_this_processor();
  static_assert(kGroup == kTermGroup);
  uint8_t* leaves = scratch.leaves.data();
  size_t i = 0;
  for (; i + kGroup <= trees_.size(); i += kGroup) {
    std::array<const double*, kGroup> tm{};
    for (size_t g = 0; g < kGroup; ++g) {
      leaf_row(trees_[i + g], leaves + g * kCap);
      tm[g] = trees_[i + g].terms.data();
    }
    add_group_terms(out, leaves, tm, n);
  }
  for (; i < trees_.size(); ++i) {
    leaf_row(trees_[i], leaves);
    const double* tm = trees_[i].terms.data();
    for (size_t k = 0; k < n; ++k) out[k] += tm[leaves[k]];
  }
  if (!model_->correction) {
    for (size_t k = 0; k < n; ++k) out[k] += 0.0;  // as correction_for_row adds (a -0.0 becomes +0.0)
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    fill_rep_bins(k);
    out[k] += correction_for_row(*model_, rep_bins);
  }
}

}  // namespace tq
