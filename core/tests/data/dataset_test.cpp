/*
 * Tests for the dataset builders: binned training matrices from numeric columns or a row-major
 * block, training data with categorical target-statistic encoders, serving matrices rebuilt from
 * stored grids, provenance and encoders, and exposure log offsets. Each builder is run inside TBB
 * arenas of one and eight threads, and the results are compared byte for byte through
 * expect_same_matrix and expect_same_encoders. Error tests pass each call through error_text and
 * compare the exact message; "no error" marks a call that must succeed. Fixture supplies one mixed
 * data set to several tests, and row_major turns its columns into the block layout that the
 * row-major builders read.
 */
#include "data/dataset.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cat/ts_encoder.h"
#include "error_capture.h"
#include "model/level_lookup.h"
#include "util/core_error.h"

namespace tq {
namespace {

// A quiet NaN, used as a missing numeric value and as a bad weight or exposure.
const float kNaN = std::nanf("");
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs f inside an arena capped at `threads` workers, so that any TBB parallelism in the builder
// runs at that concurrency, and returns whatever f returns; the tests use 1 and 8 to show that
// results do not depend on the thread count.
template <class F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

// Only max_bin and the binning subsample size vary between callers; every other BinningConfig
// field keeps its default.
BinningConfig binning(uint8_t max_bin = 32, uint32_t subsample = 200000) {
  BinningConfig c;
  c.max_bin = max_bin;
  c.subsample_for_binning = subsample;
  return c;
}

// Callers choose only the leakage scheme and the per-group minimum; the two other leakage values
// and the Auto smoothing stay fixed, so encoders built from the same labels differ only in those
// choices.
TsConfig ts(LeakageScheme::Tag leakage, float min_data = 0.0f) {
  TsConfig c;
  c.leakage = {leakage, 2, 4};
  c.smooth = Smooth{Smooth::Tag::Auto, 0};
  c.min_data_per_group = min_data;
  return c;
}

// Byte-level identity of two matrices (borders compared by their bits).
void expect_same_matrix(const BinnedMatrix& a, const BinnedMatrix& b) {
  // These are ASSERTs so that a row-count, code or grid-count mismatch stops the check before
  // grids are indexed by position.
  ASSERT_EQ(a.n_rows, b.n_rows);
  ASSERT_EQ(a.data, b.data);
  ASSERT_EQ(a.grids.size(), b.grids.size());
  for (size_t j = 0; j < a.grids.size(); ++j) {
    EXPECT_EQ(a.grids[j].n_bins, b.grids[j].n_bins);
    ASSERT_EQ(a.grids[j].borders.size(), b.grids[j].borders.size());
    for (size_t k = 0; k < a.grids[j].borders.size(); ++k) {
      // Borders are compared as bit patterns rather than with ==, so a NaN border matches itself
      // and +0 and -0 count as different.
      EXPECT_EQ(std::bit_cast<uint32_t>(a.grids[j].borders[k]), std::bit_cast<uint32_t>(b.grids[j].borders[k]));
    }
  }
  EXPECT_TRUE(provenance_lists_equal(a.provenance, b.provenance));
}

// Compares encoders position by position, with every float compared by its bits; levels must
// appear in the same order, and config is compared only through smooth.m.
void expect_same_encoders(const CatEncoderStore& a, const CatEncoderStore& b) {
  ASSERT_EQ(a.encoders.size(), b.encoders.size());
  for (size_t i = 0; i < a.encoders.size(); ++i) {
    const CatEncoder &x = a.encoders[i], &y = b.encoders[i];
    EXPECT_EQ(x.raw, y.raw);
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(std::bit_cast<uint32_t>(x.base), std::bit_cast<uint32_t>(y.base));
    EXPECT_EQ(std::bit_cast<uint32_t>(x.config.smooth.m), std::bit_cast<uint32_t>(y.config.smooth.m));
    ASSERT_EQ(x.levels.size(), y.levels.size());
    for (size_t l = 0; l < x.levels.size(); ++l) {
      EXPECT_EQ(x.levels[l].label, y.levels[l].label);
      EXPECT_EQ(x.levels[l].members, y.levels[l].members);
      EXPECT_EQ(std::bit_cast<uint32_t>(x.levels[l].encoding), std::bit_cast<uint32_t>(y.levels[l].encoding));
      EXPECT_EQ(x.levels[l].bin, y.levels[l].bin);
      EXPECT_EQ(std::bit_cast<uint32_t>(x.levels[l].weight), std::bit_cast<uint32_t>(y.levels[l].weight));
    }
  }
}

// A mixed training set: numeric columns of several shapes and categorical
// columns under each leakage scheme.
struct Fixture {
  // 3000 rows, above the 500-row binning subsample that several tests ask for.
  size_t n = 3000;
  std::vector<std::vector<float>> num;
  std::vector<std::vector<std::string>> cat;
  std::vector<float> y, w, e;

