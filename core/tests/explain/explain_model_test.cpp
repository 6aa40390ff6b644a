#include "explain/explain_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "error_capture.h"
#include "explain/bank_score.h"
#include "explain/correction_scaffold.h"
#include "explain/check_points.h"
#include "explain/sobol.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::policy_of;

using testing::expect_core_error;

// End to end on random exact models: the bank's intercept plus its tables
// reproduces every serving row's score (score_row's f64 value within the
// check tolerance, the f32 prediction within f32 rounding), its support counts
// count the rows, and it is the bank of the pipeline's steps.
TEST(ExplainModel, BankReproducesEveryServingRow) {
  const std::vector<OverflowPolicy> policies{policy_of(OverflowPolicy::Mode::Error, 2000000),
                                             policy_of(OverflowPolicy::Mode::SparseFallback, 12),
                                             policy_of(OverflowPolicy::Mode::Factored, 49)};
  size_t n_sparse = 0, n_factored = 0;
  for (uint64_t seed = 1; seed <= 15; ++seed) {
    for (size_t pi = 0; pi < policies.size(); ++pi) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " policy " << pi);
      Model m = testing::random_model(
          seed, {.n_axes = 4, .max_borders = 5, .n_trees = (seed * 5) % 26, .permute_raw = seed % 3 == 0});
      if (seed % 2 == 0) testing::add_random_corrections(m, seed, {{2}, {1, 3}});
      const size_t n_rows = seed == 4 ? 0 : 60;
      const BinnedMatrix serve = testing::random_rows(m, n_rows, seed);
      const RefMeasure measure = seed % 5 == 0 ? RefMeasure::uniform() : RefMeasure::product_marginals(0.5f);
      const TableBank bank = explain_model(m, serve, measure, policies[pi]);
      for (const RawTable& t : bank.raw_tables) n_sparse += t.values.is_sparse();
      n_factored += bank.factored_tables.size();

      const testing::ExplainedBank steps = testing::explain_steps(m, serve, policies[pi], measure);
      EXPECT_EQ(bank.intercept, steps.bank.intercept);
      EXPECT_EQ(bank.raw_tables.size(), steps.bank.raw_tables.size());
      EXPECT_EQ(bank.factored_tables.size(), steps.bank.factored_tables.size());
      EXPECT_TRUE(bank.reference_measure == measure);

      std::vector<float> predicted(n_rows);
      model_predict_raw(m, serve, std::nullopt, predicted);
      const double tol = check_tolerance(m.trees.size());
      for (uint32_t r = 0; r < n_rows; ++r) {
        std::vector<uint8_t> row;
        for (const auto& col : serve.data) row.push_back(col[r]);
        std::vector<uint32_t> cells;
        for (const MergedGrid& g : steps.grids) cells.push_back(model_bin_to_merged_cell(g, row[g.axis]));
        const double b = score_point(bank, cells);
        EXPECT_NEAR(b, score_row(m, row), tol) << "row " << r;
        const double f32_room = 64 * std::numeric_limits<float>::epsilon() * testing::model_scale(m);
        EXPECT_NEAR(b, static_cast<double>(predicted[r]), f32_room) << "row " << r;
      }
      for (const RawTable& t : bank.raw_tables) {
        double count = 0;
        for (double c : tensor_to_dense(t.support)) count += c;
        EXPECT_EQ(count, static_cast<double>(n_rows));
      }
    }
  }
  EXPECT_GT(n_sparse, 0u);
  EXPECT_GT(n_factored, 0u);
}

