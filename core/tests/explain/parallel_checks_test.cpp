// The explanation on the worker pool: the same bank, the same figures and the
// same error on any number of threads, for check sweeps of many blocks, in
// the exhaustive and in the sampled form.
#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "error_capture.h"
#include "explain/check_point_block.h"
#include "explain/check_points.h"
#include "explain/explain_model.h"
#include "explain/factored_table.h"
#include "explain/mass_check.h"
#include "explain/reconstruction_check.h"
#include "explain/variance_check.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"
#include "util/cpu_features.h"

namespace tq {
namespace {

using testing::policy_of;

constexpr int kThreadCounts[] = {1, 3, 8};

template <class F>
auto on_threads(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

// FNV-1a over the bits of everything a bank holds.
struct BankHash {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  void add(double v) { add(std::bit_cast<uint64_t>(v)); }
  void add(const EffectTensor& t) {
    add(uint64_t{t.is_sparse()});
    for (uint32_t e : t.shape) add(uint64_t{e});
    for (double v : t.dense) add(v);
    for (const SparseEntry& e : t.pairs) {
      add(e.index);
      add(e.value);
    }
  }
  // Row counts by their cells, whatever their storage (a sparse table keeps
  // sparse counts).
  void add_counts(const EffectTensor& t) {
    if (!t.is_sparse()) return add(t);
    EffectTensor dense = t;
    dense.storage = EffectTensor::Storage::Dense;
    dense.pairs.clear();
    uint64_t cells = 1;
    for (uint32_t e : t.shape) cells *= e;
    dense.dense.assign(cells, 0.0);
    for (const SparseEntry& e : t.pairs) dense.dense[e.index] = e.value;
    add(dense);
  }
};

uint64_t bank_hash(const TableBank& bank) {
  BankHash h;
  h.add(bank.intercept);
  for (const RawTable& t : bank.raw_tables) {
    for (FeatureId id : t.feature_set) h.add(uint64_t{id});
    h.add(t.values);
    h.add_counts(t.support);
    h.add(t.variance);
  }
  for (const FactoredTable& t : bank.factored_tables) {
    for (FeatureId id : t.feature_set) h.add(uint64_t{id});
    for (const FactoredBox& box : t.boxes) {
      for (const auto& mask : box.low_masks) {
        for (uint8_t m : mask) h.add(uint64_t{m});
      }
      for (double v : box.octants) h.add(v);
    }
    h.add(t.variance);
  }
  return h.h;
}

struct Case {
  const char* name;
  testing::RandomModelSpec spec;
  uint64_t seed;
  OverflowPolicy policy;
  bool corrections;
  bool sampled;    // more than 2^20 check points
  uint64_t golden;  // bank_hash of the bank explained one check after the other
};

// Models whose check sweeps run over many blocks of check points: four or
// five raw features of up to 13 merged cells (exhaustive, above one block of
// 4096 points), three of up to 61 (tables of tens of thousands of cells,
// centred in several slices) and nine of up to 10 (sampled, 2^20 draws), dense, sparse and
// factored tables, with and without corrections. Small enough for the
// sanitizer builds. The golden hashes are those of the banks the checks
// proved one after the other on the calling thread, before they ran on the
// worker pool.
const std::vector<Case>& cases() {
  static const std::vector<Case> c{
      {"exhaustive dense", {.n_axes = 4, .max_borders = 11, .n_trees = 30}, 11, OverflowPolicy{}, false, false,
       0x3a6778b75bea2736ull},
      {"exhaustive corrections", {.n_axes = 5, .max_borders = 9, .n_trees = 25, .permute_raw = true}, 12,
       OverflowPolicy{}, true, false, 0x8eba27bc3ce082afull},
      {"exhaustive factored", {.n_axes = 5, .max_borders = 11, .n_trees = 60}, 17,
       policy_of(OverflowPolicy::Mode::Factored, 300), false, false, 0x709fe1105f9da970ull},
      {"exhaustive sparse", {.n_axes = 5, .max_borders = 11, .n_trees = 30}, 14,
       policy_of(OverflowPolicy::Mode::SparseFallback, 300), true, false, 0x42af7423f7f2086full},
      {"exhaustive large tables", {.n_axes = 3, .max_borders = 60, .n_trees = 60}, 18, OverflowPolicy{}, false,
       false, 0x0ec716b15643bea6ull},
      {"sampled", {.n_axes = 9, .max_borders = 8, .n_trees = 40}, 15, OverflowPolicy{}, true, true,
       0xdcac4cc329a0c9caull},
      {"sampled factored", {.n_axes = 9, .max_borders = 8, .n_trees = 40}, 16,
       policy_of(OverflowPolicy::Mode::Factored, 200), false, true, 0x61378482fd58c0c4ull},
  };
  return c;
}

Model case_model(const Case& c) {
  Model m = testing::random_model(c.seed, c.spec);
  if (c.corrections) testing::add_random_corrections(m, c.seed, {{1}, {0, 2}});
  return m;
}

uint64_t sweep_points(const Model& m) {
  const std::vector<MergedGrid> grids = build_merged_grids(m);
  return saturating_point_count(check_extents(tree_raw_features(m), grids));
}

// The mean under the reference measure less f0 as the mass check defines it,
// tree by tree and cell by cell on one thread.
double reference_mass(const Model& m, const std::vector<MergedGrid>& grids, const AxisWeights& w) {
  double total = 0.0;
  for (const auto& [alpha, tree] : m.trees) {
    const FeatureSet s = tree_support(m.provenance, tree.splits);
    std::vector<uint64_t> extents;
    for (FeatureId r : s) extents.push_back(grids[r].extent());
    double sum = 0.0;
    std::vector<uint32_t> ids(s.begin(), s.end());
    for_each_check_point(extents, [&](std::span<const uint64_t> point) {
      std::vector<uint32_t> cells(point.begin(), point.end());
      double wt = 1.0;
      for (size_t k = 0; k < ids.size(); ++k) wt = wt * w.weights[ids[k]][cells[k]];
      const uint64_t leaf = tree_leaf_at_cells(m.provenance, tree.splits, grids, ids, cells);
      sum = sum + static_cast<double>(tree.leaves[leaf]) * wt;
    });
    total = total + sum * static_cast<double>(alpha);
  }
  if (m.correction) {
    for (const CorrectionTable& t : m.correction->tables) {
      std::vector<uint64_t> extents(t.shape.begin(), t.shape.end());
      uint64_t j = 0;
      for_each_check_point(extents, [&](std::span<const uint64_t> point) {
        double wt = 1.0;
        for (size_t k = 0; k < t.axes.size(); ++k) wt = wt * w.weights[m.provenance[t.axes[k]].raw][point[k]];
        total = total + wt * t.values[j++];
      });
    }
  }
  return total;
}

// The exact variance as its definition takes it: point by point in
// enumeration order, moments of F - effects_mean, F without f0.
double reference_exact_variance(const Model& m, const TableBank& bank, const std::vector<MergedGrid>& grids,
                                const AxisWeights& w) {
  const std::vector<FeatureId> feats = checked_raw_features(m, bank.raw_tables);
  double sum_w = 0.0, sum_wg = 0.0, sum_wg2 = 0.0;
  PreparedPoint p;
  for_each_check_point(check_extents(feats, grids), [&](std::span<const uint64_t> point) {
    prepare_check_point(point, feats, grids, p);
    double wk = 1.0;
    for (FeatureId raw : feats) wk = wk * w.weights[raw][p.x_cells[raw]];
    const double g = score_row_terms(m, p.rep_bins) - bank.effects_mean;
    sum_wg += wk * g;
    sum_wg2 += g * (wk * g);
    sum_w += wk;
  });
  return exact_variance_from_sums(sum_w, sum_wg, sum_wg2);
}

// Every case gives one bank and one set of figures on 1, 3 and 8 threads;
// the figures are those of the one-thread definitions (the mass cell by cell,
// the exact variance point by point, the sampled variance by
// sampled_variance's own test), and the bank is the one the checks prove.
TEST(ParallelChecks, SameBankAndFiguresOnAnyThreadCount) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = case_model(c);
    ASSERT_GT(sweep_points(m), uint64_t{CheckPointBlock::kCapacity});
    ASSERT_EQ(sweep_points(m) > kCheckPointLimit, c.sampled);
    const BinnedMatrix rows = testing::random_rows(m, 40, c.seed);
    uint64_t first_hash = 0;
    BankCheckFigures first{};
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      BankCheckFigures figures;
      ExplainProbe probe;
      probe.figures = &figures;
      const TableBank bank = on_threads(
          threads, [&] { return explain_model(m, rows, RefMeasure::product_marginals(1.0f), c.policy, probe); });
      const uint64_t h = bank_hash(bank);
      EXPECT_EQ(figures.variance_exact, !c.sampled);
      if (threads == 1) {
        EXPECT_EQ(h, c.golden);
        first_hash = h;
        first = figures;
        testing::ExplainedBank e = testing::explain_steps(m, rows, c.policy);
        fill_support_counts(e.bank, e.grids, rows);
        EXPECT_EQ(bank_hash(e.bank), h);
        EXPECT_EQ(std::bit_cast<uint64_t>(figures.mass_total),
                  std::bit_cast<uint64_t>(reference_mass(m, e.grids, e.weights)));
        if (!c.sampled) {
          EXPECT_EQ(std::bit_cast<uint64_t>(figures.variance),
                    std::bit_cast<uint64_t>(reference_exact_variance(m, e.bank, e.grids, e.weights)));
        }
        if (c.policy.max_table_cells < 1000 && c.policy.mode == OverflowPolicy::Mode::Factored) {
          EXPECT_FALSE(bank.factored_tables.empty());
        }
        continue;
      }
      EXPECT_EQ(h, first_hash);
      EXPECT_EQ(std::bit_cast<uint64_t>(figures.mass_total), std::bit_cast<uint64_t>(first.mass_total));
      EXPECT_EQ(std::bit_cast<uint64_t>(figures.variance), std::bit_cast<uint64_t>(first.variance));
    }
    // The plain forms of the vector kernels, whatever this processor offers.
    {
      SCOPED_TRACE("plain vector forms");
      const testing::NarrowedVectors narrowed(&allow_wide_vectors);
      BankCheckFigures figures;
      ExplainProbe probe;
      probe.figures = &figures;
      const TableBank bank =
          on_threads(3, [&] { return explain_model(m, rows, RefMeasure::product_marginals(1.0f), c.policy, probe); });
      EXPECT_EQ(bank_hash(bank), first_hash);
      EXPECT_EQ(std::bit_cast<uint64_t>(figures.mass_total), std::bit_cast<uint64_t>(first.mass_total));
      EXPECT_EQ(std::bit_cast<uint64_t>(figures.variance), std::bit_cast<uint64_t>(first.variance));
    }
  }
}

