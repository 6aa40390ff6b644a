// Explanation of a fitted model next to the fit that produced it: a
// squared-error fit of depth-3 trees over numeric axes (254 finite bins each),
// then explain_model on the training rows as the serving rows, with the
// seconds of every pipeline step. Both use every thread.
//
//   explain_bench [rows] [axes] [trees] [max_table_cells] [max_bank_cells]
//   (defaults 100000 50 1000 50000 32000000: with the default table budget
//   the order-3 tables of 1000 trees overflow the bank budget here, so the
//   larger ones are factored)
//
// A stored model can be explained instead, on raw rows read from a file of
// f32 values in row-major order (numpy's tofile), on a pool of the given
// threads (all by default), `repeat` times, the steps of the fastest shown:
//
//   explain_bench --model model.json rows.f32 [threads] [repeat] [max_bank_cells]
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "boost/boost.h"
#include "explain/explain_model.h"
#include "grid/grid.h"
#include "model/model_doc.h"
#include "loss/squared_error_loss.h"
#include "util/rng.h"

using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t hash2(uint64_t a, uint64_t b) { return mix64(a * 0x9E3779B97F4A7C15ULL + b * 0xD1B54A32D192ED03ULL + 1); }

// Every axis carries a little signal and a few pairs interact, so the trees
// spread their splits over all axes.
BinnedMatrix make_rows(uint32_t n_rows, uint32_t n_axes, std::vector<float>& y) {
  BinnedMatrix x;
  x.n_rows = n_rows;
  for (uint32_t a = 0; a < n_axes; ++a) {
    BorderGrid g;
    for (int b = 0; b < 253; ++b) g.borders.push_back(static_cast<float>(b));
    g.n_bins = 255;
    x.grids.push_back(g);
    x.provenance.push_back({a, AxisKind::numeric()});
    std::vector<uint8_t> col(n_rows);
    for (uint32_t r = 0; r < n_rows; ++r) col[r] = static_cast<uint8_t>(1 + hash2(a, r) % 254);
    x.data.push_back(std::move(col));
  }
  y.assign(n_rows, 0.0f);
  for (uint32_t r = 0; r < n_rows; ++r) {
    float s = 0.0f;
    for (uint32_t a = 0; a < n_axes; ++a) {
      const float v = static_cast<float>(x.data[a][r]) / 254.0f - 0.5f;
      s += (1.0f + static_cast<float>(a % 5)) * v * (a % 2 == 0 ? 1.0f : v);
      if (a + 1 < n_axes && a % 3 == 0) s += 2.0f * v * (static_cast<float>(x.data[a + 1][r]) / 254.0f - 0.5f);
    }
    const double u = static_cast<double>(hash2(999, r) >> 11) * 0x1p-53;
    y[r] = s + static_cast<float>(u) - 0.5f;
  }
  return x;
}

using Steps = std::vector<std::pair<std::string, double>>;

// explain_model with the seconds of every step; returns the total.
double timed_explain(const Model& m, const BinnedMatrix& x, const OverflowPolicy& overflow, Steps& steps,
                     TableBank* out) {
  steps.clear();
  Clock::time_point last{};
  std::string current;
  ExplainProbe probe;
  probe.step_begins = [&](std::string_view name) {
    const Clock::time_point now = Clock::now();
    if (!current.empty()) steps.emplace_back(current, std::chrono::duration<double>(now - last).count());
    current = std::string(name);
    last = now;
  };
  const auto e0 = Clock::now();
  TableBank bank = explain_model(m, x, RefMeasure::product_marginals(1.0f), overflow, probe);
  const double total = std::chrono::duration<double>(Clock::now() - e0).count();
  if (out != nullptr) *out = std::move(bank);
  return total;
}

void print_steps(const Steps& steps, double total) {
  for (const auto& [name, s] : steps) {
    std::printf("  %-20s %9.3f s %6.1f %%\n", name.c_str(), s, 100.0 * s / total);
  }
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int explain_stored(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: explain_bench --model model.json rows.f32 [threads] [repeat] [max_bank_cells]\n");
    return 2;
  }
  const Model m = model_from_json(read_file(argv[2]));
  const std::string raw = read_file(argv[3]);
  const int threads = argc > 4 ? std::atoi(argv[4]) : tbb::this_task_arena::max_concurrency();
  const int repeat = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  OverflowPolicy overflow;
  if (argc > 6) overflow.max_bank_cells = static_cast<uint64_t>(std::atoll(argv[6]));
  const size_t n_cols = m.grids.size();
  const size_t n_rows = n_cols == 0 ? 0 : raw.size() / sizeof(float) / n_cols;
  std::vector<float> values(n_rows * n_cols);
  std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
  BinnedMatrix x;
  x.n_rows = static_cast<uint32_t>(n_rows);
  x.grids = m.grids;
  x.provenance = m.provenance;
  std::vector<float> col(n_rows);
  for (size_t j = 0; j < n_cols; ++j) {
    for (size_t r = 0; r < n_rows; ++r) col[r] = values[r * n_cols + j];
    std::vector<uint8_t> codes(n_rows);
    quantize_into(col, m.grids[j], codes);
    x.data.push_back(std::move(codes));
  }
  std::printf("explain: %zu rows x %zu axes, %zu trees, %d threads\n", n_rows, n_cols, m.trees.size(), threads);
  tbb::task_arena arena(threads);
  Steps best_steps;
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeat; ++i) {
    Steps steps;
    TableBank bank;
    const double total = arena.execute([&] { return timed_explain(m, x, overflow, steps, &bank); });
    if (total < best) {
      best = total;
      best_steps = steps;
    }
    if (i == 0) {
      std::printf("bank: %zu raw tables, %zu factored tables\n", bank.raw_tables.size(), bank.factored_tables.size());
    }
  }
  std::printf("explain total: %.3f s (fastest of %d)\n", best, repeat);
  print_steps(best_steps, best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--model") == 0) return explain_stored(argc, argv);
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 100000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 50;
  const uint32_t n_trees = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 1000;
  OverflowPolicy overflow;
  overflow.max_table_cells = argc > 4 ? static_cast<uint64_t>(std::atoll(argv[4])) : 50000;
  overflow.max_bank_cells = argc > 5 ? static_cast<uint64_t>(std::atoll(argv[5])) : 32000000;
  std::vector<float> y;
  const BinnedMatrix x = make_rows(n_rows, n_axes, y);

  BoostParams p;
  p.n_trees = n_trees;
  p.learning_rate = 0.1f;
  const SquaredErrorLoss se;
  FitSpec spec;
  spec.loss = &se;
  const auto f0 = Clock::now();
  const Model m = fit_model_unchecked(p, x, y, spec);
  const double fit_s = std::chrono::duration<double>(Clock::now() - f0).count();
  std::printf("explain: %u rows x %u axes (254 bins), %zu depth-3 trees\n", n_rows, n_axes, m.trees.size());
  std::printf("fit (all threads): %.2f s\n", fit_s);
  std::fflush(stdout);

  Steps steps;
  TableBank bank;
  const double total = timed_explain(m, x, overflow, steps, &bank);
  size_t n_raw3 = 0;
  for (const RawTable& t : bank.raw_tables) n_raw3 += t.feature_set.size() == 3;
  std::printf("bank: %zu raw tables (%zu of order 3), %zu factored tables\n", bank.raw_tables.size(), n_raw3,
              bank.factored_tables.size());
  std::printf("explain total: %.2f s (%.2f x the fit)\n", total, total / fit_s);
  print_steps(steps, total);
  return 0;
}
