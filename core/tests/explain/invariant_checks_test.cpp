#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "error_capture.h"
#include "explain/bank_checks.h"
#include "explain/check_points.h"
#include "explain/explain_model.h"
#include "explain/mass_check.h"
#include "explain/purity_check.h"
#include "explain/reconstruction_check.h"
#include "explain/three_way_check.h"
#include "explain/variance_check.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::policy_of;

using testing::ExplainedBank;
using testing::RandomModelSpec;

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

std::vector<uint64_t> bits_of(const EffectTensor& t) {
  std::vector<uint64_t> out;
  for (double v : t.dense) out.push_back(bits_of(v));
  for (const SparseEntry& e : t.pairs) {
    out.push_back(e.index);
    out.push_back(bits_of(e.value));
  }
  return out;
}

// The outcome of each of the five bank checks, in pipeline order: none for a
// pass, else the invariant it reports.
using Outcomes = std::array<std::optional<InvariantKind>, 5>;

Outcomes run_checks(const Model& m, const ExplainedBank& e) {
  const std::array<std::function<void()>, 5> checks{
      [&] { check_reconstruction(m, e.bank, e.grids); },
      [&] { check_mass_conservation(m, e.bank, e.weights, e.grids); },
      [&] { check_purity(m, e.bank, e.weights); },
      [&] { check_variance_decomposition(m, e.bank, e.weights, e.grids); },
      [&] { check_three_way_equal(m, e.bank, e.grids); },
  };
  Outcomes out;
  for (size_t k = 0; k < 5; ++k) {
    try {
      checks[k]();
    } catch (const CoreError& err) {
      EXPECT_EQ(err.kind(), ErrorKind::InvariantViolated) << err.display();
      out[k] = err.invariant_kind();
    }
  }
  return out;
}

struct PolicyCase {
  const char* name;
  OverflowPolicy policy;
};

const std::vector<PolicyCase>& policies() {
  static const std::vector<PolicyCase> cases{
      {"dense", policy_of(OverflowPolicy::Mode::Error, 2000000)},
      {"sparse", policy_of(OverflowPolicy::Mode::SparseFallback, 12)},
      {"factored", policy_of(OverflowPolicy::Mode::Factored, 49)},
  };
  return cases;
}

using testing::in_units;
using testing::unit_text;
using testing::unit_variants;
using testing::UnitVariant;

// Every check passes on real banks: random models of 0 to 25 trees, with and
// without corrections, under all three overflow policies, in every scale and
// under a large f0; the accumulation check passes on the tables before
// purification.

TEST(InvariantChecks, PassOnRandomModels) {
  size_t n_sparse = 0, n_factored = 0;
  for (uint64_t seed = 1; seed <= 18; ++seed) {
    for (const PolicyCase& pc : policies()) {
      for (const UnitVariant& v : unit_variants()) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " " << pc.name << unit_text(v));
        Model m = testing::random_model(
            seed, {.n_axes = 4, .max_borders = 5, .n_trees = (seed * 7) % 26, .permute_raw = seed % 3 == 0});
        if (seed % 2 == 1) testing::add_random_corrections(m, seed, {{1}, {0, 2}});
        m = in_units(std::move(m), v);
        const ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 30, seed), pc.policy);
        for (const RawTable& t : e.bank.raw_tables) n_sparse += t.values.is_sparse();
        n_factored += e.bank.factored_tables.size();
        check_raw_accumulation(m, e.raw, e.bank.factored_tables, e.grids);
        EXPECT_EQ(run_checks(m, e), Outcomes{});
      }
    }
  }
  EXPECT_GT(n_sparse, 0u);
  EXPECT_GT(n_factored, 0u);
}

