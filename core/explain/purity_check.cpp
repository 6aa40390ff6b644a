#include "explain/purity_check.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <vector>

#include "explain/check_points.h"
#include "explain/factored_table.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

// s[k] = w[x] * v + s[k] along rows of n cells (inner 1), each sum one chain
// over its own row in cell order; eight rows go at a time, so that eight
// independent sums advance together.
void sum_rows(const double* v, uint64_t rows, uint64_t n, const double* w, double* s) {
  uint64_t o = 0;
  for (; o + 8 <= rows; o += 8) {
    const double* r = v + o * n;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
    for (uint64_t x = 0; x < n; ++x) {
      const double wx = w[x];
      s0 = wx * r[x] + s0;
      s1 = wx * r[n + x] + s1;
      s2 = wx * r[2 * n + x] + s2;
      s3 = wx * r[3 * n + x] + s3;
      s4 = wx * r[4 * n + x] + s4;
      s5 = wx * r[5 * n + x] + s5;
      s6 = wx * r[6 * n + x] + s6;
      s7 = wx * r[7 * n + x] + s7;
    }
    s[o] = s0;
    s[o + 1] = s1;
    s[o + 2] = s2;
    s[o + 3] = s3;
    s[o + 4] = s4;
    s[o + 5] = s5;
    s[o + 6] = s6;
    s[o + 7] = s7;
  }
  for (; o < rows; ++o) {
    const double* r = v + o * n;
    double s0 = 0.0;
    for (uint64_t x = 0; x < n; ++x) s0 = w[x] * r[x] + s0;
    s[o] = s0;
  }
}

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

  std::vector<double> sums;
  try {
    sums.assign(outer * inner, 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("purity slice sums");
  }
  if (!t.is_sparse() && inner == 1) {
    sum_rows(t.dense.data(), outer, mid, w.data(), sums.data());
  } else if (!t.is_sparse()) {
    const double* v = t.dense.data();
    for (uint64_t o = 0; o < outer; ++o) {
      double* s = sums.data() + o * inner;
      for (uint64_t x = 0; x < mid; ++x, v += inner) {
        const double wx = w[x];
        for (uint64_t i = 0; i < inner; ++i) s[i] = wx * v[i] + s[i];
      }
    }
  } else {
    size_t p = 0;  // next sparse pair
    uint64_t flat = 0;
    for (uint64_t o = 0; o < outer; ++o) {
      for (uint64_t x = 0; x < mid; ++x) {
        const double wx = w[x];
        double* s = sums.data() + o * inner;
        for (uint64_t i = 0; i < inner; ++i, ++flat) {
          while (p < t.pairs.size() && t.pairs[p].index < flat) ++p;
          const double v = p < t.pairs.size() && t.pairs[p].index == flat ? t.pairs[p].value : 0.0;
          s[i] = wx * v + s[i];
        }
      }
    }
  }
  for (double s : sums) {
    if (beyond_limit(s, tolerance)) throw_invariant(InvariantKind::Decomposability);
  }
}

// The weights of a dense three-axis table whose three (table, axis) checks
// pass their bookkeeping, else none: such a table is checked along all three
// axes in one pass.
std::optional<std::array<const std::vector<double>*, 3>> whole_table_weights(const RawTable& table,
                                                                            const AxisWeights& weights) {
  const EffectTensor& t = table.values;
  if (t.is_sparse() || t.shape.size() != 3 || table.feature_set.size() != 3) return std::nullopt;
  std::array<const std::vector<double>*, 3> w{};
  uint64_t cells = 1;
  for (size_t a = 0; a < 3; ++a) {
    const FeatureId raw = table.feature_set[a];
    if (raw >= weights.weights.size() || t.shape[a] > weights.weights[raw].size()) return std::nullopt;
    w[a] = &weights.weights[raw];
    if (__builtin_mul_overflow(cells, uint64_t{t.shape[a]}, &cells)) return std::nullopt;
  }
  if (cells == 0 || t.dense.size() < cells) return std::nullopt;
  return w;
}

