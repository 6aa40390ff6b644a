// Outer bagging: 1M rows x 50 axes (255 bins), 8 bags x 100 depth-3 trees,
// squared error, without and with cell refit, on one thread and on all
// threads, beside a single fit of the same trees. Reports wall time and the
// peak resident memory of each run above the memory held before it (the
// kernel's peak counter is reset before every run).
//
//   outer_bag_bench [rows] [axes] [bags] [trees] [bag_subsample]
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "boost/boost.h"
#include "loss/squared_error_loss.h"

using namespace tq;
using namespace tq::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A figure of /proc/self/status in MB ("VmRSS:", "VmHWM:"), or -1.
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return -1.0;
}

// Resets the peak resident memory counter to the current resident memory.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void run(const char* label, int threads, const BenchData& d, const BoostParams& p, const FitSpec& s) {
  reset_peak();
  const double before = status_mb("VmRSS:");
  tbb::task_arena arena(threads);
  const auto t0 = Clock::now();
  const Model m = arena.execute([&] { return fit_model_unchecked(p, d.x, d.y, s); });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double peak = status_mb("VmHWM:");
  std::printf("%-26s %2d thr  %8.2f s  peak +%7.0f MB  trees %zu  correction tables %zu\n", label, threads, secs,
              peak - before, m.trees.size(), m.correction ? m.correction->tables.size() : size_t{0});
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 50;
  const auto n_bags = static_cast<uint16_t>(argc > 3 ? std::atol(argv[3]) : 8);
  const uint32_t n_trees = argc > 4 ? static_cast<uint32_t>(std::atol(argv[4])) : 100;
  const float subsample = argc > 5 ? static_cast<float>(std::atof(argv[5])) : 1.0f;
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  const BenchData d = make_bench_data(n_rows, n_axes);
  std::printf("outer bagging: %u rows x %u axes, %u bags x %u trees, bag_subsample %g, matrix %.0f MB\n", n_rows,
              n_axes, static_cast<unsigned>(n_bags), n_trees, static_cast<double>(subsample),
              static_cast<double>(n_rows) * n_axes / 1e6);
  const SquaredErrorLoss se;
  FitSpec s;
  s.loss = &se;
  s.seed = 1;
  BoostParams p;
  p.n_trees = n_trees;
  p.learning_rate = 0.1f;

  for (int threads : {1, all}) {
    p.mode = fit_mode::Single{};
    run("single fit", threads, d, p, s);
    p.mode = fit_mode::OuterBag{n_bags, subsample, std::nullopt};
    run("bagged", threads, d, p, s);
    p.mode = fit_mode::OuterBag{n_bags, subsample, CellRefitOptions{1.0, 2.0}};
    run("bagged + cell refit", threads, d, p, s);
  }
  return 0;
}
