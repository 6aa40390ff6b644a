/*
 * Builds the border grid of one numeric column and turns values into u8 codes against it.
 * build_feature_grid sorts the finite values with their weights once. When there are at most
 * max_bin distinct values, it puts a border between each neighbouring pair; otherwise it takes
 * weighted quantile borders from all rows or from a seeded subsample. Then it either splits heavy
 * segments until max_bin - 1 borders exist, or drops borders that leave too few rows on a side.
 * Coding gives NaN the grid's missing bin and any other value 1 + the number of borders strictly
 * below it, through BorderSearch up to 253 borders and a checked lower_bound above that.
 */
#include "grid/grid.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

#include "util/core_error.h"
#include "util/radix_sort.h"
#include "util/rng.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

// Raised when a code would pass 254, the highest code max_bin allows.
constexpr const char* kBinOverflow = "bin index exceeded u8 (borders.len() > 253?)";
// 253 borders padded to 255 = 2^8 - 1 entries still fit the search table; grids with more borders
// take checked_bin.
constexpr size_t kMaxFastBorders = 253;

// Lower bound over at most 253 borders without branches: the borders are
// padded with +inf to 2^k - 1 entries and halved k times. NaN compares false
// everywhere and is sent to the missing bin at the end.
class BorderSearch {
 public:
  // top_ ends as the largest power of two whose padded table, 2 * top_ - 1 entries, holds every
  // border. For 3 borders: size goes 1 then 3 and top_ goes 1 then 2. With no borders both stay 0
  // and every non-NaN value gets code 1.
  explicit BorderSearch(const BorderGrid& grid) : missing_(grid.missing_bin) {
    table_.fill(std::numeric_limits<float>::infinity());
    size_t size = 0;
    while (size < grid.borders.size()) {
      size = size * 2 + 1;
      top_ = top_ == 0 ? 1 : top_ * 2;
    }
    // Borders occupy the front of the table and +inf pads the rest. No value is above +inf, so
    // padding never counts as a border below a value.
    std::copy(grid.borders.begin(), grid.borders.end(), table_.begin());
  }

  // Codes of a run of values; the number of halvings is fixed per grid so
  // the search unrolls.
  void code_all(const float* in, uint8_t* out, size_t n) const {
    // top_ is 0 or a power of two up to 128 (253 borders gives 128), so the default case covers
    // the widest table.
    switch (top_) {
      case 0: return run<0>(in, out, n);
      case 1: return run<1>(in, out, n);
      case 2: return run<2>(in, out, n);
      case 4: return run<4>(in, out, n);
      case 8: return run<8>(in, out, n);
      case 16: return run<16>(in, out, n);
      case 32: return run<32>(in, out, n);
      case 64: return run<64>(in, out, n);
      default: return run<128>(in, out, n);
    }
  }

 private:
  // Four values at a time: their searches are independent chains of loads,
  // which the core overlaps.
  template <uint32_t Top>
  void run(const float* in, uint8_t* out, size_t n) const {
    const float* t = table_.data();
    const uint8_t missing = missing_;
    // Adds half to pos, without a branch, exactly when the last entry of the lower half is below
    // v. After all halvings, pos is the count of borders strictly below v. Example with borders
    // {1,2,3} and v = 2.5: half 2 sees 2 < 2.5 and gives pos 2; half 1 sees 3 not below 2.5 and
    // keeps pos 2, so the code is 3.
    const auto step = [t](uint32_t pos, uint32_t half, float v) {
      return pos + (half & (0u - static_cast<uint32_t>(t[pos + half - 1] < v)));
    };
    // v == v is false only for NaN, which has walked to pos 0 and is sent to the missing bin.
    const auto finish = [missing](uint32_t pos, float v) { return v == v ? static_cast<uint8_t>(pos + 1) : missing; };
    size_t i = 0;
    // The remaining n % 4 values fall through to the scalar loop below.
    for (; i + 4 <= n; i += 4) {
      const float v0 = in[i], v1 = in[i + 1], v2 = in[i + 2], v3 = in[i + 3];
      uint32_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
#pragma GCC unroll 8
      for (uint32_t half = Top; half != 0; half >>= 1) {
        p0 = step(p0, half, v0);
        p1 = step(p1, half, v1);
        p2 = step(p2, half, v2);
        p3 = step(p3, half, v3);
      }
      out[i] = finish(p0, v0);
      out[i + 1] = finish(p1, v1);
      out[i + 2] = finish(p2, v2);
      out[i + 3] = finish(p3, v3);
    }
    for (; i < n; ++i) {
      uint32_t p = 0;
      for (uint32_t half = Top; half != 0; half >>= 1) p = step(p, half, in[i]);
      out[i] = finish(p, in[i]);
    }
  }

