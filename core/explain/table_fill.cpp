#include "explain/table_fill.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "util/cpu_features.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

// Rows of a table tile: kTileRows runs of the last axis's cells.
constexpr size_t kTileRows = 8;
// Least tree-cell additions of one task.
constexpr uint64_t kMinTaskWork = uint64_t{1} << 22;
// Least table cells written by one task that copies coarse values.
constexpr uint64_t kMinCopyCells = uint64_t{1} << 18;

// cell[x] += t for x below n, 2 * L cells per step (each cell's own
// addition, so the same bits whatever L).
template <int L>
[[gnu::always_inline]] inline void add_to_run_lanes(double* __restrict cell, double t, uint64_t n) {
  using V = typename Lanes<L>::type;
  uint64_t x = 0;
  for (; x + 2 * L <= n; x += 2 * L) {
    V a, b;
    std::memcpy(&a, cell + x, sizeof a);
    std::memcpy(&b, cell + x + L, sizeof b);
    a = a + t;
    b = b + t;
    std::memcpy(cell + x, &a, sizeof a);
    std::memcpy(cell + x + L, &b, sizeof b);
  }
  if (x + L <= n) {
    V a;
    std::memcpy(&a, cell + x, sizeof a);
    a = a + t;
    std::memcpy(cell + x, &a, sizeof a);
    x += L;
  }
  for (; x < n; ++x) cell[x] += t;
}

// One table's trees as the fill reads them: the axes padded in front to
// three (extent 1), per tree the leaf-index bits of every cell of each axis
// (read at the cell's representative code) and the eight terms
// f64(leaf) * f64(alpha). Along the last axis a tree's bits are constant over
// a few runs of cells: per tree its runs' first cells and bits, ending with
// the axis's extent, so a row takes one term per run.
//
// When the table holds +0.0 in every cell before its trees, the trees are
// added on classes instead of cells: per axis, adjacent cells on which every
// tree has the same bits form one class, so all cells of one tuple of classes
// receive the same terms in the same order from the same +0.0 and end with
// the same bits. The trees then fill one coarse cell per tuple of classes and
// each coarse value is copied into the table's cells of its tuple.
struct TablePlan {
  double* out = nullptr;                 // the cells the trees are added into
  std::array<uint64_t, 3> ext{1, 1, 1};  // their extents
  size_t stride = 0;                     // bytes of bits per tree: ext[0] + ext[1] + ext[2]
  std::vector<uint8_t> bits;
  std::vector<double> terms;
  size_t n_trees = 0;
  std::vector<size_t> run_at;      // per tree, its first run; then the end
  std::vector<uint64_t> run_cell;  // per run its first cell; per tree one more: the extent
  std::vector<uint8_t> run_bits;   // per run its cells' bits

  // Filled on classes: `out` points into `coarse`; `table` holds the table's
  // cells, and per axis the class of each of its table cells.
  std::vector<double> coarse;
  double* table = nullptr;
  std::array<uint64_t, 3> table_ext{1, 1, 1};
  std::array<std::vector<uint32_t>, 3> class_of;

  uint64_t rows() const { return ext[0] * ext[1]; }
  bool on_classes() const { return table != nullptr; }
  uint64_t table_rows() const { return table_ext[0] * table_ext[1]; }

  // Adds every tree, in order, into rows r0 .. r1 - 1 of `out`.
  void fill_rows(uint64_t r0, uint64_t r1) const;

  // Copies the coarse values into table rows r0 .. r1 - 1. A row whose
  // classes on axes 0 and 1 are those of the row before is a copy of it.
  void copy_rows(uint64_t r0, uint64_t r1) const {
    const uint64_t e1 = table_ext[1], e2 = table_ext[2];
    const double* last_src = nullptr;
    const double* last_row = nullptr;
    for (uint64_t row = r0; row < r1; ++row) {
      const double* src = out + (uint64_t{class_of[0][row / e1]} * ext[1] + class_of[1][row % e1]) * ext[2];
      double* dst = table + row * e2;
      if (src == last_src) {
        std::memcpy(dst, last_row, e2 * sizeof(double));
      } else {
        const uint32_t* c = class_of[2].data();
        for (uint64_t x = 0; x < e2; ++x) dst[x] = src[c[x]];
      }
      last_src = src;
      last_row = dst;
    }
  }
};

