/*
 * Tests multiclass models: validation order, raw and softmax scoring through a binned matrix, and
 * the row-major path that bins raw values itself. three_classes builds three models over the same
 * two grids, each with the same single tree and differing only in f0, so each class's score is its
 * f0 plus the same leaf. The row-major tests compare bit patterns against binning with the shared
 * grids and scoring that matrix. They also check which models the row-major path refuses.
 */
#include "model/multiclass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::code_row_major;
using testing::expect_core_error;
using testing::grid_of;
using testing::matrix_for;
using testing::model_over;
using testing::random_correction_table;
using testing::random_row_major;
using testing::random_trees_model;
using testing::tree_of;

// Two axes with borders {1, 2} and {0}, and one tree of weight 1 whose leaves are 0.5 and -0.5.
Model class_model(float f0) {
  Model m = model_over({grid_of({1, 2}), grid_of({0})});
  m.f0 = f0;
  m.trees.push_back({1.0f, tree_of({{0, 1, true}}, {0.5f, -0.5f})});
  return m;
}

MultiClassModel three_classes() {
  MultiClassModel mc;
  mc.classes = {class_model(0.1f), class_model(0.2f), class_model(0.3f)};
  mc.class_labels = {"a", "b", "c"};
  return mc;
}

// Each case breaks one or more rules, and the expected error is the first one the validator meets.
// The version comes before the class count, the class count before the label count, and a class's
// own error before its grid difference from class 0.
TEST(MultiClass, ValidationReportsFirstFailure) {
  EXPECT_NO_THROW(validate_multiclass_model(three_classes()));
  using K = ErrorKind;
  const std::tuple<const char*, std::function<void(MultiClassModel&)>, K, std::string>
      cases[] =
          {
              {"version",
               [](MultiClassModel& m) {
    m.schema_version = 1;
    m.classes.clear();
               },
               K::Serialization, "serialization: multiclass schema_version 1 != build schema_version 2"},
              {"one class with wrong labels",
               [](MultiClassModel& m) {
    m.classes.resize(1);
    m.class_labels.clear();
               },
               K::InvalidInput, "invalid input: multiclass model must have >= 2 classes, got 1"},
      {"labels", [](MultiClassModel& m) { m.class_labels.pop_back(); }, K::ShapeMismatch,
       "shape mismatch: multiclass class_labels len 2 != class count 3"},
      {"class 0 model", [](MultiClassModel& m) { m.classes[0].f0 = NAN; }, K::InvalidInput,
       "invalid input: model f0 must be finite, got NaN"},
      {"class 2's own error before its grids",
       [](MultiClassModel& m) {
    m.classes[2].trees[0].second.depth = 2;
    m.classes[2].grids[0].borders[0] = 0.5f;
       },
       K::InvariantViolated, "invariant violated: FeatureBudget (I1: depth-3, ≤3 distinct raw features)"},
      {"one border differs", [](MultiClassModel& m) { m.classes[1].grids[0].borders[1] = 2.5f; }, K::ShapeMismatch,
       "shape mismatch: multiclass class 1 grids differ from class 0"},
      {"provenance differs", [](MultiClassModel& m) { m.classes[2].provenance[1].raw = 9; }, K::ShapeMismatch,
       "shape mismatch: multiclass class 2 provenance differ from class 0"},
      };
  // Each case starts from a fresh valid model, so only its own edit can fail.
  for (const auto& [label, mutate, kind, text] : cases) {
    MultiClassModel m = three_classes();
    mutate(m);
    expect_core_error([&] { validate_multiclass_model(m); }, kind, text, label);
  }
}

