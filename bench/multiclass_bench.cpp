// Whole softmax multiclass fits: by default 1M rows x 50 axes (255 bins), K =
// 5 classes, 100 rounds of depth-3 trees, on one thread and on all threads.
// Beside each multiclass fit, a single-output logistic fit of the same size
// and round count (its hessians vary per row, as the softmax ones do), so the
// ratio shows what a round of K trees costs against one tree (about K is the
// target). Also times multiclass probabilities against K single-output raw
// predictions.
//
//   multiclass_bench [rows] [axes] [classes] [rounds]
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "bench_timer.h"
#include "boost/boost.h"
#include "boost/multiclass_loop.h"
#include "loss/logistic_loss.h"
#include "model/multiclass.h"
#include "model/scoring.h"

using namespace tq;
using namespace tq::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Data {
  BinnedMatrix x;
  std::vector<float> y01;    // 0/1 target: the upper half of the classes
  std::vector<float> label;  // class index 0 .. K-1
};

// The class is the quantile bucket of a noisy score over a few axes.
Data make_data(uint32_t n_rows, uint32_t n_axes, uint32_t n_classes) {
  Data d;
  d.x = make_bench_matrix(n_rows, n_axes);
  d.y01.resize(n_rows);
  d.label.resize(n_rows);
  for (uint32_t r = 0; r < n_rows; ++r) {
    const float s = bench_score(d.x, r);
    const double u = bench_noise(r);
    // s + u lies in about [-1, 3.8]; cut it into K equal bands.
    const double band = (static_cast<double>(s) + u + 1.0) / 4.8 * n_classes;
    const int c = std::clamp<int>(static_cast<int>(band), 0, static_cast<int>(n_classes) - 1);
    d.label[r] = static_cast<float>(c);
    d.y01[r] = 2 * c >= static_cast<int>(n_classes) ? 1.0f : 0.0f;
  }
  return d;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n_rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  const uint32_t n_axes = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 50;
  const uint32_t n_classes = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 5;
  const uint32_t n_rounds = argc > 4 ? static_cast<uint32_t>(std::atol(argv[4])) : 100;
  const Data d = make_data(n_rows, n_axes, n_classes);
  std::vector<std::string> labels;
  for (uint32_t k = 0; k < n_classes; ++k) labels.push_back("c" + std::to_string(k));
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  std::printf("multiclass: %u rows x %u axes (255 bins), K = %u, %u rounds of depth-3 trees\n", n_rows, n_axes,
              n_classes, n_rounds);
  std::printf("%-8s %10s %8s %12s %12s %10s %12s %12s\n", "threads", "mc fit s", "trees", "ms/round", "bin fit s",
              "mc / bin", "predict ms", "K x bin ms");
  const LogisticLoss logistic;
  for (int threads : {1, all}) {
    BoostParams p;
    p.n_trees = n_rounds;
    p.learning_rate = 0.1f;
    FitSpec s;
    s.loss = &logistic;
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto t0 = Clock::now();
      const MultiClassModel mc = fit_multiclass_unchecked(p, d.x, d.label, n_classes, labels, s);
      const double mc_s = seconds_since(t0);
      size_t trees = 0;
      for (const Model& m : mc.classes) trees += m.trees.size();

      t0 = Clock::now();
      const Model single = fit_model_unchecked(p, d.x, d.y01, s);
      const double bin_s = seconds_since(t0);

      // Prediction runs on the calling thread whatever the pool.
      const double predict_s = best_seconds(3, [&] { (void)multiclass_predict_proba(mc, d.x); });
      std::vector<float> out(n_rows);
      const double one_s = best_seconds(3, [&] { model_predict_raw(single, d.x, std::nullopt, out); });

      std::printf("%-8d %10.2f %8zu %12.2f %12.2f %10.2f %12.1f %12.1f\n", threads, mc_s, trees,
                  mc_s * 1e3 / static_cast<double>(std::max(1u, n_rounds)), bin_s, mc_s / bin_s, predict_s * 1e3,
                  one_s * 1e3 * n_classes);
      std::fflush(stdout);
    });
  }
  return 0;
}