  std::array<float, 255> table_{};
  uint32_t top_ = 0;
  uint8_t missing_;
};

// The same codes as BorderSearch for any number of borders, but slower. It throws instead of
// wrapping once the code would pass 254.
uint8_t checked_bin(float value, const BorderGrid& grid) {
  if (std::isnan(value)) return grid.missing_bin;
  const size_t below =
      static_cast<size_t>(std::lower_bound(grid.borders.begin(), grid.borders.end(), value) - grid.borders.begin());
  if (below + 1 > 254) throw_internal(kBinOverflow);
  return static_cast<uint8_t>(below + 1);
}

// The sum is taken in double, so two large floats cannot overflow to inf before halving.
float midpoint(float a, float b) { return static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) * 0.5); }

// Ascending, duplicates (equal as floats) removed; the first of equal
// borders is kept.
void sort_unique(std::vector<float>& borders) {
  // Equality is float ==, so -0.0 and +0.0 count as one border, and the one that sorts first is
  // kept.
  std::stable_sort(borders.begin(), borders.end());
  borders.erase(std::unique(borders.begin(), borders.end(), [](float a, float b) { return a == b; }), borders.end());
}

// The finite values of a column sorted by (value, weight) in the IEEE total
// order, with their weights. Without a weight column every weight is 1 and
// `w` stays empty. The weights of the kept values are checked in row order,
// so a failure names the column's first such row with a bad weight.
struct SortedPairs {
  std::vector<float> v;
  std::vector<double> w;
  bool unit() const { return w.empty(); }
  double weight(size_t i) const { return w.empty() ? 1.0 : w[i]; }
};

// NaN and +-inf rows are skipped before their weight is read, so only kept rows must carry a valid
// weight.
SortedPairs sort_finite_pairs(std::span<const float> values, OptionalColumn weights) {
  SortedPairs out;
  std::vector<uint32_t> keys;
  std::vector<uint32_t> rows;
  keys.reserve(values.size());
  if (weights) rows.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    stop_at_block(i);
    const float x = values[i];
    if (!std::isfinite(x)) continue;
    if (weights) {
      const float wi = (*weights)[i];
      // !(wi >= 0) also rejects NaN; -0.0 passes.
      if (!std::isfinite(wi) || !(wi >= 0.0f)) {
        throw_invalid_input("weight[{}] must be finite and >= 0, got {}", i, wi);
      }
      rows.push_back(static_cast<uint32_t>(i));
    }
    keys.push_back(f32_total_order_key(std::bit_cast<uint32_t>(x)));
  }
  {
    std::vector<uint32_t> key_scratch, row_scratch;
    radix_sort(keys, rows, key_scratch, row_scratch);
  }
  const size_t n = keys.size();
  if (weights) {
    // Equal values: ascending weight.
    const auto wkey = [&](uint32_t row) {
      return f64_total_order_key(std::bit_cast<uint64_t>(static_cast<double>((*weights)[row])));
    };
    // Ordering equal values by weight makes the pair order, and every weight prefix sum built from
    // it, depend only on the (value, weight) pairs and not on row order.
    sort_equal_key_runs(keys, rows, wkey);
    out.w.resize(n);
    for_stop_blocks(n, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) out.w[i] = static_cast<double>((*weights)[rows[i]]);
    });
  }
  out.v.resize(n);
  for_stop_blocks(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out.v[i] = std::bit_cast<float>(f32_from_total_order_key(keys[i]));
  });
  return out;
}

