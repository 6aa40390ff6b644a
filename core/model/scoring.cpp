#include "model/scoring.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "model/validate.h"
#include "util/alloc.h"
#include "util/call_stop.h"
#include "util/core_error.h"

namespace tq {
namespace {

// Rows are scored in blocks: every tree is applied to one block before the
// next block starts, so the block's codes stay in cache across the trees.
// Per row the additions still happen in model order.
constexpr size_t kRowBlock = 2048;

// The leaf-bit rule of one split as a single unsigned comparison:
// bit set  <=>  enabled && uint8(code - sub) <= top.
//   missing_left:  codes 0..bin_le   -> sub 0, top bin_le
//   otherwise:     codes 1..bin_le   -> sub 1, top bin_le - 1 (none when bin_le is 0)
struct SplitTest {
  uint8_t sub = 0;
  uint8_t top = 0;
  uint8_t bit = 0;  // 1 << level when enabled, else 0
};

SplitTest split_test(const Split& s, unsigned level) {
  SplitTest t;
  if (s.missing_left) {
    t.sub = 0;
    t.top = s.bin_le;
    t.bit = static_cast<uint8_t>(1u << level);
  } else {
    t.sub = 1;
    t.top = static_cast<uint8_t>(s.bin_le - 1);
    t.bit = s.bin_le == 0 ? 0 : static_cast<uint8_t>(1u << level);
  }
  return t;
}

inline bool leaf_bit(const Split& s, uint8_t code) { return code != 0 ? code <= s.bin_le : s.missing_left; }

// One tree ready for the row loop: its split axes, tests and the eight
// products alpha * leaf (each rounded to f32 exactly as a per-row product).
struct TreeKernel {
  std::array<uint32_t, 3> axis{};
  std::array<SplitTest, 3> test{};
  unsigned depth = 0;
  std::array<float, 8> prod{};
};

typedef uint8_t v16u8 __attribute__((vector_size(16)));

template <unsigned D>
void leaf_block_d(const std::array<const uint8_t*, 3>& col, const std::array<SplitTest, 3>& test, size_t n,
                  uint8_t* idx) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v16u8 leaf = {};
    for (unsigned d = 0; d < D; ++d) {
      v16u8 c;
      std::memcpy(&c, col[d] + i, 16);
      c -= test[d].sub;
      const v16u8 set = (v16u8)(c <= test[d].top);
      leaf |= set & test[d].bit;
    }
    std::memcpy(idx + i, &leaf, 16);
  }
  for (; i < n; ++i) {
    uint8_t leaf = 0;
    for (unsigned d = 0; d < D; ++d) {
      const uint8_t c = static_cast<uint8_t>(col[d][i] - test[d].sub);
      leaf |= c <= test[d].top ? test[d].bit : 0;
    }
    idx[i] = leaf;
  }
}

// Leaf indices of n rows whose codes start at col[d] for split d.
void leaf_block(unsigned depth, const std::array<const uint8_t*, 3>& col, const std::array<SplitTest, 3>& test,
                size_t n, uint8_t* idx) {
  switch (depth) {
    case 0: std::memset(idx, 0, n); return;
    case 1: leaf_block_d<1>(col, test, n, idx); return;
    case 2: leaf_block_d<2>(col, test, n, idx); return;
    default: leaf_block_d<3>(col, test, n, idx); return;
  }
}

inline void add_leaf_products(const std::array<float, 8>& prod, const uint8_t* idx, size_t n, float* acc) {
  for (size_t i = 0; i < n; ++i) acc[i] = acc[i] + prod[idx[i]];
}

// Trees are added in groups: the leaf indices of a group are computed first,
// then each row's score is loaded once and the group's products are added to
// it one tree after the other, in model order.
constexpr size_t kTreeGroup = 4;

// Codes of split d of a tree for the current row block.
inline std::array<const uint8_t*, 3> split_codes(const TreeKernel& k, const uint8_t* const* block_cols) {
  std::array<const uint8_t*, 3> col{};
  for (unsigned d = 0; d < k.depth; ++d) col[d] = block_cols[k.axis[d]];
  return col;
}

// Adds every tree to acc for n rows (n <= kRowBlock) of one block;
// block_cols[a] points at the block's first code on axis a, and `idx` holds
// kTreeGroup * n bytes.
void apply_trees(const std::vector<TreeKernel>& trees, const uint8_t* const* block_cols, size_t n, uint8_t* idx,
                 float* acc) {
  size_t t = 0;
  for (; t + kTreeGroup <= trees.size(); t += kTreeGroup) {
    for (size_t g = 0; g < kTreeGroup; ++g) {
      const TreeKernel& k = trees[t + g];
      leaf_block(k.depth, split_codes(k, block_cols), k.test, n, idx + g * n);
    }
    const float* p0 = trees[t].prod.data();
    const float* p1 = trees[t + 1].prod.data();
    const float* p2 = trees[t + 2].prod.data();
    const float* p3 = trees[t + 3].prod.data();
    const uint8_t* i0 = idx;
    const uint8_t* i1 = idx + n;
    const uint8_t* i2 = idx + 2 * n;
    const uint8_t* i3 = idx + 3 * n;
    for (size_t i = 0; i < n; ++i) {
      float v = acc[i];
      v = v + p0[i0[i]];
      v = v + p1[i1[i]];
      v = v + p2[i2[i]];
      v = v + p3[i3[i]];
      acc[i] = v;
    }
  }
  for (; t < trees.size(); ++t) {
    const TreeKernel& k = trees[t];
    leaf_block(k.depth, split_codes(k, block_cols), k.test, n, idx);
    add_leaf_products(k.prod, idx, n, acc);
  }
}

