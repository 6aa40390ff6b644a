/*
 * Checks the tree scoring paths against each other and against hand-worked float results. The
 * paths are the per-row lookups (tree_value_for_row, correction_for_row, score_row), the column
 * scorer with its single-row, block and running-score entry points, whole-matrix scoring with or
 * without an offset or a row list, and the in-place row-major scorers for one model and for
 * several classes. Hand-picked fixtures pin the leaf bit rule, level order, f32 rounding order and
 * correction cell layout. Seeded random models and matrices then require the fast paths to match a
 * row-by-row reference bit for bit. The remaining tests pin the error kind and text of each shape,
 * range and unvalidated-model failure, and the f32 inverse links.
 */
#include "model/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "model/validate.h"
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

// Compares floats by bit pattern, so +0 and -0 count as different results, which == would treat as
// equal.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// The output starts at -7 rather than 0, so a row the scorer does not write keeps a visible
// sentinel.
std::vector<float> raw_scores(const Model& m, const BinnedMatrix& x,
                              std::optional<std::span<const float>> offset = {}) {
  std::vector<float> out(x.n_rows, -7.0f);
  model_predict_raw(m, x, offset, out);
  return out;
}

// A non-missing code sets the bit when code <= bin_le, so (3, 3) gives 1 and (4, 3) gives 0. Code
// 0 is the missing code and takes missing_left whatever bin_le is. Bit 1 selects leaf 1 (value 20)
// and bit 0 selects leaf 0 (value 10).
TEST(TreeLeafIndex, LeafBitsFollowCodeBinLeAndMissingSide) {
  // (code, bin_le, missing_left) -> bit
  const std::tuple<uint8_t, uint8_t, bool, bool> cases[] = {
      {0, 3, false, false}, {0, 3, true, true},      {1, 0, false, false},    {1, 0, true, false},
      {0, 0, true, true},   {0, 0, false, false},    {3, 3, false, true},     {4, 3, true, false},
      {1, 1, false, true},  {254, 254, false, true}, {254, 253, true, false}, {0, 254, false, false},
  };
  Model m = model_over({BorderGrid{std::vector<float>(253), 255, 0}});
  for (const auto& [code, bin_le, missing_left, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(int(code), int(bin_le), missing_left)));
    // A depth-1 tree: one split on axis 0 with leaves 10 and 20, the unused leaves zero.
    const ObliviousTree t = tree_of({{0, bin_le, missing_left}}, {10, 20, 0, 0, 0, 0, 0, 0});
    const std::vector<std::vector<uint8_t>> cols = {std::vector<uint8_t>(40, code)};
    // The scorer reads a 40-row column holding the same code in every row, and row 3 is looked up.
    const TreeScorer sc = tree_scorer_columns(t, cols);
    EXPECT_EQ(tree_leaf_index(t, sc, 3), want ? 1u : 0u);
    const std::vector<uint8_t> row = {code};
    EXPECT_EQ(tree_value_for_row(t, row), want ? 20.0f : 10.0f);
    // The block path (16-wide lanes plus a scalar tail) agrees.
    std::vector<uint8_t> idx(37, 9);
    // Starting at row 2, the 37 outputs cover rows 2..38 of the 40: two full 16-wide blocks and a
    // 5-row tail. The fill of 9 is neither 0 nor 1, so any slot left unwritten fails.
    tree_leaf_indices(t, sc, 2, idx);
    for (uint8_t v : idx) EXPECT_EQ(v, want ? 1 : 0);
  }
}

// Leaf index = level-0 bit + 2 × level-1 bit. Row 0: axis 2 code 1 <= 1 gives 1 and axis 0 code 1
// <= 2 gives 1, so leaf 3. Row 2: axis 2 code 2 > 1 gives 0, and axis 0 code 0 is missing and goes
// left, so leaf 2. Row 3: axis 2 code 0 is missing with missing_left false, and axis 0 code 2 <=
// 2, so leaf 2.
TEST(TreeLeafIndex, LevelsSetBitsLowFirstAndDepthBoundsLeaves) {
  Model m = model_over({grid_of({1, 2, 3}), grid_of({1, 2, 3}), grid_of({1, 2, 3})});
  // Level 0 on axis 2, level 1 on axis 0: leaves 4..7 are never reached.
  const ObliviousTree t = tree_of({{2, 1, false}, {0, 2, true}}, {0, 1, 2, 3, 100, 100, 100, 100});
  // Three columns of five rows; each grid of three borders has five bins, so codes 0..4 are in
  // range.
  BinnedMatrix x = matrix_for(m, {{1, 3, 0, 2, 4}, {4, 4, 4, 4, 4}, {1, 1, 2, 0, 4}});
  const TreeScorer sc = tree_scorer_columns(t, x.data);
  const uint32_t want[] = {3, 1, 2, 2, 0};
  for (uint32_t r = 0; r < 5; ++r) EXPECT_EQ(tree_leaf_index(t, sc, r), want[r]) << r;
  m.trees.push_back({1.0f, t});
  // With alpha 1 the reachable leaves add at most 3, so every score under 4 shows that no row
  // reached a leaf of 100.
  for (float v : raw_scores(m, x)) EXPECT_LT(v, 4.0f);
}

