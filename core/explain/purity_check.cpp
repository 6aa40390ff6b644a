#include "explain/purity_check.h"

#include <new>
#include <vector>

#include "explain/check_points.h"
#include "explain/factored_table.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

// Slices along position a, summed into one entry per key (the coordinates
// off position a). With the cells seen as [outer][mid][inner], mid being
// position a, the key of flat index (o * mid + x) * inner + i is o * inner +
// i, and keys in that order are keys in lexicographic order.
void check_raw_axis(const RawTable& table, size_t a, const std::vector<double>& w, double tolerance) {
  const EffectTensor& t = table.values;
  const std::vector<uint32_t>& shape = t.shape;
  if (a >= shape.size()) throw_internal("purity position escaped coord");
  uint64_t outer = 1, inner = 1, cells = 1;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (__builtin_mul_overflow(cells, uint64_t{shape[k]}, &cells)) throw_internal("purity coord out of range");
    if (k < a) outer *= shape[k];
    if (k > a) inner *= shape[k];
  }
  if (cells == 0) return;
  const uint64_t mid = shape[a];
  if (mid > w.size()) throw_internal("purity cell escaped axis weights");
  if (!t.is_sparse() && t.dense.size() < cells) throw_internal("purity coord out of range");

  std::vector<double> slice;
  try {
    slice.assign(outer * inner, 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("purity slice sums");
  }
  size_t p = 0;  // next sparse pair
  uint64_t flat = 0;
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t x = 0; x < mid; ++x) {
      const double wx = w[x];
      double* s = slice.data() + o * inner;
      for (uint64_t i = 0; i < inner; ++i, ++flat) {
        double v;
        if (!t.is_sparse()) {
          v = t.dense[flat];
        } else {
          while (p < t.pairs.size() && t.pairs[p].index < flat) ++p;
          v = p < t.pairs.size() && t.pairs[p].index == flat ? t.pairs[p].value : 0.0;
        }
        s[i] = wx * v + s[i];
      }
    }
  }
  for (double s : slice) {
    if (std::abs(s) > tolerance) throw_invariant(InvariantKind::Decomposability);
  }
}

// Every box of a factored table must already be centred: the parts that
// centring it again would remove are within the tolerance.
void check_factored_table(const FactoredTable& table, double tolerance) {
  for (const FactoredBox& box : table.boxes) {
    const BoxMasses m = box_low_high_masses(box, table.axis_weights);
    std::array<double, 8> octants = box.octants;
    const BoxParts parts = center_box(octants, m.low, m.high);
    for (const auto& axis_parts : parts) {
      for (double part : axis_parts) {
        if (std::abs(part) > tolerance) throw_invariant(InvariantKind::Decomposability);
      }
    }
  }
}

}  // namespace

void check_purity(const Model& model, const TableBank& bank, const AxisWeights& weights) {
  const double tolerance = check_limit(model, CheckedValues::Effects);
  // One task per (raw table, axis) in bank and axis order, then one per
  // factored table, on the worker pool; each task reads only its table, so
  // the lowest failing task's error is the one the checks in that order meet
  // first.
  std::vector<std::pair<size_t, size_t>> slices;  // (raw table, axis position)
  try {
    for (size_t t = 0; t < bank.raw_tables.size(); ++t) {
      for (size_t a = 0; a < bank.raw_tables[t].feature_set.size(); ++a) slices.emplace_back(t, a);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("purity slice sums");
  }
  parallel_chunks(
      slices.size() + bank.factored_tables.size(), 1,
      [&](const ChunkRange& r) {
        if (r.index < slices.size()) {
          const RawTable& table = bank.raw_tables[slices[r.index].first];
          const size_t a = slices[r.index].second;
          const FeatureId raw = table.feature_set[a];
          if (raw >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", raw);
          check_raw_axis(table, a, weights.weights[raw], tolerance);
          return;
        }
        check_factored_table(bank.factored_tables[r.index - slices.size()], tolerance);
      },
      1);
}

}  // namespace tq