// All three axes of a dense three-axis table in one pass, plane by plane of
// its leading cells: each sum still runs over its own slice in cell order
// (along the leading position across the planes in order, along the middle
// one within a plane, along the last within a row), and the keys are tested
// axis by axis, each axis's in key order, as the three checks would.
void check_whole_table(const RawTable& table, const std::array<const std::vector<double>*, 3>& w,
                       double tolerance) {
  const EffectTensor& t = table.values;
  const uint64_t n0 = t.shape[0], n1 = t.shape[1], n2 = t.shape[2];
  std::vector<double> s0, s1, s2;
  try {
    s0.assign(n1 * n2, 0.0);
    s1.assign(n0 * n2, 0.0);
    s2.assign(n0 * n1, 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("purity slice sums");
  }
  const double* w0 = w[0]->data();
  const double* w1 = w[1]->data();
  for (uint64_t x = 0; x < n0; ++x) {
    const double* p = t.dense.data() + x * n1 * n2;
    const double wx = w0[x];
    double* t1 = s1.data() + x * n2;
    for (uint64_t y = 0; y < n1; ++y) {
      const double* r = p + y * n2;
      double* t0 = s0.data() + y * n2;
      const double wy = w1[y];
      for (uint64_t i = 0; i < n2; ++i) {
        t0[i] = wx * r[i] + t0[i];
        t1[i] = wy * r[i] + t1[i];
      }
    }
    sum_rows(p, n1, n2, w[2]->data(), s2.data() + x * n1);
  }
  for (const std::vector<double>* sums : {&s0, &s1, &s2}) {
    for (double s : *sums) {
      if (beyond_limit(s, tolerance)) throw_invariant(InvariantKind::Decomposability);
    }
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
        if (beyond_limit(part, tolerance)) throw_invariant(InvariantKind::Decomposability);
      }
    }
  }
}

}  // namespace

void check_purity(const Model& model, const TableBank& bank, const AxisWeights& weights) {
  const double tolerance = check_limit(model);
  // One task per dense three-axis table with sound bookkeeping (all its
  // axes in one pass), else per (raw table, axis), in bank and axis order,
  // then one per factored table, on the worker pool; each task reads only
  // its table, so the lowest failing task's error is the one the checks in
  // that order meet first (a task's bookkeeping errors come before its sums).
  struct Task {
    size_t table;
    size_t axis;
  };
  constexpr size_t kWholeTable = 3;  // all axes of a table, in one pass
  std::vector<std::optional<std::array<const std::vector<double>*, 3>>> wholes;  // per raw table
  std::vector<Task> tasks;
  try {
    for (size_t t = 0; t < bank.raw_tables.size(); ++t) {
      wholes.push_back(whole_table_weights(bank.raw_tables[t], weights));
      if (wholes.back()) {
        tasks.push_back(Task{t, kWholeTable});
        continue;
      }
      for (size_t a = 0; a < bank.raw_tables[t].feature_set.size(); ++a) tasks.push_back(Task{t, a});
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("purity slice sums");
  }
  parallel_chunks(
      tasks.size() + bank.factored_tables.size(), 1,
      [&](const ChunkRange& r) {
        if (r.index < tasks.size()) {
          const Task& task = tasks[r.index];
          const RawTable& table = bank.raw_tables[task.table];
          if (task.axis == kWholeTable) {
            check_whole_table(table, *wholes[task.table], tolerance);
            return;
          }
          const size_t a = task.axis;
          const FeatureId raw = table.feature_set[a];
          if (raw >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", raw);
          check_raw_axis(table, a, weights.weights[raw], tolerance);
          return;
        }
        check_factored_table(bank.factored_tables[r.index - tasks.size()], tolerance);
      },
      1);
}

}  // namespace tq