// Column 0 has three rows and column 1 only two, so row 2 exists for one split but not for the
// other.
TEST(TreeLeafIndex, ScorerErrors) {
  Model m = model_over({grid_of({1}), grid_of({1})});
  const ObliviousTree t = tree_of({{0, 1, false}, {1, 1, false}}, {});
  const std::vector<std::vector<uint8_t>> cols = {{1, 2, 1}, {1, 2}};
  const TreeScorer sc = tree_scorer_columns(t, cols);
  using K = ErrorKind;
  // Faults inside the scorer are reported as InternalBug. A scorer built over one column has no
  // column for the level-1 split on axis 1.
  expect_core_error([&] { tree_scorer_columns(t, std::span(cols).first(1)); }, K::InternalBug,
                    "internal bug: tree scorer: split axis out of range");
  expect_core_error([&] { tree_leaf_index(t, sc, 2); }, K::InternalBug,
                    "internal bug: tree scorer: row out of split column");
  // A copy of the scorer that claims one column while the tree needs two.
  TreeScorer short_sc = sc;
  short_sc.n_columns = 1;
  expect_core_error([&] { tree_leaf_index(t, short_sc, 0); }, K::InternalBug,
                    "internal bug: tree scorer: split column count mismatch");
  // Two indices starting from row 1 reach row 2, past the two-row column 1.
  std::vector<uint8_t> idx(2);
  expect_core_error([&] { tree_leaf_indices(t, sc, 1, idx); }, K::InternalBug,
                    "internal bug: tree scorer: row out of split column");
  // The per-row lookup reports a too-short row as ShapeMismatch rather than InternalBug.
  expect_core_error([&] { tree_value_for_row(t, std::vector<uint8_t>{1}); }, K::ShapeMismatch,
                    "shape mismatch: row has no axis 1 for tree lookup");
}

// Fixtures whose expected bits differ from every plausible wrong order.
TEST(ScoreTrees, AccumulatesInF32InTheStatedOrder) {
  // One axis and two rows with codes 1 and 2, both non-missing. Both leaves below are equal, so
  // the side taken does not matter.
  Model m = model_over({grid_of({0})});
  BinnedMatrix x = matrix_for(m, {{1, 2}});

  // alpha * leaf is rounded before the sum: a fused multiply-add would leave 2^-24.
  m.f0 = -1.00048828125f;
  // Here alpha = leaf = 1 + 2^-12, so the exact product is 1 + 2^-11 + 2^-24. The 2^-24 is a tie
  // at half an ulp and rounds to even, giving 1 + 2^-11, which cancels f0 = -(1 + 2^-11) exactly.
  m.trees.push_back({1.000244140625f, tree_of({{0, 1, false}}, {1.000244140625f, 1.000244140625f})});
  for (float v : raw_scores(m, x)) EXPECT_EQ(bits(v), bits(0.0f));

  // The offset meets f0 before any tree: 2^24 + 1 + 1 rounds twice to 2^24.
  m.f0 = 1.0f;
  m.trees = {{1.0f, tree_of({{0, 1, false}}, {1, 1})}};
  // Adding f0 and the tree first would give 2, and 2^24 + 2 is exact in f32, so only the
  // offset-first order yields 2^24.
  const std::vector<float> offset = {16777216.0f, 16777216.0f};
  for (float v : raw_scores(m, x, offset)) EXPECT_EQ(v, 16777216.0f);

  // Without an offset the start is 0 + f0, so f0 = -0 gives +0.
  m.f0 = -0.0f;
  m.trees.clear();
  for (float v : raw_scores(m, x)) EXPECT_EQ(bits(v), bits(0.0f));
}