std::vector<TreeKernel> tree_kernels(const Model& model, std::span<const std::vector<uint8_t>> columns) {
  std::vector<TreeKernel> kernels;
  try {
    kernels.resize(model.trees.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("tree scorer");
  }
  for (size_t t = 0; t < model.trees.size(); ++t) {
    const auto& [alpha, tree] = model.trees[t];
    const TreeScorer scorer = tree_scorer_columns(tree, columns);
    TreeKernel& k = kernels[t];
    k.depth = static_cast<unsigned>(scorer.n_columns);
    for (unsigned d = 0; d < k.depth; ++d) {
      k.axis[d] = tree.splits[d].axis;
      k.test[d] = split_test(tree.splits[d], d);
    }
    for (size_t l = 0; l < 8; ++l) k.prod[l] = alpha * tree.leaves[l];
  }
  return kernels;
}

// Rows every tree can read: the shortest split column (n_rows when no tree
// has a split).
size_t tree_row_limit(const Model& model, std::span<const std::vector<uint8_t>> columns, size_t n_rows) {
  size_t limit = n_rows;
  for (const auto& [alpha, tree] : model.trees) {
    for (const Split& s : tree.splits) limit = std::min(limit, columns[s.axis].size());
  }
  return limit;
}

// One correction table prepared for the row loop.
struct CorrectionKernel {
  const CorrectionTable* table = nullptr;
  std::vector<const uint8_t*> col;  // one per table axis
};

// Checks every correction table against the matrix before any row is scored
// and prepares the per-table column views.
std::vector<CorrectionKernel> correction_kernels(const Model& model, const BinnedMatrix& matrix) {
  std::vector<CorrectionKernel> out;
  if (!model.correction || model.correction->tables.empty()) return out;
  const auto& tables = model.correction->tables;
  try {
    out.resize(tables.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("correction scorer");
  }
  const size_t n_rows = matrix.n_rows;
  for (size_t i = 0; i < tables.size(); ++i) {
    const CorrectionTable& table = tables[i];
    CorrectionKernel& ck = out[i];
    ck.table = &table;
    try {
      ck.col.resize(table.axes.size());
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("correction scorer");
    }
    for (size_t k = 0; k < table.axes.size(); ++k) {
      const uint32_t a = table.axes[k];
      if (a >= matrix.data.size()) throw_shape("matrix has no axis {} for correction", a);
      if (k >= table.bin_to_cell.size()) throw_internal("correction bin_to_cell shorter than axes");
      if (k >= table.shape.size()) throw_internal("correction shape shorter than axes");
      const auto& col = matrix.data[a];
      const size_t readable = std::min(col.size(), n_rows);
      const auto n_cells = static_cast<unsigned>(std::min<size_t>(table.bin_to_cell[k].size(), 256));
      const size_t bad = first_code_at_or_above(std::span<const uint8_t>(col.data(), readable), n_cells);
      if (bad < readable) throw_invalid_input("correction: model bin {} outside bin_to_cell axis {}", col[bad], a);
      if (readable < n_rows) throw_internal("correction column shorter than n_rows");
      ck.col[k] = col.data();
    }
  }
  return out;
}

// Adds every table's value (rounded to f32) to acc for rows begin..begin+n-1,
// tables in bank order per row.
void add_corrections(const std::vector<CorrectionKernel>& kernels, size_t begin, size_t n, float* acc,
                     uint64_t* cells) {
  for (const CorrectionKernel& ck : kernels) {
    const CorrectionTable& t = *ck.table;
    std::fill(cells, cells + n, uint64_t{0});
    for (size_t k = 0; k < ck.col.size(); ++k) {
      const uint64_t extent = t.shape[k];
      const uint32_t* b2c = t.bin_to_cell[k].data();
      const uint8_t* col = ck.col[k] + begin;
      for (size_t i = 0; i < n; ++i) cells[i] = cells[i] * extent + b2c[col[i]];
    }
    const uint64_t n_values = t.values.size();
    uint64_t max_cell = 0;
    for (size_t i = 0; i < n; ++i) max_cell = std::max(max_cell, cells[i]);
    if (n > 0 && max_cell >= n_values) throw_internal("correction flat index escaped values");
    const double* values = t.values.data();
    for (size_t i = 0; i < n; ++i) acc[i] = acc[i] + static_cast<float>(values[cells[i]]);
  }
}

}  // namespace

TreeScorer tree_scorer_columns(const ObliviousTree& tree, std::span<const std::vector<uint8_t>> columns) {
  if (tree.splits.size() > 3) throw_internal("tree scorer: leaf index escaped 0..8");
  TreeScorer scorer;
  for (const Split& s : tree.splits) {
    if (s.axis >= columns.size()) throw_internal("tree scorer: split axis out of range");
    scorer.columns[scorer.n_columns++] = std::span<const uint8_t>(columns[s.axis]);
  }
  return scorer;
}

uint32_t tree_leaf_index(const ObliviousTree& tree, const TreeScorer& scorer, size_t row) {
  if (scorer.n_columns != tree.splits.size()) throw_internal("tree scorer: split column count mismatch");
  uint32_t leaf = 0;
  for (size_t d = 0; d < scorer.n_columns; ++d) {
    const auto col = scorer.columns[d];
    if (row >= col.size()) throw_internal("tree scorer: row out of split column");
    if (leaf_bit(tree.splits[d], col[row])) leaf |= 1u << d;
  }
  if (leaf >= 8) throw_internal("tree scorer: leaf index escaped 0..8");
  return leaf;
}

void tree_leaf_indices(const ObliviousTree& tree, const TreeScorer& scorer, size_t begin, std::span<uint8_t> out) {
  if (scorer.n_columns != tree.splits.size()) throw_internal("tree scorer: split column count mismatch");
  std::array<const uint8_t*, 3> col{};
  std::array<SplitTest, 3> test{};
  for (size_t d = 0; d < scorer.n_columns; ++d) {
    const auto c = scorer.columns[d];
    if (begin > c.size() || out.size() > c.size() - begin) throw_internal("tree scorer: row out of split column");
    col[d] = c.data() + begin;
    test[d] = split_test(tree.splits[d], static_cast<unsigned>(d));
  }
  leaf_block(static_cast<unsigned>(scorer.n_columns), col, test, out.size(), out.data());
}

void add_tree_scores(float alpha, const ObliviousTree& tree, const TreeScorer& scorer, std::span<float> raw) {
  std::array<float, 8> prod;
  for (size_t l = 0; l < 8; ++l) prod[l] = alpha * tree.leaves[l];
  std::array<uint8_t, kRowBlock> idx;
  for (size_t begin = 0; begin < raw.size(); begin += kRowBlock) {
    const size_t n = std::min(kRowBlock, raw.size() - begin);
    tree_leaf_indices(tree, scorer, begin, std::span<uint8_t>(idx.data(), n));
    add_leaf_products(prod, idx.data(), n, raw.data() + begin);
  }
}

float tree_value_for_row(const ObliviousTree& tree, std::span<const uint8_t> row) {
  uint32_t leaf = 0;
  bool escaped = false;
  for (size_t d = 0; d < tree.splits.size(); ++d) {
    const Split& s = tree.splits[d];
    if (s.axis >= row.size()) throw_shape("row has no axis {} for tree lookup", s.axis);
    if (leaf_bit(s, row[s.axis])) {
      if (d < 3) {
        leaf |= 1u << d;
      } else {
        escaped = true;
      }
    }
  }
  if (escaped || leaf > 7) throw_internal("oblivious leaf index escaped 0..8");
  return tree.leaves[leaf];
}

double correction_for_row(const Model& model, std::span<const uint8_t> row) {
  double sum = 0.0;
  if (!model.correction) return sum;
  for (const CorrectionTable& t : model.correction->tables) {
    uint64_t cell = 0;
    for (size_t k = 0; k < t.axes.size(); ++k) {
      const uint32_t a = t.axes[k];
      if (a >= row.size()) throw_shape("row has no axis {} for correction lookup", a);
      if (k >= t.bin_to_cell.size()) throw_internal("correction bin_to_cell shorter than axes");
      const uint8_t code = row[a];
      if (code >= t.bin_to_cell[k].size()) {
        throw_invalid_input("correction: model bin {} outside bin_to_cell for axis {}", code, a);
      }
      if (k >= t.shape.size()) throw_internal("correction shape shorter than axes");
      cell = cell * t.shape[k] + t.bin_to_cell[k][code];
    }
    if (cell >= t.values.size()) throw_internal("correction flat index escaped values");
    sum += t.values[cell];
  }
  return sum;
}

namespace {

double score_row_from(double s, const Model& model, std::span<const uint8_t> row) {
  for (const auto& [alpha, tree] : model.trees) {
    s += static_cast<double>(alpha) * static_cast<double>(tree_value_for_row(tree, row));
  }
  s += correction_for_row(model, row);
  return s;
}

}  // namespace

double score_row(const Model& model, std::span<const uint8_t> row) {
  return score_row_from(static_cast<double>(model.f0), model, row);
}

double score_row_terms(const Model& model, std::span<const uint8_t> row) { return score_row_from(0.0, model, row); }

void validate_matrix_for_model(const Model& model, const BinnedMatrix& matrix) {
  if (matrix.data.size() != model.grids.size()) {
    throw_shape("matrix has {} columns, model has {} features", matrix.data.size(), model.grids.size());
  }
  if (!grid_lists_equal(matrix.grids, model.grids)) throw_shape("matrix grids do not match model grids");
  if (!provenance_lists_equal(matrix.provenance, model.provenance)) {
    throw_shape("matrix provenance does not match model provenance");
  }
  for (size_t j = 0; j < matrix.data.size(); ++j) {
    const auto& col = matrix.data[j];
    if (col.size() != matrix.n_rows) throw_shape("column {} len {} != n_rows {}", j, col.size(), matrix.n_rows);
    const uint16_t n_bins = model.grids[j].n_bins;
    const size_t r = first_code_at_or_above(col, n_bins);
    if (r < col.size()) throw_invalid_input("column {} row {} bin {} outside grid n_bins {}", j, r, col[r], n_bins);
  }
}

void score_trees(const Model& model, const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                 std::span<float> out) {
  const size_t n_rows = matrix.n_rows;
  if (out.size() != n_rows) throw_shape("out len {} != n_rows {}", out.size(), n_rows);
  if (offset && offset->size() != n_rows) throw_shape("offset len {} != n_rows {}", offset->size(), n_rows);
  const std::span<const std::vector<uint8_t>> columns(matrix.data);
  const std::vector<TreeKernel> trees = tree_kernels(model, columns);
  const std::vector<CorrectionKernel> corrections = correction_kernels(model, matrix);

  // Every split column is checked once here instead of once per row: rows at
  // or beyond the shortest one fail after the rows before them are scored.
  const size_t limit = tree_row_limit(model, columns, n_rows);
  std::vector<uint8_t> idx = alloc_buffer<uint8_t>(kTreeGroup * std::min(limit, kRowBlock), "leaf index block");
  std::vector<uint64_t> cells =
      alloc_buffer<uint64_t>(corrections.empty() ? 0 : std::min(limit, kRowBlock), "correction cell block");
  std::vector<const uint8_t*> block_cols = alloc_buffer<const uint8_t*>(matrix.data.size(), "column views");
  const float f0 = model.f0;
  for (size_t begin = 0; begin < limit; begin += kRowBlock) {
    stop_if_asked();  // a prediction is one long serial pass
    const size_t n = std::min(kRowBlock, limit - begin);
    float* acc = out.data() + begin;
    if (offset) {
      const float* off = offset->data() + begin;
      for (size_t i = 0; i < n; ++i) acc[i] = off[i] + f0;
    } else {
      const float start = 0.0f + f0;  // 0 + -0 is +0, as for an explicit zero offset
      std::fill(acc, acc + n, start);
    }
    for (size_t a = 0; a < block_cols.size(); ++a) block_cols[a] = matrix.data[a].data() + begin;
    apply_trees(trees, block_cols.data(), n, idx.data(), acc);
    add_corrections(corrections, begin, n, acc, cells.data());
  }
  if (limit < n_rows) throw_internal("tree scorer: row out of split column");
}

namespace {

// Raw score of one listed row, check by check; used for a listed row that
// lies outside the matrix, to report the error a row-by-row scorer meets
// first.
[[noreturn]] void fail_listed_row(const Model& model, const BinnedMatrix& matrix, uint32_t r) {
  const std::span<const std::vector<uint8_t>> columns(matrix.data);
  for (const auto& [alpha, tree] : model.trees) tree_leaf_index(tree, tree_scorer_columns(tree, columns), r);
  if (model.correction) {
    std::vector<uint8_t> row;
    for (const auto& col : matrix.data) {
      if (r >= col.size()) throw_internal("score_trees_rows column shorter than n_rows");
      row.push_back(col[r]);
    }
    correction_for_row(model, row);
  }
  // r is not below n_rows, the length of out.
  throw_internal("score_trees_rows row escaped out");
}

}  // namespace

void score_trees_rows(const Model& model, const BinnedMatrix& matrix, std::span<const uint32_t> rows,
                      std::span<float> out) {
  validate_matrix_for_model(model, matrix);
  const size_t n_rows = matrix.n_rows;
  if (out.size() != n_rows) throw_shape("out len {} != n_rows {}", out.size(), n_rows);
  const std::vector<TreeKernel> trees = tree_kernels(model, std::span<const std::vector<uint8_t>>(matrix.data));

  // Listed rows before the first one outside the matrix are scored in blocks;
  // that row then reports its error.
  size_t n_ok = 0;
  while (n_ok < rows.size() && rows[n_ok] < n_rows) ++n_ok;

  // The codes of the listed rows are gathered once per block for every axis
  // a tree splits on, then the trees run over the gathered block.
  const size_t n_axes = matrix.data.size();
  std::vector<uint8_t> used = alloc_buffer<uint8_t>(n_axes, "axis flags");
  for (const TreeKernel& k : trees) {
    for (unsigned d = 0; d < k.depth; ++d) used[k.axis[d]] = 1;
  }
  const size_t n_used = static_cast<size_t>(std::count(used.begin(), used.end(), uint8_t{1}));
  const size_t block = std::min(n_ok, kRowBlock);
  std::vector<float> acc = alloc_buffer<float>(block, "score block");
  std::vector<uint8_t> idx = alloc_buffer<uint8_t>(kTreeGroup * block, "leaf index block");
  std::vector<uint8_t> gathered = alloc_buffer<uint8_t>(n_used * block, "code gather block");
  std::vector<const uint8_t*> block_cols = alloc_buffer<const uint8_t*>(n_axes, "column views");
  std::vector<uint8_t*> gather_dst = alloc_buffer<uint8_t*>(n_axes, "column views");
  for (size_t a = 0, slot = 0; a < n_axes; ++a) {
    if (used[a]) block_cols[a] = gather_dst[a] = gathered.data() + block * slot++;
  }
  std::vector<uint8_t> row_codes;
  if (model.correction) row_codes = alloc_buffer<uint8_t>(n_axes, "row codes");
  const float f0 = model.f0;
  for (size_t begin = 0; begin < n_ok; begin += kRowBlock) {
    const size_t n = std::min(kRowBlock, n_ok - begin);
    const uint32_t* rs = rows.data() + begin;
    for (size_t a = 0; a < n_axes; ++a) {
      if (!used[a]) continue;
      uint8_t* dst = gather_dst[a];
      const uint8_t* src = matrix.data[a].data();
      for (size_t i = 0; i < n; ++i) dst[i] = src[rs[i]];
    }
    std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n), f0);
    apply_trees(trees, block_cols.data(), n, idx.data(), acc.data());
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rs[i];
      float t = acc[i];
      if (model.correction) {
        // Only the axes the tables read are looked at, so only those are
        // gathered; the rest of the row is never read.
        for (const CorrectionTable& table : model.correction->tables) {
          for (uint32_t a : table.axes) {
            if (a < row_codes.size()) row_codes[a] = matrix.data[a][r];
          }
        }
        t = t + static_cast<float>(correction_for_row(model, row_codes));
      }
      out[r] = t;
    }
  }
  if (n_ok < rows.size()) fail_listed_row(model, matrix, rows[n_ok]);
}

