#include "explain/accumulate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "explain/table_fill.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

// Six decimals, fixed notation, locale-independent.
std::string fixed6(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, res.ptr);
}

bool split_bit(const Split& s, uint8_t code) { return code != 0 ? code <= s.bin_le : s.missing_left; }

// Merged extents of the ids of a support.
std::vector<uint64_t> support_extents(const std::vector<MergedGrid>& grids, const FeatureSet& s) {
  std::vector<uint64_t> extents;
  extents.reserve(s.size());
  for (FeatureId r : s) {
    if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
    extents.push_back(grids[r].extent());
  }
  return extents;
}

uint64_t cell_count_of(std::span<const uint64_t> extents) {
  const auto n = checked_cell_count(extents);
  if (!n) throw_internal("merged tensor cell count overflowed u64");
  return *n;
}

CoreError density_error(const FeatureSet& s, double density, const OverflowPolicy& overflow, uint64_t cells) {
  return CoreError::table_budget(
      fmt("sparse table {} density {} exceeds threshold {}", s, fixed6(density), fixed6(overflow.density_threshold)),
      cells, overflow.max_table_cells);
}

// The cell count of support s, or none where creating its table would fail.
std::optional<uint64_t> planned_cells(const std::vector<MergedGrid>& grids, const FeatureSet& s) {
  uint64_t n = 1;
  for (FeatureId r : s) {
    if (r >= grids.size() || __builtin_mul_overflow(n, grids[r].extent(), &n)) return std::nullopt;
  }
  return n;
}

// Under Factored, the order-3 supports within max_table_cells whose dense
// tables the bank's budget cannot hold. Every table that must stay dense
// (orders 1 and 2, and an order-3 support that a correction table is folded
// into) is counted first; the order-3 tables then take what is left in the
// order their supports first appear, and each one that would take the total
// over max_bank_cells is factored instead. A bank within the budget factors
// nothing here. The walk stops at the first tree whose table cannot be
// created, where accumulation reports its error.
std::set<FeatureSet> factored_for_bank(const Model& model, const std::vector<MergedGrid>& grids,
                                       const OverflowPolicy& overflow) {
  if (overflow.mode != OverflowPolicy::Mode::Factored) return {};
  std::set<FeatureSet> corrected;
  if (model.correction) {
    for (const CorrectionTable& t : model.correction->tables) {
      if (t.axes.size() != 3) continue;  // others are never factored
      FeatureSet s;
      for (uint32_t a : t.axes) {
        if (a < model.provenance.size()) s.insert(model.provenance[a].raw);
      }
      corrected.insert(s);
    }
  }
  std::set<FeatureSet> seen;
  std::vector<std::pair<FeatureSet, uint64_t>> order3;
  uint64_t dense = 0;
  for (const auto& entry : model.trees) {
    FeatureSet s;
    try {
      s = tree_support(model.provenance, entry.second.splits);
    } catch (const CoreError&) {
      break;
    }
    if (!seen.insert(s).second) continue;
    const std::optional<uint64_t> cells = planned_cells(grids, s);
    if (!cells) break;
    if (*cells > overflow.max_table_cells) continue;
    if (s.size() == 3 && !corrected.contains(s)) {
      order3.emplace_back(s, *cells);
    } else if (__builtin_add_overflow(dense, *cells, &dense)) {
      dense = UINT64_MAX;
    }
  }
  std::set<FeatureSet> factored;
  for (const auto& [s, cells] : order3) {
    uint64_t total = 0;
    if (__builtin_add_overflow(dense, cells, &total) || total > overflow.max_bank_cells) {
      factored.insert(s);
    } else {
      dense = total;
    }
  }
  return factored;
}