// A tile of kTileRows rows at a time, every tree over the tile; per row a
// tree adds one term per run of the last axis.
template <int L>
[[gnu::always_inline]] inline void fill_rows_lanes(const TablePlan& p, uint64_t r0, uint64_t r1) {
  const uint64_t e1 = p.ext[1], e2 = p.ext[2];
  for (uint64_t r = r0; r < r1; r += kTileRows) {
    const uint64_t rt = std::min<uint64_t>(kTileRows, r1 - r);
    for (size_t t = 0; t < p.n_trees; ++t) {
      const uint8_t* b0 = p.bits.data() + t * p.stride;
      const uint8_t* b1 = b0 + p.ext[0];
      const double* term = p.terms.data() + 8 * t;
      const size_t k0 = p.run_at[t], k1 = p.run_at[t + 1];
      for (uint64_t i = 0; i < rt; ++i) {
        const uint64_t row = r + i;
        const unsigned b01 = b0[row / e1] | b1[row % e1];
        double* cell = p.out + row * e2;
        for (size_t k = k0; k + 1 < k1; ++k) {
          add_to_run_lanes<L>(cell + p.run_cell[k], term[b01 | p.run_bits[k]], p.run_cell[k + 1] - p.run_cell[k]);
        }
      }
    }
  }
}

[[gnu::noinline]] void fill_rows_pairs(const TablePlan& p, uint64_t r0, uint64_t r1) { fill_rows_lanes<2>(p, r0, r1); }

// Four cells per vector step, where the processor has them.
[[gnu::noinline, TQ_TARGET_AVX2]] void fill_rows_quads(const TablePlan& p, uint64_t r0, uint64_t r1) {
  fill_rows_lanes<4>(p, r0, r1);
}

void TablePlan::fill_rows(uint64_t r0, uint64_t r1) const {
  if (vector_width().avx2) {
    fill_rows_quads(*this, r0, r1);
  } else {
    fill_rows_pairs(*this, r0, r1);
  }
}

bool split_bit(const Split& s, uint8_t code) { return code != 0 ? code <= s.bin_le : s.missing_left; }

// Per axis the first cell of every class: a cell starts a class when some
// tree's bits there differ from those of the cell before.
std::array<std::vector<uint64_t>, 3> axis_classes(const TablePlan& p) {
  std::array<std::vector<uint64_t>, 3> starts;
  size_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    starts[i].push_back(0);
    for (uint64_t x = 1; x < p.ext[i]; ++x) {
      bool differs = false;
      for (size_t j = 0; j < p.n_trees && !differs; ++j) {
        const uint8_t* b = p.bits.data() + j * p.stride + offset;
        differs = b[x] != b[x - 1];
      }
      if (differs) starts[i].push_back(x);
    }
    offset += static_cast<size_t>(p.ext[i]);
  }
  return starts;
}

// Whether adding on the classes' coarse cells, then copying every table cell,
// does less than adding every tree into every table cell.
bool classes_pay(uint64_t cells, uint64_t coarse_cells, size_t n_trees) {
  if (coarse_cells >= cells) return false;
  uint64_t saved = 0;
  return __builtin_mul_overflow(cells - coarse_cells, uint64_t{n_trees}, &saved) || saved > cells;
}

