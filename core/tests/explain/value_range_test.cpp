/*
 * Checks the range guards that run before a bank or model is decomposed. require_finite_bank scans
 * the figures of a bank in a fixed order. The first one that is not finite decides the error:
 * InvalidInput with the refusal text for an infinity, InternalBug for a NaN.
 * require_squarable_terms refuses correction values whose square overflows a double. Every case
 * starts from a fresh copy of a small bank or model, changes it, and compares the error text
 * exactly.
 */
#include "explain/value_range.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error_capture.h"
#include "explain/correction_scaffold.h"
#include "model_fixtures.h"

namespace tq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargest = std::numeric_limits<double>::max();

// The full InvalidInput message; expect_core_error compares it as a whole, so `what` must match
// the guard's wording word for word.
std::string refusal(const std::string& what) { return "invalid input: values too large to decompose: " + what; }

// A bank with a figure of every kind: a dense table over [0], a sparse one
// over [0, 1] and a factored one of two boxes over [0, 1, 2].
TableBank small_bank() {
  TableBank b;
  b.intercept = 1.5;
  b.effects_mean = 0.5;
  RawTable one;
  one.feature_set = FeatureSet::of({0});
  one.values = new_dense_tensor(std::vector<uint64_t>{3});
  // Flat cell 1 of three: cells 0 and 2 stay 0, which the cases below overwrite or add onto.
  tensor_add_flat(one.values, 1, 2.0);
  one.variance = 0.25;
  RawTable pair;
  pair.feature_set = FeatureSet::of({0, 1});
  // The sparse table has two stored pairs, flat cells 4 and 7 of the 3×3 grid; the cases reach
  // them as pairs[0] and pairs[1].
  pair.values = new_sparse_tensor(std::vector<uint64_t>{3, 3});
  tensor_add_flat(pair.values, 4, -1.0);
  tensor_add_flat(pair.values, 7, 3.0);
  pair.variance = 0.5;
  b.raw_tables = {one, pair};
  FactoredTable triple;
  triple.feature_set = FeatureSet::of({0, 1, 2});
  // Box 0 keeps its default octants and box 1 is all 0.125, so the factored cases can spoil either
  // box.
  triple.boxes.resize(2);
  triple.boxes[1].octants.fill(0.125);
  triple.variance = 0.75;
  b.factored_tables = {triple};
  return b;
}

