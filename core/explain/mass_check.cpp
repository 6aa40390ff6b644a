#include "explain/mass_check.h"

#include <array>

#include "explain/accumulate.h"
#include "explain/check_points.h"
#include "explain/feature_set.h"
#include "util/core_error.h"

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
                             const std::vector<MergedGrid>& grids) {
  const double tolerance = check_limit(model, CheckedValues::Scores);
  double total = static_cast<double>(model.f0);
  for (const auto& [alpha, tree] : model.trees) {
    total = total + tree_mass(model, tree, grids, weights) * static_cast<double>(alpha);
  }
  if (model.correction) {
    for (const CorrectionTable& t : model.correction->tables) add_correction_mass(model, t, weights, total);
  }
  if (check_values_differ(total, bank.intercept, tolerance)) throw_invariant(InvariantKind::MassConservation);
}

}  // namespace tq
