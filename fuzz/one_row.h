#pragma once
// A one-row matrix for a decoded model whose codes come from the fuzz input,
// so that every leaf and the missing bin are reachable.
#include <cstdint>
#include <span>
#include <string_view>

#include "model/model.h"

inline tq::BinnedMatrix one_row(const tq::Model& m, std::span<const uint8_t> in) {
  tq::BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = 1;
  for (size_t j = 0; j < m.grids.size(); ++j) {
    const unsigned n_bins = m.grids[j].n_bins;
    const uint8_t b = in.empty() ? 0 : in[(j * 7) % in.size()];
    x.data.push_back({static_cast<uint8_t>(n_bins == 0 ? 0 : b % n_bins)});
  }
  return x;
}

inline tq::BinnedMatrix one_row(const tq::Model& m, std::string_view in) {
  return one_row(m, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}
