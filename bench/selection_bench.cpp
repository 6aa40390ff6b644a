// Greedy selection over a hyper-parameter grid beside the plain fits of the
// same candidates: a 16-candidate grid (max_bin x lambda x learning_rate x
// max_interaction_order, 2 values each), squared error, on all threads. The
// selection trains every candidate on four fifths of the rows, scores it on
// the held-out fifth and runs the greedy bags over the stored predictions;
// the plain fits train each candidate's settings on all rows. Reports the
// library, greedy and soup times of the selection (from its parts) and the
// whole selection fit.
//
//   selection_bench [rows] [axes] [trees] [selection_bags] [library_size]
//
// Defaults (50,000 x 20, 20 trees, 4 bags, 16 candidates) run in seconds.
// Figures from 8 hardware threads on a machine shared with other builds
// (load average about 13, so single runs vary by a factor up to 3):
//
//   200,000 x 20, 50 trees, 4 bags, 16 candidates (40,000 held-out rows):
//     16 plain fits 4.08 s; selection fit 3.21 s (library 3.24 s, greedy
//     0.12 s, soup < 0.01 s). The greedy bags cost about 4% of the library.
//   50,000 x 20, 20 trees, 4 bags, 16 candidates:
//     16 plain fits 0.58 s; selection fit 0.55 s (library 0.43 s, greedy
//     0.03 s).
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "boost/boost.h"
#include "boost/model_soup.h"
#include "boost/selection.h"
#include "loss/squared_error_loss.h"

using namespace tq;
using namespace tq::bench;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 50000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 20;
  const uint32_t n_trees = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 20;
  const auto bags = static_cast<uint16_t>(argc > 4 ? std::atol(argv[4]) : 4);
  const auto library = static_cast<uint16_t>(argc > 5 ? std::atol(argv[5]) : 16);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  const BenchData d = make_bench_data(n_rows, n_axes);
  const SquaredErrorLoss se;
  FitSpec s;
  s.loss = &se;
  s.seed = 1;
  fit_mode::Selection sel;
  sel.grid.max_bin = {254, 128};
  sel.grid.lambda = {0.5f, 2.0f};
  sel.grid.learning_rate = {0.05f, 0.1f};
  sel.grid.n_trees = {n_trees};
  sel.grid.max_interaction_order = {2, 3};
  sel.grid.random_strength = {0.0f};
  sel.greedy = {library, bags, static_cast<uint8_t>(std::min<uint16_t>(library, 3))};
  BoostParams p;
  p.mode = sel;
  std::printf("selection: %u rows x %u axes, %u candidates x %u trees, %u selection bags, %d threads\n", n_rows, n_axes,
              static_cast<unsigned>(library), n_trees, static_cast<unsigned>(bags), threads);

  tbb::task_arena arena(threads);
  arena.execute([&] {
    // The plain fits of the candidates' settings on all rows.
    Clock::time_point t0 = Clock::now();
    size_t plain_trees = 0;
    for (uint16_t i = 0; i < library; ++i) {
      const GridCandidate c = grid_candidate(sel.grid, i, s.seed);
      BoostParams cp = p;
      cp.mode = fit_mode::Single{};
      cp.lambda = c.lambda;
      cp.learning_rate = c.learning_rate;
      cp.n_trees = c.n_trees;
      FitSpec cs = s;
      cs.interaction.max_order = c.max_order;
      cs.seed = c.seed;
      plain_trees += fit_model_unchecked(cp, d.x, d.y, cs).trees.size();
    }
    const double plain = since(t0);

    // The selection by parts, then whole.
    t0 = Clock::now();
    SelectionLibrary lib = train_selection_library(p, d.x, d.y, s, {});
    const double library_s = since(t0);
    t0 = Clock::now();
    const std::vector<double> w =
        greedy_select(lib.members, lib.hold.y, lib.hold_weights, std::nullopt, se, s.seed, bags, sel.greedy.seed_top_n);
    const double greedy_s = since(t0);
    t0 = Clock::now();
    std::vector<SoupMember> members;
    for (size_t j = 0; j < w.size(); ++j) {
      if (w[j] > 0.0) members.emplace_back(std::move(lib.members[j].model), w[j]);
    }
    const Model soup = model_soup(members);
    const double soup_s = since(t0);
    t0 = Clock::now();
    const Model whole = fit_model_unchecked(p, d.x, d.y, s);
    const double whole_s = since(t0);

    std::printf("%u plain fits          %8.2f s  (%zu trees)\n", static_cast<unsigned>(library), plain, plain_trees);
    std::printf("selection library      %8.2f s  (%zu held-out rows)\n", library_s, lib.hold.y.size());
    std::printf("greedy selection       %8.2f s  (%zu members chosen)\n", greedy_s, members.size());
    std::printf("soup                   %8.2f s  (%zu trees)\n", soup_s, soup.trees.size());
    std::printf("selection fit, whole   %8.2f s  (%zu trees)\n", whole_s, whole.trees.size());
  });
  return 0;
}
