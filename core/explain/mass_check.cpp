#include "explain/mass_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <new>

#include "explain/accumulate.h"
#include "explain/check_points.h"
#include "explain/feature_set.h"
#include "util/cpu_features.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

const std::vector<double>& weights_of(const AxisWeights& weights, FeatureId raw) {
  if (raw >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", raw);
  return weights.weights[raw];
}

// Sum over the support's tuples of f64(leaf) * w. Per position the leaf-index
// bits of every merged cell are read once at its representative code; a
// tuple's leaf is the OR of its positions' bits.
double tree_mass(const Model& model, const ObliviousTree& tree, const std::vector<MergedGrid>& grids,
                 const AxisWeights& weights) {
  const FeatureSet support = tree_support(model.provenance, tree.splits);
  const size_t n = support.size();
  std::array<std::vector<uint64_t>, FeatureSet::kCapacity> bits;
  std::array<const double*, FeatureSet::kCapacity> w{};
  for (size_t k = 0; k < n; ++k) {
    const FeatureId r = support[k];
    if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
    const MergedGrid& g = grids[r];
    const std::vector<double>& wk = weights_of(weights, r);
    if (g.extent() > wk.size()) throw_internal("mass cell escaped axis weights");
    w[k] = wk.data();
    bits[k].assign(g.extent(), 0);
    for (size_t d = 0; d < tree.splits.size(); ++d) {
      const Split& s = tree.splits[d];
      if (model.provenance[s.axis].raw != r) continue;
      for (uint64_t x = 0; x < g.extent(); ++x) {
        const uint8_t code = representative_model_bin(g.border_indices, x);
        if (code != 0 ? code <= s.bin_le : s.missing_left) bits[k][x] |= d < 64 ? uint64_t{1} << d : ~uint64_t{0};
      }
    }
  }
  auto leaf_of = [&](uint64_t leaf) {
    if (leaf >= 8) throw_internal("mass: oblivious leaf index escaped 0..8");
    return static_cast<double>(tree.leaves[leaf]);
  };
  double sum = 0.0;
  switch (n) {
    case 0: sum = sum + leaf_of(0) * 1.0; break;
    case 1:
      for (size_t a = 0; a < bits[0].size(); ++a) sum = sum + leaf_of(bits[0][a]) * (1.0 * w[0][a]);
      break;
    case 2:
      for (size_t a = 0; a < bits[0].size(); ++a) {
        const double wa = 1.0 * w[0][a];
        for (size_t b = 0; b < bits[1].size(); ++b) sum = sum + leaf_of(bits[0][a] | bits[1][b]) * (wa * w[1][b]);
      }
      break;
    default: {
      // Three positions: the innermost loop stays branch-free unless a leaf
      // index escapes, which only a broken tree can make.
      const std::vector<uint64_t>& b2 = bits[2];
      const double* w2 = w[2];
      for (size_t a = 0; a < bits[0].size(); ++a) {
        const double wa = 1.0 * w[0][a];
        for (size_t b = 0; b < bits[1].size(); ++b) {
          const double wab = wa * w[1][b];
          const uint64_t ab = bits[0][a] | bits[1][b];
          for (size_t c = 0; c < b2.size(); ++c) sum = sum + leaf_of(ab | b2[c]) * (wab * w2[c]);
        }
      }
      break;
    }
  }
  return sum;
}

// Trees of at most three splits over one support are summed many at a time:
// the support's axes padded in front to three (one cell of weight 1.0, which
// leaves every weight product as it is: 1.0 * w = w), each tuple's weight
// product found once for the trees of a kernel call, and each tree keeping
// its own running sum over the tuples in odometer order, so every sum has
// the bits tree_mass gives it. The trees share vectors, one lane each (eight,
// four or two lanes as the processor offers; the lanes do the same
// arithmetic).
//
// Along a row of the last axis (the first two cells fixed) a vector's leaves
// are read from a row of leaf values, so that a cell costs each tree one
// multiplication and one addition. A tree's leaf bits change at no more than
// two cells of an axis per split, so each axis falls into a few stretches
// over which no lane of a vector changes its bits: a vector's rows are built
// a stretch of the last axis at a time, once per stretch of the second axis,
// and again wherever a stretch of the first axis begins.
constexpr size_t kMassTask = 32;

struct MassAxes {
  std::array<uint64_t, 3> ext{1, 1, 1};
  std::array<const double*, 3> w{};
};

// What a call of the slab kernel reads: the tuples of one first-axis cell a
// (weight wa = 1.0 * its weight) and the rows of leaves of some vectors.
struct MassSlab {
  const double* leaf_rows;
  const size_t* row_of;  // vector k's row for second-axis cell b at leaf_rows + row_of[k * n_b + b]
  double wa;
  const double* w1;  // weights of the second and last axes
  const double* w2;
  uint64_t n_b;  // cells of the second and last axes
  uint64_t n_c;
  double* wr;  // room for n_c weight products
};

// For every second-axis cell b in order: wr[c] = (wa * w1[b]) * w2[c], then
// for every last-axis cell c in order s[k * L + t] = s[k * L + t] + row[c * L
// + t] * wr[c] for the K vectors k of L lanes t, row being vector k's row for
// b: a multiplication, then an addition, each vector its own chain of
// additions, the sums kept in registers over the whole slab.
template <int L, int K>
[[gnu::always_inline]] inline void mass_slab_lanes(double* __restrict s, const MassSlab& slab) {
  using V = typename Lanes<L>::type;
  const uint64_t n_b = slab.n_b, n_c = slab.n_c;
  const double* __restrict w2 = slab.w2;
  double* __restrict wr = slab.wr;
  V acc[K];
  for (int k = 0; k < K; ++k) __builtin_memcpy(&acc[k], s + k * L, sizeof(V));
  for (uint64_t b = 0; b < n_b; ++b) {
    const double wab = slab.wa * slab.w1[b];
    uint64_t c = 0;
    for (; c + L <= n_c; c += L) {
      V w;
      __builtin_memcpy(&w, w2 + c, sizeof(V));
      w = wab * w;
      __builtin_memcpy(wr + c, &w, sizeof(V));
    }
    for (; c < n_c; ++c) wr[c] = wab * w2[c];
    const double* r[K];
    for (int k = 0; k < K; ++k) r[k] = slab.leaf_rows + slab.row_of[k * n_b + b];
    for (c = 0; c < n_c; ++c) {
      const double w = wr[c];
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) {
        V leaf;
        __builtin_memcpy(&leaf, r[k] + c * L, sizeof(V));
        acc[k] = acc[k] + leaf * w;
      }
    }
  }
  for (int k = 0; k < K; ++k) __builtin_memcpy(s + k * L, &acc[k], sizeof(V));
}

