// Time to build training datasets: 1M rows x 100 numeric columns, and the
// same with 5 categorical columns of 1,000 levels, on 1 thread and on all
// threads. Run: build/release/bench/dataset_bench [rows]
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "data/dataset.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f inside a TBB arena capped at `threads` workers, so TBB work started by f uses at most
// that many; the fastest of `reps` wall times is returned, and zero reps return 1e300.
template <class F>
double best_of(int reps, int threads, F&& f) {
  tbb::task_arena arena(threads);
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    arena.execute(f);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The row count comes from the first argument in base 10; a non-numeric argument parses as 0
  // rows.
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t n_num = 100, n_cat = 5, n_levels = 1000;
  std::mt19937_64 gen(1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(0, 40);
  std::vector<std::vector<float>> num(n_num, std::vector<float>(n));
  for (size_t j = 0; j < n_num; ++j) {
    for (size_t i = 0; i < n; ++i) {
      // j % 4 cycles the four column shapes, so the 100 columns hold 25 of each.
      switch (j % 4) {
        case 0: num[j][i] = normal(gen); break;                                  // continuous
        case 1: num[j][i] = static_cast<float>(small(gen)); break;               // few distinct values
        // Every tenth row is NaN and the rest are exponentials of a normal draw, which gives a
        // right-skewed column.
        case 2: num[j][i] = (i % 10 == 0) ? NAN : std::exp(normal(gen)); break;  // skewed with missing
        default: num[j][i] = (i % 2 == 0) ? 0.0f : normal(gen);                  // heavy tie at 0
      }
    }
  }
  std::vector<std::vector<std::string>> cat(n_cat, std::vector<std::string>(n));
  std::vector<float> y(n);
  // A geometric draw with p 0.004 has mean (1 - p) / p = 249, so low level numbers dominate; the
  // modulo folds the rare draws of 1000 or more back into 0 .. 999.
  std::geometric_distribution<int> skew(0.004);
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < n_cat; ++c) cat[c][i] = "level_" + std::to_string(skew(gen) % n_levels);
    // The target adds the length of the first categorical string: "level_7" has 7 characters and
    // "level_123" has 9, so y shifts with the level's digit count.
    y[i] = normal(gen) + static_cast<float>(cat[0][i].size());
  }

  // These spans view the columns of num, which must outlive every build that reads them.
  std::vector<std::span<const float>> spans(num.begin(), num.end());
  std::vector<tq::NumericColumn> numeric;
  // Numeric features take ids 0 .. 99; the categorical ones continue at 100 .. 104.
  for (size_t j = 0; j < n_num; ++j) numeric.push_back({static_cast<tq::FeatureId>(j), num[j]});
  tq::BinningConfig cfg;
  cfg.max_bin = 254;

  const int all = tbb::info::default_concurrency();
  std::printf("rows %zu, %zu numeric columns, max_bin %d; threads: 1 and %d\n", n, n_num, int(cfg.max_bin), all);

  const auto numeric_only = [&] { tq::build_train_dataset(spans, std::nullopt, cfg, 7); };
  // One thread gets 2 runs and all threads get 3; the best of each is reported.
  const double t1 = best_of(2, 1, numeric_only);
  const double tn = best_of(3, all, numeric_only);
  std::printf("numeric only          : 1 thread %7.3f s   %d threads %7.3f s\n", t1, all, tn);

  for (auto scheme :
       {tq::LeakageScheme::Tag::Ordered, tq::LeakageScheme::Tag::KFold, tq::LeakageScheme::Tag::LeaveOneOut}) {
    // The categorical columns are rebuilt for each scheme, since the scheme lives in each column's
    // TsConfig.
    std::vector<tq::CategoricalColumn> categorical;
    for (size_t c = 0; c < n_cat; ++c) {
      tq::TsConfig ts;
      ts.leakage.tag = scheme;
      categorical.push_back({static_cast<tq::FeatureId>(n_num + c), 0, cat[c], ts});
    }
    const auto with_cat = [&] {
      tq::build_train_dataset_categorical(numeric, categorical, y, std::nullopt, std::nullopt, cfg, 7);
    };
    const auto cat_only = [&] {
      // This is the categorical-only case, built with an empty numeric list.
      tq::build_train_dataset_categorical({}, categorical, y, std::nullopt, std::nullopt, cfg, 7);
    };
    // The labels are padded to equal width so the printed columns line up.
    const char* name = scheme == tq::LeakageScheme::Tag::Ordered ? "ordered(1)"
                       : scheme == tq::LeakageScheme::Tag::KFold ? "kfold(5)  "
                                                                 : "loo       ";
    // The slower one-thread build gets a single run.
    const double c1 = best_of(1, 1, cat_only);
    const double cn = best_of(2, all, cat_only);
    std::printf("5 categorical %s: 1 thread %7.3f s   %d threads %7.3f s\n", name, c1, all, cn);
    const double w1 = best_of(1, 1, with_cat);
    const double wn = best_of(2, all, with_cat);
    std::printf("100 num + 5 cat %s: 1 thread %7.3f s   %d threads %7.3f s\n", name, w1, all, wn);
  }
  return 0;
}