// Weighted quantile borders of sorted pairs (sv, sw; sw empty = unit weights).
std::vector<float> quantile_borders(const std::vector<float>& sv, const std::vector<double>& sw, uint32_t max_bin) {
  // Both vectors must be ascending and aligned; sw empty means every weight is 1.
  const size_t m = sv.size();
  std::vector<double> cum(m);
  double acc = 0.0;
  for_stop_blocks(m, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      acc += sw.empty() ? 1.0 : sw[i];
      cum[i] = acc;
    }
  });
  const double total = m == 0 ? 0.0 : cum[m - 1];
  // An empty sample or all-zero weights fail here, before any division by total.
  if (!(total > 0.0)) throw_invalid_input("non-positive total weight in binning subsample");
  std::vector<float> borders;
  borders.reserve(max_bin);
  for (uint32_t j = 1; j < max_bin; ++j) {
    const double q = static_cast<double>(j) / static_cast<double>(max_bin);
    const double target = q * total;
    // Example with unit weights, 4 values and max_bin 2: target 2, cum {1,2,3,4}, idx 1. The exact
    // hit takes midpoint(sv[1], sv[2]), so the two halves fall on either side.
    const size_t idx = static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), target) - cum.begin());
    const size_t i = std::min(idx, m - 1);
    if (i >= m) throw_internal("quantile cum");
    // A border equal to sv[i] codes that value into the lower bin. The midpoint is used only when
    // the cumulative weight lands exactly on the target and a next value exists.
    if (idx < m - 1 && cum[i] == target) {
      if (i + 1 >= m) throw_internal("quantile next");
      borders.push_back(midpoint(sv[i], sv[i + 1]));
    } else {
      borders.push_back(sv[i]);
    }
  }
  sort_unique(borders);
  return borders;
}

// Adds borders inside the heaviest splittable segments until max_bin - 1
// borders exist or every segment holds a single value.
void refine_heavy_bins(const SortedPairs& sp, std::vector<float>& borders, uint32_t max_bin) {
  const size_t n = sp.v.size();
  const auto& v = sp.v;
  std::vector<double> prefix;
  if (!sp.unit()) {
    prefix.resize(n + 1);
    prefix[0] = 0.0;
    for_stop_blocks(n, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) prefix[k + 1] = prefix[k] + sp.w[k];
    });
  }
  // Prefix weight of the first k pairs; with unit weights it is k itself, so no prefix array is
  // built.
  const auto P = [&](size_t k) { return sp.unit() ? static_cast<double>(k) : prefix[k]; };

  std::vector<size_t> cuts;
  cuts.reserve(borders.size() + 2);
  cuts.push_back(0);
  // A segment starts at the first value >= its border.
  for (float b : borders) cuts.push_back(static_cast<size_t>(std::lower_bound(v.begin(), v.end(), b) - v.begin()));
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::pair<size_t, size_t>> segs;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) segs.emplace_back(cuts[k], cuts[k + 1]);

  const size_t want = static_cast<size_t>(max_bin) - 1;
  while (borders.size() < want) {
    size_t pick = segs.size();
    double pick_w = 0.0;
    for (size_t k = 0; k < segs.size(); ++k) {
      const auto [s, e] = segs[k];
      // Segments of one row or of a single repeated value cannot take a border.
      if (e - s < 2 || !(v[s] != v[e - 1])) continue;
      const double w = P(e) - P(s);
      // The strict > keeps the first segment among equal weights.
      if (pick == segs.size() || w > pick_w) {
        pick = k;
        pick_w = w;
      }
    }
    if (pick == segs.size()) break;
    const auto [s, e] = segs[pick];
    // Example: v {1,1,1,2,3} with unit weights gives half 2.5 and m = 3. Both up and down land on
    // 3, so the border is 1.5. The next pass splits [3,5) at 2.5.
    const double half = P(s) + (P(e) - P(s)) * 0.5;
    // Smallest k in s+1 .. e-1 with P(k) >= half, else e - 1.
    size_t lo = s + 1, hi = e - 1;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (P(mid) >= half) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const size_t m = lo;
    // The value boundary nearest to m; the upper one wins at equal distance.
    const auto vb = v.begin();
    // up is the end of v[m-1]'s run and down is the start of v[m]'s run. Either is a point where
    // neighbouring values differ.
    const size_t up = static_cast<size_t>(
        std::upper_bound(vb + static_cast<ptrdiff_t>(m), vb + static_cast<ptrdiff_t>(e), v[m - 1]) - vb);
    const size_t down = static_cast<size_t>(
        std::lower_bound(vb + static_cast<ptrdiff_t>(s), vb + static_cast<ptrdiff_t>(m) + 1, v[m]) - vb);
    const bool up_ok = up < e;
    const bool down_ok = down > s;
    size_t p;
    // The segment's end values differ, so at least one boundary lies strictly inside and the
    // internal error is not expected.
    if (up_ok && (!down_ok || up - m <= m - down)) {
      p = up;
    } else if (down_ok) {
      p = down;
    } else {
      throw_internal("heavy-bin split found no value boundary");
    }
    borders.push_back(midpoint(v[p - 1], v[p]));
    // The chosen segment is replaced by its two halves in place, so the list stays ordered.
    segs[pick] = {s, p};
    segs.insert(segs.begin() + static_cast<ptrdiff_t>(pick) + 1, {p, e});
  }
  sort_unique(borders);
}

