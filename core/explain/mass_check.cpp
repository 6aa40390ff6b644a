#include "explain/mass_check.h"

#include <array>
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

// Trees of at most three splits over one support are summed sixteen at a
// time: the support's axes padded in front to three (one cell of weight 1.0,
// which leaves every weight product as it is: 1.0 * w = w), each tuple's
// weight product found once for the sixteen, and each tree keeping its own
// running sum over the tuples in odometer order, so every sum has the bits
// tree_mass gives it. Along the last axis the cells fall into runs over which
// no tree of the group changes its leaf, so within a run each tree adds its
// leaf times the tuple's weight, four trees per vector step (two where the
// processor lacks four-lane vectors; the lanes do the same arithmetic).
constexpr size_t kMassGroup = 16;
// Trees of one task: two groups share each tuple's weight product.
constexpr size_t kMassTask = 2 * kMassGroup;

struct MassAxes {
  std::array<uint64_t, 3> ext{1, 1, 1};
  std::array<const double*, 3> w{};
};

// s[t] = s[t] + leaf[t] * wr[c] for c in [c0, c1) and the 4 * L trees t, a
// multiplication, then an addition, L lanes to a vector.
template <int L>
[[gnu::always_inline]] inline void mass_run_lanes(double* __restrict s, const double* __restrict leaf,
                                                  const double* __restrict wr, uint64_t c0, uint64_t c1) {
  using V = typename Lanes<L>::type;
  V s0, s1, s2, s3, l0, l1, l2, l3;
  __builtin_memcpy(&s0, s, sizeof(V));
  __builtin_memcpy(&s1, s + L, sizeof(V));
  __builtin_memcpy(&s2, s + 2 * L, sizeof(V));
  __builtin_memcpy(&s3, s + 3 * L, sizeof(V));
  __builtin_memcpy(&l0, leaf, sizeof(V));
  __builtin_memcpy(&l1, leaf + L, sizeof(V));
  __builtin_memcpy(&l2, leaf + 2 * L, sizeof(V));
  __builtin_memcpy(&l3, leaf + 3 * L, sizeof(V));
  for (uint64_t c = c0; c < c1; ++c) {
    const double w = wr[c];
    s0 = s0 + l0 * w;
    s1 = s1 + l1 * w;
    s2 = s2 + l2 * w;
    s3 = s3 + l3 * w;
  }
  __builtin_memcpy(s, &s0, sizeof(V));
  __builtin_memcpy(s + L, &s1, sizeof(V));
  __builtin_memcpy(s + 2 * L, &s2, sizeof(V));
  __builtin_memcpy(s + 3 * L, &s3, sizeof(V));
}

// The sixteen trees two lanes to a vector, for processors without four:
// eight trees over the run, then the other eight.
[[gnu::noinline]] void mass_run_pairs(double* __restrict s, const double* __restrict leaf,
                                      const double* __restrict wr, uint64_t c0, uint64_t c1) {
  mass_run_lanes<2>(s, leaf, wr, c0, c1);
  mass_run_lanes<2>(s + 8, leaf + 8, wr, c0, c1);
}

[[gnu::noinline, TQ_TARGET_AVX2]] void mass_run_quads(double* __restrict s, const double* __restrict leaf,
                                                      const double* __restrict wr, uint64_t c0, uint64_t c1) {
  mass_run_lanes<4>(s, leaf, wr, c0, c1);
}

using MassRun = void (*)(double* __restrict, const double* __restrict, const double* __restrict, uint64_t,
                         uint64_t);

MassRun mass_run_for_this_processor() {
  return vector_width().avx2 ? &mass_run_quads : &mass_run_pairs;
}

