#include "explain/purify.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "explain/value_range.h"
#include "explain_fixtures.h"
#include "model_fixtures.h"
#include "util/fmt.h"

namespace tq {
namespace {

using testing::expect_core_error;

// A merged grid of `extent` cells on axis = raw id.
MergedGrid merged_of(uint64_t axis, size_t extent) {
  MergedGrid g;
  for (size_t k = 0; k + 2 < extent; ++k) {
    g.borders.push_back(0.5f + static_cast<float>(k));
    g.border_indices.push_back(k);
  }
  g.axis = axis;
  g.n_bins = static_cast<uint16_t>(extent);
  return g;
}

AccumulatedTable table_over(const std::vector<MergedGrid>& grids, const FeatureSet& s, std::vector<double> dense,
                            bool sparse = false) {
  std::vector<uint64_t> extents;
  for (FeatureId r : s) extents.push_back(grids[r].extent());
  AccumulatedTable t{sparse ? new_sparse_tensor(extents) : new_dense_tensor(extents),
                     table_axes_for_support(grids, s.ids())};
  for (size_t k = 0; k < dense.size(); ++k) tensor_add_flat(t.values, k, dense[k]);
  return t;
}

const RawTable& table_of(const TableBank& bank, const FeatureSet& s) {
  for (const RawTable& t : bank.raw_tables) {
    if (t.feature_set == s) return t;
  }
  ADD_FAILURE() << "no table";
  return bank.raw_tables.front();
}

// S2 - S1 * S1 of a table's values: S1 and S2 summed cell by cell in
// row-major order, the cell weight multiplied left to right.
double sums_difference(const RawTable& t, const AxisWeights& w) {
  const std::vector<double> v = tensor_to_dense(t.values);
  double s1 = 0.0, s2 = 0.0;
  std::vector<uint32_t> c(t.values.shape.size(), 0);
  for (size_t flat = 0; flat < v.size(); ++flat) {
    double omega = w.weights[t.feature_set[0]][c[0]];
    for (size_t k = 1; k < c.size(); ++k) omega = omega * w.weights[t.feature_set[k]][c[k]];
    const double wv = omega * v[flat];
    s1 += wv;
    s2 += wv * v[flat];
    for (size_t k = c.size(); k-- > 0;) {
      if (++c[k] < t.values.shape[k]) break;
      c[k] = 0;
    }
  }
  return s2 - s1 * s1;
}

// The variance a difference of the sums is reported as: never below 0.
double reported(double difference) { return difference < 0.0 ? 0.0 : difference; }

// The worked example: one order-2 table whose only non-zero cell is (2, 2) = 4
// spreads into two created order-1 tables and the intercept; the variances add
// up to the input's 1.75. Dyadic weights make every step exact. The same
// table stored sparsely gives the same bank, its created tables dense.
TEST(Purify, WorkedExampleDenseAndSparse) {
  const std::vector<MergedGrid> grids{merged_of(0, 3), merged_of(1, 3)};
  AxisWeights w;
  w.weights = {{0.25, 0.25, 0.5}, {0.5, 0.25, 0.25}};
  w.reference_measure = RefMeasure::uniform();
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    std::map<FeatureSet, AccumulatedTable> tables;
    tables.emplace(FeatureSet::of({0, 1}),
                   table_over(grids, FeatureSet::of({0, 1}), {0, 0, 0, 0, 0, 0, 0, 0, 4}, sparse));
    const TableBank bank = center_and_cascade(0.0, std::move(tables), w, grids, PurifyMode::SinglePass);
    EXPECT_EQ(bank.intercept, 0.5);
    ASSERT_EQ(bank.raw_tables.size(), 3u);
    EXPECT_EQ(bank.raw_tables[0].feature_set, FeatureSet::of({0}));
    EXPECT_EQ(bank.raw_tables[1].feature_set, FeatureSet::of({0, 1}));
    EXPECT_EQ(bank.raw_tables[2].feature_set, FeatureSet::of({1}));
    EXPECT_EQ(tensor_to_dense(bank.raw_tables[0].values), (std::vector<double>{-0.5, -0.5, 0.5}));
    EXPECT_EQ(tensor_to_dense(bank.raw_tables[1].values),
              (std::vector<double>{0.5, 0.5, -1.5, 0.5, 0.5, -1.5, -0.5, -0.5, 1.5}));
    EXPECT_EQ(tensor_to_dense(bank.raw_tables[2].values), (std::vector<double>{-0.5, -0.5, 1.5}));
    EXPECT_EQ(bank.raw_tables[0].variance, 0.25);
    EXPECT_EQ(bank.raw_tables[1].variance, 0.75);
    EXPECT_EQ(bank.raw_tables[2].variance, 0.75);
    EXPECT_EQ(bank.raw_tables[1].values.is_sparse(), sparse);
    EXPECT_FALSE(bank.raw_tables[0].values.is_sparse());
    EXPECT_EQ(bank.raw_tables[1].values.pairs.size(), sparse ? 9u : 0u);
    EXPECT_EQ(tensor_to_dense(bank.raw_tables[1].support), std::vector<double>(9, 0.0));
    EXPECT_EQ(bank.grids.size(), 2u);
    EXPECT_EQ(bank.grids[1].n_bins, 3);
    EXPECT_EQ(bank.reference_measure, RefMeasure::uniform());
    EXPECT_TRUE(bank.factored_tables.empty());
  }
}

// A constant order-1 table whose weights sum to slightly above 1 leaves equal
// residues of one ulp, whose S2 - S1 * S1 comes out a tiny negative number;
// the variance is 0.0. An existing lower table receives a mean by addition.
TEST(Purify, TinyNegativeVarianceAndExistingLowerTable) {
  const std::vector<MergedGrid> grids{merged_of(0, 6), merged_of(1, 3)};
  AxisWeights w;
  w.weights = {{9.0 / 37.0, 6.0 / 37.0, 8.0 / 37.0, 7.0 / 37.0, 4.0 / 37.0, 3.0 / 37.0}, {0.25, 0.25, 0.5}};
  const double c = -1.554518906972315;
  std::map<FeatureSet, AccumulatedTable> constant;
  constant.emplace(FeatureSet::of({0}), table_over(grids, FeatureSet::of({0}), std::vector<double>(6, c)));
  const TableBank one = center_and_cascade(0.0, std::move(constant), w, grids, PurifyMode::SinglePass);
  EXPECT_EQ(tensor_to_dense(one.raw_tables[0].values), std::vector<double>(6, 2.220446049250313e-16));
  EXPECT_EQ(std::bit_cast<uint64_t>(sums_difference(one.raw_tables[0], w)),
            std::bit_cast<uint64_t>(-1.0947644252537633e-47));
  EXPECT_EQ(std::bit_cast<uint64_t>(one.raw_tables[0].variance), std::bit_cast<uint64_t>(0.0));

  // {1} holds 1 everywhere; the mean of the pair table along raw 0 adds
  // m = 4 * w0[0] at its cell 2, and its own mean then goes to the intercept.
  std::map<FeatureSet, AccumulatedTable> tables;
  tables.emplace(FeatureSet::of({1}), table_over(grids, FeatureSet::of({1}), {1.0, 1.0, 1.0}));
  std::vector<double> pair(18, 0.0);
  pair[2] = 4.0;  // cell (0, 2)
  tables.emplace(FeatureSet::of({0, 1}), table_over(grids, FeatureSet::of({0, 1}), pair));
  const TableBank bank = center_and_cascade(0.5, std::move(tables), w, grids, PurifyMode::SinglePass);
  const double m = 4.0 * (9.0 / 37.0);
  EXPECT_NEAR(tensor_to_dense(table_of(bank, FeatureSet::of({1})).values)[2], 0.5 * m, 1e-15);
  EXPECT_NEAR(bank.intercept, 1.5 + 0.5 * m, 1e-15);
}

TEST(Purify, RefusesOtherModes) {
  const std::vector<MergedGrid> grids{merged_of(0, 3)};
  AxisWeights w;
  w.weights = {{0.25, 0.25, 0.5}};
  expect_core_error([&] { center_and_cascade(0.0, {}, w, grids, static_cast<PurifyMode>(1)); },
                    ErrorKind::InvalidConfig, "invalid config: v1 purify is SinglePass only (product/uniform w)");
  std::map<FeatureSet, AccumulatedTable> tables;
  tables.emplace(FeatureSet::of({0}), table_over(grids, FeatureSet::of({0}), {1, 2, 3}));
  expect_core_error([&] { center_and_cascade(0.0, tables, AxisWeights{}, grids, PurifyMode::SinglePass); },
                    ErrorKind::InternalBug, "internal bug: weight cache missing raw feature 0");
}

// A table whose later position has no weights fails with that position's
// error, dense or sparse, after the positions before it.
TEST(Purify, MissingWeightsOfALaterPosition) {
  const std::vector<MergedGrid> grids{merged_of(0, 3), merged_of(1, 3), merged_of(2, 4)};
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    for (size_t missing : {1, 2}) {
      AxisWeights w;
      w.weights = {{0.25, 0.25, 0.5}, {0.5, 0.25, 0.25}, {0.25, 0.25, 0.25, 0.25}};
      w.weights.resize(missing);
      std::map<FeatureSet, AccumulatedTable> tables;
      tables.emplace(FeatureSet::of({0, 1, 2}),
                     table_over(grids, FeatureSet::of({0, 1, 2}), std::vector<double>(36, 1.0), sparse));
      expect_core_error([&] { center_and_cascade(0.0, tables, w, grids, PurifyMode::SinglePass); },
                        ErrorKind::InternalBug,
                        "internal bug: weight cache missing raw feature " + std::to_string(missing));
    }
  }
}

