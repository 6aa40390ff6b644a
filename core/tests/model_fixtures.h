#pragma once
// Small hand-built models and matrices shared by the model-core tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/core_error.h"
#include "model/model.h"

namespace tq::testing {

inline BorderGrid grid_of(std::vector<float> borders) {
  BorderGrid g;
  g.n_bins = static_cast<uint16_t>(borders.empty() ? 1 : borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

inline ObliviousTree tree_of(std::vector<Split> splits, std::array<float, 8> leaves) {
  ObliviousTree t;
  t.depth = static_cast<uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// A model over axes of the given grids, all numeric with raw id = axis.
inline Model model_over(std::vector<BorderGrid> grids) {
  Model m;
  for (size_t j = 0; j < grids.size(); ++j) {
    m.provenance.push_back({static_cast<FeatureId>(j), AxisKind::numeric()});
    m.schema.feature_names.push_back("f" + std::to_string(j));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  m.grids = std::move(grids);
  return m;
}

inline BinnedMatrix matrix_for(const Model& m, std::vector<std::vector<uint8_t>> columns) {
  BinnedMatrix x;
  x.n_rows = columns.empty() ? 0 : static_cast<uint32_t>(columns[0].size());
  x.data = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

// Asserts that `fn` throws a CoreError of `kind` whose full text is `text`.
inline void expect_core_error(const std::function<void()>& fn, ErrorKind kind, const std::string& text,
                              const std::string& label = "") {
  SCOPED_TRACE(label);
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const CoreError& e) {
    EXPECT_EQ(e.display(), text);
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.display();
  }
}

}  // namespace tq::testing
