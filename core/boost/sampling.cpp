/*
 * Splits rows into training and early-stopping holdout, draws each round's row sample and axis
 * sample, and scores a loss over a list of rows. Each random choice gives every item a hash key
 * from the seed, a purpose, the round and the item's index, then keeps the items with the smallest
 * or largest keys. MvsSampler::sample computes one key per training position and calls
 * select_threshold, which finds the k-th largest key and leaves per-chunk counts in tally_. sample
 * then uses those counts to give each chunk a fixed output offset, so the kept rows can be written
 * in parallel. HoldoutEvaluator gathers targets and weights once, then only the raw scores on each
 * call.
 */
#include "boost/sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <new>

#include "loss/loss.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace tq {

namespace {

// Rows per chunk of the per-row key computations.
constexpr size_t kKeyChunk = 16384;

// Maps an f64 to an integer whose signed order is the total order of f64
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int64_t total_order_key(double v) {
  // Non-negative values already order correctly as signed integers. For a negative value, i >> 63
  // is all ones, and its unsigned image shifted right by one has every bit set except the sign
  // bit, so the XOR flips the magnitude bits and reverses the order of negatives.
  int64_t i = std::bit_cast<int64_t>(v);
  i ^= static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
  return i;
}

template <class T>
std::vector<T> copy_of(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

}  // namespace

uint64_t fraction_count(float p, uint64_t n) {
  const double v = std::ceil(static_cast<double>(p) * static_cast<double>(n));
  if (!(v > 0.0)) return 0;  // NaN, zero and negatives
  // Values at or above 2^64 do not fit in uint64_t, so they saturate instead of being converted.
  if (v >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Example: 10 rows with fraction 0.25 hold out ceil(2.5) = 3 rows. A fraction of 0 or NaN still
// holds out 1 row, and 1.0 holds out 9, so neither side is ever empty.
HoldoutSplit split_holdout(uint32_t n_rows, std::optional<float> validation_fraction, uint64_t seed) {
  HoldoutSplit out;
  if (!validation_fraction) {
    out.train.resize(n_rows);
    for (uint32_t r = 0; r < n_rows; ++r) out.train[r] = r;
    return out;
  }
  if (n_rows < 2) throw_config("validation_fraction requires at least two rows");
  uint64_t n_hold = fraction_count(*validation_fraction, n_rows);
  // Clamps the count to [1, n_rows - 1]; the n_rows < 2 check above keeps this range non-empty.
  if (n_hold == 0) n_hold = 1;
  if (n_hold > n_rows - 1u) n_hold = n_rows - 1u;

  struct Keyed {
    uint64_t key;
    uint32_t row;
  };
  std::vector<Keyed> keyed(n_rows);
  parallel_chunks(n_rows, kKeyChunk, [&](ChunkRange c) {
    for (size_t j = c.begin; j < c.end; ++j) {
      keyed[j] = {item_hash(seed, kPurposeHoldout, 0, j), static_cast<uint32_t>(j)};
    }
  });
  // (key, row) is a strict total order, so the n_hold smallest pairs are one
  // fixed set whatever the selection algorithm.
  auto less = [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; };
  // Afterwards the first n_hold entries are the n_hold smallest pairs, in no particular order;
  // only which rows they are is used.
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(n_hold), keyed.end(), less);
  std::vector<uint8_t> held(n_rows, 0);
  for (uint64_t i = 0; i < n_hold; ++i) held[keyed[i].row] = 1;
  keyed = {};

  std::vector<size_t> holdout;
  holdout.reserve(n_hold);
  out.train.reserve(n_rows - n_hold);
  // Scanning rows in index order makes both lists ascending.
  for (uint32_t r = 0; r < n_rows; ++r) {
    if (held[r]) {
      holdout.push_back(r);
    } else {
      out.train.push_back(r);
    }
  }
  out.holdout = std::move(holdout);
  return out;
}

namespace {

// k is 1-based and must lie in [1, values.size()]; values is reordered as a side effect. Example:
// {5, 9, 2, 7} with k = 2 gives 7.
uint64_t kth_largest_value(std::vector<uint64_t>& values, uint64_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(k - 1), values.end(),
                   std::greater<uint64_t>());
  return values[k - 1];
}

}  // namespace

// Requires 1 <= k <= keys_.size(). On return, each chunk's tally_ entry holds above (keys greater
// than the result) and equal (keys equal to it), which sample relies on.
uint64_t MvsSampler::select_threshold(uint64_t k) {
  const size_t n = keys_.size();
  const size_t n_chunks = chunk_count(n, kKeyChunk);
  tally_.assign(n_chunks, ChunkTallyData{});
  constexpr size_t kStride = 64;
  if (n >= 16 * kKeyChunk) {
    // A band [lo, hi] around the k-th key, bounded by order statistics of a
    // fixed subsample (every 64th key) widened by several standard
    // deviations. One parallel pass counts, per chunk, the keys above the
    // band and in it; a second gathers the band; the exact k-th key is then
    // selected among the band alone.
    const size_t m = (n + kStride - 1) / kStride;
    scratch_.resize(m);
    for (size_t j = 0; j < m; ++j) scratch_[j] = keys_[j * kStride];
    // expect is the rank the k-th largest key should have in the subsample. Example: n = 1,000,000
    // and k = 100,000 give m = 15,625, expect = 1,562.5 and margin = 766, so hi is the 797th
    // largest subsample key and lo the 2,329th.
    const double expect = static_cast<double>(k) * static_cast<double>(m) / static_cast<double>(n);
    const double margin = 6.0 * std::sqrt(static_cast<double>(m)) + 16.0;
    const double hi_rank = expect - margin;
    const double lo_rank = expect + margin;
    // A negative hi_rank leaves no upper cut (hi is the largest u64), and a lo_rank that reaches
    // the end of the subsample leaves no lower cut (lo is 0).
    const uint64_t hi = hi_rank < 0.0 ? std::numeric_limits<uint64_t>::max()
                                      : kth_largest_value(scratch_, static_cast<uint64_t>(hi_rank) + 1);
    const uint64_t lo =
        lo_rank >= static_cast<double>(m - 1) ? 0 : kth_largest_value(scratch_, static_cast<uint64_t>(lo_rank) + 1);
    // Branch-free tests (the keys are in random order): v in [lo, hi] is
    // one unsigned comparison of v - lo against the band width.
    const uint64_t width = hi - lo;
    parallel_chunks(n, kKeyChunk, [&](ChunkRange c) {
      const uint64_t* keys = keys_.data();
      uint64_t above = 0, band = 0;
      for (size_t i = c.begin; i < c.end; ++i) {
        const uint64_t v = keys[i];
        above += static_cast<uint64_t>(v > hi);
        // When v < lo, v - lo wraps to a value above width, so this one comparison rejects it.
        band += static_cast<uint64_t>(v - lo <= width);
      }
      tally_[c.index].above = above;
      tally_[c.index].band_n = band;
    });
    // band_at becomes each chunk's exclusive prefix sum of band counts, which is where its band
    // keys start in band_.
    uint64_t above = 0, band = 0;
    for (ChunkTallyData& t : tally_) {
      t.band_at = band;
      above += t.above;
      band += t.band_n;
    }
    // The k-th largest key lies in the band exactly when fewer than k keys are above hi and at
    // least k are at or above lo. Otherwise the estimate missed, the counts are cleared, and the
    // exact path runs.
    if (above < k && k <= above + band) {
      band_.resize(band);
      parallel_chunks(n, kKeyChunk, [&](ChunkRange c) {
        uint64_t at = tally_[c.index].band_at;
        const uint64_t end = at + tally_[c.index].band_n;
        const uint64_t* keys = keys_.data();
        uint64_t* band_out = band_.data();
        // Every key is written to the current slot, but the slot advances only for band keys, so
        // the next key overwrites a rejected one. Stopping at end keeps the writes inside this
        // chunk's slice.
        for (size_t i = c.begin; i < c.end && at < end; ++i) {
          const uint64_t v = keys[i];
          band_out[at] = v;
          at += static_cast<uint64_t>(v - lo <= width);
        }
      });
      scratch_.assign(band_.begin(), band_.end());
      // The rank inside the band drops by the above count: the (k - above)-th largest band key is
      // the k-th largest key overall.
      const uint64_t threshold = kth_largest_value(scratch_, k - above);
      // Every key equal to the threshold lies in the band, and so does every key above it that is
      // not above hi. Adding the band's counts per chunk therefore completes both above and equal.
      for (ChunkTallyData& t : tally_) {
        for (uint64_t j = t.band_at; j < t.band_at + t.band_n; ++j) {
          t.above += band_[j] > threshold ? 1 : 0;
          t.equal += band_[j] == threshold ? 1 : 0;
        }
      }
      return threshold;
    }
    for (ChunkTallyData& t : tally_) t = ChunkTallyData{};
  }
  scratch_.assign(keys_.begin(), keys_.end());
  const uint64_t threshold = kth_largest_value(scratch_, k);
  parallel_chunks(n, kKeyChunk, [&](ChunkRange c) {
    uint64_t above = 0, equal = 0;
    for (size_t i = c.begin; i < c.end; ++i) {
      above += keys_[i] > threshold ? 1 : 0;
      equal += keys_[i] == threshold ? 1 : 0;
    }
    tally_[c.index].above = above;
    tally_[c.index].equal = equal;
  });
  return threshold;
}

// Example: 1,000 training rows with rate 0.1 and min_rows 200 give k = 200. With rate 0 and
// min_rows 0, k becomes 1. When k reaches n, every row is kept and no keys are computed.
std::span<const uint32_t> MvsSampler::sample(const std::optional<MvsOptions>& mvs, const GradHess& gh, uint64_t seed,
                                             uint32_t t, std::span<const uint32_t> train) {
  auto keep_all = [&] {
    out_.assign(train.begin(), train.end());
    return std::span<const uint32_t>(out_);
  };
  if (!mvs) return keep_all();
  const size_t n = train.size();
  if (n == 0) {
    out_.clear();
    return out_;
  }
  uint64_t k = fraction_count(mvs->rate, n);
  if (k < mvs->min_rows) k = mvs->min_rows;
  if (k > n) k = n;
  if (k == 0) k = 1;
  if (k == n) return keep_all();

  keys_.resize(n);
  const size_t n_g = gh.g.size();
  const size_t n_h = gh.h.size();
  parallel_chunks(n, kKeyChunk, [&](ChunkRange c) {
    for (size_t i = c.begin; i < c.end; ++i) {
      const uint32_t r = train[i];
      if (r >= n_g) throw_internal("MVS row escaped gradients");
      if (r >= n_h) throw_internal("MVS row escaped hessians");
      if (i > std::numeric_limits<uint32_t>::max()) throw_invalid_input("MVS sampling supports at most u32::MAX rows");
      // U hashes the position i in train, not the row id, so a given seed and round always draw
      // the same U for a given position.
      const double u = unit_open0(item_hash(seed, kPurposeMvs, t, i));
      const double g = static_cast<double>(gh.g[r]);
      const double h = static_cast<double>(gh.h[r]);
      // The floor avoids a division by zero when g and h are both zero.
      const double w = std::max(std::sqrt(g * g + h * h), 1e-12);
      // An unsigned image of ln(U) / w in the total order of f64.
      keys_[i] = static_cast<uint64_t>(total_order_key(std::log(u) / w)) ^ (uint64_t{1} << 63);
    }
  });
  // The kept rows are the first k of the order "larger key first, equal keys
  // by smaller row": every key above the k-th largest key T, and of the keys
  // equal to T those of the smallest rows.
  const uint64_t threshold = select_threshold(k);
  // The number of threshold-equal keys needed to bring the total to k. Because the threshold is
  // the k-th largest key, this lies between 1 and the total equal count.
  uint64_t ties_left = k;
  for (const ChunkTallyData& c : tally_) ties_left -= c.above;
  out_.resize(k);
  // When train is out of order, position order is not row order, so ties are broken by sorting the
  // tied rows, and the whole output is sorted at the end.
  if (!std::is_sorted(train.begin(), train.end())) {
    std::vector<uint32_t> tied;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      if (keys_[i] > threshold) {
        out_[at++] = train[i];
      } else if (keys_[i] == threshold) {
        tied.push_back(train[i]);
      }
    }
    std::sort(tied.begin(), tied.end());
    std::copy(tied.begin(), tied.begin() + static_cast<ptrdiff_t>(ties_left),
              out_.begin() + static_cast<ptrdiff_t>(at));
    std::sort(out_.begin(), out_.end());
    return out_;
  }
  // Position order is row order: the ties go to the earliest chunks, and
  // every chunk writes its kept rows at its own offset, so the rows come out
  // ascending.
  uint64_t offset = 0;
  // This serial pass hands the ties to chunks in order and reuses band_at as each chunk's write
  // offset. Example: ties_left = 3 with chunk equal counts {2, 0, 4} keeps {2, 0, 1}.
  for (ChunkTallyData& c : tally_) {
    c.equal = std::min(ties_left, c.equal);  // ties this chunk keeps
    ties_left -= c.equal;
    c.band_at = offset;  // where this chunk writes
    offset += c.above + c.equal;
  }
  parallel_chunks(n, kKeyChunk, [&](ChunkRange c) {
    uint64_t at = tally_[c.index].band_at;
    const uint64_t end = at + tally_[c.index].above + tally_[c.index].equal;
    uint64_t ties = tally_[c.index].equal;
    const uint64_t* keys = keys_.data();
    uint32_t* out = out_.data();
    for (size_t i = c.begin; i < c.end && at < end; ++i) {
      const uint64_t v = keys[i];
      // Branch-free compaction: a tie is kept only while this chunk's quota lasts, so the earliest
      // tied positions win. The row is written at every step, but at advances only when the row is
      // kept.
      const uint64_t tie = static_cast<uint64_t>(v == threshold) & static_cast<uint64_t>(ties != 0);
      ties -= tie;
      out[at] = train[i];
      at += static_cast<uint64_t>(v > threshold) | tie;
    }
  });
  return out_;
}