namespace {

// Rows per block of the row-major scorer: the codes of the block's read
// axes stay in cache across the trees.
constexpr size_t kRawRowBlock = 512;
// Rows gathered from the row-major input at once.
constexpr size_t kGatherTile = 16;
constexpr size_t kPrefetchRows = 64;
// Up to this many thresholds an axis is coded by counting the thresholds
// below each value; above it by a branchless binary search.
constexpr size_t kCountedThresholds = 24;

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

// One axis as the model reads it: the borders some split or correction table
// cuts at, ascending. A value's reduced code is 0 for NaN, else 1 + the
// number of these borders strictly below it; it orders values exactly as the
// full code does at every cut the model makes.
struct ReducedAxis {
  uint32_t axis = 0;
  std::vector<float> cuts;
  std::array<float, 260> table{};  // cuts padded with +inf, for the search and the buckets
  uint32_t top = 0;                // first halving of the search
  // Buckets of order keys (see order_key), from the first cut's key on, each
  // 2^shift keys wide and holding at most `per_bucket` cuts (0: not used);
  // below[b] counts the cuts whose key is below bucket b.
  std::vector<uint8_t> below;
  uint32_t key_lo = 0;
  uint32_t shift = 0;
  uint32_t per_bucket = 0;
};

// Keys of a float that order as the floats do, with -0 below +0: a value
// whose key is below a cut's key (the cut taken as +0 when it is -0) is not
// above the cut, and one whose key is above it is above it.
inline uint32_t order_key(float v) {
  const uint32_t u = std::bit_cast<uint32_t>(v);
  return u ^ (static_cast<uint32_t>(static_cast<int32_t>(u) >> 31) | 0x80000000u);
}

// At most this many buckets per axis (one byte each), and at most this many
// cuts in one bucket; axes whose cuts crowd closer keep the binary search.
constexpr uint32_t kMaxBuckets = 4096;
constexpr uint32_t kMaxPerBucket = 4;

// Chooses the widest buckets that hold at most two cuts each, else the
// narrowest allowed ones if they hold at most kMaxPerBucket.
void plan_buckets(ReducedAxis& ax) {
  const size_t n = ax.cuts.size();
  if (n == 0) return;
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = order_key(ax.cuts[i] + 0.0f);  // -0 + 0 is +0
  const uint32_t lo = keys.front();
  const uint32_t span = keys.back() - lo;
  uint32_t chosen = 32, chosen_k = 0;
  for (uint32_t shift = 31;; --shift) {
    if ((span >> shift) >= kMaxBuckets) break;
    uint32_t k = 0, run = 0, prev = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t b = (keys[i] - lo) >> shift;
      run = i > 0 && b == prev ? run + 1 : 1;
      prev = b;
      k = std::max(k, run);
    }
    if (k <= kMaxPerBucket) {
      chosen = shift;
      chosen_k = k;
      if (k <= 2) break;
    }
    if (shift == 0) break;
  }
  if (chosen_k == 0) return;
  const uint32_t n_buckets = (span >> chosen) + 1;
  ax.below.assign(n_buckets, 0);
  size_t i = 0;
  for (uint32_t b = 0; b < n_buckets; ++b) {
    const uint64_t start = static_cast<uint64_t>(lo) + (static_cast<uint64_t>(b) << chosen);
    while (i < n && keys[i] < start) ++i;
    ax.below[b] = static_cast<uint8_t>(i);
  }
  ax.key_lo = lo;
  ax.shift = chosen;
  ax.per_bucket = chosen_k;
}

