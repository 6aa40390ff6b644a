// Split search of one level on its own: synthetic level histograms of 1, 2
// and 4 parent leaves over a few axes of 255 bins (the shape of a small fit),
// with and without missing rows, for the plain option set and for options
// that take the general path. One thread; prints microseconds per call and
// nanoseconds per (candidate, parent leaf).
//
//   split_bench [axes] [repeats] [options name]
#include <tbb/task_arena.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "bench_timer.h"
#include "hist/histogram.h"
#include "split/grow_config.h"
#include "split/split_find.h"

using namespace tq;

namespace {

// Every axis has 255 codes; code 0 (missing) holds rows only when asked.
NodeHistogram make_level(size_t n_leaves, size_t n_axes, bool missing, uint64_t seed) {
  constexpr size_t kBins = 255;
  NodeHistogram h = new_node_histogram(n_leaves, n_axes, kBins);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gd(0.0, 3.0);
  std::uniform_int_distribution<uint32_t> cd(0, 12);
  for (size_t k = 0; k < n_leaves; ++k) {
    for (size_t p = 0; p < n_axes; ++p) {
      for (size_t c = missing ? 0 : 1; c < kBins; ++c) {
        const size_t i = h.cell(k, p, c);
        const uint32_t n = cd(rng);
        h.count[i] = n;
        h.wsum[i] = n;
        h.h[i] = n;
        h.g[i] = n ? gd(rng) + 0.1 * static_cast<double>(p) * static_cast<double>(c) / kBins : 0.0;
      }
    }
  }
  return h;
}

volatile double g_sink = 0.0;

}  // namespace

int main(int argc, char** argv) {
  const size_t n_axes = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 10;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string_view only = argc > 3 ? argv[3] : "";
  struct Options {
    const char* name;
    GrowConfig config;
  };
  std::vector<Options> options;
  {
    GrowConfig c;
    c.lambda = 1.0;
    options.push_back({"plain", c});
    GrowConfig l1 = c;
    l1.l1_leaf = 0.5;
    options.push_back({"l1", l1});
    GrowConfig mds = c;
    mds.max_delta_step = 0.7;
    options.push_back({"max_delta", mds});
    GrowConfig mins = c;
    mins.credibility.min_data_in_leaf = 20;
    options.push_back({"min_data", mins});
    GrowConfig noise = c;
    noise.random_strength = 1.0;
    options.push_back({"noise", noise});
  }
  std::vector<uint32_t> axes(n_axes);
  for (size_t p = 0; p < n_axes; ++p) axes[p] = static_cast<uint32_t>(p);
  const std::vector<uint64_t> nb(n_axes, 255);
  std::printf("split_find: %zu axes x 255 bins, 1 thread, best of %d\n", n_axes, repeats);
  std::printf("%-10s %-8s %7s %12s %14s\n", "options", "missing", "leaves", "us/call", "ns/cand-leaf");
  tbb::task_arena arena(1);
  arena.execute([&] {
    for (const Options& o : options) {
      if (!only.empty() && only != o.name) continue;
      for (bool missing : {false, true}) {
        for (size_t leaves : {size_t{1}, size_t{2}, size_t{4}}) {
          const NodeHistogram h = make_level(leaves, n_axes, missing, 7 + leaves);
          const uint64_t level = leaves == 1 ? 0 : leaves == 2 ? 1 : 2;
          constexpr int kCalls = 200;
          const double s = best_seconds(repeats, [&] {
            for (int i = 0; i < kCalls; ++i) {
              const auto best = split_find(h, axes, nb, o.config, std::nullopt, level, std::nullopt);
              g_sink = g_sink + (best ? best->gain : 0.0);
            }
          });
          const double per_call = s / kCalls;
          const double cand_leaves = static_cast<double>(n_axes * 254 * (missing ? 2 : 1) * leaves);
          std::printf("%-10s %-8s %7zu %12.2f %14.3f\n", o.name, missing ? "yes" : "no", leaves, per_call * 1e6,
                      per_call * 1e9 / cand_leaves);
        }
      }
    }
  });
  return 0;
}