  Fixture() {
    // A fixed seed makes the data the same on every run, so each pair of builds in a test starts
    // from identical input.
    std::mt19937 gen(21);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> level(0, 60);
    num.resize(6, std::vector<float>(n));
    cat.resize(3, std::vector<std::string>(n));
    for (size_t i = 0; i < n; ++i) {
      num[0][i] = normal(gen);
      // Every third row is missing; the others hold one of only seven integer values, 0 to 6.
      num[1][i] = (i % 3 == 0) ? kNaN : static_cast<float>(level(gen) % 7);
      // Half of the rows are exactly zero.
      num[2][i] = (i % 2 == 0) ? 0.0f : normal(gen);
      // Every 50th row is +inf; the others are positive lognormal draws.
      num[3][i] = i % 50 == 0 ? kInf : std::exp(normal(gen));
      // A constant column, which has a single distinct value.
      num[4][i] = 1.0f;
      // Strictly increasing, so every value is distinct.
      num[5][i] = static_cast<float>(i);
      // One draw feeds all three label columns and the target, which ties the labels to y.
      const int l = level(gen);
      cat[0][i] = "c" + std::to_string(l);
      cat[1][i] = std::to_string(l % 13);
      // Draws 0, 1 and 2 give "rare0" to "rare2", each about 1 in 61 rows; every other draw gives
      // one of four "common" labels. This column is the one built with a per-group minimum of 20.
      cat[2][i] = l < 3 ? "rare" + std::to_string(l) : "common" + std::to_string(l % 4);
      y.push_back(static_cast<float>(l % 5) + normal(gen));
      // Weights cycle 1, 2, 3 and exposures cycle 0.5, 1.5, 2.5, 3.5, so both are finite and
      // positive on every row.
      w.push_back(static_cast<float>(1 + i % 3));
      e.push_back(0.5f + static_cast<float>(i % 4));
    }
  }
  // The spans borrow num, so they must not outlive the fixture.
  std::vector<std::span<const float>> spans() const { return {num.begin(), num.end()}; }
  std::vector<NumericColumn> numeric() const {
    std::vector<NumericColumn> out;
    // Numeric column j gets raw id j, giving ids 0 to 5.
    for (size_t j = 0; j < num.size(); ++j) out.push_back({static_cast<FeatureId>(j), num[j]});
    return out;
  }
  std::vector<CategoricalColumn> categorical() const {
    // Raw ids 6, 7 and 8 follow the numeric ids, and raw 6 is encoded twice, as encoding ids 0 and
    // 1 under different schemes; the test below expects the axes and encoders in exactly this
    // order.
    return {{6, 0, cat[0], ts(LeakageScheme::Tag::Ordered)},
            {7, 0, cat[1], ts(LeakageScheme::Tag::KFold)},
            {8, 0, cat[2], ts(LeakageScheme::Tag::LeaveOneOut, 20.0f)},
            {6, 1, cat[0], ts(LeakageScheme::Tag::KFold)}};
  }
};

// The values of `columns` (all of one length) as a row-major block.
std::vector<float> row_major(const std::vector<std::vector<float>>& columns) {
  // With no columns the block is empty; otherwise every column is assumed to have the length of
  // column 0.
  const size_t n_rows = columns.empty() ? 0 : columns[0].size();
  std::vector<float> block(n_rows * columns.size());
  for (size_t r = 0; r < n_rows; ++r) {
    // Element (r, j) goes to r * columns.size() + j; for example, with 6 columns, row 2 of column
    // 3 lands at index 15.
    for (size_t j = 0; j < columns.size(); ++j) block[r * columns.size() + j] = columns[j][r];
  }
  return block;
}

// Numeric and categorical builds with seed 17 and a 500-row binning subsample must give identical
// bytes whether they run on one thread or eight.
TEST(Dataset, SameBytesOnOneAndEightThreads) {
  const Fixture f;
  const auto cols = f.spans();
  const BinningConfig cfg = binning(32, 500);
  const auto build_num = [&] { return build_train_dataset(cols, std::span<const float>(f.w), cfg, 17); };
  const BinnedMatrix one = in_arena(1, build_num);
  const BinnedMatrix eight = in_arena(8, build_num);
  expect_same_matrix(one, eight);
  // One axis per numeric column, each tagged numeric with the raw id of that column.
  ASSERT_EQ(one.data.size(), 6u);
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(one.provenance[j], (AxisProvenance{FeatureId(j), AxisKind::numeric()}));

  const auto numeric = f.numeric();
  const auto categorical = f.categorical();
  const auto build_cat = [&] {
    return build_train_dataset_categorical(numeric, categorical, f.y, std::span<const float>(f.w),
                                           std::span<const float>(f.e), cfg, 17);
  };
  const CategoricalTrainingData c1 = in_arena(1, build_cat);
  const CategoricalTrainingData c8 = in_arena(8, build_cat);
  expect_same_matrix(c1.train_matrix, c8.train_matrix);
  expect_same_matrix(c1.full_matrix, c8.full_matrix);
  expect_same_encoders(c1.encoders, c8.encoders);

  // Numeric axes first with the same codes in both matrices, then one
  // categorical axis per column; encoders in column order.
  ASSERT_EQ(c1.train_matrix.data.size(), 10u);
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(c1.train_matrix.data[j], c1.full_matrix.data[j]);
  // The categorical builder bins numeric column 0 to the same codes as the numeric-only builder.
  EXPECT_EQ(c1.train_matrix.data[0], one.data[0]);
  const TsEncodingId ids[] = {0, 0, 0, 1};
  const FeatureId raws[] = {6, 7, 8, 6};
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(c1.train_matrix.provenance[6 + c], (AxisProvenance{raws[c], AxisKind::categorical(ids[c])}));
    EXPECT_EQ(c1.encoders.encoders[c].raw, raws[c]);
    EXPECT_EQ(c1.encoders.encoders[c].id, ids[c]);
    // For every categorical axis the train codes differ from the full-matrix codes, and no train
    // code is 0.
    EXPECT_NE(c1.train_matrix.data[6 + c], c1.full_matrix.data[6 + c]);
    for (uint8_t code : c1.train_matrix.data[6 + c]) ASSERT_GE(code, 1);
  }
  EXPECT_EQ(c1.train_matrix.n_rows, f.n);
}

// Columns gathered from a row-major block give the matrix of the same
// columns given one by one, on any number of threads.
TEST(Dataset, RowMajorBlockGivesTheColumnsMatrix) {
  const Fixture f;
  const auto cols = f.spans();
  const BinningConfig cfg = binning(32, 500);
  // The same layout that row_major produces: row r occupies block[r * 6] to block[r * 6 + 5].
  std::vector<float> block(cols.size() * f.n);
  for (size_t r = 0; r < f.n; ++r) {
    for (size_t j = 0; j < cols.size(); ++j) block[r * cols.size() + j] = cols[j][r];
  }
  // The reference is the column-by-column build on a single thread; the block build must match it
  // on both thread counts.
  const BinnedMatrix expected =
      in_arena(1, [&] { return build_train_dataset(cols, std::span<const float>(f.w), cfg, 17); });
  for (int threads : {1, 8}) {
    const BinnedMatrix got = in_arena(threads, [&] {
      return build_train_dataset_row_major(block.data(), f.n, cols.size(), std::span<const float>(f.w), cfg, 17);
    });
    expect_same_matrix(expected, got);
  }
  // The weight length is checked against the row count of the block, which is 3000 here.
  const std::vector<float> short_w(3, 1.0f);
  EXPECT_EQ(error_text([&] {
              build_train_dataset_row_major(block.data(), f.n, cols.size(), std::span<const float>(short_w), cfg, 17);
            }),
            "shape mismatch: weight len 3 != n_rows " + std::to_string(f.n));
}

TEST(Dataset, NumericBuilderErrors) {
  const std::vector<float> a{1, 2, 3}, b{1, 2};
  const std::vector<std::span<const float>> none, ok{a, a}, uneven{a, b};
  const std::vector<float> w3{1, 1, 1}, w2{1, 1};
  struct Case {
    const std::vector<std::span<const float>>* cols;
    const std::vector<float>* w;
    BinningConfig cfg;
    const char* message;
  };
  // Each case breaks one more check than the next and shows which error wins: max_bin is checked
  // before column shapes, unequal column lengths before the weight length, and with no columns
  // n_rows is 0, so three weights mismatch. No columns and no weights succeed.
  const Case cases[] = {
      {&uneven, &w2, binning(1), "invalid config: max_bin must be >= 2, got 1"},
      {&uneven, &w2, binning(), "shape mismatch: feature columns have unequal lengths"},
      {&ok, &w2, binning(), "shape mismatch: weight len 2 != n_rows 3"},
      {&none, &w3, binning(), "shape mismatch: weight len 3 != n_rows 0"},
      {&none, nullptr, binning(), "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] {
                // A null weight pointer stands for no weight column at all.
                build_train_dataset(*c.cols, c.w ? OptionalColumn(std::span<const float>(*c.w)) : std::nullopt, c.cfg,
                                    0);
              }),
              c.message);
  }
  // With no columns and no weights the result has zero rows and no axes.
  const BinnedMatrix empty = build_train_dataset(none, std::nullopt, binning(), 0);
  EXPECT_EQ(empty.n_rows, 0u);
  EXPECT_TRUE(empty.data.empty());
}