// A model over three raw features of up to 13 merged cells whose trees may
// split a raw feature at two or three levels (the same axis again, at its own
// bin): the mass sums such trees too, whatever the model checks allow.
Model repeated_splits_model(uint64_t seed, size_t n_trees) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  std::vector<BorderGrid> grids;
  for (size_t j = 0; j < 3; ++j) {
    std::vector<float> b;
    for (size_t k = 0; k < 5 + 3 * j; ++k) b.push_back(0.5f + static_cast<float>(k));
    grids.push_back(testing::grid_of(b));
  }
  Model m = testing::model_over(grids);
  m.f0 = val(rng);
  for (size_t t = 0; t < n_trees; ++t) {
    std::vector<Split> splits;
    const size_t depth = 1 + rng() % 3;
    for (size_t d = 0; d < depth; ++d) {
      const uint32_t axis = static_cast<uint32_t>(rng() % 3);
      const size_t nb = m.grids[axis].borders.size();
      splits.push_back({axis, static_cast<uint8_t>(1 + rng() % nb), (rng() & 1) != 0});
    }
    std::array<float, 8> leaves{};
    for (float& v : leaves) v = val(rng);
    m.trees.emplace_back(val(rng) * 0.5f, testing::tree_of(splits, leaves));
  }
  return m;
}