// Creates the raw table of support s, or registers s as factored (returns
// nullptr then). A sparse table counts towards the bank's total at its full
// cell count: centring writes every cell of it.
AccumulatedTable* create_table(AccumulatedTables& acc, const FeatureSet& s, const std::vector<MergedGrid>& grids,
                               const OverflowPolicy& overflow, const std::set<FeatureSet>& factored_for_budget,
                               uint64_t& dense_total) {
  const std::vector<uint64_t> extents = support_extents(grids, s);
  const uint64_t cells = cell_count_of(extents);
  auto count_towards_bank = [&] {
    if (__builtin_add_overflow(dense_total, cells, &dense_total)) throw_internal("bank cell count overflowed u64");
    if (dense_total > overflow.max_bank_cells) {
      throw CoreError::table_budget("bank", dense_total, overflow.max_bank_cells);
    }
  };
  EffectTensor values;
  if (cells <= overflow.max_table_cells) {
    if (factored_for_budget.contains(s)) {
      acc.factored_supports.insert(s);
      return nullptr;
    }
    count_towards_bank();
    values = new_dense_tensor(extents);
  } else {
    switch (overflow.mode) {
      case OverflowPolicy::Mode::Factored:
        if (s.size() != 3) {
          throw CoreError::table_budget(fmt("only order-3 effects can be factored; {}", s), cells,
                                        overflow.max_table_cells);
        }
        acc.factored_supports.insert(s);
        return nullptr;
      case OverflowPolicy::Mode::SparseFallback:
        count_towards_bank();
        values = new_sparse_tensor(extents);
        break;
      case OverflowPolicy::Mode::Error:
        throw CoreError::table_budget(fmt("table {}", s), cells, overflow.max_table_cells);
    }
  }
  std::vector<TableAxis> axes = table_axes_for_support(grids, s.ids());
  acc.raw_tables.insert_or_assign(s, AccumulatedTable{std::move(values), std::move(axes)});
  const auto it = acc.raw_tables.find(s);
  if (it == acc.raw_tables.end()) throw_internal("raw table vanished after insert");
  return &it->second;
}

// Walks every cell in odometer order through tree_leaf_at_cells: the general
// path, for trees with more splits than a leaf index of 0..7 can hold.
void fill_by_walk(EffectTensor& values, const Model& model, const ObliviousTree& tree, float alpha,
                  const std::vector<MergedGrid>& grids, const FeatureSet& s) {
  const size_t d = values.shape.size();
  std::array<uint32_t, FeatureSet::kCapacity> cell{};
  const std::span<const uint32_t> coord(cell.data(), d);
  while (true) {
    const uint64_t leaf = tree_leaf_at_cells(model.provenance, tree.splits, grids, s.ids(), coord);
    if (leaf > 7) throw_internal("oblivious leaf index escaped 0..8");
    tensor_add(values, coord, static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha));
    size_t i = d;
    while (i > 0) {
      --i;
      if (++cell[i] < values.shape[i]) break;
      cell[i] = 0;
      if (i == 0) return;
    }
    if (d == 0) return;
  }
}

