#pragma once
// Hand-made table banks for the rating export tests.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "explain/table_bank.h"
#include "model/model.h"

namespace tq::testing {

inline TableAxis rating_axis(uint32_t raw, std::vector<float> borders) {
  const auto cells = static_cast<uint32_t>(borders.size() + 2);
  return {std::move(borders), raw, cells};
}

// A raw table over the given axes with dense values and support 1, 2, 3, ...
inline RawTable dense_raw_table(std::vector<TableAxis> axes, std::vector<double> values, double variance) {
  RawTable t;
  std::vector<FeatureId> ids;
  for (const TableAxis& a : axes) {
    ids.push_back(a.raw);
    t.values.shape.push_back(a.cells);
  }
  t.feature_set = FeatureSet::of(ids);
  t.axes = std::move(axes);
  t.values.dense = std::move(values);
  t.support.shape = t.values.shape;
  for (size_t i = 0; i < t.values.dense.size(); ++i) t.support.dense.push_back(static_cast<double>(i + 1));
  t.variance = variance;
  return t;
}

// The same table stored sparsely (zeros dropped).
inline RawTable as_sparse(RawTable t) {
  t.values.storage = EffectTensor::Storage::Sparse;
  for (size_t i = 0; i < t.values.dense.size(); ++i) {
    if (t.values.dense[i] != 0.0) t.values.pairs.push_back({i, t.values.dense[i]});
  }
  t.values.dense.clear();
  return t;
}

// Schema and provenance of `n` numeric features with raw id = axis, named f0, f1, ...
struct RatingModelParts {
  ModelSchema schema;
  std::vector<AxisProvenance> provenance;
};

inline RatingModelParts rating_model_parts(size_t n, Link link = Link::Log) {
  RatingModelParts p;
  for (size_t j = 0; j < n; ++j) {
    p.schema.feature_names.push_back("f" + std::to_string(j));
    p.schema.feature_kinds.push_back(AxisKind::numeric());
    p.provenance.push_back({static_cast<FeatureId>(j), AxisKind::numeric()});
  }
  p.schema.objective.link = link;
  return p;
}

}  // namespace tq::testing