// Copies the rows out before the temporary sampler and its buffers go away.
std::vector<uint32_t> mvs_sample(const std::optional<MvsOptions>& mvs, const GradHess& gh, uint64_t seed, uint32_t t,
                                 std::span<const uint32_t> train) {
  MvsSampler sampler;
  const std::span<const uint32_t> rows = sampler.sample(mvs, gh, seed, t, train);
  return std::vector<uint32_t>(rows.begin(), rows.end());
}

// Example: 10 axes with fraction 0.35 give k = ceil(3.5) = 4, and a NaN or non-positive fraction
// still gives 1 axis. Keys hash the axis id itself, so an axis's draw in round t does not depend
// on which other axes are listed.
std::vector<uint32_t> sample_axes(std::span<const uint32_t> axes, float fraction, uint64_t seed, uint32_t t) {
  if (axes.empty() || fraction >= 1.0f) return copy_of(axes);
  uint64_t k = fraction_count(fraction, axes.size());
  if (k > axes.size()) k = axes.size();
  if (k == 0) k = 1;
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(axes.size());
  for (const uint32_t a : axes) keyed.emplace_back(item_hash(seed, kPurposeAxisSample, t, a), a);
  // Pairs sort by key, then by axis id, so the k smallest form one fixed set.
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> out(k);
  for (uint64_t i = 0; i < k; ++i) out[i] = keyed[i].second;
  std::sort(out.begin(), out.end());
  return out;
}