// One merged grid per extent and random weights over its cells, each raw
// feature's summing to 1.
void random_axes(const std::vector<size_t>& extents, std::mt19937_64& rng, std::vector<MergedGrid>& grids,
                 AxisWeights& w) {
  std::uniform_real_distribution<double> u(0.05, 1.0);
  for (size_t r = 0; r < extents.size(); ++r) {
    grids.push_back(merged_of(r, extents[r]));
    std::vector<double> wr(extents[r]);
    double total = 0.0;
    for (double& x : wr) total += (x = u(rng));
    for (double& x : wr) x /= total;
    w.weights.push_back(wr);
  }
}

// Every table's variance is the one its definition gives on its purified
// values, bit for bit: S1 and S2 summed cell by cell in row-major order with
// the cell weight multiplied left to right; with few order-3 tables and with
// many (centred one task each, their variances summed while centring), on 1
// and 8 threads.
TEST(Purify, VariancesAreThoseOfThePurifiedValues) {
  const std::vector<size_t> extents{5, 6, 7, 9, 4, 11};
  std::vector<MergedGrid> grids;
  AxisWeights w;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.05, 1.0);
  random_axes(extents, rng, grids, w);
  for (size_t n_triples : {3, 20}) {
    std::map<FeatureSet, AccumulatedTable> tables;
    size_t made = 0;
    for (FeatureId a = 0; a < 6; ++a) {
      for (FeatureId b = a + 1; b < 6; ++b) {
        for (FeatureId c = b + 1; c < 6 && made < n_triples; ++c, ++made) {
          const FeatureSet s = FeatureSet::of({a, b, c});
          std::vector<double> v(extents[a] * extents[b] * extents[c]);
          for (double& x : v) x = u(rng) - 0.5;
          tables.emplace(s, table_over(grids, s, v));
        }
      }
    }
    std::optional<uint64_t> first;
    for (int threads : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << n_triples << " triples, " << threads << " threads");
      tbb::task_arena arena(threads);
      const TableBank bank =
          arena.execute([&] { return center_and_cascade(0.0, tables, w, grids, PurifyMode::SinglePass); });
      uint64_t bits = 0;
      for (const RawTable& t : bank.raw_tables) {
        EXPECT_EQ(std::bit_cast<uint64_t>(t.variance), std::bit_cast<uint64_t>(reported(sums_difference(t, w))));
        bits = bits * 31 + std::bit_cast<uint64_t>(t.variance);
      }
      if (first) {
        EXPECT_EQ(bits, *first);
      }
      first = bits;
    }
  }
}

