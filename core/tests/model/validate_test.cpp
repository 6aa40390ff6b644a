/*
 * Checks validate_model, validate_binned_matrix, first_code_at_or_above and new_oblivious_tree:
 * well-formed inputs pass, and each broken input fails with one exact error kind and message.
 * Every failing case starts from a fresh valid_model or base matrix and applies one mutation. Many
 * mutations break two things at once, so the expected message also fixes which check runs first.
 * Model cases also compare the encoded bytes before and after, so validation must leave its input
 * unchanged.
 */
#include "model/validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/doc_bytes.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::tree_of;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Three axes (numeric, numeric, categorical), one depth-2 tree and one
// order-2 correction table.
// The byte form of a model: equal bytes mean equal fields, NaNs included.
std::vector<uint8_t> bytes_of(const Model& m) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  encode_model(w, m);
  return out;
}

// Axis 0 has borders 1 and 2 and four bins; axis 1 has border 0.5 and three bins; axis 2 has
// border 0 and three bins, and is categorical with one encoder for raw feature 2, id 0. The tree
// splits axis 0 at bin 1, then axis 2 at bin 2 with missing going left. The table maps axis 0's
// four bins to two cells and axis 2's three bins to three cells, giving 2 × 3 = 6 values.
Model valid_model() {
  Model m = testing::model_over({grid_of({1, 2}), grid_of({0.5f}), grid_of({0})});
  m.provenance[2] = {2, AxisKind::categorical(0)};
  m.schema.feature_kinds[2] = AxisKind::categorical(0);
  CatEncoder enc;
  enc.raw = 2;
  enc.id = 0;
  m.schema.cat_encoders.encoders.push_back(enc);
  m.trees.push_back({0.5f, tree_of({{0, 1, false}, {2, 2, true}}, {1, 2, 3, 4, 5, 6, 7, 8})});
  CorrectionTable t;
  t.axes = {0, 2};
  t.shape = {2, 3};
  t.bin_to_cell = {{0, 0, 1, 1}, {0, 1, 2}};
  t.values.assign(6, 0.25);
  m.correction = CorrectionBank{{t}};
  return m;
}

// One failing case: the mutation applied to a fresh valid model, then the expected error kind and
// full message.
struct ModelCase {
  const char* label;
  std::function<void(Model&)> mutate;
  ErrorKind kind;
  std::string text;
};

TEST(ValidateModel, AcceptsWellFormedModels) {
  const std::pair<const char*, std::function<void(Model&)>> cases[] =
      {
          {"base", [](Model&) {}},
          {"one grid without borders, no trees, no correction",
           [](Model& m) { m = testing::model_over({grid_of({})}); }},
          {"n_bins 2 without borders",
           [](Model& m) {
    // n_bins 2 with no borders passes, while a failing case below shows that n_bins 1 with one
    // border does not.
    m.grids[1] = BorderGrid{{}, 2, 0};
    m.trees.clear();
           }},
          {"bin_le = n_bins - 1", [](Model& m) { m.trees[0].second.splits[0].bin_le = 3; }},
          {"standalone missing axis",
           [](Model& m) {
    // Provenance and schema kinds change together, because they must match.
    m.provenance[1].kind = AxisKind::missing();
    m.schema.feature_kinds[1] = AxisKind::missing();
           }},
                                                            {"approximate mode, labels and loss are not examined",
                                                             [](Model& m) {
    m.mode = {ExactnessMode::Tag::Approximate, "soup"};
    m.schema.class_labels = std::vector<std::string>{"a"};
    m.schema.objective.loss = LossKind::Tweedie;
                                                             }},
      };
  for (const auto& [label, mutate] : cases) {
    SCOPED_TRACE(label);
    Model m = valid_model();
    mutate(m);
    EXPECT_NO_THROW(validate_model(m));
  }
}