// Moves the plan from the table's cells onto the coarse cells of `starts`.
void plan_on_classes(TablePlan& p, const std::array<std::vector<uint64_t>, 3>& starts) {
  std::array<uint64_t, 3> c{};
  for (size_t i = 0; i < 3; ++i) c[i] = starts[i].size();
  const size_t stride = static_cast<size_t>(c[0] + c[1] + c[2]);
  std::vector<uint8_t> bits(stride * p.n_trees);
  for (size_t j = 0; j < p.n_trees; ++j) {
    const uint8_t* from = p.bits.data() + j * p.stride;
    uint8_t* to = bits.data() + j * stride;
    for (size_t i = 0; i < 3; ++i) {
      for (uint64_t k = 0; k < c[i]; ++k) to[k] = from[starts[i][k]];
      from += p.ext[i];
      to += c[i];
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    p.class_of[i].assign(p.ext[i], 0);
    for (uint64_t k = 0; k < c[i]; ++k) {
      const uint64_t end = k + 1 < c[i] ? starts[i][k + 1] : p.ext[i];
      for (uint64_t x = starts[i][k]; x < end; ++x) p.class_of[i][x] = static_cast<uint32_t>(k);
    }
  }
  p.coarse.assign(c[0] * c[1] * c[2], 0.0);
  p.table = p.out;
  p.table_ext = p.ext;
  p.out = p.coarse.data();
  p.ext = c;
  p.stride = stride;
  p.bits = std::move(bits);
}

TablePlan plan_table(const Model& model, const std::vector<MergedGrid>& grids, AccumulatedTable& table,
                     const FeatureSet& s, const std::vector<uint32_t>& trees, bool from_zero) {
  TablePlan p;
  EffectTensor& values = table.values;
  const size_t pad = 3 - s.size();
  for (size_t i = pad; i < 3; ++i) p.ext[i] = values.shape[i - pad];
  p.out = values.dense.data();
  p.stride = static_cast<size_t>(p.ext[0] + p.ext[1] + p.ext[2]);
  p.n_trees = trees.size();
  try {
    p.bits.assign(p.stride * trees.size(), 0);
    p.terms.resize(8 * trees.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulated tables");
  }
  for (size_t j = 0; j < trees.size(); ++j) {
    const auto& [alpha, tree] = model.trees[trees[j]];
    uint8_t* bits = p.bits.data() + j * p.stride;
    for (size_t i = 0; i < 3; ++i) {
      if (i < pad) {
        bits += 1;  // a padding axis: one cell, no bits
        continue;
      }
      const FeatureId r = s[i - pad];
      for (size_t d = 0; d < tree.splits.size(); ++d) {
        const Split& sp = tree.splits[d];
        if (model.provenance[sp.axis].raw != r) continue;
        for (uint64_t x = 0; x < p.ext[i]; ++x) {
          const uint8_t code = representative_model_bin(grids[r].border_indices, x);
          if (split_bit(sp, code)) bits[x] |= static_cast<uint8_t>(1u << d);
        }
      }
      bits += p.ext[i];
    }
    for (size_t leaf = 0; leaf < 8; ++leaf) {
      p.terms[8 * j + leaf] = static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha);
    }
  }
  try {
    if (from_zero) {
      const std::array<std::vector<uint64_t>, 3> starts = axis_classes(p);
      const uint64_t coarse_cells = starts[0].size() * starts[1].size() * starts[2].size();
      if (classes_pay(p.rows() * p.ext[2], coarse_cells, p.n_trees)) plan_on_classes(p, starts);
    }
    p.run_at.reserve(trees.size() + 1);
    for (size_t j = 0; j < trees.size(); ++j) {
      p.run_at.push_back(p.run_cell.size());
      const uint8_t* b2 = p.bits.data() + j * p.stride + p.ext[0] + p.ext[1];
      for (uint64_t x = 0; x < p.ext[2]; ++x) {
        if (x == 0 || b2[x] != b2[x - 1]) {
          p.run_cell.push_back(x);
          p.run_bits.push_back(b2[x]);
        }
      }
      p.run_cell.push_back(p.ext[2]);
      p.run_bits.push_back(0);
    }
    p.run_at.push_back(p.run_cell.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulated tables");
  }
  return p;
}

}  // namespace

DenseTableFills::DenseTableFills(const Model& model, const std::vector<MergedGrid>& grids)
    : model_(model), grids_(grids) {}

bool DenseTableFills::defer(AccumulatedTable& table, const FeatureSet& s, size_t t, bool created) {
  const ObliviousTree& tree = model_.trees[t].second;
  const EffectTensor& values = table.values;
  bool fits = tree.splits.size() <= 3 && !s.empty() && values.shape.size() == s.size() && !values.is_sparse();
  if (fits) {
    uint64_t cells = 1;
    for (uint32_t e : values.shape) cells *= e;  // the shape of a dense table's values, so no overflow
    fits = values.dense.size() == cells;
  }
  const auto it = pending_.find(&table);
  if (!fits) {
    if (it != pending_.end()) {
      fill(table, it->second);
      pending_.erase(it);
    }
    return false;
  }
  try {
    if (it == pending_.end()) {
      pending_.emplace(&table, Pending{s, {static_cast<uint32_t>(t)}, created});
    } else {
      it->second.trees.push_back(static_cast<uint32_t>(t));
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulated tables");
  }
  return true;
}

void DenseTableFills::fill(AccumulatedTable& table, const Pending& pending) const {
  const TablePlan p = plan_table(model_, grids_, table, pending.support, pending.trees, pending.from_zero);
  p.fill_rows(0, p.rows());
  if (p.on_classes()) p.copy_rows(0, p.table_rows());
}

void DenseTableFills::run() {
  if (pending_.empty()) return;
  std::vector<std::pair<AccumulatedTable*, const Pending*>> tables;
  std::vector<TablePlan> plans;
  try {
    for (const auto& [table, pending] : pending_) tables.emplace_back(table, &pending);
    plans.resize(tables.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulated tables");
  }
  parallel_chunks(
      tables.size(), 1,
      [&](const ChunkRange& r) {
        const Pending& pending = *tables[r.index].second;
        plans[r.index] =
            plan_table(model_, grids_, *tables[r.index].first, pending.support, pending.trees, pending.from_zero);
      },
      1);
  // Tasks of whole tiles, each of at least kMinTaskWork additions; then, for
  // the tables filled on classes, tasks of whole rows of the table, each
  // writing at least kMinCopyCells cells.
  struct Task {
    const TablePlan* plan;
    uint64_t r0, r1;
  };
  std::vector<Task> tasks;
  std::vector<Task> copies;
  try {
    for (const TablePlan& p : plans) {
      const uint64_t per_row = std::max<uint64_t>(1, p.ext[2] * p.n_trees);
      const uint64_t tiles = std::max<uint64_t>(1, (kMinTaskWork / per_row + kTileRows - 1) / kTileRows);
      const uint64_t rows = tiles * kTileRows;
      for (uint64_t r = 0; r < p.rows(); r += rows) tasks.push_back(Task{&p, r, std::min(p.rows(), r + rows)});
      if (!p.on_classes()) continue;
      const uint64_t copy_rows = std::max<uint64_t>(1, kMinCopyCells / std::max<uint64_t>(1, p.table_ext[2]));
      for (uint64_t r = 0; r < p.table_rows(); r += copy_rows) {
        copies.push_back(Task{&p, r, std::min(p.table_rows(), r + copy_rows)});
      }
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulated tables");
  }
  parallel_chunks(
      tasks.size(), 1, [&](const ChunkRange& r) { tasks[r.index].plan->fill_rows(tasks[r.index].r0, tasks[r.index].r1); },
      1);
  parallel_chunks(
      copies.size(), 1,
      [&](const ChunkRange& r) { copies[r.index].plan->copy_rows(copies[r.index].r0, copies[r.index].r1); }, 1);
  pending_.clear();
}

}  // namespace tq
