/*
 * Fits one model per bag on a resample of the training rows and averages them into one model with
 * equal weights through model_soup. The rows are first checked as a plain fit would, then run_bags
 * fits each bag in parallel through fit_one_bag, which draws its rows (a sorted subsample without
 * repetition when bag_subsample < 1, otherwise n draws one per position), gathers a subset and
 * fits it with the Single mode. When cell refit is asked for, each bag also scores the rows it
 * left out; those scores are averaged per row and fed to attach_cell_refit on the soup. BagContext
 * carries the shared inputs, and oob_nanos is the only state the bags write together.
 */
#include "boost/outer_bag.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "boost/boost.h"
#include "boost/model_soup.h"
#include "cell_refit/attach_cell_refit.h"
#include "data/dataset.h"
#include "loss/loss.h"
#include "model/scoring.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/profile.h"
#include "util/rng.h"
#include "util/thread_setup.h"

namespace tq {

namespace {

// The row-count limit for subsets, since rows are indexed with u32.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  return v ? std::optional<std::span<const float>>(*v) : std::nullopt;
}

// Runs fit_one_bag for every bag as one pool task each, results in bag
// order. Once a bag has failed no bag above it starts, so the bags below the
// lowest failure always run and the reported error is the same for any
// thread count.
std::vector<BagResult> run_bags(uint16_t n_bags, const BagContext& ctx) {
  const size_t count = n_bags;
  std::vector<std::optional<BagResult>> slots(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<size_t> lowest_failed{count};
  auto one_bag = [&](size_t b) {
    // Bags above the lowest failure seen so far do not start; a lower bag can still run and lower
    // the mark.
    if (b > lowest_failed.load()) return;
    // A thread that cannot be prepared fits no bag; the bag fails with no
    // exception of its own, as running out of memory.
    if (!prepare_thread()) {
      note_lowest(lowest_failed, b);
      return;
    }
    try {
      // While this bag waits for its own parallel loops, its thread takes no
      // other bag. The bags are the parallel work here: a bag keeps no
      // threads of its own awake between its loops.
      const ParallelTaskScope in_task;
      slots[b].emplace(run_isolated([&] { return fit_one_bag(b, ctx); }));
    } catch (...) {
      errors[b] = std::current_exception();
      note_lowest(lowest_failed, b);
    }
  };
  // Without a usable pool the bags run one after another in bag order on this thread.
  if (!pool_usable()) {
    for (size_t b = 0; b < count; ++b) one_bag(b);
  } else {
    // Grain 1 with the simple partitioner makes each bag its own task.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t b = range.begin(); b != range.end(); ++b) one_bag(b);
        },
        tbb::simple_partitioner());
  }
  const size_t failed = lowest_failed.load();
  if (failed < count) {
    // The error reported is the lowest failed bag's; a bag whose thread could not be prepared has
    // no stored exception and yields the unprepared-worker error.
    if (errors[failed]) std::rethrow_exception(errors[failed]);
    throw unprepared_worker_error();
  }
  std::vector<BagResult> out;
  out.reserve(count);
  // With no failure no bag returned early, so every slot holds a result.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// What a plain fit checks of its rows before its first round, over all
// training rows: the exposure, then the loss's initial score (its result
// unused) over y, the weights (1 when absent) and the exposure's log, which
// checks each row's target, weight and offset in row order and then the rows
// as a whole. Run before any draw, it makes a bagged fit refuse exactly the
// data a plain fit refuses, with the same text naming the caller's row.
void check_rows_as_a_plain_fit(std::span<const float> y, const FitSpec& spec) {
  std::vector<float> ones;
  std::span<const float> weight;
  if (spec.weight) {
    weight = *spec.weight;
  } else {
    ones = alloc_filled(y.size(), 1.0f, "unit weights");
    weight = ones;
  }
  std::optional<std::vector<float>> offset;
  // The exposure enters the initial-score check as its log offset.
  if (spec.exposure) offset = exposure_log_offset(*spec.exposure, y.size());
  spec.loss->init_score(y, weight, offset ? std::optional<FloatView>(*offset) : std::nullopt);
}

// Per row: the mean of the out-of-bag raw scores in bag order (f64 sum), or
// f0 where no bag left the row out; and the number of such bags.
void out_of_bag_means(const std::vector<BagResult>& bags, size_t n, float f0, std::vector<float>& mean,
                      std::vector<uint32_t>& count) {
  mean.assign(n, 0.0f);
  count.assign(n, 0);
  std::vector<double> sum(n, 0.0);
  for (const BagResult& bag : bags) {
    const OutOfBag& oob = *bag.out_of_bag;
    for (size_t i = 0; i < n; ++i) {
      // In-bag rows are skipped; only bags that left row i out add to its sum.
      if (oob.in_bag[i] != 0) continue;
      sum[i] += static_cast<double>(oob.raw[i]);
      ++count[i];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // Example: a row left out by two bags scoring 0.2 and 0.4 gets mean 0.3 and count 2; a row
    // never left out gets f0 and count 0.
    mean[i] = count[i] > 0 ? static_cast<float>(sum[i] / static_cast<double>(count[i])) : f0;
  }
}

}  // namespace

size_t subagging_size(float bag_subsample, size_t n) {
  // Example: 0.8 of 1000 rows gives 800; 0.0001 of 100 rounds to 0 and is raised to 1; fractions
  // above 1 are cut to n.
  const double want = std::round(static_cast<double>(bag_subsample) * static_cast<double>(n));
  size_t m = 0;
  // Doubles at or past 2^64 saturate instead of overflowing size_t; a NaN or non-positive product
  // leaves m at 0.
  if (want >= 18446744073709551616.0) {
    m = std::numeric_limits<size_t>::max();
  } else if (want > 0.0) {
    m = static_cast<size_t>(want);
  }
  if (m == 0) m = 1;
  return std::min(m, n);
}

std::vector<uint32_t> draw_bag_rows(bool subagging, uint64_t seed, uint64_t b, size_t n, size_t m) {
  if (subagging) {
    if (n > kU32Max) throw_invalid_input("subagging supports at most u32::MAX rows");
    std::vector<uint32_t> rows;
    try {
      rows.resize(n);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("subagging index");
    }
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
    Pcg128Generator g = derive_rng(seed, b, 2, 0);
    const size_t k = std::min(m, n);
    // Only the first k entries of the identity list are shuffled and kept, giving k distinct rows,
    // sorted ascending afterwards.
    partial_shuffle(g, rows, k);
    rows.resize(k);
    rows.shrink_to_fit();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  if (n > kU32Max) throw_invalid_input("bootstrap supports at most u32::MAX sampled rows");
  std::vector<uint32_t> rows;
  try {
    rows.resize(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("bootstrap row");
  }
  for (size_t j = 0; j < n; ++j) {
    // One draw per position j, each from the seed, the bag and j; the rows keep draw order and are
    // not sorted.
    const uint64_t row = bootstrap_row(seed, b, j, n);
    if (row > kU32Max) throw_internal("bootstrap row exceeded u32");
    rows[j] = static_cast<uint32_t>(row);
  }
  return rows;
}

std::vector<float> gather_subset_rows(std::string_view name, std::span<const float> source,
                                      std::span<const uint32_t> rows) {
  std::vector<float> out;
  try {
    out.resize(rows.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(fmt("{} subset", name));
  }
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= source.size()) throw_internal("{} subset escaped source rows", name);
    // A row listed twice is copied twice, so bootstrap duplicates carry their own y, weight and
    // exposure.
    out[k] = source[rows[k]];
  }
  return out;
}

RowSubset row_subset(const BinnedMatrix& matrix, std::span<const float> y, std::optional<std::span<const float>> weight,
                     std::optional<std::span<const float>> exposure, std::span<const uint32_t> rows) {
  // This bound makes the u32 n_rows below lossless.
  if (rows.size() > kU32Max) throw_invalid_input("row subset has more than u32::MAX rows");
  RowSubset s;
  try {
    s.matrix.data.reserve(matrix.data.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("row subset column");
  }
  for (const std::vector<uint8_t>& col : matrix.data) {
    std::vector<uint8_t> out;
    try {
      out.resize(rows.size());
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("row subset column");
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] >= col.size()) throw_internal("row subset escaped binned column");
      out[k] = col[rows[k]];
    }
    s.matrix.data.push_back(std::move(out));
  }
  try {
    s.matrix.grids = matrix.grids;
    s.matrix.provenance = matrix.provenance;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("row subset data");
  }
  s.matrix.n_rows = static_cast<uint32_t>(rows.size());
  s.y = gather_subset_rows("y", y, rows);
  if (weight) s.weight = gather_subset_rows("weight", *weight, rows);
  if (exposure) s.exposure = gather_subset_rows("exposure", *exposure, rows);
  return s;
}

std::vector<uint32_t> out_of_bag_rows(std::span<const uint8_t> in_bag) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < in_bag.size(); ++i) {
    if (in_bag[i] == 0) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

BagResult fit_one_bag(uint64_t b, const BagContext& ctx) {
  if (b > kU32Max) throw_internal("OuterBag bag index exceeded u32");
  const FitSpec& spec = ctx.spec;
  const std::vector<uint32_t> rows = draw_bag_rows(ctx.subagging, spec.seed, b, ctx.n, ctx.m);
  BagResult result;
  {
    const RowSubset subset = row_subset(ctx.matrix, ctx.y, spec.weight, spec.exposure, rows);
    FitSpec bag_spec = spec;
    bag_spec.weight = view(subset.weight);
    bag_spec.exposure = view(subset.exposure);
    // Each bag gets its own seed mixed from the bag index and the fit seed.
    bag_spec.seed = mix64((b * kMixGolden) ^ spec.seed ^ kPurposeBags);
    try {
      result.model = boost_model(ctx.bag_params, subset.matrix, subset.y, bag_spec, ctx.cat_encoders);
    } catch (const CoreError& e) {
      // Every row passed before the draws, so what the bag's training
      // refuses is its resample (one class, no weight, ...): name the bag.
      if (e.kind() != ErrorKind::InvalidInput) throw;
      throw CoreError::invalid_input(fmt("bag {}: {}", b, e.text()));
    }
  }
  result.alpha = ctx.alpha;
  if (ctx.cell_refit) {
    OutOfBag oob;
    try {
      oob.in_bag.assign(ctx.n, 0);
      oob.raw.assign(ctx.n, 0.0f);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("out-of-bag");
    }
    for (uint32_t r : rows) {
      // Marks drawn rows, duplicates once; every other row is out of bag.
      if (r < ctx.n) oob.in_bag[r] = 1;
    }
    const std::vector<uint32_t> left_out = out_of_bag_rows(oob.in_bag);
    const Clock::time_point t0 = Clock::now();
    // Scores the bag's model on the full matrix at the left-out rows only; in-bag entries of raw
    // stay 0 and are skipped by out_of_bag_means.
    score_trees_rows(result.model, ctx.matrix, left_out, oob.raw);
    if (ctx.profiled) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      // Nanoseconds are summed across threads, so the total is CPU time, not wall time; a negative
      // count adds 0.
      ctx.oob_nanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)));
    }
    result.out_of_bag = std::move(oob);
  }
  return result;
}