TEST(ValidateModel, ReportsFirstFailingCheck) {
  using K = ErrorKind;
  // The shared text of every tree-shape failure below: no splits, a split count other than the
  // depth, or two splits on one raw feature.
  const std::string budget = "invariant violated: FeatureBudget (I1: depth-3, ≤3 distinct raw features)";
  const ModelCase cases[] =
      {
          {"version before f0",
           [](Model& m) {
    // The schema version is checked before f0, so the NaN f0 is not reported.
    m.schema_version = 3;
    m.f0 = kNaN;
           },
           K::Serialization, "serialization: model schema_version 3 != build schema_version 2"},
          {"f0", [](Model& m) { m.f0 = -kInf; }, K::InvalidInput, "invalid input: model f0 must be finite, got -inf"},
          {"grids vs provenance",
           [](Model& m) {
    m.provenance.pop_back();
           },
           K::ShapeMismatch, "shape mismatch: model grids len 3 != provenance len 2"},
                  {"feature names", [](Model& m) { m.schema.feature_names.push_back("x"); }, K::ShapeMismatch,
                   "shape mismatch: schema feature_names len 4 != grid count 3"},
                  {"feature kinds", [](Model& m) { m.schema.feature_kinds.clear(); }, K::ShapeMismatch,
                   "shape mismatch: schema feature_kinds len 0 != grid count 3"},
                  {"link before every later check",
                   [](Model& m) {
    // The link mismatch is reported ahead of the grid and alpha faults set along with it.
    m.schema.objective.link = Link::Log;
    m.grids[0].missing_bin = 1;
    m.trees[0].first = kNaN;
                   },
                   K::InvalidInput, "invalid input: schema objective link does not match model link"},
      {"schema kind vs provenance kind", [](Model& m) { m.schema.feature_kinds[2] = AxisKind::categorical(1); },
       K::ShapeMismatch,
       "shape mismatch: schema feature_kinds[2] CategoricalTS { encoding: TsEncodingId(1) } != provenance kind "
       "CategoricalTS { encoding: TsEncodingId(0) }"},
      {"missing encoder", [](Model& m) { m.schema.cat_encoders.encoders[0].id = 1; }, K::InvalidInput,
       "invalid input: categorical axis 2 references missing encoder FeatureId(2)/TsEncodingId(0)"},
      {"encoders matching only the raw or only the id",
       [](Model& m) {
    // The inserted encoder matches raw feature 2 but not id 0, and the original now matches id 0
    // but not raw feature 2. An encoder must match both.
    auto& encoders = m.schema.cat_encoders.encoders;
    CatEncoder same_raw = encoders[0];
    same_raw.id = 5;
    encoders[0].raw = 3;
    encoders.insert(encoders.begin(), same_raw);
       },
       K::InvalidInput, "invalid input: categorical axis 2 references missing encoder FeatureId(2)/TsEncodingId(0)"},
      {"missing bin", [](Model& m) { m.grids[1].missing_bin = 3; }, K::InvalidInput,
       "invalid input: grid 1 missing_bin must be 0, got 3"},
      {"n_bins 0", [](Model& m) { m.grids[1].n_bins = 0; }, K::InvalidInput,
       "invalid input: grid 1 n_bins must be in 1..=255, got 0"},
      {"n_bins 256", [](Model& m) { m.grids[1].n_bins = 256; }, K::InvalidInput,
       "invalid input: grid 1 n_bins must be in 1..=255, got 256"},
      {"too many borders", [](Model& m) { m.grids[1].borders.assign(65534, 1.0f); }, K::InvalidInput,
       "invalid input: grid 1 has too many borders"},
      {"non-finite border before order",
       [](Model& m) {
    // NaN at border 1 also leaves the borders out of order, yet the count of three borders for
    // five bins is right; finiteness is reported first.
    m.grids[0] = BorderGrid{{1, kNaN, 0}, 5, 0};
       },
       K::InvalidInput, "invalid input: grid 0 border 1 must be finite"},
      {"n_bins 1 with a border", [](Model& m) { m.grids[1].n_bins = 1; }, K::InvalidInput,
       "invalid input: grid 1 n_bins 1 inconsistent with 1 borders"},
      {"equal borders",
       [](Model& m) {
    // Two borders with four bins keep the count right, so only strict ascent fails.
    m.grids[0].borders = {1, 1};
       },
       K::InvalidInput, "invalid input: grid 0 borders must be strictly ascending"},
      {"alpha before depth",
       [](Model& m) {
    // Alpha is checked before depth.
    m.trees[0].first = kNaN;
    m.trees[0].second.depth = 0;
       },
       K::InvalidInput, "invalid input: tree 0 alpha must be finite, got NaN"},
      {"depth 0", [](Model& m) { m.trees[0].second = tree_of({}, {}); }, K::InvariantViolated, budget},
      {"depth 2 with three splits before split checks",
       [](Model& m) {
    // A third split on a depth-2 tree fails the budget before axis 99 is looked up.
    m.trees[0].second.splits.push_back({99, 0, false});
       },
       K::InvariantViolated, budget},
      {"split axis", [](Model& m) { m.trees[0].second.splits[1].axis = 3; }, K::ShapeMismatch,
       "shape mismatch: tree 0 split axis 3 absent from provenance"},
      {"bin_le = n_bins", [](Model& m) { m.trees[0].second.splits[0].bin_le = 4; }, K::InvalidInput,
       "invalid input: tree 0 split bin_le 4 outside grid 0 n_bins 4"},
      {"two axes of one raw feature",
       [](Model& m) {
    // Axes 0 and 1 now share raw feature 0, and the tree splits both.
    m.provenance[1].raw = 0;
    m.trees[0].second.splits[1].axis = 1;
       },
       K::InvariantViolated, budget},
      {"unreached leaf", [](Model& m) { m.trees[0].second.leaves[5] = kInf; }, K::InvalidInput,
       "invalid input: tree 0 leaf 5 must be finite, got inf"},
      {"second tree",
       [](Model& m) {
    // A copy of the first tree with alpha -inf, so the message names tree 1.
    m.trees.push_back({-kInf, m.trees[0].second});
       },
       K::InvalidInput, "invalid input: tree 1 alpha must be finite, got -inf"},
      {"correction order 0", [](Model& m) { m.correction->tables[0].axes.clear(); }, K::InvalidInput,
       "invalid input: correction table 0 order 0 not in 1..=3"},
      {"correction order 4",
       [](Model& m) {
    m.correction->tables[0].axes = {0, 1, 2, 3};
       },
       K::InvalidInput, "invalid input: correction table 0 order 4 not in 1..=3"},
      {"correction shape length", [](Model& m) { m.correction->tables[0].shape.pop_back(); }, K::ShapeMismatch,
       "shape mismatch: correction table 0: axes 2, shape 1, bin_to_cell 2"},
      {"correction axes order",
       [](Model& m) {
    m.correction->tables[0].axes = {0, 0};
       },
       K::InvalidInput, "invalid input: correction table 0 axes not strictly ascending"},
      {"correction axis",
       [](Model& m) {
    m.correction->tables[0].axes = {0, 7};
       },
       K::ShapeMismatch, "shape mismatch: correction table 0 axis 7 absent from grids"},
      {"bin_to_cell length", [](Model& m) { m.correction->tables[0].bin_to_cell[1].push_back(0); }, K::ShapeMismatch,
       "shape mismatch: correction table 0 axis 2 bin_to_cell len 4 != n_bins 3"},
      {"zero extent fails on its first entry", [](Model& m) { m.correction->tables[0].shape[1] = 0; }, K::InvalidInput,
       "invalid input: correction table 0 axis 2 cell 0 >= shape 0"},
      {"shape product overflow",
       [](Model& m) {
    // Three extents of 2^32 - 1 multiply past 64 bits. Each bin map has the right length and only
    // cell 0, so the earlier checks pass.
    CorrectionTable& t = m.correction->tables[0];
    t.axes = {0, 1, 2};
    t.shape = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    t.bin_to_cell = {{0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
       },
       K::InternalBug, "internal bug: correction table 0 shape product overflow"},
      {"values length", [](Model& m) { m.correction->tables[0].values.pop_back(); }, K::ShapeMismatch,
       "shape mismatch: correction table 0 values len 5 != cell count 6"},
      {"non-finite value",
       [](Model& m) {
    // The table is copied, so the failing value sits in table 1.
    m.correction->tables.push_back(m.correction->tables[0]);
    m.correction->tables[1].values[4] = std::nan("");
       },
       K::InvalidInput, "invalid input: correction table 1 value 4 must be finite, got NaN"},
      };
  for (const auto& c : cases) {
    Model m = valid_model();
    c.mutate(m);
    const std::vector<uint8_t> before = bytes_of(m);
    expect_core_error([&] { validate_model(m); }, c.kind, c.text, c.label);
    EXPECT_EQ(bytes_of(m), before) << c.label << ": validation changed its input";
  }
}

// A model broken in two adjacent steps at once reports the earlier step. The
// later fault sits at a lower index than the earlier one where both steps
// loop, so checking the two per index instead of step by step is caught too.
TEST(ValidateModel, EarlierStepWinsOverTheNext) {
  using K = ErrorKind;
  const ModelCase cases[] =
      {
          {"axis kinds before grids",
           [](Model& m) {
    // Axis 2's kind mismatch is reported before axis 0's grid fault.
    m.schema.feature_kinds[2] = AxisKind::categorical(1);
    m.grids[0].missing_bin = 1;
           },
           K::ShapeMismatch,
           "shape mismatch: schema feature_kinds[2] CategoricalTS { encoding: TsEncodingId(1) } != provenance kind "
           "CategoricalTS { encoding: TsEncodingId(0) }"},
          {"encoders before grids",
           [](Model& m) {
    // With no encoders, axis 2 fails before grid 1's n_bins 0.
    m.schema.cat_encoders.encoders.clear();
    m.grids[1].n_bins = 0;
           },
           K::InvalidInput,
           "invalid input: categorical axis 2 references missing encoder FeatureId(2)/TsEncodingId(0)"},
                  {"grids before trees",
                   [](Model& m) {
    // Grid 2's missing bin is reported before tree 0's NaN alpha.
    m.grids[2].missing_bin = 4;
    m.trees[0].first = kNaN;
                   },
                   K::InvalidInput, "invalid input: grid 2 missing_bin must be 0, got 4"},
      {"trees before correction tables",
       [](Model& m) {
    // Tree 1's infinite leaf is reported before the empty axes of table 0.
    m.trees.push_back({0.5f, m.trees[0].second});
    m.trees[1].second.leaves[7] = kInf;
    m.correction->tables[0].axes.clear();
       },
       K::InvalidInput, "invalid input: tree 1 leaf 7 must be finite, got inf"},
      };
  for (const auto& c : cases) {
    Model m = valid_model();
    c.mutate(m);
    expect_core_error([&] { validate_model(m); }, c.kind, c.text, c.label);
  }
}

TEST(ValidateBinnedMatrix, ReportsFirstFailingCheck) {
  using K = ErrorKind;
  // Column 0 has four bins (borders 1 and 2) and codes 0..3; column 1 has three bins (border 5)
  // and codes 0..2.
  auto base = [] {
    BinnedMatrix x;
    x.data = {{0, 1, 2, 3}, {2, 0, 1, 1}};
    x.grids = {grid_of({1, 2}), grid_of({5})};
    x.provenance = {{0, AxisKind::numeric()}, {1, AxisKind::numeric()}};
    x.n_rows = 4;
    return x;
  };
  EXPECT_NO_THROW(validate_binned_matrix(base()));
  const std::pair<const char*, std::function<void(BinnedMatrix&)>> ok[] =
      {
          {"n_bins 2 without borders",
           [](BinnedMatrix& x) {
    // Two bins without borders, so the codes stay in 0..1.
    x.grids[1] = BorderGrid{{}, 2, 0};
    x.data[1] = {1, 0, 1, 1};
           }},
          {"no rows",
           [](BinnedMatrix& x) {
    x.data = {{}, {}};
    x.n_rows = 0;
           }},
                                                                   };
  for (const auto& [label, mutate] : ok) {
    SCOPED_TRACE(label);
    BinnedMatrix x = base();
    mutate(x);
    EXPECT_NO_THROW(validate_binned_matrix(x));
  }
  const std::tuple<const char*, std::function<void(BinnedMatrix&)>, K, std::string>
      cases[] =
          {
              {"grids", [](BinnedMatrix& x) { x.grids.pop_back(); }, K::ShapeMismatch,
               "shape mismatch: BinnedMatrix grids len 1 != data len 2"},
              {"provenance", [](BinnedMatrix& x) { x.provenance.push_back({}); }, K::ShapeMismatch,
               "shape mismatch: BinnedMatrix provenance len 3 != data len 2"},
              {"column length before its grid",
               [](BinnedMatrix& x) {
    // A short column 0 is reported before its grid's missing bin.
    x.data[0].pop_back();
    x.grids[0].missing_bin = 1;
               },
               K::ShapeMismatch, "shape mismatch: BinnedMatrix column 0 len 3 != n_rows 4"},
              {"missing bin", [](BinnedMatrix& x) { x.grids[1].missing_bin = 1; }, K::InvalidInput,
               "invalid input: BinnedMatrix grid 1 missing_bin must be 0, got 1"},
              {"n_bins 0", [](BinnedMatrix& x) { x.grids[0].n_bins = 0; }, K::InvalidInput,
               "invalid input: BinnedMatrix grid 0 n_bins must be in 1..=255, got 0"},
              {"n_bins 1 with borders", [](BinnedMatrix& x) { x.grids[0].n_bins = 1; }, K::InvalidInput,
               "invalid input: BinnedMatrix grid 0 has n_bins=1 but 2 borders"},
              {"n_bins vs borders", [](BinnedMatrix& x) { x.grids[0].n_bins = 5; }, K::InvalidInput,
               "invalid input: BinnedMatrix grid 0 n_bins 5 != borders.len()+2 (4)"},
              {"non-finite border before order",
               [](BinnedMatrix& x) {
    // The borders are ascending and their count is right, so only finiteness fails.
    x.grids[0].borders = {3, kInf};
               },
               K::InvalidInput, "invalid input: BinnedMatrix grid 0 border 1 must be finite"},
      {"border order",
       [](BinnedMatrix& x) {
    // The count is right and the order is wrong.
    x.grids[0].borders = {2, 1};
       },
       K::InvalidInput, "invalid input: BinnedMatrix grid 0 borders must be strictly ascending"},
      {"code of a later column after an earlier column's checks",
       [](BinnedMatrix& x) {
    // Column 0's bad code is reported ahead of grid 1's wrong bin count.
    x.data[0][3] = 4;
    x.grids[1].n_bins = 9;
       },
       K::InvalidInput, "invalid input: BinnedMatrix column 0 row 3 bin 4 outside grid n_bins 4"},
      {"first bad code",
       [](BinnedMatrix& x) {
    // Row 1's code 3 is the first out of range, so it is reported ahead of row 3's 200.
    x.data[1] = {2, 3, 1, 200};
       },
       K::InvalidInput, "invalid input: BinnedMatrix column 1 row 1 bin 3 outside grid n_bins 3"},
      };
  for (const auto& [label, mutate, kind, text] : cases) {
    BinnedMatrix x = base();
    mutate(x);
    expect_core_error([&] { validate_binned_matrix(x); }, kind, text, label);
  }
}

TEST(ValidateBinnedMatrix, FindsFirstBadCodeInLongColumns) {
  // Past the scan block size, the offending code is still the first one.
  std::vector<uint8_t> col(10000, 2);
  // Returns the index of the first code at or above the bound, or the length when there is none:
  // all 2s against 3 give 10000.
  EXPECT_EQ(first_code_at_or_above(col, 3), col.size());
  col[9999] = 3;
  col[5000] = 7;
  // Two codes qualify, and the earlier one, 7 at index 5000, is reported.
  EXPECT_EQ(first_code_at_or_above(col, 3), 5000u);
  // No code reaches 255, so the length comes back.
  EXPECT_EQ(first_code_at_or_above(col, 255), col.size());
  EXPECT_EQ(first_code_at_or_above(col, 7), 5000u);
}

TEST(NewObliviousTree, EnforcesFeatureBudget) {
  // Axes 1 and 2 are two encodings of raw feature 4; axes 0 and 3 are the numeric raw features 0
  // and 1.
  const std::vector<AxisProvenance> prov = {
      {0, AxisKind::numeric()}, {4, AxisKind::categorical(0)}, {4, AxisKind::categorical(1)}, {1, AxisKind::numeric()}};
  const std::array<float, 8> leaves{1, 2, 3, 4, 5, 6, 7, 8};
  // Three splits on raw features 0, 4 and 1 fit the budget and give depth 3.
  const ObliviousTree t = new_oblivious_tree({{0, 3, true}, {1, 0, false}, {3, 9, false}}, leaves, prov);
  EXPECT_EQ(t.depth, 3);
  ASSERT_EQ(t.splits.size(), 3u);
  EXPECT_EQ(t.splits[2].bin_le, 9);  // bin_le and leaves are not examined here
  EXPECT_EQ(t.leaves, leaves);

  const std::string budget = "invariant violated: FeatureBudget (I1: depth-3, ≤3 distinct raw features)";
  // Here an axis outside provenance is an InternalBug, where validate_model reports it as a
  // ShapeMismatch.
  const std::tuple<const char*, std::vector<Split>, ErrorKind, std::string> cases[] = {
      {"no splits", {}, ErrorKind::InvariantViolated, budget},
      {"four splits",
       {{0, 1, false}, {1, 1, false}, {3, 1, false}, {0, 1, false}},
       ErrorKind::InvariantViolated,
       budget},
      {"axis outside provenance",
       {{0, 1, false}, {4, 1, false}},
       ErrorKind::InternalBug,
       "internal bug: split axis 4 absent from provenance"},
      {"two encodings of one categorical feature",
       {{1, 1, false}, {2, 1, false}},
       ErrorKind::InvariantViolated,
       budget},
      {"one axis twice", {{3, 1, false}, {3, 2, false}}, ErrorKind::InvariantViolated, budget},
  };
  for (const auto& [label, splits, kind, text] : cases) {
    expect_core_error([&] { new_oblivious_tree(splits, leaves, prov); }, kind, text, label);
  }
}

}  // namespace
}  // namespace tq
