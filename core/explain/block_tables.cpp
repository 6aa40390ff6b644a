#include "explain/block_tables.h"

#include <algorithm>
#include <array>

#include "util/core_error.h"

namespace tq {

void block_table_unreadable() { throw_internal("block table read escaped"); }

void tensor_block_values(const EffectTensor& t, std::span<const TableAxis> axes, const CheckPointBlock& block,
                         double* out) {
  const size_t d = axes.size();
  if (d != t.shape.size() || d > 3) block_table_unreadable();
  std::array<const uint8_t*, 3> x{};
  std::array<uint64_t, 3> e{1, 1, 1};
  uint64_t cells = 1;
  for (size_t k = 0; k < d; ++k) {
    const uint32_t r = axes[k].raw;
    if (r >= block.n_raw() || block.max_cell(r) >= t.shape[k]) block_table_unreadable();
    x[k] = block.cells_of(r);
    e[k] = t.shape[k];
    if (__builtin_mul_overflow(cells, e[k], &cells)) block_table_unreadable();
  }
  const size_t n = block.size();
  if (!t.is_sparse()) {
    if (t.dense.size() < cells) block_table_unreadable();
    const double* v = t.dense.data();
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
  for (size_t k = 0; k < n; ++k) {
    uint64_t flat = 0;
    for (size_t a = 0; a < d; ++a) flat = flat * e[a] + x[a][k];
    const SparseEntry* it =
        std::lower_bound(first, last, flat, [](const SparseEntry& s, uint64_t f) { return s.index < f; });
    out[k] = it != last && it->index == flat ? it->value : 0.0;
  }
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
      const unsigned index =
          m0[x[0][k]] + (static_cast<unsigned>(m1[x[1][k]]) << 1) + (static_cast<unsigned>(m2[x[2][k]]) << 2);
      escaped |= index;
      out[k] += oct[index & 7u];
    }
    if (escaped >= 8) block_table_unreadable();
  }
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
      code[k] = static_cast<uint16_t>(code[k] | ((index & 7u) << shift));
    }
    if (escaped >= 8) block_table_unreadable();
    shift += 3;
  }
}

}  // namespace tq
