/*
 * Checks models and binned matrices and assembles grown trees, each check throwing a CoreError at
 * the first failing condition. validate_model checks its length and schema conditions before any
 * axis index is used. Categorical axes are then looked up in a sorted list of encoder keys, and
 * grids are checked before the trees and correction tables that read their n_bins. RawFeatureSet
 * is shared by tree validation and tree assembly to require one distinct raw feature per split.
 * validate_binned_matrix applies the same grid rules to a matrix and screens its codes with
 * first_code_at_or_above.
 */
#include "model/validate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "util/core_error.h"

namespace tq {
namespace {

// Distinct raw features of one tree; a tree has at most a handful of splits,
// so a linear inline set is enough.
class RawFeatureSet {
 public:
  // Linear scan that ignores a raw already held; with at most 3 splits per tree the four slots
  // never fill. Example: splits whose raws are 7, 7, 9 give size 2, which differs from depth 3 and
  // is refused.
  void add(FeatureId raw) {
    for (size_t i = 0; i < n_; ++i) {
      if (ids_[i] == raw) return;
    }
    if (n_ < ids_.size()) ids_[n_] = raw;
    // The count rises even past the four stored slots, so size never reads lower than the number
    // of adds of unseen raws.
    ++n_;
  }
  size_t size() const { return n_; }