// Bad weights in several rows past the first rows: every builder names the
// first of them on any number of threads, whether the columns hold a value
// at that row or not, and before a column that would fail on its total
// weight is binned.
TEST(Dataset, TheFirstBadWeightRowIsNamedBeforeBinning) {
  // 100000 rows with negative weights at rows 70001, 70002 and 99999 and a NaN weight at 85000;
  // every build must name row 70001, the lowest of them, even on eight threads.
  const size_t n = 100000;
  std::vector<float> y(n, 1.0f), w(n, 1.0f);
  for (size_t r : {70001, 70002, 99999}) w[r] = -1.0f;
  w[85000] = kNaN;
  std::vector<std::vector<float>> complete(2, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i) complete[0][i] = complete[1][i] = static_cast<float>(i % 97);
  std::vector<std::vector<float>> first_missing = complete, all_missing = complete;
  // Column 0 is missing at the first bad row, so the weight error cannot depend on a column
  // holding a value there.
  first_missing[0][70001] = kNaN;
  // Here no numeric column holds a value at row 70001.
  all_missing[0][70001] = all_missing[1][70001] = kNaN;
  // Column 0 weighs 0 at every row it keeps.
  std::vector<std::vector<float>> zero_total = all_missing;
  // All weights are zero except row 70001, which is -1, and row 70002, which is 1; column 0 is
  // missing at both, so the only weighted row it keeps is invalid and its total weight would be
  // zero, yet the bad weight must still be reported first.
  std::vector<float> w_zero(n, 0.0f);
  w_zero[70001] = -1.0f;
  zero_total[0][70002] = kNaN;
  w_zero[70002] = 1.0f;
  const std::vector<std::string> labels(n, "a");
  // A single categorical column, raw 2, with the same label on every row.
  const std::vector<CategoricalColumn> categorical{{2, 0, labels, ts(LeakageScheme::Tag::KFold)}};
  // The negative weight is printed as -1.
  const std::string expected = "invalid input: weight[70001] must be finite and >= 0, got -1";
  struct Case {
    const std::vector<std::vector<float>>* columns;
    const std::vector<float>* w;
  };
  for (const Case& c : {Case{&complete, &w}, Case{&first_missing, &w}, Case{&all_missing, &w},
                        Case{&zero_total, &w_zero}}) {
    const std::vector<std::span<const float>> spans(c.columns->begin(), c.columns->end());
    std::vector<NumericColumn> numeric;
    for (size_t j = 0; j < spans.size(); ++j) numeric.push_back({static_cast<FeatureId>(j), spans[j]});
    const std::vector<float> block = row_major(*c.columns);
    const std::span<const float> weights(*c.w);
    for (int threads : {1, 8}) {
      in_arena(threads, [&] {
        EXPECT_EQ(error_text([&] { build_train_dataset(spans, weights, binning(4), 0); }), expected);
        EXPECT_EQ(error_text([&] { build_train_dataset_row_major(block.data(), n, 2, weights, binning(4), 0); }),
                  expected);
        EXPECT_EQ(error_text([&] {
                    build_train_dataset_categorical(numeric, categorical, y, weights, std::nullopt, binning(4), 0);
                  }),
                  expected);
        EXPECT_EQ(error_text([&] {
                    build_train_dataset_categorical_row_major(block.data(), n, 2, categorical, y, weights,
                                                              std::nullopt, binning(4), 0);
                  }),
                  expected);
        EXPECT_EQ(error_text([&] {
                    // With no numeric columns at all the categorical builder still checks the
                    // weights.
                    build_train_dataset_categorical({}, categorical, y, weights, std::nullopt, binning(4), 0);
                  }),
                  expected);
      });
    }
  }
}