// Corruptions of a proven bank and what each check says about them, the same
// at every scale (the corruption scaled with the model) and under every f0 of
// unit_variants as under a small one.
TEST(InvariantChecks, CorruptedBanksFailTheRightChecks) {
  using K = InvariantKind;
  constexpr double kDelta = 1e-3;
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // false when the bank has nothing to corrupt; m is the bank's model, d is
    // kDelta in the model's units, d2 its square's (variances)
    std::function<bool(TableBank&, const Model& m, double d, double d2)> corrupt;
    Outcomes expected;
  };
  auto table_of_order = [](TableBank& b, size_t order) -> RawTable* {
    for (RawTable& t : b.raw_tables) {
      if (t.feature_set.size() == order) return &t;
    }
    return nullptr;
  };
  // f0 added to the intercept `times` times (-1: dropped), unless f0 is 0.
  auto intercept_gains_f0 = [](double times) {
    return [times](TableBank& b, const Model& m, double, double) {
      if (m.f0 == 0.0f) return false;
      b.intercept += times * static_cast<double>(m.f0);
      return true;
    };
  };
  // A NaN in flat cell 1 of the first raw table of `order`.
  auto nan_in_cell_of_order = [&](size_t order) {
    return [&, order](TableBank& b, const Model&, double, double) {
      RawTable* t = table_of_order(b, order);
      if (t == nullptr) return false;
      tensor_add_flat(t->values, 1, kNaN);
      return true;
    };
  };
  const std::vector<Case> cases{
      {"one raw cell nudged",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    RawTable* t = table_of_order(b, 2);
    if (t == nullptr) return false;
    tensor_add_flat(t->values, 1, d);
    return true;
       },
       {K::Reconstruction, std::nullopt, K::Decomposability, std::nullopt, K::ThreeWayEqual}},
      {"intercept moved into an order-1 table",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    RawTable* t = table_of_order(b, 1);
    if (t == nullptr) return false;
    b.intercept += d;
    b.effects_mean += d;
    tensor_add_scalar(t->values, -d);
    return true;
       },
       {std::nullopt, K::MassConservation, K::Decomposability, std::nullopt, std::nullopt}},
      {"order-1 effect moved into an order-2 table",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    RawTable* pair = table_of_order(b, 2);
    if (pair == nullptr) return false;
    const FeatureSet one = FeatureSet::of({pair->feature_set[1]});
    for (RawTable& t : b.raw_tables) {
      if (t.feature_set == one) tensor_add_scalar(t.values, -d);
    }
    tensor_add_scalar(pair->values, d);
    return true;
       },
       {std::nullopt, std::nullopt, K::Decomposability, std::nullopt, std::nullopt}},
      {"stored variance off",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    if (b.raw_tables.empty()) return false;
    b.raw_tables.back().variance += d2;
    return true;
       },
       {std::nullopt, std::nullopt, std::nullopt, K::VarianceSum, std::nullopt}},
      {"factored octant raised",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    if (b.factored_tables.empty()) return false;
    b.factored_tables[0].boxes[0].octants[7] += d;
    return true;
       },
       {K::Reconstruction, std::nullopt, K::Decomposability, std::nullopt, K::ThreeWayEqual}},
      // f0 lost from the intercept, counted twice, or the intercept moved by
      // ten of the model's largest terms (where that is 2^8 units in the last
      // place of f0 or more, not lost in its rounding): only the intercept's
      // own comparison can see it, since no other compared sum holds f0.
      {"intercept dropped f0", intercept_gains_f0(-1.0),
       {K::Reconstruction, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"intercept doubled f0", intercept_gains_f0(1.0),
       {K::Reconstruction, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"intercept shifted by ten largest terms",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    const double shift = 10.0 * largest_term(m);
    if (shift < 0x1p-44 * std::abs(static_cast<double>(m.f0))) return false;
    b.intercept += shift;
    return true;
       },
       {K::Reconstruction, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"intercept not a number",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    b.intercept = kNaN;
    return true;
       },
       {K::Reconstruction, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      // A value that is not a number agrees with nothing: every check that
      // reads it fails.
      {"NaN in a pair cell", nan_in_cell_of_order(2),
       {K::Reconstruction, std::nullopt, K::Decomposability, std::nullopt, K::ThreeWayEqual}},
      {"NaN in a triple cell", nan_in_cell_of_order(3),
       {K::Reconstruction, std::nullopt, K::Decomposability, std::nullopt, K::ThreeWayEqual}},
      {"NaN in a factored octant",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    if (b.factored_tables.empty()) return false;
    b.factored_tables[0].boxes[0].octants[7] = kNaN;
    return true;
       },
       {K::Reconstruction, std::nullopt, K::Decomposability, std::nullopt, K::ThreeWayEqual}},
      {"NaN mean of the tables",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    b.effects_mean = kNaN;
    return true;
       },
       {K::Reconstruction, K::MassConservation, std::nullopt, K::VarianceSum, K::ThreeWayEqual}},
      {"NaN stored variance",
       [&](TableBank& b, [[maybe_unused]] const Model& m, [[maybe_unused]] double d, [[maybe_unused]] double d2) {
    if (b.raw_tables.empty()) return false;
    b.raw_tables.back().variance = kNaN;
    return true;
       },
       {std::nullopt, std::nullopt, std::nullopt, K::VarianceSum, std::nullopt}},
      };
  for (const Case& c : cases) {
    size_t applied = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      for (const PolicyCase& pc : policies()) {
        for (const UnitVariant& v : unit_variants()) {
          SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed << " " << pc.name << unit_text(v));
          Model m = testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 12});
          if (seed % 2 == 0) testing::add_random_corrections(m, seed, {{1}, {0, 2}});
          m = in_units(std::move(m), v);
          ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 30, seed), pc.policy);
          const int k = v.scale;
          if (!c.corrupt(e.bank, m, std::ldexp(kDelta, k), std::ldexp(kDelta, 2 * k))) continue;
          ++applied;
          EXPECT_EQ(run_checks(m, e), c.expected);
        }
      }
    }
    EXPECT_GT(applied, 0u) << c.name;
  }
}