// The sums of the trees of one support (indices into model.trees), a task
// of several groups of eight: each tuple's weight product is found once for
// all of them.
void group_masses(const Model& model, const std::vector<MergedGrid>& grids, const FeatureSet& support,
                  const MassAxes& axes, std::span<const uint32_t> trees, double* out) {
  const size_t pad = 3 - support.size();
  const uint64_t stride = axes.ext[0] + axes.ext[1] + axes.ext[2];
  const size_t n_groups = (trees.size() + kMassGroup - 1) / kMassGroup;
  const size_t slots = n_groups * kMassGroup;
  std::vector<uint8_t> bits(stride * slots, 0);  // a missing tree keeps zero bits and leaves
  std::vector<std::array<double, 8>> leaves(slots);
  std::vector<double> wr(axes.ext[2]);
  for (size_t g = 0; g < trees.size(); ++g) {
    const ObliviousTree& tree = model.trees[trees[g]].second;
    uint8_t* b = bits.data() + g * stride;
    for (size_t i = 0; i < 3; ++i) {
      if (i >= pad) {
        const FeatureId r = support[i - pad];
        for (size_t d = 0; d < tree.splits.size(); ++d) {
          const Split& s = tree.splits[d];
          if (model.provenance[s.axis].raw != r) continue;
          for (uint64_t x = 0; x < axes.ext[i]; ++x) {
            const uint8_t code = representative_model_bin(grids[r].border_indices, x);
            if (code != 0 ? code <= s.bin_le : s.missing_left) b[x] |= static_cast<uint8_t>(1u << d);
          }
        }
      }
      b += axes.ext[i];
    }
    for (size_t leaf = 0; leaf < 8; ++leaf) leaves[g][leaf] = static_cast<double>(tree.leaves[leaf]);
  }
  std::vector<const uint8_t*> b0(slots), b1(slots), b2(slots);
  for (size_t g = 0; g < slots; ++g) {
    b0[g] = bits.data() + g * stride;
    b1[g] = b0[g] + axes.ext[0];
    b2[g] = b1[g] + axes.ext[1];
  }
  // Per group, runs of the last axis: cells c from runs[k] on share every
  // tree's bits (each group's list ends with the axis's extent).
  std::vector<std::vector<uint64_t>> runs(n_groups);
  for (size_t q = 0; q < n_groups; ++q) {
    for (uint64_t c = 0; c < axes.ext[2]; ++c) {
      bool same = c > 0;
      for (size_t g = q * kMassGroup; same && g < (q + 1) * kMassGroup; ++g) same = b2[g][c] == b2[g][c - 1];
      if (!same) runs[q].push_back(c);
    }
    runs[q].push_back(axes.ext[2]);
  }
  const MassRun mass_run = mass_run_for_this_processor();
  std::vector<std::array<double, kMassGroup>> sum(n_groups);
  for (auto& s : sum) s = {};
  std::array<double, kMassGroup> leaf{};
  for (uint64_t a = 0; a < axes.ext[0]; ++a) {
    const double wa = 1.0 * axes.w[0][a];
    for (uint64_t b = 0; b < axes.ext[1]; ++b) {
      const double wab = wa * axes.w[1][b];
      for (uint64_t c = 0; c < axes.ext[2]; ++c) wr[c] = wab * axes.w[2][c];
      for (size_t q = 0; q < n_groups; ++q) {
        const size_t g0 = q * kMassGroup;
        for (size_t k = 0; k + 1 < runs[q].size(); ++k) {
          const uint64_t c0 = runs[q][k];
          for (size_t g = 0; g < kMassGroup; ++g) {
            leaf[g] = leaves[g0 + g][b0[g0 + g][a] | b1[g0 + g][b] | b2[g0 + g][c0]];
          }
          mass_run(sum[q].data(), leaf.data(), wr.data(), c0, runs[q][k + 1]);
        }
      }
    }
  }
  for (size_t g = 0; g < trees.size(); ++g) out[g] = sum[g / kMassGroup][g % kMassGroup];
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
    parallel_chunks(
        tasks.size(), 1,
        [&](const ChunkRange& r) {
          const Task& task = tasks[r.index];
          std::array<double, kMassTask> out{};
          group_masses(model, grids, *task.support, task.axes, task.trees, out.data());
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
  const double tolerance = check_limit(model, CheckedValues::Scores);
  const std::vector<double> sums = tree_masses(model, grids, weights);
  double total = static_cast<double>(model.f0);
  for (size_t t = 0; t < model.trees.size(); ++t) {
    total = total + sums[t] * static_cast<double>(model.trees[t].first);
  }
  if (model.correction) {
    for (const CorrectionTable& t : model.correction->tables) add_correction_mass(model, t, weights, total);
  }
  if (total_out != nullptr) *total_out = total;
  if (check_values_differ(total, bank.intercept, tolerance)) throw_invariant(InvariantKind::MassConservation);
}

}  // namespace tq