// The first `vectors` (1..K) vectors.
template <int L, int K>
[[gnu::always_inline]] inline void mass_slab_upto(double* __restrict s, const MassSlab& slab, size_t vectors) {
  if constexpr (K > 1) {
    if (vectors < K) return mass_slab_upto<L, K - 1>(s, slab, vectors);
  }
  mass_slab_lanes<L, K>(s, slab);
}

constexpr size_t kPlainVectors = 8;

[[gnu::noinline]] void mass_slab_plain(double* __restrict s, const MassSlab& slab, size_t vectors) {
  mass_slab_upto<2, kPlainVectors>(s, slab, vectors);
}

constexpr size_t kQuadVectors = 8;

[[gnu::noinline, TQ_TARGET_AVX2]] void mass_slab_quads(double* __restrict s, const MassSlab& slab, size_t vectors) {
  mass_slab_upto<4, kQuadVectors>(s, slab, vectors);
}

#if TQ_HAS_X86_VECTORS
// Four vectors of eight: more chains of additions gained nothing measurable,
// and four rows of leaves stay in the first-level cache.
constexpr size_t kOctVectors = 4;

[[gnu::noinline, TQ_TARGET_AVX512F]] void mass_slab_octs(double* __restrict s, const MassSlab& slab,
                                                         size_t vectors) {
  mass_slab_upto<8, kOctVectors>(s, slab, vectors);
}
#endif