TEST(ScoreTrees, CorrectionTablesRoundPerTableOrOnceForListedRows) {
  Model m = model_over({grid_of({0}), grid_of({0})});
  m.f0 = 1.0f;
  // Two identical one-axis tables, each adding 2^-24 to every row through its single cell.
  CorrectionTable t;
  t.axes = {1};
  t.shape = {1};
  t.bin_to_cell = {{0, 0, 0}};
  t.values = {std::ldexp(1.0, -24)};  // half an ulp of 1
  m.correction = CorrectionBank{{t, t}};
  ASSERT_NO_THROW(validate_model(m));
  // Three rows; every code maps to cell 0, so each row gets the same corrections.
  BinnedMatrix x = matrix_for(m, {{0, 1, 2}, {2, 1, 0}});

  // Each table's value is added on its own: two ties to even leave 1.
  for (float v : raw_scores(m, x)) EXPECT_EQ(v, 1.0f);
  // Listed rows add the f64 sum once: 1 + 2^-23.
  std::vector<float> out(3, -1.0f);
  // Rows are listed out of order, and row 1 is not listed, so it must keep the -1 fill.
  const std::vector<uint32_t> rows = {2, 0};
  score_trees_rows(m, x, rows, out);
  EXPECT_EQ(out[0], 1.0f + 0x1p-23f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], 1.0f + 0x1p-23f);
  // score_row returns the f64 total, here exactly 1 + 2^-23.
  EXPECT_EQ(score_row(m, std::vector<uint8_t>{0, 1}), 1.0 + 0x1p-23);

  // An empty bank still adds 0 to listed rows (so -0 becomes +0); score_trees adds nothing.
  m.f0 = -0.0f;
  // An engaged bank with no tables, not a reset optional.
  m.correction = CorrectionBank{};
  score_trees_rows(m, x, rows, out);
  EXPECT_EQ(bits(out[2]), bits(0.0f));
  std::vector<float> plain(3);
  const std::vector<float> neg_zero(3, -0.0f);
  // Offset -0 plus f0 -0 starts at -0, and the -0 result shows that score_trees added no zero
  // correction term.
  score_trees(m, x, std::span<const float>(neg_zero), plain);
  EXPECT_EQ(bits(plain[0]), bits(-0.0f));
}

// Axis 0 code 2 maps to cell 2 and axis 2 code 1 maps to cell 1. With extents {3, 4} the flat
// index is 2 × 4 + 1 = 9, value 109. Making axis 2 most significant would give 1 × 3 + 2 = 5,
// value 105.
TEST(ScoreTrees, CorrectionCellIsMixedRadixFirstAxisMostSignificant) {
  Model m = model_over({grid_of({1}), grid_of({1}), grid_of({1, 2})});
  CorrectionTable t;
  t.axes = {0, 2};
  t.shape = {3, 4};
  // Both maps are identities over grids of three and four bins.
  t.bin_to_cell = {{0, 1, 2}, {0, 1, 2, 3}};
  t.values.resize(12);
  std::iota(t.values.begin(), t.values.end(), 100.0);
  m.correction = CorrectionBank{{t}};
  ASSERT_NO_THROW(validate_model(m));
  EXPECT_EQ(correction_for_row(m, std::vector<uint8_t>{2, 0, 1}), 109.0);
  BinnedMatrix x = matrix_for(m, {{2}, {0}, {1}});
  // The column path reaches the same cell, so the raw score is 109 as well.
  EXPECT_EQ(raw_scores(m, x)[0], 109.0f);
}

// An independent f32 reference: row by row, through the per-row lookups.
float reference_score(const Model& m, std::span<const uint8_t> row, float offset, bool listed) {
  float t = listed ? m.f0 : offset + m.f0;
  for (const auto& [alpha, tree] : m.trees) {
    // The product has its own variable, so it is rounded to f32 before the addition and cannot be
    // fused with it.
    const float prod = alpha * tree_value_for_row(tree, row);
    t = t + prod;
  }
  if (!m.correction) return t;
  if (listed) return t + static_cast<float>(correction_for_row(m, row));
  for (const CorrectionTable& table : m.correction->tables) {
    // correction_for_row takes a model, so a model holding only this table yields that table's
    // value alone.
    Model one;
    one.correction = CorrectionBank{{table}};
    t = t + static_cast<float>(correction_for_row(one, row));
  }
  return t;
}

// Each axis gets 0 to 253 borders at 0, 1, 2, and so on. The trees come from random_trees_model.
// Two correction tables cover axes {0, last} and {1, last}, which with five axes are {0, 4} and
// {1, 4}.
Model random_model(std::mt19937_64& rng, size_t n_axes, size_t n_trees) {
  std::vector<BorderGrid> grids;
  for (size_t j = 0; j < n_axes; ++j) {
    const size_t nb = std::uniform_int_distribution<size_t>(0, 253)(rng);
    std::vector<float> borders(nb);
    std::iota(borders.begin(), borders.end(), 0.0f);
    grids.push_back(grid_of(borders));
  }
  Model m = random_trees_model(rng, grids, n_trees);
  CorrectionBank bank;
  for (size_t i = 0; i < 2; ++i) {
    bank.tables.push_back(
        random_correction_table(rng, m.grids, {static_cast<uint32_t>(i), static_cast<uint32_t>(n_axes - 1)}, 1, 5));
  }
  m.correction = bank;
  return m;
}