// One correction table over reduced codes: per table axis, the slot of the
// axis and bin_to_cell indexed by reduced code.
struct ReducedCorrection {
  const CorrectionTable* table = nullptr;
  std::vector<size_t> slot;
  std::vector<std::vector<uint32_t>> b2c;
};

// The trees and tables of one class model over the shared reduced codes.
struct ClassKernels {
  std::vector<TreeKernel> trees;
  std::vector<ReducedCorrection> corrections;
  float start = 0.0f;  // 0 + f0
};

struct RowMajorPlan {
  std::vector<ReducedAxis> axes;  // one per read axis, in axis order
  std::vector<ClassKernels> classes;
};

// Reduced code of a full code c (1 .. nb + 1, non-missing) given the rank of
// each used border (rank[i] = position among the cuts, for flagged i).
// Code c holds the values with borders[c - 2] < v <= borders[c - 1]; the
// reduced code counts the cuts below v, i.e. the cuts among borders
// 0 .. c - 2.
struct AxisRanks {
  std::vector<uint8_t> flag;    // per border: some split or table cuts here
  std::vector<uint16_t> below;  // below[i]: flagged borders with index < i (nb + 1 entries)
};

// The split's bin_le in reduced codes: full codes 1..bin_le are the values
// <= borders[bin_le - 1], i.e. reduced codes 1 .. (cuts below or at it).
uint8_t reduced_bin_le(const AxisRanks& r, uint8_t bin_le) {
  if (bin_le == 0) return 0;
  const size_t nb = r.flag.size();
  const size_t i = std::min<size_t>(bin_le - 1u, nb);
  // Values <= borders[i]: the cuts below index i plus the cut at i itself.
  const size_t at = i < nb ? r.below[i] + 1u : r.below[nb] + 1u;
  return static_cast<uint8_t>(at);
}

