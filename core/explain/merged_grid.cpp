/*
 * Reduces each raw feature's model grid to the borders that some split uses, and maps between
 * model bin codes and the resulting merged cells. build_merged_grids checks that raw ids and axes
 * pair one to one, gathers each split's border index per raw feature, and copies those borders out
 * in ascending order. The other functions read the resulting vector, indexed by raw id. Single
 * lookups, the 256-entry lookup table, table axes and bank grids all size a grid as its used
 * borders plus 2.
 */
#include "explain/merged_grid.h"

#include <cstdint>
#include <new>
#include <optional>
#include <set>

#include "util/core_error.h"

namespace tq {

std::vector<MergedGrid> build_merged_grids(const Model& model) {
  try {
    const size_t n = model.provenance.size();
    // slot[r] records which axis carries raw id r; a second axis naming the same r is refused
    // below.
    std::vector<std::optional<size_t>> slot(n);
    for (size_t i = 0; i < n; ++i) {
      const AxisProvenance& p = model.provenance[i];
      if (p.kind.tag == AxisKind::Tag::Missing) {
        throw_config("explain does not support a standalone Missing axis kind");
      }
      const uint64_t r = p.raw;
      if (r >= n) throw_config("raw feature id {} out of range 0..{} (v1 explain)", r, n);
      if (slot[r]) throw_config("raw feature {} maps to >1 axis (unsupported in v1 explain)", r);
      slot[r] = i;
    }

    // std::set keeps each raw feature's border indices distinct and ascending, the order
    // MergedGrid promises and the cell lookups rely on.
    std::vector<std::set<uint64_t>> used(n);
    for (const auto& entry : model.trees) {
      for (const Split& s : entry.second.splits) {
        const uint64_t a = s.axis;
        const unsigned t = s.bin_le;
        if (a >= n) throw_internal("split axis {} absent from provenance", a);
        if (t == 0) throw_internal("split bin_le 0 has no interior border");
        if (a >= model.grids.size()) throw_internal("split axis {} absent from grids", a);
        if (t - 1 >= model.grids[a].borders.size()) throw_internal("split bin_le {} escapes grid borders", t);
        const FeatureId raw = model.provenance[a].raw;
        if (raw >= used.size()) throw_internal("raw feature escaped border-index table");
        // A split with bin_le t uses border t - 1, so bin_le 3 adds index 2; the t == 0 check
        // above keeps this from wrapping.
        used[raw].insert(t - 1);
      }
    }

    std::vector<MergedGrid> out(n);
    for (size_t r = 0; r < n; ++r) {
      // With every raw id below n and none repeated, the n axes fill all n slots.
      if (!slot[r]) throw_internal("raw feature {} has no axis", r);
      const size_t a = *slot[r];
      if (a >= model.grids.size()) throw_internal("merged-grid axis absent from model grids");
      const BorderGrid& g = model.grids[a];
      if (g.n_bins == 0) throw_invalid_input("model grid {} has n_bins=0", a);
      MergedGrid& m = out[r];
      for (uint64_t idx : used[r]) {
        if (idx >= g.borders.size()) throw_internal("merged border index escaped grid borders");
        m.border_indices.push_back(idx);
        m.borders.push_back(g.borders[idx]);
      }
      m.axis = a;
      m.n_bins = g.n_bins;
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("merged grids");
  }
}

uint32_t model_bin_to_merged_cell(const MergedGrid& grid, uint8_t code) {
  if (code >= grid.n_bins) {
    throw_invalid_input("model bin {} outside grid n_bins {} for axis {}", code, grid.n_bins, grid.axis);
  }
  if (code == 0) return 0;
  // Indices i <= code - 2, compared as signed numbers (code 1 counts none).
  const int64_t limit = static_cast<int64_t>(code) - 2;
  uint64_t below = 0;
  for (uint64_t i : grid.border_indices) {
    if (i <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(i) <= limit) ++below;
  }
  // For example, with indices {2, 5}, code 4 gives limit 2 and one index at or below it, so cell
  // 2; code 1 gives cell 1.
  const uint64_t cell = 1 + below;
  if (cell > 0xFFFFFFFFull) throw_internal("merged cell id exceeded u32");
  return static_cast<uint32_t>(cell);
}

uint8_t representative_model_bin(std::span<const uint64_t> border_indices, uint64_t cell) {
  // Cells 0 and 1 are represented by codes 0 and 1; cell k >= 2 starts just after border
  // border_indices[k - 2], so indices {2, 5} and cell 2 give code 4.
  if (cell <= 1) return static_cast<uint8_t>(cell);
  if (cell - 2 >= border_indices.size()) throw_internal("merged cell escaped border index");
  const uint64_t i = border_indices[cell - 2];
  // Capping at 253 keeps i + 2 within 255.
  if (i > 253) throw_internal("representative model bin exceeded u8");
  return static_cast<uint8_t>(i + 2);
}

TableAxis table_axis_for_raw(const std::vector<MergedGrid>& grids, uint32_t raw) {
  if (raw >= grids.size()) throw_internal("merged grid missing raw feature {}", raw);
  const MergedGrid& g = grids[raw];
  // Below 2^32 - 2 borders, borders + 2 still fits in u32.
  if (g.borders.size() >= 4294967294ull) throw_internal("merged cell count exceeded u32");
  try {
    return TableAxis{g.borders, raw, static_cast<uint32_t>(g.borders.size() + 2)};
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("table axis");
  }
}

std::vector<TableAxis> table_axes_for_support(const std::vector<MergedGrid>& grids, std::span<const uint32_t> raw_ids) {
  std::vector<TableAxis> out;
  try {
    out.reserve(raw_ids.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("table axis");
  }
  for (uint32_t r : raw_ids) out.push_back(table_axis_for_raw(grids, r));
  return out;
}

std::vector<BorderGrid> merged_border_grids(const std::vector<MergedGrid>& grids) {
  try {
    std::vector<BorderGrid> out;
    out.reserve(grids.size());
    for (const MergedGrid& g : grids) {
      // 65533 borders plus 2 is 65535, the largest u16.
      if (g.borders.size() > 65533) throw_internal("merged grid n_bins exceeded u16");
      BorderGrid b;
      b.borders = g.borders;
      b.n_bins = static_cast<uint16_t>(g.borders.size() + 2);
      // Merged cell 0 holds the missing code 0, so the bank's missing bin is 0.
      b.missing_bin = 0;
      out.push_back(std::move(b));
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("merged border grids");
  }
}

std::vector<uint32_t> merged_cell_lookup(const MergedGrid& grid) {
  std::vector<uint32_t> lut(256, kNoCell);
  // Codes are u8, so at most 256 entries can be filled.
  const unsigned n = grid.n_bins < 256 ? grid.n_bins : 256;
  if (n > 0) lut[0] = 0;
  size_t next = 0;  // border indices passed so far (they ascend)
  for (unsigned c = 1; c < n; ++c) {
    // Cell of code c: 1 + #{i <= c - 2}.
    while (c >= 2 && next < grid.border_indices.size() && grid.border_indices[next] <= c - 2) ++next;
    // This gives the same cells as model_bin_to_merged_cell in one pass, because next only moves
    // forward as c grows. With indices {2, 5}, codes 1..3 map to cell 1, codes 4..6 to cell 2, and
    // codes 7 and up to cell 3.
    lut[c] = static_cast<uint32_t>(1 + next);
  }
  return lut;
}

}  // namespace tq