// With a minimum row count per bin: drop borders, lowest first, that would
// leave fewer rows than the minimum below them or above the last kept one.
// Rows are counted where their code puts them: a row equal to a border in the
// bin below it.
void enforce_min_rows(const std::vector<float>& v, std::vector<float>& borders, uint32_t min_rows) {
  const size_t n = v.size();
  std::vector<float> kept;
  size_t last = 0;
  for (float b : borders) {
    // cut counts the values <= b, the rows coded at or below this border.
    const size_t cut = static_cast<size_t>(std::upper_bound(v.begin(), v.end(), b) - v.begin());
    // Example: values 1..10, borders {1.5, 5.5, 9.5}, min_rows 3. 1.5 leaves 1 row below and is
    // dropped; 5.5 leaves 5 below and 5 above and is kept; 9.5 leaves 4 since 5.5 but only 1 above
    // and is dropped.
    if (cut - last >= min_rows && n - cut >= min_rows) {
      kept.push_back(b);
      last = cut;
    }
  }
  borders.swap(kept);
}

}  // namespace

void validate_binning_config(const BinningConfig& config) {
  if (config.max_bin < 2) throw_config("max_bin must be >= 2, got {}", config.max_bin);
  if (config.max_bin > 254) throw_config("max_bin must be <= 254, got {}", config.max_bin);
  if (config.subsample_for_binning == 0) throw_config("subsample_for_binning must be > 0");
  // Only EqualCount borders are built, so any other family is refused up front.
  if (config.border_family != BorderFamily::EqualCount) {
    throw_config("BorderFamily::HessianWeighted is not supported; only EqualCount is");
  }
}

uint8_t bin_of_value(float value, const BorderGrid& grid) { return checked_bin(value, grid); }

void quantize_into(std::span<const float> values, const BorderGrid& grid, std::span<uint8_t> out) {
  if (out.size() != values.size()) throw_internal("quantize output length");
  // Both paths give the same codes; past 253 borders the table cannot hold the grid.
  if (grid.borders.size() > kMaxFastBorders) {
    for_stop_blocks(values.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) out[i] = checked_bin(values[i], grid);
    });
    return;
  }
  // Blocks of a multiple of four values: every value is coded as in one run.
  static_assert(kStopBlock % 4 == 0);
  // Built once per call and shared read-only by every block.
  const BorderSearch search(grid);
  for_stop_blocks(values.size(), [&](size_t begin, size_t end) {
    search.code_all(values.data() + begin, out.data() + begin, end - begin);
  });
}