// Flags the axes the model reads and the borders its splits and correction
// tables cut at.
void flag_cuts(const Model& model, std::vector<AxisRanks>& ranks, std::vector<uint8_t>& read) {
  for (const auto& [alpha, tree] : model.trees) {
    for (const Split& s : tree.splits) {
      read[s.axis] = 1;
      if (s.bin_le >= 1 && s.bin_le - 1u < ranks[s.axis].flag.size()) ranks[s.axis].flag[s.bin_le - 1u] = 1;
    }
  }
  if (!model.correction) return;
  for (const CorrectionTable& t : model.correction->tables) {
    for (size_t k = 0; k < t.axes.size(); ++k) {
      const uint32_t a = t.axes[k];
      read[a] = 1;
      // Codes c and c + 1 (both non-missing) part at border c - 1.
      const auto& b2c = t.bin_to_cell[k];
      const size_t nb = ranks[a].flag.size();
      for (size_t c = 1; c <= nb; ++c) {
        if (b2c[c] != b2c[c + 1]) ranks[a].flag[c - 1] = 1;
      }
    }
  }
}

// The model's trees and tables recoded to reduced codes; slot_of[a] is the
// code block of axis a.
ClassKernels class_kernels(const Model& model, const std::vector<AxisRanks>& ranks,
                           const std::vector<size_t>& slot_of) {
  ClassKernels ck;
  ck.start = 0.0f + model.f0;  // 0 + -0 is +0, as for an explicit zero offset
  ck.trees.resize(model.trees.size());
  for (size_t t = 0; t < model.trees.size(); ++t) {
    const auto& [alpha, tree] = model.trees[t];
    TreeKernel& k = ck.trees[t];
    k.depth = static_cast<unsigned>(tree.splits.size());
    for (unsigned d = 0; d < k.depth; ++d) {
      Split s = tree.splits[d];
      k.axis[d] = static_cast<uint32_t>(slot_of[s.axis]);
      s.bin_le = reduced_bin_le(ranks[s.axis], s.bin_le);
      k.test[d] = split_test(s, d);
    }
    for (size_t l = 0; l < 8; ++l) k.prod[l] = alpha * tree.leaves[l];
  }
  if (!model.correction) return ck;
  for (const CorrectionTable& t : model.correction->tables) {
    ReducedCorrection rc;
    rc.table = &t;
    for (size_t k = 0; k < t.axes.size(); ++k) {
      const uint32_t a = t.axes[k];
      const auto& b2c = t.bin_to_cell[k];
      const AxisRanks& r = ranks[a];
      const size_t nb = r.flag.size();
      const size_t n_cuts = r.below[nb];
      // Reduced code j >= 1 holds full codes up to the one ending at cut
      // j - 1; all its full codes share one cell.
      std::vector<uint32_t> reduced(n_cuts + 2);
      reduced[0] = b2c[0];
      size_t j = 1;
      for (size_t i = 0; i < nb; ++i) {
        if (r.flag[i]) reduced[j++] = b2c[i + 1];
      }
      reduced[j] = b2c[nb + 1];
      rc.slot.push_back(slot_of[a]);
      rc.b2c.push_back(std::move(reduced));
    }
    ck.corrections.push_back(std::move(rc));
  }
  return ck;
}