// Tables of one huge constant each, centred down to rounding residue: where
// S2 - S1 * S1 of the residue comes out below 0 the variance is 0.0, and
// elsewhere the difference itself. Both ways of summing are met: order-3
// tables among many, summed while they are centred, and the order-2 tables
// (sparse) and order-1 ones (created dense) below them, summed afterwards.
TEST(Purify, NegativeResidueVarianceIsReportedAsZero) {
  const std::vector<size_t> extents{5, 6, 7, 9, 4, 11};
  std::vector<MergedGrid> grids;
  AxisWeights w;
  std::mt19937_64 rng(11);
  random_axes(extents, rng, grids, w);
  std::map<FeatureSet, AccumulatedTable> tables;
  double c = 1e20;
  for (FeatureId a = 0; a < 6; ++a) {
    for (FeatureId b = a + 1; b < 6; ++b) {
      const FeatureSet pair = FeatureSet::of({a, b});
      c = c * 1.1;
      tables.emplace(pair, table_over(grids, pair, std::vector<double>(extents[a] * extents[b], c), true));
      for (FeatureId d = b + 1; d < 6; ++d) {
        const FeatureSet s = FeatureSet::of({a, b, d});
        c = c * 1.1;
        tables.emplace(s, table_over(grids, s, std::vector<double>(extents[a] * extents[b] * extents[d], c)));
      }
    }
  }
  const TableBank bank = center_and_cascade(0.0, std::move(tables), w, grids, PurifyMode::SinglePass);
  std::array<size_t, 4> negative{};  // per order
  for (const RawTable& t : bank.raw_tables) {
    SCOPED_TRACE(fmt("{}", t.feature_set));
    const double d = sums_difference(t, w);
    ASSERT_TRUE(std::isfinite(d));
    if (d < 0.0) ++negative[t.feature_set.size()];
    EXPECT_EQ(std::bit_cast<uint64_t>(t.variance), std::bit_cast<uint64_t>(reported(d)));
  }
  EXPECT_GT(negative[1], 0u);
  EXPECT_GT(negative[2], 0u);
  EXPECT_GT(negative[3], 0u);
}

