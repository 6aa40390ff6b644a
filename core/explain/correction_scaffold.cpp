/*
 * Builds correction tables laid out on the model's merged grids, one per requested support, for
 * cell refit to fill. For each axis it reads the raw feature's merged grid for the extent and maps
 * every model code of the axis's grid to its merged cell. The value buffer is sized to the product
 * of the extents. Allocation and length failures surface as CoreError::allocation_failed.
 */
#include "explain/correction_scaffold.h"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "explain/merged_grid.h"
#include "util/alloc.h"
#include "util/core_error.h"

namespace tq {

std::vector<CorrectionTable> correction_scaffold(const Model& model,
                                                 const std::vector<std::vector<uint32_t>>& supports) {
  // Built before the try, so a failure here is not remapped by the handlers below.
  const std::vector<MergedGrid> merged = build_merged_grids(model);
  try {
    std::vector<CorrectionTable> out;
    out.reserve(supports.size());
    for (const std::vector<uint32_t>& support : supports) {
      CorrectionTable table;
      table.axes = support;
      // An empty support leaves cells at 1: a table with a single value.
      uint64_t cells = 1;
      for (uint32_t a : support) {
        if (a >= model.provenance.size()) throw_internal("correction scaffold axis {} absent from provenance", a);
        const FeatureId r = model.provenance[a].raw;
        if (r >= merged.size()) throw_internal("merged grid missing raw feature {}", r);
        // The limit keeps borders.size() + 2 within u32.
        if (merged[r].borders.size() >= 4294967294ull) throw_internal("merged cell count exceeded u32");
        const uint32_t extent = static_cast<uint32_t>(merged[r].borders.size() + 2);
        table.shape.push_back(extent);
        if (__builtin_mul_overflow(cells, uint64_t{extent}, &cells)) {
          throw_internal("correction scaffold cell count overflowed u64");
        }
        if (a >= model.grids.size()) throw_internal("correction scaffold axis {} absent from grids", a);
        const unsigned n_bins = model.grids[a].n_bins;
        std::vector<uint32_t> b2c;
        b2c.reserve(n_bins);
        for (unsigned c = 0; c < n_bins; ++c) {
          // A grid with more than 256 codes throws here after codes 0 to 255 were mapped.
          if (c > 255) throw_internal("model bin exceeded u8 in correction scaffold");
          b2c.push_back(model_bin_to_merged_cell(merged[r], static_cast<uint8_t>(c)));
        }
        table.bin_to_cell.push_back(std::move(b2c));
      }
      // Where size_t is 32 bits, a u64 count that did not overflow can still exceed SIZE_MAX.
      if (cells > SIZE_MAX) throw_internal("correction scaffold cell count overflowed u64");
      table.values = alloc_buffer<double>(static_cast<size_t>(cells), "correction scaffold");
      out.push_back(std::move(table));
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("correction scaffold");
  } catch (const std::length_error&) {
    throw CoreError::allocation_failed("correction scaffold");
  }
}

std::vector<size_t> widen_u32_to_usize(std::span<const uint32_t> values) {
  try {
    return std::vector<size_t>(values.begin(), values.end());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("widened extents");
  }
}

}  // namespace tq