// The plan of every class model, all read through the first one's grids:
// an axis is cut wherever some class's split or table cuts it, so one coding
// of a row serves every class.
RowMajorPlan row_major_plan(std::span<const Model> models) {
  const std::vector<BorderGrid>& grids = models.front().grids;
  const size_t n_axes = grids.size();
  RowMajorPlan plan;
  std::vector<AxisRanks> ranks;
  std::vector<uint8_t> read;
  try {
    ranks.resize(n_axes);
    read.resize(n_axes);
    for (size_t a = 0; a < n_axes; ++a) ranks[a].flag.resize(grids[a].borders.size());
    for (const Model& model : models) flag_cuts(model, ranks, read);
    std::vector<size_t> slot_of(n_axes, 0);
    for (size_t a = 0; a < n_axes; ++a) {
      if (!read[a]) continue;
      AxisRanks& r = ranks[a];
      const auto& borders = grids[a].borders;
      r.below.resize(borders.size() + 1);
      ReducedAxis ax;
      ax.axis = static_cast<uint32_t>(a);
      for (size_t i = 0; i < borders.size(); ++i) {
        r.below[i] = static_cast<uint16_t>(ax.cuts.size());
        if (r.flag[i]) ax.cuts.push_back(borders[i]);
      }
      r.below[borders.size()] = static_cast<uint16_t>(ax.cuts.size());
      ax.table.fill(std::numeric_limits<float>::infinity());
      std::copy(ax.cuts.begin(), ax.cuts.end(), ax.table.begin());
      size_t size = 0;
      while (size < ax.cuts.size()) {
        size = size * 2 + 1;
        ax.top = ax.top == 0 ? 1 : ax.top * 2;
      }
      if (ax.cuts.size() > kCountedThresholds) plan_buckets(ax);
      slot_of[a] = plan.axes.size();
      plan.axes.push_back(std::move(ax));
    }
    plan.classes.reserve(models.size());
    for (const Model& model : models) plan.classes.push_back(class_kernels(model, ranks, slot_of));
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("row-major scorer");
  }
  return plan;
}