// Output is rows times classes in row-major order: entry r * 3 + k is row r's score for class k.
TEST(MultiClass, RawScoresAreRowMajorPerClass) {
  const MultiClassModel mc = three_classes();
  const BinnedMatrix x = matrix_for(mc.classes[0], {{0, 2, 3}, {1, 1, 2}});
  const std::vector<float> raw = multiclass_predict_raw(mc, x);
  ASSERT_EQ(raw.size(), 9u);
  const float leaf[] = {-0.5f, 0.5f, 0.5f};  // code 0 goes left (missing_left), code 1 left, 2+ right
  for (size_t r = 0; r < 3; ++r) {
    // With one tree and the same leaf in every class, each score is f0 plus the row's leaf. For
    // example, row 0 of class 1 is 0.2 + (-0.5).
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(raw[r * 3 + k], 0.0f + mc.classes[k].f0 + leaf[r]) << r << "," << k;
  }
  // Only class 0's grids are compared with the matrix.
  BinnedMatrix bad = x;
  bad.grids[1].borders[0] = 4.0f;
  expect_core_error([&] { multiclass_predict_raw(mc, bad); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: matrix grids do not match model grids");
  // No rows: empty results, but the matrix is still checked.
  const BinnedMatrix empty = matrix_for(mc.classes[0], {{}, {}});
  EXPECT_TRUE(multiclass_predict_raw(mc, empty).empty());
  EXPECT_TRUE(multiclass_predict_proba(mc, empty).empty());
  BinnedMatrix empty_bad = empty;
  // Dropping a column must still fail the shape check even though there are no rows to score.
  empty_bad.data.pop_back();
  expect_core_error([&] { multiclass_predict_proba(mc, empty_bad); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: matrix has 1 columns, model has 2 features");
}

// Probabilities are computed per row in f32 and compared exactly. The results show that equal
// logits share evenly, and that a NaN logit in the row or all -inf gives equal shares. A gap
// beyond 30 is clamped: the 1000 against 0 row gets exp(-30), while a gap of 3 is kept.
TEST(MultiClass, SoftmaxPerRowInF32) {
  const float inf = std::numeric_limits<float>::infinity();
  const float e30 = std::exp(-30.0f);
  const std::pair<std::vector<float>, std::vector<float>> cases[] = {
      {{0, 0, 0}, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      {{1000, 0}, {1.0f / (1.0f + e30), e30 / (1.0f + e30)}},
      {{NAN, 1}, {0.5f, 0.5f}},
      {{-inf, -inf, -inf, -inf}, {0.25f, 0.25f, 0.25f, 0.25f}},
      // m is +inf, so m = 0 and the term of +inf is clamped to exp(30).
      {{inf, 0}, {std::exp(30.0f) / (std::exp(30.0f) + 1.0f), 1.0f / (std::exp(30.0f) + 1.0f)}},
      {{2, -1}, {1.0f / (1.0f + std::exp(-3.0f)), std::exp(-3.0f) / (1.0f + std::exp(-3.0f))}},
  };
  for (const auto& [raw, want] : cases) {
    // Each class scores its f0 only (no trees), so the raw row is exactly `raw`.
    MultiClassModel mc;
    for (float z : raw) {
      Model m = model_over({grid_of({})});
      m.f0 = z;
      mc.classes.push_back(m);
      mc.class_labels.push_back("c");
    }
    // One axis with an empty grid, scored on a single row with code 0.
    const BinnedMatrix x = matrix_for(mc.classes[0], {{0}});
    const std::vector<float> p = multiclass_predict_proba(mc, x);
    ASSERT_EQ(p.size(), want.size());
    for (size_t k = 0; k < p.size(); ++k) EXPECT_EQ(p[k], want[k]) << ::testing::PrintToString(raw) << " class " << k;
  }
}

// One class over the shared grids: random trees (each class cutting at its
// own borders) and two correction tables.
Model random_class(std::mt19937_64& rng, const std::vector<BorderGrid>& grids, size_t n_trees) {
  // Adds two correction tables, each over an axis pair made of axis i or i + 1 and the last axis.
  Model m = random_trees_model(rng, grids, n_trees);
  const size_t n_axes = grids.size();
  CorrectionBank bank;
  for (size_t i = 0; i < 2; ++i) {
    bank.tables.push_back(random_correction_table(
        rng, grids, {static_cast<uint32_t>(i + rng() % 2), static_cast<uint32_t>(n_axes - 1)}, 1, 4));
  }
  m.correction = bank;
  return m;
}

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// Raw rows scored in place for every class at once give the bits of binning
// them with class 0's grids and predicting from that matrix, logits and
// probabilities, across row-block boundaries.
TEST(MultiClass, RowMajorMatchesTheServingMatrix) {
  // The row counts include zero, one, either side of 512, and one past 3 × 512, so row-block edges
  // are crossed.
  std::mt19937_64 rng(23);
  const std::array<size_t, 6> row_counts = {0, 1, 511, 512, 513, 1537};
  for (size_t rep = 0; rep < 9; ++rep) {
    // Repetitions cycle through 2, 3 and 5 classes. The first three use 5 trees per class and the
    // rest 60. Odd repetitions drop the corrections and pad each row with one unused column.
    const size_t k = std::array<size_t, 3>{2, 3, 5}[rep % 3];
    const size_t n_axes = 4;
    std::vector<BorderGrid> grids;
    for (size_t j = 0; j < n_axes; ++j) {
      // Axis 0 has a single border; the other axes have 1 to 253 borders at consecutive integers
      // from -10.
      const size_t nb = j == 0 ? 1 : std::uniform_int_distribution<size_t>(1, 253)(rng);
      std::vector<float> borders(nb);
      std::iota(borders.begin(), borders.end(), -10.0f);
      grids.push_back(grid_of(borders));
    }
    MultiClassModel mc;
    for (size_t c = 0; c < k; ++c) {
      mc.classes.push_back(random_class(rng, grids, rep < 3 ? 5 : 60));
      if (rep % 2 == 1) mc.classes.back().correction.reset();
      mc.class_labels.push_back("c" + std::to_string(c));
    }
    ASSERT_NO_THROW(validate_multiclass_model(mc));
    ASSERT_TRUE(multiclass_row_major_supported(mc));
    for (size_t n_rows : row_counts) {
      const size_t stride = n_axes + rep % 2;
      const std::vector<float> values = random_row_major(rng, n_rows, stride, -13);
      // Binning the same values with the shared grids gives the matrix that the reference path
      // scores.
      std::vector<std::vector<uint8_t>> cols = code_row_major(values, n_rows, stride, grids);
      const BinnedMatrix x = matrix_for(mc.classes[0], std::move(cols));
      for (bool proba : {false, true}) {
        const std::vector<float> want = proba ? multiclass_predict_proba(mc, x) : multiclass_predict_raw(mc, x);
        const std::vector<float> got = multiclass_predict_row_major(mc, values.data(), n_rows, stride, proba);
        ASSERT_EQ(got.size(), n_rows * k);
        for (size_t i = 0; i < got.size(); ++i) {
          // Bits are compared so that -0.0 against 0.0 fails and equal NaNs match, where == would
          // judge both the other way.
          ASSERT_EQ(bits(got[i]), bits(want[i])) << rep << " rows " << n_rows << " at " << i << " proba " << proba;
        }
      }
    }
  }
}

// Classes that read bins beyond class 0's grids, or a grid the coder cannot
// reduce, keep the serving matrix.
TEST(MultiClass, RowMajorRefusesWhatItCannotScoreExactly) {
  // Each refusal is checked on a fresh three_classes model, so a single edit flips the answer each
  // time; a model with no classes at all is refused too.
  MultiClassModel mc = three_classes();
  EXPECT_TRUE(multiclass_row_major_supported(mc));
  mc.classes[2].trees.push_back({1.0f, tree_of({{2, 1, false}}, {})});
  EXPECT_FALSE(multiclass_row_major_supported(mc));
  mc = three_classes();
  mc.classes[1].trees.push_back({1.0f, tree_of({{1, 3, false}}, {})});
  EXPECT_FALSE(multiclass_row_major_supported(mc));
  mc = three_classes();
  // A NaN border in class 0's grid is enough to be refused.
  mc.classes[0].grids[0].borders[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(multiclass_row_major_supported(mc));
  EXPECT_FALSE(multiclass_row_major_supported(MultiClassModel{}));
}

}  // namespace
}  // namespace tq