// The mass of models with many trees per support is the cell-by-cell
// definition's, bit for bit, on every thread count and in the plain and
// four-lane vector forms: supports of one, two and three raw features, some of many tasks of
// trees, some ending in a part of a vector; trees splitting one raw feature
// at several levels.
TEST(ParallelChecks, MassOfManyTreesPerSupport) {
  struct MassCase {
    const char* name;
    Model model;
  };
  std::vector<MassCase> mass_cases;
  mass_cases.push_back({"150 trees", testing::random_model(31, {.n_axes = 3, .max_borders = 11, .n_trees = 150})});
  testing::add_random_corrections(mass_cases.back().model, 31, {{1}, {0, 2}});
  mass_cases.push_back({"600 trees", testing::random_model(32, {.n_axes = 3, .max_borders = 11, .n_trees = 600})});
  mass_cases.push_back({"repeated splits", repeated_splits_model(33, 500)});
  for (const MassCase& c : mass_cases) {
    SCOPED_TRACE(c.name);
    const Model& m = c.model;
    const testing::ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 40, 31), OverflowPolicy{});
    const double expected = reference_mass(m, e.grids, e.weights);
    for (int threads : kThreadCounts) {
      double total = 0.0;
      on_threads(threads, [&] {
        check_mass_conservation(m, e.bank, e.weights, e.grids, &total);
        return 0;
      });
      EXPECT_EQ(std::bit_cast<uint64_t>(total), std::bit_cast<uint64_t>(expected)) << threads << " threads";
    }
    // The plain and the four-lane forms, whatever this processor offers.
    const std::pair<const char*, void (*)(bool)> narrowings[] = {{"plain vector forms", &allow_wide_vectors},
                                                                 {"four-lane vector forms", &allow_avx512}};
    for (const auto& [form, allow] : narrowings) {
      const testing::NarrowedVectors narrowed(allow);
      double total = 0.0;
      on_threads(3, [&] {
        check_mass_conservation(m, e.bank, e.weights, e.grids, &total);
        return 0;
      });
      EXPECT_EQ(std::bit_cast<uint64_t>(total), std::bit_cast<uint64_t>(expected)) << form;
    }
  }
  // What the cases cover: supports of one, two and three raw features,
  // one of more than 128 trees of a model, one of an odd number of trees.
  std::set<size_t> sizes;
  size_t most = 0;
  bool odd = false;
  for (const MassCase& c : mass_cases) {
    std::map<FeatureSet, size_t> per_support;
    for (const auto& [alpha, tree] : c.model.trees) ++per_support[tree_support(c.model.provenance, tree.splits)];
    for (const auto& [support, count] : per_support) {
      sizes.insert(support.size());
      most = std::max(most, count);
      odd = odd || count % 2 == 1;
    }
  }
  EXPECT_EQ(sizes, (std::set<size_t>{1, 2, 3}));
  EXPECT_GT(most, size_t{128});
  EXPECT_TRUE(odd);
}