TEST(Dataset, CategoricalBuilderErrors) {
  const std::vector<float> y{1, 2, 3}, y0{1, 0, 3}, short2{1, 2}, bad_w{1, -1, 1};
  const std::vector<std::string> l3{"a", "b", "a"}, l2{"a", "b"};
  TsConfig log_mean = ts(LeakageScheme::Tag::LeaveOneOut);
  log_mean.target = TsTarget::LogMean;
  const TsConfig plain = ts(LeakageScheme::Tag::LeaveOneOut);
  struct Case {
    std::vector<NumericColumn> num;
    std::vector<CategoricalColumn> cat;
    const std::vector<float>* y;
    std::optional<std::span<const float>> w, e;
    BinningConfig cfg;
    const char* message;
  };
  // The order of the cases shows which error wins: the max_bin upper bound comes first, then the
  // weight length, then the exposure length; a numeric length error is reported before a
  // categorical one and before a bad weight; a duplicate raw/id pair is reported before a log-mean
  // target that y0 would fail. Two encoders with different ids on the same raw are accepted.
  const Case cases[] = {
      {{}, {}, &y, short2, short2, binning(255), "invalid config: max_bin must be <= 254, got 255"},
      {{}, {}, &y, short2, short2, binning(), "shape mismatch: weight len 2 != n_rows 3"},
      {{}, {}, &y, std::nullopt, short2, binning(), "shape mismatch: exposure len 2 != n_rows 3"},
      {{{0, y}, {4, short2}},
       {{9, 0, l2, plain}},
       &y,
       std::nullopt,
       std::nullopt,
       binning(),
       "shape mismatch: numeric raw FeatureId(4) len 2 != n_rows 3"},
      {{{0, y}, {4, short2}}, {}, &y, bad_w, std::nullopt, binning(),
       "shape mismatch: numeric raw FeatureId(4) len 2 != n_rows 3"},
      {{{0, y}}, {{9, 0, l3, plain}}, &y, bad_w, std::nullopt, binning(),
       "invalid input: weight[1] must be finite and >= 0, got -1"},
      {{{0, y}},
       {{9, 0, l3, plain}, {9, 0, l2, plain}},
       &y,
       std::nullopt,
       std::nullopt,
       binning(),
       "shape mismatch: categorical raw FeatureId(9) len 2 != n_rows 3"},
      {{{0, y}},
       {{9, 0, l3, log_mean}, {9, 1, l3, plain}, {9, 1, l3, plain}},
       &y0,
       std::nullopt,
       std::nullopt,
       binning(),
       "invalid config: duplicate categorical encoder TsEncodingId(1) for raw FeatureId(9)"},
      {{{0, y}},
       {{9, 0, l3, plain}, {9, 1, l3, log_mean}},
       &y0,
       std::nullopt,
       std::nullopt,
       binning(),
       "invalid input: cat_target='log_mean' requires y[1] > 0, got 0"},
      {{{0, y}}, {{9, 0, l3, plain}, {9, 1, l3, plain}}, &y, std::nullopt, std::nullopt, binning(), "no error"},
  };
  for (const Case& c : cases) {
    // The seed is 0, and w and e are passed through unchanged, nullopt or not.
    EXPECT_EQ(error_text([&] { build_train_dataset_categorical(c.num, c.cat, *c.y, c.w, c.e, c.cfg, 0); }), c.message);
  }
}