// The accumulation check fails as a bug of the accumulation, never as an
// invariant; so does a lost factored table or a cell that is not a number.
TEST(InvariantChecks, BrokenAccumulationIsAnInternalBug) {
  for (const UnitVariant& v : unit_variants()) {
    SCOPED_TRACE(unit_text(v));
    const int k = v.scale;
    Model m = testing::random_model(5, {.n_axes = 4, .max_borders = 5, .n_trees = 14});
    testing::add_random_corrections(m, 5, {{1}, {0, 2}});
    m = in_units(std::move(m), v);
    ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 30, 5), policies()[2].policy);
    ASSERT_FALSE(e.bank.factored_tables.empty());
    ASSERT_NO_THROW(check_raw_accumulation(m, e.raw, e.bank.factored_tables, e.grids));
    const std::string text = "internal bug: raw accumulation does not reconstruct the ensemble";
    AccumulatedTables nudged = e.raw;
    tensor_add_flat(nudged.raw_tables.begin()->second.values, 0, std::ldexp(1e-3, k));
    testing::expect_core_error([&] { check_raw_accumulation(m, nudged, e.bank.factored_tables, e.grids); },
                               ErrorKind::InternalBug, text, "cell nudged");
    testing::expect_core_error([&] { check_raw_accumulation(m, e.raw, {}, e.grids); }, ErrorKind::InternalBug, text,
                               "factored table lost");
    AccumulatedTables nan_cell = e.raw;
    tensor_add_flat(nan_cell.raw_tables.begin()->second.values, 0, std::numeric_limits<double>::quiet_NaN());
    testing::expect_core_error([&] { check_raw_accumulation(m, nan_cell, e.bank.factored_tables, e.grids); },
                               ErrorKind::InternalBug, text, "cell not a number");
  }
}

// A nudge just inside the limit passes, just beyond it fails, at every scale
// and under a large f0; so does a nudge of the intercept against f64(f0) +
// effects_mean, whose limit adds (order-1 tables + 1) x 2^-52 x |f0|.
TEST(InvariantChecks, ReconstructionToleranceEdge) {
  for (const UnitVariant& v : unit_variants()) {
    SCOPED_TRACE(unit_text(v));
    const Model m =
        in_units(testing::random_model(7, {.n_axes = 3, .max_borders = 3, .n_trees = 8}), v);
    ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 20, 7), OverflowPolicy{});
    const double limit = check_limit(m);
    const double mean = e.bank.effects_mean;
    e.bank.effects_mean += 0.5 * limit;
    EXPECT_NO_THROW(check_reconstruction(m, e.bank, e.grids));
    e.bank.effects_mean += 0.75 * limit;
    EXPECT_EQ(error_of([&] { check_reconstruction(m, e.bank, e.grids); }).invariant_kind(),
              InvariantKind::Reconstruction);

    e.bank.effects_mean = mean;
    size_t folded = 0;
    for (const RawTable& t : e.bank.raw_tables) folded += t.feature_set.size() == 1 ? 1 : 0;
    ASSERT_GT(folded, 0u);
    const double room = limit + static_cast<double>(folded + 1) * 0x1p-52 * std::abs(static_cast<double>(m.f0));
    EXPECT_EQ(intercept_limit(m, e.bank), room);
    const double sum = static_cast<double>(m.f0) + mean;
    e.bank.intercept = sum + 0.5 * room;
    EXPECT_NO_THROW(check_reconstruction(m, e.bank, e.grids));
    e.bank.intercept = sum - 1.5 * room;
    EXPECT_EQ(error_of([&] { check_reconstruction(m, e.bank, e.grids); }).invariant_kind(),
              InvariantKind::Reconstruction);
  }
}

