// Loss evaluation speed: ns per row of grad_hess, deviance and the one-pass
// operation over 1M rows, on one thread and on the default pool.
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timer.h"
#include "loss/gamma_loss.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "loss/tweedie_loss.h"
#include "util/fmt.h"

namespace {

// Turns the seconds best_seconds reports for 7 repeats into nanoseconds per row: 0.002 s over
// 1,000,000 rows gives 2 ns.
template <class F>
double best_ns_per_row(size_t n, F&& f) {
  return best_seconds(7, f) * 1e9 / static_cast<double>(n);
}

}  // namespace

int main() {
  using namespace tq;
  const size_t n = 1'000'000;
  // A fixed seed gives every run the same targets, scores and weights.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> y(n), raw(n), w(n);
  for (size_t i = 0; i < n; ++i) {
    // Targets are 0 or 1 with equal odds, and then every third row is set to 0.5, so the data also
    // holds fractional targets.
    y[i] = u(rng) < 0.5f ? 0.0f : 1.0f;
    if (i % 3 == 0) y[i] = 0.5f;
    // Raw scores lie in [-2, 2) and weights in [0.5, 1.5).
    raw[i] = 4.0f * u(rng) - 2.0f;
    w[i] = 0.5f + u(rng);
  }
  std::vector<float> y_pos(y);
  // The shift maps the values {0, 0.5, 1} to {0.25, 0.75, 1.25}.
  for (auto& v : y_pos) v += 0.25f;  // gamma needs y > 0

  // Each entry owns its loss and points at the target vector it is timed on; only gamma uses
  // y_pos.
  struct Entry {
    const char* name;
    std::unique_ptr<Loss> loss;
    const std::vector<float>* y;
  };
  Entry entries[] = {
      {"squared-error", std::make_unique<SquaredErrorLoss>(), &y},
      {"logistic", std::make_unique<LogisticLoss>(), &y},
      {"poisson", std::make_unique<PoissonLoss>(), &y},
      {"gamma", std::make_unique<GammaLoss>(), &y_pos},
      {"tweedie", std::make_unique<TweedieLoss>(validate_tweedie_rho(1.5f)), &y},
  };
  std::fputs("loss           threads  grad_hess  deviance  one_pass   (ns/row, 1M rows)\n", stdout);
  // One pass on a single thread and one on the full pool; on a one-thread machine both rows repeat
  // the same setting.
  for (int threads : {1, tbb::this_task_arena::max_concurrency()}) {
    tbb::task_arena arena(threads);
    for (auto& e : entries) {
      GradHess gh;
      double t_gh = 0, t_dev = 0, t_one = 0;
      // Writing results to a volatile keeps the deviance calls from being dropped as unused; gh is
      // reused by both gradient timings.
      volatile float sink = 0;
      arena.execute([&] {
        t_gh = best_ns_per_row(n, [&] { e.loss->grad_hess(*e.y, raw, w, gh); });
        t_dev = best_ns_per_row(n, [&] { sink = e.loss->deviance(*e.y, raw, w); });
        t_one = best_ns_per_row(n, [&] { sink = e.loss->grad_hess_and_deviance(*e.y, raw, w, gh); });
      });
      std::string line = fmt("{}", e.name);
      // Padding the name to 15 characters lines the numbers up under the header.
      line.resize(15, ' ');
      line += fmt("{}        {}  {}  {}\n", threads, std::round(t_gh * 100) / 100, std::round(t_dev * 100) / 100,
                  std::round(t_one * 100) / 100);
      std::fputs(line.c_str(), stdout);
    }
  }
  return 0;
}