// The numeric columns of a row-major block give the data of the same columns
// given one by one (NaN and infinite values, weights, exposure, several
// categorical columns), on any number of threads; without the full matrix
// the train matrix and the encoders are the same.
TEST(Dataset, CategoricalRowMajorBlockGivesTheColumnsData) {
  const Fixture f;
  const auto numeric = f.numeric();
  const auto categorical = f.categorical();
  // The block holds only the six numeric columns; the categorical columns are still passed as
  // columns.
  const std::vector<float> block = row_major(f.num);
  const BinningConfig cfg = binning(32, 500);
  struct Case {
    bool from_block;
    int threads;
    bool weighted, exposed;
    FullMatrix full;
  };
  // Block builds across thread counts, with and without weights and exposure, with the full matrix
  // built or skipped; the last case is a column build with the full matrix skipped.
  const Case cases[] = {
      {true, 1, true, true, FullMatrix::kBuild},   {true, 8, true, true, FullMatrix::kBuild},
      {true, 8, false, false, FullMatrix::kBuild}, {true, 1, true, false, FullMatrix::kSkip},
      {true, 8, true, true, FullMatrix::kSkip},    {false, 8, false, true, FullMatrix::kSkip},
  };
  for (const Case& c : cases) {
    const OptionalColumn w = c.weighted ? OptionalColumn(std::span<const float>(f.w)) : std::nullopt;
    const OptionalColumn e = c.exposed ? OptionalColumn(std::span<const float>(f.e)) : std::nullopt;
    // The reference is always a one-thread column build that calls without the full-matrix
    // argument, and its full matrix is compared only when the case asks for one.
    const CategoricalTrainingData expected =
        in_arena(1, [&] { return build_train_dataset_categorical(numeric, categorical, f.y, w, e, cfg, 17); });
    const CategoricalTrainingData got = in_arena(c.threads, [&] {
      // Both branches return CategoricalTrainingData, so the lambda has a single return type.
      if (!c.from_block) return build_train_dataset_categorical(numeric, categorical, f.y, w, e, cfg, 17, c.full);
      return build_train_dataset_categorical_row_major(block.data(), f.n, f.num.size(), categorical, f.y, w, e, cfg, 17,
                                                       c.full);
    });
    expect_same_matrix(expected.train_matrix, got.train_matrix);
    expect_same_encoders(expected.encoders, got.encoders);
    if (c.full == FullMatrix::kBuild) {
      expect_same_matrix(expected.full_matrix, got.full_matrix);
    } else {
      // A skipped full matrix must equal a default-constructed BinnedMatrix.
      expect_same_matrix(BinnedMatrix{}, got.full_matrix);
    }
  }
}

// A row-major block fails as its columns given one by one: the same error
// wins, numeric failures before categorical ones, the lowest task first.
TEST(Dataset, CategoricalRowMajorBlockErrors) {
  const std::vector<float> y{1, 2, 3}, y0{1, 0, 3}, short2{1, 2};
  // rows3 and rows2 each hold two numeric columns, of 3 and 2 rows; none holds no columns.
  const std::vector<std::vector<float>> rows3{{1, 2, 3}, {3, 2, 1}}, rows2{{1, 2}, {2, 1}}, none;
  const std::vector<std::string> l3{"a", "b", "a"}, l2{"a", "b"};
  // 40 rows whose numeric column 0 has no weight but on its missing value,
  // and a target that a log-mean categorical column refuses.
  std::vector<std::vector<float>> rows40(2, std::vector<float>(40));
  std::vector<float> y40(40, 1.0f), w40(40, 0.0f);
  for (size_t i = 0; i < 40; ++i) rows40[0][i] = rows40[1][i] = static_cast<float>(i);
  // Only row 0 has weight, and column 0 is missing there, so column 0 keeps no weighted row. Row
  // 5's zero target would also fail the log-mean column, but the expected error is the binning
  // one, so the numeric failure wins.
  rows40[0][0] = kNaN;
  w40[0] = 1.0f;
  y40[5] = 0.0f;
  const std::vector<std::string> l40(40, "a");
  TsConfig log_mean = ts(LeakageScheme::Tag::LeaveOneOut);
  log_mean.target = TsTarget::LogMean;
  const TsConfig plain = ts(LeakageScheme::Tag::LeaveOneOut);
  struct Case {
    const std::vector<std::vector<float>>* num;
    std::vector<CategoricalColumn> cat;
    const std::vector<float>* y;
    std::optional<std::span<const float>> w, e;
    BinningConfig cfg;
    const char* message;
  };
  // As in the column test, the expected messages give the order of checks; n_rows comes from y, so
  // two-row numeric columns fail against 3 even where a categorical column is also too short. A
  // block with no numeric columns and zero rows still succeeds with a categorical column of three
  // rows.
  const Case cases[] = {
      {&rows2, {}, &y, short2, short2, binning(255), "invalid config: max_bin must be <= 254, got 255"},
      {&rows2, {}, &y, short2, short2, binning(), "shape mismatch: weight len 2 != n_rows 3"},
      {&rows2, {}, &y, std::nullopt, short2, binning(), "shape mismatch: exposure len 2 != n_rows 3"},
      {&rows2,
       {{2, 0, l2, plain}, {2, 0, l3, plain}},
       &y,
       std::nullopt,
       std::nullopt,
       binning(),
       "shape mismatch: numeric raw FeatureId(0) len 2 != n_rows 3"},
      {&rows3,
       {{2, 0, l3, plain}, {3, 0, l2, plain}},
       &y,
       std::nullopt,
       std::nullopt,
       binning(),
       "shape mismatch: categorical raw FeatureId(3) len 2 != n_rows 3"},
      {&rows3,
       {{2, 1, l3, plain}, {2, 1, l3, plain}},
       &y,
       std::nullopt,
       std::nullopt,
       binning(),
       "invalid config: duplicate categorical encoder TsEncodingId(1) for raw FeatureId(2)"},
      {&rows40,
       {{2, 0, l40, log_mean}},
       &y40,
       w40,
       std::nullopt,
       binning(4),
       "invalid input: non-positive total weight in binning subsample"},
      {&rows3,
       {{2, 0, l3, plain}, {3, 0, l3, log_mean}},
       &y0,
       std::nullopt,
       std::nullopt,
       binning(),
       "invalid input: cat_target='log_mean' requires y[1] > 0, got 0"},
      {&none, {{0, 0, l3, plain}}, &y, std::nullopt, std::nullopt, binning(), "no error"},
      {&rows3, {{2, 0, l3, plain}, {2, 1, l3, plain}}, &y, std::nullopt, std::nullopt, binning(), "no error"},
  };
  for (const Case& c : cases) {
    std::vector<NumericColumn> numeric;
    for (size_t j = 0; j < c.num->size(); ++j) numeric.push_back({static_cast<FeatureId>(j), (*c.num)[j]});
    const std::vector<float> block = row_major(*c.num);
    // The block row count is taken from the numeric columns, not from y, so a short block reaches
    // the builder's own length check.
    const size_t x_rows = c.num->empty() ? 0 : (*c.num)[0].size();
    for (int threads : {1, 8}) {
      in_arena(threads, [&] {
        EXPECT_EQ(error_text([&] {
                    // The block build skips the full matrix and the column build makes one, yet
                    // both must fail with the same message.
                    build_train_dataset_categorical_row_major(block.data(), x_rows, c.num->size(), c.cat, *c.y, c.w,
                                                              c.e, c.cfg, 0, FullMatrix::kSkip);
                  }),
                  c.message);
        EXPECT_EQ(error_text([&] { build_train_dataset_categorical(numeric, c.cat, *c.y, c.w, c.e, c.cfg, 0); }),
                  c.message);
      });
    }
  }
}

