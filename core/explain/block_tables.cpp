/*
 * Values effect tables over a whole CheckPointBlock at once: dense and sparse tensors by flat
 * index, and factored tables by summing each box's octant chosen from three low-mask bits. Each
 * function first checks the raw ids and the block's largest cells against the table's extents and
 * masks, calling block_table_unreadable before any read could escape. FactoredAtBlock turns masks
 * of a run-of-low-cells form into one comparison per axis and hands the boxes to add_leaf_tables;
 * any other table falls back to factored_block_values.
 */
#include "explain/block_tables.h"

#include <algorithm>
#include <array>
#include <new>

#include "explain/leaf_terms.h"
#include "util/core_error.h"

namespace tq {

// This is the single throw for every refusal here, so callers see one InternalBug text and can
// fall back to per-point valuation.
void block_table_unreadable() { throw_internal("block table read escaped"); }

TensorBlockRows tensor_block_rows() {
  TensorBlockRows r;
  try {
    // Sized to the full block capacity, so any block fits, including the shorter last one.
    r.flat.assign(CheckPointBlock::kCapacity, 0);
    r.values.assign(CheckPointBlock::kCapacity, 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("block table rows");
  }
  return r;
}

void tensor_block_values(const EffectTensor& t, std::span<const TableAxis> axes, const CheckPointBlock& block,
                         double* out, uint32_t* flat) {
  const size_t d = axes.size();
  if (d != t.shape.size() || d > 3) block_table_unreadable();
  std::array<const uint8_t*, 3> x{};
  std::array<uint64_t, 3> e{1, 1, 1};
  uint64_t cells = 1;
  for (size_t k = 0; k < d; ++k) {
    const uint32_t r = axes[k].raw;
    // Checking the block's largest cell per axis bounds every point's cell at once, so the loops
    // below need no per-point checks.
    if (r >= block.n_raw() || block.max_cell(r) >= t.shape[k]) block_table_unreadable();
    x[k] = block.cells_of(r);
    e[k] = t.shape[k];
    // cells, the product of the extents, bounds every flat index. Axes beyond d keep extent 1.
    if (__builtin_mul_overflow(cells, e[k], &cells)) block_table_unreadable();
  }
  const size_t n = block.size();
  if (!t.is_sparse()) {
    if (t.dense.size() < cells) block_table_unreadable();
    const double* v = t.dense.data();
    // The two-pass path needs a flat buffer and two or more axes. With cells at most UINT32_MAX
    // every index fits in 32 bits. Example: shape {5,6,7} at cells (2,3,4) gives (2*6+3)*7+4 =
    // 109.
    if (flat != nullptr && d >= 2 && cells <= UINT32_MAX) {
      // Every partial index is below the cell count, so 32 bits hold it.
      const uint32_t e1 = static_cast<uint32_t>(e[1]);
      const uint32_t e2 = static_cast<uint32_t>(e[2]);
      const uint8_t* x0 = x[0];
      const uint8_t* x1 = x[1];
      if (d == 2) {
        for (size_t k = 0; k < n; ++k) flat[k] = x0[k] * e1 + x1[k];
      } else {
        const uint8_t* x2 = x[2];
        for (size_t k = 0; k < n; ++k) flat[k] = (x0[k] * e1 + x1[k]) * e2 + x2[k];
      }
      for (size_t k = 0; k < n; ++k) out[k] = v[flat[k]];
      return;
    }
    switch (d) {
      case 0:
        for (size_t k = 0; k < n; ++k) out[k] = v[0];
        break;
      case 1:
        for (size_t k = 0; k < n; ++k) out[k] = v[x[0][k]];
        break;
      case 2:
        for (size_t k = 0; k < n; ++k) out[k] = v[x[0][k] * e[1] + x[1][k]];
        break;
      default:
        for (size_t k = 0; k < n; ++k) out[k] = v[(x[0][k] * e[1] + x[1][k]) * e[2] + x[2][k]];
        break;
    }
    return;
  }
  const SparseEntry* first = t.pairs.data();
  const SparseEntry* last = first + t.pairs.size();
  // A sparse table is searched once per point; an absent index reads 0.0, as in
  // raw_table_value_at.
  for (size_t k = 0; k < n; ++k) {
    uint64_t flat = 0;
    for (size_t a = 0; a < d; ++a) flat = flat * e[a] + x[a][k];
    const SparseEntry* it =
        std::lower_bound(first, last, flat, [](const SparseEntry& s, uint64_t f) { return s.index < f; });
    out[k] = it != last && it->index == flat ? it->value : 0.0;
  }
}

const double* tensor_block_read(const EffectTensor& t, std::span<const TableAxis> axes, const CheckPointBlock& block,
                                TensorBlockRows& rows) {
  tensor_block_values(t, axes, block, rows.values.data(), rows.flat.data());
  return rows.values.data();
}

namespace {

// The block's cell column and largest cell of each of a factored table's
// three axes; a raw id the block does not hold makes the table unreadable.
void factored_block_axes(const FactoredTable& table, const CheckPointBlock& block, std::array<const uint8_t*, 3>& x,
                         std::array<uint64_t, 3>& top) {
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t r = table.axes[i].raw;
    if (r >= block.n_raw()) block_table_unreadable();
    x[i] = block.cells_of(r);
    top[i] = block.max_cell(r);
  }
}

}  // namespace

void factored_block_values(const FactoredTable& table, const CheckPointBlock& block, double* out) {
  std::array<const uint8_t*, 3> x{};
  std::array<uint64_t, 3> top{};
  factored_block_axes(table, block, x, top);
  const size_t n = block.size();
  for (size_t k = 0; k < n; ++k) out[k] = 0.0;
  for (const FactoredBox& box : table.boxes) {
    for (size_t i = 0; i < 3; ++i) {
      if (top[i] >= box.low_masks[i].size()) block_table_unreadable();
    }
    const uint8_t* m0 = box.low_masks[0].data();
    const uint8_t* m1 = box.low_masks[1].data();
    const uint8_t* m2 = box.low_masks[2].data();
    const double* oct = box.octants.data();
    unsigned escaped = 0;
    for (size_t k = 0; k < n; ++k) {
      // Axis 0 gives bit 0, axis 1 bit 1 and axis 2 bit 2, so mask bytes 1, 0, 1 pick octant 5.
      const unsigned index =
          m0[x[0][k]] + (static_cast<unsigned>(m1[x[1][k]]) << 1) + (static_cast<unsigned>(m2[x[2][k]]) << 2);
      escaped |= index;
      // The read is masked to 0..7. A mask byte above 1 shows up in escaped and refuses the table
      // after this box's loop, by which point out has already been partly added to.
      out[k] += oct[index & 7u];
    }
    if (escaped >= 8) block_table_unreadable();
  }
}

FactoredAtBlock::FactoredAtBlock(const FactoredTable& table) : table_(&table) {
  mask_len_.fill(256);
  try {
    boxes_.reserve(table.boxes.size());
  } catch (const std::bad_alloc&) {
    // Without room for the boxes, the table is valued by factored_block_values instead.
    compares_ = false;
    return;
  }
  for (const FactoredBox& box : table.boxes) {
    Box b;
    b.octants = box.octants.data();
    for (size_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t>& m = box.low_masks[i];
      mask_len_[i] = std::min(mask_len_[i], m.size());
      // An empty mask has no cell 0, and with more than 255 entries the limit would not fit in a
      // byte.
      if (m.empty() || m.size() > 255) {
        compares_ = false;
        return;
      }
      // t: the last low cell from 1 on (0 when none); the mask must be low on
      // exactly 1 .. t and, at cell 0, as it says.
      size_t t = 0;
      while (t + 1 < m.size() && m[t + 1] == 1) ++t;
      // Any low cell after the run breaks the form.
      for (size_t x = t + 1; x < m.size(); ++x) {
        if (m[x] != 0) compares_ = false;
      }
      if (m[0] > 1) compares_ = false;
      if (!compares_) return;
      // Low at cell 0: low exactly when cell < t + 1; high at cell 0: low
      // exactly when cell - 1 (0 becoming 255) < t.
      b.row[i] = m[0] == 1 ? 0 : 1;
      // Example: mask {1,1,1,0,0} gives t = 2 with cell 0 low, so row 0 and limit 3. Mask
      // {0,1,1,0} gives t = 2 with cell 0 high, so row 1 and limit 2.
      b.lim[i] = static_cast<uint8_t>(m[0] == 1 ? t + 1 : t);
    }
    boxes_.push_back(b);
  }
}

FactoredAtBlock::Scratch FactoredAtBlock::scratch() {
  Scratch s;
  try {
    // Six rows per block: for each axis, its cells and then its cells less one.
    s.keys.assign(6 * CheckPointBlock::kCapacity, 0);
    s.leaves.assign(kGroup * CheckPointBlock::kCapacity, 0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("factored block rows");
  }
  return s;
}

void FactoredAtBlock::values(const CheckPointBlock& block, double* out, Scratch& s) const {
  if (!compares_) {
    factored_block_values(*table_, block, out);
    return;
  }
  constexpr size_t kCap = CheckPointBlock::kCapacity;
  const size_t n = block.size();
  std::array<const uint8_t*, 3> x{};
  std::array<uint64_t, 3> top{};
  factored_block_axes(*table_, block, x, top);
  for (size_t i = 0; i < 3; ++i) {
    // What factored_block_values refuses: a cell beyond a box's mask.
    if (!boxes_.empty() && top[i] >= mask_len_[i]) block_table_unreadable();
  }
  uint8_t* keys = s.keys.data();
  for (size_t i = 0; i < 3; ++i) {
    uint8_t* k0 = keys + 2 * i * kCap;
    uint8_t* k1 = k0 + kCap;
    for (size_t k = 0; k < n; ++k) {
      k0[k] = x[i][k];
      // Cell 0 wraps to 255 here, which is how a row-1 box sees the missing cell as high.
      k1[k] = static_cast<uint8_t>(x[i][k] - 1u);
    }
  }
  for (size_t k = 0; k < n; ++k) out[k] = 0.0;
  // Boxes kGroup at a time, in box order.
  static_assert(kGroup == kTermGroup && kCap == kLeafRowLength);
  add_leaf_tables(
      boxes_.size(),
      [&](size_t j) {
        const Box& b = boxes_[j];
        // For axis i, each box reads row 2i (the cells) or row 2i+1 (the cells less one) of the
        // keys.
        return LeafTableRows{keys + (0 + b.row[0]) * kCap, keys + (2 + b.row[1]) * kCap, keys + (4 + b.row[2]) * kCap,
                             b.lim[0], b.lim[1], b.lim[2], b.octants};
      },
      s.leaves.data(), out, n);
}

void factored_block_codes(const FactoredTable& table, const CheckPointBlock& block, uint16_t* code) {
  if (table.boxes.size() > 3) block_table_unreadable();
  std::array<const uint8_t*, 3> x{};
  std::array<uint64_t, 3> top{};
  factored_block_axes(table, block, x, top);
  const size_t n = block.size();
  for (size_t k = 0; k < n; ++k) code[k] = 0;
  unsigned shift = 0;
  for (const FactoredBox& box : table.boxes) {
    for (size_t i = 0; i < 3; ++i) {
      if (top[i] >= box.low_masks[i].size()) block_table_unreadable();
    }
    const uint8_t* m0 = box.low_masks[0].data();
    const uint8_t* m1 = box.low_masks[1].data();
    const uint8_t* m2 = box.low_masks[2].data();
    unsigned escaped = 0;
    for (size_t k = 0; k < n; ++k) {
      const unsigned index =
          m0[x[0][k]] + (static_cast<unsigned>(m1[x[1][k]]) << 1) + (static_cast<unsigned>(m2[x[2][k]]) << 2);
      escaped |= index;
      // Box b's octant goes into bits 3b..3b+2: octants 5 then 2 give 5 | 2<<3 = 21.
      code[k] = static_cast<uint16_t>(code[k] | ((index & 7u) << shift));
    }
    if (escaped >= 8) block_table_unreadable();
    shift += 3;
  }
}

}  // namespace tq