// Reduced codes of n values: sixteen at a time by counting, per lane, the
// cuts below the value (NaN compares false everywhere and starts at 0).
void code_counted(const ReducedAxis& ax, const float* in, size_t n, uint8_t* out) {
  const float* cuts = ax.cuts.data();
  const size_t n_cuts = ax.cuts.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4f x[4];
    v4i cnt[4];
    std::memcpy(x, in + i, sizeof x);
    for (int g = 0; g < 4; ++g) cnt[g] = -(x[g] == x[g]);
    for (size_t k = 0; k < n_cuts; ++k) {
      const v4f c = {cuts[k], cuts[k], cuts[k], cuts[k]};
      for (int g = 0; g < 4; ++g) cnt[g] -= (x[g] > c);
    }
    // Lanes hold 0..254: the low byte of each is its code.
    v16u8 bytes[4];
    std::memcpy(bytes, cnt, sizeof bytes);
    const v16u8 lo = __builtin_shufflevector(bytes[0], bytes[1], 0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
    const v16u8 hi = __builtin_shufflevector(bytes[2], bytes[3], 0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
    std::memcpy(out + i, &lo, 8);
    std::memcpy(out + i + 8, &hi, 8);
  }
  for (; i < n; ++i) {
    const float v = in[i];
    uint32_t c = v == v ? 1 : 0;
    for (size_t k = 0; k < n_cuts; ++k) c += v > cuts[k] ? 1 : 0;
    out[i] = static_cast<uint8_t>(c);
  }
}

template <uint32_t Top>
void code_searched_t(const ReducedAxis& ax, const float* in, size_t n, uint8_t* out) {
  const float* t = ax.table.data();
  const auto step = [t](uint32_t pos, uint32_t half, float v) {
    return pos + (half & (0u - static_cast<uint32_t>(t[pos + half - 1] < v)));
  };
  for (size_t i = 0; i < n; ++i) {
    const float v = in[i];
    uint32_t p = 0;
#pragma GCC unroll 8
    for (uint32_t half = Top; half != 0; half >>= 1) p = step(p, half, v);
    out[i] = v == v ? static_cast<uint8_t>(p + 1) : uint8_t{0};
  }
}

// Reduced codes by bucket: a value's bucket (the first or last one for keys
// outside them) gives the cuts below it in full, and the value is compared
// with the next K cuts only. NaN codes to 0 whatever its bucket.
template <uint32_t K>
void code_bucketed_t(const ReducedAxis& ax, const float* in, size_t n, uint8_t* out) {
  const float* t = ax.table.data();
  const uint8_t* below = ax.below.data();
  const uint32_t last = static_cast<uint32_t>(ax.below.size() - 1);
  const uint32_t lo = ax.key_lo;
  const uint32_t shift = ax.shift;
  for (size_t i = 0; i < n; ++i) {
    const float v = in[i];
    const uint32_t key = order_key(v);
    uint32_t b = (key - lo) >> shift;
    b = b < last ? b : last;
    b = key < lo ? 0 : b;
    const uint32_t base = below[b];
    uint32_t c = base + 1;
    for (uint32_t j = 0; j < K; ++j) c += t[base + j] < v ? 1 : 0;
    out[i] = v == v ? static_cast<uint8_t>(c) : uint8_t{0};
  }
}

void code_axis(const ReducedAxis& ax, const float* in, size_t n, uint8_t* out) {
  if (ax.cuts.size() <= kCountedThresholds) return code_counted(ax, in, n, out);
  switch (ax.per_bucket) {
    case 2: return code_bucketed_t<2>(ax, in, n, out);
    case 3: return code_bucketed_t<3>(ax, in, n, out);
    case 4: return code_bucketed_t<4>(ax, in, n, out);
    default: break;
  }
  switch (ax.top) {
    case 16: return code_searched_t<16>(ax, in, n, out);
    case 32: return code_searched_t<32>(ax, in, n, out);
    case 64: return code_searched_t<64>(ax, in, n, out);
    default: return code_searched_t<128>(ax, in, n, out);
  }
}

}  // namespace

bool row_major_scoring_supported(const Model& model) {
  return row_major_scoring_supported(std::span<const Model>(&model, 1));
}

bool row_major_scoring_supported(std::span<const Model> classes) {
  if (classes.empty()) return false;
  const Model& first = classes.front();
  const size_t n_axes = first.grids.size();
  for (const BorderGrid& g : first.grids) {
    const size_t nb = g.borders.size();
    if (nb > 253 || g.n_bins != nb + 2 || g.missing_bin != 0) return false;
    for (size_t i = 0; i < nb; ++i) {
      if (!(g.borders[i] == g.borders[i])) return false;
      if (i > 0 && !(g.borders[i - 1] < g.borders[i])) return false;
    }
  }
  if (first.provenance.size() != n_axes) return false;
  if (!grid_lists_equal(first.grids, first.grids) || !provenance_lists_equal(first.provenance, first.provenance)) {
    return false;
  }
  // Every class reads codes made with the first class's grids.
  for (const Model& model : classes) {
    for (const auto& [alpha, tree] : model.trees) {
      if (tree.splits.size() > 3) return false;
      for (const Split& s : tree.splits) {
        if (s.axis >= n_axes || s.bin_le >= first.grids[s.axis].n_bins) return false;
      }
    }
    if (!model.correction) continue;
    for (const CorrectionTable& t : model.correction->tables) {
      if (t.bin_to_cell.size() < t.axes.size() || t.shape.size() < t.axes.size()) return false;
      for (size_t k = 0; k < t.axes.size(); ++k) {
        if (t.axes[k] >= n_axes || t.bin_to_cell[k].size() < first.grids[t.axes[k]].n_bins) return false;
      }
    }
  }
  return true;
}