std::vector<uint8_t> quantize_column(std::span<const float> values, const BorderGrid& grid) {
  std::vector<uint8_t> out;
  try {
    out.resize(values.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("bin code column");
  }
  quantize_into(values, grid, out);
  return out;
}

BorderGrid build_feature_grid(std::span<const float> values, OptionalColumn weights, const BinningConfig& config,
                              uint64_t seed, uint32_t feature) {
  validate_binning_config(config);
  if (weights && weights->size() != values.size()) {
    throw_shape("weight len {} != column len {}", weights->size(), values.size());
  }
  // Row positions are kept as uint32_t in the sort and the subsample.
  if (values.size() > std::numeric_limits<uint32_t>::max()) {
    throw_invalid_input("more than u32::MAX rows is out of scope for v1");
  }
  const uint32_t max_bin = config.max_bin;
  std::vector<float> borders;
  try {
    const SortedPairs sp = sort_finite_pairs(values, weights);
    const size_t n = sp.v.size();
    // A column with no finite values gets no borders.
    if (n == 0) return BorderGrid{{}, 2, 0};

    size_t distinct = 1;
    // Counting stops once max_bin is exceeded, because the exact path is then ruled out.
    for (size_t i = 1; i < n && distinct <= max_bin; ++i) {
      stop_at_block(i);
      distinct += sp.v[i] != sp.v[i - 1];
    }

    // Example: values {1,2,2,4} give borders {1.5, 3}, at most max_bin - 1 in all.
    if (distinct <= max_bin) {
      float prev = sp.v[0];
      for_stop_blocks(n, [&](size_t begin, size_t end) {
        for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
          if (sp.v[i] != prev) {
            borders.push_back(midpoint(prev, sp.v[i]));
            prev = sp.v[i];
          }
        }
      });
      sort_unique(borders);
    } else if (n > config.subsample_for_binning) {
      const size_t S = config.subsample_for_binning;
      // The stream depends only on seed and feature, so the same rows are drawn on every run.
      Pcg128Generator rng = derive_rng(seed, 0, 1, feature);
      std::vector<uint32_t> idx(n);
      for_stop_blocks(n, [&](size_t begin, size_t end) {
        std::iota(idx.begin() + static_cast<ptrdiff_t>(begin), idx.begin() + static_cast<ptrdiff_t>(end),
                  static_cast<uint32_t>(begin));
      });
      for (size_t i = 0; i < S; ++i) {
        stop_at_block(i);
        // A partial shuffle: the first S slots receive S distinct positions.
        const size_t j = i + static_cast<size_t>(rng.next_u64() % static_cast<uint64_t>(n - i));
        std::swap(idx[i], idx[j]);
      }
      idx.resize(S);
      // Sorted positions into an ascending sp.v give ascending values, which quantile_borders
      // needs.
      radix_sort(idx);
      std::vector<float> sv(S);
      std::vector<double> sw(sp.unit() ? 0 : S);
      for (size_t i = 0; i < S; ++i) {
        if (idx[i] >= n) throw_internal("subsample index");
        sv[i] = sp.v[idx[i]];
        if (!sp.unit()) sw[i] = sp.w[idx[i]];
      }
      borders = quantile_borders(sv, sw, max_bin);
    } else {
      borders = quantile_borders(sp.v, sp.w, max_bin);
    }

    if (config.min_data_in_bin == 0) {
      // Refinement reads every sorted pair, not just the subsample.
      if (n >= 2 && borders.size() < max_bin - 1) refine_heavy_bins(sp, borders, max_bin);
    } else {
      enforce_min_rows(sp.v, borders, config.min_data_in_bin);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("bin grid");
  }
  // The check keeps borders.size() + 2 within uint16_t.
  if (borders.size() > 65533) throw_internal("n_bins exceeded u16");
  // n_bins counts the missing code plus one code per gap between borders.
  const auto n_bins = static_cast<uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, 0};
}

}  // namespace tq