BinnedMatrix random_matrix(std::mt19937_64& rng, const Model& m, size_t n_rows) {
  std::vector<std::vector<uint8_t>> cols;
  for (const BorderGrid& g : m.grids) {
    std::vector<uint8_t> c(n_rows);
    // Plenty of missing codes and codes at the top of the grid.
    for (uint8_t& v : c) {
      // One code in eight is the missing code 0 and one in eight is the top code n_bins - 1; the
      // rest are drawn uniformly below n_bins.
      const uint64_t pick = rng() % 8;
      v = static_cast<uint8_t>(pick == 0 ? 0 : pick == 1 ? g.n_bins - 1 : rng() % g.n_bins);
    }
    cols.push_back(std::move(c));
  }
  return matrix_for(m, std::move(cols));
}

TEST(ScoreTrees, MatchesRowByRowReferenceOnRandomModels) {
  std::mt19937_64 rng(7);
  // Six seeded rounds. Odd rounds drop the correction bank. The row counts are 0, 5, then 4125,
  // 4138, 4151 and 4164.
  for (int rep = 0; rep < 6; ++rep) {
    Model m = random_model(rng, 5, 40);
    if (rep % 2 == 1) m.correction.reset();
    ASSERT_NO_THROW(validate_model(m));
    // Row counts off every lane and block boundary.
    const size_t n_rows = rep == 0 ? 0 : rep == 1 ? 5 : 4099 + 13 * static_cast<size_t>(rep);
    const BinnedMatrix x = random_matrix(rng, m, n_rows);
    std::vector<float> offset(n_rows);
    for (float& o : offset) o = std::uniform_real_distribution<float>(-2, 2)(rng);

    const std::vector<float> plain = raw_scores(m, x);
    const std::vector<float> with_offset = raw_scores(m, x, offset);
    std::vector<uint32_t> rows;
    // Every third row is listed, in shuffled order, and the first listed row appears once more.
    // Unlisted rows must keep the 42 fill.
    for (uint32_t r = 0; r < n_rows; r += 3) rows.push_back(r);
    std::shuffle(rows.begin(), rows.end(), rng);
    if (!rows.empty()) rows.push_back(rows.front());  // a repeated row
    std::vector<float> listed(n_rows, 42.0f);
    score_trees_rows(m, x, rows, listed);

    // Gathers row r from the column-major data, one code per axis.
    std::vector<uint8_t> row(x.data.size());
    for (size_t r = 0; r < n_rows; ++r) {
      for (size_t j = 0; j < row.size(); ++j) row[j] = x.data[j][r];
      // The path without an offset starts from 0 + f0, so the reference is given offset 0 rather
      // than none.
      ASSERT_EQ(bits(plain[r]), bits(reference_score(m, row, 0.0f, false))) << r;
      ASSERT_EQ(bits(with_offset[r]), bits(reference_score(m, row, offset[r], false))) << r;
      if (r % 3 == 0) {
        ASSERT_EQ(bits(listed[r]), bits(reference_score(m, row, 0.0f, true))) << r;
      } else {
        ASSERT_EQ(listed[r], 42.0f);
      }
      // score_row is the f64 row value and may differ from the f32 paths by rounding, so only a
      // relative tolerance of 1e-4 is required.
      const double exact = score_row(m, row);
      ASSERT_NEAR(exact, plain[r], 1e-4 * (1 + std::abs(exact)));
    }
    if (!m.correction) {
      // Applying the trees one at a time to running scores gives the same bits.
      std::vector<float> running(n_rows, 0.0f + m.f0);
      for (const auto& [alpha, tree] : m.trees)
        add_tree_scores(alpha, tree, tree_scorer_columns(tree, x.data), running);
      for (size_t r = 0; r < n_rows; ++r) ASSERT_EQ(bits(running[r]), bits(plain[r])) << r;
    }
    // model_predict is checked only for its length here.
    const std::vector<float> pred = model_predict(m, x);
    EXPECT_EQ(pred.size(), n_rows);
  }
}

// Raw rows scored in place give the bits of scoring the serving matrix of
// the same values, across row-block boundaries, for axes read at a few cuts
// and at many.
TEST(ScoreRowMajor, MatchesScoringTheBinnedMatrix) {
  std::mt19937_64 rng(11);
  // Eight rounds, with 40 trees in the first four and 300 after. The stride adds 0, 1 or 2 extra
  // values after each row's axes. The row counts sit at and around 512 and 1024.
  for (int rep = 0; rep < 8; ++rep) {
    Model m = random_model(rng, 5, rep < 4 ? 40 : 300);
    if (rep % 2 == 1) m.correction.reset();
    ASSERT_NO_THROW(validate_model(m));
    ASSERT_TRUE(row_major_scoring_supported(m));
    const size_t n_axes = m.grids.size();
    const size_t stride = n_axes + static_cast<size_t>(rep % 3);
    const size_t n_rows = std::array<size_t, 8>{0, 1, 511, 512, 513, 1024, 1537, 4099}[static_cast<size_t>(rep)];
    const std::vector<float> values = random_row_major(rng, n_rows, stride, -3);
    std::vector<std::vector<uint8_t>> cols = code_row_major(values, n_rows, stride, m.grids);
    const BinnedMatrix x = matrix_for(m, std::move(cols));
    const std::vector<float> expected = raw_scores(m, x);
    std::vector<float> got(n_rows, -7.0f);
    score_row_major(m, values.data(), n_rows, stride, got);
    for (size_t r = 0; r < n_rows; ++r) ASSERT_EQ(bits(got[r]), bits(expected[r])) << rep << " " << r;
  }
}

