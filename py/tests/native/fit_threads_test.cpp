// The threads that a fit with n_jobs starts for itself: none where its work
// is too small to pay for one, else n_jobs - 1, as the cores that the
// process may use allow. The pools count the threads they start
// (pool_threads_started), on the calling thread and before they return, so
// the count across a fit is what that fit started: the threads that other
// calls left alive and when any thread gets to run leave it as it is.
#define TQ_PY_NUMPY_IMPORT
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "booster_config.h"
#include "booster_options.h"
#include "embedded.h"
#include "fit.h"
#include "numpy_api.h"
#include "util/parallel.h"
#include "util/thread_pool.h"

bool tq::py::embedded::prepare_interpreter() {
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_Print();
    return false;
  }
  return true;
}

namespace tq::py {
namespace {

constexpr size_t kFeatures = 5;

// rows x 5 features of a smooth target.
FitInputs inputs(size_t rows) {
  FitInputs in;
  in.x.assign(kFeatures, std::vector<float>(rows));
  in.y.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t f = 0; f < kFeatures; ++f) in.x[f][r] = static_cast<float>(std::sin(0.37 * double(r) * double(f + 1)));
    in.y[r] = in.x[0][r] + in.x[1][r] * in.x[2][r];
  }
  return in;
}

BoosterConfig booster(std::optional<size_t> n_jobs) {
  BoosterOptions options;
  options.n_trees = 20;
  options.n_jobs = n_jobs;
  return validate_booster_config(std::move(options));
}

// The pool threads that one fit started.
size_t threads_started_by_a_fit(const BoosterConfig& config, size_t rows) {
  FitInputs in = inputs(rows);
  const size_t before = pool_threads_started();
  (void)run_fit(config, std::move(in));
  return pool_threads_started() - before;
}

TEST(FitThreads, AnNJobsFitStartsOnlyTheThreadsItsWorkCanUse) {
  const size_t cores = static_cast<size_t>(machine_concurrency());
  // A fit in the shared pool first, so that its threads are there, alive
  // and idle, through the fits below; none of them is counted again.
  (void)threads_started_by_a_fit(booster(std::nullopt), 100'000);
  struct Case {
    const char* what;
    size_t rows;
    size_t n_jobs;
    size_t started;
  };
  const Case cases[] = {
      // 5,000 values: too few to pay for a thread.
      {"1,000 rows, n_jobs=4", 1'000, 4, 0},
      {"100,000 rows, n_jobs=4", 100'000, 4, std::min<size_t>(4, cores) - 1},
      {"100,000 rows, n_jobs=2", 100'000, 2, std::min<size_t>(2, cores) - 1},
      {"100,000 rows, n_jobs=1", 100'000, 1, 0},
      // 500,000 values would pay for 82 threads: the cores bound them.
      {"100,000 rows, n_jobs=64", 100'000, 64, std::min<size_t>(64, cores) - 1},
  };
  for (const Case& c : cases) {
    // Every fit starts its own: the threads of the one before have ended.
    for (int fit = 0; fit < 2; ++fit) {
      EXPECT_EQ(threads_started_by_a_fit(booster(c.n_jobs), c.rows), c.started) << c.what << ", fit " << fit;
    }
  }
}

}  // namespace
}  // namespace tq::py
