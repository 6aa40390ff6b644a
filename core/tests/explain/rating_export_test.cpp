/*
 * Checks rating_basis_export, which turns a table bank into a rating export. Raw tables are copied
 * as dense lists with names, axes, shapes and Sobol shares, and sorted by share; a table named in
 * the rating basis has its reference cell's value moved into f0; relativities exist only under the
 * log link; factored boxes become thresholds. small_bank is the shared bank, export_of draws
 * schema and provenance from rating_model_parts, and table_on finds a table by feature set. Error
 * tests pin the kind and text of each refusal, and a randomized test checks that rebasing keeps
 * every prediction.
 */
#include "explain/rating_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "explain/bank_score.h"
#include "explain/factored_table.h"
#include "error_capture.h"
#include "explain_fixtures.h"
#include "model_fixtures.h"
#include "rating_fixtures.h"
#include "util/call_stop.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

using testing::dense_raw_table;
using testing::expect_core_error;
using testing::rating_axis;

// Raw tables [0] (4 cells), [0, 2] (4 x 3) and [1] (3 cells), factored [0, 1, 2].
TableBank small_bank() {
  // Variances 1, 3 and 2 on the raw tables plus 0.5 on the factored one make a total of 6.5, so
  // the export order is [0, 2], [1], [0].
  TableBank bank;
  bank.intercept = 1.5;
  bank.raw_tables.push_back(dense_raw_table({rating_axis(0, {1.0f, 2.0f})}, {0.25, 0.5, -0.25, 0.75}, 1.0));
  std::vector<double> v02(12);
  // The values run from -0.5 to 0.875 in steps of 0.125.
  for (size_t i = 0; i < v02.size(); ++i) v02[i] = 0.125 * static_cast<double>(i) - 0.5;
  bank.raw_tables.push_back(
      dense_raw_table({rating_axis(0, {1.0f, 2.0f}), rating_axis(2, {3.0f})}, std::move(v02), 3.0));
  bank.raw_tables.push_back(dense_raw_table({rating_axis(1, {0.5f})}, {0.0, 2.0, -2.0}, 2.0));
  FactoredTable f;
  f.feature_set = FeatureSet::of({0, 1, 2});
  f.axes = {rating_axis(0, {1.0f, 2.0f}), rating_axis(1, {0.5f}), rating_axis(2, {3.0f})};
  FactoredBox box;
  // Masks {1,1,1,0}, {0,1,0} and {1,1,0} over borders {1, 2}, {0.5} and {3} give thresholds 2.0,
  // 0.5 and 3.0 with missing_left true, false, true, as checked below.
  box.low_masks = {std::vector<uint8_t>{1, 1, 1, 0}, {0, 1, 0}, {1, 1, 0}};
  box.octants = {1, -1, 2, -2, 3, -3, 4, -4};
  f.boxes.push_back(box);
  f.variance = 0.5;
  bank.factored_tables.push_back(f);
  return bank;
}

// The mode defaults to exact; the fixture names the three raw features f0, f1 and f2.
RatingExport export_of(const TableBank& bank, const RatingBasis* basis, Link link = Link::Log,
                       const ExactnessMode& mode = {}) {
  const testing::RatingModelParts p = testing::rating_model_parts(3, link);
  return rating_basis_export(bank, link, mode, p.schema, p.provenance, basis);
}

// Export order follows Sobol share, not bank order, so tests look tables up by feature set; an
// absent one throws.
const RatingTable& table_on(const RatingExport& e, const FeatureSet& s) {
  for (const RatingTable& t : e.tables) {
    if (t.feature_set == s) return t;
  }
  throw std::runtime_error("no such table");
}