void score_row_major(const Model& model, const float* values, size_t n_rows, size_t stride, std::span<float> out) {
  if (out.size() != n_rows) throw_shape("out len {} != n_rows {}", out.size(), n_rows);
  score_row_major_classes(std::span<const Model>(&model, 1), values, n_rows, stride, out, nullptr);
}

void score_row_major_classes(std::span<const Model> classes, const float* values, size_t n_rows, size_t stride,
                             std::span<float> out, RowBlockFinish finish) {
  const size_t k = classes.size();
  if (k == 0) throw_internal("row-major scorer without a model");
  if (n_rows > std::numeric_limits<size_t>::max() / k || out.size() != n_rows * k) {
    throw_shape("out len {} != n_rows {} x classes {}", out.size(), n_rows, k);
  }
  if (n_rows == 0) return;
  const RowMajorPlan plan = row_major_plan(classes);
  const size_t n_slots = plan.axes.size();
  const size_t block = std::min(n_rows, kRawRowBlock);
  std::vector<uint8_t> codes = alloc_buffer<uint8_t>(n_slots * block, "code block");
  std::vector<float> lanes = alloc_buffer<float>(n_slots * block, "value block");
  std::vector<const uint8_t*> block_cols = alloc_buffer<const uint8_t*>(n_slots, "column views");
  std::vector<uint8_t> idx = alloc_buffer<uint8_t>(kTreeGroup * block, "leaf index block");
  bool any_correction = false;
  for (const ClassKernels& ck : plan.classes) any_correction = any_correction || !ck.corrections.empty();
  std::vector<uint64_t> cells = alloc_buffer<uint64_t>(any_correction ? block : 0, "correction cell block");
  // One class scores straight into out; several score a block into `acc`
  // and are then laid out row-major, class k of row r at r * K + k.
  std::vector<float> acc_block = alloc_buffer<float>(k == 1 ? 0 : block, "score block");
  for (size_t s = 0; s < n_slots; ++s) block_cols[s] = codes.data() + s * block;
  for (size_t begin = 0; begin < n_rows; begin += kRawRowBlock) {
    stop_if_asked();  // a prediction is one long serial pass
    const size_t n = std::min(kRawRowBlock, n_rows - begin);
    // The block is read a tile of rows at a time: while the tile is in cache
    // each read axis gathers its values from it and codes them.
    for (size_t r0 = 0; r0 < n; r0 += kGatherTile) {
      const size_t m = std::min(kGatherTile, n - r0);
      const float* tile = values + (begin + r0) * stride;
      // Ask early for the rows a few tiles ahead.
      if (begin + r0 + kPrefetchRows + kGatherTile <= n_rows) {
        const char* ahead = reinterpret_cast<const char*>(tile + kPrefetchRows * stride);
        for (size_t b = 0; b < kGatherTile * stride * sizeof(float); b += 64) __builtin_prefetch(ahead + b);
      }
      for (size_t s = 0; s < n_slots; ++s) {
        const float* src = tile + plan.axes[s].axis;
        float* dst = lanes.data() + s * block + r0;
        for (size_t i = 0; i < m; ++i) dst[i] = src[i * stride];
      }
    }
    for (size_t s = 0; s < n_slots; ++s) {
      code_axis(plan.axes[s], lanes.data() + s * block, n, codes.data() + s * block);
    }
    float* block_out = out.data() + begin * k;
    for (size_t c = 0; c < k; ++c) {
      const ClassKernels& ck = plan.classes[c];
      float* acc = k == 1 ? block_out : acc_block.data();
      std::fill(acc, acc + n, ck.start);
      apply_trees(ck.trees, block_cols.data(), n, idx.data(), acc);
      for (const ReducedCorrection& rc : ck.corrections) {
        const CorrectionTable& t = *rc.table;
        std::fill(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n), uint64_t{0});
        for (size_t a = 0; a < rc.slot.size(); ++a) {
          const uint64_t extent = t.shape[a];
          const uint32_t* b2c = rc.b2c[a].data();
          const uint8_t* col = block_cols[rc.slot[a]];
          for (size_t i = 0; i < n; ++i) cells[i] = cells[i] * extent + b2c[col[i]];
        }
        uint64_t max_cell = 0;
        for (size_t i = 0; i < n; ++i) max_cell = std::max(max_cell, cells[i]);
        if (max_cell >= t.values.size()) throw_internal("correction flat index escaped values");
        const double* v = t.values.data();
        for (size_t i = 0; i < n; ++i) acc[i] = acc[i] + static_cast<float>(v[cells[i]]);
      }
      if (k != 1) {
        for (size_t i = 0; i < n; ++i) block_out[i * k + c] = acc[i];
      }
    }
    if (finish != nullptr) finish(std::span<float>(block_out, n * k), k);
  }
}

void model_predict_raw(const Model& model, const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                       std::span<float> out) {
  validate_matrix_for_model(model, matrix);
  score_trees(model, matrix, offset, out);
}

std::vector<float> model_predict(const Model& model, const BinnedMatrix& matrix,
                                 std::optional<std::span<const float>> offset) {
  validate_matrix_for_model(model, matrix);
  std::vector<float> out = alloc_buffer<float>(matrix.n_rows, "prediction");
  score_trees(model, matrix, offset, out);
  apply_link_in_place(model.link, out);
  return out;
}

void apply_link_in_place(Link link, std::span<float> values) {
  switch (link) {
    case Link::Identity: return;
    case Link::Log:
      for (float& v : values) v = apply_link(Link::Log, v);
      return;
    case Link::Logit:
      for (float& v : values) v = apply_link(Link::Logit, v);
      return;
  }
}

}  // namespace tq
