/*
 * Adds each correction table of a model into the accumulated raw effect table over the same raw
 * features. fold_table derives the support from the axes' provenance and checks the shape, the
 * factored set and the bin_to_cell rows before it touches the accumulated tables. It then finds or
 * creates a dense target and adds every cell, permuting axes into raw-id order. fold_corrections
 * folds the tables in model order, so a later error leaves the earlier tables already added.
 */
#include "explain/correction_fold.h"

#include <array>
#include <new>

#include "util/core_error.h"

namespace tq {

namespace {

void fold_table(const Model& model, const std::vector<MergedGrid>& merged, const CorrectionTable& t,
                AccumulatedTables& acc) {
  // Two axes with the same raw id collapse into one entry of s, which makes s shorter than the
  // axes and fails the shape test below.
  FeatureSet s;
  for (uint32_t a : t.axes) {
    if (a >= model.provenance.size()) throw_internal("correction axis {} absent from provenance", a);
    s.insert(model.provenance[a].raw);
  }
  std::vector<uint64_t> extents;
  std::vector<uint32_t> extents32;
  for (FeatureId r : s) {
    if (r >= merged.size()) throw_internal("merged grid missing raw feature {}", r);
    extents.push_back(merged[r].extent());
    extents32.push_back(static_cast<uint32_t>(merged[r].extent()));
  }
  // Position in s of each table axis: the permutation into raw-id order.
  std::array<size_t, FeatureSet::kCapacity> pos{};
  bool shape_ok = t.shape.size() == extents.size() && t.axes.size() == t.shape.size();
  for (size_t k = 0; shape_ok && k < t.axes.size(); ++k) {
    const FeatureId r = model.provenance[t.axes[k]].raw;
    // r was inserted into s above, so this scan always stops inside s.
    size_t p = 0;
    while (s[p] != r) ++p;
    pos[k] = p;
    shape_ok = t.shape[k] == extents[p];
  }
  if (!shape_ok) {
    throw_invalid_input("correction shape {} != merged extents {} for {}", U32ListText{t.shape}, U32ListText{extents32},
                        s);
  }
  if (acc.factored_supports.contains(s)) {
    throw_invalid_input("correction table over {} cannot be folded: its support is factored", s);
  }
  for (size_t k = 0; k < t.axes.size(); ++k) {
    const uint32_t a = t.axes[k];
    if (a >= model.grids.size()) throw_internal("correction axis {} absent from grids", a);
    const MergedGrid& g = merged[model.provenance[a].raw];
    const std::vector<uint32_t>* b2c = k < t.bin_to_cell.size() ? &t.bin_to_cell[k] : nullptr;
    // Only codes 0 to 255 are compared, the range a uint8_t model code can hold.
    for (unsigned c = 0; c < model.grids[a].n_bins && c < 256; ++c) {
      if (b2c == nullptr || c >= b2c->size())
        throw_invalid_input("correction axis {} has no cell for model bin {}", a, c);
      const uint32_t cell = model_bin_to_merged_cell(g, static_cast<uint8_t>(c));
      if ((*b2c)[c] != cell) {
        throw_invalid_input("correction axis {} maps model bin {} to cell {}, merged cell {}", a, c, (*b2c)[c], cell);
      }
    }
  }

  auto it = acc.raw_tables.find(s);
  if (it == acc.raw_tables.end()) {
    // A new target starts dense and zero, so the first table of a support is added onto zeros.
    std::vector<TableAxis> axes = table_axes_for_support(merged, s.ids());
    EffectTensor values = new_dense_tensor(extents);
    acc.raw_tables.insert_or_assign(s, AccumulatedTable{std::move(values), std::move(axes)});
    it = acc.raw_tables.find(s);
    if (it == acc.raw_tables.end()) throw_internal("correction raw table vanished after insert");
  }
  EffectTensor& target = it->second.values;

  // Odometer over the table's own axes (last fastest), k counting the cells;
  // the raw-table coordinate puts each axis's cell at its raw id's position.
  const size_t d = t.shape.size();
  std::array<uint32_t, FeatureSet::kCapacity> cell{};
  std::array<uint32_t, FeatureSet::kCapacity> coord{};
  for (uint64_t k = 0;; ++k) {
    if (k >= t.values.size()) throw_internal("correction flat index escaped values during fold");
    // Example: axes with raw ids 7 and 2 give s = {2, 7} and pos = {1, 0}, so table cell (i, j)
    // lands on coordinate (j, i).
    for (size_t j = 0; j < d; ++j) coord[pos[j]] = cell[j];
    tensor_add(target, std::span<const uint32_t>(coord.data(), d), t.values[k]);
    size_t j = d;
    bool carried_out = true;
    while (j > 0) {
      --j;
      if (++cell[j] < t.shape[j]) {
        carried_out = false;
        break;
      }
      cell[j] = 0;
    }
    // The carry leaves the first axis only after the last cell, so every cell is added once; an
    // empty shape adds its single value once.
    if (carried_out) return;
  }
}

}  // namespace

void fold_corrections(const Model& model, const std::vector<MergedGrid>& merged, AccumulatedTables& accumulated) {
  if (!model.correction) return;
  try {
    for (const CorrectionTable& t : model.correction->tables) fold_table(model, merged, t, accumulated);
  } catch (const std::bad_alloc&) {
    // Vector and tensor allocation failures inside the fold surface as
    // CoreError::allocation_failed.
    throw CoreError::allocation_failed("correction fold");
  }
}

}  // namespace tq