// Weights used as given, here summing to 1/2, leave half of each value of a
// constant table after centring: the sums of squares of 5e154 overflow, and
// so does S1 * S1. The variance is +inf, which the bank refuses as an
// overflow, not the NaN of inf - inf.
TEST(Purify, OverflowedSquaresGiveAnInfiniteVariance) {
  const std::vector<MergedGrid> grids{merged_of(0, 2)};
  AxisWeights w;
  w.weights = {{0.25, 0.25}};
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    std::map<FeatureSet, AccumulatedTable> tables;
    tables.emplace(FeatureSet::of({0}), table_over(grids, FeatureSet::of({0}), {1e155, 1e155}, sparse));
    const TableBank bank = center_and_cascade(0.0, std::move(tables), w, grids, PurifyMode::SinglePass);
    ASSERT_EQ(bank.raw_tables.size(), 1u);
    EXPECT_EQ(tensor_to_dense(bank.raw_tables[0].values), (std::vector<double>{5e154, 5e154}));
    EXPECT_EQ(bank.raw_tables[0].variance, std::numeric_limits<double>::infinity());
    expect_core_error([&] { require_finite_bank(bank); }, ErrorKind::InvalidInput,
                      "invalid input: values too large to decompose: the variance of FeatureSet([0]) overflows");
  }
}

// The conditional mean of F given the raw features in `keep` (a bit set over
// raw ids), i.e. F averaged under the weights over every other raw feature;
// computed on the full grid of all raw features, apart from the cascade.
struct Marginal {
  std::vector<double> values;
  std::vector<size_t> stride;  // 0 for the features averaged out

  size_t index(const std::vector<uint32_t>& x) const {
    size_t k = 0;
    for (size_t r = 0; r < x.size(); ++r) k += stride[r] * x[r];
    return k;
  }
  double at(const std::vector<uint32_t>& x) const { return values[index(x)]; }
};

Marginal marginal(const std::vector<MergedGrid>& grids, const AxisWeights& w, const std::vector<double>& f_full,
                  unsigned keep) {
  Marginal out;
  out.stride.assign(grids.size(), 0);
  size_t n_kept = 1;
  for (size_t r = grids.size(); r-- > 0;) {
    if ((keep >> r) & 1u) {
      out.stride[r] = n_kept;
      n_kept *= grids[r].extent();
    }
  }
  out.values.assign(n_kept, 0.0);
  size_t flat = 0;
  testing::for_each_tuple(grids, [&](const std::vector<uint32_t>& x) {
    double omega = 1.0;
    for (size_t r = 0; r < grids.size(); ++r) {
      if (!((keep >> r) & 1u)) omega *= w.weights[r][x[r]];
    }
    out.values[out.index(x)] += omega * f_full[flat++];
  });
  return out;
}

double table_at(const RawTable& t, const std::vector<uint32_t>& x) {
  std::vector<uint32_t> coord;
  for (FeatureId r : t.feature_set) coord.push_back(x[r]);
  return tensor_get(t.values, coord).value();
}