// The limit is the tolerance times the largest term, |alpha x leaf| or
// |correction value|, down as well as up; f0 takes no part.
TEST(InvariantChecks, LimitScalesWithTheLargestTerm) {
  Model m = testing::model_over({testing::grid_of({0.5f, 1.5f}), testing::grid_of({0.5f})});
  m.f0 = -1.0f;
  const double tol = check_tolerance(2);
  EXPECT_EQ(check_limit(m), 0.0);  // no terms: only exact agreement passes
  m.trees.emplace_back(0.5f, testing::tree_of({{0, 1, true}}, {2.0f, -1.5f}));
  m.trees.emplace_back(1.0f, testing::tree_of({{1, 1, false}}, {0.25f, 0.75f}));
  EXPECT_EQ(check_limit(m), tol);
  // Leaves beyond the tree's depth are never reached and do not count.
  m.trees[1].second.leaves[5] = 1e6f;
  EXPECT_EQ(check_limit(m), tol);
  m.trees[0].second.leaves[1] = -6.0f;  // alpha x leaf = -3
  EXPECT_EQ(check_limit(m), 3 * tol);
  testing::add_random_corrections(m, 3, {{0}});
  m.correction->tables[0].values[1] = 5.0;
  EXPECT_EQ(check_limit(m), 5 * tol);
  for (float f0 : {0x1p22f, 1e12f, -3e15f, 1e30f}) {
    m.f0 = f0;
    EXPECT_EQ(check_limit(m), 5 * tol) << f0;
  }
  for (int k : {-40, -24, 0, 18, 34}) EXPECT_EQ(check_limit(testing::scaled_model(m, k)), std::ldexp(5 * tol, k));
  // Down to the smallest normal term the limit is exact; below it, it stays
  // at the smallest normal term's.
  constexpr double kSmallestNormal = std::numeric_limits<double>::min();
  for (auto& entry : m.trees) entry.second.leaves.fill(0.0f);
  for (const auto& [value, term] : std::vector<std::pair<double, double>>{{0x1p-1000, 0x1p-1000},
                                                                          {3 * kSmallestNormal, 3 * kSmallestNormal},
                                                                          {kSmallestNormal, kSmallestNormal},
                                                                          {-1e-320, kSmallestNormal},
                                                                          {5e-324, kSmallestNormal}}) {
    m.correction->tables[0].values.assign(m.correction->tables[0].values.size(), value);
    EXPECT_EQ(check_limit(m), tol * term) << value;
  }
}

// Terms so small that their sums round in subnormal steps, or whose squares
// (the variances) are subnormal: every check passes, alone and in the
// pipeline, where a limit scaled from them would underflow to 0.0. Trees with
// all leaves 0.0 and corrections of 1e-320 or 5e-324 everywhere, or of random
// values near 2^-535, whose squares round in subnormal steps.
TEST(InvariantChecks, SubnormalTermsRaiseNoFalseAlarm) {
  struct Tiny {
    const char* name;
    std::function<double(double)> value;  // from a random dyadic value in [-2, 2]
  };
  const std::vector<Tiny> tinies{
      {"1e-320", [](double) { return 1e-320; }},
      {"5e-324", [](double) { return 5e-324; }},
      {"near 2^-535", [](double v) { return std::ldexp(v, -535); }},
  };
  for (const Tiny& tiny : tinies) {
    for (const PolicyCase& pc : policies()) {
      for (uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(::testing::Message() << tiny.name << " " << pc.name << " seed " << seed);
        Model m = testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 10});
        for (auto& entry : m.trees) entry.second.leaves.fill(0.0f);
        testing::add_random_corrections(m, seed, {{1}, {0, 2}});
        for (CorrectionTable& t : m.correction->tables) {
          for (double& v : t.values) v = tiny.value(v);
        }
        const BinnedMatrix rows = testing::random_rows(m, 30, seed);
        const ExplainedBank e = testing::explain_steps(m, rows, pc.policy);
        EXPECT_NO_THROW(check_raw_accumulation(m, e.raw, e.bank.factored_tables, e.grids));
        EXPECT_EQ(run_checks(m, e), Outcomes{});
        EXPECT_NO_THROW(explain_model(m, rows, RefMeasure::product_marginals(1.0f), pc.policy));
      }
    }
  }
}

