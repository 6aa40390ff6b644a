// Option checks: exact texts, kinds, and which rule fires first.
#include "boost/boost_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "boost/monotone.h"
#include "model_fixtures.h"
#include "split/grow_config.h"

namespace tq {
namespace {

using testing::expect_core_error;

// The float NaN and infinity for the float option fields below. The expected texts render them as
// "NaN", "inf" and "-inf", and keep the sign of zero, as in "got -0".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row of the option table. It holds a label printed with any failure, an edit applied to
// default BoostParams, and the expected text without its "invalid config: " prefix.
struct ParamCase {
  const char* label;
  std::function<void(BoostParams&)> edit;
  const char* message;  // empty: passes
};

// An empty message: `check` passes; otherwise it throws InvalidConfig with
// that text.
void expect_config_verdict(const std::function<void()>& check, const char* message, const char* label) {
  // The C string is wrapped in std::string so it can be tested for emptiness. An empty text means
  // the check must not throw anything.
  if (std::string(message).empty()) {
    EXPECT_NO_THROW(check()) << label;
  } else {
    // A non-empty text is prefixed with "invalid config: " here, so each table row stores only the
    // rule's own wording. The kind must be InvalidConfig.
    expect_core_error(check, ErrorKind::InvalidConfig, std::string("invalid config: ") + message, label);
  }
}

// The rows probe each rule at its edges. learning_rate fails at +0, -0 and NaN but accepts the
// smallest subnormal. lambda accepts -0, which compares equal to 0, but rejects -1.
TEST(BoostParams, CheckTable) {
  const ParamCase cases[] =
      {
          {"defaults", [](BoostParams&) {}, ""},
          {"n_trees 0", [](BoostParams& p) { p.n_trees = 0; }, "n_trees must be > 0"},
          {"lr +0", [](BoostParams& p) { p.learning_rate = 0.0f; }, "learning_rate must be finite and > 0, got 0"},
          {"lr -0", [](BoostParams& p) { p.learning_rate = -0.0f; }, "learning_rate must be finite and > 0, got -0"},
          {"lr NaN", [](BoostParams& p) { p.learning_rate = kNaN; }, "learning_rate must be finite and > 0, got NaN"},
          {"lr subnormal", [](BoostParams& p) { p.learning_rate = std::numeric_limits<float>::denorm_min(); }, ""},
          {"lambda -0", [](BoostParams& p) { p.lambda = -0.0f; }, ""},
          {"lambda -1", [](BoostParams& p) { p.lambda = -1.0f; }, "lambda must be finite and >= 0, got -1"},
          {"l1 inf", [](BoostParams& p) { p.l1_leaf = kInf; }, "l1_leaf must be finite and >= 0, got inf"},
          {"msg -inf", [](BoostParams& p) { p.min_split_gain = -kInf; },
           "min_split_gain must be finite and >= 0, got -inf"},
          {"mds 0", [](BoostParams& p) { p.max_delta_step = 0.0f; },
           "max_delta_step must be finite and > 0 when set, got 0"},
          {"mvs rate 1",
           [](BoostParams& p) {
    // A rate of exactly 1 passes, because the MVS range is (0, 1] and closed at the top.
    p.mvs = MvsOptions{1.0f, 1};
           },
           ""},
          {"mvs rate 1.5",
           [](BoostParams& p) {
    p.mvs = MvsOptions{1.5f, 1};
           },
           "MVS rate must be finite and in (0, 1], got 1.5"},
                  {"mvs min_rows 0",
                   [](BoostParams& p) {
    // min_rows 0 fails on its own, even though the rate 0.5 is in range.
    p.mvs = MvsOptions{0.5f, 0};
                   },
                   "MVS min_rows must be > 0"},
      {"colsample 1", [](BoostParams& p) { p.colsample_bytree = 1.0f; }, ""},
      {"colsample 0", [](BoostParams& p) { p.colsample_bytree = 0.0f; },
       "colsample_bytree must be finite and in (0, 1], got 0"},
      {"decay -0.5", [](BoostParams& p) { p.learning_rate_decay = -0.5f; },
       "learning_rate_decay must be finite and >= 0, got -0.5"},
      {"vf 1", [](BoostParams& p) { p.validation_fraction = 1.0f; },
       "validation_fraction must be finite and in (0, 1), got 1"},
      {"vf 0.1 esr 0", [](BoostParams& p) { p.validation_fraction = 0.1f, p.early_stopping_rounds = 0; },
       "early_stopping_rounds must be > 0 when validation_fraction is set"},
      {"esr 0 without vf", [](BoostParams& p) { p.early_stopping_rounds = 0; }, ""},
      {"refine steps, 0 backtracks", [](BoostParams& p) { p.leaf_refine_steps = 2, p.leaf_refine_backtracks = 0; },
       "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {"refine off, 0 backtracks", [](BoostParams& p) { p.leaf_refine_backtracks = 0; }, ""},
      {"refit l2 NaN",
       [](BoostParams& p) {
    // The expected texts here and below tie the first RidgeRefit field to l2 and the second to
    // max_iter.
    p.refit = RidgeRefit{kNaN, 1, {}};
       },
       "refit l2 must be finite and >= 0, got NaN"},
      {"refit max_iter 0",
       [](BoostParams& p) {
    p.refit = RidgeRefit{1.0f, 0, {}};
       },
       "refit max_iter must be > 0"},
      {"refit every 0",
       [](BoostParams& p) {
    // An explicit 0u sets every_k_trees and fails. The {} used in other rows leaves it unset, so
    // its rule never fires there.
    p.refit = RidgeRefit{1.0f, 1, 0u};
       },
       "refit every_k_trees must be > 0 when set"},
      {"bag n 0",
       [](BoostParams& p) {
    p.mode = fit_mode::OuterBag{0, 1.0f, {}};
       },
       "OuterBag n_bags must be > 0"},
      {"bag 1, no cell refit, subsample 2.5",
       [](BoostParams& p) {
    // One bag with subsample 2.5 passes. bag_subsample needs only be finite and > 0, and without
    // cell refit one bag is enough.
    p.mode = fit_mode::OuterBag{1, 2.5f, {}};
       },
       ""},
      {"bag subsample 0",
       [](BoostParams& p) {
    p.mode = fit_mode::OuterBag{2, 0.0f, {}};
       },
       "OuterBag bag_subsample must be finite and > 0"},
      {"cell refit base 0",
       [](BoostParams& p) {
    p.mode = fit_mode::OuterBag{2, 1.0f, CellRefitOptions{0.0, 1.0}};
       },
       "OuterBag cell_refit base must be finite and > 0"},
      {"cell refit gamma -1",
       [](BoostParams& p) {
    p.mode = fit_mode::OuterBag{2, 1.0f, CellRefitOptions{1.0, -1.0}};
       },
       "OuterBag cell_refit gamma must be finite and >= 0"},
      {"cell refit one bag",
       [](BoostParams& p) {
    // Base and gamma are both valid here. The failure comes only from the cell-refit rule that
    // needs at least two bags.
    p.mode = fit_mode::OuterBag{1, 1.0f, CellRefitOptions{1.0, 2.0}};
       },
       "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {"dart 0",
       [](BoostParams& p) {
    p.dart = DartOptions{0.0f, true};
       },
       ""},
      {"dart 1",
       [](BoostParams& p) {
    p.dart = DartOptions{1.0f, true};
       },
       "DART drop_rate must be finite and in [0, 1), got 1"},
      {"dart -0",
       [](BoostParams& p) {
    // A drop rate of -0 passes like +0, since [0, 1) is checked by comparison and -0 equals 0.
    p.dart = DartOptions{-0.0f, true};
       },
       ""},
      {"dart 0 with accel",
       [](BoostParams& p) {
    // The comma operator applies both edits. DART is refused alongside acceleration even at drop
    // rate 0, so this rule does not depend on the rate.
    p.dart = DartOptions{0.0f, true}, p.acceleration = Acceleration::Agbm;
       },
       "DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"},
      {"accel alone", [](BoostParams& p) { p.acceleration = Acceleration::Nesterov; }, ""},
      {"random_strength NaN", [](BoostParams& p) { p.random_strength = kNaN; },
       "random_strength must be finite and >= 0, got NaN"},
      {"lr 0.1 renders short", [](BoostParams& p) { p.learning_rate = -0.1f; },
       "learning_rate must be finite and > 0, got -0.1"},
      // First failure wins: the boosting checks run before the extended ones,
      // refit before mode before DART.
      {"n_trees before lr", [](BoostParams& p) { p.n_trees = 0, p.learning_rate = kNaN; }, "n_trees must be > 0"},
      {"refine before refit",
       [](BoostParams& p) {
    // The refit l2 of -1 would fail too, but the refinement rule is expected to report first.
    p.leaf_refine_steps = 1, p.leaf_refine_backtracks = 0, p.refit = RidgeRefit{-1, 1, {}};
       },
       "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {"refit before mode",
       [](BoostParams& p) {
    // Both refit and mode are invalid; the refit text is the one expected.
    p.refit = RidgeRefit{1, 0, {}}, p.mode = fit_mode::OuterBag{0, 1.0f, {}};
       },
       "refit max_iter must be > 0"},
      {"mode before dart",
       [](BoostParams& p) {
    p.mode = fit_mode::OuterBag{0, 1.0f, {}}, p.dart = DartOptions{2.0f, true};
       },
       "OuterBag n_bags must be > 0"},
      {"dart before random_strength",
       [](BoostParams& p) {
    // random_strength -1 would fail as well, but the NaN drop rate is expected to be reported
    // first.
    p.dart = DartOptions{kNaN, true}, p.random_strength = -1;
       },
       "DART drop_rate must be finite and in [0, 1), got NaN"},
      };
  // Each row edits a freshly constructed BoostParams, so a verdict comes only from that row's edit
  // plus the defaults.
  for (const ParamCase& c : cases) {
    BoostParams p;
    c.edit(p);
    // The lambda captures p by reference, so the validator sees the edited options.
    expect_config_verdict([&] { validate_boost_params(p); }, c.message, c.label);
  }
}

// A Selection mode is validated against a baseline that passes unedited. Each row breaks it in one
// place.
TEST(BoostParams, SelectionChecks) {
  auto good = [] {
    fit_mode::Selection s;
    // Every candidate list is non-empty and in range, so the first row passes with no edit.
    s.grid = HpGrid{{32, 254}, {0.0f, 1.0f}, {0.1f}, {10}, {1, 3}, {0.0f}};
    // The first row passes and "top 5 of 4" fails, so seed_top_n equal to library_size is accepted
    // at the top of 1..=library_size.
    s.greedy = GreedySelect{4, 2, 4};
    return s;
  };
  struct Case {
    const char* label;
    std::function<void(fit_mode::Selection&)> edit;
    const char* message;
  };
  const Case cases[] =
      {
          {"seed_top_n == library_size", [](fit_mode::Selection&) {}, ""},
          {"library 0", [](fit_mode::Selection& s) { s.greedy.library_size = 0; },
           "GreedySelect library_size must be > 0"},
          {"bags 0", [](fit_mode::Selection& s) { s.greedy.selection_bags = 0; },
           "GreedySelect selection_bags must be > 0"},
          {"top 5 of 4", [](fit_mode::Selection& s) { s.greedy.seed_top_n = 5; },
           "GreedySelect seed_top_n must be in 1..=library_size"},
          {"empty list before bad value",
           [](fit_mode::Selection& s) { s.grid.max_bin = {1}, s.grid.random_strength.clear(); },
           "HpGrid candidate lists must be non-empty"},
          {"max_bin 255",
           [](fit_mode::Selection& s) {
    // 255 is one past the accepted top of 2..=254, while 2 is the accepted bottom.
    s.grid.max_bin = {2, 255};
           },
           "HpGrid max_bin must be in 2..=254, got 255"},
          {"lists in order", [](fit_mode::Selection& s) { s.grid.lambda = {-1}, s.grid.max_bin = {1}; },
           "HpGrid max_bin must be in 2..=254, got 1"},
          {"lambda",
           [](fit_mode::Selection& s) {
    // The expected text names -2, the first value that fails, after the valid 1.
    s.grid.lambda = {1, -2};
           },
           "HpGrid lambda must be finite and >= 0, got -2"},
             {"lr", [](fit_mode::Selection& s) { s.grid.learning_rate = {0}; },
              "HpGrid learning_rate must be finite and > 0, got 0"},
             {"n_trees", [](fit_mode::Selection& s) { s.grid.n_trees = {0}; }, "HpGrid n_trees must be > 0"},
             {"order", [](fit_mode::Selection& s) { s.grid.max_interaction_order = {4}; },
              "HpGrid max_interaction_order must be in 1..=3, got 4"},
             {"strength", [](fit_mode::Selection& s) { s.grid.random_strength = {kInf}; },
              "HpGrid random_strength must be finite and >= 0, got inf"},
             };
  // In "empty list before bad value" the emptiness check wins over the bad max_bin 1. In "lists in
  // order" max_bin is reported before lambda.
  for (const Case& c : cases) {
    BoostParams p;
    fit_mode::Selection s = good();
    c.edit(s);
    p.mode = s;
    // Both validators run in order inside one check through the comma operator. Any throw from
    // either is matched against the row's text.
    expect_config_verdict([&] { validate_extended_config(p), validate_boost_params(p); }, c.message, c.label);
  }
}

// Interaction and credibility options live on FitSpec and are checked by validate_tree_options,
// with the same convention that an empty text means pass.
TEST(BoostParams, TreeOptionsAndCredibility) {
  struct Case {
    const char* label;
    std::function<void(FitSpec&)> edit;
    const char* message;
  };
  const Case cases[] =
      {
          {"defaults", [](FitSpec&) {}, ""},
          {"order 0 before groups", [](FitSpec& s) { s.interaction.max_order = 0, s.interaction.groups.emplace(); },
           "interaction.max_order must be in 1..=3, got 0"},
          {"order 4", [](FitSpec& s) { s.interaction.max_order = 4; }, "interaction.max_order must be in 1..=3, got 4"},
          {"groups empty", [](FitSpec& s) { s.interaction.groups.emplace(); },
           "interaction groups must be non-empty when set"},
          {"group too wide",
           [](FitSpec& s) {
    // With max_order 1, a group of two axes is too wide. The allowed range in the text follows
    // max_order, here 1..=1.
    s.interaction.max_order = 1, s.interaction.groups = std::vector<std::vector<uint32_t>>{{0}, {1, 2}};
           },
           "interaction group order must be in 1..=1, got 2"},
          {"empty group", [](FitSpec& s) { s.interaction.groups = std::vector<std::vector<uint32_t>>(1); },
           "interaction group order must be in 1..=3, got 0"},
          {"beta -1", [](FitSpec& s) { s.interaction.table_budget_beta = -1; },
           "interaction.table_budget_beta must be finite and >= 0, got -1"},
          {"beta 0", [](FitSpec& s) { s.interaction.table_budget_beta = 0; }, ""},
          {"cells 0", [](FitSpec& s) { s.interaction.table_budget_cells = 0; },
           "interaction.table_budget_cells must be > 0"},
          {"hessian NaN", [](FitSpec& s) { s.credibility.min_sum_hessian_in_leaf = kNaN; },
           "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got NaN"},
          {"weight first of two",
           [](FitSpec& s) { s.credibility.min_weight_sum_in_leaf = -1, s.credibility.path_smooth = -2; },
           "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got -1"},
          {"path_smooth inf", [](FitSpec& s) { s.credibility.path_smooth = kInf; },
           "CredibilityFloor.path_smooth must be finite and >= 0, got inf"},
  };
  // A default FitSpec passes, so each row's verdict is set by its own edit.
  for (const Case& c : cases) {
    FitSpec s;
    c.edit(s);
    expect_config_verdict([&] { validate_tree_options(s); }, c.message, c.label);
  }
}

// The lengths of y, weight and exposure are each compared with the row count, and option errors
// come before shape errors.
TEST(BoostParams, FitInputLengths) {
  const Model m = testing::model_over({testing::grid_of({0.5f})});
  // The expected messages give this matrix 3 rows.
  const BinnedMatrix x = testing::matrix_for(m, {{1, 2, 1}});
  const std::vector<float> w2(2, 1.0f), w3(3, 1.0f);
  FitSpec spec;
  BoostParams p;
  // y has length 3 and neither weight nor exposure is set, so nothing throws.
  EXPECT_NO_THROW(validate_fit_inputs(p, x, 3, spec));
  expect_core_error([&] { validate_fit_inputs(p, x, 4, spec); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: y len 4 != n_rows 3");
  spec.weight = w2;
  expect_core_error([&] { validate_fit_inputs(p, x, 3, spec); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: weight len 2 != n_rows 3");
  spec.weight = w3;
  // weight now matches, so the exposure length is the one reported.
  spec.exposure = w2;
  expect_core_error([&] { validate_fit_inputs(p, x, 3, spec); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: exposure len 2 != n_rows 3");
  // Options are checked before the matrix and the lengths.
  p.n_trees = 0;
  // The y length 4 would be a shape mismatch, yet the InvalidConfig for n_trees is what surfaces.
  expect_core_error([&] { validate_fit_inputs(p, x, 4, spec); }, ErrorKind::InvalidConfig,
                    "invalid config: n_trees must be > 0");
}

// Keys of the form "f{axis}" set the direction of an axis. By the expected vectors, true gives 1,
// false gives 0, and unnamed or valueless axes get 3.
TEST(Monotone, KeyTable) {
  struct Case {
    MonotoneMap map;
    std::vector<uint8_t> dirs;  // expected for 3 axes; empty when an error is expected
    const char* error;
  };
  auto unknown_of = [](const std::string& k) {
    return "invalid config: unknown monotone feature `" + k + "`; expected default name f{axis}";
  };
  // Rows show that "f+2" and "f002" both name axis 2, and that a key holding an empty optional
  // leaves its axis at 3.
  const Case cases[] = {
      {{}, {3, 3, 3}, ""},
      {{{"f0", false}, {"f2", true}}, {0, 3, 1}, ""},
      {{{"f+2", true}}, {3, 3, 1}, ""},
      {{{"f002", false}}, {3, 3, 0}, ""},
      {{{"f1", std::optional<bool>()}}, {3, 3, 3}, ""},
      // Both keys name axis 1; "f1" sorts after "f01" and wins.
      {{{"f1", true}, {"f01", false}}, {3, 1, 3}, ""},
      {{{"f3", true}}, {}, "invalid config: monotone feature `f3` is outside 3 model axes"},
      {{{"f18446744073709551616", true}}, {}, ""},  // beyond 64 bits: unknown
  };
  for (const Case& c : cases) {
    FitSpec spec;
    spec.monotone = c.map;
    // A row with empty dirs and empty error expects its single key to be reported as unknown, as
    // the 2^64 key is.
    if (!c.dirs.empty()) {
      EXPECT_EQ(resolve_monotone_constraints(spec, 3), c.dirs);
    } else if (std::string(c.error).empty()) {
      expect_core_error([&] { resolve_monotone_constraints(spec, 3); }, ErrorKind::InvalidConfig,
                        unknown_of(c.map.begin()->first));
    } else {
      expect_core_error([&] { resolve_monotone_constraints(spec, 3); }, ErrorKind::InvalidConfig, c.error);
    }
  }
  // Each of these keys is rejected as unknown: no digits, a lone sign, a minus, a wrong or capital
  // letter, a doubled sign, and a stray space.
  for (const char* bad : {"f", "f+", "f-1", "x2", "F2", "f++1", "f1 ", "f 1"}) {
    FitSpec spec;
    spec.monotone = {{bad, true}};
    expect_core_error([&] { resolve_monotone_constraints(spec, 3); }, ErrorKind::InvalidConfig, unknown_of(bad), bad);
  }
  // Keys are walked in byte order: "f9" (outside) sorts after "f10" (valid
  // here, 11 axes) and "f0"; the first failure is the first bad key in order.
  FitSpec spec;
  // With 9 axes, "f9" is outside and "g" is unknown. Byte order puts "f10" first, so it is the key
  // reported.
  spec.monotone = {{"f9", true}, {"g", true}, {"f10", true}};
  expect_core_error([&] { resolve_monotone_constraints(spec, 9); }, ErrorKind::InvalidConfig,
                    "invalid config: monotone feature `f10` is outside 9 model axes");
}

}  // namespace
}  // namespace tq