// The ANOVA oracle on random banks: after purification every slice of every
// table has weighted mean zero; intercept + tables reproduce the raw tables at
// every tuple; the intercept and each table equal the inclusion-exclusion of
// conditional means of the total, and every set without a table has effect
// zero; the variances sum to the variance of the total under the product
// weights. The same model stored sparse gives identical values, variances and
// intercept.
TEST(Purify, AnovaOracleOnRandomBanks) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    const Model m =
        testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 14, .permute_raw = seed % 2 == 0});
    const BinnedMatrix serve = testing::random_rows(m, 60 + seed, seed);
    const testing::ExplainedBank e = testing::explain_steps(m, serve, OverflowPolicy{});
    const std::vector<MergedGrid>& grids = e.grids;
    const TableBank& bank = e.bank;
    const double scale = testing::model_scale(m);
    const double tol = 1e-13 * scale;

    for (const RawTable& t : bank.raw_tables) {  // purity of every slice
      const std::vector<double> v = tensor_to_dense(t.values);
      const std::vector<uint32_t>& shape = t.values.shape;
      for (size_t a = 0; a < shape.size(); ++a) {
        const std::vector<double>& w = e.weights.weights[t.feature_set[a]];
        size_t outer = 1, inner = 1;
        for (size_t k = 0; k < a; ++k) outer *= shape[k];
        for (size_t k = a + 1; k < shape.size(); ++k) inner *= shape[k];
        for (size_t o = 0; o < outer; ++o) {
          for (size_t i = 0; i < inner; ++i) {
            double mean = 0.0;
            for (size_t x = 0; x < shape[a]; ++x) mean += w[x] * v[(o * shape[a] + x) * inner + i];
            EXPECT_NEAR(mean, 0.0, tol);
          }
        }
      }
    }

    std::vector<double> f_full;
    testing::for_each_tuple(grids,
                            [&](const std::vector<uint32_t>& x) { f_full.push_back(testing::raw_sum_at(e.raw, x)); });
    std::vector<Marginal> marg;
    for (unsigned keep = 0; keep < 16; ++keep) marg.push_back(marginal(grids, e.weights, f_full, keep));
    EXPECT_NEAR(bank.intercept, marg[0].values[0], tol);
    std::vector<const RawTable*> by_mask(16, nullptr);
    for (const RawTable& t : bank.raw_tables) {
      unsigned mask = 0;
      for (FeatureId r : t.feature_set) mask |= 1u << r;
      by_mask[mask] = &t;
    }
    double s1 = 0.0, s2 = 0.0;
    size_t flat = 0;
    testing::for_each_tuple(grids, [&](const std::vector<uint32_t>& x) {
      double total = bank.intercept, omega = 1.0;
      for (const RawTable& t : bank.raw_tables) total += table_at(t, x);
      EXPECT_NEAR(total, f_full[flat], tol);
      for (unsigned u = 1; u < 16; ++u) {
        double oracle = 0.0;
        for (unsigned v = u;; v = (v - 1) & u) {  // every subset of u
          oracle += (std::popcount(u ^ v) % 2 == 0 ? 1.0 : -1.0) * marg[v].at(x);
          if (v == 0) break;
        }
        EXPECT_NEAR(by_mask[u] != nullptr ? table_at(*by_mask[u], x) : 0.0, oracle, tol) << "set " << u;
      }
      for (size_t r = 0; r < grids.size(); ++r) omega *= e.weights.weights[r][x[r]];
      s1 += omega * f_full[flat];
      s2 += omega * f_full[flat] * f_full[flat];
      ++flat;
    });
    double variance_sum = 0.0;
    for (const RawTable& t : bank.raw_tables) variance_sum += t.variance;
    EXPECT_NEAR(variance_sum, s2 - s1 * s1, 1e-12 * scale * scale);

    OverflowPolicy all_sparse;
    all_sparse.mode = OverflowPolicy::Mode::SparseFallback;
    all_sparse.max_table_cells = 0;
    all_sparse.density_threshold = 1.0;
    const testing::ExplainedBank sp = testing::explain_steps(m, serve, all_sparse);
    EXPECT_EQ(std::bit_cast<uint64_t>(sp.bank.intercept), std::bit_cast<uint64_t>(bank.intercept));
    ASSERT_EQ(sp.bank.raw_tables.size(), bank.raw_tables.size());
    for (size_t k = 0; k < bank.raw_tables.size(); ++k) {
      const RawTable& a = bank.raw_tables[k];
      const RawTable& b = sp.bank.raw_tables[k];
      EXPECT_EQ(b.feature_set, a.feature_set);
      EXPECT_EQ(b.values.is_sparse(), e.raw.raw_tables.contains(a.feature_set));
      EXPECT_EQ(tensor_to_dense(b.values), tensor_to_dense(a.values));
      EXPECT_EQ(std::bit_cast<uint64_t>(b.variance), std::bit_cast<uint64_t>(a.variance));
    }
  }
}

}  // namespace
}  // namespace tq
