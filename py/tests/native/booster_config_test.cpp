// The configuration a _Booster holds: what each option turns into. (Python
// sees only acceptance and error texts; the values are checked here.)
#include <optional>
#include <string>
#include <variant>

#include "booster_config.h"
#include "embedded.h"

using namespace tq;
using namespace tq::py;

bool tq::py::embedded::prepare_interpreter() { return true; }

namespace {

TEST(BoosterConfig, DefaultsAndFixedValues) {
  const BoosterConfig c = validate_booster_config(BoosterOptions{});
  EXPECT_FALSE(c.n_jobs.has_value());
  EXPECT_EQ(c.objective, LossKind::SquaredError);
  EXPECT_EQ(c.seed, 0u);

  const BoostParams& p = c.params;
  EXPECT_TRUE(std::holds_alternative<fit_mode::Single>(p.mode));
  EXPECT_FALSE(p.mvs.has_value());
  EXPECT_FALSE(p.quantized);
  EXPECT_FALSE(p.refit.has_value());
  EXPECT_FALSE(p.dart.has_value());
  EXPECT_FALSE(p.acceleration.has_value());
  EXPECT_FALSE(p.validation_fraction.has_value());
  EXPECT_FALSE(p.max_delta_step.has_value());
  EXPECT_EQ(p.n_trees, 1000u);
  EXPECT_EQ(p.learning_rate, 0.05f);
  EXPECT_EQ(p.lambda, 1.0f);
  EXPECT_EQ(p.early_stopping_rounds, 50u);
  EXPECT_EQ(p.leaf_refine_backtracks, 4);
  EXPECT_FALSE(p.reanchor);

  EXPECT_FALSE(c.interaction.groups.has_value());
  EXPECT_EQ(c.interaction.table_budget_cells, 2000000u);
  EXPECT_EQ(c.interaction.table_budget_beta, 0.5f);
  EXPECT_EQ(c.interaction.max_order, 3);

  EXPECT_EQ(c.ts_config.leakage.tag, LeakageScheme::Tag::KFold);
  EXPECT_EQ(c.ts_config.leakage.k, 5u);
  EXPECT_EQ(c.ts_config.smooth.tag, Smooth::Tag::Auto);
  EXPECT_EQ(c.ts_config.target, TsTarget::Mean);
  EXPECT_EQ(c.ts_config.target_borders, 16u);
  EXPECT_EQ(c.ts_config.one_hot_max_size, 2u);
  EXPECT_EQ(c.ts_config.min_data_per_group, 10.0f);

  EXPECT_EQ(c.binning.max_bin, 254);
  EXPECT_EQ(c.binning.subsample_for_binning, 200000u);
  EXPECT_EQ(c.binning.min_data_in_bin, 0u);
  EXPECT_EQ(c.binning.border_family, BorderFamily::EqualCount);

  EXPECT_EQ(c.credibility.min_data_in_leaf, 0u);
  EXPECT_EQ(c.credibility.path_smooth, 0.0f);
}

TEST(BoosterConfig, RowSampling) {
  struct Case {
    std::optional<float> subsample;
    uint32_t min_rows;
    std::optional<MvsOptions> expected;
  };
  const Case cases[] = {
      {std::nullopt, 9, std::nullopt},
      {1.0f, 9, std::nullopt},
      {3.0f, 9, std::nullopt},
      {0.5f, 0, MvsOptions{0.5f, 1}},
      {0.25f, 7, MvsOptions{0.25f, 7}},
  };
  for (const Case& k : cases) {
    BoosterOptions o;
    o.subsample = k.subsample;
    o.mvs_min_rows = k.min_rows;
    const BoosterConfig c = validate_booster_config(o);
    ASSERT_EQ(c.params.mvs.has_value(), k.expected.has_value());
    if (k.expected) {
      EXPECT_EQ(c.params.mvs->rate, k.expected->rate);
      EXPECT_EQ(c.params.mvs->min_rows, k.expected->min_rows);
    }
  }
}

TEST(BoosterConfig, FitModeRefitAndDart) {
  BoosterOptions o;
  o.cell_refit_base = 1.5;
  o.cell_refit_gamma = 3.0;
  o.bag_subsample = 0.8f;
  EXPECT_TRUE(std::holds_alternative<fit_mode::Single>(validate_booster_config(o).params.mode));

  o.n_bags = 3;
  o.ridge_refit_l2 = 2.0f;
  o.ridge_refit_max_iter = 7;
  o.dart_drop_rate = 0.1f;
  o.hist_precision = "\tI32 ";
  o.seed = 99;
  o.n_jobs = 4;
  const BoosterConfig c = validate_booster_config(o);
  const auto* bag = std::get_if<fit_mode::OuterBag>(&c.params.mode);
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bag->n_bags, 3);
  EXPECT_EQ(bag->bag_subsample, 0.8f);
  ASSERT_TRUE(bag->cell_refit.has_value());
  EXPECT_EQ(bag->cell_refit->base, 1.5);
  EXPECT_EQ(bag->cell_refit->gamma, 3.0);
  ASSERT_TRUE(c.params.refit.has_value());
  EXPECT_EQ(c.params.refit->l2, 2.0f);
  EXPECT_EQ(c.params.refit->max_iter, 7);
  EXPECT_FALSE(c.params.refit->every_k_trees.has_value());
  ASSERT_TRUE(c.params.dart.has_value());
  EXPECT_EQ(c.params.dart->drop_rate, 0.1f);
  EXPECT_TRUE(c.params.dart->normalize);
  EXPECT_TRUE(c.params.quantized);
  EXPECT_EQ(c.seed, 99u);
  EXPECT_EQ(c.n_jobs, std::optional<std::size_t>(4));