// Adds one tree into its table. Per axis of the support, the leaf-index bits
// of every merged cell are read once at its representative code; a cell's
// leaf is the OR of its axes' bits. Cells are visited in flat order; each
// cell receives this tree's term after those of all earlier trees.
void fill_tree(AccumulatedTable& table, const Model& model, const ObliviousTree& tree, float alpha,
               const std::vector<MergedGrid>& grids, const FeatureSet& s) {
  EffectTensor& values = table.values;
  if (tree.splits.size() > 3 || values.shape.size() != s.size() || s.empty()) {
    fill_by_walk(values, model, tree, alpha, grids, s);
    return;
  }
  // Axes padded in front with extent-1 axes, which leave flat indices as they are.
  const size_t pad = 3 - s.size();
  std::array<std::vector<uint8_t>, 3> bits;
  std::array<uint64_t, 3> ext{1, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    if (i < pad) {
      bits[i].assign(1, 0);
      continue;
    }
    const FeatureId r = s[i - pad];
    ext[i] = values.shape[i - pad];
    bits[i].assign(ext[i], 0);
    for (size_t dlev = 0; dlev < tree.splits.size(); ++dlev) {
      const Split& sp = tree.splits[dlev];
      if (model.provenance[sp.axis].raw != r) continue;
      for (uint64_t x = 0; x < ext[i]; ++x) {
        const uint8_t code = representative_model_bin(grids[r].border_indices, x);
        if (split_bit(sp, code)) bits[i][x] |= static_cast<uint8_t>(1u << dlev);
      }
    }
  }
  std::array<double, 8> term{};
  for (size_t leaf = 0; leaf < 8; ++leaf) {
    term[leaf] = static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha);
  }
  if (!values.is_sparse()) {
    if (values.dense.size() != ext[0] * ext[1] * ext[2]) throw_shape("tensor add coord out of range");
    double* out = values.dense.data();
    for (uint64_t x0 = 0; x0 < ext[0]; ++x0) {
      for (uint64_t x1 = 0; x1 < ext[1]; ++x1) {
        const uint8_t b01 = bits[0][x0] | bits[1][x1];
        double* row = out + (x0 * ext[1] + x1) * ext[2];
        const uint8_t* b2 = bits[2].data();
        for (uint64_t x2 = 0; x2 < ext[2]; ++x2) row[x2] += term[b01 | b2[x2]];
      }
    }
    return;
  }
  // Sparse: the tree's terms are merged into the sorted pairs in one pass,
  // each cell getting the sum tensor_add would store (no pair where it is
  // zero), so the cost is linear in the cells whatever the pairs hold.
  const std::vector<SparseEntry>& old = values.pairs;
  auto merge = [&](auto&& keep) {
    size_t p = 0;
    uint64_t flat = 0;
    for (uint64_t x0 = 0; x0 < ext[0]; ++x0) {
      for (uint64_t x1 = 0; x1 < ext[1]; ++x1) {
        const uint8_t b01 = bits[0][x0] | bits[1][x1];
        for (uint64_t x2 = 0; x2 < ext[2]; ++x2, ++flat) {
          double current = 0.0;
          if (p < old.size() && old[p].index == flat) current = old[p++].value;
          const double v = current + term[b01 | bits[2][x2]];
          if (v != 0.0) keep(flat, v);  // NaN is kept
        }
      }
    }
    for (; p < old.size(); ++p) keep(old[p].index, old[p].value);
  };
  size_t n = 0;
  merge([&n](uint64_t, double) { ++n; });
  std::vector<SparseEntry> merged;
  try {
    merged.reserve(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("sparse tensor");
  } catch (const std::length_error&) {
    throw CoreError::allocation_failed("sparse tensor");
  }
  merge([&merged](uint64_t flat, double v) { merged.push_back(SparseEntry{flat, v}); });
  values.pairs = std::move(merged);
}

// The density test of a sparse table: stored pairs over cells, refused above
// the policy's threshold.
void check_density(const FeatureSet& s, const EffectTensor& values, const OverflowPolicy& overflow) {
  std::vector<uint64_t> extents(values.shape.begin(), values.shape.end());
  const uint64_t cells = cell_count_of(extents);
  const double density = static_cast<double>(values.pairs.size()) / static_cast<double>(cells);
  if (density > overflow.density_threshold) throw density_error(s, density, overflow, cells);
}

}  // namespace

FeatureSet tree_support(const std::vector<AxisProvenance>& provenance, std::span<const Split> splits) {
  FeatureSet s;
  for (const Split& sp : splits) {
    if (sp.axis >= provenance.size()) throw_internal("split axis {} absent from provenance", sp.axis);
    s.insert(provenance[sp.axis].raw);
  }
  return s;
}

uint64_t tree_leaf_at_cells(const std::vector<AxisProvenance>& provenance, std::span<const Split> splits,
                            const std::vector<MergedGrid>& grids, std::span<const uint32_t> ids,
                            std::span<const uint32_t> cells) {
  uint64_t leaf = 0;
  for (size_t d = 0; d < splits.size(); ++d) {
    const Split& sp = splits[d];
    if (sp.axis >= provenance.size()) throw_internal("split axis absent from provenance");
    const FeatureId r = provenance[sp.axis].raw;
    size_t i = 0;
    while (i < ids.size() && ids[i] != r) ++i;
    if (i == ids.size()) throw_internal("split raw feature absent from tree support");
    if (i >= cells.size()) throw_internal("tuple shorter than support");
    if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
    const uint8_t code = representative_model_bin(grids[r].border_indices, cells[i]);
    if (split_bit(sp, code)) leaf |= d < 64 ? uint64_t{1} << d : ~uint64_t{0};
  }
  return leaf;
}