// Borders of one axis, strictly ascending, of one of five kinds: up to 253
// spread over a wide range, packed in runs of adjacent floats or whole
// numbers, up to 20 around zero and the ends of the float range (tiny, -0,
// huge), or a few.
std::vector<float> random_borders(std::mt19937_64& rng, int kind) {
  std::vector<float> b;
  // Kind 3 wants 1..6 borders, kind 2 wants 1..20, and the others 1..253. Draws repeat until that
  // many distinct values remain.
  const size_t want = kind == 3 ? 1 + rng() % 6 : kind == 2 ? 1 + rng() % 20 : 1 + rng() % 253;
  while (b.size() < want) {
    switch (kind) {
      case 0: b.push_back(std::uniform_real_distribution<float>(-1e3f, 1e3f)(rng)); break;
      // Kind 4 draws whole numbers in -300..299.
      case 4: b.push_back(static_cast<float>(static_cast<int>(rng() % 600) - 300)); break;
      case 1: {
        float v = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
        // Kind 1 draws a run of 0 to 8 consecutive floats starting from a value in [-4, 4).
        for (uint64_t i = rng() % 9; i > 0; --i) {
          b.push_back(v);
          v = std::nextafter(v, std::numeric_limits<float>::infinity());
        }
        break;
      }
      case 2: {
        const float pick[] = {0.0f,   -0.0f, 1e-45f, -1e-45f, 3e-39f, -3e-39f, 1.2e-38f,
                              -3e38f, 3e38f, -1.0f,  1.0f,    1e10f,  -1e-10f, std::numeric_limits<float>::max()};
        // Kind 2 scales a pick by 1 or 1.5. ±3e38 and the float maximum times 1.5 overflow to
        // infinity and are dropped.
        const float v = pick[rng() % std::size(pick)] * (rng() % 2 == 0 ? 1.0f : 1.5f);
        if (std::isfinite(v)) b.push_back(v);
        break;
      }
      default: b.push_back(std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng)); break;
    }
    std::sort(b.begin(), b.end());
    // Strictly ascending: -0 and +0 are one border, and so are repeats.
    b.erase(std::unique(b.begin(), b.end(), [](float x, float y) { return x == y; }), b.end());
    // Dedup can leave fewer values than wanted, so the loop draws again; the resize trims a kind-1
    // run that overshoots.
    b.resize(std::min(b.size(), want));
  }
  return b;
}

// Row-major values for `grids`: NaN of either sign, +-inf, +-0, the largest
// floats, borders themselves and their neighbouring floats, and values
// between and beyond the borders.
std::vector<float> values_at_borders(std::mt19937_64& rng, size_t n_rows, size_t stride,
                                     const std::vector<BorderGrid>& grids) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values(n_rows * stride);
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t j = 0; j < stride; ++j) {
      // Value column j reads grid j mod the grid count, so padding columns past the axes borrow an
      // axis's borders.
      const std::vector<float>& b = grids[j % grids.size()].borders;
      // An axis without borders uses 0 as its border.
      const float border = b.empty() ? 0.0f : b[rng() % b.size()];
      float v = 0.0f;
      // Twelve equally likely outcomes: NaN of each sign, ±inf, ±0, ±max, the border itself (two
      // outcomes), its upper and lower float neighbours, and three for a uniform value reaching
      // one past each end of the borders.
      switch (rng() % 12) {
        case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
        case 1: v = -std::numeric_limits<float>::quiet_NaN(); break;
        case 2: v = rng() % 2 == 0 ? inf : -inf; break;
        case 3: v = rng() % 2 == 0 ? 0.0f : -0.0f; break;
        case 4: v = rng() % 2 == 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max(); break;
        case 5:
        case 6: v = border; break;
        case 7: v = std::nextafter(border, inf); break;
        case 8: v = std::nextafter(border, -inf); break;
        default: v = b.empty() ? 1.0f : std::uniform_real_distribution<float>(b.front() - 1.0f, b.back() + 1.0f)(rng);
      }
      values[r * stride + j] = v;
    }
  }
  return values;
}