  o.cell_refit_base.reset();
  const BoosterConfig without = validate_booster_config(o);
  const auto* plain = std::get_if<fit_mode::OuterBag>(&without.params.mode);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->cell_refit.has_value());
}

TEST(BoosterConfig, CategoricalSettings) {
  struct Case {
    const char* leakage;
    LeakageScheme::Tag tag;
  };
  for (const Case& k : {Case{"ordered", LeakageScheme::Tag::Ordered}, Case{" LOO", LeakageScheme::Tag::LeaveOneOut},
                        Case{"leaveoneout", LeakageScheme::Tag::LeaveOneOut},
                        Case{"k_fold", LeakageScheme::Tag::KFold}}) {
    BoosterOptions o;
    o.cat_leakage = k.leakage;
    o.cat_n_perms = 4;
    o.cat_k = 3;
    o.cat_smooth = 2.5f;
    o.cat_target = "LogMean";
    o.cat_min_data_per_group = 0.0f;
    const TsConfig ts = validate_booster_config(o).ts_config;
    EXPECT_EQ(ts.leakage.tag, k.tag) << k.leakage;
    if (k.tag == LeakageScheme::Tag::Ordered) {
      EXPECT_EQ(ts.leakage.n_perms, 4u);
    }
    if (k.tag == LeakageScheme::Tag::KFold) {
      EXPECT_EQ(ts.leakage.k, 3u);
    }
    EXPECT_EQ(ts.smooth.tag, Smooth::Tag::Fixed);
    EXPECT_EQ(ts.smooth.m, 2.5f);
    EXPECT_EQ(ts.target, TsTarget::LogMean);
    EXPECT_EQ(ts.min_data_per_group, 0.0f);
  }
}

TEST(BoosterConfig, Objectives) {
  struct Case {
    const char* text;
    LossKind kind;
  };
  for (const Case& k : {Case{"REGRESSION", LossKind::SquaredError}, Case{"squared-error", LossKind::SquaredError},
                        Case{"Classifier", LossKind::Logistic}, Case{"binary_logloss", LossKind::Logistic},
                        Case{"Poisson", LossKind::Poisson}, Case{"gamma", LossKind::Gamma}}) {
    EXPECT_EQ(parse_objective(std::string(k.text), 9.0f).first, k.kind) << k.text;
  }
  EXPECT_EQ(parse_objective(std::nullopt, 1.5f).first, LossKind::SquaredError);
  const auto [kind, rho] = parse_objective(std::string("TWEEDIE"), 1.25f);
  EXPECT_EQ(kind, LossKind::Tweedie);
  EXPECT_EQ(rho, 1.25f);
}

TEST(BoosterConfig, ChoiceTextNormalisationAndQuoting) {
  EXPECT_EQ(normalize_choice_text("\u2028\u00a0 KFold\u3000\r\n"), "kfold");
  EXPECT_EQ(normalize_choice_text("\u00c9T\u00c9"), "\u00c9t\u00c9");  // only ASCII letters are lowered
  EXPECT_EQ(normalize_choice_text(" a b "), "a b");
  EXPECT_EQ(normalize_choice_text("\u2003"), "");
  EXPECT_EQ(quote_text(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(quote_text("\u00e9\u2028\x7f"), "\"\u00e9\\u{2028}\\u{7f}\"");
  EXPECT_EQ(quote_text("it's"), "\"it's\"");
}

}  // namespace