using MassSlabKernel = void (*)(double* __restrict, const MassSlab&, size_t);

struct MassForm {
  size_t lanes;    // trees to a vector
  size_t vectors;  // vectors a call of slab takes at most
  MassSlabKernel slab;
};

MassForm mass_form_for_this_processor() {
#if TQ_HAS_X86_VECTORS
  if (vector_width().avx512f) return MassForm{8, kOctVectors, &mass_slab_octs};
#endif
  if (vector_width().avx2) return MassForm{4, kQuadVectors, &mass_slab_quads};
  return MassForm{2, kPlainVectors, &mass_slab_plain};
}

// row[c * L + t] = leaf[t] for the cells c from c0 to c1 and the L lanes t.
template <size_t L>
void fill_row(double* row, uint64_t c0, uint64_t c1, const double* leaf) {
  for (uint64_t c = c0; c < c1; ++c) std::memcpy(row + c * L, leaf, L * sizeof(double));
}

// The sums of the trees of one support (indices into model.trees), a task of
// at most kMassTask trees, form.lanes (2, 4 or 8) to a vector.
void group_masses(const Model& model, const std::vector<MergedGrid>& grids, const FeatureSet& support,
                  const MassAxes& axes, std::span<const uint32_t> trees, const MassForm& form, double* out) {
  constexpr size_t kMaxLanes = 8;
  const size_t lanes = form.lanes;
  const size_t pad = 3 - support.size();
  const std::array<uint64_t, 3>& ext = axes.ext;
  const size_t n_vectors = (trees.size() + lanes - 1) / lanes;
  // bits[i][(v * ext[i] + x) * lanes + t]: the leaf-index bits that cell x of
  // axis i gives the tree in lane t of vector v. A lane without a tree keeps
  // zero bits and zero leaves.
  std::array<std::vector<uint8_t>, 3> bits;
  for (size_t i = 0; i < 3; ++i) bits[i].assign(n_vectors * ext[i] * lanes, 0);
  std::vector<std::array<double, 8>> leaves(n_vectors * lanes);
  for (auto& l : leaves) l = {};
  for (size_t g = 0; g < trees.size(); ++g) {
    const ObliviousTree& tree = model.trees[trees[g]].second;
    const size_t v = g / lanes, t = g % lanes;
    for (size_t i = pad; i < 3; ++i) {
      const FeatureId r = support[i - pad];
      uint8_t* b = bits[i].data() + v * ext[i] * lanes + t;
      for (size_t d = 0; d < tree.splits.size(); ++d) {
        const Split& s = tree.splits[d];
        if (model.provenance[s.axis].raw != r) continue;
        for (uint64_t x = 0; x < ext[i]; ++x) {
          const uint8_t code = representative_model_bin(grids[r].border_indices, x);
          if (code != 0 ? code <= s.bin_le : s.missing_left) b[x * lanes] |= static_cast<uint8_t>(1u << d);
        }
      }
    }
    for (size_t leaf = 0; leaf < 8; ++leaf) leaves[g][leaf] = static_cast<double>(tree.leaves[leaf]);
  }
  // Whether cell x of axis i begins a stretch of vector v: its first cell, or
  // one where some lane's bits differ from the cell before.
  auto begins = [&](size_t i, size_t v, uint64_t x) {
    if (x == 0) return true;
    const uint8_t* b = bits[i].data() + (v * ext[i] + x) * lanes;
    const uint8_t* before = b - lanes;
    for (size_t t = 0; t < lanes; ++t) {
      if (b[t] != before[t]) return true;
    }
    return false;
  };
  // Per vector, the first cells of its stretches of the second axis; where
  // the vector's rows begin; where each second-axis cell's row is.
  const uint64_t row_size = ext[2] * lanes;
  std::vector<std::vector<uint64_t>> starts(n_vectors);
  std::vector<size_t> row_of(n_vectors * ext[1]);
  std::vector<size_t> rows_at(n_vectors + 1, 0);
  for (size_t v = 0; v < n_vectors; ++v) {
    for (uint64_t b = 0; b < ext[1]; ++b) {
      if (begins(1, v, b)) starts[v].push_back(b);
      row_of[v * ext[1] + b] = rows_at[v] + (starts[v].size() - 1) * row_size;
    }
    rows_at[v + 1] = rows_at[v] + starts[v].size() * row_size;
  }
  // Rows on a 64-byte boundary, so that no vector of leaves crosses a cache line.
  std::vector<double> leaf_store(rows_at[n_vectors] + 8);
  double* const leaf_rows =
      leaf_store.data() + (64 - reinterpret_cast<uintptr_t>(leaf_store.data()) % 64) % 64 / sizeof(double);
  // Per vector, the first cells of its stretches of the last axis (which end
  // with the axis's extent): along a row a lane's leaf changes only there.
  std::vector<std::vector<uint64_t>> c_starts(n_vectors);
  for (size_t v = 0; v < n_vectors; ++v) {
    for (uint64_t c = 0; c < ext[2]; ++c) {
      if (begins(2, v, c)) c_starts[v].push_back(c);
    }
    c_starts[v].push_back(ext[2]);
  }
  // The rows of vector v for first-axis cell a.
  auto build_rows = [&](size_t v, uint64_t a) {
    const uint8_t* ba = bits[0].data() + (v * ext[0] + a) * lanes;
    const std::array<double, 8>* l = leaves.data() + v * lanes;
    double* row = leaf_rows + rows_at[v];
    for (uint64_t b : starts[v]) {
      const uint8_t* bb = bits[1].data() + (v * ext[1] + b) * lanes;
      for (size_t k = 0; k + 1 < c_starts[v].size(); ++k) {
        const uint64_t c0 = c_starts[v][k];
        const uint8_t* bc = bits[2].data() + (v * ext[2] + c0) * lanes;
        std::array<double, kMaxLanes> leaf{};
        for (size_t t = 0; t < lanes; ++t) leaf[t] = l[t][(ba[t] | bb[t] | bc[t]) & 7u];
        const uint64_t c1 = c_starts[v][k + 1];
        switch (lanes) {
          case 8: fill_row<8>(row, c0, c1, leaf.data()); break;
          case 4: fill_row<4>(row, c0, c1, leaf.data()); break;
          default: fill_row<2>(row, c0, c1, leaf.data()); break;
        }
      }
      row += row_size;
    }
  };
  std::vector<double> sums(n_vectors * lanes, 0.0);
  std::vector<double> wr(ext[2]);
  for (uint64_t a = 0; a < ext[0]; ++a) {
    for (size_t v = 0; v < n_vectors; ++v) {
      if (begins(0, v, a)) build_rows(v, a);
    }
    for (size_t v = 0; v < n_vectors; v += form.vectors) {
      const MassSlab slab{.leaf_rows = leaf_rows,
                          .row_of = row_of.data() + v * ext[1],
                          .wa = 1.0 * axes.w[0][a],
                          .w1 = axes.w[1],
                          .w2 = axes.w[2],
                          .n_b = ext[1],
                          .n_c = ext[2],
                          .wr = wr.data()};
      form.slab(sums.data() + v * lanes, slab, std::min(form.vectors, n_vectors - v));
    }
  }
  for (size_t g = 0; g < trees.size(); ++g) out[g] = sums[g];
}

