#pragma once
// Small model fixtures shared by the document tests and the fuzz seeds. Both
// models pass model validation.
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace tq::fixtures {

// f0 0.5; one depth-1 tree (alpha 0.1) on a numeric axis with three borders;
// identity link, squared error; no encoders, labels or correction.
inline Model small_model() {
  Model m;
  m.f0 = 0.5f;
  ObliviousTree t;
  t.splits = {Split{0, 2, false}};
  t.leaves = {-1.25f, 0.75f, 0, 0, 0, 0, 0, 0};
  t.depth = 1;
  m.trees.emplace_back(0.1f, t);
  m.grids = {BorderGrid{{1.5f, 2.5f, 4.0f}, 5, 0}};
  m.provenance = {AxisProvenance{0, AxisKind::numeric()}};
  m.schema.feature_names = {"x0"};
  m.schema.feature_kinds = {AxisKind::numeric()};
  return m;
}

// Every optional part present: two numeric axes and one categorical axis
// with its encoder, an approximate mode, class labels, a Tweedie objective
// and a correction table.
inline Model rich_model() {
  Model m;
  m.f0 = -0.375f;
  ObliviousTree a;
  a.splits = {Split{0, 2, true}, Split{2, 1, false}};
  a.leaves = {0.5f, -0.25f, 1e-7f, 3.0f, -0.0f, 1e13f, 0.1f, -2.0f};
  a.depth = 2;
  ObliviousTree b;
  b.splits = {Split{1, 1, false}, Split{0, 3, true}, Split{2, 2, true}};
  b.leaves = {1, 2, 3, 4, 5, 6, 7, 8};
  b.depth = 3;
  m.trees = {{0.1f, a}, {1e-6f, b}};
  m.grids = {BorderGrid{{-1.5f, 0.25f, 3.0f}, 5, 0}, BorderGrid{{10.0f}, 3, 0}, BorderGrid{{0.1f, 0.5f}, 4, 0}};
  m.provenance = {AxisProvenance{0, AxisKind::numeric()}, AxisProvenance{1, AxisKind::numeric()},
                  AxisProvenance{2, AxisKind::categorical(0)}};
  m.link = Link::Log;
  m.mode.tag = ExactnessMode::Tag::Approximate;
  m.mode.reason = "bagged \"soup\"\twith\\refit";
  m.schema.feature_names = {"x0", "x1", "colour"};
  m.schema.feature_kinds = {AxisKind::numeric(), AxisKind::numeric(), AxisKind::categorical(0)};
  CatEncoder e;
  e.raw = 2;
  e.id = 0;
  e.levels = {CatLevel{"red", {"crimson", "ruby"}, 0.25f, 1, 12.0f}, CatLevel{"grün", {}, -0.5f, 2, 3.5f}};
  e.base = 0.1f;
  e.config.leakage.tag = LeakageScheme::Tag::KFold;
  e.config.leakage.k = 4;
  e.config.smooth.tag = Smooth::Tag::Fixed;
  e.config.smooth.m = 2.5f;
  e.config.target = TsTarget::LogMean;
  e.config.target_borders = 300;
  e.config.one_hot_max_size = 70000;
  m.schema.cat_encoders.encoders = {e};
  m.schema.class_labels = std::vector<std::string>{"no", "yes"};
  m.schema.objective = ObjectiveTag{Link::Log, LossKind::Tweedie, 1.5f};
  CorrectionTable ct;
  ct.axes = {0, 2};
  ct.shape = {2, 3};
  ct.bin_to_cell = {{0, 0, 1, 1, 1}, {0, 1, 2, 2}};
  ct.values = {0.1, -0.0, 1e16, 1e-300, 2.5, -7.0};
  m.correction = CorrectionBank{{ct}};
  return m;
}

// Three classes over the rich model's axes.
inline MultiClassModel rich_multiclass() {
  MultiClassModel mc;
  for (int k = 0; k < 3; ++k) {
    Model m = rich_model();
    m.f0 = 0.25f * static_cast<float>(k);
    m.link = Link::Identity;
    m.schema.objective = ObjectiveTag{Link::Identity, LossKind::Softmax, std::nullopt};
    m.schema.class_labels.reset();
    m.mode = ExactnessMode{};
    m.correction.reset();
    mc.classes.push_back(m);
  }
  mc.class_labels = {"a", "b", "c"};
  return mc;
}

}  // namespace tq::fixtures