// Ids must match in the same order, so {1, 0} never matches {0, 1}. Of the two references on {0,
// 1}, the first, {1, 2}, is returned; {1} has no reference, and an empty basis finds nothing.
TEST(FindReferenceCoord, ExactIdsFirstMatchWins) {
  const RatingBasis basis{{{{1, 0}, {7, 7}}, {{0, 1}, {1, 2}}, {{0, 1}, {3, 4}}, {{0}, {5}}}};
  const auto c01 = find_reference_coord(basis, FeatureSet::of({0, 1}));
  ASSERT_TRUE(c01.has_value());
  EXPECT_EQ(std::vector<uint32_t>(c01->begin(), c01->end()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ((*find_reference_coord(basis, FeatureSet::of({0})))[0], 5u);
  EXPECT_FALSE(find_reference_coord(basis, FeatureSet::of({1})).has_value());
  EXPECT_FALSE(find_reference_coord(RatingBasis{}, FeatureSet::of({0})).has_value());
}

TEST(RatingExport, WithoutBasisCopiesTheBankAndSortsBySobol) {
  const TableBank bank = small_bank();
  const RatingBasis empty;
  // A null basis and an empty one both leave every table unrebased.
  for (const RatingBasis* basis : {static_cast<const RatingBasis*>(nullptr), &empty}) {
    const RatingExport e = export_of(bank, basis);
    EXPECT_EQ(e.f0, 1.5);
    ASSERT_EQ(e.tables.size(), 3u);
    // variances 1, 3, 2 (+ 0.5 factored): shares 1/6.5, 3/6.5, 2/6.5
    EXPECT_EQ(e.tables[0].feature_set, FeatureSet::of({0, 2}));
    EXPECT_EQ(e.tables[1].feature_set, FeatureSet::of({1}));
    EXPECT_EQ(e.tables[2].feature_set, FeatureSet::of({0}));
    EXPECT_EQ(e.tables[0].sobol, 3.0 / 6.5);
    // Without a basis, values and support are the bank's dense lists unchanged.
    EXPECT_EQ(e.tables[2].values, bank.raw_tables[0].values.dense);
    EXPECT_EQ(e.tables[2].support, bank.raw_tables[0].support.dense);
    EXPECT_EQ(e.tables[0].shape, (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(e.tables[0].feature_names, (std::vector<std::string>{"f0", "f2"}));
    ASSERT_EQ(e.tables[0].axes.size(), 2u);
    EXPECT_EQ(e.tables[0].axes[1].name, "f2");
    EXPECT_EQ(e.tables[0].axes[1].borders, (std::vector<float>{3.0f}));
    EXPECT_EQ(e.tables[0].axes[1].cells, 3u);
    // The bank holds no band, so no table carries se_band.
    for (const RatingTable& t : e.tables) EXPECT_FALSE(t.se_band.has_value());
    ASSERT_EQ(e.factored.size(), 1u);
    // The factored table gets its own share, 0.5 / 6.5, but is listed apart from the raw tables.
    EXPECT_EQ(e.factored[0].sobol, 0.5 / 6.5);
    EXPECT_EQ(e.factored[0].feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
    ASSERT_EQ(e.factored[0].boxes.size(), 1u);
    EXPECT_EQ(e.factored[0].boxes[0].thresholds, (std::array<float, 3>{2.0f, 0.5f, 3.0f}));
    EXPECT_EQ(e.factored[0].boxes[0].missing_left, (std::array<bool, 3>{true, false, true}));
  }
}

TEST(RatingExport, RebasesTheReferenceCellIntoF0) {
  const TableBank bank = small_bank();
  // The first of two references on [0] is used.
  const RatingBasis basis{{{{0}, {2}}, {{0}, {1}}}};
  const RatingExport e = export_of(bank, &basis);
  const RatingTable& t = table_on(e, FeatureSet::of({0}));
  EXPECT_EQ(t.values, (std::vector<double>{0.5, 0.75, 0.0, 1.0}));
  EXPECT_EQ(e.f0, 1.5 - 0.25);
  // Relativities are exp of the rebased values, so the reference cell reads 1 and cell 3, at 1.0,
  // reads e.
  ASSERT_TRUE(t.relativities.has_value());
  EXPECT_EQ((*t.relativities)[2], 1.0);
  EXPECT_EQ((*t.relativities)[3], std::exp(1.0));
  // The bank is left as it was; other tables are not rebased.
  EXPECT_EQ(bank.raw_tables[0].values.dense[2], -0.25);
  EXPECT_EQ(table_on(e, FeatureSet::of({1})).values, bank.raw_tables[2].values.dense);
}

TEST(RatingExport, RebasesASparseTableIntoADenseList) {
  TableBank bank = small_bank();
  bank.raw_tables[2] = testing::as_sparse(bank.raw_tables[2]);  // [1]: 0, 2, -2 with cell 0 absent
  // Referencing stored cell 2 (value -2) adds 2 to each cell and moves -2 into f0.
  const RatingBasis on_stored{{{{1}, {2}}}};
  const RatingExport e = export_of(bank, &on_stored);
  EXPECT_EQ(table_on(e, FeatureSet::of({1})).values, (std::vector<double>{2.0, 4.0, 0.0}));
  EXPECT_EQ(e.f0, 1.5 - 2.0);
  // Cell 0 is not stored and reads as 0, so rebasing on it changes neither the table nor f0.
  const RatingBasis on_absent{{{{1}, {0}}}};
  const RatingExport e0 = export_of(bank, &on_absent);
  EXPECT_EQ(table_on(e0, FeatureSet::of({1})).values, (std::vector<double>{0.0, 2.0, -2.0}));
  EXPECT_EQ(e0.f0, 1.5);
}

TEST(RatingExport, RelativitiesOnlyUnderTheLogLinkClampedAndNanKept) {
  TableBank bank = small_bank();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values beyond ±30 are clamped before exp: 45 gives exp(30) and -45 gives exp(-30). NaN stays
  // NaN, and 0 gives 1.
  bank.raw_tables[0].values.dense = {45.0, -45.0, nan, 0.0};
  const RatingExport log = export_of(bank, nullptr, Link::Log);
  const std::vector<double>& rel = *table_on(log, FeatureSet::of({0})).relativities;
  EXPECT_EQ(rel[0], std::exp(30.0));
  EXPECT_EQ(rel[1], std::exp(-30.0));
  EXPECT_TRUE(std::isnan(rel[2]));
  EXPECT_EQ(rel[3], 1.0);
  // Under the identity and logit links, every table's relativities are absent.
  for (Link link : {Link::Identity, Link::Logit}) {
    for (const RatingTable& t : export_of(bank, nullptr, link).tables) EXPECT_FALSE(t.relativities.has_value());
  }
}

TEST(RatingExport, NamesFollowTheAxisThatCarriesTheRawId) {
  const TableBank bank = small_bank();
  testing::RatingModelParts p = testing::rating_model_parts(3);
  // Axis 0 carries raw 2, axis 1 raw 0, axis 2 raw 1.
  p.schema.feature_names = {"c", "a", "b"};
  // The name of raw id k is the schema name of the axis whose provenance raw is k: raw 0 is on
  // axis 1, named "a", and raw 2 is on axis 0, named "c".
  p.provenance[0].raw = 2;
  p.provenance[1].raw = 0;
  p.provenance[2].raw = 1;
  const RatingExport e = rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, nullptr);
  EXPECT_EQ(table_on(e, FeatureSet::of({0, 2})).feature_names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(table_on(e, FeatureSet::of({1})).axes[0].name, "b");
  EXPECT_EQ(e.factored[0].feature_names, (std::vector<std::string>{"a", "b", "c"}));
}

// One refused basis: a label, the basis, the expected error kind and the error's full text.
struct ErrorCase {
  const char* name;
  RatingBasis basis;
  ErrorKind kind;
  const char* text;
};

// The export looks at the stop request before every table but the first,
// raw or factored, and between blocks of a table's relativities: each bank
// below has one such look only, and with the request on ends with the exit
// error; with it off the same export runs.
TEST(RatingExport, StopsBetweenTablesAndBlocksOfRelativities) {
  std::vector<float> borders(255);
  for (size_t b = 0; b < borders.size(); ++b) borders[b] = static_cast<float>(b);
  // 66049 cells exceed one stop block, so the relativities take at least two blocks and one look
  // between them.
  ASSERT_GT(257u * 257u, kStopBlock);
  const FactoredTable factored = small_bank().factored_tables[0];
  const struct {
    const char* name;
    std::vector<RawTable> raw;
    std::vector<FactoredTable> factored;
  } cases[] = {
      {"relativities over two blocks",
       {dense_raw_table({rating_axis(0, borders), rating_axis(1, borders)}, std::vector<double>(257 * 257, 0.25),
                        1.0)},
       {}},
      {"a second raw table",
       {dense_raw_table({rating_axis(0, {1.0f})}, {0.0, 0.5, -0.5}, 1.0),
        dense_raw_table({rating_axis(1, {1.0f})}, {0.0, 0.25, -0.25}, 1.0)},
       {}},
      {"a factored table after a raw one",
       {dense_raw_table({rating_axis(0, {1.0f})}, {0.0, 0.5, -0.5}, 1.0)},
       {factored}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank;
    bank.raw_tables = c.raw;
    bank.factored_tables = c.factored;
    // With the stop on, the export fails with exactly the stopped-calls error's text.
    EXPECT_EQ(error_text_when_stopping([&] { (void)export_of(bank, nullptr); }), calls_stopped_error().display());
    const RatingExport done = export_of(bank, nullptr);
    // With the stop off, every raw and factored table reaches the export.
    EXPECT_EQ(done.tables.size() + done.factored.size(), c.raw.size() + c.factored.size());
  }
}

TEST(RatingExport, BasisErrors) {
  const TableBank bank = small_bank();
  // References are taken in order, so one on a factored set is refused before a later missing one.
  // Every reference is checked for presence before any coordinate is range-checked, so [1, 2] is
  // reported rather than the out-of-range 9 on [0]. A coord shorter than the table's order is a
  // shape mismatch.
  const ErrorCase cases[] = {
      {"unsorted ids never match",
       {{{{2, 0}, {0, 0}}}},
       ErrorKind::InvalidConfig,
       "invalid config: rating basis references support [2, 0] not present in the bank"},
      {"factored set, before a later bad reference",
       {{{{0, 1, 2}, {0, 0, 0}}, {{5}, {0}}}},
       ErrorKind::InvalidConfig,
       "invalid config: rating basis cannot rebase factored high-order effect [0, 1, 2]"},
      {"every reference checked before any table",
       {{{{0}, {9}}, {{1, 2}, {0, 0}}}},
       ErrorKind::InvalidConfig,
       "invalid config: rating basis references support [1, 2] not present in the bank"},
      {"coord shorter than the order",
       {{{{0, 2}, {1}}}},
       ErrorKind::ShapeMismatch,
       "shape mismatch: rating basis for order-2 table has 1 coordinates"},
  };
  for (const ErrorCase& c : cases) {
    expect_core_error([&] { export_of(bank, &c.basis); }, c.kind, c.text, c.name);
  }
}

// A reference cell outside its table is the caller's error, named by support,
// raw feature, cell count and coordinate, and found before any table is built.
TEST(RatingExport, BasisCoordinatesOutsideTheTable) {
  TableBank bank = small_bank();
  // An order-3 raw table over [1, 2, 3]: 3 x 3 x 5 cells.
  TableAxis a3 = rating_axis(3, {1.0f, 2.0f, 3.0f});
  // a3's three borders give 5 cells, so the added table has 3 x 3 x 5 = 45 cells.
  bank.raw_tables.push_back(dense_raw_table({rating_axis(1, {0.5f}), rating_axis(2, {3.0f}), a3},
                                            std::vector<double>(45, 0.25), 1.0));
  // Four raw features, so the schema has a name for raw 3; the lambda hides the file's export_of.
  const testing::RatingModelParts p = testing::rating_model_parts(4);
  auto export_of = [&](const TableBank& b, const RatingBasis* basis) {
    return rating_basis_export(b, Link::Log, {}, p.schema, p.provenance, basis);
  };
  // Each error names the support, the raw feature at the offending position, its cell count and
  // the coordinate. Positions are checked in order, and the first one out of range is reported.
  const char* prefix = "invalid config: rating basis coord of support ";
  const struct {
    const char* name;
    RatingBasis basis;
    std::string text;
  } cases[] = {
      {"one axis, first cell beyond", {{{{0}, {4}}}}, "[0] on raw feature 0 must be < 4 (its cell count), got 4"},
      {"one axis, far beyond", {{{{0}, {999}}}}, "[0] on raw feature 0 must be < 4 (its cell count), got 999"},
      {"largest coordinate", {{{{1}, {4294967295u}}}},
       "[1] on raw feature 1 must be < 3 (its cell count), got 4294967295"},
      {"pair, first position", {{{{0, 2}, {7, 0}}}}, "[0, 2] on raw feature 0 must be < 4 (its cell count), got 7"},
      {"pair, second position", {{{{0, 2}, {3, 3}}}}, "[0, 2] on raw feature 2 must be < 3 (its cell count), got 3"},
      {"triple, first position", {{{{1, 2, 3}, {3, 0, 0}}}},
       "[1, 2, 3] on raw feature 1 must be < 3 (its cell count), got 3"},
      {"triple, second position", {{{{1, 2, 3}, {0, 9, 0}}}},
       "[1, 2, 3] on raw feature 2 must be < 3 (its cell count), got 9"},
      {"triple, third position", {{{{1, 2, 3}, {2, 2, 5}}}},
       "[1, 2, 3] on raw feature 3 must be < 5 (its cell count), got 5"},
      {"before a later table's error", {{{{1, 2, 3}, {0, 0, 0}}, {{0}, {4}}}},
       "[0] on raw feature 0 must be < 4 (its cell count), got 4"},
  };
  for (const auto& c : cases) {
    expect_core_error([&] { export_of(bank, &c.basis); }, ErrorKind::InvalidConfig, prefix + c.text, c.name);
  }
  // Every coordinate at the last cell of its axis is inside.
  const RatingBasis last{{{{0}, {3}}, {{0, 2}, {3, 2}}, {{1, 2, 3}, {2, 2, 4}}}};
  EXPECT_NO_THROW(export_of(bank, &last));
  // Only the first reference on a support is read, so a later one is not checked.
  const RatingBasis shadowed{{{{0}, {1}}, {{0}, {99}}}};
  EXPECT_NO_THROW(export_of(bank, &shadowed));
  // A table whose values are smaller than its axes say is the library's own
  // fault.
  TableBank broken = small_bank();
  // The axis still says 4 cells, so coordinate 3 passes the caller check but lies past the 2
  // stored values; that is reported as an internal bug.
  broken.raw_tables[0].values.shape[0] = 2;
  broken.raw_tables[0].values.dense.resize(2);
  const RatingBasis at3{{{{0}, {3}}}};
  expect_core_error([&] { export_of(broken, &at3); }, ErrorKind::InternalBug,
                    "internal bug: rating basis coordinate escaped table");
}

TEST(RatingExport, ModelErrors) {
  const TableBank bank = small_bank();
  // An approximate mode is refused, with its reason as the whole message.
  ExactnessMode approx;
  approx.tag = ExactnessMode::Tag::Approximate;
  approx.reason = "bagged soup";
  expect_core_error([&] { export_of(bank, nullptr, Link::Log, approx); }, ErrorKind::ExactnessFirewall,
                    "exactness firewall: bagged soup");
  // Two names for three raw features: [0, 2] is the first table, in bank
  // order, holding an id without a name.
  testing::RatingModelParts p = testing::rating_model_parts(3);
  // With names for raw 0 and 1 only, [0, 2], first in bank order, is the first table that holds
  // raw 2.
  p.schema.feature_names.resize(2);
  expect_core_error([&] { rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, nullptr); },
                    ErrorKind::ShapeMismatch, "shape mismatch: schema missing feature name for raw 2");
  // A sparse table whose dense form cannot be made fails the export.
  TableBank broken = small_bank();
  broken.raw_tables[2] = testing::as_sparse(broken.raw_tables[2]);
  // Index 7 lies outside the 3-cell shape, so the dense form cannot be made.
  broken.raw_tables[2].values.pairs.push_back({7, 1.0});
  expect_core_error([&] { export_of(broken, nullptr); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: sparse tensor index outside shape");
}

// A table's value at merged cells x (by raw id), from its dense list.
double rating_value_at(const RatingTable& t, const std::vector<uint32_t>& x) {
  // Row-major flat index over the table's own axes, taking each axis's cell from x by the raw id
  // at that position. For example, shape {4, 3} with ids {0, 2} and x[0] = 1, x[2] = 2 gives 1 * 3
  // + 2 = 5.
  uint64_t flat = 0;
  for (size_t k = 0; k < t.shape.size(); ++k) flat = flat * t.shape[k] + x[t.feature_set[k]];
  return t.values.at(flat);
}

// Rebasing moves value into f0 and nothing else: with a random reference on
// every raw table, f0 + the rebased tables + the factored tables equals the
// bank's score at every tuple of merged cells.
TEST(RatingExport, RebasingKeepsEveryPrediction) {
  OverflowPolicy small;
  // A 64-cell cap keeps raw tables small; across all seeds at least one factored table must
  // appear, as the last check requires.
  small.max_table_cells = 64;
  size_t n_factored = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const Model m =
        testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 14, .permute_raw = seed % 2 == 0});
    const testing::ExplainedBank ex = testing::explain_steps(m, testing::random_rows(m, 40, seed), small);
    n_factored += ex.bank.factored_tables.size();
    std::mt19937_64 rng(seed);
    RatingBasis basis;
    for (const RawTable& t : ex.bank.raw_tables) {
      // One reference per raw table: its ids are copied from the table, and each coordinate is
      // drawn at random below that axis's extent.
      RatingReference ref{{t.feature_set.begin(), t.feature_set.end()}, {}};
      for (uint32_t extent : t.values.shape) ref.coord.push_back(static_cast<uint32_t>(rng() % extent));
      basis.reference.push_back(ref);
    }
    const RatingExport e = rating_basis_export(ex.bank, Link::Identity, m.mode, m.schema, m.provenance, &basis);
    // At least one reference cell held a non-zero value, so f0 has moved away from the intercept.
    EXPECT_NE(e.f0, ex.bank.intercept);
    // The tolerance scales with the model's scale.
    const double tol = 1e-12 * testing::model_scale(m);
    testing::for_each_tuple(ex.grids, [&](const std::vector<uint32_t>& x) {
      double s = e.f0;
      for (const RatingTable& t : e.tables) s += rating_value_at(t, x);
      // Factored tables are never rebased, so the bank's own are added.
      for (const FactoredTable& f : ex.bank.factored_tables) s += factored_table_value_at(f, x);
      EXPECT_NEAR(s, score_point(ex.bank, x), tol);
    });
    // After rebasing, every reference cell must read exactly 0.
    for (size_t i = 0; i < basis.reference.size(); ++i) {
      const RatingReference& ref = basis.reference[i];
      const RatingTable* t = nullptr;
      for (const RatingTable& c : e.tables) {
        // Export ids are compared with the reference's id list in the same order.
        if (std::ranges::equal(c.feature_set.ids(), ref.feature_set)) t = &c;
      }
      ASSERT_NE(t, nullptr);
      uint64_t flat = 0;
      for (size_t k = 0; k < ref.coord.size(); ++k) flat = flat * t->shape[k] + ref.coord[k];
      EXPECT_EQ(t->values[flat], 0.0);
    }
  }
  EXPECT_GT(n_factored, 0u);
}

}  // namespace
}  // namespace tq