// One split on a feature of three merged cells: the mass less f0 is
// alpha * (w0 * L0 + w1 * L1 + w2 * L2), and a correction adds its weighted
// values without alpha; the bank's effects_mean must match it.
TEST(InvariantChecks, MassOfOneSplitAndACorrection) {
  Model m = testing::model_over({testing::grid_of({0.5f, 1.5f, 2.5f})});
  m.f0 = 0.5f;
  m.trees.emplace_back(0.5f, testing::tree_of({{0, 2, true}}, {3.0f, 5.0f}));  // codes 0..2 low
  m.trees.emplace_back(2.0f, testing::tree_of({{0, 1, false}}, {1.0f, -1.0f}));
  testing::add_random_corrections(m, 1, {{0}});
  const std::vector<MergedGrid> grids = build_merged_grids(m);
  ASSERT_EQ(grids[0].extent(), 4u);
  AxisWeights w;
  w.weights = {{0.125, 0.25, 0.5, 0.125}};
  TableBank bank;
  // leaves by cell: tree 1 [5, 5, 5, 3], tree 2 [1, -1, 1, 1]
  double expected =
      0.5 * (0.125 * 5 + 0.25 * 5 + 0.5 * 5 + 0.125 * 3) + 2.0 * (0.125 * 1 + 0.25 * -1 + 0.5 * 1 + 0.125 * 1);
  const std::vector<double>& cv = m.correction->tables[0].values;
  for (size_t c = 0; c < 4; ++c) expected += w.weights[0][c] * cv[c];
  bank.intercept = 1e30;  // never compared
  bank.effects_mean = expected;
  double total = 0.0;
  EXPECT_NO_THROW(check_mass_conservation(m, bank, w, grids, &total));
  EXPECT_EQ(total, expected);
  bank.effects_mean = expected + 2 * check_limit(m);
  EXPECT_EQ(error_of([&] { check_mass_conservation(m, bank, w, grids); }).invariant_kind(),
            InvariantKind::MassConservation);
}

// f0 enters no compared sum: under an f0 of 2^40, 1e12, -3e15 or 1e30 the
// bank's tables, variances and effects_mean and the checks' mass and variance
// figures are those of the model at its own f0, bit for bit, and every check
// passes, in the exact and in the sampled variance form. Summed from f0, as a
// score is, the trees' variance would be rounded away.
TEST(InvariantChecks, LargeF0ChangesNoFigureOfTheChecks) {
  struct Base {
    uint64_t seed;
    RandomModelSpec spec;
  };
  for (const Base& b : {Base{3, {.n_axes = 4, .max_borders = 6, .n_trees = 12}},
                        Base{4, {.n_axes = 9, .max_borders = 7, .n_trees = 40}}}) {
    Model m = testing::random_model(b.seed, b.spec);
    testing::add_random_corrections(m, b.seed, {{1}, {0, 2}});
    const BinnedMatrix rows = testing::random_rows(m, 50, b.seed);
    auto explained = [&](const Model& model, BankCheckFigures& figures) {
      ExplainProbe probe;
      probe.figures = &figures;
      return explain_model(model, rows, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, probe);
    };
    BankCheckFigures base_figures;
    const TableBank base = explained(m, base_figures);
    for (float f0 : {0x1p40f, 1e12f, -3e15f, 1e30f}) {
      SCOPED_TRACE(::testing::Message() << "seed " << b.seed << " f0 " << f0);
      Model big = m;
      big.f0 = f0;
      BankCheckFigures figures;
      TableBank bank;
      ASSERT_NO_THROW(bank = explained(big, figures));
      EXPECT_EQ(bits_of(figures.mass_total), bits_of(base_figures.mass_total));
      EXPECT_EQ(bits_of(figures.variance), bits_of(base_figures.variance));
      EXPECT_EQ(figures.variance_exact, b.seed == 3);
      EXPECT_EQ(bits_of(bank.effects_mean), bits_of(base.effects_mean));
      ASSERT_EQ(bank.raw_tables.size(), base.raw_tables.size());
      for (size_t i = 0; i < bank.raw_tables.size(); ++i) {
        EXPECT_EQ(bits_of(bank.raw_tables[i].variance), bits_of(base.raw_tables[i].variance));
        EXPECT_EQ(bits_of(bank.raw_tables[i].values), bits_of(base.raw_tables[i].values));
      }
      if (b.seed != 3 || std::abs(f0) < 1e15f) continue;
      // The exact variance of the scores, centred on the intercept.
      const ExplainedBank e = testing::explain_steps(big, rows, OverflowPolicy{});
      const std::vector<FeatureId> feats = checked_raw_features(big, e.bank.raw_tables);
      double sw = 0, swg = 0, swg2 = 0;
      PreparedPoint p;
      for_each_check_point(check_extents(feats, e.grids), [&](std::span<const uint64_t> point) {
        prepare_check_point(point, feats, e.grids, p);
        double w = 1.0;
        for (FeatureId r : feats) w = w * e.weights.weights[r][p.x_cells[r]];
        const double g = score_row(big, p.rep_bins) - e.bank.intercept;
        swg += w * g;
        swg2 += g * (w * g);
        sw += w;
      });
      EXPECT_GT(std::abs(exact_variance_from_sums(sw, swg, swg2) - base_figures.variance),
                0.01 * base_figures.variance);
    }
  }
}