// The views borrow the strings of v, so v must outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Serving the training rows reproduces the full-data codes; an unseen label
// is coded from the encoder's base; extra or repeated columns that no axis
// names are ignored.
TEST(Dataset, ServeMatchesFullDataCodes) {
  const Fixture f;
  const auto numeric = f.numeric();
  const auto categorical = f.categorical();
  CategoricalTrainingData d =
      build_train_dataset_categorical(numeric, categorical, f.y, std::nullopt, std::nullopt, binning(16), 3);
  // The label lookups must be kept before serving; ServeErrors shows that an encoder without one
  // cannot serve.
  keep_level_lookups(d.encoders);
  const auto v0 = views(f.cat[0]), v1 = views(f.cat[1]), v2 = views(f.cat[2]);
  // The numeric columns are given in reverse order, followed by two columns under raw 77, which no
  // axis names.
  std::vector<NumericColumn> snum(numeric.rbegin(), numeric.rend());
  snum.push_back({77, f.num[0]});
  snum.push_back({77, f.num[1]});
  // Out of order, and with a (6, 5) column that no axis names.
  const std::vector<ServeCategoricalColumn> scat{{8, 0, v2}, {6, 1, v0}, {7, 0, v1}, {6, 0, v0}, {6, 5, v1}};
  const BinnedMatrix s = build_serve_matrix(snum, scat, d.full_matrix.grids, d.full_matrix.provenance, d.encoders);
  expect_same_matrix(s, d.full_matrix);

  // "never" is not a level, so it must take the bin of the encoder's base; "c1" must take the bin
  // of its own level's encoding.
  const std::vector<std::string_view> unseen{"never", "c1"};
  const std::vector<float> x{0.0f, 1.0f};
  // Axis 6 is the first categorical axis, raw 6 with id 0, which matches encoders[0].
  const std::vector<BorderGrid> grids{d.full_matrix.grids[0], d.full_matrix.grids[6]};
  const std::vector<AxisProvenance> prov{d.full_matrix.provenance[0], d.full_matrix.provenance[6]};
  const std::vector<NumericColumn> xn{{0, x}};
  const std::vector<ServeCategoricalColumn> xc{{6, 0, unseen}};
  const BinnedMatrix u = build_serve_matrix(xn, xc, grids, prov, d.encoders);
  const CatEncoder& enc = d.encoders.encoders[0];
  EXPECT_EQ(u.data[1][0], bin_of_value(enc.base, grids[1]));
  const auto c1 = std::find_if(enc.levels.begin(), enc.levels.end(), [](const CatLevel& l) { return l.label == "c1"; });
  ASSERT_NE(c1, enc.levels.end());
  EXPECT_EQ(u.data[1][1], bin_of_value(c1->encoding, grids[1]));
}

// Serving from a row-major block (column j is raw j) gives the matrix of the
// same columns given one by one, with the categorical columns, and an
// error of the column road (here a missing numeric column) is its error.
TEST(Dataset, ServeRowMajorBlockGivesTheColumnsMatrix) {
  const Fixture f;
  const auto numeric = f.numeric();
  const auto categorical = f.categorical();
  CategoricalTrainingData d =
      build_train_dataset_categorical(numeric, categorical, f.y, std::nullopt, std::nullopt, binning(16), 3);
  keep_level_lookups(d.encoders);
  const auto v0 = views(f.cat[0]), v1 = views(f.cat[1]), v2 = views(f.cat[2]);
  const std::vector<ServeCategoricalColumn> scat{{8, 0, v2}, {6, 1, v0}, {7, 0, v1}, {6, 0, v0}};
  const size_t n_cols = numeric.size();
  std::vector<float> block(n_cols * f.n);
  std::vector<NumericColumn> by_position;
  // Column j of the block is raw j, so by_position describes the same data as the block.
  for (size_t j = 0; j < n_cols; ++j) {
    for (size_t r = 0; r < f.n; ++r) block[r * n_cols + j] = numeric[j].values[r];
    by_position.push_back({static_cast<FeatureId>(j), numeric[j].values});
  }
  const BinnedMatrix expected =
      build_serve_matrix(by_position, scat, d.full_matrix.grids, d.full_matrix.provenance, d.encoders);
  const BinnedMatrix got = build_serve_matrix_row_major(block.data(), f.n, n_cols, scat, d.full_matrix.grids,
                                                        d.full_matrix.provenance, d.encoders);
  expect_same_matrix(got, expected);
  // Dropping the last column leaves raw 5 without a column; both roads must report the same error
  // text.
  EXPECT_EQ(error_text([&] {
              build_serve_matrix_row_major(block.data(), f.n, n_cols - 1, scat, d.full_matrix.grids,
                                           d.full_matrix.provenance, d.encoders);
            }),
            error_text([&] {
              build_serve_matrix(std::span(by_position).first(n_cols - 1), scat, d.full_matrix.grids,
                                 d.full_matrix.provenance, d.encoders);
            }));
}

