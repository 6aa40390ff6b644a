/*
 * Builds each row's training encoding for a categorical column from a "rest" of its level that
 * leaves out the row's own target: every other row of the level, the level's rows in the other
 * hashed folds, or the rows ahead of it in hashed permutations. Each scheme sums the RowTerm parts
 * per level and passes the rest sums through rest_encoding to shrink_level_encoding. A level id at
 * or above n_levels is an internal error.
 */
#include "cat/leakage.h"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>

#include "cat/ts_encoder.h"
#include "util/core_error.h"
#include "util/radix_sort.h"
#include "util/stop_blocks.h"
#include "util/rng.h"

namespace tq {
namespace {

constexpr uint64_t kMaxRows = uint64_t{1} << 32;  // row numbers must fit in u32

// A rest without positive weight takes the base outright rather than being shrunk, so with m = 0
// no zero denominator reaches shrink_level_encoding.
float rest_encoding(double rest_a, double rest_b, float base, const Smooth& smooth) {
  return rest_b > 0.0 ? shrink_level_encoding(rest_a, rest_b, base, smooth) : base;
}

void check_rows(size_t n) {
  if (n > kMaxRows) throw_invalid_input("categorical fit supports at most u32::MAX rows");
}

// Dense (fold, level) tables are used while they stay within a small multiple
// of the row count; beyond that only the occupied cells are formed.
constexpr uint64_t kDenseCellsSlack = 4096;

}  // namespace

std::vector<float> leave_one_out_encodings(std::span<const uint32_t> row_level, size_t n_levels,
                                           std::span<const RowTerm> terms, float base, float m) {
  const size_t n = row_level.size();
  if (terms.size() != n) throw_internal("leave-one-out categorical row escaped terms");
  const Smooth smooth{Smooth::Tag::Fixed, m};
  std::vector<RowTerm> sums(n_levels);
  // The first pass forms per-level totals and the second subtracts the row's own term; e.g. a
  // level with rows (a=1, b=1) and (a=3, b=1), base 2, m 1: row 0's rest is (3, 1), encoded (3 +
  // 2·1) / (1 + 1) = 2.5.
  for (size_t i = 0; i < n; ++i) {
    stop_at_block(i);
    const uint32_t l = row_level[i];
    if (l >= n_levels) throw_internal("leave-one-out categorical row escaped levels");
    sums[l].a += terms[i].a;
    sums[l].b += terms[i].b;
  }
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    stop_at_block(i);
    const RowTerm s = sums[row_level[i]];
    out[i] = rest_encoding(s.a - terms[i].a, s.b - terms[i].b, base, smooth);
  }
  return out;
}