// A model over `grids` whose trees split at random bins and whose correction
// tables, over two axes each, part most neighbouring bins, so that axes are
// read at a handful of cuts or at nearly every border.
Model model_over_grids(std::mt19937_64& rng, const std::vector<BorderGrid>& grids, size_t n_trees) {
  Model m = model_over(grids);
  const size_t n_axes = grids.size();
  std::uniform_real_distribution<float> val(-3, 3);
  m.f0 = val(rng);
  // Each tree splits on one to three distinct axes taken from a shuffled order, at a random bin_le
  // below n_bins with a random missing side, and always has eight random leaves.
  for (size_t t = 0; t < n_trees; ++t) {
    std::vector<uint32_t> axes(n_axes);
    std::iota(axes.begin(), axes.end(), 0u);
    std::shuffle(axes.begin(), axes.end(), rng);
    std::vector<Split> splits;
    for (size_t d = 0; d < std::min<size_t>(n_axes, 1 + rng() % 3); ++d) {
      const auto bin_le = static_cast<uint8_t>(rng() % m.grids[axes[d]].n_bins);
      splits.push_back({axes[d], bin_le, (rng() & 1) != 0});
    }
    std::array<float, 8> leaves;
    for (float& l : leaves) l = val(rng);
    m.trees.push_back({val(rng), tree_of(splits, leaves)});
  }
  // Half the models get no correction bank; the rest get tables over the axis pairs (0, 1), (2,
  // 3), and so on.
  if (rng() % 2 == 0) return m;
  CorrectionBank bank;
  for (uint32_t a = 0; a + 1 < n_axes; a += 2) {
    bank.tables.push_back(random_correction_table(rng, m.grids, {a, a + 1}, 2, 4));
  }
  m.correction = bank;
  return m;
}

// Raw rows scored in place give the bits of scoring the serving matrix of the
// same values, on axes with float borders of every spacing and values on,
// beside and far from them, for one model and for several class models
// coded once through the first one's grids, across row-block boundaries.
TEST(ScoreRowMajor, MatchesTheServingMatrixAtEveryBorder) {
  std::mt19937_64 rng(29);
  const std::array<size_t, 7> row_counts = {1, 17, 255, 511, 512, 513, 1100};
  for (int rep = 0; rep < 24; ++rep) {
    const size_t n_axes = 6;
    std::vector<BorderGrid> grids;
    // Axis j of round rep uses border kind (j + rep) mod 5, so every round mixes kinds and each
    // axis sees every kind over five rounds.
    for (size_t j = 0; j < n_axes; ++j) grids.push_back(grid_of(random_borders(rng, static_cast<int>((j + rep) % 5))));
    // Every third round scores three class models that share these grids; the other rounds score
    // one.
    const size_t k = rep % 3 == 2 ? 3 : 1;
    std::vector<Model> classes;
    for (size_t c = 0; c < k; ++c) {
      classes.push_back(model_over_grids(rng, grids, rep % 2 == 0 ? 30 : 400));
      ASSERT_NO_THROW(validate_model(classes.back()));
    }
    ASSERT_TRUE(row_major_scoring_supported(classes));
    const size_t n_rows = row_counts[static_cast<size_t>(rep) % row_counts.size()];
    const size_t stride = n_axes + static_cast<size_t>(rep % 2);
    const std::vector<float> values = values_at_borders(rng, n_rows, stride, grids);
    // Every class is compared against one matrix, coded once through the shared grids.
    const BinnedMatrix x = matrix_for(classes[0], code_row_major(values, n_rows, stride, grids));
    // Class scores are interleaved per row: class c of row r lands at r × k + c.
    std::vector<float> got(n_rows * k, -7.0f);
    if (k == 1) {
      score_row_major(classes[0], values.data(), n_rows, stride, got);
    } else {
      score_row_major_classes(classes, values.data(), n_rows, stride, got, nullptr);
    }
    for (size_t c = 0; c < k; ++c) {
      const std::vector<float> want = raw_scores(classes[c], x);
      for (size_t r = 0; r < n_rows; ++r) {
        ASSERT_EQ(bits(got[r * k + c]), bits(want[r])) << rep << " class " << c << " row " << r;
      }
    }
  }
}