 private:
  std::array<FeatureId, 4> ids_{};
  size_t n_ = 0;
};

// Accepts two grid shapes: n_bins = borders + 2 (bin 0 for missing, so 3 borders give n_bins 5),
// or a single bin with no borders.
void validate_model_grid(size_t g, const BorderGrid& grid) {
  if (grid.missing_bin != 0) throw_invalid_input("grid {} missing_bin must be 0, got {}", g, grid.missing_bin);
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    throw_invalid_input("grid {} n_bins must be in 1..=255, got {}", g, grid.n_bins);
  }
  const size_t nb = grid.borders.size();
  if (nb > 65533) throw_invalid_input("grid {} has too many borders", g);
  // Finiteness is tested only in this branch; the single-bin shape has no borders to test.
  if (grid.n_bins == nb + 2) {
    for (size_t i = 0; i < nb; ++i) {
      if (!std::isfinite(grid.borders[i])) throw_invalid_input("grid {} border {} must be finite", g, i);
    }
  } else if (!(grid.n_bins == 1 && nb == 0)) {
    throw_invalid_input("grid {} n_bins {} inconsistent with {} borders", g, grid.n_bins, nb);
  }
  for (size_t i = 0; i + 1 < nb; ++i) {
    if (!(grid.borders[i] < grid.borders[i + 1])) throw_invalid_input("grid {} borders must be strictly ascending", g);
  }
}

void validate_tree(size_t t, float alpha, const ObliviousTree& tree, const Model& model) {
  if (!std::isfinite(alpha)) throw_invalid_input("tree {} alpha must be finite, got {}", t, alpha);
  // Depth 1..3 equal to the split count keeps a leaf index within the 8 leaves.
  if (tree.depth < 1 || tree.depth > 3 || tree.splits.size() != tree.depth) {
    throw_invariant(InvariantKind::FeatureBudget);
  }
  const size_t n_axes = model.grids.size();
  RawFeatureSet raws;
  for (const Split& s : tree.splits) {
    if (s.axis >= n_axes) throw_shape("tree {} split axis {} absent from provenance", t, s.axis);
    const uint16_t n_bins = model.grids[s.axis].n_bins;
    // Codes on an axis lie below its n_bins, so bin_le must too.
    if (s.bin_le >= n_bins) {
      throw_invalid_input("tree {} split bin_le {} outside grid {} n_bins {}", t, s.bin_le, s.axis, n_bins);
    }
    // Indexing provenance by s.axis relies on validate_model having checked that grids and
    // provenance have the same length.
    raws.add(model.provenance[s.axis].raw);
  }
  // Two splits on axes derived from one raw feature collapse in the set and fail here.
  if (raws.size() != tree.depth) throw_invariant(InvariantKind::FeatureBudget);
  for (size_t i = 0; i < tree.leaves.size(); ++i) {
    if (!std::isfinite(tree.leaves[i])) {
      throw_invalid_input("tree {} leaf {} must be finite, got {}", t, i, tree.leaves[i]);
    }
  }
}

void validate_correction_table(size_t i, const CorrectionTable& table, const Model& model) {
  const size_t order = table.axes.size();
  if (order < 1 || order > 3) throw_invalid_input("correction table {} order {} not in 1..=3", i, order);
  // Each axis needs one extent and one bin-to-cell map.
  if (table.shape.size() != order || table.bin_to_cell.size() != order) {
    throw_shape("correction table {}: axes {}, shape {}, bin_to_cell {}", i, order, table.shape.size(),
                table.bin_to_cell.size());
  }
  for (size_t k = 0; k < order; ++k) {
    const uint32_t a = table.axes[k];
    // Strictly ascending axes also rule out a repeated axis.
    if (k > 0 && !(a > table.axes[k - 1])) throw_invalid_input("correction table {} axes not strictly ascending", i);
    if (a >= model.grids.size()) throw_shape("correction table {} axis {} absent from grids", i, a);
    const auto& b2c = table.bin_to_cell[k];
    const uint16_t n_bins = model.grids[a].n_bins;
    // Every bin code of the axis, missing bin 0 included, must map to a cell.
    if (b2c.size() != n_bins) {
      throw_shape("correction table {} axis {} bin_to_cell len {} != n_bins {}", i, a, b2c.size(), n_bins);
    }
    for (uint32_t cell : b2c) {
      // Since n_bins is at least 1, every extent is checked against at least one cell index here,
      // so a zero extent is refused before the product below.
      if (cell >= table.shape[k]) {
        throw_invalid_input("correction table {} axis {} cell {} >= shape {}", i, a, cell, table.shape[k]);
      }
    }
  }
  // Cell count is the product of extents, guarded against u64 overflow; shape {4, 3} needs 12
  // values.
  uint64_t cells = 1;
  for (uint32_t extent : table.shape) {
    if (extent != 0 && cells > UINT64_MAX / extent) throw_internal("correction table {} shape product overflow", i);
    cells *= extent;
  }
  if (table.values.size() != cells) {
    throw_shape("correction table {} values len {} != cell count {}", i, table.values.size(), cells);
  }
  for (size_t v = 0; v < table.values.size(); ++v) {
    if (!std::isfinite(table.values[v])) {
      throw_invalid_input("correction table {} value {} must be finite, got {}", i, v, table.values[v]);
    }
  }
}

// Packs raw above the low byte that holds the encoding id, so sorting and lookup work on one
// integer.
uint64_t encoder_key(FeatureId raw, TsEncodingId id) { return (uint64_t{raw} << 8) | id; }

// The (raw, id) keys of the model's encoders, sorted, so that a model read
// from an untrusted document with many categorical axes and many encoders is
// checked in n log n rather than axes x encoders. Empty without categorical
// axes.
std::vector<uint64_t> sorted_encoder_keys(const Model& model) {
  const bool any_categorical = std::any_of(model.provenance.begin(), model.provenance.end(),
                                           [](const AxisProvenance& p) { return p.kind.is_categorical(); });
  std::vector<uint64_t> keys;
  if (!any_categorical) return keys;
  // Reservation failure is turned into a CoreError instead of escaping as bad_alloc.
  try {
    keys.reserve(model.schema.cat_encoders.encoders.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("encoder key");
  }
  for (const CatEncoder& e : model.schema.cat_encoders.encoders) keys.push_back(encoder_key(e.raw, e.id));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

size_t first_code_at_or_above(std::span<const uint8_t> codes, unsigned n_bins) {
  // No uint8 code can reach an n_bins above 255.
  if (n_bins > 255) return codes.size();
  // Blocks are screened 16 codes at a time; only a block that holds an
  // offending code is searched code by code.
  typedef uint8_t v16u8 __attribute__((vector_size(16)));
  // Working in 4096-code blocks bounds the rescan to one block once a bad code is seen.
  constexpr size_t kBlock = 4096;
  const uint8_t limit = static_cast<uint8_t>(n_bins);
  const uint8_t* p = codes.data();
  const size_t n = codes.size();
  for (size_t b = 0; b < n; b += kBlock) {
    const size_t e = std::min(n, b + kBlock);
    v16u8 bad = {};
    size_t i = b;
    for (; i + 16 <= e; i += 16) {
      v16u8 c;
      std::memcpy(&c, p + i, 16);
      // The lane-wise compare yields all-ones lanes where a code is at or above the limit; OR
      // keeps any hit across the block.
      bad |= (v16u8)(c >= limit);
    }
    bool any = false;
    for (; i < e; ++i) any |= p[i] >= limit;
    for (unsigned k = 0; k < 16; ++k) any |= bad[k] != 0;
    // Blocks are visited in order and a flagged block is rescanned from its start, so the first
    // offending index overall is returned. Example: 5000 codes with the only bad one at 4500:
    // block 0 passes, block 1 is rescanned from 4096 and 4500 is returned.
    if (any) {
      for (size_t j = b; j < e; ++j) {
        if (p[j] >= limit) return j;
      }
    }
  }
  return n;
}

void validate_model(const Model& model) {
  if (model.schema_version != kSchemaVersion) {
    throw_serialization("model schema_version {} != build schema_version {}", model.schema_version, kSchemaVersion);
  }
  if (!std::isfinite(model.f0)) throw_invalid_input("model f0 must be finite, got {}", model.f0);
  const size_t n_axes = model.grids.size();
  // These length checks come before any loop indexes provenance or schema by axis.
  if (n_axes != model.provenance.size()) {
    throw_shape("model grids len {} != provenance len {}", n_axes, model.provenance.size());
  }
  const ModelSchema& schema = model.schema;
  if (schema.feature_names.size() != n_axes) {
    throw_shape("schema feature_names len {} != grid count {}", schema.feature_names.size(), n_axes);
  }
  if (schema.feature_kinds.size() != n_axes) {
    throw_shape("schema feature_kinds len {} != grid count {}", schema.feature_kinds.size(), n_axes);
  }
  if (schema.objective.link != model.link) throw_invalid_input("schema objective link does not match model link");
  // Built once so each categorical axis is a binary search instead of a scan of all encoders.
  const std::vector<uint64_t> encoder_keys = sorted_encoder_keys(model);
  for (size_t j = 0; j < n_axes; ++j) {
    const AxisProvenance& prov = model.provenance[j];
    if (!(schema.feature_kinds[j] == prov.kind)) {
      throw_shape("schema feature_kinds[{}] {} != provenance kind {}", j, schema.feature_kinds[j], prov.kind);
    }
    if (prov.kind.is_categorical() &&
        !std::binary_search(encoder_keys.begin(), encoder_keys.end(), encoder_key(prov.raw, prov.kind.encoding))) {
      throw_invalid_input("categorical axis {} references missing encoder {}/{}", j, FeatureIdText{prov.raw},
                          TsEncodingIdText{prov.kind.encoding});
    }
  }
  // Grids go first because trees and correction tables compare against their n_bins.
  for (size_t g = 0; g < n_axes; ++g) validate_model_grid(g, model.grids[g]);
  for (size_t t = 0; t < model.trees.size(); ++t) validate_tree(t, model.trees[t].first, model.trees[t].second, model);
  // A model without a correction bank skips table checks.
  if (model.correction) {
    const auto& tables = model.correction->tables;
    for (size_t i = 0; i < tables.size(); ++i) validate_correction_table(i, tables[i], model);
  }
}

void validate_binned_matrix(const BinnedMatrix& matrix) {
  const size_t n_cols = matrix.data.size();
  if (matrix.grids.size() != n_cols) {
    throw_shape("BinnedMatrix grids len {} != data len {}", matrix.grids.size(), n_cols);
  }
  if (matrix.provenance.size() != n_cols) {
    throw_shape("BinnedMatrix provenance len {} != data len {}", matrix.provenance.size(), n_cols);
  }
  for (size_t i = 0; i < n_cols; ++i) {
    const auto& col = matrix.data[i];
    const BorderGrid& grid = matrix.grids[i];
    // Checked before the code screen so it never reads past n_rows.
    if (col.size() != matrix.n_rows) {
      throw_shape("BinnedMatrix column {} len {} != n_rows {}", i, col.size(), matrix.n_rows);
    }
    if (grid.missing_bin != 0) {
      throw_invalid_input("BinnedMatrix grid {} missing_bin must be 0, got {}", i, grid.missing_bin);
    }
    if (grid.n_bins < 1 || grid.n_bins > 255) {
      throw_invalid_input("BinnedMatrix grid {} n_bins must be in 1..=255, got {}", i, grid.n_bins);
    }
    const size_t nb = grid.borders.size();
    // Same two grid shapes as a model grid, tested in the other order.
    if (grid.n_bins == 1) {
      if (nb != 0) throw_invalid_input("BinnedMatrix grid {} has n_bins=1 but {} borders", i, nb);
    } else if (grid.n_bins != nb + 2) {
      throw_invalid_input("BinnedMatrix grid {} n_bins {} != borders.len()+2 ({})", i, grid.n_bins, nb + 2);
    }
    for (size_t b = 0; b < nb; ++b) {
      if (!std::isfinite(grid.borders[b])) throw_invalid_input("BinnedMatrix grid {} border {} must be finite", i, b);
    }
    for (size_t b = 0; b + 1 < nb; ++b) {
      if (!(grid.borders[b] < grid.borders[b + 1])) {
        throw_invalid_input("BinnedMatrix grid {} borders must be strictly ascending", i);
      }
    }
    // Runs after the grid checks, so n_bins is already within 1..255.
    const size_t r = first_code_at_or_above(col, grid.n_bins);
    if (r < col.size()) {
      throw_invalid_input("BinnedMatrix column {} row {} bin {} outside grid n_bins {}", i, r, col[r], grid.n_bins);
    }
  }
}

ObliviousTree new_oblivious_tree(std::vector<Split> splits, std::array<float, 8> leaves,
                                 const std::vector<AxisProvenance>& provenance) {
  // Refuses an empty or over-deep split list before anything is indexed.
  if (splits.empty() || splits.size() > 3) throw_invariant(InvariantKind::FeatureBudget);
  RawFeatureSet raws;
  for (const Split& s : splits) {
    // Split axes come from the growth matrix, so an axis outside its provenance is reported as an
    // internal error.
    if (s.axis >= provenance.size()) throw_internal("split axis {} absent from provenance", s.axis);
    raws.add(provenance[s.axis].raw);
  }
  if (raws.size() != splits.size()) throw_invariant(InvariantKind::FeatureBudget);
  ObliviousTree tree;
  // The cast cannot truncate: the size is 1..3 here.
  tree.depth = static_cast<uint8_t>(splits.size());
  tree.splits = std::move(splits);
  tree.leaves = leaves;
  return tree;
}

}  // namespace tq