std::vector<float> kfold_encodings(std::span<const uint32_t> row_level, size_t n_levels, std::span<const RowTerm> terms,
                                   float base, float m, uint64_t seed, uint32_t k) {
  if (k < 2) throw_config("KFold target statistics require k >= 2, got {}", k);
  const size_t n = row_level.size();
  if (terms.size() != n) throw_internal("kfold categorical row escaped folds");
  uint64_t cells = 0;
  // k·n_levels is both the dense table's size and the bound on every cell key, so checking it here
  // keeps both key forms in range.
  if (__builtin_mul_overflow(static_cast<uint64_t>(k), static_cast<uint64_t>(n_levels), &cells)) {
    throw_internal("kfold accumulator size overflow");
  }
  check_rows(n);
  const Smooth smooth{Smooth::Tag::Fixed, m};
  try {
    std::vector<RowTerm> totals(n_levels);
    std::vector<uint32_t> fold(n);
    for (size_t i = 0; i < n; ++i) {
      stop_at_block(i);
      const uint32_t l = row_level[i];
      if (l >= n_levels) throw_internal("kfold total level id escaped");
      // The fold draw uses only the seed, item 0 and the row, never the level, so a row lands in
      // the same fold in every column fitted with that seed and k.
      fold[i] = static_cast<uint32_t>(item_hash(seed, kPurposeCatTs, 0, i) % k);
      totals[l].a += terms[i].a;
      totals[l].b += terms[i].b;
    }
    std::vector<float> out(n);
    // Example: n = 1000, k = 5 and 1000 levels give 5000 cells, within 2·1000 + 4096, so the dense
    // table is used; 10000 levels (50000 cells) take the sorted path.
    if (cells <= 2 * static_cast<uint64_t>(n) + kDenseCellsSlack) {
      std::vector<RowTerm> by_fold(static_cast<size_t>(cells));
      for (size_t i = 0; i < n; ++i) {
        stop_at_block(i);
        const uint64_t c = static_cast<uint64_t>(fold[i]) * n_levels + row_level[i];
        if (c >= cells) throw_internal("kfold by_fold cell escaped");
        by_fold[c].a += terms[i].a;
        by_fold[c].b += terms[i].b;
      }
      for (size_t i = 0; i < n; ++i) {
        stop_at_block(i);
        const uint32_t l = row_level[i];
        const RowTerm f = by_fold[static_cast<uint64_t>(fold[i]) * n_levels + l];
        out[i] = rest_encoding(totals[l].a - f.a, totals[l].b - f.b, base, smooth);
      }
    } else {
      // Few rows per cell: sort the rows by cell (stable, so each cell keeps
      // row order) and sum every occupied cell once.
      std::vector<uint64_t> keys(n);
      std::vector<uint32_t> rows(n);
      for (size_t i = 0; i < n; ++i) {
        stop_at_block(i);
        // level·k + fold stays below k·n_levels, checked above; equal keys mean the same level and
        // fold.
        keys[i] = static_cast<uint64_t>(row_level[i]) * k + fold[i];
        rows[i] = static_cast<uint32_t>(i);
      }
      // The folds now live in the keys; freeing them lowers peak memory while the sort allocates
      // its scratch.
      fold.clear();
      fold.shrink_to_fit();
      {
        std::vector<uint64_t> key_scratch;
        std::vector<uint32_t> row_scratch;
        radix_sort(keys, rows, key_scratch, row_scratch);
      }
      StopCounter stop;
      for (size_t s = 0; s < n;) {
        size_t e = s + 1;
        while (e < n && keys[e] == keys[s]) ++e;
        stop.count(e - s);
        RowTerm f;
        for (size_t j = s; j < e; ++j) {
          f.a += terms[rows[j]].a;
          f.b += terms[rows[j]].b;
        }
        // Every row of a run shares its level and fold, so one rest, level total minus the run's
        // sum, serves them all.
        const uint32_t l = row_level[rows[s]];
        for (size_t j = s; j < e; ++j) {
          out[rows[j]] = rest_encoding(totals[l].a - f.a, totals[l].b - f.b, base, smooth);
        }
        s = e;
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("kfold accumulator");
  }
}

std::vector<float> ordered_encodings(std::span<const uint32_t> row_level, size_t n_levels,
                                     std::span<const RowTerm> terms, float base, float m, uint64_t seed,
                                     uint32_t n_perms) {
  if (n_perms == 0) throw_config("Ordered target statistics require n_perms > 0");
  const size_t n = row_level.size();
  if (terms.size() != n) throw_internal("ordered categorical row escaped terms");
  check_rows(n);
  // Checked up front because the permutation loop below indexes running[] in permuted order
  // without its own check.
  for (size_t i = 0; i < n; ++i) {
    if (row_level[i] >= n_levels) throw_internal("ordered categorical row escaped levels");
  }
  const Smooth smooth{Smooth::Tag::Fixed, m};
  std::vector<double> acc(n, 0.0);
  std::vector<uint32_t> keys(n), key_scratch;
  std::vector<uint32_t> rows(n), row_scratch;
  std::vector<RowTerm> running(n_levels);
  for (uint32_t p = 0; p < n_perms; ++p) {
    // The permutation sorts rows by (64-bit key, row). Sort by the high 32
    // bits (stable, so ties keep row order), then order the rare runs of
    // equal high halves by the full key.
    const auto full_key = [&](uint32_t row) { return item_hash(seed, kPurposeCatTs, p, row); };
    for (size_t i = 0; i < n; ++i) {
      stop_at_block(i);
      keys[i] = static_cast<uint32_t>(full_key(static_cast<uint32_t>(i)) >> 32);
    }
    std::iota(rows.begin(), rows.end(), 0u);
    radix_sort(keys, rows, key_scratch, row_scratch);
    sort_equal_key_runs(keys, rows, full_key);
    std::fill(running.begin(), running.end(), RowTerm{});
    // Each row reads its level's running sums before adding its own term, so its target never
    // reaches it; the first row of each level in a permutation gets the base.
    for (size_t j = 0; j < n; ++j) {
      stop_at_block(j);
      const uint32_t i = rows[j];
      RowTerm& r = running[row_level[i]];
      acc[i] += static_cast<double>(rest_encoding(r.a, r.b, base, smooth));
      r.a += terms[i].a;
      r.b += terms[i].b;
    }
  }
  const double inv = 1.0 / static_cast<double>(n_perms);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i] * inv);
  return out;
}

}  // namespace tq
