/*
 * Values a finished bank's tables at one point given as merged cells per raw id, checks such a
 * point against the tables' axes, and divides table values among features. raw_table_value_at is
 * the per-table reader that score_point_from sums and shapley_values spreads. check_point_cells
 * lets a caller reject a bad point with ShapeMismatch before those readers would raise InternalBug
 * on it.
 */
#include "explain/bank_score.h"

#include <algorithm>
#include <new>

#include "explain/factored_table.h"
#include "util/core_error.h"

namespace tq {

double raw_table_value_at(const RawTable& table, std::span<const uint32_t> x_cells) {
  // Every axis's raw id is checked before any cell is read, so a short x_cells is reported as
  // ShapeMismatch rather than as an out-of-range coordinate.
  for (const TableAxis& axis : table.axes) {
    if (axis.raw >= x_cells.size()) throw_shape("x_cells missing raw feature {} for table eval", axis.raw);
  }
  const EffectTensor& t = table.values;
  if (table.axes.size() != t.shape.size()) throw_internal("effect-table coordinate out of range");
  // Row-major flat index, last axis fastest: shape {3,4} at cells (2,1) gives 2*4+1 = 9. Each
  // multiply and add is overflow-checked.
  uint64_t flat = 0;
  for (size_t k = 0; k < t.shape.size(); ++k) {
    const uint32_t c = x_cells[table.axes[k].raw];
    if (c >= t.shape[k] || __builtin_mul_overflow(flat, uint64_t{t.shape[k]}, &flat) ||
        __builtin_add_overflow(flat, uint64_t{c}, &flat)) {
      throw_internal("effect-table coordinate out of range");
    }
  }
  if (!t.is_sparse()) {
    if (flat >= t.dense.size()) throw_internal("effect-table coordinate out of range");
    return t.dense[flat];
  }
  // The sparse pairs must be sorted by index for this binary search; an index not found is a zero
  // cell.
  const auto it = std::lower_bound(t.pairs.begin(), t.pairs.end(), flat,
                                   [](const SparseEntry& e, uint64_t k) { return e.index < k; });
  return it != t.pairs.end() && it->index == flat ? it->value : 0.0;
}

namespace {

template <class Axes>
void check_axes_cells(const Axes& axes, std::span<const uint32_t> x_cells, bool factored) {
  // Two passes: every missing raw id is reported before any cell is compared with its axis's cell
  // count.
  for (const TableAxis& axis : axes) {
    if (axis.raw >= x_cells.size()) {
      if (factored) throw_shape("x_cells missing raw {} for factored eval", axis.raw);
      throw_shape("x_cells missing raw feature {} for table eval", axis.raw);
    }
  }
  for (const TableAxis& axis : axes) {
    const uint32_t c = x_cells[axis.raw];
    if (c >= axis.cells) {
      throw_shape("cell of raw feature {} must be < {} (its cell count), got {}", axis.raw, axis.cells, c);
    }
  }
}

}  // namespace

void check_point_cells(const TableBank& bank, std::span<const uint32_t> x_cells) {
  for (const RawTable& t : bank.raw_tables) check_axes_cells(t.axes, x_cells, false);
  for (const FactoredTable& t : bank.factored_tables) check_axes_cells(t.axes, x_cells, true);
}

double score_point(const TableBank& bank, std::span<const uint32_t> x_cells) {
  return score_point_from(bank.intercept, bank, x_cells);
}

double score_point_from(double start, const TableBank& bank, std::span<const uint32_t> x_cells) {
  double s = start;
  for (const RawTable& t : bank.raw_tables) s += raw_table_value_at(t, x_cells);
  for (const FactoredTable& t : bank.factored_tables) s += factored_table_value_at(t, x_cells);
  return s;
}

std::vector<double> shapley_values(const TableBank& bank, std::span<const uint32_t> x_cells) {
  std::vector<double> phi;
  shapley_values(bank, x_cells, phi);
  return phi;
}

void shapley_values(const TableBank& bank, std::span<const uint32_t> x_cells, std::vector<double>& phi) {
  try {
    phi.assign(bank.grids.size(), 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("shapley values");
  }
  auto spread = [&phi](const FeatureSet& s, double v, size_t k) {
    const double d = v / static_cast<double>(k);
    for (FeatureId id : s) {
      if (id >= phi.size()) throw_internal("shap raw index escaped phi");
      phi[id] += d;
    }
  };
  for (const RawTable& t : bank.raw_tables) {
    const double v = raw_table_value_at(t, x_cells);
    // An empty feature set divides by 1, not 0. A table on two features with value 0.6 gives each
    // of them 0.3.
    spread(t.feature_set, v, t.feature_set.empty() ? 1 : t.feature_set.size());
  }
  // A factored table's value is always divided by 3, whatever its feature set's size.
  for (const FactoredTable& t : bank.factored_tables) spread(t.feature_set, factored_table_value_at(t, x_cells), 3);
}

}  // namespace tq
