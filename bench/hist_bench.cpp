// Level histogram speed on 1M rows x 50 axes of 255 bins: a full root build
// and a subtraction level (level 1, only the smaller children built), full
// precision and quantized, unweighted and weighted, on 1 thread and on all
// threads. Prints nanoseconds per (row, axis) next to the time a plain read
// of the same code bytes takes (the memory-bound floor).
//
//   hist_bench [rows] [axes] [repeats]
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "hist/level_hist.h"
#include "hist/quantize.h"
#include "split/grow_config.h"
#include "util/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best wall time and best process CPU time (all threads) of `repeats` runs.
struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

template <class F>
Timing best_of(int repeats, F&& f) {
  Timing best;
  for (int i = 0; i < repeats; ++i) {
    const double c0 = cpu_now();
    const auto t0 = Clock::now();
    f();
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
    best.cpu = std::min(best.cpu, cpu_now() - c0);
  }
  return best;
}

volatile uint64_t g_sink = 0;

// Sums every code byte of the given rows, one task per axis: the same code
// bytes a level build reads.
void plain_read(const tq::BinnedMatrix& m, const std::vector<uint32_t>& rows, const std::vector<uint32_t>& axes,
                bool contiguous) {
  std::vector<uint64_t> part(axes.size());
  tq::parallel_tasks(axes.size(), [&](size_t p) {
    const uint8_t* col = m.data[axes[p]].data();
    uint64_t s = 0;
    if (contiguous) {
      // Eight code bytes per load: the bandwidth of the column, not the
      // cost of adding bytes.
      size_t i = 0;
      for (; i + 8 <= rows.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, col + i, 8);
        s += v;
      }
      for (; i < rows.size(); ++i) s += col[i];
    } else {
      for (uint32_t r : rows) s += col[r];
    }
    part[p] = s;
  });
  uint64_t s = 0;
  for (uint64_t v : part) s += v;
  g_sink = g_sink + s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1000000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 50;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;

  std::mt19937_64 rng(1);
  tq::BinnedMatrix m;
  m.n_rows = n_rows;
  for (uint32_t a = 0; a < n_axes; ++a) {
    tq::BorderGrid grid;
    grid.n_bins = 255;
    for (int b = 0; b < 253; ++b) grid.borders.push_back(static_cast<float>(b));
    m.grids.push_back(grid);
    m.provenance.push_back({a, tq::AxisKind::numeric()});
    std::vector<uint8_t> col(n_rows);
    for (auto& c : col) c = static_cast<uint8_t>(rng() % 255);
    m.data.push_back(std::move(col));
  }
  tq::GradHess gh;
  gh.g.resize(n_rows);
  gh.h.resize(n_rows);
  std::vector<float> w(n_rows);
  std::normal_distribution<float> nd;
  for (uint32_t r = 0; r < n_rows; ++r) {
    gh.g[r] = nd(rng);
    gh.h[r] = 1.0f + 0.1f * std::abs(nd(rng));
    w[r] = 0.5f + static_cast<float>(rng() % 100) / 100.0f;
  }
  const tq::QuantGradHess q = tq::quantize_grad_hess(gh, 0, 0);
  std::vector<uint32_t> rows(n_rows);
  for (uint32_t r = 0; r < n_rows; ++r) rows[r] = r;
  std::vector<uint32_t> axes(n_axes);
  for (uint32_t a = 0; a < n_axes; ++a) axes[a] = a;
  // Level 1: split on axis 0 near its median; the level's axes are the rest.
  std::vector<uint8_t> leaf0(n_rows, 0);
  std::vector<uint8_t> leaf1(n_rows);
  size_t n_left = 0;
  for (uint32_t r = 0; r < n_rows; ++r) {
    const uint8_t c = m.data[0][r];
    leaf1[r] = (c != 0 && c <= 110) ? 1 : 0;
    n_left += leaf1[r];
  }
  const size_t n_small = std::min(n_left, n_rows - n_left);
  const std::vector<uint32_t> axes1(axes.begin() + 1, axes.end());
  std::vector<uint32_t> small_rows;
  for (uint32_t r = 0; r < n_rows; ++r) {
    if ((leaf1[r] == 1) == (n_left <= n_rows - n_left)) small_rows.push_back(r);
  }

  const int all = tbb::this_task_arena::max_concurrency();
  std::printf("hist_bench: %u rows x %u axes x 255 bins, best of %d; level 1 builds %zu of %u rows\n", n_rows, n_axes,
              repeats, n_small, n_rows);
  std::printf("%-34s %7s %9s %14s %14s\n", "case", "threads", "ms", "ns/(row,axis)", "cpu-ns/cell");
  for (int threads : {1, all}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // Loops go to a team that stays awake between them, as in a fit.
      const tq::ParallelTeam team;
      // ns/(row,axis): wall time per cell; cpu-ns/cell: CPU time of all
      // threads per cell (idle pool workers spinning count too).
      auto report = [&](const char* name, Timing t, double cells) {
        std::printf("%-34s %7d %9.2f %14.3f %14.3f\n", name, threads, t.wall * 1e3, t.wall * 1e9 / cells,
                    t.cpu * 1e9 / cells);
      };
      const double root_cells = double(n_rows) * n_axes;
      const double lvl1_cells = double(n_small) * (n_axes - 1);
      report("plain read, all rows", best_of(repeats, [&] { plain_read(m, rows, axes, true); }), root_cells);
      report("plain read, level-1 small rows", best_of(repeats, [&] { plain_read(m, small_rows, axes1, false); }),
             lvl1_cells);
      for (bool quant : {false, true}) {
        for (bool unweighted : {true, false}) {
          // Working cells kept across the repeats, as a fit keeps them.
          tq::HistScratch scratch;
          tq::LevelBuild cfg;
          cfg.quantized = quant;
          cfg.unweighted = unweighted;
          cfg.scratch = &scratch;
          const tq::QuantGradHess* qp = quant ? &q : nullptr;
          tq::NodeHistogram root;
          const Timing t0 =
              best_of(repeats, [&] { root = tq::level_histograms(cfg, 0, {}, m, gh, qp, rows, leaf0, axes, w); });
          const Timing t1 = best_of(repeats, [&] {
            tq::NodeHistogram h = tq::level_histograms(cfg, 1, {&root, axes}, m, gh, qp, rows, leaf1, axes1, w);
            g_sink = g_sink + h.count[0];
          });
          char name[64];
          std::snprintf(name, sizeof name, "root %s %s", quant ? "quant" : "full",
                        unweighted ? "unweighted" : "weighted");
          report(name, t0, root_cells);
          std::snprintf(name, sizeof name, "level-1 subtr %s %s", quant ? "quant" : "full",
                        unweighted ? "unweighted" : "weighted");
          report(name, t1, lvl1_cells);
        }
      }
    });
  }
  return 0;
}