// The variance limit is 16 x tolerance up to exactly 2^20 check points and
// widens by 5% of the variances when sampled: a stored variance off by 1%
// fails the exact form and passes the sampled one. Features of 64, 128 and
// 128 merged cells make 2^20 points; one more border makes it sampled.
TEST(InvariantChecks, VarianceExactUpTo2To20PointsSampledAbove) {
  for (size_t b0 : {62, 63}) {
    SCOPED_TRACE(b0);
    std::vector<BorderGrid> g;
    for (size_t nb : {b0, size_t{126}, size_t{126}}) {
      std::vector<float> borders;
      for (size_t k = 0; k < nb; ++k) borders.push_back(static_cast<float>(k));
      g.push_back(testing::grid_of(borders));
    }
    Model m = testing::model_over(g);
    m.f0 = 0.25f;
    for (size_t t = 0; t < 126; ++t) {
      std::array<float, 8> leaves{};
      for (size_t l = 0; l < 8; ++l) leaves[l] = static_cast<float>((t * 7 + l * 3) % 11) * 0.125f - 0.5f;
      const auto bin = [&](size_t nb) { return static_cast<uint8_t>(t % nb + 1); };
      m.trees.emplace_back(
          0.5f, testing::tree_of({{0, bin(b0), t % 2 == 0}, {1, bin(126), false}, {2, bin(126), true}}, leaves));
    }
    ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 200, 9), OverflowPolicy{});
    const std::vector<uint64_t> extents = check_extents(checked_raw_features(m, e.bank.raw_tables), e.grids);
    EXPECT_EQ(saturating_point_count(extents) <= kCheckPointLimit, b0 == 62);
    EXPECT_NO_THROW(check_variance_decomposition(m, e.bank, e.weights, e.grids));
    double s = 0;
    for (const RawTable& t : e.bank.raw_tables) s += t.variance;
    e.bank.raw_tables.front().variance += 0.01 * s;
    if (b0 == 62) {
      EXPECT_EQ(error_of([&] { check_variance_decomposition(m, e.bank, e.weights, e.grids); }).invariant_kind(),
                InvariantKind::VarianceSum);
    } else {
      EXPECT_NO_THROW(check_variance_decomposition(m, e.bank, e.weights, e.grids));
    }
  }
}

// The exact form's W from its sums: the moments' difference, 0.0 where
// rounding leaves it below 0, +inf where the squares overflowed (where the
// plain difference is inf - inf).
TEST(InvariantChecks, ExactVarianceOfResidueAndOverflowedSquares) {
  EXPECT_EQ(exact_variance_from_sums(2.0, 1.0, 1.5), 0.5);
  const double mean = 0.1 + 0.2;
  ASSERT_LT(0.09 - mean * mean, 0.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(exact_variance_from_sums(1.0, mean, 0.09)), std::bit_cast<uint64_t>(0.0));
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(std::isnan(inf - 1e155 * 1e155));
  EXPECT_EQ(exact_variance_from_sums(1.0, 1e155, inf), inf);
}

// Degenerate weights: all-zero weights of a checked feature.
TEST(InvariantChecks, VarianceRefusesDegenerateWeights) {
  const Model m = testing::random_model(2, {.n_axes = 3, .max_borders = 4, .n_trees = 6});
  ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 20, 2), OverflowPolicy{});
  for (double& w : e.weights.weights[e.bank.raw_tables.front().feature_set[0]]) w = 0.0;
  testing::expect_core_error([&] { check_variance_decomposition(m, e.bank, e.weights, e.grids); },
                             ErrorKind::InternalBug,
                             "internal bug: variance check accumulated non-positive total weight");
}

}  // namespace
}  // namespace tq