AccumulatedTables accumulate_table_bank(const Model& model, const std::vector<MergedGrid>& grids,
                                        const OverflowPolicy& overflow) {
  if (overflow.mode == OverflowPolicy::Mode::SparseFallback &&
      !(std::isfinite(overflow.density_threshold) && overflow.density_threshold >= 0.0 &&
        overflow.density_threshold <= 1.0)) {
    throw_config("SparseFallback density_threshold must be finite and in [0, 1]");
  }
  try {
    AccumulatedTables acc;
    acc.intercept = static_cast<double>(model.f0);
    const std::set<FeatureSet> factored_for_budget = factored_for_bank(model, grids, overflow);
    uint64_t dense_total = 0;
    // Trees of dense tables are added after the loop, on the worker pool.
    DenseTableFills dense(model, grids);
    size_t next_tree = 0;
    for (const auto& [alpha, tree] : model.trees) {
      const size_t t = next_tree++;
      const FeatureSet s = tree_support(model.provenance, tree.splits);
      if (acc.factored_supports.contains(s)) continue;
      AccumulatedTable* table = nullptr;
      const auto it = acc.raw_tables.find(s);
      const bool created = it == acc.raw_tables.end();
      if (!created) {
        table = &it->second;
      } else {
        table = create_table(acc, s, grids, overflow, factored_for_budget, dense_total);
        if (table == nullptr) continue;  // left to the factored form
      }
      if (dense.defer(*table, s, t, created)) continue;
      fill_tree(*table, model, tree, alpha, grids, s);
      // Tested after every tree, not only at the end: a sparse table that has
      // already failed is not grown further by later trees or tables.
      if (table->values.is_sparse()) check_density(s, table->values, overflow);
    }
    dense.run();
    if (overflow.mode == OverflowPolicy::Mode::SparseFallback) {
      for (const auto& [s, table] : acc.raw_tables) {
        if (table.values.is_sparse()) check_density(s, table.values, overflow);
      }
    }
    return acc;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulated tables");
  }
}