// Every tree's sum, on the worker pool. A tree is first checked as tree_mass
// checks it (a tree of more than three splits is summed by tree_mass
// itself), so the lowest tree that tree_mass would fail on raises that error.
std::vector<double> tree_masses(const Model& model, const std::vector<MergedGrid>& grids,
                                const AxisWeights& weights) {
  const size_t n = model.trees.size();
  static const double kOne = 1.0;
  try {
    std::vector<double> sums(n, 0.0);
    std::vector<FeatureSet> supports(n);
    std::vector<uint8_t> grouped(n, 0);
    parallel_chunks(
        n, 1,
        [&](const ChunkRange& r) {
          const ObliviousTree& tree = model.trees[r.index].second;
          if (tree.splits.size() > 3) {
            sums[r.index] = tree_mass(model, tree, grids, weights);
            return;
          }
          const FeatureSet support = tree_support(model.provenance, tree.splits);
          for (FeatureId id : support) {
            if (id >= grids.size()) throw_internal("merged grid missing raw feature {}", id);
            if (grids[id].extent() > weights_of(weights, id).size()) throw_internal("mass cell escaped axis weights");
          }
          supports[r.index] = support;
          grouped[r.index] = 1;
        },
        1);
    std::map<FeatureSet, std::vector<uint32_t>> by_support;
    for (size_t t = 0; t < n; ++t) {
      if (grouped[t]) by_support[supports[t]].push_back(static_cast<uint32_t>(t));
    }
    struct Task {
      const FeatureSet* support;
      MassAxes axes;
      std::span<const uint32_t> trees;
    };
    std::vector<Task> tasks;
    for (const auto& [support, trees] : by_support) {
      MassAxes axes;
      const size_t pad = 3 - support.size();
      for (size_t i = 0; i < 3; ++i) {
        if (i < pad) {
          axes.w[i] = &kOne;
          continue;
        }
        const FeatureId r = support[i - pad];
        axes.ext[i] = grids[r].extent();
        axes.w[i] = weights.weights[r].data();
      }
      for (size_t k = 0; k < trees.size(); k += kMassTask) {
        tasks.push_back(Task{&support, axes,
                             std::span<const uint32_t>(trees).subspan(k, std::min(kMassTask, trees.size() - k))});
      }
    }
    const MassForm form = mass_form_for_this_processor();
    parallel_chunks(
        tasks.size(), 1,
        [&](const ChunkRange& r) {
          const Task& task = tasks[r.index];
          std::array<double, kMassTask> out{};
          group_masses(model, grids, *task.support, task.axes, task.trees, form, out.data());
          for (size_t g = 0; g < task.trees.size(); ++g) sums[task.trees[g]] = out[g];
        },
        1);
    return sums;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("tree masses");
  }
}