// Under Factored, order-3 tables that the bank's budget cannot hold are
// factored: the bank passes every check, reproduces every row and stays
// within max_bank_cells. Under SparseFallback sparse tables count towards the
// same budget, and their row counts are sparse, one pair per occupied cell.
TEST(ExplainModel, BankBudgetFactorsOrderThreeTablesAndBoundsSparseOnes) {
  size_t n_budget_factored = 0, n_sparse = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Model m = testing::random_model(seed, {.n_axes = 5, .max_borders = 6, .n_trees = 40});
    if (seed % 3 == 0) testing::add_random_corrections(m, seed, {{0, 1, 2}, {3}});
    const BinnedMatrix serve = testing::random_rows(m, 80, seed);
    const RefMeasure measure = RefMeasure::product_marginals(1.0f);
    // A budget that holds the tables that must stay dense and half of the rest.
    const auto grids = build_merged_grids(m);
    const FeatureSet corrected = FeatureSet::of({0, 1, 2});
    uint64_t must_stay = 0, all = 0;
    for (const auto& [s, t] : accumulate_table_bank(m, grids, OverflowPolicy{}).raw_tables) {
      all += t.values.dense.size();
      if (s.size() < 3 || (m.correction && s == corrected)) must_stay += t.values.dense.size();
    }
    OverflowPolicy factored = policy_of(OverflowPolicy::Mode::Factored, 2000000);
    factored.max_bank_cells = must_stay + (all - must_stay) / 2;
    const TableBank bank = explain_model(m, serve, measure, factored);
    const TableBank full = explain_model(m, serve, measure, OverflowPolicy{});
    n_budget_factored += bank.factored_tables.size();
    for (const FactoredTable& t : bank.factored_tables) EXPECT_FALSE(m.correction && t.feature_set == corrected);
    const double tol = check_tolerance(m.trees.size());
    for (uint32_t r = 0; r < serve.n_rows; ++r) {
      std::vector<uint8_t> row;
      for (const auto& col : serve.data) row.push_back(col[r]);
      std::vector<uint32_t> cells;
      for (const MergedGrid& g : grids) cells.push_back(model_bin_to_merged_cell(g, row[g.axis]));
      EXPECT_NEAR(score_point(bank, cells), score_row(m, row), tol) << "row " << r;
      EXPECT_NEAR(score_point(bank, cells), score_point(full, cells), 2 * tol) << "row " << r;
    }
    // The tables accumulation made within the budget: all but the pairs that
    // purification or shedding created.
    const AccumulatedTables acc = accumulate_table_bank(m, grids, factored);
    uint64_t cells = 0;
    for (const auto& [s, t] : acc.raw_tables) cells += t.values.dense.size();
    EXPECT_LE(cells, factored.max_bank_cells);

    OverflowPolicy sparse = policy_of(OverflowPolicy::Mode::SparseFallback, 20);
    sparse.max_bank_cells = 100000;
    const TableBank sb = explain_model(m, serve, measure, sparse);
    for (const RawTable& t : sb.raw_tables) {
      ASSERT_EQ(t.support.is_sparse(), t.values.is_sparse());
      if (!t.values.is_sparse()) continue;
      ++n_sparse;
      EXPECT_LE(t.support.pairs.size(), serve.n_rows);
      for (const SparseEntry& e : t.support.pairs) EXPECT_GT(e.value, 0.0);
      const RawTable* dense = nullptr;
      for (const RawTable& d : full.raw_tables) dense = d.feature_set == t.feature_set ? &d : dense;
      ASSERT_NE(dense, nullptr);
      EXPECT_EQ(tensor_to_dense(t.support), dense->support.dense);
    }
  }
  EXPECT_GT(n_budget_factored, 0u);
  EXPECT_GT(n_sparse, 0u);
}

// A model without trees or corrections: no tables, the intercept is f0 and
// every raw feature gets a grid of two cells. Zero serving rows pass.
TEST(ExplainModel, ModelWithoutTrees) {
  Model m = testing::model_over({testing::grid_of({1.0f, 2.0f}), testing::grid_of({})});
  m.f0 = 0.75f;
  const TableBank bank =
      explain_model(m, testing::matrix_for(m, {{}, {}}), RefMeasure::product_marginals(1.0f), OverflowPolicy{});
  EXPECT_EQ(bank.n_tables(), 0u);
  EXPECT_EQ(bank.intercept, 0.75);
  ASSERT_EQ(bank.grids.size(), 2u);
  for (const BorderGrid& g : bank.grids) EXPECT_EQ(g.n_bins, 2);
}