// Each figure of the bank that is not finite is named, the first in the
// order intercept, tables' mean, tables in bank order (values before
// variance), total variance: an infinity as the caller's values overflowing
// (also when a NaN stands beside it), a NaN alone as a fault of the code;
// the largest finite values pass.
TEST(ValueRange, BankFiguresThatAreNotFiniteAreNamed) {
  struct Case {
    const char* name;
    std::function<void(TableBank&)> change;
    // At most one of these two is set; when both are null the bank must pass.
    const char* overflows;     // InvalidInput, refusal(overflows)
    const char* not_a_number;  // InternalBug, "internal bug: " + not_a_number
  };
  const std::vector<Case> cases{
      {"finite", [](TableBank&) {}, nullptr, nullptr},
      {"largest finite values",
       [](TableBank& b) {
    // One extreme value of each figure kind, dense, sparse and factored. They are added to cells
    // that hold 0, so each cell holds exactly ±kLargest.
    b.intercept = -kLargest;
    tensor_add_flat(b.raw_tables[0].values, 2, kLargest);
    tensor_add_flat(b.raw_tables[1].values, 8, -kLargest);
    b.factored_tables[0].boxes[0].octants[3] = kLargest;
       },
       nullptr, nullptr},
      {"intercept infinite", [](TableBank& b) { b.intercept = kInf; }, "the intercept overflows", nullptr},
      {"intercept NaN before a NaN mean",
       [](TableBank& b) {
    b.intercept = kNaN;
    b.effects_mean = kNaN;
       },
       nullptr, "the intercept is not a number"},
      {"intercept NaN before an infinite mean",
       [](TableBank& b) {
    // -NaN is still a NaN. The intercept comes first in the scan, so the infinite mean after it is
    // never reached.
    b.intercept = -kNaN;
    b.effects_mean = kInf;
       },
       nullptr, "the intercept is not a number"},
      {"mean of the tables -inf", [](TableBank& b) { b.effects_mean = -kInf; }, "the mean of the tables overflows",
       nullptr},
      {"mean of the tables NaN", [](TableBank& b) { b.effects_mean = kNaN; }, nullptr,
       "the mean of the tables is not a number"},
      {"dense cell infinite before a later table's",
       [](TableBank& b) {
    // Table 0's values come before table 1, so the later infinite variance is not the one named.
    tensor_add_flat(b.raw_tables[0].values, 0, kInf);
    b.raw_tables[1].variance = kInf;
       },
       "the values of FeatureSet([0]) overflow", nullptr},
      {"dense cell -NaN", [](TableBank& b) { b.raw_tables[0].values.dense[2] = -kNaN; }, nullptr,
       "a value of FeatureSet([0]) is not a number"},
      {"dense cell NaN before an infinite one",
       [](TableBank& b) {
    // Within one table's values an infinity outranks a NaN: the overflow is named even though the
    // NaN sits in an earlier cell.
    b.raw_tables[0].values.dense[0] = kNaN;
    b.raw_tables[0].values.dense[2] = -kInf;
       },
       "the values of FeatureSet([0]) overflow", nullptr},
      {"dense cell NaN before a NaN variance",
       [](TableBank& b) {
    // Values are checked before the variance of the same table, so the values' NaN is named.
    b.raw_tables[0].values.dense[1] = kNaN;
    b.raw_tables[0].variance = kNaN;
       },
       nullptr, "a value of FeatureSet([0]) is not a number"},
      {"sparse cell NaN", [](TableBank& b) { b.raw_tables[1].values.pairs[1].value = kNaN; }, nullptr,
       "a value of FeatureSet([0, 1]) is not a number"},
      {"sparse cell NaN before an infinite one",
       [](TableBank& b) {
    b.raw_tables[1].values.pairs[0].value = kNaN;
    b.raw_tables[1].values.pairs[1].value = kInf;
       },
       "the values of FeatureSet([0, 1]) overflow", nullptr},
      {"raw variance infinite", [](TableBank& b) { b.raw_tables[1].variance = kInf; },
       "the variance of FeatureSet([0, 1]) overflows", nullptr},
      {"raw variance NaN", [](TableBank& b) { b.raw_tables[1].variance = kNaN; }, nullptr,
       "the variance of FeatureSet([0, 1]) is not a number"},
      {"octant of the first box NaN", [](TableBank& b) { b.factored_tables[0].boxes[0].octants[6] = kNaN; }, nullptr,
       "a value of FeatureSet([0, 1, 2]) is not a number"},
      {"octant NaN before an infinite octant of a later box",
       [](TableBank& b) {
    b.factored_tables[0].boxes[0].octants[0] = kNaN;
    b.factored_tables[0].boxes[1].octants[7] = kInf;
       },
       "the values of FeatureSet([0, 1, 2]) overflow", nullptr},
      {"factored variance -inf", [](TableBank& b) { b.factored_tables[0].variance = -kInf; },
       "the variance of FeatureSet([0, 1, 2]) overflows", nullptr},
      {"factored variance NaN", [](TableBank& b) { b.factored_tables[0].variance = kNaN; }, nullptr,
       "the variance of FeatureSet([0, 1, 2]) is not a number"},
      {"finite variances whose total overflows",
       [](TableBank& b) {
    // Each variance is finite, but kLargest + kLargest passes the largest double, so only the
    // total is named.
    b.raw_tables[0].variance = kLargest;
    b.factored_tables[0].variance = kLargest;
       },
       "the total variance overflows", nullptr},
      {"finite variances whose sums overflow both ways",
       [](TableBank& b) {
    // Two +kLargest and two -kLargest variances; the copied factored table supplies the second
    // negative one. The expected report is the NaN one, not an overflow.
    b.raw_tables[0].variance = kLargest;
    b.raw_tables[1].variance = kLargest;
    b.factored_tables[0].variance = -kLargest;
    b.factored_tables.push_back(b.factored_tables[0]);
       },
       nullptr, "the total variance is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bank per case, so no change leaks into the next.
    TableBank b = small_bank();
    c.change(b);
    if (c.overflows != nullptr) {
      testing::expect_core_error([&] { require_finite_bank(b); }, ErrorKind::InvalidInput, refusal(c.overflows));
    } else if (c.not_a_number != nullptr) {
      testing::expect_core_error([&] { require_finite_bank(b); }, ErrorKind::InternalBug,
                                 std::string("internal bug: ") + c.not_a_number);
    } else {
      EXPECT_NO_THROW(require_finite_bank(b));
    }
  }
}

// A term must have a finite square: correction values up to about 1.34e154
// pass, larger ones are named by table and value; tree terms, products of
// two f32, always pass.
TEST(ValueRange, TermsMustHaveFiniteSquares) {
  // Two axes, with two and one borders, giving the correction scaffold below small tables to fill.
  Model m = testing::model_over({testing::grid_of({0.5f, 1.5f}), testing::grid_of({0.5f})});
  const float big = std::numeric_limits<float>::max();
  // The largest tree term is alpha × leaf = FLT_MAX² ≈ 1.16e77, whose square ≈ 1.34e154 is still
  // finite, so the guard accepts it.
  m.trees.emplace_back(-big, testing::tree_of({{0, 1, true}}, {big, -big}));
  EXPECT_NO_THROW(require_squarable_terms(m));
  m.correction = CorrectionBank{correction_scaffold(m, {{0}, {0, 1}})};
  EXPECT_NO_THROW(require_squarable_terms(m));
  // 1.3e154 lies just under √DBL_MAX ≈ 1.3408e154, so its square stays finite; 1.35e154 in the
  // loop lies just over.
  m.correction->tables[0].values.assign(m.correction->tables[0].values.size(), -1.3e154);
  m.correction->tables[1].values.assign(m.correction->tables[1].values.size(), 1.3e154);
  EXPECT_NO_THROW(require_squarable_terms(m));
  for (double v : {1.35e154, -1e155, kLargest}) {
    SCOPED_TRACE(v);
    // A copy, so `m` keeps its passing values for the next v.
    Model over = m;
    // Two offending cells are set, yet only value 2 is named: the first one met in table order.
    over.correction->tables[1].values[2] = v;
    over.correction->tables[1].values[4] = v;
    testing::expect_core_error([&] { require_squarable_terms(over); }, ErrorKind::InvalidInput,
                               refusal("the square of correction table 1 value 2 overflows"));
  }
}

}  // namespace
}  // namespace tq