// A border at -0 reads +0 as not above it wherever the coder's cut lands:
// here the first border's bit pattern lines the cuts up so that +0 starts a
// run of codes of its own. Every border is a cut.
TEST(ScoreRowMajor, SignedZeroBorderCodesBothZerosAlike) {
  // The borders are a float given by its bit pattern, -0, and 39 values stepping by 0.2 from about
  // -3.7, with the twentieth nudged by 0.01. Sorting orders them.
  std::vector<float> borders = {std::bit_cast<float>(0xC07FFFFFu), -0.0f};
  for (int i = 1; i < 40; ++i) borders.push_back(-3.9f + 0.2f * static_cast<float>(i) + (i == 20 ? 0.01f : 0.0f));
  std::sort(borders.begin(), borders.end());
  Model m = model_over({grid_of(borders)});
  for (size_t i = 0; i < borders.size(); ++i) {
    // Tree i splits at bin_le i + 1 with leaves 0 and 2^-i, so each border's tree has a different
    // power of two on leaf 1.
    m.trees.push_back(
        {1.0f, tree_of({{0, static_cast<uint8_t>(i + 1), false}}, {0.0f, std::ldexp(1.0f, -static_cast<int>(i))})});
  }
  ASSERT_NO_THROW(validate_model(m));
  // Both zeros, the smallest subnormal of each sign, and 0.1 and -0.1.
  const std::vector<float> values = {0.0f, -0.0f, 1e-45f, -1e-45f, 0.1f, -0.1f};
  const BinnedMatrix x = matrix_for(m, code_row_major(values, values.size(), 1, m.grids));
  const std::vector<float> want = raw_scores(m, x);
  std::vector<float> got(values.size());
  score_row_major(m, values.data(), values.size(), 1, got);
  for (size_t r = 0; r < values.size(); ++r) EXPECT_EQ(bits(got[r]), bits(want[r])) << values[r];
}

TEST(ScoreTrees, ChecksLengthsAndMatrixAgainstModel) {
  using K = ErrorKind;
  // Axis 0 has border 0 and three bins, axis 1 has borders 1 and 2 and four bins, and the tree
  // splits only axis 1.
  Model m = model_over({grid_of({0.0f}), grid_of({1, 2})});
  m.trees.push_back({1.0f, tree_of({{1, 1, false}}, {})});
  auto base = [&] { return matrix_for(m, {{0, 1, 2}, {3, 0, 1}}); };
  {
    BinnedMatrix x = base();
    x.grids[0].borders[0] = -0.0f;  // float equality: -0 matches 0
    EXPECT_NO_THROW(raw_scores(m, x));
  }
  // Each case breaks a fresh base matrix. Several cases break two things, to show which check
  // comes first.
  const std::tuple<const char*, std::function<void(BinnedMatrix&)>, K, std::string>
      cases[] =
          {
              {"extra column before grids",
               [](BinnedMatrix& x) {
    // The column count is checked before the grids, so clearing them does not change the report.
    x.data.push_back({0, 0, 0});
    x.grids.clear();
               },
               K::ShapeMismatch, "shape mismatch: matrix has 3 columns, model has 2 features"},
              {"border value", [](BinnedMatrix& x) { x.grids[1].borders[1] = 2.5f; }, K::ShapeMismatch,
               "shape mismatch: matrix grids do not match model grids"},
              {"NaN border never matches", [&](BinnedMatrix& x) { x.grids[0].borders[0] = std::nanf(""); },
               K::ShapeMismatch, "shape mismatch: matrix grids do not match model grids"},
              {"provenance kind", [](BinnedMatrix& x) { x.provenance[1].kind = AxisKind::categorical(0); },
               K::ShapeMismatch, "shape mismatch: matrix provenance does not match model provenance"},
              {"column codes before the next column's length",
               [](BinnedMatrix& x) {
    // Column 0's codes are checked before column 1's length, so the code 3 in row 2 is reported,
    // not the short column.
    x.data[0][2] = 3;
    x.data[1].pop_back();
               },
               K::InvalidInput, "invalid input: column 0 row 2 bin 3 outside grid n_bins 3"},
      {"column length", [](BinnedMatrix& x) { x.data[1].pop_back(); }, K::ShapeMismatch,
       "shape mismatch: column 1 len 2 != n_rows 3"},
      };
  for (const auto& [label, mutate, kind, text] : cases) {
    BinnedMatrix x = base();
    mutate(x);
    expect_core_error([&] { raw_scores(m, x); }, kind, text, label);
  }
  const BinnedMatrix x = base();
  std::vector<float> out(2);
  // An output of two rows for a three-row matrix.
  expect_core_error([&] { model_predict_raw(m, x, {}, out); }, K::ShapeMismatch,
                    "shape mismatch: out len 2 != n_rows 3");
  std::vector<float> out3(3);
  const std::vector<float> offset(4);
  expect_core_error([&] { score_trees(m, x, std::span<const float>(offset), out3); }, K::ShapeMismatch,
                    "shape mismatch: offset len 4 != n_rows 3");
  const std::vector<uint32_t> rows = {1, 3};
  // Listed row 3 is past the three rows. With an out of the right length, the tree scorer reports
  // it.
  expect_core_error([&] { score_trees_rows(m, x, rows, out3); }, K::InternalBug,
                    "internal bug: tree scorer: row out of split column");
  // With both a bad row and a short out, the out length is reported first.
  expect_core_error([&] { score_trees_rows(m, x, rows, out); }, K::ShapeMismatch,
                    "shape mismatch: out len 2 != n_rows 3");

  // No rows: nothing to write, but the length checks still run.
  const BinnedMatrix empty = matrix_for(m, {{}, {}});
  std::vector<float> none;
  EXPECT_NO_THROW(score_trees(m, empty, {}, none));
  EXPECT_TRUE(model_predict(m, empty).empty());
  // A zero-row matrix still rejects an out of length 2.
  expect_core_error([&] { score_trees(m, empty, {}, out); }, K::ShapeMismatch, "shape mismatch: out len 2 != n_rows 0");
}