// Trees on raw features {2, 0} and {0, 2} feed one table over [0, 2].
TEST(ExplainModel, TreesOfOneSupportShareATable) {
  Model m = testing::model_over({testing::grid_of({1.0f}), testing::grid_of({1.0f}), testing::grid_of({1.0f})});
  m.trees.emplace_back(1.0f, testing::tree_of({{2, 1, false}, {0, 1, true}}, {1, 2, 3, 4}));
  m.trees.emplace_back(0.5f, testing::tree_of({{0, 1, false}, {2, 1, false}}, {-1, 2, 0, 4}));
  const TableBank bank = explain_model(m, testing::random_rows(m, 10, 1), RefMeasure::uniform(), OverflowPolicy{});
  std::vector<std::string> sets;
  for (const RawTable& t : bank.raw_tables) sets.push_back(fmt("{}", t.feature_set));
  EXPECT_EQ(sets, (std::vector<std::string>{"FeatureSet([0])", "FeatureSet([0, 2])", "FeatureSet([2])"}));
}

// Which error a caller sees: the firewall before anything else, then the
// serving checks in their order, then the steps in pipeline order.
TEST(ExplainModel, ErrorPrecedenceAndTexts) {
  Model base = testing::model_over(
      {testing::grid_of({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), testing::grid_of({1.0f, 2.0f}), testing::grid_of({1.0f})});
  base.trees.emplace_back(1.0f, testing::tree_of({{0, 3, false}, {1, 1, true}}, {1, 2, 3, 4}));
  const BinnedMatrix good = testing::matrix_for(
      base, {std::vector<uint8_t>(10, 1), std::vector<uint8_t>(10, 2), std::vector<uint8_t>(10, 0)});
  struct Case {
    const char* name;
    std::function<void(Model&, BinnedMatrix&, RefMeasure&, OverflowPolicy&)> change;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases{
      {"approximate model, broken matrix",
       [](Model& m, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) {
    m.mode = ExactnessMode{ExactnessMode::Tag::Approximate, "leaf values were refit after DART"};
    x.data.emplace_back();
       },
       ErrorKind::ExactnessFirewall, "exactness firewall: leaf values were refit after DART"},
      {"four columns", [](Model&, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) { x.data.emplace_back(10, 0); },
       ErrorKind::ShapeMismatch, "shape mismatch: serve matrix has 4 columns, model has 3 features"},
      {"two grids", [](Model&, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) { x.grids.pop_back(); },
       ErrorKind::ShapeMismatch, "shape mismatch: serve matrix has 2 grids, model has 3 features"},
      {"four provenance entries",
       [](Model&, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) { x.provenance.push_back(x.provenance[0]); },
       ErrorKind::ShapeMismatch, "shape mismatch: serve matrix has 4 provenance entries, model has 3 features"},
      {"border one bit off",
       [](Model&, BinnedMatrix& x, RefMeasure&,
          OverflowPolicy&) { x.grids[0].borders[2] = std::nextafter(x.grids[0].borders[2], 10.0f); },
       ErrorKind::ShapeMismatch, "shape mismatch: serve matrix grids do not match model grids"},
      {"NaN border on both sides",
       [](Model& m, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) {
    m.grids[2].borders[0] = std::nanf("");
    x.grids[2].borders[0] = std::nanf("");
       },
       ErrorKind::ShapeMismatch, "shape mismatch: serve matrix grids do not match model grids"},
      {"provenance kind",
       [](Model&, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) { x.provenance[1].kind = AxisKind::categorical(0); },
       ErrorKind::ShapeMismatch, "shape mismatch: serve matrix provenance does not match model provenance"},
      {"short column before a bad code",
       [](Model&, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) {
    x.data[1].pop_back();
    x.data[2][3] = 9;
       },
       ErrorKind::ShapeMismatch, "shape mismatch: serve column 1 len 9 != n_rows 10"},
      {"code at n_bins", [](Model&, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) { x.data[0][5] = 7; },
       ErrorKind::InvalidInput, "invalid input: serve column 0 row 5 bin 7 outside model grid n_bins 7"},
      {"code at n_bins before a correction too large to square",
       [](Model& m, BinnedMatrix& x, RefMeasure&, OverflowPolicy&) {
    x.data[0][5] = 7;
    m.correction = CorrectionBank{correction_scaffold(m, {{0}})};
    m.correction->tables[0].values.assign(m.correction->tables[0].values.size(), 1e155);
       },
       ErrorKind::InvalidInput, "invalid input: serve column 0 row 5 bin 7 outside model grid n_bins 7"},
      {"correction too large to square before a table over budget",
       [](Model& m, BinnedMatrix&, RefMeasure&, OverflowPolicy& p) {
    m.correction = CorrectionBank{correction_scaffold(m, {{0}, {2}})};
    m.correction->tables[1].values[1] = -2e154;
    p = policy_of(OverflowPolicy::Mode::Error, 4);
       },
       ErrorKind::InvalidInput,
       "invalid input: values too large to decompose: the square of correction table 1 value 1 overflows"},
      {"table over budget before an unknown measure",
       [](Model&, BinnedMatrix&, RefMeasure& r, OverflowPolicy& p) {
    p = policy_of(OverflowPolicy::Mode::Error, 4);
    r = RefMeasure::joint();
       },
       ErrorKind::TableBudgetExceeded,
       "table budget exceeded: table FeatureSet([0, 1]) would materialize 9 cells "
       "(budget 4)"},
      {"unknown measure", [](Model&, BinnedMatrix&, RefMeasure& r, OverflowPolicy&) { r = RefMeasure::joint(); },
       ErrorKind::InvalidConfig,
       "invalid config: Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform"},
      };
  for (const Case& c : cases) {
    Model m = base;
    BinnedMatrix x = good;
    RefMeasure r = RefMeasure::product_marginals(1.0f);
    OverflowPolicy p;
    c.change(m, x, r, p);
    expect_core_error([&] { explain_model(m, x, r, p); }, c.kind, c.text, c.name);
  }
  EXPECT_NO_THROW(explain_model(base, good, RefMeasure::product_marginals(1.0f), OverflowPolicy{}));
}

// Values too large to decompose are refused before any check or share: a
// document edited so that every correction is 1e155, whose squares overflow,
// or corrections of 1.2e154 (squares still finite) that add up to a table
// whose variance overflows. Nothing is returned.
TEST(ExplainModel, ValuesTooLargeToDecomposeAreRefused) {
  struct Case {
    const char* name;
    std::function<double(size_t table, size_t value)> value;
    const char* text;
  };
  const std::vector<Case> cases{
      {"every correction 1e155", [](size_t, size_t) { return 1e155; },
       "invalid input: values too large to decompose: the square of correction table 0 value 0 overflows"},
      {"corrections of 1.2e154 adding up",
       [](size_t, size_t v) { return v % 2 == 0 ? 1.2e154 : -1.2e154; },
       "invalid input: values too large to decompose: the variance of FeatureSet([1]) overflows"},
  };
  for (const Case& c : cases) {
    for (const OverflowPolicy& policy : {policy_of(OverflowPolicy::Mode::Error, 2000000),
                                         policy_of(OverflowPolicy::Mode::SparseFallback, 4)}) {
      Model m = testing::random_model(3, {.n_axes = 3, .max_borders = 4, .n_trees = 10});
      m.correction = CorrectionBank{correction_scaffold(m, {{1}, {1}, {0, 2}})};
      for (size_t i = 0; i < m.correction->tables.size(); ++i) {
        std::vector<double>& values = m.correction->tables[i].values;
        for (size_t v = 0; v < values.size(); ++v) values[v] = c.value(i, v);
      }
      expect_core_error(
          [&] { explain_model(m, testing::random_rows(m, 30, 3), RefMeasure::product_marginals(1.0f), policy); },
          ErrorKind::InvalidInput, c.text, c.name);
    }
  }
}

// Faults injected into the bank between the support counts and the checks:
// each invariant the pipeline claims is enforced there, with its own kind, so
// a check dropped from the pipeline (or moved behind a later one) fails here.
// The large model has over 2^20 check points, so the checks sample it.
TEST(ExplainModel, InjectedFaultsFailTheirCheck) {
  using K = InvariantKind;
  auto first_of_order = [](TableBank& b, size_t order) -> RawTable* {
    for (RawTable& t : b.raw_tables) {
      if (t.feature_set.size() == order) return &t;
    }
    return nullptr;
  };
  struct Fault {
    const char* name;
    std::function<bool(TableBank&, double d, double d2)> inject;  // d: 1e-3 in the model's units, d2 its square's
    K kind;
  };
  // Flat cell 1 of the first pair table gains d, or a NaN.
  auto pair_cell_gains = [&](bool nan) {
    return [&, nan](TableBank& b, double d, double) {
      RawTable* t = first_of_order(b, 2);
      if (t == nullptr) return false;
      tensor_add_flat(t->values, 1, nan ? std::numeric_limits<double>::quiet_NaN() : d);
      return true;
    };
  };
  const std::vector<Fault> faults{
      {"one pair cell nudged", pair_cell_gains(false), K::Reconstruction},
      {"a pair cell that is not a number", pair_cell_gains(true), K::Reconstruction},
      {"intercept without f0",
       [&](TableBank& b, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    if (b.intercept == b.effects_mean) return false;  // f0 = 0
    b.intercept = b.effects_mean;
    return true;
       },
       K::Reconstruction},
      {"intercept moved into an order-1 table",
       [&](TableBank& b, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    RawTable* t = first_of_order(b, 1);
    if (t == nullptr) return false;
    b.intercept += d;
    b.effects_mean += d;
    tensor_add_scalar(t->values, -d);
    return true;
       },
       K::MassConservation},
      {"order-1 effect moved into a pair",
       [&](TableBank& b, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    RawTable* pair = first_of_order(b, 2);
    if (pair == nullptr) return false;
    const FeatureSet one = FeatureSet::of({pair->feature_set[1]});
    for (RawTable& t : b.raw_tables) {
      if (t.feature_set == one) tensor_add_scalar(t.values, -d);
    }
    tensor_add_scalar(pair->values, d);
    return true;
       },
       K::Decomposability},
      {"stored variance off",
       [&](TableBank& b, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    // Far beyond the slack of the sampled form as well.
    if (b.raw_tables.empty()) return false;
    double total = 0.0;
    for (const RawTable& t : b.raw_tables) total += t.variance;
    b.raw_tables.back().variance += d2 * 1e3 + total;
    return true;
       },
       K::VarianceSum},
      {"a factored table's value shared by two features only",
       [&](TableBank& b, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    // Its value still counts in full towards the bank's score, but a
    // third of it goes missing from the Shapley values.
    if (b.factored_tables.empty()) return false;
    FactoredTable& t = b.factored_tables[0];
    t.feature_set = FeatureSet::of({t.feature_set[0], t.feature_set[1]});
    return true;
       },
       K::ThreeWayEqual},
      };
  std::vector<size_t> applied(faults.size(), 0);
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    for (const testing::UnitVariant& v : testing::unit_variants()) {
      const int scale = v.scale;
      const bool large = seed == 4;
      const OverflowPolicy policy = seed % 2 == 1 ? policy_of(OverflowPolicy::Mode::Error, 2000000)
                                                  : policy_of(OverflowPolicy::Mode::Factored, large ? 100 : 49);
      Model m = testing::random_model(
          seed, {.n_axes = large ? 9u : 4u, .max_borders = large ? 7u : 5u, .n_trees = large ? 60u : 12u});
      if (seed == 3) testing::add_random_corrections(m, seed, {{1}, {0, 2}});
      m = testing::in_units(std::move(m), v);
      const BinnedMatrix serve = testing::random_rows(m, 40, seed);
      const RefMeasure measure = RefMeasure::product_marginals(1.0f);
      ASSERT_NO_THROW(explain_model(m, serve, measure, policy)) << "seed " << seed << testing::unit_text(v);
      for (size_t k = 0; k < faults.size(); ++k) {
        const Fault& f = faults[k];
        SCOPED_TRACE(::testing::Message() << f.name << " seed " << seed << testing::unit_text(v));
        bool injected = false;
        ExplainProbe probe;
        probe.before_checks = [&](TableBank& b) {
          injected = f.inject(b, std::ldexp(1e-3, scale), std::ldexp(1e-3, 2 * scale));
        };
        try {
          explain_model(m, serve, measure, policy, probe);
          EXPECT_FALSE(injected) << "a fault passed every check";
        } catch (const CoreError& e) {
          EXPECT_TRUE(injected) << e.display();
          EXPECT_EQ(e.kind(), ErrorKind::InvariantViolated) << e.display();
          EXPECT_EQ(e.invariant_kind(), f.kind) << e.display();
        }
        applied[k] += injected;
      }
    }
  }
  for (size_t k = 0; k < faults.size(); ++k) {
    EXPECT_GT(applied[k], 0u) << faults[k].name;
  }
}

// A model in units 2^18, 2^24 or 2^34 times larger (f0, leaves and correction
// values scaled exactly) explains to the same bank in those units: every
// check passes, the Sobol shares are the same to the bit and every table
// value scales exactly.
TEST(ExplainModel, ScaledModelKeepsItsShares) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    // Dense tables with an order-3 correction, or factored tables.
    const bool dense = seed % 2 == 1;
    Model base = testing::random_model(seed, {.n_axes = 5, .max_borders = 6, .n_trees = 40});
    testing::add_random_corrections(base, seed,
                                    dense ? std::vector<std::vector<uint32_t>>{{1}, {0, 2}, {1, 3, 4}}
                                          : std::vector<std::vector<uint32_t>>{{1}, {0, 2}});
    base.f0 = 300.0f;
    const BinnedMatrix serve = testing::random_rows(base, 60, seed);
    const RefMeasure measure = RefMeasure::product_marginals(1.0f);
    const OverflowPolicy policy = dense ? policy_of(OverflowPolicy::Mode::Error, 2000000)
                                        : policy_of(OverflowPolicy::Mode::Factored, 49);
    const TableBank ref = explain_model(base, serve, measure, policy);
    const std::vector<SobolShare> ref_shares = sobol_shares(ref);
    for (int k : {18, 24, 34}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " scale 2^" << k);
      const Model m = testing::scaled_model(base, k);
      TableBank bank;
      ASSERT_NO_THROW(bank = explain_model(m, serve, measure, policy));
      EXPECT_EQ(bank.intercept, std::ldexp(ref.intercept, k));
      ASSERT_EQ(bank.raw_tables.size(), ref.raw_tables.size());
      for (size_t t = 0; t < ref.raw_tables.size(); ++t) {
        const std::vector<double> a = tensor_to_dense(ref.raw_tables[t].values);
        const std::vector<double> b = tensor_to_dense(bank.raw_tables[t].values);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], std::ldexp(a[i], k));
      }
      ASSERT_EQ(bank.factored_tables.size(), ref.factored_tables.size());
      for (size_t t = 0; t < ref.factored_tables.size(); ++t) {
        EXPECT_EQ(bank.factored_tables[t].variance, std::ldexp(ref.factored_tables[t].variance, 2 * k));
      }
      const std::vector<SobolShare> shares = sobol_shares(bank);
      ASSERT_EQ(shares.size(), ref_shares.size());
      for (size_t i = 0; i < shares.size(); ++i) {
        EXPECT_EQ(shares[i].feature_set, ref_shares[i].feature_set);
        EXPECT_EQ(shares[i].share, ref_shares[i].share);
      }
    }
  }
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// FNV-1a over the bit patterns of everything an explained bank holds: its
// intercept and grids, every raw table's set, storage form, values, support
// counts (read densely, whatever their storage) and variance, and every
// factored table's boxes, weights and variance.
struct BankFingerprint {
  uint64_t h = 14695981039346656037ull;
  void add(uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      h ^= (v >> (8 * k)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void add(double v) { add(std::bit_cast<uint64_t>(v)); }
  void add(const std::vector<double>& vs) {
    add(uint64_t{vs.size()});
    for (double v : vs) add(v);
  }
  void add(const FeatureSet& s) {
    add(uint64_t{s.size()});
    for (FeatureId r : s) add(uint64_t{r});
  }
  void add(const TableBank& b) {
    add(b.intercept);
    for (const BorderGrid& g : b.grids) {
      add(uint64_t{g.n_bins});
      for (float border : g.borders) add(uint64_t{std::bit_cast<uint32_t>(border)});
    }
    for (const RawTable& t : b.raw_tables) {
      add(t.feature_set);
      add(uint64_t{t.values.is_sparse()});
      add(tensor_to_dense(t.values));
      add(tensor_to_dense(t.support));
      add(t.variance);
    }
    for (const FactoredTable& t : b.factored_tables) {
      add(t.feature_set);
      for (const std::vector<double>& w : t.axis_weights) add(w);
      for (const FactoredBox& box : t.boxes) {
        for (const std::vector<uint8_t>& mask : box.low_masks) {
          add(uint64_t{mask.size()});
          for (uint8_t m : mask) add(uint64_t{m});
        }
        for (double o : box.octants) add(o);
      }
      add(t.variance);
    }
  }
};

// Banks within every budget are kept bit for bit: fingerprints recorded from
// random models (with corrections, permuted raw ids, zero rows, both
// measures) under each overflow mode, with dense, sparse and factored tables.
TEST(ExplainModel, BanksWithinBudgetAreKeptBitForBit) {
  const std::vector<OverflowPolicy> policies{policy_of(OverflowPolicy::Mode::Error, 2000000),
                                             policy_of(OverflowPolicy::Mode::SparseFallback, 12),
                                             policy_of(OverflowPolicy::Mode::Factored, 64), OverflowPolicy{}};
  const std::vector<uint64_t> expected{13146981396761265723ull, 16110051711885307603ull, 14974025356831967805ull,
                                       13146981396761265723ull};
  for (size_t pi = 0; pi < policies.size(); ++pi) {
    BankFingerprint f;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      Model m = testing::random_model(
          seed, {.n_axes = 5, .max_borders = 6, .n_trees = seed * 4, .permute_raw = seed % 3 == 0});
      if (seed % 2 == 0) testing::add_random_corrections(m, seed, {{2}, {1, 3}});
      const BinnedMatrix serve = testing::random_rows(m, seed == 4 ? 0 : 70, seed);
      const RefMeasure measure = seed % 5 == 0 ? RefMeasure::uniform() : RefMeasure::product_marginals(0.5f);
      f.add(explain_model(m, serve, measure, policies[pi]));
    }
    EXPECT_EQ(f.h, expected[pi]) << "policy " << pi;
  }
}

}  // namespace
}  // namespace tq
