// Whole single-output fits: 1M rows x 50 axes (255 bins), 200 depth-3 trees,
// squared error and logistic, on one thread and on all threads. Reports the
// time per tree and the share of the fit spent outside tree growth (gradient
// passes, sampling, raw-score updates, holdout evaluation), from the fit's
// own phase profile.
//
//   fit_bench [rows] [axes] [trees] [mvs_rate] [validation_fraction] [threads]
//
// Without a thread count it runs on one thread and on all.
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "boost/boost.h"
#include "loss/logistic_loss.h"
#include "loss/squared_error_loss.h"
#include "util/profile.h"

using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

double phase_seconds(std::string_view name) {
  double s = 0.0;
  for (const ProfilePhase& p : profile_phases()) {
    if (name == p.name) s += static_cast<double>(p.seconds) + static_cast<double>(p.nanos) * 1e-9;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The fit's phase timers read this once per thread, before any fit.
  setenv("TALQUORN_PROFILE", "1", 1);
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 50;
  const uint32_t n_trees = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 200;
  const float mvs_rate = argc > 4 ? static_cast<float>(std::atof(argv[4])) : 0.0f;
  const float vf = argc > 5 ? static_cast<float>(std::atof(argv[5])) : 0.0f;
  const bench::BenchData d = bench::make_bench_data(n_rows, n_axes);
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> thread_counts{1, all};
  if (argc > 6) thread_counts = {std::max(1, std::atoi(argv[6]))};
  std::printf("fit: %u rows x %u axes (255 bins), %u depth-3 trees, mvs %g, holdout %g\n", n_rows, n_axes, n_trees,
              static_cast<double>(mvs_rate), static_cast<double>(vf));
  std::printf("%-8s %-8s %7s %10s %12s %10s %10s %10s %10s\n", "loss", "threads", "trees", "total s", "ms/tree",
              "grow s", "outside %", "grad_hess", "update_raw");
  const SquaredErrorLoss se;
  const LogisticLoss logistic;
  for (const Loss* loss : {static_cast<const Loss*>(&se), static_cast<const Loss*>(&logistic)}) {
    const bool is_se = loss == &se;
    for (int threads : thread_counts) {
      BoostParams p;
      p.n_trees = n_trees;
      p.learning_rate = 0.1f;
      if (mvs_rate > 0.0f) p.mvs = MvsOptions{mvs_rate, 1};
      if (vf > 0.0f) p.validation_fraction = vf;
      FitSpec s;
      s.loss = loss;
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const auto t0 = Clock::now();
        const Model m = fit_model_unchecked(p, d.x, is_se ? d.y : d.y01, s);
        const double total = std::chrono::duration<double>(Clock::now() - t0).count();
        const double grow_s = phase_seconds("grow_tree");
        std::printf("%-8s %-8d %7zu %10.2f %12.3f %10.2f %10.1f %10.2f %10.2f\n", is_se ? "se" : "logistic", threads,
                    m.trees.size(), total, total * 1e3 / static_cast<double>(std::max<size_t>(1, m.trees.size())),
                    grow_s, 100.0 * (total - grow_s) / total, phase_seconds("grad_hess"), phase_seconds("update_raw"));
        std::fflush(stdout);
      });
    }
  }
  return 0;
}