// Block b filled on its own holds the points b * 4096 .. of the enumeration,
// whatever order the blocks are filled in.
TEST(ParallelChecks, BlocksFilledInAnyOrderHoldTheirPoints) {
  const std::vector<std::vector<uint64_t>> extent_cases{{3, 40, 50}, {200, 150, 100}, {}, {7, 0, 5}};
  for (const std::vector<uint64_t>& extents : extent_cases) {
    std::vector<FeatureId> feats(extents.size());
    for (size_t i = 0; i < feats.size(); ++i) feats[i] = static_cast<FeatureId>(2 * i);
    CheckPointBlock block(feats, extents, 2 * feats.size() + 1);
    ASSERT_TRUE(block.fits());
    std::vector<std::vector<uint64_t>> points;
    for_each_check_point(extents, [&](std::span<const uint64_t> p) { points.emplace_back(p.begin(), p.end()); });
    EXPECT_EQ(block.point_count(), points.size());
    std::vector<uint64_t> got;
    uint64_t mismatches = 0;
    for (size_t b = block.block_count(); b-- > 0;) {
      block.fill(b);
      for (size_t k = 0; k < block.size(); ++k) {
        block.point(k, got);
        if (got != points[b * CheckPointBlock::kCapacity + k]) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// A fault in the order-1 table of a raw feature, tripped by every point on
// one of its cells: a value nudged at `cell`, or the table's last cell cut
// off.
enum class Fault { Nudge, Shrink };

void inject(TableBank& bank, FeatureId raw, Fault fault, uint32_t cell) {
  for (RawTable& t : bank.raw_tables) {
    if (t.feature_set.size() != 1 || t.feature_set[0] != raw) continue;
    if (fault == Fault::Nudge) {
      t.values.dense.at(cell) += 1.0;
    } else {
      // The table loses its last cell: reading it is broken bookkeeping.
      t.values.shape[0] -= 1;
      t.values.dense.pop_back();
    }
    return;
  }
  FAIL() << "no order-1 table over raw " << raw;
}

// Two faults of the Reconstruction sweep, one found at an early point and one
// at a late point, in two different blocks: the early one's error is raised
// on every thread count, as the point-by-point check raises it.
TEST(ParallelChecks, TheEarliestFailingPointWins) {
  Model m = testing::model_over({testing::grid_of({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f}),
                                 testing::grid_of({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f}),
                                 testing::grid_of({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f}),
                                 testing::grid_of({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f})});
  // Every border of every axis split on, so each raw feature has 12 merged
  // cells: 12^4 = 20736 points, five blocks. Point (c0, c1, c2, c3) is number
  // ((c0 * 12 + c1) * 12 + c2) * 12 + c3.
  for (uint32_t a = 0; a < 4; ++a) {
    for (uint8_t b = 1; b <= 10; ++b) {
      const float lo = 0.5f * static_cast<float>(b), hi = -0.25f * static_cast<float>(a);
      m.trees.emplace_back(0.25f, testing::tree_of({{a, b, b % 2 == 0}}, {lo, hi, 0, 0, 0, 0, 0, 0}));
    }
  }
  const BinnedMatrix rows = testing::random_rows(m, 50, 3);
  struct Scenario {
    const char* name;
    FeatureId nudge_raw;
    uint32_t nudge_cell;
    FeatureId shrink_raw;  // fails at the table's last cell
    ErrorKind kind;
  };
  const std::vector<Scenario> scenarios{
      // raw 0 cell 1: first failing point 1728 (block 0); raw 0's last cell:
      // point 11 * 1728 (block 4).
      {"early mismatch, late broken table", 0, 1, 0, ErrorKind::InvariantViolated},
      // raw 3's last cell: point 11 (block 0); raw 0 cell 11: block 4.
      {"late mismatch, early broken table", 0, 11, 3, ErrorKind::InternalBug},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ExplainProbe probe;
    probe.before_checks = [&](TableBank& bank) {
      inject(bank, s.nudge_raw, Fault::Nudge, s.nudge_cell);
      inject(bank, s.shrink_raw, Fault::Shrink, 0);
    };
    // The point-by-point reference: Reconstruction alone on the faulty bank.
    testing::ExplainedBank e = testing::explain_steps(m, rows, OverflowPolicy{});
    probe.before_checks(e.bank);
    const CoreError expected = error_of([&] { check_reconstruction(m, e.bank, e.grids); });
    EXPECT_EQ(expected.kind(), s.kind) << expected.display();
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const CoreError got = error_of([&] {
        on_threads(threads,
                   [&] { return explain_model(m, rows, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, probe); });
      });
      EXPECT_EQ(got.display(), expected.display());
    }
  }
}

// Many factored supports, each shedding into pairs that other supports shed
// into too: built on 1, 3 and 8 threads, the factored tables and every raw
// table hold the bits of the supports shed one after the other. A support
// that is not of order 3 fails as it fails alone, ahead of later supports.
TEST(ParallelChecks, FactoredShedOfManySupports) {
  const Model m = testing::random_model(17, {.n_axes = 5, .max_borders = 11, .n_trees = 60});
  const std::vector<MergedGrid> grids = build_merged_grids(m);
  const AxisWeights w =
      reference_measure_weights(testing::random_rows(m, 40, 17), grids, RefMeasure::product_marginals(1.0f));
  OverflowPolicy policy;
  policy.mode = OverflowPolicy::Mode::Factored;
  policy.max_table_cells = 300;
  const AccumulatedTables acc = accumulate_table_bank(m, grids, policy);
  const std::vector<FeatureSet> supports(acc.factored_supports.begin(), acc.factored_supports.end());
  ASSERT_GE(supports.size(), 3u);
  std::map<FeatureSet, AccumulatedTable> serial_raw = acc.raw_tables;
  std::vector<FactoredTable> serial;
  for (const FeatureSet& s : supports) serial.push_back(factored_shed_into_raw(m, s, grids, w, serial_raw));
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    std::map<FeatureSet, AccumulatedTable> raw = acc.raw_tables;
    const std::vector<FactoredTable> tables =
        on_threads(threads, [&] { return factored_shed_all_into_raw(m, supports, grids, w, raw); });
    ASSERT_EQ(tables.size(), serial.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      EXPECT_EQ(tables[i].feature_set, serial[i].feature_set);
      EXPECT_EQ(std::bit_cast<uint64_t>(tables[i].variance), std::bit_cast<uint64_t>(serial[i].variance));
      ASSERT_EQ(tables[i].boxes.size(), serial[i].boxes.size());
      for (size_t b = 0; b < tables[i].boxes.size(); ++b) {
        EXPECT_EQ(tables[i].boxes[b].low_masks, serial[i].boxes[b].low_masks);
        EXPECT_EQ(0, std::memcmp(tables[i].boxes[b].octants.data(), serial[i].boxes[b].octants.data(),
                                 sizeof(double) * 8));
      }
    }
    ASSERT_EQ(raw.size(), serial_raw.size());
    for (const auto& [key, table] : serial_raw) {
      ASSERT_TRUE(raw.contains(key));
      const EffectTensor& got = raw.at(key).values;
      ASSERT_EQ(got.dense.size(), table.values.dense.size());
      EXPECT_EQ(0, std::memcmp(got.dense.data(), table.values.dense.data(), sizeof(double) * got.dense.size()));
      EXPECT_EQ(got.pairs.size(), table.values.pairs.size());
    }

    std::vector<FeatureSet> broken = supports;
    broken.insert(broken.begin() + 1, FeatureSet::of({0, 1}));
    std::map<FeatureSet, AccumulatedTable> raw2 = acc.raw_tables;
    testing::expect_core_error(
        [&] { on_threads(threads, [&] { return factored_shed_all_into_raw(m, broken, grids, w, raw2); }); },
        ErrorKind::InternalBug, "internal bug: factored_shed_into_raw requires an order-3 support");
  }
}

}  // namespace
}  // namespace tq
