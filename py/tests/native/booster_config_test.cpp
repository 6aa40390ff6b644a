// The options a _Booster takes and the configuration it holds: which member
// each keyword and position fills, and what each option turns into. (Python
// sees only acceptance and error texts; the values are checked here.)
#define TQ_PY_NUMPY_IMPORT
#include "booster_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "booster_options.h"
#include "embedded.h"
#include "errors.h"
#include "numpy_api.h"
#include "util/quote.h"

using namespace tq;
using namespace tq::py;

// Defines the embedded harness's preparation hook. This translation unit owns the NumPy C API
// table, because TQ_PY_NUMPY_IMPORT is defined before numpy_api.h. The hook imports that table,
// and on failure it prints the Python error and reports false.
bool tq::py::embedded::prepare_interpreter() {
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_Print();
    return false;
  }
  return true;
}

namespace {

// An empty BoosterOptions must validate into these values. The fit mode is Single, with no MVS,
// refit, DART, acceleration, validation split or delta cap.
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
  // Row sampling is on only when subsample is given below 1: none, 1.0 and 3.0 give no MVS, while
  // 0.5 and 0.25 keep their rate. A min_rows of 0 comes out as 1, and 7 stays 7.
  const Case cases[] = {
      {std::nullopt, 9, std::nullopt}, {1.0f, 9, std::nullopt},          {3.0f, 9, std::nullopt},
      {0.5f, 0, MvsOptions{0.5f, 1}},  {0.25f, 7, MvsOptions{0.25f, 7}},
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

// Cell refit and bag subsample alone do not change the mode: with n_bags left at its default the
// fit stays Single.
TEST(BoosterConfig, FitModeRefitAndDart) {
  BoosterOptions o;
  o.cell_refit_base = 1.5;
  o.cell_refit_gamma = 3.0;
  o.bag_subsample = 0.8f;
  EXPECT_TRUE(std::holds_alternative<fit_mode::Single>(validate_booster_config(o).params.mode));

  // Setting n_bags to 3 turns the mode into OuterBag, which then carries the bag subsample and the
  // cell refit. The ridge refit, DART, histogram precision, seed and n_jobs land in their own
  // members.
  o.n_bags = 3;
  o.ridge_refit_l2 = 2.0f;
  o.ridge_refit_max_iter = 7;
  o.dart_drop_rate = 0.1f;
  // Surrounding whitespace and case do not matter: "\tI32 " still makes the histograms quantized.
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
  // No option sets every_k_trees, so the ridge refit leaves it empty.
  EXPECT_FALSE(c.params.refit->every_k_trees.has_value());
  ASSERT_TRUE(c.params.dart.has_value());
  EXPECT_EQ(c.params.dart->drop_rate, 0.1f);
  // Normalisation is on whenever a DART drop rate is given.
  EXPECT_TRUE(c.params.dart->normalize);
  EXPECT_TRUE(c.params.quantized);
  EXPECT_EQ(c.seed, 99u);
  EXPECT_EQ(c.n_jobs, std::optional<std::size_t>(4));

  // Without cell_refit_base the bagged mode carries no cell refit, even though cell_refit_gamma is
  // still set.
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
  // Leakage names are matched after normalisation: " LOO" and "leaveoneout" both give LeaveOneOut,
  // and "k_fold" gives KFold.
  for (const Case& k :
       {Case{"ordered", LeakageScheme::Tag::Ordered}, Case{" LOO", LeakageScheme::Tag::LeaveOneOut},
        Case{"leaveoneout", LeakageScheme::Tag::LeaveOneOut}, Case{"k_fold", LeakageScheme::Tag::KFold}}) {
    BoosterOptions o;
    o.cat_leakage = k.leakage;
    o.cat_n_perms = 4;
    o.cat_k = 3;
    o.cat_smooth = 2.5f;
    o.cat_target = "LogMean";
    o.cat_min_data_per_group = 0.0f;
    const TsConfig ts = validate_booster_config(o).ts_config;
    EXPECT_EQ(ts.leakage.tag, k.tag) << k.leakage;
    // n_perms is checked only under Ordered and k only under KFold, the two schemes that carry
    // them.
    if (k.tag == LeakageScheme::Tag::Ordered) {
      EXPECT_EQ(ts.leakage.n_perms, 4u);
    }
    if (k.tag == LeakageScheme::Tag::KFold) {
      EXPECT_EQ(ts.leakage.k, 3u);
    }
    // A given cat_smooth turns smoothing from the default Auto into Fixed with that m, and a
    // minimum of 0 per group is kept rather than replaced.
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
  // Objective names match regardless of case and through aliases. REGRESSION and squared-error
  // give squared error; Classifier and binary_logloss give logistic.
  for (const Case& k : {Case{"REGRESSION", LossKind::SquaredError}, Case{"squared-error", LossKind::SquaredError},
                        Case{"Classifier", LossKind::Logistic}, Case{"binary_logloss", LossKind::Logistic},
                        Case{"Poisson", LossKind::Poisson}, Case{"gamma", LossKind::Gamma}}) {
    // The rho passed (9.0) does not matter for these kinds; only the kind is compared.
    EXPECT_EQ(parse_objective(std::string(k.text), 9.0f).first, k.kind) << k.text;
  }
  // No objective falls back to squared error. For Tweedie the rho passed in is returned unchanged,
  // here 1.25.
  EXPECT_EQ(parse_objective(std::nullopt, 1.5f).first, LossKind::SquaredError);
  const auto [kind, rho] = parse_objective(std::string("TWEEDIE"), 1.25f);
  EXPECT_EQ(kind, LossKind::Tweedie);
  EXPECT_EQ(rho, 1.25f);
}

TEST(BoosterConfig, ChoiceTextNormalisationAndQuoting) {
  // Leading and trailing Unicode whitespace is trimmed (line separator, no-break space,
  // ideographic space, CR and LF), and ASCII letters are lowered. Inner spaces stay, and an em
  // space alone trims to empty.
  EXPECT_EQ(normalize_choice_text("\u2028\u00a0 KFold\u3000\r\n"), "kfold");
  EXPECT_EQ(normalize_choice_text("\u00c9T\u00c9"), "\u00c9t\u00c9");  // only ASCII letters are lowered
  EXPECT_EQ(normalize_choice_text(" a b "), "a b");
  EXPECT_EQ(normalize_choice_text("\u2003"), "");
  EXPECT_EQ(tq::quoted(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(tq::quoted("\u00e9\u2028\x7f"), "\"\u00e9\\u{2028}\\u{7f}\"");
  EXPECT_EQ(tq::quoted("it's"), "\"it's\"");
}

// Messages call a code point printable exactly when the interpreter of the
// same Unicode version does (str.isprintable); other versions differ on the
// code points assigned in between.
TEST(BoosterConfig, QuotingAgreesWithTheInterpreter) {
  // The interpreter builds one byte per code point, nonzero when str.isprintable holds, over all
  // 0x110000 code points.
  embedded::run(
      "import unicodedata\n"
      "unicode_version = unicodedata.unidata_version\n"
      "printable = bytes(chr(c).isprintable() for c in range(0x110000))\n");
  // The table below is held to Unicode 14.0.0 only; an interpreter on another version skips the
  // test rather than failing it.
  if (embedded::main_str("unicode_version") != "14.0.0") GTEST_SKIP() << "the interpreter has another Unicode version";
  PyObject* printable = PyDict_GetItemString(embedded::main_dict(), "printable");
  ASSERT_NE(printable, nullptr);
  ASSERT_EQ(PyBytes_Size(printable), 0x110000);
  const char* flags = PyBytes_AsString(printable);
  int mismatches = 0;
  // Every mismatch is counted, but only the first five are reported by code point, which keeps a
  // wholesale disagreement readable.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (tq::is_printable(cp) != (flags[cp] != 0) && ++mismatches <= 5) {
      ADD_FAILURE() << "code point " << static_cast<uint32_t>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// One distinct value per option, in signature order, so that two options
// that traded places would show.
constexpr const char* kDistinctOptions =
    "OPTIONS = [('n_trees', 11), ('learning_rate', 0.5), ('lambda_', 2.5), ('l1_leaf', 0.25),\n"
    "    ('min_split_gain', 0.125), ('max_delta_step', 3.5), ('max_bin', 17), ('objective', 'poisson'),\n"
    "    ('tweedie_rho', 1.25), ('min_data_in_leaf', 13), ('min_sum_hessian_in_leaf', 0.375),\n"
    "    ('min_weight_sum_in_leaf', 0.625), ('path_smooth', 4.5), ('subsample', 0.75), ('colsample_bytree', 0.875),\n"
    "    ('learning_rate_decay', 0.0625), ('validation_fraction', 0.1875), ('early_stopping_rounds', 19),\n"
    "    ('leaf_refine_steps', 2), ('leaf_refine_backtracks', 6), ('mvs_min_rows', 23), ('hist_precision', 'full'),\n"
    "    ('n_bags', 29), ('bag_subsample', 1.5), ('ridge_refit_l2', 5.5), ('ridge_refit_max_iter', 7),\n"
    "    ('nesterov', True), ('dart_drop_rate', 0.3125), ('random_strength', 6.5), ('reanchor', False),\n"
    "    ('max_interaction_order', 1), ('cat_smooth', 7.5), ('cat_target', 'log'), ('cat_leakage', 'ordered'),\n"
    "    ('cat_n_perms', 31), ('cat_k', 37), ('cat_min_data_per_group', 8.5), ('cell_refit_base', 9.5),\n"
    "    ('cell_refit_gamma', 10.5), ('seed', 41), ('n_jobs', 43)]\n"
    "by_keyword = dict(OPTIONS)\n"
    "by_position = tuple(v for _, v in OPTIONS)\n";

// The expected members for kDistinctOptions. The float values are sums of powers of two (0.1875,
// 0.3125, 0.0625), so they convert to float exactly and plain equality holds. Text options such as
// cat_target "log" are stored as given; interpreting them is left to validation.
void expect_distinct_options(const BoosterOptions& o) {
  EXPECT_EQ(o.n_trees, 11u);
  EXPECT_EQ(o.learning_rate, 0.5f);
  EXPECT_EQ(o.lambda, 2.5f);
  EXPECT_EQ(o.l1_leaf, 0.25f);
  EXPECT_EQ(o.min_split_gain, 0.125f);
  EXPECT_EQ(o.max_delta_step, std::optional<float>(3.5f));
  EXPECT_EQ(o.max_bin, 17);
  EXPECT_EQ(o.objective, std::optional<std::string>("poisson"));
  EXPECT_EQ(o.tweedie_rho, 1.25f);
  EXPECT_EQ(o.min_data_in_leaf, 13u);
  EXPECT_EQ(o.min_sum_hessian_in_leaf, 0.375f);
  EXPECT_EQ(o.min_weight_sum_in_leaf, 0.625f);
  EXPECT_EQ(o.path_smooth, 4.5f);
  EXPECT_EQ(o.subsample, std::optional<float>(0.75f));
  EXPECT_EQ(o.colsample_bytree, 0.875f);
  EXPECT_EQ(o.learning_rate_decay, 0.0625f);
  EXPECT_EQ(o.validation_fraction, std::optional<float>(0.1875f));
  EXPECT_EQ(o.early_stopping_rounds, 19u);
  EXPECT_EQ(o.leaf_refine_steps, 2);
  EXPECT_EQ(o.leaf_refine_backtracks, 6);
  EXPECT_EQ(o.mvs_min_rows, 23u);
  EXPECT_EQ(o.hist_precision, std::optional<std::string>("full"));
  EXPECT_EQ(o.n_bags, 29);
  EXPECT_EQ(o.bag_subsample, 1.5f);
  EXPECT_EQ(o.ridge_refit_l2, std::optional<float>(5.5f));
  EXPECT_EQ(o.ridge_refit_max_iter, 7);
  EXPECT_TRUE(o.nesterov);
  EXPECT_EQ(o.dart_drop_rate, std::optional<float>(0.3125f));
  EXPECT_EQ(o.random_strength, 6.5f);
  EXPECT_FALSE(o.reanchor);
  EXPECT_EQ(o.max_interaction_order, 1);
  EXPECT_EQ(o.cat_smooth, std::optional<float>(7.5f));
  EXPECT_EQ(o.cat_target, std::optional<std::string>("log"));
  EXPECT_EQ(o.cat_leakage, std::optional<std::string>("ordered"));
  EXPECT_EQ(o.cat_n_perms, 31u);
  EXPECT_EQ(o.cat_k, 37u);
  EXPECT_EQ(o.cat_min_data_per_group, 8.5f);
  EXPECT_EQ(o.cell_refit_base, std::optional<double>(9.5));
  EXPECT_EQ(o.cell_refit_gamma, 10.5);
  EXPECT_EQ(o.seed, 41u);
  EXPECT_EQ(o.n_jobs, std::optional<std::size_t>(43));
}

// Turns a parse failure into a test failure carrying the Python error's message. It then returns
// default options, so the checks that follow still run and show which members differ.
BoosterOptions parse_or_fail(PyObject* args, PyObject* kwargs) {
  try {
    return parse_booster_options(args, kwargs);
  } catch (const PyErrAlreadySet&) {
    ADD_FAILURE() << embedded::take_error().message;
  }
  return {};
}

TEST(BoosterOptions, EachKeywordAndPositionFillsItsMember) {
  embedded::run(kDistinctOptions);
  PyObject* by_keyword = PyDict_GetItemString(embedded::main_dict(), "by_keyword");
  PyObject* by_position = PyDict_GetItemString(embedded::main_dict(), "by_position");
  ASSERT_NE(by_keyword, nullptr);
  ASSERT_NE(by_position, nullptr);
  // 41 positional values, one for each parameter in kBoosterDoc's signature, in that order.
  ASSERT_EQ(PyTuple_Size(by_position), 41);
  // The same values must land in the same members whether passed as keywords with an empty tuple
  // or as positions with no keywords.
  PyRef empty = PyRef::steal(PyTuple_New(0));
  expect_distinct_options(parse_or_fail(empty.get(), by_keyword));
  expect_distinct_options(parse_or_fail(by_position, nullptr));
}

// With no arguments, parsing alone gives the signature's defaults. mvs_min_rows is 1 here, unlike
// the 0 that validation also accepts, and every optional member stays empty.
TEST(BoosterOptions, AbsentOptionsTakeTheSignatureDefaults) {
  PyRef empty = PyRef::steal(PyTuple_New(0));
  const BoosterOptions o = parse_or_fail(empty.get(), nullptr);
  EXPECT_EQ(o.n_trees, 1000u);
  EXPECT_EQ(o.learning_rate, 0.05f);
  EXPECT_EQ(o.lambda, 1.0f);
  EXPECT_EQ(o.max_bin, 254);
  EXPECT_EQ(o.tweedie_rho, 1.5f);
  EXPECT_EQ(o.early_stopping_rounds, 50u);
  EXPECT_EQ(o.leaf_refine_backtracks, 4);
  EXPECT_EQ(o.mvs_min_rows, 1u);
  EXPECT_EQ(o.n_bags, 0);
  EXPECT_EQ(o.ridge_refit_max_iter, 5);
  EXPECT_EQ(o.max_interaction_order, 3);
  EXPECT_EQ(o.cat_n_perms, 1u);
  EXPECT_EQ(o.cat_k, 5u);
  EXPECT_EQ(o.cat_min_data_per_group, 10.0f);
  EXPECT_EQ(o.cell_refit_gamma, 2.0);
  EXPECT_FALSE(o.max_delta_step || o.objective || o.subsample || o.validation_fraction || o.hist_precision ||
               o.ridge_refit_l2 || o.dart_drop_rate || o.cat_smooth || o.cat_target || o.cat_leakage ||
               o.cell_refit_base || o.n_jobs);
}

// The text before "--" is the signature that Python reads as __text_signature__. It must list
// every parameter, in parsing order, with the same defaults that parsing applies.
TEST(BoosterOptions, Docstring) {
  EXPECT_STREQ(kBoosterDoc,
               "_Booster(n_trees=1000, learning_rate=0.05, lambda_=1.0, l1_leaf=0.0, min_split_gain=0.0, "
               "max_delta_step=None, max_bin=254, objective=None, tweedie_rho=1.5, min_data_in_leaf=0, "
               "min_sum_hessian_in_leaf=0.0, min_weight_sum_in_leaf=0.0, path_smooth=0.0, subsample=None, "
               "colsample_bytree=1.0, learning_rate_decay=0.0, validation_fraction=None, early_stopping_rounds=50, "
               "leaf_refine_steps=0, leaf_refine_backtracks=4, mvs_min_rows=1, hist_precision=None, n_bags=0, "
               "bag_subsample=1.0, ridge_refit_l2=None, ridge_refit_max_iter=5, nesterov=False, dart_drop_rate=None, "
               "random_strength=0.0, reanchor=False, max_interaction_order=3, cat_smooth=None, cat_target=None, "
               "cat_leakage=None, cat_n_perms=1, cat_k=5, cat_min_data_per_group=10.0, cell_refit_base=None, "
               "cell_refit_gamma=2.0, seed=0, n_jobs=None)\n"
               "--\n"
               "\n"
               "Low-level Python booster wrapper.");
}

}  // namespace