TEST(Dataset, ServeErrors) {
  const std::vector<float> x3{1, 2, 3}, x2{1, 2};
  const std::vector<std::string_view> l3{"a", "b", "c"}, l2{"a", "b"};
  const BorderGrid g{{1.5f}, 3, 0};
  CatEncoderStore store;
  // One encoder, raw 9 with id 0: level "a" has encoding 1.0 and the base is 0.5.
  store.encoders.push_back(CatEncoder{9, 0, {{"a", {"a"}, 1.0f, 1, 1.0f}}, 0.5f, TsConfig{}, {}});
  keep_level_lookups(store);
  // A copy of the store has no label lookups (they borrow the texts of the
  // encoders that built them) and, like any encoder whose maker built none,
  // cannot serve: serving builds nothing.
  const CatEncoderStore unbuilt = store;
  const AxisProvenance num0{0, AxisKind::numeric()};
  const AxisProvenance cat9{9, AxisKind::categorical(0)};
  const AxisProvenance cat8{8, AxisKind::categorical(0)};
  const AxisProvenance miss{1, AxisKind::missing()};
  struct Case {
    std::vector<NumericColumn> num;
    std::vector<ServeCategoricalColumn> cat;
    std::vector<BorderGrid> grids;
    std::vector<AxisProvenance> prov;
    const char* message;
  };
  // The grid and provenance lengths are checked first, then the lengths of the numeric and
  // categorical columns, then duplicates and missing columns by key, then the encoder lookup and
  // the axis kind. The last case shows that duplicate numeric columns are accepted when no axis
  // names raw 0.
  const Case cases[] = {
      {{}, {}, {g}, {}, "shape mismatch: serve grids len 1 != provenance len 0"},
      {{{0, x3}, {1, x2}}, {}, {g}, {num0}, "shape mismatch: serve numeric columns have unequal lengths"},
      {{{0, x2}}, {{9, 0, l3}}, {g}, {num0}, "shape mismatch: serve categorical columns have unequal lengths"},
      {{{0, x3}, {0, x3}}, {}, {g}, {num0}, "shape mismatch: duplicate numeric raw column FeatureId(0)"},
      {{{1, x3}}, {}, {g}, {num0}, "shape mismatch: missing numeric raw column FeatureId(0)"},
      {{{0, x3}},
       {{9, 0, l3}, {9, 0, l3}},
       {g, g},
       {num0, cat9},
       "shape mismatch: duplicate categorical raw/id column FeatureId(9)/TsEncodingId(0)"},
      {{{0, x3}},
       {{9, 1, l3}},
       {g, g},
       {num0, cat9},
       "shape mismatch: missing categorical raw/id column FeatureId(9)/TsEncodingId(0)"},
      {{},
       {{8, 0, l3}},
       {g},
       {cat8},
       "internal bug: categorical encoder TsEncodingId(0) for raw feature FeatureId(8) not found"},
      {{{0, x3}, {1, x3}},
       {},
       {g, g},
       {num0, miss},
       "invalid input: serve axis 1 is a standalone Missing axis; unsupported in v1"},
      {{{0, x3}, {0, x3}}, {{9, 0, l3}}, {g}, {cat9}, "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { build_serve_matrix(c.num, c.cat, c.grids, c.prov, store); }), c.message);
  }
  const std::vector<ServeCategoricalColumn> cat_l3{{9, 0, l3}};
  // The copy keeps its encoder, but serving fails before any matrix is built.
  EXPECT_EQ(error_text([&] { build_serve_matrix({}, cat_l3, {g}, {cat9}, unbuilt); }),
            "internal bug: categorical encoder FeatureId(9)/TsEncodingId(0) has no label lookup");
  EXPECT_EQ(unbuilt.encoders[0].lookup.get(), nullptr);
  // No columns, grids or axes give an empty matrix with zero rows.
  const BinnedMatrix empty = build_serve_matrix({}, {}, {}, {}, store);
  EXPECT_EQ(empty.n_rows, 0u);
  EXPECT_TRUE(empty.data.empty());
  // Categorical rows: "a" is a level (encoding 1.0, above the border), "b"
  // and "c" are unknown and take the base 0.5 (below it).
  const std::vector<ServeCategoricalColumn> only_cat{{9, 0, l3}};
  const BorderGrid between{{0.75f}, 3, 0};
  // The matrix has a single axis, so data[0] holds the code of each of the three rows.
  const BinnedMatrix m = build_serve_matrix({}, only_cat, {between}, {cat9}, store);
  EXPECT_EQ(m.n_rows, 3u);
  EXPECT_EQ(m.data[0], (std::vector<uint8_t>{2, 1, 1}));
}

// Axes find their columns and encoders by key, whatever the input order:
// extra and repeated columns that no axis names are ignored, and of two
// encoders with the same key the first in store order serves.
TEST(Dataset, ServeFindsColumnsAndEncodersByKeyInAnyOrder) {
  // Three borders, so the values 0 to 3 in the columns below fall into four different bins.
  const BorderGrid g{{0.5f, 1.5f, 2.5f}, 5, 0};
  const std::vector<float> v0{0, 1, 2, 3}, v1{3, 2, 1, 0}, v2{2, 2, 0, 3}, unused{9, 9, 9, 9};
  const std::vector<std::string_view> la{"a", "b", "z", "a"}, lb{"b", "b", "a", "q"}, lc{"z", "a", "b", "b"};
  // Level "a" takes encoding a and level "b" takes encoding b; every other label takes the base,
  // 3.0.
  auto encoder = [](FeatureId raw, TsEncodingId id, float a, float b) {
    return CatEncoder{raw, id, {{"a", {"a"}, a, 1, 1.0f}, {"b", {"b"}, b, 2, 1.0f}}, 3.0f, TsConfig{}, {}};
  };
  CatEncoderStore store;
  store.encoders.push_back(encoder(7, 0, 0.0f, 2.0f));
  store.encoders.push_back(encoder(3, 1, 2.0f, 0.0f));
  // Two encoders share the key (3, 0); the first of them, with "a" at 1 and "b" at 0, is the one
  // that must serve.
  store.encoders.push_back(encoder(3, 0, 1.0f, 0.0f));
  store.encoders.push_back(encoder(3, 0, 2.0f, 2.0f));  // shadowed by the one before
  keep_level_lookups(store);
  const std::vector<AxisProvenance> prov{{5, AxisKind::numeric()},      {3, AxisKind::categorical(0)},
                                         {2, AxisKind::numeric()},      {7, AxisKind::categorical(0)},
                                         {3, AxisKind::categorical(1)}, {9, AxisKind::numeric()}};
  const std::vector<BorderGrid> grids(prov.size(), g);
  // Raw 4 appears twice and is named by no axis, so it is ignored.
  const std::vector<NumericColumn> num{{9, v2}, {4, unused}, {4, unused}, {2, v1}, {5, v0}};
  // The (7, 1) column appears twice, and no axis names it.
  const std::vector<ServeCategoricalColumn> cat{{3, 1, lc}, {7, 1, la}, {7, 1, la}, {7, 0, lb}, {3, 0, la}};
  const BinnedMatrix m = build_serve_matrix(num, cat, grids, prov, store);
  ASSERT_EQ(m.n_rows, 4u);
  ASSERT_EQ(m.data.size(), prov.size());
  EXPECT_EQ(m.data[0], quantize_column(v0, g));
  EXPECT_EQ(m.data[2], quantize_column(v1, g));
  EXPECT_EQ(m.data[5], quantize_column(v2, g));
  // (3, 0) from la with the first (3, 0) encoder: a -> 1, b -> 0, unseen -> 3.
  EXPECT_EQ(m.data[1], quantize_column(std::vector<float>{1, 0, 3, 1}, g));
  // With the (7, 0) encoder, "a" gives 0, "b" gives 2 and the unseen "q" gives 3.
  EXPECT_EQ(m.data[3], quantize_column(std::vector<float>{2, 2, 0, 3}, g));  // (7, 0) from lb
  // With the (3, 1) encoder, "a" gives 2, "b" gives 0 and the unseen "z" gives 3.
  EXPECT_EQ(m.data[4], quantize_column(std::vector<float>{3, 2, 0, 0}, g));  // (3, 1) from lc
  EXPECT_EQ(m.provenance, prov);
}

TEST(Dataset, ExposureLogOffset) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The smallest denormal counts as > 0, and its log is finite.
  const std::vector<float> good{1.0f, std::exp(2.0f), tiny};
  const std::vector<float> got = exposure_log_offset(good, 3);
  EXPECT_EQ(got, (std::vector<float>{0.0f, std::log(std::exp(2.0f)), std::log(tiny)}));
  // The exposure length must equal the n_rows argument.
  EXPECT_EQ(error_text([&] { exposure_log_offset(good, 2); }), "shape mismatch: exposure len 3 != n_rows 2");
  const struct {
    float bad;
    const char* message;
  } cases[] = {
      {0.0f, "invalid input: exposure[1] must be finite and > 0, got 0"},
      {-0.0f, "invalid input: exposure[1] must be finite and > 0, got -0"},
      {-1.0f, "invalid input: exposure[1] must be finite and > 0, got -1"},
      {kNaN, "invalid input: exposure[1] must be finite and > 0, got NaN"},
      {kInf, "invalid input: exposure[1] must be finite and > 0, got inf"},
  };
  for (const auto& c : cases) {
    const std::vector<float> e{1.0f, c.bad};
    EXPECT_EQ(error_text([&] { exposure_log_offset(e, 2); }), c.message);
  }
  // Several bad rows: the first is named.
  std::vector<float> many(100000, 1.0f);
  // Bad exposures at rows 70001, 70002 and 99999; the lowest row is the one named.
  many[70001] = 0.0f;
  many[70002] = -2.0f;
  many[99999] = kNaN;
  EXPECT_EQ(error_text([&] { exposure_log_offset(many, many.size()); }),
            "invalid input: exposure[70001] must be finite and > 0, got 0");
}

}  // namespace
}  // namespace tq
