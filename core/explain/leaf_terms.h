#pragma once
// Tables of eight leaves (a depth-3 tree's leaf terms, a factored box's
// octants) valued over a block of check points. A table picks its leaf at a
// point by three comparisons of the point's keys with the table's limits, a
// row of leaf indices per table over the block; a group of up to eight tables
// then adds its terms to one running sum per point, the tables in order. Both
// kernels have a wide form picked per call through vector_width(), computing
// the same bits as the plain form.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "explain/check_point_block.h"

namespace tq {

// Rows of keys and of leaf indices hold one entry per point of a block.
inline constexpr size_t kLeafRowLength = CheckPointBlock::kCapacity;
inline constexpr size_t kTermGroup = 8;

// leaf[k] = (a[k] < la) | (b[k] < lb) << 1 | (c[k] < lc) << 2 for every entry
// of the rows (kLeafRowLength of them, whatever the block's size).
using LeafRowKernel = void (*)(const uint8_t* __restrict a, const uint8_t* __restrict b,
                               const uint8_t* __restrict c, uint8_t la, uint8_t lb, uint8_t lc,
                               uint8_t* __restrict leaf);
LeafRowKernel leaf_row_kernel();

// For every point k below n: out[k] plus terms[0][leaves[k]], then
// terms[1][leaves[kLeafRowLength + k]], ..., terms[m - 1][leaves[(m - 1) *
// kLeafRowLength + k]], in that order, stored back to out[k]. Every table
// holds eight terms and every leaf index is below 8; 1 <= m <= kTermGroup.
using TermGroupKernel = void (*)(double* out, const uint8_t* leaves, const std::array<const double*, kTermGroup>& terms,
                                 size_t m, size_t n);
TermGroupKernel term_group_kernel();

// One table as add_leaf_tables reads it: the three key rows its leaf index
// compares, their limits and its eight terms.
struct LeafTableRows {
  const uint8_t* a;
  const uint8_t* b;
  const uint8_t* c;
  uint8_t la, lb, lc;
  const double* terms;
};

// For every point k below n, out[k] plus the terms of tables 0 .. count - 1
// at their leaves, tables in order: kTermGroup tables at a time, their leaf
// rows into `leaves` (kTermGroup rows of kLeafRowLength), then each point's
// running sum takes their terms. table(i) gives table i.
template <class Table>
void add_leaf_tables(size_t count, Table&& table, uint8_t* leaves, double* out, size_t n) {
  const LeafRowKernel leaf_row = leaf_row_kernel();
  const TermGroupKernel add_terms = term_group_kernel();
  for (size_t i = 0; i < count; i += kTermGroup) {
    const size_t m = std::min(kTermGroup, count - i);
    std::array<const double*, kTermGroup> terms{};
    for (size_t g = 0; g < m; ++g) {
      const LeafTableRows t = table(i + g);
      leaf_row(t.a, t.b, t.c, t.la, t.lb, t.lc, leaves + g * kLeafRowLength);
      terms[g] = t.terms;
    }
    add_terms(out, leaves, terms, m, n);
  }
}

}  // namespace tq