// Gathers the listed rows into contiguous buffers, checking each index against every input, then
// scores them in one loss call.
double holdout_deviance(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                        std::span<const float> weights, std::span<const size_t> rows) {
  std::vector<float> ys = alloc_buffer<float>(rows.size(), "GreedySelect y eval");
  std::vector<float> rs = alloc_buffer<float>(rows.size(), "GreedySelect raw eval");
  std::vector<float> ws = alloc_buffer<float>(rows.size(), "GreedySelect weight eval");
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = rows[i];
    if (r >= y.size()) throw_internal("GreedySelect y eval row escaped");
    if (r >= raw.size()) throw_internal("GreedySelect raw eval row escaped");
    if (r >= weights.size()) throw_internal("GreedySelect weight eval row escaped");
    ys[i] = y[r];
    rs[i] = raw[r];
    ws[i] = weights[r];
  }
  return static_cast<double>(loss.deviance(ys, rs, ws));
}

HoldoutEvaluator::HoldoutEvaluator(std::span<const float> y, std::span<const float> weights,
                                   std::span<const size_t> rows)
    : rows_(rows) {
  // rows_ is borrowed, so the row list must outlive the evaluator. raw_ is sized once here and
  // overwritten on each deviance call.
  y_ = alloc_buffer<float>(rows.size(), "GreedySelect y eval");
  raw_ = alloc_buffer<float>(rows.size(), "GreedySelect raw eval");
  w_ = alloc_buffer<float>(rows.size(), "GreedySelect weight eval");
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = rows[i];
    if (r >= y.size()) throw_internal("GreedySelect y eval row escaped");
    if (r >= weights.size()) throw_internal("GreedySelect weight eval row escaped");
    y_[i] = y[r];
    w_[i] = weights[r];
  }
}

double HoldoutEvaluator::deviance(const Loss& loss, std::span<const float> raw) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    const size_t r = rows_[i];
    if (r >= raw.size()) throw_internal("GreedySelect raw eval row escaped");
    raw_[i] = raw[r];
  }
  return static_cast<double>(loss.deviance(y_, raw_, w_));
}

}  // namespace tq