void add_correction_mass(const Model& model, const CorrectionTable& table, const AxisWeights& weights, double& total) {
  std::vector<const std::vector<double>*> w;
  for (uint32_t a : table.axes) {
    if (a >= model.provenance.size()) throw_internal("correction mass axis {} absent from provenance", a);
    w.push_back(&weights_of(weights, model.provenance[a].raw));
  }
  const size_t d = table.shape.size();
  for (uint32_t e : table.shape) {
    if (e == 0) return;  // no cells
  }
  std::vector<uint32_t> tuple(d, 0);
  uint64_t j = 0;
  while (true) {
    double wt = 1.0;
    for (size_t k = 0; k < w.size(); ++k) {
      if (k >= tuple.size()) throw_internal("correction mass tuple shorter than support");
      if (tuple[k] >= w[k]->size()) throw_internal("correction mass cell escaped axis weights");
      wt = wt * (*w[k])[tuple[k]];
    }
    if (j >= table.values.size()) throw_internal("correction mass flat index escaped values");
    total = total + wt * table.values[j];
    ++j;
    size_t i = d;
    while (i > 0) {
      --i;
      if (++tuple[i] < table.shape[i]) break;
      tuple[i] = 0;
      if (i == 0) return;
    }
    if (d == 0) return;
  }
}

}  // namespace

void check_mass_conservation(const Model& model, const TableBank& bank, const AxisWeights& weights,
                             const std::vector<MergedGrid>& grids, double* total_out) {
  const double tolerance = check_limit(model);
  const std::vector<double> sums = tree_masses(model, grids, weights);
  double total = 0.0;
  for (size_t t = 0; t < model.trees.size(); ++t) {
    total = total + sums[t] * static_cast<double>(model.trees[t].first);
  }
  if (model.correction) {
    for (const CorrectionTable& t : model.correction->tables) add_correction_mass(model, t, weights, total);
  }
  if (total_out != nullptr) *total_out = total;
  if (check_values_differ(total, bank.effects_mean, tolerance)) throw_invariant(InvariantKind::MassConservation);
}

}  // namespace tq
