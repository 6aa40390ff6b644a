// Time to grow one depth-3 tree on 1M rows x 50 axes (255 bins), on one
// thread and on all threads, full precision and quantized; split into the
// level histograms, split search, and routing plus leaf values.
//
//   grow_bench [rows] [axes] [repeats]
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "hist/histogram.h"
#include "hist/level_hist.h"
#include "hist/quantize.h"
#include "split/grow.h"
#include "split/grow_config.h"
#include "split/leaf_values.h"
#include "split/split_find.h"

using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the seconds from a to b.
double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Holds one growth problem: the binned matrix, gradients and hessians, unit weights, and the ids
// of all rows and all axes.
struct Problem {
  BinnedMatrix m;
  GradHess gh;
  std::vector<float> w;
  std::vector<uint32_t> rows;
  std::vector<uint32_t> axes;
};

// Codes are uniform in 0 .. 254 from a seeded generator. The gradient is a step score over axes 0
// .. 2 plus standard normal noise. For example, codes 150, 60, 10 give 1.5 before noise. Hessians
// and weights are all 1.
Problem make_problem(uint32_t n_rows, uint32_t n_axes) {
  Problem p;
  std::mt19937_64 rng(1);
  p.m.n_rows = n_rows;
  for (uint32_t a = 0; a < n_axes; ++a) {
    BorderGrid g;
    g.n_bins = 255;
    for (int b = 0; b < 253; ++b) g.borders.push_back(static_cast<float>(b));
    p.m.grids.push_back(g);
    p.m.provenance.push_back({a, AxisKind::numeric()});
    std::vector<uint8_t> col(n_rows);
    for (auto& c : col) c = static_cast<uint8_t>(rng() % 255);
    p.m.data.push_back(std::move(col));
  }
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (uint32_t r = 0; r < n_rows; ++r) {
    const float s = (p.m.data[0][r] > 100 ? 1.0f : -1.0f) + (p.m.data[1][r] > 50 ? 0.5f : 0.0f) +
                    (p.m.data[2][r] > 200 ? 0.25f : 0.0f);
    p.gh.g.push_back(s + noise(rng));
    p.gh.h.push_back(1.0f);
    p.w.push_back(1.0f);
    p.rows.push_back(r);
  }
  for (uint32_t a = 0; a < n_axes; ++a) p.axes.push_back(a);
  return p;
}

struct Times {
  double total = 0, hist = 0, split = 0, leaf = 0;
};

// Replays the grown tree's levels to time each phase on its own.
Times time_once(const Problem& p, const GrowConfig& cfg) {
  Times t;
  auto t0 = Clock::now();
  // The full grow is timed first; when it returns nothing, only the total is reported.
  const auto grown = grow(p.m, p.gh, p.rows, p.axes, cfg, p.w);
  t.total = secs(t0, Clock::now());
  if (!grown) return t;

  std::optional<QuantGradHess> q;
  // Quantized gradients are rebuilt from the config's seed and rounding mode, so the replayed
  // histograms read the same kind of input as the grow.
  if (cfg.quantized) q = quantize_grad_hess(p.gh, cfg.seed, cfg.round);
  // Bit d of leaf[r] records row r's outcome at level d, so after three levels each entry lies in
  // 0 .. 7.
  std::vector<uint8_t> leaf(p.m.n_rows, 0);
  std::optional<NodeHistogram> parent;
  std::vector<uint32_t> parent_axes;
  std::vector<uint32_t> axes = p.axes;
  for (size_t d = 0; d < grown->tree.splits.size(); ++d) {
    LevelParent lp;
    // From level 1 on, the previous level's histogram and its axis list are passed in; level 0
    // uses a default LevelParent.
    if (parent) lp = {&*parent, std::span<const uint32_t>(parent_axes)};
    auto a = Clock::now();
    NodeHistogram h = level_histograms(level_build(cfg), static_cast<uint32_t>(d), lp, p.m, p.gh, q ? &*q : nullptr,
                                       p.rows, leaf, axes, p.w);
    auto b = Clock::now();
    std::vector<uint64_t> nb(axes.size(), 254);
    // The search result is discarded. Routing follows the grown tree's own split at depth d, so
    // the replay walks the same levels as the grow.
    auto best = split_find(h, axes, nb, cfg, std::nullopt, d, std::nullopt);
    auto c = Clock::now();
    t.hist += secs(a, b);
    t.split += secs(b, c);
    const Split& s = grown->tree.splits[d];
    for (uint32_t r : p.rows) {
      const uint8_t code = p.m.data[s.axis][r];
      // Code 0 is routed by missing_left; any other code is compared with bin_le. For example,
      // code 120 against bin_le 100 gives bit 0.
      const bool bit = code != 0 ? code <= s.bin_le : s.missing_left;
      leaf[r] = static_cast<uint8_t>(leaf[r] | (bit << d));
    }
    (void)best;
    parent = std::move(h);
    parent_axes = axes;
    // The axis just split on is removed from the candidates of deeper levels, matching parent_axes
    // to the axes the next histogram omits.
    axes.erase(std::find(axes.begin(), axes.end(), s.axis));
  }
  // Routing of all levels and the leaf pipeline, as a refit over the sample.
  ObliviousTree tree = grown->tree;
  auto a = Clock::now();
  // Leaf time comes from refitting a copy of the tree over all rows, which routes every level and
  // computes the leaf values.
  refit_leaves(p.m, p.gh, p.rows, tree, cfg);
  t.leaf = secs(a, Clock::now());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 50;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const Problem p = make_problem(n_rows, n_axes);
  // hardware_concurrency can report 0, so at least one thread is used.
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("grow one depth-3 tree: %u rows x %u axes (255 bins), best of %d\n", n_rows, n_axes, repeats);
  std::printf("%-8s %-8s %10s %10s %10s %10s\n", "threads", "mode", "total ms", "hist ms", "split ms", "leaf ms");
  for (int threads : {1, all}) {
    for (bool quantized : {false, true}) {
      GrowConfig cfg;
      cfg.depth = 3;
      // The weighted path is off, although p.w is still passed to grow.
      cfg.unweighted = true;
      cfg.quantized = quantized;
      // Working cells kept across the repeats, as a fit keeps them.
      HistScratch scratch;
      cfg.hist_scratch = &scratch;
      // Each phase keeps its own minimum, so the best figures can come from different repeats and
      // need not sum to the best total.
      Times best{1e9, 1e9, 1e9, 1e9};
      // The arena caps the TBB work of every repeat at `threads` workers.
      tbb::task_arena arena(threads);
      arena.execute([&] {
        for (int i = 0; i < repeats; ++i) {
          const Times t = time_once(p, cfg);
          best.total = std::min(best.total, t.total);
          best.hist = std::min(best.hist, t.hist);
          best.split = std::min(best.split, t.split);
          best.leaf = std::min(best.leaf, t.leaf);
        }
      });
      std::printf("%-8d %-8s %10.2f %10.2f %10.2f %10.2f\n", threads, quantized ? "quant" : "f64", best.total * 1e3,
                  best.hist * 1e3, best.split * 1e3, best.leaf * 1e3);
    }
  }
  return 0;
}