namespace {

Model outer_bagged(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                   uint16_t n_bags, float bag_subsample, const std::optional<CellRefitOptions>& cell_refit,
                   const CatEncoderStore& cat_encoders) {
  validate_fit_inputs(params, matrix, y.size(), spec);
  BoostParams bag_params = params;
  bag_params.mode = fit_mode::Single{};
  // A single bag is a plain Single-mode fit on all rows, with no draws and no cell refit.
  if (n_bags == 1) return boost_model(bag_params, matrix, y, spec, cat_encoders);
  const size_t n = matrix.n_rows;
  if (n == 0) throw_invalid_input("outer bagging needs at least one training row");
  if (spec.loss == nullptr) throw_internal("fit spec has no loss object");
  // Runs before any draw, so data a plain fit refuses is refused here with the same error.
  check_rows_as_a_plain_fit(y, spec);

  const bool profiled = std::getenv("TALQUORN_PROFILE") != nullptr;
  std::atomic<uint64_t> oob_nanos{0};
  // Subagging is chosen whenever bag_subsample is below 1; each bag's soup weight is 1 / n_bags,
  // e.g. 4 bags at 0.25 each, so the weights sum to 1 as model_soup requires.
  const BagContext ctx{bag_subsample < 1.0f,
                       spec,
                       n,
                       subagging_size(bag_subsample, n),
                       matrix,
                       y,
                       bag_params,
                       cat_encoders,
                       cell_refit.has_value(),
                       profiled,
                       oob_nanos,
                       1.0 / static_cast<double>(n_bags)};
  if (profiled) {
    const double cols = static_cast<double>(matrix.data.size());
    profile_write(
        fmt("[mem] structures: shared X {} MB ({} rows x {} feats, u8) | per-bag X ~{} MB x {} bags run "
            "concurrently\n",
            fixed_text(cols * static_cast<double>(n) / 1e6, 0), n, matrix.data.size(),
            fixed_text(cols * static_cast<double>(ctx.m) / 1e6, 0), n_bags));
    profile_log_memory("fit start");
  }

  const Clock::time_point loop_start = Clock::now();
  std::vector<BagResult> bags = run_bags(n_bags, ctx);
  const double loop_seconds = seconds_between(loop_start, Clock::now());
  profile_log_memory("after bag_loop");

  std::vector<SoupMember> members;
  members.reserve(bags.size());
  // Models move into the soup members; the bags keep their out-of-bag data for the refit.
  for (BagResult& bag : bags) members.emplace_back(std::move(bag.model), bag.alpha);
  const Clock::time_point soup_start = Clock::now();
  Model soup = model_soup(members);
  const double soup_seconds = seconds_between(soup_start, Clock::now());
  members.clear();
  members.shrink_to_fit();

  if (!cell_refit) {
    if (profiled) {
      profile_write(fmt("[outer-bag] bag_loop {}s | soup {}s | no cell_refit\n", fixed_text(loop_seconds, 2),
                        fixed_text(soup_seconds, 2)));
    }
    return soup;
  }

  const Clock::time_point attach_start = Clock::now();
  std::vector<float> mean;
  std::vector<uint32_t> count;
  // The soup's f0 stands in for rows no bag left out; the bags are freed once the means are taken.
  out_of_bag_means(bags, n, soup.f0, mean, count);
  bags.clear();
  bags.shrink_to_fit();
  const CellRefitInputs inputs{mean, count, y, spec.weight, spec.exposure, *spec.loss, matrix};
  CellRefitConfig config;
  config.base = cell_refit->base;
  config.gamma = cell_refit->gamma;
  Model out = attach_cell_refit(std::move(soup), inputs, config);
  profile_log_memory("after cell_refit");
  const double attach_seconds = seconds_between(attach_start, Clock::now());
  if (profiled) {
    profile_write(
        fmt("[outer-bag] bag_loop {}s (OOB-predict cpu-sum {}s, overlaps fit) | soup {}s | cell_refit "
            "attach {}s\n",
            fixed_text(loop_seconds, 2), fixed_text(static_cast<double>(oob_nanos.load()) / 1e9, 2),
            fixed_text(soup_seconds, 2), fixed_text(attach_seconds, 2)));
  }
  return out;
}

}  // namespace

Model fit_outer_bagged(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                       const FitSpec& spec, uint16_t n_bags, float bag_subsample,
                       const std::optional<CellRefitOptions>& cell_refit, const CatEncoderStore& cat_encoders) {
  try {
    return outer_bagged(params, matrix, y, spec, n_bags, bag_subsample, cell_refit, cat_encoders);
  } catch (const std::bad_alloc&) {
    // Any allocation failure escaping the bagged fit becomes one allocation_failed error.
    throw CoreError::allocation_failed("outer bagging buffer");
  }
}

}  // namespace tq