namespace {

// The support counts of an empty sparse support tensor: the rows' flat cells
// sorted, one pair per distinct cell holding its row count (the sum of as
// many 1.0 as tensor_add would store).
void add_sparse_support(EffectTensor& t, size_t d, const std::array<const uint32_t*, FeatureSet::kCapacity>& l,
                        const std::array<const uint8_t*, FeatureSet::kCapacity>& c, uint64_t n_rows) {
  std::vector<uint64_t> flats(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    uint64_t flat = 0;
    for (size_t i = 0; i < d; ++i) flat = flat * t.shape[i] + l[i][c[i][r]];
    flats[r] = flat;
  }
  std::sort(flats.begin(), flats.end());
  size_t distinct = 0;
  for (uint64_t r = 0; r < n_rows; ++r) distinct += r == 0 || flats[r] != flats[r - 1];
  t.pairs.reserve(distinct);
  for (uint64_t r = 0; r < n_rows;) {
    double count = 0.0;
    const uint64_t flat = flats[r];
    for (; r < n_rows && flats[r] == flat; ++r) count += 1.0;
    t.pairs.push_back(SparseEntry{flat, count});
  }
}

// The support counts of one table in one sweep over the rows, when every row's
// cell is known to lie inside a dense support tensor or an empty sparse one:
// each position's column is checked whole first, so a table that would fail is
// left untouched (false) for the row-by-row path, which reports the failure at
// its row.
bool add_support_sweep(RawTable& table, size_t d, const std::array<std::vector<uint32_t>, FeatureSet::kCapacity>& lut,
                       const std::array<const std::vector<uint8_t>*, FeatureSet::kCapacity>& col, uint64_t n_rows) {
  EffectTensor& t = table.support;
  if (t.shape.size() != d || (t.is_sparse() && !t.pairs.empty())) return false;
  uint64_t cells = 1;
  for (size_t i = 0; i < d; ++i) {
    if (col[i] == nullptr || col[i]->size() < n_rows || lut[i].size() < 256) return false;
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (lut[i][(*col[i])[r]] >= t.shape[i]) return false;  // kNoCell too
    }
    if (__builtin_mul_overflow(cells, uint64_t{t.shape[i]}, &cells)) return false;
  }
  if (t.is_sparse()) {
    std::array<const uint8_t*, FeatureSet::kCapacity> c{};
    std::array<const uint32_t*, FeatureSet::kCapacity> l{};
    for (size_t i = 0; i < d; ++i) {
      c[i] = col[i]->data();
      l[i] = lut[i].data();
    }
    add_sparse_support(t, d, l, c, n_rows);
    return true;
  }
  if (t.dense.size() != cells) return false;
  double* v = t.dense.data();
  std::array<const uint8_t*, FeatureSet::kCapacity> c{};
  std::array<const uint32_t*, FeatureSet::kCapacity> l{};
  for (size_t i = 0; i < d; ++i) {
    c[i] = col[i]->data();
    l[i] = lut[i].data();
  }
  switch (d) {
    case 0:
      for (uint64_t r = 0; r < n_rows; ++r) v[0] += 1.0;
      break;
    case 1:
      for (uint64_t r = 0; r < n_rows; ++r) v[l[0][c[0][r]]] += 1.0;
      break;
    case 2: {
      const uint64_t e1 = t.shape[1];
      for (uint64_t r = 0; r < n_rows; ++r) v[l[0][c[0][r]] * e1 + l[1][c[1][r]]] += 1.0;
      break;
    }
    default: {
      const uint64_t e1 = t.shape[1], e2 = t.shape[2];
      for (uint64_t r = 0; r < n_rows; ++r) v[(l[0][c[0][r]] * e1 + l[1][c[1][r]]) * e2 + l[2][c[2][r]]] += 1.0;
      break;
    }
  }
  return true;
}

// The support counts of one table.
void fill_table_support(RawTable& table, const std::vector<MergedGrid>& grids, const BinnedMatrix& serve) {
  const size_t d = table.feature_set.size();
  // Per position: the code -> cell lookup and the column, or why the
  // position fails (raised at the first row, in position order).
  std::array<std::vector<uint32_t>, FeatureSet::kCapacity> lut;
  std::array<const std::vector<uint8_t>*, FeatureSet::kCapacity> col{};
  for (size_t i = 0; i < d; ++i) {
    const FeatureId g = table.feature_set[i];
    if (g >= grids.size() || grids[g].axis >= serve.data.size()) continue;
    lut[i] = merged_cell_lookup(grids[g]);
    col[i] = &serve.data[grids[g].axis];
  }
  if (add_support_sweep(table, d, lut, col, serve.n_rows)) return;
  std::array<uint32_t, FeatureSet::kCapacity> cell{};
  for (uint64_t r = 0; r < serve.n_rows; ++r) {
    for (size_t i = 0; i < d; ++i) {
      const FeatureId g = table.feature_set[i];
      if (g >= grids.size()) throw_internal("merged grid missing raw feature {}", g);
      if (col[i] == nullptr) throw_shape("serve matrix missing column {} for support", grids[g].axis);
      if (r >= col[i]->size()) throw_internal("support row escaped column");
      const uint8_t code = (*col[i])[r];
      const uint32_t c = lut[i][code];
      cell[i] = c != kNoCell ? c : model_bin_to_merged_cell(grids[g], code);
    }
    tensor_add(table.support, std::span<const uint32_t>(cell.data(), d), 1.0);
  }
}

}  // namespace

void fill_support_counts(TableBank& bank, const std::vector<MergedGrid>& grids, const BinnedMatrix& serve) {
  // Each table is counted by one task; the first failing table's error wins.
  parallel_tasks(bank.raw_tables.size(), [&](size_t t) {
    try {
      fill_table_support(bank.raw_tables[t], grids, serve);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("support counts");
    }
  });
}

}  // namespace tq