// Scoring does not rely on validate_model having run: each broken table or tree below is reported
// as an error.
TEST(ScoreTrees, UnvalidatedModelsFailWithoutReadingOutOfBounds) {
  using K = ErrorKind;
  Model m = model_over({grid_of({0.0f}), grid_of({1, 2})});
  BinnedMatrix x = matrix_for(m, {{0, 1, 2}, {3, 0, 1}});
  std::vector<float> out(3);
  CorrectionTable t;
  t.axes = {1};
  t.shape = {2};
  t.bin_to_cell = {{0, 1, 1}};  // one entry short of the grid
  t.values = {1.0, 2.0};
  m.correction = CorrectionBank{{t}};
  // Row 0 of axis 1 has code 3, past the three entries of bin_to_cell.
  expect_core_error([&] { score_trees(m, x, {}, out); }, K::InvalidInput,
                    "invalid input: correction: model bin 3 outside bin_to_cell axis 1");
  expect_core_error(
      [&] {
    correction_for_row(m, std::vector<uint8_t>{0, 3});
      },
      K::InvalidInput, "invalid input: correction: model bin 3 outside bin_to_cell for axis 1");
  // Four entries remove the range error, but code 1, in row 2, now maps to cell 5 while the table
  // holds two values.
  m.correction->tables[0].bin_to_cell[0] = {0, 5, 1, 0};
  expect_core_error([&] { score_trees(m, x, {}, out); }, K::InternalBug,
                    "internal bug: correction flat index escaped values");
  // The table now names axis 2 on a two-column matrix.
  m.correction->tables[0].axes = {2};
  expect_core_error([&] { score_trees(m, x, {}, out); }, K::ShapeMismatch,
                    "shape mismatch: matrix has no axis 2 for correction");
  expect_core_error(
      [&] {
    correction_for_row(m, std::vector<uint8_t>{0, 3});
      },
      K::ShapeMismatch, "shape mismatch: row has no axis 2 for correction lookup");
  m.correction.reset();
  // Four splits give leaf indices up to 15, past the eight leaves.
  m.trees.push_back({1.0f, tree_of({{0, 1, false}, {1, 1, false}, {0, 1, false}, {1, 1, false}}, {})});
  expect_core_error([&] { score_trees(m, x, {}, out); }, K::InternalBug,
                    "internal bug: tree scorer: leaf index escaped 0..8");
  m.trees[0].second.splits.resize(2);
  // Back to two splits, but column 1 now holds two codes for three rows.
  x.data[1].resize(2);  // shorter than n_rows
  expect_core_error([&] { score_trees(m, x, {}, out); }, K::InternalBug,
                    "internal bug: tree scorer: row out of split column");
}

// Log and logit clamp z to ±30 before exp, so z = 100 and z = -100 give the results for 30 and
// -30. Logit uses e^z / (1 + e^z) below zero and 1 / (1 + e^-z) above it; z = 0 gives 0.5.
TEST(Link, InverseLinksInF32) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float e30 = std::exp(-30.0f);
  const std::tuple<Link, float, float> cases[] = {
      {Link::Identity, -3.5f, -3.5f},
      {Link::Log, 100.0f, std::exp(30.0f)},
      {Link::Log, -100.0f, e30},
      {Link::Log, 0.0f, 1.0f},
      {Link::Logit, 0.0f, 0.5f},
      {Link::Logit, -100.0f, e30 / (1.0f + e30)},
      {Link::Logit, 100.0f, 1.0f / (1.0f + e30)},
      {Link::Logit, 2.0f, 1.0f / (1.0f + std::exp(-2.0f))},
      {Link::Logit, -2.0f, std::exp(-2.0f) / (1.0f + std::exp(-2.0f))},
  };
  for (const auto& [link, z, want] : cases) EXPECT_EQ(bits(apply_link(link, z)), bits(want)) << z;
  // NaN passes through every link.
  for (Link link : {Link::Identity, Link::Log, Link::Logit}) EXPECT_TRUE(std::isnan(apply_link(link, nan)));

  Model m = model_over({grid_of({})});
  // The model link and the schema's objective link are set together, since validation requires
  // them to match.
  m.link = m.schema.objective.link = Link::Logit;
  m.f0 = -100.0f;
  const BinnedMatrix x = matrix_for(m, {{0, 0}});
  // With no trees the raw score is f0 = -100, which is clamped to -30 before the logistic.
  EXPECT_EQ(model_predict(m, x), std::vector<float>(2, e30 / (1.0f + e30)));
}

}  // namespace
}  // namespace tq
