// The correction solver: against a dense ridge solve of the same problem on
// two overlapping tables (uniform penalty, then the adaptive one), the pair
// coarsening, and the row cap's choice of rows.
#include "cell_refit/cell_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "explain/correction_scaffold.h"
#include "fit_fixture.h"
#include "model_fixtures.h"
#include "stop_checks.h"
#include "util/call_stop.h"
#include "util/thread_setup.h"

namespace tq {
namespace {

using testing::fixture_hash;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// Axis 0 has 8 bins, axis 1 has 5; the trees split axis 0 at bins 2 and 5
// and axis 1 at bin 1, so the merged cells are 4 on axis 0 and 3 on axis 1.
Model two_axis_model() {
  Model m = model_over({grid_of({1, 2, 3, 4, 5, 6}), grid_of({1, 2, 3})});
  m.trees.emplace_back(0.5f, tree_of({{0, 2, false}}, {1, 2, 0, 0, 0, 0, 0, 0}));
  m.trees.emplace_back(0.5f, tree_of({{0, 5, true}, {1, 1, false}}, {1, 2, 3, 4, 0, 0, 0, 0}));
  return m;
}

struct Rows {
  std::vector<std::vector<uint8_t>> columns;
  std::vector<double> r;
  std::vector<double> w;
};

Rows make_rows(size_t n, const std::vector<uint16_t>& n_bins) {
  Rows d;
  for (size_t a = 0; a < n_bins.size(); ++a) {
    std::vector<uint8_t> col(n);
    for (size_t i = 0; i < n; ++i) col[i] = static_cast<uint8_t>(fixture_hash(a + 10, i) % n_bins[a]);
    d.columns.push_back(std::move(col));
  }
  for (size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(fixture_hash(20, i) >> 11) * 0x1p-53;
    d.r.push_back(4.0 * u - 2.0 + (d.columns[0][i] > 3 ? 1.0 : 0.0));
    d.w.push_back(i % 9 == 4 ? 0.0 : 0.25 + static_cast<double>(fixture_hash(21, i) % 100) / 50.0);
  }
  return d;
}

// Solves A x = b by Gaussian elimination with partial pivoting.
std::vector<double> dense_solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i) {
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    }
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (size_t i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (size_t k = n; k-- > 0;) {
    double s = b[k];
    for (size_t j = k + 1; j < n; ++j) s -= a[k][j] * x[j];
    x[k] = s / a[k][k];
  }
  return x;
}

// The ridge solution over the tables' cells (no coarsening: every table here
// is small): columns are the cells of table 0, then of table 1, ...
std::vector<double> dense_ridge(const std::vector<CorrectionTable>& tables, const Rows& d,
                                const std::vector<double>& lambda) {
  std::vector<size_t> offset;
  size_t n_cols = 0;
  for (const CorrectionTable& t : tables) {
    offset.push_back(n_cols);
    n_cols += t.values.size();
  }
  std::vector<std::vector<double>> a(n_cols, std::vector<double>(n_cols, 0.0));
  std::vector<double> b(n_cols, 0.0);
  std::vector<size_t> cols(tables.size());
  for (size_t i = 0; i < d.r.size(); ++i) {
    for (size_t t = 0; t < tables.size(); ++t) {
      size_t cell = 0;
      for (size_t k = 0; k < tables[t].axes.size(); ++k) {
        cell = cell * tables[t].shape[k] + tables[t].bin_to_cell[k][d.columns[tables[t].axes[k]][i]];
      }
      cols[t] = offset[t] + cell;
    }
    for (size_t p : cols) {
      b[p] += d.w[i] * d.r[i];
      for (size_t q : cols) a[p][q] += d.w[i];
    }
  }
  for (size_t c = 0; c < n_cols; ++c) a[c][c] += lambda[c];
  return dense_solve(a, b);
}

TEST(CellRefit, MatchesADenseRidgeSolveOnTwoTables) {
  const Model model = two_axis_model();
  const Rows d = make_rows(700, {8, 5});
  const std::vector<std::vector<uint32_t>> supports = {{0}, {0, 1}};
  const std::vector<CorrectionTable> scaffold = correction_scaffold(model, supports);
  ASSERT_EQ(scaffold[0].values.size(), 4u);
  ASSERT_EQ(scaffold[1].values.size(), 12u);
  const size_t n_cols = 16;

  CellRefitConfig config;
  config.base = 3.0;
  config.tol = 1e-14;
  config.first_pass_iters = 100000;
  config.second_pass_iters = 100000;

  // Uniform penalty.
  const std::vector<double> uniform(n_cols, config.base);
  const std::vector<double> first = dense_ridge(scaffold, d, uniform);
  // Adaptive penalty from the first solution: rms per table squared (gamma
  // 2), normalised to mean 1.
  std::vector<double> v;
  for (auto [begin, end] : {std::pair<size_t, size_t>{0, 4}, {4, 16}}) {
    double q = 0.0;
    for (size_t c = begin; c < end; ++c) q += first[c] * first[c];
    v.push_back(q / static_cast<double>(end - begin));
  }
  const double mean = (v[0] + v[1]) / 2.0;
  std::vector<double> adaptive(n_cols);
  for (size_t c = 0; c < n_cols; ++c) {
    const double vt = std::max((c < 4 ? v[0] : v[1]) / mean, 0.001);
    adaptive[c] = config.base / (vt * vt);
  }
  const std::vector<double> second = dense_ridge(scaffold, d, adaptive);

  for (double gamma : {0.0, 2.0}) {
    SCOPED_TRACE(gamma);
    config.gamma = gamma;
    const std::vector<double>& want = gamma == 0.0 ? first : second;
    const CorrectionBank bank = cell_refit(model, d.columns, d.r, d.w, supports, config);
    ASSERT_EQ(bank.tables.size(), 2u);
    EXPECT_EQ(bank.tables[1].axes, (std::vector<uint32_t>{0, 1}));
    std::vector<double> got = bank.tables[0].values;
    got.insert(got.end(), bank.tables[1].values.begin(), bank.tables[1].values.end());
    for (size_t c = 0; c < n_cols; ++c) EXPECT_NEAR(got[c], want[c], 1e-9) << c;
  }
  EXPECT_GT(std::fabs(second[1] - first[1]), 1e-3) << "the adaptive penalty must matter here";
}

// A pair whose first axis has 40 merged cells is solved on 24 coarse cells
// of that axis: fine cells f and f' share their values exactly when
// floor(f * 24 / 40) agree. A single-axis table keeps all 40 cells.
TEST(CellRefit, PairTablesAreCoarsenedToTwentyFourCellsPerAxis) {
  std::vector<float> borders;
  for (int b = 0; b < 60; ++b) borders.push_back(static_cast<float>(b));
  Model m = model_over({grid_of(borders), grid_of({1, 2, 3})});
  for (uint8_t b = 1; b <= 38; ++b) m.trees.emplace_back(0.1f, tree_of({{0, b, false}, {1, 1, false}}, {}));
  const Rows d = make_rows(5000, {62, 5});
  CellRefitConfig config;
  const CorrectionBank bank = cell_refit(m, d.columns, d.r, d.w, {{0}, {0, 1}}, config);
  ASSERT_EQ(bank.tables[1].shape, (std::vector<uint32_t>{40, 3}));
  const std::vector<double>& pair = bank.tables[1].values;
  for (uint32_t f = 0; f + 1 < 40; ++f) {
    const bool same_group = f * 24 / 40 == (f + 1) * 24 / 40;
    EXPECT_EQ(pair[f * 3 + 1] == pair[(f + 1) * 3 + 1], same_group) << f;
  }
  const std::vector<double>& single = bank.tables[0].values;
  for (uint32_t f = 1; f + 1 < 40; ++f) EXPECT_NE(single[f], single[f + 1]) << f;
}

// The sweeps are long serial work: each table's pass over the rows counts
// towards a look at the stop request. Sweeps that never converge (a
// negative tolerance) run until the request is made, and the call then ends
// with the exit error. The request is made once the call has looked at it
// many times more than the once per table before its sweeps (stop_checks.h):
// the request meets the sweeps' looks. Without the look the sweeps would run
// on, and the wait for the looks would end at its limit.
TEST(CellRefit, EndlessSweepsEndWithTheExitError) {
  const Model model = two_axis_model();
  const Rows d = make_rows(70000, {8, 5});
  CellRefitConfig config;
  config.tol = -1.0;
  config.first_pass_iters = uint64_t{1} << 40;
  const std::string outcome = testing::in_child(
      [&] {
        std::string error;
        std::atomic<bool> done{false};
        const uint64_t since = testing::stop_checks.load();
        std::thread call([&] {
          if (prepare_thread()) {
            try {
              (void)cell_refit(model, d.columns, d.r, d.w, {{0}, {0, 1}}, config);
            } catch (const CoreError& e) {
              error = e.display();
            }
          }
          done.store(true);
        });
        if (!testing::wait_for_stop_checks(since, 100, done, std::chrono::seconds(30))) {
          call.detach();
          return 2;
        }
        stop_running_calls(true);
        call.join();
        return error == calls_stopped_error().display() ? 0 : 1;
      },
      60);
  EXPECT_EQ(outcome, "exit 0") << "exit 2: the sweeps ended, or ran on, without looking at the request";
}

// Above max_rows the rows with the smallest fin(row + golden) are used: the
// same result as zero weight on every other row.
TEST(CellRefit, RowCapKeepsTheSmallestKeys) {
  const Model model = two_axis_model();
  const Rows d = make_rows(900, {8, 5});
  const std::vector<std::vector<uint32_t>> supports = {{0}, {1}, {0, 1}};
  CellRefitConfig capped;
  capped.max_rows = 100;
  std::vector<std::pair<uint64_t, size_t>> keyed;
  for (size_t i = 0; i < d.w.size(); ++i) {
    if (d.w[i] > 0.0) keyed.emplace_back(mix64(i + 0x9E3779B97F4A7C15ULL), i);
  }
  std::sort(keyed.begin(), keyed.end());
  Rows kept = d;
  std::fill(kept.w.begin(), kept.w.end(), 0.0);
  for (size_t k = 0; k < 100; ++k) kept.w[keyed[k].second] = d.w[keyed[k].second];

  const CorrectionBank a = cell_refit(model, d.columns, d.r, d.w, supports, capped);
  const CorrectionBank b = cell_refit(model, kept.columns, kept.r, kept.w, supports, CellRefitConfig{});
  const CorrectionBank all = cell_refit(model, d.columns, d.r, d.w, supports, CellRefitConfig{});
  for (size_t t = 0; t < 3; ++t) {
    for (size_t c = 0; c < a.tables[t].values.size(); ++c) {
      EXPECT_EQ(std::bit_cast<uint64_t>(a.tables[t].values[c]), std::bit_cast<uint64_t>(b.tables[t].values[c]));
    }
  }
  EXPECT_NE(a.tables[0].values, all.tables[0].values);
}

}  // namespace
}  // namespace tq
